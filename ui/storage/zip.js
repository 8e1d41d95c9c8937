// ZIP archives of the page (backups, plugin packages): a reader that walks
// the central directory over slices of a Blob, so a large archive is never
// read whole, and a writer that stores entries uncompressed as Blob parts, so
// large images are never copied into one buffer. The published ZIP format:
// local headers, central directory, end record; no ZIP64.
//
// Publishes: QLMStorageZip {wZipParseEntries, wZipCheckEntry, wZipReadEntry,
//   wZipReadEntrySlice, wZipEntryReader, wOpenZipBlob, wCreateStoreZip,
//   safeEntryName, crc32, DEFAULT_CAPS, TEXTS, _internals: {ENTRY_WORKER_SOURCE}}.
// Reads: nothing. Uses fflate's inflateSync for deflated entries (the
// desktop engine has no raw-deflate decompression stream).
//
// Archives come from outside (downloads, backups from other machines), so the
// reader trusts nothing it has not checked: entry count and declared sizes
// against the caller's caps before any entry is read; every entry's header
// and data inside the archive; local and central names equal; an inflated
// entry may not grow past its declared size (it is inflated into a buffer of
// that size plus one byte, so a longer stream shows without using more
// memory); length and CRC-32 must match; encrypted entries are refused.

import { inflateSync } from 'fflate';

const SIG_LOCAL = 0x04034b50;
const SIG_CENTRAL = 0x02014b50;
const SIG_END = 0x06054b50;
const END_SIZE = 22;
const MAX_COMMENT = 65535;
const MAX_ENTRIES = 65535;
const MAX_ARCHIVE = 0xffffffff;
const CRC_SLICE = 1048576;
const READ_WINDOW = 4194304;
const FLAG_ENCRYPTED = 0x0001;
const FLAG_UTF8 = 0x0800;
const MADE_BY = (3 << 8) | 20;
const FILE_MODE = (0o100644 << 16) >>> 0;

const DEFAULT_CAPS = Object.freeze({ maxEntries: MAX_ENTRIES, maxEntryBytes: 1073741824, maxTotalBytes: Infinity });

const TEXTS = Object.freeze({
  noDirectory: '不是有效的 ZIP（找不到中央目录）',
  badDirectoryPlace: 'ZIP 中央目录位置非法',
  badDirectory: 'ZIP 中央目录损坏',
  badHeader: 'ZIP 条目头损坏：',
  badMethod: (method, name) => 'ZIP 压缩方式不支持（method=' + method + '）：' + name,
  sizeMismatch: 'ZIP 条目大小与目录不符：',
  checkFailed: 'ZIP 条目校验失败：',
  encrypted: 'ZIP 条目已加密，无法读取：',
  zip64: '不支持 ZIP64 格式的 ZIP',
  tooManyEntries: (n, max) => 'ZIP 条目过多（' + n + ' 个，上限 ' + max + '）',
  entryTooBig: 'ZIP 条目超出大小上限：',
  totalTooBig: (max) => 'ZIP 解压后总大小超过上限（' + max + ' 字节）',
  badName: 'ZIP 条目名非法：',
  duplicate: 'ZIP 中有重复的条目名：',
  writerEntries: 'ZIP 条目数超过上限 65535',
  writerSize: 'ZIP 超过 4GB 上限',
});

function fail(message) { return new Error(message); }

// ---- CRC-32 (reflected polynomial 0xEDB88320) ---------------------------------

const CRC_TABLE = (() => {
  const t = new Int32Array(256 * 4);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c;
  }
  for (let n = 0; n < 256; n++) {
    let c = t[n];
    for (let k = 1; k < 4; k++) { c = t[c & 255] ^ (c >>> 8); t[k * 256 + n] = c; }
  }
  return t;
})();

