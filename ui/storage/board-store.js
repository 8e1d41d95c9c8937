// Boards stored one per key ("qlm_ws_<id>") beside an index that lists every
// board's summary and carries the revision counter; the queued board write
// with its index-union guard; the write of one board's content alone (the
// open board's edits, written soon after they are made); the image sweep;
// the cache of loaded boards.
//
// In the desktop a board is handed to the file store as its parts
// (QLMBoardJournal): every node, edge and group serialised on its own, so
// that the store writes only what changed (its journal) instead of the whole
// board, and an unchanged board is told exactly.

const INDEX_KEY = 'qlm_web_workspaces';
const FULL_KEY = 'qlm_web_workspaces_full';
const LEGACY_KEY = 'qlm_web_workspaces_legacy';
const RECOVERY_KEY = 'qlm_web_save_recovery';
const ACTIVE_KEY = 'qlm_ws_active';
const BOARD_PREFIX = 'qlm_ws_';
const GALLERY_KEY = 'qlm_web_outputs';
const GROUPS_KEY = 'qlm_web_groups';
const CLIPBOARD_KEY = 'qlm_clipboard';
const CLIPBOARD_TTL_MS = 600000;
const SWEEP_INTERVAL_MS = 30000;
// The first sweep after a start waits this long from the start: the first
// save is usually the open of a board, and a sweep reads every stored board.
const FIRST_SWEEP_AFTER_MS = 10000;
const LOAD_WINDOW_MS = 60000;
const LOAD_LOOP_COUNT = 7;
const BOARD_ID_RE = /^[A-Za-z0-9_-]{1,128}$/;
const DEFAULT_NAME = '未命名画布';
const BIG_DATA_URL = 3000;

const TEXT_LIGHT_FAIL = '同步保存轻量绘馆快照失败';
const TEXT_WARN_CACHE = '图片本地缓存暂时不可用，已保存画布结构；图片可在存储恢复后重新载入';
const TEXT_WARN_IMAGES = '部分图片写入本地存储失败（空间或隐私模式），已保留画布结构';
const TEXT_FULL = '浏览器本地存储空间不足，画布未能保存。请到设置→图片保存清理图库、或删除部分图片节点/不用的画布后重试。';

function isObj(v) { return !!(v && typeof v === 'object' && !Array.isArray(v)); }
function text(v) { return v == null ? '' : String(v); }
function isBoardId(id) { return typeof id === 'string' && BOARD_ID_RE.test(id); }

// ------------------------------------------------------------------ dependencies
const hooks = {};
function inject(deps) { if (isObj(deps)) Object.assign(hooks, deps); }

// Without the storage module nothing can be kept: reads answer their
// fallback and writes fail.
const NO_STORE = Object.freeze({ get: (key, fallback) => fallback, set: () => false, remove: () => false });
function keyStore() {
  const A = globalThis.QLMStorageKeyAccess;
  if (A && typeof A.appKeyStoreOf === 'function') {
    try { return A.appKeyStoreOf(hooks.appKeyStore); } catch { /* no store */ }
  }
  return hooks.appKeyStore && typeof hooks.appKeyStore.get === 'function' ? hooks.appKeyStore : NO_STORE;
}
// → {ok, value}: whether the read itself worked, for callers that must not
// take a failed read for an empty value.
const MISSING = { missing: true };
function readKey(store, key) {
  const R = store.result;
  if (R && typeof R.get === 'function') {
    try {
      const r = R.get(key, MISSING);
      if (!r || !r.ok) return { ok: false, value: null };
      return { ok: true, value: r.value === MISSING ? null : r.value };
    } catch { return { ok: false, value: null }; }
  }
  try {
    const v = store.get(key, MISSING);
    return { ok: true, value: v === MISSING ? null : v };
  } catch { return { ok: false, value: null }; }
}

function convert(name) {
  if (typeof hooks[name] === 'function') return hooks[name];
  for (const g of ['QLMImageConvert', 'QLMImageRefs']) {
    const G = globalThis[g];
    if (G && typeof G[name] === 'function') return G[name];
  }
  return null;
}
function results() { const R = globalThis.QLMGenerationResults; return R && typeof R === 'object' ? R : null; }
function slimNode(n) { const R = results(); try { return R && typeof R.slimNode === 'function' ? R.slimNode(n) : n; } catch { return n; } }
function slimList(list) { const R = results(); try { return R && typeof R.slimList === 'function' ? R.slimList(list) : list; } catch { return list; } }
function fileStoreOn() {
  const F = globalThis.QLMStorageFile;
  try { return !!(F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled)); } catch { return false; }
}
function journal() {
  const J = globalThis.QLMBoardJournal;
  return J && typeof J.partsOf === 'function' && typeof J.sameParts === 'function' ? J : null;
}
// The desktop file store when it takes boards as parts.
function partsStore() {
  const F = globalThis.QLMStorageFile;
  return fileStoreOn() && typeof F.putBoard === 'function' ? F : null;
}
function appVersion() {
  const api = globalThis.QLMServiceApi;
  // eslint-disable-next-line no-undef
  return (api && api.APP_VERSION) || text(typeof __QLM_BUILD__ !== 'undefined' ? __QLM_BUILD__ : globalThis.__QLM_BUILD__) || '';
}
function crashRecord(kind, fields) {
  const C = globalThis.QLMCrashLog;
  if (C && typeof C.record === 'function') { try { C.record(kind, fields); } catch { /* diagnostics only */ } }
}
function breadcrumb(kind, detail) {
  const C = globalThis.QLMCrashLog;
  if (C && typeof C.breadcrumb === 'function') { try { C.breadcrumb(kind, detail); } catch { /* diagnostics only */ } }
}
function swallow(scope, err) {
  const S = globalThis.QLMMetricsSwallow;
  if (typeof S === 'function') { try { S(scope, err); } catch { /* never throws */ } }
}
function logBadId(id, source) {
  try { console.warn('[qlm][boards] 画板 id 无效，已跳过:', JSON.stringify(String(id)).slice(0, 80), source || ''); } catch { /* console gone */ }
}

// ------------------------------------------------------------------ signature
function hash32(s) {
  let h = 2166136261;
  for (let i = 0; i < s.length; i += 1) h = Math.imul(h ^ s.charCodeAt(i), 16777619) >>> 0;
  return h.toString(36);
}
// Every value's piece of the signature delimits itself (a text has its
// length before it, a number a ';' after it, other kinds a letter), so that
// no two different boards give the same signature: with bare texts joined by
// separators, {a: "x,b=y"} and {a: "x", b: "y"}, or the text "5" and the
// number 5, read alike, and an edit from one to the other was taken for no
// change and never written.
function token(v) {
  if (v === undefined) return 'u';
  if (v === null) return 'n';
  const t = typeof v;
  if (t === 'string') return v.length <= 64 ? v.length + ':' + v : 'h' + v.length + ':' + hash32(v);
  if (t === 'number') return v + ';';
  if (t === 'boolean') return v ? 'T' : 'F';
  let json;
  try { json = JSON.stringify(v); } catch { return '?'; }
  if (json === undefined) return '?';
  return json.length <= 512 ? 'j' + json.length + ':' + json : 'J' + json.length + ':' + hash32(json);
}
const EDGE_FIELDS = new Set(['id', 'from', 'to', 'batchSrcId']);
const GROUP_FIELDS = new Set(['id', 'name', 'memberIds', 'pad']);

