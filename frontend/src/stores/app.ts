import { defineStore } from 'pinia'
import { markRaw } from 'vue'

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
    title: '',
    // The application behind the page stopped: nothing the page asks can be answered.
    coreStopped: false,
  }),
  actions: {
    attachToast(service: ToastService) {
      this.toast = markRaw(service)
    },
    // The message shown; `withdraw` takes it back once it no longer holds.
    notify(message: ToastMessage): ToastMessage {
      if (this.toast) this.toast.add(message)
      else console.info(`[toast] ${message.summary}: ${message.detail ?? ''}`)
      return message
    },
    withdraw(message: ToastMessage | null) {
      if (message) this.toast?.remove?.(message)
    },
  },
})
