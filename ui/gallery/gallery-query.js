// The gallery views' list work: filtering, sorting and the masonry layout
// of gallery entries (pure functions), filling entries with thumbnails
// without showing stale answers (request ids), and archiving results one at
// a time, local copies, insertion into boards and thumbnails with
// statistics.
//
// Globals: QLMGalleryQuery {normalizeText, rangeMilliseconds, filterOutputs,
//   sortOutputs, paginateOutputs, bucketOutputs, queryOutputs},
//   QLMGalleryHydration {create({get, thumb}), page() → the page's hydrator},
//   QLMGallerySync {create(deps), attach(deps), get()}.
// Reads (at call time): QLMImageRefs (wImgRefWrite), QLMPromptCover, QLMPluginGallery (emit).

const g = globalThis;
const RANGES = Object.freeze({ today: 86400000, '7d': 604800000, '30d': 2592000000 });
const GAP = 8;
const LONG_DATA_URL = 524288;
const SLOW_MS = 400;
const LOCAL_FETCH_MS = 8000;

// ------------------------------------------------------------------ query

export function normalizeText(v) {
  return v == null ? '' : String(v).toLowerCase();
}

export function rangeMilliseconds(range) {
  return Object.prototype.hasOwnProperty.call(RANGES, range) ? RANGES[range] : 0;
}

const list = (v) => (Array.isArray(v) ? v : []);
const mtimeOf = (e) => { const t = Number(e && e.mtime); return Number.isFinite(t) ? t : 0; };

export function filterOutputs(entries, options = {}) {
  const o = options || {};
  const q = normalizeText(o.query).trim();
  const span = rangeMilliseconds(o.range);
  const now = Number.isFinite(o.now) ? o.now : Date.now();
  return list(entries).filter((e) => {
    if (!e || typeof e !== 'object') return false;
    if (q && !(normalizeText(e.name) + ' ' + normalizeText(e.label)).includes(q)) return false;
    if (span && now - mtimeOf(e) > span) return false;
    return true;
  });
}

export function sortOutputs(entries) {
  return list(entries).slice().sort((a, b) => mtimeOf(b) - mtimeOf(a));
}

export function paginateOutputs(entries, limit) {
  const sorted = sortOutputs(entries);
  const n = Number(limit);
  return n > 0 ? sorted.slice(0, Math.floor(n)) : sorted;
}

export function bucketOutputs(entries, width, tile) {
  const items = list(entries);
  if (!items.length) return { buckets: [], colW: 0 };
  const W = Number(width) > 0 ? Number(width) : 300;
  const T = Number(tile) > 0 ? Number(tile) : 130;
  const cols = Math.max(1, Math.floor((W + GAP) / (T + GAP)));
  const colW = (W - GAP * (cols - 1)) / cols;
  const buckets = Array.from({ length: cols }, () => []);
  const heights = new Array(cols).fill(0);
  for (const e of items) {
    const w = Number(e && e.w);
    const h = Number(e && e.h);
    const ratio = w > 0 && h > 0 ? h / w : NaN;
    const height = colW * (Number.isFinite(ratio) && ratio > 0 ? ratio : 1);
    let best = 0;
    for (let i = 1; i < cols; i++) if (heights[i] < heights[best]) best = i;
    buckets[best].push(e);
    heights[best] += height + GAP;
  }
  return { buckets, colW };
}

export function queryOutputs(entries, options = {}) {
  const o = options || {};
  const filtered = filterOutputs(entries, o);
  const visible = paginateOutputs(filtered, o.limit);
  return { filtered, visible, total: filtered.length, columns: bucketOutputs(visible, o.width == null ? 300 : o.width, o.tile == null ? 130 : o.tile) };
}

export const QLMGalleryQuery = Object.freeze({
  normalizeText, rangeMilliseconds, filterOutputs, sortOutputs, paginateOutputs, bucketOutputs, queryOutputs,
});

