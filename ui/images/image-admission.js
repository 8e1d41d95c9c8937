// The page's image admission: every pasted, dropped, picked or plugin image
// comes through `wImportImage`, which shrinks it to a longest side of at most
// 1,600 px and stores it as a reference when it is not small; and the
// one-time compression of oversized inline images already on a board.
//
// Globals: QLMImageAdmission {inject({notice, config}), wImportImage,
//   wSafeCompressStart, wBlobFromDataUrl, wImgBlobToDataUrl, withDecodedImage,
//   compressDataUrl, toMaxEdge, estimateBytes, mainThreadCompress,
//   tunedCompression, getCompressWorker, disposeCompressWorker, op(name)}.
// Reads (at call time): QLMImageCompress, QLMImageFormat, QLMImageRefs,
//   QLMConfigModel, QLMStorageFile, QLMMainScreen.

const g = globalThis;
const SMALL_DATA_URL = 3000;
const IMPORT_MAX_EDGE = 1600;
const IMPORT_TIMEOUT_MS = 12000;
const SAFE_FLAG = 'qlm_safe_compress_v2';
const SAFE_MIN_CHARS = 2621440;
const SAFE_OVERLAY_ID = 'qlm-safe-compress';
const SAFE_NOTE = '原图已保留在本地缓存，可回退；压缩只影响画布内的显示副本';

const hooks = { notice: null, config: null };
function inject(deps) { if (deps && typeof deps === 'object') Object.assign(hooks, deps); }

// ------------------------------------------------------------------ compression operations

const inertManager = Object.freeze({
  available: () => false,
  compress: () => Promise.reject(new Error('compress module unavailable')),
  dispose: () => {},
});
let manager = null;
function getCompressWorker() {
  if (manager) return manager;
  const C = g.QLMImageCompress;
  manager = C && typeof C.createWorkerManager === 'function' ? C.createWorkerManager({ code: C.WORKER_CODE }) : inertManager;
  return manager;
}
function disposeCompressWorker() {
  if (manager) { try { manager.dispose(); } catch { /* gone */ } }
}

let ops = null;
let opsFor = null;
function compressOps() {
  const C = g.QLMImageCompress;
  if (!C || typeof C.create !== 'function') return null;
  if (ops && opsFor === C) return ops;
  ops = C.create({ getCompressWorker });
  opsFor = C;
  return ops;
}

// A compression operation by name; a missing one is the page's fault.
function op(name) {
  const o = compressOps();
  const fn = o && o[name];
  if (typeof fn !== 'function') throw new Error('[qlm][image-compress] 模块未就绪: ' + name);
  return fn;
}

const wBlobFromDataUrl = (dataUrl) => { try { return op('wBlobFromDataUrl')(dataUrl); } catch { return null; } };
const wImgBlobToDataUrl = (blob) => op('wImgBlobToDataUrl')(blob);
const withDecodedImage = (src, fn) => op('withDecodedImage')(src, fn);
const compressDataUrl = (dataUrl, options, callback) => op('compressDataUrl')(dataUrl, options, callback);
const toMaxEdge = (dataUrl, maxEdge, quality) => op('toMaxEdge')(dataUrl, maxEdge, quality);
const estimateBytes = (dataUrl) => op('estimateBytes')(dataUrl);
const mainThreadCompress = (dataUrl, options) => op('mainThreadCompress')(dataUrl, options);

// ------------------------------------------------------------------ settings

function config() {
  try {
    if (typeof hooks.config === 'function') return hooks.config() || {};
    const M = g.QLMConfigModel;
    if (M && typeof M.readConfig === 'function') return M.readConfig() || {};
  } catch { /* defaults */ }
  return {};
}

// Loose stored settings (at least the defaults) give way to the page's
// tighter import settings; stricter ones are used as stored.
function tunedCompression(cfgIn) {
  const cfg = cfgIn || config();
  const c = Object.assign({ enabled: true, maxMB: 8, maxEdge: 2048, quality: 0.9, format: 'keep' },
    cfg && cfg.imageTransfer && cfg.imageTransfer.compression ? cfg.imageTransfer.compression : {});
  const loose = Number(c.maxMB) >= 8 && Number(c.maxEdge) >= 2048 && (c.format || 'keep') === 'keep' && Number(c.quality) >= 0.9;
  if (loose) return Object.assign({}, c, { maxMB: 1.5, maxEdge: 1600, quality: 0.85 });
  return c;
}

