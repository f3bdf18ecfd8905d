import { afterEach, describe, expect, it, vi } from 'vitest'
import { invoke, watchLink } from '../../src/shell/ipc'
import { fakeApplication } from './application'

// The page's link to the application: a command that gets no answer at all means the
// application itself stopped; one answered with an error does not.
describe('link to the application', () => {
  afterEach(() => vi.unstubAllGlobals())

  it.each([
    ['nothing answers', null, ['stopped']],
    ['an error status answers', () => new Response('{"error":"no"}', { status: 500 }), []],
    ['a reply answers', () => new Response('true', { status: 200 }), []],
  ])('%s', async (_name, answer, told) => {
    vi.stubGlobal('fetch', answer ? fakeApplication(answer).fetch : vi.fn(() => Promise.reject(new TypeError('Failed to fetch'))))
    const seen: string[] = []
    const stop = watchLink((link) => seen.push(link))
    await invoke('get_extensions_ready').catch(() => undefined)
    stop()
    expect(seen).toEqual(told)
  })
})
