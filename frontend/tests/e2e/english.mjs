// Finds the English a screen shows in a page set to another language: every text a user reads
// or hears (text nodes, titles, labels, placeholders, the window title) whose Latin words are
// neither the language's own (its message file uses them) nor the teammates' data the screen
// shows. English that the message files leave to English on purpose is allowed where it stands.
import { readFileSync } from 'node:fs'

const I18N = new URL('../../src/i18n/', import.meta.url)
const messages = (code) => JSON.parse(readFileSync(new URL(`${code}.json`, I18N), 'utf8'))

// Texts that only English has: the GitHub sign-in and account-link texts, and the newer
// orchestration texts about automatically applied merges.
const FALLBACK = [/^github\./, /^login\.github/, /^orchestration\.(autoApplied|autoAppliedToast|autoAppliedTitle|mergedFrom)$/]
// Labels that are the same in every language: the language menu names each language in itself.
const NAMES = ['English', 'Deutsch']
// The language's own names of the months, which its dates use.
function monthNames(code) {
  return Array.from({ length: 12 }, (_, m) => new Date(Date.UTC(2026, m, 15))).flatMap((d) =>
    ['long', 'short'].map((month) => d.toLocaleDateString(code, { month, timeZone: 'UTC' })),
  )
}

function flat(tree, prefix = '', out = new Map()) {
  for (const [k, v] of Object.entries(tree)) {
    if (typeof v === 'string') out.set(prefix + k, v)
    else flat(v, `${prefix}${k}.`, out)
  }
  return out
}
const latinWords = (text) => String(text).match(/\p{Script=Latin}{2,}/gu) ?? []

// Fields of the fake cloud's replies and the peers' messages that hold people's own texts.
const HUMAN = new Set(['title', 'description', 'summary', 'rationale', 'context', 'consequences', 'name', 'alias', 'fullName', 'email', 'company', 'login', 'label', 'intentTitle', 'preview', 'announcement', 'projectName', 'constraints', 'alternatives', 'detail', 'templateType'])
export function dataTexts(...values) {
  const out = []
  const walk = (v, key) => {
    if (typeof v === 'string') {
      if (key === null || HUMAN.has(key)) out.push(v)
    } else if (Array.isArray(v)) v.forEach((x) => walk(x, key))
    else if (v && typeof v === 'object') for (const [k, x] of Object.entries(v)) walk(x, k)
  }
  for (const v of values) walk(v, null)
  return out
}

// What the page is given to judge by, per language.
export function englishRules(code, data) {
  const english = flat(messages('en'))
  const own = flat(messages(code))
  const allowed = new Set([...own.values(), ...NAMES, ...monthNames(code), ...data].flatMap(latinWords).map((w) => w.toLowerCase()))
  // A fallback text is matched by its literal parts in order, placeholders at either end
  // dropped; the longest first, so that a short one never takes a piece of a longer one.
  const fallback = [...english]
    .filter(([key]) => FALLBACK.some((r) => r.test(key)))
    .map(([, text]) => text.split(/\{\w+\}/).map((p) => p.trim()).filter((p) => p !== ''))
    .filter((parts) => parts.length > 0)
    .sort((a, b) => b.join('').length - a.join('').length)
  return { allowed: [...allowed], fallback }
}

// Runs in the page: the English found, one line per text.
export function findEnglish({ allowed, fallback }) {
  const ok = new Set(allowed)
  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
  const patterns = fallback.map((parts) => new RegExp(parts.map(escape).join('.*?'), 'gs'))
  // Teammates' texts, paths and code take their own direction; an extension draws its own.
  const ownText = (el) => {
    for (let at = el; at && at !== document.body; at = at.parentElement) {
      if (at.matches('pre, code, bdi, [dir=auto], [dir=ltr], input, textarea, select, svg') || at.tagName.includes('-')) return true
    }
    return false
  }
  const found = []
  const judge = (text, where) => {
    let rest = text
    for (const p of patterns) rest = rest.replace(p, ' ')
    const words = (rest.match(/\p{Script=Latin}{2,}/gu) ?? []).filter((w) => !ok.has(w.toLowerCase()))
    if (words.length) found.push(`${where}: "${text.trim().slice(0, 120)}" (${[...new Set(words)].join(' ')})`)
  }
  const walk = (node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const el = node.parentElement
      if (node.textContent.trim() && el && el.checkVisibility() && !ownText(el)) judge(node.textContent, 'text')
      return
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return
    const el = node
    if (el.matches('script, style, template') || !el.checkVisibility()) return
    if (!ownText(el)) {
      for (const a of ['title', 'aria-label', 'placeholder', 'alt']) {
        const v = el.getAttribute(a)
        if (v) judge(v, `${a} of <${el.tagName.toLowerCase()}>`)
      }
    }
    for (const c of el.childNodes) walk(c)
  }
  walk(document.body)
  judge(document.title, 'window title')
  return found
}
