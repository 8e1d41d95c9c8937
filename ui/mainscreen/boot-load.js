// The main screen's start-up load: configuration, prompt library, node-group
// library, gallery and boards read in parallel; interrupted runs offered; the
// active board put into the canvas with its view; the open tabs restored.
// Only the board read decides when the screen is usable (`loaded`), with a
// 6 s watchdog that shows a stand-in board "绘馆 1" if the read is slow.
//
// The stand-in is never written: no board list is written before a board
// read has succeeded in this page (`refs.boardsReadOk`). A read that answers
// late replaces the stand-in; a stand-in the user changed meanwhile becomes a
// board of its own with a new id. A failed read keeps the stand-in on screen
// with the bar "画布读取失败，暂不保存：" and its error, and "重试".
//
// The index of the board list is never copied to or from its pre-split copy
// (`qlm_web_workspaces_legacy`): that copy is an older document whose boards
// would be laid over newer ones. An unreadable index is recovered by the
// board store from the boards' own keys.
//
// Global: QLMBootLoad {useBootLoad, startBootLoad, PLACEHOLDER_NAME,
// WATCHDOG_MS}. Reads: QLMBootProgress, QLMStorageFile, QLMGenerationRuns,
// QLMBoardSync (the page's base of board writes),
// QLMImageRefs (whether a gallery image is stored), QLMImageFileRef, QLMMainState, QLMNodeTypes, QLMRuntimeChannel, React.
// Test hook: `__QLM_E2E_BOARD_READ__` {delayMs, until (a promise), fail}
// holds back (and may fail) the board read of this page.

const WATCHDOG_MS = 6000;
const PLACEHOLDER_ID = 'ws_default';
const PLACEHOLDER_NAME = '绘馆 1';
const RUNNING_KEY = 'qlm_web_running';
const GROUPS_CACHE_KEY = 'qlm_lib_groups_cache';
const GALLERY_KEY = 'qlm_web_outputs';

const G = (name) => globalThis[name];
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);
const call = (fn, ...args) => { if (typeof fn !== 'function') return undefined; try { return fn(...args); } catch (e) { warn(e); return undefined; } };

function warn(e) {
  try { console.warn('[qlm][boot-load]', e); } catch { /* no console */ }
}

function logLine(line) {
  try { const F = G('QLMStorageFile'); if (F && typeof F.logLine === 'function') F.logLine(line); } catch { /* log only */ }
}

// Whether the page's image store holds a value under the key.
async function imageStored(key) {
  const R = G('QLMImageRefs');
  const st = R && R.IDB;
  if (!st) return false;
  if (typeof st.has === 'function') return !!(await st.has(key));
  return (await st.get(key)) != null;
}

function placeholderBoard() {
  return { id: PLACEHOLDER_ID, name: PLACEHOLDER_NAME, nodes: [], edges: [], groups: [], category: '', starred: false, deleted: false, lastUsed: 0 };
}

function uid(prefix) {
  const T = G('QLMNodeTypes');
  if (T && typeof T.uid === 'function') return T.uid(prefix);
  return prefix + Date.now() + '_' + Math.floor(Math.random() * 1e6);
}

function errText(e) {
  if (!e) return '未知错误';
  if (typeof e === 'string') return e;
  return e.message ? String(e.message) : String(e);
}

async function readBoards(d) {
  const hold = globalThis.__QLM_E2E_BOARD_READ__;
  if (isObj(hold)) {
    if (Number(hold.delayMs) > 0) await new Promise((r) => setTimeout(r, Number(hold.delayMs)));
    if (hold.until && typeof hold.until.then === 'function') await hold.until;
    if (hold.fail) throw new Error(String(hold.fail));
  }
  return d.api('workspaces');
}

