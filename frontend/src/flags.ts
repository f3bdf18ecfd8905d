// Fixed at build time. While off, no tab, count or request of the feature exists.
export const FLAGS = {
  PINBOARD: false,
  EVOLUTION: false,
} as const
