#!/usr/bin/env node
// Board store figures: the write-signature pass over a board of 10,000 nodes
// (goal ≤ 20 ms) and the image sweep over 10,000 stored keys (goal ≤ 300 ms).
// Usage: node bench/services-board.mjs
import os from 'node:os';
import v8 from 'node:v8';
import vm from 'node:vm';
import '../ui/runtime/runtime-errors.js';
import '../ui/images/image-blob-store.js';
import '../ui/images/image-refs.js';
import '../ui/storage/board-store.js';

const BS = globalThis.QLMBoardStore;
const N = 10000;

function makeBoard() {
  const nodes = [];
  for (let i = 0; i < N; i += 1) {
    const type = ['prompt', 'ref', 'gen', 'out'][i % 4];
    const data = type === 'prompt' ? { text: 'a prompt text number ' + i + ' with some words in it to look real', title: 'P' + i }
      : type === 'ref' ? { url: '', data: { __blob: 'imgblob_' + i.toString(36) + '_1a2b' }, name: 'img' + i + '.png', localName: null }
        : type === 'gen' ? { model: 'gpt-image-2', provider: 'tuzi', keyGroup: 'daily', size: '1254x1254', ratio: '1:1', res: '1K', custom: false, customSize: '', quality: 'auto', align16: false, variants: 1, taskVariants: { a: 2 }, prompt: '', result: [{ at: i, items: [{ url: 'https://example.invalid/' + i + '.png' }] }] }
          : {};
    nodes.push({ id: 'n' + i, type, x: i * 3, y: i * 2, w: 264, data });
  }
  const edges = [];
  for (let i = 1; i < N; i += 1) edges.push({ id: 'e' + i, from: 'n' + (i - 1), to: 'n' + i });
  const groups = [];
  for (let i = 0; i < N; i += 20) groups.push({ id: 'g' + i, name: 'group ' + i, memberIds: ['n' + i, 'n' + (i + 1)], pad: { t: 4, r: 4, b: 4, l: 4 } });
  return { id: 'ws_bench', name: 'bench', nodes, edges, groups, category: '', starred: false, deleted: false, lastUsed: 0 };
}

v8.setFlagsFromString('--expose-gc');
const fullGc = vm.runInNewContext('gc');

function median(xs) { const s = xs.slice().sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; }

async function main() {
  const board = makeBoard();
  // A live board has long left the young generation; settle the fresh one
  // there too, so the figures do not count moving 10,000 new nodes.
  for (let i = 0; i < 10; i += 1) BS.boardWriteSignature(board);
  fullGc();
  // Wall time, and the process's CPU time for the same pass: on a machine
  // shared with other work the wall time also counts waiting for a core.
  const sigTimes = [];
  const sigCpu = [];
  for (let i = 0; i < 25; i += 1) {
    const c0 = process.cpuUsage();
    const t0 = performance.now();
    const sig = BS.boardWriteSignature(board);
    sigTimes.push(performance.now() - t0);
    const c = process.cpuUsage(c0);
    sigCpu.push((c.user + c.system) / 1000);
    if (!sig) throw new Error('empty signature');
  }

  // Sweep: 10,000 stored keys, a quarter still named by the board.
  const sweepTimes = [];
  const sweepCpu = [];
  for (let round = 0; round < 7; round += 1) {
    const map = new Map();
    for (let i = 0; i < N; i += 1) map.set(i % 2 ? 'imgblob_' + i.toString(36) + '_1a2b' : 'imgblob_orphan' + i + '_1', 1);
    const idb = { put: async () => true, get: async () => null, del: async (k) => map.delete(k), keys: async () => Array.from(map.keys()) };
    const kv = new Map();
    const store = { get: (k, f) => (kv.has(k) ? kv.get(k) : f), set: (k, v) => { kv.set(k, v); return true; }, remove: (k) => kv.delete(k) };
    BS.resetForTests();
    // no undo history or open session holds an image (the sweep deletes
    // nothing until it has been told what those hold)
    BS.inject({ IDB: idb, appKeyStore: store, historyValues: () => [] });
    globalThis.QLMImageRefs.inject({ IDB: idb });
    const c0 = process.cpuUsage();
    const t0 = performance.now();
    await BS.imageSweep({ workspaces: [board] });
    sweepTimes.push(performance.now() - t0);
    const c = process.cpuUsage(c0);
    sweepCpu.push((c.user + c.system) / 1000);
    if (map.size !== N / 4) throw new Error('sweep left ' + map.size + ' keys');
  }

  const line = (label, xs, goal) => console.log(label.padEnd(50) + 'median ' + median(xs).toFixed(1) + ' ms  (min ' + Math.min(...xs).toFixed(1)
    + ', max ' + Math.max(...xs).toFixed(1) + ')  goal ≤ ' + goal + ' ms  ' + (median(xs) <= goal ? 'OK' : 'OVER'));
  console.log('node ' + process.version + ', load average ' + os.loadavg().map((x) => x.toFixed(1)).join(' ') + ' on ' + os.cpus().length + ' cores');
  line('board signature, 10,000 nodes (wall)', sigTimes, 20);
  line('board signature, 10,000 nodes (CPU)', sigCpu, 20);
  line('image sweep, 10,000 keys, 7,500 deleted (wall)', sweepTimes, 300);
  line('image sweep, 10,000 keys, 7,500 deleted (CPU)', sweepCpu, 300);
}

main().catch((e) => { console.error(e); process.exit(1); });