// ------------------------------------------------------------------ hydration

function createHydration({ get, thumb } = {}) {
  let current = 0;
  let disposed = false;

  async function fill(entry) {
    try {
      if (!entry || typeof entry !== 'object') return entry;
      if (entry.data) return entry;
      if (typeof thumb === 'function' && entry.thumbHash) {
        const t = await thumb(entry.thumbHash);
        if (t) return Object.assign({}, entry, { data: t });
      }
      if (entry.idb && typeof get === 'function') {
        let v = await get(entry.idb);
        if (v && typeof v === 'object' && 'value' in v && 'ok' in v) v = v.ok ? v.value : null;
        if (v != null) return Object.assign({}, entry, { data: v });
      }
      return Object.assign({}, entry);
    } catch { return entry && typeof entry === 'object' ? Object.assign({}, entry) : entry; }
  }

  return {
    async hydrate(entries, requestId) {
      let id;
      if (Number.isFinite(requestId)) {
        id = requestId;
        if (id > current) current = id;
      } else {
        id = ++current;
      }
      const items = await Promise.all(list(entries).map(fill));
      return { requestId: id, stale: disposed || current > id, items };
    },
    nextRequest() { current += 1; return current; },
    dispose() { disposed = true; current += 1; },
    get currentRequestId() { return current; },
  };
}

// The page's hydrator: keys from the image store, thumbnails through the
// file store's gallery thumbnails; made once, at the page start.
let pageHydrator = null;
function pageHydration() {
  if (!pageHydrator) {
    pageHydrator = createHydration({
      get: (key) => { const R = g.QLMImageRefs; return R && R.IDB && typeof R.IDB.get === 'function' ? R.IDB.get(key) : null; },
      thumb: (hash) => { const F = g.QLMStorageFile; return F && typeof F.galleryThumb === 'function' ? F.galleryThumb(hash) : ''; },
    });
  }
  return pageHydrator;
}

export const QLMGalleryHydration = Object.freeze({ create: createHydration, page: pageHydration });

// ------------------------------------------------------------------ sync

function isHttp(v) { return typeof v === 'string' && /^https?:/i.test(v); }
function isData(v) { return typeof v === 'string' && v.startsWith('data:'); }

function withinMs(p, ms) {
  let timer = null;
  return Promise.race([
    Promise.resolve(p),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('timeout')), ms); }),
  ]).finally(() => clearTimeout(timer));
}

