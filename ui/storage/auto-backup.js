// Automatic snapshots of the browser edition: up to seven copies of the
// application's "qlm_" keys kept in the indexed database's "kv" store, one
// taken at most once a day, restored on request. The desktop keeps its data
// in the data directory and takes no automatic snapshot.
//
// Publishes: QLMStorageAutoBackup {create, scheduleAuto, snapshotName,
//   MAX_KEEP, MIN_INTERVAL_MS, MAX_SNAPSHOT_BYTES}.
// Reads: QLMStorageLocal, QLMStorageIndexedDB, QLMStorageContract,
//   QLMStorageFile (at call time).
//
// Saves run one after another, so two saves never overwrite each other's
// index; a restore writes every key or, when one write fails, puts every key
// back as it was: a half-restored store would mix boards and an index from
// two different days.

const PREFIX = 'autobackup:';
const INDEX = PREFIX + 'index';
// Summaries of the indexed snapshots, so that listing reads one small value
// instead of every snapshot (each up to 16 MiB).
const META = PREFIX + 'meta';
const MAX_KEEP = 7;
const MIN_INTERVAL_MS = 86400000;
const MAX_SNAPSHOT_BYTES = 16777216;
const AUTO_DELAY_MS = 30000;
const SKIP_PREFIX = 'qlm_ws_bak_';
const SKIP_KEY = 'qlm_web_workspaces_legacy';
const BOARD_PREFIX = 'qlm_ws_';
const INDEX_KEY = 'qlm_web_workspaces';

const TEXT_NO_IDB = 'indexedDB 不可用';
const TEXT_NO_STORE = 'localStorage 不可用';
const TEXT_WRITE_FAILED = '写入备份失败';
const TEXT_MISSING = '备份不存在或已损坏';
const TEXT_ROLLED_BACK = '恢复失败，已还原到恢复前的状态';
const TEXT_NOT_ROLLED_BACK = (keys) => '恢复失败，且有 ' + keys.length + ' 个键未能还原到恢复前的状态：'
  + keys.slice(0, 3).join(', ') + (keys.length > 3 ? '…' : '');

function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }

// Length of JSON.stringify(text), counted without writing the text out:
// the engine writes JSON text of long strings slowly, and the size check
// needs only the length.
function jsonStringLength(text) {
  const s = String(text);
  let n = s.length + 2;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x20) n += c === 8 || c === 9 || c === 10 || c === 12 || c === 13 ? 1 : 5;
    else if (c === 0x22 || c === 0x5c) n += 1;
    else if (c >= 0xd800 && c <= 0xdfff) {
      const d = c <= 0xdbff && i + 1 < s.length ? s.charCodeAt(i + 1) : 0;
      if (d >= 0xdc00 && d <= 0xdfff) i += 1;
      else n += 5; // a lone surrogate is written as \uXXXX
    }
  }
  return n;
}

// Length of JSON.stringify(keys) for an object of texts.
function keysTextLength(keys) {
  let n = 2;
  let first = true;
  for (const k of Object.keys(keys)) {
    n += (first ? 0 : 1) + jsonStringLength(k) + 1 + jsonStringLength(keys[k]);
    first = false;
  }
  return n;
}

function snapshotName(at) {
  return new Date(at).toISOString().replace(/[:.]/g, '-');
}

// "2026-12-12T16-45-01-123Z" → epoch ms, or NaN.
function timeOfName(name) {
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2})-(\d{2})-(\d{2})-(\d{3})Z$/.exec(String(name));
  if (!m) return NaN;
  return Date.parse(m[1] + 'T' + m[2] + ':' + m[3] + ':' + m[4] + '.' + m[5] + 'Z');
}

function defaultStore() {
  const L = globalThis.QLMStorageLocal;
  try { return L && typeof L.getStore === 'function' ? L.getStore() : null; } catch { return null; }
}

function defaultIdb() {
  const I = globalThis.QLMStorageIndexedDB;
  try { return I && typeof I.create === 'function' ? I.create({ contract: globalThis.QLMStorageContract }) : null; } catch { return null; }
}

// Both value-store forms: a Result ({ok, value}) or a plain answer.
function okOf(r) { return isObj(r) && 'ok' in r ? r.ok === true : r === true; }
function valueOf(r) {
  if (isObj(r) && 'ok' in r && ('value' in r || 'error' in r)) return r.ok ? r.value : null;
  return r === undefined ? null : r;
}

