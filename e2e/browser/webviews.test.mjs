// Live web pages in the browser edition: without the desktop host the
// controller says so once and does nothing, though the board the page opened
// holds a web-page node whose plugin placed its page anchor in the card.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';
import { PAGE_NODE_PLUGIN, pageNodeBoard } from '../lib/page-node-plugin.mjs';

let server;
let ms;
const lines = [];

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'index.html'))) throw new Error('dist/web is missing: run npm run build first');
  server = await serveStatic();
  ms = await openBrowserApp({ url: server.url });
  ms.page.on('console', (m) => { if (m.text().includes('canvas-webview')) lines.push(m.text()); });
}, 120000);

afterAll(async () => {
  await ms?.close();
  await server?.close();
});

describe('embedded-page controller in the browser edition', () => {
  it('writes only "[canvas-webview] 非桌面环境，跳过" and keeps no anchors, with a web-page node on the open board', async () => {
    const board = pageNodeBoard('pn1', 'https://example.org/');
    lines.length = 0;
    // stored, then the page starts again on that board
    await ms.seed([board], board.id);
    // the plugin's script run in the page and the plugin enabled, as the
    // loader does with a plugin it loads (this edition has no developer folder)
    await ms.page.evaluate(PAGE_NODE_PLUGIN);
    expect(await ms.ev(() => globalThis.QLMPluginHost.setEnabled('page-node', true).ok)).toBe(true);
    await ms.waitFor(() => document.querySelector('.qlm-node[data-node-id="pn1"] [data-qlm-cwv="pn1"]')?.getAttribute('data-qlm-cwv-url') === 'https://example.org/');
    // Frames after the anchor came: a controller at work would have looked at it.
    await ms.ev(() => new Promise((r) => { let n = 0; const f = () => (++n >= 10 ? r(true) : requestAnimationFrame(f)); requestAnimationFrame(f); }));
    expect(lines).toEqual(['[canvas-webview] 非桌面环境，跳过']);
    expect(await ms.ev(() => window.QLMCanvasWebview.stats())).toMatchObject({ anchors: 0, open: 0 });
    expect(await ms.ev(() => !!document.querySelector('[data-qlm-cwv-hint]'))).toBe(false);
  });
});
