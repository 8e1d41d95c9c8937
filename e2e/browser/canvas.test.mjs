// The canvas in the browser edition, driven with Playwright's real mouse and
// keyboard in Debian's Chromium: what it draws, the gestures and hotkeys,
// abandoned gestures, saving after a pause, a failed save and its recovery,
// leaving the page, and two pages following each other.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR, ROOT } from '../lib/serve.mjs';
import { openBrowserMainScreen } from '../lib/main-screen.mjs';
import { READY_SOURCE } from '../lib/app-page.mjs';
import { cardOffCentre, headerSpots, emptyCanvasPoint } from '../lib/canvas-points.mjs';
import { armPageClock, pageWait, saveIdle as saveIdleIn, pastSavePause as pastSavePauseIn } from '../lib/page-clock.mjs';

const SHOTS = path.join(ROOT, 'e2e', '.artifacts', 'canvas');
const BOARD = 'ws_c';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The board's save pauses: after a change, and after a change while typing.
const SAVE_PAUSE = 1500;
const TYPING_SAVE_PAUSE = 2600;
const PNG_1PX = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
// 8 × 8, opaque (no alpha channel)
const PNG_8 = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEklEQVR4nGP4z8CAFWEXHbQSACj/P8Fu7N9hAAAAAElFTkSuQmCC';

let web;
let ms;
let page;

// Puts a board into the page's storage before the main screen mounts.
// (`others`: more boards [{id, name, nodes}], open as tabs after it)
function seedFn({ id, nodes, edges, groups, viewport, rev, extra, others = [] }) {
  // everything but the configuration goes
  for (const k of Object.keys(localStorage)) if (k !== 'qlm_web_cfg') localStorage.removeItem(k);
  localStorage.setItem('qlm_ws_' + id, JSON.stringify({ id, name: 'Canvas', nodes, edges, groups }));
  for (const o of others) localStorage.setItem('qlm_ws_' + o.id, JSON.stringify({ id: o.id, name: o.name, nodes: o.nodes, edges: [], groups: [] }));
  localStorage.setItem('qlm_web_workspaces', JSON.stringify({
    schemaVersion: 1, store: 'ws-keys', activeId: id, rev,
    workspaces: [{ id, name: 'Canvas', nodeCount: nodes.length, edgeCount: edges.length },
      ...others.map((o) => ({ id: o.id, name: o.name, nodeCount: o.nodes.length, edgeCount: 0 }))],
  }));
  if (others.length) localStorage.setItem('qlm_tabs_open', JSON.stringify([id, ...others.map((o) => o.id)]));
  localStorage.setItem('qlm_ws_active', id);
  localStorage.setItem('qlm_shell_view', 'canvas');
  // The cases click at canvas points: the docks stay closed so that they cover none.
  localStorage.setItem('qlm.dock.v1', JSON.stringify({ left: { open: false }, right: { open: false } }));
  localStorage.setItem('qlm_drawer_open', '0');
  if (viewport) for (const b of [id, ...others.map((o) => o.id)]) localStorage.setItem('qlm_viewport_' + b, JSON.stringify(viewport));
  for (const [k, v] of Object.entries(extra || {})) localStorage.setItem(k, v);
}

async function open({ nodes = [], edges = [], groups = [], viewport = { x: 0, y: 0, scale: 1 }, rev = 3, extra, others } = {}) {
  await ms.reload({ prepare: { fn: seedFn, arg: { id: BOARD, nodes, edges, groups, viewport, rev, extra, others } } });
  await page.waitForFunction(() => document.querySelector('.qlm-canvas') && QLMMainScreen.current().refs.loaded);
  // the loaded board is not saved back for a moment; gestures wait for that
  await page.waitForFunction(() => !QLMMainScreen.current().refs.syncing);
}

const app = (fn, arg) => page.evaluate(fn, arg);
const live = (id) => app((i) => { const n = QLMMainScreen.current().refs.nodes.find((x) => x.id === i); return n ? { x: n.x, y: n.y, w: n.w, h: n.h, data: n.data } : null; }, id);
const edgesNow = () => app(() => QLMMainScreen.current().refs.edges.map((e) => e.from + '>' + e.to));
const storedRev = () => app(() => JSON.parse(localStorage.getItem('qlm_web_workspaces')).rev);
const storedNode = (id) => app(([b, i]) => JSON.parse(localStorage.getItem('qlm_ws_' + b)).nodes.find((n) => n.id === i), [BOARD, id]);
const historyOf = () => app(() => { const h = QLMMainScreen.current().refs.history; return { len: h.stack.length, idx: h.idx }; });
const saveIdle = () => app(saveIdleIn);
const pastSavePause = () => app(pastSavePauseIn);
const box = async (sel) => page.locator(sel).first().boundingBox();
const card = (id) => '[data-node-id="' + id + '"]';

async function drag(from, to, { steps = 8, mods = [] } = {}) {
  for (const m of mods) await page.keyboard.down(m);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) {
    await page.mouse.move(from.x + ((to.x - from.x) * i) / steps, from.y + ((to.y - from.y) * i) / steps);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }
  await page.mouse.up();
  for (const m of mods) await page.keyboard.up(m);
}

const node = (id, type, x, y, data = {}, extra = {}) => ({ id, type, x, y, ...extra, data });

// Two PNG screenshots compared in the page: how many pixels differ and by
// how much at most (the largest channel difference).
const pixelDiff = (a, b) => page.evaluate(async ([x, y]) => {
  const load = (u) => new Promise((r, j) => { const i = new Image(); i.onload = () => r(i); i.onerror = j; i.src = 'data:image/png;base64,' + u; });
  const data = (i) => { const c = document.createElement('canvas'); c.width = i.width; c.height = i.height; const ctx = c.getContext('2d'); ctx.drawImage(i, 0, 0); return ctx.getImageData(0, 0, i.width, i.height).data; };
  const [da, db] = (await Promise.all([load(x), load(y)])).map(data);
  if (da.length !== db.length) return { count: Infinity, max: 255 };
  let count = 0; let max = 0;
  for (let k = 0; k < da.length; k += 4) {
    const d = Math.max(Math.abs(da[k] - db[k]), Math.abs(da[k + 1] - db[k + 1]), Math.abs(da[k + 2] - db[k + 2]));
    if (d) { count += 1; max = Math.max(max, d); }
  }
  return { count, max };
}, [a.toString('base64'), b.toString('base64')]);

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  fs.mkdirSync(SHOTS, { recursive: true });
  web = await serveStatic();
  ms = await openBrowserMainScreen({ url: web.url, before: { fn: seedFn, arg: { id: BOARD, nodes: [], edges: [], groups: [], rev: 1 } } });
  page = ms.page;
  await page.setViewportSize({ width: 1280, height: 800 });
});
afterAll(async () => {
  await ms?.close();
  await web?.close();
});

