import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import '../runtime/runtime-errors.js';
import '../images/image-blob-store.js';
import '../images/image-refs.js';
import './board-merge.js';
import './board-journal.js';
import './board-store.js';
import './service-api.js';

const BS = globalThis.QLMBoardStore;
const api = (n, p) => globalThis.QLMServiceApi.api(n, p);

function memoryStore() {
  const map = new Map();
  return {
    map,
    failWhen: null,
    get(key, fallback) { if (!map.has(key)) return fallback; try { return JSON.parse(map.get(key)); } catch { return fallback; } },
    set(key, value) { if (this.failWhen && this.failWhen(key, value)) return false; map.set(key, JSON.stringify(value)); return true; },
    remove(key) { map.delete(key); return true; },
    rawGet(key, fallback) { return map.has(key) ? map.get(key) : fallback; },
  };
}
function fakeIdb(keys) {
  const map = new Map(keys.map((k) => [k, new Blob(['x'])]));
  return { map, put: async (k, v) => { map.set(k, v); return true; }, get: async (k) => map.get(k) || null, del: async (k) => { map.delete(k); return true; }, keys: async () => Array.from(map.keys()) };
}
const board = (id, extra = {}) => ({ id, name: 'B ' + id, nodes: [{ id: 'n1', type: 'prompt', x: 0, y: 0, data: { text: 'hi' } }], edges: [], groups: [], ...extra });

let store;
let crash;
beforeEach(() => {
  store = memoryStore();
  crash = [];
  globalThis.QLMCrashLog = { record: (kind, f) => crash.push([kind, f]), breadcrumb: () => {} };
  BS.resetForTests();
  BS.inject({ appKeyStore: store, IDB: null, historyValues: null, sessionIds: null });
  globalThis.QLMServiceApi.inject({ appKeyStore: store });
});

describe('board writes through the service API', () => {
  test('the first read of an empty store stores and answers the default board', async () => {
    const doc = await api('workspaces');
    expect(doc).toEqual({ schemaVersion: 1, workspaces: [{ id: 'ws_default', name: '绘馆 1', nodes: [], edges: [], groups: [] }], activeId: 'ws_default', rev: 1 });
    expect(store.get('qlm_web_workspaces').store).toBe('ws-keys');
    expect(await api('workspaces', { light: true })).toEqual({ rev: 1 });
  });

  test('two writes answer rev n+1 and n+2 whatever doc.rev says', async () => {
    await api('workspaces');
    const [a, b] = await Promise.all([
      api('workspaces', { workspaces: [board('ws_a')], activeId: 'ws_a', rev: 99 }),
      api('workspaces', { workspaces: [board('ws_a'), board('ws_b')], activeId: 'ws_a', rev: 0 }),
    ]);
    expect(a).toEqual({ ok: true, rev: 2 });
    expect(b).toEqual({ ok: true, rev: 3 });
    expect(BS.read(null).rev).toBe(3);
  });

  test('a write that omits a stored board keeps it and records index-union-keep, unless purged', async () => {
    await api('workspaces', { workspaces: [board('ws_a'), board('ws_b')] });
    await api('workspaces', { workspaces: [board('ws_a')] });
    expect(BS.read(null).workspaces.map((w) => w.id)).toEqual(['ws_a', 'ws_b']);
    expect(crash).toEqual([['index-union-keep', expect.objectContaining({ scope: 'workspace-write', message: '索引并集守卫：补回 1 块被漏掉的画板', extra: { ids: ['ws_b'] } })]]);
    BS.purgeIntent.add('ws_b');
    await api('workspaces', { workspaces: [board('ws_a')] });
    expect(BS.read(null).workspaces.map((w) => w.id)).toEqual(['ws_a']);
    expect(BS.purgeIntent.size).toBe(0);
  });

  test('changing only a category rewrites the index, not the board; clearing it is kept', async () => {
    await api('workspaces', { workspaces: [board('ws_a', { category: 'cats' })] });
    const before = store.map.get('qlm_ws_ws_a');
    const setSpy = vi.spyOn(store, 'set');
    await api('workspaces', { workspaces: [board('ws_a', { category: 'dogs' })] });
    expect(store.map.get('qlm_ws_ws_a')).toBe(before);
    expect(setSpy.mock.calls.some(([k]) => k === 'qlm_ws_ws_a')).toBe(false);
    expect(BS.read(null).workspaces[0].category).toBe('dogs');
    await api('workspaces', { workspaces: [board('ws_a', { category: '' })] });
    expect(BS.read(null).workspaces[0].category).toBe('');
  });

  test.each([
    ['renaming a group', (b) => { b.groups[0].name = 'renamed'; }],
    ['padding a group', (b) => { b.groups[0].pad = { t: 10, r: 0, b: 0, l: 0 }; }],
    ['changing an edge batch source', (b) => { b.edges[0].batchSrcId = 'n1'; }],
    ['renaming the board', (b) => { b.name = 'New'; }],
    ['moving a node', (b) => { b.nodes[0].x = 5; }],
  ])('%s alone is saved', async (_n, change) => {
    const make = () => board('ws_a', {
      nodes: [{ id: 'n1', type: 'batch', x: 0, y: 0, data: {} }, { id: 'n2', type: 'gen', x: 0, y: 0, data: {} }],
      edges: [{ id: 'e1', from: 'n1', to: 'n2' }], groups: [{ id: 'g1', name: 'G', memberIds: ['n1', 'n2'] }],
    });
    await api('workspaces', { workspaces: [make()] });
    const next = make();
    change(next);
    await api('workspaces', { workspaces: [next] });
    const got = store.get('qlm_ws_ws_a');
    expect({ name: got.name, x: got.nodes[0].x, g: got.groups[0], e: got.edges[0] })
      .toEqual({ name: next.name, x: next.nodes[0].x, g: next.groups[0], e: next.edges[0] });
  });

  test('a failed board write is not remembered as written', () => {
    const doc = { workspaces: [board('ws_a')], rev: 1 };
    store.failWhen = (k) => k === 'qlm_ws_ws_a';
    expect(BS.write(doc)).toBe(false);
    store.failWhen = null;
    expect(BS.write(doc)).toBe(true);
    expect(store.get('qlm_ws_ws_a').nodes).toHaveLength(1);
  });

  test('storage full answers the text for the user and records save-fail', async () => {
    await api('workspaces', { workspaces: [board('ws_a')] });
    store.map.set('qlm_web_workspaces_full', '{}');
    store.failWhen = (k) => k.startsWith('qlm_ws_') || k === 'qlm_web_workspaces';
    const res = await api('workspaces', { workspaces: [board('ws_a', { name: 'changed' })] });
    expect(res).toEqual({ ok: false, error: '浏览器本地存储空间不足，画布未能保存。请到设置→图片保存清理图库、或删除部分图片节点/不用的画布后重试。（同步保存轻量绘馆快照失败）' });
    expect(crash.map((c) => c[0])).toContain('save-fail');
    expect(store.map.has('qlm_web_workspaces_full')).toBe(false);
  });

  test('a failed image conversion still saves the structure with a warning', async () => {
    BS.inject({ inlineToRefsForSave: async () => { throw new Error('cache down'); } });
    try {
      const res = await api('workspaces', { workspaces: [board('ws_a')] });
      expect(res).toEqual({ ok: true, rev: 1, warn: '图片本地缓存暂时不可用，已保存画布结构；图片可在存储恢复后重新载入' });
      BS.inject({ inlineToRefsForSave: async (set) => Object.assign(set, { __sanitizeFailed: true }) });
      expect(await api('workspaces', { workspaces: [board('ws_a')] })).toEqual({ ok: true, warn: '部分图片写入本地存储失败（空间或隐私模式），已保留画布结构', rev: 2 });
    } finally { BS.inject({ inlineToRefsForSave: null }); }
  });
});

