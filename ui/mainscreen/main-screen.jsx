// The application component: it holds the board being edited and the state
// around it, keeps the reference record `refs` that every handler and timer
// reads, routes every change of nodes, edges and groups through one board
// facade, and hands one dependency record (`app`) to the logic and interface
// modules. It draws the board canvas when that module is there (a plain
// board summary otherwise), the notice, the save-recovery, storage and resume
// bars, and the splash until the board has loaded.
//
// Until the boot load and the tabs exist, the stored active board is opened
// at mount: the board list is read through the service API, the board is
// normalised and put into the canvas without being saved back, and its undo
// history starts from it.
//
// Global: QLMMainScreen {MainScreen, current() → the mounted app record or
// null, canvasBridge() → the plugin canvas bridge while mounted with its board
// on screen, LATE_INJECT}.
// Reads: QLMMainState, QLMVeloraLogic, QLMPageServices, QLMServiceApi,
// QLMStorageKeyAccess, QLMCanvasNormalize, QLMNodeTypes, QLMGenerationRuns,
// QLMUISplash, QLMUICanvasView, QLMBoardCanvas, QLMBoardSync, QLMNodeRuns,
// QLMStorageSummary, QLMPlacement, QLMNodeOps, QLMUIBoardSurface,
// QLMBoardStore (its history and session hooks, storage audit and orphan
// sweep), QLMImageThumbs (diagnostics detail), QLMRuntimeRecord, QLMBoardTransfer,
// QLMImageRefs (redraw), QLMStorageHealth, QLMStorageNotices, QLMRuntimeBoundary, QLMRuntimeMetrics,
// QLMGallerySync, QLMImageCompress, QLMCanvasGeometry, QLMBoot, QLMMemoryWatch,
// QLMResultCopies (the start's catch-up of results' local copies), QLMBackupOps (the
// bar of an unfinished restore), QLMUIBoardDocks (the
// docks of the board screen), QLMPluginHost (redraw on plugin changes), QLMPluginPromptLib and
// QLMPluginGroupLib (their listeners hear library changes), QLMUnsavedWork
// (bound to the screen: the host's quit asks it what is unsaved), and the
// modules of LATE_INJECT.

const SPLASH_GONE_MS = 750;
const SYNC_WINDOW_MS = 1200;
const TYPING_END_MS = 1700;
const RUNNING_KEY = 'qlm_web_running';
const RECOVERY_KEY = 'qlm_web_save_recovery';
const DEFAULT_BOARD = Object.freeze({ id: 'ws_default', name: '绘馆 1' });

// Modules the main screen injects itself, once each, when first drawn: the
// board logic (its constants and helpers) and the pointer (the screen's
// record). The page start injects the canvas view, node card and dialogs;
// the node card injects the bodies before the first body.
const LATE_INJECT = ['QLMVeloraLogic', 'QLMCanvasPointer'];

const G = (name) => globalThis[name];
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);

let mounted = null;
let bridge = null;

// The board screen is the view unless the home screen or the plugin page is
// shown (the board stays drawn, hidden, behind them).
function boardOnScreen(view) {
  return view !== 'home' && view !== 'plugins';
}

function keyAccess(ctx) {
  const c = ctx || {};
  if (typeof c.lsGet === 'function' && typeof c.lsSet === 'function') {
    return {
      lsGet: c.lsGet, lsSet: c.lsSet, lsRemove: c.lsRemove, lsRawGet: c.lsRawGet, lsRawSet: c.lsRawSet,
    };
  }
  const KA = G('QLMStorageKeyAccess');
  if (KA && typeof KA.create === 'function') {
    const a = KA.create();
    return { lsGet: a.lsGet, lsSet: a.lsSet, lsRemove: a.lsRemove, lsRawGet: a.lsRawGet, lsRawSet: a.lsRawSet };
  }
  const ls = () => { try { return globalThis.localStorage || null; } catch { return null; } };
  return {
    lsGet: (k, d) => { try { const t = ls().getItem(k); return t ? JSON.parse(t) : d; } catch { return d; } },
    lsSet: (k, v) => { try { ls().setItem(k, JSON.stringify(v)); return true; } catch { return false; } },
    lsRemove: (k) => { try { ls().removeItem(k); return true; } catch { return false; } },
    lsRawGet: (k, d) => { try { const t = ls().getItem(k); return t == null ? d : t; } catch { return d; } },
    lsRawSet: (k, t) => { try { ls().setItem(k, String(t)); return true; } catch { return false; } },
  };
}

function apiOf() {
  const A = G('QLMServiceApi');
  if (A && typeof A.api === 'function') return A.api;
  return () => Promise.resolve(null);
}

function normalizer() {
  const N = G('QLMCanvasNormalize');
  const T = G('QLMNodeTypes') || {};
  if (!N || typeof N.create !== 'function') return null;
  try { return N.create({ NODE_H: T.NODE_H, DEFAULTS: T.DEFAULTS, hasType: typeof T.hasType === 'function' ? T.hasType : undefined }); } catch { return null; }
}

// A board as it enters the canvas: nodes with their types' defaults, edges
// between existing nodes, drawable groups, batch task keys carried over.
export function normalizeBoard(board) {
  const b = isObj(board) ? board : {};
  const N = normalizer();
  let nodes = arr(b.nodes);
  let edges = arr(b.edges);
  let groups = arr(b.groups);
  let migrated = false;
  if (N) {
    nodes = N.normalizeNodes(nodes);
    edges = N.normalizeEdges(edges, new Set(nodes.map((n) => n.id)));
    groups = N.normalizeGroups(groups);
    try { migrated = !!N.migrateGenTaskIds(nodes, edges); } catch { /* the old keys still work */ }
  }
  return { nodes, edges, groups, migrated };
}

function omit(key) {
  return (m) => {
    if (!m || !(key in m)) return m;
    const next = { ...m };
    delete next[key];
    return next;
  };
}

const OUTPUTS_KEY = 'qlm_web_outputs';

function isDarkDoc() {
  try { return typeof document !== 'undefined' && document.documentElement.classList.contains('theme-dark'); } catch { return false; }
}

function fileStoreOn() {
  const F = G('QLMStorageFile');
  try { return !!(F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled)); } catch { return false; }
}

// The notice sinks of other modules: image import, and the modules' general one.
const importSink = { fn: null };
const generalSink = { fn: null };
function noticeSinks() {
  return [{ obj: importSink, defaultText: '导入图片失败' }, { obj: generalSink, defaultText: '' }];
}

// What the top bar says about the services: none configured, or no key.
export function keyAnomalyOf(config) {
  const providers = config && Array.isArray(config.providers) ? config.providers : [];
  if (!providers.length) return '未配置服务';
  const hasKey = providers.some((p) => p && Array.isArray(p.keys) && p.keys.some((k) => k && (k.filled || (typeof k.value === 'string' && k.value))));
  return hasKey ? '' : '请设置 Key';
}

// How many images run at once, as the cards' progress estimates count them.
function concurrencyOf(config) {
  const C = G('QLMConfigModel');
  try { return C && typeof C.effectiveConcurrency === 'function' ? C.effectiveConcurrency(config) : 4; } catch { return 4; }
}

// isOutThumbCached (address) and warmOutThumb (image-store key, address):
// the stored display copy of a result put into the gallery's output
// thumbnail cache; one redraw follows a burst of them. An item whose key
// names its kept full-size original is shown from the gallery's display
// copy of it (an original never goes into that cache).
function outThumbWarming(redraw) {
  const gallery = () => {
    const Gal = G('QLMGallery');
    try { return Gal && typeof Gal.instance === 'function' ? Gal.instance() : null; } catch { return null; }
  };
  const cache = () => { const inst = gallery(); return inst && inst.outThumbCache ? inst.outThumbCache : null; };
  let timer = null;
  const redrawSoon = () => { if (!timer) timer = setTimeout(() => { timer = null; redraw(); }, 60); };
  const asDataUrl = async (got) => {
    const v = isObj(got) && 'ok' in got && 'value' in got ? got.value : got;
    if (typeof v === 'string') return /^data:image\//i.test(v) ? v : '';
    const A = G('QLMImageAdmission');
    if (typeof Blob === 'function' && v instanceof Blob && A && typeof A.wImgBlobToDataUrl === 'function') return (await A.wImgBlobToDataUrl(v)) || '';
    return '';
  };
  return {
    isOutThumbCached: (url) => { const c = cache(); try { return !!(c && c.get(url)); } catch { return false; } },
    warmOutThumb: async (key, url) => {
      const c = cache();
      const R = G('QLMImageRefs');
      if (!c || !R || !R.IDB || typeof key !== 'string' || !key || typeof url !== 'string' || !url) return false;
      try {
        if (key.startsWith('out_orig_')) {
          const inst = gallery();
          const copy = inst && typeof inst.displayCopyOf === 'function' ? await inst.displayCopyOf(url) : '';
          if (copy) redrawSoon();
          return !!copy;
        }
        const data = await asDataUrl(await R.IDB.get(key));
        if (!data || c.get(url)) return false;
        c.set(url, data);
        redrawSoon();
        return true;
      } catch { return false; }
    },
  };
}

