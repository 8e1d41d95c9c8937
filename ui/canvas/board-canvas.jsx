// The board's canvas element: grid, selection box, edge canvas, the vector
// layer of edge hit paths, the world layer with group frames and node cards,
// the bottom toolbar, the minimap and the image preview. It owns what only
// the canvas needs (the wire being drawn, its target, the hovered edge, the
// preview), applies the viewport to its layers directly (a pan or a wheel
// zoom moves them without a render), chooses the level of detail and leaves
// off-screen cards out, and runs the pointer controller.
//
// Globals: QLMBoardCanvas {BoardCanvas, CanvasView, createViewportApplier,
// wirePathOf}; QLMUICanvasView.CanvasView (the main screen's entry).
// Reads at call time: QLMCanvasGeometry, QLMCanvasGrid, QLMCanvasEdges,
// QLMCanvasNodes, QLMCanvasPointer, QLMUICanvasView, QLMNodeTypes,
// QLMCanvasText, QLMStorageKeyAccess, QLMUIConnectMenu (the menu offered when a
// wire ends on empty canvas, drawn here unless the main screen draws it).
//
// The main screen renders <BoardCanvas {...values}/>; values (all read when
// used): refs, store, commitCanvas, nodes, edges, groups, viewport,
// setViewport, sel, setSel, selEdge, setSelEdge, tool, setTool, config,
// busy, progress, nodeDerived, batchSourcesMap, thumbRev, typesRev, loaded,
// hidden, canvasSize, setCanvasSize, pushHistory, pushHistoryDebounced, undo,
// redo, saveNow, updateNode, deleteNodes, duplicateNodes, deleteEdge,
// nodeOnMeasure, setNotice, showToast, card actions (onRun, onRunLayer,
// onCancel, onRunOut, onRunLlm, taskCountOf, onCopyRef), view and node
// commands of later screens (addNode, addPluginNode, pluginVariants, fitView,
// fitSelection, refineSelection, zoomToNode, toggleEnabled, makeGroup,
// ungroup, groupOf, cutNodes, pasteCopiedNodes, exportCanvas, setHelpOpen,
// openRename, openExpandEdit, setCtxMenu, setConnMenu, connMenu, ctxMenu,
// maskOpen, privateTools, generationConcurrency), and the slots
// renderFrames(api) (inside the world, under the cards) and
// renderOverlay(api) (over the canvas). It sets refs.endGestures (ends a
// gesture in progress) and refs.setPreview (opens the image preview).

const g = globalThis;
const EMPTY_LIST = Object.freeze([]);
const UNDO_KEYS = ['model', 'provider', 'keyGroup', 'size', 'custom', 'customSize', 'quality', 'align16', 'variants',
  'instruction', 'text', 'bg'];

