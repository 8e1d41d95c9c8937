// The page's run services, made once per page and shared by every mount of
// the main screen: the gallery instance (also behind the service API's
// "outputs") and its thumbnail filling, the archiver of run results, the
// keeper of results' local copies, the application-wide request
// slots, the text push of combine and batch nodes, the operation log, and the
// record of constants and helpers the run driver is given once.
//
// Global: QLMPageServices {ensure(ctx) → services, logicDeps(ctx, services),
// current()}.
// Reads: QLMGallery, QLMGalleryOutputs, QLMGallerySync, QLMGalleryHydration, QLMGenerationResultsApp,
// QLMGenerationRuns, QLMTextPush, QLMOperationLog, QLMConfigModel,
// QLMStorageKeyAccess, QLMImageRefs, QLMImageCompress, QLMStorageFile,
// QLMPluginHost, QLMRunNotify, QLMUIShell, QLMServiceApi, QLMTaskGraphApp,
// QLMGenerationSizes, QLMRuntimeErrors, QLMRuntimeRunContext,
// QLMRuntimeExecutionContext, QLMCrashLog, QLMRunDriver, QLMNodeTypes,
// QLMResultCopies.

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const G = (name) => globalThis[name];

let services = null;
// Where the operation log's one-time notice goes (the mounted main screen).
let noticeSink = null;

function readConfig() {
  const M = G('QLMConfigModel');
  try { return M && typeof M.readConfig === 'function' ? M.readConfig() || {} : {}; } catch { return {}; }
}

function keyStoreOf(ctx) {
  if (ctx && ctx.appKeyStore && typeof ctx.appKeyStore.get === 'function') return ctx.appKeyStore;
  const KA = G('QLMStorageKeyAccess');
  try { return KA && typeof KA.create === 'function' ? KA.create().createAppKeyStore() : null; } catch { return null; }
}

// The image store as it is at each call (the data directory's once the file
// store is on, the browser database otherwise).
const images = {
  get: (k) => { const R = G('QLMImageRefs'); return R ? R.IDB.get(k) : null; },
  put: (k, v) => { const R = G('QLMImageRefs'); return R ? R.IDB.put(k, v) : false; },
  del: (k) => { const R = G('QLMImageRefs'); return R ? R.IDB.del(k) : true; },
  keys: () => { const R = G('QLMImageRefs'); return R ? R.IDB.keys() : []; },
};

function compressForGallery(dataUrl, options) {
  const C = G('QLMImageCompress');
  if (!C || typeof C.compressDataUrl !== 'function') return Promise.resolve('');
  const o = options || {};
  return Promise.resolve(C.compressDataUrl(dataUrl, { enabled: true, force: true, maxMB: 0, maxEdge: o.maxSide || 320, quality: o.quality || 0.72, format: o.mime || 'image/jpeg' }));
}

function isDesktop() {
  const h = G('__ORVELLE__');
  return !!(h && h.core);
}

// The desktop host's HTTP client (bound by its own list of image hosts, not
// by cross-origin rules): the gallery fetches a result's bytes through it
// when the page may not read them.
function desktopFetch(url) {
  const h = G('__ORVELLE__');
  if (!h || !h.http || typeof h.http.fetch !== 'function') return Promise.reject(new Error('no-http'));
  return h.http.fetch(url);
}

function makeGallery(ctx) {
  const Gal = G('QLMGallery');
  if (!Gal || typeof Gal.configure !== 'function') return null;
  const ks = keyStoreOf(ctx);
  const local = ks ? { get: (k, d) => ks.get(k, d), set: (k, v) => ks.set(k, v) } : null;
  const resultLocal = ks && ks.result ? ks.result : null;
  try {
    return Gal.configure({
      storeSettings: resultLocal ? { local: resultLocal, indexedDb: images } : null,
      local,
      images,
      getConfig: readConfig,
      compress: compressForGallery,
      resolveImg: (v) => { const R = G('QLMImageRefs'); return R && typeof R.wResolveImg === 'function' ? R.wResolveImg(v) : ''; },
      isDesktop,
      desktopFetch,
      deleteGalleryBytesFor: (names, entries) => {
        const F = G('QLMStorageFile');
        return F && typeof F.deleteGalleryBytesFor === 'function' ? F.deleteGalleryBytesFor(names, entries) : undefined;
      },
      crashRecord: (kind, rec) => { const C = G('QLMCrashLog'); if (C && typeof C.record === 'function') C.record(kind, rec); },
    });
  } catch { return null; }
}

function pluginGenerationHooks() {
  const P = G('QLMPluginHost');
  try {
    if (P && typeof P.generationHooks === 'function') return P.generationHooks() || [];
  } catch { /* a broken plugin never stops an archive */ }
  return [];
}

function autoDownload(ctx) {
  const a = ctx && ctx.autoDownload;
  return a && typeof a.saveResults === 'function' ? a : null;
}

