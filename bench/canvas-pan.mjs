#!/usr/bin/env node
// Canvas figures on large boards, measured the way a user meets them: the
// boards are stored through the page's own storage, the page starts on the
// home screen, each board is opened there by a double click, and everything
// is driven with real mouse events, in Debian's Chromium (headless, 1600 ×
// 1000, pixel ratio 1) and in the desktop engine under Xvfb. The cards draw
// their real bodies (--bodies fallback swaps every body for the reduced
// text body's plain box, a cheaper stand-in for comparison only).
//
//   - opening a board from the home screen: the double click's event time to
//     the painted frame that first shows its cards (goal ≤ 300 ms at 2,000);
//   - panning with the middle button at zoom 0.5 (450, 1,000 and 2,000
//     nodes): five pans of 60 mouse moves sent at a steady 60 Hz whether or
//     not a frame came (as a mouse sends them), alternating;
//     animation-frame intervals from the press to 200 ms after the release,
//     the first pan after opening apart from the later ones (goal: no frame
//     over 50 ms, median ≤ 16.7 ms, p95 ≤ 33 ms), and the engine's CPU time
//     over each later pan and per frame (all its processes, read from /proc:
//     a figure that the machine's load does not inflate as it does frame
//     times);
//   - the 2,000-node board fitted on screen (the toolbar's fit button) and at
//     zoom 0.12: the same pans (goal: median ≤ 16.7 ms, p95 ≤ 33 ms);
//   (a pan: 60 moves of 16 px right of the left dock the page opens by default)
//   - on the 2,000-node board: dragging one node by its header, the release
//     to the painted frame (goal ≤ 50 ms); a selection box over about 500
//     cards (goal p95 ≤ 33 ms); painting every edge, saveNow, a sync poll;
//   - switching by click between the tabs of two 300-node boards: the click's
//     event time to the painted frame that shows the other board's cards
//     (goal ≤ 100 ms);
//   - memory: the renderer's resident size with a 2,000-node and two 300-node
//     boards just opened, and again after --soak seconds (300) of panning and
//     switching between them, without a forced collection (goal ≤ 1.3×).
// Every line carries the machine's load at the moment it was measured.
//
// The boards: nodes on a 50-column grid with a 320 × 300 pitch, types in fixed
// shares (prompt, gen, out, ref with a small data-URL image, textout,
// combine, batch, relay), one edge per node.
//
//   node bench/canvas-pan.mjs [--edition browser|desktop|both] [--nodes 450,1000,2000]
//     [--bodies real|fallback] [--cases open,pan,zoomed,drag,tabs,memory,start] [--soak 300] [--pan-all-off] [--profile] [--trace-pans]
//     [--trace-switches] [--web DIR] [--trace-release] [--trace-open] [--repeat 1] [--soaks 1] [--mem-detail] [--layers]
//     [--long-frames] [--elements]
//
// --pan-all-off also pans with the raw key qlm_pan_all_off set. --profile
// samples the page's main thread (the DevTools profiler) over the open of the
// largest board, the drag's release (with --repeat also one more, later
// release) and the tab switches, and prints where the time went (self time
// by function, the top ones). --trace-pans traces
// the last pan of each case and prints how busy the engine's threads were
// (the page's main thread, its compositor, the display compositor) and their
// heaviest events. --trace-switches traces every tab switch and prints the
// page's main-thread CPU time from the click to the first frame committed
// after it (browser edition; a figure a loaded machine inflates far less
// than the frame's time). --web serves the browser edition from another folder (a
// page built without minifying, to read a profile by function names);
// QLM_BENCH_TIMELINE=1 with --profile also prints the profile as a timeline
// (the page's outermost function of each run of samples), with 6 ms marks
// BENCH_EVENT and BENCH_SHOWN at the event and at the frame that shows the
// cards; QLM_BENCH_TRACE=DIR keeps the DevTools trace and the profile of
// each profiled step in DIR (and the trace of each step traced for its CPU
// time: --trace-open, --trace-switches, the releases). --repeat N drags the node N - 1 more times,
// back and forth, and prints the median of those releases with the main
// thread's CPU time from each release to its painted frame (the first
// release's too, unless it is profiled or traced), and the median time to the
// end of the first frame after each release (the painted frame's figure
// waits for the frame after the tasks a release queued, see dragOne).
// --long-frames traces every pan (the first after opening included) and, for
// each animation-frame interval over 50 ms, prints the page's main-thread
// tasks that overlap it, each with its heaviest events (scripts by function,
// style passes with their elements, layouts, collections, idle callbacks) by
// the trace's thread times (browser edition); and for each pan its release:
// the pointerup's task and the tasks over 2 ms in the 200 ms after it, with
// the median of the release tasks' thread times. --profile also profiles the
// release of each pan case's last pan (and 300 ms after it); --trace-release
// traces that release as it does the drag's.
// QLM_BENCH_MOUNTS=MS prints, for the pan case, how many cards were mounted
// (and how many of those are hidden out of view) every 500 ms after each
// open (the page samples every 100 ms of its own clock), over MS ms; the pans
// then start after MS + 200 ms (1.5 s at the least, as without it); with
// --profile that wait is profiled too.
// Every profiled step, every pan traced (--trace-pans, --long-frames) prints
// the engine's form-filling tasks on the page's main thread (Chromium's
// autofill agent looks over the page's form controls again as cards with
// them, above all <select>s, are mounted): their count and thread time by the function that
// posted them, and each one's time in order; a long frame's task of theirs
// is named so. QLM_BENCH_TRACE_CATEGORIES=LIST adds trace categories to the
// profiled steps' trace (e.g. toplevel.flow, to find the task that posted
// another in the trace QLM_BENCH_TRACE keeps).
// QLM_BENCH_REOPEN=1 opens each board of the open and pan cases once and
// starts the page again before the measured open (a board opened before).
// QLM_BENCH_HOME_WAIT=MS keeps each start on the home screen MS ms (500)
// before the case goes on.
// QLM_BENCH_WRITES=1 prints, for the pan case (browser edition), the local-
// storage writes from the double click that opens the board to the pans:
// how many, their characters, and the keys that took the most.
// --elements prints, once the largest board is open, the elements of each
// type of card in view (the fewest and most in one card, the mean, and of
// those the icon drawings', the <option>s and the form controls by kind) and
// the page's whole count, and the page's form controls (how many in a form).
// --trace-open traces the open of the largest board (unless it is profiled)
// and prints the page's main-thread CPU time from the double click to the
// first frame painted after it, by kind (browser edition).
// --trace-open also counts the functions the engine compiled on their first
// call in those tasks (code that first runs when a board opens) and their
// CPU time.
// --cases start (browser edition) starts the page again --repeat times on
// the home screen with the largest board stored, each start traced, and
// prints the time from the navigation to the painted frame that first shows
// the home screen's board cards, the main thread's CPU time to it, when each
// script ran, and the compiling on the main thread and on other threads
// (scripts compiled on a background thread as they load).
// --soaks N runs the memory case's soak N times (a leak keeps growing from
// one soak to the next, a ceiling does not) and prints the resident size
// after each; --mem-detail also prints, just opened and after each soak, the
// script heap, the engine's document, node and listener counts and the cards
// mounted, and at the end the same once the largest board has every card
// mounted (what bounds the figure), then after a forced collection (with
// QLM_BENCH_TRACE=DIR a heap snapshot of each of those moments goes to DIR;
// a snapshot collects garbage first, so the resident sizes after it are
// lower than the case's own).
// --layers prints the compositor's layers of the drag case's page once the
// first release has been painted (browser edition): how many, grouped by why
// each was made, with their sizes and the elements they were made for
// (QLM_BENCH_LAYERS_ALL=1: every layer on a line of its own, in paint order).
// --trace-release traces the drag's release instead of profiling it and
// prints, task by task from the pointerup, what the page's main thread did
// (script, style with the elements styled, layout with the objects laid out,
// paint, layerizing) and why styles and layouts were invalidated up to the
// first painted frame (QLM_BENCH_WHY_PAINTS=N: up to the N-th, to see what
// a pan's commit in a later frame invalidates). Needs
// `node tools/build-ui.mjs` (and the release host for the desktop edition);
// run it through tools/e2e-ns.sh on a shared machine.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { serveStatic } from '../e2e/lib/serve.mjs';
import { startXvfb } from '../e2e/lib/desktop.mjs';
import { openBrowserApp, openDesktopApp } from '../e2e/lib/app-page.mjs';
import { rendererPids, rssMiB, treeCpuMs } from './procs.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf('--' + name); return i >= 0 ? args[i + 1] : dflt; };
const flag = (name) => args.includes('--' + name);
const EDITION = opt('edition', 'both');
const SIZES = opt('nodes', '450,1000,2000').split(',').map(Number);
const BODIES = opt('bodies', 'real');
const CASES = new Set(opt('cases', 'open,pan,zoomed,drag,tabs,memory').split(','));
const SOAK_S = Number(opt('soak', '300'));
const PROFILE = flag('profile');
const TRACE_PANS = flag('trace-pans');
const TRACE_SWITCHES = flag('trace-switches');
const TRACE_RELEASE = flag('trace-release');
const TRACE_OPEN = flag('trace-open');
const LONG_FRAMES = flag('long-frames');
const LAYERS = flag('layers');
const REPEAT = Math.max(1, Number(opt('repeat', '1')) || 1);
const SOAKS = Math.max(1, Number(opt('soaks', '1')) || 1);
const MEM_DETAIL = flag('mem-detail');
const ELEMENTS = flag('elements');
// QLM_BENCH_MOUNTS=MS: how many cards are mounted every 100 ms over the MS
// after an open of the pan case (the pans wait that long too, 1.5 s at the least)
const MOUNTS_MS = Math.max(0, Number(process.env.QLM_BENCH_MOUNTS) || 0);
// QLM_BENCH_WRITES=1: the local-storage writes from the double click that
// opens each board of the open and pan cases to the pans (browser edition)
const WRITES = process.env.QLM_BENCH_WRITES === '1';
// QLM_BENCH_REOPEN=1: each board of the open and pan cases is opened once and
// the page started again on the home screen before the measured open, so the
// board is stored as the page keeps it (the seeded boards lack what the page
// adds to nodes when it opens them), as when a user opens a board again
const REOPEN = process.env.QLM_BENCH_REOPEN === '1';
// QLM_BENCH_HOME_WAIT=MS: how long each start stays on the home screen before
// the case goes on (500 ms; longer to see whether code compiled while the
// page loaded is still there when a user opens a board later)
const HOME_WAIT = Math.max(500, Number(process.env.QLM_BENCH_HOME_WAIT) || 0);
const W = 1600;
const H = 1000;
const HOME_BOARD = 'ws_home';
const PNG_8 = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEklEQVR4nGP4z8CAFWEXHbQSACj/P8Fu7N9hAAAAAElFTkSuQmCC';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const q = (list, p) => { const s = list.slice().sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN; };
const f1 = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
const load = () => os.loadavg()[0].toFixed(1);

// makeBoard(n, {id, prefix}): node ids are the prefix and the index, so two
// boards' cards can be told apart on screen.
export function makeBoard(n, { id = 'ws_bench', prefix = 'n', name } = {}) {
  const types = ['prompt', 'gen', 'out', 'ref', 'textout', 'combine', 'batch', 'relay'];
  const nodes = [];
  const edges = [];
  for (let i = 0; i < n; i++) {
    const type = types[i % types.length];
    const data = { text: type === 'prompt' || type === 'textout' ? 'node ' + i + ' text' : '' };
    if (type === 'ref') Object.assign(data, { url: '', data: PNG_8, name: 'small.png', localName: null });
    const node = { id: prefix + i, type, x: (i % 50) * 320, y: Math.floor(i / 50) * 300, data };
    if (type === 'gen') node.w = 480;
    if (type === 'out') node.w = 420;
    nodes.push(node);
    if (i > 0) edges.push({ id: prefix + 'e' + i, from: prefix + (i - 1), to: prefix + i });
  }
  if (n > 2) edges.push({ id: prefix + 'e0', from: prefix + '0', to: prefix + (n - 1) });
  return { id, name: name || 'Bench ' + n, nodes, edges, groups: [] };
}

