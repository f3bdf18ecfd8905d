import { afterEach } from 'vitest'
import { enableAutoUnmount, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import PrimeVue from 'primevue/config'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { defineComponent, h, type Component } from 'vue'
import { FakeShell, makeBridge } from './fakes'
import { useAppState, type ToastMessage } from '../../src/stores/app'
import { switchLocale } from '../../src/i18n'

type Data = Record<string, any>
export type Replies = Record<string, (data: Data) => unknown>

// The shell module that the screens import directly, pointed at the test's fake. Each test
// file mocks it with:
//   vi.mock('../../src/shell/ipc', async (orig) => (await import('./screens')).ipcMock(await orig()))
export const shellHolder: { current: FakeShell | null } = { current: null }
export function ipcMock(real: Record<string, unknown>) {
  const invoke = (command: string, args?: Record<string, unknown>) => shellHolder.current!.invoke(command, args)
  const listen = (event: string, handler: (p: unknown) => void) => shellHolder.current!.listen(event, handler)
  return { ...real, invoke, listen, shell: { invoke, listen } }
}

// A fake core: engine replies by "domain/action" (a thrown error becomes the reply's err, its
// `kind` the reply's errKind), commands by name.
export function fakeCore(replies: Replies = {}, commands: Record<string, (args: Data) => unknown> = {}) {
  const shell = new FakeShell()
  shell.on('send_message', async (args) => {
    const env = JSON.parse(String(args.message))
    const reply = replies[`${env.domain}/${env.action}`]
    if (!reply) return JSON.stringify({ _msgId: env._msgId, err: `no handler for ${env.domain}/${env.action}` })
    try {
      return JSON.stringify({ _msgId: env._msgId, data: await reply(env.data) })
    } catch (e) {
      const kind = (e as { kind?: unknown }).kind
      return JSON.stringify({ _msgId: env._msgId, err: (e as Error).message, ...(kind ? { errKind: kind } : {}) })
    }
  })
  for (const [name, handler] of Object.entries(commands)) shell.on(name, handler)
  shellHolder.current = shell
  const { bridge, host } = makeBridge(shell)
  // The extensions count as ready, so that no request waits for them.
  ;(bridge as unknown as { ready: boolean }).ready = true
  const toasts: ToastMessage[] = []
  useAppState().attachToast({
    add: (m) => toasts.push(m),
    remove: (m) => {
      const at = toasts.indexOf(m)
      if (at >= 0) toasts.splice(at, 1)
    },
  })
  const sent = (key?: string) => shell.sent().filter((e) => !key || `${e.domain}/${e.action}` === key)
  const invoked = (name: string) => shell.calls.filter((c) => c.command === name)
  return { shell, bridge, host, toasts, sent, invoked }
}

export function freshPinia(): Pinia {
  const pinia = createPinia()
  setActivePinia(pinia)
  return pinia
}

// Every mounted screen goes away after its test, with its listeners.
enableAutoUnmount(afterEach)
afterEach(() => document.body.replaceChildren())

const Stub = defineComponent({ render: () => h('div') })

export function testRouter(): Router {
  return createRouter({
    history: createMemoryHistory(),
    routes: ['/', '/project', '/login', '/profile', '/settings', '/orchestration', '/logout'].map((path) => ({ path, component: Stub })),
  })
}

export async function mountScreen(component: Component, options: { path?: string; props?: Data; pinia?: Pinia; router?: Router; locale?: string } = {}) {
  await switchLocale(options.locale ?? 'en')
  const router = options.router ?? testRouter()
  await router.push(options.path ?? '/')
  await router.isReady()
  const pinia = options.pinia ?? freshPinia()
  const wrapper = mount(component, {
    props: options.props,
    global: { plugins: [pinia, router, PrimeVue] },
    attachTo: document.body,
  } as never)
  await flushPromises()
  return { wrapper, router }
}

// Replies the test holds back: `held(reply)` answers only when `release()` lets every held one go.
export function heldReplies() {
  const waiting: Array<() => void> = []
  const held = (reply: unknown) => () => new Promise((resolve) => waiting.push(() => resolve(reply)))
  const release = async () => {
    for (const go of waiting.splice(0)) go()
    await flushPromises()
  }
  return { held, release }
}

// Lets chained requests of the fake core settle.
export async function flushPromises(rounds = 8): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0))
}
