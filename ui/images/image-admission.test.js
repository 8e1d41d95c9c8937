import { describe, test, expect, vi, beforeEach, afterEach } from 'vitest';
import './image-compress.js';
import './image-format.js';
import { QLMImageAdmission as A } from './image-admission.js';

const g = globalThis;

function pngOfLength(n) {
  const head = 'data:image/png;base64,';
  return head + 'A'.repeat(n - head.length);
}

// The compression module with a fake worker answering `answer(input)`.
function fakeCompress(answer) {
  const real = g.QLMImageCompress;
  const calls = [];
  g.QLMImageCompress = Object.assign({}, real, {
    createWorkerManager: () => ({
      available: () => true,
      compress: async (d, o) => { calls.push({ d, o }); return answer(d, o); },
      dispose() {},
    }),
  });
  return { calls, restore: () => { g.QLMImageCompress = real; } };
}

let restore = () => {};
beforeEach(() => {
  A.resetForTests();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  g.QLMImageRefs = { wImgRefWrite: vi.fn(async (d) => ({ __blob: 'imgblob_x_' + d.length.toString(36) })) };
});
afterEach(() => {
  restore();
  restore = () => {};
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete g.QLMImageRefs;
  delete g.QLMStorageFile;
  delete g.caches;
  localStorage.clear();
});

describe('wImportImage', () => {
  test.each([
    ['an address', 'https://x/a.png'],
    ['the bytes of a text file', 'data:text/plain;base64,' + btoa('not a picture')],
    ['the bytes of a document', 'data:application/pdf;base64,JVBERi0x'],
  ])('%s is not image bytes: it fails with its text', async (_label, input) => {
    const onError = vi.fn();
    const cb = vi.fn();
    const r = await A.wImportImage(input, { onError }, cb);
    expect(r).toEqual({ ok: false, error: 'unsupported-input', text: '导入失败：不支持的图片来源（只接受本地图片字节）' });
    expect(cb).toHaveBeenCalledTimes(1);
    expect(onError).toHaveBeenCalledWith('导入失败：不支持的图片来源（只接受本地图片字节）', r);
  });

  test('a small result stays inline with no reference; a big one becomes a reference', async () => {
    const small = pngOfLength(1400);
    const f = fakeCompress(() => small);
    restore = f.restore;
    const r = await A.wImportImage(pngOfLength(9000), {});
    expect(r).toEqual({ ok: true, data: small, ref: null, before: 9000, after: 1400 });
    const bigOut = pngOfLength(5000);
    g.QLMImageCompress.createWorkerManager = () => ({ available: () => true, compress: async () => bigOut, dispose() {} });
    A.resetForTests();
    const r2 = await A.wImportImage(pngOfLength(9000), {});
    expect(r2.ok).toBe(true);
    expect(r2.ref).toEqual({ __blob: 'imgblob_x_' + (5000).toString(36) });
    expect(r2.data).toBe(r2.ref);
  });

  test('the import compresses forced at most 1,600 px with the tuned settings', async () => {
    const f = fakeCompress((d) => d.slice(0, 100));
    restore = f.restore;
    await A.wImportImage(pngOfLength(9000), {});
    expect(f.calls[0].o).toEqual({ maxEdge: 1600, quality: 0.85, format: 'keep' });
  });

  test('a GIF and keepOriginal are not compressed', async () => {
    const f = fakeCompress(() => 'data:image/png;base64,x');
    restore = f.restore;
    const gif = 'data:image/gif;base64,R0lGODlhAQABAAAAACw=';
    expect((await A.wImportImage(gif, {})).data).toBe(gif);
    const png = pngOfLength(2000);
    expect((await A.wImportImage(png, { keepOriginal: true })).data).toBe(png);
    expect(f.calls).toEqual([]);
  });

  test('a failed reference write keeps the image inline and warns', async () => {
    const f = fakeCompress((d) => d);
    restore = f.restore;
    g.QLMImageRefs.wImgRefWrite = async () => null;
    const sink = vi.fn();
    A.inject({ notice: sink });
    const big = pngOfLength(8000);
    const r = await A.wImportImage(big, {});
    expect(r).toMatchObject({ ok: true, warn: true, data: big, ref: null, error: 'ref-write-failed',
      text: '图片已导入，但本地缓存写入失败（刷新后可能丢失，请尽快导出画布）' });
    expect(sink).toHaveBeenCalledWith('ok', r.text);
    g.QLMImageRefs.wImgRefWrite = async () => { throw new Error('x'); };
    expect((await A.wImportImage(big, {})).error).toBe('ref-write-throw');
  });

  test('a compression that never answers gives up after 12 s and imports the original', async () => {
    vi.useFakeTimers();
    const f = fakeCompress(() => new Promise(() => {}));
    restore = f.restore;
    const sink = vi.fn();
    A.inject({ notice: sink });
    const big = pngOfLength(8000);
    const p = A.wImportImage(big, {});
    await vi.advanceTimersByTimeAsync(12001);
    const r = await p;
    expect(r.data).toEqual({ __blob: 'imgblob_x_' + (8000).toString(36) });
    expect(sink).toHaveBeenCalledWith('ok', '图片压缩超时，已按原图导入（显示与导出正常）');
  });

  test('a result that is not a data URL imports the original with a warning', async () => {
    const f = fakeCompress(() => 'data:');
    restore = f.restore;
    g.QLMImageCompress.create = () => ({ compressDataUrl: async () => '' });
    A.resetForTests();
    const sink = vi.fn();
    A.inject({ notice: sink });
    const big = pngOfLength(4000);
    const r = await A.wImportImage(big, {});
    expect(r).toMatchObject({ ok: true, ref: { __blob: 'imgblob_x_' + (4000).toString(36) }, before: 4000, after: 4000 });
    expect(sink).toHaveBeenCalledWith('ok', '图片压缩失败，已按原图导入（显示与导出正常）');
  });
});

