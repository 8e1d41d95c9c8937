// Two tabs of the browser edition on one board, driven with real keyboard and
// mouse input in Debian's Chromium: an edit in one tab and an edit in the
// other a moment later both reach storage, both tabs show both, and both
// survive a SIGKILL of the browser. Where both tabs change the same field of
// the same node, the later edit wins and the other tab shows it. A tab whose
// save failed for space and whose recovery bar was dismissed with "忽略" still
// takes in the other tab's saved edits, and its next save keeps them. Undoing
// one's own edit never takes the other tab's edit back out.
import { test, expect, beforeAll, afterAll, afterEach } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { launchAppOn, killBrowser } from '../lib/browser.mjs';
import { READY_SOURCE } from '../lib/app-page.mjs';

const BOARD = 'ws_two';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const started = new Function('return ' + READY_SOURCE);
let web;
const dirs = [];
let live = null;

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  web = await serveStatic();
});
afterEach(async () => { if (live) { await live.close().catch(() => {}); live = null; } });
afterAll(async () => {
  await web?.close();
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

const node = (id, x, text) => ({ id, type: 'prompt', x, y: 120, data: { text } });

// The board stored through the page's own write, the board screen with
// closed docks remembered, then a fresh start of the page on it.
async function seed(page) {
  await page.evaluate(async ([id, nodes]) => {
    const app = QLMMainScreen.current();
    app.refs.boardsReadOk = false;
    const r = await QLMServiceApi.api('workspaces', { workspaces: [{ id, name: '两个标签', nodes, edges: [], groups: [] }], activeId: id });
    if (!r || !r.ok) throw new Error('seed failed ' + JSON.stringify(r));
    localStorage.setItem('qlm_ws_active', id);
    localStorage.setItem('qlm_shell_view', 'canvas');
    localStorage.setItem('qlm_tabs_open', JSON.stringify([id]));
    localStorage.setItem('qlm_viewport_' + id, JSON.stringify({ x: 0, y: 0, scale: 1 }));
    localStorage.setItem('qlm.dock.v1', JSON.stringify({ left: { open: false }, right: { open: false } }));
    localStorage.setItem('qlm_drawer_open', '0');
    await QLMStorageRuntime.settle();
  }, [BOARD, [node('a', 80, 'alpha'), node('b', 480, 'beta')]]);
  await page.reload();
  await onBoard(page);
}

// The page's start has ended on the board, and the load's quiet moment is over.
async function onBoard(page) {
  await page.waitForFunction(started, null, { timeout: 60000, polling: 50 });
  await page.waitForFunction((id) => {
    const a = QLMMainScreen.current();
    return a.refs.historyWsId === id && !a.refs.syncing && !!document.querySelector('[data-node-id="b"] textarea');
  }, BOARD, { timeout: 60000, polling: 50 });
  // The board's opening fit can land after its cards show and move the view
  // from under an aimed click: the view is set until it stands.
  for (let i = 0; i < 40; i++) {
    await page.evaluate(() => QLMMainScreen.current().setViewport({ x: 0, y: 0, scale: 1 }));
    await sleep(250);
    const stands = await page.evaluate(() => { const v = QLMMainScreen.current().refs.viewport; return !!v && v.x === 0 && v.y === 0 && v.scale === 1; });
    if (stands) break;
  }
}

async function twoTabs() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-two-tabs-'));
  dirs.push(dir);
  live = await launchAppOn(web.url, dir);
  await seed(live.page);
  const second = await live.context.newPage();
  await second.goto(web.url);
  await onBoard(second);
  return { b: live, A: live.page, B: second, dir };
}

// Real input: a double click into the node's text (its edit mode) and keys typed at its end.
async function typeInto(page, id, text) {
  const area = page.locator('[data-node-id="' + id + '"] textarea').first();
  await area.dblclick();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text, { delay: 20 });
}

// Real input: the node dragged by its head.
async function dragNode(page, id, dx, dy) {
  const head = await page.locator('[data-node-id="' + id + '"] .qlm-node-head').first().boundingBox();
  const from = { x: head.x + 40, y: head.y + head.height / 2 };
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) {
    await page.mouse.move(from.x + (dx * i) / 8, from.y + (dy * i) / 8);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }
  await page.mouse.up();
}

