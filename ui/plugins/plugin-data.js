// Plugin data: each plugin's own small JSON document, kept in the data
// directory's `plugin-data/<id>.json` on the desktop and under the key
// `qlm_plugin_data_<id>` of the page's key-value store in the browser, with a
// size limit per plugin and one queue of operations per plugin id. Also the
// collection and restoration of every plugin's data and image files for
// backups, and the policy for plugin image files (names and byte quotas)
// that the file store applies.
//
// A write answers true only once its text is stored where the next read looks
// first: when the data directory (desktop) or the key-value store (browser)
// refuses it, the write fails and the stored data stays as it was. The
// page's memory serves only where neither store exists.
//
// Publishes: QLMPluginData {create, stripLegacy, collectAll, restoreAll,
//   totalSize, listFiles, readFile, restoreFiles, _bytesOf},
//   QLMPluginFilesPolicy {LIMITS, fileOk, quotaOk}.
// Reads: QLMStorageFile (enabled, pluginData, pluginFiles),
//   QLMStorageKeyAccess (pageStorage), QLMStorageRuntime (settle).

const KEY_PREFIX = 'qlm_plugin_data_';
const LEGACY_KEY = 'qlm_plugin_data_legacy';
const DEFAULT_MAX = 2097152;
const MIN_MAX = 1024;
const MAX_MAX = 16777216;
const FILE_NAME_RE = /^[a-z0-9][a-z0-9_-]{0,63}\.(jpg|jpeg|png|webp)$/i;

const LIMITS = Object.freeze({ FILE_MAX: 8388608, TOTAL_MAX: 67108864 });

const g = globalThis;
const isPlain = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const msgOf = (e) => (e && e.message) || String(e);

// ---- file policy ---------------------------------------------------------------

function fileOk(name) {
  const n = typeof name === 'string' ? name : (name == null ? '' : String(name));
  if (!n || n.length > 72) return false;
  if (n.includes('..') || n.includes('/') || n.includes('\\')) return false;
  for (let i = 0; i < n.length; i++) if (n.charCodeAt(i) < 32) return false;
  return FILE_NAME_RE.test(n);
}

function quotaOk(used, newSize, oldSize, limits) {
  const L = isPlain(limits) ? Object.assign({}, LIMITS, limits) : LIMITS;
  const u = Number(used) > 0 ? Number(used) : 0;
  const n = Number(newSize);
  const o = Number(oldSize) > 0 ? Number(oldSize) : 0;
  if (!(n > 0)) return { ok: false, reason: 'empty' };
  if (n > L.FILE_MAX) return { ok: false, reason: 'file-too-large', limit: L.FILE_MAX };
  if (u - o + n > L.TOTAL_MAX) return { ok: false, reason: 'total-too-large', limit: L.TOTAL_MAX };
  return { ok: true };
}

const QLMPluginFilesPolicy = Object.freeze({ LIMITS, fileOk, quotaOk });

// ---- sizes ----------------------------------------------------------------------

// UTF-8 length of a text without building the bytes.
const NON_ASCII = /[^\u0000-\u007f]/;
function bytesOf(text) {
  const s = String(text == null ? '' : text);
  // Plain ASCII (most plugin data) is one byte a character: the native
  // search finds the first other character, counting goes on from there.
  const first = s.search(NON_ASCII);
  if (first < 0) return s.length;
  let n = first;
  for (let i = first; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) { n += 4; i += 1; } else n += 3;
    } else n += 3;
  }
  return n;
}

function limitOf(options) {
  const raw = isPlain(options) ? Number(options.maxBytes) : NaN;
  if (!Number.isFinite(raw) || raw === 0) return DEFAULT_MAX;
  return Math.min(MAX_MAX, Math.max(MIN_MAX, raw));
}

function tooLarge(size, limit) {
  const e = new Error('插件数据超出上限（' + Math.round(size / 1024) + 'KB > ' + Math.round(limit / 1024) + 'KB）');
  e.code = 'plugin-data-too-large';
  e.size = size;
  e.limit = limit;
  return e;
}

function writeFailed(where, why) {
  const e = new Error('插件数据未能保存（' + where + '）：' + why);
  e.code = 'plugin-data-write-failed';
  return e;
}

// ---- sources ----------------------------------------------------------------------

const memory = new Map(); // id → text, only where no store exists
const seen = new Set();
const queues = new Map(); // id → tail of its operations
// The text a plugin's last operation left stored, kept only while more of
// its operations are queued: overlapping calls then do not read back what
// the previous one just wrote. Explicit back ends are always asked.
const known = new Map();

