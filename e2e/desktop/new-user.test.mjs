// A new user's first minutes in the desktop host (fresh data directory, the
// test program with its market on the loopback fake, openbox under Xvfb),
// driven by mouse and keyboard: what the engine and Qt speak, the main
// page's right-click menu, the appearance kept across a restart, the data
// directory's upkeep after the start, a docked web page, the plugin page
// with a market that is down, the settings pages, fitting, Escape and the
// dialogs over the canvas. One start, then one restart, for the whole file.
import { describe, test, expect, beforeAll, afterAll } from 'vitest';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFakeServices } from '../fake-services/server.mjs';
import { testAppBin } from '../lib/desktop.mjs';
import { startDesk } from '../lib/xdesk.mjs';
import { openDesktopApp } from '../lib/app-page.mjs';
import { servePages, screenshot, colorBox } from '../lib/child-pages.mjs';
import { until, sleep } from '../lib/until.mjs';
import {
  BOARD, desktopInput, showBoard, appearanceSurvivesRestart, transferPage, hotkeyPage, pluginPage,
  fitKeepsClear, autoFitKeepsClear, escapeClosesDialogs, dialogsAboveCanvas,
} from '../lib/new-user-cases.mjs';

const MIB = 1048576;
const DAY = 86400000;
const MAGENTA = [0xff, 0, 0xff];
// Names the board gives (kept by the upkeep) and names nobody gives.
const THUMB_NAMED = 'e'.repeat(16) + '.jpg';
const LEGACY_NAMED = 'abcdef0123456789.png';
const LEGACY_OLD = '0123456789abcdef.png';
const LEGACY_FRESH = 'fedcba9876543210.png';

let desk;
let fake;
let pages;
let home;
const ctx = { ms: null, drv: null, input: desktopInput, restart: null };
const x = (args) => execFileSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: desk.display }, encoding: 'utf8' });

// The board of the shared cases, with a picture node whose data names two
// image files of the data directory.
const DESKTOP_BOARD = {
  ...BOARD,
  nodes: [...BOARD.nodes, { id: 'r1', type: 'ref', x: 460, y: 420, data: { url: '', data: null, name: '旧图', localName: LEGACY_NAMED, srcUrl: 'https://img.example/' + THUMB_NAMED } }],
};

// A docked page: the plugin that serves the left dock's "浏览器" panel puts a
// live web page (one colour) into it.
const sitePane = (url) => `(function () {
  QLMPluginHost.register({ id: 'site-pane', name: '网页', version: '1.0.0', apiVersion: 1, capabilities: ['panels'] }, function (ctx) {
    ctx.ui.registerPanel({ id: 'site-pane-panel', title: '浏览器', mount: function (el) {
      el.textContent = '';
      var a = document.createElement('div');
      a.className = 'qlm-test-page';
      a.setAttribute('data-qlm-cwv', 'dock-page');
      a.setAttribute('data-qlm-cwv-scope', 'panel');
      a.setAttribute('data-qlm-cwv-url', ${JSON.stringify(url)});
      a.style.cssText = 'position:absolute;left:12px;top:12px;right:12px;height:300px';
      el.appendChild(a);
    } });
    return { dispose: function () {} };
  });
})();
`;

// Sparse files: their size counts, no disk is used.
function sized(file, bytes, ageDays) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const fd = fs.openSync(file, 'w');
  fs.ftruncateSync(fd, bytes);
  fs.closeSync(fd);
  const t = (Date.now() - ageDays * DAY) / 1000;
  fs.utimesSync(file, t, t);
}

beforeAll(async () => {
  fake = await startFakeServices({ port: 30092 });
  pages = await servePages();
  desk = await startDesk({ wm: true, tray: false });
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-new-user-'));
  const open = () => openDesktopApp({ display: desk.display, name: 'new-user', home, bin: testAppBin() });
  ctx.ms = await open();
  ctx.drv = desktopInput(ctx.ms);
  await ctx.ms.seed([DESKTOP_BOARD], DESKTOP_BOARD.id);
  // What the next start meets: a plugin in the developer folder, 400 MiB of
  // display thumbnails nobody names and old legacy files.
  ctx.restart = async () => {
    const dir = ctx.ms.dataDir;
    fs.mkdirSync(path.join(dir, 'plugins', 'local', 'site-pane'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'plugins', 'local', 'site-pane', 'plugin.js'), sitePane(pages.url('color-ff00ff.html')));
    await ctx.ms.ev(() => globalThis.QLMBoot.ctx.lsSet('qlm_plugin_dev', true));
    const thumbs = path.join(dir, 'images', 'thumbs');
    for (let i = 0; i < 20; i++) sized(path.join(thumbs, (0x1000 + i).toString(16).padStart(16, '0') + '.jpg'), 20 * MIB, 60 - i);
    sized(path.join(thumbs, THUMB_NAMED), 20 * MIB, 400);
    const legacy = path.join(dir, 'images', 'legacy');
    sized(path.join(legacy, LEGACY_NAMED), 1000, 30);
    sized(path.join(legacy, LEGACY_OLD), 1000, 30);
    sized(path.join(legacy, LEGACY_FRESH), 1000, 1);
    // a market that is down from now on: 500 and cut connections
    fake.market.reset();
    for (let i = 0; i < 30; i++) fake.market.script('index.json', { status: 500, body: 'down' }, { drop: true });
    await ctx.ms.flush();
    await ctx.ms.app.stop();
    ctx.startedAt = Date.now();
    const next = await open();
    return next;
  };
}, 240000);

