import { getActivePinia, type Pinia, type StoreGeneric } from 'pinia'
import { useUserStore } from './user'

// The stores that belong to the page rather than to whoever is signed in: notices, the theme,
// the connected editors, the extensions' screens, and the user's language (the sign-in in the
// user store is forgotten). Every other store is the user's.
const PAGE_STORES = new Set(['app', 'theme', 'presence', 'extensionUi', 'user'])

// The end of a session on the page (a sign-out on any road, or another user signing in):
// nothing of one user shows to the next. A store not made yet holds nothing.
export function forgetSession(): void {
  useUserStore().clearAuth()
  const made = (getActivePinia() as (Pinia & { _s?: Map<string, StoreGeneric> }) | undefined)?._s
  for (const [id, store] of made ?? []) {
    if (!PAGE_STORES.has(id)) store.$reset()
  }
}
