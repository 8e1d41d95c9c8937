// Live web pages in the desktop host: child views over the main page and the
// browser window, with pages from a loopback server. Where the native views
// really are is read from X screenshots; what a child page can reach is read
// in its own DevTools target. One app start (under openbox) for the file.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startApp } from '../lib/desktop.mjs';
import { startDesk } from '../lib/xdesk.mjs';
import { servePages, childTarget, childTargets, screenshot, colorBox } from '../lib/child-pages.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const GREEN = [0, 0xc0, 0];
const MAGENTA = [0xff, 0, 0xff];

let desk;
let app;
let pages;
let origin; // the main window's client area on the screen

async function waitUntil(fn, { timeoutMs = 20000, intervalMs = 100, what = 'condition' } = {}) {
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
  app = await startApp({ name: 'webviews', display: desk.display });
  await app.bootEnded({ timeoutMs: 60000 });
  await app.eval(`(window.__cwv = [], window.__ORVELLE__.event.listen('cwv-page', (e) => window.__cwv.push(e.payload)), true)`);
  const win = await app.eval('window.__ORVELLE__.window.current()');
  origin = { x: win.x, y: win.y };
});

afterAll(async () => {
  await app?.stop();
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

// The page's own controller over a synthetic canvas (the application's screen
// is replaced): a card with a toolbar and an anchor showing a one-colour page.
describe('embedded-page controller', () => {
  // Where the view belongs: the anchor less the card insets (1 px at left and
  // top, below the toolbar; 6 px at right and bottom), from the page's layout.
  const insetBox = () => app.eval(`(() => {
    const r = (el) => el.getBoundingClientRect();
    const a = r(document.getElementById('a1')), c = r(document.querySelector('.qlm-node')), b = r(document.querySelector('.qlm-cwv-bar'));
    const left = Math.max(a.left, c.left + 1), top = Math.max(a.top, c.top + 1, b.bottom + 1);
    const right = Math.min(a.right, c.right - 6), bottom = Math.min(a.bottom, c.bottom - 6);
    return { left: Math.round(left), top: Math.round(top), width: Math.round(right - left), height: Math.round(bottom - top) };
  })()`);
  const world = (m) => app.eval(`(document.querySelector('.qlm-world').style.transform = ${JSON.stringify(m)}, true)`);
  const childWidth = async (prefix) => {
    const c = await childTarget(app, prefix);
    try { return await c.eval('window.innerWidth'); } finally { await c.close(); }
  };
  const shows = async (what) => {
    const want = await insetBox();
    let seen;
    return waitUntil(async () => { seen = await boxIn(MAGENTA); return boxNear(seen, want) && 1; },
      { what: `${what}: ${JSON.stringify(want)}` }).catch((e) => { throw new Error(e.message + ' seen ' + JSON.stringify(seen)); });
  };
  const gone = (what) => waitUntil(async () => (await boxIn(MAGENTA)) === null && 1, { what });
  let URL1;

  beforeAll(async () => {
    URL1 = pages.url('color-ff00ff.html');
    await app.eval(`(() => {
      window.__cwvState = [];
      document.addEventListener('qlm-cwv-state', (e) => window.__cwvState.push({ ...e.detail, at: performance.now() }));
      document.body.innerHTML = '';
      document.body.style.cssText = 'margin:0;background:#ffffff';
      const c = document.createElement('div');
      c.className = 'qlm-canvas';
      c.style.cssText = 'position:fixed;left:100px;top:80px;width:900px;height:600px;overflow:hidden;background:#fff';
      c.innerHTML = '<div class="qlm-world" style="position:absolute;left:0;top:0;transform-origin:0 0;transform:matrix(1, 0, 0, 1, 0, 0)">'
        + '<div class="qlm-node" style="position:absolute;left:50px;top:40px;width:320px;height:260px;background:#eee">'
        + '<div class="qlm-cwv-bar" style="height:30px"></div>'
        + '<div id="a1" data-qlm-cwv="n1" data-qlm-cwv-url=${JSON.stringify(pages.url('color-ff00ff.html'))} style="height:230px"></div>'
        + '</div></div>';
      document.body.appendChild(c);
      return true;
    })()`);
  });

  test('one view over the anchor less the card insets, following the world, scaled with it, parked under a menu or a dock resize', async () => {
    await shows('the page over the anchor');
    const ensures = readLog().split('\n').filter((l) => / ensure:ok label=cwv-n1 /.test(l));
    expect(ensures).toHaveLength(1);
    expect(ensures[0]).toMatch(/ zoom=Some\(1\.0\)$/);
    const w1 = await childWidth(URL1);

    await world('matrix(1, 0, 0, 1, 40, 30)');
    await shows('moved with the world');

    await world('matrix(2, 0, 0, 2, 0, 0)');
    await shows('twice the size');
    const w2 = await childWidth(URL1);
    expect(Math.abs(w2 - w1)).toBeLessThanOrEqual(4); // the page keeps its layout width
    await world('matrix(1, 0, 0, 1, 0, 0)');
    await shows('back');

    await app.eval(`(() => { const m = document.createElement('div'); m.className = 'qlm-ctxmenu'; m.id = 'menu';
      m.style.cssText = 'position:fixed;left:300px;top:300px;width:120px;height:120px;background:#fff'; document.body.appendChild(m); return true; })()`);
    await gone('parked under the menu');
    await app.eval(`(document.getElementById('menu').remove(), true)`);
    await shows('shown after the menu');

    await app.eval(`(window.dispatchEvent(new CustomEvent('qlm:dock-resizing', { detail: { active: true } })), true)`);
    await gone('parked during a dock resize');
    await app.eval(`(window.dispatchEvent(new CustomEvent('qlm:dock-resizing', { detail: { active: false } })), true)`);
    await shows('shown after the dock resize');
    expect(readLog().split('\n').filter((l) => / ensure:ok label=cwv-n1 /.test(l))).toHaveLength(1);
  });

  test('re-added within 900 ms keeps its view and never counts as failed; removed longer or emptied, it closes', async () => {
    const target = async () => (await childTargets(app)).find((t) => t.url === URL1)?.id;
    const before = await target();
    expect(before).toBeTruthy();
    await app.eval(`(() => { const a = document.getElementById('a1'); const p = a.parentNode; a.remove();
      setTimeout(() => p.appendChild(a), 300); return true; })()`);
    await sleep(16500);
    expect(await target()).toBe(before);
    expect((await app.invoke('canvas_webview_state', { id: 'n1' })).value.open).toBe(true);
    const last = await app.eval(`window.__cwvState.filter((s) => s.id === 'n1').at(-1)`);
    expect(last).toMatchObject({ failed: false, loading: false });
    await shows('shown again');

    await app.eval(`(() => { const a = document.getElementById('a1'); window.__a1 = { a, p: a.parentNode }; a.remove(); return true; })()`);
    await waitUntil(async () => (await app.invoke('canvas_webview_state', { id: 'n1' })).value.open === false && 1, { what: 'closed after removal' });

    await app.eval(`(window.__a1.p.appendChild(window.__a1.a), true)`);
    await waitUntil(async () => (await app.invoke('canvas_webview_state', { id: 'n1' })).value.open === true && 1, { what: 'made again' });
    await app.eval(`(document.getElementById('a1').setAttribute('data-qlm-cwv-url', ''), true)`);
    await waitUntil(async () => (await app.invoke('canvas_webview_state', { id: 'n1' })).value.open === false && 1, { what: 'closed when emptied' });
  });

  test('a refused address shows the host text as plain text and is tried again no sooner than 1.5 s later', async () => {
    await app.eval(`(document.getElementById('a1').setAttribute('data-qlm-cwv-url', 'ftp://x'), true)`);
    const hint = await waitUntil(() => app.eval(`(() => { const h = document.querySelector('#a1 [data-qlm-cwv-hint]');
      return h && { text: h.textContent, children: h.children.length }; })()`), { what: 'the hint' });
    expect(hint).toEqual({ text: '画布网页启动失败：只允许 http/https\n（1.5 秒后自动重试）', children: 0 });
    await waitUntil(() => app.eval(`window.__cwvState.filter((s) => s.id === 'n1' && s.failed).length >= 3`), { what: 'three tries' });
    const times = await app.eval(`window.__cwvState.filter((s) => s.id === 'n1' && s.failed).map((s) => s.at)`);
    for (let i = 1; i < times.length; i++) expect(times[i] - times[i - 1]).toBeGreaterThanOrEqual(1490);
    expect((await app.invoke('canvas_webview_state', { id: 'n1' })).value.open).toBe(false);
  });

  test('a reload of the main page closes every child view', async () => {
    await app.eval(`(document.getElementById('a1').setAttribute('data-qlm-cwv-url', ${JSON.stringify(pages.url('a.html'))}), true)`);
    await waitUntil(async () => (await app.invoke('canvas_webview_state', { id: 'n1' })).value.open === true && 1, { what: 'open' });
    expect((await app.invoke('canvas_webview_ensure', { id: 'extra', url: pages.url('b.html'), x: 0, y: 0, w: 50, h: 50, ox: 0, oy: 0 })).value).toBe(true);
    await app.reload();
    for (const id of ['n1', 'extra']) {
      await waitUntil(async () => (await app.invoke('canvas_webview_state', { id })).value.open === false && 1, { what: id + ' closed' });
    }
    expect(readLog()).toMatch(/close_all closed=2\n/);
    await waitUntil(async () => (await childTargets(app)).length === 0 && 1, { what: 'no child pages' });
  });
});
