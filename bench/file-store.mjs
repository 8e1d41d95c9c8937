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
import { makeDataDir, BOARDS } from './file-store-data.mjs';

const RUNS = Number((process.argv.find((a) => a.startsWith('--runs=')) || '--runs=5').split('=')[1]) || 5;
function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function main() {
  const root = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'qlm-bench-fs-'));
  const first = createPageApi({ root });
  const dataDir = path.join(first.documents, 'Orvelle');
  const { bytes, nodes } = makeDataDir(dataDir);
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
