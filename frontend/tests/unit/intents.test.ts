import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeCore, flushPromises, freshPinia, mountScreen } from './screens'
import IntentsPanel from '../../src/components/intents/IntentsPanel.vue'
import DecisionList from '../../src/components/intents/DecisionList.vue'
import { useIntentStore } from '../../src/stores/intent'
import { useProjectStore } from '../../src/stores/project'
import { kept } from '../../src/shell/kept'

vi.mock('../../src/shell/ipc', async (orig) => (await import('./screens')).ipcMock(await orig()))

const ORIGIN = 'git@github.com:team/app.git'
const active = { id: 'i1', title: 'Cache the parser', status: 'active', createdAt: '2026-12-10T10:00:00Z', blockCount: 2, description: 'Uses `Parser::load`' }
const done = { id: 'i2', title: 'Split uploads', status: 'done', createdAt: '2026-12-01T10:00:00Z' }

function engine(extra: Record<string, (d: any) => unknown> = {}) {
  return fakeCore({
    'intent/list': () => ({ success: true, intents: [active] }),
    'intent/refresh': () => ({ success: true, created: 0, updated: 0 }),
    'intent/get-active': () => ({ hasActiveIntent: true, intentId: 'i1', intent: active, activeIntents: [active] }),
    'intent/list-paginated': (d) => (d.status === 'active' ? { success: true, intents: [active] } : { success: true, intents: [done], totalCount: 1 }),
    'decision/list': () => ({ decisions: [{ decisionId: 'd1', decisionType: 'tradeoff', summary: 'Use a map', rationale: 'Fast: 1) lookup 2) insert', createdAt: '2026-12-10T11:00:00Z', related_files: ['src/a.ts'] }] }),
    'intent/get-blocks': () => ({ success: true, blocks: [{ filePath: 'src/a.rs', startLine: 10, endLine: 11, codeContent: 'fn a() {}\nfn b() {}' }, { filePath: 'src/a.rs', startLine: 2, endLine: 2, contentSnippet: 'use x;' }] }),
    ...extra,
  })
}

beforeEach(() => kept.clear())
afterEach(() => vi.useRealTimers())

