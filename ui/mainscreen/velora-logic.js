// The main screen's board logic that does not render: saving the board list
// (saveNow with its parked request, the background save of a board that is
// not on screen, the recovery record, and in the desktop the edited board's
// content written soon after each change), the undo history commands, the writes
// of runs into their board (also a board that is not on screen), replacing a
// node's image with a checked save, and the run glue of a gen node (its task
// count, polishing before a run). The run driver itself lives in
// QLMRunDriver; its operations are offered here too, looked up at call time.
//
// Every operation takes the main screen's dependency record first (`deps`:
// refs, api, the canvas store facade, setters, activeWsIdRef, wsRevRef, …;
// see QLMMainScreen). The constants and helpers of the run driver are given
// once through `inject`.
//
// Global: QLMVeloraLogic {inject, injected, saveNow, saveDebounced,
// saveWorkspaceSnapshot, rememberSaveRecovery, clearSaveRecovery,
// retrySaveRecovery, composeWorkspaceList, boardContentOf,
// createHistoryCommands, historyRawSnapshot, runWorkspaceNodes,
// runWorkspaceEdges, commitRunNodes, updateRunNodes, saveNodeImage,
// setNodeImage, taskCountOf, ensurePolished, runNode, resumeRuns,
// createCancelActions, finishGenerationRun, retryUnsaved, unsavedResults}.
// Reads: QLMRunDriver, QLMMainState, QLMHistoryStore, QLMCanvasHistory, QLMBoardSync
// (the page's base on every board write, and what the store merged in),
// QLMBoardStore, QLMGenerationResults, QLMRuntimeErrors, QLMCrashLog, QLMPerf,
// QLMTaskGraphApp, QLMNodeRuns, QLMImageConvert, QLMServiceApi (writeBoardNow),
// QLMStorageFile (whether the desktop file store is on).

const SAVE_DELAY_MS = 1500;
const SAVE_DELAY_TYPING_MS = 2600;
// The desktop writes the edited board's content alone this long after the
// last change, and never later than QUICK_MAX_WAIT_MS after the first change
// not yet written (the save above waits for a pause of the user's).
const QUICK_DELAY_MS = 300;
const QUICK_MAX_WAIT_MS = 1000;
const ERROR_IDLE_MS = 4000;
const RECOVERY_KEY = 'qlm_web_save_recovery';
const DEFAULT_BOARD_NAME = '绘馆';
const UNDO_KEYS = ['model', 'provider', 'keyGroup', 'size', 'custom', 'customSize', 'quality', 'align16', 'variants', 'instruction', 'text', 'bg'];

const TEXT_SAVE_FAILED_IMAGE = '保存失败，已恢复原图；请检查磁盘空间或资料目录权限';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const call = (fn, ...args) => (typeof fn === 'function' ? fn(...args) : undefined);

let injectedDeps = null;
function inject(deps) {
  injectedDeps = isObj(deps) ? { ...deps } : {};
  const D = globalThis.QLMRunDriver;
  if (D && typeof D.inject === 'function') {
    D.inject(injectedDeps);
    try { D.__qlmInjected = true; } catch { /* frozen */ }
  }
  return true;
}
function injected() { return injectedDeps; }

function refOf(r) { return r && typeof r === 'object' && 'current' in r ? r.current : r; }
function activeIdOf(deps) {
  return refOf(deps.activeWsIdRef) || '';
}
// The board whose content the canvas holds (set when a board is loaded into it).
function onScreenId(deps) {
  const id = activeIdOf(deps);
  return id && deps.refs && deps.refs.historyWsId === id ? id : '';
}
function sessionOf(refs, id) {
  const s = refs && refs.sessionsStore;
  try { return s && typeof s.has === 'function' && s.has(id) ? s.get(id) : null; } catch { return null; }
}
function crashRecord(kind, rec) {
  try { const C = globalThis.QLMCrashLog; if (C && typeof C.record === 'function') C.record(kind, rec); } catch { /* never blocks */ }
}
function perfTag(tag) {
  try { const P = globalThis.QLMPerf; if (P && typeof P.tag === 'function') P.tag(tag); } catch { /* probe only */ }
}
function qlErrorOf(error, message) {
  const E = globalThis.QLMRuntimeErrors;
  let rec;
  if (typeof error === 'string') rec = { ok: false, code: 'storage', message: error, retryable: false };
  else if (E && typeof E.qlErrorFrom === 'function') rec = E.qlErrorFrom(error, 'storage');
  else rec = { ok: false, code: 'storage', message: (error && error.message) || message || '保存失败', retryable: false };
  if (message && (!rec.message || rec.message === '操作失败')) rec = { ...rec, message };
  return { ...rec, category: 'storage' };
}
function errorText(answerError) {
  if (typeof answerError === 'string') return answerError;
  if (answerError && typeof answerError.message === 'string') return answerError.message;
  return '保存失败';
}

