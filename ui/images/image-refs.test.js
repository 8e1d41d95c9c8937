import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import '../runtime/runtime-errors.js';
import './image-blob-store.js';
import './image-file-ref.js';
import './image-refs.js';
import { parseDataUrl } from './image-blob-store.js';
import { resetWriteMode } from './image-refs.js';

const B = globalThis.QLMImageBlobStore;
const L = globalThis.QLMImageRefs;

function fakeIdb() {
  const map = new Map();
  return {
    map,
    puts: 0,
    async put(k, v) { this.puts += 1; map.set(k, v); return true; },
    async get(k) { return map.has(k) ? map.get(k) : null; },
    async del(k) { map.delete(k); return true; },
    async keys() { return Array.from(map.keys()); },
  };
}
const bytesOf = async (blob) => Array.from(new Uint8Array(await blob.arrayBuffer()));

let urlSeq = 0;
beforeEach(() => {
  urlSeq = 0;
  URL.createObjectURL = vi.fn(() => 'blob:test/' + (++urlSeq));
  URL.revokeObjectURL = vi.fn();
});

describe('blob store', () => {
  const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==';
  const IMG = 'data:image/png;base64,AQIDBA==';
  const KEY = 'imgblob_' + B.hashOf(IMG) + '_4';

  test('the key keeps its form and its hash; a second put while cached is deduped', async () => {
    const idb = fakeIdb();
    const s = B.create({ idb });
    const a = await s.put(PNG);
    expect(a).toEqual({ ok: true, key: 'imgblob_' + B.hashOf(PNG) + '_' + (16).toString(36), deduped: false, bytes: 16 });
    expect(await s.put(PNG)).toEqual({ ok: true, key: a.key, deduped: true });
    expect(idb.puts).toBe(1);
    s.trim(0);
    expect(await s.put(PNG)).toMatchObject({ key: a.key, deduped: false });
    expect(idb.puts).toBe(2);
    const asBlob = await s.put(new Blob([parseDataUrl(PNG).bytes], { type: 'image/png' }));
    expect(asBlob.key).not.toBe(a.key);
  });

  test('a hash collision never loses an image', async () => {
    const x = 'data:image/png;base64,AAAACJZX';
    const y = 'data:image/png;base64,AAAACn+4';
    expect(B.hashOf(x)).toBe(B.hashOf(y));
    const idb = fakeIdb();
    const s = B.create({ idb });
    const rx = await s.put(x);
    const ry = await s.put(y);
    expect(ry.ok).toBe(true);
    expect(ry.deduped).toBe(false);
    expect(ry.key).not.toBe(rx.key);
    expect(ry.key.startsWith(rx.key)).toBe(true);
    expect(ry.key.startsWith('imgblob_')).toBe(true);
    // the same holds when the first image is only in the store, not in memory
    const s2 = B.create({ idb, blobCacheMax: 0 });
    const again = await s2.put(y);
    expect(again.key).toBe(ry.key);
    expect(await bytesOf(await s2.getBlob(rx.key))).toEqual(Array.from(parseDataUrl(x).bytes));
    expect(await bytesOf(await s2.getBlob(ry.key))).toEqual(Array.from(parseDataUrl(y).bytes));
    expect(await s2.resolveDataUrl(ry.key)).toBe('data:image/png;base64,AAAACn+4');
  });

  test.each([
    ['a read that throws', (idb) => { idb.get = async () => { throw new Error('EIO'); }; }, 'idb-read-failed'],
    ['a refused read', (idb) => { idb.get = async () => ({ ok: false, error: 'x' }); }, 'idb-read-failed'],
    ['a recorded value whose file cannot be read', (idb) => { idb.map.set(KEY, 'held'); idb.get = async () => null; idb.has = async (k) => idb.map.has(k); }, 'idb-read-failed'],
    ['a held value that cannot be compared', (idb) => { idb.map.set(KEY, 'not a data url'); }, 'idb-read-failed'],
    ['every suffix held by another image', (idb) => {
      idb.map.set(KEY, 'data:image/png;base64,AAAA');
      for (let n = 1; n <= 16; n += 1) idb.map.set(KEY + '_c' + n, 'data:image/png;base64,AAAA');
    }, 'key-exhausted'],
  ])('a put never writes over another image: %s', async (_what, arrange, error) => {
    const idb = fakeIdb();
    arrange(idb);
    const before = new Map(idb.map);
    const s = B.create({ idb });
    expect(await s.put(IMG)).toEqual({ ok: false, error });
    expect(idb.puts).toBe(0);
    expect(idb.map).toEqual(before);
  });

  test.each([
    ['percent-encoded text', 'data:text/plain,a%20b%C3%A9', [97, 32, 98, 0xc3, 0xa9]],
    ['text with charset', 'data:text/plain;charset=utf-8,hi', [104, 105]],
    ['base64 with parameters', 'data:image/png;name=x;base64,AQID', [1, 2, 3]],
  ])('data URL decoding: %s', async (_n, url, want) => {
    const s = B.create({ idb: fakeIdb() });
    const r = await s.put(url);
    expect(r.ok).toBe(true);
    expect(await bytesOf(await s.getBlob(r.key))).toEqual(want);
  });

  test.each([
    ['bad Base64', 'data:image/png;base64,@@@'],
    ['bad percent escape', 'data:text/plain,%zz'],
    ['not a data URL', 'https://x/y.png'],
    ['a number', 42],
    ['an object without size', { a: 1 }],
  ])('%s answers bad-input instead of throwing', async (_n, input) => {
    const s = B.create({ idb: fakeIdb() });
    await expect(s.put(input)).resolves.toEqual({ ok: false, error: 'bad-input' });
  });

  test('store failures, limits and statistics', async () => {
    const swallowed = [];
    globalThis.QLMMetricsSwallow = (scope, e) => swallowed.push(scope);
    const failing = { put: async () => ({ ok: false }), get: async () => null };
    expect(await B.create({ idb: failing }).put('data:,a')).toEqual({ ok: false, error: 'idb-failed' });
    const throwing = { put: async () => { throw new Error('disk'); }, get: async () => null };
    expect(await B.create({ idb: throwing }).put('data:,a')).toEqual({ ok: false, error: 'idb-throw' });
    expect(swallowed).toEqual(['image']);
    delete globalThis.QLMMetricsSwallow;
    expect(() => B.create({})).toThrow('image-blob-store: 需要注入 idb');
    expect(B.create({ idb: fakeIdb(), blobCacheMax: 'abc' }).stats().blobCacheMax).toBe(200);
    expect(B.create({ idb: fakeIdb(), blobCacheBytes: -5 }).stats().blobCacheByteMax).toBe(0);
    const small = B.create({ idb: fakeIdb(), blobCacheBytes: 4 });
    await small.put('data:,123456');
    expect(small.size()).toBe(0);
    const off = B.create({ idb: fakeIdb(), blobCacheMax: 0 });
    await off.put('data:,1');
    expect((await off.put('data:,1')).deduped).toBe(false);
  });

  test('reads go through a queue of at most readConcurrency', async () => {
    let active = 0;
    let peak = 0;
    const idb = {
      put: async () => true,
      get: async () => { active += 1; peak = Math.max(peak, active); await new Promise((r) => setTimeout(r, 5)); active -= 1; return new Blob(['x']); },
    };
    const s = B.create({ idb, readConcurrency: 2 });
    const got = await Promise.all(['a', 'b', 'c', 'd', 'e'].map((k) => s.getBlob({ __blob: k })));
    expect(got.every((b) => b && b.size === 1)).toBe(true);
    expect(peak).toBe(2);
    expect(await s.getBlob('')).toBeNull();
    expect(await s.del('')).toBe(false);
    expect(await B.create({ idb: { put: async () => true, get: async () => ({ ok: false }) } }).getBlob('k')).toBeNull();
  });
});

