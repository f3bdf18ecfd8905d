// In a real browser: headless Chromium drives the front end served by the running application,
// which talks to a loopback fake of the cloud service. It signs in with GitHub, goes through
// the home screen (workspaces, a recent project, the workspace search), opens the recent
// project and searches it, opens the project an editor made current, reads its contributors,
// branches, files, features and an intent with its blocks and decisions, looks at the
// orchestration screen and an agent session's references, changes settings, uses a fake
// extension's screen and settings, and signs out.
// A picture of each screen is written next to the given one.
//
//   node tests/e2e/browser.mjs <velk-code executable> <screenshot.png>
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { browserTest } from './harness.mjs'
import { PROJECT, connectEditor, connectExtension, gitProject, screensCloud } from './peers.mjs'

await browserTest('browser', async (t) => {
  const cloud = await t.fake(screensCloud())
  const app = t.startApp({ apiUrl: cloud.url, extraEnv: { PATH: `${t.fakeBrowser()}:${process.env.PATH}` } })
  const { start, page, problems } = await t.open(app, { consoleWarnings: false })
  const picture = async (name) => {
    const path = t.shot(name)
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

  // Home: the setup guide first, then the projects; none has been opened yet.
  await page.locator('[data-test=setup-guide]').waitFor()
  await picture('setup-guide')
  for (let i = 0; i < 5; i++) await page.click('[data-test=setup-next]')
  await page.click('[data-test=setup-done]')
  await page.locator('[data-test=recent-projects]', { hasText: 'No recent projects' }).waitFor()

  // Workspaces: a new one becomes the current one, and the current one can be switched back.
  await page.click('[data-test=tab-workspace]')
  await page.locator('[data-test=workspace-tab]').waitFor()
  await page.click('[data-test=workspace-new]')
  await page.fill('[data-test=workspace-name]', 'Team A')
  await page.click('[data-test=workspace-ok]')
  await page.locator('[data-test=workspace-rename]').waitFor()
  assert.equal(await page.locator('[data-test=workspace-select] option:checked').innerText(), 'Team A')
  await picture('workspace')
  await page.selectOption('[data-test=workspace-select]', { label: 'Default' })
  await page.locator('[data-test=workspace-rename]').waitFor({ state: 'detached' })
  await page.click('[data-test=tab-projects]')

  // An editor and an extension connect; the extension's screen joins the Tools menu at once.
  const editor = await t.peer(connectEditor(app.home))
  const extension = await t.peer(connectExtension(app.home))
  await page.locator('[data-nav=tools] button', { hasText: 'Fake board' }).waitFor()

  // A repository of the team's project becomes a recent project; its card opens it.
  const repoRoot = gitProject(join(app.home, 'code', 'proj'))
  const selected = await editor.request('recent', 'select', { root: repoRoot, quv: editor.quv })
  assert.equal(selected?.root, repoRoot, `recent:select answered ${JSON.stringify(selected)}`)
  await page.click('[data-test=tab-workspace]')
  await page.click('[data-test=tab-projects]')
  await page.locator('[data-test=recent-card]', { hasText: repoRoot }).waitFor()
  await picture('home')

  // The workspace search reaches the project's origin and shows its intents and decisions.
  await page.fill('[data-test=search-bar] input[type=search]', 'parser cache')
  await page.click('[data-test=search-bar] button[type=submit]')
  await page.locator('[data-test=result-count]', { hasText: '2 results' }).waitFor()
  await page.locator('[data-test=search-results] .vk-search-row', { hasText: 'Keep parsed results in memory' }).click()
  await page.locator('[data-test=search-results]', { hasText: 'Loading from disk costs more than the memory.' }).waitFor()
  assert.ok(
    cloud.requests.some((r) => r.url === '/v2/search' && JSON.parse(r.body).query === 'parser cache'),
    'the home search reached the cloud',
  )
  await picture('home-search')
  await page.click('[data-test=search-results] [title="Close search"]')

  await page.click('[data-test=recent-card]')
  await page.waitForURL(/\/project$/)
  await page.locator('[data-test=project-root]', { hasText: 'code/proj' }).waitFor()
  // The reply of a selection names no contributors: the tab shows none, not an error.
  await page.click('[data-tab=contributors]')
  await page.locator('[data-tab=contributors]', { hasText: 'Contributors: 0' }).waitFor()
  await page.locator('[data-test=contributors-panel]', { hasText: 'No contributors for this file.' }).waitFor()
  await page.click('[data-tab=intents]')
  await picture('recent-project')

  // The project search is bound to the project's origin.
  await page.fill('[data-test=search-bar] input[type=search]', 'memory')
  await page.click('[data-test=search-bar] button[type=submit]')
  await page.locator('[data-test=result-count]', { hasText: '2 results' }).waitFor()
  const projectSearch = cloud.requests.filter((r) => r.url === '/v2/search').at(-1)
  assert.equal(JSON.parse(projectSearch.body).query, 'memory')
  await picture('project-search')
  await page.click('[data-test=search-results] [title="Close search"]')

  // An editor makes an intent of the project current; then the editor's active project
  // replaces the shown one, whose Intents tab marks the current intent as the core names it.
  const made = await editor.request('intent', 'set-active', { repoOrigin: PROJECT.origin, intentId: 'i-active' })
  assert.equal(made?.success, true, `intent:set-active answered ${JSON.stringify(made)}`)
  extension.send({ flow: 'res', domain: 'code', action: 'active-path', quv: '0', data: PROJECT })
  await page.waitForURL(/\/project$/)
  await page.locator('[data-test=project-root]', { hasText: 'work/demo/proj' }).waitFor()
  await page.locator('[data-test=directory-badge]', { hasText: 'GitHub directory' }).waitFor()
  await page.locator('[data-test=team-intents] li.vk-active', { hasText: 'Cache the parser' }).waitFor()
  await page.locator('[data-test=history-row]', { hasText: 'Split the upload' }).waitFor()
  await picture('project-intents')

  await page.click('[data-test=team-intents] li >> text=Cache the parser')
  await page.locator('[data-test=intent-detail]').waitFor()
  await page.locator('[data-test=decision-row]', { hasText: 'Keep parsed results in memory' }).waitFor()
  assert.deepEqual(await page.locator('[data-test=decision-row] .vk-row-head > span:not(.vk-tag):not(.vk-muted)').allInnerTexts(), [
    'The cache never outlives a run',
    'Keep parsed results in memory',
  ])
  await page.click('[data-test=decision-row] >> text=Keep parsed results in memory')
  await page.locator('[data-test=decision-row]', { hasText: 'Loading from disk costs more than the memory.' }).waitFor()
  assert.match(await page.locator('[data-test=decision-list]').innerText(), /A disk cache/)
  await page.click('[data-test=load-blocks]')
  await page.locator('[data-test=code-blocks]', { hasText: 'L3-5' }).waitFor()
  assert.match(await page.locator('[data-test=code-blocks]').innerText(), /1 block · 3 lines/)
  // The code takes the panel's width, not the width of its longest line.
  const codeEdges = await page.evaluate(() => {
    const panel = document.querySelector('[data-test=code-blocks]').getBoundingClientRect()
    const code = [...document.querySelectorAll('[data-test=code-blocks] .vk-code pre')].at(-1).getBoundingClientRect()
    return { panel: panel.right, code: code.right }
  })
  assert.ok(codeEdges.code >= codeEdges.panel - 2, `the code stops short of the panel: ${JSON.stringify(codeEdges)}`)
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

  // Features: a card per super-feature and one for the rest; the explorer walks down to an
  // intent of a feature.
  await page.click('[data-tab=features]')
  await page.locator('[data-test=feature-card]', { hasText: 'Parsing' }).waitFor()
  assert.match(await page.locator('[data-test=feature-card]', { hasText: 'Parsing' }).innerText(), /Performance & Scalability/)
  await page.locator('[data-test=feature-card]', { hasText: 'Other features' }).waitFor()
  await picture('features')

  // Export: without a window no save dialog opens, so nothing is written and nothing fails;
  // a path that no dialog returned is refused by the shell.
  await page.click('[data-test=export]')
  const picked = page.waitForResponse((r) => r.url().endsWith('/ipc/pick_save_file'))
  await page.click('[data-test=features-panel] .vk-menu button >> text=JSON (.json)')
  assert.equal(await (await picked).json(), null)
  await page.locator('[data-test=export]:not([disabled])').waitFor()
  assert.equal(await page.locator('[data-test=features-error]').count(), 0)
  const target = join(app.home, 'catalog.json')
  const refused = await page.evaluate(async (path) => {
    const res = await fetch('/ipc/write_export_file', {
      method: 'POST',
      headers: { Authorization: `Bearer ${sessionStorage.getItem('velk-ipc-token')}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ path, contents: '{}' }),
    })
    return res.ok
  }, target)
  assert.equal(refused, false, 'a path no dialog returned was written')
  assert.equal(existsSync(target), false)
  await page.click('[data-test=feature-card] >> text=Parsing')
  await page.locator('[data-test=feature-explorer]').waitFor()
  await page.click('[data-test=feature-explorer] .vk-tile >> text=Parser cache')
  await page.locator('[data-test=feature-explorer]', { hasText: 'Cache the parser' }).waitFor()
  await picture('feature-explorer')
  await page.click('[data-test=feature-explorer] button >> text=Close')
  await page.locator('[data-test=feature-explorer]').waitFor({ state: 'detached' })

  await page.click('[data-nav=orchestration]')
  await page.waitForURL(/\/orchestration$/)
  await page.click('[data-scope=current]')
  await page.locator('[data-test=active-intents]', { hasText: 'Cache the parser' }).waitFor()
  // An agent's session named an intent, a decision by a prefix of a known id and one by a
  // prefix the cloud looks up; the screen lists them under its label.
  const refs = await editor.request('session', 'referenced-entities', {
    repoOrigin: PROJECT.origin,
    sessionId: 'agent-7',
    label: 'Loader refactor',
    candidates: ['6579a0c1b2d3e4f5a6b7c8d9', 'abcdef12', 'FEDCBA98', 'not-an-id'],
    knownFull: ['abcdef12-0000-4000-8000-000000000001'],
  })
  assert.equal(refs?.recorded, 3, `session:referenced-entities answered ${JSON.stringify(refs)}`)
  await page.click('[data-scope=all]')
  await page.click('[data-scope=current]')
  await page.locator('[data-test=referenced] .vk-row-head', { hasText: 'Loader refactor' }).click()
  await page.locator('[data-test=referenced] li', { hasText: 'Retire the old loader' }).waitFor()
  await page.locator('[data-test=referenced] li', { hasText: 'Loader errors name the file' }).waitFor()
  await page.click('[data-test=referenced] li button >> text=Parse once per run')
  await page.locator('[data-test=referenced] li', { hasText: 'Two parses of one file disagreed.' }).waitFor()
  await picture('orchestration')
  // Every opened project: the recent one brings the team's active intent with its project.
  await page.click('[data-scope=all]')
  await page.locator('[data-test=active-intents] .vk-row-head', { hasText: 'Cache the parser' }).locator('.vk-badge', { hasText: 'proj' }).waitFor()
  assert.ok(cloud.requests.some((r) => r.url === '/v2/intents/active-multi'), 'the all-projects scope asked the cloud')
  await page.click('[data-scope=current]')

  // Settings: provider, key and feature mode survive a reload of the screen.
  await page.click('[data-test=settings]')
  await page.waitForURL(/\/settings$/)
  await page.locator('[data-test=ext-settings]').waitFor()
  assert.equal(await page.locator('[data-test=ext-lang]').innerText(), 'en')
  // The saves must have reached the core before the reload, or the reload may cut them off.
  const handedOver = (action, ok = () => true) =>
    page.waitForResponse((r) => {
      if (!r.url().endsWith('/ipc/send_message')) return false
      try {
        const message = JSON.parse(JSON.parse(r.request().postData() ?? '{}').message ?? '{}')
        return message.action === action && ok(message.data ?? {})
      } catch {
        return false
      }
    })
  const providerSaved = handedOver('set-ai-provider', (d) => d.provider === 'openrouter')
  await page.check('[data-provider=openrouter] input[type=radio]')
  await page.fill('[data-provider=openrouter] input[type=password]', 'sk-or-v1-test')
  await page.click('[data-provider=openrouter] [data-test=save-key]')
  await page.locator('[data-provider=openrouter]', { hasText: 'Key saved.' }).waitFor()
  await page.check('[data-mode=debounced] input')
  const intervalSaved = handedOver('set-feature-extend-mode', (d) => d.mode === 'debounced' && d.intervalDays === 90)
  await page.fill('[data-test=interval]', '150')
  await page.locator('[data-test=interval]').dispatchEvent('change')
  assert.equal(await page.inputValue('[data-test=interval]'), '90')
  await page.click('[data-theme-tile=starcity] input')
  await picture('settings')
  await Promise.all([providerSaved, intervalSaved])
  await page.reload()
  await page.locator('[data-test=provider-status]', { hasText: 'OpenRouter is selected and ready.' }).waitFor()
  // The mode is asked for after the provider, so its answer may still be on the way.
  await page.locator('[data-mode=debounced] input:checked').waitFor()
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
  if (t.screenshot) await page.screenshot({ path: t.screenshot })
  await page.click('[data-test=sign-out]')
  await page.waitForURL(/\/login$/)
  // Signed out, the header offers no screen that would only lead back here, and a screen
  // reached otherwise leads back here too.
  assert.equal(await page.locator('[data-nav=project], [data-nav=orchestration], [data-test=settings]').count(), 0)
  await page.evaluate(() => {
    history.pushState({}, '', '/project')
    dispatchEvent(new PopStateEvent('popstate'))
  })
  await page.waitForURL(/\/login$/)

  assert.ok(cloud.requests.some((r) => r.url === '/v2/auth/logout'), 'the sign-out reached the cloud')
  assert.deepEqual(problems, [])
}, { series: true })
