// The one way end-to-end tests open the application in either edition: the
// real page starts as a user's would (no hand-made mount), the test waits
// for the end of its start (`data-qlm-boot` "done", the boards read and the
// screen loaded) and then acts through the screen's DOM or its own
// operations (`QLMMainScreen.current()`: runNode, switchWs, CanvasStore, …).
//
//   const ms = await openBrowserApp({ url });            // Chromium
//   const ms = await openDesktopApp({ display });        // the real host
//   await ms.seed([board], board.id);                    // stored, then a fresh start
//   await ms.ev((arg) => QLMMainScreen.current().runNode(arg), 'g');
//   await ms.shot('step-1');                              // a screenshot per step
//   await ms.close();
//
// Both answer the same handle: {edition, ev(fn, arg), waitFor(fn, arg, ms),
// ready(), reload({prepare}), seed(boards, activeId, {view}), shot(name),
// storedBoard(id), storedIndex(), galleryIndex(), runningState(),
// setRunningState(v), runLog(), storedOriginal(name), dataDir, close()}.
// Desktop reads come from the data directory's files (a board with the
// journal of its edits applied, as the next start reads it).
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser } from './browser.mjs';
import { startApp } from './desktop.mjs';
import { ROOT } from './serve.mjs';
import { readBoardFromDisk } from './board-disk.mjs';

export const SHOTS = path.join(ROOT, 'e2e', '.artifacts', 'shots');

// Page side: the start ended and the screen holds its boards; answers the
// active board's id.
export const READY_SOURCE = `(() => {
  if (document.documentElement.getAttribute('data-qlm-boot') !== 'done') return null;
  const M = globalThis.QLMMainScreen;
  const app = M && M.current();
  if (!app || !app.refs.loaded || !app.refs.boardsReadOk || !app.refs.historyWsId) return null;
  return app.activeWsIdRef.current || null;
})()`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Browser edition: a page function handed to the next start of the page runs
// there once every module has registered and before the start begins (the
// moment the start-up module publishes `QLMBoot`), so what it stores is what
// the start reads, whatever the page that was left wrote while leaving. It
// goes in as a script added before the reload (the page's policy allows no
// eval), armed for that one reload by a token in the tab's session storage;
// it must be synchronous.
const PREPARE_KEY = '__qlm_e2e_prepare';
function prepareScript(token, prepare) {
  const arg = prepare.arg === undefined ? 'undefined' : JSON.stringify(prepare.arg);
  return `(() => {
  try { if (sessionStorage.getItem(${JSON.stringify(PREPARE_KEY)}) !== ${JSON.stringify(token)}) return; sessionStorage.removeItem(${JSON.stringify(PREPARE_KEY)}); } catch (e) { return; }
  Object.defineProperty(globalThis, 'QLMBoot', {
    configurable: true, enumerable: true,
    get() { return undefined; },
    set(v) {
      Object.defineProperty(globalThis, 'QLMBoot', { value: v, writable: true, configurable: true, enumerable: true });
      // A seed that clears storage by hand also clears the stamps of the
      // copies the page settled into the indexed database: without them the
      // start takes the seed for writes a kill lost and puts the old copies
      // back. The stamps go back as they were, so what the seed stored stands.
      const stamps = {};
      try { for (const k of Object.keys(localStorage)) if (k.startsWith('qlm.settledAt.')) stamps[k] = localStorage.getItem(k); } catch (e) { /* no storage */ }
      try { (${prepare.fn.toString()})(${arg}); } catch (e) { console.error('[e2e] prepare failed', e); }
      try { for (const [k, v] of Object.entries(stamps)) if (localStorage.getItem(k) === null) localStorage.setItem(k, v); } catch (e) { /* no storage */ }
    },
  });
})();`;
}

function fnCall(fn, arg) {
  return '(' + fn.toString() + ')(' + (arg === undefined ? '' : JSON.stringify(arg)) + ')';
}

async function pollUntil(check, timeoutMs, what) {
  const until = Date.now() + timeoutMs;
  let last;
  while (Date.now() < until) {
    try { last = await check(); if (last) return last; } catch (e) { last = e; }
    await sleep(50);
  }
  throw new Error('timed out waiting for ' + what + ' (last: ' + (last && last.message ? last.message : JSON.stringify(last)) + ')');
}

