// Image media types and file names: the media type an address or data URL
// names, the extension for a media type, and the one rule every download and
// export uses to name a file (the extension follows the bytes' media type;
// separators, reserved and control characters never reach a file name).
//
// Globals: QLMImageFormat {mimeOf, extOf, isSvg, fileNameFor, uniqueName,
//   svgSizeOf, svgToPngDataUrl}.
// Reads nothing.

const EXT_TO_MIME = Object.freeze({
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', jfif: 'image/jpeg', webp: 'image/webp', gif: 'image/gif',
  svg: 'image/svg+xml', avif: 'image/avif', bmp: 'image/bmp', ico: 'image/x-icon',
});
const MIME_TO_EXT = Object.freeze({
  'image/png': 'png', 'image/jpeg': 'jpg', 'image/jpg': 'jpg', 'image/webp': 'webp', 'image/gif': 'gif',
  'image/svg+xml': 'svg', 'image/avif': 'avif', 'image/bmp': 'bmp', 'image/x-icon': 'ico',
});

const cleanMime = (m) => String(m == null ? '' : m).split(';')[0].trim().toLowerCase();
// A name's extension: the text after its last "." when that is 1 to 5 letters or digits.
const nameExt = (name) => { const m = /\.([A-Za-z0-9]{1,5})$/.exec(name); return m ? m[1].toLowerCase() : ''; };

