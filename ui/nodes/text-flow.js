// Text flow along edges: the text a node gives, batch joining, the canonical
// canvas order, which edges close a loop, and the push of combined and batch
// texts into the textout nodes they feed. Globals: QLMCanvasText,
// QLMTextPush. Reads QLMTaskGraphApp (combineSourcePairs) at call time.
//
// Loops. The pointer refuses a wire whose target already reaches its source,
// but a board file, a paste or a restore can still hold one. Such an edge
// carries nothing, wherever it is met: inside a strongly connected part of
// the board no text or image flows, and each of its nodes takes only what
// enters the part from outside. Every walk over edges follows that one rule,
// so each node is resolved once and a walk stays linear on any board.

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

// ---------------------------------------------------------------- loops

// The edges that can carry something: both ends on the board and switched
// on, and a target that takes inputs (an image node takes none).
function carrierEdges(nodes, edges) {
  const idx = byId(nodes);
  const out = [];
  for (const e of Array.isArray(edges) ? edges : []) {
    if (!e) continue;
    const f = idx.get(e.from);
    const t = idx.get(e.to);
    if (!f || !t || OFF(f) || OFF(t) || t.type === 'ref') continue;
    out.push(e);
  }
  return out;
}

// Strongly connected parts: node id → part number for every node that lies
// on a loop (a part of two or more nodes, or a node wired to itself).
// Tarjan's walk with its own stack, so a long chain does not exhaust the
// call stack.
function loopParts(nodes, edges) {
  const es = carrierEdges(nodes, edges);
  const ids = [];
  const num = new Map();
  const at = (id) => {
    let i = num.get(id);
    if (i === undefined) { i = ids.length; ids.push(id); num.set(id, i); }
    return i;
  };
  const next = [];
  const selfLoop = new Set();
  for (const e of es) {
    const f = at(e.from);
    const t = at(e.to);
    while (next.length < ids.length) next.push([]);
    if (f === t) selfLoop.add(f);
    next[f].push(t);
  }
  const n = ids.length;
  const order = new Int32Array(n).fill(-1);
  const low = new Int32Array(n);
  const onStack = new Uint8Array(n);
  const pos = new Int32Array(n);
  const stack = [];
  const work = [];
  const part = new Map();
  let counter = 0;
  let parts = 0;
  const open = (v) => { order[v] = low[v] = counter++; stack.push(v); onStack[v] = 1; pos[v] = 0; work.push(v); };
  for (let root = 0; root < n; root++) {
    if (order[root] !== -1) continue;
    open(root);
    while (work.length) {
      const v = work[work.length - 1];
      if (pos[v] < next[v].length) {
        const w = next[v][pos[v]++];
        if (order[w] === -1) open(w);
        else if (onStack[w] && order[w] < low[v]) low[v] = order[w];
        continue;
      }
      work.pop();
      if (work.length) {
        const u = work[work.length - 1];
        if (low[v] < low[u]) low[u] = low[v];
      }
      if (low[v] === order[v]) {
        const members = [];
        let w;
        do { w = stack.pop(); onStack[w] = 0; members.push(w); } while (w !== v);
        if (members.length > 1 || selfLoop.has(v)) {
          for (const m of members) part.set(ids[m], parts);
          parts++;
        }
      }
    }
  }
  return part;
}

