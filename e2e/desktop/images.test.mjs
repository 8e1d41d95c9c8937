// The image pipeline in the desktop host: the host's thumbnail command as the
// page calls it (sizes, formats, refusals, upright photos), the file store's
// thumbnail members, the page's compression and import in the desktop
// engine, thumbnail URLs released while every cached one still loads, and a
// board of twenty pictures reopened after a restart of the program showing
// every thumbnail from the stored files without asking the host again.
import { describe, test, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { startXvfb } from '../lib/desktop.mjs';
import { openDesktopApp } from '../lib/app-page.mjs';
import { DRAW_SOURCE, defineImagePageCases } from '../lib/image-page-cases.mjs';
import { until } from '../lib/until.mjs';

let xvfb;
let ms;
let home;
let dir;
beforeAll(async () => {
  xvfb = await startXvfb();
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-images-'));
  ms = await openDesktopApp({ display: xvfb.display, name: 'images', home });
  dir = ms.dataDir;
  // The store's one-time upkeep after a first start removes display
  // thumbnails no board names; under load it can run late and take the ones
  // these cases make. Wait until it is done.
  await until(() => fs.existsSync(path.join(dir, 'display-thumbs-reset-v1.flag')), 'the one-time upkeep after the first start', 90000);
  await ms.ev((draw) => { (0, eval)(draw + '; globalThis.qlmDraw = qlmDraw; globalThis.qlmProbe = qlmProbe;'); return true; }, DRAW_SOURCE);
}, 180000);
afterAll(async () => {
  await ms?.close();
  await xvfb?.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// Host command from the page; a rejection answers its text.
const thumbs = (src, jobs) => ms.ev(([s, j]) => globalThis.__ORVELLE__.core.invoke('img_thumbs', { src: s, jobs: j })
  .then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, error: String(e && e.message ? e.message : e) })), [src, jobs]);
// A canvas drawing from the page as file bytes.
const drawn = async (kind, w, h, type) => {
  const url = await ms.ev(([k, ww, hh, t]) => globalThis.qlmDraw(k, ww, hh, t, 0.92), [kind, w, h, type]);
  return Buffer.from(url.slice(url.indexOf(',') + 1), 'base64');
};
// An EXIF block saying "rotate 90" (orientation 6) put after the JFIF header.
function withOrientation(jpeg, o) {
  const app1 = Buffer.from([0xff, 0xe1, 0x00, 0x22, 0x45, 0x78, 0x69, 0x66, 0, 0, 0x4d, 0x4d, 0, 0x2a, 0, 0, 0, 8,
    0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, o, 0, 0, 0, 0, 0, 0]);
  let at = 2;
  if (jpeg[2] === 0xff && jpeg[3] === 0xe0) at = 4 + jpeg.readUInt16BE(4);
  return Buffer.concat([jpeg.subarray(0, at), app1, jpeg.subarray(at)]);
}
// A pixel and the size of a written file, decoded in the page.
const probeFile = (p, points) => ms.ev(async ([file, pts]) => {
  const bytes = await globalThis.__ORVELLE__.fs.readFile(file);
  const blob = new Blob([new Uint8Array(bytes)]);
  const bmp = await createImageBitmap(blob);
  const c = new OffscreenCanvas(bmp.width, bmp.height);
  const x = c.getContext('2d');
  x.drawImage(bmp, 0, 0);
  return { w: bmp.width, h: bmp.height, px: pts.map(([a, b]) => Array.from(x.getImageData(a, b, 1, 1).data)) };
}, [p, points]);
const leftovers = (d) => fs.readdirSync(d).filter((n) => n.includes('.tmp'));