// Equal texts mean equal stored content. Every stored field counts (group
// names and pads, batch sources of edges, any extra node fields) except
// `category` and `lastUsed`, which the index carries.
function boardWriteSignature(ws) {
  try {
    if (!isObj(ws)) return '';
    const nodes = Array.isArray(ws.nodes) ? ws.nodes : [];
    const edges = Array.isArray(ws.edges) ? ws.edges : [];
    const groups = Array.isArray(ws.groups) ? ws.groups : [];
    let edgeText = '';
    for (let i = 0; i < edges.length; i += 1) {
      const e = edges[i];
      if (i) edgeText += ';';
      if (!isObj(e)) { edgeText += token(e); continue; }
      edgeText += token(e.id) + token(e.from) + token(e.to);
      if (e.batchSrcId !== undefined) edgeText += '@' + token(e.batchSrcId);
      for (const k in e) if (!EDGE_FIELDS.has(k)) edgeText += '|' + k + '=' + token(e[k]);
    }
    let groupText = '';
    for (let i = 0; i < groups.length; i += 1) {
      const g = groups[i];
      if (i) groupText += ';';
      if (!isObj(g)) { groupText += token(g); continue; }
      groupText += token(g.id) + token(g.name) + token(g.memberIds) + token(g.pad);
      for (const k in g) if (!GROUP_FIELDS.has(k)) groupText += '|' + k + '=' + token(g[k]);
    }
    // One running text: building a list of parts and joining it is several
    // times slower on a 10,000-node board.
    let nodeText = '';
    for (let i = 0; i < nodes.length; i += 1) {
      const n = nodes[i];
      if (i) nodeText += ';';
      if (!isObj(n)) { nodeText += token(n); continue; }
      nodeText += token(n.id) + token(n.type) + token(n.w) + token(n.h) + token(n.x) + token(n.y);
      const d = n.data;
      if (isObj(d)) { nodeText += '{'; for (const k in d) nodeText += k + '=' + token(d[k]); nodeText += '}'; } else nodeText += token(d);
      for (const k in n) {
        if (k !== 'id' && k !== 'type' && k !== 'x' && k !== 'y' && k !== 'w' && k !== 'h' && k !== 'data') nodeText += '|' + k + '=' + token(n[k]);
      }
    }
    const sig = token(ws.id) + token(ws.name) + (ws.starred ? 1 : 0) + (ws.deleted ? 1 : 0) + '|' + nodes.length + '|'
      + token(edgeText) + 'g' + groupText.length + ':' + groupText + '|' + nodeText;
    // The text is built from many small pieces; reading one character makes
    // the engine flatten it into one string, so the copy kept per board is
    // a single object instead of a tree of pieces the collector must walk.
    sig.charCodeAt(sig.length >> 1);
    return sig;
  } catch {
    return '';
  }
}

// ------------------------------------------------------------------ board store
// What each board was last written as in this page, not written again while
// it holds the same: in the desktop its parts, compared exactly (the index's
// `category` and `lastUsed` aside); elsewhere its write signature. A board
// with nothing remembered (after a start, or once forgotten) is compared
// with its key's text instead, so a start rewrites no unchanged board.
// What is remembered holds only while no other page writes: a board written
// elsewhere is forgotten (another page's list write moves the revision; a
// browser tab's write of one board key reaches the others as a storage
// event), else a board that came back to what this page last wrote would not
// be written over the other page's content.
const writtenParts = new Map();
const writtenSignatures = new Map();
const INDEX_FIELDS = new Set(['category', 'lastUsed']);
const purgeIntent = new Set();
let lastSweepAt = 0;
let startedAt = Date.now();
let sweepTimer = null;
// The index revision this page last wrote or found (null: none yet).
let knownRev = null;

function forgetWritten(id) {
  if (id == null) { writtenParts.clear(); writtenSignatures.clear(); return; }
  writtenParts.delete(id);
  writtenSignatures.delete(id);
}
// Forgets every board when the stored revision is not the one this page
// wrote or found last: another page wrote the list since. Without a
// readable revision nothing is trusted.
function forgetIfOthersWrote(store) {
  let rev = null;
  try {
    const st = readIndex(store);
    if (st.state === 'ok' && isObj(st.value) && typeof st.value.rev === 'number') rev = st.value.rev;
  } catch { rev = null; }
  if (rev === null || rev !== knownRev) forgetWritten(null);
  knownRev = rev;
}
function onStorageEvent(e) {
  const key = e ? e.key : null;
  if (key == null) forgetWritten(null);
  else if (typeof key === 'string' && key.startsWith(BOARD_PREFIX)) forgetWritten(key.slice(BOARD_PREFIX.length));
}
try {
  if (typeof globalThis.addEventListener === 'function') globalThis.addEventListener('storage', onStorageEvent);
} catch { /* no window: the revision check alone */ }

// Whether a board key's stored text holds the board whose text (JSON, as a
// write stores it) is `text`: equal texts, or equal but for the `category`
// and `lastUsed` that the index carries. A stored board's last members are
// always `category`, `starred`, `deleted`, `lastUsed` (storedBoard's order),
// and `,"category":` can appear outside a string only as a member name.
function holdsBoard(raw, text) {
  if (typeof raw !== 'string' || typeof text !== 'string') return false;
  if (raw === text) return true;
  const at = text.lastIndexOf(',"category":');
  if (at < 0 || raw.lastIndexOf(',"category":') !== at || raw.slice(0, at) !== text.slice(0, at)) return false;
  let mine;
  let theirs;
  try { mine = JSON.parse('{' + text.slice(at + 1)); theirs = JSON.parse('{' + raw.slice(at + 1)); } catch { return false; }
  if (!isObj(theirs) || typeof theirs.category !== 'string' || typeof theirs.lastUsed !== 'number' || !Number.isFinite(theirs.lastUsed)) return false;
  return JSON.stringify(Object.assign({}, mine, { category: theirs.category, lastUsed: theirs.lastUsed })) === '{' + raw.slice(at + 1);
}
function storedText(store, key) {
  if (typeof store.rawGet !== 'function') return null;
  try { return store.rawGet(key, null); } catch { return null; }
}

function storedBoard(b, slimmed) {
  return {
    id: b.id,
    name: text(b.name) || DEFAULT_NAME,
    nodes: Array.isArray(b.nodes) ? (slimmed ? b.nodes : b.nodes.map(slimNode)) : [],
    edges: Array.isArray(b.edges) ? b.edges : [],
    groups: Array.isArray(b.groups) ? b.groups : [],
    category: typeof b.category === 'string' ? b.category : '',
    starred: !!b.starred,
    deleted: !!b.deleted,
    lastUsed: typeof b.lastUsed === 'number' && Number.isFinite(b.lastUsed) ? b.lastUsed : 0,
  };
}

function summaryOf(b) {
  const w = isObj(b) ? b : {};
  return {
    id: typeof w.id === 'string' && w.id ? w.id : 'ws_default',
    name: typeof w.name === 'string' && w.name ? w.name : DEFAULT_NAME,
    nodeCount: Array.isArray(w.nodes) ? w.nodes.length : 0,
    edgeCount: Array.isArray(w.edges) ? w.edges.length : 0,
    category: typeof w.category === 'string' ? w.category : '',
    starred: !!w.starred,
    deleted: !!w.deleted,
    lastUsed: typeof w.lastUsed === 'number' && Number.isFinite(w.lastUsed) ? w.lastUsed : 0,
  };
}