// startBootLoad(deps) → stop(). deps: the main screen's record (refs, api,
// setters, loadWsInto, hydrateAndReload, restoreTabs, startResultCopies, …);
// every member is looked up when used.
function startBootLoad(deps) {
  const d = deps || {};
  const refs = d.refs;
  let alive = true;
  let watchdog = null;
  const stops = [];
  refs.boardsReadOk = false;

  // 2. the start-up bar reaches its end; where the window stands
  call(() => { const P = G('QLMBootProgress'); if (P && typeof P.report === 'function') P.report('finalize', 1, 1); });
  call(() => {
    const s = globalThis.screen || {};
    logLine('viewport ' + globalThis.innerWidth + 'x' + globalThis.innerHeight + ' screen ' + s.width + 'x' + s.height + ' dpr ' + globalThis.devicePixelRatio);
  });

  // 3. configuration
  (async () => {
    try {
      const cfg = await d.api('config');
      if (alive && isObj(cfg) && Array.isArray(cfg.providers)) call(d.setConfig, cfg);
    } catch { if (alive) call(d.setServer, { ok: false }); }
  })();

  // 4. prompt library
  (async () => {
    try {
      const r = await d.api('prompts');
      if (!alive || !isObj(r)) return;
      call(d.setPrompts, arr(r.prompts));
      let groups = arr(r.groups);
      if (groups.length) call(d.lsSet, GROUPS_CACHE_KEY, groups);
      else groups = arr(call(d.lsGet, GROUPS_CACHE_KEY, []));
      call(d.setPromptGroups, groups);
    } catch (e) { warn(e); }
  })();

  // 5. node-group library, and again whenever another page changes it
  call(d.loadSavedGroups);
  const onStorage = (e) => { if (e && (e.key === 'qlm_web_groups' || e.key === 'qlm_web_groupgroups')) call(d.loadSavedGroups); };
  call(() => { window.addEventListener('storage', onStorage); stops.push(() => window.removeEventListener('storage', onStorage)); });
  call(() => {
    const C = G('QLMRuntimeChannel');
    if (C && typeof C.create === 'function') {
      const ch = C.create('qlm_groups_sync');
      const off = ch && ch.supported ? ch.add(() => call(d.loadSavedGroups)) : null;
      stops.push(() => { if (off) off(); try { ch.close(); } catch { /* gone */ } });
    }
  });

  // 6. gallery
  call(d.refreshOutputs, 100);
  call(d.memoryLog, 'after-refreshOutputs');
  // memory lines while the page settles
  for (const [label, ms] of [['30s', 30000], ['60s', 60000]]) {
    const t = setTimeout(() => call(d.memoryLog, label), ms);
    stops.push(() => clearTimeout(t));
  }

  let loadedOnce = false;
  function markLoaded() {
    call(d.setLoaded, true);
    if (loadedOnce) return;
    loadedOnce = true;
    const t = setTimeout(() => call(d.memoryLog, 'ready-2s'), 2000);
    stops.push(() => clearTimeout(t));
  }

  // 7. the screen becomes usable even when the read takes long
  watchdog = setTimeout(() => {
    watchdog = null;
    if (!alive || refs.loaded) return;
    if (!arr(refs.workspaces).length) showPlaceholder();
    markLoaded();
  }, WATCHDOG_MS);

  function showPlaceholder() {
    const list = [placeholderBoard()];
    refs.workspaces = list;
    call(d.setWorkspaces, list);
    call(d.setActiveWsId, PLACEHOLDER_ID);
    call(d.setOpenTabs, [PLACEHOLDER_ID]);
    call(d.loadWsInto, list[0], true);
    refs.placeholderShown = true;
  }

  // Whether the stand-in holds anything the user did.
  function placeholderChanged() {
    if (!refs.placeholderShown) return false;
    const b = arr(refs.workspaces).find((w) => isObj(w) && w.id === PLACEHOLDER_ID);
    const onScreen = refs.historyWsId === PLACEHOLDER_ID;
    const nodes = onScreen ? arr(refs.nodes) : arr(b && b.nodes);
    const edges = onScreen ? arr(refs.edges) : arr(b && b.edges);
    const groups = onScreen ? arr(refs.groups) : arr(b && b.groups);
    return nodes.length > 0 || edges.length > 0 || groups.length > 0 || !!(b && String(b.name || '') !== PLACEHOLDER_NAME);
  }

  function applyViewport(id) {
    const S = G('QLMMainState') || {};
    const valid = typeof S.validViewport === 'function' ? S.validViewport : () => null;
    const vp = valid(call(d.lsGet, 'qlm_viewport_' + id, null)) || valid(call(d.lsGet, 'qlm_viewport', null));
    if (vp) call(d.setViewport, vp);
    else if (typeof d.doFit === 'function') call(d.doFit, refs.nodes);
  }

  async function boardRead() {
    let doc;
    try {
      doc = await readBoards(d);
    } catch (e) {
      if (!alive) return;
      readFailed(e);
      return;
    }
    if (!alive) return;
    if (watchdog) { clearTimeout(watchdog); watchdog = null; }
    if (!isObj(doc) || !Array.isArray(doc.workspaces)) { readFailed(new Error('画布数据无效')); return; }
    call(d.setReadError, null);
    if (doc.workspaces.length) await withBoards(doc);
    else await withoutBoards();
  }

  function readFailed(e) {
    if (watchdog) { clearTimeout(watchdog); watchdog = null; }
    call(d.setServer, { ok: false });
    call(d.setWsRev, null);
    if (!refs.placeholderShown) showPlaceholder();
    call(d.setReadError, { text: errText(e), retry: () => { call(d.setReadError, null); boardRead(); } });
    markLoaded();
  }

  async function withBoards(doc) {
    // a. the boards as read; the files they name granted first
    call(d.setWsRev, typeof doc.rev === 'number' ? doc.rev : null);
    const F = G('QLMImageFileRef');
    if (F && typeof F.grantKnown === 'function') { try { await F.grantKnown(doc.workspaces); } catch (e) { warn(e); } }
    if (!alive) return;
    let list = doc.workspaces.filter(isObj).map((w) => ({ ...w, nodes: arr(w.nodes), edges: arr(w.edges), groups: arr(w.groups) }));
    // A stand-in the user worked on stays: as a board of its own.
    let keep = null;
    if (placeholderChanged()) {
      const cur = call(d.currentGraph) || { nodes: arr(refs.nodes), edges: arr(refs.edges), groups: arr(refs.groups) };
      keep = {
        ...placeholderBoard(), id: uid('ws'), name: '绘馆 ' + (list.length + 1),
        nodes: arr(cur.nodes), edges: arr(cur.edges), groups: arr(cur.groups), lastUsed: Date.now(),
      };
      call(() => { const st = refs.sessionsStore; if (st) st.drop(PLACEHOLDER_ID); });
      list = list.concat([keep]);
    } else if (refs.placeholderShown) {
      call(() => { const st = refs.sessionsStore; if (st) st.drop(PLACEHOLDER_ID); });
    }
    refs.placeholderShown = false;
    // the boards as read: what this page's later writes are merged against
    call(() => { const BS = G('QLMBoardSync'); if (BS && typeof BS.setBase === 'function') BS.setBase(refs, doc.rev, doc.workspaces); });
    refs.boardsReadOk = true;
    call(d.setBoardsRead, true);
    refs.workspaces = list;
    call(d.setWorkspaces, list);
    call(d.memoryLog, 'after-workspaces');

    // b. runs cut off last time: first what a crash left between the run
    // record and the board files, then the offer
    try { list = await reconcileRuns(list, doc); } catch (e) { warn(e); }
    if (!alive) return;
    refs.workspaces = list;
    call(d.setWorkspaces, list);
    call(() => {
      const R = G('QLMGenerationRuns');
      if (!R || typeof R.collectResumeOffers !== 'function') return;
      const offers = R.collectResumeOffers({
        stored: d.lsGet(RUNNING_KEY, null),
        nodes: list.flatMap((w) => w.nodes),
        store: { remove: (k) => d.lsRemove(k) },
      });
      if (offers.length) call(d.setResumePrompt, { runs: offers });
    });

    // c. the active board and its tab
    let raw = '';
    try { raw = String(d.lsRawGet('qlm_ws_active', '') || ''); } catch { raw = ''; }
    const board = keep || list.find((w) => w.id === raw) || list.find((w) => w.id === doc.activeId) || list[0];
    call(d.setActiveWsId, board.id);
    call(d.restoreTabs, list, board.id);
    call(d.openTab, board.id);

    // d. its display thumbnails first
    if (typeof d.wPreloadDisplayThumbs === 'function') { try { await d.wPreloadDisplayThumbs(board.nodes); } catch (e) { warn(e); } }
    if (!alive) return;
    call(d.memoryLog, 'after-thumbs');

    // e. into the canvas with its view
    call(d.loadWsInto, board, true);
    if (board.nodes.length) applyViewport(board.id);
    if (keep) {
      const p = call(d.persistWs, list, keep.id);
      if (p && p.catch) p.catch(() => null);
    } else if (board.nodes.length) {
      const p = call(d.hydrateAndReload, board.id, list);
      if (p && p.catch) p.catch(() => null);
    }
    markLoaded();
    call(d.setServer, { ok: true });
    // f. with the board on screen: the local copies of results that a kill
    // or a slow image host cut off, in the background
    const stopCopies = call(d.startResultCopies);
    if (typeof stopCopies === 'function') stops.push(stopCopies);
  }

  // A job whose images the service answered and whose entry its board lacks
  // is put back from their addresses (with the gallery's stored originals
  // where it holds them); a job counted done without addresses is counted
  // as not done (QLMGenerationRuns.reconcileRuns). The boards are written
  // first, the record that counts on them after.
  async function reconcileRuns(list, doc) {
    const R = G('QLMGenerationRuns');
    if (!R || typeof R.reconcileRuns !== 'function') return list;
    const stored = d.lsGet(RUNNING_KEY, null);
    const runs = isObj(stored) && Array.isArray(stored.runs) ? stored.runs : [];
    if (!runs.some((r) => isObj(r) && arr(r.jobs).length)) return list;
    const r = await R.reconcileRuns({ stored, boards: list, gallery: d.lsGet(GALLERY_KEY, []), hasImage: imageStored });
    if (!r || (!r.restored && !r.undone && !r.settled)) return list;
    let next = list;
    if (r.boards.length) {
      const byId = new Map(r.boards.map((b) => [b.id, b]));
      next = list.map((w) => byId.get(w.id) || w);
      let a = null;
      const BS = G('QLMBoardSync');
      const payload = { workspaces: next, activeId: doc.activeId || '' };
      try { a = BS && typeof BS.writeBoards === 'function' ? await BS.writeBoards(d, payload) : await d.api('workspaces', payload); } catch (e) { warn(e); }
      if (a && a.ok && BS && typeof BS.afterWrite === 'function') call(() => BS.afterWrite(d, next, a));
      if (a && a.ok && typeof a.rev === 'number') call(d.setWsRev, a.rev);
    }
    call(d.lsSet, RUNNING_KEY, r.stored);
    const F = G('QLMStorageFile');
    try { if (F && F.enabled && F.enabled() && typeof F.flushAll === 'function') await F.flushAll(); } catch (e) { warn(e); }
    logLine('run-reconcile restored=' + r.restored + ' undone=' + r.undone + ' settled=' + (r.settled || 0));
    return next;
  }

  async function withoutBoards() {
    // A fallback: the service API answers at least its default board.
    let graph = null;
    try { const r = await d.api('graph'); graph = isObj(r) && isObj(r.graph) ? r.graph : null; } catch { graph = null; }
    if (!alive) return;
    refs.boardsReadOk = true;
    call(d.setBoardsRead, true);
    const board = { ...placeholderBoard(), lastUsed: Date.now() };
    if (graph && arr(graph.nodes).length) {
      board.nodes = arr(graph.nodes);
      board.edges = arr(graph.edges);
      board.groups = arr(graph.groups);
    } else if (typeof d.loadDemo === 'function') {
      const demo = call(d.loadDemo);
      if (isObj(demo)) { board.nodes = arr(demo.nodes); board.edges = arr(demo.edges); board.groups = arr(demo.groups); }
    }
    const list = [board];
    refs.placeholderShown = false;
    call(() => { const BS = G('QLMBoardSync'); if (BS && typeof BS.setBase === 'function') BS.setBase(refs, null, []); });
    refs.workspaces = list;
    call(d.setWorkspaces, list);
    call(d.setActiveWsId, board.id);
    call(d.restoreTabs, list, board.id);
    call(d.loadWsInto, board, true);
    if (board.nodes.length && typeof d.doFit === 'function') call(d.doFit, refs.nodes);
    markLoaded();
    call(d.setServer, { ok: true });
  }

  boardRead();

  // 10. the memory guard starts with the screen's memory watch once the
  // board is in (QLMMemoryWatch.useMemoryWatch)

  return () => {
    alive = false;
    if (watchdog) clearTimeout(watchdog);
    for (const s of stops) call(s);
  };
}

function useBootLoad(deps) {
  const R = globalThis.React;
  const live = R.useRef(deps);
  live.current = deps;
  R.useEffect(() => startBootLoad(live.current), []);
  return deps;
}

const QLMBootLoad = Object.freeze({ useBootLoad, startBootLoad, PLACEHOLDER_NAME, PLACEHOLDER_ID, WATCHDOG_MS });

globalThis.QLMBootLoad = QLMBootLoad;
export { QLMBootLoad };
