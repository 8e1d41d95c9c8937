import { describe, test, expect, beforeAll, afterAll, beforeEach, afterEach, vi } from 'vitest';
import { startFakeServices } from '../../e2e/fake-services/server.mjs';
import './outputs-store.js';
import './outputs.js';
import './gallery-audit.js';
import '../storage/file-store-codec.js';
import { galleryBackend } from '../test-fakes/gallery-backend.js';

const KEY = 'qlm_web_outputs';
const ok = (value, extra) => ({ ok: true, value, degraded: false, error: null, ...(extra || {}) });

const memBackend = galleryBackend;

const lockCalls = [];
function installLocks() {
  let chain = Promise.resolve();
  const locks = {
    request(name, opts, fn) {
      lockCalls.push([name, opts.mode]);
      const run = chain.then(() => fn());
      chain = run.then(() => {}, () => {});
      return run;
    },
  };
  Object.defineProperty(globalThis.navigator, 'locks', { value: locks, configurable: true });
}
function removeLocks() { try { delete globalThis.navigator.locks; } catch { /* ignore */ } }

const SO = () => globalThis.QLMStorageOutputs;
const entry = (i, extra = {}) => ({ name: 'gen_' + (1000 + i) + '_' + i + '.png', url: 'https://x.test/' + i + '.png', mtime: 1000 + i, ...extra });

