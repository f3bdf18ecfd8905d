import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The shell serves dist/ from its embedded table and replaces the nonce placeholder in each
// page it serves, so the component kit's injected styles pass the page's security policy.
export const CSP_NONCE_PLACEHOLDER = '__VELK_CSP_NONCE__'

export default defineConfig({
  plugins: [vue()],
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
