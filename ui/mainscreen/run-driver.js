// The run driver: turns "run this gen node" into checks, jobs, paid requests,
// result entries, gallery entries, notices and run records that survive a
// restart. Users pay per request: a run never resends a request whose result
// is unknown, never runs work nobody asked for, writes into its board only
// the fields it sets (so whatever the user changed meanwhile stays), and
// records every job state so that a quit in the middle loses nothing paid.
//
// Every operation takes the main screen's dependency record first (refs,
// setters and bound operations: acquireGenSlot, archiveOne, keepResultCopies, commitRunNodes,
// updateRunNodes, runWorkspaceNodes, runWorkspaceEdges, ensurePolished,
// pushBoardTexts, persistRuns, pushHistory, refreshOutputs, runLockConflicts,
// saveNow, saveWorkspaceSnapshot, setBusy, setNotice, setProgress, …; see
// QLMMainScreen). Constants and helpers come once through `inject` (the main
// screen's logic module forwards its own injection here).
//
// Global: QLMRunDriver {inject, runNode, resumeRuns, createCancelActions,
// finishGenerationRun, expandPromptVars, wResolveRefArgs, writeResultFirst,
// unsavedResults, retryUnsaved, TEXT}.
// Reads: QLMStorageFile (start-up log lines, flushes, diskState, pendingWrites),
// QLMImageRefs, QLMResultCopies (naming a copy that landed after its result
// was shown).

export const TEXT = Object.freeze({
  modelGone: (m) => '当前模型「' + m + '」不可用，请先在设置或节点中重新选择模型',
  disabled: '该配置节点已停用（选中按 M 启用）',
  locked: '该配置节点已有任务运行中，请等待完成后再提交',
  polishFailed: (m) => '润色失败（' + m + '），已跳过润色直接生成',
  resumeDone: '该节点上次中断的任务已全部完成，无需继续',
  noInputs: '请先连接 提示词节点（或 文本节点，可连接多个）',
  noChecked: '未勾选任何任务：勾选任务卡左侧复选框以激活生成',
  stalled: (n) => '生成卡住已自动结束：' + n + ' 张未完成（结果未知，可能已在服务商侧生成）。要重试请手动点对应任务卡的「重试」。',
  stalledLog: (min, n) => '生成卡住自动结束：距上一张完成超过 ' + min + ' 分钟，未完成 ' + n + ' 张',
  badSize: (m) => '尺寸无效：' + m,
  awaiting: '服务商仍在处理，正在等待结果（不会重复提交）…',
  endedEarly: '已手动结束：该任务已被提前结束',
  endedMaybeGenerated: '已手动结束：服务商可能已生成，是否重试由你决定',
  variantFailed: '该变体生成失败，其他变体继续执行',
  noResult: '生成未返回结果（结果未知）',
  noResultJob: '生成未返回结果',
  failedRun: (n, tags, first) => '生成失败 ' + n + ' 张（' + tags + '）：' + first,
  doneRun: (n) => '✓ 生成完成（' + n + ' 张）',
  unsavedRun: (n, m, why) => '✓ 生成完成（' + n + ' 张），其中 ' + m + ' 张未能保存到资料目录，稍后自动重试' + (why ? '：' + why : ''),
  unsavedTail: (m) => '；另有 ' + m + ' 张未能保存到资料目录，稍后自动重试',
  doneLog: (n, id) => '生成完成：' + n + ' 张 · 节点 ' + id,
  endRequested: '已请求结束当前生成任务',
  endTask: (n) => '已请求提前结束该任务（' + n + ' 张在飞，本批其他任务不受影响）',
  endTaskNone: '该任务当前没有正在等待的请求（可能已结束）',
  resumeAwaiting: '此前请求仍可能已在服务商侧完成；为避免重复计费，本次不自动重提。',
  resumeBoardGone: '上次中断的节点已不在对应画布，无法继续',
  resumeNodeGone: '上次中断的节点已不在当前绘馆，无法继续',
});

const OUT_MIN_W = 420;
const RUNNING_KEY = 'qlm_web_running';

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const call = (fn, ...args) => (typeof fn === 'function' ? fn(...args) : undefined);
const msgOf = (e) => (e && typeof e === 'object' && e.message ? String(e.message) : String(e == null ? '' : e));

let I = null;
function inject(deps) { I = isObj(deps) ? { ...deps } : {}; return true; }
function need() {
  if (!I) throw new Error('[qlm][velora-logic] 依赖未注入');
  return I;
}

function refOf(r) { return r && typeof r === 'object' && 'current' in r ? r.current : r; }
function activeIdOf(deps) {
  return refOf(deps.activeWsIdRef) || '';
}

function pad2(n) { return String(n).padStart(2, '0'); }

// Prompt variables: {date} the local date, {time} the local time, {model}.
export function expandPromptVars(text, model, now = new Date()) {
  const t = text == null ? '' : String(text);
  if (!t.includes('{')) return t;
  const date = now.getFullYear() + '-' + pad2(now.getMonth() + 1) + '-' + pad2(now.getDate());
  const time = pad2(now.getHours()) + ':' + pad2(now.getMinutes());
  return t.split('{date}').join(date).split('{time}').join(time).split('{model}').join(model == null ? '' : String(model));
}

// References of one job as the request takes them: local files as they are,
// stored image references read into data addresses, other values as text;
// what cannot be read is dropped.
export async function wResolveRefArgs(refs) {
  const out = [];
  for (const r of Array.isArray(refs) ? refs : []) {
    if (!r) continue;
    if (r.type === 'local') { out.push(r); continue; }
    const v = r.value;
    if (typeof v === 'string') { if (v) out.push({ ...r, value: v }); continue; }
    if (isObj(v)) {
      let data = '';
      try {
        const R = globalThis.QLMImageRefs;
        data = R && typeof R.wImgRefDataUrl === 'function' ? await R.wImgRefDataUrl(v) : '';
      } catch { data = ''; }
      if (typeof data === 'string' && data) out.push({ ...r, value: data });
      continue;
    }
    if (v != null && v !== '') out.push({ ...r, value: String(v) });
  }
  return out;
}

