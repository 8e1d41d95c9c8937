#!/usr/bin/env node
// Main-screen and run-driver figures, measured in the built page (Debian's
// Chromium; the desktop host with --desktop) against the loopback fake
// services answering each image after 20 ms:
//   1. job-end bookkeeping on a 1,000-node board whose gen node holds 60
//      entries: main-thread busy time after each job end (upsert, progress,
//      run record, commit, re-render), one job at a time;
//   2. a 100-job run at concurrency 16: jobs per second and the longest
//      main-thread task while it runs;
//   3. persistRuns with three live runs of 40 jobs;
//   4. the per-render refs mirror plus nodeDerived on 2,000 nodes with 20 busy
//      keys;
//   5. (--desktop) how often data.json is written during a 100-job run.
// Main-thread time is the renderer main thread's CPU time (DevTools
// performance metrics in thread ticks; trace task events with thread
// durations), so the figures do not grow with the machine's load.
// --no-canvas mounts the screen without the canvas modules (its own share).
// --local measures only 3 and 4, which send no request: no fake services, so
// it needs no turn at the machine's end-to-end lock.
//
//   node e2e/lib/run-lock.mjs node bench/main-state.mjs [--desktop] [--no-canvas]
//   node bench/main-state.mjs --local [--desktop]
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { execSync } from 'node:child_process';
import { serveStatic, WEB_DIR } from '../e2e/lib/serve.mjs';
import { startFakeServices } from '../e2e/fake-services/server.mjs';
import { openBrowserMainScreen, openDesktopMainScreen } from '../e2e/lib/main-screen.mjs';
import { startXvfb } from '../e2e/lib/desktop.mjs';

const DESKTOP = process.argv.includes('--desktop');
const NO_CANVAS = process.argv.includes('--no-canvas');
const LOCAL = process.argv.includes('--local');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const stats = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { n: xs.length, median: q(0.5), p95: q(0.95), max: s[s.length - 1] };
};
const fmt = (o) => Object.entries(o).map(([k, v]) => k + '=' + (typeof v === 'number' ? (Number.isInteger(v) ? v : v.toFixed(2)) : v)).join(' ');
const load = () => execSync('uptime').toString().trim();

function bigBoard(id, { taskCount, variants, entries }) {
  const nodes = [];
  const edges = [];
  const gen = { id: 'g', type: 'gen', x: 600, y: 0, data: { provider: 'p1', keyGroup: 'k1', model: 'gpt-image-2', variants, res: '', result: [] } };
  for (let e = 0; e < entries; e++) gen.data.result.push({ promptId: 'old' + e, vi: 0, label: 'old ' + e, taskTitle: '', at: 1000 + e, items: [{ ok: true, url: 'https://img.example/old' + e + '.png' }] });
  nodes.push(gen);
  for (let t = 0; t < taskCount; t++) {
    nodes.push({ id: 't' + t, type: 'prompt', x: 0, y: t * 240, data: { text: 'task ' + t } });
    edges.push({ id: 'et' + t, from: 't' + t, to: 'g' });
  }
  nodes.push({ id: 'o', type: 'out', x: 1200, y: 0, w: 420, data: {} });
  edges.push({ id: 'eo', from: 'g', to: 'o' });
  const types = ['prompt', 'textout', 'out', 'ref', 'relay'];
  for (let i = nodes.length; i < 1000; i++) {
    const type = types[i % types.length];
    const data = type === 'prompt' || type === 'textout' ? { text: 'filler ' + i } : (type === 'ref' ? { url: '', data: null, name: '' } : {});
    nodes.push({ id: 'f' + i, type, x: 2000 + (i % 40) * 320, y: Math.floor(i / 40) * 300, data });
  }
  return { id, name: 'Bench', nodes, edges, groups: [] };
}

// DevTools access of either edition: a session with `send` and `on`.
async function devtools(ms) {
  if (ms.edition === 'browser') {
    const cdp = await ms.page.context().newCDPSession(ms.page);
    return { send: (m, p) => cdp.send(m, p), on: (e, f) => cdp.on(e, f) };
  }
  const c = ms.app.client;
  return { send: (m, p) => c.send(m, p), on: (e, f) => c.on(e, f) };
}
async function threadTime(dt) {
  const { metrics } = await dt.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'ThreadTime').value * 1000;
}
// Task events of the renderer's main thread with their thread durations.
async function traced(dt, fn) {
  const events = [];
  dt.on('Tracing.dataCollected', (p) => { events.push(...p.value); });
  const done = new Promise((r) => dt.on('Tracing.tracingComplete', r));
  await dt.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
  const out = await fn();
  await dt.send('Tracing.end');
  await done;
  const main = events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain');
  const tids = new Set(main.map((e) => e.tid));
  const tasks = events.filter((e) => e.name === 'RunTask' && e.ph === 'X' && tids.has(e.tid));
  return { out, tasks };
}

