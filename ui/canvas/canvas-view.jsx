// What the canvas draws besides node cards: the icon function, the minimap,
// the bottom toolbar, the invisible edge paths used for hit testing, and the
// full-screen image preview opened from image nodes.
//
// Globals: QLMUICanvasView {inject, I, Minimap, miniBlockEls, MINI_GROUP, ToolbarBottom,
// EdgePath, ImagePreview, injected}. Reads at call time: QLMUIIcons.drawing (an icon's
// element); as fallbacks for members the injected record lacks: QLMUIIcons
// (ICONS), QLMNodeTypes (type look-ups), QLMImageRefs (IDB,
// wRegisterBlobUrl), QLMImageAdmission (wBlobFromDataUrl), QLMImageDownload
// (downloadUrl), QLMImageCopy (copyImageToClipboard).

const NAME = 'QLMUICanvasView';
let deps = null;

function inject(record) {
  if (!record || typeof record !== 'object') throw new Error('[qlm][' + NAME + '] 依赖未注入');
  deps = { ...record };
  return true;
}

function need() {
  if (!deps) throw new Error('[qlm][' + NAME + '] 依赖未注入');
  return deps;
}

// A member of the injected record, else the module that publishes it.
function dep(name) {
  const d = need();
  if (d[name] != null) return d[name];
  const g = globalThis;
  switch (name) {
    case 'ICONS': return g.QLMUIIcons && g.QLMUIIcons.ICONS;
    case 'nodeTypeColor': case 'nodeTypeH': case 'nodeWidth': return g.QLMNodeTypes && g.QLMNodeTypes[name];
    case 'IDB': return g.QLMImageRefs && g.QLMImageRefs.IDB;
    case 'wRegisterBlobUrl': return g.QLMImageRefs && g.QLMImageRefs.wRegisterBlobUrl;
    case 'wBlobFromDataUrl': return g.QLMImageAdmission && g.QLMImageAdmission.wBlobFromDataUrl;
    case 'downloadUrl': return g.QLMImageDownload && g.QLMImageDownload.downloadUrl;
    case 'copyImageToClipboard': return g.QLMImageCopy && g.QLMImageCopy.copyImageToClipboard;
    default: return undefined;
  }
}

function call(name, ...args) {
  const fn = dep(name);
  return typeof fn === 'function' ? fn(...args) : undefined;
}

