import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeCore, flushPromises, freshPinia, mountScreen } from './screens'
import Home from '../../src/views/Home.vue'
import Project from '../../src/views/Project.vue'
import RecentProjects from '../../src/components/home/RecentProjects.vue'
import WorkspaceBar from '../../src/components/home/WorkspaceBar.vue'
import SetupGuide from '../../src/components/home/SetupGuide.vue'
import { useGroupsStore } from '../../src/stores/groups'
import { useBranchesStore, usePeersStore, useProjectStore } from '../../src/stores/project'
import { usePresenceStore } from '../../src/stores/presence'
import { useIntentStore } from '../../src/stores/intent'
import { kept } from '../../src/shell/kept'

vi.mock('../../src/shell/ipc', async (orig) => (await import('./screens')).ipcMock(await orig()))

beforeEach(() => {
  kept.clear()
  kept.setItem('welcomeCompleted', '1')
})

const quiet = { 'intent/list': () => ({ success: true, intents: [] }), 'intent/refresh': () => ({}), 'intent/list-paginated': () => ({ success: true, intents: [] }), 'intent/get-active': () => ({ hasActiveIntent: false, activeIntents: [] }) }

describe('recent projects', () => {
  it.each([
    ['empty', () => ({ projects: [] }), 'No recent projects'],
    ['error', () => { throw new Error('Unknown domain: recent') }, 'Failed to load recent projects'],
  ])('shows its %s state', async (_, list, text) => {
    const pinia = freshPinia()
    fakeCore({ 'recent/list': list })
    const { wrapper } = await mountScreen(RecentProjects, { pinia })
    expect(wrapper.text()).toContain(text)
  })

  it('opens a chosen project, reading a reply without contributors as none', async () => {
    const pinia = freshPinia()
    const core = fakeCore({
      ...quiet,
      'recent/list': () => ({ projects: [{ root: '/r/a', name: 'a', branch: 'main', last_accessed: Date.now() - 90 * 60_000 }] }),
      'recent/select': (d) => ({ root: d.root, name: 'a', origin: 'git@h:t/a.git', branch: 'main', branches: ['main'] }),
      'intent-block/get-diff-display': () => ({ success: true, files: [] }),
    })
    usePeersStore().peers = [{ _id: 'old' }]
    const { wrapper, router } = await mountScreen(RecentProjects, { pinia })
    expect(wrapper.get('[data-test=recent-card]').text()).toContain('1h ago')
    await wrapper.get('[data-test=recent-card]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/project')
    expect(useProjectStore().project?.origin).toBe('git@h:t/a.git')
    expect(usePeersStore().peers).toEqual([])
    expect(useBranchesStore().branches).toEqual(['main'])
    expect(core.sent('intent/list')[0].data.repoOrigin).toBe('git@h:t/a.git')
  })

  it('follows the editor while shown: a project it opens moves the list, quietly', async () => {
    const pinia = freshPinia()
    const lists = [[{ root: '/a', name: 'A' }], [{ root: '/b', name: 'B' }, { root: '/a', name: 'A' }]]
    const core = fakeCore({ 'recent/list': () => ({ projects: lists.shift() ?? [] }) })
    const { wrapper } = await mountScreen(RecentProjects, { pinia })
    expect(wrapper.findAll('[data-test=recent-card] strong').map((c) => c.text())).toEqual(['A'])
    useProjectStore().project = { root: '/b', origin: 'git@h:t/b.git' }
    await flushPromises()
    expect(core.sent('recent/list')).toHaveLength(2)
    expect(wrapper.findAll('[data-test=recent-card] strong').map((c) => c.text())).toEqual(['B', 'A'])
  })

  it('removes a card without selecting it', async () => {
    const pinia = freshPinia()
    const core = fakeCore({ 'recent/list': () => ({ projects: [{ root: '/r/a', name: 'a' }] }), 'recent/remove': () => { throw new Error('gone') } })
    const { wrapper } = await mountScreen(RecentProjects, { pinia })
    await wrapper.get('[title="Remove from recents"]').trigger('click')
    await flushPromises()
    expect(wrapper.findAll('[data-test=recent-card]')).toHaveLength(0)
    expect(core.sent('recent/select')).toEqual([])
  })
})

