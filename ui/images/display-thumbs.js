// Display thumbnails: boards show many images small, so cards show scaled
// copies made in the background (by the desktop host, else the web view's
// bitmap decoder, else an image element), kept in two memory caches (512 px
// and 256 px) and, in the desktop, on disk so that the next start shows them
// at once.
//
// Object URLs of thumbnails are counted while a cache holds them (the file
// store's display-URL cache and the two queue caches share them): when the
// last cache drops one it is revoked, and a card that still shows it asks
// again at its next render.
//
// Globals:
//   QLMThumbUrls {own(url), retain(url), release(url), live(), createCache()}
//   QLMImageDisplayThumb {create(settings) → {queue(key, source), stats()}}
//   QLMImageThumbPick {create(settings) → {keyOf, srcForNode, prime}; and the
//     page's picker: keyOf(src), srcForNode(src, size, scale), prime(src, dataUrl)}
//   QLMImageThumbs — the page's operations: inject({redraw}), setScale(v),
//     wImgSrcForNode(src, size), wDisplayThumbOf(src), displayThumbOf(src),
//     wPreloadDisplayThumbs(nodes), nativeThumb(key, max), thumbFor(src, {max}),
//     previewFor(src, {max}), originalFor(src), wPreviewUrlOf(src), budgetOf(),
//     onDiagDetail(), rawKeyOf(text), thumbKeyHash(key), hash16(key),
//     clearCaches(), stats(), prewarm.
// Reads (at call time): QLMImageRefs, QLMStorageFile, QLMMainScreen,
//   QLMGallerySync, QLMPluginHost.

const g = globalThis;
const LONG_DATA_URL = 524288;
const RAW_KEY_MAX = 64;
const FAIL_LOG_MAX = 20;
const SAVE_MAX = 2000;
const PRELOAD_MAX = 512;
const FETCH_TIMEOUT_MS = 15000;
const WEBP_QUALITY = 0.72;
// Bounded waits. A job that has not ended by JOB_TIMEOUT_MS gives its slot
// back: a way that never answers (an image decode that never reports, a
// host or store call left unanswered) would otherwise hold the slot for the
// page's lifetime and every job queued behind it would wait with it.
const JOB_TIMEOUT_MS = 30000;
const IMAGE_LOAD_TIMEOUT_MS = 15000;
const PRELOAD_READ_TIMEOUT_MS = 5000;

const isText = (v) => typeof v === 'string';
const isLongDataUrl = (v) => isText(v) && v.startsWith('data:') && v.length > LONG_DATA_URL;
const isHttp = (v) => isText(v) && /^https?:/i.test(v);

// The promise's value, or `fallback` once `ms` have passed without one.
function within(promise, ms, fallback) {
  let timer = null;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(fallback), ms); });
  return Promise.race([Promise.resolve(promise).catch(() => fallback), late]).finally(() => clearTimeout(timer));
}

// ------------------------------------------------------------------ object URL counts

const urlCounts = new Map(); // owned object URL → number of caches holding it

function own(url) { if (isText(url) && url.startsWith('blob:') && !urlCounts.has(url)) urlCounts.set(url, 0); return url; }
function retain(url) { if (urlCounts.has(url)) urlCounts.set(url, urlCounts.get(url) + 1); }
function release(url) {
  if (!urlCounts.has(url)) return;
  const n = urlCounts.get(url) - 1;
  if (n > 0) { urlCounts.set(url, n); return; }
  urlCounts.delete(url);
  try { URL.revokeObjectURL(url); } catch { /* already gone */ }
}

// An insertion-ordered map whose values are counted while it holds them.
class RetainingMap extends Map {
  set(key, value) {
    const had = super.has(key);
    const old = had ? super.get(key) : undefined;
    if (!had || old !== value) {
      retain(value);
      if (had) { super.delete(key); release(old); }
    }
    return super.set(key, value);
  }
  delete(key) {
    if (!super.has(key)) return false;
    const old = super.get(key);
    super.delete(key);
    release(old);
    return true;
  }
  clear() {
    const vals = [...super.values()];
    super.clear();
    for (const v of vals) release(v);
  }
}

export const QLMThumbUrls = Object.freeze({
  own, retain, release,
  live: () => urlCounts.size,
  createCache: () => new RetainingMap(),
});

// ------------------------------------------------------------------ keys

