// The icon table and the icon component. The drawings come from the Lucide
// icon package and are bundled at build time (only the ones named here);
// `brand` is the product mark. Each drawing's plain stroked shapes are joined,
// when it is first read, into one <path> of the same geometry: a card shows
// several icons, and their shapes were a quarter to a half of its elements,
// each one styled, laid out and painted on its own.
//
// Global: QLMUIIcons {ICONS (name → inner markup of a 24 × 24 <svg>), I, drawing}.
// Reads: React at call time.
import L_puzzle from 'lucide-static/dist/esm/icons/puzzle.mjs';
import L_cut from 'lucide-static/dist/esm/icons/scissors-line-dashed.mjs';
import L_prompt from 'lucide-static/dist/esm/icons/message-square-text.mjs';
import L_ref from 'lucide-static/dist/esm/icons/image.mjs';
import L_llm from 'lucide-static/dist/esm/icons/bot.mjs';
import L_textout from 'lucide-static/dist/esm/icons/type.mjs';
import L_gen from 'lucide-static/dist/esm/icons/wand-sparkles.mjs';
import L_out from 'lucide-static/dist/esm/icons/image-down.mjs';
import L_relay from 'lucide-static/dist/esm/icons/repeat.mjs';
import L_batch from 'lucide-static/dist/esm/icons/list-ordered.mjs';
import L_layer from 'lucide-static/dist/esm/icons/layers.mjs';
import L_group from 'lucide-static/dist/esm/icons/group.mjs';
import L_ungroup from 'lucide-static/dist/esm/icons/ungroup.mjs';
import L_run from 'lucide-static/dist/esm/icons/play.mjs';
import L_settings from 'lucide-static/dist/esm/icons/settings.mjs';
import L_help from 'lucide-static/dist/esm/icons/circle-question-mark.mjs';
import L_download from 'lucide-static/dist/esm/icons/download.mjs';
import L_upload from 'lucide-static/dist/esm/icons/upload.mjs';
import L_save from 'lucide-static/dist/esm/icons/save.mjs';
import L_github from 'lucide-static/dist/esm/icons/git-branch.mjs';
import L_fit from 'lucide-static/dist/esm/icons/scan.mjs';
import L_layout from 'lucide-static/dist/esm/icons/layout-grid.mjs';
import L_plus from 'lucide-static/dist/esm/icons/plus.mjs';
import L_minus from 'lucide-static/dist/esm/icons/minus.mjs';
import L_x from 'lucide-static/dist/esm/icons/x.mjs';
import L_lock from 'lucide-static/dist/esm/icons/lock.mjs';
import L_unlock from 'lucide-static/dist/esm/icons/lock-open.mjs';
import L_sun from 'lucide-static/dist/esm/icons/sun.mjs';
import L_moon from 'lucide-static/dist/esm/icons/moon.mjs';
import L_palette from 'lucide-static/dist/esm/icons/palette.mjs';
import L_book from 'lucide-static/dist/esm/icons/book-open.mjs';
import L_pencil_ruler from 'lucide-static/dist/esm/icons/pencil-ruler.mjs';
import L_scissors from 'lucide-static/dist/esm/icons/scissors.mjs';
import L_file_type_corner from 'lucide-static/dist/esm/icons/file-type-corner.mjs';
import L_vector_square from 'lucide-static/dist/esm/icons/vector-square.mjs';
import L_pen_tool from 'lucide-static/dist/esm/icons/pen-tool.mjs';
import L_globe from 'lucide-static/dist/esm/icons/globe.mjs';
import L_maximize from 'lucide-static/dist/esm/icons/maximize.mjs';
import L_zoom_in from 'lucide-static/dist/esm/icons/zoom-in.mjs';
import L_zoom_out from 'lucide-static/dist/esm/icons/zoom-out.mjs';
import L_pointer from 'lucide-static/dist/esm/icons/mouse-pointer-2.mjs';
import L_hand from 'lucide-static/dist/esm/icons/hand.mjs';
import L_archive from 'lucide-static/dist/esm/icons/archive.mjs';
import L_paste from 'lucide-static/dist/esm/icons/clipboard-paste.mjs';
import L_trash from 'lucide-static/dist/esm/icons/trash.mjs';
import L_check from 'lucide-static/dist/esm/icons/check.mjs';
import L_chevronDown from 'lucide-static/dist/esm/icons/chevron-down.mjs';
import L_chevronRight from 'lucide-static/dist/esm/icons/chevron-right.mjs';
import L_chevronLeft from 'lucide-static/dist/esm/icons/chevron-left.mjs';
import L_tag from 'lucide-static/dist/esm/icons/tag.mjs';
import L_file_text from 'lucide-static/dist/esm/icons/file-text.mjs';
import L_circle_dot from 'lucide-static/dist/esm/icons/circle-dot.mjs';
import L_presentation from 'lucide-static/dist/esm/icons/presentation.mjs';
import L_server_plus from 'lucide-static/dist/esm/icons/server-cog.mjs';
import L_merge from 'lucide-static/dist/esm/icons/merge.mjs';
import L_star from 'lucide-static/dist/esm/icons/star.mjs';
import L_copy from 'lucide-static/dist/esm/icons/copy.mjs';
import L_refresh from 'lucide-static/dist/esm/icons/refresh-cw.mjs';
import L_box from 'lucide-static/dist/esm/icons/box.mjs';
import L_more from 'lucide-static/dist/esm/icons/ellipsis.mjs';
import L_tool from 'lucide-static/dist/esm/icons/wrench.mjs';
import L_invert from 'lucide-static/dist/esm/icons/contrast.mjs';
import L_home from 'lucide-static/dist/esm/icons/house.mjs';
import L_menu from 'lucide-static/dist/esm/icons/menu.mjs';
import L_panel from 'lucide-static/dist/esm/icons/panel-left.mjs';
import L_edit from 'lucide-static/dist/esm/icons/square-pen.mjs';
import L_panelRight from 'lucide-static/dist/esm/icons/panel-right.mjs';
import L_folder from 'lucide-static/dist/esm/icons/folder.mjs';
import L_clock from 'lucide-static/dist/esm/icons/clock.mjs';