// crc32(bytes, previous) → the running CRC-32 (an unsigned 32-bit number).
function crc32(bytes, previous) {
  const u = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const T = CRC_TABLE;
  let c = ~(previous >>> 0);
  let i = 0;
  const n = u.length;
  const end4 = n - (n % 4);
  for (; i < end4; i += 4) {
    c ^= u[i] | (u[i + 1] << 8) | (u[i + 2] << 16) | (u[i + 3] << 24);
    c = T[768 + (c & 255)] ^ T[512 + ((c >>> 8) & 255)] ^ T[256 + ((c >>> 16) & 255)] ^ T[(c >>> 24) & 255];
  }
  for (; i < n; i++) c = T[(c ^ u[i]) & 255] ^ (c >>> 8);
  return ~c >>> 0;
}

// ---- names ------------------------------------------------------------------------

const enc = new TextEncoder();
const dec = new TextDecoder('utf-8');

// A name that is safe to turn into a path: not empty, not absolute, no drive
// letter, no backslash, no ".." part, no control character, at most 255
// bytes of UTF-8.
function safeEntryName(name) {
  if (typeof name !== 'string' || !name) return false;
  if (name.startsWith('/') || name.startsWith('\\') || /^[A-Za-z]:/.test(name)) return false;
  if (name.includes('\\')) return false;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(name)) return false;
  if (name.split('/').some((p) => p === '..')) return false;
  return enc.encode(name).length <= 255;
}

// ---- sources ------------------------------------------------------------------------

function isBlob(v) { return !!v && typeof v === 'object' && typeof v.size === 'number' && typeof v.slice === 'function'; }

function toU8(v) {
  if (v instanceof Uint8Array) return v;
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (v && ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  return null;
}

async function blobBytes(b) {
  if (typeof b.arrayBuffer === 'function') return new Uint8Array(await b.arrayBuffer());
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(new Uint8Array(r.result));
    r.onerror = () => reject(r.error || new Error('读取失败'));
    r.readAsArrayBuffer(b);
  });
}

// {size, read(offset, length) → Promise<Uint8Array>} over a Blob or bytes.
// Small reads of a Blob go through one read-ahead window of 4 MiB: entries
// lie one after another, and every read of a Blob is a round trip, so many
// small entries cost a few reads instead of one each. Memory stays bounded
// by the window (a large entry is read on its own).
// A source of bytes. Blobs are read through a read-ahead window (the
// directory walk makes many small reads); `direct` reads exactly what is
// asked for (one entry's data: a window would read up to 4 MiB more).
function sourceOf(src, direct) {
  if (src && typeof src.read === 'function' && typeof src.size === 'number') return src;
  if (isBlob(src) && direct) return { size: src.size, read: (off, len) => blobBytes(src.slice(off, off + len)) };
  if (isBlob(src)) {
    let win = null;
    return {
      size: src.size,
      async read(off, len) {
        if (win && off >= win.start && off + len <= win.start + win.bytes.length) return win.bytes.subarray(off - win.start, off - win.start + len);
        if (len >= READ_WINDOW) return blobBytes(src.slice(off, off + len));
        const bytes = await blobBytes(src.slice(off, Math.min(src.size, off + READ_WINDOW)));
        win = { start: off, bytes };
        return bytes.subarray(0, len);
      },
    };
  }
  const u = toU8(src);
  if (u) return { size: u.length, read: async (off, len) => u.subarray(off, off + len) };
  throw fail(TEXTS.noDirectory);
}

const u16 = (b, o) => b[o] | (b[o + 1] << 8);
const u32 = (b, o) => (b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (b[o + 3] << 24)) >>> 0;

function capsOf(caps) {
  const c = caps && typeof caps === 'object' ? caps : {};
  const num = (v, d) => (typeof v === 'number' && v >= 0 ? v : d);
  return {
    maxEntries: Math.min(num(c.maxEntries, DEFAULT_CAPS.maxEntries), MAX_ENTRIES),
    maxEntryBytes: num(c.maxEntryBytes, DEFAULT_CAPS.maxEntryBytes),
    maxTotalBytes: num(c.maxTotalBytes, DEFAULT_CAPS.maxTotalBytes),
  };
}

// ---- reader -------------------------------------------------------------------------

