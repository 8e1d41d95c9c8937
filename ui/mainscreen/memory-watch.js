// Memory watch and reclaim of the main screen. Three figures are watched:
// the host process's resident memory, the whole process tree's (host plus
// the web engine's processes) and the page's script heap. They are shown,
// sampled into the crash log, and used to give memory back: automatically
// when the tree grows past a limit while the user is away or the window is
// hidden, on demand from the settings dialog, and in stronger steps when the
// script heap nears its limit (loaded boards turned back into references).
//
// The logic (`create`) takes every figure and action as a dependency, so the
// tests drive it with stubbed figures; `realDeps` wires the page's modules,
// each looked up at call time and guarded; `useMemoryWatch` is the screen's
// hook (poll, guard, activity, the memUi timings).
//
// Global: QLMMemoryWatch {create, realDeps, useMemoryWatch, reclaimMessage,
//   boardStats, composition, POLL_FIRST_MS, POLL_MS, POLL_HIDDEN_MS, GUARD_MS}.
// Reads: __ORVELLE__ (core.invoke), QLMCrashLog, QLMBoardStore
//   (wEvictLoadedBoards, loadedBoards), QLMImageRefs (ImageBlobStore),
//   QLMImageThumbs (clearCaches, stats), QLMGallery (instance().outThumbCache),
//   QLMImageRefs (wImgRefWrite), QLMImageAdmission (wSafeCompressStart),
//   QLMGallery (instance().wPurgeOutputOriginals); the root element's
//   data-qlm-moving (set by the canvas while it moves).

const g = globalThis;
const G = (name) => g[name];
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);

export const POLL_FIRST_MS = 1200;
export const POLL_MS = 4000;
export const POLL_HIDDEN_MS = 8000;
export const GUARD_MS = 15000;
export const GUARD_WAIT_MS = 500;
const AUTO_GAP_MS = 120000;
const IDLE_MS = 300000;
const WARN_GAP_MS = 60000;
const DEGRADE_GAP_MS = 60000;
const RSS_LIMIT_MB = 1100;
const EST_LIMIT_MB = 800;
const BIG_INLINE = 3000;
const MB = 1048576;

const oneDecimal = (bytes) => Math.round(bytes / 104857.6) / 10;

function guard(fn, fallback) {
  try { return fn(); } catch { return fallback; }
}
async function guardAsync(fn, fallback) {
  try { return await fn(); } catch { return fallback; }
}

export function reclaimMessage(before, after, reason) {
  return '内存回收 ' + (before < 0 ? '—' : before + 'MB → ' + after + 'MB') + (reason ? '（' + reason + '）' : '');
}

// ---------------------------------------------------------------- board statistics

function isInlineImage(v) {
  return typeof v === 'string' && (v.length > BIG_INLINE || v.startsWith('data:'));
}

// Node count of the active board, live boards, document images and the
// length of inline image texts in node data (data, url, result, searched
// through data, url, thumb, result and results).
export function boardStats(nodes, boardCount, doc) {
  let base64Bytes = 0;
  const seen = new Set();
  const walk = (v, depth) => {
    if (depth > 6 || v == null) return;
    if (typeof v === 'string') { if (isInlineImage(v)) base64Bytes += v.length; return; }
    if (typeof v !== 'object' || seen.has(v)) return;
    seen.add(v);
    if (Array.isArray(v)) { for (const x of v) walk(x, depth + 1); return; }
    for (const k of ['data', 'url', 'thumb', 'result', 'results']) if (k in v) walk(v[k], depth + 1);
  };
  for (const n of arr(nodes)) {
    const d = n && isObj(n.data) ? n.data : null;
    if (!d) continue;
    walk(d.data, 0);
    walk(d.url, 0);
    walk(d.result, 0);
  }
  let images = 0;
  try { images = doc && doc.images ? doc.images.length : 0; } catch { images = 0; }
  return { nodes: arr(nodes).length, boards: Math.max(0, Number(boardCount) || 0), images, base64Bytes };
}

