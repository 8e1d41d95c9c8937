// Browser storage back ends: the web view's local storage (Result and plain
// forms, and the shared store most modules use), the indexed database
// "qlm_web" as a Result-form value store, a plain value store that retries a
// failed image operation once, and the browser runtime store.
//
// All of them swallow their failures: Result forms answer a StorageResult,
// plain forms answer values, booleans or the caller's fallback. Writes of a
// plain value store always answer a real boolean.
//
// Local storage is not durable when it answers: the browser keeps its writes
// in memory and puts them on disk seconds later, and minutes or hours later
// once many megabytes were written. Every write of a key that holds the
// user's work is therefore settled: a copy goes into the indexed database in
// a transaction that commits only once on disk, and a start after a killed
// browser puts back what local storage lost (see "settled copies").

const BUILTIN_DB = { name: 'qlm_web', version: 3, stores: ['images', 'logs', 'kv'] };
const HEALTH_KEY = '__qlm_storage_health__';
const MIGRATED_KEY = 'qlm_local_migrated_v1';

const R = () => globalThis.QLMStorageResult;

// Result helpers that still work when the contract module is missing.
function rOk(value, extra) {
  const m = R();
  if (m) return m.ok(value, extra);
  return Object.assign({ ok: true, value, degraded: false, error: null }, extra || null);
}
function rFail(error, extra) {
  const m = R();
  if (m) return m.fail(error, extra);
  return Object.assign({ ok: false, value: null, degraded: !!(extra && extra.degraded), error }, extra || null);
}
function rErr(category, code, message, retryable) {
  const m = R();
  if (m) return m.error(category, code, message, retryable);
  return { category, code, message, retryable: !!retryable };
}
function rFrom(thrown, category) {
  const m = R();
  if (m) return m.from(thrown, category);
  const quota = thrown && thrown.name === 'QuotaExceededError';
  const cat = quota ? 'quota' : (category || 'unknown');
  return rErr(cat, (thrown && thrown.name) || 'storage-error', (thrown && thrown.message) || String(thrown || '存储操作失败'),
    cat === 'network' || cat === 'timeout');
}

function ownCategory(e) {
  const m = R();
  const cats = m && Array.isArray(m.categories) ? m.categories : ['validation', 'unsupported', 'quota', 'unavailable', 'conflict', 'network', 'timeout', 'permission', 'unknown'];
  return e && typeof e === 'object' && typeof e.category === 'string' && cats.includes(e.category) ? e.category : '';
}

function webLocalStorage() {
  try { return globalThis.localStorage || null; } catch { return null; }
}
function webIndexedDb() {
  try { return globalThis.indexedDB || null; } catch { return null; }
}

function dbOf(contract) {
  const c = contract || globalThis.QLMStorageContract;
  const d = c && c.indexedDb ? c.indexedDb : BUILTIN_DB;
  return {
    name: d.name || BUILTIN_DB.name,
    version: d.version || BUILTIN_DB.version,
    stores: Array.isArray(d.stores) ? d.stores.slice() : BUILTIN_DB.stores.slice(),
  };
}

function storageBytes(storage) {
  let total = 0;
  for (let i = 0; i < storage.length; i++) {
    const k = storage.key(i);
    if (k === null || k === undefined) continue;
    const v = storage.getItem(k);
    total += 2 * (String(k).length + (v ? String(v).length : 0));
  }
  return total;
}

// ---- local storage ------------------------------------------------------------

