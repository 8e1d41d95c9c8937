// The live graph of the open board: one revisioned state replaced as a whole
// on every change, with subscribers told the new and the old state.

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function normalize(state) {
  const s = state && typeof state === 'object' ? state : {};
  return {
    nodes: Array.isArray(s.nodes) ? s.nodes.slice() : [],
    edges: Array.isArray(s.edges) ? s.edges.slice() : [],
    groups: Array.isArray(s.groups) ? s.groups.slice() : [],
    rev: isNum(s.rev) ? s.rev : 0,
    updatedAt: isNum(s.updatedAt) ? s.updatedAt : 0,
  };
}

function copyOf(state) {
  return {
    nodes: state.nodes.slice(), edges: state.edges.slice(), groups: state.groups.slice(),
    rev: state.rev, updatedAt: state.updatedAt,
  };
}

function callerStack() {
  try {
    const lines = String(new Error('trace').stack || '').split('\n');
    return lines.slice(3, 7).map((l) => l.trim().replace(/\s+/g, ' ')).filter(Boolean).join(' <- ');
  } catch {
    return '';
  }
}

function writeLog(line) {
  const fs = globalThis.QLMStorageFile;
  try {
    const on = fs && typeof fs.logLine === 'function'
      && (typeof fs.enabled !== 'function' || fs.enabled());
    if (on) { fs.logLine(line); return; }
  } catch { /* fall back to the console */ }
  if (typeof console !== 'undefined') console.warn('[qlm] ' + line);
}

// Logs edges that vanished while both their ends stayed on the board: such a
// loss is always a bug somewhere, and the log shows who replaced the state.
function noteDroppedEdges(prev, next, meta) {
  if (next.edges.length >= prev.edges.length) return;
  const keep = new Set();
  for (const e of next.edges) if (e) keep.add(e.id);
  const dropped = prev.edges.filter((e) => e && !keep.has(e.id));
  if (!dropped.length) return;
  if (next.nodes.length) {
    const ids = new Set();
    for (const n of next.nodes) if (n) ids.add(n.id);
    if (dropped.every((e) => !ids.has(e.from) && !ids.has(e.to))) return;
  }
  const m = meta || {};
  const why = m.reason || m.kind || '-';
  const sample = dropped.slice(0, 3).map((e) => e.id + ':' + e.from + '>' + e.to).join(',');
  writeLog('edge-drop n=' + dropped.length + ' meta=' + why + ' ' + sample + ' | ' + callerStack());
}

function create(options = {}) {
  let state = normalize(options.initialState);
  const onChange = typeof options.onChange === 'function' ? options.onChange : null;
  const listeners = new Set();
  let destroyed = false;

  function replace(next, meta) {
    if (destroyed) return copyOf(state);
    const prev = state;
    const normal = normalize(next);
    try { noteDroppedEdges(prev, normal, meta); } catch { /* diagnostics never block a change */ }
    normal.rev = prev.rev + 1;
    normal.updatedAt = Date.now();
    state = normal;
    const a = copyOf(state);
    const b = copyOf(prev);
    for (const fn of Array.from(listeners)) {
      try { fn(copyOf(state), copyOf(prev), meta); } catch { /* one failing listener must not stop the rest */ }
    }
    if (onChange) {
      try { onChange(a, b, meta); } catch { /* ignored as the listeners are */ }
    }
    return copyOf(state);
  }

  function patch(partial, meta) {
    const p = partial && typeof partial === 'object' ? partial : {};
    return replace({
      nodes: Object.prototype.hasOwnProperty.call(p, 'nodes') ? p.nodes : state.nodes,
      edges: Object.prototype.hasOwnProperty.call(p, 'edges') ? p.edges : state.edges,
      groups: Object.prototype.hasOwnProperty.call(p, 'groups') ? p.groups : state.groups,
      rev: state.rev, updatedAt: state.updatedAt,
    }, meta);
  }

  function transaction(fn, meta) {
    const draft = copyOf(state);
    if (typeof fn === 'function') {
      const r = fn(draft);
      if (r && typeof r === 'object' && r !== draft) return replace(r, meta);
    }
    return replace(draft, meta);
  }

  function subscribe(listener) {
    if (typeof listener !== 'function') return () => {};
    listeners.add(listener);
    return () => { listeners.delete(listener); };
  }

  function destroy() {
    destroyed = true;
    listeners.clear();
  }

  return {
    getState: () => copyOf(state),
    replace, patch, transaction, subscribe, destroy,
    get revision() { return state.rev; },
  };
}

const QLMCanvasStore = { create, normalize };

export { create, normalize };
globalThis.QLMCanvasStore = QLMCanvasStore;