describe('index store', () => {
  test('retention {0, 0} keeps all; maxFiles 3 keeps the 3 newest and their dropped "out_" keys are gone', async () => {
    const b = memBackend();
    const store = SO().create({ local: b.local, indexedDb: b.idb });
    const five = [0, 1, 2, 3, 4].map((i) => entry(i));
    const r0 = await store.add(five, { retention: { maxDays: 0, maxFiles: 0 } });
    expect(r0.value).toHaveLength(5);
    b.kv.set(KEY, JSON.stringify(b.index().map((e) => ({ ...e, idb: 'out_' + e.name }))));
    b.index().forEach((e) => b.images.set('out_' + e.name, 'thumb'));
    const r = await store.add([], { retention: { maxDays: 0, maxFiles: 3 } });
    expect(r.meta).toMatchObject({ removed: 2 });
    expect(b.index().map((e) => e.mtime)).toEqual([1002, 1003, 1004]);
    expect([...b.images.keys()].sort()).toEqual(b.index().map((e) => 'out_' + e.name).sort());
  });

  test('list: 700 entries give the 500 newest; with limit 20 only 20 get data; a missing mtime drops out with an age limit', async () => {
    const b = memBackend();
    const list = Array.from({ length: 700 }, (_, i) => ({ ...entry(i), idb: 'out_' + entry(i).name }));
    list.push({ name: 'gen_1_1.png', url: 'u' });
    b.kv.set(KEY, JSON.stringify(list));
    list.forEach((e) => b.images.set(e.idb, 'data:' + e.name));
    const store = SO().create({ local: b.local, indexedDb: b.idb, limit: 500 });
    const r = await store.list({ retention: { maxFiles: 0, maxDays: 0 }, limit: 20, now: 2000 });
    expect(r.value.files).toHaveLength(500);
    expect(r.value.files[0].mtime).toBe(1699);
    expect(r.value.files.filter((e) => e.data)).toHaveLength(20);
    const aged = await store.list({ retention: { maxFiles: 0, maxDays: 1 }, metaOnly: true, now: 5000 });
    expect(aged.value.files.some((e) => e.name === 'gen_1_1.png')).toBe(false);
    expect(aged.value.metaOnly).toBe(true);
  });

  test('mutate: a text is refused, null writes nothing', async () => {
    const b = memBackend();
    const store = SO().create({ local: b.local, indexedDb: b.idb });
    const bad = await store.mutate(() => 'x');
    expect(bad).toMatchObject({ ok: false, error: { category: 'validation', code: 'mutate-must-return-array', message: 'mutate 必须返回数组或 null', retryable: false } });
    const none = await store.mutate(() => null);
    expect(none).toMatchObject({ ok: true, value: false, meta: { changed: false } });
    expect(b.kv.has(KEY)).toBe(false);
  });

  test('clear removes "out_orig_" keys too and leaves other keys', async () => {
    const b = memBackend();
    ['out_a', 'out_orig_a', 'imgblob_1', 'qlm_x'].forEach((k) => b.images.set(k, 1));
    await SO().create({ local: b.local, indexedDb: b.idb }).clear();
    expect([...b.images.keys()]).toEqual(['imgblob_1', 'qlm_x']);
  });

  describe('two pages archiving at once', () => {
    afterEach(removeLocks);
    const race = async () => {
      const b = memBackend({ delay: 5 });
      const pageA = SO().create({ local: b.local, indexedDb: b.idb });
      const pageB = SO().create({ local: b.local, indexedDb: b.idb });
      const a = Array.from({ length: 5 }, (_, i) => entry(i));
      const c = Array.from({ length: 5 }, (_, i) => entry(10 + i));
      await Promise.all([...a.map((e) => pageA.add([e], { retention: {} })), ...c.map((e) => pageB.add([e], { retention: {} }))]);
      return b.index().length;
    };
    test('under the "qlm_outputs_rw" lock no entry is lost', async () => {
      installLocks();
      expect(await race()).toBe(10);
      expect(lockCalls).toHaveLength(10);
      expect(lockCalls.every(([n, m]) => n === 'qlm_outputs_rw' && m === 'exclusive')).toBe(true);
    });
  });

  // Another page's write reaches this page's local storage a moment after
  // that page released the lock: each rewrite waits for it inside the lock
  // before reading, and settles its own write before giving the lock on.
  describe('pages in other processes', () => {
    let events;
    beforeEach(() => {
      events = [];
      Object.defineProperty(globalThis.navigator, 'locks', {
        configurable: true,
        value: { request: async (name, opts, fn) => { events.push('lock'); try { return await fn(); } finally { events.push('unlock'); } } },
      });
      globalThis.QLMStorageRuntime = {
        catchUp: async (k) => { events.push('catchUp ' + k); return true; },
        settle: async (k) => { events.push('settle ' + k); return { ok: true }; },
      };
    });
    afterEach(() => { removeLocks(); delete globalThis.QLMStorageRuntime; delete globalThis.QLMStorageFile; });
    const recording = () => {
      const b = memBackend();
      const local = {
        get: async (k, d) => { events.push('read'); return b.local.get(k, d); },
        set: async (k, v) => { events.push('write'); return b.local.set(k, v); },
      };
      return SO().create({ local, indexedDb: b.idb });
    };
    const ops = [
      ['add', (st) => st.add([entry(1)], { retention: {} })],
      ['remove', (st) => st.remove([entry(1).name])],
      ['mutate', (st) => st.mutate((list) => list.concat([entry(2)]))],
    ];
    test.each(ops)('browser, %s: caught up before the read, settled before the lock is released', async (_, op) => {
      await op(recording());
      expect(events).toEqual(['lock', 'catchUp ' + KEY, 'read', 'write', 'settle ' + KEY, 'unlock']);
    });
    test('clear is settled too; the desktop\'s file store has one copy and waits for nothing', async () => {
      await recording().clear();
      expect(events).toEqual(['lock', 'catchUp ' + KEY, 'write', 'settle ' + KEY, 'unlock']);
      events.length = 0;
      globalThis.QLMStorageFile = { enabled: () => true };
      await ops[0][1](recording());
      expect(events).toEqual(['lock', 'read', 'write', 'unlock']);
    });
  });
});

