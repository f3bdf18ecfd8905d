import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flagOf, formatTokens, statusIcon, tokenCounterText } from '../../src/frame/format'
import { chooseLanguage } from '../../src/frame/language'
import { activeLocale, switchLocale } from '../../src/i18n'
import { useUserStore } from '../../src/stores/user'
import { FakeShell, flush, makeBridge } from './fakes'

describe('token counter', () => {
  it.each([
    [999, '999'],
    [1000, '1.0K'],
    [1500, '1.5K'],
    [1_000_000, '1.0M'],
    [2_345_678, '2.3M'],
  ])('formats %d as %s', (n, text) => expect(formatTokens(n)).toBe(text))

  it.each([
    [0, 0, 0, '0'],
    [1500, 999, 0, '1.5K H / 999 S'],
    [1500, 999, 1, '1.5K H / 999 S / 1 O'],
  ])('shows %d/%d/%d as %s', (h, s, o, text) => expect(tokenCounterText(h, s, o)).toBe(text))
})

describe('language menu', () => {
  let shell: FakeShell
  beforeEach(async () => {
    setActivePinia(createPinia())
    shell = new FakeShell().on('send_message', () => '{}')
    makeBridge(shell)
    await switchLocale('en')
  })

  it('stores and sends a language without messages but keeps the texts', async () => {
    await chooseLanguage('zh')
    await flush()
    expect(useUserStore().preferredLanguage).toBe('zh')
    expect(flagOf('zh')).toBe('🇨🇳')
    expect(activeLocale.value).toBe('en')
    expect(shell.sent().map((e) => [e.domain, e.action, e.data.language])).toEqual([['user', 'set-language', 'zh']])
  })

  it('switches the texts for the preferred language without sending again', async () => {
    useUserStore().preferredLanguage = 'de'
    await chooseLanguage('de')
    expect(activeLocale.value).toBe('de')
    expect(shell.sent()).toHaveLength(0)
  })

  it('shows a globe for an unknown language and an icon per status', () => {
    expect(flagOf('xx')).toBe('🌐')
    expect(statusIcon('complete')).toContain('check')
    expect(statusIcon('whatever')).toContain('info')
  })
})
