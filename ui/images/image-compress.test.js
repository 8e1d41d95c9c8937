import { describe, test, expect, vi, afterEach } from 'vitest';
import { QLMImageCompress as C } from './image-compress.js';

// Runs the worker's own script against fakes of the worker globals and
// records what it draws.
async function runWorker(msg, { width = 400, height = 300 } = {}) {
  const ops = [];
  const posted = [];
  class FakeOffscreen {
    constructor(w, h) { this.w = w; this.h = h; ops.push(['canvas', w, h]); }
    getContext() {
      return {
        set fillStyle(v) { ops.push(['fillStyle', v]); },
        fillRect: (...a) => ops.push(['fillRect', ...a]),
        drawImage: (_b, ...a) => ops.push(['drawImage', ...a]),
      };
    }
    async convertToBlob(o) { ops.push(['encode', o.type, o.quality]); return new Blob([new Uint8Array([1, 2, 3])], { type: o.type }); }
  }
  const self = { postMessage: (m) => posted.push(m) };
  const fn = new Function('self', 'OffscreenCanvas', 'createImageBitmap', 'fetch', C.WORKER_CODE);
  fn(self, FakeOffscreen, async () => ({ width, height, close() {} }), async () => ({ ok: true, blob: async () => new Blob(['x']) }));
  await self.onmessage({ data: msg });
  return { ops, posted };
}

describe('the worker', () => {
  test.each([
    ['a JPEG source', 'data:image/jpeg;base64,AAAA', 'keep', 'image/jpeg'],
    ['a WebP source (transparency possible)', 'data:image/webp;base64,AAAA', 'keep', 'image/jpeg'],
    ['a PNG asked for as JPEG', 'data:image/png;base64,AAAA', 'jpeg', 'image/jpeg'],
    ['a PNG asked for by media type', 'data:image/png;base64,AAAA', 'image/jpeg', 'image/jpeg'],
    ['a PNG kept', 'data:image/png;base64,AAAA', 'keep', 'image/png'],
  ])('%s: JPEG output is painted white before the image is drawn', async (_l, dataUrl, format, type) => {
    const { ops, posted } = await runWorker({ id: 7, dataUrl, maxEdge: 200, quality: 0.8, format });
    const draw = ops.findIndex((o) => o[0] === 'drawImage');
    const fill = ops.findIndex((o) => o[0] === 'fillRect');
    if (type === 'image/jpeg') {
      expect(fill).toBeGreaterThanOrEqual(0);
      expect(fill).toBeLessThan(draw);
      expect(ops).toContainEqual(['fillStyle', '#ffffff']);
    } else {
      expect(fill).toBe(-1);
    }
    expect(ops).toContainEqual(['canvas', 200, 150]);
    expect(ops).toContainEqual(['encode', type, 0.8]);
    expect(posted).toEqual([{ id: 7, ok: true, out: 'data:' + type + ';base64,AQID' }]);
  });

  test('a malformed data URL answers ok false', async () => {
    const { posted } = await runWorker({ id: 3, dataUrl: 'data:image/png;base64' });
    expect(posted).toEqual([{ id: 3, ok: false }]);
  });
});