describe('a page\'s write over another page\'s', () => {
  const pn = (id, text) => ({ id, type: 'prompt', x: 0, y: 0, data: { text } });
  const ws = (a, b, extra = {}) => ({ id: 'ws_a', name: 'A', nodes: [pn('a', a), pn('b', b)], edges: [], groups: [], ...extra });
  const texts = () => Object.fromEntries(BS.read(null).workspaces[0].nodes.map((n) => [n.id, n.data.text]));
  // the page read the board at revision 1
  async function readAt() {
    const first = await api('workspaces', { workspaces: [ws('alpha', 'beta')], activeId: 'ws_a' });
    return { rev: first.rev, boards: BS.read(null).workspaces };
  }

  test.each([
    ['another page changed node b since: its edit stays beside this page\'s', true, { a: 'mine', b: 'theirs' }],
    ['nobody wrote since: the page\'s list is written as it is', false, { a: 'mine', b: 'beta' }],
  ])('%s', async (_, other, want) => {
    const base = await readAt();
    if (other) await api('workspaces', { workspaces: [ws('alpha', 'theirs')], activeId: 'ws_a' });
    const r = await api('workspaces', { workspaces: [ws('mine', 'beta')], activeId: 'ws_a', base });
    expect(texts()).toEqual(want);
    expect(r).toMatchObject({ ok: true, merged: other });
    expect(Object.fromEntries(r.workspaces[0].nodes.map((n) => [n.id, n.data.text]))).toEqual(want);
  });

  test('a list composed before the page took in its previous write\'s answer neither drops what that write merged in nor brings back an undone edit', async () => {
    const base = await readAt();
    await api('workspaces', { workspaces: [ws('alpha', 'theirs')], activeId: 'ws_a' });
    // two writes of this page queued together, both composed on the base it read
    const [first, second] = await Promise.all([
      api('workspaces', { workspaces: [ws('A1', 'beta', { name: 'renamed' })], activeId: 'ws_a', base }),
      api('workspaces', { workspaces: [ws('alpha', 'beta', { name: 'renamed' })], activeId: 'ws_a', base }),
    ]);
    expect(first.merged).toBe(true);
    expect(second.ok).toBe(true);
    // the second list undid A1: that stands; the other page's b stays
    expect(texts()).toEqual({ a: 'alpha', b: 'theirs' });
    expect(BS.read(null).workspaces[0].name).toBe('renamed');
  });

  test.each([
    ['unchanged here, it stays deleted', false, ['ws_a']],
    ['changed here, it is written back', true, ['ws_a', 'ws_x']],
  ])('a board another page deleted for good: %s', async (_, changed, ids) => {
    await api('workspaces', { workspaces: [ws('alpha', 'beta'), board('ws_x')], activeId: 'ws_a' });
    const base = { rev: BS.read(null).rev, boards: BS.read(null).workspaces };
    BS.purgeIntent.add('ws_x');
    await api('workspaces', { workspaces: [ws('alpha', 'beta')], activeId: 'ws_a' });
    const x = base.boards.find((b) => b.id === 'ws_x');
    await api('workspaces', { workspaces: [ws('alpha', 'beta'), changed ? { ...x, name: 'edited' } : x], activeId: 'ws_a', base });
    expect(BS.read(null).workspaces.map((w) => w.id)).toEqual(ids);
  });

  test('a write without a base (a restore) is written as it is', async () => {
    await readAt();
    await api('workspaces', { workspaces: [ws('alpha', 'theirs')], activeId: 'ws_a' });
    const r = await api('workspaces', { workspaces: [ws('restored', 'restored')], activeId: 'ws_a' });
    expect(r).toEqual({ ok: true, rev: 3 });
    expect(texts()).toEqual({ a: 'restored', b: 'restored' });
  });
});

