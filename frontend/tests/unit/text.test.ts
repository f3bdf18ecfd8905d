import { describe, expect, it } from 'vitest'
import { PREVIEW_MAX_CHARS, listifyLine, looksLikeCode, markToken, plainText, prepareFormatted, previewText, renderFormatted } from '../../src/text/formatted'
import { highlightCode, languageOfPath } from '../../src/text/highlight'
import { dataOnlyCss, dropClickLines, hideInlineStyles, placeSvg } from '../../src/text/diagram'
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

// Teammates' texts and extensions' diagrams may hold one very long token (a base64 blob, a
// minified line). Here: that it comes out whole and marked right; how the time grows with its
// length is measured by bench/hostile_text.mjs.
const LONG = 64_000

describe('long tokens', () => {
  it.each([
    ['a word ending in a stop', 'See ' + 'a'.repeat(LONG) + '! now', false],
    ['a word ending in a sign', 'a'.repeat(LONG) + '#', false],
    ['a capitalised word', 'A' + 'a'.repeat(LONG) + '-', false],
    ['alternating case', 'aA'.repeat(LONG / 2) + '#', false],
    ['a snake-cased word', 'a_'.repeat(LONG / 2) + '#', false],
    ['a base64url blob', 'c2_k*ZQ~'.repeat(LONG / 8), false],
    ['a base64 blob', 'QmFzZTY0+/'.repeat(LONG / 10) + '=', true],
    ['a minified line', 'a.b(c)==d;'.repeat(LONG / 10), true],
    ['unbalanced brackets', 'x' + '('.repeat(LONG / 2) + ')'.repeat(LONG / 2), true],
  ])('renders %s whole', (_, text, code) => {
    const html = renderFormatted(text)
    expect(html.includes('<code>')).toBe(code)
    // The word comes out whole: no marks were read into it.
    expect(new DOMParser().parseFromString(html, 'text/html').body.textContent?.trim().length).toBeGreaterThanOrEqual(LONG)
    expect(plainText(text).length).toBeGreaterThanOrEqual(LONG)
  })

  it.each([
    ['unclosed tags', '<a'.repeat(LONG / 2)],
    ['unclosed tags with values', '<a b='.repeat(LONG / 5)],
    ['an unclosed quote after tags', '<a b='.repeat(LONG / 10) + '<a b="' + 'x'.repeat(LONG / 2)],
    ['a tag of many attributes', '<a' + ' b'.repeat(LONG / 2)],
  ])('hides the styles of a diagram with %s', (_, markup) => {
    expect(hideInlineStyles(markup)).toBe(markup)
    expect(hideInlineStyles(`${markup}<p style="x">`)).toBe(`${markup}<p data-vk-style="x">`)
  })
})

describe('previews', () => {
  const long = 'The loader keeps **parsed** results between runs. '.repeat(1300)
  it.each([
    ['a short text, whole', 'Keep the **cache**', 'Keep the cache'],
    ['nothing', undefined, ''],
    ['a long text, cut between words', long, expect.stringMatching(/^The loader keeps parsed results between runs\. (?:\S+ )*(?:The|loader|keeps|parsed|results|between|runs\.)…$/)],
    ['a long word, cut inside it', 'x'.repeat(64_000), `${'x'.repeat(PREVIEW_MAX_CHARS)}…`],
    ['hostile emphasis, read only in part', '* **a'.repeat(12_800), expect.stringMatching(/…$/)],
  ])('shows %s', (_, text, shown) => {
    const preview = previewText(text)
    expect(preview).toEqual(shown)
    expect(preview.length).toBeLessThanOrEqual(PREVIEW_MAX_CHARS + 1)
  })
})

