// Node bodies in the desktop engine, on the real main screen: result and
// layer downloads go through the desktop bridge into the export folder,
// named after the bytes' media type; the prompt editor's copy lands on the
// X11 clipboard.
import { describe, test, expect, beforeAll, afterAll } from 'vitest';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startXvfb } from '../lib/desktop.mjs';
import { openDesktopMainScreen } from '../lib/main-screen.mjs';
import { startFakeServices } from '../fake-services/server.mjs';
import { makePng } from '../fake-services/png.mjs';
import { pixelsApartInPage } from '../lib/pixels-apart.mjs';

// A real 1 × 1 JPEG.
const JPEG = Buffer.from('/9j/4AAQSkZJRgABAQEAYABgAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/2wBDAQkJCQwLDBgNDRgyIRwhMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjL/wAARCAABAAEDASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwD3+iiigD//2Q==', 'base64');

let xvfb;
let ms;
let app;
let fake;
let dataDir;

beforeAll(async () => {
  fake = await startFakeServices({ port: 30092 });
  xvfb = await startXvfb();
  ms = await openDesktopMainScreen({ display: xvfb.display, name: 'node-bodies' });
  app = ms.app;
  dataDir = ms.dataDir;
  await app.waitFor('!!(window.QLMNodeBodies && window.QLMImageDownload && window.QLMDesktop && QLMDesktop.ready())');
}, 180000);
afterAll(async () => {
  await ms?.close();
  await xvfb?.stop();
  await fake?.close();
}, 60000);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitForFile(file, timeoutMs = 60000) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (fs.existsSync(file) && fs.statSync(file).size > 0) return fs.readFileSync(file);
    await sleep(50);
  }
  throw new Error('no file ' + file + ' (folder: ' + (fs.existsSync(path.dirname(file)) ? fs.readdirSync(path.dirname(file)).join(', ') : 'missing') + ')\n' + app.log().slice(-1500));
}

// Writes the board as the only one, makes it the active one and mounts the main screen on it.
async function seed(board) {
  await ms.ev(async (b) => {
    await globalThis.QLMServiceApi.api('workspaces', { workspaces: [b], activeId: b.id });
    globalThis.QLMStorageKeyAccess.create().lsRawSet('qlm_ws_active', b.id);
    if (globalThis.QLMStorageFile && globalThis.QLMStorageFile.flushAll) await globalThis.QLMStorageFile.flushAll();
    return true;
  }, board);
  expect(await ms.remount()).toBe(board.id);
}

describe('downloads in the desktop engine', () => {
  test('with an export folder, a result with JPEG bytes saves as image.jpg and the layer "a/b:c" as a_b_c.png, each with the served bytes', async () => {
    // (the host grants only folders picked in its dialog, or inside the data directory)
    const dir = path.join(dataDir, 'exports');
    await app.eval(`QLMDesktop.setDownloadDir(${JSON.stringify(dir)})`);
    const png = makePng(8, 8);
    // the address says .png: the name follows the bytes, not the address
    const resultUrl = fake.serveFile('result.png', JPEG, 'image/jpeg');
    const layerUrl = fake.serveFile('layer-1.png', png, 'image/png');
    const board = {
      id: 'ws_dl', name: 'downloads', groups: [], category: '', starred: false, deleted: false, lastUsed: Date.now(),
      nodes: [
        { id: 'p', type: 'prompt', x: 0, y: 0, data: { text: 'cat' } },
        { id: 'g', type: 'gen', x: 320, y: 0, w: 480, data: { provider: 'tuzi', keyGroup: 'daily', model: 'gpt-image-2', variants: 1, taskVariants: {}, result: [{ promptId: 'p', vi: 0, at: 1, label: 'cat', taskTitle: '', items: [{ ok: true, url: resultUrl, width: 1, height: 1 }] }] } },
        { id: 'o', type: 'out', x: 860, y: 0, w: 420, data: {} },
        { id: 'L', type: 'layer', x: 0, y: 420, w: 520, data: { model: 'doubao-seedream-5-0-pro-260628', provider: 'tuzi', keyGroup: 'daily', sizeParam: '1K', layers: [], result: null } },
      ],
      edges: [{ id: 'e0', from: 'p', to: 'g' }, { id: 'e1', from: 'g', to: 'o' }],
    };
    await seed(board);
    // a layer run's result as the run leaves it on the board (layer names live in memory;
    // the stored form keeps the common item fields only)
    await ms.ev((url) => {
      const app = globalThis.QLMMainScreen.current();
      app.CanvasStore.updateNodes((list) => list.map((n) => (n.id === 'L'
        ? { ...n, data: { ...n.data, result: [{ promptId: 'layers', label: '图层（1 张）', at: Date.now(), items: [{ ok: true, url, zIndex: 1, name: 'a/b:c', outputFormat: 'png' }] }] } }
        : n)));
      return true;
    }, layerUrl);
    await app.waitFor(`!!document.querySelector('[data-node-id="o"] .qlm-out-cell .qlm-result-download-bar button') && !!document.querySelector('.qlm-layer-dl')`);
    await app.eval(`document.querySelector('[data-node-id="o"] .qlm-out-cell .qlm-result-download-bar button').click()`);
    expect(Buffer.compare(await waitForFile(path.join(dir, 'image.jpg')), JPEG)).toBe(0);
    await app.eval(`document.querySelector('.qlm-layer-dl').click()`);
    expect(Buffer.compare(await waitForFile(path.join(dir, 'a_b_c.png')), png)).toBe(0);
    expect(fs.readdirSync(dir).sort()).toEqual(['a_b_c.png', 'image.jpg']);
  });
});

