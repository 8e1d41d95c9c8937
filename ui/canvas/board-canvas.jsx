// The board's canvas element: grid, selection box, edge canvas, the vector
// layer of edge hit paths, the world layer with group frames and node cards,
// the bottom toolbar, the minimap and the image preview. It owns what only
// the canvas needs (the wire being drawn, its target, the hovered edge, the
// preview), applies the viewport to its layers directly (a pan or a wheel
// zoom moves them without a render), chooses the level of detail, keeps the
// cards mounted once drawn (and mounts the rest in idle moments, so every node
// is there while a pan runs), and runs the pointer controller.
//
// Globals: QLMBoardCanvas {BoardCanvas, CanvasView, createViewportApplier,
// createMovingMark, wirePathOf, useViewOf (a view store's value as state)}; QLMUICanvasView.CanvasView (the main screen's entry).
// Reads at call time: QLMCanvasGeometry, QLMCanvasGrid, QLMCanvasEdges,
// QLMCanvasNodes, QLMCanvasPointer, QLMUICanvasView, QLMNodeTypes,
// QLMCanvasText, QLMCanvasCardKeep, QLMCanvasPlainCards, QLMStorageKeyAccess, QLMUIConnectMenu (the
// menu offered when a wire ends on empty canvas, drawn here unless the main
// screen draws it); ReactDOM (a slice of cards mounted in an idle moment is
// drawn at once).
//
// The main screen renders <BoardCanvas {...values}/>; values (all read when
// used): refs, store, commitCanvas, nodes, edges, groups, viewport,
// setViewport, sel, setSel, selEdge, setSelEdge, tool, setTool, config,
// busy, progress, nodeDerived, batchSourcesMap, thumbRev, typesRev, loaded,
// hidden, canvasSize, setCanvasSize, pushHistory, pushHistoryDebounced, undo,
// redo, saveNow, updateNode, deleteNodes, duplicateNodes, deleteEdge,
// nodeOnMeasure, setNotice, showToast, card actions (onRun, onRunLayer,
// onCancel, onRunOut, onRunLlm, taskCountOf, onCopyRef), view and node
// commands of later screens (addNode, addPluginNode, pluginVariants, fitView,
// fitSelection, refineSelection, zoomToNode, toggleEnabled, makeGroup,
// ungroup, groupOf, cutNodes, pasteCopiedNodes, exportCanvas, setHelpOpen,
// openRename, openExpandEdit, setCtxMenu, setConnMenu, connMenu, ctxMenu,
// maskOpen, privateTools, generationConcurrency), and the slots
// renderFrames(api) (inside the world, under the cards) and
// renderOverlay(api) (over the canvas). It sets refs.endGestures (ends a
// gesture in progress) and refs.setPreview (opens the image preview).

const g = globalThis;
const EMPTY_LIST = Object.freeze([]);
const UNDO_KEYS = ['model', 'provider', 'keyGroup', 'size', 'custom', 'customSize', 'quality', 'align16', 'variants',
  'instruction', 'text', 'bg'];

function num(v, fallback = 0) {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

function safe(f, ...args) {
  if (typeof f !== 'function') return undefined;
  try { return f(...args); } catch (e) {
    try { console.warn('[qlm][canvas]', e); } catch { /* no console */ }
    return undefined;
  }
}

const PAN_ALL_OFF = 'qlm_pan_all_off';
function rawFlag(key) {
  try {
    const A = g.QLMStorageKeyAccess;
    const v = A && typeof A.pageGetItem === 'function' ? A.pageGetItem(key) : (g.localStorage ? g.localStorage.getItem(key) : null);
    return v === 'true' || v === '1';
  } catch { return false; }
}

// The selection box, painted on a canvas as large as the board's canvas: an
// element moved and resized on every frame of a sweep made the compositor
// take in the paint of every card again each frame; the canvas only changes
// its pixels. Its colours are the selection tokens, read once per theme.
let boxColors = null;
let boxColorsKey = '';
function paintBox(el, rect, size) {
  let ctx = null;
  try { ctx = el.getContext('2d'); } catch { ctx = null; }
  if (!ctx) return;
  const ratio = Math.min(2, Math.max(1, num(typeof window !== 'undefined' ? window.devicePixelRatio : 1, 1)));
  const w = Math.max(1, Math.round(num(size && size.w, 0) || el.clientWidth || 1));
  const h = Math.max(1, Math.round(num(size && size.h, 0) || el.clientHeight || 1));
  if (el.width !== Math.round(w * ratio)) el.width = Math.round(w * ratio);
  if (el.height !== Math.round(h * ratio)) el.height = Math.round(h * ratio);
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);
  if (!rect) return;
  const key = gridKey();
  if (!boxColors || key !== boxColorsKey) {
    boxColorsKey = key;
    boxColors = { ring: '#3b82f6', bg: 'rgba(59,130,246,0.12)' };
    try {
      const cs = getComputedStyle(el);
      boxColors.ring = String(cs.getPropertyValue('--qlm-selection-ring') || '').trim() || boxColors.ring;
      boxColors.bg = String(cs.getPropertyValue('--qlm-selection-bg') || '').trim() || boxColors.bg;
    } catch { /* defaults */ }
  }
  const x = num(rect.x); const y = num(rect.y); const rw = Math.max(0, num(rect.w)); const rh = Math.max(0, num(rect.h));
  ctx.fillStyle = boxColors.bg;
  ctx.fillRect(x, y, rw, rh);
  ctx.strokeStyle = boxColors.ring;
  ctx.lineWidth = 1;
  ctx.strokeRect(x + 0.5, y + 0.5, Math.max(0, rw - 1), Math.max(0, rh - 1));
}

const GRID_PROPS = ['--qlm-grid-gap', '--qlm-grid-size', '--qlm-grid-dot', '--qlm-grid-on'];

// What the grid's options depend on that can be read without a style pass.
function gridKey() {
  try {
    const root = document.documentElement;
    let k = String(root.className || '') + '|' + String(root.getAttribute('data-qlm-grid') || '');
    for (const p of GRID_PROPS) k += '|' + root.style.getPropertyValue(p);
    return k;
  } catch { return ''; }
}

// The culling rectangles without their margin: a card not mounted yet is
// mounted in the render only when it is in view; the ones in the margin
// around the view follow in the next idle moments (a board opened or
// switched to draws fewer cards before its first frame).
function viewRectsOf(rects) {
  const m = 280; // the culling margin of cullRectsOf
  const shrink = (r) => ({ left: r.left + m, top: r.top + m, right: r.right - m, bottom: r.bottom - m });
  return { wide: shrink(rects.wide), tight: shrink(rects.tight) };
}

function windowSize() {
  try { return { w: window.innerWidth || 0, h: window.innerHeight || 0 }; } catch { return { w: 0, h: 0 }; }
}

function geometryInstance() {
  const G = g.QLMCanvasGeometry;
  const T = g.QLMNodeTypes;
  const X = g.QLMCanvasText;
  return G.create({
    nodeTypeH: T.nodeTypeH, nodeWidth: T.nodeWidth, isBatchSrc: X.isBatchSrc,
    batchPortTop: X.batchPortTop, compareCanvasTextOrder: X.compareCanvasTextOrder,
  });
}

// The wire being drawn, in world coordinates: from the start node's output
// port (or the port the press began on) to the pointer; a reverse wire from
// the pointer to the start node's input port.
export function wirePathOf(conn, startNode, from, geo, measured) {
  if (!conn || !startNode) return '';
  const E = g.QLMCanvasEdges;
  const wp = E && E.wirePath;
  if (typeof wp !== 'function') return '';
  if (conn.reverse) {
    const p = geo.inPortWorld(startNode, measured);
    return wp(conn.x, conn.y, p.x, p.y);
  }
  const s = from && from.portPos ? from.portPos : geo.outPortWorld(startNode, measured);
  return wp(s.x, s.y, conn.x, conn.y);
}

// While the canvas moves (a pan, a wheel zoom, a drag, a selection box) the
// root carries data-qlm-moving, and the docks over the canvas drop their
// backdrop blur (the style sheet): a compositor without a GPU blurred the
// moving canvas under them anew on every frame, which cost more than all the
// rest of the frame. The docks' background is opaque, so the blur shows
// nothing anyway; the mark goes away once nothing has moved for `settleMs`.
export const MOVING_SETTLE_MS = 250;
export function createMovingMark(root, settleMs = MOVING_SETTLE_MS) {
  let timer = null;
  const clear = () => {
    timer = null;
    try { root.removeAttribute('data-qlm-moving'); } catch { /* gone */ }
  };
  return {
    // whether the canvas moved less than `settleMs` ago
    moving: () => timer !== null,
    mark() {
      if (!root) return;
      if (timer) clearTimeout(timer);
      else if (!root.hasAttribute('data-qlm-moving')) root.setAttribute('data-qlm-moving', '');
      timer = setTimeout(clear, settleMs);
    },
    stop() {
      if (timer) clearTimeout(timer);
      if (root) clear();
    },
  };
}

