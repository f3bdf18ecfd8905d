// How fast the page starts, against pages served the same way in the same run:
//  - the sign-in button: the application's page against a page with one button, served over
//    loopback with the headers and the Brotli coding the core gives its own files;
//  - a large project screen (a signed-in user, a project an editor made current, 540 closed and
//    3 open intents, 520 features): the application's project screen against a page that asks
//    the same fake cloud for the same lists through the same kind of server and draws the same
//    rows.
// Each round opens every page once in a fresh browser context (nothing cached), in turn, the
// order alternating between rounds, and the medians are printed. Asserts nothing.
//
//   node bench/signin_button.mjs [--rounds N] <velk-code> [<another velk-code> ...]
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import http from 'node:http'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { brotliCompressSync, constants } from 'node:zlib'
import { createRequire } from 'node:module'

const here = fileURLToPath(new URL('.', import.meta.url))
const { chromium } = createRequire(join(here, '../frontend/package.json'))('playwright-core')
const { CHROMIUM_ARGS, fakeCloud, startApp } = await import(join(here, '../frontend/tests/e2e/harness.mjs'))
const { measureStart, median } = await import(join(here, '../frontend/tests/e2e/firstpaint.mjs'))
const { busyCloud, connectExtension, fakeBrowser, projectIntents } = await import(join(here, '../frontend/tests/e2e/peers.mjs'))

const args = process.argv.slice(2)
let rounds = 9
if (args[0] === '--rounds') {
  rounds = Number(args[1])
  args.splice(0, 2)
}
const executables = args.map((a) => resolve(a))
if (executables.length === 0 || executables.some((a) => !existsSync(a))) throw new Error(`no application at ${args.join(' ')}`)

// The policy of the application's page. Its name under .localhost is one the browser reaches
// on loopback by itself; Node's resolver does not know it.
function policyOf(start) {
  const url = new URL(start)
  return new Promise((resolve, reject) => {
    http
      .get({ host: '127.0.0.1', port: url.port, path: url.pathname, headers: { Host: url.host } }, (res) => {
        res.resume()
        resolve(res.headers['content-security-policy'] ?? '')
      })
      .on('error', reject)
  })
}

const brotli = (text) => brotliCompressSync(text, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } })

// A page whose one script is `script`, with the policy, caching and coding of the core's answers
// (copied from the first application's own answer); `route` answers other paths.
async function pageServer(policyOf, script, route = () => false) {
  const coded = brotli(script)
  const server = http.createServer((req, res) => {
    if (route(req, res)) return
    if (req.url.startsWith('/assets/one.js')) {
      res.writeHead(200, {
        'Content-Type': 'text/javascript',
        'Content-Encoding': 'br',
        'Content-Length': coded.length,
        'Cache-Control': 'public, max-age=31536000, immutable',
        Vary: 'Accept-Encoding',
        'X-Content-Type-Options': 'nosniff',
      })
      return res.end(coded)
    }
    const nonce = Math.random().toString(36).slice(2)
    const page = `<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>Velk Code</title><script type="module" crossorigin src="/assets/one.js" nonce="${nonce}"></script></head><body><div id="app"></div></body></html>`
    res.writeHead(200, {
      'Content-Type': 'text/html',
      'Content-Length': Buffer.byteLength(page),
      'Content-Security-Policy': policyOf(nonce),
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
    })
    res.end(page)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) }
}

const ONE_BUTTON = `const b = document.createElement('button')
b.dataset.test = 'github-login'
b.textContent = 'Sign in with GitHub'
document.getElementById('app').append(b)
`

// The project screen without the application: the same lists, asked for at once, as rows.
const PROJECT_PAGE = `const app = document.getElementById('app')
const list = (test, rows, item) => {
  const section = document.createElement('section')
  section.dataset.test = test
  const ul = document.createElement('ul')
  for (const r of rows) {
    const li = document.createElement('li')
    if (item) li.dataset.test = item
    const b = document.createElement('button')
    b.textContent = r.title + ' · ' + r.status + ' · ' + new Date(r.createdAt).toLocaleDateString()
    li.append(b)
    ul.append(li)
  }
  section.append(ul)
  app.append(section)
}
const ask = (path) => fetch('/cloud' + path).then((r) => r.json())
const origin = encodeURIComponent('git@github.com:team/alpha.git')
const [team, history, features] = await Promise.all([
  ask('/intents?origin=' + origin + '&status=active&limit=50'),
  ask('/intents?origin=' + origin + '&excludeStatus=active&limit=20&offset=0'),
  ask('/features/count?origin=' + origin),
])
const tabs = document.createElement('nav')
tabs.textContent = 'Intents: ' + history.totalCount + ' Features: ' + features.count
app.append(tabs)
list('team-intents', team.intents)
list('history', history.intents, 'history-row')
`

// Records, inside the page, the moment the project screen shows its open intents and the first
// page of its history.
const WATCH_PROJECT = () => {
  const seen = () => {
    if (window.__projectAt !== undefined) return true
    if (document.querySelectorAll('[data-test=team-intents] li').length < 3) return false
    if (document.querySelectorAll('[data-test=history-row]').length < 20) return false
    window.__projectAt = performance.now()
    return true
  }
  new MutationObserver((_, observer) => {
    if (seen()) observer.disconnect()
  }).observe(document, { childList: true, subtree: true, attributes: true })
}

