// Recovery of runs cut off by a quit or a crash: which stored job records may
// be offered again. Globals: QLMRuntimeRecovery {candidate, collect,
// parseStored, taskIdKnown}.
//
// A stored task id is accepted in every form the gen node's task graph makes
// (plain node ids, "src@batch", "owner@relay", "node@index" for several
// values of one source, and any of those with a "#dupN" suffix); otherwise an
// interrupted run of a batch or relay task could never be offered again.

function RR() { return globalThis.QLMRuntimeRecord; }

function nodeIndex(nodes) {
  const ids = new Set();
  const tasks = new Set();
  for (const n of Array.isArray(nodes) ? nodes : []) {
    if (!n || n.id == null) continue;
    ids.add(String(n.id));
    const list = n.data && Array.isArray(n.data.tasks) ? n.data.tasks : [];
    for (const t of list) if (t && t.id != null) tasks.add(String(t.id));
  }
  return { ids, tasks };
}

// Whether a stored task id still names something on the boards.
export function taskIdKnown(taskId, nodes, options = {}) {
  const id = String(taskId == null ? '' : taskId);
  if (!id) return true;
  const idx = options.index || nodeIndex(nodes);
  if (typeof options.taskIdsOf === 'function' && options.nodeId != null) {
    try {
      const live = options.taskIdsOf(String(options.nodeId));
      if (Array.isArray(live) && live.map(String).includes(id)) return true;
    } catch { /* fall back to the id's form */ }
  }
  const known = (s) => {
    if (idx.ids.has(s) || idx.tasks.has(s)) return true;
    const at = s.lastIndexOf('@');
    if (at <= 0) return false;
    const base = s.slice(0, at);
    const tail = s.slice(at + 1);
    return idx.ids.has(base) && (idx.ids.has(tail) || /^\d+$/.test(tail));
  };
  if (known(id)) return true;
  const dup = /^(.*)#dup\d+$/.exec(id);
  return !!(dup && dup[1] && known(dup[1]));
}

export function candidate(record, options = {}) {
  const rr = RR();
  if (!rr) return { ok: false, record, reason: 'unavailable' };
  const rec = rr.fromLegacy(record);
  if (rec.state === 'cancelled' || rec.state === 'succeeded') return { ok: false, record: rec, reason: 'terminal' };
  const index = options.index || nodeIndex(options.nodes);
  if (!index.ids.has(rec.nodeId)) return { ok: false, record: rec, reason: 'node-missing' };
  if (rec.taskId && !taskIdKnown(rec.taskId, null, { index, taskIdsOf: options.taskIdsOf, nodeId: rec.nodeId })) {
    return { ok: false, record: rec, reason: 'task-missing' };
  }
  if (rec.state === 'recoverable') return { ok: true, record: rec, reason: '' };
  const moved = rr.transition(rec, 'recoverable', { errorClass: rec.errorClass || 'lifecycle' });
  if (!moved.ok) return { ok: false, record: rec, reason: 'invalid-state' };
  return { ok: true, record: moved.value, reason: '' };
}

export function collect(records, options = {}) {
  const rr = RR();
  const index = nodeIndex(options.nodes);
  const out = [];
  for (const r of Array.isArray(records) ? records : []) {
    const marked = rr ? rr.markInterrupted(rr.fromLegacy(r)) : r;
    const c = candidate(marked, { ...options, index });
    if (c.ok) out.push(c.record);
  }
  return out;
}

export function parseStored(value, maxAge, now = Date.now()) {
  let v = value;
  if (typeof v === 'string') {
    try { v = JSON.parse(v); } catch { return []; }
  }
  if (!v || typeof v !== 'object' || !Array.isArray(v.runs)) return [];
  if (maxAge != null && maxAge > 0) {
    const at = Number(v.at);
    if (!at || now - at > maxAge) return [];
  }
  const out = [];
  for (const run of v.runs) {
    if (!run || typeof run !== 'object') continue;
    const jobs = Array.isArray(run.jobs) ? run.jobs : [];
    if (!jobs.length) { out.push({ ...run }); continue; }
    for (const j of jobs) {
      if (!j || typeof j !== 'object') continue;
      out.push({ ...j, nodeId: j.nodeId || run.nodeId, taskId: j.taskId || j.promptId, runId: j.runId || run.runId });
    }
  }
  return out;
}

export const QLMRuntimeRecovery = Object.freeze({ candidate, collect, parseStored, taskIdKnown });
globalThis.QLMRuntimeRecovery = QLMRuntimeRecovery;
