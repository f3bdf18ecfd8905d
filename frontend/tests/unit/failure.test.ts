import { beforeAll, describe, expect, it } from 'vitest'
import { failureSentence } from '../../src/failure/kind'
import { switchLocale } from '../../src/i18n'

beforeAll(() => switchLocale('en'))

// The words a failed load shows; the technical text stays behind Details.
describe('failure sentence', () => {
  it.each([
    ['error sending request for url (http://127.0.0.1:9/v2/intents?origin=x): Failed to connect to 127.0.0.1 port 9: Couldn\'t connect to server', "Velk Code can't reach its service."],
    ['NETWORK_ERROR: refresh failed', "Velk Code can't reach its service."],
    // The page could not reach the application itself: it stopped.
    ['Failed to fetch', 'Velk Code itself has stopped. Start it again and go on in the window or at the address it opens.'],
    ['NetworkError when attempting to fetch resource.', 'Velk Code itself has stopped. Start it again and go on in the window or at the address it opens.'],
    ['No answer from Velk Code in time (search:workspace, 45 s)', 'Velk Code’s service did not answer in time.'],
    ['error sending request for url (http://h/v2/search): Timeout was reached', "Velk Code can't reach its service."],
    ['Operation timed out after 60000 milliseconds', 'Velk Code’s service did not answer in time.'],
    ['API request failed (500): {"message":"boom"}', 'Velk Code’s service ran into an error of its own. Try again later.'],
    ['API request failed (503): down', 'Velk Code’s service ran into an error of its own. Try again later.'],
    ['API request failed (403): {"message":"Upgrade your plan"}', 'Velk Code’s service refused this request: your plan or access does not include it.'],
    ['API request failed (429): slow down', 'Velk Code’s service is receiving too many requests. Try again in a minute.'],
    ['API request failed (404): {"message":"upstream answered (500)"}', 'Velk Code’s service could not answer this request.'],
    ['Failed to load intents', 'Velk Code’s service could not answer this request.'],
  ])('%s', (text, sentence) => {
    expect(failureSentence(text)).toBe(sentence)
    expect(sentence).not.toContain('http')
  })
})
