import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { invoke, watchLink } from '../../src/shell/ipc'
import { TOKEN, fakeApplication, sentText } from './application'

// The page trusts only the application it was opened from. Whoever answers at its address must
// prove itself before the page sends anything, and what the page sends is worth nothing to
// anyone else: never the launch token, in no address, header or body.
class FakeStream {
  static all: FakeStream[] = []
  closed = false
  onopen: (() => void) | null = null
  onerror: (() => void) | null = null
  onmessage: ((m: { data: string }) => void) | null = null
  constructor(readonly url: string) {
    FakeStream.all.push(this)
  }
  close() {
    this.closed = true
  }
}

const OTHER_TOKEN = 'a1'.repeat(32)
const TYPED = 'sk-typed-into-settings'

describe('the page and whoever answers at its address', () => {
  beforeAll(() => vi.stubGlobal('EventSource', FakeStream))
  afterEach(() => {
    vi.stubGlobal('EventSource', FakeStream)
  })

  it.each([
    ['proves itself with another token (the next run, or a program that took the port)', { token: OTHER_TOKEN }],
    ["relays the application's proof from another port", { host: '127.0.0.1:1' }],
  ])('one that %s gets no command and nothing typed', async (_name, options) => {
    const routed: string[] = []
    const squatter = fakeApplication((url) => {
      routed.push(url)
      return new Response('null')
    }, options)
    vi.stubGlobal('fetch', squatter.fetch)
    const seen: string[] = []
    const stop = watchLink((link) => seen.push(link))
    await expect(invoke('quorrel_save_api_key', { key: TYPED })).rejects.toMatchObject({ kind: 'stopped' })
    stop()
    expect(routed).toEqual([])
    expect(squatter.seen.map((r) => r.url)).toEqual(['/ipc/session/hello'])
    const sent = sentText(squatter.seen)
    expect(sent).not.toContain(TOKEN)
    expect(sent).not.toContain(TYPED)
    expect(seen).toContain('foreign')
  })

  it.each([
    ['a refusal', () => new Response('{"error":"no"}', { status: 404 })],
    ['no proof', () => new Response(JSON.stringify({ nonce: 'ab'.repeat(32) }))],
    ['a proof of the wrong form', () => new Response(JSON.stringify({ nonce: 'xyz', proof: 'ab' }))],
  ])('an answer to the hello with %s ends there', async (_name, answer) => {
    const asked: string[] = []
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        asked.push(url)
        return answer()
      }),
    )
    await expect(invoke('get_extensions_ready')).rejects.toMatchObject({ kind: 'stopped' })
    expect(asked).toEqual(['/ipc/session/hello'])
  })

  it('the application that proves itself gets the command, with a key of this connection and never the token', async () => {
    const app = fakeApplication(async (url, init) => new Response(JSON.stringify({ url, body: String(init.body) })))
    vi.stubGlobal('fetch', app.fetch)
    await expect(invoke('quorrel_save_api_key', { key: TYPED })).resolves.toEqual({
      url: '/ipc/quorrel_save_api_key',
      body: JSON.stringify({ key: TYPED }),
    })
    expect(sentText(app.seen)).not.toContain(TOKEN)
    // The hello carries the page's nonce and nothing else.
    expect(Object.keys(JSON.parse(String(app.seen[0].init.body)))).toEqual(['nonce'])
  })

  it('a restarted application that kept its address is asked again, and the command goes through once', async () => {
    let calls = 0
    const app = fakeApplication(() => {
      calls++
      return new Response('true')
    })
    vi.stubGlobal('fetch', app.fetch)
    await expect(invoke('get_extensions_ready')).resolves.toBe(true)
    app.forget()
    await expect(invoke('get_extensions_ready')).resolves.toBe(true)
    expect(calls).toBe(2)
    expect(app.seen.filter((r) => r.url === '/ipc/session/hello')).toHaveLength(2)
  })

  it.each([
    ['its fragment', (t: string) => `/login#token=${t}`],
    ['its query', (t: string) => `/login?token=${t}`],
  ])('the first load takes the token from %s and drops it from the address', async (_name, address) => {
    vi.resetModules()
    sessionStorage.clear()
    history.replaceState(null, '', address(TOKEN))
    const fresh = await import('../../src/shell/ipc')
    expect(fresh.launchToken()).toBe(TOKEN)
    expect(location.href).not.toContain(TOKEN)
    expect(location.pathname).toBe('/login')
    expect(sessionStorage.getItem('velk-ipc-token')).toBe(TOKEN)
  })

  it("the event stream's address holds a ticket; a broken stream is not reopened by the browser but after a new proof", async () => {
    vi.useFakeTimers({ toFake: ['setTimeout'] })
    const app = fakeApplication(() => new Response('null'))
    vi.stubGlobal('fetch', app.fetch)
    const { listen } = await import('../../src/shell/ipc')
    await listen('some:event', () => {})
    await vi.waitFor(() => expect(FakeStream.all.length).toBeGreaterThan(0))
    const first = FakeStream.all.at(-1)!
    expect(first.url).toMatch(/^\/ipc\/events\?ticket=[0-9a-f]+&page=[0-9a-f]+$/)
    const hellos = () => app.seen.filter((r) => r.url === '/ipc/session/hello').length
    const before = hellos()
    first.onerror?.()
    expect(first.closed).toBe(true)
    await vi.waitFor(() => expect(hellos()).toBe(before + 1))
    await vi.waitFor(
      async () => {
        await vi.advanceTimersByTimeAsync(500)
        expect(FakeStream.all.at(-1)).not.toBe(first)
      },
      { timeout: 10_000 },
    )
    expect(FakeStream.all.at(-1)!.url).not.toBe(first.url)
    expect(sentText(app.seen)).not.toContain(TOKEN)
    vi.useRealTimers()
  })

  // Only an open event stream shows that the application is still there: it breaks the moment
  // the application goes. The application here proved itself again after its stream broke (a
  // restart that kept the address) and answered a command, then stopped before the page opened
  // its stream again; another program took the address at once.
  it('a key proven while no stream is open is not sent on: whoever takes the address meanwhile gets nothing but a hello', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout'] })
    vi.resetModules()
    const fresh = await import('../../src/shell/ipc')
    const app = fakeApplication(() => new Response('true'))
    vi.stubGlobal('fetch', app.fetch)
    const before = FakeStream.all.length
    await fresh.listen('some:event', () => {})
    await vi.waitFor(() => expect(FakeStream.all.length).toBe(before + 1))
    const stream = FakeStream.all.at(-1)!
    stream.onopen?.()
    stream.onerror?.()
    await expect(fresh.invoke('get_extensions_ready')).resolves.toBe(true)

    const squatter: Array<{ url: string; init: RequestInit }> = []
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init: RequestInit = {}) => {
        squatter.push({ url, init })
        if (url === '/ipc/session/hello') return new Response(JSON.stringify({ nonce: 'ab'.repeat(32), proof: 'cd'.repeat(32) }))
        if (url === '/ipc/session/stream') return new Response(JSON.stringify({ ticket: 'ef'.repeat(16) }))
        return new Response('true')
      }),
    )
    const links: string[] = []
    const stop = fresh.watchLink((link) => links.push(link))
    const streams = FakeStream.all.length
    await expect(fresh.invoke('quorrel_save_api_key', { key: TYPED })).rejects.toMatchObject({ kind: 'stopped' })
    // The page's own attempt to open its stream again.
    await vi.advanceTimersByTimeAsync(5000)
    for (const opened of FakeStream.all.slice(streams)) opened.onopen?.()
    stop()
    vi.useRealTimers()
    expect(squatter.map((r) => r.url).filter((url) => url !== '/ipc/session/hello')).toEqual([])
    expect(sentText(squatter)).not.toContain(TYPED)
    expect(FakeStream.all.length).toBe(streams)
    expect(links).not.toContain('open')
    expect(links).toContain('foreign')
  })
})
