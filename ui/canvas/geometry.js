// Pure rules and geometry of the canvas: which node may feed which (and why
// not), ports and edge paths, group frames and the floating bar, free spots for
// new nodes, zoom steps, level of detail, culling, and screen/world conversion
// with the transforms of the canvas layers. Nothing here keeps state except the
// path cache, which the caller owns and hands in.

export const LOD_NODE_PX = 64;
export const LOD_PLAIN_SCALE = 0.15;
export const LOD_PLAIN_EXIT_SCALE = 0.18;
export const ZOOM_STEP = 1.15;
export const ZOOM_MIN = 0.01;
export const ZOOM_MAX = 3;
export const NODE_HEAD_H = 28;
export const PATH_CACHE_MAX = 3000;
export const CULL_MARGIN = 280;

// Group frame margins; the top one leaves room for the group's name bar.
export const GROUP_MARGIN = { l: 28, r: 28, b: 28, t: Math.max(NODE_HEAD_H + 8 + 40 - 10, 40 + 7 + 40 - 10 + 1) };

// ---------------------------------------------------------------- connections

const TEXT_KINDS = ['prompt', 'textout', 'combine', 'batch', 'relay'];
const GEN_SOURCES = ['prompt', 'relay', 'ref', 'textout', 'combine', 'batch'];
// Nodes that carry text on to the next node; a loop through one of them would
// grow its text on every pass.
export const TEXT_FLOW_TYPES = ['combine', 'textout', 'batch', 'relay', 'llm'];

function sourceKindOf(node) {
  const k = node && node.data && node.data.outKind;
  if (k === 'prompt') return 'prompt';
  if (k === 'images') return 'ref';
  return node ? node.type : undefined;
}

function defaultIsImageProducer(node) {
  return !!node && (node.type === 'gen' || node.type === 'layer');
}

export function connectReasonOf(source, target, connected, isImageProducer) {
  const kind = sourceKindOf(source);
  const srcType = source && source.type;
  const tData = (target && target.data) || {};
  const tType = target && target.type;
  const promptOut = !!(source && source.data && source.data.outKind === 'prompt');
  const producer = typeof isImageProducer === 'function' ? isImageProducer : defaultIsImageProducer;
  const oneOf = (list) => list.includes(kind);
  if (tData.outKind === 'images' && !oneOf(TEXT_KINDS)) return '相册节点只接受提示词/文本类输入';
  if (srcType !== 'batch' && connected) return '这两个节点已经连接';
  if (tType === 'prompt' && !oneOf(['ref', 'relay']) && !promptOut) return '提示词节点只能接收参考图或中继节点';
  if (tType === 'llm' && !oneOf(['prompt', 'relay'])) return '润色节点只能接收提示词';
  if (tType === 'textout' && !oneOf(['relay', 'llm', 'combine', 'batch']) && !promptOut) return '文本节点只能接收润色、组合或连接节点';
  if (tType === 'combine' && !oneOf(['relay', 'prompt', 'textout', 'llm', 'ref', 'batch'])) return '组合节点不支持此来源';
  if (tType === 'gen' && !oneOf(GEN_SOURCES)) return '生图节点不支持此来源';
  if (tType === 'layer' && !oneOf(GEN_SOURCES)) return '分层节点不支持此来源';
  if (tType === 'out' && !producer(source)) return '输出节点只能接收配置 / 分层节点';
  if (tType === 'batch' && !oneOf(['relay', 'prompt', 'textout', 'combine', 'llm'])) return '连接节点不支持此来源';
  if (tType === 'relay') return '';
  if (tType === 'ref') return '图片节点只能作为来源，不接受连线';
  return '';
}

function lookup(map, id) {
  if (!map) return undefined;
  if (typeof map.get === 'function') return map.get(id);
  return Object.prototype.hasOwnProperty.call(map, id) ? map[id] : undefined;
}

function byIdOf(graph) {
  if (graph && graph.byId) return graph.byId;
  const m = new Map();
  for (const n of (graph && Array.isArray(graph.nodes) ? graph.nodes : [])) if (n) m.set(n.id, n);
  return m;
}