// Two 32-bit hashes over every code unit: texts of one length that differ
// anywhere get different keys.
function textHash(s) {
  let a = 2166136261;
  let b = 5381;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    a = Math.imul(a ^ c, 16777619) >>> 0;
    b = (Math.imul(b, 33) + c) >>> 0;
  }
  return a.toString(36) + b.toString(36);
}
// Hashing a long text costs its length at every render, so keys are kept:
// by count and by the characters they keep alive (texts a board has let go
// of stay referenced here until pushed out), the least recently used first.
const rawKeyMemo = new Map();
const RAW_MEMO_MAX = 4096;
const RAW_MEMO_CHARS = 16 * 1024 * 1024;
let rawMemoChars = 0;

export function rawKeyOf(text) {
  if (!isText(text)) return '';
  if (text.length > RAW_KEY_MAX) {
    let k = rawKeyMemo.get(text);
    if (k) {
      rawKeyMemo.delete(text);
      rawKeyMemo.set(text, k);
      return k;
    }
    k = text.length + '|' + textHash(text);
    if (text.length <= RAW_MEMO_CHARS) {
      while (rawKeyMemo.size && (rawKeyMemo.size >= RAW_MEMO_MAX || rawMemoChars + text.length > RAW_MEMO_CHARS)) {
        const old = rawKeyMemo.keys().next().value;
        rawKeyMemo.delete(old);
        rawMemoChars -= old.length;
      }
      rawKeyMemo.set(text, k);
      rawMemoChars += text.length;
    }
    return k;
  }
  if (text.includes('/__qlm_cache__/') || /^https?:/i.test(text) || text.startsWith('blob:')) return text;
  return '';
}

function fnv1aHex(s) {
  let h = 2166136261;
  for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 16777619) >>> 0;
  return h.toString(16).padStart(8, '0');
}

const keyHashMemo = new Map();
export async function thumbKeyHash(key) {
  const k = String(key);
  const hit = keyHashMemo.get(k);
  if (hit) return hit;
  let out = '';
  try {
    const subtle = g.crypto && g.crypto.subtle;
    if (subtle && typeof subtle.digest === 'function') {
      const buf = await subtle.digest('SHA-256', new TextEncoder().encode(k));
      out = Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
    }
  } catch { out = ''; }
  if (!out) out = 'fnv1a-' + fnv1aHex(k);
  if (keyHashMemo.size > 5000) keyHashMemo.clear();
  keyHashMemo.set(k, out);
  return out;
}
export async function hash16(key) { return (await thumbKeyHash(key)).slice(0, 16); }

// ------------------------------------------------------------------ the queue

function fileStore() {
  const F = g.QLMStorageFile;
  try { return F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled) && F.dir && F.dir() ? F : null; } catch { return null; }
}

async function fetchBlob(src) {
  if (typeof g.fetch !== 'function') return null;
  const ctl = typeof AbortController === 'function' ? new AbortController() : null;
  const timer = ctl ? setTimeout(() => ctl.abort(), FETCH_TIMEOUT_MS) : null;
  try {
    const res = await g.fetch(src, ctl ? { signal: ctl.signal } : undefined);
    if (!res || !res.ok) return null;
    return await res.blob();
  } catch { return null; } finally { if (timer) clearTimeout(timer); }
}

function makeCanvas(w, h) {
  if (typeof g.OffscreenCanvas === 'function') return new g.OffscreenCanvas(w, h);
  if (typeof document === 'undefined') return null;
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return c;
}

async function canvasBlob(canvas, type, quality) {
  if (typeof canvas.convertToBlob === 'function') return canvas.convertToBlob({ type, quality });
  return new Promise((resolve) => { try { canvas.toBlob((b) => resolve(b), type, quality); } catch { resolve(null); } });
}

function scaledSize(w, h, max) {
  const s = Math.min(max / w, max / h);
  return [Math.max(1, Math.round(w * s)), Math.max(1, Math.round(h * s))];
}

