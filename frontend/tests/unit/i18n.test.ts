import { describe, expect, it } from 'vitest'
import { activeLocale, initialLocale, messagesOf, setMessages, switchLocale, t, version } from '../../src/i18n'

describe('translation', () => {
  it('uses the active locale, falls back to English, and else gives an empty text', async () => {
    await switchLocale('de')
    expect(activeLocale.value).toBe('de')
    expect(t('header.home')).toBe('Start')
    setMessages('en', { ...messagesOf('en'), only: { english: 'Only here' } })
    expect(t('only.english')).toBe('Only here')
    expect(t('header.nothing')).toBe('')
    expect(t('header')).toBe('')
  })

  it('replaces every placeholder by its parameter', async () => {
    await switchLocale('en')
    expect(t('search.resultCount', { count: 3 })).toBe('3 results')
    setMessages('en', { ...messagesOf('en'), twice: '{n} and {n}, {other}' })
    expect(t('twice', { n: 1 })).toBe('1 and 1, {other}')
  })

  it('ignores unknown locales and bumps the version on a switch', async () => {
    const before = version.value
    await switchLocale('zh')
    expect(version.value).toBe(before)
    await switchLocale('he')
    expect(version.value).toBe(before + 1)
    expect(document.documentElement.getAttribute('dir')).toBe('rtl')
  })

  it.each([
    ['ja-JP', 'ja'],
    ['en-US', 'en'],
    ['de-DE', 'en'],
    [undefined, 'en'],
  ])('starts %s in %s', (lang, expected) => {
    expect(initialLocale(lang)).toBe(expected)
  })
})
