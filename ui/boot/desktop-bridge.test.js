import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { createDesktopImpl, writeIntoFolder, safeFileName, createFileWriter } from './desktop-bridge.js';
import '../images/image-download.js';

const D = () => globalThis.QLMDesktop;
const H = () => globalThis.QLMDesktopHelpers;

// A small stand-in for the shell's page global: folders that exist (granted)
// accept writes, grant_dir creates its folder, dialogs answer what the test
// queued.
function fakeHost() {
  const files = new Map();
  const dirs = new Set();
  const h = {
    files, dirs, refuseGrant: null, saveAnswer: null, openAnswer: null, commands: {},
    core: {
      invoke: vi.fn(async (cmd, args) => {
        if (h.commands[cmd]) return h.commands[cmd](args);
        if (cmd === 'grant_dir') {
          if (h.refuseGrant) throw h.refuseGrant;
          dirs.add(args.dir);
          return args.dir;
        }
        throw 'Command ' + cmd + ' not found';
      }),
    },
    path: { join: vi.fn(async (...parts) => parts.join('/')) },
    fs: {
      writeFile: vi.fn(async (p, data) => {
        const dir = p.slice(0, p.lastIndexOf('/'));
        if (!dirs.has(dir)) throw p + ' 不在允许的范围内';
        files.set(p, data);
      }),
      exists: vi.fn(async (p) => files.has(p)),
    },
    dialog: {
      save: vi.fn(async () => h.saveAnswer),
      open: vi.fn(async () => h.openAnswer),
    },
  };
  return h;
}

function memStore(initial = {}) {
  const m = new Map(Object.entries(initial));
  return {
    m,
    lsGet: (k, fb) => (m.has(k) ? m.get(k) : fb),
    lsSet: (k, v) => { m.set(k, v); return true; },
  };
}

const blob = () => new Blob([new Uint8Array([1, 2, 3])], { type: 'image/png' });

beforeEach(() => {
  D().configure(null);
  delete globalThis.__ORVELLE__;
  delete globalThis.QLMImageFormat;
  delete globalThis.QLMRuntimePluginMarket;
  delete globalThis.QLMNativeClipboard;
  document.body.innerHTML = '';
});

afterEach(() => {
  vi.useRealTimers();
  delete globalThis.__ORVELLE__;
});

describe('QLMDesktop without an implementation', () => {
  it.each([
    ['ready', () => D().ready(), false],
    ['isHosted', () => D().isHosted(), false],
    ['saveBlob', () => D().saveBlob(blob(), 'a.png'), undefined],
    ['getDownloadDir', () => D().getDownloadDir(), ''],
    ['setDownloadDir', () => D().setDownloadDir('/x'), undefined],
    ['getSilentSave', () => D().getSilentSave(), false],
    ['getAutoDownload', () => D().getAutoDownload(), false],
  ])('%s answers its fallback', (_n, call, expected) => {
    expect(call()).toBe(expected);
  });

  it.each([
    ['pickDownloadDir', () => D().pickDownloadDir(), ''],
    ['clipboardReadText', () => D().clipboardReadText(), ''],
    ['clipboardReadImage', () => D().clipboardReadImage(), null],
    ['clipboardWriteImage', () => D().clipboardWriteImage('data:image/png;base64,AA=='), false],
    ['market.list', () => D().market.list(), []],
    ['market.installed', () => D().market.installed(), []],
    ['market.install', () => D().market.install({ id: 'p' }), { ok: false, error: '仅桌面端可用' }],
    ['market.uninstall', () => D().market.uninstall('p'), { ok: false, error: '仅桌面端可用' }],
  ])('%s resolves to its fallback', async (_n, call, expected) => {
    await expect(call()).resolves.toEqual(expected);
  });

  it.each([
    ['openDataDir', () => D().openDataDir()],
    ['openDataSubpath', () => D().openDataSubpath('images')],
  ])('%s rejects as desktop only', async (_n, call) => {
    await expect(call()).rejects.toThrow('仅桌面端可用');
  });
});

