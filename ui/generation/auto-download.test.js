import { describe, test, expect, vi, afterEach } from 'vitest';
import './auto-download.js';
import './run-notify.js';
import '../gallery/outputs-store.js';
import '../gallery/outputs.js';
import { galleryBackend, GALLERY_KEY } from '../test-fakes/gallery-backend.js';

const A = globalThis.QLMDownloadAuto;
const N = globalThis.QLMRunNotify;

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10, 0, 0, 0, 0]);
const JPG = new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0]);
const WEBP = new Uint8Array([82, 73, 70, 70, 0, 0, 0, 0, 87, 69, 66, 80]);
const GIF = new Uint8Array([71, 73, 70, 56, 57, 97, 0, 0, 0, 0, 0, 0]);

afterEach(() => { delete window.__ORVELLE__; delete globalThis.Notification; N.resetForTests(); vi.useRealTimers(); });

function dataUrl(bytes) { return 'data:application/octet-stream;base64,' + btoa(String.fromCharCode(...bytes)); }
function bytesOfDataUrl(s) { const b = atob(s.split(',')[1]); return Uint8Array.from(b, (c) => c.charCodeAt(0)); }

function setup(over = {}) {
  const files = [];
  const toasts = [];
  const auto = A.create({
    getDir: () => '/out',
    isOn: () => true,
    resolveSrc: async (it) => it.url || it.data,
    toBlob: (src) => (src.startsWith('data:') ? bytesOfDataUrl(src) : undefined),
    write: async (dir, name, bytes) => { files.push({ dir, name, bytes }); return true; },
    toast: (text, kind) => toasts.push([text, kind]),
    ...over,
  });
  return { auto, files, toasts };
}

