import { describe, test, expect, vi, afterEach } from 'vitest';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import { createFakeIndexedDB } from './browser-fake-idb.js';
import './storage-contract.js';
import './browser-stores.js';
import { QLMStorageAutoBackup as AB } from './auto-backup.js';

const DAY = 86400000;

function setup(init = {}, { t0 = Date.UTC(2026, 11, 12, 16, 45, 1, 123) } = {}) {
  const ls = memoryStorage(init);
  const store = globalThis.QLMStorageLocal.friendly({ storage: ls });
  const factory = createFakeIndexedDB();
  const idb = globalThis.QLMStorageIndexedDB.create({ indexedDB: factory });
  const clock = { t: t0 };
  const backup = AB.create({ version: 'v9', getStore: () => store, getIdb: () => idb, now: () => clock.t });
  return { ls, store, factory, idb, clock, backup };
}

const kvOf = (factory) => factory.dbs.get('qlm_web').stores.get('kv');

afterEach(() => { vi.useRealTimers(); });

describe('save, list and rotation', () => {
  test('a snapshot is named from its time and holds the "qlm_" keys except backups and the legacy document', async () => {
    const { backup, factory } = setup({
      qlm_web_cfg: '{"a":1}', qlm_ws_ws1: '{"id":"ws1"}', 'qlm.dataDir': '/x', qlm_ws_bak_ws1_5: 'old',
      qlm_web_workspaces_legacy: 'legacy', other: 'no', qlm_web_workspaces: '{"rev":3}',
    });
    const r = await backup.save();
    expect(r).toMatchObject({ ok: true, name: '2026-12-12T16-45-01-123Z', keyCount: 3 });
    const snap = await backup.read(r.name);
    expect(snap).toMatchObject({ reason: 'auto', version: 'v9', at: Date.UTC(2026, 11, 12, 16, 45, 1, 123) });
    expect(Object.keys(snap.keys).sort()).toEqual(['qlm_web_cfg', 'qlm_web_workspaces', 'qlm_ws_ws1']);
    expect(snap.bytes).toBe(JSON.stringify(snap.keys).length);
    expect(kvOf(factory).get('autobackup:index')).toEqual([r.name]);
  });

  test('eight saves leave the seven newest, the first one deleted', async () => {
    const { backup, clock, factory } = setup({ qlm_web_cfg: '{}' });
    const names = [];
    for (let i = 0; i < 8; i++) {
      clock.t += 1000;
      names.push((await backup.save('manual')).name);
    }
    const kv = kvOf(factory);
    expect(kv.get('autobackup:index')).toEqual(names.slice(1));
    expect(kv.has('autobackup:' + names[0])).toBe(false);
    const listed = await backup.list();
    expect(listed.map((s) => s.name)).toEqual(names.slice(1).reverse());
    expect(listed[0]).toMatchObject({ keyCount: 1, bytes: JSON.stringify({ qlm_web_cfg: '{}' }).length });
  });

  test('saves started together each land in the index', async () => {
    const { backup, clock, factory } = setup({ qlm_web_cfg: '{}' });
    const a = backup.save('manual');
    const b = backup.save('auto'); // same millisecond
    const [ra, rb] = await Promise.all([a, b]);
    expect(kvOf(factory).get('autobackup:index').sort()).toEqual([ra.name, rb.name].sort());
    const stored = [...kvOf(factory).keys()].filter((k) => k !== 'autobackup:index' && k !== 'autobackup:meta');
    expect(stored.sort()).toEqual(['autobackup:' + ra.name, 'autobackup:' + rb.name].sort());
  });

  test('listing reads the summaries, not the snapshots; snapshots without one are read', async () => {
    const { backup, clock, factory, idb } = setup({ qlm_web_cfg: '{}' });
    const a = await backup.save('manual');
    clock.t += 1000;
    const b = await backup.save('manual');
    expect(kvOf(factory).get('autobackup:meta')).toEqual({
      [a.name]: { at: a.at, keyCount: 1, bytes: a.bytes }, [b.name]: { at: b.at, keyCount: 1, bytes: b.bytes },
    });
    const gets = [];
    const spy = { ...idb, kvGet: (k) => { gets.push(k); return idb.kvGet(k); } };
    const listed = await AB.create({ getIdb: () => spy }).list();
    expect(listed.map((x) => x.name)).toEqual([b.name, a.name]);
    expect(gets.sort()).toEqual(['autobackup:index', 'autobackup:meta']);
    // An index written before summaries existed still lists.
    await idb.kvDel('autobackup:meta');
    expect((await backup.list()).map((x) => [x.name, x.keyCount])).toEqual([[b.name, 1], [a.name, 1]]);
  });

  test('the size is the length of the keys\' JSON text, whatever the texts hold', async () => {
    const { backup } = setup({
      qlm_a: '{"q":"\\"x\\"","b":"a\\\\b"}', 'qlm_引号"键': 'line\nbreak\ttab\u0001\u001f\u007f',
      qlm_s: 'pair 😀 lone \ud800 end \udc00 \udbff', qlm_e: '',
    });
    const r = await backup.save();
    expect(r.ok).toBe(true);
    expect(r.bytes).toBe(JSON.stringify(backup.collect()).length);
    expect(r.keyCount).toBe(4);
  });

  test('more than 16 MiB of keys is refused and nothing is written', async () => {
    const { backup, factory } = setup({ qlm_web_big: 'x'.repeat(17 * 1048576) });
    expect(await backup.save()).toEqual({ ok: false, error: '快照 17MB 超过护栏 16MB（疑似异常数据），本次跳过' });
    expect(factory.dbs.has('qlm_web') ? kvOf(factory).size : 0).toBe(0);
  }, 60000);

  test.each([
    ['no database', { getIdb: () => null }, 'indexedDB 不可用'],
    ['no store', { getStore: () => null }, 'localStorage 不可用'],
  ])('%s', async (_, o, error) => {
    const { store, idb } = setup({ qlm_x: '1' });
    const b = AB.create({ getStore: () => store, getIdb: () => idb, ...o });
    expect(await b.save()).toEqual({ ok: false, error });
  });

  test('a failed snapshot put, and a failed index put, answer "写入备份失败" and leave no stray snapshot', async () => {
    const { backup, factory } = setup({ qlm_web_cfg: '{}' });
    factory.inject = (op, store) => (op === 'put' && store === 'kv' ? { abort: 'QuotaExceededError' } : null);
    expect(await backup.save()).toEqual({ ok: false, error: '写入备份失败' });
    let puts = 0;
    factory.inject = (op, store) => (op === 'put' && store === 'kv' && ++puts === 2 ? { abort: 'QuotaExceededError' } : null);
    expect(await backup.save()).toEqual({ ok: false, error: '写入备份失败' });
    factory.inject = null;
    expect([...kvOf(factory).keys()]).toEqual([]);
    expect(await backup.list()).toEqual([]);
  });
});