// The board-file module made with the screen's operations (once per screen).
function boardTransfer(app) {
  const T = G('QLMBoardTransfer');
  if (!T || typeof T.createVLImportCanvas !== 'function') return null;
  if (app.transferOps) return app.transferOps;
  const refs = app.refs;
  const deps = {
    refs,
    nodes: () => refs.nodes, edges: () => refs.edges, groups: () => refs.groups, viewport: () => refs.viewport,
    workspaces: () => refs.workspaces, activeWsId: () => app.activeWsIdRef.current, sel: () => refs.sel,
    setNotice: app.setNotice, showToast: app.showToast, askInput: app.askInput, commitCanvas: app.commitCanvas,
    pushHistory: app.pushHistory, setSel: app.setSel,
    confirm: (o) => { const C = G('QLMUIConfirm'); return C ? C.askOrNative(o && o.text, o) : Promise.resolve(false); },
    hydrateBoard: (b) => (b && b.id ? app.ensureBoardHydrated(b.id) : Promise.resolve(b)),
  };
  const exp = T.createVLExportCanvas(deps);
  const imp = T.createVLImportCanvas(deps);
  const grp = typeof T.createVLExportGroup === 'function' ? T.createVLExportGroup(deps) : {};
  app.transferOps = { ...exp, ...imp, ...grp };
  return app.transferOps;
}

function injectLate(app) {
  for (const name of LATE_INJECT) {
    const m = G(name);
    if (!m || typeof m.inject !== 'function' || m.__qlmInjected) continue;
    try {
      m.inject(name === 'QLMVeloraLogic' ? app.logicDeps : { ...app.logicDeps, ...app });
      try { m.__qlmInjected = true; } catch { /* frozen module */ }
    } catch (e) {
      try { console.warn('[qlm][app] 注入失败: ' + name, e); } catch { /* no console */ }
    }
  }
}

function ResumeBar({ offer, onResume, onCancel }) {
  const R = G('QLMGenerationRuns');
  const runs = offer && Array.isArray(offer.runs) ? offer.runs : [];
  if (!runs.length) return null;
  let t;
  if (R && typeof R.resumeOfferTexts === 'function') t = R.resumeOfferTexts(runs);
  else {
    const pending = runs.reduce((s, o) => s + (Number(o.pending) || 0), 0);
    t = {
      text: '上次生成中断：' + pending + ' 张图未完成（已完成的结果已保留，不会重复扣费）',
      warning: '继续生成会重新提交请求、再次计费；已中断的请求也可能已产生费用。',
      button: '知道了', buttonTitle: '结果未知的任务不会自动重提（避免重复计费）', cancel: '取消生成', cancelTitle: '取消这次续跑：未完成的张不再生成，不产生新费用',
    };
  }
  return (
    <div className="qlm-bar qlm-resume-bar" role="status">
      <span className="qlm-bar-text">{t.text}</span>
      <span className="qlm-bar-warn">{t.warning}</span>
      <button type="button" className="qlm-btn" title={t.buttonTitle} onClick={onResume}>{t.button}</button>
      <button type="button" className="qlm-btn qlm-btn-primary" title={t.cancelTitle} onClick={onCancel}>{t.cancel}</button>
    </div>
  );
}

function RecoveryBar({ record, onRetry, onIgnore }) {
  if (!record) return null;
  const msg = record.error && record.error.message ? record.error.message : '保存失败';
  return (
    <div className="qlm-bar qlm-recovery-bar" role="alert">
      <span className="qlm-bar-text">{'有一份未安全保存的画布快照：' + msg}</span>
      <button type="button" className="qlm-btn qlm-btn-primary" onClick={onRetry}>重试保存</button>
      <button type="button" className="qlm-btn" title="仅删除恢复提示，不会修改当前画布" onClick={onIgnore}>忽略</button>
    </div>
  );
}

// A restore that did not finish (its mark is still stored): said once at
// start, with a way back to the restore page.
function RestoreBar({ mark, onAgain, onIgnore }) {
  const O = G('QLMBackupOps');
  if (!mark || !O || typeof O.restoreMarkTexts !== 'function') return null;
  const t = O.restoreMarkTexts(mark);
  return (
    <div className="qlm-bar qlm-restore-bar" role="alert">
      <span className="qlm-bar-text">{t.text}</span>
      <button type="button" className="qlm-btn qlm-btn-primary" title={t.againTitle} onClick={onAgain}>{t.again}</button>
      <button type="button" className="qlm-btn" title={t.ignoreTitle} onClick={onIgnore}>{t.ignore}</button>
    </div>
  );
}

// Without the canvas view: the board's size and its nodes as a plain list,
// so the screen stays usable and inspectable.
function BoardSummary({ nodes, edges, busy }) {
  const running = Object.keys(busy || {}).filter((k) => busy[k]).length;
  return (
    <div className="qlm-board-summary">
      <div className="qlm-board-summary-head">{nodes.length + ' 节点 / ' + edges.length + ' 连线' + (running ? ' · 运行中 ' + running : '')}</div>
      <ul className="qlm-board-summary-list">
        {nodes.slice(0, 200).map((n) => (
          <li key={n.id} data-node-id={n.id} data-node-type={n.type}>{n.type + ' · ' + ((n.data && (n.data.title || n.data.name || n.data.text)) || n.id)}</li>
        ))}
      </ul>
    </div>
  );
}

const scaleOf = (v) => v.scale;