// True when a new edge source → target would close a loop that passes through
// a text-carrying node: the target already reaches the source along existing
// edges, on a path (ends included) holding at least one such node.
export function closesTextCycle(edges, byId, sourceId, targetId) {
  const list = Array.isArray(edges) ? edges : [];
  const isText = (id) => { const n = lookup(byId, id); return !!n && TEXT_FLOW_TYPES.includes(n.type); };
  const out = new Map();
  for (const e of list) {
    if (!e) continue;
    let l = out.get(e.from);
    if (!l) { l = []; out.set(e.from, l); }
    l.push(e.to);
  }
  const srcText = isText(sourceId);
  // States are (node, passed a text node yet); each is visited once.
  const seen = new Set();
  const start = isText(targetId) || srcText;
  const stack = [[targetId, start]];
  while (stack.length) {
    const [id, flag] = stack.pop();
    if (id === sourceId) { if (flag) return true; continue; }
    const key = (flag ? '1:' : '0:') + id;
    if (seen.has(key)) continue;
    seen.add(key);
    for (const next of out.get(id) || []) {
      stack.push([next, flag || isText(next)]);
    }
  }
  return false;
}

// The whole refusal text for a wire between two nodes of a board, as the
// pointer and the connect menu show it: missing ends, self loops, the type
// rules, then loops through text-carrying nodes.
export function connectReasonIn(graph, sourceId, targetId, isImageProducer) {
  const byId = byIdOf(graph);
  const source = lookup(byId, sourceId);
  const target = lookup(byId, targetId);
  if (!source || !target) return '节点不存在';
  if (sourceId === targetId) return '不能连接节点自身';
  const edges = graph && Array.isArray(graph.edges) ? graph.edges : [];
  const connected = edges.some((e) => e && e.from === sourceId && e.to === targetId);
  const reason = connectReasonOf(source, target, connected, isImageProducer);
  if (reason) return reason;
  if (closesTextCycle(edges, byId, sourceId, targetId)) return '不能连成环路';
  return '';
}

// ---------------------------------------------------------------- ports

export function batchPortTop(index, count, height) {
  const n = Math.max(1, count | 0);
  const spacing = Math.min(30, Math.max(20, (height - 90) / Math.max(1, n - 1)));
  const first = (height - (n - 1) * spacing) / 2;
  return Math.round(first + index * spacing);
}

function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function posNum(v) {
  return typeof v === 'number' && Number.isFinite(v) && v > 0;
}

export function distToSeg(p, a, b) {
  const px = num(p && p.x); const py = num(p && p.y);
  const ax = num(a && a.x); const ay = num(a && a.y);
  const bx = num(b && b.x); const by = num(b && b.y);
  const dx = bx - ax; const dy = by - ay;
  const len2 = dx * dx + dy * dy;
  if (!len2) return Math.hypot(px - ax, py - ay);
  let t = ((px - ax) * dx + (py - ay) * dy) / len2;
  t = Math.max(0, Math.min(1, t));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// ---------------------------------------------------------------- groups and floating bar

export function groupPadOf(group) {
  const p = group && group.pad;
  const side = (v) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.round(v) : 0);
  if (!p || typeof p !== 'object') return { t: 0, r: 0, b: 0, l: 0 };
  return { t: side(p.t), r: side(p.r), b: side(p.b), l: side(p.l) };
}

export function hasGroupPad(pad) {
  return !!pad && ['t', 'r', 'b', 'l'].some((k) => num(pad[k]) !== 0);
}

export function groupPadFromDrag(base, dir, dx, dy) {
  const b = groupPadOf({ pad: base });
  const d = String(dir || '');
  const clamp = (v) => Math.max(0, Math.round(v));
  return {
    t: clamp(d.includes('n') ? b.t - num(dy) : b.t),
    r: clamp(d.includes('e') ? b.r + num(dx) : b.r),
    b: clamp(d.includes('s') ? b.b + num(dy) : b.b),
    l: clamp(d.includes('w') ? b.l - num(dx) : b.l),
  };
}

