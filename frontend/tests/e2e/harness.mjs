// Runs the built application against a loopback fake of the cloud service, in a temporary
// home, and hands out its start address. Nothing here reaches beyond this machine.
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import http from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export function fakeCloud() {
  const requests = []
  const user = { _id: 'u1', email: 'ana@example.com', name: 'Ana', plan: { tier: 'team' } }
  const expires = (ms) => new Date(Date.now() + ms).toISOString().replace(/\.\d+Z$/, 'Z')
  const server = http.createServer((req, res) => {
    let body = ''
    req.on('data', (c) => (body += c))
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body })
      const reply = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify(value))
      }
      if (req.method === 'POST' && req.url === '/v2/auth/login') {
        const { email, password } = JSON.parse(body || '{}')
        if (email !== 'ana@example.com' || password !== 'secret-pass') {
          res.writeHead(401, { 'Content-Type': 'text/plain' })
          return res.end('Incorrect email or password')
        }
        return reply(200, {
          user,
          tokens: {
            access: { token: 'access-1', expires: expires(3600_000) },
            refresh: { token: 'refresh-1', expires: expires(30 * 24 * 3600_000) },
          },
        })
      }
      if (req.method === 'POST' && req.url === '/v2/auth/logout') return reply(200, {})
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

// Starts build/velk-code; resolves once it printed its start address (or rejects after
// `startupMs`). `lines` collects its output for the caller to look into.
// `home`: the home of an application that ran before (a restart); it is then left in place.
export function startApp(executable, { headless = true, apiUrl, extraEnv = {}, startupMs = 60_000, home: given } = {}) {
  const home = given ?? mkdtempSync(join(tmpdir(), 'velk-e2e-'))
  const env = {
    ...process.env,
    HOME: home,
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    VELK_API_URL: apiUrl,
    LANG: 'C.UTF-8',
    ...extraEnv,
  }
  delete env.LC_ALL
  const args = headless ? ['--headless'] : []
  const child = spawn(executable, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
  const lines = []
  const watchers = new Set()
  const take = (chunk) => {
    for (const line of chunk.toString().split('\n')) {
      if (!line) continue
      lines.push(line)
      for (const w of watchers) w(line)
    }
  }
  child.stdout.on('data', take)
  child.stderr.on('data', take)

  const waitFor = (pattern, ms) =>
    new Promise((resolve, reject) => {
      const seen = lines.find((l) => pattern.test(l))
      if (seen) return resolve(seen)
      const timer = setTimeout(() => {
        watchers.delete(check)
        reject(new Error(`no line matching ${pattern} within ${ms} ms; output:\n${lines.slice(-40).join('\n')}`))
      }, ms)
      const check = (line) => {
        if (!pattern.test(line)) return
        clearTimeout(timer)
        watchers.delete(check)
        resolve(line)
      }
      watchers.add(check)
      child.once('exit', (code) => {
        clearTimeout(timer)
        watchers.delete(check)
        reject(new Error(`the application ended (${code}) before ${pattern}; output:\n${lines.slice(-40).join('\n')}`))
      })
    })

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((r) => child.once('exit', r))
      child.kill('SIGTERM')
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000)
      await ended
      clearTimeout(timer)
    }
    if (given) return
    // The web view's helper processes can outlive the application for a moment and still be
    // writing their store under the home: retry, and never fail a test over its clean-up.
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 })
    } catch (e) {
      console.warn(`could not remove ${home}: ${e.message}`)
    }
  }

  const started = headless
    ? waitFor(/Open the front end at (\S+)/, startupMs).then((line) => /Open the front end at (\S+)/.exec(line)[1])
    : Promise.resolve(null)
  return { child, lines, waitFor, stop, started, home }
}
