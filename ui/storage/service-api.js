// The one entry point through which the screens reach configuration,
// libraries, boards, the gallery and remote services: api(name, payload).
// Board writes are queued first in, first out; everything else runs at once.
// `writeBoardNow(read)` queues the write of one board's content alone;
// `sweepImages()` the image sweep a start put off.

const PROMPTS_KEY = 'qlm_web_prompts';
const CONFIG_KEY = 'qlm_web_cfg';
const TEXT_NOT_ON_DISK = '设置未能确认写入磁盘：';
const TEXT_BOARDS_NOT_ON_DISK = '画布已存入浏览器，但未能确认写入磁盘：';
const TEXT_PROMPTS_NOT_ON_DISK = '提示词库未能确认写入磁盘：';
const TEXT_GROUPS_NOT_ON_DISK = '节点组未能确认写入磁盘：';
const TEXT_GALLERY_NOT_ON_DISK = '图库未能确认写入磁盘：';
const TEXT_SETTLE_LATE = '等待写入磁盘超过 15 秒';
// A database that does not answer never holds a save for longer.
const SETTLE_MAX_MS = 15000;
const TEXT_PROMPTS_FULL = '提示词库保存失败：浏览器本地存储空间不足。';
const TEXT_LAYER_FAILED = '分层请求失败';

function isObj(v) { return !!(v && typeof v === 'object' && !Array.isArray(v)); }
function text(v) { return v == null ? '' : String(v); }

const APP_VERSION = (() => {
  // The bundler writes the build text in place of the bare name; tests set
  // it as a global.
  // eslint-disable-next-line no-undef
  const build = text(typeof __QLM_BUILD__ !== 'undefined' ? __QLM_BUILD__ : globalThis.__QLM_BUILD__);
  if (build) return build.startsWith('v') ? build : 'v' + build;
  return 'v0.0.0+0000000';
})();

const hooks = {};
function inject(deps) { if (isObj(deps)) Object.assign(hooks, deps); }

function redact(s) {
  const R = globalThis.QLMRedact;
  return R && typeof R.text === 'function' ? R.text(s) : s;
}

// Without the storage module nothing can be kept: reads answer their
// fallback and writes fail.
const NO_STORE = Object.freeze({ get: (key, fallback) => fallback, set: () => false, remove: () => false });
function keyStore() {
  const A = globalThis.QLMStorageKeyAccess;
  if (A && typeof A.appKeyStoreOf === 'function') {
    try { return A.appKeyStoreOf(hooks.appKeyStore); } catch { /* no store */ }
  }
  return hooks.appKeyStore && typeof hooks.appKeyStore.get === 'function' ? hooks.appKeyStore : NO_STORE;
}

// ------------------------------------------------------------------ settled writes
// A write is on disk once the desktop's file store has flushed it, or once
// the browser's runtime store has settled it (its copy in the indexed
// database committed); a store that can do neither answers at once. Every
// write through this API answers only then: "saved" on the screen means on
// disk. A desktop write the data directory refused stays in the file store,
// which writes it once the directory takes writes again: its answer is a
// failure marked `pending`.
function desktopOn() {
  const F = globalThis.QLMStorageFile;
  try { return !!(F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled)); } catch { return false; }
}

// settleBrowser(keys?) → {ok, error?}: the given keys and every key of the
// user's written before the call are on disk (browser edition).
async function settleBrowser(keys) {
  if (desktopOn()) return { ok: true };
  const R = globalThis.QLMStorageRuntime;
  if (!R || typeof R.settle !== 'function') return { ok: true };
  let timer = null;
  try {
    return await Promise.race([
      Promise.resolve().then(() => R.settle(keys)),
      new Promise((resolve) => { timer = setTimeout(() => resolve({ ok: false, error: TEXT_SETTLE_LATE }), SETTLE_MAX_MS); }),
    ]);
  } catch (e) {
    return { ok: false, error: text(e && e.message) || '未知错误' };
  } finally {
    if (timer) clearTimeout(timer);
  }
}

