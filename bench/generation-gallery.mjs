#!/usr/bin/env node
// Gallery: archiving a 10-image run into a 20,000-entry index.
// Goal: ≤ 200 ms of page time (the index read, retention, sort and write,
// which run on the page thread; image downloads and thumbnails are I/O and
// run behind it).
import '../ui/gallery/outputs-store.js';
import '../ui/gallery/outputs.js';

const KEY = 'qlm_web_outputs';
const ok = (value) => ({ ok: true, value, degraded: false, error: null });

function backend(n) {
  const kv = new Map();
  const base = Date.now() - n * 1000;
  kv.set(KEY, JSON.stringify(Array.from({ length: n }, (_, i) => ({
    name: 'gen_' + (base + i) + '_' + i + '.png', url: 'https://img.example/' + i + '.png', size: 0, mtime: base + i * 50,
    w: 1024, h: 1024, label: 'prompt ' + i, idb: 'out_gen_' + (base + i) + '_' + i + '.png', origIdb: 'out_orig_gen_' + (base + i) + '_' + i + '.png', orig: 'ok',
  }))));
  const images = new Map();
  // the stored index is kept as JSON text, so every read parses and every write serialises, as the real stores do
  const local = { async get(k, d) { return ok(kv.has(k) ? JSON.parse(kv.get(k)) : d); }, async set(k, v) { kv.set(k, JSON.stringify(v)); return ok(true); } };
  const plainLocal = { get: (k, d) => (kv.has(k) ? JSON.parse(kv.get(k)) : d), set: (k, v) => { kv.set(k, JSON.stringify(v)); return true; } };
  const idb = { async get(k) { return ok(images.get(k) ?? null); }, async put(k, v) { images.set(k, v); return ok(true); }, async del(k) { images.delete(k); return ok(true); }, async keys() { return ok([...images.keys()]); } };
  return { kv, local, plainLocal, idb };
}

const items = Array.from({ length: 10 }, (_, i) => ({ ok: true, url: 'https://img.example/new' + i + '.png', width: 1024, height: 1024, label: 'run' }));
const times = [];
for (let r = 0; r < 12; r++) {
  const b = backend(20000);
  const g = globalThis.QLMGalleryOutputs.create({
    storeSettings: { local: b.local, indexedDb: b.idb }, local: b.plainLocal, images: b.idb,
    getConfig: () => ({ outputsRetention: { maxDays: 0, maxFiles: 0 } }),
    // thumbnails are network and image work behind the archive; keep them out of the page-time figure
    fetch: async () => { throw new Error('offline'); },
  });
  const t0 = performance.now();
  const names = await g.addOutputs(items, { awaitArchive: false });
  const ms = performance.now() - t0;
  if (names.length !== 10 || JSON.parse(b.kv.get(KEY)).length !== 20010) throw new Error('archive lost entries');
  if (r >= 2) times.push(ms);
}
times.sort((a, b) => a - b);
// the floor set by the stored form: one parse and one serialisation of the index
const floor = [];
for (let r = 0; r < 7; r++) {
  const b = backend(20000);
  const t0 = performance.now();
  JSON.stringify(JSON.parse(b.kv.get(KEY)));
  floor.push(performance.now() - t0);
}
floor.sort((a, b) => a - b);
console.log(`index size ${(backend(20000).kv.get(KEY).length / 1048576).toFixed(1)} MiB of JSON; one parse + one serialisation alone: median ${floor[3].toFixed(1)} ms`);
const med = times[Math.floor(times.length / 2)];
console.log(`gallery: 10 images into a 20,000-entry index — median ${med.toFixed(1)} ms, best ${times[0].toFixed(1)} ms, worst ${times[times.length - 1].toFixed(1)} ms`);
console.log(med <= 200 ? 'goal met (≤ 200 ms)' : 'GOAL MISSED');
