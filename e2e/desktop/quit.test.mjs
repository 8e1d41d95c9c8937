// Ending the program: "退出" in the tray menu, a terminate signal, and a close
// with no tray to hide in all let the page write what it holds (2 s to begin,
// then as long as its flush runs, within a bound),
// save the windows' geometry and exit with 0. A close with a tray only hides.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { startApp } from '../lib/desktop.mjs';
import { servePages } from '../lib/child-pages.mjs';
import { MAIN_TITLE, startDesk } from '../lib/xdesk.mjs';

const GEOM_RE = /^\{"x":-?\d+,"y":-?\d+,"w":\d+,"h":\d+\}$/;
const hidden = (app) => app.waitFor('window.__ORVELLE__.window.current().then((w) => !w.isVisible)');

// Picks "退出", the last of the tray menu's three items, by keys.
async function quitFromTray(desk) {
  await desk.clickTray(3);
  await desk.waitFor(async () => (await desk.openMenus()).length === 1, 'the tray menu');
  await desk.key('Up');
  await desk.key('Return');
}

// The program's exit; one that never comes fails as such, after a time-out
// that only a hang reaches.
function exitOf(app) {
  let timer;
  const hang = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error('the program did not exit')), 90000); });
  return Promise.race([app.exited, hang]).finally(() => clearTimeout(timer));
}

// The host's own lines about a quit, stamped by its monotonic clock (ms).
function quitLog(app) {
  const text = app.log();
  const at = (re) => { const m = re.exec(text); return m ? Number(m[1]) : null; };
  return {
    asked: at(/\[orvelle\] quit: asking the page to write what it holds at (\d+) ms/),
    answered: at(/\[orvelle\] quit: the page has written what it holds; exiting at (\d+) ms/),
    unanswered: at(/\[orvelle\] quit: no answer from the page in time; exiting at (\d+) ms/),
  };
}

// Keeps the page's only thread busy from now on: it never answers again. The
// loop runs as the evaluation itself (a timer set by it may come only after
// tasks the page has queued, the flush request among them); the evaluation
// never ends, so an evaluation sent after it never answers either.
async function hangPage(app) {
  await app.storeReady({ timeoutMs: 90000 });
  app.client.Runtime.evaluate({ expression: 'for (;;) {}' }).catch(() => { /* the connection ends with the program */ });
  const answered = await Promise.race([app.eval('true').then(() => true, () => true),
    new Promise((r) => setTimeout(() => r(false), 1000))]);
  expect(answered, 'the page still answers after the loop was set').toBe(false);
}

describe('quitting', () => {
  let desk;
  beforeAll(async () => { desk = await startDesk({ size: '1920x1080', wm: true, tray: true }); });
  afterAll(async () => { await desk?.stop(); });

  test('"退出" while hidden with a browser window open: the page writes what it holds and answers, both windows\' geometry is saved, exit 0', async () => {
    const app = await startApp({ name: 'quit-tray', display: desk.display });
    const pages = await servePages();
    try {
      const dir = await app.storeReady({ timeoutMs: 90000 });
      const text = JSON.stringify({ id: 'ws_quit', n: 'written at the exit '.repeat(500) });
      // A page module that keeps a change back until the exit: it hears the
      // host's flush request through the store's relay and writes then.
      await app.eval(`window.addEventListener('qlm:exit-flush', () => {
        QLMStorageFile.storage().setItem('qlm_ws_ws_quit', ${JSON.stringify(text)});
      }); true`);
      expect(await app.invoke('open_browser_window', { url: pages.url('a.html') })).toEqual({ ok: true, value: true });
      await app.waitFor(`window.__ORVELLE__.core.invoke('browser_state', {}).then((s) => !!(s && s.open))`);
      await desk.run('wmctrl', ['-c', MAIN_TITLE]);
      await hidden(app);
      fs.rmSync(path.join(app.configDir, 'window-geom.json'));
      fs.rmSync(path.join(app.configDir, 'browser-geom.json'), { force: true });
      await quitFromTray(desk);
      const { code } = await exitOf(app);
      expect(code).toBe(0);
      expect(fs.readFileSync(path.join(dir, 'canvases', 'ws_quit.json'), 'utf8')).toBe(text);
      expect(fs.readFileSync(path.join(dir, '_boot.log'), 'utf8')).toMatch(/Z exit-flush ok=true\n/);
      expect(fs.readFileSync(path.join(app.configDir, 'window-geom.json'), 'utf8')).toMatch(/^\{"x":-?\d+,"y":-?\d+,"w":1440,"h":900\}$/);
      expect(fs.readFileSync(path.join(app.configDir, 'browser-geom.json'), 'utf8')).toMatch(GEOM_RE);
    } finally {
      await app.stop();
      await pages.close();
    }
  });

  test('a flush that takes longer than 2 s (held-back work, a busy disk): SIGTERM waits for it, the last edit is on disk', async () => {
    const app = await startApp({ name: 'quit-slow-flush', display: desk.display });
    try {
      const dir = await app.storeReady({ timeoutMs: 90000 });
      const text = JSON.stringify({ id: 'ws_slow', n: 'kept through a slow exit '.repeat(200) });
      // The page's work held back until the exit keeps its thread 3.5 s.
      await app.eval(`window.addEventListener('qlm:exit-flush', () => {
        const end = Date.now() + 3500;
        while (Date.now() < end) { /* busy */ }
        QLMStorageFile.storage().setItem('qlm_ws_ws_slow', ${JSON.stringify(text)});
      }); true`);
      app.proc.kill('SIGTERM');
      const { code } = await exitOf(app);
      expect(code).toBe(0);
      expect(fs.readFileSync(path.join(dir, 'canvases', 'ws_slow.json'), 'utf8')).toBe(text);
      expect(fs.readFileSync(path.join(dir, '_boot.log'), 'utf8')).toMatch(/Z exit-flush ok=true\n/);
      // the host waited for the flush past its 2 s, not for its deadline
      const q = quitLog(app);
      expect(q.unanswered).toBe(null);
      expect(q.answered - q.asked).toBeGreaterThanOrEqual(2000);
    } finally {
      await app.stop();
    }
  });

  // A page that never answers: the host waits 2 s for it, then exits anyway
  // (proven by its own log: both stamps are the host's clock).
  const stuckExit = async (name, end) => {
    const app = await startApp({ name, display: desk.display });
    try {
      await desk.mainWindowId(app.proc.pid);
      await hangPage(app);
      await end(app);
      const { code } = await exitOf(app);
      expect(code).toBe(0);
      const q = quitLog(app);
      expect(q.answered).toBe(null);
      expect(q.asked).not.toBe(null);
      expect(q.unanswered - q.asked).toBeGreaterThanOrEqual(2000);
      expect(fs.readFileSync(path.join(app.configDir, 'window-geom.json'), 'utf8')).toMatch(GEOM_RE);
    } finally {
      await app.stop();
    }
  };

  test('a page stuck in a loop: "退出" exits 2 s later', async () => {
    await stuckExit('quit-stuck-tray', () => quitFromTray(desk));
  });

  test('a page stuck in a loop: SIGTERM exits 2 s later', async () => {
    await stuckExit('quit-stuck-term', async (app) => { app.proc.kill('SIGTERM'); });
  });

  test('with no tray host (asked at each close), a close quits the same way', async () => {
    await desk.stopTray();
    await stuckExit('quit-stuck-close', () => desk.run('wmctrl', ['-c', MAIN_TITLE]));
  });
});
