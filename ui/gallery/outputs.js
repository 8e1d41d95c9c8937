// The page's gallery operations: archiving result items, storing the original
// and a 320 px display copy of each, the upkeep actions of the service
// operation "outputs" (list, clear, delete, restore), the best source of an
// entry for downloads, and the one-time purge of originals kept in the older
// stored form.
//
// A result's bytes are fetched once per address however many ask at the same
// moment (`fetchOriginal`), and an archive can wait for the full-size originals
// alone (`archiveCopies`, `keepOriginal`): a run keeps the local copy of a paid
// picture before it shows it, and the start keeps those a kill cut off.
//
// Globals: QLMGalleryOutputs {create(deps)} and QLMGallery {list, action,
// configure, instance()} (the page instance the service API calls).
// Reads QLMStorageOutputs, QLMRuntimeConstants, QLMGalleryAudit,
// QLMStorageFileCodec (type of fetched bytes), QLMCrashLog.
//
// A failure is never answered as success: an archive whose index write was
// refused answers no names, an upkeep action that could not store the index
// answers {ok: false, error}, and an index that is there but unusable is never
// replaced by a list built from nothing.

const TEXT_NOT_READY = '图库模块未就绪';
const TEXT_INDEX_FAILED = '图库索引保存失败：本地存储不可用或索引已损坏';

const THUMB_CACHE_MAX = 400;
const DEFAULT_RETENTION = { enabled: true, maxFiles: 500, maxDays: 15 };
// A result's image host that stops answering must not hold the archive
// chain: every fetch of image bytes has a deadline.
const IMAGE_FETCH_MS = 60000;
// An original shown as its own display copy only up to this many characters
// (larger data URLs are not pinned in the copy cache).
const BIG_COPY_CHARS = 524288;
const INDEX_MEMO_MS = 2000;

