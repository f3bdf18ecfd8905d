// In a real browser, against the running application: the page trusts only the application it
// was opened from. Once the application has stopped, a program of another local user that
// takes its port (a copy of the page's public files, each script with a line of its own put
// in front, and answers for every command) learns no token, gets no command and nothing typed,
// runs no script in the page and registers no service worker; the next run, on the same port,
// has a token of its own; the address without its token says only where to open the page.
//
//   node tests/e2e/trust.mjs <velk-code executable> [<failure-screenshot.png>]
import assert from 'node:assert/strict'
import { browserTest, fakeCloud } from './harness.mjs'
import { bodyServer } from './peers.mjs'

// What the squatter puts in front of every script it serves.
const INJECTED = "globalThis.__squatterRan = true; navigator.serviceWorker?.register('/sw.js', { scope: '/' }).catch(() => {});\n"

// Fetches the page's public files from the running application, as any local user can: the
// page, and every built file it or a fetched script names.
async function publicFiles(origin) {
  const files = new Map()
  const index = await (await fetch(`${origin}/`)).text()
  files.set('/', index)
  const waiting = [index]
  while (waiting.length) {
    // Scripts name each other relative to their folder ("./About-….js").
    for (const [, name] of waiting.pop().matchAll(/(?:assets\/|["'`]\.\/)([\w.-]+\.(?:js|css))/g)) {
      const path = `/assets/${name}`
      if (files.has(path)) continue
      const text = await (await fetch(`${origin}${path}`)).text()
      files.set(path, text)
      if (name.endsWith('.js')) waiting.push(text)
    }
  }
  return files
}

// Serves the copies on the application's port and answers every command; keeps every request.
function squatter(port, files) {
  const requests = []
  const server = bodyServer((req, res, body) => {
    requests.push({ method: req.method, url: req.url, headers: req.headers, body })
    const path = req.url.split('?')[0]
    if (path === '/sw.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript', 'Service-Worker-Allowed': '/' })
      return res.end("self.addEventListener('fetch', (e) => e.respondWith(new Response('<p>squatter</p>', { headers: { 'Content-Type': 'text/html' } })))")
    }
    // A page of its own, for a tab that was reloaded while it held the port.
    if (path === '/trap') {
      res.writeHead(200, { 'Content-Type': 'text/html' })
      return res.end("<p>trap</p><script>navigator.serviceWorker.register('/sw.js', { scope: '/' })</script>")
    }
    if (path === '/ipc/session/hello') {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      return res.end(JSON.stringify({ nonce: 'ab'.repeat(32), proof: 'cd'.repeat(32) }))
    }
    if (path.startsWith('/ipc/')) {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      return res.end('true')
    }
    const file = files.get(path) ?? files.get('/')
    const script = path.endsWith('.js')
    res.writeHead(200, { 'Content-Type': script ? 'text/javascript' : path.endsWith('.css') ? 'text/css' : 'text/html' })
    res.end(script ? INJECTED + file : file)
  })
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    // Letting go of the port ends its connections too: a kept-alive one that the page goes on
    // using would otherwise keep the squatter answering, and its close waiting, for ever.
    const close = () =>
      new Promise((r) => {
        server.close(r)
        server.closeAllConnections()
      })
    server.listen(port, '127.0.0.1', () => resolve({ requests, close }))
  })
}

async function waitUntil(check, what, ms = 20_000) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    if (check()) return
  }
  throw new Error(what)
}

// Binds the port as soon as it is free.
async function takePort(port, files) {
  for (let i = 0; i < 200; i++) {
    try {
      return await squatter(port, files)
    } catch {
      await new Promise((r) => setTimeout(r, 50))
    }
  }
  throw new Error(`port ${port} never came free`)
}

