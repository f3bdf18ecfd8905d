import { beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeCore, flushPromises, freshPinia, heldReplies, mountScreen } from './screens'
import Settings from '../../src/views/Settings.vue'
import ExtensionSettingsHost from '../../src/components/settings/ExtensionSettingsHost.vue'
import { useUserStore } from '../../src/stores/user'
import { kept } from '../../src/shell/kept'

vi.mock('../../src/shell/ipc', async (orig) => (await import('./screens')).ipcMock(await orig()))

beforeEach(() => kept.clear())

const base = {
  'user/get-ai-config': () => ({ provider: 'anthropic', hasAnthropicKey: false, hasOpenRouterKey: false }),
  'user/get-feature-extend-mode': () => ({ mode: 'debounced', intervalDays: 7 }),
  'user/set-feature-extend-mode': () => ({}),
  'user/set-ai-provider': () => ({}),
  'usage/get': () => ({ month: '2026-12', haikuTokens: 1500, sonnetTokens: 999, opusTokens: 0 }),
}
const commands = { get_extension_manifests: () => [] }

describe('settings screen', () => {
  it('keeps the defaults without answers and shows the banner only from the setup guide', async () => {
    const pinia = freshPinia()
    fakeCore({}, commands)
    const { wrapper } = await mountScreen(Settings, { path: '/settings?from=setup', pinia })
    expect(wrapper.get('[data-test=provider-status]').text()).toBe(
      'Anthropic is selected, but no key is saved — background AI calls are paused.',
    )
    expect(wrapper.find('[data-test=back-to-setup]').exists()).toBe(true)
    expect(wrapper.get('[data-mode=manual] input').element).toHaveProperty('checked', true)
    expect(wrapper.get('[data-test=extension-settings]').text()).toContain('No extensions installed')
    const other = await mountScreen(Settings, { path: '/settings?from=x', pinia })
    expect(other.wrapper.find('[data-test=back-to-setup]').exists()).toBe(false)
  })

  it.each([
    ['', 7],
    ['abc', 7],
    ['0', 7],
    ['150', 90],
    ['2.6', 3],
    ['-4', 1],
  ])('sends the interval %j as %i days', async (typed, days) => {
    const pinia = freshPinia()
    const core = fakeCore(base, commands)
    const { wrapper } = await mountScreen(Settings, { path: '/settings', pinia })
    const field = wrapper.get('[data-test=interval]')
    await field.setValue(typed)
    await field.trigger('change')
    await flushPromises()
    expect(core.sent('user/set-feature-extend-mode').at(-1)!.data).toMatchObject({ mode: 'debounced', intervalDays: days })
    expect((field.element as HTMLInputElement).value).toBe(String(days))
  })

  it('saves a key for the other provider and selects it; blanks never save', async () => {
    const pinia = freshPinia()
    const core = fakeCore({ ...base, 'user/set-api-key': () => ({}) }, commands)
    const { wrapper } = await mountScreen(Settings, { path: '/settings', pinia })
    expect(wrapper.get('[data-test=usage]').text()).toContain('Token usage — December 2026')
    expect(wrapper.get('[data-test=usage]').text()).toContain('1.5K')
    expect(wrapper.get('[data-test=usage]').text()).not.toContain('Opus')
    const row = wrapper.get('[data-provider=openrouter]')
    await row.get('input[type=password]').setValue('   ')
    expect(row.find('[data-test=save-key]').exists()).toBe(false)
    await row.get('input[type=password]').trigger('keydown', { key: 'Enter' })
    expect(core.sent('user/set-api-key')).toEqual([])
    await row.get('input[type=password]').setValue(' sk-or-1 ')
    // A key reads left to right whatever the page's direction.
    expect(row.get('input[type=password]').attributes('dir')).toBe('ltr')
    await row.get('[data-test=save-key]').trigger('click')
    await flushPromises()
    expect(core.sent('user/set-api-key')[0].data).toMatchObject({ provider: 'openrouter', apiKey: 'sk-or-1' })
    expect(core.sent('user/set-ai-provider')[0].data.provider).toBe('openrouter')
    expect(row.text()).toContain('Key saved.')
    expect(wrapper.get('[data-test=provider-status]').text()).toBe('OpenRouter is selected and ready.')
  })

  it('keeps a provider, key, mode and interval chosen while the stored ones were asked for', async () => {
    const pinia = freshPinia()
    const { held, release } = heldReplies()
    fakeCore({
      ...base,
      'user/get-ai-config': held({ provider: 'anthropic', hasAnthropicKey: false, hasOpenRouterKey: false }),
      'user/get-feature-extend-mode': held({ mode: 'manual', intervalDays: 7 }),
      'user/set-api-key': () => ({}),
    }, commands)
    const { wrapper } = await mountScreen(Settings, { path: '/settings', pinia })
    const row = wrapper.get('[data-provider=openrouter]')
    await row.get('input[type=radio]').setValue(true)
    await row.get('input[type=password]').setValue('sk-or-1')
    await row.get('[data-test=save-key]').trigger('click')
    await flushPromises()
    await release()
    await wrapper.get('[data-mode=debounced] input').setValue(true)
    const field = wrapper.get('[data-test=interval]')
    await field.setValue('30')
    await field.trigger('change')
    await release()
    expect(row.get('input[type=radio]').element).toHaveProperty('checked', true)
    expect(wrapper.get('[data-test=provider-status]').text()).toBe('OpenRouter is selected and ready.')
    expect(wrapper.get('[data-mode=debounced] input').element).toHaveProperty('checked', true)
    expect((wrapper.get('[data-test=interval]').element as HTMLInputElement).value).toBe('30')
  })

  it('puts a refused choice back and shows a refused key', async () => {
    const pinia = freshPinia()
    fakeCore({ ...base, 'user/set-ai-provider': () => { throw new Error('no') }, 'user/set-feature-extend-mode': () => { throw new Error('no') }, 'user/set-api-key': () => { throw new Error('Invalid key') } }, commands)
    const { wrapper } = await mountScreen(Settings, { path: '/settings', pinia })
    await wrapper.get('[data-provider=openrouter] input[type=radio]').setValue(true)
    await wrapper.get('[data-mode=manual] input').setValue(true)
    await flushPromises()
    expect(wrapper.get('[data-provider=anthropic] input[type=radio]').element).toHaveProperty('checked', true)
    expect(wrapper.get('[data-mode=debounced] input').element).toHaveProperty('checked', true)
    await wrapper.get('[data-provider=anthropic] input[type=password]').setValue('k')
    await wrapper.get('[data-provider=anthropic] [data-test=save-key]').trigger('click')
    await flushPromises()
    expect(wrapper.get('[data-provider=anthropic]').text()).toContain('Invalid key')
  })
})

