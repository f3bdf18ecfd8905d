import { nextTick } from 'vue'
import type { Router } from 'vue-router'
import { t } from '../i18n'

const PRODUCT = 'Velk Code'

// The screen's name as its heading gives it; the screens whose heading is the product's name
// are named by their place in the header.
function screenName(routeName: unknown, heading: string): string {
  if (heading && heading !== PRODUCT) return heading
  if (routeName === 'home') return t('header.home')
  if (routeName === 'login') return t('header.login')
  return ''
}

// After each navigation: the window's title names the screen, and (after the first) the focus
// moves to the screen's heading, so that a keyboard or screen-reader user starts on the new
// screen rather than on the page's body.
export function followScreens(router: Router, doc: Document = document): void {
  let first = true
  router.afterEach(async (to, from, failure) => {
    if (failure) return
    const moved = !first && to.path !== from.path
    first = false
    await nextTick()
    const main = doc.querySelector<HTMLElement>('main')
    const heading = main?.querySelector<HTMLElement>('h1') ?? null
    const name = screenName(to.name, heading?.textContent?.trim() ?? '')
    doc.title = name ? `${name} – ${PRODUCT}` : PRODUCT
    if (!moved) return
    const target = heading ?? main
    if (!target || target.contains(doc.activeElement)) return
    if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1')
    target.focus({ preventScroll: true })
  })
}
