// The main screen's live state outside React: the reference record `refs`
// that every handler, timer and run reads instead of possibly stale component
// state, the board facade through which every change of nodes, edges and
// groups passes, the data handed to the node cards, and the small
// state-keeping operations of the screen (switching nodes on and off, run
// locks, the stored running state, the start values of the screen's keys).
// Nothing here renders: the component (QLMMainScreen) binds these to state.
//
// Global: QLMMainState {createRefs, mirrorRefs, markCommitted, createCanvasStoreFacade,
// nodeDerived, batchSourcesMap, batchSourcesKeeper, measureSink, initialViewport, validViewport, createViewportStore,
// initialShellView, initialDrawerOpen, initialDrawerTab, insertSizeKey,
// layoutLockedKey, toggleEnabled, runLockConflicts, persistRuns,
// originalKeepingPatch, applyBoardPushes, isTextLikeInput, storeHooks}.
// Reads: QLMCanvasStore, QLMGenerationRuns, QLMCanvasText, QLMNodeTypes.

const VIEWPORT_DEFAULT = Object.freeze({ x: 40, y: 30, scale: 1 });
const OUT_MIN_W = 420;
const INSERT_SIZES = ['orig', '2k', '1k', '0.5k'];
const TEXT_INPUT_SKIP = ['checkbox', 'radio', 'range', 'file', 'color', 'button', 'submit'];

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : NaN);

// ------------------------------------------------------------------ refs

export function createRefs() {
  return {
    // pointer gestures in progress
    drag: null, resize: null, connFrom: null, pan: null, box: null, bodyDown: null, spaceDown: false,
    // a pan ended whose view is not committed yet (the canvas's pointer)
    panBase: null, panEnd: null, hideLater: false,
    // the offset the canvas's world carries (its pan layer shifted by the
    // rest); the cards the edge hit paths are drawn for, and whether those
    // are behind the view (a pan's commit leaves them to an idle moment)
    worldAt: null, hitIds: null, hitStale: false,
    // mirrors of the component state (refreshed every render)
    nodes: [], edges: [], groups: [], savedGroups: [], nodeGroupGroups: [], outputs: [], workspaces: [], promptLibrary: [],
    viewport: { ...VIEWPORT_DEFAULT }, connTarget: null, config: { providers: [] },
    nodeMap: new Map(),
    measuredH: {},
    history: { stack: [], idx: -1 },
    historyWsId: '',
    // node clipboard
    clipboardGraph: null, sysClipOk: false, clipExpired: false, pasteGroupUntil: 0, pasteKeyAt: 0, pasteEventAt: 0, pasteSwallowUntil: 0,
    // view commands
    fitViewRef: null, zoomByRef: null, zoomAnim: null,
    // texts pushed into downstream text nodes (source id + "::" + text node id → text)
    combinePushed: {}, batchPushed: {},
    // run bookkeeping
    runningRuns: new Set(),
    runWorkspaces: new Map(),
    runAborters: new Map(),
    jobAborters: new Map(),
    cancelledTasks: new Set(),
    genRuns: new Map(),
    genScheduler: { active: 0, queue: [], external: null },
    wsDoneHints: {},
    // saving
    skipInitialPersistence: true,
    saveTimer: null, typingTimer: null, toastTimer: null,
    savePending: false, saving: false, saveRecovery: null, syncing: false,
    sessionsStore: null,
    // view and frames
    lodPlain: false, lastAutoFit: 0, gridOpts: null, edgeCanvasBase: null, edgeCanvasDraw: null, nodeCanvasDraw: null,
    groupDown: null, groupResize: null, groupPadLive: null, selFromGroup: null, nodeGroupMap: new Map(), lastBoxMove: 0,
    graphCache: { nodes: null, edges: null, index: null }, edgePathCache: null,
  };
}

// Per render: the state the component holds becomes the newest values of
// `refs`. A part is taken only when its state value differs both from the
// last render's and from the last committed render's value, so a change
// written into `refs` by the facade (whose state update has not rendered
// yet) is never replaced by an older value. The committed value matters
// because React renders a transition (a drag's commit) and may then render an
// urgent update (a press) from the committed state before the transition
// commits: that render's value is older than the one `refs` already holds,
// and an edit made then from `refs` would drop the transition's change.
const MIRRORED = ['nodes', 'edges', 'groups', 'workspaces', 'outputs', 'savedGroups', 'nodeGroupGroups', 'promptLibrary', 'connTarget', 'viewport', 'config'];