export function withGroupPad(group, pad) {
  const p = groupPadOf({ pad });
  return { ...group, pad: hasGroupPad(p) ? p : null };
}

export function floatbarLift(hasTitle, inGroup, singleBar) {
  if (inGroup && !singleBar) return GROUP_MARGIN.t + 10 + 1 + 2;
  if (!hasTitle) return 14;
  return singleBar ? 7 : NODE_HEAD_H + 1;
}

export function floatbarPlace(minY, maxY, lift, viewport) {
  const v = viewport || {};
  const scale = posNum(v.scale) ? v.scale : 1;
  const vy = num(v.y);
  const k = Math.max(1, Math.min(2, scale));
  const top = vy + minY * scale - Math.max(7, lift * scale);
  if (top - 40 * k >= 8) return { top, below: false, k };
  return { top: vy + maxY * scale + 8, below: true, k };
}

// ---------------------------------------------------------------- placement

export function wantsDefaultSpot(x, y) {
  return !(typeof x === 'number' && Number.isFinite(x)) || !(typeof y === 'number' && Number.isFinite(y));
}

export function seedFromTopLeft(p, w, h) {
  if (!p || !Number.isFinite(p.x) || !Number.isFinite(p.y)) return p;
  return { x: p.x + num(w) / 2, y: p.y + num(h) / 2 };
}

export function clampIntoBounds(r, bounds) {
  const x = r && r.x; const y = r && r.y;
  if (!Number.isFinite(x) || !Number.isFinite(y)) return { x, y };
  const w = num(r.w); const h = num(r.h);
  const b = bounds || {};
  let nx = x; let ny = y;
  if (Number.isFinite(b.minX) && Number.isFinite(b.maxX)) nx = Math.min(Math.max(x, b.minX), Math.max(b.minX, b.maxX - w));
  if (Number.isFinite(b.minY) && Number.isFinite(b.maxY)) ny = Math.min(Math.max(y, b.minY), Math.max(b.minY, b.maxY - h));
  return { x: Math.round(nx), y: Math.round(ny) };
}

function usableRects(rects) {
  const out = [];
  for (const r of Array.isArray(rects) ? rects : []) {
    if (r && Number.isFinite(r.x) && Number.isFinite(r.y) && posNum(r.w) && posNum(r.h)) out.push(r);
  }
  return out;
}

function blockedBy(rects, px, py, w, h, gap) {
  for (const R of rects) {
    if (px < R.x + R.w + gap && px + w + gap > R.x && py < R.y + R.h + gap && py + h + gap > R.y) return true;
  }
  return false;
}

function outOfBounds(bounds, px, py) {
  if (!bounds) return false;
  const { minX, maxX, minY, maxY } = bounds;
  if (Number.isFinite(minX) && px < minX - 0.5) return true;
  if (Number.isFinite(maxX) && px > maxX + 0.5) return true;
  if (Number.isFinite(minY) && py < minY - 0.5) return true;
  if (Number.isFinite(maxY) && py > maxY + 0.5) return true;
  return false;
}

function validSpot(s) {
  return !!s && Number.isFinite(s.x) && Number.isFinite(s.y) && posNum(s.w) && posNum(s.h);
}

export function snapToFreeSpot(spot, rects, options) {
  const o = options || {};
  if (!validSpot(spot)) return { x: spot && spot.x, y: spot && spot.y, snapped: false };
  const { x, y, w, h } = spot;
  const gap = Number.isFinite(o.gap) ? o.gap : 20;
  const rings = Number.isFinite(o.rings) ? o.rings : 8;
  const rs = usableRects(rects);
  if (!blockedBy(rs, x, y, w, h, gap)) return { x, y, snapped: false };
  const cands = [];
  for (let a = -rings; a <= rings; a++) {
    for (let m = -rings; m <= rings; m++) {
      if (!a && !m) continue;
      const px = x + a * (w + gap); const py = y + m * (h + gap);
      cands.push({ px, py, a, m, out: outOfBounds(o.bounds, px, py), d: Math.hypot(a * (w + gap), m * (h + gap)) });
    }
  }
  cands.sort((p, q) => (p.out - q.out) || (p.d - q.d) || (Math.abs(p.a) - Math.abs(q.a)) || (Math.abs(p.m) - Math.abs(q.m)));
  for (const c of cands) {
    if (!blockedBy(rs, c.px, c.py, w, h, gap)) return { x: Math.round(c.px), y: Math.round(c.py), snapped: true };
  }
  let right = x;
  for (const R of rs) right = Math.max(right, R.x + R.w + gap);
  return { x: Math.round(right), y: Math.round(y), snapped: true };
}

