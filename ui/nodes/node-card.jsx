// Node cards: one card per visible node with its header (icon, title, title
// editor, buttons), the body its type draws, the ports on its edges, the
// connection hint and the resize handle. Also the body dispatch (plugin
// renderers, the built-in bodies, the reduced bodies drawn at low zoom, the
// guard around them) and the list of cards the canvas draws.
//
// Globals: QLMUINodeCard {inject, NodeCard, paletteOf, injected};
// QLMCanvasNodes {buildNodeEls, sharedPropsOf, createRenderBody, renderBody, lodBody,
// MemoNodeCard, nodeDerivedOf, batchSourcesMapOf, EMPTY}; QLMNodeBodies.lodBody (merged into the
// bodies module's global). Reads at call time: QLMNodeTypes, QLMCanvasText,
// QLMCanvasGeometry, QLMCanvasCardKeep, QLMNodeBodies, QLMUIErrorBoundary, QLMCrashLog,
// QLMImageRefs, QLMPasteOnce, QLMUICanvasView (icons).
//
// Cards never hold the board: every action they call takes the node id and
// is expected to read the live board when it runs.

const NAME = 'QLMUINodeCard';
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

const g = globalThis;

// A member of the injected record, else the module that publishes it.
function dep(name) {
  const d = deps || {};
  if (d[name] != null) return d[name];
  const T = g.QLMNodeTypes;
  switch (name) {
    case 'I': { const V = g.QLMUICanvasView; return V && V.I; }
    case 'NODE_H': return T && T.NODE_H;
    case 'batchPortTop': case 'isBatchSrc': { const X = g.QLMCanvasText; return X && X[name]; }
    case 'isImageProducer': case 'nodeTypeColor': case 'nodeTypeH': case 'nodeTypeHasPort': case 'nodeTypeIcon':
    case 'nodeTypeTitle': case 'nodeWidth': return T && T[name];
    case 'W_NODECARD_PASTE_ONCE': return g.QLMPasteOnce;
    case 'wResolveImgAsync': { const R = g.QLMImageRefs; return R && R.wResolveImgAsync; }
    case 'wDisplayThumbOf': { const D = g.QLMImageThumbs; return D && D.wDisplayThumbOf; }
    case 'outThumbCache': {
      const Gal = g.QLMGallery;
      try { const inst = Gal && typeof Gal.instance === 'function' ? Gal.instance() : null; return inst ? inst.outThumbCache : undefined; } catch { return undefined; }
    }
    case 'renderBody': return renderBody;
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

function icon(name, cls) {
  const I = dep('I');
  return typeof I === 'function' && name ? I(name, cls) : null;
}

function fire(fn, ...args) {
  if (typeof fn === 'function') return fn(...args);
  return undefined;
}

function errText(e) {
  return (e && e.message) || String(e);
}

// ---------------------------------------------------------------- colours

const PALETTE = ['white', 'cyan', 'purple', 'pink', 'orange', 'yellow', 'green'];
const PALETTE_HEX = ['#ffffff', '#cfeff2', '#d5d6fb', '#fbd0e0', '#ffdcb5', '#ffe9a3', '#d3f0cf'];

// A node's background: {name} for a palette colour (by name or by its
// colour), {custom} for any other colour, {} for none.
export function paletteOf(bg) {
  if (typeof bg !== 'string' || !bg.trim()) return {};
  const v = bg.trim().toLowerCase();
  if (PALETTE.includes(v)) return { name: v };
  const i = PALETTE_HEX.indexOf(v);
  if (i >= 0) return { name: PALETTE[i] };
  return { custom: bg.trim() };
}

// The type colour at 70 % opacity, computed here: the desktop engine cannot
// mix colours in CSS.
export function borderColorOf(color) {
  const c = String(color || '').trim();
  let m = /^#([0-9a-f]{3})$/i.exec(c);
  if (m) {
    const [r, gg, b] = m[1].split('').map((x) => parseInt(x + x, 16));
    return 'rgba(' + r + ', ' + gg + ', ' + b + ', 0.7)';
  }
  m = /^#([0-9a-f]{6})$/i.exec(c);
  if (m) {
    const v = m[1];
    return 'rgba(' + parseInt(v.slice(0, 2), 16) + ', ' + parseInt(v.slice(2, 4), 16) + ', ' + parseInt(v.slice(4, 6), 16) + ', 0.7)';
  }
  m = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)/i.exec(c);
  if (m) return 'rgba(' + m[1] + ', ' + m[2] + ', ' + m[3] + ', 0.7)';
  return c || 'rgba(136, 136, 136, 0.7)';
}

// ---------------------------------------------------------------- ports

const IN_TYPES = ['relay', 'out', 'prompt', 'llm', 'textout', 'combine', 'batch'];
const OUT_TYPES = ['prompt', 'relay', 'ref', 'llm', 'textout', 'combine', 'batch'];

export function portsOf(node) {
  const producer = !!call('isImageProducer', node);
  const hasIn = producer || IN_TYPES.includes(node.type) || !!call('nodeTypeHasPort', node, 'in');
  const hasOut = producer || OUT_TYPES.includes(node.type) || !!call('nodeTypeHasPort', node, 'out');
  return { hasIn, hasOut };
}

function srcName(src, i) {
  const t = src && src.data && typeof src.data.title === 'string' ? src.data.title.trim() : '';
  return t || '来源 ' + (i + 1);
}

function Ports({ node, b, edges, batchSources, onInPortDown, onOutPortDown }) {
  const { hasIn, hasOut } = portsOf(node);
  const list = Array.isArray(edges) ? edges : [];
  const id = node.id;
  const out = [];
  const down = (fn, ...args) => (e) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    e.preventDefault();
    fire(fn, e, ...args);
  };
  if (node.type === 'batch') {
    const srcs = Array.isArray(batchSources) ? batchSources : [];
    const n = Math.max(1, srcs.length);
    const top = dep('batchPortTop');
    const at = (i) => (typeof top === 'function' ? top(i, n, b) : Math.round(b / 2));
    for (let i = 0; i < n; i++) {
      const s = srcs[i];
      const linked = s ? list.some((e) => e && e.from === s.id && e.to === id) : list.some((e) => e && e.to === id);
      out.push(
        <div key={'in' + i} className={'qlm-port qlm-port-in qlm-port-batch-in' + (linked ? ' qlm-port-linked' : '')}
          style={{ top: at(i) + 'px' }} title={'输入：' + srcName(s, i)} data-qlm-port="in" data-qlm-node={id}
          onPointerDown={down(onInPortDown, id)} />,
      );
    }
    const ordered = srcs.slice().sort((p, q) => (num(p.y) - num(q.y)) || (num(p.x) - num(q.x)));
    for (let i = 0; i < n; i++) {
      const s = ordered[i];
      const sid = s ? s.id : '';
      const linked = list.some((e) => e && e.from === id && (s ? e.batchSrcId === sid : !e.batchSrcId));
      out.push(
        <div key={'out' + i} className={'qlm-port qlm-port-out qlm-port-batch' + (linked ? ' qlm-port-linked' : '')}
          style={{ top: at(i) + 'px' }} title={'输出：' + srcName(s, i)} data-qlm-batch-src={sid}
          onPointerDown={down(onOutPortDown, id, sid || undefined)} />,
      );
    }
    return out;
  }
  if (hasIn) {
    const y = node.type === 'prompt' ? Math.max(46, 0.3 * b) : b / 2;
    const linked = list.some((e) => e && e.to === id);
    out.push(
      <div key="in" className={'qlm-port qlm-port-in' + (linked ? ' qlm-port-linked' : '')} style={{ top: y + 'px' }}
        data-qlm-port="in" data-qlm-node={id} onPointerDown={down(onInPortDown, id)} />,
    );
  }
  if (hasOut) {
    const linked = list.some((e) => e && e.from === id);
    out.push(
      <div key="out" className={'qlm-port qlm-port-out' + (linked ? ' qlm-port-linked' : '')} style={{ top: (b / 2) + 'px' }}
        onPointerDown={down(onOutPortDown, id, undefined)} />,
    );
  }
  return out;
}

