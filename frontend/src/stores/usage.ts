import { defineStore } from 'pinia'

export interface UsageSnapshot {
  month?: string
  inputTokens?: number
  outputTokens?: number
  haikuTokens?: number
  sonnetTokens?: number
  opusTokens?: number
  costUSD?: number
}

const NUMBER_FIELDS = ['inputTokens', 'outputTokens', 'haikuTokens', 'sonnetTokens', 'opusTokens', 'costUSD'] as const

export const useUsageStore = defineStore('usage', {
  state: () => ({
    month: '',
    inputTokens: 0,
    outputTokens: 0,
    haikuTokens: 0,
    sonnetTokens: 0,
    opusTokens: 0,
    costUSD: 0,
  }),
  actions: {
    // A snapshot arrives bare or wrapped in `data`; fields that are missing or not numbers
    // keep their value.
    apply(raw: unknown) {
      if (!raw || typeof raw !== 'object') return
      const wrapped = raw as { data?: unknown }
      const snap = (wrapped.data && typeof wrapped.data === 'object' ? wrapped.data : raw) as UsageSnapshot
      if (typeof snap.month === 'string') this.month = snap.month
      for (const field of NUMBER_FIELDS) {
        const value = snap[field]
        if (typeof value === 'number' && Number.isFinite(value)) this[field] = value
      }
    },
  },
})
