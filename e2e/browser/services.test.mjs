// Image bytes and boards in real Chromium through the built page: colliding
// image hashes keep both images across a reload, and board writes through the
// service API keep their revisions across a reload.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { launchBrowser } from '../lib/browser.mjs';

let server;
let browser;
let page;

async function openPage() {
  await page.goto(server.url + 'index.html');
  await page.waitForFunction(() => !!(globalThis.QLMImageRefs && globalThis.QLMServiceApi && globalThis.QLMStorageRuntime), null, { timeout: 60000 });
}

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'index.html'))) throw new Error('dist/web is missing: run npm run build first');
  server = await serveStatic();
  browser = await launchBrowser();
  page = browser.page;
  await openPage();
});

afterAll(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

describe('services in Chromium', () => {
  it('two images with the same hash keep their own keys and bytes, also after a reload', async () => {
    // Two data URLs whose FNV hashes and sizes are equal.
    const x = 'data:image/png;base64,AAAACJZX';
    const y = 'data:image/png;base64,AAAACn+4';
    const first = await page.evaluate(async ([a, b]) => {
      const R = globalThis.QLMImageRefs;
      const ra = await R.wImgRefWrite(a);
      const rb = await R.wImgRefWrite(b);
      return { ra, rb };
    }, [x, y]);
    expect(first.ra.__blob).toMatch(/^imgblob_/);
    expect(first.rb.__blob).toMatch(/^imgblob_/);
    expect(first.rb.__blob).not.toBe(first.ra.__blob);

    await openPage();
    const after = await page.evaluate(async ([refs, b]) => {
      const R = globalThis.QLMImageRefs;
      const again = await R.wImgRefWrite(b);
      return {
        again,
        a: await R.wImgRefDataUrl(refs.ra),
        b: await R.wImgRefDataUrl(refs.rb),
        url: await R.wResolveImgAsync(refs.ra),
      };
    }, [first, y]);
    expect(after.again).toEqual(first.rb);
    expect(after.a).toBe(x);
    expect(after.b).toBe(y);
    expect(after.url).toMatch(/^blob:/);
  });

  it('board writes through the service API keep their revisions across a reload', async () => {
    const res = await page.evaluate(async () => {
      const api = globalThis.QLMServiceApi.api;
      const doc = await api('workspaces');
      const board = { id: 'ws_e2e', name: 'E2E', nodes: [{ id: 'n1', type: 'prompt', x: 1, y: 2, data: { text: 'hello' } }], edges: [], groups: [] };
      const [a, b] = await Promise.all([
        api('workspaces', { workspaces: [board], activeId: 'ws_e2e', rev: 0 }),
        api('workspaces', { workspaces: [{ ...board, name: 'E2E 2' }], activeId: 'ws_e2e', rev: 0 }),
      ]);
      return { startRev: doc.rev, a, b };
    });
    expect(res.b.rev).toBe(res.a.rev + 1);
    await openPage();
    const read = await page.evaluate(async () => globalThis.QLMServiceApi.api('workspaces'));
    expect(read.rev).toBe(res.b.rev);
    const ids = read.workspaces.map((w) => w.id);
    expect(ids).toContain('ws_e2e');
    expect(read.workspaces.find((w) => w.id === 'ws_e2e')).toMatchObject({ name: 'E2E 2', nodes: [{ id: 'n1', data: { text: 'hello' } }] });
  });
});
