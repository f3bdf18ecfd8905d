// 1,500 -> "1.5K", 2,345,678 -> "2.3M", 999 -> "999".
export function formatTokens(count: number): string {
  if (count >= 1_000_000) return `${(count / 1_000_000).toFixed(1)}M`
  if (count >= 1_000) return `${(count / 1_000).toFixed(1)}K`
  return String(count)
}

export function tokenCounterText(haiku: number, sonnet: number, opus: number): string {
  if (haiku + sonnet + opus === 0) return '0'
  const parts = [`${formatTokens(haiku)} H`, `${formatTokens(sonnet)} S`]
  if (opus > 0) parts.push(`${formatTokens(opus)} O`)
  return parts.join(' / ')
}

export interface LanguageChoice {
  code: string
  label: string
  flag: string
}

export const LANGUAGES: LanguageChoice[] = [
  { code: 'en', label: 'English', flag: '🇺🇸' },
  { code: 'ja', label: '日本語', flag: '🇯🇵' },
  { code: 'de', label: 'Deutsch', flag: '🇩🇪' },
  { code: 'he', label: 'עברית', flag: '🇮🇱' },
  { code: 'zh', label: '中文', flag: '🇨🇳' },
  { code: 'ko', label: '한국어', flag: '🇰🇷' },
  { code: 'ru', label: 'Русский', flag: '🇷🇺' },
  { code: 'ar', label: 'العربية', flag: '🇸🇦' },
]

export function flagOf(code: string): string {
  return LANGUAGES.find((l) => l.code === code)?.flag ?? '🌐'
}

export const STATUS_ICONS: Record<string, string> = {
  scanning: 'pi pi-search',
  processing: 'pi pi-sync pi-spin',
  uploading: 'pi pi-upload',
  complete: 'pi pi-check-circle',
  error: 'pi pi-times-circle',
}

export function statusIcon(status: string): string {
  return STATUS_ICONS[status] ?? 'pi pi-info-circle'
}
