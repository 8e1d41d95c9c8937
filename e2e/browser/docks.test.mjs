// The docks of the board screen in the browser edition (Debian's Chromium,
// the page's real start): both docks with their tabs, the hint of a built-in
// panel whose plugin is missing, a tab moved with the real mouse and the
// refusal to empty a dock, a stored layout that names a panel twice, the
// top bar's dock switch, a dock resized by its edge, a board's view (pan and
// zoom) stored and back after a reload, new nodes placed in the part of the
// canvas the docks leave free, and the minimap hidden in a narrow window.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';

const BOARD = 'ws_docks';
const W = 1440;
const H = 900;

let web;
let ms;
let page;

const node = (id, type, x, y, data = {}) => ({ id, type, x, y, data });
const px = (name) => page.evaluate((n) => document.documentElement.style.getPropertyValue(n), name);
const tabsOf = (side) => page.evaluate((s) => [...document.querySelectorAll('.qlm-dock-' + s + ' .qlm-dock-tab')].map((b) => b.getAttribute('data-id')), side);
const centreOf = async (sel) => { const b = await page.locator(sel).boundingBox(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; };

async function dragMouse(from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(from.x + ((to.x - from.x) * i) / 10, from.y + ((to.y - from.y) * i) / 10);
  await page.mouse.up();
}

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  web = await serveStatic();
  ms = await openBrowserApp({ url: web.url, viewport: { width: W, height: H } });
  page = ms.page;
  await ms.seed([{ id: BOARD, name: 'Docks', nodes: [node('p1', 'prompt', 0, 0, { text: 'one' })], edges: [], groups: [] }], BOARD);
  await page.waitForSelector('.qlm-dock-left .qlm-dock-tab', { timeout: 60000 });
}, 120000);
afterAll(async () => {
  await ms?.close();
  await web?.close();
});