async function settleKey(key) {
  if (!desktopOn()) return settleBrowser(key);
  const F = globalThis.QLMStorageFile;
  if (typeof F.flushAll !== 'function') return { ok: true };
  let ok = false;
  // settled once what this write changed is on disk (later changes of the
  // page do not make it fail)
  try { ok = await (typeof F.settle === 'function' ? F.settle() : F.flushAll()); } catch { ok = false; }
  if (ok) return { ok: true };
  let why = '';
  try { why = text(typeof F.lastError === 'function' ? F.lastError() : F.lastError); } catch { why = ''; }
  return { ok: false, error: why || '资料目录写入失败' };
}

// The file store's own words for a write its directory refused.
function dirWriteFailedText() {
  const F = globalThis.QLMStorageFile;
  return (F && typeof F.WRITE_FAILED_TEXT === 'string' && F.WRITE_FAILED_TEXT) || '保存到资料目录失败：';
}

// The desktop's settle, or the browser's: {ok, error?, desktop}.
async function settleAny(key) {
  if (desktopOn()) return { ...(await settleKey(key)), desktop: true };
  return { ...(await settleBrowser(key)), desktop: false };
}

// A desktop write the data directory did not take: a failure the store
// retries on its own.
function notOnDisk(r, prefix, d) {
  return { ...r, ok: false, pending: true, error: prefix + d.error };
}

// A board write the page may call saved: its keys are on disk. In the
// browser a write that cannot be confirmed still answers ok (local storage
// holds it) with a warning; in the desktop it answers the failure (with the
// revision the store holds for it).
async function settledBoardWrite(B, payload) {
  const r = await B.writeWorkspaces(payload);
  if (!isObj(r) || !r.ok) return r;
  if (desktopOn()) {
    const d = await settleKey();
    return d.ok ? r : notOnDisk(r, dirWriteFailedText(), d);
  }
  const d = await settleBrowser();
  if (d.ok) return r;
  return { ...r, warn: (r.warn ? r.warn + '；' : '') + TEXT_BOARDS_NOT_ON_DISK + d.error };
}

// ------------------------------------------------------------------ the lock of board writes
// A board write reads the stored list, merges this page's changes over what
// another page stored meanwhile, and writes the result. Pages of the origin
// (tabs, windows) take turns through one lock, so two such writes never
// interleave; in the browser the write also waits until local storage here
// shows the last write of another page (it reaches other pages a moment
// later). A lock that does not come within 30 s (a page stuck holding it)
// is gone without: the write then runs on its own.
const BOARD_LOCK = 'qlm_ws_rw';
const BOARD_LOCK_WAIT_MS = 30000;
const INDEX_KEY = 'qlm_web_workspaces';

function lockManager() {
  try {
    const l = globalThis.navigator && globalThis.navigator.locks;
    return l && typeof l.request === 'function' ? l : null;
  } catch { return null; }
}

async function catchUpWithOtherPages() {
  if (desktopOn()) return;
  const R = globalThis.QLMStorageRuntime;
  if (!R || typeof R.catchUp !== 'function') return;
  try { await R.catchUp(INDEX_KEY); } catch { /* the write reads what is here */ }
}

async function underBoardLock(fn) {
  const locks = lockManager();
  if (!locks) return fn();
  const ctl = typeof AbortController === 'function' ? new AbortController() : null;
  let timer = ctl ? setTimeout(() => ctl.abort(), BOARD_LOCK_WAIT_MS) : null;
  let held = false;
  try {
    return await locks.request(BOARD_LOCK, ctl ? { signal: ctl.signal } : {}, async () => {
      held = true;
      if (timer) { clearTimeout(timer); timer = null; }
      await catchUpWithOtherPages();
      return fn();
    });
  } catch (e) {
    if (held) throw e;
    return fn();
  } finally {
    if (timer) clearTimeout(timer);
  }
}

// ------------------------------------------------------------------ write queue
function createQueue() {
  const tasks = [];
  let running = false;
  function next() {
    if (running) return;
    const t = tasks.shift();
    if (!t) return;
    running = true;
    let p;
    try { p = Promise.resolve(t.fn()); } catch (e) { p = Promise.reject(e); }
    p.then(t.resolve, t.reject).finally(() => { running = false; next(); });
  }
  return {
    submit(fn) {
      return new Promise((resolve, reject) => { tasks.push({ fn, resolve, reject }); next(); });
    },
    size: () => tasks.length + (running ? 1 : 0),
  };
}
const boardQueue = createQueue();

