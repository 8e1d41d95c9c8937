// The main script: runs once, after every module has published its globals,
// and starts the application in a fixed order. Every other module is looked
// up through its global at the moment it is needed; a missing optional module
// is skipped, a missing required interface module stops the start with its
// reason on the splash.
//
// Modules whose start-up call has no fixed global elsewhere can plug into the
// start through the optional record `QLMBootHooks` (each member optional):
//   setupServices(ctx)       step 6: add stores, services and tables to ctx
//   autoDownloadDeps(ctx)    step 3: extra members for the automatic download
//   pluginProvider(ctx)      step 9: the plugin provider record
//   pluginStartup(ctx)       once the first render is committed and painted:
//                            start loading plugins (not awaited)
//   migrateInlineImages(ctx) step 11: the one-time move of inline images
//   injectDeps(name, ctx)    step 7: the dependency record of one module
// `ctx` is the main script's record of what it holds (published as
// QLMBoot.ctx once the start has begun).

const BUILD_TEXT = typeof __QLM_BUILD__ !== 'undefined' ? String(__QLM_BUILD__) : 'v0.0.0+0000000';
const STATIC_ID = 'qlm-boot-static';
const REQUIRED_MODULES = [
  ['QLMUICanvasView', 'ui-canvas-view'],
  ['QLMUINodeCard', 'ui-node-card'],
  ['QLMUISettingsModal', 'ui-settings-modal'],
  ['QLMUIBackupModal', 'ui-backup-modal'],
];
// Injection order differs from the check order: the settings dialog needs
// what the canvas view offers before the node card is wired.
const INJECT_ORDER = ['QLMUICanvasView', 'QLMUISettingsModal', 'QLMUINodeCard', 'QLMUIBackupModal'];
const PRIVATE_TOOLS_CODE = 'pelvoxan';
const MARKET_WARMUP_MS = 2500;

const g = globalThis;

function log(area, ...args) {
  try { console.warn('[qlm][' + area + ']', ...args); } catch { /* no console */ }
}

function errMessage(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message;
  return String(e);
}

function hostApi() {
  const h = g.__ORVELLE__;
  return h && typeof h === 'object' ? h : null;
}

function isHosted() {
  const h = hostApi();
  return !!(h && h.core);
}

// ---------------------------------------------------------------- boot record

export const QLMBoot = {
  state: 'idle',
  step: 0,
  error: null,
  buildText: BUILD_TEXT,
  ctx: null,
  start: () => startApp(),
  reload: () => { g.location.reload(); },
};

function setState(state, error = null) {
  QLMBoot.state = state;
  QLMBoot.error = error;
  // When the start ended, on the page's own clock (start-up measurements).
  if (state === 'done' || state === 'failed') {
    try { QLMBoot.endedAt = g.performance ? g.performance.now() : null; } catch { /* no clock */ }
  }
  try {
    if (typeof document !== 'undefined' && document.documentElement) {
      document.documentElement.setAttribute('data-qlm-boot', state);
    }
  } catch { /* no document */ }
}

function setStep(n) {
  QLMBoot.step = n;
}

// ---------------------------------------------------------------- static splash

function staticSplash() {
  return typeof document !== 'undefined' ? document.getElementById(STATIC_ID) : null;
}

// Until the application's own splash mounts, the static splash follows the
// start-up progress so that the data directory's loading is visible.
function mirrorProgress() {
  const offNotices = mirrorNotices();
  const bp = g.QLMBootProgress;
  if (!bp || typeof bp.subscribe !== 'function') return offNotices;
  let off = () => {};
  off = bp.subscribe((s) => {
    const el = staticSplash();
    if (!el) { off(); return; }
    if (el.classList.contains('is-error')) return;
    const bar = el.querySelector('.qlm-splash-bar');
    const fill = el.querySelector('.qlm-splash-bar-fill');
    const sub = el.querySelector('.qlm-splash-sub');
    const pct = el.querySelector('.qlm-splash-pct');
    const p = Math.min(100, Math.max(0, Math.round(Number(s.pct) || 0)));
    if (bar) {
      bar.classList.toggle('is-indeterminate', !!s.indeterminate);
      bar.setAttribute('role', 'progressbar');
      bar.setAttribute('aria-valuemin', '0');
      bar.setAttribute('aria-valuemax', '100');
      if (s.indeterminate) bar.removeAttribute('aria-valuenow'); else bar.setAttribute('aria-valuenow', String(p));
    }
    if (fill) fill.style.width = s.indeterminate ? '' : p + '%';
    if (sub) sub.textContent = s.detail ? s.label + ' · ' + s.detail : s.label;
    if (pct) pct.textContent = s.indeterminate ? '' : p + '%';
  });
  return () => { off(); offNotices(); };
}

