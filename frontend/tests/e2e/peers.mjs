// Loopback peers of the browser test: the cloud service, a browser that completes the GitHub
// sign-in, an editor and an extension on the application's socket.
import http from 'node:http'
import net from 'node:net'
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

export const ORIGIN = 'git@github.com:team/proj.git'

const user = { _id: 'u1', email: 'ana@example.com', name: 'Ana', company: 'Velk', phone: '+1 555 0100', plan: { tier: 'team' } }
const intents = [
  { id: 'i-active', title: 'Cache the parser', description: 'Keep `Parser::load` results between runs.', status: 'active', createdAt: '2026-12-10T10:00:00Z', updatedAt: '2026-12-11T10:00:00Z', blockCount: 1, authorInfo: { name: 'Ana' }, templateType: 'feature' },
  { id: 'i-done', title: 'Split the upload', description: 'Uploads go in parts.', status: 'done', createdAt: '2026-12-01T10:00:00Z', blockCount: 0 },
]
const blocks = [{ filePath: 'src/a.ts', startLine: 3, endLine: 5, contentSnippet: 'const a = 1\nconst b = 2\nexport { a, b }', headSha: 'abc' }]

export function screensCloud() {
  const requests = []
  const expires = (ms) => new Date(Date.now() + ms).toISOString().replace(/\.\d+Z$/, 'Z')
  const tokens = () => ({
    access: { token: 'access-1', expires: expires(3600_000) },
    refresh: { token: 'refresh-1', expires: expires(30 * 24 * 3600_000) },
  })
  const server = http.createServer((req, res) => {
    let body = ''
    req.on('data', (c) => (body += c))
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body })
      const reply = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify(value))
      }
      const url = new URL(req.url, 'http://x')
      const path = url.pathname
      if (req.method === 'POST' && path === '/v2/auth/github/start') {
        const { redirectUri, state } = JSON.parse(body || '{}')
        return reply(200, { url: `${redirectUri}?code=gh-code&state=${encodeURIComponent(state)}` })
      }
      if (req.method === 'POST' && path === '/v2/auth/github') return reply(200, { user, tokens: tokens() })
      if (req.method === 'POST' && path === '/v2/auth/logout') return reply(200, {})
      if (path === '/v2/github/link') return reply(200, { linked: false })
      if (path === '/v2/github/install-url') return reply(200, { installUrl: 'https://github.com/apps/velk-code-ai/installations/new' })
      if (path === '/v2/github/directory/status') return reply(200, { membershipSource: 'directory', member: true })
      if (req.method === 'POST' && path === '/v2/intents/active-multi') {
        return reply(200, { projects: [{ origin: ORIGIN, projectName: 'proj', activeIntents: [{ ...intents[0], createdBy: 'u1' }] }] })
      }
      if (path === '/v2/intents') {
        const status = url.searchParams.get('status')
        const excluded = url.searchParams.get('excludeStatus')
        const list = intents.filter((i) => (!status || i.status === status) && (!excluded || i.status !== excluded))
        return reply(200, { intents: list, totalCount: list.length })
      }
      const one = /^\/v2\/intents\/([^/]+)(\/code-blocks)?$/.exec(path)
      if (one) {
        const intent = intents.find((i) => i.id === decodeURIComponent(one[1]))
        if (!intent) return reply(404, { message: 'no such intent' })
        return one[2] ? reply(200, { blocks }) : reply(200, intent)
      }
      return reply(404, { message: 'not here' })
    })
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      resolve({ url: `http://127.0.0.1:${port}/v2`, requests, close: () => new Promise((r) => server.close(r)) })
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

export function connectEditor(home) {
  return connect(home, { domain: 'system', action: 'handshake', flow: 'req', data: { clientType: 'vscode' } })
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

export function connectExtension(home) {
  const manifest = {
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
  return connect(home, {
    domain: 'system',
    action: 'handshake',
    flow: 'req',
    data: { clientType: 'extension', extensionId: 'fakeext', domains: ['fakeext'], manifest, uiBundle: BUNDLE },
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
