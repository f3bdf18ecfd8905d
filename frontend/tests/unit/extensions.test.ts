import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeCore, flushPromises, freshPinia, mountScreen, testRouter } from './screens'
import ExtensionScreen from '../../src/views/ExtensionScreen.vue'
import ProgressCards from '../../src/components/ProgressCards.vue'
import { attachExtensionRouter, extensionHooks, resetExtensionHost, useExtensionUiStore } from '../../src/stores/extensionUi'
import { useExtensionStateStore } from '../../src/stores/extensionState'
import { useProjectStore } from '../../src/stores/project'
import { useUserStore } from '../../src/stores/user'
import { useProgressStore } from '../../src/stores/progress'

vi.mock('../../src/shell/ipc', async (orig) => (await import('./screens')).ipcMock(await orig()))

const real = { ...extensionHooks }
let clock = 0
beforeEach(() => {
  resetExtensionHost()
  clock = 0
  extensionHooks.sleep = async (ms) => void (clock += ms)
  extensionHooks.now = () => clock
})
afterEach(() => Object.assign(extensionHooks, real))

const manifest = (id: string, screens: Array<Record<string, unknown>>) => ({ id, name: id, ui: { web_component: { enabled: true, screens, panels: [] } } })

describe('extension UI host', () => {
  it('registers screens and routes, and fails an extension whose elements never appear', async () => {
    freshPinia()
    const defined: string[] = []
    extensionHooks.runBundle = async (code) => {
      for (const tag of code.split(' ')) if (tag) customElements.define(tag, class extends HTMLElement {})
      defined.push(code)
    }
    const manifests = [
      manifest('good', [{ id: 'board', title: 'Board', menu_path: null, route: '' }, { id: 'code-viewer', title: 'Code' }]),
      manifest('half', [{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }]),
      manifest('twin', [{ id: 'x', title: 'Twin', route: '/extensions/good/board' }]),
    ]
    const bundles: Record<string, string> = { good: 'good-board good-code-viewer', half: 'half-a', twin: 'twin-x' }
    fakeCore({}, { get_extension_manifests: () => manifests, get_extension_ui_bundle: (a) => bundles[String(a.extensionId)] })
    const router = testRouter()
    attachExtensionRouter(router)
    const store = useExtensionUiStore()
    await store.loadAllExtensionUIs()
    expect(store.getLoadingError('half')).toBe('Timeout waiting for custom element: half-b')
    expect(clock).toBeGreaterThanOrEqual(5000)
    expect(store.screens.map((s) => s.tagName)).toEqual(['good-board', 'good-code-viewer', 'twin-x'])
    expect(store.toolScreens.map((s) => s.id)).toEqual(['board', 'x'])
    expect(store.screensByMenuPath.Extensions).toHaveLength(3)
    const routes = router.getRoutes().filter((r) => r.meta.isExtensionScreen).map((r) => [r.path, r.name])
    expect(routes).toEqual([
      ['/extensions/good/board', 'extension-good-board'],
      ['/extensions/good/code-viewer', 'extension-good-code-viewer'],
    ])
    await store.loadAllExtensionUIs()
    expect(defined).toHaveLength(3)

    store.unloadExtensionUI('good')
    expect(store.toolScreens.map((s) => s.id)).toEqual(['x'])
    expect(router.hasRoute('extension-good-board')).toBe(true)
  })

  it('fails an empty bundle and keeps loading the others', async () => {
    freshPinia()
    extensionHooks.runBundle = async () => {}
    fakeCore({}, { get_extension_ui_bundle: () => '  ' })
    const store = useExtensionUiStore()
    await store.loadExtensionUI(manifest('empty', []) as never)
    expect(store.getLoadingError('empty')).toBe('Empty bundle received')
    expect(store.isExtensionLoaded('empty')).toBe(false)
  })
})

