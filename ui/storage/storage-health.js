// Health of the page's storage: one record per domain (local storage, the
// indexed database, boards, node groups, gallery) that screens subscribe to,
// probes of local storage and the indexed database, the browser's
// persistent-storage request and estimate, an audit of the stored image keys
// against the gallery index, and the short storage summary the main screen
// and the diagnostics show.
//
// Publishes: QLMStorageHealth (the default instance), QLMStorageHealthFactory
//   (options → instance), QLMStorageSummary {run}.
// Reads: QLMStorageContract, QLMStorageKeyAccess, QLMStorageFile,
//   QLMRuntimeMetrics, QLMCrashLog (all at call time, all optional).

const DOMAINS = Object.freeze(['localStorage', 'indexedDB', 'workspace', 'groups', 'outputs']);
const STATUSES = Object.freeze(['unknown', 'checking', 'healthy', 'degraded', 'unavailable', 'blocked']);
const BAD = new Set(['degraded', 'unavailable', 'blocked']);
const PROBE_KEY = '__qlm_health__';
const DEFAULT_DB = { name: 'qlm_web', version: 3, stores: ['images', 'logs', 'kv'] };
const TEXT_MISSING_STORES = ['IndexedDB 缺少数据表：', '（大图将无法持久化，请清空本地数据后重试）'];
const TEXT_READ_BACK = 'localStorage 读回不一致';
const TEXT_NOT_GRANTED = '浏览器未授予（可用度/安装状态不足）';

function isObj(v) { return !!v && typeof v === 'object'; }
function errText(e, fallback) {
  if (isObj(e) && typeof e.message === 'string' && e.message) return e.message;
  if (e !== undefined && e !== null && !isObj(e) && String(e)) return String(e);
  return fallback;
}

function contractDb() {
  const c = globalThis.QLMStorageContract;
  const d = c && c.indexedDb ? c.indexedDb : DEFAULT_DB;
  return { name: d.name, version: d.version, stores: Array.from(d.stores || DEFAULT_DB.stores) };
}

