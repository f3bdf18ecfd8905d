// The browser tests' runner ends what a test started however the test ends: each case runs a
// script on the runner against a stand-in for the application (a shell script that prints its
// start address and sleeps), and looks for the stand-in and for folders left behind.
import { spawn } from 'node:child_process'
import { chmodSync, existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { pathToFileURL } from 'node:url'
import { afterAll, describe, it, type ExpectStatic } from 'vitest'

const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium'
const HARNESS = pathToFileURL(resolve(__dirname, '../e2e/harness.mjs')).href

// What the body does once the stand-in has started; the script prints what it started.
const SCRIPT = `
import { browserTest } from '${HARNESS}'
const how = process.env.HOW
await browserTest('runner', async (t) => {
  const app = t.startApp({ apiUrl: 'http://127.0.0.1:9/v2' })
  await app.started
  const dir = t.tempDir('runner')
  if (how === 'browses') await t.open(app)
  if (how === 'ends badly') t.atEnd(() => { throw new Error('could not close') })
  console.log('started ' + JSON.stringify({ pid: app.child.pid, home: app.home, dir }))
  if (how === 'throws') throw new Error('a step broke')
  if (how === 'loose') Promise.reject(new Error('nobody awaited this'))
  if (how !== 'passes' && how !== 'ends badly') await new Promise(() => setInterval(() => {}, 1000))
}, { deadlineMs: Number(process.env.DEADLINE_MS) })
`

const work = mkdtempSync(join(tmpdir(), 'velk-runner-test-'))
afterAll(() => rmSync(work, { recursive: true, force: true }))
const script = join(work, 'script.mjs')
writeFileSync(script, SCRIPT)
const app = join(work, 'velk-code')
writeFileSync(app, '#!/bin/sh\necho "Open the front end at http://127.0.0.1:9/#token=00"\nexec sleep 300\n')
chmodSync(app, 0o755)

interface Run {
  code: number | null
  out: string
  err: string
  started: { pid: number; home: string; dir: string }
  temp: string
}

// Runs the script with its own temporary folder; `stop` signals it once its body has started.
function run(how: string, { deadlineMs = 60_000, stop }: { deadlineMs?: number; stop?: NodeJS.Signals } = {}): Promise<Run> {
  const temp = mkdtempSync(join(work, `${how}-`))
  const child = spawn(process.execPath, [script, app], {
    env: { ...process.env, HOW: how, DEADLINE_MS: String(deadlineMs), TMPDIR: temp },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let out = ''
  let err = ''
  child.stdout.on('data', (c) => {
    out += c
    if (stop && out.includes('started ')) child.kill(stop)
  })
  child.stderr.on('data', (c) => (err += c))
  return new Promise((done) =>
    child.on('close', (code) => {
      const line = /started (\{.*\})/.exec(out)?.[1]
      done({ code, out, err, started: line ? JSON.parse(line) : null, temp })
    }),
  )
}

const alive = (pid: number) => {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

// The stand-in is gone (given a moment to be reaped) and nothing is left in the temporary folder.
async function expectNothingLeft(r: Run, expect: ExpectStatic) {
  expect(r.started, r.out + r.err).not.toBeNull()
  for (let i = 0; i < 40 && alive(r.started.pid); i++) await new Promise((w) => setTimeout(w, 50))
  const outlived = alive(r.started.pid)
  if (outlived) process.kill(r.started.pid, 'SIGKILL')
  expect(outlived, 'the application outlived the test').toBe(false)
  expect(existsSync(r.started.home), 'the home was left').toBe(false)
  expect(existsSync(r.started.dir), 'a temporary folder was left').toBe(false)
  expect(readdirSync(r.temp)).toEqual([])
}

describe.concurrent('browser test runner', () => {
  it('passes with exit code 0 and ends what it started', async ({ expect }) => {
    const r = await run('passes')
    expect(r.code).toBe(0)
    expect(r.out).toContain('runner test: passed')
    await expectNothingLeft(r, expect)
  })

  it('goes on ending the rest when one ending fails', async ({ expect }) => {
    const r = await run('ends badly')
    expect(r.code, r.out + r.err).toBe(0)
    await expectNothingLeft(r, expect)
    expect(r.err).toContain('runner test: could not end cleanly: could not close')
  })

  it.for([
    { how: 'throws', options: {}, said: 'runner test failed: Error: a step broke' },
    { how: 'hangs', options: { deadlineMs: 1500 }, said: 'runner test ran out of time' },
    { how: 'loose', options: {}, said: 'nobody awaited this' },
    { how: 'hangs', options: { stop: 'SIGTERM' as const }, said: 'runner test was stopped: SIGTERM' },
    { how: 'hangs', options: { stop: 'SIGINT' as const }, said: 'runner test was stopped: SIGINT' },
  ])('fails when the body $how ($said) and still ends everything', async ({ how, options, said }, { expect }) => {
    const r = await run(how, options)
    expect(r.code, r.out + r.err).toBe(1)
    await expectNothingLeft(r, expect)
    expect(r.err).toContain(said)
    expect(r.out).not.toContain('passed')
    // The report carries the application's output.
    expect(r.err).toContain('application output:\nOpen the front end at')
  })

  // The browser's own folders go too: Chromium is closed by the runner, not by a handler of
  // its driver that leaves at once.
  it.skipIf(!existsSync(CHROMIUM)).for(['SIGINT', 'SIGTERM'] as const)('ends the browser when stopped by %s', async (stop, { expect }) => {
    const r = await run('browses', { stop })
    expect(r.code, r.out + r.err).toBe(1)
    await expectNothingLeft(r, expect)
    expect(r.err).toContain(`runner test was stopped: ${stop}`)
  })
})
