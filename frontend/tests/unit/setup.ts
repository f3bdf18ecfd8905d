import { beforeAll } from 'vitest'
import { switchLocale } from '../../src/i18n'

// The page loads English before it shows anything, as every other locale falls back to it.
beforeAll(async () => {
  await switchLocale('en')
})