// Focus leaves the text fields (a click on empty canvas), as a user moving on does.
async function blur(page) {
  await page.mouse.click(900, 700);
}

const storedNodes = (page) => page.evaluate((id) => {
  const b = JSON.parse(localStorage.getItem('qlm_ws_' + id) || 'null');
  return b ? Object.fromEntries(b.nodes.map((n) => [n.id, { text: n.data.text, x: n.x, y: n.y }])) : null;
}, BOARD);
const shownNodes = (page) => page.evaluate(() => Object.fromEntries(QLMMainScreen.current().refs.nodes.map((n) => [n.id, { text: n.data.text, x: n.x, y: n.y }])));

// Nothing waits to be written in the page, and what it wrote is settled.
const quiet = (page) => page.waitForFunction(() => {
  const a = QLMMainScreen.current();
  const R = globalThis.QLMStorageRuntime;
  return !a.refs.saving && !a.refs.savePending && !a.refs.saveTimer && !(R && R.settlePending && R.settlePending());
}, null, { timeout: 60000, polling: 50 });

// Past a sync period (3 s) and the longer save pause on each tab's own
// timers, both tabs with nothing left to write.
async function pastSync(t) {
  await Promise.all([t.A, t.B].map((p) => p.evaluate(() => new Promise((r) => setTimeout(() => r(true), 3500)))));
  await quiet(t.A);
  await quiet(t.B);
}

async function waitFor(check, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last === true) return;
    await sleep(100);
  }
  throw new Error('never: ' + what + ' (last ' + JSON.stringify(last) + ')');
}

const matches = (nodes, want) => !!nodes && Object.entries(want).every(([id, w]) => nodes[id] && Object.entries(w).every(([k, v]) => nodes[id][k] === v));

async function killAndReopen(t) {
  await killBrowser(t.b);
  live = await launchAppOn(web.url, t.dir, { board: true });
  return live.page;
}

// Storage and both tabs come to `want`; nothing either tab still does takes
// an edit back (a poll of each later), and a SIGKILL of the browser keeps it.
async function settlesTo(t, want) {
  await waitFor(async () => matches(await storedNodes(t.A), want) || (await storedNodes(t.A)), 'both edits stored');
  await waitFor(async () => matches(await shownNodes(t.A), want) || (await shownNodes(t.A)), 'tab A shows both edits');
  await waitFor(async () => matches(await shownNodes(t.B), want) || (await shownNodes(t.B)), 'tab B shows both edits');
  await quiet(t.A);
  await pastSync(t);
  expect(await storedNodes(t.A)).toMatchObject(want);
  const page = await killAndReopen(t);
  expect(await shownNodes(page)).toMatchObject(want);
  expect(await storedNodes(page)).toMatchObject(want);
}

const act = {
  type: (page, id, text) => typeInto(page, id, text),
  drag: (page, id) => dragNode(page, id, 100, 60),
};
// What each action leaves on node `id` (seeded at x 80/480, y 120).
const after = {
  type: (id, text) => ({ text: (id === 'a' ? 'alpha' : 'beta') + text }),
  drag: (id) => ({ x: (id === 'a' ? 80 : 480) + 100, y: 180 }),
};

test.each([
  // [tab A's action, ms before tab B acts, tab B's action]
  ['type', 100, 'type'],
  ['type', 500, 'drag'],
  ['drag', 1500, 'type'],
  ['type', 1500, 'type'],
])('A %s on node a, B %s ms later on node b: both edits stored, shown in both tabs and kept after a browser kill', async (actA, delay, actB) => {
  const t = await twoTabs();
  await act[actA](t.A, 'a', ' from A');
  await sleep(delay);
  await act[actB](t.B, 'b', ' from B');
  await blur(t.A);
  await blur(t.B);
  await settlesTo(t, { a: after[actA]('a', ' from A'), b: after[actB]('b', ' from B') });
}, 240000);

test('the same text changed in both tabs: the later edit wins in storage and in both tabs, also after a browser kill', async () => {
  const t = await twoTabs();
  await typeInto(t.A, 'a', ' A1');
  await sleep(500);
  await typeInto(t.B, 'a', ' B1');
  await blur(t.A);
  await blur(t.B);
  await settlesTo(t, { a: { text: 'alpha B1' }, b: { text: 'beta' } });
}, 240000);