// Storage notices raised during the start, listed under the static splash's
// bar (the application's splash lists them the same way once it mounts).
function showStaticNotices() {
  const el = staticSplash();
  if (!el || typeof document === 'undefined') return;
  const q = g.QLMStorageNotices;
  let list = [];
  try { list = q && typeof q.startNotices === 'function' ? q.startNotices() : []; } catch { list = []; }
  let ul = el.querySelector('.qlm-splash-notices');
  if (!list.length) { if (ul) ul.remove(); return; }
  if (!ul) {
    ul = document.createElement('ul');
    ul.className = 'qlm-splash-notices';
    ul.setAttribute('role', 'alert');
    el.appendChild(ul);
  }
  ul.textContent = '';
  for (const n of list) {
    const li = document.createElement('li');
    li.className = 'qlm-splash-notice is-' + (n.level || 'err');
    li.textContent = n.message;
    ul.appendChild(li);
  }
}

function mirrorNotices() {
  showStaticNotices();
  const q = g.QLMStorageNotices;
  if (!q || typeof q.subscribe !== 'function') return () => {};
  return q.subscribe((n) => { if (n && n.duringStart) showStaticNotices(); });
}

// Shows why the start stopped: the bar stops, the text says why, and when a
// retry is possible a button offers it (more actions may follow it). Answers
// the retry button, if any.
export function showSplashError(message, { retryLabel = '', onRetry = null, actions = [] } = {}) {
  if (typeof document === 'undefined' || !document.body) return null;
  let el = staticSplash();
  if (!el) {
    el = document.createElement('div');
    el.id = STATIC_ID;
    el.className = 'qlm-splash';
    el.setAttribute('role', 'status');
    el.setAttribute('aria-live', 'polite');
    el.innerHTML = '<div class="qlm-splash-title"></div><div class="qlm-splash-bar"><div class="qlm-splash-bar-fill"></div></div>'
      + '<div class="qlm-splash-meta"><span class="qlm-splash-sub"></span><span class="qlm-splash-pct"></span></div>';
    el.querySelector('.qlm-splash-title').textContent = '岚星绘馆';
    document.body.appendChild(el);
  }
  el.classList.add('is-error');
  el.setAttribute('role', 'alert');
  const bar = el.querySelector('.qlm-splash-bar');
  if (bar) { bar.classList.remove('is-indeterminate'); bar.removeAttribute('aria-valuenow'); }
  const fill = el.querySelector('.qlm-splash-bar-fill');
  if (fill) fill.style.width = '';
  const sub = el.querySelector('.qlm-splash-sub');
  if (sub) sub.textContent = String(message);
  const pct = el.querySelector('.qlm-splash-pct');
  if (pct) pct.textContent = '';
  for (const old of el.querySelectorAll('.qlm-splash-actions, .qlm-splash-retry')) old.remove();
  showStaticNotices();
  if (!onRetry) return null;
  const row = document.createElement('div');
  row.className = 'qlm-splash-actions';
  const buttons = [];
  const add = (cls, label, fn) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = label;
    // One action at a time: every button waits until the chosen one is done.
    b.addEventListener('click', () => {
      for (const x of buttons) x.disabled = true;
      Promise.resolve().then(fn).catch((e) => log('boot', e)).finally(() => {
        if (b.isConnected) for (const x of buttons) x.disabled = false;
      });
    });
    buttons.push(b);
    row.appendChild(b);
    return b;
  };
  const btn = add('qlm-splash-retry', retryLabel || '重试', onRetry);
  for (const a of Array.isArray(actions) ? actions : []) {
    if (a && typeof a.onClick === 'function') add('qlm-splash-action', String(a.label || ''), a.onClick);
  }
  el.appendChild(row);
  const notices = el.querySelector('.qlm-splash-notices');
  if (notices) el.appendChild(notices);
  return btn;
}

