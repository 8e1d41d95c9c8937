// The connect menu: a connection dragged from a port and dropped on empty
// canvas offers the node types that may sit at its other end; picking one
// creates that node at the drop point, wires it, records one undo entry and
// saves the board at once. A drop close to another node is taken as a missed
// aim at that node, not as a wish for a new one, and opens no menu.
//
// Global: QLMUIConnectMenu {isNearNode, buildOptions, pendingFromDrop,
// makeConnected, pick, ConnectMenu, menuBox, NEAR_NODE_TOLERANCE, MENU_W,
// ITEM_H, PROBE_ID}.
// Reads: QLMNodeTypes (NODE_TYPES, nodeWidth, nodeTypeH, nodeTypeIcon,
// cloneNodeDefaults, uid, isImageProducer), QLMCanvasGeometry.connectReasonOf,
// QLMUIIcons.I, React.

export const NEAR_NODE_TOLERANCE = 40;
export const MENU_W = 208;
export const ITEM_H = 44;
export const PROBE_ID = '__qlm_connect_probe__';

function g(name) { return globalThis[name]; }
function text(v) { return v == null ? '' : String(v); }
function fin(v) { return typeof v === 'number' && Number.isFinite(v); }
function types() { return g('QLMNodeTypes') || {}; }

function widthOf(node, helpers) {
  const fn = helpers.nodeWidth || types().nodeWidth;
  const w = typeof fn === 'function' ? Number(fn(node)) : NaN;
  return w > 0 ? w : 264;
}
function heightOf(node, helpers) {
  const measured = helpers.measuredH ? Number(helpers.measuredH[node.id]) : NaN;
  if (measured > 0) return measured;
  if (Number(node.h) > 0) return Number(node.h);
  const fn = helpers.nodeTypeH || types().nodeTypeH;
  const h = typeof fn === 'function' ? Number(fn(node.type)) : NaN;
  return h > 0 ? h : 220;
}

// isNearNode({x, y}, nodes, {excludeId, tolerance, measuredH, nodeWidth, nodeTypeH})
export function isNearNode(point, nodes, options = {}) {
  const x = point ? point.x : NaN;
  const y = point ? point.y : NaN;
  if (!fin(x) || !fin(y)) return true;
  const tol = fin(options.tolerance) ? options.tolerance : NEAR_NODE_TOLERANCE;
  for (const n of Array.isArray(nodes) ? nodes : []) {
    if (!n || n.id === options.excludeId) continue;
    const left = Number(n.x) || 0;
    const top = Number(n.y) || 0;
    const right = left + widthOf(n, options);
    const bottom = top + heightOf(n, options);
    const dx = x < left ? left - x : (x > right ? x - right : 0);
    const dy = y < top ? top - y : (y > bottom ? y - bottom : 0);
    if (Math.hypot(dx, dy) < tol) return true;
  }
  return false;
}

// buildOptions(direction "in"|"out", anchor node, {hiddenTypes, registry,
// connectReasonOf, isImageProducer, nodeTypeIcon}) → [{type, title, icon}]
export function buildOptions(direction, anchor, options = {}) {
  const T = types();
  const registry = options.registry || T.NODE_TYPES;
  const G = g('QLMCanvasGeometry');
  const reasonOf = options.connectReasonOf || (G && G.connectReasonOf);
  const producer = options.isImageProducer || (typeof T.isImageProducer === 'function' ? T.isImageProducer : undefined);
  const hidden = new Set(Array.isArray(options.hiddenTypes) ? options.hiddenTypes : []);
  const entries = registry instanceof Map ? [...registry.entries()] : Object.entries(registry || {});
  const out = [];
  for (const [type, entry] of entries) {
    if (!entry || entry.hidden === true || type === 'plugin' || type.startsWith('plugin:') || hidden.has(type)) continue;
    const probe = { id: PROBE_ID, type, x: 0, y: 0, data: {} };
    let reason;
    try {
      if (typeof reasonOf !== 'function') throw new Error('no rules');
      reason = direction === 'in' ? reasonOf(probe, anchor, false, producer) : reasonOf(anchor, probe, false, producer);
    } catch { reason = '校验失败'; }
    if (reason) continue;
    out.push({ type, title: text(entry.title) || type, icon: entry.icon == null ? null : entry.icon });
  }
  return out;
}

// pendingFromDrop({direction, fromId, toId, batchSrcId (or these in a
// `drag` record), clientX, clientY, viewport, rect (container), zoom
// (interface zoom), nodes, measuredH, hiddenTypes, …buildOptions options}) →
// pending connection or null
export function pendingFromDrop(input = {}) {
  const { clientX, clientY, viewport, nodes } = input;
  const drag = input.drag || (input.direction ? input : null);
  if (!drag || !viewport || !fin(clientX) || !fin(clientY)) return null;
  const zoom = fin(input.zoom) && input.zoom > 0 ? input.zoom : 1;
  const scale = fin(viewport.scale) && viewport.scale > 0 ? viewport.scale : 1;
  const rect = input.rect || { left: 0, top: 0 };
  const wx = ((clientX / zoom) - ((Number(rect.left) || 0) / zoom) - (Number(viewport.x) || 0)) / scale;
  const wy = ((clientY / zoom) - ((Number(rect.top) || 0) / zoom) - (Number(viewport.y) || 0)) / scale;
  const direction = drag.direction === 'in' ? 'in' : 'out';
  const anchorId = direction === 'in' ? drag.toId : drag.fromId;
  if (isNearNode({ x: wx, y: wy }, nodes, { excludeId: input.excludeId != null ? input.excludeId : anchorId, measuredH: input.measuredH, nodeWidth: input.nodeWidth, nodeTypeH: input.nodeTypeH })) return null;
  const anchor = (Array.isArray(nodes) ? nodes : []).find((n) => n && n.id === anchorId);
  if (!anchor) return null;
  return {
    direction,
    fromId: direction === 'out' ? drag.fromId : null,
    toId: direction === 'in' ? drag.toId : null,
    batchSrcId: drag.batchSrcId || null,
    wx, wy, sx: clientX / zoom, sy: clientY / zoom,
    options: buildOptions(direction, anchor, input),
  };
}