async function measureProject(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'en-US' })
  try {
    const page = await context.newPage()
    await page.addInitScript(WATCH_PROJECT)
    await page.goto(url)
    await page.waitForFunction(() => window.__projectAt !== undefined, null, { timeout: 60_000 })
    return await page.evaluate(() => window.__projectAt)
  } finally {
    await context.close()
  }
}

function report(title, targets, results, baseName) {
  const base = median(results[targets.length - 1])
  console.log(`${title}:`)
  targets.forEach((target, i) => {
    const value = median(results[i])
    const ratio = target.name === baseName ? '' : ` (${(value / base).toFixed(1)}x the ${baseName})`
    console.log(`  ${target.name}: median of ${rounds}: ${value.toFixed(0)} ms${ratio}`)
    console.log(`    each run: ${results[i].map((r) => r.toFixed(0)).join(', ')}`)
  })
}

let browser
const closers = []
try {
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS })

  // The sign-in button.
  {
    const cloud = await fakeCloud()
    closers.push(() => cloud.close())
    const apps = executables.map((exe) => startApp(exe, { apiUrl: cloud.url }))
    closers.push(() => Promise.all(apps.map((a) => a.stop())))
    const starts = await Promise.all(apps.map((a) => a.started))
    const policy = await policyOf(starts[0])
    const nonce = /'nonce-([^']+)'/.exec(policy)?.[1]
    const page = await pageServer((n) => (nonce ? policy.replaceAll(nonce, n) : policy), ONE_BUTTON)
    closers.push(() => page.close())
    const targets = [...executables.map((exe, i) => ({ name: exe, url: starts[i] })), { name: 'one-button page', url: page.url }]
    const results = targets.map(() => [])
    for (let round = 0; round < rounds; round++) {
      const order = targets.map((_, i) => i)
      if (round % 2) order.reverse()
      for (const i of order) results[i].push((await measureStart(browser, targets[i].url)).signInButton)
    }
    report('sign-in button', targets, results, 'one-button page')
    for (const close of closers.splice(0).reverse()) await close()
  }

  // A large project screen.
  {
    const alpha = projectIntents('alpha', 3, 540)
    alpha.features = Array.from({ length: 520 }, (_, n) => ({ id: `alpha-f${n}`, level: 'feature', title: `alpha feature ${n}` }))
    const cloud = await busyCloud([alpha])
    closers.push(() => cloud.close())
    const work = mkdtempSync(join(tmpdir(), 'velk-bench-start-'))
    closers.push(() => rmSync(work, { recursive: true, force: true }))
    const bin = fakeBrowser(join(work, 'bin'))
    const apps = executables.map((exe) => startApp(exe, { apiUrl: cloud.url, extraEnv: { PATH: `${bin}:${process.env.PATH}` } }))
    closers.push(() => Promise.all(apps.map((a) => a.stop())))
    const starts = await Promise.all(apps.map((a) => a.started))
    const project = { root: '/work/demo/alpha', name: 'alpha', origin: 'git@github.com:team/alpha.git', branch: 'main', branches: ['main'], users: [], tree: [] }
    // Each application: signed in once, with the project made current by an editor extension.
    for (const [i, app] of apps.entries()) {
      const context = await browser.newContext()
      const page = await context.newPage()
      await page.goto(starts[i])
      await page.click('[data-test=github-login]')
      await page.waitForURL((url) => url.pathname !== '/login')
      await context.close()
      const extension = await connectExtension(app.home)
      closers.push(() => extension.socket.destroy())
      extension.send({ flow: 'res', domain: 'code', action: 'active-path', quv: '0', data: project })
    }
    const policy = await policyOf(starts[0])
    const nonce = /'nonce-([^']+)'/.exec(policy)?.[1]
    const cloudUrl = new URL(cloud.url)
    // The plain page asks the same cloud through its own server, as the page asks the core.
    const forward = (req, res) => {
      if (!req.url.startsWith('/cloud/')) return false
      const to = http.request({ host: cloudUrl.hostname, port: cloudUrl.port, path: `/v2${req.url.slice('/cloud'.length)}`, method: req.method }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers)
        answer.pipe(res)
      })
      to.on('error', () => res.destroy())
      req.pipe(to)
      return true
    }
    const page = await pageServer((n) => (nonce ? policy.replaceAll(nonce, n) : policy), PROJECT_PAGE, forward)
    closers.push(() => page.close())
    const projectUrl = (start) => {
      const url = new URL(start)
      url.pathname = '/project'
      return url.href
    }
    const targets = [...executables.map((exe, i) => ({ name: exe, url: projectUrl(starts[i]) })), { name: 'plain project page', url: page.url }]
    const results = targets.map(() => [])
    for (let round = 0; round < rounds; round++) {
      const order = targets.map((_, i) => i)
      if (round % 2) order.reverse()
      for (const i of order) results[i].push(await measureProject(browser, targets[i].url))
    }
    report('large project screen', targets, results, 'plain project page')
  }
} finally {
  await browser?.close().catch(() => {})
  for (const close of closers.reverse()) await close()
}
