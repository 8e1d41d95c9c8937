// Result histories of gen and layer nodes: answer normalising, entries, the
// upsert by task variant, the 60-entry cap, the slim stored form, merging of
// two histories, thumbnail warming, and the hand-over of a run's results to
// plugins, the gallery and the automatic download.
//
// Globals: QLMGenerationResults (frozen list functions) and
// QLMGenerationResultsApp {normalizeGenerationResult,
// createGenerationResultEntry, upsertGenerationEntry, flattenResultEntries,
// createArchiver}.

export const MAX_ENTRIES = 60;
export const ITEM_KEYS = Object.freeze(['ok', 'url', 'width', 'height', 'idb', 'error', 'errorType']);
export const ENTRY_KEYS = Object.freeze(['promptId', 'vi', 'label', 'taskTitle', 'at']);

const isRec = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const atOf = (e) => { const n = Number(e && e.at); return n > 0 ? n : 0; };

export function slimItem(item) {
  if (!isRec(item)) return item;
  const out = {};
  for (const k of ITEM_KEYS) if (item[k] !== undefined) out[k] = item[k];
  return out;
}

export function slimEntry(entry) {
  if (!isRec(entry)) return entry;
  const out = {};
  for (const k of ENTRY_KEYS) if (entry[k] !== undefined) out[k] = entry[k];
  out.items = Array.isArray(entry.items) ? entry.items.map(slimItem) : [];
  return out;
}

export function capEntries(list) {
  const arr = Array.isArray(list) ? list : [];
  if (arr.length <= MAX_ENTRIES) return arr.slice();
  const idx = arr.map((e, i) => [e, i]);
  idx.sort((a, b) => (atOf(b[0]) - atOf(a[0])) || (b[1] - a[1]));
  return idx.slice(0, MAX_ENTRIES).sort((a, b) => (atOf(a[0]) - atOf(b[0])) || (a[1] - b[1])).map((p) => p[0]);
}

export function slimNode(node) {
  if (!isRec(node) || !isRec(node.data) || !Array.isArray(node.data.result)) return node;
  return { ...node, data: { ...node.data, result: capEntries(node.data.result).map(slimEntry) } };
}

export function slimWs(ws) {
  if (!isRec(ws) || !Array.isArray(ws.nodes)) return ws;
  if (!ws.nodes.some((n) => n && n.data && Array.isArray(n.data.result))) return ws;
  return { ...ws, nodes: ws.nodes.map(slimNode) };
}

export function slimList(list) { return Array.isArray(list) ? list.map(slimWs) : list; }

export function mergeEntries(a, b) {
  const ca = capEntries(a);
  const cb = capEntries(b);
  if (!ca.length) return cb;
  if (!cb.length) return ca;
  const kept = new Map();
  for (const e of cb.concat(ca)) {
    if (!isRec(e)) continue;
    const key = String(e.promptId) + '#' + (e.vi == null ? 0 : e.vi);
    const cur = kept.get(key);
    if (!cur || atOf(e) >= atOf(cur)) kept.set(key, e);
  }
  const list = [...kept.values()].map((e, i) => [e, i]).sort((x, y) => (atOf(x[0]) - atOf(y[0])) || (x[1] - y[1])).map((p) => p[0]);
  return capEntries(list);
}

export function mergeNode(a, b) {
  if (!a) return b;
  if (!b) return a;
  const ra = a.data && a.data.result;
  const rb = b.data && b.data.result;
  if (!Array.isArray(ra) && !Array.isArray(rb)) return a;
  const merged = mergeEntries(Array.isArray(ra) ? ra : [], Array.isArray(rb) ? rb : []);
  if (!merged.length) return a;
  return { ...a, data: { ...a.data, result: merged } };
}

export function mergeWs(incoming, local) {
  if (!isRec(incoming) || !isRec(local) || !Array.isArray(incoming.nodes)) return incoming;
  const localById = new Map((Array.isArray(local.nodes) ? local.nodes : []).filter(Boolean).map((n) => [n.id, n]));
  let changed = false;
  const nodes = incoming.nodes.map((n) => {
    if (!n) return n;
    const l = localById.get(n.id);
    const hasIn = Array.isArray(n.data && n.data.result) && n.data.result.length > 0;
    const hasLocal = !!(l && Array.isArray(l.data && l.data.result) && l.data.result.length > 0);
    if (!hasIn && !hasLocal) return n;
    if (!l) return n;
    changed = true;
    return mergeNode(n, l);
  });
  return changed ? { ...incoming, nodes } : incoming;
}

