import { beforeEach, describe, expect, it, vi } from 'vitest'
import { READER_MAX_CHARS, READER_MAX_DEPTH, READER_MAX_MARKS, plainText, renderFormatted } from '../../src/text/formatted'

// What the Markdown reader is handed, and a reader that fails when told to.
const handed: string[] = []
let failing = false
vi.mock('marked', async (original) => {
  const real = await original<typeof import('marked')>()
  class Marked extends real.Marked {
    constructor(options: object) {
      super(options as never)
      const parse = this.parse as (src: string, options?: object) => unknown
      ;(this as { parse: unknown }).parse = (src: string, options?: object) => {
        handed.push(src)
        if (failing) throw new RangeError('Maximum call stack size exceeded')
        return parse(src, options)
      }
    }
  }
  return { ...real, Marked }
})

beforeEach(() => {
  handed.length = 0
  failing = false
})

// Independent readings of the bounds: live (unescaped) mark runs per block outside code, and
// the quote and list markers opening a line.
const liveRuns = (block: string) => (block.replace(/```[\s\S]*?```|`[^`\n]*`/g, '').match(/(?<!\\)[*_~]+/g) ?? []).length
const depth = (line: string) => /^(?: {0,3}(?:>|[-+*](?=[ \t]|$)|\d{1,9}[.)](?=[ \t]|$))[ \t]?)*/.exec(line)![0].replace(/\s/g, '').replace(/\d+/g, '').length
const fill = (unit: string, length: number) => unit.repeat(Math.ceil(length / unit.length)).slice(0, length)

describe('the Markdown reader', () => {
  // Teammates' texts that cost the reader seconds per render, or its stack.
  const hostile: Array<[string, string]> = [
    ['emphasis marks opening and closing', fill('* **a', READER_MAX_CHARS - 100)],
    ['underscores', fill('_ __a', READER_MAX_CHARS - 100)],
    ['strikethrough marks', fill('~ ~~a', READER_MAX_CHARS - 100)],
    ['mixed marks on many lines', fill('**a__ b\n', READER_MAX_CHARS - 100)],
    ['3,000 quote marks', '>'.repeat(3000) + ' deep'],
    ['3,000 list markers', '- '.repeat(3000) + 'deep'],
    ['quotes and lists in turn', '> 1. '.repeat(1000) + 'deep'],
  ]
  it.each(hostile)('is handed %s within its bounds, and the text shows', (_, text) => {
    expect(() => renderFormatted(text)).not.toThrow()
    expect(() => plainText(text)).not.toThrow()
    expect(handed.length).toBeGreaterThan(0)
    for (const src of handed) {
      for (const block of src.split(/\n[ \t]*\n/)) expect(liveRuns(block)).toBeLessThanOrEqual(READER_MAX_MARKS)
      for (const line of src.split('\n')) expect(depth(line)).toBeLessThanOrEqual(READER_MAX_DEPTH)
    }
    expect(new DOMParser().parseFromString(renderFormatted(text), 'text/html').body.textContent).toMatch(/a|deep/)
    expect(plainText(text)).toMatch(/a|deep/)
  })

  it('reads the first part of a longer text, at a line break, and shows the rest as plain text', () => {
    const line = '**Step** done <b>\n\n'
    const text = line.repeat(Math.ceil(64_000 / line.length))
    const html = renderFormatted(text)
    expect(handed).toHaveLength(1)
    expect(handed[0].match(/Step/g)!.length).toBeLessThanOrEqual(Math.ceil(READER_MAX_CHARS / line.length))
    expect(handed[0].endsWith('\n')).toBe(true)
    const doc = new DOMParser().parseFromString(html, 'text/html').body
    expect(doc.querySelectorAll('strong').length).toBeGreaterThan(0)
    expect(doc.querySelector('b')).toBeNull()
    // Nothing is lost: every step is there, the last ones as written.
    expect(doc.textContent!.match(/Step/g)).toHaveLength(text.match(/Step/g)!.length)
    expect(html.endsWith('**Step** done &lt;b&gt;<br><br></p>')).toBe(true)
    // Never inside a word: a long one is shown whole, a code-like one as code.
    const word = 'a'.repeat(64_000)
    expect(plainText(`see ${word} now`)).toBe(`see ${word} now`)
    const minified = 'a.b(c)==d;'.repeat(3_000)
    expect(renderFormatted(`see ${minified} now`)).toContain(`<code>${minified.slice(0, -1)}</code>; now`)
  })

  it('falls back to escaped plain text when the reader fails', () => {
    failing = true
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    expect(renderFormatted('**Keep** <img src=x onerror=alert(1)>\nnext line')).toBe('<p>**Keep** &lt;img src=x onerror=alert(1)&gt;<br>next line</p>')
    expect(plainText('**Keep**  <b>this</b>\nline')).toBe('**Keep** <b>this</b> line')
  })

  it('keeps ordinary formatting: marks below the bound, code, nesting within it', () => {
    const list = Array.from({ length: 40 }, (_, i) => `- **Item ${i}**: see \`a*b*c\``).join('\n')
    const html = renderFormatted(list)
    expect(html.match(/<strong>/g)).toHaveLength(40)
    expect(html).toContain('<code>a*b*c</code>')
    expect(renderFormatted('> > - nested *em*')).toMatch(/<blockquote>[\s\S]*<li>nested <em>em<\/em>/)
    // A block with too many marks shows them as written; the next block keeps its own.
    const busy = renderFormatted(`${'*a* '.repeat(READER_MAX_MARKS)}\n\n**fine**`)
    expect(busy).not.toContain('<em>')
    expect(busy).toContain('*a*')
    expect(busy).toContain('<strong>fine</strong>')
  })
})