describe('workspaces and search', () => {
  it('offers no rename or delete for the default workspace, and creates then switches', async () => {
    const pinia = freshPinia()
    const snapshot = (current: string) => ({ groups: [{ id: 'default', name: 'Default', order: -1, isDefault: true }, { id: 'g1', name: 'Team', order: 0 }], currentGroupId: current, membership: {} })
    const core = fakeCore({ 'project-group/create': () => ({ ...snapshot('default'), createdId: 'g1' }), 'project-group/set-current': (d) => snapshot(d.groupId) })
    const { wrapper } = await mountScreen(WorkspaceBar, { pinia })
    expect(wrapper.find('[data-test=workspace-rename]').exists()).toBe(false)
    await wrapper.get('[data-test=workspace-new]').trigger('click')
    expect(wrapper.get('[data-test=workspace-ok]').attributes('disabled')).toBeDefined()
    await wrapper.get('[data-test=workspace-name]').setValue('  Team ')
    await wrapper.get('[data-test=workspace-ok]').trigger('click')
    await flushPromises()
    expect(core.sent('project-group/create')[0].data.name).toBe('Team')
    expect(core.sent('project-group/set-current')[0].data.groupId).toBe('g1')
    expect(useGroupsStore().currentGroupId).toBe('g1')
    expect(wrapper.find('[data-test=workspace-delete]').exists()).toBe(true)
  })

  it('searches all workspaces and shows the results, then closes them', async () => {
    const pinia = freshPinia()
    const core = fakeCore({
      'project-group/list': () => ({}),
      'recent/list': () => ({ projects: [] }),
      'search/workspace': () => ({ success: true, groups: [{ origin: 'o', projectName: 'P', intents: [{ _id: 'i1', title: 'Cache', status: 'active', description: 'Keep it' }], decisions: [], error: 'partial' }] }),
    })
    const { wrapper } = await mountScreen(Home, { pinia })
    await wrapper.get('select[aria-label="Search in workspace"]').setValue('all')
    await wrapper.get('input[type=search]').setValue('cache')
    await wrapper.get('[data-test=search-bar]').trigger('submit')
    await flushPromises()
    expect(core.sent('search/workspace')[0].data).toMatchObject({ groupId: 'all', query: 'cache' })
    const results = wrapper.get('[data-test=search-results]').text()
    // One heading that reads as a sentence: what, where; the count apart from it.
    expect(wrapper.get('[data-test=search-results] header strong').text().replace(/[\u2068\u2069]/g, '')).toBe('Results for “cache” in All workspaces')
    expect(wrapper.get('[data-test=result-count]').text()).toBe('1 result')
    expect(results).toContain('Velk Code’s service could not answer this request.')
    expect(results).not.toContain('partial')
    await wrapper.get('[title="Close search"]').trigger('click')
    expect(wrapper.find('[data-test=search-results]').exists()).toBe(false)
  })

  it('shows one notice, not one per project and no count, when every project failed alike', async () => {
    const pinia = freshPinia()
    const down = "error sending request for url (http://127.0.0.1:9/v2/search): Couldn't connect to server"
    fakeCore({
      'project-group/list': () => ({}),
      'recent/list': () => ({ projects: [] }),
      'search/workspace': () => ({ success: true, groups: ['a', 'b', 'c', 'd'].map((o) => ({ origin: o, projectName: o, intents: [], decisions: [], error: down, errorKind: 'unreachable' })) }),
    })
    const { wrapper } = await mountScreen(Home, { pinia })
    await wrapper.get('select[aria-label="Search in workspace"]').setValue('all')
    await wrapper.get('input[type=search]').setValue('cache')
    await wrapper.get('[data-test=search-bar]').trigger('submit')
    await flushPromises()
    const results = wrapper.get('[data-test=search-results]')
    expect(results.findAll('[data-test=load-failure]')).toHaveLength(1)
    expect(results.find('[data-test=result-count]').exists()).toBe(false)
    expect(results.text()).toContain("Velk Code can't reach its service.")
  })

  it('reopens the setup guide at the stored step and finishes it', async () => {
    const pinia = freshPinia()
    kept.removeItem('welcomeCompleted')
    kept.setItem('welcomeStep', '4')
    fakeCore({ 'settings-hook/status': () => ({ installed: false }), 'settings-hook/install': () => { throw new Error('no claude') } })
    const { wrapper } = await mountScreen(SetupGuide, { pinia })
    expect(wrapper.find('[data-step="4"]').exists()).toBe(true)
    await wrapper.get('[data-test=install-hooks]').trigger('click')
    await flushPromises()
    expect(wrapper.text()).toContain('Install failed: no claude')
    await wrapper.get('[data-test=setup-next]').trigger('click')
    await wrapper.get('[data-test=setup-next]').trigger('click')
    expect(kept.getItem('welcomeStep')).toBe('6')
    await wrapper.get('[data-test=setup-done]').trigger('click')
    expect(kept.getItem('welcomeCompleted')).toBe('1')
    expect(kept.getItem('welcomeStep')).toBeNull()
    expect(wrapper.emitted('done')).toHaveLength(1)
  })
})