// ------------------------------------------------------------------ board content

// The current content of a board: the canvas for the board on screen, its open
// session, else its entry in the board list.
function boardContentOf(deps, id) {
  const refs = deps.refs;
  if (id && id === onScreenId(deps)) return { nodes: refs.nodes || [], edges: refs.edges || [], groups: refs.groups || [] };
  const s = sessionOf(refs, id);
  if (s) return { nodes: s.nodes || [], edges: s.edges || [], groups: s.groups || [] };
  const w = (refs.workspaces || []).find((b) => b && b.id === id);
  return { nodes: (w && w.nodes) || [], edges: (w && w.edges) || [], groups: (w && w.groups) || [] };
}

// The board list with every open board's live content: written as a whole,
// so a list taken from an older copy would put older content back.
function composeWorkspaceList(deps, list) {
  return withHeld(deps.refs, composeLive(deps, list));
}

function composeLive(deps, list) {
  if (typeof deps.composeWorkspaceList === 'function') {
    try { const r = deps.composeWorkspaceList(list); if (Array.isArray(r)) return r; } catch { /* plain composition below */ }
  }
  const refs = deps.refs;
  const base = Array.isArray(list) ? list : (Array.isArray(refs.workspaces) ? refs.workspaces : []);
  const shown = onScreenId(deps);
  return base.map((w) => {
    if (!w || !w.id) return w;
    if (w.id === shown) return { ...w, nodes: refs.nodes, edges: refs.edges, groups: refs.groups };
    const s = sessionOf(refs, w.id);
    if (s) return { ...w, nodes: s.nodes || [], edges: s.edges || [], groups: s.groups || [] };
    return w;
  });
}

// A run's result entries that are held back until they are on disk: every
// board list written meanwhile carries them (QLMGenerationResults.withHeldEntries).
function withHeld(refs, list) {
  const R = globalThis.QLMGenerationResults;
  const held = refs && refs.heldResults;
  if (!held || !held.size || !R || typeof R.withHeldEntries !== 'function') return list;
  try { return R.withHeldEntries(list, held); } catch { return list; }
}
function heldNodes(refs, id, nodes) {
  const out = withHeld(refs, [{ id, nodes }]);
  return out && out[0] ? out[0].nodes : nodes;
}

function slimList(list) {
  const R = globalThis.QLMGenerationResults;
  try { return R && typeof R.slimList === 'function' ? R.slimList(list) : list; } catch { return list; }
}

function bcNotify() {
  try {
    const B = globalThis.QLMBoardStore;
    if (B && typeof B.bcNotify === 'function') B.bcNotify();
  } catch { /* other pages follow on their own timer */ }
}

function setRev(deps, rev) {
  if (typeof rev !== 'number' || !Number.isFinite(rev)) return;
  if (deps.wsRevRef && typeof deps.wsRevRef === 'object') deps.wsRevRef.current = rev;
  call(deps.setWsRev, rev);
}

function boardSync() {
  const B = globalThis.QLMBoardSync;
  return B && typeof B.markDirty === 'function' ? B : null;
}

// A board-list write with the page's base, so the store merges it over what
// another page stored meanwhile; without the sync module a plain write.
function writeBoards(deps, payload) {
  const B = globalThis.QLMBoardSync;
  if (B && typeof B.writeBoards === 'function') return B.writeBoards(deps, payload);
  return deps.api('workspaces', payload);
}
function afterWrite(deps, sent, answer) {
  const B = globalThis.QLMBoardSync;
  if (B && typeof B.afterWrite === 'function') { try { B.afterWrite(deps, sent, answer); } catch { /* the page follows at the next sync */ } }
}

// After a successful write of a board: open sessions are clean, and the
// board's unsaved mark goes unless a newer save of it already waits.
function markAllClean(deps, id) {
  const refs = deps.refs;
  const s = refs && refs.sessionsStore;
  try { if (s && typeof s.markAllClean === 'function') s.markAllClean(); } catch { /* sessions are optional */ }
  const newer = (refs.saveParked && refs.saveParked.has(id)) || (refs.saveTimer && refs.saveTimerBoard === id);
  const B = boardSync();
  if (B && id && !newer) { try { B.clearDirty(refs, id); } catch { /* marks only */ } }
}

function opLog(deps, area, message) {
  try {
    if (typeof deps.wLog === 'function') { deps.wLog(area, message); return; }
    const L = globalThis.QLMOperationLog;
    if (L && typeof L.wLog === 'function') L.wLog(area, message);
  } catch { /* the log never fails a save */ }
}

// ------------------------------------------------------------------ recovery record

