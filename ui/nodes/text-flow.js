// Text flow along edges: the text a node gives, batch joining, the canonical
// canvas order, and the push of combined and batch texts into the textout
// nodes they feed. Globals: QLMCanvasText, QLMTextPush.

const OFF = (n) => !!(n && n.data && n.data.enabled === false);
const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };

export function compareCanvasTextOrder(a, b) {
  const dy = num(a && a.y) - num(b && b.y);
  if (dy) return dy;
  const dx = num(a && a.x) - num(b && b.x);
  if (dx) return dx;
  return String(a && a.id != null ? a.id : '').localeCompare(String(b && b.id != null ? b.id : ''));
}
// by position only (no id tie-break)
export function comparePosition(a, b) {
  return (num(a && a.y) - num(b && b.y)) || (num(a && a.x) - num(b && b.x));
}

export function ownText(node) {
  if (!node || !node.data) return '';
  const d = node.data;
  let t;
  if (node.type === 'combine') t = d.combined || d.extra;
  else if (node.type === 'relay') t = d.text;
  else if (node.type === 'llm') t = d.result && d.result.text;
  else t = d.text;
  return typeof t === 'string' ? t.trim() : '';
}

// Indexes of a board's lists, made once per list: the text push runs after
// every change and asks them for every combine, batch and text node. A list
// changed in place (its length differs) is indexed again.
const idCache = new WeakMap();
function byId(nodes) {
  if (!Array.isArray(nodes)) return new Map();
  const hit = idCache.get(nodes);
  if (hit && hit.n === nodes.length) return hit.m;
  const m = new Map();
  for (const n of nodes) if (n && n.id != null) m.set(n.id, n);
  idCache.set(nodes, { n: nodes.length, m });
  return m;
}

const NO_EDGES = Object.freeze([]);
const edgeCache = new WeakMap();
function edgeIndex(edges) {
  const hit = edgeCache.get(edges);
  if (hit && hit.n === edges.length) return hit;
  const into = new Map();
  const from = new Map();
  for (const e of edges) {
    if (!e) continue;
    let a = into.get(e.to);
    if (!a) { a = []; into.set(e.to, a); }
    a.push(e);
    let b = from.get(e.from);
    if (!b) { b = []; from.set(e.from, b); }
    b.push(e);
  }
  const idx = { n: edges.length, into, from };
  edgeCache.set(edges, idx);
  return idx;
}
// The edges into (or out of) a node, in list order.
function edgesInto(edges, id) {
  return Array.isArray(edges) ? edgeIndex(edges).into.get(id) || NO_EDGES : NO_EDGES;
}
function edgesFrom(edges, id) {
  return Array.isArray(edges) ? edgeIndex(edges).from.get(id) || NO_EDGES : NO_EDGES;
}

const PASS_THROUGH = ['prompt', 'textout', 'relay', 'batch'];

// Depth-first search upstream for the first non-empty own text.
export function upstreamText(node, edges, nodes, map) {
  if (!node) return '';
  const idx = map || byId(nodes);
  const list = Array.isArray(edges) ? edges : [];
  const visited = new Set([node.id]);
  const search = (n) => {
    const sources = edgesInto(list, n.id).map((e) => idx.get(e.from))
      .filter((s) => s && s.type !== 'ref' && !OFF(s)).sort(compareCanvasTextOrder);
    for (const s of sources) {
      const own = ownText(s);
      if (own) return own;
      if (!visited.has(s.id) && PASS_THROUGH.includes(s.type)) {
        visited.add(s.id);
        const found = search(s);
        if (found) return found;
      }
    }
    return '';
  };
  return search(node);
}

export function batchSrcText(node, edges, nodes) {
  const own = ownText(node);
  if (own) return own;
  if (node && (node.type === 'prompt' || node.type === 'textout') && edges && nodes) return upstreamText(node, edges, nodes);
  return '';
}

