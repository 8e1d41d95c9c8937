#!/usr/bin/env node
// Blob store figure in Chromium: put then get of 1,000 distinct 200 KB images
// through the page's own blob store over the browser runtime's indexed
// database (the same path a browser-edition board save takes). Reports images
// per second for each phase.
// Usage: npm run build && node bench/services-blobstore.mjs
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../e2e/lib/serve.mjs';
import { launchBrowser } from '../e2e/lib/browser.mjs';

const COUNT = Number(process.env.QLM_BENCH_COUNT) || 1000;
const SIZE = 200 * 1024;

async function main() {
  if (!fs.existsSync(path.join(WEB_DIR, 'index.html'))) throw new Error('run "npm run build" first');
  const server = await serveStatic();
  const b = await launchBrowser();
  try {
    await b.page.goto(server.url + 'index.html');
    await b.page.waitForFunction(() => !!globalThis.QLMImageBlobStore, null, { timeout: 30000 });
    const res = await b.page.evaluate(async ({ COUNT, SIZE }) => {
      const runtime = globalThis.QLMStorageRuntime;
      const idb = runtime && runtime.indexedDb && typeof runtime.indexedDb.put === 'function' ? runtime.indexedDb : null;
      if (!idb) return { error: 'no browser runtime value store' };
      // Distinct images: random bytes with the index written in front.
      const blobs = [];
      for (let i = 0; i < COUNT; i += 1) {
        const bytes = new Uint8Array(SIZE);
        for (let off = 0; off < SIZE; off += 65536) crypto.getRandomValues(bytes.subarray(off, Math.min(SIZE, off + 65536)));
        new DataView(bytes.buffer).setUint32(0, i);
        blobs.push(new Blob([bytes], { type: 'image/png' }));
      }
      const writer = globalThis.QLMImageBlobStore.create({ idb, blobCacheMax: 0 });
      const keys = [];
      const t0 = performance.now();
      for (const blob of blobs) {
        const r = await writer.put(blob);
        if (!r.ok) return { error: 'put failed: ' + r.error };
        keys.push(r.key);
      }
      const putMs = performance.now() - t0;
      const reader = globalThis.QLMImageBlobStore.create({ idb, blobCacheMax: 0 });
      const t1 = performance.now();
      let bytesRead = 0;
      for (const key of keys) {
        const blob = await reader.getBlob(key);
        if (!blob) return { error: 'get missed ' + key };
        bytesRead += blob.size;
      }
      const getMs = performance.now() - t1;
      const t2 = performance.now();
      await Promise.all(keys.map((k) => reader.getBlob(k)));
      const getParMs = performance.now() - t2;
      // Baseline: the same writes straight into the value store, and the
      // hashing alone, to show where the put time goes.
      const t3 = performance.now();
      for (let i = 0; i < blobs.length; i += 1) await idb.put('bench_raw_' + i, blobs[i]);
      const rawPutMs = performance.now() - t3;
      const t4 = performance.now();
      for (let i = 0; i < blobs.length; i += 1) await idb.get('bench_missing_' + i);
      const missMs = performance.now() - t4;
      for (let i = 0; i < blobs.length; i += 1) await idb.del('bench_raw_' + i);
      for (const k of keys) await idb.del(k);
      return { putMs, getMs, getParMs, rawPutMs, missMs, bytesRead, distinct: new Set(keys).size, ua: navigator.userAgent };
    }, { COUNT, SIZE });
    if (res.error) throw new Error(res.error);
    const rate = (ms) => (COUNT / (ms / 1000)).toFixed(0);
    console.log(res.ua);
    console.log(`images: ${COUNT} distinct (${res.distinct} keys) × ${SIZE / 1024} KB`);
    console.log(`put (hash + collision check + IndexedDB write): ${res.putMs.toFixed(0)} ms → ${rate(res.putMs)} images/s`);
    console.log(`  baseline: value-store put alone:             ${res.rawPutMs.toFixed(0)} ms → ${rate(res.rawPutMs)} images/s`);
    console.log(`  baseline: value-store get of a missing key:  ${res.missMs.toFixed(0)} ms → ${rate(res.missMs)} look-ups/s`);
    console.log(`get, one after another:                        ${res.getMs.toFixed(0)} ms → ${rate(res.getMs)} images/s`);
    console.log(`get, all at once (read queue of 4):            ${res.getParMs.toFixed(0)} ms → ${rate(res.getParMs)} images/s`);
  } finally {
    await b.close();
    await server.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
