#!/usr/bin/env node
// Importing a large board file from the home screen of the desktop program:
// the real start, the home screen's "导入画布" with a 20,000-node
// `.qlm.json` file set on its file input (goal: the import answers within
// 2 s), then the board shown. Per run, from the file input's change event in
// the page:
//   - imported: the main screen holds every imported node (the import's
//     answer; the notice "✓ 已导入 …" comes with it),
//   - shown: the board screen draws its first node card,
//   - saved: the board file in the data directory holds every node.
// The file: prompts, references with an online address, gen, out, textout,
// combine and relay nodes on a 200-column grid, one edge per node, a group
// per 50 nodes. Three runs, each on a freshly started page with an empty
// board open on the home screen; the median and the worst are printed with
// the machine's load.
//
//   node bench/board-import-desktop.mjs [--nodes 20000] [--runs 3] [--profile]
//
// --profile records the page's CPU profile of the last run from the file
// choice to the board shown and prints the functions with the most own time.
//
// Needs the release host (build/host-release) and the built page. Run it
// under e2e/lib/run-lock.mjs on a shared machine.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startXvfb } from '../e2e/lib/desktop.mjs';
import { openDesktopApp } from '../e2e/lib/app-page.mjs';
import { armImportClock } from '../e2e/lib/import-clock.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf('--' + name); return i >= 0 ? args[i + 1] : dflt; };
const N = Number(opt('nodes', 20000));
const RUNS = Number(opt('runs', 3));
const GOAL_MS = 2000;
const PROFILE = args.includes('--profile');

function boardFile(n) {
  const types = ['prompt', 'ref', 'gen', 'out', 'textout', 'combine', 'relay'];
  const nodes = [];
  const edges = [];
  const groups = [];
  for (let i = 0; i < n; i++) {
    const type = types[i % types.length];
    const data = type === 'prompt' ? { text: 'imported prompt number ' + i }
      : type === 'ref' ? { url: 'https://img.example/' + i + '.png', data: null, name: 'ref ' + i }
        : type === 'gen' ? { model: 'gpt-image-2', result: null } : {};
    const node = { id: 'n' + i, type, x: (i % 200) * 320, y: Math.floor(i / 200) * 300, data };
    if (type === 'gen') node.w = 480;
    nodes.push(node);
    if (i > 0) edges.push({ id: 'e' + i, from: 'n' + (i - 1), to: 'n' + i });
    if (i % 50 === 49) groups.push({ id: 'g' + i, name: '组 ' + i, memberIds: ['n' + (i - 1), 'n' + i] });
  }
  return { app: 'orvelle', version: 2, schemaVersion: 1, exportedAt: new Date().toISOString(), nodes, edges, groups };
}

// Own time per function (name, file:line), the top 25, and the share of idle
// and garbage collection.
function printProfile(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas || [];
  let total = 0;
  profile.samples.forEach((id, i) => {
    const n = byId.get(id);
    const f = n.callFrame;
    const key = (f.functionName || '(anonymous)') + ' ' + (f.url ? f.url.split('/').pop() : '') + ':' + (f.lineNumber + 1);
    const d = (dt[i] || 0) / 1000;
    total += d;
    self.set(key, (self.get(key) || 0) + d);
  });
  console.log('profile: ' + total.toFixed(0) + ' ms sampled; own time:');
  for (const [k, v] of [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log('  ' + v.toFixed(0).padStart(6) + ' ms  ' + k);
}

const q = (list, p) => { const s = list.slice().sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-import-bench-'));
const file = path.join(tmp, 'large.qlm.json');
fs.writeFileSync(file, JSON.stringify(boardFile(N), null, 1));
console.log('file', (fs.statSync(file).size / 1048576).toFixed(1), 'MB,', N, 'nodes');

const xvfb = await startXvfb();
const ms = await openDesktopApp({ display: xvfb.display, name: 'bench-board-import' });
const results = [];
try {
  for (let run = 0; run < RUNS; run++) {
    await ms.seed([{ id: 'ws_bench', name: '导入', nodes: [], edges: [], groups: [] }], 'ws_bench', { view: 'home' });
    await ms.waitFor(() => !!document.querySelector('.qlm-home input[type="file"]'), undefined, 60000);
    await ms.ev(armImportClock, { nodes: N, shown: '.qlm-canvas [data-node-id]' });
    const { client } = ms.app;
    const { root } = await client.DOM.getDocument({ depth: 0 });
    const { nodeId } = await client.DOM.querySelector({ nodeId: root.nodeId, selector: '.qlm-home input[type="file"]' });
    const profiling = PROFILE && run === RUNS - 1;
    if (profiling) { await client.Profiler.enable(); await client.Profiler.setSamplingInterval({ interval: 200 }); await client.Profiler.start(); }
    const wall0 = Date.now();
    await client.DOM.setFileInputFiles({ nodeId, files: [file] });
    const t = await ms.waitFor(() => (globalThis.__qlmImport.shown ? globalThis.__qlmImport : null), undefined, 120000);
    if (profiling) printProfile((await client.Profiler.stop()).profile);
    let saved = 0;
    for (;;) {
      const b = await ms.storedBoard('ws_bench');
      if (b && Array.isArray(b.nodes) && b.nodes.length === N) { saved = Date.now() - wall0; break; }
      if (Date.now() - wall0 > 120000) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    results.push({ imported: t.imported, shown: t.shown, saved, notice: t.notice });
    console.log(`run ${run + 1}: imported ${t.imported.toFixed(0)} ms, shown ${t.shown.toFixed(0)} ms, saved ${saved ? saved + ' ms (wall)' : 'not within 120 s'}; notice "${t.notice}"`);
  }
} finally {
  await ms.close();
  await xvfb.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
const col = (k) => results.map((r) => r[k]).filter((v) => v > 0);
for (const k of ['imported', 'shown', 'saved']) {
  const v = col(k);
  if (v.length) console.log(k.padEnd(9), 'median', q(v, 0.5).toFixed(0), 'ms  worst', Math.max(...v).toFixed(0), 'ms');
}
const worst = Math.max(...col('imported'));
console.log(worst <= GOAL_MS ? `goal met: imported ≤ ${GOAL_MS} ms` : `over the goal of ${GOAL_MS} ms`);
console.log('load average', os.loadavg().map((x) => x.toFixed(2)).join(' '), '| cpus', os.cpus().length);
