import { describe, test, expect, vi, afterEach } from 'vitest';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import { createFakeIndexedDB } from './browser-fake-idb.js';
import './storage-contract.js';
import './browser-stores.js';
import { createHealth, QLMStorageSummary } from './storage-health.js';

function seed(factory, stores) {
  factory.dbs.set('qlm_web', { version: 3, stores: new Map(stores.map((s) => [s, new Map()])), conns: new Set() });
}

afterEach(() => { delete globalThis.QLMCrashLog; delete globalThis.QLMRuntimeMetrics; });

describe('health check', () => {
  test('healthy local storage and a complete database', async () => {
    const idb = createFakeIndexedDB();
    const ls = memoryStorage();
    const h = createHealth({ localStorage: ls, indexedDB: idb });
    const snap = await h.check();
    expect(snap.localStorage).toMatchObject({ status: 'healthy', error: null, degraded: false });
    expect(snap.indexedDB).toMatchObject({ status: 'healthy', degraded: false });
    expect(snap.ok).toBe(true);
    expect(ls.map.size).toBe(0); // the probe key is gone
    expect([...idb.dbs.get('qlm_web').stores.keys()].sort()).toEqual(['images', 'kv', 'logs']);
  });

  test('a version-3 database without "kv" is degraded with the missing store named', async () => {
    const idb = createFakeIndexedDB();
    seed(idb, ['images', 'logs']);
    const snap = await createHealth({ localStorage: memoryStorage(), indexedDB: idb }).check();
    expect(snap.indexedDB).toMatchObject({
      status: 'degraded', degraded: true,
      error: 'IndexedDB 缺少数据表：kv（大图将无法持久化，请清空本地数据后重试）',
    });
    expect(snap.ok).toBe(false);
  });

  test.each([
    ['no local storage', null, 'unavailable', 'localStorage unavailable'],
    ['a throwing write', { setItem() { const e = new Error('quota'); e.name = 'QuotaExceededError'; throw e; } }, 'unavailable', 'quota'],
    ['a read-back other than "1"', { setItem() {}, getItem: () => '0', removeItem() {} }, 'degraded', 'localStorage 读回不一致'],
    ['a read-back of nothing', { setItem() {}, getItem: () => null, removeItem() {} }, 'degraded', 'localStorage 读回不一致'],
  ])('local storage with %s ends %s, never "checking"', async (_, ls, status, error) => {
    const snap = await createHealth({ localStorage: ls, indexedDB: createFakeIndexedDB() }).check();
    expect(snap.localStorage).toMatchObject({ status, error, degraded: true });
  });

  test.each([
    ['no factory', () => null, 'unavailable', 'indexedDB unavailable'],
    ['a factory that cannot open', () => ({}), 'unavailable', 'indexedDB unsupported'],
    ['an open error', () => Object.assign(createFakeIndexedDB(), { openFail: 'error' }), 'unavailable', 'open failed'],
    ['a blocked open', () => Object.assign(createFakeIndexedDB(), { openFail: 'blocked' }), 'blocked', 'indexedDB open blocked'],
  ])('the database with %s ends %s', async (_, make, status, error) => {
    const snap = await createHealth({ localStorage: memoryStorage(), indexedDB: make() }).check();
    expect(snap.indexedDB).toMatchObject({ status, error, degraded: true });
  });
});

describe('domains and subscribers', () => {
  test('set merges, keeps an unknown status, stamps the time; unknown domains only answer', () => {
    const h = createHealth({ now: () => 77 });
    expect(h.get().groups).toEqual({ status: 'unknown', lastCheckedAt: 0, error: null, degraded: false });
    h.set('groups', { status: 'degraded', error: 'x' });
    expect(h.get().groups).toEqual({ status: 'degraded', lastCheckedAt: 77, error: 'x', degraded: true });
    h.set('groups', { status: 'nonsense', lastCheckedAt: 5 });
    expect(h.get().groups).toEqual({ status: 'degraded', lastCheckedAt: 5, error: 'x', degraded: true });
    expect(h.set('elsewhere', { status: 'healthy' })).toEqual(h.get());
    expect(h.get().ok).toBe(false);
  });

  test('markDomain maps results', () => {
    const h = createHealth({});
    h.markDomain('outputs', { ok: false, degraded: true, error: { message: 'm' } });
    expect(h.get().outputs).toMatchObject({ status: 'degraded', error: 'm' });
    h.markDomain('outputs', { ok: false, error: { message: 'n' } });
    expect(h.get().outputs).toMatchObject({ status: 'unavailable', error: 'n' });
    h.markDomain('outputs', { ok: true });
    expect(h.get().outputs).toMatchObject({ status: 'healthy', error: null, degraded: false });
  });

  test('a throwing subscriber is reported and the others still hear', () => {
    const records = [];
    globalThis.QLMCrashLog = { record: (kind, o) => records.push([kind, o]) };
    const h = createHealth({});
    h.subscribe(() => { throw new Error('bad listener'); });
    const heard = vi.fn();
    const off = h.subscribe(heard);
    h.set('workspace', { status: 'healthy' });
    expect(heard).toHaveBeenCalledTimes(1);
    expect(records[0]).toEqual(['storage-health-listener-error', { scope: 'storage-health', message: '健康状态订阅者 #0 抛错：bad listener' }]);
    off();
    h.set('workspace', { status: 'healthy' });
    expect(heard).toHaveBeenCalledTimes(1);
  });
});

