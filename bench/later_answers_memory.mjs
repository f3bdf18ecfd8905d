// The core's memory under commands answered later that nobody collects: 300 reads of a 4 MiB
// file of a registered project ("code"/"read-file" through send_message, "X-Answer: later"),
// sent six at a time as a browser would and never collected. For each executable given (the first is the baseline) it
// prints the most threads the core had, its peak resident memory (VmHWM), and its RssAnon once
// the commands are done and again after an idle time. Asserts nothing.
//
//   node bench/later_answers_memory.mjs <baseline velk-code> <velk-code> [--idle-seconds S]
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { parseArgs } from 'node:util'

const here = fileURLToPath(new URL('.', import.meta.url))
const { fakeCloud, startApp } = await import(join(here, '../frontend/tests/e2e/harness.mjs'))

const { values, positionals } = parseArgs({ options: { 'idle-seconds': { type: 'string', default: '50' } }, allowPositionals: true })
const idleSeconds = Number(values['idle-seconds'])
const executables = positionals.map((a) => resolve(a))
if (executables.length === 0 || executables.some((e) => !existsSync(e))) throw new Error(`no application at ${positionals}`)

const COMMANDS = 300
const FILE_BYTES = 4 * 1024 * 1024
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const status = (pid) => {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8')
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? NaN)
  return { threads: kb('Threads'), hwm: kb('VmHWM') / 1024, anon: kb('RssAnon') / 1024 }
}

const scratch = join(process.env.TMPDIR ?? '/tmp', `velk-bench-later-${process.pid}`)
const project = join(scratch, 'project')
mkdirSync(project, { recursive: true })
const git = (...a) => execFileSync('git', ['-C', project, ...a], { stdio: 'pipe' })
git('init', '-q', '-b', 'main')
let text = ''
while (text.length < FILE_BYTES) text += `line ${text.length} of a large file that an editor shows\n`
writeFileSync(join(project, 'big.txt'), text.slice(0, FILE_BYTES))
git('add', '.')
git('-c', 'user.name=Ana', '-c', 'user.email=ana@example.com', 'commit', '-q', '-m', 'start')

const cloud = await fakeCloud()
const rows = []
try {
  for (const executable of executables) {
    const app = startApp(executable, { apiUrl: cloud.url })
    try {
      const start = new URL(await app.started)
      const token = /token=([0-9a-f]+)/.exec(start.hash)[1]
      const send = (domain, action, data, later) =>
        fetch(`${start.origin}/ipc/send_message`, {
          method: 'POST',
          headers: {
            Authorization: `Bearer ${token}`,
            'Content-Type': 'application/json',
            ...(later ? { 'X-Answer': 'later', 'X-Page': 'bench' } : {}),
          },
          body: JSON.stringify({ message: JSON.stringify({ flow: 'req', domain, action, quv: '0', _msgId: `m${Math.random()}`, data }) }),
        })
      await sleep(3000)
      const added = await send('code', 'add', { folder: project }, false)
      if (!added.ok) throw new Error(`code/add: ${added.status} ${await added.text()}`)
      const pid = app.child.pid
      const idle = status(pid)
      let most = idle.threads
      const sampler = setInterval(() => (most = Math.max(most, status(pid).threads)), 50)
      // Six at a time, as a browser sends to one address; each is answered at once with a ticket.
      let tickets = 0
      let next = 0
      await Promise.all(
        Array.from({ length: 6 }, async () => {
          while (next < COMMANDS) {
            next++
            const res = await send('code', 'read-file', { fpath: join(project, 'big.txt') }, true).catch(() => null)
            if (res?.status === 202) tickets++
            await res?.arrayBuffer()
          }
        }),
      )
      // Done when the threads are back where they were for a while.
      let calm = 0
      for (let i = 0; i < 600 && calm < 10; i++) {
        await sleep(200)
        calm = status(pid).threads <= idle.threads + 2 ? calm + 1 : 0
      }
      clearInterval(sampler)
      const done = status(pid)
      await sleep(idleSeconds * 1000)
      const later = status(pid)
      rows.push({ executable, tickets, idleAnon: idle.anon, most, peak: done.hwm, doneAnon: done.anon, laterAnon: later.anon })
    } finally {
      await app.stop()
    }
  }
} finally {
  await cloud.close()
  rmSync(scratch, { recursive: true, force: true })
}
const mb = (n) => `${n.toFixed(0)} MB`
console.log(`${COMMANDS} uncollected reads of a ${FILE_BYTES / 1048576} MiB file; idle ${idleSeconds} s`)
for (const r of rows) {
  console.log(`${r.executable}: tickets ${r.tickets}, threads at most ${r.most}, peak ${mb(r.peak)}, ` +
    `anon idle ${mb(r.idleAnon)} / done ${mb(r.doneAnon)} / after idle ${mb(r.laterAnon)}`)
}
if (rows.length === 2) {
  const [base, now] = rows
  console.log(`ratio to the baseline: threads ${(now.most / base.most).toFixed(2)}, peak ${(now.peak / base.peak).toFixed(2)}, ` +
    `after idle ${(now.laterAnon / base.laterAnon).toFixed(2)}`)
}