const BESIDE_DIRS = [[1, 0], [0, 1], [-1, 0], [1, 1], [-1, 1], [1, -1], [-1, -1], [0, -1]];

export function placeBeside(spot, rects, options) {
  const o = options || {};
  if (!validSpot(spot)) return { x: spot && spot.x, y: spot && spot.y, placed: false };
  const { x, y, w, h } = spot;
  const gap = Number.isFinite(o.gap) ? o.gap : 20;
  const rings = Number.isFinite(o.rings) ? o.rings : 6;
  const rs = usableRects(rects);
  let outside = null;
  for (let r = 1; r <= rings; r++) {
    for (const [dx, dy] of BESIDE_DIRS) {
      const px = x + dx * (w + gap) * r; const py = y + dy * (h + gap) * r;
      if (blockedBy(rs, px, py, w, h, gap)) continue;
      if (!outOfBounds(o.bounds, px, py)) return { x: px, y: py, placed: true };
      if (!outside) outside = { x: px, y: py };
    }
  }
  if (outside) return { x: outside.x, y: outside.y, placed: true };
  const s = snapToFreeSpot({ x: x + w + gap, y, w, h }, rs, { gap, rings: 8, bounds: o.bounds });
  return { x: s.x, y: s.y, placed: true };
}

export function promptCenterSpot(view, w, h) {
  try {
    if (!view || typeof view.screenToWorld !== 'function' || typeof document === 'undefined') return null;
    const el = document.querySelector('.qlm-canvas');
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const p = view.screenToWorld(r.left + r.width / 2, r.top + r.height / 2);
    if (!p || !Number.isFinite(p.x) || !Number.isFinite(p.y)) return null;
    return { x: p.x - num(w) / 2, y: p.y - num(h) / 2 };
  } catch {
    return null;
  }
}

// Where a node dropped onto an edge goes: centred on the middle of the edge's
// segment, using the node's real drawn size (a relay is 72 wide, not 264).
export function edgeInsertSpot(seg, width, height) {
  const s = seg || {};
  const mx = (num(s.x1) + num(s.x2)) / 2;
  const my = (num(s.y1) + num(s.y2)) / 2;
  return { x: Math.round(mx - num(width) / 2), y: Math.round(my - num(height) / 2) };
}

export function pruneMeasured(measured, nodes) {
  if (!measured) return measured;
  const live = new Set();
  for (const n of Array.isArray(nodes) ? nodes : []) if (n) live.add(n.id);
  if (typeof measured.forEach === 'function' && typeof measured.delete === 'function') {
    for (const id of Array.from(measured.keys())) if (!live.has(id)) measured.delete(id);
  } else {
    for (const id of Object.keys(measured)) if (!live.has(id)) delete measured[id];
  }
  return measured;
}

// ---------------------------------------------------------------- zoom and level of detail

export function zoomStep(viewport, direction, viewW, viewH) {
  const v = viewport || {};
  const old = posNum(v.scale) ? v.scale : 1;
  const raw = direction > 0 ? old * ZOOM_STEP : old / ZOOM_STEP;
  const scale = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, raw));
  const ratio = scale / old;
  if (ratio === 1) return { ...v, scale };
  const cx = posNum(viewW) ? viewW / 2 : 800;
  const cy = posNum(viewH) ? viewH / 2 : 600;
  const x = num(v.x); const y = num(v.y);
  return { ...v, x: cx - (cx - x) * ratio, y: cy - (cy - y) * ratio, scale };
}

function badScale(s) {
  return !(typeof s === 'number' && Number.isFinite(s) && s > 0);
}

