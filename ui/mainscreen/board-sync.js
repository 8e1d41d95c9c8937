// Keeping the open board safe when the page is left and in step with other
// pages of the same origin.
//
// Leaving: on `pagehide`, `beforeunload` and the desktop host's exit flush,
// a save that waits for its pause (or runs) is written at once, synchronously,
// into the board store; a failed write leaves a recovery record. When the page
// only becomes hidden and lives on, the waiting save runs through the service
// API's queue instead (a synchronous write beside a queued one could put an
// older list over a newer one). After any such write nothing is pending and
// the page's revision is the written one.
//
// Two pages of one board: every board write carries the page's base (the
// boards as the page last read, wrote or took them in) and the store merges
// the page's changes over whatever another page stored since, so a write
// never puts a page's older copy over another page's edit. When the write
// merged something in, the page takes it in too (`afterWrite`).
//
// Syncing: every 3 s and on every `qlm_ws_sync` message the stored revision
// is read; when another page wrote a newer list, its changes are taken in
// against the page's base, keeping the page's own unsaved edits (also after
// a failed save whose bar was dismissed); where both pages changed the same
// field the page's own value stays, to be saved next. Undo steps, a parked
// save, the save timer's graph and the recovery record of each board get the
// other page's changes too, so undoing one's own edit never takes them out.
//
// Globals: QLMBoardSync {bind, saveBeforeLeave, startSyncPolling, syncOnceNow,
// applyLatestSync, adoptStored, setBase, writeBoards, afterWrite, markDirty,
// clearDirty, isDirty, edgeTimeOf, syncAlignOnly, sameBoardForSync,
// LEAVE_FAIL_TEXT}. Reads at call time: QLMBoardStore, QLMBoardMerge,
// QLMVeloraLogic (composeWorkspaceList), QLMWorkspaceList (syncAlignOnly),
// QLMRuntimeChannel, QLMRuntimeErrors, QLMCrashLog, QLMStorageFile (log lines).
//
// deps (the main screen's app record): refs, api, activeWsIdRef, wsRevRef,
// wsAppliedRevRef, setWsRev, setWorkspaces, setSaveState, saveNow,
// rememberSaveRecovery, lsGet, APP_VERSION, and optionally lsSet,
// setSaveRecovery, persistRuns (the run record, written when the page goes),
// composeWorkspaceList, loadWsInto, loadBoardIntoCanvas, hydrateAndReload,
// CanvasStore, historyStore, setSel, setViewport.

const g = globalThis;
const SYNC_EVERY_MS = 3000;
const INDEX_KEY = 'qlm_web_workspaces';
export const LEAVE_FAIL_TEXT = '离开页面前的本地保存失败';
const LEAVE_CONFIRM_TEXT = '当前画布尚未安全保存，离开后可从恢复记录重试保存。';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);
const refOf = (r) => (r && typeof r === 'object' ? r.current : undefined);

function call(fn, ...args) {
  if (typeof fn !== 'function') return undefined;
  try { return fn(...args); } catch (e) {
    try { console.warn('[qlm][board-sync]', e); } catch { /* no console */ }
    return undefined;
  }
}

function activeIdOf(deps) {
  return refOf(deps.activeWsIdRef) || '';
}

function setRev(deps, rev) {
  if (typeof rev !== 'number' || !Number.isFinite(rev)) return;
  if (deps.wsRevRef && typeof deps.wsRevRef === 'object') deps.wsRevRef.current = rev;
  call(deps.setWsRev, rev);
}

function markApplied(deps, rev) {
  if (deps.wsAppliedRevRef && typeof deps.wsAppliedRevRef === 'object') deps.wsAppliedRevRef.current = rev;
  setRev(deps, rev);
}

function logLine(line) {
  try {
    const F = g.QLMStorageFile;
    if (F && typeof F.logLine === 'function') { F.logLine(line); return; }
  } catch { /* the console below */ }
  try { console.info('[qlm] ' + line); } catch { /* no console */ }
}