function ensure(ctx) {
  if (services) {
    if (ctx && !services.ctx) services.ctx = ctx;
    return services;
  }
  const c = isObj(ctx) ? ctx : null;
  const gallery = makeGallery(c);
  const RA = G('QLMGenerationResultsApp');
  const archivedEntries = new WeakSet();
  const autoOn = () => {
    const a = autoDownload(services && services.ctx);
    try { return !!(a && (typeof a.enabled !== 'function' || a.enabled())); } catch { return false; }
  };
  const archiver = RA && typeof RA.createArchiver === 'function' ? RA.createArchiver({
    wasArchived: (e) => {
      if (archivedEntries.has(e)) return true;
      const GS = G('QLMGallerySync');
      const sync = GS && typeof GS.get === 'function' ? GS.get() : null;
      return !!(sync && typeof sync.wasArchived === 'function' && sync.wasArchived(e));
    },
    addOutputs: (items, opts) => (gallery ? gallery.addOutputs(items, opts) : []),
    autoDownloadOn: autoOn,
    saveResults: (items) => { const a = autoDownload(services && services.ctx); return a ? a.saveResults(items) : 0; },
    notifyChanged: (kind) => {
      const GS = G('QLMGallerySync');
      const sync = GS && typeof GS.get === 'function' ? GS.get() : null;
      if (sync && typeof sync.notifyChanged === 'function') sync.notifyChanged(kind);
    },
    generationHooks: pluginGenerationHooks,
  }) : null;

  // A run's results: each entry goes into the gallery as its job ends; the
  // run's end hands them all to plugins, the refresh and the automatic
  // download, without adding them to the gallery a second time.
  function archiveGenerationResults(entries, refresh) {
    const list = Array.isArray(entries) ? entries.filter(Boolean) : [];
    if (!archiver) { try { if (typeof refresh === 'function') refresh(); } catch { /* ignored */ } return Promise.resolve([]); }
    const p = archiver.archiveGenerationResults(list, refresh);
    for (const e of list) archivedEntries.add(e);
    return p;
  }
  function archiveOne(entry) {
    if (!entry || archivedEntries.has(entry)) return Promise.resolve([]);
    archivedEntries.add(entry);
    const GS = G('QLMGallerySync');
    const sync = GS && typeof GS.get === 'function' ? GS.get() : null;
    if (sync && typeof sync.archiveEntryNow === 'function') {
      try { return Promise.resolve(sync.archiveEntryNow(entry)).catch(() => []); } catch { return Promise.resolve([]); }
    }
    if (!gallery || !RA || typeof RA.flattenResultEntries !== 'function') return Promise.resolve([]);
    try {
      return Promise.resolve(gallery.addOutputs(RA.flattenResultEntries([entry]), { awaitArchive: false })).catch(() => []);
    } catch { return Promise.resolve([]); }
  }

  // A result's local copy is kept before it is shown; the entry is archived
  // there, so neither archiveOne nor the run's end archives it again.
  const RC = G('QLMResultCopies');
  const syncOf = () => { const GS = G('QLMGallerySync'); return GS && typeof GS.get === 'function' ? GS.get() : null; };
  const keeper = RC && typeof RC.createKeeper === 'function' && gallery && RA ? RC.createKeeper({
    gallery: () => gallery,
    flatten: (entries) => RA.flattenResultEntries(entries),
    claim: (e) => {
      const sync = syncOf();
      if (archivedEntries.has(e) || (sync && typeof sync.wasArchived === 'function' && sync.wasArchived(e))) return false;
      archivedEntries.add(e);
      return true;
    },
    changed: () => { const sync = syncOf(); if (sync && typeof sync.notifyChanged === 'function') sync.notifyChanged('output'); },
  }) : null;
  function keepCopies(entry, options) {
    return keeper ? keeper.keepFirst(entry, options) : Promise.resolve(false);
  }

  const Runs = G('QLMGenerationRuns');
  const acquireGenSlot = Runs && typeof Runs.createAcquireGenSlot === 'function' ? Runs.createAcquireGenSlot(readConfig) : (() => Promise.resolve(() => {}));
  const TP = G('QLMTextPush');
  const textPush = TP && typeof TP.create === 'function' ? TP.create() : null;
  const OL = G('QLMOperationLog');
  const opLog = OL && typeof OL.create === 'function'
    ? OL.create({ notice: (text) => { if (typeof noticeSink === 'function') noticeSink({ type: 'err', text }); else { try { console.warn('[qlm][diag] ' + text); } catch { /* no console */ } } } })
    : { wLog: () => {} };

  // the gallery's thumbnail filling, made with the page's image and file stores
  const HY = G('QLMGalleryHydration');
  const galleryHydration = HY && typeof HY.page === 'function' ? HY.page() : null;

  services = { ctx: c, gallery, galleryHydration, archiver, archiveGenerationResults, archiveOne, keepCopies, acquireGenSlot, textPush, opLog, readConfig };
  return services;
}

