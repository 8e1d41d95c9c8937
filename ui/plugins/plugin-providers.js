// What plugin capabilities do in this application: the provider record the
// page start hands to the plugin host (where the host state lives, the log
// and style hooks, and one factory per capability), the application-wide
// lists the registrations feed (menus, dock, node cards and generation read
// them when they draw or run), the restore of saved plugin node types
// before any plugin script has run, and the library implementations behind
// the plugin facades.
//
// A plugin's context holds only what its manifest asks for; what it is
// handed through it (canvas and library reads) are copies with any
// configured secret masked, and its own log lines are scrubbed before they
// reach the operation log. That masking keeps keys out of what the
// application hands over, and no further: a plugin is a page script in the
// application's own realm with the application's full rights, and it can
// read the stored configuration and its keys directly (the key-value store,
// the configuration model, the page API's files, a wrapped fetch). The
// plugin pages and the README say so.
//
// Publishes: QLMPluginProviders {create(ctx), restoreNodeTypes(state),
//   commands(), variants(), variantMeta(), panels(), panelMount(pluginId,
//   panelId), generationHooks(), services(), nodeActions(), installImpls(),
//   CATALOG_ICONS}; page functions wPluginCommands, wPluginNodeVariants,
//   wPluginVariantMeta, wPluginNodeActions, wPluginPanels; the member
//   QLMPluginHost.generationHooks; QLMBootHooks.pluginProvider (chained).
// Reads (at call time): QLMPluginHost, QLMStorageKeyAccess, QLMConfigModel, QLMOperationLog,
//   QLMCrashLog, QLMRuntimePluginLoader, QLMNodeTypes, QLMUIIcons,
//   QLMStorageConfigShape, QLMGenerationClient, QLMMainScreen,
//   QLMStorageFile, QLMPluginApiImages, QLMImageFileRef, QLMImageAdmission,
//   QLMImageRefs, QLMImageThumbs, QLMPluginGallery, QLMPluginGroupLib,
//   QLMPluginPromptLib, QLMPromptCover, QLMGallerySync, QLMNodeGroups,
//   QLMGallery (instance: wResolveOutputSrc, storeOutputThumb),
//   QLMImageDownload, QLMDesktopHelpers (openGalleryDir, clipboardReadText),
//   QLMClipboardCopy.

const g = globalThis;
const G = (name) => g[name];
const isPlain = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (v == null ? '' : String(v));
const STATE_KEY = 'qlm_plugins';
const TYPE_NS = '__nodeTypes';
const DEFAULT_COLOR = '#969696';
const NO_FILES = '文件能力未就绪（资料目录尚未初始化）';

const CATALOG_ICONS = Object.freeze({
  scrapbook: 'puzzle', 'site-pane': 'globe', 'memo-pad': 'tag', 'picture-shelf': 'ref', 'kit-shelf': 'group',
  phrasebook: 'book', 'mood-swatches': 'palette', 'studio-backdrop': 'layout', 'markup-pen': 'edit',
  'path-tracer': 'tool', 'subject-lift': 'scissors', 'bulk-saver': 'archive', 'empty-sheet': 'panel',
});
const HIDDEN_TOOLBAR = new Set(['phrasebook', 'mood-swatches']);

// ---- the lists --------------------------------------------------------------------

const lists = {
  commands: [],
  variants: [],
  meta: new Map(),
  panels: [],
  hooks: [],
  services: [],
  actions: [],
};
const dropFrom = (name, entries) => {
  const gone = new Set(entries);
  lists[name] = lists[name].filter((e) => !gone.has(e));
};

// ---- secrets -------------------------------------------------------------------------

const SECRET_FIELD = /^(api[_-]?key|key|token|access[_-]?token|password|secret|client[_-]?secret)$/i;
let secretCache = { raw: undefined, list: [] };

function rawConfig() {
  const A = G('QLMStorageKeyAccess');
  try { if (A && typeof A.pageGetItem === 'function') return A.pageGetItem('qlm_web_cfg'); } catch { /* none */ }
  return null;
}

// The key values of the stored configuration (longest first), cached by the
// stored text.
function secrets() {
  const raw = rawConfig();
  if (raw === secretCache.raw) return secretCache.list;
  const out = new Set();
  let cfg = null;
  try { cfg = raw ? JSON.parse(raw) : null; } catch { cfg = null; }
  const walk = (node, field, depth) => {
    if (!node || typeof node !== 'object' || depth > 12) return;
    for (const k of Object.keys(node)) {
      const v = node[k];
      if (typeof v === 'string') {
        if ((SECRET_FIELD.test(k) || (k === 'value' && field === 'keys')) && v.trim().length >= 4 && !v.includes('•')
          && v !== '__KEEP__' && v !== '__CLEAR__') out.add(v.trim());
      } else if (v && typeof v === 'object') walk(v, Array.isArray(node) ? field : k, depth + 1);
    }
  };
  walk(cfg, '', 0);
  try {
    const M = G('QLMConfigModel');
    if (cfg && M && typeof M.secretValues === 'function') {
      for (const v of M.secretValues(cfg)) if (typeof v === 'string' && v.trim().length >= 4) out.add(v.trim());
    }
  } catch { /* the walk above stands */ }
  secretCache = { raw, list: Array.from(out).sort((a, b) => b.length - a.length) };
  return secretCache.list;
}

