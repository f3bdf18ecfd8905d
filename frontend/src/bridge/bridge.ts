import type { Shell, Unlisten } from '../shell/ipc'
import { CORE_DOMAINS, READY_TIMEOUT_MS, requestLimit } from './domains'
import { NO_ANSWER, noteFailure } from '../failure/kind'
import { normalizeOrigin, requestId } from './ids'
import { opensProjectOnSwitch } from '../frame/navigation'
import { isOpenPath } from '../router/open'

export const SESSION_EXPIRED = 'Session expired. Please log in again.'
// A request of a session that has ended (a sign-out, or another user signing in): dropped, not
// failed; its answer, should one still come, is applied nowhere.
export const SESSION_ENDED = 'Request dropped: the signed-in user changed.'
// A request for a project the user has left: dropped, not failed.
export const PROJECT_LEFT = 'Request dropped: the project is no longer open.'
const OSTREL_PREFIX = 'OSTREL START:'
const STALE_READS = 3
const SETTLED_KEPT = 256
const ENDED_KEPT = 1024
const UI_LOCALES = ['en', 'ja', 'de', 'he']

export interface Envelope {
  flow: string
  domain: string
  action: string
  _msgId?: string
  quv: string
  data: Record<string, unknown>
}

export interface Incoming {
  id?: unknown
  domain?: string
  flow?: string
  action?: string
  err?: unknown
  // What kind of failure `err` is, when the core knows (failure/kind.ts).
  errKind?: unknown
  _msgId?: string
  quv?: string
  data?: unknown
}

interface Pending {
  id: string
  domain: string
  action: string
  origin: string // the project the request is for, normalised; '' when it names none
  abort: AbortController
  resolve: (data: unknown) => void
  reject: (error: Error) => void
}

export interface RequestOptions {
  // Rejects with `timeoutMessage` when no reply came in time (the request is then dropped and a
  // late reply is ignored). Without it the request's own limit applies; null waits for ever.
  timeoutMs?: number | null
  timeoutMessage?: string
}

type Row = Record<string, unknown>

export interface Notice {
  severity: 'info' | 'success' | 'warn' | 'error'
  summary: string
  detail?: string
  life?: number
}

// What the core's messages change in the page: the stores (stores/pageState.ts). The stores send
// through the bridge, so the bridge reaches them only through this, handed over at start-up.
export interface PageState {
  // Core events the page follows as they come; init() subscribes each.
  readonly events: ReadonlyArray<readonly [string, (payload: unknown) => void]>
  // `foreign`: something else answers at the application's address.
  coreStopped(stopped: boolean, foreign?: boolean): void
  notify(notice: Notice): void
  clientsConnected(list: unknown): void
  setQuv(quv: string): void
  // What a message means to the page besides sign-in and the editor's project; 'stop' when it
  // answers no request.
  apply(domain: string, action: string, data: unknown): 'stop' | 'go'
  // The user's language, chosen elsewhere.
  languageChosen(code: string): void
  signedIn(): boolean
  // The signed-in user the page shows, if any.
  currentUser(): Row | null
  signIn(user: Row, tokens: Row): void
  // Forgets everything the page holds for the signed-in user, the sign-in included.
  signOut(): void
  projectOrigin(): string | undefined
  showProject(project: Row): void
  clearProject(): void
  forgetCurrentLine(): void
  forgetCodeGraph(): void
}

// What the bridge needs of the page around it; the page passes the router, the translation
// function and its stores, tests pass fakes.
export interface BridgeHost {
  shell: Shell
  page: PageState
  navigate(path: string): void
  currentPath(): string
  translate(key: string): string
  switchLocale(code: string): void
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// Who a user record names: its id, else its e-mail address or name.
function userKey(user: Row | null): string {
  if (!user) return ''
  for (const field of ['_id', 'id', 'email', 'name']) {
    const value = user[field]
    if (typeof value === 'string' && value !== '') return `${field}:${value}`
  }
  return JSON.stringify(user)
}

// The error of a reply that failed, with the kind the core gave it.
function replyError(reply: Incoming): Error {
  return new Error(noteFailure(errorText(reply.err), reply.errKind))
}

function errorText(err: unknown): string {
  if (typeof err === 'string') return err
  if (err instanceof Error) return err.message
  try {
    return JSON.stringify(err)
  } catch {
    return String(err)
  }
}

export class IpcBridge {
  private pending: Pending[] = []
  private settled = new Set<string>()
  // Requests sent in a session that has ended: whatever comes back for them is dropped.
  private ended = new Set<string>()
  private ready = false
  private readyWaiters: Array<() => void> = []
  private readyTimer: ReturnType<typeof setTimeout> | null = null
  private unlisteners: Unlisten[] = []
  private initialising: Promise<void> | null = null