function fileData() {
  const F = g.QLMStorageFile;
  try {
    if (!F || typeof F.enabled !== 'function' || !F.enabled()) return null;
    return F.pluginData && typeof F.pluginData.read === 'function' ? F.pluginData : null;
  } catch { return null; }
}
function fileFiles() {
  const F = g.QLMStorageFile;
  try {
    if (!F || typeof F.enabled !== 'function' || !F.enabled()) return null;
    return F.pluginFiles && typeof F.pluginFiles.put === 'function' ? F.pluginFiles : null;
  } catch { return null; }
}
function kvStorage() {
  const A = g.QLMStorageKeyAccess;
  try {
    if (A && typeof A.pageStorage === 'function') return A.pageStorage() || null;
  } catch { /* none */ }
  try { return g.localStorage || null; } catch { return null; }
}

// The web view's local storage reaches the disk seconds to minutes after it
// answers: a plugin's data written there is settled (copied into the indexed
// database on disk) before the write answers. A database that does not answer
// holds the write no longer than SETTLE_MAX_MS; the text is stored either way.
const SETTLE_MAX_MS = 15000;
async function settleWebKey(s, key) {
  let web = null;
  try { web = g.localStorage || null; } catch { web = null; }
  const R = g.QLMStorageRuntime;
  if (!web || s !== web || !R || typeof R.settle !== 'function') return;
  let timer = null;
  try {
    await Promise.race([Promise.resolve().then(() => R.settle(key)), new Promise((r) => { timer = setTimeout(r, SETTLE_MAX_MS); })]);
  } catch { /* the text is stored; only its copy is missing */ } finally {
    if (timer) clearTimeout(timer);
  }
}

function kvGet(key) {
  const s = kvStorage();
  if (!s) return null;
  try { return s.getItem(key); } catch { return null; }
}

// A stored value that is not the document's text (a value kept as a JSON
// string by another writer) is turned back into that text.
function kvText(raw) {
  if (typeof raw !== 'string' || raw === '') return null;
  if (raw.charCodeAt(0) === 34) {
    try { const v = JSON.parse(raw); if (typeof v === 'string') return v; } catch { /* the raw text */ }
  }
  return raw;
}

async function readText(id, backend) {
  seen.add(id);
  if (!backend && known.has(id)) return known.get(id);
  if (backend) {
    try { const t = await backend.read(id); if (t != null) return typeof t === 'string' ? t : JSON.stringify(t); } catch { /* counts as nothing */ }
  } else {
    const F = fileData();
    if (F) {
      try { const t = await F.read(id); if (t != null) return String(t); } catch { /* counts as nothing */ }
    }
  }
  const k = kvText(kvGet(KEY_PREFIX + id));
  if (k != null) return k;
  return memory.has(id) ? memory.get(id) : null;
}

async function writeText(id, text, backend) {
  seen.add(id);
  if (backend) {
    await backend.write(id, text);
    return true;
  }
  known.delete(id);
  const F = fileData();
  if (F) {
    try { await F.write(id, text); } catch (e) { throw writeFailed('资料目录', msgOf(e)); }
  } else {
    const s = kvStorage();
    if (s) {
      try { s.setItem(KEY_PREFIX + id, text); } catch (e) { throw writeFailed('浏览器存储', msgOf(e)); }
      if (s.getItem(KEY_PREFIX + id) !== text) throw writeFailed('浏览器存储', '写入未生效');
      await settleWebKey(s, KEY_PREFIX + id);
    } else memory.set(id, text);
  }
  if ((pending.get(id) || 0) > 1) known.set(id, text);
  return true;
}

async function removeText(id, backend) {
  known.delete(id);
  if (backend) {
    try { await backend.remove(id); } catch { /* ignored */ }
  } else {
    const F = fileData();
    if (F) { try { await F.remove(id); } catch { /* ignored */ } }
  }
  const s = kvStorage();
  if (s) {
    let had = false;
    try { had = s.getItem(KEY_PREFIX + id) !== null; s.removeItem(KEY_PREFIX + id); } catch { /* ignored */ }
    if (had) await settleWebKey(s, KEY_PREFIX + id);
  }
  memory.delete(id);
  return true;
}

// ---- legacy record -------------------------------------------------------------------

function readLegacy() {
  const raw = kvGet(LEGACY_KEY);
  if (!raw) return {};
  try { const v = JSON.parse(raw); return isPlain(v) ? v : {}; } catch { return {}; }
}
function writeLegacy(rec) {
  const s = kvStorage();
  if (!s) return false;
  try { s.setItem(LEGACY_KEY, JSON.stringify(rec)); return true; } catch { return false; }
}

