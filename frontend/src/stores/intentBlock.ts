import { defineStore } from 'pinia'
import * as api from '../bridge/catalogue'

type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

export const useIntentBlockStore = defineStore('intentBlock', {
  state: () => ({
    blocks: [] as Row[],
    diffFiles: [] as Row[],
    lostBlocks: [] as Row[],
    selectedRange: null as Row | null,
    settings: { repoOrigin: '', diffDepth: 1, selectionMode: 'auto', showUnassignedBadge: true },
    currentRepoOrigin: '',
    selectedIntentBlocks: [] as Row[],
    selectedIntentId: null as string | null,
    contentCache: {} as Record<string, string>,
    isLoading: false,
    isSaving: false,
    error: null as string | null,
    scrollTarget: null as Row | null,
  }),
  actions: {
    async loadDiffs(): Promise<void> {
      const origin = this.currentRepoOrigin
      if (!origin) {
        this.blocks = []
        this.diffFiles = []
        this.lostBlocks = []
        return
      }
      this.isLoading = true
      this.error = null
      try {
        const reply = await api.intentBlock.getDiffDisplay(origin, this.settings.diffDepth)
        if (origin !== this.currentRepoOrigin) return
        if (reply?.success === false) this.error = reply.error ?? 'Failed to load diffs'
        else this.diffFiles = reply?.files ?? []
      } catch (e) {
        console.warn('[IntentBlockStore]', e)
        this.error = 'Failed to load diffs'
      } finally {
        this.isLoading = false
      }
    },
    async switchOrigin(origin: string): Promise<void> {
      if (origin !== this.currentRepoOrigin) {
        this.selectedIntentBlocks = []
        this.selectedIntentId = null
      }
      this.currentRepoOrigin = origin
      this.settings.repoOrigin = origin
      await this.loadDiffs()
    },
    async setDiffDepth(depth: number): Promise<void> {
      if (depth === this.settings.diffDepth) return
      this.settings.diffDepth = depth
      await this.loadDiffs()
    },
  },
})
