// Board and node-group files through the real main screen in Chromium: a
// group file appended into a full board clear of every node and saved with
// the board, a refused file that changes nothing, and the export of the
// board as the main screen holds it.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';

let server;
let ms;

const existing = [];
for (let i = 0; i < 6; i++) for (let j = 0; j < 4; j++) existing.push({ id: 'x' + i + j, type: 'prompt', x: i * 280, y: j * 230, data: { text: 'p' + i + j } });
existing.push({ id: 'g1', type: 'gen', x: 1800, y: 0, w: 480, data: { result: [{ promptId: 'a', items: [{ ok: true, url: 'https://e.invalid/1.png' }] }] } });

const groupFile = {
  app: 'orvelle', version: 2, schemaVersion: 1, exportType: 'group',
  nodes: [
    { id: 'p', type: 'prompt', x: 100, y: 100, data: { text: '导入的提示词' } },
    { id: 'q', type: 'prompt', x: 400, y: 100, data: {} },
    { id: 'o', type: 'out', x: 700, y: 100, data: {} },
  ],
  edges: [{ id: 'e1', from: 'p', to: 'q', batchSrcId: 'p' }, { id: 'e2', from: 'q', to: 'o' }],
  groups: [], group: { id: 'gg', name: '收藏', memberIds: ['p', 'q', 'o'] },
};

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'index.html'))) throw new Error('dist/web is missing: run npm run build first');
  server = await serveStatic();
  ms = await openBrowserApp({ url: server.url });
  await ms.seed([{ id: 'ws_files', name: '文件', nodes: existing, edges: [], groups: [] }], 'ws_files');
}, 180000);

afterAll(async () => {
  if (ms) await ms.close();
  if (server) await server.close();
});

const depsSource = () => {
  const app = QLMMainScreen.current();
  return {
    refs: app.refs, commitCanvas: app.commitCanvas, pushHistory: app.pushHistory, setSel: app.setSel, setNotice: app.setNotice,
    activeWsId: () => app.activeWsIdRef.current, workspaces: () => app.refs.workspaces,
  };
};

describe('board files through the main screen', () => {
  it('appends a dropped group file clear of every node; the board is saved with it', async () => {
    await ms.ev(async ([file, deps]) => {
      const d = (0, eval)('(' + deps + ')')();
      const blob = new Blob([JSON.stringify(file)], { type: 'application/json' });
      await QLMBoardTransfer.createVLImportCanvas(d).importCanvasFile(blob, true, 500, 300);
    }, [groupFile, depsSource.toString()]);
    await ms.waitFor(() => document.body.textContent.includes('✓ 已追加导入 3 个节点 / 2 条连线'));
    const stored = await ms.waitFor(() => {
      const b = JSON.parse(localStorage.getItem('qlm_ws_ws_files') || 'null');
      return b && b.nodes.length === 28 ? b : null;
    }, undefined, 30000);
    const H = { prompt: 216, out: 320, gen: 460 };
    const box = (n) => ({ x: n.x, y: n.y, w: n.w || 264, h: n.h || H[n.type] });
    const added = stored.nodes.filter((n) => !existing.some((e) => e.id === n.id));
    expect(added.map((n) => n.type)).toEqual(['prompt', 'prompt', 'out']);
    for (const a of added) {
      for (const e of existing) {
        const A = box(a); const E = box(e);
        const hit = A.x < E.x + E.w && E.x < A.x + A.w && A.y < E.y + E.h && E.y < A.y + A.h;
        expect(hit, a.id + ' over ' + e.id).toBe(false);
      }
    }
    expect(stored.edges).toHaveLength(2);
    expect(stored.edges.some((e) => 'batchSrcId' in e)).toBe(false);
    expect(stored.groups.map((g) => g.name)).toEqual(['收藏']);
  });

  it('a file of another application is refused and the board stays as it was', async () => {
    await ms.ev(async (deps) => {
      const d = (0, eval)('(' + deps + ')')();
      const blob = new Blob([JSON.stringify({ app: 'other', nodes: [] })], { type: 'application/json' });
      await QLMBoardTransfer.createVLImportCanvas(d).importCanvasFile(blob, false);
    }, depsSource.toString());
    await ms.waitFor(() => document.body.textContent.includes('导入失败：文件格式不正确（应为 .qlm.json）'));
    expect(await ms.ev(() => QLMMainScreen.current().refs.nodes.length)).toBe(28);
  });

  it('exports the board the screen holds: one-space JSON, results cut', async () => {
    const text = await ms.ev(async (deps) => {
      const d = (0, eval)('(' + deps + ')')();
      let saved = null;
      await QLMBoardTransfer.createVLExportCanvas({ ...d, askInput: async (o) => o.value, saveBlob: async (b, name) => { saved = { name, text: await b.text() }; } }).exportCanvas();
      return saved;
    }, depsSource.toString());
    expect(text.name).toBe('文件.qlm.json');
    expect(text.text.startsWith('{\n "app": "orvelle",\n "version": 2,\n "schemaVersion": 1,')).toBe(true);
    const rec = JSON.parse(text.text);
    expect(rec.nodes).toHaveLength(28);
    expect(rec.nodes.find((n) => n.id === 'g1').data.result).toBeNull();
    await ms.waitFor(() => document.body.textContent.includes('已导出画布：文件.qlm.json'));
  });

  it('writes an image held in the page\'s image store into the file as its base64 data URL', async () => {
    const png = await ms.ev(async () => {
      const bytes = [137, 80, 78, 71, 13, 10, 26, 10];
      for (let i = 0; i < 6000; i++) bytes.push((i * 31) % 251);
      const url = 'data:image/png;base64,' + btoa(String.fromCharCode(...bytes));
      localStorage.setItem('qlm_test_ref', JSON.stringify(await QLMImageRefs.wImgRefWrite(url)));
      return url;
    });
    // A fresh page: the image comes from the store, not from this page's memory.
    await ms.reload();
    const r = await ms.ev(async () => {
      const ref = JSON.parse(localStorage.getItem('qlm_test_ref'));
      localStorage.removeItem('qlm_test_ref');
      let saved = null;
      await QLMBoardTransfer.createVLExportCanvas({
        nodes: [{ id: 'r', type: 'ref', x: 0, y: 0, data: { data: ref, url: '' } }], edges: [], groups: [],
        askInput: async () => '图', setNotice() {}, saveBlob: async (b) => { saved = await b.text(); },
      }).exportCanvas();
      return { ref, data: JSON.parse(saved).nodes[0].data.data };
    });
    expect(r.ref).toEqual({ __blob: expect.any(String) });
    expect(r.data).toBe(png);
  });
});