function clearSplashError() {
  const el = staticSplash();
  if (!el) return;
  el.classList.remove('is-error');
  el.setAttribute('role', 'status');
  for (const old of el.querySelectorAll('.qlm-splash-actions, .qlm-splash-retry')) old.remove();
  const bar = el.querySelector('.qlm-splash-bar');
  if (bar) bar.classList.add('is-indeterminate');
  const sub = el.querySelector('.qlm-splash-sub');
  if (sub) sub.textContent = '正在启动…';
}

// ---------------------------------------------------------------- key access

function fileStore() {
  const fsm = g.QLMStorageFile;
  return fsm && typeof fsm === 'object' ? fsm : null;
}

function fileStoreEnabled() {
  const store = fileStore();
  if (!store) return false;
  try {
    return typeof store.enabled === 'function' ? !!store.enabled() : !!store.enabled;
  } catch { return false; }
}

function localStore() {
  try { return g.localStorage || null; } catch { return null; }
}

// The runtime store decides where keys live: the data directory's virtual
// storage on the desktop, the browser's storage otherwise.
function runtimeStore() {
  if (fileStoreEnabled()) {
    const rt = fileStore().runtime;
    if (rt && typeof rt.get === 'function') return rt;
  }
  const br = g.QLMStorageRuntime;
  return br && typeof br.get === 'function' ? br : null;
}

function fbGet(key, fallback) {
  const rs = runtimeStore();
  if (rs) return rs.get(key, fallback);
  try {
    const raw = localStore() ? localStore().getItem(key) : null;
    if (raw === null || raw === '') return fallback;
    return JSON.parse(raw);
  } catch { return fallback; }
}

function fbSet(key, value) {
  const rs = runtimeStore();
  if (rs) return rs.set(key, value);
  try { localStore().setItem(key, JSON.stringify(value)); return true; } catch { return false; }
}

function fbRemove(key) {
  const rs = runtimeStore();
  if (rs) return rs.remove(key);
  try { localStore().removeItem(key); return true; } catch { return false; }
}

function fbRawGet(key, fallback) {
  const rs = runtimeStore();
  if (rs && typeof rs.rawGet === 'function') return rs.rawGet(key, fallback);
  try {
    const raw = localStore() ? localStore().getItem(key) : null;
    return raw === null ? fallback : raw;
  } catch { return fallback; }
}

function fbRawSet(key, text) {
  const rs = runtimeStore();
  if (rs && typeof rs.rawSet === 'function') return rs.rawSet(key, text);
  try { localStore().setItem(key, String(text)); return true; } catch { return false; }
}

const fallbackAccess = {
  runtimeStore, lsGet: fbGet, lsSet: fbSet, lsRemove: fbRemove, lsRawGet: fbRawGet, lsRawSet: fbRawSet,
};

// The storage module's key access when it is there (it also makes the app
// key store and the failure records), else the plain forms above.
let access = null;
function keyAccess() {
  if (access) return access;
  const KA = g.QLMStorageKeyAccess;
  if (KA && typeof KA.create === 'function') {
    try { access = KA.create(); } catch (e) { log('storage', e); }
  }
  if (!access) return fallbackAccess;
  return access;
}

export const lsGet = (key, fallback) => keyAccess().lsGet(key, fallback);
export const lsSet = (key, value) => keyAccess().lsSet(key, value);
export const lsRemove = (key) => keyAccess().lsRemove(key);
export const lsRawGet = (key, fallback) => keyAccess().lsRawGet(key, fallback);
export const lsRawSet = (key, text) => keyAccess().lsRawSet(key, text);

