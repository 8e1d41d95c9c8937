// Open boards: every open tab has a session that keeps its live graph, view,
// undo history and measured card heights while another board is shown, so a
// switch back takes the board from memory. At most five sessions are kept;
// the least recently used one that is not shown is let go (its content is in
// the board list). This module holds the sessions store, the session glue of
// the board logic, the list writes of the library (`persistWs`,
// `duplicateWs`), and the board switching of the main screen (switch, open
// from home, close a tab, go home, load a board into the canvas, hydrate).
// Nothing here renders: the main screen binds these to its state.
//
// Globals: QLMSessionsStore {create, W_SESSION_MAX}; QLMBoardTabs {create};
// adds QLMVeloraLogic.createVeloraSessions and
// QLMVeloraLogic.createWorkspaceListActions.
// Reads: QLMVeloraLogic, QLMWorkspaceList, QLMMainScreen (normalizeBoard),
// QLMMainState, QLMUIConfirm, QLMBoardStore, QLMBoardSync (list writes with
// the page's base), QLMImageConvert, QLMImageRefs,
// QLMGenerationResults, QLMCrashLog, QLMNodeTypes.

const W_SESSION_MAX = 5;
const SYNC_WINDOW_MS = 1200;
const OPEN_SPIN_SAME_MS = 200;
const OPEN_SPIN_MS = 400;
const UNNAMED = '未命名画布';

const G = (name) => globalThis[name];
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);
const refOf = (r) => (r && typeof r === 'object' && 'current' in r ? r.current : r);

// The lists the canvas has held (loaded, or as edited on it): already in
// their normal form. A board switched back to with such lists, untouched
// while away, enters the canvas with the very same node objects, so its
// kept cards are not drawn again; lists from anywhere else (storage, a sync,
// another page) are normalised.
const canvasLists = new WeakSet();
function markCanvasLists(...lists) {
  for (const l of lists) if (Array.isArray(l)) canvasLists.add(l);
}
function heldByCanvas(b) {
  return canvasLists.has(b.nodes) && canvasLists.has(b.edges) && canvasLists.has(b.groups);
}

function warn(area, e) {
  try { console.warn('[qlm][' + area + ']', e); } catch { /* no console */ }
}
function guard(area, fn, fallback) {
  try { return fn(); } catch (e) { warn(area, e); return fallback; }
}
function crash(kind, rec) {
  try { const C = G('QLMCrashLog'); if (C && typeof C.record === 'function') C.record(kind, rec); } catch { /* never blocks */ }
}
function WL() {
  return G('QLMWorkspaceList');
}
function uid(prefix) {
  const T = G('QLMNodeTypes');
  if (T && typeof T.uid === 'function') return T.uid(prefix);
  return prefix + Date.now() + '_' + Math.floor(Math.random() * 1e6);
}
function imageConvert(name) {
  const C = G('QLMImageConvert');
  return C && typeof C[name] === 'function' ? C[name] : null;
}

// fn in a task after the next painted frame (a moment later on a page that
// paints none); answers a stop.
function afterPaint(fn) {
  const F = globalThis.QLMFrames;
  if (F) return F.afterPaint(fn);
  const t = setTimeout(fn, 16);
  return () => clearTimeout(t);
}

// ------------------------------------------------------------------ sessions store

// create({makeSession, onEvict, log}) → the store of open-board sessions.
function createSessionsStore(options) {
  const o = isObj(options) ? options : {};
  const make = typeof o.makeSession === 'function' ? o.makeSession : (id) => ({ wsId: id });
  const map = new Map();
  let order = [];
  let active = '';
  const valid = (id) => typeof id === 'string' && id !== '';

  const store = {
    get: (id) => map.get(id) || null,
    has: (id) => map.has(id),
    ids: () => [...map.keys()],
    size: () => map.size,
    getActiveId: () => active,
    lruIds: () => order.slice(),
    ensure(id, seed) {
      if (!valid(id)) return null;
      let s = map.get(id);
      if (!s) {
        s = make(id);
        if (isObj(seed)) {
          s.nodes = arr(seed.nodes);
          s.edges = arr(seed.edges);
          s.groups = arr(seed.groups);
        }
        map.set(id, s);
      }
      return s;
    },
    touch(id) {
      if (!valid(id)) return;
      order = order.filter((x) => x !== id);
      order.push(id);
    },
    setActive(id) {
      active = valid(id) ? id : '';
      if (active) store.touch(active);
    },
    open(id) {
      const s = store.ensure(id);
      if (!s) return null;
      store.setActive(id);
      store.evict();
      return s;
    },
    evict() {
      const gone = [];
      while (order.length > W_SESSION_MAX) {
        const oldest = order[0];
        if (oldest === active) break;
        try { if (typeof o.onEvict === 'function') o.onEvict(oldest, map.get(oldest)); } catch (e) {
          try { if (typeof o.log === 'function') o.log('sessions-evict-failed', oldest, e); } catch { /* log only */ }
        }
        order.shift();
        map.delete(oldest);
        gone.push(oldest);
      }
      return gone;
    },
    drop(id) {
      map.delete(id);
      order = order.filter((x) => x !== id);
      if (active === id) active = '';
    },
    markAllClean() { for (const s of map.values()) if (s) s.dirty = false; },
    dirtyIds: () => [...map.entries()].filter(([, s]) => s && s.dirty).map(([id]) => id),
  };
  return store;
}

