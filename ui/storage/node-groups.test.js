import { describe, test, expect, vi, beforeEach, afterEach } from 'vitest';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import { createFakeIndexedDB } from './browser-fake-idb.js';
import './storage-contract.js';
import './browser-stores.js';
import './migrations.js';
import { QLMStorageGroups, QLMNodeGroups } from './node-groups.js';

const G1 = { id: 'g1', name: '甲', nodes: [] };
const G2 = { id: 'g2', name: '乙', nodes: [] };

function setup(init = {}) {
  const ls = memoryStorage(init);
  const local = globalThis.QLMStorageLocal.create({ storage: ls });
  const factory = createFakeIndexedDB();
  const db = globalThis.QLMStorageIndexedDB.create({ indexedDB: factory });
  return { ls, local, factory, db, store: QLMStorageGroups.create({ local, indexedDb: db }) };
}
const failPut = (factory) => { factory.inject = (op, s) => (op === 'put' && s === 'kv' ? { abort: 'QuotaExceededError' } : null); };

describe('Result form', () => {
  test('two groups in the keys and an empty database read as "local"; the migrated document goes to the database', async () => {
    const { store, db } = setup({ qlm_web_groups: JSON.stringify([G1, G2]) });
    const r = await store.read();
    expect(r).toMatchObject({ ok: true, source: 'local', changed: true, value: { schemaVersion: 1, groups: [G1, G2], groupGroups: [] } });
    expect((await db.kvGet('groups')).value).toEqual({ schemaVersion: 1, groups: [G1, G2], groupGroups: [] });
    expect(await store.read()).toMatchObject({ ok: true, source: 'indexeddb', changed: false });
  });

  test('a write goes to both places', async () => {
    const { store, db, ls } = setup();
    expect(await store.write([G1], 'x')).toMatchObject({ ok: true, value: true, degraded: false, source: 'indexeddb' });
    expect((await db.kvGet('groups')).value).toEqual({ schemaVersion: 1, groups: [G1], groupGroups: [] });
    expect(JSON.parse(ls.getItem('qlm_web_groups'))).toEqual([G1]);
    expect(JSON.parse(ls.getItem('qlm_web_groupgroups'))).toEqual([]);
  });

  test('keys that already hold the same text are not written again', async () => {
    const { store, ls } = setup();
    await store.write([G1], []);
    const set = vi.spyOn(ls, 'setItem');
    await store.write([G1], []);
    expect(set).not.toHaveBeenCalled();
    await store.write([G1, G2], []);
    expect(set).toHaveBeenCalledTimes(1);
    expect(JSON.parse(ls.getItem('qlm_web_groups'))).toEqual([G1, G2]);
  });

  test('a refused database put with stored keys is degraded, and the next read has the new groups', async () => {
    const { store, factory } = setup();
    await store.write([G1], []);
    failPut(factory);
    expect(await store.write([G2], [])).toMatchObject({ ok: true, degraded: true, source: 'local' });
    factory.inject = null;
    expect(await store.read()).toMatchObject({ ok: true, source: 'local', value: { groups: [G2] } });
  });

  test('when the stale database copy cannot be removed either, it is not read again', async () => {
    const { store, factory } = setup();
    await store.write([G1], []);
    factory.inject = (op, s) => (s === 'kv' && (op === 'put' || op === 'delete') ? { abort: 'QuotaExceededError' } : null);
    expect(await store.write([G2], [])).toMatchObject({ ok: true, degraded: true });
    factory.inject = null;
    expect(await store.read()).toMatchObject({ ok: true, value: { groups: [G2] } });
    // A later good write makes the database current again.
    await store.write([G1, G2], []);
    expect(await store.read()).toMatchObject({ source: 'indexeddb', value: { groups: [G1, G2] } });
  });

  test('without any place to write it fails; a newer schema is refused', async () => {
    const { factory, db } = setup();
    failPut(factory);
    const broken = { get: () => ({ ok: true, value: [] }), set: () => ({ ok: false }) };
    const r = await QLMStorageGroups.create({ local: broken, indexedDb: db }).write([G1], []);
    expect(r).toMatchObject({ ok: false, degraded: true, error: { category: 'unavailable', code: 'groups-write-failed', message: '节点组保存失败：浏览器本地存储不可用' } });
    factory.inject = null;
    await db.kvPut('groups', { schemaVersion: 2, groups: [G1] });
    const s = QLMStorageGroups.create({ local: broken, indexedDb: db });
    expect(await s.read()).toMatchObject({ ok: false, error: { category: 'unsupported', code: 'unsupported-schema', message: '节点组数据版本过新，请升级应用后再打开' } });
  });

  test('without a database the keys are the library and a write is not degraded', async () => {
    const ls = memoryStorage();
    const s = QLMStorageGroups.create({ local: globalThis.QLMStorageLocal.create({ storage: ls }) });
    expect(await s.write([G1], [])).toMatchObject({ ok: true, degraded: false, source: 'local' });
    expect(await s.read()).toMatchObject({ ok: true, source: 'local', value: { groups: [G1] } });
  });
});

