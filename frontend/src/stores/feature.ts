import { defineStore } from 'pinia'
import * as api from '../bridge/catalogue'
import { normalizeOrigin } from '../bridge/ids'
import { failureText, loadsOf } from './originLoads'
import { t, tCount } from '../i18n'

type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

export const FEATURE_RELOAD_DELAY_MS = 500
let reloadTimer: ReturnType<typeof setTimeout> | null = null

export const CATEGORIES: Array<[string, string]> = [
  ['ai', 'AI & ML'], ['security', 'Security & Privacy'], ['performance', 'Performance & Scalability'],
  ['reliability', 'Reliability & Observability'], ['data', 'Data & Storage'], ['integrations', 'Integrations & APIs'],
  ['collaboration', 'Collaboration'], ['ux', 'User Experience'], ['devex', 'Developer Experience'],
  ['infrastructure', 'Infrastructure & Release'], ['platform', 'Platform & Compatibility'], ['other', 'Other'],
]
export const categoryLabel = (c: unknown) => (CATEGORIES.some(([k]) => k === c) ? t(`features.categories.${c}`) : '')

export const useFeatureStore = defineStore('feature', {
  state: () => ({
    features: [] as Row[],
    mutations: [] as Row[],
    totalCount: 0,
    // The count could not be asked for: it is not known, not zero.
    countUnknown: false,
    currentRepoOrigin: '',
    isLoading: false,
    isSaving: false,
    isBuilding: false,
    error: null as string | null,
    // The list could not be loaded (shown in place of the list, with Retry).
    loadError: null as string | null,
    lastBuildMessage: '',
  }),
  getters: {
    superFeatures: (s) => s.features.filter((f) => f.level === 'super-feature'),
    orphanFeatures: (s) => s.features.filter((f) => f.level === 'feature' && !f.parentId),
    featureCount: (s) => s.features.filter((f) => f.level === 'feature').length,
  },
  actions: {
    childrenOf(id: string): Row[] {
      return this.features.filter((f) => f.level === 'feature' && f.parentId === id)
    },
    reset() {
      this.features = []
      this.mutations = []
      this.error = null
      this.loadError = null
      this.lastBuildMessage = ''
      this.totalCount = 0
      this.countUnknown = false
      loadsOf(this, 'list').drop()
      loadsOf(this, 'count').drop()
    },
    async switchOrigin(origin: string): Promise<void> {
      if (origin !== this.currentRepoOrigin) this.reset()
      this.currentRepoOrigin = origin
      if (origin) await this.load()
    },
    async loadCount(origin: string): Promise<void> {
      if (!origin) {
        this.totalCount = 0
        return
      }
      if (origin !== this.currentRepoOrigin) {
        this.reset()
        this.currentRepoOrigin = origin
      }
      const ticket = loadsOf(this, 'count').start(origin)
      try {
        const reply = await api.feature.count(origin)
        if (!ticket.live()) return
        this.countUnknown = !reply?.success
        if (reply?.success) this.totalCount = typeof reply.count === 'number' ? reply.count : 0
      } catch (e) {
        console.warn('[FeatureStore] count failed:', e)
        if (ticket.live()) this.countUnknown = true
      } finally {
        ticket.finish()
      }
    },
    async load(): Promise<void> {
      const origin = this.currentRepoOrigin
      if (!origin) return
      const ticket = loadsOf(this, 'list').start(origin)
      this.isLoading = true
      this.error = null
      this.loadError = null
      try {
        const reply = await api.feature.list(origin)
        if (!ticket.live()) return
        if (reply?.success && Array.isArray(reply.features)) {
          this.features = reply.features
          this.totalCount = this.features.filter((f) => f.level === 'feature').length
        } else {
          this.loadError = failureText(reply?.error, 'Failed to load features')
        }
      } catch (e) {
        console.warn('[FeatureStore]', e)
        if (ticket.live()) this.loadError = failureText(e, 'Failed to load features')
      } finally {
        ticket.finish()
        if (ticket.newest()) this.isLoading = false
      }
    },
    async build(kind: 'update' | 'rebuild'): Promise<void> {
      const origin = this.currentRepoOrigin
      this.isBuilding = true
      this.error = null
      try {
        const reply = await api.feature[kind](origin)
        if (reply?.success) {
          this.lastBuildMessage = tCount('features.count', Number(reply.count ?? 0))
          await this.load()
        } else this.error = reply?.error ?? t('features.buildFailed')
      } catch (e) {
        this.error = e instanceof Error && e.message ? e.message : t('features.buildFailed')
      } finally {
        this.isBuilding = false
      }
    },
    // create, patch, merge, split, delete: true when the engine took it.
    async mutate(action: 'create' | 'patch' | 'merge' | 'split' | 'delete', data: Row): Promise<boolean> {
      const origin = this.currentRepoOrigin
      this.isSaving = true
      this.error = null
      try {
        let reply: Row
        if (action === 'create') reply = await api.feature.create(origin, data)
        else if (action === 'patch') reply = await api.feature.patch(origin, data.id, { ...data, id: undefined })
        else if (action === 'merge') reply = await api.feature.merge(origin, data.id, data.sourceIds)
        else if (action === 'split') reply = await api.feature.split(origin, data.id, data.groups)
        else reply = await api.feature.delete(origin, data.id)
        if (reply?.success) {
          await this.load()
          return true
        }
        this.error = reply?.error ?? t('features.changeFailed', { action })
      } catch (e) {
        this.error = e instanceof Error && e.message ? e.message : t('features.changeFailed', { action })
      } finally {
        this.isSaving = false
      }
      return false
    },
    async loadMutations(id: string): Promise<void> {
      this.mutations = []
      try {
        const reply = await api.feature.mutations(this.currentRepoOrigin, id)
        if (reply?.success && Array.isArray(reply.mutations)) this.mutations = reply.mutations
      } catch (e) {
        console.warn('[FeatureStore] history failed:', e)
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
