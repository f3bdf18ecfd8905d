import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { Component } from 'vue'
import type { VueWrapper } from '@vue/test-utils'
import { fakeCore, flushPromises, freshPinia, mountScreen } from './screens'
import en from '../../src/i18n/en.json'
import ja from '../../src/i18n/ja.json'
import de from '../../src/i18n/de.json'
import he from '../../src/i18n/he.json'
import { switchLocale, t, tCount } from '../../src/i18n'
import { dateTimeText, dayText, lastAccessText, monthText } from '../../src/text/dates'
import { CATEGORIES } from '../../src/stores/feature'
import { FILTERS, STATUS_LABELS } from '../../src/features/catalog'
import { DECISION_TYPES } from '../../src/text/labels'
import Home from '../../src/views/Home.vue'
import Project from '../../src/views/Project.vue'
import Orchestration from '../../src/views/Orchestration.vue'
import { useProjectStore } from '../../src/stores/project'
import { usePresenceStore } from '../../src/stores/presence'
import { kept } from '../../src/shell/kept'

vi.mock('../../src/shell/ipc', async (orig) => (await import('./screens')).ipcMock(await orig()))

type Tree = { [key: string]: string | Tree }
const LOCALES: Record<string, Tree> = { ja, de, he }

function flat(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>()
  for (const [k, v] of Object.entries(tree)) {
    if (typeof v === 'string') out.set(prefix + k, v)
    else for (const [kk, vv] of flat(v, `${prefix}${k}.`)) out.set(kk, vv)
  }
  return out
}
function node(tree: Tree, path: string): string | Tree | undefined {
  let at: string | Tree | undefined = tree
  for (const part of path.split('.')) at = typeof at === 'object' ? at[part] : undefined
  return at
}
const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()

// The sign-in and account-link texts of GitHub and the newer orchestration texts on
// automatically applied merges exist in English only; the other locales fall back to it.
const ENGLISH_ONLY = [/^github\./, /^login\.github/, /^orchestration\.(autoApplied|autoAppliedToast|autoAppliedTitle|mergedFrom)$/]
const englishOnly = (key: string) => ENGLISH_ONLY.some((r) => r.test(key))

const SRC = join(dirname(fileURLToPath(import.meta.url)), '../../src')
function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return sources(path)
    return /\.(ts|vue)$/.test(name) ? [readFileSync(path, 'utf8')] : []
  })
}

