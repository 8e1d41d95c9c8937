import { defineConfig } from 'vitest/config';

// End-to-end tests: the built page in Debian's Chromium, and the desktop host
// under Xvfb. They share ports and displays, so files run one after another.
export default defineConfig({
  test: {
    root: new URL('..', import.meta.url).pathname,
    include: ['e2e/**/*.test.mjs'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 120000,
    hookTimeout: 120000,
  },
});
