import { beforeEach, describe, expect, it, vi, afterEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeShell, flush, makeBridge } from './fakes'
import { PROJECT_LEFT, SESSION_ENDED, SESSION_EXPIRED } from '../../src/bridge/bridge'
import { BUILD_TIMEOUT_MS, REQUEST_TIMEOUT_MS } from '../../src/bridge/domains'
import { NO_ANSWER, failureKind } from '../../src/failure/kind'
import { normalizeOrigin, requestId } from '../../src/bridge/ids'
import { useUserStore } from '../../src/stores/user'
import { useProjectStore, useBranchesStore, useLineContextStore, usePeersStore } from '../../src/stores/project'
import { usePresenceStore } from '../../src/stores/presence'
import { useProgressStore } from '../../src/stores/progress'
import { useAppState } from '../../src/stores/app'
import { useRecentProjectsStore } from '../../src/stores/recent'

const out = (message: Record<string, unknown>) => `OSTREL START:0 ${JSON.stringify(message)}`

describe('IpcBridge', () => {
  let shell: FakeShell
  beforeEach(() => {
    setActivePinia(createPinia())
    shell = new FakeShell()
    // Transport only: the replies are made up, whatever the action.
    shell.anyReplyShape = true
  })
  afterEach(() => vi.useRealTimers())

  it('sends the envelope in order with the id in the data, and resolves by the echoed id', async () => {
    shell.on('send_message', (args) => {
      const env = JSON.parse(String(args.message))
      return JSON.stringify({ domain: env.domain, action: env.action, _msgId: env._msgId, data: { ok: env.data } })
    })
    const { bridge } = makeBridge(shell)
    const reply = await bridge.request<{ ok: Record<string, unknown> }>('auth', 'info')
    const [env] = shell.sent()
    expect(Object.keys(env)).toEqual(['flow', 'domain', 'action', '_msgId', 'quv', 'data'])
    expect(env).toMatchObject({ flow: 'req', domain: 'auth', action: 'info', quv: '0' })
    expect(env.data).toEqual({ _msgId: env._msgId })
    expect(reply.ok).toEqual({ _msgId: env._msgId })
    expect(bridge.pendingCount).toBe(0)
  })

  it('matches a reply to its own request by id, not to the first of the same action', async () => {
    const envelopes: Array<Record<string, any>> = []
    let answerSecond: (() => void) | null = null
    shell.on('send_message', (args) => {
      const env = JSON.parse(String(args.message))
      envelopes.push(env)
      if (envelopes.length === 1) return new Promise(() => {}) // the first waits forever
      return new Promise((resolve) => {
        answerSecond = () => resolve(JSON.stringify({ _msgId: env._msgId, data: { n: env.data.n } }))
      })
    })
    const { bridge } = makeBridge(shell)
    const first = bridge.request('user', 'get-ai-config', { n: 1 })
    const second = bridge.request('user', 'get-ai-config', { n: 2 })
    await flush()
    answerSecond!()
    await expect(second).resolves.toEqual({ n: 2 })
    expect(bridge.pendingCount).toBe(1)
    void first
  })

  it('rejects with the reply err and with a failed command', async () => {
    shell.on('send_message', (args) => {
      const env = JSON.parse(String(args.message))
      if (env.action === 'bad') return JSON.stringify({ _msgId: env._msgId, err: 'no such action' })
      throw new Error('pipe closed')
    })
    const { bridge } = makeBridge(shell)
    await expect(bridge.request('user', 'bad')).rejects.toThrow('no such action')
    await expect(bridge.request('user', 'other')).rejects.toThrow('pipe closed')
    expect(bridge.pendingCount).toBe(0)
  })

  it('leaves a non-JSON answer to the output event, first sent first answered', async () => {
    shell.on('send_message', () => 'queued')
    const { bridge } = makeBridge(shell)
    const a = bridge.request('user', 'get-orchestration-scope', {})
    const b = bridge.request('user', 'get-orchestration-scope', {})
    await flush()
    expect(bridge.pendingCount).toBe(2)
    await bridge.handleOutput(out({ domain: 'user', action: 'get-orchestration-scope', flow: 'res', data: { scope: 'all' } }))
    await bridge.handleOutput(out({ domain: 'user', action: 'get-orchestration-scope', flow: 'err', err: 'late', data: {} }))
    await expect(a).resolves.toEqual({ scope: 'all' })
    await expect(b).rejects.toThrow('late')
  })

  it('ignores output that is not an OSTREL message', async () => {
    shell.on('send_message', () => '')
    const { bridge } = makeBridge(shell)
    const waiting = bridge.request('user', 'x', {})
    await flush()
    for (const payload of ['hello', 'OSTREL START:0 not json', 42, null]) await bridge.handleOutput(payload)
    expect(bridge.pendingCount).toBe(1)
    void waiting
  })

  it('reads data from the stream buffer, skipping at most three stale records', async () => {
    shell.on('send_message', () => '')
    const records = [{ _msgId: 'old1' }, { _msgId: 'abc', value: 7 }]
    shell.on('stream_read_to_ostrel', () => records.shift() ?? null)
    const { bridge } = makeBridge(shell)
    const p = bridge.request('user', 'get', {})
    await flush()
    await bridge.handleMessage({ domain: 'user', action: 'get', _msgId: 'abc' })
    await expect(p).resolves.toEqual({ _msgId: 'abc', value: 7 })

    const stale = [{ _msgId: 'x' }, { _msgId: 'y' }, { _msgId: 'z' }, { _msgId: 'abc' }]
    shell.on('stream_read_to_ostrel', () => stale.shift() ?? null)
    const q = bridge.request('user', 'get', {})
    await flush()
    await bridge.handleMessage({ domain: 'user', action: 'get', _msgId: 'abc' })
    expect(bridge.pendingCount).toBe(1)
    expect(stale).toHaveLength(1)
    void q
  })

  it('signs out on AUTH_EXPIRED and rejects the matching request', async () => {
    shell.on('send_message', () => '')
    const { bridge, host } = makeBridge(shell)
    useUserStore().setAuth({ name: 'Ana' }, { accessToken: 't' })
    const p = bridge.request('intent', 'list', {})
    await flush()
    await bridge.handleMessage({ domain: 'intent', action: 'list', data: 'AUTH_EXPIRED' })
    await expect(p).rejects.toThrow(SESSION_EXPIRED)
    expect(useUserStore().user).toBeNull()
    expect(host.navigate).toHaveBeenCalledWith('/login')
  })

  // The core's words for a session that ended open its failure text; a text that only quotes
  // them (a cloud message, a teammate's search) ends nothing.
  it.each([
    ['the core\'s error', { err: 'AUTH_EXPIRED: AUTH_REJECTED: 401 {"message":"expired"}', flow: 'err', data: {} }, true],
    ['the data\'s error', { data: { success: false, error: 'AUTH_EXPIRED: No refresh token available' } }, true],
    ['a cloud message in the core\'s error', { err: 'API request failed (400): {"message":"AUTH_EXPIRED is not a valid filter"}', flow: 'err', data: {} }, false],
    ['a cloud message in the data\'s error', { data: { success: false, error: 'API request failed (422): field AUTH_EXPIRED unknown' } }, false],
    ['a reply quoting it', { data: 'Search for AUTH_EXPIRED found nothing' }, false],
    ['a word that begins with it', { data: { error: 'AUTH_EXPIRED_SOON is a flag' } }, false],
  ] as Array<[string, Record<string, unknown>, boolean]>)('reads %s: signs out only on the core\'s own words', async (_, reply, signsOut) => {
    shell.on('send_message', () => '')
    const { bridge, host } = makeBridge(shell)
    useUserStore().setAuth({ name: 'Ana' }, { accessToken: 't' })
    const p = bridge.request('intent', 'list', {})
    const outcome = p.then(() => 'answered', (e: Error) => e.message)
    await flush()
    await bridge.handleMessage({ domain: 'intent', action: 'list', ...reply })
    if (signsOut) {
      expect(await outcome).toBe(SESSION_EXPIRED)
      expect(useUserStore().user).toBeNull()
      expect(host.navigate).toHaveBeenCalledWith('/login')
    } else {
      expect(await outcome).not.toBe(SESSION_EXPIRED)
      expect(useUserStore().user).not.toBeNull()
      expect(host.navigate).not.toHaveBeenCalled()
    }
  })

  it('sends core domains at once and holds the others until the extensions are ready', async () => {
    vi.useFakeTimers()
    shell.on('send_message', () => '')
    shell.on('get_extensions_ready', () => false)
    shell.on('get_connected_toviks', () => [])
    const { bridge } = makeBridge(shell)
    await bridge.init()
    void bridge.request('intent', 'list', {})
    void bridge.request('usage', 'get', {})
    await vi.advanceTimersByTimeAsync(0)
    expect(shell.sent().map((e) => e.domain)).toEqual(['intent'])
    shell.fire('extensions:ready', { count: 0 })
    await vi.advanceTimersByTimeAsync(0)
    expect(shell.sent().map((e) => e.domain)).toEqual(['intent', 'usage'])
  })

  it('stops waiting for the extensions after 15 s, and readiness holds from then on', async () => {
    vi.useFakeTimers()
    shell.on('send_message', () => '')
    const { bridge } = makeBridge(shell)
    void bridge.request('session', 'list-referenced', {})
    await vi.advanceTimersByTimeAsync(14_999)
    expect(shell.sent()).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(shell.sent()).toHaveLength(1)
    void bridge.request('i18n', 'x', {})
    await vi.advanceTimersByTimeAsync(0)
    expect(shell.sent()).toHaveLength(2)
  })

  it('an extensions:error event shows a toast and releases the waiters', async () => {
    shell.on('send_message', () => '')
    shell.on('get_extensions_ready', () => {
      throw new Error('down')
    })
    shell.on('get_connected_toviks', () => [{ quvId: 'q1', clientType: 'vscode' }])
    const { bridge } = makeBridge(shell)
    const toasts: unknown[] = []
    useAppState().attachToast({ add: (m) => toasts.push(m) })
    await bridge.init()
    expect(usePresenceStore().tovikConnected).toBe(true)
    const waiting = bridge.request('usage', 'get', {})
    shell.fire('extensions:error', {})
    await flush()
    expect(shell.sent()).toHaveLength(1)
    expect(toasts).toEqual([{ severity: 'error', summary: 'text of frame.extensionsFailed', detail: 'Unknown error' }])
    void waiting
  })

  it('a quorrel:watch:limit event warns once, naming the project and the setting to raise', async () => {
    shell.on('get_extensions_ready', () => true)
    shell.on('get_connected_toviks', () => [])
    const { bridge } = makeBridge(shell)
    const toasts: Array<Record<string, unknown>> = []
    useAppState().attachToast({ add: (m) => toasts.push(m as unknown as Record<string, unknown>) })
    await bridge.init()
    shell.fire('quorrel:watch:limit', { root: '/work/app', setting: 'fs.inotify.max_user_watches', path: '/work/app/src' })
    await flush()
    expect(toasts).toHaveLength(1)
    expect(toasts[0]).toMatchObject({ severity: 'warn', summary: 'File watch limit reached' })
    expect(toasts[0].detail).toContain('/work/app')
    expect(toasts[0].detail).toContain('fs.inotify.max_user_watches')
  })

  it('times out a request with a time limit and drops it', async () => {
    vi.useFakeTimers()
    shell.on('send_message', () => '')
    const { bridge } = makeBridge(shell)
    const p = bridge.request('intent', 'x', {}, { timeoutMs: 30_000, timeoutMessage: 'Translation timed out' })
    const settled = expect(p).rejects.toThrow('Translation timed out')
    await vi.advanceTimersByTimeAsync(30_000)
    await settled
    expect(bridge.pendingCount).toBe(0)
  })

  // A core that never answers must not leave a screen waiting for ever.
  it.each([
    { name: 'an ordinary request', domain: 'search', action: 'workspace', limit: REQUEST_TIMEOUT_MS },
    { name: 'a build', domain: 'feature', action: 'update', limit: BUILD_TIMEOUT_MS },
  ])('ends $name that gets no answer after its own limit, and ignores a late answer', async ({ domain, action, limit }) => {
    vi.useFakeTimers()
    shell.on('send_message', () => '')
    const { bridge } = makeBridge(shell)
    const p = bridge.request(domain, action, {})
    let outcome: unknown = 'waiting'
    p.then((v) => (outcome = v), (e: Error) => (outcome = e.message))
    await vi.advanceTimersByTimeAsync(limit - 1)
    expect(outcome).toBe('waiting')
    await vi.advanceTimersByTimeAsync(1)
    expect(outcome).toMatch(new RegExp(`^${NO_ANSWER}`))
    expect(failureKind(String(outcome))).toBe('timeout')
    expect(bridge.pendingCount).toBe(0)
    const id = shell.sent()[0]._msgId
    await bridge.handleOutput(out({ domain, action, flow: 'res', _msgId: id, data: { late: true } }))
    expect(outcome).toMatch(new RegExp(`^${NO_ANSWER}`))
  })

  // An aborted call closes its connection, and the core drops a request whose caller left.
  it('aborts the call of a request it stops waiting for', async () => {
    vi.useFakeTimers()
    shell.on('send_message', () => new Promise(() => {}))
    const { bridge } = makeBridge(shell)
    const p = bridge.request('recent', 'list', {})
    const settled = expect(p).rejects.toThrow(NO_ANSWER)
    await vi.advanceTimersByTimeAsync(0)
    const signal = shell.calls.find((c) => c.command === 'send_message')!.signal!
    expect(signal.aborted).toBe(false)
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS)
    await settled
    expect(signal.aborted).toBe(true)
  })

  it.each([
    { name: 'for another project', leave: (b: any) => b.switchProject({ origin: 'https://github.com/acme/three' }) },
    { name: 'that closed', leave: (b: any) => b.handleMessage({ domain: 'code', action: 'active-path', data: { disconnected: true } }) },
  ])('drops the requests of a project the user leaves $name and keeps the others', async ({ leave }) => {
    shell.on('send_message', () => new Promise(() => {}))
    const { bridge } = makeBridge(shell)
    bridge.switchProject({ origin: 'https://github.com/acme/one' } as never)
    const outcomes: string[] = []
    const track = (p: Promise<unknown>) => p.then(() => outcomes.push('answered'), (e: Error) => outcomes.push(e.message))
    track(bridge.request('feature', 'list', { origin: 'git@github.com:acme/one.git' }))
    track(bridge.request('intent', 'get', { repoOrigin: 'https://github.com/Acme/one' }))
    track(bridge.request('intent', 'list', { origin: 'https://github.com/acme/two' }))
    track(bridge.request('user', 'get-language', {}))
    await flush()
    await leave(bridge)
    await flush()
    expect(outcomes).toEqual([PROJECT_LEFT, PROJECT_LEFT])
    const aborted = shell.calls.filter((c) => c.command === 'send_message').map((c) => c.signal!.aborted)
    expect(aborted).toEqual([true, true, false, false])
    expect(bridge.pendingCount).toBe(2)
  })

  it('applies project, branch and signal messages to the stores', async () => {
    const { bridge, host } = makeBridge(shell, { currentPath: () => '/about' })
    await bridge.handleMessage({ domain: 'code', action: 'active-path', data: { root: '/r', origin: 'git@h:a/b.git', users: [{ id: 1 }], branches: ['main'] } })
    expect(useProjectStore().project?.root).toBe('/r')
    expect(usePeersStore().peers).toEqual([{ id: 1 }])
    expect(useBranchesStore().branches).toEqual(['main'])
    expect(host.navigate).toHaveBeenCalledWith('/project')
    await bridge.handleMessage({ domain: 'code', action: 'branch:list', data: ['a', 'b'] })
    expect(useBranchesStore().branches).toEqual(['a', 'b'])
    await bridge.handleMessage({ domain: 'signal', action: 'signal:processing', data: { operation: 'scan', fpath: 'x.ts' } })
    expect(useProjectStore()).toMatchObject({ isProcessing: true, processingOperation: 'scan', processingFilePath: 'x.ts' })
    await bridge.handleMessage({ domain: 'signal', action: 'signal:done', data: {} })
    expect(useProjectStore().isProcessing).toBe(false)
    await bridge.handleMessage({ domain: 'code', action: 'active-path', data: { disconnected: true } })
    expect(useProjectStore().project).toBeNull()
  })

  it('follows sign-in changes from the core', async () => {
    shell.on('get_extensions_ready', () => true).on('get_connected_toviks', () => [])
    let path = '/login'
    const { bridge, host } = makeBridge(shell, { currentPath: () => path })
    await bridge.init()
    shell.fire('quorrel:auth:info', { authenticated: true, user: { name: 'Ana' }, tokens: { accessToken: 'a' } })
    expect(useUserStore().user).toEqual({ name: 'Ana' })
    expect(host.navigate).toHaveBeenLastCalledWith('/')
    path = '/'
    shell.fire('quorrel:auth:info', { authenticated: false })
    expect(useUserStore().user).toBeNull()
    expect(host.navigate).toHaveBeenLastCalledWith('/login')
    shell.fire('quorrel:user:language-changed', { language: 'ko' })
    shell.fire('quorrel:user:language-changed', { language: 'de' })
    expect(host.switchLocale).toHaveBeenCalledTimes(1)
    expect(host.switchLocale).toHaveBeenCalledWith('de')
  })

  // The header's flag and the menu's mark read the preferred language.
  it.each([
    ['de', 'de'],
    ['ko', 'ko'],
    ['', 'en'],
  ])("takes an editor's language %j as the user's choice, without sending it back", async (code, preferred) => {
    shell.on('get_extensions_ready', () => true).on('get_connected_toviks', () => [])
    const { bridge } = makeBridge(shell)
    await bridge.init()
    shell.fire('quorrel:user:language-changed', { language: code })
    expect(useUserStore().preferredLanguage).toBe(preferred)
    expect(shell.sent()).toEqual([])
  })

  // What happened is the kind the core names beside its text, on both roads of a reply.
  it('reads a failure by the kind the core gave it, not by its words', async () => {
    const text = 'error sending request for url (http://127.0.0.1:9/v2/search): timed out: no whole reply within 40 s'
    shell.on('send_message', (args) => JSON.stringify({ _msgId: JSON.parse(String(args.message))._msgId, err: text, errKind: 'timeout' }))
    const { bridge } = makeBridge(shell)
    const failed = await bridge.request('search', 'workspace', {}).catch((e: Error) => e.message)
    expect([failed, failureKind(String(failed))]).toEqual([text, 'timeout'])

    shell.on('send_message', () => '')
    const waiting = bridge.request('code', 'add', {}).catch((e: Error) => e.message)
    await flush()
    await bridge.handleOutput(out({ domain: 'code', action: 'add', flow: 'err', err: 'gone away', errKind: 'unreachable', data: {} }))
    expect(failureKind(String(await waiting))).toBe('unreachable')
  })

  it('takes the current project a (re)connected stream starts with, staying on the screen', async () => {
    shell.on('get_extensions_ready', () => true).on('get_connected_toviks', () => [])
    const cases: Array<[string, Record<string, unknown>, string | null]> = [
      ['/', { root: '/r', origin: 'git@h:a/b.git', branches: ['main'] }, '/r'],
      ['/orchestration', { root: '/s', origin: 'git@h:a/c.git' }, '/s'],
      ['/about', { disconnected: true }, null],
    ]
    for (const [path, payload, root] of cases) {
      setActivePinia(createPinia())
      const { bridge, host } = makeBridge(shell, { currentPath: () => path })
      await bridge.init()
      useProjectStore().project = { root: '/old', origin: 'git@h:a/old.git' }
      shell.fire('quorrel:project:current', payload)
      expect(useProjectStore().project?.root ?? null, path).toBe(root)
      expect(host.navigate, path).not.toHaveBeenCalled()
      bridge.dispose()
    }
  })

  it('drops the code graph of a project when the editor moves to another, not within one', async () => {
    makeBridge(shell)
    const { bridge } = makeBridge(shell)
    const line = useLineContextStore()
    bridge.switchProject({ root: '/a', origin: 'git@h:t/a.git' })
    line.rel = { diagram: 'graph TD; A-->B' }
    bridge.switchProject({ root: '/a', origin: 'https://h/t/a', activePath: 'x.ts' })
    expect(line.rel).not.toBeNull()
    bridge.switchProject({ root: '/b', origin: 'git@h:t/b.git' })
    expect(line.rel).toBeNull()
  })

  it('says the application stopped when the link to it is lost, and clears it when it is back', async () => {
    shell.on('get_extensions_ready', () => true).on('get_connected_toviks', () => [])
    const { bridge } = makeBridge(shell)
    await bridge.init()
    expect(useAppState().coreStopped).toBe(false)
    shell.link('stopped')
    expect(useAppState().coreStopped).toBe(true)
    shell.link('open')
    expect(useAppState().coreStopped).toBe(false)
  })

  it('leaves a signed-out user on the privacy and about pages when the sign-in answer comes', async () => {
    const cases: Array<[string, boolean]> = [
      ['/privacy', false],
      ['/about', false],
      ['/login', false],
      ['/project', true],
      ['/', true],
    ]
    for (const [path, toLogin] of cases) {
      const { bridge, host } = makeBridge(shell, { currentPath: () => path })
      await bridge.handleMessage({ domain: 'auth', action: 'info', data: { authenticated: false, message: 'Not authenticated' } })
      expect(host.navigate.mock.calls, path).toEqual(toLogin ? [['/login']] : [])
    }
  })

  it('turns extension progress into tasks, with confirmation when asked', async () => {
    const { bridge } = makeBridge(shell)
    await bridge.handleMessage({ domain: 'extension-progress', action: 'started', data: { taskId: 't1', title: 'Translating' } })
    await bridge.handleMessage({ domain: 'extension-progress', action: 'complete', data: { taskId: 't1', details: { awaitingConfirmation: true, pendingKey: 'k1' } } })
    expect(useProgressStore().activeTasks.t1).toMatchObject({
      status: 'complete',
      awaitingConfirmation: true,
      pendingKey: 'k1',
      actionLabel: 'Proceed',
      actionDomain: 'i18n',
      actionType: 'proceed-translation',
    })
  })
})