// ---------------------------------------------------------------- header

const TITLE_TIP = '双击修改节点标题（批量出图时用于区分任务）';

function TitleEditor({ initial, onDone }) {
  const R = React;
  const [value, setValue] = R.useState(initial);
  const done = R.useRef(false);
  const finish = (save) => {
    if (done.current) return;
    done.current = true;
    onDone(save ? value.trim() : null);
  };
  return (
    <input className="qlm-node-title-input" value={value} placeholder="节点标题" autoFocus autoComplete="off"
      onFocus={(e) => e.currentTarget.select()}
      onChange={(e) => setValue(e.currentTarget.value)}
      onPointerDown={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === 'Enter') { e.preventDefault(); finish(true); }
        if (e.key === 'Escape') { e.preventDefault(); finish(false); }
      }}
      onBlur={() => finish(true)} />
  );
}

function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    try {
      const fr = new FileReader();
      fr.onload = () => resolve(String(fr.result || ''));
      fr.onerror = () => reject(fr.error || new Error('read failed'));
      fr.readAsDataURL(file);
    } catch (e) { reject(e); }
  });
}

// The page's image import, else the image as it was read.
function importImage(dataUrl, onError) {
  return new Promise((resolve) => {
    const fn = dep('wImportImage');
    if (typeof fn !== 'function') { resolve({ ok: true, data: dataUrl }); return; }
    let settled = false;
    const done = (r) => { if (!settled) { settled = true; resolve(r); } };
    try {
      fn(dataUrl, { onError: (text, result) => { if (typeof onError === 'function') onError(text, result); } }, done);
    } catch (e) { done({ ok: false, text: errText(e) }); }
  });
}

