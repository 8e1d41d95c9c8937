// Image compression: shrink a data URL to a longest side and re-encode it,
// in a background worker when the web view has one (off-screen canvas and
// bitmap decoding), else on the page. JPEG output is painted on white first,
// so transparent parts never turn black.
//
// Globals: QLMImageCompress {WORKER_CODE, createWorkerManager({code}),
//   create({getCompressWorker}) → {estimateBytes, wBlobFromDataUrl,
//   wImgBlobToDataUrl, withDecodedImage, mainThreadCompress, compressDataUrl,
//   toMaxEdge}; and the page's compressDataUrl(dataUrl, options, callback) and
//   toMaxEdge(dataUrl, maxEdge, quality), which use the page's one worker}.
// Reads: QLMImageBlobStore (blobToDataUrl), at call time.

const REQUEST_TIMEOUT_MS = 8000;
const FETCH_TIMEOUT_MS = 8000;

// The worker's script. It decodes the source, scales it so that no side
// passes maxEdge, and encodes JPEG (asked for, or a JPEG/WebP source) or PNG.
export const WORKER_CODE = `
const FETCH_TIMEOUT_MS = ${FETCH_TIMEOUT_MS};
function dataUrlBlob(s) {
  const m = /^data:([^,]*),(.*)$/s.exec(s);
  if (!m) throw new Error('bad data url');
  const type = m[1].split(';')[0] || 'application/octet-stream';
  let bytes;
  if (/;base64/i.test(m[1])) {
    const bin = atob(m[2].replace(/\\s+/g, ''));
    bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  } else {
    bytes = new TextEncoder().encode(decodeURIComponent(m[2]));
  }
  return new Blob([bytes], { type });
}
async function sourceBlob(src) {
  if (typeof src === 'string' && src.startsWith('data:')) return dataUrlBlob(src);
  const ctl = typeof AbortController === 'function' ? new AbortController() : null;
  const timer = ctl ? setTimeout(() => ctl.abort(), FETCH_TIMEOUT_MS) : null;
  try {
    const r = await fetch(src, ctl ? { signal: ctl.signal } : undefined);
    if (!r.ok) throw new Error('fetch ' + r.status);
    return await r.blob();
  } finally { if (timer) clearTimeout(timer); }
}
function toBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 32768) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return btoa(bin);
}
self.onmessage = async (ev) => {
  const msg = ev.data || {};
  const id = msg.id;
  try {
    const blob = await sourceBlob(msg.dataUrl);
    const bmp = await createImageBitmap(blob);
    const maxEdge = Math.max(1, Number(msg.maxEdge) || 2048);
    let w = bmp.width, h = bmp.height;
    if (w > maxEdge || h > maxEdge) {
      const s = maxEdge / Math.max(w, h);
      w = Math.max(1, Math.round(w * s));
      h = Math.max(1, Math.round(h * s));
    }
    const canvas = new OffscreenCanvas(w, h);
    const ctx = canvas.getContext('2d');
    const head = String(msg.dataUrl).slice(0, 24).toLowerCase();
    const jpeg = msg.format === 'jpeg' || msg.format === 'jpg' || msg.format === 'image/jpeg' || head.startsWith('data:image/jpeg') || head.startsWith('data:image/jpg') || head.startsWith('data:image/webp');
    if (jpeg) { ctx.fillStyle = '#ffffff'; ctx.fillRect(0, 0, w, h); }
    ctx.drawImage(bmp, 0, 0, w, h);
    if (typeof bmp.close === 'function') bmp.close();
    const q = msg.quality > 0 && msg.quality <= 1 ? msg.quality : 0.9;
    const out = await canvas.convertToBlob({ type: jpeg ? 'image/jpeg' : 'image/png', quality: q });
    const bytes = new Uint8Array(await out.arrayBuffer());
    self.postMessage({ id, ok: true, out: 'data:' + (out.type || (jpeg ? 'image/jpeg' : 'image/png')) + ';base64,' + toBase64(bytes) });
  } catch (e) {
    self.postMessage({ id, ok: false });
  }
};
`;

function hasWorkerKit() {
  const g = globalThis;
  return typeof g.Worker === 'function' && typeof g.OffscreenCanvas === 'function' && typeof g.createImageBitmap === 'function';
}

