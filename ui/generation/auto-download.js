// Automatic download: every finished run's images are written into the
// export folder when the user switched it on. Runs that end together are
// saved one batch after the other — a batch never skips because another is
// still writing — and each batch says what it did in one toast. A file's
// extension follows the bytes it holds, not what the service claimed.
//
// Global: QLMDownloadAuto {create, resolveLocalFirst, extOfBytes, MAX_BYTES}.
// Adds QLMBootHooks.autoDownloadDeps (chained): the page start's download
// record gets the gallery-first resolver and the main screen's notices.
// Reads: QLMGallery (instance: wResolveOutputSrc, listMeta), QLMImageRefs
//   (IDB.get), QLMMainScreen (current().setNotice), fetch.

const g = globalThis;
const MAX_BYTES = 64 * 1024 * 1024;
const SAVE_AT_ONCE = 3;

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);

async function headOf(bytes) {
  if (!bytes) return null;
  if (bytes instanceof Uint8Array) return bytes.subarray(0, 12);
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes, 0, Math.min(12, bytes.byteLength));
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, Math.min(12, bytes.byteLength));
  if (typeof bytes.slice === 'function' && typeof bytes.size === 'number') {
    const part = bytes.slice(0, 12);
    if (typeof part.arrayBuffer === 'function') return new Uint8Array(await part.arrayBuffer());
  }
  return null;
}

function extOfBytes(h) {
  if (!h || h.length < 4) return '.png';
  const at = (i, s) => s.split('').every((c, k) => h[i + k] === c.charCodeAt(0));
  if (h[0] === 0x89 && at(1, 'PNG')) return '.png';
  if (h[0] === 0xff && h[1] === 0xd8 && h[2] === 0xff) return '.jpg';
  if (h.length >= 12 && at(0, 'RIFF') && at(8, 'WEBP')) return '.webp';
  if (at(0, 'GIF8')) return '.gif';
  return '.png';
}

function newName(ext) {
  return 'gen_' + Date.now() + '_' + Math.floor(Math.random() * 1000000) + ext;
}

// A fetched answer read to at most MAX_BYTES: refused by its declared
// length, else counted while reading. Null when refused or failed.
async function readBounded(res) {
  const len = Number(res.headers && typeof res.headers.get === 'function' ? res.headers.get('content-length') : NaN);
  if (Number.isFinite(len) && len > MAX_BYTES) return null;
  const body = res.body;
  if (!body || typeof body.getReader !== 'function') {
    const b = await res.blob();
    return b && b.size <= MAX_BYTES ? b : null;
  }
  const reader = body.getReader();
  const parts = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > MAX_BYTES) { try { await reader.cancel(); } catch { /* gone */ } return null; }
    parts.push(value);
  }
  return new Blob(parts);
}

function create(deps = {}) {
  const d = isObj(deps) ? deps : {};
  const call = (f, ...a) => (typeof f === 'function' ? f(...a) : undefined);
  let chain = Promise.resolve();

  function enabled() {
    try {
      const dir = call(d.getDir);
      return typeof dir === 'string' && dir !== '' && call(d.isOn) === true
        && typeof d.write === 'function' && typeof d.resolveSrc === 'function';
    } catch { return false; }
  }

  async function bytesOf(src) {
    let bytes = null;
    try { bytes = call(d.toBlob, src) || null; } catch { bytes = null; }
    if (bytes) return bytes;
    const f = d.fetch || g.fetch;
    if (typeof f !== 'function') return null;
    const res = await f(src);
    if (!res || !res.ok) return null;
    return readBounded(res);
  }

  async function saveBatch(items) {
    if (!enabled()) return 0;
    const list = arr(items).filter((it) => isObj(it) && it.ok !== false && (it.url || it.data));
    if (!list.length) return 0;
    const dir = call(d.getDir);
    let saved = 0; let failed = 0;
    async function saveOne(it) {
      try {
        const src = await d.resolveSrc(it);
        if (!src) { failed += 1; return; }
        const bytes = await bytesOf(src);
        if (!bytes) { failed += 1; return; }
        const ok = await d.write(dir, newName(extOfBytes(await headOf(bytes))), bytes);
        if (ok === true) saved += 1; else failed += 1;
      } catch { failed += 1; }
    }
    // A few images at once: while one file's bytes cross to the host, the
    // next is already being fetched and encoded. Names never collide (each
    // carries its own random part), so the files need no order.
    let next = 0;
    const worker = async () => { while (next < list.length) await saveOne(list[next++]); };
    await Promise.all(Array.from({ length: Math.min(SAVE_AT_ONCE, list.length) }, worker));
    try {
      if (saved) call(d.toast, '已自动下载 ' + saved + ' 张到导出目录', 'ok');
      else if (failed) call(d.toast, '自动下载失败（' + failed + ' 张），请检查导出目录是否可写', 'err');
    } catch { /* the count still answers */ }
    return saved;
  }

  // One batch at a time: a later call waits for the running one, then saves
  // its own items.
  function saveResults(items) {
    if (!enabled()) return Promise.resolve(0);
    const run = chain.then(() => saveBatch(items));
    chain = run.catch(() => 0);
    return run.catch(() => 0);
  }

  return { enabled, saveResults };
}

