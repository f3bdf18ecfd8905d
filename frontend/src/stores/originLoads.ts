import { normalizeOrigin } from '../bridge/ids'
import { noteFailure } from '../failure/kind'

// One kind of load in a store that follows the current project origin. Every load takes a
// ticket; its reply may land only while the ticket is the newest of its kind and its origin is
// still the current one. So a slow reply for a project the user has left is dropped, and a
// load still running for the old origin never holds up the one for the new origin.
export interface LoadTicket {
  readonly origin: string
  // The newest load of its kind and still for the current origin: its reply may be applied.
  live(): boolean
  // The newest load of its kind, whatever the origin: it owns the loading mark.
  newest(): boolean
  // The load has ended (call it in `finally`).
  finish(): void
}

export interface OriginLoads {
  start(origin: string): LoadTicket
  // The newest load of this kind is for this origin and has not ended.
  runningFor(origin: string): boolean
  // Makes every running load stale (the store was reset).
  drop(): void
}

export function sameOrigin(a: unknown, b: unknown): boolean {
  return normalizeOrigin(typeof a === 'string' ? a : '') === normalizeOrigin(typeof b === 'string' ? b : '')
}

export function originLoads(current: () => string): OriginLoads {
  let newest = 0
  let running: { id: number; origin: string } | null = null
  return {
    start(origin) {
      const id = ++newest
      running = { id, origin }
      const isNewest = () => id === newest
      return {
        origin,
        newest: isNewest,
        live: () => isNewest() && sameOrigin(origin, current()),
        finish: () => {
          if (running?.id === id) running = null
        },
      }
    },
    runningFor(origin) {
      return running !== null && running.id === newest && sameOrigin(running.origin, origin)
    },
    drop() {
      newest++
      running = null
    },
  }
}

// The guards of one store instance, one per kind of load.
const byStore = new WeakMap<object, Map<string, OriginLoads>>()

export function loadsOf(store: { currentRepoOrigin: string }, kind: string): OriginLoads {
  let kinds = byStore.get(store)
  if (!kinds) {
    kinds = new Map()
    byStore.set(store, kinds)
  }
  let loads = kinds.get(kind)
  if (!loads) {
    loads = originLoads(() => store.currentRepoOrigin)
    kinds.set(kind, loads)
  }
  return loads
}

// The text a store keeps for a failed load: the reply's error (with the kind the reply gave it),
// the raised error's message, or the fixed text.
export function failureText(error: unknown, fallback: string, kind?: unknown): string {
  if (typeof error === 'string' && error) return noteFailure(error, kind)
  if (error instanceof Error && error.message) return error.message
  return fallback
}
