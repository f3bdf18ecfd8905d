import { Marked, type Tokens } from 'marked'
import DOMPurify from 'dompurify'

// Words that read like identifiers but are product names.
const NOT_CODE = new Set([
  'GitHub', 'GitLab', 'JavaScript', 'TypeScript', 'PostgreSQL', 'MongoDB', 'macOS', 'iOS', 'iPadOS',
  'OpenAI', 'YouTube', 'LinkedIn', 'PyCharm', 'IntelliJ', 'WebStorm', 'VSCode',
])
const EXT = 'rs|ts|tsx|js|jsx|mjs|vue|json|toml|yml|yaml|md|py|go|java|kt|el|sh|scss|css|html|sql|lock'
const PATH_WITH_EXT = new RegExp(`^[\\w.@-]+(?:/[\\w.@-]+)+\\.(?:${EXT})$`)
const FILE_WITH_EXT = new RegExp(`^[\\w-]+\\.(?:${EXT})$`)

// A name joined by underscores after any dotted or dashed prefix ("wipe_cache", "a.b-c_d"): in
// its last part a letter comes before an underscore that is not the last character. Read part
// by part, since a pattern that guesses where the prefix ends retries every split of a long word.
function isSnakeName(core: string): boolean {
  if (!/^[\w.-]+$/.test(core)) return false
  const last = core.slice(Math.max(core.lastIndexOf('.'), core.lastIndexOf('-')) + 1)
  const letter = last.search(/[A-Za-z]/)
  return letter >= 0 && last.lastIndexOf('_', last.length - 2) > letter
}

// Each pattern below is checked so that no part of a long word is tried more than once or twice:
// teammates' texts can hold a token of many thousand characters.
export function looksLikeCode(core: string): boolean {
  if (!/\p{L}/u.test(core)) return false
  if (NOT_CODE.has(core)) return false
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(core)) return false
  if (core.includes('::')) return true
  if (core.includes('==') || core.includes('!=')) return true
  if (/^[A-Za-z_][\w.]*=[^=\s]+$/.test(core)) return true
  if (/^[A-Za-z_][\w:]*\(\S*\)$/.test(core)) return true
  if (/^[A-Za-z_]\w*<[\w<>, ]+>$/.test(core)) return true
  if (isSnakeName(core)) return true
  // camelCase: one word, lower-case first, an upper-case letter after it.
  if (/^[a-z]\w*$/.test(core) && /[A-Z]/.test(core)) return true
  // PascalCase and the like: a capital, a small letter or digit, and a capital later on.
  if (/^[A-Z][a-z0-9]/.test(core) && /[A-Z]/.test(core.slice(2))) return true
  if (PATH_WITH_EXT.test(core)) return true
  if (FILE_WITH_EXT.test(core)) return true
  if (/^[A-Za-z_]\w*(?:\[\])?(?:\.[A-Za-z_]\w*(?:\[\])?)+$/.test(core) && /[A-Z_]/.test(core)) return true
  if (core.includes('/')) {
    const parts = core.split('/')
    if (parts.every((p) => p !== '' && looksLikeCode(p))) return true
  }
  return false
}

// "1) a 2) b" on one line becomes a numbered list; only markers in sequence from 1 count.
export function listifyLine(line: string): string {
  const marker = /(^|\s)\(?(\d{1,2})\)(?=\s)/g
  const counted: Array<{ start: number; end: number; n: number }> = []
  let expected = 1
  for (let m = marker.exec(line); m; m = marker.exec(line)) {
    if (Number(m[2]) !== expected) continue
    const start = m.index + m[1].length
    counted.push({ start, end: m.index + m[0].length, n: expected })
    expected++
  }
  if (counted.length < 2) return line
  const before = line.slice(0, counted[0].start).trim()
  let out = before ? `${before}\n\n` : ''
  counted.forEach((c, i) => {
    const to = i + 1 < counted.length ? counted[i + 1].start : line.length
    out += `${c.n}. ${line.slice(c.end, to).trim()}\n`
  })
  return out
}

