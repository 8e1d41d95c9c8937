// Data health in the browser edition against Chromium's real storage: the
// storage check and summary, daily snapshots with an all-or-nothing restore,
// and the node-group library (database, keys, broadcast to a second page).
// The built page is loaded with its start held back, so the modules are
// driven directly and nothing else touches the storage meanwhile.
import { describe, it, expect, beforeAll, afterAll, beforeEach } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { launchBrowser } from '../lib/browser.mjs';

let server;
let browser;
let page;

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'index.html'))) throw new Error('dist/web is missing: run npm run build first');
  server = await serveStatic();
  browser = await launchBrowser();
  page = browser.page;
  await browser.context.addInitScript(() => { window.__QLM_BOOT_MANUAL__ = true; });
});

afterAll(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

// A clean origin: no keys, no database; `seed` runs on a page without the
// application's scripts before the application loads.
async function freshApp(target = page, seed) {
  await target.goto(server.url + '__blank__');
  await target.evaluate(async () => {
    localStorage.clear();
    await new Promise((res) => { const r = indexedDB.deleteDatabase('qlm_web'); r.onsuccess = r.onerror = r.onblocked = () => res(); });
  });
  if (seed) await target.evaluate(seed);
  await target.goto(server.url);
  await target.waitForFunction(() => !!(window.QLMStorageHealth && window.QLMNodeGroups && window.QLMStorageAutoBackup));
}

describe('storage check', () => {
  it('reports a version-3 database that lost "kv" as degraded, naming the store', async () => {
    await freshApp(page, () => new Promise((res, rej) => {
      const r = indexedDB.open('qlm_web', 3);
      r.onupgradeneeded = () => { r.result.createObjectStore('images'); r.result.createObjectStore('logs'); };
      r.onsuccess = () => { r.result.close(); res(); };
      r.onerror = () => rej(r.error);
    }));
    const snap = await page.evaluate(() => QLMStorageHealthFactory({}).check());
    expect(snap.indexedDB).toMatchObject({ status: 'degraded', degraded: true, error: 'IndexedDB 缺少数据表：kv（大图将无法持久化，请清空本地数据后重试）' });
    expect(snap.localStorage).toMatchObject({ status: 'healthy', degraded: false });
  });

  it('warns that local storage is nearly full just above 4 MiB, not at it', async () => {
    await freshApp();
    const summary = (fill) => page.evaluate((n) => {
      localStorage.clear();
      localStorage.setItem('qlm_fill', 'x'.repeat(n - 'qlm_fill'.length));
      return QLMStorageSummary.run();
    }, fill);
    // 2 bytes per character of keys and values.
    const at = await summary(4194304 / 2);
    expect(at).toMatchObject({ ok: true, localStorage: true, indexedDB: true, bytes: 4194304 });
    expect(at.issues).toEqual([]);
    const above = await summary(4194304 / 2 + 1);
    expect(above.bytes).toBe(4194306);
    expect(above.issues.map((i) => i.message)).toEqual(['本地存储空间将满（localStorage 已用 4.0 MB / 约5MB），建议导出备份后清理图库/不用的画布']);
    await page.evaluate(() => localStorage.clear());
  });
});

describe('the main script\'s storage services', () => {
  it('hands the screens a storage summary, the board document store and the snapshot store', async () => {
    await freshApp();
    const r = await page.evaluate(async () => {
      QLMBoot.start();
      await new Promise((res) => { const t = setInterval(() => { if (QLMBoot.ctx && QLMBoot.ctx.storageCheck) { clearInterval(t); res(); } }, 20); });
      const ctx = QLMBoot.ctx;
      const summary = await ctx.storageCheck();
      const saved = await ctx.autoBackup.save('manual');
      const doc = ctx.workspaceStore.read(null);
      return { summary, saved: saved.ok, listed: (await ctx.autoBackup.list()).length, doc };
    });
    expect(r.summary).toMatchObject({ ok: true, localStorage: true, indexedDB: true, issues: [] });
    expect(r.saved).toBe(true);
    expect(r.listed).toBe(1);
    expect(r.doc).toMatchObject({ ok: true });
  });
});

describe('snapshots', () => {
  beforeEach(async () => { await freshApp(); });

  it('keeps the seven newest of eight, named from their time, with board keys and without dotted keys', async () => {
    const r = await page.evaluate(async () => {
      localStorage.setItem('qlm_web_cfg', '{"a":1}');
      localStorage.setItem('qlm_ws_ws1', '{"id":"ws1"}');
      localStorage.setItem('qlm.dataDir', '/somewhere');
      let t = Date.UTC(2026, 11, 12, 16, 45, 1, 123);
      const b = QLMStorageAutoBackup.create({ version: 'v', now: () => t });
      const names = [];
      for (let i = 0; i < 8; i++) { names.push((await b.save('manual')).name); t += 86400000; }
      const list = await b.list();
      const first = await b.read(names[0]);
      const last = await b.read(names[7]);
      t = Date.parse(list[0].name.replace(/T(\d\d)-(\d\d)-(\d\d)-(\d{3})Z/, 'T$1:$2:$3.$4Z')) + 23 * 3600000;
      const due23 = await b.due();
      t += 3600000;
      return { names, listed: list.map((s) => s.name), first, keys: Object.keys(last.keys).sort(), due23, due24: await b.due() };
    });
    expect(r.names[0]).toBe('2026-12-12T16-45-01-123Z');
    expect(r.listed).toEqual(r.names.slice(1).reverse());
    expect(r.first).toBeNull();
    expect(r.keys).toEqual(['qlm_web_cfg', 'qlm_ws_ws1']);
    expect([r.due23, r.due24]).toEqual([false, true]);
  });

  it('refuses 17 MB of keys', async () => {
    const r = await page.evaluate(async () => {
      const big = 'x'.repeat(17 * 1048576);
      const b = QLMStorageAutoBackup.create({ getStore: () => ({ keys: () => ['qlm_big'], rawGet: () => big }) });
      return { save: await b.save(), list: await b.list() };
    });
    expect(r).toEqual({ save: { ok: false, error: '快照 17MB 超过护栏 16MB（疑似异常数据），本次跳过' }, list: [] });
  });

  it('a restore whose third write fails leaves every key as it was', async () => {
    const r = await page.evaluate(async () => {
      const set = (o) => { for (const [k, v] of Object.entries(o)) localStorage.setItem(k, v); };
      set({ qlm_web_workspaces: '{"rev":1}', qlm_ws_a: 'A1', qlm_ws_b: 'B1', qlm_web_cfg: 'C1' });
      const b = QLMStorageAutoBackup.create({});
      const { name } = await b.save('manual');
      set({ qlm_web_workspaces: '{"rev":5}', qlm_ws_a: 'A5', qlm_ws_b: 'B5', qlm_web_cfg: 'C5' });
      const real = QLMStorageLocal.getStore();
      let n = 0;
      const failing = { ...real, rawSet: (k, t) => (++n === 3 ? false : real.rawSet(k, t)) };
      const answer = await QLMStorageAutoBackup.create({ getStore: () => failing }).restore(name);
      const now = {};
      for (const k of ['qlm_web_workspaces', 'qlm_ws_a', 'qlm_ws_b', 'qlm_web_cfg']) now[k] = localStorage.getItem(k);
      const good = await b.restore(name);
      return { answer, now, good, after: localStorage.getItem('qlm_ws_a') };
    });
    expect(r.answer).toMatchObject({ ok: false, written: 0, failed: 1, error: '恢复失败，已还原到恢复前的状态' });
    expect(r.now).toEqual({ qlm_web_workspaces: '{"rev":5}', qlm_ws_a: 'A5', qlm_ws_b: 'B5', qlm_web_cfg: 'C5' });
    expect(r.good).toMatchObject({ ok: true, written: 4, failed: 0 });
    expect(r.after).toBe('A1');
  });
});

describe('node-group library', () => {
  const G = (id, name) => ({ id, name, nodes: [{ id: 'n' + id, type: 'prompt', x: 0, y: 0, data: { text: name } }] });

  it('reads two groups from the keys when the database is empty', async () => {
    await freshApp();
    const r = await page.evaluate(async (groups) => {
      localStorage.setItem('qlm_web_groups', JSON.stringify(groups));
      const store = QLMStorageGroups.create({ local: QLMStorageLocal.create({ storage: localStorage }), indexedDb: QLMStorageIndexedDB.create({}) });
      return { result: await store.read(), lib: await QLMNodeGroups.read() };
    }, [G('1', '甲'), G('2', '乙')]);
    expect(r.result).toMatchObject({ ok: true, source: 'local', value: { schemaVersion: 1, groups: [{ name: '甲' }, { name: '乙' }], groupGroups: [] } });
    expect(r.lib.groups.map((g) => g.name)).toEqual(['甲', '乙']);
  });

  it('a refused database write is degraded, the next read has the new groups, and a second page hears of it', async () => {
    await freshApp();
    const second = await browser.context.newPage();
    try {
      await second.goto(server.url);
      await second.waitForFunction(() => !!window.QLMNodeGroups);
      await second.evaluate(() => {
        window.__heard = [];
        new BroadcastChannel('qlm_groups_sync').onmessage = (e) => window.__heard.push(e.data);
      });
      const r = await page.evaluate(async ([g1, g2]) => {
        await QLMNodeGroups.write([g1], []);
        const before = await QLMNodeGroups.read();
        // The database refuses the next write of the library.
        const put = IDBObjectStore.prototype.put;
        IDBObjectStore.prototype.put = function (value, key) {
          if (this.name === 'kv' && key === 'groups') throw new DOMException('full', 'QuotaExceededError');
          return put.call(this, value, key);
        };
        let written;
        try { written = await QLMNodeGroups.write([g1, g2], []); } finally { IDBObjectStore.prototype.put = put; }
        const after = await QLMNodeGroups.read();
        // A fresh store (as after a reload) reads the same.
        const fresh = await QLMStorageGroups.create({ local: QLMStorageLocal.create({ storage: localStorage }), indexedDb: QLMStorageIndexedDB.create({}) }).read();
        return { before: before.groups.length, written, after: after.groups.map((g) => g.name), fresh: fresh.value.groups.map((g) => g.name) };
      }, [G('1', '甲'), G('2', '乙')]);
      expect(r.before).toBe(1);
      expect(r.written).toMatchObject({ ok: true, degraded: true, source: 'local' });
      expect(r.after).toEqual(['甲', '乙']);
      expect(r.fresh).toEqual(['甲', '乙']);
      await second.waitForFunction(() => window.__heard.length >= 2);
      const heard = await second.evaluate(() => window.__heard);
      expect(heard[heard.length - 1]).toEqual({ at: expect.any(Number) });
    } finally {
      await second.close();
    }
  });

  it('a library of schemaVersion 2 everywhere reads as the empty document', async () => {
    await freshApp();
    const r = await page.evaluate(async () => {
      await QLMStorageIndexedDB.create({}).kvPut('groups', { schemaVersion: 2, groups: [{ id: 'x' }], groupGroups: [] });
      await QLMImageRefs.IDB.put('groups', JSON.stringify({ schemaVersion: 2, groups: [{ id: 'x' }] }));
      const strict = await QLMStorageGroups.create({ local: QLMStorageLocal.create({ storage: localStorage }), indexedDb: QLMStorageIndexedDB.create({}) }).read();
      return { strict, lib: await QLMNodeGroups.read() };
    });
    expect(r.strict).toMatchObject({ ok: false, error: { code: 'unsupported-schema' } });
    expect(r.lib).toEqual({ schemaVersion: 1, groups: [], groupGroups: [] });
  });
});