// The loop parts of a pair of lists, with the upstream texts found so far,
// kept with the edge list: the cards, the ports and the text push ask after
// every change, once per node. They are made again when the node list, any
// node object or its data, or the edge list's length differs.
const loopCache = new WeakMap();
function sameNodes(hit, list) {
  const { objs, data } = hit;
  for (let i = 0; i < list.length; i++) {
    const x = list[i];
    if (x !== objs[i] || (x && x.data !== data[i])) return false;
  }
  return true;
}
// The loop parts read only each node's id, type and data (switched off or
// not): a node moved (a new object with the same data) keeps them, and only
// the upstream texts, which follow the canvas order, are found again. A drag
// on a 2,000-node board walked the whole graph again at its release.
function sameLoopInputs(hit, list) {
  const { objs, data } = hit;
  for (let i = 0; i < list.length; i++) {
    const x = list[i]; const o = objs[i];
    if (x === o) continue;
    if (!x || !o || x.id !== o.id || x.type !== o.type || x.data !== data[i]) return false;
  }
  return true;
}
// Every card body and the text push ask within one render: the node list
// is compared item by item once per run of the page's code, not once per
// question (2,000 questions of 2,000 items each at a drag's release).
let turn = null;
function currentTurn() {
  if (!turn) {
    turn = {};
    const end = () => { turn = null; };
    if (typeof queueMicrotask === 'function') queueMicrotask(end); else Promise.resolve().then(end);
  }
  return turn;
}
function loopStateOf(nodes, edges) {
  const list = Array.isArray(nodes) ? nodes : [];
  const es = Array.isArray(edges) ? edges : NO_EDGES;
  const hit = loopCache.get(es);
  const now = currentTurn();
  if (hit && hit.nodes === list && hit.n === list.length && hit.m === es.length && (hit.checked === now || sameNodes(hit, list))) {
    hit.checked = now;
    return hit;
  }
  const keepParts = !!hit && hit.n === list.length && hit.m === es.length && sameLoopInputs(hit, list);
  const state = {
    nodes: list, n: list.length, m: es.length, objs: list.slice(), data: list.map((x) => x && x.data),
    part: keepParts ? hit.part : loopParts(list, es), up: new Map(), checked: now,
  };
  if (Array.isArray(edges)) loopCache.set(edges, state);
  return state;
}

// loopEdgeTest(nodes, edges) → (edge) → true when the edge closes a loop (its
// target reaches its source along edges that carry), so it carries nothing.
const NEVER = () => false;
function loopTest(part) {
  if (!part.size) return NEVER;
  return (e) => {
    if (!e) return false;
    const a = part.get(e.from);
    return a !== undefined && a === part.get(e.to);
  };
}
export function loopEdgeTest(nodes, edges) {
  return loopTest(loopStateOf(nodes, edges).part);
}

const PASS_THROUGH = ['prompt', 'textout', 'relay', 'batch'];

// The first non-empty own text upstream, depth first: at each node its
// sources (not image nodes, not switched off, not along a loop edge) in
// canvas order, each giving its own text, else (passing text on) the text
// found above it. Answers are kept per node for the pair of lists, and the
// walk keeps its own stack, so a chain of thousands of nodes is one pass.
export function upstreamText(node, edges, nodes) {
  if (!node) return '';
  const list = Array.isArray(edges) ? edges : NO_EDGES;
  const state = loopStateOf(nodes, list);
  const memo = state.up;
  if (memo.has(node.id)) return memo.get(node.id);
  const idx = byId(nodes);
  const inLoop = loopTest(state.part);
  const sourcesOf = (id) => edgesInto(list, id).filter((e) => !inLoop(e)).map((e) => idx.get(e.from))
    .filter((s) => s && s.type !== 'ref' && !OFF(s)).sort(compareCanvasTextOrder);
  const frames = [{ id: node.id, sources: sourcesOf(node.id), i: 0 }];
  let answer = '';
  while (frames.length) {
    const f = frames[frames.length - 1];
    let found = null;
    while (found === null && f.i < f.sources.length) {
      const s = f.sources[f.i];
      const own = ownText(s);
      if (own) { found = own; break; }
      if (!PASS_THROUGH.includes(s.type)) { f.i++; continue; }
      if (!memo.has(s.id)) break;
      if (memo.get(s.id)) { found = memo.get(s.id); break; }
      f.i++;
    }
    if (found === null && f.i < f.sources.length) {
      const s = f.sources[f.i];
      frames.push({ id: s.id, sources: sourcesOf(s.id), i: 0 });
      continue;
    }
    answer = found || '';
    memo.set(f.id, answer);
    frames.pop();
  }
  return memo.get(node.id) || answer;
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
  const inLoop = loopEdgeTest(nodes, edges);
  return (node ? edgesInto(edges, node.id) : NO_EDGES)
    .map((e) => ({ e, n: idx.get(e.from) })).filter((p) => p.n && !OFF(p.n) && p.n.type !== 'ref' && !inLoop(p.e))
    .sort((a, b) => compareCanvasTextOrder(a.n, b.n))
    .map((p) => ({ edgeId: p.e.id, nodeId: p.n.id, text: batchSrcText(p.n, edges, nodes) }));
}
export function combineInputTexts(node, edges, nodes) {
  return combineEdgeTexts(node, edges, nodes).map((x) => x.text).filter(Boolean);
}

