// The gallery index: GalleryEntry records under "qlm_web_outputs", with
// retention, and every rewrite under the exclusive lock "qlm_outputs_rw" so
// that windows sharing the storage never interleave index rewrites.
// Global: QLMStorageOutputs {create, isGalleryName, storedKeysOf, withLock}.
//
// Stored image keys are derived only from well-formed gallery names
// ("gen_<digits>_<digits>.<ext>"): "out_" + name and "out_orig_" + name. A
// crafted or damaged index can therefore never make the gallery delete other
// stored keys.

export const LOCK_NAME = 'qlm_outputs_rw';
const DAY_MS = 86400000;
const NAME_RE = /^gen_\d+_\d+\.[A-Za-z0-9]{1,8}$/;

export function isGalleryName(name) { return typeof name === 'string' && NAME_RE.test(name); }

// The stored keys an entry may own: only the two derived from a valid name.
export function storedKeysOf(entry) {
  const name = entry && entry.name;
  if (!isGalleryName(name)) return [];
  const keys = ['out_' + name, 'out_orig_' + name];
  return keys;
}
// The display-copy key of an entry, when it is the one its name allows.
function ownIdbKey(entry) {
  return entry && isGalleryName(entry.name) && entry.idb === 'out_' + entry.name ? entry.idb : '';
}

function R() {
  const S = globalThis.QLMStorageResult;
  if (S && typeof S.ok === 'function') return S;
  return {
    ok: (value, extra) => Object.assign({ ok: true, value, degraded: false, error: null }, extra || null),
    fail: (err, extra) => Object.assign({ ok: false, value: null, degraded: !!(extra && extra.degraded), error: err && err.category ? err : { category: 'unknown', code: 'unknown', message: String((err && err.message) || err || '操作失败'), retryable: false } }, extra || null),
  };
}
function err(category, code, message, retryable = false) { return { category, code, message, retryable }; }

export function newGalleryName(now = Date.now()) {
  return 'gen_' + now + '_' + Math.floor(Math.random() * 1000000) + '.png';
}

// Without web locks the rewrites of this page still run one at a time, so two
// patches of one archive never overwrite each other.
let localChain = Promise.resolve();
export async function withLock(fn) {
  const locks = globalThis.navigator && globalThis.navigator.locks;
  if (locks && typeof locks.request === 'function') return locks.request(LOCK_NAME, { mode: 'exclusive' }, fn);
  const run = localChain.then(() => fn());
  localChain = run.then(() => {}, () => {});
  return run;
}

// In the browser, pages of the origin may run in other processes: another
// page's index write reaches local storage here a moment after it released
// the lock. A rewrite under the lock first waits until the newest settled
// write shows here, and settles its own before the lock goes to the next
// page (the desktop's file store has one copy; nothing to wait for there).
const SETTLE_MAX_MS = 15000;
function browserRuntime() {
  const F = globalThis.QLMStorageFile;
  try { if (F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled)) return null; } catch { return null; }
  const S = globalThis.QLMStorageRuntime;
  return S && typeof S.catchUp === 'function' && typeof S.settle === 'function' ? S : null;
}
async function catchUpWith(key) {
  const S = browserRuntime();
  if (!S) return;
  try { await S.catchUp(key); } catch (e) { swallow(e); }
}
async function settleOwn(key) {
  const S = browserRuntime();
  if (!S) return;
  let timer = null;
  try {
    await Promise.race([
      Promise.resolve().then(() => S.settle(key)),
      new Promise((resolve) => { timer = setTimeout(resolve, SETTLE_MAX_MS); }),
    ]);
  } catch (e) { swallow(e); } finally { if (timer) clearTimeout(timer); }
}

function swallow(e) {
  try { const s = globalThis.QLMMetricsSwallow; if (typeof s === 'function') s('save', e); } catch { /* ignore */ }
}

export function applyAge(entries, retention, now) {
  const maxDays = Number(retention && retention.maxDays) || 0;
  if (maxDays <= 0) return entries.slice();
  return entries.filter((e) => now - (Number(e && e.mtime) || 0) <= maxDays * DAY_MS);
}

