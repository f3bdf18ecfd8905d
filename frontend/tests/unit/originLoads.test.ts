import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeShell, flush, makeBridge } from './fakes'
import { originLoads } from '../../src/stores/originLoads'
import { useIntentStore } from '../../src/stores/intent'
import { useFeatureStore } from '../../src/stores/feature'
import { useEvolutionStore } from '../../src/stores/evolution'
import { useIntentBlockStore } from '../../src/stores/intentBlock'

vi.mock('../../src/flags', () => ({ FLAGS: { PINBOARD: false, EVOLUTION: true } }))

type Data = Record<string, any>
type Answer = (data: Data) => unknown

// A core whose answers the test may hold back: `hold(key, match)` keeps the next request of that
// domain/action whose data matches until the test releases it (with the core's answer, or with
// one of its own).
type Match = (data: Data) => boolean
const forOrigin = (origin: string): Match => (d) => (d.repoOrigin ?? d.origin) === origin

function heldCore(answers: Record<string, Answer>) {
  const shell = new FakeShell()
  const held: Array<{ key: string; data: Data; release: (value?: unknown) => void }> = []
  const holds: Array<{ key: string; match: Match }> = []
  shell.on('send_message', async (args) => {
    const env = JSON.parse(String(args.message))
    const key = `${env.domain}/${env.action}`
    const at = holds.findIndex((h) => h.key === key && h.match(env.data))
    let answer = () => (answers[key] ? answers[key](env.data) : {})
    if (at >= 0) {
      holds.splice(at, 1)
      const own = await new Promise<unknown>((release) => held.push({ key, data: env.data, release }))
      if (own !== undefined) answer = () => own
    }
    return JSON.stringify({ _msgId: env._msgId, data: answer() })
  })
  makeBridge(shell)
  return {
    hold(key: string, match: Match = () => true) {
      holds.push({ key, match })
    },
    // Resolves once a held request of that kind has arrived, and takes it off the list.
    async arrived(key: string, match: Match = () => true) {
      for (;;) {
        const at = held.findIndex((x) => x.key === key && match(x.data))
        if (at >= 0) return held.splice(at, 1)[0]
        await flush()
      }
    },
    sent(key: string, origin?: string) {
      return shell.sent().filter((e) => `${e.domain}/${e.action}` === key && (origin === undefined || forOrigin(origin)(e.data)))
    },
  }
}

const A = 'git@github.com:team/a.git'
const B = 'git@github.com:team/b.git'
const listsOf = (_: string) => ({
  'intent/list': () => ({ success: true, intents: [] }),
  'intent/refresh': () => ({}),
  'intent/get-active': () => ({ hasActiveIntent: false, activeIntents: [] }),
  'intent/list-paginated': (d: Data) =>
    d.status === 'active'
      ? { success: true, intents: [{ id: `${d.repoOrigin}-team`, status: 'active' }] }
      : { success: true, intents: [{ id: `${d.repoOrigin}-old`, status: 'done' }], totalCount: 540 },
})

beforeEach(() => setActivePinia(createPinia()))

describe('one kind of per-origin load', () => {
  type Loads = ReturnType<typeof originLoads>
  it.each([
    { name: 'the newest load for the current origin', then: () => {}, live: true, newest: true },
    { name: 'a load the next one replaced', then: (l: Loads) => void l.start(A), live: false, newest: false },
    { name: 'a load whose origin was left', then: (_: Loads, go: (o: string) => void) => go(B), live: false, newest: true },
    { name: 'a load of the same repository spelled otherwise', then: (_: Loads, go: (o: string) => void) => go('https://github.com/team/a'), live: true, newest: true },
    { name: 'a load after a reset', then: (l: Loads) => l.drop(), live: false, newest: false },
  ])('$name', ({ then, live, newest }) => {
    let current = A
    const loads = originLoads(() => current)
    const ticket = loads.start(A)
    then(loads, (o: string) => (current = o))
    expect([ticket.live(), ticket.newest()]).toEqual([live, newest])
  })

  it('knows which origin is being loaded until the load ends', () => {
    const loads = originLoads(() => 'a')
    const first = loads.start('a')
    expect([loads.runningFor('a'), loads.runningFor('b')]).toEqual([true, false])
    const second = loads.start('b')
    first.finish()
    expect(loads.runningFor('b')).toBe(true)
    second.finish()
    expect(loads.runningFor('b')).toBe(false)
  })
})

