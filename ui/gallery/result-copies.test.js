import { describe, test, expect, beforeAll, afterAll, beforeEach, vi } from 'vitest';
import { startFakeServices } from '../../e2e/fake-services/server.mjs';
import './outputs-store.js';
import './outputs.js';
import './gallery-audit.js';
import '../storage/file-store-codec.js';
import { QLMResultCopies as RC } from './result-copies.js';
import { galleryBackend, GALLERY_KEY } from '../test-fakes/gallery-backend.js';

const KEY = GALLERY_KEY;

// the page's gallery over one page's stores
const newGallery = (b, extra = {}) => globalThis.QLMGalleryOutputs.create({
  storeSettings: { local: b.local, indexedDb: b.idb }, local: b.plainLocal, images: b.idb,
  getConfig: () => ({ outputsRetention: { maxDays: 0, maxFiles: 0 } }),
  compress: async (d) => 'data:image/jpeg;base64,' + 'A'.repeat(40) + d.length,
  ...extra,
});

let fake;
beforeAll(async () => { fake = await startFakeServices({ services: [{ prefix: '/a', key: 'k', imageSize: [8, 4] }] }); });
afterAll(() => fake.close());

// a fresh address of the fake image service
async function newImage() {
  const res = await fetch(fake.base('/a') + '/images/generations', {
    method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer k' },
    body: JSON.stringify({ model: 'gpt-image-2', prompt: 'x', n: 1, response_format: 'url' }),
  });
  return (await res.json()).data[0].url;
}

const item = (url, extra = {}) => ({ ok: true, url, width: 8, height: 4, ...extra });
const entry = (at, items, extra = {}) => ({ promptId: 'p', vi: 0, label: 'a cat', taskTitle: '', at, items, ...extra });
const genNode = (id, result) => ({ id, type: 'gen', x: 0, y: 0, data: { result } });

describe('which items lack a local copy, and how a copy is named', () => {
  test.each([
    ['an address without a key', item('https://x/1.png'), true],
    ['an upper-case scheme', item('HTTPS://x/1.png'), true],
    ['a key already', item('https://x/1.png', { idb: 'out_orig_gen_1_1.png' }), false],
    ['a failed item', { ok: false, url: 'https://x/1.png', error: 'x' }, false],
    ['inline data', item('data:image/png;base64,AAAA'), false],
    ['no address', { ok: true }, false],
    ['not a record', 'https://x/1.png', false],
  ])('%s', (_, it, want) => {
    expect(RC.needsCopy(it)).toBe(want);
  });

  test('linkNode names the key of each address without one, keeps everything else and the job of an item', () => {
    const job = { t: { id: 'p' } };
    const a = item('https://x/a.png');
    Object.defineProperty(a, 'job', { value: job, enumerable: false });
    const keyed = item('https://x/b.png', { idb: 'out_orig_old' });
    const node = genNode('g', [entry(1, [a, keyed, { ok: false, error: 'no' }]), entry(2, [item('https://x/c.png')], { vi: 1 })]);
    const keys = new Map([['https://x/a.png', 'out_orig_A'], ['https://x/b.png', 'out_orig_B']]);
    const next = RC.linkNode(node, keys);
    expect(next.data.result[0].items).toEqual([{ ...a, idb: 'out_orig_A' }, keyed, { ok: false, error: 'no' }]);
    expect(next.data.result[0].items[0].job).toBe(job);
    expect(next.data.result[1]).toBe(node.data.result[1]);
    // nothing to name: the same node
    expect(RC.linkNode(node, new Map([['https://x/z.png', 'k']]))).toBe(node);
    expect(RC.linkNode({ id: 'p', type: 'prompt', data: { text: 'x' } }, keys).data.text).toBe('x');
  });

  test('lacking lists each address once across boards, fresh when any entry holding it is recent', () => {
    const boards = [
      { id: 'b1', name: '绘馆 1', nodes: [genNode('g', [entry(100, [item('https://x/old.png')]), entry(500, [item('https://x/new.png'), item('https://x/kept.png', { idb: 'k' })], { label: '' })])] },
      { id: 'b2', name: '绘馆 2', nodes: [genNode('g2', [entry(600, [item('https://x/new.png')], { label: 'dog' })]), { id: 'p', type: 'prompt', data: {} }] },
      { id: 'b3', name: 'x', nodes: null },
    ];
    expect(RC.lacking(boards, 400)).toEqual([
      { url: 'https://x/old.png', fresh: false, label: 'a cat', width: 8, height: 4, names: ['绘馆 1 · a cat'], boards: ['b1'] },
      { url: 'https://x/new.png', fresh: true, label: '', width: 8, height: 4, names: ['绘馆 1 · 结果', '绘馆 2 · dog'], boards: ['b1', 'b2'] },
    ]);
  });
});

