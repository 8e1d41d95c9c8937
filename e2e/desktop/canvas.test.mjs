// The canvas in the desktop engine (the real host under Xvfb), driven with
// the DevTools protocol's input events: a drag stored in the board's file,
// a title edit written when the host is ended with SIGTERM 300 ms later,
// screenshots in both themes, the header's double click zooming to its node,
// and the middle button (whose release makes the engine paste the primary
// selection) pasting nothing on the board or from the home screen. There is
// one main page on the desktop, so sync between pages is the browser
// edition's (tested there).
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startXvfb } from '../lib/desktop.mjs';
import { ROOT } from '../lib/serve.mjs';
import { openDesktopMainScreen } from '../lib/main-screen.mjs';
import { cardOffCentre, emptyCanvasPoint, headerSpots } from '../lib/canvas-points.mjs';

const SHOTS = path.join(ROOT, 'e2e', '.artifacts', 'canvas');
const BOARD = 'ws_desk';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const SHOW = {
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

let xvfb;
beforeAll(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  xvfb = await startXvfb();
});
afterAll(async () => { if (xvfb) await xvfb.stop(); });

// Writes the board through the page's service API and opens it.
async function seed(ms, board) {
  await ms.ev(async ({ id, nodes, edges }) => {
    await QLMServiceApi.api('workspaces', { workspaces: [{ id, name: 'Desk', nodes, edges, groups: [] }], activeId: id });
    QLMStorageKeyAccess.create().lsRawSet('qlm_ws_active', id);
    QLMStorageKeyAccess.create().lsSet('qlm_viewport_' + id, { x: 20, y: 20, scale: 0.9 });
    // The cases press at canvas points: the docks stay closed so that they cover none.
    QLMStorageKeyAccess.pageSetItem('qlm.dock.v1', JSON.stringify({ left: { open: false }, right: { open: false } }));
    QLMStorageKeyAccess.create().lsRawSet('qlm_drawer_open', '0');
    return true;
  }, { id: BOARD, ...board });
  await ms.reload();
  await ms.waitFor(() => !!document.querySelector('[data-node-id]') && !QLMMainScreen.current().refs.syncing, undefined, 60000);
  await closeDocks(ms);
}

// The page being left saves its own dock layout a moment after each change,
// which can land after the seeded one and open a dock over the pressed
// points after the reload: a dock still open is closed the way the top
// bar's buttons close it (the insets tell the layout the page holds).
async function closeDocks(ms) {
  const closed = () => {
    const css = getComputedStyle(document.documentElement);
    const open = { left: parseFloat(css.getPropertyValue('--qlm-dock-l')) > 52, right: parseFloat(css.getPropertyValue('--qlm-dock-r')) > 0 };
    return !open.left && !open.right;
  };
  await ms.ev(() => {
    const css = getComputedStyle(document.documentElement);
    if (parseFloat(css.getPropertyValue('--qlm-dock-l')) > 52) window.dispatchEvent(new CustomEvent('qlm:dock-toggle', { detail: { side: 'left' } }));
    if (parseFloat(css.getPropertyValue('--qlm-dock-r')) > 0) window.dispatchEvent(new CustomEvent('qlm:dock-toggle', { detail: { side: 'right' } }));
    return true;
  });
  await ms.waitFor(closed);
}

