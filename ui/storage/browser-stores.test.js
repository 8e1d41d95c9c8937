import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { memoryStorage as memStorage } from '../test-fakes/memory-storage.js';
import './storage-contract.js';
import './browser-stores.js';
import { createFakeIndexedDB, seedEmptyDb } from './browser-fake-idb.js';

const L = globalThis.QLMStorageLocal;
const IDB = globalThis.QLMStorageIndexedDB;
const FB = globalThis.QLMStorageFallbackIndexeddb;

function quotaError() { return Object.assign(new Error('exceeded the quota'), { name: 'QuotaExceededError' }); }

describe('local store, Result form', () => {
  it('reads parsed values and the fallback for missing or empty items', () => {
    const s = L.create({ storage: memStorage({ a: '{"x":1}', e: '' }) });
    expect(s.get('a', null)).toMatchObject({ ok: true, value: { x: 1 } });
    expect(s.get('none', 'fb').value).toBe('fb');
    expect(s.get('e', 'fb').value).toBe('fb');
  });

  it('answers a validation failure for unparsable JSON', () => {
    const r = L.create({ storage: memStorage({ b: '{' }) }).get('b', null);
    expect(r.ok).toBe(false);
    expect(r.error).toEqual({ category: 'validation', code: 'invalid-json', message: '本地存储数据格式无效', retryable: false });
  });

  it.each(['set', 'rawSet'])('%s answers a degraded quota failure when the storage is full', (op) => {
    const st = memStorage();
    st.setItem = () => { throw quotaError(); };
    const r = L.create({ storage: st })[op]('k', 'v');
    expect(r).toMatchObject({ ok: false, degraded: true, value: null });
    expect(r.error).toMatchObject({ category: 'quota', code: 'QuotaExceededError', retryable: false });
  });

  it('answers unavailable for reads that throw and for writes without storage', () => {
    const st = memStorage();
    st.getItem = () => { throw new Error('denied'); };
    const r = L.create({ storage: st }).get('k', 1);
    expect(r).toMatchObject({ ok: false, degraded: true });
    expect(r.error.category).toBe('unavailable');
    const none = L.create({});
    expect(none.get('k', 3)).toMatchObject({ ok: true, value: 3 });
    expect(none.remove('k')).toMatchObject({ ok: true, value: true });
    expect(none.set('k', 1)).toMatchObject({ ok: false, degraded: true, error: { category: 'unavailable', code: 'localstorage-unavailable', message: '浏览器本地存储不可用' } });
  });

  it('counts bytes and runs the health probe without leaving the probe key', () => {
    const st = memStorage({ ab: 'cd' });
    const s = L.create({ storage: st });
    expect(s.bytes().value).toBe(8);
    expect(s.health()).toMatchObject({ ok: true, value: { ok: true, bytes: 8 } });
    expect(st.getItem('__qlm_storage_health__')).toBe(null);
    st.setItem = () => { throw quotaError(); };
    expect(s.health().error.category).toBe('quota');
  });
});

describe('local store, plain form', () => {
  it('answers values, booleans, keys and fallbacks', () => {
    const st = memStorage({ a: '1', b: '{' });
    const f = L.friendly({ storage: st });
    expect(f.get('a', 0)).toBe(1);
    expect(f.get('b', 'fb')).toBe('fb');
    expect(f.set('c', { z: 1 })).toBe(true);
    expect(f.rawGet('c')).toBe('{"z":1}');
    expect(f.keys()).toEqual(['a', 'b', 'c']);
    st.setItem = () => { throw quotaError(); };
    expect(f.set('d', 1)).toBe(false);
    expect(f.rawSet('d', 'x')).toBe(false);
  });
});

describe('shared store', () => {
  let saved;
  beforeEach(() => { saved = globalThis.QLMStorageFile; localStorage.clear(); });
  afterEach(() => { globalThis.QLMStorageFile = saved; localStorage.clear(); });

  it('uses the web view storage outside the desktop', () => {
    globalThis.QLMStorageFile = undefined;
    L.getStore().set('qlm_t', 5);
    expect(localStorage.getItem('qlm_t')).toBe('5');
  });

  it('copies missing qlm keys into the file store once, and never again after the marker', () => {
    localStorage.setItem('qlm_theme', '"dark"');
    localStorage.setItem('qlm_only_web', '1');
    localStorage.setItem('other', 'x');
    const vs = memStorage({ qlm_theme: '"light"' });
    let ready = false;
    globalThis.QLMStorageFile = { enabled: () => true, storage: () => vs, dir: () => '/data', isReady: () => ready };
    // Not loaded yet: the store is handed out but nothing is copied.
    L.getStore();
    expect(vs.getItem('qlm_only_web')).toBe(null);
    ready = true;
    const s = L.getStore();
    expect(vs.getItem('qlm_theme')).toBe('"light"');
    expect(vs.getItem('qlm_only_web')).toBe('1');
    expect(vs.getItem('other')).toBe(null);
    expect(vs.getItem('qlm_local_migrated_v1')).toBe('1');
    expect(s.get('qlm_theme')).toBe('light');

    // A new file store storage that already carries the marker is never filled.
    const vs2 = memStorage({ qlm_local_migrated_v1: '1' });
    globalThis.QLMStorageFile = { enabled: () => true, storage: () => vs2, dir: () => '/d2' };
    L.getStore();
    expect(vs2.getItem('qlm_only_web')).toBe(null);
  });
});