function startLog(line) {
  try {
    const F = globalThis.QLMStorageFile;
    const on = F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled);
    if (on && typeof F.logLine === 'function') F.logLine(line);
  } catch { /* the log is best effort */ }
}

function edgeSig(edges) {
  return (Array.isArray(edges) ? edges : []).filter(Boolean).map((e) => e.from + '>' + e.to).join(',').slice(0, 300);
}

// Resolves in a later task of the page (not a microtask): the jobs a run
// starts together each send their request in a task of their own, so a
// burst of starts never holds the page for long.
let yieldChannel = null;
const yieldWaiters = [];
function nextTask() {
  return new Promise((resolve) => {
    const MC = globalThis.MessageChannel;
    if (typeof MC !== 'function') { setTimeout(resolve, 0); return; }
    if (!yieldChannel) {
      yieldChannel = new MC();
      yieldChannel.port1.onmessage = () => { const f = yieldWaiters.shift(); if (f) f(); };
    }
    yieldWaiters.push(resolve);
    yieldChannel.port2.postMessage(0);
  });
}

function abortError(message) {
  const e = new Error(message || '任务已取消');
  e.name = 'AbortError';
  return e;
}

function modelName(m) {
  if (isObj(m)) return String(m.name == null ? '' : m.name).trim();
  return String(m == null ? '' : m).trim();
}

function variantsOf(data, task) {
  const d = data || {};
  const tv = isObj(d.taskVariants) ? d.taskVariants : {};
  const id = task && task.id != null ? task.id : task;
  const raw = tv[id] != null ? tv[id] : (d.variants != null ? d.variants : 1);
  return Math.min(10, Math.max(1, Math.floor(Number(raw)) || 1));
}

function omitKey(key) {
  return (m) => {
    if (!m || !(key in m)) return m;
    const next = { ...m };
    delete next[key];
    return next;
  };
}

// ------------------------------------------------------------------ results on disk first

// A paid result is shown only once a board write carrying it is on disk, and
// the run record counts it done only after that: a crash at any moment loses
// no result the page has shown, and the record never counts one the board
// file lacks. Until it is shown the entry is held: every board list written
// meanwhile carries it (QLMGenerationResults.withHeldEntries), so no other
// save can put an older history over it.
const WRITE_AHEAD_MAX_MS = 15000;

function holdEntry(refs, board, nodeId, entry) {
  const held = refs.heldResults || (refs.heldResults = new Map());
  const h = { nodeId, entry };
  const list = held.get(board) || [];
  held.set(board, list.concat([h]));
  return h;
}

function releaseEntry(refs, board, h) {
  const held = refs.heldResults;
  if (!held || !held.has(board)) return;
  const list = held.get(board).filter((x) => x !== h);
  if (list.length) held.set(board, list); else held.delete(board);
}

function diskError() {
  try {
    const F = globalThis.QLMStorageFile;
    const st = F && typeof F.diskState === 'function' ? F.diskState() : null;
    return st && st.failing ? String(st.error || '') : '';
  } catch { return ''; }
}

// Whether the file store holds no unwritten change of the board's key: its
// file on disk is what the page last wrote, entries held for it included,
// even when other files of the same flush (data.json on a full disk) were
// refused. Unknown counts as not written.
function boardFileWritten(board) {
  try {
    const F = globalThis.QLMStorageFile;
    const p = F && typeof F.pendingWrites === 'function' ? F.pendingWrites() : null;
    return !!(p && Array.isArray(p.boards) && !p.boards.includes('qlm_ws_' + board));
  } catch { return false; }
}

function fileStoreOn() {
  const F = globalThis.QLMStorageFile;
  try { return !!(F && (typeof F.enabled === 'function' ? F.enabled() : F.enabled) && typeof F.flushAll === 'function'); } catch { return false; }
}

// A shown result whose board write did not reach the disk (the data
// directory refused it, or it took longer than WRITE_AHEAD_MAX_MS) is never
// counted as held: it is kept here, by board, as unsaved until a later write
// of its board is on disk. The quit asks about these before the program
// ends. refs.unsavedResults: Map board id → [{nodeId, entry}].
function markUnsaved(refs, board, nodeId, entry) {
  const all = refs.unsavedResults || (refs.unsavedResults = new Map());
  const list = all.get(board) || [];
  if (!list.some((u) => u.entry === entry)) all.set(board, list.concat([{ nodeId, entry }]));
}

function clearUnsaved(refs, board, done) {
  const all = refs.unsavedResults;
  if (!all || !all.has(board)) return;
  const gone = new Set(done);
  const list = all.get(board).filter((u) => !gone.has(u));
  if (list.length) all.set(board, list); else all.delete(board);
}

// unsavedResults(refs) → [{board, nodeId, entry}], oldest first per board.
function unsavedResults(refs) {
  const out = [];
  const all = refs && refs.unsavedResults;
  if (!all) return out;
  for (const [board, list] of all) for (const u of list) out.push({ board, nodeId: u.nodeId, entry: u.entry });
  return out;
}

// One write of the run's board with everything held for it, then the file
// store's flush. Answers whether both ended well; never takes longer than
// WRITE_AHEAD_MAX_MS (a result is shown then all the same: never hidden
// because a disk is slow). A write that ends well carries every result of
// the board that was unsaved when it began: they are on disk now.
async function writeOnce(deps, board) {
  let timer = null;
  const before = (deps.refs && deps.refs.unsavedResults && deps.refs.unsavedResults.get(board)) || [];
  const work = (async () => {
    const a = await deps.saveWorkspaceSnapshot(board, {});
    // a write the data directory refused is still in the store: its board
    // file may have been written all the same
    if (!a || (!a.ok && !a.pending)) return false;
    if (!fileStoreOn()) return !!a.ok;
    const F = globalThis.QLMStorageFile;
    // on disk once the board's write is (later changes of the page do not
    // count against it)
    if (await (typeof F.settle === 'function' ? F.settle() : F.flushAll())) return true;
    return boardFileWritten(board);
  })().catch(() => false);
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(false), WRITE_AHEAD_MAX_MS); });
  let ok = false;
  try { ok = await Promise.race([work, late]); } finally { clearTimeout(timer); }
  if (ok && before.length) clearUnsaved(deps.refs, board, before);
  return ok;
}