afterAll(async () => {
  await ctx.ms?.close();
  await desk?.stop();
  await pages?.close();
  await fake?.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
}, 60000);

// Mapped pop-up windows of the program (menus) other than its main window.
function popups() {
  const out = [];
  for (const line of x(['xwininfo', '-root', '-children']).split('\n')) {
    const m = /^\s+(0x[0-9a-f]+) "orvelle".*\s(\d+)x(\d+)\+/.exec(line);
    if (!m || Number(m[2]) > 700) continue;
    // a menu that closes between the listing and this question is gone:
    // not a mapped pop-up
    let info = '';
    try { info = x(['xwininfo', '-id', m[1]]); } catch (e) {
      if (/BadWindow|BadDrawable|No such window/.test(String(e.stderr || '') + String(e.message || ''))) continue;
      throw e;
    }
    if (/Map State: IsViewable/.test(info)) out.push(m[1]);
  }
  return out;
}

describe('the first start', () => {
  test('the board opened at the start is fitted clear of the top bar, the docks and the toolbar', async () => {
    await autoFitKeepsClear(ctx);
  });

  test('Qt and the engine speak Chinese; the main page shows no engine menu, a text field its Chinese one', async () => {
    const { ms } = ctx;
    expect(await ms.ev(() => navigator.language)).toBe('zh-CN');
    await showBoard(ctx);
    const win = await ms.app.eval('window.__ORVELLE__.window.current()');
    const at = (p) => [String(Math.round(win.x + p.x)), String(Math.round(win.y + p.y))];
    const centre = (sel) => ms.ev((s) => { const r = document.querySelector(s).getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; }, sel);
    expect(popups()).toEqual([]);
    // outside the canvas: the top bar and the rail
    for (const sel of ['.qlm-topbar-status', '.qlm-navrail']) {
      x(['xdotool', 'mousemove', ...at(await centre(sel)), 'click', '3']);
      await sleep(1500);
      expect(popups(), 'a menu after a right-click on ' + sel).toEqual([]);
    }
    // a text field: the home screen's search box
    await ctx.drv.click(...Object.values(await centre('.qlm-navrail [aria-label="首页（画布库）"]')));
    await until(() => ms.ev(() => !!document.querySelector('.qlm-home-search')), 'the home screen');
    x(['xdotool', 'mousemove', ...at(await centre('.qlm-home-search')), 'click', '3']);
    await until(() => popups().length === 1, 'the text field menu');
    x(['xdotool', 'key', 'Escape']);
    await until(() => popups().length === 0, 'the menu closed');
  });

  test('the appearance saved in the appearance page is the look after a restart, and is derived again when the theme changes', async () => {
    await appearanceSurvivesRestart(ctx);
  }, 240000);
});