describe('docks on the board screen', () => {
  it('draws both docks with their tabs and insets; a built-in panel without its plugin shows how to get it', async () => {
    expect(await tabsOf('left')).toEqual(['groups', 'browser', 'styles']);
    expect(await tabsOf('right')).toEqual(['prompts', 'gallery']);
    await page.waitForFunction(() => (document.querySelector('.qlm-dock-right .qlm-dock-body') || {}).textContent === '图库插件未安装 · 设置 → 插件 → 市场安装');
    expect(await px('--qlm-dock-l')).toBe('370px');
    expect(await px('--qlm-dock-r')).toBe('330px');
    // the docks sit over the canvas: a point inside a dock belongs to the dock
    const inside = await page.evaluate(() => {
      const r = document.querySelector('.qlm-dock-right').getBoundingClientRect();
      return !!document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2).closest('.qlm-dock-right');
    });
    expect(inside).toBe(true);
    await ms.shot('docks-default');
  });

  it('a pan and a zoom of the board are stored under its viewport key and come back after a reload', async () => {
    const before = await ms.ev(() => ({ ...QLMMainScreen.current().refs.viewport }));
    const mid = { x: (370 + (W - 330)) / 2, y: H / 2 };
    // middle-button pan, then a wheel zoom, on empty canvas between the docks
    await page.mouse.move(mid.x, mid.y);
    await page.mouse.down({ button: 'middle' });
    for (let i = 1; i <= 10; i++) await page.mouse.move(mid.x + 12 * i, mid.y + 7 * i);
    await page.mouse.up({ button: 'middle' });
    await page.mouse.move(mid.x, mid.y);
    await page.mouse.wheel(0, -240);
    const live = await ms.waitFor(([x0, y0, s0]) => {
      const v = QLMMainScreen.current().refs.viewport;
      return v.x !== x0 && v.y !== y0 && v.scale !== s0 && !QLMMainScreen.current().refs.zooming ? v : null;
    }, [before.x, before.y, before.scale]);
    const stored = await ms.waitFor(([id, v]) => {
      const s = QLMMainScreen.current().lsGet('qlm_viewport_' + id, null);
      return s && s.x === v.x && s.y === v.y && s.scale === v.scale ? s : null;
    }, [BOARD, live], 15000);
    expect(stored).toEqual(live);
    await ms.reload();
    await page.waitForFunction(() => !QLMMainScreen.current().refs.syncing);
    expect(await ms.ev(() => ({ ...QLMMainScreen.current().refs.viewport }))).toEqual(live);
  });

  it('nodes the screen places land in the part of the canvas the docks leave free', async () => {
    await ms.ev(() => { QLMMainScreen.current().setViewport({ x: 40, y: 30, scale: 1 }); });
    await ms.waitFor(() => QLMMainScreen.current().refs.viewport.x === 40);
    // one at a time, as the toolbar adds them (each sees the cards drawn before)
    const ids = [];
    for (const t of ['prompt', 'ref']) {
      ids.push(await ms.ev((type) => QLMMainScreen.current().addNode(type), t));
      await ms.waitFor((id) => !!document.querySelector('.qlm-node[data-node-id="' + id + '"]'), ids[ids.length - 1]);
    }
    const rects = await ms.waitFor((list) => {
      const out = list.map((id) => {
        const el = id && document.querySelector('.qlm-node[data-node-id="' + id + '"]');
        if (!el) return null;
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(40, r.height / 2));
        return { id, left: r.left, right: r.right, top: r.top, bottom: r.bottom, own: !!(hit && hit.closest('.qlm-node[data-node-id="' + id + '"]')), hit: hit ? hit.className : '' };
      });
      return out.every(Boolean) ? out : null;
    }, ids);
    await ms.shot('docks-placed');
    expect(rects).toHaveLength(2);
    for (const r of rects) {
      expect(r.left).toBeGreaterThanOrEqual(370);
      expect(r.right).toBeLessThanOrEqual(W - 330);
      expect(r.own, JSON.stringify(r)).toBe(true);
    }
    const docks = await page.evaluate(() => [...document.querySelectorAll('.qlm-dock')].map((d) => { const r = d.getBoundingClientRect(); return { left: r.left, right: r.right }; }));
    for (const r of rects) for (const d of docks) expect(r.right <= d.left || r.left >= d.right).toBe(true);
  });

  it('moves a tab across with the mouse; emptying a dock is refused with a notice and the layout is kept', async () => {
    await dragMouse(await centreOf('.qlm-dock-right .qlm-dock-tab[data-id="prompts"]'), await centreOf('.qlm-dock-left .qlm-dock-tab[data-id="styles"]'));
    await page.waitForFunction(() => !document.querySelector('.qlm-dock-right .qlm-dock-tab[data-id="prompts"]') && !!document.querySelector('.qlm-dock-left .qlm-dock-tab[data-id="prompts"]'));
    expect(await tabsOf('right')).toEqual(['gallery']);
    await dragMouse(await centreOf('.qlm-dock-right .qlm-dock-tab[data-id="gallery"]'), await centreOf('.qlm-dock-left .qlm-dock-tab[data-id="browser"]'));
    await page.waitForFunction(() => /该栏至少保留一个面板/.test((document.querySelector('.qlm-toast') || {}).textContent || ''));
    expect(await tabsOf('right')).toEqual(['gallery']);
    const stored = await ms.waitFor(() => {
      const t = QLMStorageKeyAccess.pageGetItem('qlm.dock.v1');
      const s = t ? JSON.parse(t) : null;
      return s && s.left.list.includes('prompts') ? s : null;
    });
    expect(stored.right.list).toEqual(['gallery']);
    await ms.shot('docks-moved');
  });

  it('a panel a stored layout puts on both sides stays on the left; the top bar\'s 显示 / 隐藏左栏 leaves a 52 px inset', async () => {
    await ms.reload({ prepare: { fn: () => localStorage.setItem('qlm.dock.v1', JSON.stringify({ left: { list: ['gallery', 'browser'], active: 'gallery' }, right: { list: ['prompts', 'gallery'], active: 'gallery' } })) } });
    await page.waitForSelector('.qlm-dock-right .qlm-dock-tab');
    expect(await tabsOf('right')).toEqual(['prompts']);
    expect(await tabsOf('left')).toContain('gallery');
    expect(await px('--qlm-dock-l')).toBe('370px');
    await page.click('.qlm-topbar-btn[title="显示 / 隐藏左栏"]');
    await expect.poll(() => px('--qlm-dock-l')).toBe('52px');
    await page.click('.qlm-topbar-btn[title="显示 / 隐藏左栏"]');
    await expect.poll(() => px('--qlm-dock-l')).toBe('370px');
  });

  it('the left dock dragged by its edge to 40 px stays 100 px wide and is stored so', async () => {
    await ms.reload({ prepare: { fn: () => localStorage.removeItem('qlm.dock.v1') } });
    const handle = page.locator('.qlm-dock-left .qlm-dock-resize');
    await handle.waitFor();
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + 3, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x + 3 - 278, box.y + 200, { steps: 5 });
    await page.mouse.up();
    const stored = await ms.waitFor(() => {
      const t = QLMStorageKeyAccess.pageGetItem('qlm.dock.v1');
      const s = t ? JSON.parse(t) : null;
      return s && s.left && s.left.w === 100 ? s : null;
    });
    expect(stored.left.w).toBe(100);
    expect((await page.locator('.qlm-dock-left').boundingBox()).width).toBe(100);
  });

  it('a window 700 px wide hides the board\'s minimap; as wide as before, it is back', async () => {
    const display = () => page.evaluate(() => { const m = document.querySelector('.qlm-minimap'); return m ? getComputedStyle(m).display : null; });
    expect(await display()).toBe('block');
    await page.setViewportSize({ width: 700, height: H });
    await expect.poll(display).toBe('none');
    await page.setViewportSize({ width: W, height: H });
    await expect.poll(display).toBe('block');
  });
});
