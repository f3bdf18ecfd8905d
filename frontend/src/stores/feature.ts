import { defineStore } from 'pinia'
import * as api from '../bridge/catalogue'
import { normalizeOrigin } from '../bridge/ids'

type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

export const FEATURE_RELOAD_DELAY_MS = 500
let reloadTimer: ReturnType<typeof setTimeout> | null = null

export const useFeatureStore = defineStore('feature', {
  state: () => ({
    features: [] as Row[],
    mutations: [] as Row[],
    totalCount: 0,
    currentRepoOrigin: '',
    isLoading: false,
    isSaving: false,
    isBuilding: false,
    error: null as string | null,
    lastBuildMessage: '',
  }),
  actions: {
    async load(): Promise<void> {
      const origin = this.currentRepoOrigin
      if (!origin) return
      this.isLoading = true
      this.error = null
      try {
        const reply = await api.feature.list(origin)
        if (origin !== this.currentRepoOrigin) return
        if (reply?.success === false) {
          this.error = reply.error ?? 'Failed to load features'
          return
        }
        this.features = reply?.features ?? []
        this.totalCount = this.features.filter((f) => f.level === 'feature').length
      } catch (e) {
        console.warn('[FeatureStore]', e)
        this.error = 'Failed to load features'
      } finally {
        this.isLoading = false
      }
    },
    // "quorrel:feature:changed": a burst for our origin reloads once, 500 ms after the last.
    changed(event: Row): void {
      if (!this.currentRepoOrigin || normalizeOrigin(event?.origin) !== normalizeOrigin(this.currentRepoOrigin)) return
      if (reloadTimer !== null) clearTimeout(reloadTimer)
      reloadTimer = setTimeout(() => {
        reloadTimer = null
        void this.load()
      }, FEATURE_RELOAD_DELAY_MS)
    },
  },
})
