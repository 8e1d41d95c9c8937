// The settings dialog ("⚙️ 设置"): a draggable, resizable window that edits a
// draft of the configuration across its pages and writes it back with one
// "保存配置". The frame, the draft, the save, the hotkey, size and backup
// pages and the private tools flag live here; the other pages come from
// QLMUISettingsSections (general, services, language model, image transfer,
// plugins, the automatic-snapshot list), QLMUIApearance (appearance),
// QLMUISettingsTabDiag (diagnostics) and QLMUIBackupModal (backup and
// restore), each looked up when drawn: a missing one shows why in its place.
//
// Publishes: QLMUISettingsModal {inject, setPrivateToolsOn, isPrivateToolsOn,
//   SettingsModal, depsOf}.
// Reads (at call time, each optional): React, QLMSettingsLogic,
//   QLMUISettingsParts, QLMUISettingsSections, QLMUISettingsTabDiag,
//   QLMUIBackupModal, QLMUIApearance, QLMUITheme, QLMUIModalDrag,
//   QLMUIIcons, QLMConfigModel, QLMServiceApi, QLMCrashLog, QLMPluginHost,
//   QLMImageServices, QLMGenerationSizes, QLMNodeTypes, QLMStorageKeyAccess,
//   QLMStorageConfigShape, QLMDesktop.

const g = globalThis;
const h = (...a) => g.React.createElement(...a);
const NAME = 'QLMUISettingsModal';

// ------------------------------------------------------------------ dependencies

let injected = null;

function inject(deps) {
  injected = Object.assign({}, injected || {}, deps && typeof deps === 'object' ? deps : {});
  return true;
}

let shapeCache = null;
function shape(name) {
  if (!shapeCache) {
    const S = g.QLMStorageConfigShape;
    const svc = g.QLMImageServices || {};
    if (S && typeof S.create === 'function') {
      try {
        shapeCache = S.create({
          W_SHAPE_KINDS: svc.W_SHAPE_KINDS || ['openai', 'gemini', 'doubao', 'custom'],
          BUILTIN_LAYER_MODEL: svc.BUILTIN_LAYER_MODEL || 'doubao-seedream-5-0-pro-260628',
        });
      } catch { shapeCache = null; }
    }
  }
  return shapeCache ? shapeCache[name] : undefined;
}

// Where each dependency comes from when the injected record lacks it (the
// page's start injects its own record, which may not carry all of them).
const FALLBACKS = {
  APP_VERSION: () => (g.QLMServiceApi || {}).APP_VERSION || (g.QLMBoot || {}).buildText || '',
  BUILTIN_LAYER_MODEL: () => (g.QLMImageServices || {}).BUILTIN_LAYER_MODEL,
  CrashLog: () => g.QLMCrashLog,
  GEN_CONCURRENCY_DEFAULT: () => (g.QLMConfigModel || {}).GEN_CONCURRENCY_DEFAULT,
  GEN_CONCURRENCY_MAX: () => (g.QLMConfigModel || {}).GEN_CONCURRENCY_MAX,
  GEN_CONCURRENCY_MIN: () => (g.QLMConfigModel || {}).GEN_CONCURRENCY_MIN,
  HOTKEY_DEFAULTS: () => (g.QLMConfigModel || {}).HOTKEY_DEFAULTS,
  HOTKEY_LABELS: () => (g.QLMConfigModel || {}).HOTKEY_LABELS,
  I: () => (g.QLMUIIcons || {}).I,
  PluginHost: () => g.QLMPluginHost,
  RATIOS: () => (g.QLMGenerationSizes || {}).RATIOS,
  RES_KEYS: () => ['1K', '2K', '4K'],
  TASK_STALL_END_MAX: () => (g.QLMConfigModel || {}).TASK_STALL_END_MAX,
  TASK_STALL_END_MIN: () => (g.QLMConfigModel || {}).TASK_STALL_END_MIN,
  W_SHAPE_KINDS: () => (g.QLMImageServices || {}).W_SHAPE_KINDS,
  api: () => (g.QLMServiceApi || {}).api,
  applyTheme: () => (g.QLMUITheme || {}).applyTheme,
  initTheme: () => (g.QLMUITheme || {}).initTheme,
  fmtStorage: () => (g.QLMStorageKeyAccess || {}).fmtStorage,
  localStorageBytes: () => (g.QLMStorageKeyAccess || {}).localStorageBytes,
  modelSupportsQuality: () => (m) => !!(m && typeof m === 'object' && m.supportsQuality === true),
  uid: () => (g.QLMNodeTypes || {}).uid,
  wNormalizeImageModels: () => shape('wNormalizeImageModels'),
  wNormalizeLayerModels: () => shape('wNormalizeLayerModels'),
  wShapeProviderFields: () => shape('wShapeProviderFields'),
  wPrivateToolsOn: () => () => privateOn,
  // The loader's runtime list and ensure-loaded: the page's start hands them
  // over only after the dialog was injected.
  wRuntimePlugins: () => { const L = g.QLMRuntimePluginLoader; return L && typeof L.runtime === 'function' ? L.runtime() : undefined; },
  wEnsurePluginLoaded: () => { const L = g.QLMRuntimePluginLoader; return L && typeof L.ensureLoaded === 'function' ? L.ensureLoaded : undefined; },
};