describe('indexed database, Result form', () => {
  it('stores and lists values in the three stores', async () => {
    const fake = createFakeIndexedDB();
    const db = IDB.create({ indexedDB: fake });
    expect((await db.put('out_1', 'a')).value).toBe(true);
    await db.put('out_orig_1', 'b');
    await db.put('imgblob_1', 'c');
    expect(await db.get('out_1')).toMatchObject({ ok: true, value: 'a' });
    expect((await db.get('nope')).value).toBe(null);
    expect((await db.list('out_')).value).toEqual(['out_1', 'out_orig_1']);
    expect((await db.list('')).value).toHaveLength(3);
    await db.logPut({ id: 'l1', msg: 'x' });
    expect((await db.logAll()).value).toEqual([{ id: 'l1', msg: 'x' }]);
    await db.kvPut('groups', { g: 1 });
    expect((await db.kvGet('groups')).value).toEqual({ g: 1 });
    expect((await db.imagesAll()).value.map((p) => p.key)).toEqual(['imgblob_1', 'out_1', 'out_orig_1']);
    expect((await db.del('out_1')).ok).toBe(true);
    expect(await db.legacy.keys()).toEqual(['imgblob_1', 'out_orig_1']);
    expect(await db.legacy.put('x', 1)).toBe(true);
    expect(fake.opens).toBe(1);
  });

  it('shares one opening between concurrent first uses', async () => {
    const fake = createFakeIndexedDB();
    const db = IDB.create({ indexedDB: fake });
    await Promise.all([db.put('a', 1), db.put('b', 2), db.get('a'), db.health()]);
    expect(fake.opens).toBe(1);
  });

  it('rebuilds a database that exists at the right version without any store', async () => {
    const fake = createFakeIndexedDB();
    seedEmptyDb(fake, 'qlm_web', 3);
    const db = IDB.create({ indexedDB: fake });
    expect((await db.put('k', 'v')).ok).toBe(true);
    expect(Array.from(fake.dbs.get('qlm_web').stores.keys()).sort()).toEqual(['images', 'kv', 'logs']);
  });

  it('reopens after the connection closes', async () => {
    const fake = createFakeIndexedDB();
    const db = IDB.create({ indexedDB: fake });
    await db.put('k', 'v');
    fake.closeAll('qlm_web');
    expect((await db.get('k')).value).toBe('v');
    expect(fake.opens).toBe(2);
  });

  it('forgets a connection that is closing and opens a new one on the next use', async () => {
    const fake = createFakeIndexedDB();
    const db = IDB.create({ indexedDB: fake });
    await db.put('k', 'v');
    for (const c of fake.dbs.get('qlm_web').conns) c._closed = true; // closing, no close event yet
    expect(await db.get('k')).toMatchObject({ ok: false, degraded: true, error: { code: 'InvalidStateError' } });
    expect((await db.get('k')).value).toBe('v');
    // The fallback store gets there within one call thanks to its retry.
    const fb = FB.create({ indexedDB: fake });
    await fb.put('a', 1);
    for (const c of fake.dbs.get('qlm_web').conns) c._closed = true;
    expect(await fb.put('b', 2)).toBe(true);
  });

  it.each([
    ['request error', { request: 'DataError' }, { category: 'unknown', code: 'indexeddb-request-failed', message: 'IndexedDB 请求失败', retryable: false }],
    ['transaction error', { txError: 'UnknownError' }, { category: 'unknown', code: 'indexeddb-transaction-failed', message: 'IndexedDB 事务失败', retryable: true }],
    ['abort', { abort: 'AbortError' }, { category: 'unknown', code: 'indexeddb-transaction-aborted', message: 'IndexedDB 事务已中止', retryable: true }],
    ['abort for a full disk', { abort: 'QuotaExceededError' }, { category: 'quota', code: 'indexeddb-transaction-aborted', retryable: false }],
  ])('maps a %s of a write', async (_l, inj, error) => {
    const fake = createFakeIndexedDB();
    fake.inject = (op) => (op === 'put' ? inj : null);
    const r = await IDB.create({ indexedDB: fake }).put('k', 'v');
    expect(r.ok).toBe(false);
    expect(r.error).toMatchObject(error);
  });

  it('answers a degraded unavailable failure without a database, and a throw as degraded', async () => {
    const r = await IDB.create({ indexedDB: null }).get('k');
    expect(r).toMatchObject({ ok: false, degraded: true, error: { category: 'unavailable', code: 'indexeddb-unavailable', message: 'IndexedDB 不可用', retryable: false } });
    const fake = createFakeIndexedDB();
    fake.openFail = 'error';
    expect((await IDB.create({ indexedDB: fake }).health()).error.code).toBe('indexeddb-unavailable');
    const f2 = createFakeIndexedDB();
    f2.inject = () => ({ throw: 'InvalidStateError' });
    const t = await IDB.create({ indexedDB: f2 }).put('k', 1);
    expect(t).toMatchObject({ ok: false, degraded: true, error: { category: 'unavailable', code: 'InvalidStateError' } });
    expect(await IDB.create({ indexedDB: null }).legacy.put('k', 1)).toBe(false);
  });

  it('reports a cursor failure of imagesAll', async () => {
    const fake = createFakeIndexedDB();
    const db = IDB.create({ indexedDB: fake });
    await db.put('a', 1);
    await db.put('b', 2);
    fake.inject = (op) => (op === 'openCursor' ? { cursorFailAt: 1 } : null);
    expect((await db.imagesAll()).error).toMatchObject({ code: 'indexeddb-cursor-failed', message: 'IndexedDB 游标读取失败' });
  });
});

