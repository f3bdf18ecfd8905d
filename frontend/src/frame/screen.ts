import { nextTick, watch } from 'vue'
import type { Router } from 'vue-router'
import { t, version } from '../i18n'

const PRODUCT = 'Velk Code'

// The screen's name as its heading gives it; Home (whose heading is the product's name, or the
// setup guide's welcome) and sign-in are named by their place in the header.
function screenName(routeName: unknown, heading: string): string {
  if (routeName === 'home') return t('header.home')
  if (heading && heading !== PRODUCT) return heading
  if (routeName === 'login') return t('header.login')
  return ''
}

// After each navigation: the window's title names the screen, and (after the first) the focus
// moves to the screen's heading, so that a keyboard or screen-reader user starts on the new
// screen rather than on the page's body.
export function followScreens(router: Router, doc: Document = document): void {
  const nameWindow = (routeName: unknown) => {
    const heading = doc.querySelector<HTMLElement>('main')?.querySelector<HTMLElement>('h1') ?? null
    const name = screenName(routeName, heading?.textContent?.trim() ?? '')
    doc.title = name ? `${name} – ${PRODUCT}` : PRODUCT
  }
  // The title follows the page's language too.
  watch(version, () => nameWindow(router.currentRoute.value.name), { flush: 'post' })
  let first = true
  router.afterEach(async (to, from, failure) => {
    if (failure) return
    const moved = !first && to.path !== from.path
    first = false
    await nextTick()
    nameWindow(to.name)
    const main = doc.querySelector<HTMLElement>('main')
    const heading = main?.querySelector<HTMLElement>('h1') ?? null
    if (!moved) return
    const target = heading ?? main
    if (!target || target.contains(doc.activeElement)) return
    if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1')
    target.focus({ preventScroll: true })
  })
}
