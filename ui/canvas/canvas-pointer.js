// Pointer and keyboard on the canvas: selecting (click, modifier click, box),
// moving nodes and groups, resizing nodes and group frames, panning, drawing
// connections from ports, inserting a node into an edge or taking it out with
// Alt, and the hotkeys.
//
// A gesture is a record in the main screen's live record `refs` (drag,
// resize, groupResize, connFrom, pan, box, bodyDown, groupDown). Press
// handlers fill it; window listeners drive it. While it runs, elements and the
// live node objects move directly, at most once per frame; only the release
// commits one new graph (then one history entry). Escape or a window blur
// puts everything back where it was: nothing is committed, recorded or saved.
//
// Globals: QLMCanvasPointer {inject, createPointer, useCanvasPointer,
// HOTKEY_ORDER, injected}. Reads at call time: QLMCanvasGeometry,
// QLMCanvasOps (frame batcher), QLMConfigModel (hotkeys), QLMNodeTypes (uid,
// widths), QLMUIConnectMenu, QLMClipboardGraph, QLMClipboardPaste, QLMClipboardCopy,
// QLMStorageKeyAccess (raw flags); React (a drag's commit is rendered as a
// transition).

const NAME = 'QLMCanvasPointer';
const g = globalThis;
let injected = null;

function inject(record) {
  if (!record || typeof record !== 'object') throw new Error('[qlm][' + NAME + '] 依赖未注入');
  injected = { ...record };
  return true;
}

// A member of the injected record, else the module that publishes it.
function dep(name) {
  const d = injected || {};
  if (d[name] != null) return d[name];
  const T = g.QLMNodeTypes;
  const C = g.QLMConfigModel;
  switch (name) {
    case 'QLMCanvasGeometry': return g.QLMCanvasGeometry;
    case 'QLMCanvasOps': return g.QLMCanvasOps;
    case 'createRafBatcher': { const O = g.QLMCanvasOps; return O && O.createRafBatcher; }
    case 'nodeWidth': case 'nodeTypeH': case 'uid': case 'isImageProducer': case 'defaultNodeBoxWidth': case 'NODE_TYPES':
      return T && T[name];
    case 'NODE_W': return (T && T.NODE_W) || 264;
    case 'HOTKEY_DEFAULTS': case 'hotkeyMatches': return C && C[name];
    case 'connectMenu': return g.QLMUIConnectMenu;
    default: return undefined;
  }
}

const DRAG_PX = 4;
const MIN_W = 180;
const MIN_H = 90;
const HOVER_PX = 26;
const PASTE_GROUP_MS = 800;
const RESET_VIEW = { x: 40, y: 30, scale: 1 };

export const HOTKEY_ORDER = ['cancel', 'selectAll', 'save', 'exportCanvas', 'help', 'toggleLibrary', 'toggleLeftDock',
  'fitSelection', 'refine', 'fitView', 'toggleEnabled', 'resetView', 'zoomIn', 'zoomOut', 'pan', 'toolPan', 'toolSelect',
  'detach', 'group', 'ungroup', 'undo', 'redo', 'copy', 'cut', 'pasteGroup', 'paste', 'duplicate', 'delete', 'expandEdit',
  'rename'];
// Keys whose default action stays (the browser's paste, a field's delete).
const KEEP_DEFAULT = new Set(['cancel', 'detach', 'paste', 'delete']);
// What the keys do while the board is drawn but not shown (the home screen,
// the plugin page): nothing to the board the user cannot see.
const OFF_BOARD_KEYS = new Set(['cancel', 'save', 'help']);

