// Full backups: gathering the user's data into one file (a stored ZIP, or one
// JSON file with embedded images when the archive cannot be built), reading
// such a file back, and restoring the chosen parts. Logic only: the backup
// page (QLMUIBackupModal) renders and calls these.
//
// Publishes: QLMBackupOps {exportBackup, readBackupFile, restoreBackup,
//   normalizeBackup, buildImageManifest, uniqueEntryName, safeImageName,
//   sniffImageType, checkContent, guardKeptKeys, summaryOf, keepMissingText,
//   currentCounts, partNames, flushBeforeReload, restoreMarkTexts,
//   restoreQuestion, RESTORE_MARK_KEY, PARTS, CAPS, TEXTS}.
// Reads (at call time, each optional unless named in the error it causes):
//   QLMServiceApi (api), QLMConfigModel, QLMStorageBackup, QLMStorageZip,
//   QLMStorageMigrations, QLMStorageOutputs, QLMStorageFile, QLMStorageKeyAccess,
//   QLMNodeGroups, QLMImageRefs, QLMDesktop, QLMOperationLog, QLMCrashLog,
//   QLMUIConfirm, QLMRuntimePluginBackup, QLMPluginData, QLMPluginFilesPolicy,
//   QLMPluginHost, QLMImageDownload (browserSave).
//
// A backup comes from outside: nothing of it is written before it is
// checked (board ids, gallery names, image keys, plugin ids and file names
// must have the forms this system makes), the archive is read through the
// ZIP module's caps, and images are read and written one at a time, never
// all in memory. Plugin code is restored only when the user asks for it and
// the restored plugins stay disabled until the user enables them.

const MIB = 1048576;
const ENTRY_CAP = 256 * MIB;
const JSON_IMAGES_CAP = 256 * MIB;
// Images of a restore read and written at once, and images of an export
// read ahead of the one being written: each waits mostly for the host (a
// write for its file and the store's record to reach the disk), so one at
// a time left the disk idle. Memory stays bounded by these counts.
const IMAGE_WRITERS = 8;
const IMAGES_AHEAD = 4;
// Images of an export named ahead as files (their size and CRC, read by
// the host on its own threads): nothing of them is held here.
const FILES_AHEAD = 8;
// A restore's image files are recorded in the store's index (data.json on
// the desktop) once per this many images, not once per image: each save
// writes and syncs the whole index.
const IMAGES_PER_SAVE = 48;
// The worker that reads and checks a restore's images off the page's thread
// (checking one takes a few milliseconds; each worker keeps the buffers it
// read until its own collection, so more of them cost memory, not time),
// and the images it has in flight: none of their bytes is held here.
const ENTRY_READERS = 1;
const CHECKED_WRITERS = 12;
const CAPS = Object.freeze({ maxEntries: 65535, maxEntryBytes: ENTRY_CAP });
const RECORD_NAME = 'qlm-backup.json';
const BOARD_ID_RE = /^[A-Za-z0-9_-]{1,128}$/;
const GALLERY_NAME_RE = /^gen_\d+_\d+\.[A-Za-z0-9]{1,8}$/;
const PLUGIN_ID_RE = /^[a-z][a-z0-9-]{2,31}$/;
const PLUGIN_FILE_RE = /^[a-z0-9][a-z0-9_-]{0,63}\.(jpg|jpeg|png|webp)$/i;
const BLOB_KEY_RE = /^imgblob_[A-Za-z0-9_-]{1,200}$/;
const REF_KEY_RE = /^ref_[A-Za-z0-9_.-]{1,200}$/;
const CACHE_PATH = '/__qlm_cache__/';
const CACHE_NAME = 'qlm-images-local';
const KEEP = '__KEEP__';
const CLEAR = '__CLEAR__';
// The plugin data store's largest limit: no plugin's own data can be larger.
const PLUGIN_DATA_MAX = 16777216;

const PARTS = Object.freeze([
  ['config', '设置'],
  ['prompts', '提示词库'],
  ['nodeGroups', '节点组'],
  ['workspaces', '画布绘馆'],
  ['outputs', '图库（含缩略图+原图）'],
]);
const PLUGIN_PART = '插件（代码与数据）';

const TEXTS = Object.freeze({
  noRecord: 'ZIP 中缺少 qlm-backup.json（不是本工具的备份）',
  zipParse: 'ZIP 备份解析失败：',
  fileParse: '备份文件解析失败：',
  notBackup: '不是本工具的备份文件',
  unsupported: '备份版本不受支持',
  tooNew: '备份版本过新，请升级应用后再恢复',
  nothingTicked: '请至少勾选一项要恢复的数据',
  restoreFailed: '恢复失败：',
  backupFailed: '备份失败：',
  cancelled: '已取消导出',
  parsingZip: '正在解析 ZIP 备份…',
  pluginWarning: '⚠ 插件代码会在下次启动时运行，只恢复你信任的备份',
  skipped: (n) => '；跳过不合规条目 ' + n + ' 项',
  recordTooBig: 'qlm-backup.json 超出大小上限（256 MB）',
  unsaved: '仍有未写入的更改',
  markFailed: '无法记录恢复进度，未写入任何数据',
});

function localTime(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
}

// The bar a start shows for a restore that did not finish: its text and buttons.
function restoreMarkTexts(mark) {
  const m = isObj(mark) ? mark : {};
  const name = text(m.name);
  const when = localTime(m.at);
  const how = m.merge ? '合并' : '覆盖';
  return {
    text: '上次恢复未完成：' + (name ? '「' + name + '」' : '备份') + '（' + how + (when ? '，' + when + ' 开始' : '') + '）只写入了一部分，画布、图库或图片可能不全。请重新选择这个备份文件再恢复一次。',
    again: '重新恢复',
    againTitle: '打开「设置 → 备份与还原」，重新选择备份文件',
    ignore: '忽略',
    ignoreTitle: '仅删除这条提示，不会修改数据',
  };
}

// The overwrite confirmation says what an overwrite does: boards are
// replaced by id, boards the backup does not hold stay.
function restoreQuestion(names, merge, parts) {
  if (merge) return '将以「合并」方式导入（追加去重，不覆盖已有）：' + names.join('、') + '。确定恢复？';
  const boards = parts && typeof parts.has === 'function' && parts.has('workspaces');
  return '将用备份覆盖当前数据：' + names.join('、') + '。' + (boards ? '画布按 ID 覆盖：同 ID 的画布换成备份里的，备份中没有的画布保留。' : '') + '确定恢复？';
}

// A restore in progress: written (and on disk) before its first write,
// removed once its last write is on disk. A start that finds it tells the
// user the restore stopped half way.
const RESTORE_MARK_KEY = 'qlm_restore_running';

const g = globalThis;

// The browser's download link lives with the image downloads (one revoke rule for every file).
function browserSave(blob, name) {
  const D = g.QLMImageDownload;
  return D && typeof D.browserSave === 'function' ? D.browserSave(blob, name) : false;
}