describe('intents panel', () => {
  it('lists team intents and the history, and shows a chosen intent with decisions and blocks', async () => {
    const pinia = freshPinia()
    const core = engine()
    useProjectStore().project = { origin: ORIGIN }
    const { wrapper } = await mountScreen(IntentsPanel, { pinia })
    expect(wrapper.get('[data-test=team-intents]').text()).toContain('Team Intents (1)')
    expect(wrapper.get('[data-test=history]').text()).toContain('History (1)')
    expect(wrapper.get('[data-test=team-intents] li').classes()).toContain('vk-active')

    await wrapper.get('[data-test=team-intents] li button').trigger('click')
    await flushPromises()
    expect(core.sent('decision/list')[0].data).toMatchObject({ repoOrigin: ORIGIN, intentId: 'i1' })
    const decision = wrapper.get('[data-test=decision-row]')
    expect(decision.text()).toContain('Trade-off')
    await decision.get('.vk-row-head').trigger('click')
    expect(decision.findAll('li').map((l) => l.text())).toEqual(['lookup', 'insert', 'src/a.ts'])

    await wrapper.get('[data-test=load-blocks]').trigger('click')
    await flushPromises()
    const blocks = wrapper.get('[data-test=code-blocks]')
    expect(blocks.text()).toContain('2 blocks · 3 lines')
    expect(blocks.findAll('.vk-link').map((b) => b.text())).toEqual(['L2-2', 'L10-11'])
    expect(blocks.html()).toContain('hljs-keyword')

    await wrapper.get('[data-test=back-to-intents]').trigger('click')
    expect(wrapper.find('[data-test=intent-detail]').exists()).toBe(false)
  })

  it('reloads decisions in the background only for events of its own repository', async () => {
    const pinia = freshPinia()
    const core = engine()
    // The team list is loaded at most once per 10 s for one origin: this test has its own.
    const origin = 'git@github.com:team/two.git'
    useProjectStore().project = { origin }
    const { wrapper } = await mountScreen(IntentsPanel, { pinia })
    await wrapper.get('[data-test=team-intents] li button').trigger('click')
    await flushPromises()
    vi.useFakeTimers()
    const store = useIntentStore()
    store.decisionChanged({ type: 'decision.recorded', intentIds: ['i1'], origin: 'git@github.com:other/app.git' })
    await vi.advanceTimersByTimeAsync(400)
    expect(core.sent('decision/list')).toHaveLength(1)
    store.decisionChanged({ type: 'decision.recorded', intentIds: ['i1'], origin: 'https://github.com/team/two' })
    await vi.advanceTimersByTimeAsync(200)
    store.decisionChanged({ type: 'decision.updated', decisionId: 'd1', origin })
    await vi.advanceTimersByTimeAsync(200)
    expect(core.sent('decision/list')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(200)
    expect(core.sent('decision/list')).toHaveLength(2)
    expect(wrapper.text()).not.toContain('Loading decisions…')
  })

  it.each([
    ['a refusal', () => ({ success: false, error: 'API request failed (500): boom' })],
    ['a failed request', () => { throw new Error('down') }],
  ])('shows %s to load code blocks as a failure with Retry, not as no blocks', async (_name, reply) => {
    const pinia = freshPinia()
    let fail = true
    engine({ 'intent/get-blocks': (d) => (fail ? reply() : { success: true, blocks: [{ filePath: 'src/a.rs', startLine: 1, endLine: 1, codeContent: 'x' }] }), 'intent/list-paginated': (d) => (d.status === 'active' ? { success: true, intents: [active] } : { success: true, intents: [], totalCount: 0 }) })
    useProjectStore().project = { origin: 'git@github.com:team/blocks.git' }
    const { wrapper } = await mountScreen(IntentsPanel, { pinia })
    await wrapper.get('[data-test=team-intents] li button').trigger('click')
    await flushPromises()
    await wrapper.get('[data-test=load-blocks]').trigger('click')
    await flushPromises()
    const blocks = () => wrapper.get('[data-test=code-blocks]')
    expect(blocks().find('[data-test=load-failure]').exists()).toBe(true)
    expect(blocks().text()).not.toContain('Code blocks will appear here when you commit')
    fail = false
    await blocks().get('[data-test=retry]').trigger('click')
    await flushPromises()
    expect(blocks().text()).toContain('1 block · 1 line')
  })

  it.each([
    ['Back to Intents', async (w: any) => w.get('[data-test=back-to-intents]').trigger('click')],
    ['Escape', async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))],
  ])('leaves an intent with %s and puts the focus back on its row', async (_name, leave) => {
    const pinia = freshPinia()
    engine()
    useProjectStore().project = { origin: 'git@github.com:team/focus.git' }
    const { wrapper } = await mountScreen(IntentsPanel, { pinia })
    await wrapper.get('[data-test=history-row] button').trigger('click')
    await flushPromises()
    expect(document.activeElement?.textContent).toContain('Split uploads')
    expect(wrapper.get('[data-test=intent-detail]').element.contains(document.activeElement) || document.activeElement?.tagName === 'H2').toBe(true)
    await leave(wrapper)
    await flushPromises()
    expect(wrapper.find('[data-test=intent-detail]').exists()).toBe(false)
    expect(document.activeElement?.getAttribute('data-intent-id')).toBe('i2')
    wrapper.unmount()
  })

  it('shows its empty states without blocks to load', async () => {
    const pinia = freshPinia()
    engine({
      'intent/list-paginated': () => ({ success: true, intents: [] }),
      'intent/get-active': () => ({ hasActiveIntent: false, activeIntents: [] }),
      'decision/list': () => ({ decisions: [] }),
    })
    useProjectStore().project = { origin: ORIGIN }
    const { wrapper } = await mountScreen(IntentsPanel, { pinia })
    expect(wrapper.text()).toContain('No active intents')
    expect(wrapper.text()).toContain('No history available')
    useIntentStore().selectedIntent = { id: 'i9', title: 'Bare' }
    await flushPromises()
    expect(wrapper.text()).toContain('No decisions recorded yet')
    expect(wrapper.find('[data-test=load-blocks]').exists()).toBe(false)
    expect(wrapper.text()).toContain('Code blocks will appear here when you commit')
  })
})

