import { defineStore } from 'pinia'

export interface ExtensionScreen {
  id: string
  extensionId: string
  title: string
  icon?: string
  route?: string
}

// Screens that extensions register; the Tools menu lists them.
export const useExtensionUiStore = defineStore('extensionUi', {
  state: () => ({ screens: [] as ExtensionScreen[] }),
  getters: {
    toolScreens: (state) => state.screens.filter((s) => s.id !== 'code-viewer'),
  },
})