const homeBoard = () => ({ id: HOME_BOARD, name: 'Start', nodes: [], edges: [], groups: [] });

// ---------------------------------------------------------------- page-side steps

// Boards written through the page's service API; the page starts next on the
// home screen with the small start board active, the given tabs open and the
// given views remembered.
export async function seedPage({ boards, activeId, tabs, views, panAllOff }) {
  const M = globalThis.QLMMainScreen;
  const cur = M && typeof M.current === 'function' ? M.current() : null;
  // the page being left must not write its own board list over this one
  if (cur && cur.refs) cur.refs.boardsReadOk = false;
  const r = await globalThis.QLMServiceApi.api('workspaces', { workspaces: boards, activeId });
  if (!r || !r.ok) throw new Error('seed failed: ' + JSON.stringify(r));
  const K = globalThis.QLMStorageKeyAccess.create();
  K.lsRawSet('qlm_ws_active', activeId);
  K.lsRawSet('qlm_shell_view', 'home');
  K.lsSet('qlm_tabs_open', tabs);
  for (const id of Object.keys(views || {})) K.lsSet('qlm_viewport_' + id, views[id]);
  if (panAllOff) K.lsRawSet('qlm_pan_all_off', 'true'); else K.lsRemove('qlm_pan_all_off');
  const F = globalThis.QLMStorageFile;
  if (F && F.enabled && F.enabled()) await F.flushAll();
  return true;
}

// The cheap stand-in body (an option, never the default): every type draws
// the reduced text body's plain box. Bodies are looked up when drawn, so this
// holds for every board opened afterwards.
function cheapBodies() {
  globalThis.QLMNodeBodies = { lodBody: globalThis.QLMCanvasNodes.lodBody, __qlmInjected: true };
  return true;
}

const PAGE = {
  startFrames: () => {
    window.__frames = [];
    window.__framesOn = true;
    const tick = (t) => { window.__frames.push(t); if (window.__framesOn) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    return true;
  },
  stopFrames: () => { window.__framesOn = false; const f = window.__frames; const d = []; for (let i = 1; i < f.length; i++) d.push(f[i] - f[i - 1]); return d; },
  // a mark in the trace at a known time of the page's clock, and the frames'
  // times, to find a long frame's window among the trace's events
  syncMark: () => { const t = performance.now(); console.timeStamp('qlm-bench-sync'); return t; },
  frameTimes: () => window.__frames.slice(),
  frame: () => new Promise((r) => requestAnimationFrame(() => r(true))),
  cards: () => document.querySelectorAll('.qlm-canvas:not(.qlm-canvas-hidden) .qlm-node').length,
  // the cards mounted every 100 ms of the page's clock for `ms` (see
  // QLM_BENCH_MOUNTS); mountsSeen answers them
  mountsWatch: (ms) => {
    const t0 = performance.now();
    const seen = window.__mounts = [];
    const look = () => {
      const t = performance.now() - t0;
      // (and of those, the cards hidden out of view: data-off)
      seen.push([Math.round(t), document.querySelectorAll('.qlm-canvas:not(.qlm-canvas-hidden) .qlm-node').length,
        document.querySelectorAll('.qlm-canvas:not(.qlm-canvas-hidden) .qlm-node[data-off]').length]);
      if (t < ms) setTimeout(look, 100);
    };
    look();
    return true;
  },
  mountsSeen: () => window.__mounts || [],
  // the web view's local-storage writes from now on (see QLM_BENCH_WRITES):
  // how many, their characters (keys and values) and the keys written
  writesWatch: () => {
    const seen = window.__writes = { count: 0, chars: 0, keys: {} };
    const proto = Object.getPrototypeOf(window.localStorage);
    const own = proto.setItem;
    proto.setItem = function setItem(k, v) {
      if (this === window.localStorage) {
        const c = String(k).length + String(v).length;
        seen.count += 1;
        seen.chars += c;
        seen.keys[k] = (seen.keys[k] || 0) + c;
      }
      return own.call(this, k, v);
    };
    return true;
  },
  writesSeen: () => window.__writes || null,
  // the next start shows the home screen with the home board active, no tab open
  backHome: (home) => {
    const K = globalThis.QLMStorageKeyAccess.create();
    K.lsRawSet('qlm_ws_active', home);
    K.lsRawSet('qlm_shell_view', 'home');
    K.lsSet('qlm_tabs_open', []);
    return true;
  },
  // per card type: the cards, their elements (the card's own included; the
  // fewest and most of one card), of those the icon drawings' (each <svg>
  // with what is inside it) and the <option>s; and the page's whole count
  elements: () => {
    const by = {};
    for (const el of document.querySelectorAll('.qlm-canvas:not(.qlm-canvas-hidden) .qlm-node')) {
      const type = (Array.from(el.classList).find((c) => /^qlm-node-/.test(c) && c !== 'qlm-node-selected') || '?').slice(9);
      const all = el.querySelectorAll('*').length + 1;
      const svg = Array.from(el.querySelectorAll('svg')).reduce((n, s) => n + 1 + s.querySelectorAll('*').length, 0);
      const o = by[type] || (by[type] = { cards: 0, min: Infinity, max: 0, sum: 0, svg: 0, option: 0, controls: {} });
      // the form controls (what the engine's form filling looks over)
      for (const c of el.querySelectorAll('input, textarea, select, button')) {
        const k = c.localName + (c.localName === 'input' ? '.' + c.type : '');
        o.controls[k] = (o.controls[k] || 0) + 1;
      }
      o.cards++;
      o.min = Math.min(o.min, all);
      o.max = Math.max(o.max, all);
      o.sum += all;
      o.svg += svg;
      o.option += el.querySelectorAll('option').length;
    }
    return { by, page: document.getElementsByTagName('*').length };
  },
  settled: () => {
    const app = QLMMainScreen.current();
    return !!(app && app.refs.loaded && !app.refs.syncing && document.querySelector('.qlm-canvas:not(.qlm-canvas-hidden)'));
  },
  rect: (sel) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height, cx: r.x + r.width / 2, cy: r.y + r.height / 2 };
  },
  setView: (v) => { QLMMainScreen.current().setViewport(v); return true; },
  setTool: (t) => { QLMMainScreen.current().setTool(t); return true; },
  // the first y (from the top of the canvas down) where x shows empty canvas
  emptyAt: (x) => {
    const c = document.querySelector('.qlm-canvas:not(.qlm-canvas-hidden)');
    const r = c.getBoundingClientRect();
    // cards painted at the plain level of detail are not elements
    const P = globalThis.QLMCanvasPlainCards;
    const app = QLMMainScreen.current();
    const painted = (y) => {
      if (!P || !c.querySelector('.qlm-world[data-plain]')) return false;
      const v = app.refs.viewport;
      const pt = { x: (x - r.left - v.x) / v.scale, y: (y - r.top - v.y) / v.scale };
      const m = app.refs.measuredH || {};
      return !!P.plainHitOf(app.refs.nodes, pt, QLMNodeTypes.nodeWidth, (n) => m[n.id] || n.h || QLMNodeTypes.nodeTypeH(n));
    };
    for (let y = r.top + 40; y < r.bottom - 120; y += 3) {
      const el = document.elementFromPoint(x, y);
      if (el && c.contains(el) && !el.closest('.qlm-node, .qlm-toolbar-wrap, .qlm-minimap, .qlm-group, .qlm-floatbar, [data-edge-id]') && !painted(y)) return y;
    }
    return 0;
  },
  viewX: () => QLMMainScreen.current().refs.viewport.x,
  scale: () => { const v = QLMMainScreen.current().refs.viewport; return v ? v.scale : null; },
  // Arms a watch: from the next event of `type` (its event time) to the
  // painted frame whose canvas shows a card whose id starts with `prefix`.
  armShown: ([type, prefix]) => {
    window.__shown = null;
    const sel = '.qlm-canvas:not(.qlm-canvas-hidden) .qlm-world [data-node-id^="' + prefix + '"]';
    // with a timeline asked for, 6 ms named marks show the event and the
    // frame that shows the cards among the profile's samples
    const mark = (name) => { if (!window.__benchMarks) return; const f = { [name]: () => { const t = performance.now(); while (performance.now() - t < 6); } }[name]; f(); };
    const on = (e) => {
      window.removeEventListener(type, on, true);
      const t0 = e.timeStamp;
      mark('BENCH_EVENT');
      const look = () => {
        if (!document.querySelector(sel)) { requestAnimationFrame(look); return; }
        mark('BENCH_SHOWN');
        // the frame whose callbacks saw the cards paints them; the task
        // after it runs once it has been painted
        setTimeout(() => { window.__shown = { painted: performance.now() - t0, cards: document.querySelectorAll('.qlm-canvas:not(.qlm-canvas-hidden) .qlm-node').length }; }, 0);
      };
      requestAnimationFrame(look);
    };
    window.addEventListener(type, on, true);
    return true;
  },
  shown: () => window.__shown,
  // (an init script of each start) the time from the navigation to the
  // painted frame that first shows the home screen's board cards
  homeWatch: () => {
    const look = () => {
      if (!document.querySelector('.qlm-home-card')) { requestAnimationFrame(look); return; }
      setTimeout(() => { window.__homePainted = performance.now(); }, 0);
    };
    requestAnimationFrame(look);
  },
};

// ---------------------------------------------------------------- profiles

// A DevTools session on the page: send(method, params).
async function devtools(ms) {
  if (ms.edition === 'browser') {
    const cdp = await ms.page.context().newCDPSession(ms.page);
    return { send: (m, p) => cdp.send(m, p), on: (e, f) => cdp.on(e, f), close: () => cdp.detach() };
  }
  const c = ms.app.client;
  return { send: (m, p) => c.send(m, p), on: (e, f) => c.on(e, f), close: async () => {} };
}

// What the page's main thread did, by kind (inclusive times of the timeline's
// events: script, style, layout, paint, compositing, garbage collection).
const TRACED = {
  FunctionCall: 'script', EvaluateScript: 'script', TimerFire: 'script', FireAnimationFrame: 'script', EventDispatch: 'script',
  UpdateLayoutTree: 'style', ScheduleStyleRecalculation: null, Layout: 'layout', PrePaint: 'pre-paint', Paint: 'paint',
  Layerize: 'layerize', UpdateLayer: 'layerize', 'PaintArtifactCompositor::Update': 'layerize', UpdateLayerTree: 'layer tree',
  HitTest: 'hit test', MinorGC: 'gc', MajorGC: 'gc', 'V8.GC_SCAVENGER': null, ParseHTML: 'parse', CommitLoad: null,
};
// Runs fn with a DevTools trace of the given categories on; answers fn's
// answer and the trace's events (after the trace ended, or waitMs).
async function recordTrace(dt, categories, fn, waitMs = 30000) {
  const events = [];
  dt.on('Tracing.dataCollected', (m) => { for (const e of (m && m.value) || []) events.push(e); });
  const done = new Promise((r) => dt.on('Tracing.tracingComplete', r));
  await dt.send('Tracing.start', { categories, transferMode: 'ReportEvents' });
  let res;
  try { res = await fn(); } finally {
    await dt.send('Tracing.end');
    await Promise.race([done, sleep(waitMs)]);
  }
  return { res, events };
}

// QLM_BENCH_TRACE=DIR keeps each profiled or traced step's trace as a file
// DevTools opens (Performance, load profile), to read the step event by event
function keepTrace(events) {
  if (!process.env.QLM_BENCH_TRACE) return;
  fs.mkdirSync(process.env.QLM_BENCH_TRACE, { recursive: true });
  const file = process.env.QLM_BENCH_TRACE + '/trace-' + Date.now() + '.json';
  fs.writeFileSync(file, JSON.stringify({ traceEvents: events }));
  log('    trace written to ' + file);
}

