// Saving a shown image as a file: the bytes are read first, so that the file
// is named after what they are (a JPEG answer saves as .jpg whatever the
// caller's default name says); inside the desktop host the file goes through
// the desktop bridge (the export folder, else the save dialog), in a browser
// through a download link. When the bytes cannot be read (a host that refuses
// cross-origin reads), the image opens outside the page instead.
//
// Globals: QLMImageDownload {downloadUrl(url, name) → promise, blobOf(url),
//   browserSave(blob, name) → true (the browser's download link, for any file)}.
// Reads: QLMImageFormat, QLMDesktop, QLMDesktopBridge (page toast), QLMUIShell.

const g = globalThis;
const FETCH_TIMEOUT_MS = 60000;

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

// The bytes behind an address, or null when they cannot be read here.
export async function blobOf(url) {
  if (typeof url !== 'string' || !url) return null;
  if (/^data:/i.test(url)) {
    try { return dataUrlBlob(url); } catch { return null; }
  }
  // A stalling image host must not hang the save: the request is aborted
  // when its bytes have not all come within the deadline.
  const ctl = typeof AbortController === 'function' ? new AbortController() : null;
  const timer = ctl ? setTimeout(() => ctl.abort(), FETCH_TIMEOUT_MS) : null;
  try {
    const res = await fetch(url, { mode: 'cors', credentials: 'omit', signal: ctl ? ctl.signal : undefined });
    if (!res.ok) return null;
    return await res.blob();
  } catch { return null; } finally { if (timer) clearTimeout(timer); }
}

// The browser edition saves through a download link. The address stays valid for
// a minute: a large file (a backup) may still be streaming into the download when
// a shorter revoke would cut it off.
export const SAVE_LINK_TTL_MS = 60000;

export function browserSave(blob, name) {
  const href = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = href;
  a.download = name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), SAVE_LINK_TTL_MS);
  return true;
}

function nameFor(url, name, blob) {
  const F = g.QLMImageFormat;
  const type = blob && blob.type;
  if (F && typeof F.fileNameFor === 'function') return F.fileNameFor(url, name, type);
  return name || 'image.png';
}

export async function downloadUrl(url, name) {
  try {
    const blob = await blobOf(url);
    if (blob) {
      const fileName = nameFor(url, name, blob);
      if (inHost()) {
        if (!bridgeReady()) { toast('保存失败：桌面端保存尚未就绪'); return false; }
        let saved = false;
        try {
          saved = await g.QLMDesktop.saveBlob(blob, fileName);
        } catch (e) {
          toast('保存失败：' + ((e && e.message) || String(e)));
          return false;
        }
        // false: the user cancelled the dialog, or the bridge has already said why
        if (saved) toast('已保存：' + fileName);
        return !!saved;
      }
      browserSave(blob, fileName);
      return true;
    }
    const shell = g.QLMUIShell;
    if (shell && typeof shell.openExternal === 'function') shell.openExternal(url);
    else g.open(url, '_blank', 'noopener,noreferrer');
    toast('该图床不支持直接下载，已在新标签打开图片：请右键「图片另存为」');
    return false;
  } catch (e) {
    toast('下载失败：' + ((e && e.message) || '未知原因'));
    return false;
  }
}

export const QLMImageDownload = Object.freeze({ downloadUrl, blobOf, browserSave });
g.QLMImageDownload = QLMImageDownload;