function num(v, fallback = 0) {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

// ---------------------------------------------------------------- icons

function I(name, cls) {
  let icons = deps && deps.ICONS;
  if (!icons) { const m = globalThis.QLMUIIcons; icons = m && m.ICONS; }
  const markup = icons && Object.prototype.hasOwnProperty.call(icons, name) ? String(icons[name]) : '';
  const U = globalThis.QLMUIIcons;
  if (U && typeof U.drawing === 'function') return U.drawing(markup, cls);
  return React.createElement('svg', {
    className: 'qlm-ic' + (cls ? ' ' + cls : ''),
    viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', strokeWidth: 2,
    strokeLinecap: 'round', strokeLinejoin: 'round', 'aria-hidden': 'true', focusable: 'false',
    dangerouslySetInnerHTML: { __html: markup },
  });
}

// ---------------------------------------------------------------- minimap

export const MINI_W = 132;
export const MINI_H = 88;
const MINI_PAD = 5;

function heightOf(node, measuredH) {
  const m = measuredH && (typeof measuredH.get === 'function' ? measuredH.get(node.id) : measuredH[node.id]);
  if (num(m) > 0) return m;
  if (num(node.h) > 0) return node.h;
  const h = call('nodeTypeH', node);
  return num(h) > 0 ? h : 220;
}

function widthOf(node) {
  const w = call('nodeWidth', node);
  return num(w) > 0 ? w : 264;
}

// The minimap's frame: scale, offsets and a block per node (the nodes'
// part of the layout, the same whatever the view).
export function minimapFrame(nodes, measuredH) {
  let minX = 0; let minY = 0; let maxX = 1; let maxY = 1;
  const boxes = [];
  for (const n of Array.isArray(nodes) ? nodes : []) {
    if (!n) continue;
    const x = num(n.x); const y = num(n.y);
    const w = widthOf(n); const h = heightOf(n, measuredH);
    boxes.push([n, x, y, w, h]);
    if (x < minX) minX = x;
    if (y < minY) minY = y;
    if (x + w > maxX) maxX = x + w;
    if (y + h > maxY) maxY = y + h;
  }
  const bw = maxX - minX; const bh = maxY - minY;
  const l = Math.min((MINI_W - 2 * MINI_PAD) / bw, (MINI_H - 2 * MINI_PAD) / bh);
  const ox = MINI_PAD + ((MINI_W - 2 * MINI_PAD) - bw * l) / 2 - minX * l;
  const oy = MINI_PAD + ((MINI_H - 2 * MINI_PAD) - bh * l) / 2 - minY * l;
  const blocks = boxes.map(([n, x, y, w, h]) => ({
    id: n.id, type: n.type, left: ox + x * l, top: oy + y * l, width: Math.max(3, w * l), height: Math.max(3, h * l),
  }));
  return { l, ox, oy, blocks };
}

// The view's box in a minimap frame.
function minimapViewOf(frame, viewport, canvasSize) {
  const { l, ox, oy } = frame;
  const v = viewport || {};
  const s = num(v.scale, 1) > 0 ? v.scale : 1;
  const cw = num(canvasSize && canvasSize.w) > 0 ? canvasSize.w : 800;
  const ch = num(canvasSize && canvasSize.h) > 0 ? canvasSize.h : 600;
  return {
    left: ox + (-num(v.x) / s) * l, top: oy + (-num(v.y) / s) * l,
    width: Math.max(4, (cw / s) * l), height: Math.max(4, (ch / s) * l),
  };
}

// The minimap's layout: scale, offsets, a block per node and the view's box.
export function minimapLayout(nodes, viewport, canvasSize, measuredH) {
  const frame = minimapFrame(nodes, measuredH);
  return { ...frame, view: minimapViewOf(frame, viewport, canvasSize) };
}

// The blocks stand in groups of MINI_GROUP, in board order, each group a
// layer as large as the minimap: a block moved makes the engine lay out its
// group and the groups, not all 2,000 blocks of one container (about 4 ms of
// the frame after a drag's release on such a board).
export const MINI_GROUP = 50;

// miniBlockEls(blocks, drawn, colorOf) → {els, drawn}: the group elements
// with an element per block. A block whose place, size and colour are those
// of its last drawing (`drawn`, the answer's record of the render before)
// keeps that very element, and a group whose blocks all kept theirs keeps
// its own, so React passes over them without comparing anything: a moved
// node (a drag's release on a 2,000-node board) draws its block and its
// group again, not every block. The colour is looked up once per type.
export function miniBlockEls(blocks, drawn, colorOf) {
  const last = drawn && drawn.blocks instanceof Map ? drawn.blocks : new Map();
  const lastGroups = drawn && Array.isArray(drawn.groups) ? drawn.groups : [];
  const next = new Map();
  const colors = {};
  const list = Array.isArray(blocks) ? blocks : [];
  const groups = [];
  for (let at = 0; at < list.length; at += MINI_GROUP) {
    const kids = [];
    for (const b of list.slice(at, at + MINI_GROUP)) {
      if (!(b.type in colors)) colors[b.type] = colorOf(b.type) || '#888';
      const bg = colors[b.type];
      const was = last.get(b.id);
      if (was && was.left === b.left && was.top === b.top && was.width === b.width && was.height === b.height && was.bg === bg) {
        next.set(b.id, was);
        kids.push(was.el);
        continue;
      }
      const el = <div key={b.id} className="qlm-mini-node" style={{ left: b.left + 'px', top: b.top + 'px', width: b.width + 'px', height: b.height + 'px', background: bg }} />;
      next.set(b.id, { left: b.left, top: b.top, width: b.width, height: b.height, bg, el });
      kids.push(el);
    }
    const n = groups.length;
    const was = lastGroups[n];
    if (was && was.kids.length === kids.length && was.kids.every((el, i) => el === kids[i])) groups.push(was);
    else groups.push({ kids, el: <div key={'g' + n} className="qlm-mini-group">{kids}</div> });
  }
  return { els: groups.map((gr) => gr.el), drawn: { blocks: next, groups } };
}

// The nodes' blocks, drawn again only for new blocks: a view moved (the end
// of a pan) moves the view's box alone, not 2,000 blocks. (An element kept
// from a render React then threw away is still right for its block.)
function MiniBlocksView({ blocks }) {
  const drawn = React.useRef(null);
  const r = miniBlockEls(blocks, drawn.current, (type) => call('nodeTypeColor', type));
  drawn.current = r.drawn;
  return r.els;
}
const MiniBlocks = React.memo(MiniBlocksView);

function Minimap({ nodes, viewport, canvasSize, measuredH, measuredRev, onJump }) {
  const R = React;
  const ref = R.useRef(null);
  const layoutRef = R.useRef(null);
  const press = R.useRef({ on: false, frame: 0, x: 0, y: 0 });
  const list = Array.isArray(nodes) ? nodes : [];
  const frame = R.useMemo(() => minimapFrame(list, measuredH), [list, measuredH, measuredRev]);
  const view = minimapViewOf(frame, viewport, canvasSize);
  layoutRef.current = frame;
  const jumpRef = R.useRef(onJump);
  jumpRef.current = onJump;
  R.useEffect(() => () => { if (press.current.frame) cancelAnimationFrame(press.current.frame); }, []);
  if (!list.length) return null;

  const worldAt = (clientX, clientY) => {
    const el = ref.current;
    const lay = layoutRef.current;
    if (!el || !lay) return null;
    const r = el.getBoundingClientRect();
    return { x: (clientX - r.left - lay.ox) / lay.l, y: (clientY - r.top - lay.oy) / lay.l };
  };
  const queue = (e) => {
    const p = press.current;
    p.x = e.clientX; p.y = e.clientY;
    if (p.frame) return;
    p.frame = requestAnimationFrame(() => {
      p.frame = 0;
      const w = worldAt(p.x, p.y);
      if (w && typeof jumpRef.current === 'function') jumpRef.current(w.x, w.y);
    });
  };
  const end = () => { press.current.on = false; };
  const onPointerDown = (e) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    e.preventDefault();
    press.current.on = true;
    try { e.currentTarget.setPointerCapture(e.pointerId); } catch { /* no capture */ }
    queue(e);
  };
  const onPointerMove = (e) => { if (press.current.on) queue(e); };

  return (
    <div ref={ref} className="qlm-minimap" title="点击/拖动定位" style={{ width: MINI_W + 'px', height: MINI_H + 'px' }}
      onPointerDown={onPointerDown} onPointerMove={onPointerMove} onPointerUp={end} onPointerCancel={end} onPointerLeave={end}
      onWheel={(e) => e.stopPropagation()}>
      <MiniBlocks blocks={frame.blocks} />
      {/* moved by a transform on a layer of its own: a view committed at the
          same zoom changes nothing else on the page that needs laying out */}
      <div className="qlm-mini-view" style={{ transform: 'translate(' + view.left + 'px, ' + view.top + 'px)', width: view.width + 'px', height: view.height + 'px' }} />
    </div>
  );
}