describe('page operations', () => {
  let b;
  let g;
  let fake;
  beforeAll(async () => { fake = await startFakeServices({ services: [{ prefix: '/a', key: 'k' }] }); });
  afterAll(() => fake.close());
  beforeEach(() => {
    b = memBackend();
    g = globalThis.QLMGalleryOutputs.create({
      storeSettings: { local: b.local, indexedDb: b.idb }, local: b.plainLocal, images: b.idb,
      getConfig: () => ({ outputsRetention: { maxDays: 0, maxFiles: 0 } }),
      compress: async (d) => 'data:image/jpeg;base64,' + 'A'.repeat(40) + d.length,
    });
  });

  test('archiving a fake-service result stores the original and the display copy', async () => {
    const res = await fetch(fake.base('/a') + '/images/generations', {
      method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer k' },
      body: JSON.stringify({ model: 'gpt-image-2', prompt: 'x', n: 1, response_format: 'url' }),
    });
    const url = (await res.json()).data[0].url;
    const names = await g.addOutputs([{ ok: true, url, width: 16, height: 16, label: 'cat' }, { ok: false, url: 'https://x/failed' }], { awaitArchive: true });
    expect(names).toHaveLength(1);
    const [e] = b.index();
    expect(e).toMatchObject({ name: names[0], url, w: 16, h: 16, label: 'cat', size: 0, orig: 'ok', origIdb: 'out_orig_' + names[0], idb: 'out_' + names[0] });
    expect(b.images.get('out_orig_' + names[0])).toMatch(/^data:image\/png;base64,iVBORw0KGgo/);
    expect(g.outThumbCache.get(url)).toMatch(/^data:image\/jpeg/);
    expect(await g.wResolveOutputSrc(e)).toBe(b.images.get('out_orig_' + names[0]));
  });

  test('after a fresh start the display copy of a result address is read from the store (else made from the original) and cached; an unknown address answers ""', async () => {
    const copy = 'data:image/jpeg;base64,' + 'C'.repeat(40);
    const orig = 'data:image/png;base64,' + 'O'.repeat(60);
    const [a, o] = [entry(1), entry(2)];
    b.kv.set(KEY, JSON.stringify([{ ...a, idb: 'out_' + a.name, origIdb: 'out_orig_' + a.name }, { ...o, origIdb: 'out_orig_' + o.name }]));
    b.images.set('out_' + a.name, copy);
    b.images.set('out_orig_' + o.name, orig);
    // a new page: nothing cached yet
    const shrink = vi.fn(async (d) => 'data:image/jpeg;base64,' + 'S'.repeat(40) + d.length);
    g = globalThis.QLMGalleryOutputs.create({ storeSettings: { local: b.local, indexedDb: b.idb }, local: b.plainLocal, images: b.idb, getConfig: () => ({}), compress: shrink });
    const both = await Promise.all([g.displayCopyOf(a.url), g.displayCopyOf(a.url)]);
    expect(both).toEqual([copy, copy]);
    expect(g.outThumbCache.get(a.url)).toBe(copy);
    expect(await g.displayCopyOf(o.url)).toBe('data:image/jpeg;base64,' + 'S'.repeat(40) + orig.length);
    expect(shrink).toHaveBeenCalledTimes(1);
    expect(g.outThumbCache.get(o.url)).toMatch(/^data:image\/jpeg/);
    expect(await g.displayCopyOf('https://x.test/never.png')).toBe('');
    expect(await g.displayCopyOf('')).toBe('');
  });

  test('an image that cannot be fetched is marked "missing" and not tried again', async () => {
    const f = vi.fn(async () => { throw new TypeError('cors'); });
    g = globalThis.QLMGalleryOutputs.create({ storeSettings: { local: b.local, indexedDb: b.idb }, local: b.plainLocal, images: b.idb, fetch: f, getConfig: () => ({}) });
    const [name] = await g.addOutputs([{ ok: true, url: 'https://nocors.test/a.png' }], { awaitArchive: true });
    expect(b.index()[0]).toMatchObject({ name, orig: 'missing' });
    expect(await g.storeOutputThumb(b.index()[0])).toBe(null);
    expect(f).toHaveBeenCalledTimes(1);
  });

  test('a crafted index cannot make restore or delete remove other stored keys', async () => {
    ['imgblob_secret', 'qlm_web_cfg', 'out_gen_1_2.png', 'out_orig_gen_1_2.png', 'out_orig_gen_3_4.png', 'imgblob_b'].forEach((k) => b.images.set(k, 'v'));
    const r = await g.action({
      action: 'restore',
      files: [
        { name: 'gen_1_2.png', url: 'u', idb: 'imgblob_secret', origIdb: 'qlm_web_cfg', mtime: 1 },
        { name: '../../etc', url: 'u', idb: 'imgblob_b', mtime: 2 },
        { name: 'gen_3_4.png', url: 'u', origIdb: 'out_orig_gen_3_4.png', mtime: 3 },
      ],
    });
    expect(r).toEqual({ ok: true, restored: 2 });
    expect(b.index()[0].idb).toBeUndefined();
    expect(b.index()[1].origIdb).toBe('out_orig_gen_3_4.png');
    // an index written by something else still cannot reach other keys
    b.kv.set(KEY, JSON.stringify([{ name: 'gen_1_2.png', idb: 'imgblob_secret', origIdb: 'qlm_web_cfg', mtime: 1 }, { name: 'imgblob_b', idb: 'imgblob_b', mtime: 2 }]));
    const d = await g.action({ action: 'delete', names: ['gen_1_2.png', 'imgblob_b', 'x'] });
    expect(d).toEqual({ ok: true, removed: 1 });
    expect([...b.images.keys()].sort()).toEqual(['imgblob_b', 'imgblob_secret', 'out_orig_gen_3_4.png', 'qlm_web_cfg']);
    // retention dropping a crafted entry leaves its foreign key alone
    const st = SO().create({ local: b.local, indexedDb: b.idb });
    b.kv.set(KEY, JSON.stringify([{ name: 'gen_5_6.png', idb: 'imgblob_secret', mtime: 1 }, { name: 'gen_7_8.png', mtime: 2 }]));
    await st.add([], { retention: { maxFiles: 1 } });
    expect(b.images.has('imgblob_secret')).toBe(true);
  });

  test('purging originals runs only for the older stored form', async () => {
    // fresh data set: nothing to purge
    expect(await g.wPurgeOutputOriginals()).toEqual({ ok: true, count: 0, skipped: true });
    // entries archived now carry "orig": their originals stay
    b.kv.set(KEY, JSON.stringify([{ name: 'gen_1_1.png', origIdb: 'out_orig_gen_1_1.png', orig: 'ok', mtime: 1 }]));
    b.images.set('out_orig_gen_1_1.png', 'data:big');
    expect(await g.wPurgeOutputOriginals()).toMatchObject({ ok: true, count: 0, skipped: true });
    expect(b.images.has('out_orig_gen_1_1.png')).toBe(true);
    // the older form (original key without the marker) is purged
    // an index rebuilt from stored files (no remote address): its originals are the only copy
    b.kv.set(KEY, JSON.stringify([{ name: 'gen_3_3.png', url: '', origIdb: 'out_orig_gen_3_3.png', mtime: 3 }]));
    b.images.set('out_orig_gen_3_3.png', 'data:only-copy');
    expect(await g.wPurgeOutputOriginals()).toMatchObject({ count: 0, skipped: true });
    expect(b.images.has('out_orig_gen_3_3.png')).toBe(true);
    b.kv.set(KEY, JSON.stringify([
      { name: 'gen_1_1.png', url: 'https://x/1.png', origIdb: 'out_orig_gen_1_1.png', orig: 'ok', mtime: 1 },
      { name: 'gen_2_2.png', url: 'https://x/2.png', origIdb: 'out_orig_gen_2_2.png', mtime: 2 },
      { name: 'gen_3_3.png', url: '', origIdb: 'out_orig_gen_3_3.png', mtime: 3 },
    ]));
    b.images.set('out_orig_gen_2_2.png', 'data:old');
    expect(await g.wPurgeOutputOriginals()).toEqual({ ok: true, count: 1 });
    expect(b.images.has('out_orig_gen_2_2.png')).toBe(false);
    expect(b.images.has('out_orig_gen_1_1.png')).toBe(true);
    expect(b.images.has('out_orig_gen_3_3.png')).toBe(true);
    expect(b.index()[1].origIdb).toBeUndefined();
    expect(b.index()[2].origIdb).toBe('out_orig_gen_3_3.png');
  });

  test('clear empties the index and every out_ key', async () => {
    b.kv.set(KEY, JSON.stringify([entry(1)]));
    ['out_a', 'out_orig_a', 'imgblob_1'].forEach((k) => b.images.set(k, 1));
    expect(await g.action({ action: 'clear' })).toEqual({ ok: true });
    expect(b.index()).toEqual([]);
    expect([...b.images.keys()]).toEqual(['imgblob_1']);
    expect(await g.action({ action: 'other' })).toEqual({ ok: true });
  });
});