describe('one board\'s content written alone', () => {
  // the desktop: the file store takes boards as parts (kept here as text)
  let had;
  beforeEach(() => {
    had = globalThis.QLMStorageFile;
    globalThis.QLMStorageFile = { enabled: () => true, putBoard: (k, parts) => { if (store.failWhen && store.failWhen(k)) throw new Error('full'); store.map.set(k, globalThis.QLMBoardJournal.textOf(parts)); } };
  });
  afterEach(() => { globalThis.QLMStorageFile = had; });

  test('is its key only: the index and its revision stay for the next list write', async () => {
    await api('workspaces', { workspaces: [board('ws_a')], activeId: 'ws_a' });
    const index = store.map.get('qlm_web_workspaces');
    expect(BS.writeBoardContent(board('ws_a', { name: 'renamed', nodes: [] }))).toEqual({ ok: true });
    expect(store.get('qlm_ws_ws_a')).toMatchObject({ name: 'renamed', nodes: [] });
    expect(store.map.get('qlm_web_workspaces')).toBe(index);
    expect(await api('workspaces', { workspaces: [board('ws_a', { name: 'renamed', nodes: [] })], activeId: 'ws_a' })).toEqual({ ok: true, rev: 2 });
    expect(BS.writeBoardContent({ id: '../x' })).toEqual({ ok: false, error: '画板 id 无效' });
    store.failWhen = (k) => k === 'qlm_ws_ws_a';
    expect(BS.writeBoardContent(board('ws_a', { name: 'again' }))).toEqual({ ok: false, error: '画布写入失败' });
  });

  // The same node objects are written again and again while the user edits:
  // a change made in place, without a new object, is written all the same.
  test.each([
    ['a node moved in place (a drag before it commits)', (b) => { b.nodes[0].x = 40; }, (got) => got.nodes[0].x === 40],
    ['a data member replaced in place', (b) => { b.nodes[0].data.text = 'changed'; }, (got) => got.nodes[0].data.text === 'changed'],
    ['a member added to a node', (b) => { b.nodes[0].w = 300; }, (got) => got.nodes[0].w === 300],
    ['a member removed from the data', (b) => { delete b.nodes[0].data.text; }, (got) => !('text' in got.nodes[0].data)],
    ['an edge turned round in place', (b) => { b.edges[0].to = 'n0'; }, (got) => got.edges[0].to === 'n0'],
  ])('%s is written', (_n, change, check) => {
    const b = board('ws_a', { nodes: [{ id: 'n1', type: 'prompt', x: 0, y: 0, data: { text: 'hi' } }], edges: [{ id: 'e1', from: 'n1', to: 'n2' }] });
    expect(BS.writeBoardContent(b)).toEqual({ ok: true });
    change(b);
    expect(BS.writeBoardContent(b)).toEqual({ ok: true });
    expect(check(store.get('qlm_ws_ws_a'))).toBe(true);
  });

  test('through the service API it waits for the board writes queued before it and reads the board when its turn comes', async () => {
    let release;
    const blocking = new Promise((r) => { release = r; });
    BS.inject({ inlineToRefsForSave: async (set) => { await blocking; return set; } });
    try {
      const listWrite = api('workspaces', { workspaces: [board('ws_a', { name: 'from the list' })], activeId: 'ws_a' });
      const read = vi.fn(() => board('ws_a', { name: 'as it is now' }));
      const quick = globalThis.QLMServiceApi.writeBoardNow(read);
      await new Promise((r) => setTimeout(r, 5));
      expect(read).not.toHaveBeenCalled();
      release();
      expect(await listWrite).toMatchObject({ ok: true });
      expect(await quick).toEqual({ ok: true });
      expect(read).toHaveBeenCalledTimes(1);
      expect(store.get('qlm_ws_ws_a').name).toBe('as it is now');
      expect(await globalThis.QLMServiceApi.writeBoardNow(() => null)).toEqual({ ok: true, skipped: true });
    } finally { BS.inject({ inlineToRefsForSave: null }); }
  });
});

