// Loopback peers of the browser test: the cloud service, a browser that completes the GitHub
// sign-in, an editor and an extension on the application's socket.
import http from 'node:http'
import net from 'node:net'
import { execFileSync } from 'node:child_process'
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

export const ORIGIN = 'git@github.com:team/proj.git'

// A loopback HTTP server that calls `handle(req, res, body)` once a request's body is in.
export function bodyServer(handle) {
  return http.createServer((req, res) => {
    let body = ''
    req.on('data', (c) => (body += c))
    req.on('end', () => handle(req, res, body))
  })
}

// The tokens of a sign-in, `name` in their text: an hour of access, a month of refresh.
export function signInTokens(name = '1') {
  const expires = (ms) => new Date(Date.now() + ms).toISOString().replace(/\.\d+Z$/, 'Z')
  return {
    access: { token: `access-${name}`, expires: expires(3600_000) },
    refresh: { token: `refresh-${name}`, expires: expires(30 * 24 * 3600_000) },
  }
}

// The project an editor makes current, whose origin names `word`.
export const editorProject = (word, users = []) => ({
  root: `/work/demo/${word}`,
  name: word,
  origin: `git@github.com:team/${word}.git`,
  branch: 'main',
  branches: ['main'],
  users,
  tree: [],
})

const user = { _id: 'u1', email: 'ana@example.com', name: 'Ana', company: 'Velk', phone: '+1 555 0100', plan: { tier: 'team' } }
const teamIntents = [
  { id: 'i-active', title: 'Cache the parser', description: 'Keep `Parser::load` results between runs.', status: 'active', createdAt: '2026-12-10T10:00:00Z', updatedAt: '2026-12-11T10:00:00Z', blockCount: 1, authorInfo: { name: 'Ana' }, templateType: 'feature' },
  { id: 'i-done', title: 'Split the upload', description: 'Uploads go in parts.', status: 'done', createdAt: '2026-12-01T10:00:00Z', blockCount: 0 },
]
const decisions = [
  { id: 'd-1', type: 'tradeoff', summary: 'Keep parsed results in memory', rationale: 'Loading from disk costs more than the memory.', alternatives: ['A disk cache'], relatedFiles: ['src/a.ts'], timestamp: '2026-12-11T09:00:00Z' },
  { id: 'd-2', type: 'constraint', summary: 'The cache never outlives a run', rationale: 'Stale parses would hide edits.', timestamp: '2026-12-11T11:00:00Z' },
]
const features = [
  { id: 'sf-1', level: 'super-feature', title: 'Parsing', description: 'Reading source files.', category: 'performance' },
  { id: 'f-1', level: 'feature', parentId: 'sf-1', title: 'Parser cache', description: 'Parsed files stay in memory.', createdBy: 'auto', intentIds: ['i-active'], intents: [{ id: 'i-active', title: 'Cache the parser', description: 'Keep results between runs.' }] },
  { id: 'f-2', level: 'feature', title: 'Upload parts', description: 'Uploads in parts.', intentIds: ['i-done'] },
]
// Named by an agent's session; reached only by id.
const referenced = { '6579a0c1b2d3e4f5a6b7c8d9': { id: '6579a0c1b2d3e4f5a6b7c8d9', title: 'Retire the old loader', status: 'active' } }
const byPrefix = {
  abcdef12: { decisionId: 'abcdef12-0000-4000-8000-000000000001', summary: 'Parse once per run', type: 'constraint' },
  fedcba98: { decisionId: 'fedcba98-0000-4000-8000-000000000002', summary: 'Loader errors name the file', type: 'discovery' },
}
// What the search service finds for any query in the team's project.
const found = {
  intents: [{ _id: 'i-active', title: 'Cache the parser', status: 'active', description: 'Keep `Parser::load` results between runs.', constraints: ['No disk writes'], score: 0.91 }],
  decisions: [{ decisionId: 'd-1', decisionType: 'tradeoff', summary: 'Keep parsed results in memory', rationale: 'Loading from disk costs more than the memory.', score: 0.84 }],
}
const blocks = [{ filePath: 'src/a.ts', startLine: 3, endLine: 5, contentSnippet: 'const a = 1\nconst b = 2\nexport { a, b }', headSha: 'abc' }]
// A teammate's session holds the parser's files, with one more waiting.
const locks = [{ intentId: 'i-active', intentTitle: 'Cache the parser', holderId: 'u2-session-7f3a9c', filepaths: ['src/a.ts', 'src/b/c.ts'], queueDepth: 1, acquiredAt: '2026-12-11T10:00:00Z' }]