// Inner markup of a full <svg> text: the shapes between the root tags.
function inner(svg) {
  const s = String(svg || '');
  const open = s.indexOf('>', s.indexOf('<svg'));
  const close = s.lastIndexOf('</svg>');
  if (open < 0 || close < open) return '';
  return s.slice(open + 1, close).replace(/\s*\n\s*/g, '').trim();
}

// ---------------------------------------------------------------- one path
// onePath(markup) → the same drawing with every shape that carries nothing
// but its geometry joined into one <path> (where the first such shape was;
// all are stroked alike, so their order does not change a pixel). A shape
// with an attribute of its own (a fill, an opacity, a transform, …) or with
// anything this does not read exactly (a unit, a percentage, a broken path)
// stays as it is. Markup that is not a list of self-closed shapes is
// returned unchanged.

const NUM = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?/;
const ARGS = { M: 2, L: 2, H: 1, V: 1, C: 6, S: 4, Q: 4, T: 2, A: 7, Z: 0 };

// Path data → [[command letter, numbers…], …] or null when the data is in
// error (the engine draws such a path only up to the error; joined to
// others, the error would cut theirs too). An arc's two flags may be
// written without separators ("a1 1 0 01.5.5").
function pathCommands(d) {
  const s = String(d);
  const out = [];
  const SEP = /[\s,]*/y;
  const NUMY = new RegExp(NUM.source.slice(1), 'y');
  let i = 0;
  const skip = () => { SEP.lastIndex = i; SEP.exec(s); i = SEP.lastIndex; };
  const num = () => {
    skip();
    NUMY.lastIndex = i;
    const m = NUMY.exec(s);
    if (!m) return null;
    i = NUMY.lastIndex;
    return Number(m[0]);
  };
  const flag = () => {
    skip();
    if (s[i] !== '0' && s[i] !== '1') return null;
    return Number(s[i++]);
  };
  skip();
  let cmd = null;
  while (i < s.length) {
    const c0 = s[i];
    if (Object.prototype.hasOwnProperty.call(ARGS, c0.toUpperCase()) && /[a-zA-Z]/.test(c0)) {
      cmd = c0;
      i++;
      if (!out.length && cmd.toUpperCase() !== 'M') return null;
      if (cmd.toUpperCase() === 'Z') { out.push([cmd]); skip(); continue; }
    } else if (/[a-zA-Z]/.test(c0) || cmd === null || cmd.toUpperCase() === 'Z') {
      return null;
    }
    const up = cmd.toUpperCase();
    const n = ARGS[up];
    const c = [cmd];
    for (let k = 0; k < n; k++) {
      const v = up === 'A' && (k === 3 || k === 4) ? flag() : num();
      if (v === null || !Number.isFinite(v)) return null;
      c.push(v);
    }
    out.push(c);
    // pairs that follow a moveto without a letter of their own are linetos
    if (cmd === 'M') cmd = 'L';
    else if (cmd === 'm') cmd = 'l';
    skip();
  }
  return out;
}