function recoveryStore(deps) {
  return {
    set: (v) => (typeof deps.lsSet === 'function' ? deps.lsSet(RECOVERY_KEY, v) : false),
    remove: () => (typeof deps.lsRemove === 'function' ? deps.lsRemove(RECOVERY_KEY) : false),
  };
}

function rememberSaveRecovery(deps, snapshot, error, boardId) {
  const refs = deps.refs;
  let wsId = boardId || '';
  if (!wsId) {
    const s = refs.sessionsStore;
    try { wsId = s && typeof s.getActiveId === 'function' ? s.getActiveId() || '' : ''; } catch { wsId = ''; }
  }
  const rec = { at: Date.now(), snapshot: snapshot || { nodes: [], edges: [], groups: [] }, error: qlErrorOf(error), wsId: wsId || '' };
  refs.saveRecovery = rec;
  try { recoveryStore(deps).set(rec); } catch { /* kept in memory and shown */ }
  call(deps.setSaveRecovery, rec);
  return rec;
}

function clearSaveRecovery(deps) {
  const refs = deps.refs;
  refs.saveRecovery = null;
  try { recoveryStore(deps).remove(); } catch { /* nothing to remove */ }
  call(deps.setSaveRecovery, null);
}

function retrySaveRecovery(deps) {
  const rec = deps.refs.saveRecovery;
  if (!rec || !rec.snapshot) return Promise.resolve(false);
  const s = rec.snapshot;
  return saveNow(deps, { nodes: s.nodes || [], edges: s.edges || [], groups: s.groups || [] }, rec.wsId || undefined);
}

// ------------------------------------------------------------------ saving

function setSaveState(deps, state) { call(deps.setSaveState, state); }

// saveNow(deps, graph?, boardId?) → promise of whether this request's content
// was written. A request made while a save runs is parked (one per board, the
// newest content replacing an older one of the same board) and its promise
// settles when that parked save has been written.
function saveNow(deps, graph, boardId) {
  perfTag('save');
  const refs = deps.refs;
  const id = boardId || activeIdOf(deps);
  if (!id) return Promise.resolve(false);
  // Until a board read succeeded in this page the list it holds is a
  // stand-in: writing it would put it over the user's boards.
  if (refs.boardsReadOk === false) return Promise.resolve(false);
  const g = isObj(graph) ? graph : {};
  const listed = (refs.workspaces || []).find((w) => w && w.id === id);
  const base = (g.nodes && g.edges && g.groups) ? null : boardContentOf(deps, id);
  const snapshot = {
    nodes: heldNodes(refs, id, Array.isArray(g.nodes) ? g.nodes : base.nodes),
    edges: Array.isArray(g.edges) ? g.edges : base.edges,
    groups: Array.isArray(g.groups) ? g.groups : base.groups,
  };
  const explicit = isObj(graph);

  if (refs.saving) {
    const parked = refs.saveParked || (refs.saveParked = new Map());
    const prev = parked.get(id);
    const waiters = prev ? prev.waiters : [];
    parked.delete(id);
    parked.set(id, { snapshot, explicit, waiters });
    refs.savePending = { workspaceId: id, snapshot };
    return new Promise((resolve) => { waiters.push(resolve); });
  }
  return runSave(deps, id, listed, snapshot, explicit);
}

async function runSave(deps, id, listed, snapshot, explicit) {
  const refs = deps.refs;
  refs.saving = true;
  setSaveState(deps, 'saving');
  let written = false;
  try {
    const record = { ...(listed || {}), id, name: (listed && listed.name) || DEFAULT_BOARD_NAME, ...snapshot, lastUsed: Date.now() };
    const composed = composeWorkspaceList(deps);
    const list = composed.some((w) => w && w.id === id) ? composed.map((w) => (w && w.id === id ? record : w)) : composed.concat([record]);
    let answer;
    try {
      answer = await writeBoards(deps, { workspaces: list, activeId: id, rev: refOf(deps.wsRevRef) });
    } catch (e) {
      answer = { ok: false, error: qlErrorOf(e) };
    }
    // The store holds the list (on disk, or in memory until the data
    // directory takes writes again): the page's list holds what was written
    // for this board, so a later reading of it (a switch with an emptied
    // canvas, going home) does not bring back what this save replaced.
    const held = !!(answer && (answer.ok || answer.pending));
    if (held) {
      if (Array.isArray(refs.workspaces) && refs.workspaces.some((w) => w && w.id === id)) {
        refs.workspaces = refs.workspaces.map((w) => (w && w.id === id ? { ...w, nodes: record.nodes, edges: record.edges, groups: record.groups, lastUsed: record.lastUsed } : w));
      }
      // what the store merged in from another page joins the page (also
      // when it holds the list in memory only, for now)
      afterWrite(deps, list, answer.ok ? answer : { ...answer, ok: true });
      setRev(deps, typeof answer.rev === 'number' ? answer.rev : refOf(deps.wsRevRef));
    }
    if (answer && answer.ok) {
      written = true;
      bcNotify();
      markAllClean(deps, id);
      opLog(deps, 'save', '画布已保存：节点 ' + snapshot.nodes.length + ' 个' + (explicit ? '（显式快照）' : '（自动）'));
      if (answer.warn) {
        setSaveState(deps, 'saved');
        call(deps.setNotice, { type: 'err', text: String(answer.warn) });
      } else {
        clearSaveRecovery(deps);
        setSaveState(deps, 'saved');
      }
    } else {
      const err = answer && answer.error !== undefined ? answer.error : '保存失败';
      rememberSaveRecovery(deps, snapshot, err, id);
      setSaveState(deps, 'error');
      call(deps.setNotice, { type: 'err', text: errorText(err) });
      // A write the data directory refused stays failed until one succeeds
      // (the screen saves again once the directory takes writes).
      if (!held) {
        setTimeout(() => {
          if (typeof deps.getSaveState === 'function' && deps.getSaveState() !== 'error') return;
          setSaveState(deps, 'idle');
        }, ERROR_IDLE_MS);
      }
    }
  } catch (e) {
    written = false;
    try { rememberSaveRecovery(deps, snapshot, e, id); } catch { /* the status still says it */ }
    setSaveState(deps, 'error');
  } finally {
    refs.saving = false;
    drainParked(deps);
  }
  return written;
}

