// A 1,000-node board with the real card bodies in Chromium, reached the way a
// user reaches it: stored through the page's own storage, the page started on
// the home screen, the board opened there by a double click and panned with
// the mouse. The pan keeps the page drawing (the board shown at each step of
// the drag, frame by frame; the frame times themselves are the canvas
// benchmark's figures) and ends with the view moved and the cards of the new
// place drawn.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';
import { makeBoard, seedPage } from '../../bench/canvas-pan.mjs';

const BOARD = 'ws_large';
const frame = () => new Promise((r) => requestAnimationFrame(() => r(true)));

let web;
let ms;
let page;

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  web = await serveStatic();
  ms = await openBrowserApp({ url: web.url, viewport: { width: 1600, height: 1000 } });
  page = ms.page;
  const home = { id: 'ws_home', name: 'Start', nodes: [], edges: [], groups: [] };
  await ms.ev(seedPage, {
    boards: [home, makeBoard(1000, { id: BOARD, prefix: 'L', name: 'Large' })],
    activeId: home.id, tabs: [], views: { [BOARD]: { x: 40, y: 30, scale: 0.5 } },
  });
  await ms.reload();
}, 180000);
afterAll(async () => {
  await ms?.close();
  await web?.close();
});

describe('a large board with real bodies', () => {
  it('opens from the home screen and pans with the mouse, drawn at each step', async () => {
    const title = page.locator(`.qlm-home-card[data-ws-id="${BOARD}"] .qlm-home-card-title`);
    await title.waitFor({ timeout: 60000 });
    await title.dblclick();
    await page.waitForFunction(() => {
      const app = QLMMainScreen.current();
      return app && app.refs.loaded && !app.refs.syncing
        && document.querySelector('.qlm-canvas:not(.qlm-canvas-hidden) .qlm-world [data-node-id="L0"]');
    }, null, { timeout: 120000, polling: 100 });
    // the real bodies, not a stand-in box
    await page.locator('[data-node-id="L0"] textarea').first().waitFor({ timeout: 60000 });
    expect(await page.locator('[data-node-id="L0"] textarea').first().inputValue()).toBe('node 0 text');

    // a spot of empty canvas between two rows of cards, near the right edge
    const at = await page.evaluate(() => {
      const c = document.querySelector('.qlm-canvas:not(.qlm-canvas-hidden)').getBoundingClientRect();
      for (let y = c.top + 40; y < c.bottom - 120; y += 3) {
        const el = document.elementFromPoint(1480, y);
        if (el && !el.closest('.qlm-node, .qlm-toolbar-wrap, .qlm-minimap, .qlm-group, .qlm-floatbar, [data-edge-id]')) return { x: 1480, y };
      }
      return null;
    });
    expect(at).not.toBeNull();
    const before = await page.evaluate(() => ({ ...QLMMainScreen.current().refs.viewport }));
    await page.mouse.move(at.x, at.y);
    // every frame, the place the pan layer is drawn at
    await page.evaluate(() => {
      window.__frames = 0;
      window.__drawnAt = new Set();
      window.__framesOn = true;
      const layer = document.querySelector('.qlm-canvas:not(.qlm-canvas-hidden) .qlm-pan-layer');
      const tick = () => {
        window.__frames += 1;
        window.__drawnAt.add(layer ? layer.style.transform : '');
        if (window.__framesOn) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      return true;
    });
    // a middle-button drag pans the canvas: 60 moves leftwards, one per frame
    await page.mouse.down({ button: 'middle' });
    for (let i = 1; i <= 60; i++) {
      await page.mouse.move(at.x - 15 * i, at.y);
      await page.evaluate(frame);
    }
    await page.mouse.up({ button: 'middle' });
    await page.evaluate(frame);
    await page.evaluate(frame);
    const drawn = await page.evaluate(() => { window.__framesOn = false; return { frames: window.__frames, places: window.__drawnAt.size }; });
    expect(drawn.frames).toBeGreaterThan(30);
    // one move per frame: the board was drawn at most of the drag's places
    // while the button was held, not once at the end
    expect(drawn.places).toBeGreaterThan(30);

    // the view moved with the pointer, and the cards now in view are drawn
    await page.waitForFunction((x0) => QLMMainScreen.current().refs.viewport.x !== x0, before.x, { timeout: 60000 });
    const after = await page.evaluate(() => ({ ...QLMMainScreen.current().refs.viewport }));
    expect(after.scale).toBe(before.scale);
    expect(after.y).toBe(before.y);
    expect(before.x - after.x).toBeGreaterThan(600);
    // the card at the canvas's centre in board units, drawn as a card
    const centre = await page.evaluate(() => {
      const c = document.querySelector('.qlm-canvas:not(.qlm-canvas-hidden)').getBoundingClientRect();
      const v = QLMMainScreen.current().refs.viewport;
      const bx = (c.width / 2 - v.x) / v.scale; const by = (c.height / 2 - v.y) / v.scale;
      return 'L' + (Math.floor(by / 300) * 50 + Math.floor(bx / 320));
    });
    await page.locator(`.qlm-world [data-node-id="${centre}"]`).waitFor({ state: 'visible', timeout: 60000 });
  });
});
