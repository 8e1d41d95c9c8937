// Run records and their state machines: RunRecord (QLMRuntimeRecord, one
// request job) and GenerationRunRecord (QLMGenerationState, one variant of a
// gen node). `transition` never throws: a move the table does not allow is
// answered with "invalid-transition" and the unchanged record.

const RR_STATES = ['queued', 'running', 'awaiting-result', 'succeeded', 'failed', 'cancelled', 'interrupted', 'recoverable'];
const RR_TRANSITIONS = {
  queued: ['running', 'cancelled', 'interrupted', 'recoverable'],
  running: ['queued', 'awaiting-result', 'succeeded', 'failed', 'cancelled', 'interrupted'],
  'awaiting-result': ['succeeded', 'failed', 'cancelled', 'interrupted'],
  interrupted: ['recoverable', 'failed', 'cancelled'],
  recoverable: ['queued', 'failed', 'cancelled'],
  failed: ['queued', 'cancelled', 'recoverable'],
  succeeded: [],
  cancelled: [],
};
const RR_TERMINAL = ['succeeded', 'failed', 'cancelled'];

function nonNeg(v) { const n = Number(v); return Number.isFinite(n) && n > 0 ? n : 0; }
function errText(e) {
  if (e == null || e === '') return null;
  if (typeof e === 'string') return e.slice(0, 240);
  if (typeof e === 'object') return String(e.message || e.code || '任务失败').slice(0, 240);
  return String(e).slice(0, 240);
}

function create(fields = {}) {
  const f = fields && typeof fields === 'object' ? fields : {};
  const now = Date.now();
  const createdAt = Number(f.createdAt) || now;
  return {
    id: f.id ? String(f.id) : 'run-' + createdAt.toString(36),
    kind: f.kind ? String(f.kind) : 'generation',
    taskId: f.taskId == null ? '' : String(f.taskId),
    nodeId: f.nodeId == null ? '' : String(f.nodeId),
    state: RR_STATES.includes(f.state) ? f.state : 'queued',
    createdAt,
    startedAt: nonNeg(f.startedAt),
    finishedAt: nonNeg(f.finishedAt),
    attempt: nonNeg(f.attempt),
    retryCount: nonNeg(f.retryCount),
    errorClass: f.errorClass ? String(f.errorClass) : '',
    retryable: !!f.retryable,
    cancelReason: f.cancelReason ? String(f.cancelReason) : '',
    durationMs: nonNeg(f.durationMs),
    error: errText(f.error),
  };
}

function fromLegacy(value = {}) {
  const v = value && typeof value === 'object' ? value : {};
  let s = v.state || v.status;
  if (s === 'completed') s = 'succeeded';
  else if (s === 'partial-failed') s = 'failed';
  if (!RR_STATES.includes(s)) s = 'queued';
  return create({ ...v, state: s, taskId: v.taskId != null && v.taskId !== '' ? v.taskId : v.promptId });
}

function canTransition(from, to) {
  return !!(RR_TRANSITIONS[from] && RR_TRANSITIONS[from].includes(to));
}

function transition(record, to, patch = {}) {
  const cur = create(record);
  if (!canTransition(cur.state, to)) return { ok: false, error: 'invalid-transition', from: cur.state, to, value: cur };
  const now = Date.now();
  const next = { ...cur, ...(patch || {}), state: to };
  if (to === 'running') {
    next.attempt = Math.max(1, nonNeg(cur.attempt) + 1);
    if (!next.startedAt) next.startedAt = now;
  }
  if (cur.state === 'running' && to === 'queued') next.retryCount = nonNeg(cur.retryCount) + 1;
  if (RR_TERMINAL.includes(to) || to === 'interrupted') {
    if (!next.finishedAt) next.finishedAt = now;
    if (next.startedAt) next.durationMs = Math.max(0, next.finishedAt - next.startedAt);
  }
  return { ok: true, value: create(next) };
}

function markInterrupted(record) {
  const cur = create(record);
  if (cur.state !== 'running') return cur;
  const r = transition(cur, 'interrupted', { errorClass: 'lifecycle', error: '页面或运行上下文中断' });
  return r.value;
}

function toDiagnostic(record) {
  const r = create(record);
  const out = { id: r.id, kind: r.kind, taskId: r.taskId, nodeId: r.nodeId, state: r.state, attempt: r.attempt, retryCount: r.retryCount };
  if (r.errorClass) out.errorClass = r.errorClass;
  out.retryable = r.retryable;
  if (r.durationMs) out.durationMs = r.durationMs;
  return out;
}

