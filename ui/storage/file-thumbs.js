// The desktop file store's thumbnails and gallery files: reading, writing
// and making (through the host's img_thumbs) the files of images/thumbs,
// shrinking a data URL through the host, decode and folder statistics, and
// the audit and deletion of the gallery's stored files.
//
// Every value that becomes part of a file name is checked first: display
// keys and gallery thumbnail hashes are 16 lower-case hex digits and sizes
// whole numbers, else the member answers its empty value without touching
// the disk; gallery deletion takes only "out_"/"out_orig_" keys of
// well-formed entry names.
//
// Publishes: QLMStorageFileThumbs {galleryThumb, galleryThumbUrl,
//   galleryThumbOfEntry, readDisplayThumb, readDisplayThumbUrl,
//   makeDisplayThumbFromPath, makeDisplayThumb, writeDisplayThumbBlob,
//   writeDisplayThumb, resizeDataUrl, decodeStats, thumbStats, galleryAudit,
//   deleteGalleryBytesFor}; every member takes the file store's internals
//   first (QLMStorageFile publishes them as its own members).
// Reads: QLMStorageFileCodec (through the internals), QLMThumbUrls.

const HEX16 = /^[0-9a-f]{16}$/;
const DISPLAY_EXTS = ['.webp', '.jpg', '.png'];
const GALLERY_URL_MAX = 500;
const DISPLAY_URL_MAX = 600;
const STATS_TTL_MS = 60000;
const BIG_PX = 1024;
const WAIT_MS = 40;
// A host call that has not answered by then gives its limiter slot back and
// counts as failed: one call left unanswered must not stop every thumbnail
// behind it. (A turned 8000×8000 PNG takes about half a minute under load.)
const HOST_CALL_TIMEOUT_MS = 120000;
const AUDIT_WORKERS = 4;
const GALLERY_NAME_RE = /^[^/\\\u0000-\u001f\u007f]{1,200}$/;

const states = new WeakMap();

function urls() {
  const U = globalThis.QLMThumbUrls;
  return U && typeof U.createCache === 'function' ? U : null;
}

function st(I) {
  let s = states.get(I);
  if (!s) {
    const U = urls();
    s = {
      names: null, // base name without extension → file name
      namesP: null,
      galleryUrls: new Map(),
      displayUrls: U ? U.createCache() : new Map(),
      inflight: new Map(),
      lim: { active: 0, peak: 0, total: 0, big: 0, queued: 0 },
      stats: null,
      statsAt: 0,
      rt: 0,
    };
    states.set(I, s);
  }
  return s;
}

function live(I) {
  try {
    const a = I.api();
    return !!(I.dir() && a && a.fs && a.core && typeof a.core.invoke === 'function');
  } catch { return false; }
}
function fsOf(I) { return I.api().fs; }
function thumbsRel(name) { return 'images/thumbs/' + name; }

// A size argument: absent (or 0) takes the default; a whole number above 0
// is raised to 64; anything else is refused (null).
function sizeOf(size, dflt) {
  if (size === undefined || size === null || size === 0) return Math.max(64, dflt);
  if (typeof size !== 'number' || !Number.isInteger(size) || size < 0) return null;
  return Math.max(64, size);
}
function isKey(k) { return typeof k === 'string' && HEX16.test(k); }

function sniff(bytes, fallback) {
  try {
    const C = globalThis.QLMStorageFileCodec;
    const m = C && typeof C.sniffMime === 'function' ? C.sniffMime(bytes) : '';
    if (m) return m;
  } catch { /* by extension */ }
  return fallback;
}
function mimeOfName(name) {
  const n = name.toLowerCase();
  if (n.endsWith('.png')) return 'image/png';
  if (n.endsWith('.webp')) return 'image/webp';
  return 'image/jpeg';
}

async function readBytes(I, rel) {
  try {
    const b = await fsOf(I).readFile(I.abs(rel));
    return b && b.length ? b : null;
  } catch { return null; }
}

async function statSize(I, rel) {
  try { const s = await fsOf(I).stat(I.abs(rel)); return s && Number(s.size) >= 0 ? Number(s.size) : -1; } catch { return -1; }
}

