import { defineStore } from 'pinia'
import { markRaw, toRaw } from 'vue'

export type Severity = 'info' | 'success' | 'warn' | 'error'

export interface ToastMessage {
  severity: Severity
  summary: string
  detail?: string
  life?: number
}

export interface ToastService {
  add(message: ToastMessage): void
  remove?(message: ToastMessage): void
}

export const useAppState = defineStore('app', {
  state: () => ({
    quv: '',
    toast: null as ToastService | null,
    // Notices given before the component kit is there; `loadKit` brings it.
    waiting: [] as ToastMessage[],
    loadKit: null as (() => Promise<void>) | null,
    title: '',
    // The application behind the page stopped: nothing the page asks can be answered.
    coreStopped: false,
    // What answers at the application's address could not prove that it is the one this page
    // was opened from.
    coreForeign: false,
    // The last screen asked for could not be opened: its files did not come.
    screenFailed: false,
    // Counts the core's word that the recent projects changed (an editor chose or removed one).
    recentChanges: 0,
    // The user's sign-out is under way: the session has ended at the core already.
    signingOut: false,
  }),
  actions: {
    attachToast(service: ToastService) {
      this.toast = markRaw(service)
      for (const message of this.waiting.splice(0)) service.add(toRaw(message))
    },
    attachKitLoader(load: () => Promise<void>) {
      this.loadKit = markRaw(load)
    },
    // The message shown; `withdraw` takes it back once it no longer holds.
    notify(message: ToastMessage): ToastMessage {
      if (this.toast) this.toast.add(message)
      else if (this.loadKit) {
        this.waiting.push(message)
        void this.loadKit()
      } else console.info(`[toast] ${message.summary}: ${message.detail ?? ''}`)
      return message
    },
    withdraw(message: ToastMessage | null) {
      if (!message) return
      this.waiting = this.waiting.filter((m) => toRaw(m) !== message)
      this.toast?.remove?.(message)
    },
  },
})
