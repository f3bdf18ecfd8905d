import { defineStore } from 'pinia'
import * as api from '../bridge/catalogue'

type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

export const usePinboardStore = defineStore('pinboard', {
  state: () => ({
    boards: [] as Row[],
    stoppedAnswers: [] as Row[],
    activeBoardId: null as string | null,
    generating: {} as Record<string, boolean>,
    loading: false,
    error: null as string | null,
  }),
  actions: {
    replace(board: Row | null | undefined) {
      if (!board?.id) return
      const at = this.boards.findIndex((b) => b.id === board.id)
      if (at >= 0) this.boards.splice(at, 1, board)
      else this.boards.push(board)
    },
    async load() {
      this.loading = true
      try {
        const reply = await api.pinboard.list()
        this.boards = Array.isArray(reply?.boards) ? reply.boards : []
        if (!this.activeBoardId && this.boards.length > 0) this.activeBoardId = this.boards[0].id
      } catch (e) {
        this.error = e instanceof Error ? e.message : String(e)
      } finally {
        this.loading = false
      }
    },
    async loadStopped() {
      try {
        const reply = await api.pinboard.listStoppedAnswers()
        this.stoppedAnswers = Array.isArray(reply?.answers) ? reply.answers : []
      } catch (e) {
        this.error = e instanceof Error ? e.message : String(e)
      }
    },
    async pin(answer: Row) {
      try {
        const board = await api.pinboard.pin(String(answer.content ?? ''), String(answer.sessionId ?? ''))
        if (!board?.id) return
        this.replace(board)
        this.activeBoardId = board.id
        void this.generateSubject(board.id)
      } catch (e) {
        this.error = e instanceof Error ? e.message : String(e)
      }
    },
    async generateSubject(id: string) {
      this.generating[id] = true
      try {
        this.replace(await api.pinboard.genSubject(id))
      } catch (e) {
        this.error = e instanceof Error ? e.message : String(e)
      } finally {
        delete this.generating[id]
      }
    },
    async change(work: () => Promise<Row>) {
      try {
        this.replace(await work())
      } catch (e) {
        this.error = e instanceof Error ? e.message : String(e)
      }
    },
    async unpin(id: string) {
      try {
        await api.pinboard.unpin(id)
        this.boards = this.boards.filter((b) => b.id !== id)
        if (this.activeBoardId === id) this.activeBoardId = this.boards[0]?.id ?? null
      } catch (e) {
        this.error = e instanceof Error ? e.message : String(e)
      }
    },
  },
})