export function createWorkerManager({ code = WORKER_CODE } = {}) {
  let worker = null;
  let scriptUrl = '';
  let seq = 0;
  const pending = new Map();

  function rejectAll(text) {
    for (const [, p] of pending) { clearTimeout(p.timer); p.reject(new Error(text)); }
    pending.clear();
  }

  function drop(text) {
    if (worker) { try { worker.terminate(); } catch { /* gone */ } }
    worker = null;
    rejectAll(text);
  }

  function ensure() {
    if (worker) return worker;
    if (!scriptUrl) scriptUrl = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
    const w = new Worker(scriptUrl);
    w.onmessage = (ev) => {
      const msg = ev.data || {};
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      clearTimeout(p.timer);
      if (msg.ok && typeof msg.out === 'string') p.resolve(msg.out);
      else p.reject(new Error('compress worker refused'));
    };
    w.onerror = () => drop('compress worker cleared');
    worker = w;
    return w;
  }

  return {
    available: hasWorkerKit,
    compress(dataUrl, options = {}) {
      return new Promise((resolve, reject) => {
        let w = null;
        try { w = hasWorkerKit() ? ensure() : null; } catch { w = null; }
        if (!w) { reject(new Error('no worker')); return; }
        const id = ++seq;
        const timer = setTimeout(() => {
          if (pending.delete(id)) reject(new Error('compress timeout'));
        }, REQUEST_TIMEOUT_MS);
        pending.set(id, { resolve, reject, timer });
        try {
          w.postMessage({ id, dataUrl, maxEdge: options.maxEdge, quality: options.quality, format: options.format });
        } catch {
          pending.delete(id);
          clearTimeout(timer);
          reject(new Error('compress worker refused'));
        }
      });
    },
    dispose() {
      drop('compress worker cleared');
      if (scriptUrl) { try { URL.revokeObjectURL(scriptUrl); } catch { /* gone */ } }
      scriptUrl = '';
    },
  };
}

// ------------------------------------------------------------------ byte helpers

export function wBlobFromDataUrl(dataUrl) {
  try {
    const m = /^data:([^,]*),(.*)$/s.exec(typeof dataUrl === 'string' ? dataUrl : '');
    if (!m) return null;
    const type = (m[1].split(';')[0] || '').trim() || 'application/octet-stream';
    let bytes;
    if (/;base64/i.test(m[1])) {
      const bin = atob(m[2].replace(/\s+/g, ''));
      bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    } else {
      bytes = new TextEncoder().encode(decodeURIComponent(m[2]));
    }
    return new Blob([bytes], { type });
  } catch { return null; }
}

export async function wImgBlobToDataUrl(blob) {
  try {
    if (!blob) return '';
    const B = globalThis.QLMImageBlobStore;
    if (B && typeof B.blobToDataUrl === 'function') { const s = await B.blobToDataUrl(blob); if (typeof s === 'string') return s; }
    return await new Promise((resolve) => {
      const fr = new FileReader();
      fr.onload = () => resolve(typeof fr.result === 'string' ? fr.result : '');
      fr.onerror = () => resolve('');
      fr.readAsDataURL(blob);
    });
  } catch { return ''; }
}

export function estimateBytes(dataUrl) {
  return Math.floor((typeof dataUrl === 'string' ? dataUrl.length : 0) * 0.75);
}

function loadImageElement(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.decoding = 'async';
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('image load failed'));
    img.src = src;
  });
}

// Decodes a source to a bitmap (or image element), calls fn with it and
// frees both. Failures answer undefined.
export async function withDecodedImage(src, fn) {
  let url = '';
  let bmp = null;
  try {
    let source = src;
    if (typeof src === 'string' && src.startsWith('data:')) {
      const blob = wBlobFromDataUrl(src);
      if (!blob) return undefined;
      if (typeof globalThis.createImageBitmap === 'function') {
        bmp = await createImageBitmap(blob);
        return await fn(bmp, '');
      }
      url = URL.createObjectURL(blob);
      source = url;
    }
    if (typeof source !== 'string') {
      if (typeof globalThis.createImageBitmap === 'function' && source) {
        bmp = await createImageBitmap(source);
        return await fn(bmp, '');
      }
      return undefined;
    }
    const img = await loadImageElement(source);
    return await fn(img, url);
  } catch {
    return undefined;
  } finally {
    if (bmp && typeof bmp.close === 'function') { try { bmp.close(); } catch { /* freed */ } }
    if (url) { try { URL.revokeObjectURL(url); } catch { /* freed */ } }
  }
}

function jpegWanted(dataUrl, format) {
  const head = String(dataUrl).slice(0, 24).toLowerCase();
  return format === 'jpeg' || format === 'jpg' || format === 'image/jpeg' || head.startsWith('data:image/jpeg') || head.startsWith('data:image/jpg') || head.startsWith('data:image/webp');
}