const fmt = (v) => String(Math.round(v * 1e6) / 1e6);
const seq = (c) => c[0] + c.slice(1).map(fmt).join(' ');

// A path's data to be joined after others: a leading relative moveto is
// absolute when it opens a path (its implicit pairs stay relative linetos),
// so it is written as one; the rest is kept as written.
function pathData(d) {
  const cmds = pathCommands(d);
  if (!cmds || !cmds.length) return null;
  if (cmds[0][0] === 'm') cmds[0] = ['M', cmds[0][1], cmds[0][2]];
  return cmds.map(seq).join('');
}

// A plain number attribute (absent → fallback); units and percentages → NaN.
function len(attrs, name, fallback) {
  if (!Object.prototype.hasOwnProperty.call(attrs, name)) return fallback;
  const v = attrs[name].trim();
  const m = NUM.exec(v);
  return m && m[0].length === v.length ? Number(v) : NaN;
}

const arc = (rx, ry, x, y) => 'A' + fmt(rx) + ' ' + fmt(ry) + ' 0 0 1 ' + fmt(x) + ' ' + fmt(y);

// Each shape's geometry as path data: '' when the shape draws nothing, null
// when it cannot be written exactly.
const GEOMETRY = {
  path: { attrs: ['d'], data: (a) => (Object.prototype.hasOwnProperty.call(a, 'd') && a.d.trim() ? pathData(a.d) : '') },
  line: {
    attrs: ['x1', 'y1', 'x2', 'y2'],
    data: (a) => {
      const [x1, y1, x2, y2] = ['x1', 'y1', 'x2', 'y2'].map((k) => len(a, k, 0));
      return 'M' + fmt(x1) + ' ' + fmt(y1) + 'L' + fmt(x2) + ' ' + fmt(y2);
    },
  },
  polyline: { attrs: ['points'], data: (a) => points(a.points, false) },
  polygon: { attrs: ['points'], data: (a) => points(a.points, true) },
  circle: {
    attrs: ['cx', 'cy', 'r'],
    data: (a) => ellipse(len(a, 'cx', 0), len(a, 'cy', 0), len(a, 'r', 0), len(a, 'r', 0)),
  },
  ellipse: {
    attrs: ['cx', 'cy', 'rx', 'ry'],
    // a missing radius is "auto" (the other one): absent both, nothing is drawn
    data: (a) => {
      const rx = len(a, 'rx', len(a, 'ry', 0));
      const ry = len(a, 'ry', rx);
      return ellipse(len(a, 'cx', 0), len(a, 'cy', 0), rx, ry);
    },
  },
  rect: {
    attrs: ['x', 'y', 'width', 'height', 'rx', 'ry'],
    data: (a) => {
      const x = len(a, 'x', 0);
      const y = len(a, 'y', 0);
      const w = len(a, 'width', 0);
      const h = len(a, 'height', 0);
      let rx = len(a, 'rx', null);
      let ry = len(a, 'ry', null);
      if (rx === null) rx = ry === null ? 0 : ry;
      if (ry === null) ry = rx;
      if (![x, y, w, h, rx, ry].every(Number.isFinite) || rx < 0 || ry < 0) return null;
      if (!(w > 0 && h > 0)) return '';
      rx = Math.min(rx, w / 2);
      ry = Math.min(ry, h / 2);
      if (!(rx > 0 && ry > 0)) return 'M' + fmt(x) + ' ' + fmt(y) + 'H' + fmt(x + w) + 'V' + fmt(y + h) + 'H' + fmt(x) + 'Z';
      return 'M' + fmt(x + rx) + ' ' + fmt(y) + 'H' + fmt(x + w - rx) + arc(rx, ry, x + w, y + ry)
        + 'V' + fmt(y + h - ry) + arc(rx, ry, x + w - rx, y + h)
        + 'H' + fmt(x + rx) + arc(rx, ry, x, y + h - ry)
        + 'V' + fmt(y + ry) + arc(rx, ry, x + rx, y) + 'Z';
    },
  },
};

