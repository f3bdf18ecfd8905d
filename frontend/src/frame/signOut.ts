import { useBridge } from '../bridge/instance'
import { shell } from '../shell/ipc'
import { t } from '../i18n'
import { useAppState } from '../stores/app'

interface LogoutReply {
  warning?: { velkCodeDir?: string; failed?: number }
  cloudNotified?: boolean
  cloudError?: string
}

// The user's own sign-out, from the profile or the sign-out address: the core ends the session
// at once and answers once its service was told (or could not be, within a few seconds); then
// the page ends its own. A failed command ends the page's session all the same: a user on a
// shared machine must not stay signed in here.
export async function signOut(): Promise<void> {
  const app = useAppState()
  let reply: LogoutReply | null = null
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
  if (reply?.cloudNotified === false) {
    app.notify({ severity: 'warn', summary: t('logout.localTitle'), detail: t('logout.localBody'), life: 10_000 })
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
