// A plugin reaching the gallery and the prompt library through the real
// page (browser edition in Chromium): gallery images and a prompt cover go
// into the board, the gallery preview opens at the asked image, a prompt is
// copied to the clipboard and read back.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';

let server;
let ms;

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'index.html'))) throw new Error('dist/web is missing: run npm run build first');
  server = await serveStatic();
  ms = await openBrowserApp({ url: server.url });
  await ms.seed([{ id: 'ws_lib', name: '插件', nodes: [], edges: [], groups: [] }], 'ws_lib');
  await ms.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url.replace(/\/$/, '') });
}, 180000);

afterAll(async () => {
  if (ms) await ms.close();
  if (server) await server.close();
});

describe('plugin library members through the main screen', () => {
  it('a plugin inserts gallery images and a cover, opens the preview, copies a prompt and reads it back', async () => {
    const registered = await ms.ev(() => {
      const png = (color, w, h) => {
        const c = document.createElement('canvas');
        c.width = w; c.height = h;
        const x = c.getContext('2d');
        x.fillStyle = color; x.fillRect(0, 0, w, h);
        return c.toDataURL('image/png');
      };
      window.__cover = png('#c33', 80, 40);
      localStorage.setItem('qlm_web_outputs', JSON.stringify([
        { name: 'gen_1.png', url: png('#3c3', 40, 30), mtime: 1 },
        { name: 'gen_2.png', url: png('#33c', 40, 30), mtime: 2 },
      ]));
      const H = globalThis.QLMPluginHost;
      const r = H.register({ id: 'shelf-probe', name: 'shelf', version: '1.0.0', apiVersion: 1, capabilities: ['gallery', 'promptlib'] }, (ctx) => { window.__lib = ctx; });
      return [r.ok, H.activate('shelf-probe').ok];
    });
    expect(registered).toEqual([true, true]);
    await ms.waitFor(() => !!window.__lib);

    expect(await ms.ev(() => window.__lib.gallery.insert(['gen_2.png', 'gen_1.png'], { insertK: 'orig' }))).toEqual({ ok: true, inserted: 2 });
    await ms.waitFor(() => document.body.textContent.includes('已插入 2 张到画布'));
    expect(await ms.ev(() => window.__lib.promptlib.insertImage(window.__cover, '晚霞'))).toEqual({ ok: true });
    await ms.waitFor(() => document.body.textContent.includes('已插入封面图片'));
    const nodes = await ms.ev(() => QLMMainScreen.current().refs.nodes.map((n) => ({ type: n.type, name: n.data.name, w: n.w })));
    expect(nodes).toEqual([
      { type: 'ref', name: 'gen_2.png', w: undefined },
      { type: 'ref', name: 'gen_1.png', w: undefined },
      // a 2:1 cover gets the wide card
      { type: 'ref', name: '晚霞', w: 420 },
    ]);
    // the board is saved with them
    await ms.waitFor(() => {
      const b = JSON.parse(localStorage.getItem('qlm_ws_ws_lib') || 'null');
      return !!b && b.nodes.length === 3;
    }, undefined, 30000);

    expect(await ms.ev(() => window.__lib.promptlib.copy('一只橘猫，水彩'))).toEqual({ ok: true });
    expect(await ms.ev(() => window.__lib.promptlib.paste())).toEqual({ ok: true, text: '一只橘猫，水彩' });

    expect(await ms.ev(() => window.__lib.gallery.preview('gen_2.png'))).toEqual({ ok: true });
    await ms.waitFor(() => {
      const p = document.querySelector('.qlm-imgpreview .qlm-imgpreview-pos');
      return !!p && p.textContent === '2 / 2';
    });
    // it shows gen_2's own image
    await ms.waitFor(() => {
      const img = document.querySelector('.qlm-imgpreview .qlm-imgpreview-full');
      const want = JSON.parse(localStorage.getItem('qlm_web_outputs'))[1].url;
      return !!img && img.getAttribute('src') === want;
    });
  }, 120000);
});