function summary(records) {
  const out = { total: 0 };
  RR_STATES.forEach((s) => { out[s] = 0; });
  for (const rec of Array.isArray(records) ? records : []) {
    const r = create(rec);
    out.total++;
    out[r.state]++;
  }
  return out;
}

export const QLMRuntimeRecord = Object.freeze({
  states: Object.freeze([...RR_STATES]),
  transitions: Object.freeze(Object.fromEntries(Object.entries(RR_TRANSITIONS).map(([k, v]) => [k, Object.freeze([...v])]))),
  terminal: Object.freeze([...RR_TERMINAL]),
  create, fromLegacy, canTransition, transition, markInterrupted, toDiagnostic, summary,
});

// --- GenerationRunRecord ---
const GS_STATES = ['idle', 'queued', 'running', 'retrying', 'completed', 'failed', 'cancelled', 'interrupted', 'recoverable'];
const GS_TRANSITIONS = {
  idle: ['queued'],
  queued: ['running', 'cancelled', 'interrupted'],
  running: ['retrying', 'completed', 'failed', 'cancelled', 'interrupted'],
  retrying: ['running', 'failed', 'cancelled', 'interrupted'],
  interrupted: ['recoverable', 'queued', 'cancelled'],
  recoverable: ['queued', 'cancelled'],
  failed: ['queued', 'cancelled'],
  completed: [],
  cancelled: [],
};
const GS_FINISH = ['completed', 'failed', 'cancelled', 'interrupted'];

function createRecord(fields = {}) {
  const f = fields && typeof fields === 'object' ? fields : {};
  const now = Date.now();
  const vi = Math.floor(Number(f.variantIndex));
  return {
    id: f.id ? String(f.id) : 'run-' + now.toString(36),
    nodeId: f.nodeId == null ? '' : String(f.nodeId),
    groupId: f.groupId == null ? '' : String(f.groupId),
    variantIndex: Number.isFinite(vi) ? vi : 0,
    state: GS_STATES.includes(f.state) ? f.state : 'idle',
    attempts: nonNeg(f.attempts),
    createdAt: Number(f.createdAt) || now,
    startedAt: nonNeg(f.startedAt),
    finishedAt: nonNeg(f.finishedAt),
    error: f.error == null ? null : f.error,
    cancelReason: f.cancelReason ? String(f.cancelReason) : '',
    progress: f.progress && typeof f.progress === 'object' ? { ...f.progress } : { done: 0, total: 0 },
  };
}

function gsCanTransition(from, to) { return !!(GS_TRANSITIONS[from] && GS_TRANSITIONS[from].includes(to)); }

function gsTransition(record, to, patch = {}) {
  const cur = createRecord(record);
  if (!gsCanTransition(cur.state, to)) return { ok: false, error: 'invalid-transition', from: cur.state, to, value: cur };
  const now = Date.now();
  const next = { ...cur, ...(patch || {}), state: to };
  if (to === 'running' && !next.startedAt) next.startedAt = now;
  if (GS_FINISH.includes(to) && !next.finishedAt) next.finishedAt = now;
  return { ok: true, value: createRecord(next) };
}

function markRetry(record, patch = {}) {
  const cur = createRecord(record);
  return gsTransition(cur, 'retrying', { ...patch, attempts: cur.attempts + 1 });
}

function gsSummary(records) {
  const out = { total: 0 };
  GS_STATES.filter((s) => s !== 'idle').forEach((s) => { out[s] = 0; });
  for (const rec of Array.isArray(records) ? records : []) {
    const r = createRecord(rec);
    out.total++;
    if (r.state !== 'idle') out[r.state]++;
  }
  return out;
}

export const QLMGenerationState = Object.freeze({
  states: Object.freeze([...GS_STATES]),
  transitions: Object.freeze(Object.fromEntries(Object.entries(GS_TRANSITIONS).map(([k, v]) => [k, Object.freeze([...v])]))),
  createRecord, canTransition: gsCanTransition, transition: gsTransition, markRetry, summary: gsSummary,
});

globalThis.QLMRuntimeRecord = QLMRuntimeRecord;
globalThis.QLMGenerationState = QLMGenerationState;
