import { describe, test, expect, vi, afterEach } from 'vitest';
import { mimeOf, extOf, isSvg, fileNameFor, uniqueName, svgSizeOf } from './image-format.js';
import { downloadUrl, blobOf, browserSave } from './image-download.js';

describe('media types', () => {
  test.each([
    ['data:image/WEBP;base64,AAAA', 'image/webp', 'webp'],
    ['https://h/a/cat.JPEG?x=1#f', 'image/jpeg', 'jpg'],
    ['https://proxy/api/img?url=' + encodeURIComponent('https://h/p.gif?s=2'), 'image/gif', 'gif'],
    ['https://h/a/noext', '', ''],
    ['https://h/a.svg', 'image/svg+xml', 'svg'],
  ])('%s', (src, mime, ext) => {
    expect(mimeOf(src)).toBe(mime);
    expect(extOf(src)).toBe(ext);
  });
  test('only texts are SVG', () => {
    expect(isSvg('data:image/svg+xml,<svg/>')).toBe(true);
    expect(isSvg({ __blob: 'x.svg' })).toBe(false);
  });
});

describe('fileNameFor', () => {
  test.each([
    // src, name, mime → file name
    ['data:image/webp;base64,AA', 'my:pic.png', undefined, 'my_pic.webp'],
    ['https://h/x.png', 'image.png', 'image/jpeg; charset=binary', 'image.jpg'],
    ['https://h/x', 'a/b:c.png', 'image/png', 'a_b_c.png'],
    ['https://h/x', 'a/b:c', 'image/png', 'a_b_c.png'],
    ['https://h/x', 'pic\u0007\u001b.png', 'image/png', 'pic__.png'],
    ['https://h/x', 'photo.jpeg', 'image/jpeg', 'photo.jpeg'],
    ['https://h/x', 'layer.v2.png', 'image/jpeg', 'layer.v2.jpg'],
    ['https://h/x', '', 'image/gif', 'image.gif'],
    ['https://h/x', '  ', '', 'image.png'],
    ['https://h/x', 'keep*me', 'text/plain', 'keep_me'],
  ])('%s %j %s → %s', (src, name, mime, out) => {
    expect(fileNameFor(src, name, mime)).toBe(out);
  });
});

test('uniqueName answers only a name it found free', async () => {
  const taken = new Set(['/d/a.png', '/d/a-1.png']);
  const join = async (d, n) => d + '/' + n;
  expect(await uniqueName('/d', 'a.png', join, async (p) => taken.has(p))).toBe('a-2.png');
  expect(await uniqueName('/d', 'b.png', join, async (p) => taken.has(p))).toBe('b.png');
  expect(await uniqueName('/d', 'report', join, async (p) => p === '/d/report')).toBe('report-1');
  // after 999 taken names: the time, checked like every other try
  const full = new Set(['/d/a.png']);
  for (let n = 1; n <= 999; n++) full.add('/d/a-' + n + '.png');
  full.add('/d/a-1700000000000.png');
  expect(await uniqueName('/d', 'a.png', join, async (p) => full.has(p), () => 1700000000000)).toBe('a-1700000000001.png');
  // nothing free, or no way to tell: no name at all, never the taken one
  expect(await uniqueName('/d', 'a.png', join, async () => { throw new Error('x'); })).toBe('');
  expect(await uniqueName('/d', 'a.png', join, async () => true)).toBe('');
});

test('svgSizeOf reads plain sizes, else the view box', () => {
  const cases = [
    ['<svg width="120" height="80px" viewBox="0 0 10 10">', { w: 120, h: 80 }],
    ['<svg width="50%" height="80" viewBox="0 0 300 150">', { w: 300, h: 150 }],
    ["<?xml?><svg xmlns='x' viewBox='0,0,64,32'><svg width='1' height='1'/></svg>", { w: 64, h: 32 }],
    ['<svg width="10em" height="3">', null],
    ['<div width="10" height="10">', null],
  ];
  for (const [text, size] of cases) expect(svgSizeOf(text)).toEqual(size);
});