export function mirrorRefs(refs, state, seen) {
  const last = seen || (refs.__mirrored || (refs.__mirrored = {}));
  const committed = refs.__committed || {};
  for (const key of MIRRORED) {
    if (!(key in state)) continue;
    const v = state[key];
    if (last[key] === v) continue;
    last[key] = v;
    if (key in committed && committed[key] === v) continue;
    refs[key] = v;
  }
  if (refs.__nodeMapOf !== refs.nodes) {
    const m = new Map();
    for (const n of Array.isArray(refs.nodes) ? refs.nodes : []) if (n && n.id != null) m.set(n.id, n);
    refs.nodeMap = m;
    refs.__nodeMapOf = refs.nodes;
  }
  return refs;
}

// After each commit (a layout effect): the values that render showed are
// the committed ones.
export function markCommitted(refs, state) {
  const committed = refs.__committed || (refs.__committed = {});
  for (const key of MIRRORED) if (key in state) committed[key] = state[key];
}

// ------------------------------------------------------------------ board facade

function storeModule() {
  const S = globalThis.QLMCanvasStore;
  return S && typeof S.create === 'function' ? S : null;
}

// `list` with each node object of `from` swapped for the one at its place in
// `to` (the same nodes in the same order, some replaced).
function rebased(list, from, to) {
  if (!Array.isArray(from) || !Array.isArray(to) || from.length !== to.length) return list;
  const swap = new Map();
  for (let i = 0; i < from.length; i++) if (from[i] !== to[i] && from[i]) swap.set(from[i], to[i]);
  return swap.size ? list.map((n) => swap.get(n) || n) : list;
}

