// The end of a run on the real desktop host: the desktop notification (dunst
// on a private session bus, every Notify call recorded by dbus-monitor), the
// automatic download into the export folder, and a picture another program
// put on the clipboard pasted onto the canvas with the paste key. The image
// service is the loopback fake.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startFakeServices } from '../fake-services/server.mjs';
import { makePng } from '../fake-services/png.mjs';
import { startXvfb } from '../lib/desktop.mjs';
import { openDesktopApp } from '../lib/app-page.mjs';
import { clipboardOf, rgbaPng, startBus } from '../lib/desktop-services.mjs';
import { until as untilState } from '../lib/until.mjs';

// Runs end on a desktop host under Xvfb: waits are longer than the default.
const until = (fn, what, timeoutMs = 60000) => untilState(fn, what, timeoutMs);

const N = (id, type, x, y, data = {}, extra = {}) => ({ id, type, x, y, data, ...extra });
const GEN = (extra = {}) => ({ provider: 'p1', keyGroup: 'k1', model: 'gpt-image-2', variants: 1, ...extra });
let seq = 0;
const board = (variants) => {
  const id = 'ws_end' + (++seq) + '_' + Date.now();
  return {
    id, name: 'End', groups: [],
    nodes: [N('p', 'prompt', 0, 0, { text: 'a cat' }), N('g', 'gen', 300, 0, GEN({ variants })), N('o', 'out', 900, 0, {}, { w: 420 })],
    edges: [{ id: 'e1', from: 'p', to: 'g' }, { id: 'e2', from: 'g', to: 'o' }],
  };
};


let xvfb;
let bus;
let fake;
let ms;

// Every notice text the screen shows, in order (a later one may replace it at once).
const watchNotices = () => ms.ev(() => {
  window.__notices = [];
  if (window.__noticeObs) return true;
  const seen = () => { const el = document.querySelector('.qlm-notice'); const t = el ? el.textContent : ''; if (t && window.__notices.at(-1) !== t) window.__notices.push(t); };
  window.__noticeObs = new MutationObserver(seen);
  window.__noticeObs.observe(document.body, { subtree: true, childList: true, characterData: true });
  return true;
});
const notices = () => ms.ev(() => window.__notices || []);

const startRun = () => ms.ev(() => {
  window.__run = { done: false };
  globalThis.QLMMainScreen.current().runNode('g').then((n) => { window.__run = { done: true, n }; }, (e) => { window.__run = { done: true, error: String(e) }; });
  return true;
});
const runDone = () => ms.waitFor(() => window.__run && window.__run.done && window.__run, undefined, 90000);

beforeAll(async () => {
  xvfb = await startXvfb();
  bus = await startBus({ display: xvfb.display });
  fake = await startFakeServices({ port: 30092, services: [{ prefix: '/a', key: 'sk-a' }] });
  // the app takes its session bus from the environment it starts with
  process.env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  ms = await openDesktopApp({ display: xvfb.display, name: 'run-end' });
  const saved = await ms.ev((b) => globalThis.QLMServiceApi.api('config', {
    providers: [{ id: 'p1', name: 'Fake', baseUrl: b, fallbacks: [], keys: [{ id: 'k1', name: 'K', value: 'sk-a' }], models: ['gpt-image-2'] }],
    canvas: { generationConcurrency: 4 },
  }), fake.base('/a'));
  expect(saved).toMatchObject({ ok: true });
}, 240000);
afterAll(async () => {
  await ms?.close();
  delete process.env.DBUS_SESSION_BUS_ADDRESS;
  await fake?.close();
  await bus?.stop();
  await xvfb?.stop();
}, 60000);

describe('run-end notification', () => {
  test('4 images, 1 failed; then none failed; a cancelled run sends nothing', async () => {
    const b1 = board(4);
    await ms.seed([b1], b1.id);
    fake.reset();
    fake.script('/a/images/generations', { status: 400, body: { error: 'prompt refused' } });
    await startRun();
    await runDone();
    await bus.waitNotify((c) => c.title === '出图完成（部分失败）', 60000);
    expect(bus.notifies().filter((c) => c.title.startsWith('出图完成'))).toEqual([
      { app: '星野绘台', title: '出图完成（部分失败）', body: '成功 3 张，失败 1 张' },
    ]);

    fake.reset();
    await startRun();
    await runDone();
    await bus.waitNotify((c) => c.body === '共生成 4 张图片', 60000);
    expect(bus.notifies().filter((c) => c.title.startsWith('出图完成')).at(-1)).toEqual({ app: '星野绘台', title: '出图完成', body: '共生成 4 张图片' });

    // cancelled: held at the service, cancelled, then a one-image run; only that one notifies
    const before = bus.notifies().length;
    fake.reset();
    fake.hold('/a/images/generations');
    await startRun();
    await fake.waitFor((f) => f.heldCount() >= 1, 60000);
    await ms.ev(() => globalThis.QLMMainScreen.current().cancelRun('g'));
    await runDone();
    fake.unhold(); fake.release();
    const b2 = board(1);
    await ms.seed([b2], b2.id);
    await startRun();
    await runDone();
    await bus.waitNotify((c) => c.body === '共生成 1 张图片', 60000);
    expect(bus.notifies().slice(before)).toEqual([{ app: '星野绘台', title: '出图完成', body: '共生成 1 张图片' }]);
  }, 300000);
});

