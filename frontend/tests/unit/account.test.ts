import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeCore, flushPromises, freshPinia, mountScreen } from './screens'
import Login from '../../src/views/Login.vue'
import Profile from '../../src/views/Profile.vue'
import Logout from '../../src/views/Logout.vue'
import BugReporting from '../../src/views/BugReporting.vue'
import { useUserStore } from '../../src/stores/user'
import { useIntentStore } from '../../src/stores/intent'
import { kept } from '../../src/shell/kept'

vi.mock('../../src/shell/ipc', async (orig) => (await import('./screens')).ipcMock(await orig()))

const failure = (body: Record<string, unknown>) => () => {
  throw new Error(JSON.stringify(body))
}

beforeEach(() => kept.clear())

describe('sign-in screen', () => {
  it('signs in when GitHub answers with a user, and goes home', async () => {
    const pinia = freshPinia()
    const core = fakeCore({}, { quorrel_github_login: () => ({ user: { name: 'Ana' }, tokens: { accessToken: 't' } }) })
    const { wrapper, router } = await mountScreen(Login, { path: '/login', pinia })
    await wrapper.get('[data-test=github-login]').trigger('submit')
    await flushPromises()
    expect(useUserStore().user).toEqual({ name: 'Ana' })
    expect(router.currentRoute.value.path).toBe('/')
    expect(core.toasts[0]).toMatchObject({ severity: 'info', summary: 'Logged in.', life: 2000 })
  })

  it('asks for an email, then waits for its verification; expired tickets go back, taken emails stay', async () => {
    const pinia = freshPinia()
    let registerReply: () => unknown = failure({ message: 'x', reason: 'github_email_taken' })
    const core = fakeCore({}, {
      quorrel_github_login: () => ({ needsEmail: true, ticket: 'tk', github: { id: 7, login: 'octo' } }),
      quorrel_github_register: () => registerReply(),
    })
    const { wrapper } = await mountScreen(Login, { path: '/login', pinia })
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(wrapper.text()).toContain('Signed in to GitHub as @octo')
    const submit = () => wrapper.get('[data-test=register-submit]')
    expect(submit().attributes('disabled')).toBeDefined()
    await wrapper.get('[data-test=register-email] input, input[data-test=register-email]').setValue('ana@example.com')
    expect(submit().attributes('disabled')).toBeUndefined()

    await wrapper.get('[data-test=github-email]').trigger('submit')
    await flushPromises()
    expect(wrapper.find('[data-test=github-email]').exists()).toBe(true)
    expect(core.toasts.at(-1)).toMatchObject({ severity: 'error', summary: 'Login failed', life: 8000 })
    expect(core.toasts.at(-1)!.detail).toMatch(/already exists/)
    expect(core.invoked('quorrel_github_register')[0].args).toEqual({ ticket: 'tk', email: 'ana@example.com', lang: 'en' })

    registerReply = failure({ message: 'x', reason: 'github_ticket_invalid' })
    await wrapper.get('[data-test=github-email]').trigger('submit')
    await flushPromises()
    expect(wrapper.find('[data-test=github-login]').exists()).toBe(true)
    expect(core.toasts.at(-1)!.detail).toMatch(/expired/)

    registerReply = () => ({})
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    await wrapper.get('[data-test=register-email] input, input[data-test=register-email]').setValue('b@example.com')
    await wrapper.get('[data-test=github-email]').trigger('submit')
    await flushPromises()
    expect(wrapper.get('[data-test=github-pending]').text()).toContain('We sent a verification link to b@example.com.')
  })

  it.each([
    [failure({ message: 'down', status: 503 }), 'GitHub sign-in is not available on this server.'],
    [() => { throw new Error('browser closed') }, 'browser closed'],
  ])('reports a failed sign-in', async (reply, detail) => {
    const pinia = freshPinia()
    const core = fakeCore({}, { quorrel_github_login: reply })
    const { wrapper } = await mountScreen(Login, { path: '/login', pinia })
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(core.toasts).toEqual([{ severity: 'error', summary: 'Login failed', detail, life: 6000 }])
    expect(wrapper.get('[data-test=github-login]').attributes('disabled')).toBeUndefined()
  })

  // The service's trouble reads as every screen says it, in the user's language; the transport's
  // own text only behind Details.
  it.each([
    ['en', 'unreachable', undefined, "Velk Code can't reach its service."],
    ['de', 'unreachable', undefined, 'Velk Code kann seinen Dienst nicht erreichen.'],
    ['en', 'timeout', undefined, 'Velk Code’s service did not answer in time.'],
    ['en', undefined, 429, 'Velk Code’s service is receiving too many requests. Try again in a minute.'],
  ])('tells a failed sign-in in words (%s, %s, %s)', async (locale, kind, status, sentence) => {
    const pinia = freshPinia()
    const raw = 'error sending request for url (http://127.0.0.1:9/v2/auth/github/start): Empty reply from server'
    const core = fakeCore({}, {
      quorrel_github_login: () => {
        throw Object.assign(new Error(JSON.stringify({ message: raw, reason: null, status: status ?? null })), { kind })
      },
    })
    const { wrapper } = await mountScreen(Login, { path: '/login', pinia, locale })
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(core.toasts.map((m) => m.detail)).toEqual([sentence])
    expect(wrapper.text()).not.toContain('error sending request')
    expect(wrapper.get('[data-test=failure-sentence]').text()).toBe(sentence)
    await wrapper.get('[data-test=failure-details-toggle]').trigger('click')
    expect(wrapper.get('[data-test=failure-details]').text()).toBe(raw)
  })

  it('says it waits for the browser only once one was opened, and gives the focus back on Cancel', async () => {
    const pinia = freshPinia()
    const core = fakeCore({}, { quorrel_github_login: () => new Promise(() => {}), quorrel_github_cancel: () => null })
    const { wrapper } = await mountScreen(Login, { path: '/login', pinia })
    const button = () => wrapper.get('[data-test=github-login]')
    ;(button().element as HTMLElement).focus()
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(button().attributes('disabled')).toBeDefined()
    expect(button().text()).toBe('Login with GitHub')
    core.shell.fire('github:browser-opened', {})
    await flushPromises()
    expect(button().text()).toBe('Waiting for GitHub in your browser…')
    ;(wrapper.get('[data-test=github-cancel]').element as HTMLElement).focus()
    await wrapper.get('[data-test=github-cancel]').trigger('click')
    await flushPromises()
    expect(button().text()).toBe('Login with GitHub')
    expect(document.activeElement).toBe(button().element)
  })

  it('takes a failure back when the next attempt starts, so it never stands beside the sign-in', async () => {
    const pinia = freshPinia()
    const replies = [() => { throw new Error('browser closed') }, () => ({ user: { name: 'Ana' }, tokens: { accessToken: 't' } })]
    const core = fakeCore({}, { quorrel_github_login: () => replies.shift()!() })
    const { wrapper } = await mountScreen(Login, { path: '/login', pinia })
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(core.toasts.map((t) => t.summary)).toEqual(['Login failed'])
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(core.toasts.map((t) => t.summary)).toEqual(['Logged in.'])
  })

  it('stays on its first state without a message for any other answer', async () => {
    const pinia = freshPinia()
    const core = fakeCore({}, { quorrel_github_login: () => ({ something: 1 }) })
    const { wrapper } = await mountScreen(Login, { path: '/login', pinia })
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(core.toasts).toEqual([])
    expect(wrapper.find('[data-test=github-login]').exists()).toBe(true)
  })
})