test('due is false 23 hours after the newest snapshot and true after 24', async () => {
  const { backup, clock } = setup({ qlm_web_cfg: '{}' });
  expect(await backup.due()).toBe(true);
  await backup.save();
  clock.t += 23 * 3600000;
  expect(await backup.due()).toBe(false);
  clock.t += 3600000;
  expect(await backup.due()).toBe(true);
});

describe('restore', () => {
  test('writes the snapshot\'s keys back, leaves newer keys alone', async () => {
    const { backup, ls, clock } = setup({ qlm_web_cfg: '{"v":1}', qlm_ws_a: '{"id":"a","n":1}' });
    const { name } = await backup.save();
    ls.setItem('qlm_web_cfg', '{"v":2}');
    ls.setItem('qlm_ws_a', '{"id":"a","n":2}');
    ls.setItem('qlm_web_new', 'later');
    clock.t += 10;
    const r = await backup.restore(name);
    expect(r).toEqual({ ok: true, written: 2, failed: 0, at: Date.UTC(2026, 11, 12, 16, 45, 1, 123) });
    expect(ls.getItem('qlm_web_cfg')).toBe('{"v":1}');
    expect(ls.getItem('qlm_ws_a')).toBe('{"id":"a","n":1}');
    expect(ls.getItem('qlm_web_new')).toBe('later');
  });

  test('a store failing on the third write leaves every old text in place', async () => {
    const { backup, ls, store, idb } = setup({ qlm_web_workspaces: '{"rev":1}', qlm_ws_a: 'A1', qlm_ws_b: 'B1', qlm_web_cfg: 'C1' });
    const { name } = await backup.save();
    const now = { qlm_web_workspaces: '{"rev":5}', qlm_ws_a: 'A5', qlm_web_cfg: 'C5' };
    for (const [k, v] of Object.entries(now)) ls.setItem(k, v);
    ls.removeItem('qlm_ws_b'); // absent now: it must be absent again after the roll-back
    const writes = [];
    let n = 0;
    const failing = { ...store, rawSet: (k, t) => { writes.push(k); n += 1; return n === 3 ? false : store.rawSet(k, t); } };
    const r = await AB.create({ getStore: () => failing, getIdb: () => idb }).restore(name);
    expect(r).toEqual({ ok: false, written: 0, failed: 1, at: Date.UTC(2026, 11, 12, 16, 45, 1, 123), error: '恢复失败，已还原到恢复前的状态' });
    expect(ls.getItem('qlm_web_workspaces')).toBe('{"rev":5}');
    expect(ls.getItem('qlm_ws_a')).toBe('A5');
    expect(ls.getItem('qlm_ws_b')).toBeNull();
    expect(ls.getItem('qlm_web_cfg')).toBe('C5');
    // Boards are written before the board index.
    expect(writes.slice(0, 3)).toEqual(['qlm_ws_a', 'qlm_ws_b', 'qlm_web_cfg']);
  });

  // A store of limited room: a write that would pass the room is refused.
  function roomy(ls, room) {
    const used = () => { let n = 0; for (let i = 0; i < ls.length; i++) { const k = ls.key(i); n += k.length + ls.getItem(k).length; } return n; };
    return {
      keys: () => Array.from({ length: ls.length }, (_, i) => ls.key(i)),
      rawGet: (k, f) => ls.getItem(k) ?? f,
      rawSet: (k, t) => {
        const cur = ls.getItem(k);
        if (used() - (cur === null ? 0 : k.length + cur.length) + k.length + t.length > room) return false;
        ls.setItem(k, t);
        return true;
      },
      remove: (k) => { ls.removeItem(k); return true; },
    };
  }

  test('a key refused room during the roll-back is put back once the others gave theirs back', async () => {
    const { backup, ls, idb } = setup({ qlm_ws_a: 'a'.repeat(10), qlm_ws_b: 'b'.repeat(50), qlm_web_cfg: 'c' });
    const { name } = await backup.save();
    // Now: a is large, b is small; the snapshot's larger b fits, its c does not.
    ls.setItem('qlm_ws_a', 'A'.repeat(50));
    ls.setItem('qlm_ws_b', 'B'.repeat(10));
    ls.setItem('qlm_web_cfg', 'C'.repeat(20));
    const store = roomy(ls, 124);
    const snap = await idb.kvGet('autobackup:' + name);
    snap.value.keys.qlm_web_cfg = 'c'.repeat(60);
    await idb.kvPut('autobackup:' + name, snap.value);
    const r = await AB.create({ getStore: () => store, getIdb: () => idb }).restore(name);
    expect(r).toMatchObject({ ok: false, written: 0, error: '恢复失败，已还原到恢复前的状态' });
    expect([ls.getItem('qlm_ws_a'), ls.getItem('qlm_ws_b'), ls.getItem('qlm_web_cfg')]).toEqual(['A'.repeat(50), 'B'.repeat(10), 'C'.repeat(20)]);
  });

  test('when a key cannot be put back, the answer names it instead of claiming the old state', async () => {
    const { backup, ls, store, idb } = setup({ qlm_ws_a: 'A1', qlm_ws_b: 'B1', qlm_web_cfg: 'C1' });
    const { name } = await backup.save();
    for (const [k, v] of Object.entries({ qlm_ws_a: 'A5', qlm_ws_b: 'B5', qlm_web_cfg: 'C5' })) ls.setItem(k, v);
    let n = 0;
    // The third write fails, and so does every later write of "qlm_ws_a".
    const failing = { ...store, rawSet: (k, t) => { n += 1; return n === 3 || (n > 3 && k === 'qlm_ws_a') ? false : store.rawSet(k, t); } };
    const r = await AB.create({ getStore: () => failing, getIdb: () => idb }).restore(name);
    expect(r).toMatchObject({ ok: false, written: 0, failed: 1, unrestored: ['qlm_ws_a'], error: '恢复失败，且有 1 个键未能还原到恢复前的状态：qlm_ws_a' });
    expect([ls.getItem('qlm_ws_b'), ls.getItem('qlm_web_cfg')]).toEqual(['B5', 'C5']);
  });

  test('a missing snapshot, and one without keys, answer the damage text', async () => {
    const { backup, idb } = setup({});
    expect(await backup.restore('nope')).toEqual({ ok: false, error: '备份不存在或已损坏' });
    await idb.kvPut('autobackup:x', { at: 1 });
    expect(await backup.restore('x')).toEqual({ ok: false, error: '备份不存在或已损坏' });
  });
});

describe('automatic schedule', () => {
  test('in the browser edition it saves once when due, 30 s after the start', async () => {
    vi.useFakeTimers();
    const backup = { list: vi.fn(async () => []), due: vi.fn(async () => true), save: vi.fn(async () => ({ ok: true })) };
    const lists = [];
    AB.scheduleAuto(backup, { desktop: false, onList: (l) => lists.push(l) });
    await vi.advanceTimersByTimeAsync(29999);
    expect(backup.save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(backup.save).toHaveBeenCalledWith('auto');
    expect(lists.length).toBe(2);
  });

  test('in the desktop it never runs', async () => {
    vi.useFakeTimers();
    const backup = { list: vi.fn(async () => []), due: vi.fn(async () => true), save: vi.fn() };
    AB.scheduleAuto(backup, { desktop: true });
    await vi.advanceTimersByTimeAsync(60000);
    expect(backup.list).not.toHaveBeenCalled();
    expect(backup.save).not.toHaveBeenCalled();
  });
});