export function lodLowOf(viewport, node, widthOf) {
  if (!node || node.type === 'relay') return false;
  const s = viewport && viewport.scale;
  if (badScale(s)) return false;
  const w = typeof widthOf === 'function' ? widthOf(node) : node.w;
  if (!(typeof w === 'number' && Number.isFinite(w) && w > 0)) return false;
  return s * w < LOD_NODE_PX;
}

export function lodModeOf(viewport, node, widthOf) {
  if (!node || node.type === 'relay') return '';
  const s = viewport && viewport.scale;
  if (badScale(s)) return '';
  if (s < LOD_PLAIN_SCALE) return 'plain';
  return lodLowOf(viewport, node, widthOf) ? 'lite' : '';
}

// The plain mode's hysteresis: entered below 0.15, left only above 0.18, so a
// zoom hovering around the threshold does not flip every card back and forth.
export function nextPlainMode(wasPlain, scale) {
  if (badScale(scale)) return !!wasPlain;
  if (wasPlain) return !(scale > LOD_PLAIN_EXIT_SCALE);
  return scale < LOD_PLAIN_SCALE;
}

// The viewport handed to lodModeOf: while in plain mode every card is plain.
export function lodViewportOf(viewport, plain) {
  return plain ? { ...(viewport || {}), scale: 0.1 } : viewport;
}

// ---------------------------------------------------------------- culling

export function cullRectsOf(size, viewport) {
  const w = size && size.w; const h = size && size.h;
  const v = viewport || {};
  const s = v.scale;
  if (!w || !h || !s) return null;
  const x = num(v.x); const y = num(v.y);
  const r = {
    left: -x / s - CULL_MARGIN,
    top: -y / s - CULL_MARGIN,
    right: (w - x) / s + CULL_MARGIN,
    bottom: (h - y) / s + CULL_MARGIN,
  };
  return { wide: r, tight: { ...r } };
}

const HEAVY = new Set(['ref', 'out', 'image', 'combine', 'batch']);
export function heavyNodeOf(type) {
  if (HEAVY.has(type)) return true;
  return typeof type === 'string' && (type.startsWith('plugin:scrapbook') || type.startsWith('plugin:picture-shelf'));
}

function inSel(sel, id) {
  if (!sel) return false;
  if (typeof sel.has === 'function') return sel.has(id);
  return Array.isArray(sel) && sel.includes(id);
}

export function nodeVisibleIn(node, rects, opts) {
  if (!rects) return true;
  const o = opts || {};
  if (!node) return false;
  if (o.pan) return true;
  if (o.drag && o.drag.start && lookup(o.drag.start, node.id)) return true;
  if (o.resize && o.resize.nodeId === node.id) return true;
  if (inSel(o.sel, node.id)) return true;
  const r = heavyNodeOf(node.type) ? rects.tight : rects.wide;
  if (!r) return true;
  const w = typeof o.widthOf === 'function' ? o.widthOf(node) : num(node.w);
  const h = typeof o.heightOf === 'function' ? o.heightOf(node) : num(node.h);
  const x = num(node.x); const y = num(node.y);
  return x < r.right && x + w > r.left && y < r.bottom && y + h > r.top;
}

// ---------------------------------------------------------------- coordinates and transforms

const TRANSFORM_RE = /translate\(\s*(-?\d*\.?\d+(?:e[-+]?\d+)?)px\s*,\s*(-?\d*\.?\d+(?:e[-+]?\d+)?)px\s*\)\s*scale\(\s*(-?\d*\.?\d+(?:e[-+]?\d+)?)\s*\)/i;

export function parseWorldTransform(text) {
  const m = TRANSFORM_RE.exec(String(text || ''));
  if (!m) return { x: 0, y: 0, scale: 1 };
  const s = parseFloat(m[3]);
  return { x: parseFloat(m[1]), y: parseFloat(m[2]), scale: s > 0 ? s : 1 };
}

