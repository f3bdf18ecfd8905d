import { defineStore } from 'pinia'
import { useAppState } from './app'

export interface ProgressTask {
  taskId: string
  extensionId?: string
  title: string
  status: string
  statusMessage?: string
  progress?: number
  currentStep?: number
  totalSteps?: number
  details?: Record<string, unknown>
  startedAt: number
  error?: string
  autoClose?: boolean
  autoCloseDelay?: number
  awaitingConfirmation?: boolean
  pendingKey?: string
  actionLabel?: string
  actionDomain?: string
  actionType?: string
  completedAt?: number
}

export type TaskFields = Partial<Omit<ProgressTask, 'taskId'>>

// "pendingKey" -> "Pending Key"
export function labelOf(key: string): string {
  const spaced = key.replace(/([A-Z])/g, ' $1')
  return spaced.charAt(0).toUpperCase() + spaced.slice(1)
}

export function detailText(statusMessage: string | undefined, details: Record<string, unknown> | undefined): string {
  const pairs = Object.entries(details ?? {})
    .filter(([k]) => k !== 'awaitingConfirmation' && k !== 'pendingKey')
    .map(([k, v]) => `${labelOf(k)}: ${String(v)}`)
    .join(', ')
  const parts = [statusMessage ?? '', pairs].filter((p) => p !== '')
  return parts.length > 0 ? parts.join(' • ') : 'Operation completed successfully'
}

const PIPELINE_TITLES: Record<string, string> = {
  evolution: 'Evolving Decisions',
  estimate: 'Estimating Inference Cost',
  features: 'Building Features',
  tracks: 'Building Evolution Tracks',
}

function defined<T extends object>(fields: T): Partial<T> {
  return Object.fromEntries(Object.entries(fields).filter(([, v]) => v !== undefined)) as Partial<T>
}

export const useProgressStore = defineStore('progress', {
  state: () => ({ activeTasks: {} as Record<string, ProgressTask> }),
  actions: {
    start(taskId: string, fields: TaskFields = {}) {
      this.activeTasks[taskId] = {
        ...defined(fields),
        taskId,
        title: fields.title ?? 'Processing...',
        status: fields.status ?? 'processing',
        startedAt: Date.now(),
      }
    },
    update(taskId: string, fields: TaskFields) {
      const task = this.activeTasks[taskId]
      if (!task) {
        console.warn(`[ProgressStore] update of unknown task ${taskId}`)
        return
      }
      Object.assign(task, defined(fields))
    },
    remove(taskId: string) {
      delete this.activeTasks[taskId]
    },
    complete(taskId: string, fields: TaskFields = {}, stay = false) {
      const task = this.activeTasks[taskId]
      if (!task) return
      Object.assign(task, defined(fields), { status: 'complete', progress: 100 })
      if (task.awaitingConfirmation) return
      if (task.autoClose !== false) {
        useAppState().notify({
          severity: 'success',
          summary: `✓ ${task.title}`,
          detail: detailText(task.statusMessage, task.details),
          life: 3000,
        })
      }
      if (!stay) setTimeout(() => this.remove(taskId), task.autoCloseDelay ?? 3000)
    },
    fail(taskId: string, fields: TaskFields = {}) {
      const task = this.activeTasks[taskId]
      if (!task) return
      Object.assign(task, defined(fields), { status: 'error' })
      useAppState().notify({
        severity: 'error',
        summary: `✗ ${task.title}`,
        detail: task.error ?? task.statusMessage ?? 'An error occurred',
        life: task.autoClose ? 5000 : undefined,
      })
      if (task.autoClose) setTimeout(() => this.remove(taskId), 5000)
    },
    // One "inference:progress" event.
    inference(event: Record<string, unknown>) {
      const pipeline = String(event.pipeline ?? '')
      const taskId = `inference-${pipeline}`
      const title = PIPELINE_TITLES[pipeline] ?? 'Inferring History'
      const message = typeof event.message === 'string' ? event.message : undefined
      if (!this.activeTasks[taskId]) this.start(taskId, { title })
      if (event.phase === 'error') {
        this.fail(taskId, { error: message, autoClose: false })
      } else if (event.phase === 'complete') {
        // The evolution card stays until it is dismissed.
        this.complete(taskId, { statusMessage: message, autoCloseDelay: 5000 }, pipeline === 'evolution')
      } else {
        const step = typeof event.step === 'number' ? event.step : undefined
        const total = typeof event.total === 'number' ? event.total : undefined
        this.update(taskId, {
          status: 'processing',
          statusMessage: message,
          currentStep: step,
          totalSteps: total,
          progress: step !== undefined && total ? Math.round((step / total) * 100) : undefined,
        })
      }
    },
  },
})
