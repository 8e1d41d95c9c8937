// Bookkeeping of generation runs for the main screen: run keys and locks,
// concurrency setting, application-wide slots, run status, the stored running
// state under "qlm_web_running" and the offer of interrupted runs at start-up.
// Global: QLMGenerationRuns.

export const RUNNING_KEY = 'qlm_web_running';
export const GEN_CONCURRENCY_MIN = 1;
export const GEN_CONCURRENCY_MAX = 16;
export const GEN_CONCURRENCY_DEFAULT = 4;
export const OUTER_SLOT_LIMIT = 16;
export const RUN_OFFER_MAX_AGE_MS = 86400000;
export const JOB_TIMEOUT_EXTRA_MS = 60000;

export function generationConcurrency(cfg) {
  const raw = cfg && cfg.canvas ? cfg.canvas.generationConcurrency : undefined;
  const n = typeof raw === 'number' ? raw : (typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : NaN);
  if (!Number.isFinite(n) || n === 0) return GEN_CONCURRENCY_DEFAULT;
  return Math.min(GEN_CONCURRENCY_MAX, Math.max(GEN_CONCURRENCY_MIN, Math.round(n)));
}

export function runKeyOf(nodeId, taskId) { return String(nodeId) + '::' + (taskId ? String(taskId) : 'all'); }

export function generationRunCleanupKeys(nodeId, taskId) {
  const k = runKeyOf(nodeId, taskId);
  return { runKey: k, busyKey: k, progressKey: k };
}

// runLockConflicts(runningRuns (Set of run keys), nodeId, taskId?)
export function runLockConflicts(runningRuns, nodeId, taskId) {
  const keys = runningRuns ? [...runningRuns] : [];
  const prefix = String(nodeId) + '::';
  const mine = keys.filter((k) => typeof k === 'string' && k.startsWith(prefix)).map((k) => k.slice(prefix.length));
  const gen = mine.filter((t) => t !== 'layer' && t !== 'llm');
  if (!taskId) return gen.length > 0;
  return gen.includes('all') || gen.includes(String(taskId));
}

export function deriveGenerationRunStatus({ total, done, completed, failed, cancelled, error } = {}) {
  const t = Number(total) || 0;
  const f = Number(failed) || 0;
  const c = completed != null ? Number(completed) || 0 : Math.max(0, (Number(done) || 0) - f);
  if (cancelled) return 'cancelled';
  if (error && c === 0) return 'failed';
  if (!t || c + f < t) return 'running';
  if (f > 0 && c > 0) return 'partial-failed';
  if (f > 0) return 'failed';
  return 'completed';
}

// createAcquireGenSlot(getConfig) → acquireGenSlot({signal}) → release function
export function createAcquireGenSlot(getConfig) {
  let slots = null;
  function ensure() {
    if (slots) return slots;
    const S = globalThis.QLMGenerationScheduler;
    if (!S || typeof S.createGenSlots !== 'function') return null;
    slots = S.createGenSlots({ getLimit: () => generationConcurrency(typeof getConfig === 'function' ? getConfig() : null), outerLimit: OUTER_SLOT_LIMIT });
    return slots;
  }
  const acquireGenSlot = (opts = {}) => {
    const s = ensure();
    if (!s) return Promise.resolve(() => {});
    return s.acquire(opts);
  };
  acquireGenSlot.stats = () => (slots ? slots.stats() : { active: 0, queued: 0, limit: 0 });
  return acquireGenSlot;
}

// runGenerationJobs(jobs, options): the scheduler's run, else an inline pool
// (no per-job time-out).
export async function runGenerationJobs(jobs, options = {}) {
  const S = globalThis.QLMGenerationScheduler;
  if (S && typeof S.run === 'function') return S.run(jobs, options);
  const list = Array.isArray(jobs) ? jobs : [];
  const total = list.length;
  const results = new Array(total);
  let next = 0; let completed = 0; let stop = null;
  const signal = options.signal;
  const worker = async () => {
    while (!stop) {
      if (signal && signal.aborted) { const e = new Error('任务已取消'); e.name = 'AbortError'; stop = e; break; }
      const i = next++;
      if (i >= total) break;
      const job = list[i];
      try {
        if (options.onStart) await options.onStart(job, i);
        try {
          const value = await options.executeJob(job, i, { signal });
          results[i] = { ok: true, value, job };
          completed++;
          if (options.onItemDone) await options.onItemDone(value, job, i, completed, total);
        } catch (error) {
          results[i] = { ok: false, error, job };
          if (options.onItemError) await options.onItemError(error, job, i, completed, total);
          if (options.stopOnError && !stop) stop = error;
        }
      } catch (e) { if (!stop) stop = e; }
    }
  };
  const n = Math.min(Math.max(1, Number(options.concurrency) || 1), Math.max(1, total));
  await Promise.all(Array.from({ length: n }, worker));
  const summary = { results, completed, total, cancelled: !!(signal && signal.aborted) || !!(stop && stop.name === 'AbortError') };
  if (stop) {
    if (options.onComplete) { try { await options.onComplete({ ...summary, error: stop }); } catch { /* ignored */ } }
    throw stop;
  }
  if (options.onComplete) { try { await options.onComplete(summary); } catch { /* ignored */ } }
  return summary;
}