export function clientToWorld(clientX, clientY, rect, viewport) {
  const r = rect || {};
  const v = viewport || {};
  const s = num(v.scale) > 0 ? v.scale : 1;
  return {
    x: (num(clientX) - num(r.left) - num(v.x)) / s,
    y: (num(clientY) - num(r.top) - num(v.y)) / s,
    scale: s,
  };
}

export function edgeLayerSize(size) {
  const w = size && posNum(size.w) ? size.w : 800;
  const h = size && posNum(size.h) ? size.h : 600;
  return { w: Math.max(1, w), h: Math.max(1, h) };
}

export function edgeLayerProps(size) {
  const { w, h } = edgeLayerSize(size);
  return {
    width: w, height: h, viewBox: '0 0 ' + w + ' ' + h,
    style: { left: 0, top: 0, width: w + 'px', height: h + 'px', overflow: 'hidden' },
  };
}

export function edgeGroupTransform(viewport) {
  const v = viewport || {};
  const s = num(v.scale) > 0 ? v.scale : 1;
  return 'translate(' + num(v.x) + ',' + num(v.y) + ') scale(' + s + ')';
}

function findIn(root, selector) {
  if (!root || typeof root.querySelector !== 'function') return null;
  if (typeof root.matches === 'function' && root.matches(selector)) return root;
  return root.querySelector(selector);
}

export function applyEdgeLayerDom(canvasEl, edgesEl, x, y, scale) {
  const g = findIn(edgesEl, '.qlm-edge-world') || findIn(canvasEl, '.qlm-edge-world');
  if (g && typeof g.setAttribute === 'function') g.setAttribute('transform', edgeGroupTransform({ x, y, scale }));
}

const GRID_DEFAULTS = { base: 22, dot: 1.4, color: 'rgba(120,128,140,0.55)', on: true };

export function applyViewportDom(canvasEl, edgesEl, x, y, scale, gridOptions) {
  if (!canvasEl) return;
  const s = num(scale) > 0 ? scale : 1;
  const world = findIn(canvasEl, '.qlm-world');
  if (world && world.style) world.style.transform = 'translate(' + num(x) + 'px, ' + num(y) + 'px) scale(' + s + ')';
  applyEdgeLayerDom(canvasEl, edgesEl, x, y, s);
  const grid = findIn(canvasEl, '.qlm-grid');
  if (!grid || !grid.style) return;
  const opts = { ...GRID_DEFAULTS, ...(gridOptions || {}) };
  const gridMod = globalThis.QLMCanvasGrid;
  if (gridMod && typeof gridMod.applyTo === 'function') {
    if (opts.on === false) { grid.style.display = 'none'; return; }
    grid.style.display = '';
    gridMod.applyTo(grid, num(x), num(y), s, opts);
    return;
  }
  grid.style.backgroundSize = (28 * s) + 'px ' + (28 * s) + 'px';
  grid.style.backgroundPosition = num(x) + 'px ' + num(y) + 'px';
}

// ---------------------------------------------------------------- instance

const REQUIRED = ['nodeTypeH', 'nodeWidth', 'isBatchSrc', 'batchPortTop', 'compareCanvasTextOrder'];

