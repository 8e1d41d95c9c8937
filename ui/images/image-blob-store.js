// Image bytes kept in the image store under content-derived keys
// ("imgblob_" + hash + "_" + byte size in base 36), with a memory cache of
// recent Blobs, object URLs made once per key, and a bounded read queue.

const PREFIX = 'imgblob_';
const DEFAULT_CACHE_MAX = 200;
const DEFAULT_CACHE_BYTES = 96 * 1048576;
const DEFAULT_READ_CONCURRENCY = 4;
const MAX_COLLISION_SUFFIX = 16;
const READ_FAILED = Symbol('read-failed');
const DATA_URL_RE = /^data:([^;,]+)?((?:;[^;,]*)*),/i;

function isRef(v) {
  return !!(v && typeof v === 'object' && !Array.isArray(v) && typeof v.__blob === 'string' && v.__blob);
}
function keyOf(v) {
  if (isRef(v)) return v.__blob;
  return '';
}
function refOf(key) { return { __blob: String(key) }; }
function keyArg(refOrKey) {
  if (typeof refOrKey === 'string') return refOrKey;
  return keyOf(refOrKey);
}

// FNV-1a over 32 bits with the multiply done in floating point, as stored
// keys were made: the product may pass 2^53 and lose low bits before the
// reduction, and the keys of stored boards depend on exactly that.
// (Two copies of the loop: a call per unit costs more than the hashing.)
function hashOf(textIn) {
  const s = String(textIn == null ? '' : textIn);
  let h = 2166136261;
  for (let i = 0; i < s.length; i += 1) h = (((h ^ s.charCodeAt(i)) >>> 0) * 16777619) >>> 0;
  return h.toString(36);
}
function hashBytes(bytes) {
  let h = 2166136261;
  for (let i = 0; i < bytes.length; i += 1) h = (((h ^ bytes[i]) >>> 0) * 16777619) >>> 0;
  return h.toString(36);
}

function base64ToBytes(b64) {
  const clean = String(b64).replace(/\s+/g, '').replace(/-/g, '+').replace(/_/g, '/');
  if (typeof atob !== 'function') return null;
  const bin = atob(clean);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) out[i] = bin.charCodeAt(i);
  return out;
}

// A data URL without ";base64" carries percent-encoded text: "%XX" is one
// byte, every other character is its UTF-8 bytes.
function percentToBytes(payload) {
  const out = [];
  const enc = typeof TextEncoder === 'function' ? new TextEncoder() : null;
  for (let i = 0; i < payload.length; i += 1) {
    const c = payload[i];
    if (c === '%') {
      const hex = payload.slice(i + 1, i + 3);
      if (!/^[0-9a-fA-F]{2}$/.test(hex)) throw new Error('bad-percent');
      out.push(parseInt(hex, 16));
      i += 2;
    } else {
      const code = payload.charCodeAt(i);
      if (code < 0x80) out.push(code);
      else if (enc) {
        const isHigh = code >= 0xd800 && code <= 0xdbff && i + 1 < payload.length;
        const piece = isHigh ? payload.slice(i, i + 2) : c;
        if (isHigh) i += 1;
        for (const b of enc.encode(piece)) out.push(b);
      } else throw new Error('no-encoder');
    }
  }
  return new Uint8Array(out);
}

// → {type, bytes} or null when the text is no decodable data URL.
function parseDataUrl(dataUrl) {
  if (typeof dataUrl !== 'string') return null;
  const m = DATA_URL_RE.exec(dataUrl);
  if (!m) return null;
  const params = (m[2] || '').toLowerCase().split(';').filter(Boolean);
  const isB64 = params.includes('base64');
  const payload = dataUrl.slice(m[0].length);
  try {
    const bytes = isB64 ? base64ToBytes(payload) : percentToBytes(payload);
    if (!bytes) return null;
    return { type: m[1] || 'application/octet-stream', bytes };
  } catch {
    return null;
  }
}

function dataUrlToBlob(dataUrl) {
  const p = parseDataUrl(dataUrl);
  if (!p || typeof Blob !== 'function') return null;
  try { return new Blob([p.bytes], { type: p.type }); } catch { return null; }
}

async function blobBytes(blob) {
  if (!blob) return null;
  if (typeof blob.arrayBuffer === 'function') return new Uint8Array(await blob.arrayBuffer());
  if (typeof FileReader === 'function') {
    return new Uint8Array(await new Promise((resolve, reject) => {
      const fr = new FileReader();
      fr.onload = () => resolve(fr.result);
      fr.onerror = () => reject(fr.error || new Error('read failed'));
      fr.readAsArrayBuffer(blob);
    }));
  }
  if (typeof Response === 'function') return new Uint8Array(await new Response(blob).arrayBuffer());
  return null;
}