// ---- the name map of images/thumbs ------------------------------------------

async function nameMap(I) {
  const s = st(I);
  if (s.names) return s.names;
  if (!s.namesP) {
    s.namesP = (async () => {
      const map = new Map();
      try {
        const list = await fsOf(I).readDir(I.abs('images/thumbs'));
        for (const e of Array.isArray(list) ? list : []) {
          const name = e && typeof e.name === 'string' ? e.name : '';
          const dot = name.lastIndexOf('.');
          if (dot > 0 && !name.includes('.tmp')) map.set(name.slice(0, dot), name);
        }
      } catch { /* an empty map */ }
      s.names = map;
      return map;
    })();
  }
  return s.namesP;
}
function noteName(I, file) {
  const s = st(I);
  if (!s.names) return;
  const dot = file.lastIndexOf('.');
  if (dot > 0) s.names.set(file.slice(0, dot), file);
}

// ---- the limiter ---------------------------------------------------------------

async function limited(I, big, fn) {
  const L = st(I).lim;
  while (big ? L.active > 0 : L.active >= 2 || L.big > 0) await new Promise((r) => setTimeout(r, WAIT_MS));
  L.active += 1;
  L.total += 1;
  if (big) L.big += 1;
  if (L.active > L.peak) L.peak = L.active;
  let timer = null;
  const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error('img_thumbs: no answer')), HOST_CALL_TIMEOUT_MS); });
  try { return await Promise.race([Promise.resolve().then(fn), late]); } finally {
    clearTimeout(timer);
    L.active -= 1;
    if (big) L.big -= 1;
  }
}

async function thumbsCall(I, src, base, max, big) {
  return limited(I, big, () => I.api().core.invoke('img_thumbs', { src, jobs: [{ base, max }] }));
}

// ---- gallery thumbnails ------------------------------------------------------

async function galleryThumb(I, hash) {
  if (!live(I) || !isKey(hash)) return '';
  try {
    const file = (await nameMap(I)).get(hash);
    if (!file) return '';
    const bytes = await readBytes(I, thumbsRel(file));
    if (!bytes) return '';
    return I.bytesToDataUrl(bytes, file.toLowerCase().endsWith('.png') ? 'image/png' : 'image/jpeg');
  } catch { return ''; }
}

async function galleryThumbUrl(I, hash) {
  if (!live(I) || !isKey(hash)) return '';
  const s = st(I);
  const hit = s.galleryUrls.get(hash);
  if (hit) {
    s.galleryUrls.delete(hash);
    s.galleryUrls.set(hash, hit);
    return hit;
  }
  try {
    const file = (await nameMap(I)).get(hash);
    if (!file) return '';
    const bytes = await readBytes(I, thumbsRel(file));
    if (!bytes) return '';
    const url = URL.createObjectURL(new Blob([bytes], { type: sniff(bytes, file.toLowerCase().endsWith('.png') ? 'image/png' : 'image/jpeg') }));
    const again = s.galleryUrls.get(hash);
    if (again) { URL.revokeObjectURL(url); return again; }
    s.galleryUrls.set(hash, url);
    while (s.galleryUrls.size > GALLERY_URL_MAX) {
      const [k, u] = s.galleryUrls.entries().next().value;
      s.galleryUrls.delete(k);
      try { URL.revokeObjectURL(u); } catch { /* gone */ }
    }
    return url;
  } catch { return ''; }
}

async function galleryThumbOfEntry(I, entry, size) {
  const sz = sizeOf(size, 320);
  if (!live(I) || !entry || typeof entry !== 'object' || sz == null) return '';
  try {
    if (isKey(entry.thumbHash)) {
      const u = await galleryThumbUrl(I, entry.thumbHash);
      if (u) return u;
    }
    const assets = I.assets();
    const a = (typeof entry.origIdb === 'string' && assets[entry.origIdb]) || (typeof entry.idb === 'string' && assets[entry.idb]) || null;
    if (!a || !a.f) return '';
    const path = I.abs(a.f);
    const key = await I.sha16(new TextEncoder().encode('gal:' + (typeof entry.name === 'string' && entry.name ? entry.name : path)));
    const r = await makeDisplayThumbFromPath(I, key, path, sz);
    return (r && r.url) || '';
  } catch { return ''; }
}