describe('history pages', () => {
  it('drops a page for an origin left behind, and counts repeated rows in the offset', async () => {
    freshPinia()
    let release: (v: unknown) => void = () => {}
    const pages = [
      () => new Promise((r) => (release = r)),
      () => ({ success: true, intents: [{ id: 'a' }, { id: 'b' }], totalCount: 5 }),
      () => ({ success: true, intents: [{ id: 'b' }, { id: 'c' }], totalCount: 5 }),
    ]
    fakeCore({ 'intent/list-paginated': () => pages.shift()!() })
    const store = useIntentStore()
    store.currentRepoOrigin = 'o1'
    const stale = store.loadHistorical(true)
    await flushPromises()
    store.currentRepoOrigin = 'o2'
    release({ success: true, intents: [{ id: 'old' }], totalCount: 9 })
    await stale
    expect([store.historicalIntents, store.historicalLoaded]).toEqual([[], false])
    await store.loadHistorical(true)
    await store.loadHistorical(false)
    expect(store.historicalIntents.map((i) => i.id)).toEqual(['a', 'b', 'c'])
    expect(store.historicalOffset).toBe(4)
  })
})

describe('translation of the working set', () => {
  it('sends the other-language intents in batches of 50 and keeps a failed batch untranslated', async () => {
    freshPinia()
    const batches: number[] = []
    const core = fakeCore({
      'i18n/translate-intents-batch': (d) => {
        batches.push(d.intents.length)
        if (batches.length === 2) return { success: false }
        return { success: true, results: d.intents.map((i: any) => ({ title: `de:${i.title}` })) }
      },
      'intent/list-paginated': () => ({ success: true, intents: [], totalCount: 0 }),
    })
    const { useUserStore } = await import('../../src/stores/user')
    useUserStore().preferredLanguage = 'de'
    const store = useIntentStore()
    store.currentRepoOrigin = 'o'
    store.intents = [{ id: 'own', title: 'Eigen', originalLang: 'de' }, ...Array.from({ length: 51 }, (_, n) => ({ id: `i${n}`, title: `t${n}`, repoOrigin: 'o' }))]
    store.historicalIntents = [{ id: 'h' }]
    await store.languageChanged()
    expect(batches).toEqual([50, 1])
    expect(core.sent('i18n/translate-intents-batch')[0].data).toMatchObject({ targetLang: 'de', origin: 'o' })
    expect(store.intents.map((i) => i.displayTitle)).toEqual(['Eigen', ...Array.from({ length: 50 }, (_, n) => `de:t${n}`), 't50'])
    expect(store.historicalIntents).toEqual([])
    expect(core.sent('intent/list-paginated')[0].data.offset).toBe(0)
  })
})

describe('decision list', () => {
  // A summary of many thousand characters: the row's button names only its start, and the whole
  // of it is one click away.
  it('shows the start of a long summary in its row and the whole once the row is opened', async () => {
    const summary = 'Parse once per run and keep the result. '.repeat(1600)
    const decisions = [
      { id: 'd1', type: 'tradeoff', summary, rationale: 'Cheaper.', timestamp: '2026-12-10T10:00:00Z' },
      { id: 'd2', type: 'fork', summary: 'Short one', rationale: 'Why.', timestamp: '2026-12-09T10:00:00Z' },
    ]
    const { wrapper } = await mountScreen(DecisionList, { props: { decisions } })
    const [long, short] = wrapper.findAll('[data-test=decision-row]')
    const head = long.get('.vk-row-head')
    expect(head.get('.vk-clamp').text()).toMatch(/^Parse once per run .*…$/)
    expect(head.text().length).toBeLessThan(400)
    await head.trigger('click')
    expect(long.get('[data-test=decision-summary]').text().replace(/\s+/g, ' ').trim()).toBe(summary.trim())
    await short.get('.vk-row-head').trigger('click')
    expect(short.find('[data-test=decision-summary]').exists()).toBe(false)
  })
})