function buildWorkspaceIndex(doc) {
  const d = isObj(doc) ? doc : {};
  const rev = Number(d.rev);
  return {
    schemaVersion: 1,
    store: 'ws-keys',
    activeId: typeof d.activeId === 'string' ? d.activeId : '',
    rev: d.rev != null && d.rev !== '' && Number.isFinite(rev) ? rev : 1,
    workspaces: (Array.isArray(d.workspaces) ? d.workspaces : []).map(summaryOf),
  };
}

// In the browser, big inline images move into the local image cache before a
// board reaches local storage; the desktop file store keeps them.
function stripInline(doc) {
  if (fileStoreOn()) return;
  const strip = convert('stripBoardsSync');
  if (strip) { try { strip(doc, true); } catch (e) { swallow('save', e); } }
}

function validBoards(list, source) {
  const out = [];
  for (const b of Array.isArray(list) ? list : []) {
    if (!isObj(b)) continue;
    if (!isBoardId(b.id)) { if (b.id != null && b.id !== '') logBadId(b.id, source); continue; }
    out.push(b);
  }
  return out;
}

// The stored JSON text of a node (edge, group), after the result slimming,
// made once per object:
// - within one board write (`cache`, a WeakMap of texts): its light and its
//   full copy share the node objects nothing converted;
// - across writes (`liveTexts`), for the page's own objects: a text is
//   reused only while the object and its `data` hold the very same values,
//   compared member by member. An edit makes new objects; a gesture that
//   moves a node in place before it commits (a drag) changes a member, so
//   the text is made again.
const liveTexts = new WeakMap();
function snapOf(o) {
  const keys = [];
  const vals = [];
  for (const k in o) { keys.push(k); vals.push(o[k]); }
  return { keys, vals };
}
function sameSnap(o, s) {
  let i = 0;
  for (const k in o) {
    if (i >= s.keys.length || k !== s.keys[i] || o[k] !== s.vals[i]) return false;
    i += 1;
  }
  return i === s.keys.length;
}
function makeText(n) {
  const t = JSON.stringify(slimNode(n));
  return t === undefined ? 'null' : t;
}
function liveText(n) {
  if (!n || typeof n !== 'object') return makeText(n);
  const c = liveTexts.get(n);
  if (c && sameSnap(n, c.own) && (c.data ? isObj(n.data) && sameSnap(n.data, c.data) : !isObj(n.data))) return c.t;
  const t = makeText(n);
  liveTexts.set(n, { t, own: snapOf(n), data: isObj(n.data) ? snapOf(n.data) : null });
  return t;
}
function nodeText(n, cache) {
  if (cache === liveTexts) return liveText(n);
  if (!n || typeof n !== 'object') return makeText(n);
  let t = cache.get(n);
  if (t === undefined) { t = makeText(n); cache.set(n, t); }
  return t;
}

// The texts of the page's boards, handed to their private copies (same
// order) so that a write serialises only what changed since the last one.
function textsFromLive(copies, originals, cache) {
  copies.forEach((copy, bi) => {
    const orig = originals[bi];
    if (!isObj(copy) || !isObj(orig)) return;
    for (const k of ['nodes', 'edges', 'groups']) {
      const a = copy[k];
      const o = orig[k];
      if (!Array.isArray(a) || !Array.isArray(o) || a.length !== o.length) continue;
      for (let i = 0; i < a.length; i++) if (a[i] && typeof a[i] === 'object') cache.set(a[i], liveText(o[i]));
    }
  });
}

// Stores one board under its key unless it holds what was written last;
// answers whether the key holds the board now.
function storeBoard(store, b, cache) {
  const J = journal();
  const F = J ? partsStore() : null;
  if (!F) {
    const ws = storedBoard(b);
    const sig = boardWriteSignature(ws);
    if (sig && writtenSignatures.get(ws.id) === sig) return true;
    if (sig && !writtenSignatures.has(ws.id)) {
      let t = null;
      try { t = JSON.stringify(ws); } catch { t = null; }
      if (holdsBoard(storedText(store, BOARD_PREFIX + ws.id), t)) { writtenSignatures.set(ws.id, sig); return true; }
    }
    let done = false;
    try { done = store.set(BOARD_PREFIX + ws.id, ws) !== false; } catch { done = false; }
    // Whatever was remembered no longer describes a board that failed.
    if (done && sig) writtenSignatures.set(ws.id, sig); else writtenSignatures.delete(ws.id);
    return done;
  }
  // with the texts made already, the parts need only the ids of the nodes
  const texts = {};
  if (cache) for (const k of ['nodes', 'edges', 'groups']) if (Array.isArray(b[k])) texts[k] = b[k].map((n) => nodeText(n, cache));
  const ws = storedBoard(b, !!texts.nodes);
  let parts = null;
  try { parts = J.partsOf(ws, texts); } catch { parts = null; }
  const last = writtenParts.get(ws.id);
  if (parts && last && J.sameParts(parts, last, INDEX_FIELDS)) return true;
  if (parts && !last) {
    let t = null;
    try { t = J.textOf(parts); } catch { t = null; }
    if (holdsBoard(storedText(store, BOARD_PREFIX + ws.id), t)) { writtenParts.set(ws.id, parts); return true; }
  }
  let done = false;
  try {
    if (parts) { F.putBoard(BOARD_PREFIX + ws.id, parts); done = true; } else done = store.set(BOARD_PREFIX + ws.id, storedBoard(b)) !== false;
  } catch { done = false; }
  if (done && parts) writtenParts.set(ws.id, parts); else writtenParts.delete(ws.id);
  return done;
}

// One board's content alone, without the index or the revision: the open
// board's edits, written soon after they are made so that a kill loses
// nothing older (the next queued board write writes the index). Answers
// {ok} or {ok: false, error}.
function writeBoardContent(b) {
  try {
    if (!isObj(b) || !isBoardId(b.id)) return { ok: false, error: '画板 id 无效' };
    const store = keyStore();
    forgetIfOthersWrote(store);
    return storeBoard(store, b, liveTexts) ? { ok: true } : { ok: false, error: '画布写入失败' };
  } catch (e) {
    return { ok: false, error: (e && e.message) || '画布写入失败' };
  }
}

// `cache`: the texts of this write's own copies (a board write of the
// service API); other writes (the leave-time write, a first document) read
// the page's objects, whose texts are kept across writes.
function write(docIn, cache = liveTexts) {
  try {
    const doc = isObj(docIn) ? docIn : {};
    stripInline(doc);
    const store = keyStore();
    const boards = validBoards(doc.workspaces, 'write');
    forgetIfOthersWrote(store);
    let ok = true;
    for (const b of boards) if (!storeBoard(store, b, cache)) ok = false;
    let indexOk = false;
    const index = buildWorkspaceIndex(Object.assign({}, doc, { workspaces: boards }));
    try { indexOk = store.set(INDEX_KEY, index) !== false; } catch { indexOk = false; }
    knownRev = indexOk ? index.rev : null;
    return ok && indexOk;
  } catch {
    return false;
  }
}

