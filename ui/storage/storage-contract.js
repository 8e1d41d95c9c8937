// Storage contract: the constants every store shares (keys, schema versions,
// the indexed database), the StorageResult shape with its error categories,
// and the main script's key access (lsGet & co., appKeyStore, qlError).
//
// Value stores answer `put` with a plain boolean everywhere: callers test
// `if (await store.put(...))`, so a failure must never be a truthy object.

const CATEGORIES = Object.freeze([
  'validation', 'unsupported', 'quota', 'unavailable', 'conflict', 'network', 'timeout', 'permission', 'unknown',
]);
const DEFAULT_CODE = 'storage-error';
const DEFAULT_MESSAGE = '存储操作失败';

const QLMStorageContract = Object.freeze({
  version: 1,
  schema: Object.freeze({ workspace: 1, canvas: 1, backup: 2, groups: 1 }),
  localKeys: Object.freeze({
    config: 'qlm_web_cfg',
    prompts: 'qlm_web_prompts',
    groups: 'qlm_web_groups',
    groupGroups: 'qlm_web_groupgroups',
    workspaces: 'qlm_web_workspaces',
    outputs: 'qlm_web_outputs',
  }),
  indexedDb: Object.freeze({
    name: 'qlm_web',
    version: 3,
    stores: Object.freeze(['images', 'logs', 'kv']),
    groupsKey: 'groups',
  }),
  result(ok, extra) {
    return Object.assign({ ok: !!ok }, isObj(extra) ? extra : null);
  },
});

function isObj(v) { return v !== null && typeof v === 'object'; }

function textOr(value, fallback) {
  if (value === undefined || value === null || value === '') return fallback;
  return typeof value === 'string' ? value : String(value);
}

function error(category, code, message, retryable) {
  return {
    category: CATEGORIES.includes(category) ? category : 'unknown',
    code: textOr(code, DEFAULT_CODE),
    message: textOr(message, DEFAULT_MESSAGE),
    retryable: !!retryable,
  };
}

function ok(value, extra) {
  return Object.assign({ ok: true, value, degraded: false, error: null }, isObj(extra) ? extra : null);
}

function fail(err, extra) {
  let e = err;
  if (!isObj(e) || !e.category) {
    const msg = isObj(e) ? (textOr(e.message, '') || (e instanceof Error ? String(e) : undefined)) : e;
    e = error('unknown', DEFAULT_CODE, msg, false);
  }
  const x = isObj(extra) ? extra : {};
  return Object.assign({ ok: false, value: null, degraded: !!x.degraded, error: e }, x);
}

function isQuota(thrown) {
  return isObj(thrown) && (thrown.name === 'QuotaExceededError' || thrown.name === 'NS_ERROR_DOM_QUOTA_REACHED');
}

function from(thrown, fallbackCategory) {
  let message;
  if (isObj(thrown) && textOr(thrown.message, '')) message = String(thrown.message);
  else if (thrown !== undefined && thrown !== null && !isObj(thrown)) message = textOr(thrown, DEFAULT_MESSAGE);
  else message = DEFAULT_MESSAGE;
  const category = isQuota(thrown) ? 'quota' : (fallbackCategory || 'unknown');
  const e = error(category, isObj(thrown) ? thrown.name : undefined, message, false);
  e.retryable = e.category === 'network' || e.category === 'timeout';
  return e;
}

const QLMStorageResult = Object.freeze({ categories: CATEGORIES, error, ok, fail, from });

// ---- main script key access -------------------------------------------------

function webLocalStorage() {
  try { return globalThis.localStorage || null; } catch { return null; }
}

function localStorageBytes(storage) {
  const s = storage === undefined ? webLocalStorage() : storage;
  if (!s) return 0;
  let total = 0;
  try {
    for (let i = 0; i < s.length; i++) {
      const k = s.key(i);
      if (k === null) continue;
      const v = s.getItem(k);
      total += 2 * (k.length + (v ? v.length : 0));
    }
  } catch { /* an unreadable storage counts what was read */ }
  return total;
}

