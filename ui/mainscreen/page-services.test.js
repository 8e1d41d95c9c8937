// The page's run services over the real page modules (jsdom, the browser
// database stand-in): the gallery they make reaches a result's bytes through
// the desktop host's HTTP client when the page itself may not read them.
import { test, expect, vi, afterEach } from 'vitest';
import '../test-fakes/page-modules.js';

afterEach(() => {
  delete globalThis.__ORVELLE__;
  globalThis.QLMImageRefs.inject({ IDB: null });
  globalThis.QLMPageServices.resetForTests();
});

test('inside the desktop host a result the page may not read is kept through the host\'s HTTP client', async () => {
  const png = Uint8Array.from(Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64'));
  const hostFetch = vi.fn(async () => ({ ok: true, status: 200, headers: { 'content-type': 'image/png' }, arrayBuffer: async () => png.buffer.slice(0) }));
  globalThis.__ORVELLE__ = { core: {}, http: { fetch: hostFetch } };
  const images = new Map();
  globalThis.QLMImageRefs.inject({ IDB: { put: async (k, v) => { images.set(k, v); return true; }, get: async (k) => images.get(k) ?? null, del: async (k) => images.delete(k), keys: async () => [...images.keys()] } });
  const svc = globalThis.QLMPageServices.ensure({});
  // the unit tests' own fetch refuses every address off this machine, as a
  // host without cross-origin headers refuses the page
  const url = 'https://cdn.example.test/out/1.png';
  const [copy] = await svc.gallery.archiveCopies([{ ok: true, url, label: 'x' }], null);
  expect(hostFetch).toHaveBeenCalledWith(url);
  expect(copy.origIdb).toBe('out_orig_' + copy.name);
  expect(images.get(copy.origIdb)).toBe('data:image/png;base64,' + Buffer.from(png).toString('base64'));
});