// `extraHistory`: closed intents added to the team's.
export function screensCloud({ extraHistory = [] } = {}) {
  const intents = [...teamIntents, ...extraHistory]
  const requests = []
  // Every reply's value, for what the screens may show of it.
  const served = []
  const server = bodyServer((req, res, body) => {
    requests.push({ method: req.method, url: req.url, body })
    const reply = (status, value) => {
      served.push(value)
      res.writeHead(status, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify(value))
    }
    const url = new URL(req.url, 'http://x')
    const path = url.pathname
    if (req.method === 'POST' && path === '/v2/auth/github/start') {
      const { redirectUri, state } = JSON.parse(body || '{}')
      return reply(200, { url: `${redirectUri}?code=gh-code&state=${encodeURIComponent(state)}` })
    }
    if (req.method === 'POST' && path === '/v2/auth/github') return reply(200, { user, tokens: signInTokens() })
    if (req.method === 'POST' && path === '/v2/auth/logout') return reply(200, {})
    if (path === '/v2/github/link') return reply(200, { linked: false })
    if (path === '/v2/github/install-url') return reply(200, { installUrl: 'https://github.com/apps/velk-code-ai/installations/new' })
    if (path === '/v2/github/directory/status') return reply(200, { membershipSource: 'directory', member: true })
    if (req.method === 'GET' && path === '/v2/repos/lock') return reply(200, { locks })
    if (req.method === 'POST' && path === '/v2/intents/active-multi') {
      return reply(200, { projects: [{ origin: ORIGIN, projectName: 'proj', activeIntents: [{ ...intents[0], createdBy: 'u1' }] }] })
    }
    if (path === '/v2/intents') {
      const status = url.searchParams.get('status')
      const excluded = url.searchParams.get('excludeStatus')
      const list = intents.filter((i) => (!status || i.status === status) && (!excluded || i.status !== excluded))
      return reply(200, { intents: list, totalCount: list.length })
    }
    if (req.method === 'POST' && path === '/v2/search') return reply(200, found)
    const ofIntent = /^\/v2\/decisions\/intent\/([^/]+)$/.exec(path)
    if (req.method === 'GET' && ofIntent) {
      return reply(200, { decisions: decodeURIComponent(ofIntent[1]) === 'i-active' ? decisions : [] })
    }
    if (req.method === 'GET' && path === '/v2/features') return reply(200, { success: true, features })
    if (req.method === 'GET' && path === '/v2/features/count') return reply(200, { success: true, count: 2 })
    const prefix = /^\/v2\/decisions\/by-prefix\/([^/]+)$/.exec(path)
    if (req.method === 'GET' && prefix) return reply(200, { decision: byPrefix[decodeURIComponent(prefix[1])] ?? null })
    const decision = /^\/v2\/decisions\/([0-9a-f-]{36})$/.exec(path)
    if (req.method === 'GET' && decision) {
      const found = Object.values(byPrefix).find((d) => d.decisionId === decision[1])
      if (!found) return reply(404, { message: 'no such decision' })
      return reply(200, { decision: { ...found, rationale: 'Two parses of one file disagreed.', consequences: 'Edits show after a restart.' } })
    }
    const one = /^\/v2\/intents\/([^/]+)(\/code-blocks)?$/.exec(path)
    if (one) {
      const id = decodeURIComponent(one[1])
      const intent = intents.find((i) => i.id === id) ?? referenced[id]
      if (!intent) return reply(404, { message: 'no such intent' })
      return one[2] ? reply(200, { blocks }) : reply(200, { intent })
    }
    return reply(404, { message: 'not here' })
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      resolve({ url: `http://127.0.0.1:${port}/v2`, requests, served, close: () => new Promise((r) => server.close(r)) })
    })
  })
}

// A "browser" for the GitHub sign-in: it follows the authorization address, which the fake
// cloud points straight at the application's loopback callback.
export function fakeBrowser(dir) {
  mkdirSync(dir, { recursive: true })
  const opener = join(dir, 'xdg-open')
  writeFileSync(opener, '#!/bin/sh\ncurl -s -o /dev/null "$1" &\nexit 0\n')
  chmodSync(opener, 0o755)
  return dir
}

