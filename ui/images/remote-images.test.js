import { describe, test, expect, vi, afterEach, beforeEach } from 'vitest';
import { QLMRemoteRead } from './remote-read.js';
import { QLMImageRemoteCache } from './remote-cache.js';
import { QLMImageHosts } from './image-hosts.js';
import { QLMImageCopy } from './image-copy.js';
import { downloadUrl } from './image-download.js';
import './image-format.js';
import { createDesktopImpl, QLMDesktop } from '../boot/desktop-bridge.js';

const MiB = 1024 * 1024;
const { readBounded, fetchBounded } = QLMRemoteRead;

// An answer whose body comes in `chunks` pieces of `size` bytes, optionally
// declaring a length; `pulled` counts the pieces the reader asked for.
function streamed({ chunks, size, type = 'image/png', length, status = 200 }) {
  const state = { pulled: 0, cancelled: false };
  const body = new ReadableStream({
    pull(ctl) {
      if (state.pulled >= chunks) { ctl.close(); return; }
      state.pulled += 1;
      ctl.enqueue(new Uint8Array(size));
    },
    cancel() { state.cancelled = true; },
  });
  const headers = { 'content-type': type };
  if (length !== undefined) headers['content-length'] = String(length);
  return { res: new Response(body, { status, headers }), state };
}

describe('bounded remote reads', () => {
  test('answers are refused by their declared length, else counted while they come', async () => {
    const cases = [
      // [what, answer options, read options, expected size or null]
      ['small image', { chunks: 2, size: 10 }, {}, 20],
      ['declared over the 64 MiB ceiling', { chunks: 1, size: 10, length: 64 * MiB + 1 }, {}, null],
      ['declared over a ceiling', { chunks: 1, size: 10, length: 1001 }, { maxBytes: 1000 }, null],
      ['no length, streams past the ceiling', { chunks: 11, size: 100 }, { maxBytes: 1000 }, null],
      ['exactly the ceiling', { chunks: 10, size: 100 }, { maxBytes: 1000 }, 1000],
      ['not an image where only images are taken', { chunks: 1, size: 10, type: 'text/html' }, { imageOnly: true }, null],
      ['image type with parameters', { chunks: 1, size: 10, type: 'IMAGE/JPEG; q=1' }, { imageOnly: true }, 10],
      ['failed status', { chunks: 1, size: 10, status: 404 }, {}, null],
    ];
    for (const [what, a, o, want] of cases) {
      const { res } = streamed(a);
      const b = await readBounded(res, o);
      expect(b ? b.size : null, what).toBe(want);
    }
  });

  test('a huge stream is cut right after the ceiling, not read to its end', async () => {
    const { res, state } = streamed({ chunks: 100 * 4, size: MiB / 4 });
    expect(await readBounded(res, {})).toBe(null);
    expect(state.pulled).toBeLessThan(64 * 4 + 4);
    expect(state.cancelled).toBe(true);
  }, 60000);

  test('the desktop host answer (plain headers, no stream) is bounded too', async () => {
    const host = (n, headers = {}) => ({ ok: true, status: 200, headers, arrayBuffer: async () => new ArrayBuffer(n) });
    expect((await readBounded(host(5, { 'content-type': 'image/png' }))).type).toBe('image/png');
    expect(await readBounded(host(5, { 'content-length': String(70 * MiB) }))).toBe(null);
    expect(await readBounded(host(5), { maxBytes: 4 })).toBe(null);
  });

  test('a fetch that ignores its abort signal still ends at the deadline', async () => {
    vi.useFakeTimers();
    try {
      const p = fetchBounded('https://stall.test/a.png', {}, { ms: 1000, fetch: () => new Promise(() => {}) });
      await vi.advanceTimersByTimeAsync(1001);
      expect(await p).toBe(null);
    } finally { vi.useRealTimers(); }
  });
});

