import { describe, test, expect, beforeEach, afterEach } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import { createPageApi } from '../test-fakes/page-api.js';
import '../storage/file-store-codec.js';
import { createFileStore } from '../storage/file-store.js';
import '../storage/file-plugins.js';
import { QLMPluginData as D, QLMPluginFilesPolicy as Policy } from './plugin-data.js';

let kv;
let n = 0;
const uniq = (p = 'pl') => p + '-' + (++n) + '-' + Math.random().toString(36).slice(2, 6);
// A JSON document of exactly `size` UTF-8 bytes.
const docOf = (size) => ({ s: 'x'.repeat(size - 8) });

beforeEach(() => {
  kv = memoryStorage();
  globalThis.QLMStorageKeyAccess = { pageStorage: () => kv };
  delete globalThis.QLMStorageFile;
});
afterEach(() => {
  delete globalThis.QLMStorageKeyAccess;
  delete globalThis.QLMStorageFile;
});

describe('size limit', () => {
  test.each([[undefined, 2097152], [0, 2097152], [100, 1024], ['4096', 4096], [1e9, 16777216], ['abc', 2097152]])(
    'maxBytes %s → limit %i', (maxBytes, limit) => {
      expect(D.create(uniq(), { maxBytes }).maxBytes).toBe(limit);
    });

  test('over the limit fails with its code and text and keeps the stored data; the limit itself passes', async () => {
    const s = D.create('abc', { maxBytes: 100 });
    expect(await s.write(docOf(1024))).toBe(true);
    const err = await s.write(docOf(2048)).catch((e) => e);
    expect(err).toBeInstanceOf(Error);
    expect(err.code).toBe('plugin-data-too-large');
    expect(err.message).toBe('插件数据超出上限（2KB > 1KB）');
    expect(await s.read()).toEqual(docOf(1024));
    expect(await s.size()).toBe(1024);
    // one byte more than the limit
    await expect(s.write(docOf(1025))).rejects.toMatchObject({ code: 'plugin-data-too-large' });
    // Chinese text: three bytes a character
    expect(D._bytesOf('插件')).toBe(6);
    await expect(s.write({ s: '中'.repeat(340) })).rejects.toMatchObject({ code: 'plugin-data-too-large' });
    expect(await s.write({ s: '中'.repeat(338) })).toBe(true);
  });
});