function crash(kind, rec) {
  try { const C = g.QLMCrashLog; if (C && typeof C.record === 'function') C.record(kind, rec); } catch { /* never blocks */ }
}

// ------------------------------------------------------------------ unsaved edits

// Until boards have sessions of their own, a board is dirty from a commit
// that schedules its save until a save of the list succeeds with nothing
// newer waiting.
export function markDirty(refs, id) {
  if (!refs || !id) return;
  if (!(refs.dirtyBoards instanceof Set)) refs.dirtyBoards = new Set();
  refs.dirtyBoards.add(id);
}

export function clearDirty(refs, id) {
  if (!refs || !(refs.dirtyBoards instanceof Set)) return;
  if (id) refs.dirtyBoards.delete(id); else refs.dirtyBoards.clear();
}

export function isDirty(refs, id) {
  if (!refs || !id) return false;
  const s = refs.sessionsStore;
  try {
    if (s && typeof s.has === 'function' && s.has(id)) {
      const sess = s.get(id);
      if (sess && sess.dirty) return true;
    }
  } catch { /* the marks below */ }
  return refs.dirtyBoards instanceof Set && refs.dirtyBoards.has(id);
}

// ------------------------------------------------------------------ list helpers

// Result entries a run holds back until they are on disk ride on every
// board write (see QLMGenerationResults.withHeldEntries).
function withHeld(deps, list) {
  const R = g.QLMGenerationResults;
  const held = deps.refs && deps.refs.heldResults;
  if (!held || !R || typeof R.withHeldEntries !== 'function') return list;
  try { return R.withHeldEntries(list, held); } catch { return list; }
}

function composeList(deps) {
  if (typeof deps.composeWorkspaceList === 'function') {
    try { const l = deps.composeWorkspaceList(); if (Array.isArray(l)) return l; } catch { /* below */ }
  }
  const L = g.QLMVeloraLogic;
  if (L && typeof L.composeWorkspaceList === 'function') {
    try { const l = L.composeWorkspaceList(deps); if (Array.isArray(l)) return l; } catch { /* below */ }
  }
  const refs = deps.refs || {};
  const id = activeIdOf(deps);
  return arr(refs.workspaces).map((w) => (w && w.id === id && refs.historyWsId === id
    ? { ...w, nodes: arr(refs.nodes), edges: arr(refs.edges), groups: arr(refs.groups) } : w));
}

// Node data copied one level deep; edges and groups copied: the write keeps
// what the page holds at this moment, whatever changes after.
function frozenList(list) {
  return arr(list).map((w) => (isObj(w) ? {
    ...w,
    nodes: arr(w.nodes).map((n) => (isObj(n) ? { ...n, data: isObj(n.data) ? { ...n.data } : n.data } : n)),
    edges: arr(w.edges).map((e) => (isObj(e) ? { ...e } : e)),
    groups: arr(w.groups).map((gr) => (isObj(gr) ? { ...gr, memberIds: arr(gr.memberIds).slice() } : gr)),
  } : w));
}

function storedRev(deps) {
  try {
    const idx = typeof deps.lsGet === 'function' ? deps.lsGet(INDEX_KEY, null) : null;
    if (isObj(idx) && typeof idx.rev === 'number' && Number.isFinite(idx.rev)) return idx.rev;
  } catch { /* the page's own below */ }
  const r = refOf(deps.wsRevRef);
  return typeof r === 'number' ? r : 0;
}

function leaveError() {
  const E = g.QLMRuntimeErrors;
  try {
    if (E && typeof E.qlError === 'function') return E.qlError('storage', LEAVE_FAIL_TEXT, { retryable: true });
  } catch { /* plain record below */ }
  return { ok: false, code: 'storage', message: LEAVE_FAIL_TEXT, retryable: true };
}

function broadcast() {
  try { const B = g.QLMBoardStore; if (B && typeof B.bcNotify === 'function') B.bcNotify(); } catch { /* other pages poll */ }
}

// ------------------------------------------------------------------ leaving