// ---------------------------------------------------------------- toolbar

const ADD_BUTTONS = [
  ['prompt', 'file-text', '提示词'],
  ['ref', 'ref', '图片'],
  ['textout', 'textout', '文本'],
  ['combine', 'server-plus', '组合'],
  ['batch', 'batch', '连接'],
  ['relay', 'circle-dot', '中继'],
  ['gen', 'gen', '配置'],
  ['out', 'presentation', '输出'],
];

function ToolButton({ icon, tip, label, on, onClick, className }) {
  return (
    <button type="button" className={'qlm-tool' + (className ? ' ' + className : '') + (on ? ' on' : '')} data-tip={tip}
      aria-label={label || tip} aria-pressed={on === undefined ? undefined : !!on} onClick={onClick}>
      {I(icon)}
    </button>
  );
}

function PluginMenu({ variants, onPick, onClose, anchor }) {
  const R = React;
  const ref = R.useRef(null);
  R.useEffect(() => {
    const down = (e) => {
      if (ref.current && ref.current.contains(e.target)) return;
      if (anchor && anchor.current && anchor.current.contains(e.target)) return;
      onClose();
    };
    const key = (e) => { if (e.key === 'Escape') { e.stopPropagation(); onClose(); } };
    window.addEventListener('pointerdown', down, true);
    window.addEventListener('keydown', key, true);
    return () => { window.removeEventListener('pointerdown', down, true); window.removeEventListener('keydown', key, true); };
  }, [onClose, anchor]);
  return (
    <div ref={ref} className="qlm-toolbar-menu" role="menu">
      {variants.map((v) => (
        <button key={v.id} type="button" role="menuitem" className="qlm-toolbar-menu-item" onClick={() => { onClose(); onPick(v.id); }}>
          {I(v.icon || 'puzzle')}<span>{v.title || v.id}</span>
        </button>
      ))}
    </div>
  );
}