function perBoardRead(store, idx) {
  const summaries = (Array.isArray(idx.workspaces) ? idx.workspaces : []).filter((s) => {
    if (!isObj(s)) return false;
    if (!isBoardId(s.id)) { logBadId(s.id, 'index'); return false; }
    return true;
  });
  const workspaces = [];
  const lost = [];
  for (const s of summaries) {
    const b = store.get(BOARD_PREFIX + s.id, null);
    if (isObj(b) && Array.isArray(b.nodes)) {
      const board = Object.assign({}, b, { id: s.id });
      // The index is written on every save; the board key is not rewritten
      // when only library fields change, so the index's values are current
      // (an emptied category included).
      if (typeof s.category === 'string') board.category = s.category;
      board.starred = !!s.starred;
      board.deleted = !!s.deleted;
      board.lastUsed = typeof s.lastUsed === 'number' ? s.lastUsed : 0;
      workspaces.push(board);
    } else {
      const board = {
        id: s.id, name: text(s.name) || DEFAULT_NAME, nodes: [], edges: [], groups: [],
        category: typeof s.category === 'string' ? s.category : '', starred: !!s.starred, deleted: !!s.deleted,
        lastUsed: typeof s.lastUsed === 'number' ? s.lastUsed : 0,
      };
      workspaces.push(board);
      if (Number(s.nodeCount) > 0) lost.push(workspaces.length - 1);
    }
  }
  // A board whose key is missing although the index counts nodes: take that
  // board, and only that board, from the older full copy.
  if (lost.length) {
    const full = store.get(FULL_KEY, null);
    const fullList = isObj(full) && Array.isArray(full.workspaces) ? full.workspaces : null;
    if (fullList) {
      for (const i of lost) {
        const id = workspaces[i].id;
        const found = fullList.find((w) => isObj(w) && w.id === id && Array.isArray(w.nodes));
        if (found) {
          workspaces[i] = Object.assign({}, found, {
            id, category: workspaces[i].category, starred: workspaces[i].starred, deleted: workspaces[i].deleted, lastUsed: workspaces[i].lastUsed,
            edges: Array.isArray(found.edges) ? found.edges : [], groups: Array.isArray(found.groups) ? found.groups : [],
          });
        }
      }
    }
  }
  const rev = typeof idx.rev === 'number' && Number.isFinite(idx.rev) ? idx.rev : 1;
  return {
    schemaVersion: 1,
    workspaces,
    activeId: (typeof idx.activeId === 'string' && idx.activeId) || (workspaces[0] ? workspaces[0].id : ''),
    rev,
  };
}

// The index as stored: absent (never written, or emptied), a value, or
// there but unusable: text that does not parse ("bad") or a read that failed
// ("unreadable"). Only an absent index may be replaced by a first document.
function readIndex(store) {
  const R = store.result;
  if (R && typeof R.get === 'function') {
    let r;
    try { r = R.get(INDEX_KEY, MISSING); } catch { return { state: 'unreadable', value: null }; }
    if (r && r.ok) return r.value === MISSING || r.value == null ? { state: 'absent', value: null } : { state: 'ok', value: r.value };
    return { state: r && r.error && r.error.category === 'validation' ? 'bad' : 'unreadable', value: null };
  }
  const v = store.get(INDEX_KEY, MISSING);
  if (v !== MISSING) return v == null ? { state: 'absent', value: null } : { state: 'ok', value: v };
  if (typeof store.rawGet === 'function') {
    let raw = null;
    try { raw = store.rawGet(INDEX_KEY, null); } catch { return { state: 'unreadable', value: null }; }
    if (typeof raw === 'string' && raw.trim() !== '') return { state: 'bad', value: null };
  }
  return { state: 'absent', value: null };
}

function indexState() {
  try { return readIndex(keyStore()).state; } catch { return 'unreadable'; }
}

function storeKeys(store) {
  if (typeof store.keys === 'function') {
    try { const k = store.keys(); if (Array.isArray(k)) return k.map(String); } catch { /* listed below */ }
  }
  const A = globalThis.QLMStorageKeyAccess;
  const storage = A && typeof A.pageStorage === 'function' ? A.pageStorage() : null;
  const out = [];
  try { for (let i = 0; storage && i < storage.length; i++) { const k = storage.key(i); if (k != null) out.push(String(k)); } } catch { /* what was listed */ }
  return out;
}

const noticed = new Set();
function noticeOnce(code, level, message) {
  if (noticed.has(code)) return;
  noticed.add(code);
  const Q = globalThis.QLMStorageNotices;
  if (Q && typeof Q.push === 'function') { try { Q.push({ level, code, message, source: 'boards' }); } catch { /* console below */ } }
  try { console.warn('[qlm][boards] ' + message); } catch { /* console gone */ }
}