// Job ends that come together share writes: while one runs, the next one is
// queued once and carries every entry held by the time it starts.
function writeAhead(deps, board) {
  const refs = deps.refs;
  const all = refs.writeAheads || (refs.writeAheads = new Map());
  let s = all.get(board);
  if (!s) { s = { running: null, next: null }; all.set(board, s); }
  const start = () => {
    const p = writeOnce(deps, board);
    s.running = p;
    p.then(() => { if (s.running === p) s.running = null; });
    return p;
  };
  if (s.next) return s.next;
  if (s.running) {
    s.next = s.running.then(() => { s.next = null; return start(); });
    return s.next;
  }
  return start();
}

// A paid picture's address is the service's, and services let addresses
// expire: before a result is shown its full-size original is kept locally
// (the gallery's original, named by the item's `idb`), when the bytes come
// quickly (QLMResultCopies.COPY_FIRST_MS). A slower copy goes on after the
// result is shown and names itself in the item when it lands.
// `shown` (a promise) settles once the result is on screen: its display
// copy is made after that.
async function keepCopiesFirst(deps, board, nodeId, entry, shown) {
  if (!deps || typeof deps.keepResultCopies !== 'function') return;
  try {
    await deps.keepResultCopies(entry, {
      shown,
      onLate: (keys) => {
        const RC = globalThis.QLMResultCopies;
        if (!RC || typeof RC.linkNode !== 'function' || typeof deps.updateRunNodes !== 'function') return;
        try { deps.updateRunNodes(board, (n) => (n && n.id === nodeId ? RC.linkNode(n, keys) : n)); } catch { /* the start links it */ }
      },
    });
  } catch { /* shown all the same */ }
}

// holdUntilWritten(deps, board, nodeId, entry) → promise of
// {onDisk, release()}: the entry is held while a board write carrying it is
// made; the caller shows the entry and then calls release in the same turn.
// When that write did not reach the disk the entry is shown all the same and
// kept as unsaved.
async function holdUntilWritten(deps, board, nodeId, entry) {
  const refs = deps.refs;
  const h = holdEntry(refs, board, nodeId, entry);
  let onDisk = false;
  try { onDisk = !!(await writeAhead(deps, board)); } catch { onDisk = false; }
  if (!onDisk) markUnsaved(refs, board, nodeId, entry);
  return { onDisk, release: () => releaseEntry(refs, board, h) };
}

// writeResultFirst(deps, board, nodeId, entry) → promise of release(): the
// entry's local copies are kept, the entry is held and a board write
// carrying it is on disk when this answers (or it is kept as unsaved); the
// caller shows the entry and then calls release in the same turn. Layer
// runs use it for their images.
async function writeResultFirst(deps, board, nodeId, entry) {
  const refs = deps && deps.refs;
  if (!refs || !board || typeof deps.saveWorkspaceSnapshot !== 'function') return () => {};
  let shownNow = null;
  const shown = new Promise((resolve) => { shownNow = resolve; });
  let w = null;
  try {
    await keepCopiesFirst(deps, board, nodeId, entry, shown);
    w = await holdUntilWritten(deps, board, nodeId, entry);
  } catch (e) { shownNow(); throw e; }
  return () => { w.release(); shownNow(); };
}

// retryUnsaved(deps) → promise of the number of results still unsaved: one
// write of every board that holds unsaved results (the screen calls it when
// the data directory takes writes again).
async function retryUnsaved(deps) {
  const all = deps && deps.refs && deps.refs.unsavedResults;
  if (!all || !all.size || typeof deps.saveWorkspaceSnapshot !== 'function') return 0;
  for (const board of [...all.keys()]) {
    try { await writeAhead(deps, board); } catch { /* still unsaved */ }
  }
  return unsavedResults(deps.refs).length;
}

// ------------------------------------------------------------------ runNode