// Longer than any word whose emphasis marks are meant as such.
const LONG_WORD = 256
const LEAD = new Set(['(', '[', '"', "'"])
const TRAIL = new Set([')', ']', '.', ',', ';', ':', '!', '?', '"', "'"])

// A token's core: without leading and trailing punctuation, but with the closing brackets of
// one opened in it ("parse(x))"). Its [start, end).
function coreOf(token: string): [number, number] {
  let start = 0
  while (start < token.length && LEAD.has(token[start])) start++
  let end = token.length
  while (end > start && TRAIL.has(token[end - 1])) end--
  const count = (c: string) => {
    let n = 0
    for (let i = start; i < end; i++) if (token[i] === c) n++
    return n
  }
  let open = count('(') - count(')')
  while (open > 0 && end < token.length && token[end] === ')') {
    end++
    open--
  }
  return [start, end]
}

export function markToken(token: string): string {
  const [start, end] = coreOf(token)
  const core = token.slice(start, end)
  if (core && looksLikeCode(core)) return `${token.slice(0, start)}\`${core}\`${token.slice(end)}`
  return quietLongWord(token.replace(/</g, '&lt;'))
}

// The same token as HTML without the reader: code-like words as code, the rest as written.
function lightToken(token: string): string {
  const [start, end] = coreOf(token)
  const core = token.slice(start, end)
  if (!core || !looksLikeCode(core)) return escapeText(token)
  return `${escapeText(token.slice(0, start))}<code>${escapeText(core)}</code>${escapeText(token.slice(end))}`
}