async function seed(ms, board, concurrency) {
  await ms.ev(async ([b, c, base]) => {
    await globalThis.QLMServiceApi.api('config', { providers: [{ id: 'p1', name: 'Fake', baseUrl: base, fallbacks: [], keys: [{ id: 'k1', name: 'K', value: 'sk-a' }], models: ['gpt-image-2'] }], canvas: { generationConcurrency: c } });
    await globalThis.QLMServiceApi.api('workspaces', { workspaces: [b], activeId: b.id });
    globalThis.QLMStorageKeyAccess.create().lsRawSet('qlm_ws_active', b.id);
    if (globalThis.QLMStorageFile && globalThis.QLMStorageFile.enabled && globalThis.QLMStorageFile.enabled()) await globalThis.QLMStorageFile.flushAll();
    return true;
  }, [board, concurrency, ms.fakeBase]);
  await ms.remount();
}

// One job at a time: each request is held until the previous job end has
// been handled and drawn; the main thread's CPU time from the release of one
// answer until everything is quiet again is that job end's cost (with the
// next job's request start).
async function jobEndBookkeeping(ms, dt, fake) {
  await seed(ms, bigBoard('ws_bench_a', { taskCount: 3, variants: 10, entries: 60 }), 1);
  await sleep(2000);
  // the bookkeeping itself: the job-end handler, timed in the page
  await ms.ev(() => {
    const D = globalThis.QLMRunDriver;
    const app = globalThis.QLMMainScreen.current();
    const run = app.logicDeps.runGenerationJobs;
    window.__jobEnd = [];
    D.inject({
      ...app.logicDeps,
      runGenerationJobs: (jobs, o) => run(jobs, {
        ...o,
        onItemDone: (...a) => { const t = performance.now(); const r = o.onItemDone(...a); window.__jobEnd.push(performance.now() - t); return r; },
      }),
    });
    return true;
  });
  fake.hold('/a/images/generations');
  await ms.ev(() => { window.__benchDone = undefined; globalThis.QLMMainScreen.current().runNode('g').then((n) => { window.__benchDone = n; }); return true; });
  const per = [];
  const quiet = [];
  for (let k = 0; k < 30; k++) {
    await fake.waitFor((f) => f.heldCount() >= 1, 60000);
    await sleep(1000);
    // the same window with nothing answered: the screen's own ticks while a run waits
    const q0 = await threadTime(dt);
    await sleep(1500);
    quiet.push(await threadTime(dt) - q0);
    const t0 = await threadTime(dt);
    const before = fake.generationRequests().length;
    fake.release();
    if (k < 29) await fake.waitFor((f) => f.generationRequests().length > before && f.heldCount() >= 1, 60000);
    const w0 = Date.now();
    await sleep(Math.max(0, 1500 - (Date.now() - w0)));
    per.push(await threadTime(dt) - t0);
  }
  fake.unhold();
  await ms.waitFor(() => window.__benchDone !== undefined, undefined, 60000);
  const handler = await ms.ev(() => window.__jobEnd);
  await ms.ev(() => { globalThis.QLMRunDriver.inject(globalThis.QLMMainScreen.current().logicDeps); return true; });
  return { per, quiet, handler };
}

function smallBoard(id) {
  const b = bigBoard(id, { taskCount: 10, variants: 10, entries: 0 });
  b.nodes = b.nodes.filter((n) => !String(n.id).startsWith('f'));
  return b;
}

async function hundredJobs(ms, dt, board) {
  await seed(ms, board, 16);
  await sleep(2000);
  const t0 = await threadTime(dt);
  const { out, tasks } = await traced(dt, () => ms.ev(async () => {
    const a = performance.now();
    const n = await globalThis.QLMMainScreen.current().runNode('g');
    return { entries: n, seconds: (performance.now() - a) / 1000 };
  }));
  const cpu = await threadTime(dt) - t0;
  const durs = tasks.map((t) => (t.tdur || t.dur) / 1000);
  const longest = durs.reduce((m, x) => Math.max(m, x), 0);
  return { ...out, longest, over50: durs.filter((x) => x > 50).length, tasks: durs.length, cpu };
}

async function persistRunsBench(ms) {
  return ms.ev(() => {
    const app = globalThis.QLMMainScreen.current();
    const keep = new Map(app.refs.genRuns);
    app.refs.genRuns.clear();
    for (let r = 0; r < 3; r++) {
      app.refs.genRuns.set('g' + r + '::all', {
        runId: 'run-b' + r, nodeId: 'g' + r, workspaceId: 'ws', label: 'gpt-image-2', total: 40, done: 10, failed: 1, status: 'running', startedAt: Date.now(), retryCount: 0,
        jobs: Array.from({ length: 40 }, (_, i) => ({ promptId: 'task-' + (i % 4), variantIndex: Math.floor(i / 4), state: i < 10 ? 'succeeded' : (i < 16 ? 'running' : 'queued'), error: '', runId: 'run-b' + r, retryCount: 0 })),
      });
    }
    const xs = [];
    for (let i = 0; i < 300; i++) {
      const t = performance.now();
      app.persistRuns();
      xs.push(performance.now() - t);
    }
    app.refs.genRuns.clear();
    for (const [k, v] of keep) app.refs.genRuns.set(k, v);
    app.persistRuns();
    return xs;
  });
}

