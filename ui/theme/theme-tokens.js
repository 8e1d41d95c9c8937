// Palette derivation: two seed colours and a depth become every colour the
// page uses, with text colours pushed until they reach their contrast target.
// The same code runs at build time (style sheet defaults) and in the page.

const DEFAULTS = Object.freeze({ seedNeutral: '#808080', seedAccent: '#6b7280', depth: 22 });
const RATIO = Object.freeze({ text: 7, text2: 4.5, dim: 3, canvas: 6, onBrand: 4.5 });
const GREY = '#808080';

// "#rgb" (doubled) or "#" + 6..8 hex digits (the first six used); else null.
function parseHex(c) {
  if (typeof c !== 'string') return null;
  const s = c.trim();
  let m = /^#([0-9a-fA-F]{3})$/.exec(s);
  if (m) return '#' + m[1].split('').map((ch) => ch + ch).join('').toLowerCase();
  m = /^#([0-9a-fA-F]{6})[0-9a-fA-F]{0,2}$/.exec(s);
  if (m) return '#' + m[1].toLowerCase();
  return null;
}

function rgb(c) {
  const h = parseHex(c) || GREY;
  return [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];
}

function hex2(n) {
  const v = Math.max(0, Math.min(255, Math.round(n)));
  return v.toString(16).padStart(2, '0');
}

const toHex = (x) => '#' + hex2(x[0]) + hex2(x[1]) + hex2(x[2]);

// Channel arithmetic on [r, g, b] triples; results rounded and clamped.
function mixRgb(x, y, k) {
  return [
    Math.max(0, Math.min(255, Math.round(x[0] + (y[0] - x[0]) * k))),
    Math.max(0, Math.min(255, Math.round(x[1] + (y[1] - x[1]) * k))),
    Math.max(0, Math.min(255, Math.round(x[2] + (y[2] - x[2]) * k))),
  ];
}

function mix(a, b, t) {
  let k = Number(t);
  if (typeof t !== 'number' || Number.isNaN(k)) k = 0;
  k = Math.max(0, Math.min(1, k));
  return toHex(mixRgb(rgb(a), rgb(b), k));
}

// Linearised sRGB channel values, one per byte.
const LIN = new Float64Array(256);
for (let v = 0; v < 256; v++) {
  const s = v / 255;
  LIN[v] = s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
}
const lumRgb = (x) => 0.2126 * LIN[x[0]] + 0.7152 * LIN[x[1]] + 0.0722 * LIN[x[2]];
const ratioOf = (la, lb) => (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);

function luminance(c) {
  return lumRgb(rgb(c));
}

function contrast(a, b) {
  return ratioOf(luminance(a), luminance(b));
}

function clampAgainst(colour, backgrounds, ratio) {
  const want = typeof ratio === 'number' && Number.isFinite(ratio) ? ratio : 4.5;
  const bgs = (Array.isArray(backgrounds) ? backgrounds : [backgrounds]).filter((b) => b);
  if (!bgs.length) return colour;
  const lums = bgs.map(luminance);
  const target = lums[0] > 0.5 ? [0, 0, 0] : [255, 255, 255];
  let c = rgb(colour);
  for (let i = 0; i < 60; i++) {
    const lc = lumRgb(c);
    let low = Infinity;
    for (let j = 0; j < lums.length; j++) {
      const r = ratioOf(lc, lums[j]);
      if (r < low) low = r;
    }
    if (low >= want - 0.005) break;
    c = mixRgb(c, target, 0.05);
  }
  return toHex(c);
}

function clampText(colour, background, ratio) {
  return clampAgainst(colour, [background], ratio);
}

const THEME_BACKGROUNDS = ['bg', 'panel', 'layer', 'raised', 'raised2', 'nodeBg', 'field', 'hover', 'dockBg',
  'chrome', 'pluginSurface', 'pluginCard', 'pluginInset', 'pluginHover'];

