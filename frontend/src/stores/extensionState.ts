import { defineStore } from 'pinia'

// The state each extension's screen hands the page, given back to it when it is shown again.
export const useExtensionStateStore = defineStore('extensionState', {
  state: () => ({ states: {} as Record<string, Record<string, unknown>> }),
  actions: {
    get(id: string) {
      return this.states[id]
    },
    set(id: string, state: Record<string, unknown>) {
      this.states[id] = state
    },
    update(id: string, patch: Record<string, unknown>) {
      this.states[id] = { ...(this.states[id] ?? {}), ...patch }
    },
    clear(id: string) {
      delete this.states[id]
    },
    clearAll() {
      this.states = {}
    },
  },
})