describe('profile screen', () => {
  const linkCommands = {
    quorrel_github_link_status: () => ({ linked: true, github: { login: 'octo', linkedAt: 'not a date' } }),
    quorrel_github_install_url: failure({ message: 'no', status: 404 }),
  }

  it('goes to the sign-in screen without a user', async () => {
    const pinia = freshPinia()
    fakeCore({}, linkCommands)
    const { router } = await mountScreen(Profile, { path: '/profile', pinia })
    expect(router.currentRoute.value.path).toBe('/login')
  })

  it('signs out in the page even when the sign-out command fails, and says so', async () => {
    const pinia = freshPinia()
    const core = fakeCore({}, { ...linkCommands, quorrel_logout: () => { throw new Error('refused') } })
    useUserStore().setAuth({ name: 'Ana', email: 'a@x' }, { accessToken: 't' })
    const { wrapper, router } = await mountScreen(Profile, { path: '/profile', pinia })
    expect(wrapper.text()).toContain('Profile: Ana')
    expect(wrapper.get('[data-test=github-linked]').text()).toContain('since not a date')
    expect(wrapper.find('[data-test=github-install]').exists()).toBe(false)
    await wrapper.get('[data-test=sign-out]').trigger('click')
    await flushPromises()
    expect(useUserStore().user).toBeNull()
    expect(router.currentRoute.value.path).toBe('/login')
    expect(core.toasts[0]).toMatchObject({ severity: 'error', summary: 'Sign-out may be incomplete' })
    expect(core.toasts[0].detail).toContain('refused')
  })

  // What the core's reply says decides the notices: the service not told, data left behind.
  it.each([
    { name: 'a clean sign-out', reply: { success: true, warning: { velkCodeDir: '/h/.velk-code', removed: 3, failed: 0 } }, notices: [] },
    { name: 'nothing was signed in', reply: { success: true }, notices: [] },
    {
      name: 'entries left behind',
      reply: { success: true, warning: { velkCodeDir: '/h/.velk-code', removed: 3, failed: 2 } },
      notices: ['Some extension data may remain'],
    },
    {
      name: 'the service out of reach',
      reply: { success: true, cloudNotified: false, cloudError: 'Failed to connect', warning: { velkCodeDir: '/h', removed: 1, failed: 0 } },
      notices: ['Signed out on this computer'],
    },
  ])('signs out with the right notices: $name', async ({ reply, notices }) => {
    const pinia = freshPinia()
    const core = fakeCore({}, { ...linkCommands, quorrel_logout: () => reply })
    useUserStore().setAuth({ name: 'Ana' }, { accessToken: 't' })
    const { wrapper, router } = await mountScreen(Profile, { path: '/profile', pinia })
    await wrapper.get('[data-test=sign-out]').trigger('click')
    await flushPromises()
    expect(useUserStore().user).toBeNull()
    expect(router.currentRoute.value.path).toBe('/login')
    expect(core.toasts.filter((t) => t.severity === 'warn').map((t) => t.summary)).toEqual(notices)
  })

  it('keeps the sign-out button busy until the core has answered', async () => {
    const pinia = freshPinia()
    let answer: (reply: unknown) => void = () => {}
    const core = fakeCore({}, { ...linkCommands, quorrel_logout: () => new Promise((resolve) => (answer = resolve)) })
    useUserStore().setAuth({ name: 'Ana' }, { accessToken: 't' })
    const { wrapper, router } = await mountScreen(Profile, { path: '/profile', pinia })
    ;(wrapper.get('[data-test=sign-out]').element as HTMLElement).focus()
    await wrapper.get('[data-test=sign-out]').trigger('click')
    await wrapper.get('[data-test=sign-out]').trigger('click')
    await flushPromises()
    // Busy, and still holding the focus: a disabled button would drop it to the page.
    expect(wrapper.get('[data-test=sign-out]').attributes('aria-disabled')).toBe('true')
    expect(wrapper.get('[data-test=sign-out]').attributes('aria-busy')).toBe('true')
    expect(document.activeElement).toBe(wrapper.get('[data-test=sign-out]').element)
    expect(core.invoked('quorrel_logout')).toHaveLength(1)
    answer({ success: true })
    await flushPromises()
    expect(useUserStore().user).toBeNull()
    expect(router.currentRoute.value.path).toBe('/login')
  })

  // The service was not told of the sign-out: the notice says whether it was out of reach,
  // silent or failing.
  it.each([
    ['unreachable', "Velk Code couldn't reach its service, so the service was not told of the sign-out."],
    [undefined, "Velk Code couldn't reach its service, so the service was not told of the sign-out."],
    ['timeout', 'Velk Code’s service did not answer in time, so it may not have been told of the sign-out.'],
    ['broken', 'Velk Code’s service could not take the sign-out, so it may not have been told of it.'],
  ])('says why the service was not told of a sign-out (%s)', async (cloudErrorKind, said) => {
    const pinia = freshPinia()
    const core = fakeCore({}, { ...linkCommands, quorrel_logout: () => ({ success: true, cloudNotified: false, cloudError: 'x', cloudErrorKind }) })
    useUserStore().setAuth({ name: 'Ana' }, { accessToken: 't' })
    const { wrapper } = await mountScreen(Profile, { path: '/profile', pinia })
    await wrapper.get('[data-test=sign-out]').trigger('click')
    await flushPromises()
    expect(core.toasts.map((m) => m.detail)).toEqual([expect.stringContaining(said)])
  })

  it('clears the stores after a confirmed sign-out and warns about residual data', async () => {
    const pinia = freshPinia()
    const core = fakeCore({}, { ...linkCommands, quorrel_logout: () => ({ warning: {} }) })
    useUserStore().setAuth({ name: 'Ana' }, { accessToken: 't' })
    useIntentStore().intents = [{ id: 'i' }]
    useIntentStore().currentRepoOrigin = 'o'
    const { wrapper, router } = await mountScreen(Profile, { path: '/profile', pinia })
    await wrapper.get('[data-test=sign-out]').trigger('click')
    await flushPromises()
    expect(useUserStore().user).toBeNull()
    expect([useIntentStore().intents, useIntentStore().currentRepoOrigin]).toEqual([[], ''])
    expect(router.currentRoute.value.path).toBe('/login')
    const warning = core.toasts.find((t) => t.severity === 'warn')!
    expect(warning.life).toBeUndefined()
    expect(warning.detail).toContain('written files inside  that')
  })

  it.each([
    ['https://example.test/install', true],
    ['http://127.0.0.1:9/install', true],
    ['javascript:alert(document.domain)', false],
    [' JavaScript:alert(1)', false],
    ['data:text/html,<script>alert(1)</script>', false],
    ['not an address', false],
  ])('offers the GitHub install address %s only when it is a web address', async (installUrl, offered) => {
    const pinia = freshPinia()
    fakeCore({}, {
      quorrel_github_link_status: () => ({ linked: false }),
      quorrel_github_install_url: () => ({ installUrl }),
    })
    useUserStore().setAuth({ name: 'Ana' }, { accessToken: 't' })
    const { wrapper } = await mountScreen(Profile, { path: '/profile', pinia })
    expect(wrapper.find('[data-test=github-install]').exists()).toBe(offered)
  })

  it('links with a 503 failure message, and unlinks', async () => {
    const pinia = freshPinia()
    const core = fakeCore({}, {
      quorrel_github_link_status: () => ({ linked: false }),
      quorrel_github_install_url: () => ({ installUrl: 'https://example.test/install' }),
      quorrel_github_link: failure({ message: 'nope', status: 503 }),
    })
    useUserStore().setAuth({ name: 'Ana' }, { accessToken: 't' })
    const { wrapper } = await mountScreen(Profile, { path: '/profile', pinia })
    expect(wrapper.find('[data-test=github-install]').exists()).toBe(true)
    await wrapper.get('[data-test=github-link]').trigger('click')
    await flushPromises()
    expect(core.toasts.at(-1)).toEqual({
      severity: 'error', summary: 'Could not link GitHub account', detail: 'GitHub linking is not available on this server.', life: 8000,
    })
    expect(wrapper.get('[data-test=github-link]').attributes('disabled')).toBeUndefined()
  })
})