// The engine's form-filling tasks on the page's main thread (the toplevel
// category's tasks posted from its autofill code, by the function that posted
// them): how many and their thread time. A <select> mounted in a card that
// is shown (its option selected as it enters the page) makes the agent look
// over every control of the page again, and any control mounted makes it
// extract the page's forms a moment later.
function autofillLine(events) {
  const main = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain').map((e) => e.pid + ':' + e.tid));
  const by = new Map();
  let n = 0; let ms = 0;
  for (const e of events) {
    if (e.ph !== 'X' || !main.has(e.pid + ':' + e.tid) || !/RunTask/.test(e.name)) continue;
    const a = e.args || {};
    if (!/autofill|password/i.test(String(a.src_file || ''))) continue;
    const t = (typeof e.tdur === 'number' ? e.tdur : e.dur || 0) / 1000;
    const k = a.src_func || '?';
    const o = by.get(k) || { n: 0, ms: 0, max: 0, each: [] };
    o.n++; o.ms += t; o.max = Math.max(o.max, t); o.each.push([e.ts, t]);
    by.set(k, o);
    n++; ms += t;
  }
  return `form-filling tasks of the engine: ${n}, ${f1(ms)} ms of thread time`
    + (n ? ' (' + [...by.entries()].sort((x, y) => y[1].ms - x[1].ms).map(([k, o]) => `${k} ${o.n}× ${f1(o.ms)} ms, max ${f1(o.max)}`
      // each task's time in order: the cost as more cards are mounted
      + (o.n > 1 ? ' [' + o.each.sort((x, y) => x[0] - y[0]).map((x) => f1(x[1])).join(' ') + ']' : '')).join('; ') + ')' : '');
}

async function traced(dt, fn) {
  // QLM_BENCH_TRACE_CATEGORIES adds categories (e.g. the tasks' flows, to
  // find which task posted another)
  const more = process.env.QLM_BENCH_TRACE_CATEGORIES ? ',' + process.env.QLM_BENCH_TRACE_CATEGORIES : '';
  const { res, events } = await recordTrace(dt, 'devtools.timeline,disabled-by-default-devtools.timeline,blink,toplevel' + more, fn, 20000);
  keepTrace(events);
  log('    ' + autofillLine(events));
  const main = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain').map((e) => e.pid + ':' + e.tid));
  const sum = {};
  for (const e of events) {
    if (e.ph !== 'X' || !main.has(e.pid + ':' + e.tid)) continue;
    const kind = TRACED[e.name];
    if (!kind) continue;
    sum[kind] = (sum[kind] || 0) + (e.dur || 0) / 1000;
  }
  return { res, sum };
}

// A trace of a whole pan (--trace-pans): the CPU time each thread of the
// engine spent in its outermost events, and the main thread's and the
// display compositor's heaviest events by self time.
const THREADS = ['CrRendererMain', 'Compositor', 'VizCompositorThread', 'CrGpuMain', 'CrBrowserMain'];
async function tracedThreads(ms, label, fn) {
  // the desktop engine's session did not finish such a trace (the pan
  // never ended): its pans are measured by their frames only
  if (ms.edition !== 'browser') { log(`    (${label}: not traced in the desktop edition)`); return fn(); }
  const dt = await devtools(ms);
  let t0 = 0;
  let wall = 0;
  let res;
  let events;
  try {
    ({ res, events } = await recordTrace(dt, 'devtools.timeline,disabled-by-default-devtools.timeline,blink,cc,viz,gpu,toplevel,benchmark,renderer.scheduler',
      () => { t0 = performance.now(); return fn(); }));
  } finally { await dt.close(); wall = performance.now() - t0; }
  const names = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name' && e.args) names.set(e.pid + ':' + e.tid, e.args.name);
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !e.dur) continue;
    const n = names.get(e.pid + ':' + e.tid);
    if (!THREADS.includes(n)) continue;
    const k = e.pid + ':' + e.tid;
    if (!byThread.has(k)) byThread.set(k, { name: n, list: [] });
    byThread.get(k).list.push(e);
  }
  const shares = [];
  const heavy = {};
  for (const { name, list } of byThread.values()) {
    list.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    // CPU time of the thread (the events' thread durations where the trace
    // has them), so the figure does not grow with the machine's load
    const cpu = (e) => (typeof e.tdur === 'number' ? e.tdur : e.dur);
    let busy = 0; let end = -Infinity;
    const self = new Map();
    const stack = [];
    for (const e of list) {
      if (e.ts >= end) { busy += cpu(e); end = e.ts + e.dur; }
      while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
      if (stack.length) { const p = stack[stack.length - 1]; self.set(p.name, (self.get(p.name) || 0) - cpu(e)); }
      self.set(e.name, (self.get(e.name) || 0) + cpu(e));
      stack.push(e);
    }
    shares.push({ name, busy: busy / 1000 });
    if (name === 'CrRendererMain' || name === 'VizCompositorThread') {
      const tot = [...self.values()].reduce((a, b) => a + Math.max(0, b), 0);
      heavy[name] = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, v]) => `${k} ${Math.round((100 * v) / Math.max(1, tot))} %`).join(', ');
    }
  }
  // frames the display compositor drew and the page's main thread made
  // (a faster pan makes more frames, each with its own work)
  const count = (name) => events.filter((e) => e.name === name && (e.ph === 'X' || e.ph === 'B')).length;
  const drawn = count('Display::DrawAndSwap');
  const made = count('ProxyMain::BeginMainFrame::commit');
  // the pan itself lasts a second (60 moves at 60 Hz) and 200 ms after it
  log(`    trace of ${label} (${f1(wall)} ms with the trace's start and end; ${drawn} frames drawn, ${made} made by the main thread): CPU time `
    + shares.sort((a, b) => b.busy - a.busy).map((x) => `${x.name} ${f1(x.busy)} ms`
      + (x.name === 'VizCompositorThread' && drawn ? ` (${f1(x.busy / drawn)} per frame)` : x.name === 'CrRendererMain' && made ? ` (${f1(x.busy / made)} per frame)` : '')).join(', '));
  for (const k of Object.keys(heavy)) log(`      ${k} self time: ${heavy[k]}`);
  log('      ' + autofillLine(events));
  return res;
}

// --long-frames: a trace from before a pan's first frame to its last, ended
// by end(pass), which answers a line per animation-frame interval over 50 ms
// with the main thread's tasks overlapping it (thread times).
const LONG_MS = 50;
// (the pans' own trace of --trace-pans and this one do not run together)
const longOf = (ms) => (LONG_FRAMES && !TRACE_PANS && ms.edition === 'browser' ? ms : null);
// --profile: the release of the last pan of a case, profiled from the release to 300 ms after it
// (--trace-release: traced instead, as the drag's release)
const releaseProfile = (ms, label) => {
  const what = 'the release of ' + label + ' (and 300 ms after it)';
  const step = (fn) => async () => { await fn(); await sleep(300); };
  if (TRACE_RELEASE && !longOf(ms)) return (fn) => tracedRelease(ms, what, step(fn));
  return PROFILE ? (fn) => profiled(ms, what, step(fn), { trace: !longOf(ms) }) : null;
};
async function longWatch(ms, d) {
  const dt = await devtools(ms);
  const events = [];
  dt.on('Tracing.dataCollected', (m) => { for (const e of (m && m.value) || []) events.push(e); });
  const done = new Promise((r) => dt.on('Tracing.tracingComplete', r));
  await dt.send('Tracing.start', { categories: 'devtools.timeline,toplevel', transferMode: 'ReportEvents' });
  const t0 = await d.ev(PAGE.syncMark);
  return {
    end: async (pass, releases) => {
      const frames = await d.ev(PAGE.frameTimes);
      try { await dt.send('Tracing.end'); await Promise.race([done, sleep(30000)]); } finally { await dt.close(); }
      return longLines(events, t0, frames, pass, releases);
    },
  };
}

function longLines(events, t0, frames, pass, releases = []) {
  const sync = events.find((e) => e.name === 'TimeStamp' && e.args && e.args.data && e.args.data.message === 'qlm-bench-sync');
  if (!sync) return [`      (pass ${pass}: no mark in the trace)`];
  const at = (t) => sync.ts + (t - t0) * 1000;
  const mine = events.filter((e) => e.pid === sync.pid && e.tid === sync.tid && e.ph === 'X').sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const tcpu = (e) => (typeof e.tdur === 'number' ? e.tdur : e.dur) / 1000;
  const label = (e) => {
    const a = (e.args && e.args.data) || {};
    if (e.name === 'FunctionCall') return 'script ' + (a.functionName || '(anonymous)') + (a.url ? ' ' + String(a.url).split('/').pop() + ':' + a.lineNumber : '');
    if (e.name === 'EventDispatch') return 'event ' + a.type;
    if (e.name === 'UpdateLayoutTree') return 'style';
    if (e.name === 'Layout') return 'layout';
    if (e.name === 'FireIdleCallback') return 'idle callback';
    if (e.name === 'TimerFire') return 'timer';
    if (e.name === 'FireAnimationFrame') return 'animation frame';
    if (/GC/.test(e.name)) return 'gc';
    if (e.name === 'Paint' || e.name === 'PrePaint' || e.name === 'Layerize' || e.name === 'ParseHTML' || e.name === 'Decode Image' || e.name === 'HitTest') return e.name;
    return null;
  };
  // a task's heaviest events by kind
  const partsOf = (e) => {
    const parts = new Map();
    let elements = 0;
    for (const c of mine) {
      if (c === e || c.ts < e.ts || c.ts + c.dur > e.ts + e.dur) continue;
      const l = label(c);
      if (!l) continue;
      if (c.name === 'UpdateLayoutTree' && c.args && typeof c.args.elementCount === 'number') elements += c.args.elementCount;
      parts.set(l, (parts.get(l) || 0) + tcpu(c));
    }
    return [...parts.entries()].sort((x, y) => y[1] - x[1]).slice(0, 5)
      .map(([l, v]) => `${l}${l === 'style' && elements ? ' (' + elements + ' elements)' : ''} ${f1(v)}`);
  };
  const lines = [];
  for (let i = 1; i < frames.length; i++) {
    const gap = frames[i] - frames[i - 1];
    if (gap <= LONG_MS) continue;
    const a = at(frames[i - 1]); const b = at(frames[i]);
    const tasks = [];
    let end = -Infinity;
    for (const e of mine) {
      if (!/RunTask/.test(e.name) || e.ts < end) continue;
      end = e.ts + e.dur;
      if (end < a || e.ts > b || e.dur < 2000) continue;
      // (the engine's form-filling tasks run no script: named by what posted them)
      const from = e.args && /autofill|password/i.test(String(e.args.src_file || '')) ? ' form filling ' + e.args.src_func : '';
      tasks.push(`+${f1((e.ts - a) / 1000)}: ${f1(tcpu(e))} ms${from} [${partsOf(e).join(', ')}]`);
    }
    lines.push(`      pass ${pass}, frame ${i} (${f1(frames[i - 1] - frames[0])} ms into the pan): ${f1(gap)} ms; tasks ${tasks.join('; ') || 'none over 2 ms'}`);
  }
  // the release: the pointerup's task and the tasks over 2 ms in the 200 ms after it
  const up = mine.find((e) => e.name === 'EventDispatch' && e.args && e.args.data && e.args.data.type === 'pointerup');
  if (up) {
    const taskOf = mine.filter((e) => /RunTask/.test(e.name) && e.ts <= up.ts && e.ts + e.dur >= up.ts + up.dur).sort((x, y) => y.dur - x.dur)[0];
    const from = taskOf ? taskOf.ts : up.ts;
    const parts = [];
    let end = -Infinity;
    for (const e of mine) {
      if (!/RunTask/.test(e.name) || e.ts < end) continue;
      end = e.ts + e.dur;
      if (e.ts < from || e.ts > from + 200000 || (e !== taskOf && e.dur < 2000)) continue;
      parts.push(`${e === taskOf ? 'release' : '+' + f1((e.ts - from) / 1000)}: ${f1(tcpu(e))} ms [${partsOf(e).join(', ')}]`);
    }
    releases.push(taskOf ? tcpu(taskOf) : NaN);
    lines.push(`      pass ${pass}, release: ${parts.join('; ')}`);
  }
  lines.push(`      pass ${pass}: ${autofillLine(events)}`);
  return lines;
}