function createHealth(options) {
  const o = isObj(options) ? options : {};
  const db = (() => {
    const base = o.contract && o.contract.indexedDb ? o.contract.indexedDb : contractDb();
    return {
      name: o.databaseName || base.name,
      version: o.version || base.version,
      stores: Array.isArray(o.stores) ? o.stores.slice() : Array.from(base.stores),
    };
  })();
  const getLocal = 'localStorage' in o ? () => o.localStorage : () => { try { return globalThis.localStorage || null; } catch { return null; } };
  const getIdb = 'indexedDB' in o ? () => o.indexedDB : () => { try { return globalThis.indexedDB || null; } catch { return null; } };
  const getManager = 'storageManager' in o ? () => o.storageManager
    : () => { try { return (globalThis.navigator && globalThis.navigator.storage) || null; } catch { return null; } };
  const now = typeof o.now === 'function' ? o.now : Date.now;

  const state = {};
  for (const d of DOMAINS) state[d] = { status: 'unknown', lastCheckedAt: 0, error: null, degraded: false };
  state.persist = { status: 'unknown', askedAt: 0, error: null };
  const listeners = [];

  function get() {
    const snap = {};
    let ok = true;
    for (const d of DOMAINS) {
      snap[d] = Object.assign({}, state[d]);
      if (state[d].degraded) ok = false;
    }
    snap.persist = Object.assign({}, state.persist);
    snap.ok = ok;
    return snap;
  }

  function emit() {
    const snap = get();
    listeners.slice().forEach((fn, i) => {
      try { fn(snap); } catch (e) {
        try {
          const C = globalThis.QLMCrashLog;
          if (C && typeof C.record === 'function') {
            C.record('storage-health-listener-error', { scope: 'storage-health', message: '健康状态订阅者 #' + i + ' 抛错：' + errText(e, String(e)) });
          }
        } catch { /* the crash log never blocks the health record */ }
      }
    });
    return snap;
  }

  function set(domain, patch) {
    if (!DOMAINS.includes(domain)) return get();
    const p = isObj(patch) ? patch : {};
    const cur = state[domain];
    const next = Object.assign({}, cur, p);
    if (!STATUSES.includes(next.status)) next.status = cur.status;
    next.lastCheckedAt = typeof p.lastCheckedAt === 'number' ? p.lastCheckedAt : now();
    next.degraded = BAD.has(next.status);
    state[domain] = next;
    return emit();
  }

  function subscribe(fn) {
    if (typeof fn !== 'function') return () => {};
    listeners.push(fn);
    return () => { const i = listeners.indexOf(fn); if (i >= 0) listeners.splice(i, 1); };
  }

  function probeLocal() {
    try {
      const ls = getLocal();
      if (!ls) throw new Error('localStorage unavailable');
      ls.setItem(PROBE_KEY, '1');
      const back = ls.getItem(PROBE_KEY);
      ls.removeItem(PROBE_KEY);
      // A storage that accepts the write but answers something else cannot
      // be trusted with the user's data.
      if (back === '1') set('localStorage', { status: 'healthy', error: null });
      else set('localStorage', { status: 'degraded', error: TEXT_READ_BACK });
    } catch (e) {
      set('localStorage', { status: 'unavailable', error: errText(e, 'localStorage unavailable') });
    }
  }

  function probeIdb() {
    return new Promise((resolve) => {
      const done = (status, error) => { set('indexedDB', { status, error }); resolve(); };
      const factory = getIdb();
      if (!factory) { done('unavailable', 'indexedDB unavailable'); return; }
      if (typeof factory.open !== 'function') { done('unavailable', 'indexedDB unsupported'); return; }
      let req;
      try { req = factory.open(db.name, db.version); } catch (e) { done('unavailable', errText(e, 'indexedDB open failed')); return; }
      let settled = false;
      req.onupgradeneeded = () => {
        try {
          const d = req.result;
          for (const s of db.stores) if (!d.objectStoreNames.contains(s)) d.createObjectStore(s);
        } catch { /* the open answers */ }
      };
      req.onsuccess = () => {
        if (settled) return;
        settled = true;
        const d = req.result;
        let missing = [];
        try { missing = db.stores.filter((s) => !d.objectStoreNames.contains(s)); } catch { missing = []; }
        try { d.close(); } catch { /* closing anyway */ }
        if (missing.length) done('degraded', TEXT_MISSING_STORES[0] + missing.join('、') + TEXT_MISSING_STORES[1]);
        else done('healthy', null);
      };
      req.onerror = (ev) => {
        if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
        if (settled) return;
        settled = true;
        done('unavailable', errText(req.error, 'indexedDB open failed'));
      };
      // Another page holds an older version open: the open would wait for it.
      req.onblocked = () => {
        if (settled) return;
        settled = true;
        done('blocked', 'indexedDB open blocked');
      };
    });
  }

  async function check() {
    set('localStorage', { status: 'checking' });
    set('indexedDB', { status: 'checking' });
    probeLocal();
    await probeIdb();
    return get();
  }

  function markDomain(domain, result) {
    if (isObj(result) && result.ok === false) {
      const e = result.error;
      const message = isObj(e) ? (e.message || null) : (e || null);
      return set(domain, { status: result.degraded ? 'degraded' : 'unavailable', error: message });
    }
    return set(domain, { status: 'healthy', error: null });
  }

  async function requestPersistent() {
    const p = state.persist;
    if (p.status === 'granted' || p.status === 'unsupported') return p.error ? { status: p.status, error: p.error } : { status: p.status };
    const answer = (status, error) => {
      state.persist = { status, askedAt: now(), error: error || null };
      emit();
      return error ? { status, error } : { status };
    };
    const m = getManager();
    if (!m || typeof m.persist !== 'function') return answer('unsupported');
    try {
      if (typeof m.persisted === 'function' && await m.persisted()) return answer('granted');
      const granted = await m.persist();
      return granted ? answer('granted') : answer('denied', TEXT_NOT_GRANTED);
    } catch (e) {
      return answer('denied', errText(e, TEXT_NOT_GRANTED));
    }
  }

  async function estimate() {
    try {
      const m = getManager();
      if (!m || typeof m.estimate !== 'function') return null;
      const e = await m.estimate();
      return { usage: Number(e && e.usage) || 0, quota: Number(e && e.quota) || 0 };
    } catch { return null; }
  }

  function audit(input) {
    const x = isObj(input) ? input : {};
    const pf = Object.assign({ blob: 'imgblob_', ref: 'ref_', out: 'out_', orig: 'out_orig_' }, isObj(x.prefixes) ? x.prefixes : {});
    const keys = Array.isArray(x.idbKeys) ? x.idbKeys.map(String) : [];
    const index = Array.isArray(x.outputsIndex) ? x.outputsIndex.filter(isObj) : [];
    const counts = { total: keys.length, blob: 0, ref: 0, out: 0, orig: 0, other: 0 };
    const order = ['blob', 'orig', 'out', 'ref'];
    for (const k of keys) {
      const cls = order.find((c) => pf[c] && k.startsWith(pf[c])) || 'other';
      counts[cls] += 1;
    }
    const stored = new Set(keys);
    const named = new Set();
    let dangling = 0;
    for (const e of index) {
      for (const k of [e.idb, e.origIdb]) {
        if (typeof k !== 'string' || !k) continue;
        named.add(k);
        if (!stored.has(k)) dangling += 1;
      }
    }
    let orphans = 0;
    for (const k of keys) if ((k.startsWith(pf.out) || k.startsWith(pf.orig)) && !named.has(k)) orphans += 1;
    return { total: keys.length, counts, danglingOutputIndex: dangling, orphanOutputBytes: orphans, outputsIndexSize: index.length };
  }

  return { get, set, subscribe, check, markDomain, requestPersistent, estimate, audit, domains: DOMAINS };
}