// Both editions: the browser's board keys, and the desktop's file store that
// takes boards as parts (kept here as their text).
const EDITIONS = [
  ['browser', () => null],
  ['desktop', () => ({ enabled: () => true, putBoard: (k, parts) => { if (store.failWhen && store.failWhen(k)) throw new Error('full'); store.map.set(k, globalThis.QLMBoardJournal.textOf(parts)); } })],
];
function withEdition(make) {
  let had;
  beforeEach(() => { had = globalThis.QLMStorageFile; const F = make(); if (F) globalThis.QLMStorageFile = F; else delete globalThis.QLMStorageFile; });
  afterEach(() => { globalThis.QLMStorageFile = had; });
}
const boardKeysWritten = (spy) => spy.mock.calls.map(([k]) => k).filter((k) => k.startsWith('qlm_ws_'));
// A new start of the page over the same store: nothing this page remembers.
const restart = () => BS.resetForTests();

describe.each(EDITIONS)('the first save after a start (%s)', (_ed, make) => {
  withEdition(make);
  const nodeA = () => ({ id: 'n1', type: 'prompt', x: 0, y: 0, data: { text: 'hi', note: undefined } });
  const boardA = (extra = {}) => board('ws_a', { nodes: [nodeA()], category: 'cats', lastUsed: 5, ...extra });
  const spyPuts = () => {
    const set = vi.spyOn(store, 'set');
    const F = globalThis.QLMStorageFile;
    const put = F ? vi.spyOn(F, 'putBoard') : null;
    return () => [...boardKeysWritten(set), ...(put ? put.mock.calls.map(([k]) => k) : [])];
  };

  test('rewrites no unchanged board, whatever the index fields say, and writes the index', async () => {
    await api('workspaces', { workspaces: [boardA(), board('ws_b')], activeId: 'ws_a' });
    const stored = store.map.get('qlm_ws_ws_a');
    restart();
    const written = spyPuts();
    // opening a board moves its lastUsed; its category is the library's
    const r = await api('workspaces', { workspaces: [boardA({ lastUsed: 99, category: 'dogs' }), board('ws_b')], activeId: 'ws_b' });
    expect(r.ok).toBe(true);
    expect(written()).toEqual([]);
    expect(store.map.get('qlm_ws_ws_a')).toBe(stored);
    const idx = store.get('qlm_web_workspaces');
    expect({ rev: idx.rev, activeId: idx.activeId, a: idx.workspaces[0] }).toMatchObject({ rev: 2, activeId: 'ws_b', a: { category: 'dogs', lastUsed: 99 } });
    expect(BS.read(null).workspaces[0]).toMatchObject({ category: 'dogs', lastUsed: 99 });
  });

  test.each([
    ['a node\'s text', (b) => { b.nodes[0].data.text = 'changed'; }],
    ['a member the store kept undefined takes a value', (b) => { b.nodes[0].data.note = 'now'; }],
    ['the name', (b) => { b.name = 'New'; }],
    ['starred', (b) => { b.starred = true; }],
    ['deleted', (b) => { b.deleted = true; }],
    ['a node added', (b) => { b.nodes.push({ id: 'n2', type: 'prompt', x: 9, y: 9, data: {} }); }],
  ])('a board changed since (%s) is written', async (_n, change) => {
    await api('workspaces', { workspaces: [boardA(), board('ws_b')], activeId: 'ws_a' });
    restart();
    const written = spyPuts();
    const next = boardA();
    change(next);
    await api('workspaces', { workspaces: [next, board('ws_b')], activeId: 'ws_a' });
    expect(new Set(written())).toEqual(new Set(['qlm_ws_ws_a']));
    const got = store.get('qlm_ws_ws_a');
    expect({ name: got.name, starred: got.starred, deleted: got.deleted, nodes: got.nodes })
      .toEqual(JSON.parse(JSON.stringify({ name: next.name, starred: !!next.starred, deleted: !!next.deleted, nodes: next.nodes })));
  });

  test('a board whose write failed is written by the next save', async () => {
    await api('workspaces', { workspaces: [boardA()], activeId: 'ws_a' });
    restart();
    store.failWhen = (k) => k === 'qlm_ws_ws_a';
    expect((await api('workspaces', { workspaces: [boardA({ name: 'New' })], activeId: 'ws_a' })).ok).toBe(false);
    store.failWhen = null;
    expect((await api('workspaces', { workspaces: [boardA({ name: 'New' })], activeId: 'ws_a' })).ok).toBe(true);
    expect(store.get('qlm_ws_ws_a').name).toBe('New');
  });
});