function derive(seeds, dark) {
  const s = seeds && typeof seeds === 'object' ? seeds : {};
  const N = parseHex(s.seedNeutral) || parseHex(s.neutral) || DEFAULTS.seedNeutral;
  const A = parseHex(s.seedAccent) || parseHex(s.accent) || DEFAULTS.seedAccent;
  const rawD = Number(s.depth);
  const D = s.depth == null || !Number.isFinite(rawD) ? DEFAULTS.depth : Math.max(0, Math.min(60, rawD));
  const P = dark ? '#000000' : '#ffffff';
  const n = (t) => mix(N, P, t);
  const p = {};
  if (!dark) {
    p.bg = n(0.94); p.panel = n(0.99); p.raised = n(0.9); p.raised2 = n(0.84); p.layer = n(0.92);
    p.layer2 = '#ffffff';
    p.canvasBg = mix(p.bg, '#000000', (D / 100) * 0.9);
    p.border = n(0.52); p.border2 = n(0.34); p.edge = p.border2;
    p.nodeBg = mix(p.canvasBg, '#ffffff', 0.72);
    p.field = '#ffffff';
    p.homeBg = mix(p.bg, p.canvasBg, 0.35);
    p.hover = mix(p.bg, '#000000', 0.055);
    p.pluginSurface = mix(p.panel, '#000000', 0.035);
    p.pluginCard = p.panel;
    p.pluginInset = mix(p.panel, '#000000', 0.075);
    p.pluginHover = mix(p.panel, '#000000', 0.11);
    p.menuBg = p.panel;
    p.gridDot = n(0.3);
  } else {
    p.bg = n(0.86); p.panel = n(0.78); p.raised = n(0.7); p.raised2 = n(0.64); p.layer = n(0.83);
    p.layer2 = p.panel;
    p.canvasBg = mix(p.bg, '#ffffff', (D / 100) * 0.6);
    p.border = n(0.6); p.border2 = n(0.4); p.edge = p.border2;
    p.nodeBg = mix(p.canvasBg, '#ffffff', 0.06);
    p.field = mix(p.nodeBg, '#ffffff', 0.06);
    p.homeBg = mix(p.bg, p.canvasBg, 0.12);
    p.hover = mix(p.bg, '#ffffff', 0.1);
    p.pluginSurface = mix(p.bg, '#ffffff', 0.07);
    p.pluginCard = mix(p.bg, '#ffffff', 0.11);
    p.pluginInset = mix(p.panel, '#000000', 0.1);
    p.pluginHover = mix(p.bg, '#ffffff', 0.16);
    p.menuBg = mix(p.panel, '#ffffff', 0.14);
    p.gridDot = n(0.36);
  }
  p.chrome = mix(p.bg, p.canvasBg, 0.4);
  p.dockBg = mix(p.chrome, p.canvasBg, 0.45);
  p.dockHeadBg = mix(p.panel, p.dockBg, 0.45);
  p.surface = p.panel;
  const backs = THEME_BACKGROUNDS.map((k) => p[k]);
  p.text = clampAgainst(n(0.06), backs, RATIO.text);
  p.nodeText = p.text;
  p.tint = p.text;
  const second = n(dark ? 0.3 : 0.34);
  p.text2 = clampAgainst(second, backs, RATIO.text2);
  p.textDim = clampAgainst(mix(p.text2, p.bg, 0.34), backs, RATIO.dim);
  p.canvasText = clampAgainst(second, [p.canvasBg], RATIO.canvas);
  p.nodeText2 = clampAgainst(second, [p.nodeBg, p.layer], RATIO.text2);
  p.brand = A;
  p.brandText = clampAgainst(A, backs, RATIO.text2);
  p.edgeHot = dark ? mix(A, '#ffffff', 0.25) : A;
  p.selSurface = dark ? mix(p.raised, A, 0.16) : mix(p.panel, A, 0.1);
  p.selRing = dark ? mix(p.text, '#ffffff', 0.18) : mix(p.text, '#000000', 0.12);
  p.err = dark ? mix('#ef4444', '#ffffff', 0.18) : '#b91c1c';
  p.ok = dark ? mix('#22c55e', '#ffffff', 0.18) : '#15803d';
  p.warn = dark ? mix('#d97706', '#ffffff', 0.22) : '#b45309';
  p.onBrand = contrast('#ffffff', A) >= RATIO.onBrand ? '#ffffff' : '#1c2333';
  // Which theme the palette is for (not a token): applyTo needs it for the
  // colours it mixes itself.
  Object.defineProperty(p, 'dark', { value: !!dark, enumerable: false });
  return p;
}