// The leave-time write replaces the whole index like a queued write does, so
// it keeps the same guard: a stored board this page's list does not hold
// (another page made it) stays, unless it is being deleted for good.
// Like a queued write, it also lays this page's changes over what another
// page stored since the page's base (the boards are read only then).
function withStoredBoards(B, listIn, deps) {
  let list = listIn;
  try {
    // the small index first: the boards themselves are read only when it
    // names one this list lacks, or moved since the page's base
    const idx = typeof deps.lsGet === 'function' ? deps.lsGet(INDEX_KEY, null) : null;
    const refs = deps.refs || {};
    const rev = isObj(idx) ? idx.rev : null;
    let stored;
    const readStored = () => {
      if (stored === undefined) stored = B && typeof B.read === 'function' ? B.read(null) : null;
      return stored;
    };
    if (refs.boardBase && B && typeof B.mergeOverStored === 'function' && typeof B.mergeNeeded === 'function' && B.mergeNeeded(refs.boardBase, rev)) {
      list = B.mergeOverStored(list, refs.boardBase, readStored(), activeIdOf(deps)).list;
    }
    const have0 = new Set(list.map((w) => isObj(w) && w.id));
    if (isObj(idx) && Array.isArray(idx.workspaces) && !idx.workspaces.some((w) => isObj(w) && w.id && !have0.has(w.id))) return list;
    readStored();
    if (!isObj(stored) || !Array.isArray(stored.workspaces)) return list;
    const have = new Set(list.map((w) => isObj(w) && w.id));
    const purge = B.purgeIntent && typeof B.purgeIntent.has === 'function' ? B.purgeIntent : new Set();
    const extra = stored.workspaces.filter((w) => isObj(w) && w.id && !have.has(w.id) && !purge.has(w.id));
    return extra.length ? list.concat(extra) : list;
  } catch { return list; }
}

// saveBeforeLeave(deps, kind): kind "hidden" (the page lives on) runs the
// waiting save through the queue and answers its promise; "pagehide",
// "beforeunload" and "exit" write synchronously and answer whether the write
// succeeded (null when nothing was waiting).
export function saveBeforeLeave(deps, kind) {
  const refs = deps.refs || {};
  const waiting = !!refs.savePending || !!refs.saveTimer || !!refs.saving;
  if (!waiting) return null;
  // Nothing is written before a board read succeeded in this page.
  if (refs.boardsReadOk === false) return null;
  const debounced = !!refs.saveTimer;
  if (refs.saveTimer) { clearTimeout(refs.saveTimer); refs.saveTimer = null; }
  if (kind === 'hidden') {
    // A running save writes its parked request after it on its own; a save
    // still waiting for its pause is asked for now (parked when one runs).
    if (!(debounced || refs.savePending === true)) return Promise.resolve(true);
    if (refs.savePending === true) refs.savePending = false;
    return Promise.resolve(call(deps.saveNow)).catch(() => false);
  }
  const B = g.QLMBoardStore;
  const rev = storedRev(deps) + 1;
  const activeId = activeIdOf(deps);
  let ok = false;
  try {
    const list = withStoredBoards(B, frozenList(withHeld(deps, composeList(deps))), deps);
    ok = !!(B && typeof B.write === 'function' && B.write({ schemaVersion: 1, workspaces: list, activeId, rev }));
    if (ok && typeof B.dropPurgedAfterWrite === 'function') B.dropPurgedAfterWrite(list);
  } catch { ok = false; }
  refs.savePending = false;
  if (refs.saveParked instanceof Map) refs.saveParked.clear();
  if (ok) {
    setRev(deps, rev);
    clearDirty(refs);
    broadcast();
  } else {
    call(deps.rememberSaveRecovery, { nodes: arr(refs.nodes), edges: arr(refs.edges), groups: arr(refs.groups) }, leaveError(), activeId);
  }
  return ok;
}

// The record of running generation runs is written as it stands when the
// page goes: a run writes some of its changes a moment later, and the record
// read at the next start must be the last one.
function writeRunRecord(deps) {
  const refs = deps.refs || {};
  if (!(refs.genRuns instanceof Map) || !refs.genRuns.size) return;
  try { call(deps.persistRuns); } catch { /* the board write goes on */ }
}

