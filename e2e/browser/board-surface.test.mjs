// The board screen's surface and operations in the browser edition, with
// Playwright's real mouse, keyboard and drags in Debian's Chromium: drops of
// the application's own drag types (only with this page's token), the view
// commands, tidying and grouping, the context menu and the output node's
// downloads.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR, ROOT } from '../lib/serve.mjs';
import { openBrowserMainScreen } from '../lib/main-screen.mjs';

const SHOTS = path.join(ROOT, 'e2e', '.artifacts', 'board-surface');
const BOARD = 'ws_s';

let web;
let ms;
let page;

function seedFn({ id, nodes, edges, groups, viewport, extra }) {
  for (const k of Object.keys(localStorage)) if (k !== 'qlm_web_cfg') localStorage.removeItem(k);
  localStorage.setItem('qlm_ws_' + id, JSON.stringify({ id, name: 'Surface', nodes, edges, groups }));
  localStorage.setItem('qlm_web_workspaces', JSON.stringify({
    schemaVersion: 1, store: 'ws-keys', activeId: id, rev: 2,
    workspaces: [{ id, name: 'Surface', nodeCount: nodes.length, edgeCount: edges.length }],
  }));
  localStorage.setItem('qlm_ws_active', id);
  localStorage.setItem('qlm_shell_view', 'canvas');
  // The cases click at canvas points: the docks stay closed so that they cover none.
  localStorage.setItem('qlm.dock.v1', JSON.stringify({ left: { open: false }, right: { open: false } }));
  localStorage.setItem('qlm_drawer_open', '0');
  if (viewport) localStorage.setItem('qlm_viewport_' + id, JSON.stringify(viewport));
  for (const [k, v] of Object.entries(extra || {})) localStorage.setItem(k, v);
}

async function open({ nodes = [], edges = [], groups = [], viewport = { x: 0, y: 0, scale: 1 }, extra } = {}) {
  await ms.reload({ prepare: { fn: seedFn, arg: { id: BOARD, nodes, edges, groups, viewport, extra } } });
  await page.waitForFunction(() => document.querySelector('.qlm-canvas') && QLMMainScreen.current().refs.loaded);
  await page.waitForFunction(() => !QLMMainScreen.current().refs.syncing);
}

const app = (fn, arg) => page.evaluate(fn, arg);
const node = (id, type, x, y, data = {}, extra = {}) => ({ id, type, x, y, ...extra, data });
// Selects as the page's own state: a selection set from outside is drawn by
// React's next render, and the page reads it from there; a key pressed before
// that render (input goes ahead of it on a busy machine) would act on the
// selection before.
async function select(ids) {
  await app((v) => QLMMainScreen.current().setSel(v), ids);
  await page.waitForFunction((v) => JSON.stringify(QLMMainScreen.current().refs.sel) === JSON.stringify(v), ids);
}
const nodesNow = () => app(() => QLMMainScreen.current().refs.nodes.map((n) => ({ id: n.id, type: n.type, x: n.x, y: n.y, data: n.data })));
const textOf = async (sel) => page.waitForSelector(sel).then((h) => h.textContent());
const canvasBox = () => page.locator('.qlm-canvas').boundingBox();
const shot = (name) => page.screenshot({ path: path.join(SHOTS, name + '.png') });

// What the board's stored key holds of a part ('x': the nodes' x, or
// 'groups'), once it holds `want`: the page writes after the screen has
// changed, later still on a busy machine, so the case waits for the write and
// a write that never comes fails on the value read.
async function storedOnce(part, want) {
  // `want` left out: the value as it stands
  const read = ({ id, part: p, want: w }) => {
    const b = JSON.parse(localStorage.getItem('qlm_ws_' + id) || 'null');
    const v = b && (p === 'x' ? b.nodes.map((n) => n.x) : b[p]);
    return w === undefined || JSON.stringify(v) === JSON.stringify(w) ? { v } : false;
  };
  await page.waitForFunction(read, { id: BOARD, part, want }, { timeout: 30_000 }).catch(() => {});
  return (await app(read, { id: BOARD, part })).v;
}

