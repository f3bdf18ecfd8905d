import { defineStore } from 'pinia'
import * as api from '../bridge/catalogue'
import { normalizeOrigin } from '../bridge/ids'
import { useAppState } from './app'
import { t, tCount } from '../i18n'
import { useUserStore } from './user'
import { failureText, loadsOf } from './originLoads'

function preferredLanguage(): string {
  return useUserStore().preferredLanguage || 'en'
}

// A decision record as the screens show it, whatever spelling the reply used.
export function normalizeDecision(d: Row): Row {
  return {
    id: d.id ?? d.decisionId ?? '',
    timestamp: d.timestamp ?? d.createdAt ?? '',
    type: d.type ?? d.decisionType,
    summary: d.summary ?? '',
    rationale: d.rationale ?? '',
    context: d.context,
    alternatives: Array.isArray(d.alternatives) ? d.alternatives : typeof d.alternatives === 'string' ? [d.alternatives] : [],
    consequences: d.consequences,
    relatedFiles: d.relatedFiles ?? d.related_files ?? [],
    constraintsChecked: d.constraintsChecked ?? d.constraints_checked ?? [],
    constraintViolations: d.constraintViolations ?? d.constraint_violations ?? [],
  }
}

export type Scope = 'all' | 'workspace' | 'current'
type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

const MAX_ROWS = 5

// Intent, active-set and lock events run one after another in arrival order.
let chain: Promise<void> = Promise.resolve()