// → entries [{name, method, flags, crc, compSize, size, localOffset, dir,
// encrypted, limit}], checked against the caps on their declared sizes.
async function wZipParseEntries(src, caps) {
  const s = sourceOf(src);
  const cap = capsOf(caps);
  if (s.size < END_SIZE) throw fail(TEXTS.noDirectory);
  const tailStart = Math.max(0, s.size - END_SIZE - MAX_COMMENT);
  const tail = await s.read(tailStart, s.size - tailStart);
  let at = -1;
  for (let i = tail.length - END_SIZE; i >= 0; i--) {
    if (tail[i] === 0x50 && tail[i + 1] === 0x4b && tail[i + 2] === 0x05 && tail[i + 3] === 0x06) { at = i; break; }
  }
  if (at < 0) throw fail(TEXTS.noDirectory);
  const endPos = tailStart + at;
  const total = u16(tail, at + 10);
  const cdSize = u32(tail, at + 12);
  const cdOffset = u32(tail, at + 16);
  if (cdSize === 0xffffffff || cdOffset === 0xffffffff) throw fail(TEXTS.zip64);
  if (u16(tail, at + 4) !== 0 || u16(tail, at + 6) !== 0 || u16(tail, at + 8) !== total) throw fail(TEXTS.badDirectory);
  if (cdOffset + cdSize > endPos) throw fail(TEXTS.badDirectoryPlace);
  if (total > cap.maxEntries) throw fail(TEXTS.tooManyEntries(total, cap.maxEntries));
  // Every central record takes at least 46 bytes.
  if (total * 46 > cdSize) throw fail(TEXTS.badDirectory);
  const cd = await s.read(cdOffset, cdSize);
  const entries = [];
  // Two entries of one name would leave it to the reader which one counts
  // (a backup record, a plugin's code): such an archive is refused whole.
  const names = new Set();
  let p = 0;
  let sum = 0;
  for (let i = 0; i < total; i++) {
    if (p + 46 > cd.length || u32(cd, p) !== SIG_CENTRAL) throw fail(TEXTS.badDirectory);
    const flags = u16(cd, p + 8);
    const method = u16(cd, p + 10);
    const crc = u32(cd, p + 16);
    const compSize = u32(cd, p + 20);
    const size = u32(cd, p + 24);
    const n = u16(cd, p + 28);
    const m = u16(cd, p + 30);
    const k = u16(cd, p + 32);
    const localOffset = u32(cd, p + 42);
    if (p + 46 + n + m + k > cd.length) throw fail(TEXTS.badDirectory);
    const name = dec.decode(cd.subarray(p + 46, p + 46 + n));
    p += 46 + n + m + k;
    if (compSize === 0xffffffff || size === 0xffffffff || localOffset === 0xffffffff) throw fail(TEXTS.zip64);
    // Header and data must lie before the central directory.
    if (localOffset + 30 + n + compSize > cdOffset) throw fail(TEXTS.badHeader + name);
    if (names.has(name)) throw fail(TEXTS.duplicate + name);
    names.add(name);
    const dir = name.endsWith('/');
    if (!dir) {
      if (size > cap.maxEntryBytes) throw fail(TEXTS.entryTooBig + name);
      sum += size;
      if (sum > cap.maxTotalBytes) throw fail(TEXTS.totalTooBig(cap.maxTotalBytes));
    }
    entries.push({ name, method, flags, crc, compSize, size, localOffset, dir, encrypted: (flags & FLAG_ENCRYPTED) !== 0, limit: cdOffset, nameBytes: n, extraBytes: m });
  }
  return entries;
}

// Deflate never grows data by more than a few bytes per block: a compressed
// size far above the declared one is a damaged or crafted entry.
function compressedBound(size) { return size + Math.floor(size / 128) + 64; }

// What can be told about an entry from the directory alone, without reading
// its data: encryption, the size cap, the method, and a compressed size that
// fits the declared one. Throws the refusal a read would throw.
function wZipCheckEntry(entry, caps) {
  const e = entry || {};
  const name = String(e.name);
  const cap = capsOf(caps);
  if (e.encrypted || (e.flags & FLAG_ENCRYPTED)) throw fail(TEXTS.encrypted + name);
  if (e.size > cap.maxEntryBytes) throw fail(TEXTS.entryTooBig + name);
  if (e.method === 0) {
    if (e.compSize !== e.size) throw fail(TEXTS.sizeMismatch + name);
  } else if (e.method === 8) {
    if (e.compSize > compressedBound(e.size)) throw fail(TEXTS.sizeMismatch + name);
  } else {
    throw fail(TEXTS.badMethod(e.method, name));
  }
}