describe('QLMDesktop with the desktop implementation', () => {
  it('forwards to the implementation, which lacks the text read and the sub-folder opening', async () => {
    globalThis.__ORVELLE__ = fakeHost();
    const s = memStore({ 'qlm.downloadDir': '/exp', 'qlm.autoDownload': true });
    D().configure(createDesktopImpl(s).impl);
    expect(D().ready()).toBe(true);
    expect(D().isHosted()).toBe(true);
    expect(D().getDownloadDir()).toBe('/exp');
    expect(D().getAutoDownload()).toBe(true);
    await expect(D().openDataSubpath('images')).rejects.toThrow('仅桌面端可用');
    await expect(D().clipboardReadText()).resolves.toBe('');
    D().configure(undefined);
    expect(D().ready()).toBe(false);
  });

  it('is not hosted in a browser even when configured', () => {
    D().configure(createDesktopImpl(memStore()).impl);
    expect(D().isHosted()).toBe(false);
  });

  it.each([
    ['auto download: only true counts', 'qlm.autoDownload', 'true', 'getAutoDownload', false],
    ['auto download: true', 'qlm.autoDownload', true, 'getAutoDownload', true],
    ['silent save: anything but false counts as true', 'qlm.silentSave', 'no', 'getSilentSave', true],
    ['silent save: false', 'qlm.silentSave', false, 'getSilentSave', false],
    ['export folder: a non-text counts as empty', 'qlm.downloadDir', 42, 'getDownloadDir', ''],
  ])('settings read: %s', (_n, key, stored, member, expected) => {
    D().configure(createDesktopImpl(memStore({ [key]: stored })).impl);
    expect(D()[member]()).toBe(expected);
  });

  it('settings fall back to their defaults when the store fails, and writes swallow errors', () => {
    const boom = () => { throw new Error('store down'); };
    const impl = createDesktopImpl({ lsGet: boom, lsSet: boom }).impl;
    expect(impl.getDownloadDir()).toBe('');
    expect(impl.getSilentSave()).toBe(true);
    expect(impl.getAutoDownload()).toBe(false);
    expect(() => { impl.setDownloadDir('/x'); impl.setSilentSave(false); impl.setAutoDownload(true); }).not.toThrow();
  });

  it('settings writes store a text and booleans', () => {
    const s = memStore();
    const impl = createDesktopImpl(s).impl;
    impl.setDownloadDir(undefined);
    impl.setSilentSave(0);
    impl.setAutoDownload('yes');
    expect(Object.fromEntries(s.m)).toEqual({ 'qlm.downloadDir': '', 'qlm.silentSave': false, 'qlm.autoDownload': true });
  });

  it('pickDownloadDir stores the chosen folder; cancel answers an empty text; no dialog throws', async () => {
    const h = fakeHost();
    globalThis.__ORVELLE__ = h;
    const s = memStore();
    const impl = createDesktopImpl(s).impl;
    h.openAnswer = '/home/u/out';
    await expect(impl.pickDownloadDir()).resolves.toBe('/home/u/out');
    expect(h.dialog.open).toHaveBeenCalledWith({ directory: true, multiple: false, title: '选择默认下载文件夹' });
    expect(s.m.get('qlm.downloadDir')).toBe('/home/u/out');
    h.openAnswer = null;
    await expect(impl.pickDownloadDir()).resolves.toBe('');
    expect(s.m.get('qlm.downloadDir')).toBe('/home/u/out');
    delete h.dialog;
    await expect(impl.pickDownloadDir()).rejects.toThrow();
  });

  it('openDataDir asks the host, and throws without it', async () => {
    const h = fakeHost();
    h.commands.open_app_data_dir = async () => '/data';
    globalThis.__ORVELLE__ = h;
    const impl = createDesktopImpl(memStore()).impl;
    await expect(impl.openDataDir()).resolves.toBe('/data');
    delete globalThis.__ORVELLE__;
    await expect(impl.openDataDir()).rejects.toThrow();
  });

  it('market operations go to the market client, with their own fallbacks without it', async () => {
    const impl = createDesktopImpl(memStore()).impl;
    await expect(impl.marketList()).resolves.toEqual([]);
    await expect(impl.marketInstall({ id: 'x' })).resolves.toEqual({ ok: false, error: '市场模块未就绪' });
    globalThis.QLMRuntimePluginMarket = { list: async () => [{ id: 'a' }], uninstall: async (id) => ({ ok: true, id }) };
    await expect(impl.marketList()).resolves.toEqual([{ id: 'a' }]);
    await expect(impl.marketUninstall('a')).resolves.toEqual({ ok: true, id: 'a' });
  });
});

