const LOWER = 'abcdefghijklmnopqrstuvwxyz'
const UPPER = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'

function pick(chars: string): string {
  return chars[Math.floor(Math.random() * chars.length)]
}

// One lower-case letter, one upper-case letter, one digit, then the time in milliseconds.
export function requestId(now: number = Date.now()): string {
  return `${pick(LOWER)}${pick(UPPER)}${pick('0123456789')}${now}`
}

// Two origins name one repository when their normalised forms are equal.
export function normalizeOrigin(origin: string | null | undefined): string {
  if (!origin) return ''
  let out = origin
  if (out.startsWith('git@')) {
    out = out.slice(4).replace(/\.git$/, '')
  } else {
    const web = /^https?:\/\/([^/]+)\/(.+?)(?:\.git)?$/.exec(out)
    if (web) out = `${web[1]}:${web[2]}`
  }
  return out.toLowerCase()
}