export function MainScreen({ boot } = {}) {
  const { useState, useRef, useEffect, useLayoutEffect, useMemo, useCallback } = React;
  const ctx = boot || ((G('QLMBoot') || {}).ctx) || {};

  const holder = useRef(null);
  if (!holder.current) {
    const S = G('QLMMainState');
    const access = keyAccess(ctx);
    const refs0 = S.createRefs();
    // The view (pan offset and zoom) lives in a store of its own: the end of
    // a pan redraws what draws with it (the canvas, the zoom label), not the
    // whole screen.
    const views = S.createViewportStore(refs0, S.initialViewport(access.lsGet));
    holder.current = { S, access, refs: refs0, views, app: null, services: null };
  }
  const { S, access } = holder.current;
  const refs = holder.current.refs;
  const views = holder.current.views;
  const { lsGet, lsRawGet } = access;

  const [nodes, setNodes] = useState([]);
  const [edges, setEdges] = useState([]);
  const [groups, setGroups] = useState([]);
  const setViewport = views.set;
  // the screen itself draws only the zoom (its label): a pan leaves it as it is
  // (as state, through the canvas module's hook: the page always has it or never)
  const viewHook = (G('QLMBoardCanvas') || {}).useViewOf;
  const scale = typeof viewHook === 'function' ? viewHook(views, scaleOf) : views.scale();
  const [sel, setSel] = useState([]);
  const [selEdge, setSelEdge] = useState(null);
  const [tool, setTool] = useState('select');
  const [workspaces, setWorkspaces] = useState([]);
  const [activeWsId, setActiveWsIdState] = useState(null);
  const [wsRev, setWsRevState] = useState(null);
  const [shellView, setShellViewState] = useState(() => S.initialShellView(lsRawGet));
  const [loaded, setLoaded] = useState(false);
  const [splashGone, setSplashGone] = useState(false);
  const [saveState, setSaveStateState] = useState('idle');
  const [saveRecovery, setSaveRecovery] = useState(() => {
    const r = lsGet(RECOVERY_KEY, null);
    return isObj(r) && r.snapshot ? r : null;
  });
  const [restoreMark, setRestoreMark] = useState(() => {
    const O = G('QLMBackupOps');
    const m = O && O.RESTORE_MARK_KEY ? lsGet(O.RESTORE_MARK_KEY, null) : null;
    return isObj(m) ? m : null;
  });
  const [storageCheck, setStorageCheck] = useState(null);
  const [config, setConfig] = useState({ providers: [] });
  const [server, setServer] = useState({ ok: false });
  const [outputs, setOutputs] = useState([]);
  const [outputsInfo, setOutputsInfo] = useState(null);
  const [busy, setBusy] = useState({});
  const [progress, setProgress] = useState({});
  const [drawerOpen, setDrawerOpenState] = useState(() => S.initialDrawerOpen(lsRawGet));
  const [drawerTab, setDrawerTabState] = useState(() => S.initialDrawerTab(lsRawGet));
  const [resumePrompt, setResumePromptState] = useState(null);
  const [tick, setTick] = useState(0);
  const [canvasSize, setCanvasSize] = useState({ w: 0, h: 0 });
  const [ctxMenu, setCtxMenu] = useState(null);
  const [openTabs, setOpenTabsState] = useState([]);
  const [opening, setOpening] = useState(false);
  const [canTitleEdit, setCanTitleEdit] = useState(false);
  const [canTitleName, setCanTitleName] = useState('');
  const [settingOpen, setSettingOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [readError, setReadError] = useState(null);
  const [boardsRead, setBoardsRead] = useState(false);
  const [prompts, setPrompts] = useState([]);
  const [promptGroups, setPromptGroups] = useState([]);
  const [savedGroups, setSavedGroups] = useState([]);
  const [nodeGroupGroups, setNodeGroupGroups] = useState([]);
  const [dark, setDark] = useState(() => isDarkDoc());
  const [, setPluginRev] = useState(0);
  const Hooks = G('QLMVeloraHooks');
  const notes = Hooks.useNotifications({ sinks: noticeSinks() });
  const { notice, toast } = notes;

  // Every render: the newest values into refs; after its commit, what it
  // showed counts as committed (see mirrorRefs).
  const mirrored = { nodes, edges, groups, workspaces, outputs, config, savedGroups, nodeGroupGroups, promptLibrary: prompts };
  S.mirrorRefs(refs, mirrored);
  useLayoutEffect(() => { S.markCommitted(refs, mirrored); });
  refs.sel = sel;
  refs.selEdge = selEdge;
  refs.tool = tool;
  refs.shellView = shellView;
  refs.loaded = loaded;
  refs.busy = busy;
  refs.progress = progress;
  refs.drawerOpen = drawerOpen;
  // what the paste reads at the key press: nothing lands on the board behind an open dialog or menu
  refs.settingOpen = settingOpen;
  refs.helpOpen = helpOpen;
  refs.ctxMenu = ctxMenu;

  // ---------------------------------------------------------------- the app record (made once)
  if (!holder.current.app) {
    const Svc = G('QLMPageServices');
    const services = Svc ? Svc.ensure(ctx) : {};
    holder.current.services = services;
    const L = G('QLMVeloraLogic');
    const runStore = { set: (k, v) => access.lsSet(k, v), remove: (k) => access.lsRemove(k) };
    const saveStateRef = { current: 'idle' };
    const resumeRef = { current: null };
    const app = {
      refs, boot: ctx, api: apiOf(), services, viewStore: views,
      lsGet: access.lsGet, lsSet: access.lsSet, lsRemove: access.lsRemove, lsRawGet: access.lsRawGet, lsRawSet: access.lsRawSet,
      activeWsIdRef: { current: null },
      wsRevRef: { current: null },
      wsAppliedRevRef: { current: null },
      APP_VERSION: ctx.APP_VERSION || ((G('QLMServiceApi') || {}).APP_VERSION) || '',
      setNodes, setEdges, setGroups, setSel, setSelEdge, setViewport, setTool, setWorkspaces,
      setConfig, setServer, setOutputs, setOutputsInfo, setBusy, setProgress, setStorageCheck, setCanvasSize,
      setLoaded: (v) => { refs.loaded = !!v; setLoaded(!!v); },
      setBoardsRead: (v) => { refs.boardsReadOk = !!v; setBoardsRead(!!v); },
      setTick, setCtxMenu,
      bump: () => setTick((t) => t + 1),
      setActiveWsId: (id) => {
        app.activeWsIdRef.current = id || null;
        setActiveWsIdState(id || null);
        if (id) { try { access.lsRawSet('qlm_ws_active', id); } catch { /* remembered next time */ } }
      },
      setWsRev: (rev) => { app.wsRevRef.current = rev; setWsRevState(rev); },
      setSaveState: (s) => { saveStateRef.current = s; setSaveStateState(s); },
      getSaveState: () => saveStateRef.current,
      setSaveRecovery,
      setShellView: (v) => { setShellViewState(v); try { access.lsRawSet('qlm_shell_view', v); } catch { /* view only */ } },
      setDrawerOpen: (open) => { setDrawerOpenState(!!open); try { access.lsRawSet('qlm_drawer_open', open ? '1' : '0'); } catch { /* view only */ } },
      setDrawerTab: (tab) => {
        setDrawerTabState(tab);
        try { access.lsRawSet('qlm_drawer_tab', tab); } catch { /* view only */ }
        try { globalThis.dispatchEvent(new CustomEvent('qlm:dock-activate', { detail: { side: 'right', id: tab === 'history' ? 'gallery' : 'prompts' } })); } catch { /* no window */ }
      },
      setNotice: notes.setNotice,
      showToast: notes.showToast,
      setResumePrompt: (v) => { resumeRef.current = v || null; setResumePromptState(v || null); },
      resumePrompt: () => resumeRef.current,
      sel: () => refs.sel || [],
      onCanvasView: () => refs.shellView === 'canvas',
    };
    app.CanvasStore = S.createCanvasStoreFacade({ refs, setNodes, setEdges, setGroups, app });
    app.commitCanvas = (n, e, g) => app.CanvasStore.replace(n, e, g);
    app.snapshot = () => app.CanvasStore.snapshot();

    // saving
    app.saveNow = (graph, id) => { finishLoad(app); return L.saveNow(app, graph, id); };
    app.saveDebounced = (graph) => L.saveDebounced(app, graph);
    app.saveWorkspaceSnapshot = (id, part) => L.saveWorkspaceSnapshot(app, id, part);
    app.rememberSaveRecovery = (snap, err, id) => L.rememberSaveRecovery(app, snap, err, id);
    app.clearSaveRecovery = () => L.clearSaveRecovery(app);
    app.retrySaveRecovery = () => L.retrySaveRecovery(app);
    app.composeWorkspaceList = undefined;
    app.wLog = (kind, msg, detail) => { if (services.opLog) services.opLog.wLog(kind, msg, detail); };

    // history
    Object.assign(app, L.createHistoryCommands(app));
    app.isTyping = () => !!(app.historyStore && app.historyStore.isTyping());

    // runs
    app.acquireGenSlot = services.acquireGenSlot || (() => Promise.resolve(() => {}));
    app.archiveOne = services.archiveOne || (() => Promise.resolve([]));
    app.keepResultCopies = services.keepCopies || (() => Promise.resolve(false));
    // After the board is on screen: the local copies of results that a kill
    // or a slow image host cut off (QLMResultCopies).
    app.startResultCopies = () => {
      const RC = G('QLMResultCopies');
      if (!RC || typeof RC.startCatchUp !== 'function') return () => {};
      const R = G('QLMImageRefs');
      return RC.startCatchUp({
        boards: () => arr(refs.workspaces).filter(isObj).map((w) => ({ id: w.id, name: w.name, nodes: app.runWorkspaceNodes(w.id) })),
        hasImage: async (k) => {
          const st = R && R.IDB;
          if (!st) return false;
          if (typeof st.has === 'function') return !!(await st.has(k));
          const v = await st.get(k);
          return isObj(v) && 'ok' in v ? v.ok && v.value != null : v != null;
        },
        update: (id, fn) => app.updateRunNodes(id, fn),
        get: (k, d) => access.lsGet(k, d),
        set: (k, v) => access.lsSet(k, v),
        notice: (type, text) => app.setNotice(type ? { type, text } : null),
        log: (line) => { const F = G('QLMStorageFile'); try { if (F && typeof F.logLine === 'function') F.logLine(line); } catch { /* log only */ } },
        wLog: app.wLog,
        changed: () => app.refreshOutputs(100),
      });
    };
    app.persistRuns = () => S.persistRuns(refs, runStore);
    app.runLockConflicts = (nodeId, taskId) => S.runLockConflicts(refs, nodeId, taskId);
    // The start and every board switch read the board's stored display
    // thumbnails before its cards ask for them.
    app.wPreloadDisplayThumbs = (list) => {
      const T = G('QLMImageThumbs');
      return T && typeof T.wPreloadDisplayThumbs === 'function' ? T.wPreloadDisplayThumbs(list) : Promise.resolve(0);
    };
    // A loaded board's result pictures go from the image store into the
    // output thumbnail cache, so its cards show them without asking the
    // gallery one by one.
    Object.assign(app, outThumbWarming(() => app.bump()));
    app.runWorkspaceNodes = (id) => L.runWorkspaceNodes(app, id);
    app.runWorkspaceEdges = (id) => L.runWorkspaceEdges(app, id);
    app.commitRunNodes = (id, list) => L.commitRunNodes(app, id, list);
    app.updateRunNodes = (id, fn) => L.updateRunNodes(app, id, fn);
    app.ensurePolished = (id) => L.ensurePolished(app, id);
    app.taskCountOf = (node) => L.taskCountOf(app, node);
    app.runNode = (nodeId, taskId, onJob, options) => L.runNode(app, nodeId, taskId, onJob, options);
    app.finishGenerationRun = (o) => L.finishGenerationRun(app, o);
    app.archiveGenerationResults = services.archiveGenerationResults || ((entries) => Promise.resolve(entries || []));
    app.resumeRuns = () => L.resumeRuns(app);
    app.retryUnsaved = () => L.retryUnsaved(app);
    app.runLLM = (nodeId) => {
      const R = G('QLMNodeRuns');
      return R && typeof R.runLLM === 'function' ? R.runLLM(app, nodeId) : Promise.resolve(null);
    };
    app.runLayerNode = (nodeId) => {
      const R = G('QLMNodeRuns');
      return R && typeof R.runLayerNode === 'function' ? R.runLayerNode(app, nodeId) : Promise.resolve(null);
    };
    // what a gen card's buttons call
    app.onRun = (nodeId, taskId) => app.runNode(nodeId, taskId || undefined);
    app.onCancel = (nodeId, taskId) => app.cancelRun(nodeId, taskId || undefined);
    app.onRunLayer = (nodeId) => app.runLayerNode(nodeId);
    app.onRunLlm = (nodeId) => app.runLLM(nodeId);
    const cancels = () => L.createCancelActions(app);
    app.cancelRunsFor = (nodeId) => cancels().cancelRunsFor(nodeId);
    app.cancelTaskJobs = (nodeId, taskId) => cancels().cancelTaskJobs(nodeId, taskId);
    app.cancelRun = (nodeId, taskId) => cancels().cancelRun(nodeId, taskId);
    app.refreshOutputs = (() => {
      let seq = 0;
      return async (limit) => {
        const mine = ++seq;
        try {
          const r = await app.api('outputs', Number(limit) > 0 ? { limit: Number(limit) } : undefined);
          if (mine !== seq || !r) return;
          setOutputs(arr(r.files));
          setOutputsInfo(r);
        } catch { /* the gallery keeps what it shows */ }
      };
    })();
    // Texts of combine and batch nodes pushed now (a run reads them next).
    app.pushBoardTexts = (boardId) => {
      finishLoad(app);
      const onScreen = refs.historyWsId && (!boardId || boardId === refs.historyWsId);
      if (onScreen) {
        const r = S.applyBoardPushes(refs.nodes, refs.edges, services.textPush);
        if (r.changed) app.CanvasStore.replace(r.nodes);
        return r.changed;
      }
      const TP = G('QLMTextPush');
      const r = S.applyBoardPushes(app.runWorkspaceNodes(boardId), app.runWorkspaceEdges(boardId), TP && TP.create ? TP.create() : null);
      if (r.changed) app.updateRunNodes(boardId, (n) => r.nodes.find((x) => x && x.id === n.id) || n);
      return r.changed;
    };

    // nodes
    app.toggleEnabled = (ids) => S.toggleEnabled({ refs, sel: app.sel, CanvasStore: app.CanvasStore, cancelRunsFor: app.cancelRunsFor, showToast: app.showToast }, ids);
    app.saveNodeImage = (id, dataUrl) => L.saveNodeImage(app, id, dataUrl);
    app.setNodeImage = (id, dataUrl) => L.setNodeImage(app, id, dataUrl);
    // A new card height is kept here; the canvas re-renders itself for it.
    // The screen's revision (`bump`, the cards' thumbnail revision) stays:
    // bumping it redrew every card for each new height.
    app.nodeOnMeasure = (id, h) => S.measureSink(refs, id, h);
    app.loadBoardIntoCanvas = (board) => loadBoardIntoCanvas(app, board);

    // open boards: sessions, tabs, the library's list writes
    app.openTabsRef = { current: [] };
    app.setOpenTabs = (ids) => {
      const list = [...new Set(arr(ids).filter((x) => typeof x === 'string' && x))];
      app.openTabsRef.current = list;
      setOpenTabsState(list);
      try { access.lsSet('qlm_tabs_open', list); } catch { /* remembered next time */ }
    };
    app.setOpening = setOpening;
    app.setCanTitleEdit = setCanTitleEdit;
    app.setPrompts = setPrompts;
    app.setPromptGroups = setPromptGroups;
    app.setSavedGroups = setSavedGroups;
    app.setNodeGroupGroups = setNodeGroupGroups;
    app.setReadError = setReadError;
    app.setSettingOpen = setSettingOpen;
    app.setHelpOpen = setHelpOpen;
    app.homeView = () => refs.homeView || 'recent';
    const SS = G('QLMSessionsStore');
    const sess = L.createVeloraSessions(app);
    app.sessions = sess;
    refs.sessionsStore = SS.create({
      makeSession: sess.makeCanvasSession,
      onEvict: (id, session) => {
        // an evicted board's unsaved content stays in the list
        if (session && session.dirty) {
          const WL = G('QLMWorkspaceList');
          refs.workspaces = WL.upsert(refs.workspaces, id, { nodes: arr(session.nodes), edges: arr(session.edges), groups: arr(session.groups) });
        }
        sess.wReleaseImgUrlsForSession(id);
      },
      log: (kind, id) => { try { const C = G('QLMCrashLog'); if (C && C.record) C.record(kind, { scope: 'sessions', message: String(id), version: app.APP_VERSION }); } catch { /* log only */ } },
    });
    app.composeWorkspaceList = (list) => sess.composeWorkspaceList(list);
    app.refreshSessionsFromList = (list) => sess.refreshSessionsFromList(list);
    app.otherHistoryStacks = () => {
      const st = refs.sessionsStore;
      return st.ids().filter((id) => id !== refs.historyWsId).map((id) => (st.get(id).history || {}).stack || []);
    };
    Object.assign(app, L.createWorkspaceListActions(app));
    const tabs = G('QLMBoardTabs').create(app);
    Object.assign(app, tabs);
    const loadWsPlain = tabs.loadWsInto;
    app.loadWsInto = (board, keepView) => loadWsPlain(board, keepView);
    app.purge = G('QLMWorkspacePurge').create({
      refs,
      workspaces: () => refs.workspaces,
      openTabs: () => app.openTabsRef.current,
      setOpenTabs: app.setOpenTabs,
      sessionsStore: () => refs.sessionsStore,
      loadedBoards: () => { const B = G('QLMBoardStore'); return B ? B.loadedBoards : null; },
      releaseImgUrlsForSession: (id) => sess.wReleaseImgUrlsForSession(id),
      setWorkspaces: (list) => { refs.workspaces = list; setWorkspaces(list); },
      persistWs: (list, id) => app.persistWs(list, id),
      showToast: (t, type) => app.showToast(t, type),
      activeWsId: () => app.activeWsIdRef.current,
      setActiveWsId: (id) => app.setActiveWsId(id),
      loadWsInto: (b) => app.loadWsInto(b),
      hydrateAndReload: (id, list) => app.hydrateAndReload(id, list),
    });
    app.loadSavedGroups = async () => {
      try {
        const r = await app.api('groups');
        if (!isObj(r)) return;
        setSavedGroups(arr(r.groups));
        setNodeGroupGroups(arr(r.groupGroups));
      } catch { /* the library keeps what it shows */ }
    };
    app.currentGraphOf = () => app.currentGraph();
    app.askInput = (opts) => (app.inputDialog ? app.inputDialog.ask(opts) : Promise.resolve(null));
    // the board-file module, with the screen's own operations
    app.boardTransfer = () => boardTransfer(app);
    app.exportCanvas = () => { const t = boardTransfer(app); return t ? t.exportCanvas() : undefined; };
    app.endGestures = () => { if (typeof refs.endGestures === 'function') refs.endGestures(); };
    app.toggleTheme = () => {
      const T = G('QLMUITheme');
      const next = isDarkDoc() ? 'light' : 'dark';
      try { if (T && typeof T.applyTheme === 'function') T.applyTheme(next); } catch { /* theme stays */ }
      setDark(isDarkDoc());
    };

    // placement and view commands, node operations (their own modules)
    bindOperations(app);

    app.logicDeps = Svc ? Svc.logicDeps(ctx, services) : {};
    holder.current.app = app;
  }
  const app = holder.current.app;
  const services = holder.current.services;
  injectLate(app);
  const inputDialog = G('QLMUIInputDialog').useInputDialog();
  app.inputDialog = inputDialog;
  try { app.sessions.syncActiveSession(); } catch { /* sessions follow at the next render */ }

  // Data handed to the node cards.
  const derived = useMemo(() => S.nodeDerived(busy, progress, edges), [busy, progress, edges]);
  const batchKeep = useRef(null);
  if (!batchKeep.current) batchKeep.current = S.batchSourcesKeeper();
  const batchSources = useMemo(() => batchKeep.current(nodes, edges), [nodes, edges]);
  app.nodeDerived = derived;
  app.batchSourcesMap = batchSources;

  // ---------------------------------------------------------------- mount
  useEffect(() => {
    mounted = app;
    const Svc = G('QLMPageServices');
    if (Svc && typeof Svc.setNoticeSink === 'function') Svc.setNoticeSink(app.setNotice);
    globalThis.__qlmAutoToast__ = (text, type) => app.setNotice({ type: type === 'err' ? 'err' : 'ok', text: String(text == null ? '' : text) });
    // what the host's quit asks about when the data directory refuses writes
    const UW = G('QLMUnsavedWork');
    const unbindUnsaved = UW && typeof UW.bind === 'function' ? UW.bind(app) : null;
    return () => {
      if (typeof unbindUnsaved === 'function') unbindUnsaved();
      if (mounted === app) mounted = null;
      // timers still armed (a fit waiting for the panels, the load's quiet
      // window) must not set state on a screen that is gone
      refs.unmounted = true;
      if (refs.syncTimer) { clearTimeout(refs.syncTimer); refs.syncTimer = null; }
      if (Svc && typeof Svc.setNoticeSink === 'function') Svc.setNoticeSink(null);
      if (refs.saveTimer) { clearTimeout(refs.saveTimer); refs.saveTimer = null; }
      if (refs.typingTimer) { clearTimeout(refs.typingTimer); refs.typingTimer = null; }
      try { if (globalThis.__qlmAutoToast__) delete globalThis.__qlmAutoToast__; } catch { /* ignore */ }
    };
  }, []);

  // the start-up load: configuration, libraries, gallery, boards
  G('QLMBootLoad').useBootLoad(app);

  // process and heap figures, the memory guard and the reclaim (app.memMb,
  // app.memUi, app.wReclaimMemoryNow)
  const MemWatch = G('QLMMemoryWatch');
  if (MemWatch) MemWatch.useMemoryWatch(app);

  // the tabs follow the list: a restored or purged board's tab is kept only
  // while the list knows it
  useEffect(() => {
    if (typeof app.onViewChange === 'function') app.onViewChange(shellView);
  }, [shellView]);

  // views and boards remembered per board: viewport of the active board
  Hooks.useViewportPersistence(activeWsId, views);
  Hooks.useOutputsSync(OUTPUTS_KEY, 'qlm_outputs_sync', () => app.refreshOutputs(100));
  // Plugins showing the libraries follow the screen's library state.
  useEffect(() => { const F = G('QLMPluginPromptLib'); if (F && typeof F.emit === 'function') F.emit('host'); }, [prompts]);
  useEffect(() => { const F = G('QLMPluginGroupLib'); if (F && typeof F.emit === 'function') F.emit('host'); }, [savedGroups]);
  Hooks.useGalleryPrewarm({ len: outputs.length, list: outputs, refs });
  // the saved look on the document (the settings dialog previews its own
  // draft while open), and the data directory's upkeep 8 s after the start
  Hooks.useAppearance(config, !!settingOpen, setDark);
  Hooks.useDataUpkeep(refs);
  // while the data directory refuses writes nothing is "saved", whatever the
  // last save answered
  const disk = Hooks.useDiskState ? Hooks.useDiskState(app) : { failing: false, error: '' };
  const shownSave = disk.failing ? 'error' : saveState;
  const saveTitle = disk.failing ? disk.text : '';
  app.storagePersist = Hooks.useStoragePersist(3000);
  const backups = Hooks.useAutoBackup(fileStoreOn() ? 0 : 30000);
  app.autoBackup = backups;
  const reminder = Hooks.useExportReminder({ days: 14, hasData: workspaces.length > 0 });

  // leave-time writes and following other pages, once the board is in
  useEffect(() => {
    if (!loaded || !boardsRead) return undefined;
    const BS = G('QLMBoardSync');
    if (!BS || typeof BS.bind !== 'function') return undefined;
    let off = null;
    try { off = BS.bind(app); } catch { off = null; }
    return () => { if (typeof off === 'function') off(); };
  }, [loaded, boardsRead]);

  // splash: fades when loaded, gone 750 ms later
  useEffect(() => {
    if (!loaded) return undefined;
    const t = setTimeout(() => setSplashGone(true), SPLASH_GONE_MS);
    return () => clearTimeout(t);
  }, [loaded]);

  // storage check and the removal of a retired integration's keys
  useEffect(() => {
    for (const k of ['qlm_pinterest_client', 'qlm_pinterest_token', 'qlm_pinterest_lib']) { try { app.lsRemove(k); } catch { /* gone already */ } }
    const Sum = G('QLMStorageSummary');
    const H = G('QLMStorageHealth');
    let run = null;
    if (Sum && typeof Sum.run === 'function') run = () => Promise.resolve(Sum.run(ctx));
    else if (H && typeof H.check === 'function') run = () => Promise.resolve(H.check());
    if (!run) return;
    const B = G('QLMRuntimeBoundary');
    const failed = { ok: false, localStorage: false, indexedDB: false, bytes: 0, issues: [{ code: 'storage', message: '存储检查失败' }] };
    const p = B && typeof B.safeAsync === 'function' ? B.safeAsync(run, null) : run().catch(() => null);
    Promise.resolve(p).then((r) => {
      if (!r) {
        try { const M = G('QLMRuntimeMetrics'); if (M && M.add) M.add('storageFailureCount', 1); } catch { /* metrics only */ }
        setStorageCheck(failed);
      } else setStorageCheck(r);
    });
  }, []);

  // typing: saves wait longer, the history's typing mark ends 1,700 ms later
  useEffect(() => {
    if (typeof document === 'undefined') return undefined;
    const onInput = (ev) => {
      if (!S.isTextLikeInput(ev && ev.target)) return;
      const hs = app.historyStore;
      if (hs) hs.noteTyping();
      if (refs.typingTimer) clearTimeout(refs.typingTimer);
      refs.typingTimer = setTimeout(() => {
        refs.typingTimer = null;
        if (hs) { hs.clearTyping(); hs.schedule(); }
      }, TYPING_END_MS);
    };
    document.addEventListener('input', onInput, true);
    return () => document.removeEventListener('input', onInput, true);
  }, []);

  // the board store and the image references read the screen's histories,
  // sessions and redraw while it is mounted
  useEffect(() => {
    const hooks = S.storeHooks(refs, app.bump);
    const give = (h) => {
      const B = G('QLMBoardStore');
      const R = G('QLMImageRefs');
      try { if (B && typeof B.inject === 'function') B.inject(h.board); } catch { /* no sweep without it */ }
      try { if (R && typeof R.inject === 'function') R.inject(h.images); } catch { /* cards redraw on their own */ }
    };
    give(hooks);
    return () => give(hooks.none);
  }, []);

  // the browser edition's service worker: image caching and the update bar
  useEffect(() => {
    const SW = G('QLMServiceWorker');
    if (SW && typeof SW.register === 'function') { try { SW.register(); } catch { /* works without it */ } }
  }, []);

  // local copies of remote reference images while a board is shown
  useEffect(() => {
    const RC = G('QLMImageRemoteCache');
    if (!RC || typeof RC.attach !== 'function') return undefined;
    let stop = null;
    try {
      stop = RC.attach({
        getState: () => ({
          enabled: !!(refs.loaded && refs.boardsReadOk && boardOnScreen(refs.shellView)),
          nodes: refs.nodes,
        }),
        writeRef: (dataUrl) => { const R = G('QLMImageRefs'); return R && typeof R.wImgRefWrite === 'function' ? R.wImgRefWrite(dataUrl) : null; },
        updateNode: (id, patch) => (typeof app.updateNode === 'function' ? app.updateNode(id, patch) : false),
      });
    } catch { stop = null; }
    return () => { if (typeof stop === 'function') stop(); };
  }, []);

  // plugins coming and going redraw the screen (the dock registry, menus)
  useEffect(() => {
    const P = G('QLMPluginHost');
    if (!P || typeof P.on !== 'function') return undefined;
    let off = null;
    try { off = P.on(() => setPluginRev((n) => n + 1)); } catch { off = null; }
    return () => { try { if (typeof off === 'function') off(); } catch { /* already gone */ } };
  }, []);

  // the plugin canvas bridge while mounted (handed out while the board is on screen)
  useEffect(() => {
    bridge = makeCanvasBridge(app);
    return () => { bridge = null; };
  }, []);

  // Board-state pass after every change of the board: combine and batch texts
  // pushed, output nodes widened, then the save scheduled.
  // A board just loaded gets its pushes after its first frame (the board
  // tabs' finishLoad): its lists as loaded are not pushed here, other lists
  // finish its load first.
  useEffect(() => {
    if (!loaded || !refs.historyWsId) return;
    const p = refs.pendingLoad;
    const held = !!p && refs.nodes === p.nodes && refs.edges === p.edges;
    if (p && !held) {
      const before = refs.nodes;
      finishLoad(app);
      if (refs.nodes !== before) return;
    }
    const pushed = refs.loadPushed;
    refs.loadPushed = null;
    if (!held) {
      const r = S.applyBoardPushes(refs.nodes, refs.edges, services.textPush);
      if (r.changed) {
        app.CanvasStore.replace(r.nodes, undefined, undefined, { persist: false, reason: 'board-pass' });
        return;
      }
    }
    if (pushed && pushed === refs.nodes) return;
    if (refs.syncing) {
      if (refs.savePending === true) app.saveDebounced();
      return;
    }
    if (refs.skipInitialPersistence) { refs.skipInitialPersistence = false; return; }
    app.saveDebounced();
  }, [nodes, edges, groups, loaded]);

  // layout lock is per board
  const layoutLocked = useMemo(() => app.lsGet(S.layoutLockedKey(activeWsId), false) === true, [activeWsId]);
  app.layoutLocked = layoutLocked;

  const onResume = useCallback(() => { app.resumeRuns(); }, []);
  const onCancelResume = useCallback(() => { app.setResumePrompt(null); app.lsRemove(RUNNING_KEY); }, []);

  const Splash = (G('QLMUISplash') || {}).Splash;
  const Surface = G('QLMUIBoardSurface');
  const Docks = G('QLMUIBoardDocks');
  const CV = G('QLMUICanvasView');
  const UpdateBar = (G('QLMServiceWorker') || {}).UpdateBar;
  const BC = G('QLMBoardCanvas');
  const Canvas = (CV && typeof CV.CanvasView === 'function' && CV.CanvasView) || (BC && typeof BC.BoardCanvas === 'function' && BC.BoardCanvas) || null;
  const Types = G('QLMNodeTypes') || {};
  const view = {
    app, refs, store: app.CanvasStore, commitCanvas: app.commitCanvas,
    nodes, edges, groups, viewport: views.get(), setViewport, sel, setSel, selEdge, setSelEdge, tool, setTool, config, busy, progress,
    nodeDerived: derived, batchSourcesMap: batchSources, thumbRev: tick, typesRev: Types.typesRev || 0, loaded, hidden: false,
    canvasSize, setCanvasSize, activeWsId, workspaces, wsRev, saveState, layoutLocked,
    pushHistory: app.pushHistory, pushHistoryDebounced: app.pushHistoryDebounced, undo: app.undo, redo: app.redo,
    saveNow: app.saveNow, nodeOnMeasure: app.nodeOnMeasure, setNotice: app.setNotice, showToast: app.showToast,
    onRun: app.onRun, onCancel: app.onCancel, onRunLayer: app.onRunLayer, onRunLlm: app.onRunLlm, onRunOut: app.runOutSources,
    taskCountOf: app.taskCountOf, toggleEnabled: app.toggleEnabled, generationConcurrency: concurrencyOf(config),
    updateNode: app.updateNode, deleteNodes: app.deleteNodes, duplicateNodes: app.duplicateNodes, deleteEdge: app.deleteEdge,
    ctxMenu, setCtxMenu, maskOpen: !!ctxMenu, privateTools: !!ctx.privateTools,
    // the dialogs the hotkeys open and the cancel key closes
    settingsOpen: !!settingOpen, setSettingsOpen: setSettingOpen, helpOpen: !!helpOpen, setHelpOpen,
    ...surfaceSlots(app, { sel, nodes, groups, config }),
  };
  const storageBar = storageCheck && storageCheck.ok === false
    ? '存储检查异常：' + arr(storageCheck.issues).map((i) => (i && i.message) || '').filter(Boolean).join('；')
    : '';

  const I = (G('QLMUIIcons') || {}).I;
  const onCanvas = boardOnScreen(shellView);
  view.hidden = !onCanvas;
  const tabIds = G('QLMWorkspaceList').liveTabIds(workspaces, openTabs);
  const Rail = G('QLMUINavRail');
  const Tabs = G('QLMUIWorkspaceTabs');
  const TopBar = G('QLMUICanvasTopBar');
  const ProductNav = G('QLMUIProductNav');
  const Home = (G('QLMUIHomeScreen') || {}).HomeScreen;
  const PluginPage = G('QLMUIPluginPage');
  const InputDialog = (G('QLMUIInputDialog') || {}).InputDialog;
  const setView = (v) => {
    // the product bar's landing page is the library here
    if (v === 'home' || v === 'landing') { app.goHome(); return; }
    if (v === 'canvas' && app.activeWsIdRef.current) { app.switchWs(app.activeWsIdRef.current); return; }
    app.setShellView(v);
  };
  const holdText = loaded && !boardsRead ? (readError ? '' : '等待画布读取，暂未保存') : '';
  const scaleText = Math.round((Number(scale) || 1) * 100) + '%';
  const activeName = (() => { const w = workspaces.find((x) => x && x.id === activeWsId); return w ? w.name : ''; })();
  globalThis.__QLM_DIAG_CTX__ = { boardId: activeWsId || '', nodeId: sel && sel.length === 1 ? sel[0] : '' };

  return (
    <div className={'qlm-overlay qlm-view-' + (onCanvas ? 'canvas' : shellView) + (drawerOpen ? ' drawer-open' : '') + (nodes.length && loaded ? ' has-minimap' : '')}
      data-qlm-loaded={loaded ? '1' : '0'} data-qlm-save-state={shownSave}>
      {!splashGone && Splash ? <Splash fade={loaded} icon={I ? I('palette') : null} /> : null}
      {InputDialog ? <InputDialog {...inputDialog.dialog} /> : null}
      {typeof Rail === 'function' ? (
        <Rail I={I} logoIcon="brand" view={onCanvas ? 'canvas' : shellView} skinIcon={dark ? 'sun' : 'moon'} appVersion={app.APP_VERSION}
          onHome={() => setView('home')} onCanvas={() => setView('canvas')} onPlugins={() => app.setShellView('plugins')}
          onHelp={() => setHelpOpen('help')} onHotkeys={() => setHelpOpen('keys')} onSkin={app.toggleTheme} onSettings={() => setSettingOpen(true)} />
      ) : null}
      <div className="qlm-shell-main">
        {typeof Tabs === 'function' ? (
          <Tabs I={I} tabIds={tabIds} workspaces={workspaces} activeWsId={activeWsId} shellView={onCanvas ? 'canvas' : shellView}
            genRuns={refs.genRuns} wsDoneHints={refs.wsDoneHints} switchWs={app.switchWs} closeTab={app.closeTab} newWs={app.newWs} />
        ) : null}
        {onCanvas && typeof TopBar === 'function' ? (
          <TopBar I={I} canTitleEdit={canTitleEdit} canTitleName={canTitleName} setCanTitleName={setCanTitleName} setCanTitleEdit={setCanTitleEdit}
            activeWsId={activeWsId} workspaces={workspaces} renameWs={app.renameWs} keyAnomaly={keyAnomalyOf(config)} scaleText={scaleText}
            nodes={nodes} edges={edges} memUi={app.memUi || null} setSettingOpen={setSettingOpen} saveState={shownSave} saveTitle={saveTitle}
            memMb={app.memMb || 0} notice={notice} busy={busy} progress={progress} holdText={holdText} />
        ) : null}
        {!onCanvas && shellView !== 'plugins' && typeof ProductNav === 'function' ? (
          <ProductNav I={I} shellView={shellView} setShellView={setView} setSettingOpen={setSettingOpen} setHelpOpen={() => setHelpOpen('keys')}
            toggleTheme={app.toggleTheme} theme={dark ? 'dark' : 'light'} />
        ) : null}
        <div className="qlm-bars">
          {readError ? (
            <div className="qlm-bar qlm-read-bar" role="alert">
              <span className="qlm-bar-text">{'画布读取失败，暂不保存：' + readError.text}</span>
              <button type="button" className="qlm-btn qlm-btn-primary" onClick={() => readError.retry()}>重试</button>
            </div>
          ) : null}
          <RecoveryBar record={saveRecovery} onRetry={() => app.retrySaveRecovery()} onIgnore={() => app.clearSaveRecovery()} />
          <RestoreBar mark={restoreMark} onAgain={() => setSettingOpen('backup')}
            onIgnore={() => { const O = G('QLMBackupOps'); if (O && O.RESTORE_MARK_KEY) app.lsRemove(O.RESTORE_MARK_KEY); setRestoreMark(null); }} />
          {storageBar ? <div className="qlm-bar qlm-storage-bar" role="alert"><span className="qlm-bar-text">{storageBar}</span></div> : null}
          {reminder.show ? (
            <div className="qlm-bar qlm-export-reminder" role="status">
              <span className="qlm-bar-text">{'距上次导出备份已 ' + reminder.ageDays + ' 天，建议导出一份存到磁盘'}</span>
              <button type="button" className="qlm-btn qlm-btn-primary" title="打开「设置 → 备份与还原」" onClick={() => { setSettingOpen('backup'); reminder.dismiss(); }}>去导出</button>
              <button type="button" className="qlm-btn" title="今天不再提示" onClick={reminder.dismiss}>知道了</button>
            </div>
          ) : null}
          <ResumeBar offer={resumePrompt} onResume={onResume} onCancel={onCancelResume} />
        </div>
        <div className="qlm-stage">
          <div className={'qlm-board-view' + (onCanvas ? '' : ' is-hidden')}>
            {Canvas ? <Canvas {...view} /> : <BoardSummary nodes={nodes} edges={edges} busy={busy} />}
            {onCanvas && Docks ? <Docks.BoardDocks app={app} drawerOpen={drawerOpen} drawerTab={drawerTab} /> : null}
            {opening && onCanvas ? <div className="qlm-opening" role="status"><span className="qlm-spinner" aria-hidden="true" />正在打开画布…</div> : null}
          </div>
          {shellView === 'home' ? (
            typeof Home === 'function' ? <Home app={app} I={I} workspaces={workspaces} activeWsId={activeWsId} /> : null
          ) : null}
          {shellView === 'plugins' ? (
            typeof PluginPage === 'function'
              ? <PluginPage I={I} PluginHost={G('QLMPluginHost')} Sections={G('QLMUISettingsSections')} onOpenSettings={(t) => setSettingOpen(t || true)} />
              : <div className="qlm-plugin-page"><div className="qlm-plugin-page-missing">插件页未就绪</div></div>
          ) : null}
        </div>
      </div>
      {!onCanvas && notice && notice.text ? <div className={'qlm-notice qlm-notice-' + (notice.type === 'ok' ? 'ok' : 'err')} role="status">{notice.text}</div> : null}
      {settingOpen ? <SettingsDialog app={app} config={config} nodes={nodes} tab={typeof settingOpen === 'string' ? settingOpen : undefined} onClose={() => setSettingOpen(false)} /> : null}
      {helpOpen ? <HelpDialog mode={helpOpen} config={config} onClose={() => setHelpOpen(false)} /> : null}
      {toast && toast.text ? <div className={'qlm-toast qlm-toast-' + toast.type} role="status">{toast.text}</div> : null}
      {UpdateBar ? <UpdateBar /> : null}
      {ctxMenu && Surface && typeof Surface.ContextMenu === 'function' ? <Surface.ContextMenu app={app} menu={ctxMenu} onClose={() => setCtxMenu(null)} /> : null}
    </div>
  );
}

// The operations of the placement and node-operation modules, bound to the
// screen's record (each module reads the live record at call time).
function bindOperations(app) {
  const notReady = (name, e) => { try { console.warn('[qlm][app] 模块未就绪: ' + name, e); } catch { /* no console */ } };
  try { Object.assign(app, G('QLMPlacement').create(app)); } catch (e) { notReady('QLMPlacement', e); }
  try { Object.assign(app, G('QLMNodeOps').create(app)); } catch (e) { notReady('QLMNodeOps', e); }
  const Surface = G('QLMUIBoardSurface');
  if (Surface) {
    app.openRename = (id) => { if (!(app.refs.nodeMap && app.refs.nodeMap.get(id))) return false; Surface.renameNode(app, id); return true; };
    app.openExpandEdit = (id) => Surface.openExpandEdit(app, id);
  }
}

// What the board surface draws into the canvas: group frames under the
// cards, the selection bar and the canvas bindings over them.
function surfaceSlots(app, state) {
  const Surface = G('QLMUIBoardSurface');
  if (!Surface) return {};
  return {
    renderFrames: (api) => <Surface.GroupFrames app={app} api={api} groups={state.groups} nodes={state.nodes} sel={state.sel} />,
    renderOverlay: (api) => <Surface.SurfaceOverlay app={app} api={api} sel={state.sel} nodes={state.nodes} groups={state.groups} viewport={api.viewport} config={state.config} />,
  };
}

// The settings dialog of the settings module, with the screen's actions.
function SettingsDialog({ app, config, nodes, tab, onClose }) {
  const persist = usePersistState();
  const M = G('QLMUISettingsModal');
  const Dialog = M && typeof M.SettingsModal === 'function' ? M.SettingsModal : null;
  if (!Dialog) return null;
  const B = G('QLMUIBackupModal');
  return (
    <Dialog config={config} initialTab={tab} onClose={onClose}
      onSaveNow={() => app.saveNow()} BackupModal={B && B.BackupModal}
      nodes={Array.isArray(nodes) ? nodes : []}
      onSaved={async () => { try { const c = await app.api('config'); if (isObj(c) && Array.isArray(c.providers)) app.setConfig(c); } catch { /* kept */ } }}
      onRefreshOutputs={() => app.refreshOutputs(100)}
      autoBackup={app.autoBackup && app.autoBackup.autoBackup} autoBackupSave={app.autoBackup && app.autoBackup.autoBackupSave}
      autoBackupRestore={app.autoBackup && app.autoBackup.autoBackupRestore} autoBackupRefresh={app.autoBackup && app.autoBackup.autoBackupRefresh}
      {...diagnosticsProps(app, persist)} />
  );
}

// Whether the browser keeps the page's storage under pressure, and its quota
// (read once when the dialog opens; nothing is requested here).
function usePersistState() {
  const [persist, setPersist] = React.useState(null);
  React.useEffect(() => {
    let live = true;
    (async () => {
      const m = typeof navigator !== 'undefined' ? navigator.storage : null;
      if (!m || typeof m.persisted !== 'function') { if (live) setPersist({ status: 'unsupported' }); return; }
      let status = 'denied';
      try { status = (await m.persisted()) ? 'granted' : 'denied'; } catch { status = 'unsupported'; }
      const H = G('QLMStorageHealth');
      let est = null;
      try { est = H && typeof H.estimate === 'function' ? await H.estimate() : null; } catch { est = null; }
      if (live) setPersist(Object.assign({ status }, est || {}));
    })();
    return () => { live = false; };
  }, []);
  return persist;
}

// Inline picture bytes of the open board (data URLs held in node data).
function inlineImageBytes(nodes) {
  let bytes = 0;
  for (const n of arr(nodes)) {
    const d = n && n.data;
    if (!isObj(d)) continue;
    for (const v of Object.values(d)) if (typeof v === 'string' && v.startsWith('data:image/')) bytes += v.length;
  }
  return bytes;
}

// What the diagnostics page reads and calls: figures of the open board and
// the page, and the audits, reclaims and export, all the screen's own.
function diagnosticsProps(app, persist) {
  const refs = app.refs;
  const stats = () => ({
    nodes: arr(refs.nodes).length,
    boards: arr(refs.workspaces).filter((w) => w && !w.deleted).length,
    images: typeof document !== 'undefined' ? document.images.length : 0,
    base64Bytes: inlineImageBytes(refs.nodes),
  });
  const root = typeof document !== 'undefined' ? document.documentElement : null;
  const metrics = G('QLMRuntimeMetrics');
  const board = () => G('QLMBoardStore') || {};
  let exporter = null;
  const exportDiag = () => {
    const T = G('QLMBoardTransfer');
    if (!exporter && T && typeof T.createVLExportDiag === 'function') {
      exporter = T.createVLExportDiag({
        refs, nodes: () => refs.nodes, activeWsId: () => app.activeWsIdRef.current,
        version: () => app.APP_VERSION, commit: () => (app.boot && app.boot.commit) || 'unknown',
        stats, storage: () => { const H = G('QLMStorageHealth'); return H && typeof H.get === 'function' ? H.get() : null; }, liveRuns: () => (refs.genRuns instanceof Map ? [...refs.genRuns.values()] : []),
        scheduler: () => (app.acquireGenSlot && typeof app.acquireGenSlot.stats === 'function' ? app.acquireGenSlot.stats() : {}),
        knownStates: () => arr((G('QLMRuntimeRecord') || {}).states),
        setNotice: app.setNotice, showToast: app.showToast,
      });
    }
    return exporter ? exporter.onExportDiag() : null;
  };
  return {
    version: app.APP_VERSION,
    stats: stats(),
    extras: {
      persist: persist || undefined,
      swallowed: metrics && typeof metrics.snapshot === 'function' ? metrics.snapshot() : {},
      procRssMB: Number(app.procRssMB) > 0 ? app.procRssMB : 0,
      layers: root ? root.dataset.layers === 'on' : false,
      noblur: root ? root.dataset.noblur === 'on' : false,
    },
    onDiagDetail: () => { const T = G('QLMImageThumbs'); return T && typeof T.onDiagDetail === 'function' ? T.onDiagDetail() : null; },
    onStorageAudit: () => { const f = board().storageAudit; if (typeof f !== 'function') throw new Error('存储模块未就绪'); return f(); },
    onSweepOrphans: () => { const f = board().reclaimOrphanImages; if (typeof f !== 'function') throw new Error('存储模块未就绪'); return f(); },
    onReclaimMemory: typeof app.wReclaimMemoryNow === 'function' ? () => app.wReclaimMemoryNow('manual') : undefined,
    onExportDiag: exportDiag,
  };
}

// The help dialog: usage notes ("help") or the hotkey table ("keys").
function HelpDialog({ mode, config, onClose }) {
  const H = G('QLMUIHotkeyHelp');
  const hotkeys = config && config.canvas && isObj(config.canvas.hotkeys) ? config.canvas.hotkeys : {};
  const C = G('QLMConfigModel');
  return (
    <div className="qlm-modal-mask" onPointerDown={(e) => { e.stopPropagation(); if (e.target === e.currentTarget) onClose(); }} onWheel={(e) => e.stopPropagation()}>
      <div className="qlm-modal qlm-help-dialog" role="dialog" aria-modal="true" aria-label={mode === 'help' ? '操作帮助' : '快捷键'}>
        <div className="qlm-modal-head">
          <span>{mode === 'help' ? '操作帮助' : '快捷键'}</span>
          <button type="button" className="qlm-modal-close" aria-label="关闭" onClick={onClose}>✕</button>
        </div>
        <div className="qlm-modal-body">
          {H && typeof H.HotkeyHelp === 'function'
            ? <H.HotkeyHelp mode={mode === 'help' ? 'help' : 'keys'} hotkeys={hotkeys} defaults={C && C.HOTKEY_DEFAULTS} />
            : <div className="qlm-placeholder-text">快捷键模块未就绪</div>}
        </div>
      </div>
    </div>
  );
}

// Puts a board into the canvas without saving it back: normalised, the
// stored view of that board, a fresh undo history that starts from it.
function loadBoardIntoCanvas(app, board) {
  const refs = app.refs;
  const S = G('QLMMainState');
  const id = (board && board.id) || DEFAULT_BOARD.id;
  const g = normalizeBoard(board);
  app.setActiveWsId(id);
  refs.historyWsId = id;
  refs.history = { stack: [], idx: -1 };
  refs.syncing = true;
  refs.skipInitialPersistence = true;
  app.CanvasStore.replace(g.nodes, g.edges, g.groups, { persist: false, reason: 'load' });
  if (app.historyStore) {
    try { app.historyStore.discardPending(); } catch { /* nothing pending */ }
    app.historyStore.setActive(refs.history);
    app.historyStore.baseline();
  }
  const vp = S.validViewport(app.lsGet('qlm_viewport_' + id, null));
  if (vp) app.setViewport(vp);
  setTimeout(() => { refs.syncing = false; }, SYNC_WINDOW_MS);
  return g;
}

// ------------------------------------------------------------------ canvas bridge for plugins

// What a board's load left for after its first frame, done now: before
// anything reads the board for a change, a run or a write.
function finishLoad(app) {
  if (app && typeof app.finishLoad === 'function') app.finishLoad();
}

function makeCanvasBridge(app) {
  const refs = app.refs;
  const T = () => G('QLMNodeTypes') || {};
  const geo = () => G('QLMCanvasGeometry') || {};
  const spotFor = (type, x, y) => {
    const Geo = geo();
    const wantsDefault = typeof Geo.wantsDefaultSpot === 'function' ? Geo.wantsDefaultSpot(x, y) : !(Number.isFinite(x) && Number.isFinite(y));
    if (wantsDefault && typeof app.findSpot === 'function') return app.findSpot(type);
    if (!wantsDefault && typeof app.placeAtDrop === 'function') return app.placeAtDrop(type, x, y);
    return { x: Number.isFinite(x) ? x : 0, y: Number.isFinite(y) ? y : 0 };
  };
  const addNode = (type, x, y, data) => {
    const types = T();
    const defaults = typeof types.cloneNodeDefaults === 'function' ? types.cloneNodeDefaults(type) : {};
    const at = spotFor(type, Number(x), Number(y)) || { x: 0, y: 0 };
    const id = typeof types.uid === 'function' ? types.uid('n') : 'n' + Date.now() + '_' + Math.floor(Math.random() * 1e6);
    const node = { id, type, x: at.x, y: at.y, data: { ...(defaults || {}), ...(isObj(data) ? data : {}) } };
    app.commitCanvas(refs.nodes.concat([node]));
    return id;
  };
  return {
    getNodes: () => arr(refs.nodes).map((n) => ({ id: n.id, type: n.type, x: n.x, y: n.y, data: n.data || {} })),
    getSelectedNode: () => {
      const id = arr(refs.sel)[0];
      const n = id && refs.nodeMap.get(id);
      if (!n) return null;
      const d = n.data || {};
      return { id: n.id, type: n.type, name: d.name || d.title || '' };
    },
    getNodeImage: async (id, opts) => {
      const n = refs.nodeMap.get(id);
      const GS = G('QLMGallerySync');
      const sync = GS && typeof GS.get === 'function' ? GS.get() : null;
      if (!n || !sync || typeof sync.nodeImageOf !== 'function') return null;
      try {
        const rec = await sync.nodeImageOf(n, opts || {});
        if (!rec) return null;
        if (rec.localRef && !(n.data && n.data.localRef)) {
          app.commitCanvas(refs.nodes.map((x) => (x.id === id ? { ...x, data: { ...(x.data || {}), localRef: rec.localRef } } : x)));
        }
        const max = Math.max(64, Number(opts && opts.max) || 0);
        const C = G('QLMImageCompress');
        const src = rec.dataUrl || rec.src || rec.url;
        if (C && typeof C.toMaxEdge === 'function' && typeof src === 'string' && src) {
          try { const dataUrl = await C.toMaxEdge(src, max, 0.9); if (dataUrl) return { ...rec, dataUrl, capped: max }; } catch { return rec; }
        }
        return rec;
      } catch { return null; }
    },
    createNode: (type, x, y, data) => {
      const types = T();
      if (typeof types.hasType === 'function' && !types.hasType(type)) {
        return typeof app.addPluginNode === 'function' ? app.addPluginNode(type, x, y, data) : null;
      }
      return addNode(type, x, y, data);
    },
    screenToWorld: (clientX, clientY) => {
      const el = typeof document !== 'undefined' ? document.querySelector('.qlm-canvas') : null;
      if (!el || !el.clientWidth) return null;
      const r = el.getBoundingClientRect();
      // the view on screen: a pan's end or a wheel zoom not committed yet included
      const vp = refs.viewportLive || refs.viewport || { x: 0, y: 0, scale: 1 };
      return { x: (clientX - r.left - vp.x) / vp.scale, y: (clientY - r.top - vp.y) / vp.scale };
    },
    createImageNode: ({ dataUrl, name, x, y } = {}) => {
      if (typeof dataUrl !== 'string' || !dataUrl.startsWith('data:')) return null;
      return addNode('ref', x, y, { url: '', data: dataUrl, name: name || 'plugin.png', localName: null });
    },
    setNodeImage: (id, dataUrl) => app.setNodeImage(id, dataUrl),
    saveNodeImage: (id, dataUrl) => {
      const L = G('QLMVeloraLogic');
      if (!L || typeof L.saveNodeImage !== 'function') return Promise.resolve({ ok: false, error: '画布能力未就绪' });
      return app.saveNodeImage(id, dataUrl);
    },
  };
}

const QLMMainScreen = {
  MainScreen, LATE_INJECT, normalizeBoard,
  current: () => mounted,
  // A plugin's canvas calls reach the board only while the user sees it: off
  // the board screen they answer as with no board (the hidden board's nodes
  // are neither read nor changed, and no save reports a success).
  canvasBridge: () => {
    const b = bridge && mounted && mounted.refs && boardOnScreen(mounted.refs.shellView) ? bridge : null;
    if (b) finishLoad(mounted);
    return b;
  },
};
globalThis.QLMMainScreen = QLMMainScreen;
export { QLMMainScreen };