// Page side: boards written through the service API, the active board and
// the screen's view remembered, everything flushed to storage.
async function seedInPage([boards, activeId, view]) {
  // The page being left must not write its own board list over the seeded
  // one (a waiting save, its leave-time write): it holds back exactly as it
  // does before its first board read.
  const M = globalThis.QLMMainScreen;
  const cur = M && typeof M.current === 'function' ? M.current() : null;
  if (cur && cur.refs) cur.refs.boardsReadOk = false;
  const A = globalThis.QLMServiceApi;
  const r = await A.api('workspaces', { workspaces: boards, activeId });
  if (!r || !r.ok) throw new Error('seed failed: ' + JSON.stringify(r));
  const K = globalThis.QLMStorageKeyAccess.create();
  K.lsRawSet('qlm_ws_active', activeId);
  if (view) K.lsRawSet('qlm_shell_view', view);
  K.lsSet('qlm_tabs_open', [activeId]);
  const F = globalThis.QLMStorageFile;
  // A run record an earlier case left would put its resume offer over the
  // seeded board.
  if (F && F.enabled && F.enabled()) { if (F.runtime && typeof F.runtime.remove === 'function') F.runtime.remove('qlm_web_running'); } else localStorage.removeItem('qlm_web_running');
  if (F && F.enabled && F.enabled()) await F.flushAll();
  return true;
}

function shotName(edition, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  return path.join(SHOTS, edition + '-' + String(name).replace(/[^a-z0-9_.-]+/gi, '_') + '.png');
}

// ------------------------------------------------------------------ browser edition

export async function openBrowserApp({ url, viewport = { width: 1440, height: 900 }, init } = {}) {
  const b = await launchBrowser({ viewport });
  const { page } = b;
  if (init) await page.addInitScript(init.fn, init.arg);
  // as a function: the page's policy allows no eval of a string
  const readyFn = new Function('return ' + READY_SOURCE);
  const ready = (timeoutMs = 60000) => page.waitForFunction(readyFn, null, { timeout: timeoutMs, polling: 50 }).then((h) => h.jsonValue());
  await page.goto(url);
  await ready();
  const handle = {
    edition: 'browser', page, browser: b, dataDir: null,
    ev: (fn, arg) => page.evaluate(fn, arg),
    waitFor: (fn, arg, timeoutMs = 60000) => page.waitForFunction(fn, arg, { timeout: timeoutMs, polling: 50 }).then((h) => h.jsonValue()),
    ready,
    // A fresh start of the page (storage kept); `prepare` runs in the new
    // page before its start (see installPrepareTrap).
    async reload({ prepare } = {}) {
      if (prepare) {
        const token = 't' + Date.now() + '_' + Math.random().toString(36).slice(2);
        await page.addInitScript(prepareScript(token, prepare));
        await page.evaluate(([k, v]) => { sessionStorage.setItem(k, v); return true; }, [PREPARE_KEY, token]);
      }
      await page.reload();
      return ready();
    },
    async seed(boards, activeId, { view = 'canvas' } = {}) {
      await page.evaluate(seedInPage, [boards, activeId, view]);
      return handle.reload();
    },
    shot: async (name) => { const f = shotName('browser', name); await page.screenshot({ path: f }); return f; },
    storedBoard: (id) => page.evaluate((k) => JSON.parse(localStorage.getItem('qlm_ws_' + k) || 'null'), id),
    storedIndex: () => page.evaluate(() => JSON.parse(localStorage.getItem('qlm_web_workspaces') || 'null')),
    galleryIndex: () => page.evaluate(() => JSON.parse(localStorage.getItem('qlm_web_outputs') || 'null')),
    runningState: () => page.evaluate(() => JSON.parse(localStorage.getItem('qlm_web_running') || 'null')),
    setRunningState: (v) => page.evaluate((x) => { if (x == null) localStorage.removeItem('qlm_web_running'); else localStorage.setItem('qlm_web_running', JSON.stringify(x)); }, v),
    runLog: () => page.evaluate(async () => {
      const rt = globalThis.QLMStorageRuntime;
      const all = rt && rt.indexedDb ? await rt.indexedDb.logAll() : [];
      return (Array.isArray(all) ? all : []).filter((r) => r && !r._del);
    }),
    // The stored bytes of a gallery entry's original, as base64.
    storedOriginal: (name) => page.evaluate(async (n) => {
      const v = await globalThis.QLMImageRefs.IDB.get('out_orig_' + n);
      return typeof v === 'string' ? v.replace(/^data:[^,]*,/, '') : null;
    }, name),
    async close() { await b.close(); },
  };
  return handle;
}

