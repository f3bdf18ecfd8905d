import { defineStore } from 'pinia'
import { invoke } from '../shell/ipc'
import * as api from '../bridge/catalogue'
import { t } from '../i18n'
import { useBranchesStore, usePeersStore, useProjectStore, type Project } from './project'
import { useIntentStore } from './intent'
import { useIntentBlockStore } from './intentBlock'

// A failure the engine reported inside its reply; its text is shown as it stands.
class ReplyError extends Error {}

// A rejection of the bridge carries plain text of the transport: the store shows its own fixed
// text instead.
function message(e: unknown, fallback: string): string {
  return e instanceof ReplyError && e.message ? e.message : fallback
}

function takeProject(p: Project): void {
  useProjectStore().project = p
  const peers = usePeersStore()
  peers.peers = Array.isArray(p.users) ? p.users : Array.isArray(p.peers) ? p.peers : []
  peers.activePeer = null
  useBranchesStore().branches = Array.isArray(p.branches) ? p.branches : []
  // With an origin the intents and the diffs follow the project.
  if (typeof p.origin === 'string' && p.origin !== '') {
    void useIntentStore().switchOrigin(p.origin)
    void useIntentBlockStore().switchOrigin(p.origin)
  }
}

export const useRecentProjectsStore = defineStore('recentProjects', {
  state: () => ({ projects: [] as Project[], isLoading: false, isSelecting: false, error: null as string | null }),
  getters: { hasProjects: (s) => s.projects.length > 0 },
  actions: {
    // A quiet load refreshes the shown list in place: no spinner, and a failure keeps it.
    async load(quiet = false): Promise<Project[]> {
      if (!quiet) {
        this.isLoading = true
        this.error = null
      }
      try {
        const reply = await api.recent.list()
        this.projects = Array.isArray(reply?.projects) ? reply.projects : []
        this.error = null
      } catch (e) {
        if (!quiet) {
          this.error = message(e, t('recentProjects.loadFailed'))
          this.projects = []
        }
      } finally {
        if (!quiet) this.isLoading = false
      }
      return this.projects
    },
    async select(root: string): Promise<Project | null> {
      this.isSelecting = true
      this.error = null
      try {
        const reply = await api.recent.select(root)
        if (reply?.error) {
          if (reply.removed) await this.load()
          throw new ReplyError(String(reply.error))
        }
        takeProject(reply as Project)
        return reply as Project
      } catch (e) {
        this.error = message(e, t('recentProjects.selectFailed'))
        return null
      } finally {
        this.isSelecting = false
      }
    },
    async remove(root: string): Promise<void> {
      this.projects = this.projects.filter((p) => p.root !== root)
      try {
        await api.recent.remove(root)
      } catch (e) {
        console.warn('[RecentProjects] remove failed:', e)
      }
    },
    async openFolder(): Promise<Project | null> {
      let folder: string | null
      try {
        folder = await invoke<string | null>('pick_folder')
      } catch (e) {
        this.error = message(e, t('recentProjects.pickerFailed'))
        return null
      }
      if (!folder) return null
      try {
        const reply = await api.code.add(folder)
        if (reply?.error) throw new ReplyError(String(reply.error))
        const project = (reply?.project ?? null) as Project | null
        if (project) takeProject(project)
        return project
      } catch (e) {
        this.error = message(e, t('recentProjects.openFailed'))
        return null
      }
    },
  },
})