// Installs the leave-time writes once; answers the remover.
export function installLeaveSave(deps) {
  const w = typeof window !== 'undefined' ? window : null;
  const d = typeof document !== 'undefined' ? document : null;
  if (!w) return () => {};
  const onHide = () => { writeRunRecord(deps); saveBeforeLeave(deps, 'pagehide'); };
  const onExit = () => { writeRunRecord(deps); saveBeforeLeave(deps, 'exit'); };
  const onUnload = (e) => {
    writeRunRecord(deps);
    saveBeforeLeave(deps, 'beforeunload');
    const refs = deps.refs || {};
    if (refs.saveRecovery && e) {
      e.preventDefault();
      e.returnValue = LEAVE_CONFIRM_TEXT;
      return LEAVE_CONFIRM_TEXT;
    }
    return undefined;
  };
  const onVisibility = () => { if (d && d.visibilityState === 'hidden') saveBeforeLeave(deps, 'hidden'); };
  w.addEventListener('pagehide', onHide);
  w.addEventListener('beforeunload', onUnload);
  w.addEventListener('qlm:exit-flush', onExit);
  if (d) d.addEventListener('visibilitychange', onVisibility);
  return () => {
    w.removeEventListener('pagehide', onHide);
    w.removeEventListener('beforeunload', onUnload);
    w.removeEventListener('qlm:exit-flush', onExit);
    if (d) d.removeEventListener('visibilitychange', onVisibility);
  };
}

// ------------------------------------------------------------------ the page's base

// The boards as this page last read, wrote or took them in, with the stored
// revision they belong to: {rev, boards: Map id → board}. A board write hands
// it to the store, which merges this page's changes over whatever another page
// stored since (QLMBoardStore.mergeOverStored); the sync takes another page's
// changes in against it. A new record each time, so a write keeps the base of
// the moment its list was composed.
export function setBase(refs, rev, list) {
  if (!refs) return null;
  const boards = new Map();
  for (const w of arr(list)) if (isObj(w) && w.id && !boards.has(w.id)) boards.set(w.id, w);
  refs.boardBase = { rev: typeof rev === 'number' && Number.isFinite(rev) ? rev : null, boards };
  return refs.boardBase;
}

function merger() {
  const M = g.QLMBoardMerge;
  return M && typeof M.diffBoard === 'function' ? M : null;
}

// writeBoards(deps, payload) → the service API's answer of a board-list write
// that carries the page's base. While it runs the sync holds back (it would
// read a list this write is about to replace).
export async function writeBoards(deps, payload) {
  const refs = deps.refs || {};
  const base = refs.boardBase || null;
  refs.writesInFlight = (refs.writesInFlight || 0) + 1;
  try {
    return await deps.api('workspaces', base ? { ...payload, base } : payload);
  } finally {
    refs.writesInFlight -= 1;
  }
}

// afterWrite(deps, sent, answer): a successful write's answer taken in. When
// the store merged another page's changes into the written list (or kept
// boards this page did not list), those changes are laid over everything the
// page holds; the written list becomes the page's base.
export function afterWrite(deps, sent, answer) {
  const refs = deps.refs || {};
  if (!isObj(answer) || !answer.ok || !Array.isArray(answer.workspaces)) return false;
  const sentById = new Map(arr(sent).filter(isObj).map((w) => [w.id, w]));
  const extra = answer.workspaces.some((w) => isObj(w) && !sentById.has(w.id));
  let took = null;
  if (answer.merged || extra) took = adoptStored(deps, answer.workspaces, sentById, { inPlace: true });
  setBase(refs, answer.rev, answer.workspaces);
  return !!(took && took.changed);
}

// ------------------------------------------------------------------ taking another page's changes in

function graphOf(x) {
  return { nodes: arr(x && x.nodes), edges: arr(x && x.edges), groups: arr(x && x.groups) };
}