describe('one-time compression of oversized inline images', () => {
  const LIMIT = 2621440;
  const nodesWith = (...values) => values.map((v, i) => ({ id: 'n' + i, type: 'ref', data: { data: v, url: '' } }));

  function harness(nodes) {
    const state = { nodes };
    return {
      state,
      deps: { nodes: () => state.nodes, config: () => ({}), commit: (next) => { state.nodes = next; } },
    };
  }

  test('the browser replaces only an image whose original the local cache kept, and logs where', async () => {
    const at = pngOfLength(LIMIT);
    const over = pngOfLength(LIMIT + 1);
    const over2 = pngOfLength(LIMIT + 7);
    const shorter = 'data:image/jpeg;base64,small';
    const f = fakeCompress(() => shorter);
    restore = f.restore;
    g.caches = { open: async () => ({}) };
    const kept = new Map();
    g.QLMImageRefs.writeCacheRef = vi.fn(async (d) => {
      if (d === over2) return null; // this write fails: the image stays
      const url = 'http://localhost/__qlm_cache__/' + d.length;
      kept.set(url, d);
      return { __cache: url };
    });
    const h = harness(nodesWith(at, over, over2));
    const r = await A.wSafeCompressStart(h.deps);
    expect(h.state.nodes[0].data.data).toBe(at);
    expect(h.state.nodes[1].data.data).toBe(shorter);
    expect(h.state.nodes[2].data.data).toBe(over2);
    expect(r.replaced).toEqual([{ nodeId: 'n1', path: ['data'], cache: 'http://localhost/__qlm_cache__/' + (LIMIT + 1) }]);
    expect(kept.get(r.replaced[0].cache)).toBe(over);
    expect(console.log).toHaveBeenCalledWith(expect.stringContaining('画板图片压缩完成（done）：1 张'), [
      { node: 'n1', path: 'data', cache: 'http://localhost/__qlm_cache__/' + (LIMIT + 1) },
    ]);
    expect(localStorage.getItem('qlm_safe_compress_v2')).toBe('true');
    expect(document.getElementById('qlm-safe-compress')).toBe(null);
  });

  test('the desktop keeps every image byte-identical, shows nothing and sets the flag', async () => {
    const over = pngOfLength(LIMIT + 1);
    const f = fakeCompress(() => 'data:image/jpeg;base64,small');
    restore = f.restore;
    g.QLMStorageFile = { enabled: () => true };
    g.caches = { open: async () => ({}) };
    g.QLMImageRefs.writeCacheRef = vi.fn(async () => null);
    const h = harness(nodesWith(over));
    const before = h.state.nodes;
    const shown = [];
    const obs = new MutationObserver(() => { if (document.getElementById('qlm-safe-compress')) shown.push(1); });
    obs.observe(document.body, { childList: true, subtree: true });
    await A.wSafeCompressStart(h.deps);
    obs.disconnect();
    expect(h.state.nodes).toBe(before);
    expect(h.state.nodes[0].data.data).toBe(over);
    expect(shown).toEqual([]);
    expect(f.calls).toEqual([]);
    expect(localStorage.getItem('qlm_safe_compress_v2')).toBe('true');
    // once set, never again
    g.QLMStorageFile = { enabled: () => false };
    expect(await A.wSafeCompressStart(h.deps)).toEqual({ skipped: true });
  });

  test('finds images in members, list elements and their values', () => {
    const big = pngOfLength(LIMIT + 1);
    const found = A.findOversized([{ id: 'a', data: { data: big, list: ['x', big, { value: big }], obj: { value: big } } }]);
    expect(found.map((f) => f.path.join('.'))).toEqual(['data', 'list.1', 'list.2.value', 'obj.value']);
  });
});
