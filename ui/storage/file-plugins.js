// The desktop file store's plugin folders: installed plugin code under
// `plugins` (single-file scripts, package folders, developer folders in
// `plugins/local`), each plugin's data document and its image files under
// `plugin-data`. Every name that reaches a path is checked here first, and
// nothing outside those two folders can be named: plugin paths are plain
// parts of letters, digits, ".", "_" and "-" (never "." or ".."), plugin ids
// and image file names follow their own stricter patterns.
//
// Documents and images are replaced through "<name>.tmp" and a rename: a
// failing rename leaves the old file as it was (it is never deleted first).
//
// Publishes: QLMStorageFilePlugins {plugins, pluginData, pluginFiles, rules};
//   each member of the three groups takes the file store's internals first
//   (QLMStorageFile publishes them bound as its members of the same names).
// Reads: QLMStorageFileCodec (through the internals), QLMPluginFilesPolicy.

const SEGMENT_RE = /^[A-Za-z0-9._-]+$/;
const PLUGIN_ID_RE = /^[A-Za-z0-9][A-Za-z0-9._-]{1,63}$/;
const FILE_NAME_RE = /^[a-z0-9][a-z0-9_-]{0,63}\.(jpg|jpeg|png|webp)$/i;
const MAX_PARTS = 6;
const FILE_MAX = 8388608;
const TOTAL_MAX = 67108864;
const BAD_FILE_NAME = '非法文件名（只允许小写字母/数字/-/_ + jpg/png/webp）';
const TAG = '[qlm][file-plugins]';

function fail(message) { return new Error(message); }
function errText(e) {
  if (e == null) return '未知错误';
  if (typeof e === 'string') return e;
  return e.message || String(e);
}

// ---- name rules -----------------------------------------------------------

// A single-file plugin: a plain name ending ".js". Names such as
// "index.json" would otherwise replace the installed list.
function pluginFileOk(name) {
  const n = typeof name === 'string' ? name : '';
  return SEGMENT_RE.test(n) && n !== '.' && n !== '..' && n.length > 3 && n.endsWith('.js');
}
function checkPluginFile(name) {
  if (!pluginFileOk(name)) throw fail('非法插件文件名');
  return name;
}

// → the parts of a path inside `plugins`, or throws.
function pathParts(path) {
  const p = typeof path === 'string' ? path : '';
  const parts = p.split('/');
  if (!p || parts.length < 1 || parts.length > MAX_PARTS) throw fail('非法插件路径');
  for (const s of parts) {
    if (!s || s === '.' || s === '..' || !SEGMENT_RE.test(s)) throw fail('非法插件路径');
  }
  return parts;
}

function idOk(id) { return typeof id === 'string' && PLUGIN_ID_RE.test(id); }
function checkId(id) {
  if (!idOk(id)) throw fail('非法插件 id');
  return id;
}

function fileNameOk(name) {
  const P = globalThis.QLMPluginFilesPolicy;
  if (P && typeof P.fileOk === 'function') {
    try { return !!P.fileOk(name); } catch { return false; }
  }
  const n = typeof name === 'string' ? name : '';
  return FILE_NAME_RE.test(n) && !n.includes('..') && !n.includes('/') && !n.includes('\\');
}

// ---- disk access ----------------------------------------------------------

function fsOf(I) {
  const a = I.api();
  if (!I.dir() || !a || !a.fs) throw fail('资料目录未就绪');
  return a.fs;
}

async function mkdirs(I, rel) {
  await fsOf(I).mkdir(I.abs(rel), { recursive: true });
}

// Folders made in this run, per store: a document write does not ask the
// host to make its folder again each time (every call is a round trip). A
// write that fails in a remembered folder makes it again and tries once more.
const made = new WeakMap();
async function ensureDir(I, rel) {
  let set = made.get(I);
  if (!set) { set = new Set(); made.set(I, set); }
  const key = I.dir() + '|' + rel;
  if (set.has(key)) return true;
  await mkdirs(I, rel);
  set.add(key);
  return false;
}
function forgetDir(I, rel) {
  const set = made.get(I);
  if (set) set.delete(I.dir() + '|' + rel);
}
async function inFolder(I, rel, write) {
  const remembered = await ensureDir(I, rel);
  try {
    return await write();
  } catch (e) {
    forgetDir(I, rel);
    if (!remembered) throw e;
    await ensureDir(I, rel);
    return write();
  }
}