function guard(area, fn) {
  try {
    const r = fn();
    if (r && typeof r.then === 'function') r.then(undefined, (e) => log(area, e));
    return r;
  } catch (e) {
    log(area, e);
    return undefined;
  }
}

function hook(name) {
  const hooks = g.QLMBootHooks;
  return hooks && typeof hooks[name] === 'function' ? hooks[name] : null;
}

function dataUrlBytes(src) {
  const m = /^data:([^,]*?)(;base64)?,(.*)$/s.exec(typeof src === 'string' ? src : '');
  if (!m) return null;
  try {
    if (m[2]) {
      const bin = atob(m[3]);
      const out = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
      return out;
    }
    return new TextEncoder().encode(decodeURIComponent(m[3]));
  } catch { return null; }
}

// ---------------------------------------------------------------- steps

// Step 1. The desktop keeps everything in the data directory: a failed load
// must not quietly switch to browser storage (edits would land where the
// next start does not look), and a directory the host refused (ready answers
// false) leaves nothing that could be saved. Either way the start waits: the
// user retries or chooses another folder.
function refusalOf(store) {
  let why = '';
  try { why = typeof store.startError === 'function' ? String(store.startError() || '') : ''; } catch { why = ''; }
  return new Error(why || '资料目录不可用');
}

// Browser edition: what the page was told is saved (boards, libraries,
// settings) comes back when the browser was killed before its local storage
// reached the disk; this runs before anything reads those keys. Bounded: a
// database that does not answer never holds the start, and a recovery cut
// off by the bound writes nothing (what the start reads next stays as it is).
const RECOVER_MAX_MS = 10000;
async function recoverSettledKeys() {
  const R = g.QLMStorageRuntime;
  if (!R || typeof R.recoverSettled !== 'function') return;
  let timer = null;
  let late = false;
  try {
    const back = await Promise.race([
      Promise.resolve().then(() => R.recoverSettled(undefined, {
        cancelled: () => late,
        // what the user saved still shows its older state until there is room
        missed: (keys) => log('storage', '本地存储空间不足，磁盘副本未能放回（下次启动再试）：' + keys.join(', ')),
      })),
      new Promise((resolve) => { timer = setTimeout(() => { late = true; resolve(null); }, RECOVER_MAX_MS); }),
    ]);
    if (back === null) log('storage', '磁盘副本未能在 ' + RECOVER_MAX_MS / 1000 + ' 秒内读出，本次启动未找回');
    else if (Array.isArray(back) && back.length) log('storage', '已从磁盘副本找回：' + back.join(', '));
  } catch (e) { log('storage', e); } finally { if (timer) clearTimeout(timer); }
}

async function awaitFileStore() {
  const store = fileStore();
  let opts;
  for (;;) {
    try {
      const ok = await store.ready(opts);
      if (!fileStoreEnabled()) throw new Error('文件存储未启用');
      if (ok !== true) throw refusalOf(store);
      clearSplashError();
      return;
    } catch (e) {
      const msg = errMessage(e);
      log('file-store', '启动装载失败', e);
      setState('failed', '资料目录装载失败：' + msg);
      opts = await new Promise((resolve) => {
        showSplashError('资料目录装载失败：' + msg, {
          onRetry: () => {
            // A store that set itself aside after the failure cannot start
            // again in this page: a fresh page starts it anew.
            if (fileStoreEnabled()) resolve(undefined);
            else QLMBoot.reload();
          },
          actions: [{
            label: '选择其他目录…',
            onClick: async () => {
              let chosen = '';
              try { chosen = await store.pickDir(); } catch (err) { log('file-store', err); chosen = ''; }
              if (!chosen) return; // cancelled: the choice stays on screen
              if (fileStoreEnabled()) { resolve({ dir: chosen }); return; }
              try { g.localStorage.setItem('qlm.dataDir', chosen); } catch { /* the next start asks again */ }
              QLMBoot.reload();
            },
          }],
        });
      });
      setState('running');
      clearSplashError();
    }
  }
}

