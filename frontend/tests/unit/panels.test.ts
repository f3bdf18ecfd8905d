import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeCore, flushPromises, freshPinia, heldReplies, mountScreen } from './screens'
import FeaturesPanel from '../../src/components/features/FeaturesPanel.vue'
import EvolutionPanel from '../../src/components/features/EvolutionPanel.vue'
import PinboardPanel from '../../src/components/features/PinboardPanel.vue'
import { useProjectStore } from '../../src/stores/project'
import { usePinboardStore } from '../../src/stores/pinboard'
import { kept } from '../../src/shell/kept'

vi.mock('../../src/shell/ipc', async (orig) => (await import('./screens')).ipcMock(await orig()))
vi.mock('../../src/flags', () => ({ FLAGS: { PINBOARD: true, EVOLUTION: true } }))

beforeEach(() => kept.clear())

const ORIGIN = 'git@github.com:team/app.git'
const features = [
  { id: 's1', level: 'super-feature', title: 'Sync', status: 'active', createdBy: 'user', category: 'data' },
  { id: 'f1', level: 'feature', parentId: 's1', title: 'Upload', status: 'active', createdBy: 'user', intentIds: ['i1', 'i2'], intents: [{ id: 'i1', title: 'Chunking' }, { id: 'i2', title: 'Retry' }] },
  { id: 'f2', level: 'feature', title: 'Cache', status: 'active', createdBy: 'auto', intentIds: ['i3'], intents: [{ id: 'i3', title: 'WIP cache' }] },
]
const intentReplies = { 'intent/list': () => ({ success: true, intents: [] }), 'intent/refresh': () => ({}) }

// The features panel in its list view, the core answering with `features` and `replies`.
async function mountFeatureList(replies: Parameters<typeof fakeCore>[0] = {}) {
  const pinia = freshPinia()
  fakeCore({ ...intentReplies, 'feature/list': () => ({ success: true, features }), ...replies })
  useProjectStore().project = { origin: ORIGIN }
  kept.setItem('velk.features.view', 'list')
  return mountScreen(FeaturesPanel, { pinia })
}

