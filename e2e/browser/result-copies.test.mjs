// Paid results and their local copies in the browser edition: a run against
// the loopback image service whose pictures come too slowly for the copy to
// come first shows its results without copies; the browser is SIGKILLed and
// started again on the same profile. Every result the page had shown then
// has its local copy: its item names the key of the original in the
// browser's database, which holds the picture's bytes, and the gallery's
// entry of the address names the same original.
import { test, expect, beforeAll, afterAll, afterEach } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { launchAppOn, killBrowser } from '../lib/browser.mjs';
import { startFakeServices } from '../fake-services/server.mjs';
import { makePng } from '../fake-services/png.mjs';

const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });
let web;
let fake;
let dir;
let live = null;

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  web = await serveStatic();
  fake = await startFakeServices({ port: 30092, services: [{ prefix: '/a', key: 'sk-a', latencyMs: 500 }] });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-result-copies-'));
});
afterEach(async () => { if (live) { await live.close().catch(() => {}); live = null; } });
afterAll(async () => {
  await web?.close();
  await fake?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function launch() { live = await launchAppOn(web.url, dir, { board: true }); return live; }

// Page side: the gen node's shown images, each with the key its item names.
const shownItems = () => {
  const app = globalThis.QLMMainScreen.current();
  const g = (app.refs.nodes || []).find((n) => n && n.id === 'g');
  const out = [];
  for (const e of (g && Array.isArray(g.data.result) ? g.data.result : [])) for (const it of e.items || []) if (it && it.ok && it.url) out.push({ url: it.url, idb: it.idb || '' });
  return out;
};

test('results shown before a kill of the browser, their copies not made yet, have them after the next start', async () => {
  let b = await launch();
  const board = { id: 'ws_copies', name: '副本', groups: [], nodes: [N('p', 'prompt', 0, 0, { text: 'a cat' }), N('g', 'gen', 400, 0, { provider: 'p1', keyGroup: 'k1', model: 'gpt-image-2', variants: 6, res: '' })], edges: [{ id: 'e1', from: 'p', to: 'g' }] };
  const ok = await b.page.evaluate(async ([base, bd]) => {
    const A = globalThis.QLMServiceApi;
    const c = await A.api('config', { providers: [{ id: 'p1', name: 'Fake', baseUrl: base, fallbacks: [], keys: [{ id: 'k1', name: 'K', value: 'sk-a' }], models: ['gpt-image-2'] }], canvas: { generationConcurrency: 2 } });
    const w = await A.api('workspaces', { workspaces: [bd], activeId: bd.id });
    globalThis.QLMStorageKeyAccess.create().lsRawSet('qlm_ws_active', bd.id);
    return !!(c && c.ok && w && w.ok);
  }, [fake.base('/a'), board]);
  expect(ok).toBe(true);
  await b.close({ keepProfile: true });
  b = await launch();
  expect(await b.page.evaluate(() => QLMMainScreen.current().activeWsIdRef.current)).toBe('ws_copies');

  // the image host holds the pictures back: the run shows them without copies
  fake.holdImages();
  await b.page.evaluate(() => { QLMMainScreen.current().runNode('g'); return true; });
  await b.page.waitForFunction(() => {
    const app = globalThis.QLMMainScreen.current();
    const g = (app.refs.nodes || []).find((n) => n && n.id === 'g');
    return (g && Array.isArray(g.data.result) ? g.data.result : []).filter((e) => e.items.some((it) => it.ok)).length >= 2;
  }, null, { timeout: 120000, polling: 50 });
  const shown = await b.page.evaluate(shownItems);
  expect(shown.every((s) => !s.idb)).toBe(true);
  // the board as shown is in the page's storage, and settled where a kill keeps it
  await b.page.waitForFunction((urls) => {
    const stored = JSON.parse(localStorage.getItem('qlm_ws_ws_copies') || 'null');
    const g = stored && stored.nodes.find((n) => n.id === 'g');
    const have = new Set((g && g.data.result ? g.data.result : []).flatMap((e) => e.items.map((it) => it.url)));
    const R = globalThis.QLMStorageRuntime;
    const settling = !!(R && typeof R.settlePending === 'function' && R.settlePending());
    return urls.every((u) => have.has(u)) && !settling;
  }, shown.map((s) => s.url), { timeout: 60000, polling: 50 });
  await killBrowser(b);
  live = null;
  fake.releaseImages();
  fake.holdImages(false);

  b = await launch();
  const urls = shown.map((s) => s.url);
  // the start's catch-up, after the board is on screen
  const kept = await b.page.waitForFunction((want) => {
    const app = globalThis.QLMMainScreen.current();
    const g = (app.refs.nodes || []).find((n) => n && n.id === 'g');
    const items = (g && g.data.result ? g.data.result : []).flatMap((e) => e.items);
    const out = want.map((u) => items.find((it) => it.url === u)).filter((it) => it && it.idb);
    return out.length === want.length ? out.map((it) => ({ url: it.url, idb: it.idb })) : null;
  }, urls, { timeout: 120000, polling: 100 }).then((h) => h.jsonValue());
  const png = 'data:image/png;base64,' + makePng(16, 16).toString('base64');
  for (const k of kept) {
    const stored = await b.page.evaluate((key) => globalThis.QLMImageRefs.IDB.get(key), k.idb);
    expect(stored && typeof stored === 'object' && 'value' in stored ? stored.value : stored).toBe(png);
    const gallery = await b.page.evaluate(() => JSON.parse(localStorage.getItem('qlm_web_outputs') || '[]'));
    expect(gallery.find((e) => e.url === k.url)).toMatchObject({ origIdb: k.idb });
    // asked once after the new start, by the catch-up
    expect(fake.imageRequests(k.url).filter((r) => !r.held)).toHaveLength(1);
  }
}, 300000);
