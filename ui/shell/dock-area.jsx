// The two docks beside the canvas: tab rows, one visible panel per side,
// resizable widths, tabs dragged within and across sides, and the layout
// remembered under one key. The docks publish their insets as custom
// properties and events so the canvas and embedded pages keep clear of them.

const NAV_W = 52;
const MIN_W = 100;
const FALLBACK = { left: { open: true, w: 318, list: [], active: '' }, right: { open: true, w: 330, list: [], active: '' } };
const ONE_TAB = '该栏至少保留一个面板';

function completeDefaults(defaults) {
  const d = defaults && typeof defaults === 'object' ? defaults : {};
  const out = {};
  for (const s of ['left', 'right']) {
    const given = d[s] && typeof d[s] === 'object' ? d[s] : {};
    const base = FALLBACK[s];
    const list = Array.isArray(given.list) ? given.list.filter((x) => typeof x === 'string') : base.list;
    out[s] = {
      open: typeof given.open === 'boolean' ? given.open : base.open,
      w: Number.isFinite(given.w) ? given.w : base.w,
      list,
      removed: Array.isArray(given.removed) ? given.removed.filter((x) => typeof x === 'string') : [],
      active: typeof given.active === 'string' ? given.active : base.active,
    };
  }
  return out;
}

// Stored JSON → DockState, side by side against the completed defaults.
function loadState(raw, defaults) {
  const defs = completeDefaults(defaults);
  let stored = null;
  if (typeof raw === 'string' && raw) {
    try { stored = JSON.parse(raw); } catch { stored = null; }
  }
  if (!stored || typeof stored !== 'object') stored = {};
  const out = {};
  for (const s of ['left', 'right']) {
    const d = defs[s];
    const v = stored[s] && typeof stored[s] === 'object' ? stored[s] : {};
    const texts = (a) => (Array.isArray(a) ? a.filter((x) => typeof x === 'string') : []);
    const list = Array.isArray(v.list) && v.list.length ? texts(v.list) : d.list.slice();
    const active = list.includes(v.active) ? v.active : list.includes(d.active) ? d.active : list[0] || '';
    const wRaw = Number.isFinite(v.w) ? v.w : Number.isFinite(d.w) ? d.w : 300;
    out[s] = {
      open: typeof v.open === 'boolean' ? v.open : d.open,
      w: Math.max(MIN_W, Math.round(wRaw)),
      list,
      removed: texts(v.removed),
      active,
    };
  }
  return out;
}

// Moves a tab; answers the new state, the same state when nothing moves, or
// {reject} with the text to show.
function moveTab(state, from, id, to, index) {
  const src = state[from];
  if (!src || !src.list.includes(id) || !state[to]) return state;
  if (from === to && src.list.length <= 1) return state;
  if (from !== to && src.list.length <= 1) return { reject: ONE_TAB };
  const i = src.list.indexOf(id);
  const next = { left: { ...state.left, list: state.left.list.slice() }, right: { ...state.right, list: state.right.list.slice() } };
  next[from].list.splice(i, 1);
  let at = Math.max(0, Math.min(Number(index) || 0, next[to].list.length + (from === to ? 1 : 0)));
  if (from === to && at > i) at -= 1;
  at = Math.min(at, next[to].list.length);
  next[to].list.splice(at, 0, id);
  next[to].active = id;
  if (from !== to && next[from].active === id) next[from].active = next[from].list[0] || '';
  return next;
}

function setInsets(state) {
  const left = NAV_W + (state.left.open ? state.left.w : 0);
  const right = state.right.open ? state.right.w : 0;
  try {
    const st = document.documentElement.style;
    st.setProperty('--qlm-dock-l', left + 'px');
    st.setProperty('--qlm-dock-r', right + 'px');
  } catch { /* no document */ }
  try { window.dispatchEvent(new CustomEvent('qlm:dock-insets', { detail: { left, right } })); } catch { /* no window */ }
}