function drainParked(deps) {
  const refs = deps.refs;
  const parked = refs.saveParked;
  if (parked && parked.size) {
    const [id, entry] = parked.entries().next().value;
    parked.delete(id);
    if (parked.size) {
      const last = [...parked.entries()].pop();
      refs.savePending = { workspaceId: last[0], snapshot: last[1].snapshot };
    } else {
      refs.savePending = false;
    }
    const listed = (refs.workspaces || []).find((w) => w && w.id === id);
    // Where the board's edits are written soon after they are made, the
    // board on screen is written as it is now: the parked copy is older, and
    // the write of the edits may have put newer content in the store
    // meanwhile, which the parked copy would replace.
    const snapshot = id === onScreenId(deps) && quickWritesOn()
      ? { nodes: heldNodes(refs, id, refs.nodes || []), edges: refs.edges || [], groups: refs.groups || [] }
      : entry.snapshot;
    runSave(deps, id, listed, snapshot, entry.explicit).then((ok) => {
      for (const w of entry.waiters) { try { w(ok); } catch { /* ignored */ } }
    });
    return;
  }
  if (refs.savePending === true) saveDebounced(deps);
  else if (refs.savePending && typeof refs.savePending === 'object') refs.savePending = false;
}

// One save after a pause: 2,600 ms while the user types, else 1,500 ms. The
// save belongs to the board that was active when it was scheduled: firing
// after a switch it writes that board's own content under that board's id.
// The board counts as holding unsaved edits until a save of it succeeds.
function saveDebounced(deps, graph) {
  const refs = deps.refs;
  if (refs.saveTimer) clearTimeout(refs.saveTimer);
  if (!(refs.savePending && typeof refs.savePending === 'object')) refs.savePending = true;
  let typing = false;
  try { typing = typeof deps.isTyping === 'function' ? !!deps.isTyping() : false; } catch { typing = false; }
  const boardId = activeIdOf(deps);
  const B = boardSync();
  if (B && boardId) { try { B.markDirty(refs, boardId); } catch { /* marks only */ } }
  refs.saveTimerBoard = boardId;
  // kept on refs: another page's changes taken in meanwhile are laid over it
  refs.saveTimerGraph = isObj(graph) ? graph : undefined;
  scheduleQuickWrite(deps, boardId);
  refs.saveTimer = setTimeout(() => {
    const explicit = refs.saveTimerGraph;
    refs.saveTimer = null;
    refs.saveTimerBoard = null;
    refs.saveTimerGraph = undefined;
    if (refs.savePending === true) refs.savePending = false;
    saveNow(deps, explicit, boardId || undefined);
  }, typing ? SAVE_DELAY_TYPING_MS : SAVE_DELAY_MS);
}

// The board's content written soon after its edits, ahead of the save that
// waits for a pause: in the desktop the file store writes what changed in a
// small journal entry, so a kill loses nothing older than this short wait.
// The write is queued with the board writes and reads the board when its
// turn comes (QLMServiceApi.writeBoardNow). The browser edition has no such
// write: its storage writes at once.
function quickWritesOn() {
  const F = globalThis.QLMStorageFile;
  const A = globalThis.QLMServiceApi;
  try { return !!(F && F.enabled() && typeof F.putBoard === 'function' && A && typeof A.writeBoardNow === 'function'); } catch { return false; }
}