export function create(deps) {
  const d = deps || {};
  for (const name of REQUIRED) {
    if (typeof d[name] !== 'function') throw new Error('QLMCanvasGeometry 缺少注入依赖: ' + name);
  }
  const { nodeTypeH, nodeWidth, isBatchSrc, compareCanvasTextOrder } = d;
  const portTop = d.batchPortTop;

  function hOf(node, measured) {
    const m = node ? lookup(measured, node.id) : undefined;
    if (posNum(m)) return m;
    if (node && posNum(node.h)) return node.h;
    return nodeTypeH(node);
  }

  function outPortWorld(node, measured) {
    const h = hOf(node, measured);
    return { x: num(node.x) + nodeWidth(node), y: num(node.y) + h / 2 };
  }

  function inPortWorld(node, measured) {
    const h = hOf(node, measured);
    if (node.type === 'prompt') return { x: num(node.x), y: num(node.y) + Math.max(46, 0.3 * h) };
    return { x: num(node.x), y: num(node.y) + h / 2 };
  }

  function edgeEndpoints(edge, byId, measured) {
    const a = edge && lookup(byId, edge.from);
    const b = edge && lookup(byId, edge.to);
    if (!a || !b) return null;
    const s = outPortWorld(a, measured);
    const t = inPortWorld(b, measured);
    return { x1: s.x, y1: s.y, x2: t.x, y2: t.y };
  }

  function incomingOf(index, id) {
    const m = index && index.incomingByNode;
    const l = lookup(m, id);
    if (Array.isArray(l)) return l;
    const edges = index && Array.isArray(index.edges) ? index.edges : [];
    return edges.filter((e) => e && e.to === id);
  }

  function sourcesKey(index, nodeMap, id) {
    const parts = [];
    for (const e of incomingOf(index, id)) {
      const n = lookup(nodeMap, e.from) || (index && lookup(index.byId, e.from));
      if (n) parts.push(n.id + ':' + n.x + ':' + n.y);
    }
    parts.sort();
    return parts.join(',');
  }

  function batchSourcesOf(index, nodeMap, id) {
    const edges = index && Array.isArray(index.edges) ? index.edges : [];
    const nodes = index && Array.isArray(index.nodes) ? index.nodes : [];
    const out = [];
    const seen = new Set();
    for (const e of incomingOf(index, id)) {
      const n = lookup(nodeMap, e.from) || (index && lookup(index.byId, e.from));
      if (!n || seen.has(n.id)) continue;
      seen.add(n.id);
      if (isBatchSrc(n, edges, nodes)) out.push(n);
    }
    out.sort(compareCanvasTextOrder);
    return out;
  }

  // Path of one edge, cached by everything its shape depends on: both ends'
  // positions and sizes, and for an edge touching a batch node the order of
  // that batch node's sources (ports move when the sources are reordered).
  function computeEdgePath(edge, index, nodeMap, measured, cache) {
    if (!edge) return null;
    const map = nodeMap || (index && index.byId);
    const src = lookup(map, edge.from);
    const tgt = lookup(map, edge.to);
    if (!src || !tgt) return null;
    const sh = hOf(src, measured);
    const th = hOf(tgt, measured);
    const sw = nodeWidth(src);
    const batchy = src.type === 'batch' || tgt.type === 'batch';
    let key;
    if (batchy) {
      key = 'b' + edge.id + '|' + src.x + '|' + src.y + '|' + sw + '|' + sh + '|' + tgt.x + '|' + tgt.y + '|' + th
        + '|' + (edge.batchSrcId || '') + '|' + sourcesKey(index, map, tgt.id);
      if (src.type === 'batch') key += '|' + sourcesKey(index, map, src.id);
    } else {
      key = edge.id + '|' + src.x + '|' + src.y + '|' + (src.w == null ? '' : src.w) + '|' + sh + '|' + tgt.x + '|' + tgt.y + '|' + th;
    }
    if (cache) {
      const hit = cache.get(key);
      if (hit !== undefined) return hit;
    }
    const sx = num(src.x) + sw;
    let sy = num(src.y) + sh / 2;
    const tx = num(tgt.x);
    let ty = tgt.type === 'prompt' ? num(tgt.y) + Math.max(46, 0.3 * th) : num(tgt.y) + th / 2;
    if (src.type === 'batch' && edge.batchSrcId) {
      const list = batchSourcesOf(index, map, src.id);
      const i = list.findIndex((n) => n.id === edge.batchSrcId);
      if (i >= 0) sy = num(src.y) + portTop(i, Math.max(1, list.length), sh);
    }
    if (tgt.type === 'batch') {
      const list = batchSourcesOf(index, map, tgt.id);
      const i = list.findIndex((n) => n.id === src.id);
      if (i >= 0) ty = num(tgt.y) + portTop(i, Math.max(1, list.length), th);
    }
    const c = Math.max(40, (tx - sx) / 2);
    const path = 'M ' + sx + ' ' + sy + ' C ' + (sx + c) + ' ' + sy + ', ' + (tx - c) + ' ' + ty + ', ' + tx + ' ' + ty;
    if (cache) {
      if (cache.size >= PATH_CACHE_MAX) cache.clear();
      cache.set(key, path);
    }
    return path;
  }

  const SAME_KEYS = ['node', 'selected', 'draggingNode', 'measuredH', 'busy', 'progress', 'sourceBusy', 'sourceProgress',
    'connTarget', 'sizing', 'resizing', 'zooming', 'batchSources', 'thumbRev', 'typesRev', 'config', 'lodLow'];

  function areNodeEqual(prev, next) {
    if (prev === next) return true;
    if (!prev || !next) return false;
    for (const k of SAME_KEYS) if (prev[k] !== next[k]) return false;
    const sameNode = !!prev.node && !!next.node && prev.node.id === next.node.id;
    const loose = sameNode && ((prev.dragging && next.dragging)
      || (prev.resizing && next.resizing && !prev.sizing && !next.sizing)
      || (prev.zooming && next.zooming));
    if (loose) return true;
    return prev.edges === next.edges && prev.nodes === next.nodes;
  }

  function groupBoxOf(members, heightOf, pad) {
    return groupBox(members, heightOf || ((n) => hOf(n)), pad, nodeWidth);
  }

  // Centre of a card as drawn (a relay's is 36 px in, not half of 264).
  function nodeCenterOf(node, measured) {
    return { x: num(node.x) + nodeWidth(node) / 2, y: num(node.y) + hOf(node, measured) / 2 };
  }

  function insertSpotOf(node, seg, measured) {
    return edgeInsertSpot(seg, nodeWidth(node), hOf(node, measured));
  }

  return {
    computeEdgePath, areNodeEqual, hOf, inPortWorld, outPortWorld, edgeEndpoints, groupBoxOf, insertSpotOf, nodeCenterOf,
  };
}

