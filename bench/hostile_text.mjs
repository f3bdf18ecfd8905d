// Teammates' texts and extensions' diagrams that once stalled or broke a screen, in Chromium:
// the front end's own Markdown reader (renderFormatted, plainText), the diagram code's style
// passes (hideInlineStyles, dataOnlyCss) and the code highlighter (highlightCode), each on a hostile input and on an ordinary text of the
// same length read the same way in the same run. Prints the median time of each and its ratio
// to the ordinary text; a call that throws prints "threw". With --ref, the code of that commit
// runs beside the current one. Asserts nothing.
//
//   node bench/hostile_text.mjs [--rounds N] [--ref <commit>]
import { execFileSync } from 'node:child_process'
import { mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'

const here = fileURLToPath(new URL('.', import.meta.url))
const frontend = join(here, '../frontend')
const require = createRequire(join(frontend, 'package.json'))
const { chromium } = require('playwright-core')
const { build } = await import(require.resolve('vite'))

const args = process.argv.slice(2)
let rounds = 5
let ref = null
while (args.length) {
  const flag = args.shift()
  if (flag === '--rounds') rounds = Number(args.shift())
  else if (flag === '--ref') ref = args.shift()
  else throw new Error(`unknown argument ${flag}`)
}

const FILES = ['text/formatted.ts', 'text/diagram.ts', 'text/highlight.ts', 'text/languages.ts']
// The code under test as one script: the current sources, or those of `commit`, copied beside
// the front end so that its packages resolve.
async function bundle(commit) {
  const dir = join(frontend, `.bench-hostile-${process.pid}-${commit ?? 'current'}`)
  mkdirSync(join(dir, 'text'), { recursive: true })
  try {
    for (const file of FILES) {
      const text = commit
        ? execFileSync('git', ['-C', frontend, 'show', `${commit}:frontend/src/${file}`], { encoding: 'utf8', maxBuffer: 1 << 26 })
        : execFileSync('cat', [join(frontend, 'src', file)], { encoding: 'utf8', maxBuffer: 1 << 26 })
      writeFileSync(join(dir, file), text)
    }
    writeFileSync(
      join(dir, 'entry.ts'),
      `import * as f from './text/formatted'\nimport * as d from './text/diagram'\nimport { highlightCode } from './text/highlight'\n` +
        `(window as any).under = { ...f, ...d, highlightRust: (s: string) => highlightCode(s, 'rust') }\n`,
    )
    const out = await build({
      root: frontend,
      configFile: false,
      logLevel: 'silent',
      build: { write: false, target: 'es2022', minify: true, lib: { entry: join(dir, 'entry.ts'), formats: ['iife'], name: 'bench' }, rollupOptions: { external: ['mermaid'] } },
    })
    return (Array.isArray(out) ? out[0] : out).output[0].code
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

const fill = (unit, length) => unit.repeat(Math.ceil(length / unit.length)).slice(0, length)
// Ordinary input of each function, of a given length.
const ORDINARY = {
  renderFormatted: (n) => fill('The parser keeps its **results** between runs, so a second open is quick.\n', n),
  plainText: (n) => fill('The parser keeps its **results** between runs, so a second open is quick.\n', n),
  hideInlineStyles: (n) => fill('<g class="node"><rect x="1" y="2" style="fill: #223"/><text>Parser.load</text></g>', n),
  dataOnlyCss: (n) => fill('.node rect { fill: url(#grad); stroke: #333 } .label { color: #ddd } ', n),
  highlightRust: (n) => fill('fn load(path: &str) -> Result<Vec<u8>> { let s = r"raw"; Ok(read(path)?) }\n', n),
}
// [name, function, hostile input]
const CASES = [
  ['renderFormatted, 64,000 characters of "* **a"', 'renderFormatted', fill('* **a', 64_000)],
  ['renderFormatted, 3,000 ">"', 'renderFormatted', '>'.repeat(3000) + ' x'],
  ['plainText, 64,000 characters of "* **a"', 'plainText', fill('* **a', 64_000)],
  ['plainText, 3,000 ">"', 'plainText', '>'.repeat(3000) + ' x'],
  ['hideInlineStyles, "<a" + 64,000 blanks + ">"', 'hideInlineStyles', '<a' + ' '.repeat(64_000) + '>'],
  ['dataOnlyCss, "url(" + 64,000 blanks', 'dataOnlyCss', 'url(' + ' '.repeat(64_000)],
  // One very long token (a base64 blob, a minified line, a snake-cased word): the work on it
  // grows with its length, not with its square.
  ['renderFormatted, a snake-cased word of 64,000 characters', 'renderFormatted', 'a_'.repeat(32_000) + '#'],
  ['renderFormatted, a base64 blob of 64,000 characters', 'renderFormatted', 'QmFzZTY0+/'.repeat(6_400) + '='],
  ['renderFormatted, a minified line of 64,000 characters', 'renderFormatted', 'a.b(c)==d;'.repeat(6_400)],
  ['renderFormatted, 64,000 unbalanced brackets', 'renderFormatted', 'x' + '('.repeat(32_000) + ')'.repeat(32_000)],
  ['hideInlineStyles, "<a" 32,000 times', 'hideInlineStyles', '<a'.repeat(32_000)],
  // Raw-string openers: a grammar's time grows with the square of their count.
  ['highlightCode (rust), "r#\"" 21,334 times', 'highlightRust', 'r#"'.repeat(21_334)],
  ['hideInlineStyles, a tag of 32,000 attributes', 'hideInlineStyles', '<a' + ' b'.repeat(32_000)],
].map(([name, fn, hostile]) => [name, fn, hostile, ORDINARY[fn](hostile.length)])

// Runs in the page: the median milliseconds of `fn` on `input`, or "threw".
function time(fn, input, rounds) {
  const times = []
  for (let i = 0; i < rounds; i++) {
    const start = performance.now()
    try {
      window.under[fn](input)
    } catch (e) {
      return `threw ${String(e?.message ?? e).split('\n')[0].slice(0, 60)}`
    }
    times.push(performance.now() - start)
    // A run of seconds is not repeated.
    if (times.at(-1) > 1000) break
  }
  times.sort((a, b) => a - b)
  return times[Math.floor(times.length / 2)]
}

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] })
try {
  for (const commit of ref ? [ref, null] : [null]) {
    const page = await browser.newPage()
    await page.setContent('<!doctype html><html><body></body></html>')
    await page.addScriptTag({ content: await bundle(commit) })
    await page.addScriptTag({ content: `window.time = ${time.toString()}` })
    console.log(commit ? `code of ${commit}:` : 'current code:')
    for (const [name, fn, hostile, ordinary] of CASES) {
      const base = await page.evaluate(([f, i, r]) => window.time(f, i, r), [fn, ordinary, rounds])
      const value = await page.evaluate(([f, i, r]) => window.time(f, i, r), [fn, hostile, rounds])
      const shown = typeof value === 'number' ? `${value.toFixed(1)} ms (${(value / base).toFixed(1)}x the ordinary text's ${base.toFixed(1)} ms)` : value
      console.log(`  ${name}: ${shown}`)
    }
    await page.close()
  }
} finally {
  await browser.close()
}
