import hljs from 'highlight.js/lib/core'
import rust from 'highlight.js/lib/languages/rust'
import javascript from 'highlight.js/lib/languages/javascript'
import typescript from 'highlight.js/lib/languages/typescript'
import python from 'highlight.js/lib/languages/python'
import ruby from 'highlight.js/lib/languages/ruby'
import go from 'highlight.js/lib/languages/go'
import java from 'highlight.js/lib/languages/java'
import kotlin from 'highlight.js/lib/languages/kotlin'
import swift from 'highlight.js/lib/languages/swift'
import c from 'highlight.js/lib/languages/c'
import cpp from 'highlight.js/lib/languages/cpp'
import csharp from 'highlight.js/lib/languages/csharp'
import css from 'highlight.js/lib/languages/css'
import scss from 'highlight.js/lib/languages/scss'
import json from 'highlight.js/lib/languages/json'
import yaml from 'highlight.js/lib/languages/yaml'
import ini from 'highlight.js/lib/languages/ini'
import markdown from 'highlight.js/lib/languages/markdown'
import sql from 'highlight.js/lib/languages/sql'
import bash from 'highlight.js/lib/languages/bash'
import scala from 'highlight.js/lib/languages/scala'
import xml from 'highlight.js/lib/languages/xml'
import { escapeHtml } from './languages'

export { escapeHtml, languageOfPath } from './languages'

const GRAMMARS: Record<string, Parameters<typeof hljs.registerLanguage>[1]> = {
  rust, javascript, typescript, python, ruby, go, java, kotlin, swift, c, cpp, csharp, css, scss, json, yaml,
  toml: ini, markdown, sql, bash, scala, xml,
}
for (const [name, grammar] of Object.entries(GRAMMARS)) hljs.registerLanguage(name, grammar)

const ALIASES: Record<string, string> = { jsx: 'javascript', tsx: 'typescript', html: 'xml', vue: 'typescript', svelte: 'typescript' }

// Teammates' stored code can be long, and some grammars take time that grows with the square of
// a hostile text's length: only its head is highlighted, the rest shown plain.
export const HIGHLIGHT_MAX_CHARS = 10_000

// Where the highlighted head ends: after the last line break of the first HIGHLIGHT_MAX_CHARS
// characters when one comes late enough, else at that length.
function headEnd(code: string): number {
  if (code.length <= HIGHLIGHT_MAX_CHARS) return code.length
  const lineEnd = code.lastIndexOf('\n', HIGHLIGHT_MAX_CHARS - 1)
  return lineEnd >= HIGHLIGHT_MAX_CHARS / 2 ? lineEnd + 1 : HIGHLIGHT_MAX_CHARS
}

// Highlighted HTML of the code; languages without a grammar come back escaped as plain text.
export function highlightCode(code: string, language: string): string {
  const grammar = ALIASES[language] ?? language
  if (!hljs.getLanguage(grammar) || !(grammar in GRAMMARS || grammar === 'xml')) return escapeHtml(code)
  const end = headEnd(code)
  const rest = end < code.length ? escapeHtml(code.slice(end)) : ''
  try {
    return hljs.highlight(code.slice(0, end), { language: grammar, ignoreIllegals: true }).value + rest
  } catch {
    return escapeHtml(code)
  }
}
