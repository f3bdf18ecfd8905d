// Every engine request the front end sends, by domain. All travel through the bridge.
import { FLAGS } from '../flags'
import { useBridge } from './instance'

type Data = Record<string, unknown>
type Reply = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

function send(domain: string, action: string, data?: Data, timeout?: { ms: number; message: string }): Promise<Reply> {
  return useBridge().request<Reply>(domain, action, data, timeout ? { timeoutMs: timeout.ms, timeoutMessage: timeout.message } : {})
}

function flagged(flag: boolean, domain: string): void {
  if (!flag) throw new Error(`The ${domain} feature is off`)
}

export const auth = {
  info: () => send('auth', 'info'),
}

export const user = {
  setLanguage: (language: string) => send('user', 'set-language', { language }),
  getOrchestrationScope: () => send('user', 'get-orchestration-scope', {}),
  setOrchestrationScope: (scope: string) => send('user', 'set-orchestration-scope', { scope }),
  getAiConfig: () => send('user', 'get-ai-config', {}),
  setAiProvider: (provider: string) => send('user', 'set-ai-provider', { provider }),
  setApiKey: (provider: string, apiKey: string) => send('user', 'set-api-key', { provider, apiKey }),
  getFeatureExtendMode: () => send('user', 'get-feature-extend-mode', {}),
  setFeatureExtendMode: (mode: string, intervalDays?: number) =>
    send('user', 'set-feature-extend-mode', mode === 'debounced' ? { mode, intervalDays: clampInterval(intervalDays) } : { mode }),
}

// Days between feature extensions: rounded and held between 1 and 90; 7 when not a number.
export function clampInterval(days: unknown): number {
  if (typeof days !== 'number' || !Number.isFinite(days)) return 7
  return Math.min(90, Math.max(1, Math.round(days)))
}

export const usage = {
  get: () => send('usage', 'get', {}),
}

export const projectGroup = {
  list: () => send('project-group', 'list', {}),
  create: (name: string) => send('project-group', 'create', { name }),
  rename: (id: string, name: string) => send('project-group', 'rename', { id, name }),
  delete: (id: string) => send('project-group', 'delete', { id }),
  assign: (root: string, groupId: string) => send('project-group', 'assign', { root, groupId }),
  setCurrent: (groupId: string) => send('project-group', 'set-current', { groupId }),
}

export const recent = {
  list: () => send('recent', 'list', {}),
  select: (root: string) => send('recent', 'select', { root }),
  remove: (root: string) => send('recent', 'remove', { root }),
}

export const code = {
  add: (folder: string) => send('code', 'add', { folder }),
  peerSelect: (peer: Data, origin: string) => send('code', 'peer:select', { ...peer, origin }),
  branchSelect: (branch: string, quv: string, root: string, origin: string) =>
    send('code', 'branch:select', { branch: branch.trim(), quv, root, origin }),
  openPeerFile: (filePath: string) => send('code', 'open-peer-file', { filePath }),
}

export const repo = {
  listLocks: (origin: string) => send('repo', 'list-locks', { origin }),
  listLocksMulti: (groupId?: string) => send('repo', 'list-locks-multi', groupId ? { groupId } : {}),
}

export const session = {
  listReferenced: (repoOrigin: string) => send('session', 'list-referenced', { repoOrigin }),
  removeReferenced: (repoOrigin: string, aid: string) => send('session', 'remove-referenced', { repoOrigin, aid }),
}

export const search = {
  workspace: (query: string, scope: { groupId: string } | { origin: string }) =>
    send('search', 'workspace', { query: query.trim(), ...scope }),
}

export const settingsHook = {
  status: () => send('settings-hook', 'status', {}),
  install: () => send('settings-hook', 'install', {}),
}

export const stopCollision = {
  getMode: (repoOrigin: string) => send('stop-collision', 'get-mode', { repoOrigin }),
  setMode: (repoOrigin: string, mode: string) => send('stop-collision', 'set-mode', { repoOrigin, mode }),
}

export const decision = {
  list: (repoOrigin: string, intentId: string) => send('decision', 'list', { repoOrigin, intentId }),
  detail: (repoOrigin: string, decisionId: string) => send('decision', 'detail', { repoOrigin, decisionId }),
}

