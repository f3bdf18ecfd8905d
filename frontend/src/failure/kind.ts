import { t } from '../i18n'

// What a failed load tells the user: a sentence in words, with the technical text kept for a
// details toggle.
export type FailureKind = 'stopped' | 'unreachable' | 'timeout' | 'refused' | 'busy' | 'broken' | 'service'

// The bridge's own text when a request got no answer in time.
export const NO_ANSWER = 'No answer from Velk Code in time'

// The browser's own words when the page could not reach the application at all: the
// application itself is gone, not the service behind it.
const STOPPED = [/^failed to fetch/i, /networkerror when attempting to fetch/i, /^load failed/i]
const UNREACHABLE = [
  /error sending request/i,
  /couldn'?t connect/i,
  /failed to connect/i,
  /could not resolve/i,
  /connection refused/i,
  /network_error/i,
]
const TIMEOUT = [/timed out/i, /timeout was reached/i, new RegExp(NO_ANSWER, 'i'), /deadline/i]

// The cloud's status as the core words its failure: "API request failed (NNN): body".
function cloudStatus(text: string): number | null {
  const match = /request failed \((\d{3})\)/i.exec(text)
  return match ? Number(match[1]) : null
}

export function failureKind(text: string): FailureKind {
  if (STOPPED.some((r) => r.test(text))) return 'stopped'
  if (UNREACHABLE.some((r) => r.test(text))) return 'unreachable'
  if (TIMEOUT.some((r) => r.test(text))) return 'timeout'
  const status = cloudStatus(text)
  if (status === 403 || status === 402) return 'refused'
  if (status === 429) return 'busy'
  if (status !== null && status >= 500) return 'broken'
  return 'service'
}

export function failureSentence(text: string): string {
  switch (failureKind(text)) {
    case 'stopped':
      return t('health.stopped')
    case 'unreachable':
      return t('health.unreachable')
    case 'timeout':
      return t('health.timeout')
    case 'refused':
      return t('health.refused')
    case 'busy':
      return t('health.busy')
    case 'broken':
      return t('health.broken')
    default:
      return t('health.service')
  }
}
