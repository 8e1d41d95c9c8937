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
// Syncing: every 3 s and on every `qlm_ws_sync` message the stored revision
// is read; when another page wrote a newer list, it is applied, unless this
// page has unsaved edits of the active board or newer local edges. The active
// board is never replaced by another board's content, and a board missing
// from the incoming list stays on screen.
//
// Globals: QLMBoardSync {bind, saveBeforeLeave, startSyncPolling, syncOnceNow,
// applyLatestSync, markDirty, clearDirty, isDirty, edgeTimeOf, syncAlignOnly,
// sameBoardForSync, LEAVE_FAIL_TEXT}. Reads at call time: QLMBoardStore,
// QLMVeloraLogic (composeWorkspaceList), QLMGenerationResults (mergeWsList),
// QLMWorkspaceList (syncAlignOnly), QLMRuntimeChannel,
// QLMRuntimeErrors, QLMCrashLog, QLMStorageFile (log lines).
//
// deps (the main screen's app record): refs, api, activeWsIdRef, wsRevRef,
// wsAppliedRevRef, setWsRev, setWorkspaces, setActiveWsId, setSaveState,
// saveNow, rememberSaveRecovery, lsGet, APP_VERSION, and optionally
// persistRuns (the run record, written when the page goes),
// composeWorkspaceList, refreshSessionsFromList, loadWsInto, loadBoardIntoCanvas,
// hydrateAndReload, onSyncApplied, isSyncPaused, lastSelfSaveAt, setViewport.

const g = globalThis;
const SYNC_EVERY_MS = 3000;
const NEWER_LOCAL_MS = 1000;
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
function withStoredBoards(B, list, deps) {
  try {
    // the small index first: the boards themselves are read only when it
    // names one this list lacks
    const idx = typeof deps.lsGet === 'function' ? deps.lsGet(INDEX_KEY, null) : null;
    const have0 = new Set(list.map((w) => isObj(w) && w.id));
    if (isObj(idx) && Array.isArray(idx.workspaces) && !idx.workspaces.some((w) => isObj(w) && w.id && !have0.has(w.id))) return list;
    const stored = B && typeof B.read === 'function' ? B.read(null) : null;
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
// edited to one of the same length, is content another page changed, and a
// page that kept its own copy would write it back over that change.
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

function newestEdge(edges) {
  let t = 0;
  for (const e of arr(edges)) t = Math.max(t, edgeTimeOf(e));
  return t;
}

function gestureRunning(refs) {
  return !!(refs.drag || refs.resize || refs.connFrom || refs.pan || refs.box || refs.groupResize);
}

function paused(deps) {
  if (deps.refs && deps.refs.syncLoopPaused) return true;
  const B = g.QLMBoardStore;
  return !!(B && B.syncPaused);
}

function edgeLine(e) { return e.from + '>' + e.to; }

// applyLatestSync(deps, doc) → true when the document counts as applied.
export function applyLatestSync(deps, doc) {
  const refs = deps.refs || {};
  if (paused(deps) || !isObj(doc) || !arr(doc.workspaces).length) return false;
  if (refs.saving || refs.savePending || refs.saveTimer || gestureRunning(refs)) return false;
  const incoming = arr(doc.workspaces).filter(isObj).map((w) => ({ ...w, nodes: arr(w.nodes), edges: arr(w.edges), groups: arr(w.groups) }));
  const activeId = activeIdOf(deps);
  const stored = incoming.find((w) => w.id === activeId) || null;

  // Guards first: nothing is touched when this page keeps its own version.
  if (stored) {
    const localTs = newestEdge(refs.edges);
    const diskTs = newestEdge(stored.edges);
    if (localTs - diskTs > NEWER_LOCAL_MS) {
      logLine('board-sync-skip ws=' + activeId + ' localTs=' + localTs + ' diskTs=' + diskTs + '（本地更新，不覆盖）');
      Promise.resolve(call(deps.saveNow)).catch(() => {});
      return true;
    }
  }
  if (isDirty(refs, activeId)) {
    crash('sync-conflict', { scope: 'applyLatest', message: '活动画布本地修改与同步冲突，保留本地', boardId: activeId, version: deps.APP_VERSION || '' });
    return true;
  }

  const R = g.QLMGenerationResults;
  let merged = incoming;
  try { if (R && typeof R.mergeWsList === 'function') merged = R.mergeWsList(incoming, arr(refs.workspaces)) || incoming; } catch { merged = incoming; }
  // The board on screen stays, with what it shows, when the other page's
  // list does not name it: its next save writes it back.
  if (activeId && !stored) {
    const own = arr(refs.workspaces).find((w) => isObj(w) && w.id === activeId);
    const live = { ...(own || { id: activeId, name: '' }), nodes: arr(refs.nodes), edges: arr(refs.edges), groups: arr(refs.groups) };
    merged = merged.concat([live]);
  }
  refs.workspaces = merged;
  call(deps.setWorkspaces, merged);
  call(deps.refreshSessionsFromList, merged);
  if (!stored) return true;

  const board = merged.find((w) => w.id === activeId) || stored;
  const before = arr(refs.edges);
  const after = arr(board.edges);
  const beforeIds = new Set(before.map((e) => e && e.id));
  const afterIds = new Set(after.map((e) => e && e.id));
  const gone = before.filter((e) => e && !afterIds.has(e.id));
  const added = after.filter((e) => e && !beforeIds.has(e.id));
  if (gone.length || added.length) {
    logLine('board-sync-apply ws=' + activeId + ' edges ' + before.length + '→' + after.length + ' gone=' + gone.length
      + ' added=' + added.length + ' goneE=' + gone.slice(0, 2).map(edgeLine).join(',') + ' addE=' + added.slice(0, 2).map(edgeLine).join(','));
  }
  loadKeepingView(deps, board);
  call(deps.hydrateAndReload, activeId);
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

// One sync step; answers what it did ("skip", "same", "align", "applied",
// "kept") for tests and diagnostics.
export async function syncOnceNow(deps) {
  const refs = deps.refs || {};
  if (focusInField() || gestureRunning(refs) || refs.saving || refs.savePending || refs.saveTimer) return 'skip';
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
  if (refs.saving || refs.savePending || refs.saveTimer || gestureRunning(refs)) return 'skip';
  const r = typeof doc.rev === 'number' ? doc.rev : rev;
  const id = activeIdOf(deps);
  const stored = arr(doc.workspaces).find((w) => isObj(w) && w.id === id);
  const own = arr(refs.workspaces).find((w) => isObj(w) && w.id === id);
  if (stored && sameBoardForSync({ name: own ? own.name : stored.name, nodes: refs.nodes, edges: refs.edges, groups: refs.groups }, stored)) {
    markApplied(deps, r);
    return 'same';
  }
  if (applyLatestSync(deps, doc)) {
    markApplied(deps, r);
    call(deps.setSaveState, 'saved');
    return 'applied';
  }
  return 'kept';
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
  markDirty, clearDirty, isDirty, edgeTimeOf, syncAlignOnly, sameBoardForSync, LEAVE_FAIL_TEXT,
});

g.QLMBoardSync = QLMBoardSync;
export { QLMBoardSync };
