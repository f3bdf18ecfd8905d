// The core's memory while a user switches projects in the page, as one does: Home, a recent
// project, its lists, Home, the next project... for a while, then idle. The cloud is the
// loopback fake with a team's volume (one project with 13 active and 540 closed intents).
// Prints the core's RssAnon and Rss (from /proc/<pid>/status) at start, after sign-in, after
// the switching and after the idle time. Asserts nothing.
//
//   node bench/page_switch_memory.mjs <velk-code> [--minutes M] [--idle-seconds S]
import { execFileSync } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = fileURLToPath(new URL('.', import.meta.url))
const { chromium } = createRequire(join(here, '../frontend/package.json'))('playwright-core')
const { startApp } = await import(join(here, '../frontend/tests/e2e/harness.mjs'))
const { busyCloud, connectEditor, projectIntents } = await import(join(here, '../frontend/tests/e2e/peers.mjs'))

const args = process.argv.slice(2)
const option = (name, fallback) => {
  const at = args.indexOf(name)
  if (at < 0) return fallback
  const [, value] = args.splice(at, 2)
  return Number(value)
}
const minutes = option('--minutes', 10)
const idleSeconds = option('--idle-seconds', 60)
const executable = args[0] && resolve(args[0])
if (!executable || !existsSync(executable)) throw new Error(`no application at ${args[0]}`)

const memory = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN)
  return { anon: kb('RssAnon') / 1024, rss: kb('VmRSS') / 1024 }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

const projects = [projectIntents('alpha', 13, 540), projectIntents('beta', 4, 120), projectIntents('gamma', 2, 30), projectIntents('delta', 1, 8)]
const cloud = await busyCloud(projects)
const scratch = join(process.env.TMPDIR ?? '/tmp', `velk-bench-switch-${process.pid}`)
const bin = join(scratch, 'bin')
mkdirSync(bin, { recursive: true })
// The GitHub sign-in's browser: follows the address, which leads straight back to the core.
writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\ncurl -s -o /dev/null "$1" &\nexit 0\n')
chmodSync(join(bin, 'xdg-open'), 0o755)
const roots = projects.map(({ word }) => {
  const dir = join(scratch, word)
  mkdirSync(dir, { recursive: true })
  const git = (...a) => execFileSync('git', ['-C', dir, ...a], { stdio: 'pipe' })
  git('init', '-q', '-b', 'main')
  for (let i = 0; i < 20; i++) writeFileSync(join(dir, `file_${i}.ts`), `export const ${word}${i} = ${i}\n`)
  git('add', '.')
  git('-c', 'user.name=Ana', '-c', 'user.email=ana@example.com', 'commit', '-q', '-m', 'start')
  git('remote', 'add', 'origin', `git@github.com:team/${word}.git`)
  return dir
})

// The core skips files under its temporary folder: it gets one of its own beside the projects.
const appTemp = join(scratch, 'tmp')
mkdirSync(appTemp)
const app = startApp(executable, { apiUrl: cloud.url, extraEnv: { PATH: `${bin}:${process.env.PATH}`, TMPDIR: appTemp } })
let browser
try {
  const start = await app.started
  const pid = app.child.pid
  await sleep(2000)
  const atStart = memory(pid)

  browser = await chromium.launch({ executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] })
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, locale: 'en-US' })
  page.setDefaultTimeout(60_000)
  await page.goto(start)
  await page.click('[data-test=github-login]')
  await page.waitForURL((url) => url.pathname === '/')
  // A new user's Home shows the setup guide first.
  await page.locator('[data-test=setup-guide]').waitFor()
  for (let i = 0; i < 5; i++) await page.click('[data-test=setup-next]')
  await page.click('[data-test=setup-done]')

  // Each project is opened once in the editor, which puts it on the recent list.
  const editor = await connectEditor(app.home)
  for (const root of roots) {
    const opened = await editor.request('code', 'active-path', { fpath: join(root, 'file_0.ts'), quv: editor.quv })
    if (opened?.root === undefined) throw new Error(`the editor could not open ${root}: ${JSON.stringify(opened)}`)
  }
  await sleep(2000)
  const signedIn = memory(pid)

  const deadline = Date.now() + minutes * 60_000
  let switches = 0
  const history = page.locator('[data-test=history] h2')
  while (Date.now() < deadline) {
    const p = projects[switches % projects.length]
    await page.click('[data-nav=home]')
    await page.waitForURL((url) => url.pathname === '/')
    await page.locator('[data-test=recent-card]', { hasText: p.word }).locator('button.vk-card-open').click()
    await page.waitForURL(/\/project$/)
    await page.locator('[data-test=project-root]', { hasText: p.word }).waitFor()
    await history.filter({ hasText: `(${p.history.length})` }).waitFor()
    switches++
  }
  const switched = memory(pid)
  await sleep(idleSeconds * 1000)
  const idle = memory(pid)
  editor.socket.destroy()

  const row = (label, m) => console.log(`${label.padEnd(34)} RssAnon ${m.anon.toFixed(1).padStart(7)} MB  Rss ${m.rss.toFixed(1).padStart(7)} MB`)
  console.log(`${executable}: ${switches} switches in ${minutes} min`)
  row('core at start', atStart)
  row('signed in, 4 recent projects', signedIn)
  row(`after ${minutes} min of switching`, switched)
  row(`after ${idleSeconds} s idle`, idle)
  console.log(`idle against start: RssAnon ${(idle.anon / atStart.anon).toFixed(2)}x, against signed in ${(idle.anon / signedIn.anon).toFixed(2)}x`)
} finally {
  await browser?.close().catch(() => {})
  await app.stop()
  await cloud.close()
  rmSync(scratch, { recursive: true, force: true })
}
