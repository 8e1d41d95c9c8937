// The board surface in the desktop engine (the real host under Xvfb): drops
// given to the page as the DevTools protocol's drag events (the native file
// drop is off, so page events carry them), where our own drag types count
// only with this page's token; an output node's "下载" writes its five
// results through the desktop bridge into the export folder. The results
// are data URLs, so no service is needed.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { startXvfb } from '../lib/desktop.mjs';
import { openDesktopMainScreen } from '../lib/main-screen.mjs';
import { makePng } from '../fake-services/png.mjs';
import { until } from '../lib/until.mjs';

const BOARD = 'ws_surface';

let xvfb;
let ms;

beforeAll(async () => {
  xvfb = await startXvfb();
  ms = await openDesktopMainScreen({ display: xvfb.display, name: 'board-surface' });
  await ms.app.waitFor('!!(window.QLMDesktop && QLMDesktop.ready() && window.QLMDragToken)');
}, 180000);
afterAll(async () => {
  await ms?.close();
  await xvfb?.stop();
}, 60000);

async function seed(board) {
  // The board on screen first writes what it still holds back (the last
  // case's edit): its save, or its write as the remount leaves it, would
  // otherwise land over the seeded board.
  await ms.waitFor(() => {
    const app = QLMMainScreen.current();
    return !app || (!app.refs.saving && !app.refs.savePending && !app.refs.saveTimer);
  }, undefined, 60000);
  await ms.ev(async (b) => {
    await QLMServiceApi.api('workspaces', { workspaces: [b], activeId: b.id });
    const A = QLMStorageKeyAccess.create();
    A.lsRawSet('qlm_ws_active', b.id);
    A.lsRawSet('qlm_shell_view', 'canvas');
    A.lsSet('qlm_viewport_' + b.id, { x: 0, y: 0, scale: 1 });
    if (globalThis.QLMStorageFile && QLMStorageFile.flushAll) await QLMStorageFile.flushAll();
    return true;
  }, { id: BOARD, name: 'Surface', groups: [], ...board });
  await ms.remount();
  await ms.waitFor(() => !!document.querySelector('.qlm-canvas') && !QLMMainScreen.current().refs.syncing, undefined, 60000);
}
const nodesNow = () => ms.ev(() => QLMMainScreen.current().refs.nodes.map((n) => ({ id: n.id, type: n.type, x: n.x, y: n.y, data: n.data })));
const canvasAt = (dx, dy) => ms.ev(([x, y]) => { const r = document.querySelector('.qlm-canvas').getBoundingClientRect(); return { x: r.x + x, y: r.y + y }; }, [dx, dy]);

// A drag from outside the page, through the DevTools protocol's drag events.
async function cdpDrop(at, items) {
  const I = ms.app.client.Input;
  const data = { items: Object.entries(items).map(([mimeType, d]) => ({ mimeType, data: d })), dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) await I.dispatchDragEvent({ type, x: at.x, y: at.y, data, modifiers: 0 });
}

describe('drops in the desktop engine', () => {
  it('our prompt type from elsewhere inserts nothing; with this page\'s token an output reference becomes a ref node', async () => {
    await seed({ nodes: [], edges: [] });
    const at = await canvasAt(500, 400);
    await cdpDrop(at, { 'application/x-qlm-prompt': JSON.stringify({ name: 'X', text: 'foreign' }) });
    expect(await nodesNow()).toEqual([]);
    const token = await ms.ev(() => QLMDragToken.token);
    // only inserted, never fetched here
    const url = 'https://images.invalid/pics/drop.png';
    await cdpDrop(at, { 'application/x-qlm-output-ref': url, 'application/x-qlm-token': token });
    // drops are handled in their order: once the second one's node is in,
    // the first has long been refused
    await ms.waitFor(() => QLMMainScreen.current().refs.nodes.length > 0);
    const nodes = await nodesNow();
    expect(nodes).toHaveLength(1);
    const [n] = nodes;
    // the drop point in world units under the view the board opened with
    const vp = await ms.ev(() => QLMMainScreen.current().refs.viewport);
    const wx = (500 - vp.x) / vp.scale; const wy = (400 - vp.y) / vp.scale;
    expect(n).toMatchObject({ type: 'ref', x: Math.round(wx - 132), y: Math.round(wy - 20), data: expect.objectContaining({ url, name: 'drop.png' }) });
    expect(await ms.ev(() => document.querySelector('.qlm-notice').textContent)).toBe('已插入图库参考节点');
  });
});