// A copy of a value for a plugin with every configured key masked; the
// value itself when it holds none.
function masked(value) {
  const list = secrets();
  if (!list.length || value == null) return value;
  let s;
  try { s = JSON.stringify(value); } catch { return value; }
  if (typeof s !== 'string' || !list.some((k) => s.includes(k))) return value;
  const mask = (t) => list.reduce((acc, k) => acc.split(k).join('••••'), t);
  const copy = (v, depth) => {
    if (typeof v === 'string') return mask(v);
    if (!v || typeof v !== 'object' || depth > 40) return v;
    if (Array.isArray(v)) return v.map((x) => copy(x, depth + 1));
    const out = {};
    for (const k of Object.keys(v)) out[k] = copy(v[k], depth + 1);
    return out;
  };
  return copy(value, 0);
}
const maskedAsync = async (p) => masked(await p);

// ---- log ------------------------------------------------------------------------------

function short(v, max) {
  if (v == null) return '';
  let s;
  if (typeof v === 'string') s = v;
  else if (v instanceof Error) s = v.message || String(v);
  else { try { s = JSON.stringify(v); } catch { s = String(v); } }
  s = text(s);
  return s.length > max ? s.slice(0, max) : s;
}
function scrub(t) {
  let s = t;
  for (const k of secrets()) s = s.split(k).join('••••');
  try {
    const C = G('QLMCrashLog');
    if (C && typeof C.scrub === 'function') { const r = C.scrub(s); if (typeof r === 'string') s = r; }
  } catch { /* the masking above stands */ }
  return s;
}
function log(kind, message, detail) {
  const k = scrub(short(kind, 200)) || 'plugin';
  const m = scrub(short(message, 2000));
  const d = scrub(short(detail, 300));
  try {
    const L = G('QLMOperationLog');
    if (L && typeof L.wLog === 'function') { L.wLog(k, m, d); return; }
  } catch { /* the console line below */ }
  try { console.warn('[qlm][plugins]', k, m, d); } catch { /* no console */ }
}

// ---- key-value access -------------------------------------------------------------------

function keyAccess(ctx) {
  if (ctx && typeof ctx.lsGet === 'function' && typeof ctx.lsSet === 'function') return ctx;
  const A = G('QLMStorageKeyAccess');
  if (A && typeof A.create === 'function') { try { return A.create(); } catch { /* below */ } }
  return {
    lsGet: (k, f) => { try { const r = g.localStorage.getItem(k); return r == null ? f : JSON.parse(r); } catch { return f; } },
    lsSet: (k, v) => { try { g.localStorage.setItem(k, JSON.stringify(v)); return true; } catch { return false; } },
  };
}

// ---- node types ---------------------------------------------------------------------------

function types() { const T = G('QLMNodeTypes'); return T && typeof T.registerNodeType === 'function' ? T : null; }
function typeIdOf(pluginId, typeId) {
  const T = types();
  if (T && typeof T.pluginTypeId === 'function') return T.pluginTypeId(pluginId, typeId);
  const slug = (t) => text(t).toLowerCase().replace(/[^a-z0-9-]/g, '-').replace(/^-+|-+$/g, '') || 'x';
  return 'plugin:' + slug(pluginId) + ':' + slug(typeId);
}
function portsOf(t) {
  return isPlain(t.ports) ? { in: !!t.ports.in, out: !!t.ports.out } : { in: true, out: true };
}
function heightOf(t) { return Number.isFinite(t.height) ? t.height : 200; }
function knownIcon(name) {
  const I = G('QLMUIIcons');
  return typeof name === 'string' && !!name && !!I && isPlain(I.ICONS) && Object.prototype.hasOwnProperty.call(I.ICONS, name);
}

