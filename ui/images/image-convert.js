// Moving images between inline data URLs and references as boards are
// saved, unloaded, loaded and exported, and the one-time migrations of
// older stored data (inline images in the browser's board keys, legacy
// __idb references, local-cache references, obsolete keys).
//
// No conversion leaves a reference to bytes that were never written: where
// an image cannot be stored, the data URL stays inline (a save then marks
// the set `__sanitizeFailed` and warns).
//
// Globals: QLMImageConvert {isBigDataUrl, containsBigDataUrl,
//   stripBigValueSync, stripBoardsSync, inlineToRefsForSave,
//   wBoardNeedsHydrate, wUnhydrateWorkspace, wHydrateWorkspace,
//   wResolveImagesForExport, wResolveRefArgs, legacyKeyOf,
//   migrateBrowserBoardKeys, inlineToBlobOnce, removeObsoleteKeys,
//   migrateInlineImages}, QLMImageCacheMigrate {once, failedCount, isFailed};
//   adds migrateInlineImages to QLMBootHooks (keeping any other members).
// Reads (at call time): QLMImageRefs, QLMGenerationResults, QLMStorageFile,
//   QLMMetricsSwallow, QLMBootHooks.

const g = globalThis;
const BIG = 3000;
const LEGACY_SET_MAX = 20000;
const INLINE2BLOB_FLAG = 'qlm_inline2blob_v2';
const OBSOLETE_KEYS = ['qlm_pinterest_client', 'qlm_pinterest_token', 'qlm_pinterest_lib'];
const BOARD_KEYS = ['qlm_web_workspaces_full', 'qlm_web_workspaces', 'qlm_web_workspaces_legacy'];
const MAX_DEPTH = 64;

const isObj = (v) => !!(v && typeof v === 'object' && !Array.isArray(v));
const refText = (v, k) => (isObj(v) && typeof v[k] === 'string' && v[k] ? v[k] : '');

export function isBigDataUrl(v) { return typeof v === 'string' && v.startsWith('data:') && v.length > BIG; }

export function containsBigDataUrl(value) {
  const seen = new Set();
  const walk = (v, d) => {
    if (isBigDataUrl(v)) return true;
    if (!v || typeof v !== 'object' || d > MAX_DEPTH || seen.has(v)) return false;
    seen.add(v);
    if (Array.isArray(v)) return v.some((x) => walk(x, d + 1));
    return Object.keys(v).some((k) => walk(v[k], d + 1));
  };
  return walk(value, 0);
}

function R() { return g.QLMImageRefs || null; }
function fileStoreOn() {
  const F = g.QLMStorageFile;
  try { return !!(F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled)); } catch { return false; }
}
function swallow(scope, e) {
  const S = g.QLMMetricsSwallow;
  if (typeof S === 'function') { try { S(scope, e); } catch { /* never throws */ } }
}
function refsCall(name, ...args) {
  const r = R();
  return r && typeof r[name] === 'function' ? r[name](...args) : undefined;
}

// ------------------------------------------------------------------ synchronous strip (browser local storage)

// A big data URL becomes its local-cache reference only when that cache
// entry is known written; otherwise (with `write`) the write starts and the
// image stays inline this time: the next save finds it written.
export function stripBigValueSync(value, nodeId, path, write) {
  const walk = (v, p, d) => {
    if (isBigDataUrl(v)) {
      if (fileStoreOn()) return v;
      const url = refsCall('wCacheKeyOf', v);
      if (!url) return v;
      if (refsCall('isCacheWritten', url)) return { __cache: url };
      if (write) {
        try { Promise.resolve(refsCall('writeCacheRef', v)).catch(() => null); } catch { /* stays inline */ }
      }
      return v;
    }
    if (!v || typeof v !== 'object' || d > MAX_DEPTH) return v;
    if (Array.isArray(v)) return v.map((x, i) => walk(x, p + '_' + i, d + 1));
    if (refText(v, '__cache') || refText(v, '__idb')) return v;
    const out = {};
    for (const k of Object.keys(v)) out[k] = walk(v[k], p + '_' + k, d + 1);
    return out;
  };
  return walk(value, String(path == null ? '' : path), 0);
}