describe('saving files', () => {
  it('writes into the export folder when it is writable', async () => {
    const h = fakeHost();
    h.dirs.add('/exp');
    globalThis.__ORVELLE__ = h;
    const impl = createDesktopImpl(memStore({ 'qlm.downloadDir': '/exp' })).impl;
    await expect(impl.saveBlob(blob(), 'a.png')).resolves.toBe(true);
    expect(Array.from(h.files.get('/exp/a.png'))).toEqual([1, 2, 3]);
    expect(h.core.invoke).not.toHaveBeenCalled();
  });

  it('grants a deleted export folder again and writes on the second try', async () => {
    const h = fakeHost();
    globalThis.__ORVELLE__ = h;
    const impl = createDesktopImpl(memStore({ 'qlm.downloadDir': '/exp' })).impl;
    await expect(impl.saveBlob(blob(), 'a.png')).resolves.toBe(true);
    expect(h.core.invoke).toHaveBeenCalledWith('grant_dir', { dir: '/exp', record: false });
    expect(h.files.has('/exp/a.png')).toBe(true);
    expect(h.dialog.save).not.toHaveBeenCalled();
  });

  it('reports an unwritable export folder once, answers false and offers no dialog', async () => {
    vi.useFakeTimers();
    const h = fakeHost();
    h.refuseGrant = '资料目录必须是绝对路径';
    globalThis.__ORVELLE__ = h;
    const impl = createDesktopImpl(memStore({ 'qlm.downloadDir': '/exp' })).impl;
    await expect(impl.saveBlob(blob(), 'a.png')).resolves.toBe(false);
    const toasts = document.body.querySelectorAll('[role="status"]');
    expect(toasts.length).toBe(1);
    expect(toasts[0].textContent).toBe('导出目录不可写：/exp（请到「设置 → 图片导出目录」重新选择）');
    expect(h.dialog.save).not.toHaveBeenCalled();
    vi.advanceTimersByTime(4600);
    expect(document.body.querySelectorAll('[role="status"]').length).toBe(0);
  });

  it.each([
    ['a name without a dot is its own extension', 'report', 'report', 'REPORT 文件', ['report']],
    ['the extension is lower-cased', 'Photo.JPG', 'Photo.JPG', 'JPG 文件', ['jpg']],
    ['no name saves image.png', '', 'image.png', 'PNG 文件', ['png']],
    ['an empty extension counts as png', 'weird.', 'weird.', 'PNG 文件', ['png']],
  ])('without an export folder the save dialog opens: %s', async (_n, name, defaultPath, filterName, exts) => {
    const h = fakeHost();
    h.saveAnswer = '/picked/file';
    h.dirs.add('/picked');
    globalThis.__ORVELLE__ = h;
    const made = createDesktopImpl(memStore());
    await expect(made.desktopSave(blob(), name)).resolves.toBe(true);
    expect(h.dialog.save).toHaveBeenCalledWith({ title: '保存', defaultPath, filters: [{ name: filterName, extensions: exts }] });
    expect(h.files.has('/picked/file')).toBe(true);
  });

  it('the dialog carries the caller title; cancel answers false', async () => {
    const h = fakeHost();
    globalThis.__ORVELLE__ = h;
    const made = createDesktopImpl(memStore());
    await expect(made.desktopSave(blob(), 'x.webp', '保存图片')).resolves.toBe(false);
    expect(h.dialog.save.mock.calls[0][0].title).toBe('保存图片');
  });

  it('desktopSave throws without file writing or without the save dialog; saveBlob never rejects', async () => {
    const h = fakeHost();
    delete h.dialog;
    globalThis.__ORVELLE__ = h;
    const made = createDesktopImpl(memStore());
    await expect(made.desktopSave(blob(), 'a.png')).rejects.toThrow(/对话框/);
    delete h.fs;
    await expect(made.desktopSave(blob(), 'a.png')).rejects.toThrow(/文件写入/);
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(made.impl.saveBlob(blob(), 'a.png')).resolves.toBe(false);
    expect(err).toHaveBeenCalled();
  });

  it('in a browser saveBlob downloads through a temporary link and releases the address later', async () => {
    vi.useFakeTimers();
    const create = vi.fn(() => 'blob:x');
    const revoke = vi.fn();
    const origCreate = URL.createObjectURL;
    const origRevoke = URL.revokeObjectURL;
    URL.createObjectURL = create;
    URL.revokeObjectURL = revoke;
    const clicks = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function () {
      clicks.push({ href: this.getAttribute('href'), download: this.download, attached: document.body.contains(this) });
    });
    try {
      const impl = createDesktopImpl(memStore()).impl;
      await expect(impl.saveBlob(blob(), 'pic.png')).resolves.toBe(true);
      expect(clicks).toEqual([{ href: 'blob:x', download: 'pic.png', attached: true }]);
      expect(document.querySelector('a')).toBeNull();
      vi.advanceTimersByTime(59000);
      expect(revoke).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1000);
      expect(revoke).toHaveBeenCalledWith('blob:x');
    } finally {
      click.mockRestore();
      URL.createObjectURL = origCreate;
      URL.revokeObjectURL = origRevoke;
    }
  });
});

