// Live web pages in the desktop host: child views over the main page and the
// browser window, with pages from a loopback server, and the page's own
// controller placing a view over a web-page node of a board as the
// application draws it. Where the native views really are is read from X
// screenshots; what a child page can reach is read in its own DevTools
// target. One app start (under openbox) for the file: the real start, then
// the board and the developer-folder plugin that draws the node come in
// through a reload of the page.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { openDesktopApp } from '../lib/app-page.mjs';
import { startDesk } from '../lib/xdesk.mjs';
import { servePages, childTarget, childTargets, screenshot, colorBox } from '../lib/child-pages.mjs';
import { PAGE_NODE_PLUGIN, pageNodeBoard } from '../lib/page-node-plugin.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const GREEN = [0, 0xc0, 0];
const MAGENTA = [0xff, 0, 0xff];

let desk;
let ms; // the application as it started
let app; // its host process and page (ms.app)
let pages;
let origin; // the main window's client area on the screen

async function waitUntil(fn, { timeoutMs = 60000, intervalMs = 100, what = 'condition' } = {}) {
  const until = Date.now() + timeoutMs;
  let last;
  while (Date.now() < until) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    await sleep(intervalMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last && last.message || JSON.stringify(last)})`);
}

const logFile = () => path.join(app.configDir, '_cwv.log');
const readLog = () => (fs.existsSync(logFile()) ? fs.readFileSync(logFile(), 'utf8') : '');
const x = (args) => execFileSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: desk.display }, encoding: 'utf8' });

// The box of one colour inside the main window, relative to its client area.
async function boxIn(rgb) {
  const shot = await screenshot(desk.display);
  const b = colorBox(shot, rgb, { x0: origin.x, y0: origin.y, x1: origin.x + 1440, y1: origin.y + 900 });
  return b && { left: b.left - origin.x, top: b.top - origin.y, width: b.right - b.left, height: b.bottom - b.top };
}

const near = (a, b, tol = 1) => Math.abs(a - b) <= tol;
const boxNear = (box, want, tol = 1) => !!box && near(box.left, want.left, tol) && near(box.top, want.top, tol)
  && near(box.width, want.width, tol) && near(box.height, want.height, tol);

beforeAll(async () => {
  pages = await servePages();
  desk = await startDesk({ wm: true, tray: false });
  ms = await openDesktopApp({ name: 'webviews', display: desk.display });
  app = ms.app;
  await app.eval(`(window.__cwv = [], window.__ORVELLE__.event.listen('cwv-page', (e) => window.__cwv.push(e.payload)), true)`);
  const win = await app.eval('window.__ORVELLE__.window.current()');
  origin = { x: win.x, y: win.y };
});

afterAll(async () => {
  await ms?.close();
  await desk?.stop();
  await pages?.close();
});

describe('child web views', () => {
  test('close_all with none answers 0 and writes no log; ensure, events, refusals and parking', async () => {
    expect(await app.invoke('canvas_webview_close_all')).toEqual({ ok: true, value: 0 });
    expect(fs.existsSync(logFile())).toBe(false);

    const A = pages.url('a.html?token=SECRET123');
    const rect = { x: 10, y: 20, w: 300, h: 200, ox: 0, oy: 0 };
    expect(await app.invoke('canvas_webview_ensure', { id: 't1', url: A, ...rect })).toEqual({ ok: true, value: true });
    await app.waitFor(`window.__cwv.some((e) => e.id === 't1' && e.kind === 'finished')`);
    const events = await app.eval('window.__cwv.filter((e) => e.id === "t1")');
    expect(events[0]).toEqual({ id: 't1', kind: 'started', url: A });
    expect(events.at(-1)).toEqual({ id: 't1', kind: 'finished', url: A });
    // Again with another address: only placed, still the first page.
    expect(await app.invoke('canvas_webview_ensure', { id: 't1', url: pages.url('b.html'), ...rect })).toEqual({ ok: true, value: false });
    expect(await app.invoke('canvas_webview_state', { id: 't1' })).toEqual({ ok: true, value: { open: true, url: A } });

    // The page shows exactly at (10,20) 300×200 of the main window.
    expect(await waitUntil(async () => boxNear(await boxIn(GREEN), { left: 10, top: 20, width: 300, height: 200 }) && 1,
      { what: 'the green page at (10,20) 300x200' })).toBeTruthy();

    const refusals = [
      ['canvas_webview_ensure', { id: 't2', url: '  ', ...rect }, '没有网址'],
      ['canvas_webview_ensure', { id: 't2', url: 'ftp://x', ...rect }, '只允许 http/https'],
      ['canvas_webview_ensure', { id: 't2', url: 'http://', ...rect }, '网址格式不合法'],
      ['canvas_webview_navigate', { id: 'nobody', url: pages.url('b.html') }, '该节点还没有浏览器'],
      ['canvas_webview_action', { id: 'nobody', action: 'back' }, '该节点还没有浏览器'],
      ['canvas_webview_action', { id: 't1', action: 'zoom' }, '未知操作：zoom'],
    ];
    for (const [cmd, args, text] of refusals) expect(await app.invoke(cmd, args), `${cmd} ${JSON.stringify(args)}`).toEqual({ ok: false, error: text });
    expect((await childTargets(app)).filter((t) => t.url.includes('/b.html'))).toHaveLength(0);

    // Parked: off the screen, size kept; shown again at the new place.
    expect(await app.invoke('canvas_webview_bounds', { id: 't1', ...rect, visible: false })).toEqual({ ok: true, value: true });
    await waitUntil(async () => (await boxIn(GREEN)) === null && 1, { what: 'the page off screen' });
    expect(await app.invoke('canvas_webview_bounds', { id: 't1', ...rect, x: 400, visible: true })).toEqual({ ok: true, value: true });
    await waitUntil(async () => boxNear(await boxIn(GREEN), { left: 400, top: 20, width: 300, height: 200 }) && 1, { what: 'shown at x 400' });

    // Parked and made again right away, each answered before the next is
    // sent (a node deleted and brought back by undo): the park, which the
    // host applies a little later, must not undo the ensure that came
    // after it. The move just before makes the host hold the park back.
    expect(await app.invoke('canvas_webview_bounds', { id: 't1', ...rect, x: 420, visible: true })).toEqual({ ok: true, value: true });
    await app.invoke('canvas_webview_state', { id: 't1' });
    expect(await app.invoke('canvas_webview_bounds', { id: 't1', ...rect, x: 420, visible: false })).toEqual({ ok: true, value: true });
    expect(await app.invoke('canvas_webview_ensure', { id: 't1', url: A, ...rect, x: 100 })).toEqual({ ok: true, value: false });
    await waitUntil(async () => boxNear(await boxIn(GREEN), { left: 100, top: 20, width: 300, height: 200 }) && 1, { what: 'shown at x 100 by the ensure' });
    await sleep(1000);
    expect(await boxIn(GREEN), 'still shown where the ensure put it').toEqual({ left: 100, top: 20, width: 300, height: 200 });
    // Sent at once, a park and then an ensure are applied in that order.
    const [parked, made] = await Promise.all([
      app.invoke('canvas_webview_bounds', { id: 't1', ...rect, x: 100, visible: false }),
      app.invoke('canvas_webview_ensure', { id: 't1', url: A, ...rect, x: 400 }),
    ]);
    expect([parked, made]).toEqual([{ ok: true, value: true }, { ok: true, value: false }]);
    await waitUntil(async () => boxNear(await boxIn(GREEN), { left: 400, top: 20, width: 300, height: 200 }) && 1, { what: 'shown at x 400 by the ensure sent with a park' });
    await sleep(1000);
    expect(await boxIn(GREEN), 'still shown where the second ensure put it').toEqual({ left: 400, top: 20, width: 300, height: 200 });

    // The log holds the origin only, never the query with its token.
    const log = readLog();
    expect(log).not.toContain('SECRET123');
    expect(log).toMatch(new RegExp(`^\\[\\d+\\] ensure:ok label=cwv-t1 url=http://127\\.0\\.0\\.1:${pages.port} rect=\\(10,20 300x200\\) off=\\(0,0\\) zoom=None$`, 'm'));
    expect(fs.statSync(logFile()).mode & 0o777).toBe(0o600);

    // A log of 300,000 bytes is cut before the next line.
    fs.writeFileSync(logFile(), ('x'.repeat(99) + '\n').repeat(3000));
    expect(await app.invoke('canvas_webview_ensure', { id: 't3', url: pages.url('b.html'), ...rect, x: 700 })).toEqual({ ok: true, value: true });
    const cut = readLog();
    const lines = cut.split('\n').filter(Boolean);
    expect(lines.at(-1)).toMatch(/ensure:ok label=cwv-t3 /);
    expect(Buffer.byteLength(cut)).toBeLessThanOrEqual(32768 + Buffer.byteLength(lines.at(-1)) + 1);
    expect((await app.invoke('canvas_webview_action', { id: 't3', action: 'close' })).ok).toBe(true);
  });

  test('a child page gets nothing of the application', async () => {
    const child = await childTarget(app, pages.url('a.html'));
    try {
      expect(await child.eval('[typeof window.__ORVELLE__, typeof window.qt, typeof window.QWebChannel]')).toEqual(['undefined', 'undefined', 'undefined']);
      expect(await child.eval('Notification.requestPermission()')).toBe('denied');
      expect(await child.eval(`navigator.geolocation ? new Promise((r) => navigator.geolocation.getCurrentPosition(() => r('granted'), (e) => r('refused ' + e.code))) : 'none'`)).toMatch(/^refused|^none/);
      expect(await child.eval(`navigator.mediaDevices ? navigator.mediaDevices.getUserMedia({ video: true }).then(() => 'granted', (e) => 'refused ' + e.name) : 'none'`)).toMatch(/^refused|^none/);
      expect(await child.eval(`navigator.clipboard ? navigator.clipboard.readText().then(() => 'read', (e) => 'refused') : 'none'`)).toMatch(/^refused|^none/);
      expect(await child.eval(`document.documentElement.requestFullscreen().then(() => 'full', () => 'refused')`)).toBe('refused');
      expect(await child.eval(`fetch('orvelle://app/index.html').then(() => 'fetched', () => 'refused')`)).toBe('refused');
      await child.eval(`(location.href = 'orvelle://app/index.html', true)`);
      await sleep(1500);
      expect(await app.invoke('canvas_webview_state', { id: 't1' })).toEqual({ ok: true, value: { open: true, url: pages.url('a.html?token=SECRET123') } });
      await child.eval(`(location.href = 'file:///etc/passwd', true)`);
      await sleep(1500);
      expect(await app.invoke('canvas_webview_state', { id: 't1' })).toEqual({ ok: true, value: { open: true, url: pages.url('a.html?token=SECRET123') } });
    } finally {
      await child.close();
    }

    // Links that ask for a new window load in the same view; mail links do nothing.
    expect((await app.invoke('canvas_webview_navigate', { id: 't1', url: pages.url('links.html') })).ok).toBe(true);
    const links = await childTarget(app, pages.url('links.html'));
    try {
      await links.eval(`document.readyState === 'complete' || new Promise((r) => addEventListener('load', r))`);
      const before = (await childTargets(app)).length;
      await links.eval(`document.getElementById('mail').click(); document.getElementById('mailself').click(); true`);
      // A download is refused: nothing is saved anywhere under the home folder.
      await links.eval(`document.getElementById('dl').click(); true`);
      await sleep(1500);
      const saved = fs.readdirSync(app.home, { recursive: true }).filter((f) => String(f).includes('saved.html'));
      expect(saved).toEqual([]);
      expect((await app.invoke('canvas_webview_state', { id: 't1' })).value.url).toBe(pages.url('links.html'));
      await links.eval(`document.getElementById('blank').click(); true`);
      await waitUntil(async () => (await app.invoke('canvas_webview_state', { id: 't1' })).value.url === pages.url('b.html') && 1, { what: 'b.html in place' });
      expect((await childTargets(app)).length).toBe(before);
    } finally {
      await links.close();
    }
  });

  test('ids that filter alike get views of their own; numbers are clamped; a small zoom is raised to 0.25', async () => {
    const rect = { x: 10, y: 300, w: 300, h: 200, ox: 0, oy: 0 };
    expect(await app.invoke('canvas_webview_ensure', { id: 'a b', url: pages.url('color-ff0000.html?1'), ...rect })).toEqual({ ok: true, value: true });
    expect(await app.invoke('canvas_webview_ensure', { id: 'ab', url: pages.url('color-ff0000.html?2'), ...rect, x: 400 })).toEqual({ ok: true, value: true });
    await app.waitFor(`['a b', 'ab'].every((id) => window.__cwv.some((e) => e.id === id && e.kind === 'finished'))`);
    expect(await app.invoke('canvas_webview_state', { id: 'a b' })).toEqual({ ok: true, value: { open: true, url: pages.url('color-ff0000.html?1') } });
    expect(await app.invoke('canvas_webview_state', { id: 'ab' })).toEqual({ ok: true, value: { open: true, url: pages.url('color-ff0000.html?2') } });
    expect(await app.invoke('canvas_webview_bounds', { id: 'a b', ...rect, w: 1e9, x: 1e308, visible: true })).toEqual({ ok: true, value: true });
    expect(await app.invoke('canvas_webview_bounds', { id: 'a b', ...rect, visible: true })).toEqual({ ok: true, value: true });

    expect(await app.invoke('canvas_webview_ensure', { id: 'z', url: pages.url('color-00ffff.html'), ...rect, x: 800, zoom: 0.2 })).toEqual({ ok: true, value: true });
    const z = await childTarget(app, pages.url('color-00ffff.html'));
    try {
      expect(await waitUntil(() => z.eval('window.innerWidth === 1200 && window.innerWidth'), { what: 'innerWidth 1200' })).toBe(1200);
    } finally {
      await z.close();
    }
    expect(await app.invoke('canvas_webview_close_all')).toEqual({ ok: true, value: 4 });
    expect(readLog()).toMatch(/close_all closed=4\n$/);
    expect(await childTargets(app)).toHaveLength(0);
  });
});

