import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import { createPageApi } from '../test-fakes/page-api.js';
import './file-store-codec.js';
import { createFileStore } from './file-store.js';
import './file-thumbs.js';
import '../images/display-thumbs.js';

const JPEG = [0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4];
const K = '0123456789abcdef';

let fake;
let store;
let calls;
let release;

// A stand-in of the host's img_thumbs (the real one runs in the desktop
// tests): writes a small JPEG at base + ".jpg", optionally after a gate.
function installThumbs() {
  calls = [];
  let gate = Promise.resolve();
  release = null;
  fake.commands.img_thumbs = async ({ src, jobs }) => {
    calls.push({ src, jobs });
    await gate;
    if (!fs.existsSync(src)) throw 'open: missing';
    const files = jobs.map((j) => {
      const p = (Array.isArray(j) ? j[0] : j.base) + '.jpg';
      fs.writeFileSync(p, Buffer.from(JPEG));
      return { path: p, w: 64, h: 48, bytes: JPEG.length };
    });
    return { ok: true, files };
  };
  return {
    hold() { gate = new Promise((r) => { release = r; }); },
  };
}

const dataDir = () => path.join(fake.documents, 'Orvelle');
const thumbs = (...p) => path.join(dataDir(), 'images', 'thumbs', ...p);

beforeEach(async () => {
  fake = createPageApi();
  URL.createObjectURL = vi.fn(() => 'blob:u/' + Math.random().toString(36).slice(2));
  URL.revokeObjectURL = vi.fn();
  store = createFileStore({ getApi: () => fake.page, localStorage: () => memoryStorage(), flushDelay: 20, retryDelay: 40 });
  expect(await store.ready({ wizard: false })).toBe(true);
  installThumbs();
});
afterEach(async () => {
  try { await store.flush(); } catch { /* ignored */ }
  fake.cleanup();
});