function createSync(depsIn = {}) {
  const deps = depsIn || {};
  const archived = new WeakSet();
  let chain = Promise.resolve();
  const stats = { calls: 0, thumbUrl: 0, dataThumb: 0, settle: 0, fail: 0, totalMs: 0, maxMs: 0, slow: [] };
  let settleActive = 0;
  const settleWaiters = [];

  const call = async (name, ...args) => (typeof deps[name] === 'function' ? deps[name](...args) : undefined);
  const emit = (kind) => { try { if (typeof deps.emit === 'function') deps.emit(kind); } catch { /* listeners' */ } };

  function wasArchived(entry) { return !!(entry && typeof entry === 'object' && archived.has(entry)); }

  function archiveEntryNow(entry, after) {
    if (!entry || typeof entry !== 'object') return Promise.resolve(false);
    if (archived.has(entry)) return Promise.resolve(false);
    archived.add(entry);
    const run = async () => {
      try {
        const items = typeof deps.flatten === 'function' ? deps.flatten([entry]) : list(entry.items);
        await call('addOutputs', items, { awaitArchive: true });
      } catch { /* the chain goes on */ }
      try { if (typeof after === 'function') await after(); } catch { /* the chain goes on */ }
      emit('output');
      return true;
    };
    const p = chain.then(run, run);
    chain = p.catch(() => {});
    return p;
  }

  function notifyChanged(kind) { emit(kind || 'changed'); }

  async function localCopySrcOf(entry) {
    try {
      if (!entry || typeof entry !== 'object') return '';
      if (entry.origIdb && typeof deps.get === 'function') {
        let v = await deps.get(entry.origIdb);
        if (v && typeof v === 'object' && 'ok' in v) v = v.ok ? v.value : null;
        if (isData(v)) return v;
        if (typeof Blob === 'function' && v instanceof Blob && typeof deps.blobToDataUrl === 'function') {
          const d = await deps.blobToDataUrl(v);
          if (isData(d)) return d;
        }
      }
      if (isHttp(entry.url)) {
        const fetchLocal = async () => {
          let blob = null;
          if (typeof deps.isDesktop === 'function' && deps.isDesktop() && typeof deps.desktopFetch === 'function') {
            try {
              const res = await deps.desktopFetch(entry.url);
              if (res && (res.ok === true || (res.status >= 200 && res.status < 300))) {
                if (typeof res.blob === 'function') blob = await res.blob();
                else if (typeof res.arrayBuffer === 'function') blob = new Blob([await res.arrayBuffer()]);
                else blob = typeof Blob === 'function' && res instanceof Blob ? res : null;
              }
            } catch { blob = null; }
          }
          if (!blob && typeof deps.blobFromSrc === 'function') blob = await deps.blobFromSrc(entry.url);
          if (!blob || typeof deps.blobToDataUrl !== 'function') return '';
          return deps.blobToDataUrl(blob);
        };
        try {
          const d = await withinMs(fetchLocal(), LOCAL_FETCH_MS);
          if (isData(d)) return d;
        } catch { /* next source */ }
      }
      if (entry.data) {
        const d = typeof entry.data === 'string' ? entry.data : await call('refDataUrl', entry.data);
        if (typeof d === 'string' && d) return d;
      }
      if (entry.idb && typeof deps.get === 'function') {
        let v = await deps.get(entry.idb);
        if (v && typeof v === 'object' && 'ok' in v) v = v.ok ? v.value : null;
        if (isData(v)) return v;
      }
      if (isData(entry.url)) return entry.url;
      return '';
    } catch { return ''; }
  }

  async function prepareInsert(entries, size, options = {}) {
    const o = options || {};
    const refSrcOf = o.refSrcOf || deps.refSrcOf;
    const shrink = o.shrink || deps.shrink;
    const writeRef = o.writeRef || deps.writeRef || ((d) => { const R = g.QLMImageRefs; return R && typeof R.wImgRefWrite === 'function' ? R.wImgRefWrite(d) : null; });
    let remoteOnly = 0;
    const items = [];
    for (const e of list(entries)) {
      let src = await localCopySrcOf(e);
      if (!src && e && e.url) { src = e.url; remoteOnly += 1; }
      if (typeof refSrcOf === 'function' && src) {
        try { src = (await refSrcOf(src, { notice: deps.notice })) || src; } catch { /* as it is */ }
      }
      let ref = null;
      if (isData(src)) {
        let small = src;
        if (typeof shrink === 'function') { try { small = (await shrink(src, size)) || src; } catch { small = src; } }
        try { ref = await writeRef(small); } catch { ref = null; }
        if (!ref) src = small;
      }
      items.push({ src: ref || src || '', srcUrl: e && e.url, name: e && e.name });
    }
    return { items, remoteOnly };
  }

  function gridSpots(origin, count, options = {}) {
    const o = options || {};
    const stepX = Number.isFinite(o.stepX) ? o.stepX : 288;
    const stepY = Number.isFinite(o.stepY) ? o.stepY : 276;
    const cols = Math.max(1, Math.floor(Number(o.cols) || 4));
    const x0 = Number(origin && origin.x) || 0;
    const y0 = Number(origin && origin.y) || 0;
    const out = [];
    for (let i = 0; i < (Number(count) || 0); i++) out.push({ x: x0 + (i % cols) * stepX, y: y0 + Math.floor(i / cols) * stepY });
    return out;
  }

  async function nodeImageOf(node, options = {}) {
    const d = node && node.data;
    if (!d) return null;
    const o = options || {};
    const res = Array.isArray(d.result) ? d.result[0] : d.result;
    const resultSrc = res && typeof res === 'object' ? (res.url || res.data) : undefined;
    const candidates = [d.data, d.localRef, d.url, resultSrc];
    let http = '';
    for (const c of candidates) {
      if (!c) continue;
      if (typeof c === 'string') {
        if (isData(c)) return { dataUrl: c };
        if (isHttp(c)) { if (!http) http = c; continue; }
        return { url: c };
      }
      try {
        const du = await call('refDataUrl', c);
        if (isData(du)) return { dataUrl: du };
      } catch { /* next */ }
    }
    if (!http) return null;
    const local = await localCopySrcOf({ url: http });
    if (isData(local)) {
      const writeRef = o.writeRef || deps.writeRef;
      if (typeof writeRef === 'function') {
        try {
          const ref = await writeRef(local);
          if (ref && typeof o.onLocalRef === 'function') o.onLocalRef(ref);
        } catch { /* the copy is still answered */ }
      }
      return { dataUrl: local };
    }
    return { url: http };
  }

  async function settleWait(fn) {
    if (settleActive >= 3) await new Promise((r) => settleWaiters.push(r));
    settleActive += 1;
    try { return await fn(); } finally {
      settleActive -= 1;
      const next = settleWaiters.shift();
      if (next) next();
    }
  }

  async function thumbFor(name, o = {}) {
    const t0 = Date.now();
    let kind = '';
    let out = '';
    try {
      const e = list(o.outputs).find((x) => x && x.name === name);
      if (!e) return '';
      if (e.thumbHash) {
        const u = typeof o.galleryThumbUrl === 'function' ? await o.galleryThumbUrl(e.thumbHash) : '';
        if (u) { kind = 'thumbUrl'; out = u; return u; }
        const d = typeof o.galleryThumb === 'function' ? await o.galleryThumb(e.thumbHash) : '';
        if (isData(d) && d.length <= LONG_DATA_URL) { kind = 'dataThumb'; out = d; return d; }
      }
      if (e.data && typeof o.displayThumbOf === 'function') {
        const got = await settleWait(async () => {
          for (let i = 0; i < 8; i++) {
            const v = o.displayThumbOf(e.data);
            if (typeof v === 'string' && v && !(isData(v) && v.length > LONG_DATA_URL)) return v;
            await new Promise((r) => setTimeout(r, 200));
          }
          return '';
        });
        kind = 'settle';
        out = got;
        return got;
      }
      if (typeof o.galleryThumbOf === 'function') {
        const u = await o.galleryThumbOf(e, 320);
        if (u) { kind = 'thumbUrl'; out = u; return u; }
      }
      if (e.thumbHash && typeof o.galleryThumb === 'function') {
        const d = await o.galleryThumb(e.thumbHash);
        if (isData(d) && d.length <= LONG_DATA_URL) { kind = 'dataThumb'; out = d; return d; }
      }
      if (isHttp(e.url)) { out = e.url; return e.url; }
      return '';
    } catch (err) {
      out = '';
      throw err;
    } finally {
      const ms = Date.now() - t0;
      stats.calls += 1;
      stats.totalMs += ms;
      if (ms > stats.maxMs) stats.maxMs = ms;
      if (kind && out) stats[kind] += 1;
      if (!out) stats.fail += 1;
      if (ms > SLOW_MS && stats.slow.length < 3) stats.slow.push(String(name).slice(0, 28) + ' ' + ms + 'ms');
    }
  }

  function thumbStats() {
    return {
      calls: stats.calls, thumbUrl: stats.thumbUrl, dataThumb: stats.dataThumb, settle: stats.settle, fail: stats.fail,
      avgMs: stats.calls ? Math.round(stats.totalMs / stats.calls) : 0, maxMs: stats.maxMs, slow: stats.slow.slice(),
    };
  }

  return { archiveEntryNow, wasArchived, notifyChanged, localCopySrcOf, prepareInsert, gridSpots, nodeImageOf, thumbFor, thumbStats };
}

