// What the diagnostics page needs besides rendering: the cached detail
// record (memory breakdown and pipeline figures, fetched at most once per
// 8 s), boards that fell out of the board index and their way back, and the
// small number formats of the page.
//
// Publishes: QLMDiagLogic {detailCache, createDetailCache, orphanBoards,
//   recoverOrphanBoard, hostBreakdown, kbOrMb, clockOf, timeOf, DETAIL_MAX_AGE_MS}.
// Reads (at call time): QLMStorageKeyAccess, QLMBoardStore, QLMServiceApi,
//   QLMCrashLog, QLMBackupOps (flush before a reload), QLMBoot.

const DETAIL_MAX_AGE_MS = 8000;
const BOARD_PREFIX = 'qlm_ws_';
const BACKUP_PREFIX = 'qlm_ws_bak_';
const INDEX_KEY = 'qlm_web_workspaces';
const BOARD_ID_RE = /^[A-Za-z0-9_-]{1,128}$/;

const g = globalThis;
function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
const arr = (v) => (Array.isArray(v) ? v : []);
function text(v) { return v == null ? '' : String(v); }
function errText(e) { return (e && typeof e === 'object' && e.message) ? String(e.message) : text(e) || '未知错误'; }

// ------------------------------------------------------------------ detail record
// createDetailCache({now}) → {get(fetch) → {value, pending}, peek(), clear()}:
// a new fetch starts only when none is running and the cached record is
// missing or older than 8 s; onDone runs when a fetch ends.
function createDetailCache(options) {
  const o = isObj(options) ? options : {};
  const now = typeof o.now === 'function' ? o.now : () => Date.now();
  let value = null;
  let at = 0;
  let pending = null;
  return {
    get(fetch, onDone) {
      const fresh = value && now() - at < DETAIL_MAX_AGE_MS;
      if (!pending && !fresh && typeof fetch === 'function') {
        pending = (async () => {
          try {
            const v = await fetch();
            value = isObj(v) ? v : { breakdown: null };
          } catch {
            value = value || { breakdown: null };
          }
          at = now();
          pending = null;
          if (typeof onDone === 'function') { try { onDone(value); } catch { /* the page is gone */ } }
          return value;
        })();
      }
      return { value, pending };
    },
    peek: () => value,
    clear() { value = null; at = 0; },
  };
}

const detailCache = createDetailCache();

// The host's per-process breakdown (desktop); null elsewhere or on failure.
async function hostBreakdown() {
  const h = g.__ORVELLE__;
  if (!h || !h.core || typeof h.core.invoke !== 'function') return null;
  try {
    const v = await h.core.invoke('app_memory_breakdown', {});
    return isObj(v) ? v : null;
  } catch { return null; }
}

// ------------------------------------------------------------------ boards outside the index
function keyStore(store) {
  if (store && typeof store.get === 'function') return store;
  const A = g.QLMStorageKeyAccess;
  try { return A && typeof A.appKeyStoreOf === 'function' ? A.appKeyStoreOf(null) : null; } catch { return null; }
}

function storeKeys(store) {
  if (store && typeof store.keys === 'function') {
    try { const k = store.keys(); if (Array.isArray(k)) return k.map(String); } catch { /* none */ }
  }
  return [];
}