describe('request ids and origins', () => {
  it('makes ids of a lower, an upper, a digit and the time', () => {
    expect(requestId(1700000000000)).toMatch(/^[a-z][A-Z][0-9]1700000000000$/)
  })

  it.each([
    ['git@github.com:Team/Repo.git', 'github.com:team/repo'],
    ['https://github.com/Team/Repo.git', 'github.com:team/repo'],
    ['http://host/a/b', 'host:a/b'],
    ['ssh://git@host/a', 'ssh://git@host/a'],
    ['', ''],
  ])('normalises %s', (origin, expected) => {
    expect(normalizeOrigin(origin)).toBe(expected)
  })
})

describe('replies that arrive twice', () => {
  it('never hands the second copy of a settled reply to another request of the same kind', async () => {
    setActivePinia(createPinia())
    const shell = new FakeShell()
    shell.anyReplyShape = true
    const answers: Array<() => void> = []
    shell.on('send_message', (args) => {
      const env = JSON.parse(String(args.message))
      return new Promise<string>((resolve) => answers.push(() => resolve(JSON.stringify({ domain: env.domain, action: env.action, _msgId: env._msgId, data: { for: env.data.page } }))))
    })
    const { bridge } = makeBridge(shell)
    const team = bridge.request('intent', 'list-paginated', { page: 'team' })
    const history = bridge.request('intent', 'list-paginated', { page: 'history' })
    await flush()
    const [teamEnv, historyEnv] = shell.sent()
    answers[0]()
    await expect(team).resolves.toEqual({ for: 'team' })
    // The output event repeats the team reply after its answer settled it.
    await bridge.handleMessage({ domain: 'intent', action: 'list-paginated', _msgId: teamEnv._msgId, data: { for: 'team' } })
    expect(bridge.pendingCount).toBe(1)
    await bridge.handleMessage({ domain: 'intent', action: 'list-paginated', _msgId: historyEnv._msgId, data: { for: 'history' } })
    await expect(history).resolves.toEqual({ for: 'history' })
    answers[1]()
  })
})