function createQueue(settings = {}) {
  const { cache, pending } = settings;
  if (!cache || !pending) throw new Error('cache/pending required');
  const max = Number(settings.max) > 0 ? Math.max(64, Number(settings.max)) : 640;
  const cacheMax = Number(settings.cacheMax) > 0 ? Math.max(16, Number(settings.cacheMax)) : 300;
  const concurrency = Number(settings.concurrency) > 0 ? Math.max(1, Math.floor(Number(settings.concurrency))) : 2;
  const jobs = [];
  let running = 0;
  let scheduled = false;
  let logged = 0;

  function put(key, url) {
    while (cache.size >= cacheMax && !cache.has(key)) cache.delete(cache.keys().next().value);
    cache.set(key, url);
  }

  function log(stage, key, source) {
    if (logged >= FAIL_LOG_MAX) return;
    logged += 1;
    const F = g.QLMStorageFile;
    const line = 'thumb-fail ' + stage + ' key=' + String(key).slice(0, 40) + ' src=' + (isText(source) ? source.slice(0, 32) : '')
      + ' len=' + (isText(source) ? source.length : -1);
    try { if (F && typeof F.logLine === 'function') F.logLine(line); } catch { /* trace only */ }
  }

  function success() { if (typeof settings.bump === 'function') { try { settings.bump(); } catch { /* redraw only */ } } }
  function save(key, data) { if (typeof settings.save === 'function') { try { settings.save(key, data); } catch { /* memory copy stays */ } } }
  function keepSource(key, source) { if (!isLongDataUrl(source)) put(key, source); }

  async function nativeWay(job) {
    if (typeof settings.nativeThumb !== 'function') return false;
    try {
      const url = await settings.nativeThumb(job.key, max);
      if (isText(url) && url) { put(job.key, url); return true; }
    } catch { /* next way */ }
    return false;
  }

  async function bitmapWay(job) {
    if (typeof g.createImageBitmap !== 'function' || !isText(job.source)) return false;
    const blob = await fetchBlob(job.source);
    if (!blob) return false;
    let bmp = null;
    try {
      bmp = await g.createImageBitmap(blob);
      const w = bmp.width;
      const h = bmp.height;
      if (!w || !h) return false;
      if (w <= max && h <= max) {
        if (isLongDataUrl(job.source)) return false;
        put(job.key, job.source);
        return true;
      }
      const [tw, th] = scaledSize(w, h, max);
      const canvas = makeCanvas(tw, th);
      const ctx = canvas && canvas.getContext('2d');
      if (!ctx) return false;
      ctx.drawImage(bmp, 0, 0, tw, th);
      const out = await canvasBlob(canvas, 'image/webp', WEBP_QUALITY);
      if (!out || !out.size) return false;
      const url = own(URL.createObjectURL(out));
      put(job.key, url);
      save(job.key, out);
      return true;
    } catch { return false; } finally {
      if (bmp && typeof bmp.close === 'function') { try { bmp.close(); } catch { /* freed */ } }
    }
  }

  function imageWay(job) {
    return new Promise((resolve0) => {
      if (typeof g.Image !== 'function' || !isText(job.source)) { resolve0(false); return; }
      const img = new g.Image();
      // An element that reports neither load nor error must not keep the job.
      let timer = null;
      const resolve = (v) => { clearTimeout(timer); img.onload = null; img.onerror = null; resolve0(v); };
      timer = setTimeout(() => {
        log('img-timeout', job.key, job.source);
        try { img.src = ''; } catch { /* dropped */ }
        // as after a load error: cards asking again are shown the source
        const transient = typeof settings.isTransient === 'function' && settings.isTransient(job.source);
        if (!transient) keepSource(job.key, job.source);
        resolve(false);
      }, IMAGE_LOAD_TIMEOUT_MS);
      img.decoding = 'async';
      img.onload = () => {
        const w = img.naturalWidth;
        const h = img.naturalHeight;
        if (w && h && w <= max && h <= max) {
          keepSource(job.key, job.source);
          resolve(!isLongDataUrl(job.source));
          return;
        }
        try {
          const [tw, th] = scaledSize(w || max, h || max, max);
          const c = document.createElement('canvas');
          c.width = tw;
          c.height = th;
          const ctx = c.getContext('2d');
          // JPEG has no alpha: transparent parts are shown on white.
          ctx.fillStyle = '#ffffff';
          ctx.fillRect(0, 0, tw, th);
          ctx.drawImage(img, 0, 0, tw, th);
          const data = c.toDataURL('image/jpeg', WEBP_QUALITY);
          put(job.key, data);
          save(job.key, data);
          resolve(true);
        } catch {
          log('canvas', job.key, job.source);
          keepSource(job.key, job.source);
          resolve(false);
        }
      };
      img.onerror = () => {
        log('img-error', job.key, job.source);
        const transient = typeof settings.isTransient === 'function' && settings.isTransient(job.source);
        if (!transient) keepSource(job.key, job.source);
        resolve(false);
      };
      img.src = job.source;
    });
  }

  const WAYS = [['native', nativeWay], ['bitmap', bitmapWay], ['image', imageWay]];

  // A job given up stops at the next way, so it never runs beside the slots;
  // a way that answers late still fills the cache (its answer is right).
  async function run(job) {
    for (const [stage, way] of WAYS) {
      if (job.over) return;
      job.stage = stage;
      if (await way(job)) { success(); return; }
    }
  }

  function pump() {
    scheduled = false;
    while (running < concurrency && jobs.length) {
      const job = jobs.shift();
      running += 1;
      let ended = false;
      let timer = null;
      const end = () => {
        if (ended) return;
        ended = true;
        clearTimeout(timer);
        running -= 1;
        pending.delete(job.key);
        pump();
      };
      timer = setTimeout(() => {
        job.over = true;
        log('timeout-' + (job.stage || 'start'), job.key, job.source);
        // Shown as the source itself, as after a failed load, so that cards
        // asking again do not queue a job that hangs the same way.
        const transient = typeof settings.isTransient === 'function' && settings.isTransient(job.source);
        if (!transient && isText(job.source) && job.source && !cache.has(job.key)) { keepSource(job.key, job.source); success(); }
        end();
      }, JOB_TIMEOUT_MS);
      Promise.resolve().then(() => run(job)).catch(() => {}).finally(end);
    }
  }

  function schedule() {
    if (scheduled) return;
    scheduled = true;
    if (typeof g.requestIdleCallback === 'function') g.requestIdleCallback(pump, { timeout: 1200 });
    else setTimeout(pump, 60);
  }

  return {
    queue(key, source) {
      if (!key || cache.has(key) || pending.has(key)) return false;
      pending.add(key);
      jobs.push({ key, source });
      schedule();
      return true;
    },
    stats: () => ({ queued: jobs.length, running }),
  };
}