describe('automatic download into the export folder', () => {
  const setDownload = (on, dir) => ms.ev(([o, d]) => { globalThis.QLMDesktop.setAutoDownload(o); globalThis.QLMDesktop.setDownloadDir(d); return true; }, [on, dir]);
  const listGen = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.startsWith('gen_')).sort() : []);

  test('a 3-image run lands as three byte-identical files; JPEG results as .jpg', async () => {
    const dir = path.join(ms.dataDir, 'export-e2e');
    fs.mkdirSync(dir, { recursive: true });
    await setDownload(true, dir);
    const b = board(3);
    await ms.seed([b], b.id);
    await watchNotices();
    // Every size a file shows under its name while the run saves: a file
    // must appear whole, never empty first and filled in after.
    const sizes = new Map();
    const sample = () => {
      for (const f of listGen(dir)) {
        try { const n = fs.statSync(path.join(dir, f)).size; sizes.set(f, [...(sizes.get(f) || []).filter((x) => x !== n), n]); } catch { /* gone */ }
      }
    };
    const watch = setInterval(sample, 2);
    fake.reset();
    await startRun();
    await runDone();
    const files = await until(() => (listGen(dir).length === 3 ? listGen(dir) : null), 'three files in the export folder');
    clearInterval(watch);
    sample();
    for (const f of files) {
      expect(f).toMatch(/^gen_\d+_\d+\.png$/);
      expect(fs.readFileSync(path.join(dir, f)).equals(makePng(16, 16))).toBe(true);
    }
    const png = makePng(16, 16).length;
    expect(Object.fromEntries(sizes)).toEqual(Object.fromEntries(files.map((f) => [f, [png]])));
    await until(async () => (await notices()).includes('已自动下载 3 张到导出目录'), 'the download notice');

    // JPEG answers: the file takes the bytes' extension
    const jpeg = spawnSync('convert', ['-size', '8x8', 'xc:#c03030', 'jpg:-']).stdout;
    expect(jpeg.subarray(0, 3).toString('hex')).toBe('ffd8ff');
    const url = fake.serveFile('photo.jpg', jpeg, 'image/jpeg');
    fake.reset();
    fake.script('/a/images/generations', { status: 200, body: { created: 1, data: [{ url }] } });
    const b1 = board(1);
    await ms.seed([b1], b1.id);
    await startRun();
    await runDone();
    const jpgs = await until(() => { const l = listGen(dir).filter((f) => f.endsWith('.jpg')); return l.length ? l : null; }, 'a .jpg file');
    expect(jpgs).toHaveLength(1);
    expect(fs.readFileSync(path.join(dir, jpgs[0])).equals(jpeg)).toBe(true);
  }, 240000);

  test('an unwritable folder says so; an empty folder saves nothing and says nothing', async () => {
    const blocker = path.join(ms.dataDir, 'not-a-folder.txt');
    fs.writeFileSync(blocker, 'x');
    await setDownload(true, path.join(blocker, 'sub'));
    const b = board(3);
    await ms.seed([b], b.id);
    await watchNotices();
    fake.reset();
    await startRun();
    await runDone();
    await until(async () => (await notices()).includes('自动下载失败（3 张），请检查导出目录是否可写'), 'the failure notice');

    await setDownload(true, '');
    const b2 = board(1);
    await ms.seed([b2], b2.id);
    await watchNotices();
    fake.reset();
    await startRun();
    await runDone();
    // the run's own notice shows and stays the last one: nothing about downloads
    await until(async () => (await notices()).some((t) => t.includes('生成完成')), 'the run notice');
    expect((await notices()).filter((t) => t.includes('自动下载'))).toEqual([]);
  }, 240000);
});

describe('paste key with a picture from another program', () => {
  test('a PNG put by xclip becomes a ref node at the pointer', async () => {
    const b = { id: 'ws_paste_' + Date.now(), name: 'Paste', groups: [], nodes: [], edges: [] };
    await ms.seed([b], b.id);
    const pixels = Buffer.alloc(5 * 4 * 4);
    for (let i = 0; i < pixels.length; i += 4) { pixels[i] = 200; pixels[i + 1] = 40; pixels[i + 2] = 90; pixels[i + 3] = 255; }
    await clipboardOf(xvfb.display).putImage(rgbaPng(5, 4, pixels));
    const c = ms.app.client;
    await c.Page.bringToFront();
    await ms.ev(() => { if (document.activeElement && document.activeElement.blur) document.activeElement.blur(); return true; });
    await c.Input.dispatchMouseEvent({ type: 'mouseMoved', x: 700, y: 450 });
    await c.Input.dispatchKeyEvent({ type: 'keyDown', modifiers: 2, key: 'v', code: 'KeyV', windowsVirtualKeyCode: 86 });
    await c.Input.dispatchKeyEvent({ type: 'keyUp', modifiers: 2, key: 'v', code: 'KeyV', windowsVirtualKeyCode: 86 });
    const ref = await ms.waitFor(() => globalThis.QLMMainScreen.current().refs.nodes.find((n) => n.type === 'ref') || null, undefined, 60000);
    expect(ref.data.data).toBeTruthy();
    // the picture itself: 5 × 4 as the card will show it
    const size = await ms.ev(async (d) => {
      const R = globalThis.QLMImageRefs;
      const src = typeof d === 'string' ? d : await R.wResolveImgAsync(d);
      const img = new Image();
      img.src = src;
      await img.decode();
      return [img.naturalWidth, img.naturalHeight];
    }, ref.data.data);
    expect(size).toEqual([5, 4]);
  }, 120000);
});