// ---- display thumbnails --------------------------------------------------------

// The stored file of a display thumbnail: the first of .webp, .jpg, .png.
async function storedDisplay(I, key, size) {
  const base = key + '_' + size;
  const s = st(I);
  if (s.names) {
    const f = s.names.get(base);
    if (f) return { rel: thumbsRel(f), file: f };
  }
  const f = fsOf(I);
  for (const ext of DISPLAY_EXTS) {
    try {
      if (await f.exists(I.abs(thumbsRel(base + ext)))) { noteName(I, base + ext); return { rel: thumbsRel(base + ext), file: base + ext }; }
    } catch { /* next */ }
  }
  return null;
}

async function readDisplayThumb(I, key, size) {
  const sz = sizeOf(size, 768);
  if (!live(I) || !isKey(key) || sz == null) return '';
  try {
    const found = await storedDisplay(I, key, sz);
    if (!found) return '';
    const bytes = await readBytes(I, found.rel);
    if (!bytes) return '';
    return I.bytesToDataUrl(bytes, sniff(bytes, mimeOfName(found.file)));
  } catch { return ''; }
}

function displayUrlPut(I, id, url) {
  const s = st(I);
  const U = urls();
  if (U) U.own(url);
  s.displayUrls.set(id, url);
  while (s.displayUrls.size > DISPLAY_URL_MAX) s.displayUrls.delete(s.displayUrls.keys().next().value);
}

async function readDisplayThumbUrl(I, key, size) {
  const sz = sizeOf(size, 768);
  if (!live(I) || !isKey(key) || sz == null) return '';
  const id = key + '_' + sz;
  const s = st(I);
  const hit = s.displayUrls.get(id);
  if (hit) return hit;
  try {
    const found = await storedDisplay(I, key, sz);
    if (!found) return '';
    const bytes = await readBytes(I, found.rel);
    if (!bytes) return '';
    const again = s.displayUrls.get(id);
    if (again) return again;
    const url = URL.createObjectURL(new Blob([bytes], { type: sniff(bytes, mimeOfName(found.file)) }));
    displayUrlPut(I, id, url);
    return url;
  } catch { return ''; }
}

async function makeDisplayThumbFromPath(I, key, path, size) {
  const sz = sizeOf(size, 768);
  if (!live(I) || !isKey(key) || sz == null || typeof path !== 'string' || !path) return null;
  const id = key + '_' + sz;
  const s = st(I);
  const running = s.inflight.get(id);
  if (running) return running;
  const work = (async () => {
    try {
      const found = await storedDisplay(I, key, sz);
      if (found) {
        if ((await statSize(I, found.rel)) > 0) return { url: await readDisplayThumbUrl(I, key, sz), path, cached: true };
        try { await fsOf(I).remove(I.abs(found.rel)); } catch { /* made again below */ }
        if (s.names) s.names.delete(key + '_' + sz);
      }
      await I.mkdir('images/thumbs');
      const res = await thumbsCall(I, path, I.abs(thumbsRel(id)), sz, sz > BIG_PX);
      const file = res && res.ok && Array.isArray(res.files) ? res.files[0] : null;
      if (!file) return null;
      const name = String(file.path || '').split(/[\\/]/).pop();
      if (name) noteName(I, name);
      const url = await readDisplayThumbUrl(I, key, sz);
      if (!url) return null;
      return { url, path, w: file.w, h: file.h, bytes: file.bytes, cached: false };
    } catch { return null; }
  })();
  s.inflight.set(id, work);
  try { return await work; } finally { s.inflight.delete(id); }
}

async function makeDisplayThumb(I, key, vkey, size) {
  if (!live(I) || !isKey(key) || typeof vkey !== 'string' || !vkey) return null;
  const a = I.assets()[vkey];
  if (!a || !a.f) return null;
  return makeDisplayThumbFromPath(I, key, I.abs(a.f), size);
}