const SRC_TYPES = ['prompt', 'textout', 'combine', 'llm', 'relay'];
export function isBatchSrc(node, edges, nodes) {
  if (!node) return false;
  const ok = SRC_TYPES.includes(node.type) || !!(node.data && node.data.outKind === 'prompt');
  return ok && batchSrcText(node, edges, nodes) !== '';
}

export function batchPortTop(index, count, height) {
  const n = Math.max(1, Number(count) || 1);
  const h = num(height);
  const spacing = Math.min(30, Math.max(20, (h - 90) / Math.max(1, n - 1)));
  const first = (h - (n - 1) * spacing) / 2;
  return Math.round(first + num(index) * spacing);
}

const NO_SEP_START = ['，', ',', '。', '！', '？', '；', '、'];
export function batchJoinedText(data, text) {
  const extra = String((data && data.extra) || '').trim();
  const t = text == null ? '' : String(text);
  if (!extra) return t;
  if (!t) return extra;
  let sep;
  if (data && typeof data.sep === 'string' && data.sep !== '') sep = data.sep;
  else sep = NO_SEP_START.some((c) => extra.startsWith(c)) ? '' : ' ';
  return data && data.extraPos === 'before' ? extra + sep + t : t + sep + extra;
}

function defaultCombineSep() {
  const c = globalThis.QLMRuntimeConstants;
  return c && typeof c.combineSep === 'string' ? c.combineSep : ', ';
}

// The combine node's join of its inputs' texts with its extra text.
export function combineJoin(data, texts) {
  const d = data || {};
  const sep = typeof d.sep === 'string' && d.sep !== '' ? d.sep : defaultCombineSep();
  const extra = String(d.extra || '').trim();
  const joined = texts.join(sep);
  if (!extra) return joined;
  if (d.extraPos === 'before') return extra + (joined ? sep + joined : '');
  return (joined ? joined + sep : '') + extra;
}

// Text of every input of a combine node, in canvas order of the sources.
export function combineEdgeTexts(node, edges, nodes) {
  const idx = byId(nodes);
  return (node ? edgesInto(edges, node.id) : NO_EDGES)
    .map((e) => ({ e, n: idx.get(e.from) })).filter((p) => p.n && !OFF(p.n) && p.n.type !== 'ref')
    .sort((a, b) => compareCanvasTextOrder(a.n, b.n))
    .map((p) => ({ edgeId: p.e.id, nodeId: p.n.id, text: batchSrcText(p.n, edges, nodes) }));
}
export function combineInputTexts(node, edges, nodes) {
  return combineEdgeTexts(node, edges, nodes).map((x) => x.text).filter(Boolean);
}

// Pairs of a combine node's source (relays through, batches by their chosen
// source); used when the task graph module is absent.
function fallbackPairs(src, edge, edges, nodes, idx, seen = new Set()) {
  if (!src || OFF(src) || src.type === 'ref') return [];
  if (src.type === 'relay') {
    if (seen.has(src.id)) return [];
    seen.add(src.id);
    return edgesInto(edges, src.id).flatMap((e) => fallbackPairs(idx.get(e.from), e, edges, nodes, idx, seen));
  }
  if (src.type === 'batch') {
    const sources = edgesInto(edges, src.id).map((e) => idx.get(e.from))
      .filter((s) => s && !OFF(s) && isBatchSrc(s, edges, nodes)).sort(comparePosition);
    const chosen = (edge && edge.batchSrcId ? sources.find((s) => s.id === edge.batchSrcId) : null) || sources[0];
    if (!chosen) return [];
    const t = batchJoinedText(src.data, batchSrcText(chosen, edges, nodes));
    return t ? [{ n: chosen, text: t }] : [];
  }
  const t = batchSrcText(src, edges, nodes);
  return t ? [{ n: src, text: t }] : [];
}

function pairsOf(src, edge, edges, nodes, idx) {
  const tg = globalThis.QLMTaskGraphApp;
  if (tg && typeof tg.combineSourcePairs === 'function') {
    try { return tg.combineSourcePairs(src, edge, edges, nodes) || []; } catch { /* fall back */ }
  }
  return fallbackPairs(src, edge, edges, nodes, idx);
}

