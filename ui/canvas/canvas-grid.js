// The background grid of the canvas: one small tile (a dot or a corner of
// lines) drawn once per gap, dot, colour and style and repeated by the
// element's background, so zooming and panning only change the background's
// size and position.
//
// Globals: QLMCanvasGrid {createTile, styleOf, applyTo}. Reads none.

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

// Sets the grid element's background; the tile only when the gap or the
// style changed since the element last got one (a pan changes neither).
export function applyTo(el, x, y, scale, options) {
  if (!el || !el.style) return;
  const o = options || {};
  if (o.on === false) { el.style.display = 'none'; return; }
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
  el.style.backgroundPosition = mod(num(x, 0), gap) + 'px ' + mod(num(y, 0), gap) + 'px';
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

const QLMCanvasGrid = Object.freeze({ createTile, styleOf, applyTo, gridOptionsOf, TILE_CACHE_MAX });

globalThis.QLMCanvasGrid = QLMCanvasGrid;
export { QLMCanvasGrid };
