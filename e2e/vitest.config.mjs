import { defineConfig } from 'vitest/config';

// End-to-end tests: the built page in Debian's Chromium, and the desktop host
// under Xvfb. They share ports and displays, so files run one after another,
// and one run at a time holds the machine (see lib/run-lock.mjs).
export default defineConfig({
  test: {
    root: new URL('..', import.meta.url).pathname,
    include: ['e2e/**/*.test.mjs'],
    globalSetup: ['e2e/lib/run-lock.mjs'],
    environment: 'node',
    fileParallelism: false,
    // Time-outs that only a hang reaches: a busy or two-core machine is
    // slow, and a case fails on what did not happen, not on its pace.
    testTimeout: 300000,
    hookTimeout: 300000,
    expect: { poll: { timeout: 60000 } },
  },
});
