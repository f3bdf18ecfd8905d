// The error of a failed command as the account screens read it: the shell's failure text may
// itself be the cloud's JSON error with `message`, `status` and `reason`.
export interface CommandFailure {
  message: string
  status?: number
  reason?: string
}

function fromObject(value: Record<string, unknown>): CommandFailure | null {
  if (typeof value.message !== 'string') return null
  const out: CommandFailure = { message: value.message }
  if (typeof value.status === 'number') out.status = value.status
  if (typeof value.reason === 'string') out.reason = value.reason
  return out
}

export function readFailure(error: unknown): CommandFailure {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : undefined
  if (typeof text === 'string') {
    try {
      const parsed = JSON.parse(text)
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
        const failure = fromObject(parsed as Record<string, unknown>)
        if (failure) return failure
      }
    } catch {
      // Plain text: it is the message.
    }
    return { message: text }
  }
  if (error && typeof error === 'object') {
    const failure = fromObject(error as Record<string, unknown>)
    if (failure) return failure
  }
  return { message: String(error) }
}