// The page's own estimate: heap + blob cache + decoded pictures.
export function composition({ heapUsedMB, blobCacheBytes, doc, dpr, procRssMB }) {
  let bitmap = 0;
  let measured = 0;
  let count = 0;
  try {
    const list = doc && doc.images ? Array.from(doc.images) : [];
    count = list.length;
    const r = Number(dpr) > 0 ? Number(dpr) : 1;
    for (const im of list) {
      const nw = Number(im.naturalWidth) || 0;
      const nh = Number(im.naturalHeight) || 0;
      if (!nw || !nh) continue;
      measured += 1;
      // a picture in the hidden world of a board left for another tab counts
      // at its own size: asking its box would lay that whole world out
      const kept = typeof im.closest === 'function' && !!im.closest('.qlm-world-left');
      const sw = kept ? 0 : Number(im.clientWidth) || 0;
      const sh = kept ? 0 : Number(im.clientHeight) || 0;
      const w = sw > 0 ? Math.min(nw, sw * r) : nw;
      const h = sh > 0 ? Math.min(nh, sh * r) : nh;
      bitmap += w * h * 4;
    }
  } catch { /* no document */ }
  if (!measured) bitmap = count * 512 * 512 * 4;
  const heapMB = Number(heapUsedMB) > 0 ? Number(heapUsedMB) : 0;
  const blobMB = Number(blobCacheBytes) > 0 ? oneDecimal(blobCacheBytes) : 0;
  const bitmapMB = oneDecimal(bitmap);
  return { procRssMB: Number(procRssMB) > 0 ? Number(procRssMB) : 0, procEstMB: Math.round(heapMB + blobMB + bitmapMB), heapMB, blobMB, bitmapMB };
}

// ---------------------------------------------------------------- the logic

