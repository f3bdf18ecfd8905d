import { afterEach, beforeAll } from 'vitest'
import { switchLocale } from '../../src/i18n'
import { TOKEN } from './application'
import { takeFakeReplyFaults } from './coreReplies'

// Each test file's page was opened from the application's start address.
sessionStorage.setItem('velk-ipc-token', TOKEN)

// The page loads English before it shows anything, as every other locale falls back to it. The
// parts that screens fetch when idle are fetched here first, as a page that has been open a
// moment has them.
beforeAll(async () => {
  await switchLocale('en')
  await Promise.all([
    import('../../src/components/intents/IntentDetail.vue'),
    import('../../src/components/home/SearchResults.vue'),
    import('../../src/components/features/FeaturesPanel.vue'),
    import('../../src/components/features/EvolutionPanel.vue'),
    import('../../src/components/features/PinboardPanel.vue'),
    import('../../src/components/project/ContributorsPanel.vue'),
    import('../../src/components/project/BranchesPanel.vue'),
    import('../../src/components/project/FilesPanel.vue'),
    import('../../src/components/project/CodeGraph.vue'),
  ])
})

// A test whose fake core answered what the core never does tested nothing real.
afterEach(() => {
  const faults = takeFakeReplyFaults()
  if (faults.length > 0) throw new Error(`Replies the core never gives:\n${faults.join('\n')}`)
})
