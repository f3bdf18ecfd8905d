// How fast the page starts: the time from opening it to its first paint and to the sign-in
// button, in a fresh browser context (nothing cached) against the running application.
// Run on its own it compares executables side by side, alternating between them so that the
// machine's load falls on each alike, and prints the medians:
//
//   node tests/e2e/firstpaint.mjs [--rounds N] <velk-code executable> [<another executable> ...]
import { existsSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { CHROMIUM_ARGS, fakeCloud, startApp } from './harness.mjs'

// Records, inside the page, the moment the sign-in button first shows.
const WATCH_BUTTON = () => {
  const seen = () => {
    if (window.__signInButtonAt !== undefined) return true
    const button = document.querySelector('[data-test=github-login]')
    if (!button || button.getBoundingClientRect().width === 0) return false
    window.__signInButtonAt = performance.now()
    return true
  }
  new MutationObserver((_, observer) => {
    if (seen()) observer.disconnect()
  }).observe(document, { childList: true, subtree: true, attributes: true })
}

// One measurement: a new context, so every file comes over the wire again. Milliseconds from
// the start of navigation.
export async function measureStart(browser, start) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'en-US' })
  try {
    const page = await context.newPage()
    await page.addInitScript(WATCH_BUTTON)
    await page.goto(start)
    await page.locator('[data-test=github-login]').waitFor()
    await page.waitForFunction(() => window.__signInButtonAt !== undefined)
    return await page.evaluate(() => {
      const paint = performance.getEntriesByName('first-contentful-paint')[0] ?? performance.getEntriesByName('first-paint')[0]
      const entry = (name) => performance.getEntriesByType('resource').find((r) => new URL(r.name).pathname.startsWith('/assets/index-') && r.name.endsWith(name))
      const script = entry('.js')
      return {
        firstPaint: paint ? paint.startTime : NaN,
        signInButton: window.__signInButtonAt,
        scriptFirstByte: script ? script.responseStart - script.requestStart : NaN,
      }
    })
  } finally {
    await context.close()
  }
}

export const median = (values) => {
  const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b)
  if (sorted.length === 0) return NaN
  const mid = Math.floor(sorted.length / 2)
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2
}

async function compare(executables, rounds) {
  const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium'
  const cloud = await fakeCloud()
  const apps = executables.map((exe) => startApp(exe, { apiUrl: cloud.url }))
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: CHROMIUM_ARGS })
  const results = executables.map(() => [])
  try {
    const starts = await Promise.all(apps.map((a) => a.started))
    for (let round = 0; round < rounds; round++) {
      // Alternate which one goes first, so neither always meets a warmer machine.
      const order = executables.map((_, i) => i)
      if (round % 2) order.reverse()
      for (const i of order) results[i].push(await measureStart(browser, starts[i]))
    }
  } finally {
    await browser.close().catch(() => {})
    for (const a of apps) await a.stop()
    await cloud.close()
  }
  const fmt = (v) => (Number.isFinite(v) ? `${v.toFixed(0)} ms` : 'n/a')
  executables.forEach((exe, i) => {
    const of = (key) => median(results[i].map((r) => r[key]))
    console.log(
      `${exe}: median of ${rounds}: first paint ${fmt(of('firstPaint'))}, sign-in button ${fmt(of('signInButton'))}, entry script first byte ${fmt(of('scriptFirstByte'))}`,
    )
    console.log(`  sign-in button each run: ${results[i].map((r) => r.signInButton.toFixed(0)).join(', ')}`)
  })
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2)
  let rounds = 7
  if (args[0] === '--rounds') {
    rounds = Number(args[1])
    args.splice(0, 2)
  }
  if (args.length === 0 || args.some((a) => !existsSync(a))) throw new Error(`no application at ${args.join(' ')}`)
  await compare(args, rounds)
}