describe('drawing', () => {
  it('minimap, grid, toolbar, relay and batch cards, colours, reduced bodies', async () => {
    await open({
      nodes: [
        node('s1', 'prompt', 0, 0, { text: 'alpha\nsecond' }), node('s2', 'prompt', 0, 300, { text: 'beta' }), node('s3', 'textout', 0, 600, { text: 'gamma' }),
        node('b', 'batch', 400, 200, { bg: '#FBD0E0' }), node('r', 'relay', 800, 200),
      ],
      edges: [{ id: 'e1', from: 's1', to: 'b' }, { id: 'e2', from: 's2', to: 'b' }, { id: 'e3', from: 's3', to: 'b' }, { id: 'e4', from: 'b', to: 'r' }],
    });
    expect(await page.locator('.qlm-mini-node').count()).toBe(5);
    expect(await page.locator('.qlm-tool-add').evaluateAll((l) => l.map((b) => b.getAttribute('data-tip'))))
      .toEqual(['提示词', '图片', '文本', '组合', '连接', '中继', '配置', '输出']);
    const relay = page.locator(card('r'));
    expect(await relay.locator('.qlm-node-head').count()).toBe(0);
    expect([await relay.locator('.qlm-port-in').count(), await relay.locator('.qlm-port-out').count()]).toEqual([1, 1]);
    expect((await relay.boundingBox()).width).toBe(72);
    const batch = page.locator(card('b'));
    expect([await batch.locator('.qlm-port-batch-in').count(), await batch.locator('.qlm-port-batch').count()]).toEqual([3, 3]);
    expect(await batch.getAttribute('data-bg')).toBe('pink');
    // the grid goes when the root says so
    await app(() => document.documentElement.setAttribute('data-qlm-grid', 'blank'));
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.qlm-grid')).display === 'none');
    await app(() => document.documentElement.removeAttribute('data-qlm-grid'));
    // at zoom 0.2 a prompt shows its first line; a relay is never reduced
    await app(() => QLMMainScreen.current().setViewport({ x: 0, y: 0, scale: 0.2 }));
    await page.waitForSelector(card('s1') + ' .qlm-lod-lite.qlm-lod-text');
    expect(await page.locator(card('s1') + ' .qlm-lod-text').textContent()).toBe('alpha');
    expect(await page.locator(card('r') + ' .qlm-node-body-lod').count()).toBe(0);
  });

  // Reference thumbnails with their numbers over them, in cards side by
  // side: the compositor layers do not grow with the number of them (a
  // thumbnail drawn in the flow under its placed number cost a layer or more
  // each, layered anew at every change of the board), and the number is
  // still drawn over a thumbnail filling its frame.
  it('reference thumbnails add no compositor layers; the number is drawn over the whole thumbnail', async () => {
    const cdp = await page.context().newCDPSession(page);
    const layersWith = async (pairs) => {
      const nodes = [];
      const edges = [];
      for (let i = 0; i < pairs; i++) {
        nodes.push(node('r' + i, 'ref', i * 300, 0, { data: PNG_8, name: 'eight.png' }), node('p' + i, 'prompt', i * 300, 260, { text: 'p' + i }));
        edges.push({ id: 'e' + i, from: 'r' + i, to: 'p' + i });
      }
      // one more row of cards below, drawn after the thumbnails
      for (let i = 0; i < 4; i++) nodes.push(node('q' + i, 'prompt', i * 300, 420, { text: 'q' + i }));
      await open({ nodes, edges });
      await page.waitForFunction((n) => {
        const imgs = [...document.querySelectorAll('.qlm-refmini img')];
        return imgs.length === n && imgs.every((i) => i.complete && i.naturalWidth > 0);
      }, pairs);
      let layers = null;
      const got = (m) => { layers = m.layers; };
      cdp.on('LayerTree.layerTreeDidChange', got);
      await cdp.send('LayerTree.enable');
      await app(() => new Promise((r) => { document.documentElement.style.setProperty('--qlm-test-tick', String(Math.random())); requestAnimationFrame(() => requestAnimationFrame(() => r(true))); }));
      await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));
      await cdp.send('LayerTree.disable');
      cdp.off('LayerTree.layerTreeDidChange', got);
      return (layers || []).filter((l) => !l.invisible).length;
    };
    const one = await layersWith(1);
    expect(one).toBeGreaterThan(0);
    expect(await layersWith(4)).toBe(one);
    const at = await app(() => {
      const m = document.querySelector('[data-node-id="p0"] .qlm-refmini');
      const f = m.getBoundingClientRect();
      const i = m.querySelector('img').getBoundingClientRect();
      const n = m.querySelector('.qlm-refmini-n').getBoundingClientRect();
      const hit = document.elementFromPoint(n.left + n.width / 2, n.top + n.height / 2);
      return { inset: [i.left - f.left, f.right - i.right, i.top - f.top, f.bottom - i.bottom].map(Math.round), top: hit && hit.className };
    });
    expect(at).toEqual({ inset: [1, 1, 1, 1], top: 'qlm-refmini-n' });
    await cdp.detach();
  });

  it('no minimap without nodes; a one-image preview has no ‹ ›, Escape closes it', async () => {
    await open({});
    expect(await page.locator('.qlm-minimap').count()).toBe(0);
    await open({ nodes: [node('i', 'ref', 100, 100, { url: '', data: PNG_1PX, name: 'a.png', localName: null })] });
    const body = page.locator(card('i') + ' .qlm-node-body');
    const b = await body.boundingBox();
    await page.mouse.dblclick(b.x + b.width / 2, b.y + 30);
    await page.waitForSelector('.qlm-imgpreview');
    expect(await page.locator('.qlm-imgpreview-nav').count()).toBe(0);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.qlm-imgpreview', { state: 'detached' });
  });

  it('a throwing plugin render and a throwing body show their messages, a body component that throws the boundary\'s compact view in its card only; plugin renderers are handed no key value', async () => {
    await app(() => QLMServiceApi.api('config', { providers: [{ id: 'p1', name: 'P', baseUrl: 'https://x.test', keys: [{ id: 'k', name: 'K', value: 'sk-very-secret-1234' }], models: ['m'] }] }));
    await open({ nodes: [node('x', 'plugin:demo:x', 0, 0, { v: 1 }), node('ok', 'plugin:demo:ok', 400, 0, {}), node('p', 'prompt', 800, 0, { text: 't' }),
      node('t', 'textout', 0, 400, {})] });
    await app(() => {
      const T = QLMNodeTypes;
      window.__seenConfig = null;
      T.registerNodeType({ id: 'plugin:demo:x', render: () => { throw new Error('plugin boom'); } });
      T.registerNodeType({ id: 'plugin:demo:ok', render: (n, props, el) => { window.__seenConfig = JSON.stringify(props.config); el.textContent = 'ok'; } });
      const B = QLMNodeBodies;
      window.__promptBody = B.prompt;
      B.prompt = () => { throw new Error('body boom'); };
      // a body whose component throws while React draws it
      window.__textoutBody = B.textout;
      B.textout = () => React.createElement(function Broken() { throw new Error('component boom'); });
    });
    // the card re-renders for the new registry entries (typesRev) and the body swap
    await app(() => { const a = QLMMainScreen.current(); a.commitCanvas(a.refs.nodes.map((n) => ({ ...n }))); });
    await page.waitForFunction(() => /插件节点渲染失败：plugin boom/.test(document.querySelector('[data-node-id="x"]').textContent));
    await page.waitForFunction(() => /渲染错误：body boom/.test(document.querySelector('[data-node-id="p"]').textContent));
    await page.waitForFunction(() => /渲染错误：component boom/.test(document.querySelector('[data-node-id="t"]').textContent));
    expect(await page.locator(card('t') + ' button', { hasText: '重试渲染' }).count()).toBe(1);
    expect(await page.locator(card('ok')).textContent()).toContain('ok');
    expect(await app(() => QLMCrashLog.entries().filter((e) => e.kind === 'boundary' && e.nodeId === 't').map((e) => [e.scope, e.message])))
      .toContainEqual(['react:node:textout', 'component boom']);
    const crashes = await app(() => QLMCrashLog.entries().filter((e) => e.kind === 'render-sync' && e.nodeId === 'p').length);
    expect(crashes).toBeGreaterThanOrEqual(1);
    const seen = await app(() => window.__seenConfig);
    expect(seen).toBeTruthy();
    expect(seen).not.toContain('sk-very-secret-1234');
    // the broken card still works: it is selected and dragged like any other
    const xb = await box(card('x') + ' .qlm-node-head');
    await drag({ x: xb.x + 30, y: xb.y + 10 }, { x: xb.x + 130, y: xb.y + 60 });
    expect(await live('x')).toMatchObject({ x: 100, y: 50 });
    await app(() => { QLMNodeBodies.prompt = window.__promptBody; QLMNodeBodies.textout = window.__textoutBody; });
  });

  it('a part of the board screen that throws puts up the application\'s recovery card; 尝试恢复 brings the board back', async () => {
    await open({ nodes: [node('p', 'prompt', 200, 200, { text: 't' })] });
    // the context menu, drawn by the main screen, throws while React draws it
    await app(() => { const S = QLMUIBoardSurface; window.__ctxMenu = S.ContextMenu; S.ContextMenu = function Broken() { throw new Error('menu boom'); }; });
    await page.mouse.click(700, 560, { button: 'right' });
    await page.waitForSelector('.qlm-crash-title', { timeout: 60000 });
    expect(await page.locator('.qlm-crash-title').textContent()).toBe('界面出错了（已自动记录，可尝试恢复）');
    expect(await page.locator('.qlm-canvas').count()).toBe(0);
    expect(await app(() => QLMCrashLog.entries().filter((e) => e.kind === 'boundary').map((e) => [e.scope, e.message])))
      .toContainEqual(['react:app', 'menu boom']);
    await app(() => { QLMUIBoardSurface.ContextMenu = window.__ctxMenu; });
    await page.getByRole('button', { name: '尝试恢复' }).click();
    await page.waitForSelector(card('p'), { timeout: 60000 });
    expect(await page.locator('.qlm-crash-title').count()).toBe(0);
  });
});