describe('files written in pieces', () => {
  // A file system that keeps every call, honouring append.
  function recordingFs() {
    const calls = [];
    const files = new Map();
    return {
      calls, files,
      writeFile: vi.fn(async (p, data, o) => {
        calls.push({ p, n: data.length, append: !!(o && o.append) });
        const prev = o && o.append ? files.get(p) || new Uint8Array(0) : new Uint8Array(0);
        const next = new Uint8Array(prev.length + data.length);
        next.set(prev);
        next.set(data, prev.length);
        files.set(p, next);
      }),
      remove: vi.fn(async (p) => { files.delete(p); }),
    };
  }
  const MIB = 1048576;

  it('pieces are at most 8 MiB: the first creates the file, the rest append', async () => {
    const fs = recordingFs();
    const w = createFileWriter(fs, '/o/a.bin');
    await w.write(new Uint8Array(8 * MIB + 3));
    await w.close();
    expect(fs.calls.map((c) => [c.n, c.append])).toEqual([[8 * MIB, false], [3, true]]);
  }, 30000);

  it('small writes, Blobs and texts are gathered into whole pieces and come out in order', async () => {
    const fs = recordingFs();
    const big = new Uint8Array(2500);
    for (let i = 0; i < big.length; i++) big[i] = (i * 7) & 255;
    const w = createFileWriter(fs, '/o/b.zip', { chunk: 1024 });
    await w.write(new Uint8Array([7, 7]));
    await w.write(new Blob([big]));
    await w.write('尾');
    await expect(w.close()).resolves.toBe(true);
    expect(fs.calls.map((c) => [c.n, c.append])).toEqual([[1024, false], [1024, true], [2 + 2500 + 3 - 2048, true]]);
    const out = fs.files.get('/o/b.zip');
    expect(Array.from(out.subarray(0, 2))).toEqual([7, 7]);
    expect(Buffer.compare(Buffer.from(out.subarray(2, 2 + big.length)), Buffer.from(big))).toBe(0);
    expect(new TextDecoder().decode(out.subarray(out.length - 3))).toBe('尾');
  });

  it('an empty file is still written; a failed piece fails every later call and abort removes the file', async () => {
    const fs = recordingFs();
    const empty = createFileWriter(fs, '/o/e.json');
    await empty.close();
    expect(fs.files.get('/o/e.json')).toEqual(new Uint8Array(0));
    const w = createFileWriter(fs, '/o/f.zip', { chunk: 4 });
    await w.write(new Uint8Array([1, 2, 3, 4]));
    fs.writeFile.mockImplementationOnce(async () => { throw new Error('磁盘已满'); });
    await expect(w.write(new Uint8Array([5, 6, 7, 8]))).rejects.toThrow('磁盘已满');
    await expect(w.close()).rejects.toThrow('磁盘已满');
    await w.abort();
    expect(fs.files.has('/o/f.zip')).toBe(false);
  });

  // A host that takes Blobs as they are: every piece is kept as handed over.
  function blobFs() {
    const fs = recordingFs();
    fs.pieces = [];
    fs.writeBlob = vi.fn(async (p, blob, o) => {
      fs.pieces.push({ blob, append: !!(o && o.append), sync: !(o && o.sync === false) });
      const data = new Uint8Array(await blob.arrayBuffer());
      const prev = o && o.append ? fs.files.get(p) || new Uint8Array(0) : new Uint8Array(0);
      const next = new Uint8Array(prev.length + data.length);
      next.set(prev);
      next.set(data, prev.length);
      fs.files.set(p, next);
    });
    return fs;
  }

  it('a host that takes Blobs gets pieces of whole Blobs, never copied, and only the last one synced', async () => {
    const fs = blobFs();
    const img = (n, v) => new Blob([new Uint8Array(n).fill(v)]);
    const w = createFileWriter(fs, '/o/c.zip', { chunk: 1000 });
    const head = new Uint8Array([1, 2, 3]);
    await w.write(head);
    head[0] = 9; // the writer's copy is what goes out
    const a = img(700, 4);
    const b = img(600, 5);
    await w.write(a);
    await w.write(b);
    await w.write('尾');
    await expect(w.close()).resolves.toBe(true);
    expect(fs.pieces.map((p) => [p.blob.size, p.append, p.sync])).toEqual([[1303, false, false], [3, true, true]]);
    expect(fs.writeFile).not.toHaveBeenCalled();
    const out = fs.files.get('/o/c.zip');
    expect(Array.from(out.subarray(0, 4))).toEqual([1, 2, 3, 4]);
    expect(out.subarray(3, 703).every((x) => x === 4) && out.subarray(703, 1303).every((x) => x === 5)).toBe(true);
    expect(new TextDecoder().decode(out.subarray(1303))).toBe('尾');
    // Everything already out unsynced: closing syncs the file with an empty append.
    const g = blobFs();
    const v = createFileWriter(g, '/o/d.zip', { chunk: 10 });
    await v.write(img(10, 1));
    await v.close();
    expect(g.pieces.map((p) => [p.blob.size, p.append, p.sync])).toEqual([[10, false, false]]);
    expect(g.calls).toEqual([{ p: '/o/d.zip', n: 0, append: true }]);
    expect(g.files.get('/o/d.zip')).toEqual(new Uint8Array(10).fill(1));
    // Nothing written at all: the empty file is still made.
    const e = blobFs();
    await createFileWriter(e, '/o/e.zip').close();
    expect(e.files.get('/o/e.zip')).toEqual(new Uint8Array(0));
  });

  // A host that also appends files it reads itself.
  function appendFs(disk) {
    const fs = blobFs();
    fs.appends = [];
    fs.appendParts = vi.fn(async (p, parts, o) => {
      fs.appends.push({ parts: parts.map((x) => (x.from ? 'file:' + x.from : 'bytes:' + x.length)), sync: !(o && o.sync === false) });
      const add = parts.map((x) => (x.from ? disk.get(x.from) : x));
      const n = add.reduce((t, x) => t + x.length, 0);
      const prev = fs.files.get(p) || new Uint8Array(0);
      const next = new Uint8Array(prev.length + n);
      next.set(prev);
      let at = prev.length;
      for (const x of add) { next.set(x, at); at += x.length; }
      fs.files.set(p, next);
    });
    return fs;
  }

  it('a host that appends files gets them by name, with the small bytes between them, in order, and only the last call synced', async () => {
    const disk = new Map([['/d/a.png', new Uint8Array(700).fill(4)], ['/d/b.png', new Uint8Array(600).fill(5)]]);
    const fs = appendFs(disk);
    fs.files.set('/o/g.zip', new Uint8Array([9, 9, 9])); // an older file the dialog chose: replaced, not appended to
    const w = createFileWriter(fs, '/o/g.zip', { chunk: 1000 });
    expect(w.files).toBe(true);
    await w.write(new Blob([new Uint8Array(50).fill(1)])); // the record: a Blob piece
    const head = new Uint8Array([2, 2]);
    await w.write(head);
    await w.write({ from: '/d/a.png', size: 700, crc: 1 });
    await w.write(new Uint8Array([3, 3]));
    head[0] = 7; // what was handed over is what goes out
    await w.write({ from: '/d/b.png', size: 600, crc: 2 });
    await w.write('尾');
    await expect(w.close()).resolves.toBe(true);
    expect(fs.pieces.map((p) => [p.blob.size, p.append, p.sync])).toEqual([[52, false, false]]);
    expect(fs.appends).toEqual([
      { parts: ['file:/d/a.png', 'bytes:2', 'file:/d/b.png'], sync: false },
      { parts: ['bytes:3'], sync: true },
    ]);
    const out = fs.files.get('/o/g.zip');
    const want = Buffer.concat([Buffer.alloc(50, 1), Buffer.from([2, 2]), Buffer.alloc(700, 4), Buffer.from([3, 3]), Buffer.alloc(600, 5), Buffer.from('尾')]);
    expect(Buffer.from(out).equals(want)).toBe(true);
    expect(w.written).toBe(want.length);
    // the first piece an append: the old file is emptied before it
    const f = appendFs(disk);
    f.files.set('/o/h.zip', new Uint8Array([9]));
    const v = createFileWriter(f, '/o/h.zip', { chunk: 1000 });
    await v.write({ from: '/d/a.png', size: 700, crc: 1 });
    await v.close();
    expect(Buffer.from(f.files.get('/o/h.zip')).equals(Buffer.alloc(700, 4))).toBe(true);
    // a host without the append refuses a file rather than writing a hole
    const plain = createFileWriter(blobFs(), '/o/i.zip');
    expect(plain.files).toBe(false);
    await expect(plain.write({ from: '/d/a.png', size: 700, crc: 1 })).rejects.toThrow('桌面外壳不支持直接追加文件');
  });

  it('small bytes alone are written whole by one write, never as an empty file appended to', async () => {
    const fs = appendFs(new Map());
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]);
    const w = createFileWriter(fs, '/o/k.png');
    await w.write(png);
    await w.close();
    expect(fs.calls).toEqual([{ p: '/o/k.png', n: png.length, append: false }]);
    expect(fs.appendParts).not.toHaveBeenCalled();
    expect(Buffer.from(fs.files.get('/o/k.png')).equals(Buffer.from(png))).toBe(true);
  });

  it('a save into the export folder that fails leaves nothing under the name it took', async () => {
    // A full disk still makes an empty file; any byte is refused.
    const full = (fs) => {
      const write = fs.writeFile.getMockImplementation();
      fs.writeFile.mockImplementation(async (p, data, o) => {
        if (data.length) throw new Error('写入文件失败：' + p + '（磁盘已满）');
        return write(p, data, o);
      });
      if (fs.appendParts) fs.appendParts.mockImplementation(async (p) => { throw new Error('写入文件失败：' + p + '（磁盘已满）'); });
      return fs;
    };
    // a later piece refused: the first one stood under the name
    const lateFull = (fs) => {
      const write = fs.writeFile.getMockImplementation();
      fs.writeFile.mockImplementation(async (p, data, o) => {
        if (o && o.append) throw new Error('写入文件失败：' + p + '（磁盘已满）');
        return write(p, data, o);
      });
      return fs;
    };
    const cases = [
      ['small bytes on a host that appends', full(appendFs(new Map())), new Uint8Array([0x89, 0x50, 0x4e, 0x47])],
      ['pieces on a host without Blobs', lateFull(recordingFs()), new Uint8Array(8 * MIB + 3)],
    ];
    for (const [what, fs, bytes] of cases) {
      fs.exists = vi.fn(async (p) => fs.files.has(p));
      globalThis.__ORVELLE__ = { core: {}, fs, path: { join: async (a, b) => a + '/' + b } };
      await expect(writeIntoFolder('/exp', 'x.png', bytes), what).rejects.toThrow('磁盘已满');
      expect([...fs.files.keys()], what).toEqual([]);
    }
  }, 30000);

  it('a failed append fails the writer and abort removes the file', async () => {
    const disk = new Map([['/d/a.png', new Uint8Array(10).fill(4)]]);
    const fs = appendFs(disk);
    const w = createFileWriter(fs, '/o/j.zip', { chunk: 10 });
    fs.appendParts.mockImplementationOnce(async () => { throw new Error('写入文件失败：/o/j.zip（磁盘已满）'); });
    await expect(w.write({ from: '/d/a.png', size: 10, crc: 1 })).rejects.toThrow('磁盘已满');
    await expect(w.close()).rejects.toThrow('磁盘已满');
    await w.abort();
    expect(fs.files.has('/o/j.zip')).toBe(false);
  });

  it('saveStream asks the save dialog every time; cancel answers null', async () => {
    const h = fakeHost();
    h.dirs.add('/exp');
    h.dirs.add('/picked');
    globalThis.__ORVELLE__ = h;
    const made = createDesktopImpl(memStore({ 'qlm.downloadDir': '/exp' }));
    await expect(made.saveStream('orvelle-backup-2025-01-02.zip', { title: '导出备份' })).resolves.toBeNull();
    expect(h.dialog.save).toHaveBeenCalledWith({ title: '导出备份', defaultPath: 'orvelle-backup-2025-01-02.zip', filters: [{ name: 'ZIP 文件', extensions: ['zip'] }] });
    h.saveAnswer = '/picked/b.zip';
    const w = await made.saveStream('b.zip', {});
    expect(w.path).toBe('/picked/b.zip');
    await w.write(new Uint8Array([1]));
    await w.close();
    expect(Array.from(h.files.get('/picked/b.zip'))).toEqual([1]);
    D().configure(made.impl);
    await expect(D().saveStream('c.zip', {})).resolves.toMatchObject({ path: '/picked/b.zip' });
    D().configure(null);
    await expect(D().saveStream('c.zip', {})).rejects.toThrow('仅桌面端可用');
  });

  it.each([
    ['completes', 'close', 'new'],
    ['has a piece the disk refuses', 'full', 'old'],
    ['is cancelled', 'abort', 'old'],
  ])('an export over a file the user chose that %s leaves that file whole, old or new, never cut', async (_what, end, left) => {
    const disk = new Map([['/d/a.png', new Uint8Array([4])]]);
    const fs = appendFs(disk);
    fs.rename = vi.fn(async (from, to) => {
      if (!fs.files.has(from)) throw new Error('无法重命名：' + from);
      fs.files.set(to, fs.files.get(from));
      fs.files.delete(from);
    });
    const old = new Uint8Array([9, 9, 9]);
    fs.files.set('/o/backup.zip', old);
    // What stands under the chosen name while the pieces go out: what a kill
    // at that moment would leave.
    const seen = [];
    const append = fs.appendParts.getMockImplementation();
    fs.appendParts.mockImplementation(async (p, parts, o) => {
      seen.push(fs.files.get('/o/backup.zip'));
      if (end === 'full') throw new Error('写入文件失败：' + p + '（磁盘已满）');
      return append(p, parts, o);
    });
    globalThis.__ORVELLE__ = { core: {}, fs, dialog: { save: vi.fn(async () => '/o/backup.zip') } };
    const w = await createDesktopImpl(memStore()).saveStream('backup.zip', {});
    expect(w.path).toBe('/o/backup.zip');
    // enough parts that pieces go out before the end
    const pour = async () => {
      await w.write(new Blob([new Uint8Array(50).fill(1)]));
      for (let i = 0; i < 2000; i++) await w.write({ from: '/d/a.png', size: 1, crc: 1 });
    };
    if (end === 'full') {
      await expect(pour()).rejects.toThrow('磁盘已满');
      await expect(w.close()).rejects.toThrow('磁盘已满');
      await w.abort();
    } else {
      await pour();
      if (end === 'abort') await w.abort();
      else await expect(w.close()).resolves.toBe(true);
    }
    expect(seen.length).toBeGreaterThan(0);
    for (const x of seen) expect(x).toBe(old);
    const want = left === 'old' ? old : Buffer.concat([Buffer.alloc(50, 1), Buffer.alloc(2000, 4)]);
    expect(Buffer.from(fs.files.get('/o/backup.zip')).equals(Buffer.from(want))).toBe(true);
    expect([...fs.files.keys()]).toEqual(['/o/backup.zip']);
  });
});