// One board's content written alone (QLMBoardStore.writeBoardContent) in
// the queue of board writes. `read` is called when the write's turn comes,
// so what is written is the board as it is then: never older than a board
// write queued before it. A read that answers nothing writes nothing.
function writeBoardNow(read) {
  const B = globalThis.QLMBoardStore;
  if (!B || typeof B.writeBoardContent !== 'function') return Promise.resolve({ ok: false, error: '画布存储未就绪' });
  return boardQueue.submit(() => {
    const b = typeof read === 'function' ? read() : read;
    return b ? B.writeBoardContent(b) : { ok: true, skipped: true };
  });
}

// The image sweep a start put off (QLMBoardStore.sweepIfDue), in the queue
// of board writes and under their lock, as a write's own sweep runs.
function sweepImages() {
  const B = globalThis.QLMBoardStore;
  if (!B || typeof B.sweepIfDue !== 'function') return Promise.resolve(false);
  return boardQueue.submit(() => underBoardLock(() => B.sweepIfDue(null)));
}

// ------------------------------------------------------------------ operations
// An operation comes from the injected record first (the main script hands
// them over at start-up), else from the module that owns it.
function dep(globalName, member, hookName) {
  const h = hooks[hookName || member];
  if (typeof h === 'function') return h;
  for (const name of [globalName, 'QLMGenerationClient']) {
    const G = globalThis[name];
    if (G && typeof G[member] === 'function') return G[member].bind(G);
  }
  return null;
}

function boards() { return globalThis.QLMBoardStore || null; }

async function workspaces(payload) {
  const B = boards();
  if (payload !== undefined && payload !== null && !(isObj(payload) && payload.light === true)) {
    if (!B) return { ok: false, error: '画布存储未就绪' };
    return boardQueue.submit(() => underBoardLock(() => settledBoardWrite(B, payload)));
  }
  const light = isObj(payload) && payload.light === true;
  if (light) {
    const idx = keyStore().get('qlm_web_workspaces', null);
    if (isObj(idx) && typeof idx.rev === 'number' && Number.isFinite(idx.rev)) return { rev: idx.rev };
  }
  if (!B) return { schemaVersion: 1, workspaces: [], activeId: '', rev: 1 };
  const doc = B.read(null);
  if (isObj(doc) && Array.isArray(doc.workspaces) && doc.workspaces.length) {
    if (!light) { try { await B.loadActiveBoard(doc); } catch { /* the list still loads */ } }
    return doc;
  }
  const first = {
    schemaVersion: 1,
    workspaces: [{ id: 'ws_default', name: '绘馆 1', nodes: [], edges: [], groups: [] }],
    activeId: 'ws_default',
    rev: 1,
  };
  // Only a truly absent index gets the first document stored: one that is
  // there but unusable stays as it is (its boards may still be recovered).
  const state = typeof B.indexState === 'function' ? B.indexState() : 'absent';
  if (state === 'absent') B.write(first);
  return first;
}

async function generate(payload) {
  const run = dep('QLMGenerationClient', 'generate');
  if (!run) return [{ ok: false, error: '生成模块未就绪', errorType: 'unknown' }];
  try {
    return await run(payload);
  } catch (err) {
    const message = err && typeof err === 'object' ? (err.message || String(err)) : text(err);
    return [{ ok: false, error: redact(message || '生成失败'), errorType: (err && err.qlmType) || 'unknown' }];
  }
}

async function decomposeLayers(payload) {
  const run = dep('QLMLayerRuns', 'decomposeLayers');
  if (!run) return [{ ok: false, error: TEXT_LAYER_FAILED, errorType: 'unknown' }];
  try {
    return await run(payload);
  } catch (err) {
    const userText = dep('QLMLayerRuns', 'layerUserText');
    const message = err && err.message ? err.message : '';
    let shown = '';
    try { shown = userText ? userText(message) : ''; } catch { shown = ''; }
    return [{ ok: false, error: redact(shown || message || TEXT_LAYER_FAILED), errorType: (err && err.qlmType) || 'unknown' }];
  }
}

