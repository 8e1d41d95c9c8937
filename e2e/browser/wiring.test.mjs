// What the main screen hands its parts, proven on the real page start in
// Chromium with the real mouse and keyboard: the export hotkey, the
// reference card's own replace and paste going through the image import, a
// result picture copied onto the canvas or its link copied, and the result
// thumbnails of a board read from the image store when the board opens.
import { describe, test, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';
import { makePng } from '../fake-services/png.mjs';
import { startFakeServices } from '../fake-services/server.mjs';
import { saveIdle, pastSavePause } from '../lib/page-clock.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const N = (id, type, x, y, data = {}, extra = {}) => ({ id, type, x, y, data, ...extra });
const E = (from, to) => ({ id: 'e_' + from + '_' + to, from, to });

let web;
let ms;
let page;
let seq = 0;
const picked = [];

const boardId = () => 'ws_wire' + (++seq) + '_' + Date.now();
const card = (id) => `.qlm-node[data-node-id="${id}"]`;
async function seed(board) {
  const b = { name: 'e2e', groups: [], edges: [], category: '', starred: false, deleted: false, lastUsed: Date.now(), ...board };
  expect(await ms.seed([b], b.id)).toBe(b.id);
  await page.waitForSelector('.qlm-node[data-node-id]');
  // the board's corner well inside the canvas, clear of the docks and bars over it
  // The board's opening fit can land after the first card shows (on a busy
  // machine well after it) and move the view again: set the view until it
  // stands there a moment later.
  for (let i = 0; i < 40; i++) {
    await page.evaluate(() => globalThis.QLMMainScreen.current().setViewport({ x: 500, y: 160, scale: 1 }));
    await sleep(250);
    const stands = await page.evaluate(() => { const v = globalThis.QLMMainScreen.current().refs.viewport; return !!v && v.x === 500 && v.y === 160 && v.scale === 1; });
    if (stands) break;
  }
  return b.id;
}
async function stored(id, pred, what, timeoutMs = 60000) {
  const until = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < until) {
    last = await ms.storedBoard(id);
    if (last && pred(last)) return last;
    await sleep(100);
  }
  throw new Error('stored board never showed ' + what + ': ' + JSON.stringify(last && last.nodes).slice(0, 600));
}
const nodeOf = (b, id) => b.nodes.find((n) => n.id === id);
const notice = () => page.evaluate(() => { const n = document.querySelector('.qlm-notice'); return n ? n.textContent : ''; });

// A BMP of w × h pixels (24 bits, bottom-up), its bytes varied so that no
// encoder can shrink it to nothing.
function makeBmp(w, h) {
  const row = Math.ceil((w * 3) / 4) * 4;
  const size = 54 + row * h;
  const b = Buffer.alloc(size);
  b.write('BM', 0, 'ascii');
  b.writeUInt32LE(size, 2);
  b.writeUInt32LE(54, 10);
  b.writeUInt32LE(40, 14);
  b.writeInt32LE(w, 18);
  b.writeInt32LE(h, 22);
  b.writeUInt16LE(1, 26);
  b.writeUInt16LE(24, 28);
  b.writeUInt32LE(row * h, 34);
  for (let y = 0; y < h; y++) {
    const o = 54 + y * row;
    for (let x = 0; x < w; x++) {
      b[o + x * 3] = (x * 7 + y) & 255;
      b[o + x * 3 + 1] = (y * 5 + x * 3) & 255;
      b[o + x * 3 + 2] = (x ^ y) & 255;
    }
  }
  return b;
}

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  web = await serveStatic();
  ms = await openBrowserApp({ url: web.url });
  page = ms.page;
  await page.setViewportSize({ width: 1600, height: 1000 });
}, 180000);
afterAll(async () => {
  await ms?.close();
  await web?.close();
  for (const d of picked) fs.rmSync(d, { recursive: true, force: true });
});