// A board to look at: cards of several kinds, edges, one of them selected
// (drawn in the warn colour), the minimap.
export const SHOW_BOARD = {
  nodes: [
    { id: 'p', type: 'prompt', x: 60, y: 80, data: { text: 'a cat on a sofa\nsoft light', title: '主体' } },
    { id: 't', type: 'textout', x: 60, y: 380, data: { text: 'watercolor' } },
    { id: 'c', type: 'combine', x: 400, y: 260, data: { extra: '', sep: ', ' } },
    { id: 'g', type: 'gen', x: 740, y: 60, w: 480, data: {} },
    { id: 'r', type: 'relay', x: 500, y: 560, data: {} },
    { id: 'o', type: 'out', x: 740, y: 420, w: 420, data: {} },
  ],
  edges: [{ id: 'e1', from: 'p', to: 'c' }, { id: 'e2', from: 't', to: 'c' }, { id: 'e3', from: 'c', to: 'g' }, { id: 'e4', from: 'g', to: 'o' }, { id: 'e5', from: 't', to: 'r' }],
};

// The colour the edge canvas shows at the middle of an edge's path.
async function edgePixelAt(page, edgeId) {
  return page.evaluate((id) => {
    const path = document.querySelector('[data-edge-id="' + id + '"] .qlm-edge-hit');
    const len = path.getTotalLength();
    const p = path.getPointAtLength(len / 2);
    const m = path.getScreenCTM();
    const x = Math.round(p.x * m.a + m.e); const y = Math.round(p.y * m.d + m.f);
    const cv = document.querySelector('.qlm-edge-canvas');
    const r = cv.getBoundingClientRect();
    const k = cv.width / r.width;
    const data = cv.getContext('2d').getImageData(Math.round((x - r.left) * k) - 2, Math.round((y - r.top) * k) - 2, 5, 5).data;
    let best = null;
    for (let i = 0; i < data.length; i += 4) if (!best || data[i + 3] > best[3]) best = [data[i], data[i + 1], data[i + 2], data[i + 3]];
    const warn = getComputedStyle(document.documentElement).getPropertyValue('--qlm-warn').trim();
    return { rgb: best.slice(0, 3), warn, screen: { x, y } };
  }, edgeId);
}