// A drop on the canvas with a real DataTransfer made in the page, as another
// page or program would hand it over (no token of ours unless given).
async function dropData(data, at) {
  return app(({ data: d, at: p }) => {
    const dt = new DataTransfer();
    for (const [k, v] of Object.entries(d)) dt.setData(k, v);
    const el = document.querySelector('.qlm-canvas');
    const opts = { bubbles: true, cancelable: true, clientX: p.x, clientY: p.y, dataTransfer: dt };
    el.dispatchEvent(new DragEvent('dragenter', opts));
    el.dispatchEvent(new DragEvent('dragover', opts));
    el.dispatchEvent(new DragEvent('drop', opts));
    return true;
  }, { data, at });
}

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  fs.mkdirSync(SHOTS, { recursive: true });
  web = await serveStatic();
  ms = await openBrowserMainScreen({ url: web.url, before: { fn: seedFn, arg: { id: BOARD, nodes: [], edges: [], groups: [] } } });
  page = ms.page;
  await page.setViewportSize({ width: 1280, height: 800 });
});
afterAll(async () => {
  await ms?.close();
  await web?.close();
});

describe('drops', () => {
  it('another page\'s drag of our prompt type inserts nothing; an out cell dragged here adds a ref node', async () => {
    const img = web.url + '/nav-logo.png';
    await open({
      nodes: [node('g', 'gen', 40, 40, { result: [{ at: 1, items: [{ ok: true, url: img, width: 64, height: 64 }] }] }), node('o', 'out', 600, 40, {}, { w: 420 })],
      edges: [{ id: 'e', from: 'g', to: 'o' }],
    });
    const c = await canvasBox();
    await dropData({ 'application/x-qlm-prompt': JSON.stringify({ name: 'X', text: 'foreign' }) }, { x: c.x + 400, y: c.y + 600 });
    // a foreign drop of our library type with a link counts as that link only
    await dropData({ 'application/x-qlm-promptid': 'p1', 'application/x-qlm-prompt': '{"text":"y"}', 'text/uri-list': img }, { x: c.x + 900, y: c.y + 600 });
    await page.waitForFunction(() => QLMMainScreen.current().refs.nodes.length === 3);
    const afterForeign = await nodesNow();
    expect(afterForeign.filter((n) => n.type === 'prompt')).toEqual([]);
    expect(afterForeign[2]).toMatchObject({ type: 'ref', data: expect.objectContaining({ url: img, name: '' }) });
    // a real drag of an output cell onto empty canvas
    const cell = page.locator('[data-node-id="o"] .qlm-out-cell img').first();
    await cell.waitFor();
    await cell.dragTo(page.locator('.qlm-canvas'), { targetPosition: { x: 300, y: 620 } });
    expect(await textOf('.qlm-notice')).toBe('已插入图库参考节点');
    const all = await nodesNow();
    expect(all).toHaveLength(4);
    expect(all[3]).toMatchObject({ type: 'ref', x: 300 - 132, y: 620 - 20, data: expect.objectContaining({ url: img, name: 'nav-logo.png' }) });
    await shot('drop-out-cell');
  });
});

