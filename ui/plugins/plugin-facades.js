// What plugins see of the application's libraries: three facades (gallery,
// node-group library, prompt library) that the main screen fills with its
// implementation and that hand plugins one fixed API object each, the images
// facade of the `images` capability, the prompt library's backup file
// dialogs and the prompt-cover service.
//
// Every facade call answers a promise: while no implementation is installed
// (or it lacks the member) the promise is rejected with the facade's
// not-ready text; a throw inside the implementation becomes a rejection.
//
// Publishes: QLMPluginGallery, QLMPluginGroupLib, QLMPluginPromptLib
//   (each {setImpl, api, emit}; the gallery adds query, the prompt library
//   groupsOf), QLMPluginApiImages {create}, QLMPromptCover {create, put, url,
//   dataUrlAspect, nodeWidthForAspect}, QLMPromptlibBackup {saveText, pickText}.
// Reads (at call time): QLMGalleryQuery, QLMStorageFile (pluginFiles),
//   QLMImageCompress, QLMImageRefs.

const g = globalThis;
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const reject = (text) => Promise.reject(new Error(text));
const PHRASEBOOK = 'phrasebook';

function host() {
  const h = g.__ORVELLE__;
  return h && typeof h === 'object' ? h : null;
}

// ---- facades ----------------------------------------------------------------------

function makeFacade(members, notReady, extras) {
  let impl = null;
  let listeners = [];

  const forward = (name) => (...args) => {
    const cur = impl;
    if (!cur || typeof cur[name] !== 'function') return reject(notReady);
    try { return Promise.resolve(cur[name](...args)); } catch (e) { return Promise.reject(e); }
  };
  const onChanged = (fn) => {
    if (typeof fn !== 'function') return () => {};
    listeners.push(fn);
    let done = false;
    return () => {
      if (done) return;
      done = true;
      listeners = listeners.filter((l) => l !== fn);
    };
  };
  const own = isObj(extras) ? extras : {};
  const api = {};
  for (const m of members) {
    if (m === 'onChanged') api.onChanged = onChanged;
    else if (typeof own[m] === 'function') api[m] = own[m];
    else api[m] = forward(m);
  }
  Object.freeze(api);

  return {
    setImpl(v) { impl = v && typeof v === 'object' ? v : null; return !!impl; },
    api: () => api,
    emit(kind) {
      const k = kind == null ? 'changed' : kind;
      for (const fn of listeners.slice()) { try { fn(k); } catch { /* a listener's fault is its own */ } }
      return true;
    },
    hasImpl: () => !!impl,
  };
}

// ---- gallery ------------------------------------------------------------------------

function galleryItem(e) {
  const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  return {
    name: e.name,
    label: e.label == null ? '' : e.label,
    w: num(e.w), h: num(e.h), mtime: num(e.mtime),
    orig: e.orig ? e.orig : (e.origIdb ? 'ok' : 'missing'),
  };
}

const mtimeOf = (e) => { const t = Number(e && e.mtime); return Number.isFinite(t) ? t : 0; };

// The k-th largest of the keys (k counted from 1), by selection in place.
function kthLargest(keys, k) {
  let lo = 0;
  let hi = keys.length - 1;
  const want = k - 1;
  while (lo < hi) {
    const pivot = keys[(lo + hi) >>> 1];
    let i = lo;
    let j = hi;
    while (i <= j) {
      while (keys[i] > pivot) i += 1;
      while (keys[j] < pivot) j -= 1;
      if (i <= j) { const t = keys[i]; keys[i] = keys[j]; keys[j] = t; i += 1; j -= 1; }
    }
    if (want <= j) hi = j;
    else if (want >= i) lo = i;
    else break;
  }
  return keys[want];
}

// The entries a newest-first stable sort would put first, in their stored
// order: a gallery of tens of thousands of entries is not sorted whole to
// show a few hundred.
function newestFirst(list, limit) {
  if (list.length <= limit) return list;
  const keys = new Float64Array(list.length);
  for (let i = 0; i < list.length; i++) keys[i] = mtimeOf(list[i]);
  const cut = kthLargest(keys.slice(), limit);
  let above = 0;
  for (let i = 0; i < keys.length; i++) if (keys[i] > cut) above += 1;
  let ties = limit - above;
  const out = [];
  for (let i = 0; i < list.length; i++) {
    if (keys[i] > cut) out.push(list[i]);
    else if (keys[i] === cut && ties > 0) { out.push(list[i]); ties -= 1; }
  }
  return out;
}

