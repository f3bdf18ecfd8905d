// In a real browser: headless Chromium drives the front end served by the running application,
// which talks to a loopback fake of the cloud service. It signs in with GitHub, goes through
// the home screen, opens a project that an editor made current, reads its contributors,
// branches, files and an intent with its blocks and decisions, looks at the orchestration
// screen, changes settings, uses a fake extension's screen and settings, and signs out.
// A picture of each screen is written next to the given one.
//
//   node tests/e2e/browser.mjs <velk-code executable> <screenshot.png>
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import { startApp } from './harness.mjs'
import { PROJECT, connectEditor, connectExtension, fakeBrowser, screensCloud } from './peers.mjs'

const [executable, screenshot] = process.argv.slice(2)
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium'
if (!executable || !existsSync(executable)) throw new Error(`no application at ${executable}`)
if (!existsSync(chromiumPath)) throw new Error(`no Chromium at ${chromiumPath}`)

const deadline = setTimeout(() => {
  console.error('browser test: out of time')
  process.exit(1)
}, 280_000)

const shot = (name) => (screenshot ? screenshot.replace(/\.png$/, `-${name}.png`) : null)

const cloud = await screensCloud()
const bin = fakeBrowser(join(process.env.TMPDIR ?? '/tmp', `velk-e2e-bin-${process.pid}`))
const app = startApp(executable, { apiUrl: cloud.url, extraEnv: { PATH: `${bin}:${process.env.PATH}` } })
let browser
let page
const consoleLines = []
let failed = false
const sockets = []
try {
  const start = await app.started
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox', '--disable-gpu'] })
  page = await browser.newPage({ viewport: { width: 1280, height: 900 }, locale: 'en-US' })
  const problems = []
  page.on('pageerror', (e) => {
    problems.push(`page error: ${e.message}`)
    consoleLines.push(`pageerror: ${e.message}`)
  })
  page.on('console', (m) => {
    consoleLines.push(`${m.type()}: ${m.text()}`)
    if (m.type() === 'error' && /Content Security Policy|Refused to/.test(m.text())) problems.push(m.text())
  })
  page.setDefaultTimeout(30_000)
  const picture = async (name) => {
    const path = shot(name)
    if (path) await page.screenshot({ path, fullPage: true })
  }

  // Signed out: the guard leads to the GitHub sign-in, which completes in the fake browser.
  await page.goto(start)
  await page.waitForURL(/\/login$/)
  await picture('login')
  await page.click('[data-test=github-login]')
  await page.waitForURL((url) => url.pathname === '/')
  await page.locator('[data-test=account]', { hasText: 'Ana' }).waitFor()
  assert.ok(cloud.requests.some((r) => r.url === '/v2/auth/github'), 'the GitHub sign-in reached the cloud')

  // Home: the setup guide first, then the projects; the recent-project domain answers with an
  // error on this core, which the list shows as its error state.
  await page.locator('[data-test=setup-guide]').waitFor()
  await picture('setup-guide')
  for (let i = 0; i < 5; i++) await page.click('[data-test=setup-next]')
  await page.click('[data-test=setup-done]')
  await page.locator('[data-test=recent-projects]').waitFor()
  await page.click('[data-test=tab-workspace]')
  await page.locator('[data-test=workspace-tab]').waitFor()
  await page.click('[data-test=tab-projects]')
  await picture('home')

  // An editor and an extension connect; the extension's screen joins the Tools menu at once.
  sockets.push(await connectEditor(app.home))
  const extension = await connectExtension(app.home)
  sockets.push(extension)
  await page.locator('[data-nav=tools] button', { hasText: 'Fake board' }).waitFor()

  // The editor's active project opens the project screen.
  extension.send({ flow: 'res', domain: 'code', action: 'active-path', quv: '0', data: PROJECT })
  await page.waitForURL(/\/project$/)
  await page.locator('[data-test=project-root]', { hasText: 'work/demo/proj' }).waitFor()
  await page.locator('[data-test=directory-badge]', { hasText: 'GitHub directory' }).waitFor()
  await page.locator('[data-test=team-intents] li', { hasText: 'Cache the parser' }).waitFor()
  await page.locator('[data-test=history-row]', { hasText: 'Split the upload' }).waitFor()
  await picture('project-intents')

  await page.click('[data-test=team-intents] li >> text=Cache the parser')
  await page.locator('[data-test=intent-detail]').waitFor()
  await page.locator('[data-test=decision-list]', { hasText: 'No decisions recorded yet' }).waitFor()
  await page.click('[data-test=load-blocks]')
  await page.locator('[data-test=code-blocks]', { hasText: 'L3-5' }).waitFor()
  assert.match(await page.locator('[data-test=code-blocks]').innerText(), /1 block · 3 lines/)
  await picture('intent-detail')
  await page.click('[data-test=back-to-intents]')

  await page.click('[data-tab=contributors]')
  await page.locator('[data-test=contributors-panel]', { hasText: 'bo' }).waitFor()
  assert.match(await page.locator('[data-test=contributors-panel]').innerText(), /Carla Contributor With A\.\.\./)
  await picture('contributors')
  await page.click('[data-tab=branches]')
  await page.locator('[data-test=branches-panel]', { hasText: 'feature/cache' }).waitFor()
  await page.click('[data-tab=files]')
  await page.locator('[data-test=files-panel] .vk-tree-folder', { hasText: 'src' }).click()
  await page.locator('[data-test=files-panel] .vk-tree-folder', { hasText: 'b' }).waitFor()
  await page.locator('[data-test=files-panel] .vk-tree-file', { hasText: 'a.ts' }).click()
  await picture('files')

  // The features domain is not served by this core: the panel shows its error state.
  await page.click('[data-tab=features]')
  await page.locator('[data-test=features-panel]').waitFor()
  await picture('features')

  await page.click('[data-nav=orchestration]')
  await page.waitForURL(/\/orchestration$/)
  await page.click('[data-scope=current]')
  await page.locator('[data-test=active-intents]', { hasText: 'Cache the parser' }).waitFor()
  await picture('orchestration')
  // No project is registered with this core, so every opened project holds nothing.
  await page.click('[data-scope=all]')
  await page.locator('[data-test=active-intents]', { hasText: 'No active intents on this repo.' }).waitFor()
  await page.click('[data-scope=current]')

  // Settings: provider, key and feature mode survive a reload of the screen.
  await page.click('[data-test=settings]')
  await page.waitForURL(/\/settings$/)
  await page.locator('[data-test=ext-settings]').waitFor()
  assert.equal(await page.locator('[data-test=ext-lang]').innerText(), 'en')
  await page.check('[data-provider=openrouter] input[type=radio]')
  await page.fill('[data-provider=openrouter] input[type=password]', 'sk-or-v1-test')
  await page.click('[data-provider=openrouter] [data-test=save-key]')
  await page.locator('[data-provider=openrouter]', { hasText: 'Key saved.' }).waitFor()
  await page.check('[data-mode=debounced] input')
  await page.fill('[data-test=interval]', '150')
  await page.locator('[data-test=interval]').dispatchEvent('change')
  assert.equal(await page.inputValue('[data-test=interval]'), '90')
  await page.click('[data-theme-tile=starcity] input')
  await picture('settings')
  await page.reload()
  await page.locator('[data-test=provider-status]', { hasText: 'OpenRouter is selected and ready.' }).waitFor()
  assert.equal(await page.isChecked('[data-mode=debounced] input'), true)
  assert.equal(await page.inputValue('[data-test=interval]'), '90')
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'starcity')

  // The extension's screen from the Tools menu, with a request through the host.
  await page.click('[data-nav=tools] button >> text=Fake board')
  await page.waitForURL(/\/extensions\/fakeext\/board$/)
  await page.locator('[data-test=ext-answer]', { hasText: 'provider openrouter' }).waitFor()
  await picture('extension-screen')

  await page.click('[data-test=language-button]')
  await page.click('[data-lang=de]')
  await page.locator('[data-nav=home]', { hasText: 'Start' }).waitFor()
  await page.click('[data-lang=en]').catch(() => {})

  await page.click('[data-test=account]')
  await page.waitForURL(/\/profile$/)
  await page.locator('[data-test=github-not-linked]').waitFor()
  await page.locator('[data-test=github-install]').waitFor()
  await picture('profile')
  if (screenshot) await page.screenshot({ path: screenshot })
  await page.click('[data-test=sign-out]')
  await page.waitForURL(/\/login$/)
  await page.click('[data-nav=project]')
  await page.waitForURL(/\/login$/)

  assert.ok(cloud.requests.some((r) => r.url === '/v2/auth/logout'), 'the sign-out reached the cloud')
  assert.deepEqual(problems, [])
  console.log('browser test: passed')
} catch (e) {
  failed = true
  console.error('browser test failed:', e)
  const path = shot('failure')
  if (page && path) await page.screenshot({ path, fullPage: true }).catch(() => {})
  console.error('page console:\n' + consoleLines.filter((l) => !l.startsWith('warning')).slice(-30).join('\n'))
  if (page) console.error('page text:\n' + (await page.locator('body').innerText().catch(() => '')))
  console.error('application output:\n' + app.lines.slice(-80).join('\n'))
} finally {
  for (const s of sockets) s.socket.destroy()
  await browser?.close().catch(() => {})
  await app.stop()
  await cloud.close()
  clearTimeout(deadline)
}
process.exit(failed ? 1 : 0)