const input = (ms) => ms.app.client.Input;
async function mouse(ms, type, x, y, extra = {}) {
  await input(ms).dispatchMouseEvent({ type, x, y, button: 'left', buttons: type === 'mouseReleased' ? 0 : 1, clickCount: 1, ...extra });
}
async function cdpDrag(ms, from, to, steps = 8) {
  await input(ms).dispatchMouseEvent({ type: 'mouseMoved', x: from.x, y: from.y });
  await mouse(ms, 'mousePressed', from.x, from.y);
  for (let i = 1; i <= steps; i++) {
    await input(ms).dispatchMouseEvent({ type: 'mouseMoved', x: from.x + ((to.x - from.x) * i) / steps, y: from.y + ((to.y - from.y) * i) / steps, button: 'left', buttons: 1 });
    await ms.ev(() => new Promise((r) => requestAnimationFrame(() => r(true))));
  }
  await mouse(ms, 'mouseReleased', to.x, to.y);
}
const rectOf = (ms, sel) => ms.ev((s) => { const b = document.querySelector(s).getBoundingClientRect(); return { x: b.x, y: b.y, w: b.width, h: b.height }; }, sel);
const centreOf = async (ms, sel) => { const b = await rectOf(ms, sel); return { x: b.x + b.w / 2, y: b.y + b.h / 2 }; };
async function click(ms, at, button = 'left', clickCount = 1) {
  const buttons = { left: 1, right: 2, middle: 4 }[button];
  await input(ms).dispatchMouseEvent({ type: 'mouseMoved', x: at.x, y: at.y });
  await input(ms).dispatchMouseEvent({ type: 'mousePressed', x: at.x, y: at.y, button, buttons, clickCount });
  await input(ms).dispatchMouseEvent({ type: 'mouseReleased', x: at.x, y: at.y, button, buttons: 0, clickCount });
}
// A key with Ctrl (modifiers 2) or alone, as the keyboard sends it.
async function press(ms, key, code, vk, modifiers = 0) {
  for (const type of ['rawKeyDown', 'keyUp']) await input(ms).dispatchKeyEvent({ type, key, code, windowsVirtualKeyCode: vk, modifiers });
}
const ctrl = (ms, letter) => press(ms, letter, 'Key' + letter.toUpperCase(), letter.toUpperCase().charCodeAt(0), 2);
const noticeIs = (ms, text) => ms.waitFor((t) => (document.querySelector('.qlm-notice') || {}).textContent === t, text);
const nodesJson = (ms) => ms.ev(() => JSON.stringify(QLMMainScreen.current().refs.nodes));
const emptyPoint = (ms) => ms.ev(emptyCanvasPoint);