// Types saved by plugins in their storage namespace, drawn before any
// plugin script runs; a plugin registering its types again replaces them.
function restoreNodeTypes(state) {
  try {
    const T = types();
    for (const [pluginId, entry] of Object.entries(isPlain(state) ? state : {})) {
      const saved = isPlain(entry) && isPlain(entry.data) && isPlain(entry.data[TYPE_NS]) ? entry.data[TYPE_NS] : null;
      if (!saved) continue;
      for (const t of Object.values(saved)) {
        if (!isPlain(t) || t.id == null || t.id === '') continue;
        const ports = portsOf(t);
        const height = heightOf(t);
        const defaults = isPlain(t.defaults) ? t.defaults : {};
        const title = t.title || t.id;
        if (!lists.meta.has(t.id)) lists.meta.set(t.id, { id: t.id, title, defaults, pluginId, restored: true, ports, height });
        if (T) T.registerNodeType({ id: typeIdOf(pluginId, t.id), title, defaults, height, color: DEFAULT_COLOR, hasTitle: true, producer: false, ports });
      }
    }
  } catch { /* a broken saved type ends the restore quietly */ }
}

// ---- capability factories ------------------------------------------------------------------

function iconFor(pluginId, given) { return CATALOG_ICONS[pluginId] || given; }
const fn = (v) => (typeof v === 'function' ? v : null);

function commandsCap(c) {
  const own = [];
  let count = 0;
  return {
    register(cmd) {
      if (!cmd || typeof cmd.run !== 'function') return false;
      const local = cmd.id != null && cmd.id !== '' ? cmd.id : count;
      count += 1;
      const run = cmd.run;
      const entry = { id: c.id + ':' + local, pluginId: c.id, title: cmd.title || cmd.id || '', icon: iconFor(c.id, cmd.icon), run: () => run.call(cmd) };
      own.push(entry);
      lists.commands.push(entry);
      return true;
    },
    dispose() { dropFrom('commands', own.splice(0)); },
  };
}

function nodeTypesCap(c) {
  const own = [];
  return {
    register(t) {
      if (!t || t.id == null || t.id === '' || !t.title) return false;
      const ports = portsOf(t);
      const height = heightOf(t);
      const color = typeof t.color === 'string' && t.color ? t.color : DEFAULT_COLOR;
      const icon = knownIcon(t.icon) ? t.icon : (CATALOG_ICONS[c.id] || 'puzzle');
      const defaults = isPlain(t.defaults) ? t.defaults : {};
      const variant = {
        id: t.id, title: t.title, defaults, run: fn(t.run), pluginId: c.id, icon,
        toolbar: HIDDEN_TOOLBAR.has(c.id) || t.toolbar === 'hide' ? 'hide' : 'show',
      };
      if (Number.isFinite(t.w)) variant.w = t.w;
      own.push(variant);
      lists.variants.push(variant);
      lists.meta.set(t.id, { id: t.id, title: t.title, defaults, pluginId: c.id, ports, height });
      const T = types();
      if (T) {
        T.registerNodeType({
          id: typeIdOf(c.id, t.id), title: t.title, defaults, height, color, hasTitle: true, producer: false, ports, icon,
          run: fn(t.run), render: fn(t.render),
        });
      }
      try { c.storage.namespace(TYPE_NS).set(t.id, { id: t.id, title: t.title, defaults, ports, height }); } catch { /* drawn this run anyway */ }
      return true;
    },
    dispose() { dropFrom('variants', own.splice(0)); },
  };
}

function panelsCap(c) {
  const own = [];
  return {
    registerPanel(p) {
      if (!p || p.id == null || p.id === '' || !p.title || typeof p.mount !== 'function') return false;
      const same = own.filter((e) => e.id === p.id);
      if (same.length) { dropFrom('panels', same); for (const e of same) own.splice(own.indexOf(e), 1); }
      const entry = { id: p.id, title: p.title, icon: iconFor(c.id, p.icon), mount: p.mount, pluginId: c.id, side: p.side === 'left' ? 'left' : 'right' };
      own.push(entry);
      lists.panels.push(entry);
      return true;
    },
    dispose() { dropFrom('panels', own.splice(0)); },
  };
}

function hooksCap(c) {
  const own = [];
  return {
    use(h) {
      if (!h || typeof h !== 'object' || (typeof h.beforeRequest !== 'function' && typeof h.afterResult !== 'function')) return false;
      const entry = { beforeRequest: fn(h.beforeRequest), afterResult: fn(h.afterResult), pluginId: c.id };
      own.push(entry);
      lists.hooks.push(entry);
      return true;
    },
    dispose() { dropFrom('hooks', own.splice(0)); },
  };
}

function normalizeBase(url) {
  const S = G('QLMStorageConfigShape');
  try { if (S && typeof S.normalizeEndpointBase === 'function') return S.normalizeEndpointBase(url); } catch { /* trimmed */ }
  return text(url).trim();
}

