import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeShell, makeBridge } from './fakes'
import { useAppState } from '../../src/stores/app'
import { LANGUAGE_KEY, useUserStore } from '../../src/stores/user'
import { useUsageStore } from '../../src/stores/usage'
import { THEME_KEY, useThemeStore } from '../../src/stores/theme'
import { usePresenceStore } from '../../src/stores/presence'
import { useGuidelinesStore, useLineContextStore } from '../../src/stores/project'
import { detailText, useProgressStore } from '../../src/stores/progress'
import { useRecentProjectsStore } from '../../src/stores/recent'
import { useGroupsStore } from '../../src/stores/groups'
import { useProjectStore } from '../../src/stores/project'
import { useExtensionUiStore } from '../../src/stores/extensionUi'
import { kept } from '../../src/shell/kept'

beforeEach(() => {
  setActivePinia(createPinia())
  kept.clear()
})
afterEach(() => vi.useRealTimers())

describe('UserStore', () => {
  it('reads the stored language and announces a change once', () => {
    kept.setItem(LANGUAGE_KEY, 'ja')
    const users = useUserStore()
    users.loadPreferredLanguage()
    expect(users.preferredLanguage).toBe('ja')
    const seen: string[] = []
    users.onLanguageChange(() => {
      throw new Error('a broken listener')
    })
    users.onLanguageChange((next, prev) => seen.push(`${prev}->${next}`))
    expect(users.setPreferredLanguage('ja')).toBe(false)
    expect(users.setPreferredLanguage('zh')).toBe(true)
    expect(seen).toEqual(['ja->zh'])
    expect(kept.getItem(LANGUAGE_KEY)).toBe('zh')
  })
})

describe('UsageStore', () => {
  it.each([
    [{ haikuTokens: 5, sonnetTokens: 6 }, 5, 6],
    [{ data: { haikuTokens: 7, month: '2026-12' } }, 7, 0],
    [{ haikuTokens: 'many' }, 0, 0],
  ])('applies %j', (snapshot, haiku, sonnet) => {
    const usage = useUsageStore()
    usage.apply(snapshot)
    expect([usage.haikuTokens, usage.sonnetTokens]).toEqual([haiku, sonnet])
  })
})

describe('ThemeStore', () => {
  it('takes a known stored theme, falls back to default, and persists a change', () => {
    kept.setItem(THEME_KEY, 'neon')
    const theme = useThemeStore()
    theme.loadTheme()
    expect(theme.theme).toBe('default')
    expect(document.documentElement.getAttribute('data-theme')).toBe('default')
    theme.setTheme('starcity')
    expect(kept.getItem(THEME_KEY)).toBe('starcity')
    expect(document.documentElement.getAttribute('data-theme')).toBe('starcity')
    kept.setItem(THEME_KEY, 'starcity')
    theme.loadTheme()
    expect(theme.theme).toBe('starcity')
  })
})

describe('PresenceStore', () => {
  it('follows connects and disconnects', () => {
    const presence = usePresenceStore()
    presence.fill([{ quvId: 'a', clientType: 'vscode' }, { bad: true }])
    expect(presence.tovikConnected).toBe(true)
    presence.connected('b', 'jetbrains')
    presence.disconnected('a')
    presence.disconnected('b')
    expect(presence.tovikConnected).toBe(false)
  })
})

describe('LineContextStore and GuidelinesStore', () => {
  it('fills missing line fields and keeps one fresh guideline entry per file', () => {
    const line = useLineContextStore()
    line.setCurrentLine({ assigned: true })
    expect(line.currentLine).toEqual({ filePath: '', lineNumber: 0, blocks: [], intentIds: [], assigned: true })

    const g = useGuidelinesStore()
    const t0 = 1_000_000
    g.remember({ file: 'a.md', page: 1 }, t0)
    g.remember({ file: 'b.md' }, t0 + 1)
    g.remember({ file: 'a.md', page: 2 }, t0 + 2)
    expect(g.cache.map((e) => [e.file, e.page])).toEqual([['b.md', undefined], ['a.md', 2]])
    g.remember({ file: 'c.md' }, t0 + 3 * 60 * 60 * 1000)
    expect(g.cache.map((e) => e.file)).toEqual(['c.md'])
    expect(g.forFile('c.md')?.file).toBe('c.md')
    expect(g.forFile('')).toBeNull()
  })
})