// "llm", "llmTest", "models" and "ping" answer what their operation answers
// and reject as it rejects; only a missing module is answered here.
async function languageModel(name, payload) {
  const run = dep('QLMLanguageModel', name);
  if (!run) throw new Error('[qlm][api] 模块未就绪: ' + name);
  return run(payload);
}

async function api(name, payload) {
  const has = payload !== undefined && payload !== null;
  switch (name) {
    case 'config': {
      const M = globalThis.QLMConfigModel;
      if (!M) return has ? { ok: false, error: '设置模块未就绪', missingKeep: [] } : {};
      if (!has) return M.publicCfg();
      const r = M.saveConfig(payload);
      if (!isObj(r) || !r.ok) return r;
      // "saved" means on disk: the answer waits until the write is settled
      const d = await settleKey(CONFIG_KEY);
      return d.ok ? r : { ...r, ok: false, error: TEXT_NOT_ON_DISK + d.error };
    }
    case 'prompts': {
      const store = keyStore();
      if (!has) {
        const v = store.get(PROMPTS_KEY, []);
        return { prompts: Array.isArray(v) ? v : [] };
      }
      const list = isObj(payload) && Array.isArray(payload.prompts) ? payload.prompts : [];
      let ok = false;
      try { ok = store.set(PROMPTS_KEY, list) !== false; } catch { ok = false; }
      if (!ok) return { ok: false, error: TEXT_PROMPTS_FULL };
      const d = await settleAny(PROMPTS_KEY);
      if (d.ok) return { ok: true };
      return d.desktop ? notOnDisk({}, TEXT_PROMPTS_NOT_ON_DISK, d) : { ok: false, error: TEXT_PROMPTS_NOT_ON_DISK + d.error };
    }
    case 'groups': {
      const read = dep('QLMNodeGroups', 'read', 'groupsRead');
      const writeFn = dep('QLMNodeGroups', 'write', 'groupsWrite');
      if (!has) return read ? read() : { groups: [], groupGroups: [] };
      if (!writeFn) return { ok: false, error: '节点组模块未就绪' };
      const r = await writeFn(isObj(payload) ? payload.groups : undefined, isObj(payload) ? payload.groupGroups : undefined);
      if (!isObj(r) || !r.ok) return r;
      // the database's copy (on disk when its write answered) is read first;
      // only a library kept in the keys alone (degraded) depends on their
      // settle; the desktop keeps it in its library file
      if (desktopOn()) {
        const d = await settleKey();
        return d.ok ? r : notOnDisk(r, TEXT_GROUPS_NOT_ON_DISK, d);
      }
      const d = await settleBrowser();
      return d.ok || !r.degraded ? r : { ...r, ok: false, error: TEXT_GROUPS_NOT_ON_DISK + d.error };
    }
    case 'workspaces':
      return workspaces(has ? payload : undefined);
    case 'graph':
      return has ? { ok: true } : { graph: null };
    case 'outputs': {
      if (has && isObj(payload) && payload.action) {
        const act = dep('QLMGallery', 'action', 'galleryAction');
        if (!act) return { ok: false, error: '图库模块未就绪' };
        const r = await act(payload);
        // the index the action wrote is on disk before the gallery shows it done
        const d = await settleAny();
        if (d.ok || !d.desktop || !isObj(r) || r.ok === false) return r;
        return notOnDisk(r, TEXT_GALLERY_NOT_ON_DISK, d);
      }
      const list = dep('QLMGallery', 'list', 'galleryList');
      return list ? list(has ? payload : undefined) : { outputs: [] };
    }
    case 'generate':
      return generate(payload);
    case 'decomposeLayers':
      return decomposeLayers(payload);
    case 'llm': case 'llmTest': case 'models': case 'ping':
      return languageModel(name, payload);
    default:
      return { ok: false, error: '未知操作：' + name };
  }
}

function safeApi(name, payload) {
  try {
    return Promise.resolve(api(name, payload));
  } catch (err) {
    return Promise.reject(err);
  }
}

const QLMServiceApi = Object.freeze({ api: safeApi, APP_VERSION, inject, createQueue, BOARD_LOCK, writeBoardNow, sweepImages });
globalThis.QLMServiceApi = QLMServiceApi;
export { QLMServiceApi };
