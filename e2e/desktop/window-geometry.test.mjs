// The main window under a real window manager (openbox) and tray host
// (trayer): where it opens, what a close does, what the tray brings back, and
// how a remembered geometry file is read at the next start.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp } from '../lib/desktop.mjs';
import { MAIN_TITLE, startDesk } from '../lib/xdesk.mjs';

const GEOM_RE = /^\{"x":-?\d+,"y":-?\d+,"w":1440,"h":900\}$/;
const current = (app) => app.eval('window.__ORVELLE__.window.current()');
const waitWindow = async (app, pred, what) => {
  const until = Date.now() + 60000;
  let w;
  while (Date.now() < until) {
    w = await current(app);
    if (pred(w)) return w;
    await new Promise((r) => setTimeout(r, 40));
  }
  throw new Error(`main window never became ${what}: ${JSON.stringify(w)}`);
};

// A home whose configuration folder already holds a geometry file.
function homeWithGeometry(text) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-'));
  const cfg = path.join(home, '.config', 'com.tessvika.orvelle');
  fs.mkdirSync(cfg, { recursive: true });
  if (text !== null) fs.writeFileSync(path.join(cfg, 'window-geom.json'), text);
  return home;
}

describe('main window with a window manager and a tray host (1920×1080)', () => {
  let desk;
  let app;
  let id;
  let geomFile;
  beforeAll(async () => {
    desk = await startDesk({ size: '1920x1080', wm: true, tray: true });
    app = await startApp({ name: 'window-geometry', display: desk.display });
    geomFile = path.join(app.configDir, 'window-geom.json');
    id = await desk.mainWindowId(app.proc.pid);
  });
  afterAll(async () => { await app?.stop(); await desk?.stop(); });

  test('opens at 1440×900 centred; a real close hides it and writes its geometry; a tray click brings it back focused', async () => {
    const g = await desk.waitFor(async () => { const x = await desk.geometry(id); return x.viewable && x; }, 'a mapped window');
    expect(g.inner).toMatchObject({ w: 1440, h: 900 });
    expect(g.frame.x + g.frame.w / 2).toBeCloseTo(960, -1);  // centred, give or take the frame
    expect(fs.existsSync(geomFile)).toBe(false);

    await desk.run('wmctrl', ['-c', MAIN_TITLE]);
    await waitWindow(app, (w) => !w.isVisible, 'hidden');
    expect(app.proc.exitCode).toBe(null);
    const text = fs.readFileSync(geomFile, 'utf8');
    expect(text).toMatch(GEOM_RE);
    expect(JSON.parse(text)).toMatchObject({ x: g.frame.x, y: g.frame.y });

    // At once, as a user would: the window was hidden while it had the focus.
    await desk.clickTray(1);
    await waitWindow(app, (w) => w.isVisible && w.isFocused, 'shown and focused');
    expect(await app.eval('document.hasFocus()')).toBe(true);
    expect(await desk.openMenus()).toEqual([]);

    await desk.run('xdotool', ['windowminimize', id]);
    await waitWindow(app, (w) => w.isMinimized, 'minimised');
    // A person's click comes later than a script's: one landing within a
    // tenth of a second of the minimising can find openbox still settling
    // it, and the window stays minimised whatever the program asks.
    await new Promise((r) => setTimeout(r, 500));
    await desk.clickTray(1);
    await waitWindow(app, (w) => w.isVisible && !w.isMinimized && w.isFocused, 'restored and focused');
    expect(await desk.openMenus()).toEqual([]);
  });

  test('closing, or "隐藏到托盘", while maximised leaves the geometry file byte for byte', async () => {
    const before = fs.readFileSync(geomFile);
    await desk.run('wmctrl', ['-r', MAIN_TITLE, '-b', 'add,maximized_vert,maximized_horz']);
    await waitWindow(app, (w) => w.isMaximized, 'maximised');
    await desk.run('wmctrl', ['-c', MAIN_TITLE]);
    await waitWindow(app, (w) => !w.isVisible, 'hidden');
    expect(fs.readFileSync(geomFile)).toEqual(before);

    await desk.clickTray(1);
    await waitWindow(app, (w) => w.isVisible && w.isMaximized, 'shown maximised');
    // The tray menu by keys: "显示主窗口", "隐藏到托盘", "退出".
    await desk.clickTray(3);
    await desk.waitFor(async () => (await desk.openMenus()).length === 1, 'the tray menu');
    await desk.key('Down', 'Down', 'Return');
    await waitWindow(app, (w) => !w.isVisible, 'hidden from the tray menu');
    expect(fs.readFileSync(geomFile)).toEqual(before);
    expect(app.proc.exitCode).toBe(null);
  });

  test('a left click soon after another one brings the hidden window back too', async () => {
    // Shown by a first click, hidden at once, then a second click: within
    // the toolkit's double-click time (400 ms) the second one is reported
    // as a double click, not as a click, and must still show the window.
    if ((await current(app)).isVisible) await desk.run('wmctrl', ['-c', MAIN_TITLE]);
    await waitWindow(app, (w) => !w.isVisible, 'hidden');
    await desk.clickTray(1);
    await waitWindow(app, (w) => w.isVisible, 'shown by the first click');
    await desk.run('wmctrl', ['-c', MAIN_TITLE]);
    await waitWindow(app, (w) => !w.isVisible, 'hidden again');
    await desk.clickTray(1);
    await waitWindow(app, (w) => w.isVisible && w.isFocused, 'shown by the second click');
    await desk.run('wmctrl', ['-c', MAIN_TITLE]);
    await waitWindow(app, (w) => !w.isVisible, 'hidden for the next case');
  });

  test('hidden in the tray, the page runs on with its timers at full rate', async () => {
    await waitWindow(app, (w) => !w.isVisible, 'hidden');
    // A background page's timers are held to one run a second: two runs of
    // a 50 ms interval less than half a second apart never happen there,
    // and at full rate they come one after another. Ten such pairs are
    // looked for until a time-out that only a held-back page reaches (a busy
    // machine only spreads them out).
    const ticks = await app.eval(`new Promise((resolve) => {
      let last = null;
      let close = 0;
      const end = () => { clearInterval(t); clearTimeout(guard); resolve({ close, state: document.visibilityState }); };
      const t = setInterval(() => {
        const now = performance.now();
        if (last !== null && now - last < 500) close += 1;
        last = now;
        if (close >= 10) end();
      }, 50);
      const guard = setTimeout(end, 60000);
    })`, { timeoutMs: 90000 });
    expect(ticks.state).toBe('hidden');
    expect(ticks.close).toBeGreaterThanOrEqual(10);
  });
});