  constructor(private readonly host: BridgeHost) {}

  get isReady(): boolean {
    return this.ready
  }

  get pendingCount(): number {
    return this.pending.length
  }

  private markReady(): void {
    if (this.ready) return
    this.ready = true
    if (this.readyTimer !== null) clearTimeout(this.readyTimer)
    this.readyTimer = null
    const waiters = this.readyWaiters
    this.readyWaiters = []
    for (const release of waiters) release()
  }

  // Resolves once the extensions are ready, or 15 s after the first wait began.
  extensionsReady(): Promise<void> {
    if (this.ready) return Promise.resolve()
    if (this.readyTimer === null) {
      this.readyTimer = setTimeout(() => {
        console.warn('[IpcBridge] extensions not ready after 15 s; sending anyway')
        this.markReady()
      }, READY_TIMEOUT_MS)
    }
    return new Promise((resolve) => this.readyWaiters.push(resolve))
  }

  // Subscribes the page to the core's events, then asks what the core holds already. Called as
  // the page starts, so that its event stream opens on the same proof as the first commands;
  // later calls wait for the same.
  init(): Promise<void> {
    this.initialising ??= this.subscribe()
    return this.initialising
  }

  private async subscribe(): Promise<void> {
    const { shell, page } = this.host
    const on = async (event: string, handler: (payload: unknown) => void) => {
      this.unlisteners.push(await shell.listen(event, handler))
    }
    if (shell.watchLink) this.unlisteners.push(shell.watchLink((link) => page.coreStopped(link !== 'open', link === 'foreign')))
    // First, so that it is in place when the stream opens: the project the editor had made
    // current before this page (re)connected. It is shown, never navigated to.
    await on('quorrel:project:current', (p) => {
      if (!isObject(p)) return
      if (p.disconnected) this.clearProject()
      else this.switchProject(p, false)
    })
    await on('extensions:ready', () => this.markReady())
    await on('extensions:error', (payload) => {
      const error = isObject(payload) && typeof payload.error === 'string' ? payload.error : 'Unknown error'
      page.notify({ severity: 'error', summary: this.host.translate('frame.extensionsFailed'), detail: error })
      this.markReady()
    })
    for (const [event, follow] of page.events) await on(event, follow)
    await on('x-output', (p) => void this.handleOutput(p))
    await on('quorrel:project:changed', (p) => isObject(p) && this.switchProject(p))
    await on('quorrel:auth:info', (p) => isObject(p) && this.authChanged(p))
    // An editor chose the user's language: the page takes it as its own choice (the flag, the
    // menu's mark, what it stores), without sending it back.
    await on('quorrel:user:language-changed', (p) => {
      const code = isObject(p) ? p.language : undefined
      if (typeof code !== 'string' || code === '') return
      page.languageChosen(code)
      if (UI_LOCALES.includes(code)) this.host.switchLocale(code)
    })
    // Both asked at once, each after its event is followed, so that no change falls between.
    const ready = shell.invoke<boolean>('get_extensions_ready').then(
      (isReady) => isReady === true && this.markReady(),
      (e) => console.warn('[IpcBridge] get_extensions_ready failed:', e),
    )
    const clients = shell.invoke('get_connected_toviks').then(
      (list) => page.clientsConnected(list),
      (e) => console.warn('[IpcBridge] get_connected_toviks failed:', e),
    )
    await Promise.all([ready, clients])
  }

  dispose(): void {
    for (const unlisten of this.unlisteners) unlisten()
    this.unlisteners = []
    if (this.readyTimer !== null) clearTimeout(this.readyTimer)
  }

