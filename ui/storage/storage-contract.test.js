import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { memoryStorage as memStorage } from '../test-fakes/memory-storage.js';
import '../runtime/runtime-errors.js';
import './storage-contract.js';
import './browser-stores.js';

const C = globalThis.QLMStorageContract;
const R = globalThis.QLMStorageResult;
const A = globalThis.QLMStorageKeyAccess;


describe('contract constants', () => {
  it('names the keys, schema versions and the database', () => {
    expect(C.localKeys.workspaces).toBe('qlm_web_workspaces');
    expect(C.localKeys.groupGroups).toBe('qlm_web_groupgroups');
    expect(C.schema).toEqual({ workspace: 1, canvas: 1, backup: 2, groups: 1 });
    expect(C.indexedDb).toMatchObject({ name: 'qlm_web', version: 3, stores: ['images', 'logs', 'kv'], groupsKey: 'groups' });
    expect(C.result(1, { changed: true })).toEqual({ ok: true, changed: true });
    expect(C.result(0)).toEqual({ ok: false });
  });
});

describe('StorageResult', () => {
  it('normalises an error with unknown category and empty texts', () => {
    expect(R.error('weird', '', '', true)).toEqual({ category: 'unknown', code: 'storage-error', message: '存储操作失败', retryable: true });
    expect(R.categories).toEqual(['validation', 'unsupported', 'quota', 'unavailable', 'conflict', 'network', 'timeout', 'permission', 'unknown']);
  });

  it('ok merges extra fields over the record', () => {
    expect(R.ok(5, { changed: true, source: 'x' })).toEqual({ ok: true, value: 5, degraded: false, error: null, changed: true, source: 'x' });
  });

  it.each([
    ['a plain text', 'disk full', 'disk full'],
    ['an Error without category', new Error('boom'), 'boom'],
    ['nothing', undefined, '存储操作失败'],
  ])('fail wraps %s into an unknown error', (_label, input, message) => {
    const r = R.fail(input, { degraded: true });
    expect(r).toMatchObject({ ok: false, value: null, degraded: true });
    expect(r.error).toEqual({ category: 'unknown', code: 'storage-error', message, retryable: false });
  });

  it('fail keeps an error that has a category and defaults degraded to false', () => {
    const e = R.error('conflict', 'rev', 'changed elsewhere', true);
    expect(R.fail(e)).toEqual({ ok: false, value: null, degraded: false, error: e });
  });

  it('from maps quota errors and marks only network/timeout as retryable', () => {
    const q = Object.assign(new Error('full'), { name: 'QuotaExceededError' });
    expect(R.from(q, 'unavailable')).toEqual({ category: 'quota', code: 'QuotaExceededError', message: 'full', retryable: false });
    expect(R.from(new TypeError('x'), 'timeout')).toMatchObject({ category: 'timeout', code: 'TypeError', retryable: true });
    expect(R.from('plain')).toEqual({ category: 'unknown', code: 'storage-error', message: 'plain', retryable: false });
    expect(R.from(null).message).toBe('存储操作失败');
  });
});

describe('main script key access', () => {
  let saved;
  beforeEach(() => { saved = globalThis.QLMStorageFile; localStorage.clear(); });
  afterEach(() => { globalThis.QLMStorageFile = saved; localStorage.clear(); });

  it('reads an empty text as absent, but raw reads keep it', () => {
    localStorage.setItem('k', '');
    const a = A.create();
    expect(a.lsGet('k', 'fb')).toBe('fb');
    expect(a.lsRawGet('k', 'fb')).toBe('');
    expect(a.lsRawGet('none', 'fb')).toBe('fb');
  });

  it('works straight on local storage when there is no runtime store', () => {
    const ls = memStorage({ a: '{"x":1}', bad: '{' });
    const a = A.create({ runtime: null, localStorage: ls });
    expect(a.lsGet('a', null)).toEqual({ x: 1 });
    expect(a.lsGet('bad', 'fb')).toBe('fb');
    expect(a.lsSet('b', [1])).toBe(true);
    expect(ls.getItem('b')).toBe('[1]');
    expect(a.lsRawSet('c', 'raw')).toBe(true);
    expect(a.lsRemove('a')).toBe(true);
    expect(ls.getItem('a')).toBe(null);
    const broken = { getItem() { throw new Error('x'); }, setItem() { throw new Error('y'); } };
    const b = A.create({ runtime: null, localStorage: broken });
    expect(b.lsGet('a', 7)).toBe(7);
    expect(b.lsSet('a', 1)).toBe(false);
  });

  it('goes through the file store runtime when the file store is enabled', () => {
    const vs = memStorage();
    const runtime = globalThis.QLMStorageLocal.friendly({ storage: vs });
    globalThis.QLMStorageFile = { enabled: () => true, storage: () => vs, runtime };
    const a = A.create();
    expect(a.lsSet('qlm_x', { y: 2 })).toBe(true);
    expect(vs.getItem('qlm_x')).toBe('{"y":2}');
    expect(localStorage.getItem('qlm_x')).toBe(null);
    const ks = a.createAppKeyStore();
    expect(ks.get('qlm_x', null)).toEqual({ y: 2 });
    expect(ks.set('qlm_web_cfg', { a: 1 })).toBe(true);
    expect(vs.getItem('qlm_web_cfg')).toBe('{"a":1}');
    expect(ks.bytes()).toBeGreaterThan(0);
    expect(ks.result.get('qlm_x', null).ok).toBe(true);
  });

  it('appKeyStore maps contract names and answers fallbacks on failed reads', () => {
    const ls = memStorage({ bad: '{' });
    const ks = A.create({ localStorage: ls, fileStore: null }).createAppKeyStore();
    expect(ks.key('workspaces')).toBe('qlm_web_workspaces');
    expect(ks.key('qlm_theme')).toBe('qlm_theme');
    expect(ks.get('bad', 'fb')).toBe('fb');
    expect(ks.remove('bad')).toBe(true);
  });

  it('qlError and qlErrorFrom build failure records', () => {
    expect(A.qlError()).toEqual({ ok: false, code: 'unknown', message: '操作失败', retryable: false });
    expect(A.qlError('x', 'm', { retryable: 1, cause: 'c' })).toEqual({ ok: false, code: 'x', message: 'm', retryable: true, cause: 'c' });
    const rec = { ok: false, code: 'save', message: 'no', extra: 1 };
    expect(A.qlErrorFrom(rec)).toBe(rec);
    const abort = Object.assign(new Error('stop'), { name: 'AbortError' });
    expect(A.qlErrorFrom(abort, 'gen')).toEqual({ ok: false, code: 'cancelled', message: 'stop', retryable: false, cause: 'AbortError' });
    const t = Object.assign(new Error('slow'), { qlmType: 'timeout' });
    expect(A.qlErrorFrom(t)).toMatchObject({ code: 'timeout', retryable: true });
    expect(A.qlErrorFrom({ error: 'e' }, 'fb')).toMatchObject({ code: 'fb', message: 'e' });
  });

  it('formats storage sizes and counts local storage bytes', () => {
    expect(A.fmtStorage(1048576 * 4.24)).toBe('4.2 MB');
    expect(A.fmtStorage(1536)).toBe('2 KB');
    expect(A.localStorageBytes(memStorage({ ab: 'cde' }))).toBe(10);
  });
});