describe('IntentStore across project switches', () => {
  it('lists the team intents again after a switch to another project and back within 10 s', async () => {
    const core = heldCore(listsOf(''))
    const store = useIntentStore()
    await store.switchOrigin(A)
    await store.switchOrigin(B)
    await store.switchOrigin(A)
    expect(store.teamIntents.map((i) => i.id)).toEqual([`${A}-team`])
    expect(store.historicalIntents.map((i) => i.id)).toEqual([`${A}-old`])
    expect(core.sent('intent/list-paginated', A).filter((e) => e.data.status === 'active')).toHaveLength(2)
  })

  // Each screen that shows the project asks for it on coming: a change of screen must not ask
  // the service again for lists it was given a moment ago.
  it('does not list them or the history twice within 10 s while the lists are still shown', async () => {
    const core = heldCore(listsOf(''))
    const store = useIntentStore()
    await store.switchOrigin(A)
    await store.switchOrigin(A)
    expect(core.sent('intent/list-paginated', A).filter((e) => e.data.status === 'active')).toHaveLength(1)
    expect(core.sent('intent/list-paginated', A).filter((e) => e.data.excludeStatus === 'active')).toHaveLength(1)
    expect(store.teamIntents).toHaveLength(1)
    expect(store.historicalIntents).toHaveLength(1)
  })

  it('drops a slow team list of the project left behind', async () => {
    const core = heldCore(listsOf(''))
    const store = useIntentStore()
    core.hold('intent/list-paginated', forOrigin(A))
    const first = store.switchOrigin(A)
    const slow = await core.arrived('intent/list-paginated', forOrigin(A))
    await store.switchOrigin(B)
    slow.release({ success: true, intents: [{ id: 'a-late', status: 'active' }] })
    await first
    expect(store.currentRepoOrigin).toBe(B)
    expect(store.teamIntents.map((i) => i.id)).toEqual([`${B}-team`])
  })

  it('asks for the new project’s first history page while the old one’s is still on its way', async () => {
    const core = heldCore(listsOf(''))
    const store = useIntentStore()
    // The old project's history page hangs; its team list comes at once.
    const history = (d: Data) => forOrigin(A)(d) && d.excludeStatus === 'active'
    core.hold('intent/list-paginated', history)
    const first = store.switchOrigin(A)
    const page = await core.arrived('intent/list-paginated', history)
    expect(page.data.excludeStatus).toBe('active')
    await store.switchOrigin(B)
    expect(store.historicalIntents.map((i) => i.id)).toEqual([`${B}-old`])
    expect(store.historicalTotalCount).toBe(540)
    expect(store.isLoadingHistorical).toBe(false)
    page.release({ success: true, intents: [{ id: 'a-late' }], totalCount: 3 })
    await first
    expect(store.historicalIntents.map((i) => i.id)).toEqual([`${B}-old`])
    expect(store.historicalTotalCount).toBe(540)
  })

  it('keeps the loading mark of the new project’s team list when the old one’s ends', async () => {
    const core = heldCore(listsOf(''))
    const store = useIntentStore()
    store.currentRepoOrigin = A
    core.hold('intent/list-paginated', forOrigin(A))
    core.hold('intent/list-paginated', forOrigin(B))
    const old = store.loadTeamIntents()
    const a = await core.arrived('intent/list-paginated', forOrigin(A))
    store.currentRepoOrigin = B
    const now = store.loadTeamIntents()
    const b = await core.arrived('intent/list-paginated', forOrigin(B))
    a.release()
    await old
    expect(store.isLoadingTeam).toBe(true)
    b.release()
    await now
    expect(store.isLoadingTeam).toBe(false)
    expect(store.teamIntents.map((i) => i.id)).toEqual([`${B}-team`])
  })

  it('keeps a failed list as a failure, never as an empty one', async () => {
    heldCore({
      ...listsOf(''),
      'intent/list-paginated': () => {
        throw new Error('error sending request for url (http://127.0.0.1:9/v2/intents): Failed to connect')
      },
    })
    const store = useIntentStore()
    await store.switchOrigin(A)
    expect(store.teamError).toMatch(/Failed to connect/)
    expect(store.historicalError).toMatch(/Failed to connect/)
    expect([store.isLoadingTeam, store.isLoadingHistorical]).toEqual([false, false])
  })
})