describe('the node-group and prompt libraries as plugins see them', () => {
  it('a saved group placed by its id lands under the view centre; prompts come listed with their groups, saved and inserted with their notice', async () => {
    await ms.seed([{ id: 'ws_lib2', name: '插件 2', nodes: [], edges: [], groups: [] }], 'ws_lib2');
    const group = { id: 'sg_cat', name: '猫组', savedAt: 1, group: '', pad: null,
      nodes: [{ id: 'a', type: 'prompt', x: 10, y: 20, data: { text: '一只猫' } }, { id: 'b', type: 'out', x: 400, y: 20, data: {} }],
      edges: [{ id: 'e', from: 'a', to: 'b' }] };
    expect(await ms.ev((gr) => QLMServiceApi.api('groups', { groups: [gr], groupGroups: [] }), group)).toMatchObject({ ok: true });
    await ms.reload();
    await ms.ev(() => {
      const H = globalThis.QLMPluginHost;
      H.register({ id: 'kit-probe', name: 'kit', version: '1.0.0', apiVersion: 1, capabilities: ['grouplib', 'promptlib'] }, (ctx) => { window.__kit = ctx; });
      return H.activate('kit-probe').ok;
    });
    await ms.waitFor(() => !!window.__kit);

    expect(await ms.ev(() => window.__kit.grouplib.list())).toEqual({ groups: [expect.objectContaining({ id: 'sg_cat', name: '猫组' })], groupGroups: [] });
    expect(await ms.ev(() => window.__kit.grouplib.instantiate('sg_missing'))).toEqual({ ok: false, error: '节点组不存在' });
    expect(await ms.ev(() => window.__kit.grouplib.instantiate('sg_cat'))).toEqual({ ok: true });
    await ms.waitFor(() => document.body.textContent.includes('▦ 已实例化节点组「猫组」'));
    // the group's top-left is the world point under the middle of the canvas
    const placed = await ms.ev(() => {
      const r = QLMMainScreen.current().refs;
      const vp = r.viewport; const el = document.querySelector('.qlm-canvas');
      const centre = { x: Math.round((el.clientWidth / 2 - vp.x) / vp.scale), y: Math.round((el.clientHeight / 2 - vp.y) / vp.scale) };
      const p = r.nodes.find((n) => n.type === 'prompt');
      return { types: r.nodes.map((n) => n.type).sort(), edges: r.edges.length, at: { x: p.x, y: p.y }, centre };
    });
    expect(placed.types).toEqual(['out', 'prompt']);
    expect(placed.edges).toBe(1);
    expect(Math.abs(placed.at.x - placed.centre.x)).toBeLessThanOrEqual(1);
    expect(Math.abs(placed.at.y - placed.centre.y)).toBeLessThanOrEqual(1);

    expect(await ms.ev(() => window.__kit.promptlib.save({ prompts: [{ id: 'p1', text: '晨雾', group: '风景' }], groups: [{ id: '风景', name: '风景' }] }))).toEqual({ ok: true });
    expect(await ms.ev(() => window.__kit.promptlib.list())).toEqual({ prompts: [{ id: 'p1', text: '晨雾', group: '风景' }], groups: [{ id: '风景', name: '风景' }] });
    expect(await ms.ev(() => window.__kit.promptlib.insert('湖边的晨雾，水彩', '晨雾'))).toEqual({ ok: true });
    await ms.waitFor(() => document.body.textContent.includes('已插入提示词：晨雾'));
    const stored = await ms.waitFor(() => {
      const b = JSON.parse(localStorage.getItem('qlm_ws_ws_lib2') || 'null');
      const p = b && b.nodes.find((n) => n.type === 'prompt' && n.data.text === '湖边的晨雾，水彩');
      return p ? p.data : null;
    }, undefined, 30000);
    expect(stored.title).toBe('晨雾');
  }, 120000);
});
