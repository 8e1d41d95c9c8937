#!/usr/bin/env node
// File store benchmark, on the page side over the node-fs fake of the desktop
// page API (no host IPC):
//  1. cold `ready` + load of a data directory with 100 boards (about 20,000
//     nodes, 30 MB of board JSON) and a 500-entry gallery index, until the
//     start-up progress reaches 100 % (goal ≤ 2 s);
//  2. the flush after editing one board (goal ≤ 100 ms), and which files it
//     wrote (only that board and data.json may be written).
// Usage: node bench/file-store.mjs [--runs N]
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { createPageApi } from '../ui/test-fakes/page-api.js';
import '../ui/storage/file-store-codec.js';
import { createFileStore } from '../ui/storage/file-store.js';
import { createBootProgress } from '../ui/boot/boot-progress.js';

const RUNS = Number((process.argv.find((a) => a.startsWith('--runs=')) || '--runs=5').split('=')[1]) || 5;
const BOARDS = 100;
const NODES_PER_BOARD = 200;

function board(i) {
  const nodes = [];
  for (let n = 0; n < NODES_PER_BOARD; n++) {
    nodes.push({
      id: 'n' + (1700000000000 + n) + '_' + i,
      type: n % 5 === 0 ? 'gen' : 'prompt',
      x: n * 300, y: (n % 17) * 220, w: 264,
      data: {
        text: ('提示词 prompt text for node ' + n + ' on board ' + i + '. ').repeat(28),
        history: n % 5 === 0 ? [{ promptId: 'p' + n, vi: 0, at: 1700000000000 + n, items: [{ ok: true, url: 'https://example.invalid/img/' + n + '.png', width: 1024, height: 1024 }] }] : [],
      },
    });
  }
  const edges = [];
  for (let n = 1; n < NODES_PER_BOARD; n++) edges.push({ id: 'e' + n + '_' + i, from: nodes[n - 1].id, to: nodes[n].id });
  return { id: 'ws' + i, name: '画布 ' + i, nodes, edges, groups: [], category: '', starred: false, deleted: false, lastUsed: 0 };
}

function makeDir(dataDir) {
  fs.mkdirSync(path.join(dataDir, 'canvases'), { recursive: true });
  fs.mkdirSync(path.join(dataDir, 'library/gallery'), { recursive: true });
  let bytes = 0;
  let nodes = 0;
  for (let i = 0; i < BOARDS; i++) {
    const b = board(i);
    const text = JSON.stringify(b);
    bytes += Buffer.byteLength(text);
    nodes += b.nodes.length;
    fs.writeFileSync(path.join(dataDir, 'canvases', 'ws' + i + '.json'), text);
  }
  fs.writeFileSync(path.join(dataDir, 'canvases', 'active.json'), '"ws0"');
  const gallery = [];
  const assets = {};
  for (let g = 0; g < 500; g++) {
    const name = 'gen_' + (1700000000000 + g) + '_' + g + '.png';
    gallery.push({ name, url: '', size: 2000000, mtime: 1700000000000 + g, w: 2048, h: 2048, label: '结果 ' + g, idb: 'out_' + name, origIdb: 'out_orig_' + name, thumbHash: (g + 1).toString(16).padStart(16, '0') });
    assets['out_' + name] = { f: 'images/thumbs/' + (g + 1).toString(16).padStart(16, '0') + '.jpg', k: 'dataurl', m: 'image/jpeg' };
    assets['out_orig_' + name] = { f: 'images/gallery/' + (g + 7000).toString(16).padStart(16, '0') + '.png', k: 'blob', m: 'image/png' };
  }
  fs.writeFileSync(path.join(dataDir, 'library/gallery/index.json'), JSON.stringify(gallery));
  fs.writeFileSync(path.join(dataDir, 'library/prompts.json'), JSON.stringify(Array.from({ length: 200 }, (_, i) => ({ id: 'p' + i, text: 'prompt ' + i }))));
  const keys = {
    qlm_web_cfg: JSON.stringify({ providers: [], canvas: {}, llm: {} }),
    qlm_web_workspaces: JSON.stringify({ schemaVersion: 1, store: 'ws-keys', activeId: 'ws0', rev: 1, workspaces: Array.from({ length: BOARDS }, (_, i) => ({ id: 'ws' + i, name: '画布 ' + i })) }),
  };
  fs.writeFileSync(path.join(dataDir, 'data.json'), JSON.stringify({ v: 1, at: Date.now(), keys, assets, small: {} }));
  return { bytes, nodes };
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function main() {
  const root = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'qlm-bench-fs-'));
  const first = createPageApi({ root });
  const dataDir = path.join(first.documents, 'Orvelle');
  const { bytes, nodes } = makeDir(dataDir);
  console.log(`[bench][file-store] data directory: ${BOARDS} boards, ${nodes} nodes, ${(bytes / 1048576).toFixed(1)} MB board JSON, 500 gallery entries`);

  const readyMs = [];
  const flushMs = [];
  let lastWrites = [];
  for (let r = 0; r < RUNS; r++) {
    const fake = createPageApi({ root }); // fresh scope each run, like a new process
    const progress = createBootProgress();
    globalThis.QLMBootProgress = progress;
    const store = createFileStore({ getApi: () => fake.page, localStorage: () => null, win: null, doc: null, flushDelay: 60000 });
    const t0 = performance.now();
    const ok = await store.ready({ wizard: false });
    progress.finish();
    const t1 = performance.now();
    if (!ok || progress.snapshot().pct !== 100) throw new Error('ready failed');
    if (store.stats().keys < BOARDS) throw new Error('boards missing: ' + store.stats().keys);
    readyMs.push(t1 - t0);

    // Edit one board, then time the flush.
    const key = 'qlm_ws_ws' + (r % BOARDS);
    const b = JSON.parse(store.storage().getItem(key));
    b.nodes[0].x += 1;
    b.nodes[0].data.text += ' edited';
    store.storage().setItem(key, JSON.stringify(b));
    store.storage().setItem('qlm_web_workspaces', store.storage().getItem('qlm_web_workspaces').replace('"rev":1', '"rev":2'));
    const writes = [];
    fake.faults = (op, p) => { if (op === 'writeTextFile' || op === 'writeFile') writes.push(path.relative(dataDir, p)); };
    const f0 = performance.now();
    const fok = await store.flush();
    const f1 = performance.now();
    fake.faults = null;
    if (!fok) throw new Error('flush failed');
    flushMs.push(f1 - f0);
    lastWrites = writes;
  }
  delete globalThis.QLMBootProgress;
  console.log(`[bench][file-store] cold ready + load to 100 %: median ${median(readyMs).toFixed(0)} ms (runs: ${readyMs.map((x) => x.toFixed(0)).join(', ')}; goal ≤ 2000 ms)`);
  console.log(`[bench][file-store] flush after editing one board: median ${median(flushMs).toFixed(1)} ms (runs: ${flushMs.map((x) => x.toFixed(1)).join(', ')}; goal ≤ 100 ms)`);
  console.log(`[bench][file-store] files written by that flush: ${lastWrites.join(', ')}`);
  fs.rmSync(root, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
