#!/usr/bin/env node
// Placement figures: findSpot among 1,000 nodes (the free spot for a new
// node, the pure rule the main screen calls with the live board): a spread
// board with room near the view centre, a view packed around its centre
// (the row scan finds the one hole), a fully packed view (nothing free: the
// whole scan, then the centre), and the packed board zoomed out to 0.1
// (ten times as many cells to scan).
//
//   node bench/placement.mjs
import { performance } from 'node:perf_hooks';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const load = (p) => import(pathToFileURL(path.join(root, p)).href);
await load('ui/nodes/node-types.js');
await load('ui/canvas/geometry.js');
await load('ui/mainscreen/placement.js');

const P = globalThis.QLMPlacement;
const T = globalThis.QLMNodeTypes;
const H = T.nodeTypeH({ type: 'prompt' });
const stats = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { p50: q(0.5), p95: q(0.95), max: s[s.length - 1] };
};
const fmt = (o) => Object.entries(o).map(([k, v]) => k + '=' + v.toFixed(3) + ' ms').join(' ');
const TYPES = ['prompt', 'gen', 'out', 'textout', 'ref', 'relay'];

function spread() {
  return Array.from({ length: 1000 }, (_, i) => ({ id: 'n' + i, type: TYPES[i % TYPES.length], x: (i % 40) * 700 - 14000, y: Math.floor(i / 40) * 600 - 7000, data: {} }));
}
// 1,000 prompt nodes edge to edge around the view (40 × 25), with or
// without one hole at the view's top-left
function packed(hole) {
  const out = [];
  for (let i = 0; i < 1000; i++) {
    const x = ((i % 40) - 20) * 264; const y = (Math.floor(i / 40) - 12) * H;
    if (hole && x === 0 && y === 0) continue;
    out.push({ id: 'n' + i, type: 'prompt', x, y, data: {} });
  }
  return out;
}

const cases = [
  ['spread board, room near the centre', spread(), { x: 0, y: 0, scale: 1 }],
  ['packed view, one hole (row scan)', packed(true), { x: 0, y: 0, scale: 1 }],
  ['packed view, no hole (whole scan, then centre)', packed(false), { x: 0, y: 0, scale: 1 }],
  ['packed board at scale 0.1 (free room beside the block)', packed(false), { x: 700, y: 450, scale: 0.1 }],
  ['scale 0.02: a 70,000 × 45,000 view scanned to its free cell', packed(false).concat(spread()).map((n, i) => ({ ...n, id: 'm' + i })), { x: 700, y: 450, scale: 0.02 }],
];
console.log('findSpot among 1,000 nodes (2,000 in the last case), canvas 1400 × 900, 200 runs each');
for (const [name, nodes, viewport] of cases) {
  const input = { type: 'prompt', nodes, measured: {}, viewport, canvasSize: { w: 1400, h: 900 }, panels: [{ x: 1348, y: 0, w: 52, h: 900 }], origin: { x: 0, y: 0 } };
  for (let i = 0; i < 20; i++) P.findSpotIn(input);
  const times = [];
  for (let i = 0; i < 200; i++) {
    const t = performance.now();
    P.findSpotIn(input);
    times.push(performance.now() - t);
  }
  console.log('  ' + name + ': ' + fmt(stats(times)) + ' → ' + JSON.stringify(P.findSpotIn(input)));
}