// deps (every member optional):
//   now(), hidden() → bool, setTimer(fn, ms) → handle, clearTimer(handle),
//   invoke(command) → Promise<number> (null outside the desktop),
//   setMemMb(n), onProcRss(n), setMemUi(v),
//   heap() → {usedMB, limitMB, ratio} | null, heapBytes() → used bytes | null,
//   stats() → {nodes, boards, images, base64Bytes}, composition(procRssMB) → {procEstMB, …},
//   canSample() → bool, sample(o), record(kind, o), version,
//   saving() → bool, genLive() → bool, openTabs() → ids, activeId() → id,
//   resetHistory() → depth freed, evictBoards(keepIds, limit, withSessions) → number evicted (may be a promise),
//   moveInlineImagesToRefs() → count (may be a promise), trimBlobs() → count, thumbsSize() → count,
//   clearThumbs(), bumpThumbs(), toast(text, type), oneTime(), sampleExtras() → {view, history, maps},
//   moving() → bool (the canvas moves: a guard tick waits)
export function create(deps = {}) {
  const d = deps || {};
  const now = () => (typeof d.now === 'function' ? d.now() : Date.now());
  const call = (name, ...a) => (typeof d[name] === 'function' ? d[name](...a) : undefined);
  const st = {
    procRssMB: 0, lastActivity: now(), lastAuto: 0, lastWarn: 0, lastDegrade: 0, stage: 0,
    pollTimer: null, guardTimer: null, stopped: false,
  };

  // ---- poll
  function schedulePoll(ms) {
    if (st.stopped) return;
    st.pollTimer = call('setTimer', pollTick, ms);
  }
  function pollTick() {
    st.pollTimer = null;
    if (st.stopped) return;
    if (guard(() => call('hidden'), false)) { schedulePoll(POLL_HIDDEN_MS); return; }
    let next = false;
    const after = () => {
      if (next) return;
      next = true;
      schedulePoll(POLL_MS);
      Promise.resolve().then(() => d.invoke('app_memory_tree_mb')).then((v) => {
        const n = Number(v) || 0;
        if (n > 0) { st.procRssMB = n; guard(() => call('onProcRss', n)); }
      }).catch(() => {});
    };
    Promise.resolve().then(() => d.invoke('app_memory_mb')).then((v) => {
      const n = Number(v) || 0;
      if (n > 0) guard(() => call('setMemMb', n));
    }).catch(() => {}).then(after);
  }
  function startPoll() {
    if (typeof d.invoke !== 'function') return;
    schedulePoll(POLL_FIRST_MS);
  }

  // ---- memUi and the sample
  function memUiOf(heap, stats) {
    if (!heap) return null;
    return {
      usedMB: heap.usedMB, limitMB: heap.limitMB, ratio: heap.ratio,
      nodes: stats.nodes, boards: stats.boards, images: stats.images, base64MB: oneDecimal(stats.base64Bytes || 0),
    };
  }
  function refreshMemUi() {
    const heap = guard(() => call('heap'), null) || null;
    const stats = guard(() => call('stats'), null) || { nodes: 0, boards: 0, images: 0, base64Bytes: 0 };
    guard(() => call('setMemUi', memUiOf(heap, stats)));
    return { heap, stats };
  }

  // ---- reclaim
  async function reclaimNow(reason, opts) {
    const keepThumbs = !!(opts && opts.keepThumbs);
    const heapMB = () => {
      const b = guard(() => call('heapBytes'), null);
      return Number(b) > 0 ? oneDecimal(Number(b)) : -1;
    };
    const before = heapMB();
    const freed = { history: 0, thumbs: 0, blobs: 0, boards: 0, refs: 0 };
    freed.history = Number(guard(() => call('resetHistory'), 0)) || 0;
    freed.boards = Number(await guardAsync(() => call('evictBoards', [call('activeId')].filter(Boolean), 1, true), 0)) || 0;
    freed.refs = Number(await guardAsync(() => call('moveInlineImagesToRefs'), 0)) || 0;
    freed.blobs = Number(guard(() => call('trimBlobs'), 0)) || 0;
    if (!keepThumbs) {
      freed.thumbs = Number(guard(() => call('thumbsSize'), 0)) || 0;
      guard(() => call('clearThumbs'));
    }
    guard(() => call('bumpThumbs'));
    const after = before < 0 ? heapMB() : Math.max(0, heapMB());
    guard(() => call('record', 'mem-reclaim', {
      scope: 'memory', message: reclaimMessage(before, after, reason), version: d.version || '',
      extra: { freed, before, after },
    }));
    return { before, after, freed };
  }

  // ---- guard
  function guardTick() {
    guard(() => call('oneTime'));
    const { heap, stats } = refreshMemUi();
    const comp = guard(() => call('composition', st.procRssMB), null) || {};
    if (guard(() => call('canSample'), false)) {
      const extras = guard(() => call('sampleExtras'), null) || {};
      guard(() => call('sample', {
        memory: heap, boards: stats.boards, nodes: stats.nodes, images: stats.images, base64Bytes: stats.base64Bytes,
        view: extras.view, history: extras.history, maps: extras.maps, comp,
      }));
    }
    // automatic reclaim
    const t = now();
    const hidden = !!guard(() => call('hidden'), false);
    const rss = st.procRssMB > 0;
    const est = Number(comp.procEstMB) > 0 ? Number(comp.procEstMB) : 0;
    const p = rss ? st.procRssMB : est > 0 ? est : heap && heap.usedMB > 0 ? heap.usedMB : 0;
    const limit = rss ? RSS_LIMIT_MB : EST_LIMIT_MB;
    const idle = !hidden && t - st.lastActivity > IDLE_MS;
    if (p >= limit && t - st.lastAuto > AUTO_GAP_MS && !guard(() => call('saving'), false) && !guard(() => call('genLive'), false) && (hidden || idle)) {
      st.lastAuto = t;
      reclaimNow('auto ' + (idle ? 'idle ' : '') + (rss ? 'rss ' : 'est ') + p + 'MB', { keepThumbs: true }).catch(() => {});
    }
    // heap pressure
    if (!heap || !(Number(heap.ratio) >= 0.75)) return;
    if (t - st.lastWarn < WARN_GAP_MS) return;
    st.lastWarn = t;
    const extra = { nodes: stats.nodes, boards: stats.boards, images: stats.images, base64MB: oneDecimal(stats.base64Bytes || 0) };
    guard(() => call('record', 'mem-warn', {
      scope: 'memory-guard', message: '堆占用 ' + heap.usedMB + 'MB / 上限 ' + heap.limitMB + 'MB（' + Math.round(heap.ratio * 100) + '%）',
      version: d.version || '', extra,
    }));
    if (t - st.lastDegrade > DEGRADE_GAP_MS) {
      st.lastDegrade = t;
      guard(() => call('resetHistory'));
      guard(() => call('clearThumbs'));
      const tabs = arr(guard(() => call('openTabs'), []));
      if (st.stage === 0) {
        st.stage = 1;
        Promise.resolve().then(() => call('evictBoards', tabs, Math.max(1, tabs.length), false)).catch(() => {}).then(() => {
          guard(() => call('record', 'mem-degrade', {
            scope: 'memory-guard', message: '堆占用 ≥75%：已把非打开标签的画板降回引用形态（打开标签保留）',
            version: d.version || '', extra: { ...extra, openTabs: tabs.length },
          }));
        });
      } else {
        const active = call('activeId');
        Promise.resolve().then(() => call('evictBoards', [active].filter(Boolean), 1, false)).catch(() => {}).then(() => {
          if (tabs.length > 1) guard(() => call('toast', '内存紧张：已降级非激活标签，建议关闭不用的标签', 'err'));
          guard(() => call('record', 'mem-degrade', {
            scope: 'memory-guard', message: '堆占用 ≥75%（持续）：已把非活动画板降回引用形态（仅保留活动标签）',
            version: d.version || '', extra: { ...extra, openTabs: tabs.length },
          }));
        });
      }
    }
    guard(() => call('toast', '内存占用较高，建议刷新页面释放内存', 'err'));
  }

  // A tick due while the canvas moves (a pan, a drag) waits for it to stop,
  // up to another GUARD_MS: the tick's figures (every picture's box, every
  // node's data, the sample) took tens of milliseconds, a frame or more of
  // the pan it fell into.
  function startGuard() {
    if (st.stopped || st.guardTimer) return;
    let waited = 0;
    const loop = (ms) => {
      st.guardTimer = call('setTimer', () => {
        if (st.stopped) return;
        if (waited < GUARD_MS && guard(() => call('moving'), false)) { waited += GUARD_WAIT_MS; loop(GUARD_WAIT_MS); return; }
        waited = 0;
        guardTick();
        loop(GUARD_MS);
      }, ms);
    };
    loop(GUARD_MS);
  }

  return {
    startPoll, startGuard, pollTick, guardTick, reclaimNow, refreshMemUi,
    noteActivity() { st.lastActivity = now(); },
    procRssMB: () => st.procRssMB,
    state: () => ({ ...st }),
    stop() {
      st.stopped = true;
      if (st.pollTimer != null) call('clearTimer', st.pollTimer);
      if (st.guardTimer != null) call('clearTimer', st.guardTimer);
      st.pollTimer = null;
      st.guardTimer = null;
    },
  };
}

