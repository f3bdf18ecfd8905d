import { defineStore } from 'pinia'

export const usePresenceStore = defineStore('presence', {
  state: () => ({ clients: {} as Record<string, string> }),
  getters: {
    tovikConnected: (state) => Object.keys(state.clients).length > 0,
  },
  actions: {
    fill(list: unknown) {
      this.clients = {}
      if (!Array.isArray(list)) return
      for (const item of list) {
        if (item && typeof item.quvId === 'string') this.clients[item.quvId] = String(item.clientType ?? '')
      }
    },
    connected(quvId: unknown, clientType: unknown) {
      if (typeof quvId === 'string' && quvId !== '') this.clients[quvId] = String(clientType ?? '')
    },
    disconnected(quvId: unknown) {
      if (typeof quvId === 'string') delete this.clients[quvId]
    },
  },
})
