import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeCore, flushPromises, freshPinia, heldReplies, mountScreen } from './screens'
import Orchestration from '../../src/views/Orchestration.vue'
import { useIntentStore } from '../../src/stores/intent'
import { useProjectStore } from '../../src/stores/project'
import { useGroupsStore } from '../../src/stores/groups'
import { kept } from '../../src/shell/kept'

vi.mock('../../src/shell/ipc', async (orig) => (await import('./screens')).ipcMock(await orig()))

beforeEach(() => kept.clear())

const conflict = (id: string) => ({ proposedDecisionId: id, proposedDecisionSummary: `Proposal ${id}`, conflictsWith: { decisionId: 'std1', summary: 'Use REST', author: 'bo' }, sharedConcern: 'transport' })

function engine(extra: Record<string, (d: any) => unknown> = {}) {
  return fakeCore({
    'user/get-orchestration-scope': () => ({ scope: 'current' }),
    'user/set-orchestration-scope': () => ({}),
    'stop-collision/get-mode': () => ({ mode: 'block' }),
    'stop-collision/set-mode': () => { throw new Error('no') },
    'project-group/list': () => ({}),
    'intent/get-active': () => ({ hasActiveIntent: false, activeIntents: [
      { id: 'i1', title: 'Cache', createdBy: 'u-1234567890123', authorInfo: { name: 'Ana' } },
      { id: 'i2', title: 'Retry', createdBy: 'u-1234567890123' },
      { _id: 'i3', title: 'Docs' },
    ] }),
    'intent/get-active-multi': () => ({ projects: [] }),
    'intent/list': () => ({ success: true, intents: [] }),
    'intent/refresh': () => ({}),
    'intent/list-paginated': () => ({ success: true, intents: [] }),
    'repo/list-locks': () => ({ locks: [{ intentId: 'i1', intentTitle: '', holderId: 'abcdefghijklm', filepaths: ['a.ts'], queueDepth: 2 }] }),
    'intent/list-decision-conflicts': () => ({ conflicts: [{ intentId: 'i1', repoOrigin: 'o', conflicts: [conflict('p1'), conflict('p2')] }, { intentId: 'zz', conflicts: [] }] }),
    'session/list-referenced': () => ({ groups: [{ aid: 'a1', label: '', active: false, markers: [{ title: 'first', seq: 0 }, { title: 'Retry', seq: 3 }], entries: [{ id: 'std1', kind: 'decision', label: 'Use REST', count: 2, seq: 1 }] }] }),
    ...extra,
  })
}

