// Polish and layer runs through the main screen's own operations in the
// browser edition (the real page, started as a user starts it), and a wire
// dropped on empty canvas: requests to the local
// fake services on 127.0.0.1:30092, what the stored board and the gallery
// hold afterwards, the notices on screen, the connect menu and its pick.
import { describe, test, expect, beforeAll, afterAll, beforeEach } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { startFakeServices } from '../fake-services/server.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';
import { sleep, until } from '../lib/until.mjs';

let fake;
let web;
let ms;

async function seed(board, config) {
  await ms.ev((c) => globalThis.QLMServiceApi.api('config', c), config);
  expect(await ms.seed([board], board.id)).toBe(board.id);
}
const notice = () => ms.ev(() => { const el = document.querySelector('.qlm-notice'); return el ? el.textContent : ''; });
const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  fake = await startFakeServices({ port: 30092, services: [{ prefix: '/a', key: 'sk-a' }] });
  web = await serveStatic();
  ms = await openBrowserApp({ url: web.url });
});
afterAll(async () => {
  await ms?.close();
  await web?.close();
  await fake?.close();
});
beforeEach(() => { fake.reset(); });

const config = () => ({
  providers: [{ id: 'p1', name: 'S', baseUrl: fake.base('/a'), fallbacks: [], keys: [{ id: 'k1', name: 'K', value: 'sk-a' }], models: ['gpt-image-2'] }],
  llm: { providers: [{ id: 'l1', name: 'C', baseUrl: fake.base('/a'), fallbacks: [], keys: [{ id: 'k', name: 'K', value: 'sk-a' }], models: [{ name: 'gpt-4o', default: true }], defaultModel: 'gpt-4o' }], defaultProviderId: 'l1', defaultInstruction: '' },
});