describe('local copies of remote reference images', () => {
  const ref = (id, data) => ({ id, type: 'ref', x: 0, y: 0, data });
  afterEach(() => { vi.useRealTimers(); });

  test('which nodes qualify', () => {
    const cases = [
      [ref('a', { url: 'HTTPS://h/x.png' }), true],
      [ref('b', { url: 'http://h/x.png' }), true],
      [ref('c', { url: 'https://h/x.png', data: 'data:image/png;base64,AA' }), false],
      [ref('d', { url: 'https://h/x.png', localRef: { __blob: 'imgblob_1_1' } }), false],
      [ref('e', { url: 'ftp://h/x.png' }), false],
      [ref('f', { url: '' }), false],
      [{ id: 'g', type: 'prompt', data: { url: 'https://h/x.png' } }, false],
      [ref('h', { url: ' https://h/x.png' }), false],
    ];
    for (const [node, want] of cases) expect(QLMImageRemoteCache.qualifies(node), node.id).toBe(want);
  });

  function harness(nodes, answers) {
    const calls = [];
    const updates = [];
    const st = { enabled: true, nodes };
    globalThis.fetch = vi.fn(async (url) => {
      calls.push(url);
      const a = answers[url];
      if (!a) throw new TypeError('Failed to fetch');
      return typeof a === 'function' ? a() : a;
    });
    const stop = QLMImageRemoteCache.attach({
      getState: () => st,
      writeRef: async (d) => ({ __blob: 'imgblob_' + d.length }),
      updateNode: (id, patch) => {
        updates.push([id, patch]);
        st.nodes = st.nodes.map((n) => (n.id === id ? { ...n, data: { ...n.data, ...patch } } : n));
      },
    }, { tickMs: 10 });
    return { calls, updates, st, stop };
  }
  const png = () => new Response(new Uint8Array([0x89, 0x50, 0x4e, 0x47]), { headers: { 'content-type': 'image/png' } });

  test('one node per tick gets a stored copy; failures are not tried again; a page that is not shown waits', async () => {
    const h = harness([
      ref('data', { url: 'https://h/a.png', data: 'data:image/png;base64,AA' }),
      ref('cors', { url: 'https://nocors/b.png' }),
      ref('html', { url: 'https://h/page' }),
      ref('ok', { url: 'HTTPS://h/c.png' }),
    ], { 'https://h/page': () => new Response('<html>', { headers: { 'content-type': 'text/html' } }), 'HTTPS://h/c.png': png });
    try {
      await vi.waitFor(() => expect(h.updates.length).toBe(1));
      expect(h.updates[0]).toEqual(['ok', { localRef: { __blob: expect.stringMatching(/^imgblob_/) } }]);
      await new Promise((r) => setTimeout(r, 80));
      // each tried once, the one with inline data never
      expect(h.calls.sort()).toEqual(['HTTPS://h/c.png', 'https://h/page', 'https://nocors/b.png']);
      h.st.enabled = false;
      h.st.nodes = h.st.nodes.concat([ref('late', { url: 'https://h/c.png' })]);
      globalThis.fetch.mockClear();
      await new Promise((r) => setTimeout(r, 60));
      expect(globalThis.fetch).not.toHaveBeenCalled();
    } finally { h.stop(); }
  });

  test('a node whose address changed while its bytes came gets no copy of the old address', async () => {
    let release;
    const h = harness([ref('n', { url: 'https://h/old.png' })], {
      'https://h/old.png': () => new Promise((r) => { release = () => r(png()); }),
    });
    try {
      await vi.waitFor(() => expect(typeof release).toBe('function'));
      h.st.nodes = [ref('n', { url: 'https://h/new.png' })];
      release();
      await new Promise((r) => setTimeout(r, 50));
      expect(h.updates).toEqual([]);
    } finally { h.stop(); }
  });
});