// Keys as the source names them: literal keys (also in tables of keys) and the fixed part of
// keys built at run time.
function keysInSource(): { keys: Set<string>; families: Set<string> } {
  const groups = Object.keys(en).join('|')
  const literal = new RegExp(`(['\`])((?:${groups})(?:\\.[A-Za-z0-9_]+)+)\\1`, 'g')
  const called = /\bt\(\s*(['"])([A-Za-z0-9_.]+)\1/g
  const built = new RegExp(`\`((?:${groups})\\.[A-Za-z0-9_.]*)\\$\\{`, 'g')
  const keys = new Set<string>()
  const families = new Set<string>()
  for (const text of sources(SRC)) {
    for (const m of text.matchAll(literal)) keys.add(m[2])
    for (const m of text.matchAll(called)) keys.add(m[2])
    for (const m of text.matchAll(built)) families.add(m[1].replace(/\.$/, ''))
  }
  return { keys, families }
}

describe('message files', () => {
  const english = flat(en)

  it('have an English text for every key the screens use, and the other locales too unless English-only', () => {
    const { keys, families } = keysInSource()
    expect(keys.size).toBeGreaterThan(0)
    const missing: string[] = []
    for (const key of keys) {
      if (!english.has(key)) missing.push(`en:${key}`)
      for (const [code, tree] of Object.entries(LOCALES)) {
        if (!englishOnly(key) && typeof node(tree, key) !== 'string') missing.push(`${code}:${key}`)
      }
    }
    for (const family of families) {
      for (const [code, tree] of Object.entries({ en, ...LOCALES })) {
        if (typeof node(tree, family) !== 'object') missing.push(`${code}:${family}.*`)
      }
    }
    expect(missing).toEqual([])
  })

  it.each([
    ['features.categories', CATEGORIES.map(([k]) => k)],
    ['features.filters', FILTERS.map(([k]) => k)],
    ['features.statuses', Object.keys(STATUS_LABELS)],
    ['decisions.types', [...DECISION_TYPES]],
    ['orchestration.scopes', ['current', 'workspace', 'all']],
    ['orchestration.dispositions', ['compatible', 'supersede', 'contradicts', 'reject'].flatMap((d) => [d, `${d}Hint`])],
  ])('hold every member of %s in every locale', (family, members) => {
    for (const tree of [en, ja, de, he]) {
      for (const m of members) expect(typeof node(tree, `${family}.${m}`), `${family}.${m}`).toBe('string')
    }
  })

  it.each([
    ['ja', ja],
    ['he', he],
  ] as Array<[string, Tree]>)('%s quotes with its own marks, not German ones', (_, tree) => {
    expect([...flat(tree)].filter(([, text]) => /[„‚]/.test(text)).map(([key]) => key)).toEqual([])
  })

  it.each(Object.entries(LOCALES))('%s holds only English keys, each non-empty and with the same placeholders', (_, tree) => {
    const wrong: string[] = []
    for (const [key, text] of flat(tree)) {
      const source = english.get(key)
      if (source === undefined) wrong.push(`${key}: not in English`)
      else if (text.trim() === '') wrong.push(`${key}: empty`)
      else if (placeholders(text).join() !== placeholders(source).join()) wrong.push(`${key}: ${placeholders(text)} vs ${placeholders(source)}`)
    }
    expect(wrong).toEqual([])
  })
})

// Every piece of text a user reads or hears: text nodes outside code and commands, and the
// titles, labels and placeholders of elements.
function shownTexts(root: Element): string[] {
  const out: string[] = []
  const walk = (n: Node) => {
    if (n.nodeType === 3) {
      if (n.textContent?.trim()) out.push(n.textContent)
      return
    }
    if (n.nodeType !== 1) return
    const el = n as Element
    if (el.matches('pre, code')) return
    for (const a of ['title', 'aria-label', 'placeholder', 'alt']) {
      const v = el.getAttribute(a)
      if (v) out.push(v)
    }
    el.childNodes.forEach(walk)
  }
  walk(root)
  return out
}
const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

// English texts that have a text of the locale and may not show on its screens: each literal
// part of the text, as a whole word.
function englishLabels(tree: Tree): Array<[string, RegExp]> {
  const local = flat(tree)
  const out: Array<[string, RegExp]> = []
  for (const [key, text] of flat(en)) {
    const own = local.get(key)
    if (own === undefined || own === text) continue
    for (const part of text.split(/\{\w+\}/)) {
      const p = part.trim()
      if (/[A-Za-z]{2}/.test(p)) out.push([`${key}: ${p}`, new RegExp(`(?<![A-Za-z])${escape(p)}(?![A-Za-z])`)])
    }
  }
  return out
}

const ORIGIN = 'git@h:t/alpha.git'
const quietIntents = {
  'intent/list': () => ({ success: true, intents: [] }),
  'intent/refresh': () => ({}),
  'intent/get-active': () => ({ hasActiveIntent: false, activeIntents: [{ id: 'a1', title: 'T-1', status: 'active', createdAt: '2026-12-01T10:00:00Z' }] }),
  'intent/list-paginated': (d: { status?: string }) =>
    d.status === 'active'
      ? { success: true, intents: [{ id: 'a1', title: 'T-1', status: 'active', createdAt: '2026-12-01T10:00:00Z' }] }
      : { success: true, intents: [{ id: 'h1', title: 'T-0 [proj]', status: 'done', createdAt: '2026-11-01T10:00:00Z', blockCount: 2, templateType: 'x' }], totalCount: 1 },
  'decision/list': () => ({ decisions: [{ decisionId: 'd1', decisionType: 'tradeoff', summary: 'S-1', rationale: 'R-1', context: 'C-1', createdAt: '2026-12-10T11:00:00Z' }] }),
  'feature/count': () => ({ success: true, count: 3 }),
  'feature/list': () => ({
    success: true,
    features: [
      { id: 's1', level: 'super-feature', title: 'F-S', status: 'active', createdBy: 'user', category: 'data' },
      { id: 'f1', level: 'feature', parentId: 's1', title: 'F-1', status: 'active', createdBy: 'auto', intentIds: ['i1', 'i2'], intents: [{ id: 'i1', title: 'T-7' }, { id: 'i2', title: 'T-8' }] },
      { id: 'f2', level: 'feature', title: 'F-2', status: 'active', createdBy: 'user', intentIds: ['i3'], intents: [{ id: 'i3', title: 'T-9' }] },
    ],
  }),
}
const orchestrationReplies = {
  ...quietIntents,
  'user/get-orchestration-scope': () => ({ scope: 'current' }),
  'stop-collision/get-mode': () => ({ mode: 'advisory' }),
  'project-group/list': () => ({}),
  'intent/get-active': () => ({ hasActiveIntent: false, activeIntents: [{ id: 'i1', title: 'T-0 [proj]', createdBy: 'u-1', authorInfo: { name: 'Ana' } }, { id: 'i2', title: 'T-2' }] }),
  'repo/list-locks': () => ({ locks: [] }),
  'intent/list-decision-conflicts': () => ({
    conflicts: [{ intentId: 'i1', repoOrigin: ORIGIN, conflicts: [{ proposedDecisionId: 'p1', proposedDecisionSummary: 'S-2', conflictsWith: { decisionId: 'std1', summary: 'S-3', author: 'bo' }, sharedConcern: 'X-1' }] }],
  }),
  'session/list-referenced': () => ({ groups: [{ aid: 'a1', label: '', active: false, markers: [{ title: 'M-0', seq: 0 }, { title: 'M-1', seq: 3 }], entries: [{ id: 'std1', kind: 'decision', label: 'S-3', count: 2, seq: 1 }] }] }),
}

interface Screen {
  component: Component
  path: string
  replies: Record<string, (d: any) => unknown> // eslint-disable-line @typescript-eslint/no-explicit-any
  storage?: Record<string, string>
  project?: boolean
  act?: (w: VueWrapper) => Promise<void>
  shows: string
}
const click = async (w: VueWrapper, selector: string) => {
  await w.get(selector).trigger('click')
  await flushPromises()
}

const SCREENS: Array<[string, Screen]> = [
  ['home with recent projects', { component: Home, path: '/', storage: { welcomeCompleted: '1' }, replies: { 'recent/list': () => ({ projects: [{ root: '/w/alpha', name: 'alpha', branch: 'main', last_accessed: Date.now() - 180_000 }] }), 'project-group/list': () => ({}) }, shows: 'home.tabs.projects' }],
  ['home workspace tab', { component: Home, path: '/?tab=workspace', storage: { welcomeCompleted: '1' }, replies: { 'recent/list': () => ({ projects: [{ root: '/w/alpha', name: 'alpha' }] }), 'project-group/list': () => ({}) }, shows: 'home.workspace.explainer' }],
  ['home search results', { component: Home, path: '/', storage: { welcomeCompleted: '1' }, replies: { 'recent/list': () => ({ projects: [] }), 'project-group/list': () => ({}), 'search/workspace': () => ({ success: true, groups: [{ origin: ORIGIN, projectName: 'alpha', intents: [{ _id: 'i1', title: 'T-1', description: 'D-1' }], decisions: [{ decisionId: 'd1', summary: 'S-1', rationale: 'R-1', context: 'C-1' }] }] }) }, act: async (w) => {
    await w.get('[data-test=search-bar] input').setValue('q')
    await w.get('[data-test=search-bar]').trigger('submit')
    await flushPromises()
    for (const b of w.findAll('.vk-search-row .vk-row-button')) await b.trigger('click')
  }, shows: 'search.decisions' }],
  ...[1, 2, 3, 4, 5, 6].map((step): [string, Screen] => [`setup guide step ${step}`, { component: Home, path: '/', storage: { welcomeStep: String(step) }, replies: { 'settings-hook/status': () => ({ installed: false }), 'project-group/list': () => ({}) }, shows: 'welcome.title' }]),
  ['project with intents', { component: Project, path: '/project', project: true, replies: quietIntents, shows: 'intents.team' }],
  ['an intent opened', { component: Project, path: '/project', project: true, replies: quietIntents, act: async (w) => {
    await click(w, '[data-test=history-row] button')
    await click(w, '[data-test=decision-row] button')
  }, shows: 'intents.back' }],
  ['features as a list', { component: Project, path: '/project', project: true, storage: { 'velk.features.view': 'list' }, replies: quietIntents, act: async (w) => {
    await click(w, '[data-tab=features]')
    for (const b of w.findAll('[data-test=feature-row] .vk-icon-button')) await b.trigger('click')
    await click(w, '[data-test=feature-row] .vk-menu-host .vk-icon-button')
  }, shows: 'features.update' }],
  ['features as cards, explored', { component: Project, path: '/project', project: true, replies: quietIntents, act: async (w) => {
    await click(w, '[data-tab=features]')
    await click(w, '[data-test=feature-card]')
  }, shows: 'features.featuresCount' }],
  ['orchestration', { component: Orchestration, path: '/orchestration', project: true, replies: orchestrationReplies, act: async (w) => {
    await click(w, '[data-test=active-intents] button.vk-row-head')
    await click(w, '[data-test=referenced] .vk-row-button')
  }, shows: 'orchestration.active.title' }],
]

// A shown text that is a text of the locale as a whole (product and protocol names inside it stay).
const ownTexts = (tree: Tree) => [...flat(tree).values()].map((text) => new RegExp(`^${text.split(/\{\w+\}/).map(escape).join('.*')}$`, 's'))

describe.each([['ja', ja], ['de', de], ['he', he]] as Array<[string, Tree]>)('screens in %s', (code, tree) => {
  beforeEach(() => kept.clear())
  const own = ownTexts(tree)

  it.each(SCREENS)('%s shows no English label that has a text of the locale', async (_, screen) => {
    const pinia = freshPinia()
    for (const [k, v] of Object.entries(screen.storage ?? {})) kept.setItem(k, v)
    fakeCore(screen.replies, { quorrel_github_directory_status: () => ({ membershipSource: 'directory', member: false, reason: 'github_unlinked' }) })
    if (screen.project) {
      useProjectStore().project = { root: '/w/alpha', name: 'alpha', origin: ORIGIN, activePath: 'src/a.ts' }
      usePresenceStore().connected('q1', 'vscode')
    }
    const { wrapper } = await mountScreen(screen.component, { path: screen.path, pinia, locale: code })
    await flushPromises()
    await screen.act?.(wrapper)
    const shown = shownTexts(document.body)
    // The screen did render, in Japanese.
    expect(shown.join('\n')).toContain(String(node(tree, screen.shows)).split(/\{\w+\}/)[0].trim())
    const texts = shown.filter((s) => !own.some((r) => r.test(s.trim())))
    const english = englishLabels(tree)
      .filter(([, pattern]) => texts.some((s) => pattern.test(s)))
      .map(([label]) => label)
    expect(english).toEqual([])
  })
})

// Whether the text node holding `text` sits in an element that sets its own direction (an
// isolate, or an explicit direction) below the screen's root.
function isolated(root: Element, text: string): boolean {
  const found: Node[] = []
  const walk = (n: Node) => {
    if (n.nodeType === 3 && n.textContent?.includes(text)) found.push(n)
    n.childNodes.forEach(walk)
  }
  walk(root)
  if (found.length === 0) throw new Error(`"${text}" is not shown`)
  return found.every((n) => {
    for (let el = n.parentElement; el && el !== root; el = el.parentElement) {
      if (el.tagName === 'BDI' || ['auto', 'ltr'].includes(el.getAttribute('dir') ?? '')) return true
    }
    return false
  })
}

describe('right-to-left screens', () => {
  beforeEach(() => kept.clear())

  it.each([
    ['an active intent row', Orchestration, '/orchestration', orchestrationReplies, 'T-0 [proj]', undefined],
    ['a history row', Project, '/project', quietIntents, 'T-0 [proj]', undefined],
    ['the project root', Project, '/project', quietIntents, 'alpha', undefined],
    ['the active file', Project, '/project', quietIntents, 'a.ts', undefined],
    ['a file of the tree', Project, '/project', quietIntents, 'b.txt', '[data-tab=files]'],
    ['a contributor', Project, '/project', quietIntents, 'Ana Lee', '[data-tab=contributors]'],
  ] as const)('isolates %s in Hebrew', async (_, component, path, replies, text, tab) => {
    const pinia = freshPinia()
    fakeCore(replies as never)
    useProjectStore().project = { root: '/w/alpha', name: 'alpha', origin: ORIGIN, activePath: 'src/a.ts', tree: ['src/b.txt'] }
    usePresenceStore().connected('q1', 'vscode')
    const { usePeersStore } = await import('../../src/stores/project')
    usePeersStore().peers = [{ _id: 'p1', alias: 'Ana Lee' }]
    const { wrapper } = await mountScreen(component, { path, pinia, locale: 'he' })
    await flushPromises()
    if (tab) await click(wrapper, tab)
    if (tab === '[data-tab=files]') await click(wrapper, '.vk-tree-folder')
    expect(isolated(wrapper.element as Element, text)).toBe(true)
  })

  it.each([
    ['he', 'home.workspace.deleteQuestion', 'למחוק את סביבת העבודה: \u2068My space [x]\u2069? '],
    ['he', 'github.linkedAs', '\u2068Linked as @\u2068My space [x]\u2069\u2069'],
    ['ja', 'github.linkedAs', 'Linked as @My space [x]'],
    ['en', 'home.workspace.deleteQuestion', 'Delete workspace: My space [x]? '],
  ])('in %s, %s isolates only what a right-to-left page would reorder', async (code, key, expected) => {
    await switchLocale(code)
    expect(t(key, { name: 'My space [x]', login: 'My space [x]' })).toBe(expected)
  })
})

describe('dates and times', () => {
  const day = Date.parse('2026-12-10T11:00:00')
  it.each([
    ['en', /^Dec 10, 2026/, '12/10/26', 'Dec 10, 2026', 'December 2026'],
    ['ja', /^2026年12月10日/, '2026/12/10', '2026年12月10日', '2026年12月'],
    ['de', /^10\. Dez\. 2026/, '10.12.26', '10. Dez. 2026', 'Dezember 2026'],
  ])('in %s are written the way the language writes them', async (code, long, short, listDay, month) => {
    await switchLocale(code)
    expect(dateTimeText('2026-12-10T11:00:00')).toMatch(long)
    expect(lastAccessText(day, day + 10 * 86_400_000)).toBe(short)
    // A list row's day beside a decision's time, and the usage month.
    expect(dayText('2026-12-10T11:00:00')).toBe(listDay)
    expect(monthText('2026-12')).toBe(month)
  })

  it('keeps what is not a date as it came', async () => {
    await switchLocale('en')
    expect([dayText('soon'), dayText(undefined), monthText('2026-13'), monthText('last month')]).toEqual(['soon', '', '2026-13', 'last month'])
  })
})

describe('counts', () => {
  it.each([
    ['en', 1, '1 result'],
    ['en', 0, '0 results'],
    ['en', 2, '2 results'],
    ['de', 1, '1 Ergebnis'],
    ['de', 5, '5 Ergebnisse'],
    ['en', 12345, '12,345 results'],
    ['de', 12345, '12.345 Ergebnisse'],
  ])('in %s, %i things take the right form', async (code, count, text) => {
    await switchLocale(code)
    expect(tCount('search.resultCount', count)).toBe(text)
  })

  it('uses the one form of a language without a singular, and English only where the language has no text', async () => {
    await switchLocale('ja')
    expect(tCount('search.resultCount', 1)).toBe(t('search.resultCount', { count: 1 }))
    expect(tCount('search.resultCount', 1)).not.toMatch(/result/)
    await switchLocale('he')
    expect(tCount('search.resultCount', 1)).toBe('\u20681\u2069 תוצאה')
  })

  it('groups a count given to a plain text, and nothing else', async () => {
    await switchLocale('de')
    expect(t('decisions.title', { count: 1234 })).toContain('1.234')
    expect(t('search.resultsFor', { query: 12345 })).toContain('12345')
  })
})
