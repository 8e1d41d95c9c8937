import { describe, test, expect, vi, beforeEach, afterEach } from 'vitest';
import { QLMImageDisplayThumb as Q, QLMImageThumbPick as P, QLMThumbUrls as U, QLMImageThumbs as T, rawKeyOf } from './display-thumbs.js';

const g = globalThis;
let urlSeq = 0;
let revoked = [];

beforeEach(() => {
  urlSeq = 0;
  revoked = [];
  URL.createObjectURL = vi.fn(() => 'blob:t/' + (++urlSeq));
  URL.revokeObjectURL = vi.fn((u) => revoked.push(u));
  g.devicePixelRatio = 1;
  T.resetForTests();
});
afterEach(() => {
  vi.useRealTimers();
  delete g.QLMImageRefs;
  delete g.QLMStorageFile;
  delete g.requestIdleCallback;
});

describe('keys', () => {
  test('long texts are their length and a hash of the whole text', () => {
    const a = 'data:image/png;base64,' + 'A'.repeat(40) + 'B' + 'A'.repeat(40);
    const b = 'data:image/png;base64,' + 'A'.repeat(40) + 'C' + 'A'.repeat(40);
    expect(a.length).toBe(b.length);
    expect(rawKeyOf(a)).toMatch(/^103\|[0-9a-z]+$/);
    expect(rawKeyOf(a)).not.toBe(rawKeyOf(b));
    expect(rawKeyOf(a)).toBe(rawKeyOf(String(a)));
  });

  test('kept keys stay right once the memo is full, also for a text larger than it keeps', () => {
    const texts = Array.from({ length: 4300 }, (_, i) => 'data:image/png;base64,' + String(i).padStart(6, '0') + 'Q'.repeat(60 + (i % 7)));
    const first = texts.map((t) => rawKeyOf(t));
    // a second pass after the oldest were pushed out, newest first
    for (let i = texts.length - 1; i >= 0; i -= 97) expect(rawKeyOf(texts[i])).toBe(first[i]);
    expect(new Set(first).size).toBe(texts.length);
    const huge = 'data:image/png;base64,' + 'Z'.repeat(17 * 1024 * 1024);
    expect(rawKeyOf(huge)).toBe(rawKeyOf(huge.slice(0)));
    expect(rawKeyOf(huge)).toMatch(new RegExp('^' + huge.length + '\\|'));
    expect(rawKeyOf(texts[0])).toBe(first[0]);
  }, 30000);

  test.each([
    ['https://h/a.png', 'https://h/a.png'],
    ['http://h/a', 'http://h/a'],
    ['blob:x/1', 'blob:x/1'],
    ['http://localhost/__qlm_cache__/abc', 'http://localhost/__qlm_cache__/abc'],
    ['data:image/png;base64,AAAA', ''],
    ['plain', ''],
  ])('short text %s → %j', (src, key) => expect(rawKeyOf(src)).toBe(key));

  test('references keep their "ref:" form, also behind their object URL', () => {
    const ref = { __blob: 'imgblob_a_1' };
    const byUrl = new Map([['blob:r/1', ref]]);
    const picker = P.create({ cache: new Map(), refKeyOf: (v) => (v && v.__blob ? 'b:' + v.__blob : ''), refByUrl: byUrl });
    expect(picker.keyOf(ref)).toBe('ref:b:imgblob_a_1');
    expect(picker.keyOf('blob:r/1')).toBe('ref:b:imgblob_a_1');
    expect(picker.keyOf({ __x: 1 })).toBe('');
  });
});