function providersCap(c) {
  const own = [];
  return {
    register(s) {
      if (!s || s.id == null || s.id === '' || !s.baseUrl) return false;
      if (lists.services.some((e) => e.id === s.id)) return false;
      const entry = {
        id: s.id, name: s.name || s.id, baseUrl: normalizeBase(s.baseUrl), kind: s.kind, genPath: s.genPath, editPath: s.editPath,
        models: Array.isArray(s.models) ? s.models.slice() : [],
        keys: [{ id: 'plugin-key', value: text(s.key) }],
        pluginId: c.id,
      };
      own.push(entry);
      lists.services.push(entry);
      return true;
    },
    dispose() { dropFrom('services', own.splice(0)); },
  };
}

function actionsCap(c) {
  const own = [];
  return {
    register(a) {
      if (!a || a.id == null || a.id === '' || !a.title || typeof a.run !== 'function') return false;
      if (lists.actions.some((e) => e.id === a.id)) return false;
      const entry = { id: a.id, title: a.title, icon: iconFor(c.id, a.icon), appliesTo: fn(a.appliesTo), run: a.run, pluginId: c.id };
      own.push(entry);
      lists.actions.push(entry);
      return true;
    },
    dispose() { dropFrom('actions', own.splice(0)); },
  };
}

function bridge() {
  const M = G('QLMMainScreen');
  try { return M && typeof M.canvasBridge === 'function' ? M.canvasBridge() : null; } catch { return null; }
}
function viaBridge(name, none, wrap) {
  return (...args) => {
    const b = bridge();
    if (!b || typeof b[name] !== 'function') return typeof none === 'function' ? none() : none;
    const r = b[name](...args);
    return wrap ? wrap(r) : r;
  };
}
const maskAny = (r) => (r && typeof r.then === 'function' ? maskedAsync(r) : masked(r));

function canvasCap() {
  return {
    getNodes: viaBridge('getNodes', () => [], maskAny),
    listNodeTypes: () => {
      const T = types();
      try { return T && T.NODE_TYPES instanceof Map ? Array.from(T.NODE_TYPES.keys()) : []; } catch { return []; }
    },
    getSelectedNode: viaBridge('getSelectedNode', null, maskAny),
    getNodeImage: viaBridge('getNodeImage', null),
    screenToWorld: viaBridge('screenToWorld', null),
  };
}
function canvasWriteCap() {
  return {
    createNode: viaBridge('createNode', null),
    createImageNode: viaBridge('createImageNode', null),
    setNodeImage: viaBridge('setNodeImage', false),
    saveNodeImage: viaBridge('saveNodeImage', () => Promise.resolve({ ok: false, error: '画布能力未就绪' })),
  };
}

function filesCap(c) {
  const files = () => {
    const F = G('QLMStorageFile');
    try {
      if (F && typeof F.enabled === 'function' && F.enabled() && F.pluginFiles && typeof F.pluginFiles.put === 'function') return F.pluginFiles;
    } catch { /* not ready */ }
    return null;
  };
  const call = (name) => (...args) => {
    const P = files();
    if (!P) return Promise.reject(new Error(NO_FILES));
    try { return Promise.resolve(P[name](c.id, ...args)); } catch (e) { return Promise.reject(e); }
  };
  return { put: call('put'), get: call('get'), list: call('list'), remove: call('remove'), stat: call('stat'), dir: call('dir') };
}

function imagesCap(c) {
  const F = G('QLMPluginApiImages');
  const ref = G('QLMImageFileRef');
  if (!F || typeof F.create !== 'function' || !ref) return { canReference: () => false };
  const pick = (globalName, member) => {
    const o = G(globalName);
    return o && typeof o[member] === 'function' ? o[member].bind(o) : null;
  };
  const thumbs = (member) => pick('QLMImageThumbs', member);
  const make = F.create({
    fileRef: ref,
    importDataUrl: async (dataUrl, options) => {
      const imp = pick('QLMImageAdmission', 'wImportImage');
      if (!imp) return { ok: false, error: 'import-failed' };
      try {
        const r = await imp(dataUrl, isPlain(options) ? options : {});
        return r || { ok: false, error: 'import-failed' };
      } catch { return { ok: false, error: 'import-threw' }; }
    },
    readDataUrl: async (r) => {
      if (typeof r === 'string') return r;
      const read = pick('QLMImageRefs', 'wImgRefDataUrl');
      return read ? (await read(r)) || '' : '';
    },
    thumbUrlOf: (r) => { const f = thumbs('wDisplayThumbOf'); return f ? f(r) || '' : ''; },
    thumbFor: thumbs('thumbFor') || undefined,
    previewFor: thumbs('previewFor') || undefined,
    originalFor: thumbs('originalFor') || undefined,
    budgetOf: thumbs('budgetOf') || undefined,
  });
  return make(c);
}

