// The node-group library: saved node groups and the folders that sort them.
// Kept in the indexed database ("kv" store, key "groups") and as two keys of
// the key-value store ("qlm_web_groups", "qlm_web_groupgroups"), which the
// desktop file store writes to its library folder. Reads prefer the database,
// writes go to both.
//
// Publishes: QLMStorageGroups {create} (the Result form) and QLMNodeGroups
//   {read, write, prepareGroupSnapshotForStorage, hydrateGroupSnapshot,
//   mapGroupsSeq, inject} (the main script's library the service API and the
//   plugin facade call; it never fails a read and broadcasts every write on
//   "qlm_groups_sync").
// Reads: QLMStorageResult, QLMStorageMigrations, QLMStorageContract,
//   QLMStorageKeyAccess, QLMStorageIndexedDB, QLMStorageFile, QLMImageRefs,
//   QLMRuntimeChannel (at call time).
//
// A read never answers groups older than the last write that was
// acknowledged: when the database refuses a write that the keys took, the
// database's copy is removed (or, when even that fails, skipped for the rest
// of the page's life). In the desktop the library lives only in the data
// directory, so switching directories shows that directory's library.

const GROUPS_KEY = 'qlm_web_groups';
const FOLDERS_KEY = 'qlm_web_groupgroups';
const DB_KEY = 'groups';
const CHANNEL = 'qlm_groups_sync';
const BIG_DATA_URL = 3000;
const TEXT_WRITE_FAILED = '节点组保存失败：浏览器本地存储不可用';

function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
const arr = (v) => (Array.isArray(v) ? v : []);

function R() { return globalThis.QLMStorageResult; }
function rOk(value, extra) {
  const m = R();
  return m ? m.ok(value, extra) : Object.assign({ ok: true, value, degraded: false, error: null }, extra || null);
}
function rFail(error, extra) {
  const m = R();
  return m ? m.fail(error, extra) : Object.assign({ ok: false, value: null, degraded: !!(extra && extra.degraded), error }, extra || null);
}
function rErr(category, code, message, retryable) {
  const m = R();
  return m ? m.error(category, code, message, retryable) : { category, code, message, retryable: !!retryable };
}
function rFrom(e) {
  const m = R();
  return m ? m.from(e, 'unavailable') : rErr('unavailable', (e && e.name) || 'storage-error', (e && e.message) || String(e), false);
}
function migrations() { return globalThis.QLMStorageMigrations || null; }

// ---- Result form ------------------------------------------------------------------