async function clipboardImage() {
  const nav = g.navigator;
  if (!nav || !nav.clipboard || typeof nav.clipboard.read !== 'function') return null;
  const items = await nav.clipboard.read();
  for (const it of items || []) {
    const type = (it.types || []).find((t) => /^image\//i.test(t));
    if (type) return it.getType(type);
  }
  return null;
}

function RefButtons({ node, props }) {
  const R = React;
  const fileRef = R.useRef(null);
  const id = node.id;
  const notice = (text, kind) => fire(props.onNotice, text, kind);
  const onFile = async (e) => {
    const file = e.currentTarget.files && e.currentTarget.files[0];
    e.currentTarget.value = '';
    if (!file) return;
    let dataUrl = '';
    try { dataUrl = await readFileAsDataUrl(file); } catch { notice('读取图片文件失败：' + file.name); return; }
    let refused = '';
    const r = await importImage(dataUrl, (text) => { refused = text; });
    if (!r || r.ok === false || !r.data) { notice((r && r.text) || refused || '上传图片处理失败，未修改原参考图'); return; }
    fire(props.onUpdate, id, { data: r.data, name: file.name, localName: null, url: '' });
  };
  const use = async (blob) => {
    let dataUrl = '';
    try { dataUrl = await readFileAsDataUrl(blob); } catch { notice('读取剪贴板图片失败，未修改原参考图'); return; }
    let refused = '';
    const r = await importImage(dataUrl, (text) => { refused = text; });
    if (!r || r.ok === false || !r.data) { notice((r && r.text) || refused || '粘贴图片处理失败，未修改原参考图'); return; }
    fire(props.onUpdate, id, { data: r.data, name: 'clipboard.png', localName: null, url: '' });
    fire(props.onSnapshot);
    notice('图片已粘贴，正在保存…', 'ok');
  };
  const onPaste = () => {
    const once = dep('W_NODECARD_PASTE_ONCE');
    let used = false;
    const take = (blob) => { if (used || !blob) return; used = true; use(blob); };
    try {
      if (once && typeof once.arm === 'function') once.arm((files) => take(files && files[0]));
    } catch { /* the clipboard read may still answer */ }
    clipboardImage().then((blob) => {
      if (!blob) return;
      try { if (once && typeof once.disarm === 'function') once.disarm(); } catch { /* already gone */ }
      take(blob);
    }).catch(() => {
      const armed = once && typeof once.pending === 'function' && once.pending();
      if (!armed && !used) notice('读取剪贴板图片失败，未修改原参考图');
    });
  };
  return (
    <>
      <button type="button" className="qlm-node-btn" title="替换" aria-label="替换" onClick={() => fileRef.current && fileRef.current.click()}>{icon('upload')}</button>
      <input ref={fileRef} type="file" accept="image/*" hidden autoComplete="off" onChange={onFile} />
      <button type="button" className="qlm-node-btn" title="粘贴" aria-label="粘贴" onClick={onPaste}>{icon('paste')}</button>
    </>
  );
}

function Header({ node, props, title }) {
  const R = React;
  const [editing, setEditing] = R.useState(false);
  const id = node.id;
  const iconName = call('nodeTypeIcon', node);
  const stopBtn = (e) => e.stopPropagation();
  return (
    <div className="qlm-node-head"
      onPointerDown={(e) => { if (e.button !== 0 || editing) return; e.stopPropagation(); fire(props.onHeaderDown, e, id); }}
      onDoubleClick={(e) => { if (editing) return; e.stopPropagation(); fire(props.onZoomTo, id); }}>
      {iconName ? <span className="qlm-node-icon">{icon(iconName)}</span> : null}
      {editing
        ? <TitleEditor initial={title} onDone={(v) => { setEditing(false); if (v !== null) fire(props.onUpdate, id, { title: v }); }} />
        : <span className="qlm-node-title" title={TITLE_TIP} onDoubleClick={(e) => { e.stopPropagation(); setEditing(true); }}>{title}</span>}
      <span className="qlm-node-btns" onPointerDown={stopBtn} onDoubleClick={stopBtn}>
        {node.type === 'ref' ? <RefButtons node={node} props={props} /> : null}
        <button type="button" className="qlm-node-btn" title="复制节点（Ctrl/Cmd+D）" aria-label="复制" onClick={() => fire(props.onDuplicate, id)}>{icon('copy')}</button>
        <button type="button" className="qlm-node-btn qlm-node-btn-del" title="删除节点" aria-label="删除" onClick={() => fire(props.onDelete, id)}>{icon('x')}</button>
      </span>
    </div>
  );
}

// ---------------------------------------------------------------- the card

// Presses on these only select the node; they never start a drag.
const SELECT_ONLY = 'input, select, button, .qlm-port, .qlm-resize, .qlm-ref-url, '
  + '.qlm-ref-url-btn, .qlm-task-count, .qlm-node-title-input, [data-qlm-press="select"]';
const NO_DBL = 'input, select, button, textarea, .qlm-node-head, .qlm-port, .qlm-resize';
const EDIT_TYPES = ['prompt', 'textout', 'llm', 'combine', 'batch'];

function closest(el, sel) {
  return el && typeof el.closest === 'function' ? el.closest(sel) : null;
}

// One resize observer watches every card: the engine hands it the border
// boxes it has just laid out, so a height is known without reading layout
// (2,000 cards mounting at once each read their height before).
let sharedObserver = null;
const watched = new Map();

function borderHeightOf(entry) {
  const box = entry && entry.borderBoxSize;
  const first = box && (Array.isArray(box) || typeof box.length === 'number') ? box[0] : box;
  if (first && typeof first.blockSize === 'number') return first.blockSize;
  return entry && entry.target ? entry.target.offsetHeight || 0 : 0;
}

function watchHeight(el, report) {
  if (typeof ResizeObserver !== 'function') return null;
  if (!sharedObserver) {
    sharedObserver = new ResizeObserver((entries) => {
      for (const entry of entries) {
        const fn = watched.get(entry.target);
        if (fn) fn(borderHeightOf(entry));
      }
    });
  }
  watched.set(el, report);
  sharedObserver.observe(el, { box: 'border-box' });
  return () => {
    watched.delete(el);
    if (sharedObserver) sharedObserver.unobserve(el);
  };
}

function useHeightReport(ref, onMeasure, id) {
  const R = React;
  const last = R.useRef(0);
  const live = R.useRef(onMeasure);
  live.current = onMeasure;
  R.useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    const report = (height) => {
      // a kept card out of view (data-off) is not laid out: its box says
      // nothing of its height
      if (typeof el.hasAttribute === 'function' && el.hasAttribute('data-off')) return;
      const h = Math.round(height || 0);
      if (!h || Math.abs(h - last.current) < 2) return;
      last.current = h;
      fire(live.current, id, h);
    };
    const stop = watchHeight(el, report);
    if (stop) return stop;
    // Without the observer: one measurement a frame after mounting.
    const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => report(el.offsetHeight)) : setTimeout(() => report(el.offsetHeight), 16);
    return () => { if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame); else clearTimeout(frame); };
  }, [id]);
}