describe('downloadUrl', () => {
  afterEach(() => { delete globalThis.QLMDesktop; delete globalThis.QLMDesktopBridge; delete globalThis.__ORVELLE__; });
  const jpegFetch = () => vi.spyOn(globalThis, 'fetch').mockResolvedValue(new Response(new Uint8Array([0xff, 0xd8, 0xff]), { status: 200, headers: { 'content-type': 'image/jpeg' } }));

  test('inside the desktop host the bytes go to the bridge under the name their media type gives', async () => {
    jpegFetch();
    const saved = [];
    const toasts = [];
    globalThis.__ORVELLE__ = { core: { invoke: async () => null } };
    globalThis.QLMDesktop = { ready: () => true, isHosted: () => true, saveBlob: async (blob, name) => { saved.push([name, blob.type, blob.size]); return true; } };
    globalThis.QLMDesktopBridge = { pageToast: (t) => toasts.push(t) };
    expect(await downloadUrl('http://127.0.0.1:30092/img/1.png', 'image.png')).toBe(true);
    expect(saved).toEqual([['image.jpg', 'image/jpeg', 3]]);
    expect(toasts).toEqual(['已保存：image.jpg']);
  });

  test('inside the host without a configured bridge nothing goes out through a download link', async () => {
    jpegFetch();
    const toasts = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click');
    globalThis.__ORVELLE__ = { core: { invoke: async () => null } };
    globalThis.QLMDesktop = { ready: () => false, isHosted: () => false, saveBlob: () => undefined };
    globalThis.QLMDesktopBridge = { pageToast: (t) => toasts.push(t) };
    expect(await downloadUrl('http://127.0.0.1:30092/img/1.png', 'image.png')).toBe(false);
    expect(click).not.toHaveBeenCalled();
    expect(toasts).toEqual(['保存失败：桌面端保存尚未就绪']);
  });

  test('in a browser a download link carries the name; a data URL needs no request', async () => {
    const spy = vi.spyOn(globalThis, 'fetch');
    const names = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function () { names.push(this.download); });
    URL.createObjectURL = vi.fn(() => 'blob:x');
    URL.revokeObjectURL = vi.fn();
    expect(await downloadUrl('data:image/png;base64,iVBORw0KGgo=', 'a/b:c.png')).toBe(true);
    expect(names).toEqual(['a_b_c.png']);
    expect(spy).not.toHaveBeenCalled();
    click.mockRestore();
  });

  test('a saved file\'s link address lives a minute (a large backup may still be streaming), then is released', () => {
    vi.useFakeTimers();
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {});
    try {
      URL.createObjectURL = vi.fn(() => 'blob:backup');
      URL.revokeObjectURL = vi.fn();
      expect(browserSave(new Blob(['x']), 'qlm-backup.zip')).toBe(true);
      expect(click).toHaveBeenCalledTimes(1);
      expect(document.querySelector('a[download]')).toBe(null);
      vi.advanceTimersByTime(59000);
      expect(URL.revokeObjectURL).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1000);
      expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:backup');
    } finally { click.mockRestore(); vi.useRealTimers(); }
  });

  test('a host that never answers is given up at the deadline', async () => {
    vi.useFakeTimers();
    try {
      const f = vi.spyOn(globalThis, 'fetch').mockImplementation((u, init) => new Promise((_, reject) => {
        init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      }));
      const p = blobOf('https://stall.test/x.png');
      await vi.advanceTimersByTimeAsync(60001);
      expect(await p).toBe(null);
      expect(f.mock.calls[0][1].signal.aborted).toBe(true);
    } finally { vi.useRealTimers(); }
  });

  test('unreadable bytes open the image outside the page', async () => {
    vi.spyOn(globalThis, 'fetch').mockRejectedValue(new TypeError('Failed to fetch'));
    const opened = [];
    const toasts = [];
    globalThis.QLMUIShell = { openExternal: (u) => { opened.push(u); return true; } };
    globalThis.QLMDesktopBridge = { pageToast: (t) => toasts.push(t) };
    expect(await downloadUrl('https://nocors/x.png', 'image.png')).toBe(false);
    expect(opened).toEqual(['https://nocors/x.png']);
    expect(toasts[0]).toMatch(/^该图床不支持直接下载/);
    delete globalThis.QLMUIShell;
  });
});
