// A stand-in main screen for canvas tests: it holds the board, the
// selection, the viewport and the tool in component state, mirrors them into
// a live record, commits through a small facade and counts commits, history
// entries and saves. Mounts the real BoardCanvas in jsdom.
import { act } from 'react';
import '../runtime/frames.js';
import '../nodes/node-types.js';
import '../nodes/text-flow.js';
import '../canvas/geometry.js';
import '../canvas/card-keep.js';
import '../canvas/canvas-ops.js';
import '../settings/config-model.js';
import '../shell/icons.js';
import '../canvas/canvas-grid.js';
import '../canvas/edge-canvas.jsx';
import '../canvas/plain-cards.jsx';
import '../canvas/canvas-view.jsx';
import '../nodes/node-card.jsx';
import '../canvas/canvas-pointer.js';
import '../canvas/board-canvas.jsx';
import '../canvas/canvas-boot.js';

const h = React.createElement;

// The card and the canvas view get their start-up records as the page does.
for (const name of ['QLMUICanvasView', 'QLMUINodeCard']) {
  globalThis[name].inject(globalThis.QLMBootHooks.injectDeps(name, {}));
}

// A frame batcher that runs at once: tests need no animation frames.
export const syncBatcher = () => { const f = (job) => job(); f.cancel = () => {}; return f; };

// A 2D context that records what is drawn (jsdom has none).
export function fakeContext() {
  const calls = [];
  const ctx = {
    calls,
    strokes: [],
    setTransform: (...a) => calls.push(['setTransform', ...a]),
    clearRect: () => {},
    beginPath: () => { ctx.path = []; },
    moveTo: (x, y) => ctx.path.push(['M', x, y]),
    bezierCurveTo: (...a) => ctx.path.push(['C', ...a]),
    setLineDash: (d) => { ctx.dash = d; },
    stroke: () => ctx.strokes.push({ style: ctx.strokeStyle, width: ctx.lineWidth, dash: ctx.dash, path: ctx.path }),
    fillRect: () => {},
    strokeRect: () => {},
    rect: (...a) => ctx.path.push(['R', ...a]),
    arc: () => {},
    fills: [],
    fill: () => ctx.fills.push({ style: ctx.fillStyle, path: ctx.path }),
  };
  return ctx;
}

export function installCanvasStub() {
  const proto = globalThis.HTMLCanvasElement && globalThis.HTMLCanvasElement.prototype;
  if (!proto) return () => {};
  const old = proto.getContext;
  const oldUrl = proto.toDataURL;
  proto.getContext = function getContext() { if (!this.__ctx) this.__ctx = fakeContext(); return this.__ctx; };
  proto.toDataURL = function toDataURL() { return 'data:image/png;base64,' + this.width + 'x' + this.height; };
  return () => { proto.getContext = old; proto.toDataURL = oldUrl; };
}

export function node(id, type, x, y, extra = {}) {
  const T = globalThis.QLMNodeTypes;
  return { id, type, x, y, ...(type === 'gen' ? { w: 480 } : {}), ...extra, data: { ...(T ? T.cloneNodeDefaults(type) : {}), ...(extra.data || {}) } };
}