function ToolbarBottom({ onAdd, onAddPlugin, pluginVariants, onFitView, onZoom, tool, onTool }) {
  const R = React;
  const [menu, setMenu] = R.useState(false);
  const anchor = R.useRef(null);
  const variants = (Array.isArray(pluginVariants) ? pluginVariants : []).filter((v) => v && v.id && v.toolbar !== 'hide');
  const fire = (fn, ...args) => { if (typeof fn === 'function') fn(...args); };
  const close = R.useCallback(() => setMenu(false), []);
  const stop = (e) => e.stopPropagation();
  return (
    <div className="qlm-toolbar qlm-toolbar-bottom" onPointerDown={stop} onMouseDown={stop} onWheel={stop} onContextMenu={stop}>
      <div className="qlm-toolbar-group">
        <ToolButton icon="pointer" tip="选择工具（V）：拖动=框选节点" label="选择工具" on={tool !== 'pan'} onClick={() => fire(onTool, 'select')} />
        <ToolButton icon="hand" tip="抓手（H）：拖动=平移画布" label="抓手" on={tool === 'pan'} onClick={() => fire(onTool, 'pan')} />
      </div>
      <div className="qlm-toolbar-div" />
      <div className="qlm-toolbar-group">
        {ADD_BUTTONS.map(([type, icon, tip]) => (
          <ToolButton key={type} icon={icon} tip={tip} className="qlm-tool-add" onClick={() => fire(onAdd, type)} />
        ))}
        {variants.length > 0 && (
          <span className="qlm-toolbar-anchor" ref={anchor}>
            <button type="button" className={'qlm-tool qlm-tool-plugin' + (menu ? ' on' : '')} data-tip="插件节点（相册 / 网页 / 样式…）"
              aria-label="插件节点" aria-expanded={menu} onClick={() => setMenu((m) => !m)}>
              {I('puzzle')}<span className="qlm-tool-label">插件节点</span>
            </button>
            {menu && <PluginMenu variants={variants} anchor={anchor} onClose={close} onPick={(id) => fire(onAddPlugin, id)} />}
          </span>
        )}
      </div>
      <div className="qlm-toolbar-div" />
      <div className="qlm-toolbar-group">
        <ToolButton icon="zoom-out" tip="缩小" label="缩小画布" onClick={() => fire(onZoom, -1)} />
        <ToolButton icon="zoom-in" tip="放大" label="放大画布" onClick={() => fire(onZoom, 1)} />
        <ToolButton icon="maximize" tip="适应" onClick={() => fire(onFitView)} />
      </div>
    </div>
  );
}

// ---------------------------------------------------------------- edge hit paths

