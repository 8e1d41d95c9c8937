// Where new nodes land and what the view frames. New nodes must land in free
// space the user can see (not under a dock, the library panel or the
// navigation rail), drops snap to the nearest free spot, copies go beside
// their originals, and the view commands frame all nodes, the selection or
// one node. The wheel zoom moves the layers directly and commits the view
// once, after the burst.
//
// Everything reads the main screen's live record at call time: `refs`
// (nodes, viewport, viewportLive, measuredH, canvasSizeSeen, sel, …) and the
// app record's setters. The page is read for the visible-area insets each
// time (dock widths from `--qlm-dock-l`/`--qlm-dock-r`, the top bar, the
// bottom toolbar, the library panel).
//
// Global: QLMPlacement {create(app) → {findSpot, placeAtDrop, copyOffset,
// doFit, fitView, fitSelection, refineSelection, zoomToNode, zoomByRef,
// minimapJump, toolbarSeed}, startCanvasZoomAndSize, readInsets, panelRects,
// findSpotIn, fitViewportOf, fitSelectionViewportOf, zoomToNodeViewport,
// refineLayout, NODE_HEAD_H}.
// Reads: QLMNodeTypes (nodeWidth, nodeTypeH, hasNodeTitle), QLMCanvasGeometry
// (snapToFreeSpot, placeBeside, seedFromTopLeft, zoomStep, clientToWorld),
// QLMPerf (probe tag).

const NODE_HEAD_H = 28;
const PAD = 28;
const SPOT_GAP = 20;
const FIT_RETRY_MS = 16;
const FIT_RETRIES = 25;
const ZOOM_ANIM_MS = 220;
const WHEEL_COMMIT_MS = 110;
const WHEEL_ZOOMING_MS = 160;
const SCALE_MIN = 0.01;
const SCALE_MAX = 3;
const GRID = 28;
const REFINE_GAP = 48;
const FIND_SPOT_PANELS = ['.qlm-dock', '.qlm-fullmask', '.qlm-navrail', '.qlm-plugin-page', '.qlm-lib', '.qlm-lib-embedded'];
const DROP_PANELS = FIND_SPOT_PANELS.filter((s) => s !== '.qlm-dock');
// Wheel turns over these are theirs (scrolling a list, a dialog), not a zoom.
const WHEEL_SKIP = '.qlm-dock, .qlm-drawer, .qlm-toolbar, .qlm-toolbar-bottom, .qlm-toolbar-wrap, .qlm-right-rail, .qlm-navrail, '
  + '.qlm-plugin-page, .qlm-statusbar, .qlm-minimap, .qlm-bottom-hint, .qlm-lib, .qlm-modal, .qlm-modal-mask, .qlm-fullmask, '
  + '.qlm-ctxmenu, .qlm-ctx-mask';