async function listDir(I, rel) {
  const out = await fsOf(I).readDir(I.abs(rel));
  return Array.isArray(out) ? out : [];
}

const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

// ---- plugins ----------------------------------------------------------------

const plugins = {
  async manifest(I) {
    try {
      const text = await fsOf(I).readTextFile(I.abs('plugins/index.json'));
      const v = JSON.parse(text);
      if (Array.isArray(v)) return v;
      if (v && typeof v === 'object' && Array.isArray(v.plugins)) return v.plugins;
    } catch { /* none or unreadable */ }
    return [];
  },
  async read(I, name) {
    checkPluginFile(name);
    return fsOf(I).readTextFile(I.abs('plugins/' + name));
  },
  async write(I, name, text) {
    checkPluginFile(name);
    await mkdirs(I, 'plugins');
    await I.writeAtomic(I.abs('plugins/' + name), String(text == null ? '' : text));
    return true;
  },
  async remove(I, name) {
    checkPluginFile(name);
    try { await fsOf(I).remove(I.abs('plugins/' + name)); return true; } catch { return false; }
  },
  async dir(I) {
    await mkdirs(I, 'plugins');
    return I.abs('plugins');
  },
  async listLocal(I) {
    let entries;
    try { entries = await listDir(I, 'plugins/local'); } catch { return []; }
    const out = [];
    for (const e of entries.slice().sort(byName)) {
      if (!e || !e.isDirectory || e.isSymlink || typeof e.name !== 'string' || !SEGMENT_RE.test(e.name)) continue;
      if (e.name === '.' || e.name === '..') continue;
      const file = 'local/' + e.name + '/plugin.js';
      try {
        const code = await fsOf(I).readTextFile(I.abs('plugins/' + file));
        out.push({ id: e.name, file, code });
      } catch { /* a folder without a readable plugin.js is no plugin */ }
    }
    return out;
  },
  async listDirs(I) {
    try {
      await mkdirs(I, 'plugins');
      const entries = await listDir(I, 'plugins');
      return entries.filter((e) => e && e.isDirectory && !e.isSymlink && idOk(e.name))
        .sort(byName).map((e) => ({ id: e.name }));
    } catch { return []; }
  },
  async readFile(I, path) {
    pathParts(path);
    return fsOf(I).readTextFile(I.abs('plugins/' + path));
  },
  // Bytes of a file inside `plugins` (package assets carried by backups).
  async readBinary(I, path) {
    pathParts(path);
    const bytes = await fsOf(I).readFile(I.abs('plugins/' + path));
    const C = globalThis.QLMStorageFileCodec;
    return C && typeof C.toU8 === 'function' ? C.toU8(bytes) : bytes;
  },
  // The page's own address of a file directly inside one plugin folder
  // ("<id>/<name>"), which the host serves to a script element without a
  // read into the page; null where the host has no such address (the
  // loader then reads the file).
  async fileAddress(I, path) {
    const parts = pathParts(path);
    const a = I.api();
    const make = a && a.plugins && a.plugins.fileAddress;
    if (parts.length !== 2 || !idOk(parts[0]) || typeof make !== 'function' || !I.dir()) return null;
    return make(parts[0], parts[1]);
  },
  async writeFile(I, path, text) {
    const parts = pathParts(path);
    await mkdirs(I, 'plugins' + (parts.length > 1 ? '/' + parts.slice(0, -1).join('/') : ''));
    await I.writeAtomic(I.abs('plugins/' + path), String(text == null ? '' : text));
    return true;
  },
  async writeBinary(I, path, bytes) {
    const parts = pathParts(path);
    const C = globalThis.QLMStorageFileCodec;
    const data = C && typeof C.toU8 === 'function' ? C.toU8(bytes) : bytes;
    if (!(data instanceof Uint8Array)) throw fail('插件文件数据无效：' + path);
    await mkdirs(I, 'plugins' + (parts.length > 1 ? '/' + parts.slice(0, -1).join('/') : ''));
    await I.writeAtomic(I.abs('plugins/' + path), data);
    return true;
  },
  async mkdir(I, path) {
    pathParts(path);
    await mkdirs(I, 'plugins/' + path);
    return true;
  },
  async removeDir(I, path) {
    if (pathParts(path).length > 1) throw fail('只允许删除一级插件目录');
    await fsOf(I).remove(I.abs('plugins/' + path), { recursive: true });
    return true;
  },
  async renameDir(I, from, to) {
    if (pathParts(from).length > 1 || pathParts(to).length > 1) throw fail('只允许重命名一级插件目录');
    await fsOf(I).rename(I.abs('plugins/' + from), I.abs('plugins/' + to));
    return true;
  },
  async existsDir(I, path) {
    try {
      pathParts(path);
      return !!(await fsOf(I).exists(I.abs('plugins/' + path)));
    } catch { return false; }
  },
};