// Palette token → custom property, in the order they are written.
const CSS_VARS = [
  ['bg', '--qlm-bg'], ['canvasBg', '--qlm-canvas-bg'], ['chrome', '--qlm-chrome'], ['homeBg', '--qlm-home-bg'],
  ['dockBg', '--qlm-dock-bg'], ['dockHeadBg', '--qlm-dock-head-bg'], ['panel', '--qlm-panel'],
  ['layer', '--qlm-layer'], ['layer2', '--qlm-layer2'], ['nodeBg', '--qlm-node-bg'], ['field', '--qlm-field'],
  ['pluginSurface', '--qlm-plugin-surface'], ['pluginCard', '--qlm-plugin-card'],
  ['pluginInset', '--qlm-plugin-inset'], ['pluginHover', '--qlm-plugin-hover'], ['border', '--qlm-border'],
  ['border2', '--qlm-border2'], ['selSurface', '--qlm-sel-surface'], ['selRing', '--qlm-sel-ring'],
  ['text', '--qlm-text'], ['text2', '--qlm-text2'], ['textDim', '--qlm-text-dim'],
  ['canvasText', '--qlm-color-text-on-canvas'], ['nodeText', '--qlm-node-text'], ['nodeText2', '--qlm-node-text2'],
  ['tint', '--qlm-tint'], ['surface', '--qlm-surface'], ['hover', '--qlm-hover'], ['menuBg', '--qlm-bg-menu'],
  ['brand', '--qlm-brand'], ['brandText', '--qlm-brand-text'], ['edge', '--qlm-edge'], ['edgeHot', '--qlm-edge-hot'],
  ['gridDot', '--qlm-grid-dot'], ['err', '--qlm-err'], ['ok', '--qlm-ok'], ['warn', '--qlm-warn'],
  ['onBrand', '--qlm-on-brand'],
];

// "rgba(r, g, b, a)" of a colour
function rgbaOf(c, a) {
  const [r, g, b] = rgb(c);
  return `rgba(${r}, ${g}, ${b}, ${a})`;
}

// Colours the style sheet would otherwise mix from the palette; the desktop
// engine has no color-mix(), so they are written as plain values. Every one
// that comes from the brand colour is here, so an accent colour reaches the
// focus ring and the animations too (in the dark theme the animations are
// white whatever the accent).
function mixedTokens(p, dark) {
  const soft = (c, t) => mix(p.bg, c, t);
  const white = (a) => `rgba(255, 255, 255, ${a})`;
  return {
    '--qlm-focus-ring': dark ? rgbaOf(p.edgeHot || p.brand, 0.75) : rgbaOf(p.brand, 0.7),
    '--qlm-anim': dark ? white(0.9) : p.brand,
    '--qlm-anim-track': dark ? white(0.14) : rgbaOf(p.brand, 0.16),
    '--qlm-anim-glow': dark ? white(0.35) : rgbaOf(p.brand, 0.35),
    '--qlm-anim-flow-a': dark ? white(0.55) : rgbaOf(p.brand, 0.55),
    '--qlm-anim-flow-b': dark ? white(0.12) : rgbaOf(p.brand, 0.15),
    '--qlm-hr': mix(p.border, p.border2, 0.5),
    '--qlm-accent-on-surface': p.brandText,
    '--qlm-accent-tint': soft(p.brand, dark ? 0.22 : 0.14),
    '--qlm-err-bg': soft(p.err, dark ? 0.18 : 0.1),
    '--qlm-err-bd': soft(p.err, dark ? 0.45 : 0.35),
    '--qlm-ok-bg': soft(p.ok, dark ? 0.18 : 0.1),
    '--qlm-ok-bd': soft(p.ok, dark ? 0.45 : 0.35),
    '--qlm-warn-bg': soft(p.warn, dark ? 0.18 : 0.1),
    '--qlm-warn-bd': soft(p.warn, dark ? 0.45 : 0.35),
    '--qlm-hover-border': mix(p.border, p.text, 0.25),
    '--qlm-selection-bg': mix(p.panel, p.brand, dark ? 0.22 : 0.12),
    '--qlm-selection-halo': mix(p.canvasBg, p.brand, 0.35),
    '--qlm-anim-tint': mix(p.panel, p.brand, 0.18),
  };
}

// Writes a custom property only when it changes: an unchanged write would
// still make the engine restyle the whole page.
function setVar(style, prop, value) {
  if (style.getPropertyValue(prop) !== value) style.setProperty(prop, value);
}

function applyTo(element, palette) {
  if (!element || !element.style || !palette) return;
  for (const [key, prop] of CSS_VARS) {
    if (palette[key]) setVar(element.style, prop, palette[key]);
  }
  const dark = typeof palette.dark === 'boolean' ? palette.dark : !!(element.classList && element.classList.contains('theme-dark'));
  if (palette.bg && palette.panel && palette.border && palette.border2 && palette.brand) {
    const extra = mixedTokens(palette, dark);
    for (const prop of Object.keys(extra)) setVar(element.style, prop, extra[prop]);
  }
}

const QLMThemeTokens = Object.freeze({
  DEFAULTS, RATIO, THEME_BACKGROUNDS: Object.freeze(THEME_BACKGROUNDS.slice()), CSS_VARS,
  derive, applyTo, setVar, mix, contrast, luminance, clampText, clampAgainst, parseHex, mixedTokens, rgbaOf,
});

globalThis.QLMThemeTokens = QLMThemeTokens;