function createLocal(opts) {
  const storage = opts && opts.storage ? opts.storage : null;
  // Writes of the user's keys in the web view's own storage are settled.
  const tracked = (key) => storage === webLocalStorage() && keptKey(key);
  const unavailable = () => rFail(rErr('unavailable', 'localstorage-unavailable', '浏览器本地存储不可用', false), { degraded: true });
  const thrownRead = (e) => rFail(rFrom(e, 'unavailable'), { degraded: true });
  // A write the storage refused for a reason of its own (a board key that
  // is no file name, a store that cannot save) keeps that reason; anything
  // else thrown by a write counts as a full storage.
  const thrownWrite = (e) => rFail(rFrom(e, ownCategory(e) || 'quota'), { degraded: true });

  const api = {
    get(key, fallback) {
      if (!storage) return rOk(fallback);
      let raw;
      try { raw = storage.getItem(key); } catch (e) { return thrownRead(e); }
      if (raw === null || raw === undefined || raw === '') return rOk(fallback);
      try { return rOk(JSON.parse(raw)); } catch {
        return rFail(rErr('validation', 'invalid-json', '本地存储数据格式无效', false));
      }
    },
    set(key, value) {
      if (!storage) return unavailable();
      try {
        const text = JSON.stringify(value);
        storage.setItem(key, text === undefined ? 'null' : text);
        if (tracked(key)) settler.note(key);
        return rOk(true);
      } catch (e) { return thrownWrite(e); }
    },
    remove(key) {
      if (!storage) return rOk(true);
      try {
        const had = tracked(key) && storage.getItem(key) !== null;
        storage.removeItem(key);
        if (had) settler.note(key);
        return rOk(true);
      } catch (e) { return thrownRead(e); }
    },
    rawGet(key, fallback) {
      if (!storage) return rOk(fallback);
      try {
        const raw = storage.getItem(key);
        return rOk(raw === null || raw === undefined ? fallback : raw);
      } catch (e) { return thrownRead(e); }
    },
    rawSet(key, text) {
      if (!storage) return unavailable();
      try {
        storage.setItem(key, String(text));
        if (tracked(key)) settler.note(key);
        return rOk(true);
      } catch (e) { return thrownWrite(e); }
    },
    bytes() {
      if (!storage) return rOk(0);
      try { return rOk(storageBytes(storage)); } catch (e) { return thrownRead(e); }
    },
    health() {
      const w = api.rawSet(HEALTH_KEY, '1');
      if (!w.ok) return w;
      const r = api.rawGet(HEALTH_KEY, null);
      api.remove(HEALTH_KEY);
      const b = api.bytes();
      return rOk({ ok: !!(r.ok && r.value === '1'), bytes: b.ok ? b.value : 0 });
    },
  };
  return api;
}

function friendlyLocal(opts) {
  const storage = opts && opts.storage ? opts.storage : webLocalStorage();
  const res = createLocal({ storage });
  return {
    get(key, fallback) { const r = res.get(key, fallback); return r.ok ? r.value : fallback; },
    set(key, value) { return res.set(key, value).ok === true; },
    remove(key) { return res.remove(key).ok === true; },
    rawGet(key, fallback) { const r = res.rawGet(key, fallback); return r.ok ? r.value : fallback; },
    rawSet(key, text) { return res.rawSet(key, text).ok === true; },
    keys() {
      const out = [];
      if (!storage) return out;
      try {
        for (let i = 0; i < storage.length; i++) {
          const k = storage.key(i);
          if (k !== null && k !== undefined) out.push(k);
        }
      } catch { return []; }
      return out;
    },
    bytes() { const r = res.bytes(); return r.ok ? r.value : 0; },
    health() { return res.health(); },
  };
}

function call(v, self) { return typeof v === 'function' ? v.call(self) : v; }

function fileStoreStorage() {
  const fs = globalThis.QLMStorageFile;
  try {
    if (!fs || !call(fs.enabled, fs)) return null;
    return call(fs.storage, fs) || null;
  } catch { return null; }
}

// Whether the file store's virtual storage holds what was loaded from disk
// rather than the empty start that loading will replace.
function fileStoreLoaded() {
  const fs = globalThis.QLMStorageFile;
  try {
    if (!fs) return false;
    if (typeof fs.isReady === 'function') return !!fs.isReady();
    return !!call(fs.dir, fs);
  } catch { return false; }
}

// Copy the web view's "qlm…" keys into the file store once, never replacing
// what the file store already has.
function copyWebKeysInto(target) {
  try {
    if (target.getItem(MIGRATED_KEY) !== null) return;
  } catch { return; }
  const web = webLocalStorage();
  if (web) {
    let n = 0;
    try { n = web.length; } catch { n = 0; }
    for (let i = 0; i < n; i++) {
      try {
        const k = web.key(i);
        if (!k || !k.startsWith('qlm')) continue;
        if (target.getItem(k) !== null) continue;
        const v = web.getItem(k);
        if (v !== null) target.setItem(k, v);
      } catch { /* a failing key is skipped */ }
    }
  }
  try { target.setItem(MIGRATED_KEY, '1'); } catch { /* ignored */ }
}

let sharedFile = null;
let sharedFileStorage = null;
let sharedFileCopied = false;
let sharedWeb = null;

function getStore() {
  const vs = fileStoreStorage();
  if (vs) {
    if (!sharedFile || sharedFileStorage !== vs) {
      sharedFile = friendlyLocal({ storage: vs });
      sharedFileStorage = vs;
      sharedFileCopied = false;
    }
    // Before the file store has loaded, its storage is an empty in-memory
    // start that loading replaces; a copy made then would be lost.
    if (!sharedFileCopied && fileStoreLoaded()) {
      sharedFileCopied = true;
      copyWebKeysInto(vs);
    }
    return sharedFile;
  }
  if (!sharedWeb) sharedWeb = friendlyLocal({});
  return sharedWeb;
}