// ---- pluginData ---------------------------------------------------------------

const pluginData = {
  async read(I, id) {
    if (!idOk(id)) return null;
    try {
      await ensureDir(I, 'plugin-data');
      return await fsOf(I).readTextFile(I.abs('plugin-data/' + id + '.json'));
    } catch { return null; }
  },
  // The old document stays until the new one is complete under its own name.
  async write(I, id, text) {
    checkId(id);
    const body = String(text == null ? '' : text);
    await inFolder(I, 'plugin-data', () => I.writeAtomic(I.abs('plugin-data/' + id + '.json'), body));
    return true;
  },
  async remove(I, id) {
    if (!idOk(id)) return false;
    try {
      await ensureDir(I, 'plugin-data');
      await fsOf(I).remove(I.abs('plugin-data/' + id + '.json'));
      return true;
    } catch { return false; }
  },
  async list(I) {
    try {
      await ensureDir(I, 'plugin-data');
      const entries = await listDir(I, 'plugin-data');
      return entries.filter((e) => e && !e.isDirectory && typeof e.name === 'string' && e.name.endsWith('.json') && e.name.length > 5)
        .sort(byName).map((e) => ({ id: e.name.slice(0, -5) }));
    } catch { return []; }
  },
};

// ---- pluginFiles --------------------------------------------------------------

const filesRel = (id) => 'plugin-data/' + id + '/files';

// A Base64 data URL's payload and its byte count, without decoding it;
// null for anything else (other encodings are decoded the usual way).
const B64_HEAD = /^data:[^;,]*(?:;[^;,]*)*;base64,/i;
const B64_BODY = /^[A-Za-z0-9+/]*={0,2}$/;
function base64Of(dataUrl) {
  if (typeof dataUrl !== 'string') return null;
  const m = B64_HEAD.exec(dataUrl.slice(0, 512));
  if (!m) return null;
  let body = dataUrl.slice(m[0].length);
  if (/\s/.test(body)) body = body.replace(/\s+/g, '');
  if (body.length % 4 !== 0 || !B64_BODY.test(body)) return null;
  const pad = body.endsWith('==') ? 2 : body.endsWith('=') ? 1 : 0;
  return { body, size: (body.length / 4) * 3 - pad };
}

// Writes a Base64 payload through "<name>.tmp" and a rename, as the store's
// own atomic write does for bytes; the payload crosses to the host as it is.
async function writeBase64Atomic(I, path, body) {
  const f = fsOf(I);
  const tmp = path + '.tmp';
  try {
    await f.writeBase64(tmp, body);
    await f.rename(tmp, path);
  } catch (e) {
    try { await f.remove(tmp); } catch { /* may not exist */ }
    throw e;
  }
}

// The valid files of a plugin with their sizes. Sizes come from the
// listing (the host gives regular files their size), so counting a
// plugin's bytes never reads its files; a missing size is asked for once.
async function filesOf(I, id) {
  const entries = await listDir(I, filesRel(id));
  const out = [];
  for (const e of entries) {
    if (!e || e.isDirectory || e.isSymlink || typeof e.name !== 'string' || !fileNameOk(e.name)) continue;
    let size = Number(e.size);
    if (!Number.isFinite(size) || size < 0) {
      try { size = Number((await fsOf(I).stat(I.abs(filesRel(id) + '/' + e.name))).size) || 0; } catch { size = 0; }
    }
    out.push({ name: e.name, size });
  }
  return out.sort(byName);
}

function quotaMessage(used, size, old) {
  const P = globalThis.QLMPluginFilesPolicy;
  if (P && typeof P.quotaOk === 'function') {
    const q = P.quotaOk(used, size, old);
    if (q && q.ok) return '';
    const reason = q && q.reason;
    if (reason === 'file-too-large') return '单张图片超过 8MB';
    if (reason === 'total-too-large') return '插件数据总量超过 64MB，请先清理';
    return '图片数据为空';
  }
  if (size <= 0) return '图片数据为空';
  if (size > FILE_MAX) return '单张图片超过 8MB';
  if (used - old + size > TOTAL_MAX) return '插件数据总量超过 64MB，请先清理';
  return '';
}