// The page's own key-value storage (the desktop file store's while it is
// on, else the web view's), through the storage module; nothing is kept
// without it.
function readRaw(key) {
  const A = globalThis.QLMStorageKeyAccess;
  return A && typeof A.pageGetItem === 'function' ? A.pageGetItem(key) : null;
}
function writeRaw(key, text) {
  const A = globalThis.QLMStorageKeyAccess;
  if (A && typeof A.pageSetItem === 'function') A.pageSetItem(key, text);
}

function PluginPanel({ entry, mount }) {
  const R = React;
  const ref = R.useRef(null);
  const called = R.useRef(null);
  const [failed, setFailed] = R.useState(false);
  R.useEffect(() => {
    const el = ref.current;
    if (!el || called.current === mount) return;
    called.current = mount;
    setFailed(false);
    el.textContent = '';
    try { mount(el); } catch (e) {
      try { console.warn('[qlm][dock] 面板挂载失败', entry && entry.pluginId, e); } catch { /* console missing */ }
      if (entry && entry.fallback) setFailed(true);
    }
  }, [mount]);
  if (failed) return R.createElement('div', { className: 'qlm-dock-hint' }, entry.fallback);
  return R.createElement('div', { className: 'qlm-dock-plugin', ref });
}

function panelBody(entry, pluginMount) {
  if (!entry) return <div className="qlm-dock-hint">面板加载中…</div>;
  if (entry.node) return entry.node;
  if (entry.pluginId) {
    let mount = null;
    try { mount = typeof pluginMount === 'function' ? pluginMount(entry.pluginId, entry.panelId) : null; } catch { mount = null; }
    if (typeof mount === 'function') return <PluginPanel entry={entry} mount={mount} />;
    return <div className="qlm-dock-hint">{entry.hint || (entry.title || '插件') + ' 未加载'}</div>;
  }
  return <div className="qlm-dock-hint">面板不可用</div>;
}

