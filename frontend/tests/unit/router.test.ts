import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { followScreens } from '../../src/frame/screen'
import { switchLocale } from '../../src/i18n'
import { flushPromises } from './screens'
import { createAppRouter } from '../../src/router'
import { useUserStore } from '../../src/stores/user'

describe('route guard', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('lets the open routes through without asking the core', async () => {
    const authInfo = vi.fn()
    const router = createAppRouter(authInfo, createMemoryHistory())
    for (const path of ['/privacy', '/about', '/login', '/logout']) {
      await router.push(path)
      expect(router.currentRoute.value.path).toBe(path)
    }
    expect(authInfo).not.toHaveBeenCalled()
  })

  it.each([
    ['signed out', async () => ({ authenticated: false }), '/login'],
    ['failing', async () => Promise.reject(new Error('down')), '/login'],
    ['signed in', async () => ({ authenticated: true, user: { name: 'Ana' }, tokens: { accessToken: 'a' } }), '/project'],
  ])('asks once per page load (%s)', async (_name, answer, landing) => {
    const authInfo = vi.fn(answer)
    const router = createAppRouter(authInfo, createMemoryHistory())
    await router.push('/project')
    expect(router.currentRoute.value.path).toBe(landing)
    await router.push('/settings')
    await router.push('/')
    expect(authInfo).toHaveBeenCalledTimes(1)
  })

  it('takes the answer asked for as the page started for its first navigation only', async () => {
    const signedIn = async () => ({ authenticated: true, user: { name: 'Ana' }, tokens: { accessToken: 'a' } })
    const early = Promise.resolve({ authenticated: false })
    // Opened on a guarded screen: the early answer decides, nothing more is asked.
    const asked = vi.fn(signedIn)
    const router = createAppRouter(asked, createMemoryHistory(), early)
    await router.push('/project')
    expect(router.currentRoute.value.path).toBe('/login')
    expect(asked).not.toHaveBeenCalled()
    // Opened on the sign-in screen, where the user signed in: the first guarded move asks afresh.
    setActivePinia(createPinia())
    const later = vi.fn(signedIn)
    const fromLogin = createAppRouter(later, createMemoryHistory(), early)
    await fromLogin.push('/login')
    await fromLogin.push('/')
    expect(fromLogin.currentRoute.value.path).toBe('/')
    expect(later).toHaveBeenCalledTimes(1)
  })

  it('after the first check only UserStore decides', async () => {
    const router = createAppRouter(async () => ({ authenticated: true, user: { name: 'Ana' }, tokens: {} }), createMemoryHistory())
    await router.push('/')
    expect(router.currentRoute.value.path).toBe('/')
    useUserStore().clearAuth()
    await router.push('/orchestration')
    expect(router.currentRoute.value.path).toBe('/login')
  })
})

describe('following screens', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it('names each screen in the window title and moves the focus to its heading after a move', async () => {
    await switchLocale('en')
    const screen = (heading: string) => defineComponent({ render: () => h('section', [h('h1', heading), h('button', 'x')]) })
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/', name: 'home', component: screen('Velk Code') },
        { path: '/project', name: 'project', component: screen('Project') },
        { path: '/orchestration', name: 'orchestration', component: screen('Orchestration') },
      ],
    })
    followScreens(router)
    const Shell = defineComponent({ render: () => h('main', [h(RouterView)]) })
    const wrapper = mount(Shell, { global: { plugins: [router] }, attachTo: document.body })
    const cases: Array<[string, string]> = [
      ['/', 'Home – Velk Code'],
      ['/project', 'Project – Velk Code'],
      ['/orchestration', 'Orchestration – Velk Code'],
    ]
    for (const [i, [path, title]] of cases.entries()) {
      await router.push(path)
      await flushPromises()
      expect(document.title, path).toBe(title)
      // The first screen of a load keeps the focus where the browser put it.
      if (i > 0) expect(document.activeElement?.tagName, path).toBe('H1')
    }
    wrapper.unmount()
  })

  it('names Home by its place while the setup guide heads it, in the language the page switches to', async () => {
    await switchLocale('en')
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [{ path: '/', name: 'home', component: defineComponent({ render: () => h('section', [h('h1', 'Welcome to Velk Code')]) }) }],
    })
    followScreens(router)
    const wrapper = mount(defineComponent({ render: () => h('main', [h(RouterView)]) }), { global: { plugins: [router] }, attachTo: document.body })
    await router.push('/')
    await flushPromises()
    expect(document.title).toBe('Home – Velk Code')
    await switchLocale('de')
    await flushPromises()
    expect(document.title).toBe('Start – Velk Code')
    await switchLocale('en')
    wrapper.unmount()
  })
})
