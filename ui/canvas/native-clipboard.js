// The host's clipboard for images. The web view's own clipboard cannot read
// every image another program puts there and may refuse writes, so on the
// desktop images go through the host's clipboard commands: paste reads them
// here when the browser's clipboard yields nothing, and image copy writes
// through here first. Text goes through QLMDesktopHelpers.clipboardReadText.
// Nothing here throws: a failure answers null or false (and a failed read
// leaves its text in lastReason()).
//
// Global: QLMNativeClipboard {available, readImage, writeImage, lastReason,
//   fileFromAnswer, base64OfBlob, bytesOfBase64}.
// Reads: __ORVELLE__ (core.invoke), QLMImageBlob (toPng, optional).

const g = globalThis;
const PNG = 'image/png';

function invoker() {
  const h = g.__ORVELLE__;
  return h && typeof h === 'object' && h.core && typeof h.core.invoke === 'function' ? h.core : null;
}

function errText(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message;
  return typeof e === 'string' ? e : String(e);
}

// Standard Base64 → bytes (atob accepts what the host encodes).
function bytesOfBase64(b64) {
  const bin = atob(String(b64));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Bytes of a blob as standard, padded Base64 (the browser's own encoder).
function base64OfBlob(blob) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => {
      const s = String(r.result || '');
      const comma = s.indexOf(',');
      resolve(comma >= 0 ? s.slice(comma + 1) : '');
    };
    r.onerror = () => reject(r.error || new Error('读取图片失败'));
    r.readAsDataURL(blob);
  });
}

function baseName(name) {
  const parts = String(name).split(/[\\/]/);
  return parts[parts.length - 1] || '';
}

// A host answer → a File, or null for anything else.
function fileFromAnswer(ans) {
  if (!ans || typeof ans !== 'object') return null;
  const png = typeof ans.pngBase64 === 'string' ? ans.pngBase64 : typeof ans.png_base64 === 'string' ? ans.png_base64 : null;
  if (png !== null) return new File([bytesOfBase64(png)], 'clipboard-' + Date.now() + '.png', { type: PNG });
  const raw = typeof ans.bytesBase64 === 'string' ? ans.bytesBase64 : typeof ans.bytes_base64 === 'string' ? ans.bytes_base64 : null;
  if (raw === null) return null;
  const given = typeof ans.name === 'string' ? ans.name : '';
  let name = baseName(given);
  if (!name) {
    const dot = given.lastIndexOf('.');
    name = 'clipboard-' + Date.now() + (dot > 0 ? given.slice(dot) : '.png');
  }
  const type = typeof ans.mime === 'string' && ans.mime ? ans.mime : 'application/octet-stream';
  return new File([bytesOfBase64(raw)], name, { type });
}

let reason = '';

async function readImage() {
  const core = invoker();
  if (!core) return null;
  reason = '';
  try {
    const ans = await core.invoke('clipboard_read_image', {});
    return ans == null ? null : fileFromAnswer(ans);
  } catch (e) {
    reason = errText(e);
    try { console.warn('[qlm] 读取剪贴板图片失败：' + reason); } catch { /* no console */ }
    return null;
  }
}

// A data URL → {type, base64} (Base64 data URLs are not decoded at all).
function parseDataUrl(s) {
  const m = /^data:([^;,]*)((?:;[^;,]*)*),/i.exec(s);
  if (!m) return null;
  const type = (m[1] || '').toLowerCase();
  const body = s.slice(m[0].length);
  if (/;base64/i.test(m[2] || '')) return { type, base64: body.replace(/\s+/g, '') };
  try {
    const text = decodeURIComponent(body);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 255;
    return { type, blob: new Blob([bytes], { type }) };
  } catch { return null; }
}

async function toPngBlob(blob) {
  const IB = g.QLMImageBlob;
  if (IB && typeof IB.toPng === 'function') {
    try {
      const out = await IB.toPng(blob);
      if (out instanceof Blob && out.size > 0) return out;
    } catch { /* sent as it is: the host reads every usual format */ }
  }
  return blob;
}

async function writeImage(src) {
  const core = invoker();
  if (!core || !src) return false;
  try {
    let b64 = null;
    if (typeof src === 'string') {
      const d = parseDataUrl(src);
      if (!d || (d.type && !d.type.startsWith('image/'))) return false;
      if (d.type === PNG && d.base64 != null) b64 = d.base64;
      else b64 = await base64OfBlob(await toPngBlob(d.blob || new Blob([bytesOfBase64(d.base64)], { type: d.type })));
    } else if (src instanceof Blob) {
      if (src.type && !src.type.startsWith('image/')) return false;
      b64 = await base64OfBlob(src.type === PNG ? src : await toPngBlob(src));
    } else {
      return false;
    }
    if (!b64) return false;
    await core.invoke('clipboard_write_image', { pngBase64: b64 });
    return true;
  } catch {
    return false;
  }
}

export const QLMNativeClipboard = Object.freeze({
  available: () => !!invoker(),
  readImage,
  writeImage,
  lastReason: () => reason,
  fileFromAnswer,
  base64OfBlob,
  bytesOfBase64,
});

g.QLMNativeClipboard = QLMNativeClipboard;