// The facades' API objects. Reads that a plugin gets through them are
// masked copies (see the top: no boundary); listeners a plugin adds go away
// when the plugin is switched off.
function libraryCap(globalName, maskedMembers) {
  return () => {
    const F = G(globalName);
    const api = F && typeof F.api === 'function' ? F.api() : null;
    if (!api) return {};
    const subs = [];
    const out = {};
    for (const k of Object.keys(api)) {
      const v = api[k];
      if (k === 'onChanged') {
        out.onChanged = (listener) => {
          const off = v(listener);
          let done = false;
          const once = () => { if (done) return; done = true; const i = subs.indexOf(once); if (i >= 0) subs.splice(i, 1); try { off(); } catch { /* gone */ } };
          subs.push(once);
          return once;
        };
      } else if (maskedMembers.includes(k) && typeof v === 'function') {
        out[k] = (...args) => maskedAsync(v(...args));
      } else out[k] = v;
    }
    out.dispose = () => { for (const off of subs.slice()) off(); };
    return out;
  };
}

const FACTORIES = Object.freeze({
  commands: commandsCap,
  nodeTypes: nodeTypesCap,
  panels: panelsCap,
  generationHooks: hooksCap,
  providers: providersCap,
  canvas: canvasCap,
  canvasWrite: canvasWriteCap,
  nodeActions: actionsCap,
  files: filesCap,
  images: imagesCap,
  gallery: libraryCap('QLMPluginGallery', ['list']),
  grouplib: libraryCap('QLMPluginGroupLib', ['list']),
  promptlib: libraryCap('QLMPluginPromptLib', ['list']),
});

// ---- library implementations ------------------------------------------------------------------

function app() {
  const M = G('QLMMainScreen');
  try { return M && typeof M.current === 'function' ? M.current() : null; } catch { return null; }
}
function appCall(name, notReady) {
  return (...args) => {
    const a = app();
    if (!a || typeof a[name] !== 'function') throw new Error(notReady);
    return a[name](...args);
  };
}

let coverService = null;
function covers() {
  if (coverService) return coverService;
  const C = G('QLMPromptCover');
  if (!C || typeof C.create !== 'function') return null;
  coverService = C.create({
    compress: (dataUrl, options) => new Promise((resolve) => {
      const A = G('QLMImageAdmission');
      if (!A || typeof A.compressDataUrl !== 'function') { resolve(''); return; }
      try {
        const r = A.compressDataUrl(dataUrl, options, (out) => resolve(typeof out === 'string' ? out : (out && out.data) || ''));
        if (r && typeof r.then === 'function') r.then((out) => resolve(typeof out === 'string' ? out : (out && out.data) || ''), () => resolve(''));
      } catch { resolve(''); }
    }),
    resolve: async (ref) => {
      const R = G('QLMImageRefs');
      return R && typeof R.wResolveImgAsync === 'function' ? (await R.wResolveImgAsync(ref)) || '' : '';
    },
  });
  return coverService;
}

// ---- gallery helpers ----------------------------------------------------------------

// the prompt groups the screen keeps beside the prompts
const PROMPT_GROUPS_KEY = 'qlm_lib_groups_cache';
const GALLERY_NOT_READY = '图库能力未就绪';
const PROMPTS_NOT_READY = '提示词能力未就绪';
const DOWNLOAD_TRIES = 3;
const namesOf = (v) => [...new Set((Array.isArray(v) ? v : [v]).filter((n) => typeof n === 'string' && n))];
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function galleryEntries() {
  return arr(keyAccess(null).lsGet('qlm_web_outputs', [])).filter(isPlain);
}
function galleryByName() {
  const m = new Map();
  for (const e of galleryEntries()) if (typeof e.name === 'string' && !m.has(e.name)) m.set(e.name, e);
  return m;
}
function galleryInstance() {
  const Gal = G('QLMGallery');
  try { return Gal && typeof Gal.instance === 'function' ? Gal.instance() : null; } catch { return null; }
}

// One gallery entry saved as a file under its own name: its full-size
// source (the stored original first), again after 300 and 700 ms when that
// could not be found. A save that ran and answered no (a cancelled dialog,
// an export folder that refused and said so, a host that would not hand the
// image over) is final: asking again would open the dialog again.
async function downloadEntry(entry, D) {
  const inst = galleryInstance();
  for (let t = 0; t < DOWNLOAD_TRIES; t++) {
    if (t) await pause(300 + 400 * (t - 1));
    let src = '';
    try {
      src = inst && typeof inst.wResolveOutputSrc === 'function' ? await inst.wResolveOutputSrc(entry, false) : entry.url;
    } catch { src = ''; }
    if (typeof Blob === 'function' && src instanceof Blob) {
      const url = URL.createObjectURL(src);
      try { return (await D.downloadUrl(url, entry.name)) === true; } finally { setTimeout(() => URL.revokeObjectURL(url), 60000); }
    }
    if (typeof src !== 'string' || !src) continue;
    try { return (await D.downloadUrl(src, entry.name)) === true; } catch { return false; }
  }
  return false;
}