// Card properties no body reads: a card drawn again for one of them (a new
// height, the selection, a drag, the connection target) keeps its body as it
// was, so React does not walk the body again.
const BODY_FREE = new Set(['measuredH', 'selected', 'dragging', 'draggingNode', 'connTarget', 'zooming', 'resizing', 'sizing']);

function sameBodyInputs(prev, props, editingBody) {
  if (!prev || prev.editingBody !== editingBody) return false;
  const a = prev.props;
  if (a === props) return true;
  const keys = Object.keys(props);
  if (keys.length !== Object.keys(a).length) return false;
  for (const k of keys) if (!BODY_FREE.has(k) && a[k] !== props[k]) return false;
  return true;
}

function NodeCard(props) {
  need();
  const R = React;
  const { node } = props;
  const rootRef = R.useRef(null);
  const bodyRef = R.useRef(null);
  const bodyInputs = R.useRef(null);
  const [editingBody, setEditingBody] = R.useState(false);
  useHeightReport(rootRef, props.onMeasure, node && node.id);
  if (!node) return null;
  const data = node.data && typeof node.data === 'object' ? node.data : {};
  const id = node.id;
  const w = num(call('nodeWidth', node), 264);
  const b = num(props.measuredH) > 0 ? props.measuredH : num(node.h) > 0 ? node.h : num(call('nodeTypeH', node), 220);
  const color = call('nodeTypeColor', node) || '#888';
  const pal = paletteOf(data.bg);
  const isRelay = node.type === 'relay';
  const target = props.connTarget && props.connTarget.nodeId === id ? props.connTarget : null;
  const bad = !!target && target.valid === false;
  const cls = ['qlm-node', 'qlm-node-' + String(node.type).replace(/[^a-z0-9-]/gi, '-')];
  if (pal.custom) cls.push('qlm-node-bg-custom');
  if (props.selected) cls.push('qlm-node-selected');
  if (props.draggingNode) cls.push('qlm-node-dragging');
  if (num(node.h) > 0) cls.push('qlm-node-fixed');
  if (isRelay) cls.push('qlm-node-relay');
  if (target) cls.push(bad ? 'qlm-conn-bad' : 'qlm-conn-ok');
  if (data.enabled === false) cls.push('qlm-node-disabled');
  const minH = node.type === 'gen' && data.collapsed ? 56 : num(node.h) > 0 ? node.h : node.type === 'out' ? 320 : 56;
  const style = {
    transform: 'translate(' + num(node.x) + 'px, ' + num(node.y) + 'px)',
    width: w + 'px', minHeight: minH + 'px', height: 'auto', left: 0, top: 0,
    borderTopColor: borderColorOf(color),
  };
  if (pal.custom) { style.background = pal.custom; style['--qlm-node-color'] = pal.custom; }
  const shownTitle = (typeof data.title === 'string' && data.title.trim()) || call('nodeTypeTitle', node) || node.type;

  let body;
  if (props.sizing && bodyRef.current) body = bodyRef.current;
  else if (bodyRef.current && sameBodyInputs(bodyInputs.current, props, editingBody)) body = bodyRef.current;
  else {
    const rb = dep('renderBody');
    body = typeof rb === 'function' ? rb(node, { ...props, editingBody, setEditingBody }) : null;
    bodyRef.current = body;
    bodyInputs.current = { props, editingBody };
  }

  const onPointerDown = (e) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    if (closest(e.target, '.qlm-node-head')) return;
    if (closest(e.target, SELECT_ONLY)) { fire(props.onSelect, id, e); return; }
    fire(props.onBodyDown, e, id);
  };
  const onDoubleClick = (e) => {
    if (closest(e.target, NO_DBL)) return;
    e.stopPropagation();
    if (node.type === 'ref' || node.type === 'out') {
      const src = data.url || data.data;
      if (!src) return;
      Promise.resolve(call('wResolveImgAsync', src)).then((u) => {
        const shown = u || (typeof src === 'string' ? src : '');
        if (shown) fire(props.onPreview, shown);
      }).catch(() => {});
      return;
    }
    if (EDIT_TYPES.includes(node.type)) {
      setEditingBody(true);
      const el = rootRef.current;
      setTimeout(() => {
        const ta = el && el.querySelector('.qlm-node-body textarea, .qlm-node-body [contenteditable]');
        if (ta) { try { ta.readOnly = false; } catch { /* not a text area */ } ta.focus(); }
      }, 0);
    }
  };

  return (
    <div ref={rootRef} className={cls.join(' ')} style={style} data-node-id={id} data-bg={pal.name || undefined}
      title={bad ? (target.reason || '无法连接') : undefined} onPointerDown={onPointerDown} onDoubleClick={onDoubleClick}>
      {isRelay ? null : <Header node={node} props={props} title={shownTitle} />}
      {body}
      <Ports node={node} b={b} edges={props.edges} batchSources={props.batchSources}
        onInPortDown={props.onInPortDown} onOutPortDown={props.onOutPortDown} />
      {bad ? <div className="qlm-conn-hint">{'⚠ ' + (target.reason || '无法连接')}</div> : null}
      <div className="qlm-resize" onPointerDown={(e) => { if (e.button !== 0) return; e.stopPropagation(); e.preventDefault(); fire(props.onResizeStart, e, id); }} />
    </div>
  );
}

