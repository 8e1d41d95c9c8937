// The page's image reference layer: turns any image value into something
// displayable (object URL) or into a data URL, stores new image data as a
// reference, and keeps the browser edition's local image cache.

const BIG_DATA_URL = 3000;
const LOCAL_CACHE = 'qlm-images-local';
const CACHE_PATH = '/__qlm_cache__/';
const REGISTRY_MAX = 50;
const RETRY_BASE_MS = 700;
const MAX_RETRIES = 3;
const REDRAW_COALESCE_MS = 60;
const PENDING_WAIT_MS = 1500;
const APP_CACHE_MAX = 120;
const APP_CACHE_BYTES = 64 * 1048576;
// A remote image host that stops answering must not hang the caller.
const FETCH_TIMEOUT_MS = 60000;

function isObj(v) { return !!(v && typeof v === 'object' && !Array.isArray(v)); }
function refText(v, k) { return isObj(v) && typeof v[k] === 'string' && v[k] ? v[k] : ''; }
function wIsBlobRef(v) { return !!refText(v, '__blob'); }
function isCacheRef(v) { return !!refText(v, '__cache'); }
function isFileRef(v) { return !!refText(v, '__file'); }
function isIdbRef(v) { return !!refText(v, '__idb'); }
function isBigDataUrl(v) { return typeof v === 'string' && v.startsWith('data:') && v.length > BIG_DATA_URL; }

function refKeyOf(v) {
  if (!isObj(v)) return '';
  if (refText(v, '__blob')) return 'b:' + v.__blob;
  if (refText(v, '__cache')) return 'c:' + v.__cache;
  if (refText(v, '__file')) return 'f:' + v.__file;
  return '';
}

// ------------------------------------------------------------------ injected hooks
const hooks = { redraw: null };
function inject(deps) { if (isObj(deps)) Object.assign(hooks, deps); }

function swallow(scope, err) {
  const S = globalThis.QLMMetricsSwallow;
  if (typeof S === 'function') { try { S(scope, err); } catch { /* never throws */ } }
}

function host() { const h = globalThis.__ORVELLE__; return h && typeof h === 'object' ? h : null; }
function call(v, self) { return typeof v === 'function' ? v.call(self) : v; }
function fileStoreOn() {
  const F = globalThis.QLMStorageFile;
  try { return !!(F && call(F.enabled, F)); } catch { return false; }
}

// ------------------------------------------------------------------ image store and blob store
const inertStore = Object.freeze({
  put: async () => false, get: async () => null, del: async () => true, keys: async () => [],
});

function imageStore() {
  if (hooks.IDB && typeof hooks.IDB.put === 'function') return hooks.IDB;
  const F = globalThis.QLMStorageFile;
  if (fileStoreOn()) {
    try { const kv = call(F.kv, F); if (kv && typeof kv.put === 'function') return kv; } catch { /* next */ }
  }
  const R = globalThis.QLMStorageRuntime;
  if (R && R.indexedDb && typeof R.indexedDb.put === 'function') return R.indexedDb;
  const FB = globalThis.QLMStorageFallbackIndexeddb;
  if (FB && typeof FB.create === 'function') {
    if (!fallbackStore) { try { const s = FB.create(); if (s && typeof s.put === 'function') fallbackStore = s; } catch { /* inert */ } }
    if (fallbackStore) return fallbackStore;
  }
  return inertStore;
}
let fallbackStore = null;

let blobStoreFor = null;
let blobStore = null;
function appBlobStore() {
  const store = imageStore();
  if (store === inertStore) return null;
  if (blobStore && blobStoreFor === store) return blobStore;
  const B = globalThis.QLMImageBlobStore;
  if (!B || typeof B.create !== 'function') return null;
  try {
    blobStore = B.create({ idb: store, blobCacheMax: APP_CACHE_MAX, blobCacheBytes: APP_CACHE_BYTES });
    blobStoreFor = store;
  } catch { blobStore = null; blobStoreFor = null; }
  return blobStore;
}

// ------------------------------------------------------------------ object URL registry
const blobUrlRegistry = new Map();
function wRegisterBlobUrl(blob) {
  if (!blob) return '';
  try {
    const url = URL.createObjectURL(blob);
    while (blobUrlRegistry.size >= REGISTRY_MAX) blobUrlRegistry.delete(blobUrlRegistry.keys().next().value);
    blobUrlRegistry.set(url, blob);
    return url;
  } catch { return ''; }
}

