// The one door to desktop-only operations. Page modules call QLMDesktop; the
// main script configures it with the desktop implementation made here. In the
// browser edition, or before configuration, every member answers a harmless
// fallback instead of throwing.

const DESKTOP_ONLY = '仅桌面端可用';
const KEY_DIR = 'qlm.downloadDir';
const KEY_SILENT = 'qlm.silentSave';
const KEY_AUTO = 'qlm.autoDownload';

function host() {
  const h = globalThis.__ORVELLE__;
  return h && typeof h === 'object' ? h : null;
}

function hostInvoke() {
  const h = host();
  return h && h.core && typeof h.core.invoke === 'function' ? (cmd, args) => h.core.invoke(cmd, args) : null;
}

function errText(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message;
  return String(e);
}

// ---------------------------------------------------------------- facade

let impl = null;

function has(name) {
  return !!impl && typeof impl[name] === 'function';
}

function desktopOnly() {
  return Promise.reject(new Error(DESKTOP_ONLY));
}

export const QLMDesktop = {
  configure(next) { impl = next || null; },
  ready() { return !!impl; },
  isHosted() { return has('isHosted') ? !!impl.isHosted() : false; },
  saveBlob(blob, name, title) { return has('saveBlob') ? impl.saveBlob(blob, name, title) : undefined; },
  saveBlobAs(blob, name, title) { return has('saveBlobAs') ? impl.saveBlobAs(blob, name, title) : undefined; },
  saveStream(name, options) { return has('saveStream') ? impl.saveStream(name, options) : desktopOnly(); },
  getDownloadDir() { return has('getDownloadDir') ? impl.getDownloadDir() : ''; },
  setDownloadDir(p) { return has('setDownloadDir') ? impl.setDownloadDir(p) : undefined; },
  pickDownloadDir() { return has('pickDownloadDir') ? impl.pickDownloadDir() : Promise.resolve(''); },
  getSilentSave() { return has('getSilentSave') ? !!impl.getSilentSave() : false; },
  setSilentSave(flag) { return has('setSilentSave') ? impl.setSilentSave(flag) : undefined; },
  getAutoDownload() { return has('getAutoDownload') ? !!impl.getAutoDownload() : false; },
  setAutoDownload(flag) { return has('setAutoDownload') ? impl.setAutoDownload(flag) : undefined; },
  openDataDir() { return has('openDataDir') ? impl.openDataDir() : desktopOnly(); },
  openDataSubpath(rel) { return has('openDataSubpath') ? impl.openDataSubpath(rel) : desktopOnly(); },
  clipboardReadText() { return has('clipboardReadText') ? impl.clipboardReadText() : Promise.resolve(''); },
  clipboardReadImage() { return has('clipboardReadImage') ? impl.clipboardReadImage() : Promise.resolve(null); },
  clipboardWriteImage(src) { return has('clipboardWriteImage') ? impl.clipboardWriteImage(src) : Promise.resolve(false); },
  market: {
    list() { return has('marketList') ? impl.marketList() : Promise.resolve([]); },
    installed() { return has('marketInstalled') ? impl.marketInstalled() : Promise.resolve([]); },
    install(item) { return has('marketInstall') ? impl.marketInstall(item) : Promise.resolve({ ok: false, error: DESKTOP_ONLY }); },
    uninstall(id) { return has('marketUninstall') ? impl.marketUninstall(id) : Promise.resolve({ ok: false, error: DESKTOP_ONLY }); },
  },
};

// ---------------------------------------------------------------- helpers