function legacyState(status) {
  const R = globalThis.QLMRuntimeRecord;
  if (R && typeof R.fromLegacy === 'function') return R.fromLegacy({ status }).state;
  if (status === 'completed') return 'succeeded';
  if (status === 'partial-failed') return 'failed';
  return ['queued', 'running', 'awaiting-result', 'succeeded', 'failed', 'cancelled', 'interrupted', 'recoverable'].includes(status) ? status : 'queued';
}

// The stored form of the live runs (genRuns: Map or object of run key → GenRun).
export function buildRunningState(genRuns, now = Date.now()) {
  const list = genRuns instanceof Map ? [...genRuns.values()] : Object.values(genRuns || {});
  const runs = [];
  for (const r of list) {
    if (!r) continue;
    r.updatedAt = now;
    runs.push({
      runId: r.runId, nodeId: r.nodeId, workspaceId: r.workspaceId, label: r.label, total: r.total, done: r.done, failed: r.failed,
      status: r.status, runtimeState: legacyState(r.status), startedAt: r.startedAt, updatedAt: now, retryCount: r.retryCount || 0,
      jobs: (Array.isArray(r.jobs) ? r.jobs : []).map((j) => {
        const out = { promptId: j.promptId, variantIndex: j.variantIndex, state: j.state, error: j.error || '', runId: j.runId || r.runId, retryCount: j.retryCount || 0 };
        // the addresses of a job's images once the service answered them
        // (also while the run keeps their local copies before showing them):
        // a start puts them back on the board when the board file lacks them
        if (Array.isArray(j.urls) && j.urls.length) {
          out.urls = j.urls.slice();
          if (typeof j.label === 'string' && j.label) out.label = j.label;
        }
        return out;
      }),
    });
  }
  return runs.length ? { at: now, runs } : null;
}

// persistRuns(genRuns, store {set(key, value), remove(key)}): never throws.
export function persistRuns(genRuns, store, now = Date.now()) {
  try {
    const state = buildRunningState(genRuns, now);
    if (!store) return false;
    if (!state) { store.remove(RUNNING_KEY); return true; }
    store.set(RUNNING_KEY, state);
    return true;
  } catch { return false; }
}