describe('project screen', () => {
  it('shows the frame, the editor tabs while an editor is connected, and the badge', async () => {
    const pinia = freshPinia()
    const core = fakeCore(
      { ...quiet, 'feature/count': () => ({ success: true, count: 4 }), 'code/open-peer-file': () => ({}), 'code/peer:select': () => { throw new Error('down') } },
      { quorrel_github_directory_status: () => { throw new Error('{"message":"off","status":503}') } },
    )
    useProjectStore().project = { root: '/home/ana//proj', origin: 'git@h:t/p.git', tree: ['a/d.txt', 'a/b/c.txt'], activePath: 'a/d.txt' }
    usePeersStore().peers = [{ _id: 'p1', fullName: 'x'.repeat(25) }]
    useBranchesStore().branches = ['main']
    usePresenceStore().connected('q1', 'vscode')
    const { wrapper } = await mountScreen(Project, { path: '/project', pinia })
    expect(wrapper.get('[data-test=project-root]').text()).toBe('home/ana/proj')
    expect(wrapper.get('[data-tab=features]').text()).toBe('Features: 4')
    expect(wrapper.get('[data-test=directory-badge]').text()).toBe('Swarm')

    await wrapper.get('[data-tab=contributors]').trigger('click')
    // The tab's panel is a part of its own: it comes a moment later.
    await flushPromises()
    expect(wrapper.text()).toContain('x'.repeat(24) + '...')
    await wrapper.get('.vk-avatar').trigger('click')
    await flushPromises()
    expect(core.toasts.at(-1)).toMatchObject({ summary: 'Communication with the local service has stopped.', detail: 'down', life: 6000 })
    expect(core.sent('code/peer:select')[0].data).toMatchObject({ _id: 'p1', origin: 'git@h:t/p.git' })

    await wrapper.get('[data-tab=files]').trigger('click')
    // The tab's panel is a part of its own: it comes a moment later.
    await flushPromises()
    await wrapper.get('.vk-tree-folder').trigger('click')
    expect(wrapper.findAll('.vk-tree li > button').map((s) => s.text())).toEqual(['a', 'b', 'd.txt'])
    await wrapper.findAll('.vk-tree-file')[0].trigger('click')
    await flushPromises()
    expect(core.sent('code/open-peer-file')[0].data.filePath).toBe('a/d.txt')

    usePresenceStore().disconnected('q1')
    await flushPromises()
    expect(wrapper.find('[data-test=intents-panel]').exists()).toBe(true)
    expect(wrapper.find('[data-tab=files]').exists()).toBe(false)
  })

  it('shows counts it could not ask for as unknown, never as zero', async () => {
    const pinia = freshPinia()
    const down = () => { throw new Error("error sending request: Couldn't connect to server") }
    fakeCore({ 'intent/list': down, 'intent/refresh': down, 'intent/list-paginated': down, 'intent/get-active': down, 'feature/count': down })
    useProjectStore().project = { root: '/r', origin: 'git@h:t/down.git' }
    const { wrapper } = await mountScreen(Project, { path: '/project', pinia })
    await flushPromises()
    expect(wrapper.get('[data-tab=intents]').text()).toBe('Intents: ?')
    expect(wrapper.get('[data-tab=features]').text()).toBe('Features: ?')
    expect(wrapper.get('[data-test=team-intents] h2').text()).toBe('Team Intents')
  })

  it('shows a contributor\'s picture over https, and the icon for none, another scheme or one that did not load', async () => {
    const pinia = freshPinia()
    fakeCore({ ...quiet, 'feature/count': () => ({ success: true, count: 0 }) })
    useProjectStore().project = { root: '/r', origin: 'git@h:t/pics.git' }
    usePeersStore().peers = [
      { _id: 'a', alias: 'a', avatar: 'https://pics.example/a.png' },
      { _id: 'b', alias: 'b' },
      { _id: 'c', alias: 'c', avatar: 'javascript:alert(1)' },
      { _id: 'd', alias: 'd', avatar: 'https://pics.example/gone.png' },
    ]
    usePresenceStore().connected('q1', 'vscode')
    const { wrapper } = await mountScreen(Project, { path: '/project', pinia })
    await wrapper.get('[data-tab=contributors]').trigger('click')
    // The tab's panel is a part of its own: it comes a moment later.
    await flushPromises()
    const images = () => wrapper.findAll('.vk-avatar').map((i) => i.attributes('src'))
    expect(images()).toEqual(['https://pics.example/a.png', '/icons/user-solid.svg', '/icons/user-solid.svg', 'https://pics.example/gone.png'])
    await wrapper.findAll('.vk-avatar')[3].trigger('error')
    expect(images()[3]).toBe('/icons/user-solid.svg')
  })

  it('says when the active file\'s teammates could not be asked for, instead of showing nobody', async () => {
    const pinia = freshPinia()
    fakeCore({ ...quiet, 'feature/count': () => ({ success: true, count: 0 }) })
    useProjectStore().project = {
      root: '/r', origin: 'git@h:t/p.git', activePath: 'a.txt', highlights: [], users: [],
      warning: "Teammates' changes to this file are unknown: error sending request", errorKind: 'unreachable',
    }
    usePresenceStore().connected('q1', 'vscode')
    const { wrapper } = await mountScreen(Project, { path: '/project', pinia })
    expect(wrapper.get('[data-test=teammates-unknown]').text()).toBe("Teammates' changes to this file are unknown for now. Velk Code can't reach its service.")
    expect(wrapper.get('[data-tab=contributors]').text()).toBe('Contributors: ?')

    useProjectStore().project = { root: '/r', origin: 'git@h:t/p.git', activePath: 'a.txt', highlights: [3], users: [] }
    await flushPromises()
    expect(wrapper.find('[data-test=teammates-unknown]').exists()).toBe(false)
    expect(wrapper.get('[data-tab=contributors]').text()).toBe('Contributors: 0')
  })

  it('says that no project is active', async () => {
    const pinia = freshPinia()
    fakeCore({ 'feature/count': () => ({}) })
    const { wrapper } = await mountScreen(Project, { path: '/project', pinia })
    expect(wrapper.get('[data-test=no-project]').text()).toContain('No Project Active')
    expect(useIntentStore().currentRepoOrigin).toBe('')
  })
})