// An index that exists but cannot be used is left as it is; the boards come
// back from their own keys (and from the older full copies), the one with the
// newest `lastUsed` winning where a board is held twice. Nothing is written:
// the next save writes a fresh index listing every recovered board.
function recoverFromKeys(store) {
  const found = new Map();
  const offer = (b, own) => {
    if (!isObj(b) || !isBoardId(b.id) || !Array.isArray(b.nodes)) return;
    const cand = Object.assign({}, b, {
      edges: Array.isArray(b.edges) ? b.edges : [], groups: Array.isArray(b.groups) ? b.groups : [],
      lastUsed: typeof b.lastUsed === 'number' && Number.isFinite(b.lastUsed) ? b.lastUsed : 0,
    });
    const had = found.get(cand.id);
    if (!had || cand.lastUsed > had.b.lastUsed || (cand.lastUsed === had.b.lastUsed && own && !had.own)) found.set(cand.id, { b: cand, own });
  };
  for (const k of storeKeys(store)) {
    if (!k.startsWith(BOARD_PREFIX) || k === ACTIVE_KEY) continue;
    const id = k.slice(BOARD_PREFIX.length);
    if (!isBoardId(id)) continue;
    let b = null;
    try { b = store.get(k, null); } catch { b = null; }
    if (isObj(b)) offer(Object.assign({}, b, { id }), true);
  }
  for (const key of [FULL_KEY, LEGACY_KEY]) {
    let d = null;
    try { d = store.get(key, null); } catch { d = null; }
    if (isObj(d) && Array.isArray(d.workspaces)) for (const b of d.workspaces) offer(b, false);
  }
  const workspaces = Array.from(found.values()).map((x) => x.b)
    .sort((a, b) => (b.lastUsed - a.lastUsed) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  let active = '';
  try { active = text(typeof store.rawGet === 'function' ? store.rawGet(ACTIVE_KEY, '') : ''); } catch { active = ''; }
  noticeOnce('workspaces-recovered', 'warn', workspaces.length
    ? '画布索引已损坏，已从各画布自己的存档找回 ' + workspaces.length + ' 块画布；原索引保持原样，下次保存画布时重建'
    : '画布索引已损坏，也没有找到可以找回的画布；原索引保持原样');
  return {
    schemaVersion: 1,
    workspaces,
    activeId: workspaces.some((b) => b.id === active) ? active : (workspaces[0] ? workspaces[0].id : ''),
    rev: 1,
  };
}

function read(fallback) {
  try {
    const store = keyStore();
    const state = readIndex(store);
    if (state.state === 'bad' || state.state === 'unreadable') return recoverFromKeys(store);
    const idx = state.value;
    if (isObj(idx) && idx.store === 'ws-keys') return perBoardRead(store, idx);
    if (isObj(idx) && Array.isArray(idx.workspaces) && idx.workspaces.some((w) => isObj(w) && Array.isArray(w.nodes) && w.nodes.length > 0)) {
      const split = {
        activeId: idx.activeId,
        rev: idx.rev,
        workspaces: idx.workspaces.filter(isObj).map((w) => Object.assign({}, w, {
          nodes: Array.isArray(w.nodes) ? w.nodes : [], edges: Array.isArray(w.edges) ? w.edges : [], groups: Array.isArray(w.groups) ? w.groups : [],
        })),
      };
      if (write(split)) {
        store.set(LEGACY_KEY, idx);
        const again = store.get(INDEX_KEY, null);
        if (isObj(again) && again.store === 'ws-keys') return perBoardRead(store, again);
      }
    }
    return idx == null ? fallback : idx;
  } catch {
    return fallback;
  }
}

const boardStore = Object.freeze({ read, write });

// ------------------------------------------------------------------ board write of the service API
function copyBoards(list) {
  return list.map((b) => Object.assign({}, b, {
    nodes: (Array.isArray(b.nodes) ? b.nodes : []).map((n) => (isObj(n) ? Object.assign({}, n, isObj(n.data) ? { data: Object.assign({}, n.data) } : {}) : n)),
  }));
}

// Once a list without them is stored, purged boards are gone for good: their
// own keys (desktop: their files) are removed, and they are taken out of the
// older whole-list copies that the index recovery reads, so nothing brings
// them back. Only then do they leave the purge intent.
function dropPurged(ids) {
  if (!Array.isArray(ids) || !ids.length) return;
  const store = keyStore();
  const gone = new Set(ids);
  for (const id of ids) {
    try { store.remove(BOARD_PREFIX + id); } catch (e) { swallow('purge', e); }
    writtenParts.delete(id);
    writtenSignatures.delete(id);
    purgeIntent.delete(id);
  }
  for (const key of [FULL_KEY, LEGACY_KEY]) {
    try {
      const d = store.get(key, null);
      if (!isObj(d) || !Array.isArray(d.workspaces) || !d.workspaces.some((w) => isObj(w) && gone.has(w.id))) continue;
      store.set(key, Object.assign({}, d, { workspaces: d.workspaces.filter((w) => !(isObj(w) && gone.has(w.id))) }));
    } catch (e) { swallow('purge', e); }
  }
}

// The purged ids a list accepts (those it does not hold) are dropped after a
// successful synchronous write of it (the leave-time write).
function dropPurgedAfterWrite(list) {
  const have = new Set((Array.isArray(list) ? list : []).filter(isObj).map((b) => b.id));
  dropPurged([...purgeIntent].filter((id) => !have.has(id)));
}

// ------------------------------------------------------------------ merging over another page's write

function merger() { const M = globalThis.QLMBoardMerge; return M && typeof M.diffBoard === 'function' ? M : null; }

// A page's base: the stored revision its boards were read or written at, and
// those boards by id ({rev, boards: Map or list}).
function baseBoards(base) {
  if (!isObj(base)) return null;
  const b = base.boards;
  if (b instanceof Map) return b;
  if (Array.isArray(b)) return new Map(b.filter(isObj).map((x) => [x.id, x]));
  return null;
}

// The page's own last successful queued write: the list it sent and the
// revision it got. A list the page composed after sending that one holds
// everything of it, so when that write is newer than the base the page
// handed over (the page has not taken in its answer yet), it is the better
// base: what the write merged in from another page is then laid over the
// newer list too, instead of being taken for this page's own older content.
let ownWrite = null;

// → {rev, boards, exact}: `exact` when the boards are what was stored at
// that revision (a write that merged stored more than it was sent).
function effectiveBase(base) {
  const given = baseBoards(base);
  if (!given) return null;
  const rev = isObj(base) && typeof base.rev === 'number' ? base.rev : null;
  if (!ownWrite || (rev != null && ownWrite.rev <= rev)) return { rev, boards: given, exact: true };
  const boards = new Map(given);
  for (const [id, b] of ownWrite.boards) boards.set(id, b);
  return { rev: ownWrite.rev, boards, exact: !ownWrite.merged };
}

// mergeOverStored(list, base, stored, activeId) → {list, merged}: a page's
// board list made safe to write over what is stored. When the stored
// revision moved since the page's base, another page wrote meanwhile: each
// board it changed gets this page's own changes laid over the stored one
// (QLMBoardMerge), so neither page's edits are lost. A board the other page
// deleted for good stays deleted unless this page changed it (or shows it).
// Without a base the list is answered as it is.
function mergeOverStored(listIn, base, stored, activeId) {
  const list = Array.isArray(listIn) ? listIn : [];
  const M = merger();
  const eff = effectiveBase(base);
  if (!M || !eff || !isObj(stored) || !Array.isArray(stored.workspaces)) return { list, merged: false };
  if (eff.exact && eff.rev != null && stored.rev === eff.rev) return { list, merged: false };
  const bases = eff.boards;
  const storedById = new Map(stored.workspaces.filter(isObj).map((b) => [b.id, b]));
  const out = [];
  let merged = false;
  let conflicts = 0;
  for (const mine of list) {
    const theirs = storedById.get(mine.id);
    const b = bases.get(mine.id);
    if (!theirs) {
      if (b && mine.id !== activeId && M.sameBoard(b, mine)) { merged = true; continue; }
      out.push(mine);
      continue;
    }
    if (!b || theirs === b) { out.push(mine); continue; }
    const patch = M.diffBoard(b, theirs);
    if (patch.empty) { out.push(mine); continue; }
    const r = M.applyPatch(mine, b, patch);
    conflicts += r.conflicts;
    if (r.changed) merged = true;
    out.push(r.board);
  }
  if (merged) breadcrumb('board-merge', 'rev ' + (eff.rev == null ? '-' : eff.rev) + '→' + stored.rev + ' conflicts=' + conflicts);
  return { list: out, merged };
}

// Whether a list with this base must be merged before it is written over a
// store at revision `rev` (false: nothing was stored since the base).
function mergeNeeded(base, rev) {
  const eff = effectiveBase(base);
  return !!eff && !(eff.exact && eff.rev != null && rev === eff.rev);
}

// The stored document as a write needs it: its revision and the boards the
// new list lacks. With a sound index only those boards are read (a save of a
// big board does not parse every stored board again); older or damaged forms,
// and a list to merge over another page's write, go through the full read.
function storedForWrite(list, base) {
  try {
    const store = keyStore();
    const st = readIndex(store);
    const idx = st.value;
    if (st.state !== 'ok' || !isObj(idx) || idx.store !== 'ws-keys') return read(null);
    // a list merged over another page's write needs every stored board
    if (mergeNeeded(base, typeof idx.rev === 'number' && Number.isFinite(idx.rev) ? idx.rev : 1)) return read(null);
    const have = new Set(list.map((b) => b.id));
    const missing = (Array.isArray(idx.workspaces) ? idx.workspaces : []).filter((w) => isObj(w) && !have.has(w.id));
    const some = perBoardRead(store, Object.assign({}, idx, { workspaces: missing }));
    return { schemaVersion: 1, workspaces: some.workspaces, rev: some.rev };
  } catch {
    return read(null);
  }
}

const sweepDue = () => Date.now() - lastSweepAt >= SWEEP_INTERVAL_MS && Date.now() - startedAt >= FIRST_SWEEP_AFTER_MS;

// A save made before the first sweep may run leaves that sweep for then: it
// runs in the queue of board writes, under their lock, as within a write, so
// a session that saves gets its sweep however few saves follow.
function sweepAfterStart() {
  if (sweepTimer || Date.now() - lastSweepAt < SWEEP_INTERVAL_MS) return;
  sweepTimer = setTimeout(() => {
    sweepTimer = null;
    const A = globalThis.QLMServiceApi;
    if (A && typeof A.sweepImages === 'function') { try { Promise.resolve(A.sweepImages()).catch(() => {}); } catch { /* the next save sweeps */ } }
  }, Math.max(0, startedAt + FIRST_SWEEP_AFTER_MS - Date.now()));
}
// The sweep a save would run, when one is due (the stored document read for it).
async function sweepIfDue(fallback) {
  if (!sweepDue()) { sweepAfterStart(); return false; }
  await imageSweep(read(null) || fallback);
  return true;
}

async function writeWorkspaces(docIn) {
  const doc = isObj(docIn) ? docIn : {};
  const sent = validBoards(doc.workspaces, 'api');
  const stored = storedForWrite(sent, doc.base);
  const over = mergeOverStored(sent, doc.base, stored, typeof doc.activeId === 'string' ? doc.activeId : '');
  const list = over.list.slice();
  // A page's write (one with a base) is answered with the list written and
  // whether it holds another page's changes, and is remembered as its own.
  const written = (r) => {
    if (!r.ok || !doc.base) return r;
    ownWrite = { rev: r.rev, merged: over.merged, boards: new Map(sent.map((b) => [b.id, b])) };
    return Object.assign(r, { merged: over.merged, workspaces: list });
  };

  // Index-union guard: a caller that forgot a stored board must not drop it.
  try {
    if (isObj(stored) && Array.isArray(stored.workspaces)) {
      const have = new Set(list.map((b) => b.id));
      const kept = [];
      for (const b of stored.workspaces) {
        if (!isObj(b) || have.has(b.id) || purgeIntent.has(b.id)) continue;
        list.push(b);
        have.add(b.id);
        kept.push(b.id);
      }
      if (kept.length) {
        crashRecord('index-union-keep', {
          scope: 'workspace-write', message: '索引并集守卫：补回 ' + kept.length + ' 块被漏掉的画板', version: appVersion(),
          extra: { ids: kept.slice(0, 5) },
        });
      }
    }
  } catch { /* the guard never blocks a save */ }
  // The purged ids this write accepts: asked to drop and not in its list. A
  // board purged after this list was made stays in the intent for the write
  // that drops it, so no guard puts it back in between.
  const listed = new Set(list.map((b) => b.id));
  const accepted = [...purgeIntent].filter((id) => !listed.has(id));

  const rev = isObj(stored) && typeof stored.rev === 'number' && Number.isFinite(stored.rev) ? stored.rev + 1 : 1;
  const activeId = typeof doc.activeId === 'string' ? doc.activeId : '';
  // In the desktop nothing is moved out of the light copy, so it holds what
  // the full copy holds before its images are converted: the full copy is
  // made from it, and the nodes nothing converts are the same objects,
  // serialised once for both writes (`cache`).
  const sharedCopy = fileStoreOn();
  const full = sharedCopy ? null : { schemaVersion: 1, workspaces: copyBoards(list), activeId, rev };
  const slim = { schemaVersion: 1, workspaces: copyBoards(slimList(copyBoards(list))), activeId, rev };
  stripInline(slim);
  const cache = new WeakMap();
  if (sharedCopy) textsFromLive(slim.workspaces, list, cache);

  let failure = null;
  let wrote = false;
  if (write(slim, cache)) wrote = true; else failure = new Error(TEXT_LIGHT_FAIL);

  let converted = null;
  let sanitizeFailed = false;
  try {
    const inlineToRefs = convert('inlineToRefsForSave');
    const slimmedFull = {
      schemaVersion: 1, workspaces: sharedCopy ? slim.workspaces.map((b) => Object.assign({}, b)) : slimList(full.workspaces), activeId, rev,
    };
    converted = inlineToRefs ? await inlineToRefs(slimmedFull) : slimmedFull;
    if (!isObj(converted)) converted = slimmedFull;
    sanitizeFailed = !!converted.__sanitizeFailed;
  } catch (e) {
    failure = e || new Error('convert failed');
    converted = null;
  }
  let fullOk = false;
  if (converted) {
    const toWrite = Object.assign({}, converted, { activeId, rev });
    delete toWrite.__sanitizeFailed;
    fullOk = write(toWrite, cache);
    if (fullOk) wrote = true;
  }

  if (!fullOk) {
    if (write(slim, cache)) {
      wrote = true;
      dropPurged(accepted);
      // the stored document is read for the sweep only when one is due
      await sweepIfDue(slim);
      return written({ ok: true, rev, warn: failure ? TEXT_WARN_CACHE : null });
    }
  } else {
    await sweepIfDue(converted);
  }

  if (!wrote) {
    const store = keyStore();
    for (const k of [LEGACY_KEY, FULL_KEY, RECOVERY_KEY]) { try { store.remove(k); } catch { /* freeing space only */ } }
    const retried = write(slim);
    crashRecord('save-fail', { scope: 'workspace-write', message: '画布写入失败（浏览器本地存储空间不足）', version: appVersion() });
    if (!retried) {
      const msg = failure && failure.message ? String(failure.message).slice(0, 120) : '存储已满';
      return { ok: false, error: TEXT_FULL + '（' + msg + '）' };
    }
  }
  dropPurged(accepted);
  if (sanitizeFailed) return written({ ok: true, warn: TEXT_WARN_IMAGES, rev });
  return written({ ok: true, rev });
}

// ------------------------------------------------------------------ image sweep
// `seen` (object → the depth it was walked at) may be shared by the walks
// of one sweep: the histories' snapshots share most of their values, which
// are walked once (again only when met nearer the top, where the depth limit
// cuts less).
function refsOf(v, used, kinds) {
  if (typeof v.__idb === 'string' && v.__idb) used.add(v.__idb);
  if (typeof v.__blob === 'string' && v.__blob) used.add(v.__blob);
  if (kinds.cache && typeof v.__cache === 'string' && v.__cache) used.add(v.__cache);
}
function walkerOf(used, kinds, seen) {
  // only objects are walked into: texts and numbers cost nothing
  const walk = (v, depth) => {
    if (depth > 64) return;
    const at = seen.get(v);
    if (at !== undefined && at <= depth) return;
    seen.set(v, depth);
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i++) { const x = v[i]; if (x && typeof x === 'object') walk(x, depth + 1); }
      return;
    }
    refsOf(v, used, kinds);
    for (const k in v) {
      if (!Object.prototype.hasOwnProperty.call(v, k)) continue;
      const x = v[k];
      if (x && typeof x === 'object') walk(x, depth + 1);
    }
  };
  return walk;
}
function collectInto(value, used, kinds, seenIn) {
  if (value && typeof value === 'object') walkerOf(used, kinds, seenIn || new Map())(value, 0);
}
// A list of nodes: each node and its data are read directly (a snapshot's
// node objects are its own, never shared or cyclic), what they hold is
// walked. Answers nothing; adds to `used`.
function collectNodes(nodes, used, kinds, seen, depth0 = 0) {
  const walk = walkerOf(used, kinds, seen);
  for (const n of nodes) {
    if (!n || typeof n !== 'object') continue;
    if (Array.isArray(n)) { walk(n, depth0 + 1); continue; }
    refsOf(n, used, kinds);
    for (const k in n) {
      if (!Object.prototype.hasOwnProperty.call(n, k)) continue;
      const x = n[k];
      if (!x || typeof x !== 'object') continue;
      if (k !== 'data' || Array.isArray(x)) { walk(x, depth0 + 2); continue; }
      refsOf(x, used, kinds);
      for (const j in x) {
        if (!Object.prototype.hasOwnProperty.call(x, j)) continue;
        const y = x[j];
        if (y && typeof y === 'object') walk(y, depth0 + 3);
      }
    }
  }
}
// The keys result items name as their kept local copies.
function resultKeysInto(boards, used) {
  for (const b of Array.isArray(boards) ? boards : []) {
    for (const n of isObj(b) && Array.isArray(b.nodes) ? b.nodes : []) {
      const list = isObj(n) && isObj(n.data) && Array.isArray(n.data.result) ? n.data.result : null;
      if (!list) continue;
      for (const e of list) {
        for (const it of isObj(e) && Array.isArray(e.items) ? e.items : []) if (isObj(it) && typeof it.idb === 'string' && it.idb) used.add(it.idb);
      }
    }
  }
}
function nodesDataOf(boards) {
  const out = [];
  for (const b of Array.isArray(boards) ? boards : []) {
    for (const n of isObj(b) && Array.isArray(b.nodes) ? b.nodes : []) if (isObj(n)) out.push(n.data);
  }
  return out;
}
// Stored keys named by undo histories and open sessions: blob references
// through the reference layer, and the older {__idb} references too (an undo
// step can bring back a node whose image is still stored under such a key).
// (The reference layer's blob references, QLMImageRefs.wCollectImgRefKeys
// "b:" keys, are exactly these `__blob` members: one walk finds them all.)
function blobKeysFromRefKeys(value, used, seen) {
  if (!isObj(value) || !Array.isArray(value.nodes)) { collectInto(value, used, {}, seen); return; }
  collectNodes(value.nodes, used, {}, seen, 1);
  const walk = walkerOf(used, {}, seen);
  refsOf(value, used, {});
  for (const k in value) {
    if (k === 'nodes' || !Object.prototype.hasOwnProperty.call(value, k)) continue;
    const x = value[k];
    if (x && typeof x === 'object') walk(x, 1);
  }
}