describe('display thumbnails', () => {
  test('two requests for one key and size at once make one host call and share the answer', async () => {
    const src = path.join(dataDir(), 'images', 'pic.png');
    fs.writeFileSync(src, 'x');
    const c = installThumbs();
    c.hold();
    const a = store.makeDisplayThumbFromPath(K, src, 256);
    const b = store.makeDisplayThumbFromPath(K, src, 256);
    await vi.waitFor(() => expect(calls.length).toBe(1));
    release();
    const [ra, rb] = await Promise.all([a, b]);
    expect(calls.length).toBe(1);
    expect(calls[0].jobs).toEqual([{ base: thumbs(K + '_256'), max: 256 }]);
    expect(ra).toEqual(rb);
    expect(ra).toMatchObject({ path: src, w: 64, h: 48, cached: false });
    expect(fs.existsSync(thumbs(K + '_256.jpg'))).toBe(true);
    // made once: the next request reads it
    const again = await store.makeDisplayThumbFromPath(K, src, 256);
    expect(again).toMatchObject({ url: ra.url, cached: true });
    expect(calls.length).toBe(1);
  });

  test('a zero-byte stored thumbnail is removed and made again', async () => {
    const src = path.join(dataDir(), 'images', 'pic.png');
    fs.writeFileSync(src, 'x');
    fs.mkdirSync(thumbs(), { recursive: true });
    fs.writeFileSync(thumbs(K + '_768.webp'), '');
    const r = await store.makeDisplayThumbFromPath(K, src);
    expect(calls.length).toBe(1);
    expect(r.cached).toBe(false);
    expect(fs.existsSync(thumbs(K + '_768.webp'))).toBe(false);
    expect(fs.readFileSync(thumbs(K + '_768.jpg')).length).toBe(JPEG.length);
  });

  test('a value-store asset is thumbnailed from its file', async () => {
    expect(await store.kv.put('imgblob_a_1', 'data:image/png;base64,iVBORw0KGgo=')).toBe(true);
    const r = await store.makeDisplayThumb(K, 'imgblob_a_1', 512);
    expect(r).toMatchObject({ cached: false });
    expect(calls[0].src.startsWith(path.join(dataDir(), 'images'))).toBe(true);
    expect(await store.makeDisplayThumb(K, 'imgblob_missing_1', 512)).toBe(null);
  });

  // Values that become file names: only 16 lower-case hex digits and whole
  // sizes pass; anything else answers empty with no disk access at all.
  test.each([
    ['../../x'], ['0123456789ABCDEF'], ['0123456789abcde'], ['0123456789abcdef/..'], [''], [42], [null],
  ])('key %j is refused without touching the disk', async (key) => {
    const src = path.join(dataDir(), 'images', 'pic.png');
    fs.writeFileSync(src, 'x');
    const before = JSON.stringify(fake.stats.ops);
    expect(await store.makeDisplayThumbFromPath(key, src, 256)).toBe(null);
    expect(await store.makeDisplayThumb(key, 'imgblob_a_1', 256)).toBe(null);
    expect(await store.readDisplayThumb(key, 256)).toBe('');
    expect(await store.readDisplayThumbUrl(key, 256)).toBe('');
    expect(await store.writeDisplayThumb(key, 'data:image/jpeg;base64,/9j/')).toBe(false);
    expect(await store.writeDisplayThumbBlob(key, new Blob(['x'], { type: 'image/webp' }))).toBe(false);
    expect(await store.galleryThumb(key)).toBe('');
    expect(await store.galleryThumbUrl(key)).toBe('');
    expect(JSON.stringify(fake.stats.ops)).toBe(before);
    expect(calls).toEqual([]);
    expect(fs.existsSync(path.join(dataDir(), 'x.jpg'))).toBe(false);
  });

  test.each([[1.5], [-256], ['256'], [NaN], [Infinity], ['../1']])('size %j is refused', async (size) => {
    expect(await store.makeDisplayThumbFromPath(K, '/any', size)).toBe(null);
    expect(await store.readDisplayThumb(K, size)).toBe('');
    expect(await store.resizeDataUrl('data:image/png;base64,iVBORw0KGgo=', size)).toBe('');
    expect(calls).toEqual([]);
  });

  test('browser-made thumbnails are stored once per key, as .webp or .jpg', async () => {
    expect(await store.writeDisplayThumbBlob(K, new Blob([new Uint8Array([1, 2])], { type: 'image/webp' }))).toBe(true);
    expect(fs.readFileSync(thumbs(K + '_768.webp'))).toEqual(Buffer.from([1, 2]));
    expect(await store.writeDisplayThumbBlob(K, new Blob([new Uint8Array([3])], { type: 'image/jpeg' }))).toBe(true);
    expect(fs.existsSync(thumbs(K + '_768.jpg'))).toBe(false);
    const K2 = 'fedcba9876543210';
    expect(await store.writeDisplayThumb(K2, 'data:image/jpeg;base64,AQI=')).toBe(true);
    expect(fs.readFileSync(thumbs(K2 + '_768.jpg'))).toEqual(Buffer.from([1, 2]));
    expect(await store.writeDisplayThumb(K2, 'data:image/jpeg,AQI=')).toBe(false);
    expect(await store.readDisplayThumb(K2)).toBe('data:image/jpeg;base64,AQI=');
  });
});

describe('resizing a data URL', () => {
  test('only a base64 data URL is resized; the input and output files go', async () => {
    expect(await store.resizeDataUrl('data:image/png,xx', 256)).toBe('');
    expect(fs.existsSync(path.join(dataDir(), 'cache')) ? fs.readdirSync(path.join(dataDir(), 'cache')) : []).toEqual([]);
    expect(calls).toEqual([]);
    const out = await store.resizeDataUrl('data:image/png;base64,iVBORw0KGgo=', 256);
    expect(out).toBe('data:image/jpeg;base64,' + Buffer.from(JPEG).toString('base64'));
    expect(calls[0].jobs[0].base).toMatch(/\/cache\/rt[0-9a-z]+_out$/);
    expect(calls[0].src).toMatch(/\/cache\/rt[0-9a-z]+\.png$/);
    expect(fs.readdirSync(path.join(dataDir(), 'cache'))).toEqual([]);
  });
});

