import { activeLocale, t } from '../i18n'

// "Just now", "{n}m ago", "{n}h ago", "{n}d ago", else the locale's short date. Dates and times
// are written the way the page's language writes them.
export function lastAccessText(lastAccessed: number, now: number = Date.now(), locale: string = activeLocale.value): string {
  const d = now - lastAccessed
  const minute = 60_000
  const hour = 60 * minute
  const day = 24 * hour
  if (d < minute) return t('recentProjects.justNow')
  if (d < hour) return t('recentProjects.minutesAgo', { count: Math.floor(d / minute) })
  if (d < day) return t('recentProjects.hoursAgo', { count: Math.floor(d / hour) })
  if (d < 7 * day) return t('recentProjects.daysAgo', { count: Math.floor(d / day) })
  return new Date(lastAccessed).toLocaleDateString(locale, { dateStyle: 'short' } as Intl.DateTimeFormatOptions)
}

// The date part of an ISO text ("2026-12-13"), or "" when there is none.
export function isoDay(value: unknown): string {
  if (typeof value !== 'string' && typeof value !== 'number') return ''
  const date = new Date(value)
  if (Number.isNaN(date.getTime())) return typeof value === 'string' ? value.slice(0, 10) : ''
  return date.toISOString().slice(0, 10)
}

// Date and time in the locale's form; unparsable values as they are, none as "—".
export function dateTimeText(value: unknown): string {
  if (value === undefined || value === null || value === '') return '—'
  const date = new Date(value as string)
  if (Number.isNaN(date.getTime())) return String(value)
  return date.toLocaleString(activeLocale.value, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' })
}

// A local date, the text unchanged when it is not a date, "" when absent.
export function localDate(value: unknown): string {
  if (value === undefined || value === null || value === '') return ''
  const date = new Date(value as string)
  if (Number.isNaN(date.getTime())) return String(value)
  return date.toLocaleDateString(activeLocale.value)
}