// A graph held for later (an undo step, a waiting save) with the patch laid
// over it; the same record when the patch changes nothing in it.
function rebaseGraph(M, held, base, patch) {
  if (!isObj(held)) return held;
  const r = M.applyPatch(graphOf(held), base, patch);
  const out = graphOf(r.board);
  const cur = graphOf(held);
  if (out.nodes === cur.nodes && out.edges === cur.edges && out.groups === cur.groups) return held;
  return { ...held, ...out };
}

// Everything the page keeps of one board besides its live graph: its undo
// steps (so undoing one's own edit never takes the other page's back out),
// a save parked behind a running one, the graph the save timer holds, the
// recovery record of a failed save.
function rebaseHeld(deps, M, id, base, patch, shown) {
  const refs = deps.refs || {};
  const st = refs.sessionsStore;
  const sess = st && typeof st.has === 'function' && st.has(id) ? st.get(id) : null;
  const history = shown ? refs.history : (sess && sess.history);
  if (history && Array.isArray(history.stack)) {
    for (let i = 0; i < history.stack.length; i++) {
      const snap = history.stack[i];
      if (isObj(snap) && (!snap.boardId || snap.boardId === id)) history.stack[i] = rebaseGraph(M, snap, base, patch);
    }
  }
  const parked = refs.saveParked;
  if (parked instanceof Map && parked.has(id)) {
    const entry = parked.get(id);
    if (entry) entry.snapshot = rebaseGraph(M, entry.snapshot, base, patch);
  }
  if (isObj(refs.savePending) && refs.savePending.workspaceId === id) {
    refs.savePending = { ...refs.savePending, snapshot: rebaseGraph(M, refs.savePending.snapshot, base, patch) };
  }
  if (refs.saveTimer && refs.saveTimerBoard === id && isObj(refs.saveTimerGraph)) {
    refs.saveTimerGraph = rebaseGraph(M, refs.saveTimerGraph, base, patch);
  }
  const rec = refs.saveRecovery;
  if (isObj(rec) && rec.wsId === id && isObj(rec.snapshot)) {
    const snap = rebaseGraph(M, rec.snapshot, base, patch);
    if (snap !== rec.snapshot) {
      refs.saveRecovery = { ...rec, snapshot: snap };
      call(deps.lsSet, 'qlm_web_save_recovery', refs.saveRecovery);
      call(deps.setSaveRecovery, refs.saveRecovery);
    }
  }
}

// The board on screen takes a merged graph without a save of its own: the
// canvas, its session and the selection follow. With nothing of the page's
// own left unsaved, a sync shows the stored board as a load does; after the
// page's own write (the user may be typing on) the graph is laid in place.
function showMerged(deps, id, board, clean, inPlace) {
  const refs = deps.refs || {};
  // the end of a load still waiting for its first frame comes first
  if (refs.pendingLoad && typeof refs.pendingLoad.finish === 'function') refs.pendingLoad.finish();
  const gr = graphOf(board);
  if (clean && !inPlace) {
    loadKeepingView(deps, board);
  } else {
    refs.skipInitialPersistence = true;
    if (deps.CanvasStore && typeof deps.CanvasStore.replace === 'function') {
      deps.CanvasStore.replace(gr.nodes, gr.edges, gr.groups, { persist: false, reason: 'sync' });
    } else {
      refs.nodes = gr.nodes; refs.edges = gr.edges; refs.groups = gr.groups;
      call(deps.setNodes, gr.nodes); call(deps.setEdges, gr.edges); call(deps.setGroups, gr.groups);
    }
    const st = refs.sessionsStore;
    const sess = st && typeof st.has === 'function' && st.has(id) ? st.get(id) : null;
    if (sess) { sess.nodes = refs.nodes; sess.edges = refs.edges; sess.groups = refs.groups; sess.dirty = !clean; }
    const ids = new Set(gr.nodes.filter(isObj).map((n) => n.id));
    const sel = arr(refs.sel);
    if (sel.some((x) => !ids.has(x))) call(deps.setSel, sel.filter((x) => ids.has(x)));
  }
  call(deps.hydrateAndReload, id);
}

