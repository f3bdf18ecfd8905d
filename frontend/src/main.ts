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
import { createAppRouter, type AuthInfoSource } from './router'
import { useKit } from './frame/kit'
import { followScreens } from './frame/screen'
import { invoke, launchToken, removeServiceWorkers, shell } from './shell/ipc'
import { useAppState } from './stores/app'
import { pageState } from './stores/pageState'
import { useThemeStore } from './stores/theme'
import { useUserStore } from './stores/user'

// Opened without its token (an address typed or copied without it): nothing here can reach the
// application, so the page says only where to open it from.
function showWhereToOpen(): void {
  const text = document.createElement('p')
  text.setAttribute('role', 'alert')
  text.setAttribute('data-test', 'open-from-app')
  text.className = 'vk-open-from-app'
  text.textContent = t('health.openFromApp')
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
  const app = createApp(App)
  app.config.errorHandler = (err, instance) => {
    console.error(`[app] error in ${instance?.$options.name ?? instance?.$options.__name ?? 'component'}:`, err, (err as Error)?.stack)
  }
  const pinia = createPinia()
  app.use(pinia)
  useAppState().attachKitLoader(() => useKit(app))

  await switchLocale(initialLocale(navigator.language))
  useThemeStore().loadTheme()
  useUserStore().loadPreferredLanguage()
  document.documentElement.classList.add('vk-dark')

  const router = createAppRouter(() => invoke('quorrel_get_auth_info'), undefined, authInfo)
  setBridge(
    new IpcBridge({
      shell,
      page: pageState(),
      navigate: (path) => void router.push(path),
      currentPath: () => router.currentRoute.value.path,
      translate: (key) => t(key),
      switchLocale: (code) => void switchLocale(code),
    }),
  )
  followScreens(router)
  // Only the bug report's form is built of the component kit; the other screens are shown
  // without waiting for it (its notices and menus load it when they come), and it loads once the
  // first screen is drawn.
  router.beforeResolve(async (to) => {
    if (to.name === 'bugs') await useKit(app)
  })
  app.use(router)
  app.mount('#app')
  void router.isReady().then(() => requestAnimationFrame(() => setTimeout(() => void useKit(app))))
}

void main()
