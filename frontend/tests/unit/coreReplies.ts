// What the core answers to each request the page sends: the keys of the reply data, recorded
// from the core by the C++ test PageReplies (core-replies.json; "*" where the reply is the
// cloud's answer passed on). Every reply a fake core gives in these tests is checked against
// it, so that no test fakes a reply the core never sends.
import { CORE_DOMAINS } from '../../src/bridge/domains'
import record from './core-replies.json'

export const CORE_REPLIES: Readonly<Record<string, readonly string[]>> = record

const found: string[] = []

// Notes every key of `data` that the core never answers to `domain/action`.
export function checkFakeReply(domain: string, action: string, data: unknown): void {
  if (data === null || typeof data !== 'object' || Array.isArray(data)) return
  const name = `${domain}/${action}`
  const keys = CORE_REPLIES[name]
  if (!keys) {
    // Another domain is an extension's, whose replies are its own.
    if (CORE_DOMAINS.has(domain)) found.push(`${name}: the core's replies to it are not recorded`)
    return
  }
  if (keys.includes('*')) return
  const unknown = Object.keys(data).filter((k) => !keys.includes(k))
  if (unknown.length > 0) found.push(`${name}: the core never answers ${unknown.join(', ')} (it answers ${keys.join(', ')})`)
}

// The replies faked since the last call that the core never gives, forgotten once told.
export function takeFakeReplyFaults(): string[] {
  return found.splice(0)
}