// What this page wrote last no longer tells what a key holds once another
// page wrote it: this page's board, back to what it wrote before, is
// written over the other page's.
describe.each(EDITIONS)('a board another page wrote meanwhile (%s)', (_ed, make) => {
  withEdition(make);
  const mine = () => board('ws_a', { name: 'mine' });
  const theirs = board('ws_a', { name: 'theirs' });
  test.each([
    ['its list write (the revision moved)', () => {
      store.set('qlm_ws_ws_a', theirs);
      const idx = store.get('qlm_web_workspaces');
      store.set('qlm_web_workspaces', { ...idx, rev: idx.rev + 1 });
    }],
    ['its write of that board alone, seen as a storage event', () => {
      store.set('qlm_ws_ws_a', theirs);
      window.dispatchEvent(new StorageEvent('storage', { key: 'qlm_ws_ws_a' }));
    }],
    ['the whole storage cleared and written again, seen as a storage event', () => {
      store.set('qlm_ws_ws_a', theirs);
      window.dispatchEvent(new StorageEvent('storage', { key: null }));
    }],
  ])('through %s', async (_n, otherWrites) => {
    await api('workspaces', { workspaces: [mine()], activeId: 'ws_a' });
    otherWrites();
    await api('workspaces', { workspaces: [mine()], activeId: 'ws_a' });
    expect(store.get('qlm_ws_ws_a').name).toBe('mine');
    // the quick write of the open board alone likewise
    otherWrites();
    expect(BS.writeBoardContent(mine())).toEqual({ ok: true });
    expect(store.get('qlm_ws_ws_a').name).toBe('mine');
  });
});

// In the browser a board is not written again while its write signature is
// the one last written: boards that store differently must never share one,
// or the later edit is taken for no change and lost.
describe('a board written again after an edit that reads alike (browser)', () => {
  const node = (data, extra = {}) => ({ id: 'n1', type: 'prompt', x: 0, y: 0, data, ...extra });
  test.each([
    ['one text holding what two members read as', { nodes: [node({ a: 'x,b=y' })] }, { nodes: [node({ a: 'x', b: 'y' })] }],
    ['the text "5" and the number 5', { nodes: [node({ seed: '5' })] }, { nodes: [node({ seed: 5 })] }],
    ['the text "true" and true', { nodes: [node({ on: 'true' })] }, { nodes: [node({ on: true })] }],
    ['a size not given and a size of 0', { nodes: [node({}, { w: undefined })] }, { nodes: [node({}, { w: 0 })] }],
    ['a position that is not a number and 0', { nodes: [node({}, { x: 'left' })] }, { nodes: [node({}, { x: 0 })] }],
    ['ids that run into each other', { edges: [{ id: 'e1', from: 'a>b', to: 'c' }] }, { edges: [{ id: 'e1', from: 'a', to: 'b>c' }] }],
    ['a group member list that joins alike', { groups: [{ id: 'g1', name: 'G', memberIds: ['a+b'], pad: 0 }] }, { groups: [{ id: 'g1', name: 'G', memberIds: ['a', 'b'], pad: 0 }] }],
  ])('%s', async (_n, first, second) => {
    await api('workspaces', { workspaces: [board('ws_a', first)], activeId: 'ws_a' });
    await api('workspaces', { workspaces: [board('ws_a', second)], activeId: 'ws_a' });
    const got = store.get('qlm_ws_ws_a');
    const want = JSON.parse(JSON.stringify(board('ws_a', second)));
    for (const k of ['nodes', 'edges', 'groups']) if (want[k].length) expect(got[k]).toEqual(want[k]);
  });
});

describe('purging boards', () => {
  // The memory store lists its keys, as the page storage does.
  const keyed = () => { store.keys = () => Array.from(store.map.keys()); };

  test('three boards purged together: one write, their keys and copies gone, a broken index brings none back', async () => {
    keyed();
    await api('workspaces', { workspaces: ['ws_a', 'ws_b', 'ws_c', 'ws_d'].map((id) => board(id)) });
    store.set('qlm_web_workspaces_legacy', { workspaces: [board('ws_b'), board('ws_a')] });
    store.set('qlm_web_workspaces_full', { workspaces: [board('ws_c', { lastUsed: 9e12 })] });
    const rev = BS.read(null).rev;
    for (const id of ['ws_b', 'ws_c', 'ws_d']) BS.purgeIntent.add(id);
    const res = await api('workspaces', { workspaces: [board('ws_a')] });
    expect(res).toMatchObject({ ok: true, rev: rev + 1 });
    expect(BS.read(null).workspaces.map((w) => w.id)).toEqual(['ws_a']);
    for (const id of ['ws_b', 'ws_c', 'ws_d']) expect(store.map.has('qlm_ws_' + id)).toBe(false);
    expect(BS.purgeIntent.size).toBe(0);
    // the recovery reads board keys and the older copies: only ws_a is left there
    store.map.set('qlm_web_workspaces', '{');
    expect(BS.read(null).workspaces.map((w) => w.id)).toEqual(['ws_a']);
  });

  test('a failed list write removes no key and keeps the intent; a board purged after the list was made stays intended', async () => {
    keyed();
    await api('workspaces', { workspaces: [board('ws_a'), board('ws_b'), board('ws_c')] });
    BS.purgeIntent.add('ws_b');
    store.failWhen = (k) => k === 'qlm_web_workspaces';
    const failed = await api('workspaces', { workspaces: [board('ws_a', { name: 'x' }), board('ws_c')] });
    expect(failed.ok).toBe(false);
    expect(store.map.has('qlm_ws_ws_b')).toBe(true);
    expect(BS.purgeIntent.has('ws_b')).toBe(true);
    store.failWhen = null;
    // ws_c is purged while a list that still holds it is written: only ws_b goes
    BS.purgeIntent.add('ws_c');
    expect((await api('workspaces', { workspaces: [board('ws_a'), board('ws_c')] })).ok).toBe(true);
    expect(store.map.has('qlm_ws_ws_b')).toBe(false);
    expect(store.map.has('qlm_ws_ws_c')).toBe(true);
    expect([...BS.purgeIntent]).toEqual(['ws_c']);
    // the write that drops it: not put back by the union guard, its key removed
    expect((await api('workspaces', { workspaces: [board('ws_a')] })).ok).toBe(true);
    expect(BS.read(null).workspaces.map((w) => w.id)).toEqual(['ws_a']);
    expect(store.map.has('qlm_ws_ws_c')).toBe(false);
  });
});