const QLMStorageLocal = { create: createLocal, friendly: friendlyLocal, getStore, healthKey: HEALTH_KEY, migratedKey: MIGRATED_KEY };

// ---- indexed database: connection ---------------------------------------------------

function blockedError() {
  const e = new Error('IndexedDB 打开被阻塞');
  e.name = 'BlockedError';
  return e;
}
function noDbError() {
  const e = new Error('IndexedDB 不可用');
  e.name = 'NoIndexedDB';
  return e;
}

function deleteDb(idb, name) {
  return new Promise((resolve) => {
    let req;
    try { req = idb.deleteDatabase(name); } catch { resolve(); return; }
    req.onsuccess = () => resolve();
    req.onerror = () => resolve();
    req.onblocked = () => resolve();
  });
}

// One kept connection per store object. Concurrent first uses share one
// opening; a closed or version-changed connection is dropped so the next use
// opens again. A database of the right version that holds no object stores
// at all (left by an interrupted set-up) is deleted and created afresh.
function createConnection(db, factoryGetter) {
  let conn = null;
  let opening = null;

  function attach(d) {
    const dropIt = () => { if (conn === d) conn = null; };
    d.onclose = dropIt;
    d.onversionchange = () => { try { d.close(); } catch { /* already closed */ } dropIt(); };
    conn = d;
    return d;
  }

  function openOnce(idb, mayRebuild) {
    return new Promise((resolve, reject) => {
      let settled = false;
      let req;
      try { req = idb.open(db.name, db.version); } catch (e) { reject(e); return; }
      req.onupgradeneeded = () => {
        try {
          const d = req.result;
          for (const s of db.stores) if (!d.objectStoreNames.contains(s)) d.createObjectStore(s);
        } catch { /* the open answers the failure */ }
      };
      req.onsuccess = () => {
        const d = req.result;
        if (settled) { try { d.close(); } catch { /* late answer */ } return; }
        settled = true;
        if (mayRebuild && db.stores.length && d.objectStoreNames.length === 0) {
          try { d.close(); } catch { /* closing anyway */ }
          deleteDb(idb, db.name).then(() => openOnce(idb, false)).then(resolve, reject);
          return;
        }
        resolve(d);
      };
      req.onerror = (ev) => {
        if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
        if (!settled) { settled = true; reject(req.error || new Error('IndexedDB 打开失败')); }
      };
      req.onblocked = () => { if (!settled) { settled = true; reject(blockedError()); } };
    });
  }

  return {
    get() {
      if (conn) return Promise.resolve(conn);
      if (opening) return opening;
      const idb = factoryGetter();
      if (!idb) return Promise.reject(noDbError());
      opening = openOnce(idb, true).then(attach);
      const clear = () => { opening = null; };
      opening.then(clear, clear);
      return opening;
    },
    forget(d) { if (conn === d) conn = null; },
  };
}

// Runs one operation in its own transaction and reports the first outcome:
//   {kind: 'ok', value}        read request succeeded, or write committed
//   {kind: 'request-error', error, partial}
//   {kind: 'tx-error', error} | {kind: 'abort', error}
//   {kind: 'throw', error}     | {kind: 'no-db', error}
// `op` is {store, mode, run(objectStore) → IDBRequest}, for a cursor walk
// {store, cursor: true}, or for a write of several requests {store, mode,
// whole: true, run(objectStore)} (answered when the transaction ends).
function exec(connection, op) {
  return connection.get().then((d) => new Promise((resolve) => {
    let answered = false;
    const answer = (o) => { if (!answered) { answered = true; resolve(o); } };
    let tx;
    try {
      tx = op.durability ? d.transaction(op.store, op.mode || 'readonly', { durability: op.durability }) : d.transaction(op.store, op.mode || 'readonly');
      const store = tx.objectStore(op.store);
      const write = op.mode === 'readwrite';
      let value;
      if (op.whole) {
        // the run issues its own requests; the transaction's end answers
        op.run(store);
      } else if (op.cursor) {
        const items = [];
        const req = store.openCursor();
        req.onsuccess = () => {
          const c = req.result;
          if (c) { items.push({ key: c.key, value: c.value }); c.continue(); } else answer({ kind: 'ok', value: items });
        };
        req.onerror = () => answer({ kind: 'request-error', error: req.error, partial: items });
      } else {
        const req = op.run(store);
        req.onsuccess = () => {
          value = req.result;
          if (!write) answer({ kind: 'ok', value });
        };
        req.onerror = () => answer({ kind: 'request-error', error: req.error });
      }
      tx.oncomplete = () => answer({ kind: 'ok', value: write ? true : value });
      tx.onerror = () => answer({ kind: 'tx-error', error: tx.error });
      tx.onabort = () => answer({ kind: 'abort', error: tx.error });
    } catch (e) {
      // A closing connection throws here: forget it so the next call reopens.
      if (e && e.name === 'InvalidStateError') connection.forget(d);
      answer({ kind: 'throw', error: e });
    }
  }), (e) => ({ kind: 'no-db', error: e }));
}