// ------------------------------------------------------------------ import

function noticeSink() {
  if (typeof hooks.notice === 'function') return hooks.notice;
  const M = g.QLMMainScreen;
  try {
    const app = M && typeof M.current === 'function' ? M.current() : null;
    if (app && typeof app.setNotice === 'function') return (type, text) => app.setNotice({ type, text });
  } catch { /* no screen */ }
  return null;
}

function notify(result, options) {
  const text = result.text || '导入图片失败';
  const onError = options && typeof options.onError === 'function' ? options.onError : null;
  const sink = noticeSink();
  try {
    if (!result.ok) {
      console.error('[qlm][image-import] ' + text);
      if (onError) onError(text, result);
      else if (sink) sink('err', text);
    } else {
      console.warn('[qlm][image-import] ' + text);
      if (sink) sink('ok', text);
      else if (onError) onError(text, result);
    }
  } catch { /* the console line stands */ }
}

function isDataUrl(v) { return typeof v === 'string' && v.startsWith('data:'); }
// Bytes that may be a picture: an image type, or none said (a file of
// unknown type). A text, a document or a sound is not one.
function imageBytesType(mime) { return !mime || mime.startsWith('image/') || mime === 'application/octet-stream'; }
function mimeOf(v) { return (/^data:([^;,]*)/i.exec(v) || [])[1] ? /^data:([^;,]*)/i.exec(v)[1].trim().toLowerCase() : ''; }

async function finish(D, before, options) {
  if (!D) {
    const r = { ok: false, error: 'empty-output', text: '导入失败：图片字节为空', before };
    notify(r, options);
    return r;
  }
  const after = D.length;
  if (D.length <= SMALL_DATA_URL) return { ok: true, data: D, ref: null, before, after };
  let ref = null;
  let error = '';
  try {
    const R = g.QLMImageRefs;
    ref = R && typeof R.wImgRefWrite === 'function' ? await R.wImgRefWrite(D) : null;
    if (!ref) error = 'ref-write-failed';
  } catch { error = 'ref-write-throw'; ref = null; }
  if (ref) return { ok: true, data: ref, ref, before, after };
  const r = { ok: true, warn: true, data: D, ref: null, before, after, error, text: '图片已导入，但本地缓存写入失败（刷新后可能丢失，请尽快导出画布）' };
  notify(r, options);
  return r;
}

function canDecode() {
  let worker = false;
  try { worker = !!getCompressWorker().available(); } catch { worker = false; }
  return worker || typeof g.createImageBitmap === 'function';
}

// Every caller's callback gets the result exactly once; the promise answers
// it too.
async function wImportImage(dataUrl, options = {}, callback) {
  let called = false;
  const deliver = (r) => {
    if (!called) {
      called = true;
      if (typeof callback === 'function') { try { callback(r); } catch { /* caller's */ } }
    }
    return r;
  };
  try {
    if (!isDataUrl(dataUrl) || !imageBytesType(mimeOf(dataUrl))) {
      const r = { ok: false, error: 'unsupported-input', text: '导入失败：不支持的图片来源（只接受本地图片字节）' };
      notify(r, options);
      return deliver(r);
    }
    const before = dataUrl.length;
    let input = dataUrl;
    if (mimeOf(input) === 'image/svg+xml') {
      const F = g.QLMImageFormat;
      let png = null;
      try { png = F && typeof F.svgToPngDataUrl === 'function' ? await F.svgToPngDataUrl(input, { maxEdge: IMPORT_MAX_EDGE }) : null; } catch { png = null; }
      if (!isDataUrl(png)) {
        notify({ ok: true, warn: true, text: 'SVG 参考图无法转换为 PNG，已按原文件导入' }, options);
        return deliver(await finish(input, before, options));
      }
      input = png;
    }
    if ((options && options.keepOriginal) || mimeOf(input) === 'image/gif' || !canDecode()) {
      return deliver(await finish(input, before, options));
    }
    const tuned = tunedCompression();
    const maxEdge = Math.max(1, Math.min(IMPORT_MAX_EDGE, Number(tuned.maxEdge) || IMPORT_MAX_EDGE));
    const outcome = await new Promise((resolve) => {
      let settled = false;
      const once = (v) => { if (!settled) { settled = true; clearTimeout(timer); resolve(v); } };
      const timer = setTimeout(() => once({ kind: 'timeout' }), IMPORT_TIMEOUT_MS);
      let p;
      try {
        p = compressDataUrl(input, { enabled: true, force: true, maxMB: 0, maxEdge, quality: tuned.quality, format: tuned.format });
      } catch { p = Promise.resolve(null); }
      Promise.resolve(p).then((v) => once({ kind: 'done', value: v }), () => once({ kind: 'done', value: null }));
    });
    if (outcome.kind === 'timeout') {
      notify({ ok: true, warn: true, text: '图片压缩超时，已按原图导入（显示与导出正常）' }, options);
      return deliver(await finish(input, before, options));
    }
    if (!isDataUrl(outcome.value)) {
      notify({ ok: true, warn: true, text: '图片压缩失败，已按原图导入（显示与导出正常）' }, options);
      return deliver(await finish(input, before, options));
    }
    return deliver(await finish(outcome.value, before, options));
  } catch (e) {
    const r = { ok: false, error: 'import-throw', text: '导入图片失败', before: typeof dataUrl === 'string' ? dataUrl.length : 0 };
    notify(r, options);
    return deliver(r);
  }
}