export const QLMImageDisplayThumb = Object.freeze({ create: createQueue });

// ------------------------------------------------------------------ the picker

function createPicker(settings = {}) {
  const cache = settings.cache;
  const max = Number(settings.max) > 0 ? Math.max(64, Number(settings.max)) : 768;
  const smallCache = settings.smallCache || null;
  const smallMax = Number(settings.smallMax) > 0 ? Math.max(64, Number(settings.smallMax)) : 256;
  const large = Math.max(1200, 2 * max);
  const refKey = typeof settings.refKeyOf === 'function' ? settings.refKeyOf : () => '';
  const raw = typeof settings.rawKeyOf === 'function' ? settings.rawKeyOf : rawKeyOf;
  const resolve = typeof settings.resolveImg === 'function' ? settings.resolveImg : (v) => v;

  function keyOf(src) {
    if (src && typeof src === 'object') { const k = refKey(src); return k ? 'ref:' + k : ''; }
    if (!isText(src)) return '';
    const byUrl = settings.refByUrl;
    const ref = byUrl && typeof byUrl.get === 'function' && src.startsWith('blob:') ? byUrl.get(src) : null;
    if (ref) { const k = refKey(ref); if (k) return 'ref:' + k; }
    return raw(src);
  }

  const cached = (c, key) => {
    if (!c || !key) return '';
    const v = c.get(key);
    return isText(v) && v && !isLongDataUrl(v) ? v : '';
  };
  const resolved = (src) => { try { const v = src && typeof src === 'object' ? resolve(src) : src; return isText(v) ? v : ''; } catch { return ''; } };

  function srcForNode(src, size, scale) {
    const key = keyOf(src);
    const hit = cached(cache, key);
    let dpr = 1;
    try { dpr = Number(g.devicePixelRatio) > 0 ? Number(g.devicePixelRatio) : 1; } catch { dpr = 1; }
    const need = Math.max(1, Number(size) || 0) * (Number.isFinite(scale) && scale > 0 ? scale : 1) * dpr;
    if (key && smallCache && need <= smallMax) {
      const small = cached(smallCache, key);
      if (small) return small;
      const source = resolved(src);
      if (source && !isHttp(source) && typeof settings.smallQueue === 'function') settings.smallQueue(key, source);
      if (hit) return hit;
      return isHttp(source) ? source : '';
    }
    if (hit && need <= large) return hit;
    const source = resolved(src);
    if (!hit && key && source && !isHttp(source)) {
      if (typeof settings.queue === 'function') settings.queue(key, source);
      return '';
    }
    return source;
  }

  function prime(src, dataUrl) {
    if (!isText(dataUrl) || !dataUrl.startsWith('data:')) return false;
    const key = keyOf(src);
    if (!key || (cache && cache.has(key)) || typeof settings.queue !== 'function') return false;
    return !!settings.queue(key, dataUrl);
  }

  return { keyOf, srcForNode, prime };
}