describe('reading, patching, order', () => {
  test('patch merges top-level members or applies a function; null writes an empty object', async () => {
    const s = D.create(uniq());
    expect(await s.read()).toEqual({});
    await s.write({ a: { x: 1, y: 2 }, b: 1 });
    expect(await s.patch({ a: { x: 9 }, c: 3 })).toEqual({ a: { x: 9 }, b: 1, c: 3 });
    expect(await s.patch((old) => ({ n: Object.keys(old).length }))).toEqual({ n: 3 });
    expect(await s.write(null)).toBe(true);
    expect(await s.read()).toEqual({});
    expect(await s.remove()).toBe(true);
    expect(await s.size()).toBe(0);
  });

  test('overlapping operations of one plugin run in order, through any store of that id; a failure does not stop the queue', async () => {
    const id = uniq();
    const a = D.create(id, { maxBytes: 1024 });
    const b = D.create(id);
    const ops = [];
    for (let i = 0; i < 50; i++) ops.push((i % 2 ? a : b).patch((old) => ({ list: (old.list || []).concat(i) })));
    const tooBig = a.write(docOf(4096));
    const after = b.patch({ last: true });
    const results = await Promise.all(ops);
    expect(results[49].list).toEqual(Array.from({ length: 50 }, (_, i) => i));
    await expect(tooBig).rejects.toMatchObject({ code: 'plugin-data-too-large' });
    expect((await after).last).toBe(true);
    expect((await a.read()).list.length).toBe(50);
  });

  test('overlapping writes stored together: a read in between sees them on disk; a refused batch fails every caller in it', async () => {
    const id = uniq();
    const key = 'qlm_plugin_data_' + id;
    const s = D.create(id, { maxBytes: 1024 });
    await s.write({ v: 1 });
    const a = s.patch({ a: 1 });
    const b = s.patch({ b: 1 });
    let onDisk = null;
    const r = s.read().then((v) => { onDisk = JSON.parse(kv.getItem(key)); return v; });
    const big = s.write(docOf(4096));
    const c = s.patch({ c: 1 });
    expect(await a).toEqual({ v: 1, a: 1 });
    expect(await b).toEqual({ v: 1, a: 1, b: 1 });
    expect(await r).toEqual({ v: 1, a: 1, b: 1 });
    expect(onDisk).toEqual({ v: 1, a: 1, b: 1 });
    await expect(big).rejects.toMatchObject({ code: 'plugin-data-too-large' });
    expect(await c).toEqual({ v: 1, a: 1, b: 1, c: 1 });
    expect(JSON.parse(kv.getItem(key))).toEqual({ v: 1, a: 1, b: 1, c: 1 });

    const setItem = kv.setItem;
    kv.setItem = () => { throw new Error('QuotaExceededError'); };
    const failed = await Promise.allSettled([s.patch({ x: 1 }), s.patch({ y: 1 }), s.write({ z: 1 })]);
    kv.setItem = setItem;
    expect(failed.map((f) => f.status)).toEqual(['rejected', 'rejected', 'rejected']);
    expect(failed.every((f) => f.reason.code === 'plugin-data-write-failed')).toBe(true);
    expect(await s.read()).toEqual({ v: 1, a: 1, b: 1, c: 1 });
    // a restore queued behind waiting writes lands after them
    const w = s.patch({ before: 1 });
    const restored = D.restoreAll([{ id, data: { restored: true } }]);
    await w;
    expect(await restored).toBe(1);
    expect(await s.read()).toEqual({ restored: true });
  });

  test('text that is not JSON reads as empty and stays stored until the next write', async () => {
    const id = uniq();
    kv.setItem('qlm_plugin_data_' + id, '{broken');
    const s = D.create(id);
    expect(await s.read()).toEqual({});
    expect(kv.getItem('qlm_plugin_data_' + id)).toBe('{broken');
    await s.write({ ok: 1 });
    expect(JSON.parse(kv.getItem('qlm_plugin_data_' + id))).toEqual({ ok: 1 });
    // a value another writer kept as a JSON string is its text
    kv.setItem('qlm_plugin_data_' + id, JSON.stringify('{"v":2}'));
    expect(await s.read()).toEqual({ v: 2 });
  });

  test('legacy data moves into an empty plugin once and leaves the legacy record', async () => {
    const id = uniq();
    kv.setItem('qlm_plugin_data_legacy', JSON.stringify({ [id]: { old: true }, other: { k: 1 } }));
    const s = D.create(id);
    expect(await s.read()).toEqual({ old: true });
    expect(JSON.parse(kv.getItem('qlm_plugin_data_' + id))).toEqual({ old: true });
    expect(JSON.parse(kv.getItem('qlm_plugin_data_legacy'))).toEqual({ other: { k: 1 } });
  });

  test('an explicit back end comes first and its write failure reaches the caller', async () => {
    const held = new Map();
    let refuse = false;
    const backend = {
      read: async (id) => (held.has(id) ? held.get(id) : null),
      write: async (id, t) => { if (refuse) throw new Error('backend full'); held.set(id, t); },
      remove: async (id) => { held.delete(id); },
    };
    const id = uniq();
    const s = D.create(id, { backend });
    await s.write({ a: 1 });
    expect(held.get(id)).toBe('{"a":1}');
    expect(kv.getItem('qlm_plugin_data_' + id)).toBe(null);
    refuse = true;
    await expect(s.write({ a: 2 })).rejects.toThrow('backend full');
    expect(await s.read()).toEqual({ a: 1 });
  });
});