export function mergeWsList(incoming, local) {
  if (!Array.isArray(incoming)) return incoming;
  const byId = new Map((Array.isArray(local) ? local : []).filter(Boolean).map((w) => [w.id, w]));
  return incoming.map((w) => (w && byId.has(w.id) ? mergeWs(w, byId.get(w.id)) : w));
}

export function resultThumbRefs(nodes) {
  const out = [];
  const seen = new Set();
  for (const n of Array.isArray(nodes) ? nodes : []) {
    const list = n && n.data && Array.isArray(n.data.result) ? n.data.result : [];
    for (const e of list) {
      for (const it of (e && Array.isArray(e.items) ? e.items : [])) {
        if (!it || !it.idb || !it.url || it.data || seen.has(it.url)) continue;
        seen.add(it.url);
        out.push({ idb: it.idb, url: it.url });
      }
    }
  }
  return out;
}

export function warmThumbs(nodes, isCached, warm) {
  const refs = resultThumbRefs(nodes);
  for (const r of refs) {
    try { if (!(typeof isCached === 'function' && isCached(r.url))) warm(r.idb, r.url); } catch { /* warming is best effort */ }
  }
  return refs.length;
}

// Entries a run has finished that the page shows only once a board write
// carrying them is on disk: until then every board list the page writes
// carries them too, so no write can put an older history over one that
// holds them. held: Map (or record) of board id → [{nodeId, entry}]. A node
// that already holds the entry (or a newer one of its task variant) is left
// as it is; a list with nothing to add is answered unchanged.
export function withHeldEntries(boards, held) {
  if (!Array.isArray(boards) || !held) return boards;
  const get = (id) => (held instanceof Map ? held.get(id) : held[id]);
  let changed = false;
  const out = boards.map((w) => {
    const list = isRec(w) && w.id ? get(w.id) : null;
    if (!Array.isArray(list) || !list.length || !Array.isArray(w.nodes)) return w;
    let touched = false;
    const nodes = w.nodes.map((n) => {
      if (!isRec(n)) return n;
      let result = null;
      for (const h of list) {
        if (!h || h.nodeId !== n.id || !isRec(h.entry)) continue;
        const cur = result || (isRec(n.data) && Array.isArray(n.data.result) ? n.data.result : []);
        const e0 = h.entry;
        if (cur.some((e) => e && e.promptId === e0.promptId && (e.vi || 0) === (e0.vi || 0) && atOf(e) >= atOf(e0))) continue;
        result = upsertGenerationEntry(cur, e0);
      }
      if (!result) return n;
      touched = true;
      return { ...n, data: { ...(isRec(n.data) ? n.data : {}), result } };
    });
    if (!touched) return w;
    changed = true;
    return { ...w, nodes };
  });
  return changed ? out : boards;
}

export const QLMGenerationResults = Object.freeze({
  MAX_ENTRIES, ITEM_KEYS, ENTRY_KEYS, slimItem, slimEntry, slimNode, slimWs, slimList,
  mergeEntries, mergeNode, mergeWs, mergeWsList, resultThumbRefs, warmThumbs, withHeldEntries,
});

// --- main-application functions ---

const withJob = (item, job) => {
  const out = { ...item };
  Object.defineProperty(out, 'job', { value: job, enumerable: false, writable: true, configurable: true });
  return out;
};