describe('canvas in the desktop engine', () => {
  it('a node dragged with the mouse is stored in the board\'s file; the screenshots in both themes', async () => {
    const ms = await openDesktopMainScreen({ display: xvfb.display, name: 'canvas' });
    try {
      await seed(ms, SHOW);
      const b = await rectOf(ms, '[data-node-id="p"] .qlm-node-head');
      await cdpDrag(ms, { x: b.x + 60, y: b.y + 10 }, { x: b.x + 60 + 90, y: b.y + 10 + 45 });
      const moved = await ms.ev(() => { const n = QLMMainScreen.current().refs.nodes.find((x) => x.id === 'p'); return { x: n.x, y: n.y }; });
      expect(moved).toEqual({ x: 160, y: 130 });
      await ms.waitFor(() => !!document.querySelector('[data-qlm-save-state="saved"]'), undefined, 60000);
      await ms.ev(() => QLMStorageFile.flushAll());
      const file = await ms.storedBoard(BOARD);
      expect(file.nodes.find((n) => n.id === 'p')).toMatchObject({ x: 160, y: 130 });
      // a selected edge, drawn in the warn colour
      const mid = await ms.ev(() => {
        const path = document.querySelector('[data-edge-id="e3"] .qlm-edge-hit');
        const p = path.getPointAtLength(path.getTotalLength() / 2);
        const m = path.getScreenCTM();
        return { x: p.x * m.a + m.e, y: p.y * m.d + m.f };
      });
      await mouse(ms, 'mousePressed', mid.x, mid.y);
      await mouse(ms, 'mouseReleased', mid.x, mid.y);
      await ms.waitFor(() => document.querySelector('[data-edge-id="e3"] .qlm-edge').classList.contains('qlm-edge-sel'));
      for (const mode of ['light', 'dark']) {
        await ms.ev((m) => { QLMUITheme.applyTheme(m); return true; }, mode);
        await sleep(300);
        await ms.app.screenshot(path.join(SHOTS, 'desktop-' + mode + '.png'));
      }
    } finally {
      await ms.close();
    }
  });

  it('SIGTERM 300 ms after a title edit: the restarted host finds the title in the board\'s file', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-'));
    let ms = await openDesktopMainScreen({ display: xvfb.display, name: 'canvas-term', home });
    let dataDir;
    try {
      await seed(ms, { nodes: [{ id: 'a', type: 'prompt', x: 100, y: 100, data: { text: 'x', title: 'before' } }], edges: [] });
      dataDir = ms.dataDir;
      // The view may still settle after the board opens: measure the title
      // once it stands still, so the double click lands on it.
      let t = null;
      for (let i = 0; i < 60; i++) {
        const a = await rectOf(ms, '[data-node-id="a"] .qlm-node-title');
        await sleep(300);
        t = await rectOf(ms, '[data-node-id="a"] .qlm-node-title');
        if (a.x === t.x && a.y === t.y) break;
      }
      await mouse(ms, 'mousePressed', t.x + 10, t.y + t.h / 2, { clickCount: 1 });
      await mouse(ms, 'mouseReleased', t.x + 10, t.y + t.h / 2, { clickCount: 1 });
      await mouse(ms, 'mousePressed', t.x + 10, t.y + t.h / 2, { clickCount: 2 });
      await mouse(ms, 'mouseReleased', t.x + 10, t.y + t.h / 2, { clickCount: 2 });
      await ms.waitFor(() => document.activeElement && document.activeElement.classList.contains('qlm-node-title-input'));
      await input(ms).insertText({ text: '退出前的标题' });
      for (const type of ['rawKeyDown', 'keyUp']) {
        await input(ms).dispatchKeyEvent({ type, key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 });
      }
      await ms.waitFor(() => QLMMainScreen.current().refs.nodes[0].data.title === '退出前的标题');
      await sleep(300);
      ms.app.proc.kill('SIGTERM');
      await ms.app.exited;
    } finally {
      await ms.app.stop({ keepHome: true }).catch(() => {});
    }
    const file = JSON.parse(fs.readFileSync(path.join(dataDir, 'canvases', BOARD + '.json'), 'utf8'));
    expect(file.nodes[0].data.title).toBe('退出前的标题');
    // and the host started again shows it
    ms = await openDesktopMainScreen({ display: xvfb.display, name: 'canvas-term', home });
    try {
      await ms.waitFor(() => !!document.querySelector('[data-node-id="a"]'), undefined, 60000);
      expect(await ms.ev(() => document.querySelector('[data-node-id="a"] .qlm-node-title').textContent)).toBe('退出前的标题');
    } finally {
      await ms.close();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});

describe('header double click and the middle button in the desktop engine', () => {
  let ms;
  beforeAll(async () => { ms = await openDesktopMainScreen({ display: xvfb.display, name: 'canvas-input' }); }, 120000);
  afterAll(async () => { await ms?.close(); });

  it('a double click on the header beside the title zooms to the node, centred; on the title text it opens the editor', async () => {
    await seed(ms, { nodes: [{ id: 'p', type: 'prompt', x: 300, y: 200, data: { text: 'x', title: '主体' } }], edges: [] });
    const spots = () => ms.ev(headerSpots, 'p');
    const view = { x: 20, y: 20, scale: 0.9 };
    for (const where of ['afterTitle', 'midway']) {
      await ms.ev((v) => { QLMMainScreen.current().setViewport(v); return true; }, view);
      await ms.waitFor((v) => QLMMainScreen.current().refs.viewport.scale === v.scale, view);
      const at = (await spots())[where];
      await click(ms, at, 'left', 1);
      await click(ms, at, 'left', 2);
      await ms.waitFor(() => { const r = QLMMainScreen.current().refs; return r.zoomAnim == null && r.viewport.scale > 1.5; });
      const off = await ms.ev(cardOffCentre, 'p');
      expect(off.every((d) => d < 1.5)).toBe(true);
    }
    await ms.ev((v) => { QLMMainScreen.current().setViewport(v); return true; }, view);
    await ms.waitFor((v) => QLMMainScreen.current().refs.viewport.scale === v.scale, view);
    const at = (await spots()).title;
    await click(ms, at, 'left', 1);
    await click(ms, at, 'left', 2);
    await ms.waitFor(() => document.activeElement && document.activeElement.classList.contains('qlm-node-title-input'));
    expect(await ms.ev(() => QLMMainScreen.current().refs.viewport)).toEqual(view);
  });

  it('after a copy with the keys, a middle click and a middle-button pan on the board and middle clicks, the paste key, Delete and Ctrl+D on the home screen add and remove nothing; the paste key on the board pastes once', async () => {
    await seed(ms, { nodes: [{ id: 'p', type: 'prompt', x: 100, y: 100, data: { text: 'hello' } }], edges: [] });
    await click(ms, await centreOf(ms, '[data-node-id="p"] .qlm-node-icon'));
    await ctrl(ms, 'c');
    await noticeIs(ms, '已复制 1 个节点');
    const before = await nodesJson(ms);
    // on the board: a middle click, then a middle-button pan
    const a = await emptyPoint(ms);
    await click(ms, a, 'middle');
    const vp0 = await ms.ev(() => QLMMainScreen.current().refs.viewport);
    await input(ms).dispatchMouseEvent({ type: 'mousePressed', x: a.x, y: a.y, button: 'middle', buttons: 4, clickCount: 1 });
    for (let i = 1; i <= 6; i++) await input(ms).dispatchMouseEvent({ type: 'mouseMoved', x: a.x - 10 * i, y: a.y - 5 * i, button: 'middle', buttons: 4 });
    await input(ms).dispatchMouseEvent({ type: 'mouseReleased', x: a.x - 60, y: a.y - 30, button: 'middle', buttons: 0, clickCount: 1 });
    await ms.waitFor((x) => QLMMainScreen.current().refs.viewport.x !== x, vp0.x);
    const vp1 = await ms.ev(() => QLMMainScreen.current().refs.viewport);
    expect([vp1.x - vp0.x, vp1.y - vp0.y]).toEqual([-60, -30]);
    expect(await nodesJson(ms)).toBe(before);
    // the home screen: the board's keys, then the middle button on a board card and a tab, and the paste key
    await ms.ev(() => { QLMMainScreen.current().setSel(['p']); return true; });
    await ms.waitFor(() => QLMMainScreen.current().refs.sel.join() === 'p');
    await click(ms, await centreOf(ms, '.qlm-nav-btn[data-nav="home"]'));
    await ms.waitFor(() => !!document.querySelector('.qlm-home-card[data-ws-id]'));
    await press(ms, 'Delete', 'Delete', 46);
    await ctrl(ms, 'd');
    expect(await nodesJson(ms)).toBe(before);
    await click(ms, await centreOf(ms, '.qlm-home-card[data-ws-id="' + BOARD + '"]'), 'middle');
    await click(ms, await centreOf(ms, '.qlm-tab[data-ws-id="' + BOARD + '"] .qlm-tab-name'), 'middle');
    await ctrl(ms, 'v');
    expect(await nodesJson(ms)).toBe(before);
    // back on the board: the paste key is the user's, and lands once
    await click(ms, await centreOf(ms, '.qlm-nav-btn[data-nav="canvas"]'));
    await ms.waitFor(() => !document.querySelector('.qlm-canvas').classList.contains('qlm-canvas-hidden'));
    expect(await nodesJson(ms)).toBe(before);
    const b = await emptyPoint(ms);
    await input(ms).dispatchMouseEvent({ type: 'mouseMoved', x: b.x, y: b.y });
    await ctrl(ms, 'v');
    await noticeIs(ms, '已粘贴 1 个节点');
    expect(await ms.ev(() => QLMMainScreen.current().refs.nodes.length)).toBe(2);
  });
});
