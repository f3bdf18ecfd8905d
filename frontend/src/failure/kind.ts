import { t } from '../i18n'

// What a failed load tells the user: a sentence in words, with the technical text kept for a
// details toggle.
export type FailureKind = 'stopped' | 'unreachable' | 'timeout' | 'refused' | 'busy' | 'broken' | 'service'

// The bridge's own text when a request got no answer in time.
export const NO_ANSWER = 'No answer from Velk Code in time'

const KINDS: ReadonlySet<string> = new Set(['stopped', 'unreachable', 'timeout', 'refused', 'busy', 'broken', 'service'])

export function isFailureKind(value: unknown): value is FailureKind {
  return typeof value === 'string' && KINDS.has(value)
}

// The kind of each failure text, as whoever saw it happen named it: the core beside its error
// text (`errKind` of a reply, `errorKind` beside an `error` in its data), the page for its own
// (no answer in time, the application gone). Texts carry peers' words, so words never decide.
// The newest texts are kept; a text whose kind nobody named is the service's own failure.
const named = new Map<string, FailureKind>()
const NAMED_KEPT = 512

// Records the kind of a failure text (nothing when `kind` is none) and gives the text back.
export function noteFailure(text: string, kind: unknown): string {
  if (!isFailureKind(kind) || text === '') return text
  named.delete(text)
  named.set(text, kind)
  if (named.size > NAMED_KEPT) named.delete(named.keys().next().value as string)
  return text
}

export function failureKind(text: string): FailureKind {
  return named.get(text) ?? 'service'
}

// The kind named for a text, none when nobody named one.
export function namedKind(text: string): FailureKind | null {
  return named.get(text) ?? null
}

// The kind of a failed command: the one the application named, else the one its HTTP status
// tells; none for a failure of the application's own (the browser could not be opened, say).
export function commandFailureKind(error: unknown, status?: number): FailureKind | null {
  const given = (error as { kind?: unknown } | null)?.kind
  if (isFailureKind(given)) return given
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : ''
  const noted = namedKind(text)
  if (noted) return noted
  if (status === 429) return 'busy'
  if (status === 408) return 'timeout'
  if (status === 402 || status === 403) return 'refused'
  if (status !== undefined && status >= 500 && status <= 599) return 'broken'
  return null
}

export function failureSentence(text: string): string {
  return kindSentence(failureKind(text))
}

export function kindSentence(kind: FailureKind): string {
  switch (kind) {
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