function connect(home, handshake) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(join(home, '.velk-code', 'sockets', 'ostrel'))
    let buffer = ''
    const lines = []
    socket.on('data', (chunk) => {
      buffer += chunk
      for (let at = buffer.indexOf('\n'); at >= 0; at = buffer.indexOf('\n')) {
        lines.push(buffer.slice(0, at))
        buffer = buffer.slice(at + 1)
        if (lines.length === 1) resolve({ socket, lines, send: (m) => socket.write(JSON.stringify(m) + '\n') })
      }
    })
    socket.on('error', reject)
    socket.write(JSON.stringify(handshake) + '\n')
  })
}

export async function connectEditor(home) {
  const peer = await connect(home, { domain: 'system', action: 'handshake', flow: 'req', data: { clientType: 'vscode' } })
  // The connection's id: a request whose reply follows the client id in its data names it.
  peer.quv = JSON.parse(peer.lines[0]).data?.quv
  // Sends one request and resolves with the data of the core's reply to it.
  peer.request = (domain, action, data, ms = 20_000) =>
    new Promise((resolve, reject) => {
      const from = peer.lines.length
      const timer = setInterval(() => {
        for (const line of peer.lines.slice(from)) {
          let m
          try {
            m = JSON.parse(line)
          } catch {
            continue
          }
          if (m.domain === domain && m.action === action && m.flow !== 'req') {
            clearInterval(timer)
            clearTimeout(limit)
            return resolve(m.data)
          }
        }
      }, 50)
      const limit = setTimeout(() => {
        clearInterval(timer)
        reject(new Error(`no reply to ${domain}:${action}; lines:\n${peer.lines.slice(from).join('\n')}`))
      }, ms)
      peer.send({ domain, action, flow: 'req', quv: peer.quv, data })
    })
  return peer
}

// A real repository whose remote is the team's project (or `origin`), for the recent-project list.
export function gitProject(dir, origin = ORIGIN) {
  mkdirSync(dir, { recursive: true })
  const git = (...args) => execFileSync('git', ['-C', dir, ...args], { stdio: 'pipe' })
  git('init', '-q', '-b', 'main')
  writeFileSync(join(dir, 'README.md'), '# proj\n')
  git('add', '.')
  git('-c', 'user.name=Ana', '-c', 'user.email=ana@example.com', 'commit', '-q', '-m', 'start')
  git('remote', 'add', 'origin', origin)
  return dir
}

// Its bundle defines a screen that asks the engine through the host and a settings section.
const BUNDLE = `
class FakeBoard extends HTMLElement {
  connectedCallback() {
    this.innerHTML = '<p data-test="ext-board">Fake board for <span data-test="ext-origin"></span></p><p data-test="ext-answer">waiting</p>'
    this.querySelector('[data-test=ext-origin]').textContent = this.getAttribute('origin') || '(none)'
    this.addEventListener('velk-ipc-response', (e) => {
      this.querySelector('[data-test=ext-answer]').textContent = e.detail.success ? 'provider ' + e.detail.data.provider : 'failed ' + e.detail.error
    })
    this.dispatchEvent(new CustomEvent('velk-ipc', { bubbles: true, detail: { domain: 'user', action: 'get-ai-config', data: {}, requestId: 'r1' } }))
  }
}
class FakeSettings extends HTMLElement {
  connectedCallback() {
    this.innerHTML = '<p data-test="ext-settings">Fake settings <span data-test="ext-lang"></span></p>'
    this.addEventListener('velk-language-changed', (e) => { this.querySelector('[data-test=ext-lang]').textContent = e.detail.language })
  }
}
customElements.define('fakeext-board', FakeBoard)
customElements.define('fakeext-settings', FakeSettings)
`

// An extension with a screen and a settings section.
export const EXTENSION_MANIFEST = {
  id: 'fakeext',
  name: 'Fake extension',
  version: '1.0.0',
  description: 'A screen and a settings section',
  binary: { path: 'bin/fakeext' },
  domains: { subscribe: ['fakeext'] },
  ui: {
    webComponent: { enabled: true, path: 'ui.js', screens: [{ id: 'board', title: 'Fake board', menuPath: 'Tools/Fake', route: '', icon: 'pi pi-th-large' }], panels: [] },
    settings: { enabled: true, title: 'Fake extension settings', icon: null, webComponent: null },
  },
}

export function connectExtension(home) {
  return connect(home, {
    domain: 'system',
    action: 'handshake',
    flow: 'req',
    data: { clientType: 'extension', extensionId: 'fakeext', domains: ['fakeext'], manifest: EXTENSION_MANIFEST, uiBundle: BUNDLE },
  })
}

