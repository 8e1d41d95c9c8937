// The cards at the plain level of detail, painted as rectangles on one 2D
// canvas. Below that zoom a card is a few pixels wide and shows nothing but
// its box, its type colour and its selection; as DOM elements, 2,000 of them
// made every frame of a pan walk 2,000 cards' paint, and every change of the
// page re-layer them. The DOM cards stay mounted but are not drawn (the
// world's attribute data-plain) and come back as they were when the zoom
// rises again. Presses on a painted card find it here (plainHitOf).
//
// Globals: QLMCanvasPlainCards {PlainCards, drawPlainCards, plainHitOf,
// readPlainColors, shiftCovers, PAN_PAD}. Reads at call time: QLMNodeTypes (widths, type colours),
// QLMCanvasEdges (sizeCanvas).

const g = globalThis;
const HEAD_H = 28;
const TOP_BAND = 3;
const PALETTE = ['white', 'cyan', 'purple', 'pink', 'orange', 'yellow', 'green'];
const PALETTE_HEX = ['#ffffff', '#cfeff2', '#d5d6fb', '#fbd0e0', '#ffdcb5', '#ffe9a3', '#d3f0cf'];
const DEFAULTS = { bg: '#ffffff', border: '#d9dde3', body: '#f3f4f6', ring: '#3b82f6', palette: {} };

function num(v, fallback = 0) {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

// ---------------------------------------------------------------- colours

let colorCache = null;
let colorKey = '';

function themeKey() {
  try {
    const root = document.documentElement;
    return String(root.className || '') + '|' + String(root.getAttribute('style') || '');
  } catch { return ''; }
}

if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') {
  const clear = () => { colorCache = null; };
  window.addEventListener('qlm:appearance', clear);
  window.addEventListener('qlm:theme-change', clear);
}

// The colours a plain card is painted with, read from the style sheet through
// a hidden probe card (so the theme and the appearance apply), once per theme.
export function readPlainColors(host) {
  const key = themeKey();
  if (colorCache && colorKey === key) return colorCache;
  const out = { ...DEFAULTS, palette: {} };
  try {
    const doc = document;
    const probe = doc.createElement('div');
    probe.className = 'qlm-node';
    probe.style.cssText = 'position:absolute;left:-9999px;top:0;width:10px;height:10px;visibility:hidden;';
    const body = doc.createElement('div');
    body.className = 'qlm-node-body qlm-node-body-lod qlm-lod-plain';
    probe.appendChild(body);
    (host || doc.body).appendChild(probe);
    const cs = getComputedStyle(probe);
    out.bg = cs.backgroundColor || out.bg;
    out.border = cs.borderLeftColor || out.border;
    out.body = getComputedStyle(body).backgroundColor || out.body;
    const rs = getComputedStyle(doc.documentElement);
    out.ring = String(rs.getPropertyValue('--qlm-sel-ring') || '').trim() || out.ring;
    for (const name of PALETTE) {
      probe.setAttribute('data-bg', name);
      out.palette[name] = getComputedStyle(probe).backgroundColor;
    }
    probe.remove();
  } catch { /* defaults */ }
  colorCache = out;
  colorKey = key;
  return out;
}

function fillOf(node, colors) {
  const bg = node && node.data && typeof node.data.bg === 'string' ? node.data.bg.trim() : '';
  if (!bg) return colors.bg;
  const v = bg.toLowerCase();
  const i = PALETTE_HEX.indexOf(v);
  const name = PALETTE.includes(v) ? v : i >= 0 ? PALETTE[i] : '';
  if (name) return colors.palette[name] || PALETTE_HEX[PALETTE.indexOf(name)];
  return bg;
}

// ---------------------------------------------------------------- painting

function typeColorOf(node) {
  const T = g.QLMNodeTypes;
  try { return (T && typeof T.nodeTypeColor === 'function' && T.nodeTypeColor(node)) || '#888888'; } catch { return '#888888'; }
}