// ------------------------------------------------------------------ desktop edition

export async function openDesktopApp({ display, name = 'main-screen', home, bin, env } = {}) {
  const app = await startApp({ display, name, home, bin, env });
  try {
    // the start awaits the data directory (and its first-start choice)
    const dataDir = await app.storeReady();
    const ready = (timeoutMs = 60000) => pollUntil(() => app.eval(READY_SOURCE), timeoutMs, 'the end of the start');
    await ready();
    const readJson = (rel) => { try { return JSON.parse(fs.readFileSync(path.join(dataDir, rel), 'utf8')); } catch { return null; } };
    const dataKeys = () => { const d = readJson('data.json'); return d && d.keys ? d.keys : {}; };
    const flush = () => app.eval('QLMStorageFile.flushAll ? QLMStorageFile.flushAll() : true', { timeoutMs: 60000 }).catch(() => {});
    const handle = {
      edition: 'desktop', app, dataDir,
      ev: (fn, arg) => app.eval(fnCall(fn, arg), { timeoutMs: 60000 }),
      waitFor: (fn, arg, timeoutMs = 60000) => pollUntil(() => app.eval(fnCall(fn, arg)), timeoutMs, fn.toString().slice(0, 120)),
      ready,
      flush,
      // A fresh start of the page; `prepare` runs in the page before it is
      // left (the data directory is read at the start, so it cannot run
      // earlier in the new one), and what it stored is flushed first.
      async reload({ prepare } = {}) {
        if (prepare) await app.eval(fnCall(prepare.fn, prepare.arg));
        // what the page holds in memory reaches the data directory first
        await flush();
        await app.reload();
        await app.storeReady();
        return ready();
      },
      async seed(boards, activeId, { view = 'canvas' } = {}) {
        await app.eval(fnCall(seedInPage, [boards, activeId, view]), { timeoutMs: 60000 });
        return handle.reload();
      },
      shot: (n) => app.screenshot(shotName('desktop', n)),
      // as the next start reads it: the board file with its journal of edits
      storedBoard: async (id) => readBoardFromDisk(dataDir, id),
      storedIndex: async () => { const v = dataKeys().qlm_web_workspaces; return v ? JSON.parse(v) : null; },
      galleryIndex: async () => readJson(path.join('library', 'gallery', 'index.json')),
      runningState: async () => { const v = dataKeys().qlm_web_running; return v ? JSON.parse(v) : null; },
      setRunningState: (v) => app.eval(fnCall((x) => {
        const rt = globalThis.QLMStorageFile.runtime;
        if (x == null) rt.remove('qlm_web_running'); else rt.set('qlm_web_running', x);
        return globalThis.QLMStorageFile.flushAll ? globalThis.QLMStorageFile.flushAll() : true;
      }, v)),
      runLog: async () => {
        const d = readJson('data.json');
        const small = d && d.small ? d.small : {};
        return Object.keys(small).filter((k) => k.startsWith('log:')).map((k) => { try { return JSON.parse(small[k]); } catch { return null; } }).filter((r) => r && !r._del);
      },
      storedOriginal: async (n) => {
        const d = readJson('data.json');
        const a = d && d.assets ? d.assets['out_orig_' + n] : null;
        if (!a || !a.f) return null;
        return fs.readFileSync(path.join(dataDir, a.f)).toString('base64');
      },
      async close() { await app.stop(); },
    };
    return handle;
  } catch (e) {
    await app.stop().catch(() => {});
    throw e;
  }
}
