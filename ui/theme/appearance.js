// The appearance record kept in the configuration (canvas.appearance): seeds,
// per-theme colour overrides, canvas sizes and saved presets. normalize()
// accepts the current form and the older flat one; apply() writes sizes and
// the derived palette onto the document element.

const OV_TOKEN = Object.freeze(['bg', 'panel', 'layer', 'border', 'border2', 'text', 'text2', 'nodeText', 'nodeText2',
  'nodeBg', 'canvasBg', 'gridDot', 'edge', 'edgeHot', 'brand']);
const DASH = Object.freeze({ solid: 'none', dashed: '4 3', dotted: '1 3' });
const GRID_STYLES = ['dots', 'lines', 'blank'];

const SEED_DEFAULTS = Object.freeze({ neutral: '#808080', accent: '#6b7280', depth: 22 });
const SIZE_DEFAULTS = Object.freeze({
  gridSize: 1.4, gridGap: 22, gridOn: true, gridStyle: 'dots', edgeWidth: 1.8, edgeDash: 'dashed',
  nodeRadius: 14, nodeSelWidth: 1,
});
const RANGES = {
  gridSize: [0.8, 2.6], gridGap: [16, 40], edgeWidth: [1, 4], nodeRadius: [6, 20], nodeSelWidth: [1, 4], depth: [0, 60],
};

function colour(c) {
  if (typeof c !== 'string') return null;
  const s = c.trim();
  let m = /^#([0-9a-fA-F]{3})$/.exec(s);
  if (m) return '#' + m[1].split('').map((ch) => ch + ch).join('').toLowerCase();
  m = /^#([0-9a-fA-F]{6})$/.exec(s);
  return m ? '#' + m[1].toLowerCase() : null;
}

function num(v, key, fallback) {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  if (!Number.isFinite(n)) return fallback;
  const [lo, hi] = RANGES[key];
  return Math.max(lo, Math.min(hi, n));
}

function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }

function normSeeds(s) {
  const o = isObj(s) ? s : {};
  return {
    neutral: colour(o.neutral) || SEED_DEFAULTS.neutral,
    accent: colour(o.accent) || SEED_DEFAULTS.accent,
    depth: num(o.depth, 'depth', SEED_DEFAULTS.depth),
  };
}

function normOverrides(o) {
  const out = {};
  if (!isObj(o)) return out;
  for (const k of OV_TOKEN) {
    const c = colour(o[k]);
    if (c) out[k] = c;
  }
  return out;
}

function normSizes(s) {
  const o = isObj(s) ? s : {};
  const gridOn = typeof o.gridOn === 'boolean' ? o.gridOn : SIZE_DEFAULTS.gridOn;
  let gridStyle = GRID_STYLES.includes(o.gridStyle) ? o.gridStyle : (gridOn ? 'dots' : 'blank');
  return {
    gridSize: num(o.gridSize, 'gridSize', SIZE_DEFAULTS.gridSize),
    gridGap: num(o.gridGap, 'gridGap', SIZE_DEFAULTS.gridGap),
    gridOn,
    gridStyle,
    edgeWidth: num(o.edgeWidth, 'edgeWidth', SIZE_DEFAULTS.edgeWidth),
    edgeDash: Object.prototype.hasOwnProperty.call(DASH, o.edgeDash) ? o.edgeDash : SIZE_DEFAULTS.edgeDash,
    nodeRadius: num(o.nodeRadius, 'nodeRadius', SIZE_DEFAULTS.nodeRadius),
    nodeSelWidth: num(o.nodeSelWidth, 'nodeSelWidth', SIZE_DEFAULTS.nodeSelWidth),
  };
}

function presetName(n) {
  const s = typeof n === 'string' ? n.trim() : '';
  return s ? Array.from(s).slice(0, 20).join('') : '预设';
}

function normCurrent(a) {
  return {
    v: 2,
    seeds: normSeeds(a.seeds),
    overrides: normOverrides(a.overrides),
    overridesDark: normOverrides(a.overridesDark),
    sizes: normSizes(a.sizes),
  };
}

const FLAT_PAIRS = [
  ['canvasBg', 'canvasBgLight', 'canvasBgDark'], ['nodeBg', 'nodeBgLight', 'nodeBgDark'],
  ['border', 'nodeBorderLight', 'nodeBorderDark'], ['edge', 'edgeColorLight', 'edgeColorDark'],
  ['edgeHot', 'edgeHotLight', 'edgeHotDark'], ['gridDot', 'gridDotLight', 'gridDotDark'],
];

