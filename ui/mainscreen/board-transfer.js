// Boards and node groups as files (".qlm.json"): export of the active board,
// of boards chosen on the home screen and of a selection as a node group;
// import of either kind, replacing the board's content or appended at a
// point; and the run-diagnostics file of the settings dialog.
//
// Publishes: QLMBoardTransfer {createVLExportCanvas, createVLExportGroup,
//   createVLImportCanvas, createVLExportDiag, exportFileName, buildBoardExport,
//   buildGroupExport, exportBlob, readImport, buildImport, placeAppend, exportNodes}.
// Reads: QLMStorageMigrations, QLMStorageContract, QLMNodeTypes, QLMCanvasNormalize,
//   QLMImageRefs, QLMDesktop (saveBlobAs, else saveBlob), QLMRuntimeDiagnostics, QLMCrashLog,
//   QLMRuntimeMetrics, QLMUIConfirm, QLMImageDownload (at call time; each optional, injected
//   dependencies win).
//
// Every factory takes the main screen's dependency record. Live values
// (nodes, edges, groups, viewport, selection) are read at call time: from a
// getter of that name, else the value itself, else the `refs` record.
// The input dialog is `askInput({title, value, okText})` → the text, or
// null when cancelled; `setNotice({type, text})`; `commitCanvas(nodes,
// edges, groups)`; `confirm({title, text, okText})` → boolean (else
// QLMUIConfirm.ask).