// After a crash: a job whose images the service answered (the record names
// their addresses: it succeeded, or the run was keeping their local copies
// when it was cut off) and whose entry is not in its node's history (the
// board file lost it, or it was never shown) is put back on the board from
// those addresses, with the gallery's sizes and stored original where the
// gallery holds them, and counts as done: it was paid for, and "继续生成"
// must not pay for it again. The start then keeps the local copies those
// addresses still give (QLMResultCopies). A job the record counts as
// succeeded without addresses is counted as not done, so the resume offer
// names it and "继续生成" runs it again (nothing is sent by itself). A job the
// record still counts as queued or running whose successful entry is in the
// history (its image reached the board, the record of it did not) is done.
// An entry counts as there when its task variant has one made at or after
// the run's start.
// reconcileRuns({stored, boards, gallery, hasImage(key) → promise of boolean})
// → promise of {stored, boards (the changed ones), restored, undone, settled}.
export async function reconcileRuns({ stored, boards, gallery, hasImage } = {}) {
  let v = stored;
  if (typeof v === 'string') { try { v = JSON.parse(v); } catch { v = null; } }
  const none = { stored: v, boards: [], restored: 0, undone: 0 };
  if (!v || typeof v !== 'object' || !Array.isArray(v.runs)) return none;
  const list = Array.isArray(boards) ? boards : [];
  const byUrl = new Map();
  for (const g of Array.isArray(gallery) ? gallery : []) if (g && typeof g.url === 'string' && g.url) byUrl.set(g.url, g);
  const there = async (g) => {
    for (const k of [g.origIdb, g.idb]) {
      if (typeof k !== 'string' || !k) continue;
      try { if (await hasImage(k)) return true; } catch { /* not there */ }
    }
    return false;
  };
  const changed = new Map(); // board id → board copy
  let restored = 0;
  let undone = 0;
  let settled = 0;
  const runs = [];
  for (const run of v.runs) {
    if (!run || typeof run !== 'object' || !Array.isArray(run.jobs)) { runs.push(run); continue; }
    const at0 = Number(run.startedAt) || 0;
    const boardOf = () => {
      const id = run.workspaceId;
      const own = id ? list.find((w) => w && w.id === id) : null;
      if (own) return own;
      return list.find((w) => w && Array.isArray(w.nodes) && w.nodes.some((n) => n && n.id === run.nodeId)) || null;
    };
    const jobs = [];
    for (const j of run.jobs) {
      const urls = j && Array.isArray(j.urls) ? j.urls.filter((u) => typeof u === 'string' && u) : [];
      // answered: the service gave its images, the run had not shown them yet
      const answered = !!j && j.state !== 'succeeded' && urls.length > 0;
      const maybeDone = j && !answered && (j.state === 'running' || j.state === 'queued');
      if (!j || (j.state !== 'succeeded' && !maybeDone && !answered)) { jobs.push(j); continue; }
      const b0 = boardOf();
      const board = b0 ? (changed.get(b0.id) || b0) : null;
      const node = board && Array.isArray(board.nodes) ? board.nodes.find((n) => n && n.id === run.nodeId) : null;
      if (!node) { jobs.push(j); continue; }
      const hist = node.data && Array.isArray(node.data.result) ? node.data.result : [];
      const since = Number(run.startedAt) || 0;
      const mine = hist.find((e) => e && e.promptId === j.promptId && (Number(e.vi) || 0) === (Number(j.variantIndex) || 0) && (Number(e.at) || 0) >= since);
      if (maybeDone) {
        // its image reached the board, the record of it did not: it is done
        const okEntry = mine && Array.isArray(mine.items) && mine.items.length && mine.items.every((it) => it && it.ok);
        if (okEntry) { jobs.push({ ...j, state: 'succeeded', error: '' }); settled += 1; } else jobs.push(j);
        continue;
      }
      if (mine) {
        const okEntry = mine && Array.isArray(mine.items) && mine.items.length && mine.items.every((it) => it && it.ok);
        if (answered && okEntry) { jobs.push({ ...j, state: 'succeeded', error: '' }); settled += 1; } else jobs.push(j);
        continue;
      }
      if (!urls.length) {
        jobs.push({ ...j, state: 'queued', error: '' });
        undone += 1;
        continue;
      }
      const found = urls.map((u) => byUrl.get(u) || null);
      const items = [];
      for (let i = 0; i < urls.length; i++) {
        const g = found[i];
        const it = { ok: true, url: urls[i], width: g ? Number(g.w) || 0 : 0, height: g ? Number(g.h) || 0 : 0 };
        // the gallery's stored original is the item's local copy
        if (g && typeof g.origIdb === 'string' && g.origIdb && await there({ origIdb: g.origIdb })) it.idb = g.origIdb;
        items.push(it);
      }
      const known = found.filter(Boolean);
      const entry = {
        promptId: j.promptId, vi: Number(j.variantIndex) || 0,
        label: String((known[0] && known[0].label) || j.label || ''), taskTitle: '',
        at: Math.max(since, Number(run.updatedAt) || at0, ...known.map((g) => Number(g.mtime) || 0)),
        items,
      };
      const nodes = board.nodes.map((n) => (n === node
        ? { ...n, data: { ...(n.data || {}), result: hist.filter((e) => !(e && e.promptId === entry.promptId && (Number(e.vi) || 0) === entry.vi)).concat([entry]) } }
        : n));
      changed.set(board.id, { ...board, nodes });
      restored += 1;
      jobs.push(answered ? { ...j, state: 'succeeded', error: '' } : j);
    }
    runs.push({ ...run, jobs });
  }
  if (!restored && !undone && !settled) return none;
  return { stored: { ...v, runs }, boards: [...changed.values()], restored, undone, settled };
}

