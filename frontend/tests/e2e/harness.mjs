// Runs the built application against a loopback fake of the cloud service, in a temporary
// home, and hands out its start address; `browserTest` runs one browser test script around it.
// Nothing here reaches beyond this machine.
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { bodyServer, fakeBrowser, signInTokens } from './peers.mjs'

export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu']

export function fakeCloud() {
  const requests = []
  const user = { _id: 'u1', email: 'ana@example.com', name: 'Ana', plan: { tier: 'team' } }
  const server = bodyServer((req, res, body) => {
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
      return reply(200, { user, tokens: signInTokens() })
    }
    if (req.method === 'POST' && req.url === '/v2/auth/logout') return reply(200, {})
    return reply(404, { message: 'not here' })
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
  // However this script ends, the application does not outlive it.
  const killAtExit = () => child.kill('SIGKILL')
  process.on('exit', killAtExit)
  child.once('exit', () => process.off('exit', killAtExit))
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

// Under the 300 s that ctest gives a browser test, with time left to end what it started.
const DEADLINE_MS = 280_000
// Once the test has run out of time or was told to stop: how long its report may take (a hung
// page may not give its picture), and how long the report and the ending together.
const REPORT_MS = 5_000
const ENDING_MS = 20_000

// Runs one browser test script, `node <script> <velk-code executable> [<screenshot.png>]`:
// `body(t)` starts what it needs through `t`, and everything started so ends however the body
// ends (it passed, threw, ran out of time, or the script was told to stop), last started first.
// A failure prints what tells why (the error, a picture, the page's console and text, the
// application's output) and makes the exit code 1. The failure's picture is the given one, or
// `-failure` beside it where the script takes a picture of each screen (`series`).
export async function browserTest(name, body, { series = false, deadlineMs = DEADLINE_MS } = {}) {
  const [executable, screenshot] = process.argv.slice(2)
  if (!executable || !existsSync(executable)) throw new Error(`no application at ${executable}`)
  const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium'

  const endings = []
  const apps = []
  const explanations = []
  let browser = null
  let page = null
  let consoleLines = []
  let failed = false

  const t = {
    executable,
    screenshot,
    // The picture named `label` beside the given one (null without one).
    shot: (label) => (screenshot ? screenshot.replace(/\.png$/, `-${label}.png`) : null),
    // Page errors and refusals by the page's security policy, for the test to assert on.
    problems: [],
    atEnd(fn) {
      endings.push(fn)
    },
    // Lines printed when the test fails.
    explain(fn) {
      explanations.push(fn)
    },
    // A loopback fake (anything with `close`), closed at the end.
    async fake(starting) {
      const fake = await starting
      t.atEnd(() => fake.close())
      return fake
    },
    // An editor or extension on the application's socket, disconnected at the end.
    async peer(connecting) {
      const peer = await connecting
      t.atEnd(() => peer.socket.destroy())
      return peer
    },
    // A temporary folder, removed at the end.
    tempDir(label) {
      const dir = mkdtempSync(join(tmpdir(), `velk-e2e-${label}-`))
      t.atEnd(() => rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }))
      return dir
    },
    // A folder to put first on the application's PATH, with the browser that completes the
    // GitHub sign-in.
    fakeBrowser: () => fakeBrowser(t.tempDir(`${name}-bin`)),
    startApp(options) {
      const app = startApp(executable, options)
      apps.push(app)
      t.atEnd(() => app.stop())
      return app
    },
    // Waits for `app`'s start address and opens a page in a browser context of its own, with
    // the page's console kept for the failure report (`consoleWarnings: false` leaves out its
    // warnings).
    async open(app, { viewport = { width: 1280, height: 900 }, timeout = 30_000, consoleWarnings = true } = {}) {
      const start = await app.started
      if (!browser) {
        if (!existsSync(chromiumPath)) throw new Error(`no Chromium at ${chromiumPath}`)
        // The runner closes the browser on a signal, in its turn with the rest.
        const bySignal = { handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false }
        browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: CHROMIUM_ARGS, ...bySignal })
        const launched = browser
        t.atEnd(() => launched.close())
      }
      const context = await browser.newContext({ viewport, locale: 'en-US' })
      page = await context.newPage()
      consoleLines = []
      page.on('pageerror', (e) => {
        t.problems.push(`page error: ${e.message}`)
        consoleLines.push(`pageerror: ${e.message}`)
      })
      page.on('console', (m) => {
        if (m.type() !== 'warning' || consoleWarnings) consoleLines.push(`${m.type()}: ${m.text()}`)
        if (m.type() === 'error' && /Content Security Policy|Refused to/.test(m.text())) t.problems.push(m.text())
      })
      page.setDefaultTimeout(timeout)
      return { start, browser, context, page, problems: t.problems }
    },
  }

  const report = async (what, error) => {
    console.error(`${name} test ${what}:`, error)
    const picture = series ? t.shot('failure') : screenshot
    if (page && picture) await page.screenshot({ path: picture, fullPage: true }).catch(() => {})
    console.error('page console:\n' + consoleLines.slice(-40).join('\n'))
    if (page) console.error('page text:\n' + (await page.locator('body').innerText().catch(() => '')))
    for (const fn of explanations) {
      try {
        console.error(fn())
      } catch (e) {
        console.error(`(could not explain: ${e.message})`)
      }
    }
    apps.forEach((app, i) => {
      const run = apps.length > 1 ? ` (run ${i + 1})` : ''
      console.error(`application output${run}:\n` + app.lines.slice(-80).join('\n'))
    })
  }
  let ending = null
  const end = () =>
    (ending ??= (async () => {
      clearTimeout(deadline)
      while (endings.length) {
        try {
          await endings.pop()()
        } catch (e) {
          console.warn(`${name} test: could not end cleanly: ${e.message}`)
        }
      }
    })())
  // Out of time or told to stop: whatever the body still waits for, end everything and leave.
  let abandoned = false
  const abandon = async (what, error) => {
    failed = true
    if (abandoned) return
    abandoned = true
    const leave = setTimeout(() => process.exit(1), ENDING_MS)
    await Promise.race([report(what, error).catch(() => {}), new Promise((r) => setTimeout(r, REPORT_MS))])
    await end()
    clearTimeout(leave)
    process.exit(1)
  }
  const deadline = setTimeout(() => abandon('ran out of time', `no end within ${deadlineMs} ms`), deadlineMs)
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.once(signal, () => abandon('was stopped', signal))
  // A rejection no step awaits (a page's event handler, say) fails the test as it would
  // without this, but after the ending.
  process.on('unhandledRejection', (e) => abandon('failed', e))
  process.on('uncaughtException', (e) => abandon('failed', e))

  try {
    await body(t)
    console.log(`${name} test: passed`)
  } catch (e) {
    failed = true
    // Given up already: the body only failed for what the ending took from under it.
    if (!abandoned) await report('failed', e)
  } finally {
    await end()
  }
  process.exit(failed ? 1 : 0)
}
