import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { invoke } from '../../src/shell/ipc'
import { fakeApplication } from './application'

// Engine requests are answered later: a ticket at once, then the answer announced on the event
// stream and collected. The page must get each answer once, whatever order the ticket and its
// announcement arrive in, find an answer whose announcement was lost, and call off what it
// stops waiting for.
class FakeStream {
  static last: FakeStream | null = null
  static CLOSED = 2
  readyState = 1
  onopen: (() => void) | null = null
  onerror: (() => void) | null = null
  onmessage: ((m: { data: string }) => void) | null = null
  constructor(readonly url: string) {
    FakeStream.last = this
  }
  announce(ticket: string) {
    this.onmessage?.({ data: JSON.stringify({ event: 'ipc:answer', payload: { ticket } }) })
  }
}

type Step = 'announce-after' | 'announce-first' | 'announcement-lost' | 'abort'
const ticketPath = /\/ipc\/(answer|cancel)\/(\w+)$/

describe('answers collected later', () => {
  beforeAll(() => vi.stubGlobal('EventSource', FakeStream))
  afterAll(() => vi.unstubAllGlobals())

  it.each<[Step]>([['announce-after'], ['announce-first'], ['announcement-lost'], ['abort']])('%s', async (step) => {
    vi.useFakeTimers()
    const ticket = `t${step.length}${Math.random().toString(16).slice(2)}`
    let done = false
    const asked: string[] = []
    vi.stubGlobal(
      'fetch',
      fakeApplication(async (url: string) => {
        const path = ticketPath.exec(url)
        asked.push(path ? path[1] : 'send')
        if (!path) {
          if (step === 'announce-first') {
            done = true
            FakeStream.last?.announce(ticket)
          }
          return new Response(JSON.stringify({ ticket }), { status: 202, headers: { 'X-Ticket': ticket } })
        }
        if (path[1] === 'cancel') return new Response(null, { status: 204 })
        return done ? new Response('{"answer":42}', { status: 200 }) : new Response('{}', { status: 202 })
      }).fetch,
    )
    const abort = new AbortController()
    const answer = invoke('send_message', { message: '{}' }, { signal: abort.signal })
    // The page proves the application first, then sends.
    await vi.waitFor(() => expect(asked).toContain('send'))
    // The announcement comes on the event stream, which the page opens once it holds a ticket
    // (after a proof of its own).
    await vi.waitFor(() => expect(FakeStream.last).not.toBeNull())
    await vi.advanceTimersByTimeAsync(0)
    if (step === 'announce-after') {
      done = true
      FakeStream.last?.announce(ticket)
    } else if (step === 'announcement-lost') {
      done = true
      await vi.advanceTimersByTimeAsync(5000)
    } else if (step === 'abort') {
      abort.abort()
    }
    if (step === 'abort') {
      await expect(answer).rejects.toBeDefined()
      expect(asked).toEqual(['send', 'cancel'])
    } else {
      await expect(answer).resolves.toEqual({ answer: 42 })
      expect(asked.filter((a) => a === 'answer')).toHaveLength(1)
    }
    vi.useRealTimers()
  })

  // The application drops the uncollected answers of a page whose stream has gone: the page
  // names itself the same way on its stream and on the commands it collects later.
  it('names the page on its stream and its commands alike', async () => {
    let page: string | null = null
    vi.stubGlobal(
      'fetch',
      fakeApplication(async (url: string, init: RequestInit) => {
        if (!ticketPath.test(url)) {
          page = (init.headers as Record<string, string>)['X-Page'] ?? null
          return new Response('{"ticket":"t1"}', { status: 202, headers: { 'X-Ticket': 't1' } })
        }
        return new Response('{"answer":1}', { status: 200 })
      }).fetch,
    )
    const answer = invoke('send_message', { message: '{}' })
    await vi.waitFor(() => expect(FakeStream.last).not.toBeNull())
    FakeStream.last?.announce('t1')
    await expect(answer).resolves.toEqual({ answer: 1 })
    expect(page).toMatch(/^[0-9a-f]{32}$/)
    expect(new URL(FakeStream.last?.url ?? '', 'http://127.0.0.1').searchParams.get('page')).toBe(page)
  })
})