// ------------------------------------------------------------------ the page's instance

const hooks = { redraw: null };
let scale = 1;
let page = null;
const prewarm = { busy: false, done: 0, total: 0, forN: 0 };

function refs() { return g.QLMImageRefs || null; }
function refKeyOf(v) { const R = refs(); try { return R && typeof R.refKeyOf === 'function' ? R.refKeyOf(v) : ''; } catch { return ''; } }
function resolveImg(v) { const R = refs(); try { return R && typeof R.wResolveImg === 'function' ? R.wResolveImg(v) : v; } catch { return ''; } }

let redrawTimer = null;
function bump() {
  if (redrawTimer) return;
  redrawTimer = setTimeout(() => {
    redrawTimer = null;
    try {
      if (typeof hooks.redraw === 'function') { hooks.redraw(); return; }
      const M = g.QLMMainScreen;
      const app = M && typeof M.current === 'function' ? M.current() : null;
      if (app && typeof app.bump === 'function') app.bump();
    } catch { /* the screen may be gone */ }
  }, 60);
}

async function nativeThumb(key, max) {
  try {
    if (!isText(key) || !key.startsWith('ref:b:')) return '';
    const F = fileStore();
    if (!F || typeof F.makeDisplayThumb !== 'function') return '';
    const r = await F.makeDisplayThumb(await hash16(key), key.slice(6), max);
    return r && isText(r.url) ? r.url : '';
  } catch { return ''; }
}

function buildPage() {
  const displayCache = new RetainingMap();
  const displayPending = new Set();
  const smallCache = new RetainingMap();
  const smallPending = new Set();
  const saved = new Set();
  const isTransient = (s) => isText(s) && s.includes('/__qlm_cache__/');
  const save = (key, data) => {
    const F = fileStore();
    if (!F || saved.has(key) || saved.size >= SAVE_MAX) return;
    saved.add(key);
    hash16(key).then((h) => {
      if (typeof Blob === 'function' && data instanceof Blob) return F.writeDisplayThumbBlob && F.writeDisplayThumbBlob(h, data);
      return F.writeDisplayThumb && F.writeDisplayThumb(h, data);
    }).catch(() => {});
  };
  const display = createQueue({ max: 512, cacheMax: 300, concurrency: 2, cache: displayCache, pending: displayPending, nativeThumb, save, bump, isTransient });
  const small = createQueue({ max: 256, cacheMax: 200, concurrency: 2, cache: smallCache, pending: smallPending, nativeThumb, bump, isTransient });
  const R = refs();
  const picker = createPicker({
    cache: displayCache, max: 512, smallCache, smallMax: 256,
    smallQueue: (k, s) => small.queue(k, s), queue: (k, s) => display.queue(k, s),
    refKeyOf, refByUrl: R && R.refByUrl, rawKeyOf, resolveImg,
  });
  return { displayCache, displayPending, smallCache, smallPending, display, small, picker, saved, seen: new Set() };
}
function P() { if (!page) page = buildPage(); return page; }

function setScale(v) { const n = Number(v); if (Number.isFinite(n) && n > 0) scale = n; }
function wImgSrcForNode(src, size) { return P().picker.srcForNode(src, size, scale); }

function wDisplayThumbOf(src) {
  const p = P();
  const key = p.picker.keyOf(src);
  const source = src && typeof src === 'object' ? resolveImg(src) : src;
  if (isText(source) && /^data:image\/svg\+xml/i.test(source)) return source;
  if (!key) {
    if (!source) return null;
    return source;
  }
  const hit = p.displayCache.get(key) || p.smallCache.get(key);
  if (isText(hit) && hit && !isLongDataUrl(hit)) return hit;
  if (isText(source) && source && !isHttp(source)) p.display.queue(key, source);
  if (isLongDataUrl(source)) return null;
  return source;
}

