// The page's only road to the shell: commands as POST /ipc/<command>, events as one
// server-sent-event stream on GET /ipc/events.
//
// The page never sends its launch token. A loopback port can be taken by any local user while
// the application is down, and this page reconnects by itself; so before it sends anything it
// asks whoever answers to prove that it is the application this page was opened from: a
// fresh nonce of the page's, answered with the application's own nonce and an HMAC keyed by
// the token over both (and the address, so that a proof relayed from another port fails).
// Only then does the page send anything, with a key derived the same way, fresh for each
// connection and worthless to the next run of the application.

import { NO_ANSWER, noteFailure } from '../failure/kind'

const TOKEN_KEY = 'velk-ipc-token'

let token: string | null = null

// Takes the token from the start address (then removes it from the address bar) or, after a
// reload, from this tab's session storage. A token lives as long as one run of the
// application, which keeps its address bound while it runs: the stored one is worth nothing
// to whoever takes the address after that run has ended.
export function launchToken(): string {
  if (token !== null) return token
  const hash = typeof location !== 'undefined' ? location.hash : ''
  const query = typeof location !== 'undefined' ? location.search : ''
  const inHash = /(?:^#|&)token=([0-9a-f]{64})(?:&|$)/.exec(hash)
  const match = inHash ?? /(?:^\?|&)token=([0-9a-f]{64})(?:&|$)/.exec(query)
  if (match) {
    token = match[1]
    try {
      sessionStorage.setItem(TOKEN_KEY, token)
    } catch {
      // Without storage a reload needs the start address again.
    }
    history.replaceState(history.state, '', location.pathname + (inHash ? location.search : ''))
    return token
  }
  try {
    token = sessionStorage.getItem(TOKEN_KEY) ?? ''
  } catch {
    token = ''
  }
  return token
}

// Whoever answers at the page's address could not prove that it is the application this page
// was opened from (or the page has no token to ask with).
export class NotTheApplication extends Error {
  constructor() {
    super('The page is not connected to the Velk Code it was opened from')
    this.name = 'NotTheApplication'
  }
}

function hex(bytes: ArrayBuffer | Uint8Array): string {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('')
}

function randomHex(bytes: number): string {
  const out = new Uint8Array(bytes)
  globalThis.crypto.getRandomValues(out)
  return hex(out)
}

async function hmacHex(key: string, message: string): Promise<string> {
  const encoder = new TextEncoder()
  const imported = await globalThis.crypto.subtle.importKey('raw', encoder.encode(key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign'])
  return hex(await globalThis.crypto.subtle.sign('HMAC', imported, encoder.encode(message)))
}

// Compares without stopping at the first difference.
function sameText(a: string, b: string): boolean {
  if (a.length !== b.length) return false
  let differ = 0
  for (let i = 0; i < a.length; i++) differ |= a.charCodeAt(i) ^ b.charCodeAt(i)
  return differ === 0
}

// The key of this connection; null until the application has proven itself, and again once
// the page cannot be sure that it still speaks to it. It is sent without a new proof only
// while the event stream is there, which breaks the moment the application goes: a key kept
// with no stream would reach whoever took the address meanwhile, and that one's answers would
// be taken for the application's, its event stream too.
let pageKey: string | null = null
let proving: Promise<string> | null = null

// Asks whoever answers at this address to prove itself. Rejects with NotTheApplication when it
// cannot, and with the browser's own error when nothing answers.
async function hello(): Promise<string> {
  const secret = launchToken()
  if (secret === '') throw new NotTheApplication()
  const own = randomHex(32)
  const res = await fetch('/ipc/session/hello', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ nonce: own }),
    cache: 'no-store',
  })
  let answer: { nonce?: unknown; proof?: unknown } | null = null
  try {
    answer = await res.json()
  } catch {
    answer = null
  }
  const theirs = answer?.nonce
  const proof = answer?.proof
  if (!res.ok || typeof theirs !== 'string' || !/^[0-9a-f]{64}$/.test(theirs) || typeof proof !== 'string') {
    throw new NotTheApplication()
  }
  const where = location.host
  if (!sameText(await hmacHex(secret, `velk-core|${where}|${own}|${theirs}`), proof)) throw new NotTheApplication()
  // With both nonces, which the application checks without having kept them.
  return `${own}.${theirs}.${await hmacHex(secret, `velk-page|${where}|${own}|${theirs}`)}`
}

function connectionKey(): Promise<string> {
  if (pageKey !== null && source !== null) return Promise.resolve(pageKey)
  if (proving === null) {
    const asked = hello().then((key) => {
      if (proving === asked) pageKey = key
      return key
    })
    proving = asked
    const done = () => {
      if (proving === asked) proving = null
    }
    asked.then(done, done)
  }
  return proving
}

// Asks for the proof now, before anything is to be sent: the page's first commands then wait
// only for what is left of it. Nothing is sent but the hello.
export function proveSoon(): void {
  if (launchToken() !== '') connectionKey().catch(() => undefined)
}