describe('reading the store', () => {
  test('a board with nodes but no key is taken alone from the full copy', () => {
    store.set('qlm_web_workspaces', { schemaVersion: 1, store: 'ws-keys', activeId: 'ws_a', rev: 4, workspaces: [
      { id: 'ws_a', name: 'A', nodeCount: 1 }, { id: 'ws_b', name: 'B', nodeCount: 3, category: 'x' },
    ] });
    store.set('qlm_ws_ws_a', board('ws_a', { name: 'A current' }));
    store.set('qlm_web_workspaces_full', { workspaces: [board('ws_a', { name: 'A stale' }), board('ws_b', { name: 'B old' })] });
    const doc = BS.read(null);
    expect(doc.workspaces.map((w) => w.name)).toEqual(['A current', 'B old']);
    expect(doc.workspaces[1].category).toBe('x');
    expect(doc.rev).toBe(4);
  });

  test('board ids from any source are checked before they become keys', async () => {
    store.set('qlm_web_workspaces', { store: 'ws-keys', rev: 1, workspaces: [{ id: '../../etc', nodeCount: 0 }, { id: 'ws_ok' }] });
    expect(BS.read(null).workspaces.map((w) => w.id)).toEqual(['ws_ok']);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const res = await api('workspaces', { workspaces: [board('a/b'), board('x'.repeat(129)), board('ok-1_A')] });
    expect(res.ok).toBe(true);
    expect(Array.from(store.map.keys()).filter((k) => k.startsWith('qlm_ws_')).sort()).toEqual(['qlm_ws_ok-1_A', 'qlm_ws_ws_ok']);
    expect(warn).toHaveBeenCalled();
  });

  test('an older single-key document is split into board keys', () => {
    store.set('qlm_web_workspaces', { activeId: 'ws_a', rev: 2, workspaces: [board('ws_a')] });
    const doc = BS.read(null);
    expect(doc.workspaces[0].nodes).toHaveLength(1);
    expect(store.get('qlm_web_workspaces').store).toBe('ws-keys');
    expect(store.get('qlm_web_workspaces_legacy').workspaces).toHaveLength(1);
  });
});