test('a tab whose save failed for space and whose bar was dismissed with "忽略" takes in the other tab\'s edit; its next save keeps both, also after a browser kill', async () => {
  const t = await twoTabs();
  // The origin's local storage filled to its last character (every write of
  // a board fails) with data of the user's that the page keeps: a plugin's
  // own data, written through the page's store. Its later removal is then a
  // write of the page like any cleanup a user makes in it, settled with the
  // rest: local storage may reach the disk with the filler still in it (its
  // writes go there a minute or more late), and the start after a kill must
  // find the room the user made, as the user did. A filler the page never
  // saw would come back from the disk with no record of its removal, and
  // nothing the user saved afterwards could be put back beside it.
  await t.A.evaluate(() => {
    const R = QLMStorageRuntime;
    let size = 1 << 20;
    let i = 0;
    while (size >= 1) {
      if (!R.rawSet('qlm_plugin_data_fill' + (i++), 'x'.repeat(size))) size = Math.floor(size / 2);
    }
  });
  await typeInto(t.A, 'a', ' unsaved');
  await t.A.waitForSelector('.qlm-recovery-bar', { timeout: 60000 });
  await t.A.locator('.qlm-recovery-bar button', { hasText: '忽略' }).click();
  await t.A.waitForSelector('.qlm-recovery-bar', { state: 'detached', timeout: 60000 });
  // room again (the user cleaned up), then the other tab saves its edit
  await t.A.evaluate(async () => {
    const R = QLMStorageRuntime;
    for (const k of Object.keys(localStorage)) if (k.startsWith('qlm_plugin_data_fill')) R.remove(k);
    await R.settle();
  });
  await typeInto(t.B, 'b', ' saved in B');
  await blur(t.B);
  await waitFor(async () => matches(await storedNodes(t.B), { b: { text: 'beta saved in B' } }) || (await storedNodes(t.B)), 'tab B\'s edit stored');
  // tab A takes it in and still shows its own edit that was never stored
  await waitFor(async () => matches(await shownNodes(t.A), { a: { text: 'alpha unsaved' }, b: { text: 'beta saved in B' } }) || (await shownNodes(t.A)),
    'tab A shows tab B\'s saved edit beside its own');
  // tab A's next edit is saved with both
  await typeInto(t.A, 'a', ' again');
  await blur(t.A);
  await settlesTo(t, { a: { text: 'alpha unsaved again' }, b: { text: 'beta saved in B' } });
}, 240000);

test('undoing one\'s own edit after the other tab\'s edit came in takes back only one\'s own edit, in the tab and in storage', async () => {
  const t = await twoTabs();
  await typeInto(t.A, 'a', ' mine');
  await blur(t.A);
  await waitFor(async () => matches(await storedNodes(t.A), { a: { text: 'alpha mine' } }) || (await storedNodes(t.A)), 'tab A\'s edit stored');
  await quiet(t.A);
  await typeInto(t.B, 'b', ' theirs');
  await blur(t.B);
  await waitFor(async () => matches(await shownNodes(t.A), { a: { text: 'alpha mine' }, b: { text: 'beta theirs' } }) || (await shownNodes(t.A)),
    'tab A shows tab B\'s edit');
  // Ctrl+Z on tab A's canvas: its own typing goes, the other tab's edit stays
  await t.A.mouse.click(900, 700);
  await t.A.keyboard.press('Control+z');
  const want = { a: { text: 'alpha' }, b: { text: 'beta theirs' } };
  await waitFor(async () => matches(await shownNodes(t.A), want) || (await shownNodes(t.A)), 'tab A undid only its own edit');
  await waitFor(async () => matches(await storedNodes(t.A), want) || (await storedNodes(t.A)), 'the undo stored with the other tab\'s edit');
  await waitFor(async () => matches(await shownNodes(t.B), want) || (await shownNodes(t.B)), 'tab B follows');
  await quiet(t.A);
  await quiet(t.B);
  expect(await storedNodes(t.B)).toMatchObject(want);
}, 240000);
