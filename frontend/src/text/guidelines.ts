// Guidelines as the project screen draws them: bold marks in an item, a score as a share.

// "**bold**" after "* " in guideline items.
export function boldMarked(text: string): Array<{ text: string; bold: boolean }> {
  const out: Array<{ text: string; bold: boolean }> = []
  const re = /\* \*\*(.*?)\*\*/g
  let at = 0
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > at) out.push({ text: text.slice(at, m.index), bold: false })
    out.push({ text: m[1], bold: true })
    at = m.index + m[0].length
  }
  if (at < text.length) out.push({ text: text.slice(at), bold: false })
  return out
}

// "75/100" -> 0.75; 0 when it is not a number.
export function scoreFraction(value: unknown): number {
  const n = parseFloat(String(value ?? '').split('/')[0])
  return Number.isFinite(n) ? n / 100 : 0
}