export const QLMDesktopHelpers = {
  async openGalleryDir() {
    const invoke = hostInvoke();
    if (!invoke) return { ok: false, error: '仅桌面端可打开本地目录' };
    try {
      const path = await invoke('open_data_subpath', { rel: 'images/gallery' });
      return { ok: true, path };
    } catch (e) {
      return { ok: false, error: errText(e) };
    }
  },

  async clipboardReadText() {
    const invoke = hostInvoke();
    if (invoke) {
      try {
        const text = await invoke('clipboard_read_text', {});
        if (typeof text === 'string' && text !== '') return { ok: true, text };
      } catch { /* the browser's own reading is tried next */ }
    }
    const clip = globalThis.navigator && globalThis.navigator.clipboard;
    if (!clip || typeof clip.readText !== 'function') return { ok: false, error: '剪贴板不可用' };
    try {
      const text = await clip.readText();
      return { ok: true, text: typeof text === 'string' ? text : '' };
    } catch {
      return { ok: false, error: '浏览器拒绝了剪贴板读取' };
    }
  },
};

// ---------------------------------------------------------------- page toast

// A plain notice for places that run outside any component (file saving).
export function pageToast(text, { ms = 4600 } = {}) {
  if (typeof document === 'undefined' || !document.body) return null;
  const el = document.createElement('div');
  el.setAttribute('role', 'status');
  el.textContent = String(text);
  Object.assign(el.style, {
    position: 'fixed', left: '50%', bottom: '28px', transform: 'translateX(-50%)', zIndex: '2147483647',
    background: 'rgba(17, 24, 39, 0.88)', color: '#fff', fontSize: '13px', lineHeight: '1.5',
    padding: '8px 14px', borderRadius: '8px', maxWidth: '80vw', boxShadow: '0 6px 24px rgba(0, 0, 0, 0.25)',
    pointerEvents: 'none', wordBreak: 'break-word',
  });
  document.body.appendChild(el);
  setTimeout(() => { el.remove(); }, ms);
  return el;
}

// ---------------------------------------------------------------- file saving