// The combine node's text as the push computes it.
export function combinedTextOf(node, edges, nodes, options = {}) {
  const list = Array.isArray(edges) ? edges : [];
  const idx = byId(nodes);
  const pairs = [];
  for (const e of edgesInto(list, node.id)) {
    const src = idx.get(e.from);
    if (!src || OFF(src)) continue;
    const ps = options.pairsOf ? options.pairsOf(src, e, list, nodes) : pairsOf(src, e, list, nodes, idx);
    for (const p of ps || []) if (p && p.text) pairs.push(p);
  }
  pairs.sort((a, b) => compareCanvasTextOrder(a.n, b.n));
  return combineJoin(node.data, pairs.map((p) => p.text));
}

// createTextPush() → {combinePushed, batchPushed, push(nodes, edges, options)
// → {nodes, changed}}: the main screen runs it after every change of the
// board's graph once the board has loaded. Records are kept for the page's
// lifetime and are never saved.
export function createTextPush() {
  const combinePushed = new Map();
  const batchPushed = new Map();

  function push(nodes, edges, options = {}) {
    const list = Array.isArray(nodes) ? nodes : [];
    const es = Array.isArray(edges) ? edges : [];
    const idx = byId(list);
    const patches = new Map(); // node id → data patch
    const dataOf = (n) => ({ ...n.data, ...(patches.get(n.id) || {}) });
    const patch = (id, p) => patches.set(id, { ...(patches.get(id) || {}), ...p });
    const textoutsOf = (n) => edgesFrom(es, n.id).map((e) => ({ e, t: idx.get(e.to) })).filter((x) => x.t && x.t.type === 'textout');

    for (const n of list) {
      if (!n || (n.type !== 'combine' && n.type !== 'batch')) continue;
      const records = n.type === 'combine' ? combinePushed : batchPushed;
      const outs = textoutsOf(n);
      if (OFF(n)) {
        for (const { t } of outs) {
          const key = n.id + '::' + t.id;
          if (!records.has(key)) continue;
          const cur = dataOf(t).text;
          if (cur === records.get(key)) patch(t.id, { text: '' });
          records.delete(key);
        }
        continue;
      }
      if (n.type === 'combine') {
        const result = combinedTextOf(n, es, list, options);
        if ((n.data && n.data.combined) !== result) patch(n.id, { combined: result });
        for (const { t } of outs) {
          if (OFF(t)) continue;
          const key = n.id + '::' + t.id;
          if (records.get(key) !== result && dataOf(t).text !== result) patch(t.id, { text: result });
          records.set(key, result);
        }
      } else {
        const sources = edgesInto(es, n.id).map((e) => idx.get(e.from))
          .filter((s) => s && !OFF(s) && isBatchSrc(s, es, list)).sort(comparePosition);
        if (!sources.length) continue;
        for (const { e, t } of outs) {
          const src = (e.batchSrcId ? sources.find((s) => s.id === e.batchSrcId) : null) || (e.batchSrcId ? null : sources[0]);
          if (!src) continue;
          const text = batchJoinedText(n.data, batchSrcText(src, es, list));
          const key = n.id + '::' + t.id;
          if (text && dataOf(t).text !== text && records.get(key) !== text) patch(t.id, { text });
          records.set(key, text);
        }
      }
    }
    if (!patches.size) return { nodes: list, changed: false };
    return { nodes: list.map((n) => (patches.has(n.id) ? { ...n, data: { ...n.data, ...patches.get(n.id) } } : n)), changed: true };
  }
  return { combinePushed, batchPushed, push };
}

const QLMCanvasText = {
  compareCanvasTextOrder, ownText, upstreamText, batchSrcText, isBatchSrc, batchPortTop, batchJoinedText,
  combineEdgeTexts, combineInputTexts, combineJoin, combinedTextOf,
};
globalThis.QLMCanvasText = QLMCanvasText;
globalThis.QLMTextPush = { create: createTextPush };