const QLMSessionsStore = Object.freeze({ create: createSessionsStore, W_SESSION_MAX });

// ------------------------------------------------------------------ session glue

function makeCanvasSession(id) {
  return {
    wsId: id, nodes: [], edges: [], groups: [], viewport: null,
    history: { stack: [], idx: -1 }, historyWsId: id, sel: [], selEdge: null, measuredH: {}, dirty: false,
  };
}

function activeIdOf(deps) {
  return refOf(deps.activeWsIdRef) || '';
}

// createVeloraSessions(deps) → the session glue over the main screen's record.
function createVeloraSessions(deps) {
  const d = deps || {};
  const refs = d.refs;
  const store = () => refs.sessionsStore;
  // The board the canvas holds right now (its session follows the canvas).
  const shownId = () => {
    const id = activeIdOf(d);
    return id && refs.historyWsId === id ? id : '';
  };

  function syncActiveSession() {
    const id = shownId();
    const st = store();
    if (!id || !st || !st.has(id)) return null;
    const s = st.get(id);
    markCanvasLists(refs.nodes, refs.edges, refs.groups);
    if (s.nodes !== refs.nodes || s.edges !== refs.edges || s.groups !== refs.groups) {
      s.dirty = true;
      s.editedAt = Date.now();
      s.nodes = refs.nodes;
      s.edges = refs.edges;
      s.groups = refs.groups;
    }
    s.viewport = refs.viewport;
    s.history = refs.history;
    s.historyWsId = refs.historyWsId;
    s.measuredH = refs.measuredH;
    return s;
  }

  function composeWorkspaceList(list) {
    // a board opened a moment ago is written as its load leaves it
    finishPendingLoad(refs);
    const base = Array.isArray(list) ? list : (Array.isArray(refs.workspaces) ? refs.workspaces : []);
    const st = store();
    const shown = shownId();
    return base.map((w) => {
      if (!isObj(w) || !w.id) return w;
      if (w.id === shown) return { ...w, nodes: arr(refs.nodes), edges: arr(refs.edges), groups: arr(refs.groups) };
      const s = st && st.has(w.id) ? st.get(w.id) : null;
      if (s) return { ...w, nodes: arr(s.nodes), edges: arr(s.edges), groups: arr(s.groups) };
      return w;
    });
  }

  function refreshSessionsFromList(list) {
    const st = store();
    if (!st) return;
    const active = activeIdOf(d);
    for (const id of st.ids()) {
      if (id === active) continue;
      const s = st.get(id);
      if (!s) continue;
      if (s.dirty) {
        crash('sync-conflict', { scope: 'applyLatest', message: '非激活画布本地修改与同步冲突，保留本地', version: d.APP_VERSION || '', extra: { wsId: id } });
        continue;
      }
      const b = arr(list).find((w) => isObj(w) && w.id === id);
      if (!b) continue;
      s.nodes = arr(b.nodes);
      s.edges = arr(b.edges);
      s.groups = arr(b.groups);
    }
  }

  function wReleaseImgUrlsForSession(id) {
    const R = G('QLMImageRefs');
    if (!R || typeof R.wCollectImgRefKeys !== 'function' || typeof R.wReleaseImgUrls !== 'function') return;
    const st = store();
    const s = st && st.has(id) ? st.get(id) : null;
    const listed = arr(refs.workspaces).find((w) => isObj(w) && w.id === id);
    const nodes = s ? s.nodes : (listed ? listed.nodes : []);
    const keys = R.wCollectImgRefKeys(arr(nodes));
    if (!keys.size) return;
    if (st) {
      for (const other of st.ids()) {
        if (other === id) continue;
        const os = st.get(other);
        const used = R.wCollectImgRefKeys(arr(os && os.nodes));
        for (const k of used) keys.delete(k);
      }
    }
    if (keys.size) R.wReleaseImgUrls([...keys]);
  }

  const openSession = (id) => { const st = store(); return st ? st.open(id) : null; };
  const ensureSessionFor = (id, board) => {
    const st = store();
    if (!id || !st) return null;
    return st.ensure(id, isObj(board) ? board : undefined);
  };

  return {
    makeCanvasSession, syncActiveSession, wReleaseImgUrlsForSession, openSession, ensureSessionFor,
    composeWorkspaceList, refreshSessionsFromList,
  };
}

// ------------------------------------------------------------------ list writes of the library