describe('browser window', () => {
  test('opens, refuses, reports, reopens focused and closes', async () => {
    expect(await app.invoke('browser_state')).toEqual({ ok: true, value: { open: false, url: '' } });
    expect(await app.invoke('browser_control', { action: 'back' })).toEqual({ ok: false, error: '浏览器窗口未打开' });
    expect(await app.invoke('open_browser_window', { url: `127.0.0.1:${pages.port}/a.html` })).toEqual({ ok: false, error: '网址格式不合法' });
    expect(await app.invoke('open_browser_window', { url: 'ftp://127.0.0.1/a.html' })).toEqual({ ok: false, error: '只允许 http/https' });
    expect(await app.invoke('open_browser_window', { url: `HTTP://127.0.0.1:${pages.port}/a.html` })).toEqual({ ok: true, value: true });
    const id = await waitUntil(() => x(['xdotool', 'search', '--name', '^127\\.0\\.0\\.1$']).trim().split('\n')[0], { what: 'the browser window' });
    const info = x(['xwininfo', '-id', id]);
    expect(info).toMatch(/Width: 1200\b/);
    expect(info).toMatch(/Height: 820\b/);
    await waitUntil(async () => (await app.invoke('browser_state')).value.url === pages.url('a.html') && 1, { what: 'a.html in the browser' });
    expect(await app.invoke('browser_control', { action: 'Back' })).toEqual({ ok: false, error: '未知操作' });

    // The browser page is a guest too.
    const child = await childTarget(app, pages.url('a.html'));
    try {
      expect(await child.eval('[typeof window.__ORVELLE__, typeof window.qt]')).toEqual(['undefined', 'undefined']);
    } finally {
      await child.close();
    }

    // Minimised, then opened again: back, focused, retitled, the new page.
    x(['xdotool', 'windowminimize', id]);
    await waitUntil(() => /IsUnMapped|IsUnviewable/.test(x(['xwininfo', '-id', id])) && 1, { what: 'minimised' });
    expect(await app.invoke('open_browser_window', { url: pages.url('b.html') })).toEqual({ ok: true, value: true });
    await waitUntil(() => /IsViewable/.test(x(['xwininfo', '-id', id])) && 1, { what: 'shown again' });
    await waitUntil(() => x(['xdotool', 'getactivewindow']).trim() === id && 1, { what: 'focused' });
    await waitUntil(async () => (await app.invoke('browser_state')).value.url === pages.url('b.html') && 1, { what: 'b.html' });
    expect(await app.invoke('browser_control', { action: 'back' })).toEqual({ ok: true, value: true });
    await waitUntil(async () => (await app.invoke('browser_state')).value.url === pages.url('a.html') && 1, { what: 'back to a.html' });

    expect(await app.invoke('browser_control', { action: 'close' })).toEqual({ ok: true, value: true });
    expect(await app.invoke('browser_state')).toEqual({ ok: true, value: { open: false, url: '' } });
    // Its place is kept under its label for the next opening.
    const geom = path.join(app.configDir, 'browser-geom.json');
    await waitUntil(() => fs.existsSync(geom) && 1, { what: 'browser-geom.json' });
    expect(fs.readFileSync(geom, 'utf8')).toMatch(/^\{"x":-?\d+,"y":-?\d+,"w":1200,"h":820\}$/);
    expect(await app.invoke('browser_control', { action: 'reload' })).toEqual({ ok: false, error: '浏览器窗口未打开' });
  });
});

