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

  it('answers empty values when there is no indexed database', async () => {
    globalThis.indexedDB = undefined;
    const rt = globalThis.QLMStorageRuntime({});
    expect(await rt.indexedDb.put('k', 1)).toBe(false);
    expect(await rt.indexedDb.get('k')).toBe(null);
    expect(await rt.indexedDb.keys()).toEqual([]);
    expect(await rt.indexedDb.logAll()).toEqual([]);
  });
});

// Local storage as the disk had it at some moment: what a killed browser
// starts with.
const snapshot = () => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)]));
function restart(disk) {
  localStorage.clear();
  for (const [k, v] of Object.entries(disk)) localStorage.setItem(k, v);
}
const stampsOf = (disk) => Object.fromEntries(Object.entries(disk).filter(([k]) => k.startsWith('qlm.settledAt.')));
const valuesOf = (disk) => Object.fromEntries(Object.entries(disk).filter(([k]) => !k.startsWith('qlm.settledAt.')));
const kv = (fake) => fake.dbs.get('qlm_web').stores.get('kv');
const copies = (fake) => Object.fromEntries([...kv(fake)].filter(([k]) => k.startsWith('settled:')).map(([k, v]) => [k.slice(8), v.text]));

describe('settled copies of the user\'s keys', () => {
  let savedIdb;
  // one database for the default runtime, which keeps its connection
  const fake = createFakeIndexedDB();
  const RT = () => globalThis.QLMStorageRuntime;
  beforeEach(async () => {
    savedIdb = globalThis.indexedDB;
    globalThis.indexedDB = fake;
    if (fake.dbs.get('qlm_web')) kv(fake).clear();
    fake.durabilities.length = 0;
    fake.inject = null;
    localStorage.clear();
  });
  afterEach(async () => {
    await RT().settle();
    globalThis.indexedDB = savedIdb;
    localStorage.clear();
    vi.useRealTimers();
  });

  it('copies every written key of the user\'s, by whatever store wrote it, into one strict transaction', async () => {
    const local = L.create({ storage: localStorage });
    local.set('qlm_ws_ws_a', { id: 'ws_a', nodes: [1] });
    local.set('qlm_web_workspaces', { rev: 2 });
    RT().rawSet('qlm_web_prompts', '[]');
    L.getStore().set('qlm_web_outputs', [{ name: 'gen_1_1.png' }]);
    local.rawSet('qlm_plugin_data_demo', '{"x":1}');
    // not the user's work: the open board's id, older backups, appearance, another store's storage
    local.set('qlm_ws_active', 'ws_a');
    local.set('qlm_ws_bak_1', {});
    RT().set('qlm_theme', 'dark');
    L.create({ storage: memStorage() }).set('qlm_web_cfg', {});
    expect(await RT().settle()).toEqual({ ok: true });
    expect(copies(fake)).toEqual({
      qlm_ws_ws_a: '{"id":"ws_a","nodes":[1]}', qlm_web_workspaces: '{"rev":2}', qlm_web_prompts: '[]', qlm_web_outputs: '[{"name":"gen_1_1.png"}]',
      qlm_plugin_data_demo: '{"x":1}',
    });
    expect(fake.durabilities).toEqual(['strict']);
    const at = kv(fake).get('settled').qlm_ws_ws_a.at;
    expect(kv(fake).get('settled')).toEqual({ qlm_ws_ws_a: { at }, qlm_web_workspaces: { at }, qlm_web_prompts: { at }, qlm_web_outputs: { at }, qlm_plugin_data_demo: { at } });
    expect(localStorage.getItem('qlm.settledAt.qlm_ws_ws_a')).toBe(String(at));
    // settled already: nothing more to do
    expect(await RT().settle()).toEqual({ ok: true });
    expect(fake.durabilities).toEqual(['strict']);
  });

  it('settles on its own shortly after a write, and at once while the page is hidden', async () => {
    RT().set('qlm_web_prompts', ['a']);
    expect(RT().settlePending()).toBe(true);
    await vi.waitFor(() => expect(RT().settlePending()).toBe(false));
    expect(copies(fake)).toEqual({ qlm_web_prompts: '["a"]' });
    // a page being left runs no further timer: only the database's own (0 ms) still do
    const realTimeout = globalThis.setTimeout;
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    globalThis.setTimeout = (fn, ms, ...rest) => (ms > 0 ? 0 : realTimeout(fn, ms, ...rest));
    try {
      RT().set('qlm_web_prompts', ['b']);
      for (let i = 0; i < 200 && copies(fake).qlm_web_prompts !== '["b"]'; i += 1) await new Promise((r) => realTimeout(r, 5));
      expect(copies(fake)).toEqual({ qlm_web_prompts: '["b"]' });
    } finally {
      globalThis.setTimeout = realTimeout;
      delete document.visibilityState;
    }
  });

  it.each([
    ['local storage lost every write', () => ({}), ['qlm_web_workspaces', 'qlm_ws_ws_a', 'qlm_ws_ws_b']],
    ['local storage lost the second save', (first) => first, ['qlm_web_workspaces', 'qlm_ws_ws_b']],
    ['local storage kept the values of the second save but not its stamps', (first, second) => ({ ...valuesOf(second), ...stampsOf(first) }), ['qlm_web_workspaces', 'qlm_ws_ws_b']],
    ['local storage lost nothing', (first, second) => second, []],
  ])('a start puts back what was settled when %s', async (_, disk, back) => {
    RT().rawSet('qlm_ws_ws_a', 'A1');
    RT().rawSet('qlm_web_workspaces', 'I1');
    await RT().settle();
    const first = snapshot();
    RT().rawSet('qlm_ws_ws_b', 'B1');
    RT().rawSet('qlm_web_workspaces', 'I2');
    await RT().settle();
    const second = snapshot();
    restart(disk(first, second));
    expect((await RT().recoverSettled()).sort()).toEqual(back);
    expect(snapshot()).toMatchObject({ qlm_ws_ws_a: 'A1', qlm_ws_ws_b: 'B1', qlm_web_workspaces: 'I2' });
    // put back with its stamp: the next start has nothing to do
    expect(await RT().recoverSettled()).toEqual([]);
  });

  it('never puts a copy over a later write local storage kept, and writes nothing when the start stopped waiting', async () => {
    RT().rawSet('qlm_web_cfg', '{"v":1}');
    await RT().settle('qlm_web_cfg');
    // written another way, after the settle, and on disk
    localStorage.setItem('qlm_web_cfg', '{"v":2}');
    expect(await RT().recoverSettled()).toEqual([]);
    expect(localStorage.getItem('qlm_web_cfg')).toBe('{"v":2}');
    restart({});
    expect(await RT().recoverSettled(undefined, { cancelled: () => true })).toEqual([]);
    expect(snapshot()).toEqual({});
    expect(await RT().recoverSettled(['qlm_web_cfg'])).toEqual(['qlm_web_cfg']);
    expect(localStorage.getItem('qlm_web_cfg')).toBe('{"v":1}');
  });

  it('a removed key keeps no copy: a start removes it again when local storage lost the removal, and its record goes a day later', async () => {
    const local = L.create({ storage: localStorage });
    local.set('qlm_ws_ws_gone', { id: 'ws_gone', nodes: [1, 2] });
    local.set('qlm_ws_ws_kept', { id: 'ws_kept', nodes: [] });
    await RT().settle();
    const before = snapshot();
    local.remove('qlm_ws_ws_gone');
    // removing a key that is not there is no write
    local.remove('qlm_ws_ws_never');
    await RT().settle();
    expect(Object.keys(copies(fake))).toEqual(['qlm_ws_ws_kept']);
    const removedAt = kv(fake).get('settled').qlm_ws_ws_gone.at;
    expect(kv(fake).get('settled').qlm_ws_ws_gone).toEqual({ at: removedAt, gone: true });
    expect(kv(fake).get('settled').qlm_ws_ws_never).toBe(undefined);

    restart(before);
    expect(await RT().recoverSettled()).toEqual(['qlm_ws_ws_gone']);
    expect(localStorage.getItem('qlm_ws_ws_gone')).toBe(null);
    expect(kv(fake).get('settled').qlm_ws_ws_gone).toMatchObject({ gone: true });
    // a day later the removal is on disk for sure: its record and stamp go
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(removedAt + 86400000 + 1);
    expect(await RT().recoverSettled()).toEqual([]);
    expect(kv(fake).get('settled')).toEqual({ qlm_ws_ws_kept: expect.any(Object) });
    expect(Object.keys(localStorage).filter((k) => k.startsWith('qlm.settledAt.'))).toEqual(['qlm.settledAt.qlm_ws_ws_kept']);
  });

  // Local storage on disk full at the start (the disk kept an older, fuller
  // state): a removal the user made and the page settled comes out first and
  // makes room; a filler the page never saw leaves none, and what does not
  // fit is reported and kept for a start with room.
  it.each([
    ['the filler\'s removal was settled', true, ['qlm_plugin_data_big', 'qlm_ws_ws_a'], []],
    ['the filler was never the page\'s', false, [], ['qlm_ws_ws_a']],
  ])('a start on a full local storage when %s', async (_, settledFiller, back, missed) => {
    const filler = settledFiller ? 'qlm_plugin_data_big' : 'other_big';
    RT().rawSet('qlm_ws_ws_a', 'A1');
    await RT().settle();
    if (settledFiller) RT().rawSet(filler, 'x'.repeat(40)); else localStorage.setItem(filler, 'x'.repeat(40));
    await RT().settle();
    const full = snapshot();
    RT().remove(filler);
    if (!settledFiller) localStorage.removeItem(filler);
    RT().rawSet('qlm_ws_ws_a', 'A2 saved later');
    await RT().settle();
    restart(full);
    // room for what the disk held and not one character more
    const cap = Object.entries(full).reduce((n, [k, v]) => n + k.length + v.length, 0);
    const realSet = Storage.prototype.setItem;
    const spy = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (k, v) {
      const used = Object.keys(this).reduce((n, x) => n + (x === k ? 0 : x.length + this.getItem(x).length), 0);
      if (used + String(k).length + String(v).length > cap) throw quotaError();
      return realSet.call(this, k, v);
    });
    const told = [];
    try {
      expect((await RT().recoverSettled(undefined, { missed: (keys) => told.push(...keys) })).sort()).toEqual(back);
    } finally { spy.mockRestore(); }
    expect(told).toEqual(missed);
    expect(localStorage.getItem('qlm_ws_ws_a')).toBe(settledFiller ? 'A2 saved later' : 'A1');
    if (settledFiller) return;
    // the copy waits for a start with room
    localStorage.removeItem(filler);
    expect(await RT().recoverSettled()).toEqual(['qlm_ws_ws_a']);
    expect(localStorage.getItem('qlm_ws_ws_a')).toBe('A2 saved later');
  });

  it('a copy whose key was removed another way after its settle is dropped at the next start', async () => {
    RT().rawSet('qlm_web_prompts', '["p"]');
    await RT().settle();
    localStorage.removeItem('qlm_web_prompts');
    expect(await RT().recoverSettled()).toEqual([]);
    expect(copies(fake)).toEqual({});
    expect(kv(fake).get('settled')).toEqual({});
    expect(localStorage.getItem('qlm.settledAt.qlm_web_prompts')).toBe(null);
  });

  it('a settle the database refuses says so and is tried again with the next one; without a database there is nothing to wait for', async () => {
    RT().rawSet('qlm_web_prompts', '["a"]');
    fake.inject = (op) => (op === 'put' ? { abort: 'QuotaExceededError' } : null);
    expect(await RT().settle()).toMatchObject({ ok: false, error: expect.stringMatching(/^未能写入磁盘：/) });
    fake.inject = null;
    RT().rawSet('qlm_web_groups', '[]');
    expect(await RT().settle()).toEqual({ ok: true });
    expect(copies(fake)).toEqual({ qlm_web_prompts: '["a"]', qlm_web_groups: '[]' });
    globalThis.indexedDB = undefined;
    RT().rawSet('qlm_web_prompts', '["b"]');
    expect(await RT().settle()).toEqual({ ok: true, unsettled: true });
  });
});
