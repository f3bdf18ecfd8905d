import './shell/early'
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import 'primeicons/primeicons.css'
import '@fontsource/play/latin-400.css'
import '@fontsource/play/latin-ext-400.css'
import '@fontsource/play/latin-700.css'
import '@fontsource/play/latin-ext-700.css'
import './style.css'

import App from './App.vue'
import { IpcBridge } from './bridge/bridge'
import { setBridge } from './bridge/instance'
import { initialLocale, switchLocale, t } from './i18n'
import { createAppRouter, fetchScreen, type AuthInfoSource } from './router'
import { useKit } from './frame/kit'
import { followScreens } from './frame/screen'
import { CommandError, closeEvents, invoke, launchToken, removeServiceWorkers, shell } from './shell/ipc'
import { loadKept } from './shell/kept'
import { useAppState } from './stores/app'
import { pageState } from './stores/pageState'
import { useThemeStore } from './stores/theme'
import { useUserStore } from './stores/user'

// Opened without its token (an address typed or copied without it), or a tab of a run that has
// ended (reloaded, while another program answers at its address): nothing here can reach the
// application, so the page says only where to open it from, and offers nothing to do.
function showWhereToOpen(why: 'openFromApp' | 'foreign' | 'stopped' = 'openFromApp'): void {
  const text = document.createElement('p')
  text.setAttribute('role', 'alert')
  text.setAttribute('data-test', 'open-from-app')
  text.className = 'vk-open-from-app'
  text.textContent = t(`health.${why}`)
  document.getElementById('app')?.replaceChildren(text)
  document.documentElement.classList.add('vk-dark')
}

async function main() {
  void removeServiceWorkers()
  if (launchToken() === '') {
    await switchLocale(initialLocale(navigator.language))
    showWhereToOpen()
    return
  }
  // Until the core says who is signed in, the sign-in screen is the likely first one: fetch it,
  // and ask who is signed in, while the locale is set up rather than after it.
  void import('./views/Login.vue').catch(() => undefined)
  const authInfo = invoke<Awaited<ReturnType<AuthInfoSource>>>('quorrel_get_auth_info')
  authInfo.catch(() => undefined)
  // The theme and language the user chose, kept by the application.
  const keptLoaded = loadKept(invoke)
  const app = createApp(App)
  app.config.errorHandler = (err, instance) => {
    console.error(`[app] error in ${instance?.$options.name ?? instance?.$options.__name ?? 'component'}:`, err, (err as Error)?.stack)
  }
  const pinia = createPinia()
  app.use(pinia)
  useAppState().attachKitLoader(() => useKit(app))

  const router = createAppRouter(() => invoke('quorrel_get_auth_info'), undefined, authInfo)
  const likelySignedIn = fetchScreen(router, location.pathname)
  const bridge = new IpcBridge({
    shell,
    page: pageState(),
    navigate: (path) => void router.push(path),
    currentPath: () => router.currentRoute.value.path,
    translate: (key) => t(key),
    switchLocale: (code) => void switchLocale(code),
  })
  setBridge(bridge)
  // Signed in, the page follows the core's events while it draws its first screen: the project
  // an editor made current comes on them. Opened at a screen's own address, the event stream is
  // asked for on the same proof as the two questions above; otherwise once the core has said
  // who is signed in. Signed out, the page follows them once its first screen is settled.
  if (likelySignedIn) void bridge.init()
  else void authInfo.then((info) => void (info?.authenticated && info.user && bridge.init()), () => undefined)

  followScreens(router)
  // Only the bug report's form is built of the component kit; the other screens are shown
  // without waiting for it (its notices and menus load it when they come), and it loads once the
  // first screen is drawn.
  router.beforeResolve(async (to) => {
    if (to.name === 'bugs') await useKit(app)
  })
  // A screen whose files did not come (the application stopped since the page opened): the
  // click is answered with why nothing happens.
  router.onError((error) => {
    console.warn('[router] the screen could not be opened:', error)
    useAppState().screenFailed = true
  })
  router.afterEach((_to, _from, failure) => {
    if (!failure) useAppState().screenFailed = false
  })
  // The page is set up, and shows that it is opening, while the core answers; its first screen
  // waits for the theme and language the user chose.
  let choicesTaken: () => void = () => {}
  const choices = new Promise<void>((resolve) => (choicesTaken = resolve))
  router.beforeEach(() => choices)
  await switchLocale(initialLocale(navigator.language))
  document.documentElement.classList.add('vk-dark')
  app.use(router)
  app.mount('#app')

  // The page's first call: whether the application it was opened from answers at all.
  const failure = await keptLoaded
  const foreign = failure instanceof CommandError && failure.status === 0 && failure.kind === 'stopped'
  if (foreign || (failure !== null && !(failure instanceof CommandError))) {
    app.unmount()
    bridge.dispose()
    closeEvents()
    showWhereToOpen(foreign ? 'foreign' : 'stopped')
    return
  }
  useThemeStore().loadTheme()
  useUserStore().loadPreferredLanguage()
  choicesTaken()
  void router.isReady().then(() => requestAnimationFrame(() => setTimeout(() => void useKit(app))))
}

void main()