async function runNode(deps, nodeId, taskId, onJob, options) {
  const C = need();
  const o = isObj(options) ? options : {};
  const refs = deps.refs;
  const notice = (type, text) => call(deps.setNotice, text == null ? null : { type, text });
  const board = activeIdOf(deps);
  const findNode = () => (deps.runWorkspaceNodes(board) || []).find((n) => n && n.id === nodeId) || null;
  let node = findNode();
  if (!node) return 0;

  // 1. model and switch checks
  let cfg = {};
  try { cfg = (typeof C.wRawCfg === 'function' ? C.wRawCfg() : null) || {}; } catch { cfg = {}; }
  const d0 = node.data || {};
  const provider = (Array.isArray(cfg.providers) ? cfg.providers : []).find((p) => p && String(p.id) === String(d0.provider));
  if (provider && Array.isArray(provider.models) && provider.models.length) {
    const want = String(d0.model == null ? '' : d0.model);
    const ok = provider.models.some((m) => modelName(m) === want && !(isObj(m) && m.visible === false));
    if (!ok) { notice('err', TEXT.modelGone(want)); return 0; }
  }
  if (d0.enabled === false) { notice('err', TEXT.disabled); return 0; }

  // 2.–3. run key and lock
  const keys = C.generationRunCleanupKeys(nodeId, taskId);
  const runKey = keys.runKey;
  if (deps.runLockConflicts(nodeId, taskId)) { notice('err', TEXT.locked); return 0; }
  refs.runningRuns.add(runKey);
  if (taskId) refs.cancelledTasks.delete(nodeId + '::' + taskId);
  else for (const k of [...refs.cancelledTasks]) if (String(k).startsWith(nodeId + '::')) refs.cancelledTasks.delete(k);

  // 4. contexts, abort controller, board
  const runCtx = C.RuntimeRunContext.create({ nodeId, taskId, state: 'running' });
  const exec = C.RuntimeExecutionContext.create({ runId: runCtx.runId, nodeId, taskId, state: 'running' });
  const ctrl = new AbortController();
  refs.runAborters.set(runKey, ctrl);
  refs.runWorkspaces.set(runKey, board);
  const runStartEdges = deps.runWorkspaceEdges(board) || [];
  startLog('gen-run-start node=' + nodeId + ' edges=' + runStartEdges.length + ' sig=' + edgeSig(runStartEdges));

  const state = {
    runKey, runId: runCtx.runId, board, ctrl, exec,
    tick: null, partial: false, cancelled: false, stalled: false, error: null,
    finished: 0, failed: 0, started: false,
  };
  const persist = () => { try { deps.persistRuns(); } catch { /* recording never stops a run */ } };
  // Job starts (queued → running, both unfinished) are written together once
  // the current turn ends; job ends and the run's own changes at once.
  let persistTimer = null;
  const persistSoon = () => {
    if (persistTimer) return;
    persistTimer = setTimeout(() => { persistTimer = null; persist(); }, 0);
  };
  const entries = [];
  const unsavedOfRun = [];
  let total = 0;
  let refused = false;

  try {
    // 5. polish
    try { await deps.ensurePolished(nodeId); } catch (e) { notice('err', TEXT.polishFailed(msgOf(e))); }

    // The combine and batch texts are pushed before the tasks are read, so a
    // task carries the text its combine node shows.
    try { call(deps.pushBoardTexts, board); } catch { /* the texts stay as they are */ }

    // 6. tasks
    node = findNode() || node;
    const d = node.data || {};
    const nodes = deps.runWorkspaceNodes(board) || [];
    const edges = deps.runWorkspaceEdges(board) || [];
    let tasks = C.buildGenerationTasks(node, nodes, edges) || [];
    const taskActive = isObj(d.taskActive) ? d.taskActive : {};
    if (taskId) tasks = tasks.filter((t) => String(t.id) === String(taskId));
    else if (o.resume && Array.isArray(o.resumeTaskIds)) {
      // a resumed run continues the stored run's tasks, never ones checked or
      // connected since
      const only = new Set(o.resumeTaskIds.map(String));
      tasks = tasks.filter((t) => only.has(String(t.id)));
    } else tasks = tasks.filter((t) => taskActive[t.id] !== false);
    if (taskId && o.resume && Array.isArray(o.resumeTaskIds)) {
      const only = new Set(o.resumeTaskIds.map(String));
      tasks = tasks.filter((t) => only.has(String(t.id)));
    }

    // 7. resumption: only the missing variants
    let missing = null;
    if (o.resume) {
      const plan = C.resumeVariantPlan({ targets: tasks, resultArr: d.result, doneVariants: o.doneVariants, variantsOfTask: (t) => variantsOf(d, t) });
      tasks = plan.kept;
      missing = plan.missing;
      if (!tasks.length) { refused = true; notice('ok', TEXT.resumeDone); return 0; }
    }

    // 8. nothing to run
    let jobs = tasks.length ? C.createGenerationJobs(tasks, d) : [];
    if (missing) jobs = jobs.filter((j) => { const m = missing.get(String(j.t.id)); return !!(m && m.has(j.i)); });
    if (!tasks.length || !jobs.length) { refused = true; notice('err', taskId ? TEXT.noInputs : TEXT.noChecked); return 0; }

    // 9.
    try { call(C.prepareBrowserNotifications); } catch { /* never blocks a run */ }
    call(deps.setBusy, (b) => ({ ...(b || {}), [runKey]: true }));
    notice(null, null);
    state.started = true;

    // 10.–11. the run record: its total is the number of jobs it makes
    total = jobs.length;
    const now0 = Date.now();
    const genRun = {
      runId: state.runId, nodeId, workspaceId: board,
      label: (typeof d.title === 'string' && d.title.trim() ? d.title.trim() + ' · ' : '') + (d.model || ''),
      total, done: 0, failed: 0, status: 'running', startedAt: now0, updatedAt: now0, retryCount: 0, jobs: [],
    };
    refs.genRuns.set(runKey, genRun);
    if (refs.wsDoneHints && board) delete refs.wsDoneHints[board];
    persist();

    // 13. progress
    const jobsOfTask = new Map();
    for (const j of jobs) jobsOfTask.set(String(j.t.id), (jobsOfTask.get(String(j.t.id)) || 0) + 1);
    const perTask = {};
    for (const [tid, n] of jobsOfTask) perTask[tid] = { done: 0, total: n, t0: 0, lastDoneAt: 0, ms: 0, state: 'queued', wallMs: 0 };
    const prog = { done: 0, total, groups: taskId ? 1 : tasks.length, cur: 0, waitMs: 0, t0: now0, avgMs: 0, n: 0, perTask };
    const showProgress = () => {
      const copy = { ...prog, perTask: {} };
      for (const k of Object.keys(prog.perTask)) copy.perTask[k] = { ...prog.perTask[k] };
      call(deps.setProgress, (p) => ({ ...(p || {}), [runKey]: copy }));
    };
    showProgress();

    // 15. jobs recorded before anything is sent
    genRun.jobs = jobs.map((j) => ({ promptId: j.t.id, variantIndex: j.i, state: 'queued', error: '', runId: state.runId, retryCount: 0 }));
    const recOf = (job) => genRun.jobs[jobs.indexOf(job)];
    persist();

    // 12. watchdog: a run with jobs in flight and no job finished for the hard
    // time-out ends as stuck
    const live = new Map(); // job index → {sent, startedAt}
    let lastFinishAt = 0;
    const startedAt = now0;
    // Answers true when the run is (now) stuck; it then sends nothing more.
    const checkStall = (now) => {
      if (state.stalled) return true;
      if (!live.size) return false;
      const since = lastFinishAt || startedAt;
      if (now - since <= C.GEN_HARD_TIMEOUT_MS) return false;
      state.stalled = true;
      // Only a request that was sent has an unknown result; a job still
      // waiting for a slot never went out and goes back to the queue.
      for (const [i, info] of live) {
        const r = genRun.jobs[i];
        if (!r) continue;
        if (info.sent && (r.state === 'running' || r.state === 'awaiting-result')) r.state = 'unknown';
        else if (!info.sent) r.state = 'queued';
      }
      for (const r of genRun.jobs) if (r.state === 'awaiting-result') r.state = 'unknown';
      const unfinished = Math.max(0, total - state.finished);
      persist();
      notice('err', TEXT.stalled(unfinished));
      try { call(C.wLog, 'gen', TEXT.stalledLog(C.GEN_HARD_TIMEOUT_MIN, unfinished)); } catch { /* log only */ }
      try { ctrl.abort(); } catch { /* already */ }
      return true;
    };
    const tick = setInterval(() => {
      const now = Date.now();
      prog.waitMs = now - prog.t0;
      for (const k of Object.keys(prog.perTask)) {
        const pt = prog.perTask[k];
        if (pt.state === 'running' && pt.t0) pt.wallMs = now - pt.t0;
      }
      showProgress();
      checkStall(now);
    }, 1000);
    state.tick = tick;
    exec.addTimer(tick, clearInterval);

    // 14. size
    const res = String(d.res == null ? '' : d.res).trim();
    let size;
    if (!(res === '' || res === 'auto' || res === '自动')) {
      size = C.standardSizeOf(d);
      const bad = C.sizeCheck(size);
      if (bad) {
        const e = new Error(TEXT.badSize(bad));
        e.sizeInvalid = true;
        throw e;
      }
    }

    const taskStart = new Map();
    const upsert = (entry, statsPatch) => {
      deps.updateRunNodes(board, (n) => {
        if (n.id !== nodeId) return n;
        const nd = isObj(n.data) ? n.data : {};
        const patch = { result: C.upsertGenerationEntry(Array.isArray(nd.result) ? nd.result : [], entry) };
        if (statsPatch) patch.taskStats = { ...(isObj(nd.taskStats) ? nd.taskStats : {}), ...statsPatch };
        return { ...n, data: { ...nd, ...patch } };
      });
    };
    const taskDone = (job) => {
      const tid = String(job.t.id);
      const pt = prog.perTask[tid];
      if (!pt) return null;
      pt.done += 1;
      pt.lastDoneAt = Date.now();
      if (pt.done >= pt.total) {
        pt.state = 'done';
        const t0 = taskStart.get(tid) || pt.t0 || pt.lastDoneAt;
        pt.ms = pt.lastDoneAt - t0;
        return { [tid]: { ms: pt.ms, images: pt.total, at: pt.lastDoneAt } };
      }
      return null;
    };
    const countFinished = (failedJob) => {
      state.finished += 1;
      lastFinishAt = Date.now();
      genRun.done = state.finished;
      if (failedJob) { genRun.failed += 1; state.failed += 1; }
      genRun.status = C.deriveGenerationRunStatus({ total, completed: state.finished - genRun.failed, failed: genRun.failed });
      persist();
    };
    const progressDone = (ms) => {
      prog.done = state.finished;
      prog.cur = state.finished;
      prog.waitMs = 0;
      prog.t0 = Date.now();
      if (Number.isFinite(ms)) {
        prog.n += 1;
        prog.avgMs = prog.avgMs + (ms - prog.avgMs) / prog.n;
      }
      showProgress();
    };

    const mapItems = (answer) => {
      if (!Array.isArray(answer)) return answer;
      return answer.map((it) => {
        if (!isObj(it) || it.ok !== false) return it;
        if (it.errorType === 'cancel') return { ...it, error: TEXT.endedMaybeGenerated, errorType: 'cancelled' };
        if (it.errorType === 'hard-timeout') return { ...it, errorType: 'unknown' };
        return it;
      });
    };

    // 17. one job
    const executeJob = async (job, i, handle) => {
      const tid = String(job.t.id);
      const markKey = nodeId + '::' + tid;
      if (refs.cancelledTasks.has(markKey)) {
        return C.normalizeGenerationResult([{ ok: false, error: TEXT.endedEarly, errorType: 'cancelled' }], job);
      }
      const jobKey = runKey + '|' + tid + '|' + job.i;
      const jc = new AbortController();
      const onRunAbort = () => { try { jc.abort(); } catch { /* ignore */ } };
      ctrl.signal.addEventListener('abort', onRunAbort);
      if (ctrl.signal.aborted) onRunAbort();
      let hs = null;
      try { hs = handle && handle.signal ? handle.signal : null; } catch { hs = null; }
      if (hs) { if (hs.aborted) onRunAbort(); else hs.addEventListener('abort', onRunAbort); }
      refs.jobAborters.set(jobKey, { ctrl: jc, nodeId, taskId: tid, runKey });
      const ended = () => C.normalizeGenerationResult([{ ok: false, error: TEXT.endedEarly, errorType: 'cancelled' }], job);
      let release = null;
      let answer;
      try {
        try {
          release = await deps.acquireGenSlot({ signal: jc.signal });
        } catch (e) {
          if (ctrl.signal.aborted || (hs && hs.aborted)) throw e;
          if (jc.signal.aborted) return ended();
          throw e;
        }
        // An ended job gives its slot back at once, even while its request
        // has not settled yet: the request is aborted, and a request that
        // ignores that must not hold a slot of the whole application.
        if (release) {
          const give = release;
          const onEnd = () => { try { give(); } catch { /* released once */ } };
          if (jc.signal.aborted) onEnd(); else jc.signal.addEventListener('abort', onEnd, { once: true });
        }
        if (jc.signal.aborted && !ctrl.signal.aborted && !(hs && hs.aborted)) return ended();
        if (ctrl.signal.aborted) throw abortError();
        await nextTask();
        if (jc.signal.aborted) {
          if (ctrl.signal.aborted || (hs && hs.aborted)) throw abortError();
          return ended();
        }
        const refArgs = await C.wResolveRefArgs(job.refsArr);
        if (jc.signal.aborted) {
          if (ctrl.signal.aborted || (hs && hs.aborted)) throw abortError();
          return ended();
        }
        // a job that got its slot only after the run went past its time-out
        // is not sent: the run is stuck and ends
        if (checkStall(Date.now()) || ctrl.signal.aborted) throw abortError();
        const info = live.get(i);
        if (info) info.sent = true;
        const payload = {
          mode: job.mode || 'generations',
          prompt: C.expandPromptVars(job.t.text, d.model),
          model: d.model, size, ratio: d.ratio, res: d.res, sizeMode: d.sizeMode,
          providerId: d.provider, keyGroupId: d.keyGroup, quality: d.quality, variants: 1,
          refs: refArgs, signal: jc.signal, softTimeout: true,
          onSoftTimeout: () => {
            const r = recOf(job);
            if (r && r.state === 'running') {
              r.state = 'awaiting-result';
              genRun.status = 'awaiting-result';
              persist();
              notice('ok', TEXT.awaiting);
            }
          },
        };
        try {
          answer = await C.api('generate', payload);
        } catch (e) {
          if (ctrl.signal.aborted || (e && e.name === 'AbortError')) throw e;
          if (e && e.qlmType === 'cancel') answer = [{ ok: false, error: TEXT.endedMaybeGenerated, errorType: 'cancelled' }];
          else {
            const t = e && e.qlmType;
            answer = [{ ok: false, error: C.apiErrorMessage(e), errorType: t === 'hard-timeout' ? 'unknown' : (t || 'unknown') }];
          }
        }
      } finally {
        if (release) { try { release(); } catch { /* released once */ } }
        refs.jobAborters.delete(jobKey);
        ctrl.signal.removeEventListener('abort', onRunAbort);
        if (hs) hs.removeEventListener('abort', onRunAbort);
      }
      // a job of an ended run goes the scheduler's failure path
      if (ctrl.signal.aborted) throw abortError();
      if (jc.signal.aborted && !(hs && hs.aborted)) answer = [{ ok: false, error: TEXT.endedMaybeGenerated, errorType: 'cancelled' }];
      return C.normalizeGenerationResult(mapItems(answer), job);
    };

    // 16. run the jobs
    await C.runGenerationJobs(jobs, {
      concurrency: C.generationConcurrency(cfg),
      signal: ctrl.signal,
      jobTimeoutMs: C.GEN_HARD_TIMEOUT_MS + 60000,
      onStart: (job) => {
        const i = jobs.indexOf(job);
        const now = Date.now();
        live.set(i, { sent: false, startedAt: now });
        const tid = String(job.t.id);
        if (!taskStart.has(tid)) taskStart.set(tid, now);
        const pt = prog.perTask[tid];
        if (pt) { pt.state = 'running'; if (!pt.t0) pt.t0 = now; }
        const r = genRun.jobs[i];
        if (r && r.state === 'queued') r.state = 'running';
        persistSoon();
        showProgress();
      },
      executeJob: (job, _i, handle) => executeJob(job, jobs.indexOf(job), handle),
      // 18. a job ended with an answer
      onItemDone: async (items, job) => {
        const i = jobs.indexOf(job);
        const info = live.get(i);
        live.delete(i);
        const list = Array.isArray(items) ? items : [];
        const ok = list.length > 0 && list.every((it) => it && it.ok);
        let snapshot = null;
        try { snapshot = C.createGenerationSnapshot(job, d, board, nodeId); } catch { snapshot = null; }
        const entry = C.createGenerationResultEntry(job, list, snapshot);
        const urls = list.map((it) => (it && typeof it.url === 'string' ? it.url : '')).filter(Boolean);
        // a paid image: its addresses recorded (a start puts back what a kill
        // cuts off from here on), its local copy kept, on disk with its board,
        // then shown and counted (shown also when the disk refused it: kept
        // as unsaved)
        let held = null;
        let shownNow = null;
        const shown = new Promise((resolve) => { shownNow = resolve; });
        try {
          if (ok && board) {
            const rec = genRun.jobs[i];
            // written with the next flush of the store (within a moment), and
            // at the latest with the board write below
            if (rec && urls.length) { rec.urls = urls; rec.label = entry.label; persist(); }
            await keepCopiesFirst(deps, board, nodeId, entry, shown);
            held = await holdUntilWritten(deps, board, nodeId, entry);
            if (!held.onDisk) unsavedOfRun.push(entry);
          }
          if (!ok && taskId) notice('err', TEXT.variantFailed);
          const stats = taskDone(job);
          upsert(entry, stats);
        } finally {
          if (held) held.release();
          shownNow();
        }
        const r = genRun.jobs[i];
        if (r) {
          const first = list[0] || {};
          if (ok) {
            r.state = 'succeeded'; r.error = '';
            // what lets a start put the image back if the board lost it
            r.urls = urls;
            r.label = entry.label;
          } else if (first.errorType === 'unknown') { r.state = 'unknown'; r.error = String(first.error || ''); } else { r.state = 'failed'; r.error = String(first.error || '生成失败'); }
        }
        countFinished(!ok);
        const ms = info ? Date.now() - info.startedAt : NaN;
        progressDone(ms);
        try { call(onJob, ok ? 1 : 0, ms); } catch { /* the caller's counter only */ }
        entries.push(entry);
        try { const p = call(deps.archiveOne, entry); if (p && typeof p.then === 'function') p.then(null, () => {}); } catch { /* archiving never fails a run */ }
      },
      // 19. a job the scheduler gave up on (time-out, ended run, failure)
      onItemError: (err, job) => {
        const i = jobs.indexOf(job);
        const info = live.get(i);
        live.delete(i);
        const r = genRun.jobs[i];
        const sent = !!(info && info.sent);
        countFinished(true);
        const stats = taskDone(job);
        progressDone(NaN);
        if (!sent) {
          // never sent, never billed: it stays to be run again
          if (r) { r.state = 'queued'; r.error = ''; }
          persist();
          return;
        }
        const m = err && err.message ? String(err.message) : '';
        if (r) { r.state = 'unknown'; r.error = m || TEXT.noResultJob; }
        persist();
        const items = [{ ok: false, error: TEXT.noResult + (m ? '：' + m : ''), errorType: 'unknown' }];
        let snapshot = null;
        try { snapshot = C.createGenerationSnapshot(job, d, board, nodeId); } catch { snapshot = null; }
        const entry = C.createGenerationResultEntry(job, C.normalizeGenerationResult(items, job), snapshot);
        entries.push(entry);
        upsert(entry, stats);
      },
    });

    // 20. end of the jobs
    const endEdges = deps.runWorkspaceEdges(board) || [];
    startLog('gen-run-end node=' + nodeId + ' edges=' + endEdges.length + ' sig=' + edgeSig(endEdges));
    const fed = new Set(endEdges.filter((e) => e && e.from === nodeId).map((e) => e.to));
    deps.updateRunNodes(board, (n) => {
      if (n.type !== 'out' || !fed.has(n.id)) return n;
      const w = typeof n.w === 'number' ? n.w : C.NODE_W;
      return w < OUT_MIN_W ? { ...n, w: OUT_MIN_W } : n;
    });
    try { await C.archiveGenerationResults(entries, deps.refreshOutputs); } catch { /* archiving never fails a run */ }

    // 21. notice
    // this run's results still unsaved now (a later write may have saved some)
    const unsaved = () => {
      const left = new Set(unsavedResults(refs).map((u) => u.entry));
      return unsavedOfRun.filter((e) => left.has(e)).length;
    };
    const errors = [];
    const failingTasks = new Set();
    for (const e of entries) {
      for (const it of Array.isArray(e.items) ? e.items : []) {
        if (it && !it.ok) { errors.push(String(it.error || '生成失败')); failingTasks.add(String(e.promptId)); }
      }
    }
    if (errors.length) {
      state.partial = true;
      deps.updateRunNodes(board, (n) => {
        if (n.id !== nodeId) return n;
        const nd = isObj(n.data) ? n.data : {};
        const failOpen = { ...(isObj(nd.failOpen) ? nd.failOpen : {}) };
        for (const t of failingTasks) failOpen[t] = true;
        return { ...n, data: { ...nd, failOpen } };
      });
      const tags = [];
      for (const e of errors) { const t = C.classifyErr(e).tag; if (!tags.includes(t)) tags.push(t); }
      const text = TEXT.failedRun(errors.length, tags.join('、'), errors.slice(0, 2).map((s) => s.slice(0, 80)).join('；'));
      notice('err', text + (unsaved() ? TEXT.unsavedTail(unsaved()) : ''));
      try { call(C.wLog, 'gen', text); } catch { /* log only */ }
    } else if (unsaved()) {
      // every image came, but not every one is on disk: no "done" then
      const text = TEXT.unsavedRun(entries.length, unsaved(), diskError());
      notice('err', text);
      try { call(C.wLog, 'gen', text); } catch { /* log only */ }
    } else {
      notice('ok', TEXT.doneRun(entries.length));
      try { call(C.wLog, 'gen', TEXT.doneLog(entries.length, nodeId)); } catch { /* log only */ }
      if (cfg && cfg.canvas && cfg.canvas.soundEnabled === true) { try { call(C.playDoneSound); } catch { /* never blocks */ } }
    }
    return entries.length;
  } catch (e) {
    // 22.
    if (ctrl.signal.aborted || (e && e.name === 'AbortError')) state.cancelled = true;
    else {
      state.error = e;
      notice('err', msgOf(e));
    }
    return entries.length;
  } finally {
    if (refused) {
      releaseRun(deps, runKey, ctrl);
      try { exec.dispose(); } catch { /* ignore */ }
    } else {
      // 23.
      await finishGenerationRun(deps, {
        tick: state.tick, cleanupKeys: keys, runKey, workspaceId: board, genLatest: null, executionContext: exec,
        partial: state.partial, cancelled: state.cancelled, stalled: state.stalled, error: state.error,
        total: state.finished, failed: state.failed, suppressBrowserNotification: !!o.suppressBrowserNotification,
        controller: ctrl, runId: state.runId,
      });
    }
  }
}