function hexRgb(hex) {
  const h = hex.replace('#', '');
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
}

describe('screenshots', () => {
  it.each(['light', 'dark'])('%s: cards, edges, a selected edge in the warn colour, the minimap', async (mode) => {
    await open({ ...SHOW_BOARD, viewport: { x: 20, y: 20, scale: 0.9 }, extra: { qlm_theme: JSON.stringify(mode) } });
    await app((m) => QLMUITheme.applyTheme(m), mode);
    const mid = await edgePixelAt(page, 'e3');
    await page.mouse.click(mid.screen.x, mid.screen.y);
    await page.waitForFunction(() => document.querySelector('[data-edge-id="e3"] .qlm-edge').classList.contains('qlm-edge-sel'));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const px = await edgePixelAt(page, 'e3');
    const want = hexRgb(px.warn);
    for (let i = 0; i < 3; i++) expect(Math.abs(px.rgb[i] - want[i])).toBeLessThanOrEqual(24);
    expect(await page.locator('.qlm-minimap').count()).toBe(1);
    await page.screenshot({ path: path.join(SHOTS, 'browser-' + mode + '.png') });
    await app(() => QLMUITheme.applyTheme('light'));
  });
});

describe('a pan', () => {
  // The moving canvas drops the docks' backdrop blur and shifts the grid
  // layer instead of painting it: the screen mid-pan is the screen of the
  // same view at rest, and the blur is back once the view stands.
  it('shows mid-pan what the same view shows at rest, docks and grid included; the docks are frosted again after it', async () => {
    const docks = JSON.stringify({ left: { open: true, w: 318, list: ['browser'], active: 'browser' }, right: { open: true, w: 330, list: ['gallery'], active: 'gallery' } });
    await open({
      nodes: [node('p1', 'prompt', 420, 40, { text: 'one' }), node('p2', 'prompt', 760, 320, { text: 'two' })],
      viewport: { x: 0, y: 0, scale: 1 }, extra: { 'qlm.dock.v1': docks },
    });
    await page.waitForSelector('.qlm-dock-left');
    const blurOf = () => app(() => getComputedStyle(document.querySelector('.qlm-dock-left')).backdropFilter);
    expect(await blurOf()).toContain('blur');
    const c = await box('.qlm-canvas');
    const clip = { x: c.x, y: c.y + 60, width: c.width, height: c.height - 160 };
    const at = { x: 560, y: c.y + c.height - 150 };
    // whether the moves marked the root (the mark goes again once the
    // pointer holds still)
    await app(() => {
      window.__marked = false;
      window.__markWatch = new MutationObserver(() => { if (document.documentElement.hasAttribute('data-qlm-moving')) window.__marked = true; });
      window.__markWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-qlm-moving'] });
      return true;
    });
    await page.mouse.move(at.x, at.y);
    await page.mouse.down({ button: 'middle' });
    for (let i = 1; i <= 10; i++) await page.mouse.move(at.x - 17 * i, at.y - 3 * i);
    // held with the pointer down, the pan at (−170, −30): the grid shifted,
    // the docks frosted again; then the docks as the moves leave them
    await page.waitForFunction(() => document.querySelector('.qlm-grid').style.transform !== ''
      && getComputedStyle(document.querySelector('.qlm-dock-left')).backdropFilter !== 'none');
    expect(await app(() => { window.__markWatch.disconnect(); return window.__marked; })).toBe(true);
    await app(() => document.documentElement.setAttribute('data-qlm-moving', ''));
    expect(await blurOf()).toBe('none');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const mid = await page.screenshot({ clip });
    await app(() => document.documentElement.removeAttribute('data-qlm-moving'));
    await page.mouse.up({ button: 'middle' });
    await page.waitForFunction(() => {
      const v = QLMMainScreen.current().refs.viewport;
      return v.x === -170 && v.y === -30;
    });
    // the blur comes back once nothing has moved for a moment
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.qlm-dock-left')).backdropFilter !== 'none');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const rest = await page.screenshot({ clip });
    fs.writeFileSync(path.join(SHOTS, 'pan-mid.png'), mid);
    fs.writeFileSync(path.join(SHOTS, 'pan-rest.png'), rest);
    // the cards' rounded corners may be smoothed a level apart in the moved
    // layer; a grid off by a pixel would differ at every dot
    const d = await pixelDiff(mid, rest);
    expect(d.max <= 4 && d.count < 50, JSON.stringify(d)).toBe(true);
    expect(await blurOf()).toContain('blur');
  });
});

