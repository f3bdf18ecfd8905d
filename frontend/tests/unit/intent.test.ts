import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeShell, makeBridge } from './fakes'
import { useIntentStore } from '../../src/stores/intent'
import { useFeatureStore } from '../../src/stores/feature'
import { useAppState } from '../../src/stores/app'

type Replies = Record<string, (data: Record<string, any>) => unknown>

function engine(replies: Replies) {
  const shell = new FakeShell()
  shell.on('send_message', (args) => {
    const env = JSON.parse(String(args.message))
    const reply = replies[`${env.domain}/${env.action}`]
    return JSON.stringify({ _msgId: env._msgId, data: reply ? reply(env.data) : {} })
  })
  makeBridge(shell)
  return shell
}

beforeEach(() => setActivePinia(createPinia()))
afterEach(() => vi.useRealTimers())

describe('IntentStore events', () => {
  it('keeps the five newest collision rows, one per intent', () => {
    engine({})
    const store = useIntentStore()
    for (const id of ['a', 'b', 'c', 'd', 'e', 'f', 'c']) {
      store.orchestrationEvent({ type: 'orchestration:collisions-detected', intentId: id, repoOrigin: 'o', collisions: [{ file: 'x' }] })
    }
    expect(store.intersections.map((r) => r.intentId)).toEqual(['c', 'f', 'e', 'd', 'b'])
    store.orchestrationEvent({ type: 'orchestration:collisions-detected', intentId: 'g', collisions: [] })
    expect(store.intersections).toHaveLength(5)
    expect(store.intersections[0].intentId).toBe('c')
  })

  it('tells the user when captured entries were left out for unreadable model replies', () => {
    engine({})
    const store = useIntentStore()
    const notify = vi.spyOn(useAppState(), 'notify')
    for (const count of [3, 1]) {
      store.orchestrationEvent({ type: 'orchestration:extraction-skipped', intentId: 'i1', sessionId: 's1', skippedEntries: count })
    }
    expect(notify.mock.calls.map(([m]) => [m.severity, m.summary, m.detail])).toEqual([
      ['warn', 'Decisions not extracted', "The model's replies could not be read, so 3 entries of an agent session were left out."],
      ['warn', 'Decisions not extracted', "The model's replies could not be read, so 1 entry of an agent session was left out."],
    ])
  })

  it('moves an intent that is done from the team list to the history and out of the active set', async () => {
    engine({ 'intent/get': (d) => ({ success: true, intent: { id: d.id, status: 'done', createdAt: '2026-01-02' } }) })
    const store = useIntentStore()
    store.currentRepoOrigin = 'git@host:team/repo.git'
    store.orchestrationScope = 'current'
    store.teamIntents = [{ id: 'i1', status: 'active' }, { id: 'i2', status: 'active' }]
    store.historicalLoaded = true
    store.historicalIntents = [{ id: 'h1', createdAt: '2026-01-03' }, { id: 'h0', createdAt: '2026-01-01' }]
    store.historicalTotalCount = 2
    store.activeSet = [{ id: 'i1' }, { id: 'i2' }]
    store.activeLocks = [{ intentId: 'i1' }, { intentId: 'i2' }]

    await store.intentChanged({ type: 'intent.updated', id: 'i1', status: 'done', origin: 'https://host/team/repo' })
    expect(store.teamIntents.map((i) => i.id)).toEqual(['i2'])
    expect(store.historicalIntents.map((i) => i.id)).toEqual(['h1', 'i1', 'h0'])
    expect(store.historicalTotalCount).toBe(3)
    expect(store.activeSet.map((i) => i.id)).toEqual(['i2'])
    expect(store.activeLocks.map((l) => l.intentId)).toEqual(['i2'])
    expect(store.workingSetTick).toBe(1)

    await store.intentChanged({ type: 'intent.deleted', id: 'h1' })
    expect(store.historicalIntents.map((i) => i.id)).toEqual(['i1', 'h0'])
    expect(store.historicalTotalCount).toBe(2)
    await store.intentChanged({ type: 'other.thing', id: 'i2' })
    expect(store.workingSetTick).toBe(2)
  })

  it("follows the core's own event of an intent made current, which names it intentId", async () => {
    const shell = engine({ 'intent/get': (d) => ({ success: true, intent: { id: d.id, status: 'active', title: 'Now current' } }) })
    const store = useIntentStore()
    store.currentRepoOrigin = 'git@host:team/repo.git'
    await store.intentChanged({ type: 'intent.updated', intentId: 'i7', origin: 'git@host:team/repo.git' })
    expect(shell.sent().map((e) => e.data.id)).toEqual(['i7'])
    expect(store.teamIntents.map((i) => i.title)).toEqual(['Now current'])
  })

  // The core's reply names the session's current intent with its record (null when the cloud
  // could not give it), or says there is none.
  it.each([
    ['a current intent', { hasActiveIntent: true, intentId: 'i1', intent: { id: 'i1', title: 'Cache' }, activeIntents: [] }, 'i1', { id: 'i1', title: 'Cache' }],
    ['one whose record did not come', { hasActiveIntent: true, intentId: 'i1', intent: null, activeIntents: [], warning: 'Could not fetch intent details: down' }, 'i1', null],
    ['none', { hasActiveIntent: false, activeIntents: [] }, null, null],
  ])('takes %s from get-active', async (_, reply, id, record) => {
    engine({ 'intent/get-active': () => reply })
    const store = useIntentStore()
    store.currentRepoOrigin = 'git@host:team/repo.git'
    store.activeIntentId = 'stale'
    expect(await store.loadActiveIntent()).toBe(true)
    expect(store.activeIntentId).toBe(id)
    expect(store.activeIntent).toEqual(record)
  })

  it('records only lock acquisitions, with the intent title', async () => {
    engine({ 'intent/get': () => ({ success: true, intent: { title: 'Refactor' } }) })
    const store = useIntentStore()
    store.orchestrationScope = 'all'
    await store.lockChanged({ type: 'lock.released', intentId: 'i1', origin: 'o' })
    await store.lockChanged({ type: 'lock.acquired', origin: 'o' })
    expect(store.activeLocks).toEqual([])
    await store.lockChanged({ type: 'lock.acquired', intentId: 'i1', origin: 'o', holderId: 'h', filepaths: ['a'] })
    await store.lockChanged({ type: 'lock.acquired', intentId: 'i1', origin: 'o', holderId: 'h2', filepaths: ['b'] })
    expect(store.activeLocks).toHaveLength(1)
    expect(store.activeLocks[0]).toMatchObject({ intentId: 'i1', intentTitle: 'Refactor', holderId: 'h2', queueDepth: 0, projectOrigin: 'o' })
  })
})

describe('FeatureStore', () => {
  it('reloads once, 500 ms after the last change of its own origin', async () => {
    vi.useFakeTimers()
    const shell = engine({ 'feature/list': () => ({ success: true, features: [{ level: 'feature' }, { level: 'area' }] }) })
    const store = useFeatureStore()
    store.currentRepoOrigin = 'git@host:a/b.git'
    for (let i = 0; i < 4; i++) {
      store.changed({ origin: 'https://host/a/b' })
      await vi.advanceTimersByTimeAsync(200)
    }
    store.changed({ origin: 'git@host:other/repo.git' })
    expect(shell.sent()).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(500)
    expect(shell.sent().map((e) => e.action)).toEqual(['list'])
    expect(store.totalCount).toBe(1)
  })
})
