// Edges painted on one 2D canvas: hundreds of edges cost one element. The
// vector layer above it (QLMUICanvasView's EdgePath) exists only for hit
// testing. The canvas repaints in the frame after a render of its component
// (once, however many renders) and at once through the repaint function it
// hands out, so a viewport that moves without a render (wheel zoom, the end
// of a pan) repaints without React. Only the edges that cross the canvas
// are painted (given the props width and height, the canvas's size, and
// widthOf and heightOf of a node, edges far out of view are left out before
// their paths are made). Given shownOf() (the view on screen), a canvas
// painted for another view at the same zoom is shifted by the difference in
// the same step as its painting, so what it shows and where it sits always
// belong together; paintedViewOf(canvas) tells the view it was painted for
// (a view moved without a repaint shifts it by the same rule). A backing
// store sized anew is painted again, the same picture, in WARM_FRAMES
// frames in a row after an idle moment (see paint and warmStep below): the
// engine makes a canvas's compositor buffers when a frame first needs them,
// so they are made while nothing waits, not in a board's first frames.
//
// Globals: QLMCanvasEdges {EdgeCanvas, draw, sizeCanvas, wirePath, edgeStyleOf,
// readEdgeColors, edgeColorsKnown, paintedViewOf}.
// Reads at call time: QLMFrames (afterIdle).

const DEFAULT_COLORS = { w: 1.4, edge: '#8b95a5', hot: '#6b7280', warn: '#e0a030', err: '#e05252' };
const PARSED_MAX = 6000;

