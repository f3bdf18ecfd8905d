// In the real window: the application, under a virtual display, opens its web view, which
// loads the embedded front end; the page's first command reaching the core is the proof.
//
//   node tests/e2e/window.mjs <velk-code executable>   (run under xvfb-run)
import { existsSync } from 'node:fs'
import { fakeCloud, startApp } from './harness.mjs'

const [executable] = process.argv.slice(2)
if (!executable || !existsSync(executable)) throw new Error(`no application at ${executable}`)
if (!process.env.DISPLAY) throw new Error('no display: run this under xvfb-run')

const cloud = await fakeCloud()
const app = startApp(executable, {
  headless: false,
  apiUrl: cloud.url,
  extraEnv: {
    SPDLOG_LEVEL: 'velk_code=debug',
    // Software rendering only: the virtual display has no GPU.
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
  },
})
let failed = false
try {
  await app.waitFor(/The page called (get_extensions_ready|quorrel_get_auth_info|send_message)/, 120_000)
  if (app.lines.some((l) => /running without a window|no window/.test(l))) throw new Error('the application ran without its window')
  console.log('window test: passed')
} catch (e) {
  failed = true
  console.error('window test failed:', e.message)
} finally {
  await app.stop()
  await cloud.close()
}
process.exit(failed ? 1 : 0)
