import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import { kept } from '../shell/kept'

export const LANGUAGE_KEY = 'velk-preferred-language'

export interface User {
  name?: string
  email?: string
  [key: string]: unknown
}
export type Tokens = Record<string, unknown>
export type LanguageListener = (next: string, previous: string) => void

export const useUserStore = defineStore('user', {
  state: () => ({
    user: null as User | null,
    tokens: null as Tokens | null,
    preferredLanguage: 'en',
    languageListeners: markRaw(new Set<LanguageListener>()),
  }),
  actions: {
    setAuth(user: User, tokens: Tokens) {
      this.user = user
      this.tokens = tokens
    },
    clearAuth() {
      this.user = null
      this.tokens = null
    },
    loadPreferredLanguage() {
      try {
        const stored = kept.getItem(LANGUAGE_KEY)
        if (stored) this.preferredLanguage = stored
      } catch (e) {
        console.warn('[UserStore] Failed to read the preferred language:', e)
      }
    },
    onLanguageChange(listener: LanguageListener): () => void {
      this.languageListeners.add(listener)
      return () => this.languageListeners.delete(listener)
    },
    // Stores a new preference and tells the listeners; false when it was already preferred.
    setPreferredLanguage(code: string): boolean {
      const previous = this.preferredLanguage
      if (code === previous) return false
      this.preferredLanguage = code
      try {
        kept.setItem(LANGUAGE_KEY, code)
      } catch (e) {
        console.warn('[UserStore] Failed to store the preferred language:', e)
      }
      for (const listener of [...this.languageListeners]) {
        try {
          listener(code, previous)
        } catch (e) {
          console.error('[UserStore] A language listener failed:', e)
        }
      }
      return true
    },
  },
})