describe('pointer', () => {
  it('3 px moves nothing, 5 px drags: one commit, one undo entry, one save; Ctrl+Z and Ctrl+Y', async () => {
    await open({ nodes: [node('a', 'prompt', 100, 100, { text: 'x' })] });
    const rev0 = await storedRev();
    const h0 = await historyOf();
    const b = await box(card('a') + ' .qlm-node-body');
    const at = { x: b.x + 40, y: b.y + b.height - 6 };
    const clock = await armPageClock(page, { events: ['pointerup'], keys: ['qlm_web_workspaces'] });
    await drag(at, { x: at.x + 3, y: at.y }, { steps: 3 });
    expect(await live('a')).toMatchObject({ x: 100, y: 100 });
    await drag(at, { x: at.x + 5, y: at.y + 40 }, { steps: 5 });
    expect(await live('a')).toMatchObject({ x: 105, y: 140 });
    expect(await historyOf()).toEqual({ len: h0.len + 1, idx: h0.idx + 1 });
    await page.waitForFunction((r) => JSON.parse(localStorage.getItem('qlm_web_workspaces')).rev !== r, rev0, { timeout: 60000 });
    // the save came a full pause after the release, on the page's own clock
    const { events, writes } = await clock.read();
    const released = events.filter((e) => e.type === 'pointerup').at(-1).at;
    expect(writes.length).toBeGreaterThan(0);
    expect(Math.min(...writes.map((w) => w.at)) - released).toBeGreaterThanOrEqual(SAVE_PAUSE - 1);
    expect(await storedRev()).toBe(rev0 + 1);
    expect(await storedNode('a')).toMatchObject({ x: 105, y: 140 });
    await page.keyboard.press('Control+z');
    expect(await live('a')).toMatchObject({ x: 100, y: 100 });
    await page.keyboard.press('Control+y');
    expect(await live('a')).toMatchObject({ x: 105, y: 140 });
  });

  // The shield over the canvas takes the pointer from a gesture's first move
  // to its release and lets it through otherwise: right after a drag (and a
  // pan) the card under the pointer is hovered and a click on another card
  // selects it.
  it.each([
    ['a drag of a', async () => {
      const a = (await app(headerSpots, 'a')).midway;
      await drag(a, { x: a.x + 60, y: a.y + 40 }, { steps: 6 });
    }, 1],
    ['a pan', async () => {
      const at = await app(emptyCanvasPoint);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down({ button: 'middle' });
      await page.mouse.move(at.x - 30, at.y - 20, { steps: 5 });
      await page.mouse.up({ button: 'middle' });
    }, 0],
  ])('the shield catches the pointer during %s only: the cards under it are hovered and clicked right after', async (_, gesture, pushes) => {
    await open({ nodes: [node('a', 'prompt', 100, 100, { text: 'x' }), node('b', 'prompt', 500, 100, { text: 'y' })] });
    const h0 = await historyOf();
    const under = (p) => app(([x, y]) => {
      const el = document.elementFromPoint(x, y);
      const c = el && el.closest('.qlm-node');
      return { shield: !!(el && el.matches('.qlm-gesture-shield')), card: c ? c.getAttribute('data-node-id') : null, cursor: el ? getComputedStyle(el).cursor : '' };
    }, [p.x, p.y]);
    const head = await app(headerSpots, 'a');
    const from = head.midway;
    expect(await under(from)).toMatchObject({ shield: false, card: 'a' });
    // mid-gesture the shield is what the pointer meets
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 20, from.y + 10, { steps: 3 });
    expect(await under({ x: from.x + 20, y: from.y + 10 })).toMatchObject({ shield: true, cursor: 'grabbing' });
    await page.mouse.up();
    await gesture();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    const at = await app(headerSpots, 'a');
    expect(await under(at.midway)).toMatchObject({ shield: false, card: 'a' });
    await page.mouse.move(at.midway.x, at.midway.y);
    await page.waitForFunction(() => document.querySelector('[data-node-id="a"]').matches(':hover'));
    const b = await app(headerSpots, 'b');
    await page.mouse.click(b.midway.x, b.midway.y);
    expect(await app(() => QLMMainScreen.current().refs.sel)).toEqual(['b']);
    expect((await historyOf()).len).toBe(h0.len + 1 + pushes);
  });

  it('a resize towards 100 × 50 stops at 180 × 90', async () => {
    await open({ nodes: [node('a', 'prompt', 100, 100, { text: 'x' })] });
    const h = await box(card('a') + ' .qlm-resize');
    await drag({ x: h.x + 7, y: h.y + 7 }, { x: 100 + 100, y: 100 + 50 }, { steps: 6 });
    expect(await live('a')).toMatchObject({ w: 180, h: 90 });
  });

  it.each([
    ['plain', [], ['b', 'c']],
    ['Shift', ['Shift'], ['a', 'b', 'c']],
    ['Alt', ['Alt'], ['a', 'c']],
  ])('a %s box over b and c with a and b selected', async (_, mods, want) => {
    await open({ nodes: [node('a', 'relay', 100, 100), node('b', 'relay', 300, 100), node('c', 'relay', 500, 100)] });
    await page.locator(card('a')).click();
    await page.locator(card('b')).click({ modifiers: ['Shift'] });
    // from below: the bar floating over the selection takes presses above it
    await drag({ x: 280, y: 260 }, { x: 700, y: 60 }, { mods });
    expect(await app(() => QLMMainScreen.current().refs.sel)).toEqual(want);
  });

  it('prompt → out is refused on the target and adds nothing; prompt → gen twice adds one edge', async () => {
    await open({ nodes: [node('p', 'prompt', 60, 100, { text: 'x' }), node('o', 'out', 500, 80, {}, { w: 420 }), node('g', 'gen', 500, 500, {}, { w: 480 })] });
    const out = await box(card('p') + ' .qlm-port-out');
    const from = { x: out.x + out.width / 2, y: out.y + out.height / 2 };
    const target = await box(card('o'));
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(target.x + 100, target.y + 100, { steps: 6 });
    await page.waitForSelector(card('o') + ' .qlm-conn-hint');
    expect(await page.locator(card('o') + ' .qlm-conn-hint').textContent()).toBe('⚠ 输出节点只能接收配置 / 分层节点');
    await page.mouse.up();
    expect(await edgesNow()).toEqual([]);
    for (let i = 0; i < 2; i++) {
      const gin = await box(card('g') + ' .qlm-port-in');
      await drag(from, { x: gin.x + gin.width / 2, y: gin.y + gin.height / 2 });
    }
    expect(await edgesNow()).toEqual(['p>g']);
  });

  it('Alt-dragging a relay onto prompt → gen inserts it centred and clears the gen results; Alt-detach takes it out', async () => {
    const result = [{ promptId: 't', vi: 0, label: 'x', at: 1, items: [{ ok: true, url: 'https://x.test/a.png' }] }];
    await open({
      nodes: [node('p', 'prompt', 60, 100, { text: 'x' }), node('g', 'gen', 700, 100, { result }, { w: 480 }), node('r', 'relay', 300, 500)],
      edges: [{ id: 'e1', from: 'p', to: 'g' }],
    });
    const seg = await app(() => {
      const a = QLMMainScreen.current();
      const G = QLMCanvasGeometry.create({ nodeTypeH: QLMNodeTypes.nodeTypeH, nodeWidth: QLMNodeTypes.nodeWidth, isBatchSrc: QLMCanvasText.isBatchSrc, batchPortTop: QLMCanvasText.batchPortTop, compareCanvasTextOrder: QLMCanvasText.compareCanvasTextOrder });
      return G.edgeEndpoints(a.refs.edges[0], a.refs.nodeMap, a.refs.measuredH);
    });
    const mid = { x: (seg.x1 + seg.x2) / 2, y: (seg.y1 + seg.y2) / 2 };
    // world point to page point: the canvas starts beside the rail and below the bars
    const origin = await box('.qlm-canvas');
    const r = await box(card('r'));
    await page.keyboard.down('Alt');
    await drag({ x: r.x + 36, y: r.y + 36 }, { x: origin.x + mid.x, y: origin.y + mid.y }, { steps: 10 });
    await page.keyboard.up('Alt');
    expect((await edgesNow()).sort()).toEqual(['p>r', 'r>g']);
    // centred on the edge's middle by its drawn size (72 wide)
    const spot = await app((m) => {
      const a = QLMMainScreen.current();
      const r = a.refs.nodeMap.get('r');
      const h = a.refs.measuredH.r || 72;
      return { x: Math.round(m.x - 36), y: Math.round(m.y - h / 2), w: QLMNodeTypes.nodeWidth(r) };
    }, mid);
    expect(spot.w).toBe(72);
    expect(await live('r')).toMatchObject({ x: spot.x, y: spot.y });
    expect((await live('g')).data.result).toBe(null);
    // and out again: a → n → c leaves a → c
    const r2 = await box(card('r'));
    await page.keyboard.down('Alt');
    await drag({ x: r2.x + 36, y: r2.y + 36 }, { x: r2.x + 36, y: r2.y + 336 }, { steps: 8 });
    await page.keyboard.up('Alt');
    expect(await edgesNow()).toEqual(['p>g']);
  });
});