const UNFINISHED = ['queued', 'running', 'failed', 'recoverable'];
const UNKNOWN = ['awaiting-result', 'unknown'];

// collectResumeOffers({stored, nodes, now, taskIdsOf, store}) → offers.
// `nodes` are the nodes of all boards; `store` gets the key removed when
// nothing is offered (never when the stored value is too old or unreadable).
export function collectResumeOffers({ stored, nodes, now = Date.now(), taskIdsOf, store } = {}) {
  let v = stored;
  if (typeof v === 'string') { try { v = JSON.parse(v); } catch { v = null; } }
  if (!v || typeof v !== 'object' || !Array.isArray(v.runs) || !v.runs.length) return [];
  const at = Number(v.at);
  if (!at || now - at >= RUN_OFFER_MAX_AGE_MS) return [];
  const ids = new Set((Array.isArray(nodes) ? nodes : []).filter(Boolean).map((n) => String(n.id)));
  const recovery = globalThis.QLMRuntimeRecovery;
  const offers = [];
  let anyCandidate = false;
  for (const run of v.runs) {
    if (!run || typeof run !== 'object') continue;
    const jobs = Array.isArray(run.jobs) ? run.jobs : [];
    const unfinished = jobs.filter((j) => j && UNFINISHED.includes(j.state));
    const unknown = jobs.filter((j) => j && UNKNOWN.includes(j.state));
    if (!ids.has(String(run.nodeId))) continue;
    if (jobs.length && !unfinished.length && !unknown.length) continue;
    let remaining = unfinished;
    if (recovery && typeof recovery.collect === 'function' && unfinished.length) {
      remaining = recovery.collect(unfinished.map((j) => ({ ...j, nodeId: run.nodeId, taskId: j.promptId })), { nodes, taskIdsOf });
      if (remaining.length) anyCandidate = true;
    }
    if (jobs.length && !remaining.length && !unknown.length) continue;
    const pending = Math.max(1, remaining.length + unknown.length);
    const offer = {
      ...run,
      status: unknown.length || !remaining.length ? 'awaiting-result' : 'recoverable',
      pending,
      awaitingN: unknown.length,
    };
    if (unknown.length) offer.awaitingResult = unknown.map((j) => ({ promptId: j.promptId, variantIndex: j.variantIndex }));
    offers.push(offer);
  }
  if (anyCandidate) {
    try { const m = globalThis.QLMRuntimeMetrics; if (m && m.add) m.add('recoveryCandidateCount', 1); } catch { /* ignore */ }
  }
  if (!offers.length && store) { try { store.remove(RUNNING_KEY); } catch { /* ignore */ } }
  return offers;
}

// The resume bar's texts for a list of offers.
export function resumeOfferTexts(offers) {
  const list = Array.isArray(offers) ? offers : [];
  const pending = list.reduce((s, o) => s + (Number(o.pending) || 0), 0);
  const awaiting = list.reduce((s, o) => s + (Number(o.awaitingN) || 0), 0);
  const recoverable = list.some((o) => o.status === 'recoverable');
  return {
    text: '上次生成中断：' + pending + ' 张图未完成（已完成的结果已保留，不会重复扣费）',
    warning: '继续生成会重新提交请求、再次计费；已中断的请求也可能已产生费用。' + (awaiting > 0 ? '其中 ' + awaiting + ' 张结果未知（可能已在服务商侧完成），不会自动重提。' : ''),
    button: recoverable ? '▶ 继续生成（再次计费）' : '知道了',
    buttonTitle: recoverable ? '重新提交未完成的生成请求（会再次计费）' : '结果未知的任务不会自动重提（避免重复计费）',
    cancel: '取消生成',
    cancelTitle: '取消这次续跑：未完成的张不再生成，不产生新费用',
  };
}

const QLMGenerationRuns = {
  RUNNING_KEY, GEN_CONCURRENCY_MIN, GEN_CONCURRENCY_MAX, GEN_CONCURRENCY_DEFAULT, OUTER_SLOT_LIMIT, RUN_OFFER_MAX_AGE_MS, JOB_TIMEOUT_EXTRA_MS,
  generationConcurrency, runKeyOf, generationRunCleanupKeys, runLockConflicts, deriveGenerationRunStatus,
  createAcquireGenSlot, runGenerationJobs, buildRunningState, persistRuns, reconcileRuns, collectResumeOffers, resumeOfferTexts,
};
globalThis.QLMGenerationRuns = QLMGenerationRuns;
