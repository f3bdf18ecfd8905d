import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory } from 'vue-router'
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

  it('after the first check only UserStore decides', async () => {
    const router = createAppRouter(async () => ({ authenticated: true, user: { name: 'Ana' }, tokens: {} }), createMemoryHistory())
    await router.push('/')
    expect(router.currentRoute.value.path).toBe('/')
    useUserStore().clearAuth()
    await router.push('/orchestration')
    expect(router.currentRoute.value.path).toBe('/login')
  })
})
