#!/usr/bin/env node
// The archive module in the desktop engine (the real host under Xvfb, over
// the DevTools protocol), timed in the page:
//  1. reading every entry of a 10 MiB, 200-entry archive made by zip -9:
//     goal ≤ 500 ms;
//  2. refusing a 1 KiB-declared entry that inflates to 1 GiB: goal ≤ 200 ms
//     and ≤ 32 MiB extra memory (the renderer's resident memory, sampled
//     every few milliseconds while it runs, above its level before);
//  3. writing 200 Blobs of 2 MiB into a stored archive: goal ≤ 10 s, heap
//     growth ≤ 64 MiB (the JavaScript heap after, against before).
// Needs the built host (QLM_APP_BIN, else build/host-release/shell/orvelle).
// Usage: node e2e/lib/run-lock.mjs node bench/zip-desktop.mjs [--runs=N]
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startXvfb } from '../e2e/lib/desktop.mjs';
import { bombZip } from '../ui/test-fakes/zip-fixtures.js';

const RUNS = Number((process.argv.find((a) => a.startsWith('--runs=')) || '--runs=3').split('=')[1]) || 3;
const MIB = 1048576;

function median(xs) { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; }

// Resident memory (KiB) of the app's renderer processes.
function rendererPids(rootPid) {
  const kids = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync('/proc/' + d + '/stat', 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (p) => {
    for (const c of kids.get(p) || []) {
      try { if (fs.readFileSync('/proc/' + c + '/cmdline', 'utf8').includes('--type=renderer')) out.push(c); } catch { /* gone */ }
      walk(c);
    }
  };
  walk(rootPid);
  return out;
}
function rssKiB(pids) {
  let sum = 0;
  for (const p of pids) {
    try { sum += Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/' + p + '/status', 'utf8'))[1]); } catch { /* gone */ }
  }
  return sum;
}

function makeArchive(dir) {
  const src = path.join(dir, 'src');
  fs.mkdirSync(src, { recursive: true });
  const names = [];
  const words = Buffer.from('提示词 prompt text for a board node, '.repeat(2000));
  for (let i = 0; i < 200; i++) {
    // Half noise, half text: deflated to about half, so the archive is about 10 MiB.
    const b = Buffer.concat([crypto.randomBytes(51200), words.subarray(i * 7, i * 7 + 51200)]);
    const name = 'images/img' + String(i).padStart(3, '0') + '.png';
    fs.mkdirSync(path.join(src, 'images'), { recursive: true });
    fs.writeFileSync(path.join(src, name), b);
    names.push(name);
  }
  const file = path.join(dir, 'bench.zip');
  execFileSync('zip', ['-9', '-q', file, ...names], { cwd: src });
  fs.rmSync(src, { recursive: true, force: true });
  return file;
}

async function main() {
  const xvfb = await startXvfb();
  const readMs = [];
  const bombMs = [];
  const bombExtra = [];
  const writeMs = [];
  const heapGrowth = [];
  let archiveBytes = 0;
  try {
    for (let r = 0; r < RUNS; r++) {
      const app = await startApp({ display: xvfb.display, name: 'bench-zip' });
      try {
        const dir = await app.storeReady({ timeoutMs: 120000 });
        const archive = makeArchive(dir);
        archiveBytes = fs.statSync(archive).size;
        fs.writeFileSync(path.join(dir, 'bomb.zip'), await bombZip(1024));
        await app.eval(`(async () => {
          const read = async (n) => new Blob([await __ORVELLE__.fs.readFile(QLMStorageFile.dir() + '/' + n)]);
          window.__benchZip = await read('bench.zip');
          window.__benchBomb = await read('bomb.zip');
          return true;
        })()`, { timeoutMs: 60000 });

        readMs.push(await app.eval(`(async () => {
          const t0 = performance.now();
          const zip = await QLMStorageZip.wOpenZipBlob(window.__benchZip);
          let n = 0;
          for (const f of Object.values(zip.files)) n += (await f.async('bytes')).length;
          if (n !== 200 * 102400) throw new Error('read ' + n);
          return performance.now() - t0;
        })()`, { timeoutMs: 60000 }));

        const pids = rendererPids(app.proc.pid);
        await app.client.HeapProfiler.collectGarbage().catch(() => {});
        const before = rssKiB(pids);
        let peak = before;
        let sampling = true;
        const sampler = (async () => { while (sampling) { peak = Math.max(peak, rssKiB(pids)); await new Promise((res) => setTimeout(res, 2)); } })();
        const bomb = await app.eval(`(async () => {
          const zip = await QLMStorageZip.wOpenZipBlob(window.__benchBomb);
          const t0 = performance.now();
          let text = 'read';
          try { await zip.file('bomb.bin').async('bytes'); } catch (e) { text = e.message; }
          return { ms: performance.now() - t0, text };
        })()`, { timeoutMs: 60000 });
        sampling = false;
        await sampler;
        if (bomb.text !== 'ZIP 条目大小与目录不符：bomb.bin') throw new Error('bomb: ' + bomb.text);
        bombMs.push(bomb.ms);
        bombExtra.push((peak - before) / 1024);

        // The Blobs are made before the clock starts, each from one buffer
        // (a Blob of many small parts costs the engine a transfer per part).
        await app.eval(`(async () => {
          const blobs = [];
          const bytes = new Uint8Array(2 * 1048576);
          for (let i = 0; i < 200; i++) {
            for (let j = 0; j < bytes.length; j += 65536) crypto.getRandomValues(bytes.subarray(j, j + 65536));
            blobs.push(new Blob([bytes], { type: 'image/png' }));
          }
          await blobs[0].arrayBuffer();
          window.__benchBlobs = blobs;
          return true;
        })()`, { timeoutMs: 600000 });
        await app.client.HeapProfiler.collectGarbage().catch(() => {});
        const h0 = (await app.client.Runtime.getHeapUsage()).usedSize;
        const w = await app.eval(`(async () => {
          const blobs = window.__benchBlobs;
          const t0 = performance.now();
          const z = QLMStorageZip.wCreateStoreZip();
          for (let i = 0; i < blobs.length; i++) await z.add('images/' + i + '.png', blobs[i]);
          window.__benchOut = await z.generate();
          return { ms: performance.now() - t0, size: window.__benchOut.size };
        })()`, { timeoutMs: 600000 });
        await app.client.HeapProfiler.collectGarbage().catch(() => {});
        const h1 = (await app.client.Runtime.getHeapUsage()).usedSize;
        writeMs.push(w.ms);
        heapGrowth.push((h1 - h0) / MIB);
      } finally {
        await app.stop({ how: 'kill' });
      }
    }
  } finally {
    await xvfb.stop();
  }
  const load = os.loadavg().map((x) => x.toFixed(2)).join(', ');
  const fmt = (xs, d = 0) => xs.map((x) => x.toFixed(d)).join(', ');
  console.log(`[bench][zip-desktop] load average ${load}`);
  console.log(`[bench][zip-desktop] read ${(archiveBytes / MIB).toFixed(1)} MiB, 200-entry zip -9 archive: median ${median(readMs).toFixed(0)} ms (runs: ${fmt(readMs)}; goal ≤ 500 ms)`);
  console.log(`[bench][zip-desktop] 1 GiB bomb refused: median ${median(bombMs).toFixed(1)} ms (runs: ${fmt(bombMs, 1)}; goal ≤ 200 ms), renderer memory above its level before: max ${Math.max(...bombExtra).toFixed(1)} MiB (runs: ${fmt(bombExtra, 1)}; goal ≤ 32 MiB)`);
  console.log(`[bench][zip-desktop] 200 × 2 MiB Blobs written: median ${median(writeMs).toFixed(0)} ms (runs: ${fmt(writeMs)}; goal ≤ 10000 ms), heap growth max ${Math.max(...heapGrowth).toFixed(1)} MiB (runs: ${fmt(heapGrowth, 1)}; goal ≤ 64 MiB)`);
}

main().catch((e) => { console.error(e); process.exit(1); });