// mountCanvas({nodes, edges, groups, viewport, config, props, board}) →
// handle (board: the id of the board shown, as the main screen records it).
export function mountCanvas({ nodes = [], edges = [], groups = [], viewport = { x: 0, y: 0, scale: 1 }, config = {}, props = {}, board } = {}) {
  const counts = { commits: 0, pushes: 0, saves: 0, debounced: 0 };
  const saves = [];
  const refs = { nodes, edges, groups, viewport, measuredH: {} };
  if (board) refs.historyWsId = board;
  const handle = { refs, counts, saves, state: null };
  function Screen() {
    const R = React;
    const [g, setG] = R.useState({ nodes, edges, groups });
    const [sel, setSel] = R.useState([]);
    const [selEdge, setSelEdge] = R.useState(null);
    const [vp, setVp] = R.useState(viewport);
    const [tool, setTool] = R.useState('select');
    const [, setTick] = R.useState(0);
    refs.viewport = vp;
    const replace = (n, e, gr, opts = {}) => {
      const next = { nodes: n === undefined ? refs.nodes : n, edges: e === undefined ? refs.edges : e, groups: gr === undefined ? refs.groups : gr };
      refs.nodes = next.nodes; refs.edges = next.edges; refs.groups = next.groups;
      setG(next);
      counts.commits += 1;
      if (opts.persist !== false) counts.debounced += 1;
      return next;
    };
    const store = {
      snapshot: () => ({ nodes: refs.nodes, edges: refs.edges, groups: refs.groups }),
      replace,
      updateNodes: (l, o) => replace(typeof l === 'function' ? l(refs.nodes) : l, undefined, undefined, o),
      updateEdges: (l, o) => replace(undefined, typeof l === 'function' ? l(refs.edges) : l, undefined, o),
    };
    handle.state = { sel, selEdge, viewport: vp, tool, graph: g };
    handle.setViewport = setVp;
    handle.setSel = setSel;
    handle.commit = (n, e, gr) => replace(n, e, gr);
    return h(globalThis.QLMBoardCanvas.BoardCanvas, {
      refs, store, nodes: g.nodes, edges: g.edges, groups: g.groups, viewport: vp, setViewport: setVp,
      sel, setSel, selEdge, setSelEdge, tool, setTool, config, loaded: true, setTick,
      canvasSize: { w: 1000, h: 800 },
      commitCanvas: (n, e, gr) => replace(n, e, gr),
      pushHistory: () => { counts.pushes += 1; },
      pushHistoryDebounced: () => { counts.debounced += 0; },
      saveNow: (graph) => { counts.saves += 1; saves.push(graph || null); return Promise.resolve(true); },
      deleteEdge: (id) => replace(undefined, refs.edges.filter((x) => x.id !== id)),
      deleteNodes: (ids) => replace(refs.nodes.filter((x) => !ids.includes(x.id))),
      ...props,
    });
  }
  const host = document.createElement('div');
  host.style.width = '1000px';
  host.style.height = '800px';
  document.body.appendChild(host);
  const root = globalThis.ReactDOM.createRoot(host);
  act(() => { root.render(h(Screen)); });
  handle.host = host;
  handle.canvas = () => host.querySelector('.qlm-canvas');
  handle.shield = () => host.querySelector('.qlm-gesture-shield');
  handle.card = (id) => host.querySelector('[data-node-id="' + id + '"]');
  handle.unmount = () => { act(() => root.unmount()); host.remove(); };
  // the task after the next painted frame (what waits for a board's first
  // frame, its edges' hit paths, has run)
  handle.painted = () => act(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  return handle;
}

// Pointer events with coordinates (jsdom's MouseEvent carries them).
export function pointer(target, type, { x = 0, y = 0, button = 0, ...rest } = {}) {
  const Ctor = typeof globalThis.PointerEvent === 'function' ? globalThis.PointerEvent : MouseEvent;
  const ev = new Ctor(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button, pointerId: 1, ...rest });
  act(() => { target.dispatchEvent(ev); });
  return ev;
}

export function key(keyName, opts = {}, target = window) {
  const ev = new KeyboardEvent(opts.type || 'keydown', { key: keyName, bubbles: true, cancelable: true, ...opts });
  act(() => { target.dispatchEvent(ev); });
  return ev;
}

// Where a canvas's layers put the board: the world's own offset and zoom
// (world), the pan layer's shift (layer), and the view they make together on
// screen (view); the hit paths' offset (hits) and the edge canvas's shift
// with the view it was painted for (edges).
export function placedView(root) {
  const nums = (t) => (String(t || '').match(/-?[\d.]+(?:e-?\d+)?/g) || []).map(Number);
  const [wx = 0, wy = 0, ws = 1] = nums(root.querySelector('.qlm-world').style.transform);
  const [lx = 0, ly = 0] = nums(root.querySelector('.qlm-pan-layer').style.transform);
  const g = root.querySelector('.qlm-edge-world');
  const [hx = 0, hy = 0, hs = 1] = nums(g && g.getAttribute('transform'));
  const cv = root.querySelector('.qlm-edge-canvas');
  const [ex = 0, ey = 0] = nums(cv && cv.style.transform);
  const E = globalThis.QLMCanvasEdges;
  const painted = cv && E && typeof E.paintedViewOf === 'function' ? E.paintedViewOf(cv) : null;
  return {
    world: { x: wx, y: wy, scale: ws }, layer: { x: lx, y: ly }, view: { x: wx + lx, y: wy + ly, scale: ws },
    hits: { x: hx, y: hy, scale: hs }, edges: painted ? { x: painted.x + ex, y: painted.y + ey, scale: painted.scale } : null,
  };
}
