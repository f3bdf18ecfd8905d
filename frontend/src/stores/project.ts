import { defineStore } from 'pinia'

export interface Project {
  root?: string
  name?: string
  origin?: string
  branch?: string
  branches?: unknown[]
  activePath?: string
  fpath?: string
  users?: unknown[]
  peers?: unknown[]
  [key: string]: unknown
}

export const useProjectStore = defineStore('project', {
  state: () => ({
    project: null as Project | null,
    isProcessing: false,
    processingOperation: null as string | null,
    processingFilePath: null as string | null,
  }),
  actions: {
    startProcessing(operation: unknown, filePath: unknown) {
      this.isProcessing = true
      this.processingOperation = typeof operation === 'string' ? operation : null
      this.processingFilePath = typeof filePath === 'string' ? filePath : null
    },
    doneProcessing() {
      this.isProcessing = false
      this.processingOperation = null
      this.processingFilePath = null
    },
  },
})

export const usePeersStore = defineStore('peers', {
  state: () => ({ peers: [] as unknown[], activePeer: null as unknown, activeProfile: null as unknown }),
})

export const useBranchesStore = defineStore('branches', {
  state: () => ({ branches: [] as unknown[], activeBranch: '' }),
})

export interface CurrentLine {
  filePath: string
  lineNumber: number
  blocks: unknown[]
  intentIds: unknown[]
  assigned: unknown
}

export const useLineContextStore = defineStore('lineContext', {
  state: () => ({ rel: null as unknown, currentLine: null as CurrentLine | null, isLoadingCurrentLine: false }),
  actions: {
    setCurrentLine(data: Record<string, unknown>) {
      this.currentLine = {
        filePath: typeof data.filePath === 'string' ? data.filePath : '',
        lineNumber: typeof data.lineNumber === 'number' ? data.lineNumber : 0,
        blocks: Array.isArray(data.blocks) ? data.blocks : [],
        intentIds: Array.isArray(data.intentIds) ? data.intentIds : [],
        assigned: data.assigned,
      }
    },
  },
})

const GUIDELINE_MAX_AGE_MS = 2 * 60 * 60 * 1000

export interface GuidelineEntry {
  file: string
  page?: unknown
  slide?: unknown
  createdAt: number
  [key: string]: unknown
}

export const useGuidelinesStore = defineStore('guidelines', {
  state: () => ({ guidelines: {} as Record<string, unknown> | null, cache: [] as GuidelineEntry[] }),
  actions: {
    // Replaces the entry of the same file and drops entries older than two hours.
    remember(guidelines: Record<string, unknown>, now = Date.now()) {
      const file = String(guidelines.file ?? '')
      this.guidelines = guidelines
      this.cache = this.cache.filter((e) => e.file !== file && now - e.createdAt <= GUIDELINE_MAX_AGE_MS)
      this.cache.push({ ...guidelines, file, page: guidelines.page, slide: guidelines.slide, createdAt: now })
    },
    forFile(file: unknown): GuidelineEntry | null {
      if (typeof file !== 'string' || file === '') return null
      return this.cache.find((e) => e.file === file) ?? null
    },
  },
})