// Paints the nodes in view for the viewport: a box per card (its body shade
// under a header of the card's colour, its type colour along the top, a thin
// border), relays as rings, switched-off nodes faded, the selection ringed.
// props: nodes, viewport, widthOf, heightOf, sel (Set), colors, width, height
// (the element's size when known; else it is measured).
export function drawPlainCards(canvas, props) {
  const E = g.QLMCanvasEdges;
  const sized = E && typeof E.sizeCanvas === 'function' ? E.sizeCanvas(canvas, props) : null;
  if (!sized) return false;
  const p = props || {};
  const { ctx, ratio, cw, ch, bw, bh } = sized;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, bw, bh);
  const nodes = Array.isArray(p.nodes) ? p.nodes : [];
  if (!p.active || !nodes.length) return true;
  const v = p.viewport || {};
  const s = num(v.scale, 1) > 0 ? v.scale : 1;
  const x0 = num(v.x); const y0 = num(v.y);
  ctx.setTransform(ratio * s, 0, 0, ratio * s, x0 * ratio, y0 * ratio);
  const colors = p.colors || DEFAULTS;
  const widthOf = typeof p.widthOf === 'function' ? p.widthOf : (n) => num(n.w, 264);
  const heightOf = typeof p.heightOf === 'function' ? p.heightOf : (n) => num(n.h, 220);
  const sel = p.sel instanceof Set ? p.sel : new Set(Array.isArray(p.sel) ? p.sel : []);
  const left = -x0 / s; const top = -y0 / s; const right = (cw - x0) / s; const bottom = (ch - y0) / s;
  const px = 1 / s;
  // One path per colour: a few fills for the whole board.
  const groups = new Map();
  const add = (key, fill, fn) => {
    let gr = groups.get(key);
    if (!gr) { gr = { fill, items: [] }; groups.set(key, gr); }
    gr.items.push(fn);
  };
  const rings = [];
  const relays = [];
  const faded = [];
  for (const n of nodes) {
    if (!n) continue;
    const w = widthOf(n); const h = heightOf(n);
    const x = num(n.x); const y = num(n.y);
    if (x > right || y > bottom || x + w < left || y + h < top) continue;
    if (n.data && n.data.enabled === false) { faded.push(n); continue; }
    if (n.type === 'relay') { relays.push([x, y, w, h]); if (sel.has(n.id)) rings.push([x, y, w, h, true]); continue; }
    const fill = fillOf(n, colors);
    const head = Math.min(HEAD_H, h);
    add('f:' + fill, fill, [x, y, w, head]);
    if (h > head) add('b', colors.body, [x, y + head, w, h - head]);
    const tc = typeColorOf(n);
    add('t:' + tc, tc, [x, y, w, Math.max(TOP_BAND, 2 * px)]);
    add('e', colors.border, [x, y, w, h]);
    if (sel.has(n.id)) rings.push([x, y, w, h, false]);
  }
  for (const [key, gr] of groups) {
    if (key === 'e') continue;
    ctx.beginPath();
    for (const r of gr.items) ctx.rect(r[0], r[1], r[2], r[3]);
    ctx.fillStyle = gr.fill;
    ctx.fill();
  }
  const edgeGroup = groups.get('e');
  if (edgeGroup) {
    ctx.beginPath();
    for (const r of edgeGroup.items) ctx.rect(r[0], r[1], r[2], r[3]);
    ctx.strokeStyle = colors.border;
    ctx.lineWidth = px;
    ctx.stroke();
  }
  if (relays.length) {
    ctx.beginPath();
    for (const [x, y, w, h] of relays) { const r = Math.min(w, h) / 2; ctx.moveTo(x + w / 2 + r, y + h / 2); ctx.arc(x + w / 2, y + h / 2, r, 0, Math.PI * 2); }
    ctx.fillStyle = colors.bg;
    ctx.fill();
    ctx.strokeStyle = colors.border;
    ctx.lineWidth = px;
    ctx.stroke();
  }
  if (faded.length) {
    ctx.globalAlpha = 0.55;
    for (const n of faded) {
      const w = widthOf(n); const h = heightOf(n);
      ctx.fillStyle = fillOf(n, colors);
      ctx.fillRect(num(n.x), num(n.y), w, h);
      ctx.strokeStyle = colors.border;
      ctx.lineWidth = px;
      ctx.strokeRect(num(n.x), num(n.y), w, h);
      if (sel.has(n.id)) rings.push([num(n.x), num(n.y), w, h, n.type === 'relay']);
    }
    ctx.globalAlpha = 1;
  }
  if (rings.length) {
    ctx.beginPath();
    for (const [x, y, w, h, round] of rings) {
      if (round) { const r = Math.min(w, h) / 2; ctx.moveTo(x + w / 2 + r + px, y + h / 2); ctx.arc(x + w / 2, y + h / 2, r + px, 0, Math.PI * 2); } else ctx.rect(x - px, y - px, w + 2 * px, h + 2 * px);
    }
    ctx.strokeStyle = colors.ring;
    ctx.lineWidth = 2 * px;
    ctx.stroke();
  }
  return true;
}