// ------------------------------------------------------------------ one-time compression

function fileStoreOn() {
  const F = g.QLMStorageFile;
  try { return !!(F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled)); } catch { return false; }
}
function flagSet() {
  try { return g.localStorage && g.localStorage.getItem(SAFE_FLAG) === 'true'; } catch { return false; }
}
function setFlag() {
  try { if (g.localStorage) g.localStorage.setItem(SAFE_FLAG, 'true'); } catch { /* runs again next start */ }
}
function oversized(v) { return typeof v === 'string' && v.startsWith('data:image/') && v.length > SAFE_MIN_CHARS; }

// Every oversized inline image of the nodes' data: {nodeId, path, id}.
function findOversized(nodes) {
  const out = [];
  for (const n of Array.isArray(nodes) ? nodes : []) {
    const d = n && n.data;
    if (!d || typeof d !== 'object') continue;
    for (const member of Object.keys(d)) {
      const v = d[member];
      const add = (path) => out.push({ nodeId: n.id, path, id: n.id + '|' + path.join('.') });
      if (oversized(v)) add([member]);
      else if (Array.isArray(v)) {
        v.forEach((el, i) => {
          if (oversized(el)) add([member, i]);
          else if (el && typeof el === 'object' && oversized(el.value)) add([member, i, 'value']);
        });
      } else if (v && typeof v === 'object' && oversized(v.value)) add([member, 'value']);
    }
  }
  return out;
}

function valueAt(node, path) {
  let v = node && node.data;
  for (const p of path) { if (v == null) return undefined; v = v[p]; }
  return v;
}

function withValueAt(node, path, value) {
  const copy = Object.assign({}, node, { data: Object.assign({}, node.data) });
  let parent = copy.data;
  for (let i = 0; i < path.length - 1; i++) {
    const cur = parent[path[i]];
    const next = Array.isArray(cur) ? cur.slice() : Object.assign({}, cur);
    parent[path[i]] = next;
    parent = next;
  }
  parent[path[path.length - 1]] = value;
  return copy;
}

function overlay() {
  if (typeof document === 'undefined' || !document.body) return null;
  let el = document.getElementById(SAFE_OVERLAY_ID);
  if (el) return el;
  el = document.createElement('div');
  el.id = SAFE_OVERLAY_ID;
  Object.assign(el.style, {
    position: 'fixed', inset: '0', zIndex: '2147483647', display: 'flex', flexDirection: 'column',
    alignItems: 'center', justifyContent: 'center', gap: '10px', background: 'rgba(15, 18, 24, 0.55)',
    backdropFilter: 'blur(6px)', color: '#fff', fontSize: '14px', textAlign: 'center',
  });
  const title = document.createElement('div');
  title.style.fontSize = '16px';
  title.textContent = '正在压缩画板图片（此期间请勿操作）';
  const line = document.createElement('div');
  line.className = 'qlm-safe-compress-progress';
  line.textContent = '准备中…';
  const note = document.createElement('div');
  note.style.opacity = '0.8';
  note.style.fontSize = '12px';
  note.textContent = SAFE_NOTE;
  el.append(title, line, note);
  document.body.appendChild(el);
  return el;
}

let safeRunning = false;