async function wZipReadEntry(src, entry, caps) {
  return (await readEntry(src, entry, caps, false)).bytes;
}

// The same checked bytes and, for a stored entry of an archive given as a
// Blob, `blob`: the slice of the archive that holds them (null otherwise).
// A writer that takes Blobs hands that slice on without copying the bytes
// out of the page again.
async function wZipReadEntrySlice(src, entry, caps) {
  return readEntry(src, entry, caps, true);
}

async function readEntry(src, entry, caps, wantSlice) {
  const s = sourceOf(src, true);
  const e = entry || {};
  const name = String(e.name);
  wZipCheckEntry(e, caps);
  const limit = typeof e.limit === 'number' ? e.limit : s.size;
  if (e.localOffset + 30 > limit) throw fail(TEXTS.badHeader + name);
  // Header, name and data in one read (each read of a Blob is a round trip):
  // the local extra field usually matches the central one; when it is
  // longer the data is read again.
  const guess = Math.min(limit - e.localOffset, 30 + (e.nameBytes || 0) + (e.extraBytes || 0) + 64 + e.compSize);
  const head = await s.read(e.localOffset, guess);
  if (head.length < 30 || u32(head, 0) !== SIG_LOCAL) throw fail(TEXTS.badHeader + name);
  const n = u16(head, 26);
  const m = u16(head, 28);
  const start = 30 + n + m;
  if (e.localOffset + start + e.compSize > limit || 30 + n > head.length) throw fail(TEXTS.badHeader + name);
  const localName = dec.decode(head.subarray(30, 30 + n));
  if (localName !== name) throw fail(TEXTS.badHeader + name);
  const data = start + e.compSize <= head.length ? head.subarray(start, start + e.compSize) : await s.read(e.localOffset + start, e.compSize);
  let out;
  if (e.method === 0) {
    out = data;
  } else {
    const packed = data;
    let buf;
    try { buf = new Uint8Array(e.size + 1); } catch { throw fail(TEXTS.entryTooBig + name); }
    try {
      out = inflateSync(packed, { out: buf });
    } catch {
      throw fail(TEXTS.checkFailed + name);
    }
    if (out.length > e.size) throw fail(TEXTS.sizeMismatch + name);
  }
  if (out.length !== e.size || crc32(out) !== e.crc) throw fail(TEXTS.checkFailed + name);
  const slice = wantSlice && e.method === 0 && isBlob(src) ? src.slice(e.localOffset + start, e.localOffset + start + e.compSize) : null;
  return { bytes: out, blob: slice };
}

// ---- checked reads off the page's thread --------------------------------------------