// Two half turns from the right end, the way the engine starts an ellipse.
function ellipse(cx, cy, rx, ry) {
  if (![cx, cy, rx, ry].every(Number.isFinite) || rx < 0 || ry < 0) return null;
  if (!(rx > 0 && ry > 0)) return '';
  return 'M' + fmt(cx + rx) + ' ' + fmt(cy) + arc(rx, ry, cx - rx, cy) + arc(rx, ry, cx + rx, cy) + 'Z';
}

function points(list, closed) {
  const s = String(list).trim();
  if (!s) return '';
  const parts = s.split(/[\s,]+/);
  if (parts.length % 2 || !parts.every((p) => { const m = NUM.exec(p); return m && m[0].length === p.length; })) return null;
  const v = parts.map(Number);
  let d = 'M' + fmt(v[0]) + ' ' + fmt(v[1]);
  for (let k = 2; k < v.length; k += 2) d += 'L' + fmt(v[k]) + ' ' + fmt(v[k + 1]);
  return closed ? d + 'Z' : d;
}

const TAG = /\s*<([a-z]+)((?:\s+[a-zA-Z_:][\w:.-]*="[^"<>]*")*)\s*\/>\s*/y;
const ATTR = /([a-zA-Z_:][\w:.-]*)="([^"<>]*)"/g;

function onePath(markup) {
  const s = String(markup || '');
  const items = [];
  TAG.lastIndex = 0;
  while (TAG.lastIndex < s.length) {
    const at = TAG.lastIndex;
    const m = TAG.exec(s);
    if (!m) return s;
    const attrs = {};
    for (const a of m[2].matchAll(ATTR)) attrs[a[1]] = a[2];
    const g = Object.prototype.hasOwnProperty.call(GEOMETRY, m[1]) ? GEOMETRY[m[1]] : null;
    const plain = g && Object.keys(attrs).every((k) => g.attrs.includes(k));
    const data = plain ? g.data(attrs) : null;
    items.push({ text: s.slice(at, TAG.lastIndex), data });
  }
  let joined = '';
  let first = -1;
  items.forEach((it, k) => {
    if (typeof it.data !== 'string') return;
    if (first < 0) first = k;
    joined += it.data;
  });
  if (first < 0) return s;
  const path = joined ? '<path d="' + joined + '"/>' : '';
  return items.map((it, k) => (k === first ? path : typeof it.data === 'string' ? '' : it.text)).join('');
}

const BRAND = '<rect x="3" y="3" width="7.5" height="7.5" rx="2"/><rect x="13.5" y="3" width="7.5" height="7.5" rx="2"/>'
  + '<rect x="3" y="13.5" width="7.5" height="7.5" rx="2"/><circle cx="17.25" cy="17.25" r="3.75" fill="currentColor" stroke="none"/>';