describe('abandoned gestures and header clicks', () => {
  it('Escape mid-drag and a blur mid-resize leave the board, live nodes and history as they were; nothing is saved', async () => {
    await open({ nodes: [node('a', 'prompt', 100, 100, { text: 'x' })] });
    const rev0 = await storedRev();
    const h0 = await historyOf();
    const b = await box(card('a') + ' .qlm-node-body');
    await page.mouse.move(b.x + 40, b.y + b.height - 6);
    await page.mouse.down();
    await page.mouse.move(b.x + 240, b.y + 200, { steps: 8 });
    await page.keyboard.press('Escape');
    await page.mouse.up();
    expect(await live('a')).toMatchObject({ x: 100, y: 100 });
    const h = await box(card('a') + ' .qlm-resize');
    await page.mouse.move(h.x + 7, h.y + 7);
    await page.mouse.down();
    await page.mouse.move(h.x + 300, h.y + 300, { steps: 8 });
    await app(() => window.dispatchEvent(new Event('blur')));
    await page.mouse.up();
    const a = await live('a');
    expect(a).toMatchObject({ x: 100, y: 100 });
    expect(a.w).toBeUndefined();
    expect(a.h).toBeUndefined();
    await pastSavePause();
    expect(await saveIdle()).toBe(true);
    expect(await storedRev()).toBe(rev0);
    expect(await historyOf()).toEqual(h0);
  });

  it('20 header clicks change neither history nor the stored revision', async () => {
    await open({ nodes: [node('a', 'prompt', 100, 100, { text: 'x' }), node('b', 'prompt', 500, 100, { text: 'y' })] });
    const rev0 = await storedRev();
    const h0 = await historyOf();
    const head = await box(card('b') + ' .qlm-node-title');
    for (let i = 0; i < 20; i++) await page.mouse.click(head.x + 4, head.y + head.height / 2);
    await pastSavePause();
    expect(await saveIdle()).toBe(true);
    expect(await historyOf()).toEqual(h0);
    expect(await storedRev()).toBe(rev0);
  });
});

// The header's double click zooms to the node (its title's double click
// edits the title): real double clicks at points of the header's free part.
describe('a double click on a header', () => {
  const spots = (id) => app(headerSpots, id);
  const settled = () => page.waitForFunction(() => { const r = QLMMainScreen.current().refs; return r.zoomAnim == null && r.viewport.scale !== 1; });
  const offCentre = () => app(cardOffCentre, 'p');

  it.each([
    ['just right of the title', 'afterTitle', { select: false, jitter: 0 }],
    ['midway to the buttons, the card selected first with a click', 'midway', { select: true, jitter: 0 }],
    ['at the right edge, the pointer 1 px off between the two clicks', 'edge', { select: false, jitter: 1 }],
  ])('%s zooms to the node, centred', async (_, where, { select, jitter }) => {
    await open({ nodes: [node('p', 'prompt', 300, 200, { text: 'x', title: '主体' })] });
    const at = (await spots('p'))[where];
    if (select) {
      const icon = await box(card('p') + ' .qlm-node-icon');
      await page.mouse.click(icon.x + 4, icon.y + 4);
      await page.waitForFunction(() => QLMMainScreen.current().refs.sel.includes('p'));
    }
    await page.mouse.move(at.x, at.y);
    await page.mouse.down({ clickCount: 1 });
    if (jitter) await page.mouse.move(at.x - jitter, at.y);
    await page.mouse.up({ clickCount: 1 });
    await page.mouse.down({ clickCount: 2 });
    await page.mouse.up({ clickCount: 2 });
    await settled();
    expect(await app(() => QLMMainScreen.current().refs.viewport.scale)).toBeGreaterThan(1.5);
    const [dx, dy] = await offCentre();
    expect(dx).toBeLessThan(jitter + 1.5);
    expect(dy).toBeLessThan(1.5);
    expect(await app(() => !!document.querySelector('.qlm-node-title-input'))).toBe(false);
  });

  it('on the title text it opens the title editor and the view stays', async () => {
    await open({ nodes: [node('p', 'prompt', 300, 200, { text: 'x', title: '主体' })] });
    const at = (await spots('p')).title;
    await page.mouse.dblclick(at.x, at.y);
    await page.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('qlm-node-title-input'));
    expect(await app(() => QLMMainScreen.current().refs.viewport)).toEqual({ x: 0, y: 0, scale: 1 });
  });
});

