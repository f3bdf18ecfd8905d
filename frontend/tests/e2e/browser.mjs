// In a real browser: headless Chromium loads the front end from the running application and
// signs in against the fake cloud, sees the frame and the token counter, switches the language
// and signs out. Writes a picture of the signed-in frame.
//
//   node tests/e2e/browser.mjs <velk-code executable> <screenshot.png>
import { existsSync } from 'node:fs'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import { fakeCloud, startApp } from './harness.mjs'

const [executable, screenshot] = process.argv.slice(2)
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium'
if (!executable || !existsSync(executable)) throw new Error(`no application at ${executable}`)
if (!existsSync(chromiumPath)) throw new Error(`no Chromium at ${chromiumPath}`)

const deadline = setTimeout(() => {
  console.error('browser test: out of time')
  process.exit(1)
}, 240_000)

const cloud = await fakeCloud()
const app = startApp(executable, { apiUrl: cloud.url })
let browser
let failed = false
try {
  const start = await app.started
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox', '--disable-gpu'] })
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 }, locale: 'en-US' })
  const problems = []
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`))
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/.test(m.text())) problems.push(m.text())
  })
  page.setDefaultTimeout(30_000)

  await page.goto(start)
  // Nobody is signed in: the guard leads to the sign-in form.
  await page.waitForURL(/\/login$/)
  await page.fill('#vk-email', 'ana@example.com')
  await page.fill('#vk-password', 'wrong')
  await page.click('[data-test=login-submit]')
  await page.locator('.vk-login .vk-error').waitFor()
  assert.match(await page.locator('.vk-login .vk-error').innerText(), /Incorrect email or password/)

  await page.fill('#vk-password', 'secret-pass')
  await page.click('[data-test=login-submit]')
  await page.waitForURL((url) => url.pathname === '/')
  await page.locator('[data-test=header]').waitFor()
  await page.locator('[data-test=account]', { hasText: 'Ana' }).waitFor()
  assert.equal((await page.locator('[data-test=token-counter]').innerText()).trim(), '0')
  assert.equal((await page.locator('[data-nav=home]').innerText()).trim(), 'Home')
  if (screenshot) await page.screenshot({ path: screenshot })

  // A reload keeps the session: the guard asks the core again.
  await page.reload()
  await page.locator('[data-test=account]', { hasText: 'Ana' }).waitFor()

  await page.click('[data-test=language-button]')
  await page.click('[data-lang=de]')
  await page.locator('[data-nav=home]', { hasText: 'Start' }).waitFor()
  assert.equal(await page.locator('[data-test=language-flag]').innerText(), '🇩🇪')
  assert.equal(await page.evaluate(() => localStorage.getItem('velk-preferred-language')), 'de')

  await page.click('[data-test=account]')
  await page.waitForURL(/\/profile$/)
  await page.click('[data-test=sign-out]')
  await page.waitForURL(/\/login$/)
  await page.locator('[data-test=account]', { hasText: 'Anmelden' }).waitFor()
  // Signed out for good: a guarded route leads back to the sign-in form.
  await page.click('[data-nav=project]')
  await page.waitForURL(/\/login$/)

  assert.ok(cloud.requests.some((r) => r.url === '/v2/auth/login'), 'the sign-in reached the cloud')
  assert.ok(cloud.requests.some((r) => r.url === '/v2/auth/logout'), 'the sign-out reached the cloud')
  assert.deepEqual(problems, [])
  console.log('browser test: passed')
} catch (e) {
  failed = true
  console.error('browser test failed:', e)
  console.error('application output:\n' + app.lines.slice(-60).join('\n'))
} finally {
  await browser?.close().catch(() => {})
  await app.stop()
  await cloud.close()
  clearTimeout(deadline)
}
process.exit(failed ? 1 : 0)