// adoptStored(deps, incoming, base, {inPlace}) → {changed, activeChanged, conflicts}:
// the boards another page stored (`incoming`) taken into this page against
// the boards this page's content came from (`base`, a Map by id). Each board
// keeps what this page changed and gains what the other page changed; where
// both changed the same field this page's value stays (it is saved next). A
// board the other page deleted for good goes, unless this page changed it or
// has it open; boards the other page made join the list. `inPlace` (after
// the page's own write): the board on screen is never reloaded.
export function adoptStored(deps, incoming, base, options) {
  const inPlace = !!(options && options.inPlace);
  const refs = deps.refs || {};
  const M = merger();
  const out = { changed: false, activeChanged: false, conflicts: 0 };
  if (!M) return out;
  const bases = base instanceof Map ? base : new Map();
  const inById = new Map(arr(incoming).filter(isObj).map((w) => [w.id, w]));
  const activeId = activeIdOf(deps);
  const shownId = activeId && refs.historyWsId === activeId ? activeId : '';
  const st = refs.sessionsStore;
  const sessionOf = (id) => (st && typeof st.has === 'function' && st.has(id) ? st.get(id) : null);
  // an undo step of a typing burst still waiting is recorded first, so it is rebased too
  try { if (deps.historyStore && typeof deps.historyStore.flushPending === 'function') deps.historyStore.flushPending(); } catch { /* history is best effort */ }
  const purged = (() => { const B = g.QLMBoardStore; return B && B.purgeIntent && typeof B.purgeIntent.has === 'function' ? B.purgeIntent : new Set(); })();
  const list = arr(refs.workspaces);
  const next = [];
  const seen = new Set();
  let shown = null;
  for (const w of list) {
    if (!isObj(w) || !w.id) { next.push(w); continue; }
    seen.add(w.id);
    const sess = sessionOf(w.id);
    const liveGraph = w.id === shownId ? { nodes: arr(refs.nodes), edges: arr(refs.edges), groups: arr(refs.groups) } : (sess ? graphOf(sess) : graphOf(w));
    const live = { ...w, ...liveGraph };
    const theirs = inById.get(w.id);
    const b = bases.get(w.id) || null;
    if (!theirs) {
      if (b && w.id !== activeId && !sess && M.sameBoard(b, live)) { out.changed = true; continue; }
      next.push(w);
      continue;
    }
    if (theirs === b) { next.push(w); continue; }
    const patch = M.diffBoard(b, theirs);
    if (patch.empty) { next.push(w); continue; }
    const r = M.applyPatch(live, b, patch);
    out.conflicts += r.conflicts;
    rebaseHeld(deps, M, w.id, b, patch, w.id === shownId);
    const clean = M.sameBoard(r.board, theirs);
    if (clean) { clearDirty(refs, w.id); if (sess) sess.dirty = false; }
    if (!r.changed) { next.push(w); continue; }
    out.changed = true;
    const merged = { ...w, ...r.board, id: w.id };
    next.push(merged);
    if (w.id === shownId) { shown = { board: merged, clean }; continue; }
    if (sess) { sess.nodes = merged.nodes; sess.edges = merged.edges; sess.groups = merged.groups; sess.editedAt = Date.now(); if (!clean) sess.dirty = true; }
  }
  for (const t of arr(incoming)) {
    if (!isObj(t) || !t.id || seen.has(t.id) || purged.has(t.id)) continue;
    next.push(t);
    out.changed = true;
  }
  if (out.changed) {
    refs.workspaces = next;
    call(deps.setWorkspaces, next);
  }
  if (shown) {
    const before = arr(refs.edges);
    logEdgeChange(shownId, before, arr(shown.board.edges));
    showMerged(deps, shownId, shown.board, shown.clean, inPlace);
    out.activeChanged = true;
  }
  if (out.conflicts) {
    crash('sync-conflict', { scope: 'applyLatest', message: '活动画布本地修改与同步冲突，保留本地', boardId: activeId, version: deps.APP_VERSION || '', extra: { conflicts: out.conflicts } });
  }
  return out;
}

function edgeLine(e) { return e.from + '>' + e.to; }

