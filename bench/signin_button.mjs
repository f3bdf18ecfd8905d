// Time to the sign-in button: the application's page against a page with one button, served
// over loopback with the headers and the Brotli coding the core gives its own files, in one run.
// Each round opens every page once in a fresh browser context (nothing cached), in turn, the
// order alternating between rounds, and the medians are printed. Asserts nothing.
//
//   node bench/signin_button.mjs [--rounds N] <velk-code> [<another velk-code> ...]
import { existsSync } from 'node:fs'
import http from 'node:http'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { brotliCompressSync, constants } from 'node:zlib'
import { createRequire } from 'node:module'

const here = fileURLToPath(new URL('.', import.meta.url))
const { chromium } = createRequire(join(here, '../frontend/package.json'))('playwright-core')
const { fakeCloud, startApp } = await import(join(here, '../frontend/tests/e2e/harness.mjs'))
const { CHROMIUM_ARGS, measureStart, median } = await import(join(here, '../frontend/tests/e2e/firstpaint.mjs'))

const args = process.argv.slice(2)
let rounds = 9
if (args[0] === '--rounds') {
  rounds = Number(args[1])
  args.splice(0, 2)
}
const executables = args.map((a) => resolve(a))
if (executables.length === 0 || executables.some((a) => !existsSync(a))) throw new Error(`no application at ${args.join(' ')}`)

const SCRIPT = `const b = document.createElement('button')
b.dataset.test = 'github-login'
b.textContent = 'Sign in with GitHub'
document.getElementById('app').append(b)
`
// The one-button page, with the policy, caching and coding of the core's answers (copied from
// the first application's own answer).
async function oneButtonPage(policyOf) {
  const script = brotliCompressSync(SCRIPT, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } })
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/assets/one.js')) {
      res.writeHead(200, {
        'Content-Type': 'text/javascript',
        'Content-Encoding': 'br',
        'Content-Length': script.length,
        'Cache-Control': 'public, max-age=31536000, immutable',
        Vary: 'Accept-Encoding',
        'X-Content-Type-Options': 'nosniff',
      })
      return res.end(script)
    }
    const nonce = Math.random().toString(36).slice(2)
    const page = `<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>Velk Code</title><script type="module" crossorigin src="/assets/one.js" nonce="${nonce}"></script></head><body><div id="app"></div></body></html>`
    res.writeHead(200, {
      'Content-Type': 'text/html',
      'Content-Length': Buffer.byteLength(page),
      'Content-Security-Policy': policyOf(nonce),
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
    })
    res.end(page)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) }
}

const cloud = await fakeCloud()
const apps = executables.map((exe) => startApp(exe, { apiUrl: cloud.url }))
let browser
let page
try {
  const starts = await Promise.all(apps.map((a) => a.started))
  const first = await fetch(starts[0])
  const policy = first.headers.get('content-security-policy') ?? ''
  const nonce = /'nonce-([^']+)'/.exec(policy)?.[1]
  page = await oneButtonPage((n) => (nonce ? policy.replaceAll(nonce, n) : policy))
  const targets = [...executables.map((exe, i) => ({ name: exe, url: starts[i] })), { name: 'one-button page', url: page.url }]
  const results = targets.map(() => [])
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS })
  for (let round = 0; round < rounds; round++) {
    const order = targets.map((_, i) => i)
    if (round % 2) order.reverse()
    for (const i of order) results[i].push(await measureStart(browser, targets[i].url))
  }
  const base = median(results[targets.length - 1].map((r) => r.signInButton))
  targets.forEach((target, i) => {
    const of = (key) => median(results[i].map((r) => r[key]))
    const button = of('signInButton')
    console.log(
      `${target.name}: median of ${rounds}: sign-in button ${button.toFixed(0)} ms (${(button / base).toFixed(1)}x the one-button page), first paint ${of('firstPaint').toFixed(0)} ms`,
    )
    console.log(`  each run: ${results[i].map((r) => r.signInButton.toFixed(0)).join(', ')}`)
  })
} finally {
  await browser?.close().catch(() => {})
  await page?.close()
  for (const a of apps) await a.stop()
  await cloud.close()
}