export const intent = {
  list: (repoOrigin: string) => send('intent', 'list', { repoOrigin }),
  refresh: (repoOrigin: string) => send('intent', 'refresh', { repoOrigin, clearLocal: false }),
  listActive: (repoOrigin: string) => send('intent', 'list-paginated', { repoOrigin, status: 'active', limit: 100, offset: 0 }),
  listHistorical: (repoOrigin: string, offset: number) =>
    send('intent', 'list-paginated', { repoOrigin, limit: 20, offset, excludeStatus: 'active' }),
  getActive: (repoOrigin: string) => send('intent', 'get-active', { repoOrigin }),
  getActiveMulti: (groupId?: string) => send('intent', 'get-active-multi', groupId ? { groupId } : {}),
  get: (id: string, repoOrigin: string) => send('intent', 'get', { id, repoOrigin }),
  getBlocks: (intentId: string, repoOrigin: string) => send('intent', 'get-blocks', { intentId, repoOrigin }),
  listDecisionConflicts: (repoOrigin?: string) => send('intent', 'list-decision-conflicts', repoOrigin ? { repoOrigin } : {}),
  dismissDecisionConflict: (repoOrigin: string, intentId: string) =>
    send('intent', 'dismiss-decision-conflict', { repoOrigin, intentId }),
  resolveParkedDecision: (d: { repoOrigin: string; intentId: string; proposedDecisionId: string; disposition: string; existingDecisionId?: string }) =>
    send('intent', 'resolve-parked-decision', d),
}

export const intentBlock = {
  getDiffDisplay: (repoOrigin: string, depth: number) => send('intent-block', 'get-diff-display', { repoOrigin, depth }),
}

export const feature = {
  count: (origin: string) => send('feature', 'count', { origin }),
  list: (origin: string) => send('feature', 'list', { origin }),
  update: (origin: string) => send('feature', 'update', { origin }),
  rebuild: (origin: string) => send('feature', 'rebuild', { origin }),
  create: (origin: string, fields: Data) => send('feature', 'create', { ...fields, origin }),
  patch: (origin: string, id: string, fields: Data) => send('feature', 'patch', { ...fields, id, origin }),
  merge: (origin: string, id: string, sourceIds: string[]) => send('feature', 'merge', { origin, id, sourceIds }),
  split: (origin: string, id: string, groups: unknown[]) => send('feature', 'split', { origin, id, groups }),
  delete: (origin: string, id: string) => send('feature', 'delete', { origin, id }),
  mutations: (origin: string, id: string) => send('feature', 'mutations', { origin, id }),
}

export const evolutionTrack = {
  count: (origin: string) => (flagged(FLAGS.EVOLUTION, 'evolution'), send('evolutionTrack', 'count', { origin })),
  list: (origin: string) => (flagged(FLAGS.EVOLUTION, 'evolution'), send('evolutionTrack', 'list', { origin })),
  get: (origin: string, id: string, lang: string) => (flagged(FLAGS.EVOLUTION, 'evolution'), send('evolutionTrack', 'get', { origin, id, lang })),
  extend: (origin: string) => (flagged(FLAGS.EVOLUTION, 'evolution'), send('evolutionTrack', 'extend', { origin })),
  rebuild: (origin: string) => (flagged(FLAGS.EVOLUTION, 'evolution'), send('evolutionTrack', 'rebuild', { origin })),
}

export const pinboard = {
  list: () => (flagged(FLAGS.PINBOARD, 'pinboard'), send('pinboard', 'list', {})),
  listStoppedAnswers: () => (flagged(FLAGS.PINBOARD, 'pinboard'), send('pinboard', 'list-stopped-answers', {})),
  pin: (markdown: string, sessionId: string) => (flagged(FLAGS.PINBOARD, 'pinboard'), send('pinboard', 'pin', { markdown, agent: { sessionId } })),
  genSubject: (boardId: string) => (flagged(FLAGS.PINBOARD, 'pinboard'), send('pinboard', 'gen-subject', { boardId })),
  setDone: (boardId: string, nodeId: string, done: boolean) => (flagged(FLAGS.PINBOARD, 'pinboard'), send('pinboard', 'set-done', { boardId, nodeId, done })),
  setDim: (boardId: string, nodeId: string, dimmed: boolean) => (flagged(FLAGS.PINBOARD, 'pinboard'), send('pinboard', 'set-dim', { boardId, nodeId, dimmed })),
  rename: (boardId: string, subject: string) => (flagged(FLAGS.PINBOARD, 'pinboard'), send('pinboard', 'rename', { boardId, subject })),
  unpin: (boardId: string) => (flagged(FLAGS.PINBOARD, 'pinboard'), send('pinboard', 'unpin', { boardId })),
}

export const i18nExtension = {
  translateIntentsBatch: (intents: Data[], targetLang: string, origin: string) =>
    send('i18n', 'translate-intents-batch', { intents, targetLang, origin }, { ms: 300_000, message: 'Translation timed out' }),
  translateIntentMetadata: (d: Data) =>
    send('i18n', 'translate-intent-metadata', d, { ms: 30_000, message: 'Translation timed out — i18n extension may not be active' }),
}
