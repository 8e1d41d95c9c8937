// Image work of the page in either edition, through the page's own modules:
// fixtures are drawn on a canvas in the page, compressed and imported the
// way a paste or drop is, and the results decoded again to read their sizes
// and pixels.
//
//   defineImagePageCases(() => handle)   // handle of e2e/lib/app-page.mjs
import { test, expect } from 'vitest';

// Page side: a canvas drawing encoded as a data URL. kind "quadrants":
// red, green / blue, yellow; kind "half-alpha": left half transparent, right
// half dark noise at half opacity; else a CSS colour.
export const DRAW_SOURCE = `async function qlmDraw(kind, w, h, type, quality) {
  const c = new OffscreenCanvas(w, h);
  const x = c.getContext('2d');
  if (kind === 'quadrants') {
    const hw = Math.floor(w / 2); const hh = Math.floor(h / 2);
    x.fillStyle = '#ff0000'; x.fillRect(0, 0, hw, hh);
    x.fillStyle = '#00ff00'; x.fillRect(hw, 0, w - hw, hh);
    x.fillStyle = '#0000ff'; x.fillRect(0, hh, hw, h - hh);
    x.fillStyle = '#ffff00'; x.fillRect(hw, hh, w - hw, h - hh);
  } else if (kind === 'half-alpha') {
    // left half transparent; right half dark noise at half opacity (noise
    // so that the JPEG is shorter than the source and is taken)
    x.clearRect(0, 0, w, h);
    let seed = 7;
    for (let py = 0; py < h; py += 2) {
      for (let px = Math.floor(w / 2); px < w; px += 2) {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        x.fillStyle = 'rgba(' + (seed & 63) + ',' + ((seed >> 8) & 63) + ',' + ((seed >> 16) & 63) + ',0.5)';
        x.fillRect(px, py, 2, 2);
      }
    }
  } else {
    x.fillStyle = kind; x.fillRect(0, 0, w, h);
  }
  const blob = await c.convertToBlob({ type: type || 'image/png', quality: quality || 0.92 });
  return await new Promise((r) => { const f = new FileReader(); f.onload = () => r(f.result); f.readAsDataURL(blob); });
}
async function qlmProbe(src, points) {
  const blob = await (await fetch(src)).blob();
  const bmp = await createImageBitmap(blob);
  const c = new OffscreenCanvas(bmp.width, bmp.height);
  const x = c.getContext('2d');
  x.drawImage(bmp, 0, 0);
  const px = (points || []).map(([px, py]) => Array.from(x.getImageData(px, py, 1, 1).data));
  return { w: bmp.width, h: bmp.height, type: blob.type, px };
}`;

export function defineImagePageCases(getMs) {
  test('compression in the page: transparency turns white in a JPEG (worker), a 4000×3000 JPEG import becomes a 1600×1200 blob reference, a small PNG stays inline, a GIF unchanged, other input refused', async () => {
    const ms = getMs();
    const r = await ms.ev(async (draw) => {
      // eslint-disable-next-line no-eval
      (0, eval)(draw + '; globalThis.qlmDraw = qlmDraw; globalThis.qlmProbe = qlmProbe;');
      const A = globalThis.QLMImageAdmission;
      const out = {};
      // a half-transparent WebP compressed to JPEG
      const webp = await globalThis.qlmDraw('half-alpha', 1200, 400, 'image/webp', 0.9);
      globalThis.__QLM_COMPRESS_LAST__ = '';
      const jpeg = await new Promise((res) => A.compressDataUrl(webp, { enabled: true, force: true, maxMB: 0, maxEdge: 600, quality: 0.9, format: 'jpeg' }, res));
      out.last = globalThis.__QLM_COMPRESS_LAST__;
      out.webpType = webp.slice(0, 16);
      out.jpeg = await globalThis.qlmProbe(jpeg, [[20, 100], [280, 100], [450, 100], [580, 180]]);
      // a 4000×3000 JPEG imported
      const big = await globalThis.qlmDraw('quadrants', 4000, 3000, 'image/jpeg', 0.92);
      const imp = await A.wImportImage(big, { onError: () => {} }, () => {});
      out.import = { ok: imp.ok, ref: imp.ref, dataIsRef: imp.data === imp.ref };
      const R = globalThis.QLMImageRefs;
      const back = imp.ref ? await R.wImgRefDataUrl(imp.ref) : '';
      out.imported = back ? await globalThis.qlmProbe(back, [[10, 10], [10, 1190]]) : null;
      // small PNG, GIF, and something that is not image bytes
      const small = await globalThis.qlmDraw('#336699', 8, 8, 'image/png');
      const s = await A.wImportImage(small, { onError: () => {} }, () => {});
      out.small = { ok: s.ok, ref: s.ref, same: s.data === small, len: small.length };
      const gif = 'data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==';
      const gi = await A.wImportImage(gif, { keepOriginal: false, onError: () => {} }, () => {});
      out.gif = { ok: gi.ok, same: gi.data === gif };
      const errs = [];
      const bad = await A.wImportImage('https://example.test/a.png', { onError: (t) => errs.push(t) }, () => {});
      out.bad = { ok: bad.ok, error: bad.error, text: bad.text, errs };
      return out;
    }, DRAW_SOURCE);
    expect(r.webpType).toBe('data:image/webp;');
    expect(r.last).toBe('worker');
    expect(r.jpeg).toMatchObject({ w: 600, h: 200, type: 'image/jpeg' });
    // transparent → white; dark paint at half opacity over white stays light
    // (over black it would be below 40)
    for (const p of r.jpeg.px.slice(0, 2)) for (const v of p.slice(0, 3)) expect(v).toBeGreaterThan(240);
    for (const p of r.jpeg.px.slice(2)) for (const v of p.slice(0, 3)) expect(v).toBeGreaterThan(100);
    expect(r.import.ok).toBe(true);
    expect(r.import.ref).toEqual({ __blob: expect.stringMatching(/^imgblob_/) });
    expect(r.import.dataIsRef).toBe(true);
    expect(r.imported).toMatchObject({ w: 1600, h: 1200 });
    // still the picture: red top-left, blue bottom-left
    expect(r.imported.px[0][0]).toBeGreaterThan(200);
    expect(r.imported.px[1][2]).toBeGreaterThan(200);
    expect(r.small).toMatchObject({ ok: true, ref: null, same: true });
    expect(r.small.len).toBeLessThanOrEqual(3000);
    expect(r.gif).toEqual({ ok: true, same: true });
    expect(r.bad).toMatchObject({ ok: false, error: 'unsupported-input', text: '导入失败：不支持的图片来源（只接受本地图片字节）' });
    expect(r.bad.errs).toEqual(['导入失败：不支持的图片来源（只接受本地图片字节）']);
  }, 120000);
}
