import { defineStore } from 'pinia'
import * as api from '../bridge/catalogue'
import { normalizeOrigin } from '../bridge/ids'
import { useAppState } from './app'
import { t } from '../i18n'

export type Scope = 'all' | 'workspace' | 'current'
type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

const MAX_ROWS = 5

// Intent, active-set and lock events run one after another in arrival order.
let chain: Promise<void> = Promise.resolve()

// The repository's active intents are listed at most once per 10 s for the same origin.
const TEAM_THROTTLE_MS = 10_000
const teamLoadedAt = new Map<string, number>()

// Newest first, one row per key, at most five.
function pushFirst(list: Row[], row: Row, sameAs: (r: Row) => boolean): Row[] {
  return [row, ...list.filter((r) => !sameAs(r))].slice(0, MAX_ROWS)
}

function isActive(status: unknown): boolean {
  return status === undefined || status === null || status === 'active'
}

function upsertFirst(list: Row[], row: Row): Row[] {
  const at = list.findIndex((r) => r.id === row.id)
  if (at >= 0) {
    const copy = [...list]
    copy[at] = row
    return copy
  }
  return [row, ...list]
}

export const useIntentStore = defineStore('intent', {
  state: () => ({
    intents: [] as Row[],
    teamIntents: [] as Row[],
    historicalIntents: [] as Row[],
    historicalTotalCount: 0,
    historicalOffset: 0,
    historicalLoaded: false,
    isLoadingHistorical: false,
    workingSetTick: 0,
    activeIntent: null as Row | null,
    activeIntentId: null as string | null,
    activeSet: [] as Row[],
    selectedIntent: null as Row | null,
    isLoading: false,
    isSaving: false,
    isTranslating: false,
    translationProgress: '',
    error: null as string | null,
    currentRepoOrigin: '',
    orchestrationScope: 'all' as Scope,
    currentGroupId: null as string | null,
    intersections: [] as Row[],
    decisionConflicts: [] as Row[],
    lastDecisionEvent: null as Row | null,
    referencedGroups: [] as Row[],
    activeLocks: [] as Row[],
    arbiterAutoApplied: [] as Row[],
  }),
  actions: {
    inScope(origin: unknown): boolean {
      if (this.orchestrationScope !== 'current') return true
      return typeof origin === 'string' && normalizeOrigin(origin) === normalizeOrigin(this.currentRepoOrigin)
    },
    enqueue(work: () => Promise<void>): Promise<void> {
      chain = chain.then(work).catch((e) => console.error('[IntentStore] event failed:', e))
      return chain
    },

    async loadWorkingSet(): Promise<void> {
      const origin = this.currentRepoOrigin
      if (!origin) return
      this.isLoading = true
      this.error = null
      try {
        const list = async () => {
          const reply = await api.intent.list(origin)
          if (origin !== this.currentRepoOrigin) return
          if (reply?.success === false) this.error = reply.error ?? 'Failed to load intents'
          else this.intents = reply?.intents ?? []
        }
        await list()
        const refreshed = await api.intent.refresh(origin)
        if (refreshed?.success !== false && (refreshed?.created || refreshed?.updated)) await list()
        this.workingSetTick++
      } catch (e) {
        console.warn('[IntentStore]', e)
        this.error = 'Failed to load intents'
      } finally {
        this.isLoading = false
      }
    },
    async loadActiveIntent(): Promise<void> {
      const origin = this.currentRepoOrigin
      if (!origin) return
      try {
        const reply = await api.intent.getActive(origin)
        if (origin !== this.currentRepoOrigin || reply?.success === false) return
        this.activeIntent = reply?.activeIntent ?? null
        this.activeIntentId = reply?.activeIntentId ?? null
      } catch (e) {
        console.warn('[IntentStore] active intent failed:', e)
      }
    },
    async switchOrigin(origin: string): Promise<void> {
      if (origin !== this.currentRepoOrigin) {
        this.intents = []
        this.teamIntents = []
        this.historicalIntents = []
        this.historicalLoaded = false
        this.historicalTotalCount = 0
        this.historicalOffset = 0
        this.activeIntent = null
        this.activeIntentId = null
        this.selectedIntent = null
      }
      this.currentRepoOrigin = origin
      if (!origin) return
      const last = teamLoadedAt.get(origin) ?? -Infinity
      const team = Date.now() - last >= TEAM_THROTTLE_MS
      if (team) teamLoadedAt.set(origin, Date.now())
      await Promise.all([this.loadWorkingSet(), this.loadActiveIntent(), team ? this.loadTeamIntents() : null, this.loadHistorical(true)])
    },
    async loadTeamIntents(): Promise<void> {
      if (!this.currentRepoOrigin) return
      try {
        const reply = await api.intent.listActive(this.currentRepoOrigin)
        if (reply?.success === false) return
        this.teamIntents = (reply?.intents ?? []).filter((i: Row) => i.status === 'active')
      } catch (e) {
        this.error = 'Failed to load intents'
        console.warn('[IntentStore]', e)
      }
    },
    async loadHistorical(reset = true): Promise<void> {
      const origin = this.currentRepoOrigin
      if (!origin) return
      this.isLoadingHistorical = true
      try {
        const reply = await api.intent.listHistorical(origin, reset ? 0 : this.historicalOffset)
        if (origin !== this.currentRepoOrigin || reply?.success === false) return
        const page: Row[] = reply?.intents ?? []
        if (reset) this.historicalIntents = page
        else this.historicalIntents = [...this.historicalIntents, ...page.filter((i) => !this.historicalIntents.some((h) => h.id === i.id))]
        this.historicalTotalCount = typeof reply?.totalCount === 'number' ? reply.totalCount : this.historicalIntents.length
        this.historicalOffset = this.historicalIntents.length
        this.historicalLoaded = true
      } catch (e) {
        this.error = 'Failed to load intents'
        console.warn('[IntentStore]', e)
      } finally {
        this.isLoadingHistorical = false
      }
    },
    async loadActiveSet(): Promise<void> {
      try {
        if (this.orchestrationScope === 'current') {
          if (!this.currentRepoOrigin) return
          const reply = await api.intent.getActive(this.currentRepoOrigin)
          this.activeSet = reply?.activeIntents ?? []
        } else {
          const reply = await api.intent.getActiveMulti(this.orchestrationScope === 'workspace' ? (this.currentGroupId ?? undefined) : undefined)
          this.activeSet = (reply?.projects ?? []).flatMap((p: Row) =>
            (p.activeIntents ?? []).map((i: Row) => ({ ...i, projectOrigin: p.origin, projectName: p.projectName })),
          )
        }
      } catch (e) {
        console.warn('[IntentStore] active set failed:', e)
      }
    },
    async loadLocks(): Promise<void> {
      try {
        const reply =
          this.orchestrationScope === 'current'
            ? await api.repo.listLocks(this.currentRepoOrigin)
            : await api.repo.listLocksMulti(this.orchestrationScope === 'workspace' ? (this.currentGroupId ?? undefined) : undefined)
        this.activeLocks = reply?.locks ?? []
      } catch (e) {
        console.warn('[IntentStore] locks failed:', e)
      }
    },
    async loadReferencedGroups(): Promise<void> {
      try {
        const reply = await api.session.listReferenced(this.currentRepoOrigin)
        this.referencedGroups = reply?.groups ?? []
      } catch (e) {
        console.warn('[IntentStore] referenced groups failed:', e)
      }
    },

    // "quorrel:intent:changed"
    intentChanged(event: Row): Promise<void> {
      return this.enqueue(async () => {
        const type = String(event.type ?? '')
        if (type === 'intent.resync') {
          await this.loadTeamIntents()
          if (this.historicalLoaded) await this.loadHistorical(true)
          await this.loadActiveSet()
          await this.loadLocks()
          return
        }
        if (!type.startsWith('intent.')) return
        const id = event.id
        const sameOrigin = !event.origin || normalizeOrigin(event.origin) === normalizeOrigin(this.currentRepoOrigin)
        if (sameOrigin) await this.applyToLists(type, event)
        if (this.inScope(event.origin ?? this.currentRepoOrigin)) {
          if (type === 'intent.deleted' || (type === 'intent.updated' && !isActive(event.status))) {
            this.activeSet = this.activeSet.filter((r) => r.id !== id)
            this.activeLocks = this.activeLocks.filter((l) => l.intentId !== id)
          } else if ((type === 'intent.created' || type === 'intent.updated') && event.status === 'active') {
            await this.refreshActiveRow(id, event.origin)
          }
        }
      })
    },
    async applyToLists(type: string, event: Row): Promise<void> {
      const id = event.id
      const origin = this.currentRepoOrigin
      if (type === 'intent.deleted') {
        this.teamIntents = this.teamIntents.filter((i) => i.id !== id)
        if (this.historicalIntents.some((i) => i.id === id)) {
          this.historicalIntents = this.historicalIntents.filter((i) => i.id !== id)
          this.historicalTotalCount = Math.max(0, this.historicalTotalCount - 1)
          this.historicalOffset = Math.max(0, this.historicalOffset - 1)
        }
      } else if (type === 'intent.created' || type === 'intent.updated') {
        if (isActive(event.status)) {
          if (type === 'intent.updated') this.historicalIntents = this.historicalIntents.filter((i) => i.id !== id)
          const reply = await api.intent.get(id, origin)
          if (reply?.intent) this.teamIntents = upsertFirst(this.teamIntents, reply.intent)
        } else if (type === 'intent.updated') {
          this.teamIntents = this.teamIntents.filter((i) => i.id !== id)
          if (this.historicalLoaded) {
            const held = this.historicalIntents.find((i) => i.id === id)
            if (held) held.status = event.status
            else {
              const reply = await api.intent.get(id, origin)
              if (reply?.intent) {
                const list = [...this.historicalIntents, reply.intent]
                list.sort((a, b) => String(b.createdAt ?? '').localeCompare(String(a.createdAt ?? '')))
                this.historicalIntents = list
                this.historicalTotalCount++
                this.historicalOffset++
              }
            }
          }
        }
      }
      this.workingSetTick++
    },
    async refreshActiveRow(id: string, origin: string | undefined): Promise<void> {
      if (this.orchestrationScope === 'current') {
        const reply = await api.intent.getActive(this.currentRepoOrigin)
        const row = (reply?.activeIntents ?? []).find((r: Row) => r.id === id)
        if (row) this.activeSet = upsertFirst(this.activeSet, row)
      } else {
        const reply = await api.intent.getActiveMulti(this.orchestrationScope === 'workspace' ? (this.currentGroupId ?? undefined) : undefined)
        for (const p of reply?.projects ?? []) {
          const row = (p.activeIntents ?? []).find((r: Row) => r.id === id)
          if (row && (!origin || normalizeOrigin(p.origin) === normalizeOrigin(origin))) {
            this.activeSet = upsertFirst(this.activeSet, { ...row, projectOrigin: p.origin, projectName: p.projectName })
          }
        }
      }
    },

    // "quorrel:lock:changed": only acquisitions in scope add or replace a row.
    lockChanged(event: Row): Promise<void> {
      return this.enqueue(async () => {
        if (event.type !== 'lock.acquired' || !event.intentId || !this.inScope(event.origin)) return
        let title = ''
        try {
          const reply = await api.intent.get(event.intentId, event.origin ?? this.currentRepoOrigin)
          title = reply?.intent?.title ?? ''
        } catch (e) {
          console.warn('[IntentStore] lock title failed:', e)
        }
        const row: Row = {
          intentId: event.intentId,
          intentTitle: title,
          holderId: event.holderId,
          filepaths: event.filepaths,
          queueDepth: 0,
          snapshotRef: event.snapshotRef,
          acquiredAt: event.acquiredAt,
          expiresAt: event.expiresAt,
        }
        if (this.orchestrationScope !== 'current') {
          row.projectOrigin = event.origin
          row.projectName = this.activeSet.find((r) => r.projectOrigin === event.origin)?.projectName
        }
        const at = this.activeLocks.findIndex((l) => l.intentId === event.intentId)
        if (at >= 0) this.activeLocks.splice(at, 1, row)
        else this.activeLocks.push(row)
      })
    },

    // "quorrel:orchestration:event"
    orchestrationEvent(event: Row): void {
      const app = useAppState()
      switch (event.type) {
        case 'orchestration:collisions-detected':
          if (event.intentId && Array.isArray(event.collisions) && event.collisions.length > 0) {
            const row = { intentId: event.intentId, repoOrigin: event.repoOrigin, collisions: event.collisions }
            this.intersections = pushFirst(this.intersections, row, (r) => r.intentId === event.intentId)
          }
          app.notify({ severity: 'warn', summary: t('orchestration.intersections'), detail: t('orchestration.intersectionsToast'), life: 4000 })
          break
        case 'orchestration:referenced-updated':
          void this.loadReferencedGroups()
          break
        case 'orchestration:conflicts-detected':
          if (event.intentId && Array.isArray(event.conflicts) && event.conflicts.length > 0) {
            const row = { intentId: event.intentId, repoOrigin: event.repoOrigin, conflicts: event.conflicts }
            this.decisionConflicts = pushFirst(this.decisionConflicts, row, (r) => r.intentId === event.intentId)
          }
          app.notify({ severity: 'warn', summary: t('orchestration.decisionConflicts'), detail: t('orchestration.decisionConflictsToast'), life: 5000 })
          break
        case 'orchestration:arbiter-auto-applied':
          if (event.intentId && event.filePath) {
            this.arbiterAutoApplied = pushFirst(
              this.arbiterAutoApplied,
              { ...event },
              (r) => r.intentId === event.intentId && r.filePath === event.filePath,
            )
          }
          void this.loadLocks()
          app.notify({
            severity: 'info',
            summary: t('orchestration.autoApplied'),
            detail: typeof event.announcement === 'string' ? event.announcement : t('orchestration.autoAppliedToast'),
            life: 5000,
          })
          break
      }
    },

    decisionChanged(event: unknown): void {
      this.lastDecisionEvent = event && typeof event === 'object' ? { ...(event as Row) } : { value: event }
    },
  },
})
