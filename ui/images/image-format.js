// Image media types and file names: the media type an address or data URL
// names, the extension for a media type, and the one rule every download and
// export uses to name a file (the extension follows the bytes' media type;
// separators, reserved and control characters never reach a file name).
//
// Globals: QLMImageFormat {mimeOf, extOf, isSvg, fileNameFor, uniqueName}.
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

// A name not yet taken in `dir`: name, else stem-1.ext … stem-999.ext.
export async function uniqueName(dir, name, join, exists) {
  const base = name || 'image.png';
  try {
    if (!(await exists(await join(dir, base)))) return base;
    const own = nameExt(base);
    const stem = own ? base.slice(0, base.length - own.length - 1) : base;
    const ext = own ? '.' + base.slice(base.length - own.length) : '';
    for (let n = 1; n <= 999; n++) {
      const candidate = stem + '-' + n + ext;
      if (!(await exists(await join(dir, candidate)))) return candidate;
    }
  } catch { /* fall back to the name itself */ }
  return base;
}

export const QLMImageFormat = Object.freeze({ mimeOf, extOf, isSvg, fileNameFor, uniqueName });
globalThis.QLMImageFormat = QLMImageFormat;
