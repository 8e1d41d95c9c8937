#!/usr/bin/env node
// Canvas figures on a large board, in Debian's Chromium (headless, 1600 × 1000,
// pixel ratio 1) and in the desktop engine under Xvfb:
//   - panning with the hand tool: five pans of 60 mouse moves of 20 px, one
//     move per frame, alternating; animation-frame intervals from the press
//     to 200 ms after the release (goal: median ≤ 16.7 ms, p95 ≤ 33 ms), for
//     450, 1,000 and 2,000 nodes at zoom 0.5, with the default settings and
//     with the raw key qlm_pan_all_off set, and 2,000 nodes at zoom 0.12;
//   - on the 2,000-node board: dragging one node (frames, cards changed per
//     frame), the commit at the release, a selection box sweeping 500 nodes,
//     painting every edge, saveNow's main-thread time, a sync poll that finds
//     nothing new.
// The board: nodes on a 50 × 40 grid with a 320 × 300 pitch, types in fixed
// shares (prompt, gen, out, ref with a small data-URL image, textout,
// combine, batch, relay), one edge per node. Bodies: the cheap fallback body by
// default (--bodies real for the real ones).
//
//   node bench/canvas-pan.mjs [--edition browser|desktop|both] [--nodes 450,1000,2000] [--bodies fallback|real]
//
// Needs `npm run build` (and the release host for the desktop edition). Run it
// under e2e/lib/run-lock.mjs on a shared machine; report `uptime` with it.
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import { serveStatic } from '../e2e/lib/serve.mjs';
import { startXvfb } from '../e2e/lib/desktop.mjs';
import { openBrowserMainScreen, openDesktopMainScreen } from '../e2e/lib/main-screen.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf('--' + name); return i >= 0 ? args[i + 1] : dflt; };
const EDITION = opt('edition', 'browser');
const SIZES = opt('nodes', '450,1000,2000').split(',').map(Number);
const BODIES = opt('bodies', 'fallback');
const W = 1600;
const H = 1000;
const BOARD = 'ws_bench';
const PNG_8 = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEklEQVR4nGP4z8CAFWEXHbQSACj/P8Fu7N9hAAAAAElFTkSuQmCC';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const q = (list, p) => { const s = list.slice().sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN; };
const f1 = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');

export function makeBoard(n) {
  const types = ['prompt', 'gen', 'out', 'ref', 'textout', 'combine', 'batch', 'relay'];
  const nodes = [];
  const edges = [];
  for (let i = 0; i < n; i++) {
    const type = types[i % types.length];
    const data = { text: type === 'prompt' || type === 'textout' ? 'node ' + i + ' text' : '' };
    if (type === 'ref') Object.assign(data, { url: '', data: PNG_8, name: 'small.png', localName: null });
    const node = { id: 'n' + i, type, x: (i % 50) * 320, y: Math.floor(i / 50) * 300, data };
    if (type === 'gen') node.w = 480;
    if (type === 'out') node.w = 420;
    nodes.push(node);
    if (i > 0) edges.push({ id: 'e' + i, from: 'n' + (i - 1), to: 'n' + i });
  }
  if (n > 2) edges.push({ id: 'e0', from: 'n0', to: 'n' + (n - 1) });
  return { id: BOARD, name: 'Bench', nodes, edges, groups: [] };
}

// ---------------------------------------------------------------- page-side steps

function seedBrowser({ board, viewport, panAllOff }) {
  for (const k of Object.keys(localStorage)) localStorage.removeItem(k);
  localStorage.setItem('qlm_ws_' + board.id, JSON.stringify(board));
  localStorage.setItem('qlm_web_workspaces', JSON.stringify({
    schemaVersion: 1, store: 'ws-keys', activeId: board.id, rev: 1,
    workspaces: [{ id: board.id, name: board.name, nodeCount: board.nodes.length, edgeCount: board.edges.length }],
  }));
  localStorage.setItem('qlm_ws_active', board.id);
  localStorage.setItem('qlm_viewport_' + board.id, JSON.stringify(viewport));
  if (panAllOff) localStorage.setItem('qlm_pan_all_off', 'true');
}

function cheapBodies(kind) {
  if (kind !== 'fallback') return true;
  // the cheap body: every type draws the reduced text body's plain box
  globalThis.QLMNodeBodies = { lodBody: globalThis.QLMCanvasNodes.lodBody, __qlmInjected: true };
  globalThis.QLMLayerBody = null;
  return true;
}