// ---------------------------------------------------------------- the page's own figures and actions

function hostInvoke() {
  const h = g.__ORVELLE__;
  return h && typeof h === 'object' && h.core && typeof h.core.invoke === 'function' ? (cmd) => h.core.invoke(cmd, {}) : null;
}

function blobStore() {
  const R = G('QLMImageRefs');
  return guard(() => (R ? R.ImageBlobStore : null), null);
}

export function realDeps(app) {
  const refs = app.refs;
  const CL = () => G('QLMCrashLog');
  const doc = () => (typeof document !== 'undefined' ? document : null);
  const heap = () => { const C = CL(); return C && typeof C.memoryNow === 'function' ? C.memoryNow() : null; };
  const invoke = hostInvoke();
  const boardCount = () => arr(refs.workspaces).filter((w) => w && !w.deleted).length;
  const loaded = () => { const B = G('QLMBoardStore'); return B && Array.isArray(B.loadedBoards) ? B.loadedBoards : []; };
  return {
    invoke: invoke || undefined,
    now: () => Date.now(),
    hidden: () => guard(() => doc().visibilityState === 'hidden', false),
    // the canvas marks the root while it moves
    moving: () => guard(() => doc().documentElement.hasAttribute('data-qlm-moving'), false),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h),
    heap,
    heapBytes: () => { const m = g.performance && g.performance.memory; return m && m.usedJSHeapSize ? m.usedJSHeapSize : null; },
    stats: () => boardStats(refs.nodes, boardCount(), doc()),
    composition: (procRssMB) => {
      const h = heap();
      const s = blobStore();
      const bytes = guard(() => (s && typeof s.stats === 'function' ? s.stats().blobCacheBytes : 0), 0);
      return composition({ heapUsedMB: h ? h.usedMB : 0, blobCacheBytes: bytes, doc: doc(), dpr: g.devicePixelRatio, procRssMB });
    },
    canSample: () => { const C = CL(); return !!(C && typeof C.sample === 'function'); },
    sample: (o) => CL().sample(o),
    record: (kind, o) => { const C = CL(); if (C && typeof C.record === 'function') C.record(kind, o); },
    version: app.APP_VERSION || '',
    saving: () => { const s = typeof app.getSaveState === 'function' ? app.getSaveState() : 'idle'; return s === 'saving'; },
    genLive: () => { const runs = refs.genRuns; return !!(runs && (runs instanceof Map ? runs.size : Object.keys(runs).length)); },
    openTabs: () => arr(app.openTabsRef && app.openTabsRef.current),
    activeId: () => (app.activeWsIdRef && app.activeWsIdRef.current) || null,
    resetHistory: () => {
      const h = refs.history;
      const depth = h && Array.isArray(h.stack) ? h.stack.length : 0;
      if (!depth) return 0;
      const fresh = { stack: [], idx: -1 };
      refs.history = fresh;
      guard(() => { const ss = refs.sessionsStore; const s = ss && ss.get(refs.historyWsId); if (s) s.history = fresh; });
      guard(() => app.historyStore && app.historyStore.setActive(fresh));
      return depth;
    },
    evictBoards: (keep, limit, withSessions) => {
      const B = G('QLMBoardStore');
      if (!B || typeof B.wEvictLoadedBoards !== 'function') return 0;
      const before = loaded().length;
      return Promise.resolve(B.wEvictLoadedBoards(keep, refs.workspaces, limit, withSessions)).then(() => Math.max(0, before - loaded().length));
    },
    moveInlineImagesToRefs: () => moveInlineImagesToRefs(app),
    trimBlobs: () => { const s = blobStore(); return s && typeof s.trim === 'function' ? s.trim(0) : 0; },
    thumbsSize: () => { const T = G('QLMImageThumbs'); return T && typeof T.stats === 'function' ? Number(T.stats().display) || 0 : 0; },
    clearThumbs: () => {
      guard(() => { const T = G('QLMImageThumbs'); if (T && typeof T.clearCaches === 'function') T.clearCaches(); });
      guard(() => { const GL = G('QLMGallery'); const i = GL && GL.instance && GL.instance(); if (i && i.outThumbCache && i.outThumbCache.clear) i.outThumbCache.clear(); });
    },
    bumpThumbs: () => { if (typeof app.bump === 'function') app.bump(); },
    toast: (text, type) => { if (typeof app.showToast === 'function') app.showToast(text, type); },
    oneTime: () => oneTimePasses(app),
    sampleExtras: () => {
      const h = refs.history;
      const hs = app.historyStore;
      const hst = guard(() => (hs && typeof hs.stats === 'function' ? hs.stats() : null), null) || {};
      const T = G('QLMImageThumbs');
      const GL = G('QLMGallery');
      const inst = guard(() => GL && GL.instance && GL.instance(), null);
      const runs = refs.genRuns;
      return {
        view: guard(() => app.lsRawGet('qlm_shell_view', ''), ''),
        history: { depth: h && Array.isArray(h.stack) ? h.stack.length : 0, bytesMB: oneDecimal(Number(hst.bytes) || 0), sweeping: hst.sweeping ? 1 : 0, swept: Number(hst.swept) || 0 },
        maps: {
          genRuns: runs ? (runs instanceof Map ? runs.size : Object.keys(runs).length) : 0,
          thumbs: inst && inst.outThumbCache && typeof inst.outThumbCache.size === 'number' ? inst.outThumbCache.size : 0,
          displayThumbs: guard(() => (T && T.stats ? Number(T.stats().display) || 0 : 0), 0),
          loadedBoards: loaded().length,
        },
      };
    },
  };
}