describe('ProgressStore', () => {
  it('completes with a toast and closes after the delay', () => {
    vi.useFakeTimers()
    const toasts: Array<Record<string, unknown>> = []
    useAppState().attachToast({ add: (m) => toasts.push(m as never) })
    const p = useProgressStore()
    p.start('t', { title: 'Scan' })
    p.update('missing', { progress: 5 })
    p.complete('t', { statusMessage: 'Done', details: { filesScanned: 3, pendingKey: 'x' } })
    expect(toasts[0]).toMatchObject({ severity: 'success', summary: '✓ Scan', detail: 'Done • Files Scanned: 3', life: 3000 })
    vi.advanceTimersByTime(3000)
    expect(p.activeTasks.t).toBeUndefined()
  })

  it('keeps a failed task until closed unless it closes by itself', () => {
    vi.useFakeTimers()
    const p = useProgressStore()
    p.start('a')
    p.fail('a', { error: 'boom' })
    p.start('b', { autoClose: true })
    p.fail('b')
    vi.advanceTimersByTime(5000)
    expect(Object.keys(p.activeTasks)).toEqual(['a'])
    expect(p.activeTasks.a).toMatchObject({ status: 'error', error: 'boom', title: 'Processing...' })
  })

  it('runs inference progress by pipeline', () => {
    vi.useFakeTimers()
    const p = useProgressStore()
    p.inference({ pipeline: 'features', phase: 'scan', step: 1, total: 3, message: 'one' })
    expect(p.activeTasks['inference-features']).toMatchObject({ title: 'Building Features', progress: 33, currentStep: 1 })
    p.inference({ pipeline: 'features', phase: 'complete', message: 'done' })
    p.inference({ pipeline: 'evolution', phase: 'complete', message: 'done' })
    p.inference({ pipeline: 'other', phase: 'error', message: 'bad' })
    vi.advanceTimersByTime(5000)
    expect(Object.keys(p.activeTasks).sort()).toEqual(['inference-evolution', 'inference-other'])
    expect(p.activeTasks['inference-other']).toMatchObject({ title: 'Inferring History', status: 'error', error: 'bad' })
  })

  it('writes a default detail text', () => {
    expect(detailText(undefined, {})).toBe('Operation completed successfully')
  })
})

describe('RecentProjectsStore and GroupsStore', () => {
  function engine(replies: Record<string, unknown>) {
    const shell = new FakeShell()
    shell.on('send_message', (args) => {
      const env = JSON.parse(String(args.message))
      const reply = replies[`${env.domain}/${env.action}`]
      if (reply instanceof Error) return JSON.stringify({ _msgId: env._msgId, err: reply.message })
      return JSON.stringify({ _msgId: env._msgId, data: reply ?? {} })
    })
    makeBridge(shell)
    return shell
  }

  it('loads, selects and reports failures with fixed texts', async () => {
    engine({
      'recent/list': { projects: [{ root: '/a' }] },
      'recent/select': { id: 'p1', root: '/a', name: 'A', origin: 'o', branch: 'main', branches: ['main'] },
    })
    const recent = useRecentProjectsStore()
    expect(await recent.load()).toEqual([{ root: '/a' }])
    expect(recent.hasProjects).toBe(true)
    await recent.select('/a')
    expect(useProjectStore().project?.name).toBe('A')

    engine({ 'recent/list': new Error('engine down') })
    await recent.load()
    expect(recent.error).toBe('Failed to load recent projects')
    expect(recent.projects).toEqual([])
  })

  it('reloads the list when a selected project was removed', async () => {
    const shell = engine({ 'recent/select': { error: 'gone', removed: true }, 'recent/list': { projects: [] } })
    const recent = useRecentProjectsStore()
    expect(await recent.select('/gone')).toBeNull()
    expect(recent.error).toBe('gone')
    expect(shell.sent().map((e) => e.action)).toEqual(['select', 'list'])
  })

  it('restores the current group when switching fails, and never sends for an empty name', async () => {
    const shell = engine({ 'project-group/set-current': new Error('refused') })
    const groups = useGroupsStore()
    expect(groups.groups[0]).toEqual({ id: 'default', name: 'Default', order: -1, isDefault: true })
    await groups.setCurrent('g2')
    expect(groups.currentGroupId).toBe('default')
    expect(await groups.create('   ')).toBeNull()
    await groups.rename('default', 'x')
    expect(shell.sent().map((e) => e.action)).toEqual(['set-current'])
  })
})