function num(v, fallback = 0) {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

// ---------------------------------------------------------------- colours

// rootKey → colours, one entry per theme and appearance seen (switching
// back to a theme reads nothing).
const colorCache = new Map();
const COLOR_THEMES_MAX = 8;
let watching = false;

const COLOR_PROPS = ['--qlm-edge-w', '--qlm-edge', '--qlm-edge-hot', '--qlm-warn', '--qlm-err'];

// What the edge colours depend on and can be read without a style pass: the
// root's classes (the dark theme) and the colours set on the root itself (the
// appearance). Anything else changing on the root (docks, views, grid
// attributes) leaves the colours alone.
function rootKey() {
  try {
    const root = document.documentElement;
    let k = String(root.className || '');
    const st = root.style;
    if (st && typeof st.getPropertyValue === 'function') for (const p of COLOR_PROPS) k += '|' + st.getPropertyValue(p);
    return k;
  } catch { return ''; }
}

function watchTheme() {
  if (watching || typeof window === 'undefined' || typeof window.addEventListener !== 'function') return;
  watching = true;
  const clear = () => { colorCache.clear(); };
  window.addEventListener('qlm:appearance', clear);
  window.addEventListener('qlm:theme-change', clear);
}

// Whether the colours of the root as it is now are known (reading them
// needs no style).
export function edgeColorsKnown() {
  return colorCache.has(rootKey());
}

// Edge colours and width from the root's custom properties; read once per
// theme and again only when the appearance changes (the announced events, or
// a new theme class or root colour): a style read after every change of the
// page made a board switch repaint its edges for tens of milliseconds.
export function readEdgeColors() {
  const key = rootKey();
  const known = colorCache.get(key);
  if (known) return known;
  const out = { ...DEFAULT_COLORS };
  try {
    const cs = getComputedStyle(document.documentElement);
    const prop = (name) => String(cs.getPropertyValue(name) || '').trim();
    const w = parseFloat(prop('--qlm-edge-w'));
    if (Number.isFinite(w) && w > 0) out.w = w;
    out.edge = prop('--qlm-edge') || out.edge;
    out.hot = prop('--qlm-edge-hot') || out.hot;
    out.warn = prop('--qlm-warn') || out.warn;
    out.err = prop('--qlm-err') || out.err;
  } catch { /* defaults */ }
  watchTheme();
  if (colorCache.size >= COLOR_THEMES_MAX) colorCache.clear();
  colorCache.set(key, out);
  return out;
}

// ---------------------------------------------------------------- paths

// The wire's curve, the same shape as an edge's.
export function wirePath(x1, y1, x2, y2) {
  const c = Math.max(40, (x2 - x1) / 2);
  return 'M ' + x1 + ' ' + y1 + ' C ' + (x1 + c) + ' ' + y1 + ', ' + (x2 - c) + ' ' + y2 + ', ' + x2 + ' ' + y2;
}

// Paths are cached texts; their eight numbers are parsed once per text.
const parsed = new Map();
function numbersOf(d) {
  let p = parsed.get(d);
  if (p) return p;
  const parts = String(d).replace(/,/g, ' ').split(/\s+/);
  const out = [];
  for (const s of parts) {
    if (s === 'M' || s === 'C' || s === '') continue;
    out.push(parseFloat(s));
  }
  p = out.length === 8 && out.every(Number.isFinite) ? out : null;
  if (parsed.size >= PARSED_MAX) parsed.clear();
  parsed.set(d, p);
  return p;
}

function addCurve(ctx, p) {
  ctx.moveTo(p[0], p[1]);
  ctx.bezierCurveTo(p[2], p[3], p[4], p[5], p[6], p[7]);
}

// How one edge is drawn: {kind: 'normal'|'hot'|'warn'|'err', dashed}.
export function edgeStyleOf(edge, props) {
  const p = props || {};
  const hover = p.edgeHover || null;
  const id = edge.id;
  const dashed = !!hover && ((hover.mode === 'insert' && hover.edgeId === id)
    || (hover.mode === 'detach' && Array.isArray(hover.edgeIds) && hover.edgeIds.includes(id)));
  if (p.selEdge && p.selEdge === id) return { kind: 'warn', dashed };
  if (hover && hover.mode === 'detach' && Array.isArray(hover.edgeIds) && hover.edgeIds.includes(id)) return { kind: 'err', dashed };
  const focus = p.focusNodeId;
  if ((focus && (edge.from === focus || edge.to === focus)) || (p.hoverEdgeId && p.hoverEdgeId === id)
    || (hover && hover.mode === 'insert' && hover.edgeId === id)) return { kind: 'hot', dashed };
  return { kind: 'normal', dashed: false };
}

// ---------------------------------------------------------------- painting

function pixelRatio() {
  const r = typeof window !== 'undefined' ? num(window.devicePixelRatio, 1) : 1;
  return Math.min(2, Math.max(1, r));
}

// sizeCanvas(canvas, {width, height}) → {ctx, ratio, cw, ch, bw, bh}, or null
// when the element has no 2D context: its backing store sized to the given
// size (the size the canvas is known to have; reading it from the element
// would lay the page out in the middle of a change) at the pixel ratio.
export function sizeCanvas(canvas, props) {
  if (!canvas || typeof canvas.getContext !== 'function') return null;
  const p = props || {};
  const ratio = pixelRatio();
  const cw = Math.max(1, Math.round(num(p.width, 0) || num(canvas.clientWidth, 0) || 1));
  const ch = Math.max(1, Math.round(num(p.height, 0) || num(canvas.clientHeight, 0) || 1));
  const bw = Math.round(cw * ratio);
  const bh = Math.round(ch * ratio);
  if (canvas.width !== bw || canvas.height !== bh) sizedAnew.add(canvas);
  if (canvas.width !== bw) canvas.width = bw;
  if (canvas.height !== bh) canvas.height = bh;
  let ctx = null;
  try { ctx = canvas.getContext('2d'); } catch { ctx = null; }
  return ctx ? { ctx, ratio, cw, ch, bw, bh } : null;
}

// Canvases whose backing store sizeCanvas made anew, until asked.
const sizedAnew = new WeakSet();
export function takeSizedAnew(canvas) {
  if (!canvas || !sizedAnew.has(canvas)) return false;
  sizedAnew.delete(canvas);
  return true;
}

const painted = new WeakMap();
export function paintedViewOf(canvas) { return (canvas && painted.get(canvas)) || null; }

function placeOver(canvas, v, scale, shown) {
  painted.set(canvas, { x: num(v.x), y: num(v.y), scale });
  if (!canvas.style) return;
  const same = shown && shown.scale === scale;
  const dx = same ? num(shown.x) - num(v.x) : 0;
  const dy = same ? num(shown.y) - num(v.y) : 0;
  const t = dx || dy ? 'translate(' + dx + 'px, ' + dy + 'px)' : '';
  if (canvas.style.transform !== t) canvas.style.transform = t;
}

// Paints every edge (and the wire being drawn) for the viewport in props.
export function draw(canvas, props) {
  const sized = sizeCanvas(canvas, props);
  if (!sized) return false;
  const p = props || {};
  const { ctx, ratio, cw, ch, bw, bh } = sized;
  const v = p.viewport || {};
  const scale = num(v.scale, 1) > 0 ? v.scale : 1;
  placeOver(canvas, v, scale, typeof p.shownOf === 'function' ? p.shownOf() : null);
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, bw, bh);
  ctx.setTransform(ratio * scale, 0, 0, ratio * scale, num(v.x) * ratio, num(v.y) * ratio);
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  const colors = readEdgeColors();
  const wide = Math.max(2.2, colors.w * 1.6);
  const dash = [6 / scale, 4 / scale];
  const compute = p.computeEdgePath;
  const edges = Array.isArray(p.edges) ? p.edges : [];
  const special = [];
  // Only curves that cross the canvas are stroked (a curve lies within the
  // box of its four points).
  const vl = -num(v.x) / scale; const vt = -num(v.y) / scale;
  const vr = (cw - num(v.x)) / scale; const vb = (ch - num(v.y)) / scale;
  const outside = (n) => Math.max(n[0], n[2], n[4], n[6]) < vl || Math.min(n[0], n[2], n[4], n[6]) > vr
    || Math.max(n[1], n[3], n[5], n[7]) < vt || Math.min(n[1], n[3], n[5], n[7]) > vb;
  // Before its path is even made: an edge whose two cards lie together on
  // one side of the canvas (the curve stays within their boxes, widened by
  // its control offset) is left out.
  const byId = p.nodeMap;
  const wOf = typeof p.widthOf === 'function' ? p.widthOf : null;
  const hOf = typeof p.heightOf === 'function' ? p.heightOf : null;
  const far = (e) => {
    if (!byId || !wOf || !hOf || typeof byId.get !== 'function') return false;
    const a = byId.get(e.from); const b = byId.get(e.to);
    if (!a || !b) return false;
    const ax = num(a.x); const bx = num(b.x); const ay = num(a.y); const by = num(b.y);
    const reach = 40 + Math.abs((bx - ax - wOf(a)) / 2);
    const left = Math.min(ax, bx) - reach; const right = Math.max(ax + wOf(a), bx + wOf(b)) + reach;
    // a prompt's input port sits at least 46 px down, even on a shorter card
    const top = Math.min(ay, by); const bottom = Math.max(ay + hOf(a), by + Math.max(46, hOf(b)));
    return right < vl || left > vr || bottom < vt || top > vb;
  };
  // Every plain edge goes into one path and one stroke.
  ctx.beginPath();
  let plain = 0;
  for (const e of edges) {
    if (!e || far(e)) continue;
    let d = null;
    try { d = typeof compute === 'function' ? compute(e, p.graph, p.nodeMap, p.measuredH, p.pathCache) : null; } catch { d = null; }
    if (!d) continue;
    const nums = numbersOf(d);
    if (!nums || outside(nums)) continue;
    const st = edgeStyleOf(e, p);
    if (st.kind === 'normal') { addCurve(ctx, nums); plain++; } else special.push([nums, st]);
  }
  if (plain) {
    ctx.setLineDash([]);
    ctx.strokeStyle = colors.edge;
    ctx.lineWidth = colors.w;
    ctx.stroke();
  }
  for (const [nums, st] of special) {
    ctx.beginPath();
    addCurve(ctx, nums);
    ctx.setLineDash(st.dashed ? dash : []);
    ctx.strokeStyle = colors[st.kind] || colors.hot;
    ctx.lineWidth = wide;
    ctx.stroke();
  }
  if (p.tempD) {
    const nums = numbersOf(p.tempD);
    if (nums) {
      ctx.beginPath();
      addCurve(ctx, nums);
      ctx.setLineDash(dash);
      ctx.strokeStyle = p.connTarget && p.connTarget.valid === false ? colors.err : colors.hot;
      ctx.lineWidth = Math.max(2, colors.w);
      ctx.stroke();
    }
  }
  ctx.setLineDash([]);
  return true;
}