describe('the export hotkey', () => {
  test('Ctrl+Shift+S on the board asks for the file name and downloads the board as a .qlm.json file', async () => {
    await seed({ id: boardId(), name: '导出测试', nodes: [N('p', 'prompt', 100, 100, { text: '要导出的提示词' })] });
    // the keyboard reaches the canvas once nothing holds the focus
    const box = await page.$eval('.qlm-canvas', (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
    await page.mouse.click(box.x + box.w - 300, box.y + box.h / 2);
    await page.keyboard.press('Control+Shift+S');
    await page.waitForSelector('.qlm-input-dialog');
    expect(await page.$eval('.qlm-input-dialog .qlm-modal-head', (el) => el.textContent)).toBe('导出画布');
    expect(await page.$eval('.qlm-input-dialog-input', (el) => el.value)).toBe('导出测试');
    const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
    expect(download.suggestedFilename()).toBe('导出测试.qlm.json');
    const file = await download.path();
    const rec = JSON.parse(fs.readFileSync(file, 'utf8'));
    expect(rec).toMatchObject({ app: 'orvelle', version: 2 });
    expect(rec.nodes.map((n) => n.data.text)).toEqual(['要导出的提示词']);
    await page.waitForFunction(() => document.body.textContent.includes('已导出画布：导出测试.qlm.json'));
  });
});

describe("a reference card's replace and paste", () => {
  // What a picked file becomes, through the card's "替换" and through the
  // body's own picker on a second card: the same thing.
  async function pick(selector, dbl, file) {
    // nothing selected: the selection's floating bar covers no card
    const box = await page.$eval('.qlm-canvas', (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
    await page.mouse.click(box.x + box.w - 300, box.y + box.h / 2);
    // a card's own buttons show while the pointer is over the card, as a user reaches them
    if (!dbl) await page.hover(selector.split(' ')[0]);
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), dbl ? page.dblclick(selector) : page.click(selector)]);
    // from a file on disk: a 40 MB buffer sent through the protocol took over
    // half a minute on a busy machine
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-pick-'));
    const onDisk = path.join(dir, file.name);
    fs.writeFileSync(onDisk, file.buffer);
    picked.push(dir); // the page reads the file after the pick: removed at the end
    await chooser.setFiles(onDisk, { timeout: 120000 });
  }
  const outcome = async (id, nodeId, name) => {
    const until = Date.now() + 90000;
    while (Date.now() < until) {
      const text = await notice();
      const b = await ms.storedBoard(id);
      const d = b && nodeOf(b, nodeId).data;
      if (d && d.name === name) return { stored: d.data, notice: text };
      // (a compression that failed or ran out of time keeps the original and goes on)
      if (text && /失败|不支持|无法/.test(text) && !/已按原图导入/.test(text)) return { stored: null, notice: text };
      await sleep(150);
    }
    throw new Error('nothing came of picking ' + name);
  };
  const sideOf = (ref) => page.evaluate(async (r) => {
    const url = await globalThis.QLMImageRefs.wResolveImgAsync(r);
    const img = new Image();
    img.src = url;
    await img.decode();
    return Math.max(img.naturalWidth, img.naturalHeight);
  }, ref);
  async function bothWays(file) {
    const id = await seed({
      id: boardId(),
      nodes: [N('a', 'ref', 0, 0, { url: '', data: null, name: '', localName: null }), N('b', 'ref', 400, 0, { url: '', data: null, name: '', localName: null })],
    });
    await pick(card('a') + ' .qlm-ref-emptybox', true, file);
    const viaBody = await outcome(id, 'a', file.name);
    await page.evaluate(() => globalThis.QLMMainScreen.current().setNotice({ type: 'ok', text: '—' }));
    await pick(card('b') + ' .qlm-node-btn[title="替换"]', false, file);
    const viaCard = await outcome(id, 'b', file.name);
    return { id, viaBody, viaCard };
  }

  test('a file that is no picture is refused with the import\'s text, as through the body\'s picker; the card keeps its image', async () => {
    const { id, viaBody, viaCard } = await bothWays({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('这不是图片，只是一段文字。'.repeat(200)) });
    expect(viaBody).toEqual({ stored: null, notice: '导入失败：不支持的图片来源（只接受本地图片字节）' });
    expect(viaCard).toEqual(viaBody);
    expect(nodeOf(await ms.storedBoard(id), 'b').data).toMatchObject({ data: null, name: '' });
  }, 120000);

  test('a 40 MB BMP is shrunk and stored by the import, as through the body\'s picker, never kept whole in the board', async () => {
    const { viaBody, viaCard } = await bothWays({ name: 'big.bmp', mimeType: 'image/bmp', buffer: makeBmp(3700, 3700) });
    for (const r of [viaBody, viaCard]) {
      expect(r.stored && r.stored.__blob).toMatch(/^imgblob_/);
      // The import stops waiting for its compression at a deadline on the
      // page's own clock and then keeps the original as it is, saying so: a
      // busy machine takes that way, and what is stored matches what the
      // page said.
      if (r.notice === '图片压缩超时，已按原图导入（显示与导出正常）') expect(await sideOf(r.stored)).toBe(3700);
      else expect(await sideOf(r.stored)).toBeLessThanOrEqual(1600);
    }
  }, 300000);

  test('a large JPEG through "替换" is shrunk and stored before it lands in the node', async () => {
    const id = await seed({ id: boardId(), nodes: [N('r', 'ref', 0, 0, { url: '', data: null, name: '', localName: null })] });
    // a 2400 × 2400 JPEG made by the page itself
    const jpeg = Buffer.from(await page.evaluate(async () => {
      const c = new OffscreenCanvas(2400, 2400);
      const x = c.getContext('2d');
      for (let i = 0; i < 60; i++) { x.fillStyle = 'hsl(' + i * 6 + ',70%,50%)'; x.fillRect((i * 40) % 2400, (i * 97) % 2400, 900, 700); }
      const blob = await c.convertToBlob({ type: 'image/jpeg', quality: 0.95 });
      return [...new Uint8Array(await blob.arrayBuffer())];
    }));
    await pick(card('r') + ' .qlm-node-btn[title="替换"]', false, { name: 'large.jpg', mimeType: 'image/jpeg', buffer: jpeg });
    const b = await stored(id, (x) => nodeOf(x, 'r').data.name === 'large.jpg', 'the replaced image');
    const data = nodeOf(b, 'r').data.data;
    // moved out of the board into the image store, at most 1600 px on a side
    expect(data && data.__blob).toMatch(/^imgblob_/);
    expect(await sideOf(data)).toBeLessThanOrEqual(1600);
  }, 120000);
});

describe('result pictures', () => {
  test('a board opens with its result pictures read from the image store; a picture copies onto the canvas and its link to the clipboard', async () => {
    await ms.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(web.url).origin });
    const png = 'data:image/png;base64,' + makePng(40, 30).toString('base64');
    const url = 'https://e.invalid/wire/r1.png';
    const entry = { promptId: 't1', vi: 0, label: '结果', taskTitle: '', at: Date.now(), items: [{ ok: true, url, width: 40, height: 30, idb: 'out_wire_r1' }] };
    const id = await seed({
      id: boardId(),
      nodes: [
        N('g', 'gen', 0, 0, { provider: '', model: '', variants: 1, result: [entry] }, { w: 480 }),
        N('o', 'out', 0, 200, {}, { w: 420 }),
      ],
      edges: [E('g', 'o')],
    });
    // The result's display copy is in the image store, but the gallery never
    // heard of it: only the board's own reference can show it, read when the
    // board opens.
    await ms.ev(([v]) => globalThis.QLMImageRefs.IDB.put('out_wire_r1', v), [png]);
    await ms.reload();
    await page.waitForSelector(card('o'));
    const cell = card('o') + ' .qlm-out-cell img';
    await page.waitForFunction((s) => { const i = document.querySelector(s); return i && i.src.startsWith('data:image/png') && i.complete && i.naturalWidth === 40; }, cell, { timeout: 60000 });

    await page.hover(cell);
    await page.click(card('o') + ' .qlm-result-img-btn:has-text("复制到画布")');
    const b = await stored(id, (x) => x.nodes.some((n) => n.type === 'ref'), 'the copied reference node');
    expect(b.nodes.find((n) => n.type === 'ref').data).toMatchObject({ url, data: null });

    await page.hover(cell);
    await page.click(card('o') + ' .qlm-result-img-btn:has-text("链接")');
    await page.waitForFunction((u) => navigator.clipboard.readText().then((t) => t === u), url);
  }, 120000);
});