// The most cards a moving view shows per frame of those only in the margin
// around it (syncCardVisibility's `limit`): at a pan's pace (16 px a frame)
// a grid's column takes about nine frames to cross the margin at zoom 0.5,
// so its nine or so cards are all shown before it reaches the screen.
export const REVEAL_SLICE = 2;

// Viewport application for one canvas. The world (the cards) and the hit
// paths keep the offset they were last given (refs.worldAt) for as long as
// the zoom and the board stay, and the pan layer holding them (one
// composited layer) is shifted by the rest, as is the grid: a pan moves only
// layers, and so does the commit of a view at the same zoom, where the edge
// canvas (below the pan layer, sized to the view) is repainted over the view.
// Giving the world and the hit paths the new offset at every commit re-laid
// out and re-layered every card shown, the longest frame after a pan. A new
// zoom or another board's world gives the world and the hit paths the whole
// view again and the pan layer none (so does every view with the raw key
// qlm_pan_edges_redraw set, the edges repainted on every move). While a pan
// runs, or one ended is not committed yet, the edges are not repainted: the
// edge canvas is shifted with the pan. The plain cards' canvas (outside the
// pan layer) is repainted for every viewport; kept cards coming near the
// view are shown (unless `reveal` is false: a render's own pass over the
// cards follows).
export function createViewportApplier(get) {
  let last = null;
  function applyViewportDom(x, y, scale, { reveal = true } = {}) {
    const { canvasEl, svgEl, refs, gridOpts } = get();
    const G = g.QLMCanvasGeometry;
    if (!canvasEl || !G) return;
    if (last && (last.x !== x || last.y !== y || last.scale !== scale) && refs && typeof refs.markMoving === 'function') refs.markMoving();
    last = { x, y, scale };
    const layer = canvasEl.querySelector('.qlm-pan-layer');
    const world = canvasEl.querySelector('.qlm-world');
    const running = refs && refs.pan;
    if (running && refs.setGesture && (x !== running.vx || y !== running.vy)) refs.setGesture('pan', true);
    // a pan ended whose view is not committed yet is committed now by any
    // other zoom
    const ended = refs && refs.panBase && refs.panBase.scale === scale ? refs.panBase : null;
    if (refs && refs.panBase && !ended && typeof refs.panEnd === 'function') refs.panEnd();
    const at = refs && refs.worldAt;
    const base = layer && world && at && at.el === world && at.scale === scale && !rawFlag('qlm_pan_edges_redraw') ? at : null;
    if (base) {
      setTransform(layer, shiftOf(x - base.x, y - base.y));
      applyGrid(canvasEl, x, y, scale, gridOpts, { vx: base.x, vy: base.y });
      // (a moving view's frame may shift the plain cards' canvas instead)
      if (refs && typeof refs.plainCardsDraw === 'function') refs.plainCardsDraw(x, y, scale, !!(running || ended));
      if (running || ended) {
        followView(canvasEl, x, y, scale);
        if (refs && typeof refs.revealCards === 'function') refs.revealCards(x, y, scale);
        return;
      }
      if (reveal && refs && typeof refs.revealCards === 'function') refs.revealCards(x, y, scale);
      if (refs && typeof refs.edgeCanvasDraw === 'function') refs.edgeCanvasDraw(x, y, scale);
      return;
    }
    setTransform(layer, '');
    G.applyViewportDom(canvasEl, svgEl, x, y, scale, gridOpts);
    if (refs) refs.worldAt = world ? { el: world, x, y, scale } : null;
    if (refs && typeof refs.plainCardsDraw === 'function') refs.plainCardsDraw(x, y, scale);
    if (reveal && refs && typeof refs.revealCards === 'function') refs.revealCards(x, y, scale);
    if (refs && typeof refs.edgeCanvasDraw === 'function') refs.edgeCanvasDraw(x, y, scale);
  }
  // the view last applied (the one on screen)
  applyViewportDom.shown = () => last;
  return applyViewportDom;
}

// The hit layer's paths stay placed for the world's offset, as the cards
// do (the layer moves with them): nothing clips those the pan layer has
// moved beyond the layer's own box, they still take the pointer.
const hitLayerStyle = (style) => ({ ...style, overflow: 'visible' });

// The edge canvas painted for another view than the one shown (a pan
// running or ended and not committed) is shifted by the difference, at the
// same zoom (it is repainted for any other).
function followView(canvasEl, x, y, scale) {
  const E = g.QLMCanvasEdges;
  const el = canvasEl.querySelector('.qlm-edge-canvas');
  const at = el && E && typeof E.paintedViewOf === 'function' ? E.paintedViewOf(el) : null;
  if (at && at.scale === scale) setTransform(el, shiftOf(x - at.x, y - at.y));
}
const shiftOf = (dx, dy) => (dx || dy ? 'translate(' + dx + 'px, ' + dy + 'px)' : '');
// (an unchanged value is not written again: the element's style stays clean)
function setTransform(el, value) {
  if (el && el.style && el.style.transform !== value) el.style.transform = value;
}

// The grid alone (the pan layer carries the rest): shifted from the world's
// offset.
function applyGrid(canvasEl, x, y, scale, gridOpts, pan) {
  const grid = canvasEl.querySelector('.qlm-grid');
  const Grid = g.QLMCanvasGrid;
  if (!grid) return;
  const opts = { base: 22, dot: 1.4, color: 'rgba(120,128,140,0.55)', on: true, ...(gridOpts || {}) };
  const s = num(scale, 1) > 0 ? scale : 1;
  if (Grid && typeof Grid.panTo === 'function' && pan) {
    Grid.panTo(grid, num(x), num(y), num(pan.vx), num(pan.vy), s, opts);
    return;
  }
  if (Grid && typeof Grid.applyTo === 'function') {
    if (opts.on === false) { grid.style.display = 'none'; return; }
    grid.style.display = '';
    Grid.applyTo(grid, num(x), num(y), s, opts);
    return;
  }
  grid.style.backgroundSize = (28 * scale) + 'px ' + (28 * scale) + 'px';
  grid.style.backgroundPosition = num(x) + 'px ' + num(y) + 'px';
}

// Which kept cards are shown: those whose box meets the view widened by the
// culling margin (cullRectsOf), for the viewport (x, y, scale) and the canvas
// size. Cards out of it get the attribute data-off (not laid out, painted or
// hit tested); with `revealOnly` (a moving view) cards are only shown, never
// hidden, until the view stands still again; ids in `always` (the selection
// and what a gesture moves) stay shown; with `onlyNew` only the cards this
// function has not seen yet, those drawn for another object of their node
// and those of the ids in `changed` (a new height) are looked at (the view
// is that of the last full pass). With `limit` (a moving view) the cards
// that meet the view itself are all shown, and of those only in its margin
// at most `limit`, nearest to the view first: a pan brings a whole row or
// column of a grid into the margin at once, and showing it in one frame
// (style, layout, paint and layers of every card in it) made that frame the
// pan's longest; the rest follow in the next frames, before they reach the
// screen. Answers the cards just shown.
export function syncCardVisibility(world, nodeMap, size, viewport, { revealOnly = false, onlyNew = false, changed, widthOf, heightOf, always, limit } = {}) {
  const G = g.QLMCanvasGeometry;
  const shown = [];
  if (!world || !G) return shown;
  const rects = G.cullRectsOf(size, viewport);
  const bounded = revealOnly && rects && typeof limit === 'number' && limit >= 0;
  const onScreen = bounded ? viewRectsOf(rects).wide : null;
  const later = [];
  for (let el = world.firstElementChild; el; el = el.nextElementSibling) {
    // the node id, remembered on the element (a card's element belongs to
    // one node for its whole life)
    let id = el.__qlmNodeId;
    if (id === undefined) { id = el.getAttribute('data-node-id') || ''; el.__qlmNodeId = id; }
    if (!id) continue;
    const n = nodeMap && nodeMap.get(id);
    if (onlyNew && el.__qlmVisNode === n && !(changed && changed.has(id))) continue;
    el.__qlmVisNode = n;
    const off = el.hasAttribute('data-off');
    if (revealOnly && !off) continue;
    let vis = true;
    let away = 0;
    if (rects && n && !(always && always.has(id))) {
      const r = rects.wide;
      const w = typeof widthOf === 'function' ? widthOf(n) : num(n.w, 264);
      const h = typeof heightOf === 'function' ? heightOf(n) : num(n.h, 220);
      const nx = num(n.x); const ny = num(n.y);
      vis = nx < r.right && nx + w > r.left && ny < r.bottom && ny + h > r.top;
      // how far the card is from the view itself (0: it meets it)
      if (vis && onScreen) away = Math.max(0, onScreen.left - nx - w, nx - onScreen.right) + Math.max(0, onScreen.top - ny - h, ny - onScreen.bottom);
    }
    if (vis && off && away > 0) later.push({ el, away });
    else if (vis && off) { el.removeAttribute('data-off'); shown.push(el); } else if (!vis && !off) el.setAttribute('data-off', '');
  }
  if (later.length) {
    later.sort((a, b) => a.away - b.away);
    for (let i = 0; i < later.length && i < limit; i++) { later[i].el.removeAttribute('data-off'); shown.push(later[i].el); }
  }
  return shown;
}