describe('audit', () => {
  const A = () => globalThis.QLMGalleryAudit;
  test.each([
    [{ orig: true }, 'orig', '原图已落盘'],
    [{ thumb: true, origPath: '/d/g.png' }, 'thumb', '原图文件缺失（登记还在，磁盘没有）'],
    [{ thumb: true, origKeyKnown: false }, 'thumb', '原图键未登记（生成后没有写入 out_orig_）'],
    [{ thumb: true, origKeyKnown: true }, 'thumb', '原图未落盘（只有 320px 缩略图）'],
    [{}, 'lost', '原图和缩略图都不在本地（只剩远程 URL）'],
  ])('classify %j', (facts, state, reason) => {
    expect(A().classify({ name: 'gen_1_1.png' }, facts)).toMatchObject({ state, reason, label: A().LABELS[state], origKey: 'out_orig_gen_1_1.png', thumbKey: 'out_gen_1_1.png' });
  });
  test('a browser run and its report', async () => {
    A().resetSession();
    A().noteWrite('out_orig_a', false, new Error('quota'));
    A().noteWrite('out_orig_b', true);
    A().noteWrite('out_a', false);
    const r = await A().run({ index: [{ name: 'gen_1_1.png', origIdb: 'out_orig_gen_1_1.png' }, { name: 'gen_2_2.png' }], idbKeys: ['out_orig_gen_1_1.png', 'out_gen_2_2.png'] });
    expect(r.summary).toEqual({ total: 2, orig: 1, thumb: 1, lost: 0 });
    const text = A().report(r);
    expect(text).toContain('索引 2 条：原图 OK 1 / 仅缩略图 1 / 全丢 0');
    expect(text).toContain('本次会话原图写入：成功 1 / 失败 1');
    expect(text).toContain('  · 失败原因 ×1：quota');
    expect(text).toContain('未读取磁盘文件（浏览器环境或资料目录未就绪），判定依据仅为 IDB 键集合');
  });
});