describe('online links through image hosts', () => {
  const up = QLMImageHosts.uploadRefToImageHost;
  const local = 'data:image/png;base64,iVBORw0KGgo=';
  const cfg = (imageHost) => ({ imageTransfer: { imageHost } });
  let sent;
  beforeEach(() => { sent = []; });
  const answer = (status, body) => {
    globalThis.fetch = vi.fn(async (url, init) => { sent.push({ url, init }); return new Response(JSON.stringify(body), { status }); });
  };

  test('refusals before any request', async () => {
    answer(200, {});
    const cases = [
      ['https://h/remote.png', cfg({ type: 'imgbb', imgbb: { key: 'k' } }), '只有本地图片可以转为在线链接'],
      ['data:image/png;base64,', cfg({ type: 'imgbb', imgbb: { key: 'k' } }), '本地图片数据为空，请重新上传图片'],
      [local, cfg({ type: 'imgbb', imgbb: { key: '' } }), '请先在设置 → 图片传输中填写 ImgBB API Key'],
      [local, cfg({ type: '', imgbb: {} }), '请先在设置 → 图片传输中填写 ImgBB API Key'],
      [local, cfg({ type: 'github', github: { owner: 'o', repo: 'r', token: '' } }), '请先在设置 → 图片传输中填写 GitHub 用户名、仓库和 Token'],
      [local, cfg({ type: 'generic' }), '暂不支持该图库'],
      [{ __blob: '' }, cfg({ type: 'imgbb', imgbb: { key: 'k' } }), '只有本地图片可以转为在线链接'],
    ];
    for (const [src, c, text] of cases) await expect(up(src, c, 'a.png'), text).rejects.toThrow(text);
    expect(sent).toEqual([]);
  });

  test('ImgBB: the key and the Base64 text go as a form; its error message or its address comes back', async () => {
    answer(200, { success: false, error: { message: 'Invalid API v1 key.' } });
    await expect(up(local, cfg({ type: 'imgbb', imgbb: { key: 'K1' } }), 'a.png')).rejects.toThrow('Invalid API v1 key.');
    expect(sent[0].url).toBe('https://api.imgbb.com/1/upload');
    expect(sent[0].init.method).toBe('POST');
    expect(sent[0].init.body.get('key')).toBe('K1');
    expect(sent[0].init.body.get('image')).toBe('iVBORw0KGgo=');
    answer(500, 'oops');
    await expect(up(local, cfg({ type: 'imgbb', imgbb: { key: 'K1' } }))).rejects.toThrow('ImgBB 上传失败');
    answer(200, { success: true, data: { url: 'https://i.ibb.co/x/a.png' } });
    expect(await up(local, cfg({ type: 'imgbb', imgbb: { key: 'K1' } }))).toBe('https://i.ibb.co/x/a.png');
  });

  test('GitHub: a PUT of the file under the folder with a safe name', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1700000000123);
    answer(201, { content: { download_url: 'https://raw.example/o/r/main/tmp-refs/x.png' } });
    const gh = { owner: 'o w', repo: 'r', token: 'T0K', branch: '', dir: '/pics/refs/' };
    expect(await up(local, cfg({ type: 'github', github: gh }), 'my pic (1).png')).toBe('https://raw.example/o/r/main/tmp-refs/x.png');
    expect(sent[0].url).toBe('https://api.github.com/repos/o%20w/r/contents/pics/refs/1700000000123-my_pic__1_.png');
    expect(sent[0].init.method).toBe('PUT');
    expect(sent[0].init.headers).toEqual({ Authorization: 'Bearer T0K', Accept: 'application/vnd.github+json', 'Content-Type': 'application/json' });
    expect(JSON.parse(sent[0].init.body)).toEqual({ message: 'upload reference image', content: 'iVBORw0KGgo=', branch: 'main' });
    expect(QLMImageHosts.githubPathOf(undefined, '', 5)).toBe('tmp-refs/5-reference.png');
    answer(422, { message: 'Invalid request.\n\n"sha" wasn\'t supplied.' });
    await expect(up(local, cfg({ type: 'github', github: gh }), 'a.png')).rejects.toThrow('"sha" wasn\'t supplied.');
    answer(404, null);
    await expect(up(local, cfg({ type: 'github', github: gh }), 'a.png')).rejects.toThrow('GitHub 上传失败');
  });
});