function query(entries, options) {
  const o = isObj(options) ? options : {};
  const n = Number(o.limit);
  const limit = Math.min(500, Math.max(1, Number.isFinite(n) && n !== 0 ? Math.floor(n) : 200));
  const list = Array.isArray(entries) ? entries : [];
  const Q = g.QLMGalleryQuery;
  let visible;
  let total;
  if (Q && typeof Q.queryOutputs === 'function') {
    const now = Number.isFinite(o.now) ? o.now : Date.now();
    const filter = { query: o.query || '', range: o.range || '', now };
    let subset = list;
    let count;
    if (typeof Q.filterOutputs === 'function' && list.length > limit) {
      const filtered = Q.filterOutputs(list, filter);
      count = filtered.length;
      subset = newestFirst(filtered, limit);
    }
    const r = Q.queryOutputs(subset, { ...filter, limit, width: 320, tile: 130 });
    visible = Array.isArray(r && r.visible) ? r.visible : [];
    total = count !== undefined ? count : (r && Number.isFinite(r.total) ? r.total : undefined);
  } else {
    visible = list.slice(0, limit);
    total = list.length;
  }
  const items = visible.filter(isObj).map(galleryItem);
  return { items, total: total === undefined ? items.length : total };
}

const galleryFacade = makeFacade(
  ['list', 'thumb', 'preview', 'download', 'insert', 'remove', 'backfill', 'openFolder', 'onChanged'],
  '图库能力未就绪',
);
const QLMPluginGallery = Object.freeze({ ...galleryFacade, query });

const QLMPluginGroupLib = Object.freeze(makeFacade(
  ['list', 'save', 'remove', 'instantiate', 'notify', 'onChanged'],
  '节点组能力未就绪',
));

// ---- prompt library --------------------------------------------------------------------

function pluginFiles() {
  const F = g.QLMStorageFile;
  try {
    if (!F || typeof F.enabled !== 'function' || !F.enabled()) return null;
    return F.pluginFiles && typeof F.pluginFiles.put === 'function' ? F.pluginFiles : null;
  } catch { return null; }
}
const promptFile = (name) => (...args) => {
  const P = pluginFiles();
  if (!P || typeof P[name] !== 'function') return reject('文件能力未就绪');
  try { return Promise.resolve(P[name](PHRASEBOOK, ...args)); } catch (e) { return Promise.reject(e); }
};

function openPath(rel) {
  const h = host();
  if (!h || !h.core || typeof h.core.invoke !== 'function') return reject('桌面能力不可用');
  try { return Promise.resolve(h.core.invoke('open_data_subpath', { rel: String(rel == null ? '' : rel) })); } catch (e) { return Promise.reject(e); }
}

function backupCall(name, ...args) {
  const B = g.QLMPromptlibBackup;
  if (!B || typeof B[name] !== 'function') return reject('备份能力未就绪');
  try { return Promise.resolve(B[name](...args)); } catch (e) { return Promise.reject(e); }
}

function groupsOf(prompts, groups) {
  if (Array.isArray(groups) && groups.length) return groups;
  const out = [];
  const seen = new Set();
  for (const p of Array.isArray(prompts) ? prompts : []) {
    const name = p && typeof p.group === 'string' ? p.group.trim() : '';
    if (!name || seen.has(name)) continue;
    seen.add(name);
    out.push({ id: name, name });
  }
  return out;
}

const promptFacade = makeFacade(
  ['list', 'save', 'insert', 'copy', 'paste', 'insertImage', 'notify', 'putCover', 'coverUrl', 'removeCover',
    'filePut', 'fileGet', 'fileList', 'fileRemove', 'fileStat', 'fileDir', 'openPath', 'exportText', 'importText', 'onChanged'],
  '提示词能力未就绪',
  {
    filePut: promptFile('put'),
    fileGet: promptFile('get'),
    fileList: promptFile('list'),
    fileRemove: promptFile('remove'),
    fileStat: promptFile('stat'),
    fileDir: promptFile('dir'),
    openPath,
    exportText: (name, text) => backupCall('saveText', text, name),
    importText: () => backupCall('pickText'),
  },
);
const QLMPluginPromptLib = Object.freeze({ ...promptFacade, groupsOf });

// ---- prompt-library backup files -------------------------------------------------------

