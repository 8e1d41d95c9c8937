// Upkeep of the desktop file store's data directory: one-time conversions of
// data written by earlier versions (each remembered by a marker file so that
// it runs once per directory), the rebuild of a missing gallery index, moving
// unreferenced image files into trash, emptying trash after 30 days and
// keeping the thumbnail folder within a budget.
//
// Publishes: QLMStorageFileUpkeep {renameBoardFiles, recoverFromBrowser,
//   deferred, rebuildGallery, moveFlatImages, gcImages, rotateTrash,
//   pruneThumbs, cleanupLegacy, maintain}; every member takes the file
//   store's internals first (QLMStorageFile publishes the last five as its
//   own members).
// Reads: QLMStorageFileCodec, QLMStorageIndexedDB, QLMStorageContract.
//
// Rules every step keeps:
// - no step stops the store: failures are swallowed, logged to _boot.log and
//   answered as 0 (or a failure record); a step that fails before its end
//   writes no marker and runs again at the next start;
// - nothing the asset table names is ever deleted or moved, whatever folder
//   it lies in, and nothing a board names (a blob key, or a content-named
//   file name in its text);
// - a rename never replaces an existing file.

const BOARD_PREFIX = 'qlm_ws_';
const BAK_PREFIX = 'qlm_ws_bak_';
const BOARD_NAME_RE = /^[A-Za-z0-9_-]{1,128}$/;
const JOURNAL_EXT = '.journal';
const GALLERY_KEY = 'qlm_web_outputs';
const IMAGE_SUBS = ['canvas', 'gallery', 'thumbs', 'legacy'];
const SMALL_THUMB_BYTES = 98304;
const DAY_MS = 86400000;
const TRASH_DAYS = 30;
const TRASH_DEPTH = 3;
const LEGACY_DAYS = 7;
const STAT_CONCURRENCY = 16;
const BLOB_RE = /"__blob"\s*:\s*"([^"\\]+)"/g;
const HEX_NAME_RE = /[0-9a-f]{8,32}\.(?:png|jpe?g|webp|gif)/g;
const TAG = '[qlm][file-store]';

const MARKERS = Object.freeze({
  rename: 'canvases-fixed.flag',
  recover: 'recovered-from-browser.flag',
  idb: 'migrated.flag',
  galleryThumbs: 'gallery-thumbs.flag',
  stripped: 'gallery-data-stripped.flag',
  displayReset: 'display-thumbs-reset-v1.flag',
  flatMoved: 'migrated-v2.flag',
});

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

function fsOf(I) {
  const a = I.api();
  if (!a || !a.fs) throw new Error(TAG + ' 桌面外壳不可用');
  return a.fs;
}

const now = (I) => (typeof I.now === 'function' ? I.now() : Date.now());
const log = (I, text) => { try { return I.logLine(text); } catch { return null; } };

async function exists(I, rel) {
  try { return !!(await fsOf(I).exists(I.abs(rel))); } catch { return false; }
}

// Whether a marker is there: from the root listing when the caller took
// one (the deferred steps list the root once), else asked.
async function marked(I, name, known) {
  if (known) return known.has(name);
  return exists(I, name);
}

async function rootNames(I) {
  try {
    const list = await fsOf(I).readDir(I.dir());
    return Array.isArray(list) ? new Set(list.filter((e) => e && typeof e.name === 'string' && isFile(e)).map((e) => e.name)) : null;
  } catch { return null; }
}

async function writeMarker(I, name, content) {
  await I.writeAtomic(I.abs(name), String(content));
}

async function listDir(I, rel) {
  try {
    const list = await fsOf(I).readDir(I.abs(rel));
    return Array.isArray(list) ? list.filter((e) => e && typeof e.name === 'string') : [];
  } catch { return null; }
}

const isFile = (e) => !e.isDirectory && e.isSymlink !== true && e.isFile !== false;