describe('features panel', () => {
  it('shows the catalog, filters it, and writes an export only to the chosen path', async () => {
    const pinia = freshPinia()
    let chosen: string | null = null
    const core = fakeCore(
      { ...intentReplies, 'feature/list': () => ({ success: true, features }), 'feature/patch': () => ({ success: false, error: 'locked' }) },
      { pick_save_file: () => chosen, write_export_file: () => null },
    )
    useProjectStore().project = { origin: ORIGIN }
    const { wrapper } = await mountScreen(FeaturesPanel, { pinia })
    expect(wrapper.findAll('[data-test=feature-card]').map((c) => c.text().replace(/\s+/g, ''))).toEqual(['Data&StorageSync1feature', 'Otherfeatures1feature'])
    await wrapper.findAll('.vk-segmented button')[1].trigger('click')
    expect(kept.getItem('velk.features.view')).toBe('list')
    expect(wrapper.findAll('[data-test=feature-row]')).toHaveLength(2)
    await wrapper.get('[data-test=feature-filter]').setValue('auto')
    expect(wrapper.findAll('[data-test=feature-row]').map((r) => r.text())).toEqual([expect.stringContaining('Cache')])
    expect(wrapper.text()).not.toContain('Sync')

    await wrapper.get('[data-test=export]').trigger('click')
    await wrapper.findAll('.vk-menu button').find((b) => b.text() === 'JSON (.json)')!.trigger('click')
    await flushPromises()
    expect(core.invoked('pick_save_file')[0].args).toEqual({ defaultName: 'velk-features-app.json', filterName: 'JSON', extensions: ['json'] })
    expect(core.invoked('write_export_file')).toEqual([])

    chosen = '/home/ana/out.md'
    await wrapper.get('[data-test=export]').trigger('click')
    await wrapper.findAll('.vk-menu button').find((b) => b.text() === 'Markdown (.md)')!.trigger('click')
    await flushPromises()
    const written = core.invoked('write_export_file')[0].args
    expect(written.path).toBe('/home/ana/out.md')
    expect(String(written.contents)).toMatch(/^# Feature Catalog\n/)
    expect(wrapper.get('[data-test=build-message]').text()).toBe('Catalog exported')
  })

  it('moves the focus into a dialog, keeps Tab inside it, and gives it back on closing', async () => {
    const pinia = freshPinia()
    fakeCore({ ...intentReplies, 'feature/list': () => ({ success: true, features }) })
    useProjectStore().project = { origin: ORIGIN }
    const { wrapper } = await mountScreen(FeaturesPanel, { pinia })
    const card = wrapper.findAll('[data-test=feature-card]')[0]
    ;(card.element as HTMLElement).focus()
    await card.trigger('click')
    await flushPromises()
    const explorer = wrapper.get('[data-test=feature-explorer]').element as HTMLElement
    expect(explorer.contains(document.activeElement)).toBe(true)
    const stops = Array.from(explorer.querySelectorAll<HTMLElement>('button:not([disabled]), a[href]'))
    stops.at(-1)!.focus()
    explorer.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true }))
    expect(document.activeElement).toBe(stops[0])
    explorer.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey: true, bubbles: true, cancelable: true }))
    expect(document.activeElement).toBe(stops.at(-1))
    await wrapper.get('[data-test=feature-explorer] header button:last-child').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-test=feature-explorer]').exists()).toBe(false)
    expect(document.activeElement).toBe(card.element)
  })

  it('keeps the focus in a dialog when the control that had it goes away', async () => {
    const { wrapper } = await mountFeatureList()
    await wrapper.findAll('[aria-label=Actions]')[1].trigger('click')
    await wrapper.findAll('.vk-menu button').find((b) => b.text() === 'Split')!.trigger('click')
    await flushPromises()
    const dialog = wrapper.get('[data-test=feature-dialog]')
    await dialog.findAll('button').find((b) => b.text().includes('Add group'))!.trigger('click')
    // Removing a group takes its button with it: the focus goes to the group now in its place.
    const remove = dialog.findAll('.vk-split-group button')[1]
    ;(remove.element as HTMLElement).focus()
    await remove.trigger('click')
    await flushPromises()
    expect(document.activeElement).toBe(dialog.findAll('.vk-split-group input')[1].element)
    // Any other control that leaves under the focus hands it to the dialog, not to the page (the
    // browser tells of it as a focusout to nothing, which this DOM does not send by itself).
    const cancel = dialog.get('footer button').element as HTMLElement
    cancel.focus()
    cancel.dispatchEvent(new FocusEvent('focusout', { bubbles: true, relatedTarget: null }))
    cancel.remove()
    await flushPromises()
    expect(document.activeElement).toBe(dialog.element)
  })

  it('says that it builds, keeps the focus on Update meanwhile, and starts one build at a time', async () => {
    const pinia = freshPinia()
    let finish: (() => void) | null = null
    const core = fakeCore({
      ...intentReplies,
      'feature/list': () => ({ success: true, features }),
      'feature/update': () => new Promise((resolve) => (finish = () => resolve({ success: true, count: 3 }))),
    })
    useProjectStore().project = { origin: ORIGIN }
    const { wrapper } = await mountScreen(FeaturesPanel, { pinia })
    const update = wrapper.get('[data-test=update-features]')
    ;(update.element as HTMLElement).focus()
    await update.trigger('click')
    await update.trigger('click')
    await flushPromises()
    expect(core.sent('feature/update')).toHaveLength(1)
    expect(wrapper.get('[data-test=building]').text()).toBe('Grouping intents into features…')
    expect(update.attributes('disabled')).toBeUndefined()
    expect(document.activeElement).toBe(update.element)
    finish!()
    await flushPromises()
    expect(wrapper.find('[data-test=building]').exists()).toBe(false)
    expect(wrapper.get('[data-test=build-message]').text()).toBe('3 features')
  })

  it('names every control of the list view, the group toggles included', async () => {
    const { wrapper } = await mountFeatureList()
    const unnamed = wrapper.findAll('button').filter((b) => !b.text().trim() && !b.attributes('aria-label') && !b.attributes('title'))
    expect(unnamed.map((b) => b.html())).toEqual([])
  })

  it('keeps a dialog open when its change is refused', async () => {
    const { wrapper } = await mountFeatureList({ 'feature/patch': () => ({ success: false, error: 'locked' }) })
    await wrapper.findAll('[aria-label=Actions]')[1].trigger('click')
    await wrapper.findAll('.vk-menu button').find((b) => b.text() === 'Rename')!.trigger('click')
    const dialog = () => wrapper.get('[data-test=feature-dialog]')
    await dialog().get('input').setValue('  ')
    expect(dialog().get('[data-test=dialog-save]').attributes('disabled')).toBeDefined()
    await dialog().get('input').setValue(' Uploads ')
    await dialog().get('[data-test=dialog-save]').trigger('click')
    await flushPromises()
    // Said once, in the dialog, in the words every pane uses; the service's text behind Details.
    expect(dialog().get('[data-test=failure-sentence]').text()).toBe('Velk Code’s service could not answer this request.')
    expect(wrapper.findAll('[data-test=load-failure]')).toHaveLength(1)
    await dialog().get('[data-test=failure-details-toggle]').trigger('click')
    expect(dialog().text()).toContain('locked')
  })

  it('saves a dialog to the project it was opened for, names it, and closes on Escape', async () => {
    const pinia = freshPinia()
    const OTHER = 'git@github.com:team/other.git'
    const core = fakeCore({
      ...intentReplies,
      'feature/list': (d) => ({ success: true, features: d.origin === ORIGIN ? features : [{ id: 'o1', level: 'super-feature', title: 'Elsewhere' }] }),
      'feature/create': () => ({ success: true }),
    })
    useProjectStore().project = { origin: ORIGIN, name: 'app' }
    const { wrapper } = await mountScreen(FeaturesPanel, { pinia })
    const opener = wrapper.get('[data-test=new-feature]')
    ;(opener.element as HTMLElement).focus()
    await opener.trigger('click')
    await flushPromises()
    const dialog = () => wrapper.get('[data-test=feature-dialog]')
    await dialog().get('input').setValue('Made here')
    // An editor makes another project current while the dialog is open.
    useProjectStore().project = { origin: OTHER, name: 'other' }
    await flushPromises()
    expect(dialog().get('[data-test=dialog-project]').text()).toBe('Project: app')
    expect(dialog().findAll('option').map((o) => o.text())).toEqual(['(top level — no super-feature)', 'Sync'])
    await dialog().get('[data-test=dialog-save]').trigger('click')
    await flushPromises()
    expect(core.sent('feature/create').map((e) => [e.data.origin, e.data.title])).toEqual([[ORIGIN, 'Made here']])
    expect(wrapper.find('[data-test=feature-dialog]').exists()).toBe(false)

    await opener.trigger('click')
    await flushPromises()
    dialog().element.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    await flushPromises()
    expect(wrapper.find('[data-test=feature-dialog]').exists()).toBe(false)
    expect(document.activeElement).toBe(opener.element)
    expect(core.sent('feature/create')).toHaveLength(1)
  })

  // Escape, Cancel or the backdrop while a save is under way: the dialog waits for its outcome,
  // closes once it is saved, and keeps the typed work beside the failure when it is not.
  it.each([
    ['Escape', (d: HTMLElement) => d.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))],
    ['Cancel', (d: HTMLElement) => [...d.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Cancel')!.click()],
    ['the backdrop', (d: HTMLElement) => (d.parentElement as HTMLElement).click()],
  ])('loses no typed feature to %s during a save', async (_, close) => {
    const { held, release } = heldReplies()
    let reply: unknown = { success: false, error: 'upstream 500' }
    const { wrapper } = await mountFeatureList({ 'feature/create': () => held(reply)() })
    await wrapper.get('[data-test=new-feature]').trigger('click')
    await flushPromises()
    const dialog = () => wrapper.get('[data-test=feature-dialog]')
    await dialog().get('input').setValue('Offline mode')
    await dialog().get('textarea').setValue('Works without the network')
    await dialog().get('[data-test=dialog-save]').trigger('click')
    await flushPromises()
    close(dialog().element as HTMLElement)
    await flushPromises()
    expect(dialog().find('[data-test=dialog-saving]').exists()).toBe(true)
    await release()
    expect(dialog().get('[data-test=failure-sentence]').text()).toBe('Velk Code’s service could not answer this request.')
    expect((dialog().get('input').element as HTMLInputElement).value).toBe('Offline mode')
    expect((dialog().get('textarea').element as HTMLTextAreaElement).value).toBe('Works without the network')

    // Asked to close during the next save, which goes through: it closes then.
    reply = { success: true }
    await dialog().get('[data-test=dialog-save]').trigger('click')
    await flushPromises()
    close(dialog().element as HTMLElement)
    await flushPromises()
    expect(wrapper.find('[data-test=feature-dialog]').exists()).toBe(true)
    await release()
    expect(wrapper.find('[data-test=feature-dialog]').exists()).toBe(false)
  })

  it.each([
    ['error', () => ({ success: false, error: 'Unknown domain: feature' }), 'Velk Code’s service could not answer this request.'],
    ['empty', () => ({ success: true, features: [] }), 'No features yet'],
  ])('shows its %s state', async (_, list, text) => {
    const pinia = freshPinia()
    fakeCore({ ...intentReplies, 'feature/list': list })
    useProjectStore().project = { origin: ORIGIN }
    const { wrapper } = await mountScreen(FeaturesPanel, { pinia })
    expect(wrapper.text()).toContain(text)
    expect(wrapper.get('[data-test=export]').attributes('disabled')).toBeDefined()
  })

  it('shows an unreachable service as a failure, with its details on demand, and retries', async () => {
    const pinia = freshPinia()
    let down = true
    const core = fakeCore({
      ...intentReplies,
      'feature/list': () => {
        if (down) throw Object.assign(new Error('error sending request for url (http://127.0.0.1:9/v2/features): Failed to connect'), { kind: 'unreachable' })
        return { success: true, features }
      },
    })
    useProjectStore().project = { origin: ORIGIN }
    const { wrapper } = await mountScreen(FeaturesPanel, { pinia })
    expect(wrapper.find('[data-test=features-empty]').exists()).toBe(false)
    expect(wrapper.get('[data-test=failure-sentence]').text()).toBe("Velk Code can't reach its service.")
    expect(wrapper.text()).not.toContain('127.0.0.1')
    await wrapper.get('[data-test=failure-details-toggle]').trigger('click')
    expect(wrapper.get('[data-test=failure-details]').text()).toContain('http://127.0.0.1:9/v2/features')
    down = false
    await wrapper.get('[data-test=retry]').trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-test=load-failure]').exists()).toBe(false)
    expect(wrapper.findAll('[data-test=feature-card]')).toHaveLength(2)
    expect(core.sent('feature/list').length).toBeGreaterThanOrEqual(2)
  })
})

