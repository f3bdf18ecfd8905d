import { defineStore } from 'pinia'
import * as api from '../bridge/catalogue'
import { t } from '../i18n'

export interface Group {
  id: string
  name: string
  order: number
  isDefault?: boolean
}

const DEFAULT_GROUP: Group = { id: 'default', name: 'Default', order: -1, isDefault: true }

// The default workspace has no name of the user's; the page names it in its own language.
export const groupLabel = (g: Group): string => (g.isDefault || g.id === DEFAULT_GROUP.id ? t('home.workspace.defaultName') : g.name)

export const useGroupsStore = defineStore('groups', {
  state: () => ({
    groups: [{ ...DEFAULT_GROUP }] as Group[],
    currentGroupId: 'default',
    membership: {} as Record<string, string>,
    isLoading: false,
    error: null as string | null,
  }),
  actions: {
    applySnapshot(reply: Record<string, unknown> | null | undefined) {
      if (!reply) return
      if (Array.isArray(reply.groups)) this.groups = reply.groups as Group[]
      if (typeof reply.currentGroupId === 'string') this.currentGroupId = reply.currentGroupId
      if (reply.membership && typeof reply.membership === 'object') this.membership = reply.membership as Record<string, string>
    },
    async run(work: () => Promise<Record<string, unknown>>): Promise<Record<string, unknown> | null> {
      this.isLoading = true
      this.error = null
      try {
        const reply = await work()
        this.applySnapshot(reply)
        return reply
      } catch (e) {
        console.warn('[GroupsStore] request failed:', e)
        this.error = 'Failed to load groups'
        return null
      } finally {
        this.isLoading = false
      }
    },
    load() {
      return this.run(() => api.projectGroup.list())
    },
    async create(name: string): Promise<string | null> {
      const trimmed = name.trim()
      if (!trimmed) return null
      const reply = await this.run(() => api.projectGroup.create(trimmed))
      return typeof reply?.createdId === 'string' ? reply.createdId : null
    },
    rename(id: string, name: string) {
      if (id === 'default') return Promise.resolve(null)
      return this.run(() => api.projectGroup.rename(id, name))
    },
    remove(id: string) {
      if (id === 'default') return Promise.resolve(null)
      return this.run(() => api.projectGroup.delete(id))
    },
    assign(root: string, groupId: string) {
      return this.run(() => api.projectGroup.assign(root, groupId))
    },
    async setCurrent(groupId: string) {
      const previous = this.currentGroupId
      this.currentGroupId = groupId
      const reply = await this.run(() => api.projectGroup.setCurrent(groupId))
      if (!reply) this.currentGroupId = previous
    },
  },
})