async function mirrorBench(ms) {
  return ms.ev(() => {
    const S = globalThis.QLMMainState;
    const refs = S.createRefs();
    const nodes = Array.from({ length: 2000 }, (_, i) => ({ id: 'n' + i, type: 'prompt', x: i, y: i, data: { text: 't' + i } }));
    const edges = Array.from({ length: 2000 }, (_, i) => ({ id: 'e' + i, from: 'n' + i, to: 'n' + ((i + 1) % 2000) }));
    const busy = {};
    const progress = {};
    for (let k = 0; k < 20; k++) { busy['n' + (k * 50) + '::all'] = true; progress['n' + (k * 50) + '::all'] = { done: k, total: 20 }; }
    const xs = [];
    for (let i = 0; i < 300; i++) {
      const changed = nodes.slice();
      changed[i % 2000] = { ...changed[i % 2000], x: i };
      const t = performance.now();
      S.mirrorRefs(refs, { nodes: changed, edges, groups: [], workspaces: [], viewport: { x: 0, y: 0, scale: 1 }, config: {} });
      S.nodeDerived(busy, progress, edges);
      xs.push(performance.now() - t);
    }
    return xs;
  });
}

async function main() {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  const fake = LOCAL ? null : await startFakeServices({ port: 30092, services: [{ prefix: '/a', key: 'sk-a', latencyMs: 20 }] });
  let web = null; let xvfb = null; let ms = null;
  try {
    if (DESKTOP) {
      xvfb = await startXvfb();
      ms = await openDesktopMainScreen({ display: xvfb.display, name: 'bench-main-state' });
    } else {
      web = await serveStatic();
      ms = await openBrowserMainScreen({ url: web.url });
    }
    ms.fakeBase = fake ? fake.base('/a') : '';
    if (NO_CANVAS) {
      await ms.ev(() => { delete globalThis.QLMUICanvasView.CanvasView; delete globalThis.QLMBoardCanvas; return true; });
      await ms.remount();
    }
    const dt = await devtools(ms);
    await dt.send('Performance.enable', { timeDomain: 'threadTicks' });
    console.log('edition: ' + ms.edition + (NO_CANVAS ? ' (without the canvas)' : ''));
    console.log('load before: ' + load());

    if (!LOCAL) await requestFigures(ms, dt, fake);
    const c = await persistRunsBench(ms);
    console.log('3. persistRuns, 3 live runs of 40 jobs: ms per call ' + fmt(stats(c)));
    const d = await mirrorBench(ms);
    console.log('4. refs mirror + nodeDerived, 2,000 nodes, 20 busy keys: ms ' + fmt(stats(d)));
    console.log('load after: ' + load());
    console.log('machine: ' + os.cpus().length + ' CPUs');
  } finally {
    if (ms) await ms.close().catch(() => {});
    if (web) await web.close();
    if (xvfb) await xvfb.stop();
    if (fake) await fake.close();
  }
}

async function requestFigures(ms, dt, fake) {
  let watcher = null;
  try {
    const a = await jobEndBookkeeping(ms, dt, fake);
    const net = a.per.map((x, i) => x - (a.quiet[i] || 0));
    console.log('1a. job-end handler (upsert into the board, progress, run record, gallery hand-over), 1,000 nodes, 60 entries: ms ' + fmt(stats(a.handler)));
    console.log('1b. whole job end incl. re-render and the next request, main-thread CPU over 1.5 s minus an idle 1.5 s of the same run: ms ' + fmt(stats(net)));
    console.log('    (raw window ' + fmt(stats(a.per)) + '; idle window ' + fmt(stats(a.quiet)) + ')');

    let dataWrites = 0;
    if (ms.dataDir) {
      watcher = fs.watch(ms.dataDir, (ev, name) => { if (name === 'data.json') dataWrites++; });
      await sleep(1500);
      dataWrites = 0;
    }
    const b = await hundredJobs(ms, dt, smallBoard('ws_bench_b'));
    if (watcher) { await sleep(1500); watcher.close(); watcher = null; }
    console.log('2. 100-job run, concurrency 16, fake answering after 20 ms, board of 12 nodes: ' + fmt({ entries: b.entries, seconds: b.seconds, jobsPerSecond: b.entries / b.seconds, mainThreadCpuMs: b.cpu, tasks: b.tasks, longestTaskMs: b.longest, tasksOver50ms: b.over50 }));
    const b2 = await hundredJobs(ms, dt, bigBoard('ws_bench_c', { taskCount: 10, variants: 10, entries: 0 }));
    console.log('2b. the same on a 1,000-node board: ' + fmt({ entries: b2.entries, seconds: b2.seconds, jobsPerSecond: b2.entries / b2.seconds, mainThreadCpuMs: b2.cpu, tasks: b2.tasks, longestTaskMs: b2.longest, tasksOver50ms: b2.over50 }));
    if (ms.dataDir) console.log('5. data.json write events during the 100-job run (+1.5 s): ' + dataWrites);
  } finally {
    if (watcher) watcher.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