// makeConnected(pending, type, {nodes, edges, uid, cloneNodeDefaults}) →
// {node, edge, nodes, edges} or null.
export function makeConnected(pending, type, ctx = {}) {
  if (!pending || !type) return null;
  const T = types();
  const uid = ctx.uid || T.uid;
  const defaults = ctx.cloneNodeDefaults || T.cloneNodeDefaults;
  if (typeof uid !== 'function') return null;
  const anchorId = pending.direction === 'in' ? pending.toId : pending.fromId;
  const nodes = Array.isArray(ctx.nodes) ? ctx.nodes : [];
  if (!anchorId || !nodes.some((n) => n && n.id === anchorId)) return null;
  const node = {
    id: uid('n'), type, x: Math.round(Number(pending.wx) || 0), y: Math.round(Number(pending.wy) || 0),
    data: typeof defaults === 'function' ? defaults(type) || {} : {},
  };
  const edge = pending.direction === 'in'
    ? { id: uid('e'), from: node.id, to: anchorId }
    : { id: uid('e'), from: anchorId, to: node.id };
  if (pending.batchSrcId) edge.batchSrcId = pending.batchSrcId;
  return { node, edge, nodes: nodes.concat(node), edges: (Array.isArray(ctx.edges) ? ctx.edges : []).concat(edge) };
}

// pick(ctx {refs, commitCanvas, pushHistory, setSel, saveNow, uid,
// cloneNodeDefaults}, pending, type) → true when a node was made. The board
// is changed first and recorded after, so one undo step takes the new node
// and its wire away together.
export function pick(ctx = {}, pending, type) {
  const refs = ctx.refs || {};
  const made = makeConnected(pending, type, { nodes: refs.nodes, edges: refs.edges, uid: ctx.uid, cloneNodeDefaults: ctx.cloneNodeDefaults });
  if (!made) return false;
  if (typeof ctx.commitCanvas === 'function') ctx.commitCanvas(made.nodes, made.edges);
  if (typeof ctx.pushHistory === 'function') ctx.pushHistory();
  if (typeof ctx.setSel === 'function') ctx.setSel([made.node.id]);
  if (typeof ctx.saveNow === 'function') {
    try {
      const p = ctx.saveNow();
      if (p && typeof p.then === 'function') p.then(null, () => {});
    } catch { /* the saving code reports its own failure */ }
  }
  return true;
}

// Where the menu stands: the pointer kept inside the window.
export function menuBox(sx, sy, count, W, H) {
  const height = Math.min(H - 16, 48 + ITEM_H * Math.max(1, count));
  const left = Math.min(Math.max(8, sx), W - MENU_W - 8);
  const top = Math.min(Math.max(8, sy), H - height - 8);
  return { left: Math.max(8, left), top: Math.max(8, top), height, width: MENU_W };
}

function icon(name) {
  const U = g('QLMUIIcons');
  if (!name || !U || typeof U.I !== 'function') return null;
  try { return U.I(name); } catch { return null; }
}

// ConnectMenu({pending, onPick(type), onClose, width, height})
export function ConnectMenu({ pending, onPick, onClose, width, height }) {
  if (!pending) return null;
  const W = fin(width) ? width : window.innerWidth;
  const H = fin(height) ? height : window.innerHeight;
  const opts = Array.isArray(pending.options) ? pending.options : [];
  const box = menuBox(Number(pending.sx) || 0, Number(pending.sy) || 0, opts.length, W, H);
  const inDir = pending.direction === 'in';
  const close = () => { if (onClose) onClose(); };
  const keep = (e) => { e.stopPropagation(); };
  return (
    <div className="qlm-cmenu-mask" onPointerDown={(e) => { e.stopPropagation(); if (e.target === e.currentTarget) close(); }}
      onContextMenu={(e) => { e.preventDefault(); e.stopPropagation(); close(); }} onWheel={keep}>
      <div className="qlm-cmenu" role="menu" style={{ left: box.left + 'px', top: box.top + 'px', width: box.width + 'px', maxHeight: box.height + 'px' }}
        onPointerDown={keep} onMouseDown={keep} onWheel={keep}
        onContextMenu={(e) => { e.preventDefault(); e.stopPropagation(); }}>
        <div className="qlm-cmenu-title">{inDir ? '为它添加来源' : '引用该节点生成'}</div>
        <div className="qlm-cmenu-list">
          {opts.length ? opts.map((o) => (
            <button type="button" role="menuitem" key={o.type} className="qlm-cmenu-item" data-type={o.type} title={o.title}
              onClick={() => { if (onPick) onPick(o.type); }}>
              <span className="qlm-cmenu-icon">{icon(o.icon)}</span>
              <span className="qlm-cmenu-label">{o.title}</span>
            </button>
          )) : <div className="qlm-cmenu-empty">{inDir ? '没有可作为来源的节点类型' : '没有可连接的节点类型'}</div>}
        </div>
      </div>
    </div>
  );
}

const QLMUIConnectMenu = Object.freeze({
  isNearNode, buildOptions, pendingFromDrop, makeConnected, pick, ConnectMenu, menuBox,
  NEAR_NODE_TOLERANCE, MENU_W, ITEM_H, PROBE_ID,
});
globalThis.QLMUIConnectMenu = QLMUIConnectMenu;
export { QLMUIConnectMenu };
