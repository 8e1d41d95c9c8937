#!/usr/bin/env node
// Task graph: a board of 300 nodes with 30 gen nodes holding 60 result
// entries each. Goal: the task list of one gen node ≤ 4 ms uncached,
// ≤ 0.05 ms on a cache hit.
import '../ui/nodes/text-flow.js';
import '../ui/generation/services.js';
import '../ui/generation/task-graph.js';

function board() {
  const nodes = [];
  const edges = [];
  let e = 0;
  for (let g = 0; g < 30; g++) {
    const gx = g * 900;
    const result = Array.from({ length: 60 }, (_, i) => ({
      promptId: 'p' + g + '_0', vi: i % 4, label: 'task · ' + (i + 1), taskTitle: '', at: 1700000000000 + i,
      items: [{ ok: true, url: 'https://img.example/' + g + '/' + i + '.png', width: 1024, height: 1024, idb: 'out_gen_' + i }],
    }));
    nodes.push({ id: 'g' + g, type: 'gen', x: gx + 600, y: 0, data: { model: 'gpt-image-2', provider: 'p', keyGroup: 'k', ratio: '1:1', res: '1K', variants: 2, result } });
    // 9 more nodes per gen: prompts, a batch, a combine, a relay, a ref, a textout
    const ids = ['p' + g + '_0', 'p' + g + '_1', 'p' + g + '_2', 'b' + g, 'c' + g, 'r' + g, 'ref' + g, 't' + g, 'q' + g];
    nodes.push({ id: ids[0], type: 'prompt', x: gx, y: 0, data: { text: 'a red car at dusk ' + g } });
    nodes.push({ id: ids[1], type: 'prompt', x: gx, y: 150, data: { text: 'a blue boat ' + g } });
    nodes.push({ id: ids[2], type: 'prompt', x: gx, y: 300, data: { text: 'a green tree ' + g } });
    nodes.push({ id: ids[3], type: 'batch', x: gx + 300, y: 0, data: { extra: 'cinematic' } });
    nodes.push({ id: ids[4], type: 'combine', x: gx + 300, y: 300, data: { sep: ', ' } });
    nodes.push({ id: ids[5], type: 'relay', x: gx + 450, y: 450, data: {} });
    nodes.push({ id: ids[6], type: 'ref', x: gx + 450, y: 600, data: { url: 'https://img.example/ref' + g + '.png' } });
    nodes.push({ id: ids[7], type: 'textout', x: gx + 450, y: 300, data: { text: '' } });
    nodes.push({ id: ids[8], type: 'prompt', x: gx, y: 450, data: { text: 'style note ' + g } });
    const E = (from, to, batchSrcId) => edges.push({ id: 'e' + (e++), from, to, ...(batchSrcId ? { batchSrcId } : {}) });
    E(ids[0], ids[3]); E(ids[1], ids[3]); E(ids[3], 'g' + g);
    E(ids[2], ids[4]); E(ids[8], ids[4]); E(ids[4], ids[7]); E(ids[4], 'g' + g);
    E(ids[8], ids[5]); E(ids[5], 'g' + g); E(ids[6], 'g' + g);
  }
  return { nodes, edges };
}

const TG = globalThis.QLMTaskGraphApp;
const { nodes, edges } = board();
const gen = nodes.find((n) => n.id === 'g17');
console.log('board: ' + nodes.length + ' nodes, ' + edges.length + ' edges; tasks of g17: ' + TG.buildGenerationTasks(gen, nodes, edges).map((t) => t.id).join(' '));