function setNoticeSink(fn) { noticeSink = typeof fn === 'function' ? fn : null; }

// ------------------------------------------------------------------ run-end signals

function notifyBrowserGenerationDone(counts) {
  const N = G('QLMRunNotify');
  if (N && typeof N.notifyBrowserGenerationDone === 'function') return N.notifyBrowserGenerationDone(counts);
  // Without the notification module the desktop still gets its notification.
  const S = G('QLMUIShell');
  if (isDesktop() && S && typeof S.notifyGenerationDone === 'function') return S.notifyGenerationDone(counts || {});
  return undefined;
}
function prepareBrowserNotifications() {
  const N = G('QLMRunNotify');
  if (N && typeof N.prepareBrowserNotifications === 'function') return N.prepareBrowserNotifications();
  return undefined;
}
function playDoneSound() {
  const N = G('QLMRunNotify');
  if (N && typeof N.playDoneSound === 'function') return N.playDoneSound();
  return undefined;
}

// ------------------------------------------------------------------ the driver's record

function pick(name, member, fallback) {
  const m = G(name);
  return m && typeof m[member] === 'function' ? m[member].bind(m) : fallback;
}

// logicDeps(ctx, services) → the record the run driver is given once.
function logicDeps(ctx, svc) {
  const s = svc || ensure(ctx);
  const Client = G('QLMGenerationClient') || {};
  const Runs = G('QLMGenerationRuns') || {};
  const TG = G('QLMTaskGraphApp');
  const RA = G('QLMGenerationResultsApp') || {};
  const Sizes = G('QLMGenerationSizes') || {};
  const Errs = G('QLMRuntimeErrors') || {};
  const Types = G('QLMNodeTypes') || {};
  const D = G('QLMRunDriver') || {};
  const api = pick('QLMServiceApi', 'api', () => Promise.resolve(null));
  const tg = (member) => (...args) => {
    if (!TG || typeof TG[member] !== 'function') throw new Error('[qlm][task-graph] 模块未就绪: ' + member);
    return TG[member](...args);
  };
  return {
    GEN_TIMEOUT_MS: Client.GEN_TIMEOUT_MS || 240000,
    GEN_HARD_TIMEOUT_MS: Client.GEN_HARD_TIMEOUT_MS || 1500000,
    GEN_HARD_TIMEOUT_MIN: Client.GEN_HARD_TIMEOUT_MIN || 25,
    NODE_W: Types.NODE_W || 264,
    DEFAULTS: Types.DEFAULTS, NODE_TYPES: Types.NODE_TYPES,
    nodeWidth: Types.nodeWidth, nodeTypeH: Types.nodeTypeH, uid: Types.uid,
    api,
    apiErrorMessage: Errs.apiErrorMessage || ((e) => (e && e.message) || String(e || '生成失败')),
    classifyErr: Errs.classifyErr || (() => ({ cls: 'other', tag: '其他' })),
    archiveGenerationResults: s.archiveGenerationResults,
    buildGenerationTasks: tg('buildGenerationTasks'),
    createGenerationJobs: tg('createGenerationJobs'),
    createGenerationSnapshot: tg('createGenerationSnapshot'),
    resumeVariantPlan: tg('resumeVariantPlan'),
    createGenerationResultEntry: RA.createGenerationResultEntry,
    normalizeGenerationResult: RA.normalizeGenerationResult,
    upsertGenerationEntry: RA.upsertGenerationEntry,
    deriveGenerationRunStatus: Runs.deriveGenerationRunStatus,
    generationConcurrency: Runs.generationConcurrency,
    generationRunCleanupKeys: Runs.generationRunCleanupKeys,
    runGenerationJobs: Runs.runGenerationJobs,
    expandPromptVars: D.expandPromptVars,
    wResolveRefArgs: D.wResolveRefArgs,
    sizeCheck: Sizes.sizeCheck || (() => null),
    standardSizeOf: Sizes.standardSizeOf || ((d) => (d && d.size) || '1024x1024'),
    playDoneSound, prepareBrowserNotifications, notifyBrowserGenerationDone,
    wLog: (kind, msg, detail) => s.opLog.wLog(kind, msg, detail),
    wRawCfg: readConfig,
    RuntimeRunContext: G('QLMRuntimeRunContext'),
    RuntimeExecutionContext: G('QLMRuntimeExecutionContext'),
    CrashLog: G('QLMCrashLog'),
    StorageMigrations: G('QLMStorageMigrations'),
    APP_VERSION: (ctx && ctx.APP_VERSION) || ((G('QLMServiceApi') || {}).APP_VERSION) || '',
  };
}

function current() { return services; }
function resetForTests() { services = null; noticeSink = null; }

const QLMPageServices = { ensure, logicDeps, current, setNoticeSink, resetForTests, notifyBrowserGenerationDone, prepareBrowserNotifications, playDoneSound };
globalThis.QLMPageServices = QLMPageServices;
export { QLMPageServices };