function logEdgeChange(id, before, after) {
  const beforeIds = new Set(before.map((e) => e && e.id));
  const afterIds = new Set(after.map((e) => e && e.id));
  const gone = before.filter((e) => e && !afterIds.has(e.id));
  const added = after.filter((e) => e && !beforeIds.has(e.id));
  if (!gone.length && !added.length) return;
  logLine('board-sync-apply ws=' + id + ' edges ' + before.length + '→' + after.length + ' gone=' + gone.length
    + ' added=' + added.length + ' goneE=' + gone.slice(0, 2).map(edgeLine).join(',') + ' addE=' + added.slice(0, 2).map(edgeLine).join(','));
}

// ------------------------------------------------------------------ syncing

const ALIGN_GRACE_MS = 12000;

export function syncAlignOnly(o) {
  const L = g.QLMWorkspaceList;
  if (L && typeof L.syncAlignOnly === 'function') return !!L.syncAlignOnly(o);
  const x = o || {};
  const grace = typeof x.graceMs === 'number' ? x.graceMs : ALIGN_GRACE_MS;
  if (x.lastSelfSaveAt && x.now - x.lastSelfSaveAt < grace) return true;
  return x.incomingRev != null && x.appliedRev != null && String(x.incomingRev) === String(x.appliedRev);
}

// Whether the stored board holds what the page shows, positions and sizes
// left aside. Every field of every node's data counts: a title, or a text
// edited to one of the same length, is content another page changed.
export function sameBoardForSync(a, b) {
  if (!isObj(a) || !isObj(b)) return false;
  if (String(a.name || '') !== String(b.name || '')) return false;
  const nodesOf = (x) => arr(x.nodes).map((n) => (isObj(n) ? [n.id, n.type, isObj(n.data) ? n.data : {}] : null));
  const edgesOf = (x) => arr(x.edges).map((e) => (isObj(e) ? [e.id, e.from, e.to, e.batchSrcId || ''] : null));
  const groupsOf = (x) => arr(x.groups).map((gr) => (isObj(gr) ? [gr.id, arr(gr.memberIds), gr.name || '', gr.pad || null] : null));
  try {
    return JSON.stringify([nodesOf(a), edgesOf(a), groupsOf(a)]) === JSON.stringify([nodesOf(b), edgesOf(b), groupsOf(b)]);
  } catch { return false; }
}

// The time stamp in an edge's id ("e" or "n", ten or more digits, "_").
export function edgeTimeOf(edge) {
  const m = /^[ne](\d{10,})_/.exec(String((edge && edge.id) || ''));
  return m ? Number(m[1]) : 0;
}

function gestureRunning(refs) {
  return !!(refs.drag || refs.resize || refs.connFrom || refs.pan || refs.box || refs.groupResize);
}

function busyWriting(refs) {
  return !!(refs.saving || refs.savePending || refs.saveTimer || refs.writesInFlight > 0);
}

function paused(deps) {
  if (deps.refs && deps.refs.syncLoopPaused) return true;
  const B = g.QLMBoardStore;
  return !!(B && B.syncPaused);
}

// applyLatestSync(deps, doc) → true when the document counts as applied:
// another page's stored list taken in against the page's base, keeping the
// page's own unsaved edits (adoptStored); the document becomes the base.
export function applyLatestSync(deps, doc) {
  const refs = deps.refs || {};
  if (paused(deps) || !isObj(doc) || !arr(doc.workspaces).length) return false;
  if (busyWriting(refs) || gestureRunning(refs)) return false;
  const incoming = arr(doc.workspaces).filter(isObj).map((w) => ({ ...w, nodes: arr(w.nodes), edges: arr(w.edges), groups: arr(w.groups) }));
  const base = refs.boardBase && refs.boardBase.boards instanceof Map ? refs.boardBase.boards : new Map();
  const took = adoptStored(deps, incoming, base);
  setBase(refs, typeof doc.rev === 'number' ? doc.rev : null, incoming);
  refs.lastAdopt = took;
  return true;
}