const BACKUP_FILTER = [{ name: '提示词备份', extensions: ['json'] }];
const NO_DIALOG = '桌面版文件对话框不可用';

async function saveText(text, defaultName) {
  const h = host();
  if (!h || !h.dialog || typeof h.dialog.save !== 'function' || !h.fs || typeof h.fs.writeTextFile !== 'function') {
    return { ok: false, error: NO_DIALOG };
  }
  try {
    const picked = await h.dialog.save({ defaultPath: defaultName || 'promptlib-backup.json', filters: BACKUP_FILTER });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return { ok: false, canceled: true };
    await h.fs.writeTextFile(String(path), String(text == null ? '' : text));
    return { ok: true, path: String(path) };
  } catch (e) { return { ok: false, error: (e && e.message) || String(e) }; }
}

async function pickText() {
  const h = host();
  if (!h || !h.dialog || typeof h.dialog.open !== 'function' || !h.fs || typeof h.fs.readTextFile !== 'function') {
    return { ok: false, error: NO_DIALOG };
  }
  try {
    const picked = await h.dialog.open({ multiple: false, filters: BACKUP_FILTER });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return { ok: false, canceled: true };
    const text = await h.fs.readTextFile(String(path));
    return { ok: true, text, path: String(path) };
  } catch (e) { return { ok: false, error: (e && e.message) || String(e) }; }
}

const QLMPromptlibBackup = Object.freeze({ saveText, pickText });

// ---- images facade ------------------------------------------------------------------------

const IMAGE_EXTS = new Set(['png', 'jpg', 'jpeg', 'webp', 'gif', 'avif', 'bmp', 'svg']);
function isImagePath(path) {
  const m = /\.([A-Za-z0-9]{1,5})$/.exec(String(path == null ? '' : path));
  return !!m && IMAGE_EXTS.has(m[1].toLowerCase());
}

