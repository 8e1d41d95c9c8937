#!/usr/bin/env node
// Input during a generation run, on the real main screen: a 300-node board
// whose gen node has 10 tasks × 4 variants (40 jobs, concurrency 8) against
// the loopback fake answering each job after 300 ms with a 1024 × 1024 PNG
// (results archived into the gallery and the board saved meanwhile). While
// it runs: drag a node for 3 s, then type 40 characters into a prompt.
// Figures: input to next paint of every input event (Event Timing; events
// under the 16 ms reporting floor count as under 16 ms) p95 and max (goals
// ≤ 50 ms, ≤ 100 ms), animation-frame intervals while dragging p95 (goal
// ≤ 33 ms), long tasks (goal: none over 100 ms). Goals in Chromium; the
// desktop engine is reported.
//
//   node tools/build-ui.mjs && node e2e/lib/run-lock.mjs node bench/during-run.mjs [--edition browser|desktop|both]
//
// Binds the fake's fixed port (30092): run it under e2e/lib/run-lock.mjs on a
// shared machine, and report `uptime` with the figures.
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import { serveStatic } from '../e2e/lib/serve.mjs';
import { startXvfb } from '../e2e/lib/desktop.mjs';
import { openBrowserMainScreen, openDesktopMainScreen } from '../e2e/lib/main-screen.mjs';
import { startFakeServices } from '../e2e/fake-services/server.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf('--' + name); return i >= 0 ? args[i + 1] : dflt; };
const EDITION = opt('edition', 'browser');
const W = 1600;
const H = 1000;
const BOARD = 'ws_run_bench';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const q = (list, p) => { const s = list.slice().sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN; };
const f1 = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');

// 10 prompts → gen (4 variants) → out, a prompt to type into, and filler
// nodes up to 300 around them.
function makeBoard() {
  const nodes = [];
  const edges = [];
  for (let i = 0; i < 10; i++) {
    nodes.push({ id: 'p' + i, type: 'prompt', x: 0, y: i * 90, h: 80, data: { text: 'task ' + i + ': a cat in the rain' } });
    edges.push({ id: 'ep' + i, from: 'p' + i, to: 'g' });
  }
  nodes.push({ id: 'g', type: 'gen', x: 340, y: 0, w: 480, data: { provider: 'p1', keyGroup: 'k1', model: 'gpt-image-2', variants: 4, taskVariants: {}, result: null } });
  nodes.push({ id: 'o', type: 'out', x: 880, y: 0, w: 420, data: {} });
  edges.push({ id: 'eo', from: 'g', to: 'o' });
  nodes.push({ id: 'typing', type: 'prompt', x: 340, y: 620, data: { text: '' } });
  nodes.push({ id: 'drag', type: 'textout', x: 880, y: 620, data: { text: 'drag me' } });
  const types = ['prompt', 'textout', 'relay', 'combine', 'ref'];
  for (let i = nodes.length; i < 300; i++) {
    const k = i - 14;
    const type = types[k % types.length];
    const data = type === 'prompt' || type === 'textout' ? { text: 'filler ' + k } : {};
    nodes.push({ id: 'f' + k, type, x: 1400 + (k % 12) * 320, y: -600 + Math.floor(k / 12) * 300, data });
    if (k > 0 && type !== 'ref' && types[(k - 1) % types.length] !== 'ref') edges.push({ id: 'ef' + k, from: 'f' + (k - 1), to: 'f' + k });
  }
  return { id: BOARD, name: 'Run bench', nodes, edges, groups: [] };
}

// ---------------------------------------------------------------- page side

