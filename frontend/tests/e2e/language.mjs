// A language chosen in the page's menu stays the page's language after a reload and after the
// application restarts, for every language the menu offers, the right-to-left one included.
import assert from 'node:assert/strict'
import { browserTest, fakeCloud } from './harness.mjs'

await browserTest('language', async (t) => {
  const cloud = await t.fake(fakeCloud())
  // A home of the test's own, which each run's stop leaves in place for the next.
  const home = t.tempDir('language')
  let app = t.startApp({ apiUrl: cloud.url, home })
  const { browser, page } = await t.open(app)
  await page.goto(await app.started)
  await page.waitForURL(/\/login$/)

  const shows = async (p, code, dir) => {
    await p.waitForFunction(([c, d]) => document.documentElement.lang === c && document.documentElement.dir === d, [code, dir])
    const flag = await p.locator('[data-test=language-flag]').innerText()
    assert.ok(flag.trim() !== '', `${code}: no flag shown`)
    return flag
  }
  const choose = async (code) => {
    await page.locator('[data-test=language-button]').click()
    await page.locator(`[data-lang=${code}]`).click()
  }

  for (const [code, dir] of [
    ['de', 'ltr'],
    ['he', 'rtl'],
  ]) {
    await choose(code)
    const flag = await shows(page, code, dir)
    await page.reload()
    assert.equal(await shows(page, code, dir), flag, `${code}: another flag after a reload`)

    // A restart: the next run's address opened in a browser that kept nothing of the last one.
    await app.stop()
    app = t.startApp({ apiUrl: cloud.url, home })
    const fresh = await (await browser.newContext({ locale: 'en-US' })).newPage()
    await fresh.goto(await app.started)
    await fresh.waitForURL(/\/login$/)
    assert.equal(await shows(fresh, code, dir), flag, `${code}: another flag after a restart`)
    await fresh.close()
    await page.goto(await app.started)
    await page.waitForURL(/\/login$/)
  }
})