describe('copying an image to the clipboard', () => {
  const copy = QLMImageCopy.copyImageToClipboard;
  afterEach(() => {
    delete globalThis.QLMImageRefs; delete globalThis.QLMDesktop; delete globalThis.ClipboardItem;
    try { delete navigator.clipboard; } catch { /* not set */ }
  });
  const withClipboard = (write) => {
    globalThis.ClipboardItem = class { constructor(items) { this.items = items; } };
    Object.defineProperty(navigator, 'clipboard', { value: { write }, configurable: true });
  };

  test('typed failures', async () => {
    const kinds = async (src, setup) => {
      delete globalThis.QLMImageRefs; delete globalThis.ClipboardItem;
      try { delete navigator.clipboard; } catch { /* not set */ }
      setup();
      try { await copy(src); return 'written'; } catch (e) { return e.qlmCopyKind + ':' + e.message; }
    };
    expect(await kinds('', () => withClipboard(async () => {}))).toBe('format:' + QLMImageCopy.TEXTS.format);
    expect(await kinds('https://nocors/x.png', () => { withClipboard(async () => {}); globalThis.QLMImageRefs = { wBlobFromSrc: async () => null }; }))
      .toBe('cors:跨域限制：无法读取该远程图片，请改用「下载」或本地图库里的同一张图');
    expect(await kinds('blob:x', () => { withClipboard(async () => {}); globalThis.QLMImageRefs = { wBlobFromSrc: async () => null }; }))
      .toBe('format:' + QLMImageCopy.TEXTS.format);
    // no clipboard writing in this web view and no host: unsupported
    expect(await kinds('https://h/x.png', () => {})).toBe('unsupported:' + QLMImageCopy.TEXTS.unsupported);
    // the clipboard refuses and the host cannot help: the browser's reason is kept
    expect(await kinds('data:image/png;base64,AA', () => {
      withClipboard(async () => { throw new DOMException('Document is not focused.', 'NotAllowedError'); });
      globalThis.QLMImageRefs = { wBlobFromSrc: async () => new Blob([new Uint8Array(4)], { type: 'image/png' }) };
    })).toBe('unsupported:' + QLMImageCopy.TEXTS.unsupported + '（Document is not focused.）');
  });

  test('a PNG is written as it is; without clipboard writing the host takes the source', async () => {
    const written = [];
    withClipboard(async (items) => { written.push(items[0].items['image/png']); });
    const png = new Blob([new Uint8Array(8)], { type: 'image/png' });
    globalThis.QLMImageRefs = { wBlobFromSrc: async () => png };
    expect(await copy('https://h/x.png')).toBe(png);
    expect(written).toEqual([png]);
    delete navigator.clipboard;
    const host = [];
    globalThis.QLMDesktop = { clipboardWriteImage: async (s) => { host.push(s); return true; } };
    expect(await copy('https://h/y.png')).toBe('https://h/y.png');
    expect(host).toEqual(['https://h/y.png']);
  });
});