// ---- per-plugin queue -----------------------------------------------------------------

const pending = new Map(); // id → operations queued and not yet settled
// Writes that found more operations of their plugin waiting behind them:
// their text is stored once, by the last of them, and each caller hears
// the outcome of that one write (id → {text, waiters}).
const batches = new Map();

async function flushBatch(id) {
  const b = batches.get(id);
  if (!b) return;
  batches.delete(id);
  try {
    await writeText(id, b.text, null);
  } catch (e) {
    known.delete(id);
    for (const w of b.waiters) w.reject(e);
    return;
  }
  for (const w of b.waiters) w.resolve(true);
}

// Runs fn after every earlier operation of the plugin has settled. Only the
// plugin's own writes may join a batch (`batching`); anything else stores
// the waiting batch first, so it sees (and never reorders) what is on disk.
function enqueue(id, fn, batching) {
  pending.set(id, (pending.get(id) || 0) + 1);
  // Settling happens before the caller hears of it, so a call made after
  // that never sees the remembered text.
  const settle = () => {
    const n = (pending.get(id) || 1) - 1;
    if (n > 0) pending.set(id, n);
    else { pending.delete(id); known.delete(id); }
  };
  const step = async () => {
    try {
      if (!batching) await flushBatch(id);
      return await fn();
    } finally {
      if ((pending.get(id) || 0) <= 1) await flushBatch(id);
      settle();
    }
  };
  const prev = queues.get(id) || Promise.resolve();
  const run = prev.then(step, step);
  const tail = run.then(() => {}, () => {});
  queues.set(id, tail);
  tail.then(() => { if (queues.get(id) === tail) queues.delete(id); });
  return run;
}

function parseData(text) {
  try {
    const v = JSON.parse(text);
    return v === null || v === undefined ? {} : v;
  } catch { return {}; }
}

async function load(id, backend) {
  const text = await readText(id, backend);
  if (text != null && text !== '') return parseData(text);
  const legacy = readLegacy();
  if (isPlain(legacy[id])) {
    const value = legacy[id];
    try {
      await writeText(id, JSON.stringify(value), backend);
      delete legacy[id];
      writeLegacy(legacy);
    } catch { /* stays in the legacy record until a write succeeds */ }
    return value;
  }
  return {};
}

// ---- the store of one plugin ---------------------------------------------------------------

function create(id, options) {
  const pid = String(id == null ? '' : id);
  const opts = isPlain(options) ? options : {};
  const backend = isPlain(opts.backend) && typeof opts.backend.read === 'function'
    && typeof opts.backend.write === 'function' && typeof opts.backend.remove === 'function' ? opts.backend : null;
  const limit = limitOf(opts);
  const sv = Number(opts.schemaVersion);
  const schemaVersion = Number.isFinite(sv) && sv !== 0 ? sv : 1;

  // → true once stored, or {later}: a promise of the batch write that will
  // store it (more operations of this plugin are waiting).
  async function store(value) {
    const text = JSON.stringify(value === null || value === undefined ? {} : value);
    const size = bytesOf(text);
    if (size > limit) throw tooLarge(size, limit);
    if (!backend && (pending.get(pid) || 0) > 1) {
      let b = batches.get(pid);
      if (!b) { b = { text, waiters: [] }; batches.set(pid, b); }
      b.text = text;
      known.set(pid, text);
      return { later: new Promise((resolve, reject) => { b.waiters.push({ resolve, reject }); }) };
    }
    const b = batches.get(pid);
    batches.delete(pid);
    try {
      await writeText(pid, text, backend);
    } catch (e) {
      if (b) { known.delete(pid); for (const w of b.waiters) w.reject(e); }
      throw e;
    }
    if (b) for (const w of b.waiters) w.resolve(true);
    return true;
  }
  const stored = (r, value) => (r && r.later ? r.later.then(() => value) : value);

  return Object.freeze({
    id: pid,
    schemaVersion,
    maxBytes: limit,
    read: () => enqueue(pid, () => load(pid, backend)),
    write: (value) => enqueue(pid, () => store(value), true).then((r) => stored(r, true)),
    patch: (p) => enqueue(pid, async () => {
      const old = await load(pid, backend);
      const next = typeof p === 'function' ? p(old) : Object.assign({}, isPlain(old) ? old : {}, isPlain(p) ? p : {});
      return { r: await store(next), next };
    }, true).then(({ r, next }) => stored(r, next)),
    remove: () => enqueue(pid, () => removeText(pid, backend)),
    size: () => enqueue(pid, async () => {
      const t = await readText(pid, backend);
      return t ? bytesOf(t) : 0;
    }),
  });
}

