import { vi } from 'vitest'
import type { Shell } from '../../src/shell/ipc'
import { IpcBridge, type BridgeHost } from '../../src/bridge/bridge'
import { setBridge } from '../../src/bridge/instance'
import { pageState } from '../../src/stores/pageState'
import { checkFakeReply } from './coreReplies'

type Handler = (args: Record<string, unknown>) => unknown

function parsed(text: unknown): any { // eslint-disable-line @typescript-eslint/no-explicit-any
  try {
    return typeof text === 'string' ? JSON.parse(text) : null
  } catch {
    return null
  }
}

// The reply's data against what the core answers to the request.
function checkSentReply(args: Record<string, unknown>, result: unknown): void {
  const sent = parsed(args.message)
  const reply = parsed(result)
  if (sent && reply && typeof sent.domain === 'string' && typeof sent.action === 'string') {
    checkFakeReply(sent.domain, sent.action, reply.data)
  }
}

// A shell whose commands are scripted per name and whose events the test fires.
export class FakeShell implements Shell {
  commands = new Map<string, Handler>()
  calls: Array<{ command: string; args: Record<string, unknown>; signal?: AbortSignal }> = []
  listeners = new Map<string, Set<(payload: unknown) => void>>()

  on(command: string, handler: Handler): this {
    this.commands.set(command, handler)
    return this
  }

  // Transport tests send made-up data under real actions; every other test's replies must be
  // ones the core gives.
  anyReplyShape = false

  invoke = (async (command: string, args: Record<string, unknown> = {}, options: { signal?: AbortSignal } = {}) => {
    this.calls.push({ command, args, signal: options.signal })
    const handler = this.commands.get(command)
    if (!handler) throw new Error(`Command ${command} not found`)
    const result = await handler(args)
    if (command === 'send_message' && !this.anyReplyShape) checkSentReply(args, result)
    return result
  }) as Shell['invoke']

  listen = (async (event: string, handler: (payload: unknown) => void) => {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set())
    this.listeners.get(event)!.add(handler)
    return () => this.listeners.get(event)?.delete(handler)
  }) as Shell['listen']

  linkWatchers = new Set<(link: 'open' | 'stopped') => void>()
  watchLink = (watcher: (link: 'open' | 'stopped') => void) => {
    this.linkWatchers.add(watcher)
    return () => this.linkWatchers.delete(watcher)
  }
  link(state: 'open' | 'stopped'): void {
    for (const w of this.linkWatchers) w(state)
  }

  fire(event: string, payload: unknown): void {
    for (const h of this.listeners.get(event) ?? []) h(payload)
  }

  // The envelopes sent through send_message.
  sent(): Array<Record<string, any>> {
    return this.calls.filter((c) => c.command === 'send_message').map((c) => JSON.parse(String(c.args.message)))
  }
}

export function makeBridge(shell: FakeShell, overrides: Partial<BridgeHost> = {}) {
  const host: BridgeHost & { navigate: ReturnType<typeof vi.fn> } = {
    shell,
    page: pageState(),
    navigate: vi.fn(),
    currentPath: () => '/',
    translate: (key: string) => `text of ${key}`,
    switchLocale: vi.fn(),
    ...overrides,
  } as never
  const bridge = new IpcBridge(host)
  setBridge(bridge)
  return { bridge, host }
}

export const flush = () => new Promise((r) => setTimeout(r, 0))
