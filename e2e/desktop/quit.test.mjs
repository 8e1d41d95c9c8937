// Ending the program: "退出" in the tray menu, a terminate signal, and a close
// with no tray to hide in all let the page write what it holds (10 s to begin,
// then as long as its flush runs, within a bound),
// save the windows' geometry and exit with 0. A close with a tray only hides.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp } from '../lib/desktop.mjs';
import { readBoardFromDisk } from '../lib/board-disk.mjs';
import { openDesktopApp } from '../lib/app-page.mjs';
import { servePages } from '../lib/child-pages.mjs';
import { mountDataFs } from '../lib/data-fs.mjs';
import { answerFolderDialog, pressKeys, waitWindow, windowsTitled } from '../lib/native-dialog.mjs';
import { MAIN_TITLE, startDesk } from '../lib/xdesk.mjs';

// The host's question when a quit could not write everything, and its
// folder dialog.
const QUIT_TITLE = '退出星野绘台';
const FOLDER_TITLE = '选择保存未保存内容的文件夹';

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

// The page's start has ended and its thread runs its timers on time (twenty
// in a row, each within 50 ms on its own clock): the cases that prove the
// host waits for a page that answered must not meet a page still busy with
// its start, which a busy machine can keep past the host's 10 s for an answer.
async function pageCalm(app) {
  await app.bootEnded({ timeoutMs: 90000 });
  await app.eval(`new Promise((done) => {
    let last = performance.now(), calm = 0;
    const tick = () => {
      const now = performance.now();
      calm = now - last < 50 ? calm + 1 : 0;
      last = now;
      if (calm >= 20) done(true); else setTimeout(tick, 10);
    };
    setTimeout(tick, 10);
  })`, { timeoutMs: 120000 });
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
      await pageCalm(app);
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

  test('a flush that takes longer than the 10 s wait for an answer (held-back work, a busy disk): SIGTERM waits for it, the last edit is on disk', async () => {
    const app = await startApp({ name: 'quit-slow-flush', display: desk.display });
    try {
      const dir = await app.storeReady({ timeoutMs: 90000 });
      const text = JSON.stringify({ id: 'ws_slow', n: 'kept through a slow exit '.repeat(200) });
      // The page's work held back until the exit keeps its thread 10.5 s.
      await app.eval(`window.addEventListener('qlm:exit-flush', () => {
        const end = Date.now() + 10500;
        while (Date.now() < end) { /* busy */ }
        QLMStorageFile.storage().setItem('qlm_ws_ws_slow', ${JSON.stringify(text)});
      }); true`);
      await pageCalm(app);
      app.proc.kill('SIGTERM');
      const { code } = await exitOf(app);
      expect(code).toBe(0);
      expect(fs.readFileSync(path.join(dir, 'canvases', 'ws_slow.json'), 'utf8')).toBe(text);
      expect(fs.readFileSync(path.join(dir, '_boot.log'), 'utf8')).toMatch(/Z exit-flush ok=true\n/);
      // the host waited for the flush past its 10 s, not for its deadline
      const q = quitLog(app);
      expect(q.unanswered).toBe(null);
      expect(q.answered - q.asked).toBeGreaterThanOrEqual(10000);
    } finally {
      await app.stop();
    }
  });

  // A page that never answers: the host waits 10 s for it, then exits anyway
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
      expect(q.unanswered - q.asked).toBeGreaterThanOrEqual(10000);
      expect(fs.readFileSync(path.join(app.configDir, 'window-geom.json'), 'utf8')).toMatch(GEOM_RE);
    } finally {
      await app.stop();
    }
  };

  test('a page stuck in a loop: "退出" exits 10 s later', async () => {
    await stuckExit('quit-stuck-tray', () => quitFromTray(desk));
  });

  test('a page stuck in a loop: SIGTERM exits 10 s later', async () => {
    await stuckExit('quit-stuck-term', async (app) => { app.proc.kill('SIGTERM'); });
  });

  test('with no tray host (asked at each close), a close quits the same way', async () => {
    await desk.stopTray();
    await stuckExit('quit-stuck-close', () => desk.run('wmctrl', ['-c', MAIN_TITLE]));
  });
});

