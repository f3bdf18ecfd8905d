import { describe, expect, it } from 'vitest'
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { CORE_REPLIES } from './coreReplies'

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '../../src')
// The domains of extensions the page asks; every other domain it sends to is the core's.
const EXTENSION_DOMAINS = new Set(['i18n'])
// An engine request written out in the page's code: the catalogue's send('domain', 'action'
// and the bridge's request('domain', 'action' (with or without a reply type).
const REQUEST = /\b(?:send|request)(?:<[^>()]*>)?\(\s*'([\w-]+)',\s*'([\w:-]+)'/g

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? sources(path) : /\.(ts|vue)$/.test(name) ? [path] : []
  })
}

function pageRequests(): Set<string> {
  const found = new Set<string>()
  for (const file of sources(SRC)) {
    for (const [, domain, action] of readFileSync(file, 'utf8').matchAll(REQUEST)) {
      if (!EXTENSION_DOMAINS.has(domain)) found.add(`${domain}/${action}`)
    }
  }
  return found
}

describe("the core's replies to the page", () => {
  it('are recorded for every request the page sends, and only for those, each with what it holds', () => {
    const sent = pageRequests()
    expect(sent.size).toBeGreaterThan(60)
    expect([...sent].filter((r) => !CORE_REPLIES[r]).sort()).toEqual([])
    expect(Object.keys(CORE_REPLIES).filter((r) => !sent.has(r)).sort()).toEqual([])
    // Keys, or "*" for the cloud's answer passed on: an action that only ever failed was not
    // recorded answering.
    expect(Object.entries(CORE_REPLIES).filter(([, keys]) => keys.length === 0)).toEqual([])
  })
})