// Frame of a group around its members, with its optional extra margins.
export function groupBox(members, heightOf, pad, widthOf) {
  const list = (Array.isArray(members) ? members : []).filter(Boolean);
  if (!list.length) return null;
  const wOf = typeof widthOf === 'function' ? widthOf : (n) => (posNum(n.w) ? n.w : 264);
  const hOfFn = typeof heightOf === 'function' ? heightOf : (n) => (posNum(n.h) ? n.h : 220);
  let minX = Infinity; let minY = Infinity; let maxX = -Infinity; let maxY = -Infinity;
  for (const n of list) {
    const x = num(n.x); const y = num(n.y);
    minX = Math.min(minX, x); minY = Math.min(minY, y);
    maxX = Math.max(maxX, x + wOf(n)); maxY = Math.max(maxY, y + hOfFn(n));
  }
  const p = groupPadOf({ pad });
  const x = minX - GROUP_MARGIN.l - p.l;
  const y = minY - GROUP_MARGIN.t - p.t;
  return { x, y, w: maxX + GROUP_MARGIN.r + p.r - x, h: maxY + GROUP_MARGIN.b + p.b - y };
}

const QLMCanvasGeometry = {
  LOD_NODE_PX, LOD_PLAIN_SCALE, LOD_PLAIN_EXIT_SCALE, ZOOM_STEP, ZOOM_MIN, ZOOM_MAX, NODE_HEAD_H, GROUP_MARGIN,
  TEXT_FLOW_TYPES, PATH_CACHE_MAX,
  create, connectReasonOf, connectReasonIn, closesTextCycle, batchPortTop,
  distToSeg, wantsDefaultSpot, seedFromTopLeft, clampIntoBounds, snapToFreeSpot, placeBeside, promptCenterSpot,
  edgeInsertSpot, pruneMeasured,
  lodLowOf, lodModeOf, nextPlainMode, lodViewportOf, zoomStep,
  cullRectsOf, nodeVisibleIn, heavyNodeOf,
  parseWorldTransform, clientToWorld, edgeLayerSize, edgeLayerProps, edgeGroupTransform, applyEdgeLayerDom, applyViewportDom,
  groupBox, groupPadOf, hasGroupPad, groupPadFromDrag, withGroupPad, floatbarLift, floatbarPlace,
};

globalThis.QLMCanvasGeometry = QLMCanvasGeometry;
