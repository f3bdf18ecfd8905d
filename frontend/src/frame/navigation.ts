import { isTypingTarget } from './keys'

// Screens that are forms: an editor switching project never takes the user away from them.
const FORM_SCREENS = new Set(['/settings', '/profile', '/bugs'])
// Screens that follow the current project themselves: the user stays where they are reading.
const FOLLOWING_SCREENS = new Set(['/', '/orchestration'])

// Whether the project screen opens when the editor makes another project current: on a change
// of origin, unless the user is on the project screen already, on a screen that follows the
// project itself, on a form, or typing in a field anywhere.
export function opensProjectOnSwitch(path: string, originChanged: boolean, focused: Element | null): boolean {
  if (path === '/project' || !originChanged) return false
  if (FORM_SCREENS.has(path) || FOLLOWING_SCREENS.has(path)) return false
  return !isTypingTarget(focused)
}