// The application may have gone: whoever answers next proves itself first.
function forgetKey(): void {
  pageKey = null
  proving = null
}

// Service workers outlive the page and answer for the whole address: this page registers none
// (its policy forbids them), and one found here was left by another program.
export async function removeServiceWorkers(): Promise<void> {
  const workers = typeof navigator !== 'undefined' ? navigator.serviceWorker : undefined
  if (!workers) return
  try {
    for (const registration of await workers.getRegistrations()) await registration.unregister()
  } catch (e) {
    console.warn('[ipc] service workers could not be listed:', e)
  }
}

export class CommandError extends Error {
  constructor(
    message: string,
    readonly status: number,
    // What kind of failure it was, when the application named one (failure/kind.ts).
    readonly kind?: string,
  ) {
    super(noteFailure(message, kind))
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

// Sends only to an application that has proven itself. A refusal of the key means the
// application is another one now (a restart that kept the address): it is asked again, once.
async function post(path: string, body: string, init: { signal?: AbortSignal; later?: boolean } = {}): Promise<Response> {
  for (let attempt = 0; ; attempt++) {
    const key = await connectionKey()
    const headers: Record<string, string> = { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' }
    if (init.later) {
      headers['X-Answer'] = 'later'
      headers['X-Page'] = PAGE_ID
    }
    let res: Response
    try {
      res = await fetch(`/ipc/${path}`, { method: 'POST', headers, body, signal: init.signal })
    } catch (e) {
      if (pageKey === key) forgetKey()
      throw e
    }
    if (res.status !== 401 || attempt > 0) return res
    if (pageKey === key) forgetKey()
  }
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
      entry.reject(gone(e))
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

// A call that got no answer at all: the browser's own failure, named as the application gone.
function gone(e: unknown): unknown {
  if (e instanceof Error) noteFailure(e.message, 'stopped')
  return e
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
      throw new CommandError(`${NO_ANSWER} (${command}, ${Math.round((limit ?? 0) / 1000)} s)`, 0, 'timeout')
    }
    if (e instanceof NotTheApplication) {
      tell('foreign')
      throw new CommandError(e.message, 0, 'stopped')
    }
    // No answer at all, not even an error status: the application itself is gone.
    tell('stopped')
    throw gone(e)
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
    const failure = body && typeof body === 'object' ? (body as { error?: unknown; errorKind?: unknown }) : {}
    const error = typeof failure.error === 'string' ? failure.error : `Command ${command} failed with status ${res.status}`
    throw new CommandError(error, res.status, typeof failure.errorKind === 'string' ? failure.errorKind : undefined)
  }
  return body as T
}

export type EventHandler = (payload: unknown) => void
export type Unlisten = () => void

// Whether the page still reaches the application: its event stream is open; the application
// no longer answers at all; or something else answers at its address, which could not prove
// that it is the application this page was opened from.
export type Link = 'open' | 'stopped' | 'foreign'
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
let opening = false
const REOPEN_MS = 2000

// The stream broke: the application stopped, or it ended this stream. The browser's own
// reconnection is not used, since it would go to whoever holds the address then: the page
// proves the application again, and opens a new stream once it has.
function streamBroke(broken: EventSource): void {
  broken.close()
  if (source !== broken) return
  source = null
  forgetKey()
  void reconnect()
}

async function reconnect(): Promise<void> {
  if (closed) return
  try {
    await connectionKey()
  } catch (e) {
    tell(e instanceof NotTheApplication ? 'foreign' : 'stopped')
    setTimeout(() => void reconnect(), REOPEN_MS)
    return
  }
  setTimeout(ensureStream, REOPEN_MS)
}

// The page has given up on the application (it showed where to open the page from instead):
// its stream is not opened again.
let closed = false

export function closeEvents(): void {
  closed = true
  source?.close()
  source = null
}

function ensureStream(): void {
  if (closed || source !== null || opening || typeof EventSource === 'undefined') return
  opening = true
  void openStream().finally(() => (opening = false))
}

// The address of an event stream carries a ticket good once, never the token.
async function openStream(): Promise<void> {
  let ticket: unknown
  try {
    const res = await post('session/stream', '')
    ticket = res.ok ? ((await res.json()) as { ticket?: unknown }).ticket : null
  } catch (e) {
    tell(e instanceof NotTheApplication ? 'foreign' : 'stopped')
    setTimeout(() => void reconnect(), REOPEN_MS)
    return
  }
  if (typeof ticket !== 'string' || !/^[0-9a-f]+$/.test(ticket)) {
    setTimeout(() => void reconnect(), REOPEN_MS)
    return
  }
  if (closed) return
  const opened = new EventSource(`/ipc/events?ticket=${ticket}&page=${PAGE_ID}`)
  source = opened
  opened.onopen = () => {
    tell('open')
    // Answers announced while the stream was away.
    collectAll()
  }
  opened.onerror = () => streamBroke(opened)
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
