import { defineStore } from 'pinia'
import * as api from '../bridge/catalogue'
import { t } from '../i18n'
import { noteFailure } from '../failure/kind'

type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any
export type SearchScope = { groupId: string } | { origin: string }

// Two searches: the workspace search of the Home screen and the project search of the Project
// screen. Only the reply of the latest query is applied.
function defineSearchStore(id: string) {
  let latest = 0
  return defineStore(id, {
    state: () => ({
      query: '',
      groups: [] as Row[],
      isSearching: false,
      hasSearched: false,
      error: null as string | null,
      expanded: {} as Record<string, boolean>,
      collapsedProjects: {} as Record<string, boolean>,
      scrollTop: 0,
      scopeKey: '',
      lastScope: null as SearchScope | null,
    }),
    actions: {
      clear() {
        latest++
        this.query = ''
        this.groups = []
        this.hasSearched = false
        this.isSearching = false
        this.error = null
        this.expanded = {}
        this.collapsedProjects = {}
        this.scrollTop = 0
        this.scopeKey = ''
        this.lastScope = null
      },
      async search(query: string, scope: SearchScope): Promise<void> {
        const trimmed = query.trim()
        if (!trimmed) return this.clear()
        const mine = ++latest
        this.query = trimmed
        this.scopeKey = 'groupId' in scope ? `group:${scope.groupId}` : `origin:${scope.origin}`
        this.lastScope = scope
        this.expanded = {}
        this.collapsedProjects = {}
        this.scrollTop = 0
        this.isSearching = true
        this.hasSearched = true
        this.error = null
        try {
          const reply = await api.search.workspace(trimmed, scope)
          if (mine !== latest) return
          this.groups = Array.isArray(reply?.groups) ? reply.groups : []
          for (const g of this.groups) if (typeof g?.error === 'string') noteFailure(g.error, g.errorKind)
          if (reply?.success === false) this.error = typeof reply.error === 'string' && reply.error ? noteFailure(reply.error, reply.errorKind) : t('search.failed')
        } catch (e) {
          if (mine !== latest) return
          console.warn(`[${id}]`, e)
          this.groups = []
          this.error = e instanceof Error && e.message ? e.message : t('search.failed')
        } finally {
          if (mine === latest) this.isSearching = false
        }
      },
      // The last search again (after a failure).
      async retry(): Promise<void> {
        if (this.query && this.lastScope) await this.search(this.query, this.lastScope)
      },
      toggleRow(key: string) {
        this.expanded[key] = !this.expanded[key]
      },
      toggleProject(origin: string) {
        this.collapsedProjects[origin] = !this.collapsedProjects[origin]
      },
    },
  })
}

export const useWorkspaceSearchStore = defineSearchStore('workspaceSearch')
export const useProjectSearchStore = defineSearchStore('projectSearch')

type Item = Row
function textPart(label: string, value: unknown): string {
  const text = typeof value === 'string' ? value.trim() : ''
  return text ? `${label}: ${text}` : ''
}
function listPart(label: string, value: unknown): string {
  const items = (Array.isArray(value) ? value : typeof value === 'string' ? [value] : []).filter(
    (x) => typeof x === 'string' && x.trim() !== '',
  )
  return items.length ? `${label}:\n${items.map((x) => `- ${x}`).join('\n')}` : ''
}

export function intentCopyText(i: Item): string {
  return [
    `Intent: ${i.title ?? ''}`.trim(),
    textPart('Status', i.status),
    textPart('Description', i.description),
    listPart('Constraints', i.constraints),
    `ID: ${i._id ?? ''}`,
  ]
    .filter((p) => p !== '')
    .join('\n')
}

export function decisionCopyText(d: Item): string {
  const head = `Decision${d.decisionType ? ` (${d.decisionType})` : ''}: ${d.summary ?? ''}`.trim()
  return [
    head,
    textPart('Context', d.context),
    textPart('Rationale', d.rationale),
    listPart('Alternatives', d.alternatives),
    textPart('Consequences', d.consequences),
    listPart('Related files', d.relatedFiles),
    `ID: ${d.decisionId ?? ''}`,
  ]
    .filter((p) => p !== '')
    .join('\n')
}
