import { defineConfig } from 'vitest/config';

export default defineConfig({
  esbuild: { jsx: 'transform', jsxFactory: 'React.createElement', jsxFragment: 'React.Fragment' },
  test: {
    include: ['ui/**/*.test.{js,jsx,mjs}', 'tools/**/*.test.mjs'],
    environment: 'jsdom',
    setupFiles: ['./ui/test-setup.js'],
    restoreMocks: true,
    // Time-outs that only a hang reaches: a busy or two-core machine is slow,
    // and a case fails on what did not happen, not on its pace.
    testTimeout: 60000,
    hookTimeout: 60000,
    expect: { poll: { timeout: 60000 } },
  },
});