// A sign-out, or another user signing in, ends the page's session: what was asked in it, and
// whatever the core still sends back for it, reaches none of the next user's screens.
describe('the end of a session', () => {
  const ana = { _id: 'ana', name: 'Ana' }
  const bo = { _id: 'bo', name: 'Bo' }
  const signedIn = (user: Record<string, unknown>) => ({ authenticated: true, user, tokens: { access: { token: `t-${user._id}` } } })
  let shell: FakeShell
  beforeEach(() => {
    setActivePinia(createPinia())
    shell = new FakeShell()
    shell.on('get_extensions_ready', () => true).on('get_connected_toviks', () => [])
  })

  // Each road out of Ana's session: her sign-out, or Bo's sign-in over hers.
  it.each([
    ['a sign-out', { authenticated: false }],
    ["another user's sign-in", signedIn(bo)],
  ])('after %s, drops what Ana asked and what comes back for it', async (_road, event) => {
    const answers: Array<(reply: Record<string, unknown>) => void> = []
    shell.on('send_message', (args) => {
      const env = JSON.parse(String(args.message))
      return new Promise<string>((resolve) => answers.push((data) => resolve(JSON.stringify({ domain: env.domain, action: env.action, _msgId: env._msgId, data }))))
    })
    const { bridge } = makeBridge(shell)
    await bridge.init()
    shell.fire('quorrel:auth:info', signedIn(ana))
    const anas = bridge.request('recent', 'select', { root: '/ana' })
    const answered = bridge.request('intent', 'list', {})
    await flush()
    const [anasEnv, answeredEnv] = shell.sent()
    answers[1]({ intents: [{ id: 'settled' }] })
    await expect(answered).resolves.toEqual({ intents: [{ id: 'settled' }] })

    shell.fire('quorrel:auth:info', event)
    await expect(anas).rejects.toThrow(SESSION_ENDED)
    expect(bridge.pendingCount).toBe(0)
    expect(shell.calls.find((c) => c.command === 'send_message')!.signal!.aborted).toBe(true)
    if (event.authenticated) expect(useUserStore().user).toEqual(bo)

    // Bo asks the same; Ana's answers come late on the output road, and their copies too.
    const bos = bridge.request('recent', 'select', { root: '/bo' })
    await flush()
    const anasProject = { root: '/ana', origin: 'git@h:ana/secret.git', users: ['ana-teammate'] }
    await bridge.handleOutput(out({ domain: 'code', action: 'active-path', _msgId: anasEnv._msgId, data: anasProject }))
    await bridge.handleOutput(out({ domain: 'recent', action: 'select', _msgId: anasEnv._msgId, data: anasProject }))
    await bridge.handleOutput(out({ domain: 'code', action: 'active-path', _msgId: answeredEnv._msgId, data: anasProject }))
    expect(useProjectStore().project).toBeNull()
    expect(usePeersStore().peers).toEqual([])
    expect(bridge.pendingCount).toBe(1)
    answers[2]({ root: '/bo' })
    await expect(bos).resolves.toEqual({ root: '/bo' })
  })

  it("forgets Ana's project, teammates and recent folders when her session ends", async () => {
    const { bridge } = makeBridge(shell)
    await bridge.init()
    shell.fire('quorrel:auth:info', signedIn(ana))
    bridge.switchProject({ root: '/ana', origin: 'git@h:ana/app.git', users: ['teammate'] }, false)
    useRecentProjectsStore().projects = [{ root: '/ana' }]
    shell.fire('quorrel:auth:info', { authenticated: false })
    expect(useProjectStore().project).toBeNull()
    expect(usePeersStore().peers).toEqual([])
    expect(useRecentProjectsStore().projects).toEqual([])
    expect(useUserStore().user).toBeNull()
  })

  // The notices say what happened, once: a sign-in while the page is open, a sign-out, or the
  // core refusing the sign-in. Learning at load who is signed in is no sign-in.
  it('announces a sign-in, a sign-out and an expired sign-in once each, and a page load not at all', async () => {
    const { bridge } = makeBridge(shell)
    await bridge.init()
    const shown: string[] = []
    useAppState().attachToast({ add: (m) => shown.push(`${m.severity}: ${m.summary}`) })

    await bridge.handleMessage({ domain: 'auth', action: 'info', data: signedIn(ana) })
    shell.fire('quorrel:auth:info', signedIn(ana))
    expect(shown).toEqual([])
    shell.fire('quorrel:auth:info', { authenticated: false })
    shell.fire('quorrel:auth:info', { authenticated: false })
    expect(shown).toEqual(['info: text of logout.signedOut'])
    shell.fire('quorrel:auth:info', signedIn(bo))
    shell.fire('quorrel:auth:info', signedIn(bo))
    expect(shown.slice(1)).toEqual(['success: text of login.loggedIn'])
    shell.fire('quorrel:auth:info', { authenticated: false, reason: 'expired' })
    shell.fire('quorrel:auth:info', { authenticated: false, reason: 'expired' })
    expect(shown.slice(2)).toEqual(['warn: text of logout.sessionExpiredTitle'])
  })

  // The cloud refuses the refresh: a reply saying so reaches the page before the core's event,
  // or after it. Either way the notice is shown once, on the way to the sign-in screen.
  it.each([['the reply first', true], ['the event first', false]])('says the session expired once, %s', async (_, replyFirst) => {
    shell.on('send_message', () => '')
    const { bridge, host } = makeBridge(shell)
    await bridge.init()
    const shown: string[] = []
    useAppState().attachToast({ add: (m) => shown.push(`${m.severity}: ${m.summary}`) })
    await bridge.handleMessage({ domain: 'auth', action: 'info', data: signedIn(ana) })
    const p = bridge.request('intent', 'list', {}).catch((e: Error) => e.message)
    await flush()
    const reply = () => bridge.handleMessage({ domain: 'intent', action: 'list', flow: 'err', data: {}, err: 'AUTH_EXPIRED: AUTH_REJECTED: 401 {"message":"expired"}' })
    const event = () => shell.fire('quorrel:auth:info', { authenticated: false, reason: 'expired' })
    if (replyFirst) {
      await reply()
      event()
    } else {
      event()
      await reply()
    }
    expect(await p).toBe(SESSION_EXPIRED)
    expect(shown).toEqual(['warn: text of logout.sessionExpiredTitle'])
    expect(host.navigate).toHaveBeenLastCalledWith('/login')
    expect(useUserStore().user).toBeNull()
  })
})