// One dependency: the injected one, else the owning module's.
function depOf(name) {
  const v = injected ? injected[name] : undefined;
  if (v !== undefined && v !== null) return v;
  const f = FALLBACKS[name];
  return f ? f() : undefined;
}

// The record handed to the pages and the draft logic.
function depsRecord() {
  const out = {};
  for (const name of Object.keys(FALLBACKS)) out[name] = depOf(name);
  for (const name of Object.keys(injected || {})) if (out[name] === undefined) out[name] = injected[name];
  return out;
}

function logic() { return g.QLMSettingsLogic; }
function parts() { return g.QLMUISettingsParts || {}; }

// ------------------------------------------------------------------ private tools

let privateOn = false;
const privateListeners = new Set();
function setPrivateToolsOn(on) {
  privateOn = !!on;
  for (const fn of Array.from(privateListeners)) { try { fn(privateOn); } catch { /* a gone page */ } }
  return true;
}
function isPrivateToolsOn() { return privateOn; }
function usePrivateTools() {
  const React = g.React;
  const [on, setOn] = React.useState(privateOn);
  React.useEffect(() => {
    privateListeners.add(setOn);
    setOn(privateOn);
    return () => { privateListeners.delete(setOn); };
  }, []);
  return on;
}

// ------------------------------------------------------------------ tabs

const TABS = [
  ['general', '通用', 'sun'],
  ['appearance', '外观', 'settings'],
  ['gen', '生图服务', 'settings'],
  ['llm', 'LLM 服务', 'llm'],
  ['img', '图片传输', 'upload'],
  ['sizes', '尺寸预设', 'plus'],
  ['hotkeys', '快捷键', 'help'],
  ['backup', '备份与还原', 'settings'],
  ['diag', '诊断', 'refresh'],
  ['plugins', '插件', 'panel'],
];
const KNOWN = new Set(TABS.map((t) => t[0]));

function enabledPlugins() {
  const host = depOf('PluginHost');
  if (!host || typeof host.list !== 'function') return [];
  try { return host.list().filter((p) => p && p.enabled !== false); } catch { return []; }
}

// ------------------------------------------------------------------ frame helpers

// Dragging by the head: the frame's own hook when it is there, else the same
// rule here (left within 8 … width − 120, top within 8 … height − 60).
function useFallbackDrag() {
  const React = g.React;
  const [pos, setPos] = React.useState(null);
  const onHeadPointerDown = React.useCallback((e) => {
    if (e.button !== 0) return;
    const modal = e.currentTarget && e.currentTarget.closest ? e.currentTarget.closest('.qlm-modal') : null;
    if (!modal) return;
    if (e.target && e.target.closest && e.target.closest('button, input, select, textarea')) return;
    const rect = modal.getBoundingClientRect();
    const x0 = e.clientX;
    const y0 = e.clientY;
    const W = g.innerWidth || 1200;
    const H = g.innerHeight || 800;
    const move = (ev) => {
      const left = Math.min(Math.max(rect.left + ev.clientX - x0, 8), W - 120);
      const top = Math.min(Math.max(rect.top + ev.clientY - y0, 8), H - 60);
      setPos({ left, top });
    };
    const up = () => { g.removeEventListener('pointermove', move); g.removeEventListener('pointerup', up); };
    g.addEventListener('pointermove', move);
    g.addEventListener('pointerup', up);
  }, []);
  const style = pos ? { position: 'fixed', left: pos.left + 'px', top: pos.top + 'px', margin: 0, transform: 'none' } : null;
  return { pos, style, onHeadPointerDown };
}