// The page's own controller in the application as it starts: a board with
// one web-page node, drawn by a plugin from the developer folder (a toolbar
// with an address field over an anchor filling the rest of the card, edge to
// edge), and a notes panel of that plugin in the right dock. The board is
// panned, zoomed, covered by a menu and its dock resized the way a user does
// it, with real mouse and keyboard events.
describe('embedded-page controller', () => {
  const NODE = 'pn1';
  let BOARD;
  let URL1;
  const I = () => app.client.Input;
  const frame = () => app.eval('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))');
  const anchorSel = `[data-qlm-cwv="${NODE}"]`;
  const card = `document.querySelector('.qlm-node[data-node-id="${NODE}"]')`;

  // The box of the element a page expression finds, with its centre (x, y).
  const rectOf = (find) => app.eval(`(() => { const el = ${find}; if (!el) return null; const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
  // Where the view belongs: the anchor less the card insets (1 px at left and
  // top, below the toolbar; 6 px at right and bottom), within the canvas, as
  // the page lays them out now.
  const insetBox = () => app.eval(`(() => {
    const r = (el) => el.getBoundingClientRect();
    const el = document.querySelector(${JSON.stringify(anchorSel)});
    if (!el) return null;
    const card = el.closest('.qlm-node');
    const a = r(el), c = r(card), b = r(card.querySelector('.qlm-cwv-bar')), v = r(document.querySelector('.qlm-canvas'));
    const left = Math.max(a.left, c.left + 1, v.left), top = Math.max(a.top, c.top + 1, b.bottom + 1, v.top);
    const right = Math.min(a.right, c.right - 6, v.right), bottom = Math.min(a.bottom, c.bottom - 6, v.bottom);
    return { left: Math.round(left), top: Math.round(top), width: Math.round(right - left), height: Math.round(bottom - top) };
  })()`);
  const worldScale = () => app.eval(`new DOMMatrix(getComputedStyle(document.querySelector('.qlm-world')).transform).a`);
  const childWidth = async (prefix) => {
    const c = await childTarget(app, prefix);
    try { return await c.eval('window.innerWidth'); } finally { await c.close(); }
  };
  const shows = async (what) => {
    let want;
    let seen;
    return waitUntil(async () => {
      want = await insetBox();
      seen = await boxIn(MAGENTA);
      return !!want && boxNear(seen, want) && 1;
    }, { what }).catch((e) => { throw new Error(e.message + ' want ' + JSON.stringify(want) + ' seen ' + JSON.stringify(seen)); });
  };
  const gone = (what) => waitUntil(async () => (await boxIn(MAGENTA)) === null && 1, { what });
  const viewOpen = async () => (await app.invoke('canvas_webview_state', { id: NODE })).value.open;
  const ensures = () => readLog().split('\n').filter((l) => new RegExp(` ensure:ok label=cwv-${NODE} `).test(l));

  // ---------------------------------------------------------------- input, as the user gives it
  const mouse = (type, p, extra = {}) => I().dispatchMouseEvent({ type, x: p.x, y: p.y, ...extra });
  async function click(p, { button = 'left' } = {}) {
    const buttons = button === 'right' ? 2 : 1;
    await mouse('mouseMoved', p);
    await mouse('mousePressed', p, { button, buttons, clickCount: 1 });
    await mouse('mouseReleased', p, { button, buttons: 0, clickCount: 1 });
    await frame();
  }
  async function key(name, { ctrl = false } = {}) {
    const codes = { Escape: 27, Enter: 13, Delete: 46, Backspace: 8, a: 65, z: 90 };
    const code = name.length === 1 ? 'Key' + name.toUpperCase() : name;
    for (const type of ['rawKeyDown', 'keyUp']) {
      await I().dispatchKeyEvent({ type, key: name, code, windowsVirtualKeyCode: codes[name] || 0, modifiers: ctrl ? 2 : 0 });
    }
    await frame();
  }
  // A drag with one button held from p by (dx, dy) in steps; `during` runs
  // before the button is let go.
  async function drag(p, dx, dy, { button = 'left', during } = {}) {
    const buttons = button === 'middle' ? 4 : 1;
    await mouse('mouseMoved', p);
    await mouse('mousePressed', p, { button, buttons, clickCount: 1 });
    const steps = 8;
    for (let i = 1; i <= steps; i++) {
      await mouse('mouseMoved', { x: p.x + (dx * i) / steps, y: p.y + (dy * i) / steps }, { button, buttons });
      await frame();
    }
    if (during) await during();
    await mouse('mouseReleased', { x: p.x + dx, y: p.y + dy }, { button, buttons: 0, clickCount: 1 });
    await frame();
  }
  // One notch of the wheel that doubles (dir -1) or halves (dir 1) the zoom.
  const wheel = (p, dir) => mouse('mouseWheel', p, { deltaX: 0, deltaY: dir * (Math.log(2) / Math.log(1.0015)) });
  // The centre of an element where a press there reaches it (nothing of the
  // page over it), else null.
  const pointOn = (find) => app.eval(`(() => { const el = ${find}; if (!el) return null; const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2; const hit = document.elementFromPoint(x, y);
    return hit && el.contains(hit) ? { x, y } : null; })()`);
  const head = () => waitUntil(() => pointOn(`document.querySelector('.qlm-node[data-node-id="${NODE}"] .qlm-node-title')`), { what: 'the card\'s title in reach' });
  // The address typed into the node's own field, then Enter.
  const address = async (text) => {
    await click(await waitUntil(() => pointOn(`document.querySelector('.qlm-node[data-node-id="${NODE}"] .qlm-test-address')`), { what: 'the address field in reach' }));
    await key('a', { ctrl: true });
    await key('Backspace');
    if (text) await I().insertText({ text });
    await key('Enter');
  };

  beforeAll(async () => {
    URL1 = pages.url('color-ff00ff.html');
    BOARD = pageNodeBoard(NODE, URL1);
    const dir = path.join(ms.dataDir, 'plugins', 'local', 'page-node');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'plugin.js'), PAGE_NODE_PLUGIN);
    await ms.ev(() => globalThis.QLMBoot.ctx.lsSet('qlm_plugin_dev', true));
    // Every page state the controller reports, from the start of each page on.
    await app.client.Page.enable();
    await app.client.Page.addScriptToEvaluateOnNewDocument({ source: `window.__cwvState = [];
      document.addEventListener('qlm-cwv-state', (e) => window.__cwvState.push({ ...e.detail, at: performance.now() }));` });
    // stored, then the page starts again: the board opens, the plugin loads
    await ms.seed([BOARD], BOARD.id);
    await waitUntil(() => app.eval(`!!document.querySelector(${JSON.stringify(anchorSel)}) && !!document.querySelector('.qlm-dock-right .qlm-dock-resize')`),
      { what: 'the web-page node drawn by its plugin and the plugin\'s panel in the right dock', timeoutMs: 60000 });
  }, 180000);

  test('one view over the anchor less the card insets, following a pan, scaled with a zoom, parked under a menu or a dock resize', async () => {
    await shows('the page over the anchor');
    expect(await worldScale()).toBeCloseTo(1, 3);
    expect(ensures()).toHaveLength(1);
    expect(ensures()[0]).toMatch(/ zoom=Some\(1\.0\)$/);
    const w1 = await childWidth(URL1);

    // A pan with the middle button from the empty canvas left of the card:
    // the view goes along while the button is held and stays after.
    const c0 = await rectOf(card);
    await drag({ x: c0.left - 40, y: c0.y }, -120, 80, { button: 'middle', during: () => shows('moved with the board during the pan') });
    await shows('moved with the board after the pan');
    const c1 = await rectOf(card);
    expect([Math.round(c1.left - c0.left), Math.round(c1.top - c0.top)]).toEqual([-120, 80]);

    // The wheel on the empty canvas just above and left of the card: twice
    // the size (the card grows right and down, clear of the bars and docks).
    const at = { x: c1.left - 20, y: c1.top - 10 };
    await wheel(at, -1);
    await waitUntil(async () => Math.abs((await worldScale()) - 2) < 0.02 && 1, { what: 'the board at twice the size' });
    await shows('twice the size');
    const c2 = await rectOf(card);
    expect(Math.abs(c2.width - 2 * c1.width)).toBeLessThanOrEqual(1);
    expect(c2.left + c2.width).toBeLessThan((await rectOf(`document.querySelector('.qlm-dock-right')`)).left);
    const w2 = await childWidth(URL1);
    expect(Math.abs(w2 - w1)).toBeLessThanOrEqual(4); // the page keeps its layout width
    await wheel(at, 1);
    await waitUntil(async () => Math.abs((await worldScale()) - 1) < 0.01 && 1, { what: 'the board back at its size' });
    await shows('back');

    // The card's menu from a right click on its title covers the page.
    await click(await head(), { button: 'right' });
    const menu = await waitUntil(() => rectOf(`document.querySelector('.qlm-ctxmenu')`), { what: 'the node menu' });
    const want = await insetBox();
    expect(menu.left < want.left + want.width && want.left < menu.left + menu.width && menu.top < want.top + want.height).toBe(true);
    await gone('parked under the menu');
    await key('Escape');
    await waitUntil(() => app.eval(`!document.querySelector('.qlm-ctxmenu')`), { what: 'the menu closed' });
    await shows('shown after the menu');

    // The right dock made wider by its edge: parked while the button is held.
    const dockW = async () => (await rectOf(`document.querySelector('.qlm-dock-right')`)).width;
    const w0 = await dockW();
    const handle = await rectOf(`document.querySelector('.qlm-dock-right .qlm-dock-resize')`);
    await drag(handle, -60, 0, { during: () => gone('parked during the dock resize') });
    expect(Math.round(await dockW() - w0)).toBe(60);
    await shows('shown after the dock resize');
    expect(ensures()).toHaveLength(1);
  });

  test('deleted and brought back by undo within 900 ms it keeps its view and never counts as failed; deleted longer or emptied, it closes', async () => {
    const target = async () => (await childTargets(app)).find((t) => t.url === URL1)?.id;
    // The page's own clock at the Delete key (caught before the page's
    // handlers) and when the anchor is back (stamped as the undo puts it in):
    // the controller's 900 ms start after the first and cannot have ended
    // before the second when less than that lies between them.
    await app.eval(`(() => {
      const sel = ${JSON.stringify(anchorSel)};
      addEventListener('keydown', (e) => { const r = window.__undoRound; if (r && e.key === 'Delete' && r.del === null) r.del = performance.now(); }, true);
      new MutationObserver(() => {
        const r = window.__undoRound;
        if (!r || r.del === null || r.back !== null) return;
        const there = !!document.querySelector(sel);
        if (!there) r.gone = true; else if (r.gone) r.back = performance.now();
      }).observe(document.body, { childList: true, subtree: true });
      return true;
    })()`);
    // A round in which the busy machine let the undo come later proves
    // nothing (the view closed as it should): it is made again.
    let round = null;
    let before = null;
    for (let i = 0; i < 5 && !round; i++) {
      if (i) {
        await waitUntil(async () => (await viewOpen()) && 1, { what: 'the view made again after a slow round' });
        await shows('shown before the next round');
      }
      before = await target();
      expect(before).toBeTruthy();
      await app.eval('(window.__undoRound = { del: null, gone: false, back: null }, true)');
      await click(await head());
      await key('Delete');
      // the controller saw the anchor go (it parked the view and set its close timer)
      await waitUntil(() => app.eval(`!document.querySelector(${JSON.stringify(anchorSel)}) && QLMCanvasWebview.stats().anchors === 0`),
        { what: 'the node deleted and its anchor let go', intervalMs: 10 });
      await key('z', { ctrl: true });
      await waitUntil(() => app.eval(`!!document.querySelector(${JSON.stringify(anchorSel)})`), { what: 'the node back', intervalMs: 10 });
      const r = await app.eval('window.__undoRound');
      if (r.del !== null && r.back !== null && r.back - r.del < 900) round = r;
    }
    expect(round, 'an undo within 900 ms of the Delete key (the page\'s clock) in five rounds').toBeTruthy();
    // past the 15 s load time-out on the page's own timers, then passes of
    // the controller over at least a tenth of a second more
    await app.eval(`new Promise((resolve) => setTimeout(async () => {
      const end = performance.now() + 200;
      while (performance.now() < end) await new Promise((r) => requestAnimationFrame(r));
      resolve(true);
    }, 16500))`, { timeoutMs: 120000 });
    expect(await target()).toBe(before);
    expect(await viewOpen()).toBe(true);
    const states = await app.eval(`window.__cwvState.filter((s) => s.id === ${JSON.stringify(NODE)} && s.at >= ${round.del})`);
    expect(states.filter((s) => s.failed)).toEqual([]);
    const all = await app.eval(`window.__cwvState.filter((s) => s.id === ${JSON.stringify(NODE)})`);
    expect(all.length).toBeGreaterThan(0);
    expect(all.at(-1)).toMatchObject({ failed: false, loading: false });
    await shows('shown again');

    await click(await head());
    await key('Delete');
    await waitUntil(async () => !(await viewOpen()) && 1, { what: 'closed after the node was deleted' });
    await key('z', { ctrl: true });
    await waitUntil(async () => (await viewOpen()) && 1, { what: 'made again' });
    await shows('the page over the node brought back');

    await address('');
    await waitUntil(async () => !(await viewOpen()) && 1, { what: 'closed when the address is emptied' });
    await gone('no page once emptied');
  });

  test('a refused address shows the host text as plain text and is tried again no sooner than 1.5 s later', async () => {
    // The controller's log line of each failed try, stamped by the engine as
    // it is written: it comes before the controller takes its own time for
    // the next try, and the next line only after that try.
    const tries = [];
    const off = app.client.Runtime.consoleAPICalled((e) => {
      const text = e.args && e.args[0] && e.args[0].value;
      if (typeof text === 'string' && text.startsWith('[canvas-webview] canvas_webview_ensure failed: 只允许 http/https')) tries.push(e.timestamp);
    });
    try {
      await address('ftp://x');
      const hint = await waitUntil(() => app.eval(`(() => { const h = document.querySelector(${JSON.stringify(anchorSel + ' [data-qlm-cwv-hint]')});
        return h && { text: h.textContent, children: h.children.length }; })()`), { what: 'the hint' });
      expect(hint).toEqual({ text: '画布网页启动失败：只允许 http/https\n（1.5 秒后自动重试）', children: 0 });
      await waitUntil(() => app.eval(`window.__cwvState.filter((s) => s.id === ${JSON.stringify(NODE)} && s.failed).length >= 3`), { what: 'three tries' });
      await waitUntil(() => tries.length >= 3 && 1, { what: 'three logged tries' });
    } finally {
      off();
    }
    for (let i = 1; i < tries.length; i++) expect(tries[i] - tries[i - 1]).toBeGreaterThanOrEqual(1500 - 1);
    expect(await viewOpen()).toBe(false);
  });

  test('a reload of the main page closes every child view; the node\'s page comes back over it in the new page', async () => {
    await address(URL1);
    await shows('the page over the anchor again');
    await waitUntil(async () => (await ms.storedBoard(BOARD.id))?.nodes?.[0]?.data?.url === URL1 && 1, { what: 'the address stored with the board' });
    expect((await app.invoke('canvas_webview_ensure', { id: 'extra', url: pages.url('b.html'), x: 0, y: 0, w: 50, h: 50, ox: 0, oy: 0 })).value).toBe(true);
    const made = ensures().length;
    await ms.reload();
    await waitUntil(async () => (await app.invoke('canvas_webview_state', { id: 'extra' })).value.open === false && 1, { what: 'extra closed' });
    const log = readLog().split('\n');
    const closed = log.findLastIndex((l) => / close_all closed=2$/.test(l));
    expect(closed).toBeGreaterThanOrEqual(0);
    await shows('the page over its anchor in the new page');
    expect(ensures().length).toBe(made + 1);
    expect(readLog().split('\n').findIndex((l, i) => i > closed && new RegExp(` ensure:ok label=cwv-${NODE} `).test(l))).toBeGreaterThan(closed);
    await waitUntil(async () => (await childTargets(app)).map((t) => t.url).join(' ') === URL1 && 1, { what: 'only the node\'s page left' });
  });
});