describe('the reference picker in the desktop engine', () => {
  test('a file set on the picker replaces the image and reaches the board file', async () => {
    const board = {
      id: 'ws_pick', name: 'pick', groups: [], category: '', starred: false, deleted: false, lastUsed: Date.now(),
      nodes: [{ id: 'r', type: 'ref', x: 0, y: 0, data: { url: '', data: null, name: '', localName: null } }],
      edges: [],
    };
    await seed(board);
    await app.waitFor(`!!document.querySelector('[data-node-id="r"] .qlm-ref-emptybox')`);
    const png = makePng(6, 6);
    const file = path.join(dataDir, '..', 'picked.png');
    fs.writeFileSync(file, png);
    const { root } = await app.client.DOM.getDocument({ depth: 0 });
    const { nodeId } = await app.client.DOM.querySelector({ nodeId: root.nodeId, selector: '[data-node-id="r"] .qlm-ref-file' });
    expect(nodeId).toBeGreaterThan(0);
    await app.client.DOM.setFileInputFiles({ nodeId, files: [file] });
    let r = null;
    for (let i = 0; i < 400 && !(r && r.data.name === 'picked.png'); i++) {
      const saved = await ms.storedBoard('ws_pick');
      r = saved && Array.isArray(saved.nodes) ? saved.nodes.find((n) => n.id === 'r') : null;
      if (!(r && r.data.name === 'picked.png')) await sleep(50);
    }
    expect(r.data).toMatchObject({ name: 'picked.png', url: '', localName: null });
    if (typeof r.data.data === 'string') expect(r.data.data).toBe('data:image/png;base64,' + png.toString('base64'));
    else expect(r.data.data && r.data.data.__blob).toMatch(/^imgblob_/);
    await app.waitFor(`(() => { const i = document.querySelector('[data-node-id="r"] .qlm-ref-show:not(.is-broken) img'); return !!i && i.complete && i.naturalWidth === 6; })()`);
  });
});

