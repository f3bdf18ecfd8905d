import { useBridge } from '../bridge/instance'
import { shell } from '../shell/ipc'
import { t } from '../i18n'
import { useAppState } from '../stores/app'

interface LogoutReply {
  warning?: { velkCodeDir?: string; failed?: number }
  cloudNotified?: boolean
  cloudError?: string
  cloudErrorKind?: string
}

// Why the service was not told: out of reach, silent, or failing.
function localBody(kind: string | undefined): string {
  if (kind === 'timeout') return t('logout.localBodySilent')
  if (kind === 'broken' || kind === 'busy' || kind === 'refused') return t('logout.localBodyFailing')
  return t('logout.localBody')
}

// The user's own sign-out, from the profile or the sign-out address: the core ends the session
// at once and answers once its service was told (or could not be, within a few seconds); then
// the page ends its own. A failed command ends the page's session all the same: a user on a
// shared machine must not stay signed in here.
export async function signOut(): Promise<void> {
  const app = useAppState()
  let reply: LogoutReply | null = null
  // The core ends the session at once: the header stops naming the user while its service is told.
  app.signingOut = true
  try {
    reply = await shell.invoke<LogoutReply>('quorrel_logout')
  } catch (e) {
    console.error('[session] sign-out failed:', e)
    app.notify({
      severity: 'error',
      summary: t('logout.incompleteTitle'),
      detail: t('logout.incompleteBody', { message: e instanceof Error ? e.message : String(e) }),
      life: 10_000,
    })
  }
  useBridge().endSession()
  app.signingOut = false
  if (reply?.cloudNotified === false) {
    app.notify({ severity: 'warn', summary: t('logout.localTitle'), detail: localBody(reply.cloudErrorKind), life: 10_000 })
  }
  // Only when the wipe left something behind (a warning without counts is taken as such).
  const warning = reply?.warning
  if (warning && !(typeof warning.failed === 'number' && warning.failed === 0)) {
    app.notify({
      severity: 'warn',
      summary: t('logout.dataResidualTitle'),
      detail: t('logout.dataResidualBody', { path: warning.velkCodeDir ?? '' }),
    })
  }
}
