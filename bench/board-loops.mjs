#!/usr/bin/env node
// Boards with loops (wires the pointer refuses, kept by a board file):
//
// 1. In Node, the task list of a gen node fed by a 14-layer two-way ladder
//    (28 prompts, each wired to both prompts of the next layer and back) and
//    by a 3,000-prompt two-way chain, cold (every node object new, as after a
//    load), with the cards' answers (inherited text, previewed references)
//    for every node and one text push over the board beside it.
//    Goals: ladder ≤ 50 ms, chain ≤ 200 ms.
// 2. In the browser edition through the real start: the built page in
//    Chromium, an empty board on the home screen, the ladder's `.qlm.json`
//    set on the home screen's "导入画布" file input; times from the input's
//    change event, read by the page's own clock: imported (the main screen
//    holds every node), shown (the gen node's card lists its task), usable
//    (the first frame after that, and the page answers a call).
//
//   node bench/board-loops.mjs [--runs 5] [--browser-runs 3] [--no-browser] [--web dist/web]
//
// The browser part serves the page on a free port of its own; run it through
// tools/e2e-ns.sh when other end-to-end runs share the machine. The figures
// are printed with the machine's 1-minute load.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import '../ui/runtime/runtime-constants.js';
import '../ui/nodes/text-flow.js';
import '../ui/generation/services.js';
import '../ui/generation/task-graph.js';
import { twoWayLadder, twoWayChain } from '../e2e/lib/loop-boards.mjs';
import { armImportClock } from '../e2e/lib/import-clock.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf('--' + name); return i >= 0 ? args[i + 1] : dflt; };
const RUNS = Number(opt('runs', 5));
const BROWSER_RUNS = Number(opt('browser-runs', 3));
const q = (list, p) => { const s = list.slice().sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const ms = (v) => v.toFixed(1) + ' ms';
const load1 = () => os.loadavg()[0].toFixed(2);

function nodeFigures(name, make, goal) {
  const TG = globalThis.QLMTaskGraphApp;
  const push = globalThis.QLMTextPush.create();
  const task = [];
  const cards = [];
  const pushes = [];
  let tasks = [];
  for (let r = 0; r < RUNS; r++) {
    const rec = make();
    const nodes = rec.nodes.map((n) => ({ ...n, data: { ...n.data } }));
    const edges = rec.edges.map((e) => ({ ...e }));
    const gen = nodes.find((n) => n.type === 'gen');
    let t0 = performance.now();
    tasks = TG.cachedGenerationTasks(gen, nodes, edges);
    task.push(performance.now() - t0);
    t0 = performance.now();
    for (const n of nodes) { TG.nodeInheritOf(n, nodes, edges); TG.nodePreviewRefsV2(n, nodes, edges); }
    cards.push(performance.now() - t0);
    t0 = performance.now();
    push.push(nodes, edges);
    pushes.push(performance.now() - t0);
  }
  const rec = make();
  console.log(`${name}: ${rec.nodes.length} nodes, ${rec.edges.length} edges; tasks ${tasks.map((t) => t.id + ' "' + t.text + '"').join(', ') || 'none'}`);
  console.log(`  task list (cold)    median ${ms(q(task, 0.5))}, worst ${ms(Math.max(...task))}  (goal ≤ ${goal} ms: ${Math.max(...task) <= goal ? 'met' : 'MISSED'})`);
  console.log(`  every card's answers median ${ms(q(cards, 0.5))}, worst ${ms(Math.max(...cards))}`);
  console.log(`  one text push        median ${ms(q(pushes, 0.5))}, worst ${ms(Math.max(...pushes))}`);
}

async function browserFigures() {
  const { serveStatic, WEB_DIR } = await import('../e2e/lib/serve.mjs');
  const { openBrowserApp } = await import('../e2e/lib/app-page.mjs');
  const web = opt('web', WEB_DIR);
  if (!fs.existsSync(path.join(web, 'index.html'))) throw new Error(web + ' is missing: run node tools/build-ui.mjs first');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-loops-bench-'));
  const file = path.join(tmp, 'ladder.qlm.json');
  fs.writeFileSync(file, JSON.stringify(twoWayLadder(14), null, 1));
  const server = await serveStatic({ dir: web });
  const app = await openBrowserApp({ url: server.url });
  const runs = [];
  try {
    for (let r = 0; r < BROWSER_RUNS; r++) {
      await app.seed([{ id: 'ws_bench', name: '环路', nodes: [], edges: [], groups: [] }], 'ws_bench', { view: 'home' });
      await app.waitFor(() => !!document.querySelector('.qlm-home input[type="file"]'), undefined, 60000);
      await app.ev(armImportClock, { nodes: 29, shown: '.qlm-node .qlm-task[data-prompt-id] .qlm-task-label' });
      await app.page.setInputFiles('.qlm-home input[type="file"]', file);
      const t = await app.waitFor(() => (globalThis.__qlmImport.usable ? globalThis.__qlmImport : null), undefined, 120000);
      runs.push(t);
      console.log(`  run ${r + 1}: imported ${ms(t.imported)}, shown ${ms(t.shown)}, usable ${ms(t.usable)}; notice "${t.notice}" (load ${load1()})`);
    }
  } finally {
    await app.close();
    await server.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  for (const k of ['imported', 'shown', 'usable']) {
    const v = runs.map((x) => x[k]);
    console.log(`  ${k.padEnd(8)} median ${ms(q(v, 0.5))}, worst ${ms(Math.max(...v))}`);
  }
}

console.log('load average (1 min) at start:', load1(), '| cpus', os.cpus().length);
nodeFigures('two-way ladder of 14 layers', () => twoWayLadder(14), 50);
nodeFigures('two-way chain of 3,000 prompts', () => twoWayChain(3000), 200);
if (!args.includes('--no-browser')) {
  console.log('browser edition: the ladder imported from the home screen');
  await browserFigures();
}
console.log('load average (1 min) at end:', load1());