describe('a board entering the canvas', () => {
  it('a stored view of scale 0 opens fitted; a node stored with x "abc" lands in free space, its size "abc" dropped', async (ctx) => {
    // the board-entry path (loadWsInto) calls the placement; without it there is nothing to check here
    if (!(await app(() => typeof QLMMainScreen.current().loadWsInto === 'function'))) ctx.skip();
    await open({
      nodes: [node('a', 'prompt', 100, 100, { text: 'a' }), node('b', 'prompt', 'abc', 120, { text: 'b' }, { w: 'abc' })],
      viewport: { x: 10, y: 10, scale: 0 },
    });
    const r = await app(() => { const a = QLMMainScreen.current(); return { vp: a.refs.viewport, fit: a.refs.lastAutoFit, nodes: a.refs.nodes.map((n) => ({ id: n.id, x: n.x, y: n.y, w: n.w })) }; });
    expect(r.vp.scale).toBeGreaterThanOrEqual(0.01);
    expect(r.fit).toEqual(r.vp);
    const b = r.nodes.find((n) => n.id === 'b');
    expect(Number.isFinite(b.x) && Number.isFinite(b.y)).toBe(true);
    expect(b.w).toBeUndefined();
    const a = r.nodes.find((n) => n.id === 'a');
    expect(b.x >= a.x + 264 || b.x + 264 <= a.x || b.y >= a.y + 200 || b.y + 200 <= a.y).toBe(true);
  });
});

describe('view and operations', () => {
  it('zoom to a 264 × 216 node in a 1000 × 700 canvas shows 164 %; a wheel burst commits the view once, after it ends', async () => {
    // size the window so that the canvas element is 1000 × 700
    const c0 = await canvasBox();
    const vs = page.viewportSize();
    await page.setViewportSize({ width: Math.round(1000 + vs.width - c0.width), height: Math.round(700 + vs.height - c0.height) });
    try {
      await open({ nodes: [node('a', 'prompt', 200, 150, { text: 'x' }, { h: 216 })] });
      await page.waitForFunction(() => { const s = QLMMainScreen.current().refs.canvasSizeSeen; return s && s.w === 1000 && s.h === 700; });
      await app(() => QLMMainScreen.current().zoomToNode('a'));
      await page.waitForFunction(() => Math.round(QLMMainScreen.current().refs.viewport.scale * 100) === 164);
      const topbar = await page.locator('.qlm-canvas-topbar').count();
      if (topbar) expect(await page.locator('.qlm-canvas-topbar').textContent()).toContain('164%');
      // four wheel turns 30 ms apart, dispatched in the page so that the
      // burst's timing is the page's own; the commit is stamped by the
      // zoom's probe tag, set as it commits
      const r = await app(async () => {
        const a = QLMMainScreen.current();
        const P = globalThis.QLMPerf;
        const tag = P.tag;
        const commits = [];
        P.tag = (label) => { if (label === 'zoom') commits.push(performance.now()); return tag.call(P, label); };
        try {
          const el = document.querySelector('.qlm-canvas');
          const box = el.getBoundingClientRect();
          const before = a.refs.viewport;
          let unchanged = true;
          let maxGap = 0;
          let t = performance.now();
          let lastTurn = 0;
          for (let i = 0; i < 4; i++) {
            maxGap = Math.max(maxGap, performance.now() - t);
            t = performance.now();
            lastTurn = t;
            el.dispatchEvent(new WheelEvent('wheel', { deltaY: 60, clientX: box.left + 100, clientY: box.top + 100, bubbles: true, cancelable: true }));
            if (a.refs.viewport !== before) unchanged = false;
            await new Promise((res) => setTimeout(res, 30));
          }
          if (a.refs.viewport !== before) unchanged = false;
          while (a.refs.viewportLive) await new Promise((res) => setTimeout(res, 2));
          return { before, after: a.refs.viewport, unchanged, maxGap, commits: commits.map((c) => c - lastTurn) };
        } finally {
          P.tag = tag;
        }
      });
      // (a page stalled past 110 ms between two turns has ended its burst)
      if (r.maxGap < 100) {
        expect(r.unchanged).toBe(true);
        expect(r.commits).toHaveLength(1);
      }
      // the commit came a full 110 ms after the last turn, on the page's clock
      expect(r.commits.at(-1)).toBeGreaterThanOrEqual(110 - 1);
      expect(r.after.scale).toBeCloseTo(r.before.scale * 1.0015 ** -240, 6);
      // the world point under the pointer stayed put
      expect((100 - r.after.x) / r.after.scale).toBeCloseTo((100 - r.before.x) / r.before.scale, 6);
    } finally {
      await page.setViewportSize(vs);
    }
  });

  it('Shift+M while locked refuses; tidy gives 48 px gaps, again says all is tidy', async () => {
    const nodes = [node('a', 'relay', 100, 100), node('b', 'relay', 130, 110), node('c', 'relay', 150, 120)];
    await open({ nodes, extra: { ['qlm_layout_locked_' + BOARD]: 'true' } });
    await select(['a', 'b', 'c']);
    await page.keyboard.press('Shift+M');
    expect(await textOf('.qlm-toast')).toBe('自动布局已锁定，请先解锁');
    await open({ nodes });
    await select(['a', 'b', 'c']);
    await page.keyboard.press('Shift+M');
    await page.waitForFunction(() => QLMMainScreen.current().refs.nodes[1].x !== 130);
    const [a, b, c] = await nodesNow();
    expect([a.x, b.x - (a.x + 72), c.x - (b.x + 72)]).toEqual([112, 48, 48]);
    expect(await storedOnce('x', [a.x, b.x, c.x])).toEqual([a.x, b.x, c.x]);
    await page.keyboard.press('Shift+M');
    await page.waitForFunction(() => (document.querySelector('.qlm-toast') || {}).textContent === '选中节点已经整齐且没有重叠');
  });

  it('grouping one node is refused, three make a group; one of two taken out through the bar dissolves it', async () => {
    await open({ nodes: [node('a', 'prompt', 100, 100), node('b', 'prompt', 100, 400), node('c', 'prompt', 450, 100)] });
    await page.locator('[data-node-id="a"] .qlm-node-head').click();
    await app(() => QLMMainScreen.current().makeGroup());
    expect(await textOf('.qlm-notice-err')).toBe('请先框选 / 多选至少 2 个节点再编组（Shift 拖拽框选）');
    await select(['a', 'b', 'c']);
    await page.locator('.qlm-floatbar [data-key="group"]').click();
    expect(await textOf('.qlm-notice-ok')).toBe('▦ 已编组 3 个节点');
    await page.waitForSelector('.qlm-group[data-group-id]');
    await shot('group-frame');
    await open({ nodes: [node('a', 'prompt', 100, 100), node('b', 'prompt', 100, 400)], groups: [{ id: 'g', name: '两个', memberIds: ['a', 'b'] }] });
    await page.locator('[data-node-id="b"] .qlm-node-head').click();
    await page.locator('.qlm-floatbar [data-key="ungroup-node"]').click();
    expect(await textOf('.qlm-notice-ok')).toBe('节点组只剩 1 个节点，已自动解散');
    expect(await page.locator('.qlm-group[data-group-id]').count()).toBe(0);
    expect(await storedOnce('groups', [])).toEqual([]);
  });
});