function pickDragHook() {
  const M = g.QLMUIModalDrag;
  return M && typeof M.useDraggableModal === 'function' ? M.useDraggableModal : useFallbackDrag;
}

function useNoPreview() { return { markSaved() {} }; }
function pickPreviewHook() {
  const M = g.QLMUIModalDrag;
  return M && typeof M.useAppearancePreview === 'function' ? M.useAppearancePreview : useNoPreview;
}

const MIN_W = 760;
const MIN_H = 480;
export function clampSize(w, h2, winW, winH) {
  const maxW = Math.max(MIN_W, (Number(winW) || 1200) - 40);
  const maxH = Math.max(MIN_H, (Number(winH) || 800) - 40);
  return { w: Math.round(Math.min(maxW, Math.max(MIN_W, w))), h: Math.round(Math.min(maxH, Math.max(MIN_H, h2))) };
}

function isDarkMode(theme) {
  if (theme === 'dark') return true;
  if (theme !== 'system') return false;
  const T = g.QLMUITheme;
  try { return !!(T && typeof T.prefersDark === 'function' && T.prefersDark()); } catch { return false; }
}

function icon(name) {
  const I = depOf('I');
  return typeof I === 'function' ? I(name) : null;
}

// ------------------------------------------------------------------ own pages

function HotkeysPage({ draft, setDraft, deps }) {
  const P = parts();
  const L = logic();
  const defaults = deps.HOTKEY_DEFAULTS || {};
  const labels = deps.HOTKEY_LABELS || {};
  const hotkeys = (draft.canvas && draft.canvas.hotkeys) || {};
  const set = (action, value) => setDraft((d) => Object.assign({}, d, {
    canvas: Object.assign({}, d.canvas, { hotkeys: Object.assign({}, d.canvas && d.canvas.hotkeys, { [action]: value }) }),
  }));
  const desktop = P.isDesktop ? P.isDesktop() : false;
  return h(P.Group, { title: '画布快捷键' },
    h(P.Hint, null, '覆盖所有画布级快捷键。点击输入框后按下组合键，例如 Tab、Shift+F 或 Ctrl+Alt+M；清空输入框即可禁用该操作。'
      + (desktop ? '系统保留快捷键不会被覆盖。' : '浏览器保留快捷键不会被覆盖。')),
    h('div', { className: 'qlm-hotkey-grid' },
      Object.keys(defaults).map((action) => h('label', { key: action, className: 'qlm-hotkey-row' },
        h('span', { className: 'qlm-hotkey-label' }, labels[action] || action),
        h('input', {
          className: 'qlm-input qlm-hotkey-input', 'data-action': action, placeholder: '留空禁用', spellCheck: false,
          value: L.hotkeyShown(hotkeys, action, deps),
          onKeyDown: (e) => {
            const combo = L.comboOf(e);
            if (combo === null) return;
            e.preventDefault();
            e.stopPropagation();
            // Every key press becomes the combination, so the field could
            // never be emptied from the keyboard: Backspace alone empties it
            // (no default uses it), which switches the action off.
            set(action, combo === 'Backspace' ? '' : combo);
          },
          onChange: (e) => set(action, e.target.value),
        })))));
}