describe('other stores that follow the origin', () => {
  it('drops a slow feature list of the project left behind and keeps loading the new one', async () => {
    const core = heldCore({ 'feature/list': (d) => ({ success: true, features: [{ id: `${d.origin}-f`, level: 'feature' }] }) })
    const store = useFeatureStore()
    core.hold('feature/list', forOrigin(A))
    core.hold('feature/list', forOrigin(B))
    const a = store.switchOrigin(A)
    const slowA = await core.arrived('feature/list', forOrigin(A))
    const b = store.switchOrigin(B)
    const slowB = await core.arrived('feature/list', forOrigin(B))
    slowA.release()
    await a
    expect([store.features, store.isLoading]).toEqual([[], true])
    slowB.release()
    await b
    expect(store.features.map((f) => f.id)).toEqual([`${B}-f`])
    expect(store.isLoading).toBe(false)
  })

  it('counts the features of the current project only', async () => {
    const core = heldCore({ 'feature/count': (d) => ({ success: true, count: d.origin === A ? 520 : 3 }) })
    const store = useFeatureStore()
    core.hold('feature/count', forOrigin(A))
    const a = store.loadCount(A)
    const slow = await core.arrived('feature/count', forOrigin(A))
    await store.loadCount(B)
    slow.release()
    await a
    expect(store.totalCount).toBe(3)
  })

  it('takes the evolution count of the new project, not the first one’s', async () => {
    heldCore({ 'evolutionTrack/count': (d) => ({ success: true, count: d.origin === A ? 7 : 2 }) })
    const store = useEvolutionStore()
    store.follow(A)
    store.follow(B)
    await store.loadCount(B)
    expect([store.currentRepoOrigin, store.totalCount]).toEqual([B, 2])
    await store.loadCount(A)
    expect(store.totalCount).toBe(2)
  })

  it('drops slow diffs of the project left behind', async () => {
    const core = heldCore({ 'intent-block/get-diff-display': (d) => ({ success: true, files: [{ path: `${d.repoOrigin}.ts` }] }) })
    const store = useIntentBlockStore()
    core.hold('intent-block/get-diff-display', forOrigin(A))
    const a = store.switchOrigin(A)
    const slow = await core.arrived('intent-block/get-diff-display', forOrigin(A))
    await store.switchOrigin(B)
    slow.release()
    await a
    expect(store.diffFiles).toEqual([{ path: `${B}.ts` }])
    expect(store.isLoading).toBe(false)
  })
})

describe('the working set', () => {
  it('clears its loading mark when a silent reload runs beside the visible load', async () => {
    const core = heldCore({ ...listsOf(''), 'intent/list': () => ({ success: true, intents: [{ id: 'w1' }] }) })
    const store = useIntentStore()
    store.currentRepoOrigin = A
    core.hold('intent/list')
    const visible = store.loadWorkingSet()
    const first = await core.arrived('intent/list')
    const silent = store.loadWorkingSet(true)
    first.release()
    await Promise.all([visible, silent])
    expect(store.isLoading).toBe(false)
    expect(store.intents.map((i) => i.id)).toEqual(['w1'])
  })
})
