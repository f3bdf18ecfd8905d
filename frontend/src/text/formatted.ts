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

export function looksLikeCode(core: string): boolean {
  if (!/\p{L}/u.test(core)) return false
  if (NOT_CODE.has(core)) return false
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(core)) return false
  if (core.includes('::')) return true
  if (core.includes('==') || core.includes('!=')) return true
  if (/^[A-Za-z_][\w.]*=[^=\s]+$/.test(core)) return true
  if (/^[A-Za-z_][\w:]*\(\S*\)$/.test(core)) return true
  if (/^[A-Za-z_]\w*<[\w<>, ]+>$/.test(core)) return true
  if (/^[\w.-]*[A-Za-z]\w*_\w+$/.test(core)) return true
  if (/^[a-z]\w*[A-Z]\w*$/.test(core)) return true
  if (/^[A-Z][a-z0-9]+.*[A-Z]/.test(core)) return true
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

const LEAD = new Set(['(', '[', '"', "'"])
const TRAIL = new Set([')', ']', '.', ',', ';', ':', '!', '?', '"', "'"])

export function markToken(token: string): string {
  let lead = ''
  let core = token
  while (core.length > 0 && LEAD.has(core[0])) {
    lead += core[0]
    core = core.slice(1)
  }
  let trail = ''
  while (core.length > 0 && TRAIL.has(core[core.length - 1])) {
    trail = core[core.length - 1] + trail
    core = core.slice(0, -1)
  }
  const count = (s: string, c: string) => s.split(c).length - 1
  while (count(core, '(') > count(core, ')') && trail.startsWith(')')) {
    core += ')'
    trail = trail.slice(1)
  }
  if (core && looksLikeCode(core)) return `${lead}\`${core}\`${trail}`
  return token.replace(/</g, '&lt;')
}

function prose(text: string): string {
  const lines = text.split('\n').map(listifyLine).join('\n')
  return lines
    .split(/(\s+)/)
    .map((part) => (part === '' || /^\s+$/.test(part) ? part : markToken(part)))
    .join('')
}

// Code (fenced blocks and inline spans) passes unchanged; prose gets lists and code marks.
export function prepareFormatted(text: string): string {
  const code = /```[\s\S]*?```|`[^`\n]*`/g
  let out = ''
  let at = 0
  for (let m = code.exec(text); m; m = code.exec(text)) {
    out += prose(text.slice(at, m.index)) + m[0]
    at = m.index + m[0].length
  }
  return out + prose(text.slice(at))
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
  const html = (markdown.parse(text) as string).replace(/<\/(p|h[1-6]|li|pre|blockquote|tr|td|th)>|<br\s*\/?>/g, ' $&')
  const fragment = DOMPurify.sanitize(html, { RETURN_DOM_FRAGMENT: true })
  return (fragment?.textContent ?? '').replace(/\s+/g, ' ').trim()
}