// fn() raced against a deadline; the deadline rejects "timeout".
function within(ms, fn) {
  let timer = null;
  return Promise.race([
    Promise.resolve().then(fn),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('timeout')), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// The bytes of an address, or null; aborted when they have not all come
// within the deadline.
// Remote bytes are read to at most 64 MiB (QLMRemoteRead) when that module
// is there.
async function fetchBlobWithin(fIn, url, init, ms = IMAGE_FETCH_MS, onStatus) {
  // the answer's status is noted for the caller (an address that answers 404
  // is gone; one that does not answer may come back)
  const f = typeof onStatus === 'function'
    ? async (u, i) => { const r = await fIn(u, i); try { onStatus(Number(r && r.status) || 0); } catch { /* noted only */ } return r; }
    : fIn;
  const RR = globalThis.QLMRemoteRead;
  if (RR && typeof RR.fetchBounded === 'function' && !/^blob:/i.test(String(url))) return RR.fetchBounded(url, init, { ms, fetch: f });
  const ctl = typeof AbortController === 'function' ? new AbortController() : null;
  const timer = setTimeout(() => { if (ctl) ctl.abort(); }, ms);
  try {
    return await within(ms, async () => {
      const res = await f(url, ctl ? Object.assign({}, init, { signal: ctl.signal }) : init);
      return res && res.ok ? res.blob() : null;
    });
  } finally { clearTimeout(timer); }
}

function S() { return globalThis.QLMStorageOutputs; }
function isName(n) { const s = S(); return s ? s.isGalleryName(n) : /^gen_\d+_\d+\.[A-Za-z0-9]{1,8}$/.test(String(n)); }

function unwrap(r) {
  if (r && typeof r === 'object' && 'ok' in r && ('value' in r || 'error' in r)) {
    if (!r.ok) throw (r.error || new Error('storage failed'));
    return r.value;
  }
  return r;
}

export function createThumbCache(max = THUMB_CACHE_MAX) {
  const m = new Map();
  return {
    get: (k) => m.get(k),
    has: (k) => m.has(k),
    set(k, v) {
      if (m.has(k)) m.delete(k);
      m.set(k, v);
      while (m.size > max) m.delete(m.keys().next().value);
      return this;
    },
    delete: (k) => m.delete(k),
    clear: () => m.clear(),
    get size() { return m.size; },
  };
}

async function blobToDataUrl(blob) {
  try {
    const buf = new Uint8Array(await blob.arrayBuffer());
    let bin = '';
    for (let i = 0; i < buf.length; i += 0x8000) bin += String.fromCharCode.apply(null, buf.subarray(i, i + 0x8000));
    return 'data:' + (blob.type || 'application/octet-stream') + ';base64,' + btoa(bin);
  } catch { return ''; }
}

// runWithConcurrency(items, limit, fn) → item count; one failure never stops the others.
export async function runWithConcurrency(items, limit, fn) {
  const list = Array.isArray(items) ? items : [];
  let next = 0;
  const worker = async () => {
    while (next < list.length) {
      const i = next++;
      try { await fn(list[i], i); } catch { /* one failing item does not stop the rest */ }
    }
  };
  await Promise.all(Array.from({ length: Math.min(Math.max(1, limit), Math.max(1, list.length)) }, worker));
  return list.length;
}

// deps: store (a QLMStorageOutputs instance) or storeSettings; local (plain
// key store {get(key, fallback), set(key, value)}) for the direct fallback;
// images (image store: get, put, del, keys; plain or StorageResult answers);
// getConfig(); compress(dataUrl, options) → data URL; resolveImg(ref) →
// data URL or address; fetch; isDesktop(); desktopFetch(url) → {ok, arrayBuffer()};
// notify(kind); deleteGalleryBytesFor(names, entries); crashRecord(kind, rec);
// outputLimit.
export function create(deps = {}) {
  const key = deps.key || 'qlm_web_outputs';
  const outThumbCache = deps.outThumbCache || createThumbCache();
  const failedSources = new Set();
  const triedNatively = new Set();
  let store = deps.store || null;

  function getStore() {
    if (store) return store;
    try {
      if (deps.storeSettings && S()) store = S().create(deps.storeSettings);
    } catch { store = null; }
    return store;
  }
  function retention() {
    let cfg = null;
    try { cfg = typeof deps.getConfig === 'function' ? deps.getConfig() : null; } catch { cfg = null; }
    const r = cfg && cfg.outputsRetention;
    return r && typeof r === 'object' ? { ...DEFAULT_RETENTION, ...r } : { ...DEFAULT_RETENTION };
  }
  function outputLimit() {
    if (Number(deps.outputLimit) > 0) return Number(deps.outputLimit);
    const c = globalThis.QLMRuntimeConstants;
    return c && Number(c.outputLimit) > 0 ? Number(c.outputLimit) : 10000;
  }
  const img = {
    async get(k) { try { return unwrap(await deps.images.get(k)); } catch { return null; } },
    async put(k, v) { const r = await deps.images.put(k, v); unwrap(r); return r !== false; },
    async del(k) { try { unwrap(await deps.images.del(k)); } catch { /* deleting stored copies never fails an operation */ } },
    async keys() { try { const v = unwrap(await deps.images.keys()); return Array.isArray(v) ? v : []; } catch { return []; } },
  };
  const rawIndex = () => {
    try { const v = deps.local.get(key, []); return Array.isArray(v) ? v : []; } catch { return []; }
  };
  // The stored index for a rewrite: ok with the list (empty when absent), or
  // not ok when it cannot be read or holds something that is not a list.
  const MISSING = {};
  const rawIndexForWrite = () => {
    try {
      const v = deps.local.get(key, MISSING);
      if (v === MISSING || v == null) {
        const raw = typeof deps.local.rawGet === 'function' ? deps.local.rawGet(key, null) : null;
        if (typeof raw === 'string' && raw.trim() !== '') return { ok: false, list: null };
        return { ok: true, list: [] };
      }
      return Array.isArray(v) ? { ok: true, list: v } : { ok: false, list: null };
    } catch { return { ok: false, list: null }; }
  };
  const writeRaw = (list) => { try { return deps.local.set(key, list) !== false; } catch { return false; } };
  const notify = (kind) => { try { if (typeof deps.notify === 'function') deps.notify(kind); } catch { /* ignore */ } };
  const applyAge = (list, ret, now) => (S() ? S().applyAge(list, ret, now) : list);

  async function deleteStoredValues(names) {
    const want = new Set((Array.isArray(names) ? names : []).filter(isName));
    if (!want.size) return;
    const seen = new Set();
    for (const n of want) {
      for (const k of ['out_' + n, 'out_orig_' + n]) {
        if (seen.has(k)) continue;
        seen.add(k);
        await img.del(k);
      }
    }
  }

  // Index patches of one archive are applied together in one rewrite: every
  // rewrite reads and writes the whole index.
  let pendingPatches = null;
  function patchEntry(name, patch) {
    if (!pendingPatches) {
      const batch = { map: new Map() };
      batch.done = new Promise((resolve) => { batch.resolve = resolve; });
      pendingPatches = batch;
      setTimeout(() => flushPatches(batch), 0);
    }
    const m = pendingPatches.map;
    m.set(name, { ...(m.get(name) || {}), ...patch });
    return pendingPatches.done;
  }
  async function flushPatches(batch) {
    if (pendingPatches === batch) pendingPatches = null;
    const fn = (list) => {
      let changed = false;
      for (let i = 0; i < list.length; i++) {
        const e = list[i];
        const p = e && batch.map.get(e.name);
        if (p) { list[i] = { ...e, ...p }; changed = true; }
      }
      return changed ? list : null;
    };
    try {
      const st = getStore();
      let r = null;
      if (st) { try { r = await st.mutate(fn); } catch { r = null; } }
      if (!r || !r.ok) {
        const cur = rawIndexForWrite();
        const next = cur.ok ? fn(cur.list) : null;
        if (next) writeRaw(next);
      }
    } catch { /* patches are best effort */ }
    batch.resolve();
  }

  function syncData(v) {
    if (typeof v === 'string' && /^data:/i.test(v)) return v;
    if (v && typeof deps.resolveImg === 'function') {
      try { const r = deps.resolveImg(v); if (typeof r === 'string') return r; } catch { /* ignore */ }
    }
    return '';
  }

  function debugCount(name, last) {
    try {
      if (globalThis.__QLM_DEBUG__ !== true) return;
      const m = globalThis.__QLM_DEBUG_METRICS__ || (globalThis.__QLM_DEBUG_METRICS__ = {});
      const cur = m[name] || { count: 0 };
      m[name] = { count: cur.count + 1, lastAt: Date.now(), last };
    } catch { /* ignore */ }
  }

  // Bytes fetched by the desktop's own HTTP client as a data URL whose type
  // is read from the bytes (a service may answer JPEG or WebP for any name).
  async function desktopData(url) {
    try {
      const bytes = await within(IMAGE_FETCH_MS, async () => {
        const r = await deps.desktopFetch(url);
        if (!r || !r.ok) return null;
        return { r, bytes: new Uint8Array(await r.arrayBuffer()) };
      });
      if (!bytes) return '';
      const r = bytes.r;
      return typeFromBytes(bytes.bytes, r);
    } catch { return ''; }
  }

  function typeFromBytes(bytes, r) {
    try {
      if (!bytes.length) return '';
      let type = '';
      try { const C = globalThis.QLMStorageFileCodec; type = C && typeof C.sniffMime === 'function' ? C.sniffMime(bytes) : ''; } catch { type = ''; }
      if (!type) {
        let h = '';
        try { h = r.headers && typeof r.headers.get === 'function' ? String(r.headers.get('content-type') || '') : ''; } catch { h = ''; }
        type = /^image\/[a-z0-9.+-]+$/i.test(h.split(';')[0].trim()) ? h.split(';')[0].trim().toLowerCase() : 'application/octet-stream';
      }
      return blobToDataUrl(new Blob([bytes], { type }));
    } catch { return ''; }
  }

  // The bytes of an address as a data URL, fetched with the page's own
  // fetch and, inside the desktop host, once more through the host's client
  // for an https address the page may not read. One fetch per address at a
  // time: whoever asks while it runs shares it. Answers {data, gone}: data ''
  // when nothing came, gone when the address answered that it has nothing
  // (a 4xx status) rather than not answering.
  const fetching = new Map();
  function fetchOriginal(url) {
    if (typeof url !== 'string' || !/^(https?:|blob:)/i.test(url)) return Promise.resolve({ data: '', gone: false });
    if (fetching.has(url)) return fetching.get(url);
    const p = (async () => {
      let status = 0;
      let data = '';
      try {
        const f = deps.fetch || globalThis.fetch;
        const blob = await fetchBlobWithin(f, url, { mode: 'cors', credentials: 'omit' }, IMAGE_FETCH_MS, (st) => { status = st; });
        if (blob) data = await blobToDataUrl(blob);
      } catch { data = ''; }
      if (!data && /^https:\/\//i.test(url) && !triedNatively.has(url)) {
        triedNatively.add(url);
        // The host's client is not bound by cross-origin rules; the entry
        // keeps its own address, so the display copy is found under it.
        const isDesktop = typeof deps.isDesktop === 'function' && deps.isDesktop();
        if (isDesktop && typeof deps.desktopFetch === 'function') data = await desktopData(url);
      }
      return { data, gone: !data && status >= 400 && status < 500 };
    })().catch(() => ({ data: '', gone: false }));
    fetching.set(url, p);
    p.then(() => fetching.delete(url));
    return p;
  }

  // options: onOriginal(origIdb or null) once the original is stored or
  // cannot be; thumb false leaves the display copy as it is; thumbAfter (a
  // promise) holds the display copy back until it settles.
  async function storeOutputThumb(entry, force = false, options = {}) {
    const o = options || {};
    let told = false;
    const tell = (k) => { if (told) return; told = true; try { if (typeof o.onOriginal === 'function') o.onOriginal(k); } catch { /* the caller's */ } };
    try {
      if (!entry || !entry.name) { tell(null); return null; }
      debugCount('storeOutputThumb:start', { name: entry.name });
      const ident = entry.url || entry.name;
      if (!force && failedSources.has(ident)) { tell(null); return null; }
      let data = entry.data ? syncData(entry.data) : '';
      if (!data) {
        let u = entry.url;
        if (u && typeof u !== 'string') u = syncData(u) || '';
        if (typeof u === 'string' && /^data:/i.test(u)) data = u;
        else if (typeof u === 'string' && /^(https?:|blob:)/i.test(u)) data = (await fetchOriginal(u)).data;
      }
      debugCount('storeOutputThumb:source', { name: entry.name, found: !!data });
      if (!data) {
        await patchEntry(entry.name, { orig: 'missing' });
        failedSources.add(ident);
        tell(null);
        return null;
      }
      const name = entry.name;
      const orig = (async () => {
        try {
          const ok = await img.put('out_orig_' + name, data);
          noteWrite('out_orig_' + name, ok);
          if (!ok) { await patchEntry(name, { orig: 'missing' }); tell(null); return; }
          entry.origIdb = 'out_orig_' + name;
          // its key is handed on once the index names it too
          await patchEntry(name, { origIdb: entry.origIdb, orig: 'ok' });
          tell(entry.origIdb);
        } catch (e) {
          noteWrite('out_orig_' + name, false, e);
          await patchEntry(name, { orig: 'missing' });
          tell(null);
        }
      })();
      const thumb = (async () => {
        try {
          if (o.thumb === false || typeof deps.compress !== 'function') return;
          if (o.thumbAfter) { try { await o.thumbAfter; } catch { /* made all the same */ } }
          const copy = await deps.compress(data, { enabled: true, forced: true, maxMB: 0, maxSide: 320, quality: 0.72, mime: 'image/jpeg' });
          if (typeof copy !== 'string' || copy.length < 20) return;
          const ok = await img.put('out_' + name, copy);
          if (!ok) return;
          entry.idb = 'out_' + name;
          await patchEntry(name, { idb: entry.idb });
          if (typeof entry.url === 'string') outThumbCache.set(entry.url, copy);
        } catch { /* the display copy is optional */ }
      })();
      await Promise.all([orig, thumb]);
      return entry.origIdb || null;
    } catch { tell(null); return null; }
  }

  // The display copy of a result address that cannot be shown itself (the
  // desktop page loads no plain-http pictures, a service's address expires):
  // the archived entry's stored copy, else its original shrunk, kept in
  // outThumbCache so that every view showing the result finds it at once.
  // One lookup per address at a time.
  const copyLookups = new Map();
  let indexMemo = null;
  async function entryByUrl(url) {
    const find = (list) => {
      let best = null;
      for (const e of Array.isArray(list) ? list : []) {
        if (e && e.url === url && isName(e.name) && (!best || (Number(e.mtime) || 0) >= (Number(best.mtime) || 0))) best = e;
      }
      return best;
    };
    // cells of one board ask together: the parsed index serves them for a moment
    const now = Date.now();
    if (!indexMemo || now - indexMemo.at > INDEX_MEMO_MS) indexMemo = { at: now, list: rawIndex() };
    let hit = find(indexMemo.list);
    if (hit) return hit;
    const st = getStore();
    if (st) {
      try {
        const r = await st.list({ retention: retention(), metaOnly: true });
        if (r && r.ok && r.value) hit = find(r.value.files);
      } catch { hit = null; }
    }
    return hit;
  }
  const asData = (v) => (typeof v === 'string' ? (/^data:image\//i.test(v) ? v : '') : syncData(v));
  function displayCopyOf(url) {
    if (typeof url !== 'string' || !url) return Promise.resolve('');
    const cached = outThumbCache.get(url);
    if (cached) return Promise.resolve(cached);
    if (copyLookups.has(url)) return copyLookups.get(url);
    const p = (async () => {
      try {
        const e = await entryByUrl(url);
        if (!e) return '';
        let copy = e.idb === 'out_' + e.name ? asData(await img.get(e.idb)) : '';
        if (!copy && e.origIdb === 'out_orig_' + e.name) {
          const orig = asData(await img.get(e.origIdb));
          if (orig && typeof deps.compress === 'function') {
            try { copy = await deps.compress(orig, { enabled: true, forced: true, maxMB: 0, maxSide: 320, quality: 0.72, mime: 'image/jpeg' }); } catch { copy = ''; }
            copy = asData(copy);
          }
          if (!copy && orig.length <= BIG_COPY_CHARS) copy = orig;
        }
        if (!copy) return '';
        outThumbCache.set(url, copy);
        return copy;
      } catch { return ''; }
    })();
    copyLookups.set(url, p);
    p.then(() => copyLookups.delete(url), () => copyLookups.delete(url));
    return p;
  }

  function noteWrite(k, ok, e) {
    try { const A = globalThis.QLMGalleryAudit; if (A && typeof A.noteWrite === 'function') A.noteWrite(k, ok, e); } catch { /* ignore */ }
  }

  function addOutputs(items, options = {}) {
    return archive(items, options).then((r) => r.names);
  }

  // archiveCopies(items, sources, {thumbsAfter}) → promise of [{url, name,
  // origIdb}], one per item archived (ok, with an address), answered once
  // each original is stored or cannot be (origIdb ''); the display copies
  // follow, once thumbsAfter (a promise) settles when it is given: a run
  // shows its result first. sources: Map of address → its bytes as a data
  // URL, already fetched (not fetched again).
  async function archiveCopies(items, sources, options = {}) {
    const o = options || {};
    const r = await archive(items, { originals: true, sources, thumbsAfter: o.thumbsAfter || null });
    return r.copies;
  }

  // keepOriginal(entry, data) → promise of the key of the stored original or
  // null: the original of an entry the index holds without one, from bytes
  // already fetched (the display copy is made only when the entry has none).
  async function keepOriginal(entry, data) {
    if (!entry || !isName(entry.name) || typeof data !== 'string' || !/^data:/i.test(data)) return null;
    let got = null;
    await storeOutputThumb({ ...entry, data }, true, { thumb: !entry.idb, onOriginal: (k) => { got = k; } });
    return got;
  }

  async function archive(items, { awaitArchive = false, originals = false, sources = null, thumbsAfter = null } = {}) {
    const now = Date.now();
    const newName = S() ? S().newGalleryName : (t) => 'gen_' + t + '_' + Math.floor(Math.random() * 1000000) + '.png';
    const entries = (Array.isArray(items) ? items : []).filter((it) => it && it.ok !== false && it.url)
      .map((it) => ({ name: newName(now), url: it.url, size: 0, mtime: now, width: it.width || 0, height: it.height || 0, label: it.label || '' }));
    const none = { names: [], copies: [] };
    if (!entries.length) return none;
    const ret = retention();
    const st = getStore();
    let names = null;
    let limit = 2;
    if (st) {
      const r = await st.add(entries, { retention: ret });
      if (r && r.ok) {
        names = r.value;
        const dropped = r.meta && Array.isArray(r.meta.droppedNames) ? r.meta.droppedNames : [];
        await deleteStoredValues(dropped);
      }
    }
    if (!names) {
      limit = 5;
      const cur = rawIndexForWrite();
      if (!cur.ok) return none;
      const before = cur.list;
      let list = before.concat(entries.map((e) => ({ name: e.name, url: e.url, size: 0, mtime: e.mtime, w: e.width, h: e.height, label: e.label })));
      list = applyAge(list, ret, now);
      const maxFiles = Number(ret.maxFiles) || 0;
      if (maxFiles > 0 && list.length > maxFiles) list = list.slice(list.length - maxFiles);
      // Names of entries that were never stored are no archive.
      if (!writeRaw(list)) return none;
      const keep = new Set(list.map((e) => e.name));
      await deleteStoredValues(before.filter((e) => !keep.has(e.name)).map((e) => e.name));
      names = entries.map((e) => e.name).filter((n) => keep.has(n));
    }
    const nameSet = new Set(names);
    const pre = sources instanceof Map ? sources : null;
    // the key of each entry's original as it is stored (or '' when it cannot be)
    const keys = new Map();
    const todo = [];
    for (const e of entries) {
      if (!nameSet.has(e.name) || failedSources.has(e.url || e.name)) continue;
      const out = { name: e.name, url: e.url, size: 0, mtime: e.mtime, w: e.width, h: e.height, label: e.label };
      const d = pre ? pre.get(e.url) : undefined;
      if (typeof d === 'string' && /^data:/i.test(d)) out.data = d;
      else if (pre && pre.has(e.url)) {
        // fetched already, and nothing came: not fetched a second time
        failedSources.add(e.url);
        keys.set(e.name, '');
        patchEntry(e.name, { orig: 'missing' });
        continue;
      }
      todo.push(out);
    }
    const tells = new Map();
    const stored = todo.map((e) => new Promise((resolve) => { tells.set(e, (k) => { keys.set(e.name, k || ''); resolve(); }); }));
    // originals that are waited for are all stored at once (a few per call):
    // none waits behind another's display copy
    const n = originals ? Math.max(limit, todo.length) : limit;
    const work = runWithConcurrency(todo, n, (e) => storeOutputThumb(e, false, { onOriginal: tells.get(e), thumbAfter: thumbsAfter }));
    if (awaitArchive) await work; else work.then(null, () => {});
    if (originals) await Promise.race([Promise.all(stored), work]);
    const copies = entries.filter((e) => nameSet.has(e.name)).map((e) => ({ url: e.url, name: e.name, origIdb: keys.get(e.name) || '' }));
    return { names, copies };
  }

  // The stored index as the gallery shows it: newest first, within the
  // retention's age and count.
  function indexFiles(ret) {
    const files = applyAge(rawIndex(), ret, Date.now()).sort((a, b) => (Number(b.mtime) || 0) - (Number(a.mtime) || 0));
    const maxFiles = Number(ret.maxFiles) || 0;
    return files.slice(0, maxFiles > 0 ? maxFiles : outputLimit());
  }

  async function listOutputs(options = {}) {
    const ret = retention();
    const st = getStore();
    if (st) {
      const r = await st.list({ retention: ret, limit: options.limit, metaOnly: true });
      if (r && r.ok) return r.value;
    }
    const files = indexFiles(ret);
    const n = Number(options.limit) > 0 ? Math.min(Number(options.limit), files.length) : files.length;
    for (let i = 0; i < n; i++) {
      const e = { ...files[i] };
      if (e.idb && e.idb === 'out_' + e.name) { const v = await img.get(e.idb); if (v != null) e.data = v; }
      if (e.data && typeof e.url === 'string') outThumbCache.set(e.url, e.data);
      files[i] = e;
    }
    return { files, retention: ret, metaOnly: true };
  }

  // The gallery's files as metadata only (no image bytes read): from the
  // gallery store, else the stored index.
  async function listMeta() {
    const ret = retention();
    const st = getStore();
    if (st) {
      const r = await st.list({ retention: ret, metaOnly: true });
      if (r && r.ok && r.value && Array.isArray(r.value.files)) return r.value.files;
    }
    return indexFiles(ret);
  }

  // A restored index keeps only well-formed entries, and only the stored keys
  // their names allow.
  function sanitizeRestored(files) {
    return (Array.isArray(files) ? files : []).filter((e) => e && typeof e === 'object' && isName(e.name)).map((e) => {
      const out = { ...e };
      if (out.idb !== undefined && out.idb !== 'out_' + out.name) delete out.idb;
      if (out.origIdb !== undefined && out.origIdb !== 'out_orig_' + out.name) delete out.origIdb;
      return out;
    });
  }

  async function action(payload = {}) {
    const act = payload && payload.action;
    const st = getStore();
    if (act === 'clear') {
      for (const k of await img.keys()) if (typeof k === 'string' && (k.startsWith('out_') || k.startsWith('out_orig_'))) await img.del(k);
      const r = st ? await st.clear() : null;
      if ((!r || !r.ok) && !writeRaw([])) return { ok: false, error: TEXT_INDEX_FAILED };
      notify('clear');
      return { ok: true };
    }
    if (act === 'delete') {
      const names = (Array.isArray(payload.names) ? payload.names : []).filter(isName);
      await deleteStoredValues(names);
      if (typeof deps.deleteGalleryBytesFor === 'function') {
        try {
          const entries = rawIndex().filter((e) => names.includes(e.name)).map((e) => ({
            ...e, idb: e.idb === 'out_' + e.name ? e.idb : undefined, origIdb: e.origIdb === 'out_orig_' + e.name ? e.origIdb : undefined,
          }));
          await deps.deleteGalleryBytesFor(names, entries);
        } catch { /* ignored */ }
      }
      let removed = names.length;
      const r = st ? await st.remove(names) : null;
      if (r && r.ok) removed = r.meta && Number.isFinite(r.meta.removed) ? r.meta.removed : names.length;
      else {
        const drop = new Set(names);
        const cur = rawIndexForWrite();
        if (!cur.ok || !writeRaw(cur.list.filter((e) => !(e && drop.has(e.name))))) return { ok: false, error: TEXT_INDEX_FAILED };
      }
      notify('remove');
      return { ok: true, removed };
    }
    if (act === 'restore') {
      const files = sanitizeRestored(payload.files);
      const r = st ? await st.mutate(() => files) : null;
      if ((!r || !r.ok) && !writeRaw(files)) return { ok: false, error: TEXT_INDEX_FAILED };
      notify('restore');
      return { ok: true, restored: files.length };
    }
    return { ok: true };
  }

  async function wResolveOutputSrc(entry, preferData = false) {
    if (!entry) return '';
    try {
      if (entry.origIdb) { const v = await img.get(entry.origIdb); if (v) return v; }
      // a board's result item names its kept original under its own key
      if (!entry.origIdb && typeof entry.idb === 'string' && entry.idb.startsWith('out_orig_')) { const v = await img.get(entry.idb); if (v) return v; }
      if (preferData && entry.data) { const d = syncData(entry.data) || (typeof entry.data === 'string' ? entry.data : ''); if (d) return d; }
      if (entry.url) return entry.url;
      if (entry.data) return entry.data;
      if (entry.idb) { const v = await img.get(entry.idb); if (v) return v; }
    } catch { /* fall through */ }
    return '';
  }

  // The older stored form: an entry that holds an original key but was never
  // marked with "orig" (entries archived now always carry it). Only such
  // entries have their originals purged, and only while their remote address
  // is still there (an index rebuilt from the stored files has none: its
  // originals are the only copy). A fresh or restored data set keeps every
  // full-size original.
  const olderForm = (e) => !!(e && e.origIdb && e.orig === undefined && typeof e.url === 'string' && /^https?:\/\//i.test(e.url));

  async function wPurgeOutputOriginals() {
    try {
      const st = getStore();
      const index = rawIndex();
      const old = index.filter(olderForm);
      if (!old.length) return { ok: true, count: 0, skipped: true };
      const keys = new Set();
      for (const e of old) {
        if (isName(e.name)) keys.add('out_orig_' + e.name);
        if (typeof e.origIdb === 'string' && e.origIdb === 'out_orig_' + e.name) keys.add(e.origIdb);
      }
      const stored = new Set(await img.keys());
      let count = 0;
      for (const k of keys) {
        if (!stored.has(k)) continue;
        await img.del(k);
        count++;
      }
      const fn = (list) => list.map((e) => {
        if (!olderForm(e)) return e;
        const out = { ...e };
        delete out.origIdb;
        return out;
      });
      const r = st ? await st.mutate(fn) : null;
      if (!r || !r.ok) {
        const cur = rawIndexForWrite();
        if (!cur.ok || !writeRaw(fn(cur.list))) return { ok: false };
      }
      try {
        if (typeof deps.crashRecord === 'function') deps.crashRecord('mem-phase', { scope: 'purge', message: '已清理旧版图库原图 ' + count + ' 份' });
        else if (globalThis.QLMCrashLog && globalThis.QLMCrashLog.record) globalThis.QLMCrashLog.record('mem-phase', { scope: 'purge', message: '已清理旧版图库原图 ' + count + ' 份' });
      } catch { /* ignore */ }
      return { ok: true, count };
    } catch { return { ok: false }; }
  }

  // The index entry of an address (the newest when several), read from the
  // stored index.
  async function entryOfUrl(url) { return entryByUrl(url); }
  function indexNow() { return rawIndex(); }

  return {
    addOutputs, archiveCopies, keepOriginal, fetchOriginal, entryOfUrl, indexNow, storeOutputThumb, listOutputs, listMeta, action, list: listOutputs,
    wResolveOutputSrc, wPurgeOutputOriginals, deleteStoredValues, outThumbCache, displayCopyOf, runWithConcurrency,
  };
}

let pageInstance = null;
const QLMGallery = {
  configure(deps) { pageInstance = create(deps); return pageInstance; },
  instance() { return pageInstance; },
  list(payload) { return pageInstance ? pageInstance.listOutputs(payload || {}) : Promise.resolve({ files: [], retention: { ...DEFAULT_RETENTION }, metaOnly: true }); },
  action(payload) { return pageInstance ? pageInstance.action(payload || {}) : Promise.resolve({ ok: false, error: TEXT_NOT_READY }); },
};

globalThis.QLMGalleryOutputs = { create, createThumbCache, runWithConcurrency };
globalThis.QLMGallery = QLMGallery;