// Size and modification time of listed files: taken from the listing when
// the host gives them, else asked one by one (a few at a time).
async function withStats(I, rel, entries) {
  const out = [];
  let i = 0;
  const worker = async () => {
    while (i < entries.length) {
      const e = entries[i++];
      if (typeof e.size === 'number' && typeof e.mtime === 'number') { out.push({ name: e.name, size: e.size, mtime: e.mtime }); continue; }
      try {
        const st = await fsOf(I).stat(I.abs(rel + '/' + e.name));
        out.push({ name: e.name, size: Number(st && st.size) || 0, mtime: Number(st && st.mtime) || 0 });
      } catch { /* vanished or unreadable: left alone */ }
    }
  };
  await Promise.all(Array.from({ length: Math.min(STAT_CONCURRENCY, entries.length) }, worker));
  return out;
}

// Removes the files (entries {name}) of one folder, a few at a time;
// answers the entries that went.
async function removeMany(I, rel, entries) {
  const gone = [];
  let i = 0;
  const worker = async () => {
    while (i < entries.length) {
      const e = entries[i++];
      try { await fsOf(I).remove(I.abs(rel + '/' + e.name)); gone.push(e); } catch { /* stays; next time */ }
    }
  };
  await Promise.all(Array.from({ length: Math.min(STAT_CONCURRENCY, entries.length) }, worker));
  return gone;
}

// Every file path the asset table names ("images/…").
function assetFiles(I) {
  const set = new Set();
  for (const a of Object.values(I.assets())) if (a && typeof a.f === 'string') set.add(a.f);
  return set;
}

function parseJson(text) {
  try { return { ok: true, value: JSON.parse(text) }; } catch { return { ok: false, value: null }; }
}

function galleryList(I) {
  const raw = I.keyMap().get(GALLERY_KEY);
  if (raw == null) return { present: false, list: null };
  const r = parseJson(raw);
  return { present: true, list: r.ok && Array.isArray(r.value) ? r.value : null };
}

// A key whose file is there but could not be read stays untouched.
const blockedKey = (I, key) => typeof I.isBlocked === 'function' && I.isBlocked(key);

function setKey(I, key, text) {
  if (blockedKey(I, key)) return false;
  I.keyMap().set(key, text);
  I.markDirty(key);
  return true;
}

// ---- board-file renaming ----------------------------------------------------------