describe('img_thumbs through the page', () => {
  let src;
  let th;
  beforeAll(async () => {
    src = path.join(dir, 'e2e-src');
    th = path.join(dir, 'images', 'thumbs');
    fs.mkdirSync(src, { recursive: true });
    fs.mkdirSync(th, { recursive: true });
    const photo = await drawn('quadrants', 4000, 3000, 'image/jpeg');
    fs.writeFileSync(path.join(src, 'photo.jpg'), photo);
    fs.writeFileSync(path.join(src, 'photo'), photo); // no extension
    fs.writeFileSync(path.join(src, 'sideways.jpg'), withOrientation(photo, 6));
    fs.writeFileSync(path.join(src, 'alpha.png'), await drawn('half-alpha', 640, 480, 'image/png'));
    fs.writeFileSync(path.join(src, 'strip.png'), await drawn('#208040', 10000, 10, 'image/png'));
    fs.writeFileSync(path.join(src, 'small.jpg'), await drawn('#208040', 300, 200, 'image/jpeg'));
    // a picture in the home folder that was never granted to the page
    fs.mkdirSync(path.join(home, 'Pictures'), { recursive: true });
    fs.writeFileSync(path.join(home, 'Pictures', 'private.jpg'), photo);
  }, 120000);

  test('sizes and formats: 4000×3000 JPEG → 512×384 and 16×12 in one call, RGBA PNG → .png, 10000×10 → 256×1, 300×200 kept', async () => {
    const r = await thumbs(path.join(src, 'photo.jpg'), [{ base: th + '/a_512', max: 512 }, [th + '/a_8', 8]]);
    expect(r).toMatchObject({ ok: true, value: { ok: true } });
    const [f1, f2] = r.value.files;
    expect(f1).toMatchObject({ path: th + '/a_512.jpg', w: 512, h: 384 });
    expect(f1.bytes).toBe(fs.statSync(th + '/a_512.jpg').size);
    expect(f2).toMatchObject({ path: th + '/a_8.jpg', w: 16, h: 12 });
    expect(f2.bytes).toBe(fs.statSync(th + '/a_8.jpg').size);
    const rows = [
      ['alpha.png', 512, { path: th + '/alpha_512.png', w: 512, h: 384 }],
      ['strip.png', 256, { w: 256, h: 1 }],
      ['small.jpg', 512, { path: th + '/small_512.jpg', w: 300, h: 200 }],
    ];
    for (const [name, max, want] of rows) {
      const base = th + '/' + name.replace(/\..*$/, '') + '_' + max;
      const got = await thumbs(path.join(src, name), [{ base, max }]);
      expect(got, name).toMatchObject({ ok: true, value: { ok: true, files: [want] } });
      expect(fs.statSync(got.value.files[0].path).size, name).toBe(got.value.files[0].bytes);
    }
    expect(leftovers(th)).toEqual([]);
  }, 120000);

  test('refusals: no extension, a never-granted file, a base escaping images/thumbs or outside the data directory; a second job into a missing folder keeps the first file', async () => {
    const before = fs.readdirSync(th).sort();
    const rows = [
      ['no extension', path.join(src, 'photo'), [{ base: th + '/n_64', max: 64 }], /^open: /],
      ['never granted', path.join(home, 'Pictures', 'private.jpg'), [{ base: th + '/p_64', max: 64 }], /^open: /],
      ['base escaping thumbs', path.join(src, 'photo.jpg'), [{ base: th + '/../../x', max: 64 }], /^write: /],
      ['base outside the data directory', path.join(src, 'photo.jpg'), [{ base: path.join(home, 'x'), max: 64 }], /^write: /],
    ];
    for (const [what, s, jobs, want] of rows) {
      const r = await thumbs(s, jobs);
      expect(r.ok, what).toBe(false);
      expect(r.error, what).toMatch(want);
    }
    expect(fs.readdirSync(th).sort()).toEqual(before);
    expect(fs.readdirSync(dir).filter((n) => /^x\./.test(n))).toEqual([]);
    expect(fs.readdirSync(home).filter((n) => /^x\./.test(n))).toEqual([]);

    // cache/ is one of the two folders thumbnails may go to; while it is
    // missing the second job fails after the first was written
    fs.rmSync(path.join(dir, 'cache'), { recursive: true, force: true });
    const r = await thumbs(path.join(src, 'photo.jpg'), [{ base: th + '/b_64', max: 64 }, { base: path.join(dir, 'cache', 'b_64'), max: 64 }]);
    expect(r.ok).toBe(false);
    expect(r.error).toMatch(/^(write|create): /);
    expect(fs.statSync(th + '/b_64.jpg').size).toBeGreaterThan(0);
    expect(leftovers(th)).toEqual([]);
  }, 120000);

  test('a photo tagged "rotate 90" comes out upright: 384×512, its top-left the source\'s bottom-left colour (blue)', async () => {
    const r = await thumbs(path.join(src, 'sideways.jpg'), [{ base: th + '/s_512', max: 512 }]);
    expect(r).toMatchObject({ ok: true, value: { files: [{ path: th + '/s_512.jpg', w: 384, h: 512 }] } });
    const p = await probeFile(th + '/s_512.jpg', [[4, 4], [380, 508]]);
    expect(p).toMatchObject({ w: 384, h: 512 });
    const [tl, br] = p.px;
    expect(tl[2]).toBeGreaterThan(200); expect(tl[0]).toBeLessThan(60); expect(tl[1]).toBeLessThan(60);
    // bottom-right is the source's top-right (green)
    expect(br[1]).toBeGreaterThan(200); expect(br[0]).toBeLessThan(60); expect(br[2]).toBeLessThan(60);
  }, 60000);

  test('file store: two requests for one key and size make one host call; a zero-byte stored thumbnail is made again; a malformed key or a data URL without base64 writes nothing', async () => {
    const k = 'ab12cd34ef560001';
    const p = path.join(src, 'photo.jpg');
    const r = await ms.ev(async ([key, file]) => {
      const F = globalThis.QLMStorageFile;
      const t0 = F.decodeStats().total;
      const [a, b] = await Promise.all([F.makeDisplayThumbFromPath(key, file, 256), F.makeDisplayThumbFromPath(key, file, 256)]);
      const calls = F.decodeStats().total - t0;
      const bad = await F.makeDisplayThumbFromPath('../../x', file, 256);
      const resized = await F.resizeDataUrl('data:image/png,xx', 64);
      return { a: a && { w: a.w, h: a.h, cached: a.cached, url: !!a.url }, same: a && b && a.url === b.url, calls, bad, resized };
    }, [k, p]);
    expect(r).toEqual({ a: { w: 256, h: 192, cached: false, url: true }, same: true, calls: 1, bad: null, resized: '' });
    expect(fs.statSync(path.join(th, k + '_256.jpg')).size).toBeGreaterThan(0);
    const cache = path.join(dir, 'cache');
    expect(fs.existsSync(cache) ? fs.readdirSync(cache) : []).toEqual([]);
    expect(fs.readdirSync(th).filter((n) => n.includes('x'))).toEqual([]);

    // a zero-byte stored thumbnail counts as none
    const z = 'ab12cd34ef560002';
    fs.writeFileSync(path.join(th, z + '_768.webp'), '');
    const again = await ms.ev(([key, file]) => globalThis.QLMStorageFile.makeDisplayThumbFromPath(key, file, 768).then((v) => v && { cached: v.cached, w: v.w }), [z, p]);
    expect(again).toEqual({ cached: false, w: 768 });
    expect(fs.existsSync(path.join(th, z + '_768.webp'))).toBe(false);
    expect(fs.statSync(path.join(th, z + '_768.jpg')).size).toBeGreaterThan(0);
  }, 60000);
});

