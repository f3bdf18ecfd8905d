// Screens that a signed-out user may open and stay on.
export const OPEN_ROUTES = new Set(['login', 'logout', 'privacy', 'about'])

// Each of these routes' path is its name after a slash.
export const isOpenPath = (path: string): boolean => OPEN_ROUTES.has(path.replace(/^\/+|\/+$/g, ''))
