#!/usr/bin/env node
// Data directory upkeep in the real desktop host (under Xvfb, over the
// DevTools protocol), timed in the page. The data directory: 100 boards
// (about 30 MB of board JSON, bench/file-store-data.mjs) and 20,000 image
// files (canvas 9,000 assets; gallery 500 assets + 2,500 others; thumbs 500
// asset files + 4,500 "_768" display thumbnails of 80 KiB; legacy 3,000),
// every one-time marker present.
//  1. upkeep a start runs with every marker present (rename, recovery,
//     gallery check, flat-file move, deferred steps with the trash
//     rotation): goal ≤ 50 ms;
//  2. gcImages dry run: goal ≤ 3 s;
//  3. maintain over the 5,000 thumbnails (budget 300 MiB): goal ≤ 2 s.
// Needs the built host (QLM_APP_BIN, else build/host-release/shell/orvelle).
// Usage: node bench/upkeep-desktop.mjs [--runs=N]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startXvfb } from '../e2e/lib/desktop.mjs';
import { makeDataDir, BOARDS } from './file-store-data.mjs';

const RUNS = Number((process.argv.find((a) => a.startsWith('--runs=')) || '--runs=3').split('=')[1]) || 3;
const MARKERS = ['canvases-fixed.flag', 'recovered-from-browser.flag', 'migrated.flag', 'gallery-thumbs.flag',
  'gallery-data-stripped.flag', 'display-thumbs-reset-v1.flag', 'migrated-v2.flag'];

function median(xs) { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; }
const hex = (n) => n.toString(16).padStart(16, '0');

function layout(dir) {
  const info = makeDataDir(dir);
  const data = JSON.parse(fs.readFileSync(path.join(dir, 'data.json'), 'utf8'));
  const put = (rel, bytes = 64) => {
    const fd = fs.openSync(path.join(dir, rel), 'w');
    fs.ftruncateSync(fd, bytes);
    fs.closeSync(fd);
  };
  for (const sub of ['canvas', 'gallery', 'thumbs', 'legacy']) fs.mkdirSync(path.join(dir, 'images', sub), { recursive: true });
  let files = 0;
  for (let i = 0; i < 9000; i++) {
    const f = 'images/canvas/' + hex(0x100000 + i) + '.png';
    put(f);
    data.assets['imgblob_' + i] = { f, k: 'blob', m: 'image/png' };
    files += 1;
  }
  // The gallery's 500 originals and 500 display copies are in the asset table already.
  for (const a of Object.values(data.assets)) if (a.f.startsWith('images/gallery/') || a.f.startsWith('images/thumbs/')) { put(a.f); files += 1; }
  for (let i = 0; i < 2500; i++) { put('images/gallery/' + hex(0x200000 + i) + '.png'); files += 1; }
  const now = Date.now() / 1000;
  for (let i = 0; i < 4500; i++) {
    const rel = 'images/thumbs/' + hex(0x300000 + i) + '_768.webp';
    put(rel, 81920);
    fs.utimesSync(path.join(dir, rel), now - i * 60, now - i * 60);
    files += 1;
  }
  for (let i = 0; i < 3000; i++) { put('images/legacy/' + hex(0x400000 + i) + '.png'); files += 1; }
  fs.writeFileSync(path.join(dir, 'data.json'), JSON.stringify(data));
  for (const m of MARKERS) fs.writeFileSync(path.join(dir, m), '1');
  fs.mkdirSync(path.join(dir, 'trash'), { recursive: true });
  return { ...info, files };
}

async function main() {
  const xvfb = await startXvfb();
  const startMs = [];
  const gcMs = [];
  const maintainMs = [];
  let info = null;
  let gc = null;
  let kept = null;
  try {
    for (let r = 0; r < RUNS; r++) {
      const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-upkeep-'));
      info = layout(path.join(home, 'Documents', 'Orvelle'));
      const app = await startApp({ home, display: xvfb.display, name: 'bench-upkeep' });
      try {
        await app.storeReady({ timeoutMs: 120000 });
        await app.eval('QLMStorageFile.flushAll()', { timeoutMs: 60000 });
        const start = await app.eval(`(async () => {
          const U = QLMStorageFileUpkeep; const I = QLMStorageFile.__internals;
          const t0 = performance.now();
          await U.renameBoardFiles(I);
          await U.recoverFromBrowser(I);
          await U.rebuildGallery(I);
          await U.moveFlatImages(I);
          await U.deferred(I);
          return performance.now() - t0;
        })()`, { timeoutMs: 60000 });
        startMs.push(start);
        const g = await app.eval(`(async () => {
          const t0 = performance.now();
          const r = await QLMStorageFile.gcImages({ dryRun: true });
          return { ms: performance.now() - t0, r };
        })()`, { timeoutMs: 120000 });
        gcMs.push(g.ms);
        gc = g.r;
        const m = await app.eval(`(async () => {
          const t0 = performance.now();
          const r = await QLMStorageFile.maintain({ maxMB: 300, keep: [] });
          return { ms: performance.now() - t0, r };
        })()`, { timeoutMs: 120000 });
        maintainMs.push(m.ms);
        kept = m.r;
      } finally {
        await app.stop({ how: 'kill', keepHome: false });
        fs.rmSync(home, { recursive: true, force: true });
      }
    }
  } finally {
    await xvfb.stop();
  }
  const load = os.loadavg().map((x) => x.toFixed(2)).join(', ');
  console.log(`[bench][upkeep-desktop] data directory: ${BOARDS} boards (${(info.bytes / 1048576).toFixed(1)} MB), ${info.files} image files; load average ${load}`);
  console.log(`[bench][upkeep-desktop] upkeep of a start, every marker present: median ${median(startMs).toFixed(1)} ms (runs: ${startMs.map((x) => x.toFixed(1)).join(', ')}; goal ≤ 50 ms)`);
  console.log(`[bench][upkeep-desktop] gcImages dry run: median ${median(gcMs).toFixed(0)} ms (runs: ${gcMs.map((x) => x.toFixed(0)).join(', ')}; goal ≤ 3000 ms) → ${JSON.stringify(gc)}`);
  console.log(`[bench][upkeep-desktop] maintain over 5,000 thumbnails: median ${median(maintainMs).toFixed(0)} ms (runs: ${maintainMs.map((x) => x.toFixed(0)).join(', ')}; goal ≤ 2000 ms) → ${JSON.stringify(kept)}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