// ------------------------------------------------------------------ local image cache (browser edition)
// The cache URL is a hash of the whole data URL (two 32-bit hashes and the
// length): images of equal length never share an entry. URLs written by
// earlier versions with a shorter hash are still plain cache entries and
// resolve as before.
const cacheKeyMemo = new Map();
function fullTextHash(s) {
  let a = 2166136261;
  let b = 5381;
  for (let i = 0; i < s.length; i += 1) {
    const c = s.charCodeAt(i);
    a = Math.imul(a ^ c, 16777619) >>> 0;
    b = (Math.imul(b, 33) + c) >>> 0;
  }
  return a.toString(36).padStart(7, '0') + b.toString(36).padStart(7, '0') + s.length.toString(36);
}
function origin() {
  try { const o = globalThis.location && globalThis.location.origin; return o && o !== 'null' ? o : ''; } catch { return ''; }
}
function wCacheKeyOf(dataUrl) {
  const o = origin();
  if (!o || typeof dataUrl !== 'string') return '';
  let h = cacheKeyMemo.get(dataUrl);
  if (!h) {
    h = fullTextHash(dataUrl);
    if (cacheKeyMemo.size > 64) cacheKeyMemo.delete(cacheKeyMemo.keys().next().value);
    cacheKeyMemo.set(dataUrl, h);
  }
  return o + CACHE_PATH + h;
}

const writtenCacheUrls = new Set();
const pendingCacheWrites = new Set();
function cachesApi() { try { return globalThis.caches && typeof globalThis.caches.open === 'function' ? globalThis.caches : null; } catch { return null; } }

function dataUrlParts(dataUrl) {
  const P = globalThis.QLMImageBlobStore;
  const blob = P && typeof P.dataUrlToBlob === 'function' ? P.dataUrlToBlob(dataUrl) : null;
  return blob;
}

async function writeCacheRef(dataUrl) {
  if (fileStoreOn()) return null;
  const C = cachesApi();
  if (!C || typeof dataUrl !== 'string' || !dataUrl.startsWith('data:')) return null;
  const url = wCacheKeyOf(dataUrl);
  if (!url) return null;
  if (writtenCacheUrls.has(url)) return { __cache: url };
  const work = (async () => {
    const cache = await C.open(LOCAL_CACHE);
    const existing = await cache.match(url);
    if (!existing) {
      const blob = dataUrlParts(dataUrl);
      if (!blob) return null;
      const type = (/^data:([^;,]+)/.exec(dataUrl) || [])[1] || 'image/png';
      const body = typeof blob.arrayBuffer === 'function' ? await blob.arrayBuffer() : blob;
      await cache.put(url, new Response(body, { headers: { 'Content-Type': type, 'Cache-Control': 'no-store' } }));
    }
    writtenCacheUrls.add(url);
    return { __cache: url };
  })().catch(() => null);
  pendingCacheWrites.add(work);
  try { return await work; } finally { pendingCacheWrites.delete(work); }
}

async function waitPendingCacheWrites() {
  if (!pendingCacheWrites.size) return;
  await Promise.race([
    Promise.allSettled(Array.from(pendingCacheWrites)),
    new Promise((r) => setTimeout(r, PENDING_WAIT_MS)),
  ]);
}

async function readCacheBlob(url) {
  await waitPendingCacheWrites();
  const C = cachesApi();
  if (!C || !url) return null;
  try {
    const cache = await C.open(LOCAL_CACHE);
    const res = await cache.match(url);
    return res ? await res.blob() : null;
  } catch { return null; }
}

async function readCacheDataUrl(url) {
  const blob = await readCacheBlob(url);
  if (!blob) return null;
  try {
    return await new Promise((resolve) => {
      const fr = new FileReader();
      fr.onload = () => resolve(typeof fr.result === 'string' ? fr.result : null);
      fr.onerror = () => resolve(null);
      fr.readAsDataURL(blob);
    });
  } catch { return null; }
}

// ------------------------------------------------------------------ display URLs
const refUrls = new Map();      // refKey → object URL
const refByUrl = new Map();     // object URL → reference
const inFlight = new Map();     // refKey → promise
const failed = new Set();
const retries = new Map();
let redrawTimer = null;

function scheduleRedraw() {
  if (redrawTimer) return;
  redrawTimer = setTimeout(() => {
    redrawTimer = null;
    if (typeof hooks.redraw === 'function') { try { hooks.redraw(); } catch { /* the screen may be gone */ } }
  }, REDRAW_COALESCE_MS);
}

async function blobOfRef(ref) {
  if (wIsBlobRef(ref)) { const s = appBlobStore(); return s ? s.getBlob(ref.__blob) : null; }
  if (isFileRef(ref)) { const F = globalThis.QLMImageFileRef; return F ? F.readBlob(ref.__file) : null; }
  if (isCacheRef(ref)) return readCacheBlob(ref.__cache);
  return null;
}

