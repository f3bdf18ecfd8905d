import { defineStore } from 'pinia'
import { markRaw } from 'vue'
import type { Router } from 'vue-router'
import { shell } from '../shell/ipc'

export interface ExtensionScreen {
  id: string
  extensionId: string
  title: string
  icon?: string
  route?: string
  menuPath?: string
  tagName?: string
}

export interface ExtensionPanel {
  id: string
  title: string
  location: string
  icon?: string
  order?: number
  extensionId: string
  tagName: string
}

type Row = Record<string, any> // eslint-disable-line @typescript-eslint/no-explicit-any

export interface ExtensionManifest {
  id: string
  name?: string
  ui?: {
    web_component?: { enabled?: boolean; panels?: Row[]; screens?: Row[] }
    settings?: { enabled?: boolean; title?: string; icon?: string; web_component?: string }
  }
}

export const DEFINE_POLL_MS = 50
export const DEFINE_TIMEOUT_MS = 5000

export function screenPath(s: { id: string; extensionId: string; route?: string | null }): string {
  return s.route ? s.route : `/extensions/${s.extensionId}/${s.id}`
}

// Evaluates a bundle as a module. The page policy admits object addresses of scripts for this.
export async function runBundle(code: string): Promise<void> {
  const url = URL.createObjectURL(new Blob([code], { type: 'application/javascript' }))
  try {
    await import(/* @vite-ignore */ url)
  } finally {
    URL.revokeObjectURL(url)
  }
}

async function waitDefined(tags: string[], sleep: (ms: number) => Promise<void>, now: () => number): Promise<void> {
  const began = now()
  for (;;) {
    const missing = tags.find((t) => !customElements.get(t))
    if (!missing) return
    if (now() - began >= DEFINE_TIMEOUT_MS) throw new Error(`Timeout waiting for custom element: ${missing}`)
    await sleep(DEFINE_POLL_MS)
  }
}

let initialised = false
let listening = false
let router: Router | null = null
const registeredPaths = new Set<string>()

export const extensionHooks = {
  runBundle,
  sleep: (ms: number) => new Promise<void>((r) => setTimeout(r, ms)),
  now: () => Date.now(),
}

