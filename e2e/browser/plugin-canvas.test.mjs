// A plugin's canvas capabilities in Debian's Chromium, driven with the real
// mouse: off the board screen (the home screen, the plugin page) every call
// answers as with no board and the stored board stays as it was; on the
// board screen the plugin's menu command replaces a node's image, saved.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { serveStatic } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';
import { CANVAS_PROBE_PLUGIN, PROBE_COMMAND, PROBE_PNG, offBoardRounds, offBoardUntouched, probeBoard } from '../lib/canvas-probe-plugin.mjs';

let web;
let ms;
let page;
beforeAll(async () => {
  web = await serveStatic();
  ms = await openBrowserApp({ url: web.url });
  page = ms.page;
});
afterAll(async () => { await ms?.close(); await web?.close(); });

const center = async (sel) => { const b = await page.locator(sel).first().boundingBox(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; };
const clickOn = async (sel, opts) => { const p = await center(sel); await page.mouse.click(p.x, p.y, opts); };
const storedRef = async (id) => (await ms.storedBoard(id)).nodes;

describe('a plugin\'s canvas off and on the board screen', () => {
  it('off it every canvas call answers as with no board and the stored board stays; on it the menu command saves the new image', async () => {
    const board = probeBoard();
    await ms.seed([board], board.id);
    // the plugin's script run in the page and the plugin enabled, as the
    // loader does with a plugin it loads (this edition has no developer folder)
    await page.evaluate(CANVAS_PROBE_PLUGIN);
    expect(await ms.ev(() => globalThis.QLMPluginHost.setEnabled('canvas-probe', true).ok)).toBe(true);
    const stored = await storedRef(board.id);

    const seen = await offBoardRounds({ ms, clickNav: (nav) => clickOn('.qlm-nav-btn[data-nav="' + nav + '"]'), storedNodes: storedRef, boardId: board.id });
    expect(seen).toEqual(offBoardUntouched(stored));

    // back on the board: the command from the canvas menu reaches it
    await clickOn('.qlm-nav-btn[data-nav="canvas"]');
    await ms.waitFor(() => !document.querySelector('.qlm-canvas').classList.contains('qlm-canvas-hidden'));
    const r = await center('[data-node-id="r"]');
    await page.mouse.click(r.x, r.y, { button: 'right' });
    await page.getByRole('menuitem', { name: PROBE_COMMAND }).click();
    expect(await ms.waitFor(() => window.__canvasProbe.answers[0])).toEqual({ ok: true });
    const [saved] = await storedRef(board.id);
    expect(saved.data).toMatchObject({ data: PROBE_PNG, url: '', orig: 'https://h.example/a.png' });
  });
});