// ---------------------------------------------------------------- reduced bodies

const IMAGE_TYPES = ['ref', 'gen', 'out', 'layer'];
const LOD_CHARS = 40;

function firstLine(node) {
  const d = (node && node.data) || {};
  for (const k of ['text', 'prompt', 'title']) {
    const v = d[k];
    if (typeof v !== 'string') continue;
    const line = v.split(/\r?\n/).map((s) => s.trim()).find(Boolean);
    if (line) return line.length > LOD_CHARS ? line.slice(0, LOD_CHARS) + '…' : line;
  }
  return '';
}

function lodImageSrc(node) {
  const d = (node && node.data) || {};
  if (node.type === 'ref') return d.data || d.localRef || d.url || '';
  if (node.type === 'gen') {
    const entries = Array.isArray(d.result) ? d.result : [];
    for (const entry of entries) {
      for (const it of (entry && Array.isArray(entry.items) ? entry.items : [])) {
        if (!it || it.ok === false) continue;
        if (it.data) return it.data;
        const cache = dep('outThumbCache');
        const hit = cache && typeof cache.get === 'function' && it.url ? cache.get(it.url) : null;
        if (hit) return hit;
        if (it.url) return it.url;
      }
    }
  }
  return '';
}

// The small picture of a reduced image body: a display thumbnail when the
// page offers them, else the resolved image.
function thumbOf(src) {
  if (!src) return '';
  const pick = dep('wDisplayThumbOf');
  try {
    if (typeof pick === 'function') { const t = pick(src); if (t) return typeof t === 'string' ? t : ''; }
    const R = g.QLMImageRefs;
    if (R && typeof R.wResolveImg === 'function') { const u = R.wResolveImg(src); return typeof u === 'string' ? u : ''; }
  } catch { return ''; }
  return typeof src === 'string' ? src : '';
}

export function lodBody(node, mode) {
  const img = IMAGE_TYPES.includes(node && node.type);
  if (mode === 'plain') {
    return <div className={'qlm-node-body qlm-node-body-lod qlm-lod-plain ' + (img ? 'qlm-lod-img' : 'qlm-lod-text')} />;
  }
  if (img) {
    const src = thumbOf(lodImageSrc(node));
    return (
      <div className="qlm-node-body qlm-node-body-lod qlm-lod-lite qlm-lod-img">
        {src ? <img src={src} alt="" loading="lazy" decoding="async" draggable={false} /> : null}
      </div>
    );
  }
  const line = firstLine(node);
  return (
    <div className={'qlm-node-body qlm-node-body-lod qlm-lod-lite qlm-lod-text' + (line ? ' qlm-lod-has-text' : '')}>{line}</div>
  );
}

// ---------------------------------------------------------------- body dispatch

function appVersion() {
  try { return typeof __QLM_BUILD__ !== 'undefined' ? String(__QLM_BUILD__) : ''; } catch { return ''; }
}

// A plugin's body: the renderer draws into a plain element after every
// render; a failure replaces the content with its message, and the
// renderer's dispose runs when the element goes away.
function PluginBodyHost({ render, node, props }) {
  const R = React;
  const ref = R.useRef(null);
  const renderRef = R.useRef(render);
  renderRef.current = render;
  R.useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    try {
      render(node, props, el);
    } catch (e) {
      el.textContent = '';
      const hint = document.createElement('div');
      hint.className = 'qlm-plugin-node-err';
      hint.textContent = '插件节点渲染失败：' + errText(e);
      el.appendChild(hint);
    }
  });
  R.useEffect(() => {
    const el = ref.current;
    return () => {
      const fn = renderRef.current;
      if (fn && typeof fn.dispose === 'function') { try { fn.dispose(el); } catch { /* plugin's own */ } }
    };
  }, []);
  return <div ref={ref} className="qlm-node-body qlm-plugin-node-body" />;
}