describe('after the restart', () => {
  test('8 s after the start the display thumbnails are under budget; no file a board names is touched', async () => {
    const dir = ctx.ms.dataDir;
    const thumbs = path.join(dir, 'images', 'thumbs');
    // the thumbnails nobody names: the ones the budget counts; the upkeep may
    // remove a file between the listing and its size
    const size = (n) => fs.statSync(path.join(thumbs, n), { throwIfNoEntry: false })?.size ?? 0;
    const total = () => fs.readdirSync(thumbs).filter((n) => n !== THUMB_NAMED).reduce((s, n) => s + size(n), 0);
    await until(() => total() <= 300 * MIB && !fs.existsSync(path.join(dir, 'images', 'legacy', LEGACY_OLD)), 'the upkeep', 90000);
    // oldest first, down to 80 % of the 300 MiB budget
    expect(total()).toBeLessThanOrEqual(240 * MIB);
    expect(fs.existsSync(path.join(thumbs, (0x1000 + 19).toString(16).padStart(16, '0') + '.jpg'))).toBe(true);
    expect(fs.existsSync(path.join(thumbs, (0x1000).toString(16).padStart(16, '0') + '.jpg'))).toBe(false);
    expect(fs.existsSync(path.join(thumbs, THUMB_NAMED))).toBe(true);
    expect(fs.readdirSync(path.join(dir, 'images', 'legacy')).sort()).toEqual([LEGACY_NAMED, LEGACY_FRESH].sort());
  }, 120000);

  test('the docked web page shows at its anchor, hides under the settings dialog and comes back when it closes', async () => {
    const { ms } = ctx;
    await showBoard(ctx);
    const win = await ms.app.eval('window.__ORVELLE__.window.current()');
    const anchor = await until(() => ms.ev(() => {
      const el = document.querySelector('.qlm-test-page');
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return r.width > 10 ? { left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) } : null;
    }), 'the plugin\'s page anchor in the left dock', 60000);
    const box = async () => {
      const b = colorBox(await screenshot(desk.display), MAGENTA, { x0: win.x, y0: win.y, x1: win.x + win.width, y1: win.y + win.height });
      return b && { left: b.left - win.x, top: b.top - win.y, width: b.right - b.left, height: b.bottom - b.top };
    };
    const near = (b) => !!b && ['left', 'top', 'width', 'height'].every((k) => Math.abs(b[k] - anchor[k]) <= 2);
    let seen;
    await until(async () => near(seen = await box()), 'the page at its anchor ' + JSON.stringify(anchor), 60000)
      .catch((e) => { throw new Error(e.message + ' seen ' + JSON.stringify(seen)); });
    await ctx.drv.click(...Object.values(await ms.ev(() => { const r = document.querySelector('.qlm-navrail [aria-label="设置"]').getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })));
    await until(async () => (await box()) === null, 'the page hidden under the settings dialog');
    await ms.shot('new-user-web-page-under-settings');
    await ctx.drv.click(...Object.values(await ms.ev(() => { const r = document.querySelector('.qlm-settings-nav-group').getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })));
    await ctx.drv.key('Escape');
    await until(async () => near(seen = await box()), 'the page back at its anchor', 60000)
      .catch((e) => { throw new Error(e.message + ' seen ' + JSON.stringify(seen)); });
  }, 180000);

  test('the plugin page asks a market that is down at most twice a minute and shows one state', async () => {
    const { ms } = ctx;
    // the start's own market request (2.5 s after it) is behind us
    await until(() => fake.market.requests().length >= 1, 'the start\'s market request', 60000);
    const opened = Date.now();
    await pluginPage(ctx, {
      async check(c) {
        // once the failed load is shown (a busy machine takes its time to
        // find the market down), it is the one state shown
        const shown = await until(() => c.ms.ev(() => {
          const t = document.querySelector('.qlm-plugin-page').textContent;
          return t.includes('市场加载失败') && t;
        }), 'the market\'s failed load on the plugin page');
        expect(shown.split('市场加载失败').length - 1).toBe(1);
        expect(shown).not.toContain('读取插件清单中…');
        expect(shown).not.toContain('市场加载中…');
      },
    });
    // the page stays open for at least a minute (longer on a busy machine)
    const left = 60000 - (Date.now() - opened);
    if (left > 0) await sleep(left);
    const asked = fake.market.requests().filter((r) => r.path === 'index.json' && r.time >= opened);
    expect(asked.length).toBeGreaterThanOrEqual(1);
    // never three within a minute, on the market's own clock of arrivals
    // (an arrival comes no sooner than the page sent it)
    for (let i = 2; i < asked.length; i++) expect(asked[i].time - asked[i - 2].time).toBeGreaterThanOrEqual(60000);
    expect(await ms.ev(() => !!document.querySelector('.qlm-plugin-page .qlm-plugin-market-state'))).toBe(true);
  }, 180000);

  test('the image-transfer and hotkey pages are laid out like the other pages', async () => {
    await transferPage(ctx);
    await hotkeyPage(ctx);
  }, 180000);

  test('适应 keeps every card clear of the top bar, the docks and the toolbar', async () => {
    await fitKeepsClear(ctx);
  }, 120000);

  test('Escape closes 设置, 快捷键 and 操作帮助; the dialogs stand above every canvas layer', async () => {
    await escapeClosesDialogs(ctx);
    await dialogsAboveCanvas(ctx);
  }, 120000);
});
