// Pasting onto the board: decides what a paste event (or the paste key when
// the browser sends no event) carries and makes the right thing at the
// pointer — a copied graph, reference nodes from images or image links, a
// prompt node from text — and places a copied graph (`placeGraph` is the
// pure rule: new ids, mapped edges and groups, an offset that avoids the
// nodes already there).
//
// Global: QLMClipboardPaste {handle, pasteFromKey, readSystemClip, anchor,
//   pasteAnchor, sidePoint, pasteFiles, pasteGraph, placeGraph, freeCopyName,
//   contextOf, overlayOpen, modalOpen, libraryOpen}.
// Reads: QLMClipboardGraph, QLMClipboardKind, QLMPasteOnce, QLMNodeTypes,
//   QLMCanvasGeometry (clampIntoBounds), QLMImageAdmit (why), QLMMainScreen
//   (the app record when the caller's context lacks a member),
//   QLMNativeClipboard (readImage), QLMDesktopHelpers (clipboardReadText).

const g = globalThis;
const STEP = 60;
const MAX_STEPS = 60;
const SWALLOW_MS = 400;
const KEY_WAIT_MS = 150;
const RETRY_MS = 140;
const DECODE_MS = 16000;
const TEXT_MAX = 5000;
const FAIL_GRAPH = '粘贴节点组失败：剪贴板内容无法识别';
const EXPIRED = '内部剪贴板已过期（10 分钟），请重新复制节点';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);
const fin = (v) => typeof v === 'number' && Number.isFinite(v);
const posNum = (v) => fin(v) && v > 0;
const num = (v) => (fin(v) ? v : 0);
const call = (f, ...a) => (typeof f === 'function' ? f(...a) : undefined);
const G = (name) => g[name] || null;

function types() { return G('QLMNodeTypes') || {}; }
function nodeW(n) { const T = types(); return typeof T.nodeWidth === 'function' ? T.nodeWidth(n) : (posNum(n && n.w) ? n.w : 264); }
function typeH(n) {
  const T = types();
  if (typeof T.nodeTypeH === 'function') { try { const h = T.nodeTypeH(n); if (posNum(h)) return h; } catch { /* default */ } }
  return (T.NODE_H && posNum(T.NODE_H[n && n.type])) ? T.NODE_H[n.type] : 200;
}
function hOf(n, measured) {
  const m = measured && n ? (measured instanceof Map ? measured.get(n.id) : measured[n.id]) : undefined;
  if (posNum(m)) return m;
  if (posNum(n && n.h)) return n.h;
  return typeH(n);
}
function uid(prefix) {
  const T = types();
  if (typeof T.uid === 'function') return T.uid(prefix);
  return prefix + Date.now() + '_' + Math.floor(Math.random() * 1e6);
}
function isProducer(n) {
  const T = types();
  if (typeof T.isImageProducer === 'function') { try { return !!T.isImageProducer(n); } catch { return false; } }
  return !!n && (n.type === 'gen' || n.type === 'layer');
}
function clampInto(r, b) {
  const Geo = G('QLMCanvasGeometry');
  if (Geo && typeof Geo.clampIntoBounds === 'function') return Geo.clampIntoBounds(r, b);
  let x = Math.min(Math.max(r.x, b.minX), Math.max(b.minX, b.maxX - r.w));
  let y = Math.min(Math.max(r.y, b.minY), Math.max(b.minY, b.maxY - r.h));
  return { x: Math.round(x), y: Math.round(y) };
}

// ---------------------------------------------------------------- the context of one paste

