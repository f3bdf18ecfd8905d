import { t } from '../i18n'
import { STATUS_LABELS } from '../features/catalog'

// The words of values that the cloud sends as codes: an intent's status and a decision's type.
// A code the page has no words for shows as it came.
export const DECISION_TYPES = ['fork', 'abandoned', 'discovery', 'constraint', 'tradeoff', 'dependency'] as const

export function statusText(status: unknown): string {
  const code = String(status ?? '')
  return code in STATUS_LABELS ? t(`features.statuses.${code}`) : code
}

export function decisionTypeText(type: unknown): string {
  const code = String(type ?? '')
  return (DECISION_TYPES as readonly string[]).includes(code) ? t(`decisions.types.${code}`) : code
}