async function renameBoardFiles(I) {
  try {
    if (await exists(I, MARKERS.rename)) return 0;
    const f = fsOf(I);
    const list = (await listDir(I, 'canvases')) || [];
    let renamed = 0;
    let unread = 0;
    for (const e of list) {
      if (!isFile(e) || !e.name.endsWith('.json')) continue;
      const base = e.name.slice(0, -5);
      if (base === 'active' || base === 'expanded' || base.startsWith('bak_')) continue;
      let text;
      try { text = await f.readTextFile(I.abs('canvases/' + e.name)); } catch (err) {
        // Unread is not unparsable: such a file keeps its name until a start
        // that can read it decides.
        unread += 1;
        await log(I, 'rename:skip ' + e.name + ' (' + errText(err) + ')');
        continue;
      }
      const r = parseJson(text);
      const v = r.ok && r.value && typeof r.value === 'object' ? r.value.id : '';
      const id = typeof v === 'string' ? v : (typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
      const next = id ? (id.startsWith('ws') ? id : 'ws' + id) : (base.startsWith('ws') ? base : 'ws' + base);
      if (next === base) continue;
      // The new name becomes a storage key and a file name: it must pass the
      // board-key rule and must not replace another board's file.
      if (!BOARD_NAME_RE.test(next)) { await log(I, 'rename:skip ' + e.name + ' (id is not a board name)'); continue; }
      if (await exists(I, 'canvases/' + next + '.json')) { await log(I, 'rename:skip ' + e.name + ' (' + next + '.json exists)'); continue; }
      try {
        await f.rename(I.abs('canvases/' + e.name), I.abs('canvases/' + next + '.json'));
        renamed += 1;
      } catch (err) { await log(I, 'rename:skip ' + e.name + ' (' + errText(err) + ')'); continue; }
      // the journal of the board's edits goes with its file
      const journal = 'canvases/' + base + JOURNAL_EXT;
      if (await exists(I, journal)) {
        try { await f.rename(I.abs(journal), I.abs('canvases/' + next + JOURNAL_EXT)); } catch (err) { await log(I, 'rename:journal ' + base + ' (' + errText(err) + ')'); }
      }
    }
    if (!unread) await writeMarker(I, MARKERS.rename, renamed);
    return renamed;
  } catch (e) {
    await log(I, 'rename:ERR ' + errText(e));
    return 0;
  }
}

// ---- recovery of boards from the web view's storage -------------------------------

function nodeCount(text) {
  if (typeof text !== 'string') return -1;
  const r = parseJson(text);
  return r.ok && r.value && Array.isArray(r.value.nodes) ? r.value.nodes.length : -1;
}

async function recoverFromBrowser(I) {
  try {
    if (await exists(I, MARKERS.recover)) return 0;
    const ls = I.localStorage();
    let taken = 0;
    let held = 0;
    if (ls) {
      const keys = [];
      for (let i = 0; i < ls.length; i++) { const k = ls.key(i); if (k != null) keys.push(k); }
      const map = I.keyMap();
      for (const key of keys) {
        if (!key.startsWith(BOARD_PREFIX) || key.startsWith(BAK_PREFIX) || I.classOf(key) !== 'board') continue;
        // Its file is there but unreadable: decide at a start that can read it.
        if (blockedKey(I, key)) { held += 1; continue; }
        const text = ls.getItem(key);
        const n = nodeCount(text);
        if (n <= 0) continue;
        const mine = map.has(key) ? map.get(key) : null;
        const have = nodeCount(mine);
        if (have >= n) continue;
        if (mine != null) {
          // The data directory's own text is kept beside the recovered one;
          // when it cannot be (a long id makes the backup's name too long
          // for a board file), the directory's board stays as it is.
          const bak = BAK_PREFIX + key.slice(BOARD_PREFIX.length) + '_' + now(I);
          if (I.classOf(bak) !== 'board' || !setKey(I, bak, mine)) {
            await log(I, 'recover:skip ' + key + ' (no backup name)');
            continue;
          }
        }
        setKey(I, key, text);
        taken += 1;
      }
    }
    if (taken) {
      await I.flushAll();
      await log(I, 'recover:from-browser ' + taken);
    }
    if (!held) await writeMarker(I, MARKERS.recover, taken);
    return taken;
  } catch (e) {
    await log(I, 'recover:ERR ' + errText(e));
    return 0;
  }
}

// ---- deferred upkeep ----------------------------------------------------------------

async function copyIdbImages(I, known) {
  // The log keeps its own order; the steps need not wait for its writes.
  log(I, 'migrate:start dir=' + I.dir());
  try {
    const has = await marked(I, MARKERS.idb, known);
    log(I, 'migrate:marker exists=' + has);
    if (has) return 0;
    const S = globalThis.QLMStorageIndexedDB;
    const hasFactory = (() => { try { return !!globalThis.indexedDB; } catch { return false; } })();
    const store = S && typeof S.create === 'function' && hasFactory ? S.create({ contract: globalThis.QLMStorageContract }) : null;
    await log(I, 'migrate:store=' + !!store + ' imagesAll=' + !!(store && typeof store.imagesAll === 'function'));
    if (!store || typeof store.imagesAll !== 'function') {
      await writeMarker(I, MARKERS.idb, 'no-idb');
      return 0;
    }
    const r = await store.imagesAll();
    const entries = r && r.ok && Array.isArray(r.value) ? r.value : [];
    await log(I, 'migrate:result ok=' + !!(r && r.ok) + ' n=' + entries.length);
    if (!r || !r.ok) throw new Error((r && r.error && r.error.message) || 'imagesAll failed');
    const kv = I.kv();
    let n = 0;
    for (const e of entries) {
      if (!e || e.key === undefined || e.key === null || e.key === '') continue;
      if (await kv.put(String(e.key), e.value)) n += 1;
    }
    await I.flushAll();
    await writeMarker(I, MARKERS.idb, n);
    await log(I, 'migrate:done n=' + n);
    return n;
  } catch (e) {
    await log(I, 'migrate:ERR ' + errText(e));
    return 0;
  }
}

async function galleryThumbs(I, known) {
  try {
    if (await marked(I, MARKERS.galleryThumbs, known)) return 0;
    const { list } = galleryList(I);
    if (!list) return 0;
    const f = fsOf(I);
    const assets = I.assets();
    let changed = 0;
    for (const entry of list) {
      if (!entry || typeof entry !== 'object' || entry.data) continue;
      const a = typeof entry.idb === 'string' ? assets[entry.idb] : null;
      if (!a || typeof a.f !== 'string') continue;
      let bytes;
      try { bytes = await f.readFile(I.abs(a.f)); } catch { continue; }
      if (!bytes || bytes.length > SMALL_THUMB_BYTES) continue;
      const file = a.f.split('/').pop();
      const hash = file.replace(/\.[^.]*$/, '');
      const rel = 'images/thumbs/' + hash + '.jpg';
      if (!(await exists(I, rel))) await I.writeAtomic(I.abs(rel), bytes);
      entry.thumbHash = hash;
      entry.data = '';
      changed += 1;
    }
    if (changed) {
      setKey(I, GALLERY_KEY, JSON.stringify(list));
      await I.flushAll();
    }
    await writeMarker(I, MARKERS.galleryThumbs, changed);
    return changed;
  } catch (e) {
    await log(I, 'gallery-thumbs:ERR ' + errText(e));
    return 0;
  }
}

async function thumbBaseNames(I) {
  const list = await listDir(I, 'images/thumbs');
  const names = new Set();
  for (const e of list || []) if (isFile(e)) names.add(e.name.replace(/\.[^.]*$/, ''));
  return names;
}

async function stripInlineThumbs(I, known) {
  try {
    if (await marked(I, MARKERS.stripped, known) || blockedKey(I, GALLERY_KEY)) return 0;
    const { present, list } = galleryList(I);
    if (!present) { await writeMarker(I, MARKERS.stripped, '0'); return 0; }
    if (!list) return 0;
    const files = await thumbBaseNames(I);
    let changed = 0;
    for (const entry of list) {
      if (!entry || typeof entry !== 'object' || !entry.data) continue;
      if (typeof entry.thumbHash === 'string' && entry.thumbHash && files.has(entry.thumbHash)) {
        entry.data = '';
        changed += 1;
      }
    }
    if (changed) {
      setKey(I, GALLERY_KEY, JSON.stringify(list));
      await I.flushAll();
    }
    await writeMarker(I, MARKERS.stripped, changed);
    return changed;
  } catch (e) {
    await log(I, 'gallery-strip:ERR ' + errText(e));
    return 0;
  }
}

async function resetDisplayThumbs(I, known) {
  try {
    if (await marked(I, MARKERS.displayReset, known)) return 0;
    const list = await listDir(I, 'images/thumbs');
    if (list === null) return 0;
    const keep = assetFiles(I);
    let deleted = 0;
    for (const e of list) {
      if (!isFile(e) || !/_768\.(?:webp|jpe?g)$/i.test(e.name)) continue;
      const rel = 'images/thumbs/' + e.name;
      if (keep.has(rel)) continue;
      try { await fsOf(I).remove(I.abs(rel)); deleted += 1; } catch { /* left for the budget */ }
    }
    await writeMarker(I, MARKERS.displayReset, now(I));
    if (deleted) { try { console.info(TAG + ' 清理旧缩略图', deleted); } catch { /* no console */ } }
    return deleted;
  } catch (e) {
    await log(I, 'display-reset:ERR ' + errText(e));
    return 0;
  }
}

async function deferred(I) {
  // One listing of the root tells which one-time steps are done already.
  let known = null;
  try { known = await rootNames(I); } catch { known = null; }
  const steps = [copyIdbImages, galleryThumbs, stripInlineThumbs, (x) => rotateTrash(x, TRASH_DAYS), resetDisplayThumbs];
  const out = [];
  for (const step of steps) {
    try { out.push(await step(I, known)); } catch { out.push(0); }
  }
  return out;
}

// ---- gallery index rebuild --------------------------------------------------------

async function rebuildGallery(I) {
  try {
    if (I.keyMap().has(GALLERY_KEY) || blockedKey(I, GALLERY_KEY)) return 0;
    const assets = I.assets();
    const names = [];
    const seen = new Set();
    for (const key of Object.keys(assets)) {
      let name = '';
      if (key.startsWith('out_orig_')) name = key.slice(9);
      else if (key.startsWith('out_')) name = key.slice(4);
      if (!name || seen.has(name)) continue;
      seen.add(name);
      names.push(name);
    }
    if (!names.length) return 0;
    const t = now(I);
    const list = names.map((name) => {
      const m = /\d{13}/.exec(name);
      const entry = { name, url: '', data: '', thumbHash: '', label: '', size: 0, w: 0, h: 0, mtime: m ? Number(m[0]) : t, idb: 'out_' + name };
      if (assets['out_orig_' + name]) entry.origIdb = 'out_orig_' + name;
      return entry;
    });
    list.sort((a, b) => a.mtime - b.mtime);
    const inThumbs = await thumbBaseNames(I);
    const f = fsOf(I);
    for (const entry of list) {
      const a = assets[entry.idb];
      if (!a || typeof a.f !== 'string') continue;
      const file = a.f.split('/').pop();
      const hash = file.replace(/\.[^.]*$/, '');
      if (a.f.startsWith('images/thumbs/')) {
        // The display copy is a file of the thumbnail folder: name it and keep
        // the index small (it is rewritten whole on every gallery change).
        if (inThumbs.has(hash)) entry.thumbHash = hash;
        continue;
      }
      try {
        const st = await f.stat(I.abs(a.f));
        if (!st || Number(st.size) > SMALL_THUMB_BYTES) continue;
        const bytes = await f.readFile(I.abs(a.f));
        entry.data = codec().bytesToDataUrl(bytes, a.m || 'image/jpeg');
        entry.thumbHash = hash;
      } catch { /* no display copy */ }
    }
    setKey(I, GALLERY_KEY, JSON.stringify(list));
    await I.flushAll();
    await log(I, 'gallery:rebuilt ' + list.length);
    return list.length;
  } catch (e) {
    await log(I, 'gallery:ERR ' + errText(e));
    return 0;
  }
}

// ---- flat image files into sub-folders ---------------------------------------------

async function moveFlatImages(I) {
  try {
    if (await exists(I, MARKERS.flatMoved)) return 0;
    const assets = I.assets();
    const moved = new Map(); // old path → new path
    let n = 0;
    for (const [key, a] of Object.entries(assets)) {
      if (!a || typeof a.f !== 'string') continue;
      const parts = a.f.split('/');
      if (parts.length !== 2 || parts[0] !== 'images') continue;
      const sub = codec().subFolderOf(key);
      const target = 'images/' + sub + '/' + parts[1];
      if (!moved.has(a.f)) {
        try {
          await I.mkdir('images/' + sub);
          // Content-named: a file already there holds the same bytes.
          if (!(await exists(I, target))) await fsOf(I).rename(I.abs(a.f), I.abs(target));
          moved.set(a.f, target);
          n += 1;
        } catch { continue; }
      }
      a.f = moved.get(a.f);
    }
    if (moved.size) I.markDataDirty();
    await I.flushAll();
    await writeMarker(I, MARKERS.flatMoved, n);
    return n;
  } catch (e) {
    await log(I, 'move-flat:ERR ' + errText(e));
    return 0;
  }
}

// ---- unreferenced images ----------------------------------------------------------

// The texts of every board: those in memory (the newest) and, for board
// files that were not loaded, the files themselves.
async function boardTexts(I) {
  const texts = [];
  const loaded = new Set();
  for (const [k, text] of I.keyMap()) {
    if (!k.startsWith(BOARD_PREFIX)) continue;
    loaded.add(k.slice(BOARD_PREFIX.length) + '.json');
    if (k === 'qlm_ws_active') continue;
    texts.push(text);
  }
  const list = await listDir(I, 'canvases');
  if (list === null) throw new Error('无法列出画布目录');
  for (const e of list) {
    if (!isFile(e) || !e.name.endsWith('.json') || e.name === 'active.json' || loaded.has(e.name)) continue;
    texts.push(await fsOf(I).readTextFile(I.abs('canvases/' + e.name)));
  }
  return texts;
}

async function gcImages(I, opts) {
  const dryRun = !!(opts && opts.dryRun);
  if (!I.dir()) return { ok: false, error: '资料目录未就绪' };
  try {
    const state = typeof I.dirtyState === 'function' ? I.dirtyState() : {};
    // Without a readable data.json the asset table is empty: every image
    // would look unreferenced.
    if (state.blocked) return { ok: false, error: 'data.json 无法读取，已中止清理（避免误删）' };
    const assets = I.assets();
    const referenced = assetFiles(I);
    const viaBoards = new Set();
    const keepNames = new Set();
    const danglingKeys = new Set();
    for (const text of await boardTexts(I)) {
      if (typeof text !== 'string') continue;
      BLOB_RE.lastIndex = 0;
      let m;
      while ((m = BLOB_RE.exec(text))) {
        const a = assets[m[1]];
        if (a && typeof a.f === 'string') { referenced.add(a.f); viaBoards.add(a.f); } else danglingKeys.add(m[1]);
      }
      HEX_NAME_RE.lastIndex = 0;
      while ((m = HEX_NAME_RE.exec(text))) keepNames.add(m[0]);
    }
    const orphans = [];
    for (const sub of ['', ...IMAGE_SUBS]) {
      const rel = sub ? 'images/' + sub : 'images';
      const list = await listDir(I, rel);
      if (list === null) continue;
      for (const e of list) {
        if (!isFile(e)) continue;
        const path = rel + '/' + e.name;
        if (referenced.has(path)) continue;
        if (keepNames.has(e.name)) { viaBoards.add(path); continue; }
        orphans.push({ path, sub, name: e.name });
      }
    }
    const base = { ok: true, orphans: orphans.length, moved: 0, dryRun, dangling: danglingKeys.size, keptByCanvas: viaBoards.size };
    if (dryRun || !orphans.length) return base;
    let moved = 0;
    const dests = new Set();
    for (const o of orphans) dests.add(o.sub ? 'trash/' + o.sub : 'trash');
    for (const d of dests) { try { await I.mkdir(d); } catch { /* its moves fail and are skipped */ } }
    let i = 0;
    const worker = async () => {
      while (i < orphans.length) {
        const o = orphans[i++];
        const dest = o.sub ? 'trash/' + o.sub : 'trash';
        try { await fsOf(I).rename(I.abs(o.path), I.abs(dest + '/' + o.name)); moved += 1; } catch { /* skipped */ }
      }
    };
    await Promise.all(Array.from({ length: Math.min(STAT_CONCURRENCY, orphans.length) }, worker));
    return Object.assign(base, { moved });
  } catch (e) {
    return { ok: false, error: errText(e) };
  }
}

async function rotateTrash(I, days) {
  if (!I.dir()) return 0;
  try {
    const d = typeof days === 'number' && days > 0 ? days : TRASH_DAYS;
    const cutoff = now(I) - d * DAY_MS;
    let deleted = 0;
    const walk = async (rel, depth) => {
      const list = await listDir(I, rel);
      if (!list) return;
      const files = list.filter(isFile);
      const old = (await withStats(I, rel, files)).filter((st) => st.mtime < cutoff);
      deleted += (await removeMany(I, rel, old)).length;
      if (depth >= TRASH_DEPTH) return;
      for (const e of list) if (e.isDirectory && e.isSymlink !== true) await walk(rel + '/' + e.name, depth + 1);
    };
    await walk('trash', 0);
    return deleted;
  } catch (e) {
    await log(I, 'trash:ERR ' + errText(e));
    return 0;
  }
}

const PRUNABLE_RE = /(?:_768\.(?:webp|jpg)|^[0-9a-f]{16}\.(?:webp|jpg|jpeg|png))$/i;

async function pruneThumbs(I, megabytes, keepNames) {
  if (!I.dir()) return 0;
  const mb = Math.max(50, Number(megabytes) > 0 ? Number(megabytes) : 300);
  const budget = mb * 1048576;
  const list = await listDir(I, 'images/thumbs');
  if (!list) return 0;
  const keep = assetFiles(I);
  // a file a board names by itself is never counted or removed
  const named = keepNames instanceof Set ? keepNames : new Set();
  const eligible = list.filter((e) => isFile(e) && PRUNABLE_RE.test(e.name) && !keep.has('images/thumbs/' + e.name) && !named.has(e.name));
  const files = await withStats(I, 'images/thumbs', eligible);
  let total = files.reduce((s, x) => s + x.size, 0);
  if (total <= budget) return 0;
  files.sort((a, b) => a.mtime - b.mtime);
  const goal = budget * 0.8;
  let deleted = 0;
  let next = 0;
  // Oldest first: the files that bring the total to the goal go together;
  // when some cannot be removed, the next oldest make up for them.
  while (total > goal && next < files.length) {
    const batch = [];
    let projected = total;
    while (projected > goal && next < files.length) { batch.push(files[next]); projected -= files[next].size; next += 1; }
    for (const x of await removeMany(I, 'images/thumbs', batch)) { total -= x.size; deleted += 1; }
  }
  return deleted;
}

async function cleanupLegacy(I, keepList) {
  if (!I.dir()) return 0;
  const keep = new Set(Array.isArray(keepList) ? keepList.map(String) : keepList instanceof Set ? [...keepList].map(String) : []);
  const list = await listDir(I, 'images/legacy');
  if (!list) return 0;
  const named = assetFiles(I);
  const cutoff = now(I) - LEGACY_DAYS * DAY_MS;
  const candidates = list.filter((e) => isFile(e) && !keep.has(e.name) && !named.has('images/legacy/' + e.name));
  const old = (await withStats(I, 'images/legacy', candidates)).filter((st) => st.mtime <= cutoff);
  return (await removeMany(I, 'images/legacy', old)).length;
}

// `keep`: the names the caller's boards give (the main screen's open boards,
// unsaved edits included). The stored boards, in memory and on disk, are read
// here as well, so a board the caller did not load still keeps its files;
// when they cannot be read, nothing is removed.
async function maintain(I, opts) {
  const o = opts && typeof opts === 'object' ? opts : {};
  let named;
  try {
    named = new Set(keepListOf(await boardTexts(I)));
    for (const n of Array.isArray(o.keep) ? o.keep : o.keep instanceof Set ? [...o.keep] : []) named.add(String(n));
  } catch (e) {
    await log(I, 'maintain:ERR ' + errText(e));
    return { thumbs: 0, legacy: 0 };
  }
  let thumbs = 0;
  let legacy = 0;
  try { thumbs = await pruneThumbs(I, o.maxMB, named); } catch { thumbs = 0; }
  try { legacy = await cleanupLegacy(I, named); } catch { legacy = 0; }
  return { thumbs, legacy };
}

// The keep list the main screen hands to `maintain`: every content-named
// image file name in the boards' nodes.
function keepListOf(texts) {
  const out = new Set();
  for (const t of texts || []) {
    if (typeof t !== 'string') continue;
    HEX_NAME_RE.lastIndex = 0;
    let m;
    while ((m = HEX_NAME_RE.exec(t))) out.add(m[0]);
  }
  return [...out];
}

const QLMStorageFileUpkeep = Object.freeze({
  renameBoardFiles, recoverFromBrowser, deferred, rebuildGallery, moveFlatImages,
  gcImages, rotateTrash, pruneThumbs, cleanupLegacy, maintain, keepListOf, markers: MARKERS,
});

globalThis.QLMStorageFileUpkeep = QLMStorageFileUpkeep;

export { QLMStorageFileUpkeep };