// The canvas hands a partial record (live refs, the selection); what it
// lacks comes from the mounted main screen, read at this moment.
function contextOf(c) {
  const base = isObj(c) ? c : {};
  const S = G('QLMMainScreen');
  let app = base.app || null;
  if (!app && S && typeof S.current === 'function') { try { app = S.current(); } catch { app = null; } }
  app = app || {};
  const refs = base.refs || app.refs || {};
  const notice = (text, type) => {
    if (typeof base.setNotice === 'function') base.setNotice(text == null ? null : { text, type: type || 'ok' });
    else call(app.setNotice, text == null ? null : { text, type: type || 'ok' });
  };
  const pick = (name) => (base[name] !== undefined ? base[name] : app[name]);
  const NC = G('QLMNativeClipboard');
  const DH = G('QLMDesktopHelpers');
  const hosted = !!(g.__ORVELLE__ && g.__ORVELLE__.core);
  return {
    app, refs, notice,
    // the board is drawn but not on screen: its copies and pastes are not the user's
    offBoard: !!base.offBoard,
    ui: { ...openStatesOf(refs), ...truthy(base.ui) },
    ids: base.ids !== undefined ? base.ids : arr(refs.sel),
    nodes: () => arr(refs.nodes),
    wsId: base.wsId !== undefined ? base.wsId : activeOf(app),
    activeWsId: () => activeOf(app),
    readClipboardGraph: pick('readClipboardGraph'),
    pasteCopiedNodes: pick('pasteCopiedNodes'),
    stageClip: pick('stageClip'),
    copyNodes: pick('copyNodes'),
    clipboardOf: base.clipboardOf || ((ids) => clipboardOfApp(refs, ids)),
    markSys: (ok) => { refs.sysClipOk = !!ok; },
    findSpot: pick('findSpot'),
    pushHistory: pick('pushHistory'),
    setSel: pick('setSel'),
    setSelEdge: pick('setSelEdge'),
    showToast: pick('showToast'),
    importImage: pick('importImage'),
    store: base.store || app.CanvasStore,
    saveNow: pick('saveNow'),
    lsGet: pick('lsGet'),
    closeLibrary: pick('closeLibrary'),
    readNativeImage: base.readNativeImage || (hosted && NC && typeof NC.readImage === 'function' ? () => NC.readImage() : null),
    readNativeText: base.readNativeText || (DH && typeof DH.clipboardReadText === 'function' ? () => DH.clipboardReadText() : null),
  };
}

// The main screen's open dialogs and menus as it mirrors them into its live
// record on every render (the connect menu is the canvas's own), read when
// the paste comes: a paste key while one of them is open must not land on
// the board behind it.
function openStatesOf(refs) {
  const r = isObj(refs) ? refs : {};
  return {
    settings: !!r.settingOpen,
    help: !!r.helpOpen,
    boardMenu: !!r.wsMenuOpen,
    contextMenu: !!r.ctxMenu,
    connectMenu: !!r.connMenu,
    drawer: !!r.drawerOpen,
  };
}
function truthy(ui) {
  const out = {};
  if (isObj(ui)) for (const k of Object.keys(ui)) if (ui[k]) out[k] = ui[k];
  return out;
}

function activeOf(app) {
  const r = app && app.activeWsIdRef;
  return r && 'current' in r ? r.current : undefined;
}

function clipboardOfApp(refs, ids) {
  const O = G('QLMCanvasOps');
  if (!O || typeof O.create !== 'function') return null;
  return O.create({}).clipboardOf(refs.nodes, refs.edges, refs.groups, ids);
}

function storedRecord(c) {
  try { return call(c.lsGet, 'qlm_clipboard', null); } catch { return null; }
}

// ---------------------------------------------------------------- where things land

let lastPointer = null;
function trackPointer(e) { lastPointer = { x: e.clientX, y: e.clientY }; }
if (typeof g.addEventListener === 'function') g.addEventListener('pointermove', trackPointer, true);

// The board's docks are its drawer: a paste beside an open one, not under it.
const OVERLAYS = '.qlm-fullmask, .qlm-library, .qlm-library-dock, .qlm-drawer, .qlm-dock, .qlm-fullpanel';

function canvasEl() { return g.document ? g.document.querySelector('.qlm-canvas') : null; }
function viewportOf(c) { const r = c.refs || {}; return r.viewportLive || r.viewport || { x: 0, y: 0, scale: 1 }; }
function toWorld(c, px, py, rect) {
  const vp = viewportOf(c);
  const s = posNum(vp.scale) ? vp.scale : 1;
  return { x: Math.round((px - rect.left - num(vp.x)) / s), y: Math.round((py - rect.top - num(vp.y)) / s) };
}