describe('reference forms', () => {
  test.each([
    [{ __blob: 'x', __file: '/a.png' }, 'b:x'],
    [{ __cache: 'https://o/__qlm_cache__/1' }, 'c:https://o/__qlm_cache__/1'],
    [{ __file: '/home/a.png' }, 'f:/home/a.png'],
    [{ __blob: '' }, ''],
    [[{ __blob: 'x' }], ''],
    [{ __file: 5 }, ''],
    ['data:,x', ''],
  ])('refKeyOf %#', (v, key) => { expect(L.refKeyOf(v)).toBe(key); });

  test('all reference forms resolve for display', async () => {
    const idb = fakeIdb();
    L.inject({ IDB: idb });
    const put = await L.ImageBlobStore.put('data:image/png;base64,AQID');
    const blobRef = { __blob: put.key };
    expect(await L.wResolveImgAsync(blobRef)).toMatch(/^blob:test\//);
    expect(L.wResolveImg(blobRef)).toMatch(/^blob:test\//);
    globalThis.__ORVELLE__ = { fs: { readFile: async (p) => (p === '/pics/a.png' ? new Uint8Array([9, 9]) : Promise.reject(new Error('no'))) } };
    try {
      expect(await L.wResolveImgAsync({ __file: '/pics/a.png' })).toMatch(/^blob:test\//);
      expect(await L.wImgRefDataUrl({ __file: '/pics/a.png' })).toBe('data:image/png;base64,CQk=');
    } finally { delete globalThis.__ORVELLE__; }
    const cacheStore = new Map();
    globalThis.caches = { open: async () => ({
      match: async (u) => (cacheStore.has(u) ? new Response(cacheStore.get(u)) : undefined),
      put: async (u, r) => { cacheStore.set(u, new Uint8Array(await r.arrayBuffer())); },
    }) };
    try {
      const ref = await L.writeCacheRef('data:image/png;base64,BAUG');
      expect(ref.__cache.startsWith(location.origin + '/__qlm_cache__/')).toBe(true);
      expect(await L.wResolveImgAsync(ref)).toMatch(/^blob:test\//);
      // a URL made by an older version resolves the same way
      cacheStore.set(location.origin + '/__qlm_cache__/abc123', new Uint8Array([7]));
      expect(await L.wResolveImgAsync({ __cache: location.origin + '/__qlm_cache__/abc123' })).toMatch(/^blob:test\//);
    } finally { delete globalThis.caches; }
    expect(L.wResolveImg('https://x/y.png')).toBe('https://x/y.png');
    expect(L.wResolveImg('data:,x')).toBe('data:,x');
    expect(L.wResolveImg({ __idb: 'ref_1' })).toBeNull();
    expect(await L.wImgRefDataUrl(blobRef)).toBe('data:image/png;base64,AQID');
    expect(await L.wImgRefDataUrl({ nothing: 1 })).toBe('');
    L.inject({ IDB: null });
  });

  test('the local cache URL hashes the whole text', () => {
    const a = 'data:image/png;base64,' + 'A'.repeat(5000) + 'B' + 'A'.repeat(5000);
    const b = 'data:image/png;base64,' + 'A'.repeat(5001) + 'B' + 'A'.repeat(4999);
    expect(a.length).toBe(b.length);
    expect(L.wCacheKeyOf(a)).not.toBe(L.wCacheKeyOf(b));
    expect(L.wCacheKeyOf(a)).toBe(L.wCacheKeyOf(a));
  });

  test('a reference whose bytes never load is tried four times, then shows nothing until released', async () => {
    vi.useFakeTimers();
    try {
      let reads = 0;
      L.inject({ IDB: { put: async () => true, get: async () => { reads += 1; return null; } } });
      const ref = { __blob: 'imgblob_never_1' };
      expect(L.wResolveImg(ref)).toBe('');
      await vi.advanceTimersByTimeAsync(700 + 1400 + 2100 + 50);
      expect(reads).toBe(4);
      expect(L.stateOf('b:imgblob_never_1').failed).toBe(true);
      expect(L.wResolveImg(ref)).toBe('');
      await vi.advanceTimersByTimeAsync(5000);
      expect(reads).toBe(4);
      L.wReleaseImgUrls(['b:imgblob_never_1']);
      L.wResolveImg(ref);
      await vi.advanceTimersByTimeAsync(10);
      expect(reads).toBe(5);
    } finally {
      vi.useRealTimers();
      L.inject({ IDB: null });
    }
  });

  test('collecting reference keys', () => {
    const keys = L.wCollectImgRefKeys({ a: [{ __blob: 'k1' }, { x: { __cache: 'u' } }], b: { __file: '/f', __blob: '' }, c: 'data:,x' });
    expect(Array.from(keys).sort()).toEqual(['b:k1', 'c:u', 'f:/f']);
  });
});

describe('file references', () => {
  const F = globalThis.QLMImageFileRef;
  test('names, types and listing', async () => {
    expect(F.mimeOf('C:\\x\\A.JPG')).toBe('image/jpeg');
    expect(F.mimeOf('/x/readme')).toBe('application/octet-stream');
    expect(F.nameOf('C:\\x\\a.png')).toBe('a.png');
    expect(F.isImagePath('/a/b.svg')).toBe(true);
    expect(await F.stat('/a')).toEqual({ ok: false, exists: false, reason: 'no-fs' });
    const tree = { '/r': [{ name: '.hidden', isDirectory: true }, { name: 'sub', isDirectory: true }, ...Array.from({ length: 400 }, (_, i) => ({ name: i + '.png', isFile: true })), { name: '.x.png', isFile: true }],
      '/r/sub': Array.from({ length: 400 }, (_, i) => ({ name: 's' + i + '.jpg', isFile: true })) };
    globalThis.__ORVELLE__ = { fs: { readDir: async (d) => tree[d] || [] }, path: { join: async (a, b) => a + '/' + b } };
    try {
      const list = await F.listImages('/r', 1);
      expect(list).toHaveLength(500);
      expect(list.some((p) => p.includes('/.'))).toBe(false);
    } finally { delete globalThis.__ORVELLE__; }
  });

  test('grantKnown skips result histories and deep nesting', async () => {
    const calls = [];
    globalThis.__ORVELLE__ = { fs: { readFile: async () => null }, core: { invoke: async (c, a) => { calls.push([c, a]); return a.paths; } } };
    try {
      let deep = { __file: '/deep.png' };
      for (let i = 0; i < 7; i += 1) deep = { x: deep };
      const n = await F.grantKnown([{ nodes: [{ data: { data: { __file: '/a.png' }, result: [{ __file: '/r.png' }], notImage: { __file: '/a.txt' }, deep } }] }]);
      expect(n).toBe(1);
      expect(calls).toEqual([['grant_paths', { paths: ['/a.png'] }]]);
    } finally { delete globalThis.__ORVELLE__; }
  });
});

describe('writing new images', () => {
  const cacheFake = () => {
    const m = new Map();
    return { m, api: { open: async () => ({ match: async (u) => (m.has(u) ? new Response(m.get(u)) : undefined), put: async (u, r) => { m.set(u, new Uint8Array(await r.arrayBuffer())); } }) } };
  };
  afterEach(() => { localStorage.removeItem('qlm_img_write'); resetWriteMode(); L.inject({ IDB: null }); delete globalThis.caches; delete globalThis.__ORVELLE__; });

  test('a blob reference by default; with "qlm_img_write" = "cache" a cache reference in the browser and inline on the desktop', async () => {
    const idb = fakeIdb();
    L.inject({ IDB: idb });
    const url = 'data:image/png;base64,AQIDBA==';
    expect(await L.wImgRefWrite(url)).toEqual({ __blob: expect.stringMatching(/^imgblob_/) });
    localStorage.setItem('qlm_img_write', 'cache');
    resetWriteMode();
    const c = cacheFake();
    globalThis.caches = c.api;
    const ref = await L.wImgRefWrite(url);
    expect(ref).toEqual({ __cache: L.wCacheKeyOf(url) });
    expect(Array.from(c.m.values())[0]).toEqual(new Uint8Array([1, 2, 3, 4]));
    globalThis.__ORVELLE__ = {};
    expect(await L.wImgRefWrite(url)).toBeNull();
    expect(await L.wImgRefWrite('https://x/y.png')).toBeNull();
  });

  test('blobs from sources and thumbnail sources', async () => {
    expect(await L.wBlobFromSrc('')).toBeNull();
    const b = await L.wBlobFromSrc('data:image/png;base64,AQID');
    expect(b.size).toBe(3);
    const reg = L.wRegisterBlobUrl(b);
    expect(await L.wBlobFromSrc(reg)).toBe(b);
    expect(await L.wBlobFromSrc('ftp://x')).toBeNull();
    expect(L.wThumbSrc('https://x/y.png')).toBe('https://x/y.png');
    expect(L.wThumbSrc('data:image/png;base64,AQID')).toBe('data:image/png;base64,AQID');
  });
});

describe('fetch deadline', () => {
  test('wBlobFromSrc gives up on an address that never answers', async () => {
    vi.useFakeTimers();
    const prev = globalThis.fetch;
    try {
      const seen = [];
      globalThis.fetch = (u, init) => new Promise((_, reject) => {
        seen.push(init.signal);
        init.signal.addEventListener('abort', () => reject(new Error('aborted')));
      });
      const p = L.wBlobFromSrc('https://stall.test/a.png');
      await vi.advanceTimersByTimeAsync(60001);
      expect(await p).toBe(null);
      expect(seen[0].aborted).toBe(true);
    } finally { globalThis.fetch = prev; vi.useRealTimers(); }
  });
});