function fmtStorage(bytes) {
  const b = Number(bytes) || 0;
  if (b >= 1048576) return (b / 1048576).toFixed(1) + ' MB';
  return Math.round(b / 1024) + ' KB';
}

// Failure records come from the runtime-error module (one definition, texts
// passed through the shared redactor); without it, a bare record.
function qlError(code, message, options) {
  const R = globalThis.QLMRuntimeErrors;
  if (R && typeof R.qlError === 'function') return R.qlError(code, message, options);
  const rec = { ok: false, code: textOr(code, 'unknown'), message: textOr(message, '操作失败'), retryable: !!(isObj(options) && options.retryable) };
  if (isObj(options) && options.cause != null && options.cause !== '') rec.cause = String(options.cause);
  return rec;
}

function qlErrorFrom(err, fallbackCode) {
  const R = globalThis.QLMRuntimeErrors;
  if (R && typeof R.qlErrorFrom === 'function') return R.qlErrorFrom(err, fallbackCode);
  if (isObj(err) && err.ok === false && err.code && err.message) return err;
  return qlError(textOr(fallbackCode, 'unknown'), isObj(err) ? err.message : err);
}

function call(v, self) { return typeof v === 'function' ? v.call(self) : v; }

function storageKeys(storage) {
  const out = [];
  if (!storage) return out;
  try {
    for (let i = 0; i < storage.length; i++) {
      const k = storage.key(i);
      if (k !== null && k !== undefined) out.push(String(k));
    }
  } catch { /* what was listed so far */ }
  return out;
}

// The file store's virtual storage when the desktop file store is on, else null.
function fileStoreStorage(fileStore) {
  const fs = fileStore === undefined ? globalThis.QLMStorageFile : fileStore;
  try {
    if (!fs || !call(fs.enabled, fs)) return null;
    return call(fs.storage, fs) || null;
  } catch { return null; }
}

function fileStoreRuntime(fileStore) {
  const fs = fileStore === undefined ? globalThis.QLMStorageFile : fileStore;
  try {
    if (!fs || !call(fs.enabled, fs)) return null;
    return fs.runtime || null;
  } catch { return null; }
}