describe('extension settings host', () => {
  it('mounts each section, hands it the language and carries its requests', async () => {
    const pinia = freshPinia()
    const seen: string[] = []
    class Prefs extends HTMLElement {
      constructor() {
        super()
        for (const type of ['velk-language-changed', 'velk-ipc-response']) {
          this.addEventListener(type, (e) => seen.push(`${type}:${JSON.stringify((e as CustomEvent).detail)}`))
        }
      }
    }
    customElements.define('prefs-settings', Prefs)
    const core = fakeCore({ 'prefs/get': (d) => ({ echo: d }) }, {
      get_extension_manifests: () => [
        { id: 'prefs', name: 'Prefs ext', ui: { settings: { enabled: true } } },
        { id: 'bad', name: 'Bad', ui: { settings: { enabled: true, web_component: 'NotValid' } } },
        { id: 'none', name: 'None', ui: { settings: { enabled: false } } },
      ],
    })
    const { wrapper } = await mountScreen(ExtensionSettingsHost, { pinia })
    await flushPromises()
    expect(wrapper.findAll('.vk-extension-block').map((b) => b.attributes('data-extension'))).toEqual(['prefs', 'bad'])
    expect(wrapper.get('[data-extension=prefs] h3').text()).toBe('Prefs ext')
    expect(wrapper.get('[data-extension=bad]').text()).toContain('Settings component not available')
    const element = wrapper.get('prefs-settings').element
    expect(seen).toEqual(['velk-language-changed:{"language":"en"}'])
    useUserStore().setPreferredLanguage('de')
    expect(seen.at(-1)).toBe('velk-language-changed:{"language":"de"}')

    element.dispatchEvent(new CustomEvent('velk-ipc', { bubbles: true, detail: { domain: 'prefs', action: 'get', requestId: 'r1' } }))
    await flushPromises()
    expect(seen.at(-1)).toBe('velk-ipc-response:{"requestId":"r1","success":true,"data":{"echo":{"_msgId":' + JSON.stringify(core.sent('prefs/get')[0]._msgId) + '}}}')
    wrapper.unmount()
    useUserStore().setPreferredLanguage('ja')
    expect(seen.at(-1)).not.toContain('"ja"')
  })
})