async function writeDisplayThumbBlob(I, key, blob) {
  if (!live(I) || !isKey(key) || !blob || typeof blob.arrayBuffer !== 'function') return false;
  try {
    const webp = String(blob.type || '').includes('webp');
    const own = key + '_768' + (webp ? '.webp' : '.jpg');
    const other = key + '_768' + (webp ? '.jpg' : '.webp');
    const f = fsOf(I);
    if (await f.exists(I.abs(thumbsRel(own))) || await f.exists(I.abs(thumbsRel(other)))) return true;
    await I.mkdir('images/thumbs');
    await I.writeAtomic(I.abs(thumbsRel(own)), new Uint8Array(await blob.arrayBuffer()));
    noteName(I, own);
    return true;
  } catch { return false; }
}

async function writeDisplayThumb(I, key, dataUrl) {
  if (!live(I) || !isKey(key) || typeof dataUrl !== 'string' || !/^data:[^;,]+;base64,/.test(dataUrl)) return false;
  try {
    const name = key + '_768.jpg';
    const f = fsOf(I);
    if (await f.exists(I.abs(thumbsRel(name)))) return true;
    const d = I.dataUrlToBytes(dataUrl);
    if (!d || !d.bytes) return false;
    await I.mkdir('images/thumbs');
    await I.writeAtomic(I.abs(thumbsRel(name)), d.bytes);
    noteName(I, name);
    return true;
  } catch { return false; }
}

// ---- resizing a data URL through the host -------------------------------------

async function resizeDataUrl(I, dataUrl, size) {
  const sz = sizeOf(size, 512);
  if (!live(I) || sz == null || typeof dataUrl !== 'string') return '';
  const m = /^data:([^;,]*)((?:;[^;,]*)*);base64,/i.exec(dataUrl);
  if (!m) return '';
  const mime = (m[1] || 'image/png').toLowerCase();
  const ext = mime.includes('jpeg') ? 'jpg' : mime.includes('webp') ? 'webp' : mime.includes('gif') ? 'gif' : 'png';
  const s = st(I);
  s.rt = (s.rt + 1) % 100000;
  const name = 'rt' + I.now().toString(36) + s.rt;
  const input = I.abs('cache/' + name + '.' + ext);
  let out = '';
  try {
    const d = I.dataUrlToBytes(dataUrl);
    if (!d || !d.bytes || !d.bytes.length) return '';
    await I.mkdir('cache');
    await fsOf(I).writeFile(input, d.bytes);
    const res = await thumbsCall(I, input, I.abs('cache/' + name + '_out'), sz, true);
    const file = res && res.ok && Array.isArray(res.files) ? res.files[0] : null;
    if (!file || !file.path) return '';
    out = String(file.path);
    const bytes = await fsOf(I).readFile(out);
    if (!bytes || !bytes.length) return '';
    return I.bytesToDataUrl(bytes, sniff(bytes, 'image/jpeg'));
  } catch { return ''; } finally {
    try { await fsOf(I).remove(input); } catch { /* may not exist */ }
    if (out) { try { await fsOf(I).remove(out); } catch { /* gone */ } }
  }
}

// ---- statistics -------------------------------------------------------------------

function decodeStats(I) {
  const L = st(I).lim;
  return { active: L.active, peak: L.peak, total: L.total, big: L.big, queued: 0 };
}

async function thumbStats(I) {
  if (!live(I)) return null;
  const s = st(I);
  if (s.stats && I.now() - s.statsAt < STATS_TTL_MS) return s.stats;
  let list;
  try { list = await fsOf(I).readDir(I.abs('images/thumbs')); } catch { return null; }
  let n = 0; let total = 0; let n512 = 0; let n256 = 0; let n768 = 0;
  for (const e of Array.isArray(list) ? list : []) {
    const name = e && typeof e.name === 'string' ? e.name : '';
    if (!name || e.isDirectory) continue;
    n += 1;
    let size = Number(e.size);
    if (!Number.isFinite(size)) size = Math.max(0, await statSize(I, thumbsRel(name)));
    total += size;
    if (name.includes('_512')) n512 += 1;
    else if (name.includes('_256')) n256 += 1;
    else if (name.includes('_768')) n768 += 1;
  }
  s.stats = { n, mb: Math.round((total / 1048576) * 10) / 10, n512, n256, n768 };
  s.statsAt = I.now();
  return s.stats;
}

