import { isTypingTarget } from './keys'

// Screens that are forms: an editor switching project never takes the user away from them.
const FORM_SCREENS = new Set(['/settings', '/profile', '/bugs'])

// Whether the project screen opens when the editor makes another project current: on a change
// of origin, or from the home screen, unless the user is on the project screen already, on a
// form, or typing in a field anywhere.
export function opensProjectOnSwitch(path: string, originChanged: boolean, focused: Element | null): boolean {
  if (path === '/project') return false
  if (!originChanged && path !== '/') return false
  if (FORM_SCREENS.has(path)) return false
  return !isTypingTarget(focused)
}
