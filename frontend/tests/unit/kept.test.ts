import { describe, expect, it, vi } from 'vitest'
import { kept, loadKept } from '../../src/shell/kept'

// What the page keeps for the user lives in the application: the page reads it once, then
// sends each change, in the order made.
describe('what the page keeps', () => {
  it('takes the keys it keeps from the application and sends every change in order', async () => {
    const sent: Array<[string, unknown]> = []
    let release: () => void = () => {}
    const first = new Promise<void>((r) => (release = r))
    const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
      if (command === 'page_kept_get') return { 'velk-theme': 'starcity', welcomeStep: '3', 'other-key': 'x', 'velk.features.view': 7 }
      sent.push([String(args?.key), args?.value])
      // The first change is slow to be answered: the next waits for it.
      if (sent.length === 1) await first
      return null
    }) as unknown as <T>(command: string, args?: Record<string, unknown>) => Promise<T>
    await loadKept(invoke)
    expect(kept.getItem('velk-theme')).toBe('starcity')
    expect(kept.getItem('welcomeStep')).toBe('3')
    expect(kept.getItem('other-key')).toBeNull()
    expect(kept.getItem('velk.features.view')).toBeNull()

    kept.setItem('welcomeStep', '4')
    kept.setItem('welcomeStep', '5')
    kept.setItem('velk-theme', 'starcity')
    kept.removeItem('welcomeStep')
    kept.removeItem('welcomeCompleted')
    expect(kept.getItem('welcomeStep')).toBeNull()
    await Promise.resolve()
    expect(sent).toEqual([['welcomeStep', '4']])
    release()
    await vi.waitFor(() => expect(sent).toHaveLength(3))
    // Nothing for a value already kept or a key never kept.
    expect(sent).toEqual([['welcomeStep', '4'], ['welcomeStep', '5'], ['welcomeStep', null]])
    expect(() => kept.setItem('velk-ipc-token', 'x')).toThrow(/not a key the page keeps/)
  })

  // The page follows the core's events while it still waits for what the application keeps:
  // a language an editor chose meanwhile is newer than the stored one.
  it('keeps a change made before the stored values came, and sends it once they have', async () => {
    vi.resetModules()
    const fresh = await import('../../src/shell/kept')
    const sent: Array<[string, unknown]> = []
    let answer: (stored: Record<string, string>) => void = () => {}
    const invoke = vi.fn((command: string, args?: Record<string, unknown>) => {
      if (command === 'page_kept_get') return new Promise((r) => (answer = r))
      sent.push([String(args?.key), args?.value])
      return Promise.resolve(null)
    }) as unknown as <T>(command: string, args?: Record<string, unknown>) => Promise<T>
    const loading = fresh.loadKept(invoke)
    fresh.kept.setItem('velk-preferred-language', 'ja')
    fresh.kept.removeItem('welcomeStep')
    answer({ 'velk-preferred-language': 'de', 'velk-theme': 'starcity', welcomeStep: '2' })
    await loading
    expect(fresh.kept.getItem('velk-preferred-language')).toBe('ja')
    expect(fresh.kept.getItem('velk-theme')).toBe('starcity')
    expect(fresh.kept.getItem('welcomeStep')).toBeNull()
    await vi.waitFor(() => expect(sent).toEqual([['velk-preferred-language', 'ja'], ['welcomeStep', null]]))
  })
})