describe('a refused write keeps the stored data', () => {
  test('browser: the key-value store refuses → the write fails, the old data reads back, nothing lands in memory', async () => {
    const id = uniq();
    const s = D.create(id);
    await s.write({ v: 1 });
    const setItem = kv.setItem;
    kv.setItem = () => { throw new Error('QuotaExceededError'); };
    await expect(s.write({ v: 2 })).rejects.toMatchObject({ code: 'plugin-data-write-failed' });
    await expect(s.patch({ w: 1 })).rejects.toMatchObject({ code: 'plugin-data-write-failed' });
    kv.setItem = setItem;
    expect(await s.read()).toEqual({ v: 1 });
  });

  test('no store at all: the page memory keeps it for the page', async () => {
    globalThis.QLMStorageKeyAccess = { pageStorage: () => null };
    const save = globalThis.localStorage;
    Object.defineProperty(globalThis, 'localStorage', { configurable: true, value: null });
    try {
      const s = D.create(uniq());
      expect(await s.write({ m: 1 })).toBe(true);
      expect(await s.read()).toEqual({ m: 1 });
    } finally {
      Object.defineProperty(globalThis, 'localStorage', { configurable: true, value: save });
    }
  });

  describe('desktop', () => {
    let fake;
    beforeEach(async () => {
      fake = createPageApi();
      const store = createFileStore({ getApi: () => fake.page, localStorage: () => memoryStorage(), flushDelay: 20 });
      expect(await store.ready({ wizard: false })).toBe(true);
      globalThis.QLMStorageFile = store;
      globalThis.QLMStorageKeyAccess = { pageStorage: () => store.storage() };
    });
    afterEach(async () => { await globalThis.QLMStorageFile.flush(); fake.cleanup(); });
    const file = (id) => path.join(fake.documents, 'Orvelle', 'plugin-data', id + '.json');

    test('data lives in plugin-data/<id>.json; a failing file write rejects and never falls back to a key', async () => {
      const s = D.create('demo-kit');
      await s.write({ v: 1 });
      expect(JSON.parse(fs.readFileSync(file('demo-kit'), 'utf8'))).toEqual({ v: 1 });
      fake.faults = (op, p) => (p.includes('plugin-data') && (op === 'writeTextFile' || op === 'rename') ? 'read-only file system' : undefined);
      await expect(s.write({ v: 2 })).rejects.toThrow('read-only file system');
      fake.faults = null;
      expect(globalThis.QLMStorageFile.storage().getItem('qlm_plugin_data_demo-kit')).toBe(null);
      expect(await s.read()).toEqual({ v: 1 });
      expect(JSON.parse(fs.readFileSync(file('demo-kit'), 'utf8'))).toEqual({ v: 1 });
    });

    test('backups: every plugin with data (files, keys, legacy), restore, totals, image files', async () => {
      await D.create('demo-kit').write({ a: 1 });
      const st = globalThis.QLMStorageFile.storage();
      st.setItem('qlm_plugin_data_old-kit', '{"b":2}');
      st.setItem('qlm_plugin_data_legacy', JSON.stringify({ 'legacy-kit': { c: 3 } }));
      fs.writeFileSync(file('broken-kit'), '{nope');
      const all = await D.collectAll();
      const byId = Object.fromEntries(all.map((r) => [r.id, r.data]));
      expect(byId).toMatchObject({ 'demo-kit': { a: 1 }, 'old-kit': { b: 2 }, 'legacy-kit': { c: 3 } });
      expect(byId['broken-kit']).toBeUndefined();
      expect(byId.legacy).toBeUndefined();
      // nothing moved by collecting
      expect(st.getItem('qlm_plugin_data_legacy')).toContain('legacy-kit');
      const t = await D.totalSize();
      expect(t.count).toBe(all.length);
      expect(t.bytes).toBe(all.reduce((s, r) => s + D._bytesOf(JSON.stringify(r.data)), 0));

      expect(await D.restoreAll([{ id: 'new-kit', data: { big: 'y'.repeat(3000000) } }, { id: 'nul-kit', data: null }, { data: 1 }])).toBe(2);
      expect(JSON.parse(fs.readFileSync(file('nul-kit'), 'utf8'))).toEqual({});
      expect(fs.statSync(file('new-kit')).size).toBeGreaterThan(3000000);
      expect(await D.restoreAll('nope')).toBe(0);

      const png = 'data:image/png;base64,' + Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]).toString('base64');
      expect(await D.restoreFiles([{ id: 'demo-kit', name: 'a.png', data: png }, { id: 'demo-kit', name: 'a.gif', data: png }, { id: 'demo-kit' }])).toBe(1);
      expect(await D.listFiles()).toEqual([{ id: 'demo-kit', name: 'a.png', size: 12 }]);
      expect((await D.readFile('demo-kit', 'a.png')).length).toBe(12);
      expect(await D.readFile('demo-kit', 'b.png')).toBe(null);
    });
  });
});

