// The browser edition's storage in real Chromium: a real local-storage quota
// failure, and a "qlm_web" database of the right version that lost its
// object stores, rebuilt by the first operation of each back end.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import * as esbuild from 'esbuild';
import { serveStatic, WEB_DIR, ROOT } from '../lib/serve.mjs';
import { launchBrowser } from '../lib/browser.mjs';

let server;
let browser;
let page;
let storageBundle;

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'index.html'))) throw new Error('dist/web is missing: run npm run build first');
  // Only the storage modules, for a same-origin page where nothing else has
  // touched the database yet.
  const out = await esbuild.build({
    stdin: { contents: "import './ui/storage/storage-contract.js';\nimport './ui/storage/browser-stores.js';\n", resolveDir: ROOT, loader: 'js' },
    bundle: true, write: false, format: 'iife', target: 'chrome102',
  });
  storageBundle = out.outputFiles[0].text;
  server = await serveStatic();
  browser = await launchBrowser();
  page = browser.page;
});

afterAll(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

// A same-origin page without any of the application's scripts.
async function blankPage() {
  await page.goto(server.url + '__blank__');
  await page.evaluate(async () => {
    localStorage.clear();
    await new Promise((res) => { const r = indexedDB.deleteDatabase('qlm_web'); r.onsuccess = r.onerror = r.onblocked = () => res(); });
  });
  await page.addScriptTag({ content: storageBundle });
}

// Leaves "qlm_web" at version 3 with no object store at all.
async function seedStorelessDb() {
  await page.evaluate(() => new Promise((res, rej) => {
    const r = indexedDB.open('qlm_web', 3);
    r.onsuccess = () => { r.result.close(); res(); };
    r.onerror = () => rej(r.error);
  }));
}

async function dbStores() {
  return page.evaluate(() => new Promise((res, rej) => {
    const r = indexedDB.open('qlm_web');
    r.onsuccess = () => { const d = r.result; const names = Array.from(d.objectStoreNames).sort(); const v = d.version; d.close(); res({ names, version: v }); };
    r.onerror = () => rej(r.error);
  }));
}

describe('local storage quota in the browser edition', () => {
  it('answers a degraded "quota" failure from a real full local storage, and plain forms answer false', async () => {
    await page.goto(server.url);
    await page.evaluate(() => new Promise((res) => {
      const t = setInterval(() => { if (globalThis.QLMStorageLocal && globalThis.QLMStorageRuntime) { clearInterval(t); res(); } }, 20);
    }));
    const r = await page.evaluate(() => {
      // Fill local storage until Chromium refuses even a small item.
      let size = 1 << 20;
      let i = 0;
      let refused = null;
      while (size >= 16) {
        try { localStorage.setItem('qlm_fill_' + (i++), 'x'.repeat(size)); } catch (e) { refused = refused || e.name; size = Math.floor(size / 2); }
      }
      const local = QLMStorageLocal.create({ storage: localStorage });
      const res = local.set('qlm_web_prompts', { prompts: ['y'.repeat(4096)] });
      const raw = local.rawSet('qlm_web_cfg', 'z'.repeat(4096));
      const health = local.health();
      const plain = QLMStorageLocal.getStore().set('qlm_more', 'w'.repeat(4096));
      const runtime = QLMStorageRuntime.set('qlm_more', 'w'.repeat(4096));
      const RE = globalThis.QLMRuntimeError;
      const userText = RE && typeof RE.userMessage === 'function' ? RE.userMessage(res.error) : null;
      // Reads still work on a full storage.
      const readBack = local.rawGet('qlm_fill_0', null).ok;
      for (const k of Object.keys(localStorage)) if (k.startsWith('qlm_fill_')) localStorage.removeItem(k);
      const afterFree = local.set('qlm_more', 1);
      localStorage.removeItem('qlm_more');
      return { refused, res, raw, health, plain, runtime, userText, readBack, afterFree };
    });
    expect(r.refused).toBe('QuotaExceededError');
    expect(r.res).toMatchObject({ ok: false, degraded: true, value: null, error: { category: 'quota', code: 'QuotaExceededError', retryable: false } });
    expect(r.raw).toMatchObject({ ok: false, degraded: true, error: { category: 'quota' } });
    expect(r.health).toMatchObject({ ok: false, error: { category: 'quota' } });
    expect(r.plain).toBe(false);
    expect(r.runtime).toBe(false);
    // What the user is shown for it: the quota category's message.
    expect(r.userText).toBe('本地存储空间不足');
    expect(r.readBack).toBe(true);
    expect(r.afterFree).toMatchObject({ ok: true, value: true });
  });
});

describe('crash log in the browser edition', () => {
  it('keeps real window errors and failed loads without the configured key or query secrets', async () => {
    const SECRET = 'sk-e2e-SECRET-1234567890';
    await page.goto(server.url);
    await page.evaluate((secret) => {
      localStorage.clear();
      localStorage.setItem('qlm_web_cfg', JSON.stringify({ providers: [{ id: 'p', keys: [{ id: 'k', value: secret }] }] }));
    }, SECRET);
    await page.reload();
    const r = await page.evaluate(async (secret) => {
      await new Promise((res) => { const t = setInterval(() => { if (globalThis.QLMCrashLog) { clearInterval(t); res(); } }, 20); });
      QLMCrashLog.install(() => ({ version: 'e2e' }));
      setTimeout(() => { throw new Error('HTTP 401 with ' + secret + ' at https://api.example/v1?key=QUERYSECRET99&m=1'); }, 0);
      const img = document.createElement('img');
      img.src = '/missing.png?access_token=TOKENSECRET77';
      document.body.appendChild(img);
      // both recorded: the thrown error and the failed load (whose answer
      // can take its time on a busy machine)
      const has = (k, t) => (localStorage.getItem(k) || '').includes(t);
      for (let i = 0; i < 1200 && !(has('qlm_crash_log', 'HTTP 401') && has('qlm_diag_breadcrumbs', 'resource-error')); i++) {
        await new Promise((res) => setTimeout(res, 50));
      }
      return {
        log: localStorage.getItem('qlm_crash_log') || '',
        crumbs: localStorage.getItem('qlm_diag_breadcrumbs') || '',
        report: JSON.stringify(QLMCrashLog.report({ version: 'e2e' })),
      };
    }, SECRET);
    expect(r.log).toContain('HTTP 401 with ***');
    expect(r.crumbs).toContain('resource-error');
    for (const text of [r.log, r.crumbs, r.report]) {
      expect(text).not.toContain(SECRET);
      expect(text).not.toContain('QUERYSECRET99');
      expect(text).not.toContain('TOKENSECRET77');
    }
    await page.evaluate(() => localStorage.clear());
  });
});

describe('indexed database without its stores', () => {
  it.each([
    ['the Result-form store', async () => page.evaluate(async () => {
      const db = QLMStorageIndexedDB.create();
      const put = await db.put('imgblob_a', 'data:image/png;base64,AAAA');
      const get = await db.get('imgblob_a');
      const kv = await db.kvPut('groups', { groups: [] });
      return { put: put.ok, get: get.value, kv: kv.ok };
    })],
    ['the runtime store', async () => page.evaluate(async () => {
      const v = QLMStorageRuntime.indexedDb;
      const put = await v.put('imgblob_a', 'data:image/png;base64,AAAA');
      return { put, get: await v.get('imgblob_a'), kv: await v.kvPut('groups', 'x') };
    })],
    ['the fallback store', async () => page.evaluate(async () => {
      const v = QLMStorageFallbackIndexeddb.create();
      const put = await v.put('imgblob_a', 'data:image/png;base64,AAAA');
      return { put, get: await v.get('imgblob_a'), kv: await v.kvPut('groups', 'x') };
    })],
  ])('is rebuilt by the first operation of %s', async (_label, run) => {
    await blankPage();
    await seedStorelessDb();
    expect(await dbStores()).toEqual({ names: [], version: 3 });
    const r = await run();
    expect(r.put).toBe(true);
    expect(r.get).toBe('data:image/png;base64,AAAA');
    expect(r.kv).toBe(true);
    expect(await dbStores()).toEqual({ names: ['images', 'kv', 'logs'], version: 3 });
  });

  it('keeps an intact database and its values, and reopens after another page deletes it', async () => {
    await blankPage();
    const r = await page.evaluate(async () => {
      const db = QLMStorageIndexedDB.create();
      await db.put('out_1', 'v1');
      const again = QLMStorageIndexedDB.create();
      const kept = (await again.get('out_1')).value;
      const list = (await again.list('out_')).value;
      // Another page deletes the database: our open connection must give way
      // (or the deletion would block) and the next use opens a fresh one.
      await new Promise((res) => { const q = indexedDB.deleteDatabase('qlm_web'); q.onsuccess = q.onerror = res; q.onblocked = () => res('blocked'); });
      const after = await db.put('out_2', 'v2');
      const gone = (await db.get('out_1')).value;
      return { kept, list, after: after.ok, gone };
    });
    expect(r).toEqual({ kept: 'v1', list: ['out_1'], after: true, gone: null });
    expect((await dbStores()).names).toEqual(['images', 'kv', 'logs']);
  });
});