function SizesPage({ draft, setDraft, deps }) {
  const P = parts();
  const L = logic();
  const list = Array.isArray(draft.canvas && draft.canvas.sizePresets) && draft.canvas.sizePresets.length
    ? draft.canvas.sizePresets : (deps.RATIOS || []);
  const tiers = Array.isArray(deps.RES_KEYS) && deps.RES_KEYS.length ? deps.RES_KEYS : ['1K', '2K', '4K'];
  const setList = (next) => setDraft((d) => Object.assign({}, d, { canvas: Object.assign({}, d.canvas, { sizePresets: next }) }));
  const rows = L.visiblePresets(list);
  return h(P.Group, { title: '比例与尺寸预设' },
    h(P.Hint, null, '可新增、重命名或删除自定义比例。每个比例设置 1K / 2K / 4K 三档实际尺寸；已有生图节点保留当前选定尺寸。'),
    h('div', { className: 'qlm-ratio-grid', role: 'table' },
      h('div', { className: 'qlm-ratio-head', role: 'row' }, ['比例'].concat(tiers, ['操作']).map((t) => h('span', { key: t, role: 'columnheader' }, t))),
      rows.map((p) => h('div', { key: p.value, className: 'qlm-ratio-row', role: 'row' },
        h('input', {
          className: 'qlm-input', value: p.label != null ? p.label : p.value, placeholder: '比例名称，例如 3:2 横版',
          title: '比例名称（只改显示名，不影响已选该比例的节点）',
          onChange: (e) => setList(L.editSizePreset(list, p.value, { label: e.target.value })),
        }),
        tiers.map((t) => h('input', {
          key: t, className: 'qlm-input', value: (p.sizes && p.sizes[t]) || '', placeholder: '1024x1024', 'aria-label': t,
          onChange: (e) => setList(L.editSizePreset(list, p.value, { sizes: { [t]: e.target.value.trim() } })),
        })),
        h('button', { type: 'button', className: 'qlm-btn qlm-btn-icon', title: '删除此比例', onClick: () => setList(L.deleteSizePreset(list, p.value, deps)) }, '✕')))),
    h('div', { className: 'qlm-set-actions' },
      h('button', { type: 'button', className: 'qlm-btn', onClick: () => setList(L.addSizePreset(list)) }, '＋ 添加比例'),
      h('button', { type: 'button', className: 'qlm-btn', onClick: () => setList(JSON.parse(JSON.stringify(deps.RATIOS || []))) }, '恢复默认尺寸预设')));
}

function BackupPage({ ctx }) {
  const P = parts();
  const props = ctx.props;
  const Backup = typeof props.BackupModal === 'function' ? props.BackupModal
    : (g.QLMUIBackupModal && typeof g.QLMUIBackupModal.BackupModal === 'function' ? g.QLMUIBackupModal.BackupModal : null);
  const S = g.QLMUISettingsSections;
  const desktop = P.isDesktop ? P.isDesktop() : false;
  return h(P.Group, { title: '备份与还原' },
    h(P.Hint, null, '备份会导出所选数据；还原会覆盖当前数据并自动刷新页面。'),
    Backup ? h(Backup, { onSaveNow: props.onSaveNow }) : h(P.Missing, { text: '备份组件未就绪（请刷新页面）' }),
    desktop ? null : (S && typeof S.renderAutoBackupSection === 'function'
      ? S.renderAutoBackupSection(ctx) : h(P.Missing, { text: 'autoBackupSection 未就绪（请刷新页面）' })));
}

// ------------------------------------------------------------------ the dialog

