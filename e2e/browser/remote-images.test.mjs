// Remote images in Debian's Chromium: local copies of remote reference images
// from the loopback fake (an upper-case address, an inline image, a 100 MiB
// answer), online links through ImgBB and the GitHub contents API (Playwright
// routes: nothing leaves the machine), copying an image whose host sends no
// cross-origin headers, and downloading such an image from the gallery.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserMainScreen } from '../lib/main-screen.mjs';
import { startFakeServices } from '../fake-services/server.mjs';
import { makePng } from '../fake-services/png.mjs';

// The page's policy lets it reach plain http only at 127.0.0.1:30092.
const FAKE_PORT = 30092;
const BOARD = 'ws_remote';
const PNG = makePng(3, 2);
const JPEG = Buffer.from('/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP//////////////////////////////////////////////////////////////////////////////////////wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAAA//EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AN//Z', 'base64');
let web;
let fake;
let ms;
let page;

function seedFn({ id, nodes, cfg, outputs }) {
  for (const k of Object.keys(localStorage)) localStorage.removeItem(k);
  if (cfg) localStorage.setItem('qlm_web_cfg', JSON.stringify(cfg));
  if (outputs) localStorage.setItem('qlm_web_outputs', JSON.stringify(outputs));
  localStorage.setItem('qlm_ws_' + id, JSON.stringify({ id, name: 'Remote', nodes, edges: [], groups: [] }));
  localStorage.setItem('qlm_web_workspaces', JSON.stringify({
    schemaVersion: 1, store: 'ws-keys', activeId: id, rev: 2, workspaces: [{ id, name: 'Remote', nodeCount: nodes.length, edgeCount: 0 }],
  }));
  localStorage.setItem('qlm_ws_active', id);
  localStorage.setItem('qlm_shell_view', 'canvas');
  // The cases click at canvas points: the docks stay closed so that they cover none.
  localStorage.setItem('qlm.dock.v1', JSON.stringify({ left: { open: false }, right: { open: false } }));
  localStorage.setItem('qlm_drawer_open', '0');
  localStorage.setItem('qlm_viewport_' + id, JSON.stringify({ x: 0, y: 0, scale: 1 }));
}

async function open(nodes, extra = {}) {
  await ms.reload({ prepare: { fn: seedFn, arg: { id: BOARD, nodes, ...extra } } });
  await page.waitForFunction(() => QLMMainScreen.current().refs.loaded && !QLMMainScreen.current().refs.syncing, null, { timeout: 60000 });
}

const nodeData = (id) => page.evaluate((i) => {
  const n = QLMMainScreen.current().refs.nodes.find((x) => x.id === i);
  return n ? n.data : null;
}, id);

const ref = (id, data, x = 100) => ({ id, type: 'ref', x, y: 100, data: { name: id + '.png', ...data } });

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  fake = await startFakeServices({ port: FAKE_PORT });
  web = await serveStatic();
  ms = await openBrowserMainScreen({ url: web.url, before: { fn: seedFn, arg: { id: BOARD, nodes: [] } } });
  page = ms.page;
});
afterAll(async () => { await ms?.close(); await web?.close(); await fake?.close(); });

describe('local copies of remote reference images', () => {
  it('an upper-case http address gets a stored copy, the first node\'s at the first tick; an inline image is never fetched; a 100 MiB answer gives no copy', async () => {
    const a = fake.serveFile('a.png', PNG, 'image/png').replace(/^http:/, 'HTTP:');
    const b = fake.serveFile('b.png', PNG, 'image/png');
    const huge = fake.serveHuge('huge.png', 100 * 1024 * 1024);
    const inline = 'data:image/png;base64,' + PNG.toString('base64');
    await open([ref('r1', { url: a }), ref('r2', { url: b, data: inline }, 400), ref('r3', { url: huge }, 700)]);
    await page.waitForFunction(() => {
      const n = QLMMainScreen.current().refs.nodes.find((x) => x.id === 'r1');
      return n && n.data.localRef && n.data.localRef.__blob;
    }, null, { timeout: 60000, polling: 100 });
    const copy = await page.evaluate(async () => {
      const n = QLMMainScreen.current().refs.nodes.find((x) => x.id === 'r1');
      return QLMImageRefs.wImgRefDataUrl(n.data.localRef);
    });
    expect(Buffer.from(copy.replace(/^data:image\/png;base64,/, ''), 'base64').equals(PNG)).toBe(true);
    // the huge answer is asked for on the next tick and cut well before its end
    await fake.waitFor(() => fake.fileRequests('huge.png').some((r) => r.doneAt), 60000);
    const [h] = fake.fileRequests('huge.png');
    // one node per tick, the first qualifying one first
    expect(fake.fileRequests('a.png')[0].time).toBeLessThan(h.time);
    expect(h.aborted).toBe(true);
    expect(h.sent).toBeLessThan(100 * 1024 * 1024);
    // the stored board keeps the copy, and only it
    await page.waitForFunction((id) => {
      const b = JSON.parse(localStorage.getItem('qlm_ws_' + id) || 'null');
      const n = b && b.nodes.find((x) => x.id === 'r1');
      return !!(n && n.data.localRef);
    }, BOARD, { timeout: 60000 });
    expect((await nodeData('r2')).localRef).toBeUndefined();
    expect((await nodeData('r3')).localRef).toBeUndefined();
    expect(fake.fileRequests('b.png')).toEqual([]);
    expect(fake.fileRequests('a.png').length).toBe(1);
  });
});