// Releases a run key only while it still belongs to this run (a node's runs
// may have been cancelled and a new one started meanwhile).
function releaseRun(deps, runKey, ctrl) {
  const refs = deps.refs;
  const mine = !ctrl || !refs.runAborters.has(runKey) || refs.runAborters.get(runKey) === ctrl;
  if (!mine) return false;
  refs.runningRuns.delete(runKey);
  refs.runWorkspaces.delete(runKey);
  refs.runAborters.delete(runKey);
  return true;
}

// ------------------------------------------------------------------ finish

async function finishGenerationRun(deps, o) {
  const refs = deps.refs;
  const runKey = o.runKey || (o.cleanupKeys && o.cleanupKeys.runKey);
  if (o.tick) { try { clearInterval(o.tick); } catch { /* ignore */ } }
  const exec = o.executionContext;
  if (exec) {
    try {
      exec.transition(o.cancelled ? 'cancelled' : (o.error || o.partial) ? 'failed' : 'completed');
      exec.dispose();
    } catch { /* ignore */ }
  }
  const board = o.workspaceId || refs.runWorkspaces.get(runKey) || '';
  const mine = releaseRun(deps, runKey, o.controller);
  if (mine) {
    call(deps.setBusy, omitKey(runKey));
    call(deps.setProgress, omitKey(runKey));
  }

  // the run record: kept when the run did not end cleanly
  const gr = refs.genRuns.get(runKey);
  let kept = false;
  if (gr && (!o.runId || gr.runId === o.runId)) {
    if (o.cancelled || o.error || o.partial || o.stalled || Number(o.failed) > 0 || gr.status === 'cancelled') {
      if (!o.stalled) for (const j of gr.jobs || []) if (j.state === 'running') j.state = 'queued';
      gr.status = o.stalled ? 'stalled' : (o.cancelled || gr.status === 'cancelled') ? 'cancelled' : o.error ? 'interrupted' : 'partial-failed';
      kept = true;
    } else {
      refs.genRuns.delete(runKey);
    }
  }
  try { deps.persistRuns(); } catch { /* recording never stops a run */ }

  // the board's done mark
  if (board && refs.wsDoneHints) {
    const shown = board === activeIdOf(deps) && (typeof deps.onCanvasView === 'function' ? deps.onCanvasView() : true);
    if (shown || (kept && o.cancelled)) delete refs.wsDoneHints[board];
    else refs.wsDoneHints[board] = (kept || o.error || o.partial || o.stalled) ? 'err' : 'ok';
  }

  // The run wrote its entries into the board as they came; what is left is
  // saving that board (the run's copy of the nodes is never written back).
  // A run's results are no step of the user's: nothing goes into the undo
  // history for them, and undo leaves them where they landed.
  try {
    if (board && board === activeIdOf(deps) && deps.refs.historyWsId === board) {
      await call(deps.saveNow);
    } else if (board) {
      await call(deps.saveWorkspaceSnapshot, board, { nodes: deps.runWorkspaceNodes(board) });
    } else {
      await call(deps.saveNow);
    }
  } catch { /* the save reports its own failure */ }
  // Results a slow write left unsaved while the directory took writes: the
  // board once more, now that the run is over.
  if (board && refs.unsavedResults && refs.unsavedResults.has(board) && !diskError()) {
    try { await writeAhead(deps, board); } catch { /* still unsaved */ }
  }

  if (!o.suppressBrowserNotification && !o.cancelled && Number(o.total) > 0) {
    try { call(I && I.notifyBrowserGenerationDone, { total: Number(o.total) || 0, failed: Number(o.failed) || 0 }); } catch { /* never blocks */ }
  }
}

