// The desktop file store: the page's whole key-value state kept in memory and
// written to the user's data directory — boards and library values as JSON
// files of their own, everything else in data.json, image values as
// content-named files. Outside the desktop (no shell page API) it stays off
// and the browser back ends serve instead.
//
// Durability rules this module keeps:
// - every document is written as "<name>.tmp" and renamed over the old one
//   (the host writes whole files with fsync), so a crash leaves the old or
//   the new content, never a torn file; an image file, named by its content,
//   is written once under its name by the host's own staged write, which
//   gives the same;
// - a key is only counted as written once its file write succeeded; a failed
//   write keeps the key dirty, is retried and shown to the user;
// - a data.json that exists but cannot be read is set aside, never replaced
//   by a copy of the web view's storage;
// - a board or library file that exists but cannot be read is left byte for
//   byte for the rest of the run: its key refuses writes and is never
//   written, deleted or rebuilt over it;
// - a board whose content comes with its parts (the board store's writes,
//   `putBoard`) is not rewritten whole on every change: what changed is
//   appended to its journal beside the board file (QLMBoardJournal), written
//   soon after the change, and folded into the board file at a quiet moment,
//   at an orderly quit, before the directory is left, and at the next start,
//   which folds a journal it finds before anything reads the board.

const BOARD_PREFIX = 'qlm_ws_';
const BOARD_NAME_RE = /^[A-Za-z0-9_-]{1,128}$/;
const LIBRARY = [
  ['qlm_web_prompts', 'library/prompts.json'],
  ['qlm_web_groups', 'library/groups.json'],
  ['qlm_web_groupgroups', 'library/group-groups.json'],
  ['qlm_web_outputs', 'library/gallery/index.json'],
];
const LIBRARY_FILE = new Map(LIBRARY);
const OLD_GALLERY = 'library/gallery.json';
const IMAGE_SUBS = ['canvas', 'gallery', 'thumbs', 'legacy'];
const LOG_LIMIT = 262144;
const LOG_KEEP = 65536;
const FLUSH_DELAY_MS = 800;
// A key that keeps changing puts its write off by FLUSH_DELAY_MS each time,
// but never longer than this after the first change not yet written: a page
// that records something every few hundred milliseconds (a failing image
// logged per card) would otherwise keep every other change off the disk.
const FLUSH_MAX_WAIT_MS = 2000;
const RETRY_DELAY_MS = 5000;
const UPKEEP_DELAY_MS = 1200;
// A board change is on disk this soon (its journal entry), whatever else
// keeps changing meanwhile.
const BOARD_DELAY_MS = 40;
// Journals are folded into their board files once no board changed for this
// long, and sooner when one grows past half its board (at least 1 MiB).
const FOLD_QUIET_MS = 20000;
const FOLD_MIN_BYTES = 1048576;
const JOURNAL_EXT = '.journal';
const READ_CONCURRENCY = 12;
const TAG = '[qlm][file-store]';
const WRITE_FAILED_TEXT = '保存到资料目录失败，稍后自动重试：';

function errText(e) {
  if (e == null) return '未知错误';
  if (typeof e === 'string') return e;
  return e.message || String(e);
}

function codec() {
  const c = globalThis.QLMStorageFileCodec;
  if (!c) throw new Error(TAG + ' 模块未就绪: file-store-codec');
  return c;
}

// The journal format; without it every board write is a whole file.
function journalCodec() {
  const J = globalThis.QLMBoardJournal;
  return J && typeof J.entryOf === 'function' && typeof J.replay === 'function' ? J : null;
}

// Key classes: a board key whose suffix is a safe file name lives in
// canvases/; a board key with any other suffix never becomes a file name.
function classOf(key) {
  if (key.startsWith(BOARD_PREFIX)) {
    return BOARD_NAME_RE.test(key.slice(BOARD_PREFIX.length)) ? 'board' : 'badboard';
  }
  if (LIBRARY_FILE.has(key)) return 'library';
  return 'data';
}

// Until the data directory is loaded nothing can be saved: a write then is
// refused instead of living in memory only and answering success.
function notReadyError() {
  const e = new Error('资料目录未就绪，无法保存');
  e.name = 'NotReadyError';
  e.code = 'store-not-ready';
  e.category = 'unavailable';
  return e;
}

function unreadableError(rel) {
  const e = new Error('文件无法读取，本次运行不会改写：' + rel);
  e.name = 'UnreadableFileError';
  e.code = 'file-unreadable';
  e.category = 'unavailable';
  return e;
}

function boardKeyError(key) {
  const e = new Error('画布键名无效：' + key);
  e.name = 'ValidationError';
  e.code = 'invalid-board-key';
  e.category = 'validation';
  e.qlmType = 'validation';
  return e;
}