function boardsOf(set) {
  if (!isObj(set)) return [];
  if (Array.isArray(set.workspaces)) return set.workspaces.filter(isObj);
  if (Array.isArray(set.nodes)) return [set];
  return [];
}

export function stripBoardsSync(boardSet, write) {
  for (const b of boardsOf(boardSet)) {
    for (const n of Array.isArray(b.nodes) ? b.nodes : []) {
      if (!n || !isObj(n.data)) continue;
      for (const k of Object.keys(n.data)) {
        if (containsBigDataUrl(n.data[k])) n.data[k] = stripBigValueSync(n.data[k], n.id, k, write);
      }
    }
  }
  return boardSet;
}

// ------------------------------------------------------------------ legacy (__idb) keys

const legacyWritten = new Set();

function legacyHash(text) {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = ((h * 33) + text.charCodeAt(i)) | 0;
  return (h >>> 0).toString(36);
}
export function legacyKeyOf(nodeId, path, dataUrl) {
  return 'ref_' + (nodeId || 'n') + '_' + path + '_' + legacyHash(dataUrl);
}

function imageStore() { const r = R(); try { return r ? r.IDB : null; } catch { return null; } }

async function putLegacy(key, dataUrl) {
  if (legacyWritten.has(key)) return true;
  const store = imageStore();
  if (!store || typeof store.put !== 'function') return false;
  try {
    const res = await store.put(key, dataUrl);
    const ok = res === true || (isObj(res) && res.ok === true);
    if (!ok) return false;
    if (legacyWritten.size > LEGACY_SET_MAX) legacyWritten.clear();
    legacyWritten.add(key);
    return true;
  } catch { return false; }
}

// Results during a save: big data URLs under their legacy key; a failed
// write keeps the image inline and counts as failed.
async function legacyConvert(value, nodeId, path, state, depth = 0) {
  if (isBigDataUrl(value)) {
    const key = legacyKeyOf(nodeId, path, value);
    if (await putLegacy(key, value)) return { __idb: key };
    state.failed = true;
    return value;
  }
  if (!value || typeof value !== 'object' || depth > MAX_DEPTH) return value;
  if (refText(value, '__idb') || refText(value, '__blob') || refText(value, '__cache') || refText(value, '__file')) return value;
  if (Array.isArray(value)) {
    const out = [];
    for (let i = 0; i < value.length; i++) out.push(await legacyConvert(value[i], nodeId, path + '_' + i, state, depth + 1));
    return out;
  }
  const out = {};
  for (const k of Object.keys(value)) out[k] = await legacyConvert(value[k], nodeId, path + '_' + k, state, depth + 1);
  return out;
}

async function writeRef(dataUrl) {
  try { return (await refsCall('wImgRefWrite', dataUrl)) || null; } catch { return null; }
}

function slimForSave(boardSet) {
  const G = g.QLMGenerationResults;
  if (G && typeof G.slimList === 'function' && Array.isArray(boardSet.workspaces)) {
    try { boardSet.workspaces = G.slimList(boardSet.workspaces); return; } catch { /* as they are */ }
  }
  if (G && typeof G.slimWs === 'function') return;
  for (const b of boardsOf(boardSet)) {
    for (const n of Array.isArray(b.nodes) ? b.nodes : []) {
      if (n && n.type === 'gen' && isObj(n.data) && n.data.result) n.data = Object.assign({}, n.data, { result: null });
    }
  }
}

