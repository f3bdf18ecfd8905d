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

// A day of a list row, written as the page's language writes it ("Dec 13, 2026"); an
// unparsable value as it is, none as "".
export function dayText(value: unknown): string {
  if (typeof value !== 'string' && typeof value !== 'number') return ''
  const date = new Date(value)
  if (Number.isNaN(date.getTime())) return String(value)
  return date.toLocaleDateString(activeLocale.value, { year: 'numeric', month: 'short', day: 'numeric' })
}

// A month given as "2026-12", named the way the page's language names it ("December 2026"); any
// other text as it is.
export function monthText(value: unknown): string {
  const text = String(value ?? '')
  const match = /^(\d{4})-(\d{2})$/.exec(text)
  if (!match || Number(match[2]) < 1 || Number(match[2]) > 12) return text
  const date = new Date(Date.UTC(Number(match[1]), Number(match[2]) - 1, 15))
  return date.toLocaleDateString(activeLocale.value, { year: 'numeric', month: 'long', timeZone: 'UTC' })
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