// Text areas of cards just shown grow to their text now (they were not laid
// out while hidden), unless their height was found for the same text and
// width when the card was last in view.
function growShown(cards) {
  const TF = g.QLMTextField;
  if (!cards.length || !TF || typeof TF.scheduleAutoGrow !== 'function') return;
  const stale = typeof TF.needsGrow === 'function' ? TF.needsGrow : () => true;
  for (const el of cards) for (const ta of el.querySelectorAll('textarea.qlm-textarea')) if (stale(ta)) TF.scheduleAutoGrow(ta);
}

// Boards left by a switch whose worlds stay in the page, hidden, with their
// cards as last drawn: switching back to one shows it again without drawing
// its cards anew. At most KEPT_WORLDS of them (the board left last: going
// back and forth between two tabs), KEPT_CARDS cards together (a hidden
// world costs the memory of its cards; a 2,000-card board is left the old
// way, taken down a slice at a time).
export const KEPT_WORLDS = 1;
export const KEPT_CARDS = 800;

// The family's answer for a kept card, but never for a card a plugin draws:
// its renderer is handed the whole node list and may read any node's place.
function sameNodesOf(family, refs) {
  return (id, a, b) => {
    const T = g.QLMNodeTypes;
    const n = refs.nodeMap && refs.nodeMap.get(id);
    const entry = n && T && T.NODE_TYPES && typeof T.NODE_TYPES.get === 'function' ? T.NODE_TYPES.get(n.type) : null;
    if (entry && typeof entry.render === 'function') return a === b;
    return family.sameNodes(id, a, b);
  };
}

// keptWorldsOf(worlds, {keepable(key), max, maxCards}) → the set of keys
// of `worlds` ([{key, at, count}], `at` growing with the time the board was
// left) that stay: the most recently left ones that keepable allows, at
// most `max`, their cards together at most `maxCards`.
export function keptWorldsOf(worlds, { keepable, max = KEPT_WORLDS, maxCards = KEPT_CARDS } = {}) {
  const out = new Set();
  let cards = 0;
  const list = (Array.isArray(worlds) ? worlds : []).slice().sort((a, b) => num(b.at) - num(a.at));
  for (const w of list) {
    if (!w || out.size >= max) break;
    if (typeof keepable === 'function' && !keepable(w.key)) continue;
    const n = Math.max(0, num(w.count));
    if (cards + n > maxCards) continue;
    cards += n;
    out.add(w.key);
  }
  return out;
}

// Cards of a board left by a switch taken down per slice, and when: in the
// task after the next painted frame (or after a while when no frame comes,
// as in a hidden page).
const LEAVING_SLICE = 100;
function afterPaint(fn) {
  const F = g.QLMFrames;
  if (F) return F.afterPaint(fn);
  const t = setTimeout(fn, 16);
  return () => clearTimeout(t);
}

// fn in an idle moment (or after a while where there is none); answers a stop.
function afterIdle(fn) {
  const F = g.QLMFrames;
  if (F) return F.afterIdle(fn, { timeout: 1000, noIdle: 200 });
  const t = setTimeout(fn, 200);
  return () => clearTimeout(t);
}

// The name a board is listed under, or null when it is not listed (or in
// the trash).
function listedName(refs, key) {
  const list = refs && Array.isArray(refs.workspaces) ? refs.workspaces : null;
  const w = list ? list.find((x) => x && x.id === key) : null;
  return w && !w.deleted ? String(w.name == null ? '' : w.name) : null;
}

// Whether a left board's world may stay: its tab is open (it has a
// session), and it is still listed under the name it had when left.
function boardStillOpen(refs, key, name) {
  const st = refs && refs.sessionsStore;
  if (!st || typeof st.has !== 'function' || !st.has(key)) return false;
  return name !== null && listedName(refs, key) === name;
}

function sameEdgeProps(a, b) {
  for (const k of Object.keys(a)) if (a[k] !== b[k]) return false;
  return Object.keys(a).length === Object.keys(b).length;
}

// The minimap draws a block per node: drawn again only when the nodes, a
// height, the view or the canvas size changed (not for every card a render
// mounts). It follows a commit in a render of its own, after the one that
// shows the commit (its 2,000 blocks are not drawn in the release's task).
// The deferred node list is held by the minimap's own wrapper: held by the
// canvas, that later render drew the whole canvas again, its card list
// rebuilt and its 2,000 cards reconciled, for the minimap alone. The wrapper
// stays mounted while the minimap is not shown (`on`), so a board opened
// from an empty one draws its minimap in that later render too, not in the
// one that shows the board (a deferred value mounted anew is not deferred).
let MemoMinimap = null;
let DeferredMinimap = null;
function minimapComponent() {
  if (!MemoMinimap) {
    const V = g.QLMUICanvasView;
    MemoMinimap = React.memo(V.Minimap, (a, b) => a.nodes === b.nodes && a.measuredRev === b.measuredRev
      && a.measuredH === b.measuredH && a.canvasSize.w === b.canvasSize.w && a.canvasSize.h === b.canvasSize.h
      && a.viewport.x === b.viewport.x && a.viewport.y === b.viewport.y && a.viewport.scale === b.viewport.scale);
  }
  if (!DeferredMinimap) {
    const Memo = MemoMinimap;
    const later = typeof React.useDeferredValue === 'function' ? React.useDeferredValue : (v) => v;
    DeferredMinimap = function DeferredMinimap({ on, ...props }) {
      const nodes = later(props.nodes);
      return on && nodes.length ? React.createElement(Memo, { ...props, nodes }) : null;
    };
  }
  return DeferredMinimap;
}

let MemoEdgeCanvas = null;
function edgeCanvasComponent() {
  if (!MemoEdgeCanvas) {
    const E = g.QLMCanvasEdges;
    MemoEdgeCanvas = React.memo(E.EdgeCanvas, sameEdgeProps);
  }
  return MemoEdgeCanvas;
}