// Before a board set is written: big `data`/`url` members become blob (or
// cache) references; one that cannot be stored stays inline and the set is
// marked failed; results go under legacy keys.
export async function inlineToRefsForSave(boardSet) {
  if (!isObj(boardSet)) return boardSet;
  slimForSave(boardSet);
  const state = { failed: false };
  const convertNode = async (n) => {
    let data = n.data;
    for (const k of ['data', 'url']) {
      const v = data[k];
      if (!isBigDataUrl(v)) continue;
      const ref = await writeRef(v);
      if (ref) data = Object.assign({}, data, { [k]: ref });
      else state.failed = true;
    }
    if (data.result != null && containsBigDataUrl(data.result)) {
      const st = { failed: false };
      const res = await legacyConvert(data.result, n.id, 'result', st);
      if (st.failed) state.failed = true;
      data = Object.assign({}, data, { result: res });
    }
    return data === n.data ? n : Object.assign({}, n, { data });
  };
  for (const b of boardsOf(boardSet)) {
    if (!Array.isArray(b.nodes)) continue;
    // Only nodes holding a big inline image wait for anything: a board of
    // thousands of nodes is not walked through a promise per node.
    b.nodes = await Promise.all(b.nodes.map((n) => {
      if (!n || !isObj(n.data)) return n;
      const d = n.data;
      if (!isBigDataUrl(d.data) && !isBigDataUrl(d.url) && !(d.result != null && containsBigDataUrl(d.result))) return n;
      return convertNode(n);
    }));
  }
  if (state.failed) {
    boardSet.__sanitizeFailed = true;
    try { console.warn('[qlm][image-convert] 部分图片未能转存为引用，已保留为内联数据'); } catch { /* no console */ }
  }
  return boardSet;
}

// ------------------------------------------------------------------ unloading and loading boards

// A board leaving memory: big images move out to references; one that
// cannot be stored anywhere stays inline.
async function unhydrateValue(value, nodeId, path, depth = 0) {
  if (isBigDataUrl(value)) {
    const ref = await writeRef(value);
    if (ref) return ref;
    const url = refsCall('wCacheKeyOf', value);
    if (url) {
      const key = legacyKeyOf(nodeId, path, value);
      if (await putLegacy(key, value)) return { __idb: key };
      let cached = null;
      try { cached = await refsCall('writeCacheRef', value); } catch { cached = null; }
      if (cached && cached.__cache) return cached;
    }
    return value;
  }
  if (!value || typeof value !== 'object' || depth > MAX_DEPTH) return value;
  if (refText(value, '__idb') || refText(value, '__blob') || refText(value, '__cache') || refText(value, '__file')) return value;
  if (Array.isArray(value)) {
    const out = [];
    for (let i = 0; i < value.length; i++) out.push(await unhydrateValue(value[i], nodeId, path + '_' + i, depth + 1));
    return out;
  }
  const out = {};
  for (const k of Object.keys(value)) out[k] = await unhydrateValue(value[k], nodeId, path + '_' + k, depth + 1);
  return out;
}

const yieldNow = () => new Promise((r) => setTimeout(r, 0));

export async function wUnhydrateWorkspace(board) {
  if (!isObj(board) || !Array.isArray(board.nodes)) return board;
  let i = 0;
  for (const n of board.nodes) {
    if (!n || !isObj(n.data)) continue;
    for (const k of ['data', 'url']) {
      if (isBigDataUrl(n.data[k])) n.data[k] = await unhydrateValue(n.data[k], n.id, k);
    }
    if (n.data.result != null && containsBigDataUrl(n.data.result)) n.data.result = await unhydrateValue(n.data.result, n.id, 'result');
    if (++i % 4 === 0) await yieldNow();
  }
  return board;
}

const triedLegacy = new Set();

async function convertLegacy(ref) {
  const key = refText(ref, '__idb');
  if (!key || triedLegacy.has(key)) return ref;
  triedLegacy.add(key);
  try {
    const store = imageStore();
    let v = store && typeof store.get === 'function' ? await store.get(key) : null;
    if (isObj(v) && 'value' in v && v.ok !== false) v = v.value;
    if (typeof v !== 'string' || !v.startsWith('data:')) return ref;
    const blobs = (() => { const r = R(); try { return r ? r.ImageBlobStore : null; } catch { return null; } })();
    if (blobs && typeof blobs.put === 'function') {
      const res = await blobs.put(v);
      if (res && res.ok) {
        const out = { __blob: res.key };
        refsCall('wEnsureImgUrl', out);
        return out;
      }
    }
    let cached = null;
    try { cached = await refsCall('writeCacheRef', v); } catch { cached = null; }
    if (cached && cached.__cache) { refsCall('wEnsureImgUrl', cached); return cached; }
  } catch { /* keeps the legacy reference */ }
  return ref;
}

