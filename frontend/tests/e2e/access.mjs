// In a real browser, for people who do not use a mouse and for what the page draws: headless
// Chromium against the running application and a loopback fake of the cloud service. It prints
// how fast the sign-in button shows, then reaches and opens every clickable item of the screens
// by keyboard, runs axe-core on each screen (the open language menu included) in every offered
// language, finds no English left on a screen in another language but what stays English on
// purpose, draws the code graph under the page's policy, fits the frame into a small window,
// keeps search results when Escape belongs to another field and stays on Settings when the
// editor switches project. It leaves a picture of each screen in each language at 1280×800 and
// 800×600 next to the given one.
//
//   node tests/e2e/access.mjs <velk-code executable> [<screenshot.png>]
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { browserTest } from './harness.mjs'
import { measureStart } from './firstpaint.mjs'
import { EXTENSION_MANIFEST, ORIGIN, PROJECT, connectEditor, connectExtension, gitProject, screensCloud } from './peers.mjs'
import { dataTexts, englishRules, findEnglish } from './english.mjs'

// Every language the page offers, the right-to-left one included.
const LANGUAGES = ['en', 'ja', 'de', 'he']
const LARGE = { width: 1280, height: 800 }
const SMALL = { width: 800, height: 600 }
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')
// A code graph as an editor extension sends it: node labels with dots and blanks, and a click
// line that never reaches the renderer.
const DIAGRAM = [
  'graph TD;',
  '  A["Parser.load"] --> B["Editor edit"];',
  '  B --> C["Workspace.openFileWithALongName"];',
  '  C --> A;',
  '  click A call quvRelClick("load", "src/parser.ts")',
].join('\n')

// A code graph whose images live on other servers (a theme's and an image node's): drawn with
// none of them asked for, so no server learns when it was seen. (What is kept of a label's <img>
// the unit tests cover.)
const FOREIGN = 'example.test'
const DIAGRAM_WITH_IMAGES = [
  `%%{init: {"themeCSS": ".node rect { fill: url(https://theme.${FOREIGN}/t.png) } .label { background-image: url('https://theme.${FOREIGN}/b.png') }"}}%%`,
  'flowchart TD',
  '  A["Label"] --> B["Plain"]',
  `  C@{ img: "https://shape.${FOREIGN}/c.png", label: "Picture", pos: "t", w: 40, h: 40, constraint: "off" }`,
].join('\n')

// Labels broken over lines, once as HTML writes a break and once as XML does.
const DIAGRAM_WITH_BREAKS = ['flowchart TD', '  A["First<br>line"] --> B["Second<br/>row"]'].join('\n')

// A teammate's title with one unbroken 260-character word.
const LONG_WORD = 'Unbroken'.repeat(33).slice(0, 260)

