import { defineAsyncComponent, type Component } from 'vue'

// Parts of a screen that its first view does not show come as chunks of their own: the screen is
// drawn without waiting for them, and they are fetched once it is idle, so that opening one is
// at once.
export interface LaterParts {
  // A component whose chunk is fetched when first shown (or earlier, by fetchWhenIdle).
  part(load: () => Promise<{ default: Component }>): Component
  // Fetches every part's chunk once the page has nothing else to do.
  fetchWhenIdle(): void
}

const IDLE_FALLBACK_MS = 1500

export function laterParts(): LaterParts {
  const loads: Array<() => Promise<unknown>> = []
  return {
    part(load) {
      loads.push(load)
      return defineAsyncComponent(load)
    },
    fetchWhenIdle() {
      const fetchAll = () => {
        for (const load of loads) void load().catch(() => undefined)
      }
      if (typeof requestIdleCallback === 'function') requestIdleCallback(fetchAll, { timeout: IDLE_FALLBACK_MS })
      else setTimeout(fetchAll, IDLE_FALLBACK_MS)
    },
  }
}
