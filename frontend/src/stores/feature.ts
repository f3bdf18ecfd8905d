import { defineStore } from 'pinia'
import * as api from '../bridge/catalogue'
import { normalizeOrigin } from '../bridge/ids'
import { failureText, loadsOf } from './originLoads'
import { t, tCount } from '../i18n'

type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any
export type FeatureChange = 'create' | 'patch' | 'merge' | 'split' | 'delete'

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
    // The count of the current origin has come (until then it is not zero either).
    countKnown: false,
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
      this.countKnown = false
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
        if (reply?.success) {
          this.totalCount = typeof reply.count === 'number' ? reply.count : 0
          this.countKnown = true
        }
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
          this.countKnown = true
          this.countUnknown = false
        } else {
          this.loadError = failureText(reply?.error, 'Failed to load features', reply?.errorKind)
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
      if (this.isBuilding) return
      const origin = this.currentRepoOrigin
      this.isBuilding = true
      this.error = null
      try {
        const reply = await api.feature[kind](origin)
        if (reply?.success) {
          this.lastBuildMessage = tCount('features.count', Number(reply.count ?? 0))
          await this.load()
        } else this.error = failureText(reply?.error, t('features.buildFailed'), reply?.errorKind)
      } catch (e) {
        this.error = failureText(e, t('features.buildFailed'))
      } finally {
        this.isBuilding = false
      }
    },
    // create, patch, merge, split, delete of a feature of `origin` (a dialog's, which may no longer
    // be the current one): the failure's text, or null when the engine took it.
    async change(action: FeatureChange, data: Row, origin: string): Promise<string | null> {
      this.isSaving = true
      try {
        let reply: Row
        if (action === 'create') reply = await api.feature.create(origin, data)
        else if (action === 'patch') reply = await api.feature.patch(origin, data.id, { ...data, id: undefined })
        else if (action === 'merge') reply = await api.feature.merge(origin, data.id, data.sourceIds)
        else if (action === 'split') reply = await api.feature.split(origin, data.id, data.groups)
        else reply = await api.feature.delete(origin, data.id)
        if (reply?.success) {
          if (origin === this.currentRepoOrigin) await this.load()
          return null
        }
        return failureText(reply?.error, t('features.changeFailed', { action }), reply?.errorKind)
      } catch (e) {
        return failureText(e, t('features.changeFailed', { action }))
      } finally {
        this.isSaving = false
      }
    },
    // A change made from the panel itself, for the current origin: true when the engine took it.
    async mutate(action: FeatureChange, data: Row): Promise<boolean> {
      this.error = null
      this.error = await this.change(action, data, this.currentRepoOrigin)
      return this.error === null
    },
    async loadMutations(id: string, origin?: string): Promise<Row[]> {
      this.mutations = []
      try {
        const reply = await api.feature.mutations(origin ?? this.currentRepoOrigin, id)
        if (reply?.success && Array.isArray(reply.mutations)) this.mutations = reply.mutations
      } catch (e) {
        console.warn('[FeatureStore] history failed:', e)
      }
      return this.mutations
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