await browserTest('access', async (t) => {
  const cloud = await t.fake(screensCloud({ extraHistory: [{ id: 'i-long', title: LONG_WORD, status: 'done', createdAt: '2026-11-20T10:00:00Z', blockCount: 0 }] }))
  t.explain(() => 'cloud requests:\n' + cloud.requests.map((r) => `${r.method} ${r.url}`).join('\n'))
  const app = t.startApp({ apiUrl: cloud.url, extraEnv: { PATH: `${t.fakeBrowser()}:${process.env.PATH}` } })
  const { start, browser, page, problems } = await t.open(app, { viewport: LARGE, consoleWarnings: false })

  // How fast the page starts (printed, never asserted).
  const timing = await measureStart(browser, start)
  console.log(
    `access test: first paint ${timing.firstPaint.toFixed(0)} ms, sign-in button ${timing.signInButton.toFixed(0)} ms, entry script first byte ${timing.scriptFirstByte.toFixed(0)} ms`,
  )
  const picture = async (name) => {
    const path = t.shot(name)
    if (path) await page.screenshot({ path, fullPage: true })
  }

  // The editor names the page's language, as it does when its user picks one; the screen, its
  // focus and its open dialogs stay as they are.
  const speak = async (language) => {
    const answer = await languages.request('user', 'set-language', { language })
    assert.equal(answer?.language, language, `set-language answered ${JSON.stringify(answer)}`)
    await page.waitForFunction((code) => document.documentElement.lang === code, language)
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  }
  // The screen as it stands, in every offered language: axe-core finds nothing serious or
  // critical, no English shows in the other languages but what stays English on purpose, and a
  // picture is taken at both window sizes. The journey itself goes on in English.
  const findings = []
  const english = []
  const headers = []
  let audits = 0
  const settle = async () => {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    // Colours are judged as they end, not halfway through a fade.
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity))
  }
  const kitButtons = []
  // Where a hand pointer starts on something that is no control and holds none: a row that
  // promises a click and does nothing.
  const idlePointers = []
  // Items drawn as selected whose selection a screen reader does not hear: axe cannot tell.
  const silentSelections = []
  const findSilentSelections = () => {
    const said = '[aria-current]:not([aria-current=false]), [aria-pressed=true], [aria-selected=true], [aria-checked=true]'
    return [...document.querySelectorAll('.vk-active')]
      .filter((el) => !el.matches(said) && !el.querySelector(said))
      .map((el) => el.outerHTML.slice(0, 160))
  }
  const findIdlePointers = () => {
    const control = 'button, a[href], input, select, textarea, label, summary, [role=button], [role=tab], [role=link], [role=option], [role=menuitem], [role=menuitemradio], [role=checkbox], [role=radio], [role=switch], [tabindex]:not([tabindex="-1"])'
    const pointer = (el) => el !== null && getComputedStyle(el).cursor === 'pointer'
    const found = []
    for (const el of document.querySelectorAll('body *')) {
      if (!pointer(el) || pointer(el.parentElement) || el.closest(control) || el.querySelector(control)) continue
      if (el.getClientRects().length === 0) continue
      found.push(el.outerHTML.slice(0, 160))
    }
    return found
  }
  const check = async (screen, language) => {
    audits++
    await settle()
    // One set of button styles: none of the component kit's own.
    if (language === 'en' && (await page.locator('.p-button:not(.p-toast-close-button)').count()) > 0) kitButtons.push(screen)
    if (language === 'en') {
      for (const el of await page.evaluate(findIdlePointers)) {
        idlePointers.push(`${screen}: ${el}`)
        console.error(`access test: idle pointer: ${screen}: ${el}`)
      }
      for (const el of await page.evaluate(findSilentSelections)) {
        silentSelections.push(`${screen}: ${el}`)
        console.error(`access test: selection not said: ${screen}: ${el}`)
      }
    }
    if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE)
    const run = () =>
      page.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ['violations'] })
        return r.violations.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.slice(0, 3).map((n) => n.target.join(' ')), summary: v.nodes[0]?.failureSummary }))
      })
    let result = await run()
    // A notice that came in after the screen settled is judged once it has faded in.
    if (result.some((v) => v.impact === 'serious' || v.impact === 'critical')) {
      await settle()
      result = await run()
    }
    for (const v of result) {
      const line = `${screen} (${language}): ${v.impact} ${v.id} at ${v.targets.join(' | ')}`
      if (v.impact === 'serious' || v.impact === 'critical') {
        findings.push(`${line}\n    ${v.summary}`)
        // Said at once too: a later step that fails would leave the list unread.
        console.error(`access test: axe-core finding: ${line}`)
      } else console.log(`access test: (minor) ${line}`)
    }
    if (language !== 'en') {
      const data = dataTexts(cloud.served, PROJECT, EXTENSION_MANIFEST, extraData)
      for (const line of await page.evaluate(findEnglish, englishRules(language, data))) english.push(`${screen} (${language}) ${line}`)
    }
  }
  const slug = (screen) => screen.replace(/\W+/g, '-')
  // Pictures of the screen at both sizes: in English, or in every language with
  // VELK_PICTURES=all (each picture costs a third of a second).
  const everyLanguage = process.env.VELK_PICTURES === 'all'
  const pictures = async (screen, language) => {
    if (language !== 'en' && !everyLanguage) return
    await picture(`${slug(screen)}-${language}-${LARGE.width}x${LARGE.height}`)
    await page.setViewportSize(SMALL)
    await settle()
    await picture(`${slug(screen)}-${language}-${SMALL.width}x${SMALL.height}`)
    await page.setViewportSize(LARGE)
    await settle()
  }
  const audit = async (screen) => {
    for (const language of LANGUAGES) {
      await speak(language)
      // A notice keeps the words it came with: those shown before the switch are closed.
      if (language !== LANGUAGES[0]) await page.evaluate(() => document.querySelectorAll('.p-toast .p-toast-close-button').forEach((b) => b.click()))
      await check(screen, language)
      await pictures(screen, language)
    }
    await speak('en')
  }
  // Texts of the peers that the screens show as they are.
  const extraData = ['proj', 'other', 'Unrelated field', 'Loader refactor', 'With a detail.', ...['info', 'success', 'warn', 'error'].map((s) => `A ${s} notice`), 'Switched 1', 'Switched 2']
  // Tab until the focus is on an element matching the selector; fails when it never gets there.
  const tabTo = async (selector, { max = 80, backwards = false } = {}) => {
    for (let i = 0; i < max; i++) {
      await page.keyboard.press(backwards ? 'Shift+Tab' : 'Tab')
      if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return
    }
    throw new Error(`Tab never reached ${selector}`)
  }
  const focusedText = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '')
  const startOver = () => page.evaluate(() => (document.activeElement instanceof HTMLElement ? document.activeElement.blur() : undefined))

  // A second editor that only changes the language.
  const languages = await t.peer(connectEditor(app.home))

  // Signed out.
  await page.goto(start)
  await page.waitForURL(/\/login$/)
  await page.locator('[data-test=github-login]').waitFor()
  await audit('login')
  await page.goto(new URL('/privacy', start).href)
  await page.locator('[data-screen=privacy]').waitFor()
  await audit('privacy')
  await page.goto(new URL('/login', start).href)
  // The sign-in button is reached and pressed by keyboard.
  await tabTo('[data-test=github-login]')
  await page.keyboard.press('Enter')
  await page.waitForURL((url) => url.pathname === '/')
  await page.locator('[data-test=account]', { hasText: 'Ana' }).waitFor()

  await page.locator('[data-test=setup-guide]').waitFor()
  await audit('setup guide')
  for (let i = 0; i < 5; i++) await page.click('[data-test=setup-next]')
  // A step already done is reached and reopened by keyboard.
  await startOver()
  await tabTo('.vk-chevrons li.vk-done button')
  await page.keyboard.press('Enter')
  await page.locator('[data-step="1"]').waitFor()
  for (let i = 0; i < 5; i++) await page.click('[data-test=setup-next]')
  await page.click('[data-test=setup-done]')
  await page.locator('[data-test=recent-projects]', { hasText: 'No recent projects' }).waitFor()

  const editor = await t.peer(connectEditor(app.home))
  const extension = await t.peer(connectExtension(app.home))
  await page.locator('[data-nav=tools] button', { hasText: 'Fake board' }).waitFor()
  const repoRoot = gitProject(join(app.home, 'code', 'proj'))
  const second = gitProject(join(app.home, 'code', 'other'))
  for (const root of [second, repoRoot]) {
    const selected = await editor.request('recent', 'select', { root, quv: editor.quv })
    assert.equal(selected?.root, root, `recent:select answered ${JSON.stringify(selected)}`)
  }
  await page.click('[data-test=tab-workspace]')
  await page.locator('[data-test=workspace-tab] select').first().waitFor()
  await audit('workspaces')
  await page.click('[data-test=tab-projects]')
  await page.locator('[data-test=recent-card]', { hasText: second }).waitFor()
  await page.locator('[data-test=recent-card]', { hasText: repoRoot }).waitFor()
  // Notices of every kind, so that their colours are audited too.
  for (const severity of ['info', 'success', 'warn', 'error']) {
    extension.send({ flow: 'res', domain: 'ostrel', action: 'notification', quv: '0', data: { severity, summary: `A ${severity} notice`, detail: 'With a detail.', life: 60000 } })
    await page.locator('.p-toast', { hasText: `A ${severity} notice` }).waitFor()
  }
  await audit('home')
  // The product's name heads the recent projects.
  const heading = await page.evaluate(() => ({ name: document.querySelector('main h1')?.getBoundingClientRect().top, card: document.querySelector('[data-test=recent-card]')?.getBoundingClientRect().top }))
  assert.ok(heading.name < heading.card, `Home's heading is not above the project cards: ${JSON.stringify(heading)}`)
  // Right to left, a project card's name keeps clear of its remove button.
  await speak('he')
  const overlaps = await page.evaluate(() =>
    [...document.querySelectorAll('[data-test=recent-card]')].filter((card) => {
      const text = document.createRange()
      text.selectNodeContents(card.querySelector('strong'))
      const name = text.getBoundingClientRect()
      const remove = card.querySelector('.vk-card-remove').getBoundingClientRect()
      return name.left < remove.right && remove.left < name.right && name.top < remove.bottom && remove.top < name.bottom
    }).length,
  )
  assert.equal(overlaps, 0, 'a project card\'s name runs under its remove button in Hebrew')
  await speak('en')
  // A skip link is the first stop of the page and leads past the header.
  const firstStop = await page.evaluate(() => document.querySelector('a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])')?.getAttribute('data-test'))
  assert.equal(firstStop, 'skip-link')
  await page.focus('[data-test=skip-link]')
  await page.keyboard.press('Enter')
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'main')
  // The language menu opens on the chosen language and moves with the arrow keys.
  await page.click('[data-test=language-button]')
  await page.locator('[role=menu]').waitFor()
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-lang') === 'en')
  await page.keyboard.press('ArrowDown')
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-lang')), 'ja')
  await page.keyboard.press('End')
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'menuitemradio')
  await page.keyboard.press('Escape')
  await page.locator('[role=menu]').waitFor({ state: 'detached' })
  // The open menu, in every language and at both sizes.
  for (const language of LANGUAGES) {
    await speak(language)
    for (const size of [LARGE, SMALL]) {
      await page.setViewportSize(size)
      await settle()
      await page.click('[data-test=language-button]')
      await page.locator('[role=menu]').waitFor()
      if (size === LARGE) await check('language menu', language)
      else headers.push({ language, height: await page.evaluate(() => document.querySelector('[data-test=header]')?.getBoundingClientRect().height ?? 0) })
      await picture(`language-menu-${language}-${size.width}x${size.height}`)
      await page.keyboard.press('Escape')
      await page.locator('[role=menu]').waitFor({ state: 'detached' })
    }
  }
  await page.setViewportSize(LARGE)
  await speak('en')

  // The frame fits a small window: nothing scrolls sideways, the account and settings buttons
  // stay on the screen.
  await page.setViewportSize({ width: 800, height: 600 })
  const frame = await page.evaluate(() => {
    const box = (s) => document.querySelector(s)?.getBoundingClientRect()
    const inside = (r) => !!r && r.left >= 0 && r.right <= window.innerWidth && r.width > 0
    return {
      scrollWidth: document.documentElement.scrollWidth,
      header: box('[data-test=header]')?.width,
      account: inside(box('[data-test=account]')),
      settings: inside(box('[data-test=settings]')),
    }
  })
  await picture('small-window')
  assert.ok(frame.scrollWidth <= 800, `the page scrolls sideways at 800 px: ${JSON.stringify(frame)}`)
  assert.ok(frame.account && frame.settings, `account or settings off-screen at 800 px: ${JSON.stringify(frame)}`)
  await page.setViewportSize(LARGE)

  // Search: results as plain text; Escape in another field leaves them, Escape on them closes.
  await page.fill('[data-test=search-bar] input[type=search]', 'parser cache')
  await page.press('[data-test=search-bar] input[type=search]', 'Enter')
  await page.locator('[data-test=result-count]', { hasText: '2 results' }).waitFor()
  const previews = await page.locator('[data-test=search-results] .vk-preview').allInnerTexts()
  assert.ok(previews.some((p) => p.includes('Parser::load')), `previews: ${previews}`)
  assert.ok(previews.every((p) => !p.includes('`')), `raw Markdown in the previews: ${previews}`)
  await audit('home search')
  await startOver()
  await tabTo('[data-test=search-results] .vk-search-row .vk-row-button')
  await page.keyboard.press('Enter')
  await page.locator('[data-test=search-results] .vk-search-row', { hasText: 'No disk writes' }).waitFor()
  await page.keyboard.press('ArrowDown')
  assert.match(await focusedText(), /Keep parsed results in memory/)
  await page.keyboard.press(' ')
  await page.locator('[data-test=search-results]', { hasText: 'Rationale' }).waitFor()
  await page.evaluate(() => {
    const field = document.createElement('input')
    field.id = 'unrelated-field'
    field.setAttribute('aria-label', 'Unrelated field')
    document.querySelector('main')?.append(field)
  })
  await page.focus('#unrelated-field')
  await page.keyboard.type('note')
  await page.keyboard.press('Escape')
  assert.equal(await page.locator('[data-test=search-results]').count(), 1, 'Escape in another field closed the search results')
  await page.evaluate(() => document.getElementById('unrelated-field')?.remove())
  await page.focus('[data-test=search-results] .vk-row-button')
  await page.keyboard.press('Escape')
  await page.locator('[data-test=search-results]').waitFor({ state: 'detached' })

  // Recent projects: reached by Tab, ↑/↓ between cards, Enter opens one.
  await startOver()
  await tabTo('[data-test=recent-card] .vk-card-open')
  const firstCard = await focusedText()
  await page.keyboard.press('ArrowDown')
  const secondCard = await focusedText()
  assert.notEqual(secondCard, firstCard, 'ArrowDown did not move to the next card')
  await page.keyboard.press('ArrowUp')
  assert.equal(await focusedText(), firstCard)
  assert.match(firstCard, /proj/)
  await page.keyboard.press('Enter')
  await page.waitForURL(/\/project$/)
  await page.locator('[data-test=project-root]', { hasText: 'code/proj' }).waitFor()
  // The new screen names itself and has the focus, not the page's body.
  await page.waitForFunction(() => document.title === 'Project – Velk Code')
  assert.notEqual(await page.evaluate(() => document.activeElement?.tagName), 'BODY', 'the focus fell to the body after opening a project')
  // The history of this origin is in before the editor names the project by another spelling of
  // the same origin.
  await page.locator('[data-test=history-row]', { hasText: 'Split the upload' }).waitFor()

  // The editor's project: intents and history by keyboard.
  extension.send({ flow: 'res', domain: 'code', action: 'active-path', quv: '0', data: PROJECT })
  await page.locator('[data-test=project-root]', { hasText: 'work/demo/proj' }).waitFor()
  await page.locator('[data-test=team-intents] li', { hasText: 'Cache the parser' }).waitFor()
  await page.locator('[data-test=history-row]', { hasText: 'Split the upload' }).waitFor()
  await audit('project')
  await picture('project')
  await startOver()
  await tabTo('[data-test=history] [data-list-item]')
  assert.match(await focusedText(), /Split the upload/)
  await page.keyboard.press('Enter')
  await page.locator('[data-test=intent-detail]').waitFor()
  await page.locator('[data-test=decision-list]', { hasText: 'No decisions recorded yet' }).waitFor()
  await page.focus('[data-test=back-to-intents]')
  await page.keyboard.press('Enter')
  // Back puts the focus on the row it came from.
  await page.locator('[data-test=intent-detail]').waitFor({ state: 'detached' })
  assert.match(await focusedText(), /Split the upload/, 'the focus did not come back to the row after Back')
  // Nothing widens the page: not a 260-character word in a teammate's intent.
  for (const width of [1280, 800]) {
    await page.setViewportSize({ width, height: LARGE.height })
    await page.locator('[data-test=history-row]', { hasText: LONG_WORD.slice(0, 40) }).waitFor()
    const wide = await page.evaluate(() => document.documentElement.scrollWidth)
    assert.ok(wide <= width, `the project screen scrolls sideways at ${width} px: ${wide}`)
  }
  await page.setViewportSize(LARGE)
  await startOver()
  await tabTo('[data-test=team-intents] [data-list-item]')
  assert.match(await focusedText(), /Cache the parser/)
  await page.keyboard.press(' ')
  await page.locator('[data-test=decision-row]', { hasText: 'Keep parsed results in memory' }).waitFor()
  // Decisions carry their date; ↑/↓ go between them and Enter opens one.
  const when = await page.locator('[data-test=decision-row] .vk-row-head .vk-muted').allInnerTexts()
  assert.ok(when.every((w) => /2026/.test(w) && /Dec/.test(w)), `decision dates: ${when}`)
  await audit('intent detail')
  await startOver()
  await tabTo('[data-test=decision-row] .vk-row-head')
  await page.keyboard.press('ArrowDown')
  assert.match(await focusedText(), /Keep parsed results in memory/)
  await page.keyboard.press('Enter')
  await page.locator('[data-test=decision-row]', { hasText: 'Loading from disk costs more than the memory.' }).waitFor()
  await picture('intent-detail')
  // Escape leaves the intent, back on its row.
  await page.keyboard.press('Escape')
  await page.locator('[data-test=intent-detail]').waitFor({ state: 'detached' })
  assert.match(await focusedText(), /Cache the parser/)

  // Teammates: the fallback avatar is there; ↑/↓ between them, Enter chooses.
  await page.click('[data-tab=contributors]')
  await page.locator('[data-test=contributors-panel]', { hasText: 'bo' }).waitFor()
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('[data-test=contributors-panel] img')]
    return imgs.length === 2 && imgs.every((i) => i.complete)
  })
  const avatars = await page.$$eval('[data-test=contributors-panel] img', (imgs) => imgs.map((i) => i.naturalWidth))
  assert.ok(avatars.every((w) => w > 0), `broken avatars: ${avatars}`)
  await audit('contributors')
  await startOver()
  await tabTo('[data-test=contributors-panel] [data-list-item]')
  await page.keyboard.press('ArrowDown')
  assert.match(await focusedText(), /Carla/)
  await page.keyboard.press('Enter')
  await page.locator('[data-test=contributors-panel] [aria-pressed=true]', { hasText: 'Carla' }).waitFor()
  await picture('contributors')

  await page.click('[data-tab=branches]')
  await page.locator('[data-test=branches-panel]', { hasText: 'feature/cache' }).waitFor()
  await startOver()
  await tabTo('[data-test=branches-panel] [data-list-item]')
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('Enter')
  await page.locator('[data-test=branches-panel] [aria-pressed=true]', { hasText: 'feature/cache' }).waitFor()
  await audit('branches')

  await page.click('[data-tab=files]')
  await startOver()
  await tabTo('[data-test=files-panel] .vk-tree-folder')
  await page.keyboard.press('Enter')
  await page.locator('[data-test=files-panel] .vk-tree-folder', { hasText: 'b' }).waitFor()
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('ArrowDown')
  assert.match(await focusedText(), /a\.ts/)
  await page.keyboard.press('Enter')
  await page.locator('[data-test=files-panel] .vk-tree-file.vk-active', { hasText: 'a.ts' }).waitFor()
  await audit('files')

  // Features and the explorer dialog.
  await page.click('[data-tab=features]')
  await page.locator('[data-test=feature-card]', { hasText: 'Parsing' }).waitFor()
  await audit('features')
  await startOver()
  await tabTo('[data-test=feature-card]')
  await page.keyboard.press('Enter')
  await page.locator('[data-test=feature-explorer]').waitFor()
  // The dialog has the focus, and Tab stays inside it.
  const inDialog = () => page.evaluate(() => !!document.querySelector('[data-test=feature-explorer]')?.contains(document.activeElement))
  await page.waitForFunction(() => !!document.querySelector('[data-test=feature-explorer]')?.contains(document.activeElement))
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab')
    assert.ok(await inDialog(), 'Tab left the dialog')
  }
  await audit('feature explorer')
  await page.keyboard.press('Escape')
  await page.locator('[data-test=feature-explorer]').waitFor({ state: 'detached' })
  assert.match(await focusedText(), /Parsing/, 'the focus did not come back to the card')
  await page.click('.vk-segmented button >> nth=1')
  await page.locator('[data-test=feature-row]').first().waitFor()
  await audit('features list')
  // The new-feature dialog: every field and drop-down named.
  await page.click('[data-test=new-feature]')
  await page.locator('[data-test=feature-dialog] select').waitFor()
  await audit('feature dialog')
  await page.keyboard.press('Escape')
  await page.locator('[data-test=feature-dialog]').waitFor({ state: 'detached' })

  // The code graph: labels whole, no policy error.
  await page.click('[data-tab=intents]')
  extension.send({ flow: 'res', domain: 'code', action: 'context:select-lines', quv: '0', data: { fpath: 'src/a.ts', diagram: DIAGRAM } })
  await page.locator('[data-test=code-graph] svg g.node').first().waitFor()
  await page.waitForFunction(() => document.querySelectorAll('[data-test=code-graph] svg g.node').length === 3)
  const labels = await page.$$eval('[data-test=code-graph] svg g.node', (nodes) =>
    nodes.map((node) => {
      const text = node.querySelector('.nodeLabel, text')
      const clip = node.querySelector('foreignObject') ?? node.querySelector('rect, polygon')
      const t = text.getBoundingClientRect()
      const c = clip.getBoundingClientRect()
      const inner = text.querySelector('p') ?? text
      return {
        text: text.textContent.trim(),
        fits: t.left >= c.left - 1 && t.right <= c.right + 1,
        wraps: inner.scrollWidth > inner.clientWidth + 1,
      }
    }),
  )
  await picture('code-graph')
  assert.deepEqual(labels.map((l) => l.text).sort(), ['Editor edit', 'Parser.load', 'Workspace.openFileWithALongName'])
  for (const l of labels) assert.ok(l.fits && !l.wraps, `the label "${l.text}" is clipped: ${JSON.stringify(labels)}`)
  assert.deepEqual(problems, [], 'policy errors while drawing the code graph')
  await startOver()
  await tabTo('[data-test=code-graph] .vk-toggle')
  await page.keyboard.press('Enter')
  await page.locator('[data-test=code-graph] .vk-graph-view').waitFor({ state: 'hidden' })
  await page.keyboard.press('Enter')
  await page.locator('[data-test=code-graph] .vk-graph-view').waitFor()
  await audit('code graph')

  // Images of the graph come only with it: none is fetched from another server.
  const fetched = []
  await page.route(new RegExp(`^https?://[^/]*${FOREIGN.replace('.', '\\.')}/`), (route) => {
    fetched.push(route.request().url())
    return route.abort()
  })
  extension.send({ flow: 'res', domain: 'code', action: 'context:select-lines', quv: '0', data: { fpath: 'src/b.ts', diagram: DIAGRAM_WITH_IMAGES } })
  const drawn = await page
    .waitForFunction(() => {
      const text = document.querySelector('[data-test=code-graph] svg')?.textContent ?? ''
      return ['Label', 'Plain', 'Picture'].every((word) => text.includes(word))
    })
    .then(() => true, () => false)
  // Styles are applied, and the images they name asked for, once the graph is laid out.
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('[data-test=code-graph] svg *')) getComputedStyle(el).backgroundImage
    return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
  })
  assert.deepEqual(fetched, [], 'the code graph fetched images from other servers')
  assert.ok(drawn, 'the code graph with images was not drawn')
  await page.unroute(new RegExp(`^https?://[^/]*${FOREIGN.replace('.', '\\.')}/`))

  // Labels with line breaks as the renderer writes them draw, in place of the graph before.
  extension.send({ flow: 'res', domain: 'code', action: 'context:select-lines', quv: '0', data: { fpath: 'src/c.ts', diagram: DIAGRAM_WITH_BREAKS } })
  await page.waitForFunction(() => {
    const text = document.querySelector('[data-test=code-graph] svg')?.textContent ?? ''
    return ['First', 'line', 'Second', 'row'].every((word) => text.includes(word)) && !text.includes('Picture')
  })
  assert.equal(await page.locator('[data-test=graph-failed]').count(), 0)

  // Orchestration: the session of an agent opens by keyboard.
  await page.click('[data-nav=orchestration]')
  await page.waitForURL(/\/orchestration$/)
  await page.click('[data-scope=current]')
  await page.locator('[data-test=active-intents]', { hasText: 'Cache the parser' }).waitFor()
  await editor.request('session', 'referenced-entities', {
    repoOrigin: ORIGIN,
    sessionId: 'agent-7',
    label: 'Loader refactor',
    candidates: ['abcdef12'],
    knownFull: ['abcdef12-0000-4000-8000-000000000001'],
  })
  await page.click('[data-scope=all]')
  await page.click('[data-scope=current]')
  await page.locator('[data-test=referenced] .vk-row-head', { hasText: 'Loader refactor' }).waitFor()
  await startOver()
  await tabTo('[data-test=referenced] .vk-row-button')
  await page.keyboard.press('Enter')
  await page.locator('[data-test=referenced] li', { hasText: 'Parse once per run' }).waitFor()
  // The scope in force and the screen shown are said, not only coloured.
  assert.deepEqual(await page.locator('[data-scope][aria-pressed=true]').evaluateAll((els) => els.map((e) => e.dataset.scope)), ['current'])
  assert.deepEqual(await page.locator('[aria-current=page]').evaluateAll((els) => els.map((e) => e.dataset.nav)), ['orchestration'])
  await audit('orchestration')

  // Settings: an editor switching project neither leaves the screen nor the field being typed in.
  await page.click('[data-test=settings]')
  await page.waitForURL(/\/settings$/)
  await page.locator('[data-provider=openrouter]').waitFor()
  await audit('settings')
  // Every option's name keeps to one line beside its button, in the longest language too.
  await speak('de')
  for (const size of [LARGE, SMALL]) {
    await page.setViewportSize(size)
    await settle()
    const names = await page.$$eval('.vk-option > span', (spans) =>
      spans.map((span) => {
        const lines = document.createRange()
        lines.selectNodeContents(span)
        return { name: span.textContent, lines: new Set([...lines.getClientRects()].map((r) => Math.round(r.top))).size }
      }),
    )
    assert.deepEqual(names.filter((n) => n.lines !== 1), [], `settings options wrap at ${size.width}×${size.height} in German`)
  }
  await page.setViewportSize(LARGE)
  await speak('en')
  // The default theme's tile shows the page as it is: dark.
  const tile = await page.evaluate(() => ({ tile: getComputedStyle(document.querySelector('[data-preview=default]')).backgroundColor, page: getComputedStyle(document.body).backgroundColor }))
  assert.equal(tile.tile, tile.page, 'the default theme\'s tile is not the page\'s colour')
  const switchProject = async (n) => {
    const other = { ...PROJECT, root: `/work/demo/other-${n}`, name: `other-${n}`, origin: `git@github.com:team/other-${n}.git` }
    extension.send({ flow: 'res', domain: 'code', action: 'active-path', quv: '0', data: other })
    // A notice sent after it shows once the switch has been handled.
    extension.send({ flow: 'res', domain: 'ostrel', action: 'notification', quv: '0', data: { severity: 'info', summary: `Switched ${n}` } })
    await page.locator('.p-toast', { hasText: `Switched ${n}` }).waitFor()
  }
  await switchProject(1)
  assert.match(page.url(), /\/settings$/, 'the project switch left the settings screen')
  await page.click('[data-provider=openrouter] input[type=password]')
  await page.keyboard.type('sk-or-half')
  await switchProject(2)
  assert.match(page.url(), /\/settings$/, 'the project switch left the settings screen while typing')
  assert.equal(await page.inputValue('[data-provider=openrouter] input[type=password]'), 'sk-or-half')
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('type')), 'password')
  await picture('settings')

  await page.click('[data-nav=tools] button >> text=Fake board')
  await page.waitForURL(/\/extensions\/fakeext\/board$/)
  await page.locator('[data-test=ext-answer]', { hasText: 'provider' }).waitFor()
  await audit('extension screen')
  await page.click('[data-test=account]')
  await page.waitForURL(/\/profile$/)
  await page.locator('[data-test=github-not-linked]').waitFor()
  await audit('profile')
  for (const path of ['/bugs', '/about']) {
    await page.goto(new URL(path, start).href)
    await page.locator(`[data-screen=${path.slice(1)}]`).waitFor({ state: 'attached' })
    await audit(path.slice(1))
  }
  // Signed out by the page alone.
  await page.goto(new URL('/logout', start).href)
  await page.locator('[data-screen=logout]').waitFor()
  await audit('logout')

  console.log(`access test: axe-core ran ${audits} times, every screen in ${LANGUAGES.join(', ')}`)
  console.log(`access test: header at ${SMALL.width}×${SMALL.height}: ${headers.map((h) => `${h.language} ${h.height.toFixed(0)} px`).join(', ')}`)
  if (findings.length) console.error(`access test: axe-core findings:\n${findings.join('\n')}`)
  assert.deepEqual(kitButtons, [], 'screens with the component kit\'s buttons')
  assert.deepEqual(idlePointers, [], 'a hand pointer on what does nothing')
  assert.deepEqual(silentSelections, [], 'a selection shown by colour alone')
  assert.deepEqual(english, [], `English on screens in another language:\n${english.join('\n')}`)
  // The header stays one row high in a small window, in every language.
  const tall = headers.filter((h) => h.height > 56)
  assert.deepEqual(tall, [], `the header wraps at ${SMALL.width}×${SMALL.height}`)
  assert.deepEqual(findings, [], 'axe-core findings (above)')
  assert.deepEqual(problems, [])
}, { series: true })