describe('statistics and gallery files', () => {
  test('the limiter counts host calls; folder statistics are kept for a minute', async () => {
    const src = path.join(dataDir(), 'images', 'pic.png');
    fs.writeFileSync(src, 'x');
    await store.makeDisplayThumbFromPath(K, src, 512);
    await store.makeDisplayThumbFromPath('fedcba9876543210', src, 2048);
    expect(store.decodeStats()).toEqual({ active: 0, peak: 1, total: 2, big: 0, queued: 0 });
    fs.writeFileSync(thumbs('aaaaaaaaaaaaaaaa_256.jpg'), 'abc');
    const s1 = await store.thumbStats();
    expect(s1).toMatchObject({ n: 3, n512: 1, n256: 1 });
    const reads = fake.stats.ops.readDir || 0;
    fs.writeFileSync(thumbs('bbbbbbbbbbbbbbbb_256.jpg'), 'abc');
    expect(await store.thumbStats()).toEqual(s1);
    expect(fake.stats.ops.readDir || 0).toBe(reads);
  });

  test('a host call that never answers gives its limiter slot back; the thumbnails behind it are made', async () => {
    const hang = path.join(dataDir(), 'images', 'hang.png');
    const src = path.join(dataDir(), 'images', 'pic.png');
    fs.writeFileSync(hang, 'x');
    fs.writeFileSync(src, 'x');
    const made = fake.commands.img_thumbs;
    fake.commands.img_thumbs = (args) => (args.src === hang ? new Promise(() => {}) : made(args));
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const stuck = [store.makeDisplayThumbFromPath('aaaaaaaaaaaaaaa1', hang, 256), store.makeDisplayThumbFromPath('aaaaaaaaaaaaaaa2', hang, 256)];
      await vi.waitFor(() => expect(store.decodeStats().active).toBe(2));
      const next = store.makeDisplayThumbFromPath(K, src, 256);
      await vi.advanceTimersByTimeAsync(121000);
      expect(await next).toMatchObject({ cached: false, w: 64 });
      expect(await Promise.all(stuck)).toEqual([null, null]);
      expect(store.decodeStats().active).toBe(0);
      expect(fs.existsSync(thumbs(K + '_256.jpg'))).toBe(true);
    } finally { vi.useRealTimers(); }
  });

  test('galleryAudit without a data directory', async () => {
    const none = createFileStore({ getApi: () => null, localStorage: () => memoryStorage() });
    expect(await none.galleryAudit([{ name: 'a' }])).toEqual({ ok: false, error: '资料目录未就绪（浏览器环境）' });
  });

  test('galleryAudit reports each entry\'s files', async () => {
    expect(await store.kv.put('out_orig_gen_1_1.png', 'data:image/png;base64,iVBORw0KGgo=')).toBe(true);
    const r = await store.galleryAudit([{ name: 'gen_1_1.png' }, { name: 'gen_2_2.png', idb: 'out_gen_2_2.png' }]);
    expect(r.ok).toBe(true);
    expect(r.rows[0]).toMatchObject({ name: 'gen_1_1.png', origKey: true, orig: true, thumbKey: false, thumb: false });
    expect(r.rows[1]).toMatchObject({ name: 'gen_2_2.png', origKey: false, thumb: false });
  });

  test('deleteGalleryBytesFor deletes only the entries\' own "out_" keys', async () => {
    for (const k of ['out_gen_1_1.png', 'out_orig_gen_1_1.png', 'qlm_precious']) {
      expect(await store.kv.put(k, 'data:image/png;base64,iVBORw0KGgo=')).toBe(true);
    }
    const entries = [
      { name: 'gen_1_1.png', idb: 'out_gen_1_1.png', origIdb: 'out_orig_gen_1_1.png' },
      { name: 'evil', idb: 'qlm_precious', origIdb: '../../data.json' },
      { name: '../x', idb: 'out_../x' },
    ];
    expect(await store.deleteGalleryBytesFor([], entries)).toEqual({ ok: true, moved: 0 });
    expect(await store.deleteGalleryBytesFor(['evil', '../x'], entries)).toEqual({ ok: true, moved: 0 });
    expect(await store.kv.get('qlm_precious')).toBeTruthy();
    const r = await store.deleteGalleryBytesFor(['gen_1_1.png', 'evil'], entries);
    expect(r.ok).toBe(true);
    expect(await store.kv.get('out_gen_1_1.png')).toBe(null);
    expect(await store.kv.get('out_orig_gen_1_1.png')).toBe(null);
    expect(await store.kv.get('qlm_precious')).toBeTruthy();
  });

  test('a gallery entry without its thumbnail file falls back to its original, keyed by "gal:" + name', async () => {
    expect(await store.kv.put('out_orig_gen_5_5.png', 'data:image/png;base64,iVBORw0KGgo=')).toBe(true);
    const url = await store.galleryThumbOfEntry({ name: 'gen_5_5.png', thumbHash: '1111111111111111', origIdb: 'out_orig_gen_5_5.png' }, 320);
    expect(url).toMatch(/^blob:/);
    const { createHash } = await import('node:crypto');
    const key = createHash('sha256').update('gal:gen_5_5.png').digest('hex').slice(0, 16);
    expect(calls[0].jobs[0]).toEqual({ base: thumbs(key + '_320'), max: 320 });
  });
});