// ---- gallery files --------------------------------------------------------------------

async function galleryAudit(I, entries) {
  if (!I.dir()) return { ok: false, error: '资料目录未就绪（浏览器环境）' };
  const list = Array.isArray(entries) ? entries : [];
  const assets = I.assets();
  const rows = new Array(list.length);
  const exists = async (rel) => { try { return !!(await fsOf(I).exists(I.abs(rel))); } catch { return false; } };
  let next = 0;
  const worker = async () => {
    while (next < list.length) {
      const i = next++;
      const e = list[i] && typeof list[i] === 'object' ? list[i] : {};
      const name = typeof e.name === 'string' ? e.name : '';
      const origKey = typeof e.origIdb === 'string' && e.origIdb ? e.origIdb : 'out_orig_' + name;
      const thumbKey = typeof e.idb === 'string' && e.idb ? e.idb : 'out_' + name;
      const oa = assets[origKey];
      const ta = assets[thumbKey];
      rows[i] = {
        name, origKey: !!(oa && oa.f), thumbKey: !!(ta && ta.f),
        origPath: oa && oa.f ? I.abs(oa.f) : '', thumbPath: ta && ta.f ? I.abs(ta.f) : '',
        orig: oa && oa.f ? await exists(oa.f) : false, thumb: ta && ta.f ? await exists(ta.f) : false,
      };
    }
  };
  await Promise.all(Array.from({ length: AUDIT_WORKERS }, worker));
  let galleryFiles = [];
  try {
    const l = await fsOf(I).readDir(I.abs('images/gallery'));
    galleryFiles = (Array.isArray(l) ? l : []).filter((e) => e && !e.isDirectory && typeof e.name === 'string').map((e) => e.name);
  } catch { galleryFiles = []; }
  return { ok: true, dir: I.dir(), rows, galleryFiles };
}

// Only the stored values of gallery entries: "out_"/"out_orig_" + the
// entry's own, well-formed name. A damaged or crafted index can name no
// other key (a board, a setting) through its idb members.
async function deleteGalleryBytesFor(I, names, entries) {
  const want = new Set((Array.isArray(names) ? names : []).filter((n) => typeof n === 'string' && GALLERY_NAME_RE.test(n)));
  if (!want.size) return { ok: true, moved: 0 };
  const keys = new Set();
  for (const e of Array.isArray(entries) ? entries : []) {
    if (!e || typeof e !== 'object' || !want.has(e.name)) continue;
    const allowed = new Set(['out_' + e.name, 'out_orig_' + e.name]);
    for (const k of [e.idb, e.origIdb]) if (typeof k === 'string' && allowed.has(k)) keys.add(k);
  }
  if (!keys.size) return { ok: true, moved: 0 };
  const F = globalThis.QLMStorageFile;
  const del = I.deleteImageBytes || (F && F.deleteImageBytes);
  if (typeof del !== 'function') return { ok: false, error: '资料目录未就绪' };
  return del([...keys]);
}

export const QLMStorageFileThumbs = Object.freeze({
  galleryThumb, galleryThumbUrl, galleryThumbOfEntry, readDisplayThumb, readDisplayThumbUrl, makeDisplayThumbFromPath,
  makeDisplayThumb, writeDisplayThumbBlob, writeDisplayThumb, resizeDataUrl, decodeStats, thumbStats, galleryAudit,
  deleteGalleryBytesFor,
  // for the memory reclaim: drop cached display URLs
  dropDisplayUrls(I) { const s = states.get(I); if (s) s.displayUrls.clear(); },
  liveDisplayUrls(I) { const s = states.get(I); return s ? s.displayUrls.size : 0; },
});
globalThis.QLMStorageFileThumbs = QLMStorageFileThumbs;