describe('page modules in the desktop engine', () => {
  defineImagePageCases(() => ms);
});

describe('thumbnail URLs', () => {
  test('after 2,000 distinct stored thumbnails read as URLs the first ones are released (fetch fails) while every URL still cached loads', async () => {
    const r = await ms.ev(async () => {
      const F = globalThis.QLMStorageFile;
      const U = globalThis.QLMThumbUrls;
      const tiny = await globalThis.qlmDraw('#808080', 8, 8, 'image/jpeg');
      const blob = await (await fetch(tiny)).blob();
      const keys = Array.from({ length: 2000 }, (_, i) => 'c0ffee' + i.toString(16).padStart(10, '0'));
      for (const k of keys) if (!(await F.writeDisplayThumbBlob(k, blob))) return { error: 'write ' + k };
      const urls = [];
      for (const k of keys) urls.push(await F.readDisplayThumbUrl(k, 768));
      const loads = (u) => fetch(u).then((x) => x.ok, () => false);
      const first = await Promise.all(urls.slice(0, 50).map(loads));
      // what the cache holds now: asking again answers the same URL
      const again = [];
      for (const k of keys.slice(-600)) again.push(await F.readDisplayThumbUrl(k, 768));
      const sameAsBefore = again.every((u, i) => u === urls[urls.length - 600 + i]);
      const last = await Promise.all(again.map(loads));
      return { made: urls.filter(Boolean).length, distinct: new Set(urls).size, firstLoads: first.filter(Boolean).length, lastLoads: last.filter(Boolean).length, sameAsBefore, live: U.live() };
    });
    expect(r).toMatchObject({ made: 2000, distinct: 2000, firstLoads: 0, lastLoads: 600, sameAsBefore: true });
    expect(r.live).toBeLessThanOrEqual(1100);
  }, 180000);
});