function noticeBoth(a, message) {
  try { if (typeof a.setNotice === 'function') a.setNotice({ type: 'ok', text: message }); } catch { /* the toast still shows */ }
  try { if (typeof a.showToast === 'function') a.showToast(message, 'ok'); } catch { /* shown as a notice */ }
}

// The main screen's libraries as the facades hand them to plugins; each
// member looks the mounted screen up at call time.
function installImpls() {
  const Gal = G('QLMPluginGallery');
  if (Gal && typeof Gal.setImpl === 'function' && !(typeof Gal.hasImpl === 'function' && Gal.hasImpl())) {
    Gal.setImpl({
      list: (options) => {
        const a = keyAccess(null);
        return Gal.query(arr(a.lsGet('qlm_web_outputs', [])), options);
      },
      remove: async (names) => {
        const fnDel = appCall('deleteOutputs', '图库能力未就绪');
        const removed = Number(await fnDel(arr(names).length ? arr(names) : [names])) || 0;
        Gal.emit('remove');
        return { ok: removed > 0, removed };
      },
      // An entry as `list` gave it, or its name.
      thumb: async (item) => {
        const GS = G('QLMGallerySync');
        const sync = GS && typeof GS.get === 'function' ? GS.get() : null;
        if (!sync || typeof sync.thumbFor !== 'function') throw new Error('图库能力未就绪');
        const name = isPlain(item) ? item.name : item;
        const entry = arr(keyAccess(null).lsGet('qlm_web_outputs', [])).find((e) => e && e.name === name);
        return entry ? sync.thumbFor(entry) : '';
      },
      // The board's image preview over the whole gallery, opened at the entry.
      preview: (name) => {
        const a = app();
        const open = a && a.refs && typeof a.refs.setPreview === 'function' ? a.refs.setPreview : null;
        if (!open) throw new Error(GALLERY_NOT_READY);
        const list = galleryEntries();
        const at = list.findIndex((e) => e.name === name);
        if (at < 0) return { ok: false, error: '图库中没有这张图片：' + text(name) };
        open(null, list.map((e) => ({ __gallery: true, name: e.name, origIdb: e.origIdb, idb: e.idb, url: e.url, thumb: e.thumb })), at);
        return { ok: true };
      },
      // Names the gallery does not hold count as failed.
      download: async (names) => {
        const D = G('QLMImageDownload');
        if (!D || typeof D.downloadUrl !== 'function') throw new Error(GALLERY_NOT_READY);
        const byName = galleryByName();
        let count = 0;
        const failed = [];
        for (const name of namesOf(names)) {
          const entry = byName.get(name);
          if (entry && await downloadEntry(entry, D)) count += 1;
          else failed.push(name);
        }
        return { ok: failed.length === 0, count, failed };
      },
      insert: async (names, options) => {
        const a = app();
        if (!a || typeof a.insertGalleryEntries !== 'function') throw new Error(GALLERY_NOT_READY);
        const byName = galleryByName();
        const entries = namesOf(names).map((n) => byName.get(n)).filter(Boolean);
        const size = isPlain(options) && typeof options.insertK === 'string' && options.insertK ? options.insertK : '1k';
        const inserted = entries.length ? await a.insertGalleryEntries(entries, size) : 0;
        return { ok: true, inserted: Number(inserted) || 0 };
      },
      // Each entry's original and display copy stored again, even where an
      // earlier try had failed.
      backfill: async (names) => {
        const inst = galleryInstance();
        if (!inst || typeof inst.storeOutputThumb !== 'function') throw new Error(GALLERY_NOT_READY);
        const byName = galleryByName();
        let count = 0;
        const failed = [];
        for (const name of namesOf(names)) {
          const entry = byName.get(name);
          let stored = null;
          if (entry) { try { stored = await inst.storeOutputThumb(entry, true); } catch { stored = null; } }
          if (stored) count += 1;
          else failed.push(name);
        }
        return { ok: count, count, failed };
      },
      openFolder: () => {
        const H = G('QLMDesktopHelpers');
        if (!H || typeof H.openGalleryDir !== 'function') throw new Error(GALLERY_NOT_READY);
        return H.openGalleryDir();
      },
    });
  }
  const GL = G('QLMPluginGroupLib');
  if (GL && typeof GL.setImpl === 'function' && !(typeof GL.hasImpl === 'function' && GL.hasImpl())) {
    GL.setImpl({
      list: () => savedLibrary(),
      save: (value) => {
        const v = isPlain(value) ? value : {};
        return writeGroups(() => arr(v.groups), 'save', Array.isArray(v.groupGroups) ? v.groupGroups : null);
      },
      remove: (id) => writeGroups((list) => list.filter((x) => x && x.id !== id), 'remove'),
      // a saved group by its id, placed with its top-left at the middle of the view
      instantiate: async (id) => {
        const a = app();
        if (!a || typeof a.instantiateGroup !== 'function') throw new Error('节点组能力未就绪');
        const { groups } = await savedLibrary();
        const saved = groups.find((x) => isPlain(x) && x.id === id);
        if (!saved) return { ok: false, error: '节点组不存在' };
        const at = viewCentre(a);
        await a.instantiateGroup(saved, at.x, at.y);
        return { ok: true };
      },
      notify: (msg) => appCall('showToast', '节点组能力未就绪')(text(msg)),
    });
  }
  // The screen's saved node groups and their folders, else the stored ones.
  async function savedLibrary() {
    const a = app();
    const refs = a && a.refs;
    if (refs && Array.isArray(refs.savedGroups) && Array.isArray(refs.nodeGroupGroups)) return { groups: refs.savedGroups, groupGroups: refs.nodeGroupGroups };
    if (!a || typeof a.api !== 'function') throw new Error('节点组能力未就绪');
    const r = (await a.api('groups')) || {};
    return { groups: refs && Array.isArray(refs.savedGroups) ? refs.savedGroups : arr(r.groups), groupGroups: arr(r.groupGroups) };
  }
  // The world point under the middle of the canvas (800 × 600 when its size is unknown).
  function viewCentre(a) {
    const refs = a.refs || {};
    const size = isPlain(refs.canvasSizeSeen) && refs.canvasSizeSeen.w > 0 ? refs.canvasSizeSeen : { w: 800, h: 600 };
    const vp = isPlain(refs.viewportLive) ? refs.viewportLive : (isPlain(refs.viewport) ? refs.viewport : { x: 0, y: 0, scale: 1 });
    const s = Number(vp.scale) > 0 ? Number(vp.scale) : 1;
    return { x: Math.round((size.w / 2 - (Number(vp.x) || 0)) / s), y: Math.round((size.h / 2 - (Number(vp.y) || 0)) / s) };
  }
  // The saved node groups rewritten through the service API, as the screen's
  // own "收藏" does; the screen's library follows a successful write.
  async function writeGroups(change, kind, folders) {
    const a = app();
    if (!a || typeof a.api !== 'function') throw new Error('节点组能力未就绪');
    const current = await savedLibrary();
    const list = change(current.groups.slice());
    const groupGroups = folders || current.groupGroups;
    const answer = await a.api('groups', { groups: list, groupGroups });
    if (answer && answer.ok === false) return answer;
    if (a.refs) { a.refs.savedGroups = list; a.refs.nodeGroupGroups = groupGroups; }
    if (typeof a.setSavedGroups === 'function') a.setSavedGroups(list);
    if (typeof a.setNodeGroupGroups === 'function') a.setNodeGroupGroups(groupGroups);
    GL.emit(kind);
    return isPlain(answer) ? answer : { ok: true };
  }
  const PL = G('QLMPluginPromptLib');
  if (PL && typeof PL.setImpl === 'function' && !(typeof PL.hasImpl === 'function' && PL.hasImpl())) {
    PL.setImpl({
      // the prompts and their groups (named by the prompts when none are kept)
      list: async () => {
        const a = app();
        const api = a && typeof a.api === 'function' ? a.api : null;
        if (!api) throw new Error('提示词能力未就绪');
        const r = (await api('prompts')) || {};
        const prompts = arr(r.prompts);
        const kept = arr(r.groups).length ? arr(r.groups) : arr(keyAccess(null).lsGet(PROMPT_GROUPS_KEY, []));
        return { prompts, groups: PL.groupsOf(prompts, kept) };
      },
      save: async (value) => {
        const a = app();
        if (!a || typeof a.api !== 'function') throw new Error('提示词能力未就绪');
        const v = isPlain(value) ? value : {};
        const prompts = arr(v.prompts);
        const groups = arr(v.groups);
        if (typeof a.setPrompts === 'function') a.setPrompts(prompts);
        if (typeof a.setPromptGroups === 'function') a.setPromptGroups(groups);
        keyAccess(null).lsSet(PROMPT_GROUPS_KEY, groups);
        let r;
        try { r = await a.api('prompts', { prompts }); } catch (e) { r = { ok: false, error: e && e.message }; }
        if (r && r.ok === false) return { ok: false, error: (r.error && String(r.error)) || '提示词库保存失败，请重试' };
        PL.emit('save');
        return { ok: true };
      },
      notify: (msg) => appCall('showToast', '提示词能力未就绪')(text(msg)),
      // A prompt node with the text and title in the middle of the view.
      insert: (value, title) => {
        const a = app();
        if (!a || typeof a.insertPromptNode !== 'function') throw new Error('提示词能力未就绪');
        const t = isPlain(value) ? text(value.text) : text(value);
        const name = title !== undefined ? text(title) : (isPlain(value) ? text(value.title) : '');
        a.insertPromptNode(t, name);
        return { ok: true };
      },
      copy: async (value) => {
        const C = G('QLMClipboardCopy');
        if (!C || typeof C.copyText !== 'function') return { ok: false, error: '剪贴板不可用' };
        let copied = false;
        try { copied = !!(await C.copyText(text(value))); } catch { copied = false; }
        return copied ? { ok: true } : { ok: false, error: '浏览器拒绝了剪贴板写入（需窗口有焦点）' };
      },
      // The clipboard's text as {ok, text} (the host's clipboard on the
      // desktop, else the browser's reading), or {ok: false, error}.
      paste: () => {
        const H = G('QLMDesktopHelpers');
        if (!H || typeof H.clipboardReadText !== 'function') return { ok: false, error: '剪贴板不可用' };
        return H.clipboardReadText();
      },
      insertImage: async (cover, name) => {
        const a = app();
        const S = G('QLMGallerySync');
        if (!a || typeof a.insertRefNode !== 'function' || !S || typeof S.insertImage !== 'function') throw new Error(PROMPTS_NOT_READY);
        const r = await S.insertImage({ insertRefNode: a.insertRefNode }, cover, typeof name === 'string' ? name : '');
        if (r && r.ok) noticeBoth(a, '已插入封面图片');
        return r;
      },
      putCover: (dataUrl) => { const c = covers(); if (!c) throw new Error('提示词能力未就绪'); return c.put(dataUrl); },
      coverUrl: (ref) => { const c = covers(); if (!c) throw new Error('提示词能力未就绪'); return c.url(ref); },
      removeCover: () => ({ ok: true }),
    });
  }
}