function prepareDesktop(ctx) {
  const bridge = g.QLMDesktopBridge;
  if (!bridge || typeof bridge.createDesktopImpl !== 'function') return;
  const made = bridge.createDesktopImpl({ lsGet, lsSet });
  ctx.desktopImpl = made.impl;
  ctx.desktopSave = made.desktopSave;
  ctx.writeIntoFolder = made.writeIntoFolder;
  const auto = g.QLMDownloadAuto;
  if (!auto || typeof auto.create !== 'function') return;
  const extra = hook('autoDownloadDeps');
  const deps = {
    getDir: () => made.impl.getDownloadDir(),
    isOn: () => made.impl.getAutoDownload(),
    resolveSrc: async (item) => (item && (item.url || item.data)) || '',
    toBlob: (src) => dataUrlBytes(src) || undefined,
    write: isHosted() ? (folder, name, bytes) => made.writeIntoFolder(folder, name, bytes) : undefined,
    toast: (text) => bridge.pageToast && bridge.pageToast(text),
    ...(extra ? extra(ctx) || {} : {}),
  };
  ctx.autoDownload = auto.create(deps);
}

// Storage services the screens and the settings use: the storage summary,
// the single-key board document store and the browser edition's snapshots.
function setupDataHealth(ctx) {
  const summary = g.QLMStorageSummary;
  if (summary && typeof summary.run === 'function') ctx.storageCheck = () => summary.run(ctx);
  const ws = g.QLMStorageWorkspace;
  if (ws && typeof ws.create === 'function' && ctx.appKeyStore && ctx.appKeyStore.result) {
    ctx.workspaceStore = ws.create({ local: ctx.appKeyStore.result });
  }
  const ab = g.QLMStorageAutoBackup;
  if (ab && typeof ab.create === 'function') ctx.autoBackup = ab.create({ version: BUILD_TEXT });
}

function setDocFlags() {
  const root = typeof document !== 'undefined' ? document.documentElement : null;
  guard('boot', () => { if (root) root.dataset.layers = lsGet('qlm_layers_on', false) === true ? 'on' : 'off'; });
  guard('canvas-v3', () => {
    const v3 = g.QLMCanvasV3;
    if (v3 && typeof v3.init === 'function') v3.init();
  });
  guard('boot', () => { if (root && lsGet('qlm_noblur_on', false) === true) root.dataset.noblur = 'on'; });
}

