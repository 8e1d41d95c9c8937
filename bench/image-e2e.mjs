#!/usr/bin/env node
// The image pipeline in the real desktop host (under Xvfb, over the DevTools
// protocol), timed in the page:
//  1. 200 distinct 12 MP photo-like JPEGs → 512 px display thumbnails
//     through the file store's limiter (goal ≥ 10 per second);
//  2. importing a 4000×3000 JPEG (goal ≤ 1.5 s, no task over 50 ms);
//  3. hydrating 60 gallery entries (goal ≤ 500 ms);
//  4. unloading and reloading a 2,000-node board with 300 pictures (goal: no
//     task over 50 ms);
//  5. live thumbnail URLs after 3,000 thumbnails (goal ≤ 1,100);
//  6. a 200-picture board reopened after a restart of the program: every
//     thumbnail shown (goal ≤ 1 s) with no img_thumbs call. The canvas
//     mounts only the cards in view: "shown" is every picture's thumbnail
//     ready in memory (what a card scrolled into view shows at once) and
//     every mounted card showing a decoded thumbnail.
// Needs the built host (QLM_APP_BIN, else build/host-release/shell/orvelle).
// Usage: node bench/image-e2e.mjs [--only=2,6]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import { startXvfb } from '../e2e/lib/desktop.mjs';
import { openDesktopApp } from '../e2e/lib/app-page.mjs';
import { DRAW_SOURCE } from '../e2e/lib/image-page-cases.mjs';

const ONLY = (process.argv.find((a) => a.startsWith('--only=')) || '').slice(7).split(',').filter(Boolean).map(Number);
const want = (n) => !ONLY.length || ONLY.includes(n);
const load = () => { try { return execFileSync('uptime').toString().trim(); } catch { return os.loadavg().join(' '); } };
const line = (label, value, goal, pass) => console.log(`${label.padEnd(64)} ${String(value).padStart(14)}   (goal ${goal}) ${pass ? 'ok' : 'NOT MET'}`);

// Page side: a photo-like picture (smooth colour fields plus grain) as a JPEG
// data URL, and a long-task recorder.
const PAGE_SOURCE = DRAW_SOURCE + `
async function qlmPhoto(w, h, seed) {
  const small = new OffscreenCanvas(64, 48);
  const sx = small.getContext('2d');
  const id = sx.createImageData(64, 48);
  let s = seed >>> 0;
  for (let i = 0; i < id.data.length; i += 4) {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    id.data[i] = s & 255; id.data[i + 1] = (s >> 8) & 255; id.data[i + 2] = (s >> 16) & 255; id.data[i + 3] = 255;
  }
  sx.putImageData(id, 0, 0);
  const c = new OffscreenCanvas(w, h);
  const x = c.getContext('2d');
  x.imageSmoothingQuality = 'high';
  x.drawImage(small, 0, 0, w, h);
  const tile = x.createImageData(256, 256);
  for (let i = 0; i < tile.data.length; i += 4) {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    const v = (s >> 24) & 31;
    tile.data[i] = v; tile.data[i + 1] = v; tile.data[i + 2] = v; tile.data[i + 3] = 40;
  }
  const grain = new OffscreenCanvas(256, 256);
  grain.getContext('2d').putImageData(tile, 0, 0);
  x.fillStyle = x.createPattern(grain, 'repeat');
  x.fillRect(0, 0, w, h);
  const blob = await c.convertToBlob({ type: 'image/jpeg', quality: 0.9 });
  return await new Promise((r) => { const f = new FileReader(); f.onload = () => r(f.result); f.readAsDataURL(blob); });
}
function qlmThumbState(n) {
  const R = globalThis.QLMImageRefs;
  const T = globalThis.QLMImageThumbs;
  const nodes = globalThis.QLMMainScreen.current().refs.nodes;
  const missing = [];
  let mounted = 0;
  for (let i = 0; i < n; i++) {
    const node = nodes.find((x) => x.id === 'q' + i);
    const own = node ? R.wResolveImg(node.data.data) : '';
    const thumb = node ? T.wImgSrcForNode(node.data.data, 300) : '';
    const card = document.querySelector('.qlm-node[data-node-id="q' + i + '"]');
    const im = card && card.querySelector('img');
    if (card) mounted++;
    const cardOk = !card || (im && im.complete && im.naturalWidth > 0 && im.src !== own);
    if (!node || !thumb || thumb === own || !cardOk) missing.push({ id: 'q' + i, thumb: String(thumb).slice(0, 40), own: String(own).slice(0, 40), img: im ? String(im.src).slice(0, 40) + ' w=' + im.naturalWidth : null });
  }
  return { all: missing.length === 0, n: missing.length, missing: missing.slice(0, 3), mounted };
}
function qlmLongTasks() {
  const seen = [];
  let obs = null;
  try { obs = new PerformanceObserver((l) => { for (const e of l.getEntries()) seen.push(e.duration); }); obs.observe({ entryTypes: ['longtask'] }); } catch { obs = null; }
  return { stop: () => { if (obs) { obs.takeRecords().forEach((e) => seen.push(e.duration)); obs.disconnect(); } return { n: seen.length, max: seen.length ? Math.max(...seen) : 0, supported: !!obs }; } };
}`;
const install = (ms) => ms.ev((src) => { (0, eval)(src + '; Object.assign(globalThis, { qlmDraw, qlmProbe, qlmPhoto, qlmLongTasks, qlmThumbState });'); return true; }, PAGE_SOURCE);