async function resolveLocalFirst(item, deps = {}) {
  const d = isObj(deps) ? deps : {};
  let direct = '';
  try { direct = (typeof d.resolveDirect === 'function' ? await d.resolveDirect(item) : '') || ''; } catch { direct = ''; }
  if (typeof direct === 'string' && direct.startsWith('data:')) return direct;
  try {
    const addr = item && (item.url || '');
    if (!addr || typeof d.listFiles !== 'function') return direct;
    const files = arr(await d.listFiles());
    const f = files.find((x) => isObj(x) && (x.url === addr || x.orig === addr));
    if (!f) return direct;
    if (f.origIdb && typeof d.readIdb === 'function') {
      const v = await d.readIdb(f.origIdb);
      if (typeof v === 'string' && v) return v;
    }
    if (typeof f.data === 'string' && f.data) return f.data;
  } catch { /* the direct source */ }
  return direct;
}

// ---------------------------------------------------------------- the page's wiring

function galleryInstance() {
  const Gal = g.QLMGallery;
  try { return Gal && typeof Gal.instance === 'function' ? Gal.instance() : null; } catch { return null; }
}

function pageDeps() {
  return {
    resolveSrc: (item) => resolveLocalFirst(item, {
      resolveDirect: async (it) => {
        const inst = galleryInstance();
        // the result's own bytes before its remote address, which may
        // have expired and is never turned into bytes here
        if (inst && typeof inst.wResolveOutputSrc === 'function') return inst.wResolveOutputSrc(it, true);
        return (it && (it.url || it.data)) || '';
      },
      listFiles: async () => {
        const inst = galleryInstance();
        if (!inst || typeof inst.listMeta !== 'function') return [];
        return arr(await inst.listMeta());
      },
      readIdb: (key) => {
        const R = g.QLMImageRefs;
        return R && R.IDB && typeof R.IDB.get === 'function' ? R.IDB.get(key) : null;
      },
    }),
    toast: (text, kind) => {
      const S = g.QLMMainScreen;
      const app = S && typeof S.current === 'function' ? S.current() : null;
      if (app && typeof app.setNotice === 'function') { app.setNotice({ text, type: kind === 'err' ? 'err' : 'ok' }); return; }
      const B = g.QLMDesktopBridge;
      if (B && typeof B.pageToast === 'function') B.pageToast(text);
    },
  };
}

const hooks = g.QLMBootHooks && typeof g.QLMBootHooks === 'object' ? g.QLMBootHooks : {};
const before = typeof hooks.autoDownloadDeps === 'function' ? hooks.autoDownloadDeps : null;
hooks.autoDownloadDeps = (ctx) => ({ ...(before ? before(ctx) || {} : {}), ...pageDeps() });
g.QLMBootHooks = hooks;

const QLMDownloadAuto = { create, resolveLocalFirst, extOfBytes, MAX_BYTES };
g.QLMDownloadAuto = QLMDownloadAuto;
export { QLMDownloadAuto };
