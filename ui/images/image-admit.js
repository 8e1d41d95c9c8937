// Which dropped or pasted files are images the page can take, the hint for
// those it cannot, and the key that finds an image already on the board
// (a data URL and the blob reference stored from it share one key).
//
// Globals: QLMImageAdmit {of, why, extOf, IMAGE_EXT, BLOCKED_EXT},
//   QLMImageDedupe {keyOf, index, hashOf}.
// Reads: QLMImageBlobStore (hashOf), at call time.

const IMAGE_EXT = Object.freeze(['png', 'jpg', 'jpeg', 'webp', 'gif', 'avif', 'bmp', 'svg']);
const BLOCKED_EXT = Object.freeze(['heic', 'heif', 'tif', 'tiff', 'psd', 'psb', 'raw', 'cr2', 'cr3', 'nef', 'arw', 'dng']);
const BLOCKED_MIME = new Set(['image/heic', 'image/heif', 'image/tiff', 'image/vnd.adobe.photoshop', 'image/x-tiff']);

const RAW_HINT = 'RAW 原片浏览器解不了：先导出成 JPG';
const HINTS = Object.freeze({
  heic: 'HEIC 照片浏览器解不了：iPhone「设置 → 相机 → 格式」选「兼容性最佳」，或先在相册里另存为 JPG',
  heif: 'HEIF 照片浏览器解不了：先另存为 JPG / PNG',
  tif: 'TIFF 浏览器解不了：先转成 PNG / JPG',
  tiff: 'TIFF 浏览器解不了：先转成 PNG / JPG',
  psd: 'PSD 是分层工程文件：先在 PS/Affinity 里导出成 PNG',
  psb: 'PSB 是大型分层工程文件：先导出成 PNG',
  raw: RAW_HINT, cr2: RAW_HINT, cr3: RAW_HINT, nef: RAW_HINT, arw: RAW_HINT, dng: RAW_HINT,
});

function nameOf(file) {
  return file && typeof file.name === 'string' ? file.name.trim() : '';
}

// The text after the last "." of the trimmed name when it is 1 to 5 letters
// or digits, lower-cased; else an empty text.
export function extOf(name) {
  const m = /\.([A-Za-z0-9]{1,5})$/.exec(String(name == null ? '' : name).trim());
  return m ? m[1].toLowerCase() : '';
}

function mimeOfFile(file) {
  const t = file && typeof file.type === 'string' ? file.type : '';
  return t.split(';')[0].trim().toLowerCase();
}

export function of(file) {
  const mime = mimeOfFile(file);
  const ext = extOf(nameOf(file));
  if (BLOCKED_MIME.has(mime) || BLOCKED_EXT.includes(ext)) return 'blocked';
  if (mime.startsWith('image/') || IMAGE_EXT.includes(ext)) return 'image';
  return 'other';
}

export function why(file) {
  const kind = of(file);
  if (kind === 'image') return '';
  const name = nameOf(file) || '该文件';
  if (kind === 'blocked') {
    const ext = extOf(nameOf(file));
    return HINTS[ext] || name + ' 的格式浏览器无法解码，请先转成 PNG / JPG';
  }
  return '暂不支持粘贴 / 拖入 ' + name + '（只接受 PNG、JPG、WebP、GIF、AVIF、BMP、SVG 图片）';
}

export const QLMImageAdmit = Object.freeze({ of, why, extOf, IMAGE_EXT, BLOCKED_EXT });

// ------------------------------------------------------------------ de-duplication

function hashOf(text) {
  const B = globalThis.QLMImageBlobStore;
  if (B && typeof B.hashOf === 'function') return B.hashOf(text);
  // The blob store's hash, when that module is absent.
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = (h * 16777619) >>> 0;
  }
  return h.toString(36);
}

const BLOB_KEY_RE = /^imgblob_([0-9a-z]+)_[0-9a-z]+$/;

export function keyOf(value) {
  if (typeof value === 'string') return value.startsWith('data:') ? 'img:' + hashOf(value) : '';
  if (value && typeof value === 'object' && !Array.isArray(value) && typeof value.__blob === 'string') {
    const m = BLOB_KEY_RE.exec(value.__blob);
    return m ? 'img:' + m[1] : '';
  }
  return '';
}

export function index(nodes) {
  const map = new Map();
  for (const n of Array.isArray(nodes) ? nodes : []) {
    if (!n || n.type !== 'ref' || !n.data) continue;
    const k = keyOf(n.data.data);
    if (k && !map.has(k)) map.set(k, n.id);
  }
  return {
    keyOf,
    hit(value) { const k = keyOf(value); return (k && map.get(k)) || ''; },
    add(value, nodeId) { const k = keyOf(value); if (k && !map.has(k)) map.set(k, nodeId); },
    size() { return map.size; },
  };
}

export const QLMImageDedupe = Object.freeze({ keyOf, index, hashOf });

globalThis.QLMImageAdmit = QLMImageAdmit;
globalThis.QLMImageDedupe = QLMImageDedupe;
