// A plugin's canvas capabilities in the real desktop program under Xvfb,
// the plugin loaded from the developer folder of the data directory and the
// screen driven with the DevTools protocol's mouse: off the board screen
// (the home screen, the plugin page) every call answers as with no board
// and the board's file stays as it was; on the board screen the plugin's
// menu command replaces a node's image, written to the board's file.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { startXvfb } from '../lib/desktop.mjs';
import { openDesktopApp } from '../lib/app-page.mjs';
import { until } from '../lib/until.mjs';
import { CANVAS_PROBE_PLUGIN, PROBE_COMMAND, PROBE_PNG, offBoardRounds, offBoardUntouched, probeBoard } from '../lib/canvas-probe-plugin.mjs';

let xvfb;
let ms;
beforeAll(async () => {
  xvfb = await startXvfb();
  ms = await openDesktopApp({ display: xvfb.display, name: 'plugin-canvas' });
}, 120000);
afterAll(async () => {
  await ms?.close();
  if (xvfb) await xvfb.stop();
});

const I = () => ms.app.client.Input;
async function click(sel, button = 'left') {
  const at = await ms.waitFor((s) => {
    const el = document.querySelector(s);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return r.width > 0 && { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, sel);
  const buttons = button === 'right' ? 2 : 1;
  await I().dispatchMouseEvent({ type: 'mouseMoved', x: at.x, y: at.y });
  await I().dispatchMouseEvent({ type: 'mousePressed', x: at.x, y: at.y, button, buttons, clickCount: 1 });
  await I().dispatchMouseEvent({ type: 'mouseReleased', x: at.x, y: at.y, button, buttons: 0, clickCount: 1 });
}
const storedNodes = async (id) => { await ms.flush(); return (await ms.storedBoard(id)).nodes; };

describe('a plugin\'s canvas off and on the board screen', () => {
  it('off it every canvas call answers as with no board and the board\'s file stays; on it the menu command writes the new image', async () => {
    const dir = path.join(ms.dataDir, 'plugins', 'local', 'canvas-probe');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'plugin.js'), CANVAS_PROBE_PLUGIN);
    await ms.ev(() => globalThis.QLMBoot.ctx.lsSet('qlm_plugin_dev', true));
    const board = probeBoard();
    // stored, then the page starts again: the board opens, the plugin loads
    await ms.seed([board], board.id);
    await ms.waitFor(() => !!window.__canvasProbe && !!document.querySelector('[data-node-id="r"]'), undefined, 60000);
    const stored = await storedNodes(board.id);

    const seen = await offBoardRounds({ ms, clickNav: (nav) => click('.qlm-nav-btn[data-nav="' + nav + '"]'), storedNodes: storedNodes, boardId: board.id });
    expect(seen).toEqual(offBoardUntouched(stored));

    // back on the board: the command from the canvas menu reaches it
    await click('.qlm-nav-btn[data-nav="canvas"]');
    await ms.waitFor(() => !document.querySelector('.qlm-canvas').classList.contains('qlm-canvas-hidden'));
    await click('[data-node-id="r"]', 'right');
    await ms.waitFor((t) => [...document.querySelectorAll('.qlm-ctx-item')].some((b) => b.textContent.includes(t)), PROBE_COMMAND);
    await ms.ev((t) => { [...document.querySelectorAll('.qlm-ctx-item')].forEach((b) => { if (b.textContent.includes(t)) b.setAttribute('data-probe', '1'); }); return true; }, PROBE_COMMAND);
    await click('.qlm-ctx-item[data-probe="1"]');
    expect(await ms.waitFor(() => window.__canvasProbe.answers[0])).toEqual({ ok: true });
    const saved = await until(async () => { const [n] = await storedNodes(board.id); return n.data.data === PROBE_PNG && n; }, 'the new image in the board\'s file');
    expect(saved.data).toMatchObject({ data: PROBE_PNG, url: '', orig: 'https://h.example/a.png' });
  });
});