function scheduleQuickWrite(deps, boardId) {
  const refs = deps.refs;
  if (!boardId || !quickWritesOn()) return;
  const now = Date.now();
  if (refs.quickTimer) {
    clearTimeout(refs.quickTimer);
    refs.quickTimer = null;
    // another board's edits waiting for their write are written now
    if (refs.quickBoard !== boardId) quickWrite(deps, refs.quickBoard);
  }
  // the first change not yet written starts the clock
  if (refs.quickBoard !== boardId || refs.quickSince == null) refs.quickSince = now;
  refs.quickBoard = boardId;
  const wait = Math.max(0, Math.min(QUICK_DELAY_MS, refs.quickSince + QUICK_MAX_WAIT_MS - now));
  refs.quickTimer = setTimeout(() => {
    refs.quickTimer = null;
    refs.quickSince = null;
    quickWrite(deps, boardId);
  }, wait);
}

function quickWrite(deps, id) {
  const refs = deps.refs;
  const A = globalThis.QLMServiceApi;
  return Promise.resolve(A.writeBoardNow(() => {
    if (refs.boardsReadOk === false) return null;
    const listed = (refs.workspaces || []).find((w) => w && w.id === id);
    // a board the list does not hold yet is written with the list
    if (!listed) return null;
    const c = boardContentOf(deps, id);
    return { ...listed, id, name: listed.name || DEFAULT_BOARD_NAME, nodes: heldNodes(refs, id, c.nodes), edges: c.edges, groups: c.groups, lastUsed: Date.now() };
  })).catch(() => null);
}

// A board that is not on screen (a run's board): its nodes and edges written
// within the whole list, every other open board with its live content.
async function saveWorkspaceSnapshot(deps, boardId, part) {
  if (!boardId) return null;
  if (deps.refs && deps.refs.boardsReadOk === false) return null;
  const p = isObj(part) ? part : {};
  const list = composeWorkspaceList(deps).map((w) => {
    if (!w || w.id !== boardId) return w;
    const next = { ...w };
    if (Array.isArray(p.nodes)) next.nodes = heldNodes(deps.refs, boardId, p.nodes);
    if (Array.isArray(p.edges)) next.edges = p.edges;
    return next;
  });
  let answer;
  const sent = slimList(list);
  try {
    answer = await writeBoards(deps, { workspaces: sent, activeId: activeIdOf(deps), rev: refOf(deps.wsRevRef) });
  } catch { return null; }
  if (answer && answer.ok) {
    afterWrite(deps, sent, answer);
    setRev(deps, answer.rev);
    bcNotify();
  }
  return answer || null;
}

// ------------------------------------------------------------------ undo history

function historyRawSnapshot(refs) {
  return {
    boardId: refs.historyWsId || '',
    nodes: (refs.nodes || []).map((n) => (n ? { ...n, data: isObj(n.data) ? { ...n.data } : n.data } : n)),
    edges: (refs.edges || []).slice(),
    groups: (refs.groups || []).map((g) => (g ? { ...g, memberIds: Array.isArray(g.memberIds) ? g.memberIds.slice() : [] } : g)),
  };
}

function appVersion(deps) {
  if (deps.APP_VERSION) return deps.APP_VERSION;
  const A = globalThis.QLMServiceApi;
  return (A && A.APP_VERSION) || '';
}

