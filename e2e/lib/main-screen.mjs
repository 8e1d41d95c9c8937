// The one way end-to-end tests open the main screen in either edition, until
// the page's own start runs to its end: the page is loaded with its start
// held back (`__QLM_BOOT_MANUAL__`), the start is run to where it stops today
// (the required dialogs are not there yet), the interface modules that are
// there are injected as the start would inject them, and
// `QLMMainScreen.MainScreen` is mounted inside the application's error
// boundary. Tests then act through the main screen's own operations
// (`QLMMainScreen.current()`: runNode, cancelRun, CanvasStore, saveNow, …).
//
//   const ms = await openBrowserMainScreen({ url });      // Chromium
//   const ms = await openDesktopMainScreen({ display });  // the real host
//   await ms.ev((arg) => QLMMainScreen.current().runNode(arg), 'g');
//   await ms.reload();                                    // a fresh page, mounted again
//   await ms.close();
//
// Both answer the same handle: {edition, ev(fn, arg), waitFor(fn, arg, ms),
// reload({before}), close(), storedBoard(id), galleryIndex(), runningState(),
// runLog(), dataDir}. Desktop reads come from the data directory's files.
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser } from './browser.mjs';
import { startApp } from './desktop.mjs';

// Page side: run the held-back start, inject what the start would, mount.
export const MOUNT_SOURCE = `(async () => {
  const B = globalThis.QLMBoot;
  if (!B) throw new Error('the page script did not load');
  await B.start();
  const ctx = B.ctx || {};
  const hooks = globalThis.QLMBootHooks;
  const depsOf = hooks && typeof hooks.injectDeps === 'function' ? hooks.injectDeps : null;
  for (const name of ['QLMUICanvasView', 'QLMUISettingsModal', 'QLMUINodeCard', 'QLMUIBackupModal']) {
    const m = globalThis[name];
    if (!m || typeof m.inject !== 'function' || m.__qlmInjected) continue;
    m.inject((depsOf && depsOf(name, ctx)) || ctx.deps || ctx);
    try { m.__qlmInjected = true; } catch (e) { /* frozen */ }
  }
  if (globalThis.__qlmTestRoot) { globalThis.__qlmTestRoot.unmount(); globalThis.__qlmTestRoot = null; }
  const rootEl = document.getElementById('root');
  const EB = globalThis.QLMUIErrorBoundary;
  const Boundary = (EB && EB.ErrorBoundary) || (globalThis.QLMUIShell && globalThis.QLMUIShell.ErrorBoundary) || null;
  const screen = React.createElement(QLMMainScreen.MainScreen, { boot: ctx });
  const tree = Boundary ? React.createElement(Boundary, { scope: 'app' }, screen) : screen;
  const root = ReactDOM.createRoot(rootEl);
  root.render(tree);
  globalThis.__qlmTestRoot = root;
  for (let i = 0; i < 800; i++) {
    const app = QLMMainScreen.current();
    if (app && app.refs.loaded && app.refs.historyWsId) return app.activeWsIdRef.current;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('the main screen did not load its board');
})()`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

// ------------------------------------------------------------------ browser edition

export async function openBrowserMainScreen({ url, before } = {}) {
  const b = await launchBrowser();
  const { page } = b;
  await page.addInitScript(() => { window.__QLM_BOOT_MANUAL__ = true; });
  const mount = async () => {
    await page.waitForFunction(() => !!(globalThis.QLMBoot && globalThis.QLMMainScreen));
    if (before) await page.evaluate(before.fn, before.arg);
    return page.evaluate(MOUNT_SOURCE);
  };
  await page.goto(url);
  await mount();
  const handle = {
    edition: 'browser', page, browser: b, dataDir: null,
    ev: (fn, arg) => page.evaluate(fn, arg),
    waitFor: (fn, arg, timeoutMs = 20000) => page.waitForFunction(fn, arg, { timeout: timeoutMs, polling: 50 }).then((h) => h.jsonValue()),
    // A fresh page (storage kept); `prepare` runs in it before the mount.
    async reload({ prepare } = {}) {
      await page.reload();
      await page.waitForFunction(() => !!(globalThis.QLMBoot && globalThis.QLMMainScreen));
      if (prepare) await page.evaluate(prepare.fn, prepare.arg);
      return page.evaluate(MOUNT_SOURCE);
    },
    remount: () => page.evaluate(MOUNT_SOURCE),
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

async function startHeldBack(app) {
  await app.waitFor('!!(window.QLMBoot && window.QLMMainScreen)');
  await app.eval('(QLMBoot.start(), true)');
}

export async function openDesktopMainScreen({ display, name = 'main-screen', home } = {}) {
  const app = await startApp({ display, name, home });
  try {
    await app.client.Page.enable();
    await app.client.Page.addScriptToEvaluateOnNewDocument({ source: 'window.__QLM_BOOT_MANUAL__ = true;' });
    await app.reload();
    // the start awaits the data directory (and its first-start choice)
    await startHeldBack(app);
    const dataDir = await app.storeReady();
    await app.eval(MOUNT_SOURCE, { timeoutMs: 60000 });
    const readJson = (rel) => { try { return JSON.parse(fs.readFileSync(path.join(dataDir, rel), 'utf8')); } catch { return null; } };
    const dataKeys = () => { const d = readJson('data.json'); return d && d.keys ? d.keys : {}; };
    const handle = {
      edition: 'desktop', app, dataDir,
      ev: (fn, arg) => app.eval(fnCall(fn, arg), { timeoutMs: 60000 }),
      waitFor: (fn, arg, timeoutMs = 20000) => pollUntil(() => app.eval(fnCall(fn, arg)), timeoutMs, fn.toString().slice(0, 120)),
      async reload({ prepare } = {}) {
        // what the page holds in memory reaches the data directory first
        await app.eval('QLMStorageFile.flushAll ? QLMStorageFile.flushAll() : true', { timeoutMs: 30000 }).catch(() => {});
        await app.reload();
        await startHeldBack(app);
        await app.storeReady();
        if (prepare) await app.eval(fnCall(prepare.fn, prepare.arg));
        return app.eval(MOUNT_SOURCE, { timeoutMs: 60000 });
      },
      remount: () => app.eval(MOUNT_SOURCE, { timeoutMs: 60000 }),
      storedBoard: async (id) => readJson(path.join('canvases', id + '.json')),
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
