import { defineStore } from 'pinia'
import * as api from '../bridge/catalogue'

type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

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
    }),
    actions: {
      clear() {
        latest++
        this.query = ''
        this.groups = []
        this.hasSearched = false
        this.isSearching = false
        this.error = null
      },
      async search(query: string, scope: { groupId: string } | { origin: string }): Promise<void> {
        const trimmed = query.trim()
        if (!trimmed) return this.clear()
        const mine = ++latest
        this.query = trimmed
        this.isSearching = true
        this.error = null
        try {
          const reply = await api.search.workspace(trimmed, scope)
          if (mine !== latest) return
          if (reply?.success === false) {
            this.error = reply.error ?? 'Search failed'
            this.groups = []
          } else {
            this.groups = reply?.groups ?? []
          }
        } catch (e) {
          if (mine !== latest) return
          console.warn(`[${id}]`, e)
          this.error = 'Search failed'
          this.groups = []
        } finally {
          if (mine === latest) {
            this.isSearching = false
            this.hasSearched = true
          }
        }
      },
    },
  })
}

export const useWorkspaceSearchStore = defineSearchStore('workspaceSearch')
export const useProjectSearchStore = defineSearchStore('projectSearch')