function isPlainObject(v) {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

function parseJson(text) {
  try { return { ok: true, value: JSON.parse(text) }; } catch { return { ok: false }; }
}

function defaultEnv() {
  const win = typeof window !== 'undefined' ? window : null;
  return {
    getApi: () => (win && win.__ORVELLE__) || globalThis.__ORVELLE__ || null,
    win,
    doc: typeof document !== 'undefined' ? document : null,
    localStorage: () => { try { return win && win.localStorage; } catch { return null; } },
    reload: () => { try { win && win.location && win.location.reload(); } catch { /* ignored */ } },
    now: () => Date.now(),
  };
}

// The key map: key → text. A board kept as parts (putBoard) gets its whole
// text made only when something reads it: most board writes only append
// their journal entry, and making a big board's text is the largest part of
// such a write. Every read (get, iteration) answers the text.
class KeyMap extends Map {
  constructor() {
    super();
    this.pending = new Map(); // key → parts whose text is not made yet
  }
  setParts(k, parts) { super.set(k, ''); this.pending.set(k, parts); }
  made(k) {
    const parts = this.pending.get(k);
    if (parts === undefined) return;
    this.pending.delete(k);
    super.set(k, journalCodec().textOf(parts));
  }
  makeAll() { for (const k of [...this.pending.keys()]) this.made(k); }
  get(k) { this.made(k); return super.get(k); }
  set(k, v) { this.pending.delete(k); return super.set(k, v); }
  delete(k) { this.pending.delete(k); return super.delete(k); }
  clear() { this.pending.clear(); super.clear(); }
  entries() { this.makeAll(); return super.entries(); }
  values() { this.makeAll(); return super.values(); }
  forEach(fn, self) { this.makeAll(); super.forEach(fn, self); }
  [Symbol.iterator]() { this.makeAll(); return super[Symbol.iterator](); }
}

export function createFileStore(envIn = {}) {
  const env = Object.assign(defaultEnv(), envIn);
  const flushDelay = env.flushDelay != null ? env.flushDelay : FLUSH_DELAY_MS;
  const flushMaxWait = env.flushMaxWait != null ? env.flushMaxWait : FLUSH_MAX_WAIT_MS;
  const retryDelay = env.retryDelay != null ? env.retryDelay : RETRY_DELAY_MS;
  const upkeepDelay = env.upkeepDelay != null ? env.upkeepDelay : UPKEEP_DELAY_MS;
  const boardDelay = env.boardDelay != null ? env.boardDelay : BOARD_DELAY_MS;
  const foldQuiet = env.foldQuiet != null ? env.foldQuiet : FOLD_QUIET_MS;

  // ---- state -------------------------------------------------------------
  let dir = '';
  let isReady = false;
  let loaded = false; // no flush may write before the directory's content is in memory
  let startFailed = false;
  let readyPromise = null;
  const keys = new KeyMap();
  let assets = Object.create(null);
  let small = Object.create(null);
  const dirtyBoards = new Set();
  const deletedBoards = new Set();
  const dirtyLibrary = new Set();
  let dataDirty = false;
  // Value-store entries recorded since the start, and how many of them the
  // last data.json that reached the disk held: a put answers success only
  // once the entry naming its file is on disk too.
  let dataChange = 0;
  let dataSaved = 0;
  let dataBlocked = false; // a broken data.json could not be set aside: never overwrite it
  let running = null;
  let timer = null;
  let changedSince = 0; // Date.now() of the oldest change no flush has taken yet, else 0
  let failStreak = 0;
  let logChain = Promise.resolve();
  const assetWrites = new Map();
  const madeDirs = new Set();
  // Image files written without their own sync (a restore's), counted as
  // they are written, and how many of them a sync of the file system has
  // covered: data.json is not written while one is not covered.
  let unsyncedFiles = 0;
  let syncedFiles = 0;
  let oldGalleryFile = true; // library/gallery.json may exist until the index is written once
  const noticeListeners = new Set();
  // Whether the data directory takes the store's writes: failing from a
  // flush that could not write everything it took until one that could.
  // While it fails, what the page holds is in memory only; the screens show
  // it for as long as that lasts.
  let diskFailing = false;
  let diskError = '';
  let diskSince = 0;
  const diskListeners = new Set();
  let lastNotice = null;
  let lastError = '';
  let startError = ''; // why the last start answered false (the host's refusal)
  // Keys whose file exists but could not be read at load → that file.
  const blocked = new Map();
  // What data.json held under such a key: kept there, never moved to the file.
  const heldInData = new Map();
  // Boards whose text in the key map came with its parts (putBoard): key →
  // parts. A plain write of the key forgets them (its next write is whole).
  const memParts = new Map();
  // What is on disk for a board key, as far as journals go: key → {base (the
  // board file's text until its parts are made), header (the journal's first
  // line for that text), parts (board file + journal), seq (entries in the
  // journal), bytes, exists (a journal file is there), broken (the journal
  // takes no further entry: the next write is whole)}.
  const boardDisk = new Map();
  // Boards whose next write is whole, folding their journal in.
  const foldWanted = new Set();
  let boardTimer = null;
  let foldTimer = null;

  const api = () => { try { return env.getApi(); } catch { return null; } };

  function enabled() {
    if (startFailed) return false;
    const a = api();
    return !!(a && a.core && typeof a.core.invoke === 'function' && a.fs && a.path);
  }

  function sep() {
    const a = api();
    return (a && a.path && typeof a.path.sep === 'string' && a.path.sep) || '/';
  }

  function abs(rel) {
    const s = sep();
    const base = dir.endsWith(s) || dir.endsWith('/') ? dir.slice(0, -1) : dir;
    return base + s + String(rel).split('/').filter(Boolean).join(s);
  }

  function fsApi() {
    const a = api();
    if (!a || !a.fs) throw new Error(TAG + ' 桌面外壳不可用');
    return a.fs;
  }

  async function mkdirRel(rel) {
    await fsApi().mkdir(abs(rel), { recursive: true });
    madeDirs.add(rel);
  }

  // Folders this run already created: a flush does not ask the host again
  // (each call is a round trip). A failed write forgets them.
  async function ensureDir(rel) {
    if (madeDirs.has(rel)) return;
    await mkdirRel(rel);
  }

  // Whole-file replace: "<name>.tmp" then rename over the old file.
  async function writeAtomic(path, data) {
    const f = fsApi();
    const tmp = path + '.tmp';
    try {
      if (typeof data === 'string') await f.writeTextFile(tmp, data);
      else await f.writeFile(tmp, data);
      await f.rename(tmp, path);
    } catch (e) {
      try { await f.remove(tmp); } catch { /* may not exist */ }
      throw e;
    }
  }

  async function existsAbs(path) {
    try { return !!(await fsApi().exists(path)); } catch { return false; }
  }

  function progress(phase, done, total, detail) {
    try {
      const p = globalThis.QLMBootProgress;
      if (p && typeof p.report === 'function') p.report(phase, done, total, detail);
    } catch { /* progress is cosmetic */ }
  }

  // ---- notices -----------------------------------------------------------
  // Storage trouble the user must know about. It waits in the page's notice
  // queue (QLMStorageNotices) until a screen takes it, so a notice raised
  // during the start, before any screen exists, is not lost. Listeners of
  // this store see each one as it is raised.
  function notify(level, code, message) {
    const n = { level, code, message, at: env.now() };
    lastNotice = n;
    try { console.warn(TAG + ' ' + message); } catch { /* no console */ }
    for (const l of [...noticeListeners]) { try { l(n); } catch { /* a listener's fault is its own */ } }
    const queue = globalThis.QLMStorageNotices;
    if (queue && typeof queue.push === 'function') {
      try { queue.push({ level, code, message, at: n.at, source: 'file-store' }); } catch { /* the console line stands */ }
      return n;
    }
    try {
      const w = env.win;
      if (w && typeof w.dispatchEvent === 'function' && typeof CustomEvent === 'function') {
        w.dispatchEvent(new CustomEvent('qlm:storage-notice', { detail: n }));
      }
    } catch { /* ignored */ }
    return n;
  }

  function diskState() {
    return { failing: diskFailing, error: diskError, since: diskSince, pending: anythingDirty() || !!running };
  }

  function setDisk(failing, error) {
    const text = failing ? String(error || '未知错误') : '';
    if (failing === diskFailing && text === diskError) return;
    if (failing !== diskFailing) diskSince = env.now();
    diskFailing = failing;
    diskError = text;
    const st = diskState();
    for (const l of [...diskListeners]) { try { l({ ...st }); } catch { /* a listener's fault is its own */ } }
  }

  function onDiskState(fn) {
    if (typeof fn !== 'function') return () => {};
    diskListeners.add(fn);
    return () => diskListeners.delete(fn);
  }

  function onNotice(fn) {
    if (typeof fn !== 'function') return () => {};
    noticeListeners.add(fn);
    return () => noticeListeners.delete(fn);
  }

  // ---- log ---------------------------------------------------------------
  // Every line goes through the crash log's scrubber (configured keys,
  // key=/token= values, credential headers) before it reaches the disk.
  function scrubLine(text) {
    const t = String(text);
    try {
      const C = globalThis.QLMCrashLog;
      if (C && typeof C.scrub === 'function') { const r = C.scrub(t); if (typeof r === 'string' && (r || !t)) return r; }
    } catch { /* the next scrubber */ }
    try {
      const R = globalThis.QLMRedact;
      if (R && typeof R.text === 'function') { const r = R.text(t); if (typeof r === 'string') return r; }
    } catch { /* the built-in masks */ }
    return t
      .replace(/([?&#;](?:key|api[_-]?key|apikey|access[_-]?token|token|secret|client_secret|password|sig|signature)=)[^&#\s"'<>]*/gi, '$1***')
      .replace(/(\bBearer\s+)[A-Za-z0-9._~+/=-]+/gi, '$1***')
      .replace(/((?:authorization|x-api-key|api-key)\s*[:=]\s*)[^\s,;"'}]+/gi, '$1***');
  }

  function logLine(text) {
    if (!dir || !enabled()) return Promise.resolve(false);
    const line = new Date(env.now()).toISOString() + ' ' + scrubLine(text).replace(/[\r\n]+/g, ' ') + '\n';
    const run = async () => {
      const f = fsApi();
      const p = abs('_boot.log');
      let size = 0;
      try { size = (await f.stat(p)).size || 0; } catch { size = 0; }
      if (size > LOG_LIMIT) {
        let old = '';
        try { old = await f.readTextFile(p); } catch { old = ''; }
        await writeAtomic(p, old.slice(-LOG_KEEP) + line);
      } else {
        await f.writeTextFile(p, line, { append: true });
      }
      return true;
    };
    const next = logChain.then(run, run).catch(() => false);
    logChain = next;
    return next;
  }

  // ---- virtual storage ---------------------------------------------------
  // Writes are kept only once the directory's content is loaded (and the
  // store is on): before that, or after a start that answered false, there is
  // nowhere to save them.
  function writable() {
    return loaded && !!dir && enabled();
  }

  function schedule(delay) {
    if (!enabled()) return;
    const now = Date.now();
    if (timer) clearTimeout(timer);
    if (!changedSince) changedSince = now;
    let wait = delay != null ? delay : flushDelay;
    if (delay == null) {
      // while the disk fails, changes do not bring the next try closer than
      // the retry pause
      const most = failStreak ? Math.max(flushMaxWait, retryDelay) : flushMaxWait;
      wait = Math.max(0, Math.min(wait, changedSince + most - now));
    }
    timer = setTimeout(() => {
      timer = null;
      flush().catch(() => {});
    }, wait);
  }

  function markChanged(key) {
    if (blocked.has(key)) return;
    const c = classOf(key);
    if (c === 'board') { deletedBoards.delete(key); dirtyBoards.add(key); } else if (c === 'library') dirtyLibrary.add(key);
    else dataDirty = true;
  }

  const storage = {
    getItem(key) {
      const k = String(key);
      return keys.has(k) ? keys.get(k) : null;
    },
    key(index) {
      const i = Number(index);
      if (!Number.isInteger(i) || i < 0 || i >= keys.size) return null;
      let n = 0;
      for (const k of keys.keys()) { if (n === i) return k; n += 1; }
      return null;
    },
    get length() { return keys.size; },
    setItem(key, value) {
      const k = String(key);
      if (!writable()) throw notReadyError();
      if (classOf(k) === 'badboard') throw boardKeyError(k);
      if (blocked.has(k)) throw unreadableError(blocked.get(k));
      const v = String(value);
      // The same text again changes nothing: a key no flush waits for is on
      // disk as it is, and one that waits keeps waiting. (A board list
      // written whole would otherwise count every unchanged board as unsaved.)
      if (keys.get(k) === v) return;
      keys.set(k, v);
      memParts.delete(k);
      markChanged(k);
      schedule();
    },
    removeItem(key) {
      const k = String(key);
      if (!writable()) throw notReadyError();
      if (blocked.has(k)) throw unreadableError(blocked.get(k));
      const had = keys.delete(k);
      memParts.delete(k);
      const c = classOf(k);
      if (c === 'board') { dirtyBoards.delete(k); deletedBoards.add(k); } else if (had && c !== 'library') dataDirty = true;
      schedule();
    },
    clear() {
      if (!writable()) throw notReadyError();
      keys.clear();
      memParts.clear();
      dataDirty = true;
      schedule();
    },
  };

  // A board's content with its parts (QLMBoardJournal.partsOf): kept like
  // setItem keeps a text (made when it is read), and written soon, as a
  // journal entry when its journal can take one. Answers true; throws as
  // setItem does.
  function putBoard(key, parts) {
    const k = String(key);
    if (!writable()) throw notReadyError();
    if (classOf(k) !== 'board') throw boardKeyError(k);
    if (blocked.has(k)) throw unreadableError(blocked.get(k));
    const J = journalCodec();
    if (!J) throw new Error(TAG + ' 模块未就绪: board-journal');
    // The same content again changes nothing (see setItem): a board no flush
    // waits for is on disk as it is, and one that waits keeps waiting.
    const had = memParts.get(k);
    if (had && keys.has(k) && J.sameParts(had, parts)) return true;
    keys.setParts(k, parts);
    memParts.set(k, parts);
    markChanged(k);
    scheduleBoards();
    return true;
  }

  // One flush soon for board changes; later changes do not put it off.
  function scheduleBoards() {
    if (!enabled() || boardTimer) return;
    boardTimer = setTimeout(() => {
      boardTimer = null;
      flushAll().catch(() => {});
    }, boardDelay);
  }

  // Journals are folded once boards stop changing for a while.
  function scheduleFold() {
    if (foldTimer) clearTimeout(foldTimer);
    foldTimer = setTimeout(() => {
      foldTimer = null;
      if (wantFoldAll()) scheduleBoards();
    }, foldQuiet);
  }

  // Marks every board with journal entries for a whole write; answers
  // whether there was any.
  function wantFoldAll() {
    let any = false;
    for (const [k, d] of boardDisk) {
      if (!d.exists || blocked.has(k) || !keys.has(k)) continue;
      foldWanted.add(k);
      dirtyBoards.add(k);
      any = true;
    }
    return any;
  }

  // Every journal folded into its board file; answers whether everything is
  // on disk.
  async function foldAll() {
    if (!writable()) return flushAll();
    wantFoldAll();
    return flushAll();
  }

  // KeyValueStore over the virtual storage.
  const runtime = {
    get(key, fallback) {
      try {
        const raw = storage.getItem(key);
        if (raw == null || raw === '') return fallback;
        return JSON.parse(raw);
      } catch { return fallback; }
    },
    set(key, value) {
      try { storage.setItem(key, JSON.stringify(value)); return true; } catch { return false; }
    },
    remove(key) {
      try { storage.removeItem(key); return true; } catch { return false; }
    },
    rawGet(key, fallback) {
      const raw = storage.getItem(key);
      return raw == null ? fallback : raw;
    },
    rawSet(key, text) {
      try { storage.setItem(key, String(text)); return true; } catch { return false; }
    },
    // A function, as on the browser's runtime store.
    bytes() { return bytesOf(); },
    get indexedDb() { return kv; },
  };

  function bytesOf() {
    let n = 0;
    for (const [k, v] of keys) n += 2 * (k.length + v.length);
    return n;
  }

  // ---- data file ---------------------------------------------------------
  function snapshot() {
    const out = {};
    for (const k of keys.keys()) {
      const c = classOf(k);
      if (c === 'board' || c === 'library') continue;
      out[k] = keys.get(k);
    }
    for (const [k, v] of heldInData) out[k] = v;
    return JSON.stringify({ v: 1, at: env.now(), keys: out, assets, small });
  }

  function anythingDirty() {
    return dirtyBoards.size > 0 || deletedBoards.size > 0 || dirtyLibrary.size > 0 || (dataDirty && !dataBlocked);
  }

  // ---- flush -------------------------------------------------------------
  async function flushOnce() {
    const f = fsApi();
    const boards = [...dirtyBoards];
    dirtyBoards.clear();
    const deleted = [...deletedBoards];
    deletedBoards.clear();
    const libs = [...dirtyLibrary];
    dirtyLibrary.clear();
    const writeData = dataDirty && !dataBlocked;
    if (writeData) dataDirty = false;
    // what changes from now on waits its own pause
    changedSince = 0;
    try {
      return await writeTaken(f, boards, deleted, libs, writeData);
    } catch (e) {
      // Nothing taken counts as written when the flush itself breaks.
      for (const k of boards) if (!deletedBoards.has(k)) dirtyBoards.add(k);
      for (const k of deleted) if (!dirtyBoards.has(k) && !keys.has(k)) deletedBoards.add(k);
      for (const k of libs) dirtyLibrary.add(k);
      if (writeData) dataDirty = true;
      throw e;
    }
  }

  async function writeTaken(f, boards, deleted, libs, writeData) {
    const dataText = writeData ? snapshot() : null;
    const dataSeq = dataChange;
    const errors = [];

    if (boards.length) {
      try { await ensureDir('canvases'); } catch { /* the writes below report it */ }
      for (const key of boards) {
        if (!keys.has(key) || blocked.has(key)) continue;
        try {
          await writeBoardKey(f, key);
        } catch (e) {
          errors.push(errText(e));
          if (!deletedBoards.has(key)) dirtyBoards.add(key);
        }
      }
    }

    for (const key of deleted) {
      if (keys.has(key) || dirtyBoards.has(key) || blocked.has(key)) continue;
      const p = abs(boardFile(key));
      try {
        // the journal first: a board file without it is a whole board
        const d = boardDisk.get(key);
        if (d && d.exists) {
          try { await f.remove(abs(journalFile(key))); } catch (e) { if (await existsAbs(abs(journalFile(key)))) throw e; }
          d.exists = false;
        }
        await f.remove(p);
        boardDisk.delete(key);
        foldWanted.delete(key);
      } catch (e) {
        if (await existsAbs(p)) {
          errors.push(errText(e));
          if (!dirtyBoards.has(key) && !keys.has(key)) deletedBoards.add(key);
        }
      }
    }

    if (libs.length) {
      try { await ensureDir('library'); } catch { /* reported below */ }
      for (const key of libs) {
        if (!keys.has(key) || blocked.has(key)) continue;
        const rel = LIBRARY_FILE.get(key);
        try {
          if (key === 'qlm_web_outputs') { try { await ensureDir('library/gallery'); } catch { /* reported below */ } }
          await writeAtomic(abs(rel), keys.get(key));
          if (key === 'qlm_web_outputs' && oldGalleryFile) {
            try {
              if (await existsAbs(abs(OLD_GALLERY))) await f.remove(abs(OLD_GALLERY));
              oldGalleryFile = false;
            } catch { /* tried again after the next index write */ }
          }
        } catch (e) {
          errors.push(errText(e));
          dirtyLibrary.add(key);
        }
      }
    }

    if (dataText != null) {
      try {
        // Image files written unsynced reach the disk before data.json may
        // name them: one sync of the file system for all of them.
        if (unsyncedFiles > syncedFiles) {
          const upto = unsyncedFiles;
          await f.syncFs(abs('images'));
          if (upto > syncedFiles) syncedFiles = upto;
        }
        await writeAtomic(abs('data.json'), dataText);
        if (dataSeq > dataSaved) dataSaved = dataSeq;
      } catch (e) {
        errors.push(errText(e));
        dataDirty = true;
      }
    }

    if (errors.length) {
      flushFailed(errors[0]);
      return false;
    }
    if (failStreak > 0) {
      failStreak = 0;
      notify('ok', 'write-recovered', '资料目录已恢复保存');
    }
    setDisk(false);
    return true;
  }

  const boardFile = (key) => 'canvases/' + key.slice(BOARD_PREFIX.length) + '.json';
  const journalFile = (key) => 'canvases/' + key.slice(BOARD_PREFIX.length) + JOURNAL_EXT;

  // Whether the disk holds a board's current content through its journal:
  // a whole write of it only folds.
  function heldByJournal(key, d) {
    return !!(d && d.exists && !d.broken && d.parts && d.parts === memParts.get(key));
  }

  // Writes one dirty board: an entry of its journal when the journal can take
  // one, else the whole file, after which its journal is removed (a journal
  // left by a removal that failed names the old file and is never applied
  // to the new one).
  async function writeBoardKey(f, key) {
    const parts = memParts.get(key) || null;
    const d = boardDisk.get(key) || null;
    const J = journalCodec();
    // the board's length without making its text (its parts' lengths)
    const size = parts && J ? J.lengthOf(parts) : keys.get(key).length;
    if (J && parts && d && !d.broken && !foldWanted.has(key) && d.bytes < Math.max(FOLD_MIN_BYTES, size / 2)) {
      let known = !!(d.header && d.parts);
      if (!known && typeof d.base === 'string') {
        try {
          // what the board file holds, made once: the entries are the
          // differences from it
          if (!d.header) d.header = J.headerOf(d.base);
          if (!d.parts) d.parts = J.partsOfText(d.base);
          d.base = null;
          known = true;
        } catch { known = false; }
      }
      // an entry about as big as the board (a restore, a board replaced) is
      // written as the board itself
      const entry = known ? J.entryOf(d.parts, parts, d.seq + 1) : null;
      if (known && !entry) return;
      if (entry && entry.length * 2 < size) {
        const path = abs(journalFile(key));
        if (d.seq === 0) {
          // a new journal replaces whatever an earlier one left
          await writeAtomic(path, d.header + entry);
        } else {
          try {
            await f.writeTextFile(path, entry, { append: true });
          } catch (e) {
            // A cut append may have left part of a line: nothing is added
            // after it; the next write is whole.
            d.broken = true;
            throw e;
          }
        }
        d.parts = parts;
        d.seq += 1;
        d.bytes += entry.length;
        d.exists = true;
        scheduleFold();
        return;
      }
    }
    const folding = heldByJournal(key, d);
    const text = keys.get(key);
    try {
      await writeAtomic(abs(boardFile(key)), text);
    } catch (e) {
      if (!folding) throw e;
      // The journal still holds it all: the fold is tried again later.
      foldWanted.delete(key);
      logLine('journal: fold of ' + key + ' put off: ' + errText(e));
      return;
    }
    foldWanted.delete(key);
    const next = { base: text, header: '', parts, seq: 0, bytes: 0, exists: !!(d && d.exists), broken: false };
    boardDisk.set(key, next);
    if (next.exists) {
      try { await f.remove(abs(journalFile(key))); next.exists = false; } catch {
        if (!(await existsAbs(abs(journalFile(key))))) next.exists = false;
      }
    }
  }

  // A flush that could not write all it took: the user hears of it once per
  // run of failures (the screens keep showing it while it lasts), and the
  // store tries again by itself, even when nothing else changes.
  function flushFailed(text) {
    madeDirs.clear();
    failStreak += 1;
    lastError = text;
    if (failStreak === 1) notify('err', 'write-failed', WRITE_FAILED_TEXT + text);
    setDisk(true, text);
    if (!timer) schedule(retryDelay);
  }

  function flush() {
    if (!dir || !enabled() || !loaded) return Promise.resolve(false);
    if (running) return running;
    running = (async () => {
      try { return await flushOnce(); } catch (e) {
        flushFailed(errText(e));
        return false;
      } finally { running = null; }
    })();
    return running;
  }

  // Flush, and once more when changes arrived during a running flush: used
  // where the caller must know everything so far is on disk. A flush another
  // caller started meanwhile may hold this caller's changes: it is waited for
  // too (nothing left dirty does not mean written yet).
  async function flushAll() {
    let ok = await flush();
    for (let i = 0; i < 3 && ok && (anythingDirty() || running); i++) ok = await flush();
    return ok && !anythingDirty() && !running;
  }

  // Whether everything changed before the call is on disk: a flush that
  // began after it wrote all it took. Changes made meanwhile (a page that
  // keeps writing other keys) are not this caller's: they do not make its
  // write count as refused, as they do for flushAll.
  async function settle() {
    const late = !!running;
    let ok = await flush();
    // a flush already under way may not have taken the caller's changes
    if (ok && late) ok = await flush();
    return ok;
  }

  // ---- load --------------------------------------------------------------
  async function readDataFile() {
    const f = fsApi();
    const p = abs('data.json');
    const tmp = async () => {
      try {
        const r = parseJson(await f.readTextFile(p + '.tmp'));
        return r.ok && isPlainObject(r.value) && isPlainObject(r.value.keys) ? r.value : null;
      } catch { return null; }
    };
    let text = null;
    let readError = null;
    // A read can fail for a moment (a virus scanner, a slow disk); try twice.
    for (let i = 0; i < 2 && text == null; i++) {
      try { text = await f.readTextFile(p); readError = null; } catch (e) { text = null; readError = e; }
    }
    if (text == null && !(await existsAbs(p))) {
      const t = await tmp();
      return t ? { file: t, state: 'tmp' } : { file: null, state: 'absent' };
    }
    if (text == null) {
      // It is there but cannot be read: that says nothing about its content.
      // Leave it exactly as it is and never write over it in this run.
      dataBlocked = true;
      const why = readError && readError.message ? readError.message : String(readError);
      notify('err', 'data-file-unreadable', 'data.json 无法读取（' + why + '）；本次运行不会改写它，请检查资料目录后重启');
      logLine('data.json unreadable: ' + why);
      return { file: null, state: 'bad' };
    }
    if (text != null) {
      const r = parseJson(text);
      if (r.ok && isPlainObject(r.value)) {
        if (!isPlainObject(r.value.keys) && Object.keys(r.value).length) {
          // Not a data file of this format: it is replaced by the web view's
          // storage below, so keep a copy first.
          try { await writeAtomic(abs('data.json.bad-' + env.now()), text); } catch { /* best effort */ }
          logLine('data.json without keys kept as data.json.bad-' + env.now());
        }
        return { file: r.value, state: 'ok' };
      }
    }
    // It exists but cannot be used: keep it aside, try the last complete
    // temporary file, tell the user.
    const badName = 'data.json.bad-' + env.now();
    let kept = false;
    try { await f.rename(p, abs(badName)); kept = true; } catch {
      if (text != null) { try { await writeAtomic(abs(badName), text); kept = true; } catch { kept = false; } }
    }
    if (!kept) dataBlocked = true;
    const t = await tmp();
    let msg;
    if (!kept) msg = 'data.json 无法读取，也无法另存副本；本次运行不会改写它，请检查资料目录';
    else if (t) msg = 'data.json 已损坏，原文件已保留为 ' + badName + '，已从完整的 data.json.tmp 恢复';
    else msg = 'data.json 已损坏，原文件已保留为 ' + badName + '；设置与图片索引从空开始，画布与资源库文件不受影响';
    notify('err', 'data-file-bad', msg);
    logLine('data.json bad kept=' + kept + ' tmp=' + !!t + ' as=' + badName);
    return { file: t, state: 'bad' };
  }

  // → {state: 'ok', text} | {state: 'absent'} | {state: 'unreadable', why}.
  // A read can fail for a moment (a virus scanner, a slow disk): try twice.
  // A file whose existence cannot even be asked counts as there.
  async function readStoredText(rel) {
    const f = fsApi();
    const p = abs(rel);
    let err = null;
    for (let i = 0; i < 2; i++) {
      try { return { state: 'ok', text: await f.readTextFile(p) }; } catch (e) { err = e; }
    }
    let there = null;
    try { there = !!(await f.exists(p)); } catch { there = null; }
    if (there === false) return { state: 'absent' };
    return { state: 'unreadable', why: errText(err) };
  }

  // The key of a file that is there but unreadable: absent for the page,
  // refusing writes and deletes, never written by a flush. What data.json
  // held under it stays in data.json.
  function block(key, rel, fromDataFile) {
    blocked.set(key, rel);
    if (keys.has(key)) {
      if (fromDataFile.has(key)) heldInData.set(key, keys.get(key));
      keys.delete(key);
    }
    dirtyBoards.delete(key);
    deletedBoards.delete(key);
    dirtyLibrary.delete(key);
  }

  async function mapLimit(items, limit, fn) {
    let i = 0;
    const workers = [];
    for (let w = 0; w < Math.min(limit, items.length); w++) {
      workers.push((async () => {
        while (i < items.length) {
          const idx = i++;
          await fn(items[idx], idx);
        }
      })());
    }
    await Promise.all(workers);
  }

  async function loadInto() {
    const f = fsApi();
    progress('prepare', 1, 1);
    const { file, state } = await readDataFile();
    progress('data', 1, 1);
    const fromOutside = [];
    const fromDataFile = new Set();
    keys.clear();
    if (file && isPlainObject(file.keys)) {
      for (const [k, v] of Object.entries(file.keys)) {
        keys.set(k, typeof v === 'string' ? v : JSON.stringify(v));
        if (classOf(k) === 'board' || classOf(k) === 'library') { fromOutside.push(k); fromDataFile.add(k); }
      }
      assets = Object.assign(Object.create(null), isPlainObject(file.assets) ? file.assets : {});
      small = Object.assign(Object.create(null), isPlainObject(file.small) ? file.small : {});
      if (state !== 'ok') dataDirty = true;
    } else {
      assets = Object.create(null);
      small = Object.create(null);
      dataDirty = true;
      if (state !== 'bad') {
        // First start in this directory: take over the web view's storage.
        const ls = env.localStorage();
        if (ls) {
          for (let i = 0; i < ls.length; i++) {
            const k = ls.key(i);
            if (k == null) continue;
            const v = ls.getItem(k);
            if (v == null) continue;
            keys.set(k, v);
            const c = classOf(k);
            if (c === 'board' || c === 'library') fromOutside.push(k);
          }
        }
      }
    }

    try { await mkdirRel('canvases'); } catch { /* listing below decides */ }
    const listing = await f.readDir(abs('canvases'));
    const names = [];
    const journals = [];
    for (const e of listing || []) {
      if (!e || e.isDirectory || typeof e.name !== 'string') continue;
      if (e.name.endsWith(JOURNAL_EXT)) {
        const base = e.name.slice(0, -JOURNAL_EXT.length);
        if (BOARD_NAME_RE.test(base)) journals.push(base);
        continue;
      }
      if (!e.name.endsWith('.json')) continue;
      const name = e.name.slice(0, -5);
      if (!BOARD_NAME_RE.test(name)) { logLine('load: skip board file ' + e.name); continue; }
      names.push(name);
    }
    progress('canvases', 0, names.length);
    let done = 0;
    blocked.clear();
    heldInData.clear();
    const unreadable = [];
    // A missing file leaves the key as it was; one that is there but cannot
    // be read blocks its key (see `block`).
    const readOrBlock = async (key, rel) => {
      const r = await readStoredText(rel);
      if (r.state === 'ok') { keys.set(key, r.text); return true; }
      if (r.state === 'unreadable') { block(key, rel, fromDataFile); unreadable.push(rel + '（' + r.why + '）'); }
      return false;
    };
    memParts.clear();
    boardDisk.clear();
    foldWanted.clear();
    await mapLimit(names, READ_CONCURRENCY, async (name) => {
      const key = BOARD_PREFIX + name;
      if (await readOrBlock(key, 'canvases/' + name + '.json')) {
        boardDisk.set(key, { base: keys.get(key), header: '', parts: null, seq: 0, bytes: 0, exists: false, broken: false });
      }
      done += 1;
      progress('canvases', done, names.length);
    });
    // A journal is folded in before anything reads its board: the key holds
    // the board with every whole entry applied, and the first flush writes
    // it whole and removes the journal.
    const J = journalCodec();
    for (const name of journals) {
      const key = BOARD_PREFIX + name;
      const rel = 'canvases/' + name + JOURNAL_EXT;
      const d = boardDisk.get(key);
      if (blocked.has(key) || !d || !J) {
        if (!blocked.has(key)) logLine('journal: ' + rel + ' has no board file to apply to; left as it is');
        continue;
      }
      const r = await readStoredText(rel);
      if (r.state === 'absent') continue;
      if (r.state === 'unreadable') {
        // The board's newest edits are in it: neither file is touched.
        block(key, rel, fromDataFile);
        boardDisk.delete(key);
        unreadable.push(rel + '（' + r.why + '）');
        continue;
      }
      d.exists = true;
      let res;
      try { res = J.replay(d.base, r.text); } catch (e) { res = { applied: 0, ignored: 0, stale: false, error: errText(e) }; }
      if (res.applied) keys.set(key, res.text);
      logLine('journal: ' + name + ' applied=' + res.applied + ' ignored=' + res.ignored + (res.stale ? ' stale' : '') + (res.error ? ' error=' + res.error : ''));
      foldWanted.add(key);
      markChanged(key);
    }

    let li = 0;
    for (const [key, rel] of LIBRARY) {
      const got = await readOrBlock(key, rel);
      if (!got && !blocked.has(key) && key === 'qlm_web_outputs') {
        const old = await readStoredText(OLD_GALLERY);
        if (old.state === 'ok') { keys.set(key, old.text); dirtyLibrary.add(key); } else if (old.state === 'unreadable') {
          // The older index may be the only copy: neither it nor a new index
          // replaces it in this run.
          block(key, OLD_GALLERY, fromDataFile);
          unreadable.push(OLD_GALLERY + '（' + old.why + '）');
        }
      }
      li += 1;
      progress('library', li, LIBRARY.length);
    }
    if (unreadable.length) {
      const shown = unreadable.slice(0, 5).join('、') + (unreadable.length > 5 ? ' 等 ' + unreadable.length + ' 个文件' : '');
      notify('err', 'data-file-unreadable', '资料目录中有文件无法读取：' + shown + '；本次运行不会改写它们，请检查资料目录后重启');
      logLine('load: unreadable ' + unreadable.join(' | '));
    }

    // Boards and library values that came from data.json or the browser are
    // written to their own files by the next flush (and leave data.json).
    for (const k of fromOutside) {
      if (!keys.has(k)) continue;
      markChanged(k);
      dataDirty = true;
    }
    loaded = true;
  }

  // ---- start -------------------------------------------------------------
  function localGet(key) {
    try { const ls = env.localStorage(); return ls ? ls.getItem(key) : null; } catch { return null; }
  }
  function localSet(key, value) {
    try { const ls = env.localStorage(); if (ls) ls.setItem(key, value); } catch { /* ignored */ }
  }

  async function defaultDir() {
    try {
      const a = api();
      const docs = await a.path.documentDir();
      if (!docs) return '';
      if (typeof a.path.join === 'function') return String(await a.path.join(docs, 'Orvelle'));
      return String(docs).replace(/[\\/]+$/, '') + sep() + 'Orvelle';
    } catch { return ''; }
  }

  // The data directory's upkeep steps live in their own module, published as
  // QLMStorageFileUpkeep with the members renameBoardFiles, recoverFromBrowser,
  // deferred, rebuildGallery and moveFlatImages, each called with this store's
  // internals. Until it is there the steps are skipped.
  async function upkeep(step) {
    try {
      const u = globalThis.QLMStorageFileUpkeep;
      if (u && typeof u[step] === 'function') return await u[step](internals);
    } catch (e) { logLine('upkeep ' + step + ' ERR ' + errText(e)); }
    return 0;
  }

  async function readyInner(opts) {
    const o = opts || {};
    const a = api();
    let cand = o.dir ? String(o.dir) : (localGet('qlm.dataDir') || '');
    if (!cand) {
      const def = await defaultDir();
      if (o.wizard !== false && def) {
        try { cand = (await firstStartDialog(def)) || def; } catch { cand = def; }
      } else cand = def;
    }
    if (!cand) { startError = '找不到可用的资料目录'; return false; }
    try {
      await a.core.invoke('grant_dir', { dir: cand });
    } catch (e) {
      startError = errText(e);
      try { console.warn(TAG + ' 授权失败', e); } catch { /* no console */ }
      return false;
    }
    startError = '';
    dir = cand;
    progress('prepare', 1, 4, '资料目录已授权');
    localSet('qlm.dataDir', dir);
    try { await mkdirRel('images'); } catch { /* ignored */ }
    progress('prepare', 2, 4, '补齐子目录');
    await Promise.all(['canvases', 'library', 'plugins', 'trash', 'images', ...IMAGE_SUBS.map((s) => 'images/' + s)]
      .map((r) => mkdirRel(r).catch(() => {})));
    progress('prepare', 3, 4, '整理画布文件名');
    await upkeep('renameBoardFiles');
    progress('prepare', 4, 4);
    await loadInto();
    await upkeep('recoverFromBrowser');
    isReady = true;
    progress('finalize', 1, 1);
    try { await flush(); } catch { /* retried later */ }
    setTimeout(() => { upkeep('deferred'); }, upkeepDelay);
    // An index that is there but unreadable is never rebuilt over.
    if (!keys.has('qlm_web_outputs') && !blocked.has('qlm_web_outputs')) await upkeep('rebuildGallery');
    await upkeep('moveFlatImages');
    try {
      const raw = keys.get('qlm.downloadDir');
      const d = raw ? JSON.parse(raw) : '';
      if (typeof d === 'string' && d.trim()) await a.core.invoke('grant_dir', { dir: d, record: false });
    } catch { /* the export folder is granted again on demand */ }
    return true;
  }

  function ready(opts) {
    if (!enabled()) return Promise.resolve(false);
    if (isReady) return Promise.resolve(true);
    if (readyPromise) return readyPromise;
    readyPromise = (async () => {
      try { return await readyInner(opts); } catch (e) {
        startFailed = true;
        throw e;
      } finally { readyPromise = null; }
    })();
    return readyPromise;
  }

  // First-start dialog: a full-window overlay; answers the chosen folder.
  function firstStartDialog(def) {
    const doc = env.doc;
    if (!doc || !doc.body) return Promise.resolve(def);
    return new Promise((resolve) => {
      let overlay;
      try {
        overlay = doc.createElement('div');
        overlay.className = 'qlm-first-start';
        overlay.setAttribute('role', 'dialog');
        overlay.setAttribute('aria-modal', 'true');
        overlay.style.cssText = 'position:fixed;inset:0;z-index:var(--qlm-z-alert,4000);background:rgba(18,20,26,.72);'
          + 'display:flex;align-items:center;justify-content:center;';
        const panel = doc.createElement('div');
        panel.className = 'qlm-first-start-panel';
        panel.style.cssText = 'max-width:580px;width:calc(100% - 48px);box-sizing:border-box;padding:22px 24px;border-radius:12px;'
          + 'background:var(--qlm-surface,#fff);color:var(--qlm-text,#1f2328);box-shadow:0 18px 48px rgba(0,0,0,.35);font-size:14px;line-height:1.6;';
        const h = doc.createElement('h2');
        h.textContent = '首次启动：选择资料目录';
        h.style.cssText = 'margin:0 0 10px;font-size:18px;';
        const p1 = doc.createElement('p');
        p1.textContent = '设置、提示词、画布和所有图片都会存在这个目录里。';
        p1.style.margin = '0 0 6px';
        const p2 = doc.createElement('p');
        p2.style.margin = '0 0 10px';
        const b = doc.createElement('b');
        b.textContent = '旧的资料目录';
        p2.append('换机器/重装时，把目录指到', b, '就能直接继续用。');
        const p3 = doc.createElement('p');
        p3.className = 'qlm-first-start-default';
        p3.style.cssText = 'margin:0 0 16px;font-size:12px;color:#888;word-break:break-all;';
        p3.textContent = '默认位置：' + def;
        const row = doc.createElement('div');
        row.style.cssText = 'display:flex;justify-content:flex-end;gap:10px;';
        const pick = doc.createElement('button');
        pick.type = 'button';
        pick.className = 'qlm-btn';
        pick.textContent = '选择已有目录…';
        const use = doc.createElement('button');
        use.type = 'button';
        use.className = 'qlm-btn qlm-btn-primary';
        use.textContent = '用默认目录';
        row.append(pick, use);
        panel.append(h, p1, p2, p3, row);
        overlay.append(panel);
        let done = false;
        const answer = (v) => {
          if (done) return;
          done = true;
          try { overlay.remove(); } catch { /* gone */ }
          resolve(v);
        };
        use.addEventListener('click', () => answer(def));
        pick.addEventListener('click', () => {
          pickDir().then((d) => answer(d || def), () => answer(def));
        });
        doc.body.append(overlay);
      } catch {
        try { overlay && overlay.remove(); } catch { /* gone */ }
        resolve(def);
      }
    });
  }

  async function pickDir() {
    const a = api();
    if (!a || !a.dialog || typeof a.dialog.open !== 'function') throw new Error('系统目录选择器不可用');
    const r = await a.dialog.open({ directory: true, multiple: false, title: '选择资料目录' });
    if (Array.isArray(r)) return r[0] ? String(r[0]) : '';
    return r ? String(r) : '';
  }

  // Leaving this directory (switch or move, then reload) drops whatever is
  // held only in memory: it may happen only once everything is on disk. A
  // store that never loaded holds nothing (its writes were refused).
  async function flushBeforeLeaving() {
    if (!loaded) return;
    lastError = '';
    let ok = false;
    try { ok = await flushAll(); } catch (e) { ok = false; lastError = errText(e); }
    if (!ok) throw new Error('资料目录保存失败，未切换：' + (lastError || '仍有未写入的更改'));
    // Whole board files for the copy and for a version without journals; a
    // fold that fails leaves a journal that still holds every edit.
    try { await foldAll(); } catch { /* the journals stay */ }
  }

  async function switchTo(d) {
    if (!d) return false;
    await flushBeforeLeaving();
    localSet('qlm.dataDir', String(d));
    env.reload();
    return true;
  }

  // `clearTarget`: the user agreed to have a target emptied that holds an
  // unfinished copy and other files (the host asks the page to ask first).
  async function migrateTo(d, { clearTarget = false } = {}) {
    if (!d || String(d) === dir) return false;
    await flushBeforeLeaving();
    const a = api();
    if (!a || !a.core || typeof a.core.invoke !== 'function') throw new Error('桌面外壳不可用，无法转移资料目录');
    const args = { src: dir, dst: String(d) };
    if (clearTarget === true) args.clearTarget = true;
    try {
      await a.core.invoke('copy_tree', args);
    } catch (e) { throw new Error(errText(e)); }
    localSet('qlm.dataDir', String(d));
    env.reload();
    return true;
  }

  // A directory set without loading it holds nothing this store has read:
  // it stays unwritable (a flush would replace its files with the empty
  // memory) until a start loads it.
  function setDir(d) {
    dir = d == null ? '' : String(d);
    return flush();
  }

  // ---- value store -------------------------------------------------------
  // An image file is named by its content and written once: the host's own
  // write already lands under a staging name and is synced and renamed over
  // the target, so a cut write never leaves a torn file under this name (a
  // page-side ".tmp" and a second rename only cost another round trip).
  // `data`: the bytes, or a Blob of them the host can read by itself (a
  // slice of a file): written from it, they are not copied out of the page.
  // `later`: a Blob written as a new file is not synced on its own (a sync
  // per file held a restore to the disk's sync rate); the flush syncs the
  // file system once before data.json names it.
  async function writeAsset(rel, size, data, later) {
    const prev = assetWrites.get(rel) || Promise.resolve();
    const job = prev.catch(() => {}).then(async () => {
      const p = abs(rel);
      const f = fsApi();
      try {
        const st = await f.stat(p);
        if (st && st.size === size) return; // same content name, same length: already there
      } catch { /* absent */ }
      if (!(data instanceof Uint8Array) && typeof f.writeBlob === 'function') {
        const unsynced = !!later && typeof f.syncFs === 'function';
        await f.writeBlob(p, data, unsynced ? { sync: false } : undefined);
        if (unsynced) unsyncedFiles += 1;
      } else await f.writeFile(p, data instanceof Uint8Array ? data : await codec().blobBytes(data));
    });
    assetWrites.set(rel, job);
    try { await job; } finally { if (assetWrites.get(rel) === job) assetWrites.delete(rel); }
  }

  function auditWrite(key, ok, error) {
    try {
      const g = globalThis.QLMGalleryAudit;
      if (g && typeof g.noteWrite === 'function') g.noteWrite(key, ok, error);
    } catch { /* ignored */ }
  }

  function swallow(scope, e) {
    try {
      const s = globalThis.QLMMetricsSwallow;
      if (typeof s === 'function') s(scope, e);
    } catch { /* ignored */ }
  }

  // One value's file written and recorded: the bytes, their type and the
  // kind get() answers them as (a Blob, or a data URL). With `save` false
  // the answer comes once the file is on disk; data.json names it from the
  // next flush, which the caller awaits itself (one save for many files).
  async function putAsset(k, bytes, mime, kind, save = true, blob = null) {
    return putAssetNamed(k, await codec().sha16(bytes), bytes.length, blob || bytes, mime, kind, save);
  }

  // `data`: the bytes, or a Blob of them the host reads by itself.
  async function putAssetNamed(k, sha16, size, data, mime, kind, save) {
    const C = codec();
    const sub = C.subFolderOf(k);
    const rel = 'images/' + sub + '/' + sha16 + '.' + C.extOf(mime);
    await ensureDir('images/' + sub);
    try {
      await writeAsset(rel, size, data, !save);
    } catch (e) {
      // the folder may be what went missing: asked for again next time
      madeDirs.delete('images/' + sub);
      throw e;
    }
    assets[k] = { f: rel, k: kind, m: mime };
    delete small[k];
    dataChange += 1;
    const mine = dataChange;
    dataDirty = true;
    schedule();
    if (!save) return true;
    await flushAll();
    if (dataSaved < mine) {
      // The file is there, but nothing on disk names it yet: the entry
      // stays and is written by a later flush; the caller learns the
      // truth now.
      throw new Error('图片已写入，但记录它的 data.json 未能保存' + (lastError ? '：' + lastError : ''));
    }
    auditWrite(k, true);
    return true;
  }

  function putFailed(k, e) {
    lastError = errText(e);
    swallow('file-kv-put', e);
    auditWrite(k, false, lastError);
    return false;
  }

  const kv = {
    // Answers true, or false on any failure (the reason is in lastError).
    async put(key, value) {
      const k = String(key);
      if (!writable()) { lastError = 'not-ready'; return false; }
      try {
        const C = codec();
        let bytes = null;
        let mime = '';
        let kind = '';
        if (C.isBlobLike(value)) {
          bytes = await C.blobBytes(value);
          mime = value.type || 'application/octet-stream';
          kind = 'blob';
        } else if (typeof value === 'string' && C.isDataUrl(value)) {
          const d = C.dataUrlToBytes(value);
          if (!d) throw new Error('数据 URL 无法解码');
          bytes = d.bytes;
          mime = d.mime || 'image/png';
          kind = 'dataurl';
        }
        if (!bytes) {
          small[k] = typeof value === 'string' ? value : JSON.stringify(value);
          dataDirty = true;
          schedule();
          return true;
        }
        return await putAsset(k, bytes, mime, kind);
      } catch (e) {
        return putFailed(k, e);
      }
    },
    // The same as put of the data URL of the bytes (get answers that data
    // URL), without making it: a restore of hundreds of images spent its
    // time encoding them as Base64 only for put to decode them again.
    // {save: false}: true once the file is written; the caller's own
    // flushAll then records many such files in one save of data.json (a
    // restore saved it once per image). {blob}: the same bytes as a Blob
    // the host reads by itself (a slice of the archive being restored),
    // written instead of a copy of the bytes.
    async putBytes(key, bytes, mime, opts) {
      const k = String(key);
      if (!writable()) { lastError = 'not-ready'; return false; }
      try {
        if (!(bytes instanceof Uint8Array)) throw new Error('图片数据无效');
        const o = opts && typeof opts === 'object' ? opts : {};
        const blob = o.blob && typeof o.blob === 'object' && o.blob.size === bytes.length && typeof o.blob.slice === 'function' ? o.blob : null;
        return await putAsset(k, bytes, String(mime || '') || 'image/png', 'dataurl', o.save !== false, blob);
      } catch (e) {
        return putFailed(k, e);
      }
    },
    // The same as putBytes of a Blob's bytes when the caller has read and
    // named them itself elsewhere (sha16: the first 16 hex digits of their
    // SHA-256, as the store names its files): the bytes never come into the
    // page. Needs a host that writes Blobs; false with a reason otherwise.
    async putBlob(key, blob, mime, opts) {
      const k = String(key);
      if (!writable()) { lastError = 'not-ready'; return false; }
      try {
        const o = opts && typeof opts === 'object' ? opts : {};
        if (!blob || typeof blob !== 'object' || typeof blob.size !== 'number' || typeof blob.slice !== 'function' || !blob.size) throw new Error('图片数据无效');
        if (typeof o.sha16 !== 'string' || !/^[0-9a-f]{16}$/.test(o.sha16)) throw new Error('图片摘要无效');
        if (typeof fsApi().writeBlob !== 'function') throw new Error('桌面外壳不支持写入 Blob');
        return await putAssetNamed(k, o.sha16, blob.size, blob, String(mime || '') || 'image/png', 'dataurl', o.save !== false);
      } catch (e) {
        return putFailed(k, e);
      }
    },
    async get(key) {
      const k = String(key);
      const a = assets[k];
      if (a && a.f) {
        try {
          const bytes = await fsApi().readFile(abs(a.f));
          if (a.k === 'blob') return new Blob([bytes], { type: a.m || 'application/octet-stream' });
          return codec().bytesToDataUrl(bytes, a.m || 'image/png');
        } catch { return null; }
      }
      return Object.prototype.hasOwnProperty.call(small, k) ? small[k] : null;
    },
    async getBlob(key) {
      const a = assets[String(key)];
      if (!a || !a.f) return null;
      try {
        const bytes = await fsApi().readFile(abs(a.f));
        return new Blob([bytes], { type: a.m || 'application/octet-stream' });
      } catch { return null; }
    },
    // The bytes of a value kept in a file, as read (null for anything
    // else): a backup hands them on without making a Blob or a data URL.
    async getBytes(key) {
      const a = assets[String(key)];
      if (!a || !a.f) return null;
      try { return await fsApi().readFile(abs(a.f)); } catch { return null; }
    },
    // A value kept in a file, named for a host that appends files to
    // another by itself: {from, size, crc} with the size and CRC-32 the host
    // read; null for anything else, an unreadable file or a host that cannot.
    // An archive takes the file without its bytes crossing to the page.
    async fileEntry(key) {
      const a = assets[String(key)];
      if (!a || !a.f) return null;
      try {
        const f = fsApi();
        if (typeof f.crc32 !== 'function' || typeof f.appendParts !== 'function') return null;
        const p = abs(a.f);
        const r = await f.crc32(p);
        if (!r || !Number.isSafeInteger(r.size) || !Number.isInteger(r.crc) || r.crc < 0 || r.crc > 0xffffffff) return null;
        return { from: p, size: r.size, crc: r.crc };
      } catch { return null; }
    },
    // Whether a value is recorded under the key (also when its file cannot
    // be read now): lets a writer tell "absent" from "unreadable".
    async has(key) {
      const k = String(key);
      return k in assets || k in small;
    },
    async del(key) {
      const k = String(key);
      const had = k in assets || k in small;
      delete assets[k];
      delete small[k];
      if (had) { dataDirty = true; schedule(); }
      return had;
    },
    async keys() {
      const out = Object.keys(assets);
      for (const k of Object.keys(small)) if (!(k in assets)) out.push(k);
      return out;
    },
    async logPut(record) {
      try {
        if (!record || record.id == null) return false;
        small['log:' + record.id] = JSON.stringify(record);
        dataDirty = true;
        schedule();
        return true;
      } catch { return false; }
    },
    async logAll() {
      const out = [];
      for (const [k, v] of Object.entries(small)) {
        if (!k.startsWith('log:')) continue;
        const r = parseJson(v);
        if (r.ok) out.push(r.value);
      }
      return out;
    },
    kvGet(key) { return kv.get(key); },
    kvPut(key, value) { return kv.put(key, typeof value === 'string' ? value : JSON.stringify(value)); },
    get lastError() { return lastError; },
  };

  // Blob keys that boards name as {"__blob": "<key>"}; their files stay.
  function boardBlobFiles() {
    const files = new Set();
    const re = /"__blob"\s*:\s*"([^"\\]+)"/g;
    for (const [k, text] of keys) {
      if (!k.startsWith(BOARD_PREFIX) || k === 'qlm_ws_active') continue;
      re.lastIndex = 0;
      let m;
      while ((m = re.exec(text))) {
        const a = assets[m[1]];
        if (a && a.f) files.add(a.f);
      }
    }
    return files;
  }

  // Drops the keys' asset entries and moves into trash only the files that
  // no remaining asset entry and no board still names: content-named files
  // are shared by every key whose bytes are equal.
  async function deleteImageBytes(list) {
    if (!dir) return { ok: false, error: '资料目录未就绪' };
    const ks = Array.isArray(list) ? list.map(String) : [];
    if (!ks.length) return { ok: true, moved: 0 };
    try {
      const protectedFiles = boardBlobFiles();
      const candidates = new Set();
      for (const k of ks) {
        const a = assets[k];
        if (a && a.f) { candidates.add(a.f); delete assets[k]; }
        delete small[k];
      }
      const stillNamed = new Set();
      for (const a of Object.values(assets)) if (a && a.f) stillNamed.add(a.f);
      let moved = 0;
      for (const rel of candidates) {
        if (protectedFiles.has(rel) || stillNamed.has(rel)) continue;
        const parts = rel.split('/');
        const name = parts[parts.length - 1];
        const sub = parts.length > 2 ? parts[1] : '';
        try {
          await mkdirRel(sub ? 'trash/' + sub : 'trash');
          await fsApi().rename(abs(rel), abs((sub ? 'trash/' + sub + '/' : 'trash/') + name));
          moved += 1;
        } catch { /* skipped */ }
      }
      dataDirty = true;
      schedule();
      return { ok: true, moved };
    } catch (e) { return { ok: false, error: errText(e) }; }
  }

  // ---- host flush request and leaving the page ----------------------------
  async function answerFlushRequest(ev) {
    const a = api();
    const id = ev && ev.payload && ev.payload.id;
    const emit = async (name, payload) => {
      if (a && a.event && typeof a.event.emit === 'function') await a.event.emit(name, id != null ? { ...payload, id } : payload);
    };
    // A quit before any data directory was opened (the start has not reached
    // it yet, or the first start still asks for one) has nothing to lose:
    // said at once, so the host neither waits nor asks. A start that failed
    // to open its directory still asks.
    if (!dir && !startError && !loaded) {
      try { await emit('qlm-flush-done', { ok: true }); } catch { /* host gives up after its wait */ }
      return id != null ? { ok: true, id } : { ok: true };
    }
    // Said before anything is written: the host then waits for a flush that
    // takes longer than its short wait for an answer (a busy disk).
    emit('qlm-flush-started', {}).catch(() => { /* the host gives up after its short wait */ });
    // Writes the page still holds back (a board save waiting for its pause)
    // are made first, so that this flush carries them.
    try {
      const w = env.win;
      if (w && typeof w.dispatchEvent === 'function' && typeof CustomEvent === 'function') {
        w.dispatchEvent(new CustomEvent('qlm:exit-flush', { detail: { reason: (ev && ev.payload && ev.payload.reason) || 'exit' } }));
      }
    } catch { /* the flush goes on */ }
    let ok = false;
    try { ok = await flushAll(); } catch { ok = false; }
    // An orderly quit leaves whole board files: the journals are folded in
    // (a fold that fails leaves the journal, which still holds every edit).
    if (ok) { try { await foldAll(); } catch { /* the journals stay */ } }
    await logLine('exit-flush ok=' + ok);
    // What the data directory lacks, for the host's question before it quits.
    const body = ok ? { ok } : { ok, unsaved: unsavedReport() };
    const payload = id != null ? { ...body, id } : body;
    try { await emit('qlm-flush-done', body); } catch { /* host gives up after its wait */ }
    return payload;
  }

  // {boards: [board keys], library: [keys], data}: what no flush has put on
  // disk yet.
  function pendingWrites() {
    return { boards: [...dirtyBoards, ...deletedBoards], library: [...dirtyLibrary], data: !!(dataDirty && !dataBlocked) };
  }

  // The page's account of its unsaved work (QLMUnsavedWork), else the
  // store's own: board ids, other data, the reason.
  function unsavedReport() {
    try {
      const U = globalThis.QLMUnsavedWork;
      if (U && typeof U.report === 'function') return U.report();
    } catch { /* the store's own below */ }
    const p = pendingWrites();
    const boards = p.boards.filter((k) => k !== 'qlm_ws_active').map((k) => k.slice(BOARD_PREFIX.length));
    return { boards: boards.slice(0, 8), moreBoards: Math.max(0, boards.length - 8), results: 0, other: p.library.length > 0 || p.data, error: diskError || lastError };
  }

  let attached = false;
  function attach() {
    if (attached) return;
    attached = true;
    const w = env.win;
    const now = () => { flush().catch(() => {}); };
    try {
      if (w && typeof w.addEventListener === 'function') {
        w.addEventListener('beforeunload', now);
        w.addEventListener('pagehide', now);
        w.addEventListener('blur', now);
      }
      const d = env.doc;
      if (d && typeof d.addEventListener === 'function') {
        d.addEventListener('visibilitychange', () => { if (d.visibilityState === 'hidden') now(); });
      }
    } catch { /* no window */ }
    try {
      const a = api();
      if (a && a.event && typeof a.event.listen === 'function') {
        Promise.resolve(a.event.listen('qlm-flush-request', (ev) => { answerFlushRequest(ev); })).catch(() => {});
      }
    } catch { /* no events */ }
  }

  // ---- members ------------------------------------------------------------
  const internals = {
    snapshot,
    loadInto,
    sha16: (b) => codec().sha16(b),
    extOf: (m) => codec().extOf(m),
    dataUrlToBytes: (t) => codec().dataUrlToBytes(t),
    bytesToDataUrl: (b, m) => codec().bytesToDataUrl(b, m),
    // for the store's sibling modules (upkeep, thumbnails, plugin files)
    abs,
    writeAtomic,
    keyMap: () => keys,
    assets: () => assets,
    small: () => small,
    markDirty: (key) => { memParts.delete(String(key)); markChanged(String(key)); },
    markDataDirty: () => { dataDirty = true; schedule(); },
    classOf,
    dirtyState: () => ({ boards: [...dirtyBoards], deleted: [...deletedBoards], library: [...dirtyLibrary], data: dataDirty, blocked: dataBlocked }),
    flushAll,
    foldAll,
    answerFlushRequest,
    // boards with a journal: key → {seq, bytes, exists, broken}; `pending`
    // counts boards waiting for a fold
    journalState: () => ({
      pending: foldWanted.size,
      boards: Object.fromEntries([...boardDisk].filter(([, d]) => d.exists || d.seq).map(([k, d]) => [k, { seq: d.seq, bytes: d.bytes, exists: d.exists, broken: d.broken }])),
    }),
    api,
    dir: () => dir,
    logLine,
    now: () => env.now(),
    localStorage: () => env.localStorage(),
    kv: () => kv,
    mkdir: (rel) => mkdirRel(rel),
    isBlocked: (key) => blocked.has(String(key)),
  };

  // Upkeep members (the steps live in QLMStorageFileUpkeep); each answers
  // its empty value while there is no data directory.
  function upkeepMember(name, empty) {
    return async (...args) => {
      const u = globalThis.QLMStorageFileUpkeep;
      if (!dir || !enabled() || !u || typeof u[name] !== 'function') return typeof empty === 'function' ? empty() : empty;
      try { return await u[name](internals, ...args); } catch { return typeof empty === 'function' ? empty() : empty; }
    };
  }

  // Thumbnail and gallery-file members (QLMStorageFileThumbs); each answers
  // its empty value while there is no data directory.
  function thumbMember(name, empty) {
    return (...args) => {
      const t = globalThis.QLMStorageFileThumbs;
      const none = () => (typeof empty === 'function' ? empty() : empty);
      if (!t || typeof t[name] !== 'function') return none();
      try { return t[name](internals, ...args); } catch { return none(); }
    };
  }
  internals.deleteImageBytes = (list) => deleteImageBytes(list);

  // Plugin folders and files (QLMStorageFilePlugins): each member checks its
  // names before touching the disk and answers as its group's rules say.
  function pluginGroup(group, names) {
    const out = {};
    for (const name of names) {
      out[name] = (...args) => {
        const P = globalThis.QLMStorageFilePlugins;
        const fn = P && P[group] && P[group][name];
        if (typeof fn !== 'function') return Promise.reject(new Error(TAG + ' 模块未就绪: file-plugins'));
        return fn(internals, ...args);
      };
    }
    return Object.freeze(out);
  }

  return {
    enabled,
    ready,
    flush,
    flushAll,
    settle,
    logLine,
    storage: callable(storage),
    putBoard,
    foldAll,
    runtime,
    kv: callable(kv),
    dir: () => dir,
    setDir,
    stats: () => ({ dir, keys: keys.size, images: Object.keys(assets).length }),
    pickDir,
    switchTo,
    migrateTo,
    deleteImageBytes,
    gcImages: upkeepMember('gcImages', () => ({ ok: false, error: '资料目录未就绪' })),
    rotateTrash: upkeepMember('rotateTrash', 0),
    pruneThumbs: upkeepMember('pruneThumbs', 0),
    cleanupLegacy: upkeepMember('cleanupLegacy', 0),
    maintain: upkeepMember('maintain', () => ({ thumbs: 0, legacy: 0 })),
    galleryThumb: thumbMember('galleryThumb', ''),
    galleryThumbUrl: thumbMember('galleryThumbUrl', ''),
    galleryThumbOfEntry: thumbMember('galleryThumbOfEntry', ''),
    readDisplayThumb: thumbMember('readDisplayThumb', ''),
    readDisplayThumbUrl: thumbMember('readDisplayThumbUrl', ''),
    makeDisplayThumbFromPath: thumbMember('makeDisplayThumbFromPath', null),
    makeDisplayThumb: thumbMember('makeDisplayThumb', null),
    writeDisplayThumbBlob: thumbMember('writeDisplayThumbBlob', false),
    writeDisplayThumb: thumbMember('writeDisplayThumb', false),
    resizeDataUrl: thumbMember('resizeDataUrl', ''),
    decodeStats: thumbMember('decodeStats', () => ({ active: 0, peak: 0, total: 0, big: 0, queued: 0 })),
    thumbStats: thumbMember('thumbStats', null),
    galleryAudit: thumbMember('galleryAudit', () => ({ ok: false, error: '资料目录未就绪（浏览器环境）' })),
    deleteGalleryBytesFor: thumbMember('deleteGalleryBytesFor', () => ({ ok: true, moved: 0 })),
    plugins: pluginGroup('plugins', ['manifest', 'read', 'write', 'remove', 'dir', 'listLocal', 'listDirs', 'readFile',
      'readBinary', 'fileAddress', 'writeFile', 'writeBinary', 'mkdir', 'removeDir', 'renameDir', 'existsDir']),
    pluginData: pluginGroup('pluginData', ['read', 'write', 'remove', 'list']),
    pluginFiles: pluginGroup('pluginFiles', ['dir', 'put', 'get', 'list', 'remove', 'stat', 'readBytes', 'listAll']),
    onNotice,
    lastNotice: () => lastNotice,
    // {failing, error, since, pending}: whether the data directory takes
    // writes now; onDiskState(fn) → remover, fn called at every change.
    diskState,
    onDiskState,
    pendingWrites,
    WRITE_FAILED_TEXT,
    // Why the last write or flush failed ('' when none has); the error card
    // shows it when a reload cannot first put waiting writes on disk.
    get lastError() { return lastError; },
    isReady: () => isReady,
    startError: () => startError,
    unreadableKeys: () => Object.fromEntries(blocked),
    attach,
    __internals: internals,
  };
}

// `storage` and `kv` are members that answer their object when called; the
// answer's members are also reachable on the member itself.
function callable(obj) {
  const fn = function member() { return obj; };
  const desc = Object.getOwnPropertyDescriptors(obj);
  for (const [name, d] of Object.entries(desc)) {
    if (d.get) Object.defineProperty(fn, name, { configurable: true, enumerable: true, get: d.get });
    else Object.defineProperty(fn, name, { configurable: true, enumerable: true, writable: true, value: d.value });
  }
  return fn;
}

export const BOARD_KEY_NAME = BOARD_NAME_RE;

const QLMStorageFile = createFileStore();
QLMStorageFile.attach();

globalThis.QLMStorageFile = QLMStorageFile;