// ---- start-up move of host-state data ------------------------------------------------------

function stripLegacy() {
  const s = kvStorage();
  if (!s) return 0;
  let state;
  try { state = JSON.parse(s.getItem('qlm_plugins') || 'null'); } catch { state = null; }
  if (!isPlain(state)) return 0;
  const legacy = readLegacy();
  let count = 0;
  const now = Date.now();
  for (const [id, entry] of Object.entries(state)) {
    if (!isPlain(entry) || !isPlain(entry.data)) continue;
    if (Object.keys(entry.data).length) { legacy[id] = entry.data; count += 1; }
    delete entry.data;
    entry.migratedAt = now;
  }
  if (count) writeLegacy(legacy);
  try { s.setItem('qlm_plugins', JSON.stringify(state)); } catch { /* kept as it was */ }
  return count;
}

// ---- backups ----------------------------------------------------------------------------

function kvIds() {
  const s = kvStorage();
  const out = [];
  if (!s) return out;
  try {
    const n = Number(s.length) || 0;
    for (let i = 0; i < n; i++) {
      const k = s.key(i);
      if (typeof k === 'string' && k.startsWith(KEY_PREFIX) && k !== LEGACY_KEY) out.push(k.slice(KEY_PREFIX.length));
    }
  } catch { /* what was read */ }
  return out;
}

// Every plugin that has data, as {id, data}. Data still waiting in the
// legacy record travels as that plugin's data (nothing is moved here).
async function collectAll() {
  const ids = [];
  const add = (id) => { const s = String(id == null ? '' : id); if (s && !ids.includes(s)) ids.push(s); };
  const F = fileData();
  if (F && typeof F.list === 'function') {
    try { for (const r of (await F.list()) || []) add(r && r.id); } catch { /* none from files */ }
  }
  for (const id of memory.keys()) add(id);
  for (const id of seen) add(id);
  for (const id of kvIds()) add(id);
  const legacy = readLegacy();
  for (const id of Object.keys(legacy)) add(id);
  const out = [];
  for (const id of ids) {
    const text = await enqueue(id, () => readText(id, null));
    if (text != null && text !== '') {
      try { out.push({ id, data: JSON.parse(text) }); } catch { /* unparsable: skipped */ }
    } else if (isPlain(legacy[id])) out.push({ id, data: legacy[id] });
  }
  return out;
}

async function restoreAll(records) {
  if (!Array.isArray(records)) return 0;
  let n = 0;
  for (const r of records) {
    if (!r || r.id == null || r.id === '') continue;
    const id = String(r.id);
    const text = JSON.stringify(r.data === null || r.data === undefined ? {} : r.data);
    try { await enqueue(id, () => writeText(id, text, null)); n += 1; } catch { /* not counted */ }
  }
  return n;
}

async function totalSize() {
  let bytes = 0;
  const all = await collectAll();
  for (const r of all) bytes += bytesOf(JSON.stringify(r.data));
  return { bytes, count: all.length };
}

async function listFiles() {
  const P = fileFiles();
  if (!P || typeof P.listAll !== 'function') return [];
  try {
    const out = [];
    for (const p of (await P.listAll()) || []) {
      for (const f of (p && p.files) || []) out.push({ id: p.id, name: f.name, size: f.size });
    }
    return out;
  } catch { return []; }
}

async function readFile(id, name) {
  const P = fileFiles();
  if (!P || typeof P.readBytes !== 'function') return null;
  try { return (await P.readBytes(id, name)) || null; } catch { return null; }
}

async function restoreFiles(files) {
  const P = fileFiles();
  if (!P || !Array.isArray(files)) return 0;
  let n = 0;
  for (const f of files) {
    if (!f || !f.id || !f.name || !f.data) continue;
    try { const r = await P.put(f.id, f.name, f.data); if (r && r.ok) n += 1; } catch { /* not counted */ }
  }
  return n;
}

const QLMPluginData = Object.freeze({
  create, stripLegacy, collectAll, restoreAll, totalSize, listFiles, readFile, restoreFiles, _bytesOf: bytesOf,
});

g.QLMPluginData = QLMPluginData;
g.QLMPluginFilesPolicy = QLMPluginFilesPolicy;
export { QLMPluginData, QLMPluginFilesPolicy };