const g = globalThis;
const num = (v, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const posNum = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0;
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const arr = (v) => (Array.isArray(v) ? v : []);

function types() { return g.QLMNodeTypes || {}; }
function geometry() { return g.QLMCanvasGeometry || {}; }

function typeWidth(type) {
  const T = types();
  if (typeof T.nodeWidth === 'function') return num(T.nodeWidth({ type }), 264);
  return type === 'relay' ? 72 : type === 'gen' ? 480 : type === 'layer' ? 520 : 264;
}
function typeHeight(type) {
  const T = types();
  const h = typeof T.nodeTypeH === 'function' ? T.nodeTypeH({ type }) : 0;
  return posNum(h) ? h : 220;
}
function widthOf(n) {
  const T = types();
  const w = typeof T.nodeWidth === 'function' ? T.nodeWidth(n) : n && n.w;
  return posNum(w) ? w : 264;
}
function heightOf(n, measured) {
  const m = measured && n ? (typeof measured.get === 'function' ? measured.get(n.id) : measured[n.id]) : undefined;
  if (posNum(m)) return m;
  if (n && posNum(n.h)) return n.h;
  const T = types();
  const h = typeof T.nodeTypeH === 'function' ? T.nodeTypeH(n) : 0;
  return posNum(h) ? h : 220;
}
function hasTitle(n) {
  const T = types();
  if (typeof T.hasNodeTitle === 'function') return !!T.hasNodeTitle(n);
  return !!n && n.type !== 'relay';
}

// ------------------------------------------------------------------ the page

function doc() { return typeof document !== 'undefined' ? document : null; }
function win() { return typeof window !== 'undefined' ? window : null; }

function windowSize() {
  const w = win();
  return { w: num(w && w.innerWidth, 0), h: num(w && w.innerHeight, 0) };
}

function cssPx(name) {
  const d = doc();
  if (!d) return null;
  let t = '';
  try { t = String(d.documentElement.style.getPropertyValue(name) || ''); } catch { t = ''; }
  if (!t.trim()) {
    try { t = String(g.getComputedStyle(d.documentElement).getPropertyValue(name) || ''); } catch { t = ''; }
  }
  t = t.trim();
  if (!t) return null;
  const v = parseFloat(t);
  return Number.isFinite(v) ? v : null;
}

function rectOf(sel) {
  const d = doc();
  const el = d && d.querySelector(sel);
  if (!el || typeof el.getBoundingClientRect !== 'function') return null;
  const r = el.getBoundingClientRect();
  return r && (r.width > 0 || r.height > 0) ? r : null;
}

// The visible area's insets in window pixels: docks, library panel, top bar
// and bottom toolbar, and never less than the board view itself (bars shown
// between the top bar and the board push it down). `pending` while the
// docks have not said their width yet or the top bar is not drawn.
export function readInsets() {
  const dockL = cssPx('--qlm-dock-l');
  const dockR = cssPx('--qlm-dock-r');
  const lib = rectOf('.qlm-lib');
  const top = rectOf('.qlm-canvas-topbar');
  const bar = rectOf('.qlm-toolbar-bottom');
  const view = rectOf('.qlm-overlay .qlm-canvas') || rectOf('.qlm-canvas');
  const ws = windowSize();
  return {
    left: Math.max(num(dockL, 0), lib ? num(lib.right, 0) : 0, view ? num(view.left, 0) : 0),
    right: Math.max(num(dockR, 0), view ? ws.w - num(view.right, ws.w) : 0),
    top: Math.max(top ? num(top.bottom, 0) : 0, view ? num(view.top, 0) : 0),
    bottom: Math.max(bar ? ws.h - num(bar.top, ws.h) : 0, view ? ws.h - num(view.bottom, ws.h) : 0, 0),
    pad: PAD,
    // waiting for the docks makes sense only when a dock area is drawn
    pending: (dockL == null && !!rectOf('.qlm-dock')) || !top,
  };
}

// Screen rectangles of the panels new nodes avoid (larger than 4 × 4).
export function panelRects(selectors) {
  const d = doc();
  if (!d) return [];
  const out = [];
  for (const sel of selectors || FIND_SPOT_PANELS) {
    let list = [];
    try { list = d.querySelectorAll(sel); } catch { list = []; }
    for (const el of list) {
      const r = el.getBoundingClientRect();
      if (r && r.width > 4 && r.height > 4) out.push({ x: r.left, y: r.top, w: r.width, h: r.height });
    }
  }
  return out;
}

function canvasOrigin() {
  const r = rectOf('.qlm-overlay .qlm-canvas') || rectOf('.qlm-canvas');
  return r ? { x: num(r.left, 0), y: num(r.top, 0) } : { x: 0, y: 0 };
}

// ------------------------------------------------------------------ free spots

// A bucket grid of node boxes, so that a scan of many cells asks only the
// boxes near each cell instead of every node of the board.
const CELL = 512;
// numeric keys: no text made per lookup (the row scan asks many cells)
const cellKey = (cx, cy) => (cx + 1048576) * 2097152 + (cy + 1048576);
function boxIndex(boxes) {
  const cells = new Map();
  for (const b of boxes) {
    const x0 = Math.floor(b.x / CELL); const x1 = Math.floor((b.x + b.w) / CELL);
    const y0 = Math.floor(b.y / CELL); const y1 = Math.floor((b.y + b.h) / CELL);
    if ((x1 - x0 + 1) * (y1 - y0 + 1) > 4096) { (cells.get('big') || cells.set('big', []).get('big')).push(b); continue; }
    for (let cx = x0; cx <= x1; cx++) {
      for (let cy = y0; cy <= y1; cy++) {
        const k = cellKey(cx, cy);
        let l = cells.get(k);
        if (!l) { l = []; cells.set(k, l); }
        l.push(b);
      }
    }
  }
  return function overlaps(x, y, w, h) {
    const big = cells.get('big');
    if (big) for (const b of big) if (x < b.x + b.w && x + w > b.x && y < b.y + b.h && y + h > b.y) return true;
    const x0 = Math.floor(x / CELL); const x1 = Math.floor((x + w) / CELL);
    const y0 = Math.floor(y / CELL); const y1 = Math.floor((y + h) / CELL);
    for (let cx = x0; cx <= x1; cx++) {
      for (let cy = y0; cy <= y1; cy++) {
        const l = cells.get(cellKey(cx, cy));
        if (!l) continue;
        for (const b of l) if (x < b.x + b.w && x + w > b.x && y < b.y + b.h && y + h > b.y) return true;
      }
    }
    return false;
  };
}

function nodeBoxes(nodes, measured) {
  const out = [];
  for (const n of arr(nodes)) {
    if (!n || !Number.isFinite(n.x) || !Number.isFinite(n.y)) continue;
    out.push({ x: n.x, y: n.y, w: widthOf(n), h: heightOf(n, measured) });
  }
  return out;
}

// findSpotIn(input) → {x, y}: the pure rule. input {type, seed, corner,
// nodes, measured, viewport, canvasSize, panels (screen rects), origin (the
// canvas element's top-left on screen)}.
export function findSpotIn(input) {
  const o = input || {};
  const vp = o.viewport || { x: 0, y: 0, scale: 1 };
  const s = posNum(vp.scale) ? vp.scale : 1;
  const vx = num(vp.x); const vy = num(vp.y);
  const origin = o.origin || { x: 0, y: 0 };
  let seed = o.seed && typeof o.seed === 'object' ? { ...o.seed } : {};
  const W = posNum(seed.w) ? seed.w : (o.canvasSize && posNum(o.canvasSize.w) ? o.canvasSize.w : 800);
  const H = posNum(seed.h) ? seed.h : (o.canvasSize && posNum(o.canvasSize.h) ? o.canvasSize.h : 600);
  const w = typeWidth(o.type);
  const h = typeHeight(o.type);
  if (o.corner === 'tl') {
    const Geo = geometry();
    if (typeof Geo.seedFromTopLeft === 'function') seed = { ...seed, ...Geo.seedFromTopLeft(seed, w, h) };
    else if (Number.isFinite(seed.x) && Number.isFinite(seed.y)) seed = { ...seed, x: seed.x + w / 2, y: seed.y + h / 2 };
  }
  const panels = arr(o.panels);
  const toScreenX = (wx) => origin.x + vx + wx * s;
  const toScreenY = (wy) => origin.y + vy + wy * s;
  let tx = typeof seed.x === 'number' && Number.isFinite(seed.x) ? seed.x : (W / 2 - vx) / s;
  const ty = typeof seed.y === 'number' && Number.isFinite(seed.y) ? seed.y : (H / 2 - vy) / s;
  const sx = toScreenX(tx); const sy = toScreenY(ty);
  for (const p of panels) {
    if (sx >= p.x && sx <= p.x + p.w && sy >= p.y && sy <= p.y + p.h) {
      tx = (p.x + p.w + 40 - origin.x - vx) / s;
      break;
    }
  }
  const overlaps = boxIndex(nodeBoxes(o.nodes, o.measured));
  const onPanel = (x, y) => {
    if (!panels.length) return false;
    const l = toScreenX(x); const t = toScreenY(y); const r = toScreenX(x + w); const b = toScreenY(y + h);
    for (const p of panels) if (l < p.x + p.w && r > p.x && t < p.y + p.h && b > p.y) return true;
    return false;
  };
  const free = (x, y) => !overlaps(x, y, w, h) && !onPanel(x, y);
  const left = -vx / s; const top = -vy / s;
  const right = (W - vx) / s - w; const bottom = (H - vy) / s - h;
  const inView = (x, y) => x >= left && x <= right && y >= top && y <= bottom;

  const cands = [];
  for (let row = -2; row <= 6; row++) {
    for (let col = -3; col <= 3; col++) {
      const x = Math.round(tx - w / 2 + col * (w + SPOT_GAP));
      const y = Math.round(ty - h / 2 + row * (h + SPOT_GAP));
      cands.push({ x, y, d: Math.abs(x - tx) + Math.abs(y - ty), i: cands.length });
    }
  }
  cands.sort((a, b) => (a.d - b.d) || (a.i - b.i));
  for (const c of cands) if (inView(c.x, c.y) && free(c.x, c.y)) return { x: c.x, y: c.y };

  const stepX = w + SPOT_GAP; const stepY = h + SPOT_GAP;
  for (let y = top; y <= bottom; y += stepY) {
    for (let x = left; x <= right; x += stepX) {
      const rx = Math.round(x) + 0; const ry = Math.round(y) + 0;
      if (free(rx, ry)) return { x: rx, y: ry };
    }
  }
  return { x: Math.round(tx - w / 2), y: Math.round(ty - h / 2) };
}

// ------------------------------------------------------------------ fitting

function boxOf(nodes, measured) {
  let minX = Infinity; let minY = Infinity; let maxX = -Infinity; let maxY = -Infinity;
  let topNode = null;
  for (const n of arr(nodes)) {
    if (!n || !Number.isFinite(n.x) || !Number.isFinite(n.y)) continue;
    const w = widthOf(n); const h = heightOf(n, measured);
    if (n.y < minY) { minY = n.y; topNode = n; }
    minX = Math.min(minX, n.x);
    maxX = Math.max(maxX, n.x + w);
    maxY = Math.max(maxY, n.y + h);
  }
  if (!topNode) return null;
  const lift = hasTitle(topNode) ? NODE_HEAD_H : 0;
  return { x: minX, y: minY - lift, w: Math.max(1, maxX - minX), h: Math.max(1, maxY - minY + lift) };
}

// fitViewportOf(nodes, {insets, windowSize, origin, measured}) → viewport:
// the box aligned to the top-left of the visible area, never magnified.
export function fitViewportOf(nodes, env) {
  const e = env || {};
  const ins = e.insets || { left: 0, right: 0, top: 0, bottom: 0 };
  const ws = e.windowSize || { w: 800, h: 600 };
  const origin = e.origin || { x: 0, y: 0 };
  const box = boxOf(nodes, e.measured);
  if (!box) return { x: ins.left + PAD - origin.x, y: ins.top + PAD - origin.y, scale: 1 };
  const W = Math.max(120, ws.w - ins.left - ins.right - 2 * PAD);
  const H = Math.max(120, ws.h - ins.top - ins.bottom - 2 * PAD);
  const scale = clamp(Math.min(W / box.w, H / box.h), SCALE_MIN, 1);
  return { x: ins.left + PAD - origin.x - box.x * scale, y: ins.top + PAD - origin.y - box.y * scale, scale };
}

// fitSelectionViewportOf(box, {insets, windowSize, origin}) → the viewport
// putting the box's centre at the centre of the visible area, scale up to 1.3.
export function fitSelectionViewportOf(box, env) {
  const e = env || {};
  const ins = e.insets || { left: 0, right: 0, top: 0, bottom: 0 };
  const ws = e.windowSize || { w: 800, h: 600 };
  const origin = e.origin || { x: 0, y: 0 };
  const W = Math.max(120, ws.w - ins.left - ins.right - 2 * PAD);
  const H = Math.max(120, ws.h - ins.top - ins.bottom - 2 * PAD);
  const scale = clamp(Math.min(W / box.w, H / box.h), SCALE_MIN, 1.3);
  const cx = (ins.left + ws.w - ins.right) / 2 - origin.x;
  const cy = (ins.top + ws.h - ins.bottom) / 2 - origin.y;
  return { x: cx - (box.x + box.w / 2) * scale, y: cy - (box.y + box.h / 2) * scale, scale };
}

// zoomToNodeViewport(node, canvasSize, measured) → the viewport centring the node.
export function zoomToNodeViewport(node, size, measured) {
  const W = size && posNum(size.w) ? size.w : 800;
  const H = size && posNum(size.h) ? size.h : 600;
  const w = widthOf(node); const h = heightOf(node, measured);
  const scale = Math.min(2.5, Math.max(0.8, (Math.min(W, H) * 0.62) / Math.max(w, h)));
  const cx = num(node.x) + w / 2; const cy = num(node.y) + h / 2;
  return { x: W / 2 - cx * scale, y: H / 2 - cy * scale, scale };
}

// refineLayout(nodes, ids, measured) → {nodes, moved}: the selection moved
// onto the 28 px grid by its smallest x and y, then, in y-then-x order, a node
// overlapping one placed before it goes right of that one with a 48 px gap.
export function refineLayout(nodes, ids, measured) {
  const pick = new Set(arr(ids));
  const chosen = arr(nodes).filter((n) => n && pick.has(n.id) && Number.isFinite(n.x) && Number.isFinite(n.y));
  if (!chosen.length) return { nodes: arr(nodes), moved: false };
  const minX = Math.min(...chosen.map((n) => n.x));
  const minY = Math.min(...chosen.map((n) => n.y));
  const dx = Math.round(minX / GRID) * GRID - minX;
  const dy = Math.round(minY / GRID) * GRID - minY;
  const pos = new Map(chosen.map((n) => [n.id, { x: n.x + dx, y: n.y + dy }]));
  const order = chosen.slice().sort((a, b) => (pos.get(a.id).y - pos.get(b.id).y) || (pos.get(a.id).x - pos.get(b.id).x));
  const placed = [];
  for (const n of order) {
    const p = pos.get(n.id);
    const w = widthOf(n); const h = heightOf(n, measured);
    // a move can make it overlap an earlier one again: compare until clear
    for (let again = true, guard = 0; again && guard < placed.length + 1; guard++) {
      again = false;
      for (const q of placed) {
        if (p.x < q.x + q.w && p.x + w > q.x && p.y < q.y + q.h && p.y + h > q.y) {
          p.x = q.x + q.w + REFINE_GAP;
          again = true;
        }
      }
    }
    placed.push({ x: p.x, y: p.y, w, h });
  }
  let moved = false;
  const next = arr(nodes).map((n) => {
    const p = n && pos.get(n.id);
    if (!p || (p.x === n.x && p.y === n.y)) return n;
    moved = true;
    return { ...n, x: p.x, y: p.y };
  });
  return { nodes: next, moved };
}

// ------------------------------------------------------------------ commands of one screen

export function create(app) {
  const refs = app.refs;
  const viewport = () => refs.viewportLive || refs.viewport || { x: 40, y: 30, scale: 1 };
  const canvasSize = () => {
    const s = refs.canvasSizeSeen || refs.canvasSize;
    return s && posNum(s.w) ? s : null;
  };
  const setViewport = (v) => { refs.viewport = v; if (typeof app.setViewport === 'function') app.setViewport(v); };
  const toast = (text, type) => { if (typeof app.showToast === 'function') app.showToast(text, type); };

  function findSpot(type, seed, options) {
    return findSpotIn({
      type, seed, corner: options && options.corner,
      nodes: refs.nodes, measured: refs.measuredH, viewport: viewport(), canvasSize: canvasSize(),
      panels: panelRects(FIND_SPOT_PANELS), origin: canvasOrigin(),
    });
  }

  function placeAtDrop(type, x, y) {
    if (typeof x !== 'number' || !Number.isFinite(x) || typeof y !== 'number' || !Number.isFinite(y)) return { x, y };
    const Geo = geometry();
    const w = typeWidth(type); const h = typeHeight(type);
    const vp = viewport(); const s = posNum(vp.scale) ? vp.scale : 1;
    const size = canvasSize() || { w: 800, h: 600 };
    const origin = canvasOrigin();
    const rects = nodeBoxes(refs.nodes, refs.measuredH);
    for (const p of panelRects(DROP_PANELS)) {
      rects.push({ x: (p.x - origin.x - num(vp.x)) / s, y: (p.y - origin.y - num(vp.y)) / s, w: p.w / s, h: p.h / s });
    }
    const bounds = { minX: -num(vp.x) / s, minY: -num(vp.y) / s, maxX: (size.w - num(vp.x)) / s - w, maxY: (size.h - num(vp.y)) / s - h };
    if (typeof Geo.snapToFreeSpot !== 'function') return { x, y };
    const r = Geo.snapToFreeSpot({ x, y, w, h }, rects, { gap: SPOT_GAP, bounds });
    return { x: r.x, y: r.y };
  }

  function copyOffset(nodes) {
    const list = arr(nodes).filter((n) => n && Number.isFinite(n.x) && Number.isFinite(n.y));
    if (!list.length) return { x: 0, y: 0 };
    const Geo = geometry();
    const vp = viewport(); const s = posNum(vp.scale) ? vp.scale : 1;
    const size = canvasSize() || { w: 800, h: 600 };
    const margin = 24;
    const gap = Math.max(16, Math.round(56 / s));
    const box = boxOf(list, refs.measuredH);
    // the title-bar lift belongs to fitting, not to copies
    const lift = hasTitle(list.reduce((a, b) => (b.y < a.y ? b : a))) ? NODE_HEAD_H : 0;
    const bx = box.x; const by = box.y + lift; const bw = box.w; const bh = box.h - lift;
    const ins = readInsets();
    const origin = canvasOrigin();
    const left = (Math.max(0, ins.left - origin.x) + margin - num(vp.x)) / s;
    const top = (Math.max(0, ins.top - origin.y) + margin - num(vp.y)) / s;
    const right = (size.w - Math.max(0, ins.right) - margin - num(vp.x)) / s - bw;
    const bottom = (size.h - Math.max(0, ins.bottom) - margin - num(vp.y)) / s - bh;
    const others = nodeBoxes(refs.nodes, refs.measuredH);
    let placed = { x: bx + bw + gap, y: by };
    if (typeof Geo.placeBeside === 'function') {
      const r = Geo.placeBeside({ x: bx, y: by, w: bw, h: bh }, others, { gap, bounds: { minX: left, minY: top, maxX: right, maxY: bottom } });
      if (Number.isFinite(r.x) && Number.isFinite(r.y)) placed = { x: r.x, y: r.y };
    }
    // a copy that lands wholly off screen pulls the view along
    const sl = num(vp.x) + placed.x * s; const st = num(vp.y) + placed.y * s;
    const sr = sl + bw * s; const sb = st + bh * s;
    const offX = sr < margin || sl > size.w - margin;
    const offY = sb < margin || st > size.h - margin;
    if (offX || offY) {
      let px = 0; let py = 0;
      if (offX) px = sl < margin ? margin - sl : (sr > size.w - margin ? -(sr - (size.w - margin)) : 0);
      if (offY) py = st < margin ? margin - st : (sb > size.h - margin ? -(sb - (size.h - margin)) : 0);
      if (px || py) setViewport({ ...vp, x: num(vp.x) + px, y: num(vp.y) + py });
    }
    return { x: Math.round(placed.x - bx), y: Math.round(placed.y - by) };
  }

  let fitRetry = null;
  function doFit(nodes) {
    const list = Array.isArray(nodes) ? nodes : refs.nodes;
    if (fitRetry) { clearTimeout(fitRetry.timer); fitRetry = null; }
    const startVp = refs.viewport;
    const attempt = (left) => {
      const ins = readInsets();
      if (ins.pending && left > 0) {
        fitRetry = {
          timer: setTimeout(() => {
            fitRetry = null;
            if (refs.unmounted || refs.viewport !== startVp) return;
            attempt(left - 1);
          }, FIT_RETRY_MS),
        };
        return null;
      }
      const v = fitViewportOf(list, { insets: ins, windowSize: windowSize(), origin: canvasOrigin(), measured: refs.measuredH });
      refs.lastAutoFit = v;
      setViewport(v);
      return v;
    };
    return attempt(FIT_RETRIES);
  }

  const fitView = () => doFit(refs.nodes);

  // The selection centred in the visible board area (clear of the top bar,
  // the docks and the bottom toolbar), magnified up to 1.3.
  function fitSelection() {
    const ids = new Set(arr(refs.sel));
    const chosen = arr(refs.nodes).filter((n) => n && ids.has(n.id));
    if (!chosen.length) { toast('请先选择要适配的节点', 'err'); return null; }
    const box = boxOf(chosen, refs.measuredH);
    if (!box) { toast('请先选择要适配的节点', 'err'); return null; }
    const v = fitSelectionViewportOf(box, { insets: readInsets(), windowSize: windowSize(), origin: canvasOrigin() });
    setViewport(v);
    toast('选中节点已居中适应', 'ok');
    return v;
  }

  function refineSelection() {
    if (app.layoutLocked) { toast('自动布局已锁定，请先解锁', 'err'); return false; }
    const ids = arr(refs.sel);
    if (!ids.length) { toast('请先选择要微调的节点', 'err'); return false; }
    const r = refineLayout(refs.nodes, ids, refs.measuredH);
    if (!r.moved) { toast('选中节点已经整齐且没有重叠', 'ok'); return false; }
    app.CanvasStore.replace(r.nodes, undefined, undefined, { persist: false, reason: 'refine' });
    if (typeof app.pushHistory === 'function') app.pushHistory();
    if (typeof app.saveNow === 'function') Promise.resolve(app.saveNow({ nodes: r.nodes })).catch(() => {});
    toast('已微调选中节点（保留顺序并消除重叠）', 'ok');
    return true;
  }

  function stopZoomAnim() {
    if (refs.zoomAnim != null) {
      try { (g.cancelAnimationFrame || clearTimeout)(refs.zoomAnim); } catch { /* gone */ }
      refs.zoomAnim = null;
    }
  }

  function zoomToNode(id) {
    const n = refs.nodeMap && refs.nodeMap.get ? refs.nodeMap.get(id) : arr(refs.nodes).find((x) => x && x.id === id);
    if (!n) return null;
    const target = zoomToNodeViewport(n, canvasSize(), refs.measuredH);
    stopZoomAnim();
    const from = { ...viewport() };
    const raf = typeof g.requestAnimationFrame === 'function' ? g.requestAnimationFrame.bind(g) : (f) => setTimeout(() => f(Date.now()), 16);
    const t0 = Date.now();
    const step = () => {
      const t = Math.min(1, (Date.now() - t0) / ZOOM_ANIM_MS);
      const k = 1 - (1 - t) ** 3;
      const v = t >= 1 ? target : {
        x: from.x + (target.x - from.x) * k,
        y: from.y + (target.y - from.y) * k,
        scale: from.scale + (target.scale - from.scale) * k,
      };
      setViewport(v);
      refs.zoomAnim = t >= 1 ? null : raf(step);
    };
    refs.zoomAnim = raf(step);
    return target;
  }

  function zoomByRef(direction) {
    const Geo = geometry();
    const size = canvasSize() || { w: 800, h: 600 };
    if (typeof Geo.zoomStep !== 'function') return null;
    const v = Geo.zoomStep(viewport(), direction, size.w, size.h);
    setViewport(v);
    return v;
  }

  function minimapJump(x, y) {
    const size = canvasSize() || { w: 800, h: 600 };
    const s = num(viewport().scale, 1);
    const v = { x: size.w / 2 - x * s, y: size.h / 2 - y * s, scale: s };
    setViewport(v);
    return v;
  }

  // The toolbar's seed for a new node: the world point under the canvas
  // centre, moved down by half the difference to an existing node's height.
  function toolbarSeed(type) {
    const size = canvasSize() || { w: 800, h: 600 };
    const vp = viewport(); const s = posNum(vp.scale) ? vp.scale : 1;
    const cx = (size.w / 2 - num(vp.x)) / s;
    let cy = (size.h / 2 - num(vp.y)) / s;
    const th = typeHeight(type);
    const same = arr(refs.nodes).find((n) => n && n.type === type);
    const existing = same ? heightOf(same, refs.measuredH) : Math.min(th, 120);
    cy += (th - existing) / 2;
    return { x: cx, y: cy, w: size.w, h: size.h };
  }

  // Docks opened or closed: a view that is still the last automatic fit follows.
  const onInsets = () => {
    const cur = refs.viewport;
    const last = refs.lastAutoFit;
    if (!arr(refs.nodes).length || !last || !cur) return;
    if (cur.x === last.x && cur.y === last.y && cur.scale === last.scale) doFit(refs.nodes);
  };
  try { if (win()) win().addEventListener('qlm:dock-insets', onInsets); } catch { /* no window */ }
  const destroy = () => {
    stopZoomAnim();
    if (fitRetry) { clearTimeout(fitRetry.timer); fitRetry = null; }
    try { if (win()) win().removeEventListener('qlm:dock-insets', onInsets); } catch { /* gone */ }
  };

  return {
    findSpot, placeAtDrop, copyOffset, doFit, fitView, fitSelection, refineSelection, zoomToNode, zoomByRef,
    minimapJump, toolbarSeed, stopZoomAnim, destroyPlacement: destroy,
  };
}

// ------------------------------------------------------------------ wheel zoom and canvas size

// startCanvasZoomAndSize({canvasEl, refs, setViewport, setCanvasSize,
// applyViewportDom}) → stop. A wheel burst moves the layers directly and
// commits the view once, 110 ms after its last turn.
export function startCanvasZoomAndSize(opts) {
  const o = opts || {};
  const el = o.canvasEl;
  const refs = o.refs || {};
  if (!el || typeof el.addEventListener !== 'function') return () => {};
  let commitTimer = null;
  let zoomTimer = null;
  const apply = (v) => {
    const f = typeof o.applyViewportDom === 'function' ? o.applyViewportDom : refs.applyViewportDom;
    if (typeof f === 'function') f(v.x, v.y, v.scale);
  };
  const onWheel = (e) => {
    const t = e.target;
    if (t && typeof t.closest === 'function' && t.closest(WHEEL_SKIP)) return;
    if (refs.zoomAnim != null) {
      try { (g.cancelAnimationFrame || clearTimeout)(refs.zoomAnim); } catch { /* gone */ }
      refs.zoomAnim = null;
    }
    e.preventDefault();
    refs.zooming = true;
    const base = refs.viewportLive || refs.viewport || { x: 0, y: 0, scale: 1 };
    const old = posNum(base.scale) ? base.scale : 1;
    const factor = 1.0015 ** (-num(e.deltaY));
    const scale = clamp(old * factor, SCALE_MIN, SCALE_MAX);
    const r = el.getBoundingClientRect();
    const px = num(e.clientX) - num(r.left); const py = num(e.clientY) - num(r.top);
    const v = { x: px - (px - num(base.x)) * (scale / old), y: py - (py - num(base.y)) * (scale / old), scale };
    refs.viewportLive = v;
    apply(v);
    if (commitTimer) clearTimeout(commitTimer);
    commitTimer = setTimeout(() => {
      commitTimer = null;
      const live = refs.viewportLive;
      refs.viewportLive = null;
      if (live) { refs.viewport = live; if (typeof o.setViewport === 'function') o.setViewport(live); }
      try { const P = g.QLMPerf; if (P && typeof P.tag === 'function') P.tag('zoom'); } catch { /* probe only */ }
    }, WHEEL_COMMIT_MS);
    if (zoomTimer) clearTimeout(zoomTimer);
    zoomTimer = setTimeout(() => {
      zoomTimer = null;
      refs.zooming = false;
      const cur = refs.viewportLive || refs.viewport;
      if (cur && typeof o.setViewport === 'function') o.setViewport({ ...cur });
    }, WHEEL_ZOOMING_MS);
  };
  el.addEventListener('wheel', onWheel, { passive: false });
  let ro = null;
  const report = () => {
    if (typeof o.setCanvasSize !== 'function') return;
    const w = el.clientWidth; const h = el.clientHeight;
    if (!w) return;
    const cur = refs.canvasSizeSeen || {};
    if (cur.w === w && cur.h === h) return;
    refs.canvasSizeSeen = { w, h };
    o.setCanvasSize({ w, h });
  };
  if (typeof o.setCanvasSize === 'function') {
    report();
    if (typeof ResizeObserver === 'function') { ro = new ResizeObserver(report); ro.observe(el); } else if (win()) win().addEventListener('resize', report);
  }
  return function stop() {
    el.removeEventListener('wheel', onWheel, { passive: false });
    if (ro) ro.disconnect(); else if (win() && typeof o.setCanvasSize === 'function') win().removeEventListener('resize', report);
    if (commitTimer) clearTimeout(commitTimer);
    if (zoomTimer) clearTimeout(zoomTimer);
    commitTimer = null; zoomTimer = null;
    refs.zooming = false;
  };
}

const QLMPlacement = {
  NODE_HEAD_H, create, startCanvasZoomAndSize, readInsets, panelRects, findSpotIn, fitViewportOf, fitSelectionViewportOf, zoomToNodeViewport, refineLayout,
};
g.QLMPlacement = QLMPlacement;
export { QLMPlacement };
