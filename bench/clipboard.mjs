#!/usr/bin/env node
// Node clipboard: copying 200 selected nodes (record, carrier HTML and plain
// summary) ≤ 30 ms; pasting them onto a 2,000-node board whose pointer spot is
// taken (decode, admission, overlap search, new ids) ≤ 150 ms.
// Prints the median and the worst of 30 runs each, and the machine load.
import os from 'node:os';
import '../ui/nodes/node-types.js';
import '../ui/nodes/normalize.js';
import '../ui/canvas/geometry.js';
import '../ui/canvas/canvas-ops.js';
import '../ui/canvas/graph-clipboard.js';
import '../ui/canvas/graph-paste.js';

const CG = globalThis.QLMClipboardGraph;
const P = globalThis.QLMClipboardPaste;
const Ops = globalThis.QLMCanvasOps.create({});
const TYPES = ['prompt', 'ref', 'gen', 'batch', 'out', 'combine'];

function board(n, x0) {
  const nodes = []; const edges = []; const groups = [];
  for (let i = 0; i < n; i++) {
    const type = TYPES[i % TYPES.length];
    const data = type === 'prompt' ? { text: 'a prompt of some length number ' + i + ' '.repeat(40) } : { model: 'm', url: 'https://img.example/' + i + '.png' };
    nodes.push({ id: 'n' + i, type, x: x0 + (i % 40) * 320, y: Math.floor(i / 40) * 260, data });
    if (i > 0 && i % 3) edges.push({ id: 'e' + i, from: 'n' + (i - 1), to: 'n' + i });
    if (i % 10 === 9) groups.push({ id: 'g' + i, name: 'G' + i, memberIds: ['n' + (i - 1), 'n' + i] });
  }
  return { nodes, edges, groups };
}

function stats(label, fn, runs = 30) {
  for (let i = 0; i < 3; i++) fn();
  const t = [];
  for (let i = 0; i < runs; i++) { const a = performance.now(); fn(); t.push(performance.now() - a); }
  t.sort((a, b) => a - b);
  console.log(label.padEnd(52), 'median', t[Math.floor(t.length / 2)].toFixed(2), 'ms  worst', t[t.length - 1].toFixed(2), 'ms');
}

const src = board(200, 0);
const ids = src.nodes.map((n) => n.id);
stats('copy 200 nodes (record + HTML + plain)', () => {
  const rec = Ops.clipboardOf(src.nodes, src.edges, src.groups, ids);
  CG.htmlFor(rec); CG.plainFor(rec);
});

const rec = Ops.clipboardOf(src.nodes, src.edges, src.groups, ids);
const html = CG.htmlFor(rec);
const target = board(2000, 0);
const bounds = { minX: 0, minY: 0, maxX: 1600, maxY: 1000 };
stats('paste own copy onto 2,000 nodes (spot taken)', () => {
  const r = CG.decode(html);
  const ok = CG.admit(r, rec);
  P.placeGraph(ok, { nodes: target.nodes, groups: target.groups, measured: {} }, { x: 100, y: 100 }, bounds);
});
const foreign = CG.htmlFor({ ...rec, at: rec.at + 1 });
stats('paste outside copy onto 2,000 nodes (normalised too)', () => {
  const r = CG.decode(foreign);
  const ok = CG.admit(r, null);
  P.placeGraph(ok, { nodes: target.nodes, groups: target.groups, measured: {} }, { x: 100, y: 100 }, bounds);
});
console.log('load average', os.loadavg().map((x) => x.toFixed(2)).join(' '), '| cpus', os.cpus().length);
