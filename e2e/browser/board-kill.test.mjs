// Boards the page reported saved survive a browser that is killed a few
// seconds later, and a board deleted before the kill stays deleted: the real
// page saves and purges, a real Chromium SIGKILL follows, and a new launch on
// the same profile shows what was acknowledged.
//
// Each case first writes a few megabytes and lets the browser put them on
// disk: after that the browser holds its local-storage writes for minutes, as
// a profile in daily use does, so only what the page made durable itself can
// come back.
import { test, expect, beforeAll, beforeEach, afterEach, afterAll } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { launchAppOn, killBrowser } from '../lib/browser.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let web;
const dirs = [];
let dir;

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  web = await serveStatic();
});
// every case starts on a profile of its own
beforeEach(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-board-kill-')); dirs.push(dir); });
afterAll(async () => {
  await web?.close();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

async function open() {
  return launchAppOn(web.url, dir, { board: true });
}

// Two megabytes the browser puts on disk before the case goes on; its next
// local-storage commits then wait far longer than the seconds before the kill.
async function ballast(page) {
  await page.evaluate((n) => { localStorage.setItem('qlm_test_ballast', 'b'.repeat(n) + Date.now()); }, 2000000);
  await sleep(8000);
}

// What the page holds after a start: its boards and the open board's nodes.
const pageState = (page) => page.evaluate(() => {
  const app = QLMMainScreen.current();
  return {
    active: app.activeWsIdRef.current,
    boards: app.refs.workspaces.map((w) => w.id),
    nodes: app.refs.nodes.map((n) => ({ id: n.id, text: n.data && n.data.text })),
    keys: Object.keys(localStorage).filter((k) => k.startsWith('qlm_ws_')),
  };
});

// A browser that a failed case left running is ended before the next one.
let live = null;
afterEach(async () => { if (live) { await live.close().catch(() => {}); live = null; } });
async function launch() { live = await open(); return live; }
async function kill(b) { await killBrowser(b); live = null; }

test('a board of 40 nodes the page saved is all there after a SIGKILL of the browser 2.5 s after "保存成功"', async () => {
  let b = await launch();
  // the board opened from the home screen, as a user opens it
  await b.page.dblclick('.qlm-home-card-title');
  await b.page.waitForFunction(() => !!document.querySelector('.qlm-canvas-topbar'), null, { timeout: 60000, polling: 50 });
  await ballast(b.page);
  const board = await b.page.evaluate(() => QLMMainScreen.current().activeWsIdRef.current);
  await b.page.evaluate(() => {
    const a = QLMMainScreen.current();
    const nodes = Array.from({ length: 40 }, (_, i) => ({
      id: 'k' + i, type: 'prompt', x: (i % 8) * 320, y: Math.floor(i / 8) * 260, data: { text: 'kept ' + i + ' ' + 'x'.repeat(60000) },
    }));
    a.commitCanvas(nodes);
  });
  // the page's own save: the top bar says it is done, nothing waits behind it
  await b.page.waitForFunction(() => {
    const a = QLMMainScreen.current();
    const shown = document.querySelector('.qlm-topbar-save.is-saved');
    const stored = JSON.parse(localStorage.getItem('qlm_ws_' + a.activeWsIdRef.current) || 'null');
    return !!(shown && shown.textContent === '保存成功' && !a.refs.saving && !a.refs.savePending && stored && stored.nodes.length === 40);
  }, null, { timeout: 60000, polling: 50 });
  await sleep(2500);
  await kill(b);

  b = await launch();
  const after = await pageState(b.page);
  expect(after.active).toBe(board);
  expect(after.nodes.length).toBe(40);
  for (let i = 0; i < 40; i += 1) expect(after.nodes[i].text.startsWith('kept ' + i + ' ')).toBe(true);
}, 240000);

test('a board deleted through the page before a SIGKILL does not come back at the next start', async () => {
  let b = await launch();
  // a board of its own, on disk for sure: a clean close ends with everything written
  const made = await b.page.evaluate(async () => {
    const nodes = Array.from({ length: 5 }, (_, i) => ({ id: 'g' + i, type: 'prompt', x: i * 300, y: 0, data: { text: 'gone ' + i } }));
    const a = QLMMainScreen.current();
    return QLMServiceApi.api('workspaces', { workspaces: [{ id: 'ws_gone', name: '要删的画布', nodes, edges: [], groups: [] }], activeId: a.activeWsIdRef.current });
  });
  expect(made.ok).toBe(true);
  await b.close();
  live = null;

  b = await launch();
  expect((await pageState(b.page)).boards).toContain('ws_gone');
  await ballast(b.page);
  const purged = await b.page.evaluate(() => QLMMainScreen.current().purge.purgeWs('ws_gone'));
  expect(purged).toBe(true);
  // the list without it is written and the page has nothing left to put on disk
  await b.page.waitForFunction(() => {
    const idx = JSON.parse(localStorage.getItem('qlm_web_workspaces') || 'null');
    const R = globalThis.QLMStorageRuntime;
    const settling = !!(R && typeof R.settlePending === 'function' && R.settlePending());
    return !!(idx && !idx.workspaces.some((w) => w.id === 'ws_gone') && localStorage.getItem('qlm_ws_ws_gone') === null && !settling);
  }, null, { timeout: 60000, polling: 50 });
  await sleep(2000);
  await kill(b);

  b = await launch();
  const after = await pageState(b.page);
  expect(after.boards).not.toContain('ws_gone');
  expect(after.keys).not.toContain('qlm_ws_ws_gone');
  // and the database keeps no copy of it that a later start could put back
  const copy = await b.page.evaluate(() => new Promise((resolve) => {
    const r = indexedDB.open('qlm_web');
    r.onsuccess = () => {
      const g = r.result.transaction('kv').objectStore('kv').get('settled:qlm_ws_ws_gone');
      g.onsuccess = () => { resolve(g.result === undefined ? 'none' : 'kept'); r.result.close(); };
      g.onerror = () => resolve('unreadable');
    };
    r.onerror = () => resolve('unreadable');
  }));
  expect(copy).toBe('none');
}, 240000);