// createCanvasStoreFacade({refs, setNodes, setEdges, setGroups, saveDebounced})
// → {store, snapshot, replace, updateNodes, updateEdges, updateGroups,
// updateNodePositions}. `saveDebounced` is read at call time from the record
// given, so the facade can be made before the saving operations exist.
export function createCanvasStoreFacade(deps) {
  const d = deps || {};
  const refs = d.refs;
  const S = storeModule();
  let store = null;
  try { store = S ? S.create({ initialState: { nodes: [], edges: [], groups: [] } }) : null; } catch { store = null; }

  function snapshot() {
    if (store) {
      const s = store.getState();
      return { nodes: s.nodes, edges: s.edges, groups: s.groups };
    }
    return { nodes: refs.nodes, edges: refs.edges, groups: refs.groups };
  }

  // A board loaded a moment ago still waiting for the end of its load (its
  // text pushes): that comes first.
  function finishPending() {
    const pending = refs.pendingLoad;
    if (pending && typeof pending.finish === 'function') pending.finish();
  }

  function replace(nodesArg, edges, groups, options) {
    const o = isObj(options) ? options : {};
    const persist = o.persist !== false;
    let nodes = nodesArg;
    // A list made from the nodes as loaded takes the pushed nodes it left as
    // they were.
    if (refs.pendingLoad) {
      const was = refs.nodes;
      finishPending();
      if (Array.isArray(nodes) && refs.nodes !== was) nodes = rebased(nodes, was, refs.nodes);
    }
    // The current lists themselves (not the store's copies): parts that are
    // not replaced keep their identity, which the caches key on.
    const cur = { nodes: refs.nodes, edges: refs.edges, groups: refs.groups };
    const next = {
      nodes: nodes === undefined ? cur.nodes : (Array.isArray(nodes) ? nodes : []),
      edges: edges === undefined ? cur.edges : (Array.isArray(edges) ? edges : []),
      groups: groups === undefined ? cur.groups : (Array.isArray(groups) ? groups : []),
    };
    if (store) {
      const meta = { persist };
      if (o.reason) meta.reason = o.reason;
      if (o.kind) meta.kind = o.kind;
      try { store.replace(next, meta); } catch { /* the mirror below still holds the change */ }
    }
    refs.nodes = next.nodes;
    refs.edges = next.edges;
    refs.groups = next.groups;
    if (nodes !== undefined && typeof d.setNodes === 'function') d.setNodes(next.nodes);
    if (edges !== undefined && typeof d.setEdges === 'function') d.setEdges(next.edges);
    if (groups !== undefined && typeof d.setGroups === 'function') d.setGroups(next.groups);
    if (persist) {
      const save = typeof d.saveDebounced === 'function' ? d.saveDebounced : (d.app && d.app.saveDebounced);
      if (typeof save === 'function') { try { save(next); } catch { /* a save problem never undoes a change */ } }
    }
    return next;
  }

  // An update made from the current lists sees them pushed: a node it copies
  // from the lists as loaded would carry a stale text that no later push
  // restores (a text output keeps what it was last pushed).
  const listOf = (v, cur) => (typeof v === 'function' ? v(cur) : v);
  function updateNodes(v, options) { finishPending(); return replace(listOf(v, refs.nodes), undefined, undefined, options); }
  function updateEdges(v, options) { finishPending(); return replace(undefined, listOf(v, refs.edges), undefined, options); }
  function updateGroups(v, options) { finishPending(); return replace(undefined, undefined, listOf(v, refs.groups), options); }

  // Only nodes that really moved are copied; nothing moved → nothing replaced
  // and no save scheduled.
  function updateNodePositions(positions, options) {
    const pos = positions instanceof Map ? positions : new Map(Object.entries(isObj(positions) ? positions : {}));
    finishPending();
    let changed = false;
    const list = (Array.isArray(refs.nodes) ? refs.nodes : []).map((n) => {
      const p = n && pos.get(n.id);
      if (!p) return n;
      const x = Number.isFinite(Number(p.x)) ? Number(p.x) : n.x;
      const y = Number.isFinite(Number(p.y)) ? Number(p.y) : n.y;
      if (x === n.x && y === n.y) return n;
      changed = true;
      return { ...n, x, y };
    });
    if (!changed) return snapshot();
    return replace(list, undefined, undefined, options);
  }

  return { store, snapshot, replace, updateNodes, updateEdges, updateGroups, updateNodePositions };
}

// ------------------------------------------------------------------ data for the node cards

function idOfKey(key) {
  const k = String(key);
  const i = k.indexOf('::');
  return i >= 0 ? k.slice(0, i) : k;
}

// nodeDerived(busy, progress, edges) → {busyById, progById, srcBusyById,
// srcProgById}: the busy flags and progress records grouped by the node id
// of their key, and for every edge target those of its sources.
export function nodeDerived(busy, progress, edges) {
  const busyById = {};
  const progById = {};
  const group = (map, into) => {
    for (const key of Object.keys(isObj(map) ? map : {})) {
      const v = map[key];
      if (v === undefined || v === null || v === false) continue;
      const id = idOfKey(key);
      (into[id] || (into[id] = {}))[key] = v;
    }
  };
  group(busy, busyById);
  group(progress, progById);
  const srcBusyById = {};
  const srcProgById = {};
  const hasBusy = Object.keys(busyById).length > 0;
  const hasProg = Object.keys(progById).length > 0;
  if (hasBusy || hasProg) {
    for (const e of Array.isArray(edges) ? edges : []) {
      if (!e || e.from == null || e.to == null) continue;
      const b = hasBusy ? busyById[e.from] : null;
      if (b) Object.assign(srcBusyById[e.to] || (srcBusyById[e.to] = {}), b);
      const p = hasProg ? progById[e.from] : null;
      if (p) Object.assign(srcProgById[e.to] || (srcProgById[e.to] = {}), p);
    }
  }
  return { busyById, progById, srcBusyById, srcProgById };
}

function canvasText() {
  const T = globalThis.QLMCanvasText;
  return T && typeof T.isBatchSrc === 'function' ? T : null;
}