describe('picking a source for a card', () => {
  function picker() {
    const cache = new Map();
    const smallCache = new Map();
    const queued = [];
    const small = [];
    const p = P.create({
      cache, max: 512, smallCache, smallMax: 256,
      queue: (k, s) => { queued.push([k, s]); return true; }, smallQueue: (k, s) => { small.push([k, s]); return true; },
      refKeyOf: (v) => (v && v.__blob ? 'b:' + v.__blob : ''), rawKeyOf, resolveImg: (v) => (v && v.__blob ? 'blob:full/' + v.__blob : v),
    });
    return { p, cache, smallCache, queued, small };
  }
  const ref = { __blob: 'imgblob_a_1' };

  test('a 200 px card on a 1.5 screen: the display queue at zoom 1, the small one at 0.5', () => {
    g.devicePixelRatio = 1.5;
    const h = picker();
    expect(h.p.srcForNode(ref, 200, 1)).toBe('');
    expect(h.queued).toEqual([['ref:b:imgblob_a_1', 'blob:full/imgblob_a_1']]);
    expect(h.small).toEqual([]);
    expect(h.p.srcForNode(ref, 200, 0.5)).toBe('');
    expect(h.small).toEqual([['ref:b:imgblob_a_1', 'blob:full/imgblob_a_1']]);
  });

  test('a cached thumbnail serves up to 1,200 device px, then the source', () => {
    const h = picker();
    h.cache.set('ref:b:imgblob_a_1', 'blob:thumb');
    expect(h.p.srcForNode(ref, 1100, 1)).toBe('blob:thumb');
    expect(h.p.srcForNode(ref, 1300, 1)).toBe('blob:full/imgblob_a_1');
    expect(h.queued).toEqual([]);
  });

  test('https images are shown as they are and never queued', () => {
    const h = picker();
    for (const [size, scale] of [[200, 1], [100, 0.5], [2000, 1]]) expect(h.p.srcForNode('https://h/a.png', size, scale)).toBe('https://h/a.png');
    expect(h.queued).toEqual([]);
    expect(h.small).toEqual([]);
  });

  test('prime queues data already in memory under the reference', () => {
    const h = picker();
    expect(h.p.prime(ref, 'https://x')).toBe(false);
    expect(h.p.prime(ref, 'data:image/png;base64,AA')).toBe(true);
    expect(h.queued).toEqual([['ref:b:imgblob_a_1', 'data:image/png;base64,AA']]);
    h.cache.set('ref:b:imgblob_a_1', 'blob:t');
    expect(h.p.prime(ref, 'data:image/png;base64,AA')).toBe(false);
  });
});

describe('the queue', () => {
  test('needs its cache and pending set; a key queued or cached twice starts nothing', async () => {
    expect(() => Q.create({})).toThrow('cache/pending required');
    const cache = new Map();
    const pending = new Set();
    const native = vi.fn(async (k) => 'blob:native/' + k);
    const bump = vi.fn();
    const q = Q.create({ cache, pending, nativeThumb: native, bump, max: 512 });
    expect(q.queue('a', 'src')).toBe(true);
    expect(q.queue('a', 'src')).toBe(false);
    expect(q.queue('', 'src')).toBe(false);
    await vi.waitFor(() => expect(cache.get('a')).toBe('blob:native/a'));
    expect(q.queue('a', 'src')).toBe(false);
    expect(native).toHaveBeenCalledTimes(1);
    expect(native).toHaveBeenCalledWith('a', 512);
    expect(pending.size).toBe(0);
    expect(bump).toHaveBeenCalled();
  });

  test('a failed load caches the source unless transient; the 21st failure writes no line', async () => {
    const lines = [];
    g.QLMStorageFile = { logLine: (l) => lines.push(l) };
    class FailingImage { set src(v) { this._s = v; setTimeout(() => this.onerror(), 0); } }
    const prevImage = g.Image;
    g.Image = FailingImage;
    try {
      const cache = new Map();
      const q = Q.create({ cache, pending: new Set(), cacheMax: 100, isTransient: (s) => s.includes('/__qlm_cache__/') });
      for (let i = 0; i < 22; i++) q.queue('k' + i, 'blob:src/' + i);
      q.queue('t', 'http://localhost/__qlm_cache__/1');
      await vi.waitFor(() => expect(cache.size).toBe(22));
      expect(cache.get('k3')).toBe('blob:src/3');
      expect(cache.has('t')).toBe(false);
      expect(lines.length).toBe(20);
      expect(lines[0]).toBe('thumb-fail img-error key=k0 src=blob:src/0 len=10');
    } finally { g.Image = prevImage; }
  });
});

describe('a job that never ends', () => {
  // Two sources ("h1", "h2") whose thumbnail never comes, queued first so
  // that they take both slots; four good ones behind them.
  const never = () => new Promise(() => {});
  const small = { width: 100, height: 80, close() {} };
  test.each([
    ['the native call never answers', { nativeThumb: (k) => (k.startsWith('h') ? never() : Promise.resolve('blob:n/' + k)) }, (k) => 'blob:n/' + k],
    ['the bitmap decode never answers', {
      globals: {
        fetch: async (src) => ({ ok: true, blob: async () => new Blob([src]) }),
        createImageBitmap: async (blob) => ((await blob.text()).includes('/h') ? never() : small),
      },
    }, (k) => 'blob:src/' + k],
    ['the image element reports neither load nor error', {
      globals: {
        Image: class {
          set src(v) { if (v && !v.includes('/h')) { this.naturalWidth = 100; this.naturalHeight = 80; setTimeout(() => this.onload(), 0); } }
        },
      },
    }, (k) => 'blob:src/' + k],
  ])('%s: its slot is given back, the jobs behind it finish', async (_, setup, want) => {
    vi.useFakeTimers();
    const saved = {};
    const globals = { fetch: undefined, createImageBitmap: undefined, Image: undefined, ...(setup.globals || {}) };
    for (const [k, v] of Object.entries(globals)) { saved[k] = g[k]; g[k] = v; }
    const lines = [];
    g.QLMStorageFile = { logLine: (l) => lines.push(l) };
    try {
      const cache = new Map();
      const pending = new Set();
      const q = Q.create({ cache, pending, max: 512, nativeThumb: setup.nativeThumb });
      for (const k of ['h1', 'h2', 'a', 'b', 'c', 'd']) q.queue(k, 'blob:src/' + k);
      await vi.advanceTimersByTimeAsync(31000);
      for (const k of ['a', 'b', 'c', 'd']) expect(cache.get(k)).toBe(want(k));
      expect(q.stats()).toEqual({ queued: 0, running: 0 });
      expect(pending.size).toBe(0);
      // the hung ones show their source, and asking again queues nothing
      expect(cache.get('h1')).toBe('blob:src/h1');
      expect(q.queue('h1', 'blob:src/h1')).toBe(false);
      expect(lines.some((l) => l.includes('key=h1'))).toBe(true);
    } finally {
      for (const [k, v] of Object.entries(saved)) g[k] = v;
    }
  });
});