function QLMDockArea(props) {
  const R = React;
  const {
    panels, renderIcon, storageKey = 'qlm.dock.v1', defaults, rightOpen, rightActive, PluginHost, pluginMount, onRightOpen, onReject,
  } = props;
  const reg = panels && typeof panels === 'object' ? panels : {};
  const has = (id) => Object.prototype.hasOwnProperty.call(reg, id);
  const defs = R.useMemo(() => completeDefaults(defaults), [JSON.stringify(defaults || null)]);
  const [st, setSt] = R.useState(() => loadState(readRaw(storageKey), defaults));
  const [pluginRev, setPluginRev] = R.useState(0);
  const [drag, setDrag] = R.useState(null);
  const areaRef = R.useRef(null);
  const dockRefs = { left: R.useRef(null), right: R.useRef(null) };
  const latest = R.useRef({});
  latest.current = { st, reg, pluginMount, onRightOpen, onReject };
  const regKey = Object.keys(reg).join('|');

  // Registry changes: repair the layout.
  R.useEffect(() => {
    const San = globalThis.QLMUiDockSanitize;
    if (San && typeof San.sanitize === 'function') setSt((s) => San.sanitize(s, latest.current.reg, defs));
  }, [regKey, defs]);

  // Save 180 ms after the last change, once the registry holds panels.
  R.useEffect(() => {
    if (!Object.keys(reg).length) return undefined;
    const t = setTimeout(() => writeRaw(storageKey, JSON.stringify(latest.current.st)), 180);
    return () => clearTimeout(t);
  }, [st, regKey, storageKey]);

  // Plugin set changes re-run the availability check.
  R.useEffect(() => {
    if (!PluginHost || typeof PluginHost.on !== 'function') return undefined;
    let off = null;
    try { off = PluginHost.on(() => setPluginRev((n) => n + 1)); } catch { off = null; }
    return () => { try { if (typeof off === 'function') off(); } catch { /* already gone */ } };
  }, [PluginHost]);

  R.useEffect(() => {
    const t = setTimeout(() => {
      const { reg: r, pluginMount: pm } = latest.current;
      const available = (id) => {
        const e = r[id];
        if (!e) return false;
        if (e.node) return true;
        try { return !!(e.pluginId && typeof pm === 'function' && typeof pm(e.pluginId, e.panelId) === 'function'); } catch { return false; }
      };
      setSt((s) => {
        let changed = false;
        const next = { left: { ...s.left }, right: { ...s.right } };
        for (const side of ['left', 'right']) {
          if (available(next[side].active)) continue;
          const first = next[side].list.find(available);
          if (first && first !== next[side].active) { next[side].active = first; changed = true; }
        }
        const San = globalThis.QLMUiDockSanitize;
        const beforeRight = next.right.list.length;
        if (San && typeof San.dedupeRight === 'function') San.dedupeRight(next);
        return changed || next.right.list.length !== beforeRight ? next : s;
      });
    }, 1200);
    return () => clearTimeout(t);
  }, [regKey, pluginRev]);

  // Insets follow openness and width; they return to 0px when the area goes.
  R.useEffect(() => { setInsets(st); }, [st.left.open, st.left.w, st.right.open, st.right.w]);
  R.useEffect(() => () => {
    try {
      document.documentElement.style.setProperty('--qlm-dock-l', '0px');
      document.documentElement.style.setProperty('--qlm-dock-r', '0px');
    } catch { /* no document */ }
  }, []);

  // Owner props.
  R.useEffect(() => {
    if (typeof rightOpen === 'boolean') setSt((s) => (s.right.open === rightOpen ? s : { ...s, right: { ...s.right, open: rightOpen } }));
  }, [rightOpen]);
  R.useEffect(() => {
    if (typeof rightActive === 'string' && rightActive) {
      setSt((s) => (s.right.active === rightActive || !s.right.list.includes(rightActive) ? s : { ...s, right: { ...s.right, active: rightActive } }));
    }
  }, [rightActive]);

  // Window events from the top bar, hotkeys and the main screen.
  R.useEffect(() => {
    const onToggle = (ev) => {
      const side = ev && ev.detail && ev.detail.side;
      if (side !== 'left' && side !== 'right') return;
      const open = !latest.current.st[side].open;
      setSt((s) => ({ ...s, [side]: { ...s[side], open } }));
      if (side === 'right' && typeof latest.current.onRightOpen === 'function') latest.current.onRightOpen(open);
    };
    const onActivate = (ev) => {
      const d = (ev && ev.detail) || {};
      if ((d.side !== 'left' && d.side !== 'right') || !Object.prototype.hasOwnProperty.call(latest.current.reg, d.id)) return;
      setSt((s) => {
        const side = s[d.side];
        const list = side.list.includes(d.id) ? side.list : side.list.concat(d.id);
        return { ...s, [d.side]: { ...side, list, active: d.id } };
      });
    };
    window.addEventListener('qlm:dock-toggle', onToggle);
    window.addEventListener('qlm:dock-activate', onActivate);
    return () => {
      window.removeEventListener('qlm:dock-toggle', onToggle);
      window.removeEventListener('qlm:dock-activate', onActivate);
    };
  }, []);

  function startResize(side, ev) {
    if (ev.button !== undefined && ev.button !== 0) return;
    ev.preventDefault();
    ev.stopPropagation();
    const startX = ev.clientX;
    const startW = latest.current.st[side].w;
    let w = startW;
    let frame = 0;
    const el = dockRefs[side].current;
    const paint = () => {
      frame = 0;
      if (el) el.style.width = w + 'px';
      try {
        document.documentElement.style.setProperty(side === 'left' ? '--qlm-dock-l' : '--qlm-dock-r', (side === 'left' ? NAV_W + w : w) + 'px');
      } catch { /* no document */ }
    };
    const move = (e) => {
      const dx = e.clientX - startX;
      w = Math.max(MIN_W, Math.round(side === 'left' ? startW + dx : startW - dx));
      if (!frame) frame = (globalThis.requestAnimationFrame || ((f) => setTimeout(f, 16)))(paint);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
      paint();
      setSt((s) => ({ ...s, [side]: { ...s[side], w } }));
      window.dispatchEvent(new CustomEvent('qlm:dock-resizing', { detail: { active: false, side } }));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
    window.dispatchEvent(new CustomEvent('qlm:dock-resizing', { detail: { active: true, side } }));
  }

  function dropTarget(x, fromSide) {
    const s = latest.current.st;
    const area = areaRef.current;
    const r = area ? area.getBoundingClientRect() : { left: 0, width: 0 };
    let side = x < r.left + r.width / 2 ? 'left' : 'right';
    if (!s[side].open) side = side === 'left' ? 'right' : 'left';
    const dock = dockRefs[side].current;
    const tabs = dock ? Array.from(dock.querySelectorAll('.qlm-dock-tab')) : [];
    const index = tabs.filter((b) => { const br = b.getBoundingClientRect(); return br.left + br.width / 2 < x; }).length;
    return { side, index: side === fromSide || tabs.length ? index : 0 };
  }

  function startTab(side, id, ev) {
    if (ev.button !== undefined && ev.button !== 0) return;
    ev.stopPropagation();
    const sx = ev.clientX;
    const sy = ev.clientY;
    let dragging = false;
    let target = null;
    const move = (e) => {
      if (!dragging && Math.abs(e.clientX - sx) < 4 && Math.abs(e.clientY - sy) < 4) return;
      dragging = true;
      target = dropTarget(e.clientX, side);
      setDrag({ id, x: e.clientX, y: e.clientY, side: target.side, index: target.index });
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
      setDrag(null);
      if (!dragging) {
        setSt((s) => (s[side].active === id ? s : { ...s, [side]: { ...s[side], active: id } }));
        return;
      }
      const res = moveTab(latest.current.st, side, id, target.side, target.index);
      if (res && res.reject) {
        if (typeof latest.current.onReject === 'function') latest.current.onReject(res.reject);
        return;
      }
      if (res !== latest.current.st) setSt(res);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
  }

  const icon = (name) => (typeof renderIcon === 'function' ? renderIcon(name) : null);
  const stop = (e) => e.stopPropagation();

  function renderSide(side) {
    const s = st[side];
    const tabs = s.list.filter(has);
    if (!s.open || !tabs.length) return null;
    const entry = reg[s.active];
    return (
      <div key={side} ref={dockRefs[side]} className={'qlm-dock qlm-dock-' + side} style={{ width: s.w + 'px' }} data-side={side}
        onWheel={stop} onPointerDown={stop} onContextMenu={stop}>
        <div className="qlm-dock-head">
          {tabs.map((id) => (
            <button key={id} type="button" data-id={id} title={reg[id].title || id}
              className={'qlm-dock-tab' + (id === s.active ? ' active' : '')}
              onPointerDown={(e) => startTab(side, id, e)}>
              {icon(reg[id].icon)}
            </button>
          ))}
          <span className="qlm-dock-title">{entry ? entry.title || s.active : ''}</span>
          {drag && drag.side === side ? <span className="qlm-dock-drop" style={{ left: 8 + 30 * drag.index + 'px' }} /> : null}
        </div>
        <div className="qlm-dock-body" data-panel={s.active}>{panelBody(entry, pluginMount)}</div>
        <div className="qlm-dock-resize" onPointerDown={(e) => startResize(side, e)} />
      </div>
    );
  }

  const ghostEntry = drag ? reg[drag.id] : null;
  return (
    <div className="qlm-dockarea" ref={areaRef}>
      {renderSide('left')}
      {renderSide('right')}
      {drag && ghostEntry ? (
        <div className="qlm-dock-ghost" style={{ left: drag.x + 12 + 'px', top: drag.y + 12 + 'px' }}>
          {icon(ghostEntry.icon)}<span>{ghostEntry.title || drag.id}</span>
        </div>
      ) : null}
    </div>
  );
}

QLMDockArea.loadState = loadState;
QLMDockArea.moveTab = moveTab;

globalThis.QLMDockArea = QLMDockArea;
export { QLMDockArea, loadState, moveTab, completeDefaults };
