import { t } from '../i18n'

// What a failed load tells the user: a sentence in words, with the technical text kept for a
// details toggle.
export type FailureKind = 'unreachable' | 'timeout' | 'service'

// The bridge's own text when a request got no answer in time.
export const NO_ANSWER = 'No answer from Velk Code in time'

const UNREACHABLE = [
  /error sending request/i,
  /couldn'?t connect/i,
  /failed to connect/i,
  /could not resolve/i,
  /connection refused/i,
  /network_error/i,
  /failed to fetch/i,
]
const TIMEOUT = [/timed out/i, /timeout was reached/i, new RegExp(NO_ANSWER, 'i'), /deadline/i]

export function failureKind(text: string): FailureKind {
  if (UNREACHABLE.some((r) => r.test(text))) return 'unreachable'
  if (TIMEOUT.some((r) => r.test(text))) return 'timeout'
  return 'service'
}

export function failureSentence(text: string): string {
  switch (failureKind(text)) {
    case 'unreachable':
      return t('health.unreachable')
    case 'timeout':
      return t('health.timeout')
    default:
      return t('health.service')
  }
}