describe('the main script library', () => {
  let ls;
  let factory;
  let posted;
  let valueStore;
  beforeEach(() => {
    ls = memoryStorage();
    factory = createFakeIndexedDB();
    posted = [];
    valueStore = new Map();
    QLMNodeGroups.inject({
      appKeyStore: { result: globalThis.QLMStorageLocal.create({ storage: ls }), get() {} },
      indexedDb: globalThis.QLMStorageIndexedDB.create({ indexedDB: factory }),
      broadcast: (m) => posted.push(m),
      lsGet: (k, f) => { const v = ls.getItem(k); return v == null ? f : JSON.parse(v); },
      lsSet: (k, v) => { ls.setItem(k, JSON.stringify(v)); return true; },
      IDB: {
        put: async (k, v) => { valueStore.set(k, v); return true; },
        get: async (k) => valueStore.get(k) ?? null,
        del: async (k) => valueStore.delete(k),
      },
    });
  });
  afterEach(() => { QLMNodeGroups.inject({ appKeyStore: null, indexedDb: undefined, broadcast: null, lsGet: null, lsSet: null, IDB: null }); });

  test('a write broadcasts {at} and the read answers the document', async () => {
    expect(await QLMNodeGroups.write([G1], [{ id: 'f' }])).toMatchObject({ ok: true, degraded: false });
    expect(posted).toEqual([{ at: expect.any(Number) }]);
    expect(await QLMNodeGroups.read()).toEqual({ schemaVersion: 1, groups: [G1], groupGroups: [{ id: 'f' }] });
  });

  test('documents of schemaVersion 2 in the database and the value store are refused: the keys answer', async () => {
    const db = globalThis.QLMStorageIndexedDB.create({ indexedDB: factory });
    await db.kvPut('groups', { schemaVersion: 2, groups: [G1] });
    valueStore.set('groups', JSON.stringify({ schemaVersion: 2, groups: [G1] }));
    ls.setItem('qlm_web_groups', JSON.stringify([G2]));
    expect(await QLMNodeGroups.read()).toEqual({ schemaVersion: 1, groups: [G2], groupGroups: [] });
    // The value store now holds the migrated document, not the refused one.
    expect(JSON.parse(valueStore.get('groups'))).toEqual({ schemaVersion: 1, groups: [G2], groupGroups: [] });
    valueStore.set('groups', JSON.stringify({ schemaVersion: 2 }));
    ls.removeItem('qlm_web_groups');
    expect(await QLMNodeGroups.read()).toEqual({ schemaVersion: 1, groups: [], groupGroups: [] });
  });

  test('when the Result form cannot write, the value store and the keys take it', async () => {
    QLMNodeGroups.inject({ appKeyStore: { result: { get: () => ({ ok: true, value: [] }), set: () => ({ ok: false }) }, get() {} } });
    failPut(factory);
    const r = await QLMNodeGroups.write([G2], []);
    expect(r).toEqual({ ok: true, degraded: false });
    expect(JSON.parse(valueStore.get('groups')).groups).toEqual([G2]);
    expect(posted.length).toBe(1);
  });
});

describe('group snapshots', () => {
  const big = 'data:image/png;base64,' + 'A'.repeat(5000);
  const small = 'data:image/png;base64,' + 'A'.repeat(2000);
  afterEach(() => { QLMNodeGroups.inject({ wImgRefWrite: null, wImgRefDataUrl: null, IDB: null }); });

  test('only data URLs over 3,000 characters become references; unchanged nodes stay the same objects', async () => {
    const write = vi.fn(async () => ({ __blob: 'imgblob_1' }));
    QLMNodeGroups.inject({ wImgRefWrite: write });
    const keep = { id: 'a', data: { data: small } };
    const g = { id: 'g', nodes: [keep, { id: 'b', data: { data: big, url: small, title: 't' } }] };
    const out = await QLMNodeGroups.prepareGroupSnapshotForStorage(g);
    expect(out.nodes[0]).toBe(keep);
    expect(out.nodes[1].data).toEqual({ data: { __blob: 'imgblob_1' }, url: small, title: 't' });
    expect(g.nodes[1].data.data).toBe(big);
    expect(write).toHaveBeenCalledTimes(1);
  });

  test('hydration resolves blob, cache and older references and keeps what does not resolve', async () => {
    QLMNodeGroups.inject({
      wImgRefDataUrl: async (v) => (v.__blob === 'imgblob_1' ? 'data:image/png;base64,QQ==' : ''),
      IDB: { get: async (k) => (k === 'ref_1' ? 'data:image/png;base64,Qg==' : null), put: async () => true },
    });
    const g = { nodes: [{ id: 'a', data: { data: { __blob: 'imgblob_1' }, url: { __idb: 'ref_1' } } }, { id: 'b', data: { data: { __cache: 'x' } } }] };
    const out = await QLMNodeGroups.hydrateGroupSnapshot(g);
    expect(out.nodes[0].data).toEqual({ data: 'data:image/png;base64,QQ==', url: 'data:image/png;base64,Qg==' });
    expect(out.nodes[1].data).toEqual({ data: { __cache: 'x' } });
  });

  test('mapGroupsSeq runs one step after the other, in order', async () => {
    const seen = [];
    const out = await QLMNodeGroups.mapGroupsSeq([3, 1, 2], async (n) => {
      seen.push('start' + n);
      await new Promise((r) => setTimeout(r, n));
      seen.push('end' + n);
      return n * 10;
    });
    expect(out).toEqual([30, 10, 20]);
    expect(seen).toEqual(['start3', 'end3', 'start1', 'end1', 'start2', 'end2']);
  });
});

describe('through the service API', () => {
  test('api("groups") writes and reads the library with the real modules (no database in this page)', async () => {
    await import('./service-api.js');
    localStorage.clear();
    const api = globalThis.QLMServiceApi.api;
    const w = await api('groups', { groups: [G1], groupGroups: [] });
    expect(w.ok).toBe(true);
    expect(JSON.parse(localStorage.getItem('qlm_web_groups'))).toEqual([G1]);
    expect(await api('groups')).toEqual({ schemaVersion: 1, groups: [G1], groupGroups: [] });
    localStorage.clear();
  });
});