function EdgePathView({ ed, graph, nodeMap, measuredH, pathCache, focusNodeId, selEdge, edgeHover, visual, onHover, onSelect, onDelete }) {
  let d = null;
  try { d = call('computeEdgePath', ed, graph, nodeMap, measuredH, pathCache); } catch { d = null; }
  if (!d) return null;
  const hover = edgeHover || null;
  const cls = ['qlm-edge'];
  if (selEdge === ed.id) cls.push('qlm-edge-sel');
  if (focusNodeId && ed.to === focusNodeId) cls.push('qlm-edge-upstream');
  if (focusNodeId && ed.from === focusNodeId) cls.push('qlm-edge-downstream');
  if (hover && hover.mode === 'insert' && hover.edgeId === ed.id) cls.push('qlm-edge-hot');
  if (hover && hover.mode === 'detach' && Array.isArray(hover.edgeIds) && hover.edgeIds.includes(ed.id)) cls.push('qlm-edge-detach');
  const fire = (fn, ...a) => { if (typeof fn === 'function') fn(...a); };
  return (
    <g data-edge-id={ed.id}
      onPointerDown={(e) => { if (e.button !== 0) return; e.stopPropagation(); fire(onSelect, ed.id); }}
      onDoubleClick={(e) => { e.stopPropagation(); fire(onDelete, ed.id); }}
      onPointerEnter={() => fire(onHover, ed.id)} onPointerLeave={() => fire(onHover, null)}>
      <path className="qlm-edge-hit" d={d} />
      <path className={cls.join(' ')} d={d} style={visual === false ? { visibility: 'hidden' } : undefined}>
        <title>点击选中（Delete 断开）· 双击直接断开</title>
      </path>
    </g>
  );
}

function hoverKey(h, id) {
  if (!h) return '';
  if (h.mode === 'insert') return h.edgeId === id ? 'i' : '';
  if (h.mode === 'detach') return Array.isArray(h.edgeIds) && h.edgeIds.includes(id) ? 'd' : '';
  return '';
}

// Re-render only when what this edge looks like may have changed.
export function sameEdgePath(a, b) {
  if (a.ed !== b.ed || a.src !== b.src || a.dst !== b.dst || a.sh !== b.sh || a.th !== b.th) return false;
  if (a.focusNodeId !== b.focusNodeId || a.visual !== b.visual) return false;
  if ((a.selEdge === a.ed.id) !== (b.selEdge === b.ed.id)) return false;
  if (hoverKey(a.edgeHover, a.ed.id) !== hoverKey(b.edgeHover, b.ed.id)) return false;
  if (a.onHover !== b.onHover || a.onSelect !== b.onSelect || a.onDelete !== b.onDelete) return false;
  const batchy = (a.src && a.src.type === 'batch') || (a.dst && a.dst.type === 'batch');
  if (batchy && (a.graph !== b.graph || a.nodeMap !== b.nodeMap)) return false;
  return true;
}

const EdgePath = React.memo(EdgePathView, sameEdgePath);

// ---------------------------------------------------------------- image preview

const FULL_MAX = 4;
const FULL_BYTES = 12 * 1048576;
const THUMB_MAX = 300;
const THUMB_BYTES = 6 * 1048576;
const FULL_DELAY_MS = 120;
const PRELOAD_DELAY_MS = 400;
const WHEEL_GAP_MS = 140;

function keyOfItem(item) {
  if (typeof item === 'string') return item;
  const it = item || {};
  return 'out:' + (it.origIdb || '') + '|' + (it.idb || '') + '|' + (it.url || '') + '|' + (it.name || '');
}

function isGallery(item) {
  return !!item && typeof item === 'object' && (!!item.__gallery || !!item.idb || !!item.origIdb);
}

// Object URLs made by one preview, kept per kind within a count and a byte
// budget; the oldest of a kind is revoked first.
export function createUrlPool() {
  const kinds = { full: [], thumb: [] };
  const limits = { full: [FULL_MAX, FULL_BYTES], thumb: [THUMB_MAX, THUMB_BYTES] };
  const revoke = (url) => { try { URL.revokeObjectURL(url); } catch { /* gone */ } };
  return {
    add(kind, blob) {
      let url = '';
      try { url = URL.createObjectURL(blob); } catch { return ''; }
      const list = kinds[kind] || kinds.full;
      list.push({ url, bytes: num(blob && blob.size) });
      const [maxN, maxB] = limits[kind] || limits.full;
      let total = list.reduce((s, e) => s + e.bytes, 0);
      while (list.length > 1 && (list.length > maxN || total > maxB)) {
        const gone = list.shift();
        total -= gone.bytes;
        revoke(gone.url);
      }
      return url;
    },
    urls(kind) { return (kinds[kind] || []).map((e) => e.url); },
    clear() {
      for (const k of Object.keys(kinds)) { for (const e of kinds[k]) revoke(e.url); kinds[k] = []; }
    },
  };
}