function anchor(c0) {
  const c = c0 && c0.refs ? c0 : contextOf(c0);
  const el = canvasEl();
  if (!el || !lastPointer) return null;
  const rect = el.getBoundingClientRect();
  const { x, y } = lastPointer;
  if (x < rect.left || x > rect.right || y < rect.top || y > rect.bottom) return null;
  const under = typeof g.document.elementFromPoint === 'function' ? g.document.elementFromPoint(x, y) : el;
  if (!under || !(under === el || el.contains(under))) return null;
  if (typeof under.closest === 'function' && under.closest(OVERLAYS)) return null;
  return toWorld(c, x, y, rect);
}

function sidePoint(c) {
  const el = canvasEl();
  if (!el) return null;
  const rect = el.getBoundingClientRect();
  const cx = rect.left + rect.width / 2; const cy = rect.top + rect.height / 2;
  for (const o of g.document.querySelectorAll(OVERLAYS)) {
    const r = o.getBoundingClientRect();
    if (!(cx >= r.left && cx <= r.right && cy >= r.top && cy <= r.bottom)) continue;
    if (r.right + 90 <= rect.right) return toWorld(c, r.right + 90, cy, rect);
    if (r.left - 90 >= rect.left) return toWorld(c, r.left - 90, cy, rect);
    return null;
  }
  return null;
}

function anchorOrSide(c) { return anchor(c) || sidePoint(c); }

function boundsOf(c) {
  const vp = viewportOf(c);
  const s = posNum(vp.scale) ? vp.scale : 1;
  const el = canvasEl();
  let w = 0; let h = 0;
  if (el) { const r = el.getBoundingClientRect(); w = r.width; h = r.height; }
  const seen = c.refs && (c.refs.canvasSizeSeen || c.refs.canvasSize);
  if (!(w > 0) && seen && posNum(seen.w)) { w = seen.w; h = seen.h; }
  if (!(w > 0) && posNum(g.innerWidth)) { w = g.innerWidth; h = g.innerHeight; }
  if (!(w > 0)) { w = 1200; h = 800; }
  return { minX: -num(vp.x) / s, minY: -num(vp.y) / s, maxX: (w - num(vp.x)) / s, maxY: (h - num(vp.y)) / s };
}

// ---------------------------------------------------------------- placing a copied graph

function freeCopyName(name, used) {
  const base = typeof name === 'string' && name ? name : '分组';
  let n = base + '（副本）';
  for (let i = 2; used.has(n); i += 1) n = base + '（副本 ' + i + '）';
  return n;
}