// A board opened a moment ago whose text pushes still wait for its first
// frame: anything about to read the board for a change, a run or a write
// has them done first.
function finishPendingLoad(refs) {
  const p = refs && refs.pendingLoad;
  if (p && typeof p.finish === 'function') p.finish();
}

function slimList(list) {
  const R = G('QLMGenerationResults');
  try { return R && typeof R.slimList === 'function' ? R.slimList(list) : list; } catch { return list; }
}

// Result entries a run holds back until they are on disk ride on every
// board write (see QLMGenerationResults.withHeldEntries).
function withHeld(refs, list) {
  const R = G('QLMGenerationResults');
  const held = refs && refs.heldResults;
  if (!held || !R || typeof R.withHeldEntries !== 'function') return list;
  try { return R.withHeldEntries(list, held); } catch { return list; }
}

// The page may write the board list only once a board read has succeeded in
// it: before that the list it holds is a stand-in that would replace the
// user's boards.
function mayWrite(refs) {
  return !(refs && refs.boardsReadOk === false);
}

function createWorkspaceListActions(deps) {
  const d = deps || {};
  const refs = d.refs;

  function compose(list) {
    if (typeof d.composeWorkspaceList === 'function') {
      const r = guard('persist', () => d.composeWorkspaceList(list), null);
      if (Array.isArray(r)) return r;
    }
    return arr(list);
  }

  // persistWs(list, activeId) → the service API's answer or null.
  async function persistWs(list, activeId) {
    const composed = compose(Array.isArray(list) ? list : refs.workspaces);
    refs.workspaces = composed;
    if (typeof d.setWorkspaces === 'function') d.setWorkspaces(composed);
    if (!mayWrite(refs)) return null;
    let answer = null;
    const sent = slimList(withHeld(refs, composed));
    try {
      const payload = { workspaces: sent, activeId: activeId || activeIdOf(d) || '', rev: refOf(d.wsRevRef) };
      const BS = G('QLMBoardSync');
      answer = BS && typeof BS.writeBoards === 'function' ? await BS.writeBoards(d, payload) : await d.api('workspaces', payload);
    } catch (e) {
      answer = { ok: false, error: (e && e.message) || String(e) };
    }
    if (!answer || answer.error || !answer.ok) {
      const err = answer && answer.error;
      crash('save-fail', { scope: 'workspace-list', message: '画布列表写入失败：' + (err ? (typeof err === 'string' ? err : err.message || String(err)) : '无响应'), version: d.APP_VERSION || '' });
      return answer || null;
    }
    guard('persist', () => { const BS = G('QLMBoardSync'); if (BS && typeof BS.afterWrite === 'function') BS.afterWrite(d, sent, answer); });
    if (typeof answer.rev === 'number') {
      if (d.wsRevRef && typeof d.wsRevRef === 'object') d.wsRevRef.current = answer.rev;
      if (typeof d.setWsRev === 'function') d.setWsRev(answer.rev);
    }
    guard('persist', () => { const B = G('QLMBoardStore'); if (B && typeof B.bcNotify === 'function') B.bcNotify(); });
    return answer;
  }

  function duplicateWs(id) {
    const list = compose(refs.workspaces);
    const src = list.find((w) => isObj(w) && w.id === id);
    if (!src) return null;
    const nodeIds = new Map();
    const nodes = arr(src.nodes).filter(isObj).map((n) => {
      const copy = JSON.parse(JSON.stringify(n));
      const nid = uid('n');
      nodeIds.set(n.id, nid);
      copy.id = nid;
      return copy;
    });
    const edges = [];
    for (const e of arr(src.edges)) {
      if (!isObj(e) || !nodeIds.has(e.from) || !nodeIds.has(e.to)) continue;
      const copy = { ...JSON.parse(JSON.stringify(e)), id: uid('e'), from: nodeIds.get(e.from), to: nodeIds.get(e.to) };
      if (e.batchSrcId != null) {
        if (nodeIds.has(e.batchSrcId)) copy.batchSrcId = nodeIds.get(e.batchSrcId);
        else delete copy.batchSrcId;
      }
      edges.push(copy);
    }
    const groups = arr(src.groups).filter(isObj).map((g) => ({
      ...JSON.parse(JSON.stringify(g)), id: uid('g'), memberIds: arr(g.memberIds).filter((m) => nodeIds.has(m)).map((m) => nodeIds.get(m)),
    }));
    const name = WL().uniqueCopyName(list, (String(src.name || '').trim() || UNNAMED) + ' 副本');
    const copy = {
      id: uid('ws'), name, nodes, edges, groups,
      category: typeof src.category === 'string' ? src.category : '',
      starred: !!src.starred, deleted: false, lastUsed: Date.now(),
    };
    const next = list.concat([copy]);
    persistWs(next, activeIdOf(d));
    if (typeof d.showToast === 'function') d.showToast('已创建副本：' + name);
    return copy;
  }

  return { persistWs, duplicateWs };
}

