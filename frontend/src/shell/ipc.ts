// The page's only road to the shell: commands as POST /ipc/<command>, events as one
// server-sent-event stream on GET /ipc/events. Every call carries the per-launch token that
// the shell put into the start address.

import { NO_ANSWER } from '../screens/failure'

const TOKEN_KEY = 'velk-ipc-token'

let token: string | null = null

// Takes the token from the start address (then removes it from the address bar) or, after a
// reload, from this tab's session storage.
export function launchToken(): string {
  if (token !== null) return token
  const hash = typeof location !== 'undefined' ? location.hash : ''
  const match = /(?:^#|&)token=([0-9A-Za-z]+)/.exec(hash)
  if (match) {
    token = match[1]
    try {
      sessionStorage.setItem(TOKEN_KEY, token)
    } catch {
      // Without storage a reload needs the start address again.
    }
    history.replaceState(history.state, '', location.pathname + location.search)
    return token
  }
  try {
    token = sessionStorage.getItem(TOKEN_KEY) ?? ''
  } catch {
    token = ''
  }
  return token
}

export class CommandError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message)
    this.name = 'CommandError'
  }
}

// A command gets this long to answer. Commands that wait for the user (a dialog, the browser
// sign-in, an update download) or that carry engine requests (timed by the bridge) are exempt.
export const COMMAND_TIMEOUT_MS = 45_000
const UNTIMED = new Set([
  'send_message', 'pick_folder', 'pick_save_file', 'quorrel_github_login', 'quorrel_github_link',
  'plugin:updater|download_and_install',
])

export function commandLimit(command: string): number | null {
  if (UNTIMED.has(command) || command.startsWith('plugin:dialog|')) return null
  return COMMAND_TIMEOUT_MS
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  // Command names are plain ("send_message", "plugin:updater|check"); anything else is escaped.
  const path = command.replace(/[^A-Za-z0-9_:|.-]/g, (c) => encodeURIComponent(c))
  const limit = commandLimit(command)
  const abort = new AbortController()
  const timer = limit === null ? null : setTimeout(() => abort.abort(), limit)
  let res: Response
  let text: string
  try {
    res = await fetch(`/ipc/${path}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${launchToken()}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      signal: abort.signal,
    })
    text = await res.text()
  } catch (e) {
    if (abort.signal.aborted) throw new CommandError(`${NO_ANSWER} (${command}, ${Math.round((limit ?? 0) / 1000)} s)`, 0)
    // No answer at all, not even an error status: the application itself is gone.
    tell('stopped')
    throw e
  } finally {
    if (timer !== null) clearTimeout(timer)
  }
  let body: unknown = null
  if (text !== '') {
    try {
      body = JSON.parse(text)
    } catch {
      body = text
    }
  }
  if (!res.ok) {
    const error =
      body && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string'
        ? (body as { error: string }).error
        : `Command ${command} failed with status ${res.status}`
    throw new CommandError(error, res.status)
  }
  return body as T
}

export type EventHandler = (payload: unknown) => void
export type Unlisten = () => void

// Whether the page still reaches the application: its event stream is open, or the
// application no longer answers at all.
export type Link = 'open' | 'stopped'
const linkWatchers = new Set<(link: Link) => void>()

export function watchLink(watcher: (link: Link) => void): Unlisten {
  linkWatchers.add(watcher)
  return () => linkWatchers.delete(watcher)
}

function tell(link: Link): void {
  for (const watcher of [...linkWatchers]) watcher(link)
}

const handlers = new Map<string, Set<EventHandler>>()
let source: EventSource | null = null
const REOPEN_MS = 2000

// The stream broke: either the application stopped (nothing answers) or it ended this stream
// (the browser reconnects by itself unless the stream is closed for good; then it is opened
// again here).
async function streamBroke(broken: EventSource): Promise<void> {
  let answered: Response
  try {
    answered = await fetch('/ipc/get_extensions_ready', {
      method: 'POST',
      headers: { Authorization: `Bearer ${launchToken()}`, 'Content-Type': 'application/json' },
      body: '{}',
    })
  } catch {
    return tell('stopped')
  }
  // Another run of the application answers here: this page's launch token is void.
  if (answered.status === 401 || answered.status === 403) return tell('stopped')
  if (broken.readyState === EventSource.CLOSED && source === broken) {
    source = null
    setTimeout(ensureStream, REOPEN_MS)
  }
}

function ensureStream(): void {
  if (source !== null || typeof EventSource === 'undefined') return
  const opened = new EventSource(`/ipc/events?token=${encodeURIComponent(launchToken())}`)
  source = opened
  opened.onopen = () => tell('open')
  opened.onerror = () => void streamBroke(opened)
  opened.onmessage = (message: MessageEvent<string>) => {
    let frame: { event?: unknown; payload?: unknown }
    try {
      frame = JSON.parse(message.data)
    } catch {
      console.warn('[ipc] unreadable event frame')
      return
    }
    if (typeof frame.event !== 'string') return
    for (const handler of [...(handlers.get(frame.event) ?? [])]) {
      try {
        handler(frame.payload)
      } catch (e) {
        console.error(`[ipc] listener of ${frame.event} failed`, e)
      }
    }
  }
}

export async function listen(event: string, handler: EventHandler): Promise<Unlisten> {
  let set = handlers.get(event)
  if (!set) {
    set = new Set()
    handlers.set(event, set)
  }
  set.add(handler)
  ensureStream()
  return () => {
    handlers.get(event)?.delete(handler)
  }
}

export interface Shell {
  invoke: typeof invoke
  listen: typeof listen
  watchLink?: typeof watchLink
}

export const shell: Shell = { invoke, listen, watchLink }
