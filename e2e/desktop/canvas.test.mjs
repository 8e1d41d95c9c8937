// The canvas in the desktop engine (the real host under Xvfb), driven with
// the DevTools protocol's input events: a drag stored in the board's file,
// a title edit written when the host is ended with SIGTERM 300 ms later, and
// screenshots in both themes. There is one main page on the desktop, so sync
// between pages is the browser edition's (tested there).
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startXvfb } from '../lib/desktop.mjs';
import { ROOT } from '../lib/serve.mjs';
import { openDesktopMainScreen } from '../lib/main-screen.mjs';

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
  await ms.waitFor(() => !!document.querySelector('[data-node-id]') && !QLMMainScreen.current().refs.syncing, undefined, 30000);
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

describe('canvas in the desktop engine', () => {
  it('a node dragged with the mouse is stored in the board\'s file; the screenshots in both themes', async () => {
    const ms = await openDesktopMainScreen({ display: xvfb.display, name: 'canvas' });
    try {
      await seed(ms, SHOW);
      const b = await rectOf(ms, '[data-node-id="p"] .qlm-node-head');
      await cdpDrag(ms, { x: b.x + 60, y: b.y + 10 }, { x: b.x + 60 + 90, y: b.y + 10 + 45 });
      const moved = await ms.ev(() => { const n = QLMMainScreen.current().refs.nodes.find((x) => x.id === 'p'); return { x: n.x, y: n.y }; });
      expect(moved).toEqual({ x: 160, y: 130 });
      await ms.waitFor(() => !!document.querySelector('[data-qlm-save-state="saved"]'), undefined, 20000);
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
      await ms.waitFor(() => !!document.querySelector('[data-node-id="a"]'), undefined, 30000);
      expect(await ms.ev(() => document.querySelector('[data-node-id="a"] .qlm-node-title').textContent)).toBe('退出前的标题');
    } finally {
      await ms.close();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});