describe('automatic download', () => {
  test('file names take the extension of the bytes', async () => {
    const { auto, files, toasts } = setup();
    const items = [PNG, JPG, WEBP, GIF, new Uint8Array([1, 2, 3, 4, 5])].map((b) => ({ ok: true, data: dataUrl(b) }));
    expect(await auto.saveResults(items.concat([{ ok: false, data: dataUrl(PNG) }, { ok: true }]))).toBe(5);
    expect(files.map((f) => f.name.replace(/^gen_\d+_\d+/, ''))).toEqual(['.png', '.jpg', '.webp', '.gif', '.png']);
    for (const f of files) expect(f.name).toMatch(/^gen_\d+_\d{1,6}\.(png|jpg|webp|gif)$/);
    expect(toasts).toEqual([['已自动下载 5 张到导出目录', 'ok']]);
  });

  test('a call made while another saves waits and then saves its own items', async () => {
    let release;
    const gate = new Promise((r) => { release = r; });
    const order = [];
    const { auto, files, toasts } = setup({
      write: async (dir, name, bytes) => { order.push(bytes[0]); if (order.length === 1) await gate; files.push(name); return true; },
    });
    const first = auto.saveResults([{ data: dataUrl(PNG) }, { data: dataUrl(PNG) }]);
    const second = auto.saveResults([{ data: dataUrl(JPG) }]);
    release();
    expect(await Promise.all([first, second])).toEqual([2, 1]);
    expect(order).toEqual([0x89, 0x89, 0xff]);
    expect(toasts).toEqual([['已自动下载 2 张到导出目录', 'ok'], ['已自动下载 1 张到导出目录', 'ok']]);
  });

  test('failures are counted in one toast; switched off or no folder saves and says nothing', async () => {
    const table = [
      ['unwritable', { write: async () => false }, 0, [['自动下载失败（3 张），请检查导出目录是否可写', 'err']]],
      ['writer throws', { write: async () => { throw new Error('x'); } }, 0, [['自动下载失败（3 张），请检查导出目录是否可写', 'err']]],
      ['empty folder', { getDir: () => '' }, 0, []],
      ['switched off', { isOn: () => false }, 0, []],
      ['no writer (browser)', { write: undefined }, 0, []],
    ];
    for (const [name, over, saved, toasts] of table) {
      const s = setup(over);
      expect(await s.auto.saveResults([1, 2, 3].map(() => ({ data: dataUrl(PNG) }))), name).toBe(saved);
      expect(s.toasts, name).toEqual(toasts);
    }
  });

  test('a fetched address: not-ok answers and answers over 64 MiB fail, the rest save', async () => {
    const fetch = vi.fn(async (url) => {
      if (url === 'http://x/bad') return { ok: false };
      if (url === 'http://x/huge') return { ok: true, headers: { get: () => String(65 * 1024 * 1024) }, blob: async () => new Blob([]) };
      return { ok: true, headers: { get: () => null }, blob: async () => new Blob([JPG]) };
    });
    const { auto, files, toasts } = setup({ fetch });
    expect(await auto.saveResults([{ url: 'http://x/bad' }, { url: 'http://x/huge' }, { url: 'http://x/ok' }])).toBe(1);
    expect(files[0].name.endsWith('.jpg')).toBe(true);
    expect(toasts).toEqual([['已自动下载 1 张到导出目录', 'ok']]);
  });

  test('resolveLocalFirst prefers the stored original of the gallery entry', async () => {
    const files = [{ url: 'https://svc/a.png', origIdb: 'o1' }, { url: 'https://svc/b.png', data: 'data:image/png;base64,BB' }];
    const deps = (over) => ({ resolveDirect: async (it) => it.url, listFiles: async () => files, readIdb: async (k) => (k === 'o1' ? 'data:image/png;base64,OO' : null), ...over });
    const table = [
      [{ url: 'https://svc/a.png' }, {}, 'data:image/png;base64,OO'],
      [{ url: 'https://svc/b.png' }, {}, 'data:image/png;base64,BB'],
      [{ url: 'https://svc/c.png' }, {}, 'https://svc/c.png'],
      [{ url: 'https://svc/a.png' }, { readIdb: async () => { throw new Error('x'); } }, 'https://svc/a.png'],
      [{ url: 'https://svc/a.png' }, { resolveDirect: async () => 'data:image/png;base64,DD' }, 'data:image/png;base64,DD'],
    ];
    for (const [item, over, want] of table) expect(await A.resolveLocalFirst(item, deps(over))).toBe(want);
  });

  test('the page start gets the gallery-first resolver through the boot hook', () => {
    const extra = globalThis.QLMBootHooks.autoDownloadDeps({});
    expect(typeof extra.resolveSrc).toBe('function');
    expect(typeof extra.toast).toBe('function');
  });

  test('the page\'s resolver, over the real gallery: a result\'s own bytes before its remote address; the gallery list read as metadata only', async () => {
    const b = galleryBackend();
    const now = Date.now();
    const at = (i, extra) => ({ name: 'gen_' + (1000 + i) + '_' + i + '.png', url: 'https://x.test/' + i + '.png', mtime: now - 10000 + i, ...extra });
    // the newest entry has a display copy; an older one keeps its original
    b.kv.set(GALLERY_KEY, JSON.stringify([at(3, { idb: 'out_' + at(3).name }), at(2), at(1, { origIdb: 'out_orig_' + at(1).name })]));
    b.images.set('out_' + at(3).name, 'data:image/jpeg;base64,COPY');
    b.images.set('out_orig_' + at(1).name, 'data:image/png;base64,ORIG');
    const reads = [];
    const idb = { ...b.idb, get: async (k) => { reads.push(k); return b.idb.get(k); } };
    globalThis.QLMGallery.configure({ storeSettings: { local: b.local, indexedDb: idb }, local: b.plainLocal, images: idb, getConfig: () => ({}) });
    globalThis.QLMImageRefs = { IDB: { get: async (k) => (await idb.get(k)).value } };
    try {
      const { resolveSrc } = globalThis.QLMBootHooks.autoDownloadDeps({});
      const table = [
        // a result whose remote address may have expired: its own bytes
        [{ ok: true, url: 'https://svc.test/expired.png', data: 'data:image/png;base64,OWN' }, 'data:image/png;base64,OWN'],
        // an older gallery entry's kept original
        [{ ok: true, url: at(1).url }, 'data:image/png;base64,ORIG'],
        // nothing local: the address itself
        [{ ok: true, url: at(2).url }, at(2).url],
      ];
      for (const [item, want] of table) expect(await resolveSrc(item)).toBe(want);
      // no display copy was read to answer these
      expect(reads).not.toContain('out_' + at(3).name);
    } finally {
      delete globalThis.QLMImageRefs;
    }
  });
});