// The same scaling and format rule as the worker, on the page's thread.
export async function mainThreadCompress(dataUrl, options = {}) {
  const out = await withDecodedImage(dataUrl, (img) => {
    const iw = img.naturalWidth || img.width;
    const ih = img.naturalHeight || img.height;
    if (!iw || !ih) return null;
    const maxEdge = Math.max(1, Number(options.maxEdge) || 2048);
    let w = iw;
    let h = ih;
    if (w > maxEdge || h > maxEdge) {
      const s = maxEdge / Math.max(w, h);
      w = Math.max(1, Math.round(w * s));
      h = Math.max(1, Math.round(h * s));
    }
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d');
    if (!ctx) return null;
    const jpeg = jpegWanted(dataUrl, options.format);
    if (jpeg) { ctx.fillStyle = '#ffffff'; ctx.fillRect(0, 0, w, h); }
    ctx.drawImage(img, 0, 0, w, h);
    const q = options.quality > 0 && options.quality <= 1 ? options.quality : 0.9;
    return canvas.toDataURL(jpeg ? 'image/jpeg' : 'image/png', q);
  });
  return typeof out === 'string' && out.startsWith('data:') ? out : dataUrl;
}

function setLast(v) { try { globalThis.__QLM_COMPRESS_LAST__ = v; } catch { /* no window */ } }

export function create({ getCompressWorker } = {}) {
  if (typeof getCompressWorker !== 'function') throw new Error('QLMImageCompress 缺少注入依赖: getCompressWorker');

  function manager() {
    const m = getCompressWorker();
    if (!m || typeof m.available !== 'function') throw new Error('QLMImageCompress 注入的 CompressWorker 无效');
    return m;
  }

  // The callback gets the result (the input when it was left or failed);
  // the promise answers the same.
  async function compressDataUrl(dataUrl, options = {}, callback) {
    const m = manager();
    const done = (v) => { if (typeof callback === 'function') { try { callback(v); } catch { /* caller's */ } } return v; };
    const o = options || {};
    const limit = o.enabled === false ? 0 : Number(o.maxMB) || 0;
    if (!o.force && (limit <= 0 || estimateBytes(dataUrl) <= limit * 1048576)) return done(dataUrl);
    let workerOk = false;
    try { workerOk = !!m.available(); } catch { workerOk = false; }
    const canPage = typeof document !== 'undefined' && (typeof Image === 'function' || typeof globalThis.createImageBitmap === 'function');
    if (!workerOk && !canPage) return done(dataUrl);
    const opts = { maxEdge: o.maxEdge || 2048, quality: o.quality > 0 && o.quality <= 1 ? o.quality : 0.9, format: o.format };
    if (workerOk) {
      try {
        const out = await m.compress(dataUrl, opts);
        setLast('worker');
        return done(typeof out === 'string' && out && out !== dataUrl && out.length < dataUrl.length ? out : dataUrl);
      } catch { /* the page's own thread */ }
    }
    if (!canPage) return done(dataUrl);
    setLast(workerOk ? 'main-thread-fallback' : 'main-thread-no-worker');
    try { return done(await mainThreadCompress(dataUrl, opts)); } catch { return done(dataUrl); }
  }

  function toMaxEdge(dataUrl, maxEdge = 2048, quality = 0.9) {
    if (typeof dataUrl !== 'string' || !dataUrl.startsWith('data:')) return Promise.resolve(dataUrl);
    return new Promise((resolve) => {
      let settled = false;
      const finish = (v) => { if (!settled) { settled = true; clearTimeout(timer); resolve(v); } };
      const timer = setTimeout(() => finish(dataUrl), REQUEST_TIMEOUT_MS);
      compressDataUrl(dataUrl, { enabled: true, force: true, maxMB: 0, maxEdge, quality }).then(
        (v) => finish(typeof v === 'string' && v ? v : dataUrl),
        () => finish(dataUrl),
      );
    });
  }

  return { estimateBytes, wBlobFromDataUrl, wImgBlobToDataUrl, withDecodedImage, mainThreadCompress, compressDataUrl, toMaxEdge };
}

// The page's own compression (one worker for the page, made by the image
// admission module) under this global too, for callers that look it up here.
function pageOp(name) {
  return (...args) => {
    const A = globalThis.QLMImageAdmission;
    if (!A || typeof A[name] !== 'function') return Promise.resolve(args[0]);
    return A[name](...args);
  };
}

export const QLMImageCompress = Object.freeze({
  WORKER_CODE, createWorkerManager, create,
  compressDataUrl: pageOp('compressDataUrl'),
  toMaxEdge: pageOp('toMaxEdge'),
});
globalThis.QLMImageCompress = QLMImageCompress;
