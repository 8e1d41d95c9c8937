import { defineConfig } from 'vitest/config';

export default defineConfig({
  esbuild: { jsx: 'transform', jsxFactory: 'React.createElement', jsxFragment: 'React.Fragment' },
  test: {
    include: ['ui/**/*.test.{js,jsx,mjs}', 'tools/**/*.test.mjs'],
    environment: 'jsdom',
    setupFiles: ['./ui/test-setup.js'],
    restoreMocks: true,
  },
});