function bytesToBase64(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; i += 32768) {
    out += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  }
  return btoa(out);
}

async function blobToDataUrl(blob) {
  const bytes = await blobBytes(blob);
  if (!bytes) return '';
  return 'data:' + (blob.type || 'application/octet-stream') + ';base64,' + bytesToBase64(bytes);
}

function sameBytes(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

function limitOf(v, def) {
  if (v === undefined || v === null || v === '') return def;
  const n = Number(v);
  if (!Number.isFinite(n)) return def;
  const f = Math.floor(n);
  return f > 0 ? f : 0;
}

function swallow(err) {
  const S = globalThis.QLMMetricsSwallow;
  if (typeof S === 'function') { try { S('image', err); } catch { /* never throws */ } }
}

function isStored(value) {
  if (value == null) return false;
  if (typeof value === 'string') return value.length > 0;
  if (typeof value === 'object') {
    if (value.ok === false) return false;
    return typeof value.size === 'number';
  }
  return false;
}

async function bytesOfStored(value) {
  if (typeof value === 'string') { const p = parseDataUrl(value); return p ? p.bytes : null; }
  if (value && typeof value.size === 'number') { try { return await blobBytes(value); } catch { return null; } }
  return null;
}

function create(settings) {
  const s = settings && typeof settings === 'object' ? settings : {};
  const idb = s.idb;
  if (!idb || typeof idb.put !== 'function') throw new Error('image-blob-store: 需要注入 idb');
  const cacheMax = limitOf(s.blobCacheMax, DEFAULT_CACHE_MAX);
  const cacheByteMax = limitOf(s.blobCacheBytes, DEFAULT_CACHE_BYTES);
  const readMax = Math.max(1, Math.floor(Number(s.readConcurrency)) || DEFAULT_READ_CONCURRENCY);

  const cache = new Map();
  let cacheBytes = 0;
  const urls = new Map();
  let readActive = 0;
  const waiting = [];

  function cacheDrop(key) {
    const b = cache.get(key);
    if (b === undefined) return;
    cache.delete(key);
    cacheBytes -= (b && b.size) || 0;
    if (cacheBytes < 0) cacheBytes = 0;
  }
  function cacheInsert(key, blob) {
    cacheDrop(key);
    if (cacheMax === 0) return;
    cache.set(key, blob);
    cacheBytes += (blob && blob.size) || 0;
    while (cache.size > 0 && (cache.size > cacheMax || (cacheByteMax > 0 && cacheBytes > cacheByteMax))) {
      cacheDrop(cache.keys().next().value);
    }
  }
  function cacheTouch(key) {
    const b = cache.get(key);
    if (b === undefined) return undefined;
    cache.delete(key);
    cache.set(key, b);
    return b;
  }

  function runQueued(task) {
    return new Promise((resolve) => {
      const start = () => {
        readActive += 1;
        Promise.resolve().then(task).then(resolve, () => resolve(null)).finally(() => {
          readActive -= 1;
          const next = waiting.shift();
          if (next) next();
        });
      };
      if (readActive < readMax) start(); else waiting.push(start);
    });
  }

  // → the stored value, null when there is none, or READ_FAILED when the
  // store could not say (a throw or a refused read): then nothing may be
  // written under that key, it may hold another image.
  async function rawGet(key) {
    if (typeof idb.get !== 'function') return null;
    let v;
    try { v = await idb.get(key); } catch { return READ_FAILED; }
    if (v && typeof v === 'object' && v.ok === false) return READ_FAILED;
    if (v == null && typeof idb.has === 'function') {
      // A store that can tell a missing key from an unreadable value.
      try { if (await idb.has(key)) return READ_FAILED; } catch { return READ_FAILED; }
    }
    return v;
  }

  async function put(input) {
    let blob;
    let hash;
    let bytes;
    if (typeof input === 'string') {
      const p = parseDataUrl(input);
      if (!p || typeof Blob !== 'function') return { ok: false, error: 'bad-input' };
      bytes = p.bytes;
      blob = new Blob([bytes], { type: p.type });
      hash = hashOf(input);
    } else if (input && typeof input === 'object' && typeof input.size === 'number' && ((typeof Blob === 'function' && input instanceof Blob) || typeof input.arrayBuffer === 'function')) {
      blob = input;
      try {
        bytes = await blobBytes(blob);
        hash = hashBytes(bytes);
      } catch {
        bytes = null;
        hash = 'r' + Date.now().toString(36) + Math.random().toString(36).slice(2, 8);
      }
    } else {
      return { ok: false, error: 'bad-input' };
    }
    const base = PREFIX + hash + '_' + blob.size.toString(36);
    // Two different images can share a hash. Before calling an image a
    // duplicate, or writing over a key the store already holds, compare the
    // bytes; a different image gets a key of its own.
    // Without the bytes of the new image no comparison can tell a duplicate
    // from another image under the same key: only a free key is written.
    let key = '';
    for (let n = 0; n <= MAX_COLLISION_SUFFIX && !key; n += 1) {
      const cand = n === 0 ? base : base + '_c' + n;
      const cached = cache.get(cand);
      if (cached !== undefined) {
        let same = false;
        try { same = !!bytes && sameBytes(await blobBytes(cached), bytes); } catch { same = false; }
        if (same) { cacheTouch(cand); return { ok: true, key: cand, deduped: true }; }
        continue;
      }
      const held = await rawGet(cand);
      if (held === READ_FAILED) return { ok: false, error: 'idb-read-failed' };
      if (isStored(held)) {
        const heldBytes = await bytesOfStored(held);
        if (!bytes || !heldBytes) return { ok: false, error: 'idb-read-failed' };
        if (sameBytes(heldBytes, bytes)) key = cand;
        continue;
      }
      key = cand;
    }
    if (!key) return { ok: false, error: 'key-exhausted' };
    try {
      const res = await idb.put(key, blob);
      if (res === false || (res && typeof res === 'object' && res.ok === false)) return { ok: false, error: 'idb-failed' };
    } catch (err) {
      swallow(err);
      return { ok: false, error: 'idb-throw' };
    }
    cacheInsert(key, blob);
    return { ok: true, key, deduped: false, bytes: blob.size };
  }

  async function getBlob(refOrKey) {
    const key = keyArg(refOrKey);
    if (!key) return null;
    const hit = cacheTouch(key);
    if (hit !== undefined) return hit;
    try {
      return await runQueued(async () => {
        const v = await idb.get(key);
        if (!v || typeof v !== 'object' || typeof v.size !== 'number') return null;
        cacheInsert(key, v);
        return v;
      });
    } catch {
      return null;
    }
  }

  async function resolveDataUrl(refOrKey) {
    try {
      const b = await getBlob(refOrKey);
      return b ? await blobToDataUrl(b) : '';
    } catch { return ''; }
  }

  async function resolveUrl(refOrKey) {
    const key = keyArg(refOrKey);
    if (!key) return '';
    if (urls.has(key)) return urls.get(key);
    const b = await getBlob(key);
    if (!b) return '';
    if (urls.has(key)) return urls.get(key);
    try {
      const url = URL.createObjectURL(b);
      urls.set(key, url);
      return url;
    } catch { return ''; }
  }

  async function del(refOrKey) {
    const key = keyArg(refOrKey);
    if (!key) return false;
    cacheDrop(key);
    const url = urls.get(key);
    if (url) { try { URL.revokeObjectURL(url); } catch { /* already gone */ } urls.delete(key); }
    if (typeof idb.del !== 'function') return true;
    try {
      const res = await idb.del(key);
      if (res === false || (res && typeof res === 'object' && res.ok === false)) return false;
      return true;
    } catch { return false; }
  }

  function revokeAll() {
    for (const url of urls.values()) { try { URL.revokeObjectURL(url); } catch { /* ignore */ } }
    urls.clear();
  }

  function trim(maxBytes) {
    const limit = Math.max(0, Number(maxBytes) || 0);
    let dropped = 0;
    while (cache.size > 0 && cacheBytes > limit) {
      cacheDrop(cache.keys().next().value);
      dropped += 1;
    }
    if (limit === 0) { dropped += cache.size; cache.clear(); cacheBytes = 0; }
    return dropped;
  }

  function stats() {
    return {
      blobCacheSize: cache.size, blobCacheMax: cacheMax, blobCacheBytes: cacheBytes, blobCacheByteMax: cacheByteMax,
      readActive, readQueued: waiting.length, readMax,
    };
  }

  return {
    put, getBlob, resolveDataUrl, resolveUrl, del, revokeAll, trim, stats, size: () => cache.size,
    refOf, isRef, keyOf, hashOf, PREFIX,
  };
}

const QLMImageBlobStore = Object.freeze({
  PREFIX, refOf, isRef, keyOf, hashOf, dataUrlToBlob, blobToDataUrl, create,
});
globalThis.QLMImageBlobStore = QLMImageBlobStore;
export { QLMImageBlobStore, parseDataUrl, hashBytes, blobBytes };
