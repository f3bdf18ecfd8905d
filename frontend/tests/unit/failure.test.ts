import { beforeAll, describe, expect, it } from 'vitest'
import { failureSentence, noteFailure } from '../../src/failure/kind'
import { switchLocale } from '../../src/i18n'

beforeAll(() => switchLocale('en'))

// The words a failed load shows come from what happened, as whoever saw it named it; the
// technical text stays behind Details. Texts carry peers' words, so words never decide: these
// texts used to read a hung call as an unreachable service.
describe('failure sentence', () => {
  it.each([
    ['error sending request for url (http://127.0.0.1:9/v2/intents?origin=x): Failed to connect', 'unreachable', "Velk Code can't reach its service."],
    ['error sending request for url (http://h/v2/search): timed out: no whole reply within 40 s', 'timeout', 'Velk Code’s service did not answer in time.'],
    ['Failed to list locks for: github.com:team/a, github.com:team/b', 'unreachable', "Velk Code can't reach its service."],
    ['Failed to fetch', 'stopped', 'Velk Code itself has stopped. Start it again, then go on in its window or at the new address it prints.'],
    ['API request failed (503): {"message":"error sending request upstream"}', 'broken', 'Velk Code’s service ran into an error of its own. Try again later.'],
    ['API request failed (403): {"message":"Upgrade your plan"}', 'refused', 'Velk Code’s service refused this request: your plan or access does not include it.'],
    ['API request failed (429): slow down', 'busy', 'Velk Code’s service is receiving too many requests. Try again in a minute.'],
    // Nobody named a kind: the service could not answer, whatever the words say.
    ['error sending request for url (http://h/v2/x): Could not resolve host', undefined, 'Velk Code’s service could not answer this request.'],
    ['API request failed (404): {"message":"upstream answered (500)"}', 'not a kind', 'Velk Code’s service could not answer this request.'],
  ])('%s (%s)', (text, kind, sentence) => {
    expect(failureSentence(noteFailure(text, kind))).toBe(sentence)
    expect(sentence).not.toContain('http')
  })
})