// createHistoryCommands(deps) → {historyStore, pushHistory,
// pushHistoryDebounced, undo, redo, restore}. The store keeps the graph as it
// is after each recorded change: callers push right after their commit.
function createHistoryCommands(deps) {
  const refs = deps.refs;
  const H = globalThis.QLMHistoryStore;
  const CH = globalThis.QLMCanvasHistory;

  function applyRestore(snap) {
    call(deps.setSel, []);
    call(deps.setSelEdge, null);
    // Copies: the live graph never shares an object with a stored snapshot.
    const nodes = (Array.isArray(snap.nodes) ? snap.nodes : []).map((n) => (n && typeof n === 'object' ? { ...n, ...(isObj(n.data) ? { data: { ...n.data } } : {}) } : n));
    keepResults(nodes);
    const groups = (Array.isArray(snap.groups) ? snap.groups : []).map((g) => (g ? { ...g, memberIds: Array.isArray(g.memberIds) ? g.memberIds.slice() : [] } : g));
    deps.CanvasStore.replace(nodes, Array.isArray(snap.edges) ? snap.edges.slice() : [], groups);
    // Images moved out of the snapshot are brought back into the live nodes
    // when the image module is there (on copies, then laid into the nodes).
    const C = globalThis.QLMImageConvert;
    const copies = { nodes: nodes.map((n) => (n && typeof n === 'object' ? { ...n, ...(isObj(n.data) ? { data: { ...n.data } } : {}) } : n)) };
    let needs = false;
    try { needs = !!(C && typeof C.wBoardNeedsHydrate === 'function' && C.wBoardNeedsHydrate(copies)); } catch { needs = false; }
    if (needs && typeof C.wHydrateWorkspace === 'function') {
      Promise.resolve().then(() => C.wHydrateWorkspace(copies)).then((board) => {
        const hydrated = board && Array.isArray(board.nodes) ? board.nodes : copies.nodes;
        const byId = new Map(hydrated.filter(Boolean).map((n) => [n.id, n]));
        const restored = new Map(nodes.filter(Boolean).map((n) => [n.id, n]));
        let changed = false;
        const next = (refs.nodes || []).map((n) => {
          const h = n && byId.get(n.id);
          const r = n && restored.get(n.id);
          if (!h || !isObj(h.data) || !r || !isObj(r.data) || !isObj(n.data)) return n;
          // only what the reading changed, and only where the node still
          // holds the restored value (an edit made meanwhile stays)
          const patch = {};
          for (const k of ['data', 'url', 'result']) {
            if (h.data[k] !== r.data[k] && n.data[k] === r.data[k]) patch[k] = h.data[k];
          }
          if (!Object.keys(patch).length) return n;
          changed = true;
          return { ...n, data: { ...n.data, ...patch } };
        });
        if (changed) deps.CanvasStore.replace(next);
      }).catch(() => {});
    }
    return true;
  }

  // A run's results are not a step of the user's: undo and redo move the
  // user's edits and leave every result where it landed (paid pictures are
  // never taken back). A restored node holds its live results joined with the
  // snapshot's; a node the restore takes off the board keeps its results in
  // memory for the step that brings it back.
  function keepResults(nodes) {
    const R = globalThis.QLMGenerationResults;
    if (!R || typeof R.mergeEntries !== 'function') return;
    const away = refs.undoneResults || (refs.undoneResults = new Map());
    const resultsOf = (n) => (n && isObj(n.data) && Array.isArray(n.data.result) && n.data.result.length ? n.data.result : null);
    const restored = new Set(nodes.filter(Boolean).map((n) => n.id));
    const live = new Map();
    for (const n of refs.nodes || []) {
      if (!n) continue;
      live.set(n.id, n);
      const mine = resultsOf(n);
      if (mine && !restored.has(n.id)) away.set(n.id, away.has(n.id) ? R.mergeEntries(mine, away.get(n.id)) : mine);
    }
    for (const n of nodes) {
      if (!n || !isObj(n.data)) continue;
      const mine = live.has(n.id) ? resultsOf(live.get(n.id)) : away.get(n.id) || null;
      if (!live.has(n.id)) away.delete(n.id);
      if (!mine) continue;
      const theirs = resultsOf(n);
      n.data.result = theirs ? R.mergeEntries(mine, theirs) : mine;
    }
  }

  const restore = H && typeof H.guardedRestore === 'function'
    ? H.guardedRestore({ boardId: () => refs.historyWsId || '', version: () => appVersion(deps), apply: applyRestore })
    : (snap) => applyRestore(snap);

  let store = null;
  if (H && typeof H.create === 'function') {
    const C = globalThis.QLMImageConvert;
    store = H.create({
      snapshot: () => historyRawSnapshot(refs),
      restore,
      bytesOf: CH && CH.historySnapshotBytes,
      getStack: () => (refs.history && refs.history.stack) || [],
      otherStacks: () => {
        try { return typeof deps.otherHistoryStacks === 'function' ? deps.otherHistoryStacks() || [] : []; } catch { return []; }
      },
      hasBigImage: CH && CH.historySnapHasBigImage,
      // a snapshot holds {nodes} like a board: its inline images are moved
      // out the same way
      unhydrate: C && typeof C.wUnhydrateWorkspace === 'function' ? (snap) => C.wUnhydrateWorkspace(snap) : undefined,
    });
  }
  const point = () => { if (store) store.setActive(refs.history); return store; };
  return {
    historyStore: store,
    pushHistory: () => { const s = point(); if (s) s.push(); },
    pushHistoryDebounced: () => { const s = point(); if (s) s.pushDebounced(); },
    undo: () => { const s = point(); return s ? s.undo() : false; },
    redo: () => { const s = point(); return s ? s.redo() : false; },
    restore,
    baseline: () => { const s = point(); return s ? s.baseline() : false; },
  };
}

// ------------------------------------------------------------------ writes of runs

function runWorkspaceNodes(deps, boardId) {
  const id = boardId || activeIdOf(deps);
  return boardContentOf(deps, id).nodes;
}
function runWorkspaceEdges(deps, boardId) {
  const id = boardId || activeIdOf(deps);
  return boardContentOf(deps, id).edges;
}