function num(v, fallback = 0) {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

function safe(f, ...args) {
  if (typeof f !== 'function') return undefined;
  try { return f(...args); } catch (e) {
    try { console.warn('[qlm][canvas]', e); } catch { /* no console */ }
    return undefined;
  }
}

function rawFlag(key) {
  try {
    const A = g.QLMStorageKeyAccess;
    const v = A && typeof A.pageGetItem === 'function' ? A.pageGetItem(key) : (g.localStorage ? g.localStorage.getItem(key) : null);
    return v === 'true' || v === '1';
  } catch { return false; }
}

function windowSize() {
  try { return { w: window.innerWidth || 0, h: window.innerHeight || 0 }; } catch { return { w: 0, h: 0 }; }
}

function geometryInstance() {
  const G = g.QLMCanvasGeometry;
  const T = g.QLMNodeTypes;
  const X = g.QLMCanvasText;
  return G.create({
    nodeTypeH: T.nodeTypeH, nodeWidth: T.nodeWidth, isBatchSrc: X.isBatchSrc,
    batchPortTop: X.batchPortTop, compareCanvasTextOrder: X.compareCanvasTextOrder,
  });
}

// The wire being drawn, in world coordinates: from the start node's output
// port (or the port the press began on) to the pointer; a reverse wire from
// the pointer to the start node's input port.
export function wirePathOf(conn, startNode, from, geo, measured) {
  if (!conn || !startNode) return '';
  const E = g.QLMCanvasEdges;
  const wp = E && E.wirePath;
  if (typeof wp !== 'function') return '';
  if (conn.reverse) {
    const p = geo.inPortWorld(startNode, measured);
    return wp(conn.x, conn.y, p.x, p.y);
  }
  const s = from && from.portPos ? from.portPos : geo.outPortWorld(startNode, measured);
  return wp(s.x, s.y, conn.x, conn.y);
}

// Viewport application for one canvas: the world, the grid and the edge hit
// layer move at once; the edge canvas is shifted by the distance panned
// while a pan runs (repainted when it ends), else repainted.
export function createViewportApplier(get) {
  return function applyViewportDom(x, y, scale) {
    const { canvasEl, svgEl, refs, gridOpts } = get();
    const G = g.QLMCanvasGeometry;
    if (!canvasEl || !G) return;
    G.applyViewportDom(canvasEl, svgEl, x, y, scale, gridOpts);
    const edgeCanvas = canvasEl.querySelector('.qlm-edge-canvas');
    const pan = refs && refs.pan;
    if (pan && !rawFlag('qlm_pan_edges_redraw')) {
      if (edgeCanvas) edgeCanvas.style.transform = 'translate(' + (x - pan.vx) + 'px, ' + (y - pan.vy) + 'px)';
      return;
    }
    if (edgeCanvas && edgeCanvas.style.transform) edgeCanvas.style.transform = '';
    if (refs && typeof refs.edgeCanvasDraw === 'function') refs.edgeCanvasDraw(x, y, scale);
  };
}

function sameEdgeProps(a, b) {
  for (const k of Object.keys(a)) if (a[k] !== b[k]) return false;
  return Object.keys(a).length === Object.keys(b).length;
}

let MemoEdgeCanvas = null;
function edgeCanvasComponent() {
  if (!MemoEdgeCanvas) {
    const E = g.QLMCanvasEdges;
    MemoEdgeCanvas = React.memo(E.EdgeCanvas, sameEdgeProps);
  }
  return MemoEdgeCanvas;
}

function BoardCanvas(props) {
  const R = React;
  const G = g.QLMCanvasGeometry;
  const N = g.QLMCanvasNodes;
  const P = g.QLMCanvasPointer;
  const View = g.QLMUICanvasView;
  const T = g.QLMNodeTypes;
  const live = R.useRef(props);
  live.current = props;
  const fallbackRefs = R.useRef(null);
  if (!props.refs && !fallbackRefs.current) fallbackRefs.current = {};
  const refs = props.refs || fallbackRefs.current;
  if (!refs.measuredH) refs.measuredH = {};
  if (!refs.edgePathCache) refs.edgePathCache = new Map();
  const geoRef = R.useRef(null);
  if (!geoRef.current) geoRef.current = geometryInstance();
  const geo = geoRef.current;
  const canvasRef = R.useRef(null);
  const svgRef = R.useRef(null);
  const boxRef = R.useRef(null);

  const [, setTickState] = R.useState(0);
  const setTick = R.useCallback((f) => setTickState((t) => (typeof f === 'function' ? f(t) : t + 1)), []);
  const [conn, setConn] = R.useState(null);
  const [connTarget, setConnTargetState] = R.useState(null);
  const [edgeHover, setEdgeHover] = R.useState(null);
  const [hoverEdgeId, setHoverEdgeId] = R.useState(null);
  const [preview, setPreview] = R.useState(null);
  const [ownConnMenu, setOwnConnMenu] = R.useState(null);
  const connMenu = props.setConnMenu ? props.connMenu : ownConnMenu;
  const setConnMenu = props.setConnMenu || setOwnConnMenu;
  refs.connMenu = connMenu; // the paste reads it: no paste onto the board behind the open menu
  const [ownSize, setOwnSize] = R.useState({ w: 0, h: 0 });
  const [measuredRev, setMeasuredRev] = R.useState(0);
  // Until the element has been measured, the window's size stands in: an
  // unknown size would leave every card of a large board unculled.
  const given = props.canvasSize && props.canvasSize.w ? props.canvasSize : null;
  const canvasSize = given || (ownSize.w ? ownSize : windowSize());

  const nodes = Array.isArray(props.nodes) ? props.nodes : EMPTY_LIST;
  const edges = Array.isArray(props.edges) ? props.edges : EMPTY_LIST;
  const groups = Array.isArray(props.groups) ? props.groups : EMPTY_LIST;
  const viewport = props.viewport || { x: 40, y: 30, scale: 1 };
  const sel = Array.isArray(props.sel) ? props.sel : EMPTY_LIST;

  // Mirrors read by handlers and timers between renders.
  const nodeMap = R.useMemo(() => new Map(nodes.map((n) => [n.id, n])), [nodes]);
  const graph = R.useMemo(() => {
    const incomingByNode = new Map();
    for (const e of edges) {
      if (!e) continue;
      let l = incomingByNode.get(e.to);
      if (!l) { l = []; incomingByNode.set(e.to, l); }
      l.push(e);
    }
    return { incomingByNode, byId: nodeMap, edges, nodes };
  }, [nodes, edges, nodeMap]);
  // The main screen keeps refs' lists itself (its facade sets them at the
  // moment of a commit); a canvas without one mirrors its props.
  if (!props.refs) { refs.nodes = nodes; refs.edges = edges; refs.groups = groups; refs.viewport = viewport; }
  refs.nodeMap = nodeMap;
  refs.connTarget = connTarget;
  const measured = refs.measuredH;

  const hOf = R.useCallback((n) => geo.hOf(n, refs.measuredH), [geo]);
  const computeEdgePath = R.useCallback((edge) => {
    const r = refs;
    return geo.computeEdgePath(edge, r.graphIndex || graph, r.nodeMap, r.measuredH, r.edgePathCache);
  }, [geo]);
  refs.graphIndex = graph;

  // ------------------------------------------------------------ grid and viewport
  const readGrid = () => {
    const Grid = g.QLMCanvasGrid;
    refs.gridOpts = Grid && typeof Grid.gridOptionsOf === 'function' ? Grid.gridOptionsOf() : undefined;
  };
  if (!refs.gridOpts) readGrid();
  const applyViewportDom = R.useMemo(() => createViewportApplier(() => ({
    canvasEl: canvasRef.current, svgEl: svgRef.current, refs, gridOpts: refs.gridOpts,
  })), []);
  refs.applyViewportDom = applyViewportDom;

  R.useLayoutEffect(() => {
    if (refs.pan) return;
    const v = refs.viewportLive || viewport;
    applyViewportDom(num(v.x), num(v.y), num(v.scale, 1));
  }, [viewport.x, viewport.y, viewport.scale]);

  R.useEffect(() => {
    const again = () => {
      readGrid();
      const v = refs.viewportLive || live.current.viewport || viewport;
      applyViewportDom(num(v.x), num(v.y), num(v.scale, 1));
    };
    let mo = null;
    if (typeof MutationObserver === 'function') {
      mo = new MutationObserver(again);
      mo.observe(document.documentElement, { attributes: true, attributeFilter: ['class', 'style', 'data-qlm-grid'] });
    }
    window.addEventListener('qlm:appearance', again);
    return () => { if (mo) mo.disconnect(); window.removeEventListener('qlm:appearance', again); };
  }, []);

  // ------------------------------------------------------------ canvas size
  R.useLayoutEffect(() => {
    const el = canvasRef.current;
    if (!el) return undefined;
    const report = () => {
      const w = el.clientWidth; const h = el.clientHeight;
      if (!w) return;
      const cur = refs.canvasSizeSeen || {};
      if (cur.w === w && cur.h === h) return;
      refs.canvasSizeSeen = { w, h };
      setOwnSize({ w, h });
      if (typeof live.current.setCanvasSize === 'function') live.current.setCanvasSize({ w, h });
    };
    report();
    if (typeof ResizeObserver === 'function') {
      const ro = new ResizeObserver(report);
      ro.observe(el);
      return () => ro.disconnect();
    }
    window.addEventListener('resize', report);
    return () => window.removeEventListener('resize', report);
  }, []);

  // ------------------------------------------------------------ box and wire
  const setBoxSel = R.useCallback((rect) => {
    const el = boxRef.current;
    if (!el) return;
    if (!rect) { el.style.display = 'none'; return; }
    el.style.display = 'block';
    el.style.transform = 'translate(' + rect.x + 'px, ' + rect.y + 'px)';
    el.style.width = rect.w + 'px';
    el.style.height = rect.h + 'px';
  }, []);
  const setConnTarget = R.useCallback((t) => { refs.connTarget = t; setConnTargetState(t); }, []);

  // ------------------------------------------------------------ group frames
  const groupMembersOf = R.useCallback((groupId) => {
    const gr = (refs.groups || []).find((x) => x && x.id === groupId);
    if (!gr || !Array.isArray(gr.memberIds)) return [];
    return gr.memberIds.map((id) => refs.nodeMap.get(id)).filter(Boolean);
  }, []);
  const applyGroupBoxVisual = R.useCallback((groupId, pad) => {
    const el = canvasRef.current && canvasRef.current.querySelector('.qlm-group[data-group-id="' + String(groupId).replace(/["\\]/g, '\\$&') + '"]');
    if (!el) return;
    const gr = (refs.groups || []).find((x) => x && x.id === groupId);
    const box = geo.groupBoxOf(groupMembersOf(groupId), (n) => geo.hOf(n, refs.measuredH), pad || (gr && gr.pad) || null);
    if (!box) return;
    el.style.left = box.x + 'px';
    el.style.top = box.y + 'px';
    el.style.width = box.w + 'px';
    el.style.height = box.h + 'px';
  }, [geo]);

  // ------------------------------------------------------------ card actions
  const updateNodeFallback = R.useCallback((id, patch) => {
    const p = live.current;
    if (!patch || typeof patch !== 'object') return;
    const list = (refs.nodes || []).map((n) => (n && n.id === id ? { ...n, data: { ...(n.data || {}), ...patch } } : n));
    if (typeof p.commitCanvas === 'function') p.commitCanvas(list);
    else if (p.store && typeof p.store.updateNodes === 'function') p.store.updateNodes(list);
    if (Object.keys(patch).some((k) => UNDO_KEYS.includes(k))) safe(p.pushHistoryDebounced);
  }, []);

  const onMeasure = R.useCallback((id, h) => {
    const p = live.current;
    if (typeof p.nodeOnMeasure === 'function') {
      // The main screen keeps the heights; the edges are painted anew when
      // one it kept changed.
      const before = refs.measuredH ? refs.measuredH[id] : undefined;
      p.nodeOnMeasure(id, h);
      if (refs.measuredH && refs.measuredH[id] !== before) setMeasuredRev((x) => x + 1);
      return;
    }
    const m = refs.measuredH;
    const old = m[id];
    if (num(old) > 0 && Math.abs(old - h) < 2) return;
    m[id] = h;
    setMeasuredRev((x) => x + 1);
  }, []);

  const pointerValues = {
    ...props,
    refs, hOf, canvasRef, canvasEl: canvasRef.current, sel, setTick, setBoxSel, applyViewportDom, applyGroupBoxVisual,
    groupMembersOf, computeEdgePath, setConn, setConnTarget, setEdgeHover, canvasSize,
    setSel: props.setSel, setSelEdge: props.setSelEdge, connMenu, setConnMenu,
    canConnect: (a, b) => !G.connectReasonIn(refs.graphIndex || graph, a, b, T.isImageProducer),
    connectReason: (a, b) => G.connectReasonIn(refs.graphIndex || graph, a, b, T.isImageProducer),
    inPortWorld: (n) => geo.inPortWorld(n, refs.measuredH),
    edgeEndpoints: (e) => geo.edgeEndpoints(e, refs.nodeMap, refs.measuredH),
    distToSeg: G.distToSeg,
    updateNode: props.updateNode || updateNodeFallback,
  };
  const pointer = P.useCanvasPointer(pointerValues);
  // what the screen calls to end a gesture in progress (an import that
  // replaces the board, a drop)
  refs.endGestures = pointer.restoreGesture;

  const actions = R.useRef(null);
  if (!actions.current) {
    const call = (name, ...a) => safe(live.current[name], ...a);
    actions.current = {
      onMeasure,
      onSelect: (id) => pointer.selectOnly(id),
      onDelete: (id) => call('deleteNodes', [id]),
      onDuplicate: (id) => call('duplicateNodes', [id]),
      onUpdate: (id, patch) => (live.current.updateNode || updateNodeFallback)(id, patch),
      onSnapshot: () => call('pushHistory'),
      onNotice: (text, kind) => {
        const p = live.current;
        if (typeof p.setNotice === 'function') p.setNotice({ text, type: kind === 'ok' ? 'ok' : 'err' });
        else if (typeof p.showToast === 'function') p.showToast(text, kind === 'ok' ? 'ok' : 'err');
      },
      onRun: (...a) => call('onRun', ...a),
      onRunLayer: (...a) => call('onRunLayer', ...a),
      onCancel: (...a) => call('onCancel', ...a),
      onRunOut: (...a) => call('onRunOut', ...a),
      onRunLlm: (...a) => call('onRunLlm', ...a),
      taskCountOf: (...a) => call('taskCountOf', ...a),
      onCopyRef: (...a) => call('onCopyRef', ...a),
      onPreview: (src, list, idx) => setPreview({ src, list, idx }),
      onInPortDown: (e, id) => pointer.inPortDown(e, id),
      onOutPortDown: (e, id, batchSrcId) => pointer.outPortDown(e, id, batchSrcId),
      onHeaderDown: (e, id) => pointer.headerDown(e, id),
      onBodyDown: (e, id) => pointer.bodyDown(e, id),
      onResizeStart: (e, id) => pointer.resizeStart(e, id),
      onZoomTo: (id) => call('zoomToNode', id),
    };
  }
  refs.setPreview = actions.current.onPreview;

  // ------------------------------------------------------------ cards
  const lodOn = !(props.config && props.config.canvas && props.config.canvas.lodLowZoom === false);
  refs.lodPlain = G.nextPlainMode(!!refs.lodPlain, num(viewport.scale, 1));
  const lodViewport = lodOn ? G.lodViewportOf(viewport, refs.lodPlain) : null;
  const rects = G.cullRectsOf(canvasSize, viewport);
  const dragIds = refs.drag && refs.drag.start ? new Set(refs.drag.start.keys()) : null;
  const panAll = !!refs.pan && !!refs.panAll;
  const derived = R.useMemo(() => props.nodeDerived || N.nodeDerivedOf(props.busy, props.progress, edges),
    [props.nodeDerived, props.busy, props.progress, edges]);
  const bsm = R.useMemo(() => props.batchSourcesMap || N.batchSourcesMapOf(nodes, edges), [props.batchSourcesMap, nodes, edges]);
  const cards = N.buildNodeEls({
    nodes, edges, sel, measuredH: measured, lodViewport,
    cull: rects ? { rects, drag: refs.drag, resize: refs.resize, pan: panAll } : null,
    widthOf: T.nodeWidth, heightOf: hOf, nodeDerived: derived, batchSourcesMap: bsm,
    config: props.config, connTarget, thumbRev: props.thumbRev, typesRev: props.typesRev,
    zooming: !!refs.zooming, dragIds, sizingId: refs.resize ? refs.resize.nodeId : null,
    generationConcurrency: props.generationConcurrency, actions: actions.current,
  });
  const shown = new Set();
  for (const c of cards) shown.add(c.key);

  // ------------------------------------------------------------ edges
  const focusNodeId = sel.length === 1 ? sel[0] : null;
  const tempD = conn ? wirePathOf(conn, nodeMap.get(conn.from), refs.connFrom, geo, measured) : '';
  const onEdgeReady = R.useCallback((repaint) => { refs.edgeCanvasDraw = repaint; }, []);
  const onEdgeHover = R.useCallback((id) => setHoverEdgeId(id), []);
  const onEdgeSelect = R.useCallback((id) => {
    safe(live.current.setSelEdge, id);
    safe(live.current.setSel, []);
  }, []);
  const onEdgeDelete = R.useCallback((id) => safe(live.current.deleteEdge, id), []);
  const EdgeCanvas = edgeCanvasComponent();
  const EdgePath = View.EdgePath;
  const edgePaths = [];
  for (const e of edges) {
    if (!e || !(shown.has(e.from) || shown.has(e.to))) continue;
    const src = nodeMap.get(e.from); const dst = nodeMap.get(e.to);
    if (!src || !dst) continue;
    edgePaths.push(
      <EdgePath key={e.id} ed={e} src={src} dst={dst} sh={hOf(src)} th={hOf(dst)} graph={graph} nodeMap={nodeMap}
        measuredH={measured} pathCache={refs.edgePathCache} focusNodeId={focusNodeId} selEdge={props.selEdge}
        edgeHover={edgeHover} visual={false} onHover={onEdgeHover} onSelect={onEdgeSelect} onDelete={onEdgeDelete} />,
    );
  }

  // ------------------------------------------------------------ the canvas element's own presses
  const onPointerDown = (e) => {
    if (e.button !== 1 && e.target && typeof e.target.closest === 'function'
      && e.target.closest('.qlm-node, .qlm-toolbar, .qlm-minimap, .qlm-group, .qlm-floatbar, .qlm-imgpreview, [data-edge-id]')) return;
    pointer.canvasDown(e);
  };
  const onContextMenu = (e) => {
    e.preventDefault();
    const p = live.current;
    const card = e.target && typeof e.target.closest === 'function' ? e.target.closest('[data-node-id]') : null;
    const targetId = card ? card.getAttribute('data-node-id') : null;
    const rect = canvasRef.current.getBoundingClientRect();
    const w = G.clientToWorld(e.clientX, e.clientY, rect, refs.viewportLive || refs.viewport);
    if (targetId && !sel.includes(targetId)) safe(p.setSel, [targetId]);
    safe(p.setCtxMenu, { x: e.clientX, y: e.clientY, wx: w.x, wy: w.y, targetId });
  };

  const zoomBy = (dir) => safe(props.setViewport, G.zoomStep(refs.viewportLive || viewport, dir, canvasSize.w, canvasSize.h));
  const onJump = (wx, wy) => {
    const s = num((refs.viewportLive || viewport).scale, 1);
    const W = canvasSize.w || 800; const H = canvasSize.h || 600;
    safe(props.setViewport, { x: W / 2 - wx * s, y: H / 2 - wy * s, scale: s });
  };
  const onTool = (t) => {
    if (refs.pan) pointer.restoreGesture();
    safe(props.setTool, t);
  };

  const cls = ['qlm-canvas'];
  if (props.hidden) cls.push('qlm-canvas-hidden');
  if (conn) cls.push('qlm-connecting');
  if (dragIds && dragIds.size) cls.push('qlm-dragging');
  if (props.tool === 'pan') cls.push('qlm-tool-pan');
  const api = { refs, pointer, applyGroupBoxVisual, groupMembersOf, hOf, geo, viewport, canvasSize, shown };
  const previewState = preview;
  const closePreview = () => setPreview(null);
  const layerProps = G.edgeLayerProps(canvasSize);
  const CM = g.QLMUIConnectMenu;

  return (
    <div ref={canvasRef} className={cls.join(' ')} onPointerDown={onPointerDown} onContextMenu={onContextMenu}
      onMouseDown={(e) => { if (e.button === 1) e.preventDefault(); }}>
      <div className="qlm-grid" />
      <div ref={boxRef} className="qlm-boxsel" style={{ display: 'none' }} />
      <EdgeCanvas edges={edges} graph={graph} nodeMap={nodeMap} measuredH={measured} measuredRev={measuredRev}
        pathCache={refs.edgePathCache} computeEdgePath={geo.computeEdgePath} viewport={viewport} selEdge={props.selEdge}
        focusNodeId={focusNodeId} edgeHover={edgeHover} hoverEdgeId={hoverEdgeId} tempD={tempD} connTarget={connTarget}
        onReady={onEdgeReady} />
      <svg ref={svgRef} className="qlm-edges" width={layerProps.width} height={layerProps.height} viewBox={layerProps.viewBox} style={layerProps.style}>
        <g className="qlm-edge-world">{edgePaths}</g>
      </svg>
      <div className="qlm-world">
        {typeof props.renderFrames === 'function' ? props.renderFrames(api) : null}
        {cards}
      </div>
      {typeof props.renderOverlay === 'function' ? props.renderOverlay(api) : null}
      <div className="qlm-toolbar-wrap">
        <View.ToolbarBottom onAdd={props.addNode} onAddPlugin={props.addPluginNode} pluginVariants={props.pluginVariants}
          onFitView={props.fitView} onZoom={zoomBy} tool={props.tool} onTool={onTool} />
      </div>
      {props.loaded !== false && nodes.length ? (
        <View.Minimap nodes={nodes} viewport={viewport} canvasSize={canvasSize} measuredH={measured} onJump={onJump} />
      ) : null}
      {!props.setConnMenu && connMenu && CM && typeof CM.ConnectMenu === 'function' ? (
        <CM.ConnectMenu pending={connMenu} onClose={() => setOwnConnMenu(null)} onPick={(type) => {
          setOwnConnMenu(null);
          const p = live.current;
          CM.pick({ refs, commitCanvas: p.commitCanvas, pushHistory: p.pushHistory, setSel: p.setSel, saveNow: p.saveNow, uid: T.uid, cloneNodeDefaults: T.cloneNodeDefaults }, connMenu, type);
        }} />
      ) : null}
      {previewState && (previewState.src || (previewState.list && previewState.list.length)) ? (
        <View.ImagePreview list={previewState.list} src={previewState.src} idx={previewState.idx} onClose={closePreview}
          onFlash={(text) => actions.current.onNotice(text, /^复制失败/.test(text) ? 'err' : 'ok')} />
      ) : null}
    </div>
  );
}

// The canvas as the main screen draws it: its app record (live record,
// facade, saving, history, runs, node operations) and its view state become
// the canvas's values. Every action is looked up on the app record when used.
function cardActionsOf(app) {
  const call = (name) => (...a) => (typeof app[name] === 'function' ? app[name](...a) : undefined);
  return {
    onRun: (id, taskId) => call('runNode')(id, taskId),
    onRunLayer: call('runLayerNode'),
    onRunLlm: call('runLLM'),
    onCancel: call('cancelRun'),
    onRunOut: call('runOut'),
    onCopyRef: call('addRefFromUrl'),
    taskCountOf: call('taskCountOf'),
  };
}

function CanvasView(view) {
  const v = view || {};
  const app = v.app || {};
  const actions = React.useMemo(() => cardActionsOf(app), []);
  const { app: _app, sel, ...rest } = v;
  const values = {
    ...app, ...actions, ...rest,
    sel: Array.isArray(sel) ? sel : [],
    refs: app.refs, store: app.CanvasStore, hidden: !!v.hidden,
  };
  return React.createElement(BoardCanvas, values);
}

const QLMBoardCanvas = { BoardCanvas, CanvasView, createViewportApplier, wirePathOf };

g.QLMBoardCanvas = QLMBoardCanvas;
if (g.QLMUICanvasView) g.QLMUICanvasView.CanvasView = CanvasView;
export { QLMBoardCanvas, BoardCanvas, CanvasView };
