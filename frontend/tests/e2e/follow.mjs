// In a real browser, against the running application and a loopback cloud: the page follows what
// editors and extensions do (the project an extension made current, after a reload too; the
// language; the recent projects) and the application's own restart, asks for the locks of
// several projects together, tells a slow service from an unreachable one, keeps unknown counts
// unknown, closes its dialogs with Escape, and saves a dialog to the project it was opened for.
// Every step runs, and the failed ones are listed at the end.
//
//   node tests/e2e/follow.mjs <velk-code executable> [<failure-screenshot.png>]
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { browserTest } from './harness.mjs'
import { busyCloud, connectEditor, connectExtension, editorProject as project, gitProject, projectIntents } from './peers.mjs'

// Projects with a lock each, known to the core through real repositories.
const LOCKED = ['north', 'south', 'east', 'west']

await browserTest('follow', async (t) => {
  const cloud = await t.fake(busyCloud([...LOCKED, 'alpha', 'beta', 'theta'].map((word) => projectIntents(word, 2, 5))))
  const work = t.tempDir('follow')
  const repos = Object.fromEntries(LOCKED.map((word) => [word, gitProject(join(work, word), `git@github.com:team/${word}.git`)]))
  // The core gives up on a cloud call after 4 s, so a hung call ends within the test.
  const env = { PATH: `${t.fakeBrowser()}:${process.env.PATH}`, VELK_API_TIMEOUT_MS: '4000' }
  const app = t.startApp({ apiUrl: cloud.url, extraEnv: env })
  const { start, page } = await t.open(app, { timeout: 20_000 })
  const failures = []
  await page.goto(start)
  await page.waitForURL(/\/login$/)
  await page.click('[data-test=github-login]')
  await page.waitForURL((url) => url.pathname === '/')
  await page.locator('[data-test=account]', { hasText: 'Ana' }).waitFor()
  // The user goes through the setup guide once: Home then shows the projects.
  for (let i = 0; i < 5; i++) await page.click('[data-test=setup-next]')
  await page.click('[data-test=setup-done]')
  await page.locator('[data-test=setup-guide]').waitFor({ state: 'detached' })

  const editor = await t.peer(connectEditor(app.home))
  const extension = await t.peer(connectExtension(app.home))
  const root = page.locator('[data-test=project-root]')
  const show = async (word) => {
    extension.send({ flow: 'res', domain: 'code', action: 'active-path', quv: '0', data: project(word) })
    await root.filter({ hasText: `demo/${word}` }).waitFor()
  }
  const go = async (nav, path) => {
    await page.click(`[data-nav=${nav}]`)
    await page.waitForURL(path)
  }
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-test') ?? document.activeElement?.tagName)
  // The new-feature dialog, opened on the features of project `word`.
  const newFeatureDialog = async (word) => {
    await go('project', /\/project$/)
    await show(word)
    await page.click('[data-tab=features]')
    await page.click('[data-test=new-feature]')
    return page.locator('[data-test=feature-dialog]')
  }
  // FOLLOW_STEPS (a pattern) runs only the steps whose name it matches.
  const only = process.env.FOLLOW_STEPS ? new RegExp(process.env.FOLLOW_STEPS, 'i') : null
  const step = async (name, body) => {
    if (only && !only.test(name)) return
    try {
      await body()
      console.log(`follow test: ${name}: passed`)
    } catch (e) {
      failures.push(`${name}: ${e.message.split('\n')[0]}`)
      console.error(`follow test: ${name}: FAILED`, e)
      if (t.screenshot) await page.screenshot({ path: t.shot(String(failures.length)), fullPage: true }).catch(() => {})
      // The next step starts from a page of its own.
      await page.reload().catch(() => {})
      await page.locator('[data-test=account]', { hasText: 'Ana' }).waitFor().catch(() => {})
    }
  }

  await step('the locks of four projects are asked for together', async () => {
    for (const word of LOCKED) await editor.request('recent', 'select', { root: repos[word] })
    cloud.gather('/v2/repos/lock', LOCKED.length, 2500)
    await go('orchestration', /\/orchestration$/)
    await page.click('[data-scope=all]')
    const locks = page.locator('[data-test=active-locks]')
    for (const word of LOCKED) await locks.locator('[data-test=lock]', { hasText: `${word} lock` }).waitFor()
    assert.equal(await locks.locator('[data-test=load-failure]').count(), 0)
    assert.ok(cloud.gathered('/v2/repos/lock') >= LOCKED.length, `at most ${cloud.gathered('/v2/repos/lock')} lock queries were under way at once`)
  })

  await step("Home's recent projects follow an editor's choice", async () => {
    await go('home', (url) => url.pathname === '/')
    const first = page.locator('[data-test=recent-card]').first()
    await first.filter({ hasText: 'west' }).waitFor()
    await editor.request('recent', 'select', { root: repos.north })
    await first.filter({ hasText: 'north' }).waitFor()
  })

  await step('counts read as unknown while they load, not as zero', async () => {
    cloud.slow('theta', 2500)
    await go('project', /\/project$/)
    await show('theta')
    const intents = page.locator('[data-tab=intents]')
    const features = page.locator('[data-tab=features]')
    const loading = [await intents.innerText(), await features.innerText()]
    await intents.filter({ hasText: /: [1-9]/ }).waitFor()
    await features.filter({ hasText: 'Features: 20' }).waitFor()
    cloud.quick()
    for (const text of loading) assert.doesNotMatch(text, /: 0$/, 'a count that is still loading reads as zero')
  })

  await step("the flag follows an editor's language", async () => {
    await editor.request('user', 'set-language', { language: 'de' })
    await page.locator('[data-test=language-flag]', { hasText: '🇩🇪' }).waitFor()
    await page.click('[data-test=language-button]')
    await page.locator('[data-lang=de][aria-checked=true]').waitFor()
    await page.keyboard.press('Escape')
    await editor.request('user', 'set-language', { language: 'en' })
    await page.locator('[data-test=language-flag]', { hasText: '🇺🇸' }).waitFor()
    await page.locator('[data-nav=project]', { hasText: 'Project' }).waitFor()
  })

  await step('Escape closes a dialog and gives the focus back', async () => {
    const dialog = await newFeatureDialog('alpha')
    await dialog.locator('input').fill('Left unsaved')
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await focused(), 'new-feature')
    await go('home', (url) => url.pathname === '/')
    await page.click('[data-test=tab-workspace]')
    await page.click('[data-test=workspace-new]')
    await page.locator('[data-test=workspace-name]').fill('Never made')
    await page.keyboard.press('Escape')
    await page.locator('[data-test=workspace-name]').waitFor({ state: 'detached' })
    assert.equal(await focused(), 'workspace-new')
  })

  await step('Escape during a failing save keeps the dialog and what was typed', async () => {
    cloud.slowPath('POST', '/v2/features', 2500)
    cloud.fail('/v2/features', 500, { message: 'upstream broke' }, '', 'POST')
    try {
      const dialog = await newFeatureDialog('alpha')
      await dialog.locator('input').fill('Kept after a failure')
      await dialog.locator('[data-test=dialog-save]').click()
      await dialog.locator('[data-test=dialog-saving]').waitFor()
      await page.keyboard.press('Escape')
      await dialog.locator('[data-test=failure-sentence]').waitFor({ timeout: 10_000 })
      assert.equal(await dialog.locator('input').inputValue(), 'Kept after a failure')
      await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'detached' })
    } finally {
      cloud.quick()
      cloud.mend()
    }
  })

  await step('a feature dialog saves to the project it was opened for', async () => {
    const dialog = await newFeatureDialog('alpha')
    await dialog.locator('input').fill('Made for alpha')
    await show('beta')
    const shown = await dialog.innerText()
    const before = cloud.requests.length
    await dialog.locator('[data-test=dialog-save]').click()
    await dialog.waitFor({ state: 'detached' })
    const made = cloud.requests.slice(before).filter((r) => r.method === 'POST' && r.url === '/v2/features')
    assert.equal(made.length, 1)
    assert.match(JSON.parse(made[0].body).origin, /team\/alpha/)
    // It said which project it writes to.
    assert.match(shown, /Project: alpha/)
  })

  await step("teammates' wide tables, deep lists and long summaries keep to their own box", async () => {
    const columns = Array.from({ length: 300 }, (_, i) => `Memory${i}`)
    const table = `| ${columns.join(' | ')} |\n|${columns.map(() => '---').join('|')}|\n| ${columns.map((_, i) => `value ${i}`).join(' | ')} |`
    const deep = Array.from({ length: 3000 }, (_, i) => `${' '.repeat(i)}- item ${i}`).join('\n')
    const summary = 'Parse once per run and keep the result in memory. '.repeat(1280)
    cloud.decisionsOf.set('alpha-a0', [{ decisionId: 'wide', decisionType: 'tradeoff', summary, rationale: table, context: deep, score: 0.9 }])
    await go('project', /\/project$/)
    await show('alpha')
    await page.click('[data-tab=intents]')
    await page.locator('[data-test=team-intents] li button', { hasText: 'alpha active 0' }).click()
    const row = page.locator('[data-test=decision-row]').first()
    const head = row.locator('.vk-row-head')
    await head.waitFor()
    // The row's head shows two lines of the summary, not the summary.
    assert.ok((await head.boundingBox()).height < 100, `the summary fills its row: ${(await head.boundingBox()).height} px`)
    assert.ok((await head.innerText()).length < 400)
    if (t.screenshot) await page.screenshot({ path: t.shot('long-summary') })
    await head.click()
    await row.locator('table').waitFor()
    for (const width of [1280, 800]) {
      await page.setViewportSize({ width, height: 900 })
      const [scrollWidth, innerWidth] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth])
      assert.ok(scrollWidth <= innerWidth, `a teammate's table widens the page to ${scrollWidth} px at ${innerWidth} px`)
      // No heading is broken inside its word.
      const broken = await row.locator('th').evaluateAll((cells) =>
        cells.filter((c) => {
          const range = document.createRange()
          range.selectNodeContents(c)
          return range.getClientRects().length > 1
        }).length,
      )
      assert.equal(broken, 0, `${broken} table headings broken across lines at ${width} px`)
    }
    if (t.screenshot) await page.screenshot({ path: t.shot('wide-table') })
    await page.setViewportSize({ width: 1280, height: 900 })
    assert.equal((await row.locator('[data-test=decision-summary]').innerText()).replace(/\s+/g, ' ').trim(), summary.trim())
  })

  await step('the project an extension made current is there after a reload', async () => {
    await go('project', /\/project$/)
    await show('beta')
    await page.reload()
    await root.filter({ hasText: 'demo/beta' }).waitFor()
  })

  await step('a call the service never answers reads as a time-out, an unreachable service as unreachable', async () => {
    await go('project', /\/project$/)
    await show('alpha')
    await page.click('[data-tab=intents]')
    cloud.hang('/v2/search')
    const results = page.locator('[data-test=search-results]')
    await page.fill('[data-test=search-bar] input[type=search]', 'never answered')
    await page.click('[data-test=search-bar] button[type=submit]')
    await results.locator('[data-test=failure-sentence]', { hasText: 'did not answer in time' }).waitFor()
    assert.equal(await results.locator('[data-test=result-count]').count(), 0, 'a failed search counts its results')
    cloud.release()
    await page.click('[data-test=search-results] [title="Close search"]')

    await cloud.stop()
    try {
      await go('orchestration', /\/orchestration$/)
      for (const pane of ['active-locks', 'active-intents']) {
        await page.locator(`[data-test=${pane}] [data-test=failure-sentence]`, { hasText: "can't reach its service" }).waitFor()
      }
    } finally {
      await cloud.start()
    }
  })

  // The engine requests the page sends, as "domain/action", from when `track` is called.
  const sent = []
  page.on('request', (r) => {
    if (!r.url().includes('/ipc/send_message')) return
    try {
      const m = JSON.parse(JSON.parse(r.postData() ?? '').message)
      sent.push(`${m.domain}/${m.action}`)
    } catch {
      // Not an engine request.
    }
  })
  const track = () => sent.splice(0)
  // Resolves once `check` holds, looking again after each short pause of the page (at most a
  // thousand).
  const expectSoon = async (check) => {
    for (let i = 0; !check(); i++) {
      if (i === 1000) throw new Error(`never came: ${check}`)
      await page.evaluate(() => new Promise((r) => setTimeout(r, 20)))
    }
  }
  const ORCHESTRATION_LOADS = /^(intent\/get-active-multi|repo\/list-locks(-multi)?|intent\/list-decision-conflicts|session\/list-referenced|stop-collision\/get-mode)$/
  const orchestrationShows = async (word) => {
    await page.locator('[data-test=active-locks] [data-test=lock]', { hasText: `${word} lock` }).waitFor()
    await page.locator('[data-test=active-intents]', { hasText: `${word} active 0` }).waitFor()
  }
  // Orchestration on the current project, `word`, opened from the project screen.
  const orchestrationOn = async (word) => {
    await go('project', /\/project$/)
    await show(word)
    await go('orchestration', /\/orchestration$/)
    await page.click('[data-scope=current]')
    await orchestrationShows(word)
  }

  await step('a visit to Orchestration and back, then a project switch, sends each request once', async () => {
    await orchestrationOn('alpha')
    for (let visit = 0; visit < 2; visit++) {
      await go('project', /\/project$/)
      await go('orchestration', /\/orchestration$/)
      await orchestrationShows('alpha')
    }
    await go('project', /\/project$/)
    track()
    await show('beta')
    await page.locator('[data-test=team-intents] li', { hasText: 'beta active 0' }).waitFor()
    assert.deepEqual(track().filter((k) => ORCHESTRATION_LOADS.test(k)), [], 'a screen no longer shown asked for its lists')
    await go('orchestration', /\/orchestration$/)
    await orchestrationShows('beta')
    track()
    extension.send({ flow: 'res', domain: 'code', action: 'active-path', quv: '0', data: project('alpha') })
    await orchestrationShows('alpha')
    const asked = track().filter((k) => ORCHESTRATION_LOADS.test(k)).sort()
    assert.deepEqual(asked, ['intent/list-decision-conflicts', 'repo/list-locks', 'session/list-referenced', 'stop-collision/get-mode'])
  })

  await step('a scope switch shows loading marks, never the rows of the scope it left', async () => {
    await orchestrationOn('alpha')
    const locks = page.locator('[data-test=active-locks]')
    cloud.slowAll(2500)
    try {
      await page.click('[data-scope=all]')
      await locks.locator('[data-test=locks-loading]').waitFor()
      await page.locator('[data-test=active-loading]').waitFor()
      for (const word of LOCKED) await locks.locator('[data-test=lock]', { hasText: `${word} lock` }).waitFor({ timeout: 30_000 })
      assert.equal(await locks.locator('[data-test=locks-loading]').count(), 0)
      // Back to the current project: no other project's lock is listed, even for a moment.
      await page.click('[data-scope=current]')
      await locks.locator('[data-test=locks-loading]').waitFor()
      assert.equal(await locks.locator('[data-test=lock]').count(), 0, 'the locks of every project stayed under "Current project"')
      await orchestrationShows('alpha')
      assert.deepEqual(await locks.locator('[data-test=lock]').allInnerTexts().then((l) => l.filter((t) => !t.includes('alpha'))), [])
    } finally {
      cloud.quick()
    }
  })

  await step("teammates' text that would stall or break the Markdown reader shows, as text where need be", async () => {
    const errors = []
    const onError = (e) => errors.push(e.message)
    page.on('pageerror', onError)
    try {
      // 3,000 quote marks overflowed the reader's stack; 64,000 characters of marks took it
      // seconds, at every render.
      cloud.finds.intents.push(
        { _id: 'alpha-a0', title: 'Deep quotes', status: 'active', description: '>'.repeat(3000) + ' deep', score: 0.9 },
        { _id: 'alpha-a1', title: 'Many marks', status: 'active', description: '* **a'.repeat(12_800), score: 0.8 },
      )
      cloud.finds.decisions.push({ decisionId: 'd-deep', decisionType: 'tradeoff', summary: '**Quoted** deeply', rationale: '>'.repeat(3000) + ' why', score: 0.7 })
      cloud.decisionsOf.set('alpha-a0', [{ decisionId: 'd-deep', decisionType: 'tradeoff', summary: '**Quoted** deeply', rationale: '>'.repeat(3000) + ' because', createdAt: '2026-01-02T10:00:00Z' }])
      await go('project', /\/project$/)
      await show('alpha')
      await page.fill('[data-test=search-bar] input[type=search]', 'teammates text')
      await page.click('[data-test=search-bar] button[type=submit]')
      const results = page.locator('[data-test=search-results]')
      for (const title of ['Deep quotes', 'Many marks', 'Quoted deeply']) await results.getByText(title).first().waitFor()
      assert.equal(await results.getByText('**Quoted**').count(), 0, 'a decision summary shows its Markdown marks')
      await page.click('[data-test=search-results] [title="Close search"]')
      await page.locator('[data-test=team-intents] [data-intent-id=alpha-a0]').click()
      const decision = page.locator('[data-test=decision-row]', { hasText: 'Quoted deeply' })
      await decision.waitFor()
      assert.doesNotMatch(await decision.locator('.vk-row-head').innerText(), /\*\*/)
      await decision.locator('.vk-row-head').click()
      await decision.getByText('because').waitFor()
      await page.click('[data-test=back-to-intents]')
      assert.deepEqual(errors, [])
    } finally {
      page.off('pageerror', onError)
      cloud.finds.intents.length = 0
      cloud.finds.decisions.length = 0
      cloud.decisionsOf.clear()
    }
  })

  await step('a failure text quoting AUTH_EXPIRED keeps the user signed in', async () => {
    cloud.fail('/v2/features/count', 400, { message: 'The filter AUTH_EXPIRED is not known' }, 'theta')
    try {
      await go('project', /\/project$/)
      await show('theta')
      await page.locator('[data-tab=features]', { hasText: 'Features: ?' }).waitFor()
      assert.match(page.url(), /\/project$/)
      await page.locator('[data-test=account]', { hasText: 'Ana' }).waitFor()
    } finally {
      cloud.mend()
    }
  })

  await step('the focus stays in the feature dialog while it saves and after its save failed', async () => {
    const dialog = await newFeatureDialog('alpha')
    const inDialog = () => page.evaluate(() => !!document.querySelector('[data-test=feature-dialog]')?.contains(document.activeElement))
    await dialog.locator('input').first().fill('Saved slowly')
    cloud.slowPath('POST', '/v2/features', 2500)
    cloud.fail('/v2/features', 500, { message: 'down' })
    try {
      const before = cloud.requests.length
      await dialog.locator('[data-test=dialog-save]').click()
      // While the service takes its time the focus has not left, and the wait says what it is.
      await expectSoon(() => cloud.requests.slice(before).some((r) => r.method === 'POST' && r.url === '/v2/features'))
      assert.ok(await inDialog(), `the focus left the dialog while it saved: ${await focused()}`)
      await dialog.locator('[data-test=dialog-saving]', { hasText: 'Saving to alpha' }).waitFor()
      await dialog.locator('[data-test=load-failure]').waitFor()
      assert.ok(await inDialog(), `the focus left the dialog after its save failed: ${await focused()}`)
      for (let i = 0; i < 6; i++) {
        await page.keyboard.press('Tab')
        assert.ok(await inDialog(), 'Tab left the dialog')
      }
      await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'detached' })
      await page.click('[data-tab=intents]')
    } finally {
      cloud.mend()
      cloud.quick()
    }
  })

  await step('every wait for a slow service says what it waits for', async () => {
    // Every spinner the page puts up, and those with no words beside them.
    await page.evaluate(() => {
      const waits = { spinners: 0, silent: [] }
      window.__waits = waits
      const look = (el) => {
        if (!el.matches('.pi-spin')) return
        waits.spinners++
        const around = el.parentElement
        if (!around?.textContent?.trim() && !around?.getAttribute('aria-label')) waits.silent.push(around?.outerHTML.slice(0, 200) ?? el.outerHTML)
      }
      waits.observer = new MutationObserver((records) => {
        for (const r of records) {
          if (r.type === 'attributes') look(r.target)
          for (const n of r.addedNodes) if (n instanceof Element) [n, ...n.querySelectorAll('.pi-spin')].forEach(look)
        }
      })
      waits.observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] })
    })
    cloud.slowAll(2500)
    try {
      await go('project', /\/project$/)
      await show('beta')
      await page.locator('[data-test=team-intents] li', { hasText: 'beta active 0' }).waitFor({ timeout: 30_000 })
      await page.click('[data-tab=features]')
      await page.locator('[data-test=feature-row], [data-test=feature-card], [data-test=features-empty]').first().waitFor({ timeout: 30_000 })
      await page.click('[data-tab=intents]')
      await page.locator('[data-test=team-intents] li').first().click()
      await page.locator('[data-test=decision-row]').first().waitFor({ timeout: 30_000 })
      await page.click('[data-test=back-to-intents]')
      await go('orchestration', /\/orchestration$/)
      await page.click('[data-scope=current]')
      await page.locator('[data-test=active-locks] [data-test=lock]', { hasText: 'beta lock' }).waitFor({ timeout: 30_000 })
      await go('home', (url) => url.pathname === '/')
      await page.locator('[data-test=recent-projects]').waitFor()
      await page.locator('[data-test=recent-projects] .pi-spin').waitFor({ state: 'detached', timeout: 30_000 })
    } finally {
      cloud.quick()
      // Said even when the journey broke off.
      const waits = await page.evaluate(() => {
        window.__waits.observer.disconnect()
        return { spinners: window.__waits.spinners, silent: window.__waits.silent }
      })
      assert.deepEqual(waits.silent, [], 'a spinner with no words')
      assert.ok(waits.spinners > 0, 'no wait was seen: the service was not slow')
    }
  })

  await step('the open page reconnects by itself after the application restarts itself', async () => {
    await go('project', /\/project$/)
    await show('alpha')
    await page.fill('[data-test=search-bar] input[type=search]', 'typed before')
    const printed = app.lines.filter((l) => /Open the front end at/.test(l)).length
    // What an installed update asks for; the address and token go on across it.
    const token = /token=([0-9a-f]+)/.exec(new URL(start).hash)[1]
    // From the browser, which resolves the page's name under .localhost itself.
    const restarted = await page.evaluate(async (bearer) => {
      const res = await fetch('/ipc/plugin:process%7Crestart', {
        method: 'POST',
        headers: { Authorization: `Bearer ${bearer}`, 'Content-Type': 'application/json' },
        body: '{}',
      })
      return res.status
    }, token)
    assert.equal(restarted, 200)
    await app.waitFor(/Broadcasting extension:ready/, 5_000).catch(() => undefined)
    const again = await new Promise((resolve, reject) => {
      const timer = setInterval(() => {
        const lines = app.lines.filter((l) => /Open the front end at/.test(l))
        if (lines.length > printed) {
          clearInterval(timer)
          resolve(/Open the front end at (\S+)/.exec(lines.at(-1))[1])
        }
      }, 100)
      setTimeout(() => {
        clearInterval(timer)
        reject(new Error('the application did not start again'))
      }, 60_000)
    })
    assert.equal(again, start, 'the restarted application listens elsewhere or with another token')
    await page.locator('[data-test=core-stopped]').waitFor({ state: 'detached', timeout: 30_000 })
    assert.equal(await page.inputValue('[data-test=search-bar] input[type=search]'), 'typed before')
    await page.click('[data-test=search-bar] button[type=submit]')
    await page.locator('[data-test=search-results]', { hasText: 'No matching intents or decisions.' }).waitFor()
  })

  if (failures.length) throw new Error(`${failures.length} step(s) failed:\n${failures.join('\n')}`)
})
