// Copying a shown image to the clipboard as PNG: any source the page can read
// (data URL, object URL, a remote address that allows cross-origin reads, a
// Blob) is turned into PNG bytes and written with the browser's clipboard; the
// desktop host's own clipboard command takes over where the web view cannot
// write images. Failures are typed (`qlmCopyKind`) so callers can show the
// one text that tells the user what to do instead.
//
// Global: QLMImageCopy {copyImageToClipboard(src) → promise of what was written
//   (the source or the PNG Blob), copyError(kind, detail), TEXTS}.
// Reads: QLMImageRefs (wBlobFromSrc), QLMImageFormat (svgToPngDataUrl),
//   QLMImageAdmission (wBlobFromDataUrl), QLMDesktop (clipboardWriteImage).

const g = globalThis;
const SVG_MAX_EDGE = 2048;

const TEXTS = Object.freeze({
  cors: '跨域限制：无法读取该远程图片，请改用「下载」或本地图库里的同一张图',
  unsupported: '当前浏览器不支持剪贴板图片，请改用「下载」',
  format: '图片格式无法转换，请改用「下载」',
});

function copyError(kind, detail) {
  const k = TEXTS[kind] ? kind : 'format';
  const e = new Error(TEXTS[k] + (detail ? '（' + detail + '）' : ''));
  e.qlmCopyKind = k;
  return e;
}

function canWriteImages() {
  try {
    const c = g.navigator && g.navigator.clipboard;
    return !!(c && typeof c.write === 'function' && typeof g.ClipboardItem === 'function');
  } catch { return false; }
}

async function bridgeWrite(src) {
  const D = g.QLMDesktop;
  if (!D || typeof D.clipboardWriteImage !== 'function') return false;
  try { return (await D.clipboardWriteImage(src)) === true; } catch { return false; }
}

async function blobOf(src) {
  const R = g.QLMImageRefs;
  if (!R || typeof R.wBlobFromSrc !== 'function') return typeof Blob === 'function' && src instanceof Blob ? src : null;
  try { return await R.wBlobFromSrc(src); } catch { return null; }
}

function dataUrlToBlob(dataUrl) {
  const A = g.QLMImageAdmission;
  if (A && typeof A.wBlobFromDataUrl === 'function') return A.wBlobFromDataUrl(dataUrl);
  const m = /^data:([^;,]*)(;base64)?,(.*)$/s.exec(dataUrl || '');
  if (!m) return null;
  const bin = atob(m[3]);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Blob([bytes], { type: m[1] || 'image/png' });
}

function blobToDataUrl(blob) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result || ''));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(blob);
  });
}

// Decoded and drawn at its own size, exported as PNG; null when the bytes are
// no image the browser can draw.
async function drawAsPng(blob) {
  let bitmap = null;
  try {
    let w;
    let h;
    let source;
    if (typeof g.createImageBitmap === 'function') {
      bitmap = await g.createImageBitmap(blob);
      w = bitmap.width; h = bitmap.height; source = bitmap;
    } else {
      const url = URL.createObjectURL(blob);
      try {
        source = await new Promise((resolve, reject) => {
          const img = new Image();
          img.onload = () => resolve(img);
          img.onerror = () => reject(new Error('decode'));
          img.src = url;
        });
        w = source.naturalWidth; h = source.naturalHeight;
      } finally { setTimeout(() => URL.revokeObjectURL(url), 0); }
    }
    if (!(w > 0 && h > 0)) return null;
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    ctx.drawImage(source, 0, 0, w, h);
    return await new Promise((resolve) => {
      try { canvas.toBlob((b) => resolve(b && b.size ? b : null), 'image/png'); } catch { resolve(null); }
    });
  } catch { return null; } finally { try { if (bitmap && bitmap.close) bitmap.close(); } catch { /* closed */ } }
}

async function pngOf(blob) {
  const type = String(blob.type || '').toLowerCase();
  if (type === 'image/png') return blob;
  if (type === 'image/svg+xml') {
    const F = g.QLMImageFormat;
    let png = null;
    try {
      const svg = await blobToDataUrl(blob);
      png = F && typeof F.svgToPngDataUrl === 'function' ? await F.svgToPngDataUrl(svg, { maxEdge: SVG_MAX_EDGE }) : null;
    } catch { png = null; }
    const b = png ? dataUrlToBlob(png) : null;
    if (!b) throw copyError('format');
    return b;
  }
  const drawn = await drawAsPng(blob);
  if (!drawn) throw copyError('format');
  return drawn;
}

async function copyImageToClipboard(src) {
  if (!src) throw copyError('format');
  if (!canWriteImages()) {
    if (await bridgeWrite(src)) return src;
    throw copyError('unsupported');
  }
  const blob = await blobOf(src);
  if (!blob) throw copyError(typeof src === 'string' && src.startsWith('blob:') ? 'format' : 'cors');
  const png = await pngOf(blob);
  try {
    await g.navigator.clipboard.write([new g.ClipboardItem({ 'image/png': png })]);
    return png;
  } catch (e) {
    if (await bridgeWrite(png)) return png;
    throw copyError('unsupported', (e && e.message) || String(e));
  }
}

export const QLMImageCopy = Object.freeze({ copyImageToClipboard, copyError, TEXTS });
g.QLMImageCopy = QLMImageCopy;
