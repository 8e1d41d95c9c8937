#!/usr/bin/env node
// File store benchmark in the real desktop host (under Xvfb, over the
// DevTools protocol): the same 100-board data directory as
// bench/file-store.mjs, read through the host's page API.
//  1. from answering the first-start dialog ("用默认目录") until the store
//     reports its last start-up phase (grant, folders, data.json, boards,
//     library, first flush; goal ≤ 2 s);
//  2. the flush after editing one board (goal ≤ 100 ms), timed in the page.
// Needs the built host: QLM_APP_BIN, else the release build the end-to-end
// helper starts (build/host-release/shell/orvelle).
// Usage: node bench/file-store-desktop.mjs [--runs=N]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startXvfb } from '../e2e/lib/desktop.mjs';
import { makeDataDir, BOARDS } from './file-store-data.mjs';

const RUNS = Number((process.argv.find((a) => a.startsWith('--runs=')) || '--runs=3').split('=')[1]) || 3;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function main() {
  const xvfb = await startXvfb();
  const readyMs = [];
  const flushMs = [];
  let info = null;
  try {
    for (let r = 0; r < RUNS; r++) {
      const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-home-'));
      const dataDir = path.join(home, 'Documents', 'Orvelle');
      info = makeDataDir(dataDir);
      const app = await startApp({ home, display: xvfb.display, name: 'bench-file-store' });
      try {
        await app.waitFor(`!!document.querySelector('.qlm-first-start')`, { timeoutMs: 30000 });
        // Timed in the page: click, then poll the progress bar each frame.
        const ms = await app.eval(`new Promise((resolve) => {
          const t0 = performance.now();
          document.querySelectorAll('.qlm-first-start button')[1].click();
          const tick = () => {
            const s = window.QLMBootProgress && QLMBootProgress.snapshot();
            if (window.QLMStorageFile.isReady() && s && s.pct >= 96) resolve(performance.now() - t0);
            else setTimeout(tick, 2);
          };
          tick();
        })`, { timeoutMs: 60000 });
        readyMs.push(ms);
        const keys = await app.eval('QLMStorageFile.stats().keys');
        if (keys < BOARDS) throw new Error('boards missing: ' + keys);
        const f = await app.eval(`(async () => {
          await QLMStorageFile.flushAll();
          const s = QLMStorageFile.storage();
          const b = JSON.parse(s.getItem('qlm_ws_ws${r}'));
          b.nodes[0].x += 1;
          s.setItem('qlm_ws_ws${r}', JSON.stringify(b));
          const t0 = performance.now();
          const ok = await QLMStorageFile.flush();
          return { ok, ms: performance.now() - t0 };
        })()`, { timeoutMs: 60000 });
        if (!f.ok) throw new Error('flush failed');
        flushMs.push(f.ms);
      } finally {
        await app.stop({ how: 'kill', keepHome: false });
        fs.rmSync(home, { recursive: true, force: true });
      }
    }
  } finally {
    await xvfb.stop();
  }
  console.log(`[bench][file-store-desktop] data directory: ${BOARDS} boards, ${info.nodes} nodes, ${(info.bytes / 1048576).toFixed(1)} MB board JSON, 500 gallery entries`);
  console.log(`[bench][file-store-desktop] ready + load to the last start-up phase: median ${median(readyMs).toFixed(0)} ms (runs: ${readyMs.map((x) => x.toFixed(0)).join(', ')}; goal ≤ 2000 ms)`);
  console.log(`[bench][file-store-desktop] flush after editing one board: median ${median(flushMs).toFixed(1)} ms (runs: ${flushMs.map((x) => x.toFixed(1)).join(', ')}; goal ≤ 100 ms)`);
}

main().catch((e) => { console.error(e); process.exit(1); });
