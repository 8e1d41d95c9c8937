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
