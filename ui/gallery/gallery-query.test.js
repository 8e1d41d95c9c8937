import { describe, test, expect, vi } from 'vitest';
import { QLMGalleryQuery as Q, QLMGalleryHydration as H, QLMGallerySync as S } from './gallery-query.js';

const HOUR = 3600000;

describe('query', () => {
  test.each([
    [300, 130, 2, 146],
    [100, 130, 1, 100],
    [1000, 130, 7, (1000 - 48) / 7],
  ])('width %i, tile %i → %i columns of %f px', (width, tile, cols, colW) => {
    const r = Q.bucketOutputs([{ w: 1, h: 1 }], width, tile);
    expect(r.buckets.length).toBe(cols);
    expect(r.colW).toBeCloseTo(colW, 9);
  });

  test('entries go to the shortest column; heights follow the aspect', () => {
    const a = { name: 'a', w: 1000, h: 500 };
    const b = { name: 'b' };
    const c = { name: 'c', w: 100, h: 100 };
    const d = { name: 'd', w: 0, h: 10 };
    const r = Q.bucketOutputs([a, b, c, d], 300, 130);
    // a is 73 px tall (+8), b 146 (+8): c goes under a, d under c (81 + 154 = 235 > 154)
    expect(r.buckets.map((col) => col.map((e) => e.name))).toEqual([['a', 'c'], ['b', 'd']]);
    expect(Q.bucketOutputs([], 300, 130)).toEqual({ buckets: [], colW: 0 });
  });

  test('"today" is the last 24 hours; the query is trimmed and case-blind', () => {
    const now = Date.UTC(2026, 0, 2, 10);
    const entries = [
      { name: 'gen_1.png', label: 'A CAT sits', mtime: now - 23 * HOUR },
      { name: 'gen_2.png', label: 'dog', mtime: now - 25 * HOUR },
      { name: 'gen_3.png', label: 'Cat', mtime: now - 8 * 24 * HOUR },
      { name: 'gen_4.png', label: 'cat' },
      null,
    ];
    expect(Q.filterOutputs(entries, { range: 'today', now }).map((e) => e.name)).toEqual(['gen_1.png']);
    expect(Q.filterOutputs(entries, { query: ' cat ', now }).map((e) => e.name)).toEqual(['gen_1.png', 'gen_3.png', 'gen_4.png']);
    expect(Q.filterOutputs(entries, { query: ' cat ', range: '7d', now }).map((e) => e.name)).toEqual(['gen_1.png']);
    expect(Q.rangeMilliseconds('30d')).toBe(2592000000);
    expect(Q.rangeMilliseconds('year')).toBe(0);
    expect(Q.filterOutputs('nope', {})).toEqual([]);
  });

  test('queryOutputs: filtered in input order, visible newest first and cut', () => {
    const entries = [{ name: 'a', mtime: 1 }, { name: 'b', mtime: 3 }, { name: 'c', mtime: 2 }];
    const r = Q.queryOutputs(entries, { limit: 2, now: 10 });
    expect(r.filtered.map((e) => e.name)).toEqual(['a', 'b', 'c']);
    expect(r.visible.map((e) => e.name)).toEqual(['b', 'c']);
    expect(r.total).toBe(3);
    expect(r.columns.buckets.flat().map((e) => e.name)).toEqual(['b', 'c']);
  });
});

describe('hydration', () => {
  test('an older answer arriving after a newer request started is stale', async () => {
    let releaseOld;
    const gate = new Promise((r) => { releaseOld = r; });
    const h = H.create({ get: async (k) => { if (k === 'slow') await gate; return 'data:' + k; }, thumb: async (t) => (t === 'th' ? 'blob:th' : '') });
    const old = h.hydrate([{ name: 'a', idb: 'slow' }], 5);
    const fresh = await h.hydrate([{ name: 'b', idb: 'fast' }, { name: 'c', thumbHash: 'th', idb: 'x' }, { name: 'd', data: 'kept' }], 6);
    releaseOld();
    const r5 = await old;
    expect(r5.stale).toBe(true);
    expect(r5.requestId).toBe(5);
    expect(fresh.stale).toBe(false);
    expect(fresh.items.map((e) => e.data)).toEqual(['data:fast', 'blob:th', 'kept']);
    expect(h.currentRequestId).toBe(6);
    expect(h.nextRequest()).toBe(7);
    h.dispose();
    expect((await h.hydrate([], 99)).stale).toBe(true);
  });

  test('entries are copied, never changed; failures leave them as they were', async () => {
    const h = H.create({ get: async () => { throw new Error('x'); } });
    const e = { name: 'a', idb: 'k' };
    const r = await h.hydrate([e]);
    expect(r.items[0]).toEqual(e);
    expect(r.items[0]).not.toBe(e);
  });

  test("the page's hydrator reads thumbnails through the file store and keys from the image store, found when used", async () => {
    const g = globalThis;
    const saved = [g.QLMStorageFile, g.QLMImageRefs];
    g.QLMStorageFile = { galleryThumb: async (hash) => (hash === 'h1' ? 'data:image/jpeg;base64,T' : '') };
    g.QLMImageRefs = { IDB: { get: async (k) => (k === 'out_b' ? { ok: true, value: 'data:image/png;base64,B' } : null) } };
    try {
      expect(H.page()).toBe(H.page());
      const r = await H.page().hydrate([{ name: 'a', thumbHash: 'h1' }, { name: 'b', idb: 'out_b' }, { name: 'c', idb: 'out_c' }]);
      expect(r.items.map((e) => e.data)).toEqual(['data:image/jpeg;base64,T', 'data:image/png;base64,B', undefined]);
    } finally { [g.QLMStorageFile, g.QLMImageRefs] = saved; }
  });
});

