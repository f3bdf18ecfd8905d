import { createRouter, createWebHistory, type RouteRecordRaw, type Router, type RouterHistory } from 'vue-router'
import { useUserStore, type Tokens, type User } from '../stores/user'
import { OPEN_ROUTES } from './open'

export const routes: RouteRecordRaw[] = [
  // Every screen is loaded when first shown: the sign-in screen needs none of the others.
  { path: '/', name: 'home', component: () => import('../views/Home.vue') },
  { path: '/project', name: 'project', component: () => import('../views/Project.vue') },
  { path: '/dashboard', name: 'dashboard', component: () => import('../views/Project.vue') },
  { path: '/orchestration', name: 'orchestration', component: () => import('../views/Orchestration.vue') },
  { path: '/about', name: 'about', component: () => import('../views/About.vue') },
  { path: '/login', name: 'login', component: () => import('../views/Login.vue') },
  { path: '/logout', name: 'logout', component: () => import('../views/Logout.vue') },
  { path: '/profile', name: 'profile', component: () => import('../views/Profile.vue') },
  { path: '/settings', name: 'settings', component: () => import('../views/Settings.vue') },
  { path: '/bugs', name: 'bugs', component: () => import('../views/BugReporting.vue') },
  { path: '/privacy', name: 'privacy', component: () => import('../views/Privacy.vue') },
]

interface AuthInfo {
  authenticated?: boolean
  user?: User
  tokens?: Tokens
}

export type AuthInfoSource = () => Promise<AuthInfo | null | undefined>

// The first guarded navigation of a page load asks the core who is signed in; later ones only
// look at UserStore. An answer asked for as the page started (`early`) serves the page's first
// navigation only: after an open screen the user may have signed in meanwhile.
export function installGuard(router: Router, authInfo: AuthInfoSource, early?: ReturnType<AuthInfoSource>): void {
  let asked = false
  let initial = true
  router.beforeEach(async (to) => {
    const first = initial
    initial = false
    if (typeof to.name === 'string' && OPEN_ROUTES.has(to.name)) return true
    const users = useUserStore()
    if (!asked) {
      asked = true
      try {
        const info = await (first && early ? early : authInfo())
        if (info?.authenticated && info.user && info.tokens) {
          users.setAuth(info.user, info.tokens)
          return true
        }
      } catch (e) {
        console.warn('[router] auth info failed:', e)
      }
      return { name: 'login' }
    }
    return users.user ? true : { name: 'login' }
  })
}

export function createAppRouter(authInfo: AuthInfoSource, history: RouterHistory = createWebHistory(), early?: ReturnType<AuthInfoSource>): Router {
  const router = createRouter({ history, routes })
  installGuard(router, authInfo, early)
  return router
}

// A page opened at a screen's own address (a reload) is most likely signed in: that screen's
// files are fetched while the core says who is signed in, and the answer is true. A start at
// the home address most likely leads to sign-in, whose files main.ts fetches: nothing here.
export function fetchScreen(router: Router, path: string): boolean {
  const { matched, name } = router.resolve(path)
  if (name === 'home' || name === 'login' || matched.length === 0) return false
  for (const record of matched) {
    // A screen not fetched yet is a function that imports it.
    const load = record.components?.default
    if (typeof load === 'function') void Promise.resolve((load as () => unknown)()).catch(() => undefined)
  }
  return true
}