// The sources of a batch node that give it text: switched on, passing
// isBatchSrc, not along a loop edge, ordered by position.
export function batchSourcesOf(batch, edges, nodes) {
  if (!batch) return [];
  const idx = byId(nodes);
  const inLoop = loopEdgeTest(nodes, edges);
  return edgesInto(edges, batch.id).filter((e) => !inLoop(e)).map((e) => idx.get(e.from))
    .filter((s) => s && !OFF(s) && isBatchSrc(s, edges, nodes)).sort(comparePosition);
}

// Pairs of a combine node's source (relays through, batches by their chosen
// source); used when the task graph module is absent.
function fallbackPairs(src, edge, edges, nodes, idx, seen = new Set()) {
  if (!src || OFF(src) || src.type === 'ref') return [];
  if (edge && loopEdgeTest(nodes, edges)(edge)) return [];
  if (src.type === 'relay') {
    if (seen.has(src.id)) return [];
    seen.add(src.id);
    return edgesInto(edges, src.id).flatMap((e) => fallbackPairs(idx.get(e.from), e, edges, nodes, idx, seen));
  }
  if (src.type === 'batch') {
    const sources = batchSourcesOf(src, edges, nodes);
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
  const inLoop = loopEdgeTest(nodes, list);
  const pairs = [];
  for (const e of edgesInto(list, node.id)) {
    const src = idx.get(e.from);
    if (!src || OFF(src) || inLoop(e)) continue;
    const ps = options.pairsOf ? options.pairsOf(src, e, list, nodes) : pairsOf(src, e, list, nodes, idx);
    for (const p of ps || []) if (p && p.text) pairs.push(p);
  }
  pairs.sort((a, b) => compareCanvasTextOrder(a.n, b.n));
  return combineJoin(node.data, pairs.map((p) => p.text));
}

// ---------------------------------------------------------------- moves

// placesOf(list, edges): what movesSince compares a later pair of lists with.
// movesSince(prev, list, edges) → {moved, changed} (sets of node ids) when
// the lists hold the same nodes in the same order with the same types and
// data objects as then and `edges` is the same list, else null: `moved` the
// nodes placed elsewhere, `changed` every node given a new object (moved, or
// resized).
export function placesOf(list, edges) {
  const nodes = Array.isArray(list) ? list : [];
  return {
    edges, m: Array.isArray(edges) ? edges.length : -1, objs: nodes.slice(), data: nodes.map((n) => n && n.data),
    xs: nodes.map((n) => (n ? n.x : undefined)), ys: nodes.map((n) => (n ? n.y : undefined)),
  };
}
export function movesSince(prev, list, edges) {
  if (!prev || !Array.isArray(list) || edges !== prev.edges || !Array.isArray(edges) || edges.length !== prev.m || list.length !== prev.objs.length) return null;
  const moved = new Set();
  const changed = new Set();
  for (let i = 0; i < list.length; i++) {
    const n = list[i]; const o = prev.objs[i];
    if (n === o && (!n || (n.data === prev.data[i] && n.x === prev.xs[i] && n.y === prev.ys[i]))) continue;
    if (!n || !o || n.id !== o.id || n.type !== o.type || n.data !== prev.data[i]) return null;
    changed.add(n.id);
    if (n.x !== prev.xs[i] || n.y !== prev.ys[i]) moved.add(n.id);
  }
  return { moved, changed };
}

// Whether the moves since `prev` leave every text of the board as it was: the
// texts follow positions only through the canvas order of a node's sources
// (its upstream text, a combine's inputs, a batch's sources). A moved node
// that feeds a relay or a batch node, or a combine node fed through one, may
// reorder texts further down, so those answer false.
function movesKeepTexts(prev, list, edges) {
  const since = movesSince(prev, list, edges);
  if (!since) return false;
  if (!since.moved.size) return true;
  const idx = byId(list);
  const was = new Map();
  for (let i = 0; i < prev.objs.length; i++) {
    const o = prev.objs[i];
    if (o && since.moved.has(o.id)) was.set(o.id, { id: o.id, x: prev.xs[i], y: prev.ys[i] });
  }
  const fed = new Set();
  for (const id of since.moved) for (const e of edgesFrom(edges, id)) fed.add(e.to);
  for (const id of fed) {
    const t = idx.get(id);
    if (!t) continue;
    if (t.type === 'relay' || t.type === 'batch') return false;
    const srcs = edgesInto(edges, id).map((e) => idx.get(e.from)).filter(Boolean);
    if (t.type === 'combine' && srcs.some((s) => s.type === 'relay' || s.type === 'batch')) return false;
    const now = srcs.slice().sort(compareCanvasTextOrder);
    const before = srcs.map((s) => was.get(s.id) || s).sort(compareCanvasTextOrder);
    for (let i = 0; i < now.length; i++) if (now[i].id !== before[i].id) return false;
  }
  return true;
}

// createTextPush() → {combinePushed, batchPushed, push(nodes, edges, options)
// → {nodes, changed}}: the main screen runs it after every change of the
// board's graph once the board has loaded. Records are kept for the page's
// lifetime and are never saved.
export function createTextPush() {
  const combinePushed = new Map();
  const batchPushed = new Map();
  // The lists of the last push that changed nothing: a commit that only moved
  // nodes without reordering any node's sources (a drag's release on a large
  // board) would push nothing either, and leaves the records as they are.
  let quiet = null;

  function push(nodes, edges, options = {}) {
    const list = Array.isArray(nodes) ? nodes : [];
    const es = Array.isArray(edges) ? edges : [];
    const plain = !options.pairsOf;
    if (plain && quiet && movesKeepTexts(quiet, list, edges)) {
      quiet = placesOf(list, edges);
      return { nodes: list, changed: false };
    }
    quiet = null;
    const idx = byId(list);
    const patches = new Map(); // node id → data patch
    const dataOf = (n) => ({ ...n.data, ...(patches.get(n.id) || {}) });
    const patch = (id, p) => patches.set(id, { ...(patches.get(id) || {}), ...p });
    const inLoop = loopEdgeTest(list, es);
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
        for (const { e, t } of outs) {
          if (OFF(t) || inLoop(e)) continue;
          const key = n.id + '::' + t.id;
          if (records.get(key) !== result && dataOf(t).text !== result) patch(t.id, { text: result });
          records.set(key, result);
        }
      } else {
        const sources = batchSourcesOf(n, es, list);
        if (!sources.length) continue;
        for (const { e, t } of outs) {
          if (inLoop(e)) continue;
          const src = (e.batchSrcId ? sources.find((s) => s.id === e.batchSrcId) : null) || (e.batchSrcId ? null : sources[0]);
          if (!src) continue;
          const text = batchJoinedText(n.data, batchSrcText(src, es, list));
          const key = n.id + '::' + t.id;
          if (text && dataOf(t).text !== text && records.get(key) !== text) patch(t.id, { text });
          records.set(key, text);
        }
      }
    }
    if (!patches.size) {
      if (plain && Array.isArray(edges)) quiet = placesOf(list, edges);
      return { nodes: list, changed: false };
    }
    return { nodes: list.map((n) => (patches.has(n.id) ? { ...n, data: { ...n.data, ...patches.get(n.id) } } : n)), changed: true };
  }
  return { combinePushed, batchPushed, push };
}

const QLMCanvasText = {
  compareCanvasTextOrder, ownText, upstreamText, batchSrcText, isBatchSrc, batchPortTop, batchJoinedText,
  combineEdgeTexts, combineInputTexts, combineJoin, combinedTextOf, loopEdgeTest, batchSourcesOf, placesOf, movesSince,
  currentTurn,
};
globalThis.QLMCanvasText = QLMCanvasText;
globalThis.QLMTextPush = { create: createTextPush };