describe('start-up move of host-state data', () => {
  test('entries with data move to the legacy record; the state is written back', () => {
    kv.setItem('qlm_plugins', JSON.stringify({ a: { enabled: true, data: { ns: { k: 1 } } }, b: { enabled: false, data: {} }, c: { enabled: true } }));
    kv.setItem('qlm_plugin_data_legacy', JSON.stringify({ a: { stale: 1 }, z: { keep: 1 } }));
    expect(D.stripLegacy()).toBe(1);
    const state = JSON.parse(kv.getItem('qlm_plugins'));
    expect(state.a.data).toBeUndefined();
    expect(state.b.data).toBeUndefined();
    expect(typeof state.a.migratedAt).toBe('number');
    expect(state.c.migratedAt).toBeUndefined();
    expect(JSON.parse(kv.getItem('qlm_plugin_data_legacy'))).toEqual({ a: { ns: { k: 1 } }, z: { keep: 1 } });
    kv.setItem('qlm_plugins', '[]');
    expect(D.stripLegacy()).toBe(0);
  });
});

describe('file policy', () => {
  test.each([
    ['ABC.PNG', true], ['a.jpg', true], ['x-1_y.webp', true], ['a' + 'b'.repeat(63) + '.jpeg', true],
    ['a.gif', false], ['a' + 'b'.repeat(64) + '.png', false], ['', false], ['a..png', false], ['a/b.png', false],
    ['a\\b.png', false], ['a\u0001.png', false], ['.png', false], [null, false],
  ])('fileOk(%j) → %s', (name, ok) => { expect(Policy.fileOk(name)).toBe(ok); });

  test.each([
    [0, 1, 0, { ok: true }],
    [-5, 0, 0, { ok: false, reason: 'empty' }],
    [0, 9 * 1000 * 1000, 0, { ok: false, reason: 'file-too-large', limit: 8388608 }],
    [60 * 1048576, 6 * 1048576, 5 * 1048576, { ok: true }],
    [60 * 1048576, 5 * 1048576, 0, { ok: false, reason: 'total-too-large', limit: 67108864 }],
    [undefined, 8388608, undefined, { ok: true }],
  ])('quotaOk(%s, %s, %s)', (used, size, old, want) => { expect(Policy.quotaOk(used, size, old)).toEqual(want); });

  test('limits are frozen', () => {
    expect(Object.isFrozen(Policy.LIMITS)).toBe(true);
    expect(Policy.LIMITS).toEqual({ FILE_MAX: 8388608, TOTAL_MAX: 67108864 });
  });
});

describe('the browser edition', () => {
  test('a write and a removal answer once the key is settled on disk; another storage waits for nothing', async () => {
    globalThis.QLMStorageKeyAccess = { pageStorage: () => localStorage };
    const settled = [];
    let release;
    globalThis.QLMStorageRuntime = { settle: async (key) => { await new Promise((r) => { release = r; }); settled.push([key, localStorage.getItem(key)]); return { ok: true }; } };
    try {
      const id = uniq();
      const s = D.create(id);
      let answered = null;
      const w = s.write({ a: 1 }).then((v) => { answered = v; });
      await new Promise((r) => setTimeout(r, 30));
      expect(answered).toBe(null);
      release();
      await w;
      expect(answered).toBe(true);
      const r = s.remove();
      await new Promise((res) => setTimeout(res, 30));
      release();
      expect(await r).toBe(true);
      expect(settled).toEqual([['qlm_plugin_data_' + id, '{"a":1}'], ['qlm_plugin_data_' + id, null]]);
      // data kept in any other storage is not the web view's to settle
      globalThis.QLMStorageKeyAccess = { pageStorage: () => kv };
      expect(await D.create(uniq()).write({ b: 2 })).toBe(true);
      expect(settled.length).toBe(2);
    } finally {
      delete globalThis.QLMStorageRuntime;
      localStorage.clear();
    }
  });
});
