import { defineStore } from 'pinia'
import * as api from '../bridge/catalogue'
import { languageOfPath } from '../text/languages'
import { useUserStore } from './user'
import { failureText, loadsOf, sameOrigin } from './originLoads'

export function blockKey(origin: string, path: string, start: number, end: number, lang: string): string {
  return `${origin}:${path}:${start}-${end}:${lang}`
}

type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

export const useIntentBlockStore = defineStore('intentBlock', {
  state: () => ({
    blocks: [] as Row[],
    diffFiles: [] as Row[],
    lostBlocks: [] as Row[],
    selectedRange: null as Row | null,
    settings: { repoOrigin: '', diffDepth: 1, selectionMode: 'auto', showUnassignedBadge: true },
    currentRepoOrigin: '',
    selectedIntentBlocks: [] as Row[],
    selectedIntentId: null as string | null,
    contentCache: {} as Record<string, Row>,
    isLoadingBlocks: false,
    // The failure of the last load of an intent's blocks: { intentId, error }.
    blocksError: null as { intentId: string; error: string } | null,
    isLoading: false,
    isSaving: false,
    error: null as string | null,
    scrollTarget: null as Row | null,
  }),
  actions: {
    async loadDiffs(): Promise<void> {
      const origin = this.currentRepoOrigin
      if (!origin) {
        this.blocks = []
        this.diffFiles = []
        this.lostBlocks = []
        return
      }
      const ticket = loadsOf(this, 'diffs').start(origin)
      this.isLoading = true
      this.error = null
      try {
        const reply = await api.intentBlock.getDiffDisplay(origin, this.settings.diffDepth)
        if (!ticket.live()) return
        if (reply?.success === false) this.error = reply.error ?? 'Failed to load diffs'
        else this.diffFiles = reply?.files ?? []
      } catch (e) {
        console.warn('[IntentBlockStore]', e)
        if (ticket.live()) this.error = failureText(undefined, 'Failed to load diffs')
      } finally {
        ticket.finish()
        if (ticket.newest()) this.isLoading = false
      }
    },
    async switchOrigin(origin: string): Promise<void> {
      if (origin !== this.currentRepoOrigin) {
        this.selectedIntentBlocks = []
        this.selectedIntentId = null
      }
      this.currentRepoOrigin = origin
      this.settings.repoOrigin = origin
      await this.loadDiffs()
    },
    // Code blocks of one intent, fetched only when asked for.
    async loadIntentBlocks(intentId: string, origin: string): Promise<void> {
      if (this.selectedIntentId === intentId && this.selectedIntentBlocks.length > 0) return
      this.isLoadingBlocks = true
      this.blocksError = null
      try {
        const reply = await api.intent.getBlocks(intentId, origin)
        if (!sameOrigin(origin, this.currentRepoOrigin) && this.currentRepoOrigin) return
        if (reply?.success === false) {
          this.blocksError = { intentId, error: failureText(reply.error, 'Failed to load code blocks', reply.errorKind) }
          return
        }
        if (!reply?.success || !Array.isArray(reply.blocks) || reply.blocks.length === 0) return
        const blocks: Row[] = reply.blocks.map((b: Row, i: number) => ({ ...b, id: `api-${intentId}-${i}`, intentIds: [intentId], repoOrigin: origin }))
        const lang = useUserStore().preferredLanguage || 'en'
        const cache: Record<string, Row> = {}
        for (const b of blocks) {
          const content = b.codeContent ?? b.contentSnippet
          if (typeof content !== 'string') continue
          cache[blockKey(origin, b.filePath, b.startLine, b.endLine, lang)] = {
            content, translatedContent: content, language: languageOfPath(String(b.filePath ?? '')), sourceCommentLang: 'en',
            startLine: b.startLine, endLine: b.endLine, totalLines: b.endLine - b.startLine + 1, translated: false,
          }
        }
        this.contentCache = cache
        this.selectedIntentBlocks = blocks
        this.selectedIntentId = intentId
      } catch (e) {
        console.warn('[IntentBlockStore] blocks failed:', e)
        if (sameOrigin(origin, this.currentRepoOrigin) || !this.currentRepoOrigin) {
          this.blocksError = { intentId, error: failureText(e, 'Failed to load code blocks') }
        }
      } finally {
        this.isLoadingBlocks = false
      }
    },
    clearIntentBlocks() {
      this.selectedIntentBlocks = []
      this.selectedIntentId = null
    },
    async setDiffDepth(depth: number): Promise<void> {
      if (depth === this.settings.diffDepth) return
      this.settings.diffDepth = depth
      await this.loadDiffs()
    },
  },
})
