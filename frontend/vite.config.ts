import { createHash } from 'node:crypto'
import { readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Plugin } from 'vite'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The shell serves dist/ from its embedded table and replaces the nonce placeholder in each
// page it serves, so the component kit's injected styles pass the page's security policy.
export const CSP_NONCE_PLACEHOLDER = '__VELK_CSP_NONCE__'

// Pins every built script by its hash in the page's import map, and every style sheet by its
// hash on its link: a file whose bytes differ (served by another program that took the
// application's address while it was down, or kept by the browser from it) is not used,
// whichever screen imports it later. Done on the files as written, after every other step has
// changed them.
function pinFiles(): Plugin {
  let outDir = 'dist'
  return {
    name: 'velk-pin-files',
    apply: 'build',
    enforce: 'post',
    configResolved(config) {
      outDir = config.build.outDir
    },
    closeBundle() {
      const hash = (file: string) => `sha384-${createHash('sha384').update(readFileSync(file)).digest('base64')}`
      const integrity: Record<string, string> = {}
      const assets = join(outDir, 'assets')
      const page = join(outDir, 'index.html')
      let html = readFileSync(page, 'utf8')
      for (const name of readdirSync(assets).sort()) {
        if (name.endsWith('.js')) integrity[`/assets/${name}`] = hash(join(assets, name))
        if (!name.endsWith('.css')) continue
        // A sheet the page does not link would be loaded by a script, without a pin.
        const link = new RegExp(`<link rel="stylesheet"([^>]*) href="/assets/${name.replace(/[.]/g, '\\.')}"`)
        if (!link.test(html)) throw new Error(`the style sheet ${name} is not linked from index.html`)
        html = html.replace(link, (found) => `${found} integrity="${hash(join(assets, name))}"`)
      }
      const map = `<script type="importmap" nonce="${CSP_NONCE_PLACEHOLDER}">${JSON.stringify({ integrity })}</script>`
      if (!html.includes('<head>')) throw new Error('index.html has no <head> for the import map')
      writeFileSync(page, html.replace('<head>', `<head>\n    ${map}`))
    },
  }
}

// The build's one version: CMake refuses a package.json whose version is not its own.
const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string }

export default defineConfig({
  plugins: [vue(), pinFiles()],
  define: { __VELK_VERSION__: JSON.stringify(version) },
  server: { port: 1420, strictPort: true },
  html: { cspNonce: CSP_NONCE_PLACEHOLDER },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The polyfill would be an inline script, which the page's policy refuses.
    modulePreload: { polyfill: false },
    // One style sheet, linked (and pinned) by the page: a screen's own sheet would be added by
    // a script, with no pin.
    cssCodeSplit: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 4096,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts'],
    setupFiles: ['tests/unit/setup.ts'],
    // A generous deadline: on a busy machine one screen's test may take several seconds.
    testTimeout: 30_000,
  },
})