describe('a result keeps its local copy before it is shown', () => {
  let b;
  let gal;
  let keeper;
  let claimed;
  beforeEach(() => {
    fake.reset();
    b = galleryBackend();
    gal = newGallery(b);
    claimed = new WeakSet();
    keeper = RC.createKeeper({
      gallery: () => gal,
      claim: (e) => { if (claimed.has(e)) return false; claimed.add(e); return true; },
    });
  });

  test('a quick copy: the item names the stored original when keepFirst answers, the display copy follows the show; the address is fetched once', async () => {
    const url = await newImage();
    const e = entry(1, [item(url)]);
    let showNow;
    const shown = new Promise((r) => { showNow = r; });
    expect(await keeper.keepFirst(e, { maxMs: 30000, shown })).toBe(true);
    const [g] = b.index();
    expect(e.items[0].idb).toBe('out_orig_' + g.name);
    expect(g).toMatchObject({ url, w: 8, h: 4, label: 'a cat', orig: 'ok', origIdb: 'out_orig_' + g.name });
    expect(b.images.get(e.items[0].idb)).toMatch(/^data:image\/png;base64,iVBORw0KGgo/);
    expect(b.images.has('out_' + g.name)).toBe(false);
    showNow();
    await vi.waitFor(() => expect(b.images.get('out_' + g.name)).toMatch(/^data:image\/jpeg/));
    expect(fake.imageRequests(url)).toHaveLength(1);
    // an entry archived elsewhere already is not archived a second time; one
    // whose items name their keys has nothing left to keep
    const other = entry(2, [item(url)]);
    claimed.add(other);
    expect(await keeper.keepFirst(other, { maxMs: 30000 })).toBe(false);
    expect(await keeper.keepFirst(e, { maxMs: 30000 })).toBe(true);
    expect(b.index()).toHaveLength(1);
  });

  test('a slow image host: the result is not held past the bound, and its key comes later through onLate', async () => {
    const url = await newImage();
    fake.holdImages();
    const e = entry(1, [item(url)]);
    const late = vi.fn();
    const got = await keeper.keepFirst(e, { maxMs: 50, onLate: late });
    expect(got).toBe(false);
    expect(e.items[0].idb).toBeUndefined();
    fake.releaseImages();
    await vi.waitFor(() => expect(late).toHaveBeenCalledTimes(1), { timeout: 20000 });
    const [g] = b.index();
    expect([...late.mock.calls[0][0]]).toEqual([[url, 'out_orig_' + g.name]]);
    expect(e.items[0].idb).toBeUndefined();
    expect(fake.imageRequests(url)).toHaveLength(1);
  });

  test('an address that does not answer: shown without a key, the gallery says its original is missing, nothing fetched twice', async () => {
    const url = await newImage();
    fake.expireImages([url]);
    const e = entry(1, [item(url)]);
    expect(await keeper.keepFirst(e, { maxMs: 30000 })).toBe(false);
    expect(e.items[0].idb).toBeUndefined();
    await vi.waitFor(() => expect(b.index()[0]).toMatchObject({ url, orig: 'missing' }));
    expect(b.index()[0].origIdb).toBeUndefined();
    expect(fake.imageRequests(url)).toHaveLength(1);
  });

  test('without a gallery nothing is claimed, so the usual archive still runs', async () => {
    const k = RC.createKeeper({ gallery: () => null, claim: () => { throw new Error('claimed'); } });
    expect(await k.keepFirst(entry(1, [item('https://x/1.png')]))).toBe(false);
    expect(await k.keepFirst(entry(1, [{ ok: false, error: 'x' }]))).toBe(true);
  });
});