function imageStoreOf() {
  if (hooks.IDB && typeof hooks.IDB.keys === 'function') return hooks.IDB;
  const R = globalThis.QLMImageRefs;
  const s = R ? R.IDB : null;
  return s && typeof s.keys === 'function' ? s : null;
}

// Deletes stored images that nothing names any more. Every source of names
// must be readable and well formed: when one cannot be read, holds a value of
// the wrong shape, or was never handed over (the undo histories and open
// sessions come through the injected `historyValues`), the sweep deletes
// nothing. A gallery entry keeps its two stored copies by name as soon as it is
// listed: the archive writes the entry first and names its copies later.
const GALLERY_NAME_RE = /^gen_\d+_\d+\.[A-Za-z0-9]{1,8}$/;
function isGalleryName(n) {
  const O = globalThis.QLMStorageOutputs;
  if (O && typeof O.isGalleryName === 'function') { try { return !!O.isGalleryName(n); } catch { return false; } }
  return typeof n === 'string' && GALLERY_NAME_RE.test(n);
}

async function imageSweep(doc) {
  try {
    if (!isObj(doc) || !Array.isArray(doc.workspaces)) return;
    if (typeof hooks.historyValues !== 'function') return;
    const store = keyStore();
    const used = new Set();
    collectInto(nodesDataOf(doc.workspaces), used, {});
    // a result's kept original stays while a board's item names it, whatever
    // the gallery's index says
    resultKeysInto(doc.workspaces, used);
    const gallery = readKey(store, GALLERY_KEY);
    if (!gallery.ok) return;
    if (gallery.value != null && !Array.isArray(gallery.value)) return;
    for (const e of gallery.value || []) {
      if (!isObj(e)) continue;
      if (typeof e.idb === 'string' && e.idb) used.add(e.idb);
      if (typeof e.origIdb === 'string' && e.origIdb) used.add(e.origIdb);
      if (isGalleryName(e.name)) { used.add('out_' + e.name); used.add('out_orig_' + e.name); }
    }
    const clip = readKey(store, CLIPBOARD_KEY);
    if (!clip.ok) return;
    const c = clip.value;
    if (c != null && !isObj(c)) return;
    if (isObj(c) && c.app === 'orvelle' && c.type === 'qlm-clipboard' && Array.isArray(c.nodes) && c.nodes.length
      && typeof c.at === 'number' && c.at > 0 && Date.now() - c.at <= CLIPBOARD_TTL_MS) {
      collectInto(c.nodes, used, { cache: true });
    }
    const held = hooks.historyValues();
    if (held != null && typeof held[Symbol.iterator] !== 'function') return;
    const seen = new Map();
    for (const v of held || []) blobKeysFromRefKeys(v, used, seen);

    const now = Date.now();
    if (now - lastSweepAt < SWEEP_INTERVAL_MS) return;
    lastSweepAt = now;

    const groups = readKey(store, GROUPS_KEY);
    if (!groups.ok) return;
    if (groups.value != null && !Array.isArray(groups.value)) return;
    for (const g of groups.value || []) {
      if (isObj(g)) collectInto(Array.isArray(g.nodes) ? g.nodes.map((n) => (isObj(n) ? n.data : null)) : null, used, {});
    }

    const idb = imageStoreOf();
    if (!idb) return;
    let keys;
    try { keys = await idb.keys(); } catch { return; }
    if (!Array.isArray(keys)) return;
    const refs = globalThis.QLMImageRefs;
    const blobs = refs ? refs.ImageBlobStore : null;
    for (const key of keys) {
      if (typeof key !== 'string' || used.has(key)) continue;
      if (key.startsWith('imgblob_')) {
        if (refs && typeof refs.wReleaseImgUrls === 'function') refs.wReleaseImgUrls(['b:' + key]);
        try {
          const ok = blobs ? await blobs.del(key) : await idb.del(key);
          if (ok === false) swallow('image', new Error('blob-del-failed'));
        } catch {
          swallow('image', new Error('blob-del-failed'));
        }
      } else if (key.startsWith('ref_') || key.startsWith('out_')) {
        // no in-memory table of the page is keyed by these store keys
        try { await idb.del(key); } catch { /* left for the next sweep */ }
      }
    }
  } catch {
    /* the sweep never fails a save */
  }
}

