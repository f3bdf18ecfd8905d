// What the page keeps for the user between runs: the language, the theme, views, the welcome
// guide's step. The application keeps it, not the browser: each run's page has an address of
// its own, and a browser keeps storage per address (the window keeps none at all). The page
// reads it once at start and then from memory; each change goes to the application in order.

// The keys the application keeps (shell/kept.hpp); it refuses any other.
export const KEPT_KEYS = ['velk-preferred-language', 'velk-theme', 'welcomeCompleted', 'welcomeStep', 'velk.features.view'] as const
export type KeptKey = (typeof KEPT_KEYS)[number]

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>

const values = new Map<string, string>()
let send: ((key: string, value: string | null) => Promise<unknown>) | null = null
let sending: Promise<unknown> = Promise.resolve()

function isKey(key: string): key is KeptKey {
  return (KEPT_KEYS as readonly string[]).includes(key)
}

// Keys changed before the stored values came: the change is the newer word, sent once they have.
const changedEarly = new Set<string>()
let loading = false

function sendLater(key: string, value: string | null): void {
  if (send === null) {
    if (loading) changedEarly.add(key)
    return
  }
  const to = send
  sending = sending.then(() => to(key, value)).catch((e) => console.warn(`[kept] ${key} was not kept:`, e))
}

// Storage's shape, so that callers read and write it as they would local storage.
export const kept = {
  getItem(key: string): string | null {
    return values.get(key) ?? null
  },
  setItem(key: string, value: string): void {
    if (!isKey(key)) throw new Error(`${key} is not a key the page keeps`)
    if (values.get(key) === value) return
    values.set(key, value)
    sendLater(key, value)
  },
  removeItem(key: string): void {
    if (!values.delete(key) && !loading) return
    sendLater(key, null)
  },
  // For this page only (the application keeps its copy).
  clear(): void {
    values.clear()
  },
}

// Takes what the application keeps; from then on changes go to it. Without an answer the page
// starts from the defaults, and changes last as long as the page. Resolves to the failure, if
// any.
export async function loadKept(invoke: Invoke): Promise<unknown> {
  loading = true
  try {
    const stored = await invoke<Record<string, unknown>>('page_kept_get')
    for (const [key, value] of Object.entries(stored ?? {})) {
      if (isKey(key) && typeof value === 'string' && !changedEarly.has(key)) values.set(key, value)
    }
  } catch (e) {
    console.warn('[kept] what the page keeps could not be read:', e)
    return e
  } finally {
    loading = false
  }
  send = (key, value) => invoke('page_kept_set', { key, value })
  for (const key of changedEarly) sendLater(key, values.get(key) ?? null)
  changedEarly.clear()
  return null
}