const APP = 'orvelle';
const FILE_VERSION = 2;
const ENDING_RE = /\.qlm\.json$/i;
const BAD_CHARS_RE = /[\\/:*?"<>|]/g;
const NODE_W = 264;
const UNKNOWN_H = 220;
const STEP = 48;
const MAX_STEPS = 80;
const GAP = 24;

function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
const arr = (v) => (Array.isArray(v) ? v : []);
const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const positive = (v) => finite(v) && v > 0;
function errText(e) { return e && typeof e === 'object' && e.message ? e.message : String(e); }

function utcDate(now) {
  return new Date(typeof now === 'function' ? now() : Date.now()).toISOString().slice(0, 10);
}

// ---- pure helpers -------------------------------------------------------------------

function exportFileName(chosen, fallback) {
  const clean = (t) => String(t == null ? '' : t).trim().replace(BAD_CHARS_RE, '_');
  let base = clean(chosen);
  if (!base) base = clean(fallback);
  base = base.replace(ENDING_RE, '');
  if (!base) base = clean(fallback).replace(ENDING_RE, '') || 'orvelle';
  return base + '.qlm.json';
}

function canvasSchema() {
  const C = globalThis.QLMStorageContract;
  return (C && C.schema && C.schema.canvas) || 1;
}

function defaultWithoutResults(nodes) {
  return arr(nodes).map((n) => {
    if (!isObj(n)) return n;
    if (n.type === 'gen' && isObj(n.data)) return Object.assign({}, n, { data: Object.assign({}, n.data, { result: null }) });
    return Object.assign({}, n, isObj(n.data) ? { data: Object.assign({}, n.data) } : null);
  });
}

async function defaultResolveImages(nodes) {
  const R = globalThis.QLMImageRefs;
  const toUrl = R && typeof R.wImgRefDataUrl === 'function' ? (v) => R.wImgRefDataUrl(v) : null;
  const resolve = async (v) => {
    if (!toUrl || !isObj(v)) return v;
    try { const u = await toUrl(v); return u || v; } catch { return v; }
  };
  const out = [];
  for (const n of arr(nodes)) {
    if (!isObj(n) || !isObj(n.data)) { out.push(n); continue; }
    const data = Object.assign({}, n.data);
    for (const k of ['data', 'url']) if (isObj(data[k])) data[k] = await resolve(data[k]);
    if (data.outKind === 'images' && Array.isArray(data.items)) {
      data.items = await Promise.all(data.items.map(async (it) => (isObj(it) && isObj(it.src) ? Object.assign({}, it, { src: await resolve(it.src) }) : it)));
    }
    out.push(Object.assign({}, n, { data }));
  }
  return out;
}

// The export file as a Blob whose text is JSON.stringify(rec, null, 1).
// Large inline images are not written into one text with the rest: each
// is set aside for a marker, the small rest is written out, and the Blob
// is made of the pieces with each image between them. The engine writes
// JSON text of long strings, and turns one long string into a Blob, at a
// few MB/s; a board with fifty 1 MB images took most of a minute.
const SPLICE_MIN = 65536;
// Nothing JSON would escape in it: the text goes into the file as is.
const PLAIN_DATA_URL_RE = /^data:[A-Za-z0-9.+/;=,_-]*$/;

function exportBlob(rec) {
  const type = { type: 'application/json' };
  const images = [];
  const nonce = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const mark = (v) => {
    if (typeof v !== 'string' || v.length < SPLICE_MIN || !v.startsWith('data:') || !PLAIN_DATA_URL_RE.test(v)) return v;
    images.push(v);
    return 'qlm-image-' + nonce + '-' + (images.length - 1);
  };
  const nodes = arr(rec.nodes).map((n) => {
    if (!isObj(n) || !isObj(n.data)) return n;
    const data = Object.assign({}, n.data);
    for (const k of ['data', 'url']) data[k] = mark(data[k]);
    if (Array.isArray(data.items)) data.items = data.items.map((it) => (isObj(it) ? Object.assign({}, it, { src: mark(it.src) }) : it));
    return Object.assign({}, n, { data });
  });
  if (!images.length) return new Blob([JSON.stringify(rec, null, 1)], type);
  const text = JSON.stringify(Object.assign({}, rec, { nodes }), null, 1);
  const pieces = text.split(new RegExp('"qlm-image-' + nonce + '-(\\d+)"'));
  // Every marker once, or the plain way (a marker text that the board
  // itself happened to hold).
  if (pieces.length !== images.length * 2 + 1) return new Blob([JSON.stringify(rec, null, 1)], type);
  const parts = [];
  for (let i = 0; i < pieces.length; i++) {
    if (i % 2 === 0) parts.push(pieces[i]);
    else parts.push('"', images[Number(pieces[i])], '"');
  }
  return new Blob(parts, type);
}

function copyGroups(groups) {
  return arr(groups).filter(isObj).map((g) => Object.assign({}, g, { memberIds: arr(g.memberIds).slice() }));
}

function buildBoardExport({ nodes, edges, groups, schemaVersion, now }) {
  return {
    app: APP,
    version: FILE_VERSION,
    schemaVersion: schemaVersion || canvasSchema(),
    exportedAt: new Date(typeof now === 'function' ? now() : Date.now()).toISOString(),
    nodes: arr(nodes),
    edges: arr(edges).filter(isObj).map((e) => Object.assign({}, e)),
    groups: copyGroups(groups),
  };
}

const hasPad = (p) => isObj(p) && ['t', 'r', 'b', 'l'].some((k) => finite(p[k]) && p[k] !== 0);

// The selection's part of a board as a group file (nodes already prepared).
function buildGroupExport({ ids, nodes, edges, groups, name, uid, schemaVersion, now }) {
  const sel = new Set(arr(ids).map(String));
  const inSel = (id) => sel.has(String(id));
  const pickedEdges = arr(edges).filter((e) => isObj(e) && inSel(e.from) && inSel(e.to));
  const pickedGroups = arr(groups).filter((g) => isObj(g) && arr(g.memberIds).length && arr(g.memberIds).every(inSel));
  const rec = buildBoardExport({ nodes, edges: pickedEdges, groups: pickedGroups, schemaVersion, now });
  rec.exportType = 'group';
  rec.exportSummary = { nodes: rec.nodes.length, edges: rec.edges.length, groups: rec.groups.length };
  const group = { id: uid('g'), name, memberIds: [...sel] };
  const exact = arr(groups).find((g) => isObj(g) && arr(g.memberIds).length === sel.size && arr(g.memberIds).every(inSel) && hasPad(g.pad));
  if (exact) group.pad = { t: exact.pad.t || 0, r: exact.pad.r || 0, b: exact.pad.b || 0, l: exact.pad.l || 0 };
  rec.group = group;
  return rec;
}

async function fileText(file) {
  if (typeof file === 'string') return file;
  if (file && typeof file.text === 'function') return file.text();
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error || new Error('读取文件失败'));
    r.readAsText(file);
  });
}