async function reclaimOrphanImages() {
  const doc = read(null);
  if (!isObj(doc) || !Array.isArray(doc.workspaces) || !doc.workspaces.length) throw new Error('读不到画布数据，已中止（避免误删）');
  lastSweepAt = 0;
  await imageSweep(doc);
  return true;
}

async function storageAudit() {
  const H = globalThis.QLMStorageHealth;
  if (!H || typeof H.audit !== 'function') return null;
  const idb = imageStoreOf();
  let idbKeys = [];
  try { idbKeys = idb ? (await idb.keys()) || [] : []; } catch { idbKeys = []; }
  const outputsIndex = keyStore().get(GALLERY_KEY, []);
  const res = await H.audit({ idbKeys, outputsIndex: Array.isArray(outputsIndex) ? outputsIndex : [], prefixes: { blob: 'imgblob_', ref: 'ref_', out: 'out_', orig: 'out_orig_' } });
  const out = isObj(res) ? Object.assign({}, res) : { result: res };
  const P = globalThis.QLMPluginData;
  if (P && typeof P.totalSize === 'function') {
    try { const t = await P.totalSize(); out.pluginDataBytes = t.bytes; out.pluginDataCount = t.count; } catch { /* optional */ }
  }
  out.gallery = null;
  const GA = globalThis.QLMGalleryAudit;
  if (GA && typeof GA.run === 'function') {
    try {
      out.gallery = await GA.run({ index: Array.isArray(outputsIndex) ? outputsIndex : [], storageFile: globalThis.QLMStorageFile || null, idbKeys });
    } catch { out.gallery = null; }
  }
  return out;
}

