// The page's only road to the shell: commands as POST /ipc/<command>, events as one
// server-sent-event stream on GET /ipc/events. Every call carries the per-launch token that
// the shell put into the start address.

import { NO_ANSWER } from '../failure/kind'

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

// Commands that may wait on the network are answered later: the application gives a ticket at
// once, announces the answer on the event stream, and the page collects it. A browser opens
// only six connections to one address, so a few such waits held open would keep every other
// call, even one the application answers at once, waiting in the browser.
const ANSWERED_LATER = new Set([
  'send_message', 'quorrel_github_link_status', 'quorrel_github_unlink', 'quorrel_github_install_url',
  'quorrel_github_directory_status', 'quorrel_github_directory_refresh',
])
const ANSWER_EVENT = 'ipc:answer'
// Answers are also looked for this often, in case an announcement was lost with the stream.
const COLLECT_EVERY_MS = 5000
// Announcements seen before their ticket came back, at most this many (other tabs' too).
const EARLY_KEPT = 256

interface Waiting {
  resolve: (answer: Response) => void
  reject: (error: unknown) => void
  collecting: boolean
  again: boolean
}
const waiting = new Map<string, Waiting>()
const early = new Set<string>()
let collector: ReturnType<typeof setInterval> | null = null

// This page's own name, on its event stream and on the commands it collects later: once the
// stream of a page has gone (the page was reloaded or closed), the application drops the
// answers that page never collected.
const PAGE_ID = pageId()

function pageId(): string {
  const bytes = new Uint8Array(16)
  globalThis.crypto.getRandomValues(bytes)
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

function post(path: string, body: string, init: { signal?: AbortSignal; later?: boolean } = {}): Promise<Response> {
  const headers: Record<string, string> = {
    Authorization: `Bearer ${launchToken()}`,
    'Content-Type': 'application/json',
  }
  if (init.later) {
    headers['X-Answer'] = 'later'
    headers['X-Page'] = PAGE_ID
  }
  return fetch(`/ipc/${path}`, { method: 'POST', headers, body, signal: init.signal })
}

// Asks for a ticket's answer; a command still running answers 202 and is asked again later.
async function collect(ticket: string): Promise<void> {
  const entry = waiting.get(ticket)
  if (!entry) return
  if (entry.collecting) {
    entry.again = true
    return
  }
  entry.collecting = true
  let answer: Response
  try {
    answer = await post(`answer/${ticket}`, '')
  } catch (e) {
    if (waiting.get(ticket) === entry) {
      settle(ticket)
      entry.reject(e)
    }
    return
  }
  entry.collecting = false
  if (waiting.get(ticket) !== entry) return
  if (answer.status === 202) {
    if (entry.again) {
      entry.again = false
      void collect(ticket)
    }
    return
  }
  settle(ticket)
  entry.resolve(answer)
}

function announced(payload: unknown): void {
  const ticket = (payload as { ticket?: unknown } | null)?.ticket
  if (typeof ticket !== 'string') return
  if (waiting.has(ticket)) return void collect(ticket)
  early.add(ticket)
  if (early.size > EARLY_KEPT) early.delete(early.values().next().value as string)
}

function collectAll(): void {
  for (const ticket of [...waiting.keys()]) void collect(ticket)
}

// The ticket is answered or called off.
function settle(ticket: string): void {
  waiting.delete(ticket)
  if (waiting.size === 0 && collector !== null) {
    clearInterval(collector)
    collector = null
  }
}

// Waits for a ticket's answer; aborting calls the command off.
function answerOf(ticket: string, signal: AbortSignal): Promise<Response> {
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      if (!waiting.has(ticket)) return
      settle(ticket)
      void post(`cancel/${ticket}`, '').catch(() => {})
      reject(signal.reason)
    }
    waiting.set(ticket, {
      resolve: (answer) => {
        signal.removeEventListener('abort', onAbort)
        resolve(answer)
      },
      reject: (error) => {
        signal.removeEventListener('abort', onAbort)
        reject(error)
      },
      collecting: false,
      again: false,
    })
    signal.addEventListener('abort', onAbort, { once: true })
    if (signal.aborted) return onAbort()
    ensureStream()
    if (collector === null) collector = setInterval(collectAll, COLLECT_EVERY_MS)
    if (early.delete(ticket)) void collect(ticket)
  })
}

export interface InvokeOptions {
  // Aborting it ends the call: the core then drops the work if it has not begun.
  signal?: AbortSignal
}

export async function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
  options: InvokeOptions = {},
): Promise<T> {
  // Command names are plain ("send_message", "plugin:updater|check"); anything else is escaped.
  const path = command.replace(/[^A-Za-z0-9_:|.-]/g, (c) => encodeURIComponent(c))
  const limit = commandLimit(command)
  const abort = new AbortController()
  const timer = limit === null ? null : setTimeout(() => abort.abort(), limit)
  const caller = options.signal
  if (caller?.aborted) abort.abort()
  caller?.addEventListener('abort', () => abort.abort(), { once: true })
  let res: Response
  let text: string
  try {
    const later = ANSWERED_LATER.has(command)
    res = await post(path, JSON.stringify(args), { signal: abort.signal, later })
    const ticket = later && res.status === 202 ? res.headers.get('X-Ticket') : null
    // From the header: reading the body could end early with an abort, and the ticket be lost.
    if (ticket !== null) res = await answerOf(ticket, abort.signal)
    text = await res.text()
  } catch (e) {
    if (abort.signal.aborted) {
      // Aborted by its caller: nobody waits for the answer any more.
      if (caller?.aborted) throw e
      throw new CommandError(`${NO_ANSWER} (${command}, ${Math.round((limit ?? 0) / 1000)} s)`, 0)
    }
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
    answered = await post('get_extensions_ready', '{}')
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
  const opened = new EventSource(`/ipc/events?token=${encodeURIComponent(launchToken())}&page=${PAGE_ID}`)
  source = opened
  opened.onopen = () => {
    tell('open')
    // Answers announced while the stream was away.
    collectAll()
  }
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
    if (frame.event === ANSWER_EVENT) return announced(frame.payload)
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