// Big inline images of the active board's nodes (data and url members)
// become image references; a node edited meanwhile keeps its edit.
async function moveInlineImagesToRefs(app) {
  const R = G('QLMImageRefs');
  if (!R || typeof R.wImgRefWrite !== 'function') return 0;
  const big = (v) => typeof v === 'string' && v.startsWith('data:') && v.length > BIG_INLINE;
  const patches = new Map();
  for (const n of arr(app.refs.nodes)) {
    if (!n || !isObj(n.data)) continue;
    for (const k of ['data', 'url']) {
      const v = n.data[k];
      if (!big(v)) continue;
      const ref = await guardAsync(() => R.wImgRefWrite(v), null);
      if (!ref) continue;
      const p = patches.get(n.id) || {};
      p[k] = { from: v, ref };
      patches.set(n.id, p);
    }
  }
  if (!patches.size) return 0;
  let count = 0;
  const next = arr(app.refs.nodes).map((n) => {
    const p = n && patches.get(n.id);
    if (!p || !isObj(n.data)) return n;
    const data = { ...n.data };
    let changed = false;
    for (const k of Object.keys(p)) {
      if (data[k] === p[k].from) { data[k] = p[k].ref; changed = true; }
    }
    if (!changed) return n;
    count += 1;
    return { ...n, data };
  });
  if (count) app.CanvasStore.replace(next);
  return count;
}

