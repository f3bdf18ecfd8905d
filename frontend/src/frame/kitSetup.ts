import type { App } from 'vue'
import PrimeVue from 'primevue/config'
import ToastService from 'primevue/toastservice'
import Aura from '@primeuix/themes/aura'

export { default as Toast } from 'primevue/toast'

// The page's security policy admits injected styles only with the nonce the shell put here.
function cspNonce(): string | undefined {
  // Browsers hide the attribute once a policy is in force; the property keeps the value.
  const meta = document.querySelector<HTMLMetaElement>('meta[property="csp-nonce"]')
  return meta?.nonce || meta?.getAttribute('nonce') || undefined
}

export function installKit(app: App): void {
  app.use(PrimeVue, { theme: { preset: Aura, options: { darkModeSelector: '.vk-dark' } }, csp: { nonce: cspNonce() } })
  app.use(ToastService)
}