describe('keys', () => {
  const world = () => app(() => document.querySelector('.qlm-world').style.transform);
  it('one table of hotkeys', async () => {
    await open({ nodes: [node('a', 'prompt', 100, 100, { text: 'x' }), node('b', 'prompt', 500, 100, { text: 'y' })], viewport: { x: 7, y: 9, scale: 0.8 } });
    await page.mouse.click(900, 600);
    await page.keyboard.press('Control+a');
    expect(await page.locator('.qlm-node-selected').count()).toBe(2);
    // M switches the selection off, then on
    await page.keyboard.press('m');
    expect((await live('a')).data.enabled).toBe(false);
    await page.keyboard.press('m');
    expect((await live('a')).data.enabled).toBe(true);
    await page.keyboard.press('Home');
    expect(await world()).toBe('translate(40px, 30px) scale(1)');
    await page.keyboard.press('+');
    const size = await app(() => { const c = document.querySelector('.qlm-canvas'); return { w: c.clientWidth, h: c.clientHeight }; });
    const [x, y, s] = (await world()).match(/-?[\d.]+/g).map(Number);
    expect(s).toBeCloseTo(1.15, 6);
    expect(x).toBeCloseTo(size.w / 2 - (size.w / 2 - 40) * 1.15, 4);
    expect(y).toBeCloseTo(size.h / 2 - (size.h / 2 - 30) * 1.15, 4);
    await page.keyboard.press('h');
    expect(await page.locator('.qlm-canvas.qlm-tool-pan').count()).toBe(1);
    await page.keyboard.press('v');
    expect(await page.locator('.qlm-canvas.qlm-tool-pan').count()).toBe(0);
    // Space-drag pans
    const before = await app(() => ({ ...QLMMainScreen.current().refs.viewport }));
    await page.keyboard.down(' ');
    await drag({ x: 900, y: 600 }, { x: 960, y: 640 });
    await page.keyboard.up(' ');
    // (the view is committed after the frame that follows the release)
    await page.waitForFunction((x) => QLMMainScreen.current().refs.viewport.x !== x, before.x);
    expect(await app(() => ({ ...QLMMainScreen.current().refs.viewport }))).toEqual({ ...before, x: before.x + 60, y: before.y + 40 });
    // Ctrl+S saves at once: with no save waiting before it, the save is
    // running or done as soon as the key has been handled
    await page.waitForFunction(saveIdleIn, null, { timeout: 60000 });
    const rev0 = await storedRev();
    await page.keyboard.press('Control+s');
    expect(await app((r) => QLMMainScreen.current().refs.saving || JSON.parse(localStorage.getItem('qlm_web_workspaces')).rev > r, rev0)).toBe(true);
    await page.waitForFunction((r) => JSON.parse(localStorage.getItem('qlm_web_workspaces')).rev > r, rev0, { timeout: 60000 });
    // keys typed in the title editor stay there
    await page.locator(card('a') + ' .qlm-node-title').dblclick();
    await page.keyboard.type('hv');
    expect(await page.locator(card('a') + ' .qlm-node-title-input').inputValue()).toContain('hv');
    expect(await page.locator('.qlm-canvas.qlm-tool-pan').count()).toBe(0);
    await page.keyboard.press('Escape');
  });

  it('a configured key replaces the default', async () => {
    await app(() => QLMServiceApi.api('config', { canvas: { hotkeys: { resetView: 'R' } } }));
    await open({ viewport: { x: 7, y: 9, scale: 0.8 } });
    await page.waitForFunction(() => { const c = QLMMainScreen.current().refs.config; return c && c.canvas && c.canvas.hotkeys && c.canvas.hotkeys.resetView === 'R'; });
    await page.mouse.click(600, 400);
    await page.keyboard.press('r');
    expect(await world()).toBe('translate(40px, 30px) scale(1)');
    await app(() => QLMServiceApi.api('config', { canvas: { hotkeys: {} } }));
  });
});

describe('saving', () => {
  it('a title typed in the header editor is stored 2,600 ms after the last key', async () => {
    await open({ nodes: [node('a', 'prompt', 100, 100, { text: 'x' })] });
    const rev0 = await storedRev();
    const clock = await armPageClock(page, { events: ['keydown'], keys: ['qlm_web_workspaces'] });
    await page.locator(card('a') + ' .qlm-node-title').dblclick();
    await page.keyboard.press('Control+a');
    await page.keyboard.type('新标题', { delay: 60 });
    await page.keyboard.press('Enter');
    await page.waitForFunction((r) => JSON.parse(localStorage.getItem('qlm_web_workspaces')).rev !== r, rev0, { timeout: 60000 });
    // nothing was written before the typing pause after the last key (Enter)
    // had passed, on the page's own clock
    const { events, writes } = await clock.read();
    const lastKey = events.at(-1);
    expect(lastKey.key).toBe('Enter');
    expect(Math.min(...writes.map((w) => w.at)) - lastKey.at).toBeGreaterThanOrEqual(TYPING_SAVE_PAUSE - 1);
    expect(await storedRev()).toBe(rev0 + 1);
    expect((await storedNode('a')).data.title).toBe('新标题');
  });

  it('a change made while a save runs is saved right after it, with the newest content', async () => {
    await open({ nodes: [node('a', 'prompt', 100, 100, { text: 'x' })] });
    const rev0 = await storedRev();
    await app(async () => {
      const a = QLMMainScreen.current();
      const first = a.saveNow();
      a.commitCanvas(a.refs.nodes.map((n) => (n.id === 'a' ? { ...n, data: { ...n.data, title: 'newest' } } : n)));
      const second = a.saveNow();
      await Promise.all([first, second]);
    });
    expect((await storedNode('a')).data.title).toBe('newest');
    expect(await storedRev()).toBeGreaterThanOrEqual(rev0 + 2);
  });

  it('a save refused for space keeps a recovery record; "重试保存" stores the board once there is room', async () => {
    await open({ nodes: [node('a', 'prompt', 100, 100, { text: 'x' })] });
    await app(() => {
      let size = 1 << 20;
      let i = 0;
      while (size >= 64) {
        try { localStorage.setItem('__fill_' + (i++), 'x'.repeat(size)); } catch { size = Math.floor(size / 2); }
      }
    });
    await app(() => { const a = QLMMainScreen.current(); a.commitCanvas(a.refs.nodes.map((n) => ({ ...n, data: { ...n.data, text: 'y'.repeat(4000) } }))); });
    await page.waitForSelector('.qlm-recovery-bar', { timeout: 60000 });
    expect(await page.locator('.qlm-recovery-bar .qlm-bar-text').textContent()).toMatch(/^有一份未安全保存的画布快照：浏览器本地存储空间不足，画布未能保存。/);
    expect(await page.locator('.qlm-recovery-bar button').allTextContents()).toEqual(['重试保存', '忽略']);
    await app(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('__fill_')) localStorage.removeItem(k); });
    await page.locator('.qlm-recovery-bar button', { hasText: '重试保存' }).click();
    await page.waitForSelector('.qlm-recovery-bar', { state: 'detached', timeout: 60000 });
    expect((await storedNode('a')).data.text).toBe('y'.repeat(4000));
  });
});