describe('highlighting', () => {
  it('labels paths by extension and escapes languages without a grammar', () => {
    expect(['a/b.tsx', 'x.HPP', 'run.zsh', 'README', 'a.weird'].map(languageOfPath)).toEqual(['typescript', 'cpp', 'bash', 'text', 'text'])
    expect(highlightCode(`<a href="x">'</a>`, 'text')).toBe('&lt;a href=&quot;x&quot;&gt;&#39;&lt;/a&gt;')
    expect(highlightCode('fn main() {}', 'rust')).toContain('hljs-keyword')
    expect(highlightCode('<b>', 'vue')).not.toContain('<b>')
  })

  // Raw-string openers take the grammar time that grows with the square of their count: at this
  // size a whole highlight runs for minutes, a bounded one well within the test's limit.
  it('highlights only the head of a long text and shows the rest plain, every character kept', () => {
    const hostile = 'r#"'.repeat(150_000)
    const html = highlightCode(hostile, 'rust')
    const text = (markup: string) => {
      const el = document.createElement('div')
      el.innerHTML = markup
      return el.textContent
    }
    expect(text(html)).toBe(hostile)
    const long = Array.from({ length: 3000 }, (_, i) => `let x${i} = "<b>${i}</b>";`).join('\n')
    const shown = highlightCode(long, 'rust')
    expect(text(shown)).toBe(long)
    expect(shown).not.toContain('<b>')
    // The head keeps its colours; the tail is plain.
    expect(shown.slice(0, 2000)).toContain('hljs-keyword')
    expect(shown.slice(-2000)).not.toContain('hljs-')
  })
})

describe('code graph', () => {
  it('keeps click lines from the renderer and leaves the nodes without actions', () => {
    expect(dropClickLines('flowchart TD\nA-->B\nclick A call quvRelClick("load", "src/a.ts")\n  click B href "javascript:alert(1)"')).toBe('flowchart TD\nA-->B')

    const container = document.createElement('div')
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" style="max-width: 100px"><g class="node" id="vk-graph-1-flowchart-A-0"><rect style="fill: red"/></g><g class="node" id="vk-graph-1-flowchart-B-1"/><script>bad()</script></svg>`
    const placed = placeSvg(container, svg)!
    expect(placed.querySelectorAll('g.node')).toHaveLength(2)
    expect(placed.querySelector('script')).toBeNull()
    expect((placed as unknown as HTMLElement).style.maxWidth).toBe('100px')
    expect((placed.querySelector('rect') as unknown as HTMLElement).style.fill).toBe('red')
  })
})

// A diagram comes from an extension: an image on another server would learn when it was seen.
describe('images of a code graph', () => {
  it('keeps the images of the drawn graph to inline data and its own fragments', () => {
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" style="background: url(https://far.test/b.png)">
      <image href="https://far.test/i.png"/><image xlink:href="data:image/png;base64,AAAA"/><use href="#shape"/><a href="https://docs.test/">doc</a>
      <rect fill="url(https://far.test/f.svg#p)" stroke="url(#grad)" style="fill: u\\72l(https://far.test/e.png)"/>
      <foreignObject><div xmlns="http://www.w3.org/1999/xhtml"><img src="https://far.test/l.png" srcset="https://far.test/2x.png 2x"/><img src="data:image/gif;base64,R0"/></div></foreignObject>
    </svg>`
    const placed = placeSvg(document.createElement('div'), svg)!
    expect(placed.outerHTML).not.toContain('far.test')
    const images = Array.from(placed.querySelectorAll('image, img')).map((el) => el.getAttribute('href') ?? el.getAttribute('xlink:href') ?? el.getAttribute('src'))
    expect(images).toEqual([null, 'data:image/png;base64,AAAA', null, 'data:image/gif;base64,R0'])
    expect(placed.querySelector('use')!.getAttribute('href')).toBe('#shape')
    expect(placed.querySelector('a')!.getAttribute('href')).toBe('https://docs.test/')
    expect(placed.querySelector('rect')!.getAttribute('stroke')).toBe('url(#grad)')
  })

  it.each([
    ['a{background:url(https://far.test/a.png)}', 'a{background:none}'],
    ['a{background:url( "https://far.test/a.png" )}', 'a{background:none}'],
    ["a{background:URL('//far.test/a.png') red}", 'a{background:none red}'],
    ['a{background:url(data:image/png;base64,AA)}', 'a{background:url(data:image/png;base64,AA)}'],
    ['a{fill:url(#grad)}', 'a{fill:url(#grad)}'],
    ['@import "https://far.test/x.css";', '@refused-import "https://far.test/x.css";'],
    ['a{background-image:-webkit-image-set("https://far.test/a.png" 1x)}', 'a{background-image:-webkit-refused-image-set("https://far.test/a.png" 1x)}'],
    ['a{b\\61 ckground:\\75 rl(https://far.test/a.png)}', 'a{background:none}'],
  ])('keeps a style to inline images: %s', (css, kept) => {
    expect(dataOnlyCss(css)).toBe(kept)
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