async function readStored(F, h) {
  for (const size of [512, 768]) {
    try {
      if (typeof F.readDisplayThumbUrl === 'function') { const u = await F.readDisplayThumbUrl(h, size); if (u) return u; }
      if (typeof F.readDisplayThumb === 'function') { const d = await F.readDisplayThumb(h, size); if (d) return d; }
    } catch { /* next size */ }
  }
  return '';
}

async function wPreloadDisplayThumbs(nodes) {
  const F = fileStore();
  if (!F) return 0;
  const p = P();
  const picked = [];
  for (const n of Array.isArray(nodes) ? nodes : []) {
    if (picked.length >= PRELOAD_MAX) break;
    const d = n && n.data;
    if (!d) continue;
    const key0 = p.picker.keyOf(d.data);
    // A reference's stored thumbnail is found by its key alone: its picture
    // is read only when no thumbnail is stored (right after a start none has
    // its object URL yet, and reading every picture of a big board would
    // hold up the thumbnails).
    const ref = key0.startsWith('ref:');
    let source = ref ? '' : resolveImg(d.data);
    if (!ref && (!isText(source) || !source)) source = resolveImg(d.url);
    if (!ref && (!isText(source) || !source)) continue;
    if (isText(source) && source.startsWith('data:')) continue;
    const key = key0 || rawKeyOf(source);
    if (!key || p.displayCache.has(key) || p.seen.has(key)) continue;
    p.seen.add(key);
    picked.push({ key, source, value: d.data || d.url });
  }
  let found = 0;
  // The start waits for this: a read that does not answer counts as not
  // stored (the queue then makes or finds the thumbnail).
  await Promise.all(picked.map(async (it) => {
    const url = await within(hash16(it.key).then((h) => readStored(F, h)), PRELOAD_READ_TIMEOUT_MS, '');
    if (url) {
      if (!p.displayCache.has(it.key)) {
        while (p.displayCache.size >= 300) p.displayCache.delete(p.displayCache.keys().next().value);
        p.displayCache.set(it.key, url);
      }
      p.saved.add(it.key);
      found += 1;
    } else {
      p.picker.srcForNode(it.value, 320, 1);
    }
  }));
  if (found) bump();
  return found;
}

function fileThumbFor(ref, max) {
  const F = fileStore();
  if (!F) return Promise.resolve(null);
  const k = refKeyOf(ref);
  if (!k) return Promise.resolve(null);
  return hash16('ref:' + k).then((h) => {
    if (k.startsWith('b:') && typeof F.makeDisplayThumb === 'function') return F.makeDisplayThumb(h, k.slice(2), max).then((r) => ({ r, h }));
    if (k.startsWith('f:') && typeof F.makeDisplayThumbFromPath === 'function') return F.makeDisplayThumbFromPath(h, k.slice(2), max).then((r) => ({ r, h }));
    return null;
  }).catch(() => null);
}

async function thumbFor(src, options = {}) {
  const max = Number(options && options.max) > 0 ? Math.max(64, Number(options.max)) : 320;
  try {
    if (isText(src)) {
      if (isHttp(src)) return src;
      if (src.startsWith('data:') && src.length > 204800) {
        const F = fileStore();
        const r = F && typeof F.resizeDataUrl === 'function' ? await F.resizeDataUrl(src, max) : '';
        if (r) return r;
      }
      return src;
    }
    const got = await fileThumbFor(src, max);
    return got && got.r && isText(got.r.url) ? got.r.url : '';
  } catch { return ''; }
}

async function previewFor(src, options = {}) {
  const max = Number(options && options.max) > 0 ? Math.max(256, Number(options.max)) : 2048;
  try {
    if (isText(src)) {
      if (src.startsWith('data:')) {
        const F = fileStore();
        const r = F && typeof F.resizeDataUrl === 'function' ? await F.resizeDataUrl(src, max) : '';
        if (r) return { ok: true, dataUrl: r, max };
      }
      return { ok: !!src, dataUrl: src, max: 0 };
    }
    const got = await fileThumbFor(src, max);
    if (got && got.r) {
      const F = fileStore();
      const d = F && typeof F.readDisplayThumb === 'function' ? await F.readDisplayThumb(got.h, max) : '';
      if (d) return { ok: true, dataUrl: d, max };
    }
    const R = refs();
    const full = R && typeof R.wImgRefDataUrl === 'function' ? await R.wImgRefDataUrl(src) : '';
    return { ok: !!full, dataUrl: full || '', max: 0 };
  } catch { return { ok: false, dataUrl: '', max: 0 }; }
}