describe('the prompt editor in the desktop engine', () => {
  test('opened from the selected prompt card\'s bar, its copy button puts the Markdown text on the X11 clipboard', async () => {
    const text = '# 标题\n- **粗体** 项\n普通';
    await seed({
      id: 'ws_editor', name: 'e2e', groups: [], edges: [], category: '', starred: false, deleted: false, lastUsed: Date.now(),
      nodes: [{ id: 'p', type: 'prompt', x: 200, y: 160, data: { text } }],
    });
    await app.client.Emulation.setFocusEmulationEnabled({ enabled: true }).catch(() => {});
    const centre = (sel) => app.waitFor(`(() => { const el = document.querySelector(${JSON.stringify(sel)}); if (!el) return null;
      const r = el.getBoundingClientRect(); return r.width > 0 && { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
    const click = async (sel) => {
      const box = await centre(sel);
      for (const type of ['mousePressed', 'mouseReleased']) {
        await app.client.Input.dispatchMouseEvent({ type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
      }
    };
    // the card selected by its title, then 放大编辑 on the bar over it
    await click('.qlm-node[data-node-id="p"] .qlm-node-title');
    await click('.qlm-floatbar-btn[data-key="expand"]');
    await app.waitFor(`!!document.querySelector('.qlm-md-editor')`);
    await click('.qlm-prompt-copy');
    await app.waitFor(`document.querySelector('.qlm-prompt-copy').textContent === '已复制'`);
    const read = () => new Promise((resolve) => execFile('xclip', ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: app.display }, timeout: 5000 },
      (err, out) => resolve(err ? '' : out)));
    let got = '';
    for (let i = 0; i < 100 && got !== text; i++) { got = await read(); if (got !== text) await sleep(100); }
    expect(got).toBe(text);
    await click('.qlm-prompt-close');
    await app.waitFor(`!document.querySelector('.qlm-md-editor')`);
    // the closed editor committed the same text into the node
    expect(await app.eval(`QLMMainScreen.current().refs.nodeMap.get('p').data.text`)).toBe(text);
  });
});

describe("the output card's progress bar in the desktop engine", () => {
  test('without container queries the bar measures itself: narrow it drops its time, very narrow it shrinks its count', async () => {
    await seed({
      id: 'ws_prog', name: 'e2e', groups: [], category: '', starred: false, deleted: false, lastUsed: Date.now(),
      nodes: [
        { id: 'g', type: 'gen', x: 0, y: 0, w: 480, data: { provider: '', model: '', variants: 1, result: null } },
        { id: 'o', type: 'out', x: 0, y: 260, w: 420, data: {} },
      ],
      edges: [{ id: 'e_g_o', from: 'g', to: 'o' }],
    });
    // a run of the source in progress, as the run driver reports it
    await ms.ev(() => {
      const a = globalThis.QLMMainScreen.current();
      a.setBusy({ 'g::all': true });
      a.setProgress({ 'g::all': { done: 1, total: 4, groups: 1, waitMs: 3000, avgMs: 0 } });
      return true;
    });
    const bar = '[data-node-id="o"] .qlm-out-prog';
    await app.waitFor(`!!document.querySelector('${bar} .qlm-out-prog-time')`);
    const look = async (width) => {
      await app.eval(`(() => { document.querySelector('${bar}').style.width = '${width}px'; return true; })()`);
      // the bar's own measure lands before the next frame
      await app.eval('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))');
      return app.eval(`(() => {
        const el = document.querySelector('${bar}');
        const css = (s) => getComputedStyle(el.querySelector(s));
        return { time: css('.qlm-out-prog-time').display, count: css('.qlm-out-prog-count').fontSize, pad: css('.qlm-out-prog-in').paddingLeft };
      })()`);
    };
    // the engine cannot query the container: what follows is the fallback's work
    expect(await app.eval(`CSS.supports('container-type: inline-size')`)).toBe(false);
    const wide = await look(400);
    expect(wide.time).not.toBe('none');
    expect(wide.count).not.toBe('11px');
    expect(await look(240)).toEqual({ time: 'none', count: wide.count, pad: wide.pad });
    const tiny = await look(120);
    expect([tiny.time, tiny.count]).toEqual(['none', '11px']);
    expect(parseFloat(tiny.pad)).toBeLessThan(parseFloat(wide.pad));
    await ms.ev(() => { const a = globalThis.QLMMainScreen.current(); a.setBusy({}); a.setProgress({}); return true; });
  });
});

// A card's select holds no option that can be chosen until the pointer or the
// focus reaches it, a label laid over it showing the chosen one: in the
// desktop engine (its own theme for a select's padding and arrow) it must
// look and measure the same before and after its whole list comes, and the
// pointer coming over it must bring the list (the engine cannot open a list
// from a script).
describe("cards' selects in the desktop engine", () => {
  test('each looks the same with its label as with its whole list; the pointer coming over one brings its list', async () => {
    const P = (id, y) => ({ id, type: 'prompt', x: 0, y, data: { text: id } });
    await seed({
      id: 'ws_selects', name: 'e2e', groups: [], category: '', starred: false, deleted: false, lastUsed: Date.now(),
      nodes: [P('a', 0), P('b', 300), P('c', 600),
        { id: 'g', type: 'gen', x: 400, y: 0, w: 480, data: { provider: '', model: '', variants: 1, taskVariants: { a: 1, b: 10, c: 7 }, result: null } },
        { id: 's', type: 'combine', x: 950, y: 0, data: { sep: '、', extra: '', combined: '' } },
        { id: 'k', type: 'batch', x: 950, y: 300, data: { sep: ';', extra: '', extraPos: 'before' } },
        { id: 'l', type: 'llm', x: 950, y: 600, w: 220, data: { instruction: '', model: 'a-model-name-longer-than-its-select-is-wide' } }],
      edges: [{ id: 'e1', from: 'a', to: 'g' }, { id: 'e2', from: 'b', to: 'g' }, { id: 'e3', from: 'c', to: 'g' },
        { id: 'e4', from: 'a', to: 's' }, { id: 'e5', from: 'a', to: 'k' }, { id: 'e6', from: 'a', to: 'l' }],
    });
    const card = (id) => `.qlm-node[data-node-id="${id}"]`;
    // at zoom 1 (at a fractional zoom this engine may draw a glyph's soft
    // edge a few levels apart between the two)
    await ms.ev(() => { globalThis.QLMMainScreen.current().setViewport({ x: -300, y: 20, scale: 1 }); return true; });
    const CASES = [
      [card('g') + ' .qlm-task-bulk-count', 10, '1', '1 张'],
      [card('g') + ' .qlm-task[data-prompt-id="b"] .qlm-task-count', 10, '10', '10 张'],
      [card('g') + ' .qlm-task[data-prompt-id="c"] .qlm-task-count', 10, '7', '7 张'],
      [card('s') + ' .qlm-sep-select', 5, '、', '顿号'],
      [card('k') + ' .qlm-sep-select', 6, ';', '";"'],
      [card('k') + ' .qlm-batch-pos', 2, 'before', '添加到来源前'],
      [card('l') + ' .qlm-llm-model', 2, 'a-model-name-longer-than-its-select-is-wide', 'a-model-name-longer-than-its-select-is-wide'],
    ];
    await app.waitFor(`${JSON.stringify(CASES.map((c) => c[0]))}.every((s) => { const el = document.querySelector(s); return el && el.getBoundingClientRect().width > 0; })
      && QLMMainScreen.current().refs.viewport.scale === 1`);
    await app.client.Input.dispatchMouseEvent({ type: 'mouseMoved', x: 2, y: 2 });
    // options: those that can be chosen
    const state = (sel) => app.eval(`(() => {
      const s = document.querySelector(${JSON.stringify(sel)});
      const r = s.getBoundingClientRect();
      const label = s.parentElement.querySelector('.qlm-card-select-label');
      return { options: Array.from(s.options).filter((o) => !o.disabled).length, value: s.value,
        shown: label ? label.textContent : s.selectedOptions[0].textContent, x: r.x, y: r.y, w: r.width, h: r.height };
    })()`);
    const capture = async (box) => (await app.client.Page.captureScreenshot({ format: 'png',
      clip: { x: Math.floor(box.x) - 1, y: Math.floor(box.y) - 1, width: Math.ceil(box.w) + 3, height: Math.ceil(box.h) + 3, scale: 1 } })).data;
    // once two frames apart look the same (the board just shown settles)
    const frame = () => app.eval('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))');
    const shot = async (box) => {
      let last = await capture(box);
      for (let i = 0; i < 200; i++) {
        await frame();
        const now = await capture(box);
        if (now === last) return now;
        last = now;
      }
      throw new Error('the select never stopped changing');
    };
    const apart = (a, b) => app.eval(`(${pixelsApartInPage})(${JSON.stringify([a, b])})`);
    await app.client.Page.enable();
    for (const [sel, options, value, shown] of CASES) {
      const before = await state(sel);
      expect(before, sel).toMatchObject({ options: 0, value: '', shown });
      const look = await shot(before);
      // the whole list brought by the event alone, so no hover style differs
      await app.eval(`document.querySelector(${JSON.stringify(sel)}).dispatchEvent(new PointerEvent('pointerover', { bubbles: true })), true`);
      const after = await state(sel);
      expect(after, sel).toEqual({ ...before, options, value });
      // a repaint may round a rounded corner's soft edge a level or two apart
      expect(await apart(look, await shot(after)), sel + ' looks the same').toBeLessThanOrEqual(4);
    }
    // the pointer coming over one not reached yet brings its list
    const sel = card('g') + ' .qlm-task[data-prompt-id="a"] .qlm-task-count';
    const box = await state(sel);
    expect(box).toMatchObject({ options: 0, shown: '1 张' });
    await app.client.Input.dispatchMouseEvent({ type: 'mouseMoved', x: box.x + box.w / 2, y: box.y + box.h / 2 });
    await app.waitFor(`document.querySelector(${JSON.stringify(sel)}).options.length === 10`);
    expect(await state(sel)).toMatchObject({ options: 10, value: '1', shown: '1 张' });
  });
});