// create({fileStore, runtime, localStorage}) → the key access the main script
// hands to its modules. Every member looks the stores up again at call time,
// so a file store that set itself aside after a failed start is honoured.
function createAccess(opts) {
  const o = isObj(opts) ? opts : {};
  const fsOpt = 'fileStore' in o ? o.fileStore : undefined;
  const ls = () => ('localStorage' in o ? o.localStorage : webLocalStorage());
  const runtimeStore = () => fileStoreRuntime(fsOpt) || ('runtime' in o ? o.runtime : globalThis.QLMStorageRuntime) || null;

  function lsGet(key, fallback) {
    const rt = runtimeStore();
    if (rt && typeof rt.get === 'function') {
      try { return rt.get(key, fallback); } catch { return fallback; }
    }
    try {
      const raw = ls() ? ls().getItem(key) : null;
      if (raw === null || raw === undefined || raw === '') return fallback;
      return JSON.parse(raw);
    } catch { return fallback; }
  }
  function lsSet(key, value) {
    const rt = runtimeStore();
    if (rt && typeof rt.set === 'function') {
      try { return rt.set(key, value) === true; } catch { return false; }
    }
    try { ls().setItem(key, JSON.stringify(value)); return true; } catch { return false; }
  }
  function lsRemove(key) {
    const rt = runtimeStore();
    if (rt && typeof rt.remove === 'function') {
      try { return rt.remove(key) !== false; } catch { return false; }
    }
    try { ls().removeItem(key); return true; } catch { return false; }
  }
  function lsRawGet(key, fallback) {
    const rt = runtimeStore();
    if (rt && typeof rt.rawGet === 'function') {
      try { return rt.rawGet(key, fallback); } catch { return fallback; }
    }
    try {
      const raw = ls() ? ls().getItem(key) : null;
      return raw === null || raw === undefined ? fallback : raw;
    } catch { return fallback; }
  }
  function lsRawSet(key, text) {
    const rt = runtimeStore();
    if (rt && typeof rt.rawSet === 'function') {
      try { return rt.rawSet(key, text) === true; } catch { return false; }
    }
    try { ls().setItem(key, String(text)); return true; } catch { return false; }
  }

  // appKeyStore: the Result form of the local store over the file store's
  // virtual storage (desktop) or the web view's local storage, answering
  // plain values. `result` is that Result-form store itself, for modules that
  // want the full StorageResult (board store, node-group library).
  function createAppKeyStore() {
    const keys = QLMStorageContract.localKeys;
    const key = (name) => (Object.prototype.hasOwnProperty.call(keys, name) ? keys[name] : name);
    const Local = globalThis.QLMStorageLocal;
    const storage = fileStoreStorage(fsOpt) || ls();
    // Every key of the storage (recovering boards needs to see them all).
    const listKeys = () => storageKeys(storage);
    if (Local && typeof Local.create === 'function') {
      const result = Local.create({ storage });
      return {
        result,
        key,
        get(k, fallback) { const r = result.get(k, fallback); return r && r.ok ? r.value : fallback; },
        set(k, value) { const r = result.set(k, value); return !!(r && r.ok); },
        remove(k) { const r = result.remove(k); return !!(r && r.ok); },
        rawGet(k, fallback) { const r = result.rawGet(k, fallback); return r && r.ok ? r.value : fallback; },
        keys: listKeys,
        bytes() { const r = result.bytes(); return r && r.ok ? r.value : 0; },
      };
    }
    return {
      result: null,
      key,
      get: lsGet,
      set: lsSet,
      remove: lsRemove,
      rawGet: lsRawGet,
      keys: listKeys,
      bytes() {
        const rt = runtimeStore();
        if (rt && typeof rt.bytes === 'function') { try { return Number(rt.bytes()) || 0; } catch { return 0; } }
        return localStorageBytes(ls());
      },
    };
  }

  return {
    runtimeStore, lsGet, lsSet, lsRemove, lsRawGet, lsRawSet, createAppKeyStore,
    qlError, qlErrorFrom, fmtStorage,
    localStorageBytes: () => localStorageBytes(ls()),
  };
}

// The key store a module uses: the one the main script injected into it when
// there is one, else the default access's (file store or web view).
function appKeyStoreOf(injected) {
  if (injected && typeof injected.get === 'function') return injected;
  return createAccess().createAppKeyStore();
}

// Raw text storage for modules that keep their own keys: the file store's
// virtual storage while it is on, else the web view's local storage.
function pageStorage() {
  return fileStoreStorage() || webLocalStorage();
}
// Its text of a key (null when absent or unreadable), and a write that
// answers whether it was kept. Neither throws.
function pageGetItem(key) {
  try { const s = pageStorage(); return s ? s.getItem(key) : null; } catch { return null; }
}
function pageSetItem(key, text) {
  try { const s = pageStorage(); if (!s) return false; s.setItem(key, String(text)); return true; } catch { return false; }
}

const QLMStorageKeyAccess = Object.freeze({
  create: createAccess, qlError, qlErrorFrom, fmtStorage, localStorageBytes,
  fileStoreStorage, fileStoreRuntime, appKeyStoreOf, pageStorage, pageGetItem, pageSetItem,
});

globalThis.QLMStorageContract = QLMStorageContract;
globalThis.QLMStorageResult = QLMStorageResult;
globalThis.QLMStorageKeyAccess = QLMStorageKeyAccess;

export { QLMStorageContract, QLMStorageResult, QLMStorageKeyAccess };