// The node whose painted box holds the world point (the last drawn on top),
// or null.
export function plainHitOf(nodes, point, widthOf, heightOf) {
  const list = Array.isArray(nodes) ? nodes : [];
  const px = num(point && point.x); const py = num(point && point.y);
  const wOf = typeof widthOf === 'function' ? widthOf : (n) => num(n.w, 264);
  const hOf = typeof heightOf === 'function' ? heightOf : (n) => num(n.h, 220);
  for (let i = list.length - 1; i >= 0; i--) {
    const n = list[i];
    if (!n) continue;
    const x = num(n.x); const y = num(n.y);
    if (px >= x && px <= x + wOf(n) && py >= y && py <= y + hOf(n)) return n;
  }
  return null;
}

// ---------------------------------------------------------------- component

// How far the painted canvas reaches past each side of the view (CSS
// pixels), so that a pan can shift it instead of painting it again: at a
// far zoom every card of a large board is in view, and painting them all in
// every frame of a pan (and the engine's raster of the whole canvas after
// it) made those frames the pan's longest.
export const PAN_PAD = 256;

// Whether a canvas painted for `at` ({x, y, scale, w, h, pad, box}: the
// view, the view's size, the pad, the painted cards' bounds in the world)
// shows everything the view (x, y, scale) needs when shifted: the same zoom
// and size, and either a shift within the pad or every card inside the
// painted area.
export function shiftCovers(at, x, y, scale, w, h) {
  if (!at || !(at.pad > 0) || at.scale !== scale || at.w !== w || at.h !== h) return false;
  const dx = num(x) - at.x; const dy = num(y) - at.y;
  if (Math.abs(dx) <= at.pad && Math.abs(dy) <= at.pad) return true;
  const b = at.box;
  if (!b) return true;
  const s = scale > 0 ? scale : 1;
  return b.left >= (-at.x - at.pad) / s && b.right <= (w + at.pad - at.x) / s
    && b.top >= (-at.y - at.pad) / s && b.bottom <= (h + at.pad - at.y) / s;
}

function boundsOf(nodes, widthOf, heightOf) {
  let box = null;
  const wOf = typeof widthOf === 'function' ? widthOf : (n) => num(n.w, 264);
  const hOf = typeof heightOf === 'function' ? heightOf : (n) => num(n.h, 220);
  for (const n of Array.isArray(nodes) ? nodes : []) {
    if (!n) continue;
    const x = num(n.x); const y = num(n.y); const r = x + wOf(n); const b = y + hOf(n);
    if (!box) box = { left: x, top: y, right: r, bottom: b };
    else {
      if (x < box.left) box.left = x;
      if (y < box.top) box.top = y;
      if (r > box.right) box.right = r;
      if (b > box.bottom) box.bottom = b;
    }
  }
  return box;
}

function placeCanvas(el, pad, w, h) {
  if (!el || !el.style) return;
  const st = el.style;
  const v = pad > 0 ? [-pad + 'px', -pad + 'px', w + 2 * pad + 'px', h + 2 * pad + 'px'] : ['', '', '', ''];
  if (st.left !== v[0]) st.left = v[0];
  if (st.top !== v[1]) st.top = v[1];
  if (st.width !== v[2]) st.width = v[2];
  if (st.height !== v[3]) st.height = v[3];
}

function shiftTo(el, dx, dy) {
  if (!el || !el.style) return;
  const t = dx || dy ? 'translate(' + dx + 'px, ' + dy + 'px)' : '';
  if (el.style.transform !== t) el.style.transform = t;
}

