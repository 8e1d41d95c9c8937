import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import './native-clipboard.js';
import '../boot/desktop-bridge.js';

const NC = () => globalThis.QLMNativeClipboard;
const PNG_BYTES = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3];
const b64 = (bytes) => Buffer.from(bytes).toString('base64');
// jsdom's Blob has no arrayBuffer(): read it through FileReader.
const bytesOf = (blob) => new Promise((resolve) => {
  const r = new FileReader();
  r.onload = () => resolve([...new Uint8Array(r.result)]);
  r.readAsArrayBuffer(blob);
});

function install(commands) {
  const calls = [];
  globalThis.__ORVELLE__ = {
    core: {
      invoke: vi.fn(async (cmd, args) => {
        calls.push({ cmd, args });
        const fn = commands[cmd];
        if (!fn) throw 'Command ' + cmd + ' not found';
        return fn(args);
      }),
    },
  };
  return calls;
}

afterEach(() => { delete globalThis.__ORVELLE__; delete globalThis.QLMImageBlob; });

describe('QLMNativeClipboard.readImage', () => {
  it('turns the host answer into a File of the PNG bytes named after the time', async () => {
    install({ clipboard_read_image: () => ({ width: 3, height: 2, pngBase64: b64(PNG_BYTES) }) });
    const f = await NC().readImage();
    expect(f).toBeInstanceOf(File);
    expect(f.name).toMatch(/^clipboard-\d{13}\.png$/);
    expect(f.type).toBe('image/png');
    expect(await bytesOf(f)).toEqual(PNG_BYTES);
    expect(NC().lastReason()).toBe('');
  });

  it.each([
    [{ bytesBase64: b64([1, 2]), name: 'x.webp', mime: 'image/webp', size: 2 }, 'x.webp', 'image/webp'],
    [{ bytes_base64: b64([1, 2]), name: 'C:\\pics\\cat.gif', mime: 'image/gif' }, 'cat.gif', 'image/gif'],
    [{ bytesBase64: b64([1, 2]) }, /^clipboard-\d+\.png$/, 'application/octet-stream'],
    [{ bytesBase64: b64([1, 2]), name: 'dir.d/', mime: 'image/jpeg' }, /^clipboard-\d+\.d\/$/, 'image/jpeg'],
    [{ png_base64: b64(PNG_BYTES) }, /^clipboard-\d+\.png$/, 'image/png'],
  ])('reads the file form %o', async (answer, name, type) => {
    install({ clipboard_read_image: () => answer });
    const f = await NC().readImage();
    if (name instanceof RegExp) expect(f.name).toMatch(name); else expect(f.name).toBe(name);
    expect(f.type).toBe(type);
  });

  it('answers null for no image, other answers, no host; a failure keeps its reason', async () => {
    for (const ans of [null, { width: 1 }, 'text', 7]) {
      install({ clipboard_read_image: () => ans });
      expect(await NC().readImage()).toBe(null);
    }
    delete globalThis.__ORVELLE__;
    expect(NC().available()).toBe(false);
    expect(await NC().readImage()).toBe(null);

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    install({ clipboard_read_image: () => { throw '剪贴板图片像素数据不完整'; } });
    expect(await NC().readImage()).toBe(null);
    expect(NC().lastReason()).toBe('剪贴板图片像素数据不完整');
    expect(warn).toHaveBeenCalledWith('[qlm] 读取剪贴板图片失败：剪贴板图片像素数据不完整');
    install({ clipboard_read_image: () => null });
    await NC().readImage();
    expect(NC().lastReason()).toBe('');
  });
});

describe('QLMNativeClipboard.writeImage', () => {
  it('sends PNG blobs and PNG data URLs as they are', async () => {
    const calls = install({ clipboard_write_image: () => null });
    expect(await NC().writeImage(new Blob([new Uint8Array(PNG_BYTES)], { type: 'image/png' }))).toBe(true);
    expect(await NC().writeImage('data:image/png;base64,' + b64(PNG_BYTES))).toBe(true);
    expect(calls.map((c) => c.args.pngBase64)).toEqual([b64(PNG_BYTES), b64(PNG_BYTES)]);
  });

  it('hands other images to QLMImageBlob.toPng when the page has it, else sends them unconverted', async () => {
    const calls = install({ clipboard_write_image: () => null });
    const jpeg = new Blob([new Uint8Array([0xff, 0xd8, 0xff, 9])], { type: 'image/jpeg' });
    expect(await NC().writeImage(jpeg)).toBe(true);
    expect(calls[0].args.pngBase64).toBe(b64([0xff, 0xd8, 0xff, 9]));
    globalThis.QLMImageBlob = { toPng: vi.fn(async () => new Blob([new Uint8Array(PNG_BYTES)], { type: 'image/png' })) };
    expect(await NC().writeImage('data:image/jpeg;base64,' + b64([0xff, 0xd8, 0xff, 9]))).toBe(true);
    expect(globalThis.QLMImageBlob.toPng).toHaveBeenCalledTimes(1);
    expect(calls[1].args.pngBase64).toBe(b64(PNG_BYTES));
  });

  it('answers false without host, without an image, or when the host refuses', async () => {
    expect(await NC().writeImage('data:image/png;base64,AAAA')).toBe(false);
    const calls = install({ clipboard_write_image: () => { throw 'invalid Base64 symbol'; } });
    expect(await NC().writeImage('data:image/png;base64,!!')).toBe(false);
    for (const bad of [null, '', 'https://h/a.png', 'data:text/plain;base64,QQ==', new Blob(['x'], { type: 'text/plain' }), 5]) {
      expect(await NC().writeImage(bad)).toBe(false);
    }
    expect(calls).toHaveLength(1);
  });
});

describe('the desktop bridge and paste reach it', () => {
  it('QLMDesktop forwards clipboardReadImage/WriteImage to it', async () => {
    install({ clipboard_read_image: () => ({ width: 1, height: 1, pngBase64: b64(PNG_BYTES) }), clipboard_write_image: () => null });
    const { impl } = globalThis.QLMDesktopBridge.createDesktopImpl({ lsGet: () => null, lsSet: () => true });
    globalThis.QLMDesktop.configure(impl);
    try {
      const f = await globalThis.QLMDesktop.clipboardReadImage();
      expect(f.name).toMatch(/^clipboard-\d+\.png$/);
      expect(await globalThis.QLMDesktop.clipboardWriteImage('data:image/png;base64,' + b64(PNG_BYTES))).toBe(true);
    } finally {
      globalThis.QLMDesktop.configure(null);
    }
  });

  it('the host text read falls back to the browser and reports its refusal', async () => {
    install({ clipboard_read_text: () => '' });
    const nav = globalThis.navigator;
    const readText = vi.fn(async () => { throw new DOMException('denied', 'NotAllowedError'); });
    Object.defineProperty(nav, 'clipboard', { configurable: true, value: { readText } });
    try {
      expect(await globalThis.QLMDesktopHelpers.clipboardReadText()).toEqual({ ok: false, error: '浏览器拒绝了剪贴板读取' });
      install({ clipboard_read_text: () => '你好，画布' });
      expect(await globalThis.QLMDesktopHelpers.clipboardReadText()).toEqual({ ok: true, text: '你好，画布' });
    } finally {
      delete nav.clipboard;
    }
  });
});