describe('evolution panel', () => {
  it('lists tracks, opens one with its evidence, and reports a failed build', async () => {
    const pinia = freshPinia()
    const core = fakeCore({
      'evolutionTrack/list': () => ({ success: true, tracks: [{ id: 't1', title: 'From REST to events', kind: 'reversal', from: '2026-03-02', to: '2026-03-20', steps: [{ label: 'REST' }, { label: 'Events' }] }] }),
      'evolutionTrack/get': () => ({ success: true, track: { title: 'From REST to events', kind: 'reversal', hiddenCount: 2, steps: [{ label: 'REST', at: '2026-03-02', intents: [{ id: 'i', title: '', backfill: true }], decisions: [] }] } }),
      'evolutionTrack/extend': () => ({ success: false }),
    })
    useProjectStore().project = { origin: ORIGIN }
    const { wrapper } = await mountScreen(EvolutionPanel, { pinia })
    const tile = wrapper.get('.vk-tile')
    expect(tile.text()).toContain('Mar 2026')
    expect(tile.text()).toContain('REST→Events')
    await tile.trigger('click')
    await flushPromises()
    expect(core.sent('evolutionTrack/get')[0].data).toMatchObject({ origin: ORIGIN, id: 't1', lang: 'en' })
    const evidence = wrapper.get('[aria-label=Evidence]').text()
    expect(evidence).toContain('(untitled intent)')
    expect(evidence).toContain('reconstructed')
    expect(evidence).toContain('2 more not shown (not visible to you, or deleted)')
    await wrapper.findAll('button').find((b) => b.text() === 'Update')!.trigger('click')
    await flushPromises()
    expect(wrapper.text()).toContain('Evolution build failed')
  })
})