function createGroupsStore(options) {
  const o = isObj(options) ? options : {};
  const local = o.local;
  const db = o.indexedDb || null;
  const groupsKey = o.groupsKey || GROUPS_KEY;
  const foldersKey = o.groupGroupsKey || FOLDERS_KEY;
  const dbKey = o.indexedKey || DB_KEY;
  const version = o.schemaVersion || 1;
  const mig = () => o.migrations || migrations();
  // The database's copy is older than an acknowledged write and could not be
  // removed: it is not read again in this page.
  let dbStale = false;

  const localValue = (key) => {
    try {
      const r = local.get(key, []);
      return r && r.ok ? r.value : [];
    } catch { return []; }
  };

  async function read() {
    try {
      let source = 'local';
      let doc = null;
      if (db && !dbStale) {
        const r = await db.kvGet(dbKey);
        if (r && r.ok && r.value !== null && r.value !== undefined) { source = 'indexeddb'; doc = r.value; }
      }
      if (!doc) doc = { groups: localValue(groupsKey), groupGroups: localValue(foldersKey) };
      const m = mig().migrateGroups(doc);
      if (!m.ok) {
        return rFail(rErr(m.code === 'unsupported-schema' ? 'unsupported' : 'validation', m.code || 'invalid-groups',
          m.error || '节点组数据格式无效', false));
      }
      if (m.changed && db && !dbStale) { try { await db.kvPut(dbKey, m.value); } catch { /* the next write stores it */ } }
      return rOk(m.value, { source, changed: m.changed });
    } catch (e) {
      return rFail(rFrom(e), { degraded: true });
    }
  }

  // A key that already holds exactly this text is not written again: a
  // large library costs a full local-storage write (and, in the desktop, a
  // file write) for nothing.
  function storeKey(key, value) {
    const text = JSON.stringify(value);
    if (typeof local.rawGet === 'function' && typeof local.rawSet === 'function') {
      const cur = local.rawGet(key, null);
      if (cur && cur.ok && cur.value === text) return true;
      const r = local.rawSet(key, text);
      return !!(r && r.ok);
    }
    const r = local.set(key, value);
    return !!(r && r.ok);
  }

  async function write(groups, groupGroups) {
    try {
      const doc = { schemaVersion: version, groups: arr(groups), groupGroups: arr(groupGroups) };
      let dbOk = false;
      if (db) {
        try { const r = await db.kvPut(dbKey, doc); dbOk = !!(r && r.ok); } catch { dbOk = false; }
        if (dbOk) dbStale = false;
      }
      let keysOk = false;
      try { keysOk = storeKey(groupsKey, doc.groups) && storeKey(foldersKey, doc.groupGroups); } catch { keysOk = false; }
      if (db && !dbOk && keysOk) {
        let removed = false;
        try {
          const r = typeof db.kvDel === 'function' ? await db.kvDel(dbKey) : null;
          removed = !!(r && r.ok);
        } catch { removed = false; }
        if (!removed) dbStale = true;
      }
      if (dbOk || keysOk) {
        return rOk(true, { degraded: !!db && !dbOk && keysOk, source: dbOk ? 'indexeddb' : 'local' });
      }
      return rFail(rErr('unavailable', 'groups-write-failed', TEXT_WRITE_FAILED, false), { degraded: true });
    } catch (e) {
      return rFail(rFrom(e), { degraded: true });
    }
  }

  return { read, write };
}

const QLMStorageGroups = Object.freeze({ create: createGroupsStore });

// ---- the main script's library ------------------------------------------------------

const hooks = {};
function inject(deps) { if (isObj(deps)) Object.assign(hooks, deps); }

function fileStoreOn() {
  const F = globalThis.QLMStorageFile;
  try { return !!(F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled)); } catch { return false; }
}

function keyAccess() {
  const A = globalThis.QLMStorageKeyAccess;
  try { return A && typeof A.create === 'function' ? A.create() : null; } catch { return null; }
}

function appKeyStore() {
  const A = globalThis.QLMStorageKeyAccess;
  try {
    if (A && typeof A.appKeyStoreOf === 'function') return A.appKeyStoreOf(hooks.appKeyStore);
  } catch { /* below */ }
  return hooks.appKeyStore || null;
}

// The Result-form key store; made over the plain one when that is all there is.
function resultStore() {
  const s = appKeyStore();
  if (s && s.result && typeof s.result.get === 'function') return s.result;
  if (!s) return null;
  return {
    get: (k, f) => rOk(s.get(k, f)),
    set: (k, v) => (s.set(k, v) ? rOk(true) : rFail(rErr('unavailable', 'localstorage-unavailable', '浏览器本地存储不可用', false), { degraded: true })),
  };
}

let browserDb = null;
function databaseStore() {
  if (hooks.indexedDb !== undefined) return hooks.indexedDb;
  if (fileStoreOn()) return null;
  if (!browserDb) {
    const I = globalThis.QLMStorageIndexedDB;
    try { browserDb = I && typeof I.create === 'function' ? I.create({ contract: globalThis.QLMStorageContract }) : null; } catch { browserDb = null; }
  }
  return browserDb;
}

