import type { PageState } from '../bridge/bridge'
import { useAppState } from './app'
import { useUserStore, type Tokens, type User } from './user'
import { useBranchesStore, useGuidelinesStore, useLineContextStore, usePeersStore, useProjectStore, type Project } from './project'
import { usePresenceStore } from './presence'
import { useProgressStore } from './progress'
import { useIntentStore } from './intent'
import { useFeatureStore } from './feature'
import { t } from '../i18n'
import { forgetSession } from './session'

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function progress(action: string, d: Record<string, unknown>): void {
  const store = useProgressStore()
  const taskId = typeof d.taskId === 'string' ? d.taskId : ''
  if (!taskId) return
  const fields = {
    extensionId: d.extensionId as string | undefined,
    title: d.title as string | undefined,
    status: d.status as string | undefined,
    statusMessage: d.statusMessage as string | undefined,
    progress: d.progress as number | undefined,
    currentStep: d.currentStep as number | undefined,
    totalSteps: d.totalSteps as number | undefined,
    details: isObject(d.details) ? d.details : undefined,
    error: d.error as string | undefined,
    autoClose: d.autoClose as boolean | undefined,
    autoCloseDelay: d.autoCloseDelay as number | undefined,
  }
  if (action === 'started') store.start(taskId, fields)
  else if (action === 'progress') store.update(taskId, fields)
  else if (action === 'error') store.fail(taskId, fields)
  else if (action === 'complete') {
    const details = fields.details
    if (details?.awaitingConfirmation) {
      Object.assign(fields, {
        awaitingConfirmation: true,
        pendingKey: details.pendingKey as string | undefined,
        actionLabel: 'Proceed',
        actionDomain: 'i18n',
        actionType: 'proceed-translation',
      })
    }
    store.complete(taskId, fields)
  }
}

// The stores as the bridge changes them; each call reaches the page's current stores.
export function pageState(): PageState {
  return {
    events: [
      ['tovik:connected', (p) => isObject(p) && usePresenceStore().connected(p.quvId, p.clientType)],
      ['tovik:disconnected', (p) => isObject(p) && usePresenceStore().disconnected(p.quvId)],
      ['context:current-line', (p) => {
        if (isObject(p) && 'assigned' in p) useLineContextStore().setCurrentLine(p)
      }],
      ['quorrel:intent:changed', (p) => isObject(p) && void useIntentStore().intentChanged(p)],
      ['quorrel:decision:changed', (p) => useIntentStore().decisionChanged(p)],
      ['quorrel:lock:changed', (p) => isObject(p) && void useIntentStore().lockChanged(p)],
      ['quorrel:feature:changed', (p) => isObject(p) && useFeatureStore().changed(p)],
      ['quorrel:orchestration:event', (p) => isObject(p) && useIntentStore().orchestrationEvent(p)],
      ['inference:progress', (p) => isObject(p) && useProgressStore().inference(p)],
      ['quorrel:recent:changed', () => void useAppState().recentChanges++],
      // The core ran out of file watches: the user can raise the setting it names.
      ['quorrel:watch:limit', (p) => {
        if (!isObject(p)) return
        const setting = typeof p.setting === 'string' && p.setting ? p.setting : 'fs.inotify.max_user_watches'
        const where = typeof p.root === 'string' && p.root ? p.root : typeof p.path === 'string' ? p.path : ''
        useAppState().notify({ severity: 'warn', summary: t('frame.watchLimit'), detail: t('frame.watchLimitDetail', { root: where, setting }) })
      }],
    ],
    coreStopped: (stopped, foreign = false) => {
      const app = useAppState()
      app.coreStopped = stopped
      app.coreForeign = stopped && foreign
    },
    notify: (notice) => void useAppState().notify(notice),
    clientsConnected: (list) => usePresenceStore().fill(list),
    setQuv: (quv) => void (useAppState().quv = quv),

    apply(domain, action, data) {
      const key = `${domain}:${action}`
      const d = isObject(data) ? data : {}
      if (key === 'signal:signal:processing') useProjectStore().startProcessing(d.operation, d.fpath)
      else if (key === 'signal:signal:done') useProjectStore().doneProcessing()
      else if (key === 'code:context:select-lines') {
        const line = useLineContextStore()
        if ('assigned' in d) line.setCurrentLine(d)
        line.rel = data
        const guidelines = useGuidelinesStore()
        guidelines.guidelines = guidelines.forFile(d.activePath ?? d.fpath)
      } else if (key === 'code:branch:list') {
        useBranchesStore().branches = Array.isArray(data) ? data : Array.isArray(d.branches) ? d.branches : []
        return 'stop'
      } else if (key === 'ostrel:notification') {
        useAppState().notify({
          severity: (d.severity as 'info') ?? 'info',
          summary: typeof d.summary === 'string' ? d.summary : 'Notification',
          detail: typeof d.detail === 'string' ? d.detail : undefined,
          life: typeof d.life === 'number' ? d.life : 5000,
        })
      } else if (key === 'ostrel:message') {
        const m = d.message
        if (isObject(m) && m.type === 'guidelines' && isObject(m.guidelines)) useGuidelinesStore().remember(m.guidelines)
      } else if (domain === 'extension-progress') {
        progress(action, d)
      }
      return 'go'
    },

    languageChosen: (code) => void useUserStore().setPreferredLanguage(code),
    signedIn: () => !!useUserStore().user,
    currentUser: () => useUserStore().user,
    signIn: (user, tokens) => useUserStore().setAuth(user as User, tokens as Tokens),
    signOut: forgetSession,

    projectOrigin: () => useProjectStore().project?.origin,
    showProject(p) {
      const project = p as Project
      useProjectStore().project = project
      const peers = usePeersStore()
      peers.peers = Array.isArray(project.users) ? project.users : Array.isArray(project.peers) ? project.peers : []
      peers.activePeer = null
      useBranchesStore().branches = Array.isArray(project.branches) ? project.branches : []
      const guidelines = useGuidelinesStore()
      guidelines.guidelines = guidelines.forFile(project.activePath ?? project.fpath)
    },
    clearProject() {
      useProjectStore().project = null
      const peers = usePeersStore()
      peers.peers = []
      peers.activePeer = null
      useBranchesStore().branches = []
      useGuidelinesStore().guidelines = null
    },
    forgetCurrentLine: () => void (useLineContextStore().currentLine = null),
    forgetCodeGraph: () => void (useLineContextStore().rel = null),
  }
}