// A worker that reads a stored entry of an archive Blob, checks it as
// wZipReadEntry does (local header, name, length, CRC-32) and answers the
// SHA-256 of its bytes and their first 256 bytes (enough to tell their type), never the bytes: a restore
// of a gigabyte spent most of the page's time taking every image's bytes in.
// Its source is a text of its own (the page's code is minified: a function's
// text would name other functions by names the worker does not have); the
// unit tests hold its CRC to crc32 above.
const ENTRY_WORKER_SOURCE = [
  `const T = new Int32Array(1024);
for (let n = 0; n < 256; n++) {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  T[n] = c;
}
for (let n = 0; n < 256; n++) {
  let c = T[n];
  for (let k = 1; k < 4; k++) { c = T[c & 255] ^ (c >>> 8); T[k * 256 + n] = c; }
}
function crc32(u) {
  let c = -1;
  let i = 0;
  const n = u.length;
  const end4 = n - (n % 4);
  for (; i < end4; i += 4) {
    c ^= u[i] | (u[i + 1] << 8) | (u[i + 2] << 16) | (u[i + 3] << 24);
    c = T[768 + (c & 255)] ^ T[512 + ((c >>> 8) & 255)] ^ T[256 + ((c >>> 16) & 255)] ^ T[(c >>> 24) & 255];
  }
  for (; i < n; i++) c = T[(c ^ u[i]) & 255] ^ (c >>> 8);
  return ~c >>> 0;
}
const u16 = (b, o) => b[o] | (b[o + 1] << 8);
const u32 = (b, o) => (b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (b[o + 3] << 24)) >>> 0;
self.onmessage = async (ev) => {
  const { id, blob, e } = ev.data || {};
  try {
    const at = e.localOffset;
    const guess = Math.min(e.limit - at, 30 + e.nameBytes + e.extraBytes + 64 + e.compSize);
    const head = new Uint8Array(await blob.slice(at, at + guess).arrayBuffer());
    if (head.length < 30 || u32(head, 0) !== 0x04034b50) throw 'header';
    const n = u16(head, 26);
    const m = u16(head, 28);
    const start = 30 + n + m;
    if (at + start + e.compSize > e.limit || 30 + n > head.length) throw 'header';
    if (new TextDecoder().decode(head.subarray(30, 30 + n)) !== e.name) throw 'header';
    const data = start + e.compSize <= head.length ? head.subarray(start, start + e.compSize)
      : new Uint8Array(await blob.slice(at + start, at + start + e.compSize).arrayBuffer());
    if (data.length !== e.size || crc32(data) !== e.crc) throw 'check';
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', data));
    self.postMessage({ id, ok: true, start, digest, head: data.slice(0, 256) });
  } catch (x) {
    self.postMessage({ id, ok: false, why: x === 'header' || x === 'check' ? x : String((x && x.message) || x) });
  }
};`,
].join('\n');

// wZipEntryReader({workers}) → null where the page has no workers, else
// {read(src, entry, caps) → {blob, digest, head}, close()}: `blob` the slice
// of the archive holding the entry's checked bytes, `digest` their SHA-256,
// `head` their first 256 bytes. Only stored entries of a Blob; a refusal
// throws the text wZipReadEntry throws. Reads are spread over the workers.
function wZipEntryReader(opts) {
  const W = globalThis.Worker;
  if (typeof W !== 'function' || typeof Blob !== 'function' || typeof URL === 'undefined' || typeof URL.createObjectURL !== 'function') return null;
  const count = Math.max(1, Math.min(8, (opts && opts.workers) || 2));
  const pending = new Map();
  const pool = [];
  let url = '';
  let seq = 0;
  let turn = 0;
  let broken = null;
  const failAll = (why) => {
    broken = new Error(why);
    for (const [, p] of pending) p.reject(broken);
    pending.clear();
  };
  try {
    url = URL.createObjectURL(new Blob([ENTRY_WORKER_SOURCE], { type: 'text/javascript' }));
    for (let i = 0; i < count; i++) {
      const w = new W(url);
      w.onmessage = (ev) => {
        const msg = ev.data || {};
        const p = pending.get(msg.id);
        if (!p) return;
        pending.delete(msg.id);
        if (msg.ok) p.resolve({ blob: p.src.slice(p.e.localOffset + msg.start, p.e.localOffset + msg.start + p.e.compSize), digest: msg.digest, head: msg.head });
        else if (msg.why === 'header') p.reject(fail(TEXTS.badHeader + p.name));
        else if (msg.why === 'check') p.reject(fail(TEXTS.checkFailed + p.name));
        else p.reject(new Error(String(msg.why || '读取失败')));
      };
      w.onerror = () => failAll('读取线程出错');
      pool.push(w);
    }
  } catch {
    for (const w of pool) { try { w.terminate(); } catch { /* gone */ } }
    if (url) URL.revokeObjectURL(url);
    return null;
  }
  return {
    read(src, entry, caps) {
      return new Promise((resolve, reject) => {
        const e = entry || {};
        const name = String(e.name);
        if (broken) { reject(broken); return; }
        try { wZipCheckEntry(e, caps); } catch (x) { reject(x); return; }
        if (e.method !== 0 || !isBlob(src)) { reject(new Error('只读取存储的条目')); return; }
        const limit = typeof e.limit === 'number' ? e.limit : src.size;
        if (e.localOffset + 30 > limit) { reject(fail(TEXTS.badHeader + name)); return; }
        const id = ++seq;
        const plain = { localOffset: e.localOffset, compSize: e.compSize, size: e.size, crc: e.crc, name, nameBytes: e.nameBytes || 0, extraBytes: e.extraBytes || 0, limit };
        pending.set(id, { resolve, reject, src, e: plain, name });
        pool[turn++ % pool.length].postMessage({ id, blob: src, e: plain });
      });
    },
    close() {
      for (const w of pool) { try { w.terminate(); } catch { /* gone */ } }
      pool.length = 0;
      if (url) URL.revokeObjectURL(url);
      url = '';
      failAll('已关闭');
    },
  };
}