function BoardCanvas(props) {
  const R = React;
  const G = g.QLMCanvasGeometry;
  const N = g.QLMCanvasNodes;
  const P = g.QLMCanvasPointer;
  const View = g.QLMUICanvasView;
  const T = g.QLMNodeTypes;
  const live = R.useRef(props);
  live.current = props;
  const fallbackRefs = R.useRef(null);
  if (!props.refs && !fallbackRefs.current) fallbackRefs.current = {};
  const refs = props.refs || fallbackRefs.current;
  if (!refs.measuredH) refs.measuredH = {};
  if (!refs.edgePathCache) refs.edgePathCache = new Map();
  const geoRef = R.useRef(null);
  if (!geoRef.current) geoRef.current = geometryInstance();
  const geo = geoRef.current;
  const canvasRef = R.useRef(null);
  const svgRef = R.useRef(null);
  const worldRef = R.useRef(null);
  const mounterRef = R.useRef(null);
  // key/cards: the live board and its cards as last rendered; order: the
  // worlds' keys in page order (a world never moves: a moved element loses
  // its style); left: key → {cards, keep, at, name, dropping} of the hidden
  // worlds of boards left by a switch.
  const worldsRef = R.useRef({ key: null, cards: null, order: [], left: new Map(), at: 0, stop: null });
  const boxRef = R.useRef(null);
  // the board whose hit paths are drawn (ready) or wait for its first frame
  const hitGateRef = R.useRef({ key: null, ready: false, stop: null });

  const [, setTickState] = R.useState(0);
  const setTick = R.useCallback((f) => setTickState((t) => (typeof f === 'function' ? f(t) : t + 1)), []);
  const [conn, setConn] = R.useState(null);
  const [connTarget, setConnTargetState] = R.useState(null);
  const [edgeHover, setEdgeHover] = R.useState(null);
  const [hoverEdgeId, setHoverEdgeId] = R.useState(null);
  const [preview, setPreview] = R.useState(null);
  const [ownConnMenu, setOwnConnMenu] = R.useState(null);
  const connMenu = props.setConnMenu ? props.connMenu : ownConnMenu;
  const setConnMenu = props.setConnMenu || setOwnConnMenu;
  refs.connMenu = connMenu; // the paste reads it: no paste onto the board behind the open menu
  const [ownSize, setOwnSize] = R.useState({ w: 0, h: 0 });
  const [measuredRev, setMeasuredRev] = R.useState(0);
  // Until the element has been measured, the window's size stands in: an
  // unknown size would leave every card of a large board unculled.
  const given = props.canvasSize && props.canvasSize.w ? props.canvasSize : null;
  const canvasSize = given || (ownSize.w ? ownSize : windowSize());

  const nodes = Array.isArray(props.nodes) ? props.nodes : EMPTY_LIST;
  const edges = Array.isArray(props.edges) ? props.edges : EMPTY_LIST;
  const groups = Array.isArray(props.groups) ? props.groups : EMPTY_LIST;
  const viewport = props.viewport || { x: 40, y: 30, scale: 1 };
  const sel = Array.isArray(props.sel) ? props.sel : EMPTY_LIST;

  // Mirrors read by handlers and timers between renders.
  const nodeMap = R.useMemo(() => new Map(nodes.map((n) => [n.id, n])), [nodes]);
  const graph = R.useMemo(() => {
    const incomingByNode = new Map();
    for (const e of edges) {
      if (!e) continue;
      let l = incomingByNode.get(e.to);
      if (!l) { l = []; incomingByNode.set(e.to, l); }
      l.push(e);
    }
    return { incomingByNode, byId: nodeMap, edges, nodes };
  }, [nodes, edges, nodeMap]);
  // The main screen keeps refs' lists itself (its facade sets them at the
  // moment of a commit); a canvas without one mirrors its props.
  if (!props.refs) { refs.nodes = nodes; refs.edges = edges; refs.groups = groups; refs.viewport = viewport; }
  // The map looks up refs' own list: a render of older props (an urgent
  // render while a commit's transition waits) leaves the screen's newer map.
  if (refs.nodes === nodes) refs.nodeMap = nodeMap;
  refs.connTarget = connTarget;
  const measured = refs.measuredH;

  const hOf = R.useCallback((n) => geo.hOf(n, refs.measuredH), [geo]);
  const computeEdgePath = R.useCallback((edge) => {
    const r = refs;
    return geo.computeEdgePath(edge, r.graphIndex || graph, r.nodeMap, r.measuredH, r.edgePathCache);
  }, [geo]);
  refs.graphIndex = graph;

  // ------------------------------------------------------------ grid and viewport
  const readGrid = () => {
    const Grid = g.QLMCanvasGrid;
    refs.gridOpts = Grid && typeof Grid.gridOptionsOf === 'function' ? Grid.gridOptionsOf() : undefined;
  };
  if (!refs.gridOpts) readGrid();
  const applyViewportDom = R.useMemo(() => createViewportApplier(() => ({
    canvasEl: canvasRef.current, svgEl: svgRef.current, refs, gridOpts: refs.gridOpts,
  })), []);
  refs.applyViewportDom = applyViewportDom;
  const movingRef = R.useRef(null);
  if (!movingRef.current) movingRef.current = createMovingMark(typeof document !== 'undefined' ? document.documentElement : null);
  refs.markMoving = movingRef.current.mark;
  R.useEffect(() => () => movingRef.current.stop(), []);

  // The raw key that turns off the cards kept mounted (and drawing every
  // card for a pan), read once and again when another page of the site
  // writes it: a read on every render went through the storage layer at
  // each slice of cards mounted after a board's open.
  const panAllOffRef = R.useRef(null);
  if (panAllOffRef.current === null) panAllOffRef.current = rawFlag(PAN_ALL_OFF);
  R.useEffect(() => {
    if (typeof g.addEventListener !== 'function') return undefined;
    const onStorage = (e) => {
      if (e && e.key != null && e.key !== PAN_ALL_OFF) return;
      const v = rawFlag(PAN_ALL_OFF);
      if (v === panAllOffRef.current) return;
      panAllOffRef.current = v;
      setTick();
    };
    g.addEventListener('storage', onStorage);
    return () => g.removeEventListener('storage', onStorage);
  }, []);
  const panAllOff = panAllOffRef.current;
  refs.panAllOff = panAllOff;

  const boardKey = props.activeWsId || refs.historyWsId || '';
  // (the cards near the committed view are shown by the pass over the cards
  // after every render, below)
  R.useLayoutEffect(() => {
    if (refs.pan) return;
    const v = refs.viewportLive || viewport;
    applyViewportDom(num(v.x), num(v.y), num(v.scale, 1), { reveal: false });
  }, [viewport.x, viewport.y, viewport.scale, boardKey]);

  R.useEffect(() => {
    const again = () => {
      readGrid();
      const v = refs.viewportLive || live.current.viewport || viewport;
      applyViewportDom(num(v.x), num(v.y), num(v.scale, 1));
    };
    // The root's style changes often (the docks write their insets there):
    // the grid is read again only when what it depends on changed (the theme
    // class, the grid attribute, the grid's own properties set on the root) or
    // the appearance is announced. A style read after each change forced the
    // whole page's style at that moment.
    let key = gridKey();
    const onRoot = () => {
      const k = gridKey();
      if (k === key) return;
      key = k;
      again();
    };
    const onAppearance = () => { key = gridKey(); again(); };
    let mo = null;
    if (typeof MutationObserver === 'function') {
      mo = new MutationObserver(onRoot);
      mo.observe(document.documentElement, { attributes: true, attributeFilter: ['class', 'style', 'data-qlm-grid'] });
    }
    window.addEventListener('qlm:appearance', onAppearance);
    window.addEventListener('qlm:theme-change', onAppearance);
    return () => {
      if (mo) mo.disconnect();
      window.removeEventListener('qlm:appearance', onAppearance);
      window.removeEventListener('qlm:theme-change', onAppearance);
    };
  }, []);

  // ------------------------------------------------------------ canvas size
  R.useLayoutEffect(() => {
    const el = canvasRef.current;
    if (!el) return undefined;
    const report = () => {
      const w = el.clientWidth; const h = el.clientHeight;
      if (!w) return;
      const cur = refs.canvasSizeSeen || {};
      if (cur.w === w && cur.h === h) return;
      refs.canvasSizeSeen = { w, h };
      setOwnSize({ w, h });
      if (typeof live.current.setCanvasSize === 'function') live.current.setCanvasSize({ w, h });
    };
    report();
    if (typeof ResizeObserver === 'function') {
      const ro = new ResizeObserver(report);
      ro.observe(el);
      return () => ro.disconnect();
    }
    window.addEventListener('resize', report);
    return () => window.removeEventListener('resize', report);
  }, []);

  // ------------------------------------------------------------ box and wire
  const setBoxSel = R.useCallback((rect) => {
    const el = boxRef.current;
    if (!el) return;
    if (!rect) { if (el.style.display !== 'none') { paintBox(el, null); el.style.display = 'none'; } return; }
    if ((rect.w || rect.h) && refs.setGesture) { refs.setGesture('box', true); refs.markMoving(); }
    if (el.style.display === 'none') el.style.display = 'block';
    paintBox(el, rect, refs.canvasSizeSeen || live.current.canvasSize);
  }, []);
  const setConnTarget = R.useCallback((t) => { refs.connTarget = t; setConnTargetState(t); }, []);

  // ------------------------------------------------------------ group frames
  const groupMembersOf = R.useCallback((groupId) => {
    const gr = (refs.groups || []).find((x) => x && x.id === groupId);
    if (!gr || !Array.isArray(gr.memberIds)) return [];
    return gr.memberIds.map((id) => refs.nodeMap.get(id)).filter(Boolean);
  }, []);
  const applyGroupBoxVisual = R.useCallback((groupId, pad) => {
    const el = canvasRef.current && canvasRef.current.querySelector('.qlm-group[data-group-id="' + String(groupId).replace(/["\\]/g, '\\$&') + '"]');
    if (!el) return;
    const gr = (refs.groups || []).find((x) => x && x.id === groupId);
    const box = geo.groupBoxOf(groupMembersOf(groupId), (n) => geo.hOf(n, refs.measuredH), pad || (gr && gr.pad) || null);
    if (!box) return;
    el.style.left = box.x + 'px';
    el.style.top = box.y + 'px';
    el.style.width = box.w + 'px';
    el.style.height = box.h + 'px';
  }, [geo]);

  // ------------------------------------------------------------ card actions
  const updateNodeFallback = R.useCallback((id, patch) => {
    const p = live.current;
    if (!patch || typeof patch !== 'object') return;
    const list = (refs.nodes || []).map((n) => (n && n.id === id ? { ...n, data: { ...(n.data || {}), ...patch } } : n));
    if (typeof p.commitCanvas === 'function') p.commitCanvas(list);
    else if (p.store && typeof p.store.updateNodes === 'function') p.store.updateNodes(list);
    if (Object.keys(patch).some((k) => UNDO_KEYS.includes(k))) safe(p.pushHistoryDebounced);
  }, []);

  // Cards whose height changed since the last visibility pass (a card
  // mounted in an idle moment reports its height; only its own visibility
  // can change with it).
  const heightChanged = (id) => { (refs.visHeights || (refs.visHeights = new Set())).add(id); };
  const onMeasure = R.useCallback((id, h) => {
    const p = live.current;
    if (typeof p.nodeOnMeasure === 'function') {
      // The main screen keeps the heights; the edges are painted anew when
      // one it kept changed.
      const before = refs.measuredH ? refs.measuredH[id] : undefined;
      p.nodeOnMeasure(id, h);
      if (refs.measuredH && refs.measuredH[id] !== before) { heightChanged(id); setMeasuredRev((x) => x + 1); }
      return;
    }
    const m = refs.measuredH;
    const old = m[id];
    if (num(old) > 0 && Math.abs(old - h) < 2) return;
    m[id] = h;
    heightChanged(id);
    setMeasuredRev((x) => x + 1);
  }, []);

  // A running pan, node drag or box selection: the shield over the canvas
  // gets the class qlm-gesture (and qlm-gesture-<kind>), which lets it take
  // the pointer. The classes go on the shield, not on the canvas: a class
  // changed on the canvas made the engine look through every element of the
  // board for rules that might match anew, at the press and at the release.
  // Only a box selection marks the canvas too (it hides the cards' buttons).
  const gestureRef = R.useRef(new Set());
  const shieldRef = R.useRef(null);
  const setGesture = R.useCallback((kind, on) => {
    const set = gestureRef.current;
    if (!!on === set.has(kind)) return;
    if (on) set.add(kind); else set.delete(kind);
    const el = shieldRef.current;
    if (el) {
      el.classList.toggle('qlm-gesture-' + kind, !!on);
      el.classList.toggle('qlm-gesture', set.size > 0);
    }
    if (kind === 'box' && canvasRef.current) canvasRef.current.classList.toggle('qlm-gesture-box', !!on);
  }, []);

  refs.setGesture = setGesture;

  // Kept cards near the view are shown, the others hidden (data-off): after
  // every render for the committed view; while the view moves (a pan, a wheel
  // zoom) only shown, for the live view.
  const alwaysShown = () => {
    const set = new Set(Array.isArray(live.current.sel) ? live.current.sel : []);
    if (refs.drag && refs.drag.start) for (const id of refs.drag.start.keys()) set.add(id);
    if (refs.resize) set.add(refs.resize.nodeId);
    return set;
  };
  const sizeNow = () => refs.canvasSizeSeen || (live.current.canvasSize && live.current.canvasSize.w ? live.current.canvasSize : windowSize());
  refs.revealCards = (x, y, scale) => {
    if (!refs.cardsKept) return;
    refs.visKey = null; // cards shown for a moving view: the next pass looks at every card
    const shownNow = syncCardVisibility(worldRef.current, refs.nodeMap, sizeNow(), { x, y, scale }, {
      revealOnly: true, widthOf: T.nodeWidth, heightOf: (n) => geo.hOf(n, refs.measuredH), always: alwaysShown(), limit: REVEAL_SLICE,
    });
    growShown(shownNow);
    // cards not mounted yet that the moving view comes near
    if (mounterRef.current) mounterRef.current.update();
  };
  // The pass after a render. After the commit of a pan's end (refs.hideLater)
  // cards are only shown there; those the view left are hidden in an idle
  // moment after it: hiding them (their layout taken down) made the commit's
  // frame too long.
  const visPass = (v, { revealOnly = false } = {}) => {
    const world = worldRef.current;
    if (!world) return;
    if (!refs.cardsKept) {
      refs.visKey = null;
      for (const el of world.querySelectorAll('.qlm-node[data-off]')) el.removeAttribute('data-off');
      return;
    }
    const size = sizeNow();
    const always = alwaysShown();
    if (revealOnly) {
      refs.visKey = null;
      growShown(syncCardVisibility(world, refs.nodeMap, size, { x: num(v.x), y: num(v.y), scale: num(v.scale, 1) }, {
        revealOnly: true, widthOf: T.nodeWidth, heightOf: (n) => geo.hOf(n, refs.measuredH), always, limit: REVEAL_SLICE,
      }));
      return;
    }
    // A render that left the view as it was (a slice of cards mounted in an
    // idle moment, a commit of a drag) looks only at the cards it added or
    // whose node or height changed: a pass over every card of a 2,000-node
    // board after each such render was a large part of the tasks after a drag.
    const key = {
      world, x: num(v.x), y: num(v.y), scale: num(v.scale, 1), w: num(size.w), h: num(size.h),
      heights: refs.measuredH, always: [...always].join('\n'),
    };
    const last = refs.visKey;
    const same = !!last && Object.keys(key).every((k) => last[k] === key[k]);
    refs.visKey = key;
    const shownNow = syncCardVisibility(world, refs.nodeMap, size, { x: key.x, y: key.y, scale: key.scale }, {
      widthOf: T.nodeWidth, heightOf: (n) => geo.hOf(n, refs.measuredH), always, onlyNew: same, changed: refs.visHeights,
    });
    refs.visHeights = null;
    growShown(shownNow);
  };
  const hideTimer = R.useRef(null);
  R.useEffect(() => () => { if (hideTimer.current) hideTimer.current(); }, []);
  R.useLayoutEffect(() => {
    if (refs.pan) return;
    const v = refs.viewportLive || viewport;
    if (!refs.hideLater) { visPass(v); return; }
    refs.hideLater = false;
    visPass(v, { revealOnly: true });
    if (hideTimer.current) hideTimer.current();
    hideTimer.current = afterIdle(() => {
      hideTimer.current = null;
      if (refs.hitStale) setTick();
      if (refs.pan || refs.panBase || refs.visKey) return;
      visPass(refs.viewportLive || live.current.viewport || viewport);
    });
  });

  const pointerValues = {
    ...props,
    // The shield goes up at a gesture's first movement, not at its press: a
    // press and release without a move stay a click (a double click on a
    // title opens its editor).
    onPanState: (on) => { if (!on) setGesture('pan', false); },
    onDragState: (on) => { if (!on) setGesture('drag', false); },
    onDragFrame: () => {
      if (refs.drag && refs.drag.moved) { setGesture('drag', true); refs.markMoving(); }
      if (refs.plainOn) safe(refs.plainCardsDraw);
      safe(refs.placeFloatbar);
    },
    onBoxState: (on) => { if (!on) setGesture('box', false); },
    refs, hOf, canvasRef, canvasEl: canvasRef.current, sel, setTick, setBoxSel, applyViewportDom, applyGroupBoxVisual,
    groupMembersOf, computeEdgePath, setConn, setConnTarget, setEdgeHover, canvasSize,
    setSel: props.setSel, setSelEdge: props.setSelEdge, connMenu, setConnMenu,
    canConnect: (a, b) => !G.connectReasonIn(refs.graphIndex || graph, a, b, T.isImageProducer),
    connectReason: (a, b) => G.connectReasonIn(refs.graphIndex || graph, a, b, T.isImageProducer),
    inPortWorld: (n) => geo.inPortWorld(n, refs.measuredH),
    edgeEndpoints: (e) => geo.edgeEndpoints(e, refs.nodeMap, refs.measuredH),
    distToSeg: G.distToSeg,
    updateNode: props.updateNode || updateNodeFallback,
  };
  const pointer = P.useCanvasPointer(pointerValues);
  // what the screen calls to end a gesture in progress (an import that
  // replaces the board, a drop)
  refs.endGestures = pointer.restoreGesture;

  const actions = R.useRef(null);
  if (!actions.current) {
    const call = (name, ...a) => safe(live.current[name], ...a);
    actions.current = {
      onMeasure,
      onSelect: (id) => pointer.selectOnly(id),
      onDelete: (id) => call('deleteNodes', [id]),
      onDuplicate: (id) => call('duplicateNodes', [id]),
      onUpdate: (id, patch) => (live.current.updateNode || updateNodeFallback)(id, patch),
      onSnapshot: () => call('pushHistory'),
      onNotice: (text, kind) => {
        const p = live.current;
        if (typeof p.setNotice === 'function') p.setNotice({ text, type: kind === 'ok' ? 'ok' : 'err' });
        else if (typeof p.showToast === 'function') p.showToast(text, kind === 'ok' ? 'ok' : 'err');
      },
      onRun: (...a) => call('onRun', ...a),
      onRunLayer: (...a) => call('onRunLayer', ...a),
      onCancel: (...a) => call('onCancel', ...a),
      onRunOut: (...a) => call('onRunOut', ...a),
      onRunLlm: (...a) => call('onRunLlm', ...a),
      taskCountOf: (...a) => call('taskCountOf', ...a),
      onCopyRef: (...a) => call('onCopyRef', ...a),
      onPreview: (src, list, idx) => setPreview({ src, list, idx }),
      onInPortDown: (e, id) => pointer.inPortDown(e, id),
      onOutPortDown: (e, id, batchSrcId) => pointer.outPortDown(e, id, batchSrcId),
      onHeaderDown: (e, id) => pointer.headerDown(e, id),
      onBodyDown: (e, id) => pointer.bodyDown(e, id),
      onResizeStart: (e, id) => pointer.resizeStart(e, id),
      onZoomTo: (id) => call('zoomToNode', id),
    };
  }
  refs.setPreview = actions.current.onPreview;

  // ------------------------------------------------------------ cards
  const lodOn = !(props.config && props.config.canvas && props.config.canvas.lodLowZoom === false);
  refs.lodPlain = G.nextPlainMode(!!refs.lodPlain, num(viewport.scale, 1));
  const lodViewport = lodOn ? G.lodViewportOf(viewport, refs.lodPlain) : null;
  // Below the plain level of detail every card is painted on one canvas.
  const PC = g.QLMCanvasPlainCards;
  const plainOn = !!(lodOn && refs.lodPlain && PC);
  refs.plainOn = plainOn;
  const rects = G.cullRectsOf(canvasSize, viewport);
  const dragIds = refs.drag && refs.drag.start ? new Set(refs.drag.start.keys()) : null;
  const panAll = !!refs.pan && !!refs.panAll;
  // Every node is shown while a pan runs (unless the raw key says not to):
  // the cards stay mounted once drawn (kept, per board) and the rest are
  // mounted in idle moments, so the press of a pan has nothing to mount.
  const K = g.QLMCanvasCardKeep;
  const keepOn = !!K && !panAllOff;
  refs.cardsKept = keepOn;
  // The board a switch left: its world stays in the page, hidden and not
  // drawn again (its cards are the very elements of its last render). While
  // its tab stays open, the board is listed under its name and the bound
  // allows, it is kept: switching back shows it with its own card map, so
  // only cards whose node changed meanwhile are drawn again. Otherwise it is
  // taken down a slice of cards at a time once the new board's first frame
  // has been painted (unmounting its hundreds of cards in the switch's own
  // task held that frame back).
  const worlds = worldsRef.current;
  let keptMap = null;
  if (worlds.key !== boardKey) {
    const leftKey = worlds.key;
    if (leftKey !== null && worlds.cards && worlds.cards.length) {
      const keep = refs.cardKeep && refs.cardKeep.board === leftKey ? refs.cardKeep.map : null;
      worlds.left.set(leftKey, { cards: worlds.cards.slice(), keep, at: ++worlds.at, name: listedName(refs, leftKey), dropping: false });
    }
    const back = worlds.left.get(boardKey);
    worlds.left.delete(boardKey);
    if (back && !back.dropping && keepOn) keptMap = back.keep;
    worlds.key = boardKey;
  }
  if (!refs.cardKeep || refs.cardKeep.board !== boardKey || !keepOn) refs.cardKeep = { board: boardKey, map: keptMap || new Map() };
  const stay = keptWorldsOf([...worlds.left].filter(([, w]) => !w.dropping).map(([key, w]) => ({ key, at: w.at, count: w.cards.length })), {
    keepable: (key) => keepOn && boardStillOpen(refs, key, worlds.left.get(key).name),
  });
  for (const [key, w] of worlds.left) {
    if (w.dropping || stay.has(key)) continue;
    w.dropping = true;
    w.keep = null;
  }
  if (!worlds.order.includes(boardKey)) worlds.order.push(boardKey);
  if (worlds.order.length !== worlds.left.size + 1) worlds.order = worlds.order.filter((k) => k === boardKey || worlds.left.has(k));
  const derived = R.useMemo(() => props.nodeDerived || N.nodeDerivedOf(props.busy, props.progress, edges),
    [props.nodeDerived, props.busy, props.progress, edges]);
  const bsm = R.useMemo(() => props.batchSourcesMap || N.batchSourcesMapOf(nodes, edges), [props.batchSourcesMap, nodes, edges]);
  const cardValues = {
    nodes, edges, sel, measuredH: measured, lodViewport,
    cull: rects ? { rects, mountRects: keepOn ? viewRectsOf(rects) : null, drag: refs.drag, resize: refs.resize, pan: keepOn ? false : panAll } : null,
    widthOf: T.nodeWidth, heightOf: hOf, nodeDerived: derived, batchSourcesMap: bsm,
    config: props.config, connTarget, thumbRev: props.thumbRev, typesRev: props.typesRev,
    zooming: !!refs.zooming, dragIds, sizingId: refs.resize ? refs.resize.nodeId : null,
    generationConcurrency: props.generationConcurrency, actions: actions.current,
    keep: refs.cardKeep.map, keepOn, plain: plainOn,
  };
  const cards = N.buildNodeEls(cardValues);
  worlds.cards = cards;
  const shown = new Set();
  for (const c of cards) shown.add(c.key);
  // Hit paths are drawn for the edges of the cards in view (not of every
  // kept card): a pan moves the layer they sit in and takes no hit tests.
  const inView = cards.inView instanceof Set ? cards.inView : shown;

  // The idle-time mounting of the cards not drawn yet (and the catching up of
  // kept cards drawn with an older level of detail or older values), nearest
  // to the view first; during a pan, nearest to where the pan has moved it.
  const mountState = R.useRef(null);
  // the node lists that followed each other by moves alone: a kept card
  // drawn with an older one is not drawn again when the moves changed
  // nothing it shows
  const familyRef = R.useRef(null);
  if (!familyRef.current && K && typeof K.createListFamily === 'function') familyRef.current = K.createListFamily();
  if (familyRef.current) familyRef.current.note(nodes, edges);
  mountState.current = {
    active: keepOn && !plainOn && !props.hidden && props.loaded !== false && !refs.drag && !refs.resize,
    nodes, keep: refs.cardKeep.map, lodViewport, shared: N.sharedPropsOf ? N.sharedPropsOf(cardValues) : null,
    sameNodes: familyRef.current ? sameNodesOf(familyRef.current, refs) : null,
  };
  if (!mounterRef.current && K && typeof K.createCardMounter === 'function') {
    const modeOf = (st, n) => (st.lodViewport ? G.lodModeOf(st.lodViewport, n, T.nodeWidth) : '');
    mounterRef.current = K.createCardMounter({
      prepare: () => { if (familyRef.current) familyRef.current.settle(); },
      read: () => {
        const st = mountState.current;
        if (!st || !st.active || refs.box || refs.viewportLive) return { active: false };
        const p = refs.pan;
        const v = refs.viewport || live.current.viewport || { x: 0, y: 0, scale: 1 };
        const x = p ? p.vx + (p.mx - p.sx) : num(v.x); const y = p ? p.vy + (p.my - p.sy) : num(v.y);
        const s = num(v.scale, 1) > 0 ? num(v.scale, 1) : 1;
        const size = refs.canvasSizeSeen || windowSize();
        const hOfNode = (n) => geo.hOf(n, refs.measuredH);
        // The view (the live one while a pan runs) with the culling margin.
        const near = G.cullRectsOf(size, { x, y, scale: s });
        const inView = (n) => {
          if (!near) return true;
          const r = near.wide;
          const nx = num(n.x); const ny = num(n.y);
          return nx < r.right && nx + T.nodeWidth(n) > r.left && ny < r.bottom && ny + hOfNode(n) > r.top;
        };
        return {
          active: true, moving: !!p || movingRef.current.moving(), nodes: st.nodes, widthOf: T.nodeWidth, heightOf: hOfNode,
          center: { x: (num(size.w) / 2 - x) / s, y: (num(size.h) / 2 - y) / s },
          rankOf: (n) => {
            const r = K.rankOf(st.keep.get(n.id), n, { mode: modeOf(st, n), shared: st.shared, sameNodes: st.sameNodes });
            if (r < 0) return r;
            // While a pan runs only cards about to come into view are
            // mounted (any other change would cost the pan a frame); a kept
            // card's content catches up while it is in view.
            if (p) return r === 0 && inView(n) ? 0 : -1;
            return r >= 2 && !inView(n) ? -1 : r;
          },
        };
      },
      draw: (ids) => {
        const st = mountState.current;
        const byId = refs.nodeMap;
        for (const id of ids) {
          const n = byId && byId.get(id);
          if (!n) continue;
          const e = st.keep.get(id);
          st.keep.set(id, { mode: modeOf(st, n), props: e ? e.props : null, el: null });
        }
        const RD = g.ReactDOM;
        if (RD && typeof RD.flushSync === 'function') RD.flushSync(() => setTickState((t) => t + 1));
        else setTickState((t) => t + 1);
      },
    });
  }
  R.useEffect(() => { if (mounterRef.current) mounterRef.current.update(); });
  R.useEffect(() => () => { if (mounterRef.current) mounterRef.current.destroy(); }, []);
  R.useEffect(() => {
    const w = worldsRef.current;
    if (w.stop || ![...w.left.values()].some((l) => l.dropping)) return;
    w.stop = afterPaint(() => {
      w.stop = null;
      for (const [key, l] of w.left) {
        if (!l.dropping) continue;
        l.cards = l.cards.slice(0, Math.max(0, l.cards.length - LEAVING_SLICE));
        if (!l.cards.length) w.left.delete(key);
        break;
      }
      setTickState((t) => t + 1);
    });
  });
  R.useEffect(() => () => { const w = worldsRef.current; if (w.stop) w.stop(); w.stop = null; }, []);

  // ------------------------------------------------------------ edges
  const focusNodeId = sel.length === 1 ? sel[0] : null;
  const tempD = conn ? wirePathOf(conn, nodeMap.get(conn.from), refs.connFrom, geo, measured) : '';
  const onEdgeReady = R.useCallback((repaint) => { refs.edgeCanvasDraw = repaint; }, []);
  // the view on screen (the edge canvas is placed over it)
  const shownView = R.useCallback(() => applyViewportDom.shown(), []);
  const onPlainReady = R.useCallback((repaint) => {
    refs.plainCardsDraw = repaint ? (x, y, scale, moving) => (refs.plainOn ? repaint(x, y, scale, moving) : false) : null;
  }, []);
  const onEdgeHover = R.useCallback((id) => setHoverEdgeId(id), []);
  const onEdgeSelect = R.useCallback((id) => {
    safe(live.current.setSelEdge, id);
    safe(live.current.setSel, []);
  }, []);
  const onEdgeDelete = R.useCallback((id) => safe(live.current.deleteEdge, id), []);
  const EdgeCanvas = edgeCanvasComponent();
  const Minimap = minimapComponent();
  const EdgePath = View.EdgePath;
  // The commit of a pan's end keeps the hit paths it had (adding and
  // removing paths there re-layered the whole canvas in that frame); they
  // follow the view in the idle moment after it, with the cards it left.
  const hitIds = refs.hideLater && refs.hitIds ? refs.hitIds : inView;
  refs.hitStale = hitIds !== inView;
  refs.hitIds = hitIds;
  // A board shown (opened, switched to) draws its hit paths, invisible and
  // four SVG elements each, in the task after its first painted frame, not
  // in the task that shows it (hundreds of elements to style and lay out
  // before that frame); a press that comes before them draws them at once
  // and goes to the edge under it (hitsNow).
  const gate = hitGateRef.current;
  if (gate.key !== boardKey) {
    if (gate.stop) gate.stop();
    gate.stop = null;
    gate.key = boardKey;
    gate.ready = false;
  }
  const edgePaths = [];
  if (gate.ready) for (const e of edges) {
    if (!e || !(hitIds.has(e.from) || hitIds.has(e.to))) continue;
    const src = nodeMap.get(e.from); const dst = nodeMap.get(e.to);
    if (!src || !dst) continue;
    edgePaths.push(
      <EdgePath key={e.id} ed={e} src={src} dst={dst} sh={hOf(src)} th={hOf(dst)} graph={graph} nodeMap={nodeMap}
        measuredH={measured} pathCache={refs.edgePathCache} focusNodeId={focusNodeId} selEdge={props.selEdge}
        edgeHover={edgeHover} visual={false} onHover={onEdgeHover} onSelect={onEdgeSelect} onDelete={onEdgeDelete} />,
    );
  }

  R.useEffect(() => {
    const gt = hitGateRef.current;
    if (gt.ready || gt.stop) return;
    gt.stop = afterPaint(() => { gt.stop = null; gt.ready = true; setTickState((t) => t + 1); });
  });
  R.useEffect(() => () => { const gt = hitGateRef.current; if (gt.stop) gt.stop(); gt.stop = null; }, []);
  // A press on the board before its hit paths are drawn: they are drawn at
  // once, and a press on an edge selects it as its hit path would have.
  const hitsNow = (e) => {
    const gt = hitGateRef.current;
    if (gt.ready) return false;
    if (gt.stop) gt.stop();
    gt.stop = null;
    gt.ready = true;
    const RD = g.ReactDOM;
    if (RD && typeof RD.flushSync === 'function') RD.flushSync(() => setTickState((t) => t + 1));
    else return false;
    const doc = typeof document !== 'undefined' ? document : null;
    const under = doc && typeof doc.elementFromPoint === 'function' ? doc.elementFromPoint(e.clientX, e.clientY) : null;
    const edgeEl = under && typeof under.closest === 'function' ? under.closest('[data-edge-id]') : null;
    if (!edgeEl || !canvasRef.current || !canvasRef.current.contains(edgeEl)) return false;
    e.stopPropagation();
    onEdgeSelect(edgeEl.getAttribute('data-edge-id'));
    return true;
  };

  // ------------------------------------------------------------ the canvas element's own presses
  // The painted card under a client point (plain level of detail), or null.
  const plainHit = (e) => {
    if (!refs.plainOn || !PC || !canvasRef.current) return null;
    const rect = canvasRef.current.getBoundingClientRect();
    const w = G.clientToWorld(e.clientX, e.clientY, rect, refs.viewportLive || refs.viewport || viewport);
    return PC.plainHitOf(refs.nodes || nodes, w, T.nodeWidth, (n) => geo.hOf(n, refs.measuredH));
  };
  const onPointerDown = (e) => {
    if (e.button !== 1 && e.target && typeof e.target.closest === 'function'
      && e.target.closest('.qlm-node, .qlm-toolbar, .qlm-minimap, .qlm-group, .qlm-floatbar, .qlm-imgpreview, [data-edge-id]')) return;
    if (e.button === 0 && hitsNow(e)) return;
    // a press on a painted card does what a press on the card's body does
    const hit = e.button === 0 ? plainHit(e) : null;
    if (hit) { pointer.bodyDown(e, hit.id); return; }
    pointer.canvasDown(e);
  };
  // A double click on a painted card zooms to it.
  const onDoubleClick = (e) => {
    const hit = plainHit(e);
    if (hit) safe(live.current.zoomToNode, hit.id);
  };
  const onContextMenu = (e) => {
    e.preventDefault();
    const p = live.current;
    const card = e.target && typeof e.target.closest === 'function' ? e.target.closest('[data-node-id]') : null;
    const painted = card ? null : plainHit(e);
    const targetId = card ? card.getAttribute('data-node-id') : painted ? painted.id : null;
    const rect = canvasRef.current.getBoundingClientRect();
    const w = G.clientToWorld(e.clientX, e.clientY, rect, refs.viewportLive || refs.viewport);
    if (targetId && !sel.includes(targetId)) safe(p.setSel, [targetId]);
    safe(p.setCtxMenu, { x: e.clientX, y: e.clientY, wx: w.x, wy: w.y, targetId });
  };

  const zoomBy = (dir) => safe(props.setViewport, G.zoomStep(refs.viewportLive || viewport, dir, canvasSize.w, canvasSize.h));
  const onJump = (wx, wy) => {
    const s = num((refs.viewportLive || viewport).scale, 1);
    const W = canvasSize.w || 800; const H = canvasSize.h || 600;
    safe(props.setViewport, { x: W / 2 - wx * s, y: H / 2 - wy * s, scale: s });
  };
  const onTool = (t) => {
    if (refs.pan) pointer.restoreGesture();
    safe(props.setTool, t);
  };

  const cls = ['qlm-canvas'];
  if (props.hidden) cls.push('qlm-canvas-hidden');
  if (conn) cls.push('qlm-connecting');
  if (dragIds && dragIds.size) cls.push('qlm-dragging');
  if (props.tool === 'pan') cls.push('qlm-tool-pan');
  // set directly when a gesture starts or ends; kept here through renders
  if (gestureRef.current.has('box')) cls.push('qlm-gesture-box');
  const shieldCls = ['qlm-gesture-shield'];
  for (const k of gestureRef.current) shieldCls.push('qlm-gesture-' + k);
  if (gestureRef.current.size) shieldCls.push('qlm-gesture');
  const api = { refs, pointer, applyGroupBoxVisual, groupMembersOf, hOf, geo, viewport, canvasSize, shown };
  const previewState = preview;
  const closePreview = () => setPreview(null);
  const layerProps = G.edgeLayerProps(canvasSize);
  const CM = g.QLMUIConnectMenu;

  return (
    <div ref={canvasRef} className={cls.join(' ')} onPointerDown={onPointerDown} onContextMenu={onContextMenu} onDoubleClick={onDoubleClick}
      onMouseDown={(e) => { if (e.button === 1) e.preventDefault(); }}>
      <div className="qlm-grid" />
      <canvas ref={boxRef} className="qlm-boxsel" style={{ display: 'none' }} aria-hidden="true" />
      {/* below the pan layer, not in it: a composited canvas inside it
          put every card painted after it on layers of their own */}
      <EdgeCanvas edges={edges} graph={graph} nodeMap={nodeMap} measuredH={measured} measuredRev={measuredRev}
        pathCache={refs.edgePathCache} computeEdgePath={geo.computeEdgePath} viewport={viewport} selEdge={props.selEdge}
        focusNodeId={focusNodeId} edgeHover={edgeHover} hoverEdgeId={hoverEdgeId} tempD={tempD} connTarget={connTarget}
        width={canvasSize.w} height={canvasSize.h} widthOf={T.nodeWidth} heightOf={hOf} onReady={onEdgeReady} shownOf={shownView} />
      <div className="qlm-pan-layer">
        <svg ref={svgRef} className="qlm-edges" width={layerProps.width} height={layerProps.height} viewBox={layerProps.viewBox} style={hitLayerStyle(layerProps.style)}>
          <g className="qlm-edge-world">{edgePaths}</g>
        </svg>
        {/* one world per board, in a fixed order: a board left is hidden
            in place, and dropped in one piece */}
        {worlds.order.map((key) => {
          if (key === boardKey) {
            return (
              <div key={key} ref={worldRef} className="qlm-world" data-plain={plainOn ? '' : undefined}>
                <div className="qlm-world-span" aria-hidden="true" />
                {typeof props.renderFrames === 'function' ? props.renderFrames(api) : null}
                {cards}
              </div>
            );
          }
          const w = worlds.left.get(key);
          if (!w) return null;
          // a kept world keeps its style and layout while hidden (the style
          // sheet hides it with content-visibility where the engine has it);
          // one being taken down is simply not displayed
          return (
            <div key={key} className="qlm-world-left" data-qlm-kept={w.dropping ? undefined : ''}
              style={w.dropping ? { display: 'none' } : undefined} aria-hidden="true">
              <div className="qlm-world-span" aria-hidden="true" />{null}{w.cards}
            </div>
          );
        })}
      </div>
      {PC ? (
        <PC.PlainCards active={plainOn} nodes={nodes} viewport={refs.viewportLive || viewport} sel={sel} measuredRev={measuredRev}
          widthOf={T.nodeWidth} heightOf={hOf} width={canvasSize.w} height={canvasSize.h} onReady={onPlainReady} />
      ) : null}
      {typeof props.renderOverlay === 'function' ? props.renderOverlay(api) : null}
      <div className="qlm-toolbar-wrap">
        <View.ToolbarBottom onAdd={props.addNode} onAddPlugin={props.addPluginNode} pluginVariants={props.pluginVariants}
          onFitView={props.fitView} onZoom={zoomBy} tool={props.tool} onTool={onTool} />
      </div>
      <Minimap on={props.loaded !== false && nodes.length > 0} nodes={nodes} viewport={viewport} canvasSize={canvasSize} measuredH={measured}
        measuredRev={measuredRev} onJump={onJump} />
      {!props.setConnMenu && connMenu && CM && typeof CM.ConnectMenu === 'function' ? (
        <CM.ConnectMenu pending={connMenu} onClose={() => setOwnConnMenu(null)} onPick={(type) => {
          setOwnConnMenu(null);
          const p = live.current;
          CM.pick({ refs, commitCanvas: p.commitCanvas, pushHistory: p.pushHistory, setSel: p.setSel, saveNow: p.saveNow, uid: T.uid, cloneNodeDefaults: T.cloneNodeDefaults }, connMenu, type);
        }} />
      ) : null}
      {previewState && (previewState.src || (previewState.list && previewState.list.length)) ? (
        <View.ImagePreview list={previewState.list} src={previewState.src} idx={previewState.idx} onClose={closePreview}
          onFlash={(text) => actions.current.onNotice(text, /^复制失败/.test(text) ? 'err' : 'ok')} />
      ) : null}
      <div ref={shieldRef} className={shieldCls.join(' ')} aria-hidden="true" />
    </div>
  );
}

// The canvas as the main screen draws it: its app record (live record,
// facade, saving, history, runs, node operations) and its view state become
// the canvas's values. Every action is looked up on the app record when used.
function cardActionsOf(app) {
  const call = (name) => (...a) => (typeof app[name] === 'function' ? app[name](...a) : undefined);
  return {
    onRun: (id, taskId) => call('runNode')(id, taskId),
    onRunLayer: call('runLayerNode'),
    onRunLlm: call('runLLM'),
    onCancel: call('cancelRun'),
    onRunOut: call('runOut'),
    onCopyRef: call('addRefFromUrl'),
    taskCountOf: call('taskCountOf'),
  };
}

// The screen's view store (app.viewStore) when it has one: the canvas
// follows it by itself, so a view committed at the end of a pan redraws the
// canvas and what it draws, not the screen around it. The view is held as
// state: its update joins the others of the same moment in one render (a
// board opened sets its nodes and its view together).
const NO_VIEWS = { subscribe: () => () => {}, get: () => null };

export function useViewOf(views, pick = (v) => v) {
  const [value, setValue] = React.useState(() => pick(views.get()));
  React.useEffect(() => {
    setValue(pick(views.get()));
    return views.subscribe((v) => setValue(pick(v)));
  }, [views]);
  return value;
}

function CanvasView(view) {
  const v = view || {};
  const app = v.app || {};
  const actions = React.useMemo(() => cardActionsOf(app), []);
  const views = app.viewStore && typeof app.viewStore.subscribe === 'function' ? app.viewStore : NO_VIEWS;
  const viewport = useViewOf(views);
  const { app: _app, sel, ...rest } = v;
  const values = {
    ...app, ...actions, ...rest,
    sel: Array.isArray(sel) ? sel : [],
    refs: app.refs, store: app.CanvasStore, hidden: !!v.hidden,
  };
  if (viewport) values.viewport = viewport;
  return React.createElement(BoardCanvas, values);
}

const QLMBoardCanvas = { BoardCanvas, CanvasView, createViewportApplier, createMovingMark, wirePathOf, useViewOf };

g.QLMBoardCanvas = QLMBoardCanvas;
if (g.QLMUICanvasView) g.QLMUICanvasView.CanvasView = CanvasView;
export { QLMBoardCanvas, BoardCanvas, CanvasView };
