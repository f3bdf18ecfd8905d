// In a real browser, against the running application and a loopback cloud with a team's volume
// and a real network's faults: an editor switches projects back and forth, one project's replies
// are slow, a request is never answered, the service is stopped and started, the user signs out
// while it is down and calls off a GitHub sign-in whose browser tab went away.
//
//   node tests/e2e/resilience.mjs <velk-code executable> [<failure-screenshot.png>]
import { chmodSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { browserTest } from './harness.mjs'
import { busyCloud, connectExtension, editorProject as project, projectIntents } from './peers.mjs'

const alpha = projectIntents('alpha', 3, 540)
const beta = projectIntents('beta', 2, 12)
const gamma = projectIntents('gamma', 1, 4)
const delta = projectIntents('delta', 2, 30)

await browserTest('resilience', async (t) => {
  const cloud = await t.fake(busyCloud([alpha, beta, gamma, delta]))
  // A browser for the GitHub sign-in that follows the authorization address, unless told to
  // stay away (a tab the user closed).
  const bin = t.tempDir('resilience')
  const noBrowser = join(bin, 'no-browser')
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\n[ -e '${noBrowser}' ] && exit 0\ncurl -s -o /dev/null "$1" &\nexit 0\n`)
  chmodSync(join(bin, 'xdg-open'), 0o755)
  const app = t.startApp({ apiUrl: cloud.url, extraEnv: { PATH: `${bin}:${process.env.PATH}` } })
  const { start, page } = await t.open(app)
  // Resolves once every engine request the page has sent so far has its answer in the page: a
  // request is answered at once, or given a ticket whose answer the page then collects (or
  // calls off).
  let sending = 0
  const tickets = new Set()
  const collected = new Set() // may finish before its ticket is read from the first answer
  let quietWaiters = []
  const ticketOf = (r, kind) => new RegExp(`/ipc/${kind}/([0-9a-f]+)$`).exec(r.url())?.[1]
  const check = () => {
    if (sending === 0 && tickets.size === 0) for (const w of quietWaiters.splice(0)) w()
  }
  page.on('request', (r) => r.url().includes('/ipc/send_message') && sending++)
  page.on('requestfinished', async (r) => {
    const response = await r.response()
    if (r.url().includes('/ipc/send_message')) {
      const ticket = response?.status() === 202 ? response.headers()['x-ticket'] : undefined
      if (ticket && !collected.has(ticket)) tickets.add(ticket)
      sending--
    } else if ((ticketOf(r, 'answer') && response?.status() !== 202) || ticketOf(r, 'cancel')) {
      const ticket = ticketOf(r, 'answer') ?? ticketOf(r, 'cancel')
      tickets.delete(ticket)
      collected.add(ticket)
    }
    check()
  })
  page.on('requestfailed', (r) => {
    if (r.url().includes('/ipc/send_message')) sending--
    check()
  })
  const settled = () => new Promise((resolve) => (sending === 0 && tickets.size === 0 ? resolve() : quietWaiters.push(resolve)))

  // The page's clock runs as usual; the hung request below moves it on instead of waiting.
  await page.clock.install()
  await page.clock.resume()

  await page.goto(start)
  await page.waitForURL(/\/login$/)
  await page.click('[data-test=github-login]')
  await page.waitForURL((url) => url.pathname === '/')
  await page.locator('[data-test=account]', { hasText: 'Ana' }).waitFor()

  const editor = await t.peer(connectExtension(app.home))
  // Home follows the editor's project in place; the lists are on the project screen.
  await page.click('[data-nav=project]')
  await page.waitForURL(/\/project$/)
  const open = async (word) => {
    editor.send({ flow: 'res', domain: 'code', action: 'active-path', quv: '0', data: project(word) })
    await page.locator('[data-test=project-root]', { hasText: `demo/${word}` }).waitFor()
  }
  const team = page.locator('[data-test=team-intents]')
  const history = page.locator('[data-test=history]')
  const alphaShown = async () => {
    await team.locator('h2', { hasText: `Team Intents (${alpha.active.length})` }).waitFor()
    await team.locator('li', { hasText: 'alpha active 0' }).waitFor()
    await history.locator('h2', { hasText: 'History (540)' }).waitFor()
    await history.locator('[data-test=history-row]', { hasText: 'alpha closed 0' }).waitFor()
  }
  // 1. To another project and back within 10 s: the lists of the first are there again.
  await open('alpha')
  await alphaShown()
  // The History pane reaches down to the window's foot, and holds rows enough to scroll (which
  // loads the rest): a first page shorter than the pane leaves no band, and no history out of reach.
  await page.waitForFunction(() => {
    const pane = document.querySelector('[data-test=history]')
    return pane && pane.scrollHeight > pane.clientHeight
  }, null, { timeout: 10_000 }).catch(() => undefined)
  const pane = await history.evaluate((e) => ({ bottom: e.getBoundingClientRect().bottom, window: innerHeight, scrolls: e.scrollHeight > e.clientHeight }))
  assert.ok(pane.window - pane.bottom <= 48, `the History pane ends ${Math.round(pane.window - pane.bottom)} px above the window's foot`)
  assert.ok(pane.scrolls, 'the History pane holds too few of its 540 rows to scroll to the others')
  await open('beta')
  await open('alpha')
  await alphaShown()

  // 2. The other project's replies are slow; back here before they come. They are dropped: no
  // intent of the other project under this header, and this project's history is asked for.
  cloud.slow('beta', 2500)
  await open('beta')
  await open('alpha')
  await settled()
  await alphaShown()
  assert.equal(await team.locator('li', { hasText: 'beta' }).count(), 0, 'an intent of the other project is listed')
  assert.equal(await history.locator('[data-test=history-row]', { hasText: 'beta' }).count(), 0)

  // 3. Every reply of the service takes 30 s, slow but within what the core waits for: a new
  // project's lists come once their replies do, and once the page has all its answers no
  // failure is left on the screen.
  await settled()
  await cloud.idle()
  cloud.slowAll(30_000)
  await open('delta')
  await team.locator('li', { hasText: 'delta active 0' }).waitFor({ timeout: 120_000 })
  await history.locator('[data-test=history-row]', { hasText: 'delta closed 0' }).waitFor({ timeout: 120_000 })
  await page.locator('[data-tab=features]', { hasText: 'Features: 20' }).waitFor({ timeout: 120_000 })
  await settled()
  await team.locator('h2', { hasText: `Team Intents (${delta.active.length})` }).waitFor()
  await history.locator('h2', { hasText: `History (${delta.history.length})` }).waitFor()
  assert.equal(await page.locator('[data-test=load-failure]').count(), 0, 'a failure is left on the screen')
  assert.equal(await page.locator('.p-toast-message-error').count(), 0, 'an error notice is left on the screen')
  cloud.quick()
  await cloud.idle()

  // 4. A search the service takes and never answers ends with a message.
  cloud.hang('/v2/search')
  await page.fill('[data-test=search-bar] input[type=search]', 'never answered')
  await page.click('[data-test=search-bar] button[type=submit]')
  await page.locator('[data-test=search-results]', { hasText: 'Searching…' }).waitFor()
  // Meanwhile the hung call holds nothing else: an intent opens with its decisions, and Settings
  // shows this month's usage, which the core answers from what it holds.
  await page.click('[data-test=search-results] [title="Close search"]')
  await history.locator('[data-test=history-row]', { hasText: 'delta closed 19' }).click()
  await page.locator('[data-test=decision-list]', { hasText: 'decision of delta-h19' }).waitFor()
  await page.click('[data-test=back-to-intents]')
  await page.click('[data-test=settings]')
  await page.locator('[data-test=usage] strong', { hasText: /Token usage — \S/ }).waitFor()
  await page.click('[data-nav=project]')
  await team.locator('li', { hasText: 'delta active 0' }).waitFor()
  await page.fill('[data-test=search-bar] input[type=search]', 'never answered')
  await page.click('[data-test=search-bar] button[type=submit]')
  await page.locator('[data-test=search-results]', { hasText: 'Searching…' }).waitFor()
  await page.clock.fastForward(120_000)
  await page.locator('[data-test=search-results] [data-test=failure-sentence]', { hasText: 'did not answer in time' }).waitFor()
  cloud.release()
  await page.click('[data-test=search-results] [title="Close search"]')

  // 5. The service is down: a project's lists show the failure in words, with the technical
  // text behind Details, never an empty state; Retry works once it is back.
  await cloud.stop()
  await open('gamma')
  const failure = team.locator('[data-test=load-failure]')
  await failure.locator('[data-test=failure-sentence]', { hasText: "Velk Code can't reach its service." }).waitFor()
  await history.locator('[data-test=load-failure]').waitFor()
  assert.equal(await team.getByText('No active intents').count(), 0)
  assert.equal(await history.getByText('No history available').count(), 0)
  // Counts the page could not ask for are unknown, not zero.
  await page.locator('[data-tab=intents]', { hasText: 'Intents: ?' }).waitFor()
  await page.locator('[data-tab=features]', { hasText: 'Features: ?' }).waitFor()
  assert.equal(await team.locator('h2').innerText(), 'Team Intents')
  // Orchestration says the same of the project's active intents and locks, never "none".
  await page.click('[data-nav=orchestration]')
  await page.waitForURL(/\/orchestration$/)
  await page.click('[data-scope=current]')
  await page.locator('[data-test=active-intents] [data-test=load-failure]').waitFor()
  await page.locator('[data-test=active-locks] [data-test=load-failure]').waitFor()
  assert.equal(await page.getByText('No active intents on this repo.').count(), 0, 'an outage reads as no active intents')
  await page.click('[data-nav=project]')
  await page.waitForURL(/\/project$/)
  assert.doesNotMatch(await failure.innerText(), /127\.0\.0\.1/)
  await failure.locator('[data-test=failure-details-toggle]').click()
  assert.match(await failure.locator('[data-test=failure-details]').innerText(), /127\.0\.0\.1/)
  await cloud.start()
  await failure.locator('[data-test=retry]').click()
  await team.locator('li', { hasText: 'gamma active 0' }).waitFor()
  await history.locator('[data-test=load-failure] [data-test=retry]').click()
  await history.locator('[data-test=history-row]', { hasText: 'gamma closed 0' }).waitFor()

  // 6. Signing out while the service is down signs out, says the service was not told, and
  // the core holds no sign-in after it.
  await cloud.stop()
  await page.click('[data-test=account]')
  await page.waitForURL(/\/profile$/)
  await page.click('[data-test=sign-out]')
  await page.waitForURL(/\/login$/)
  await page.getByText('Signed out on this computer').waitFor()
  assert.equal(await page.getByText('Some extension data may remain').count(), 0, 'a residual-data warning after a clean wipe')
  await page.reload()
  await page.waitForURL(/\/login$/)
  await page.click('[data-nav=project]').catch(() => {})
  await page.waitForURL(/\/login$/)

  // 7. The browser tab of a GitHub sign-in went away: Cancel gives the button back.
  await cloud.start()
  writeFileSync(noBrowser, '')
  await page.click('[data-test=github-login]')
  await page.locator('[data-test=github-login]', { hasText: 'Waiting for GitHub in your browser' }).waitFor()
  await page.click('[data-test=github-cancel]')
  await page.locator('[data-test=github-login]:not([disabled])', { hasText: 'Login with GitHub' }).waitFor()
  assert.equal(await page.locator('[data-test=github-cancel]').count(), 0)
  // The core stopped waiting: a new sign-in goes through at once.
  rmSync(noBrowser)
  await page.click('[data-test=github-login]')
  await page.waitForURL((url) => url.pathname === '/')

  // 8. The application itself stops: the page says so, not that the service is out of reach.
  assert.equal(await page.locator('[data-test=core-stopped]').count(), 0)
  app.child.kill('SIGKILL')
  await page.locator('[data-test=core-stopped]', { hasText: 'Velk Code itself has stopped' }).waitFor()
  await page.click('[data-nav=project]').catch(() => {})
  assert.equal(await page.getByText("Velk Code can't reach its service.").count(), 0)
})
