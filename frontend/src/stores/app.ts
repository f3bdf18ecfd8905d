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
    notify(message: ToastMessage) {
      if (this.toast) this.toast.add(message)
      else console.info(`[toast] ${message.summary}: ${message.detail ?? ''}`)
    },
  },
})