function SettingsModal(props) {
  if (!injected) throw new Error('[qlm][' + NAME + '] 依赖未注入');
  const React = g.React;
  const P = parts();
  const L = logic();
  const deps = React.useMemo(depsRecord, []);
  const [saved, setSaved] = React.useState(props.config || {});
  const [draft, setDraft] = React.useState(() => L.buildDraft(props.config || {}, deps));
  const [tab, setTab] = React.useState(props.initialTab || 'general');
  const [status, setStatus] = React.useState(null);
  const [saving, setSaving] = React.useState(false);
  const [llmWarn, setLlmWarn] = React.useState('');
  const [theme, setTheme] = React.useState(() => {
    const init = deps.initTheme;
    try { return typeof init === 'function' ? init() || 'light' : 'light'; } catch { return 'light'; }
  });
  const [size, setSize] = React.useState(() => clampSize(980, 680, g.innerWidth, g.innerHeight));
  const privateTools = usePrivateTools();
  const useDrag = React.useRef(pickDragHook()).current;
  const usePreview = React.useRef(pickPreviewHook()).current;
  const drag = useDrag();

  // A later initial tab (the memory figure opening "diag") switches to it.
  const firstTab = React.useRef(true);
  React.useEffect(() => {
    if (firstTab.current) { firstTab.current = false; return; }
    if (props.initialTab) setTab(props.initialTab);
  }, [props.initialTab]);

  // A configuration reloaded by the main screen is what the tests compare with.
  const firstConfig = React.useRef(true);
  React.useEffect(() => {
    if (firstConfig.current) { firstConfig.current = false; return; }
    if (props.config) setSaved(props.config);
  }, [props.config]);

  const previewConfig = React.useMemo(() => ({ canvas: { appearance: draft.canvas && draft.canvas.appearance } }), [draft.canvas && draft.canvas.appearance]);
  const savedPreview = React.useMemo(() => ({ canvas: { appearance: saved && saved.canvas ? saved.canvas.appearance : undefined } }), []);
  const preview = usePreview({ enabled: tab === 'appearance', config: previewConfig, dark: isDarkMode(theme), savedConfig: savedPreview });

  const save = React.useCallback(async () => {
    if (saving) return;
    const warn = L.llmSaveWarning(draft);
    if (warn) { setLlmWarn(warn); setTab('llm'); return; }
    setLlmWarn('');
    const payload = L.buildPayload(draft, deps);
    const api = deps.api;
    setSaving(true);
    setStatus(null);
    try {
      if (typeof api !== 'function') throw new Error('服务接口未就绪');
      const res = await api('config', payload);
      if (!res || res.ok !== true) {
        setStatus({ type: 'err', text: '保存失败：' + ((res && res.error) || '未知错误') });
        return;
      }
      // The look just saved is what closing the dialog keeps.
      if (preview && typeof preview.markSaved === 'function') preview.markSaved();
      const CL = deps.CrashLog;
      try { if (CL && typeof CL.breadcrumb === 'function') CL.breadcrumb('config-save', payload.providers.length + ' providers'); } catch { /* no log */ }
      // The draft starts again from what is stored now: typed keys become
      // their masked form, so nothing counts as unsaved any more.
      let fresh = null;
      try { fresh = await api('config'); } catch { fresh = null; }
      if (fresh && typeof fresh === 'object') {
        setSaved(fresh);
        setDraft(L.buildDraft(fresh, deps));
      }
      setStatus({ type: 'ok', text: '已保存' });
      if (typeof props.onSaved === 'function') { try { props.onSaved(res); } catch { /* the screen reports its own failure */ } }
    } catch (e) {
      setStatus({ type: 'err', text: '保存失败：' + (P.errText(e) || '未知错误') });
    } finally {
      setSaving(false);
    }
  }, [draft, saving, deps, preview, props.onSaved]);

  const close = () => { if (typeof props.onClose === 'function') props.onClose(); };

  // Resizing by the corner handle, never below 760 × 480.
  const onResizeDown = (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    const x0 = e.clientX;
    const y0 = e.clientY;
    const start = size;
    const move = (ev) => setSize(clampSize(start.w + ev.clientX - x0, start.h + ev.clientY - y0, g.innerWidth, g.innerHeight));
    const up = () => { g.removeEventListener('pointermove', move); g.removeEventListener('pointerup', up); };
    g.addEventListener('pointermove', move);
    g.addEventListener('pointerup', up);
  };

  const plugins = enabledPlugins();
  const ctx = {
    deps, depOf, draft, setDraft, config: saved, nodes: props.nodes || [], privateTools, tab, setTab,
    status, setStatus, llmWarn, props, isDesktop: P.isDesktop ? P.isDesktop() : false,
  };
  const shownTab = KNOWN.has(tab) || /^plugin:/.test(tab) ? tab : 'general';
  const S = g.QLMUISettingsSections || {};
  const section = (name, missing) => (typeof S[name] === 'function' ? S[name](ctx) : h(P.Missing, { text: missing }));
  let page;
  switch (shownTab) {
    case 'appearance': {
      const A = g.QLMUIApearance;
      page = A && typeof A.AppearanceTab === 'function'
        ? h(A.AppearanceTab, { draft, setDraft, theme, setTheme, applyTheme: deps.applyTheme })
        : h(P.Missing, { text: '外观模块未就绪（请刷新页面）' });
      break;
    }
    case 'gen': page = section('renderProvCards', 'provCards 未就绪（请刷新页面）'); break;
    case 'llm': page = section('renderLlmTab', 'llmTab 未就绪（请刷新页面）'); break;
    case 'img': page = section('renderTransferSection', 'transferSection 未就绪（请刷新页面）'); break;
    case 'sizes': page = h(SizesPage, { draft, setDraft, deps }); break;
    case 'hotkeys': page = h(HotkeysPage, { draft, setDraft, deps }); break;
    case 'backup': page = h(BackupPage, { ctx }); break;
    case 'diag': {
      const D = g.QLMUISettingsTabDiag;
      page = D && typeof D.renderDiagTab === 'function' ? D.renderDiagTab(ctx) : h(P.Missing, { text: '诊断页组件未就绪（请刷新页面）' });
      break;
    }
    case 'plugins': page = section('renderPluginsTab', 'pluginsTab 未就绪（请刷新页面）'); break;
    case 'general': page = section('renderGeneralTab', 'generalTab 未就绪（请刷新页面）'); break;
    default:
      page = section('renderPluginSettingsPage', 'pluginSettingsPage 未就绪（请刷新页面）');
  }

  const navBtn = (id, label, iconEl) => h('button', {
    key: id, type: 'button', className: 'qlm-settings-nav-btn' + (shownTab === id ? ' active' : ''),
    'aria-current': shownTab === id ? 'page' : undefined, 'data-tab': id, onClick: () => setTab(id),
  }, iconEl, h('span', null, label));

  const dialogStyle = Object.assign({ width: size.w + 'px', height: size.h + 'px' }, drag && drag.style ? drag.style : {});
  return h('div', {
    className: 'qlm-settings-backdrop',
    onPointerDown: (e) => { if (e.target === e.currentTarget) close(); },
    onWheel: (e) => e.stopPropagation(),
  },
  h('div', { className: 'qlm-modal qlm-settings-modal' + (drag && drag.style ? ' is-moved' : ''), role: 'dialog', 'aria-modal': 'true', 'aria-label': '设置', style: dialogStyle },
    h('div', { className: 'qlm-settings-head', title: '按住拖动窗口', onPointerDown: drag && drag.onHeadPointerDown },
      h('span', { className: 'qlm-settings-title' }, '⚙️ 设置'),
      h('button', { type: 'button', className: 'qlm-settings-close', title: '关闭', 'aria-label': '关闭', onClick: close }, icon('x') || '✕')),
    h('div', { className: 'qlm-settings-body' },
      h('nav', { className: 'qlm-settings-nav' },
        h('div', { className: 'qlm-settings-nav-group' }, '选项'),
        TABS.filter((t) => t[0] !== 'plugins').map(([id, label, ic]) => navBtn(id, label, icon(ic))),
        h('div', { className: 'qlm-settings-nav-group' }, '插件'),
        navBtn('plugins', '插件管理', icon('panel')),
        plugins.map((p) => {
          let ic = null;
          try { ic = typeof props.pluginIcon === 'function' ? props.pluginIcon(p.id) : null; } catch { ic = null; }
          return navBtn('plugin:' + p.id, p.name || p.id, ic || icon('box'));
        })),
      h('div', { className: 'qlm-settings-page', 'data-tab': shownTab }, page)),
    h('div', { className: 'qlm-settings-foot' },
      h(P.Msg, { text: status && status.text, kind: status && status.type }),
      h('button', { type: 'button', className: 'qlm-btn qlm-btn-primary qlm-settings-save', disabled: saving, onClick: save }, saving ? '保存中…' : '保存配置')),
    h('div', { className: 'qlm-resize qlm-settings-resize', title: '拖动调整窗口大小', onPointerDown: onResizeDown })));
}

const QLMUISettingsModal = {
  inject, setPrivateToolsOn, isPrivateToolsOn, SettingsModal, depsOf: depsRecord,
};
g.QLMUISettingsModal = QLMUISettingsModal;
export { QLMUISettingsModal };
