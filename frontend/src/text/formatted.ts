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

export function markToken(token: string): string {
  let start = 0
  while (start < token.length && LEAD.has(token[start])) start++
  let end = token.length
  while (end > start && TRAIL.has(token[end - 1])) end--
  // Closing brackets that close one opened in the word belong to it ("parse(x))").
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
  const core = token.slice(start, end)
  if (core && looksLikeCode(core)) return `${token.slice(0, start)}\`${core}\`${token.slice(end)}`
  return quietLongWord(token.replace(/</g, '&lt;'))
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

const escapeText = (t: string) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')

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

// Markdown with line breaks kept, sanitised, links and images removed.
export function renderFormatted(text: unknown): string {
  if (typeof text !== 'string' || text === '') return ''
  const html = markdown.parse(prepareFormatted(text)) as string
  return DOMPurify.sanitize(html, { FORBID_TAGS: ['a', 'img'], FORBID_ATTR: ['style'] })
}

// The readable text of a Markdown text on one line, for previews: marks, fences and raw HTML
// are gone, blocks are separated by a blank.
export function plainText(text: unknown): string {
  if (typeof text !== 'string' || text === '') return ''
  const html = (markdown.parse(outsideCode(text, (p) => eachWord(p, quietLongWord))) as string).replace(/<\/(p|h[1-6]|li|pre|blockquote|tr|td|th)>|<br\s*\/?>/g, ' $&')
  const fragment = DOMPurify.sanitize(html, { RETURN_DOM_FRAGMENT: true })
  return (fragment?.textContent ?? '').replace(/\s+/g, ' ').trim()
}