describe('writeIntoFolder', () => {
  it('joins without the path facility by trimming trailing separators', async () => {
    const h = fakeHost();
    delete h.path;
    h.dirs.add('C:\\out');
    globalThis.__ORVELLE__ = h;
    h.fs.writeFile.mockImplementation(async (p, data) => { h.files.set(p, data); });
    await writeIntoFolder('C:\\out\\\\/', 'a.png', blob());
    expect([...h.files.keys()]).toEqual(['C:\\out/a.png']);
  });

  it('makes the name unique, and writes nothing when no free name is found', async () => {
    const h = fakeHost();
    h.dirs.add('/exp');
    h.files.set('/exp/a.png', new Uint8Array([1]));
    globalThis.__ORVELLE__ = h;
    globalThis.QLMImageFormat = {
      uniqueName: vi.fn(async (dir, name, join, exists) => ((await exists(await join(dir, name))) ? 'a-1.png' : name)),
    };
    await writeIntoFolder('/exp', 'a.png', blob());
    expect(h.files.has('/exp/a-1.png')).toBe(true);
    for (const answer of [() => { throw new Error('x'); }, async () => '', async () => '../a.png']) {
      globalThis.QLMImageFormat.uniqueName = answer;
      await expect(writeIntoFolder('/exp', 'a.png', blob())).rejects.toThrow('找不到可用的文件名');
    }
    expect(h.files.get('/exp/a.png')).toEqual(new Uint8Array([1]));
    // without the module the name must still be free
    delete globalThis.QLMImageFormat;
    await expect(writeIntoFolder('/exp', 'a.png', blob())).rejects.toThrow('找不到可用的文件名');
    await writeIntoFolder('/exp', 'c.png', blob());
    expect(h.files.has('/exp/c.png')).toBe(true);
  });

  it('propagates write errors', async () => {
    globalThis.__ORVELLE__ = fakeHost();
    await expect(writeIntoFolder('/nowhere', 'a.png', blob())).rejects.toMatch('不在允许的范围内');
  });

  it.each([
    ['../../secrets/data.json', '.._.._secrets_data.json'],
    ['..', 'image.png'],
    ['a\\..\\b.png', 'a_.._b.png'],
    ['C:evil.png', 'C_evil.png'],
    ['x.png:stream', 'x.png_stream'],
    ['ok name.png', 'ok name.png'],
    ['line\nbreak.png', 'linebreak.png'],
  ])('keeps a name inside the folder: %j', async (name, expected) => {
    expect(safeFileName(name)).toBe(expected);
    const h = fakeHost();
    h.dirs.add('/exp');
    globalThis.__ORVELLE__ = h;
    await writeIntoFolder('/exp', name, blob());
    expect([...h.files.keys()]).toEqual(['/exp/' + expected]);
  });
});