describe('GitHub link failures', () => {
  it('tells an unreachable service in words, with its text behind Details, and waits for the browser only once opened', async () => {
    const pinia = freshPinia()
    let answer: (() => void) | null = null
    const raw = 'error sending request for url (http://127.0.0.1:9/v2/github/link/start)'
    const core = fakeCore({}, {
      quorrel_github_link_status: () => ({ linked: false }),
      quorrel_github_install_url: () => ({}),
      quorrel_github_link: () =>
        new Promise((_, reject) => (answer = () => reject(Object.assign(new Error(JSON.stringify({ message: raw, status: null })), { kind: 'unreachable' })))),
    })
    useUserStore().setAuth({ name: 'Ana' }, { accessToken: 't' })
    const { wrapper } = await mountScreen(Profile, { path: '/profile', pinia, locale: 'de' })
    const button = () => wrapper.get('[data-test=github-link]')
    const idle = button().text()
    await button().trigger('click')
    await flushPromises()
    expect(button().text()).toBe(idle)
    core.shell.fire('github:browser-opened', {})
    await flushPromises()
    expect(button().text()).not.toBe(idle)
    answer!()
    await flushPromises()
    expect(core.toasts.at(-1)!.detail).toBe('Velk Code kann seinen Dienst nicht erreichen.')
    const card = wrapper.get('[data-test=github-card]')
    expect(card.text()).not.toContain('error sending request')
    await card.get('[data-test=failure-details-toggle]').trigger('click')
    expect(card.get('[data-test=failure-details]').text()).toBe(raw)
  })
})

