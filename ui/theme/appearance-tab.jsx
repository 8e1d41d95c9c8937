// The appearance page of the settings dialog and its colour picker. The page
// edits the appearance record inside the dialog's draft (the overrides of
// the theme on screen: overridesDark in the dark theme, overrides otherwise);
// the dialog's live preview shows every change at once.
//
// Publishes: QLMUIApearance.ColorPicker and QLMUIApearance.AppearanceTab,
//   republishing the frozen record with every member it already holds.
// Reads (at call time): QLMUIApearance (normalize, followTokens, contrast,
//   PRESETS, DEFAULTS), QLMThemeTokens (clampText, contrast), QLMUITheme
//   (prefersDark), QLMDesktop (isHosted, saveBlob), QLMImageDownload (browserSave),
//   React.

const g = globalThis;

// The browser's download link lives with the image downloads (one revoke rule for every file).
function browserSave(blob, name) {
  const D = g.QLMImageDownload;
  return D && typeof D.browserSave === 'function' ? D.browserSave(blob, name) : false;
}
const R = () => g.React;
const h = (...a) => g.React.createElement(...a);

const FALLBACK = '#6b7280';
const DARK_TEXT = '#1c2333';

// ------------------------------------------------------------------ colour arithmetic

// "#rgb" or "#rrggbb" (any case) → "#rrggbb" in lower case; else ''.
export function normHex(c) {
  if (typeof c !== 'string') return '';
  const s = c.trim();
  let m = /^#([0-9a-fA-F]{3})$/.exec(s);
  if (m) return '#' + m[1].split('').map((ch) => ch + ch).join('').toLowerCase();
  m = /^#([0-9a-fA-F]{6})$/.exec(s);
  return m ? '#' + m[1].toLowerCase() : '';
}

export function hexToRgb(hex) {
  const v = normHex(hex) || FALLBACK;
  return [parseInt(v.slice(1, 3), 16), parseInt(v.slice(3, 5), 16), parseInt(v.slice(5, 7), 16)];
}

export function rgbToHex(r, gg, b) {
  const two = (n) => Math.max(0, Math.min(255, Math.round(Number(n) || 0))).toString(16).padStart(2, '0');
  return '#' + two(r) + two(gg) + two(b);
}

// Standard HSV: hue 0..360, saturation and value 0..1.
export function rgbToHsv(r, gg, b) {
  const rn = r / 255;
  const gn = gg / 255;
  const bn = b / 255;
  const max = Math.max(rn, gn, bn);
  const min = Math.min(rn, gn, bn);
  const d = max - min;
  let hue = 0;
  if (d > 0) {
    if (max === rn) hue = ((gn - bn) / d) % 6;
    else if (max === gn) hue = (bn - rn) / d + 2;
    else hue = (rn - gn) / d + 4;
    hue *= 60;
    if (hue < 0) hue += 360;
  }
  return { h: hue, s: max === 0 ? 0 : d / max, v: max };
}

export function hsvToRgb(hue, s, v) {
  const hh = (((Number(hue) || 0) % 360) + 360) % 360;
  const ss = Math.max(0, Math.min(1, Number(s) || 0));
  const vv = Math.max(0, Math.min(1, Number(v) || 0));
  const c = vv * ss;
  const x = c * (1 - Math.abs(((hh / 60) % 2) - 1));
  const m = vv - c;
  let rgb;
  if (hh < 60) rgb = [c, x, 0];
  else if (hh < 120) rgb = [x, c, 0];
  else if (hh < 180) rgb = [0, c, x];
  else if (hh < 240) rgb = [0, x, c];
  else if (hh < 300) rgb = [x, 0, c];
  else rgb = [c, 0, x];
  return rgb.map((n) => Math.round((n + m) * 255));
}

export function hsvToHex(hue, s, v) { const [r, gg, b] = hsvToRgb(hue, s, v); return rgbToHex(r, gg, b); }