// The older flat form: sizes and seeds side by side, colour overrides only
// when automatic colours were switched off.
function fromFlat(f) {
  const o = isObj(f) ? f : {};
  const light = {};
  const dark = {};
  if (o.auto === false) {
    for (const [key, l, d] of FLAT_PAIRS) {
      if (o[l] != null) light[key] = o[l];
      if (o[d] != null) dark[key] = o[d];
    }
  }
  return {
    v: 2,
    seeds: normSeeds({ neutral: o.seedNeutral, accent: o.seedAccent || o.accent, depth: o.depth }),
    overrides: normOverrides(light),
    overridesDark: normOverrides(dark),
    sizes: normSizes(o),
  };
}

function normalize(config) {
  const c = isObj(config) ? config : {};
  const a = isObj(c.canvas) && isObj(c.canvas.appearance) ? c.canvas.appearance : {};
  const current = a.v === 2 || (isObj(a.seeds) && !('seedNeutral' in a));
  if (current) {
    const rec = normCurrent(a);
    rec.presets = (Array.isArray(a.presets) ? a.presets : []).slice(0, 12)
      .map((p) => Object.assign({ name: presetName(isObj(p) ? p.name : '') }, strip(normCurrent(isObj(p) ? p : {}))));
    return rec;
  }
  const rec = fromFlat(a);
  rec.presets = (Array.isArray(a.presets) ? a.presets : []).slice(0, 12)
    .map((p) => Object.assign({ name: presetName(isObj(p) ? p.name : '') }, strip(fromFlat(isObj(p) ? p.values : {}))));
  return rec;
}

function strip(rec) {
  return { seeds: rec.seeds, overrides: rec.overrides, overridesDark: rec.overridesDark, sizes: rec.sizes };
}

function tokens() { return globalThis.QLMThemeTokens || null; }

// Palette for a record and theme: seeds derived, the theme's overrides laid
// over, and the surfaces that depend on bg / panel / canvasBg recomputed.
function followTokens(record, dark) {
  const T = tokens();
  if (!T || typeof T.derive !== 'function') return null;
  const rec = isObj(record) && isObj(record.seeds) ? record : normalize({ canvas: { appearance: record } });
  const p = T.derive(rec.seeds, !!dark);
  const ov = (dark ? rec.overridesDark : rec.overrides) || {};
  for (const k of OV_TOKEN) if (ov[k]) p[k] = ov[k];
  const mix = T.mix;
  p.chrome = mix(p.bg, p.canvasBg, 0.4);
  p.homeBg = mix(p.bg, p.canvasBg, 0.35);
  p.dockBg = mix(p.chrome, p.canvasBg, 0.45);
  p.dockHeadBg = mix(p.panel, p.dockBg, 0.45);
  p.surface = p.panel;
  if (dark) {
    p.hover = mix(p.bg, '#ffffff', 0.1);
    p.menuBg = mix(p.panel, '#ffffff', 0.14);
    p.pluginCard = mix(p.bg, '#ffffff', 0.11);
    p.pluginSurface = mix(p.bg, '#ffffff', 0.07);
    p.pluginInset = mix(p.bg, '#000000', 0.12);
    p.pluginHover = mix(p.bg, '#ffffff', 0.16);
  } else {
    p.hover = mix(p.bg, '#000000', 0.055);
    p.menuBg = p.panel;
    p.pluginCard = p.panel;
    p.pluginSurface = mix(p.panel, '#000000', 0.035);
    p.pluginInset = mix(p.panel, '#000000', 0.075);
    p.pluginHover = mix(p.panel, '#000000', 0.11);
  }
  return p;
}

function applySizes(root, s) {
  const st = root.style;
  const set = (prop, value) => { if (st.getPropertyValue(prop) !== value) st.setProperty(prop, value); };
  set('--qlm-grid-size', s.gridSize + 'px');
  set('--qlm-grid-gap', s.gridGap + 'px');
  set('--qlm-grid-on', s.gridStyle === 'blank' || s.gridOn === false ? '0' : '1');
  if (root.getAttribute('data-qlm-grid') !== s.gridStyle) root.setAttribute('data-qlm-grid', s.gridStyle);
  set('--qlm-edge-w', s.edgeWidth + 'px');
  set('--qlm-edge-dash', DASH[s.edgeDash] || DASH.dashed);
  set('--qlm-node-radius', s.nodeRadius + 'px');
  set('--qlm-node-sel-w', s.nodeSelWidth + 'px');
}

