// Saving a shown image as a file: the bytes are read first, so that the file
// is named after what they are (a JPEG answer saves as .jpg whatever the
// caller's default name says); inside the desktop host the file goes through
// the desktop bridge (the export folder, else the save dialog), in a browser
// through a download link. When the page cannot read the bytes (a host that
// refuses cross-origin reads), the gallery's stored original of the same
// address is saved instead, then (desktop) the host's own HTTP client is
// asked; the last resort opens the image outside the page. Remote reads stop
// at 64 MiB.
//
// Globals: QLMImageDownload {downloadUrl(url, name) → promise of true when a
//   file was saved (or a browser download started), blobOf(url),
//   browserSave(blob, name) → true (the browser's download link, for any file)}.
// Reads: QLMImageFormat, QLMDesktop (saveBlobAs, else saveBlob), QLMDesktopBridge (page toast), QLMUIShell,
//   QLMRemoteRead, QLMImageRefs (wBlobFromSrc, IDB), QLMGallery (instance),
//   __ORVELLE__ (http.fetch).

const g = globalThis;
const FETCH_TIMEOUT_MS = 60000;
const MAX_BYTES = 64 * 1024 * 1024;
const SAVE_TITLE = '保存图片';

function toast(text) {
  try {
    const b = g.QLMDesktopBridge;
    if (b && typeof b.pageToast === 'function') b.pageToast(text);
  } catch { /* no page */ }
}

// Inside the desktop host (its page API is there) files are saved only
// through the desktop bridge, never through a download link.
function inHost() {
  const h = g.__ORVELLE__;
  return !!(h && typeof h === 'object' && h.core);
}
function bridgeReady() {
  const d = g.QLMDesktop;
  try { return !!(d && typeof d.ready === 'function' && d.ready() && typeof d.saveBlob === 'function'); } catch { return false; }
}

function dataUrlBlob(url) {
  const m = /^data:([^;,]*)((?:;[^;,]*)*?),(.*)$/is.exec(url);
  if (!m) return null;
  const type = (m[1] || 'application/octet-stream').toLowerCase();
  const b64 = /;base64/i.test(m[2]);
  let bytes;
  if (b64) {
    const bin = atob(m[3].replace(/\s+/g, ''));
    bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  } else {
    bytes = new TextEncoder().encode(decodeURIComponent(m[3]));
  }
  return new Blob([bytes], { type });
}

// The bytes behind an address, or null when they cannot be read here: data
// URLs decoded, object URLs the page made from their own Blob, anything else
// fetched in cross-origin mode and read to at most 64 MiB within 60 s.
export async function blobOf(url) {
  if (typeof url !== 'string' || !url) return null;
  if (/^data:/i.test(url)) {
    try { return dataUrlBlob(url); } catch { return null; }
  }
  if (/^blob:/i.test(url)) {
    const R = g.QLMImageRefs;
    if (R && typeof R.wBlobFromSrc === 'function') {
      try { const b = await R.wBlobFromSrc(url); if (b) return b; } catch { /* fetched below */ }
    }
  }
  const RR = g.QLMRemoteRead;
  if (RR && typeof RR.fetchBounded === 'function') {
    return RR.fetchBounded(url, { mode: 'cors', credentials: 'omit' }, { ms: FETCH_TIMEOUT_MS, maxBytes: MAX_BYTES });
  }
  // A stalling image host must not hang the save: the request is aborted
  // when its bytes have not all come within the deadline.
  const ctl = typeof AbortController === 'function' ? new AbortController() : null;
  const timer = ctl ? setTimeout(() => ctl.abort(), FETCH_TIMEOUT_MS) : null;
  try {
    const res = await fetch(url, { mode: 'cors', credentials: 'omit', signal: ctl ? ctl.signal : undefined });
    if (!res.ok) return null;
    const declared = Number(res.headers && res.headers.get ? res.headers.get('content-length') : NaN);
    if (declared > MAX_BYTES) return null;
    const b = await res.blob();
    return b.size > MAX_BYTES ? null : b;
  } catch { return null; } finally { if (timer) clearTimeout(timer); }
}

// The browser edition saves through a download link. The address stays valid for
// a minute: a large file (a backup) may still be streaming into the download when
// a shorter revoke would cut it off.
export const SAVE_LINK_TTL_MS = 60000;

export function browserSave(blob, name) {
  const href = URL.createObjectURL(blob);
  browserLink(href, name);
  setTimeout(() => URL.revokeObjectURL(href), SAVE_LINK_TTL_MS);
  return true;
}