  async request<T = unknown>(
    domain: string,
    action: string,
    data?: Record<string, unknown>,
    options: RequestOptions = {},
  ): Promise<T> {
    if (!domain) console.warn('[IpcBridge] request without a domain; not waiting for the extensions')
    else if (!CORE_DOMAINS.has(domain)) await this.extensionsReady()

    const id = requestId()
    const named = data?.origin ?? data?.repoOrigin
    return new Promise<T>((resolve, reject) => {
      let timer: ReturnType<typeof setTimeout> | null = null
      const settle = () => {
        if (timer !== null) clearTimeout(timer)
      }
      const entry: Pending = {
        id,
        domain,
        action,
        origin: typeof named === 'string' ? normalizeOrigin(named) : '',
        abort: new AbortController(),
        resolve: (value) => {
          settle()
          resolve(value as T)
        },
        reject: (error) => {
          settle()
          reject(error)
        },
      }
      this.pending.push(entry)
      const limit = options.timeoutMs === undefined ? requestLimit(domain, action) : options.timeoutMs
      if (limit !== null) {
        timer = setTimeout(() => {
          if (!this.drop(entry)) return
          entry.abort.abort()
          console.warn(`[IpcBridge] ${domain}:${action} got no answer within ${limit} ms`)
          reject(new Error(noteFailure(options.timeoutMessage ?? `${NO_ANSWER} (${domain}:${action}, ${Math.round(limit / 1000)} s)`, 'timeout')))
        }, limit)
      }
      const envelope: Envelope = { flow: 'req', domain, action, _msgId: id, quv: '0', data: { ...(data ?? {}), _msgId: id } }
      const sent = { message: JSON.stringify(envelope) }
      this.host.shell.invoke<unknown>('send_message', sent, { signal: entry.abort.signal }).then(
        (answer) => {
          if (typeof answer !== 'string' || answer === '') return
          let reply: Incoming
          try {
            reply = JSON.parse(answer)
          } catch {
            return // not JSON: the output event completes it
          }
          if (!isObject(reply)) return
          // The core echoes our id; a reply without one falls back to domain and action.
          const match = reply._msgId ? this.pending.find((p) => p.id === reply._msgId) : entry
          if (!match || !this.drop(match)) return
          if (reply.err) match.reject(replyError(reply))
          else match.resolve(reply.data)
        },
        (error) => {
          if (this.drop(entry)) entry.reject(error instanceof Error ? error : new Error(errorText(error)))
        },
      )
    })
  }

  private drop(entry: Pending): boolean {
    const at = this.pending.indexOf(entry)
    if (at < 0) return false
    this.pending.splice(at, 1)
    this.settled.add(entry.id)
    if (this.settled.size > SETTLED_KEPT) this.settled.delete(this.settled.values().next().value as string)
    return true
  }

  // Sends a message as it stands: no id, no readiness wait (the progress-card confirmation).
  async sendDirect(message: Record<string, unknown>): Promise<unknown> {
    return this.host.shell.invoke('send_message', { message: JSON.stringify(message) })
  }

  // One "x-output" event.
  async handleOutput(payload: unknown): Promise<void> {
    if (typeof payload !== 'string' || !payload.startsWith(OSTREL_PREFIX)) {
      console.debug('[IpcBridge] output:', payload)
      return
    }
    const rest = payload.slice(OSTREL_PREFIX.length)
    const blank = rest.indexOf(' ')
    let message: Incoming
    try {
      message = JSON.parse(blank < 0 ? '' : rest.slice(blank + 1))
    } catch (e) {
      console.error('Error parsing OSTREL message', e)
      return
    }
    if (!isObject(message)) return
    await this.handleMessage(message)
  }

  async handleMessage(message: Incoming): Promise<void> {
    const domain = message.domain
    const action = message.action
    if (!domain || !action) return
    // Before anything of it is read or applied: it belongs to a session that has ended.
    if (message._msgId && this.ended.has(message._msgId)) return

    let data: unknown = message.data
    if (data === undefined || data === null) {
      data = await this.readStream(message._msgId)
      if (data === undefined) return
    }
    this.host.page.setQuv(typeof message.quv === 'string' ? message.quv : '0')

    const handledHere = this.applyMessage(domain, action, data)
    if (handledHere === 'stop') return

    // The core's words for a session that ended open its failure text; a text that only quotes
    // them (a cloud message, a teammate's) ends nothing.
    const expired = (text: unknown) => typeof text === 'string' && (text === 'AUTH_EXPIRED' || text.startsWith('AUTH_EXPIRED:'))
    if (
      (isObject(data) && expired(data.error)) ||
      expired(data) ||
      expired(typeof message.err === 'string' ? message.err : message.err ? errorText(message.err) : '')
    ) {
      this.expireSession()
      const waiting = this.pending.find((p) => p.domain === domain && p.action === action)
      if (waiting && this.drop(waiting)) waiting.reject(new Error(SESSION_EXPIRED))
      return
    }

    // The same reply also comes back as the answer of its command: a reply for a request that
    // is already settled must not complete another one of the same kind.
    if (message._msgId && this.settled.has(message._msgId)) return
    const waiting =
      (message._msgId ? this.pending.find((p) => p.id === message._msgId) : undefined) ??
      this.pending.find((p) => p.domain === domain && p.action === action)
    if (!waiting || !this.drop(waiting)) return
    if (message.flow === 'err') waiting.reject(replyError(message))
    else waiting.resolve(data)
  }