// ---- the provider record ------------------------------------------------------------------------

function loaderCall(name, id) {
  const L = G('QLMRuntimePluginLoader');
  if (L && typeof L[name] === 'function') L[name](id);
}

function configureGeneration() {
  const C = G('QLMGenerationClient');
  try {
    if (C && typeof C.configure === 'function') {
      C.configure({ pluginServices: () => lists.services.slice(), generationHooks: () => lists.hooks.slice() });
    }
  } catch { /* generation runs without plugin services */ }
}

function create(ctx) {
  const keys = keyAccess(ctx);
  const readState = () => {
    const s = keys.lsGet(STATE_KEY, null);
    return isPlain(s) ? s : {};
  };
  configureGeneration();
  installImpls();
  restoreNodeTypes(readState());
  return {
    readState,
    writeState: (state) => {
      if (keys.lsSet(STATE_KEY, state) === false) throw new Error('插件状态未能保存');
    },
    log: (kind, message, detail) => log(kind, message, detail),
    onActivate: (id) => loaderCall('applyStyleFor', id),
    onDeactivate: (id) => loaderCall('removeStyle', id),
    capabilities: FACTORIES,
  };
}

const QLMPluginProviders = Object.freeze({
  create,
  restoreNodeTypes,
  installImpls,
  CATALOG_ICONS,
  masked,
  commands: () => lists.commands.slice(),
  variants: () => lists.variants.slice(),
  variantMeta: () => lists.meta,
  panels: () => lists.panels.slice(),
  panelMount: (pluginId, panelId) => {
    const p = lists.panels.find((e) => e.pluginId === pluginId && e.id === panelId);
    return p ? p.mount : null;
  },
  generationHooks: () => lists.hooks.slice(),
  services: () => lists.services.slice(),
  nodeActions: () => lists.actions.slice(),
});

g.QLMPluginProviders = QLMPluginProviders;
g.wPluginCommands = QLMPluginProviders.commands;
g.wPluginNodeVariants = QLMPluginProviders.variants;
g.wPluginVariantMeta = QLMPluginProviders.variantMeta;
g.wPluginNodeActions = QLMPluginProviders.nodeActions;
g.wPluginPanels = QLMPluginProviders.panels;
if (g.QLMPluginHost && typeof g.QLMPluginHost === 'object') g.QLMPluginHost.generationHooks = QLMPluginProviders.generationHooks;

const bootHooks = isPlain(g.QLMBootHooks) ? g.QLMBootHooks : {};
const earlier = typeof bootHooks.pluginProvider === 'function' ? bootHooks.pluginProvider : null;
bootHooks.pluginProvider = (ctx) => {
  const mine = create(ctx);
  if (!earlier) return mine;
  let other = null;
  try { other = earlier(ctx); } catch { other = null; }
  return isPlain(other) ? { ...mine, ...other, capabilities: { ...FACTORIES, ...(isPlain(other.capabilities) ? other.capabilities : {}) } } : mine;
};
g.QLMBootHooks = bootHooks;

export { QLMPluginProviders };
