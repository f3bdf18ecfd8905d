// In the real window: the application, under a virtual display, opens its web view, which
// loads the embedded front end; the page's first command reaching the core is the proof. The
// web view keeps nothing on disk: with a home and cache folder that other users may enter, no
// file outside the application's private data folder holds the token or the page's address.
//
//   node tests/e2e/window.mjs <velk-code executable>   (run under xvfb-run)
import assert from 'node:assert/strict'
import { chmodSync, mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { browserTest, fakeCloud } from './harness.mjs'

if (!process.env.DISPLAY) throw new Error('no display: run this under xvfb-run')

// Every file under `dir` but those under `skip`.
function filesUnder(dir, skip) {
  const found = []
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name)
    if (skip.includes(path)) continue
    if (entry.isDirectory()) found.push(...filesUnder(path, skip))
    else if (entry.isFile()) found.push(path)
  }
  return found
}

await browserTest('window', async (t) => {
  const cloud = await t.fake(fakeCloud())
  // A home and cache folder open to other users, as many are.
  const home = t.tempDir('window-home')
  chmodSync(home, 0o755)
  mkdirSync(join(home, '.cache'), { mode: 0o755 })
  const app = t.startApp({
    headless: false,
    apiUrl: cloud.url,
    home,
    extraEnv: {
      SPDLOG_LEVEL: 'velk_code=debug',
      // Software rendering only: the virtual display has no GPU.
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      LIBGL_ALWAYS_SOFTWARE: '1',
    },
  })
  await app.waitFor(/The page called (get_extensions_ready|quorrel_get_auth_info|send_message)/, 120_000)
  if (app.lines.some((l) => /running without a window|no window/.test(l))) throw new Error('the application ran without its window')
  // The page read what it keeps from the application: it got its token without an address.
  await app.waitFor(/The page called page_kept_get/, 60_000)
  const served = await app.waitFor(/Front end served at (http:\/\/\S+) \(in the window\)/, 10_000)
  const address = /(http:\/\/\S+) /.exec(served)[1]
  assert.match(new URL(address).hostname, /^velk-[0-9a-f]{24}\.localhost$/)
  await app.stop()

  // The data folder is the application's own (0700); nothing else may hold the token.
  const data = join(home, '.velk-code')
  assert.equal(statSync(data).mode & 0o777, 0o700)
  // The log names the address (never the token); nothing else does.
  const logs = join(home, '.local/share/velk-code/logs')
  const holders = []
  for (const file of filesUnder(home, [data])) {
    const text = readFileSync(file).toString('latin1')
    const named = !file.startsWith(logs + '/') && text.includes(new URL(address).host)
    if (/#token=|[0-9a-f]{64}/.test(text) || named) holders.push(relative(home, file))
  }
  assert.deepEqual(holders, [], 'files outside the data folder that may hold the token')
  assert.deepEqual(filesUnder(home, [data]).filter((f) => /WebKit|webkitgtk|velk-code\/(?!logs)/i.test(relative(home, f))), [], 'the web view kept data')
})