// What a paint reads of the props (and the colours): the same again paints
// the same picture.
const KEY_PROPS = ['nodes', 'viewport', 'widthOf', 'heightOf', 'sel', 'measuredRev', 'width', 'height'];
function keyOf(p, colors) {
  const k = { colors };
  for (const name of KEY_PROPS) k[name] = p ? p[name] : undefined;
  return k;
}
function sameKey(a, b) {
  if (!a || !b || a.colors !== b.colors) return false;
  return KEY_PROPS.every((name) => a[name] === b[name]);
}

// props: active, nodes, viewport, widthOf, heightOf, sel, measuredRev, width,
// height (the canvas's size), onReady(repaint(x, y, scale, moving) | null):
// a repaint for a moving view (a pan's frame) shifts the canvas painted
// before when that shows all it needs (shiftCovers), and paints it anew
// otherwise; any other repaint paints (the cards may have changed).
function PlainCards(props) {
  const R = React;
  const ref = R.useRef(null);
  const live = R.useRef(props);
  live.current = props;
  const drawn = R.useRef(false);
  const frame = R.useRef(0);
  // Painted only while active (an inactive canvas is not even measured);
  // cleared once when it stops being active.
  const at = R.useRef(null);
  const seen = R.useRef(null);
  const paint = (vp, moving = false) => {
    const cur = live.current || {};
    const el = ref.current;
    if (!cur.active) {
      at.current = null;
      if (drawn.current && el) { drawn.current = false; el.width = 1; el.height = 1; }
      return false;
    }
    const v = vp || cur.viewport || {};
    const x = num(v.x); const y = num(v.y); const scale = num(v.scale, 1);
    const w = num(cur.width); const h = num(cur.height);
    if (moving && drawn.current && shiftCovers(at.current, x, y, scale, w, h)) {
      shiftTo(el, x - at.current.x, y - at.current.y);
      return true;
    }
    drawn.current = true;
    // (the size unknown: painted over the view alone, never shifted)
    const pad = w > 0 && h > 0 ? PAN_PAD : 0;
    placeCanvas(el, pad, w, h);
    shiftTo(el, 0, 0);
    const colors = readPlainColors(el && el.parentNode);
    seen.current = keyOf(cur, colors);
    const ok = drawPlainCards(el, {
      ...cur, viewport: { x: x + pad, y: y + pad, scale }, width: pad ? w + 2 * pad : cur.width, height: pad ? h + 2 * pad : cur.height, colors,
    });
    at.current = ok && pad ? { x, y, scale, w, h, pad, box: boundsOf(cur.nodes, cur.widthOf, cur.heightOf) } : null;
    return ok;
  };
  // After renders: once, in the next frame (the page is laid out by then),
  // unless nothing it paints changed since the last paint (the cards
  // mounted in idle moments render the canvas during a pan).
  R.useLayoutEffect(() => {
    if (frame.current) return;
    if (!live.current.active && !drawn.current) return;
    if (live.current.active && drawn.current && sameKey(seen.current, keyOf(live.current, readPlainColors(ref.current && ref.current.parentNode)))) return;
    const raf = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (f) => setTimeout(f, 16);
    frame.current = raf(() => { frame.current = 0; paint(); });
  });
  R.useEffect(() => () => {
    if (frame.current && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame.current);
    frame.current = 0;
  }, []);
  const onReady = props.onReady;
  R.useEffect(() => {
    if (typeof onReady !== 'function') return undefined;
    onReady((x, y, scale, moving) => {
      const base = (live.current && live.current.viewport) || {};
      const vp = { x: num(x, num(base.x)), y: num(y, num(base.y)), scale: num(scale, num(base.scale, 1)) };
      // a paint asked for after a render is done now, for this view
      const pending = !!frame.current;
      if (pending && typeof cancelAnimationFrame === 'function') { cancelAnimationFrame(frame.current); frame.current = 0; }
      return paint(vp, !!moving && !pending);
    });
    return () => onReady(null);
  }, [onReady]);
  return R.createElement('canvas', {
    ref, className: 'qlm-plain-cards', 'aria-hidden': 'true', style: props.active ? undefined : { display: 'none' },
  });
}

const QLMCanvasPlainCards = Object.freeze({ PlainCards, drawPlainCards, plainHitOf, readPlainColors, shiftCovers, PAN_PAD });

g.QLMCanvasPlainCards = QLMCanvasPlainCards;
export { QLMCanvasPlainCards, PlainCards };