describe('downloads in the desktop engine', () => {
  it('"下载" of an output node with five results writes image-001.png … image-005.png into the export folder, 350 ms apart', async () => {
    const dir = path.join(ms.dataDir, 'exports-surface');
    await ms.app.eval(`QLMDesktop.setDownloadDir(${JSON.stringify(dir)})`);
    const pngs = Array.from({ length: 5 }, (_, i) => makePng(4 + i, 4));
    const urls = pngs.map((b) => 'data:image/png;base64,' + b.toString('base64'));
    const items = (list) => list.map((url) => ({ ok: true, url, width: 4, height: 4 }));
    await seed({
      nodes: [
        { id: 'g1', type: 'gen', x: 40, y: 40, w: 480, data: { result: [{ at: 1, items: items(urls.slice(0, 3)) }] } },
        { id: 'g2', type: 'gen', x: 40, y: 700, w: 480, data: { result: [{ at: 2, items: items(urls.slice(3)) }] } },
        // low enough for the selection bar to sit above the card
        { id: 'o', type: 'out', x: 700, y: 200, w: 420, data: {} },
      ],
      edges: [{ id: 'e1', from: 'g1', to: 'o' }, { id: 'e2', from: 'g2', to: 'o' }],
    });
    // The output node selected as a user would once the board shows it: on a
    // busy machine the seeded board can still be coming in (a selection made
    // before that is dropped with the board it was made on).
    await ms.waitFor(() => {
      const app = QLMMainScreen.current();
      if (!app.refs.nodes.some((n) => n.id === 'o')) return false;
      if (app.refs.sel.length !== 1 || app.refs.sel[0] !== 'o') app.setSel(['o']);
      return !!document.querySelector('.qlm-floatbar [data-key="download"]:not([disabled])');
    }, undefined, 60000);
    const b = await ms.ev(() => { const r = document.querySelector('.qlm-floatbar [data-key="download"]').getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
    for (const type of ['mousePressed', 'mouseReleased']) await ms.app.client.Input.dispatchMouseEvent({ type, x: b.x, y: b.y, button: 'left', clickCount: 1 });
    const want = ['image-001.png', 'image-002.png', 'image-003.png', 'image-004.png', 'image-005.png'];
    // a file is written under a hidden staging name and renamed once whole
    const written = () => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => !f.startsWith('.')).sort() : []);
    await until(() => written().length >= 5, 'five files in the export folder', 60000);
    expect(written()).toEqual(want);
    want.forEach((f, i) => expect(Buffer.compare(fs.readFileSync(path.join(dir, f)), pngs[i])).toBe(0));
    // The files' times are the kernel's stamps of their writes: each a full
    // 350 ms after the one before, less the file system clock's tick.
    const at = want.map((f) => fs.statSync(path.join(dir, f)).mtimeMs);
    for (let i = 1; i < 5; i++) expect(at[i] - at[i - 1]).toBeGreaterThanOrEqual(350 - 10);
  });

  it('an image download whose name the export folder already holds lands under a free name, and the toast names that file', async () => {
    const dir = path.join(ms.dataDir, 'exports-named');
    fs.mkdirSync(dir, { recursive: true });
    const old = makePng(3, 3);
    fs.writeFileSync(path.join(dir, 'shot.png'), old);
    await ms.app.eval(`QLMDesktop.setDownloadDir(${JSON.stringify(dir)})`);
    const png = makePng(9, 5);
    const url = 'data:image/png;base64,' + png.toString('base64');
    expect(await ms.ev((u) => QLMImageDownload.downloadUrl(u, 'shot.png'), url)).toBe(true);
    await ms.waitFor(() => [...document.querySelectorAll('[role="status"]')].some((e) => e.textContent === '已保存：shot-1.png'), undefined, 60000);
    expect(Buffer.compare(fs.readFileSync(path.join(dir, 'shot-1.png')), png)).toBe(0);
    expect(Buffer.compare(fs.readFileSync(path.join(dir, 'shot.png')), old)).toBe(0);
  });
});