function requestRefUrl(ref) {
  const key = refKeyOf(ref);
  if (!key || refUrls.has(key) || inFlight.has(key) || failed.has(key)) return inFlight.get(key) || Promise.resolve(refUrls.get(key) || '');
  const p = (async () => {
    try {
      const blob = await blobOfRef(ref);
      const url = blob ? wRegisterBlobUrl(blob) : '';
      if (!url) {
        const n = retries.get(key) || 0;
        if (n >= MAX_RETRIES) {
          failed.add(key);
          retries.delete(key);
          inFlight.delete(key);
        } else {
          retries.set(key, n + 1);
          setTimeout(() => { inFlight.delete(key); requestRefUrl(ref); }, RETRY_BASE_MS * (n + 1));
        }
        return '';
      }
      retries.delete(key);
      refUrls.set(key, url);
      refByUrl.set(url, ref);
      inFlight.delete(key);
      scheduleRedraw();
      return url;
    } catch {
      failed.add(key);
      inFlight.delete(key);
      return '';
    }
  })();
  inFlight.set(key, p);
  return p;
}

function wResolveImg(v) {
  if (isIdbRef(v) && !refKeyOf(v)) return null;
  const key = refKeyOf(v);
  if (!key) return v;
  const url = refUrls.get(key);
  if (url) return url;
  requestRefUrl(v);
  return '';
}

async function wResolveImgAsync(v) {
  const key = refKeyOf(v);
  if (!key) return isIdbRef(v) ? '' : v;
  if (refUrls.has(key)) return refUrls.get(key);
  if (failed.has(key)) return '';
  try {
    const pending = inFlight.get(key);
    if (pending) { const u = await pending; if (u) return u; }
    const blob = await blobOfRef(v);
    if (!blob) return '';
    if (refUrls.has(key)) return refUrls.get(key);
    const url = wRegisterBlobUrl(blob);
    if (!url) return '';
    refUrls.set(key, url);
    refByUrl.set(url, v);
    return url;
  } catch { return ''; }
}

async function wImgRefDataUrl(v) {
  try {
    if (typeof v === 'string') return v;
    if (wIsBlobRef(v)) { const s = appBlobStore(); return s ? (await s.resolveDataUrl(v.__blob)) || '' : ''; }
    if (isCacheRef(v)) return (await readCacheDataUrl(v.__cache)) || '';
    if (isFileRef(v)) { const F = globalThis.QLMImageFileRef; return F ? (await F.readDataUrl(v.__file)) || '' : ''; }
    return '';
  } catch { return ''; }
}

function wCollectImgRefKeys(value, set) {
  const out = set instanceof Set ? set : new Set();
  const seen = new Set();
  const walk = (v, depth) => {
    if (!v || typeof v !== 'object' || depth > 64 || seen.has(v)) return;
    const k = refKeyOf(v);
    if (k) { out.add(k); return; }
    seen.add(v);
    if (Array.isArray(v)) { for (const x of v) walk(x, depth + 1); return; }
    for (const key of Object.keys(v)) walk(v[key], depth + 1);
  };
  walk(value, 0);
  return out;
}

function wReleaseImgUrls(refKeys) {
  const keys = refKeys == null ? Array.from(new Set([...refUrls.keys(), ...failed])) : Array.from(refKeys);
  for (const k of keys) {
    const url = refUrls.get(k);
    if (url) {
      try { URL.revokeObjectURL(url); } catch { /* already gone */ }
      refByUrl.delete(url);
      blobUrlRegistry.delete(url);
    }
    refUrls.delete(k);
    failed.delete(k);
    retries.delete(k);
  }
}

// ------------------------------------------------------------------ writing
let writeMode = null;
function readWriteMode() {
  if (writeMode !== null) return writeMode;
  try { writeMode = (globalThis.localStorage && globalThis.localStorage.getItem('qlm_img_write')) || ''; } catch { writeMode = ''; }
  return writeMode;
}

function prime(ref, dataUrl) {
  const T = globalThis.QLMImageThumbPick;
  if (T && typeof T.prime === 'function') { try { T.prime(ref, dataUrl); } catch { /* display only */ } }
}

async function wImgRefWrite(dataUrl) {
  if (typeof dataUrl !== 'string' || !dataUrl.startsWith('data:')) return null;
  if (readWriteMode() !== 'cache') {
    const s = appBlobStore();
    if (s) {
      try {
        const res = await s.put(dataUrl);
        if (res && res.ok) {
          const ref = { __blob: res.key };
          prime(ref, dataUrl);
          return ref;
        }
        swallow('image', new Error((res && res.error) || 'blob-put-failed'));
      } catch (err) {
        swallow('image', err || new Error('blob-put-failed'));
      }
    }
  }
  if (host()) return null;
  const ref = await writeCacheRef(dataUrl);
  if (ref) { prime(ref, dataUrl); return ref; }
  return null;
}