// Inserting a prompt's cover image into the board.
export async function insertImage(ops, image, label) {
  try {
    if (!image) return { ok: false, error: '这条提示词没有封面' };
    const C = g.QLMPromptCover;
    const R = g.QLMImageRefs;
    let value = image;
    let aspect = 1;
    if (isData(image)) {
      try { aspect = C && typeof C.dataUrlAspect === 'function' ? (await C.dataUrlAspect(image)) || 1 : 1; } catch { aspect = 1; }
      const ref = R && typeof R.wImgRefWrite === 'function' ? await R.wImgRefWrite(image) : null;
      if (ref) value = ref;
    } else if (image && typeof image === 'object') {
      const url = R && typeof R.wResolveImgAsync === 'function' ? await R.wResolveImgAsync(image) : '';
      try { aspect = url && C && typeof C.dataUrlAspect === 'function' ? (await C.dataUrlAspect(url)) || 1 : 1; } catch { aspect = 1; }
    }
    const width = C && typeof C.nodeWidthForAspect === 'function' ? C.nodeWidthForAspect(aspect) : 280;
    await ops.insertRefNode(value, label || '封面图片', width);
    return { ok: true };
  } catch { return { ok: false, error: '插入封面失败' }; }
}

// The page's dependencies when the main application attached none: the
// gallery's page instance, the results module's flattening, the image
// store and reference layer, the host's HTTP client.
function pageDeps() {
  const G = (name) => g[name];
  const call = (obj, name, ...args) => (obj && typeof obj[name] === 'function' ? obj[name](...args) : undefined);
  const host = () => { const h = g.__ORVELLE__; return h && typeof h === 'object' ? h : null; };
  return {
    addOutputs: (items, opts) => {
      const Gal = G('QLMGallery');
      const inst = Gal && typeof Gal.instance === 'function' ? Gal.instance() : null;
      return inst && typeof inst.addOutputs === 'function' ? inst.addOutputs(items, opts) : [];
    },
    flatten: (entries) => call(G('QLMGenerationResultsApp'), 'flattenResultEntries', entries) || [],
    get: (key) => { const R = G('QLMImageRefs'); try { return R && R.IDB ? R.IDB.get(key) : null; } catch { return null; } },
    refDataUrl: (v) => call(G('QLMImageRefs'), 'wImgRefDataUrl', v),
    isDesktop: () => { const h = host(); return !!(h && h.core); },
    desktopFetch: (url) => {
      const h = host();
      if (!h || !h.http || typeof h.http.fetch !== 'function') return Promise.reject(new Error('no-http'));
      return h.http.fetch(url);
    },
    blobFromSrc: (src) => call(G('QLMImageRefs'), 'wBlobFromSrc', src),
    blobToDataUrl: (blob) => call(G('QLMImageAdmission'), 'wImgBlobToDataUrl', blob),
    writeRef: (dataUrl) => call(G('QLMImageRefs'), 'wImgRefWrite', dataUrl),
    // gallery changes reach the plugins' gallery listeners
    emit: (kind) => call(G('QLMPluginGallery'), 'emit', kind),
  };
}

let instance = null;
export const QLMGallerySync = Object.freeze({
  create: createSync,
  attach(deps) { instance = createSync(Object.assign(pageDeps(), deps || {})); return instance; },
  // the page's instance; made with the page's own dependencies on first use
  // when the main application attached none
  get() { if (!instance) instance = createSync(pageDeps()); return instance; },
  insertImage,
});

g.QLMGalleryQuery = QLMGalleryQuery;
g.QLMGalleryHydration = QLMGalleryHydration;
g.QLMGallerySync = QLMGallerySync;