describe('a remembered geometry at start-up (openbox, 1920×1080)', () => {
  let desk;
  beforeAll(async () => { desk = await startDesk({ size: '1920x1080', wm: true, tray: false }); });
  afterAll(async () => { await desk?.stop(); });

  // Each case is one start; what the window shows once placed.
  const cases = [
    ['[100, 50, 1400, 900]: frame at (100,50), inner 1400×900', '[100, 50, 1400, 900]',
      (g) => { expect(g.frame).toMatchObject({ x: 100, y: 50 }); expect(g.inner).toMatchObject({ w: 1400, h: 900 }); }],
    ['w 800 restores as 1024', '{"x":100,"y":50,"w":800,"h":900}',
      (g) => { expect(g.frame).toMatchObject({ x: 100, y: 50 }); expect(g.inner).toMatchObject({ w: 1024, h: 900 }); }],
    ['a key given twice: ignored, the window opens centred at 1440×900', '{"x":100,"x":100,"y":50,"w":1400,"h":900}',
      (g) => { expect(g.inner).toMatchObject({ w: 1440, h: 900 }); expect(g.frame.x).not.toBe(100); }],
    ['3000×2000: the whole frame, 1880×1040, inside the monitor', '{"x":100,"y":80,"w":3000,"h":2000}',
      (g) => { expect(g.frame).toMatchObject({ w: 1880, h: 1040, x: 40, y: 40 }); }],
    ['4,000,000,000 × 4,000,000,000: the same', '{"x":100,"y":80,"w":4000000000,"h":4000000000}',
      (g) => { expect(g.frame).toMatchObject({ w: 1880, h: 1040, x: 40, y: 40 }); }],
  ];

  test.each(cases)('%s', async (_what, text, check) => {
    const home = homeWithGeometry(text);
    const app = await startApp({ name: 'window-geometry-files', display: desk.display, home });
    try {
      const id = await desk.mainWindowId(app.proc.pid);
      // Placed once the window is mapped: wait until X shows a settled state.
      let last = null;
      await desk.waitFor(async () => {
        const g = await desk.geometry(id);
        const same = last && JSON.stringify(last) === JSON.stringify(g);
        last = g;
        try { return g.viewable && same && (check(g), true); } catch { return false; }
      }, 'the restored geometry', 20000, 150);
      check(last);
      // The file is read, never rewritten at start.
      expect(fs.readFileSync(path.join(app.configDir, 'window-geom.json'), 'utf8')).toBe(text);
    } finally {
      await app.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});

describe('fitting without a window manager, and at double scale', () => {
  test('no window manager: a saved 3000×2000 comes back as inner 1880×1040 at (40,40)', async () => {
    const desk = await startDesk({ size: '1920x1080', wm: false, tray: false });
    const home = homeWithGeometry('{"x":100,"y":80,"w":3000,"h":2000}');
    const app = await startApp({ name: 'window-geometry-nowm', display: desk.display, home });
    try {
      const id = await desk.mainWindowId(app.proc.pid);
      const g = await desk.waitFor(async () => {
        const x = await desk.geometry(id);
        return x.viewable && x.inner.w === 1880 && x.inner.x === 40 && x;
      }, 'the fitted window');
      expect(g.inner).toEqual({ x: 40, y: 40, w: 1880, h: 1040 });
    } finally {
      await app.stop();
      await desk.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  test('QT_SCALE_FACTOR=2 on 3840×2160: a close writes the physical size, 2880×1800', async () => {
    const desk = await startDesk({ size: '3840x2160', wm: true, tray: false });
    const app = await startApp({ name: 'window-geometry-scaled', display: desk.display, env: { QT_SCALE_FACTOR: '2' } });
    try {
      const id = await desk.mainWindowId(app.proc.pid);
      await desk.waitFor(async () => (await desk.geometry(id)).viewable, 'a mapped window');
      // No tray host here: the close ends the program, writing the file.
      await desk.run('wmctrl', ['-c', MAIN_TITLE]);
      const { code } = await app.exited;
      expect(code).toBe(0);
      const saved = JSON.parse(fs.readFileSync(path.join(app.configDir, 'window-geom.json'), 'utf8'));
      expect(saved).toMatchObject({ w: 2880, h: 1800 });
    } finally {
      await app.stop();
      await desk.stop();
    }
  });
});