const PAGE = {
  ready: () => !!(window.QLMMainScreen && QLMMainScreen.current() && QLMMainScreen.current().refs.loaded
    && document.querySelector('.qlm-canvas') && !QLMMainScreen.current().refs.syncing),
  startFrames: () => {
    window.__frames = [];
    window.__framesOn = true;
    const tick = (t) => { window.__frames.push(t); if (window.__framesOn) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    return true;
  },
  stopFrames: () => { window.__framesOn = false; const f = window.__frames; const d = []; for (let i = 1; i < f.length; i++) d.push(f[i] - f[i - 1]); return d; },
  frame: () => new Promise((r) => requestAnimationFrame(() => r(true))),
  cards: () => document.querySelectorAll('.qlm-node').length,
  setView: (v) => { QLMMainScreen.current().setViewport(v); return true; },
  setTool: (t) => { QLMMainScreen.current().setTool(t); return true; },
};

// ---------------------------------------------------------------- drivers

function browserDriver(ms) {
  const page = ms.page;
  return {
    ev: (fn, arg) => page.evaluate(fn, arg),
    move: (x, y) => page.mouse.move(x, y),
    down: () => page.mouse.down(),
    up: () => page.mouse.up(),
  };
}

function desktopDriver(ms) {
  const I = ms.app.client.Input;
  let pressed = false;
  let at = { x: 0, y: 0 };
  return {
    ev: (fn, arg) => ms.ev(fn, arg),
    move: async (x, y) => { at = { x, y }; await I.dispatchMouseEvent({ type: 'mouseMoved', x, y, button: pressed ? 'left' : 'none', buttons: pressed ? 1 : 0 }); },
    down: async () => { pressed = true; await I.dispatchMouseEvent({ type: 'mousePressed', x: at.x, y: at.y, button: 'left', buttons: 1, clickCount: 1 }); },
    up: async () => { pressed = false; await I.dispatchMouseEvent({ type: 'mouseReleased', x: at.x, y: at.y, button: 'left', buttons: 0, clickCount: 1 }); },
  };
}

// Five pans; answers the pooled intervals and the first frames of each pan.
async function pans(d) {
  await d.ev(PAGE.setTool, 'pan');
  const all = [];
  const firsts = [];
  for (let pass = 0; pass < 5; pass++) {
    const dir = pass % 2 ? -1 : 1;
    const x0 = dir > 0 ? 300 : 1300;
    await d.move(x0, 500);
    await d.ev(PAGE.frame);
    await d.ev(PAGE.startFrames);
    await d.down();
    for (let i = 1; i <= 60; i++) {
      await d.move(x0 + dir * 20 * i, 500);
      await d.ev(PAGE.frame);
    }
    await d.up();
    await sleep(200);
    const iv = await d.ev(PAGE.stopFrames);
    all.push(...iv);
    firsts.push(iv.slice(0, 3).map((v) => Math.round(v)));
  }
  return { median: q(all, 0.5), p95: q(all, 0.95), max: Math.max(...all), frames: all.length, firsts };
}

async function dragOne(d) {
  await d.ev(PAGE.setTool, 'select');
  const at = await d.ev(() => {
    const el = document.querySelector('[data-node-id="n52"] .qlm-node-head') || document.querySelector('.qlm-node-head');
    const r = el.getBoundingClientRect();
    window.__changed = [];
    let cur = new Set();
    window.__mo = new MutationObserver((list) => { for (const m of list) { const c = m.target.closest && m.target.closest('.qlm-node'); if (c) cur.add(c); } });
    window.__mo.observe(document.querySelector('.qlm-world'), { attributes: true, subtree: true, childList: true });
    const count = () => { if (!window.__moOn) return; window.__changed.push(cur.size); cur = new Set(); requestAnimationFrame(count); };
    window.__moOn = true;
    requestAnimationFrame(count);
    return { x: r.x + 30, y: r.y + r.height / 2 };
  });
  await d.move(at.x, at.y);
  await d.ev(PAGE.startFrames);
  await d.down();
  for (let i = 1; i <= 60; i++) { await d.move(at.x + i * 5, at.y + i * 2); await d.ev(PAGE.frame); }
  // the commit at the release: the event's own task, then the next painted frame
  await d.ev(() => {
    window.__commit = null;
    const t0 = performance.now();
    const on = () => {
      window.removeEventListener('pointerup', on, true);
      const start = performance.now();
      setTimeout(() => {
        const task = performance.now();
        requestAnimationFrame(() => setTimeout(() => { window.__commit = { task: task - start, painted: performance.now() - start, since: start - t0 }; }, 0));
      }, 0);
    };
    window.addEventListener('pointerup', on, true);
    return true;
  });
  await d.up();
  await sleep(400);
  const iv = await d.ev(PAGE.stopFrames);
  const res = await d.ev(() => { window.__moOn = false; window.__mo.disconnect(); return { changed: window.__changed, commit: window.__commit }; });
  const during = res.changed.slice(1, -3);
  return { p95: q(iv, 0.95), median: q(iv, 0.5), maxCardsChanged: Math.max(0, ...during), commit: res.commit };
}

async function boxSweep(d) {
  await d.ev(PAGE.setTool, 'select');
  await d.ev(PAGE.setView, { x: 60, y: 60, scale: 0.16 });
  await sleep(600);
  await d.move(30, 30);
  await d.ev(PAGE.startFrames);
  await d.down();
  for (let i = 1; i <= 60; i++) { await d.move(30 + i * 25, 30 + i * 15.5); await d.ev(PAGE.frame); }
  await d.up();
  await sleep(200);
  const iv = await d.ev(PAGE.stopFrames);
  const selected = await d.ev(() => QLMMainScreen.current().refs.sel.length);
  return { p95: q(iv, 0.95), median: q(iv, 0.5), selected };
}

async function pageFigures(d) {
  return d.ev(async () => {
    const app = QLMMainScreen.current();
    const med = (l) => { const s = l.slice().sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
    const paint = [];
    for (let i = 0; i < 30; i++) { const t = performance.now(); app.refs.edgeCanvasDraw(); paint.push(performance.now() - t); }
    const t0 = performance.now();
    await app.saveNow();
    const saveWall = performance.now() - t0;
    const poll = [];
    const BS = globalThis.QLMBoardSync;
    for (let i = 0; i < 50; i++) { const t = performance.now(); await BS.syncOnceNow(app); poll.push(performance.now() - t); }
    return { edgePaint: med(paint), edges: app.refs.edges.length, saveWall, syncPoll: med(poll) };
  });
}

// Main-thread CPU of saveNow (DevTools thread time around the call, less the
// same round trip without a save), so the figure does not grow with the
// machine's load; each save writes a board whose one node moved.
export async function saveCpu(ms) {
  const cdp = await ms.page.context().newCDPSession(ms.page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  const tt = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ThreadTime').value * 1000;
  const round = (save) => ms.page.evaluate(async ([k, doSave]) => {
    const app = QLMMainScreen.current();
    if (!doSave) return true;
    app.CanvasStore.updateNodes((list) => list.map((n) => (n.id === 'n3' ? { ...n, x: n.x + 1 + k } : n)), { persist: false });
    await app.saveNow();
    return true;
  }, [Math.random(), save]);
  const xs = [];
  for (let i = 0; i < 7; i++) {
    const a = await tt(); await round(false); const idle = (await tt()) - a;
    const b = await tt(); await round(true); xs.push((await tt()) - b - idle);
  }
  await cdp.detach();
  const s = xs.slice().sort((x, y) => x - y);
  return { median: s[Math.floor(s.length / 2)], max: s[s.length - 1], n: s.length };
}

// ---------------------------------------------------------------- editions

async function openBrowser(board, viewport, panAllOff) {
  const ms = await openBrowserMainScreen({ url: web.url, before: { fn: seedBrowser, arg: { board, viewport, panAllOff } } });
  await ms.page.setViewportSize({ width: W, height: H });
  return ms;
}

let web;
const out = [];
const log = (line) => { out.push(line); console.log(line); };

async function runEdition(edition) {
  let xvfb = null;
  const open = async (board, viewport, panAllOff) => {
    if (edition === 'browser') {
      const ms = await openBrowser(board, viewport, panAllOff);
      await ms.reload({ prepare: { fn: cheapBodies, arg: BODIES } });
      await ms.page.waitForFunction(PAGE.ready, null, { timeout: 120000 });
      return { ms, d: browserDriver(ms) };
    }
    const ms = await openDesktopMainScreen({ display: xvfb.display, name: 'bench-canvas' });
    try { execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(ms.app.proc.pid), '', 'windowsize', '%@', String(W), String(H)], { env: { ...process.env, DISPLAY: xvfb.display } }); } catch (e) { log('  (window size unchanged: ' + e.message.split('\n')[0] + ')'); }
    await ms.ev(async ({ b, v, off }) => {
      await QLMServiceApi.api('workspaces', { workspaces: [b], activeId: b.id });
      const A = QLMStorageKeyAccess.create();
      A.lsRawSet('qlm_ws_active', b.id);
      A.lsSet('qlm_viewport_' + b.id, v);
      if (off) A.lsRawSet('qlm_pan_all_off', 'true'); else A.lsRemove('qlm_pan_all_off');
      return true;
    }, { b: board, v: viewport, off: panAllOff });
    await ms.reload({ prepare: { fn: cheapBodies, arg: BODIES } });
    await ms.waitFor(PAGE.ready, undefined, 180000);
    return { ms, d: desktopDriver(ms) };
  };
  if (edition === 'desktop') xvfb = await startXvfb();
  try {
    log('[' + edition + '] bodies: ' + BODIES + ', ' + W + ' × ' + H + ', ratio 1');
    for (const panAllOff of [false, true]) {
      for (const n of SIZES) {
        const { ms, d } = await open(makeBoard(n), { x: 40, y: 30, scale: 0.5 }, panAllOff);
        try {
          await sleep(800);
          const cards = await d.ev(PAGE.cards);
          const r = await pans(d);
          log(`  pan ${n} nodes, zoom 0.5${panAllOff ? ', qlm_pan_all_off' : ''}: median ${f1(r.median)} ms, p95 ${f1(r.p95)} ms, max ${f1(r.max)} ms over ${r.frames} frames; cards drawn before ${cards}; first frames of each pan ${JSON.stringify(r.firsts)}`);
        } finally { await ms.close(); }
      }
    }
    const big = Math.max(...SIZES);
    {
      const { ms, d } = await open(makeBoard(big), { x: 40, y: 30, scale: 0.12 }, false);
      try {
        await sleep(800);
        const r = await pans(d);
        log(`  pan ${big} nodes, zoom 0.12 (plain level of detail): median ${f1(r.median)} ms, p95 ${f1(r.p95)} ms, max ${f1(r.max)} ms; cards ${await d.ev(PAGE.cards)}`);
      } finally { await ms.close(); }
    }
    if (edition === 'browser') {
      const { ms, d } = await open(makeBoard(big), { x: 40, y: 30, scale: 0.5 }, false);
      try {
        await sleep(800);
        const drag = await dragOne(d);
        log(`  drag one node (${big}): median ${f1(drag.median)} ms, p95 ${f1(drag.p95)} ms; cards changed per frame at most ${drag.maxCardsChanged}`);
        log(`  commit at the release: ${f1(drag.commit && drag.commit.task)} ms in the release's task, ${f1(drag.commit && drag.commit.painted)} ms to the painted frame`);
        const p = await pageFigures(d);
        const save = await saveCpu(ms);
        log(`  paint ${p.edges} edges: ${f1(p.edgePaint)} ms; saveNow: ${f1(p.saveWall)} ms wall, main-thread CPU median ${f1(save.median)} ms (max ${f1(save.max)}) over ${save.n} saves; light sync poll ${f1(p.syncPoll)} ms`);
        const box = await boxSweep(d);
        log(`  box sweeping ${box.selected} nodes: median ${f1(box.median)} ms, p95 ${f1(box.p95)} ms`);
      } finally { await ms.close(); }
    }
  } finally {
    if (xvfb) await xvfb.stop();
  }
}

async function main() {
  log('load: ' + os.loadavg().map((v) => v.toFixed(2)).join(' ') + ' (' + os.cpus().length + ' cores)');
  web = await serveStatic();
  try {
    for (const e of EDITION === 'both' ? ['browser', 'desktop'] : [EDITION]) await runEdition(e);
  } finally {
    await web.close();
  }
  log('load after: ' + os.loadavg().map((v) => v.toFixed(2)).join(' '));
}

if (import.meta.url === 'file://' + process.argv[1]) main().catch((e) => { console.error(e); process.exit(1); });