function create(opts) {
  const o = isObj(opts) ? opts : {};
  const version = o.version == null ? '' : String(o.version);
  const getStore = typeof o.getStore === 'function' ? o.getStore : defaultStore;
  const getIdb = typeof o.getIdb === 'function' ? o.getIdb : (() => {
    let made = null;
    return () => { if (!made) made = defaultIdb(); return made; };
  })();
  const now = typeof o.now === 'function' ? o.now : Date.now;
  let chain = Promise.resolve();
  const serial = (fn) => {
    const run = chain.then(fn, fn);
    chain = run.catch(() => {});
    return run;
  };

  const store = () => { try { return getStore() || null; } catch { return null; } };
  const idb = () => { try { return getIdb() || null; } catch { return null; } };

  function storeKeys(s) {
    if (typeof s.keys === 'function') return s.keys();
    const out = [];
    for (let i = 0; i < s.length; i++) out.push(s.key(i));
    return out;
  }

  function collect() {
    const s = store();
    if (!s) return null;
    const keys = {};
    for (const k of storeKeys(s) || []) {
      if (typeof k !== 'string' || !k.startsWith('qlm_') || k.startsWith(SKIP_PREFIX) || k === SKIP_KEY) continue;
      const v = typeof s.rawGet === 'function' ? s.rawGet(k, null) : s.getItem(k);
      if (v !== null && v !== undefined) keys[k] = String(v);
    }
    return keys;
  }

  async function readIndex(db) {
    try {
      const v = valueOf(await db.kvGet(INDEX));
      return Array.isArray(v) ? v.filter((n) => typeof n === 'string') : [];
    } catch { return []; }
  }

  async function read(name) {
    const db = idb();
    if (!db) return null;
    try {
      const v = valueOf(await db.kvGet(PREFIX + name));
      return isObj(v) ? v : null;
    } catch { return null; }
  }

  async function readMeta(db) {
    try {
      const v = valueOf(await db.kvGet(META));
      return isObj(v) ? v : {};
    } catch { return {}; }
  }

  async function list() {
    const db = idb();
    if (!db) return [];
    const names = await readIndex(db);
    const meta = await readMeta(db);
    const out = [];
    for (const name of names.slice().reverse()) {
      const m = meta[name];
      if (isObj(m) && typeof m.at === 'number') {
        out.push({ name, at: m.at, keyCount: Number(m.keyCount) || 0, bytes: Number(m.bytes) || 0 });
        continue;
      }
      const snap = await read(name);
      if (!snap) continue;
      out.push({ name, at: Number(snap.at) || 0, keyCount: isObj(snap.keys) ? Object.keys(snap.keys).length : 0, bytes: Number(snap.bytes) || 0 });
    }
    return out;
  }

  async function del(db, key) {
    try {
      if (typeof db.kvDel === 'function') await db.kvDel(key);
      else await db.kvPut(key, null);
    } catch { /* a leftover snapshot is dropped at the next rotation */ }
  }

  function saveNow(reason, asked) {
    return (async () => {
      const db = idb();
      if (!db) return { ok: false, error: TEXT_NO_IDB };
      const keys = collect();
      if (!keys) return { ok: false, error: TEXT_NO_STORE };
      const known = await readIndex(db);
      // Two saves within one millisecond would share a name: the later one
      // takes the next free millisecond.
      let at = asked;
      while (known.includes(snapshotName(at))) at += 1;
      const bytes = keysTextLength(keys);
      if (bytes > MAX_SNAPSHOT_BYTES) {
        return { ok: false, error: '快照 ' + Math.round(bytes / 1048576) + 'MB 超过护栏 ' + Math.round(MAX_SNAPSHOT_BYTES / 1048576) + 'MB（疑似异常数据），本次跳过' };
      }
      const name = snapshotName(at);
      const snap = { at, reason: reason ? String(reason) : 'auto', version, keys, bytes };
      let put;
      try { put = await db.kvPut(PREFIX + name, snap); } catch { put = false; }
      if (!okOf(put)) return { ok: false, error: TEXT_WRITE_FAILED };
      const names = known.filter((n) => n !== name);
      names.push(name);
      names.sort();
      const keep = names.slice(-MAX_KEEP);
      const dropped = names.slice(0, names.length - keep.length);
      let stored;
      try { stored = await db.kvPut(INDEX, keep); } catch { stored = false; }
      if (!okOf(stored)) {
        // A snapshot the index does not name is never listed nor rotated
        // out: take it back and say the save failed.
        await del(db, PREFIX + name);
        return { ok: false, error: TEXT_WRITE_FAILED };
      }
      for (const n of dropped) await del(db, PREFIX + n);
      const keyCount = Object.keys(keys).length;
      const meta = await readMeta(db);
      const next = {};
      for (const n of keep) if (isObj(meta[n])) next[n] = meta[n];
      next[name] = { at, keyCount, bytes };
      try { await db.kvPut(META, next); } catch { /* listing reads the snapshots instead */ }
      return { ok: true, name, at, keyCount, bytes };
    })().catch(() => ({ ok: false, error: TEXT_WRITE_FAILED }));
  }

  function save(reason) {
    const asked = now();
    return serial(() => saveNow(reason, asked));
  }

  async function due() {
    const db = idb();
    if (!db) return true;
    const names = await readIndex(db);
    if (!names.length) return true;
    const last = names[names.length - 1];
    let at = timeOfName(last);
    if (!Number.isFinite(at)) {
      const snap = await read(last);
      at = snap ? Number(snap.at) : NaN;
    }
    if (!Number.isFinite(at)) return true;
    return now() - at >= MIN_INTERVAL_MS;
  }

  function writeKey(s, key, text) {
    try {
      if (text === null) return typeof s.remove === 'function' ? s.remove(key) !== false : (s.removeItem(key), true);
      return typeof s.rawSet === 'function' ? s.rawSet(key, text) === true : (s.setItem(key, text), true);
    } catch { return false; }
  }

  // Puts every key back to its text before the restore. A write refused
  // for want of space may pass once the others gave theirs back, so the
  // refused ones are tried once more at the end; answers the keys that
  // still could not be put back.
  function rollBack(s, before) {
    const again = [];
    for (const [key, old] of before) if (!writeKey(s, key, old)) again.push(key);
    return again.filter((key) => !writeKey(s, key, before.get(key)));
  }

  function restoreNow(name) {
    return (async () => {
      const snap = await read(name);
      if (!snap || !isObj(snap.keys)) return { ok: false, error: TEXT_MISSING };
      const s = store();
      if (!s) return { ok: false, error: TEXT_NO_STORE };
      const all = Object.keys(snap.keys);
      // Boards first and the board index last: whatever a reader sees in
      // between, the index never names a board that is not there yet.
      const order = [
        ...all.filter((k) => k.startsWith(BOARD_PREFIX)),
        ...all.filter((k) => !k.startsWith(BOARD_PREFIX) && k !== INDEX_KEY),
        ...all.filter((k) => k === INDEX_KEY),
      ];
      const before = new Map();
      for (const k of order) {
        let old = null;
        try { old = typeof s.rawGet === 'function' ? s.rawGet(k, null) : s.getItem(k); } catch { old = null; }
        before.set(k, old === undefined ? null : old);
      }
      let written = 0;
      for (const k of order) {
        if (writeKey(s, k, String(snap.keys[k]))) { written += 1; continue; }
        const left = rollBack(s, before);
        const answer = { ok: false, written: 0, failed: 1, at: Number(snap.at) || 0, error: TEXT_ROLLED_BACK };
        if (left.length) {
          // Saying the store is as it was would be untrue: name what is not.
          answer.error = TEXT_NOT_ROLLED_BACK(left);
          answer.unrestored = left;
        }
        return answer;
      }
      return { ok: true, written, failed: 0, at: Number(snap.at) || 0 };
    })();
  }

  function restore(name) { return serial(() => restoreNow(name)); }

  return { collect, list, save, due, read, restore, MAX_KEEP, MIN_INTERVAL_MS, MAX_SNAPSHOT_BYTES };
}

