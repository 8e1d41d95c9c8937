#!/usr/bin/env node
// Board logic figures: culling with edge endpoints and paths per frame while
// panning across a 2,000-node board, history pushes on a full stack of a
// 1,000-node board, and normalising a 2,000-node board loaded from JSON.
//
//   node bench/board-bench.mjs
import { performance } from 'node:perf_hooks';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const load = (p) => import(pathToFileURL(path.join(root, p)).href);

await load('ui/nodes/node-types.js');
await load('ui/nodes/normalize.js');
await load('ui/canvas/geometry.js');
await load('ui/canvas/canvas-history.js');
await load('ui/canvas/history-store.js');
if (fs.existsSync(path.join(root, 'ui/nodes/text-flow.js'))) await load('ui/nodes/text-flow.js');

const T = globalThis.QLMNodeTypes;
const G = globalThis.QLMCanvasGeometry;
const TF = globalThis.QLMCanvasText;
const stats = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { mean: xs.reduce((a, b) => a + b, 0) / xs.length, p50: q(0.5), p95: q(0.95), max: s[s.length - 1] };
};
const fmt = (o) => Object.entries(o).map(([k, v]) => k + '=' + (typeof v === 'number' ? v.toFixed(3) : v)).join(' ');

// ---------------------------------------------------------------- board

const TYPES = ['prompt', 'gen', 'out', 'textout', 'combine', 'batch', 'relay', 'ref', 'llm', 'prompt'];
function makeBoard(count, cols) {
  const nodes = [];
  for (let i = 0; i < count; i++) {
    const type = TYPES[i % TYPES.length];
    nodes.push({
      id: 'n' + i, type, x: (i % cols) * 320, y: Math.floor(i / cols) * 260,
      data: { ...(T.cloneNodeDefaults(type)), text: type === 'prompt' ? 'prompt text number ' + i + ' with a few words' : undefined },
    });
  }
  const edges = [];
  for (let i = 0; i < count; i++) {
    // Left neighbour in the row, and every tenth node also to the row below.
    const j = i % cols === cols - 1 ? i + cols : i + 1;
    if (j < count) edges.push({ id: 'e' + edges.length, from: 'n' + i, to: 'n' + j });
  }
  for (let i = 0; edges.length < count && i < count - cols; i += 7) {
    const e = { id: 'e' + edges.length, from: 'n' + i, to: 'n' + (i + cols) };
    if (nodes[i].type === 'batch') e.batchSrcId = 'n' + (i - 1);
    edges.push(e);
  }
  return { nodes, edges: edges.slice(0, count), groups: [] };
}

// ---------------------------------------------------------------- 1. frame work while panning

function benchPan(label, textFlow) {
  const board = makeBoard(2000, 50);
  const byId = new Map(board.nodes.map((n) => [n.id, n]));
  const incomingByNode = new Map();
  for (const e of board.edges) {
    if (!incomingByNode.has(e.to)) incomingByNode.set(e.to, []);
    incomingByNode.get(e.to).push(e);
  }
  const index = { nodes: board.nodes, edges: board.edges, byId, incomingByNode };
  const measured = new Map();
  const geo = G.create({
    nodeTypeH: T.nodeTypeH, nodeWidth: T.nodeWidth,
    isBatchSrc: textFlow ? textFlow.isBatchSrc : (n) => ['prompt', 'textout', 'combine', 'llm', 'relay'].includes(n.type),
    batchPortTop: textFlow ? textFlow.batchPortTop : G.batchPortTop,
    compareCanvasTextOrder: textFlow ? textFlow.compareCanvasTextOrder : (a, b) => (a.y - b.y) || (a.x - b.x),
  });
  let hits = 0; let misses = 0;
  class CountingCache extends Map {
    get(k) { const v = super.get(k); if (v === undefined) misses++; else hits++; return v; }
  }
  const cache = new CountingCache();
  const size = { w: 1600, h: 1000 };
  const scale = 0.5;
  const worldW = 50 * 320; const worldH = 40 * 260;
  const steps = 100;
  const times = [];
  const cpu = [];
  let visibleNodes = 0; let visibleEdges = 0;
  let warmHits = 0; let warmMisses = 0;
  for (let s = 0; s <= steps; s++) {
    const t = s / steps;
    const vp = { x: -t * (worldW * scale - size.w), y: -t * (worldH * scale - size.h) * 0.5, scale };
    const t0 = performance.now();
    const c0 = process.cpuUsage();
    const rects = G.cullRectsOf(size, vp);
    const vis = new Set();
    const opts = { widthOf: T.nodeWidth, heightOf: (n) => geo.hOf(n, measured), sel: [] };
    for (const n of board.nodes) if (G.nodeVisibleIn(n, rects, opts)) vis.add(n.id);
    let paths = 0;
    for (const e of board.edges) {
      if (!vis.has(e.from) && !vis.has(e.to)) continue;
      geo.edgeEndpoints(e, byId, measured);
      if (geo.computeEdgePath(e, index, byId, measured, cache)) paths++;
    }
    times.push(performance.now() - t0);
    const c1 = process.cpuUsage(c0);
    cpu.push((c1.user + c1.system) / 1000);
    visibleNodes += vis.size; visibleEdges += paths;
    if (s === 0) { warmHits = hits; warmMisses = misses; }
  }
  const panHits = hits - warmHits; const panMisses = misses - warmMisses;
  return {
    stats: stats(times.slice(1)),
    cpu: stats(cpu.slice(1)),
    nodes: (visibleNodes / (steps + 1)).toFixed(0),
    edges: (visibleEdges / (steps + 1)).toFixed(0),
    hit: (100 * panHits / (panHits + panMisses)).toFixed(1),
    hitCold: (100 * hits / (hits + misses)).toFixed(1),
  };
}