function isPluginType(type) {
  return typeof type === 'string' && /^plugin:/.test(type);
}

function stopPress(e) {
  if (e && typeof e.stopPropagation === 'function') e.stopPropagation();
}

function RefMini({ node, index, onPreview }) {
  const d = (node && node.data) || {};
  const src = d.data || d.localRef || d.url || '';
  const n = index + 1;
  if (!src) {
    return (
      <div className="qlm-refmini qlm-refmini-empty" title="图片（空）" aria-label="图片为空">
        <span className="qlm-refmini-n">{n}</span><span className="qlm-refmini-warn">!</span>
      </div>
    );
  }
  const thumb = thumbOf(src);
  const open = (e) => {
    e.stopPropagation();
    Promise.resolve(call('wResolveImgAsync', src)).then((u) => {
      const shown = u || (typeof src === 'string' ? src : '');
      if (shown) fire(onPreview, shown);
    }).catch(() => {});
  };
  return (
    <div className="qlm-refmini" title={'图 ' + n + '（点击放大）'} onClick={open} onPointerDown={stopPress}>
      <span className="qlm-refmini-n">{n}</span>
      {thumb ? <img src={thumb} alt="" loading="lazy" decoding="async" draggable={false} /> : null}
    </div>
  );
}

// The bodies module's dependency record: the reduced bodies of this module;
// everything else it finds in the page's modules when it draws.
function bodiesRecord() {
  return { lodBody };
}

// createRenderBody({NODE_TYPES?, bodies?, nodeTypeH?}) → renderBody(node,
// card properties). Members left out are looked up in the page's modules at
// the moment of drawing. The bodies module gets its dependency record once,
// before the first body is drawn.
export function createRenderBody(options = {}) {
  const o = options || {};
  let prepared = false;
  const registry = () => o.NODE_TYPES || (g.QLMNodeTypes && g.QLMNodeTypes.NODE_TYPES);
  const bodies = () => o.bodies || g.QLMNodeBodies;
  return function renderBodyOf(node, props) {
    const p = props || {};
    const mode = p.lodLow;
    if (mode === 'lite' || mode === 'plain') {
      const B = bodies();
      const fn = B && typeof B.lodBody === 'function' ? B.lodBody : lodBody;
      return fn(node, mode);
    }
    const type = node && node.type;
    const EB = g.QLMUIErrorBoundary && g.QLMUIErrorBoundary.ErrorBoundary;
    const wrap = (el) => (EB ? React.createElement(EB, { scope: 'node:' + type, nodeId: node.id, compact: true, key: 'b' }, el) : el);
    try {
      const reg = registry();
      const entry = reg && typeof reg.get === 'function' ? reg.get(type) : null;
      if (entry && typeof entry.render === 'function') {
        return wrap(<PluginBodyHost render={entry.render} node={node} props={p} />);
      }
      const B = bodies();
      if (!prepared) {
        prepared = true;
        if (B && typeof B.inject === 'function' && !B.__qlmInjected) {
          B.inject(bodiesRecord());
          try { B.__qlmInjected = true; } catch { /* frozen module */ }
        }
      }
      const key = type === 'plugin' || isPluginType(type) ? 'plugin' : type;
      const heightOf = o.nodeTypeH || dep('nodeTypeH');
      const extra = {
        onUpdate: p.onUpdate,
        busy: p.busy, progress: p.progress || EMPTY,
        h: num(node.h) > 0 ? node.h : num(typeof heightOf === 'function' ? heightOf(node) : 0, 220),
        stop: stopPress,
        refMini: (refNode, index) => <RefMini key={(refNode && refNode.id) || index} node={refNode} index={index} onPreview={p.onPreview} />,
      };
      let el;
      if (B && key !== 'lodBody' && typeof B[key] === 'function') el = B[key](node, p, extra);
      else el = <div className="qlm-node-body qlm-node-body-unknown">未知节点类型</div>;
      return wrap(el);
    } catch (e) {
      try {
        const log = g.QLMCrashLog;
        if (log && typeof log.record === 'function') {
          log.record('render-sync', {
            scope: 'renderBody:' + type, nodeId: node && node.id, message: errText(e),
            stack: e && e.stack ? String(e.stack) : '', version: appVersion(),
          });
        }
      } catch { /* the message still shows */ }
      return <div className="qlm-node-body qlm-err">{'渲染错误：' + errText(e)}</div>;
    }
  };
}

const renderBody = createRenderBody();

// ---------------------------------------------------------------- the list of cards

export const EMPTY = Object.freeze({});
const EMPTY_LIST = Object.freeze([]);