describe("the gallery's hydrator", () => {
  test("the page start makes it: a gallery entry's display copy comes from the image store, an older request's answer is stale", async () => {
    const png = 'data:image/png;base64,' + makePng(8, 8).toString('base64');
    const r = await ms.ev(async ([v]) => {
      await globalThis.QLMImageRefs.IDB.put('out_wire_h1.png', v);
      const h = globalThis.QLMPageServices.current().galleryHydration;
      const older = h.nextRequest();
      const answer = await h.hydrate([{ name: 'wire_h1.png', idb: 'out_wire_h1.png' }, { name: 'none.png' }]);
      const late = await h.hydrate([], older);
      return { same: h === globalThis.QLMGalleryHydration.page(), data: answer.items[0].data, other: answer.items[1], stale: [answer.stale, late.stale] };
    }, [png]);
    expect(r).toEqual({ same: true, data: png, other: { name: 'none.png' }, stale: [false, true] });
  });
});

describe("the output card's progress bar", () => {
  test('a narrow bar drops its time and a very narrow one shrinks its count, measured on the bar itself', async () => {
    await seed({
      id: boardId(),
      nodes: [N('g', 'gen', 0, 0, { provider: '', model: '', variants: 1, result: null }, { w: 480 }), N('o', 'out', 0, 260, {}, { w: 420 })],
      edges: [E('g', 'o')],
    });
    // a run of the source in progress, as the run driver reports it
    await page.evaluate(() => {
      const app = globalThis.QLMMainScreen.current();
      app.setBusy({ 'g::all': true });
      app.setProgress({ 'g::all': { done: 1, total: 4, groups: 1, waitMs: 3000, avgMs: 0 } });
    });
    const bar = card('o') + ' .qlm-out-prog';
    await page.waitForSelector(bar + ' .qlm-out-prog-time');
    const look = (width) => page.evaluate(([sel, w]) => {
      const el = document.querySelector(sel);
      el.style.width = w + 'px';
      const time = getComputedStyle(el.querySelector('.qlm-out-prog-time')).display;
      const count = getComputedStyle(el.querySelector('.qlm-out-prog-count')).fontSize;
      const pad = getComputedStyle(el.querySelector('.qlm-out-prog-in')).paddingLeft;
      return { time, count, pad };
    }, [bar, width]);
    const wide = await look(400);
    expect(wide.time).not.toBe('none');
    expect(wide.count).not.toBe('11px');
    const narrow = await look(240);
    expect([narrow.time, narrow.count, narrow.pad]).toEqual(['none', wide.count, wide.pad]);
    const tiny = await look(120);
    expect([tiny.time, tiny.count]).toEqual(['none', '11px']);
    expect(parseFloat(tiny.pad)).toBeLessThan(parseFloat(wide.pad));
    expect(await page.$eval(bar + ' .qlm-out-prog-count', (el) => el.textContent)).toBe('1/4');
    await page.evaluate(() => { const app = globalThis.QLMMainScreen.current(); app.setBusy({}); app.setProgress({}); });
  });
});