describe('orchestration screen', () => {
  // After a burst of failures every section reads as failed: one Retry asks again for each.
  it('asks again for every failed section from one Retry', async () => {
    const pinia = freshPinia()
    let down = true
    const failing = <T>(reply: () => T) => () => {
      if (down) throw Object.assign(new Error('503 upstream'), { kind: 'broken' })
      return reply()
    }
    engine({
      'intent/get-active': failing(() => ({ activeIntents: [{ id: 'i1', title: 'Cache', createdBy: 'u1' }] })),
      'repo/list-locks': failing(() => ({ locks: [{ intentId: 'i1', intentTitle: 'Cache lock', holderId: 'h', filepaths: [] }] })),
    })
    useProjectStore().project = { origin: 'o' }
    const { wrapper } = await mountScreen(Orchestration, { path: '/orchestration', pinia })
    await flushPromises()
    expect(wrapper.findAll('[data-test=load-failure]')).toHaveLength(2)
    down = false
    await wrapper.get('[data-test=active-locks] [data-test=retry]').trigger('click')
    await flushPromises()
    expect(wrapper.findAll('[data-test=load-failure]')).toHaveLength(0)
    expect(wrapper.get('[data-test=lock]').text()).toContain('Cache lock')
    expect(wrapper.text()).toContain('Cache')
  })

  it('reads the scope, groups the active intents by creator and shows locks and sessions', async () => {
    const pinia = freshPinia()
    engine()
    useProjectStore().project = { origin: 'o' }
    const { wrapper } = await mountScreen(Orchestration, { path: '/orchestration', pinia })
    await flushPromises()
    expect(useIntentStore().orchestrationScope).toBe('current')
    expect(wrapper.get('[data-test=collision-mode]').text()).toBe('Block')
    const groups = wrapper.findAll('.vk-creator h3').map((h) => h.text().replace(/\s+/g, ' '))
    expect(groups).toEqual(['Ana (ID u-123456) 2 active intents', 'Unknown 1 active intent'])
    // Title, holder and waiting count each stand on their own, the cut id marked as cut.
    const lock = wrapper.get('[data-test=lock]')
    expect(lock.get('.vk-lock-title').text()).toBe('Untitled intent')
    expect(lock.findAll('span').map((s) => s.text())).toEqual(expect.arrayContaining(['held by abcdefgh…', '2 waiting']))

    const session = wrapper.get('[data-test=referenced] .vk-card')
    expect(session.text()).toContain('Untitled session')
    expect(session.text()).toContain('ended')
    await session.get('.vk-row-head .vk-row-button').trigger('click')
    expect(session.findAll('li').map((l) => l.text().replace(/\s+/g, ''))).toEqual(['decisionUseREST2×', 'switchedto:Retry'])

    await wrapper.get('[data-test=collision-mode]').trigger('click')
    await flushPromises()
    expect(wrapper.get('[data-test=collision-mode]').text()).toBe('Block')
  })

  it('settles a conflict: a proposal at a time, then the whole entry', async () => {
    const pinia = freshPinia()
    const remaining = [1, 0]
    const core = engine({
      'intent/resolve-parked-decision': () => ({ success: true, remaining: remaining.shift() }),
      'decision/detail': () => ({ decision: { rationale: 'Simple', consequences: 'Chatty' } }),
    })
    useProjectStore().project = { origin: 'o' }
    const { wrapper } = await mountScreen(Orchestration, { path: '/orchestration', pinia })
    await flushPromises()
    await wrapper.get('.vk-danger').trigger('click')
    const drill = () => wrapper.get('[data-test=drill-down]')
    expect(drill().findAll('.vk-conflict')).toHaveLength(2)
    await drill().get('[title="View the full conflicting standard"]').trigger('click')
    await flushPromises()
    expect(drill().text()).toContain('Rationale: Simple')
    await drill().findAll('.vk-conflict')[0].findAll('button').find((b) => b.text() === 'Supersede')!.trigger('click')
    await flushPromises()
    expect(core.sent('intent/resolve-parked-decision')[0].data).toEqual({
      repoOrigin: 'o', intentId: 'i1', proposedDecisionId: 'p1', disposition: 'supersede', existingDecisionId: 'std1', _msgId: expect.any(String),
    })
    expect(drill().findAll('.vk-conflict')).toHaveLength(1)
    await drill().findAll('button').find((b) => b.text() === 'Reject')!.trigger('click')
    await flushPromises()
    expect(wrapper.find('[data-test=drill-down]').exists()).toBe(false)
    expect(useIntentStore().decisionConflicts).toEqual([])
  })

  it('shows the empty state and hides referenced sessions without active intents', async () => {
    const pinia = freshPinia()
    engine({ 'intent/get-active': () => ({ hasActiveIntent: false, activeIntents: [] }) })
    useProjectStore().project = { origin: 'o' }
    useIntentStore().activeSet = [{ id: 'stale' }]
    const { wrapper } = await mountScreen(Orchestration, { path: '/orchestration', pinia })
    await flushPromises()
    expect(wrapper.get('[data-test=active-intents]').text()).toContain('No active intents on this repo.')
    expect(wrapper.find('[data-test=referenced]').exists()).toBe(false)
  })

  // The core's ways of saying the cloud could not give the set, in every scope.
  const outages: Array<[string, string, Record<string, (d: any) => unknown>]> = [
    ['a failed request', 'current', { 'intent/get-active': () => { throw new Error('down') } }],
    ['an unfetched active set', 'current', { 'intent/get-active': () => ({ hasActiveIntent: false, activeIntents: [], activeIntentsError: 'API request failed (503): down' }) }],
    ['a failed multi-project set', 'all', { 'intent/get-active-multi': () => ({ success: false, projects: [], error: 'API request failed (503): down' }) }],
    ['a failed workspace set', 'workspace', { 'intent/get-active-multi': () => ({ success: false, projects: [], error: 'API request failed (503): down' }) }],
  ]
  it.each(outages)('shows %s as a failure with Retry, never as none (%s scope)', async (_name, scope, replies) => {
    const pinia = freshPinia()
    engine({
      'user/get-orchestration-scope': () => ({ scope }),
      'repo/list-locks': () => ({ locks: [], error: 'Failed to list locks: down' }),
      'repo/list-locks-multi': () => ({ locks: [], error: 'Failed to list locks for: o' }),
      ...replies,
    })
    useProjectStore().project = { origin: 'o' }
    useIntentStore().activeSet = [{ id: 'stale' }]
    const { wrapper } = await mountScreen(Orchestration, { path: '/orchestration', pinia })
    await flushPromises()
    const section = wrapper.get('[data-test=active-intents]')
    expect(section.text()).not.toContain('No active intents on this repo.')
    expect(section.find('[data-test=load-failure]').exists()).toBe(true)
    expect(section.find('[data-test=retry]').exists()).toBe(true)
    // The locks section stays, with its own failure.
    expect(wrapper.get('[data-test=active-locks]').find('[data-test=load-failure]').exists()).toBe(true)
  })

  it('leaves nothing behind: once it is gone, a change of project, scope or workspace asks for nothing', async () => {
    const pinia = freshPinia()
    const core = engine({ 'user/get-orchestration-scope': () => ({ scope: 'workspace' }), 'repo/list-locks-multi': () => ({ locks: [] }) })
    useProjectStore().project = { origin: 'o' }
    for (let visit = 0; visit < 3; visit++) {
      const { wrapper } = await mountScreen(Orchestration, { path: '/orchestration', pinia })
      await flushPromises()
      wrapper.unmount()
    }
    const before = core.sent().length
    useProjectStore().project = { origin: 'other' }
    await flushPromises()
    useIntentStore().orchestrationScope = 'all'
    await flushPromises()
    useGroupsStore().currentGroupId = 'g2'
    await flushPromises()
    const after = core.sent().slice(before).map((e) => `${e.domain}/${e.action}`)
    expect(after.filter((k) => /active|locks|conflicts|referenced|get-mode/.test(k))).toEqual([])
  })

  it('asks for nothing more when left before its stored scope came', async () => {
    const pinia = freshPinia()
    let answer: (reply: unknown) => void = () => {}
    const core = engine({ 'user/get-orchestration-scope': () => new Promise((resolve) => (answer = resolve)) })
    useProjectStore().project = { origin: 'o' }
    const { wrapper } = await mountScreen(Orchestration, { path: '/orchestration', pinia })
    wrapper.unmount()
    const before = core.sent().length
    answer({ scope: 'current' })
    await flushPromises()
    const after = core.sent().slice(before).map((e) => `${e.domain}/${e.action}`)
    expect(after.filter((k) => /active|locks|conflicts|referenced|get-mode/.test(k))).toEqual([])
  })

  it('keeps a scope and a collision mode chosen while the stored ones were asked for', async () => {
    const pinia = freshPinia()
    const { held, release } = heldReplies()
    const core = engine({
      'user/get-orchestration-scope': held({ scope: 'current' }),
      'stop-collision/get-mode': held({ mode: 'advisory' }),
      'stop-collision/set-mode': () => ({}),
      'repo/list-locks-multi': () => ({ locks: [{ intentId: 'x1', intentTitle: 'Far lock', holderId: 'h', filepaths: [] }] }),
    })
    useProjectStore().project = { origin: 'o' }
    const { wrapper } = await mountScreen(Orchestration, { path: '/orchestration', pinia })
    await wrapper.get('[data-scope=all]').trigger('click')
    await release()
    await wrapper.get('[data-test=collision-mode]').trigger('click')
    await release()
    expect(useIntentStore().orchestrationScope).toBe('all')
    expect(wrapper.get('[data-scope=all]').classes()).toContain('vk-active')
    // Said to assistive technology too, on the one in force only.
    expect(wrapper.findAll('[data-scope]').map((b) => [b.attributes('data-scope'), b.attributes('aria-pressed')])).toEqual([
      ['current', 'false'], ['workspace', 'false'], ['all', 'true'],
    ])
    expect(wrapper.get('[data-test=active-locks]').text()).toContain('Far lock')
    expect(core.sent('repo/list-locks')).toEqual([])
    expect(wrapper.get('[data-test=collision-mode]').text()).toBe('Block')
  })

  it('follows a change while shown once per change, with the new project\'s rows', async () => {
    const pinia = freshPinia()
    const core = engine({
      'repo/list-locks-multi': () => ({ locks: [] }),
      'repo/list-locks': (d) => ({ locks: [{ intentId: 'i1', intentTitle: `lock of ${d.origin}`, holderId: 'h', filepaths: [] }] }),
    })
    useProjectStore().project = { origin: 'o' }
    const { wrapper } = await mountScreen(Orchestration, { path: '/orchestration', pinia })
    await flushPromises()
    expect(wrapper.get('[data-test=active-locks]').text()).toContain('lock of o')
    const before = core.sent().length
    useProjectStore().project = { origin: 'other' }
    await flushPromises()
    expect(wrapper.get('[data-test=active-locks]').text()).toContain('lock of other')
    expect(wrapper.find('[data-test=locks-loading]').exists()).toBe(false)
    const keys = core.sent().slice(before).map((e) => `${e.domain}/${e.action}`)
    expect(keys.filter((k) => k === 'repo/list-locks')).toHaveLength(1)
    expect(keys.filter((k) => k === 'intent/list-decision-conflicts')).toHaveLength(1)
    expect(keys.filter((k) => k === 'stop-collision/get-mode')).toHaveLength(1)
    expect(keys.filter((k) => k === 'session/list-referenced')).toHaveLength(1)
  })

  it('shows no rows of the scope it left: loading marks until the new scope answers', async () => {
    const pinia = freshPinia()
    const waiting: Array<() => void> = []
    const held = () => new Promise<void>((resolve) => waiting.push(resolve))
    engine({
      'intent/get-active-multi': async () => {
        await held()
        return { projects: [{ origin: 'x', projectName: 'elsewhere', activeIntents: [{ id: 'x1', title: 'Far away' }] }] }
      },
      'repo/list-locks-multi': async () => {
        await held()
        return { locks: [{ intentId: 'x1', intentTitle: 'Far lock', holderId: 'h', filepaths: [] }] }
      },
    })
    useProjectStore().project = { origin: 'o' }
    const { wrapper } = await mountScreen(Orchestration, { path: '/orchestration', pinia })
    await flushPromises()
    expect(wrapper.get('[data-test=active-intents]').text()).toContain('Cache')
    expect(wrapper.get('[data-test=active-locks]').text()).toContain('Untitled intent')
    await wrapper.get('[data-scope=all]').trigger('click')
    await flushPromises()
    // The current project's rows are gone; both lists say they are loading.
    expect(wrapper.get('[data-test=active-intents]').text()).not.toContain('Cache')
    expect(wrapper.find('[data-test=active-loading]').exists()).toBe(true)
    expect(wrapper.find('[data-test=lock]').exists()).toBe(false)
    expect(wrapper.get('[data-test=active-locks]').find('[data-test=locks-loading]').exists()).toBe(true)
    for (const go of waiting.splice(0)) go()
    await flushPromises()
    expect(wrapper.get('[data-test=active-intents]').text()).toContain('Far away')
    expect(wrapper.get('[data-test=active-locks]').text()).toContain('Far lock')
    expect(wrapper.find('[data-test=active-loading]').exists()).toBe(false)
    expect(wrapper.find('[data-test=locks-loading]').exists()).toBe(false)
  })
})