// A file name may come from a remote address or a plugin: keep it a plain
// name so that joining it to the export folder can never leave that folder
// (no separators, no parent steps, no drive or stream colons).
export function safeFileName(name) {
  let n = String(name == null ? '' : name).replace(/[\\/:*?"<>|]+/g, '_').replace(/[\u0000-\u001f\u007f]/g, '').trim();
  if (n === '' || /^\.+$/.test(n)) n = 'image.png';
  return n;
}

// What a file chosen in a save dialog is written under while it is written
// in pieces (the host allows this one name beside the chosen file).
const SAVED_WORK_SUFFIX = '.orvelle-part';

// A file is written in pieces (the first creates it, the others append),
// so no copy of the whole file is ever made. A host that takes Blobs as they
// are (`fs.writeBlob`) gets pieces of about 64 MiB made of the written
// Blobs themselves, never copied into the page, and syncs the file once,
// with its last piece: every piece is a round trip through the engine's
// download and a sync of the disk, which in pieces of 8 MiB held a 1 GB
// backup to about 13 MB/s. Otherwise the bytes are gathered into pieces of
// at most 8 MiB.
const WRITE_CHUNK = 8 * 1048576;
const BLOB_PIECE = 64 * 1048576;

function isBlobLike(v) { return !!v && typeof v === 'object' && typeof v.size === 'number' && typeof v.slice === 'function'; }

// A file the host appends by itself: {from, size} (and its crc).
function isFileRef(v) { return !!v && typeof v === 'object' && typeof v.from === 'string' && typeof v.size === 'number' && !isBlobLike(v); }

// Bytes this small travel with the files of an append (as Base64 on the
// channel): a ZIP entry's header between two files is not worth a Blob.
const SMALL_PART = 64 * 1024;
// The most parts of one append call (the host takes at most 4096).
const APPEND_PARTS = 2000;

function concatBytes(list) {
  const out = new Uint8Array(list.reduce((n, x) => n + x.length, 0));
  let at = 0;
  for (const x of list) { out.set(x, at); at += x.length; }
  return out;
}

// createFileWriter(fs, path) → {write(bytes | Blob | text | file), close(),
// abort(), written, files}: buffers small pieces and writes whole chunks.
// A host that appends files itself (`fs.appendParts`, `files` true) takes
// {from, size, crc?}: a file on disk added as it is, its bytes never read
// into the page.
export function createFileWriter(fs, path, opts = {}) {
  const blobs = typeof fs.writeBlob === 'function' && typeof Blob === 'function';
  const files = blobs && typeof fs.appendParts === 'function';
  const chunk = opts.chunk || (blobs ? BLOB_PIECE : WRITE_CHUNK);
  let started = false;
  let buf = new Uint8Array(0);
  let used = 0;
  let written = 0;
  let failed = null;
  // Blob mode: the next piece, in order, as runs of one kind: Blobs by
  // reference (bytes and texts become a Blob at once: one copy, safe from
  // their owner's reuse, and out of the page's memory), or parts the host
  // appends (files, and the small bytes between them).
  let runs = [];
  const enc = new TextEncoder();
  async function emit(bytes) {
    await fs.writeFile(path, bytes, { append: started });
    started = true;
    written += bytes.length;
  }
  async function emitRuns(last) {
    const list = runs;
    runs = [];
    used = 0;
    for (let i = 0; i < list.length; i++) {
      const run = list[i];
      const sync = last && i === list.length - 1;
      if (run.kind === 'blob') {
        const blob = new Blob(run.items);
        await fs.writeBlob(path, blob, { append: started, sync });
      } else if (!started && run.items.every((x) => x instanceof Uint8Array)) {
        // Only bytes, and the file not made yet: written whole. An empty
        // file made first and appended to would stand under its name, empty
        // or cut, until the append is done — or for good when the append
        // fails or the program is killed.
        await fs.writeFile(path, concatBytes(run.items));
      } else {
        // an append never replaces: the file is emptied first
        if (!started) await fs.writeFile(path, new Uint8Array(0));
        started = true;
        await fs.appendParts(path, run.items, { sync });
      }
      started = true;
      written += run.size;
    }
  }
  async function drain(force) {
    while (used >= chunk || (force && used > 0)) {
      const n = Math.min(used, chunk);
      await emit(buf.slice(0, n));
      buf.copyWithin(0, n, used);
      used -= n;
    }
  }
  async function push(u) {
    let at = 0;
    while (at < u.length) {
      if (buf.length < chunk) { const next = new Uint8Array(chunk); next.set(buf.subarray(0, used)); buf = next; }
      const n = Math.min(u.length - at, chunk - used);
      buf.set(u.subarray(at, at + n), used);
      used += n;
      at += n;
      if (used >= chunk) await drain(false);
    }
  }
  async function pushPart(kind, part, size) {
    let run = runs[runs.length - 1];
    if (!run || run.kind !== kind) { run = { kind, items: [], size: 0 }; runs.push(run); }
    run.items.push(part);
    run.size += size;
    used += size;
    if (used >= chunk || (kind === 'host' && run.items.length >= APPEND_PARTS)) await emitRuns(false);
  }
  const guard = async (fn) => {
    if (failed) throw failed;
    try { await fn(); } catch (e) { failed = e == null ? new Error('写入失败') : e; throw failed; }
  };
  return {
    write: (data) => guard(async () => {
      if (isFileRef(data)) {
        if (!files) throw new Error('桌面外壳不支持直接追加文件');
        await pushPart('host', { from: data.from, size: data.size, crc: data.crc }, data.size);
      } else if (blobs) {
        if (isBlobLike(data)) await pushPart('blob', data, data.size);
        else {
          const u = typeof data === 'string' ? enc.encode(data) : await toBytes(data);
          const last = runs[runs.length - 1];
          if (files && (!last || last.kind === 'host') && u.length <= SMALL_PART) await pushPart('host', u.slice(), u.length);
          else await pushPart('blob', new Blob([u]), u.length);
        }
      } else if (isBlobLike(data)) {
        for (let at = 0; at < data.size; at += chunk) await push(await toBytes(data.slice(at, Math.min(data.size, at + chunk))));
      } else if (typeof data === 'string') {
        await push(enc.encode(data));
      } else {
        await push(await toBytes(data));
      }
    }),
    close: () => guard(async () => {
      if (blobs && runs.length) await emitRuns(true);
      // Everything went out in unsynced pieces: an empty append syncs the file.
      else if (blobs && started) await fs.writeFile(path, new Uint8Array(0), { append: true });
      else await drain(true);
      if (!started) await emit(new Uint8Array(0));
      return true;
    }).then(() => true),
    async abort() {
      failed = failed || new Error('已中止');
      try { if (started && typeof fs.remove === 'function') await fs.remove(path); } catch { /* nothing more to undo */ }
    },
    get written() { return written; },
    files,
  };
}

async function writeChunked(fs, path, blob) {
  const w = createFileWriter(fs, path);
  await w.write(blob);
  await w.close();
  return true;
}

async function toBytes(blob) {
  if (blob && typeof blob.arrayBuffer === 'function') return new Uint8Array(await blob.arrayBuffer());
  if (blob instanceof ArrayBuffer) return new Uint8Array(blob);
  if (ArrayBuffer.isView(blob)) return new Uint8Array(blob.buffer, blob.byteOffset, blob.byteLength);
  throw new Error('没有可写入的文件内容');
}

// The file actually written may be named apart from the one asked for (a
// free name is found next to existing files): {path, name} of it.
async function writeIntoFolderAs(folder, name, blob) {
  const h = host();
  const fs = h && h.fs;
  if (!fs || typeof fs.writeFile !== 'function') throw new Error('桌面端文件写入不可用：请确认外壳的文件系统部分已初始化');
  const p = h.path;
  const join = p && typeof p.join === 'function'
    ? async (a, b) => p.join(a, b)
    : async (a, b) => String(a).replace(/[\\/]+$/, '') + '/' + b;
  // A save never replaces a file: the name must be one that was found free.
  let askFailed = null;
  const exists = async (file) => {
    if (typeof fs.exists !== 'function') throw new Error('无法确认文件是否已存在');
    try { return !!(await fs.exists(file)); } catch (e) { askFailed = e; throw e; }
  };
  let fileName = safeFileName(name);
  const fmt = globalThis.QLMImageFormat;
  let unique = '';
  if (fmt && typeof fmt.uniqueName === 'function') {
    try { unique = await fmt.uniqueName(folder, fileName, join, exists); } catch { unique = ''; }
  } else {
    try { unique = (await exists(await join(folder, fileName))) ? '' : fileName; } catch { unique = ''; }
  }
  if (typeof unique !== 'string' || !unique || safeFileName(unique) !== unique) {
    if (askFailed) throw askFailed;
    throw new Error('找不到可用的文件名（不会覆盖已有文件）：' + fileName);
  }
  fileName = unique;
  const target = await join(folder, fileName);
  const w = createFileWriter(fs, target);
  try {
    await w.write(blob);
    await w.close();
  } catch (e) {
    // The name was free: what a failed write left under it is only a cut
    // copy, which would pass for the picture.
    await w.abort();
    throw e;
  }
  return { path: String(target), name: fileName };
}

export async function writeIntoFolder(folder, name, blob) {
  await writeIntoFolderAs(folder, name, blob);
  return true;
}

// The last part of a path the host gave back (either separator).
function baseNameOf(path) {
  const parts = String(path == null ? '' : path).split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

export function createDesktopImpl({ lsGet, lsSet, toast = pageToast } = {}) {
  const read = (key, fallback) => {
    if (typeof lsGet === 'function') return lsGet(key, fallback);
    const raw = globalThis.localStorage ? globalThis.localStorage.getItem(key) : null;
    if (raw === null || raw === '') return fallback;
    return JSON.parse(raw);
  };
  const write = (key, value) => {
    if (typeof lsSet === 'function') return lsSet(key, value);
    globalThis.localStorage.setItem(key, JSON.stringify(value));
    return true;
  };

  function getDownloadDir() {
    try {
      const v = read(KEY_DIR, '');
      return typeof v === 'string' ? v : '';
    } catch { return ''; }
  }

  // {path, name} of the file written, or null when nothing was (a cancelled
  // dialog, an export folder that refused the file and said so).
  async function desktopSaveAs(blob, name, title) {
    const h = host();
    if (!h || !h.fs || typeof h.fs.writeFile !== 'function') {
      throw new Error('桌面端文件写入不可用：请确认外壳的文件系统部分已初始化');
    }
    const fileName = name || 'image.png';
    const ext = (fileName.slice(fileName.lastIndexOf('.') + 1).toLowerCase()) || 'png';
    const folder = getDownloadDir();
    if (folder) {
      try {
        return await writeIntoFolderAs(folder, fileName, blob);
      } catch (first) {
        const invoke = hostInvoke();
        if (invoke) {
          try {
            // The folder may have been removed or the grant lost: granting it
            // again recreates it, then one more try.
            await invoke('grant_dir', { dir: folder, record: false });
            return await writeIntoFolderAs(folder, fileName, blob);
          } catch { /* reported below */ }
        }
        toast('导出目录不可写：' + folder + '（请到「设置 → 图片导出目录」重新选择）');
        return null;
      }
    }
    const dialog = h.dialog;
    if (!dialog || typeof dialog.save !== 'function') {
      throw new Error('桌面端保存对话框不可用：请确认外壳的对话框部分已初始化');
    }
    const picked = await dialog.save({
      title: title || '保存',
      defaultPath: fileName,
      filters: [{ name: ext.toUpperCase() + ' 文件', extensions: [ext] }],
    });
    if (!picked) return null;
    await writeChunked(h.fs, picked, blob);
    return { path: String(picked), name: baseNameOf(picked) || fileName };
  }

  async function desktopSave(blob, name, title) {
    return !!(await desktopSaveAs(blob, name, title));
  }

  // saveStream(name, {title, filters}) → null when the user cancels the
  // host's save dialog, else a writer of the chosen file (in pieces, see
  // createFileWriter): for exports too large to hold as one Blob.
  async function saveStream(name, options) {
    const h = host();
    const o = options && typeof options === 'object' ? options : {};
    if (!h || !h.fs || typeof h.fs.writeFile !== 'function') {
      throw new Error('桌面端文件写入不可用：请确认外壳的文件系统部分已初始化');
    }
    const dialog = h.dialog;
    if (!dialog || typeof dialog.save !== 'function') {
      throw new Error('桌面端保存对话框不可用：请确认外壳的对话框部分已初始化');
    }
    const fileName = safeFileName(name || 'export.bin');
    const ext = (fileName.slice(fileName.lastIndexOf('.') + 1).toLowerCase()) || 'bin';
    const picked = await dialog.save({
      title: o.title || '保存',
      defaultPath: fileName,
      filters: Array.isArray(o.filters) ? o.filters : [{ name: ext.toUpperCase() + ' 文件', extensions: [ext] }],
    });
    if (!picked) return null;
    const path = String(picked);
    if (typeof h.fs.rename !== 'function') {
      const w = createFileWriter(h.fs, path);
      return { path, write: w.write, close: w.close, abort: w.abort, files: w.files };
    }
    // The pieces go to a name beside the chosen one (the host allows it with
    // the chosen file) and that is renamed over it once whole: a file the
    // user chose to replace stays as it was until then, and an export that
    // fails, is cancelled or is cut by a kill never leaves a cut file under
    // the name the user will look for.
    const work = path + SAVED_WORK_SUFFIX;
    const w = createFileWriter(h.fs, work);
    const close = async () => {
      try {
        await w.close();
        await h.fs.rename(work, path);
      } catch (e) {
        await w.abort();
        throw e;
      }
      return true;
    };
    return { path, write: w.write, close, abort: w.abort, files: w.files };
  }

  // The browser's download link is the image downloads' (one revoke rule for every file).
  function browserDownload(blob, name) {
    const D = globalThis.QLMImageDownload;
    return D && typeof D.browserSave === 'function' ? D.browserSave(blob, name || 'image.png') : false;
  }

  const market = () => globalThis.QLMRuntimePluginMarket;
  const marketCall = async (member, args, fallback) => {
    const m = market();
    if (!m || typeof m[member] !== 'function') return fallback();
    return m[member](...args);
  };
  const clipboard = () => globalThis.QLMNativeClipboard;

  const desktop = {
    isHosted() {
      const h = host();
      return !!(h && h.core);
    },
    // {ok: true, name, path} naming the file written (the host's save may
    // pick a free name apart from the one asked for), else {ok: false}. A
    // browser download has no path and keeps the asked name.
    async saveBlobAs(blob, name, title) {
      if (desktop.isHosted()) {
        try {
          const r = await desktopSaveAs(blob, name, title);
          return r ? { ok: true, name: r.name, path: r.path } : { ok: false };
        } catch (e) {
          console.error('[qlm][desktop] 保存文件失败', e);
          return { ok: false };
        }
      }
      try {
        return browserDownload(blob, name) ? { ok: true, name: name || 'image.png', path: '' } : { ok: false };
      } catch (e) {
        console.error('[qlm][desktop] 下载失败', e);
        return { ok: false };
      }
    },
    async saveBlob(blob, name, title) {
      return (await desktop.saveBlobAs(blob, name, title)).ok;
    },
    saveStream,
    getDownloadDir,
    setDownloadDir(p) {
      try { write(KEY_DIR, p == null ? '' : String(p)); } catch { /* ignored */ }
    },
    async pickDownloadDir() {
      const h = host();
      const dialog = h && h.dialog;
      if (!dialog || typeof dialog.open !== 'function') throw new Error('系统目录选择器不可用');
      const picked = await dialog.open({ directory: true, multiple: false, title: '选择默认下载文件夹' });
      const dir = Array.isArray(picked) ? picked[0] : picked;
      if (typeof dir !== 'string' || dir === '') return '';
      desktop.setDownloadDir(dir);
      return dir;
    },
    getSilentSave() {
      try { return read(KEY_SILENT, true) !== false; } catch { return true; }
    },
    setSilentSave(flag) {
      try { write(KEY_SILENT, !!flag); } catch { /* ignored */ }
    },
    getAutoDownload() {
      try { return read(KEY_AUTO, false) === true; } catch { return false; }
    },
    setAutoDownload(flag) {
      try { write(KEY_AUTO, !!flag); } catch { /* ignored */ }
    },
    async openDataDir() {
      const invoke = hostInvoke();
      if (!invoke) throw new Error(DESKTOP_ONLY);
      return invoke('open_app_data_dir', {});
    },
    marketList() { return marketCall('list', [], async () => []); },
    marketInstalled() { return marketCall('installed', [], async () => []); },
    marketInstall(item) { return marketCall('install', [item], async () => ({ ok: false, error: '市场模块未就绪' })); },
    marketUninstall(id) { return marketCall('uninstall', [id], async () => ({ ok: false, error: '市场模块未就绪' })); },
    async clipboardReadImage() {
      const c = clipboard();
      return c && typeof c.readImage === 'function' ? c.readImage() : null;
    },
    async clipboardWriteImage(src) {
      const c = clipboard();
      return c && typeof c.writeImage === 'function' ? c.writeImage(src) : false;
    },
  };

  return { impl: desktop, desktopSave, desktopSaveAs, writeIntoFolder, saveStream };
}

export const QLMDesktopBridge = Object.freeze({ createDesktopImpl, writeIntoFolder, createFileWriter, pageToast, safeFileName });

globalThis.QLMDesktopBridge = QLMDesktopBridge;
globalThis.QLMDesktop = QLMDesktop;
globalThis.QLMDesktopHelpers = QLMDesktopHelpers;