describe('undo steps', () => {
  const canvasPoint = async (dx, dy) => {
    const b = await page.$eval('.qlm-canvas', (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
    return { x: b.x + b.w / 2 + dx, y: b.y + b.h / 2 + dy };
  };
  const live = () => page.evaluate(() => globalThis.QLMMainScreen.current().refs.nodes.map((n) => ({ id: n.id, type: n.type, result: Array.isArray(n.data.result) ? n.data.result.length : 0 })));

  test('two nodes added by two context-menu picks go back one Ctrl+Z at a time', async () => {
    await seed({ id: boardId(), nodes: [N('keep', 'prompt', 0, 0, { text: '原有的' })] });
    for (const [key, dx] of [['add-prompt', -200], ['add-gen', 150]]) {
      const at = await canvasPoint(dx, 120);
      await page.mouse.click(at.x, at.y, { button: 'right' });
      await page.locator('.qlm-ctxmenu .qlm-ctx-item[data-key="' + key + '"]').click();
      await page.waitForSelector('.qlm-ctxmenu', { state: 'detached' });
    }
    expect((await live()).map((n) => n.type)).toEqual(['prompt', 'prompt', 'gen']);
    const empty = await canvasPoint(300, -200);
    await page.mouse.click(empty.x, empty.y);
    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => globalThis.QLMMainScreen.current().refs.nodes.length === 2);
    expect((await live()).map((n) => n.type)).toEqual(['prompt', 'prompt']);
    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => globalThis.QLMMainScreen.current().refs.nodes.length === 1);
    expect((await live()).map((n) => n.id)).toEqual(['keep']);
  });

  test("Ctrl+Z after a run leaves the run's picture: a result is no step of the user's", async () => {
    const fake = await startFakeServices({ port: 30092, services: [{ prefix: '/a', key: 'sk-a' }] });
    try {
      expect(await ms.ev((base) => globalThis.QLMServiceApi.api('config', {
        providers: [{ id: 'p1', name: 'Fake', baseUrl: base, fallbacks: [], keys: [{ id: 'k1', name: 'K', value: 'sk-a' }], models: ['gpt-image-2'] }],
      }), fake.base('/a'))).toMatchObject({ ok: true });
      const id = await seed({
        id: boardId(),
        nodes: [N('a', 'prompt', 0, 0, { text: 'a cat' }), N('g', 'gen', 0, 260, { provider: 'p1', keyGroup: 'k1', model: 'gpt-image-2', variants: 1, taskVariants: {}, result: null }, { w: 480 })],
        edges: [E('a', 'g')],
      });
      await page.click(card('g') + ' .qlm-task-run');
      const done = await stored(id, (x) => Array.isArray(nodeOf(x, 'g').data.result) && nodeOf(x, 'g').data.result.length === 1, 'the run\'s result', 60000);
      expect(nodeOf(done, 'g').data.result[0].items[0].ok).toBe(true);
      const empty = await canvasPoint(300, -200);
      await page.mouse.click(empty.x, empty.y);
      await page.keyboard.press('Control+z');
      expect((await live()).find((n) => n.id === 'g').result).toBe(1);
      // past the save pauses on the page's own timers, with no save left to
      // come: what is stored keeps the result too
      await page.evaluate(pastSavePause);
      expect(await page.evaluate(saveIdle)).toBe(true);
      expect((await live()).find((n) => n.id === 'g').result).toBe(1);
      expect(nodeOf(await ms.storedBoard(id), 'g').data.result).toHaveLength(1);
    } finally {
      await fake.close();
    }
  }, 120000);
});