// Text → the migrated export record; throws the user's message.
function readImport(text) {
  let parsed;
  try { parsed = JSON.parse(text); } catch { throw new Error('文件格式不正确（应为 .qlm.json）'); }
  const M = globalThis.QLMStorageMigrations;
  if (!M) throw new Error('画布版本不受支持');
  const m = M.migrateCanvas(parsed);
  if (!m.ok) throw new Error(m.error || '画布版本不受支持');
  const doc = m.value;
  // The migration supplies an empty node list; a file without one is not an export.
  if (doc.app !== APP || !Array.isArray(parsed.nodes)) throw new Error('文件格式不正确（应为 .qlm.json）');
  return doc;
}

function registry(deps) {
  if (deps && deps.nodeTypes) return deps.nodeTypes;
  return globalThis.QLMNodeTypes || null;
}

function typeHeight(reg, node) {
  try { const h = reg && typeof reg.nodeTypeH === 'function' ? reg.nodeTypeH(node) : UNKNOWN_H; return finite(h) ? h : UNKNOWN_H; } catch { return UNKNOWN_H; }
}

const widthOf = (n) => (positive(n.w) ? n.w : NODE_W);
const heightOf = (reg, n) => (positive(n.h) ? n.h : typeHeight(reg, n));

// The board model's rules for a graph from outside (usable positions and
// sizes, edges that may stand, no file references); without the module
// only finite values pass and nothing else is checked.
function outsideRules() {
  const N = globalThis.QLMCanvasNormalize;
  if (N && typeof N.usablePos === 'function') return N;
  return { usablePos: finite, usableSize: positive, cleanEdges: (edges) => edges, dropFileRefs: (v) => v };
}