// For every batch node: the nodes feeding it that count as batch sources,
// without repeats, in canvas text order.
export function batchSourcesMap(nodes, edges) {
  const out = {};
  const list = Array.isArray(nodes) ? nodes : [];
  if (!list.some((n) => n && n.type === 'batch')) return out;
  const T = canvasText();
  const byId = new Map(list.filter(Boolean).map((n) => [n.id, n]));
  const es = Array.isArray(edges) ? edges : [];
  // the edges into each batch node, gathered once (not a walk of every edge
  // per batch node: a board commit of 2,000 nodes spent 20 ms there)
  const into = new Map();
  for (const e of es) {
    if (!e) continue;
    const t = byId.get(e.to);
    if (!t || t.type !== 'batch') continue;
    let l = into.get(e.to);
    if (!l) { l = []; into.set(e.to, l); }
    l.push(e);
  }
  for (const n of list) {
    if (!n || n.type !== 'batch') continue;
    const seen = new Set();
    const srcs = [];
    for (const e of into.get(n.id) || []) {
      if (seen.has(e.from)) continue;
      const s = byId.get(e.from);
      if (!s) continue;
      if (T && !T.isBatchSrc(s, es, list)) continue;
      seen.add(e.from);
      srcs.push(s);
    }
    if (T && typeof T.compareCanvasTextOrder === 'function') srcs.sort(T.compareCanvasTextOrder);
    out[n.id] = srcs;
  }
  return out;
}

// A card's measured height is kept only when it moved by 2 px or more; the
// answer says whether the caller should re-render.
export function measureSink(refs, id, height) {
  const h = Number(height);
  if (!Number.isFinite(h) || id == null) return false;
  const cur = refs.measuredH[id];
  if (typeof cur === 'number' && Math.abs(cur - h) < 2) return false;
  refs.measuredH[id] = h;
  return true;
}

// ------------------------------------------------------------------ start values

export function validViewport(v) {
  if (!isObj(v)) return null;
  const x = num(v.x); const y = num(v.y); const scale = num(v.scale);
  if (Number.isNaN(x) || Number.isNaN(y) || Number.isNaN(scale)) return null;
  if (scale < 0.01 || scale > 3) return null;
  return { x, y, scale };
}

export function initialViewport(lsGet) {
  let v = null;
  try { v = typeof lsGet === 'function' ? lsGet('qlm_viewport', null) : null; } catch { v = null; }
  return validViewport(v) || { ...VIEWPORT_DEFAULT };
}

// The screen's view (pan offset and zoom) held outside React: get() → the
// view; set(view or fn(view) → view) makes it the view at once (refs.viewport
// too) and tells the listeners, unless it is the very same object;
// subscribe(fn) → unsubscribe; scale() → the zoom alone. Only what draws
// with the view listens (the canvas, the zoom label, the view kept per
// board): the end of a pan redraws those, not the whole screen.
export function createViewportStore(refs, initial) {
  let view = initial || { ...VIEWPORT_DEFAULT };
  const listeners = new Set();
  if (refs) refs.viewport = view;
  return {
    get: () => view,
    scale: () => view.scale,
    set(next) {
      const v = typeof next === 'function' ? next(view) : next;
      if (!isObj(v) || v === view) return;
      view = v;
      if (refs) refs.viewport = v;
      for (const fn of [...listeners]) fn(v);
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => { listeners.delete(fn); };
    },
  };
}

export function initialShellView(lsRawGet) {
  let v = '';
  try { v = typeof lsRawGet === 'function' ? lsRawGet('qlm_shell_view', '') : ''; } catch { v = ''; }
  return v === 'canvas' ? 'canvas' : 'home';
}

export function initialDrawerOpen(lsRawGet) {
  try { return (typeof lsRawGet === 'function' ? lsRawGet('qlm_drawer_open', '1') : '1') !== '0'; } catch { return true; }
}

export function initialDrawerTab(lsRawGet) {
  try {
    const v = typeof lsRawGet === 'function' ? lsRawGet('qlm_drawer_tab', '') : '';
    return typeof v === 'string' && v ? v : 'history';
  } catch { return 'prompts'; }
}

export function insertSizeKey(lsGet) {
  let v = '1k';
  try { v = typeof lsGet === 'function' ? lsGet('qlm.insertSizeK', '1k') : '1k'; } catch { v = '1k'; }
  return INSERT_SIZES.includes(v) ? v : '1k';
}