export const useExtensionUiStore = defineStore('extensionUi', {
  state: () => ({
    loadedExtensions: [] as string[],
    panels: [] as ExtensionPanel[],
    screens: [] as ExtensionScreen[],
    loadingErrors: {} as Record<string, string>,
    isInitialized: false,
  }),
  getters: {
    toolScreens: (state) => state.screens.filter((s) => s.id !== 'code-viewer'),
    panelsByLocation: (state) => (location: string) =>
      state.panels.filter((p) => p.location === location).sort((a, b) => (a.order ?? 0) - (b.order ?? 0)),
    screensByMenuPath: (state) => {
      const out: Record<string, ExtensionScreen[]> = {}
      for (const s of state.screens) (out[s.menuPath || 'Extensions'] ??= []).push(s)
      return out
    },
  },
  actions: {
    isExtensionLoaded(id: string) {
      return this.loadedExtensions.includes(id)
    },
    getLoadingError(id: string) {
      return this.loadingErrors[id]
    },
    reset() {
      this.loadedExtensions = []
      this.panels = []
      this.screens = []
      this.loadingErrors = {}
      this.isInitialized = false
    },
    async loadExtensionUI(manifest: ExtensionManifest): Promise<void> {
      const id = manifest.id
      if (this.isExtensionLoaded(id)) return
      const web = manifest.ui?.web_component ?? {}
      try {
        const bundle = await shell.invoke<string>('get_extension_ui_bundle', { extensionId: id })
        if (typeof bundle !== 'string' || bundle.trim() === '') throw new Error('Empty bundle received')
        let importFailure: unknown = null
        try {
          await extensionHooks.runBundle(bundle)
        } catch (e) {
          importFailure = e
        }
        const panels: ExtensionPanel[] = (web.panels ?? []).map((p) => ({
          id: String(p.id), title: String(p.title ?? p.id), location: String(p.location ?? 'main'),
          icon: p.icon ?? undefined, order: typeof p.order === 'number' ? p.order : undefined,
          extensionId: id, tagName: `${id}-${p.id}`,
        }))
        const screens: ExtensionScreen[] = (web.screens ?? []).map((s) => ({
          id: String(s.id), title: String(s.title ?? s.id), menuPath: s.menu_path ?? undefined,
          route: s.route ?? undefined, icon: s.icon ?? undefined, extensionId: id, tagName: `${id}-${s.id}`,
        }))
        // The settings screen may have run the same bundle first: its elements then exist
        // and a second definition fails, which is no failure of the extension.
        const tags = [...panels, ...screens].map((x) => String(x.tagName))
        if (importFailure && (tags.length === 0 || tags.some((t) => !customElements.get(t)))) throw importFailure
        await waitDefined([...panels, ...screens].map((x) => String(x.tagName)), extensionHooks.sleep, extensionHooks.now)
        this.panels = [...this.panels, ...panels]
        this.screens = [...this.screens, ...screens]
        this.loadedExtensions = [...this.loadedExtensions, id]
        delete this.loadingErrors[id]
        this.registerRoutes()
      } catch (e) {
        const text = e instanceof Error ? e.message : String(e)
        console.error(`[ExtensionUI] could not load ${id}:`, text)
        this.loadingErrors[id] = text
      }
    },
    unloadExtensionUI(id: string) {
      this.panels = this.panels.filter((p) => p.extensionId !== id)
      this.screens = this.screens.filter((s) => s.extensionId !== id)
      this.loadedExtensions = this.loadedExtensions.filter((x) => x !== id)
      delete this.loadingErrors[id]
    },
    async manifests(): Promise<ExtensionManifest[]> {
      const list = await shell.invoke<ExtensionManifest[]>('get_extension_manifests')
      return Array.isArray(list) ? list : []
    },
    async loadAllExtensionUIs(): Promise<void> {
      if (initialised) return
      initialised = true
      try {
        for (const m of await this.manifests()) {
          if (m?.ui?.web_component?.enabled) await this.loadExtensionUI(m)
        }
      } catch (e) {
        console.error('[ExtensionUI] could not fetch the manifests:', e)
      }
      this.isInitialized = true
      this.registerRoutes()
    },
    async startListeningForExtensions(): Promise<void> {
      if (listening) return
      listening = true
      await shell.listen('extension:registered', async (p) => {
        const id = (p as { extensionId?: unknown })?.extensionId
        if (typeof id !== 'string' || this.isExtensionLoaded(id)) return
        try {
          const m = (await this.manifests()).find((x) => x.id === id)
          if (m?.ui?.web_component?.enabled) await this.loadExtensionUI(m)
        } catch (e) {
          console.error('[ExtensionUI] could not fetch the manifests:', e)
        }
      })
      await shell.listen('extension:unregistered', (p) => {
        const id = (p as { extensionId?: unknown })?.extensionId
        if (typeof id === 'string') this.unloadExtensionUI(id)
      })
    },
    // Each path once per page; the routes of unloaded extensions stay.
    registerRoutes() {
      if (!router) return
      for (const s of this.screens) {
        const path = screenPath(s)
        if (registeredPaths.has(path)) continue
        registeredPaths.add(path)
        router.addRoute({
          path,
          name: `extension-${s.extensionId}-${s.id}`,
          component: () => import('../views/ExtensionScreen.vue'),
          props: { extensionId: s.extensionId, tagName: s.tagName ?? `${s.extensionId}-${s.id}` },
          meta: { title: s.title, extensionId: s.extensionId, isExtensionScreen: true },
        })
      }
    },
  },
})

export function attachExtensionRouter(r: Router): void {
  router = markRaw(r)
}

// Tests start from a clean page.
export function resetExtensionHost(): void {
  initialised = false
  listening = false
  router = null
  registeredPaths.clear()
}
