// In a real browser, against the running application: two users sign in one after the other
// while the cloud is slow, an editor signs out, and the sign-out address is typed in. Nothing of
// the first user's session reaches the second user's screens, and the notices say what
// happened. A sign-in or GitHub link the service drops is told in the user's words.
//
//   node tests/e2e/session.mjs <velk-code executable> [<failure-screenshot.png>]
import assert from 'node:assert/strict'
import { browserTest } from './harness.mjs'
import { bodyServer, connectEditor, connectExtension, editorProject, signInTokens } from './peers.mjs'

// A cloud whose GitHub sign-ins give the next user of `users` each time, and whose intents
// carry the name of the user they were asked for. Intent lists can be slowed down, and the
// start of a GitHub sign-in or link answered by closing the connection.
function sessionCloud(users) {
  let signIns = 0
  let slowMs = 0
  let dropStart = false
  let linked = null
  let inflight = 0
  const idleWaiters = []
  const nameOfToken = (req) => /^Bearer access-(\w+)-/.exec(req.headers.authorization ?? '')?.[1] ?? 'nobody'
  const route = (req, url, body) => {
    const path = url.pathname
    if (req.method === 'POST' && path === '/v2/auth/github/start') {
      const { redirectUri, state } = JSON.parse(body || '{}')
      return [200, { url: `${redirectUri}?code=gh-code&state=${encodeURIComponent(state)}` }]
    }
    if (req.method === 'POST' && path === '/v2/auth/github') {
      const user = users[signIns++ % users.length]
      const n = signIns
      return [200, {
        user: { _id: user.toLowerCase(), email: `${user.toLowerCase()}@example.com`, name: user },
        tokens: signInTokens(`${user.toLowerCase()}-${n}`),
      }]
    }
    if (req.method === 'POST' && path === '/v2/auth/logout') return [200, {}]
    if (req.method === 'POST' && path === '/v2/github/link/start') {
      const { redirectUri, state } = JSON.parse(body || '{}')
      return [200, { url: `${redirectUri}?code=gh-link&state=${encodeURIComponent(state)}` }]
    }
    if (req.method === 'POST' && path === '/v2/github/link') {
      linked = { login: 'ana-gh', linkedAt: '2026-01-02T00:00:00Z' }
      return [200, { github: linked }]
    }
    if (req.method === 'DELETE' && path === '/v2/github/link') {
      linked = null
      return [200, {}]
    }
    if (path === '/v2/github/link') return [200, linked ? { linked: true, github: linked } : { linked: false }]
    if (req.method === 'POST' && path === '/v2/intents/active-multi') return [200, { projects: [] }]
    if (path === '/v2/intents') {
      const word = /team\/(\w+)/.exec(url.searchParams.get('origin') ?? '')?.[1] ?? 'none'
      const who = nameOfToken(req)
      const active = url.searchParams.get('status') === 'active' || !url.searchParams.get('excludeStatus')
      const title = `${who} ${word} ${active ? 'active' : 'closed'} 0`
      return [200, { intents: [{ id: `${who}-${word}-${active ? 'a' : 'h'}0`, title, status: active ? 'active' : 'done', createdAt: '2026-01-01T00:00:00Z' }], totalCount: 1 }]
    }
    return [404, { message: 'not here' }]
  }
  const server = bodyServer((req, res, body) => {
    const url = new URL(req.url, 'http://x')
    if (dropStart && /^\/v2\/(auth\/github|github\/link)\/start$/.test(url.pathname)) return void req.socket.destroy()
    const [status, value] = route(req, url, body)
    inflight++
    setTimeout(() => {
      inflight--
      res.writeHead(status, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify(value))
      if (inflight === 0) for (const w of idleWaiters.splice(0)) w()
    }, url.pathname === '/v2/intents' ? slowMs : 0)
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/v2`,
        slowIntents: (ms) => (slowMs = ms),
        dropSignInStart: (drop) => (dropStart = drop),
        idle: () => new Promise((r) => (inflight === 0 ? r() : idleWaiters.push(r))),
        close: () => new Promise((r) => server.close(r)),
      })
    })
  })
}

const project = (word, teammate) => editorProject(word, [{ _id: teammate, alias: teammate, email: `${teammate}@example.com` }])

await browserTest('session', async (t) => {
  const cloud = await t.fake(sessionCloud(['Ana', 'Bo', 'Ana']))
  const app = t.startApp({ apiUrl: cloud.url, extraEnv: { PATH: `${t.fakeBrowser()}:${process.env.PATH}` } })
  const { start, page } = await t.open(app)
  // Every notice the page shows, in order, kept across reloads.
  const notices = []
  await page.exposeFunction('noticeShown', (text) => notices.push(text))
  await page.addInitScript(() => {
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (!(node instanceof Element)) continue
          for (const summary of [...(node.matches('.p-toast-summary') ? [node] : []), ...node.querySelectorAll('.p-toast-summary')]) {
            window.noticeShown(summary.textContent.trim())
          }
        }
      }
    }).observe(document, { childList: true, subtree: true })
  })
  const noticesOf = (text) => notices.filter((n) => n === text).length
  const signInWithGithub = async (name) => {
    await page.waitForURL(/\/login$/)
    await page.click('[data-test=github-login]')
    await page.waitForURL((url) => url.pathname === '/')
    await page.locator('[data-test=account]', { hasText: name }).waitFor()
  }

  await page.goto(start)
  await signInWithGithub('Ana')
  await page.waitForFunction(() => document.querySelector('.p-toast-summary')?.textContent?.includes('Logged in.'))
  assert.equal(noticesOf('Logged in.'), 1, 'one notice for the sign-in')

  // 1. A page load learns who is signed in; that is no sign-in to announce. (The waits give
  // what would come late the time to come.)
  await page.reload()
  await page.locator('[data-test=account]', { hasText: 'Ana' }).waitFor()
  await cloud.idle()
  await page.waitForTimeout(1000)
  assert.equal(noticesOf('Logged in.'), 1, '"Logged in." at a page load')

  // 2. Ana's project is current, with its teammate; then she moves to another project, whose
  // lists are slow, and signs out before they come. Bo signs in.
  const editor = await t.peer(connectExtension(app.home))
  await page.click('[data-nav=project]')
  editor.send({ flow: 'res', domain: 'code', action: 'active-path', quv: '0', data: project('alpha', 'ana-teammate') })
  await page.locator('[data-test=project-root]', { hasText: 'demo/alpha' }).waitFor()
  await page.locator('[data-test=team-intents] li', { hasText: 'ana alpha active 0' }).waitFor()
  cloud.slowIntents(3000)
  editor.send({ flow: 'res', domain: 'code', action: 'active-path', quv: '0', data: project('beta', 'ana-teammate') })
  await page.locator('[data-test=project-root]', { hasText: 'demo/beta' }).waitFor()
  await page.click('[data-test=account]')
  await page.waitForURL(/\/profile$/)
  await page.click('[data-test=sign-out]')
  await signInWithGithub('Bo')
  await cloud.idle()
  await page.waitForTimeout(500)

  // Nothing of Ana's: no project, no teammate, none of her intents, however late they came.
  await page.click('[data-nav=project]')
  await page.waitForURL(/\/project$/)
  await page.locator('[data-test=no-project]').waitFor()
  const shown = await page.locator('body').innerText()
  for (const of of ['demo/alpha', 'demo/beta', 'ana-teammate', 'ana alpha', 'ana beta']) {
    assert.ok(!shown.includes(of), `Bo's screen shows Ana's "${of}"`)
  }
  // Bo's own answers are shown.
  cloud.slowIntents(0)
  editor.send({ flow: 'res', domain: 'code', action: 'active-path', quv: '0', data: project('gamma', 'bo-teammate') })
  await page.locator('[data-test=team-intents] li', { hasText: 'bo gamma active 0' }).waitFor()

  // 3. An editor signs Bo out on purpose: the page says so, once, and never "Session expired".
  const vscode = await t.peer(connectEditor(app.home))
  const before = noticesOf('You have been logged out.')
  await vscode.request('auth', 'logout', {})
  await page.waitForURL(/\/login$/)
  await page.waitForFunction(() => [...document.querySelectorAll('.p-toast-summary')].some((e) => e.textContent.includes('logged out')))
  await page.waitForTimeout(500)
  assert.equal(noticesOf('You have been logged out.') - before, 1, 'notices of the sign-out')
  assert.equal(noticesOf('Session expired'), 0, 'a deliberate sign-out called an expired session')

  // 4. The sign-out address signs out, at the core too.
  await signInWithGithub('Ana')
  await page.goto(new URL('/logout', start).href)
  await page.locator('[data-screen=logout] p', { hasText: 'You have been logged out.' }).waitFor()
  assert.equal(await page.locator('[data-test=account]', { hasText: 'Ana' }).count(), 0, 'the header still names Ana')
  await page.goto(new URL('/', start).href)
  await page.waitForURL(/\/login$/)

  // 5. The service drops the start of a GitHub sign-in: the page says so in the user's language,
  // the transport's own text only behind Details, and the button has the focus back.
  // Chosen in the page's own menu: an editor's choice could come before the reloaded page
  // listens for it.
  await page.locator('[data-test=language-button]').click()
  await page.locator('[data-lang=de]').click()
  await page.locator('[data-screen=login] p', { hasText: 'Sehen Sie' }).waitFor()
  cloud.dropSignInStart(true)
  await page.focus('[data-test=github-login]')
  await page.click('[data-test=github-login]')
  const failure = page.locator('[data-screen=login] [data-test=load-failure]')
  await failure.locator('[data-test=failure-sentence]', { hasText: 'Velk Code kann seinen Dienst nicht erreichen.' }).waitFor()
  assert.doesNotMatch(await page.locator('body').innerText(), /error sending request|Empty reply/)
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-test')), 'github-login')
  await failure.locator('[data-test=failure-details-toggle]').click()
  assert.match(await failure.locator('[data-test=failure-details]').innerText(), /auth\/github\/start/)
  cloud.dropSignInStart(false)

  // 6. The same for linking a GitHub account on the profile: the card says why in words, and
  // its button has the focus back.
  await signInWithGithub('Ana')
  await page.click('[data-test=account]')
  await page.waitForURL(/\/profile$/)
  const link = page.locator('[data-test=github-link]')
  await link.waitFor()
  cloud.dropSignInStart(true)
  await link.focus()
  await link.click()
  const card = page.locator('[data-test=github-card]')
  await card.locator('[data-test=failure-sentence]', { hasText: 'Velk Code kann seinen Dienst nicht erreichen.' }).waitFor()
  await page.waitForFunction(() => document.querySelector('[data-test=github-link]')?.getAttribute('aria-disabled') === null)
  assert.doesNotMatch(await card.innerText(), /error sending request|Empty reply/)
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-test') ?? document.activeElement?.tagName)
  assert.equal(await focused(), 'github-link')
  cloud.dropSignInStart(false)
  // Linked, the card's button is Unlink, which has the focus; unlinked, Link again.
  await link.click()
  await card.locator('[data-test=github-linked]').waitFor()
  assert.equal(await focused(), 'github-unlink', 'the focus after linking')
  await page.click('[data-test=github-unlink]')
  await link.waitFor()
  assert.equal(await focused(), 'github-link', 'the focus after unlinking')
})
