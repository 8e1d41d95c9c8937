import { describe, test, expect, vi, beforeEach, afterEach } from 'vitest';
import '../runtime/runtime-errors.js';
import './image-blob-store.js';
import './image-file-ref.js';
import './image-refs.js';
import { resetWriteMode } from './image-refs.js';
import { QLMImageConvert as C, QLMImageCacheMigrate as M } from './image-convert.js';

const g = globalThis;
const R = g.QLMImageRefs;

const dataUrlOf = (n, fill = 'A') => { const head = 'data:image/png;base64,'; return head + fill.repeat(n - head.length); };

// The browser's cache storage, in memory.
function fakeCaches({ failPut = false } = {}) {
  const entries = new Map();
  return {
    entries,
    async open() {
      return {
        async match(url) { return entries.has(url) ? new Response(entries.get(url).body, { headers: entries.get(url).headers }) : undefined; },
        async put(url, res) {
          if (failPut) throw new Error('quota');
          entries.set(url, { body: await res.arrayBuffer(), headers: Object.fromEntries(res.headers) });
        },
      };
    },
  };
}

// An image store that can be told to refuse.
function fakeIdb() {
  const map = new Map();
  return { map, refuse: false, async put(k, v) { if (this.refuse) return false; map.set(k, v); return true; }, async get(k) { return map.has(k) ? map.get(k) : null; }, async del(k) { map.delete(k); return true; }, async keys() { return [...map.keys()]; } };
}