// The one-time passes the guard starts (each remembers itself by its key).
function oneTimePasses(app) {
  const purged = guard(() => app.lsGet('qlm_purged_orig_v1', null), null);
  if (!purged) {
    guard(() => app.lsSet('qlm_purged_orig_v1', Date.now()));
    guard(() => { const GL = G('QLMGallery'); const i = GL && GL.instance && GL.instance(); if (i && typeof i.wPurgeOutputOriginals === 'function') i.wPurgeOutputOriginals().catch(() => {}); });
  }
  guard(() => {
    const A = G('QLMImageAdmission');
    if (A && typeof A.wSafeCompressStart === 'function') {
      A.wSafeCompressStart({ nodes: () => app.refs.nodes, config: () => app.refs.config, commit: (n) => app.commitCanvas(n) });
    }
  });
}

// ---------------------------------------------------------------- the hook

// One start-up memory line in the data folder's log: "mem <label> heap=<MB>MB
// domImgs=<count> <composition as JSON>".
export function memoryLine(deps, label, procRssMB) {
  try {
    const F = G('QLMStorageFile');
    if (!F || typeof F.logLine !== 'function') return;
    const h = deps.heap();
    let imgs = 0;
    try { imgs = typeof document !== 'undefined' ? document.images.length : 0; } catch { imgs = 0; }
    F.logLine('mem ' + label + ' heap=' + (h && h.usedMB > 0 ? h.usedMB : 0) + 'MB domImgs=' + imgs + ' ' + JSON.stringify(deps.composition(procRssMB)));
  } catch { /* log only */ }
}

export function useMemoryWatch(app) {
  const { useState, useEffect, useRef } = React;
  const [memMb, setMemMb] = useState(0);
  const [memUi, setMemUi] = useState(null);
  const holder = useRef(null);
  if (!holder.current) {
    const deps = { ...realDeps(app), setMemMb, setMemUi, onProcRss: (n) => { app.procRssMB = n; } };
    holder.current = create(deps);
    app.wReclaimMemoryNow = (reason, opts) => holder.current.reclaimNow(reason, opts);
    app.memoryWatch = holder.current;
    app.memoryLog = (label) => memoryLine(deps, label, app.procRssMB);
  }
  const w = holder.current;
  useEffect(() => {
    w.startPoll();
    w.refreshMemUi();
    const t1 = setTimeout(() => w.refreshMemUi(), 1500);
    const t2 = setTimeout(() => w.refreshMemUi(), 6000);
    const onAct = () => w.noteActivity();
    const opts = { capture: true, passive: true };
    for (const ev of ['pointerdown', 'keydown', 'wheel']) g.addEventListener(ev, onAct, opts);
    return () => {
      clearTimeout(t1);
      clearTimeout(t2);
      for (const ev of ['pointerdown', 'keydown', 'wheel']) g.removeEventListener(ev, onAct, opts);
      w.stop();
    };
  }, []);
  const loaded = !!(app.refs && app.refs.loaded);
  useEffect(() => { if (loaded) w.startGuard(); }, [loaded]);
  app.memMb = memMb;
  app.memUi = memUi;
  return { memMb, memUi };
}

export const QLMMemoryWatch = Object.freeze({
  create, realDeps, useMemoryWatch, reclaimMessage, boardStats, composition,
  POLL_FIRST_MS, POLL_MS, POLL_HIDDEN_MS, GUARD_MS, MB,
});
g.QLMMemoryWatch = QLMMemoryWatch;