// record: {nodes, edges, groups} with positions relative to the copy; board:
// {nodes, groups, measured}; anchor {x, y} or null; bounds the visible world.
function placeGraph(record, board, where, bounds) {
  const src0 = arr(record && record.nodes).filter(isObj);
  if (!src0.length) return null;
  // Positions and sizes no drawing has (non-finite, or beyond the board
  // model's limits) are replaced: at the origin, at the type's size.
  const N = G('QLMCanvasNormalize');
  const okPos = N && typeof N.usablePos === 'function' ? N.usablePos : fin;
  const okSize = N && typeof N.usableSize === 'function' ? N.usableSize : posNum;
  const src = src0.map((n) => {
    if (okPos(n.x) && okPos(n.y) && (n.w == null || okSize(n.w)) && (n.h == null || okSize(n.h))) return n;
    const out = { ...n, x: okPos(n.x) ? n.x : 0, y: okPos(n.y) ? n.y : 0 };
    if (!okSize(out.w)) delete out.w;
    if (!okSize(out.h)) delete out.h;
    return out;
  });
  let minX = Infinity; let minY = Infinity; let maxX = -Infinity; let maxY = -Infinity;
  const sizes = src.map((n) => ({ w: nodeW(n), h: hOf(n, null) }));
  src.forEach((n, i) => {
    minX = Math.min(minX, num(n.x)); minY = Math.min(minY, num(n.y));
    maxX = Math.max(maxX, num(n.x) + sizes[i].w); maxY = Math.max(maxY, num(n.y) + sizes[i].h);
  });
  const bw = maxX - minX; const bh = maxY - minY;
  let ox; let oy;
  if (where && fin(where.x) && fin(where.y)) {
    const p = clampInto({ x: where.x, y: where.y, w: bw, h: bh }, bounds);
    ox = p.x - minX; oy = p.y - minY;
  } else {
    const cx = (bounds.minX + bounds.maxX) / 2; const cy = (bounds.minY + bounds.maxY) / 2;
    const p = clampInto({ x: cx - bw / 2, y: cy - bh / 2, w: bw, h: bh }, bounds);
    ox = p.x - minX; oy = p.y - minY;
  }
  ox = Math.round(ox); oy = Math.round(oy);
  // Existing boxes once, as flat arrays: the overlap search may run 60 times
  // over a large board.
  const existing = arr(board.nodes).filter((n) => n && fin(n.x) && fin(n.y));
  const ex = new Float64Array(existing.length * 4);
  existing.forEach((n, i) => { ex[i * 4] = n.x; ex[i * 4 + 1] = n.y; ex[i * 4 + 2] = n.x + nodeW(n); ex[i * 4 + 3] = n.y + hOf(n, board.measured); });
  const overlaps = (dx, dy) => {
    const l = minX + dx; const t = minY + dy; const r = maxX + dx; const b = maxY + dy;
    for (let i = 0; i < existing.length; i += 1) {
      const x0 = ex[i * 4]; const y0 = ex[i * 4 + 1]; const x1 = ex[i * 4 + 2]; const y1 = ex[i * 4 + 3];
      if (x1 <= l || x0 >= r || y1 <= t || y0 >= b) continue;
      for (let j = 0; j < src.length; j += 1) {
        const px = num(src[j].x) + dx; const py = num(src[j].y) + dy;
        if (px < x1 && px + sizes[j].w > x0 && py < y1 && py + sizes[j].h > y0) return true;
      }
    }
    return false;
  };
  for (let step = 0; step < MAX_STEPS && overlaps(ox, oy); step += 1) { ox += STEP; oy += STEP; }
  const again = clampInto({ x: minX + ox, y: minY + oy, w: bw, h: bh }, bounds);
  ox = again.x - minX; oy = again.y - minY;

  const idMap = new Map();
  const nodes = src.map((n) => {
    const id = uid('n');
    idMap.set(n.id, id);
    const data = isObj(n.data) ? { ...n.data } : {};
    const out = { ...n, id, x: num(n.x) + ox, y: num(n.y) + oy, data };
    if (isProducer(n)) delete out.data.result;
    return out;
  });
  const edges = [];
  const edgeSeen = new Set();
  for (const e of arr(record.edges)) {
    if (!isObj(e) || !idMap.has(e.from) || !idMap.has(e.to)) continue;
    // A node wired to itself, or the same wire twice, breaks the board.
    const edgeKey = e.from + '\u0000' + e.to + '\u0000' + (e.batchSrcId == null ? '' : e.batchSrcId);
    if (e.from === e.to || edgeSeen.has(edgeKey)) continue;
    edgeSeen.add(edgeKey);
    const out = { ...e, id: uid('e'), from: idMap.get(e.from), to: idMap.get(e.to) };
    if (e.batchSrcId != null && e.batchSrcId !== '') {
      if (!idMap.has(e.batchSrcId)) delete out.batchSrcId;
      else out.batchSrcId = idMap.get(e.batchSrcId);
    }
    edges.push(out);
  }
  const used = new Set(arr(board.groups).map((x) => x && x.name).filter(Boolean));
  const groups = [];
  for (const gr of arr(record.groups)) {
    if (!isObj(gr)) continue;
    const members = arr(gr.memberIds).filter((m) => idMap.has(m)).map((m) => idMap.get(m));
    if (members.length < 2) continue;
    const name = freeCopyName(gr.name, used);
    used.add(name);
    groups.push({ ...gr, id: uid('g'), name, memberIds: members });
  }
  return { nodes, edges, groups, offset: { x: ox, y: oy } };
}