// ------------------------------------------------------------------ broadcast
let channel = null;
function bcNotify() {
  try {
    if (!channel) {
      const C = globalThis.QLMRuntimeChannel;
      if (C && typeof C.create === 'function') channel = C.create('qlm_ws_sync');
      else if (typeof globalThis.BroadcastChannel === 'function') {
        const bc = new globalThis.BroadcastChannel('qlm_ws_sync');
        channel = { post: (m) => { bc.postMessage(m); return true; } };
      }
    }
    if (channel) channel.post({ at: Date.now() });
  } catch { /* other pages will sync on their own timer */ }
}

// ------------------------------------------------------------------ loaded boards
const loadedBoards = [];
const loadCounts = new Map();
let syncPaused = false;

function sessionIds() {
  if (typeof hooks.sessionIds !== 'function') return [];
  try { return Array.from(hooks.sessionIds() || []); } catch { return []; }
}

function wEvictLoadedBoards(ids, boards, limit, withSessions) {
  const lim = Math.max(1, Math.floor(Number(limit)) || 2);
  const keep = new Set(Array.isArray(ids) ? ids : (ids ? [ids] : []));
  if (withSessions !== false) for (const id of sessionIds()) keep.add(id);
  for (const id of keep) {
    const i = loadedBoards.findIndex((b) => b && b.id === id);
    if (i >= 0) loadedBoards.push(loadedBoards.splice(i, 1)[0]);
  }
  while (loadedBoards.length > lim) {
    const i = loadedBoards.findIndex((b) => !b || !keep.has(b.id));
    if (i < 0) break;
    const [gone] = loadedBoards.splice(i, 1);
    if (!gone) continue;
    const unhydrate = convert('wUnhydrateWorkspace');
    if (unhydrate) { try { Promise.resolve(unhydrate(gone)).catch(() => {}); } catch { /* memory only */ } }
    const R = globalThis.QLMImageRefs;
    if (R && typeof R.wCollectImgRefKeys === 'function' && typeof R.wReleaseImgUrls === 'function') {
      try { R.wReleaseImgUrls(Array.from(R.wCollectImgRefKeys(gone.nodes))); } catch { /* memory only */ }
    }
  }
}

async function loadBoard(board, boards, via) {
  if (!isObj(board) || !board.id) return board;
  const already = loadedBoards.some((b) => b && b.id === board.id);
  wEvictLoadedBoards([board.id], boards, already ? 2 : 1, true);
  const needs = convert('wBoardNeedsHydrate');
  const hydrate = convert('wHydrateWorkspace');
  try { if (needs && hydrate && needs(board)) await hydrate(board); } catch { /* shows what it has */ }
  const i = loadedBoards.findIndex((b) => b && b.id === board.id);
  if (i >= 0) loadedBoards.splice(i, 1);
  loadedBoards.push(board);

  const now = Date.now();
  let rec = loadCounts.get(board.id);
  if (!rec || now - rec.first > LOAD_WINDOW_MS) rec = { first: now, count: 0 };
  rec.count += 1;
  loadCounts.set(board.id, rec);
  if (rec.count === LOAD_LOOP_COUNT && !syncPaused) {
    syncPaused = true;
    if (typeof hooks.pauseSync === 'function') { try { hooks.pauseSync(); } catch { /* flag still set */ } }
    crashRecord('sync-loop', {
      scope: 'board-load', message: '同一画板 60 秒内被加载 ' + rec.count + ' 次，已暂停自动同步', boardId: board.id, version: appVersion(),
      extra: { count: rec.count },
    });
  }
  const nodeCount = Array.isArray(board.nodes) ? board.nodes.length : 0;
  breadcrumb('board-load', board.id + ' nodes=' + nodeCount + ' loaded=' + loadedBoards.length + (via ? ' via=' + via : ''));
  const P = globalThis.QLMPerf;
  if (P && typeof P.tag === 'function') { try { P.tag('board'); } catch { /* probe only */ } }
  const M = globalThis.QLMImageCacheMigrate;
  if (M && typeof M.once === 'function') {
    Promise.resolve().then(() => M.once(board)).then((r) => {
      if (r && (r.ok || r.fail)) {
        const F = globalThis.QLMStorageFile;
        const line = 'cache-migrate ' + board.id + ' ok=' + (r.ok || 0) + ' fail=' + (r.fail || 0) + ' total=' + (r.total || 0);
        if (F && typeof F.logLine === 'function') F.logLine(line);
      }
    }).catch(() => {});
  }
  return board;
}

async function loadActiveBoard(doc) {
  if (!isObj(doc) || !Array.isArray(doc.workspaces) || !doc.workspaces.length) return doc;
  let activeRaw = '';
  try {
    const store = keyStore();
    const A = globalThis.QLMStorageKeyAccess;
    if (typeof hooks.lsRawGet === 'function') activeRaw = text(hooks.lsRawGet(ACTIVE_KEY, ''));
    else if (typeof store.rawGet === 'function') activeRaw = text(store.rawGet(ACTIVE_KEY, ''));
    else if (A && typeof A.create === 'function') activeRaw = text(A.create().lsRawGet(ACTIVE_KEY, ''));
    else activeRaw = text(globalThis.localStorage && globalThis.localStorage.getItem(ACTIVE_KEY));
  } catch { activeRaw = ''; }
  const list = doc.workspaces;
  const board = list.find((b) => isObj(b) && b.id === activeRaw) || list.find((b) => isObj(b) && b.id === doc.activeId) || list[0];
  await loadBoard(board, list);
  return doc;
}

const QLMBoardStore = {
  INDEX_KEY, FULL_KEY, LEGACY_KEY, RECOVERY_KEY, ACTIVE_KEY, BOARD_PREFIX, BOARD_ID_RE,
  inject, isBoardId, boardStore, read, write, writeBoardContent, indexState, buildWorkspaceIndex, boardWriteSignature, writeWorkspaces, mergeOverStored, mergeNeeded,
  purgeIntent, dropPurgedAfterWrite, imageSweep, sweepIfDue, reclaimOrphanImages, storageAudit, bcNotify,
  loadedBoards, wLoadedBoards: loadedBoards, wEvictLoadedBoards, loadBoard, loadActiveBoard,
  get syncPaused() { return syncPaused; },
  // tests and the settings reset start from a clean page state
  resetForTests() { ownWrite = null; writtenParts.clear(); writtenSignatures.clear(); knownRev = null; purgeIntent.clear(); noticed.clear(); lastSweepAt = 0; startedAt = Date.now(); clearTimeout(sweepTimer); sweepTimer = null; loadedBoards.length = 0; loadCounts.clear(); syncPaused = false; },
};
globalThis.QLMBoardStore = QLMBoardStore;
export { QLMBoardStore };