function fileStoreOn() {
  const F = globalThis.QLMStorageFile;
  try { return !!(F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled)); } catch { return false; }
}

// The main screen's daily snapshot: 30 s after it starts, refresh the list
// and, when one is due, save one with reason "auto" and refresh again. Does
// nothing in the desktop. Answers a function that cancels it.
function scheduleAuto(backup, opts) {
  const o = isObj(opts) ? opts : {};
  const desktop = typeof o.desktop === 'boolean' ? o.desktop : fileStoreOn();
  if (desktop || !backup) return () => {};
  const onList = typeof o.onList === 'function' ? o.onList : () => {};
  const delay = typeof o.delayMs === 'number' ? o.delayMs : AUTO_DELAY_MS;
  let cancelled = false;
  const timer = setTimeout(async () => {
    try {
      onList(await backup.list());
      if (cancelled || !(await backup.due())) return;
      const r = await backup.save('auto');
      if (typeof o.onSaved === 'function') o.onSaved(r);
      if (!cancelled) onList(await backup.list());
    } catch { /* a missed snapshot is taken at the next start */ }
  }, delay);
  return () => { cancelled = true; clearTimeout(timer); };
}

const QLMStorageAutoBackup = Object.freeze({ create, scheduleAuto, snapshotName, MAX_KEEP, MIN_INTERVAL_MS, MAX_SNAPSHOT_BYTES });

globalThis.QLMStorageAutoBackup = QLMStorageAutoBackup;

export { QLMStorageAutoBackup };