export function create(settings = {}) {
  const local = settings.local;
  const idb = settings.indexedDb;
  const key = settings.key || 'qlm_web_outputs';
  const prefix = settings.prefix || 'out_';
  const limit = Number(settings.limit) > 0 ? Number(settings.limit) : 10000;
  const hydrate = typeof settings.hydrate === 'function' ? settings.hydrate : null;
  const res = R();

  async function readIndex() {
    const r = await local.get(key, []);
    if (!r || r.ok === false) return r || res.fail(err('unavailable', 'read-failed', '读取图库索引失败', true));
    return res.ok(Array.isArray(r.value) ? r.value.filter((e) => e && typeof e === 'object') : []);
  }
  async function writeIndex(list) {
    const r = await local.set(key, list);
    if (r && r.ok === false) return r;
    await settleOwn(key);
    return res.ok(true);
  }
  // withLock for this index: what another page wrote last is read
  const locked = (fn) => withLock(async () => { await catchUpWith(key); return fn(); });
  async function delKey(k) {
    try {
      const r = idb && (await idb.del(k));
      if (r && r.ok === false) swallow(r.error);
    } catch (e) { swallow(e); }
  }

  async function add(entries, options = {}) {
    return locked(async () => {
      const cur = await readIndex();
      if (!cur.ok) return cur;
      const now = options.now != null ? Number(options.now) : Date.now();
      const list = cur.value.slice();
      const added = [];
      for (const e of Array.isArray(entries) ? entries : []) {
        if (!e || !e.url) continue;
        const entry = {
          name: e.name || newGalleryName(now), url: e.url, size: e.size || 0, mtime: e.mtime != null ? e.mtime : now,
          w: e.width || e.w || 0, h: e.height || e.h || 0, label: e.label || '',
        };
        list.push(entry);
        added.push(entry.name);
      }
      let kept = applyAge(list, options.retention, now).sort((a, b) => (Number(a.mtime) || 0) - (Number(b.mtime) || 0));
      const maxFiles = Number(options.retention && options.retention.maxFiles) || 0;
      if (maxFiles > 0 && kept.length > maxFiles) kept = kept.slice(kept.length - maxFiles);
      const keptSet = new Set(kept);
      const dropped = list.filter((e) => !keptSet.has(e));
      const w = await writeIndex(kept);
      if (!w.ok) return w;
      for (const e of dropped) { const k = ownIdbKey(e); if (k) await delKey(k); }
      const names = new Set(kept.map((e) => e.name));
      return res.ok(added.filter((n) => names.has(n)), { meta: { removed: dropped.length, droppedNames: dropped.map((e) => e.name) } });
    });
  }

  async function remove(names) {
    return locked(async () => {
      const cur = await readIndex();
      if (!cur.ok) return cur;
      const drop = new Set(Array.isArray(names) ? names : []);
      const removed = cur.value.filter((e) => drop.has(e.name));
      const w = await writeIndex(cur.value.filter((e) => !drop.has(e.name)));
      if (!w.ok) return w;
      for (const e of removed) { const k = ownIdbKey(e); if (k) await delKey(k); }
      return res.ok(true, { meta: { removed: removed.length } });
    });
  }

  async function clear() {
    return locked(async () => {
      const w = await writeIndex([]);
      if (!w.ok) return w;
      try {
        const r = idb && (await idb.keys());
        const keys = r && r.ok !== false ? (Array.isArray(r.value) ? r.value : (Array.isArray(r) ? r : [])) : [];
        for (const k of keys) if (typeof k === 'string' && k.startsWith(prefix)) await delKey(k);
      } catch (e) { swallow(e); }
      return res.ok(true);
    });
  }

  async function mutate(fn) {
    return locked(async () => {
      const cur = await readIndex();
      if (!cur.ok) return cur;
      let next;
      try { next = fn(cur.value.map((e) => ({ ...e }))); } catch (e) {
        return res.fail(err('unknown', 'mutate-threw', String((e && e.message) || e), false));
      }
      if (next === null || next === undefined) return res.ok(false, { meta: { changed: false } });
      if (!Array.isArray(next)) return res.fail(err('validation', 'mutate-must-return-array', 'mutate 必须返回数组或 null', false));
      const w = await writeIndex(next);
      if (!w.ok) return w;
      return res.ok(true, { meta: { changed: true, count: next.length } });
    });
  }

  async function list(options = {}) {
    try {
      const cur = await readIndex();
      if (!cur.ok) return cur;
      const now = options.now != null ? Number(options.now) : Date.now();
      const retention = options.retention || {};
      let files = applyAge(cur.value, retention, now).sort((a, b) => (Number(b.mtime) || 0) - (Number(a.mtime) || 0));
      const maxFiles = Number(retention.maxFiles) || 0;
      files = files.slice(0, maxFiles > 0 ? maxFiles : limit);
      if (options.metaOnly) return res.ok({ files, retention, metaOnly: true });
      const n = Number(options.limit) > 0 ? Math.min(Number(options.limit), files.length) : files.length;
      const head = files.slice(0, n).map((e) => ({ ...e }));
      if (hydrate) {
        const h = await hydrate(head);
        const items = (h && Array.isArray(h.items)) ? h.items : [];
        head.forEach((e, i) => { if (items[i] && items[i].data !== undefined) e.data = items[i].data; });
      } else if (idb) {
        for (const e of head) {
          if (!e.idb) continue;
          const r = await idb.get(e.idb);
          const v = r && typeof r === 'object' && 'ok' in r ? (r.ok ? r.value : undefined) : r;
          if (v != null) e.data = v;
        }
      }
      return res.ok({ files: head.concat(files.slice(n)), retention });
    } catch (e) {
      return res.fail(err('unavailable', 'list-failed', String((e && e.message) || e), true), { degraded: true, meta: { degraded: true } });
    }
  }

  return { add, remove, clear, mutate, list, key, prefix, limit };
}

export const QLMStorageOutputs = { create, isGalleryName, storedKeysOf, newGalleryName, withLock, applyAge, LOCK_NAME };
globalThis.QLMStorageOutputs = QLMStorageOutputs;