async function storedBlob(key) {
  if (!key) return null;
  try {
    const store = dep('IDB');
    if (!store || typeof store.get !== 'function') return null;
    const v = await store.get(key);
    if (v && typeof v === 'object' && typeof v.size === 'number') return v;
    if (typeof v === 'string' && v.startsWith('data:')) return call('wBlobFromDataUrl', v) || null;
    return null;
  } catch { return null; }
}

function ImagePreview({ list, src, idx, onClose, onFlash }) {
  const R = React;
  const items = R.useMemo(() => {
    const l = Array.isArray(list) && list.length ? list : (src ? [src] : []);
    return l.filter((x) => x);
  }, [list, src]);
  const count = items.length;
  const [index, setIndex] = R.useState(() => Math.max(0, Math.min(count - 1, Math.floor(num(idx, 0)))));
  const [shown, setShown] = R.useState({ key: '', thumb: '', full: '', fullReady: false });
  const pool = R.useRef(null);
  if (!pool.current) pool.current = createUrlPool();
  const ratios = R.useRef(new Map());
  const fullBlobs = R.useRef(new Map());
  const fullUrls = R.useRef(new Map());
  const lastWheel = R.useRef(0);
  const [, bump] = R.useState(0);

  R.useEffect(() => () => { pool.current.clear(); }, []);

  const item = count ? items[Math.min(index, count - 1)] : null;
  const key = item ? keyOfItem(item) : '';

  const fullOf = R.useCallback(async (it) => {
    const k = keyOfItem(it);
    if (fullUrls.current.has(k)) return fullUrls.current.get(k);
    let url = '';
    if (isGallery(it)) {
      const blob = await storedBlob(it.origIdb);
      if (blob) { fullBlobs.current.set(k, blob); url = pool.current.add('full', blob); }
    }
    if (!url) url = typeof it === 'string' ? it : (it.url || it.thumb || '');
    fullUrls.current.set(k, url);
    return url;
  }, []);

  R.useEffect(() => {
    if (!item) return undefined;
    let alive = true;
    const timers = [];
    if (typeof item === 'object' && num(item.w) > 0 && num(item.h) > 0 && !ratios.current.has(key)) ratios.current.set(key, item.w / item.h);
    setShown({ key, thumb: '', full: '', fullReady: false });
    (async () => {
      let thumb = '';
      if (isGallery(item)) {
        const blob = await storedBlob(item.idb);
        if (blob) thumb = pool.current.add('thumb', blob);
        else if (typeof item.thumb === 'string' && item.thumb.startsWith('data:')) {
          const b = call('wBlobFromDataUrl', item.thumb);
          thumb = b ? pool.current.add('thumb', b) : item.thumb;
        }
      }
      if (!thumb) thumb = typeof item === 'string' ? item : (item.thumb || item.url || '');
      if (!alive) return;
      setShown((s) => (s.key === key ? { ...s, thumb } : s));
      timers.push(setTimeout(async () => {
        const full = await fullOf(item);
        if (alive && full) setShown((s) => (s.key === key ? { ...s, full } : s));
      }, FULL_DELAY_MS));
      if (count >= 2) {
        timers.push(setTimeout(() => {
          for (const d of [1, -1]) {
            const other = items[(index + d + count) % count];
            fullOf(other).then((u) => {
              if (!u || !alive) return;
              const img = new Image();
              img.src = u;
            }).catch(() => {});
          }
        }, PRELOAD_DELAY_MS));
      }
    })();
    return () => { alive = false; timers.forEach(clearTimeout); };
  }, [key]);

  const go = R.useCallback((d) => {
    if (count < 2) return;
    setIndex((i) => (i + d + count) % count);
  }, [count]);

  R.useEffect(() => {
    const onKey = (e) => {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); if (typeof onClose === 'function') onClose(); return; }
      if (count < 2) return;
      if (e.key === 'ArrowLeft') { e.preventDefault(); e.stopPropagation(); go(-1); }
      if (e.key === 'ArrowRight') { e.preventDefault(); e.stopPropagation(); go(1); }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [count, go, onClose]);

  if (!count || !item) return null;

  const onWheel = (e) => {
    e.stopPropagation();
    if (count < 2) return;
    const now = Date.now();
    if (now - lastWheel.current < WHEEL_GAP_MS) return;
    lastWheel.current = now;
    go(e.deltaY > 0 ? 1 : -1);
  };
  const flash = (text) => { if (typeof onFlash === 'function') onFlash(text); };
  const copy = async () => {
    try {
      const blob = fullBlobs.current.get(key);
      const copyFn = dep('copyImageToClipboard');
      if (typeof copyFn !== 'function') throw new Error('复制功能未就绪');
      const r = await copyFn(blob || shown.full || shown.thumb);
      if (r && r.ok === false) throw new Error(r.error || '复制失败');
      flash('已复制图片到剪贴板（PNG），可在画布空白处粘贴为参考图节点');
    } catch (e) {
      flash('复制失败：' + ((e && e.message) || String(e)));
    }
  };
  const download = () => {
    const blob = fullBlobs.current.get(key);
    let url = '';
    if (blob) url = call('wRegisterBlobUrl', blob) || '';
    if (!url) url = shown.full || shown.thumb;
    Promise.resolve(call('downloadUrl', url, 'image.png')).catch(() => {});
  };
  const onImgLoad = (e) => {
    const img = e.currentTarget;
    if (img.naturalWidth > 0 && img.naturalHeight > 0) {
      const r = img.naturalWidth / img.naturalHeight;
      const old = ratios.current.get(key);
      if (!(old > 0) || Math.abs(old - r) > 0.005) { ratios.current.set(key, r); bump((x) => x + 1); }
    }
    if (img.classList.contains('qlm-imgpreview-full')) setShown((s) => (s.key === key ? { ...s, fullReady: true } : s));
  };
  const ratio = ratios.current.get(key) || 1;
  const stageStyle = { width: 'min(92vw, calc(88vh * ' + ratio + '))', aspectRatio: String(ratio), maxWidth: '92vw', maxHeight: '88vh' };
  const stop = (e) => e.stopPropagation();
  return (
    <div className="qlm-imgpreview" role="dialog" aria-modal="true" onPointerDown={(e) => { e.stopPropagation(); if (e.target === e.currentTarget && typeof onClose === 'function') onClose(); }}
      onWheel={onWheel} onContextMenu={stop}>
      <div className={'qlm-imgpreview-stage' + (shown.fullReady ? '' : ' is-blur')} style={stageStyle} onPointerDown={stop}>
        {shown.thumb && <img className="qlm-imgpreview-layer qlm-imgpreview-thumb" src={shown.thumb} alt="" onLoad={onImgLoad} draggable={false} />}
        {shown.full && <img className={'qlm-imgpreview-layer qlm-imgpreview-full' + (shown.fullReady ? ' on' : '')} src={shown.full} alt="" onLoad={onImgLoad} draggable={false} />}
      </div>
      {count >= 2 && (
        <>
          <button type="button" className="qlm-imgpreview-nav qlm-imgpreview-prev" title="上一张（← 或滚轮向上）" onPointerDown={stop} onClick={() => go(-1)}>‹</button>
          <button type="button" className="qlm-imgpreview-nav qlm-imgpreview-next" title="下一张（→ 或滚轮向下）" onPointerDown={stop} onClick={() => go(1)}>›</button>
        </>
      )}
      <div className="qlm-imgpreview-bar" onPointerDown={stop}>
        <span className="qlm-imgpreview-pos">{(index + 1) + ' / ' + count}</span>
        <button type="button" className="qlm-imgpreview-btn" title="复制当前图片到剪贴板（统一转为 PNG）" onClick={copy}>{I('copy')}</button>
        <button type="button" className="qlm-imgpreview-btn" title="下载当前图片" onClick={download}>{I('download')}</button>
      </div>
    </div>
  );
}

const QLMUICanvasView = {
  inject, I, Minimap, miniBlockEls, ToolbarBottom, EdgePath, ImagePreview,
  MINI_GROUP, minimapLayout, minimapFrame, sameEdgePath, createUrlPool, keyOfItem,
  get injected() { return !!deps; },
};

globalThis.QLMUICanvasView = QLMUICanvasView;
export { QLMUICanvasView };