// One Result-form store per place (desktop or browser), kept so that its
// memory of a stale database copy lasts for the page.
let made = null;
function library() {
  const db = databaseStore();
  const desktop = fileStoreOn();
  const injected = hooks.appKeyStore || null;
  if (made && made.db === db && made.desktop === desktop && made.injected === injected) return made.store;
  const local = resultStore();
  if (!local) return null;
  const C = globalThis.QLMStorageContract;
  made = {
    db, desktop, injected,
    store: createGroupsStore({
      local, indexedDb: db,
      groupsKey: (C && C.localKeys && C.localKeys.groups) || GROUPS_KEY,
      groupGroupsKey: (C && C.localKeys && C.localKeys.groupGroups) || FOLDERS_KEY,
      indexedKey: (C && C.indexedDb && C.indexedDb.groupsKey) || DB_KEY,
    }),
  };
  return made.store;
}

function valueStore() {
  if (hooks.IDB && typeof hooks.IDB.put === 'function') return hooks.IDB;
  const refs = globalThis.QLMImageRefs;
  try { const s = refs && refs.IDB; if (s && typeof s.put === 'function') return s; } catch { /* none */ }
  return null;
}

const EMPTY = () => ({ schemaVersion: 1, groups: [], groupGroups: [] });

function lsGet(key, fallback) {
  if (typeof hooks.lsGet === 'function') return hooks.lsGet(key, fallback);
  const a = keyAccess();
  return a ? a.lsGet(key, fallback) : fallback;
}
function lsSet(key, value) {
  if (typeof hooks.lsSet === 'function') return hooks.lsSet(key, value);
  const a = keyAccess();
  return a ? a.lsSet(key, value) : false;
}

let channel = null;
function broadcast() {
  try {
    if (typeof hooks.broadcast === 'function') { hooks.broadcast({ at: Date.now() }); return; }
    if (!channel) {
      const C = globalThis.QLMRuntimeChannel;
      channel = C && typeof C.create === 'function' ? C.create(CHANNEL) : null;
    }
    if (channel) channel.post({ at: Date.now() });
  } catch { /* other pages reload on the key change too */ }
}

async function read() {
  const lib = library();
  if (lib) {
    try {
      const r = await lib.read();
      if (r && r.ok && isObj(r.value)) return r.value;
    } catch { /* fall back below */ }
  }
  const M = migrations();
  if (!M) return EMPTY();
  const store = valueStore();
  let stored = null;
  if (store) {
    try { stored = await store.get(DB_KEY); } catch { stored = null; }
    if (typeof stored === 'string') { try { stored = JSON.parse(stored); } catch { stored = null; } }
  }
  let m = stored ? M.migrateGroups(stored) : null;
  if (!m || !m.ok) {
    m = M.migrateGroups({ groups: lsGet(GROUPS_KEY, []), groupGroups: lsGet(FOLDERS_KEY, []) });
    if (m.ok && store) { try { await store.put(DB_KEY, JSON.stringify(m.value)); } catch { /* kept in the keys */ } }
  } else if (m.changed && store) {
    try { await store.put(DB_KEY, JSON.stringify(m.value)); } catch { /* kept in the keys */ }
  }
  return m.ok ? m.value : EMPTY();
}

async function write(groups, groupGroups) {
  const lib = library();
  if (lib) {
    try {
      const r = await lib.write(groups, groupGroups);
      if (r && r.ok) {
        broadcast();
        return { ok: true, degraded: !!r.degraded, source: r.source };
      }
    } catch { /* fall back below */ }
  }
  const doc = { schemaVersion: 1, groups: arr(groups), groupGroups: arr(groupGroups) };
  const store = valueStore();
  let storeOk = false;
  if (store) { try { storeOk = (await store.put(DB_KEY, JSON.stringify(doc))) === true; } catch { storeOk = false; } }
  const keysOk = lsSet(GROUPS_KEY, doc.groups) !== false && lsSet(FOLDERS_KEY, doc.groupGroups) !== false;
  if (store && !storeOk && keysOk) {
    // The value store's older copy would win the next fallback read.
    try { await store.del(DB_KEY); } catch { /* the keys are current */ }
  }
  broadcast();
  const C = globalThis.QLMStorageContract;
  const extra = { degraded: !storeOk && keysOk };
  if (!storeOk && !keysOk) extra.error = TEXT_WRITE_FAILED + '。';
  return C && typeof C.result === 'function' ? C.result(storeOk || keysOk, extra) : Object.assign({ ok: storeOk || keysOk }, extra);
}