// ------------------------------------------------------------------ cancelling

function createCancelActions(deps) {
  const refs = deps.refs;
  const notice = (type, text) => call(deps.setNotice, { type, text });

  function cancelRunsFor(nodeId) {
    const prefix = String(nodeId) + '::';
    for (const [k, v] of [...refs.jobAborters]) {
      if (v && v.nodeId === nodeId) { try { v.ctrl.abort(); } catch { /* ignore */ } refs.jobAborters.delete(k); }
    }
    // the language-model and layer runs keep their controllers apart
    if (refs.runControllers instanceof Map) {
      for (const [k, c] of [...refs.runControllers]) {
        if (String(k).startsWith(prefix) && c) { try { c.abort(); } catch { /* ignore */ } }
      }
    }
    let any = false;
    for (const k of [...refs.runningRuns]) {
      if (!String(k).startsWith(prefix)) continue;
      const c = refs.runAborters.get(k);
      if (c) { try { c.abort(); } catch { /* ignore */ } }
      refs.runningRuns.delete(k);
      refs.runAborters.delete(k);
      refs.runWorkspaces.delete(k);
      const gr = refs.genRuns.get(k);
      if (gr) {
        for (const j of gr.jobs || []) if (j.state === 'queued' || j.state === 'running') j.state = 'cancelled';
        gr.status = 'cancelled';
      }
      call(deps.setBusy, omitKey(k));
      call(deps.setProgress, omitKey(k));
      any = true;
    }
    if (any) { try { deps.persistRuns(); } catch { /* ignore */ } }
  }

  function cancelTaskJobs(nodeId, taskId) {
    refs.cancelledTasks.add(nodeId + '::' + taskId);
    let n = 0;
    for (const [, v] of [...refs.jobAborters]) {
      if (v && v.nodeId === nodeId && String(v.taskId) === String(taskId)) {
        try { v.ctrl.abort(); } catch { /* ignore */ }
        n += 1;
      }
    }
    return n;
  }

  function cancelRun(nodeId, taskId) {
    const key = String(nodeId) + '::' + (taskId ? String(taskId) : 'all');
    const c = refs.runAborters.get(key);
    if (c && refs.runningRuns.has(key)) {
      try { c.abort(); } catch { /* ignore */ }
      notice('ok', TEXT.endRequested);
      return;
    }
    if (taskId) {
      const n = cancelTaskJobs(nodeId, taskId);
      if (n > 0) notice('ok', TEXT.endTask(n));
      else notice('err', TEXT.endTaskNone);
      return;
    }
    cancelRunsFor(nodeId);
  }

  return { cancelRunsFor, cancelTaskJobs, cancelRun };
}