// orphanBoards(store) → [{id, key, name, nodes}]: boards kept under their
// own key but missing from the board index (backup copies are not boards).
function orphanBoards(storeIn) {
  const store = keyStore(storeIn);
  if (!store) return [];
  let index = null;
  try { index = store.get(INDEX_KEY, null); } catch { index = null; }
  const listed = new Set(arr(isObj(index) ? index.workspaces : null).filter(isObj).map((w) => text(w.id)));
  const out = [];
  for (const key of storeKeys(store)) {
    if (!key.startsWith(BOARD_PREFIX) || key.startsWith(BACKUP_PREFIX)) continue;
    const id = key.slice(BOARD_PREFIX.length);
    if (!id || id === 'active' || id === 'expanded' || listed.has(id)) continue;
    let v = null;
    try { v = store.get(key, null); } catch { v = null; }
    if (!isObj(v) || !Array.isArray(v.nodes)) continue;
    out.push({ id, key, name: text(v.name), nodes: v.nodes.length });
  }
  return out.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

async function confirmWith(ask, message, options) {
  if (typeof ask === 'function') return !!(await ask(message, options));
  const C = g.QLMUIConfirm;
  if (C && typeof C.askOrNative === 'function') return !!(await C.askOrNative(message, options));
  try { return !!g.confirm(message); } catch { return false; }
}

async function flushBeforeReload() {
  const O = g.QLMBackupOps;
  if (O && typeof O.flushBeforeReload === 'function') return O.flushBeforeReload();
  return { ok: true };
}

// recoverOrphanBoard(orphan, deps) → {ok: true} (the page reloads) |
// {ok: false, cancelled?, error}. The board goes back into the list through
// the board store's queued write (revision + 1), never by writing the index
// key directly.
async function recoverOrphanBoard(orphan, deps) {
  const d = isObj(deps) ? deps : {};
  const store = keyStore(d.store);
  const name = text(orphan && orphan.name) || text(orphan && orphan.id);
  const yes = await confirmWith(d.ask, '把「' + name + '」（' + (orphan && orphan.nodes) + ' 个节点）补回画布列表？恢复后会重新加载页面。',
    { title: '找回画布', okText: '补回' });
  if (!yes) return { ok: false, cancelled: true };
  try {
    const id = text(orphan && orphan.id);
    if (!BOARD_ID_RE.test(id)) throw new Error('该画板数据不可读');
    let board = null;
    try { board = store ? store.get(BOARD_PREFIX + id, null) : null; } catch { board = null; }
    if (!isObj(board) || !Array.isArray(board.nodes)) throw new Error('该画板数据不可读');
    const B = g.QLMBoardStore;
    let doc = null;
    try { doc = B && typeof B.read === 'function' ? B.read(null) : null; } catch { doc = null; }
    if (!isObj(doc) || !Array.isArray(doc.workspaces)) doc = { workspaces: [], activeId: '', rev: 0 };
    const restored = Object.assign({}, board, { id, name: text(board.name) || id });
    const workspaces = doc.workspaces.filter((w) => isObj(w) && w.id !== id).concat([restored]);
    const activeId = text(doc.activeId) || id;
    const api = typeof d.api === 'function' ? d.api : (g.QLMServiceApi && g.QLMServiceApi.api);
    if (typeof api !== 'function') throw new Error('画布存储未就绪');
    const r = await api('workspaces', { workspaces, activeId });
    if (!r || r.ok === false) throw new Error((r && r.error) || '画布保存失败');
    try {
      const C = g.QLMCrashLog;
      if (C && typeof C.breadcrumb === 'function') C.breadcrumb('board-restore-orphan', id + ' nodes=' + board.nodes.length);
    } catch { /* the breadcrumb is not needed for the restore */ }
    const f = await flushBeforeReload();
    if (!f.ok) throw new Error(f.error);
    if (typeof d.reload === 'function') d.reload();
    else if (g.QLMBoot && typeof g.QLMBoot.reload === 'function') g.QLMBoot.reload();
    else g.location.reload();
    return { ok: true };
  } catch (e) {
    return { ok: false, error: '找回失败：' + errText(e) };
  }
}

// ------------------------------------------------------------------ formats
// Bytes as whole KB below 1,024 KB, else MB with one decimal.
function kbOrMb(bytes) {
  const kb = (Number(bytes) || 0) / 1024;
  return kb >= 1024 ? (kb / 1024).toFixed(1) + 'MB' : Math.round(kb) + 'KB';
}
function isoOf(ts) {
  try { return new Date(Number(ts)).toISOString(); } catch { return ''; }
}
// "YYYY-MM-DD hh:mm:ss" of an entry.
function timeOf(entry) {
  const iso = text(entry && entry.time) || isoOf(entry && entry.ts);
  return iso.replace('T', ' ').slice(0, 19);
}
// "hh:mm:ss" of a sample or breadcrumb.
function clockOf(entry) {
  const iso = text(entry && entry.time) || isoOf(entry && entry.ts);
  return iso.slice(11, 19);
}

const QLMDiagLogic = Object.freeze({
  detailCache, createDetailCache, orphanBoards, recoverOrphanBoard, hostBreakdown, kbOrMb, clockOf, timeOf, DETAIL_MAX_AGE_MS,
});

globalThis.QLMDiagLogic = QLMDiagLogic;

export { QLMDiagLogic };
