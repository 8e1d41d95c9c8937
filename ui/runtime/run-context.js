// Run contexts of generation runs: the plain record (QLMRuntimeRunContext)
// and the live execution context with its own abort controller, disposers
// and job table (QLMRuntimeExecutionContext).

const TERMINAL = ['completed', 'failed', 'cancelled', 'interrupted'];

function cut(v, n) { return String(v == null ? '' : v).slice(0, n); }
export function newRunId(now = Date.now()) {
  let rnd = '';
  while (rnd.length < 6) rnd += Math.random().toString(36).slice(2);
  return 'run-' + now.toString(36) + '-' + rnd.slice(0, 6);
}

function crash(message) {
  try {
    const c = globalThis.QLMCrashLog;
    if (c && typeof c.record === 'function') c.record('disposer-error', { scope: 'runtime-execution-context', message });
  } catch { /* never let the crash log break a dispose */ }
}

// --- plain run context ---
function create(fields = {}) {
  const f = fields || {};
  return {
    runId: cut(f.runId || newRunId(), 120),
    nodeId: f.nodeId == null ? '' : String(f.nodeId),
    taskId: cut(f.taskId, 120),
    state: cut(f.state || 'queued', 40),
    startedAt: Number(f.startedAt) || Date.now(),
    finishedAt: Number(f.finishedAt) || 0,
    retryCount: Math.max(0, Number(f.retryCount) || 0),
    cancelled: !!f.cancelled,
    diagnostics: Array.isArray(f.diagnostics) ? [...f.diagnostics] : [],
  };
}
function addRetry(ctx, n = 1) { return { ...ctx, retryCount: Math.max(0, (Number(ctx && ctx.retryCount) || 0) + (Number(n) || 0)) }; }
function finish(ctx, state) {
  const s = cut(state || 'completed', 40);
  return { ...ctx, state: s, finishedAt: (ctx && ctx.finishedAt) || Date.now(), cancelled: s === 'cancelled' || !!(ctx && ctx.cancelled) };
}
function diagnostic(ctx, record) { return { ...ctx, diagnostics: [...((ctx && ctx.diagnostics) || []), record] }; }

export const QLMRuntimeRunContext = Object.freeze({ create, addRetry, finish, diagnostic });

// --- live execution context ---
function createExecution(opts = {}) {
  const controller = opts.controller || new AbortController();
  const disposers = [];
  const jobs = new Map();
  const diags = [];
  const st = {
    runId: cut(opts.runId || newRunId(), 120),
    nodeId: opts.nodeId == null ? '' : String(opts.nodeId),
    taskId: cut(opts.taskId, 120),
    state: cut(opts.state || 'queued', 40),
    retryCount: Math.max(0, Number(opts.retryCount) || 0),
    startedAt: Number(opts.startedAt) || Date.now(),
    finishedAt: 0,
    disposed: false,
    error: null,
    cancelReason: '',
  };
  function runDisposer(fn, text) {
    try { fn(); } catch (e) { crash(text + '：' + String(e && e.message || e)); }
  }
  const ctx = {
    get runId() { return st.runId; },
    get nodeId() { return st.nodeId; },
    get taskId() { return st.taskId; },
    get startedAt() { return st.startedAt; },
    get state() { return st.state; },
    get retryCount() { return st.retryCount; },
    get finishedAt() { return st.finishedAt; },
    get disposed() { return st.disposed; },
    get signal() { return controller.signal; },
    get controller() { return controller; },
    get error() { return st.error; },
    get cancelReason() { return st.cancelReason; },
    addDisposer(fn) {
      if (typeof fn !== 'function') return () => {};
      if (st.disposed) { runDisposer(fn, '已释放后补调 disposer'); return () => {}; }
      disposers.push(fn);
      return () => { const i = disposers.indexOf(fn); if (i >= 0) disposers.splice(i, 1); };
    },
    addAbortController(c) { return ctx.addDisposer(() => { try { c.abort(); } catch { /* ignore */ } }); },
    addTimer(handle, clear) { return ctx.addDisposer(() => (clear || clearTimeout)(handle)); },
    addJob(id, fields = {}) { const k = cut(id, 160); jobs.set(k, { id: k, ...fields }); return jobs.get(k); },
    updateJob(id, patch = {}) { const k = cut(id, 160); const j = jobs.get(k); if (!j) return null; Object.assign(j, patch); return j; },
    getJob(id) { return jobs.get(cut(id, 160)) || null; },
    jobs() { return [...jobs.values()].map((j) => ({ ...j })); },
    retry(n = 1) { st.retryCount += Number(n) || 0; return st.retryCount; },
    transition(state) {
      st.state = cut(state, 40);
      if (TERMINAL.includes(st.state) && !st.finishedAt) st.finishedAt = Date.now();
      return st.state;
    },
    complete() { return ctx.transition('completed'); },
    cancel(reason) { st.cancelReason = cut(reason, 160); return ctx.transition('cancelled'); },
    fail(error) { st.error = cut(error && (error.message || error.code) || error, 240); return ctx.transition('failed'); },
    diagnostic(record) { diags.push(record); return record; },
    dispose() {
      if (st.disposed) return;
      st.disposed = true;
      try {
        const list = disposers.splice(0).reverse();
        for (const fn of list) runDisposer(fn, 'disposer 执行失败');
        try { controller.abort(); } catch { /* ignore */ }
      } catch (e) { crash('批量释放 disposer 失败：' + String(e && e.message || e)); }
      if (TERMINAL.includes(st.state) && !st.finishedAt) st.finishedAt = Date.now();
    },
    snapshot() {
      return {
        runId: st.runId, nodeId: st.nodeId, taskId: st.taskId, state: st.state, retryCount: st.retryCount,
        startedAt: st.startedAt, finishedAt: st.finishedAt, jobs: ctx.jobs(), error: st.error, cancelReason: st.cancelReason,
      };
    },
  };
  return ctx;
}

export const QLMRuntimeExecutionContext = Object.freeze({ create: createExecution });

globalThis.QLMRuntimeRunContext = QLMRuntimeRunContext;
globalThis.QLMRuntimeExecutionContext = QLMRuntimeExecutionContext;