// The page's main-thread CPU time from a release (or another input event:
// `type`, the double click of an open) to the frame painted after it (the
// tasks from the one of the event to the one that paints, by the trace's
// thread times): a figure that a busy machine inflates far less than the
// wall time. Answers [fn's answer, CPU ms, CPU ms by kind (script, style,
// layout, paint, layerize…: the outermost events of each kind), the style
// passes of those tasks, forced by a script or not ([{ms, elements}]), the
// functions compiled on their first call in those tasks ({n, ms}: the
// outermost compiles, with the open's double click only)].
async function releaseCpu(ms, fn, type = 'pointerup') {
  if (ms.edition !== 'browser') return [await fn(), NaN, {}];
  const dt = await devtools(ms);
  let res;
  let events;
  const more = (type === 'dblclick' ? ',disabled-by-default-v8.compile' : '')
    + (process.env.QLM_BENCH_TRACE_CATEGORIES ? ',' + process.env.QLM_BENCH_TRACE_CATEGORIES : '');
  try { ({ res, events } = await recordTrace(dt, 'devtools.timeline,toplevel' + more, fn)); } finally { await dt.close(); }
  keepTrace(events);
  const up = events.find((e) => e.name === 'EventDispatch' && e.args && e.args.data && e.args.data.type === type);
  if (!up) return [res, NaN, {}];
  const mine = events.filter((e) => e.pid === up.pid && e.tid === up.tid && e.ph === 'X').sort((a, b) => a.ts - b.ts);
  const paint = mine.find((e) => e.name === 'Paint' && e.ts > up.ts);
  if (!paint) return [res, NaN, {}];
  const tcpu = (e) => (typeof e.tdur === 'number' ? e.tdur : e.dur);
  let cpu = 0; let end = -Infinity;
  const tasks = [];
  for (const e of mine) {
    if (!/RunTask/.test(e.name) || e.ts < end) continue;
    end = e.ts + e.dur;
    if (end < up.ts || e.ts > paint.ts) continue;
    cpu += tcpu(e);
    tasks.push(e);
  }
  // (the frame's task counts whole: its layerizing follows its paint)
  const byKind = {};
  const passes = [];
  const compiled = { n: 0, ms: 0 };
  for (const t of tasks) {
    let inCompile = -Infinity;
    for (const e of mine) {
      if (e.name !== 'V8.CompileCode' || e.ts < t.ts || e.ts + e.dur > t.ts + t.dur || e.ts < inCompile) continue;
      inCompile = e.ts + e.dur;
      compiled.n++; compiled.ms += tcpu(e) / 1000;
    }
    for (const e of mine) {
      if (e.name !== 'UpdateLayoutTree' || e.ts < t.ts || e.ts + e.dur > t.ts + t.dur) continue;
      passes.push({ ms: tcpu(e) / 1000, elements: e.args && typeof e.args.elementCount === 'number' ? e.args.elementCount : NaN });
    }
    let open = -Infinity;
    for (const e of mine) {
      if (e.ts < t.ts || e.ts + e.dur > t.ts + t.dur || e === t) continue;
      const k = TRACED[e.name];
      if (!k || e.ts < open) continue;
      open = e.ts + e.dur;
      byKind[k] = (byKind[k] || 0) + tcpu(e) / 1000;
    }
  }
  return [res, cpu / 1000, byKind, passes, compiled];
}

// A start's trace (the start case): the page's main-thread CPU time from the
// navigation to the home screen painted (at, page clock), its compiling (the
// scripts' top level and the functions compiled on their first call) and the
// compiling other threads did for it (scripts streamed while loading).
function startFigures(events, at) {
  const main = events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain').map((e) => e.pid + ':' + e.tid);
  const nav = events.filter((e) => e.name === 'navigationStart' && main.includes(e.pid + ':' + e.tid)).sort((a, b) => b.ts - a.ts)[0];
  if (!nav) return { cpu: NaN, line: 'no navigation in the trace' };
  const mt = nav.pid + ':' + nav.tid;
  const until = nav.ts + at * 1000;
  const tcpu = (e) => (typeof e.tdur === 'number' ? e.tdur : e.dur || 0) / 1000;
  const inside = (e) => e.ph === 'X' && e.ts >= nav.ts && e.ts + (e.dur || 0) <= until;
  const own = events.filter((e) => e.pid === nav.pid && inside(e)).sort((a, b) => a.ts - b.ts);
  let cpu = 0; let end = -Infinity;
  for (const e of own) {
    if (e.pid + ':' + e.tid !== mt || !/RunTask/.test(e.name) || e.ts < end) continue;
    end = e.ts + e.dur; cpu += tcpu(e);
  }
  // outermost compile events only (a lazy compile's parse is inside it)
  const sums = (pred) => {
    const by = {}; const stop = new Map();
    for (const e of own) {
      if (!pred(e) || !/^V8\.(Compile|Parse)|^v8\.(compile|parseOnBackground)/.test(e.name)) continue;
      const key = e.pid + ':' + e.tid;
      if (e.ts < (stop.get(key) ?? -Infinity)) continue;
      stop.set(key, e.ts + e.dur);
      const o = by[e.name] || (by[e.name] = { n: 0, ms: 0 });
      o.n++; o.ms += tcpu(e);
    }
    return Object.entries(by).sort((x, y) => y[1].ms - x[1].ms).map(([k, o]) => `${k} ${o.n}× ${f1(o.ms)}`).join(', ') || 'none';
  };
  const evals = own.filter((e) => e.pid + ':' + e.tid === mt && e.name === 'EvaluateScript' && /^http.*\.js(\?|$)/.test(String(e.args && e.args.data && e.args.data.url)));
  return {
    cpu,
    line: `main thread ${f1(cpu)} ms of CPU time; scripts run: `
      + evals.map((e) => `${String(e.args.data.url).split('/').pop().split('?')[0]} at ${f1((e.ts - nav.ts) / 1000)} for ${f1(e.dur / 1000)} ms`).join(', ')
      + `; compiling on the main thread: ${sums((e) => e.pid + ':' + e.tid === mt)}; on other threads: ${sums((e) => e.pid + ':' + e.tid !== mt)}`,
  };
}