describe('the start keeps what a kill cut off', () => {
  let b;
  let gal;
  let store;
  let boards;
  let notices;
  let logs;
  const deps = (extra = {}) => ({
    gallery: () => gal,
    boards: () => boards,
    hasImage: async (k) => b.images.has(k),
    update: (id, fn) => { boards = boards.map((w) => (w.id === id ? { ...w, nodes: w.nodes.map(fn) } : w)); },
    get: (k, d) => (store.has(k) ? store.get(k) : d),
    set: (k, v) => { store.set(k, v); },
    notice: (type, text) => notices.push([type, text]),
    log: (line) => logs.push(line),
    wLog: (kind, msg, detail) => logs.push([kind, msg, detail]),
    pause: () => Promise.resolve(),
    ...extra,
  });
  const itemsOf = (boardId) => boards.find((w) => w.id === boardId).nodes.flatMap((n) => (n.data && n.data.result ? n.data.result.flatMap((e) => e.items) : []));
  beforeEach(() => {
    fake.reset();
    b = galleryBackend();
    gal = newGallery(b);
    store = new Map([[RC.SINCE_KEY, 1000]]);
    notices = [];
    logs = [];
  });

  test('recent items are fetched once each and archived, stored ones linked, old ones left, gone ones named and remembered', async () => {
    const [fresh, shared, gone, old, inGallery, halfKept] = await Promise.all([1, 2, 3, 4, 5, 6].map(() => newImage()));
    // the gallery holds one with its original and one whose original a kill cut off
    b.kv.set(KEY, JSON.stringify([
      { name: 'gen_1_1.png', url: inGallery, mtime: 1, origIdb: 'out_orig_gen_1_1.png', orig: 'ok' },
      { name: 'gen_2_2.png', url: halfKept, mtime: 2, w: 8, h: 4 },
    ]));
    b.images.set('out_orig_gen_1_1.png', 'data:image/png;base64,AAAA');
    fake.expireImages([gone]);
    boards = [
      { id: 'b1', name: '绘馆 1', nodes: [genNode('g', [entry(2000, [item(fresh)]), entry(2000, [item(shared)], { vi: 1 }), entry(500, [item(old)], { vi: 2 }), entry(500, [item(inGallery)], { vi: 3 })])] },
      { id: 'b2', name: '绘馆 2', nodes: [genNode('g', [entry(3000, [item(shared)]), entry(3000, [item(gone)], { vi: 1, label: '狗' }), entry(3000, [item(halfKept)], { vi: 2 })])] },
    ];
    const r = await RC.catchUp(deps({ now: () => 9000 }));
    expect(r).toMatchObject({ linked: 1, kept: 3 });
    expect(r.failed).toEqual([{ url: gone, gone: true, names: ['绘馆 2 · 狗'] }]);

    const index = b.index();
    const nameOf = (u) => index.filter((e) => e.url === u).map((e) => e.name);
    // every recent address kept under one gallery entry; the half-kept entry got its original
    for (const u of [fresh, shared]) expect(nameOf(u)).toHaveLength(1);
    expect(nameOf(halfKept)).toEqual(['gen_2_2.png']);
    expect(index.find((e) => e.name === 'gen_2_2.png')).toMatchObject({ orig: 'ok', origIdb: 'out_orig_gen_2_2.png', idb: 'out_gen_2_2.png' });
    expect(nameOf(gone)).toEqual([]);
    const keyOf = (u) => 'out_orig_' + index.find((e) => e.url === u).name;
    expect(itemsOf('b1').map((it) => it.idb)).toEqual([keyOf(fresh), keyOf(shared), undefined, 'out_orig_gen_1_1.png']);
    expect(itemsOf('b2').map((it) => it.idb)).toEqual([keyOf(shared), undefined, 'out_orig_gen_2_2.png']);
    for (const u of [fresh, shared, halfKept]) expect(b.images.get(keyOf(u))).toMatch(/^data:image\/png;base64,iVBORw0KGgo/);
    // each address asked once; the old item's and the linked one's not at all
    for (const u of [fresh, shared, gone, halfKept]) expect(fake.imageRequests(u)).toHaveLength(1);
    for (const u of [old, inGallery]) expect(fake.imageRequests(u)).toHaveLength(0);

    // what the user is told, and the logs
    expect(notices[0]).toEqual(['ok', '正在补存结果的本地副本：0 / 4']);
    expect(notices.at(-1)).toEqual(['err', '1 张结果的地址已无法取回，未能存下本地副本：绘馆 2 · 狗']);
    expect(logs).toContain('result-copy-missing gone ' + gone);
    expect(logs).toContainEqual(['gen', '1 张结果的地址已无法取回，未能存下本地副本：绘馆 2 · 狗', gone]);
    expect(store.get(RC.FAILED_KEY)).toEqual({ [gone]: { at: 9000, tries: 1, gone: true } });

    // the next start asks nothing again
    notices = [];
    const again = await RC.catchUp(deps());
    expect(again).toEqual({ linked: 0, kept: 0, failed: [] });
    for (const u of [fresh, shared, gone, halfKept]) expect(fake.imageRequests(u)).toHaveLength(1);
    expect(notices).toEqual([]);
  });

  test('an address that does not answer at all is asked again at later starts, at most three times in all', async () => {
    const [url, never] = [await newImage(), await newImage()];
    boards = [{ id: 'b1', name: 'B', nodes: [genNode('g', [entry(2000, [item(url)]), entry(2000, [item(never)], { vi: 1 })])] }];
    // offline, or a host whose answers the page may not read: no status at all
    const dead = vi.fn(async () => { throw new TypeError('network'); });
    const r = await RC.catchUp(deps({ gallery: () => newGallery(b, { fetch: dead }), now: () => 1 }));
    expect(r.failed.map((f) => [f.url, f.gone])).toEqual([[url, false], [never, false]]);
    expect(b.index()).toEqual([]);
    // back online for one of them: kept, and no longer remembered as failed
    const online = (u, init) => (u === never ? dead() : fetch(u, init));
    const r2 = await RC.catchUp(deps({ gallery: () => newGallery(b, { fetch: online }), now: () => 2 }));
    expect([r2.kept, r2.failed.map((f) => f.url)]).toEqual([1, [never]]);
    expect(notices.at(-1)).toEqual(['err', '1 张结果的地址已无法取回，未能存下本地副本：B · a cat']);
    expect(itemsOf('b1')[0].idb).toMatch(/^out_orig_gen_/);
    expect(store.get(RC.FAILED_KEY)).toEqual({ [never]: { at: 2, tries: 2, gone: false } });
    await RC.catchUp(deps({ gallery: () => newGallery(b, { fetch: dead }), now: () => 3 }));
    notices = [];
    const r4 = await RC.catchUp(deps({ gallery: () => newGallery(b, { fetch: dead }), now: () => 4 }));
    expect(r4).toEqual({ linked: 0, kept: 0, failed: [] });
    expect(notices).toEqual([]);
    // two addresses at the first start, the one left at the next two
    expect(dead).toHaveBeenCalledTimes(4);
  });

  test('the first start with kept copies only marks the moment: earlier items are linked, never fetched', async () => {
    store = new Map();
    const url = await newImage();
    boards = [{ id: 'b1', name: 'B', nodes: [genNode('g', [entry(2000, [item(url)])])] }];
    const r = await RC.catchUp(deps({ now: () => 5000 }));
    expect(r).toEqual({ linked: 0, kept: 0, failed: [] });
    expect(store.get(RC.SINCE_KEY)).toBe(5000);
    expect(fake.imageRequests(url)).toHaveLength(0);
  });

  test('the catch-up waits for the board to be on screen and runs once per page', async () => {
    vi.useFakeTimers();
    try {
      RC.resetForTests();
      const run = vi.fn(() => []);
      const done = vi.fn();
      const stop = RC.startCatchUp({ boards: run, gallery: () => gal, get: (k, d) => (store.has(k) ? store.get(k) : d), set: (k, v) => store.set(k, v), now: () => 777, done });
      // the moment is marked at once: a result of a run started right away counts as recent
      expect(store.get(RC.SINCE_KEY)).toBe(1000);
      store.delete(RC.SINCE_KEY);
      RC.resetForTests();
      stop();
      const stop2 = RC.startCatchUp({ boards: run, gallery: () => gal, get: (k, d) => (store.has(k) ? store.get(k) : d), set: (k, v) => store.set(k, v), now: () => 777, done });
      expect(store.get(RC.SINCE_KEY)).toBe(777);
      expect(RC.startCatchUp({ boards: run, gallery: () => gal, done })).toBeTypeOf('function');
      expect(run).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(3000);
      await vi.waitFor(() => expect(done).toHaveBeenCalledTimes(1));
      expect(run).toHaveBeenCalledTimes(1);
      stop2();
    } finally { vi.useRealTimers(); }
  });
});