// The drawings as the package gives them.
const SHAPES = Object.freeze({
  'puzzle': inner(L_puzzle),
  'cut': inner(L_cut),
  'prompt': inner(L_prompt),
  'ref': inner(L_ref),
  'llm': inner(L_llm),
  'textout': inner(L_textout),
  'gen': inner(L_gen),
  'out': inner(L_out),
  'relay': inner(L_relay),
  'batch': inner(L_batch),
  'layer': inner(L_layer),
  'group': inner(L_group),
  'ungroup': inner(L_ungroup),
  'run': inner(L_run),
  'settings': inner(L_settings),
  'help': inner(L_help),
  'download': inner(L_download),
  'upload': inner(L_upload),
  'save': inner(L_save),
  'github': inner(L_github),
  'fit': inner(L_fit),
  'layout': inner(L_layout),
  'plus': inner(L_plus),
  'minus': inner(L_minus),
  'x': inner(L_x),
  'lock': inner(L_lock),
  'unlock': inner(L_unlock),
  'sun': inner(L_sun),
  'moon': inner(L_moon),
  'palette': inner(L_palette),
  'book': inner(L_book),
  'pencil-ruler': inner(L_pencil_ruler),
  'scissors': inner(L_scissors),
  'file-type-corner': inner(L_file_type_corner),
  'vector-square': inner(L_vector_square),
  'pen-tool': inner(L_pen_tool),
  'globe': inner(L_globe),
  'maximize': inner(L_maximize),
  'zoom-in': inner(L_zoom_in),
  'zoom-out': inner(L_zoom_out),
  'pointer': inner(L_pointer),
  'hand': inner(L_hand),
  'archive': inner(L_archive),
  'paste': inner(L_paste),
  'trash': inner(L_trash),
  'check': inner(L_check),
  'chevronDown': inner(L_chevronDown),
  'chevronRight': inner(L_chevronRight),
  'chevronLeft': inner(L_chevronLeft),
  'tag': inner(L_tag),
  'file-text': inner(L_file_text),
  'circle-dot': inner(L_circle_dot),
  'presentation': inner(L_presentation),
  'server-plus': inner(L_server_plus),
  'merge': inner(L_merge),
  'star': inner(L_star),
  'copy': inner(L_copy),
  'refresh': inner(L_refresh),
  'box': inner(L_box),
  'more': inner(L_more),
  'tool': inner(L_tool),
  'invert': inner(L_invert),
  'home': inner(L_home),
  'menu': inner(L_menu),
  'panel': inner(L_panel),
  'edit': inner(L_edit),
  'panelRight': inner(L_panelRight),
  'folder': inner(L_folder),
  'clock': inner(L_clock),
  brand: BRAND,
});

// Each drawing is joined when it is first read: the page's start does not
// pay for the ones it never shows.
const ICONS = Object.freeze(Object.defineProperties({}, Object.fromEntries(Object.keys(SHAPES).map((k) => {
  let joined = null;
  return [k, { enumerable: true, get: () => (joined === null ? (joined = onePath(SHAPES[k])) : joined) }];
}))));

// A drawing that is one plain path (most icons, once joined) is given to
// React as a <path> element: the engine then makes that element directly,
// where markup set on the <svg> went through the HTML parser for every icon
// of every card (some 260 parses when a large board opens). Any other
// drawing keeps its markup. The path elements are made once per drawing.
const ONE_PATH = /^<path d="([^"&<>]*)"\/>$/;
const pathEls = new Map();

// drawing(markup, extra class) → an inline 24 × 24 stroked icon of that markup.
function drawing(markup, cls) {
  const R = globalThis.React;
  const m = String(markup || '');
  const props = {
    className: 'qlm-ic' + (cls ? ' ' + cls : ''),
    viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', strokeWidth: 2,
    strokeLinecap: 'round', strokeLinejoin: 'round', 'aria-hidden': 'true', focusable: 'false',
  };
  let path = pathEls.get(m);
  if (path === undefined) {
    const one = ONE_PATH.exec(m);
    path = one ? R.createElement('path', { d: one[1] }) : null;
    pathEls.set(m, path);
  }
  return path ? R.createElement('svg', props, path) : R.createElement('svg', { ...props, dangerouslySetInnerHTML: { __html: m } });
}

// I(name, extra class) → an inline icon; an unknown name draws nothing.
function I(name, cls) {
  return drawing(Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : '', cls);
}

const QLMUIIcons = Object.freeze({ ICONS, I, drawing });

globalThis.QLMUIIcons = QLMUIIcons;
export { QLMUIIcons, ICONS, SHAPES, I, drawing, inner, onePath };