describe('QLMDesktopHelpers', () => {
  it('openGalleryDir opens the gallery folder through the host', async () => {
    await expect(H().openGalleryDir()).resolves.toEqual({ ok: false, error: '仅桌面端可打开本地目录' });
    const h = fakeHost();
    h.commands.open_data_subpath = async ({ rel }) => '/data/' + rel;
    globalThis.__ORVELLE__ = h;
    await expect(H().openGalleryDir()).resolves.toEqual({ ok: true, path: '/data/images/gallery' });
    h.commands.open_data_subpath = async () => { throw '路径不在资料目录内'; };
    await expect(H().openGalleryDir()).resolves.toEqual({ ok: false, error: '路径不在资料目录内' });
    h.commands.open_data_subpath = async () => { throw new Error('gone'); };
    await expect(H().openGalleryDir()).resolves.toEqual({ ok: false, error: 'gone' });
  });

  describe('clipboardReadText', () => {
    let clipDesc;
    beforeEach(() => { clipDesc = Object.getOwnPropertyDescriptor(navigator, 'clipboard'); });
    afterEach(() => {
      if (clipDesc) Object.defineProperty(navigator, 'clipboard', clipDesc);
      else delete navigator.clipboard;
    });
    const setClip = (value) => Object.defineProperty(navigator, 'clipboard', { value, configurable: true });

    it.each([
      ['host text first', 'from host', { readText: async () => 'from browser' }, { ok: true, text: 'from host' }],
      ['empty host text falls to the browser', '', { readText: async () => 'from browser' }, { ok: true, text: 'from browser' }],
      ['a failing host falls to the browser', new Error('x'), { readText: async () => '' }, { ok: true, text: '' }],
      ['browser refuses', '', { readText: async () => { throw new Error('NotAllowedError'); } }, { ok: false, error: '浏览器拒绝了剪贴板读取' }],
      ['no browser clipboard', '', undefined, { ok: false, error: '剪贴板不可用' }],
    ])('%s', async (_n, hostAnswer, clip, expected) => {
      const h = fakeHost();
      h.commands.clipboard_read_text = async () => { if (hostAnswer instanceof Error) throw hostAnswer; return hostAnswer; };
      globalThis.__ORVELLE__ = h;
      setClip(clip);
      await expect(H().clipboardReadText()).resolves.toEqual(expected);
    });

    it('reads the browser clipboard without the host', async () => {
      setClip({ readText: async () => 'b' });
      await expect(H().clipboardReadText()).resolves.toEqual({ ok: true, text: 'b' });
    });
  });
});