describe('online links', () => {
  it('remote images are refused; ImgBB without a key and with success false; GitHub gets the file under a safe name', async () => {
    await open([]);
    const imgbb = [];
    await page.route('https://api.imgbb.com/**', async (route) => {
      const req = route.request();
      imgbb.push({ url: req.url(), method: req.method(), body: req.postData() || '' });
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: false, status: 400, error: { message: 'Invalid API v1 key.', code: 100 } }) });
    });
    const texts = await page.evaluate(async (remote) => {
      const up = QLMImageHosts.uploadRefToImageHost;
      const local = 'data:image/png;base64,iVBORw0KGgo=';
      const msg = (p) => p.then(() => 'resolved', (e) => e.message);
      return [
        await msg(up(remote, { imageTransfer: { imageHost: { type: 'imgbb', imgbb: { key: 'k' } } } }, 'a.png')),
        await msg(up(local, { imageTransfer: { imageHost: { type: 'imgbb', imgbb: { key: '' } } } }, 'a.png')),
        await msg(up(local, { imageTransfer: { imageHost: { type: 'imgbb', imgbb: { key: 'bad-key' } } } }, 'a.png')),
      ];
    }, fake.url + '/files/a.png');
    expect(texts).toEqual(['只有本地图片可以转为在线链接', '请先在设置 → 图片传输中填写 ImgBB API Key', 'Invalid API v1 key.']);
    expect(imgbb.length).toBe(1);
    expect(imgbb[0].method).toBe('POST');
    expect(imgbb[0].url).toBe('https://api.imgbb.com/1/upload');
    expect(imgbb[0].body).toMatch(/name="key"\r\n\r\nbad-key\r\n/);
    expect(imgbb[0].body).toMatch(/name="image"\r\n\r\niVBORw0KGgo=\r\n/);

    // GitHub through the reference card's own button, with the stored settings
    const cfg = { imageTransfer: { imageHost: { type: 'github', github: { owner: 'o', repo: 'r', token: 'ghp_test', branch: 'main', dir: 'tmp-refs' }, imgbb: { key: '' } } } };
    const inline = 'data:image/png;base64,' + PNG.toString('base64');
    await open([ref('g1', { data: inline, name: 'my pic (1).png' })], { cfg });
    const puts = [];
    await page.route('https://api.github.com/**', async (route) => {
      const req = route.request();
      puts.push({ url: req.url(), method: req.method(), headers: req.headers(), body: JSON.parse(req.postData() || '{}') });
      await route.fulfill({ status: 201, contentType: 'application/json', body: JSON.stringify({ content: { download_url: 'https://raw.example.test/o/r/main/tmp-refs/pic.png' } }) });
    });
    // the name holds the page's clock at the upload: between these two reads of it
    const before = await page.evaluate(() => Date.now());
    await page.click('[data-node-id="g1"] .qlm-ref-upload');
    await page.waitForFunction(() => {
      const n = QLMMainScreen.current().refs.nodes.find((x) => x.id === 'g1');
      return n && n.data.url === 'https://raw.example.test/o/r/main/tmp-refs/pic.png';
    }, null, { timeout: 60000 });
    const after = await page.evaluate(() => Date.now());
    expect(puts.length).toBe(1);
    const m = /^https:\/\/api\.github\.com\/repos\/o\/r\/contents\/tmp-refs\/(\d+)-my_pic__1_\.png$/.exec(puts[0].url);
    expect(m).not.toBe(null);
    expect(Number(m[1])).toBeGreaterThanOrEqual(before);
    expect(Number(m[1])).toBeLessThanOrEqual(after);
    expect(puts[0].method).toBe('PUT');
    expect(puts[0].headers.authorization).toBe('Bearer ghp_test');
    expect(puts[0].headers.accept).toBe('application/vnd.github+json');
    expect(puts[0].body).toEqual({ message: 'upload reference image', content: PNG.toString('base64'), branch: 'main' });
    expect((await nodeData('g1')).data).toBe(null);
  });
});

describe('copying and downloading images whose host sends no cross-origin headers', () => {
  it('copying fails with the cross-origin text; downloading the gallery image saves its stored original', async () => {
    const noCors = fake.serveFile('nocors.jpg', JPEG, 'image/jpeg', { cors: false });
    const name = 'gen_1765000000000_42.png';
    const entry = { name, url: noCors, size: 0, mtime: Date.now(), w: 1, h: 1, label: '', origIdb: 'out_orig_' + name, orig: 'ok' };
    await open([], { outputs: [entry] });
    const original = 'data:image/png;base64,' + PNG.toString('base64');
    await page.evaluate(([k, v]) => QLMImageRefs.IDB.put(k, v), ['out_orig_' + name, original]);
    const err = await page.evaluate((u) => QLMImageCopy.copyImageToClipboard(u).then(() => null, (e) => ({ kind: e.qlmCopyKind, text: e.message })), noCors);
    expect(err).toEqual({ kind: 'cors', text: '跨域限制：无法读取该远程图片，请改用「下载」或本地图库里的同一张图' });
    // the address was really asked for (and refused by the browser, not the fake)
    expect(fake.fileRequests('nocors.jpg').length).toBeGreaterThan(0);
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 60000 }),
      page.evaluate((u) => QLMImageDownload.downloadUrl(u, 'image.png'), noCors),
    ]);
    const file = await download.path();
    expect(fs.readFileSync(file).equals(PNG)).toBe(true);
    expect(download.suggestedFilename()).toBe('image.png');
  });
});
