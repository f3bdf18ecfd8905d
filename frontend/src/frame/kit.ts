import { ref, shallowRef, type App, type Component } from 'vue'

// The component kit and its theme take a large part of the start-up script and a long set-up;
// the sign-in screen uses neither. It is installed once a screen, a menu or a notice needs it.
export const kitReady = ref(false)
// The kit's notice list, for the frame to show once the kit is there.
export const kitToast = shallowRef<Component | null>(null)

const installing = new WeakMap<App, Promise<void>>()

export function useKit(app: App): Promise<void> {
  if (app.config.globalProperties.$primevue) {
    kitReady.value = true
    return Promise.resolve()
  }
  let pending = installing.get(app)
  if (!pending) {
    pending = import('./kitSetup').then(({ installKit, Toast }) => {
      installKit(app)
      kitToast.value = Toast
      kitReady.value = true
    })
    installing.set(app, pending)
  }
  return pending
}