// The HSV state a value gives; a colour without saturation keeps the hue it
// had before (a grey has none of its own).
export function hsvFollow(hex, prevHue) {
  const [r, gg, b] = hexToRgb(hex);
  const hsv = rgbToHsv(r, gg, b);
  if (hsv.s === 0 && typeof prevHue === 'number') hsv.h = prevHue;
  return hsv;
}

function contrastOf(a, b) {
  const T = g.QLMThemeTokens;
  if (T && typeof T.contrast === 'function') return T.contrast(a, b);
  const A = g.QLMUIApearance;
  return A && typeof A.contrast === 'function' ? A.contrast(a, b) : 1;
}

// ------------------------------------------------------------------ colour picker

const CLOSE_AFTER_MS = 120;

export function ColorPicker({ value, onChange }) {
  const React = R();
  const shown = normHex(value) || FALLBACK;
  const [open, setOpen] = React.useState(false);
  const [hsv, setHsv] = React.useState(() => hsvFollow(shown));
  const [typed, setTyped] = React.useState(shown);
  const rootRef = React.useRef(null);
  const boxRef = React.useRef(null);
  const closeTimer = React.useRef(0);
  const lastSent = React.useRef(shown);
  const live = React.useRef({ hsv, onChange });
  live.current = { hsv, onChange };

  // The HSV state follows the value from outside (a preset, an import); a
  // value this picker sent itself keeps the exact state that made it.
  React.useEffect(() => {
    if (shown === lastSent.current) return;
    lastSent.current = shown;
    setHsv((prev) => hsvFollow(shown, prev.h));
    setTyped(shown);
  }, [shown]);

  const cancelClose = React.useCallback(() => {
    if (closeTimer.current) { clearTimeout(closeTimer.current); closeTimer.current = 0; }
  }, []);
  const closeSoon = React.useCallback(() => {
    cancelClose();
    closeTimer.current = setTimeout(() => { closeTimer.current = 0; setOpen(false); }, CLOSE_AFTER_MS);
  }, [cancelClose]);
  React.useEffect(() => () => cancelClose(), [cancelClose]);

  const send = React.useCallback((hex) => {
    lastSent.current = hex;
    setTyped(hex);
    const fn = live.current.onChange;
    if (typeof fn === 'function') fn(hex);
  }, []);

  const sendHsv = React.useCallback((next) => {
    setHsv(next);
    send(hsvToHex(next.h, next.s, next.v));
  }, [send]);

  // An opened popup is scrolled into the page's view: near the bottom of a
  // scrolled page it would otherwise open out of sight.
  const popRef = React.useRef(null);
  React.useEffect(() => {
    const el = popRef.current;
    if (open && el && typeof el.scrollIntoView === 'function') {
      try { el.scrollIntoView({ block: 'nearest' }); } catch { /* an old engine: stays where it is */ }
    }
  }, [open]);

  // A press anywhere outside the popup (and its swatch) closes it.
  React.useEffect(() => {
    if (!open) return undefined;
    const onDown = (e) => {
      const root = rootRef.current;
      if (root && e.target && root.contains(e.target)) return;
      cancelClose();
      setOpen(false);
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  }, [open, cancelClose]);

  const pointAt = (e) => {
    const el = boxRef.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    const s = r.width > 0 ? Math.max(0, Math.min(1, (e.clientX - r.left) / r.width)) : 0;
    const v = r.height > 0 ? 1 - Math.max(0, Math.min(1, (e.clientY - r.top) / r.height)) : 0;
    sendHsv({ h: live.current.hsv.h, s, v });
  };
  const onBoxDown = (e) => {
    if (e.button !== 0) return;
    cancelClose();
    try { e.currentTarget.setPointerCapture(e.pointerId); } catch { /* capture refused */ }
    pointAt(e);
  };
  const onBoxMove = (e) => {
    if (!(e.buttons & 1)) return;
    pointAt(e);
  };
  const onBoxUp = (e) => {
    try { e.currentTarget.releasePointerCapture(e.pointerId); } catch { /* not captured */ }
    closeSoon();
  };
  // The slider closes the popup once it is let go; a change made with the
  // keyboard keeps it open (a key pressed in the popup always does).
  const sliderHeld = React.useRef(false);
  const onHue = (e) => {
    const hue = Number(e.target.value) || 0;
    const cur = live.current.hsv;
    // A black or grey colour would not show the new hue at all.
    const next = { h: hue, s: cur.s === 0 ? 0.6 : cur.s, v: cur.v === 0 ? 1 : cur.v };
    sendHsv(next);
  };
  const onHueDown = () => { sliderHeld.current = true; cancelClose(); };
  const onHueUp = () => { if (sliderHeld.current) { sliderHeld.current = false; closeSoon(); } };
  const onChannel = (i) => (e) => {
    const n = Math.max(0, Math.min(255, Math.round(Number(e.target.value) || 0)));
    const rgb = hexToRgb(shown);
    rgb[i] = n;
    const hex = rgbToHex(rgb[0], rgb[1], rgb[2]);
    setHsv((prev) => hsvFollow(hex, prev.h));
    send(hex);
  };
  const onText = (e) => {
    cancelClose();
    const t = e.target.value;
    setTyped(t);
    const hex = normHex(t);
    if (!hex) return;
    lastSent.current = hex;
    setHsv((prev) => hsvFollow(hex, prev.h));
    const fn = live.current.onChange;
    if (typeof fn === 'function') fn(hex);
  };
  const eyeDropper = typeof g.EyeDropper === 'function';
  const pickFromScreen = async () => {
    cancelClose();
    try {
      const res = await new g.EyeDropper().open();
      const hex = normHex(res && res.sRGBHex);
      if (hex) { setHsv((prev) => hsvFollow(hex, prev.h)); send(hex); }
    } catch { /* cancelled */ }
  };

  const ink = contrastOf(shown, DARK_TEXT) >= 3 ? DARK_TEXT : '#ffffff';
  const hueHex = hsvToHex(hsv.h, 1, 1);
  const [cr, cg, cb] = hexToRgb(shown);
  return h('span', { className: 'qlm-cpick', ref: rootRef },
    h('button', {
      type: 'button', className: 'qlm-cpick-swatch', title: '点击取色',
      style: { background: shown, color: ink },
      onClick: () => { cancelClose(); setOpen((o) => !o); },
    }, shown.toUpperCase()),
    open ? h('div', {
      className: 'qlm-cpick-pop', role: 'dialog', ref: popRef,
      onKeyDown: cancelClose,
    },
    h('div', {
      className: 'qlm-cpick-sv', ref: boxRef,
      style: { backgroundColor: hueHex },
      onPointerDown: onBoxDown, onPointerMove: onBoxMove, onPointerUp: onBoxUp,
    },
    h('div', { className: 'qlm-cpick-sv-white' }),
    h('div', { className: 'qlm-cpick-sv-black' }),
    h('div', { className: 'qlm-cpick-dot', style: { left: (hsv.s * 100) + '%', top: ((1 - hsv.v) * 100) + '%', background: shown } })),
    h('input', {
      type: 'range', className: 'qlm-cpick-hue', min: 0, max: 360, step: 1, value: Math.round(hsv.h),
      'aria-label': '色相', onChange: onHue, onPointerDown: onHueDown, onPointerUp: onHueUp, onPointerCancel: onHueUp,
    }),
    h('div', { className: 'qlm-cpick-row' },
      ['R', 'G', 'B'].map((label, i) => h('label', { key: label, className: 'qlm-cpick-ch' }, label,
        h('input', { type: 'number', min: 0, max: 255, step: 1, value: [cr, cg, cb][i], onChange: onChannel(i) })))),
    h('div', { className: 'qlm-cpick-row' },
      h('input', {
        type: 'text', className: 'qlm-cpick-text', title: '支持 #rgb / #rrggbb', value: typed, spellCheck: false,
        onChange: onText, onFocus: cancelClose,
      }),
      eyeDropper ? h('button', { type: 'button', className: 'qlm-btn', title: '从屏幕取色', onClick: pickFromScreen }, '吸管') : null,
      h('button', { type: 'button', className: 'qlm-btn qlm-btn-primary', onClick: () => { cancelClose(); setOpen(false); } }, '完成'))) : null);
}

// ------------------------------------------------------------------ appearance page

function ap() { return g.QLMUIApearance || {}; }

function normalizeRec(appearance) {
  const A = ap();
  if (typeof A.normalize === 'function') return A.normalize({ canvas: { appearance } });
  return appearance && typeof appearance === 'object' ? JSON.parse(JSON.stringify(appearance)) : {};
}

function copy(v) { return v && typeof v === 'object' ? JSON.parse(JSON.stringify(v)) : {}; }

function isDarkMode(theme) {
  if (theme === 'dark') return true;
  if (theme !== 'system') return false;
  const T = g.QLMUITheme;
  try { return !!(T && typeof T.prefersDark === 'function' && T.prefersDark()); } catch { return false; }
}

// Edits made by the page, on a normalised copy of the record.
export const appearanceEdits = {
  setOverride(rec, dark, key, hex) {
    const field = dark ? 'overridesDark' : 'overrides';
    rec[field] = Object.assign({}, rec[field], { [key]: hex });
  },
  clearOverride(rec, dark, key) {
    const field = dark ? 'overridesDark' : 'overrides';
    const next = Object.assign({}, rec[field]);
    delete next[key];
    rec[field] = next;
  },
  applyPreset(rec, preset) {
    rec.seeds = Object.assign({}, rec.seeds, copy(preset.seeds));
    rec.overrides = copy(preset.overrides);
    rec.overridesDark = copy(preset.overridesDark);
    rec.sizes = Object.assign({}, rec.sizes, copy(preset.sizes));
  },
  savePreset(rec, name) {
    const n = typeof name === 'string' ? name.trim() : '';
    if (!n) return false;
    const presets = Array.isArray(rec.presets) ? rec.presets : [];
    if (presets.length >= 12) return false;
    rec.presets = presets.concat([{ name: Array.from(n).slice(0, 20).join(''), seeds: copy(rec.seeds), overrides: copy(rec.overrides), overridesDark: copy(rec.overridesDark), sizes: copy(rec.sizes) }]);
    return true;
  },
  resetAll(rec) {
    const d = ap().DEFAULTS || {};
    rec.seeds = copy(d.seeds);
    rec.overrides = {};
    rec.overridesDark = {};
    rec.sizes = copy(d.sizes);
  },
  importFrom(rec, obj) {
    const src = obj && typeof obj === 'object' && obj.appearance && typeof obj.appearance === 'object' ? obj.appearance : obj;
    const n = normalizeRec(src);
    rec.seeds = n.seeds;
    rec.overrides = n.overrides;
    rec.overridesDark = n.overridesDark;
    rec.sizes = n.sizes;
  },
  clampTexts(rec, dark, palette) {
    const T = g.QLMThemeTokens;
    if (!T || typeof T.clampText !== 'function' || !palette) return;
    const field = dark ? 'overridesDark' : 'overrides';
    const ov = Object.assign({}, rec[field]);
    const cur = (k) => ov[k] || palette[k];
    ov.text = T.clampText(cur('text'), cur('bg'), 4.5);
    ov.text2 = T.clampText(cur('text2'), cur('bg'), 4.5);
    ov.nodeText = T.clampText(cur('nodeText'), cur('nodeBg'), 4.5);
    ov.nodeText2 = T.clampText(cur('nodeText2'), cur('nodeBg'), 4.5);
    rec[field] = ov;
  },
};

// The exported file: the record without its presets.
export function exportText(rec) {
  const out = { version: 2, appearance: { v: 2, seeds: rec.seeds, overrides: rec.overrides, overridesDark: rec.overridesDark, sizes: rec.sizes } };
  return JSON.stringify(out, null, 2);
}

async function saveFile(text, name) {
  const blob = new Blob([text], { type: 'application/json' });
  const D = g.QLMDesktop;
  if (D && typeof D.isHosted === 'function' && D.isHosted() && typeof D.saveBlob === 'function') {
    return D.saveBlob(blob, name);
  }
  return browserSave(blob, name);
}

function Row({ label, note, children }) {
  return h('div', { className: 'qlm-appear-row' },
    h('span', { className: 'qlm-appear-label' }, label),
    h('span', { className: 'qlm-appear-ctl' }, children),
    note != null && note !== '' ? h('span', { className: 'qlm-appear-note' }, note) : null);
}

function Segmented({ value, options, onPick }) {
  return h('span', { className: 'qlm-seg', role: 'radiogroup' },
    options.map(([v, label]) => h('button', {
      key: v, type: 'button', role: 'radio', 'aria-checked': value === v,
      className: 'qlm-seg-btn' + (value === v ? ' is-on' : ''), onClick: () => onPick(v),
    }, label)));
}

function RangeRow({ label, value, min, max, step, unit, onChange }) {
  return h(Row, { label, note: value + (unit || '') },
    h('input', { type: 'range', min, max, step, value, 'aria-label': label, onChange: (e) => onChange(Number(e.target.value)) }));
}

export function AppearanceTab({ draft, setDraft, theme, setTheme, applyTheme }) {
  const React = R();
  const A = ap();
  const dark = isDarkMode(theme);
  const appearance = draft && draft.canvas ? draft.canvas.appearance : undefined;
  const rec = React.useMemo(() => normalizeRec(appearance), [appearance]);
  const palette = React.useMemo(() => (typeof A.followTokens === 'function' ? A.followTokens(rec, dark) : null), [rec, dark, A]);
  const fileRef = React.useRef(null);

  const edit = React.useCallback((fn) => {
    setDraft((d) => {
      const cur = normalizeRec(d && d.canvas ? d.canvas.appearance : undefined);
      fn(cur);
      return Object.assign({}, d, { canvas: Object.assign({}, d && d.canvas, { appearance: cur }) });
    });
  }, [setDraft]);

  const ov = (dark ? rec.overridesDark : rec.overrides) || {};
  const derived = (key) => (palette && palette[key]) || '#808080';
  const shown = (key) => ov[key] || derived(key);

  const colourRow = (label, key, extra) => h(Row, { key, label },
    h(ColorPicker, { value: shown(key), onChange: (hex) => edit((r) => appearanceEdits.setOverride(r, dark, key, hex)) }),
    ov[key]
      ? h('button', { type: 'button', className: 'qlm-btn qlm-appear-custom', title: '恢复跟随自动配色', onClick: () => edit((r) => appearanceEdits.clearOverride(r, dark, key)) }, '自定义 ↺')
      : h('span', { className: 'qlm-appear-follow' }, '跟随 ' + derived(key).toUpperCase()),
    extra || null);

  const badge = (key, bgKey) => {
    const ratio = contrastOf(shown(key), shown(bgKey));
    const cls = ratio >= 4.5 ? 'ok' : ratio >= 3 ? 'warn' : 'bad';
    return h('span', { className: 'qlm-appear-badge is-' + cls, title: '与底色的对比度（正文 AA 4.5:1）' }, ratio.toFixed(1) + ':1');
  };

  const seedRow = (label, field, note) => h(Row, { label, note },
    h(ColorPicker, { value: rec.seeds[field], onChange: (hex) => edit((r) => { r.seeds = Object.assign({}, r.seeds, { [field]: hex }); }) }));

  const size = (field) => rec.sizes[field];
  const setSize = (field) => (v) => edit((r) => { r.sizes = Object.assign({}, r.sizes, { [field]: v }); });

  const onTheme = (mode) => {
    if (typeof setTheme === 'function') setTheme(mode);
    if (typeof applyTheme === 'function') applyTheme(mode);
  };

  const onSavePreset = () => {
    if ((rec.presets || []).length >= 12) return;
    let name = null;
    try { name = typeof g.prompt === 'function' ? g.prompt('预设名称', '我的配色') : null; } catch { name = null; }
    if (!name || !String(name).trim()) return;
    edit((r) => { appearanceEdits.savePreset(r, String(name)); });
  };
  const onImport = (e) => {
    const file = e.target.files && e.target.files[0];
    e.target.value = '';
    if (!file) return;
    file.text().then((t) => {
      let obj;
      try { obj = JSON.parse(t); } catch { return; }
      if (!obj || typeof obj !== 'object') return;
      edit((r) => appearanceEdits.importFrom(r, obj));
    }, () => {});
  };

  const swatches = [['底色', 'bg'], ['面板', 'panel'], ['节点', 'nodeBg'], ['画布', 'canvasBg'], ['文字', 'text'], ['强调', 'brand']];
  const presets = Array.isArray(A.PRESETS) ? A.PRESETS : [];
  return h('div', { className: 'qlm-appear' },
    h('section', { className: 'qlm-setgroup' },
      h('div', { className: 'qlm-sethd' }, h('span', { className: 'qlm-sethd-title' }, '主题')),
      h(Row, { label: '外观模式', note: '正在微调：' + (dark ? '暗色' : '亮色') },
        h(Segmented, { value: theme === 'dark' || theme === 'system' ? theme : 'light', options: [['light', '亮色'], ['dark', '暗色'], ['system', '跟随系统']], onPick: onTheme }))),
    h('section', { className: 'qlm-setgroup' },
      h('div', { className: 'qlm-sethd' }, h('span', { className: 'qlm-sethd-title' }, '配色来源')),
      seedRow('中性基调', 'neutral', '整机灰阶基准'),
      seedRow('强调色', 'accent', '按钮 / 端口 / 选中框'),
      h(RangeRow, { label: '画布深浅', value: rec.seeds.depth, min: 0, max: 60, step: 1, unit: '', onChange: (v) => edit((r) => { r.seeds = Object.assign({}, r.seeds, { depth: v }); }) }),
      h('div', { className: 'qlm-appear-strip' }, swatches.map(([label, key]) => h('span', { key, className: 'qlm-appear-swatch', title: label + ' ' + shown(key).toUpperCase() },
        h('span', { className: 'qlm-appear-swatch-color', style: { background: shown(key) } }), label)))),
    h('section', { className: 'qlm-setgroup' },
      h('div', { className: 'qlm-sethd' }, h('span', { className: 'qlm-sethd-title' }, '界面微调')),
      colourRow('底色', 'bg'), colourRow('面板 / 卡片', 'panel'), colourRow('边框', 'border'), colourRow('分隔线', 'border2')),
    h('section', { className: 'qlm-setgroup' },
      h('div', { className: 'qlm-sethd' }, h('span', { className: 'qlm-sethd-title' }, '字体与对比度')),
      colourRow('界面主文字', 'text', badge('text', 'bg')),
      colourRow('界面次文字', 'text2', badge('text2', 'bg')),
      colourRow('节点主文字', 'nodeText', badge('nodeText', 'nodeBg')),
      colourRow('节点次文字', 'nodeText2', badge('nodeText2', 'nodeBg')),
      h(Row, { label: '对比度修正', note: '徽标 <4.5 时点这里' },
        h('button', { type: 'button', className: 'qlm-btn', onClick: () => edit((r) => appearanceEdits.clampTexts(r, dark, palette)) }, '把 4 项文字夹到 4.5:1'))),
    h('section', { className: 'qlm-setgroup' },
      h('div', { className: 'qlm-sethd' }, h('span', { className: 'qlm-sethd-title' }, '画布')),
      h(Row, { label: '网格样式' },
        h(Segmented, {
          value: rec.sizes.gridStyle, options: [['dots', '点'], ['lines', '线'], ['blank', '空白']],
          onPick: (v) => edit((r) => { r.sizes = Object.assign({}, r.sizes, { gridStyle: v, gridOn: v !== 'blank' }); }),
        })),
      colourRow('底色', 'canvasBg'),
      colourRow('网格点 / 线', 'gridDot'),
      h(RangeRow, { label: '网格大小', value: size('gridSize'), min: 0.8, max: 2.6, step: 0.1, unit: 'px', onChange: setSize('gridSize') }),
      h(RangeRow, { label: '网格间距', value: size('gridGap'), min: 16, max: 40, step: 1, unit: 'px', onChange: setSize('gridGap') })),
    h('section', { className: 'qlm-setgroup' },
      h('div', { className: 'qlm-sethd' }, h('span', { className: 'qlm-sethd-title' }, '连线')),
      colourRow('默认色', 'edge'),
      colourRow('高亮色', 'edgeHot'),
      h(RangeRow, { label: '粗细', value: size('edgeWidth'), min: 1, max: 4, step: 0.1, unit: 'px', onChange: setSize('edgeWidth') }),
      h(Row, { label: '线型' },
        h('select', { value: size('edgeDash'), 'aria-label': '线型', onChange: (e) => setSize('edgeDash')(e.target.value) },
          h('option', { value: 'solid' }, '实线'), h('option', { value: 'dashed' }, '虚线'), h('option', { value: 'dotted' }, '点线')))),
    h('section', { className: 'qlm-setgroup' },
      h('div', { className: 'qlm-sethd' }, h('span', { className: 'qlm-sethd-title' }, '节点')),
      colourRow('节点底色', 'nodeBg'),
      h(RangeRow, { label: '圆角', value: size('nodeRadius'), min: 6, max: 20, step: 1, unit: 'px', onChange: setSize('nodeRadius') }),
      h(RangeRow, { label: '选中描边', value: size('nodeSelWidth'), min: 1, max: 4, step: 0.5, unit: 'px', onChange: setSize('nodeSelWidth') })),
    h('section', { className: 'qlm-setgroup' },
      h('div', { className: 'qlm-sethd' }, h('span', { className: 'qlm-sethd-title' }, '预设')),
      h('div', { className: 'qlm-appear-presets' },
        presets.map((p) => h('button', { key: 'b:' + p.name, type: 'button', className: 'qlm-btn', onClick: () => edit((r) => appearanceEdits.applyPreset(r, p)) }, p.name)),
        (rec.presets || []).map((p, i) => h('span', { key: 's:' + i, className: 'qlm-appear-saved' },
          h('button', { type: 'button', className: 'qlm-btn', onClick: () => edit((r) => appearanceEdits.applyPreset(r, p)) }, p.name),
          h('button', { type: 'button', className: 'qlm-btn qlm-btn-icon', title: '删除这个预设', onClick: () => edit((r) => { r.presets = r.presets.filter((_, j) => j !== i); }) }, '✕')))),
      h('div', { className: 'qlm-appear-presets' },
        h('button', { type: 'button', className: 'qlm-btn', onClick: onSavePreset }, '保存当前为预设'),
        h('button', { type: 'button', className: 'qlm-btn', onClick: () => { saveFile(exportText(rec), 'qlm-appearance.json'); } }, '导出'),
        h('button', { type: 'button', className: 'qlm-btn', onClick: () => fileRef.current && fileRef.current.click() }, '导入'),
        h('input', { ref: fileRef, type: 'file', accept: 'application/json', style: { display: 'none' }, onChange: onImport }),
        h('button', { type: 'button', className: 'qlm-btn', onClick: () => edit((r) => appearanceEdits.resetAll(r)) }, '全部恢复默认'))));
}

const existing = g.QLMUIApearance && typeof g.QLMUIApearance === 'object' ? g.QLMUIApearance : {};
const QLMUIApearance = Object.freeze({ ...existing, ColorPicker, AppearanceTab });
g.QLMUIApearance = QLMUIApearance;
export { QLMUIApearance };
