#!/usr/bin/env node
// The plugin file and data figures of bench/plugin-store.mjs in the real
// desktop host (under Xvfb, over the DevTools protocol), timed in the page:
// - pluginFiles.put of 1 MB into a plugin holding 60 files / 60 MiB
//   (goal ≤ 150 ms; the bytes are counted from the host's folder listing);
// - 100 overlapping patch calls on a 100 KB plugin document, in order
//   (goal ≤ 5 ms each; every write goes through a temporary file, the
//   host's synced write and a rename).
// Needs the built host: QLM_APP_BIN, else build/host-release/shell/orvelle.
// Usage: node bench/plugin-store-desktop.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startXvfb } from '../e2e/lib/desktop.mjs';

const MiB = 1048576;
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
const line = (label, r, goal) => console.log(`${label.padEnd(62)} median ${r.median.toFixed(2).padStart(7)} ms   worst ${r.worst.toFixed(2).padStart(7)} ms   (goal ≤ ${goal} ms)`);

console.log(`${new Date().toISOString()}  load: ${load()} (${os.cpus().length} cores)\n`);
const xvfb = await startXvfb();
const app = await startApp({ display: xvfb.display, name: 'bench-plugin-store' });
try {
  const dir = await app.storeReady();
  await app.waitFor('!!(window.QLMPluginData && QLMStorageFile.pluginFiles)');
  const files = path.join(dir, 'plugin-data', 'bench-kit', 'files');
  fs.mkdirSync(files, { recursive: true });
  for (let i = 0; i < 60; i++) fs.writeFileSync(path.join(files, 'f' + String(i).padStart(2, '0') + '.png'), Buffer.alloc(MiB, i));

  const put = await app.eval(`(async () => {
    const bytes = new Uint8Array(1000000).fill(7);
    bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 0);
    let bin = '';
    for (let i = 0; i < bytes.length; i += 32768) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    const url = 'data:image/png;base64,' + btoa(bin);
    const ms = [];
    for (let i = 0; i < 11; i++) {
      const t = performance.now();
      const r = await QLMStorageFile.pluginFiles.put('bench-kit', 'new' + i + '.png', url);
      ms.push(performance.now() - t);
      if (!r.ok) throw new Error(r.error);
      await QLMStorageFile.pluginFiles.remove('bench-kit', 'new' + i + '.png');
    }
    ms.shift();
    ms.sort((a, b) => a - b);
    return { median: ms[Math.floor(ms.length / 2)], worst: ms[ms.length - 1] };
  })()`, { timeoutMs: 120000 });
  line('pluginFiles.put 1 MB into 60 files / 60 MiB (real host)', put, 150);

  const patch = await app.eval(`(async () => {
    const per = [];
    for (let round = 0; round < 3; round++) {
      const s = QLMPluginData.create('bench-doc-' + round, { maxBytes: 4194304 });
      await s.write({ body: 'x'.repeat(102400), seq: [] });
      const t = performance.now();
      const ops = [];
      for (let i = 0; i < 100; i++) ops.push(s.patch((old) => ({ ...old, seq: old.seq.concat(i) })));
      const done = await Promise.all(ops);
      per.push((performance.now() - t) / 100);
      if (done[99].seq.join() !== Array.from({ length: 100 }, (_, i) => i).join()) throw new Error('out of order');
    }
    per.sort((a, b) => a - b);
    return { median: per[1], worst: per[2] };
  })()`, { timeoutMs: 300000 });
  line('100 overlapping patches, 100 KB document, per patch (real host)', patch, 5);
} finally {
  await app.stop();
  await xvfb.stop();
}
console.log(`\nload after: ${load()}`);
