// Domains the core answers itself: sent at once. Every other domain belongs to an extension
// and waits until the extensions are ready.
export const CORE_DOMAINS: ReadonlySet<string> = new Set([
  'auth', 'code', 'repo', 'sync', 'branch', 'context', 'user', 'intent', 'intent-block', 'recent',
  'claude-code', 'decision', 'feature', 'evolutionTrack', 'lessons', 'search', 'inference',
  'settings-hook', 'capture-thoughts', 'pre-edit-check', 'stop-collision', 'pinboard', 'project-group',
])

export const READY_TIMEOUT_MS = 15_000

// How long the page waits for the answer of one request before it gives up with a message (and
// aborts it, so that the core drops it if it has not run). The core ends a cloud call after
// 40 s, within this wait, so the page hears why a call failed; this bounds everything else.
export const REQUEST_TIMEOUT_MS = 45_000
// Builds run language-model work block by block and may take long; they still end.
export const BUILD_TIMEOUT_MS = 30 * 60_000
const BUILDS: ReadonlySet<string> = new Set([
  'feature/update', 'feature/rebuild', 'evolutionTrack/extend', 'evolutionTrack/rebuild', 'pinboard/gen-subject',
  'code/add', 'recent/select',
])

export function requestLimit(domain: string, action: string): number {
  if (domain === 'inference' || domain === 'claude-code' || BUILDS.has(`${domain}/${action}`)) return BUILD_TIMEOUT_MS
  return REQUEST_TIMEOUT_MS
}