// commitRunNodes(deps, boardId, nodes): the board's new node list is the given
// one, every node that still exists keeping its current fields with the given
// data laid over its data. The board on screen is replaced without its own
// save; a board with an open session gets it there; the list follows.
function commitRunNodes(deps, boardId, nodes) {
  const id = boardId || activeIdOf(deps);
  const cur = runWorkspaceNodes(deps, id);
  const byId = new Map((cur || []).filter(Boolean).map((n) => [n.id, n]));
  const list = (Array.isArray(nodes) ? nodes : []).map((n) => {
    const c = n && byId.get(n.id);
    if (!c || c === n) return n;
    return { ...c, data: { ...(isObj(c.data) ? c.data : {}), ...(isObj(n.data) ? n.data : {}) } };
  });
  return writeRunNodes(deps, id, list);
}

function writeRunNodes(deps, id, list) {
  const refs = deps.refs;
  const shown = !!id && id === onScreenId(deps);
  if (shown) {
    deps.CanvasStore.replace(list, undefined, undefined, { persist: false, reason: 'run' });
  } else {
    const s = sessionOf(refs, id);
    if (s) {
      s.nodes = list;
      s.dirty = true;
      s.editedAt = Date.now();
    }
  }
  if (Array.isArray(refs.workspaces) && refs.workspaces.some((w) => w && w.id === id)) {
    refs.workspaces = refs.workspaces.map((w) => (w && w.id === id ? { ...w, nodes: list } : w));
    call(deps.setWorkspaces, refs.workspaces);
  }
  // A finished paid image is saved after the usual pause, not only at the
  // run's end: a page that goes away in the middle keeps it.
  if (shown) { try { call(deps.saveDebounced); } catch { /* the run's end saves too */ } } else if (id) scheduleBackgroundSave(deps, id);
  return list;
}

function scheduleBackgroundSave(deps, id) {
  const refs = deps.refs;
  const timers = refs.runSaveTimers || (refs.runSaveTimers = new Map());
  if (timers.has(id)) clearTimeout(timers.get(id));
  timers.set(id, setTimeout(() => {
    timers.delete(id);
    saveWorkspaceSnapshot(deps, id, { nodes: runWorkspaceNodes(deps, id) }).catch(() => null);
  }, SAVE_DELAY_MS));
}

// updateRunNodes(deps, boardId, fn): fn(node) → the node or a changed copy;
// applied to the board's current nodes, so what the user did meanwhile stays.
function updateRunNodes(deps, boardId, fn) {
  const id = boardId || activeIdOf(deps);
  const cur = runWorkspaceNodes(deps, id) || [];
  let changed = false;
  const next = cur.map((n) => {
    if (!n) return n;
    let r = n;
    try { r = fn(n) || n; } catch { r = n; }
    if (r !== n) changed = true;
    return r;
  });
  if (!changed) return cur;
  return writeRunNodes(deps, id, next);
}

// ------------------------------------------------------------------ node images

function originalKeepingPatch(data, dataUrl) {
  const S = globalThis.QLMMainState;
  if (S && typeof S.originalKeepingPatch === 'function') return S.originalKeepingPatch(data, dataUrl);
  const d = isObj(data) ? data : {};
  const orig = d.orig || (typeof d.data === 'string' && d.data.startsWith('data:') ? d.data : (typeof d.url === 'string' && d.url ? d.url : null));
  return orig ? { data: dataUrl, url: '', orig } : { data: dataUrl, url: '' };
}

function setNodeImage(deps, id, dataUrl) {
  if (typeof dataUrl !== 'string' || !dataUrl.startsWith('data:')) return false;
  const node = (deps.refs.nodes || []).find((n) => n && n.id === id);
  if (!node) return false;
  const patch = originalKeepingPatch(node.data, dataUrl);
  deps.CanvasStore.replace(deps.refs.nodes.map((n) => (n && n.id === id ? { ...n, data: { ...(n.data || {}), ...patch } } : n)));
  return true;
}

function storedNode(deps, id) {
  const B = globalThis.QLMBoardStore;
  try {
    const doc = B && typeof B.read === 'function' ? B.read(null) : null;
    const boards = doc && Array.isArray(doc.workspaces) ? doc.workspaces : [];
    const ws = boards.find((w) => w && w.id === activeIdOf(deps));
    return ws && Array.isArray(ws.nodes) ? ws.nodes.find((n) => n && n.id === id) || null : null;
  } catch { return null; }
}