// ------------------------------------------------------------------ tabs and switching

// create(app) → the board switching operations of the main screen. `app` is
// the main screen's record; besides refs and the setters it is given
// `openTabsRef`, `setOpenTabs`, `setOpening`, `sessions` (the glue above) and
// `listActions` (persistWs). Everything is read at call time.
function createBoardTabs(app) {
  const refs = app.refs;
  const S = () => G('QLMMainState') || {};
  const sessions = () => app.sessions;
  const tabsNow = () => arr(refOf(app.openTabsRef));
  const listNow = () => (Array.isArray(refs.workspaces) ? refs.workspaces : []);
  const setList = (list) => {
    refs.workspaces = list;
    if (typeof app.setWorkspaces === 'function') app.setWorkspaces(list);
  };
  const persist = (list, id) => {
    const p = app.persistWs(list, id);
    if (p && typeof p.catch === 'function') p.catch(() => null);
    return p;
  };
  // The list write of a switch or an open waits for the frame that shows the
  // board (it took tens of milliseconds before that frame on a large list);
  // a page that is not drawing writes it a moment later anyway. It writes the
  // list and the shown board as they are then: a rename or another switch
  // made meanwhile was written at once, and the list of this moment would
  // put the older one back.
  const persistAfterPaint = (list, id) => {
    afterPaint(() => {
      finishLoad();
      const now = listNow();
      persist(now.length ? now : list, activeId() || id);
    });
  };
  const activeId = () => activeIdOf(app);
  const spin = (ms) => {
    if (typeof app.setOpening !== 'function') return;
    app.setOpening(true);
    if (refs.openingTimer) clearTimeout(refs.openingTimer);
    refs.openingTimer = setTimeout(() => { refs.openingTimer = null; app.setOpening(false); }, ms);
  };

  function openTab(id) {
    if (!id) return;
    const tabs = tabsNow();
    if (!tabs.includes(id)) app.setOpenTabs(tabs.concat([id]));
  }

  // The active board's live graph, or its listed content when the canvas is
  // empty without the user having emptied it (a board still loading).
  function currentGraph() {
    finishLoad();
    const s = guard('sessions', () => sessions().syncActiveSession(), null);
    const nodes = arr(refs.nodes);
    if (nodes.length || (s && s.dirty)) return { nodes, edges: arr(refs.edges), groups: arr(refs.groups) };
    const w = listNow().find((b) => isObj(b) && b.id === activeId());
    if (w) return { nodes: arr(w.nodes), edges: arr(w.edges), groups: arr(w.groups) };
    return { nodes, edges: arr(refs.edges), groups: arr(refs.groups) };
  }

  // The active board's graph written into the list (not saved).
  function writeActiveIntoList() {
    const id = activeId();
    if (!id || refs.historyWsId !== id) return listNow();
    const g = currentGraph();
    const list = WL().upsert(listNow(), id, { nodes: g.nodes, edges: g.edges, groups: g.groups });
    setList(list);
    return list;
  }

  function stashActiveBoard() {
    return writeActiveIntoList();
  }

  // Positions and sizes as stored may be anything: a position that is not a
  // number is marked for placing, a size that is not a positive number is
  // dropped (the type's size applies).
  function checkGeometry(nodes) {
    const num = (v) => (typeof v === 'number' ? v : (typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN));
    const bad = new Set();
    let changed = false;
    const list = nodes.map((n) => {
      const x = num(n.x);
      const y = num(n.y);
      let next = n;
      const copy = () => { if (next === n) { next = { ...n }; changed = true; } return next; };
      for (const k of ['w', 'h']) {
        if (k in n && !(typeof n[k] === 'number' && Number.isFinite(n[k]) && n[k] > 0)) delete copy()[k];
      }
      if (!Number.isFinite(x) || !Number.isFinite(y)) bad.add(n.id);
      else if (x !== n.x || y !== n.y) { copy().x = x; copy().y = y; }
      return next;
    });
    // nothing to correct: the same list (its identity keys the canvas's caches)
    return { list: changed ? list : nodes, bad };
  }

  // Nodes without a usable position go to free space of the board now on
  // screen (the placement search reads the canvas), one after the other.
  function placeMarked(list, bad) {
    if (!bad.size) return list;
    const order = list.map((n) => n.id);
    let placed = list.filter((n) => !bad.has(n.id));
    let below = placed.reduce((m, n) => Math.max(m, n.y + (Number(n.h) || 200)), 0);
    for (const n of list) {
      if (!bad.has(n.id)) continue;
      let at = typeof app.findSpot === 'function' ? guard('place', () => app.findSpot(n.type, {}), null) : null;
      if (!at || !Number.isFinite(at.x) || !Number.isFinite(at.y)) {
        at = { x: 40, y: below + 40 };
        below = at.y + (Number(n.h) || 200);
      }
      placed = placed.concat([{ ...n, x: at.x, y: at.y }]);
      app.CanvasStore.replace(placed, undefined, undefined, { persist: false, reason: 'load' });
    }
    const byId = new Map(placed.map((n) => [n.id, n]));
    const out = order.map((id) => byId.get(id)).filter(Boolean);
    app.CanvasStore.replace(out, undefined, undefined, { persist: false, reason: 'load' });
    return out;
  }

  // loadWsInto(board, keepView): the one way a board enters the canvas.
  // The end of a load, after the board's first frame (a frame and a task
  // later, or at once when anything reads or changes the board before: an
  // input of the user, a list write, a run, another load). It pushes the
  // texts on the lists as loaded and records the undo baseline, as the load
  // did before its first frame: a push that changes texts replaces the lists
  // as a load does (no save, the session stays clean).
  const FINISH_INPUTS = ['pointerdown', 'mousedown', 'touchstart', 'keydown', 'paste', 'drop', 'contextmenu'];
  function deferLoadFinish(p) {
    finishLoad();
    const finish = () => {
      if (refs.pendingLoad !== pending) return;
      refs.pendingLoad = null;
      if (typeof removeEventListener === 'function') for (const t of FINISH_INPUTS) removeEventListener(t, finish, true);
      if (refs.unmounted) return;
      const st = S();
      const asLoaded = refs.nodes === p.nodes && refs.edges === p.edges;
      const r = guard('load', () => st.applyBoardPushes(refs.nodes, refs.edges, app.services.textPush), null);
      if (!r || !r.changed) return;
      // the commit of the lists as loaded and pushed pushes again and saves
      // nothing (the load's own commit saw to the saving)
      if (asLoaded) refs.loadPushed = r.nodes;
      app.CanvasStore.replace(r.nodes, undefined, undefined, { persist: false, reason: asLoaded ? 'load' : 'board-pass' });
      if (!asLoaded) return;
      const ss = refs.sessionsStore;
      const s = refs.historyWsId === p.id && ss && ss.has(p.id) ? ss.get(p.id) : null;
      if (s && s.nodes === p.nodes) s.nodes = refs.nodes;
      markCanvasLists(refs.nodes, refs.edges, refs.groups);
      // an undo history holding only the load's baseline starts from the
      // pushed board instead
      const h = p.history;
      if (p.base && refs.history === h && h.stack.length === 1 && h.stack[0] === p.base && app.historyStore) {
        h.stack.length = 0;
        h.idx = -1;
        guard('history', () => app.historyStore.baseline());
      }
    };
    const pending = { id: p.id, nodes: p.nodes, edges: p.edges, finish };
    refs.pendingLoad = pending;
    if (typeof addEventListener === 'function') for (const t of FINISH_INPUTS) addEventListener(t, finish, true);
    afterPaint(finish);
  }
  function finishLoad() { finishPendingLoad(refs); }

  function loadWsInto(board, keepViewArg) {
    finishLoad();
    const keepView = isObj(keepViewArg) ? !!keepViewArg.keepView : !!keepViewArg;
    const b = isObj(board) ? board : {};
    const id = b.id || 'ws_default';
    const MS = G('QLMMainScreen');
    const g = heldByCanvas(b) ? { nodes: b.nodes, edges: b.edges, groups: b.groups }
      : MS && typeof MS.normalizeBoard === 'function'
        ? MS.normalizeBoard(b)
        : { nodes: arr(b.nodes), edges: arr(b.edges), groups: arr(b.groups) };
    const migrated = !!g.migrated;
    const geo = checkGeometry(g.nodes);
    let nodes = geo.list;
    // the automatic edits a board gets after every change, made as part of
    // the load, so a freshly opened board does not count as changed by the
    // user. They walk the whole board and the first frame shows the stored
    // texts as well, so they come after that frame (finishLoad) unless this
    // load saves at once or must place nodes from the pushed list.
    const st = S();
    const pushes = typeof st.applyBoardPushes === 'function' && app.services && app.services.textPush;
    const later = !migrated && !geo.bad.size;
    if (pushes && !later) {
      const r = guard('load', () => st.applyBoardPushes(nodes, g.edges, app.services.textPush), null);
      if (r && r.changed) nodes = r.nodes;
    }
    guard('thumbs', () => {
      const R = G('QLMGenerationResults');
      if (R && typeof R.warmThumbs === 'function' && typeof app.warmOutThumb === 'function') R.warmThumbs(nodes, app.isOutThumbCached, app.warmOutThumb);
    });
    if (app.activeWsIdRef.current !== id) app.setActiveWsId(id);
    const firstNodes = geo.bad.size ? nodes.filter((n) => !geo.bad.has(n.id)) : nodes;
    const firstIds = geo.bad.size ? new Set(firstNodes.map((n) => n.id)) : null;
    app.CanvasStore.replace(firstNodes, firstIds ? g.edges.filter((e) => firstIds.has(e.from) && firstIds.has(e.to)) : g.edges, g.groups, { persist: false, reason: 'load' });
    refs.syncing = true;
    refs.skipInitialPersistence = true;
    if (typeof app.setSel === 'function') app.setSel([]);
    if (typeof app.setSelEdge === 'function') app.setSelEdge(null);
    const s = guard('sessions', () => sessions().openSession(id), null);
    setTimeout(() => { guard('thumbs', () => { if (typeof app.wPreloadDisplayThumbs === 'function') app.wPreloadDisplayThumbs(nodes); }); }, 0);
    let freshHistory = true;
    if (s) {
      s.nodes = refs.nodes;
      s.edges = refs.edges;
      s.groups = refs.groups;
      s.dirty = false;
      if (s.history && Array.isArray(s.history.stack) && s.history.stack.length && s.historyWsId === id) {
        refs.history = s.history;
        freshHistory = false;
      } else {
        refs.history = { stack: [], idx: -1 };
        s.history = refs.history;
      }
      s.historyWsId = id;
    } else {
      refs.history = { stack: [], idx: -1 };
    }
    refs.historyWsId = id;
    if (app.historyStore) {
      guard('history', () => app.historyStore.discardPending());
      guard('history', () => app.historyStore.setActive(refs.history));
      if (freshHistory) guard('history', () => app.historyStore.baseline());
    }
    if (later && pushes) {
      const h = refs.history;
      deferLoadFinish({ id, nodes: refs.nodes, edges: refs.edges, history: h, base: freshHistory && h.stack.length === 1 ? h.stack[0] : null });
    }
    if (!keepView) {
      const keep = new Set(refs.nodes.map((n) => n.id));
      const fromSession = s && isObj(s.measuredH) ? s.measuredH : refs.measuredH;
      const pruned = {};
      for (const k of Object.keys(fromSession || {})) if (keep.has(k)) pruned[k] = fromSession[k];
      refs.measuredH = pruned;
      if (s) s.measuredH = pruned;
      if (refs.nodes.length) {
        const valid = st.validViewport || (() => null);
        const vp = valid(s && s.viewport) || valid(guard('view', () => app.lsGet('qlm_viewport_' + id, null), null));
        if (vp) app.setViewport(vp);
        else if (typeof app.doFit === 'function') guard('fit', () => app.doFit(refs.nodes));
        else app.setViewport({ ...(st.VIEWPORT_DEFAULT || { x: 40, y: 30, scale: 1 }) });
      }
    }
    if (geo.bad.size) {
      placeMarked(nodes, geo.bad);
      app.CanvasStore.replace(undefined, g.edges, undefined, { persist: false, reason: 'load' });
      if (s) { s.nodes = refs.nodes; s.edges = refs.edges; }
    }
    if (refs.syncTimer) clearTimeout(refs.syncTimer);
    refs.syncTimer = setTimeout(() => { refs.syncTimer = null; refs.syncing = false; }, SYNC_WINDOW_MS);
    if (migrated) guard('save', () => { const p = app.saveNow(); if (p && p.catch) p.catch(() => {}); });
    markCanvasLists(refs.nodes, refs.edges, refs.groups);
    return { nodes: refs.nodes, edges: refs.edges, groups: refs.groups };
  }

  function findBoard(id, list) {
    const src = Array.isArray(list) ? list : listNow();
    return src.find((w) => isObj(w) && w.id === id) || listNow().find((w) => isObj(w) && w.id === id) || null;
  }

  function needsHydrate(board) {
    const f = imageConvert('wBoardNeedsHydrate');
    return !!(f && guard('hydrate', () => f(board), false));
  }

  async function ensureBoardHydrated(id, list) {
    const board = findBoard(id, list);
    if (!board) return null;
    const B = G('QLMBoardStore');
    if (needsHydrate(board)) {
      if (B && typeof B.loadBoard === 'function') {
        try { return (await B.loadBoard(board, list || listNow())) || board; } catch { return board; }
      }
      return board;
    }
    guard('hydrate', () => {
      const lb = B && Array.isArray(B.loadedBoards) ? B.loadedBoards : null;
      if (!lb) return;
      const i = lb.findIndex((x) => x && x.id === id);
      if (i >= 0) lb.splice(i, 1);
      lb.push(board);
    });
    return board;
  }

  // Brings a board's images in and shows them, unless the board changed on
  // screen meanwhile: an edit made while the images were read is never
  // replaced by the copy read before it.
  async function hydrateAndReload(id, list) {
    try {
      const listed = findBoard(id, list);
      if (!listed) return null;
      const needed = needsHydrate(listed);
      const st = refs.sessionsStore;
      const before = st && st.has(id) ? st.get(id).editedAt : undefined;
      const board = await ensureBoardHydrated(id, list);
      if (!board || !needed || needsHydrate(board)) return board;
      if (activeId() !== id) return board;
      guard('sessions', () => sessions().syncActiveSession());
      const s = st && st.has(id) ? st.get(id) : null;
      if (s && (s.dirty || s.editedAt !== before)) return board;
      loadWsInto(board, true);
      return board;
    } catch (e) {
      warn('hydrate', e);
      return null;
    }
  }

  function dropDoneMark(id) {
    if (refs.wsDoneHints && refs.wsDoneHints[id]) {
      const next = { ...refs.wsDoneHints };
      delete next[id];
      refs.wsDoneHints = next;
      if (typeof app.bump === 'function') app.bump();
    }
  }

  function switchWs(id) {
    if (!id) return false;
    dropDoneMark(id);
    if (id === activeId() && refs.historyWsId === id) {
      openTab(id);
      app.setShellView('canvas');
      spin(OPEN_SPIN_SAME_MS);
      return true;
    }
    const list = writeActiveIntoList();
    const target = list.find((w) => isObj(w) && w.id === id);
    if (!target) return false;
    const s = sessions().ensureSessionFor(id, target);
    app.setActiveWsId(id);
    openTab(id);
    app.setShellView('canvas');
    loadWsInto({ id, name: target.name, nodes: s ? s.nodes : target.nodes, edges: s ? s.edges : target.edges, groups: s ? s.groups : target.groups });
    persistAfterPaint(list, id);
    hydrateAndReload(id, list);
    return true;
  }

  function openBoardFromHome(id) {
    const exists = listNow().some((w) => isObj(w) && w.id === id);
    if (!exists) return false;
    dropDoneMark(id);
    app.setShellView('canvas');
    if (typeof app.setDrawerOpen === 'function' && refs.drawerOpen) app.setDrawerOpen(false);
    if (typeof app.setOpening === 'function') app.setOpening(true);
    let list = listNow();
    const prev = activeId();
    if (prev && prev !== id) list = writeActiveIntoList();
    const target = list.find((w) => isObj(w) && w.id === id);
    const s = sessions().ensureSessionFor(id, target);
    app.setActiveWsId(id);
    openTab(id);
    if (!(prev === id && refs.historyWsId === id)) {
      loadWsInto({ id, name: target.name, nodes: s ? s.nodes : target.nodes, edges: s ? s.edges : target.edges, groups: s ? s.groups : target.groups });
    }
    list = WL().upsert(listNow(), id, { lastUsed: Date.now() });
    setList(list);
    spin(OPEN_SPIN_MS);
    persistAfterPaint(list, id);
    hydrateAndReload(id, list);
    return true;
  }

  function goHome() {
    guard('home', () => { if (typeof app.setCanTitleEdit === 'function') app.setCanTitleEdit(false); });
    stashActiveBoard();
    guard('home', () => { if (typeof app.setDrawerOpen === 'function' && refs.drawerOpen) app.setDrawerOpen(false); });
    app.setShellView('home');
  }

  function cleanUp(id) {
    guard('close', () => sessions().wReleaseImgUrlsForSession(id));
    guard('close', () => { const st = refs.sessionsStore; if (st) st.drop(id); });
    guard('close', () => {
      const B = G('QLMBoardStore');
      const lb = B && Array.isArray(B.loadedBoards) ? B.loadedBoards : null;
      if (!lb) return;
      const i = lb.findIndex((x) => x && x.id === id);
      if (i < 0) return;
      const [gone] = lb.splice(i, 1);
      const un = imageConvert('wUnhydrateWorkspace');
      if (un && gone) Promise.resolve(un(gone)).catch(() => {});
    });
  }

  async function closeTab(id) {
    finishLoad();
    const board = listNow().find((w) => isObj(w) && w.id === id);
    const name = (board && String(board.name || '').trim()) || UNNAMED;
    guard('sessions', () => sessions().syncActiveSession());
    const st = refs.sessionsStore;
    const s = st && st.has(id) ? st.get(id) : null;
    if (s && s.dirty) {
      const C = G('QLMUIConfirm');
      let yes = false;
      try {
        yes = C && typeof C.askOrNative === 'function'
          ? await C.askOrNative('「' + name + '」有未保存修改，关闭前将先保存。确定关闭？', { title: '关闭画布', okText: '关闭并保存' })
          : false;
      } catch { yes = false; }
      if (!yes) return false;
      try {
        const list = WL().upsert(listNow(), id, { nodes: arr(s.nodes), edges: arr(s.edges), groups: arr(s.groups), lastUsed: Date.now() });
        setList(list);
        await app.persistWs(list, activeId());
        s.dirty = false;
      } catch (e) { warn('close', e); }
    }
    const tabs = tabsNow();
    const pos = tabs.indexOf(id);
    const wasShown = id === activeId() && refs.shellView === 'canvas';
    const rest = tabs.filter((t) => t !== id);
    app.setOpenTabs(rest);
    if (wasShown) {
      const live = rest.filter((t) => listNow().some((w) => isObj(w) && w.id === t));
      const next = live.length ? (pos > 0 ? live[Math.min(pos - 1, live.length - 1)] : live[0]) : '';
      if (next) switchWs(next);
      else goHome();
    }
    cleanUp(id);
    return true;
  }

  function newWs() {
    const prev = activeId();
    let list = prev ? writeActiveIntoList() : listNow();
    const view = typeof app.homeView === 'function' ? app.homeView() : '';
    const category = typeof view === 'string' && view.startsWith('cat:') ? view.slice(4) : '';
    const board = {
      id: uid('ws'), name: '绘馆 ' + (list.length + 1), nodes: [], edges: [], groups: [],
      category, starred: false, deleted: false, lastUsed: Date.now(),
    };
    list = list.concat([board]);
    setList(list);
    sessions().ensureSessionFor(board.id, board);
    app.setActiveWsId(board.id);
    openTab(board.id);
    app.setShellView('canvas');
    spin(OPEN_SPIN_MS);
    loadWsInto(board);
    persist(list, board.id);
    return board;
  }

  // renameWs(id, name): trimmed; an empty name changes nothing (answers false).
  function renameWs(id, name) {
    const t = String(name == null ? '' : name).trim();
    if (!t || !id) return false;
    const list = WL().rename(listNow(), id, t);
    setList(list);
    persist(list, id === activeId() ? id : activeId());
    return true;
  }

  // After the start-up load: the stored tabs that still name a live board; none
  // left → the active board (when live), else the first live board, else the first.
  function restoreTabs(list, active) {
    const boards = arr(list).filter(isObj);
    if (!boards.length) { app.setOpenTabs([]); return []; }
    const liveIds = new Set(boards.filter((w) => w.deleted !== true).map((w) => w.id));
    const stored = arr(guard('tabs', () => app.lsGet('qlm_tabs_open', []), [])).filter((t) => typeof t === 'string' && t && liveIds.has(t));
    let tabs = [...new Set(stored)];
    if (!tabs.length) {
      const first = boards.find((w) => w.deleted !== true) || boards[0];
      tabs = [liveIds.has(active) ? active : first.id];
    }
    app.setOpenTabs(tabs);
    return tabs;
  }

  // What a change of view does: leaving the board screen lets go of the
  // images of boards that are neither open nor shown.
  function onViewChange(view) {
    if (view === 'canvas') {
      const id = activeId();
      const B = G('QLMBoardStore');
      const lb = B && Array.isArray(B.loadedBoards) ? B.loadedBoards : [];
      if (id && !lb.some((b) => b && b.id === id)) hydrateAndReload(id);
      return;
    }
    guard('view', () => {
      const B = G('QLMBoardStore');
      const lb = B && Array.isArray(B.loadedBoards) ? B.loadedBoards : null;
      if (!lb) return;
      const open = new Set(tabsNow());
      const un = imageConvert('wUnhydrateWorkspace');
      for (let i = lb.length - 1; i >= 0; i--) {
        const b = lb[i];
        if (!b || open.has(b.id)) continue;
        lb.splice(i, 1);
        if (un) Promise.resolve(un(b)).catch(() => {});
      }
      const R = G('QLMImageRefs');
      if (!R || typeof R.wCollectImgRefKeys !== 'function' || typeof R.wReleaseImgUrls !== 'function' || typeof R.refKeyOf !== 'function' || !(R.refByUrl instanceof Map)) return;
      const used = new Set();
      const st = refs.sessionsStore;
      for (const t of open) {
        const s = st && st.has(t) ? st.get(t) : null;
        const w = listNow().find((x) => isObj(x) && x.id === t);
        R.wCollectImgRefKeys(arr(s ? s.nodes : w && w.nodes), used);
      }
      const cached = new Set();
      for (const ref of R.refByUrl.values()) { const k = R.refKeyOf(ref); if (k) cached.add(k); }
      R.wReleaseImgUrls([...cached].filter((k) => !used.has(k)));
    });
  }

  return {
    openTab, closeTab, switchWs, openBoardFromHome, goHome, stashActiveBoard, currentGraph, loadWsInto, finishLoad,
    hydrateAndReload, ensureBoardHydrated, newWs, renameWs, restoreTabs, onViewChange,
  };
}

const QLMBoardTabs = Object.freeze({ create: createBoardTabs });

const L = G('QLMVeloraLogic');
if (L && typeof L === 'object') {
  L.createVeloraSessions = createVeloraSessions;
  L.createWorkspaceListActions = createWorkspaceListActions;
}
globalThis.QLMSessionsStore = QLMSessionsStore;
globalThis.QLMBoardTabs = QLMBoardTabs;
export { QLMSessionsStore, QLMBoardTabs, createVeloraSessions, createWorkspaceListActions, makeCanvasSession };