function createImages(deps) {
  const d = isObj(deps) ? deps : {};
  const fileRef = d.fileRef;
  if (!fileRef || typeof fileRef.available !== 'function' || typeof fileRef.pick !== 'function') {
    throw new Error('QLMPluginApiImages 缺少注入依赖: fileRef（需 QLMImageFileRef 模块对象）');
  }
  for (const name of ['importDataUrl', 'readDataUrl', 'thumbUrlOf']) {
    if (typeof d[name] !== 'function') throw new Error('QLMPluginApiImages 缺少注入依赖: ' + name);
  }
  const safe = (fn, fallback) => {
    try { return Promise.resolve(fn()).catch(() => fallback); } catch { return Promise.resolve(fallback); }
  };
  const viaRead = (ref) => safe(async () => {
    const url = await d.readDataUrl(ref);
    return { ok: !!url, dataUrl: url || '' };
  }, { ok: false, dataUrl: '' });

  const api = Object.freeze({
    canReference: () => { try { return !!fileRef.available(); } catch { return false; } },
    pick: (options) => safe(() => fileRef.pick(options), []),
    listImages: (folder) => safe(() => (typeof fileRef.listImages === 'function' ? fileRef.listImages(folder, 1) : []), []),
    reference: (path) => {
      if (!isImagePath(path)) return Promise.resolve({ ok: false, reason: 'not-image' });
      return safe(async () => {
        const r = typeof fileRef.reference === 'function' ? await fileRef.reference(path) : null;
        if (r && r.ok) {
          const item = isObj(r.item) ? r.item : r;
          return { ok: true, item: { path: item.path, name: item.name, size: item.size, mtime: item.mtime } };
        }
        return { ok: false, reason: (r && r.reason) || 'stat-failed' };
      }, { ok: false, reason: 'stat-failed' });
    },
    stat: (path) => safe(() => (typeof fileRef.stat === 'function' ? fileRef.stat(path) : null), null),
    dataUrl: (ref) => safe(() => d.readDataUrl(ref), ''),
    thumbSync: (ref) => { try { return d.thumbUrlOf(ref) || ''; } catch { return ''; } },
    thumb: (ref, options) => (typeof d.thumbFor === 'function' ? safe(() => d.thumbFor(ref, options), '') : Promise.resolve('')),
    preview: (ref, options) => (typeof d.previewFor === 'function' ? safe(() => d.previewFor(ref, options), { ok: false, dataUrl: '' }) : viaRead(ref)),
    original: (ref) => (typeof d.originalFor === 'function' ? safe(() => d.originalFor(ref), { ok: false, dataUrl: '' }) : viaRead(ref)),
    budget: () => {
      if (typeof d.budgetOf === 'function') { try { return d.budgetOf(); } catch { /* the empty figures */ } }
      return { active: 0, peak: 0, total: 0 };
    },
    importPath: (path, options) => {
      if (!isImagePath(path)) return Promise.resolve({ ok: false, error: 'not-image' });
      return safe(async () => {
        const url = typeof fileRef.readDataUrl === 'function' ? await fileRef.readDataUrl(path) : '';
        if (!url) return { ok: false, error: 'read-failed' };
        return d.importDataUrl(url, options);
      }, { ok: false, error: 'read-failed' });
    },
    importDataUrl: (dataUrl, options) => {
      if (typeof dataUrl !== 'string' || !/^data:image\//i.test(dataUrl)) return Promise.resolve({ ok: false, error: 'not-data-url' });
      return safe(() => d.importDataUrl(dataUrl, options), { ok: false, error: 'import-threw' });
    },
  });
  return () => api;
}

const QLMPluginApiImages = Object.freeze({ create: createImages, isImagePath });

// ---- prompt covers -----------------------------------------------------------------------------

function nodeWidthForAspect(aspect) {
  const a = Number(aspect);
  const r = Number.isFinite(a) && a > 0 ? a : 1;
  if (r >= 2) return 420;
  if (r >= 1.5) return 340;
  if (r <= 0.5) return 200;
  if (r <= 0.75) return 230;
  return 280;
}

function dataUrlAspect(address) {
  return new Promise((resolve) => {
    try {
      if (typeof Image !== 'function' || !address) { resolve(1); return; }
      const img = new Image();
      img.onload = () => resolve((img.naturalWidth || 1) / (img.naturalHeight || 1));
      img.onerror = () => resolve(1);
      img.src = String(address);
    } catch { resolve(1); }
  });
}

const isWebpOrJpeg = (u) => /^data:image\/(webp|jpeg|jpg)[;,]/i.test(u);

function createCover(deps) {
  const d = isObj(deps) ? deps : {};
  const compress = typeof d.compress === 'function' ? d.compress : async () => '';
  const resolve = typeof d.resolve === 'function' ? d.resolve : async () => '';
  const attempt = async (dataUrl, opts) => {
    try { const r = await compress(dataUrl, opts); return typeof r === 'string' && r ? r : ''; } catch { return ''; }
  };
  const FAIL = { ok: false, error: '封面上传失败' };
  return Object.freeze({
    async put(dataUrl) {
      try {
        if (typeof dataUrl !== 'string' || !dataUrl.startsWith('data:')) return FAIL;
        let out = await attempt(dataUrl, { enabled: true, force: true, maxMB: 0, maxEdge: 448, quality: 0.8, format: 'webp' });
        const jpeg = () => attempt(dataUrl, { enabled: true, force: true, maxMB: 0, maxEdge: 448, quality: 0.82, format: 'jpeg' });
        if (!out) out = (await jpeg()) || dataUrl;
        if (!isWebpOrJpeg(out)) {
          const j = await jpeg();
          if (j && j.length < out.length) out = j;
        }
        if (typeof out !== 'string' || !out.startsWith('data:')) return FAIL;
        return { ok: true, ref: out };
      } catch { return FAIL; }
    },
    async url(ref) {
      if (typeof ref === 'string' && ref.startsWith('data:')) return { ok: true, url: ref };
      try {
        const u = await resolve(ref);
        return { ok: !!u, url: u || '' };
      } catch { return { ok: false, url: '' }; }
    },
    dataUrlAspect,
    nodeWidthForAspect,
  });
}

const QLMPromptCover = Object.freeze({ create: createCover, dataUrlAspect, nodeWidthForAspect });

g.QLMPluginGallery = QLMPluginGallery;
g.QLMPluginGroupLib = QLMPluginGroupLib;
g.QLMPluginPromptLib = QLMPluginPromptLib;
g.QLMPromptlibBackup = QLMPromptlibBackup;
g.QLMPluginApiImages = QLMPluginApiImages;
g.QLMPromptCover = QLMPromptCover;

export { QLMPluginGallery, QLMPluginGroupLib, QLMPluginPromptLib, QLMPromptlibBackup, QLMPluginApiImages, QLMPromptCover };