// Replaces a node's image, saves at once and checks the store after that very
// write; only an image whose save failed is put back.
async function saveNodeImage(deps, id, dataUrl) {
  if (typeof dataUrl !== 'string' || !dataUrl.startsWith('data:')) return { ok: false, error: '图片数据无效' };
  const node = (deps.refs.nodes || []).find((n) => n && n.id === id);
  if (!node) return { ok: false, error: '原节点不存在' };
  const old = isObj(node.data) ? node.data : {};
  if (old.data === dataUrl) return { ok: true };
  const patch = originalKeepingPatch(old, dataUrl);
  const nodes = deps.refs.nodes.map((n) => (n && n.id === id ? { ...n, data: { ...(n.data || {}), ...patch } } : n));
  deps.CanvasStore.replace(nodes);
  let written = false;
  try { written = !!(await saveNow(deps, { nodes: deps.refs.nodes })); } catch { written = false; }
  const s = storedNode(deps, id);
  const sd = s && isObj(s.data) ? s.data : {};
  const shows = !!s && ((sd.data != null && sd.data !== old.data) || (sd.orig !== undefined && sd.orig !== old.orig) || (!!sd.url && sd.url !== old.url));
  if (shows || written) return { ok: true };
  deps.CanvasStore.replace(deps.refs.nodes.map((n) => (n && n.id === id ? { ...n, data: old } : n)));
  return { ok: false, error: TEXT_SAVE_FAILED_IMAGE };
}

// ------------------------------------------------------------------ run glue

function taskGraph() {
  const T = globalThis.QLMTaskGraphApp;
  return T || null;
}

// The images a run of all checked tasks would ask for: every checked task
// that has text counts its variants (1–10).
function taskCountOf(deps, node) {
  if (!node || node.type !== 'gen' || !node.data || node.data.enabled === false) return 0;
  const T = taskGraph();
  let tasks = [];
  try {
    const build = T && (T.cachedGenerationTasks || T.buildGenerationTasks);
    tasks = build ? build(node, deps.refs.nodes, deps.refs.edges) || [] : [];
  } catch { tasks = []; }
  const d = node.data;
  const active = isObj(d.taskActive) ? d.taskActive : {};
  const tv = isObj(d.taskVariants) ? d.taskVariants : {};
  let sum = 0;
  for (const t of tasks) {
    if (!t || !t.text || active[t.id] === false) continue;
    const raw = tv[t.id] != null ? tv[t.id] : (d.variants != null ? d.variants : 1);
    sum += Math.max(1, Math.min(10, Math.floor(Number(raw)) || 1));
  }
  return sum;
}

// Before a run: every enabled text node feeding the gen node with no text of
// its own gets its first enabled language-model source run, when that one has
// no result yet.
async function ensurePolished(deps, genId) {
  const refs = deps.refs;
  const nodes = refs.nodes || [];
  const edges = refs.edges || [];
  const byId = new Map(nodes.filter(Boolean).map((n) => [n.id, n]));
  const off = (n) => !!(n && n.data && n.data.enabled === false);
  const textOf = (n) => (n && n.data && typeof n.data.text === 'string' ? n.data.text.trim() : '');
  const run = typeof deps.runLLM === 'function' ? deps.runLLM : null;
  if (!run) return;
  for (const e of edges) {
    if (!e || e.to !== genId) continue;
    const t = byId.get(e.from);
    if (!t || t.type !== 'textout' || off(t) || textOf(t)) continue;
    const llmEdge = edges.find((x) => x && x.to === t.id && byId.get(x.from) && byId.get(x.from).type === 'llm' && !off(byId.get(x.from)));
    if (!llmEdge) continue;
    const llm = byId.get(llmEdge.from);
    const has = llm.data && llm.data.result && typeof llm.data.result.text === 'string' && llm.data.result.text.trim();
    if (has) continue;
    await run(llm.id);
  }
}

function driver(name) {
  const D = globalThis.QLMRunDriver;
  if (!D || typeof D[name] !== 'function') throw new Error('[qlm][velora-logic] 模块未就绪: run-driver');
  return D[name];
}

const QLMVeloraLogic = {
  UNDO_KEYS, SAVE_DELAY_MS, SAVE_DELAY_TYPING_MS, RECOVERY_KEY,
  inject, injected,
  saveNow, saveDebounced, saveWorkspaceSnapshot, rememberSaveRecovery, clearSaveRecovery, retrySaveRecovery,
  composeWorkspaceList, boardContentOf,
  createHistoryCommands, historyRawSnapshot,
  runWorkspaceNodes, runWorkspaceEdges, commitRunNodes, updateRunNodes,
  saveNodeImage, setNodeImage, taskCountOf, ensurePolished,
  runNode: (...a) => driver('runNode')(...a),
  resumeRuns: (...a) => driver('resumeRuns')(...a),
  createCancelActions: (...a) => driver('createCancelActions')(...a),
  finishGenerationRun: (...a) => driver('finishGenerationRun')(...a),
  retryUnsaved: (...a) => driver('retryUnsaved')(...a),
  unsavedResults: (...a) => driver('unsavedResults')(...a),
};
globalThis.QLMVeloraLogic = QLMVeloraLogic;
export { QLMVeloraLogic };
