import { describe, expect, it } from 'vitest'
import { listifyLine, looksLikeCode, markToken, prepareFormatted, renderFormatted } from '../../src/text/formatted'
import { highlightCode, languageOfPath } from '../../src/text/highlight'
import { placeSvg, splitActions } from '../../src/text/diagram'
import { buildTree } from '../../src/files/tree'
import { cut, rangesText, shortId } from '../../src/text/compact'
import { lastAccessText } from '../../src/text/dates'
import { readFailure } from '../../src/failure/command'
import { decisionCopyText, intentCopyText } from '../../src/stores/search'
import { trackSpan } from '../../src/stores/evolution'

describe('formatted text', () => {
  it('turns an inline enumeration in sequence into a list and leaves other numbers alone', () => {
    expect(listifyLine('Steps: 1) parse input 2) validate 3) store')).toBe('Steps:\n\n1. parse input\n2. validate\n3. store\n')
    expect(listifyLine('see (3) below')).toBe('see (3) below')
    expect(listifyLine('only 1) one')).toBe('only 1) one')
    const html = renderFormatted('1) parse input 2) validate 3) store')
    expect(html.match(/<li>/g)).toHaveLength(3)
  })

  it.each([
    ['Intent::load', true],
    ['GitHub', false],
    ['a==b', true],
    ['timeout=30', true],
    ['parse(x)', true],
    ['Vec<String>', true],
    ['wipe_cache', true],
    ['camelCase', true],
    ['HttpServer', true],
    ['src/app/main.rs', true],
    ['package.json', true],
    ['user.Name', true],
    ['https://example.com/a_b', false],
    ['hello', false],
    ['42', false],
    ['api/handlerName', false],
    ['fooBar/baz_qux', true],
  ])('%s looks like code: %s', (core, code) => {
    expect(looksLikeCode(core)).toBe(code)
  })

  it('marks code tokens, keeps their punctuation outside, and escapes "<" in prose', () => {
    expect(markToken('(Intent::load).')).toBe('(`Intent::load`).')
    expect(markToken('parse(x))')).toBe('`parse(x)`)')
    expect(markToken('a<b')).toBe('a&lt;b')
    expect(prepareFormatted('keep `snake_case` and ```\nfoo_bar 1) a 2) b\n``` but wrap foo_bar')).toBe(
      'keep `snake_case` and ```\nfoo_bar 1) a 2) b\n``` but wrap `foo_bar`',
    )
  })

  it('renders breaks and drops links, images and scripts', () => {
    const html = renderFormatted('line one\nline two [site](https://x.test) ![i](https://x.test/i.png) <script>alert(1)</script>')
    expect(html).toContain('<br>')
    expect(html).not.toMatch(/<a |<img|<script/)
    expect(html).toContain('site')
    expect(html).toContain('&lt;script&gt;')
  })
})

describe('highlighting', () => {
  it('labels paths by extension and escapes languages without a grammar', () => {
    expect(['a/b.tsx', 'x.HPP', 'run.zsh', 'README', 'a.weird'].map(languageOfPath)).toEqual(['typescript', 'cpp', 'bash', 'text', 'text'])
    expect(highlightCode(`<a href="x">'</a>`, 'text')).toBe('&lt;a href=&quot;x&quot;&gt;&#39;&lt;/a&gt;')
    expect(highlightCode('fn main() {}', 'rust')).toContain('hljs-keyword')
    expect(highlightCode('<b>', 'vue')).not.toContain('<b>')
  })
})

describe('code graph', () => {
  it('takes node actions out of the diagram text and binds them as data attributes', () => {
    const { source, actions } = splitActions('flowchart TD\nA-->B\nclick A call quvRelClick("load", "src/a.ts")\nclick B href "javascript:alert(1)"')
    expect(source).toBe('flowchart TD\nA-->B')
    expect(actions).toEqual([{ node: 'A', fn: 'load', sourceFile: 'src/a.ts' }])

    const container = document.createElement('div')
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" style="max-width: 100px"><g class="node" id="vk-graph-1-flowchart-A-0"><rect style="fill: red"/></g><g class="node" id="vk-graph-1-flowchart-B-1"/><script>bad()</script></svg>`
    const placed = placeSvg(container, svg, actions)!
    const a = placed.querySelector('[data-rel-fn]')!
    expect([a.getAttribute('data-rel-fn'), a.getAttribute('data-rel-file')]).toEqual(['load', 'src/a.ts'])
    expect(placed.querySelectorAll('[data-rel-fn]')).toHaveLength(1)
    expect(placed.querySelector('script')).toBeNull()
    expect((placed as unknown as HTMLElement).style.maxWidth).toBe('100px')
    expect((placed.querySelector('rect') as unknown as HTMLElement).style.fill).toBe('red')
  })
})

describe('screen helpers', () => {
  it('builds the file tree with folders first at every level', () => {
    const tree = buildTree(['a/d.txt', 'b.txt', 'a/b/c.txt'])
    expect(tree.map((n) => n.path)).toEqual(['a', 'b.txt'])
    expect(tree[0].children.map((n) => [n.path, n.folder])).toEqual([['a/b', true], ['a/d.txt', false]])
    expect(tree[0].children[0].children.map((n) => n.name)).toEqual(['c.txt'])
  })

  it.each([
    [30_000, 'Just now'],
    [60 * 60_000, '1h ago'],
    [59 * 60_000, '59m ago'],
    [6 * 24 * 3600_000, '6d ago'],
  ])('shows a last access %i ms ago as %s', (ago, text) => {
    const now = Date.UTC(2026, 11, 13, 12)
    expect(lastAccessText(now - ago, now)).toBe(text)
  })

  it('shows a date from seven days on, and shortens ids, ranges and names', () => {
    const now = Date.UTC(2026, 11, 13, 12)
    expect(lastAccessText(now - 7 * 24 * 3600_000, now, 'en-US')).toMatch(/\d+\/\d+\/\d+/)
    expect([shortId('abcdefghijkl'), shortId('abcdefghijklm')]).toEqual(['abcdefghijkl', 'abcdefgh'])
    expect(rangesText([[10, 10], [10, 12], [7]])).toBe('10, 10–12, 7')
    expect(cut('x'.repeat(25), 24)).toBe('x'.repeat(24) + '...')
    expect(trackSpan('2026-03-02', '2026-03-20')).toBe('Mar 2026')
    expect(trackSpan('2026-03-02', '2026-05-20')).toBe('Mar 2026 – May 2026')
    expect(trackSpan(undefined, '2026-05-20')).toBe('')
  })

  it.each([
    ['{"message":"taken","status":409,"reason":"github_email_taken"}', { message: 'taken', status: 409, reason: 'github_email_taken' }],
    ['plain failure', { message: 'plain failure' }],
    ['{"status":503}', { message: '{"status":503}' }],
    [new Error('{"message":"m","status":503,"reason":null}'), { message: 'm', status: 503 }],
  ])('reads the command failure %s', (failure, expected) => {
    expect(readFailure(failure)).toEqual(expected)
  })

  it('writes copy texts with empty parts dropped', () => {
    expect(intentCopyText({ _id: 'i1', title: 'Cache ', status: 'active', description: ' ', constraints: ['a', ''] })).toBe(
      'Intent: Cache\nStatus: active\nConstraints:\n- a\nID: i1',
    )
    expect(decisionCopyText({ decisionId: 'd1', decisionType: 'fork', summary: 'Use X', alternatives: 'Y', relatedFiles: [] })).toBe(
      'Decision (fork): Use X\nAlternatives:\n- Y\nID: d1',
    )
  })
})