describe('extension screen', () => {
  it('hands the element its context and carries its requests, answering only those with an id', async () => {
    const pinia = freshPinia()
    const answered: unknown[] = []
    class Shown extends HTMLElement {
      constructor() {
        super()
        this.addEventListener('velk-ipc-response', (e) => answered.push((e as CustomEvent).detail))
      }
    }
    customElements.define('ext1-shown', Shown)
    const core = fakeCore({ 'intent/get': () => ({ success: true, intent: { id: 'i1' } }), 'ext1/ping': () => ({ pong: 1 }), 'intent/bad': () => { throw new Error('nope') } })
    useProjectStore().project = { origin: 'o', root: '/r', activePath: 'a.ts' }
    useUserStore().setAuth({ name: 'A' }, { accessToken: 'tok' })
    useExtensionStateStore().set('ext1', { page: 2 })
    const { wrapper } = await mountScreen(ExtensionScreen, { pinia, props: { extensionId: 'ext1', tagName: 'ext1-shown' } })
    const el = wrapper.get('ext1-shown').element
    expect(['quv', 'origin', 'project-root', 'auth-token', 'language', 'active-path', 'initial-state'].map((a) => el.getAttribute(a))).toEqual(
      ['0', 'o', '/r', 'tok', 'en', 'a.ts', '{"page":2}'],
    )
    const ask = (detail: Record<string, unknown>) => el.dispatchEvent(new CustomEvent('velk-ipc', { bubbles: true, detail }))
    ask({ domain: 'intent', action: 'get', data: { id: 'i' }, requestId: 'r1' })
    ask({ domain: 'ext1', action: 'ping', data: {}, requestId: 'r2' })
    ask({ domain: 'intent', action: 'bad', data: {} })
    await flushPromises()
    const sent = core.shell.sent()
    expect(sent.find((e) => e.action === 'get')).toEqual({ flow: 'req', domain: 'intent', action: 'get', quv: '0', data: { id: 'i' } })
    expect(sent.find((e) => e.action === 'ping')!._msgId).toBeTruthy()
    expect(answered).toEqual([{ requestId: 'r1', success: true, data: { success: true, intent: { id: 'i1' } } }, { requestId: 'r2', success: true, data: { pong: 1 } }])

    el.dispatchEvent(new CustomEvent('velk-state-change', { bubbles: true, detail: { state: { page: 3 } } }))
    expect(useExtensionStateStore().get('ext1')).toEqual({ page: 3 })
    useProjectStore().project = { origin: 'o', root: '/r', activePath: 'b.ts' }
    await flushPromises()
    expect(el.getAttribute('active-path')).toBe('b.ts')
  })

  it('says so when the element is not defined', async () => {
    const pinia = freshPinia()
    fakeCore()
    const { wrapper } = await mountScreen(ExtensionScreen, { pinia, props: { extensionId: 'x', tagName: 'x-missing' } })
    expect(wrapper.get('p').text()).toBe("Custom element 'x-missing' not registered")
  })
})

describe('progress card confirmation', () => {
  it.each([
    ['an error answer', () => JSON.stringify({ err: 'translation refused' }), 'translation refused'],
    ['a failed call', () => { throw new Error('shell gone') }, 'shell gone'],
  ])('keeps the card in its error state after %s, and sends one confirmation at a time', async (_, answer, message) => {
    const pinia = freshPinia()
    let release: () => void = () => {}
    const core = fakeCore()
    core.shell.on('send_message', () => new Promise((resolve, reject) => (release = () => { try { resolve(answer()) } catch (e) { reject(e) } })))
    const progress = useProgressStore()
    progress.start('t1', { title: 'Translate' })
    progress.complete('t1', { awaitingConfirmation: true, pendingKey: 'k1', actionLabel: 'Proceed' })
    const { wrapper } = await mountScreen(ProgressCards, { pinia })
    const button = () => wrapper.get('.vk-progress-card button:not(.vk-dismiss)')
    await button().trigger('click')
    await button().trigger('click')
    expect(core.shell.sent()).toEqual([{ flow: 'req', domain: 'i18n', action: 'proceed-translation', quv: '0', data: { pendingKey: 'k1' } }])
    release()
    await flushPromises()
    expect(progress.activeTasks.t1).toMatchObject({ status: 'error', error: message })
    expect(wrapper.get('.vk-progress-card .vk-error').text()).toBe(message)
  })

  it('removes the card after a confirmation that went through', async () => {
    const pinia = freshPinia()
    const core = fakeCore()
    core.shell.on('send_message', () => JSON.stringify({ data: { ok: true } }))
    const progress = useProgressStore()
    progress.start('t1', { title: 'Translate' })
    progress.complete('t1', { awaitingConfirmation: true, pendingKey: 'k1' })
    const { wrapper } = await mountScreen(ProgressCards, { pinia })
    await wrapper.get('.vk-progress-card button:not(.vk-dismiss)').trigger('click')
    await flushPromises()
    expect(progress.activeTasks.t1).toBeUndefined()
  })
})