// A data directory that refuses writes (a real read-only or full file system
// over it): the board edit made then is never called saved, and a quit
// whose flush could not write it does not end the program without a word:
// the host asks, and what the user chooses is what happens.
describe('quitting while the data directory refuses writes', () => {
  let desk;
  beforeAll(async () => { desk = await startDesk({ size: '1920x1080', wm: true, tray: true }); });
  afterAll(async () => { await desk?.stop(); });

  const BOARD = { id: 'ws_refused', name: '拒写画板', groups: [], edges: [], nodes: [{ id: 'p', type: 'prompt', x: 0, y: 0, data: { text: 'before' } }] };
  // Longer than a page of the small file system: a full one still takes an
  // append that fits in the free tail of a file's last page, and the journal
  // would then hold an edit this case means to be refused.
  const EDIT = 'written while the disk refused it: ' + 'x'.repeat(6000);
  const readOnly = (d) => d.readOnly();
  const full = (d) => d.fill();
  const fromTray = () => quitFromTray(desk);
  const term = (c) => { c.ms.app.proc.kill('SIGTERM'); };

  // One case on a home of its own whose data directory is a small file
  // system: the board seeded, then `body(c)`; everything undone after.
  async function withCase(name, body) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-refuse-'));
    const data = mountDataFs(path.join(home, 'Documents', 'Orvelle'));
    let ms = null;
    try {
      ms = await openDesktopApp({ display: desk.display, home, name });
      await ms.seed([BOARD], BOARD.id);
      await body({ ms, home, data });
    } finally {
      if (ms) await ms.app.stop({ keepHome: true }).catch(() => {});
      data.unmount();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }

  // The edit, made once the directory refuses writes: the page's save runs
  // and fails, and from the edit on the top bar never says "保存成功" (every
  // state it shows is recorded in the page), also after the store's own
  // retries (every 5 s).
  async function editWhileRefused(c, refuse) {
    refuse(c.data);
    expect(c.data.refuses()).toBe(true);
    await c.ms.ev((text) => {
      const root = document.querySelector('.qlm-overlay');
      window.__qlmSaveStates = [];
      new MutationObserver(() => window.__qlmSaveStates.push(root.getAttribute('data-qlm-save-state')))
        .observe(root, { attributes: true, attributeFilter: ['data-qlm-save-state'] });
      const app = QLMMainScreen.current();
      app.commitCanvas(app.refs.nodes.map((n) => (n.id === 'p' ? { ...n, data: { ...n.data, text } } : n)), app.refs.edges, app.refs.groups);
      return true;
    }, EDIT);
    await c.ms.waitFor(() => document.querySelector('.qlm-overlay').getAttribute('data-qlm-save-state') === 'error'
      && document.querySelector('.qlm-topbar-save').textContent === '保存失败', undefined, 30000);
    const t0 = await c.ms.ev(() => performance.now());
    await c.ms.waitFor((t) => performance.now() > t + 11000, t0, 60000);
    const st = await c.ms.ev(() => ({
      shown: document.querySelector('.qlm-topbar-save').textContent,
      title: document.querySelector('.qlm-topbar-save').getAttribute('title'),
      seen: window.__qlmSaveStates,
      failing: QLMStorageFile.diskState().failing,
    }));
    expect(st.shown).toBe('保存失败');
    expect(st.title).toMatch(/^保存到资料目录失败，稍后自动重试：/);
    expect(st.seen).not.toContain('saved');
    expect(st.failing).toBe(true);
    expect(storedText(c)).toBe('before');
  }

  // The edit while refused, then the quit: answers the host's question once
  // it is up, the program still running.
  async function asked(c, refuse, quit) {
    await editWhileRefused(c, refuse);
    await quit(c);
    const win = await waitWindow(desk.display, QUIT_TITLE);
    expect(c.ms.app.proc.exitCode).toBe(null);
    return win;
  }

  async function exitsWith0(c) {
    const { code } = await exitOf(c.ms.app);
    expect(code).toBe(0);
  }

  // the board's text as the next start reads it (its file and its journal)
  const storedText = (c) => {
    const b = readBoardFromDisk(c.data.dir, BOARD.id);
    return b ? b.nodes[0].data.text : null;
  };

  test.each([
    ['read-only', readOnly, (d) => d.writable()],
    ['full', full, (d) => d.unfill()],
  ])('%s: "退出" asks instead of exiting; space back and "重试保存" writes the edit and exits 0', async (_, refuse, restore) => {
    await withCase('quit-refused-retry', async (c) => {
      const win = await asked(c, refuse, fromTray);
      restore(c.data);
      await pressKeys(desk.display, win, 'alt+r');
      await exitsWith0(c);
      expect(storedText(c)).toBe(EDIT);
      expect(fs.readFileSync(path.join(c.data.dir, '_boot.log'), 'utf8')).toMatch(/Z exit-flush ok=true\n/);
    });
  }, 300000);

  test('full: "另存到文件夹" writes the unsaved board as a file the home screen imports, then exits 0', async () => {
    const rescue = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-rescue-'));
    try {
      await withCase('quit-refused-save-as', async (c) => {
        await pressKeys(desk.display, await asked(c, full, fromTray), 'alt+s');
        await answerFolderDialog(desk.display, FOLDER_TITLE, rescue);
        await exitsWith0(c);
        // the board the edit went to; the board the start made was on disk already
        expect(fs.readdirSync(rescue), 'the host log ends:\n' + c.ms.app.log().slice(-3000)).toEqual(['拒写画板.qlm.json']);
        const file = JSON.parse(fs.readFileSync(path.join(rescue, '拒写画板.qlm.json'), 'utf8'));
        expect(file).toMatchObject({ app: 'orvelle', version: 2 });
        expect(file.nodes.map((n) => [n.id, n.data.text])).toEqual([['p', EDIT]]);
        expect(c.ms.app.log()).toMatch(/\[orvelle\] quit \(menu\): what could not be saved to the data directory was saved into a folder \(1 files\)/);
        // the data directory itself never got it: the folder holds the only copy
        expect(storedText(c)).toBe('before');
      });
    } finally {
      fs.rmSync(rescue, { recursive: true, force: true });
    }
  }, 300000);

  test('read-only, SIGTERM with the window shown: asked, and "仍然退出" exits 0 with the loss in the log', async () => {
    await withCase('quit-refused-anyway', async (c) => {
      await pressKeys(desk.display, await asked(c, readOnly, term), 'alt+q');
      await exitsWith0(c);
      expect(c.ms.app.log()).toMatch(/\[orvelle\] quit \(signal\) without saving: boards=1 \[拒写画板\] results=0 other=\w+ error=.*read-only file system/i);
    });
  }, 300000);

  test('read-only, "取消" keeps the program running as it was; a later quit asks again', async () => {
    await withCase('quit-refused-stay', async (c) => {
      await pressKeys(desk.display, await asked(c, readOnly, fromTray), 'alt+c');
      await desk.waitFor(async () => windowsTitled(desk.display, QUIT_TITLE).length === 0, 'the question closed');
      expect(c.ms.app.proc.exitCode).toBe(null);
      expect(await c.ms.ev(() => QLMMainScreen.current().refs.nodes[0].data.text)).toBe(EDIT);
      c.data.writable();
      await quitFromTray(desk);
      await exitsWith0(c);
      expect(storedText(c)).toBe(EDIT);
    });
  }, 300000);

  // No window to ask in: the flush is tried again, within a bound.
  const hiddenTerm = (name, whileRetrying, after) => withCase(name, async (c) => {
    await editWhileRefused(c, readOnly);
    // the page counts the host's flush requests
    await c.ms.ev(() => { window.__qlmFlushAsks = 0; window.__ORVELLE__.event.listen('qlm-flush-request', () => { window.__qlmFlushAsks += 1; }); return true; });
    await desk.run('wmctrl', ['-c', MAIN_TITLE]);
    await hidden(c.ms.app);
    term(c);
    await c.ms.waitFor(() => window.__qlmFlushAsks >= 2, undefined, 60000);
    expect(c.ms.app.proc.exitCode).toBe(null);
    whileRetrying(c);
    await exitsWith0(c);
    after(c);
  });

  test('read-only, SIGTERM while hidden: retried, and written once the directory takes writes again', async () => {
    await hiddenTerm('quit-refused-term-back', (c) => c.data.writable(), (c) => {
      expect(storedText(c)).toBe(EDIT);
      expect(c.ms.app.log()).not.toMatch(/without saving/);
    });
  }, 300000);

  test('read-only, SIGTERM while hidden: after the bounded retries it exits 0 with the loss in the log', async () => {
    await hiddenTerm('quit-refused-term-loss', () => {}, (c) => {
      expect(c.ms.app.log()).toMatch(/\[orvelle\] quit \(signal\) without saving: boards=1 \[拒写画板\]/);
      expect(storedText(c)).toBe('before');
    });
  }, 300000);

  // last: the tray host goes for good
  test('read-only, with no tray host a close asks too; space back and "重试保存" writes the edit and exits 0', async () => {
    await withCase('quit-refused-close', async (c) => {
      await desk.stopTray();
      const win = await asked(c, readOnly, () => desk.run('wmctrl', ['-c', MAIN_TITLE]));
      c.data.writable();
      await pressKeys(desk.display, win, 'alt+r');
      await exitsWith0(c);
      expect(storedText(c)).toBe(EDIT);
    });
  }, 300000);
});