// The export record → {nodes, edges, groups} with fresh ids, ready to place.
function buildImport(doc, { uid, nodeTypes } = {}) {
  const reg = nodeTypes || globalThis.QLMNodeTypes || null;
  const makeId = typeof uid === 'function' ? uid : (reg && reg.uid) || ((p) => p + Date.now() + '_' + Math.floor(Math.random() * 1e6));
  const ids = new Map();
  const nodes = [];
  const misplaced = [];
  // Defaults once per type (a gen node's resolve the configured service),
  // then a fresh copy per node.
  const defaultsOf = new Map();
  const copyDefaults = (type) => {
    if (!defaultsOf.has(type)) {
      let d = {};
      try { d = typeof reg.cloneNodeDefaults === 'function' ? reg.cloneNodeDefaults(type) : {}; } catch { d = {}; }
      defaultsOf.set(type, isObj(d) ? d : {});
    }
    const base = defaultsOf.get(type);
    return typeof reg.cloneDefaults === 'function' ? reg.cloneDefaults(base) : Object.assign({}, base);
  };
  const rules = outsideRules();
  for (const n of arr(doc.nodes)) {
    if (!isObj(n) || typeof n.type !== 'string') continue;
    if (!reg || typeof reg.hasType !== 'function' || !reg.hasType(n.type)) continue;
    const id = makeId('n');
    if (n.id !== undefined && n.id !== null) ids.set(String(n.id), id);
    // A file reference from outside would be granted to the page at a later
    // start: dropped, as a paste does.
    const data = isObj(n.data) ? rules.dropFileRefs(n.data) : {};
    const node = Object.assign({}, n, { id, data: Object.assign(copyDefaults(n.type), isObj(data) ? data : {}) });
    // A size or position no drawing has (not a number, or absurdly far)
    // would break drawing and layout: the type's size, a place beside.
    if (!rules.usableSize(node.w)) delete node.w;
    if (!rules.usableSize(node.h)) delete node.h;
    if (!rules.usablePos(node.x) || !rules.usablePos(node.y)) misplaced.push(node);
    nodes.push(node);
  }
  placeBeside(reg, nodes, misplaced);
  // A node wired to itself or the same wire twice breaks the board: only
  // edges that may stand (as a restored backup keeps them) come in.
  const edges = [];
  const drafts = [];
  for (const e of arr(doc.edges)) {
    if (!isObj(e)) continue;
    const from = ids.get(String(e.from));
    const to = ids.get(String(e.to));
    if (from && to) drafts.push({ from, to });
  }
  for (const e of rules.cleanEdges(drafts, new Set(nodes.map((n) => n.id)))) edges.push({ id: makeId('e'), from: e.from, to: e.to });
  const groups = [];
  const remap = (list) => arr(list).map((m) => ids.get(String(m))).filter(Boolean);
  for (const g of arr(doc.groups)) {
    if (!isObj(g) || !Array.isArray(g.memberIds)) continue;
    const memberIds = remap(g.memberIds);
    if (memberIds.length >= 2) groups.push({ id: makeId('g'), name: typeof g.name === 'string' && g.name ? g.name : '分组', memberIds });
  }
  if (isObj(doc.group)) {
    const memberIds = remap(doc.group.memberIds);
    if (memberIds.length >= 2) groups.push({ id: makeId('g'), name: typeof doc.group.name === 'string' && doc.group.name ? doc.group.name : '导入分组', memberIds });
  }
  return { nodes, edges, groups };
}

// Nodes without a usable position go in a column to the right of the
// others (or start at the origin when none has one).
function placeBeside(reg, nodes, misplaced) {
  if (!misplaced.length) return;
  // Loops, not spreads: a spread of 130,000 arguments overflows the stack.
  const out = new Set(misplaced);
  let right = -Infinity;
  let top = Infinity;
  for (const n of nodes) {
    if (out.has(n)) continue;
    right = Math.max(right, n.x + widthOf(n));
    top = Math.min(top, n.y);
  }
  let x = 0;
  let y = 0;
  if (right !== -Infinity) {
    x = right + STEP;
    y = top;
  }
  for (const n of misplaced) {
    n.x = x;
    n.y = y;
    y += heightOf(reg, n) + GAP;
  }
}