export function layoutLockedKey(boardId) {
  return 'qlm_layout_locked_' + (boardId || 'default');
}

// ------------------------------------------------------------------ small operations

// toggleEnabled(deps, ids?): deps {refs, sel, CanvasStore, cancelRunsFor,
// showToast}. The change is saved after the usual pause. Answers the count
// switched.
export function toggleEnabled(deps, ids) {
  const d = deps || {};
  const refs = d.refs;
  const wanted = Array.isArray(ids) && ids.length ? ids : (typeof d.sel === 'function' ? d.sel() : d.sel) || [];
  const set = new Set(wanted);
  const nodes = (refs.nodes || []).filter((n) => n && set.has(n.id));
  const toast = (t, type) => { if (typeof d.showToast === 'function') d.showToast(t, type); };
  if (!nodes.length) { toast('请先选择节点，再按 M 启用/停用', 'err'); return 0; }
  const enable = nodes.every((n) => n.data && n.data.enabled === false);
  const hit = new Set(nodes.map((n) => n.id));
  if (!enable && typeof d.cancelRunsFor === 'function') {
    for (const n of nodes) { try { d.cancelRunsFor(n.id); } catch { /* the switch still happens */ } }
  }
  const next = refs.nodes.map((n) => (n && hit.has(n.id) ? { ...n, data: { ...(n.data || {}), enabled: enable } } : n));
  if (d.CanvasStore && typeof d.CanvasStore.replace === 'function') d.CanvasStore.replace(next);
  toast(enable ? '已启用 ' + nodes.length + ' 个节点（参与执行）' : '已停用 ' + nodes.length + ' 个节点（不参与执行）', 'ok');
  return nodes.length;
}

export function runLockConflicts(refs, nodeId, taskId) {
  const R = globalThis.QLMGenerationRuns;
  if (R && typeof R.runLockConflicts === 'function') return R.runLockConflicts(refs.runningRuns, nodeId, taskId);
  const prefix = String(nodeId) + '::';
  const keys = [...(refs.runningRuns || [])].filter((k) => String(k).startsWith(prefix));
  if (!taskId) return keys.length > 0;
  return keys.includes(prefix + 'all') || keys.includes(prefix + taskId);
}

// The stored running state: removed with no live run, else every live run.
export function persistRuns(refs, store) {
  const R = globalThis.QLMGenerationRuns;
  for (const r of refs.genRuns.values()) {
    if (!r) continue;
    if (!(Number(r.retryCount) >= 0)) r.retryCount = 0;
    for (const j of Array.isArray(r.jobs) ? r.jobs : []) if (!(Number(j.retryCount) >= 0)) j.retryCount = 0;
  }
  if (R && typeof R.persistRuns === 'function') return R.persistRuns(refs.genRuns, store);
  return false;
}

// The first original of an image node is kept when its image is replaced.
export function originalKeepingPatch(data, dataUrl) {
  const d = isObj(data) ? data : {};
  let orig = null;
  if (d.orig) orig = d.orig;
  else if (typeof d.data === 'string' && d.data.startsWith('data:')) orig = d.data;
  else if (typeof d.url === 'string' && d.url) orig = d.url;
  const patch = { data: dataUrl, url: '' };
  if (orig) patch.orig = orig;
  return patch;
}

// batchSourcesKeeper() → (nodes, edges) → batchSourcesMap (nodes, edges),
// the same map as the last answer while the lists differ from the last ones
// only by new objects of nodes that feed no batch node (a node moved or
// resized): the sources are then the same objects in the same order, and the
// cards given the map need not draw again. A drag's release on a 2,000-node
// board worked them all out anew.
export function batchSourcesKeeper() {
  let last = null;
  return (nodes, edges) => {
    const T = canvasText();
    if (last && T && typeof T.movesSince === 'function') {
      const since = T.movesSince(last.places, nodes, edges);
      if (since && !feedsBatch(since.changed, nodes, edges)) {
        last.places = T.placesOf(nodes, edges);
        return last.map;
      }
    }
    const map = batchSourcesMap(nodes, edges);
    last = T && typeof T.placesOf === 'function' ? { places: T.placesOf(nodes, edges), map } : null;
    return map;
  };
}