describe('fallback value store', () => {
  it('retries a failed put once and then answers a boolean', async () => {
    const fake = createFakeIndexedDB();
    let n = 0;
    fake.inject = (op) => (op === 'put' && n++ === 0 ? { abort: 'UnknownError' } : null);
    const fb = FB.create({ indexedDB: fake });
    expect(await fb.put('k', 'v')).toBe(true);
    expect(n).toBe(2);
    fake.inject = (op) => (op === 'put' ? { txError: 'UnknownError' } : null);
    expect(await fb.put('k2', 'v')).toBe(false);
    expect(await fb.get('k2')).toBe(null);
  });

  it('retries a failed get once', async () => {
    const fake = createFakeIndexedDB();
    const fb = FB.create({ indexedDB: fake });
    await fb.put('k', 'v');
    let n = 0;
    fake.inject = (op) => (op === 'get' && n++ === 0 ? { request: 'UnknownError' } : null);
    expect(await fb.get('k')).toBe('v');
  });

  it('answers the empty values without a database', async () => {
    const fb = FB.create({ indexedDB: null });
    expect(await fb.put('k', 1)).toBe(false);
    expect(await fb.get('k')).toBe(null);
    expect(await fb.del('k')).toBe(true);
    expect(await fb.keys()).toEqual([]);
    expect(await fb.logClear()).toBe(true);
    expect(await fb.logPut({ id: 1 })).toBe(false);
    expect(await fb.imagesAll()).toEqual([]);
    expect(Object.isFrozen(FB)).toBe(true);
  });

  it('treats a blocked opening as no database and tries again next time', async () => {
    const fake = createFakeIndexedDB();
    fake.openFail = 'blocked';
    const fb = FB.create({ indexedDB: fake });
    expect(await fb.kvPut('a', 1)).toBe(false);
    expect(await fb.kvPut('a', 1)).toBe(true);
    expect(await fb.kvGet('a')).toBe(1);
  });

  it('keeps what the cursor read before an error', async () => {
    const fake = createFakeIndexedDB();
    const fb = FB.create({ indexedDB: fake });
    await fb.put('a', 1);
    await fb.put('b', 2);
    fake.inject = (op) => (op === 'openCursor' ? { cursorFailAt: 1 } : null);
    expect(await fb.imagesAll()).toEqual([{ key: 'a', value: 1 }]);
  });
});