function isObj(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
const arr = (v) => (Array.isArray(v) ? v : []);
function text(v) { return v == null ? '' : String(v); }
function errText(e) { return (e && typeof e === 'object' && e.message) ? String(e.message) : text(e) || '未知错误'; }
function clone(v) { return v === undefined ? undefined : JSON.parse(JSON.stringify(v)); }

// ------------------------------------------------------------------ dependencies
// deps (all optional): api, lsGet, lsSet, lsRawGet, lsRawSet, ask(text, {title,
// okText, cancelText}), wLog, now, reload, isDesktop, saveStream, download,
// imageStore, blobPrefix, readImage(entry) → Blob|null, location, yieldNow.
function env(depsIn) {
  const d = isObj(depsIn) ? depsIn : {};
  const keyAccess = () => {
    const A = g.QLMStorageKeyAccess;
    try { return A && typeof A.create === 'function' ? A.create() : null; } catch { return null; }
  };
  let ka = null;
  const access = () => (ka || (ka = keyAccess() || {}));
  const fn = (name) => (typeof d[name] === 'function' ? d[name] : (typeof access()[name] === 'function' ? access()[name] : null));
  return {
    d,
    async api(name, payload) {
      if (typeof d.api === 'function') return d.api(name, payload);
      const S = g.QLMServiceApi;
      if (!S || typeof S.api !== 'function') throw new Error('[qlm][api] 模块未就绪: service-api');
      return S.api(name, payload);
    },
    lsGet(key, fallback) { const f = fn('lsGet'); try { return f ? f(key, fallback) : fallback; } catch { return fallback; } },
    lsSet(key, value) { const f = fn('lsSet'); try { return f ? f(key, value) !== false : false; } catch { return false; } },
    lsRawSet(key, value) { const f = fn('lsRawSet'); try { return f ? f(key, value) !== false : false; } catch { return false; } },
    lsRemove(key) { const f = fn('lsRemove'); try { return f ? f(key) !== false : false; } catch { return false; } },
    now: () => (typeof d.now === 'function' ? d.now() : Date.now()),
    isDesktop() {
      if (typeof d.isDesktop === 'function') return !!d.isDesktop();
      const D = g.QLMDesktop;
      try { return !!(D && typeof D.isHosted === 'function' && D.isHosted()); } catch { return false; }
    },
    async ask(message, options) {
      if (typeof d.ask === 'function') return !!(await d.ask(message, options));
      const C = g.QLMUIConfirm;
      if (C && typeof C.askOrNative === 'function') return !!(await C.askOrNative(message, options));
      if (C && typeof C.ask === 'function') return !!(await C.ask(Object.assign({ text: message }, options)));
      try { return !!g.confirm(message); } catch { return false; }
    },
    wLog(kind, message, detail) {
      try {
        if (typeof d.wLog === 'function') { d.wLog(kind, message, detail); return; }
        const L = g.QLMOperationLog;
        if (L && typeof L.wLog === 'function') L.wLog(kind, message, detail);
      } catch { /* the log never stops the work */ }
    },
    imageStore() {
      if (d.imageStore && typeof d.imageStore.put === 'function') return d.imageStore;
      const R = g.QLMImageRefs;
      try { const s = R && R.IDB; if (s && typeof s.put === 'function') return s; } catch { /* none */ }
      return null;
    },
    blobPrefix() {
      if (typeof d.blobPrefix === 'string' && d.blobPrefix) return d.blobPrefix;
      const R = g.QLMImageRefs;
      try { const p = R && R.IMG_BLOB_PREFIX; if (typeof p === 'string' && p) return p; } catch { /* default */ }
      return 'imgblob_';
    },
    origin() {
      try { const o = (d.location || g.location || {}).origin; return o && o !== 'null' ? String(o) : ''; } catch { return ''; }
    },
    async yieldNow() {
      if (typeof d.yieldNow === 'function') return d.yieldNow();
      return new Promise((r) => setTimeout(r, 0));
    },
  };
}

function zip() {
  const Z = g.QLMStorageZip;
  if (!Z) throw new Error('[qlm][backup] 模块未就绪: storage-zip');
  return Z;
}

function galleryNameOk(name) {
  const O = g.QLMStorageOutputs;
  if (O && typeof O.isGalleryName === 'function') { try { return !!O.isGalleryName(name); } catch { /* below */ } }
  return typeof name === 'string' && GALLERY_NAME_RE.test(name);
}

function pluginFileOk(name) {
  const P = g.QLMPluginFilesPolicy;
  if (P && typeof P.fileOk === 'function') { try { return !!P.fileOk(name); } catch { return false; } }
  const s = text(name);
  // eslint-disable-next-line no-control-regex
  return !!s && s.length <= 72 && PLUGIN_FILE_RE.test(s) && !s.includes('..') && !/[/\\\u0000-\u001f]/.test(s);
}

function quotaOk(used, size, old) {
  const P = g.QLMPluginFilesPolicy;
  if (P && typeof P.quotaOk === 'function') { try { return P.quotaOk(used, size, old); } catch { return { ok: false, reason: 'empty' }; } }
  if (!(size > 0)) return { ok: false, reason: 'empty' };
  if (size > 8 * MIB) return { ok: false, reason: 'file-too-large' };
  if (Math.max(0, used || 0) - (old || 0) + size > 64 * MIB) return { ok: false, reason: 'total-too-large' };
  return { ok: true };
}

// ------------------------------------------------------------------ names and types
// A name safe in every file system: angle brackets, colons, quotes, slashes,
// bars, question marks, asterisks and control characters become "_", runs of
// white space one space; "img" when nothing is left.
function safeImageName(name) {
  // eslint-disable-next-line no-control-regex
  const s = text(name).replace(/[<>:"/\\|?*\u0000-\u001f\u007f]/g, '_').replace(/\s+/g, ' ').trim();
  return s || 'img';
}

// The first free name of the form "base.ext", "base-2.ext", "base-3.ext"…
function uniqueEntryName(name, used) {
  if (!used.has(name)) { used.add(name); return name; }
  const dot = name.lastIndexOf('.');
  const base = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  for (let i = 2; ; i++) {
    const next = base + '-' + i + ext;
    if (!used.has(next)) { used.add(next); return next; }
  }
}

// The image type told by the bytes themselves.
function sniffImageType(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(0);
  const at = (i, list) => list.every((v, j) => b[i + j] === v);
  if (b.length >= 8 && at(0, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return 'image/png';
  if (b.length >= 3 && at(0, [0xff, 0xd8, 0xff])) return 'image/jpeg';
  if (b.length >= 6 && (at(0, [0x47, 0x49, 0x46, 0x38, 0x37, 0x61]) || at(0, [0x47, 0x49, 0x46, 0x38, 0x39, 0x61]))) return 'image/gif';
  if (b.length >= 12 && at(0, [0x52, 0x49, 0x46, 0x46]) && at(8, [0x57, 0x45, 0x42, 0x50])) return 'image/webp';
  if (b.length >= 2 && at(0, [0x42, 0x4d])) return 'image/bmp';
  if (b.length >= 12 && at(4, [0x66, 0x74, 0x79, 0x70]) && (at(8, [0x61, 0x76, 0x69, 0x66]) || at(8, [0x61, 0x76, 0x69, 0x73]))) return 'image/avif';
  if (b.length >= 4 && (at(0, [0x49, 0x49, 0x2a, 0x00]) || at(0, [0x4d, 0x4d, 0x00, 0x2a]))) return 'image/tiff';
  let head = '';
  for (let i = 0; i < Math.min(b.length, 256); i++) head += String.fromCharCode(b[i]);
  if (/^\s*(<\?xml[^>]*>\s*)?<svg[\s>]/i.test(head)) return 'image/svg+xml';
  return 'application/octet-stream';
}

// Base64 written as ASCII codes into bytes and read back as text once: the
// binary string btoa needs, built from the bytes in pieces, cost a restore
// more than the encoding itself.
const B64_CODES = new TextEncoder().encode('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');

function bytesToBase64(u) {
  const n = u.length;
  const out = new Uint8Array(Math.ceil(n / 3) * 4);
  const A = B64_CODES;
  let o = 0;
  let i = 0;
  for (const whole = n - (n % 3); i < whole; i += 3) {
    const v = (u[i] << 16) | (u[i + 1] << 8) | u[i + 2];
    out[o] = A[v >> 18];
    out[o + 1] = A[(v >> 12) & 63];
    out[o + 2] = A[(v >> 6) & 63];
    out[o + 3] = A[v & 63];
    o += 4;
  }
  if (n - i === 1) {
    out[o] = A[u[i] >> 2];
    out[o + 1] = A[(u[i] & 3) << 4];
    out[o + 2] = out[o + 3] = 61;
  } else if (n - i === 2) {
    const v = (u[i] << 8) | u[i + 1];
    out[o] = A[v >> 10];
    out[o + 1] = A[(v >> 4) & 63];
    out[o + 2] = A[(v & 15) << 2];
    out[o + 3] = 61;
  }
  return new TextDecoder().decode(out);
}

// A data URL of the bytes. Encoded in script: the page's FileReader goes
// through the browser's blob registry and was measured slower for images of
// megabytes.
function dataUrlOf(bytes, type) {
  return 'data:' + type + ';base64,' + bytesToBase64(bytes);
}

function dataUrlParts(dataUrl) {
  const s = text(dataUrl);
  const m = /^data:([^;,]*)((?:;[^;,]*)*),/i.exec(s);
  if (!m) return null;
  const payload = s.slice(m[0].length);
  let bytes;
  try {
    if (/;base64/i.test(m[2])) {
      if (typeof atob === 'function') {
        const bin = atob(payload.replace(/\s+/g, ''));
        bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      } else bytes = new Uint8Array(Buffer.from(payload, 'base64'));
    } else {
      bytes = new TextEncoder().encode(decodeURIComponent(payload));
    }
  } catch { return null; }
  return { mime: m[1] || '', bytes };
}

function utcDate(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return d.getUTCFullYear() + '-' + p(d.getUTCMonth() + 1) + '-' + p(d.getUTCDate());
}

// ------------------------------------------------------------------ content checks
// Which stored keys an image of a backup may be written under: only the forms
// this system makes.
function imageKeyOk(key, origin) {
  const k = text(key);
  if (!k) return false;
  if (BLOB_KEY_RE.test(k) || REF_KEY_RE.test(k)) return true;
  if (k.startsWith('out_orig_')) return galleryNameOk(k.slice(9));
  if (k.startsWith('out_')) return galleryNameOk(k.slice(4));
  if (origin && k.startsWith(origin + CACHE_PATH)) return /^[A-Za-z0-9_-]{1,200}$/.test(k.slice((origin + CACHE_PATH).length));
  return false;
}

// ------------------------------------------------------------------ normalising a record
function identity(list, key) {
  const seen = new Set();
  const out = [];
  for (const item of arr(list)) {
    if (!isObj(item)) continue;
    const id = key(item);
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(item);
  }
  return out;
}
const idOr = (item, other) => (item.id != null && item.id !== '' ? 'id:' + text(item.id) : 'x:' + other(item));

function normalizeBoard(b) {
  const out = Object.assign({}, b);
  const nodes = identity(b.nodes, (n) => idOr(n, () => JSON.stringify(n)));
  const ids = new Set(nodes.map((n) => n.id));
  out.nodes = nodes;
  out.edges = identity(arr(b.edges).filter((e) => isObj(e) && ids.has(e.from) && ids.has(e.to)),
    (e) => text(e.from) + '|' + text(e.to) + '|' + text(e.batchSrcId));
  out.groups = arr(b.groups);
  return out;
}

// normalizeBackup(record) → the record ready for restore: migrated, every
// list without repeats, edges only between nodes that exist.
function normalizeBackup(record) {
  const M = g.QLMStorageMigrations;
  let rec = record;
  if (M && typeof M.migrateBackup === 'function') {
    const m = M.migrateBackup(record);
    if (!m || !m.ok) {
      if (m && m.code === 'unsupported-schema') throw new Error(TEXTS.tooNew);
      throw new Error((m && m.error) || TEXTS.unsupported);
    }
    rec = m.value;
  } else {
    if (!isObj(record)) throw new Error(TEXTS.unsupported);
    if (typeof record.schemaVersion === 'number' && record.schemaVersion > 2) throw new Error(TEXTS.tooNew);
    rec = clone(record);
  }
  const out = Object.assign({}, rec, { version: 2, schemaVersion: 2 });
  const items = Object.assign({}, isObj(rec.items) ? rec.items : {});
  if (isObj(items.prompts)) {
    items.prompts = Object.assign({}, items.prompts, {
      prompts: identity(items.prompts.prompts, (p) => idOr(p, () => text(p.name) + '|' + text(p.text) + '|' + text(p.group))),
      groups: identity(items.prompts.groups, (x) => idOr(x, () => text(x.name))),
    });
  }
  if (isObj(items.nodeGroups)) {
    items.nodeGroups = Object.assign({}, items.nodeGroups, {
      groups: identity(items.nodeGroups.groups, (x) => idOr(x, () => text(x.name) + '|' + JSON.stringify(x.nodes || x.memberIds || null))),
      groupGroups: identity(items.nodeGroups.groupGroups, (x) => idOr(x, () => text(x.name))),
    });
  }
  if (isObj(items.workspaces)) {
    const boards = identity(items.workspaces.workspaces, (b) => idOr(b, () => text(b.name))).map(normalizeBoard);
    const activeId = boards.some((b) => b.id === items.workspaces.activeId) ? items.workspaces.activeId : (boards[0] ? boards[0].id : '');
    items.workspaces = Object.assign({}, items.workspaces, { workspaces: boards, activeId });
  }
  if (Array.isArray(items.outputs)) {
    items.outputs = identity(items.outputs, (o) => (o.url ? 'u:' + o.url : (o.name ? 'n:' + o.name : 'j:' + JSON.stringify(o))));
  }
  out.items = items;
  return out;
}

// ------------------------------------------------------------------ image manifest
function refKind(v) {
  if (!isObj(v)) return null;
  if (typeof v.__idb === 'string' && v.__idb) return { key: v.__idb };
  if (typeof v.__cache === 'string' && v.__cache) return { key: v.__cache, isCache: true };
  if (typeof v.__blob === 'string' && v.__blob) return { key: v.__blob, isBlob: true };
  return null;
}

// Reference images of every board, then (when the gallery is taken) every
// gallery entry's stored display and original images. Each key once; each
// entry name once, so that every name maps to exactly one key.
function buildImageManifest(boards, outputs) {
  const keys = new Set();
  const names = new Set();
  const out = [];
  for (const b of arr(boards)) {
    for (const n of arr(b && b.nodes)) {
      if (!isObj(n) || n.type !== 'ref' || !isObj(n.data)) continue;
      for (const field of ['data', 'url']) {
        const r = refKind(n.data[field]);
        if (!r || keys.has(r.key)) continue;
        keys.add(r.key);
        const name = uniqueEntryName(safeImageName((text(n.data.name) || 'ref') + '.png'), names);
        out.push(Object.assign({ key: r.key, name }, r.isCache ? { isCache: true } : {}, r.isBlob ? { isBlob: true } : {}));
      }
    }
  }
  for (const e of arr(outputs)) {
    if (!isObj(e)) continue;
    for (const k of [e.origIdb, e.idb]) {
      if (typeof k !== 'string' || !k || keys.has(k)) continue;
      keys.add(k);
      out.push({ key: k, name: uniqueEntryName('gallery_' + safeImageName(k) + '.png', names) });
    }
  }
  return out;
}

// ------------------------------------------------------------------ reading stored images
async function blobOfValue(v) {
  if (v == null) return null;
  if (typeof v === 'object' && typeof v.size === 'number' && typeof v.slice === 'function') return v;
  if (isObj(v) && 'ok' in v && 'value' in v) return v.ok ? blobOfValue(v.value) : null;
  if (typeof v === 'string' && v.startsWith('data:')) {
    const p = dataUrlParts(v);
    if (!p) return null;
    return new Blob([p.bytes], { type: p.mime || sniffImageType(p.bytes) });
  }
  return null;
}

// `files`: the target appends files by itself, so a stored image kept in a
// file is answered as that file ({from, size, crc}), never read here.
async function readManifestImage(entry, E, files) {
  if (typeof E.d.readImage === 'function') return blobOfValue(await E.d.readImage(entry));
  const R = g.QLMImageRefs;
  try {
    if (entry.isCache) {
      if (R && typeof R.readCacheBlob === 'function') {
        const b = await R.readCacheBlob(entry.key);
        if (b) return b;
      }
    }
    if (entry.isBlob && R) {
      const bs = R.ImageBlobStore;
      if (bs && typeof bs.getBlob === 'function') {
        const b = await bs.getBlob(entry.key);
        if (b) return b;
      }
    }
    const store = E.imageStore();
    if (!store) return null;
    if (files && typeof store.fileEntry === 'function') {
      const f = await store.fileEntry(entry.key);
      if (f && f.size > 0) return f;
    }
    // The stored bytes as read: the archive takes them as they are.
    if (typeof store.getBytes === 'function') {
      const u = await store.getBytes(entry.key);
      if (u instanceof Uint8Array && u.length) return u;
    }
    if (typeof store.getBlob === 'function') {
      const b = await store.getBlob(entry.key);
      if (b) return b;
    }
    return blobOfValue(await store.get(entry.key));
  } catch { return null; }
}

async function blobBytes(b) {
  if (typeof b.arrayBuffer === 'function') return new Uint8Array(await b.arrayBuffer());
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(new Uint8Array(r.result));
    r.onerror = () => reject(r.error || new Error('读取失败'));
    r.readAsArrayBuffer(b);
  });
}

// ------------------------------------------------------------------ plugin modules (guarded)
function pluginBackup() { const P = g.QLMRuntimePluginBackup; return P && typeof P === 'object' ? P : null; }
function pluginData() { const P = g.QLMPluginData; return P && typeof P === 'object' ? P : null; }

async function tryCall(obj, name, ...args) {
  if (!obj || typeof obj[name] !== 'function') return undefined;
  try { return await obj[name](...args); } catch { return undefined; }
}

// ------------------------------------------------------------------ counts
function listOf(answer, field) {
  if (Array.isArray(answer)) return answer;
  if (isObj(answer) && Array.isArray(answer[field])) return answer[field];
  return [];
}
function galleryList(answer) {
  if (Array.isArray(answer)) return answer;
  if (isObj(answer)) return Array.isArray(answer.files) ? answer.files : (Array.isArray(answer.outputs) ? answer.outputs : []);
  return [];
}
// A gallery entry as it is stored: the list answers entries with their
// display copy read in (`data`), which belongs in the image store, never in
// a backup or the stored index.
function storedEntry(e) {
  const c = Object.assign({}, e);
  delete c.data;
  return c;
}

async function currentCounts(deps) {
  const E = env(deps);
  const safe = async (fn) => { try { return await fn(); } catch { return null; } };
  const [p, gr, ws, out] = await Promise.all([
    safe(() => E.api('prompts')), safe(() => E.api('groups')), safe(() => E.api('workspaces')), safe(() => E.api('outputs')),
  ]);
  return {
    prompts: listOf(p, 'prompts').length,
    groups: listOf(gr, 'groups').length,
    boards: listOf(ws, 'workspaces').length,
    gallery: galleryList(out).length,
  };
}

// ------------------------------------------------------------------ export
function withoutResults(boards) {
  return arr(boards).map((b) => Object.assign({}, b, {
    nodes: arr(b && b.nodes).map((n) => (isObj(n) && n.type === 'gen' && isObj(n.data) ? Object.assign({}, n, { data: Object.assign({}, n.data, { result: null }) }) : n)),
  }));
}

async function collectItems(sel, E, boards) {
  const items = {};
  if (sel.prompts) {
    const p = await E.api('prompts');
    items.prompts = isObj(p) ? p : { prompts: listOf(p, 'prompts') };
  }
  if (sel.nodeGroups) {
    const gr = await E.api('groups');
    const NG = g.QLMNodeGroups;
    let groups = listOf(gr, 'groups');
    if (NG && typeof NG.hydrateGroupSnapshot === 'function') {
      const out = [];
      for (const x of groups) { try { out.push(await NG.hydrateGroupSnapshot(x)); } catch { out.push(x); } }
      groups = out;
    }
    items.nodeGroups = { groups, groupGroups: listOf(gr, 'groupGroups') };
  }
  if (sel.workspaces) items.workspaces = { workspaces: withoutResults(boards.list), activeId: boards.activeId };
  if (sel.config) {
    const C = g.QLMConfigModel;
    if (!C || typeof C.wBackupConfig !== 'function') throw new Error('设置模块未就绪');
    items.config = C.wBackupConfig(!!sel.withKeys);
  }
  let outputs = null;
  if (sel.outputs) {
    outputs = galleryList(await E.api('outputs')).map(storedEntry);
    items.outputs = outputs;
  }
  const plugins = await tryCall(pluginBackup(), 'collect');
  if (Array.isArray(plugins) && plugins.length) items.plugins = plugins;
  const data = await tryCall(pluginData(), 'collectAll');
  if (Array.isArray(data) && data.length) items.pluginData = data;
  return { items, outputs };
}

function exportSummary(images, files) {
  return images + ' 张图片' + (files ? '（另含 ' + files + ' 个插件文件）' : '');
}

// A target the archive is written into: the host's save dialog on the
// desktop (written in pieces), a download in the browser.
async function openTarget(name, mime, E) {
  if (E.isDesktop()) {
    const open = typeof E.d.saveStream === 'function' ? E.d.saveStream
      : (g.QLMDesktop && typeof g.QLMDesktop.saveStream === 'function' ? (n, o) => g.QLMDesktop.saveStream(n, o) : null);
    if (!open) throw new Error('桌面端保存对话框不可用');
    const ext = name.slice(name.lastIndexOf('.') + 1);
    const w = await open(name, { title: '导出备份', filters: [{ name: ext.toUpperCase() + ' 文件', extensions: [ext] }] });
    if (!w) return null;
    return { desktop: true, files: w.files === true, write: (p) => w.write(p), finish: () => w.close(), abort: () => (typeof w.abort === 'function' ? w.abort() : undefined) };
  }
  const parts = [];
  return {
    desktop: false,
    write: async (p) => { parts.push(p); },
    async finish() {
      const blob = new Blob(parts, { type: mime });
      parts.length = 0;
      if (typeof E.d.download === 'function') return E.d.download(blob, name);
      const D = g.QLMDesktop;
      if (D && typeof D.saveBlob === 'function') { const r = await D.saveBlob(blob, name); if (r !== undefined) return r; }
      return browserSave(blob, name);
    },
    abort() { parts.length = 0; },
  };
}

// Blob or bytes (a stored image read as it is) and its length.
function sizeOf(v) { return !v ? 0 : (typeof v.size === 'number' ? v.size : (typeof v.length === 'number' ? v.length : 0)); }

async function writeZip(record, manifest, pluginFiles, target, E, progress) {
  const Z = zip();
  const w = Z.wCreateStoreZip({ now: new Date(E.now()), sink: target.write });
  await w.add(RECORD_NAME, JSON.stringify(record, null, 1));
  let images = 0;
  let files = 0;
  let done = 0;
  const total = manifest.length + pluginFiles.length;
  // The next few images are read while the current one is written: a read
  // waits mostly for the host, not for this page (never more than
  // IMAGES_AHEAD + 1 images in memory). A target that appends files itself
  // gets stored images as their files: only their size and CRC come here.
  const readAt = (n) => (n < manifest.length ? readManifestImage(manifest[n], E, !!target.files).catch(() => null) : null);
  const ahead = [];
  const reach = target.files ? FILES_AHEAD : IMAGES_AHEAD;
  for (let n = 0; n < reach; n++) ahead.push(readAt(n));
  for (let i = 0; i < manifest.length; i++) {
    const m = manifest[i];
    let data = await ahead.shift();
    ahead.push(readAt(i + reach));
    if (sizeOf(data) > 0) { await w.add('images/' + m.name, data); images++; }
    data = null;
    done++;
    progress(done, total);
    await E.yieldNow();
  }
  const P = pluginData();
  for (const f of pluginFiles) {
    let bytes = null;
    if (P && typeof P.readFile === 'function') { try { bytes = await P.readFile(f.id, f.name); } catch { bytes = null; } }
    const data = bytes && typeof bytes === 'object' && typeof bytes.size === 'number' && typeof bytes.slice === 'function' ? bytes
      : (bytes ? new Uint8Array(bytes.buffer ? bytes.buffer.slice(bytes.byteOffset || 0, (bytes.byteOffset || 0) + bytes.byteLength) : bytes) : null);
    const size = data ? (data.size != null ? data.size : data.length) : 0;
    if (size > 0) { await w.add('plugin-files/' + f.id + '/' + f.name, data); files++; }
    done++;
    progress(done, total);
    await E.yieldNow();
  }
  await w.generate();
  return { images, files };
}

// The JSON form: the record without the image list, with every readable
// image and plugin file embedded as a data URL. Written in pieces; images
// are read one at a time and their total is held to the cap.
async function writeJsonForm(record, manifest, pluginFiles, target, E, zipError) {
  const head = Object.assign({}, record);
  delete head.images;
  head.checksum = await checksumOf(record);
  const enc = new TextEncoder();
  const put = (s) => target.write(enc.encode(s));
  const headText = JSON.stringify(head);
  await put(headText.slice(0, -1) + ',"imagesData":[');
  let total = 0;
  let images = 0;
  let files = 0;
  for (const m of manifest) {
    const read = await readManifestImage(m, E);
    if (!sizeOf(read)) continue;
    total += sizeOf(read);
    if (total > JSON_IMAGES_CAP) throw Object.assign(new Error(zipError), { final: true });
    const bytes = read instanceof Uint8Array ? read : await blobBytes(read);
    await put((images ? ',' : '') + JSON.stringify({ key: m.key, name: m.name, data: dataUrlOf(bytes, sniffImageType(bytes)) }));
    images++;
    await E.yieldNow();
  }
  await put('],"pluginFilesData":[');
  const P = pluginData();
  for (const f of pluginFiles) {
    let bytes = null;
    if (P && typeof P.readFile === 'function') { try { bytes = await P.readFile(f.id, f.name); } catch { bytes = null; } }
    if (bytes && typeof bytes.slice === 'function' && typeof bytes.size === 'number') bytes = await blobBytes(bytes);
    if (!bytes || !bytes.length) continue;
    const u = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    await put((files ? ',' : '') + JSON.stringify({ id: f.id, name: f.name, data: 'data:' + pluginFileMime(f.name, u) + ';base64,' + bytesToBase64(u) }));
    files++;
  }
  await put(']}');
  return { images, files };
}

function pluginFileMime(name, bytes) {
  const sniffed = bytes ? sniffImageType(bytes) : '';
  if (sniffed && sniffed.startsWith('image/')) return sniffed;
  const n = text(name).toLowerCase();
  if (n.endsWith('.png')) return 'image/png';
  if (n.endsWith('.webp')) return 'image/webp';
  return 'image/jpeg';
}

async function checksumOf(record) {
  const S = g.QLMStorageBackup;
  if (S && typeof S.checksumOf === 'function') return S.checksumOf(record);
  return '';
}

// exportBackup(selection, deps, {onStatus}) → {ok, text} | {ok: false, cancelled?, error}.
// selection: {prompts, nodeGroups, workspaces, config, withKeys, outputs}.
async function exportBackup(selection, deps, hooks) {
  const E = env(deps);
  const sel = isObj(selection) ? selection : {};
  const onStatus = hooks && typeof hooks.onStatus === 'function' ? hooks.onStatus : () => {};
  let target = null;
  try {
    onStatus('正在收集数据…');
    const wsDoc = await E.api('workspaces');
    const boards = { list: listOf(wsDoc, 'workspaces'), activeId: isObj(wsDoc) ? text(wsDoc.activeId) : '' };
    const { items, outputs } = await collectItems(sel, E, boards);
    const manifest = buildImageManifest(boards.list, outputs);
    const listed = await tryCall(pluginData(), 'listFiles');
    const pluginFiles = arr(listed).filter((f) => isObj(f) && f.id && f.name).map((f) => ({ id: text(f.id), name: text(f.name), size: Number(f.size) || 0 }));

    const count = manifest.length + pluginFiles.length;
    if (count > 0) {
      const bytes = arr(outputs).reduce((s, e) => s + (Number(e && e.size) || 0), 0) + pluginFiles.reduce((s, f) => s + f.size, 0);
      const sizeMB = bytes / MIB;
      if (sizeMB >= 20 || count >= 20) {
        const summary = exportSummary(manifest.length, pluginFiles.length);
        const sizeText = sizeMB >= 1 ? '约 ' + Math.round(sizeMB) + ' MB' : '未记录（按张数估算偏大）';
        const yes = await E.ask('本次备份包含 ' + summary + '，预计体积 ' + sizeText + '。\n导出期间内存占用会明显上升，图库很大时页面会变慢。\n确定继续导出吗？',
          { title: '导出备份', okText: '继续导出' });
        if (!yes) return { ok: false, cancelled: true, error: '已取消导出（' + summary + ' / ' + sizeText + '）' };
      }
    }

    const S = g.QLMStorageBackup;
    let record;
    if (S && typeof S.create === 'function') {
      const store = S.create({ migrations: g.QLMStorageMigrations, schemaVersion: 2, checksum: S.wSha256, now: E.now });
      const r = await store.export(items);
      if (!r || !r.ok) throw new Error((r && r.error && r.error.message) || '备份记录生成失败');
      record = r.value;
    } else {
      record = { app: 'orvelle', kind: 'backup', backupVersion: 3, schemaVersion: 2, at: E.now(), items };
      record.checksum = await checksumOf(record);
    }
    record.images = manifest;
    record.pluginFiles = pluginFiles;

    const keys = Object.keys(items);
    const date = utcDate(record.at);
    let form = 'zip';
    let result;
    const progress = (n, t) => onStatus('正在导出… ' + n + ' / ' + t);
    // The archive's entry count is known before anything is written.
    const zipFits = 1 + count <= 65535;
    if (zipFits) {
      target = await openTarget('orvelle-backup-' + date + '.zip', 'application/zip', E);
      if (!target) return { ok: false, cancelled: true, error: TEXTS.cancelled };
      try {
        result = await writeZip(record, manifest, pluginFiles, target, E, progress);
      } catch (e) {
        if (target.desktop || e && e.sinkFailed) throw e;
        target.abort();
        target = null;
        form = 'json';
        result = { zipError: errText(e) };
      }
    } else {
      form = 'json';
      result = { zipError: zip().TEXTS.writerEntries };
    }
    if (form === 'json') {
      target = await openTarget('orvelle-backup-' + date + '.json', 'application/json', E);
      if (!target) return { ok: false, cancelled: true, error: TEXTS.cancelled };
      result = await writeJsonForm(record, manifest, pluginFiles, target, E, result.zipError);
    }
    onStatus('正在写入文件…');
    const written = await target.finish();
    target = null;
    if (written === false) return { ok: false, cancelled: E.isDesktop(), error: E.isDesktop() ? TEXTS.cancelled : TEXTS.backupFailed + '下载未能开始' };

    const filesPart = result.files ? ' + ' + result.files + ' 个插件文件' : '';
    const shown = form === 'zip'
      ? '✓ 已导出 ZIP 备份（' + keys.join(' / ') + ' + ' + result.images + ' 张图片' + filesPart + '），含校验和，恢复时可校验'
      : '✓ 已导出备份（JSON 内嵌 ' + result.images + ' 张图片' + filesPart + '；可联网时导出 ZIP 更小更稳）';
    E.wLog('backup', '导出备份：' + keys.join('/') + ' + 图片 ' + result.images + ' + 插件文件 ' + result.files);
    E.lsRawSet('qlm_backup_last_export_at', String(E.now()));
    return { ok: true, text: shown, form, images: result.images, files: result.files };
  } catch (e) {
    if (target) { try { await target.abort(); } catch { /* nothing more to undo */ } }
    return { ok: false, error: TEXTS.backupFailed + errText(e) };
  }
}

// ------------------------------------------------------------------ reading a file
function isZipName(name) { return /\.zip$/i.test(text(name)); }

async function fileText(file) {
  if (typeof file.text === 'function') return file.text();
  return new TextDecoder().decode(await blobBytes(file));
}

// readBackupFile(file, deps, {onStatus}) → {ok: true, backup} | {ok: false, error}.
// backup: {record (normalised), form, checksumState ("ok" | "mismatch" |
//   "none"), checksumPair, images [{key, name, read()}], pluginFiles [{id,
//   name, read()}], fileName}.
async function readBackupFile(file, deps, hooks) {
  const onStatus = hooks && typeof hooks.onStatus === 'function' ? hooks.onStatus : () => {};
  if (!file || typeof file.size !== 'number') return { ok: false, error: TEXTS.fileParse + '没有选择文件' };
  const name = text(file.name);
  let raw;
  let zipImages = [];
  let zipFiles = [];
  const zipped = isZipName(name);
  if (zipped) {
    onStatus(TEXTS.parsingZip);
    try {
      const Z = zip();
      const entries = await Z.wZipParseEntries(file, CAPS);
      const byName = new Map();
      for (const e of entries) if (!e.dir && Z.safeEntryName(e.name)) byName.set(e.name, e);
      const rec = byName.get(RECORD_NAME);
      if (!rec) return { ok: false, error: TEXTS.noRecord };
      // Every entry the restore may read is checked on the directory now:
      // a crafted entry is refused before anything is read or written.
      for (const [n, e] of byName) {
        if (n === RECORD_NAME || n.startsWith('images/') || n.startsWith('plugin-files/')) Z.wZipCheckEntry(e, CAPS);
      }
      if (rec.size > ENTRY_CAP) throw new Error(TEXTS.recordTooBig);
      const bytes = await Z.wZipReadEntry(file, rec, CAPS);
      raw = JSON.parse(new TextDecoder().decode(bytes));
      const reader = (e) => () => Z.wZipReadEntry(file, e, CAPS);
      // An image's checked bytes with the slice of the archive that holds
      // them: a store that writes Blobs takes the slice, not a copy.
      const slicer = (e) => (typeof Z.wZipReadEntrySlice === 'function' ? () => Z.wZipReadEntrySlice(file, e, CAPS) : null);
      // Read and checked off the page's thread by an entry reader (see the
      // restore): only the slice, its digest and its first bytes come here.
      const checker = (e) => (r) => r.read(file, e, CAPS);
      for (const [n, e] of byName) {
        if (n.startsWith('images/') && n.length > 7) zipImages.push({ name: n.slice(7), read: reader(e), readSlice: slicer(e), readChecked: checker(e), size: e.size });
        else if (n.startsWith('plugin-files/')) {
          const rest = n.slice(13);
          const slash = rest.indexOf('/');
          if (slash <= 0) continue;
          const id = rest.slice(0, slash);
          const fname = rest.slice(slash + 1);
          if (!fname || fname.includes('/')) continue;
          zipFiles.push({ id, name: fname, read: reader(e), size: e.size, entry: n });
        }
      }
    } catch (e) {
      return { ok: false, error: TEXTS.zipParse + errText(e) };
    }
  } else {
    try {
      raw = JSON.parse(await fileText(file));
    } catch (e) {
      return { ok: false, error: TEXTS.fileParse + errText(e) };
    }
  }
  if (!isObj(raw) || raw.kind !== 'backup' || !isObj(raw.items)) return { ok: false, error: TEXTS.notBackup };

  let checksumState = 'none';
  let checksumPair = null;
  if (typeof raw.checksum === 'string' && raw.checksum) {
    let actual = '';
    try { actual = await checksumOf(raw); } catch { actual = ''; }
    if (actual && actual === raw.checksum) checksumState = 'ok';
    else {
      checksumState = 'mismatch';
      checksumPair = { file: raw.checksum.slice(0, 12), actual: actual.slice(0, 12) };
    }
  }
  let record;
  try { record = normalizeBackup(raw); } catch (e) { return { ok: false, error: errText(e) }; }

  let images = [];
  if (zipped) {
    const keyOfName = new Map();
    for (const m of arr(raw.images)) {
      if (!isObj(m) || typeof m.name !== 'string' || typeof m.key !== 'string' || !m.key) continue;
      if (!keyOfName.has(m.name)) keyOfName.set(m.name, m.key);
    }
    images = zipImages.filter((i) => keyOfName.has(i.name)).map((i) => ({ key: keyOfName.get(i.name), name: i.name, read: i.read, readSlice: i.readSlice, readChecked: i.readChecked, size: i.size }));
  }
  if (!images.length && Array.isArray(raw.imagesData)) {
    images = raw.imagesData.filter((i) => isObj(i) && typeof i.key === 'string' && i.key && typeof i.data === 'string' && i.data)
      .map((i) => ({ key: i.key, name: text(i.name), read: async () => { const p = dataUrlParts(i.data); if (!p) throw new Error('图片数据无法解码'); return p.bytes; } }));
  }
  let pluginFiles = zipFiles;
  if (!pluginFiles.length && Array.isArray(raw.pluginFilesData)) {
    pluginFiles = raw.pluginFilesData.filter((f) => isObj(f) && f.id && f.name && typeof f.data === 'string' && f.data)
      .map((f) => ({ id: text(f.id), name: text(f.name), read: async () => { const p = dataUrlParts(f.data); if (!p) throw new Error('文件数据无法解码'); return p.bytes; } }));
  }
  return {
    ok: true,
    backup: { record, form: zipped ? 'zip' : 'json', checksumState, checksumPair, images, pluginFiles, fileName: name },
  };
}

// ------------------------------------------------------------------ what a backup holds
function secretCounts(cfg) {
  let plain = 0;
  let kept = 0;
  const look = (v) => {
    if (typeof v !== 'string' || !v) return;
    if (v === KEEP) kept++;
    else if (v !== CLEAR) plain++;
  };
  for (const p of arr(cfg && cfg.providers)) for (const k of arr(p && p.keys)) look(k && k.value);
  for (const c of arr(cfg && cfg.llm && cfg.llm.providers)) for (const k of arr(c && c.keys)) look(k && k.value);
  return { plain, kept };
}

function pluginListOf(record) {
  const items = isObj(record && record.items) ? record.items : {};
  const seen = new Map();
  for (const p of arr(items.plugins)) if (isObj(p) && p.id) seen.set(text(p.id), text(p.version));
  for (const d of arr(items.pluginData)) if (isObj(d) && d.id && !seen.has(text(d.id))) seen.set(text(d.id), '');
  return seen;
}

// summaryOf(backup) → what the page shows before a restore.
function summaryOf(backup) {
  const rec = backup.record;
  const items = rec.items || {};
  const parts = [];
  if (isObj(items.config)) {
    const cfg = items.config;
    const services = arr(cfg.providers).length;
    const models = arr(cfg.providers).reduce((s, p) => s + arr(p && p.models).length, 0);
    const sc = secretCounts(cfg);
    parts.push({
      key: 'config', label: '设置',
      detail: services + ' 个服务 / ' + models + ' 个模型 / ' + (sc.plain ? sc.plain + ' 个明文密钥' : '无明文密钥') + (sc.kept ? '（' + sc.kept + ' 个保留本机值）' : ''),
      plain: sc.plain, kept: sc.kept,
    });
  }
  if (isObj(items.prompts)) parts.push({ key: 'prompts', label: '提示词库（含分组）', detail: arr(items.prompts.prompts).length + ' 条' });
  if (isObj(items.nodeGroups)) parts.push({ key: 'nodeGroups', label: '节点组（含分组）', detail: arr(items.nodeGroups.groups).length + ' 组' });
  if (isObj(items.workspaces)) parts.push({ key: 'workspaces', label: '画布绘馆', detail: arr(items.workspaces.workspaces).length + ' 个' });
  if (Array.isArray(items.outputs)) parts.push({ key: 'outputs', label: '图库（含缩略图+原图）', detail: items.outputs.length + ' 张' });
  const plugins = pluginListOf(rec);
  const pluginIds = new Set(plugins.keys());
  for (const f of arr(backup.pluginFiles)) pluginIds.add(f.id);
  const pluginPart = pluginIds.size ? {
    ids: Array.from(pluginIds).map((id) => (plugins.get(id) ? id + '@' + plugins.get(id) : id)),
  } : null;
  const warnings = [];
  if (!isObj(items.config)) warnings.push('⚠ 该备份**不含设置**：服务、自定义模型、API Key 都无法恢复（导出时未勾选「设置」，或备份来自旧版本）');
  else {
    const sc = secretCounts(items.config);
    if (!sc.plain && sc.kept) warnings.push('⚠ 该备份的设置里密钥是「保留本机原值」：换到没有该 Key 的设备上，Key 会为空（导出时请勾选「包含 API Key」）');
  }
  return {
    at: typeof rec.at === 'number' ? rec.at : null,
    version: rec.backupVersion != null ? rec.backupVersion : rec.version,
    parts, pluginPart, warnings,
    images: arr(backup.images).length,
    pluginFiles: arr(backup.pluginFiles).length,
    checksumOk: backup.checksumState === 'ok',
  };
}

// ------------------------------------------------------------------ kept keys and their addresses
// Where an address points, its credentials (user-info secret, credential
// query values) left out: a backup without keys carries them as "__KEEP__"
// (the configuration model owns that rule; without it the whole address
// counts).
function addressTarget(url) {
  const C = g.QLMConfigModel;
  try { if (C && typeof C.urlTarget === 'function') return C.urlTarget(text(url)); } catch { /* whole address */ }
  return text(url).trim();
}
// Every address a request of a service can reach: its base and fallback
// addresses and each path that may itself be a whole address (an image
// service's generation and edit paths; a path is used as it stands when it
// starts with a web scheme). A language-model channel appends fixed paths to
// its addresses, so they are its whole reach.
const SERVICE_PATHS = [['genPath', '/images/generations'], ['editPath', '/images/edits']];
const reachOf = (rec, paths) => [
  addressTarget(rec && rec.baseUrl),
  ...arr(rec && rec.fallbacks).map((f) => addressTarget(f)),
  ...paths.map(([field, fallback]) => addressTarget(text(rec && rec[field]).trim() || fallback)),
];
const sameList = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const keeps = (v) => v === KEEP || (typeof v === 'string' && v.includes('•'));

// A key the backup asks to keep stays only where it was used: a restored
// service or channel that has no current record of the same id, or whose
// reach differs in any address or path from that record's, gets the key
// emptied, and the key is listed as missing. The older single-channel key
// follows its base address, the GitHub token its repository, the custom
// image host's token and headers its upload address, the same way.
function guardKeptKeys(cfgIn, current) {
  const cfg = clone(cfgIn) || {};
  const cur = isObj(current) ? current : {};
  const missing = [];
  for (const p of arr(cfg.providers)) {
    if (!isObj(p)) continue;
    const id = text(p.id);
    const here = arr(cur.providers).find((c) => c && text(c.id) === id);
    if (here && sameList(reachOf(p, SERVICE_PATHS), reachOf(here, SERVICE_PATHS))) continue;
    for (const k of arr(p.keys)) {
      if (!isObj(k) || !keeps(k.value)) continue;
      k.value = CLEAR;
      missing.push({ path: 'providers.' + id + '.keys.' + text(k.id) + '.value', label: '生图服务「' + (text(p.name) || id) + '」的 Key' });
    }
  }
  const channels = isObj(cfg.llm) ? arr(cfg.llm.providers) : [];
  const curChannels = isObj(cur.llm) ? arr(cur.llm.providers) : [];
  for (const c of channels) {
    if (!isObj(c)) continue;
    const id = text(c.id);
    const here = curChannels.find((x) => x && text(x.id) === id);
    if (here && sameList(reachOf(c, []), reachOf(here, []))) continue;
    for (const k of arr(c.keys)) {
      if (!isObj(k) || !keeps(k.value)) continue;
      k.value = CLEAR;
      missing.push({ path: 'llm.providers.' + id + '.keys.' + text(k.id) + '.value', label: 'LLM 渠道「' + (text(c.name) || id) + '」的 Key' });
    }
  }
  // The older single-channel form: its key goes with its base address to the
  // first channel.
  if (isObj(cfg.llm) && !Array.isArray(cfg.llm.providers) && keeps(cfg.llm.apiKey)) {
    const first = curChannels[0];
    const base = cfg.llm.baseUrl == null ? addressTarget(first && first.baseUrl) : addressTarget(cfg.llm.baseUrl);
    if (!first || base !== addressTarget(first.baseUrl)) {
      cfg.llm.apiKey = CLEAR;
      missing.push({ path: 'llm.apiKey', label: 'LLM Key（旧格式）' });
    }
  }
  // A GitHub token writes into the repository the host names: it stays only
  // with the same owner and repository.
  const github = isObj(cfg.imageTransfer) && isObj(cfg.imageTransfer.imageHost) ? cfg.imageTransfer.imageHost.github : null;
  if (isObj(github) && keeps(github.token)) {
    const curGithub = isObj(cur.imageTransfer) && isObj(cur.imageTransfer.imageHost) ? cur.imageTransfer.imageHost.github : null;
    const same = isObj(curGithub) && ['owner', 'repo'].every((f) => text(curGithub[f]).trim() === text(github[f]).trim());
    if (!same) {
      github.token = CLEAR;
      missing.push({ path: 'imageTransfer.imageHost.github.token', label: 'GitHub 图床 Token' });
    }
  }
  const generic = isObj(cfg.imageTransfer) && isObj(cfg.imageTransfer.imageHost) ? cfg.imageTransfer.imageHost.generic : null;
  if (isObj(generic)) {
    const curGeneric = isObj(cur.imageTransfer) && isObj(cur.imageTransfer.imageHost) ? cur.imageTransfer.imageHost.generic : null;
    const same = isObj(curGeneric) && addressTarget(curGeneric.uploadUrl) === addressTarget(generic.uploadUrl);
    if (!same) {
      if (isObj(generic.auth) && keeps(generic.auth.token)) {
        generic.auth.token = CLEAR;
        missing.push({ path: 'imageTransfer.imageHost.generic.auth.token', label: '自定义图床 Token' });
      }
      if (isObj(generic.headers)) {
        for (const name of Object.keys(generic.headers)) {
          if (!keeps(generic.headers[name])) continue;
          // An empty value would keep the stored one: "__CLEAR__" empties it.
          generic.headers[name] = CLEAR;
          missing.push({ path: 'imageTransfer.imageHost.generic.headers.' + name, label: '自定义图床请求头 ' + name });
        }
      }
    }
  }
  return { config: cfg, missing };
}

function keepMissingText(missing) {
  const list = arr(missing);
  if (!list.length) return '';
  const labels = [];
  for (const m of list) {
    const l = text(m && m.label) || text(m && m.path) || '密钥';
    if (!labels.includes(l)) labels.push(l);
  }
  return '⚠︎ 有 ' + list.length + ' 个密钥字段在备份里是「保留本机原值」（__KEEP__），但本机没有对应值，已保持为空：'
    + labels.slice(0, 3).join('、') + (labels.length > 3 ? ' 等 ' + labels.length + ' 类' : '') + '。请到「服务与 Key 设置」里补填。';
}

// ------------------------------------------------------------------ checking a backup's content
// checkContent(backup, {parts, plugins, origin}) → the entries that may be
// written and the number of entries refused.
function checkContent(backup, opts) {
  const o = isObj(opts) ? opts : {};
  const parts = o.parts instanceof Set ? o.parts : new Set(arr(o.parts));
  const items = backup.record.items || {};
  let skipped = 0;
  const ok = {};
  if (parts.has('workspaces') && isObj(items.workspaces)) {
    const boards = arr(items.workspaces.workspaces).filter((b) => {
      const good = typeof b.id === 'string' && BOARD_ID_RE.test(b.id);
      if (!good) skipped++;
      return good;
    });
    ok.workspaces = { workspaces: boards, activeId: boards.some((b) => b.id === items.workspaces.activeId) ? items.workspaces.activeId : (boards[0] ? boards[0].id : '') };
  }
  if (parts.has('outputs') && Array.isArray(items.outputs)) {
    ok.outputs = items.outputs.filter((e) => {
      const good = isObj(e) && galleryNameOk(e.name);
      if (!good) skipped++;
      return good;
    }).map((e) => {
      const c = Object.assign({}, e);
      delete c.data;
      if (c.idb !== undefined && c.idb !== 'out_' + c.name) delete c.idb;
      if (c.origIdb !== undefined && c.origIdb !== 'out_orig_' + c.name) delete c.origIdb;
      return c;
    });
  }
  const wantImages = parts.has('outputs') || parts.has('nodeGroups') || parts.has('workspaces');
  ok.images = [];
  if (wantImages) {
    const seen = new Set();
    for (const img of arr(backup.images)) {
      const gallery = text(img.name).startsWith('gallery_');
      if (gallery && !parts.has('outputs')) continue;
      if (seen.has(img.key)) continue;
      seen.add(img.key);
      if (!imageKeyOk(img.key, o.origin)) { skipped++; continue; }
      ok.images.push(img);
    }
  }
  if (o.plugins) {
    ok.plugins = arr(items.plugins).filter((p) => {
      const good = isObj(p) && typeof p.id === 'string' && PLUGIN_ID_RE.test(p.id);
      if (!good) skipped++;
      return good;
    });
    ok.pluginData = arr(items.pluginData).filter((p) => {
      const good = isObj(p) && typeof p.id === 'string' && PLUGIN_ID_RE.test(p.id);
      if (!good) skipped++;
      return good;
    });
    ok.pluginFiles = arr(backup.pluginFiles).filter((f) => {
      const good = PLUGIN_ID_RE.test(text(f.id)) && pluginFileOk(f.name);
      if (!good) skipped++;
      return good;
    });
  }
  return { ok, skipped };
}

// ------------------------------------------------------------------ restore
function partNames(parts, plugins) {
  const names = PARTS.filter(([k]) => parts.has(k)).map(([, n]) => n);
  if (plugins) names.push(PLUGIN_PART);
  return names;
}

function identityOf(item) {
  if (isObj(item) && item.id != null && item.id !== '') return 'id:' + text(item.id);
  if (isObj(item) && item.name != null && item.name !== '') return 'name:' + text(item.name);
  return 'json:' + JSON.stringify(item);
}
function union(current, backup) {
  const seen = new Set(arr(current).map(identityOf));
  const out = arr(current).slice();
  for (const b of arr(backup)) {
    const id = identityOf(b);
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(b);
  }
  return out;
}

function answerOk(r) {
  if (r === false || r == null) return false;
  if (isObj(r) && 'ok' in r) return !!r.ok;
  return true;
}
function answerError(r, fallback) {
  if (isObj(r)) {
    if (typeof r.error === 'string' && r.error) return r.error;
    if (isObj(r.error) && r.error.message) return text(r.error.message);
  }
  return fallback;
}

async function putImage(store, key, value) {
  try { return answerOk(await store.put(key, value)); } catch { return false; }
}

// Whether the store holds a value under the key: a merge never writes over
// one. A store that cannot say counts it as there (nothing is overwritten).
function storedKeysProbe(store) {
  let all = null;
  return async (key) => {
    try {
      if (typeof store.has === 'function') return !!(await store.has(key));
      if (typeof store.keys === 'function') {
        if (!all) all = new Set(arr(await store.keys()).map(text));
        return all.has(key);
      }
      return (await store.get(key)) != null;
    } catch { return true; }
  };
}

// Cached references resolve from the page's cache storage: a restored one
// is put back there too.
async function putCache(url, blob) {
  try {
    const C = g.caches;
    if (!C || typeof C.open !== 'function' || typeof Response !== 'function') return;
    const cache = await C.open(CACHE_NAME);
    await cache.put(url, new Response(blob, { headers: { 'Content-Type': blob.type || 'application/octet-stream' } }));
  } catch { /* the image store holds it */ }
}

function utf8Bytes(s) { try { return new TextEncoder().encode(s).length; } catch { return s.length; } }

async function restorePlugins(ok, E, counters, merge) {
  const PB = pluginBackup();
  const PD = pluginData();
  const restoredIds = new Set();
  // A merge leaves a plugin this machine knows, its data and its files as
  // they are; it only adds what is missing.
  const known = merge ? E.lsGet('qlm_plugins', {}) : {};
  const plugins = merge && isObj(known) ? ok.plugins.filter((p) => !Object.prototype.hasOwnProperty.call(known, p.id)) : ok.plugins;
  if (plugins.length) {
    const n = await tryCall(PB, 'restore', plugins);
    if (typeof n === 'number' && n > 0) counters.plugins = n;
    for (const p of plugins) restoredIds.add(p.id);
  }
  const hasData = new Set();
  if (merge) for (const r of arr(await tryCall(PD, 'collectAll'))) if (isObj(r) && r.id != null) hasData.add(text(r.id));
  const data = [];
  for (const rec of ok.pluginData) {
    if (hasData.has(text(rec.id))) continue;
    const json = JSON.stringify(rec.data == null ? {} : rec.data);
    if (utf8Bytes(json) > PLUGIN_DATA_MAX) { counters.skipped++; continue; }
    data.push(rec);
  }
  if (data.length) await tryCall(PD, 'restoreAll', data);
  if (ok.pluginFiles.length && PD && typeof PD.restoreFiles === 'function') {
    const used = new Map();
    const sizes = new Map();
    for (const f of arr(await tryCall(PD, 'listFiles'))) {
      if (!isObj(f)) continue;
      used.set(text(f.id), (used.get(text(f.id)) || 0) + (Number(f.size) || 0));
      sizes.set(text(f.id) + '/' + text(f.name), Number(f.size) || 0);
    }
    for (const f of ok.pluginFiles) {
      if (merge && sizes.has(f.id + '/' + f.name)) continue;
      let bytes;
      try { bytes = await f.read(); } catch { continue; }
      const old = sizes.get(f.id + '/' + f.name) || 0;
      const q = quotaOk(used.get(f.id) || 0, bytes.length, old);
      if (!q || !q.ok) { counters.skipped++; continue; }
      const dataUrl = 'data:' + pluginFileMime(f.name, bytes) + ';base64,' + bytesToBase64(bytes);
      const n = await tryCall(PD, 'restoreFiles', [{ id: f.id, name: f.name, data: dataUrl }]);
      if (typeof n === 'number' && n > 0) {
        counters.files += n;
        used.set(f.id, (used.get(f.id) || 0) - old + bytes.length);
        sizes.set(f.id + '/' + f.name, bytes.length);
      }
      await E.yieldNow();
    }
  }
  // Restored plugin code runs at the next start only once the user enables
  // it again.
  if (restoredIds.size) {
    const H = g.QLMPluginHost;
    if (H && typeof H.setEnabled === 'function') {
      for (const id of restoredIds) { try { H.setEnabled(id, false); } catch { /* not registered in this page */ } }
    }
    const state = E.lsGet('qlm_plugins', {});
    const next = isObj(state) ? Object.assign({}, state) : {};
    for (const id of restoredIds) next[id] = Object.assign({ settings: {}, data: {} }, isObj(next[id]) ? next[id] : {}, { enabled: false });
    if (!E.lsSet('qlm_plugins', next)) throw new Error('插件状态保存失败');
  }
  return restoredIds;
}

// Whether the desktop's file store holds the values (not the browser's
// storage).
function fileStoreEnabled() {
  const F = g.QLMStorageFile;
  try { return !!(F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled)); } catch { return false; }
}

// Whether it is on and its flushAll records what was written with
// {save: false}.
function fileStoreOn() {
  return fileStoreEnabled() && typeof g.QLMStorageFile.flushAll === 'function';
}

// The desktop keeps written values in memory until its flush: a reload
// before everything is on disk would drop them. The browser's local storage
// reaches the disk late too: its writes of the user's keys are settled
// (copied into the indexed database on disk) instead.
async function flushBeforeReload() {
  const F = g.QLMStorageFile;
  if (!fileStoreEnabled()) {
    const R = g.QLMStorageRuntime;
    if (!R || typeof R.settle !== 'function') return { ok: true };
    let d = null;
    try { d = await R.settle(); } catch (e) { d = { ok: false, error: errText(e) }; }
    return d && d.ok !== false ? { ok: true } : { ok: false, error: text(d && d.error) || TEXTS.unsaved };
  }
  if (typeof F.flushAll !== 'function') return { ok: true };
  let ok = false;
  let error = '';
  try { ok = await F.flushAll(); } catch (e) { ok = false; error = errText(e); }
  if (ok) return { ok: true };
  if (!error) {
    try { error = typeof F.lastError === 'function' ? text(F.lastError()) : text(F.kv && F.kv.lastError); } catch { error = ''; }
  }
  return { ok: false, error: error || TEXTS.unsaved };
}

// restoreBackup(backup, {parts, merge, plugins}, deps, {onStatus}) →
// {ok: true, text, missing, missingText, reloadMs} | {ok: false, error}.
async function restoreBackup(backup, options, deps, hooks) {
  const E = env(deps);
  const o = isObj(options) ? options : {};
  const parts = new Set(arr(o.parts));
  const merge = !!o.merge;
  const withPlugins = !!o.plugins;
  const onStatus = hooks && typeof hooks.onStatus === 'function' ? hooks.onStatus : () => {};
  if (!parts.size && !withPlugins) return { ok: false, error: TEXTS.nothingTicked };
  try {
    const items = backup.record.items || {};
    const { ok, skipped } = checkContent(backup, { parts, plugins: withPlugins, origin: E.origin() });
    const counters = { skipped, files: 0, plugins: 0 };
    let missing = [];

    // 0. the restore is marked running, on disk, before anything is written
    const mark = { at: E.now(), name: text(backup.fileName), merge, parts: Array.from(parts), plugins: withPlugins };
    if (!E.lsSet(RESTORE_MARK_KEY, mark)) return { ok: false, error: TEXTS.restoreFailed + TEXTS.markFailed };
    const marked = await flushBeforeReload();
    if (!marked.ok) { E.lsRemove(RESTORE_MARK_KEY); return { ok: false, error: TEXTS.restoreFailed + TEXTS.markFailed + '（' + marked.error + '）' }; }

    // 1. settings (overwrite only)
    if (parts.has('config') && !merge && isObj(items.config)) {
      onStatus('正在恢复设置…');
      const C = g.QLMConfigModel;
      const current = C && typeof C.readConfig === 'function' ? C.readConfig() : {};
      const guarded = guardKeptKeys(items.config, current);
      const r = await E.api('config', guarded.config);
      if (!answerOk(r)) throw new Error(answerError(r, '设置保存失败'));
      missing = guarded.missing.concat(arr(r && r.missingKeep));
    }
    // 2. libraries and boards
    if (parts.has('prompts') && isObj(items.prompts)) {
      onStatus('正在恢复提示词库…');
      let prompts = arr(items.prompts.prompts);
      if (merge) prompts = union(listOf(await E.api('prompts'), 'prompts'), prompts);
      const r = await E.api('prompts', Object.assign({}, items.prompts, { prompts }));
      if (!answerOk(r)) throw new Error(answerError(r, '提示词库保存失败'));
    }
    if (parts.has('nodeGroups') && isObj(items.nodeGroups)) {
      onStatus('正在恢复节点组…');
      const NG = g.QLMNodeGroups;
      let groups = [];
      for (const x of arr(items.nodeGroups.groups)) {
        let v = x;
        if (NG && typeof NG.prepareGroupSnapshotForStorage === 'function') { try { v = await NG.prepareGroupSnapshotForStorage(x); } catch { v = x; } }
        groups.push(v);
      }
      let folders = arr(items.nodeGroups.groupGroups);
      if (merge) {
        const cur = await E.api('groups');
        groups = union(listOf(cur, 'groups'), groups);
        folders = union(listOf(cur, 'groupGroups'), folders);
      }
      const r = await E.api('groups', { groups, groupGroups: folders });
      if (!answerOk(r)) throw new Error(answerError(r, '节点组保存失败'));
    }
    if (ok.workspaces) {
      onStatus('正在恢复画布…');
      let boards = ok.workspaces.workspaces;
      let activeId = ok.workspaces.activeId;
      if (merge) {
        const cur = await E.api('workspaces');
        boards = union(listOf(cur, 'workspaces'), boards);
        activeId = isObj(cur) && cur.activeId ? text(cur.activeId) : activeId;
      }
      const r = await E.api('workspaces', { workspaces: boards, activeId });
      if (!answerOk(r)) throw new Error(answerError(r, '画布保存失败'));
    }
    // 3. plugins (only when asked for)
    let pluginIds = new Set();
    if (withPlugins) {
      onStatus('正在恢复插件…');
      pluginIds = await restorePlugins(ok, E, counters, merge);
    }
    // 4. gallery
    if (ok.outputs) {
      onStatus('正在恢复图库…');
      let files = ok.outputs;
      // The list reads each stored display copy in as `data`: that goes
      // back to the image store's keeping, not into the index. An older
      // entry's own inline `data` (it has no display copy key) stays.
      if (merge) files = union(galleryList(await E.api('outputs')).map((e) => (isObj(e) && e.idb ? storedEntry(e) : e)), files);
      const r = await E.api('outputs', { action: 'restore', files });
      if (!answerOk(r)) throw new Error(answerError(r, '图库保存失败'));
    }
    // 5. counts read back
    const checks = [];
    if (parts.has('prompts') && isObj(items.prompts)) checks.push('提示词 ' + listOf(await E.api('prompts'), 'prompts').length + '/' + arr(items.prompts.prompts).length);
    if (ok.workspaces) checks.push('画布 ' + listOf(await E.api('workspaces'), 'workspaces').length + '/' + ok.workspaces.workspaces.length);
    if (ok.outputs) checks.push('图库 ' + galleryList(await E.api('outputs')).length + '/' + ok.outputs.length);
    const countText = checks.length ? '；校验（实际/备份）：' + checks.join(' · ') + (merge ? '（合并模式，实际≥备份属正常）' : '') : '';

    // 6. images, a few at a time (below)
    let written = 0;
    let keptHere = 0;
    const failed = [];
    const store = ok.images.length ? E.imageStore() : null;
    if (ok.images.length && !store) throw new Error('图片存储不可用');
    const prefix = E.blobPrefix();
    // A merge adds what is missing and leaves every image already stored
    // under a key as it is (a reference or gallery picture of this machine
    // keeps its own bytes).
    const stored = merge && store ? storedKeysProbe(store) : null;
    const images = [];
    for (const img of ok.images) {
      if (stored && (await stored(img.key))) keptHere++;
      else images.push(img);
    }
    // IMAGE_WRITERS images are read and written at once (CHECKED_WRITERS
    // through the entry reader below).
    const putBytes = typeof store?.putBytes === 'function' ? (k, b, t, o) => store.putBytes(k, b, t, o) : null;
    // The desktop's store writes each file at once and records it in its
    // index with the batch's one save (below); other stores save per put.
    const deferSave = !!putBytes && fileStoreOn();
    const putOne = async (img, bytes, slice) => {
      const type = sniffImageType(bytes);
      // The store takes the bytes as they are where it can (and the slice
      // of the archive holding them, to write without copying them); else a
      // Blob for blob keys, a data URL for the others.
      const blobKey = img.key.startsWith(prefix);
      const bytesPut = !blobKey && putBytes;
      const opts = deferSave ? { save: false } : {};
      if (slice) opts.blob = slice;
      const put = async () => {
        if (bytesPut) { try { return answerOk(await putBytes(img.key, bytes, type, opts)); } catch { return false; } }
        return putImage(store, img.key, blobKey ? new Blob([bytes], { type }) : dataUrlOf(bytes, type));
      };
      // A store may answer false for a write it could not confirm at once
      // (the desktop's file is written but its index not yet saved): once the
      // store has settled the same value is put once more before the image
      // counts as failed.
      let good = await put();
      if (!good) {
        await flushBeforeReload();
        good = await put();
      }
      if (good && img.key.includes(CACHE_PATH)) await putCache(img.key, new Blob([bytes], { type }));
      return good ? (bytesPut && deferSave ? 'unsaved' : true) : false;
    };
    // Images of a ZIP go to a store that writes Blobs as checked slices of
    // the archive: read, checked and digested by ENTRY_READERS workers, so
    // their bytes never come into the page (taking them in was most of the
    // page's time). Blob keys and cached references keep the bytes path.
    const putBlob = deferSave && typeof store?.putBlob === 'function' ? (k, b, t, o) => store.putBlob(k, b, t, o) : null;
    const viaReader = (img) => typeof img.readChecked === 'function' && !img.key.startsWith(prefix) && !img.key.includes(CACHE_PATH);
    let reader = null;
    if (putBlob && images.some(viaReader)) { try { reader = zip().wZipEntryReader({ workers: ENTRY_READERS }); } catch { reader = null; } }
    const putChecked = async (img) => {
      let got = null;
      try { got = await img.readChecked(reader); } catch { return null; }
      const type = sniffImageType(got.head);
      const sha16 = Array.from(got.digest.subarray(0, 8), (b) => b.toString(16).padStart(2, '0')).join('');
      const put = async () => { try { return answerOk(await putBlob(img.key, got.blob, type, { sha16, save: false })); } catch { return false; } };
      let good = await put();
      if (!good) {
        await flushBeforeReload();
        good = await put();
      }
      return good ? 'unsaved' : false;
    };
    const results = new Array(images.length);
    // Written images the index does not name on disk yet, and the one save
    // that runs at a time: a failed save fails every image it was to name.
    let unsaved = [];
    let saving = Promise.resolve();
    // The store's settle: whether everything written before it is on disk.
    // Its flushAll also asks that nothing else be left to write, which the
    // other writers of the restore keep untrue while they run.
    const savedNow = async () => {
      const F = g.QLMStorageFile;
      if (!F || typeof F.settle !== 'function') return (await flushBeforeReload()).ok;
      try { return !!(await F.settle()); } catch { return false; }
    };
    const saveBatch = () => {
      const batch = unsaved;
      unsaved = [];
      saving = saving.then(async () => {
        if (!batch.length) return;
        const ok = await savedNow();
        for (const i of batch) results[i] = ok;
      });
      return saving;
    };
    let next = 0;
    let finished = 0;
    const worker = async () => {
      while (next < images.length) {
        const i = next++;
        const img = images[i];
        // a reader that fails (not the image: a refused entry fails again
        // below) leaves the image to the bytes path
        let r = reader && viaReader(img) ? await putChecked(img) : null;
        if (r === null) {
          let bytes = null;
          let slice = null;
          try {
            if (typeof img.readSlice === 'function' && putBytes) {
              const got = await img.readSlice();
              bytes = got.bytes;
              slice = got.blob && got.blob.size === bytes.length ? got.blob : null;
            } else bytes = await img.read();
          } catch { bytes = null; }
          r = bytes && bytes.length ? await putOne(img, bytes, slice) : false;
        }
        results[i] = r === 'unsaved' ? false : r;
        if (r === 'unsaved') {
          unsaved.push(i);
          if (unsaved.length >= IMAGES_PER_SAVE) await saveBatch();
        }
        finished++;
        onStatus('正在写入图片… ' + finished + ' / ' + images.length);
        await E.yieldNow();
      }
    };
    try {
      await Promise.all(Array.from({ length: Math.min(reader ? CHECKED_WRITERS : IMAGE_WRITERS, images.length) }, worker));
    } finally {
      if (reader) reader.close();
    }
    await saveBatch();
    for (let i = 0; i < images.length; i++) {
      if (results[i]) written++; else failed.push(images[i].key);
    }

    // 7. operation log
    const names = partNames(parts, withPlugins);
    E.wLog('restore', '恢复(' + (merge ? '合并' : '覆盖') + ')：' + names.join('/') + ' + 图片 ' + written + (failed.length ? '，失败 ' + failed.length : '') + ' + 插件文件 ' + counters.files);
    if (missing.length) E.wLog('restore', 'KEEP-MISS：' + missing.map((m) => text(m.path)).join(', '));

    // 8. everything on disk before the page may reload
    const flushed = await flushBeforeReload();
    if (!flushed.ok) return { ok: false, error: TEXTS.restoreFailed + flushed.error };
    // every write is on disk: the restore is done (a removal that does not
    // reach the disk only makes the next start ask once too often)
    E.lsRemove(RESTORE_MARK_KEY);
    await flushBeforeReload();

    const missingText = keepMissingText(missing);
    let shown = (failed.length ? '⚠︎ ' : '✓ ') + '已恢复所选数据';
    if (written || counters.files || failed.length || keptHere) {
      shown += '（含 ' + written + ' 张图片' + (counters.files ? ' + ' + counters.files + ' 个插件文件' : '')
        + (keptHere ? '，' + keptHere + ' 张本机已有，未覆盖' : '')
        + (failed.length ? '，' + failed.length + ' 张写入失败：' + failed.slice(0, 3).join(', ') + '…' : '') + '）';
    }
    if (failed.length) shown += '；图片可能显示为“已丢失”，可重新导入';
    if (counters.skipped) shown += TEXTS.skipped(counters.skipped);
    shown += missingText + countText + '，即将刷新页面';
    return {
      ok: true, text: shown, missing, missingText, reloadMs: missing.length ? 3000 : 900,
      images: written, kept: keptHere, failed, skipped: counters.skipped, pluginFiles: counters.files, plugins: Array.from(pluginIds),
    };
  } catch (e) {
    return { ok: false, error: TEXTS.restoreFailed + errText(e) };
  }
}

const QLMBackupOps = Object.freeze({
  exportBackup, readBackupFile, restoreBackup, normalizeBackup, buildImageManifest, uniqueEntryName, safeImageName,
  sniffImageType, checkContent, guardKeptKeys, summaryOf, keepMissingText, currentCounts, partNames, flushBeforeReload,
  imageKeyOk, restoreMarkTexts, restoreQuestion, RESTORE_MARK_KEY, PARTS, PLUGIN_PART, CAPS, TEXTS,
});

globalThis.QLMBackupOps = QLMBackupOps;

export { QLMBackupOps };