let geomInstance = null;
function geometry() {
  if (geomInstance) return geomInstance;
  const G = g.QLMCanvasGeometry;
  const T = g.QLMNodeTypes;
  const X = g.QLMCanvasText;
  if (!G || !T || !X) return null;
  geomInstance = G.create({
    nodeTypeH: T.nodeTypeH, nodeWidth: T.nodeWidth, isBatchSrc: X.isBatchSrc,
    batchPortTop: X.batchPortTop, compareCanvasTextOrder: X.compareCanvasTextOrder,
  });
  return geomInstance;
}

function sameCard(prev, next) {
  const geo = geometry();
  return geo ? geo.areNodeEqual(prev, next) : false;
}

export const MemoNodeCard = React.memo(NodeCard, sameCard);

function keyedBy(map, key) {
  if (!map) return undefined;
  return typeof map.get === 'function' ? map.get(key) : map[key];
}

// busy/progress grouped by node, and the same for each node's direct sources.
export function nodeDerivedOf(busy, progress, edges) {
  const group = (m) => {
    const out = {};
    for (const k of Object.keys(m || {})) {
      const id = k.split('::')[0];
      (out[id] || (out[id] = {}))[k] = m[k];
    }
    return out;
  };
  const busyById = group(busy);
  const progById = group(progress);
  const srcOf = (m) => {
    const out = {};
    const keys = Object.keys(m || {});
    if (!keys.length) return out;
    for (const e of Array.isArray(edges) ? edges : []) {
      if (!e) continue;
      for (const k of keys) {
        if (k === e.from || k.startsWith(e.from + '::')) (out[e.to] || (out[e.to] = {}))[k] = m[k];
      }
    }
    return out;
  };
  return { busyById, progById, srcBusyById: srcOf(busy), srcProgById: srcOf(progress) };
}

// For every batch node: the nodes feeding it that give text, in canvas order.
export function batchSourcesMapOf(nodes, edges) {
  const X = g.QLMCanvasText;
  const out = {};
  const list = Array.isArray(nodes) ? nodes : [];
  const byId = new Map(list.map((n) => [n.id, n]));
  const es = Array.isArray(edges) ? edges : [];
  for (const n of list) {
    if (!n || n.type !== 'batch') continue;
    const seen = new Set();
    const srcs = [];
    for (const e of es) {
      if (!e || e.to !== n.id || seen.has(e.from)) continue;
      seen.add(e.from);
      const s = byId.get(e.from);
      if (s && (!X || typeof X.isBatchSrc !== 'function' || X.isBatchSrc(s, es, list))) srcs.push(s);
    }
    if (X && typeof X.compareCanvasTextOrder === 'function') srcs.sort(X.compareCanvasTextOrder);
    out[n.id] = srcs;
  }
  return out;
}

// The card properties every card shares with the board (a kept card off
// screen keeps its older ones until it is drawn again).
export function sharedPropsOf(values) {
  const v = values || {};
  return {
    edges: Array.isArray(v.edges) ? v.edges : EMPTY_LIST,
    nodes: Array.isArray(v.nodes) ? v.nodes : EMPTY_LIST,
    config: v.config,
    thumbRev: v.thumbRev || 0,
    typesRev: v.typesRev || 0,
    zooming: !!v.zooming,
    resizing: !!v.sizingId,
    generationConcurrency: v.generationConcurrency,
  };
}