describe('browser runtime store', () => {
  let savedIdb;
  beforeEach(() => { savedIdb = globalThis.indexedDB; localStorage.clear(); });
  afterEach(() => { globalThis.indexedDB = savedIdb; delete globalThis.QLMGalleryAudit; localStorage.clear(); });

  it('is a factory that also carries the default runtime', () => {
    const RT = globalThis.QLMStorageRuntime;
    expect(typeof RT).toBe('function');
    expect(globalThis.QLMStorageRuntimeFactory).toBe(RT);
    expect(RT.set('qlm_a', { b: 1 })).toBe(true);
    expect(RT.get('qlm_a', null)).toEqual({ b: 1 });
    expect(RT.bytes()).toBe(2 * ('qlm_a'.length + '{"b":1}'.length));
    const custom = RT({ indexedDb: { name: 'other', version: 1, stores: ['images', 'logs', 'kv'] } });
    expect(typeof custom.indexedDb.put).toBe('function');
  });

  it('answers booleans for writes, never a truthy failure, and reports puts to the gallery audit', async () => {
    const fake = createFakeIndexedDB();
    globalThis.indexedDB = fake;
    const noteWrite = vi.fn();
    globalThis.QLMGalleryAudit = { noteWrite };
    const rt = globalThis.QLMStorageRuntime({});
    expect(await rt.indexedDb.put('out_orig_a', 'v')).toBe(true);
    fake.inject = (op) => (op === 'put' ? { request: 'DataError' } : null);
    expect(await rt.indexedDb.put('out_orig_b', 'v')).toBe(false);
    fake.inject = (op) => (op === 'put' ? { abort: 'QuotaExceededError' } : null);
    expect(await rt.indexedDb.put('out_orig_c', 'v')).toBe(false);
    expect(noteWrite.mock.calls).toEqual([
      ['out_orig_a', true, undefined],
      ['out_orig_b', false, 'IndexedDB 写入失败'],
      ['out_orig_c', false, 'IndexedDB 写入失败'],
    ]);
    fake.inject = null;
    expect(await rt.indexedDb.get('out_orig_a')).toBe('v');
    expect(await rt.indexedDb.get('missing')).toBe(null);
  });

  it('settles a key into a strict copy, and a start puts it back only when local storage lost that write', async () => {
    const fake = createFakeIndexedDB();
    globalThis.indexedDB = fake;
    const rt = globalThis.QLMStorageRuntime({});
    rt.rawSet('qlm_web_cfg', '{"v":1}');
    expect(await rt.settle('qlm_web_cfg')).toEqual({ ok: true });
    const lost = { cfg: localStorage.getItem('qlm_web_cfg'), stamp: localStorage.getItem('qlm.settledAt.qlm_web_cfg') };
    rt.rawSet('qlm_web_cfg', '{"v":2}');
    expect(await rt.settle('qlm_web_cfg')).toEqual({ ok: true });
    expect(fake.durabilities).toEqual(['strict', 'strict']);
    // nothing lost: nothing to put back
    expect(await rt.recoverSettled(['qlm_web_cfg'])).toEqual([]);
    // a write made after the last settle by another way stays
    rt.rawSet('qlm_web_cfg', '{"v":3}');
    expect(await rt.recoverSettled(['qlm_web_cfg'])).toEqual([]);
    expect(rt.rawGet('qlm_web_cfg', null)).toBe('{"v":3}');
    // the browser kept only what it had before the second settle, or nothing
    for (const before of [lost, { cfg: null, stamp: null }]) {
      for (const [k, v] of [['qlm_web_cfg', before.cfg], ['qlm.settledAt.qlm_web_cfg', before.stamp]]) {
        if (v == null) localStorage.removeItem(k); else localStorage.setItem(k, v);
      }
      expect(await rt.recoverSettled(['qlm_web_cfg'])).toEqual(['qlm_web_cfg']);
      expect(rt.rawGet('qlm_web_cfg', null)).toBe('{"v":2}');
    }
  });

  it('a settle that cannot reach the database says so; without one there is nothing to wait for', async () => {
    const fake = createFakeIndexedDB();
    globalThis.indexedDB = fake;
    const rt = globalThis.QLMStorageRuntime({});
    rt.rawSet('k', 'x');
    fake.inject = (op) => (op === 'put' ? { abort: 'QuotaExceededError' } : null);
    expect(await rt.settle('k')).toMatchObject({ ok: false, error: expect.stringMatching(/^未能写入磁盘：/) });
    globalThis.indexedDB = undefined;
    expect(await globalThis.QLMStorageRuntime({}).settle('k')).toEqual({ ok: true, unsettled: true });
  });

  it('answers empty values when there is no indexed database', async () => {
    globalThis.indexedDB = undefined;
    const rt = globalThis.QLMStorageRuntime({});
    expect(await rt.indexedDb.put('k', 1)).toBe(false);
    expect(await rt.indexedDb.get('k')).toBe(null);
    expect(await rt.indexedDb.keys()).toEqual([]);
    expect(await rt.indexedDb.logAll()).toEqual([]);
  });
});