// ------------------------------------------------------------------ resuming

function resumeRuns(deps) {
  const refs = deps.refs;
  const offer = typeof deps.resumePrompt === 'function' ? deps.resumePrompt() : deps.resumePrompt;
  call(deps.setResumePrompt, null);
  try { call(deps.lsRemove, RUNNING_KEY); } catch { /* ignore */ }
  const notice = (type, text) => call(deps.setNotice, { type, text });
  const runs = offer && Array.isArray(offer.runs) ? offer.runs : [];
  const started = [];
  for (const run of runs) {
    if (!run) continue;
    if (run.status === 'awaiting-result') { notice('ok', TEXT.resumeAwaiting); continue; }
    const jobs = Array.isArray(run.jobs) ? run.jobs : [];
    const ids = [];
    for (const j of jobs) if (j && j.promptId != null && !ids.includes(String(j.promptId))) ids.push(String(j.promptId));
    const taskId = ids.length === 1 ? ids[0] : undefined;
    const doneVariants = {};
    for (const j of jobs) {
      if (!j || j.state !== 'succeeded') continue;
      (doneVariants[j.promptId] || (doneVariants[j.promptId] = [])).push(j.variantIndex);
    }
    const opts = { resume: true, doneVariants, resumeTaskIds: ids.length ? ids : undefined };
    const start = () => deps.runNode(run.nodeId, taskId, undefined, opts);
    const active = activeIdOf(deps);
    if (run.workspaceId) {
      const board = run.workspaceId;
      const hasNode = (list) => Array.isArray(list) && list.some((n) => n && n.id === run.nodeId);
      const inBoard = board === active && refs.historyWsId === board
        ? hasNode(refs.nodes)
        : (() => {
          const s = refs.sessionsStore && typeof refs.sessionsStore.has === 'function' && refs.sessionsStore.has(board) ? refs.sessionsStore.get(board) : null;
          if (s && hasNode(s.nodes)) return true;
          const w = (refs.workspaces || []).find((b) => b && b.id === board);
          return !!(w && hasNode(w.nodes));
        })();
      if (!inBoard) { notice('err', TEXT.resumeBoardGone); continue; }
      if (board !== active || refs.historyWsId !== board) {
        if (typeof deps.switchWs !== 'function') { notice('err', TEXT.resumeBoardGone); continue; }
        deps.switchWs(board);
        started.push(new Promise((resolve) => setTimeout(() => resolve(start()), 0)));
      } else {
        started.push(start());
      }
    } else if ((refs.nodes || []).some((n) => n && n.id === run.nodeId)) {
      started.push(start());
    } else {
      notice('err', TEXT.resumeNodeGone);
    }
  }
  return Promise.all(started);
}

const QLMRunDriver = {
  TEXT, inject, runNode, resumeRuns, createCancelActions, finishGenerationRun, expandPromptVars, wResolveRefArgs, writeResultFirst,
  unsavedResults, retryUnsaved,
};
globalThis.QLMRunDriver = QLMRunDriver;
export { QLMRunDriver };