// Runs once per data set. An image is replaced by its compressed copy only
// when its original was kept in the local image cache first (the browser
// edition); where no original can be kept (the desktop, a failed cache
// write) the image stays as it is.
function wSafeCompressStart(deps = {}) {
  if (safeRunning || flagSet()) return Promise.resolve({ skipped: true });
  const nodesOf = () => { try { return typeof deps.nodes === 'function' ? deps.nodes() || [] : []; } catch { return []; } };
  const list = findOversized(nodesOf());
  if (!list.length) { setFlag(); return Promise.resolve({ count: 0 }); }
  const R = g.QLMImageRefs;
  const canKeep = !fileStoreOn() && !!(R && typeof R.writeCacheRef === 'function') && !!(g.caches && typeof g.caches.open === 'function');
  if (!canKeep) {
    setFlag();
    console.warn('[qlm] 画板图片压缩跳过：无法在本地缓存保留原图，' + list.length + ' 张大图保持原样');
    return Promise.resolve({ count: 0, kept: list.length });
  }
  safeRunning = true;
  const el = overlay();
  const line = el ? el.querySelector('.qlm-safe-compress-progress') : null;
  const handled = new Set();
  const replaced = [];
  let bytesBefore = 0;
  let bytesAfter = 0;
  const total = list.length;
  return new Promise((resolve) => {
    const end = () => {
      if (el) el.remove();
      safeRunning = false;
      setFlag();
      const mb = (n) => (n / 1048576).toFixed(1);
      console.log('[qlm] 画板图片压缩完成（done）：' + replaced.length + ' 张，' + mb(bytesBefore) + 'MB → ' + mb(bytesAfter) + 'MB',
        replaced.map((r) => ({ node: r.nodeId, path: r.path.join('.'), cache: r.cache })));
      resolve({ count: replaced.length, replaced });
    };
    const step = async () => {
      try {
        const nodes = nodesOf();
        const left = findOversized(nodes).filter((x) => !handled.has(x.id));
        if (!left.length) { end(); return; }
        const item = left[0];
        handled.add(item.id);
        const node = nodes.find((n) => n && n.id === item.nodeId);
        const value = valueAt(node, item.path);
        if (typeof value === 'string') {
          if (line) line.textContent = '第 ' + handled.size + ' / ' + total + ' 张 · ' + (value.length / 1048576).toFixed(1) + 'MB';
          let kept = null;
          try { kept = await R.writeCacheRef(value); } catch { kept = null; }
          if (kept && kept.__cache) {
            const tuned = tunedCompression(typeof deps.config === 'function' ? deps.config() : null);
            let out = null;
            try {
              out = await compressDataUrl(value, Object.assign({}, tuned, { enabled: true, force: true, maxMB: 0, maxEdge: IMPORT_MAX_EDGE, quality: 0.85 }));
            } catch { out = null; }
            if (typeof out === 'string' && out.length < value.length * 0.8) {
              const now = nodesOf();
              const cur = now.find((n) => n && n.id === item.nodeId);
              if (cur && valueAt(cur, item.path) === value) {
                const next = now.map((n) => (n === cur ? withValueAt(cur, item.path, out) : n));
                try { deps.commit(next); } catch { /* this image stays */ }
                replaced.push({ nodeId: item.nodeId, path: item.path, cache: kept.__cache });
                bytesBefore += value.length;
                bytesAfter += out.length;
              }
            }
          }
        }
      } catch { /* this image is skipped */ }
      setTimeout(step, 30);
    };
    setTimeout(step, 60);
  });
}

function onHidden() {
  try { if (typeof document !== 'undefined' && document.visibilityState === 'hidden') disposeCompressWorker(); } catch { /* no page */ }
}
if (typeof g.addEventListener === 'function') {
  try {
    g.addEventListener('pagehide', disposeCompressWorker);
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', onHidden);
  } catch { /* no window */ }
}

const QLMImageAdmission = {
  inject, wImportImage, wSafeCompressStart, wBlobFromDataUrl, wImgBlobToDataUrl, withDecodedImage, compressDataUrl,
  toMaxEdge, estimateBytes, mainThreadCompress, tunedCompression, getCompressWorker, disposeCompressWorker, op,
  findOversized,
  resetForTests() { safeRunning = false; disposeCompressWorker(); manager = null; ops = null; opsFor = null; hooks.notice = null; hooks.config = null; },
};
g.QLMImageAdmission = QLMImageAdmission;
export { QLMImageAdmission };
