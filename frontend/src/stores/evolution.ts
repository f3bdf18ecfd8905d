import { defineStore } from 'pinia'
import * as api from '../bridge/catalogue'
import { failureText, loadsOf } from './originLoads'
import { t } from '../i18n'

type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

export const useEvolutionStore = defineStore('evolution', {
  state: () => ({
    tracks: [] as Row[],
    selectedId: null as string | null,
    selectedTrack: null as Row | null,
    isLoading: false,
    isLoadingTrack: false,
    isBuilding: false,
    buildingAction: null as 'extend' | 'rebuild' | null,
    error: null as string | null,
    lastBuildCount: null as number | null,
    currentRepoOrigin: '',
    totalCount: 0,
  }),
  actions: {
    // Takes the origin; a different one resets the tracks, the selection and the counts.
    follow(origin: string) {
      if (origin === this.currentRepoOrigin) return
      this.tracks = []
      this.selectedId = null
      this.selectedTrack = null
      this.error = null
      this.lastBuildCount = null
      this.totalCount = 0
      this.currentRepoOrigin = origin
    },
    async switchOrigin(origin: string) {
      this.follow(origin)
      if (origin) await this.load()
    },
    async loadCount(origin: string) {
      const ticket = loadsOf(this, 'count').start(origin)
      try {
        const reply = await api.evolutionTrack.count(origin)
        if (ticket.live() && reply?.success) this.totalCount = typeof reply.count === 'number' ? reply.count : 0
      } catch (e) {
        console.warn('[EvolutionStore] count failed:', e)
      } finally {
        ticket.finish()
      }
    },
    async load() {
      const origin = this.currentRepoOrigin
      const ticket = loadsOf(this, 'list').start(origin)
      this.isLoading = true
      try {
        const reply = await api.evolutionTrack.list(origin)
        if (!ticket.live()) return
        if (reply?.success) {
          this.tracks = Array.isArray(reply.tracks) ? reply.tracks : []
          this.totalCount = this.tracks.length
          if (this.selectedId && !this.tracks.some((t) => t.id === this.selectedId)) this.close()
        } else this.error = reply?.error ?? t('evolution.loadFailed')
      } catch (e) {
        if (ticket.live()) this.error = failureText(e, t('evolution.loadFailed'))
      } finally {
        ticket.finish()
        if (ticket.newest()) this.isLoading = false
      }
    },
    async build(action: 'extend' | 'rebuild') {
      if (this.isBuilding) return
      this.isBuilding = true
      this.buildingAction = action
      try {
        const reply = await api.evolutionTrack[action](this.currentRepoOrigin)
        if (reply?.success) {
          this.lastBuildCount = typeof reply.written === 'number' ? reply.written : 0
          await this.load()
        } else this.error = reply?.error ?? t('evolution.buildFailed')
      } catch (e) {
        this.error = e instanceof Error && e.message ? e.message : t('evolution.buildFailed')
      } finally {
        this.isBuilding = false
        this.buildingAction = null
      }
    },
    async select(id: string, lang: string) {
      if (id === this.selectedId) return
      const origin = this.currentRepoOrigin
      this.selectedId = id
      this.selectedTrack = null
      this.isLoadingTrack = true
      try {
        const reply = await api.evolutionTrack.get(origin, id, lang)
        if (this.selectedId !== id || origin !== this.currentRepoOrigin) return
        if (reply?.success) this.selectedTrack = reply.track ?? null
        else this.error = reply?.error ?? t('evolution.trackFailed')
      } catch (e) {
        if (this.selectedId === id) this.error = e instanceof Error && e.message ? e.message : t('evolution.trackFailed')
      } finally {
        if (this.selectedId === id) this.isLoadingTrack = false
      }
    },
    close() {
      this.selectedId = null
      this.selectedTrack = null
      this.isLoadingTrack = false
    },
  },
})

// "Mar 2026", or "Mar 2026 – May 2026"; nothing without a start.
export function trackSpan(from: unknown, to: unknown): string {
  if (!from) return ''
  const fmt = (v: unknown) => {
    const d = new Date(v as string)
    return Number.isNaN(d.getTime()) ? String(v) : d.toLocaleDateString('en-US', { month: 'short', year: 'numeric' })
  }
  const a = fmt(from)
  if (!to) return a
  const b = fmt(to)
  return a === b ? a : `${a} – ${b}`
}