// The save routine against a real folder (the shell's file calls faked on
// node's fs) with the real naming module: a save never replaces a file.
describe('saving into the export folder on disk', () => {
  let api;
  let fsm;
  let pathm;
  beforeEach(async () => {
    const { createPageApi } = await import('../test-fakes/page-api.js');
    await import('../images/image-format.js');
    fsm = await import('node:fs');
    pathm = await import('node:path');
    api = createPageApi();
    api.install();
  });
  afterEach(() => { api.uninstall(); api.cleanup(); delete globalThis.QLMImageFormat; });

  function impl(folder, toasts) {
    const store = new Map([['qlm.downloadDir', folder]]);
    return createDesktopImpl({ lsGet: (k, d) => (store.has(k) ? store.get(k) : d), lsSet: (k, v) => store.set(k, v), toast: (t) => toasts.push(t) });
  }
  const png = (n) => new Blob([new Uint8Array([n])], { type: 'image/png' });

  it('writes a.png, then a-1.png; past a-999.png a new name, the others untouched', async () => {
    const folder = pathm.join(api.documents, 'exports');
    await api.page.core.invoke('grant_dir', { dir: folder, record: false });
    const toasts = [];
    const d = impl(folder, toasts).impl;
    expect(await d.saveBlob(png(1), 'a.png')).toBe(true);
    expect(await d.saveBlob(png(2), 'a.png')).toBe(true);
    expect(fsm.readFileSync(pathm.join(folder, 'a.png'))[0]).toBe(1);
    expect(fsm.readFileSync(pathm.join(folder, 'a-1.png'))[0]).toBe(2);
    for (let n = 2; n <= 999; n++) fsm.writeFileSync(pathm.join(folder, 'a-' + n + '.png'), Buffer.from([7]));
    const before = new Map(fsm.readdirSync(folder).map((f) => [f, fsm.readFileSync(pathm.join(folder, f))[0]]));
    expect(before.size).toBe(1000);
    expect(await d.saveBlob(png(9), 'a.png')).toBe(true);
    const after = fsm.readdirSync(folder);
    expect(after.length).toBe(1001);
    const added = after.filter((f) => !before.has(f));
    expect(added).toEqual([expect.stringMatching(/^a-\d{13}\.png$/)]);
    for (const [f, b] of before) expect(fsm.readFileSync(pathm.join(folder, f))[0]).toBe(b);
    expect(toasts).toEqual([]);
  });

  it('a picked folder since deleted is made again and written; a "folder" that is a file is refused', async () => {
    const folder = pathm.join(api.documents, 'gone');
    await api.page.core.invoke('grant_dir', { dir: folder, record: false });
    fsm.rmSync(folder, { recursive: true });
    const toasts = [];
    expect(await impl(folder, toasts).impl.saveBlob(png(3), 'b.png')).toBe(true);
    expect(fsm.readFileSync(pathm.join(folder, 'b.png'))[0]).toBe(3);
    const file = pathm.join(api.documents, 'plain-file');
    fsm.writeFileSync(file, 'x');
    expect(await impl(file, toasts).impl.saveBlob(png(4), 'c.png')).toBe(false);
    expect(toasts).toEqual(['导出目录不可写：' + file + '（请到「设置 → 图片导出目录」重新选择）']);
    expect(fsm.readFileSync(file, 'utf8')).toBe('x');
  });

  // An image download's toast names the file on disk, which the export
  // folder (never replacing a file) or the user in the dialog may have named
  // apart from the asked name; nothing written, no "已保存".
  it.each([
    ['the export folder already holds a.png', 'exports', null, true, ['已保存：a-1.png'], 'exports/a-1.png'],
    ['the dialog renames the file', '', 'picked/renamed.png', true, ['已保存：renamed.png'], 'picked/renamed.png'],
    ['the dialog is cancelled', '', null, false, [], null],
    ['the export folder is a file', 'plain-file', null, false, ['导出目录不可写：<folder>（请到「设置 → 图片导出目录」重新选择）'], null],
  ])('downloading an image when %s', async (_n, folderRel, pickedRel, result, expected, writtenRel) => {
    await import('../images/image-download.js');
    // the module registers its global once; an earlier case's cleanup removed it
    globalThis.QLMImageFormat = (await import('../images/image-format.js')).QLMImageFormat;
    const bridge = globalThis.QLMDesktopBridge;
    const toasts = [];
    globalThis.QLMDesktopBridge = { ...bridge, pageToast: (t) => toasts.push(t) };
    try {
      const docs = api.documents;
      await api.page.core.invoke('grant_dir', { dir: pathm.join(docs, 'exports'), record: false });
      await api.page.core.invoke('grant_dir', { dir: pathm.join(docs, 'picked'), record: false });
      fsm.writeFileSync(pathm.join(docs, 'exports', 'a.png'), Buffer.from([7]));
      fsm.writeFileSync(pathm.join(docs, 'plain-file'), 'x');
      const folder = folderRel ? pathm.join(docs, folderRel) : '';
      if (pickedRel) api.dialogAnswers.push(pathm.join(docs, pickedRel));
      D().configure(impl(folder, toasts).impl);
      const url = 'data:image/png;base64,' + Buffer.from([137, 80, 78, 71, 13, 10, 26, 10, 5]).toString('base64');
      expect(await globalThis.QLMImageDownload.downloadUrl(url, 'a.png')).toBe(result);
      expect(toasts).toEqual(expected.map((t) => t.replace('<folder>', folder)));
      if (writtenRel) expect([...fsm.readFileSync(pathm.join(docs, writtenRel))].pop()).toBe(5);
      expect(fsm.readFileSync(pathm.join(docs, 'exports', 'a.png'))[0]).toBe(7);
    } finally {
      globalThis.QLMDesktopBridge = bridge;
      D().configure(null);
    }
  });
});