describe('surface', () => {
  it('the selection bar follows a dragged node frame by frame and stands over it after the release', async () => {
    await open({ nodes: [node('a', 'prompt', 100, 200), node('b', 'prompt', 500, 200)] });
    const head = await page.locator('[data-node-id="a"] .qlm-node-head').boundingBox();
    await page.mouse.click(head.x + 30, head.y + head.height / 2);
    await page.waitForSelector('.qlm-floatbar');
    // the bar's centre over the card's, its bottom above the card
    const where = () => app(() => {
      const bar = document.querySelector('.qlm-floatbar');
      const card = document.querySelector('[data-node-id="a"]').getBoundingClientRect();
      if (!bar) return null;
      const r = bar.getBoundingClientRect();
      return { dx: Math.round(r.x + r.width / 2 - (card.left + card.right) / 2), above: r.bottom <= card.top, top: Math.round(r.top) };
    });
    const before = await where();
    expect(before).toMatchObject({ dx: 0, above: true });
    await page.mouse.move(head.x + 30, head.y + head.height / 2);
    await page.mouse.down();
    const seen = [];
    for (let i = 1; i <= 6; i++) {
      await page.mouse.move(head.x + 30 + i * 20, head.y + head.height / 2 + i * 15);
      await page.waitForFunction((n) => QLMMainScreen.current().refs.nodes[0].y === 200 + n * 15, i);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      seen.push(await where());
    }
    for (const [i, w] of seen.entries()) expect(w, 'move ' + (i + 1)).toEqual({ dx: 0, above: true, top: before.top + (i + 1) * 15 });
    await page.mouse.up();
    await page.waitForFunction(() => !QLMMainScreen.current().refs.drag);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    expect(await where()).toEqual({ dx: 0, above: true, top: before.top + 90 });
    expect((await nodesNow())[0]).toMatchObject({ x: 220, y: 290 });
  });

  it('right-clicking empty canvas offers no "该节点" and, without private tools, no 润色 or 分层', async () => {
    await open({ nodes: [node('a', 'prompt', 100, 100)] });
    const c = await canvasBox();
    await page.mouse.click(c.x + 700, c.y + 500, { button: 'right' });
    await page.waitForSelector('.qlm-ctxmenu');
    const titles = await page.locator('.qlm-ctxmenu .qlm-ctx-title').allTextContents();
    expect(titles).toEqual(['添加节点', '画布操作']);
    const items = await page.locator('.qlm-ctxmenu .qlm-ctx-item').allTextContents();
    expect(items).not.toContain('润色');
    expect(items).not.toContain('分层');
    await shot('context-menu');
    await page.locator('.qlm-ctxmenu .qlm-ctx-item[data-key="add-gen"]').click();
    const added = (await nodesNow()).find((n) => n.type === 'gen');
    expect(added).toBeTruthy();
    expect(await page.locator('.qlm-ctxmenu').count()).toBe(0);
  });

  it('an output node\'s "下载" with five results saves image-001.png … image-005.png, 350 ms apart', async () => {
    const img = web.url + '/nav-logo.png';
    const items = (n) => Array.from({ length: n }, (_, i) => ({ ok: true, url: img + '?i=' + i + n }));
    await open({
      nodes: [node('g1', 'gen', 40, 40, { result: [{ at: 1, items: items(3) }] }), node('g2', 'gen', 40, 700, { result: [{ at: 2, items: items(2) }] }), node('o', 'out', 700, 40, {}, { w: 420 })],
      edges: [{ id: 'e1', from: 'g1', to: 'o' }, { id: 'e2', from: 'g2', to: 'o' }],
    });
    // each download's link click, stamped by the page's clock as it happens
    await app(() => {
      window.__saves = [];
      document.addEventListener('click', (e) => {
        const a = e.target;
        if (a && a.tagName === 'A' && a.hasAttribute('download')) window.__saves.push({ name: a.download, at: performance.now() });
      }, true);
    });
    const got = [];
    const onDownload = (d) => got.push(d.suggestedFilename());
    page.on('download', onDownload);
    try {
      await page.locator('[data-node-id="o"] .qlm-node-head').click();
      await page.locator('.qlm-floatbar [data-key="download"]').click();
      await page.waitForFunction(() => window.__saves.length >= 5, null, { timeout: 60000 });
      for (let i = 0; i < 600 && got.length < 5; i++) await new Promise((r) => setTimeout(r, 100));
    } finally {
      page.off('download', onDownload);
    }
    const want = ['image-001.png', 'image-002.png', 'image-003.png', 'image-004.png', 'image-005.png'];
    expect(got).toEqual(want);
    const saves = await app(() => window.__saves);
    expect(saves.map((s) => s.name)).toEqual(want);
    for (let i = 1; i < 5; i++) expect(saves[i].at - saves[i - 1].at).toBeGreaterThanOrEqual(350 - 1);
  });
});