const pluginFiles = {
  async dir(I, id) {
    checkId(id);
    await mkdirs(I, filesRel(id));
    return I.abs(filesRel(id));
  },
  async put(I, id, name, dataUrl) {
    try {
      if (!fileNameOk(name)) return { ok: false, error: BAD_FILE_NAME };
      if (!idOk(id)) return { ok: false, error: '非法插件 id' };
      const fsApi = fsOf(I);
      // A Base64 payload goes to the host without being decoded and encoded
      // again in the page (a megabyte costs a noticeable pause each way).
      const b64 = typeof fsApi.writeBase64 === 'function' ? base64Of(dataUrl) : null;
      let bytes = null;
      if (!b64) {
        let decoded = null;
        try { decoded = I.dataUrlToBytes(dataUrl); } catch { decoded = null; }
        bytes = decoded && decoded.bytes;
      }
      const size = b64 ? b64.size : (bytes ? bytes.length : 0);
      if (!size) return { ok: false, error: '图片数据为空' };
      let files;
      try {
        await ensureDir(I, filesRel(id));
        files = await filesOf(I, id);
      } catch {
        forgetDir(I, filesRel(id));
        await ensureDir(I, filesRel(id));
        files = await filesOf(I, id);
      }
      let used = 0;
      let old = 0;
      for (const f of files) { used += f.size; if (f.name === name) old = f.size; }
      const refused = quotaMessage(used, size, old);
      if (refused) return { ok: false, error: refused };
      const target = I.abs(filesRel(id) + '/' + name);
      await inFolder(I, filesRel(id), () => (b64 ? writeBase64Atomic(I, target, b64.body) : I.writeAtomic(target, bytes)));
      return { ok: true, name, size };
    } catch (e) { return { ok: false, error: errText(e) }; }
  },
  async get(I, id, name) {
    if (!fileNameOk(name)) return { ok: false, error: '非法文件名' };
    if (!idOk(id)) return { ok: false, error: '文件不存在' };
    try {
      const bytes = await fsOf(I).readFile(I.abs(filesRel(id) + '/' + name));
      if (!bytes || !bytes.length) return { ok: false, error: '文件不存在' };
      const C = globalThis.QLMStorageFileCodec;
      const mime = (C && typeof C.sniffMime === 'function' && C.sniffMime(bytes)) || 'image/jpeg';
      return { ok: true, url: I.bytesToDataUrl(bytes, mime), size: bytes.length };
    } catch { return { ok: false, error: '文件不存在' }; }
  },
  async list(I, id) {
    if (!idOk(id)) return [];
    try { return await filesOf(I, id); } catch { return []; }
  },
  async remove(I, id, name) {
    if (!fileNameOk(name)) return { ok: false, error: '非法文件名' };
    if (!idOk(id)) return { ok: false, error: '删除失败' };
    try {
      await fsOf(I).remove(I.abs(filesRel(id) + '/' + name));
      return { ok: true };
    } catch { return { ok: false, error: '删除失败' }; }
  },
  async stat(I, id) {
    const files = await pluginFiles.list(I, id);
    let bytes = 0;
    for (const f of files) bytes += f.size;
    return { ok: true, files, bytes, count: files.length };
  },
  async readBytes(I, id, name) {
    if (!fileNameOk(name) || !idOk(id)) return null;
    try {
      const bytes = await fsOf(I).readFile(I.abs(filesRel(id) + '/' + name));
      return bytes && bytes.length ? bytes : null;
    } catch { return null; }
  },
  async listAll(I) {
    let entries;
    try { entries = await listDir(I, 'plugin-data'); } catch { return []; }
    const out = [];
    for (const e of entries.slice().sort(byName)) {
      if (!e || !e.isDirectory || e.isSymlink || !idOk(e.name)) continue;
      let files;
      try { files = await filesOf(I, e.name); } catch { continue; }
      if (files.length) out.push({ id: e.name, files });
    }
    return out;
  },
};

const rules = Object.freeze({ pluginFileOk, pathParts, idOk, fileNameOk, BAD_FILE_NAME, TAG });

const QLMStorageFilePlugins = Object.freeze({
  plugins: Object.freeze(plugins),
  pluginData: Object.freeze(pluginData),
  pluginFiles: Object.freeze(pluginFiles),
  rules,
});

globalThis.QLMStorageFilePlugins = QLMStorageFilePlugins;
export { QLMStorageFilePlugins };
