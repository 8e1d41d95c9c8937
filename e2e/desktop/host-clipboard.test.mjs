// The host's clipboard, notification and memory commands on the real
// desktop host under Xvfb, with other programs on the other side: xclip for
// the X clipboard, dunst on a private session bus (dbus-monitor records what
// reached it), and ps for the process tree.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { startApp } from '../lib/desktop.mjs';
import { clipboardOf, pngPixels, pngSize, psTreeMb, rgbaPng, startBus } from '../lib/desktop-services.mjs';

// 3 × 2, every pixel different, alpha included.
const PIXELS = Buffer.from([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 128, 40, 50, 60, 1, 70, 80, 90, 200]);

describe('host clipboard, notifications and memory figures', () => {
  let app;
  let bus;
  let clip;
  beforeAll(async () => {
    const { startXvfb } = await import('../lib/desktop.mjs');
    const x = await startXvfb();
    bus = await startBus({ display: x.display });
    app = await startApp({ name: 'host-clipboard', display: x.display, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    app.xvfb = x;
    clip = clipboardOf(x.display);
  });
  afterAll(async () => {
    await app?.stop();
    await bus?.stop();
    await app?.xvfb?.stop();
  });

  test('text goes both ways and an image-only clipboard reads as no text', async () => {
    expect(await app.invoke('clipboard_write_text', { text: '你好，画布' })).toEqual({ ok: true, value: null });
    expect(clip.text()).toBe('你好，画布');
    await clip.putText('from another program ✓');
    expect(await app.invoke('clipboard_read_text')).toEqual({ ok: true, value: 'from another program ✓' });
    expect(await app.invoke('clipboard_read_image')).toEqual({ ok: true, value: null });

    await clip.putImage(rgbaPng(3, 2, PIXELS));
    const read = await app.invoke('clipboard_read_image');
    expect(read.ok).toBe(true);
    expect(read.value).toMatchObject({ width: 3, height: 2 });
    const png = Buffer.from(read.value.pngBase64, 'base64');
    expect(read.value.pngBase64).toBe(png.toString('base64'));  // standard, padded
    expect(pngPixels(png).pixels.equals(PIXELS)).toBe(true);
    expect(await app.invoke('clipboard_read_text')).toEqual({ ok: true, value: '' });
  });

  test('a JPEG written under pngBase64 is offered to other programs as a PNG of its size', async () => {
    const b64 = await app.eval(`(() => {
      const c = document.createElement('canvas'); c.width = 40; c.height = 30;
      const g = c.getContext('2d'); g.fillStyle = '#3a7'; g.fillRect(0, 0, 40, 30);
      return c.toDataURL('image/jpeg', 0.9).split(',')[1];
    })()`);
    expect(Buffer.from(b64, 'base64').subarray(0, 3).toString('hex')).toBe('ffd8ff');
    expect(await app.invoke('clipboard_write_image', { pngBase64: b64 })).toEqual({ ok: true, value: null });
    expect(clip.targets()).toContain('image/png');
    expect(pngSize(clip.read('image/png'))).toEqual({ width: 40, height: 30 });
  });

  test('bytes that are no usable image answer an error and leave the clipboard as it was', async () => {
    await clip.putText('still here');
    const bad = [
      ['!!', /^invalid Base64/],
      [rgbaPng(2, 2, Buffer.alloc(16, 7), { declare: { width: 60000, height: 60000 } }).toString('base64'), /^image too large to decode \(over 512 MiB\)/],
      [Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>').toString('base64'), /^unsupported image format/],
    ];
    for (const [pngBase64, error] of bad) {
      const r = await app.invoke('clipboard_write_image', { pngBase64 });
      expect(r.ok).toBe(false);
      expect(r.error).toMatch(error);
      expect(clip.text()).toBe('still here');
    }
    // still answering
    expect(await app.invoke('clipboard_read_text')).toEqual({ ok: true, value: 'still here' });
    expect(app.proc.exitCode).toBe(null);
  });

  test('notify_desktop reaches the notification server under the app name, the body escaped for markup', async () => {
    expect(await app.invoke('notify_desktop', { title: 't', body: '<b>x</b> & y' })).toEqual({ ok: true, value: null });
    const call = await bus.waitNotify((c) => c.title === 't');
    expect(call).toEqual({ app: '星野绘台', title: 't', body: '&lt;b&gt;x&lt;/b&gt; &amp; y' });
  });

  test('a new notification server gets the body its own capabilities call for', async () => {
    // The host keeps what the first server said it reads; a replacement that
    // reads no markup must get the text as written, and back again. The
    // monitor also sees the call to the server that has gone (refused by the
    // bus): the one that was answered is the last.
    const answered = async (title, body) => {
      await bus.waitNotify((c) => c.title === title && c.body === body);
      expect(bus.notifies().filter((c) => c.title === title).at(-1).body).toBe(body);
    };
    expect(await app.invoke('notify_desktop', { title: 'before', body: 'a & b' })).toEqual({ ok: true, value: null });
    await bus.restartNotifier({ markup: false });
    expect(await app.invoke('notify_desktop', { title: 'plain', body: '<b>x</b> & y' })).toEqual({ ok: true, value: null });
    await answered('plain', '<b>x</b> & y');
    await bus.restartNotifier({ markup: true });
    expect(await app.invoke('notify_desktop', { title: 'marked', body: '<b>x</b> & y' })).toEqual({ ok: true, value: null });
    await answered('marked', '&lt;b&gt;x&lt;/b&gt; &amp; y');
  });

  test('memory: the tree holds the host and its engine processes, as ps counts them', async () => {
    const self = await app.invoke('app_memory_mb');
    const tree = await app.invoke('app_memory_tree_mb');
    const ps = psTreeMb(app.proc.pid);
    expect(self.ok && tree.ok).toBe(true);
    expect(self.value).toBeGreaterThan(0);
    expect(tree.value).toBeGreaterThanOrEqual(self.value);
    // the engine's renderer lives in another process: the tree is larger
    expect(tree.value).toBeGreaterThan(self.value);
    expect(Math.abs(tree.value - ps.treeMb)).toBeLessThanOrEqual(ps.treeMb * 0.1);
    expect(Math.abs(self.value - ps.selfMb)).toBeLessThanOrEqual(Math.max(2, ps.selfMb * 0.1));
  });
});

describe('notify_desktop without a notification server', () => {
  test('answers the bus error text and the host goes on', async () => {
    const { startXvfb } = await import('../lib/desktop.mjs');
    const x = await startXvfb();
    const bus = await startBus({ display: x.display, notifier: false });
    const app = await startApp({ name: 'host-clipboard-nobus', display: x.display, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    try {
      const r = await app.invoke('notify_desktop', { title: '出图完成', body: '共生成 4 张图片' });
      expect(r.ok).toBe(false);
      expect(r.error).toMatch(/org\.freedesktop\.Notifications/);
      expect(await app.invoke('app_memory_mb')).toMatchObject({ ok: true });
    } finally {
      await app.stop();
      await bus.stop();
      await x.stop();
    }
  });
});
