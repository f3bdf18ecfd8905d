import { describe, expect, it } from 'vitest'
import { activeLocale, initialLocale, messagesOf, setMessages, switchLocale, t, version } from '../../src/i18n'
import en from '../../src/i18n/en.json'
import de from '../../src/i18n/de.json'
import he from '../../src/i18n/he.json'
import ja from '../../src/i18n/ja.json'

// Every key path of a message tree, dotted.
function keys(tree: Record<string, unknown>, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([k, v]) =>
    v !== null && typeof v === 'object' ? keys(v as Record<string, unknown>, `${prefix}${k}.`) : [`${prefix}${k}`],
  )
}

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

  it('has the singular of a counted text in every language that has a singular', () => {
    const singulars = keys(en).filter((k) => k.endsWith('One'))
    for (const [code, tree] of Object.entries({ de, he, ja } as Record<string, Record<string, unknown>>)) {
      if (!new Intl.PluralRules(code).resolvedOptions().pluralCategories.includes('one')) continue
      const own = new Set(keys(tree))
      const missing = singulars.filter((k) => own.has(k.slice(0, -'One'.length)) && !own.has(k))
      expect(missing, code).toEqual([])
    }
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
    ['de-DE', 'de'],
    ['he-IL', 'he'],
    ['HE', 'he'],
    ['fr-FR', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('starts %s in %s', (lang, expected) => {
    expect(initialLocale(lang)).toBe(expected)
  })
})