describe('sync', () => {
  test('gridSpots', () => {
    expect(S.create({}).gridSpots({ x: 10, y: 20 }, 5)).toEqual([
      { x: 10, y: 20 }, { x: 298, y: 20 }, { x: 586, y: 20 }, { x: 874, y: 20 }, { x: 10, y: 296 },
    ]);
  });

  test('archiving runs one entry at a time, and the same entry object once', async () => {
    const order = [];
    const addOutputs = vi.fn(async (items) => { order.push('add:' + items[0].url); await new Promise((r) => setTimeout(r, 5)); order.push('done:' + items[0].url); });
    const emit = vi.fn();
    const s = S.create({ addOutputs, flatten: (entries) => entries.flatMap((e) => e.items), emit });
    const e1 = { items: [{ ok: true, url: 'u1' }] };
    const e2 = { items: [{ ok: true, url: 'u2' }] };
    const p1 = s.archiveEntryNow(e1);
    const p2 = s.archiveEntryNow(e2);
    expect(await s.archiveEntryNow(e1)).toBe(false);
    expect(await p1).toBe(true);
    expect(await p2).toBe(true);
    expect(order).toEqual(['add:u1', 'done:u1', 'add:u2', 'done:u2']);
    expect(addOutputs).toHaveBeenCalledWith([{ ok: true, url: 'u1' }], { awaitArchive: true });
    expect(emit).toHaveBeenCalledWith('output');
    expect(s.wasArchived(e2)).toBe(true);
    expect(await s.archiveEntryNow(null)).toBe(false);
  });

  test('a failing archive keeps the chain going', async () => {
    const s = S.create({ addOutputs: async () => { throw new Error('x'); } });
    const after = vi.fn(() => { throw new Error('y'); });
    expect(await s.archiveEntryNow({ items: [] }, after)).toBe(true);
    expect(await s.archiveEntryNow({ items: [] })).toBe(true);
  });

  test('nodeImageOf prefers inline data, then a reference, then a remote address', async () => {
    const s = S.create({ refDataUrl: async (v) => (v.__blob === 'ok' ? 'data:image/png;base64,AA' : '') });
    expect(await s.nodeImageOf({})).toBe(null);
    expect(await s.nodeImageOf({ data: { url: 'https://h/a.png', data: 'data:image/png;base64,BB' } })).toEqual({ dataUrl: 'data:image/png;base64,BB' });
    expect(await s.nodeImageOf({ data: { data: { __blob: 'gone' }, url: { __blob: 'ok' } } })).toEqual({ dataUrl: 'data:image/png;base64,AA' });
    expect(await s.nodeImageOf({ data: { result: [{ url: 'https://h/r.png' }] } })).toEqual({ url: 'https://h/r.png' });
    expect(await s.nodeImageOf({ data: { data: 'blob:x' } })).toEqual({ url: 'blob:x' });
  });

  test('thumbFor statistics count answers and failures', async () => {
    const s = S.create({});
    const outputs = [{ name: 'a', thumbHash: 'h1' }, { name: 'b', url: 'https://h/b.png' }, { name: 'c' }];
    const o = { outputs, galleryThumbUrl: async (h) => (h === 'h1' ? 'blob:g' : '') };
    expect(await s.thumbFor('a', o)).toBe('blob:g');
    expect(await s.thumbFor('b', o)).toBe('https://h/b.png');
    expect(await s.thumbFor('c', o)).toBe('');
    expect(await s.thumbFor('zzz', o)).toBe('');
    expect(s.thumbStats()).toMatchObject({ calls: 4, thumbUrl: 1, fail: 2 });
  });
});