export const PROJECT = {
  root: '/work/demo/proj',
  name: 'proj',
  origin: ORIGIN,
  branch: 'main',
  branches: ['main', 'feature/cache'],
  users: [{ _id: 'p1', alias: 'bo', email: 'bo@example.com' }, { _id: 'p2', fullName: 'Carla Contributor With A Long Name', email: 'c@example.com' }],
  tree: ['src/a.ts', 'src/b/c.ts', 'README.md'],
  activePath: 'src/a.ts',
}

// A cloud service with the volume of a real team and the faults of a real network: projects
// whose replies can be slowed down, a route that never answers, and the whole service stopped
// and started again on the same port. A project is named by a word in its origin.
export function busyCloud(projects) {
  const requests = []
  const sockets = new Set()
  const delays = [] // { match(url), ms }
  const failures = [] // { match(url), status, body }
  // What a search finds, and the decisions of an intent (by id) where the test names them.
  const finds = { intents: [], decisions: [] }
  const decisionsOf = new Map()
  const hung = [] // { match(url) } and the replies held for ever
  const held = []
  // Paths whose replies wait until `count` requests of them are waiting, or `ms` passed.
  const gatherings = new Map()
  let inflight = 0
  const idleWaiters = []
  const projectOf = (origin) => projects.find((p) => String(origin ?? '').includes(p.word))
  const settle = () => {
    if (inflight > 0) return
    for (const w of idleWaiters.splice(0)) w()
  }

  const route = (req, url, body) => {
    const path = url.pathname
    const q = url.searchParams
    if (req.method === 'POST' && path === '/v2/auth/github/start') {
      const { redirectUri, state } = JSON.parse(body || '{}')
      return [200, { url: `${redirectUri}?code=gh-code&state=${encodeURIComponent(state)}` }]
    }
    if (req.method === 'POST' && path === '/v2/auth/github') return [200, { user: { _id: 'u1', email: 'ana@example.com', name: 'Ana' }, tokens: signInTokens() }]
    if (req.method === 'POST' && path === '/v2/auth/logout') return [200, {}]
    if (path === '/v2/github/link') return [200, { linked: false }]
    const failure = failures.find((f) => f.match(url, req.method))
    if (failure) return [failure.status, failure.body]
    if (req.method === 'POST' && path === '/v2/search') return [200, finds]
    const project = projectOf(q.get('origin') ?? q.get('repoOrigin'))
    if (path === '/v2/intents' && project) {
      const status = q.get('status')
      const excluded = q.get('excludeStatus')
      const limit = Number(q.get('limit') ?? 20)
      const offset = Number(q.get('offset') ?? 0)
      const list = status === 'active' ? project.active : excluded === 'active' ? project.history : [...project.active, ...project.history]
      return [200, { intents: list.slice(offset, offset + limit), totalCount: list.length }]
    }
    if (path === '/v2/features/count' && project) return [200, { success: true, count: project.features.length }]
    if (req.method === 'POST' && path === '/v2/features') {
      const fields = JSON.parse(body || '{}')
      return [200, { success: true, feature: { ...fields, id: `made-${requests.length}`, level: 'feature' } }]
    }
    if (path === '/v2/features' && project) return [200, { success: true, features: project.features }]
    if (path === '/v2/repos/lock' && project) return [200, { locks: project.locks }]
    if (req.method === 'POST' && path === '/v2/intents/active-multi') return [200, { projects: [] }]
    const intentOf = (id) => projects.flatMap((p) => [...p.active, ...p.history]).find((i) => i.id === id)
    const ofIntent = /^\/v2\/decisions\/intent\/([^/]+)$/.exec(path)
    if (ofIntent) {
      const id = decodeURIComponent(ofIntent[1])
      if (decisionsOf.has(id)) return [200, { decisions: decisionsOf.get(id) }]
      return [200, { decisions: [{ decisionId: `d-${id}`, decisionType: 'tradeoff', summary: `decision of ${id}`, rationale: 'It was cheaper.', score: 0.8 }] }]
    }
    const one = /^\/v2\/intents\/([^/]+)(\/code-blocks)?$/.exec(path)
    if (one && intentOf(decodeURIComponent(one[1]))) return one[2] ? [200, { blocks: [] }] : [200, { intent: intentOf(decodeURIComponent(one[1])) }]
    return [404, { message: 'not here' }]
  }

  const server = bodyServer((req, res, body) => {
    const url = new URL(req.url, 'http://x')
    requests.push({ method: req.method, url: req.url, body })
    if (hung.some((h) => h(url))) {
      held.push(res)
      return
    }
    const [status, value] = route(req, url, body)
    const wait = delays.find((d) => d.match(url, req.method))?.ms ?? 0
    inflight++
    const answer = () => {
      inflight--
      if (!res.destroyed) {
        res.writeHead(status, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify(value))
      }
      settle()
    }
    const gathering = gatherings.get(url.pathname)
    if (!gathering) return void setTimeout(answer, wait)
    gathering.waiting.push(answer)
    gathering.most = Math.max(gathering.most, gathering.waiting.length)
    const release = () => {
      clearTimeout(gathering.timer)
      gathering.timer = null
      for (const go of gathering.waiting.splice(0)) go()
    }
    if (gathering.waiting.length >= gathering.count) release()
    else if (gathering.timer === null) gathering.timer = setTimeout(release, gathering.ms)
  })
  server.on('connection', (s) => {
    sockets.add(s)
    s.on('close', () => sockets.delete(s))
  })
  let port = 0
  const listen = () => new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server.address().port)))
  const stop = () =>
    new Promise((resolve) => {
      server.close(() => resolve())
      for (const s of sockets) s.destroy()
    })
  return listen().then((p) => {
    port = p
    return {
      url: `http://127.0.0.1:${port}/v2`,
      requests,
      // Replies to requests whose origin names `word` come `ms` later.
      slow(word, ms) {
        delays.push({ match: (url) => String(url.searchParams.get('origin') ?? '').includes(word), ms })
      },
      // Every reply comes `ms` later, until `quick`.
      slowAll(ms) {
        delays.unshift({ match: () => true, ms })
      },
      // Replies to `method` `path` come `ms` later, until `quick`.
      slowPath(method, path, ms) {
        delays.unshift({ match: (url, m) => m === method && url.pathname === path, ms })
      },
      // Requests to `path` whose origin names `word` (any, without one) are answered with
      // `status` and `body`, until `mend`; with `method`, only requests of that method.
      fail(path, status, body, word = '', method = '') {
        const match = (url, m) => url.pathname === path && String(url.searchParams.get('origin') ?? '').includes(word) && (!method || m === method)
        failures.push({ match, status, body })
      },
      mend() {
        failures.length = 0
      },
      finds,
      decisionsOf,
      quick() {
        delays.length = 0
      },
      // Requests to `path` are taken and never answered (until `release`).
      hang(path) {
        hung.push((url) => url.pathname === path)
      },
      release() {
        hung.length = 0
        for (const res of held.splice(0)) res.destroy()
      },
      // Replies to `path` wait until `count` of them are asked for at once, at most `ms`;
      // `gathered(path)` then says how many waited together at most.
      gather(path, count, ms) {
        gatherings.set(path, { count, ms, waiting: [], most: 0, timer: null })
      },
      gathered: (path) => gatherings.get(path)?.most ?? 0,
      // Resolves once no delayed reply is still to come.
      idle: () => new Promise((resolve) => (inflight === 0 ? resolve() : idleWaiters.push(resolve))),
      stop,
      start: listen,
      close: async () => {
        for (const res of held.splice(0)) res.destroy()
        await stop()
      },
    }
  })
}

// Intents of one project: `active` open ones and `history` closed ones, titles naming the project.
export function projectIntents(word, active, history) {
  const at = (n) => new Date(Date.UTC(2026, 0, 1) + n * 3600_000).toISOString()
  return {
    word,
    active: Array.from({ length: active }, (_, n) => ({ id: `${word}-a${n}`, title: `${word} active ${n}`, status: 'active', createdAt: at(10_000 - n) })),
    history: Array.from({ length: history }, (_, n) => ({ id: `${word}-h${n}`, title: `${word} closed ${n}`, status: 'done', createdAt: at(5_000 - n), blockCount: 0 })),
    features: Array.from({ length: 20 }, (_, n) => ({ id: `${word}-f${n}`, level: 'feature', title: `${word} feature ${n}` })),
    locks: [{ intentId: `${word}-a0`, intentTitle: `${word} lock`, holderId: `holder-of-${word}`, filepaths: [`src/${word}.ts`], queueDepth: 0 }],
  }
}
