// Identifiers, line ranges and long names written short for a line of a list.

// Identifiers longer than 12 characters show their first 8.
export function shortId(id: unknown): string {
  const text = typeof id === 'string' ? id : String(id ?? '')
  return text.length > 12 ? text.slice(0, 8) : text
}

// [10, 12] -> "10–12", [10, 10] or [10] -> "10"; ranges joined by ", ".
export function rangesText(ranges: unknown): string {
  if (!Array.isArray(ranges)) return ''
  return ranges
    .map((r) => {
      if (!Array.isArray(r) || r.length === 0) return String(r)
      if (r.length < 2 || r[1] === undefined || r[0] === r[1]) return String(r[0])
      return `${r[0]}–${r[1]}`
    })
    .join(', ')
}

// Cut to `max` characters with "..." appended when cut.
export function cut(text: string, max: number, mark = '...'): string {
  return text.length > max ? text.slice(0, max) + mark : text
}
