import { createHash } from 'node:crypto'
import { readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Plugin } from 'vite'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The shell serves dist/ from its embedded table and replaces the nonce placeholder in each
// page it serves, so the component kit's injected styles pass the page's security policy.
export const CSP_NONCE_PLACEHOLDER = '__VELK_CSP_NONCE__'

// Pins every built script by its hash in the page's import map: a script whose bytes differ
// (served by another program that took the application's address while it was down) is not
// run, whichever screen imports it later. Done on the files as written, after every other
// step has changed them.
function pinScripts(): Plugin {
  let outDir = 'dist'
  return {
    name: 'velk-pin-scripts',
    apply: 'build',
    enforce: 'post',
    configResolved(config) {
      outDir = config.build.outDir
    },
    closeBundle() {
      const integrity: Record<string, string> = {}
      const assets = join(outDir, 'assets')
      for (const name of readdirSync(assets).sort()) {
        if (!name.endsWith('.js')) continue
        integrity[`/assets/${name}`] = `sha384-${createHash('sha384').update(readFileSync(join(assets, name))).digest('base64')}`
      }
      const page = join(outDir, 'index.html')
      const html = readFileSync(page, 'utf8')
      const map = `<script type="importmap" nonce="${CSP_NONCE_PLACEHOLDER}">${JSON.stringify({ integrity })}</script>`
      if (!html.includes('<head>')) throw new Error('index.html has no <head> for the import map')
      writeFileSync(page, html.replace('<head>', `<head>\n    ${map}`))
    },
  }
}

// The build's one version: CMake refuses a package.json whose version is not its own.
const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string }

export default defineConfig({
  plugins: [vue(), pinScripts()],
  define: { __VELK_VERSION__: JSON.stringify(version) },
  server: { port: 1420, strictPort: true },
  html: { cspNonce: CSP_NONCE_PLACEHOLDER },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The polyfill would be an inline script, which the page's policy refuses.
    modulePreload: { polyfill: false },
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