describe('thumbnail URLs are released', () => {
  test('a URL shared by two caches is revoked when the last one drops it', () => {
    const a = U.createCache();
    const b = U.createCache();
    const url = U.own('blob:t/shared');
    a.set('k', url);
    b.set('k', url);
    a.delete('k');
    expect(revoked).toEqual([]);
    b.set('k', 'blob:not-owned');
    expect(revoked).toEqual(['blob:t/shared']);
    b.clear();
    expect(revoked).toEqual(['blob:t/shared']);
  });

  test('after 2,000 distinct thumbnails the live URLs stay within the caches and every cached one is live', async () => {
    const made = [];
    const files = new Map();
    g.QLMStorageFile = {
      enabled: () => true,
      dir: () => '/data',
      // The file store's display-URL cache: 600 URLs counted like the queues'.
      _cache: U.createCache(),
      async makeDisplayThumb(h) {
        if (!files.has(h)) { const u = U.own(URL.createObjectURL(new Blob(['x']))); files.set(h, u); made.push(u); }
        const url = files.get(h);
        this._cache.set(h, url);
        while (this._cache.size > 600) this._cache.delete(this._cache.keys().next().value);
        return { url };
      },
    };
    g.QLMImageRefs = { refKeyOf: (v) => (v && v.__blob ? 'b:' + v.__blob : ''), wResolveImg: (v) => 'blob:full/' + v.__blob, refByUrl: new Map() };
    for (let i = 0; i < 2000; i++) T.wImgSrcForNode({ __blob: 'imgblob_' + i + '_1' }, 400);
    await vi.waitFor(() => expect(T.stats().queue).toEqual({ queued: 0, running: 0 }), { interval: 50 });
    const live = U.live();
    expect(live).toBeLessThanOrEqual(1100);
    expect(revoked).toContain(made[0]);
    expect(revoked.length + live).toBe(made.length);
    // every URL a cache still answers is live
    for (let i = 1700; i < 2000; i++) {
      const shown = T.wImgSrcForNode({ __blob: 'imgblob_' + i + '_1' }, 400);
      if (shown) expect(revoked).not.toContain(shown);
    }
  }, 30000);
});

