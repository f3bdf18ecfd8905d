import { createHmac, randomBytes } from 'node:crypto'
import { vi } from 'vitest'

// The launch token the tests' pages start with (tests/unit/setup.ts stores it for them).
export const TOKEN = '5e'.repeat(32)

type Route = (url: string, init: RequestInit) => Response | Promise<Response>

export interface FakeApplicationOptions {
  // The token it proves itself with; another one stands for whoever took the address.
  token?: string
  // The address it proves itself for (its own, unless it relays another's proof).
  host?: string
}

function bearer(init: RequestInit | undefined): string {
  const headers = (init?.headers ?? {}) as Record<string, string>
  return (headers.Authorization ?? '').replace(/^Bearer /, '')
}

// Stands in for the application at the page's address, as fetch sees it: answers the page's
// hello with the application's proof, admits only the keys it derived, hands out event-stream
// tickets, and leaves every other admitted request to `route`. `seen` keeps every request.
export function fakeApplication(route: Route, options: FakeApplicationOptions = {}) {
  const token = options.token ?? TOKEN
  const keys = new Set<string>()
  const seen: Array<{ url: string; init: RequestInit }> = []
  const fetch = vi.fn(async (url: string, init: RequestInit = {}) => {
    seen.push({ url, init })
    if (url === '/ipc/session/hello') {
      const asked = JSON.parse(String(init.body)) as { nonce: string }
      const own = randomBytes(32).toString('hex')
      const host = options.host ?? location.host
      const mac = (role: string) => createHmac('sha256', token).update(`${role}|${host}|${asked.nonce}|${own}`).digest('hex')
      keys.add(`${asked.nonce}.${own}.${mac('velk-page')}`)
      return new Response(JSON.stringify({ nonce: own, proof: mac('velk-core') }), { status: 200 })
    }
    if (!keys.has(bearer(init))) return new Response('{"error":"Missing or wrong token"}', { status: 401 })
    if (url === '/ipc/session/stream') return new Response(JSON.stringify({ ticket: randomBytes(16).toString('hex') }))
    return route(url, init)
  })
  // The application forgets the keys it gave (it was restarted and kept its address).
  const forget = () => keys.clear()
  return { fetch, seen, forget }
}

// Everything the page sent, as one text: its addresses, headers and bodies.
export function sentText(seen: Array<{ url: string; init: RequestInit }>): string {
  return seen.map(({ url, init }) => `${url} ${JSON.stringify(init.headers ?? {})} ${String(init.body ?? '')}`).join('\n')
}