function feedsBatch(ids, nodes, edges) {
  if (!ids.size) return false;
  const batches = new Set();
  for (const n of nodes) if (n && n.type === 'batch') batches.add(n.id);
  if (!batches.size) return false;
  for (const e of edges) if (e && ids.has(e.from) && batches.has(e.to)) return true;
  return false;
}

// The automatic edits after every change of the board: combined and batch
// texts pushed into the text nodes they feed, output nodes widened to 420.
// textPush: a QLMTextPush instance (its records live as long as the page).
export function applyBoardPushes(nodes, edges, textPush) {
  let list = Array.isArray(nodes) ? nodes : [];
  let changed = false;
  if (textPush && typeof textPush.push === 'function' && list.some((n) => n && (n.type === 'combine' || n.type === 'batch'))) {
    try {
      const r = textPush.push(list, edges);
      if (r && r.changed) { list = r.nodes; changed = true; }
    } catch { /* a failing push leaves the texts as they are */ }
  }
  if (list.some((n) => n && n.type === 'out' && (typeof n.w === 'number' ? n.w : 264) < OUT_MIN_W)) {
    list = list.map((n) => (n && n.type === 'out' && (typeof n.w === 'number' ? n.w : 264) < OUT_MIN_W ? { ...n, w: OUT_MIN_W } : n));
    changed = true;
  }
  return { nodes: list, changed };
}

export function isTextLikeInput(target) {
  if (!target || typeof target.tagName !== 'string') return false;
  if (target.tagName === 'TEXTAREA') return true;
  if (target.tagName !== 'INPUT') return false;
  const t = String(target.type || 'text').toLowerCase();
  return !TEXT_INPUT_SKIP.includes(t);
}

// What the board store and the image references get from the mounted screen:
// the undo histories and open sessions (every snapshot an undo or a session
// can bring back keeps its stored images from the sweep), the open sessions'
// ids (kept loaded), the sync-loop pause, and a redraw once images resolve.
// The screen hands them over at mount and takes them back at unmount.
export function storeHooks(refs, redraw) {
  // the sessions store: `ids` (a function or a list) and `get` (id)
  const sessionIds = () => {
    const s = refs.sessionsStore;
    if (!s) return [];
    try {
      let v = typeof s.ids === 'function' ? s.ids() : s.ids;
      if (v == null && typeof s.keys === 'function') v = s.keys();
      return Array.from(v || []).filter((id) => typeof id === 'string' && id);
    } catch { return []; }
  };
  const sessions = () => {
    const s = refs.sessionsStore;
    if (!s || typeof s.get !== 'function') return [];
    return sessionIds().map((id) => { try { return s.get(id); } catch { return null; } }).filter(isObj);
  };
  return {
    board: {
      historyValues: () => {
        const held = [];
        const h = refs.history;
        if (h && Array.isArray(h.stack)) held.push(...h.stack);
        for (const sess of sessions()) {
          if (isObj(sess.history) && Array.isArray(sess.history.stack)) held.push(...sess.history.stack);
          if (Array.isArray(sess.nodes)) held.push({ nodes: sess.nodes });
        }
        return held;
      },
      sessionIds,
      pauseSync: () => { refs.syncLoopPaused = true; },
    },
    images: { redraw: () => { if (typeof redraw === 'function') redraw(); } },
    // what unmount hands back: no history source means no sweep at all
    none: { board: { historyValues: null, sessionIds: null, pauseSync: null }, images: { redraw: null } },
  };
}

const QLMMainState = {
  VIEWPORT_DEFAULT, OUT_MIN_W,
  createRefs, mirrorRefs, markCommitted, createCanvasStoreFacade, nodeDerived, batchSourcesMap, batchSourcesKeeper, measureSink,
  validViewport, initialViewport, createViewportStore, initialShellView, initialDrawerOpen, initialDrawerTab, insertSizeKey, layoutLockedKey,
  toggleEnabled, runLockConflicts, persistRuns, originalKeepingPatch, applyBoardPushes, isTextLikeInput, storeHooks,
};
globalThis.QLMMainState = QLMMainState;
export { QLMMainState };