const PAGE = {
  ready: () => !!(window.QLMMainScreen && QLMMainScreen.current() && QLMMainScreen.current().refs.loaded
    && document.querySelector('.qlm-canvas') && !QLMMainScreen.current().refs.syncing),
  startProbes: () => {
    const w = window;
    w.__ev = []; w.__lt = []; w.__inputs = 0; w.__frames = []; w.__framesOn = false;
    w.__po1 = new PerformanceObserver((l) => { for (const e of l.getEntries()) w.__ev.push({ name: e.name, d: e.duration }); });
    w.__po1.observe({ type: 'event', durationThreshold: 16, buffered: false });
    w.__po2 = new PerformanceObserver((l) => { for (const e of l.getEntries()) w.__lt.push(e.duration); });
    w.__po2.observe({ type: 'longtask', buffered: false });
    w.__count = () => { w.__inputs += 1; };
    for (const t of ['pointerdown', 'pointerup', 'pointermove', 'mousedown', 'mouseup', 'mousemove', 'keydown', 'keyup', 'keypress', 'click']) window.addEventListener(t, w.__count, true);
    return true;
  },
  stopProbes: () => {
    const w = window;
    w.__po1.disconnect(); w.__po2.disconnect();
    for (const t of ['pointerdown', 'pointerup', 'pointermove', 'mousedown', 'mouseup', 'mousemove', 'keydown', 'keyup', 'keypress', 'click']) window.removeEventListener(t, w.__count, true);
    return { ev: w.__ev, lt: w.__lt, inputs: w.__inputs };
  },
  startFrames: () => {
    window.__frames = []; window.__framesOn = true;
    const tick = (t) => { window.__frames.push(t); if (window.__framesOn) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    return true;
  },
  stopFrames: () => { window.__framesOn = false; const f = window.__frames; const d = []; for (let i = 1; i < f.length; i++) d.push(f[i] - f[i - 1]); return d; },
  frame: () => new Promise((r) => requestAnimationFrame(() => r(true))),
  headOf: (id) => { const r = document.querySelector('[data-node-id="' + id + '"] .qlm-node-head').getBoundingClientRect(); return { x: r.x + 40, y: r.y + r.height / 2 }; },
  textOf: (id) => { const r = document.querySelector('[data-node-id="' + id + '"] .qlm-node-body textarea').getBoundingClientRect(); return { x: r.x + 30, y: r.y + 20 }; },
  startRun: () => {
    const app = QLMMainScreen.current();
    window.__run = { t0: performance.now(), done: null };
    Promise.resolve(app.runNode('g')).then((n) => { window.__run.done = performance.now(); window.__run.n = n; }, (e) => { window.__run.done = performance.now(); window.__run.err = String(e && e.message || e); });
    return true;
  },
  runState: () => ({ ...window.__run, entries: (QLMMainScreen.current().refs.nodes.find((n) => n.id === 'g').data.result || []).length, now: performance.now() }),
};

function browserDriver(ms) {
  const page = ms.page;
  return {
    ev: (fn, arg) => page.evaluate(fn, arg),
    move: (x, y) => page.mouse.move(x, y),
    down: () => page.mouse.down(),
    up: () => page.mouse.up(),
    dbl: (x, y) => page.mouse.dblclick(x, y),
    type: (text) => page.keyboard.type(text, { delay: 40 }),
  };
}

function desktopDriver(ms) {
  const I = ms.app.client.Input;
  let pressed = false;
  let at = { x: 0, y: 0 };
  const click = async (x, y, count) => {
    await I.dispatchMouseEvent({ type: 'mousePressed', x, y, button: 'left', buttons: 1, clickCount: count });
    await I.dispatchMouseEvent({ type: 'mouseReleased', x, y, button: 'left', buttons: 0, clickCount: count });
  };
  return {
    ev: (fn, arg) => ms.ev(fn, arg),
    move: async (x, y) => { at = { x, y }; await I.dispatchMouseEvent({ type: 'mouseMoved', x, y, button: pressed ? 'left' : 'none', buttons: pressed ? 1 : 0 }); },
    down: async () => { pressed = true; await I.dispatchMouseEvent({ type: 'mousePressed', x: at.x, y: at.y, button: 'left', buttons: 1, clickCount: 1 }); },
    up: async () => { pressed = false; await I.dispatchMouseEvent({ type: 'mouseReleased', x: at.x, y: at.y, button: 'left', buttons: 0, clickCount: 1 }); },
    dbl: async (x, y) => { await click(x, y, 1); await click(x, y, 2); },
    type: async (text) => {
      for (const ch of text) {
        await I.dispatchKeyEvent({ type: 'keyDown', text: ch, key: ch, unmodifiedText: ch });
        await I.dispatchKeyEvent({ type: 'keyUp', key: ch });
        await sleep(40);
      }
    },
  };
}

async function measure(d) {
  await d.ev(PAGE.startProbes);
  await d.ev(PAGE.startRun);
  // drag a node for 3 s, one move per frame
  const head = await d.ev(PAGE.headOf, 'drag');
  await d.move(head.x, head.y);
  await d.down();
  await d.ev(PAGE.startFrames);
  const t0 = Date.now();
  let i = 0;
  while (Date.now() - t0 < 3000) {
    i += 1;
    await d.move(head.x + (i % 120) * 2, head.y + Math.sin(i / 10) * 40);
    await d.ev(PAGE.frame);
  }
  await d.up();
  const frames = await d.ev(PAGE.stopFrames);
  const dragRun = await d.ev(PAGE.runState);
  // type 40 characters into a prompt
  const t = await d.ev(PAGE.textOf, 'typing');
  await d.dbl(t.x, t.y);
  await sleep(300);
  await d.type('a cat on the roof, rain at night, neon!!');
  await sleep(500);
  const typedRun = await d.ev(PAGE.runState);
  const probes = await d.ev(PAGE.stopProbes);
  const typed = await d.ev(() => QLMMainScreen.current().refs.nodes.find((n) => n.id === 'typing').data.text);
  // every input event counted; those under the 16 ms floor are not reported
  const kinds = new Set(['pointerdown', 'pointerup', 'pointermove', 'mousedown', 'mouseup', 'mousemove', 'keydown', 'keyup', 'keypress', 'click']);
  const reported = probes.ev.filter((e) => kinds.has(e.name)).map((e) => e.d);
  const under = Math.max(0, probes.inputs - reported.length);
  const all = reported.concat(Array(under).fill(8));
  return { frames, dragRun, typedRun, probes, all, reported, typed };
}

let web;
let fake;
const log = (line) => console.log(line);

async function configure(ev) {
  return ev((base) => QLMServiceApi.api('config', {
    providers: [{ id: 'p1', name: 'Fake', baseUrl: base, fallbacks: [], keys: [{ id: 'k1', name: 'K', value: 'sk-a' }], models: ['gpt-image-2'] }],
    canvas: { generationConcurrency: 8 },
  }), fake.base('/a'));
}

function seedBrowser({ board }) {
  for (const k of Object.keys(localStorage)) if (k !== 'qlm_web_cfg') localStorage.removeItem(k);
  localStorage.setItem('qlm_ws_' + board.id, JSON.stringify(board));
  localStorage.setItem('qlm_web_workspaces', JSON.stringify({
    schemaVersion: 1, store: 'ws-keys', activeId: board.id, rev: 1,
    workspaces: [{ id: board.id, name: board.name, nodeCount: board.nodes.length, edgeCount: board.edges.length }],
  }));
  localStorage.setItem('qlm_ws_active', board.id);
  localStorage.setItem('qlm_shell_view', 'canvas');
  localStorage.setItem('qlm_viewport_' + board.id, JSON.stringify({ x: 40, y: 60, scale: 0.8 }));
}

async function runEdition(edition) {
  const board = makeBoard();
  let ms;
  let d;
  let xvfb = null;
  if (edition === 'browser') {
    ms = await openBrowserMainScreen({ url: web.url, before: { fn: seedBrowser, arg: { board } } });
    await ms.page.setViewportSize({ width: W, height: H });
    await configure(ms.ev);
    await ms.reload({ prepare: { fn: seedBrowser, arg: { board } } });
    d = browserDriver(ms);
  } else {
    xvfb = await startXvfb();
    ms = await openDesktopMainScreen({ display: xvfb.display, name: 'bench-during-run' });
    try { execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(ms.app.proc.pid), '', 'windowsize', '%@', String(W), String(H)], { env: { ...process.env, DISPLAY: xvfb.display } }); } catch (e) { log('  (window size unchanged: ' + e.message.split('\n')[0] + ')'); }
    await configure(ms.ev);
    await ms.ev(async (b) => {
      await QLMServiceApi.api('workspaces', { workspaces: [b], activeId: b.id });
      const A = QLMStorageKeyAccess.create();
      A.lsRawSet('qlm_ws_active', b.id);
      A.lsRawSet('qlm_shell_view', 'canvas');
      A.lsSet('qlm_viewport_' + b.id, { x: 40, y: 60, scale: 0.8 });
      return true;
    }, board);
    await ms.reload();
    d = desktopDriver(ms);
  }
  try {
    await d.ev(PAGE.ready).then(async (ok) => { if (!ok) await ms.waitFor(PAGE.ready, undefined, 180000); });
    await ms.waitFor(PAGE.ready, undefined, 180000);
    await sleep(1500);
    fake.reset();
    const r = await measure(d);
    const lt = r.probes.lt;
    log(`[${edition}] 300 nodes; run of 40 jobs (concurrency 8, 300 ms answers, 1024 × 1024 PNG): `
      + `after the drag ${r.dragRun.entries} entries, after typing ${r.typedRun.entries}${r.typedRun.done ? ', run ended ' + f1((r.typedRun.done - r.typedRun.t0) / 1000) + ' s after its start' : ', run still going'}`);
    log(`  input to next paint: ${r.probes.inputs} input events, ${r.reported.length} reported at ≥ 16 ms; p95 ${f1(q(r.all, 0.95))} ms, max ${f1(Math.max(0, ...r.reported))} ms`);
    log(`  drag frames: ${r.frames.length} intervals, median ${f1(q(r.frames, 0.5))} ms, p95 ${f1(q(r.frames, 0.95))} ms, max ${f1(Math.max(...r.frames))} ms`);
    log(`  long tasks: ${lt.length}, over 100 ms: ${lt.filter((x) => x > 100).length}, longest ${f1(Math.max(0, ...lt))} ms`);
    log(`  typed text kept: ${JSON.stringify(r.typed)}; fake answered ${fake.generationRequests().length} generation requests`);
  } finally {
    await ms.close();
    if (xvfb) await xvfb.stop();
  }
}

async function main() {
  console.log('uptime: ' + os.loadavg().map((x) => x.toFixed(2)).join(' ') + ' (1/5/15 min), ' + os.cpus().length + ' cores');
  fake = await startFakeServices({ port: 30092, services: [{ prefix: '/a', key: 'sk-a', latencyMs: 300, imageSize: [1024, 1024] }] });
  web = await serveStatic();
  try {
    for (const e of EDITION === 'both' ? ['browser', 'desktop'] : [EDITION]) await runEdition(e);
  } finally {
    await web.close();
    await fake.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