// buildNodeEls(values) → card elements, board order, culled nodes left out.
// values: nodes, edges, sel (Set or list), measuredH, lodViewport (null when
// level of detail is off), cull ({rects, mountRects?, drag, resize, pan}), widthOf,
// heightOf, nodeDerived, batchSourcesMap, config, connTarget, thumbRev,
// typesRev, zooming, dragIds (Set), sizingId, generationConcurrency, the
// stable card actions (actions record), and keep (Map id → the card's last
// drawing, QLMCanvasCardKeep) with keepOn: kept cards out of view stay drawn,
// with the element they were last drawn with while nothing of their own
// changed; plain (the cards are painted on the plain canvas): no card is in
// view. The answer's member inView holds the ids of the cards in view.
export function buildNodeEls(values) {
  const v = values || {};
  const nodes = Array.isArray(v.nodes) ? v.nodes : EMPTY_LIST;
  const G = g.QLMCanvasGeometry;
  const T = g.QLMNodeTypes;
  const K = g.QLMCanvasCardKeep;
  const widthOf = v.widthOf || (T && T.nodeWidth);
  const sel = v.sel instanceof Set ? v.sel : new Set(Array.isArray(v.sel) ? v.sel : []);
  const derived = v.nodeDerived || EMPTY;
  const bsm = v.batchSourcesMap || EMPTY;
  const cull = v.cull || null;
  const a = v.actions || EMPTY;
  const dragIds = v.dragIds || null;
  const keep = v.keep instanceof Map ? v.keep : null;
  const keepOn = !!(keep && v.keepOn && K);
  const shared = sharedPropsOf(v);
  // Below the plain level of detail the cards are painted elsewhere: none is
  // in view as a card (kept ones keep their last drawing).
  // a card not mounted yet is drawn only when in view (mountRects); the
  // margin around the view is for cards already mounted
  const rectsFor = (node) => (keepOn && cull.mountRects && !keep.has(node.id) ? cull.mountRects : cull.rects);
  const visOpts = cull ? { drag: cull.drag, resize: cull.resize, sel, pan: cull.pan, widthOf, heightOf: v.heightOf } : null;
  const visible = (node) => !v.plain && (!(cull && cull.rects && G) || G.nodeVisibleIn(node, rectsFor(node), visOpts));
  const modeOf = (node) => (v.lodViewport && G ? G.lodModeOf(v.lodViewport, node, widthOf) : '');
  const out = [];
  // the ids of the cards in view (the others are kept cards out of view)
  out.inView = new Set();
  const card = (node, mode, inView) => {
    const id = node.id;
    if (inView) out.inView.add(id);
    if (keepOn) {
      // a kept card keeps its element while nothing of its own changed (in
      // view: its node object and level of detail are the current ones; out
      // of view a new object with the same place will do); what it shares
      // with the board catches up in idle moments (QLMCanvasCardKeep). Checked
      // field by field before anything is built: this runs for the whole
      // board on every render.
      const entry = keep.get(id);
      const p = entry && entry.el && (!inView || entry.mode === mode) ? entry.props : null;
      if (p && p.selected === sel.has(id) && p.draggingNode === !!(dragIds && dragIds.has(id))
        && p.sizing === (v.sizingId === id) && p.measuredH === keyedBy(v.measuredH, id)
        && p.busy === (keyedBy(derived.busyById, id) || EMPTY) && p.progress === (keyedBy(derived.progById, id) || EMPTY)
        && p.sourceBusy === (keyedBy(derived.srcBusyById, id) || EMPTY)
        && p.sourceProgress === (keyedBy(derived.srcProgById, id) || EMPTY)
        && p.connTarget === (v.connTarget && v.connTarget.nodeId === id ? v.connTarget : null)
        && (p.node === node || (!inView && K.sameOwnProps({ node: p.node }, { node })))
        && (node.type !== 'batch' || K.sameOwnProps({ node, batchSources: p.batchSources }, { node, batchSources: keyedBy(bsm, id) || EMPTY_LIST }))) {
        out.push(entry.el);
        return;
      }
    }
    const props = {
      key: id,
      node,
      selected: sel.has(id),
      dragging: !!(dragIds && dragIds.size),
      draggingNode: !!(dragIds && dragIds.has(id)),
      sizing: v.sizingId === id,
      lodLow: mode,
      measuredH: keyedBy(v.measuredH, id),
      busy: keyedBy(derived.busyById, id) || EMPTY,
      progress: keyedBy(derived.progById, id) || EMPTY,
      sourceBusy: keyedBy(derived.srcBusyById, id) || EMPTY,
      sourceProgress: keyedBy(derived.srcProgById, id) || EMPTY,
      ...shared,
      batchSources: node.type === 'batch' ? (keyedBy(bsm, id) || EMPTY_LIST) : undefined,
      connTarget: v.connTarget && v.connTarget.nodeId === id ? v.connTarget : null,
      onMeasure: a.onMeasure,
      onSelect: a.onSelect,
      onDelete: a.onDelete,
      onDuplicate: a.onDuplicate,
      onUpdate: a.onUpdate,
      onSnapshot: a.onSnapshot,
      onNotice: a.onNotice,
      onRun: a.onRun,
      onRunLayer: a.onRunLayer,
      onCancel: a.onCancel,
      onRunOut: a.onRunOut,
      onRunLlm: a.onRunLlm,
      taskCountOf: a.taskCountOf,
      onCopyRef: a.onCopyRef,
      onPreview: a.onPreview,
      onInPortDown: a.onInPortDown,
      onOutPortDown: a.onOutPortDown,
      onHeaderDown: a.onHeaderDown,
      onBodyDown: a.onBodyDown,
      onResizeStart: a.onResizeStart,
      onZoomTo: a.onZoomTo,
    };
    if (keepOn) {
      const el = React.createElement(MemoNodeCard, props);
      keep.set(id, { mode, props, el });
      out.push(el);
      return;
    }
    out.push(React.createElement(MemoNodeCard, props));
  };
  if (keepOn) K.planCards({ nodes, visible, modeOf, keep, keepOn }, card);
  else for (const n of nodes) if (n && visible(n)) card(n, modeOf(n), true);
  return out;
}

const QLMUINodeCard = {
  inject, NodeCard, paletteOf, borderColorOf, portsOf,
  get injected() { return !!deps; },
};

const QLMCanvasNodes = {
  buildNodeEls, sharedPropsOf, createRenderBody, renderBody, lodBody, MemoNodeCard, nodeDerivedOf, batchSourcesMapOf, EMPTY,
};

// The reduced bodies belong with the other bodies; the bodies module may
// arrive later and must keep this member when it publishes its own.
if (!g.QLMNodeBodies || typeof g.QLMNodeBodies !== 'object') g.QLMNodeBodies = {};
if (typeof g.QLMNodeBodies.lodBody !== 'function') g.QLMNodeBodies.lodBody = lodBody;
g.QLMUINodeCard = QLMUINodeCard;
g.QLMCanvasNodes = QLMCanvasNodes;
export { QLMUINodeCard, QLMCanvasNodes, NodeCard };