describe('page operations', () => {
  test('wDisplayThumbOf: same-length addresses get their own thumbnails; long data URLs are never answered', async () => {
    const seen = [];
    g.QLMStorageFile = undefined;
    class FitImage {
      set src(v) { seen.push(v); this.naturalWidth = 100; this.naturalHeight = 50; setTimeout(() => this.onload(), 0); }
    }
    const prevImage = g.Image;
    g.Image = FitImage;
    try {
      const a = 'blob:x/' + 'a'.repeat(30) + '1' + 'a'.repeat(30);
      const b = 'blob:x/' + 'a'.repeat(30) + '2' + 'a'.repeat(30);
      expect(T.wDisplayThumbOf(a)).toBe(a);
      expect(T.wDisplayThumbOf(b)).toBe(b);
      await vi.waitFor(() => expect(T.stats().display).toBe(2));
      expect(T.wDisplayThumbOf(a)).toBe(a);
      expect(T.wDisplayThumbOf(b)).toBe(b);
      const long = 'data:image/png;base64,' + 'A'.repeat(600000);
      expect(T.wDisplayThumbOf(long)).toBe(null);
      expect(T.wDisplayThumbOf('')).toBe(null);
      expect(T.wDisplayThumbOf('data:image/svg+xml,<svg/>')).toBe('data:image/svg+xml,<svg/>');
    } finally { g.Image = prevImage; }
  });

  test('preloading reads stored thumbnails by the hash of the key and counts them', async () => {
    const asked = [];
    g.QLMStorageFile = {
      enabled: () => true,
      dir: () => '/data',
      async readDisplayThumbUrl(h, size) { asked.push([h, size]); return size === 512 && h !== (await T.hash16('ref:b:imgblob_miss_1')) ? 'blob:stored/' + h : ''; },
      async readDisplayThumb() { return ''; },
      async makeDisplayThumb() { return null; },
    };
    g.QLMImageRefs = { refKeyOf: (v) => (v && v.__blob ? 'b:' + v.__blob : ''), wResolveImg: (v) => (v && v.__blob ? 'blob:full/' + v.__blob : v), refByUrl: new Map() };
    const nodes = [
      { id: 'a', data: { data: { __blob: 'imgblob_a_1' } } },
      { id: 'b', data: { data: { __blob: 'imgblob_a_1' } } },
      { id: 'c', data: { data: 'data:image/png;base64,AA' } },
      { id: 'd', data: { data: { __blob: 'imgblob_miss_1' } } },
      { id: 'e', data: { url: 'https://h/x.png' } },
    ];
    const n = await T.wPreloadDisplayThumbs(nodes);
    expect(n).toBe(2);
    const h = await T.hash16('ref:b:imgblob_a_1');
    expect(h).toMatch(/^[0-9a-f]{16}$/);
    expect(T.wImgSrcForNode({ __blob: 'imgblob_a_1' }, 300)).toBe('blob:stored/' + h);
  });

  test('right after a start, references whose bytes are still being read get their stored thumbnails', async () => {
    g.QLMStorageFile = {
      enabled: () => true,
      dir: () => '/data',
      async readDisplayThumbUrl(h, size) { return size === 512 ? 'blob:stored/' + h : ''; },
      async readDisplayThumb() { return ''; },
    };
    // no object URL made yet for any reference
    const resolve = vi.fn((v) => (v && v.__blob ? '' : v));
    g.QLMImageRefs = { refKeyOf: (v) => (v && v.__blob ? 'b:' + v.__blob : ''), wResolveImg: resolve, refByUrl: new Map() };
    const nodes = Array.from({ length: 3 }, (_, i) => ({ id: 'n' + i, data: { data: { __blob: 'imgblob_' + i + '_1' } } }));
    expect(await T.wPreloadDisplayThumbs([...nodes, { id: 'e', data: {} }])).toBe(3);
    // their pictures were not read for it
    expect(resolve.mock.calls.filter(([v]) => v && v.__blob)).toEqual([]);
    for (let i = 0; i < 3; i++) {
      expect(T.wImgSrcForNode({ __blob: 'imgblob_' + i + '_1' }, 300)).toBe('blob:stored/' + (await T.hash16('ref:b:imgblob_' + i + '_1')));
    }
  });

  test('preloading ends when a stored read never answers (the start waits for it)', async () => {
    const hung = await T.hash16('ref:b:imgblob_hung_1');
    vi.useFakeTimers({ shouldAdvanceTime: true });
    g.QLMStorageFile = {
      enabled: () => true,
      dir: () => '/data',
      readDisplayThumbUrl: (h) => (h === hung ? new Promise(() => {}) : Promise.resolve('blob:stored/' + h)),
      async readDisplayThumb() { return ''; },
      makeDisplayThumb: () => new Promise(() => {}),
    };
    g.QLMImageRefs = { refKeyOf: (v) => (v && v.__blob ? 'b:' + v.__blob : ''), wResolveImg: (v) => (v && v.__blob ? 'blob:full/' + v.__blob : v), refByUrl: new Map() };
    const done = T.wPreloadDisplayThumbs([
      { id: 'a', data: { data: { __blob: 'imgblob_a_1' } } },
      { id: 'h', data: { data: { __blob: 'imgblob_hung_1' } } },
    ]);
    await vi.waitFor(() => expect(T.stats().display).toBe(1));
    await vi.advanceTimersByTimeAsync(6000);
    expect(await done).toBe(1);
    expect(T.wImgSrcForNode({ __blob: 'imgblob_a_1' }, 300)).toBe('blob:stored/' + (await T.hash16('ref:b:imgblob_a_1')));
  });

  test('the key hash is the SHA-256 of the key', async () => {
    const { createHash } = await import('node:crypto');
    const want = createHash('sha256').update('ref:b:imgblob_x_1').digest('hex');
    expect(await T.thumbKeyHash('ref:b:imgblob_x_1')).toBe(want);
    expect(await T.hash16('ref:b:imgblob_x_1')).toBe(want.slice(0, 16));
  });
});