// A JPEG comment segment after the start marker: the same picture, other bytes.
function withComment(jpeg, text) {
  const body = Buffer.from(text);
  const seg = Buffer.alloc(4 + body.length);
  seg.writeUInt16BE(0xfffe, 0);
  seg.writeUInt16BE(2 + body.length, 2);
  body.copy(seg, 4);
  return Buffer.concat([jpeg.subarray(0, 2), seg, jpeg.subarray(2)]);
}

async function main() {
  console.log(new Date().toISOString() + '  ' + load());
  const xvfb = await startXvfb();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-img-'));
  let ms = null;
  try {
    ms = await openDesktopApp({ display: xvfb.display, name: 'bench-images', home });
    const dir = ms.dataDir;
    await install(ms);

    if (want(1)) {
    // 1. 200 distinct 12 MP JPEGs → 512 px thumbnails through the limiter
    const photoUrl = await ms.ev(() => globalThis.qlmPhoto(4000, 3000, 11));
    const photo = Buffer.from(photoUrl.slice(photoUrl.indexOf(',') + 1), 'base64');
    const src = path.join(dir, 'bench-src');
    fs.mkdirSync(src, { recursive: true });
    const files = [];
    for (let i = 0; i < 200; i++) {
      const f = path.join(src, 'p' + i + '.jpg');
      fs.writeFileSync(f, withComment(photo, 'bench ' + i));
      files.push(f);
    }
    const t1 = await ms.ev(async (list) => {
      const F = globalThis.QLMStorageFile;
      const t0 = performance.now();
      const got = await Promise.all(list.map((f, i) => F.makeDisplayThumbFromPath('b0b0' + i.toString(16).padStart(12, '0'), f, 512)));
      const ms = performance.now() - t0;
      return { ms, made: got.filter((g) => g && !g.cached && g.w === 512).length, peak: F.decodeStats().peak };
    }, files);
    const rate = (t1.made / (t1.ms / 1000));
    line(`1. 200 × 12 MP JPEG (${(photo.length / 1048576).toFixed(1)} MiB) → 512 px, limiter peak ${t1.peak}`, rate.toFixed(1) + ' /s', '≥ 10 /s', t1.made === 200 && rate >= 10);

    }
    if (want(2)) {
    // 2. importing a 4000×3000 JPEG
    // the picture is already in the page (as a pasted file's bytes would be);
    // the timing starts in a task of its own
    await ms.ev(async () => { globalThis.__benchPhoto = await globalThis.qlmPhoto(4000, 3000, 12); return true; });
    const t2 = await ms.ev(async () => {
      const u = globalThis.__benchPhoto;
      await new Promise((res) => setTimeout(res, 50));
      const lt = globalThis.qlmLongTasks();
      await new Promise((res) => setTimeout(res, 0));
      const t0 = performance.now();
      const r = await globalThis.QLMImageAdmission.wImportImage(u, { onError: () => {} }, () => {});
      const ms = performance.now() - t0;
      await new Promise((res) => setTimeout(res, 100));
      return { ms, ok: !!(r && r.ok && r.ref), tasks: lt.stop(), last: globalThis.__QLM_COMPRESS_LAST__ };
    });
    line(`2. import 4000×3000 JPEG (${t2.last})`, t2.ms.toFixed(0) + ' ms', '≤ 1500 ms', t2.ok && t2.ms <= 1500);
    line('   longest task during the import' + (t2.tasks.supported ? '' : ' (no long-task timing)'), t2.tasks.max.toFixed(0) + ' ms', '≤ 50 ms', t2.tasks.max <= 50);

    }
    if (want(3)) {
    // 3. hydrating 60 gallery entries with stored display copies
    const t3 = await ms.ev(async () => {
      const R = globalThis.QLMImageRefs;
      const entries = [];
      for (let i = 0; i < 60; i++) {
        const name = 'gen_' + (1700000000000 + i) + '_' + i + '.png';
        const copy = await globalThis.qlmPhoto(320, 240, 100 + i);
        await R.IDB.put('out_' + name, copy);
        entries.push({ name, url: 'https://cdn.example.test/' + i + '.png', mtime: 1700000000000 + i, w: 1024, h: 768, idb: 'out_' + name });
      }
      const F = globalThis.QLMStorageFile;
      const h = globalThis.QLMGalleryHydration.create({ get: (k) => R.IDB.get(k), thumb: (t) => F.galleryThumb(t) });
      const t0 = performance.now();
      const r = await h.hydrate(entries);
      return { ms: performance.now() - t0, filled: r.items.filter((e) => typeof e.data === 'string' && e.data.startsWith('data:image/')).length };
    });
    line(`3. hydrate 60 gallery entries (${t3.filled} filled)`, t3.ms.toFixed(0) + ' ms', '≤ 500 ms', t3.filled === 60 && t3.ms <= 500);

    }
    if (want(4)) {
    // 4. a 2,000-node board with 300 inline pictures unloaded, then loaded
    const t4 = await ms.ev(async () => {
      const pics = [];
      for (let i = 0; i < 300; i++) pics.push(await globalThis.qlmPhoto(240, 180, 1000 + i));
      const nodes = [];
      for (let i = 0; i < 2000; i++) {
        if (i < 300) nodes.push({ id: 'r' + i, type: 'ref', x: (i % 40) * 300, y: Math.floor(i / 40) * 300, data: { data: pics[i] } });
        else nodes.push({ id: 'p' + i, type: 'prompt', x: (i % 40) * 300, y: Math.floor(i / 40) * 300, data: { text: 'prompt ' + i } });
      }
      const board = { id: 'ws_bench', name: 'bench', nodes, edges: [], groups: [] };
      const C = globalThis.QLMImageConvert;
      let lt = globalThis.qlmLongTasks();
      let t0 = performance.now();
      await C.wUnhydrateWorkspace(board);
      const unMs = performance.now() - t0;
      await new Promise((res) => setTimeout(res, 100));
      const un = lt.stop();
      const refs = board.nodes.filter((n) => n.data && n.data.data && n.data.data.__blob).length;
      lt = globalThis.qlmLongTasks();
      t0 = performance.now();
      await C.wHydrateWorkspace(board);
      const reMs = performance.now() - t0;
      await new Promise((res) => setTimeout(res, 100));
      const re = lt.stop();
      return { refs, unMs, reMs, un, re };
    });
    line(`4. unload 2,000 nodes / 300 pictures (${t4.refs} stored, ${t4.unMs.toFixed(0)} ms): longest task`, t4.un.max.toFixed(0) + ' ms', '≤ 50 ms', t4.refs === 300 && t4.un.max <= 50);
    line(`   reload (${t4.reMs.toFixed(0)} ms): longest task`, t4.re.max.toFixed(0) + ' ms', '≤ 50 ms', t4.re.max <= 50);

    }
    if (want(5)) {
    // 5. live thumbnail URLs after 3,000 thumbnails
    const t5 = await ms.ev(async () => {
      const F = globalThis.QLMStorageFile;
      const tiny = await globalThis.qlmDraw('#808080', 8, 8, 'image/jpeg');
      const blob = await (await fetch(tiny)).blob();
      let made = 0;
      for (let i = 0; i < 3000; i++) {
        const k = 'dead' + i.toString(16).padStart(12, '0');
        await F.writeDisplayThumbBlob(k, blob);
        if (await F.readDisplayThumbUrl(k, 768)) made++;
      }
      return { made, live: globalThis.QLMThumbUrls.live() };
    });
    line(`5. live thumbnail URLs after ${t5.made} thumbnails`, t5.live, '≤ 1100', t5.made === 3000 && t5.live <= 1100);

    }
    if (want(6)) {
    // 6. a 200-picture board, shown once (thumbnails made), then the program restarts
    const refs = await ms.ev(async () => {
      const out = [];
      for (let i = 0; i < 200; i++) out.push(await globalThis.QLMImageRefs.wImgRefWrite(await globalThis.qlmPhoto(1200, 900, 5000 + i)));
      return out;
    });
    const nodes = refs.map((ref, i) => ({ id: 'q' + i, type: 'ref', x: (i % 20) * 310, y: Math.floor(i / 20) * 310, w: 300, data: { data: ref } }));
    // The board opens at zoom 1 with the docks closed (a stored view of its
    // own): cards use the 512 px display thumbnails.
    await ms.ev(() => {
      const K = globalThis.QLMStorageKeyAccess.create();
      K.lsSet('qlm_viewport_ws_pics', { x: 20, y: 20, scale: 1 });
      globalThis.QLMStorageKeyAccess.pageSetItem('qlm.dock.v1', JSON.stringify({ left: { open: false }, right: { open: false } }));
      K.lsRawSet('qlm_drawer_open', '0');
      return true;
    });
    await ms.seed([{ id: 'ws_pics', name: '图', nodes, edges: [], groups: [], category: '', starred: false, deleted: false, lastUsed: Date.now() }], 'ws_pics');
    // Only the cards in view are mounted: every picture's thumbnail is ready
    // (what a card scrolled into view shows at once: not the picture itself,
    // not nothing) and every mounted card shows a decoded thumbnail.
    await install(ms);
    await ms.waitFor((n) => globalThis.qlmThumbState(n).all, 200, 300000);
    const madeCalls = await ms.ev(() => globalThis.QLMStorageFile.decodeStats().total);
    await ms.flush();
    await ms.close();
    ms = null;
    const tOpen = Date.now();
    ms = await openDesktopApp({ display: xvfb.display, name: 'bench-images-restart', home });
    const tReady = Date.now();
    await install(ms);
    const t6 = await ms.ev(async (n) => {
      const state = globalThis.qlmThumbState;
      const t0 = performance.now();
      let s = state(n);
      // what is still missing, sampled every half second
      const samples = [];
      let next = 0;
      const note = () => {
        const t = performance.now() - t0;
        if (t < next) return;
        next = t + 500;
        samples.push({ t: Math.round(t), n: s.n, display: globalThis.QLMImageThumbs.stats().display, first: s.missing[0] || null });
      };
      note();
      while (!s.all && performance.now() - t0 < 60000) { await new Promise((r) => requestAnimationFrame(r)); s = state(n); note(); }
      return { sinceStart: performance.now(), waited: performance.now() - t0, shown: s.all, calls: globalThis.QLMStorageFile.decodeStats().total,
        missing: s.missing, notShown: s.n, mounted: s.mounted, samples, view: globalThis.QLMMainScreen.current().refs.viewport, stats: globalThis.QLMImageThumbs.stats() };
    }, 200);
    const afterReady = (tReady - tOpen) >= 0 ? t6.waited : NaN;
    line(`6. 200-picture board after a restart (${madeCalls} host calls before): page start → all shown`, t6.sinceStart.toFixed(0) + ' ms', '—', t6.shown);
    line('   from the end of the start (boards read, screen loaded) → all shown', afterReady.toFixed(0) + ' ms', '≤ 1000 ms', t6.shown && afterReady <= 1000);
    line('   img_thumbs calls after the restart', t6.calls, '0', t6.calls === 0);
    console.log('   ' + JSON.stringify({ samples: t6.samples.slice(0, 12) }));
    console.log('   ' + JSON.stringify({ mounted: t6.mounted, notShown: t6.notShown, view: t6.view, stats: t6.stats }));
    if (!t6.shown) {
      console.log('   not shown: ' + JSON.stringify({ missing: t6.missing }));
      // what is stored for the first missing picture, and what the file store answers for it
      const miss = t6.missing[0];
      const ref = refs[Number(miss.id.slice(1))];
      const h = crypto.createHash('sha256').update('ref:b:' + ref.__blob).digest('hex').slice(0, 16);
      const thumbs = fs.readdirSync(path.join(ms.dataDir, 'images', 'thumbs')).filter((n) => n.startsWith(h));
      const data = JSON.parse(fs.readFileSync(path.join(ms.dataDir, 'data.json'), 'utf8'));
      const direct = await ms.ev(async ([k, hh]) => {
        const F = globalThis.QLMStorageFile;
        const race = (p) => Promise.race([p.then((v) => JSON.stringify(v).slice(0, 120), (e) => 'throw ' + e), new Promise((r) => setTimeout(() => r('hung 10 s'), 10000))]);
        return { make: await race(F.makeDisplayThumb(hh, k, 512)), dec: F.decodeStats() };
      }, [ref.__blob, h]);
      console.log('   ' + JSON.stringify({ key: ref.__blob, h, thumbs, asset: data.assets ? data.assets[ref.__blob] : null, direct }));
    }
    }
  } finally {
    if (ms) await ms.close().catch(() => {});
    await xvfb.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
  console.log(new Date().toISOString() + '  ' + load());
}

main().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