describe('failures are never answered as success', () => {
  let b;
  const refusing = () => ({
    async get(k, d) { if (!b.kv.has(k)) return ok(d); try { return ok(JSON.parse(b.kv.get(k))); } catch { return { ok: false, value: null, error: { category: 'validation', code: 'invalid-json', message: 'x' } }; } },
    async set() { return { ok: false, value: null, error: { category: 'unavailable', code: 'refused', message: '资料目录未就绪，无法保存' } }; },
  });
  beforeEach(() => { b = memBackend(); });

  test('an archive whose index write is refused answers no names and stores nothing', async () => {
    b.plainLocal.refuse = true;
    const g = globalThis.QLMGalleryOutputs.create({ storeSettings: { local: refusing(), indexedDb: b.idb }, local: b.plainLocal, images: b.idb, getConfig: () => ({}) });
    expect(await g.addOutputs([{ ok: true, url: 'data:image/png;base64,iVBORw0KGgo=' }], { awaitArchive: true })).toEqual([]);
    expect(b.kv.has(KEY)).toBe(false);
    expect(b.images.size).toBe(0);
  });

  test.each([
    ['an archive', (g) => g.addOutputs([{ ok: true, url: 'https://x.test/a.png' }]), []],
    ['a delete', (g) => g.action({ action: 'delete', names: ['gen_1_1.png'] }), { ok: false, error: '图库索引保存失败：本地存储不可用或索引已损坏' }],
  ])('%s over an index that does not parse leaves it as it is and answers the failure', async (_what, run, answer) => {
    b.kv.set(KEY, '[{"name":"gen_1_1.png","url":');
    const g = globalThis.QLMGalleryOutputs.create({ storeSettings: { local: refusing(), indexedDb: b.idb }, local: b.plainLocal, images: b.idb, getConfig: () => ({}) });
    expect(await run(g)).toEqual(answer);
    expect(b.kv.get(KEY)).toBe('[{"name":"gen_1_1.png","url":');
  });

  test('upkeep actions whose index write is refused answer ok false', async () => {
    b.plainLocal.refuse = true;
    const g = globalThis.QLMGalleryOutputs.create({ storeSettings: { local: refusing(), indexedDb: b.idb }, local: b.plainLocal, images: b.idb, getConfig: () => ({}) });
    for (const payload of [{ action: 'clear' }, { action: 'restore', files: [entry(1)] }]) {
      expect(await g.action(payload)).toEqual({ ok: false, error: '图库索引保存失败：本地存储不可用或索引已损坏' });
    }
  });

  test('an image host that never answers cannot hold the archive: both fetches give up at their deadline', async () => {
    vi.useFakeTimers();
    try {
      const hang = () => new Promise(() => {});
      const f = vi.fn((url, init) => new Promise((_, reject) => { init.signal.addEventListener('abort', () => reject(new Error('aborted'))); }));
      const desktopFetch = vi.fn(hang);
      const g2 = globalThis.QLMGalleryOutputs.create({
        storeSettings: { local: b.local, indexedDb: b.idb }, local: b.plainLocal, images: b.idb, getConfig: () => ({}),
        fetch: f, isDesktop: () => true, desktopFetch,
      });
      const done = g2.addOutputs([{ ok: true, url: 'https://stall.test/a.png' }], { awaitArchive: true });
      await vi.advanceTimersByTimeAsync(60001);
      await vi.waitFor(() => expect(desktopFetch).toHaveBeenCalled());
      await vi.advanceTimersByTimeAsync(60001);
      const [name] = await done;
      expect(b.index()[0]).toMatchObject({ name, orig: 'missing' });
      expect(f.mock.calls[0][1].signal.aborted).toBe(true);
    } finally { vi.useRealTimers(); }
  });

  test('the page gallery without a configured instance answers that it is not ready', async () => {
    expect(globalThis.QLMGallery.instance()).toBe(null);
    expect(await globalThis.QLMGallery.action({ action: 'clear' })).toEqual({ ok: false, error: '图库模块未就绪' });
  });

  test('after the desktop fetch the display copy is cached under the result address and the original keeps the type of its bytes', async () => {
    const jpeg = new Uint8Array(64);
    jpeg.set([0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1]);
    const desktopFetch = vi.fn(async () => ({ ok: true, arrayBuffer: async () => jpeg.buffer.slice(0) }));
    const g = globalThis.QLMGalleryOutputs.create({
      storeSettings: { local: b.local, indexedDb: b.idb }, local: b.plainLocal, images: b.idb, getConfig: () => ({}),
      fetch: async () => { throw new TypeError('cors'); }, isDesktop: () => true, desktopFetch,
      compress: async () => 'data:image/jpeg;base64,' + 'B'.repeat(40),
    });
    const url = 'https://cdn.example.test/out/1.png';
    const [name] = await g.addOutputs([{ ok: true, url }], { awaitArchive: true });
    expect(desktopFetch).toHaveBeenCalledWith(url);
    expect(b.images.get('out_orig_' + name)).toBe('data:image/jpeg;base64,' + Buffer.from(jpeg).toString('base64'));
    expect(b.index()[0]).toMatchObject({ url, orig: 'ok', origIdb: 'out_orig_' + name, idb: 'out_' + name });
    expect(g.outThumbCache.get(url)).toBe('data:image/jpeg;base64,' + 'B'.repeat(40));
    expect(g.outThumbCache.size).toBe(1);
  });
});