describe('two open boards', () => {
  const OTHER = 'ws_d';
  const tab = (id) => '.qlm-tab[data-ws-id="' + id + '"] .qlm-tab-main';
  // the card of the board on screen (the board left stays in the page, hidden)
  const shown = (id) => '.qlm-canvas:not(.qlm-canvas-hidden) .qlm-world > ' + card(id);
  const titleShown = (text) => page.waitForFunction(([sel, t]) => {
    const el = document.querySelector(sel + ' .qlm-node-title');
    return !!el && el.textContent === t && !QLMMainScreen.current().refs.syncing;
  }, [shown('p'), text], { timeout: 60000, polling: 20 });
  const started = new Function('return ' + READY_SOURCE);

  it('a drag on the board switched to moves its own card, not the hidden one of the same id the left board keeps; back there, that board shows what another page changed meanwhile', async () => {
    await open({
      nodes: [node('p', 'prompt', 100, 100, { text: 'x', title: 'on C' })],
      others: [{ id: OTHER, name: 'Other', nodes: [node('p', 'prompt', 400, 300, { text: 'y', title: 'on D' })] }],
    });
    await titleShown('on C');
    await page.locator(tab(OTHER)).click();
    await titleShown('on D');
    const h = await box(shown('p') + ' .qlm-node-title');
    const from = { x: h.x + h.width + 12, y: h.y + h.height / 2 };
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    for (let i = 1; i <= 8; i++) {
      await page.mouse.move(from.x + (100 * i) / 8, from.y + (50 * i) / 8);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    }
    // mid-drag the card under the pointer follows it
    const mid = await box(shown('p') + ' .qlm-node-title');
    expect([Math.round(mid.x - h.x), Math.round(mid.y - h.y)]).toEqual([100, 50]);
    await page.mouse.up();
    expect(await live('p')).toMatchObject({ x: 500, y: 350 });

    // another page of the same origin retitles C's node while C is left
    const pageB = await ms.browser.context.newPage();
    await pageB.goto(web.url);
    await pageB.waitForFunction(started, null, { timeout: 60000 });
    await pageB.waitForFunction(() => !QLMMainScreen.current().refs.syncing, null, { timeout: 60000 });
    await pageB.locator(tab(BOARD)).click();
    await pageB.waitForFunction((sel) => /on C/.test((document.querySelector(sel + ' .qlm-node-title') || {}).textContent || '')
      && !QLMMainScreen.current().refs.syncing, shown('p'), { timeout: 60000 });
    await pageB.locator(shown('p') + ' .qlm-node-title').dblclick();
    await pageB.keyboard.press('Control+a');
    await pageB.keyboard.type('from B');
    await pageB.keyboard.press('Enter');
    await pageB.waitForFunction((b) => JSON.parse(localStorage.getItem('qlm_ws_' + b)).nodes[0].data.title === 'from B', BOARD, { timeout: 60000, polling: 20 });
    // this page takes the change in (C's session, not shown)
    await page.waitForFunction((b) => {
      const w = QLMMainScreen.current().refs.workspaces.find((x) => x.id === b);
      return !!w && w.nodes[0].data.title === 'from B';
    }, BOARD, { timeout: 60000, polling: 50 });
    await pageB.close();
    await page.locator(tab(BOARD)).click();
    await titleShown('from B');
    expect(await app((sel) => document.querySelectorAll(sel).length, shown('p'))).toBe(1);
  });
});

describe('leaving and other pages', () => {
  // a second page's own start has ended with its boards loaded
  const started = new Function('return ' + READY_SOURCE);
  it('a title changed in page A shows in page B, which writes nothing back', async () => {
    await open({ nodes: [node('a', 'prompt', 100, 100, { text: 'x', title: 'old' })] });
    const pageB = await ms.browser.context.newPage();
    await pageB.goto(web.url);
    await pageB.waitForFunction(started, null, { timeout: 60000 });
    await pageB.waitForFunction(() => !QLMMainScreen.current().refs.syncing);
    const rev0 = await storedRev();
    await page.locator(card('a') + ' .qlm-node-title').dblclick();
    await page.keyboard.press('Control+a');
    await page.keyboard.type('from A');
    await page.keyboard.press('Enter');
    await page.waitForFunction((r) => JSON.parse(localStorage.getItem('qlm_web_workspaces')).rev !== r, rev0, { timeout: 60000, polling: 20 });
    await pageB.waitForFunction(() => /from A/.test(document.querySelector('[data-node-id="a"] .qlm-node-title').textContent), null, { timeout: 60000, polling: 20 });
    const revA = await storedRev();
    // past B's sync period and save pauses on B's own clock: B has nothing
    // to write and has written nothing
    await pageWait(pageB, 3000 + TYPING_SAVE_PAUSE);
    expect(await pageB.evaluate(saveIdleIn)).toBe(true);
    expect(await storedRev()).toBe(revA);
    await pageB.close();
  });
  it('a page closed 200 ms after a change reopens with it, the revision one higher', async () => {
    await open({ nodes: [node('a', 'prompt', 100, 100, { text: 'x' })] });
    const rev0 = await storedRev();
    const b = await box(card('a') + ' .qlm-node-body');
    await drag({ x: b.x + 40, y: b.y + b.height - 6 }, { x: b.x + 140, y: b.y + b.height + 44 });
    await sleep(200);
    await page.close({ runBeforeUnload: true });
    const next = await ms.browser.context.newPage();
    await next.goto(web.url);
    await next.waitForFunction(started, null, { timeout: 60000 });
    const stored = await next.evaluate(() => JSON.parse(localStorage.getItem('qlm_web_workspaces')).rev);
    expect(stored).toBe(rev0 + 1);
    expect(await next.evaluate(() => QLMMainScreen.current().refs.nodes.find((n) => n.id === 'a'))).toMatchObject({ x: 200, y: 150 });
    await next.close();
  });
});
