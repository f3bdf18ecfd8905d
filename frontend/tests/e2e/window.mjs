// In the real window: the application, under a virtual display, opens its web view, which
// loads the embedded front end; the page's first command reaching the core is the proof.
//
//   node tests/e2e/window.mjs <velk-code executable>   (run under xvfb-run)
import { browserTest, fakeCloud } from './harness.mjs'

if (!process.env.DISPLAY) throw new Error('no display: run this under xvfb-run')

await browserTest('window', async (t) => {
  const cloud = await t.fake(fakeCloud())
  const app = t.startApp({
    headless: false,
    apiUrl: cloud.url,
    extraEnv: {
      SPDLOG_LEVEL: 'velk_code=debug',
      // Software rendering only: the virtual display has no GPU.
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      LIBGL_ALWAYS_SOFTWARE: '1',
    },
  })
  await app.waitFor(/The page called (get_extensions_ready|quorrel_get_auth_info|send_message)/, 120_000)
  if (app.lines.some((l) => /running without a window|no window/.test(l))) throw new Error('the application ran without its window')
})