describe('the worker manager', () => {
  afterEach(() => { vi.useRealTimers(); delete globalThis.Worker; delete globalThis.OffscreenCanvas; delete globalThis.createImageBitmap; });

  function install(behaviour) {
    const made = [];
    globalThis.OffscreenCanvas = function OffscreenCanvas() {};
    globalThis.createImageBitmap = async () => ({});
    globalThis.Worker = class {
      constructor() { made.push(this); this.terminated = false; }
      postMessage(m) { behaviour(this, m); }
      terminate() { this.terminated = true; }
    };
    URL.createObjectURL = vi.fn(() => 'blob:worker');
    URL.revokeObjectURL = vi.fn();
    return made;
  }

  test('answers, refusals, time-outs and a crashed worker', async () => {
    vi.useFakeTimers();
    const made = install((w, m) => {
      if (m.dataUrl === 'ok') setTimeout(() => w.onmessage({ data: { id: m.id, ok: true, out: 'data:x' } }), 5);
      if (m.dataUrl === 'no') setTimeout(() => w.onmessage({ data: { id: m.id, ok: false } }), 5);
      if (m.dataUrl === 'crash') setTimeout(() => w.onerror(new Error('boom')), 5);
    });
    const m = C.createWorkerManager({});
    expect(m.available()).toBe(true);
    const ok = m.compress('ok', {});
    const no = m.compress('no', {}).catch((e) => e.message);
    const slow = m.compress('silent', {}).catch((e) => e.message);
    await vi.advanceTimersByTimeAsync(10);
    await expect(ok).resolves.toBe('data:x');
    await expect(no).resolves.toBe('compress worker refused');
    await vi.advanceTimersByTimeAsync(8000);
    await expect(slow).resolves.toBe('compress timeout');
    const crash = m.compress('crash', {}).catch((e) => e.message);
    const waiting = m.compress('silent', {}).catch((e) => e.message);
    await vi.advanceTimersByTimeAsync(10);
    await expect(crash).resolves.toBe('compress worker cleared');
    await expect(waiting).resolves.toBe('compress worker cleared');
    expect(made[0].terminated).toBe(true);
    const again = m.compress('ok', {});
    await vi.advanceTimersByTimeAsync(10);
    await expect(again).resolves.toBe('data:x');
    expect(made.length).toBe(2);
    m.dispose();
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:worker');
  });

  test('without workers every request is refused at once', async () => {
    const m = C.createWorkerManager({});
    expect(m.available()).toBe(false);
    await expect(m.compress('x', {})).rejects.toThrow('no worker');
  });
});

describe('compressDataUrl', () => {
  const big = 'data:image/png;base64,' + 'A'.repeat(7 * 1048576);

  test('create needs its worker function', () => {
    expect(() => C.create({})).toThrow('QLMImageCompress 缺少注入依赖: getCompressWorker');
    const ops = C.create({ getCompressWorker: () => null });
    return expect(ops.compressDataUrl('data:x', { force: true })).rejects.toThrow('QLMImageCompress 注入的 CompressWorker 无效');
  });

  test('small images and switched-off compression are left; only a shorter worker result is taken', async () => {
    let answer = '';
    const worker = { available: () => true, compress: vi.fn(async () => answer) };
    const ops = C.create({ getCompressWorker: () => worker });
    const cb = vi.fn();
    expect(await ops.compressDataUrl(big, { maxMB: 8 }, cb)).toBe(big);
    expect(cb).toHaveBeenCalledWith(big);
    expect(await ops.compressDataUrl(big, { enabled: false, maxMB: 1 })).toBe(big);
    expect(worker.compress).not.toHaveBeenCalled();
    answer = big + 'longer';
    expect(await ops.compressDataUrl(big, { maxMB: 1 })).toBe(big);
    answer = 'data:image/jpeg;base64,short';
    expect(await ops.compressDataUrl(big, { maxMB: 1 })).toBe(answer);
    expect(globalThis.__QLM_COMPRESS_LAST__).toBe('worker');
    expect(worker.compress).toHaveBeenLastCalledWith(big, { maxEdge: 2048, quality: 0.9, format: undefined });
  });

  test('toMaxEdge leaves anything that is not a data URL', async () => {
    const ops = C.create({ getCompressWorker: () => ({ available: () => false }) });
    expect(await ops.toMaxEdge('https://x/a.png')).toBe('https://x/a.png');
  });

  test.each([
    ['data:image/png;base64,AQID', [1, 2, 3], 'image/png'],
    ['data:text/plain,a%20b', [97, 32, 98], 'text/plain'],
    ['data:,x', [120], 'application/octet-stream'],
  ])('wBlobFromDataUrl %s', async (dataUrl, bytes, type) => {
    const ops = C.create({ getCompressWorker: () => ({ available: () => false }) });
    const b = ops.wBlobFromDataUrl(dataUrl);
    expect(b.type).toBe(type);
    expect(Array.from(new Uint8Array(await b.arrayBuffer()))).toEqual(bytes);
  });

  test('wBlobFromDataUrl of anything else is null', () => {
    const ops = C.create({ getCompressWorker: () => ({ available: () => false }) });
    for (const v of ['https://x', '', null, 'data:image/png;base64,%%%']) expect(ops.wBlobFromDataUrl(v)).toBe(null);
  });
});