// Private tools: a stored access code or the URL fragment switches them.
export function evalPrivateTools(ctx) {
  let on = false;
  try { on = lsRawGet('qlm_tools', '') === PRIVATE_TOOLS_CODE; } catch { on = false; }
  try {
    const hash = String((g.location && g.location.hash) || '').replace(/^#/, '');
    const m = /(?:^|&)qlm-tools=([^&]*)/.exec(hash);
    if (m) {
      let value = '';
      try { value = decodeURIComponent(m[1]); } catch { value = ''; }
      if (value === PRIVATE_TOOLS_CODE) {
        lsRawSet('qlm_tools', PRIVATE_TOOLS_CODE);
        on = true;
        guard('crash', () => g.QLMCrashLog && g.QLMCrashLog.breadcrumb && g.QLMCrashLog.breadcrumb('private-tools', 'on'));
      } else if (value === 'off') {
        lsRemove('qlm_tools');
        on = false;
      }
      if (g.history && typeof g.history.replaceState === 'function') {
        g.history.replaceState(g.history.state, '', g.location.pathname + g.location.search);
      }
    }
  } catch (e) { log('tools', e); }
  ctx.privateTools = on;
  guard('tools', () => {
    const sm = g.QLMUISettingsModal;
    if (sm && typeof sm.setPrivateToolsOn === 'function') sm.setPrivateToolsOn(on);
  });
  return on;
}

function requireInterfaceModules(ctx) {
  for (const [global, name] of REQUIRED_MODULES) {
    const m = g[global];
    if (!m || typeof m.inject !== 'function') throw new Error('[qlm][app] 模块未就绪: ' + name);
  }
  const depsOf = hook('injectDeps');
  for (const global of INJECT_ORDER) {
    const m = g[global];
    const deps = depsOf ? depsOf(global, ctx) : ctx.deps;
    m.inject(deps || ctx.deps);
    try { m.__qlmInjected = true; } catch { /* frozen module */ }
  }
}

function installCrashLog() {
  const cl = g.QLMCrashLog;
  if (!cl || typeof cl.install !== 'function') return;
  cl.install(() => {
    const d = g.__QLM_DIAG_CTX__;
    const rec = d && typeof d === 'object' ? d : {};
    return {
      version: BUILD_TEXT,
      boardId: typeof rec.boardId === 'string' ? rec.boardId : '',
      nodeId: typeof rec.nodeId === 'string' ? rec.nodeId : '',
    };
  });
}

// → whether the plugin host is there (the loader starts after the render).
function startPlugins(ctx) {
  const host = g.QLMPluginHost;
  if (!host || typeof host.init !== 'function') return false;
  const makeProvider = hook('pluginProvider');
  const provider = (makeProvider && guard('plugins', () => makeProvider(ctx))) || {
    readState: () => { const s = lsGet('qlm_plugins', null); return s && typeof s === 'object' ? s : {}; },
    writeState: (state) => { lsSet('qlm_plugins', state); },
    log: (...args) => log('plugins', ...args),
  };
  try { host.init(provider); } catch (e) { log('plugins', e); }
  setTimeout(() => {
    const market = g.QLMRuntimePluginMarket;
    if (market && typeof market.list === 'function') guard('market', () => market.list());
  }, MARKET_WARMUP_MS);
  return true;
}

// Plugins load once the start's first screen has been committed and painted,
// in tasks of their own: their reads, checks and style sheets would
// otherwise share the main thread with the first render, each waiting for
// the other. Whatever the screen shows of plugins (their nodes on an open
// board, panels, menus) is drawn again as each plugin comes.
function startPluginLoader(ctx) {
  const startup = hook('pluginStartup');
  if (startup) guard('plugins', () => startup(ctx));
}

function afterPaint(fn) {
  const F = g.QLMFrames;
  if (F && typeof F.afterPaint === 'function') F.afterPaint(fn);
  else setTimeout(fn, 0);
}

function retentionOffOnce() {
  if (!isHosted() || !fileStoreEnabled()) return;
  if (lsGet('qlm_retention_off_v1', false) === true) return;
  const cfg = lsGet('qlm_web_cfg', null);
  const next = cfg && typeof cfg === 'object' && !Array.isArray(cfg) ? { ...cfg } : {};
  const old = next.outputsRetention && typeof next.outputsRetention === 'object' ? next.outputsRetention : {};
  next.outputsRetention = { ...old, enabled: false, maxDays: 0, maxFiles: 0 };
  if (lsSet('qlm_web_cfg', next) !== false) lsSet('qlm_retention_off_v1', true);
}

function BoomProbe() {
  if (g.__QLM_E2E_BOOM__) throw new Error('e2e boundary boom');
  return null;
}

// Calls onCommit once, when the first render is committed. It sits beside
// the error boundary, so a screen that fails still counts as committed.
function CommitProbe({ onCommit }) {
  React.useLayoutEffect(() => { onCommit(); }, []);
  return null;
}

function render(ctx, onCommit) {
  const doc = typeof document !== 'undefined' ? document : null;
  const rootEl = doc && doc.getElementById('root');
  if (!rootEl) throw new Error('[qlm][app] 页面缺少 #root');
  const main = g.QLMMainScreen;
  const App = main && (typeof main.MainScreen === 'function' ? main.MainScreen : (typeof main === 'function' ? main : null));
  if (!App) throw new Error('[qlm][app] 模块未就绪: main-screen');
  const eb = g.QLMUIErrorBoundary;
  const Boundary = eb && typeof eb.ErrorBoundary === 'function' ? eb.ErrorBoundary : null;
  const children = [React.createElement(BoomProbe, { key: 'probe' }), React.createElement(App, { key: 'app', boot: ctx })];
  const screen = Boundary
    ? React.createElement(Boundary, { key: 'screen', scope: 'app' }, ...children)
    : React.createElement(React.Fragment, { key: 'screen' }, ...children);
  const tree = onCommit
    ? React.createElement(React.Fragment, null, screen, React.createElement(CommitProbe, { key: 'commit', onCommit }))
    : screen;
  const RD = g.ReactDOM;
  if (RD && typeof RD.createRoot === 'function') {
    const r = RD.createRoot(rootEl);
    r.render(tree);
    ctx.reactRoot = r;
  } else {
    RD.render(tree, rootEl);
  }
}

// ---------------------------------------------------------------- the start

let running = null;

export function startApp() {
  if (!running) running = run();
  return running;
}

async function run() {
  const ctx = {
    buildText: BUILD_TEXT,
    APP_VERSION: BUILD_TEXT,
    isHosted,
    lsGet, lsSet, lsRemove, lsRawGet, lsRawSet,
    runtimeStore: () => keyAccess().runtimeStore(),
    privateTools: false,
    deps: null,
  };
  ctx.deps = ctx;
  QLMBoot.ctx = ctx;
  setState('running');
  const stopMirror = mirrorProgress();
  try {
    setStep(1);
    if (hostApi() && fileStore() && fileStoreEnabled()) await awaitFileStore();
    else await recoverSettledKeys();

    setStep(2);
    guard('minimap', () => {
      const fit = g.QLMMiniMapFit;
      if (fit && typeof fit.install === 'function') fit.install();
    });

    setStep(3);
    guard('desktop', () => prepareDesktop(ctx));

    setStep(4);
    setDocFlags();

    setStep(5);
    guard('link-guard', () => {
      const shell = g.QLMUIShell;
      if (shell && typeof shell.installLinkGuard === 'function') shell.installLinkGuard(isHosted());
    });
    guard('desktop', () => {
      if (g.QLMDesktop && typeof g.QLMDesktop.configure === 'function' && ctx.desktopImpl) g.QLMDesktop.configure(ctx.desktopImpl);
    });

    setStep(6);
    guard('storage', () => {
      const ka = keyAccess();
      ctx.runtimeStore = ka.runtimeStore;
      for (const name of ['qlError', 'qlErrorFrom', 'fmtStorage', 'localStorageBytes']) {
        if (typeof ka[name] === 'function') ctx[name] = ka[name];
      }
      if (typeof ka.createAppKeyStore === 'function') ctx.appKeyStore = ka.createAppKeyStore();
    });
    guard('storage', () => setupDataHealth(ctx));
    const setup = hook('setupServices');
    if (setup) guard('services', () => setup(ctx));
    guard('theme', () => {
      const theme = g.QLMUITheme;
      if (!theme) return;
      for (const name of ['applyTheme', 'initTheme', 'prefersDark', 'applyAppearance']) {
        if (typeof theme[name] === 'function') ctx[name] = theme[name];
      }
      if (typeof theme.initTheme === 'function') ctx.themeMode = theme.initTheme();
    });

    setStep(7);
    requireInterfaceModules(ctx);

    setStep(8);
    evalPrivateTools(ctx);
    if (typeof g.addEventListener === 'function') g.addEventListener('hashchange', () => evalPrivateTools(ctx));
    guard('crash', installCrashLog);

    setStep(9);
    const plugins = guard('plugins', () => startPlugins(ctx)) === true;

    setStep(10);
    guard('retention', retentionOffOnce);

    setStep(11);
    const migrate = hook('migrateInlineImages');
    if (migrate) {
      try { await migrate(ctx); } catch (e) { log('images', e); }
    }

    setStep(12);
    stopMirror();
    render(ctx, plugins ? () => afterPaint(() => startPluginLoader(ctx)) : null);
    setState('done');
  } catch (e) {
    stopMirror();
    const msg = errMessage(e);
    console.error(msg);
    setState('failed', msg);
    showSplashError(msg);
  }
  return QLMBoot;
}

g.QLMBoot = QLMBoot;
// Tests drive the start themselves; the page starts at once.
if (!g.__QLM_BOOT_MANUAL__) startApp();