// ---------------------------------------------------------------- component

// The engine hands a canvas's picture to the compositor in buffers of the
// canvas's size, one per frame still in flight, made the first time a frame
// needs one: a new backing store has one, and each of the next two frames
// that came quickly after each other (the frames of a board being opened)
// made one more, 25-50 ms each in that frame's commit at 1548 x 922 without
// a GPU. Painting the same picture again in frames in a row, in an idle
// moment after the store is sized (on the home screen, before any board is
// opened), makes them there; the board's frames reuse them.
export const WARM_FRAMES = 3;

function afterIdle(fn) {
  const F = globalThis.QLMFrames;
  if (F && typeof F.afterIdle === 'function') return F.afterIdle(fn, { timeout: 1000, noIdle: 200 });
  const t = setTimeout(fn, 200);
  return () => clearTimeout(t);
}

function EdgeCanvas(props) {
  const R = React;
  const ref = R.useRef(null);
  const live = R.useRef(props);
  live.current = props;
  // One paint per frame however many renders the frame had (a board that
  // mounts reports hundreds of card heights); the frame's paint shows it.
  const frame = R.useRef(0);
  // the viewport of a repaint handed to the frame (see repaint below)
  const frameVp = R.useRef(null);
  // the props of the last paint (a repaint's viewport in them): the picture
  // on screen, painted again as it is to warm the store up
  const lastPaint = R.useRef(null);
  const warm = R.useRef({ stop: null, frame: 0, left: 0 });
  const raf = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (f) => setTimeout(f, 16);
  const stopWarm = () => {
    const w = warm.current;
    if (w.stop) w.stop();
    if (w.frame && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(w.frame);
    w.stop = null; w.frame = 0; w.left = 0;
  };
  const warmStep = () => {
    const w = warm.current;
    w.frame = raf(() => {
      w.frame = 0;
      if (ref.current && lastPaint.current) draw(ref.current, lastPaint.current);
      if (--w.left > 0) warmStep();
    });
  };
  const paint = (p) => {
    const ok = draw(ref.current, p);
    if (ok) lastPaint.current = p;
    if (ok && takeSizedAnew(ref.current)) {
      stopWarm();
      warm.current.stop = afterIdle(() => { warm.current.stop = null; warm.current.left = WARM_FRAMES; warmStep(); });
    }
    return ok;
  };
  const inFrame = () => {
    if (frame.current) return;
    frame.current = raf(() => {
      frame.current = 0;
      const vp = frameVp.current;
      frameVp.current = null;
      paint(vp ? { ...live.current, viewport: vp } : live.current);
    });
  };
  R.useLayoutEffect(() => {
    frameVp.current = null;
    inFrame();
  });
  R.useEffect(() => () => {
    if (frame.current && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame.current);
    frame.current = 0;
    stopWarm();
  }, []);
  const onReady = props.onReady;
  R.useEffect(() => {
    if (typeof onReady !== 'function') return undefined;
    const repaint = (x, y, scale) => {
      const cur = live.current || {};
      const base = cur.viewport || {};
      const vp = { x: num(x, num(base.x)), y: num(y, num(base.y)), scale: num(scale, num(base.scale, 1)) };
      // Colours not read yet for this theme (a board opened, a theme
      // changed) are not read here, in the middle of a change: the read
      // would compute the style of the whole page, a pass of its own over
      // thousands of new cards before the frame computes it again. The
      // frame's paint, before that frame is shown, reads them instead.
      if (!edgeColorsKnown()) {
        if (!ref.current) return false;
        frameVp.current = vp;
        inFrame();
        return true;
      }
      if (frame.current && typeof cancelAnimationFrame === 'function') { cancelAnimationFrame(frame.current); frame.current = 0; }
      frameVp.current = null;
      return paint({ ...cur, viewport: vp });
    };
    onReady(repaint);
    return () => onReady(null);
  }, [onReady]);
  return R.createElement('canvas', { ref, className: 'qlm-edge-canvas', 'aria-hidden': 'true' });
}

const QLMCanvasEdges = Object.freeze({ EdgeCanvas, draw, sizeCanvas, wirePath, edgeStyleOf, readEdgeColors, edgeColorsKnown, paintedViewOf });

globalThis.QLMCanvasEdges = QLMCanvasEdges;
export { QLMCanvasEdges, EdgeCanvas };
