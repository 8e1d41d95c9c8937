// Images that stay in the user's own files, read through the desktop host.
// Everything answers a neutral value outside the host.

const MIME = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', gif: 'image/gif',
  avif: 'image/avif', bmp: 'image/bmp', svg: 'image/svg+xml',
};
const LIST_LIMIT = 500;
const GRANT_KNOWN_LIMIT = 1000;

function host() {
  const h = globalThis.__ORVELLE__;
  return h && typeof h === 'object' ? h : null;
}
function is(v) {
  return !!(v && typeof v === 'object' && !Array.isArray(v) && typeof v.__file === 'string' && v.__file);
}
function extOf(path) {
  const m = /\.([A-Za-z0-9]{1,5})$/.exec(String(path || ''));
  return m ? m[1].toLowerCase() : '';
}
function mimeOf(path) { return MIME[extOf(path)] || 'application/octet-stream'; }
function isImagePath(path) { return Object.prototype.hasOwnProperty.call(MIME, extOf(path)); }
function nameOf(path) {
  const s = String(path || '');
  const i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return i >= 0 ? s.slice(i + 1) : s;
}
function available() {
  const h = host();
  return !!(h && h.fs && typeof h.fs.readFile === 'function');
}

async function readBytes(path) {
  const h = host();
  if (!h || !h.fs || typeof h.fs.readFile !== 'function' || !path) return null;
  try {
    const v = await h.fs.readFile(String(path));
    if (!v) return null;
    if (v instanceof Uint8Array) return v;
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    if (Array.isArray(v)) return Uint8Array.from(v);
    return null;
  } catch { return null; }
}

function bytesToBase64(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; i += 32768) out += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return btoa(out);
}

async function readDataUrl(path) {
  const b = await readBytes(path);
  if (!b || !b.length) return '';
  try { return 'data:' + mimeOf(path) + ';base64,' + bytesToBase64(b); } catch { return ''; }
}

async function readBlob(path) {
  const b = await readBytes(path);
  if (!b || typeof Blob !== 'function') return null;
  try { return new Blob([b], { type: mimeOf(path) }); } catch { return null; }
}

async function stat(path) {
  const h = host();
  if (!h || !h.fs || typeof h.fs.stat !== 'function' || !path) return { ok: false, exists: false, reason: 'no-fs' };
  try {
    if (typeof h.fs.exists === 'function' && !(await h.fs.exists(String(path)))) return { ok: true, exists: false };
    const st = await h.fs.stat(String(path));
    if (!st) return { ok: true, exists: false };
    return {
      ok: true, exists: true,
      size: Number.isFinite(st.size) ? st.size : 0,
      mtime: Number.isFinite(st.mtime) ? st.mtime : 0,
      name: nameOf(path),
    };
  } catch {
    return { ok: false, exists: false, reason: 'stat-failed' };
  }
}

async function reference(path) {
  if (!path || typeof path !== 'string') return { ok: false, reason: 'empty-path' };
  const st = await stat(path);
  if (st.ok && !st.exists) return { ok: false, reason: 'not-found', path };
  if (!st.ok) return { ok: false, reason: st.reason || 'stat-failed', path };
  return { ok: true, path, name: st.name, size: st.size, mtime: st.mtime };
}

async function grant(paths) {
  const h = host();
  const list = (Array.isArray(paths) ? paths : [paths]).filter((p) => typeof p === 'string' && p);
  if (!list.length || !h || !h.core || typeof h.core.invoke !== 'function') return [];
  try {
    const res = await h.core.invoke('grant_paths', { paths: list });
    return res == null ? [] : res;
  } catch { return []; }
}

// Collect the file references of the boards' nodes (skipping result
// histories) and grant them again: grants do not outlive the host process.
async function grantKnown(boards) {
  if (!available()) return 0;
  const found = [];
  const seen = new Set();
  const walk = (v, depth) => {
    if (found.length >= GRANT_KNOWN_LIMIT || depth > 6 || !v || typeof v !== 'object') return;
    if (is(v)) {
      const p = v.__file;
      if (isImagePath(p) && !seen.has(p)) { seen.add(p); found.push(p); }
      return;
    }
    if (Array.isArray(v)) { for (const x of v) walk(x, depth + 1); return; }
    for (const k of Object.keys(v)) {
      if (k === 'result') continue;
      walk(v[k], depth + 1);
    }
  };
  for (const b of Array.isArray(boards) ? boards : []) {
    for (const n of b && Array.isArray(b.nodes) ? b.nodes : []) walk(n && n.data, 1);
  }
  if (!found.length) return 0;
  await grant(found);
  return found.length;
}

async function pick(options) {
  const h = host();
  const o = options && typeof options === 'object' ? options : {};
  if (!h || !h.dialog || typeof h.dialog.open !== 'function') return [];
  const directory = o.directory === true;
  try {
    const res = await h.dialog.open({
      multiple: o.multiple !== false,
      directory,
      title: o.title || (directory ? '选择图片文件夹' : '选择图片'),
      filters: o.filters || [{ name: '图片', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif', 'avif', 'bmp', 'svg'] }],
    });
    if (!res) return [];
    const paths = (Array.isArray(res) ? res : [res]).filter((p) => typeof p === 'string' && p);
    if (paths.length) await grant(paths);
    return paths;
  } catch { return []; }
}

async function listImages(dir, depth) {
  const h = host();
  const out = [];
  if (!h || !h.fs || typeof h.fs.readDir !== 'function' || !dir) return out;
  const join = async (a, b) => {
    if (h.path && typeof h.path.join === 'function') { try { return await h.path.join(a, b); } catch { /* fall through */ } }
    return String(a).replace(/[\\/]+$/, '') + '/' + b;
  };
  const walk = async (folder, left) => {
    if (out.length >= LIST_LIMIT) return;
    let entries;
    try { entries = await h.fs.readDir(folder); } catch { return; }
    for (const e of Array.isArray(entries) ? entries : []) {
      if (out.length >= LIST_LIMIT) return;
      const name = e && typeof e.name === 'string' ? e.name : '';
      if (!name || name.startsWith('.')) continue;
      const full = await join(folder, name);
      if (e.isDirectory) { if (left > 0) await walk(full, left - 1); }
      else if (isImagePath(name)) out.push(full);
    }
  };
  await walk(String(dir), typeof depth === 'number' && Number.isFinite(depth) ? depth : 1);
  return out.slice(0, LIST_LIMIT);
}

const QLMImageFileRef = Object.freeze({
  is, available, mimeOf, nameOf, isImagePath, readBytes, readDataUrl, readBlob, stat, reference, grant, grantKnown, pick, listImages,
});
globalThis.QLMImageFileRef = QLMImageFileRef;
export { QLMImageFileRef };