function apply(config, dark) {
  try {
    const root = typeof document !== 'undefined' ? document.documentElement : null;
    if (!root) return;
    const rec = normalize(config);
    applySizes(root, rec.sizes);
    const p = followTokens(rec, dark);
    if (!p) return;
    tokens().applyTo(root, p);
  } catch (e) { /* the sheet's own values stay */ }
}

function contrast(a, b) {
  const T = tokens();
  return T ? T.contrast(a, b) : 1;
}

const PRESETS = Object.freeze([
  { name: '默认', seeds: { neutral: '#808080', accent: '#6b7280', depth: 22 }, overrides: {}, overridesDark: {} },
  {
    name: '休息', seeds: { neutral: '#8b8578', accent: '#7a6a52', depth: 30 },
    overrides: { bg: '#f2ede4', panel: '#faf6ee', layer: '#ece6db', border: '#ddd5c6', border2: '#cfc5b2', canvasBg: '#e6dfd2', gridDot: '#d5cbb8', edge: '#c3b8a4', edgeHot: '#7a6a52', text: '#2c2823', text2: '#5a544c', nodeText: '#2c2823', nodeText2: '#5a544c', nodeBg: '#f4f0e8' },
    overridesDark: { bg: '#1c1a17', panel: '#24211d', layer: '#2a2622', border: '#57524a', border2: '#4a443b', canvasBg: '#302c26', gridDot: '#4a443b', edge: '#5f584e', edgeHot: '#b99c74', text: '#e8e2d6', text2: '#b3ac9e', nodeText: '#e8e2d6', nodeText2: '#b3ac9e', nodeBg: '#3a3630' },
  },
  { name: '护眼深色', seeds: { neutral: '#7d8a80', accent: '#3f8f6b', depth: 26 }, overrides: {}, overridesDark: {} },
  {
    name: '高对比', seeds: { neutral: '#9a9a9a', accent: '#0057d8', depth: 44 },
    sizes: { edgeWidth: 2.4, edgeDash: 'solid', nodeSelWidth: 2 },
    overrides: { bg: '#ffffff', panel: '#ffffff', layer: '#f4f4f4', border: '#8a8a8a', border2: '#9a9a9a', edge: '#111111', text: '#0b0c0f', text2: '#3a3f4a', nodeText: '#0b0c0f', nodeText2: '#3a3f4a', nodeBg: '#ffffff' },
    overridesDark: { bg: '#0d0d0d', panel: '#171717', layer: '#222222', border: '#9a9a9a', border2: '#808080', edge: '#ffffff', text: '#ffffff', text2: '#c9ccd2', nodeText: '#ffffff', nodeText2: '#c9ccd2', nodeBg: '#1e1e1e' },
  },
  {
    name: '纸质', seeds: { neutral: '#a99a86', accent: '#8a6f4a', depth: 30 }, sizes: { edgeDash: 'solid' },
    overrides: { bg: '#f6f0e4', panel: '#fdfaf3', layer: '#efe7d7', border: '#ddd0b8', border2: '#d3c4ab', canvasBg: '#efe7d7', gridDot: '#d8cbb4', edge: '#b9a88c', edgeHot: '#8a6f4a', text: '#2f2a22', text2: '#5f574a', nodeText: '#2f2a22', nodeText2: '#5f574a', nodeBg: '#faf6ee' },
    overridesDark: { bg: '#221f1a', panel: '#2b2721', layer: '#332e27', border: '#6b5c49', border2: '#544a3d', canvasBg: '#3b3227', gridDot: '#5a4c3d', edge: '#a2917a', edgeHot: '#e0c9a0', text: '#efe6d8', text2: '#c0b4a1', nodeText: '#efe6d8', nodeText2: '#c0b4a1', nodeBg: '#4a4034' },
  },
].map((p) => Object.freeze(p)));

const DEFAULT_RECORD = Object.freeze({
  v: 2, seeds: { ...SEED_DEFAULTS }, overrides: {}, overridesDark: {}, sizes: { ...SIZE_DEFAULTS }, presets: [],
});

const existing = globalThis.QLMUIApearance && typeof globalThis.QLMUIApearance === 'object' ? globalThis.QLMUIApearance : {};
// Members another module published here before this one loaded (the
// appearance page's components) are kept.
const QLMUIApearance = Object.freeze({
  ...existing,
  DEFAULTS: DEFAULT_RECORD, PRESETS, DASH, OV_TOKEN, normalize, apply, followTokens, contrast,
});

globalThis.QLMUIApearance = QLMUIApearance;
export { QLMUIApearance };
