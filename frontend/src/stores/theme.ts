import { defineStore } from 'pinia'
import { kept } from '../shell/kept'

export const THEME_KEY = 'velk-theme'
export const THEMES = ['default', 'starcity'] as const
export type ThemeId = (typeof THEMES)[number]

function isTheme(value: unknown): value is ThemeId {
  return typeof value === 'string' && (THEMES as readonly string[]).includes(value)
}

export const useThemeStore = defineStore('theme', {
  state: () => ({ theme: 'default' as ThemeId, applied: null as ThemeId | null }),
  actions: {
    apply() {
      document.documentElement.setAttribute('data-theme', this.theme)
      this.applied = this.theme
    },
    loadTheme() {
      let stored: string | null = null
      try {
        stored = kept.getItem(THEME_KEY)
      } catch (e) {
        console.error('[ThemeStore] Failed to load theme:', e)
      }
      this.theme = isTheme(stored) ? stored : 'default'
      this.apply()
    },
    setTheme(id: string) {
      if (!isTheme(id)) return
      if (id === this.theme && this.applied === id) return
      this.theme = id
      this.apply()
      try {
        kept.setItem(THEME_KEY, id)
      } catch (e) {
        console.error('[ThemeStore] Failed to persist theme:', e)
      }
    },
  },
})