function pasteGraph(record, where, c0) {
  const c = contextOf(c0);
  if (!isObj(record) || !arr(record.nodes).length) return false;
  const refs = c.refs;
  const placed = placeGraph(record, { nodes: refs.nodes, groups: refs.groups, measured: refs.measuredH }, where, boundsOf(c));
  if (!placed) return false;
  const nodes = arr(refs.nodes).concat(placed.nodes);
  const edges = arr(refs.edges).concat(placed.edges);
  const groups = arr(refs.groups).concat(placed.groups);
  if (c.store && typeof c.store.replace === 'function') c.store.replace(nodes, edges, groups, { persist: false, reason: 'paste' });
  else return false;
  call(c.pushHistory);
  const ids = placed.nodes.map((n) => n.id);
  refs.sel = ids;
  call(c.setSel, ids);
  call(c.setSelEdge, null);
  Promise.resolve(call(c.saveNow)).catch(() => {});
  c.notice('已粘贴 ' + placed.nodes.length + ' 个节点');
  return true;
}

// A carrier's graph goes through the outside-graph checks unless it is this
// page's own copy.
function pasteCarrier(rec, where, c) {
  const CG = G('QLMClipboardGraph');
  const ok = CG && typeof CG.admit === 'function' ? CG.admit(rec, storedRecord(c)) : null;
  if (!ok || !pasteGraph(ok, where, c)) { c.notice(FAIL_GRAPH, 'err'); return false; }
  return true;
}

// ---------------------------------------------------------------- new nodes from images, links and text

function commitNew(c, made, message, kind) {
  const refs = c.refs;
  if (!c.store || typeof c.store.replace !== 'function') return false;
  c.store.replace(arr(refs.nodes).concat(made), undefined, undefined, { persist: true, reason: 'paste' });
  call(c.pushHistory);
  const ids = made.map((n) => n.id);
  refs.sel = ids;
  call(c.setSel, ids);
  if (message) c.notice(message, kind);
  return true;
}

function makeNode(type, x, y, data) {
  const T = types();
  let defaults = {};
  if (typeof T.cloneNodeDefaults === 'function') { try { defaults = T.cloneNodeDefaults(type) || {}; } catch { defaults = {}; } }
  return { id: uid('n'), type, x, y, data: { ...defaults, ...data } };
}

function spotFor(c, type) {
  const seed = anchorOrSide(c);
  const s = typeof c.findSpot === 'function' ? c.findSpot(type, seed || undefined, { corner: 'tl' }) : null;
  if (s && fin(s.x) && fin(s.y)) return s;
  return seed || { x: 0, y: 0 };
}

function pasteText(text, c) {
  const t = String(text);
  const cut = t.length > TEXT_MAX;
  const p = spotFor(c, 'prompt');
  return commitNew(c, [makeNode('prompt', p.x, p.y, { text: t.slice(0, TEXT_MAX), title: '' })],
    cut ? '已粘贴文本为提示词节点（超长已截断到 5000 字）' : '已粘贴文本为提示词节点');
}