function num(v, fallback = 0) {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

function fn(v) {
  return typeof v === 'function' ? v : null;
}

function safe(f, ...args) {
  if (typeof f !== 'function') return undefined;
  try { return f(...args); } catch (e) {
    try { console.warn('[qlm][pointer]', e); } catch { /* no console */ }
    return undefined;
  }
}

// fn in a task after the next painted frame (a moment later on a page that
// paints none); answers a stop.
function afterPaint(fn) {
  const F = globalThis.QLMFrames;
  if (F) return F.afterPaint(fn);
  const t = setTimeout(fn, 16);
  return () => clearTimeout(t);
}

// fn with the renders its state updates bring made a transition: done in
// tasks of their own after the current one, which the engine may paint a
// frame before (at once where the page has no React of that kind).
function asTransition(fn) {
  const R = g.React;
  if (R && typeof R.startTransition === 'function') R.startTransition(fn); else fn();
}

function rawFlag(key) {
  try {
    const A = g.QLMStorageKeyAccess;
    const v = A && typeof A.pageGetItem === 'function' ? A.pageGetItem(key) : (g.localStorage ? g.localStorage.getItem(key) : null);
    return v === 'true' || v === '1';
  } catch { return false; }
}

function isEditable(el) {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return true;
  return !!el.isContentEditable;
}

function selectionIn(el) {
  try {
    if (el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA')) {
      return typeof el.selectionStart === 'number' && el.selectionEnd > el.selectionStart;
    }
    const s = g.getSelection ? g.getSelection() : null;
    return !!(s && !s.isCollapsed && String(s) !== '');
  } catch { return false; }
}

function closest(el, sel) {
  return el && typeof el.closest === 'function' ? el.closest(sel) : null;
}

function sameList(a, b) {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function cssEscape(s) {
  const t = String(s);
  return g.CSS && typeof g.CSS.escape === 'function' ? g.CSS.escape(t) : t.replace(/["\\]/g, '\\$&');
}

// createPointer(getValues) → the gesture controller of one canvas. getValues
// answers the main screen's newest values (read at every event).
export function createPointer(getValues) {
  const V = () => (typeof getValues === 'function' ? getValues() : getValues) || {};
  const R = () => V().refs || {};
  let selLive = null;
  let batch = null;
  let installed = false;
  const listeners = [];

  const geo = () => dep('QLMCanvasGeometry') || {};
  const uid = (p) => { const u = dep('uid'); return typeof u === 'function' ? u(p) : p + Date.now() + '_' + Math.floor(Math.random() * 1e6); };
  const nodeWidth = (n) => { const f = dep('nodeWidth'); const w = f ? f(n) : (n && n.w); return num(w, 264); };
  const hOf = (n) => {
    const v = V();
    if (typeof v.hOf === 'function') return num(v.hOf(n), 220);
    const m = R().measuredH;
    const mh = m && (typeof m.get === 'function' ? m.get(n.id) : m[n.id]);
    if (num(mh) > 0) return mh;
    if (num(n.h) > 0) return n.h;
    const t = dep('nodeTypeH');
    return num(t ? t(n) : 0, 220);
  };
  const isProducer = (n) => { const f = dep('isImageProducer'); return f ? !!f(n) : (n.type === 'gen' || n.type === 'layer'); };

  function schedule(job) {
    if (!batch) {
      const make = dep('createRafBatcher');
      batch = typeof make === 'function' ? make() : ((f) => { f(); });
    }
    batch(job);
  }

  function viewport() {
    const r = R();
    return r.viewportLive || r.viewport || V().viewport || RESET_VIEW;
  }

  // The end of a pan: the pan layer shows the view where the pan ended at
  // once, and the view is committed (the world takes the new offset, the
  // edges are repainted, the cards out of view hidden, the screen told)
  // after the frame that follows the release: that frame has nothing but
  // the release to show, and the commit's restyle and re-layering go to a
  // frame of their own. Until then the view is the live one
  // (refs.viewportLive) over the world's old offset (refs.panBase).
  function endPanLater(v, base) {
    const r = R();
    const board = r.historyWsId;
    const before = r.viewport;
    r.viewportLive = v;
    r.panBase = base;
    safe(V().applyViewportDom, v.x, v.y, v.scale);
    // now: the world takes the view at once (the gesture about to start
    // moves it from there, before any render)
    const done = (now) => {
      if (r.panBase !== base) return;
      r.panBase = null;
      r.panEnd = null;
      if (r.viewportLive === v) r.viewportLive = null;
      // a board switched to or a view set meanwhile keeps its own view
      const mine = r.historyWsId === board && r.viewport === before && !r.viewportLive;
      const cur = mine ? v : viewport();
      if (now || !mine) safe(V().applyViewportDom, num(cur.x), num(cur.y), num(cur.scale, 1));
      if (!mine) return;
      r.hideLater = true;
      safe(V().setViewport, v);
    };
    r.panEnd = done;
    afterPaint(() => done(false));
  }
  // a view ended and not committed yet is committed now (a new gesture, a
  // zoom: they start from the committed world)
  function commitPanEnd() {
    const r = R();
    if (typeof r.panEnd === 'function') r.panEnd(true);
  }
  function scaleNow() { const s = num(viewport().scale, 1); return s > 0 ? s : 1; }
  function canvasEl() {
    const v = V();
    if (v.canvasEl) return v.canvasEl;
    return v.canvasRef && v.canvasRef.current ? v.canvasRef.current : null;
  }
  function canvasRect() {
    const el = canvasEl();
    try { return el ? el.getBoundingClientRect() : { left: 0, top: 0, width: 0, height: 0 }; } catch { return { left: 0, top: 0 }; }
  }
  function toWorld(clientX, clientY) {
    const G = geo();
    return G.clientToWorld ? G.clientToWorld(clientX, clientY, canvasRect(), viewport()) : { x: clientX, y: clientY };
  }

  function liveNodes() { const l = R().nodes; return Array.isArray(l) ? l : []; }
  function liveEdges() { const l = R().edges; return Array.isArray(l) ? l : []; }
  function liveGroups() { const l = R().groups; return Array.isArray(l) ? l : []; }
  // Looked up in the newest list (refs' list changes at the moment of a
  // commit, before any render).
  let mapOf = null;
  let map = null;
  function nodeById(id) {
    const list = liveNodes();
    if (mapOf !== list) { map = new Map(list.map((n) => [n && n.id, n])); mapOf = list; }
    return map.get(id) || null;
  }

  function selection() {
    if (selLive) return selLive;
    const s = V().sel;
    return Array.isArray(s) ? s : [];
  }
  function setSel(ids) {
    const next = Array.isArray(ids) ? ids : [];
    if (sameList(selection(), next)) return;
    selLive = next;
    safe(V().setSel, next);
  }
  function tick() { safe(V().setTick, (t) => (typeof t === 'number' ? t + 1 : 1)); }

  function cardEl(id) {
    const root = canvasEl();
    // the live world's card (a board left for another tab keeps its hidden
    // world, where a card of the same id may stand)
    return root ? root.querySelector('.qlm-world > [data-node-id="' + cssEscape(id) + '"]') : null;
  }

  // ---------------------------------------------------------------- drawing during a gesture

  function repaintEdges() { safe(R().edgeCanvasDraw); }

  function pathOf(edge) {
    const v = V();
    const compute = fn(v.computeEdgePath);
    if (!compute) return null;
    try { return compute(edge); } catch { return null; }
  }

  function touchingEdges(ids) {
    const set = ids instanceof Set ? ids : new Set(ids);
    return liveEdges().filter((e) => e && (set.has(e.from) || set.has(e.to)));
  }

  function moveEdgePaths(edges) {
    const root = canvasEl();
    if (!root) return;
    for (const e of edges) {
      const gEl = root.querySelector('[data-edge-id="' + cssEscape(e.id) + '"]');
      if (!gEl) continue;
      const d = pathOf(e);
      if (!d) continue;
      for (const p of gEl.querySelectorAll('path')) p.setAttribute('d', d);
    }
  }

  function groupsOfNodes(ids) {
    const set = ids instanceof Set ? ids : new Set(ids);
    return liveGroups().filter((gr) => gr && Array.isArray(gr.memberIds) && gr.memberIds.some((m) => set.has(m)));
  }

  function refreshFrames(ids) {
    const apply = fn(V().applyGroupBoxVisual);
    if (!apply) return;
    for (const gr of groupsOfNodes(ids)) safe(apply, gr.id);
  }

  function placeCard(node) {
    const el = cardEl(node.id);
    if (el) el.style.transform = 'translate(' + num(node.x) + 'px, ' + num(node.y) + 'px)';
  }

  // ---------------------------------------------------------------- press handlers

  function modifierOf(e) { return !!(e && (e.shiftKey || e.ctrlKey || e.metaKey)); }

  function startsOf(ids) {
    const start = new Map();
    for (const id of ids) {
      const n = nodeById(id);
      if (n) start.set(id, { x: num(n.x), y: num(n.y) });
    }
    return start;
  }

  function headerDown(e, id) {
    if (e && e.button !== undefined && e.button !== 0) return;
    const r = R();
    const sel = selection();
    let moving;
    if (modifierOf(e)) moving = sel.includes(id) ? sel.filter((x) => x !== id) : sel.concat([id]);
    else moving = sel.includes(id) ? sel : [id];
    const start = startsOf(moving);
    if (!start.size) { setSel(modifierOf(e) ? moving : [id]); return; }
    r.drag = { start, gx: e.clientX, gy: e.clientY, dx: 0, dy: 0, moved: false };
    r.selFromGroup = false;
    setSel(modifierOf(e) ? moving : [id]);
    safe(V().setSelEdge, null);
    beginDrag();
  }

  function bodyDown(e, id) {
    if (e && e.button !== undefined && e.button !== 0) return;
    const r = R();
    const sel = selection();
    let next;
    if (modifierOf(e)) next = sel.includes(id) ? sel.filter((x) => x !== id) : sel.concat([id]);
    else if (sel.includes(id) && !r.selFromGroup) next = sel;
    else next = [id];
    r.selFromGroup = false;
    r.bodyDown = { id, ids: next, start: startsOf(next.includes(id) ? next : next.concat([id])), sx: e.clientX, sy: e.clientY, active: false };
    setSel(next);
    safe(V().setSelEdge, null);
  }

  function selectOnly(id) {
    setSel([id]);
    safe(V().setSelEdge, null);
  }

  function resizeStart(e, id) {
    const n = nodeById(id);
    if (!n) return;
    const defW = dep('defaultNodeBoxWidth');
    const sw = num(n.w) > 0 ? n.w : num(defW ? defW(n) : 0, 264);
    const m = R().measuredH;
    const mh = m && (typeof m.get === 'function' ? m.get(id) : m[id]);
    const typeH = dep('nodeTypeH');
    const sh = num(n.h) > 0 ? n.h : num(mh) > 0 ? mh : num(typeH ? typeH(n) : 0, 220);
    const el = cardEl(id);
    R().resize = {
      nodeId: id, sw, sh, gx: e.clientX, gy: e.clientY, lw: sw, lh: sh, mx: e.clientX, my: e.clientY,
      had: { w: Object.prototype.hasOwnProperty.call(n, 'w'), h: Object.prototype.hasOwnProperty.call(n, 'h') }, w0: n.w, h0: n.h,
      css: el ? { width: el.style.width, minHeight: el.style.minHeight } : null,
    };
    tick();
  }

  function portCenter(el) {
    try {
      const r = el.getBoundingClientRect();
      return toWorld(r.left + r.width / 2, r.top + r.height / 2);
    } catch { return null; }
  }

  function outPortDown(e, id, batchSrcId) {
    const n = nodeById(id);
    if (!n) return;
    const pos = (e && e.currentTarget && portCenter(e.currentTarget)) || { x: num(n.x) + nodeWidth(n), y: num(n.y) + hOf(n) / 2 };
    R().connFrom = { nodeId: id, reverse: false, batchSrcId: batchSrcId || undefined, portPos: { x: pos.x, y: pos.y } };
    setConnTarget(null);
    setConn({ from: id, x: pos.x, y: pos.y, reverse: false });
  }

  function inPortDown(e, id) {
    const r = R();
    const from = r.connFrom;
    if (from && from.nodeId !== id && !from.reverse) {
      finishForward(from, id);
      endConnection();
      return;
    }
    if (from) return;
    const n = nodeById(id);
    if (!n) return;
    const v = V();
    const p = typeof v.inPortWorld === 'function' ? v.inPortWorld(n) : { x: num(n.x), y: num(n.y) + hOf(n) / 2 };
    r.connFrom = { nodeId: id, reverse: true, portPos: { x: p.x, y: p.y } };
    setConnTarget(null);
    setConn({ from: id, x: p.x, y: p.y, reverse: true });
  }

  function groupMembers(groupId) {
    const v = V();
    if (typeof v.groupMembersOf === 'function') return v.groupMembersOf(groupId) || [];
    const gr = liveGroups().find((x) => x && x.id === groupId);
    return gr ? gr.memberIds.map(nodeById).filter(Boolean) : [];
  }

  function groupDown(e, groupId) {
    if ((e && e.button !== undefined && e.button !== 0) || R().spaceDown) return;
    const members = groupMembers(groupId);
    const ids = members.map((n) => n.id);
    const r = R();
    r.groupDown = { groupId, start: startsOf(ids), sx: e.clientX, sy: e.clientY };
    r.selFromGroup = true;
    setSel(ids);
    safe(V().setSelEdge, null);
  }

  function groupHandleDown(e, groupId, dir) {
    if ((e && e.button !== undefined && e.button !== 0) || R().spaceDown) return;
    const gr = liveGroups().find((x) => x && x.id === groupId);
    if (!gr) return;
    const G = geo();
    const base = G.groupPadOf ? G.groupPadOf(gr) : { t: 0, r: 0, b: 0, l: 0 };
    const r = R();
    r.groupResize = { groupId, dir, gx: e.clientX, gy: e.clientY, base, dx: 0, dy: 0 };
    r.groupPadLive = base;
    r.selFromGroup = true;
    setSel(groupMembers(groupId).map((n) => n.id));
  }

  // The canvas element's own presses: middle button, the pan key or the
  // hand tool pan; the primary button otherwise draws a selection box.
  function canvasDown(e) {
    commitPanEnd();
    const v = V();
    const r = R();
    if (e.button === 1 || (e.button === 0 && (r.spaceDown || v.tool === 'pan'))) {
      if (e.button === 0 && v.maskOpen) return;
      e.preventDefault();
      const vp = viewport();
      r.pan = { sx: e.clientX, sy: e.clientY, vx: num(vp.x), vy: num(vp.y), mx: e.clientX, my: e.clientY, scale: num(vp.scale, 1), moved: false };
      // the canvas's reading of the raw key, when it keeps one
      r.panAll = !(typeof r.panAllOff === 'boolean' ? r.panAllOff : rawFlag('qlm_pan_all_off'));
      setSel([]);
      safe(v.setSelEdge, null);
      safe(v.onPanState, true);
      // Every node is drawn while a pan runs: a canvas that keeps its cards
      // mounted (cardsKept) already has them; another one draws them now.
      if (r.panAll && !r.cardsKept) tick();
      return;
    }
    if (e.button !== 0 || v.maskOpen) return;
    const mode = e.altKey ? 'toggle' : e.shiftKey ? 'add' : 'replace';
    const rect = canvasRect();
    const x = e.clientX - num(rect.left); const y = e.clientY - num(rect.top);
    r.box = { x0: x, y0: y, x1: x, y1: y, mode, baseSel: selection().slice() };
    safe(v.onBoxState, true);
    safe(v.setSelEdge, null);
    if (mode === 'replace') setSel([]);
    safe(v.setBoxSel, null);
  }

  // ---------------------------------------------------------------- moves

  function beginDrag() {
    const r = R();
    const d = r.drag;
    if (!d) return;
    d.ids = Array.from(d.start.keys());
    d.edges = touchingEdges(d.ids);
    tick();
  }

  function dragFrame() {
    const r = R();
    const d = r.drag;
    if (!d) return;
    const moved = [];
    for (const [id, s] of d.start) {
      const n = nodeById(id);
      if (!n) continue;
      n.x = Math.round(s.x + d.dx);
      n.y = Math.round(s.y + d.dy);
      placeCard(n);
      moved.push(id);
    }
    moveEdgePaths(d.edges || []);
    refreshFrames(moved);
    safe(V().onDragFrame, moved);
    updateHover();
    repaintEdges();
  }

  function hoverOf() {
    const r = R();
    const d = r.drag;
    if (!d || d.start.size !== 1 || !(d.alt || r.altDown)) return null;
    const id = d.start.keys().next().value;
    const n = nodeById(id);
    if (!n) return null;
    const v = V();
    const canConnect = fn(v.canConnect) || (() => true);
    const edges = liveEdges();
    const ins = edges.filter((e) => e && e.to === id);
    const outs = edges.filter((e) => e && e.from === id);
    if (ins.length === 1 && outs.length === 1 && canConnect(ins[0].from, outs[0].to)) {
      return { mode: 'detach', edgeIds: [ins[0].id, outs[0].id], a: ins[0].from, c: outs[0].to };
    }
    const G = geo();
    const endpoints = fn(v.edgeEndpoints);
    const dist = fn(v.distToSeg) || G.distToSeg;
    if (!endpoints || !dist) return null;
    const center = { x: num(n.x) + nodeWidth(n) / 2, y: num(n.y) + hOf(n) / 2 };
    for (const e of edges) {
      if (!e || e.from === id || e.to === id) continue;
      const seg = endpoints(e);
      if (!seg) continue;
      if (dist(center, { x: seg.x1, y: seg.y1 }, { x: seg.x2, y: seg.y2 }) > HOVER_PX) continue;
      if (!canConnect(e.from, id) || !canConnect(id, e.to)) continue;
      return { mode: 'insert', edgeId: e.id, from: e.from, to: e.to, x1: seg.x1, y1: seg.y1, x2: seg.x2, y2: seg.y2 };
    }
    return null;
  }

  function hoverKeyOf(h) {
    if (!h) return '';
    return h.mode + ':' + (h.mode === 'insert' ? h.edgeId : h.edgeIds.join(','));
  }

  function updateHover() {
    const r = R();
    const h = hoverOf();
    const key = hoverKeyOf(h);
    if (key === (r.edgeHoverKey || '')) { r.edgeHover = h; return; }
    r.edgeHover = h;
    r.edgeHoverKey = key;
    safe(V().setEdgeHover, h);
  }

  function boxFrame() {
    const r = R();
    const b = r.box;
    if (!b) return;
    const left = Math.min(b.x0, b.x1); const top = Math.min(b.y0, b.y1);
    const w = Math.abs(b.x1 - b.x0); const h = Math.abs(b.y1 - b.y0);
    safe(V().setBoxSel, { x: left, y: top, w, h });
    const vp = viewport();
    const s = num(vp.scale, 1) > 0 ? vp.scale : 1;
    const wl = (left - num(vp.x)) / s; const wt = (top - num(vp.y)) / s;
    const wr = (left + w - num(vp.x)) / s; const wb = (top + h - num(vp.y)) / s;
    const hits = [];
    for (const n of liveNodes()) {
      if (!n) continue;
      const x = num(n.x); const y = num(n.y);
      if (x < wr && x + nodeWidth(n) > wl && y < wb && y + hOf(n) > wt) hits.push(n.id);
    }
    let next;
    if (b.mode === 'add') {
      const base = new Set(b.baseSel);
      next = b.baseSel.concat(hits.filter((id) => !base.has(id)));
    } else if (b.mode === 'toggle') {
      const hitSet = new Set(hits);
      const base = new Set(b.baseSel);
      next = b.baseSel.filter((id) => !hitSet.has(id)).concat(hits.filter((id) => !base.has(id)));
    } else next = hits;
    setSel(next);
  }

  function panFrame() {
    const r = R();
    const p = r.pan;
    if (!p) return;
    const x = p.vx + (p.mx - p.sx); const y = p.vy + (p.my - p.sy);
    safe(V().applyViewportDom, x, y, p.scale);
  }

  function groupResizeFrame() {
    const r = R();
    const gr = r.groupResize;
    if (!gr) return;
    const G = geo();
    const s = scaleNow();
    const pad = G.groupPadFromDrag ? G.groupPadFromDrag(gr.base, gr.dir, gr.dx / s, gr.dy / s) : gr.base;
    r.groupPadLive = pad;
    safe(V().applyGroupBoxVisual, gr.groupId, pad);
  }

  function resizeFrame() {
    const r = R();
    const rz = r.resize;
    if (!rz) return;
    const s = scaleNow();
    const w = Math.round(Math.max(MIN_W, rz.sw + (rz.mx - rz.gx) / s));
    const h = Math.round(Math.max(MIN_H, rz.sh + (rz.my - rz.gy) / s));
    if (w === rz.lw && h === rz.lh) return;
    rz.lw = w; rz.lh = h;
    const n = nodeById(rz.nodeId);
    if (!n) return;
    n.w = w; n.h = h;
    const el = cardEl(n.id);
    if (el) { el.style.width = nodeWidth(n) + 'px'; el.style.minHeight = h + 'px'; }
    moveEdgePaths(touchingEdges([n.id]));
    refreshFrames([n.id]);
    repaintEdges();
  }

  function nodeAtPoint(clientX, clientY, except) {
    try {
      const list = typeof document.elementsFromPoint === 'function' ? document.elementsFromPoint(clientX, clientY) : [document.elementFromPoint(clientX, clientY)];
      for (const el of list) {
        const card = closest(el, '[data-node-id]');
        if (card) {
          const id = card.getAttribute('data-node-id');
          if (id && id !== except) return id;
        }
      }
    } catch { /* no layout */ }
    return null;
  }

  function setConn(line) { R().connLine = line; safe(V().setConn, line); }
  function setConnTarget(t) {
    const r = R();
    const old = r.connTarget || null;
    const same = (!old && !t) || (old && t && old.nodeId === t.nodeId && old.valid === t.valid && old.reason === t.reason);
    r.connTarget = t;
    if (!same) safe(V().setConnTarget, t);
  }

  function connFrame(clientX, clientY) {
    const r = R();
    const c = r.connFrom;
    if (!c) return;
    const v = V();
    const p = toWorld(clientX, clientY);
    const over = nodeAtPoint(clientX, clientY, c.nodeId);
    const reasonOf = fn(v.connectReason) || (() => '');
    if (!over) {
      setConnTarget(null);
      setConn({ from: c.nodeId, x: p.x, y: p.y, reverse: !!c.reverse });
      return;
    }
    const reason = c.reverse ? reasonOf(over, c.nodeId) : reasonOf(c.nodeId, over);
    if (reason) {
      setConnTarget({ nodeId: over, valid: false, reason });
      setConn({ from: c.nodeId, x: p.x, y: p.y, reverse: !!c.reverse });
      return;
    }
    const n = nodeById(over);
    let pt = p;
    if (n) {
      if (c.reverse) pt = { x: num(n.x) + nodeWidth(n), y: num(n.y) + hOf(n) / 2 };
      else pt = typeof v.inPortWorld === 'function' ? v.inPortWorld(n) : { x: num(n.x), y: num(n.y) + hOf(n) / 2 };
    }
    setConnTarget({ nodeId: over, valid: true, reason: '' });
    setConn({ from: c.nodeId, x: pt.x, y: pt.y, reverse: !!c.reverse });
  }

  function overMask(target) {
    return !!closest(target, '.qlm-fullmask, .qlm-ctxmask, .qlm-mask, .qlm-imgpreview');
  }

  function onMove(e) {
    const r = R();
    const any = r.drag || r.box || r.pan || r.resize || r.groupResize || r.connFrom || r.bodyDown || r.groupDown;
    if (!any) return;
    const cx = e.clientX; const cy = e.clientY;
    if (r.groupDown && !r.drag) {
      const gd = r.groupDown;
      if (Math.hypot(cx - gd.sx, cy - gd.sy) > DRAG_PX) {
        r.drag = { start: gd.start, gx: gd.sx, gy: gd.sy, dx: 0, dy: 0, moved: false };
        r.groupDown = null;
        beginDrag();
      }
    }
    if (r.bodyDown && !r.bodyDown.active && !r.drag) {
      const bd = r.bodyDown;
      if (Math.hypot(cx - bd.sx, cy - bd.sy) > DRAG_PX) {
        bd.active = true;
        r.drag = { start: bd.start, gx: bd.sx, gy: bd.sy, dx: 0, dy: 0, moved: false };
        beginDrag();
      }
    }
    if (r.box) {
      const rect = canvasRect();
      r.box.x1 = cx - num(rect.left);
      r.box.y1 = cy - num(rect.top);
      schedule(boxFrame);
      return;
    }
    if (r.pan) {
      r.pan.mx = cx; r.pan.my = cy;
      if (cx !== r.pan.sx || cy !== r.pan.sy) r.pan.moved = true;
      schedule(panFrame);
      return;
    }
    if (r.groupResize) {
      r.groupResize.dx = cx - r.groupResize.gx;
      r.groupResize.dy = cy - r.groupResize.gy;
      schedule(groupResizeFrame);
      return;
    }
    if (r.resize) {
      r.resize.mx = cx; r.resize.my = cy;
      schedule(resizeFrame);
      return;
    }
    if (r.drag) {
      const d = r.drag;
      const s = scaleNow();
      d.dx = (cx - d.gx) / s;
      d.dy = (cy - d.gy) / s;
      d.alt = !!e.altKey;
      if (Math.round(d.dx) !== 0 || Math.round(d.dy) !== 0) d.moved = true;
      schedule(dragFrame);
      return;
    }
    if (r.connFrom) schedule(() => connFrame(cx, cy));
  }

  // ---------------------------------------------------------------- releases

  function edgeExists(edges, from, to, batchSrcId) {
    return edges.some((e) => e && e.from === from && e.to === to && (e.batchSrcId || undefined) === (batchSrcId || undefined));
  }

  function clearResults(nodes, id) {
    return nodes.map((n) => (n && n.id === id && isProducer(n) && n.data && n.data.result != null
      ? { ...n, data: { ...n.data, result: null } } : n));
  }

  // An edge added by a connection: stored without a debounced save, one
  // history entry, then saved at once.
  function commitConnection(nodes, edges) {
    const v = V();
    const store = v.store;
    if (store && typeof store.replace === 'function') store.replace(nodes, edges, undefined, { persist: false });
    else safe(v.commitCanvas, nodes, edges);
    safe(v.pushHistory);
    Promise.resolve(safe(v.saveNow, { nodes, edges })).catch(() => {});
  }

  function finishForward(from, targetId) {
    const v = V();
    const canConnect = fn(v.canConnect) || (() => false);
    if (!targetId || targetId === from.nodeId || !canConnect(from.nodeId, targetId)) return false;
    const edges = liveEdges();
    if (edgeExists(edges, from.nodeId, targetId, from.batchSrcId)) return true;
    let nodes = liveNodes();
    const target = nodeById(targetId);
    if (target && isProducer(target)) nodes = clearResults(nodes, targetId);
    const edge = { id: uid('e'), from: from.nodeId, to: targetId };
    if (from.batchSrcId) edge.batchSrcId = from.batchSrcId;
    commitConnection(nodes, edges.concat([edge]));
    return true;
  }

  function finishReverse(from, targetId) {
    const v = V();
    const canConnect = fn(v.canConnect) || (() => false);
    if (!targetId || targetId === from.nodeId || !canConnect(targetId, from.nodeId)) return false;
    const edges = liveEdges();
    if (edges.some((e) => e && e.from === targetId && e.to === from.nodeId)) return true;
    commitConnection(liveNodes(), edges.concat([{ id: uid('e'), from: targetId, to: from.nodeId }]));
    return true;
  }

  function endConnection() {
    const r = R();
    r.connFrom = null;
    setConn(null);
    setConnTarget(null);
  }

  function offerMenu(from, direction, e) {
    const v = V();
    const CM = dep('connectMenu');
    let pending = null;
    if (CM && typeof CM.pendingFromDrop === 'function') {
      try {
        pending = CM.pendingFromDrop({
          drag: {
            direction, fromId: direction === 'out' ? from.nodeId : null, toId: direction === 'in' ? from.nodeId : null,
            batchSrcId: from.batchSrcId || null,
          },
          clientX: e.clientX, clientY: e.clientY, viewport: viewport(), rect: canvasRect(), zoom: 1,
          nodes: liveNodes(), measuredH: R().measuredH, hiddenTypes: v.privateTools ? [] : ['llm', 'layer'],
        });
      } catch { pending = null; }
    }
    if (pending && typeof v.setConnMenu === 'function') { safe(v.setConnMenu, pending); return; }
    Promise.resolve(safe(v.saveNow)).catch(() => {});
  }

  function releaseConnection(e) {
    const r = R();
    const c = r.connFrom;
    if (!c) return;
    const target = r.connTarget && r.connTarget.valid ? r.connTarget.nodeId : null;
    if (c.reverse) {
      endConnection();
      if (!finishReverse(c, target)) offerMenu(c, 'in', e);
      return;
    }
    let to = target;
    if (!to) {
      try {
        const el = document.elementFromPoint(e.clientX, e.clientY);
        const port = closest(el, '[data-qlm-port="in"]');
        if (port) to = port.getAttribute('data-qlm-node');
      } catch { to = null; }
    }
    endConnection();
    if (!finishForward(c, to)) offerMenu(c, 'out', e);
  }

  function dropIds(ids, set) {
    return ids.filter((id) => !set.has(id));
  }

  function commitDrag() {
    const r = R();
    const d = r.drag;
    const v = V();
    const hover = d.start.size === 1 && (d.alt || r.altDown) ? hoverOf() : null;
    // The live objects go back to where they were: the old state keeps
    // describing the old graph, and the commit brings new objects.
    const finalPos = new Map();
    for (const [id, s] of d.start) {
      finalPos.set(id, { x: Math.round(s.x + d.dx), y: Math.round(s.y + d.dy) });
      const n = nodeById(id);
      if (n) { n.x = s.x; n.y = s.y; }
    }
    let edges = liveEdges();
    let nodes = liveNodes();
    let changedEdges = false;
    const dragId = d.start.size === 1 ? d.start.keys().next().value : null;
    if (hover && hover.mode === 'detach') {
      const gone = new Set(hover.edgeIds);
      const inEdge = edges.find((e) => e && e.id === hover.edgeIds[0]);
      edges = edges.filter((e) => e && !gone.has(e.id));
      const bs = inEdge && inEdge.batchSrcId;
      if (!edgeExists(edges, hover.a, hover.c, bs)) {
        const add = { id: uid('e'), from: hover.a, to: hover.c };
        if (bs) add.batchSrcId = bs;
        edges = edges.concat([add]);
      }
      changedEdges = true;
      nodes = nodes.map((n) => (n && n.id === dragId && n.type === 'textout' && n.data && n.data.text ? { ...n, data: { ...n.data, text: '' } } : n));
      const down = nodeById(hover.c);
      if (down && isProducer(down)) nodes = clearResults(nodes, hover.c);
    } else if (hover && hover.mode === 'insert') {
      const exists = edges.some((e) => e && ((e.from === hover.from && e.to === dragId) || (e.from === dragId && e.to === hover.to)));
      if (!exists) {
        const n = nodeById(dragId);
        const G = geo();
        const old = edges.find((e) => e && e.id === hover.edgeId);
        const seg = { x1: hover.x1, y1: hover.y1, x2: hover.x2, y2: hover.y2 };
        const spot = G.edgeInsertSpot ? G.edgeInsertSpot(seg, nodeWidth(n), hOf(n))
          : { x: Math.round((hover.x1 + hover.x2) / 2 - nodeWidth(n) / 2), y: Math.round((hover.y1 + hover.y2) / 2 - hOf(n) / 2) };
        finalPos.set(dragId, spot);
        const up = { id: uid('e'), from: hover.from, to: dragId };
        if (old && old.batchSrcId) up.batchSrcId = old.batchSrcId;
        edges = edges.filter((e) => e && e.id !== hover.edgeId).concat([up, { id: uid('e'), from: dragId, to: hover.to }]);
        changedEdges = true;
        const down = nodeById(hover.to);
        if (down && isProducer(down)) nodes = clearResults(nodes, hover.to);
      }
    }
    nodes = nodes.map((n) => {
      const p = n && finalPos.get(n.id);
      return p && (p.x !== n.x || p.y !== n.y) ? { ...n, x: p.x, y: p.y } : n;
    });
    // The board's new state, its undo entry and its save are committed here,
    // at once; the render that shows them is a transition. The moved cards
    // already stand where the commit puts them, so nothing waits for it on
    // screen but the dragged card's lift, while the render of a 2,000-node
    // board (its card list, the cards reading the new places, the pass over
    // the cards' visibility) held back the frame after the release.
    asTransition(() => {
      clearGesture();
      safe(v.commitCanvas, nodes, changedEdges ? edges : undefined);
      safe(v.pushHistory);
    });
  }

  function commitResize() {
    const r = R();
    const rz = r.resize;
    const v = V();
    const w = rz.lw; const h = rz.lh;
    const n = nodeById(rz.nodeId);
    // A press on the handle that ends at the size it began with changes
    // nothing (a node without a set height would otherwise get one).
    const same = w === rz.sw && h === rz.sh;
    restoreResize(rz, same);
    clearGesture();
    if (!n || same) return;
    const nodes = liveNodes().map((x) => (x && x.id === rz.nodeId ? { ...x, w, h } : x));
    safe(v.commitCanvas, nodes);
    safe(v.pushHistory);
  }

  function commitGroupResize() {
    const r = R();
    const gr = r.groupResize;
    const v = V();
    const G = geo();
    const s = scaleNow();
    const pad = G.groupPadFromDrag ? G.groupPadFromDrag(gr.base, gr.dir, gr.dx / s, gr.dy / s) : (r.groupPadLive || gr.base);
    clearGesture();
    const old = G.groupPadOf ? G.groupPadOf({ pad: gr.base }) : gr.base;
    if (['t', 'r', 'b', 'l'].every((k) => num(pad[k]) === num(old[k]))) { tick(); return; }
    const groups = liveGroups().map((x) => (x && x.id === gr.groupId ? (G.withGroupPad ? G.withGroupPad(x, pad) : { ...x, pad }) : x));
    safe(v.commitCanvas, undefined, undefined, groups);
    safe(v.pushHistory);
  }

  function clearGesture() {
    const r = R();
    const hadDrag = !!r.drag;
    r.drag = null; r.resize = null; r.groupResize = null; r.bodyDown = null; r.groupDown = null; r.groupPadLive = null;
    if (r.edgeHover || r.edgeHoverKey) { r.edgeHover = null; r.edgeHoverKey = ''; safe(V().setEdgeHover, null); }
    if (hadDrag) safe(V().onDragState, false);
    tick();
  }

  function onUp(e) {
    const r = R();
    const any = r.drag || r.box || r.pan || r.resize || r.groupResize || r.connFrom || r.bodyDown || r.groupDown;
    if (!any) return;
    if (overMask(e.target) && !(r.box || r.pan || r.drag)) return;
    if (batch && typeof batch.cancel === 'function') batch.cancel();
    if (r.bodyDown && !r.bodyDown.active) r.bodyDown = null;
    if (r.groupDown && !r.drag) r.groupDown = null;
    if (r.box) {
      const rect = canvasRect();
      r.box.x1 = e.clientX - num(rect.left);
      r.box.y1 = e.clientY - num(rect.top);
      boxFrame();
      r.box = null;
      safe(V().setBoxSel, null);
      safe(V().onBoxState, false);
    }
    if (r.connFrom) releaseConnection(e);
    if (r.pan) {
      const p = r.pan;
      r.pan = null;
      safe(V().onPanState, false);
      if (p.moved) {
        p.mx = e.clientX; p.my = e.clientY;
        endPanLater({ x: p.vx + (p.mx - p.sx), y: p.vy + (p.my - p.sy), scale: p.scale }, { vx: p.vx, vy: p.vy, scale: p.scale });
      } else safe(V().applyViewportDom, p.vx, p.vy, p.scale);
      if (r.panAll && !r.cardsKept) tick();
    }
    if (r.drag) {
      const d = r.drag;
      d.alt = !!e.altKey;
      if (!d.moved) restoreGesture(); else commitDrag();
    } else if (r.resize) commitResize();
    else if (r.groupResize) commitGroupResize();
    r.bodyDown = null;
    r.groupDown = null;
  }

  // ---------------------------------------------------------------- abandoning

  // The live node object gets its old size back; with `drawn` the card,
  // its edges and frames too (an abandoned resize; a committed one is drawn
  // anew from the committed node).
  function restoreResize(rz, drawn) {
    const n = nodeById(rz.nodeId);
    if (!n) return;
    if (rz.had.w) n.w = rz.w0; else delete n.w;
    if (rz.had.h) n.h = rz.h0; else delete n.h;
    if (!drawn) return;
    const el = cardEl(n.id);
    if (el && rz.css) {
      el.style.width = rz.css.width;
      el.style.minHeight = rz.css.minHeight;
    }
    moveEdgePaths(touchingEdges([n.id]));
    refreshFrames([n.id]);
  }

  // Everything a running gesture moved goes back: live node objects, cards,
  // edge paths, frames, the world's transform.
  function restoreGesture() {
    const r = R();
    const v = V();
    if (batch && typeof batch.cancel === 'function') batch.cancel();
    if (r.drag) {
      const d = r.drag;
      const ids = [];
      for (const [id, s] of d.start) {
        const n = nodeById(id);
        if (!n) continue;
        n.x = s.x; n.y = s.y;
        placeCard(n);
        ids.push(id);
      }
      moveEdgePaths(d.edges || touchingEdges(ids));
      refreshFrames(ids);
      safe(v.onDragFrame, ids);
    }
    if (r.resize) restoreResize(r.resize, true);
    if (r.groupResize) {
      const gr = liveGroups().find((x) => x && x.id === r.groupResize.groupId);
      const G = geo();
      safe(v.applyGroupBoxVisual, r.groupResize.groupId, gr && G.groupPadOf ? G.groupPadOf(gr) : r.groupResize.base);
    }
    if (r.pan) {
      const p = r.pan;
      r.pan = null;
      safe(v.onPanState, false);
      const vp = r.viewport || v.viewport || { x: p.vx, y: p.vy, scale: p.scale };
      safe(v.applyViewportDom, num(vp.x), num(vp.y), num(vp.scale, 1));
      if (r.panAll && !r.cardsKept) tick();
    }
    if (r.box) { r.box = null; safe(v.setBoxSel, null); safe(v.onBoxState, false); }
    if (r.connFrom || r.connLine) endConnection();
    clearGesture();
    repaintEdges();
  }

  function gestureRunning() {
    const r = R();
    return !!(r.connFrom || r.box || r.drag || r.resize || r.groupResize || r.pan || r.connLine);
  }

  // ---------------------------------------------------------------- keys

  function bindings() {
    const defs = dep('HOTKEY_DEFAULTS') || {};
    const v = V();
    const cfg = v.config || R().config;
    const over = cfg && cfg.canvas && cfg.canvas.hotkeys && typeof cfg.canvas.hotkeys === 'object' ? cfg.canvas.hotkeys : {};
    const out = { ...defs };
    // An empty combination is the user switching the action off, not a
    // missing one: it replaces the default like any other.
    for (const k of Object.keys(over)) if (typeof over[k] === 'string') out[k] = over[k];
    return out;
  }

  function matches(e, combo) {
    const m = dep('hotkeyMatches');
    return typeof m === 'function' && typeof combo === 'string' && combo ? !!m(e, combo) : false;
  }

  function closeFirstOpen() {
    const v = V();
    // the help dialog is drawn over the settings dialog: it closes first
    const pairs = [['connMenu', 'setConnMenu'], ['ctxMenu', 'setCtxMenu'], ['wsMenuOpen', 'setWsMenuOpen'], ['helpOpen', 'setHelpOpen'], ['settingsOpen', 'setSettingsOpen']];
    for (const [open, set] of pairs) {
      if (v[open]) { safe(v[set], open === 'connMenu' || open === 'ctxMenu' ? null : false); return true; }
    }
    if (v.tool === 'pan') { setTool('select'); return true; }
    return false;
  }

  function setTool(t) {
    const r = R();
    if (r.pan) restoreGesture();
    safe(V().setTool, t);
  }

  function zoomBy(dir) {
    const v = V();
    const G = geo();
    const size = v.canvasSize || {};
    if (!G.zoomStep) return;
    safe(v.setViewport, G.zoomStep(viewport(), dir, num(size.w), num(size.h)));
  }

  function run(action, e) {
    const v = V();
    const r = R();
    const sel = selection();
    switch (action) {
      case 'cancel':
        if (gestureRunning()) restoreGesture(); else closeFirstOpen();
        return true;
      case 'selectAll': setSel(liveNodes().map((n) => n.id)); safe(v.setSelEdge, null); return true;
      case 'save': Promise.resolve(safe(v.saveNow)).catch(() => {}); return true;
      case 'exportCanvas': safe(v.exportCanvas); return true;
      case 'help': safe(v.setHelpOpen, true); return true;
      case 'toggleLibrary': case 'toggleLeftDock':
        try { g.dispatchEvent(new CustomEvent('qlm:dock-toggle', { detail: { side: action === 'toggleLibrary' ? 'right' : 'left' } })); } catch { /* no window */ }
        return true;
      case 'fitSelection': safe(v.fitSelection); return true;
      case 'refine': safe(v.refineSelection); return true;
      case 'fitView': safe(v.fitView); return true;
      case 'toggleEnabled': safe(v.toggleEnabled); return true;
      case 'resetView': safe(v.setViewport, { ...RESET_VIEW }); return true;
      case 'zoomIn': zoomBy(1); return true;
      case 'zoomOut': zoomBy(-1); return true;
      case 'pan': r.spaceDown = true; return true;
      case 'toolPan': setTool('pan'); return true;
      case 'toolSelect': setTool('select'); return true;
      case 'detach': r.altDown = true; return true;
      case 'group': safe(v.makeGroup); return true;
      case 'ungroup': {
        const groupOf = fn(v.groupOf);
        for (const id of sel) {
          const gr = groupOf ? groupOf(id) : liveGroups().find((x) => x && Array.isArray(x.memberIds) && x.memberIds.includes(id));
          if (gr) { safe(v.ungroup, typeof gr === 'string' ? gr : gr.id); break; }
        }
        return true;
      }
      case 'undo': safe(v.undo); return true;
      case 'redo': safe(v.redo); return true;
      case 'copy': return 'keep';
      case 'cut': {
        if (!sel.length || selectionIn(document.activeElement)) return 'keep';
        return safe(v.cutNodes, sel) ? true : 'keep';
      }
      case 'pasteGroup': r.pasteGroupUntil = Date.now() + PASTE_GROUP_MS; safe(v.pasteCopiedNodes); return true;
      case 'paste': {
        const P = g.QLMClipboardPaste;
        if (P && typeof P.pasteFromKey === 'function') safe(P.pasteFromKey, pasteContext());
        return true;
      }
      case 'duplicate': safe(v.duplicateNodes, sel); return true;
      case 'delete':
        if (v.selEdge) safe(v.deleteEdge, v.selEdge);
        else if (sel.length) safe(v.deleteNodes, sel);
        return true;
      case 'expandEdit': {
        if (sel.length !== 1) return 'keep';
        const n = nodeById(sel[0]);
        if (!n || n.type !== 'prompt') return 'keep';
        return safe(v.openExpandEdit, n.id) ? true : 'keep';
      }
      case 'rename':
        if (sel.length !== 1) return 'keep';
        return safe(v.openRename, sel[0]) ? true : 'keep';
      default: return false;
    }
  }

  function fieldCopyIntent(e) {
    const CC = g.QLMClipboardCopy;
    if (CC && typeof CC.fieldCopyIntent === 'function') { try { return !!CC.fieldCopyIntent(e, document.activeElement); } catch { return false; } }
    const k = String(e.key || '').toLowerCase();
    if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || (k !== 'c' && k !== 'x')) return false;
    const el = document.activeElement;
    if (selectionIn(el)) return false;
    return !closest(el, '.qlm-md-full, .qlm-fullmask');
  }

  function onKeyDown(e) {
    // a key pressed after a middle-button release is the user's own again
    middleRelease = false;
    if (e.defaultPrevented && e.key !== 'Escape') return;
    if (isEditable(document.activeElement) && !fieldCopyIntent(e)) return;
    const keys = bindings();
    const away = offBoard();
    for (const action of HOTKEY_ORDER) {
      if (!matches(e, keys[action])) continue;
      if (away && !OFF_BOARD_KEYS.has(action)) return;
      const done = run(action, e);
      if (done === false) continue;
      if (done === true && !KEEP_DEFAULT.has(action)) e.preventDefault();
      return;
    }
  }

  function onKeyUp(e) {
    const keys = bindings();
    const r = R();
    if (matches(e, keys.pan) || (e.key === ' ' && r.spaceDown)) r.spaceDown = false;
    if (matches(e, keys.detach) || e.key === 'Alt') r.altDown = false;
  }

  function onBlur() {
    restoreGesture();
    const r = R();
    r.spaceDown = false;
    r.altDown = false;
  }

  // The board is drawn but not shown (the home screen, the plugin page).
  function offBoard() { return !!V().hidden; }

  // What the node clipboard needs at each copy or paste: the main screen's
  // record, the live gesture flags and the selection (and whether the board
  // is on screen at all: a copy made elsewhere is not the board's).
  function pasteContext() {
    return { refs: R(), ids: selection(), offBoard: offBoard() };
  }

  // On Linux the engine pastes the primary selection when the middle button
  // is released: a paste event, dispatched within the task of that release,
  // that nobody asked for (every middle-button pan ends with one). It is
  // marked for that task only and left to the browser, so a text field takes
  // the selected text as it always does and nothing lands on the board. A
  // release shows as a pointerup, a mouseup, or, with another button still
  // held, a pointermove whose changed button is the middle one.
  let middleRelease = false;
  let middleTimer = null;
  function onButtonUp(e) {
    const released = e.type === 'pointermove' ? e.button === 1 && !(num(e.buttons) & 4) : e.button === 1;
    if (!released) return;
    middleRelease = true;
    if (middleTimer == null) middleTimer = setTimeout(() => { middleTimer = null; middleRelease = false; }, 0);
  }

  function onPaste(e) {
    if (middleRelease || offBoard()) return;
    const r = R();
    r.pasteEventAt = Date.now();
    const P = g.QLMClipboardPaste;
    if (!P || typeof P.handle !== 'function') return;
    try {
      const handled = P.handle(e, pasteContext(), isEditable(document.activeElement));
      if (handled) r.pasteStamp = num(r.pasteStamp) + 1;
    } catch { /* the browser's paste stays */ }
  }

  // ---------------------------------------------------------------- life

  function listen(target, type, handler, opts) {
    target.addEventListener(type, handler, opts);
    listeners.push(() => target.removeEventListener(type, handler, opts));
  }

  let unbindCopy = null;
  function install() {
    if (installed || typeof g.addEventListener !== 'function') return;
    installed = true;
    listen(g, 'pointermove', onMove);
    listen(g, 'pointerup', onUp);
    listen(g, 'pointercancel', onUp);
    listen(g, 'keydown', onKeyDown);
    listen(g, 'keyup', onKeyUp);
    listen(g, 'blur', onBlur);
    listen(g, 'paste', onPaste);
    listen(g, 'pointerup', onButtonUp, true);
    listen(g, 'mouseup', onButtonUp, true);
    listen(g, 'pointermove', onButtonUp, true);
    const CG = g.QLMClipboardGraph;
    if (CG && typeof CG.bindCopy === 'function') {
      try { CG.bindCopy(pasteContext); unbindCopy = () => { if (typeof CG.unbindCopy === 'function') CG.unbindCopy(); }; } catch { unbindCopy = null; }
    }
  }

  function destroy() {
    for (const off of listeners.splice(0)) { try { off(); } catch { /* gone */ } }
    if (batch && typeof batch.cancel === 'function') batch.cancel();
    if (typeof unbindCopy === 'function') { try { unbindCopy(); } catch { /* gone */ } }
    unbindCopy = null;
    if (middleTimer != null) { clearTimeout(middleTimer); middleTimer = null; }
    middleRelease = false;
    installed = false;
  }

  // The newest values arrived (every render): the drawn selection is the
  // main screen's again.
  function update(values) {
    const v = values || V();
    if (Array.isArray(v.sel)) selLive = v.sel;
  }

  return {
    headerDown, bodyDown, selectOnly, resizeStart, outPortDown, inPortDown, groupDown, groupHandleDown, canvasDown,
    onMove, onUp, onKeyDown, onKeyUp, onBlur, onPaste, restoreGesture, gestureRunning,
    install, destroy, update, hoverOf,
  };
}

// The hook form: one controller per canvas, fed the newest values each render.
export function useCanvasPointer(values) {
  const R = React;
  const live = R.useRef(values);
  live.current = values;
  const ctl = R.useRef(null);
  if (!ctl.current) ctl.current = createPointer(() => live.current);
  ctl.current.update(values);
  R.useEffect(() => {
    ctl.current.install();
    return () => ctl.current.destroy();
  }, []);
  return ctl.current;
}

const QLMCanvasPointer = {
  inject, createPointer, useCanvasPointer, HOTKEY_ORDER,
  get injected() { return !!injected; },
};

globalThis.QLMCanvasPointer = QLMCanvasPointer;
export { QLMCanvasPointer };