// An image-proxy address (…/api/img?url=…) stands for the address it carries.
function unwrapProxy(src) {
  if (!/\/api\/img(?:[/?#]|$)/.test(src)) return src;
  try {
    const u = new URL(src, 'http://x.invalid');
    const inner = u.searchParams.get('url');
    return inner || src;
  } catch { return src; }
}

export function mimeOf(src) {
  if (typeof src !== 'string' || !src) return '';
  const data = /^data:([^;,]*)[;,]/i.exec(src);
  if (data) return cleanMime(data[1]);
  const path = unwrapProxy(src.trim()).split('#')[0].split('?')[0];
  const seg = path.slice(path.lastIndexOf('/') + 1);
  return EXT_TO_MIME[nameExt(seg)] || '';
}

export function extOf(src) {
  return MIME_TO_EXT[mimeOf(src)] || '';
}

export function isSvg(src) {
  return typeof src === 'string' && mimeOf(src) === 'image/svg+xml';
}

// The file name for saving `src`: the extension of `mime` (the bytes' media
// type when known), else of the source; the name cleaned of \ / : * ? " < > |
// and control characters.
export function fileNameFor(src, name, mime) {
  const ext = MIME_TO_EXT[cleanMime(mime)] || extOf(src) || '';
  // eslint-disable-next-line no-control-regex
  const clean = String(name == null ? '' : name).replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, '_').trim();
  if (!ext) return clean || 'image.png';
  if (!clean) return 'image.' + ext;
  const own = nameExt(clean);
  if (own && (own === ext || EXT_TO_MIME[own] === EXT_TO_MIME[ext])) return clean;
  return (own ? clean.slice(0, clean.length - own.length - 1) : clean) + '.' + ext;
}

// A name not yet taken in `dir`: name, else stem-1.ext … stem-999.ext, else
// stem-<epoch ms>.ext. Only a name `exists` said is free is answered: when
// every try is taken or `exists` fails, the answer is an empty text and the
// caller must not write (a save never replaces a file).
export async function uniqueName(dir, name, join, exists, now = Date.now) {
  const base = name || 'image.png';
  const free = async (candidate) => !(await exists(await join(dir, candidate)));
  try {
    if (await free(base)) return base;
    const own = nameExt(base);
    const stem = own ? base.slice(0, base.length - own.length - 1) : base;
    const ext = own ? '.' + base.slice(base.length - own.length) : '';
    for (let n = 1; n <= 999; n++) {
      const candidate = stem + '-' + n + ext;
      if (await free(candidate)) return candidate;
    }
    const t = Number(now()) || Date.now();
    for (let k = 0; k < 5; k++) {
      const candidate = stem + '-' + (t + k) + ext;
      if (await free(candidate)) return candidate;
    }
  } catch { /* no name can be vouched for */ }
  return '';
}

// ------------------------------------------------------------------ SVG

function svgText(src) {
  if (typeof src !== 'string') return '';
  const m = /^data:([^,]*),(.*)$/s.exec(src);
  if (!m) return src;
  try {
    if (/;base64/i.test(m[1])) {
      const bin = atob(m[2].replace(/\s+/g, ''));
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      return new TextDecoder().decode(bytes);
    }
    return decodeURIComponent(m[2]);
  } catch { return ''; }
}

// The drawing size of an SVG text: plain numeric width and height of its
// first svg tag (optionally "px"), else the viewBox's third and fourth
// numbers; null when neither is there.
export function svgSizeOf(svg) {
  const text = typeof svg === 'string' ? svg : '';
  const tag = /<svg\b[^>]*>/i.exec(text);
  if (!tag) return null;
  const attr = (name) => {
    const m = new RegExp('\\s' + name + '\\s*=\\s*(["\'])([^"\']*)\\1', 'i').exec(tag[0]);
    return m ? m[2].trim() : null;
  };
  const num = (v) => {
    const m = v == null ? null : /^([0-9]*\.?[0-9]+)(px)?$/i.exec(v);
    const n = m ? Number(m[1]) : NaN;
    return Number.isFinite(n) && n > 0 ? n : 0;
  };
  const w = num(attr('width'));
  const h = num(attr('height'));
  if (w && h) return { w, h };
  const vb = attr('viewBox');
  if (vb) {
    const parts = vb.split(/[\s,]+/).filter(Boolean).map(Number);
    if (parts.length >= 4 && parts[2] > 0 && parts[3] > 0) return { w: parts[2], h: parts[3] };
  }
  return null;
}

// An SVG drawn on white at most maxEdge px on its longer side, as a PNG
// data URL; null when it cannot be loaded or drawn in time.
export function svgToPngDataUrl(src, options = {}) {
  const maxEdge = Math.max(1, Math.round(Number(options.maxEdge) || 1600));
  const timeoutMs = Math.max(3000, Number(options.timeoutMs) || 15000);
  return new Promise((resolve) => {
    let done = false;
    let timer = null;
    const finish = (v) => { if (!done) { done = true; if (timer) clearTimeout(timer); resolve(v); } };
    try {
      if (typeof Image !== 'function' || typeof document === 'undefined') { finish(null); return; }
      const size = svgSizeOf(svgText(src));
      const img = new Image();
      timer = setTimeout(() => finish(null), timeoutMs);
      img.onload = () => {
        try {
          const w0 = (size && size.w) || img.naturalWidth || maxEdge;
          const h0 = (size && size.h) || img.naturalHeight || maxEdge;
          const scale = Math.min(1, maxEdge / Math.max(w0, h0));
          const w = Math.max(1, Math.round(w0 * scale));
          const h = Math.max(1, Math.round(h0 * scale));
          const canvas = document.createElement('canvas');
          canvas.width = w;
          canvas.height = h;
          const ctx = canvas.getContext('2d');
          if (!ctx) { finish(null); return; }
          ctx.fillStyle = '#ffffff';
          ctx.fillRect(0, 0, w, h);
          ctx.drawImage(img, 0, 0, w, h);
          finish(canvas.toDataURL('image/png'));
        } catch { finish(null); }
      };
      img.onerror = () => finish(null);
      img.src = src;
    } catch { finish(null); }
  });
}

export const QLMImageFormat = Object.freeze({ mimeOf, extOf, isSvg, fileNameFor, uniqueName, svgSizeOf, svgToPngDataUrl });
globalThis.QLMImageFormat = QLMImageFormat;