// A DevTools trace of a release (--trace-release): the page's main thread
// task by task from the pointerup (each task's time by kind, the elements
// styled and the objects laid out) and the reasons its styles and layouts
// were invalidated, counted by reason and element.
async function tracedRelease(ms, label, fn, type = 'pointerup') {
  if (ms.edition !== 'browser') { log(`    (${label}: not traced in the desktop edition)`); return fn(); }
  const dt = await devtools(ms);
  let res;
  let events;
  try {
    ({ res, events } = await recordTrace(dt,
      'devtools.timeline,disabled-by-default-devtools.timeline,disabled-by-default-devtools.timeline.invalidationTracking,blink,toplevel', fn));
  } finally { await dt.close(); }
  const up = events.find((e) => e.name === 'EventDispatch' && e.args && e.args.data && e.args.data.type === type);
  if (!up) { log(`    trace of ${label}: no pointerup in the trace`); return res; }
  const mine = events.filter((e) => e.pid === up.pid && e.tid === up.tid).sort((a, b) => a.ts - b.ts || (b.dur || 0) - (a.dur || 0));
  const tasks = [];
  for (const e of mine) {
    if (e.ph !== 'X' || !/RunTask/.test(e.name) || e.ts + (e.dur || 0) < up.ts || e.ts >= up.ts + 450000) continue;
    const last = tasks[tasks.length - 1];
    if (last && e.ts < last.ts + last.dur) continue; // a task run inside another
    tasks.push(e);
  }
  const kind = (n) => TRACED[n] || (n === 'Commit' ? 'commit' : null);
  // the thread's own time where the trace has it: a busy machine stretches
  // wall times by whatever else ran on the core
  const cpu = (e) => (typeof e.tdur === 'number' ? e.tdur : e.dur);
  const lines = [];
  for (const t of tasks) {
    if (t.dur < 1000) continue;
    const inside = mine.filter((e) => e.ph === 'X' && e !== t && e.ts >= t.ts && e.ts + (e.dur || 0) <= t.ts + t.dur);
    // the time of each kind, outermost events of that kind only
    const byKind = {};
    let styled = 0; let laid = ''; let cb = null;
    const open = [];
    for (const e of inside) {
      while (open.length && open[open.length - 1].end <= e.ts) open.pop();
      const k = kind(e.name);
      if (k && !open.some((o) => o.k === k)) byKind[k] = (byKind[k] || 0) + cpu(e) / 1000;
      if (k) open.push({ k, end: e.ts + e.dur });
      if (e.name === 'UpdateLayoutTree' && e.args) styled += Number(e.args.elementCount || (e.args.endData && e.args.endData.elementCount) || 0);
      if (e.name === 'Layout' && e.args && e.args.beginData) laid += ` ${e.args.beginData.dirtyObjects}/${e.args.beginData.totalObjects}`;
      if (!cb && (e.name === 'EventDispatch' || e.name === 'FireAnimationFrame' || e.name === 'TimerFire' || e.name === 'FunctionCall')) cb = e.name === 'EventDispatch' ? 'event ' + e.args.data.type : e.name;
    }
    const parts = Object.entries(byKind).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${f1(v)}`);
    lines.push(`@${f1((t.ts - up.ts) / 1000)} ${f1(t.dur / 1000)} ms (CPU ${f1(cpu(t) / 1000)})${cb ? ' (' + cb + ')' : ''}: ${parts.join(', ')}${styled ? `; ${styled} elements styled` : ''}${laid ? `; laid out (dirty/total)${laid}` : ''}`);
    // the steps of the tasks up to the first paint after the release, in order
    if (t.ts > up.ts + 450000 || !mine.some((e) => e.name === 'Paint' && e.ts >= t.ts) || t.ts > (mine.find((e) => e.name === 'Paint' && e.ts > up.ts) || { ts: Infinity }).ts) continue;
    const steps = [];
    let stepEnd = -Infinity;
    for (const e of inside) {
      if (e.ts < stepEnd || e.dur < 500 || !(kind(e.name) || /^(EventDispatch|FireAnimationFrame|TimerFire|FunctionCall|RunMicrotasks|HitTest|UpdateLayoutTree|Layout)$/.test(e.name))) continue;
      stepEnd = e.ts + e.dur;
      const a = (e.args && (e.args.data || e.args.beginData)) || {};
      const what = e.name === 'EventDispatch' ? 'event ' + a.type : e.name === 'FunctionCall' ? 'call ' + (a.functionName || '') + ' ' + String(a.url || '').split('/').pop().split('?')[0] + ':' + a.lineNumber
        : e.name === 'UpdateLayoutTree' ? `style (${(e.args && e.args.elementCount) || '?'} elements)` : e.name === 'Layout' ? `layout (${a.dirtyObjects}/${a.totalObjects})` : e.name;
      steps.push(`${what} ${f1(cpu(e) / 1000)}`);
    }
    lines.push('    steps: ' + steps.join(' | '));
  }
  log(`    trace of ${label}, the page's main thread task by task from the pointerup (ms; by kind and step: CPU time):`);
  for (const l of lines) log('      ' + l);
  // why: the invalidations recorded up to the first frame painted after the release
  // (QLM_BENCH_WHY_PAINTS=N: up to the N-th painted frame instead)
  const paints = mine.filter((e) => e.name === 'Paint' && e.ts > up.ts);
  const nth = Math.max(1, Math.floor(Number(process.env.QLM_BENCH_WHY_PAINTS) || 1));
  const paintAt = paints[Math.min(nth, paints.length) - 1];
  const until = paintAt ? paintAt.ts : up.ts + 450000;
  const why = new Map();
  for (const e of mine) {
    if (e.ts < up.ts || e.ts > until || !/InvalidationTracking/.test(e.name)) continue;
    const d = (e.args && e.args.data) || {};
    const reason = d.reason || (d.invalidationSet && 'invalidation set') || (d.changedClass && 'class ' + d.changedClass) || (d.changedAttribute && 'attribute ' + d.changedAttribute) || '';
    const who = String(d.nodeName || '').slice(0, 60);
    const k = `${e.name.replace('InvalidationTracking', '')}: ${reason}${d.changedClass ? ' ' + d.changedClass : ''}${d.changedAttribute ? ' [' + d.changedAttribute + ']' : ''} on ${who}`;
    why.set(k, (why.get(k) || 0) + 1);
  }
  const top = [...why.entries()].sort((a, b) => b[1] - a[1]).slice(0, 14);
  log(`    invalidations up to ${nth > 1 ? 'painted frame ' + nth : 'the first paint'} (${f1((until - up.ts) / 1000)} ms after the pointerup): ` + (top.length ? top.map(([k, v]) => `${v}× ${k}`).join('; ') : 'none recorded'));
  return res;
}

// The compositor's layers as they stand (--layers): the count, grouped by
// the reasons the engine gives for each, with the sizes and the elements they
// were made for (a class name or a tag).
async function layerDump(ms, label) {
  if (ms.edition !== 'browser') { log(`    (${label}: layers not listed in the desktop edition)`); return; }
  const dt = await devtools(ms);
  try {
    let layers = null;
    let at = 0;
    dt.on('LayerTree.layerTreeDidChange', (m) => { if (m && m.layers) { layers = m.layers; at = Date.now(); } });
    await dt.send('DOM.getDocument', { depth: 0 });
    await dt.send('LayerTree.enable');
    // a frame after the listing is on (a style change nothing shows)
    await ms.ev(() => new Promise((r) => { document.documentElement.style.setProperty('--qlm-bench-tick', String(Math.random())); requestAnimationFrame(() => requestAnimationFrame(() => r(true))); }));
    for (let i = 0; i < 40 && !layers; i++) await sleep(50);
    // the tree once it has stood still for half a second (cards still being
    // mounted in idle moments change it)
    for (let i = 0; i < 100 && Date.now() - at < 500; i++) await sleep(100);
    const list = (layers || []).filter((l) => !l.invisible || process.env.QLM_BENCH_LAYERS_ALL);
    if (!list.length) { log(`    ${label}: no layer tree reported`); return; }
    const groups = new Map();
    const each = [];
    for (const l of list) {
      let reasons = [];
      try { reasons = (await dt.send('LayerTree.compositingReasons', { layerId: l.layerId })).compositingReasonIds || []; } catch { reasons = []; }
      let who = '';
      if (l.backendNodeId) {
        try {
          const n = (await dt.send('DOM.describeNode', { backendNodeId: l.backendNodeId })).node;
          const a = n.attributes || [];
          const ci = a.indexOf('class');
          const di = a.indexOf('data-node-id');
          who = n.nodeName.toLowerCase() + (ci >= 0 ? '.' + String(a[ci + 1]).split(/\s+/).filter(Boolean).slice(0, 3).join('.') : '') + (di >= 0 ? '#' + a[di + 1] : '');
        } catch { who = '?'; }
      }
      const k = (reasons.join('+') || 'none') + (who ? ' ' + who : '') + (l.invisible ? ' (invisible)' : '');
      const gr = groups.get(k) || { n: 0, sizes: [] };
      gr.n++;
      if (gr.sizes.length < 6) gr.sizes.push(Math.round(l.width) + '×' + Math.round(l.height));
      groups.set(k, gr);
      each.push(`${k} ${Math.round(l.width)}×${Math.round(l.height)} at ${Math.round(l.offsetX)},${Math.round(l.offsetY)}${l.drawsContent ? '' : ' (draws nothing)'}`);
    }
    log(`    layers ${label}: ${list.length} drawn (${layers.length} in the tree), by reason and element:`);
    for (const [k, v] of [...groups.entries()].sort((a, b) => b[1].n - a[1].n)) log(`      ${v.n}× ${k} (${v.sizes.join(', ')}${v.n > v.sizes.length ? ', …' : ''})`);
    if (process.env.QLM_BENCH_LAYERS_ALL) for (const e of each) log('        ' + e);
  } finally {
    try { await dt.send('LayerTree.disable'); } catch { /* closed */ }
    await dt.close();
  }
}

// Runs fn with the sampling profiler on when --profile is given; logs the
// functions with the most self time (and the share of the sampled time).
async function profiled(ms, label, fn, { trace = true } = {}) {
  if (!PROFILE) return fn();
  if (process.env.QLM_BENCH_TIMELINE) await ms.ev(() => { window.__benchMarks = true; return true; });
  const dt = await devtools(ms);
  await dt.send('Profiler.enable');
  await dt.send('Profiler.setSamplingInterval', { interval: 200 });
  await dt.send('Profiler.start');
  let res;
  let kinds = null;
  try { const t = trace ? await traced(dt, fn) : { res: await fn(), sum: null }; res = t.res; kinds = t.sum; } finally {
    const { profile } = await dt.send('Profiler.stop');
    await dt.close();
    if (process.env.QLM_BENCH_TRACE) fs.writeFileSync(process.env.QLM_BENCH_TRACE + '/profile-' + Date.now() + '.cpuprofile', JSON.stringify(profile));
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    const self = new Map();
    let total = 0;
    for (let i = 0; i < profile.samples.length; i++) {
      const n = byId.get(profile.samples[i]);
      const ms1 = (profile.timeDeltas[i] || 0) / 1000;
      const f = n.callFrame;
      if (f.functionName === '(idle)') continue;
      const where = f.url ? f.url.split('/').pop() + ':' + (f.lineNumber + 1) : '';
      const k = (f.functionName || '(anonymous)') + (where ? ' ' + where : '');
      self.set(k, (self.get(k) || 0) + ms1);
      total += ms1;
    }
    const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 10);
    log(`    profile of ${label}: ${f1(total)} ms busy; self time: ` + top.map(([k, v]) => `${k} ${f1(v)} ms (${Math.round((100 * v) / total)} %)`).join('; '));
    // time with the function on the stack (each function once per sample)
    const parent = new Map();
    for (const n of profile.nodes) for (const c of n.children || []) parent.set(c, n.id);
    const keyOf = (n) => { const f = n.callFrame; const where = f.url ? f.url.split('/').pop().split('?')[0] + ':' + (f.lineNumber + 1) + ':' + (f.columnNumber + 1) : ''; return (f.functionName || '(anonymous)') + (where ? ' ' + where : ''); };
    const incl = new Map();
    for (let i = 0; i < profile.samples.length; i++) {
      const ms1 = (profile.timeDeltas[i] || 0) / 1000;
      const seen = new Set();
      for (let id = profile.samples[i]; id != null; id = parent.get(id)) {
        const n = byId.get(id);
        if (!n || !n.callFrame.url) continue;
        const k = keyOf(n);
        if (seen.has(k)) continue;
        seen.add(k);
        incl.set(k, (incl.get(k) || 0) + ms1);
      }
    }
    const topIncl = [...incl.entries()].sort((a, b) => b[1] - a[1]).slice(0, 16);
    log('    with callees: ' + topIncl.map(([k, v]) => `${k} ${f1(v)} ms`).join('; '));
    if (process.env.QLM_BENCH_TIMELINE) {
      // in order: the page's outermost function of each run of samples (5 ms or more)
      const outer = (id) => {
        let best = null;
        for (let x = id; x != null; x = parent.get(x)) {
          const n = byId.get(x);
          if (n && /^BENCH_/.test(n.callFrame.functionName)) return n.callFrame.functionName;
          if (n && n.callFrame.url && !/react|__playwright/.test(n.callFrame.url)) best = n;
        }
        return best ? keyOf(best) : (byId.get(id) ? byId.get(id).callFrame.functionName : '?');
      };
      const segs = [];
      let t = 0;
      for (let i = 0; i < profile.samples.length; i++) {
        const ms1 = (profile.timeDeltas[i] || 0) / 1000;
        t += ms1;
        const k = outer(profile.samples[i]);
        const last = segs[segs.length - 1];
        if (last && last.k === k) last.d += ms1; else segs.push({ k, at: t, d: ms1 });
      }
      log('    timeline: ' + segs.filter((x) => x.d >= 5 && x.k !== '(idle)').map((x) => `@${Math.round(x.at)} ${x.k} ${f1(x.d)}`).join(' | '));
    }
    if (kinds) log('    main thread by kind (inclusive, script includes the layouts it forced): ' + Object.entries(kinds).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${f1(v)} ms`).join(', '));
  }
  return res;
}

// A trace of one tab switch (--trace-switches): the page's main thread from
// the click's dispatch to the end of the first frame committed after it (the
// frame that shows the other board), as CPU time (the events' thread
// durations: a figure the machine's load inflates far less than the wall
// time) and as wall time.
async function tracedSwitch(ms, fn) {
  if (ms.edition !== 'browser') return { res: await fn(), cpu: NaN, wall: NaN };
  const dt = await devtools(ms);
  let res;
  let events;
  try { ({ res, events } = await recordTrace(dt, 'devtools.timeline,disabled-by-default-devtools.timeline', fn, 20000)); } finally { await dt.close(); }
  keepTrace(events);
  const click = events.find((e) => e.ph === 'X' && e.name === 'EventDispatch' && e.args && e.args.data && e.args.data.type === 'click');
  if (!click) return { res, cpu: NaN, wall: NaN };
  const main = events.filter((e) => e.ph === 'X' && e.pid === click.pid && e.tid === click.tid).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const commit = main.find((e) => e.name === 'Commit' && e.ts >= click.ts + click.dur);
  if (!commit) return { res, cpu: NaN, wall: NaN };
  const end = commit.ts + commit.dur;
  let cpu = 0;
  let covered = -Infinity;
  for (const e of main) {
    if (e.ts + e.dur <= click.ts || e.ts >= end || e.ts < covered) continue;
    covered = e.ts + e.dur;
    cpu += (typeof e.tdur === 'number' ? e.tdur : e.dur) / 1000;
  }
  return { res, cpu, wall: (end - click.ts) / 1000 };
}

// ---------------------------------------------------------------- drivers

// Each driver's `raw` sends one mouse event of the DevTools protocol
// (Input.dispatchMouseEvent) and answers its promise without being awaited
// first, so a stream of moves keeps the pace of a mouse whatever the page does.
function browserDriver(ms) {
  const page = ms.page;
  let cdp = null;
  return {
    raw: async (params) => {
      if (!cdp) cdp = await page.context().newCDPSession(page);
      return cdp.send('Input.dispatchMouseEvent', params);
    },
    ev: (fn, arg) => page.evaluate(fn, arg),
    move: (x, y) => page.mouse.move(x, y),
    down: (button = 'left') => page.mouse.down({ button }),
    up: (button = 'left') => page.mouse.up({ button }),
    click: (x, y) => page.mouse.click(x, y),
    dblclick: (x, y) => page.mouse.dblclick(x, y),
  };
}

function desktopDriver(ms) {
  const I = ms.app.client.Input;
  let pressed = null;
  let at = { x: 0, y: 0 };
  const BUTTONS = { left: 1, middle: 4 };
  const press = async (x, y, count) => {
    await I.dispatchMouseEvent({ type: 'mousePressed', x, y, button: 'left', buttons: 1, clickCount: count });
    await I.dispatchMouseEvent({ type: 'mouseReleased', x, y, button: 'left', buttons: 0, clickCount: count });
  };
  return {
    raw: (params) => I.dispatchMouseEvent(params),
    ev: (fn, arg) => ms.ev(fn, arg),
    move: async (x, y) => { at = { x, y }; await I.dispatchMouseEvent({ type: 'mouseMoved', x, y, button: pressed || 'none', buttons: pressed ? BUTTONS[pressed] : 0 }); },
    down: async (button = 'left') => { pressed = button; await I.dispatchMouseEvent({ type: 'mousePressed', x: at.x, y: at.y, button, buttons: BUTTONS[button], clickCount: 1 }); },
    up: async (button = 'left') => { pressed = null; await I.dispatchMouseEvent({ type: 'mouseReleased', x: at.x, y: at.y, button, buttons: 0, clickCount: 1 }); },
    click: async (x, y) => { at = { x, y }; await I.dispatchMouseEvent({ type: 'mouseMoved', x, y, button: 'none', buttons: 0 }); await press(x, y, 1); },
    dblclick: async (x, y) => { at = { x, y }; await I.dispatchMouseEvent({ type: 'mouseMoved', x, y, button: 'none', buttons: 0 }); await press(x, y, 1); await press(x, y, 2); },
  };
}

async function waitFor(d, fn, arg, ms = 120000, what = 'a state') {
  const until = Date.now() + ms;
  for (;;) {
    let v = null;
    try { v = await d.ev(fn, arg); } catch { v = null; }
    if (v) return v;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

// ---------------------------------------------------------------- steps

// Until the view has not moved for a second (a fit may be repeated once the
// docks report their insets).
async function waitStill(d) {
  let last = '';
  let since = Date.now();
  for (let i = 0; i < 200; i++) {
    const v = JSON.stringify(await d.ev(() => QLMMainScreen.current().refs.viewport));
    if (v !== last) { last = v; since = Date.now(); } else if (Date.now() - since > 1000) return;
    await sleep(100);
  }
}

// Double click on the board's card on the home screen; answers the time to
// the painted frame with its cards.
async function openFromHome(d, board, prefix) {
  const r = await waitFor(d, PAGE.rect, '.qlm-home-card[data-ws-id="' + board + '"] .qlm-home-card-title', 60000, 'the home card of ' + board);
  await d.ev(PAGE.armShown, ['dblclick', prefix]);
  await d.dblclick(r.cx, r.cy);
  const shown = await waitFor(d, PAGE.shown, undefined, 120000, 'the cards of ' + board);
  await waitFor(d, PAGE.settled, undefined, 120000, 'the board to settle');
  return shown;
}

// A pan as a mouse makes it: the middle button pressed at (x0, y), then 60
// moves of 16 px along x at a steady 60 Hz, each sent when its time comes
// whether or not the page drew a frame (a driver that waits for a frame after
// each move lets the page skip the frames it could not make), then the
// release. Answers how late the moves were sent (ms past their time).
async function steadyPan(d, x0, y, dir, release = (fn) => fn()) {
  const STEP = 1000 / 60;
  await d.raw({ type: 'mouseMoved', x: x0, y, button: 'none', buttons: 0 });
  await d.raw({ type: 'mousePressed', x: x0, y, button: 'middle', buttons: 4, clickCount: 1 });
  const sent = [];
  const late = [];
  const t0 = performance.now();
  for (let i = 1; i <= 60; i++) {
    const due = t0 + i * STEP;
    const wait = due - performance.now();
    if (wait > 0) await sleep(wait);
    late.push(performance.now() - due);
    sent.push(d.raw({ type: 'mouseMoved', x: x0 + dir * 16 * i, y, button: 'middle', buttons: 4 }));
  }
  await Promise.all(sent);
  await release(() => d.raw({ type: 'mouseReleased', x: x0 + dir * 16 * 60, y, button: 'middle', buttons: 0, clickCount: 1 }));
  return late;
}

// Five middle-button pans, each pressed on a spot of empty canvas, alternating
// in direction; answers the first pan's figures apart from the later ones'.
async function pans(d, count = 5, around = null, long = null, release = null) {
  await d.ev(PAGE.setTool, 'select');
  const longs = [];
  const releases = [];
  const per = [];
  const late = [];
  const cpu = [];
  for (let pass = 0; pass < count; pass++) {
    const dir = pass % 2 ? -1 : 1;
    // right of the left dock, which the page opens by default
    const x0 = dir > 0 ? 520 : 1480;
    const y = await d.ev(PAGE.emptyAt, x0);
    if (!y) throw new Error('no empty canvas at x ' + x0);
    await d.move(x0, y);
    await d.ev(PAGE.frame);
    const vx = await d.ev(PAGE.viewX);
    const watch = long ? await longWatch(long, d) : null;
    await d.ev(PAGE.startFrames);
    const go = () => steadyPan(d, x0, y, dir, release && pass === count - 1 ? release : undefined);
    const c0 = d.cpu ? d.cpu() : NaN;
    late.push(...await (around && pass === count - 1 ? around(go) : go()));
    await sleep(200);
    const c1 = d.cpu ? d.cpu() : NaN;
    per.push(await d.ev(PAGE.stopFrames));
    if (watch) longs.push(...await watch.end(pass, releases));
    cpu.push(c1 - c0);
    // the release commits the view; under load it may come a moment later
    let moved = 0;
    for (let i = 0; i < 40; i++) { moved = (await d.ev(PAGE.viewX)) - vx; if (Math.abs(moved - dir * 960) <= 2) break; await sleep(50); }
    if (Math.abs(moved - dir * 960) > 2) throw new Error('the pan moved the view by ' + moved + ' px, not ' + dir * 960);
  }
  const fig = (list) => ({ median: q(list, 0.5), p95: q(list, 0.95), max: list.length ? Math.max(...list) : NaN, frames: list.length });
  // the engine's CPU time (all its processes) over each later pan and 200 ms after it, and per frame
  const laterCpu = cpu.slice(1);
  const laterFrames = per.slice(1).map((iv) => iv.length);
  const cpuFig = { perPan: q(laterCpu, 0.5), perFrame: laterCpu.reduce((a, b) => a + b, 0) / Math.max(1, laterFrames.reduce((a, b) => a + b, 0)) };
  return { first: fig(per[0]), later: fig(per.slice(1).flat()), firsts: per.map((iv) => iv.slice(0, 3).map((v) => Math.round(v))), late: { p95: q(late, 0.95), max: Math.max(...late) }, cpu: cpuFig, longs, releases,
    over50: per.map((iv) => iv.filter((v) => v > LONG_MS).length) };
}

const panLine = (r) => `first pan: median ${f1(r.first.median)}, p95 ${f1(r.first.p95)}, max ${f1(r.first.max)} ms; `
  + `later pans: median ${f1(r.later.median)}, p95 ${f1(r.later.p95)}, max ${f1(r.later.max)} ms over ${r.later.frames} frames; `
  + `first frames of each pan ${JSON.stringify(r.firsts)}; moves sent late by p95 ${f1(r.late.p95)}, max ${f1(r.late.max)} ms`
  + (Number.isFinite(r.cpu.perPan) ? `; the engine's CPU time over a later pan: median ${Math.round(r.cpu.perPan)} ms, ${f1(r.cpu.perFrame)} ms per frame` : '')
  + `; frames over ${LONG_MS} ms by pan ${JSON.stringify(r.over50)}`
  + (r.releases.length ? `; the release's task (traced, thread time) by pan ${JSON.stringify(r.releases.map((v) => Math.round(v * 10) / 10))}, median ${f1(q(r.releases, 0.5))} ms` : '')
  + (r.longs.length ? '\n' + r.longs.join('\n') : '');

async function dragOne(d, id, around = (fn) => fn(), dir = 1) {
  await d.ev(PAGE.setTool, 'select');
  const at = await d.ev((nid) => {
    const el = document.querySelector('[data-node-id="' + nid + '"] .qlm-node-head') || document.querySelector('.qlm-node-head');
    const r = el.getBoundingClientRect();
    window.__changed = [];
    let cur = new Set();
    window.__mo = new MutationObserver((list) => { for (const m of list) { const c = m.target.closest && m.target.closest('.qlm-node'); if (c) cur.add(c); } });
    window.__mo.observe(document.querySelector('.qlm-world'), { attributes: true, subtree: true, childList: true });
    const count = () => { if (!window.__moOn) return; window.__changed.push(cur.size); cur = new Set(); requestAnimationFrame(count); };
    window.__moOn = true;
    requestAnimationFrame(count);
    return { x: r.x + 30, y: r.y + r.height / 2 };
  }, id);
  await d.move(at.x, at.y);
  await d.ev(PAGE.startFrames);
  await d.down();
  for (let i = 1; i <= 60; i++) { await d.move(at.x + dir * i * 5, at.y + dir * i * 2); await d.ev(PAGE.frame); }
  // the commit at the release: the release's event time to the painted frame
  // (painted: a timer set at the release, then the next frame and a timer
  // after it; the engine runs the frame that follows a long task before that
  // first timer, and the tasks the release queued before it too, so this is
  // the frame after those: the figure of earlier sessions. frame: the end of
  // the frame that follows the release's own task, by a task of the highest
  // priority queued from that frame's animation callback)
  await d.ev(() => {
    window.__commit = null;
    const on = (e) => {
      window.removeEventListener('pointerup', on, true);
      const t0 = e.timeStamp;
      const start = performance.now();
      let frame = NaN;
      const urgent = (fn) => (globalThis.scheduler && typeof scheduler.postTask === 'function'
        ? scheduler.postTask(fn, { priority: 'user-blocking' }) : setTimeout(fn, 0));
      requestAnimationFrame(() => urgent(() => { frame = performance.now() - t0; }));
      setTimeout(() => {
        const task = performance.now() - start;
        requestAnimationFrame(() => setTimeout(() => { window.__commit = { task, painted: performance.now() - t0, frame }; }, 0));
      }, 0);
    };
    window.addEventListener('pointerup', on, true);
    return true;
  });
  await around(async () => { await d.up(); await sleep(400); });
  const iv = await d.ev(PAGE.stopFrames);
  const res = await d.ev(() => { window.__moOn = false; window.__mo.disconnect(); return { changed: window.__changed, commit: window.__commit }; });
  const during = res.changed.slice(1, -3);
  return { p95: q(iv, 0.95), median: q(iv, 0.5), max: Math.max(...iv), maxCardsChanged: Math.max(0, ...during), commit: res.commit };
}

// From just above and left of the board's first card (right of the dock) to
// the far corner of the canvas, at zoom 0.15 (about 480 cards).
async function boxSweep(d, firstId) {
  await d.ev(PAGE.setTool, 'select');
  await d.ev(PAGE.setView, { x: 420, y: 24, scale: 0.15 });
  await sleep(1200);
  const r = await d.ev(PAGE.rect, '[data-node-id="' + firstId + '"]');
  const x0 = r.x - 10; const y0 = r.y - 10;
  const x1 = W - 30; const y1 = H - 30;
  await d.move(x0, y0);
  await d.ev(PAGE.startFrames);
  await d.down();
  for (let i = 1; i <= 60; i++) { await d.move(x0 + ((x1 - x0) * i) / 60, y0 + ((y1 - y0) * i) / 60); await d.ev(PAGE.frame); }
  await d.up();
  await sleep(200);
  const iv = await d.ev(PAGE.stopFrames);
  const selected = await d.ev(() => QLMMainScreen.current().refs.sel.length);
  return { p95: q(iv, 0.95), median: q(iv, 0.5), max: Math.max(...iv), selected };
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
    // what the dragged card's body and the board's text push work out again
    // after a move: a new node list (the node moved by a pixel), the same edges
    const TG = globalThis.QLMTaskGraphApp;
    const TP = globalThis.QLMTextPush;
    const inherit = [];
    const push = [];
    if (TG && TP && typeof TP.create === 'function') {
      const nodes = app.refs.nodes;
      const edges = app.refs.edges;
      const textPush = TP.create();
      for (let i = 0; i < 30; i++) {
        const moved = nodes.map((n) => (n.id === 'g52' ? { ...n, x: n.x + (i % 2 ? 1 : -1) } : n));
        let t = performance.now();
        TG.nodeInheritOf(moved.find((n) => n.id === 'g52'), moved, edges);
        inherit.push(performance.now() - t);
        t = performance.now();
        textPush.push(moved, edges);
        push.push(performance.now() - t);
      }
    }
    return { edgePaint: med(paint), edges: app.refs.edges.length, saveWall, syncPoll: med(poll), inherit: med(inherit), push: med(push) };
  });
}

// Main-thread CPU of saveNow (DevTools thread time around the call, less the
// same round trip without a save), so the figure does not grow with the
// machine's load; each save writes a board whose one node moved.
export async function saveCpu(ms, nodeId) {
  const cdp = await ms.page.context().newCDPSession(ms.page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  const tt = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ThreadTime').value * 1000;
  const round = (save) => ms.page.evaluate(async ([k, doSave, id]) => {
    const app = QLMMainScreen.current();
    if (!doSave) return true;
    app.CanvasStore.updateNodes((list) => list.map((n) => (n.id === id ? { ...n, x: n.x + 1 + k } : n)), { persist: false });
    await app.saveNow();
    return true;
  }, [Math.random(), save, nodeId]);
  const xs = [];
  for (let i = 0; i < 7; i++) {
    const a = await tt(); await round(false); const idle = (await tt()) - a;
    const b = await tt(); await round(true); xs.push((await tt()) - b - idle);
  }
  await cdp.detach();
  const s = xs.slice().sort((x, y) => x - y);
  return { median: s[Math.floor(s.length / 2)], max: s[s.length - 1], n: s.length };
}

// Resident size (MiB) of the engine's renderer processes below a process.
// The largest renderer's resident size below the program (MiB).
function rendererRss(rootPid) {
  const sizes = rendererPids(rootPid).map(rssMiB).filter(Number.isFinite);
  return sizes.length ? Math.max(...sizes) : NaN;
}

// What the renderer holds at a moment of the memory case (--mem-detail): its
// resident size, the script heap (used and allocated, by the DevTools
// protocol), the engine's counts of documents, nodes and script event
// listeners (detached nodes not yet collected count too), the cards mounted in
// the shown board's world and in the world a switch left, and the card keep
// map's size. With `collect` a full collection runs first (the figure then
// says what is held, not what awaits collection).
async function memDetail(ms, d, rss, label, collect = false) {
  const dt = await devtools(ms);
  try {
    if (collect) { await dt.send('HeapProfiler.enable'); await dt.send('HeapProfiler.collectGarbage'); await sleep(1000); }
    if (process.env.QLM_BENCH_TRACE) {
      // QLM_BENCH_TRACE=DIR keeps a heap snapshot of each moment (DevTools,
      // Memory, load), to compare them and read what retains the growth
      fs.mkdirSync(process.env.QLM_BENCH_TRACE, { recursive: true });
      const file = process.env.QLM_BENCH_TRACE + '/heap-' + Date.now() + '-' + label.replace(/\W+/g, '-') + '.heapsnapshot';
      let fd = fs.openSync(file, 'w');
      // (the desktop session keeps its listeners after this step: a later
      // snapshot's chunks must not reach this closed file)
      dt.on('HeapProfiler.addHeapSnapshotChunk', (m) => { if (fd !== null) fs.writeSync(fd, m.chunk); });
      await dt.send('HeapProfiler.enable');
      try { await dt.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false }); } finally { fs.closeSync(fd); fd = null; }
      log('    heap snapshot written to ' + file);
    }
    const heap = await dt.send('Runtime.getHeapUsage');
    const dom = await dt.send('Memory.getDOMCounters');
    const page = await d.ev(() => {
      const app = QLMMainScreen.current();
      const keep = app && app.refs.cardKeep;
      return {
        shown: document.querySelectorAll('.qlm-canvas:not(.qlm-canvas-hidden) .qlm-world .qlm-node').length,
        left: document.querySelectorAll('.qlm-world-left .qlm-node').length,
        kept: keep && keep.map ? keep.map.size : 0,
        imgs: document.images.length,
      };
    });
    const mib = (b) => f1(b / 1048576);
    return `${label} (load ${load()}): resident ${f1(rss())} MiB; script heap ${mib(heap.usedSize)} of ${mib(heap.totalSize)} MiB; `
      + `${dom.documents} documents, ${dom.nodes} nodes, ${dom.jsEventListeners} listeners; cards mounted ${page.shown} shown, ${page.left} left, ${page.kept} kept; ${page.imgs} images`;
  } catch (e) { return `${label}: no figures (${e.message.split('\n')[0]})`; } finally { await dt.close(); }
}