describe('image sweep', () => {
  test('never deletes an image that a board, gallery entry, clipboard record or history names', async () => {
    const keys = ['imgblob_board_1', 'imgblob_clip_1', 'imgblob_hist_1', 'ref_hist_2', 'imgblob_group_1', 'out_g1', 'out_orig_g1', 'ref_n1_data_1', 'out_orig_gen_7_7.png', 'imgblob_orphan_1', 'ref_orphan_1', 'out_orphan', 'other_key'];
    const idb = fakeIdb(keys);
    // an undo step may hold a node with an older stored reference that the
    // board no longer names: undoing must find its bytes
    BS.inject({ IDB: idb, historyValues: () => [{ nodes: [{ data: { data: { __blob: 'imgblob_hist_1' } } }, { data: { data: { __idb: 'ref_hist_2' } } }] }] });
    store.set('qlm_web_outputs', [{ name: 'g1', idb: 'out_g1', origIdb: 'out_orig_g1' }]);
    store.set('qlm_clipboard', { app: 'orvelle', type: 'qlm-clipboard', at: Date.now(), nodes: [{ data: { data: { __blob: 'imgblob_clip_1' } } }] });
    store.set('qlm_web_groups', [{ id: 'gr', nodes: [{ data: { data: { __blob: 'imgblob_group_1' } } }] }]);
    // a result's kept original, named by its item while the gallery no longer lists it
    const kept = { id: 'g', type: 'gen', data: { result: [{ promptId: 'p', vi: 0, at: 1, items: [{ ok: true, url: 'https://x/7.png', idb: 'out_orig_gen_7_7.png' }] }] } };
    const doc = { workspaces: [board('ws_a', { nodes: [{ id: 'n1', type: 'ref', data: { data: { __blob: 'imgblob_board_1' }, old: { __idb: 'ref_n1_data_1' } } }, kept] })] };
    await BS.imageSweep(doc);
    expect(Array.from(idb.map.keys()).sort()).toEqual(keys.filter((k) => !k.includes('orphan')).sort());
  });

  // Undo snapshots share most of their values: each value is walked once,
  // and a name deep below a shared value, on a node itself, in a member
  // beside the nodes or behind a value that refers to itself still counts.
  test.each([
    ['deep below a value two snapshots share', (shared) => [{ nodes: [{ id: 'a', data: { x: shared } }] }, { nodes: [{ id: 'a', data: { y: [shared] } }] }]],
    ['on a snapshot\'s node itself', () => [{ nodes: [{ id: 'a', data: {}, img: { __blob: 'imgblob_deep_1' } }] }]],
    ['in a member beside the nodes', () => [{ nodes: [], extra: [{ z: { __blob: 'imgblob_deep_1' } }] }]],
    ['behind a value that refers to itself', () => { const o = { __blob: 'imgblob_deep_1' }; o.self = o; return [{ nodes: [{ id: 'a', data: { o } }] }, { nodes: [{ id: 'b', data: { o } }] }]; }],
    ['in a snapshot that is not a board', () => [[{ deep: { __blob: 'imgblob_deep_1' } }]]],
  ])('a history naming an image %s keeps it', async (_n, history) => {
    const shared = { level: { more: [{ again: { __blob: 'imgblob_deep_1' } }] } };
    const idb = fakeIdb(['imgblob_deep_1', 'imgblob_orphan_9']);
    BS.inject({ IDB: idb, historyValues: () => history(shared) });
    await BS.imageSweep({ workspaces: [board('ws_a')] });
    expect(Array.from(idb.map.keys())).toEqual(['imgblob_deep_1']);
  });

  test('an expired clipboard no longer protects, the sweep runs at most every 30 s, and an unreadable source stops it', async () => {
    const idb = fakeIdb(['imgblob_clip_1']);
    BS.inject({ IDB: idb, historyValues: () => [] });
    store.set('qlm_clipboard', { app: 'orvelle', type: 'qlm-clipboard', at: Date.now() - 700000, nodes: [{ data: { d: { __blob: 'imgblob_clip_1' } } }] });
    const failing = Object.assign(memoryStore(), { result: { get: () => ({ ok: false }) } });
    BS.inject({ appKeyStore: failing });
    await BS.imageSweep({ workspaces: [] });
    expect(idb.map.size).toBe(1);
    BS.inject({ appKeyStore: store });
    await BS.imageSweep({ workspaces: [] });
    expect(idb.map.size).toBe(0);
    idb.map.set('imgblob_late_1', new Blob(['y']));
    await BS.imageSweep({ workspaces: [] });
    expect(idb.map.size).toBe(1);
    store.set('qlm_web_workspaces', { store: 'ws-keys', rev: 1, workspaces: [{ id: 'ws_a' }] });
    await expect(BS.reclaimOrphanImages()).resolves.toBe(true);
    expect(idb.map.size).toBe(0);
    store.map.clear();
    await expect(BS.reclaimOrphanImages()).rejects.toThrow('读不到画布数据，已中止（避免误删）');
  });
});

describe('the first image sweep after a start', () => {
  afterEach(() => { vi.useRealTimers(); });
  test('is not run by the open\'s save but soon after in the board queue, and saves sweep again later; a named image stays', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    const idb = fakeIdb(['imgblob_kept_1', 'imgblob_orphan_1']);
    BS.resetForTests();
    BS.inject({ appKeyStore: store, IDB: idb, historyValues: () => [] });
    const listed = vi.spyOn(idb, 'keys');
    const named = board('ws_a', { nodes: [{ id: 'n1', type: 'ref', x: 0, y: 0, data: { data: { __blob: 'imgblob_kept_1' } } }] });
    expect((await api('workspaces', { workspaces: [named], activeId: 'ws_a' })).ok).toBe(true);
    expect(listed).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(10000);
    expect(Array.from(idb.map.keys())).toEqual(['imgblob_kept_1']);
    idb.map.set('imgblob_orphan_2', new Blob(['y']));
    await vi.advanceTimersByTimeAsync(30000);
    expect((await api('workspaces', { workspaces: [named], activeId: 'ws_a' })).ok).toBe(true);
    expect(Array.from(idb.map.keys())).toEqual(['imgblob_kept_1']);
  });
});