function overlaps(a, b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Moves the imported nodes (in place) so their box is centred on the target,
// then 48 px right and down at a time while any overlaps an existing node.
function placeAppend(imported, existing, target, nodeTypes) {
  const reg = nodeTypes || globalThis.QLMNodeTypes || null;
  if (!imported.length) return;
  const box = (n) => ({ x: n.x, y: n.y, w: widthOf(n), h: heightOf(reg, n) });
  const boxes = imported.map(box);
  let minX = Infinity; let minY = Infinity; let maxX = -Infinity; let maxY = -Infinity;
  for (const b of boxes) {
    minX = Math.min(minX, b.x); minY = Math.min(minY, b.y);
    maxX = Math.max(maxX, b.x + b.w); maxY = Math.max(maxY, b.y + b.h);
  }
  let dx = target.x - (minX + maxX) / 2;
  let dy = target.y - (minY + maxY) / 2;
  const others = arr(existing).filter((n) => isObj(n) && finite(n.x) && finite(n.y)).map(box);
  // Only existing nodes inside the moved import's box can touch one of its
  // nodes, and each is tested against the imported boxes of the grid cells
  // it covers: a large import into a large board is not a product of both.
  const CELL = 512;
  const grid = new Map();
  const cellsOf = (x, y, w, h, visit) => {
    const x1 = Math.floor((x + w) / CELL); const y1 = Math.floor((y + h) / CELL);
    for (let cx = Math.floor(x / CELL); cx <= x1; cx++) for (let cy = Math.floor(y / CELL); cy <= y1; cy++) visit(cx + ',' + cy);
  };
  for (const b of boxes) {
    // A box wider than many cells is tested on its own, not filed.
    if (b.w > CELL * 16 || b.h > CELL * 16) { (grid.get('big') || grid.set('big', []).get('big')).push(b); continue; }
    cellsOf(b.x, b.y, b.w, b.h, (k) => { (grid.get(k) || grid.set(k, []).get(k)).push(b); });
  }
  const big = grid.get('big') || [];
  const hits = () => {
    const whole = { x: minX + dx, y: minY + dy, w: maxX - minX, h: maxY - minY };
    for (const o of others) {
      if (!overlaps(whole, o)) continue;
      const moved = { x: o.x - dx, y: o.y - dy, w: o.w, h: o.h };
      for (const b of big) if (overlaps(b, moved)) return true;
      let hit = false;
      if (o.w <= CELL * 16 && o.h <= CELL * 16) {
        cellsOf(moved.x, moved.y, moved.w, moved.h, (k) => { if (!hit) hit = (grid.get(k) || []).some((b) => overlaps(b, moved)); });
      } else {
        hit = boxes.some((b) => overlaps(b, moved));
      }
      if (hit) return true;
    }
    return false;
  };
  for (let i = 0; i < MAX_STEPS && hits(); i++) { dx += STEP; dy += STEP; }
  for (const n of imported) { n.x += dx; n.y += dy; }
}

// ---- dependencies ---------------------------------------------------------------------

function live(deps, name) {
  const v = deps[name];
  if (typeof v === 'function') return v();
  if (v !== undefined) return v;
  const r = deps.refs && (deps.refs.current || deps.refs);
  return r ? r[name] : undefined;
}

function notice(deps, type, text) {
  try { if (typeof deps.setNotice === 'function') deps.setNotice({ type, text }); } catch { /* the screen shows nothing */ }
}

function rawSaver(deps) {
  if (typeof deps.saveBlob === 'function') return deps.saveBlob;
  return async (blob, name) => {
    const D = globalThis.QLMDesktop;
    if (D && typeof D.ready === 'function' && D.ready()) {
      if (typeof D.saveBlobAs === 'function') return D.saveBlobAs(blob, name);
      if (typeof D.saveBlob === 'function') return D.saveBlob(blob, name);
    }
    const S = globalThis.QLMImageDownload;
    if (!S || typeof S.browserSave !== 'function') throw new Error('下载模块未就绪');
    S.browserSave(blob, name);
    return undefined;
  };
}

// Saves and answers {saved, name}: a cancelled dialog or an export folder
// that refused the file (false, or {ok: false}) is no save and must not be
// announced as one; the desktop may have written the file under a free name
// apart from the asked one, and the notice names what is on disk.
function saver(deps) {
  const save = rawSaver(deps);
  return async (blob, name) => {
    const r = await save(blob, name);
    if (r === false || (isObj(r) && r.ok === false)) return { saved: false, name };
    return { saved: true, name: isObj(r) && typeof r.name === 'string' && r.name ? r.name : name };
  };
}

async function prepareNodes(deps, nodes) {
  const strip = typeof deps.withoutGenerationResults === 'function' ? deps.withoutGenerationResults : defaultWithoutResults;
  const resolve = typeof deps.wResolveImagesForExport === 'function' ? deps.wResolveImagesForExport : defaultResolveImages;
  return resolve(strip(arr(nodes)));
}

function schemaOf(deps) {
  const s = deps.SchemaVersions;
  return (isObj(s) && finite(s.canvas) && s.canvas) || canvasSchema();
}

async function ask(deps, opts) {
  if (typeof deps.askInput !== 'function') return opts.value;
  return deps.askInput(opts);
}

// ---- factories ------------------------------------------------------------------------

function createVLExportCanvas(deps) {
  const d = isObj(deps) ? deps : {};
  const now = typeof d.now === 'function' ? d.now : Date.now;

  function activeBoard() {
    const id = live(d, 'activeWsId');
    return arr(live(d, 'workspaces')).find((w) => isObj(w) && w.id === id) || null;
  }

  // board (optional): {name, nodes, edges, groups} of a board that is not
  // the open one (home screen); else the live board.
  async function exportCanvas(board) {
    const own = isObj(board) ? board : null;
    const src = own || activeBoard() || {};
    const fallback = (typeof src.name === 'string' && src.name.trim()) || 'orvelle-' + utcDate(now);
    const chosen = await ask(d, { title: '导出画布', value: fallback, okText: '导出' });
    if (chosen === null || chosen === undefined) return { ok: false, cancelled: true };
    try {
      const name = exportFileName(chosen, fallback);
      const nodes = await prepareNodes(d, own ? own.nodes : live(d, 'nodes'));
      const rec = buildBoardExport({ nodes, edges: own ? own.edges : live(d, 'edges'), groups: own ? own.groups : live(d, 'groups'), schemaVersion: schemaOf(d), now });
      const out = await saver(d)(exportBlob(rec), name);
      if (!out.saved) return { ok: false, cancelled: true };
      notice(d, 'ok', '已导出画布：' + out.name);
      return { ok: true, name: out.name };
    } catch (e) {
      notice(d, 'err', '导出失败：' + errText(e));
      return { ok: false, error: errText(e) };
    }
  }

  // The home screen's "导出选中": each board in turn, loaded first, each
  // asking for its own name; the open board stays as it was.
  async function exportBoards(boards) {
    try {
      for (const b of arr(boards)) {
        const full = typeof d.hydrateBoard === 'function' ? await d.hydrateBoard(b) : b;
        const r = await exportCanvas(isObj(full) ? full : b);
        if (r && r.cancelled) break;
      }
      return { ok: true };
    } catch (e) {
      notice(d, 'err', '导出选中失败：' + errText(e));
      return { ok: false, error: errText(e) };
    }
  }

  return { exportCanvas, exportBoards };
}

function createVLExportGroup(deps) {
  const d = isObj(deps) ? deps : {};
  const now = typeof d.now === 'function' ? d.now : Date.now;
  const uid = () => (typeof d.uid === 'function' ? d.uid : (globalThis.QLMNodeTypes && globalThis.QLMNodeTypes.uid) || ((p) => p + Date.now()));

  async function exportSelectionGroup() {
    const selRaw = live(d, 'sel');
    const ids = selRaw instanceof Set ? [...selRaw] : arr(selRaw);
    if (!ids.length) { notice(d, 'err', '请先选择要导出的节点'); return { ok: false }; }
    const fallback = '节点组-' + utcDate(now);
    const chosen = await ask(d, { title: '导出节点组', value: fallback, okText: '导出' });
    if (chosen === null || chosen === undefined) return { ok: false, cancelled: true };
    try {
      const name = exportFileName(chosen, fallback);
      const sel = new Set(ids.map(String));
      const picked = arr(live(d, 'nodes')).filter((n) => isObj(n) && sel.has(String(n.id)));
      const nodes = await prepareNodes(d, picked);
      const rec = buildGroupExport({
        ids: picked.map((n) => n.id), nodes, edges: live(d, 'edges'), groups: live(d, 'groups'),
        name: name.replace(ENDING_RE, ''), uid: uid(), schemaVersion: schemaOf(d), now,
      });
      const out = await saver(d)(exportBlob(rec), name);
      if (!out.saved) return { ok: false, cancelled: true };
      notice(d, 'ok', '已导出节点组：' + out.name);
      return { ok: true, name: out.name };
    } catch (e) {
      notice(d, 'err', '导出节点组失败：' + errText(e));
      return { ok: false, error: errText(e) };
    }
  }

  return { exportSelectionGroup };
}

async function confirmReplace(d, count) {
  const text = '导入将替换当前画布（' + count + ' 个节点），确定继续？';
  const ask = { title: '导入画布', text, okText: '替换' };
  if (typeof d.confirm === 'function') return !!(await d.confirm(ask));
  const C = globalThis.QLMUIConfirm;
  if (C && typeof C.ask === 'function') return !!(await C.ask(ask));
  try { return !!globalThis.confirm(text); } catch { return false; }
}

function createVLImportCanvas(deps) {
  const d = isObj(deps) ? deps : {};

  function viewCentre() {
    const size = live(d, 'canvasSize');
    const w = isObj(size) && positive(size.w) ? size.w : (isObj(size) && positive(size.width) ? size.width : 1000);
    const h = isObj(size) && positive(size.h) ? size.h : (isObj(size) && positive(size.height) ? size.height : 700);
    const vp = live(d, 'viewport');
    const x = isObj(vp) && finite(vp.x) ? vp.x : 0;
    const y = isObj(vp) && finite(vp.y) ? vp.y : 0;
    const s = isObj(vp) && positive(vp.scale) ? vp.scale : 1;
    return { x: (w / 2 - x) / s, y: (h / 2 - y) / s };
  }

  function leaveGestures() {
    try { if (typeof d.endGestures === 'function') d.endGestures(); } catch { /* nothing running */ }
    try { const a = document.activeElement; if (a && typeof a.blur === 'function' && a !== document.body) a.blur(); } catch { /* no document */ }
    try { const s = globalThis.getSelection && globalThis.getSelection(); if (s && typeof s.removeAllRanges === 'function') s.removeAllRanges(); } catch { /* no selection */ }
  }

  async function importCanvasFile(file, append, x, y) {
    if (!file) return { ok: false };
    try {
      const doc = readImport(await fileText(file));
      const existing = arr(live(d, 'nodes'));
      if (!append && existing.length && !(await confirmReplace(d, existing.length))) return { ok: false, cancelled: true };
      const g = buildImport(doc, { uid: d.uid, nodeTypes: d.nodeTypes });
      if (!g.nodes.length) { notice(d, 'err', '未识别到可导入的节点'); return { ok: false }; }
      if (append) {
        const target = finite(x) && finite(y) ? { x, y } : viewCentre();
        placeAppend(g.nodes, existing, target, d.nodeTypes);
        if (typeof d.setSel === 'function') d.setSel(g.nodes.map((n) => n.id));
        notice(d, 'ok', '✓ 已追加导入 ' + g.nodes.length + ' 个节点 / ' + g.edges.length + ' 条连线');
        d.commitCanvas([...existing, ...g.nodes], [...arr(live(d, 'edges')), ...g.edges], [...arr(live(d, 'groups')), ...g.groups]);
        if (typeof d.pushHistory === 'function') d.pushHistory();
      } else {
        if (typeof d.setSel === 'function') d.setSel([]);
        leaveGestures();
        notice(d, 'ok', '✓ 已导入 ' + g.nodes.length + ' 个节点 / ' + g.edges.length + ' 条连线');
        d.commitCanvas(g.nodes, g.edges, g.groups);
        if (typeof d.pushHistory === 'function') d.pushHistory();
      }
      return { ok: true, nodes: g.nodes.length, edges: g.edges.length };
    } catch (e) {
      notice(d, 'err', '导入失败：' + errText(e));
      return { ok: false, error: errText(e) };
    }
  }

  return { importCanvasFile };
}

function createVLExportDiag(deps) {
  const d = isObj(deps) ? deps : {};
  const now = typeof d.now === 'function' ? d.now : Date.now;

  function normaliseState(state) {
    const s = typeof state === 'string' ? state : '';
    if (!s) return 'unknown';
    const known = arr(live(d, 'knownStates'));
    if (known.includes(s)) return s;
    if (s === 'partial-failed') return 'failed';
    return s;
  }

  function tasksOf(runs) {
    const tasks = [];
    for (const r of arr(runs)) {
      if (!isObj(r)) continue;
      const key = String(r.key || '');
      const jobs = arr(r.jobs);
      if (jobs.length) {
        jobs.forEach((j, i) => {
          const t = {
            id: key + ':' + i, runId: (j && j.runId) || r.runId || '', nodeId: r.nodeId || '',
            state: normaliseState(j && j.state), retryCount: Number(j && j.retryCount) || 0,
            progress: { done: j && j.state === 'completed' ? 1 : 0, total: 1 },
          };
          if (j && j.error) t.error = { category: 'generation', code: 'job-failed', retryable: true };
          tasks.push(t);
        });
      } else {
        tasks.push({
          id: key, runId: r.runId || '', nodeId: r.nodeId || '', state: normaliseState(r.state), retryCount: Number(r.retryCount) || 0,
          progress: { done: Number(r.done) || 0, total: Number(r.total) || 0 },
        });
      }
    }
    return tasks;
  }

  async function onExportDiag() {
    const diag = d.diagnostics || globalThis.QLMRuntimeDiagnostics;
    if (!diag || typeof diag.toJson !== 'function') { notice(d, 'err', '当前环境不支持运行诊断导出'); return { ok: false }; }
    try {
      const crash = d.crashLog || globalThis.QLMCrashLog;
      const version = live(d, 'version') || '';
      const commit = live(d, 'commit') || 'unknown';
      const workspaceId = live(d, 'activeWsId') || '';
      const nodeCount = arr(live(d, 'nodes')).length;
      const report = crash && typeof crash.report === 'function'
        ? crash.report({ version, commit, context: { workspaceId, nodeCount, stats: live(d, 'stats') || {} } })
        : null;
      const storage = typeof d.storageCheck === 'function' ? await d.storageCheck() : live(d, 'storage');
      const scheduler = live(d, 'scheduler') || {};
      const text = diag.toJson({
        version, commit, workspace: { id: workspaceId, nodeCount },
        tasks: tasksOf(live(d, 'liveRuns')),
        storage: storage || null,
        lifecycle: d.lifecycle || globalThis.QLMRuntimeLifecycle || null,
        scheduler: { stats: () => ({ active: Number(scheduler.active) || 0, queued: Number(scheduler.queued) || 0 }) },
        metrics: d.metrics || globalThis.QLMRuntimeMetrics || null,
        crash: report,
      });
      const name = 'orvelle-diagnostics-' + utcDate(now) + '.json';
      const out = await saver(d)(new Blob([text], { type: 'application/json' }), name);
      if (!out.saved) return { ok: false, cancelled: true };
      if (typeof d.showToast === 'function') d.showToast('已导出运行诊断（不含 Key、提示词和图片）');
      return { ok: true, name: out.name, text };
    } catch (e) {
      notice(d, 'err', '诊断导出失败：' + errText(e));
      return { ok: false, error: errText(e) };
    }
  }

  return { onExportDiag };
}

const QLMBoardTransfer = Object.freeze({
  createVLExportCanvas, createVLExportGroup, createVLImportCanvas, createVLExportDiag,
  exportFileName, buildBoardExport, buildGroupExport, exportBlob, readImport, buildImport, placeAppend,
  // a board's nodes as the export file holds them (results left out, images resolved)
  exportNodes: (nodes, deps) => prepareNodes(isObj(deps) ? deps : {}, nodes),
});

globalThis.QLMBoardTransfer = QLMBoardTransfer;

export { QLMBoardTransfer };