const OPS = {
  put: (key, value) => ({ store: 'images', mode: 'readwrite', run: (s) => s.put(value, key) }),
  get: (key) => ({ store: 'images', run: (s) => s.get(key) }),
  del: (key) => ({ store: 'images', mode: 'readwrite', run: (s) => s.delete(key) }),
  keys: () => ({ store: 'images', run: (s) => s.getAllKeys() }),
  logPut: (record) => ({ store: 'logs', mode: 'readwrite', run: (s) => s.put(record, record && record.id) }),
  logAll: () => ({ store: 'logs', run: (s) => s.getAll() }),
  logClear: () => ({ store: 'logs', mode: 'readwrite', run: (s) => s.clear() }),
  imagesAll: () => ({ store: 'images', cursor: true }),
  kvPut: (key, value) => ({ store: 'kv', mode: 'readwrite', run: (s) => s.put(value, key) }),
  kvGet: (key) => ({ store: 'kv', run: (s) => s.get(key) }),
  kvDel: (key) => ({ store: 'kv', mode: 'readwrite', run: (s) => s.delete(key) }),
};

function noteImageWrite(key, ok) {
  try {
    const audit = globalThis.QLMGalleryAudit;
    if (audit && typeof audit.noteWrite === 'function') audit.noteWrite(key, ok, ok ? undefined : 'IndexedDB 写入失败');
  } catch { /* the audit never blocks a write */ }
}

const nullish = (v) => (v === undefined ? null : v);

// ---- runtime store's value store (plain) ------------------------------------------

function createRuntimeValueStore(db, factoryGetter) {
  const conn = createConnection(db, factoryGetter);
  const read = (op, empty) => exec(conn, op).then((o) => (o.kind === 'ok' ? nullish(o.value) : empty));
  const listRead = (op) => exec(conn, op).then((o) => (o.kind === 'ok' && Array.isArray(o.value) ? o.value : []));
  const write = (op) => exec(conn, op).then((o) => o.kind === 'ok');
  return {
    put(key, value) {
      return write(OPS.put(key, value)).then((ok) => { noteImageWrite(key, ok); return ok; });
    },
    get: (key) => read(OPS.get(key), null),
    del: (key) => write(OPS.del(key)),
    keys: () => listRead(OPS.keys()),
    logPut: (record) => write(OPS.logPut(record)),
    logAll: () => listRead(OPS.logAll()),
    logClear: () => write(OPS.logClear()),
    imagesAll: () => exec(conn, OPS.imagesAll()).then((o) => {
      if (o.kind === 'ok') return o.value;
      return Array.isArray(o.partial) ? o.partial : [];
    }),
    kvPut: (key, value) => write(OPS.kvPut(key, value)),
    kvGet: (key) => read(OPS.kvGet(key), null),
  };
}

// ---- settled copies ----------------------------------------------------------------
//
// The keys that hold the user's work: boards, their index and the older
// whole-list copies, the configuration, the prompt and node-group libraries,
// the gallery index, the record of a board save that failed, the mark of a
// restore under way and the plugins' own data.
const KEPT_KEYS = new Set([
  'qlm_web_workspaces', 'qlm_web_workspaces_full', 'qlm_web_workspaces_legacy', 'qlm_web_cfg', 'qlm_web_prompts',
  'qlm_web_groups', 'qlm_web_groupgroups', 'qlm_web_outputs', 'qlm_web_save_recovery', 'qlm_restore_running',
]);
function keptKey(key) {
  const k = String(key);
  if (KEPT_KEYS.has(k) || k.startsWith('qlm_plugin_data_')) return true;
  return k.startsWith('qlm_ws_') && k.length > 7 && k !== 'qlm_ws_active' && !k.startsWith('qlm_ws_bak_');
}