async function walkResult(value, depth = 0) {
  if (!value || typeof value !== 'object' || depth > MAX_DEPTH) return value;
  if (refText(value, '__idb')) return convertLegacy(value);
  if (refText(value, '__blob') || refText(value, '__cache') || refText(value, '__file')) {
    refsCall('wEnsureImgUrl', value);
    return value;
  }
  if (Array.isArray(value)) {
    let changed = false;
    const out = [];
    for (const x of value) { const y = await walkResult(x, depth + 1); changed = changed || y !== x; out.push(y); }
    return changed ? out : value;
  }
  let changed = false;
  const out = {};
  for (const k of Object.keys(value)) { const y = await walkResult(value[k], depth + 1); changed = changed || y !== value[k]; out[k] = y; }
  return changed ? out : value;
}

export async function wHydrateWorkspace(board) {
  if (!isObj(board) || !Array.isArray(board.nodes)) return board;
  let i = 0;
  for (const n of board.nodes) {
    if (!n || !isObj(n.data)) continue;
    for (const k of ['data', 'url']) {
      if (refText(n.data[k], '__idb')) n.data[k] = await convertLegacy(n.data[k]);
    }
    if (n.data.result != null) n.data.result = await walkResult(n.data.result);
    if (++i % 4 === 0) await yieldNow();
  }
  return board;
}

function cacheFailed(url) { return failedCacheUrls.has(url); }

export function wBoardNeedsHydrate(board) {
  if (!isObj(board) || !Array.isArray(board.nodes)) return false;
  const r = R();
  const stateOf = (k) => (r && typeof r.stateOf === 'function' ? r.stateOf(k) : { url: '', inFlight: false, failed: false });
  const seen = new Set();
  const needs = (v, d) => {
    if (!v || typeof v !== 'object' || d > MAX_DEPTH || seen.has(v)) return false;
    const legacy = refText(v, '__idb');
    if (legacy) return !triedLegacy.has(legacy);
    const key = r && typeof r.refKeyOf === 'function' ? r.refKeyOf(v) : '';
    if (key) {
      if (key.startsWith('c:') && cacheFailed(v.__cache)) return false;
      const s = stateOf(key);
      return !s.url && !s.inFlight && !s.failed;
    }
    seen.add(v);
    if (Array.isArray(v)) return v.some((x) => needs(x, d + 1));
    return Object.keys(v).some((k) => needs(v[k], d + 1));
  };
  return board.nodes.some((n) => n && isObj(n.data) && (needs(n.data.data, 0) || needs(n.data.url, 0) || needs(n.data.result, 0)));
}

// ------------------------------------------------------------------ export and request arguments

async function dataUrlOf(v) {
  try { return (await refsCall('wImgRefDataUrl', v)) || ''; } catch { return ''; }
}

export async function wResolveImagesForExport(nodes) {
  const list = Array.isArray(nodes) ? nodes : [];
  return Promise.all(list.map(async (n) => {
    if (!n || !isObj(n.data)) return n && typeof n === 'object' ? Object.assign({}, n) : n;
    const data = Object.assign({}, n.data);
    for (const k of ['data', 'url']) {
      if (data[k] && typeof data[k] === 'object') {
        const d = await dataUrlOf(data[k]);
        if (d) data[k] = d;
      }
    }
    if (data.outKind === 'images' && Array.isArray(data.items)) {
      data.items = await Promise.all(data.items.map(async (it) => {
        if (!isObj(it) || !it.src || typeof it.src !== 'object') return it;
        const d = await dataUrlOf(it.src);
        return d ? Object.assign({}, it, { src: d }) : it;
      }));
    }
    return Object.assign({}, n, { data });
  }));
}