function pasteImageUrl(url, c) {
  const clean = String(url).trim();
  const seg = clean.split(/[?#]/)[0].split('/').filter(Boolean).pop() || '';
  const name = /^https?:$/i.test(seg) || !seg ? 'image' : seg;
  const p = spotFor(c, 'ref');
  return commitNew(c, [makeNode('ref', p.x, p.y, { url: clean, data: null, name, localName: null })], '已从图片链接创建参考图节点');
}

function importOf(c, dataUrl) {
  if (typeof c.importImage !== 'function') return Promise.resolve({ ok: true, data: dataUrl });
  try { return Promise.resolve(c.importImage(dataUrl)).catch((e) => ({ ok: false, text: '粘贴图片处理失败：' + ((e && e.message) || e) })); } catch (e) {
    return Promise.resolve({ ok: false, text: '粘贴图片处理失败：' + ((e && e.message) || e) });
  }
}

async function pasteDataUrl(dataUrl, c) {
  const r = await importOf(c, String(dataUrl).trim());
  if (!r || r.ok === false) { c.notice((r && (r.text || r.error)) || '粘贴图片处理失败，未新建参考图', 'err'); return false; }
  const p = spotFor(c, 'ref');
  return commitNew(c, [makeNode('ref', p.x, p.y, { url: '', data: r.ref || r.data || dataUrl, name: 'pasted.png', localName: null })],
    '已把剪贴板里的图片数据粘贴为参考图节点');
}

function readFile(file, label) {
  return new Promise((resolve) => {
    let done = false;
    const timer = setTimeout(() => { if (!done) { done = true; resolve({ error: label + ' 解码超时' }); } }, DECODE_MS);
    try {
      const fr = new FileReader();
      fr.onload = () => { if (!done) { done = true; clearTimeout(timer); resolve({ dataUrl: String(fr.result || '') }); } };
      fr.onerror = () => { if (!done) { done = true; clearTimeout(timer); resolve({ error: '读取剪贴板图片失败' }); } };
      fr.readAsDataURL(file);
    } catch { done = true; clearTimeout(timer); resolve({ error: '读取剪贴板图片失败' }); }
  });
}

async function pasteFiles(files, c0) {
  const c = contextOf(c0);
  const list = arr(Array.from(files || []));
  if (!list.length) return false;
  const startWs = c.wsId;
  const msg = list.length > 1 ? '正在粘贴 ' + list.length + ' 张图片…' : '正在粘贴图片…';
  c.notice(msg, 'ok');
  call(c.showToast, msg, 'info');
  const datas = []; const errors = [];
  for (let i = 0; i < list.length; i += 1) {
    const f = list[i];
    const label = (f && f.name) || 'pasted-' + (i + 1) + '.png';
    const read = await readFile(f, label);
    if (read.error) { errors.push(read.error); continue; }
    const r = await importOf(c, read.dataUrl);
    if (!r || r.ok === false) { errors.push((r && (r.text || r.error)) || '粘贴图片处理失败'); continue; }
    datas.push({ data: r.ref || r.data || read.dataUrl, name: (f && f.name) || 'pasted-' + (i + 1) + '.png' });
  }
  if (!datas.length) {
    const text = '粘贴图片失败：' + (errors.length ? errors.slice(0, 2).join('；') : '未读到图片数据');
    c.notice(text, 'err'); call(c.showToast, text, 'err');
    return false;
  }
  if (c.activeWsId() !== startWs) { c.notice('绘馆已切换，已取消粘贴图片', 'err'); return false; }
  const probe = { type: 'ref' };
  const sx = nodeW(probe) + 24; const sy = typeH(probe) + 24;
  const start = spotFor(c, 'ref');
  const cols = Math.min(4, datas.length); const rows = Math.ceil(datas.length / 4);
  const p = clampInto({ x: start.x, y: start.y, w: (cols - 1) * sx + nodeW(probe), h: (rows - 1) * sy + typeH(probe) }, boundsOf(c));
  const made = datas.map((d, i) => makeNode('ref', p.x + (i % 4) * sx, p.y + Math.floor(i / 4) * sy, { url: '', data: d.data, name: d.name, localName: null }));
  const failed = errors.length;
  const text = '已粘贴 ' + made.length + ' 张图片为参考图节点' + (failed ? '（' + failed + ' 张处理失败）' : '');
  commitNew(c, made, text, failed ? 'err' : 'ok');
  call(c.showToast, text, failed ? 'err' : 'ok');
  return true;
}

// ---------------------------------------------------------------- open overlays

function modalOpen(ui) {
  const u = ui || {};
  return !!(u.settings || u.help || u.boardMenu || u.wsMenu || u.contextMenu || u.ctxMenu || u.connectMenu || u.connMenu || u.mdFull);
}
function overlayOpen(ui) { const u = ui || {}; return modalOpen(u) || !!u.drawer; }
function libraryOpen(ui) { const u = ui || {}; return !!(u.library || u.libraryDock || u.libraryEmbed); }

function uiNow(c) {
  const u = { ...(c.ui || {}) };
  const doc = g.document;
  if (doc) {
    if (doc.querySelector('.qlm-md-full')) u.mdFull = true;
    if (doc.querySelector('.qlm-ctxmenu')) u.contextMenu = true;
    if (doc.querySelector('.qlm-modal-mask')) u.settings = true;
  }
  return u;
}

// ---------------------------------------------------------------- the paste event

function finish(c) {
  const r = c.refs;
  r.pasteDoneAt = Date.now();
  r.pasteSwallowUntil = Date.now() + SWALLOW_MS;
}

function disarmOnce() {
  const PO = G('QLMPasteOnce');
  if (PO && typeof PO.disarm === 'function') { try { PO.disarm(); } catch { /* gone */ } }
}

function inMemoryRecord(c) {
  try { return call(c.readClipboardGraph) || null; } catch { return null; }
}

function pasteOwnRecord(c) {
  const rec = inMemoryRecord(c);
  if (!rec) return false;
  c.notice(null);
  return pasteGraph(rec, anchorOrSide(c), c);
}

function isPathText(t) { return /^(file:\/\/|\/|[a-zA-Z]:\/)/.test(String(t).trim()); }

async function readHostImage(c) {
  if (typeof c.readNativeImage !== 'function') return { file: null, error: '' };
  try {
    const f = await c.readNativeImage();
    if (f) return { file: f, error: '' };
    return { file: null, error: '' };
  } catch (e) { return { file: null, error: (e && e.message) || String(e) }; }
}

async function pasteEmpty(c) {
  if (typeof c.readNativeImage === 'function') {
    c.notice('正在读取剪贴板图片…', 'ok');
    let r = await readHostImage(c);
    if (!r.file) { await new Promise((res) => setTimeout(res, RETRY_MS)); r = await readHostImage(c); }
    if (r.file) { finish(c); return pasteFiles([r.file], c); }
    if (pasteOwnRecord(c)) { finish(c); return true; }
    const text = c.refs.clipExpired ? EXPIRED
      : (r.error || '剪贴板里没有可粘贴的图片：复制图片内容，或把图片文件直接拖进画布');
    c.notice(text, 'err');
    return false;
  }
  if (pasteOwnRecord(c)) { finish(c); return true; }
  c.notice(c.refs.clipExpired ? EXPIRED : '剪贴板里没有可粘贴的内容', 'err');
  return false;
}

function handle(e, c0, inField) {
  // Taken already (the one-shot image slot of a reference card listens first).
  if (e && e.defaultPrevented) return false;
  const c = contextOf(c0);
  const r = c.refs;
  const now = Date.now();
  if (fin(r.pasteSwallowUntil) && now < r.pasteSwallowUntil) { e.preventDefault(); return true; }
  if (fin(r.pasteGroupUntil) && now < r.pasteGroupUntil) { r.pasteGroupUntil = 0; e.preventDefault(); return true; }
  const K = G('QLMClipboardKind');
  if (!K || typeof K.classify !== 'function') return false;
  const k = K.classify(e.clipboardData);
  if (inField) {
    if (k.kind === 'graph') {
      const at = anchor(c);
      if (at) {
        e.preventDefault();
        const el = g.document && g.document.activeElement;
        if (el && typeof el.blur === 'function') el.blur();
        disarmOnce();
        if (pasteCarrier(k.clip, at, c)) finish(c);
        return true;
      }
      const hasText = arr(k.clip.nodes).some((n) => n && n.type === 'prompt' && n.data && typeof n.data.text === 'string' && n.data.text.trim());
      if (hasText) return false;
      e.preventDefault();
      c.notice('节点组不能粘进输入框：把鼠标移到画布上再按 ⌘V（或右键 → 粘贴节点组）', 'err');
      return true;
    }
    if (k.kind === 'image') {
      e.preventDefault();
      const el = g.document && g.document.activeElement;
      if (el && typeof el.blur === 'function') el.blur();
      finish(c);
      pasteFiles(k.images, c);
      return true;
    }
    if (k.kind === 'files') { e.preventDefault(); c.notice('文件不能粘进输入框：把鼠标移到画布上再粘贴', 'err'); return true; }
    return false;
  }
  if (modalOpen(uiNow(c))) return false;
  switch (k.kind) {
    case 'graph':
      e.preventDefault();
      disarmOnce();
      if (pasteCarrier(k.clip, anchorOrSide(c), c)) finish(c);
      return true;
    case 'empty':
      e.preventDefault();
      pasteEmpty(c);
      return true;
    case 'files': {
      e.preventDefault();
      const f = k.files[0];
      const A = G('QLMImageAdmit');
      let why = '';
      if (A && typeof A.why === 'function') { try { why = A.why(f) || ''; } catch { why = ''; } }
      const more = k.files.length > 1 ? '（另有 ' + (k.files.length - 1) + ' 个文件未处理）' : '';
      c.notice((why || '暂不支持粘贴文件（' + ((f && f.name) || '该文件') + '）') + more, 'err');
      return true;
    }
    case 'image': e.preventDefault(); finish(c); pasteFiles(k.images, c); return true;
    case 'image-data': e.preventDefault(); finish(c); pasteDataUrl(k.text, c); return true;
    case 'image-url': e.preventDefault(); if (pasteImageUrl(k.text, c)) finish(c); return true;
    default: break;
  }
  const text = k.text;
  if (isPathText(text) && typeof c.readNativeImage === 'function') {
    e.preventDefault();
    readHostImage(c).then((res) => { if (res.file) pasteFiles([res.file], c); else pasteText(text, c); });
    finish(c);
    return true;
  }
  const CG = G('QLMClipboardGraph');
  const own = CG && typeof CG.matchPlain === 'function' ? CG.matchPlain(text) : null;
  if (own) {
    e.preventDefault();
    disarmOnce();
    if (pasteGraph(own, anchorOrSide(c), c)) { finish(c); return true; }
  }
  e.preventDefault();
  if (pasteText(text, c)) finish(c);
  return true;
}

// ---------------------------------------------------------------- the paste key without an event

async function readSystemClip() {
  const cb = g.navigator && g.navigator.clipboard;
  if (!cb || typeof cb.read !== 'function') return null;
  try {
    const items = await cb.read();
    let html = ''; let text = ''; const files = [];
    for (const it of arr(Array.from(items || []))) {
      for (const t of arr(it.types)) {
        const blob = await it.getType(t);
        if (t === 'text/html') html += await blob.text();
        else if (t === 'text/plain') text += await blob.text();
        else if (t.startsWith('image/')) files.push(new File([blob], 'clipboard-' + Date.now() + '.png', { type: t }));
      }
    }
    return { html, text, files };
  } catch { return null; }
}

function syntheticPaste(text) {
  let prevented = false;
  return {
    clipboardData: { items: [], files: [], getData: (t) => (t === 'text/plain' ? text : '') },
    preventDefault() { prevented = true; },
    get defaultPrevented() { return prevented; },
  };
}

function isEditable(el) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || !!el.isContentEditable;
}

let keySeq = 0;
async function pasteFromKey(c0) {
  const c = contextOf(c0);
  const r = c.refs;
  if (modalOpen(uiNow(c)) || isEditable(g.document && g.document.activeElement)) return false;
  const mine = ++keySeq;
  const keyAt = Date.now();
  r.pasteEventAt = 0;
  await new Promise((res) => setTimeout(res, KEY_WAIT_MS));
  const eventCame = () => fin(r.pasteEventAt) && r.pasteEventAt >= keyAt;
  if (mine !== keySeq || eventCame()) return false;
  const sys = await readSystemClip();
  if (eventCame()) return false;
  const CG = G('QLMClipboardGraph');
  if (sys) {
    const rec = sys.html && CG ? CG.decode(sys.html) : null;
    if (rec) { const ok = pasteCarrier(rec, anchorOrSide(c), c); if (ok) finish(c); return ok; }
    if (sys.files.length) { finish(c); return pasteFiles(sys.files, c); }
    if (sys.text && handle(syntheticPaste(sys.text), c, false)) return true;
  }
  if (typeof c.readNativeText === 'function' && r.sysClipOk !== false) {
    let res = null;
    try { res = await c.readNativeText(); } catch { res = null; }
    const text = typeof res === 'string' ? res : (res && res.ok ? res.text : '');
    if (text && handle(syntheticPaste(text), c, false)) return true;
  }
  const img = await readHostImage(c);
  if (img.file) { finish(c); return pasteFiles([img.file], c); }
  if (pasteOwnRecord(c)) { finish(c); return true; }
  c.notice(r.clipExpired ? EXPIRED : (img.error || '剪贴板里没有可粘贴的内容：复制图片 / 文本，或先在画布上选中节点复制'), 'err');
  return false;
}

const QLMClipboardPaste = {
  handle, pasteFromKey, readSystemClip, anchor, pasteAnchor: anchor, sidePoint, pasteFiles, pasteGraph, placeGraph,
  freeCopyName, contextOf, overlayOpen, modalOpen, libraryOpen, pasteText, pasteImageUrl,
};
g.QLMClipboardPaste = QLMClipboardPaste;
export { QLMClipboardPaste };
