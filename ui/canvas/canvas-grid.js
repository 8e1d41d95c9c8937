// The background grid of the canvas: one small tile (a dot or a corner of
// lines) drawn once per gap, dot, colour and style and repeated by the
// element's background, so zooming only changes the background's size and
// position. A pan only shifts the element (a layer of its own) by less than
// one tile: the pattern repeats, so that looks the same as the background
// moved the whole way, and no frame of the pan paints the grid anew.
//
// Globals: QLMCanvasGrid {createTile, styleOf, applyTo, panTo, gridOptionsOf,
// TILE_CACHE_MAX, PAN_REACH}. Reads none.

const TILE_CACHE_MAX = 24;
const tiles = new Map();

function num(v, fallback) {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

// → PNG data URL of one tile, or null where no 2D canvas exists.
export function createTile(gap, dot, color, style) {
  const t = Math.max(4, Math.round(num(gap, 22)));
  const d = num(dot, 1.2);
  const c = typeof color === 'string' && color ? color : 'rgba(120,128,140,0.55)';
  const st = style === 'lines' ? 'lines' : 'dots';
  const key = t + '|' + d + '|' + c + '|' + st;
  if (tiles.has(key)) return tiles.get(key);
  let url = null;
  try {
    const cv = typeof document !== 'undefined' ? document.createElement('canvas') : null;
    const ctx = cv && typeof cv.getContext === 'function' ? cv.getContext('2d') : null;
    if (ctx) {
      cv.width = t;
      cv.height = t;
      ctx.fillStyle = c;
      if (st === 'lines') {
        const w = Math.max(1, Math.round(Math.min(2, d * 0.6)));
        ctx.fillRect(t - w, 0, w, t);
        ctx.fillRect(0, t - w, t, w);
      } else {
        ctx.beginPath();
        ctx.arc(t / 2, t / 2, Math.max(0.5, d), 0, Math.PI * 2);
        ctx.fill();
      }
      url = cv.toDataURL('image/png');
      if (typeof url !== 'string' || !url.startsWith('data:image/png')) url = null;
    }
  } catch { url = null; }
  if (tiles.size >= TILE_CACHE_MAX) tiles.clear();
  tiles.set(key, url);
  return url;
}

function gapOf(scale, options) {
  const o = options || {};
  const base = Math.max(4, num(o.base, 0) || 28);
  const s = num(scale, 1) > 0 ? scale : 1;
  return Math.max(4, base * s);
}

function mod(a, m) {
  const r = a % m;
  return r < 0 ? r + m : r;
}

// → {backgroundImage, backgroundSize, backgroundPosition} or null.
export function styleOf(x, y, scale, options) {
  const o = options || {};
  const gap = gapOf(scale, o);
  const tile = createTile(gap, num(o.dot, 1.2), o.color || 'rgba(120,128,140,0.55)', o.style);
  if (!tile) return null;
  return {
    backgroundImage: 'url("' + tile + '")',
    backgroundSize: gap + 'px ' + gap + 'px',
    backgroundPosition: mod(num(x, 0), gap) + 'px ' + mod(num(y, 0), gap) + 'px',
  };
}

// How far the grid element reaches past the canvas's right and bottom edges
// (the style sheet's .qlm-grid): a pan can shift it left or up by a tile of
// at most this size and still cover the canvas.
export const PAN_REACH = 256;

// The background for the view (x, y, scale); the tile only when the gap or
// the style changed since the element last got one. Answers the gap, or 0
// when the grid is off.
function place(el, x, y, scale, o) {
  if (o.on === false) { el.style.display = 'none'; return 0; }
  if (el.style.display === 'none') el.style.display = '';
  const gap = gapOf(scale, o);
  const style = o.style === 'lines' ? 'lines' : 'dots';
  const ds = el.dataset || {};
  const look = style + '|' + num(o.dot, 1.2) + '|' + (o.color || '');
  if (ds.gap !== String(gap) || ds.style !== look) {
    const tile = createTile(gap, num(o.dot, 1.2), o.color || 'rgba(120,128,140,0.55)', style);
    el.style.backgroundImage = tile ? 'url("' + tile + '")' : '';
    el.style.backgroundSize = gap + 'px ' + gap + 'px';
    if (el.dataset) { el.dataset.gap = String(gap); el.dataset.style = look; }
  }
  const pos = mod(num(x, 0), gap) + 'px ' + mod(num(y, 0), gap) + 'px';
  // an unchanged value is not written again (no style pass for it)
  if (el.style.backgroundPosition !== pos) el.style.backgroundPosition = pos;
  return gap;
}

// Sets the grid element's background for the view, unshifted.
export function applyTo(el, x, y, scale, options) {
  if (!el || !el.style) return;
  place(el, x, y, scale, options || {});
  if (el.style.transform) el.style.transform = '';
}

// During a pan that began at the view (ox, oy) and is now at (x, y): the
// background stays the one of (ox, oy) and the element is shifted by the
// distance panned less whole tiles (between one tile left/up and none,
// rounded to whole pixels). A tile larger than PAN_REACH moves the
// background instead.
export function panTo(el, x, y, ox, oy, scale, options) {
  if (!el || !el.style) return;
  const o = options || {};
  const gap = gapOf(scale, o);
  if (o.on === false || gap > PAN_REACH) { applyTo(el, x, y, scale, o); return; }
  place(el, ox, oy, scale, o);
  const sx = Math.round(mod(num(x, 0) - num(ox, 0), gap) - gap);
  const sy = Math.round(mod(num(y, 0) - num(oy, 0), gap) - gap);
  el.style.transform = 'translate(' + sx + 'px, ' + sy + 'px)';
}

// Grid options as the root element's style and attributes give them.
export function gridOptionsOf(root) {
  const el = root || (typeof document !== 'undefined' ? document.documentElement : null);
  const out = { base: 22, dot: 1.4, color: 'rgba(120,128,140,0.55)', on: true, style: 'dots' };
  if (!el) return out;
  try {
    const cs = typeof getComputedStyle === 'function' ? getComputedStyle(el) : null;
    const prop = (name) => (cs ? String(cs.getPropertyValue(name) || '').trim() : '');
    const gap = parseFloat(prop('--qlm-grid-gap'));
    if (Number.isFinite(gap)) out.base = Math.max(8, gap);
    const dot = parseFloat(prop('--qlm-grid-size'));
    if (Number.isFinite(dot)) out.dot = Math.max(0.5, dot);
    const color = prop('--qlm-grid-dot');
    if (color) out.color = color;
    const on = prop('--qlm-grid-on');
    const attr = el.getAttribute ? el.getAttribute('data-qlm-grid') : null;
    out.on = on !== '0' && attr !== 'blank';
    out.style = attr === 'lines' ? 'lines' : 'dots';
  } catch { /* defaults */ }
  return out;
}

const QLMCanvasGrid = Object.freeze({ createTile, styleOf, applyTo, panTo, gridOptionsOf, TILE_CACHE_MAX, PAN_REACH });

globalThis.QLMCanvasGrid = QLMCanvasGrid;
export { QLMCanvasGrid };