export async function wResolveRefArgs(items) {
  const out = [];
  for (const it of Array.isArray(items) ? items : []) {
    if (!isObj(it)) continue;
    if (it.type === 'local' || typeof it.value === 'string') { out.push(it); continue; }
    const d = await dataUrlOf(it.value);
    if (d) out.push(Object.assign({}, it, { value: d }));
  }
  return out;
}

// ------------------------------------------------------------------ local-cache reference migration

const migratedBoards = new WeakSet();
const failedCacheUrls = new Set();

function defaultRead(url) { return refsCall('readCacheDataUrl', url); }
function defaultWrite(dataUrl) { return refsCall('wImgRefWrite', dataUrl); }
function defaultBump() {
  const M = g.QLMMainScreen;
  try { const app = M && typeof M.current === 'function' ? M.current() : null; if (app && typeof app.bump === 'function') app.bump(); } catch { /* redraw only */ }
}

async function once(board, deps = {}) {
  const read = typeof deps.read === 'function' ? deps.read : defaultRead;
  const write = typeof deps.write === 'function' ? deps.write : defaultWrite;
  const bump = typeof deps.bump === 'function' ? deps.bump : defaultBump;
  if (!isObj(board) || !board.id || migratedBoards.has(board)) return { skipped: true };
  migratedBoards.add(board);
  const found = [];
  const seen = new Set();
  const walk = (v, d) => {
    if (!v || typeof v !== 'object' || d > MAX_DEPTH || seen.has(v)) return;
    seen.add(v);
    if (refText(v, '__cache')) { found.push(v); return; }
    if (Array.isArray(v)) v.forEach((x) => walk(x, d + 1));
    else for (const k of Object.keys(v)) walk(v[k], d + 1);
  };
  for (const n of Array.isArray(board.nodes) ? board.nodes : []) walk(n, 0);
  if (!found.length) return { total: 0, ok: 0, fail: 0 };
  let ok = 0;
  let fail = 0;
  for (const ref of found) {
    const url = ref.__cache;
    if (failedCacheUrls.has(url)) { fail += 1; continue; }
    try {
      const dataUrl = await read(url);
      const next = dataUrl ? await write(dataUrl) : null;
      if (isObj(next) && (refText(next, '__blob') || refText(next, '__cache') || refText(next, '__file'))) {
        delete ref.__cache;
        Object.assign(ref, next);
        ok += 1;
        continue;
      }
    } catch { /* marked failed */ }
    failedCacheUrls.add(url);
    fail += 1;
  }
  if (ok) { try { bump(); } catch { /* redraw only */ } }
  return { total: found.length, ok, fail };
}

export const QLMImageCacheMigrate = Object.freeze({
  once,
  failedCount: () => failedCacheUrls.size,
  isFailed: (url) => failedCacheUrls.has(url),
});

// ------------------------------------------------------------------ start-up migrations

function local() { try { return g.localStorage || null; } catch { return null; } }

// Every browser board key with inline images: its big images go into the
// local image cache, and the key is rewritten only once those writes have
// finished (a key never names an entry that is not there).
export async function migrateBrowserBoardKeys() {
  const ls = local();
  if (!ls || fileStoreOn()) return 0;
  const names = [];
  for (let i = 0; i < ls.length; i++) {
    const k = ls.key(i);
    if (k && (k.startsWith('qlm_ws_') || BOARD_KEYS.includes(k))) names.push(k);
  }
  let rewritten = 0;
  for (const k of names) {
    try {
      const raw = ls.getItem(k);
      if (!raw || !raw.includes('data:image')) continue;
      const parsed = JSON.parse(raw);
      const single = isObj(parsed) && Array.isArray(parsed.nodes) && !Array.isArray(parsed.workspaces);
      const set = single ? { workspaces: [parsed] } : parsed;
      if (!isObj(set)) continue;
      // First write every big image; only those written become references.
      const bigs = [];
      const collect = (v, d) => {
        if (isBigDataUrl(v)) { bigs.push(v); return; }
        if (!v || typeof v !== 'object' || d > MAX_DEPTH) return;
        if (Array.isArray(v)) v.forEach((x) => collect(x, d + 1));
        else for (const key of Object.keys(v)) collect(v[key], d + 1);
      };
      collect(set, 0);
      await Promise.all(bigs.map((b) => Promise.resolve(refsCall('writeCacheRef', b)).catch(() => null)));
      const before = JSON.stringify(set);
      stripBoardsSync(set, false);
      const after = JSON.stringify(set);
      if (after === before) continue;
      ls.setItem(k, single ? JSON.stringify(set.workspaces[0]) : after);
      rewritten += 1;
    } catch (e) { swallow('migration', e); }
  }
  return rewritten;
}

