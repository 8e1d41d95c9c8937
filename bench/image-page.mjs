#!/usr/bin/env node
// Page-side image work that runs on the page thread at every render or
// keystroke. Goals: the gallery query (filter, sort, cut, columns) over
// 10,000 entries ≤ 15 ms; the display source of 1,000 cards whose
// thumbnails are cached ≤ 5 ms (every render asks for each card).
// Usage: node bench/image-page.mjs
import os from 'node:os';
import { QLMGalleryQuery as Q } from '../ui/gallery/gallery-query.js';
import { QLMImageThumbPick, rawKeyOf } from '../ui/images/display-thumbs.js';

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
function time(fn, rounds) {
  for (let i = 0; i < 5; i++) fn(); // warm
  const ms = [];
  for (let i = 0; i < rounds; i++) { const t = performance.now(); fn(); ms.push(performance.now() - t); }
  return { median: median(ms), worst: Math.max(...ms) };
}
const line = (label, r, goal) => console.log(`${label.padEnd(58)} median ${r.median.toFixed(2).padStart(7)} ms   worst ${r.worst.toFixed(2).padStart(7)} ms   (goal ≤ ${goal} ms)`);

console.log(`${new Date().toISOString()}  load: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')} (${os.cpus().length} cores), node ${process.version}\n`);

// ---- gallery query over 10,000 entries
const now = Date.now();
const words = ['cat', 'dog', 'harbour at dusk', 'portrait', 'Neon City', 'forest', 'CAT on a roof', 'still life'];
const entries = Array.from({ length: 10000 }, (_, i) => ({
  name: 'gen_' + (now - i * 60000) + '_' + i + '.png', label: words[i % words.length] + ' ' + i,
  mtime: now - i * 60000, w: 1024 + (i % 5) * 128, h: 1024 - (i % 3) * 128, idb: 'out_gen_' + i,
}));
// stored order is not time order (imports, merged indexes): shuffle, fixed seed
for (let i = entries.length - 1, seed = 7; i > 0; i--) {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  const j = seed % (i + 1);
  [entries[i], entries[j]] = [entries[j], entries[i]];
}
line('queryOutputs, 10,000 entries, no filter, 60 shown', time(() => Q.queryOutputs(entries, { now, limit: 60, width: 1000, tile: 130 }), 100), 15);
line('queryOutputs, 10,000 entries, " cat " + 7 days, 60 shown', time(() => Q.queryOutputs(entries, { query: ' cat ', range: '7d', now, limit: 60, width: 1000, tile: 130 }), 100), 15);
line('queryOutputs, 10,000 entries, all shown', time(() => Q.queryOutputs(entries, { now, limit: 10000, width: 1000, tile: 130 }), 50), 15);

// ---- display sources of 1,000 cached cards
// A third blob references, a third file addresses, a third data URLs
// (long texts: their key hashes the whole text, once).
const LONG = process.argv.includes("--long");
const cache = new Map();
const smallCache = new Map();
const cards = [];
for (let i = 0; i < 1000; i++) {
  let src;
  if (i % 3 === 0) src = { __blob: 'imgblob_' + i.toString(16).padStart(8, '0') + '_1' };
  else if (i % 3 === 1) src = 'orvelle-file:///home/u/Documents/Orvelle/images/blobs/' + i.toString(16).padStart(16, '0') + '.png';
  else src = LONG ? "data:image/jpeg;base64," + Buffer.alloc(90000 + i, i & 255).toString("base64") : "data:image/png;base64," + Buffer.alloc(2100 + i, i & 255).toString("base64");
  cards.push(src);
}
let queued = 0;
const picker = QLMImageThumbPick.create({
  cache, max: 512, smallCache, smallMax: 256,
  queue: () => { queued += 1; return true; }, smallQueue: () => { queued += 1; return true; },
  refKeyOf: (v) => (v && v.__blob ? 'b:' + v.__blob : ''), rawKeyOf,
  resolveImg: (v) => (v && v.__blob ? 'blob:orvelle://app/' + v.__blob : v),
});
for (const src of cards) {
  const k = picker.keyOf(src);
  cache.set(k, 'blob:orvelle://app/t512-' + k.length);
  smallCache.set(k, 'blob:orvelle://app/t256-' + k.length);
}
globalThis.devicePixelRatio = 1.5;
line('srcForNode, 1,000 cached cards at zoom 1 (512 cache)', time(() => { for (const c of cards) picker.srcForNode(c, 320, 1); }, 200), 5);
line('srcForNode, 1,000 cached cards at zoom 0.4 (256 cache)', time(() => { for (const c of cards) picker.srcForNode(c, 320, 0.4); }, 200), 5);
if (queued) throw new Error('a cached card was queued again');
console.log(`\nload at the end: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