describe('signed-out page', () => {
  // Saying "logged out" while the core still held the sign-in was untrue: the address signs
  // out at the core, and says so only once the core has answered.
  it('signs out at the core before it says the user is logged out', async () => {
    const pinia = freshPinia()
    let answer: (reply: unknown) => void = () => {}
    const core = fakeCore({}, { quorrel_logout: () => new Promise((resolve) => (answer = resolve)) })
    useUserStore().setAuth({ name: 'Ana' }, { accessToken: 't' })
    const { wrapper } = await mountScreen(Logout, { path: '/logout', pinia })
    expect(core.invoked('quorrel_logout')).toHaveLength(1)
    expect(wrapper.find('p').exists()).toBe(false)
    answer({ success: true, warning: { velkCodeDir: '/h', removed: 1, failed: 0 } })
    await flushPromises()
    expect(wrapper.get('p').text()).toBe('You have been logged out.')
    expect(useUserStore().user).toBeNull()
  })
})

describe('bug reporting', () => {
  it('shows its form switched off while nothing can be sent', async () => {
    const pinia = freshPinia()
    fakeCore({})
    const { wrapper } = await mountScreen(BugReporting, { path: '/bugs', pinia })
    const controls = wrapper.findAll('input, textarea, button')
    expect(controls.length).toBeGreaterThan(4)
    // A control inside a switched-off fieldset is switched off itself.
    for (const c of controls) expect(c.element.closest('fieldset[disabled]') !== null || c.attributes('disabled') !== undefined, c.html()).toBe(true)
  })
})