// The desktop's one-time move of inline images into blob references.
export async function inlineToBlobOnce(ctx = {}) {
  if (!fileStoreOn()) return false;
  const get = typeof ctx.lsGet === 'function' ? ctx.lsGet : null;
  const set = typeof ctx.lsSet === 'function' ? ctx.lsSet : null;
  const F = g.QLMStorageFile;
  const store = (() => { try { return F && typeof F.storage === 'function' ? F.storage() : null; } catch { return null; } })();
  const read = (k, d) => {
    if (get) return get(k, d);
    if (store && typeof store.getItem === 'function') { const raw = store.getItem(k); return raw == null ? d : JSON.parse(raw); }
    return d;
  };
  const write = (k, v) => {
    if (set) return set(k, v);
    if (store && typeof store.setItem === 'function') { store.setItem(k, JSON.stringify(v)); return true; }
    return false;
  };
  try {
    if (read(INLINE2BLOB_FLAG, false) === true) return false;
    const doc = read('qlm_web_workspaces_full', null) || read('qlm_web_workspaces', null);
    if (!isObj(doc) || !Array.isArray(doc.workspaces)) { write(INLINE2BLOB_FLAG, true); return true; }
    const converted = await inlineToRefsForSave(doc);
    delete converted.__sanitizeFailed;
    if (write(read('qlm_web_workspaces_full', null) ? 'qlm_web_workspaces_full' : 'qlm_web_workspaces', converted) === false) return false;
    write(INLINE2BLOB_FLAG, true);
    return true;
  } catch (e) { swallow('migration', e); return false; }
}

export function removeObsoleteKeys(ctx = {}) {
  for (const k of OBSOLETE_KEYS) {
    try {
      if (typeof ctx.lsRemove === 'function') ctx.lsRemove(k);
      const ls = local();
      if (ls) ls.removeItem(k);
    } catch { /* next key */ }
  }
}

// Start step 11.
export async function migrateInlineImages(ctx = {}) {
  removeObsoleteKeys(ctx);
  try { await migrateBrowserBoardKeys(); } catch (e) { swallow('migration', e); }
  try { await inlineToBlobOnce(ctx); } catch (e) { swallow('migration', e); }
}

export const QLMImageConvert = Object.freeze({
  isBigDataUrl, containsBigDataUrl, stripBigValueSync, stripBoardsSync, inlineToRefsForSave, wBoardNeedsHydrate,
  wUnhydrateWorkspace, wHydrateWorkspace, wResolveImagesForExport, wResolveRefArgs, legacyKeyOf,
  migrateBrowserBoardKeys, inlineToBlobOnce, removeObsoleteKeys, migrateInlineImages,
  resetForTests() { legacyWritten.clear(); triedLegacy.clear(); failedCacheUrls.clear(); },
});

g.QLMImageConvert = QLMImageConvert;
g.QLMImageCacheMigrate = QLMImageCacheMigrate;
// The start's hook record may already hold other members: ours goes beside them.
{
  const hooks = g.QLMBootHooks && typeof g.QLMBootHooks === 'object' ? g.QLMBootHooks : {};
  const before = typeof hooks.migrateInlineImages === 'function' ? hooks.migrateInlineImages : null;
  hooks.migrateInlineImages = before
    ? async (ctx) => { await migrateInlineImages(ctx); return before(ctx); }
    : migrateInlineImages;
  g.QLMBootHooks = hooks;
}