async function originalFor(src) {
  try {
    const R = refs();
    const d = R && typeof R.wImgRefDataUrl === 'function' ? await R.wImgRefDataUrl(src) : '';
    return { ok: !!d, dataUrl: d || '' };
  } catch { return { ok: false, dataUrl: '' }; }
}

function budgetOf() {
  const F = fileStore() || g.QLMStorageFile;
  try { if (F && typeof F.decodeStats === 'function') return F.decodeStats(); } catch { /* defaults */ }
  return { active: 0, peak: 0, total: 0 };
}

async function onDiagDetail() {
  const out = { breakdown: null, decode: null, thumbs: null, plugins: null, gallery: null, prewarm: { busy: prewarm.busy, done: prewarm.done, total: prewarm.total } };
  const h = g.__ORVELLE__;
  try { if (h && h.core && typeof h.core.invoke === 'function') out.breakdown = await h.core.invoke('app_memory_breakdown', {}); } catch { out.breakdown = null; }
  const F = g.QLMStorageFile;
  try { if (F && typeof F.decodeStats === 'function') out.decode = F.decodeStats(); } catch { out.decode = null; }
  try { if (F && typeof F.thumbStats === 'function') out.thumbs = await F.thumbStats(); } catch { out.thumbs = null; }
  try {
    const S = g.QLMGallerySync;
    const inst = S && typeof S.get === 'function' ? S.get() : null;
    if (inst && typeof inst.thumbStats === 'function') out.gallery = inst.thumbStats();
  } catch { out.gallery = null; }
  try {
    const PH = g.QLMPluginHost;
    const list = PH && typeof PH.list === 'function' ? PH.list() : [];
    const arr = Array.isArray(list) ? list : [];
    out.plugins = {
      dir: (F && typeof F.dir === 'function' && F.dir()) || '', n: arr.length, dirs: arr.map((p) => (p && p.dir) || '?'),
      list: arr.map((p) => ((p && p.id) || '?') + '@' + ((p && p.version) || '?')).join(' '), err: '',
    };
  } catch (e) { out.plugins = { dir: '', n: 0, dirs: [], list: '', err: String((e && e.message) || e) }; }
  return out;
}

// Memory reclaim: every cached thumbnail goes (their URLs are revoked once
// no cache holds them); cards ask again when they next render.
function clearCaches() {
  if (!page) return;
  page.displayCache.clear();
  page.smallCache.clear();
  page.seen.clear();
}

function primePage(src, dataUrl) { try { return P().picker.prime(src, dataUrl); } catch { return false; } }

export const QLMImageThumbPick = Object.freeze({
  create: createPicker,
  keyOf: (src) => P().picker.keyOf(src),
  srcForNode: (src, size, sc) => P().picker.srcForNode(src, size, sc),
  prime: primePage,
});

export const QLMImageThumbs = Object.freeze({
  inject(deps) { if (deps && typeof deps === 'object') Object.assign(hooks, deps); },
  setScale,
  get scale() { return scale; },
  wImgSrcForNode,
  wDisplayThumbOf,
  displayThumbOf: wDisplayThumbOf,
  wPreloadDisplayThumbs,
  nativeThumb,
  thumbFor,
  previewFor,
  originalFor,
  wPreviewUrlOf: (src) => src,
  budgetOf,
  onDiagDetail,
  rawKeyOf,
  thumbKeyHash,
  hash16,
  clearCaches,
  prewarm,
  stats() {
    const p = P();
    return { display: p.displayCache.size, small: p.smallCache.size, liveUrls: urlCounts.size, queue: p.display.stats(), smallQueue: p.small.stats() };
  },
  resetForTests() { if (page) { page.displayCache.clear(); page.smallCache.clear(); } page = null; scale = 1; hooks.redraw = null; rawKeyMemo.clear(); keyHashMemo.clear(); },
});

g.QLMThumbUrls = QLMThumbUrls;
g.QLMImageDisplayThumb = QLMImageDisplayThumb;
g.QLMImageThumbPick = QLMImageThumbPick;
g.QLMImageThumbs = QLMImageThumbs;