const QLMStorageHealth = createHealth({});

// ---- storage summary ----------------------------------------------------------------

const FULL_AT = 4194304;

function fileStoreOn() {
  const F = globalThis.QLMStorageFile;
  try { return !!(F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled)); } catch { return false; }
}

function defaultAccess() {
  const A = globalThis.QLMStorageKeyAccess;
  try { return A && typeof A.create === 'function' ? A.create() : null; } catch { return null; }
}

function bareError(code, message, options) {
  const rec = { ok: false, code, message, retryable: false };
  if (options && options.cause) rec.cause = String(options.cause);
  return rec;
}

// run(deps) → {ok, localStorage, indexedDB, bytes, issues}. deps (all
// optional; the main script hands its own): health (null: no health module),
// appKeyStore, lsRawSet, lsRawGet, lsRemove, runtimeStore, localStorageBytes,
// fmtStorage, qlError, fileStoreEnabled, indexedDB, metrics.
async function runSummary(deps) {
  const d = isObj(deps) ? deps : {};
  const access = defaultAccess() || {};
  const pick = (name) => (typeof d[name] === 'function' ? d[name] : access[name]);
  const qlError = pick('qlError') || bareError;
  const fmt = pick('fmtStorage') || ((b) => (b >= 1048576 ? (b / 1048576).toFixed(1) + ' MB' : Math.round(b / 1024) + ' KB'));
  try {
    const health = 'health' in d ? d.health : QLMStorageHealth;
    const out = { ok: false, localStorage: false, indexedDB: false, bytes: 0, issues: [] };
    if (health && typeof health.check === 'function') {
      const snap = await health.check();
      out.ok = !!snap.ok;
      out.localStorage = snap.localStorage.status === 'healthy';
      out.indexedDB = snap.indexedDB.status === 'healthy';
      const store = d.appKeyStore || (typeof access.createAppKeyStore === 'function' ? access.createAppKeyStore() : null);
      out.bytes = store && typeof store.bytes === 'function' ? Number(store.bytes()) || 0 : 0;
      for (const name of DOMAINS) {
        const e = snap[name] && snap[name].error;
        if (e) out.issues.push(qlError('storage', String(e)));
      }
    } else {
      let lsOk = false;
      try {
        const set = pick('lsRawSet');
        const get = pick('lsRawGet');
        const remove = pick('lsRemove');
        if (set(PROBE_KEY, '1') === false) throw new Error('写入被拒绝');
        lsOk = get(PROBE_KEY, null) === '1';
        remove(PROBE_KEY);
      } catch (e) {
        out.issues.push(qlError('storage', 'localStorage 不可写入', { cause: errText(e, '') }));
      }
      const rs = pick('runtimeStore');
      const rt = rs ? rs() : null;
      let bytes = 0;
      if (rt && rt.bytes !== undefined) bytes = Number(typeof rt.bytes === 'function' ? rt.bytes() : rt.bytes) || 0;
      else if (pick('localStorageBytes')) bytes = Number(pick('localStorageBytes')()) || 0;
      out.bytes = bytes;
      const idb = 'indexedDB' in d ? d.indexedDB : (() => { try { return globalThis.indexedDB || null; } catch { return null; } })();
      out.localStorage = lsOk;
      out.indexedDB = !!idb;
      if (!idb) out.issues.push(qlError('storage', 'IndexedDB 不可用'));
      out.ok = out.localStorage && out.indexedDB;
    }
    const desktop = typeof d.fileStoreEnabled === 'function' ? !!d.fileStoreEnabled() : fileStoreOn();
    if (!desktop && out.bytes > FULL_AT) {
      out.issues.push(qlError('storage', '本地存储空间将满（localStorage 已用 ' + fmt(out.bytes) + ' / 约5MB），建议导出备份后清理图库/不用的画布'));
    }
    return out;
  } catch {
    try {
      const m = d.metrics || globalThis.QLMRuntimeMetrics;
      if (m && typeof m.add === 'function') m.add('storageFailureCount', 1);
    } catch { /* counting never fails the summary */ }
    return { ok: false, localStorage: false, indexedDB: false, bytes: 0, issues: [qlError('storage', '存储检查失败')] };
  }
}

const QLMStorageSummary = Object.freeze({ run: runSummary, fullAt: FULL_AT });

globalThis.QLMStorageHealth = QLMStorageHealth;
globalThis.QLMStorageHealthFactory = createHealth;
globalThis.QLMStorageSummary = QLMStorageSummary;

export { QLMStorageHealth, createHealth, QLMStorageSummary };