function base64Of(u) {
  if (typeof btoa !== 'function') return Buffer.from(u).toString('base64');
  let s = '';
  for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode.apply(null, u.subarray(i, i + 32768));
  return btoa(s);
}

// → {files: name → {name, async(type)}, file(name)} for every file entry
// with a safe name (directories and unsafe names are left out).
async function wOpenZipBlob(src, caps) {
  const s = sourceOf(src);
  const entries = await wZipParseEntries(s, caps);
  const files = Object.create(null);
  for (const e of entries) {
    if (e.dir || !safeEntryName(e.name)) continue;
    files[e.name] = {
      name: e.name,
      async async(type) {
        const bytes = await wZipReadEntry(s, e, caps);
        if (type === 'string') return dec.decode(bytes);
        if (type === 'base64') return base64Of(bytes);
        return bytes;
      },
    };
  }
  return { files, file: (name) => files[name] || null };
}

// ---- writer -------------------------------------------------------------------------

function dosTime(d) {
  const year = Math.max(1980, d.getFullYear());
  return {
    time: (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1),
    date: ((year - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate(),
  };
}

// CRC-32 of a Blob without holding it whole: its stream where there is one
// (several times faster than slices in the desktop engine), else 1 MiB
// slices.
async function crcOfBlob(blob) {
  let crc = 0;
  if (typeof blob.stream === 'function') {
    const reader = blob.stream().getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return crc;
      crc = crc32(value, crc);
    }
  }
  for (let at = 0; at < blob.size; at += CRC_SLICE) crc = crc32(await blobBytes(blob.slice(at, Math.min(blob.size, at + CRC_SLICE))), crc);
  return crc;
}

function header(size) { const b = new Uint8Array(size); return { b, v: new DataView(b.buffer) }; }

// A file the sink appends by itself ({from, size, crc}: its path, length
// and CRC-32, taken by whoever named it): its bytes never pass through here.
function isFileRef(v) {
  return !!v && typeof v === 'object' && typeof v.from === 'string' && Number.isSafeInteger(v.size) && v.size >= 0
    && Number.isInteger(v.crc) && v.crc >= 0 && v.crc <= 0xffffffff && !isBlob(v);
}

// wCreateStoreZip({now, sink}) → {add(name, data), generate(), count, bytes}.
// data: a Blob, bytes, a text (written as UTF-8) or, with a sink that takes
// them, a file reference {from, size, crc} handed to the sink as it is
// (the header carries its size and CRC). Entries are stored
// (method 0) with the UTF-8 name flag; adding throws before the archive
// would pass 65,535 entries or 4 GiB. Without a sink, generate() answers the
// archive as a Blob of the parts. With a sink (an async function taking bytes
// or a Blob), every entry is handed to it as soon as it is added and
// generate() hands over the directory and answers {count, bytes}: nothing of
// the archive stays in memory but its directory (a file written piece by
// piece).
function wCreateStoreZip(opts) {
  const when = dosTime(opts && opts.now instanceof Date ? opts.now : new Date());
  const sink = opts && typeof opts.sink === 'function' ? opts.sink : null;
  const parts = [];
  const central = [];
  let offset = 0;
  let centralSize = 0;
  let busy = Promise.resolve();

  async function addNow(name, data) {
    if (!safeEntryName(name)) throw fail(TEXTS.badName + name);
    if (central.length >= MAX_ENTRIES) throw fail(TEXTS.writerEntries);
    // A Blob stays a Blob (its bytes are never copied here); texts and
    // bytes go into the archive's parts as they are.
    let blob = null;
    let bytes = null;
    let file = null;
    if (isBlob(data)) blob = data;
    else if (typeof data === 'string') bytes = enc.encode(data);
    else if (toU8(data)) bytes = toU8(data);
    else if (sink && isFileRef(data)) file = data;
    else throw fail(TEXTS.badName + name);
    const nameBytes = enc.encode(name);
    const size = file ? file.size : blob ? blob.size : bytes.length;
    const localSize = 30 + nameBytes.length;
    const centralEntry = 46 + nameBytes.length;
    if (offset + localSize + size + centralSize + centralEntry + END_SIZE > MAX_ARCHIVE) throw fail(TEXTS.writerSize);
    const crc = file ? file.crc >>> 0 : bytes ? crc32(bytes) : await crcOfBlob(blob);
    const { b: lb, v: lv } = header(localSize);
    lv.setUint32(0, SIG_LOCAL, true);
    lv.setUint16(4, 20, true);
    lv.setUint16(6, FLAG_UTF8, true);
    lv.setUint16(8, 0, true);
    lv.setUint16(10, when.time, true);
    lv.setUint16(12, when.date, true);
    lv.setUint32(14, crc, true);
    lv.setUint32(18, size, true);
    lv.setUint32(22, size, true);
    lv.setUint16(26, nameBytes.length, true);
    lv.setUint16(28, 0, true);
    lb.set(nameBytes, 30);
    const { b: cb, v: cv } = header(centralEntry);
    cv.setUint32(0, SIG_CENTRAL, true);
    // Made by version 2.0 on a Unix host with mode 0644: Info-ZIP's unzip
    // translates names of archives made on DOS hosts from the OEM code page
    // even when the UTF-8 flag is set, which garbles every non-ASCII name.
    cv.setUint16(4, MADE_BY, true);
    cv.setUint16(6, 20, true);
    cv.setUint16(8, FLAG_UTF8, true);
    cv.setUint16(10, 0, true);
    cv.setUint16(12, when.time, true);
    cv.setUint16(14, when.date, true);
    cv.setUint32(16, crc, true);
    cv.setUint32(20, size, true);
    cv.setUint32(24, size, true);
    cv.setUint16(28, nameBytes.length, true);
    cv.setUint32(38, FILE_MODE, true);
    cv.setUint32(42, offset, true);
    cb.set(nameBytes, 46);
    if (sink) {
      await sink(lb);
      await sink(file || blob || bytes);
    } else {
      parts.push(lb, blob || bytes);
    }
    central.push(cb);
    offset += localSize + size;
    centralSize += centralEntry;
  }

  return {
    add(name, data) {
      const run = busy.then(() => addNow(name, data));
      busy = run.catch(() => {});
      return run;
    },
    async generate() {
      await busy;
      const { b, v } = header(END_SIZE);
      v.setUint32(0, SIG_END, true);
      v.setUint16(8, central.length, true);
      v.setUint16(10, central.length, true);
      v.setUint32(12, centralSize, true);
      v.setUint32(16, offset, true);
      if (sink) {
        const dir = new Uint8Array(centralSize + END_SIZE);
        let at = 0;
        for (const c of central) { dir.set(c, at); at += c.length; }
        dir.set(b, at);
        await sink(dir);
        return { count: central.length, bytes: offset + centralSize + END_SIZE };
      }
      return new Blob([...parts, ...central, b], { type: 'application/zip' });
    },
    get count() { return central.length; },
    get bytes() { return offset + centralSize + END_SIZE; },
  };
}

const QLMStorageZip = Object.freeze({
  wZipParseEntries, wZipCheckEntry, wZipReadEntry, wZipReadEntrySlice, wZipEntryReader, wOpenZipBlob, wCreateStoreZip,
  safeEntryName, crc32, DEFAULT_CAPS, TEXTS, _internals: Object.freeze({ ENTRY_WORKER_SOURCE }),
});

globalThis.QLMStorageZip = QLMStorageZip;

export { QLMStorageZip };