describe('ExtensionUiStore', () => {
  it('keeps the code viewer out of the tools', () => {
    const ui = useExtensionUiStore()
    ui.screens = [{ id: 'code-viewer', extensionId: 'e', title: 'Code' }, { id: 'graph', extensionId: 'e', title: 'Graph' }]
    expect(ui.toolScreens.map((s) => s.id)).toEqual(['graph'])
  })
})

describe('SearchStore', () => {
  it('applies only the latest reply and reports failures', async () => {
    const { useWorkspaceSearchStore, useProjectSearchStore } = await import('../../src/stores/search')
    const shell = new FakeShell()
    const pending: Array<(v: string) => void> = []
    shell.on('send_message', (args) => {
      const env = JSON.parse(String(args.message))
      return new Promise<string>((resolve) => {
        pending.push((kind) =>
          resolve(JSON.stringify({ _msgId: env._msgId, data: kind === 'fail' ? { success: false } : { success: true, groups: [{ q: env.data.query }] } })),
        )
      })
    })
    makeBridge(shell)
    const search = useWorkspaceSearchStore()
    const first = search.search(' one ', { groupId: 'g' })
    const second = search.search('two', { groupId: 'g' })
    await new Promise((r) => setTimeout(r, 0))
    expect(shell.sent().map((e) => [e.data.query, e.data.groupId])).toEqual([['one', 'g'], ['two', 'g']])
    pending[1]('ok')
    await second
    pending[0]('ok')
    await first
    expect(search.groups).toEqual([{ q: 'two' }])
    expect(search.isSearching).toBe(false)

    const project = useProjectSearchStore()
    const failing = project.search('x', { origin: 'o' })
    await new Promise((r) => setTimeout(r, 0))
    pending[2]('fail')
    await failing
    expect(project.error).toBe('Search failed')
    expect(search.error).toBeNull()
    await project.search('   ', { origin: 'o' })
    expect(shell.sent()).toHaveLength(3)
    expect(project.hasSearched).toBe(false)
  })
})

describe('IntentBlockStore', () => {
  it('loads the diffs of its origin at the chosen depth and empties without one', async () => {
    const { useIntentBlockStore } = await import('../../src/stores/intentBlock')
    const shell = new FakeShell()
    shell.on('send_message', (args) => {
      const env = JSON.parse(String(args.message))
      return JSON.stringify({ _msgId: env._msgId, data: { success: true, files: [{ depth: env.data.depth }] } })
    })
    makeBridge(shell)
    const blocks = useIntentBlockStore()
    blocks.selectedIntentId = 'i1'
    await blocks.switchOrigin('o1')
    expect(blocks.selectedIntentId).toBeNull()
    expect(blocks.diffFiles).toEqual([{ depth: 1 }])
    await blocks.setDiffDepth(3)
    expect(blocks.diffFiles).toEqual([{ depth: 3 }])
    await blocks.switchOrigin('')
    expect(blocks.blocks).toEqual([])
    expect(shell.sent().map((e) => [e.domain, e.action, e.data.repoOrigin, e.data.depth])).toEqual([
      ['intent-block', 'get-diff-display', 'o1', 1],
      ['intent-block', 'get-diff-display', 'o1', 3],
    ])
  })
})