describe('persistent storage and estimate', () => {
  test.each([
    ['no manager', null, { status: 'unsupported' }],
    ['already persisted', { persist: async () => false, persisted: async () => true }, { status: 'granted' }],
    ['granted on asking', { persist: async () => true, persisted: async () => false }, { status: 'granted' }],
    ['refused', { persist: async () => false }, { status: 'denied', error: '浏览器未授予（可用度/安装状态不足）' }],
    ['throwing', { persist: async () => { throw new Error('nope'); } }, { status: 'denied', error: 'nope' }],
  ])('%s', async (_, manager, want) => {
    const h = createHealth({ storageManager: manager, now: () => 42 });
    expect(await h.requestPersistent()).toEqual(want);
    expect(h.get().persist).toMatchObject({ status: want.status, askedAt: 42 });
  });

  test('a granted answer is kept without asking again; estimate answers numbers or null', async () => {
    const m = { persist: vi.fn(async () => true), estimate: async () => ({ usage: 10, quota: 100 }) };
    const h = createHealth({ storageManager: m });
    await h.requestPersistent();
    await h.requestPersistent();
    expect(m.persist).toHaveBeenCalledTimes(1);
    expect(await h.estimate()).toEqual({ usage: 10, quota: 100 });
    expect(await createHealth({ storageManager: null }).estimate()).toBeNull();
  });
});

test('audit counts each key once and checks the gallery index', () => {
  const h = createHealth({});
  const r = h.audit({
    idbKeys: ['imgblob_1', 'out_orig_a', 'out_a', 'out_b', 'ref_x', 'other', 'out_orig_z'],
    outputsIndex: [{ idb: 'out_a', origIdb: 'out_orig_a' }, { idb: 'out_missing' }, null],
  });
  expect(r).toEqual({
    total: 7,
    counts: { total: 7, blob: 1, ref: 1, out: 2, orig: 2, other: 1 },
    danglingOutputIndex: 1,
    orphanOutputBytes: 2,
    outputsIndexSize: 2,
  });
});

describe('storage summary', () => {
  const healthy = () => createHealth({ localStorage: memoryStorage(), indexedDB: createFakeIndexedDB() });
  const keyStore = (bytes) => ({ bytes: () => bytes });

  test.each([
    [4194304, false],
    [4194305, true],
  ])('in the browser edition %i bytes warns: %s', async (bytes, warns) => {
    const r = await QLMStorageSummary.run({ health: healthy(), appKeyStore: keyStore(bytes), fileStoreEnabled: () => false });
    expect(r).toMatchObject({ ok: true, localStorage: true, indexedDB: true, bytes });
    const texts = r.issues.map((i) => i.message);
    if (warns) expect(texts).toEqual(['本地存储空间将满（localStorage 已用 4.0 MB / 约5MB），建议导出备份后清理图库/不用的画布']);
    else expect(texts).toEqual([]);
    for (const i of r.issues) expect(i).toMatchObject({ ok: false, code: 'storage' });
  });

  test('never warns in the desktop', async () => {
    const r = await QLMStorageSummary.run({ health: healthy(), appKeyStore: keyStore(50e6), fileStoreEnabled: () => true });
    expect(r.issues).toEqual([]);
  });

  test('one issue per domain with an error', async () => {
    const idb = createFakeIndexedDB();
    seed(idb, ['images']);
    const h = createHealth({ localStorage: null, indexedDB: idb });
    const r = await QLMStorageSummary.run({ health: h, appKeyStore: keyStore(0), fileStoreEnabled: () => false });
    expect(r).toMatchObject({ ok: false, localStorage: false, indexedDB: false });
    expect(r.issues.map((i) => i.message)).toEqual(['localStorage unavailable', 'IndexedDB 缺少数据表：logs、kv（大图将无法持久化，请清空本地数据后重试）']);
  });

  test('without the health module it probes through the key access', async () => {
    const ls = memoryStorage();
    const deps = {
      health: null, fileStoreEnabled: () => false, indexedDB: null,
      lsRawSet: (k, v) => { ls.setItem(k, v); return true; }, lsRawGet: (k, f) => ls.getItem(k) ?? f, lsRemove: (k) => { ls.removeItem(k); return true; },
      runtimeStore: () => ({ bytes: () => 5e6 }),
    };
    const r = await QLMStorageSummary.run(deps);
    expect(r).toMatchObject({ ok: false, localStorage: true, indexedDB: false, bytes: 5e6 });
    expect(r.issues.map((i) => i.message)).toEqual(['IndexedDB 不可用', '本地存储空间将满（localStorage 已用 4.8 MB / 约5MB），建议导出备份后清理图库/不用的画布']);
    const broken = await QLMStorageSummary.run({ ...deps, indexedDB: {}, lsRawSet: () => { throw new Error('denied'); }, runtimeStore: () => ({ bytes: () => 0 }) });
    expect(broken.issues).toEqual([expect.objectContaining({ code: 'storage', message: 'localStorage 不可写入', cause: 'denied' })]);
  });

  test('a failing check answers the fixed failure and counts it', async () => {
    const added = [];
    globalThis.QLMRuntimeMetrics = { add: (k, n) => added.push([k, n]) };
    const r = await QLMStorageSummary.run({ health: { check: async () => { throw new Error('x'); } } });
    expect(r).toMatchObject({ ok: false, localStorage: false, indexedDB: false, bytes: 0 });
    expect(r.issues.map((i) => [i.code, i.message])).toEqual([['storage', '存储检查失败']]);
    expect(added).toEqual([['storageFailureCount', 1]]);
  });
});
