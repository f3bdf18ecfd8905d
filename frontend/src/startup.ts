import type { Router } from 'vue-router'
import { useBridge } from './bridge/instance'
import { activeLocale, isLocale, switchLocale } from './i18n'
import { shell } from './shell/ipc'
import { useUserStore } from './stores/user'
import { useRecentProjectsStore } from './stores/recent'
import { attachExtensionRouter, useExtensionUiStore } from './stores/extensionUi'
import { useIntentStore } from './stores/intent'
import { startUpdateChecks } from './update'
import { kept } from './shell/kept'

const WELCOME_KEYS = ['welcomeCompleted', 'welcomeStep']

function forgetWelcome() {
  for (const key of WELCOME_KEYS) {
    try {
      kept.removeItem(key)
    } catch {
      // Nothing to forget without storage.
    }
  }
}

// Signed in, with recent projects, on the home route: when any project has active intents the
// page opens on the orchestration view instead.
async function maybeOpenOrchestration(router: Router) {
  const recent = useRecentProjectsStore()
  await recent.load()
  if (recent.projects.length === 0 || router.currentRoute.value.name !== 'home') return
  try {
    const reply = await useBridge().request<{ projects?: Array<{ activeIntents?: unknown[] }> }>('intent', 'get-active-multi', {})
    const any = (reply?.projects ?? []).some((p) => Array.isArray(p.activeIntents) && p.activeIntents.length > 0)
    if (any) await router.replace({ name: 'orchestration' })
  } catch (e) {
    console.warn('[startup] active intents failed:', e)
  }
}

// The language the application keeps for the user. One chosen while it was asked for (in the
// menu, or by an editor) is the user's latest word: the stored one does not put the page back.
async function takeStoredLanguage(): Promise<void> {
  const users = useUserStore()
  const initial = activeLocale.value
  const preferred = users.preferredLanguage
  const chosenMeanwhile = () => activeLocale.value !== initial || users.preferredLanguage !== preferred
  try {
    const language = await shell.invoke<string>('quorrel_get_initial_language')
    if (chosenMeanwhile()) return
    if (language !== initial && isLocale(language)) {
      await switchLocale(language)
      users.setPreferredLanguage(language)
    } else if (typeof language === 'string' && language !== '') {
      users.preferredLanguage = language
    }
  } catch (e) {
    console.warn('[startup] initial language failed:', e)
    if (!chosenMeanwhile()) users.preferredLanguage = initial
  }
}

// Who is signed in, as the core's engine has it: a signed-out page forgets the welcome guide's
// place, a signed-in one may open on the orchestration view. The answer may send the page to
// sign-in, which depends on the screen the page opened on.
async function followSignIn(router: Router): Promise<void> {
  await router.isReady().catch(() => undefined)
  try {
    const info = await useBridge().request<{ user?: unknown }>('auth', 'info')
    if (!info?.user) forgetWelcome()
    else await maybeOpenOrchestration(router)
  } catch (e) {
    console.warn('[startup] auth info failed:', e)
    forgetWelcome()
  }
}

export async function startPage(router: Router): Promise<void> {
  const bridge = useBridge()
  const users = useUserStore()
  await bridge.init()

  users.onLanguageChange(() => void useIntentStore().languageChanged())

  // Extension screens load once the extensions are ready; later ones on their registration.
  attachExtensionRouter(router)
  void bridge.extensionsReady().then(async () => {
    const extensions = useExtensionUiStore()
    await extensions.loadAllExtensionUIs()
    await extensions.startListeningForExtensions()
  })

  // Neither waits for the other.
  await Promise.all([followSignIn(router), takeStoredLanguage()])
  startUpdateChecks(shell)
}