function browserLink(href, name) {
  const a = document.createElement('a');
  a.href = href;
  a.download = name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

function nameFor(url, name, type) {
  const F = g.QLMImageFormat;
  if (F && typeof F.fileNameFor === 'function') return F.fileNameFor(url, name, type);
  return name || 'image.png';
}

// A Blob saved where this edition saves: true only when a file was written
// (a cancelled dialog or a refused export folder is no save and says nothing
// more here; the bridge has already told why). `okText` replaces the usual
// "已保存：" line.
async function saveBlob(blob, url, name, okText) {
  const fileName = nameFor(url, name, blob.type);
  if (!inHost()) {
    browserSave(blob, fileName);
    return true;
  }
  if (!bridgeReady()) { toast('保存失败：桌面端保存尚未就绪'); return false; }
  const D = g.QLMDesktop;
  let saved = false;
  let written = '';
  try {
    if (typeof D.saveBlobAs === 'function') {
      // the export folder never replaces a file, so what lands there may
      // carry a "-1" suffix; the dialog lets the user rename it
      const r = await D.saveBlobAs(blob, fileName, SAVE_TITLE);
      saved = !!(r && r.ok === true);
      written = saved && typeof r.name === 'string' ? r.name : '';
    } else {
      saved = (await D.saveBlob(blob, fileName, SAVE_TITLE)) === true;
    }
  } catch (e) {
    toast('保存失败：' + ((e && e.message) || String(e)));
    return false;
  }
  if (saved) toast(okText || '已保存：' + (written || fileName));
  return saved;
}

function unwrap(v) {
  return v && typeof v === 'object' && !(v instanceof Blob) && 'ok' in v && ('value' in v || 'error' in v) ? (v.ok ? v.value : null) : v;
}

// The gallery's stored original of an address, as a Blob; null when the
// address is no gallery entry's or nothing is stored for it.
async function storedOriginal(url) {
  try {
    const Gal = g.QLMGallery;
    const inst = Gal && typeof Gal.instance === 'function' ? Gal.instance() : null;
    if (!inst || typeof inst.listOutputs !== 'function') return null;
    const r = await inst.listOutputs({ limit: 1 });
    const files = r && Array.isArray(r.files) ? r.files : [];
    const entry = files.find((e) => e && typeof e === 'object' && e.url === url && e.name);
    if (!entry) return null;
    const R = g.QLMImageRefs;
    const store = R && R.IDB;
    if (!store || typeof store.get !== 'function') return null;
    const v = unwrap(await store.get(entry.origIdb || 'out_orig_' + entry.name));
    if (typeof v === 'string' && v) return v === url ? null : blobOf(v);
    if (typeof Blob === 'function' && v instanceof Blob) return v.size ? v : null;
    if (v instanceof ArrayBuffer || ArrayBuffer.isView(v)) return new Blob([v]);
    return null;
  } catch { return null; }
}

// The desktop host's HTTP client (not bound by cross-origin rules); the host
// itself stops at 64 MiB and 60 s.
async function hostFetch(url) {
  try {
    const h = g.__ORVELLE__;
    if (!h || !h.http || typeof h.http.fetch !== 'function' || !/^https?:/i.test(url)) return null;
    const res = await h.http.fetch(url);
    const RR = g.QLMRemoteRead;
    if (RR && typeof RR.readBounded === 'function') return await RR.readBounded(res, { maxBytes: MAX_BYTES });
    if (!res || !res.ok) return null;
    const buf = await res.arrayBuffer();
    return buf.byteLength > MAX_BYTES ? null : new Blob([buf]);
  } catch { return null; }
}

export async function downloadUrl(url, name) {
  try {
    const src = typeof url === 'string' ? url : '';
    const local = /^(data|blob):/i.test(src);
    if (local && !inHost()) {
      // a browser saves its own bytes directly; a registered object URL's
      // Blob still names the file
      let type = '';
      if (/^blob:/i.test(src)) { const b = await blobOf(src); type = (b && b.type) || ''; }
      else type = (/^data:([^;,]*)/i.exec(src) || [])[1] || '';
      browserLink(src, nameFor(src, name, type));
      return true;
    }
    const blob = await blobOf(src);
    if (blob) return await saveBlob(blob, src, name);
    if (!local) {
      const orig = await storedOriginal(src);
      if (orig) return await saveBlob(orig, src, name);
      if (inHost()) {
        const viaHost = await hostFetch(src);
        if (viaHost) return await saveBlob(viaHost, src, name, '已通过原生 HTTP 取图保存');
      }
    }
    try {
      const shell = g.QLMUIShell;
      if (shell && typeof shell.openExternal === 'function') shell.openExternal(src);
      else g.open(src, '_blank', 'noopener,noreferrer');
      toast('该图床不支持直接下载，已在新标签打开图片：请右键「图片另存为」');
    } catch (e) {
      toast('下载失败：' + ((e && e.message) || '未知原因'));
    }
    return false;
  } catch (e) {
    toast('下载失败：' + ((e && e.message) || '未知原因'));
    return false;
  }
}

export const QLMImageDownload = Object.freeze({ downloadUrl, blobOf, browserSave });
g.QLMImageDownload = QLMImageDownload;