describe('run-end notification', () => {
  test('texts by counts', () => {
    expect(N.textsOf({ total: 4, failed: 1 })).toEqual({ title: '出图完成（部分失败）', body: '成功 3 张，失败 1 张' });
    expect(N.textsOf({ total: 4, failed: 0 })).toEqual({ title: '出图完成', body: '共生成 4 张图片' });
    expect(N.textsOf({ total: 1, failed: 3 })).toEqual({ title: '出图完成（部分失败）', body: '成功 0 张，失败 3 张' });
  });

  test('browser: granted shows a tagged notification closed after 8 s; denied shows nothing and throws nothing', () => {
    vi.useFakeTimers();
    const shown = [];
    class FakeN { constructor(t, o) { this.t = t; this.o = o; this.closed = false; shown.push(this); } close() { this.closed = true; } }
    FakeN.permission = 'granted';
    globalThis.Notification = FakeN;
    N.notifyBrowserGenerationDone({ total: 2, failed: 0 });
    expect(shown[0]).toMatchObject({ t: '出图完成', o: { body: '共生成 2 张图片', tag: 'qlm-generation-completed', renotify: true } });
    vi.advanceTimersByTime(7999);
    expect(shown[0].closed).toBe(false);
    vi.advanceTimersByTime(1);
    expect(shown[0].closed).toBe(true);
    FakeN.permission = 'denied';
    expect(() => N.notifyBrowserGenerationDone({ total: 2, failed: 0 })).not.toThrow();
    expect(shown).toHaveLength(1);
  });

  test('browser: permission asked once; a run ending while it is pending shows when granted', async () => {
    const shown = [];
    let answer;
    class FakeN { constructor(t) { shown.push(t); } close() {} }
    FakeN.permission = 'default';
    FakeN.requestPermission = vi.fn(() => new Promise((r) => { answer = r; }));
    globalThis.Notification = FakeN;
    N.prepareBrowserNotifications();
    N.prepareBrowserNotifications();
    expect(FakeN.requestPermission).toHaveBeenCalledTimes(1);
    N.notifyBrowserGenerationDone({ total: 1, failed: 1 });
    answer('granted');
    await vi.waitFor(() => expect(shown).toEqual(['出图完成（部分失败）']));
  });

  test('desktop: the host notification, never the browser one', () => {
    const calls = [];
    window.__ORVELLE__ = { core: { invoke: (c, a) => { calls.push([c, a]); return Promise.reject(new Error('no server')); } } };
    globalThis.QLMUIShell = { notifyGenerationDone: (c) => { calls.push(['shell', c]); } };
    globalThis.Notification = class { constructor() { throw new Error('must not be used'); } };
    globalThis.Notification.permission = 'granted';
    expect(() => N.notifyBrowserGenerationDone({ total: 4, failed: 0 })).not.toThrow();
    expect(calls).toEqual([['shell', { total: 4, failed: 0 }]]);
    delete globalThis.QLMUIShell;
  });

  test('the chime: 880 Hz at 0 s and 1318.5 Hz at 0.18 s, closed afterwards', () => {
    vi.useFakeTimers();
    const oscs = [];
    let closed = false;
    const param = () => ({ setValueAtTime: vi.fn(), exponentialRampToValueAtTime: vi.fn() });
    globalThis.AudioContext = class {
      constructor() { this.currentTime = 0; this.destination = {}; }
      createOscillator() { const o = { frequency: param(), connect() {}, start: vi.fn(), stop: vi.fn() }; oscs.push(o); return o; }
      createGain() { return { gain: param(), connect() {} }; }
      close() { closed = true; return Promise.resolve(); }
    };
    N.playDoneSound();
    expect(oscs.map((o) => [o.frequency.setValueAtTime.mock.calls[0][0], o.start.mock.calls[0][0]])).toEqual([[880, 0], [1318.5, 0.18]]);
    expect(oscs[1].stop.mock.calls[0][0]).toBeCloseTo(0.53, 5);
    vi.advanceTimersByTime(1400);
    expect(closed).toBe(true);
    delete globalThis.AudioContext;
  });
});

describe('saving a shown image inside the desktop host', () => {
  test('"已保存：" only when a file was written: not after a cancelled dialog, not for an unwritable folder', async () => {
    await import('../boot/desktop-bridge.js');
    await import('../images/image-format.js');
    const { downloadUrl } = await import('../images/image-download.js');
    const B = globalThis.QLMDesktopBridge;
    const toasts = [];
    const realToast = B.pageToast;
    const cases = [
      ['cancelled dialog', '', { save: async () => null }, { writeFile: async () => true, exists: async () => false }, []],
      ['unwritable folder', '/ro', {}, { writeFile: async () => { throw new Error('EACCES'); }, exists: async () => false },
        ['导出目录不可写：/ro（请到「设置 → 图片导出目录」重新选择）']],
      ['written', '/out', {}, { writeFile: async () => true, exists: async () => false }, ['已保存：a.png']],
    ];
    for (const [name, dir, dialog, fs, want] of cases) {
      toasts.length = 0;
      vi.spyOn(globalThis, 'fetch').mockResolvedValue(new Response(PNG, { status: 200, headers: { 'content-type': 'image/png' } }));
      window.__ORVELLE__ = { core: { invoke: async () => { throw new Error('no grant'); } }, fs, dialog, path: { join: async (a, b) => a + '/' + b } };
      const made = B.createDesktopImpl({ lsGet: (k, f) => (k === 'qlm.downloadDir' ? dir : f), lsSet: () => true, toast: (t) => toasts.push(t) });
      globalThis.QLMDesktop.configure(made.impl);
      Object.defineProperty(globalThis, 'QLMDesktopBridge', { value: { ...B, pageToast: (t) => toasts.push(t) }, configurable: true, writable: true });
      await downloadUrl('http://127.0.0.1:30092/a.png', 'a.png');
      globalThis.QLMDesktopBridge = B;
      expect(toasts, name).toEqual(want);
      vi.restoreAllMocks();
    }
    globalThis.QLMDesktop.configure(null);
    expect(typeof realToast).toBe('function');
  });
});
