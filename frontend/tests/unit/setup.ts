import { beforeAll } from 'vitest'
import { switchLocale } from '../../src/i18n'
import { TOKEN } from './application'

// Each test file's page was opened from the application's start address.
sessionStorage.setItem('velk-ipc-token', TOKEN)

// The page loads English before it shows anything, as every other locale falls back to it.
beforeAll(async () => {
  await switchLocale('en')
})