// Settling a set of keys, after their values were written to local storage:
// 1. one moment `at` for the batch, later than every moment given before;
// 2. a stamp "qlm.settledAt.<key>" = at into local storage for each key;
// 3. one transaction with durability "strict" (it completes only once on
//    disk) in the "kv" store: a copy {at, text} under "settled:<key>" for a
//    key that holds a value, no copy for a key that was removed, and the
//    record "settled" (key → {at} or {at, gone: true}) updated.
// Local storage reaches the disk as whole snapshots of its state, in the
// order of its writes, so a stamp on disk means every write made before it is
// on disk too. At a start, a record newer than its key's stamp therefore
// means local storage lost writes the page had settled: the copy is put back
// (or the key removed again), with its stamp. Records of removed keys are
// dropped a day after the removal once local storage shows it, so the store
// holds one copy per live key and a few recent removals.
const COPY_PREFIX = 'settled:';
const COPY_RECORD = 'settled';
const STAMP_PREFIX = 'qlm.settledAt.';
const stampKey = (key) => STAMP_PREFIX + key;
// A burst of writes is settled once, this long after its first write; a page
// being hidden or left settles at once.
const SETTLE_DELAY_MS = 200;
// How long a write waits for another page's newer write to show here.
const CATCH_UP_MS = 5000;
const REMOVED_KEPT_MS = 86400000;