describe('node runs through the main screen', () => {
  test('a polish writes the answer into the text node of the stored board and says so', async () => {
    await seed({
      id: 'ws_llm', name: 'LLM',
      nodes: [N('p', 'prompt', 0, 0, { text: 'a cat' }), N('l', 'llm', 320, 0, { instruction: '', result: null }), N('t', 'textout', 640, 0, { text: '' })],
      edges: [{ id: 'e1', from: 'p', to: 'l' }, { id: 'e2', from: 'l', to: 't' }], groups: [],
    }, config());
    expect(await ms.ev(() => globalThis.QLMMainScreen.current().runLLM('l'))).toBe('polished: a cat');
    expect(await notice()).toBe('润色完成（15 字），已写入文本节点');
    const stored = await until(async () => {
      const b = await ms.storedBoard('ws_llm');
      const t = b && b.nodes.find((n) => n.id === 't');
      return t && t.data.text === 'polished: a cat' ? b : null;
    }, 'the polished text stored');
    expect(stored.nodes.find((n) => n.id === 'l').data.result.text).toBe('polished: a cat');
    expect(fake.requests().filter((r) => r.path === '/a/chat/completions')).toHaveLength(1);
  });

  test('a layer run stores its entry, reaches the gallery and prices the layers', async () => {
    await seed({
      id: 'ws_layer', name: 'Layer',
      nodes: [
        N('r', 'ref', 0, 0, { url: 'https://img.test/cat.png', name: 'cat' }),
        N('L', 'layer', 320, 0, { model: 'doubao-seedream-5-0-pro-260628', provider: 'p1', keyGroup: 'k1', sizeParam: '1K', layers: [{ id: 'L1', name: '背景', bbox: null }], result: null }),
      ],
      edges: [{ id: 'e', from: 'r', to: 'L' }], groups: [],
    }, config());
    await ms.ev(() => globalThis.QLMMainScreen.current().runLayerNode('L'));
    expect(await notice()).toBe('已生成 3 张图层 ≈ ¥0.45');
    const stored = await until(async () => {
      const b = await ms.storedBoard('ws_layer');
      const L = b && b.nodes.find((n) => n.id === 'L');
      return L && Array.isArray(L.data.result) && L.data.result.length ? L : null;
    }, 'the layer entry stored');
    // the stored form keeps an item's address and state; the layer fields live on the screen's board
    expect(stored.data.result[0].label).toBe('图层（3 张）');
    expect(stored.data.result[0].items.map((i) => [i.ok, /^http:\/\/127\.0\.0\.1:30092\/img\//.test(i.url)])).toEqual([[true, true], [true, true], [true, true]]);
    const live = await ms.ev(() => globalThis.QLMMainScreen.current().refs.nodes.find((n) => n.id === 'L').data.result[0].items.map((i) => [i.zIndex, i.name]));
    expect(live).toEqual([[0, '底层合成图'], [1, 'layer 1'], [2, 'layer 2']]);
    // the layer card on the board lists the returned layers, bottom first
    await ms.waitFor(() => /结果 3 张（自底层向上）/.test(document.querySelector('.qlm-node[data-node-id="L"]')?.textContent || ''));
    expect(await ms.ev(() => document.querySelectorAll('.qlm-node[data-node-id="L"] .qlm-layer-item').length)).toBe(3);
    await until(async () => { const g = await ms.galleryIndex(); return Array.isArray(g) && g.length >= 3; }, 'three gallery entries');
    expect(await ms.ev(() => JSON.stringify(globalThis.QLMMainScreen.current().refs.busy || {}))).not.toContain('L::layer');
  });

  test('a wire dropped 30 px beside a node opens no menu; 50 px away the menu opens and a pick makes the wired node', async () => {
    await seed({
      id: 'ws_wire', name: 'Wire',
      nodes: [N('p', 'prompt', 0, 0, { text: 'a cat' }), N('g', 'gen', 0, 400, {})],
      edges: [], groups: [],
    }, config());
    const page = ms.page;
    const port = page.locator('.qlm-node[data-node-id="p"] .qlm-port-out').first();
    await port.waitFor();
    // The card is measured at each drop: the view may still settle after the
    // board opens, and the drop goes beside the card's middle.
    const drag = async (dx) => {
      const gBox = await page.locator('.qlm-node[data-node-id="g"]').boundingBox();
      const scale = await ms.ev(() => globalThis.QLMMainScreen.current().refs.viewport.scale || 1);
      const pb = await port.boundingBox();
      await page.mouse.move(pb.x + pb.width / 2, pb.y + pb.height / 2);
      await page.mouse.down();
      const x = gBox.x + gBox.width + dx * scale;
      const y = gBox.y + gBox.height / 2;
      await page.mouse.move(x - 40, y, { steps: 4 });
      await page.mouse.move(x, y, { steps: 2 });
      await page.mouse.up();
    };
    await until(async () => {
      const a = await page.locator('.qlm-node[data-node-id="g"]').boundingBox();
      await sleep(300);
      const b = await page.locator('.qlm-node[data-node-id="g"]').boundingBox();
      return a && b && a.x === b.x && a.y === b.y;
    }, 'the view settled');
    await drag(30);
    await sleep(300);
    expect(await page.locator('.qlm-cmenu').count()).toBe(0);
    await drag(50);
    await page.locator('.qlm-cmenu').waitFor();
    expect(await page.locator('.qlm-cmenu-title').textContent()).toBe('引用该节点生成');
    await page.locator('.qlm-cmenu-item[data-type="relay"]').click();
    const made = await until(() => ms.ev(() => {
      const app = globalThis.QLMMainScreen.current();
      const n = app.refs.nodes.find((x) => x.type === 'relay');
      return n ? { id: n.id, edges: app.refs.edges.filter((e) => e.to === n.id).map((e) => e.from) } : null;
    }), 'the picked node');
    expect(made.edges).toEqual(['p']);
    expect(await page.locator('.qlm-cmenu').count()).toBe(0);
    await until(async () => { const b = await ms.storedBoard('ws_wire'); return b && b.nodes.some((n) => n.id === made.id); }, 'the new node stored');
  });

  test('a wire dropped by the right edge of the window opens its menu within the window, 8 px from the edge', async () => {
    // the docks closed, so that the drop lands on the canvas by the edge
    await ms.ev(() => globalThis.QLMStorageKeyAccess.pageSetItem('qlm.dock.v1', JSON.stringify({ left: { open: false }, right: { open: false } })));
    try {
      await seed({ id: 'ws_edge', name: 'Edge', nodes: [N('p', 'prompt', 0, 0, { text: 'a cat' })], edges: [], groups: [] }, config());
      const page = ms.page;
      const port = page.locator('.qlm-node[data-node-id="p"] .qlm-port-out').first();
      await port.waitFor();
      const vw = page.viewportSize().width;
      const pb = await port.boundingBox();
      const y = pb.y + pb.height / 2;
      await page.mouse.move(pb.x + pb.width / 2, y);
      await page.mouse.down();
      await page.mouse.move(vw - 60, y, { steps: 6 });
      await page.mouse.move(vw - 10, y, { steps: 2 });
      await page.mouse.up();
      await page.locator('.qlm-cmenu').waitFor();
      const box = await page.locator('.qlm-cmenu').boundingBox();
      expect(box.x + box.width).toBe(vw - 8);
      expect(await page.locator('.qlm-cmenu-item').allTextContents()).toContain('中继');
      await page.keyboard.press('Escape');
      await expect.poll(() => page.locator('.qlm-cmenu').count()).toBe(0);
    } finally {
      await ms.ev(() => globalThis.QLMStorageKeyAccess.pageStorage().removeItem('qlm.dock.v1'));
    }
  });
});