function loadKeepingView(deps, board) {
  if (typeof deps.loadWsInto === 'function') { call(deps.loadWsInto, board, { keepView: true }); return; }
  const refs = deps.refs || {};
  const vp = refs.viewport ? { ...refs.viewport } : null;
  call(deps.loadBoardIntoCanvas, board);
  if (vp) call(deps.setViewport, vp);
}

function focusInField() {
  try {
    const el = typeof document !== 'undefined' ? document.activeElement : null;
    if (!el) return false;
    return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || !!el.isContentEditable;
  } catch { return false; }
}

// One sync step; answers what it did ("skip", "same", "align", "applied")
// for tests and diagnostics.
export async function syncOnceNow(deps) {
  const refs = deps.refs || {};
  if (focusInField() || gestureRunning(refs) || busyWriting(refs)) return 'skip';
  if (paused(deps)) return 'skip';
  let light = null;
  try { light = await deps.api('workspaces', { light: true }); } catch { return 'skip'; }
  const rev = light && typeof light.rev === 'number' ? light.rev : null;
  if (rev === null) return 'skip';
  const mine = refOf(deps.wsRevRef);
  if (mine === null || mine === undefined) { setRev(deps, rev); return 'same'; }
  if (rev === mine) return 'same';
  // no save of the page records its own time: the revisions decide
  if (syncAlignOnly({ now: Date.now(), lastSelfSaveAt: 0, incomingRev: rev, appliedRev: refOf(deps.wsAppliedRevRef) })) {
    setRev(deps, rev);
    return 'align';
  }
  let doc = null;
  try { doc = await deps.api('workspaces'); } catch { return 'skip'; }
  if (!isObj(doc)) return 'skip';
  // The page may have started a save or a gesture while reading.
  if (busyWriting(refs) || gestureRunning(refs)) return 'skip';
  const r = typeof doc.rev === 'number' ? doc.rev : rev;
  if (!applyLatestSync(deps, doc)) return 'skip';
  markApplied(deps, r);
  const took = refs.lastAdopt || {};
  if (!took.changed) return 'same';
  if (!isDirty(refs, activeIdOf(deps))) call(deps.setSaveState, 'saved');
  return 'applied';
}

// Polls every 3 s and listens on qlm_ws_sync; answers the stop function.
export function startSyncPolling(deps, options = {}) {
  const every = typeof options.everyMs === 'number' ? options.everyMs : SYNC_EVERY_MS;
  let busy = false;
  const step = () => {
    if (busy) return;
    busy = true;
    Promise.resolve().then(() => syncOnceNow(deps)).catch(() => 'skip').then(() => { busy = false; });
  };
  const timer = setInterval(step, every);
  let channel = null;
  let off = null;
  const C = g.QLMRuntimeChannel;
  if (C && typeof C.create === 'function') {
    channel = C.create('qlm_ws_sync');
    if (channel && channel.supported) off = channel.add(step);
    else { try { if (channel) channel.close(); } catch { /* gone */ } channel = null; }
  }
  if (!channel && typeof g.BroadcastChannel === 'function') {
    try {
      const bc = new g.BroadcastChannel('qlm_ws_sync');
      bc.onmessage = step;
      channel = { close: () => bc.close() };
    } catch { channel = null; }
  }
  return () => {
    clearInterval(timer);
    if (off) off();
    if (channel) { try { channel.close(); } catch { /* gone */ } }
  };
}

// bind(deps) → unbind: the leave-time writes now, the sync once the board
// has loaded (call bind when it has).
export function bind(deps) {
  const offLeave = installLeaveSave(deps);
  const stop = startSyncPolling(deps);
  return () => { offLeave(); stop(); };
}

const QLMBoardSync = Object.freeze({
  bind, installLeaveSave, saveBeforeLeave, startSyncPolling, syncOnceNow, applyLatestSync,
  adoptStored, setBase, writeBoards, afterWrite,
  markDirty, clearDirty, isDirty, edgeTimeOf, syncAlignOnly, sameBoardForSync, LEAVE_FAIL_TEXT,
});

g.QLMBoardSync = QLMBoardSync;
export { QLMBoardSync };