// The repository's active intents are listed at most once per 10 s for the same origin.
const TEAM_THROTTLE_MS = 10_000
const teamLoadedAt = new Map<string, number>()
// The same for the first page of the history.
const historyLoadedAt = new Map<string, number>()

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
    historicalError: null as string | null,
    isLoadingTeam: false,
    teamError: null as string | null,
    isLoadingActiveSet: false,
    activeSetError: null as string | null,
    // What the shown active set and locks belong to (scopeKey): rows of another scope, workspace
    // or project are never shown under this one.
    activeSetFor: '',
    locksFor: '',
    isLoadingLocks: false,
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
    locksError: null as string | null,
    arbiterAutoApplied: [] as Row[],
  }),
  actions: {
    // The scope with the workspace or project it stands for.
    scopeKey(): string {
      const scope = this.orchestrationScope
      if (scope === 'workspace') return `workspace|${this.currentGroupId ?? ''}`
      if (scope === 'current') return `current|${normalizeOrigin(this.currentRepoOrigin)}`
      return 'all'
    },
    inScope(origin: unknown): boolean {
      if (this.orchestrationScope !== 'current') return true
      return typeof origin === 'string' && normalizeOrigin(origin) === normalizeOrigin(this.currentRepoOrigin)
    },
    enqueue(work: () => Promise<void>): Promise<void> {
      chain = chain.then(work).catch((e) => console.error('[IntentStore] event failed:', e))
      return chain
    },

    async loadWorkingSet(silent = false): Promise<void> {
      const origin = this.currentRepoOrigin
      if (!origin) {
        this.intents = []
        return
      }
      // A silent load never owns the loading mark, so it must not take over a visible one.
      const ticket = loadsOf(this, silent ? 'workingSetSilent' : 'workingSet').start(origin)
      const list = async () => {
        const reply = await api.intent.list(origin)
        if (!ticket.live()) return
        if (reply?.success && Array.isArray(reply.intents)) {
          this.intents = reply.intents
          if (preferredLanguage() !== 'en' && this.intents.length > 0) void this.translateWorkingSet()
        } else {
          this.error = reply?.error ?? 'Failed to load intents'
        }
      }
      if (!silent) this.isLoading = true
      this.error = null
      try {
        await list()
      } catch (e) {
        console.warn('[IntentStore]', e)
        if (ticket.live()) this.error = failureText(e, 'Failed to load intents')
      } finally {
        if (!silent && ticket.newest()) this.isLoading = false
      }
      try {
        const refreshed = await api.intent.refresh(origin)
        if (ticket.live() && ((refreshed?.created ?? 0) > 0 || (refreshed?.updated ?? 0) > 0)) await list()
      } catch (e) {
        console.warn('[IntentStore] background refresh failed:', e)
      } finally {
        ticket.finish()
      }
      if (ticket.live()) this.workingSetTick++
    },
    // A new preferred language: display texts go, the working set and the active intent are
    // translated again, and the history starts over.
    async languageChanged(): Promise<void> {
      const target = preferredLanguage()
      this.intents = this.intents.map((i) => {
        const { displayTitle, displayDescription, displayConstraints, ...rest } = i
        void displayTitle, void displayDescription, void displayConstraints
        return rest
      })
      this.historicalIntents = []
      this.historicalLoaded = false
      this.historicalTotalCount = 0
      this.historicalOffset = 0
      const active = this.activeIntent
      const work: Array<Promise<unknown>> = [this.loadHistorical(true)]
      if (this.intents.length > 0) work.push(this.translateWorkingSet())
      if (active && (active.originalLang ?? 'en') !== target) {
        work.push(
          api.i18nExtension
            .translateIntentMetadata({
              intentId: active.id ?? active._id, title: active.title, description: active.description,
              constraints: active.constraints, sourceLang: active.originalLang ?? 'en', targetLang: target,
              origin: active.repoOrigin ?? this.currentRepoOrigin,
            })
            .then((reply) => {
              if (!reply?.success || this.activeIntent !== active) return
              this.activeIntent = {
                ...active,
                displayTitle: reply.title ?? active.title,
                displayDescription: reply.description ?? active.description,
                displayConstraints: reply.constraints ?? active.constraints,
              }
            })
            .catch((e) => console.warn('[IntentStore] active intent translation failed:', e)),
        )
      }
      await Promise.all(work)
    },
    // Display texts in the preferred language, 50 intents per request.
    async translateWorkingSet(): Promise<void> {
      const target = preferredLanguage()
      const all = this.intents.map((i) => ({ ...i }))
      const same = all.filter((i) => (i.originalLang ?? 'en') === target)
      const differing = all.filter((i) => (i.originalLang ?? 'en') !== target)
      const own = (i: Row) => ({ ...i, displayTitle: i.title, displayDescription: i.description, displayConstraints: i.constraints })
      const kept = same.map(own)
      if (differing.length === 0) {
        this.intents = kept
        return
      }
      let handled: Row[] = []
      this.intents = [...kept, ...differing.map(own)]
      const origin = differing[0].repoOrigin ?? this.currentRepoOrigin
      this.isTranslating = true
      try {
        for (let at = 0; at < differing.length; at += 50) {
          const batch = differing.slice(at, at + 50)
          let results: Row[] | null = null
          try {
            const reply = await api.i18nExtension.translateIntentsBatch(
              batch.map((i) => ({
                id: i.id ?? i._id, title: i.title, description: i.description, constraints: i.constraints,
                sourceLang: i.originalLang ?? 'en', updatedAt: i.updatedAt,
              })),
              target,
              origin,
            )
            if (reply?.success && Array.isArray(reply.results)) results = reply.results
          } catch (e) {
            console.warn('[IntentStore] translation failed:', e)
            if (e instanceof Error && e.message === 'Translation timed out') break
          }
          handled = [
            ...handled,
            ...batch.map((i, n) => {
              const r = results?.[n]
              return {
                ...i,
                displayTitle: r?.title ?? i.title,
                displayDescription: r?.description ?? i.description,
                displayConstraints: r?.constraints ?? i.constraints,
              }
            }),
          ]
          this.intents = [...kept, ...handled, ...differing.slice(at + 50).map(own)]
        }
      } finally {
        this.isTranslating = false
      }
    },
    // False when the request failed.
    async loadActiveIntent(): Promise<boolean> {
      return (await this.fetchActiveIntent()) === null
    },
    // The failure text, or null when the active intent and set are in (or no longer wanted).
    async fetchActiveIntent(): Promise<string | null> {
      const origin = this.currentRepoOrigin
      if (!origin) return null
      try {
        const reply = await api.intent.getActive(origin)
        if (origin !== this.currentRepoOrigin) return null
        // The core names the session's current intent (`intentId`) with its record (`intent`,
        // null when the cloud could not give it); it answers a failure as an error.
        const current = reply?.hasActiveIntent === true && typeof reply.intentId === 'string' ? reply.intentId : null
        this.activeIntentId = current
        this.activeIntent = current !== null && reply.intent && typeof reply.intent === 'object' ? reply.intent : null
        // The core could not fetch the set: an outage, not a quiet team.
        if (typeof reply?.activeIntentsError === 'string') return failureText(reply.activeIntentsError, 'Failed to load intents', reply.activeIntentsErrorKind)
        // The project's own set is the shown one only in the "current" scope.
        const key = `current|${normalizeOrigin(origin)}`
        if (this.scopeKey() !== key) return null
        this.activeSetFor = key
        this.activeSet = (Array.isArray(reply?.activeIntents) ? reply.activeIntents : []).map((i: Row) => ({
          id: i.id ?? i._id,
          title: i.title,
          status: i.status ?? 'active',
          createdBy: i.createdBy,
          author: i.author,
          authorInfo: i.authorInfo,
        }))
      } catch (e) {
        console.warn('[IntentStore] active intent failed:', e)
        return origin === this.currentRepoOrigin ? failureText(e, 'Failed to load intents') : null
      }
      return null
    },
    async getIntent(id: string, origin?: string): Promise<Row | null> {
      const repo = origin || this.currentRepoOrigin
      if (!repo) return null
      const reply = await api.intent.get(id, repo)
      return reply?.success ? (reply.intent ?? null) : null
    },
    async loadDecisions(intentId: string, origin?: string): Promise<Row[]> {
      const repo = origin || this.currentRepoOrigin
      const reply = await api.decision.list(repo, intentId)
      if (reply?.success === false) throw new Error(failureText(reply.error, 'Failed to load decisions', reply.errorKind))
      return (Array.isArray(reply?.decisions) ? reply.decisions : []).map(normalizeDecision)
    },
    async switchOrigin(origin: string): Promise<void> {
      const changed = origin !== this.currentRepoOrigin
      if (changed) {
        this.intents = []
        this.teamIntents = []
        this.teamError = null
        this.historicalIntents = []
        this.historicalLoaded = false
        this.historicalTotalCount = 0
        this.historicalOffset = 0
        this.historicalError = null
        this.activeIntent = null
        this.activeIntentId = null
        this.selectedIntent = null
      }
      this.currentRepoOrigin = origin
      if (!origin) return
      // The throttle only spares a list that is still shown: one this switch cleared, or one
      // that failed, always loads again.
      const last = teamLoadedAt.get(origin) ?? -Infinity
      const team = changed || this.teamError !== null || Date.now() - last >= TEAM_THROTTLE_MS
      const lastHistory = historyLoadedAt.get(origin) ?? -Infinity
      const history = changed || !this.historicalLoaded || this.historicalError !== null || Date.now() - lastHistory >= TEAM_THROTTLE_MS
      await Promise.all([this.loadWorkingSet(), this.loadActiveIntent(), team ? this.loadTeamIntents() : null, history ? this.loadHistorical(true) : null])
    },
    async loadTeamIntents(): Promise<void> {
      const origin = this.currentRepoOrigin
      if (!origin) return
      const ticket = loadsOf(this, 'team').start(origin)
      this.isLoadingTeam = true
      this.teamError = null
      try {
        const reply = await api.intent.listActive(origin)
        if (!ticket.live()) return
        if (reply?.success === false) {
          this.teamError = failureText(reply.error, 'Failed to load intents', reply.errorKind)
          return
        }
        this.teamIntents = (reply?.intents ?? []).filter((i: Row) => i.status === 'active')
        teamLoadedAt.set(origin, Date.now())
      } catch (e) {
        console.warn('[IntentStore]', e)
        if (ticket.live()) this.teamError = failureText(e, 'Failed to load intents')
      } finally {
        ticket.finish()
        if (ticket.newest()) this.isLoadingTeam = false
      }
    },
    // The first page (reset) or the next one. A page asked for while one of the same origin is
    // on its way is not asked twice; a load for another origin never holds this one up.
    async loadHistorical(reset = true): Promise<void> {
      const origin = this.currentRepoOrigin
      if (!origin) return
      const loads = loadsOf(this, 'history')
      if (!reset && loads.runningFor(origin)) return
      const ticket = loads.start(origin)
      this.isLoadingHistorical = true
      this.historicalError = null
      try {
        const reply = await api.intent.listHistorical(origin, reset ? 0 : this.historicalOffset)
        if (!ticket.live()) return
        if (reply?.success === false) {
          this.historicalError = failureText(reply.error, 'Failed to load intents', reply.errorKind)
          return
        }
        const page: Row[] = Array.isArray(reply?.intents) ? reply.intents : []
        this.historicalLoaded = true
        if (reset) {
          this.historicalIntents = page
          this.historicalOffset = page.length
          historyLoadedAt.set(origin, Date.now())
        } else {
          const seen = new Set(this.historicalIntents.map((h) => h.id))
          this.historicalIntents = [...this.historicalIntents, ...page.filter((i) => !seen.has(i.id))]
          this.historicalOffset += page.length
        }
        this.historicalTotalCount = typeof reply?.totalCount === 'number' ? reply.totalCount : 0
      } catch (e) {
        console.warn('[IntentStore] history failed:', e)
        if (ticket.live()) this.historicalError = failureText(e, 'Failed to load intents')
      } finally {
        ticket.finish()
        if (ticket.newest()) this.isLoadingHistorical = false
      }
    },
    async loadActiveSet(): Promise<void> {
      const scope = this.orchestrationScope
      const group = scope === 'workspace' ? (this.currentGroupId ?? undefined) : undefined
      const key = this.scopeKey()
      const ticket = loadsOf(this, 'activeSet').start(this.currentRepoOrigin)
      const live = () => ticket.live() && key === this.scopeKey()
      if (this.activeSetFor !== key) {
        this.activeSet = []
        this.activeSetFor = key
      }
      this.isLoadingActiveSet = true
      this.activeSetError = null
      try {
        if (scope === 'current') {
          if (!this.currentRepoOrigin) {
            this.activeSet = []
            return
          }
          const failure = await this.fetchActiveIntent()
          if (failure !== null && live()) {
            this.activeSet = []
            this.activeSetError = failure
          }
        } else {
          const reply = await api.intent.getActiveMulti(group)
          if (!live()) return
          if (reply?.success === false) {
            this.activeSet = []
            this.activeSetError = failureText(reply.error, 'Failed to load intents', reply.errorKind)
            return
          }
          this.activeSet = (Array.isArray(reply?.projects) ? reply.projects : []).flatMap((p: Row) =>
            (Array.isArray(p.activeIntents) ? p.activeIntents : []).map((i: Row) => ({
              id: i.id ?? i._id ?? '',
              title: i.title ?? '',
              status: i.status ?? 'active',
              createdBy: i.createdBy,
              author: i.author,
              authorInfo: i.authorInfo,
              projectOrigin: p.origin,
              projectName: p.projectName,
            })),
          )
        }
      } catch (e) {
        console.warn('[IntentStore] active set failed:', e)
        if (live()) {
          this.activeSet = []
          this.activeSetError = failureText(e, 'Failed to load intents')
        }
      } finally {
        ticket.finish()
        if (ticket.newest()) this.isLoadingActiveSet = false
      }
    },
    async loadLocks(): Promise<void> {
      const scope = this.orchestrationScope
      const origin = this.currentRepoOrigin
      const key = this.scopeKey()
      if (this.locksFor !== key) {
        this.activeLocks = []
        this.locksError = null
        this.locksFor = key
      }
      if (scope === 'current' && !origin) {
        this.activeLocks = []
        return
      }
      // Only the newest load may answer, and only while its scope is still the shown one.
      const ticket = loadsOf(this, 'locks').start(origin)
      const live = () => ticket.newest() && key === this.scopeKey()
      this.isLoadingLocks = true
      try {
        const reply =
          scope === 'current'
            ? await api.repo.listLocks(origin)
            : await api.repo.listLocksMulti(scope === 'workspace' ? (this.currentGroupId ?? undefined) : undefined)
        if (!live()) return
        this.activeLocks = Array.isArray(reply?.locks) ? reply.locks : []
        this.locksError = typeof reply?.error === 'string' ? failureText(reply.error, 'Failed to list locks', reply.errorKind) : null
      } catch (e) {
        console.warn('[IntentStore] locks failed:', e)
        if (!live()) return
        this.activeLocks = []
        this.locksError = failureText(e, 'Failed to list locks')
      } finally {
        ticket.finish()
        if (ticket.newest()) this.isLoadingLocks = false
      }
    },
    async loadReferencedGroups(): Promise<void> {
      if (!this.currentRepoOrigin) {
        this.referencedGroups = []
        return
      }
      const origin = this.currentRepoOrigin
      try {
        const reply = await api.session.listReferenced(origin)
        if (origin !== this.currentRepoOrigin) return
        this.referencedGroups = Array.isArray(reply?.groups) ? reply.groups : []
      } catch (e) {
        console.warn('[IntentStore] referenced groups failed:', e)
      }
    },
    async removeReferencedGroup(aid: string): Promise<void> {
      this.referencedGroups = this.referencedGroups.filter((g) => g.aid !== aid)
      try {
        await api.session.removeReferenced(this.currentRepoOrigin, aid)
      } catch (e) {
        console.warn('[IntentStore] remove session record failed:', e)
      }
    },
    async loadDecisionConflicts(): Promise<void> {
      const scope = this.orchestrationScope
      const origin = this.currentRepoOrigin
      try {
        const reply = await api.intent.listDecisionConflicts(scope === 'current' ? origin : undefined)
        if (scope !== this.orchestrationScope || (scope === 'current' && origin !== this.currentRepoOrigin)) return
        this.decisionConflicts = (Array.isArray(reply?.conflicts) ? reply.conflicts : [])
          .filter((c: Row) => c?.intentId && Array.isArray(c.conflicts) && c.conflicts.length > 0)
          .slice(0, MAX_ROWS)
      } catch (e) {
        console.warn('[IntentStore] decision conflicts failed:', e)
      }
    },
    async dismissDecisionConflict(intentId: string): Promise<void> {
      const entry = this.decisionConflicts.find((c) => c.intentId === intentId)
      this.decisionConflicts = this.decisionConflicts.filter((c) => c.intentId !== intentId)
      if (!entry?.repoOrigin) return
      try {
        await api.intent.dismissDecisionConflict(entry.repoOrigin, intentId)
      } catch (e) {
        console.warn('[IntentStore] dismiss failed:', e)
      }
    },
    // True when the disposition was taken.
    async resolveParkedDecision(intentId: string, conflict: Row, disposition: string): Promise<boolean> {
      const entry = this.decisionConflicts.find((c) => c.intentId === intentId)
      if (!entry) return false
      try {
        const reply = await api.intent.resolveParkedDecision({
          repoOrigin: entry.repoOrigin,
          intentId,
          proposedDecisionId: conflict.proposedDecisionId,
          disposition,
          existingDecisionId: conflict.conflictsWith?.decisionId,
        })
        if (reply?.success === false) {
          console.warn('[IntentStore] disposition refused:', reply.error)
          return false
        }
        const remaining = typeof reply?.remaining === 'number' ? reply.remaining : 0
        if (remaining === 0) this.decisionConflicts = this.decisionConflicts.filter((c) => c.intentId !== intentId)
        else {
          this.decisionConflicts = this.decisionConflicts.map((c) =>
            c.intentId !== intentId
              ? c
              : { ...c, conflicts: c.conflicts.filter((x: Row) => x.proposedDecisionId !== conflict.proposedDecisionId) },
          )
        }
        return true
      } catch (e) {
        console.warn('[IntentStore] disposition failed:', e)
        return false
      }
    },

    // "quorrel:intent:changed"
    intentChanged(change: Row): Promise<void> {
      // The cloud's events name the intent `id`; the core's own (an editor's set-active) `intentId`.
      const event = change.id === undefined && typeof change.intentId === 'string' ? { ...change, id: change.intentId } : change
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
          if (origin !== this.currentRepoOrigin) return
          if (reply?.intent) this.teamIntents = upsertFirst(this.teamIntents, reply.intent)
        } else if (type === 'intent.updated') {
          this.teamIntents = this.teamIntents.filter((i) => i.id !== id)
          if (this.historicalLoaded) {
            const held = this.historicalIntents.find((i) => i.id === id)
            if (held) held.status = event.status
            else {
              const reply = await api.intent.get(id, origin)
              if (origin !== this.currentRepoOrigin) return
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
        const asked = this.currentRepoOrigin
        const reply = await api.intent.getActive(asked)
        if (asked !== this.currentRepoOrigin || this.orchestrationScope !== 'current') return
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
        case 'orchestration:extraction-skipped':
          app.notify({
            severity: 'warn',
            summary: t('orchestration.extractionSkipped'),
            detail: tCount('orchestration.extractionSkippedToast', typeof event.skippedEntries === 'number' ? event.skippedEntries : 0),
            life: 8000,
          })
          break
      }
    },

    decisionChanged(event: unknown): void {
      this.lastDecisionEvent = event && typeof event === 'object' ? { ...(event as Row) } : { value: event }
    },
  },
})