describe('downloading an image', () => {
  afterEach(() => {
    for (const k of ['QLMDesktop', 'QLMDesktopBridge', '__ORVELLE__', 'QLMGallery', 'QLMImageRefs', 'QLMUIShell', 'QLMRemoteRead']) delete globalThis[k];
  });
  beforeEach(() => { globalThis.QLMRemoteRead = QLMRemoteRead; });

  function desktop({ save, files = [], stored = {}, http }) {
    const toasts = [];
    const saved = [];
    globalThis.__ORVELLE__ = {
      core: { invoke: async () => null },
      fs: { writeFile: async (p, bytes) => { saved.push([p, bytes.length]); }, exists: async () => false },
      dialog: { save: async (o) => { saved.push(['dialog', o.title, o.defaultPath]); return save; } },
      http: { fetch: http || (async () => { throw new Error('url not allowed'); }) },
    };
    QLMDesktop.configure(createDesktopImpl({ lsGet: (k, f) => f, lsSet: () => true, toast: (t) => toasts.push(t) }).impl);
    globalThis.QLMDesktop = QLMDesktop;
    globalThis.QLMDesktopBridge = { pageToast: (t) => toasts.push(t) };
    globalThis.QLMGallery = { instance: () => ({ listOutputs: async () => ({ files }) }) };
    globalThis.QLMImageRefs = { IDB: { get: async (k) => (k in stored ? stored[k] : null) }, wBlobFromSrc: async () => null };
    return { toasts, saved };
  }
  const noCors = () => vi.spyOn(globalThis, 'fetch').mockImplementation(async (u) => {
    if (String(u).startsWith('data:')) return new Response(new Uint8Array([0xff, 0xd8, 0xff, 0xe0]), { headers: { 'content-type': 'image/jpeg' } });
    throw new TypeError('Failed to fetch');
  });

  test('a gallery image the host will not hand over is saved from its stored original, under the save dialog title', async () => {
    noCors();
    const d = desktop({
      save: '/home/u/Pictures/x.jpg',
      files: [{ name: 'gen_1_2.png', url: 'https://nocors.test/r.png', origIdb: 'out_orig_gen_1_2.png' }],
      stored: { 'out_orig_gen_1_2.png': 'data:image/jpeg;base64,/9j/4A==' },
    });
    expect(await downloadUrl('https://nocors.test/r.png', 'image.png')).toBe(true);
    expect(d.saved[0]).toEqual(['dialog', '保存图片', 'image.jpg']);
    expect(d.saved[1]).toEqual(['/home/u/Pictures/x.jpg', 4]);
    // the toast names the file the user picked in the dialog
    expect(d.toasts).toEqual(['已保存：x.jpg']);
  });

  test('a cancelled save dialog says nothing; the host HTTP way says how it saved', async () => {
    noCors();
    let d = desktop({ save: null, files: [{ name: 'gen_1_2.png', url: 'https://nocors.test/r.png' }], stored: { 'out_orig_gen_1_2.png': new Blob([new Uint8Array(3)], { type: 'image/png' }) } });
    expect(await downloadUrl('https://nocors.test/r.png', 'image.png')).toBe(false);
    expect(d.toasts).toEqual([]);
    d = desktop({
      save: '/tmp/y.png',
      http: async () => ({ ok: true, status: 200, headers: { 'content-type': 'image/png' }, arrayBuffer: async () => new ArrayBuffer(7) }),
    });
    expect(await downloadUrl('https://cdn.test/z.png', 'image.png')).toBe(true);
    expect(d.toasts).toEqual(['已通过原生 HTTP 取图保存']);
    // a host answer over the ceiling is no save: the image opens outside
    const opened = [];
    globalThis.QLMUIShell = { openExternal: (u) => opened.push(u) };
    d = desktop({ save: '/tmp/y.png', http: async () => ({ ok: true, status: 200, headers: { 'content-length': String(65 * MiB) }, arrayBuffer: async () => new ArrayBuffer(1) }) });
    expect(await downloadUrl('https://cdn.test/huge.png', 'image.png')).toBe(false);
    expect(opened).toEqual(['https://cdn.test/huge.png']);
    expect(d.toasts[0]).toMatch(/^该图床不支持直接下载/);
  });

  test('a 100 MiB answer is not saved by the page', async () => {
    vi.spyOn(globalThis, 'fetch').mockImplementation(async () => streamed({ chunks: 100 * 4, size: MiB / 4 }).res);
    const d = desktop({ save: '/tmp/big.png' });
    globalThis.QLMUIShell = { openExternal: () => true };
    expect(await downloadUrl('https://big.test/x.png', 'image.png')).toBe(false);
    expect(d.saved).toEqual([]);
  }, 60000);
});
