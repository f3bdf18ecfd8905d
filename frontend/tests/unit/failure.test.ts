import { describe, expect, it } from 'vitest'
import { failureSentence } from '../../src/screens/failure'

// The words a failed load shows; the technical text stays behind Details.
describe('failure sentence', () => {
  it.each([
    ['error sending request for url (http://127.0.0.1:9/v2/intents?origin=x): Failed to connect to 127.0.0.1 port 9: Couldn\'t connect to server', "Velk Code can't reach its service."],
    ['NETWORK_ERROR: refresh failed', "Velk Code can't reach its service."],
    ['Failed to fetch', "Velk Code can't reach its service."],
    ['No answer from Velk Code in time (search:workspace, 45 s)', 'Velk Code’s service did not answer in time.'],
    ['error sending request for url (http://h/v2/search): Timeout was reached', "Velk Code can't reach its service."],
    ['Operation timed out after 60000 milliseconds', 'Velk Code’s service did not answer in time.'],
    ['API request failed (500): {"message":"boom"}', 'Velk Code’s service could not answer this request.'],
    ['Failed to load intents', 'Velk Code’s service could not answer this request.'],
  ])('%s', (text, sentence) => {
    expect(failureSentence(text)).toBe(sentence)
    expect(sentence).not.toContain('http')
  })
})