describe('pinboard panel', () => {
  it('pins a stopped answer, names it, and ticks its nodes', async () => {
    const pinia = freshPinia()
    const board = (subject?: string, done = false) => ({
      id: 'b1', provenance: { agent: { sessionId: 'sess-123456789' }, subject, pinnedAt: '2026-12-13' },
      nodes: [{ id: 'n1', kind: 'task', text: 'Write tests', done, children: [] }],
    })
    let finishSubject: () => void = () => {}
    const core = fakeCore({
      'pinboard/list': () => ({}),
      'pinboard/list-stopped-answers': () => ({ answers: [{ sessionId: 'sess-123456789', content: '- [ ] Write tests', preview: 'Write tests', cwd: '', ts: 0 }] }),
      'pinboard/pin': () => board(),
      'pinboard/gen-subject': () => new Promise((r) => (finishSubject = () => r(board('Testing plan')))),
      'pinboard/set-done': (d) => board('Testing plan', d.done),
    })
    const { wrapper } = await mountScreen(PinboardPanel, { pinia })
    expect(wrapper.text()).toContain('No answers are pinned yet.')
    await wrapper.findAll('button').find((b) => b.text() === 'Pin LLM answer')!.trigger('click')
    await flushPromises()
    expect(wrapper.get('.vk-picker').text()).toContain('sess-123 · — ·')
    await wrapper.get('.vk-picker .vk-tile').trigger('click')
    await flushPromises()
    expect(core.sent('pinboard/pin')[0].data).toMatchObject({ markdown: '- [ ] Write tests', agent: { sessionId: 'sess-123456789' } })
    expect(wrapper.get('.vk-tabs').text()).toContain('Generating…')
    finishSubject()
    await flushPromises()
    expect(wrapper.get('.vk-tabs').text()).toContain('Testing plan')
    expect(usePinboardStore().generating).toEqual({})
    await wrapper.get('.vk-pin-node input').setValue(true)
    await flushPromises()
    expect(core.sent('pinboard/set-done')[0].data).toMatchObject({ boardId: 'b1', nodeId: 'n1', done: true })
    expect(wrapper.get('.vk-pin-node').classes()).toContain('vk-done')
  })
})