// uncached: a fresh nodes array each time (the board store replaces it on every change)
for (let i = 0; i < 20; i++) TG.cachedGenerationTasks(gen, nodes.slice(), edges);
const unc = [];
for (let i = 0; i < 50; i++) {
  const arr = nodes.slice();
  const t0 = performance.now();
  TG.cachedGenerationTasks(gen, arr, edges);
  unc.push(performance.now() - t0);
}
unc.sort((a, b) => a - b);
// cold: every node object new too (nothing of the board seen before)
const cold = [];
for (let i = 0; i < 30; i++) {
  const arr = nodes.map((n) => ({ ...n }));
  const g = arr.find((n) => n.id === 'g17');
  const t = performance.now();
  TG.cachedGenerationTasks(g, arr, edges);
  cold.push(performance.now() - t);
}
cold.sort((a, b) => a - b);
// cache hit: the same arrays and gen id
TG.cachedGenerationTasks(gen, nodes, edges);
const N = 20000;
const t0 = performance.now();
for (let i = 0; i < N; i++) TG.cachedGenerationTasks(gen, nodes, edges);
const hit = (performance.now() - t0) / N;
// another gen node of the same arrays (per-array cache, key already computed)
const other = nodes.find((n) => n.id === 'g3');
TG.cachedGenerationTasks(other, nodes, edges);
const t1 = performance.now();
for (let i = 0; i < N; i++) TG.cachedGenerationTasks(i % 2 ? other : gen, nodes, edges);
const alt = (performance.now() - t1) / N;
const med = unc[Math.floor(unc.length / 2)];
console.log(`task list uncached (new nodes array, node objects kept as the board store does): median ${med.toFixed(2)} ms, best ${unc[0].toFixed(2)} ms, worst ${unc[unc.length - 1].toFixed(2)} ms`);
console.log(`task list cold (every node object new): median ${cold[Math.floor(cold.length / 2)].toFixed(2)} ms, best ${cold[0].toFixed(2)} ms`);
console.log(`cache hit: ${(hit * 1000).toFixed(2)} µs (same call), ${(alt * 1000).toFixed(2)} µs (alternating two gen nodes)`);
console.log(med <= 4 && hit <= 0.05 ? 'goal met (≤ 4 ms uncached, ≤ 0.05 ms hit)' : 'GOAL MISSED');

// Boards a user can draw or import whose paths outnumber their nodes: layers
// of two prompts each wired to both prompts of the next (2 × 26), and a chain
// of 1,000 prompts with every link doubled. Goal: each resolves (the gen
// node's task list, fresh lists so nothing is cached) in ≤ 20 ms; the cards'
// answers for every node of the board are shown beside it.
function ladder(layers) {
  const ns = [];
  const es = [];
  for (let k = 0; k < layers; k++) {
    for (const s of ['a', 'b']) ns.push({ id: 'L' + k + s, type: 'prompt', x: k * 300, y: s === 'a' ? 0 : 150, data: { text: 'layer ' + k + s } });
    if (k) for (const f of ['a', 'b']) for (const t of ['a', 'b']) es.push({ id: 'e' + es.length, from: 'L' + (k - 1) + f, to: 'L' + k + t });
  }
  ns.push({ id: 'g', type: 'gen', x: layers * 300, y: 0, data: { variants: 1 } });
  es.push({ id: 'eg', from: 'L' + (layers - 1) + 'a', to: 'g' });
  return { nodes: ns, edges: es };
}
function doubledChain(n) {
  const ns = [];
  const es = [];
  for (let k = 0; k < n; k++) {
    ns.push({ id: 'p' + k, type: 'prompt', x: k * 300, y: 0, data: { text: k % 10 ? '' : 'text ' + k } });
    if (k) es.push({ id: 'a' + k, from: 'p' + (k - 1), to: 'p' + k }, { id: 'b' + k, from: 'p' + (k - 1), to: 'p' + k });
  }
  ns.push({ id: 'g', type: 'gen', x: n * 300, y: 0, data: { variants: 1 } });
  es.push({ id: 'eg', from: 'p' + (n - 1), to: 'g' });
  return { nodes: ns, edges: es };
}
let wideOk = true;
for (const [name, b] of [['ladder 2 × 26', ladder(26)], ['doubled chain of 1,000', doubledChain(1000)]]) {
  const runs = [];
  let tasks = [];
  for (let i = 0; i < 40; i++) {
    const arr = b.nodes.map((n) => ({ ...n }));
    const t = performance.now();
    tasks = TG.buildGenerationTasks(arr.find((n) => n.id === 'g'), arr, b.edges.slice());
    runs.push(performance.now() - t);
  }
  runs.sort((x, y) => x - y);
  const arr = b.nodes.map((n) => ({ ...n }));
  const es = b.edges.slice();
  const tc = performance.now();
  for (const n of arr) { TG.nodeInheritOf(n, arr, es); TG.nodePreviewRefsV2(n, arr, es); }
  const cards = performance.now() - tc;
  const med = runs[Math.floor(runs.length / 2)];
  if (med > 20) wideOk = false;
  console.log(`${name} (${b.nodes.length} nodes, ${b.edges.length} edges): task list median ${med.toFixed(2)} ms, worst ${runs[runs.length - 1].toFixed(2)} ms → ${tasks.map((t) => t.id).join(' ')}; every card's inherited text and previewed references ${cards.toFixed(1)} ms`);
}
console.log(wideOk ? 'goal met (≤ 20 ms each)' : 'GOAL MISSED (wide boards)');