// fetch with a deadline: the request is aborted when no answer (headers and
// body) has come within FETCH_TIMEOUT_MS.
// Remote bytes are read to at most 64 MiB (QLMRemoteRead).
async function fetchBlobWithin(url, ms = FETCH_TIMEOUT_MS) {
  const RR = globalThis.QLMRemoteRead;
  if (RR && typeof RR.fetchBounded === 'function' && !/^blob:/i.test(String(url))) return RR.fetchBounded(url, undefined, { ms });
  const ctl = typeof AbortController === 'function' ? new AbortController() : null;
  const timer = ctl ? setTimeout(() => ctl.abort(), ms) : null;
  try {
    const res = await fetch(url, ctl ? { signal: ctl.signal } : undefined);
    return res && res.ok ? await res.blob() : null;
  } catch { return null; } finally { if (timer) clearTimeout(timer); }
}

async function wBlobFromSrc(src) {
  try {
    if (!src) return null;
    if (typeof Blob === 'function' && src instanceof Blob) return src;
    if (typeof src !== 'string') return null;
    if (src.startsWith('data:')) {
      const M = globalThis.QLMImageAdmission;
      if (M && typeof M.wBlobFromDataUrl === 'function') return M.wBlobFromDataUrl(src);
      return dataUrlParts(src);
    }
    if (src.startsWith('blob:')) {
      if (blobUrlRegistry.has(src)) return blobUrlRegistry.get(src);
      const ref = refByUrl.get(src);
      if (ref) {
        const du = await wImgRefDataUrl(ref);
        const b = du ? dataUrlParts(du) : null;
        if (b) { blobUrlRegistry.set(src, b); return b; }
      }
      return await fetchBlobWithin(src);
    }
    if (/^https?:/i.test(src)) return await fetchBlobWithin(src);
    return null;
  } catch { return null; }
}

function wThumbSrc(src) {
  const v = src && typeof src === 'object' ? wResolveImg(src) : src;
  if (typeof v !== 'string' || !v.startsWith('data:')) return v;
  const url = wCacheKeyOf(v);
  let controlled = false;
  try { controlled = !!(globalThis.navigator && navigator.serviceWorker && navigator.serviceWorker.controller); } catch { controlled = false; }
  if (url && writtenCacheUrls.has(url) && controlled) return url;
  writeCacheRef(v).catch(() => null);
  return v;
}

async function storageSelfCheck() {
  const F = globalThis.QLMStorageFile;
  let stats = null;
  if (fileStoreOn() && F && typeof F.stats === 'function') { try { stats = await F.stats(); } catch { stats = null; } }
  let dir = '';
  if (fileStoreOn()) { try { dir = String(call(F.dir, F) || ''); } catch { dir = ''; } }
  return {
    desktop: !!host(),
    fileEnabled: fileStoreOn(),
    dir,
    assets: stats && Number.isFinite(stats.images) ? stats.images : 0,
    memKeys: stats && Number.isFinite(stats.keys) ? stats.keys : 0,
    blobStore: !!appBlobStore(),
    cryptoSubtle: !!(globalThis.crypto && globalThis.crypto.subtle),
    caches: !!cachesApi(),
  };
}

function onPageHide() { blobUrlRegistry.clear(); }
if (typeof globalThis.addEventListener === 'function') {
  try { globalThis.addEventListener('pagehide', onPageHide); } catch { /* no window */ }
}

const QLMImageRefs = {
  inject, wIsBlobRef, refKeyOf, isBigDataUrl, isCacheRef, isFileRef, isIdbRef,
  get IMG_BLOB_PREFIX() { const s = appBlobStore(); return (s && s.PREFIX) || 'imgblob_'; },
  get IDB() { return imageStore(); },
  get ImageBlobStore() { return appBlobStore(); },
  wEnsureImgUrl: requestRefUrl, requestRefUrl, wResolveImg, wResolveImgAsync, wImgRefDataUrl, wCollectImgRefKeys,
  wReleaseImgUrls, wImgRefWrite, writeRef: wImgRefWrite, wCacheKeyOf, wRegisterBlobUrl, wBlobFromSrc, wThumbSrc,
  writeCacheRef, readCacheBlob, readCacheDataUrl, storageSelfCheck, refByUrl, fetchBlobWithin,
  isCacheWritten: (url) => writtenCacheUrls.has(url),
  get pendingCacheWrites() { return pendingCacheWrites; },
  stateOf(key) { return { url: refUrls.get(key) || '', inFlight: inFlight.has(key), failed: failed.has(key), retries: retries.get(key) || 0 }; },
};
globalThis.QLMImageRefs = QLMImageRefs;
function resetWriteMode() { writeMode = null; }
export { QLMImageRefs, resetWriteMode };