describe('the image sweep keeps what it cannot rule out', () => {
  const gallery = ['out_gen_1_2.png', 'out_orig_gen_1_2.png'];
  test('a listed gallery entry keeps both stored copies by name before it names them', async () => {
    const idb = fakeIdb([...gallery, 'out_gen_9_9.png', 'out_orig_gen_9_9.png']);
    BS.inject({ IDB: idb, historyValues: () => [] });
    store.set('qlm_web_outputs', [{ name: 'gen_1_2.png', url: 'https://x/1.png', mtime: 1 }, { name: '../qlm_web_cfg', url: 'x' }]);
    await BS.imageSweep({ workspaces: [] });
    expect(Array.from(idb.map.keys()).sort()).toEqual(gallery);
  });

  test.each([
    ['a gallery value that is not a list', () => store.set('qlm_web_outputs', { name: 'gen_1_2.png' }), {}],
    ['a clipboard value that is not a record', () => store.set('qlm_clipboard', 'imgblob_a_1'), {}],
    ['a node-group value that is not a list', () => store.set('qlm_web_groups', { groups: [] }), {}],
    ['no history and session hook', () => {}, { historyValues: null }],
    ['a history hook that answers no list', () => {}, { historyValues: () => 5 }],
    ['a board document without a board list', () => {}, {}, { rev: 1 }],
  ])('%s: nothing is deleted', async (_what, arrange, deps, doc = { workspaces: [] }) => {
    const idb = fakeIdb(['imgblob_a_1', 'out_gen_5_5.png', 'ref_n_1']);
    BS.inject({ IDB: idb, historyValues: () => [], ...deps });
    arrange();
    await BS.imageSweep(doc);
    expect(idb.map.size).toBe(3);
    // The same store with well-formed sources is swept.
    store.map.clear();
    BS.inject({ historyValues: () => [] });
    BS.resetForTests();
    BS.inject({ appKeyStore: store, IDB: idb, historyValues: () => [] });
    await BS.imageSweep({ workspaces: [] });
    expect(idb.map.size).toBe(0);
  });
});

describe('loaded boards', () => {
  test('eviction keeps open sessions; a seventh load within 60 s pauses sync once', async () => {
    const pause = vi.fn();
    BS.inject({ sessionIds: () => ['ws_s'], pauseSync: pause });
    const s = board('ws_s');
    await BS.loadBoard(s, []);
    await BS.loadBoard(board('ws_a'), []);
    await BS.loadBoard(board('ws_b'), []);
    expect(BS.loadedBoards.map((b) => b.id)).toEqual(['ws_s', 'ws_b']);
    for (let i = 0; i < 7; i += 1) await BS.loadBoard(s, []);
    expect(pause).toHaveBeenCalledTimes(1);
    expect(crash.filter((c) => c[0] === 'sync-loop')).toHaveLength(1);
    expect(crash.find((c) => c[0] === 'sync-loop')[1].message).toBe('同一画板 60 秒内被加载 7 次，已暂停自动同步');
  });
});

describe('service API', () => {
  test('unknown names and the read-only graph', async () => {
    expect(await api('bogus')).toEqual({ ok: false, error: '未知操作：bogus' });
    expect(await api('bogus', { a: 1 })).toEqual({ ok: false, error: '未知操作：bogus' });
    expect(await api('graph', { a: 1 })).toEqual({ ok: true });
    expect(await api('graph')).toEqual({ graph: null });
  });

  test('a failed generation answers one failure with its type, keys masked', async () => {
    const tag = (msg, t) => Object.assign(new Error(msg), { qlmType: t });
    globalThis.QLMGenerationClient = { generate: vi.fn()
      .mockRejectedValueOnce(tag('生成已取消', 'cancel'))
      .mockRejectedValueOnce(tag('GET https://s/x?key=sk-secret-1 超时', 'hard-timeout'))
      .mockRejectedValueOnce(new Error('plain')) };
    try {
      expect(await api('generate', {})).toEqual([{ ok: false, error: '生成已取消', errorType: 'cancel' }]);
      expect(await api('generate', {})).toEqual([{ ok: false, error: 'GET https://s/x?key=*** 超时', errorType: 'hard-timeout' }]);
      expect(await api('generate', {})).toEqual([{ ok: false, error: 'plain', errorType: 'unknown' }]);
    } finally { delete globalThis.QLMGenerationClient; }
  });

  test('layer failures carry their type; language-model rejections pass through', async () => {
    globalThis.QLMServiceApi.inject({
      decomposeLayers: async () => { throw Object.assign(new Error('x'), { qlmType: 'timeout' }); },
      layerUserText: () => '分层请求超时',
      llm: async () => { throw new Error('润色失败：所有渠道/地址均不可用'); },
    });
    try {
      expect(await api('decomposeLayers', {})).toEqual([{ ok: false, error: '分层请求超时', errorType: 'timeout' }]);
      await expect(api('llm', {})).rejects.toThrow('润色失败：所有渠道/地址均不可用');
    } finally { globalThis.QLMServiceApi.inject({ decomposeLayers: null, layerUserText: null, llm: null }); }
  });

  test('prompts round trip and a full store', async () => {
    expect(await api('prompts')).toEqual({ prompts: [] });
    expect(await api('prompts', { prompts: [{ id: 'p' }] })).toEqual({ ok: true });
    expect(await api('prompts')).toEqual({ prompts: [{ id: 'p' }] });
    store.failWhen = () => true;
    expect(await api('prompts', { prompts: [] })).toEqual({ ok: false, error: '提示词库保存失败：浏览器本地存储空间不足。' });
  });

  test('a queued write that throws rejects its caller and the queue goes on', async () => {
    const q = globalThis.QLMServiceApi.createQueue();
    const order = [];
    const a = q.submit(() => { throw new Error('sync throw'); });
    const b = q.submit(async () => { order.push('b'); return 2; });
    await expect(a).rejects.toThrow('sync throw');
    await expect(b).resolves.toBe(2);
    expect(order).toEqual(['b']);
  });
});