// ---------------------------------------------------------------- 2. history push

function benchHistory() {
  const board = makeBoard(1000, 40);
  const copy = () => ({
    boardId: 'b1',
    nodes: board.nodes.map((n) => ({ ...n, data: { ...n.data } })),
    edges: board.edges.slice(),
    groups: [],
  });
  const record = { stack: [], idx: -1 };
  const H = globalThis.QLMHistoryStore;
  const others = [];
  const history = H.create({
    snapshot: copy,
    restore: () => true,
    bytesOf: globalThis.QLMCanvasHistory.historySnapshotBytes,
    getStack: () => record.stack,
    otherStacks: () => others,
    hasBigImage: globalThis.QLMCanvasHistory.historySnapHasBigImage,
    unhydrate: async () => {},
  });
  history.setActive(record);
  history.baseline();
  for (let i = 0; i < 19; i++) history.push();
  const total = [];
  const cpu = [];
  for (let i = 0; i < 300; i++) {
    board.nodes[i % 1000].x += 1;
    const t0 = performance.now();
    const c0 = process.cpuUsage();
    history.push();
    const c1 = process.cpuUsage(c0);
    if (i >= 50) { total.push(performance.now() - t0); cpu.push((c1.user + c1.system) / 1000); }
  }
  console.log('[bench] history push, 20 snapshots of a 1000-node board on the stack: ms per push (snapshot included) ' + fmt(stats(total)));
  console.log('[bench]   CPU ms per push ' + fmt(stats(cpu)));
  console.log('[bench]   stack ' + record.stack.length + ' entries, idx ' + record.idx + ', ' + (history.activeBytes() / 1e6).toFixed(2) + ' M characters');
}

// ---------------------------------------------------------------- 3. normalise

function benchNormalize() {
  const board = makeBoard(2000, 50);
  // Stored boards carry older forms too.
  board.nodes.forEach((n, i) => {
    if (n.type === 'ref' && i % 20 === 7) n.data = { images: [{ url: 'https://example.invalid/' + i + '.png' }] };
    if (n.type === 'out') delete n.w;
    if (i % 97 === 0) n.type = 'vanished-type';
  });
  const json = JSON.stringify(board);
  const N = globalThis.QLMCanvasNormalize.create({ NODE_H: T.NODE_H, DEFAULTS: T.DEFAULTS, hasType: T.hasType });
  const times = [];
  const parseTimes = [];
  const cpuTimes = [];
  for (let i = 0; i < 30; i++) {
    const p0 = performance.now();
    const parsed = JSON.parse(json);
    const t0 = performance.now();
    const c0 = process.cpuUsage();
    const nodes = N.normalizeNodes(parsed.nodes);
    const ids = new Set(nodes.map((n) => n.id));
    N.normalizeEdges(parsed.edges, ids);
    N.normalizeGroups(parsed.groups);
    N.migrateGenTaskIds(nodes, parsed.edges);
    times.push(performance.now() - t0);
    const c1 = process.cpuUsage(c0);
    cpuTimes.push((c1.user + c1.system) / 1000);
    parseTimes.push(t0 - p0);
  }
  console.log('[bench] normalize 2000-node board: ms ' + fmt(stats(times.slice(5))) + ' (JSON.parse alone ' + stats(parseTimes.slice(5)).p50.toFixed(3) + ' ms p50)');
  console.log('[bench]   CPU ms ' + fmt(stats(cpuTimes.slice(5))));
}

// Several passes: the first warms the engine up; the figures are those of the
// median pass (by mean step time), which keeps a busy machine's stray
// collector pauses from deciding the result.
function passes(label, textFlow) {
  const runs = [];
  benchPan(null, textFlow);
  for (let i = 0; i < 5; i++) runs.push(benchPan(null, textFlow));
  runs.sort((a, b) => a.stats.mean - b.stats.mean);
  const r = runs[2];
  console.log('[bench] pan 2000 nodes / 2000 edges, 100 steps, ' + label + ': wall ms per step ' + fmt(r.stats) + ' (median of 5 passes)');
  console.log('[bench]   CPU ms per step ' + fmt(r.cpu) + ' (time this process actually ran; the wall figure also holds waits for a busy machine)');
  console.log('[bench]   visible per step: ' + r.nodes + ' nodes, ' + r.edges + ' edges; path cache hits while panning ' + r.hit + '% (' + r.hitCold + '% with the cold first frame)');
}
passes('batch sources by type', null);
if (TF) passes('batch sources through QLMCanvasText.isBatchSrc', TF);
benchHistory();
benchNormalize();