let idb;
beforeEach(() => {
  idb = fakeIdb();
  R.inject({ IDB: idb });
  resetWriteMode();
  C.resetForTests();
  URL.createObjectURL = vi.fn(() => 'blob:t/' + Math.random());
  URL.revokeObjectURL = vi.fn();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  R.inject({ IDB: null });
  delete g.caches;
  delete g.QLMStorageFile;
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('saving', () => {
  test('2,999 characters stay inline, 3,001 become a blob reference', async () => {
    const small = dataUrlOf(2999);
    const big = dataUrlOf(3001);
    const set = { workspaces: [{ id: 'ws_a', nodes: [{ id: 'a', type: 'ref', data: { data: small } }, { id: 'b', type: 'ref', data: { data: big, url: big } }] }] };
    const out = await C.inlineToRefsForSave(set);
    expect(out.__sanitizeFailed).toBeUndefined();
    expect(out.workspaces[0].nodes[0].data.data).toBe(small);
    const ref = out.workspaces[0].nodes[1].data.data;
    expect(ref).toEqual({ __blob: expect.stringMatching(/^imgblob_/) });
    expect(out.workspaces[0].nodes[1].data.url).toEqual(ref);
    expect([...idb.map.keys()]).toEqual([ref.__blob]);
  });

  test('with the blob store failing the data URL stays, never a reference to nothing, and the save is marked', async () => {
    idb.refuse = true;
    g.caches = fakeCaches();
    const big = dataUrlOf(5000);
    const set = { workspaces: [{ id: 'ws_a', nodes: [{ id: 'a', type: 'ref', data: { data: big } }, { id: 'g', type: 'gen', data: { result: [{ items: [{ url: big }] }] } }] }] };
    g.QLMGenerationResults = { slimList: (l) => l };
    try {
      const out = await C.inlineToRefsForSave(set);
      expect(out.__sanitizeFailed).toBe(true);
      // the browser's cache write of wImgRefWrite succeeded here: that reference is real
      const v = out.workspaces[0].nodes[0].data.data;
      if (typeof v === 'object') expect(g.caches.entries.has(v.__cache)).toBe(true);
      else expect(v).toBe(big);
      expect(out.workspaces[0].nodes[1].data.result[0].items[0].url).toBe(big);
    } finally { delete g.QLMGenerationResults; }
  });

  test('the desktop with its blob store failing keeps the inline image', async () => {
    idb.refuse = true;
    g.__ORVELLE__ = {};
    try {
      const big = dataUrlOf(5000);
      const set = { nodes: [{ id: 'a', type: 'ref', data: { data: big } }] };
      const out = await C.inlineToRefsForSave(set);
      expect(out.nodes[0].data.data).toBe(big);
      expect(out.__sanitizeFailed).toBe(true);
      expect(JSON.stringify(out)).not.toContain('__cache');
    } finally { delete g.__ORVELLE__; }
  });

  test('stripBigValueSync: unchanged in the desktop and without a write; a reference only once its entry is written', async () => {
    const big = dataUrlOf(4000);
    g.QLMStorageFile = { enabled: () => true };
    expect(C.stripBigValueSync(big, 'a', 'data', true)).toBe(big);
    delete g.QLMStorageFile;
    g.caches = fakeCaches();
    expect(C.stripBigValueSync(big, 'a', 'data', false)).toBe(big);
    expect(g.caches.entries.size).toBe(0);
    expect(C.stripBigValueSync(big, 'a', 'data', true)).toBe(big);
    await vi.waitFor(() => expect(g.caches.entries.size).toBe(1));
    const url = R.wCacheKeyOf(big);
    expect(C.stripBigValueSync({ list: [big, 'x'] }, 'a', 'data', true)).toEqual({ list: [{ __cache: url }, 'x'] });
  });

  test('a failed cache write leaves the image inline', async () => {
    g.caches = fakeCaches({ failPut: true });
    const big = dataUrlOf(4100);
    C.stripBigValueSync(big, 'a', 'data', true);
    await new Promise((r) => setTimeout(r, 20));
    expect(C.stripBigValueSync(big, 'a', 'data', true)).toBe(big);
  });
});

describe('unloading, loading, export', () => {
  test('an unloaded board keeps an image it cannot store anywhere inline', async () => {
    idb.refuse = true;
    g.caches = fakeCaches({ failPut: true });
    const big = dataUrlOf(6000);
    const board = { id: 'ws_a', nodes: [{ id: 'a', data: { data: big } }] };
    await C.wUnhydrateWorkspace(board);
    expect(board.nodes[0].data.data).toBe(big);
    idb.refuse = false;
    await C.wUnhydrateWorkspace(board);
    expect(board.nodes[0].data.data).toEqual({ __blob: expect.stringMatching(/^imgblob_/) });
  });

  test('a legacy reference to a missing key stays and is not tried again', async () => {
    const board = { id: 'ws_a', nodes: [{ id: 'a', data: { data: { __idb: 'ref_a_data_1' } } }] };
    expect(C.wBoardNeedsHydrate(board)).toBe(true);
    const get = vi.spyOn(idb, 'get');
    await C.wHydrateWorkspace(board);
    expect(board.nodes[0].data.data).toEqual({ __idb: 'ref_a_data_1' });
    expect(C.wBoardNeedsHydrate(board)).toBe(false);
    await C.wHydrateWorkspace(board);
    expect(get).toHaveBeenCalledTimes(1);
  });

  test('a legacy reference that resolves becomes a blob reference', async () => {
    const img = dataUrlOf(4000);
    idb.map.set('ref_a_data_2', img);
    const board = { id: 'ws_a', nodes: [{ id: 'a', data: { data: { __idb: 'ref_a_data_2' } } }] };
    await C.wHydrateWorkspace(board);
    expect(board.nodes[0].data.data).toEqual({ __blob: expect.stringMatching('^imgblob_' + g.QLMImageBlobStore.hashOf(img) + '_[0-9a-z]+$') });
  });

  test('an export carries the data URL of a blob reference and keeps an unresolvable one', async () => {
    const img = 'data:image/png;base64,AQIDBA==';
    const put = await R.ImageBlobStore.put(img);
    const nodes = [
      { id: 'a', data: { data: { __blob: put.key } } },
      { id: 'b', data: { data: { __blob: 'imgblob_gone_1' } } },
      { id: 'c', data: { outKind: 'images', items: [{ src: { __blob: put.key } }] } },
      { id: 'd' },
    ];
    const out = await C.wResolveImagesForExport(nodes);
    expect(out[0].data.data).toBe(img);
    expect(out[1].data.data).toEqual({ __blob: 'imgblob_gone_1' });
    expect(out[2].data.items[0].src).toBe(img);
    expect(out[3]).toEqual({ id: 'd' });
    expect(nodes[0].data.data).toEqual({ __blob: put.key });
    expect(JSON.stringify(out)).toContain('data:image/');
  });

  test('request arguments: local items stay, references become data URLs, unresolvable ones go', async () => {
    const img = 'data:image/png;base64,AQIDBA==';
    const put = await R.ImageBlobStore.put(img);
    const out = await C.wResolveRefArgs([
      { type: 'local', name: 'a', value: { __blob: 'x' } },
      { type: 'ref', name: 'b', value: 'https://h/a.png' },
      { type: 'ref', name: 'c', value: { __blob: put.key } },
      { type: 'ref', name: 'd', value: { __blob: 'imgblob_gone_1' } },
    ]);
    expect(out.map((i) => [i.name, i.value])).toEqual([['a', { __blob: 'x' }], ['b', 'https://h/a.png'], ['c', img]]);
  });
});

describe('cache reference migration', () => {
  test('runs once per board object; replaces what it can store, marks what it cannot', async () => {
    const ref1 = { __cache: 'http://localhost/__qlm_cache__/1' };
    const ref2 = { __cache: 'http://localhost/__qlm_cache__/2' };
    const board = { id: 'ws_a', nodes: [{ id: 'a', data: { data: ref1, result: [{ items: [{ url: ref2 }] }] } }] };
    const bump = vi.fn();
    const read = vi.fn(async (u) => (u.endsWith('/1') ? 'data:image/png;base64,AA==' : null));
    const write = vi.fn(async () => ({ __blob: 'imgblob_x_1' }));
    expect(await M.once(board, { read, write, bump })).toEqual({ total: 2, ok: 1, fail: 1 });
    expect(board.nodes[0].data.data).toBe(ref1);
    expect(ref1).toEqual({ __blob: 'imgblob_x_1' });
    expect(ref2).toEqual({ __cache: 'http://localhost/__qlm_cache__/2' });
    expect(M.isFailed('http://localhost/__qlm_cache__/2')).toBe(true);
    expect(bump).toHaveBeenCalledTimes(1);
    expect(await M.once(board, { read, write, bump })).toEqual({ skipped: true });
    expect(await M.once({ nodes: [] })).toEqual({ skipped: true });
    expect(await M.once({ id: 'ws_b', nodes: [] })).toEqual({ total: 0, ok: 0, fail: 0 });
  });
});

describe('start-up migrations', () => {
  test('a stored board key with a big inline image is rewritten to a cache reference whose entry exists', async () => {
    g.caches = fakeCaches();
    const big = dataUrlOf(5000, 'D');
    localStorage.setItem('qlm_ws_x', JSON.stringify({ id: 'x', nodes: [{ id: 'a', type: 'ref', data: { data: big } }] }));
    localStorage.setItem('qlm_web_workspaces', JSON.stringify({ workspaces: [{ id: 'y', nodes: [{ id: 'b', data: { data: dataUrlOf(100) } }] }] }));
    for (const k of ['qlm_pinterest_client', 'qlm_pinterest_token', 'qlm_pinterest_lib']) localStorage.setItem(k, '1');
    await g.QLMBootHooks.migrateInlineImages({});
    const stored = JSON.parse(localStorage.getItem('qlm_ws_x'));
    expect(stored.id).toBe('x');
    const ref = stored.nodes[0].data.data;
    expect(ref).toEqual({ __cache: expect.stringContaining('/__qlm_cache__/') });
    expect(g.caches.entries.has(ref.__cache)).toBe(true);
    expect(JSON.parse(localStorage.getItem('qlm_web_workspaces')).workspaces[0].nodes[0].data.data).toBe(dataUrlOf(100));
    for (const k of ['qlm_pinterest_client', 'qlm_pinterest_token', 'qlm_pinterest_lib']) expect(localStorage.getItem(k)).toBe(null);
  });

  test('a key whose cache writes fail is left as it was', async () => {
    g.caches = fakeCaches({ failPut: true });
    const raw = JSON.stringify({ id: 'x', nodes: [{ id: 'a', type: 'ref', data: { data: dataUrlOf(5000, 'B') } }] });
    localStorage.setItem('qlm_ws_x', raw);
    await C.migrateBrowserBoardKeys();
    expect(localStorage.getItem('qlm_ws_x')).toBe(raw);
  });

  test('the desktop moves inline images to blob references once', async () => {
    const store = new Map();
    g.QLMStorageFile = { enabled: () => true };
    const big = dataUrlOf(5000, 'C');
    store.set('qlm_web_workspaces', { workspaces: [{ id: 'ws_a', nodes: [{ id: 'a', type: 'ref', data: { data: big } }] }] });
    const ctx = { lsGet: (k, d) => (store.has(k) ? store.get(k) : d), lsSet: (k, v) => { store.set(k, v); return true; } };
    expect(await C.inlineToBlobOnce(ctx)).toBe(true);
    expect(store.get('qlm_inline2blob_v2')).toBe(true);
    expect(store.get('qlm_web_workspaces').workspaces[0].nodes[0].data.data).toEqual({ __blob: expect.stringMatching(/^imgblob_/) });
    expect(await C.inlineToBlobOnce(ctx)).toBe(false);
  });
});