// ---- snapshots of saved groups ------------------------------------------------------

function refs() { return globalThis.QLMImageRefs || null; }
function refFn(name) {
  if (typeof hooks[name] === 'function') return hooks[name];
  const r = refs();
  return r && typeof r[name] === 'function' ? r[name].bind(r) : null;
}

const isBig = (v) => typeof v === 'string' && v.startsWith('data:') && v.length > BIG_DATA_URL;

async function prepareGroupSnapshotForStorage(group) {
  if (!isObj(group) || !Array.isArray(group.nodes)) return group;
  const writeRef = refFn('wImgRefWrite');
  const nodes = [];
  for (const n of group.nodes) {
    const data = isObj(n) && isObj(n.data) ? n.data : null;
    if (!data || !(isBig(data.data) || isBig(data.url)) || !writeRef) { nodes.push(n); continue; }
    const next = Object.assign({}, data);
    for (const k of ['data', 'url']) {
      if (!isBig(next[k])) continue;
      try {
        const ref = await writeRef(next[k]);
        if (ref && typeof ref === 'object') next[k] = ref;
      } catch { /* stays inline */ }
    }
    nodes.push(Object.assign({}, n, { data: next }));
  }
  return Object.assign({}, group, { nodes });
}

function isRef(v) {
  if (!isObj(v)) return false;
  const r = refs();
  if (typeof v.__idb === 'string' || typeof v.__cache === 'string') return true;
  try { if (r && typeof r.wIsBlobRef === 'function') return !!r.wIsBlobRef(v); } catch { /* below */ }
  return typeof v.__blob === 'string';
}

async function refDataUrl(v) {
  if (typeof v.__idb === 'string') {
    const store = valueStore();
    if (!store) return '';
    const got = await store.get(v.__idb);
    if (typeof got === 'string') return got.startsWith('data:') ? got : '';
    if (got && typeof got === 'object' && typeof got.size === 'number' && typeof FileReader === 'function') {
      return new Promise((resolve) => {
        const fr = new FileReader();
        fr.onload = () => resolve(typeof fr.result === 'string' ? fr.result : '');
        fr.onerror = () => resolve('');
        fr.readAsDataURL(got);
      });
    }
    return '';
  }
  const resolve = refFn('wImgRefDataUrl');
  return resolve ? resolve(v) : '';
}

async function hydrateGroupSnapshot(group) {
  if (!isObj(group) || !Array.isArray(group.nodes)) return group;
  const nodes = [];
  for (const n of group.nodes) {
    const data = isObj(n) && isObj(n.data) ? n.data : null;
    if (!data || !(isRef(data.data) || isRef(data.url))) { nodes.push(n); continue; }
    const next = Object.assign({}, data);
    for (const k of ['data', 'url']) {
      if (!isRef(next[k])) continue;
      try {
        const url = await refDataUrl(next[k]);
        if (url) next[k] = url;
      } catch { /* keeps the reference */ }
    }
    nodes.push(Object.assign({}, n, { data: next }));
  }
  return Object.assign({}, group, { nodes });
}

async function mapGroupsSeq(list, step) {
  const out = [];
  for (const item of arr(list)) out.push(await step(item));
  return out;
}

const QLMNodeGroups = Object.freeze({
  read, write, prepareGroupSnapshotForStorage, hydrateGroupSnapshot, mapGroupsSeq, inject, channel: CHANNEL,
});

globalThis.QLMStorageGroups = QLMStorageGroups;
globalThis.QLMNodeGroups = QLMNodeGroups;

export { QLMStorageGroups, QLMNodeGroups };
