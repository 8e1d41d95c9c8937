// Byte and name helpers of the desktop file store: content hashes, asset file
// names, data-URL conversion and MIME sniffing. Pure functions, no disk.

const HEX = '0123456789abcdef';

function hex(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += HEX[bytes[i] >> 4] + HEX[bytes[i] & 15];
  return s;
}

function toU8(b) {
  if (b instanceof Uint8Array) return b;
  if (b instanceof ArrayBuffer) return new Uint8Array(b);
  if (b && ArrayBuffer.isView(b)) return new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
  if (Array.isArray(b)) return Uint8Array.from(b);
  return new Uint8Array(0);
}

// 32-bit FNV-1a, written "f" + unpadded lower-case hex.
function fnv1a(bytes) {
  const u = toU8(bytes);
  let h = 2166136261;
  for (let i = 0; i < u.length; i++) {
    h ^= u[i];
    h = Math.imul(h, 16777619) >>> 0;
  }
  return 'f' + (h >>> 0).toString(16);
}

// First 8 bytes of SHA-256 as 16 hex digits; FNV-1a where the digest is
// unavailable (e.g. a page that is not a secure context).
async function sha16(bytes) {
  const u = toU8(bytes);
  try {
    const subtle = globalThis.crypto && globalThis.crypto.subtle;
    if (subtle && typeof subtle.digest === 'function') {
      const d = await subtle.digest('SHA-256', u);
      return hex(new Uint8Array(d).subarray(0, 8));
    }
  } catch { /* fall through */ }
  return fnv1a(u);
}

function extOf(mime) {
  const m = String(mime || '').toLowerCase();
  if (m.includes('jpeg') || m.includes('jpg')) return 'jpg';
  if (m.includes('webp')) return 'webp';
  if (m.includes('gif')) return 'gif';
  if (m.includes('svg')) return 'svg';
  if (m.includes('avif')) return 'avif';
  return 'png';
}

function subFolderOf(key) {
  const k = String(key || '');
  if (k.startsWith('out_orig_')) return 'gallery';
  if (k.startsWith('out_')) return 'thumbs';
  if (k.startsWith('imgblob_')) return 'canvas';
  if (k.startsWith('http')) return 'legacy';
  return 'canvas';
}

const DATA_URL_RE = /^data:([^;,]*)((?:;[^;,]*)*?)(;base64)?,/i;

function isDataUrl(v) {
  return typeof v === 'string' && DATA_URL_RE.test(v.slice(0, 512));
}

// Base64 as atob reads it (white space dropped, one or two "=" at the end
// of a length divisible by four, any other stray character refused), decoded
// straight into bytes: atob's binary string and the loop copying it out of
// there took most of a large restore's time.
const B64_VALUE = (() => {
  // Every UTF-16 code unit, so that a lookup needs no range check.
  const t = new Int16Array(65536).fill(-1);
  const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  for (let i = 0; i < 64; i++) t[abc.charCodeAt(i)] = i;
  return t;
})();

function badBase64() {
  return new Error('Base64 数据无效');
}

function base64ToBytes(b64) {
  let s = String(b64);
  if (/\s/.test(s)) s = s.replace(/\s/g, '');
  let n = s.length;
  if (n % 4 === 0 && n > 0 && s.charCodeAt(n - 1) === 61) n -= s.charCodeAt(n - 2) === 61 ? 2 : 1;
  if (n % 4 === 1) throw badBase64();
  const out = new Uint8Array(Math.floor((n * 3) / 4));
  const T = B64_VALUE;
  let o = 0;
  let i = 0;
  for (const whole = n - (n % 4); i < whole; i += 4) {
    const a = T[s.charCodeAt(i)];
    const b = T[s.charCodeAt(i + 1)];
    const c = T[s.charCodeAt(i + 2)];
    const d = T[s.charCodeAt(i + 3)];
    if ((a | b | c | d) < 0) throw badBase64();
    out[o] = (a << 2) | (b >> 4);
    out[o + 1] = ((b & 15) << 4) | (c >> 2);
    out[o + 2] = ((c & 3) << 6) | d;
    o += 3;
  }
  const left = n - i;
  if (left > 1) {
    const a = T[s.charCodeAt(i)];
    const b = T[s.charCodeAt(i + 1)];
    const c = left === 3 ? T[s.charCodeAt(i + 2)] : 0;
    if ((a | b | c) < 0) throw badBase64();
    out[o] = (a << 2) | (b >> 4);
    if (left === 3) out[o + 1] = ((b & 15) << 4) | (c >> 2);
  }
  return out;
}

// → {bytes, mime} or null. The payload is Base64 when ";base64" is declared,
// else percent-encoded text.
function dataUrlToBytes(text) {
  if (typeof text !== 'string') return null;
  const m = DATA_URL_RE.exec(text.slice(0, 512));
  if (!m) return null;
  const payload = text.slice(m[0].length);
  const mime = (m[1] || '').trim().toLowerCase();
  let bytes;
  if (m[3]) bytes = base64ToBytes(payload);
  else bytes = new TextEncoder().encode(decodeURIComponent(payload));
  return { bytes, mime };
}

function bytesToBase64(bytes) {
  const u = toU8(bytes);
  if (typeof btoa !== 'function') return Buffer.from(u).toString('base64');
  const CHUNK = 32768;
  let s = '';
  for (let i = 0; i < u.length; i += CHUNK) {
    s += String.fromCharCode.apply(null, u.subarray(i, i + CHUNK));
  }
  return btoa(s);
}

function bytesToDataUrl(bytes, mime) {
  return 'data:' + (mime || 'image/png') + ';base64,' + bytesToBase64(bytes);
}

function sniffMime(bytes) {
  const u = toU8(bytes);
  if (u.length < 12) return '';
  if (u[0] === 0xff && u[1] === 0xd8 && u[2] === 0xff) return 'image/jpeg';
  if (u[0] === 0x89 && u[1] === 0x50 && u[2] === 0x4e && u[3] === 0x47) return 'image/png';
  if (u[0] === 0x52 && u[1] === 0x49 && u[2] === 0x46 && u[3] === 0x46
    && u[8] === 0x57 && u[9] === 0x45 && u[10] === 0x42 && u[11] === 0x50) return 'image/webp';
  if (u[0] === 0x47 && u[1] === 0x49 && u[2] === 0x46) return 'image/gif';
  return '';
}

function isBlobLike(v) {
  return !!v && typeof v === 'object' && typeof v.size === 'number' && typeof v.type === 'string';
}

async function blobBytes(blob) {
  if (typeof blob.arrayBuffer === 'function') return new Uint8Array(await blob.arrayBuffer());
  if (typeof FileReader === 'function') {
    return new Promise((resolve, reject) => {
      const r = new FileReader();
      r.onload = () => resolve(new Uint8Array(r.result));
      r.onerror = () => reject(r.error || new Error('FileReader failed'));
      r.readAsArrayBuffer(blob);
    });
  }
  throw new Error('Blob 无法读取');
}

const QLMStorageFileCodec = {
  fnv1a, sha16, extOf, subFolderOf, isDataUrl, dataUrlToBytes, bytesToDataUrl, bytesToBase64,
  sniffMime, isBlobLike, blobBytes, toU8,
};

export { fnv1a, sha16, extOf, subFolderOf, isDataUrl, dataUrlToBytes, bytesToDataUrl, sniffMime, isBlobLike, blobBytes };

globalThis.QLMStorageFileCodec = QLMStorageFileCodec;