  // The next record of the incoming stream buffer that belongs to this message; undefined when
  // there is none (records of other requests are skipped, at most three).
  private async readStream(msgId: string | undefined): Promise<unknown> {
    for (let i = 0; i < STALE_READS; i++) {
      let record: unknown
      try {
        record = await this.host.shell.invoke('stream_read_to_ostrel')
      } catch (e) {
        console.warn('[IpcBridge] stream read failed:', e)
        return undefined
      }
      if (record === null || record === undefined || record === '') return undefined
      if (isObject(record) && typeof record._msgId === 'string' && msgId && record._msgId !== msgId) continue
      return record
    }
    return undefined
  }

  private applyMessage(domain: string, action: string, data: unknown): 'stop' | 'go' {
    const key = `${domain}:${action}`
    const d = isObject(data) ? data : {}
    if (action === 'auth:login' || action === 'auth:info' || key === 'auth:login' || key === 'auth:info') {
      this.authChanged(d, false)
    } else if (key === 'code:active-path') {
      this.host.page.forgetCurrentLine()
      if (d.disconnected) this.clearProject()
      else this.switchProject(d)
    } else {
      return this.host.page.apply(domain, action, data)
    }
    return 'go'
  }

  // The session ends on the page: its requests are dropped (and whatever still comes back for
  // them), and the stores forget the user. Every road out of a session comes here.
  endSession(reason = SESSION_ENDED): void {
    for (const id of this.settled) this.markEnded(id)
    for (const entry of [...this.pending]) {
      if (!this.drop(entry)) continue
      this.markEnded(entry.id)
      entry.abort.abort()
      entry.reject(new Error(reason))
    }
    this.host.page.signOut()
  }

  // The cloud refused to renew the sign-in: whichever word of it comes first (a reply, the
  // core's event) ends the session and tells the user, once, on the way to the sign-in screen.
  private expireSession(): void {
    const { page, translate } = this.host
    const shown = page.signedIn()
    this.endSession(SESSION_EXPIRED)
    if (shown) {
      page.notify({ severity: 'warn', summary: translate('logout.sessionExpiredTitle'), detail: translate('logout.sessionExpiredBody'), life: 5000 })
    }
    this.host.navigate('/login')
  }

  private markEnded(id: string): void {
    this.ended.add(id)
    if (this.ended.size > ENDED_KEPT) this.ended.delete(this.ended.values().next().value as string)
  }

  private authChanged(d: Row, fromEvent = true): void {
    const { page } = this.host
    const { translate } = this.host
    if (isObject(d.user) && isObject(d.tokens)) {
      // Only a sign-in that happens while the page is open is announced, not the page learning
      // who was signed in already; another user's ends the shown one's session first.
      const shown = page.currentUser()
      const another = userKey(shown) !== userKey(d.user)
      if (another && shown) this.endSession()
      page.signIn(d.user, d.tokens)
      if (fromEvent && another) page.notify({ severity: 'success', summary: translate('login.loggedIn'), detail: translate('login.successfull'), life: 2000 })
      if (this.host.currentPath() === '/login') this.host.navigate('/')
      return
    }
    if (fromEvent) {
      if (d.authenticated === false) {
        const shown = page.signedIn()
        // Said once, and as what it was: the core refused the sign-in, or someone signed out.
        if (d.reason === 'expired') {
          this.expireSession()
          return
        }
        this.endSession()
        if (shown) {
          page.notify({ severity: 'info', summary: translate('logout.signedOut'), life: 5000 })
        }
        this.host.navigate('/login')
      }
      return
    }
    // A signed-out user on a screen open to them (privacy, about) stays there.
    if (!page.signedIn() && !isOpenPath(this.host.currentPath())) this.host.navigate('/login')
  }

  private clearProject(): void {
    this.dropProject(normalizeOrigin(this.host.page.projectOrigin()))
    this.host.page.clearProject()
  }

  // Requests for a project the user has left are dropped: the core skips them if they still
  // wait for their turn, and their screens are gone.
  private dropProject(origin: string): void {
    if (!origin) return
    for (const entry of this.pending.filter((p) => p.origin === origin)) {
      if (!this.drop(entry)) continue
      entry.abort.abort()
      entry.reject(new Error(PROJECT_LEFT))
    }
  }

  switchProject(project: Row, mayNavigate = true): void {
    const { page } = this.host
    const previousOrigin = normalizeOrigin(page.projectOrigin())
    page.showProject(project)
    const path = this.host.currentPath()
    const originChanged = normalizeOrigin(project.origin as string | undefined) !== previousOrigin
    // The code graph and line context belong to the project they came with.
    if (originChanged) {
      page.forgetCodeGraph()
      this.dropProject(previousOrigin)
    }
    const focused = typeof document === 'undefined' ? null : document.activeElement
    if (mayNavigate && opensProjectOnSwitch(path, originChanged, focused)) this.host.navigate('/project')
  }
}