// ---------------------------------------------------------------- editions

let web;
const out = [];
const log = (line) => { out.push(line); console.log(line); };

async function runEdition(edition) {
  const xvfb = edition === 'desktop' ? await startXvfb() : null;
  // A fresh start of the edition on the home screen with these boards stored.
  const open = async (boards, { tabs = [], views = {}, panAllOff = false } = {}) => {
    let ms;
    if (edition === 'browser') ms = await openBrowserApp({ url: web.url, viewport: { width: W, height: H } });
    else {
      ms = await openDesktopApp({ display: xvfb.display, name: 'bench-canvas' });
      try { execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(ms.app.proc.pid), '', 'windowsize', '%@', String(W), String(H)], { env: { ...process.env, DISPLAY: xvfb.display } }); } catch (e) { log('  (window size unchanged: ' + e.message.split('\n')[0] + ')'); }
    }
    const d = edition === 'browser' ? browserDriver(ms) : desktopDriver(ms);
    // the browser's processes run below this program, the desktop engine's below the program it starts
    d.cpu = edition === 'browser' ? () => treeCpuMs(process.pid, { withRoot: false }) : () => treeCpuMs(ms.app.proc.pid);
    try {
      await ms.ev(seedPage, { boards: [homeBoard(), ...boards], activeId: HOME_BOARD, tabs, views, panAllOff });
      await ms.reload();
      if (BODIES === 'fallback') await ms.ev(cheapBodies);
      await waitFor(d, PAGE.rect, '.qlm-home-card', 60000, 'the home screen');
      await sleep(HOME_WAIT);
    } catch (e) { await ms.close(); throw e; }
    const pid = edition === 'browser' ? process.pid : ms.app.proc.pid;
    return { ms, d, rss: () => rendererRss(pid) };
  };
  const at05 = { x: 40, y: 30, scale: 0.5 };
  try {
    log('[' + edition + '] bodies: ' + BODIES + ', ' + W + ' × ' + H + ', ratio 1');
    if (CASES.has('open') || CASES.has('pan')) {
      for (const panAllOff of flag('pan-all-off') ? [false, true] : [false]) {
        for (const n of SIZES) {
          const b = makeBoard(n, { id: 'ws_b' + n, prefix: 'b' + n + 'n' });
          const { ms, d } = await open([b], { views: { [b.id]: at05 } });
          try {
            if (REOPEN) {
              await openFromHome(d, b.id, 'b' + n + 'n');
              await sleep(3000);
              await d.ev(PAGE.backHome, HOME_BOARD);
              await ms.reload();
              await waitFor(d, PAGE.rect, '.qlm-home-card', 60000, 'the home screen');
              await sleep(500);
            }
            const l0 = load();
            const largest = n === Math.max(...SIZES);
            if (WRITES && edition === 'browser') await d.ev(PAGE.writesWatch);
            let cpu = '';
            const shown = largest && PROFILE ? await profiled(ms, 'the open of ' + n + ' nodes', () => openFromHome(d, b.id, 'b' + n + 'n'))
              : largest && TRACE_OPEN ? await releaseCpu(ms, () => openFromHome(d, b.id, 'b' + n + 'n'), 'dblclick').then(([r, c, k, passes, compiled]) => {
                const big = passes.filter((x) => x.elements >= 100);
                if (Number.isFinite(c)) cpu = `, ${f1(c)} ms of the main thread's CPU time to the first frame painted after the double click (traced): `
                  + Object.entries(k).sort((x, y) => y[1] - x[1]).map(([kind, v]) => `${kind} ${f1(v)}`).join(', ')
                  + `; of that, ${compiled.n} functions compiled on their first call in ${f1(compiled.ms)} ms`
                  + `; style passes over 100 elements or more, forced or not: ${big.length} (`
                  + big.map((x) => `${x.elements} in ${f1(x.ms)} ms`).join(', ') + ')';
                return r;
              })
                : await openFromHome(d, b.id, 'b' + n + 'n');
            log(`  open ${n} nodes from the home screen (load ${l0}): ${f1(shown.painted)} ms to the painted frame with cards (${shown.cards} cards)${cpu}`);
            if (ELEMENTS && largest) {
              const e = await d.ev(PAGE.elements);
              log(`  elements per card of the open board (${e.page} in the page): ` + Object.entries(e.by).sort((x, y) => x[0].localeCompare(y[0]))
                .map(([t, o]) => `${t} ×${o.cards} ${o.min === o.max ? o.min : o.min + '–' + o.max} (mean ${f1(o.sum / o.cards)}; icons ${f1(o.svg / o.cards)}, options ${f1(o.option / o.cards)}; form controls `
                + (Object.entries(o.controls).map(([c, v]) => `${c} ${f1(v / o.cards)}`).join(' ') || 'none') + ')').join(', '));
              log(`  form controls in the page: ${await d.ev(() => document.querySelectorAll('input, textarea, select, button').length)}, in a form: ${await d.ev(() => Array.from(document.querySelectorAll('input, textarea, select, button')).filter((c) => c.form).length)}`);
            }
            if (CASES.has('pan')) {
              if (MOUNTS_MS) await d.ev(PAGE.mountsWatch, MOUNTS_MS);
              const wait = () => sleep(Math.max(1500, MOUNTS_MS + 200));
              if (MOUNTS_MS && PROFILE) await profiled(ms, 'the ' + MOUNTS_MS + ' ms after the open of ' + n + ' nodes', wait);
              else await wait();
              if (MOUNTS_MS) {
                const m = await d.ev(PAGE.mountsSeen);
                log(`  cards mounted after the open of ${n} nodes (load ${load()}), [ms, cards, hidden]: ${JSON.stringify(m.filter((x, i) => i % 5 === 0 || i === m.length - 1))}`);
              }
              if (WRITES && edition === 'browser') {
                const w = await d.ev(PAGE.writesSeen);
                const top = Object.entries(w.keys).sort((x, y) => y[1] - x[1]).slice(0, 6).map(([k, c]) => k + ' ' + c).join(', ');
                log(`  local-storage writes from the open of ${n} nodes to the pans: ${w.count} writes, ${w.chars} characters (largest: ${top})`);
              }
              const l1 = load();
              const cards = await d.ev(PAGE.cards);
              const r = await pans(d, 5, TRACE_PANS ? (fn) => tracedThreads(ms, 'the last pan of ' + n + ' nodes', fn) : null, longOf(ms),
                releaseProfile(ms, 'the last pan of ' + n + ' nodes'));
              log(`  pan ${n} nodes, zoom 0.5${panAllOff ? ', qlm_pan_all_off' : ''} (load ${l1}, ${cards} cards before): ${panLine(r)}`);
            }
          } finally { await ms.close(); }
        }
      }
    }
    if (CASES.has('start') && edition === 'browser') {
      // the page started again (--repeat times) with the largest board stored
      // and the home screen shown, each start traced
      const b = makeBoard(Math.max(...SIZES), { id: 'ws_big', prefix: 'g' });
      const { ms } = await open([b], { views: { [b.id]: at05 } });
      try {
        await ms.page.addInitScript(PAGE.homeWatch);
        const painted = [];
        const main = [];
        for (let i = 0; i < REPEAT; i++) {
          const l0 = load();
          const dt = await devtools(ms);
          const more = process.env.QLM_BENCH_TRACE_CATEGORIES ? ',' + process.env.QLM_BENCH_TRACE_CATEGORIES : '';
          let events;
          let at;
          try {
            ({ events } = await recordTrace(dt, 'devtools.timeline,toplevel,blink.user_timing,disabled-by-default-v8.compile' + more, async () => {
              await ms.page.reload();
              await ms.page.waitForFunction(() => window.__homePainted, null, { timeout: 60000, polling: 50 });
              at = await ms.ev(() => window.__homePainted);
            }));
          } finally { await dt.close(); }
          keepTrace(events);
          const s = startFigures(events, at);
          painted.push(at);
          main.push(s.cpu);
          log(`  start ${i + 1} to the home screen painted (load ${l0}): ${f1(at)} ms from the navigation; ${s.line}`);
        }
        const q = (xs) => f1([...xs].sort((x, y) => x - y)[Math.floor((xs.length - 1) / 2)]);
        log(`  starts to the home screen painted (load ${load()}): median ${q(painted)} ms, main thread's CPU time median ${q(main)} ms`);
      } finally { await ms.close(); }
    }
    const big = Math.max(...SIZES);
    const bigBoard = () => makeBoard(big, { id: 'ws_big', prefix: 'g' });
    if (CASES.has('zoomed')) {
      const { ms, d } = await open([bigBoard()], { views: { ws_big: at05 } });
      try {
        await openFromHome(d, 'ws_big', 'g');
        const fit = await d.ev(PAGE.rect, '.qlm-toolbar-bottom button[data-tip="适应"]');
        await d.click(fit.cx, fit.cy);
        await waitStill(d);
        const l1 = load();
        const r = await pans(d, 5, TRACE_PANS ? (fn) => tracedThreads(ms, 'the last pan fitted', fn) : null, longOf(ms),
          releaseProfile(ms, 'the last pan fitted'));
        log(`  pan ${big} nodes fitted on screen (zoom ${(await d.ev(PAGE.scale)).toFixed(3)}, load ${l1}, ${await d.ev(PAGE.cards)} cards): ${panLine(r)}`);
        await d.ev(PAGE.setView, { x: 40, y: 30, scale: 0.12 });
        await waitStill(d);
        const l2 = load();
        const r2 = await pans(d, 5, TRACE_PANS ? (fn) => tracedThreads(ms, 'the last pan at zoom 0.12', fn) : null, longOf(ms),
          releaseProfile(ms, 'the last pan at zoom 0.12'));
        log(`  pan ${big} nodes, zoom 0.12 (load ${l2}, ${await d.ev(PAGE.cards)} cards): ${panLine(r2)}`);
      } finally { await ms.close(); }
    }
    if (CASES.has('drag')) {
      const { ms, d } = await open([bigBoard()], { views: { ws_big: at05 } });
      try {
        await openFromHome(d, 'ws_big', 'g');
        await sleep(1500);
        if (LAYERS) await layerDump(ms, 'before the drag');
        const l1 = load();
        const label = 'the release of a drag (and 400 ms after it)';
        // with --repeat (and neither profile nor trace asked for) the first
        // release's CPU time is traced as well
        let firstCpu = NaN;
        const cpuOf = async (fn) => { const [r, c] = await releaseCpu(ms, fn); firstCpu = c; return r; };
        const drag = await dragOne(d, 'g52', (fn) => (TRACE_RELEASE ? tracedRelease(ms, label, fn) : REPEAT > 1 && !PROFILE ? cpuOf(fn) : profiled(ms, label, fn)));
        if (LAYERS) await layerDump(ms, 'after the release');
        log(`  drag one node (${big}, load ${l1}): median ${f1(drag.median)}, p95 ${f1(drag.p95)}, max ${f1(drag.max)} ms; cards changed per frame at most ${drag.maxCardsChanged}`);
        log(`  release of the drag: ${f1(drag.commit && drag.commit.task)} ms in the release's task, ${f1(drag.commit && drag.commit.painted)} ms from the release to the painted frame`
          + `, ${f1(drag.commit && drag.commit.frame)} ms to the end of the first frame after it`
          + (Number.isFinite(firstCpu) ? `, ${f1(firstCpu)} ms of the main thread's CPU time to the painted frame (traced)` : ''));
        if (REPEAT > 1) {
          // the same node dragged back and forth
          const tasks = [];
          const painted = [];
          const frames = [];
          const cpus = [];
          const kinds = {};
          const l2 = load();
          for (let i = 1; i < REPEAT; i++) {
            await sleep(1500);
            let cpu = NaN;
            const again = await dragOne(d, 'g52', async (fn) => {
              const [r, c, k] = await releaseCpu(ms, fn);
              cpu = c;
              for (const [name, v] of Object.entries(k)) (kinds[name] || (kinds[name] = [])).push(v);
              return r;
            }, i % 2 ? -1 : 1);
            tasks.push(again.commit ? again.commit.task : NaN);
            painted.push(again.commit ? again.commit.painted : NaN);
            frames.push(again.commit ? again.commit.frame : NaN);
            cpus.push(cpu);
          }
          log(`  ${REPEAT - 1} more releases of the drag, back and forth (load ${l2} to ${load()}): median ${f1(q(tasks, 0.5))} ms in the release's task, ${f1(q(painted, 0.5))} ms to the painted frame, `
            + `${f1(q(cpus, 0.5))} ms of the main thread's CPU time to the painted frame (traced); each task/painted/CPU ${painted.map((v, i) => f1(tasks[i]) + '/' + f1(v) + '/' + f1(cpus[i])).join(' ')}`);
          log(`    the end of the first frame after each release: median ${f1(q(frames, 0.5))} ms; each ${frames.map(f1).join(' ')}`);
          log(`    their CPU time by kind (median of each): ${Object.entries(kinds).map(([k, v]) => [k, q(v, 0.5)]).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${f1(v)}`).join(', ')} ms`);
          if (PROFILE) {
            // one more release, profiled: the later ones do less than the
            // first (whose profile is above) and are told apart from it
            await sleep(1500);
            const last = await dragOne(d, 'g52', (fn) => profiled(ms, 'a later release of the drag (and 400 ms after it)', fn), REPEAT % 2 ? -1 : 1);
            log(`  that later release: ${f1(last.commit && last.commit.task)} ms in the release's task, ${f1(last.commit && last.commit.painted)} ms to the painted frame`);
          }
        }
        if (edition === 'browser') {
          const p = await pageFigures(d);
          const save = await saveCpu(ms, 'g3');
          log(`  paint ${p.edges} edges: ${f1(p.edgePaint)} ms; saveNow: ${f1(p.saveWall)} ms wall, main-thread CPU median ${f1(save.median)} ms (max ${f1(save.max)}) over ${save.n} saves; light sync poll ${f1(p.syncPoll)} ms (load ${load()})`);
          log(`  after a move of one node (a new node list, the same edges): the moved text card's inherited text ${f1(p.inherit)} ms, the board's text push ${f1(p.push)} ms (medians of 30)`);
        }
        const l2 = load();
        const box = await boxSweep(d, 'g0');
        log(`  box sweeping ${box.selected} nodes (load ${l2}): median ${f1(box.median)}, p95 ${f1(box.p95)}, max ${f1(box.max)} ms`);
      } finally { await ms.close(); }
    }
    if (CASES.has('tabs') || CASES.has('memory')) {
      const a = makeBoard(300, { id: 'ws_ta', prefix: 'ta', name: 'Tab A' });
      const b = makeBoard(300, { id: 'ws_tb', prefix: 'tb', name: 'Tab B' });
      const withBig = CASES.has('memory');
      const boards = withBig ? [bigBoard(), a, b] : [a, b];
      const { ms, d, rss } = await open(boards, { tabs: boards.map((x) => x.id), views: Object.fromEntries(boards.map((x) => [x.id, at05])) });
      try {
        if (withBig) await openFromHome(d, 'ws_big', 'g');
        else await openFromHome(d, 'ws_ta', 'ta');
        const cpus = [];
        const switchTo = async (id, prefix, around) => {
          const r = await waitFor(d, PAGE.rect, '.qlm-tab[data-ws-id="' + id + '"] .qlm-tab-main', 30000, 'the tab of ' + id);
          await d.ev(PAGE.armShown, ['click', prefix]);
          const step = async () => {
            await d.click(r.cx, r.cy);
            return waitFor(d, PAGE.shown, undefined, 60000, 'the cards of ' + id);
          };
          // (a profiled switch is traced by the profile)
          const s = around ? await around(step)
            : TRACE_SWITCHES ? await tracedSwitch(ms, step).then((t) => { cpus.push(t); return t.res; }) : await step();
          await waitFor(d, PAGE.settled, undefined, 60000, 'the board to settle');
          return s.painted;
        };
        if (CASES.has('tabs')) {
          if (withBig) await switchTo('ws_ta', 'ta');
          await sleep(800);
          const times = [];
          const l1 = load();
          for (let i = 0; i < 12; i++) {
            // the profile covers the last switch, from the click to the frame that shows the cards
            const around = i === 11 ? (fn) => profiled(ms, 'the last tab switch (the click to the painted frame)', fn) : undefined;
            times.push(await switchTo(i % 2 ? 'ws_ta' : 'ws_tb', i % 2 ? 'ta' : 'tb', around));
            await sleep(600);
          }
          const later = times.slice(2);
          log(`  tab switch between two 300-node boards by click (load ${l1}): first two ${times.slice(0, 2).map(f1).join(', ')} ms; then median ${f1(q(later, 0.5))}, max ${f1(Math.max(...later))} ms to the painted frame`);
          if (cpus.length) {
            const c = cpus.slice(2).map((x) => x.cpu).filter(Number.isFinite);
            const w = cpus.slice(2).map((x) => x.wall).filter(Number.isFinite);
            log(`  main thread from the click to the first frame committed after it (traced, later switches): CPU median ${f1(q(c, 0.5))}, max ${f1(Math.max(...c))} ms; wall median ${f1(q(w, 0.5))} ms (load ${load()})`);
          }
        }
        if (withBig) {
          for (const [id, p] of [['ws_ta', 'ta'], ['ws_tb', 'tb'], ['ws_big', 'g']]) { await switchTo(id, p); await sleep(500); }
          await sleep(3000);
          const base = rss();
          const l1 = load();
          if (MEM_DETAIL) log('    ' + await memDetail(ms, d, rss, 'just opened'));
          const order = [['ws_ta', 'ta'], ['ws_big', 'g'], ['ws_tb', 'tb'], ['ws_big', 'g']];
          for (let soak = 1; soak <= SOAKS; soak++) {
            const t0 = Date.now();
            let rounds = 0;
            while (Date.now() - t0 < SOAK_S * 1000) {
              const [id, p] = order[rounds % order.length];
              await switchTo(id, p);
              await pans(d, 2);
              rounds++;
            }
            await sleep(3000);
            const after = rss();
            log(`  renderer resident size: ${f1(base)} MiB with the 2,000-node and two 300-node boards just opened (load ${l1}); ${f1(after)} MiB after ${soak > 1 ? 'soak ' + soak + ', ' : ''}${Math.round((Date.now() - t0) / 1000)} s of panning and switching (${rounds} rounds, load ${load()}): ${(after / base).toFixed(2)}×`);
            if (MEM_DETAIL) log('    ' + await memDetail(ms, d, rss, 'after soak ' + soak));
          }
          if (MEM_DETAIL) {
            // what bounds the growth: the largest board with all its cards mounted
            await switchTo('ws_big', 'g');
            await waitFor(d, (n) => { const k = QLMMainScreen.current().refs.cardKeep; return !!(k && k.map && k.map.size >= n); }, big, 600000, 'every card of the largest board');
            await sleep(3000);
            log('    ' + await memDetail(ms, d, rss, `the ${big}-node board with every card mounted`));
            log('    ' + await memDetail(ms, d, rss, 'after a forced collection', true));
          }
        }
      } finally { await ms.close(); }
    }
  } finally {
    if (xvfb) await xvfb.stop();
  }
}

async function main() {
  log('load: ' + os.loadavg().map((v) => v.toFixed(2)).join(' ') + ' (' + os.cpus().length + ' cores)');
  web = await serveStatic(opt('web', '') ? { dir: opt('web', '') } : {});
  try {
    for (const e of EDITION === 'both' ? ['browser', 'desktop'] : [EDITION]) await runEdition(e);
  } finally {
    await web.close();
  }
  log('load after: ' + os.loadavg().map((v) => v.toFixed(2)).join(' '));
}

if (import.meta.url === 'file://' + process.argv[1]) main().catch((e) => { console.error(e); process.exit(1); });