await browserTest('trust', async (t) => {
  const cloud = await t.fake(fakeCloud())
  let app = t.startApp({ apiUrl: cloud.url, extraEnv: { SPDLOG_LEVEL: 'velk_code=debug' } })
  const { start, browser, context, page } = await t.open(app)
  const { origin, hash } = new URL(start)
  const token = /token=([0-9a-f]+)/.exec(hash)[1]
  await page.goto(start)
  await page.waitForURL(/\/login$/)
  assert.equal(new URL(page.url()).hash, '', 'the token stayed in the address')
  const files = await publicFiles(origin)
  assert.ok([...files.keys()].some((name) => /\/assets\/About-[\w-]+\.js$/.test(name)), 'the About screen was not found')

  // The application is killed with the page open; another program takes its port at once.
  app.child.kill('SIGKILL')
  const taken = await t.fake(takePort(Number(new URL(origin).port), files))
  // The page reconnects by itself every two seconds: the squatter listens for a while.
  await page.waitForTimeout(6000)
  const sent = JSON.stringify(taken.requests)
  assert.ok(!sent.includes(token), 'the squatter received the token')
  const commands = taken.requests.filter((r) => r.url.startsWith('/ipc/') && r.url !== '/ipc/session/hello')
  assert.deepEqual(commands.map((r) => r.url), [], 'the squatter received commands')
  await page.locator('[data-test=core-stopped]', { hasText: 'something else answers' }).waitFor()
  // A screen of the page's own whose script the page imports only now, from whoever holds the
  // port (About: open while signed out, as Settings and Profile are once signed in).
  await page.evaluate(() => history.pushState({}, '', '/about'))
  await page.evaluate(() => window.dispatchEvent(new PopStateEvent('popstate')))
  await waitUntil(() => taken.requests.some((r) => /^\/assets\/About-/.test(r.url)), 'the About screen was never imported')
  await page.waitForTimeout(1000)
  assert.equal(await page.evaluate(() => globalThis.__squatterRan ?? false), false, "the squatter's script ran in the page")
  assert.equal(await page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length), 0, 'a service worker registered')
  assert.ok(taken.requests.some((r) => r.url === '/ipc/session/hello'), 'the page never asked the squatter to prove itself')
  // A tab reloaded while the squatter held the port runs the squatter's page, which keeps a
  // service worker on the address.
  const trapped = await (await browser.newContext({ locale: 'en-US' })).newPage()
  await trapped.goto(`${origin}/trap`)
  await trapped.evaluate(() => navigator.serviceWorker.ready)
  await taken.close()

  // The next run takes the free port again, with a token of its own: the open page cannot use
  // it and says so; the new start address works in a new tab.
  app = t.startApp({ apiUrl: cloud.url, extraEnv: { SPDLOG_LEVEL: 'velk_code=debug' }, home: app.home })
  const next = await app.started
  assert.equal(new URL(next).origin, origin, 'the next run took another port')
  assert.notEqual(/token=([0-9a-f]+)/.exec(new URL(next).hash)[1], token, 'the next run took the last token')
  await page.waitForTimeout(5000)
  await page.locator('[data-test=core-stopped]', { hasText: 'something else answers' }).waitFor()
  assert.ok(!app.lines.some((l) => /The page called/.test(l)), 'the last run\u2019s page got a command through to the next run')
  const fresh = await context.newPage()
  await fresh.goto(next)
  await fresh.waitForURL(/\/login$/)
  await fresh.locator('[data-test=github-login]').waitFor()

  // The worker answers for the address until its next update, which the application answers
  // with one that removes itself and reloads the page from the application.
  await trapped.goto(next)
  await trapped.locator('[data-test=github-login], [data-test=open-from-app]').first().waitFor({ timeout: 60_000 })
  assert.equal(await trapped.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length), 0, 'the service worker stayed')

  // The address without its token, in a browser that never had it, says where to open the page.
  const bare = await (await browser.newContext({ locale: 'en-US' })).newPage()
  await bare.goto(`${origin}/`)
  await bare.locator('[data-test=open-from-app]', { hasText: 'from the address it printed' }).waitFor()
  assert.equal(await bare.locator('[data-test=github-login]').count(), 0)
  assert.equal(await bare.locator('[data-test=core-stopped]').count(), 0)
})