function isRecordMap(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
function readItem(s, k) { try { return s.getItem(k); } catch { return null; } }
function storageKeyList(s) {
  const out = [];
  try { for (let i = 0; i < s.length; i++) { const k = s.key(i); if (k != null) out.push(String(k)); } } catch { /* what was listed */ }
  return out;
}
function pageHidden() {
  try { return !!globalThis.document && globalThis.document.visibilityState === 'hidden'; } catch { return false; }
}
function dbFailure(e) {
  return '未能写入磁盘：' + ((e && (e.message || e.name)) || 'IndexedDB 不可用');
}

const SETTLE_OPS = {
  // batch: [{key, text (null: removed)}]
  settle: (batch, at) => ({
    store: 'kv', mode: 'readwrite', durability: 'strict', whole: true,
    run: (st) => {
      for (const r of batch) {
        if (r.text != null) st.put({ at, text: r.text }, COPY_PREFIX + r.key);
        else st.delete(COPY_PREFIX + r.key);
      }
      const g = st.get(COPY_RECORD);
      g.onsuccess = () => {
        const rec = isRecordMap(g.result) ? g.result : {};
        for (const r of batch) rec[r.key] = r.text != null ? { at } : { at, gone: true };
        st.put(rec, COPY_RECORD);
      };
    },
  }),
  // drops the records (and copies) of keys still at the moment seen
  drop: (seen) => ({
    store: 'kv', mode: 'readwrite', durability: 'strict', whole: true,
    run: (st) => {
      const g = st.get(COPY_RECORD);
      g.onsuccess = () => {
        const rec = isRecordMap(g.result) ? g.result : {};
        for (const [k, at] of seen) {
          if (!rec[k] || Number(rec[k].at) !== at) continue;
          delete rec[k];
          st.delete(COPY_PREFIX + k);
        }
        st.put(rec, COPY_RECORD);
      };
    },
  }),
};

function createSettler(db) {
  const conn = createConnection(db, webIndexedDb);
  const ls = webLocalStorage;
  const dirty = new Set();
  let timer = null;
  let soon = false;
  let running = null;
  let queued = null;
  let lastAt = 0;

  async function runOnce() {
    const keys = [...dirty];
    dirty.clear();
    if (!keys.length) return { ok: true };
    const s = ls();
    if (!s || !webIndexedDb()) return { ok: true, unsettled: true };
    let at = Math.max(Date.now(), lastAt + 1);
    for (const k of keys) {
      const had = Number(readItem(s, stampKey(k))) || 0;
      if (had >= at) at = had + 1;
    }
    lastAt = at;
    const batch = keys.map((key) => ({ key, text: readItem(s, key) }));
    for (const k of keys) { try { s.setItem(stampKey(k), String(at)); } catch { /* the copy below still counts */ } }
    const o = await exec(conn, SETTLE_OPS.settle(batch, at));
    if (o.kind === 'ok') return { ok: true };
    // tried again with the next settle
    for (const k of keys) dirty.add(k);
    return { ok: false, error: dbFailure(o.error) };
  }

  // → promise of {ok, error?, unsettled?}: every key noted before the call
  // is on disk (or could not be put there: ok false).
  function flush() {
    if (timer) { clearTimeout(timer); timer = null; }
    if (queued) return queued;
    const start = () => {
      queued = null;
      const p = runOnce().catch((e) => ({ ok: false, error: dbFailure(e) }));
      running = p;
      p.then(() => { if (running === p) running = null; });
      return p;
    };
    if (running) { queued = running.then(start, start); return queued; }
    return start();
  }

  function note(key) {
    dirty.add(String(key));
    if (pageHidden()) {
      // the page may not run another timer
      if (!soon) { soon = true; Promise.resolve().then(() => { soon = false; flush(); }); }
      return;
    }
    if (!timer) timer = setTimeout(() => { timer = null; flush(); }, SETTLE_DELAY_MS);
  }

  // recover(keys, {cancelled, missed}) → the keys put back (or removed
  // again). Copies are read first and written only when all are there and
  // the start still waits for them (`cancelled` answers false). Keys local
  // storage would not take back (full) are handed to `missed`: their copies
  // stay for the next start.
  async function recover(keys, opts) {
    const s = ls();
    if (!s || !webIndexedDb()) return [];
    const only = Array.isArray(keys) ? new Set(keys.map(String)) : null;
    const cancelled = opts && typeof opts.cancelled === 'function' ? opts.cancelled : () => false;
    const missedTo = opts && typeof opts.missed === 'function' ? opts.missed : null;
    const o = await exec(conn, OPS.kvGet(COPY_RECORD));
    const rec = o.kind === 'ok' && isRecordMap(o.value) ? o.value : {};
    const present = new Set(storageKeyList(s));
    const now = Date.now();
    const back = [];
    const drop = [];
    for (const [k, e] of Object.entries(rec)) {
      if (only && !only.has(k)) continue;
      const at = isRecordMap(e) ? Number(e.at) : 0;
      if (!(at > 0)) continue;
      const stamp = Number(readItem(s, stampKey(k))) || 0;
      if (at > stamp) back.push({ key: k, at, gone: !!e.gone });
      // local storage holds the settled state or a later one: a key that is
      // gone needs no copy (a removal's record waits a day: local storage may
      // not have it on disk yet)
      else if (!present.has(k) && (!e.gone || now - at > REMOVED_KEPT_MS)) drop.push([k, at]);
    }
    const texts = new Map();
    for (const b of back) {
      if (b.gone) continue;
      const c = await exec(conn, OPS.kvGet(COPY_PREFIX + b.key));
      const copy = c.kind === 'ok' ? c.value : null;
      if (isRecordMap(copy) && typeof copy.text === 'string' && Number(copy.at) === b.at) texts.set(b.key, copy.text);
    }
    if (cancelled()) return [];
    const out = [];
    const missed = [];
    // removals first: they make room for what comes back
    back.sort((x, y) => (y.gone ? 1 : 0) - (x.gone ? 1 : 0));
    for (const b of back) {
      let put = false;
      try {
        if (b.gone) s.removeItem(b.key);
        else if (texts.has(b.key)) s.setItem(b.key, texts.get(b.key));
        else continue;
        put = true;
        s.setItem(stampKey(b.key), String(b.at));
        out.push(b.key);
      } catch {
        // kept as it is: the copy is tried again at the next start
        if (!put) missed.push(b.key);
      }
    }
    if (missed.length && missedTo) { try { missedTo(missed); } catch { /* only a report */ } }
    if (drop.length && !cancelled()) {
      const d = await exec(conn, SETTLE_OPS.drop(drop));
      if (d.kind === 'ok') {
        for (const [k, at] of drop) {
          if (Number(readItem(s, stampKey(k))) === at) { try { s.removeItem(stampKey(k)); } catch { /* a stray stamp is harmless */ } }
        }
      }
    }
    // stamps of settles that never reached the database, long ago
    if (!only && !cancelled()) {
      for (const k of present) {
        if (!k.startsWith(STAMP_PREFIX)) continue;
        const key = k.slice(STAMP_PREFIX.length);
        if (rec[key] || now - (Number(readItem(s, k)) || 0) <= REMOVED_KEPT_MS) continue;
        try { s.removeItem(k); } catch { /* harmless */ }
      }
    }
    return out;
  }

  // catchUp(key, maxMs) → whether local storage here shows the newest
  // settled write of the key. Another page's write reaches this page's local
  // storage a moment after it was made (pages may run in other processes),
  // while its settled stamp in the database is current at once: this waits
  // until local storage shows that stamp, at most maxMs.
  async function catchUp(key, maxMs) {
    const s = ls();
    if (!s || !webIndexedDb()) return true;
    const o = await exec(conn, OPS.kvGet(COPY_RECORD));
    const rec = o.kind === 'ok' && isRecordMap(o.value) ? o.value : {};
    const want = isRecordMap(rec[key]) ? Number(rec[key].at) : 0;
    if (!(want > 0)) return true;
    const end = Date.now() + (Number(maxMs) > 0 ? Number(maxMs) : CATCH_UP_MS);
    while ((Number(readItem(s, stampKey(key))) || 0) < want) {
      if (Date.now() >= end) return false;
      await new Promise((r) => setTimeout(r, 20));
    }
    return true;
  }

  return {
    note,
    flush,
    recover,
    catchUp,
    // settle(keys?) → promise of {ok, error?, unsettled?}: the given keys and
    // every key written since the last settle are on disk.
    settle(keys) {
      const list = keys == null ? [] : (Array.isArray(keys) ? keys : [keys]);
      for (const k of list) dirty.add(String(k));
      return flush();
    },
    pending: () => dirty.size > 0 || !!running || !!queued,
  };
}

// The settler of the default runtime: writes of the user's keys through any
// store over the web view's local storage are settled by it.
const settler = createSettler(dbOf(null));

function makeRuntime(contract, own) {
  const db = dbOf(contract);
  const ls = webLocalStorage;
  const values = createRuntimeValueStore(db, webIndexedDb);
  const settles = own || createSettler(db);
  const wrote = (key) => { if (keptKey(key)) settles.note(key); };
  return {
    get(key, fallback) {
      try {
        const s = ls();
        if (!s) return fallback;
        const raw = s.getItem(key);
        if (raw === null || raw === undefined || raw === '') return fallback;
        return JSON.parse(raw);
      } catch { return fallback; }
    },
    set(key, value) {
      try {
        const s = ls();
        if (!s) return false;
        const text = JSON.stringify(value);
        s.setItem(key, text === undefined ? 'null' : text);
        wrote(key);
        return true;
      } catch { return false; }
    },
    remove(key) {
      try {
        const s = ls();
        if (!s) return false;
        const had = keptKey(key) && s.getItem(key) !== null;
        s.removeItem(key);
        if (had) settles.note(key);
        return true;
      } catch { return false; }
    },
    rawGet(key, fallback) {
      try {
        const s = ls();
        if (!s) return fallback;
        const raw = s.getItem(key);
        return raw === null || raw === undefined ? fallback : raw;
      } catch { return fallback; }
    },
    rawSet(key, text) {
      try { const s = ls(); if (!s) return false; s.setItem(key, String(text)); wrote(key); return true; } catch { return false; }
    },
    bytes() {
      try { const s = ls(); return s ? storageBytes(s) : 0; } catch { return 0; }
    },
    indexedDb: values,
    // settle(keys?) → {ok, error?, unsettled?}: the given keys and every
    // key of the user's written since are on disk.
    settle: (keys) => settles.settle(keys),
    // recoverSettled(keys?, {cancelled, missed}) → the keys put back at a start.
    recoverSettled: (keys, opts) => settles.recover(keys, opts),
    // catchUp(key, maxMs?) → whether local storage shows another page's
    // newest settled write of the key.
    catchUp: (key, maxMs) => settles.catchUp(key, maxMs),
    settlePending: () => settles.pending(),
  };
}

function QLMStorageRuntime(contract) { return makeRuntime(contract); }
Object.assign(QLMStorageRuntime, makeRuntime(null, settler));

// ---- Result-form indexed database -------------------------------------------------

const F_REQUEST = () => rErr('unknown', 'indexeddb-request-failed', 'IndexedDB 请求失败', false);
const F_TX = () => rErr('unknown', 'indexeddb-transaction-failed', 'IndexedDB 事务失败', true);
const F_ABORT = () => rErr('unknown', 'indexeddb-transaction-aborted', 'IndexedDB 事务已中止', true);
const F_UNAVAILABLE = () => rErr('unavailable', 'indexeddb-unavailable', 'IndexedDB 不可用', false);

function isQuotaError(e) { return !!e && (e.name === 'QuotaExceededError'); }

// A full disk aborts the transaction with a quota error: report it as
// "quota" (not retryable) so callers do not retry into the same wall.
function asQuota(err, e) {
  if (!isQuotaError(e)) return err;
  err.category = 'quota';
  err.retryable = false;
  return err;
}

function toResult(o, mapValue) {
  switch (o.kind) {
    case 'ok': return rOk(mapValue ? mapValue(o.value) : nullish(o.value));
    case 'request-error': return rFail(asQuota(F_REQUEST(), o.error));
    case 'tx-error': return rFail(asQuota(F_TX(), o.error));
    case 'abort': return rFail(asQuota(F_ABORT(), o.error));
    case 'throw': return rFail(rFrom(o.error, 'unavailable'), { degraded: true });
    default: return rFail(F_UNAVAILABLE(), { degraded: true });
  }
}

function createIndexedDb(opts) {
  const o = opts || {};
  const db = dbOf(o.contract);
  const factory = o.indexedDB !== undefined ? () => o.indexedDB || null : webIndexedDb;
  const conn = createConnection(db, factory);
  const run = (op, mapValue) => exec(conn, op).then((x) => toResult(x, mapValue));
  const arr = (v) => (Array.isArray(v) ? v : []);

  const api = {
    put: (key, value) => run(OPS.put(key, value)),
    get: (key) => run(OPS.get(key)),
    del: (key) => run(OPS.del(key)),
    keys: () => run(OPS.keys(), arr),
    list: (prefix) => run(OPS.keys(), (v) => {
      const p = prefix === undefined || prefix === null ? '' : String(prefix);
      return arr(v).filter((k) => !p || String(k).startsWith(p));
    }),
    logPut: (record) => run(OPS.logPut(record)),
    logAll: () => run(OPS.logAll(), arr),
    logClear: () => run(OPS.logClear()),
    kvPut: (key, value) => run(OPS.kvPut(key, value)),
    kvGet: (key) => run(OPS.kvGet(key)),
    kvDel: (key) => run(OPS.kvDel(key)),
    imagesAll: () => exec(conn, OPS.imagesAll()).then((x) => {
      if (x.kind === 'request-error') {
        return rFail(rErr('unknown', 'indexeddb-cursor-failed', 'IndexedDB 游标读取失败', false));
      }
      return toResult(x, arr);
    }),
    health: () => conn.get().then(() => rOk({ available: true }), () => rFail(F_UNAVAILABLE(), { degraded: true })),
    legacy: {
      put: (key, value) => api.put(key, value).then((r) => r.ok === true),
      get: (key) => api.get(key).then((r) => (r.ok ? nullish(r.value) : null)),
      del: (key) => api.del(key).then((r) => r.ok === true),
      keys: () => api.keys().then((r) => (r.ok ? r.value : [])),
    },
  };
  return api;
}

const QLMStorageIndexedDB = { create: createIndexedDb };

// ---- plain fallback value store with one retry --------------------------------------

function createFallback(opts) {
  const o = opts || {};
  const db = dbOf(o.contract);
  const factory = o.indexedDB !== undefined ? () => o.indexedDB || null : webIndexedDb;
  const conn = createConnection(db, factory);
  const once = (op) => exec(conn, op);
  // retry: which failed outcomes are tried once more
  async function write(op, noDbAnswer, retry) {
    let x = await once(op);
    if (x.kind === 'no-db') return noDbAnswer;
    if (x.kind !== 'ok' && retry) x = await once(op);
    return x.kind === 'ok';
  }
  return {
    put: (key, value) => write(OPS.put(key, value), false, true),
    async get(key) {
      let x = await once(OPS.get(key));
      if (x.kind === 'request-error' || x.kind === 'tx-error' || x.kind === 'abort' || x.kind === 'throw') x = await once(OPS.get(key));
      return x.kind === 'ok' ? nullish(x.value) : null;
    },
    del: (key) => write(OPS.del(key), true, true),
    keys: () => once(OPS.keys()).then((x) => (x.kind === 'ok' && Array.isArray(x.value) ? x.value : [])),
    logPut: (record) => write(OPS.logPut(record), false, false),
    logAll: () => once(OPS.logAll()).then((x) => (x.kind === 'ok' && Array.isArray(x.value) ? x.value : [])),
    logClear: () => write(OPS.logClear(), true, false),
    imagesAll: () => once(OPS.imagesAll()).then((x) => {
      if (x.kind === 'ok') return x.value;
      return Array.isArray(x.partial) ? x.partial : [];
    }),
    kvPut: (key, value) => write(OPS.kvPut(key, value), false, false),
    kvGet: (key) => once(OPS.kvGet(key)).then((x) => (x.kind === 'ok' ? nullish(x.value) : null)),
  };
}

const QLMStorageFallbackIndexeddb = Object.freeze({ create: createFallback });

globalThis.QLMStorageLocal = QLMStorageLocal;
globalThis.QLMStorageIndexedDB = QLMStorageIndexedDB;
globalThis.QLMStorageFallbackIndexeddb = QLMStorageFallbackIndexeddb;
globalThis.QLMStorageRuntime = QLMStorageRuntime;
globalThis.QLMStorageRuntimeFactory = QLMStorageRuntime;

export {
  QLMStorageLocal, QLMStorageIndexedDB, QLMStorageFallbackIndexeddb, QLMStorageRuntime,
  createConnection, exec, copyWebKeysInto,
};