export function normalizeGenerationResult(answer, job) {
  let list;
  if (isRec(answer) && Array.isArray(answer.data)) list = answer.data;
  else if (Array.isArray(answer)) list = answer;
  else list = [answer];
  list = list.filter((x) => x != null && x !== '');
  if (!list.length) return [withJob({ ok: false, error: '服务返回空结果', errorType: 'empty' }, job)];
  return list.map((x) => {
    if (typeof x === 'string') return withJob({ ok: true, url: x }, job);
    if (!isRec(x)) return withJob({ ok: false, error: '服务返回无效结果', errorType: 'invalid' }, job);
    if (x.ok === false) return withJob({ ...x }, job);
    if (typeof x.url === 'string' && /^https?:\/\//i.test(x.url.trim())) return withJob({ ...x, url: x.url.trim(), ok: x.ok !== false }, job);
    if (x.b64_json != null || x.data != null) return withJob({ ok: false, error: '上游返回了 Base64，而不是 URL；已拒绝保存', errorType: 'url-only' }, job);
    if (x.error != null && x.error !== '') {
      const err = typeof x.error === 'string' ? x.error : (x.error.message || JSON.stringify(x.error));
      return withJob({ ...x, ok: false, error: String(err), errorType: x.errorType || 'unknown' }, job);
    }
    return withJob({ ok: false, error: '服务返回无效结果', errorType: 'invalid' }, job);
  });
}

export function entryLabel(task, variantIndex, variants) {
  const t = task || {};
  const title = typeof t.title === 'string' ? t.title.trim() : '';
  let label = title || (typeof t.text === 'string' && t.text ? t.text.slice(0, 16) : '') || '任务';
  if ((Number(variants) || 1) > 1) label += ' · ' + ((Number(variantIndex) || 0) + 1);
  return label;
}

export function createGenerationResultEntry(job, items, snapshot) {
  const t = (job && job.t) || {};
  return {
    promptId: t.id,
    vi: (job && job.i) || 0,
    label: entryLabel(t, job && job.i, job && job.tv),
    taskTitle: typeof t.title === 'string' ? t.title.trim() : '',
    at: Date.now(),
    snapshot: snapshot || null,
    items: Array.isArray(items) ? items : [],
  };
}

export function upsertGenerationEntry(entries, entry) {
  const list = (Array.isArray(entries) ? entries : []).filter((e) => !(e && entry && e.promptId === entry.promptId && (e.vi || 0) === (entry.vi || 0)));
  list.push(entry);
  return list;
}

export function flattenResultEntries(entries) {
  const out = [];
  for (const e of Array.isArray(entries) ? entries : []) {
    if (!e || !Array.isArray(e.items)) continue;
    for (const it of e.items) {
      if (!it) continue;
      const item = { ...it, label: e.label || '', snapshot: it.snapshot || e.snapshot || null };
      if (it.job) Object.defineProperty(item, 'job', { value: it.job, enumerable: false });
      out.push(item);
    }
  }
  return out;
}

function debugCount(name, detail) {
  try {
    if (!globalThis.__QLM_DEBUG__) return;
    const m = globalThis.__QLM_DEBUG_METRICS__ || (globalThis.__QLM_DEBUG_METRICS__ = {});
    const cur = m[name] || { count: 0, lastAt: 0, last: null };
    m[name] = { count: cur.count + 1, lastAt: Date.now(), last: detail };
  } catch { /* ignore */ }
}

// createArchiver(deps) → {archiveGenerationResults(entries, refresh)}.
// deps: wasArchived(entry), addOutputs(items, {awaitArchive}),
// autoDownloadOn(), saveResults(items), notifyChanged(kind),
// generationHooks() → hooks.
export function createArchiver(deps = {}) {
  const call = (fn, ...args) => (typeof fn === 'function' ? fn(...args) : undefined);
  async function archiveGenerationResults(entries, refresh) {
    const list = Array.isArray(entries) ? entries.filter(Boolean) : [];
    const items = flattenResultEntries(list);
    debugCount('archiveGenerationResults', { entries: items.length });
    const pending = list.filter((e) => { try { return !call(deps.wasArchived, e); } catch { return true; } });
    let hooks = [];
    try { hooks = call(deps.generationHooks) || []; } catch { hooks = []; }
    for (const h of hooks) {
      if (!h || typeof h.afterResult !== 'function') continue;
      try {
        const r = h.afterResult(items);
        if (r && typeof r.then === 'function') r.then(null, () => {});
      } catch { /* a broken plugin hook never stops the archive or the download */ }
    }
    const rest = (async () => {
      if (pending.length) {
        try {
          let on = false;
          try { on = !!call(deps.autoDownloadOn); } catch { on = false; }
          const p = call(deps.addOutputs, flattenResultEntries(pending), { awaitArchive: on });
          if (on) await p; else if (p && typeof p.then === 'function') p.then(null, () => {});
        } catch { /* archive failures never reach the run */ }
      }
      try { await call(refresh); } catch { /* ignored */ }
      try { call(deps.notifyChanged, 'output'); } catch { /* ignored */ }
      try { await call(deps.saveResults, items); } catch { /* ignored */ }
    })();
    archiveGenerationResults.lastRest = rest;
    return items;
  }
  return { archiveGenerationResults };
}

const QLMGenerationResultsApp = {
  normalizeGenerationResult, createGenerationResultEntry, upsertGenerationEntry, flattenResultEntries, entryLabel, createArchiver, capEntries,
};
globalThis.QLMGenerationResults = QLMGenerationResults;
globalThis.QLMGenerationResultsApp = QLMGenerationResultsApp;
