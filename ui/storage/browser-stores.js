// Browser storage back ends: the web view's local storage (Result and plain
// forms, and the shared store most modules use), the indexed database
// "qlm_web" as a Result-form value store, a plain value store that retries a
// failed image operation once, and the browser runtime store.
//
// All of them swallow their failures: Result forms answer a StorageResult,
// plain forms answer values, booleans or the caller's fallback. Writes of a
// plain value store always answer a real boolean. The runtime store can
// settle a key (see makeRuntime) and put settled keys back at a start.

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
        return rOk(true);
      } catch (e) { return thrownWrite(e); }
    },
    remove(key) {
      if (!storage) return rOk(true);
      try { storage.removeItem(key); return rOk(true); } catch (e) { return thrownRead(e); }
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
      try { storage.setItem(key, String(text)); return rOk(true); } catch (e) { return thrownWrite(e); }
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
// `op` is {store, mode, run(objectStore) → IDBRequest} or, for a cursor walk,
// {store, cursor: true}.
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
      if (op.cursor) {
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
  // committed only once the database has it on disk
  kvPutStrict: (key, value) => ({ store: 'kv', mode: 'readwrite', durability: 'strict', run: (s) => s.put(value, key) }),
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

// The browser acknowledges a local-storage write at once but keeps it in
// memory for a while (seconds, and longer after many writes): a browser
// killed meanwhile starts without it. A write the user is told is saved is
// settled: its text is also put into the indexed database in a transaction
// that commits only once on disk, and a stamp of that moment goes into local
// storage beside it (after the value, so the two reach the disk together or
// the value first). At the next start a settled copy newer than the stamp
// means local storage lost the write, and the copy is put back.
const SETTLED_PREFIX = 'settled:';
const stampKey = (key) => 'qlm.settledAt.' + key;

function makeRuntime(contract) {
  const db = dbOf(contract);
  const ls = webLocalStorage;
  const values = createRuntimeValueStore(db, webIndexedDb);
  const strict = createConnection(db, webIndexedDb);
  let lastStamp = 0;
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
        return true;
      } catch { return false; }
    },
    remove(key) {
      try { const s = ls(); if (!s) return false; s.removeItem(key); return true; } catch { return false; }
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
      try { const s = ls(); if (!s) return false; s.setItem(key, String(text)); return true; } catch { return false; }
    },
    bytes() {
      try { const s = ls(); return s ? storageBytes(s) : 0; } catch { return 0; }
    },
    indexedDb: values,
    // settle(key) → {ok, error}: the key's current text is on disk.
    async settle(key) {
      const k = String(key);
      let text = null;
      try { const s = ls(); text = s ? s.getItem(k) : null; } catch { text = null; }
      if (text == null) return { ok: false, error: '本地存储中没有该项' };
      if (!webIndexedDb()) return { ok: true, unsettled: true };
      const at = Math.max(Date.now(), lastStamp + 1);
      lastStamp = at;
      try { ls().setItem(stampKey(k), String(at)); } catch { /* the copy below still counts */ }
      const o = await exec(strict, OPS.kvPutStrict(SETTLED_PREFIX + k, { at, text }));
      if (o.kind === 'ok') return { ok: true };
      const e = o.error;
      return { ok: false, error: '未能写入磁盘：' + ((e && (e.message || e.name)) || 'IndexedDB 不可用') };
    },
    // recoverSettled(keys) → the keys whose settled copy was put back.
    async recoverSettled(keys) {
      const out = [];
      for (const key of Array.isArray(keys) ? keys : []) {
        const k = String(key);
        const o = await exec(strict, OPS.kvGet(SETTLED_PREFIX + k));
        const rec = o.kind === 'ok' ? o.value : null;
        if (!rec || typeof rec.text !== 'string' || !(Number(rec.at) > 0)) continue;
        try {
          const s = ls();
          if (!s) continue;
          const stamp = Number(s.getItem(stampKey(k))) || 0;
          if (Number(rec.at) <= stamp) continue;
          s.setItem(k, rec.text);
          s.setItem(stampKey(k), String(rec.at));
          out.push(k);
        } catch { /* kept as it is */ }
      }
      return out;
    },
  };
}

function QLMStorageRuntime(contract) { return makeRuntime(contract); }
Object.assign(QLMStorageRuntime, makeRuntime(null));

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
