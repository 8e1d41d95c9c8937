#!/usr/bin/env node
// Plugin data and files, page side. Goals:
// - pluginFiles.put of 1 MB into a plugin that already holds 60 files /
//   60 MiB ≤ 150 ms (the plugin's bytes are counted from the folder
//   listing, never by reading its files);
// - 100 overlapping patch calls on a 100 KB plugin document apply in order,
//   ≤ 5 ms each (desktop file store and browser key-value store);
// - the gallery facade's query over 20,000 entries with limit 500 ≤ 20 ms.
// The desktop figures run the file store over the shell's page API stand-in
// (test-fakes/page-api.js: real files in a temporary folder, node's fs in
// place of the host's file calls).
// Usage: node bench/plugin-store.mjs
import os from 'node:os';
import fs from 'node:fs';
import path from 'node:path';
import { createPageApi } from '../ui/test-fakes/page-api.js';
import { memoryStorage } from '../ui/test-fakes/memory-storage.js';
import '../ui/storage/file-store-codec.js';
import { createFileStore } from '../ui/storage/file-store.js';
import '../ui/storage/file-plugins.js';
import { QLMPluginData } from '../ui/plugins/plugin-data.js';
import '../ui/gallery/gallery-query.js';
import { QLMPluginGallery } from '../ui/plugins/plugin-facades.js';

const MiB = 1048576;
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const line = (label, r, goal) => console.log(`${label.padEnd(62)} median ${r.median.toFixed(2).padStart(7)} ms   worst ${r.worst.toFixed(2).padStart(7)} ms   (goal ≤ ${goal} ms)`);
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

console.log(`${new Date().toISOString()}  load: ${load()} (${os.cpus().length} cores), node ${process.version}\n`);

const fake = createPageApi();
fake.install();
const store = createFileStore({ getApi: () => fake.page, localStorage: () => memoryStorage(), flushDelay: 50 });
if (!(await store.ready({ wizard: false }))) throw new Error('file store did not start');
globalThis.QLMStorageFile = store;
const dataDir = path.join(fake.documents, 'Orvelle');

// ---- put of 1 MB into 60 files / 60 MiB
{
  const files = path.join(dataDir, 'plugin-data', 'bench-kit', 'files');
  fs.mkdirSync(files, { recursive: true });
  for (let i = 0; i < 60; i++) fs.writeFileSync(path.join(files, 'f' + String(i).padStart(2, '0') + '.png'), Buffer.alloc(MiB, i));
  const png = Buffer.alloc(1000000, 7);
  png.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 0);
  const url = 'data:image/png;base64,' + png.toString('base64');
  const ms = [];
  for (let i = 0; i < 21; i++) {
    const name = 'new' + i + '.png';
    const t = performance.now();
    const r = await store.pluginFiles.put('bench-kit', name, url);
    ms.push(performance.now() - t);
    if (!r.ok) throw new Error('put failed: ' + r.error);
    fs.rmSync(path.join(files, name));
  }
  ms.shift(); // the first call warms the codec
  line('pluginFiles.put 1 MB into 60 files / 60 MiB (desktop store)', { median: median(ms), worst: Math.max(...ms) }, 150);
  const st = await store.pluginFiles.stat('bench-kit');
  if (st.count !== 60 || st.bytes !== 60 * MiB) throw new Error('unexpected stat ' + JSON.stringify([st.count, st.bytes]));
}

// ---- 100 overlapping patches on a 100 KB document
async function patches(label, make) {
  const runs = [];
  let worstEach = 0;
  for (let round = 0; round < 5; round++) {
    const s = make(round);
    await s.write({ body: 'x'.repeat(100 * 1024), seq: [] });
    const t = performance.now();
    const ops = [];
    for (let i = 0; i < 100; i++) ops.push(s.patch((old) => ({ ...old, seq: old.seq.concat(i) })));
    const done = await Promise.all(ops);
    const total = performance.now() - t;
    const last = done[99].seq;
    if (last.length !== 100 || last.some((v, i) => v !== i)) throw new Error('patches out of order');
    runs.push(total / 100);
    worstEach = Math.max(worstEach, total / 100);
  }
  line(label, { median: median(runs), worst: worstEach }, 5);
}
await patches('100 overlapping patches, 100 KB document, per patch (desktop)', (r) => QLMPluginData.create('bench-doc-' + r, { maxBytes: 4 * MiB }));

delete globalThis.QLMStorageFile;
const kv = memoryStorage();
globalThis.QLMStorageKeyAccess = { pageStorage: () => kv };
await patches('100 overlapping patches, 100 KB document, per patch (browser kv)', (r) => QLMPluginData.create('bench-kv-' + r, { maxBytes: 4 * MiB }));

// ---- gallery query, 20,000 entries, limit 500
{
  const now = Date.now();
  const entries = Array.from({ length: 20000 }, (_, i) => ({
    name: 'gen_' + (now - i * 60000) + '_' + i + '.png', label: 'label ' + (i % 97), mtime: now - ((i * 7919) % 20000) * 60000,
    w: 1024, h: 768 + (i % 3) * 128, idb: 'out_gen_' + i, origIdb: i % 2 ? 'out_orig_' + i : undefined,
  }));
  const ms = [];
  for (let i = 0; i < 5; i++) QLMPluginGallery.query(entries, { limit: 500 });
  for (let i = 0; i < 50; i++) {
    const t = performance.now();
    const r = QLMPluginGallery.query(entries, { limit: 500 });
    ms.push(performance.now() - t);
    if (r.items.length !== 500 || r.total !== 20000) throw new Error('bad query answer');
  }
  line('gallery facade query, 20,000 entries, limit 500', { median: median(ms), worst: Math.max(...ms) }, 20);
}

console.log(`\nload after: ${load()}`);
await store.flush();
fake.uninstall();
fake.cleanup();