// The Markdown reader pairs emphasis marks inside one word with work that grows with the square
// of their number: a long word (a blob, a minified line) keeps them as plain text. An address
// keeps its own, which the reader does not take as marks.
function quietLongWord(word: string): string {
  if (word.length <= LONG_WORD || /^[a-z][a-z0-9+.-]*:\/\//i.test(word)) return word
  return word.replace(/[\\`*_~]/g, '\\$&')
}

function eachWord(text: string, change: (word: string) => string): string {
  return text
    .split(/(\s+)/)
    .map((part) => (part === '' || /^\s+$/.test(part) ? part : change(part)))
    .join('')
}

function prose(text: string): string {
  return eachWord(text.split('\n').map(listifyLine).join('\n'), markToken)
}

// Code (fenced blocks and inline spans) passes unchanged; the text around it is changed.
function outsideCode(text: string, change: (prose: string) => string): string {
  const code = /```[\s\S]*?```|`[^`\n]*`/g
  let out = ''
  let at = 0
  for (let m = code.exec(text); m; m = code.exec(text)) {
    out += change(text.slice(at, m.index)) + m[0]
    at = m.index + m[0].length
  }
  return out + change(text.slice(at))
}

// Prose gets lists and code marks.
export function prepareFormatted(text: string): string {
  return outsideCode(text, prose)
}

function escapeText(t: string): string {
  return t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
}

// Links keep their text, images their alternative text, raw HTML shows as text; the sanitiser
// then runs over the result as well.
const markdown = new Marked({
  gfm: true,
  breaks: true,
  async: false,
  renderer: {
    link(token: Tokens.Link) {
      return this.parser.parseInline(token.tokens)
    },
    image(token: Tokens.Image) {
      return escapeText(token.text)
    },
    html(token: Tokens.HTML | Tokens.Tag) {
      return escapeText(token.text)
    },
  },
})

// What the Markdown reader is handed is bounded, since teammates' texts reach every viewer: its
// work on emphasis grows with the square of the marks in one block, and it recurses once per
// level of quotes and lists. Of a longer text it reads the first part; the rest shows as plain
// text.
export const READER_MAX_CHARS = 20_000
// Runs of emphasis marks ("*", "_", "~") in one block, counted outside code; beyond it the
// block's marks are plain text.
export const READER_MAX_MARKS = 200
// Quote and list markers opening one line; beyond it the line's next marker is plain text.
export const READER_MAX_DEPTH = 8

const CODE = /```[\s\S]*?```|`[^`\n]*`/g
const MARK_RUN = /[*_~]+/g
const BLOCK_BREAK = /\n[ \t]*\n/g

// The text with each code span and fence replaced by filler of its length (line breaks kept),
// so that positions stay and no mark inside code counts.
function proseOnly(text: string): string {
  return text.replace(CODE, (code) => code.replace(/[^\n]/g, ' '))
}

// Blocks as [start, end) offsets: the text between blank lines.
function blocksOf(text: string): Array<[number, number]> {
  const out: Array<[number, number]> = []
  let at = 0
  for (const m of text.matchAll(BLOCK_BREAK)) {
    out.push([at, m.index])
    at = m.index + m[0].length
  }
  out.push([at, text.length])
  return out
}

// Where a line's opening markers go deeper than the bound: the offset of the first marker too
// deep, or -1.
function tooDeepAt(line: string): number {
  const marker = /^ {0,3}(?:>|[-+*](?=[ \t]|$)|\d{1,9}[.)](?=[ \t]|$))[ \t]?/
  let at = 0
  for (let depth = 0; ; depth++) {
    const m = marker.exec(line.slice(at, at + 16))
    if (!m) return -1
    // The marker's sign: ">", the bullet, or the stop after a number.
    if (depth === READER_MAX_DEPTH) return at + m[0].search(/[>\-+*.)]/)
    at += m[0].length
  }
}

// A single "*" or "-" opening a line (after quotes and blanks) and followed by a blank.
function isListMarker(block: string, lineStart: number, at: number, run: string): boolean {
  return run.length === 1 && at - lineStart <= 32 && /^[ \t>]*$/.test(block.slice(lineStart, at)) && /[ \t]/.test(block[at + 1] ?? '')
}

// Already escaped: an odd number of backslashes before it.
function isEscaped(text: string, at: number): boolean {
  let n = 0
  while (at - n - 1 >= 0 && text[at - n - 1] === '\\') n++
  return n % 2 === 1
}

// The text as the reader may take it: the emphasis marks of a block with too many are plain
// text (list markers stay), and so is a line's first marker beyond the depth bound. One pass
// each.
export function boundForReader(text: string): string {
  const prose = proseOnly(text)
  const plain = new Uint8Array(text.length)
  let any = false
  for (const [start, end] of blocksOf(prose)) {
    const block = prose.slice(start, end)
    const runs = [...block.matchAll(MARK_RUN)]
    if (runs.length <= READER_MAX_MARKS) continue
    let lineStart = 0
    let scanned = 0
    for (const run of runs) {
      const at = run.index
      for (; scanned < at; scanned++) if (block[scanned] === '\n') lineStart = scanned + 1
      if (isListMarker(block, lineStart, at, run[0])) continue
      for (let i = isEscaped(block, at) ? 1 : 0; i < run[0].length; i++) plain[start + at + i] = 1
      any = true
    }
  }
  let lineStart = 0
  for (const line of prose.split('\n')) {
    const deep = tooDeepAt(line)
    if (deep >= 0) {
      plain[lineStart + deep] = 1
      any = true
    }
    lineStart += line.length + 1
  }
  if (!any) return text
  // As a character reference the reader keeps a mark inside the text around it: a backslash would
  // make each mark a token of its own.
  const parts: string[] = []
  let from = 0
  for (let at = 0; at < text.length; at++) {
    if (!plain[at]) continue
    parts.push(text.slice(from, at), `&#${text.charCodeAt(at)};`)
    from = at + 1
  }
  parts.push(text.slice(from))
  return parts.join('')
}

// Where a text too long for the reader is cut, never inside a word: after the last blank line
// or line break in its first READER_MAX_CHARS characters when one comes late enough, else after
// the last blank (none when the text opens with a longer word).
export function readerCut(text: string): number {
  if (text.length <= READER_MAX_CHARS) return text.length
  const head = text.slice(0, READER_MAX_CHARS + 1)
  for (const mark of ['\n\n', '\n']) {
    const at = head.lastIndexOf(mark)
    if (at >= READER_MAX_CHARS / 2) return at + mark.length
  }
  for (let at = head.length - 1; at >= 0; at--) if (/\s/.test(head[at])) return at + 1
  return 0
}

// The reader's HTML of a text, or null when the reader failed on it: a teammate's text must not
// take the screen down with it.
function read(text: string): string | null {
  try {
    return markdown.parse(boundForReader(text)) as string
  } catch (e) {
    console.warn('[formatted] shown as plain text:', e)
    return null
  }
}

const plainHtml = (text: string) => `<p>${escapeText(text).replace(/\n/g, '<br>')}</p>`
// What the reader does not read: as written, line breaks kept, code-like words as code.
const lightHtml = (text: string) => `<p>${eachWord(text, lightToken).replace(/\n/g, '<br>')}</p>`
const oneLine = (text: string) => text.replace(/\s+/g, ' ').trim()

// Markdown with line breaks kept, sanitised, links and images removed; plain text where the
// reader does not read it.
export function renderFormatted(text: unknown): string {
  if (typeof text !== 'string' || text === '') return ''
  const cut = readerCut(text)
  const html = cut === 0 ? '' : read(prepareFormatted(text.slice(0, cut)))
  if (html === null) return plainHtml(text)
  const shown = html === '' ? '' : DOMPurify.sanitize(html, { FORBID_TAGS: ['a', 'img'], FORBID_ATTR: ['style'] })
  return cut < text.length ? shown + lightHtml(text.slice(cut)) : shown
}

// A row's head shows a text's start: at most this many characters of its readable text, read
// from at most PREVIEW_READ characters of the text, so that a list of long or hostile texts
// costs little. The whole text is shown where the row opens.
export const PREVIEW_MAX_CHARS = 280
const PREVIEW_READ = 4 * PREVIEW_MAX_CHARS

// The readable start of a Markdown text on one line, ending in "…" when there is more.
export function previewText(text: unknown): string {
  if (typeof text !== 'string' || text === '') return ''
  const read = text.length > PREVIEW_READ ? text.slice(0, PREVIEW_READ) : text
  const plain = plainText(read)
  if (plain.length <= PREVIEW_MAX_CHARS) return read.length < text.length ? `${plain}…` : plain
  const blank = plain.lastIndexOf(' ', PREVIEW_MAX_CHARS)
  return `${plain.slice(0, blank >= PREVIEW_MAX_CHARS / 2 ? blank : PREVIEW_MAX_CHARS)}…`
}

// Whether a row's head shows less than the whole of a text.
export function previewShortens(text: unknown): boolean {
  return typeof text === 'string' && (text.length > PREVIEW_MAX_CHARS / 2 || text.includes('\n'))
}

// The readable text of a Markdown text on one line, for previews: marks, fences and raw HTML
// are gone, blocks are separated by a blank. What the reader does not read keeps its marks.
export function plainText(text: unknown): string {
  if (typeof text !== 'string' || text === '') return ''
  const cut = readerCut(text)
  const read_ = cut === 0 ? '' : read(outsideCode(text.slice(0, cut), (p) => eachWord(p, quietLongWord)))
  if (read_ === null) return oneLine(text)
  const html = read_.replace(/<\/(p|h[1-6]|li|pre|blockquote|tr|td|th)>|<br\s*\/?>/g, ' $&')
  const head = read_ === '' ? '' : (DOMPurify.sanitize(html, { RETURN_DOM_FRAGMENT: true })?.textContent ?? '')
  return oneLine(`${head} ${text.slice(cut)}`)
}