describe('a board of twenty pictures after a restart', () => {
  test('every thumbnail shows from images/thumbs/<hash16>_<size>.* with no host thumbnail call', async () => {
    // twenty distinct pictures stored as blob references, on one board
    const refs = await ms.ev(async () => {
      const out = [];
      for (let i = 0; i < 20; i++) {
        const url = await globalThis.qlmDraw('hsl(' + (i * 18) + ', 70%, 50%)', 1600, 1200, 'image/jpeg');
        out.push(await globalThis.QLMImageRefs.wImgRefWrite(url));
      }
      return out;
    });
    for (const r of refs) expect(r).toEqual({ __blob: expect.stringMatching(/^imgblob_/) });
    const nodes = refs.map((ref, i) => ({ id: 'r' + i, type: 'ref', x: (i % 5) * 300, y: Math.floor(i / 5) * 300, w: 280, data: { data: ref, name: 'p' + i + '.jpg' } }));
    const board = { id: 'ws_pics', name: '图', nodes, edges: [], groups: [], category: '', starred: false, deleted: false, lastUsed: Date.now() };
    await ms.seed([board], 'ws_pics');
    // every card shows a decoded thumbnail: an object URL that is not the
    // picture's own (a card shows the picture itself until its thumbnail is
    // there)
    const allShown = () => ms.waitFor((n) => {
      const R = globalThis.QLMImageRefs;
      const nodes = globalThis.QLMMainScreen.current().refs.nodes;
      return Array.from({ length: n }, (_, i) => 'r' + i).every((id) => {
        const im = document.querySelector('.qlm-node[data-node-id="' + id + '"] .qlm-ref-show img');
        const node = nodes.find((x) => x.id === id);
        return im && node && im.complete && im.naturalWidth > 0 && /^blob:/.test(im.src) && im.src !== R.wResolveImg(node.data.data);
      });
    }, 20, 90000);
    await allShown();
    const names = (await fs.promises.readdir(path.join(dir, 'images', 'thumbs')));
    const hash16 = (ref) => crypto.createHash('sha256').update('ref:b:' + ref.__blob).digest('hex').slice(0, 16);
    for (const ref of refs) expect(names.some((n) => new RegExp('^' + hash16(ref) + '_\\d+\\.(webp|jpg|png)$').test(n)), ref.__blob).toBe(true);
    await ms.flush();

    // the program ends and starts again with the same data
    await ms.close();
    ms = await openDesktopApp({ display: xvfb.display, name: 'images-restart', home });
    expect(await ms.ev(() => globalThis.QLMMainScreen.current().activeWsIdRef.current)).toBe('ws_pics');
    await allShown();
    expect(await ms.ev(() => globalThis.QLMStorageFile.decodeStats().total)).toBe(0);
    const st = await ms.ev(() => globalThis.QLMImageThumbs.stats());
    expect(st.display + st.small).toBeGreaterThanOrEqual(20);
  }, 300000);
});
