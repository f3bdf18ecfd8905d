// Domains the core answers itself: sent at once. Every other domain belongs to an extension
// and waits until the extensions are ready.
export const CORE_DOMAINS: ReadonlySet<string> = new Set([
  'auth', 'code', 'repo', 'sync', 'branch', 'context', 'user', 'intent', 'intent-block', 'recent',
  'claude-code', 'decision', 'feature', 'evolutionTrack', 'lessons', 'search', 'inference',
  'settings-hook', 'capture-thoughts', 'pre-edit-check', 'stop-collision', 'pinboard', 'project-group',
])

export const READY_TIMEOUT_MS = 15_000
