import { ref } from 'vue'
import english from './en.json'

export const LOCALES = ['en', 'ja', 'de', 'he'] as const
export type Locale = (typeof LOCALES)[number]
export const UI_LOCALES = ['EN', 'JA', 'DE', 'HE']

type Messages = Record<string, unknown>

// English is every text's fallback and the first one shown: it comes with the page. The other
// locales are one lazily loaded script each.
const loaders = import.meta.glob<{ default: Messages }>(['./*.json', '!./en.json'])

export function isLocale(code: unknown): code is Locale {
  return typeof code === 'string' && (LOCALES as readonly string[]).includes(code)
}

// The page's locale for the browser's language ("de-DE" is "de"), else "en".
export function initialLocale(language: string | undefined): Locale {
  const two = (language ?? '').slice(0, 2).toLowerCase()
  return isLocale(two) ? two : 'en'
}

// One message tree per locale loaded; the lookup below walks it by the key's parts. (No message
// library: the page needs no more than this, and one would be a third of its start-up script.)
const trees = new Map<string, Messages>()

export function setMessages(code: string, tree: Messages): void {
  trees.set(code, tree)
}

export function messagesOf(code: string): Messages {
  return trees.get(code) ?? {}
}

// Bumped on every switch so that displayed texts are recomputed.
export const version = ref(0)
export const activeLocale = ref<Locale>('en')

const loaded = new Set<string>()

setMessages('en', english)
loaded.add('en')

async function load(code: Locale): Promise<void> {
  if (loaded.has(code)) return
  const loader = loaders[`./${code}.json`]
  if (!loader) throw new Error(`No messages for ${code}`)
  const module = await loader()
  setMessages(code, module.default)
  loaded.add(code)
}

function lookup(code: string, key: string): string | undefined {
  let node: unknown = trees.get(code)
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object') return undefined
    node = (node as Record<string, unknown>)[part]
  }
  return typeof node === 'string' ? node : undefined
}

const RIGHT_TO_LEFT: ReadonlySet<string> = new Set(['he'])

// In a right-to-left page a filled-in name, path or number, and an English text standing in for a
// missing translation, are first-strong isolates: Latin text keeps its own order and its brackets
// and final stop stay where they belong instead of being reordered with the sentence.
function isolated(text: string): string {
  return RIGHT_TO_LEFT.has(activeLocale.value) ? `\u2068${text}\u2069` : text
}

// A number given as "count" is written as the locale writes numbers; other values as they are
// (an id, a line number or a port is not grouped).
function paramText(name: string, value: unknown): string {
  return name === 'count' && typeof value === 'number' ? countText(value) : String(value)
}

// The text of `key` in the active locale, else in English, else "" (callers then show their
// own fallback). Every "{name}" is replaced by the parameter of that name.
export function t(key: string, params?: Record<string, unknown>): string {
  void version.value
  const own = lookup(activeLocale.value, key)
  const english = own === undefined ? lookup('en', key) : undefined
  if (own === undefined && english === undefined) return ''
  let text = (own ?? english) as string
  if (params) text = text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? isolated(paramText(name, params[name])) : whole))
  return own === undefined ? isolated(text) : text
}

// A count as the active locale writes it ("12,345", "12.345"); a mark standing for an unknown
// count stays as it is.
export function countText(count: number | string): string {
  void version.value
  return typeof count === 'number' ? new Intl.NumberFormat(activeLocale.value).format(count) : count
}

// The text of `key` for `count` things, with "{count}" filled in as the locale writes numbers:
// the language's singular form (`key` + "One") where it calls the count "one" and has that form,
// else `key`.
export function tCount(key: string, count: number, params: Record<string, unknown> = {}): string {
  void version.value
  const has = (code: string, k: string) => lookup(code, k) !== undefined
  const one = `${key}One`
  const singular =
    new Intl.PluralRules(activeLocale.value).select(count) === 'one' &&
    (has(activeLocale.value, one) || (!has(activeLocale.value, key) && has('en', one)))
  return t(singular ? one : key, { ...params, count })
}

// The text of `key` cut where `param` goes, for a caller that puts the value in an element of its
// own (an id or an address that keeps its own direction).
export function tAround(key: string, param: string): [string, string] {
  const mark = '\u0000'
  const [before, after = ''] = t(key, { [param]: mark }).split(mark)
  return [before.replace(/\u2068$/, ''), after.replace(/^\u2069/, '')]
}

// Loads the locale when needed and makes it active; a locale that fails to load leaves the
// previous one active.
export async function switchLocale(code: string): Promise<void> {
  if (!isLocale(code)) return
  try {
    await Promise.all([load('en'), load(code)])
  } catch (e) {
    console.error(`[i18n] could not load ${code}:`, e)
    return
  }
  activeLocale.value = code
  document.documentElement.setAttribute('lang', code)
  document.documentElement.setAttribute('dir', RIGHT_TO_LEFT.has(code) ? 'rtl' : 'ltr')
  version.value++
}
