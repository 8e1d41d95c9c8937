// Task graph: turns the board graph around one gen node into its generation
// tasks (prompt text + reference images), with stable ids that runs, result
// histories and resumption refer to; expands tasks into jobs; records a
// snapshot of what each job asked for; works out which variants of an
// interrupted run are missing.
//
// Globals: QLMWTaskGraph {create(deps), resumeVariantPlan};
// QLMTaskGraphApp {bind(overrides) → bindings, plus the default bindings}.
// Reads QLMCanvasText (order, batch rules, loopEdgeTest, currentTurn) and
// QLMGenerationSizes at call time.
//
// A board may hold loops (a board file, a paste or a restore keeps them,
// though the pointer refuses to draw one). The rule for them is the text
// flow's: an edge that closes a loop carries nothing, so no value flows
// inside a strongly connected part of the board and each of its nodes takes
// only what enters the part from outside. A node whose input was cut so
// names itself in its values' diagnostics.cycles.

const REQUIRED = ['sortByPosition', 'compareCanvasImageOrder', 'compareCanvasTextOrder', 'dedupeTaskRefs', 'isBatchSrc', 'batchJoinedText', 'wDedupeTaskIds', 'refArgsOf', 'batchSrcText', 'standardSizeOf'];
const TEXT_TYPES = ['prompt', 'textout', 'llm'];
const ALBUM_CHUNK = 12;

const OFF = (n) => !!(n && n.data && n.data.enabled === false);
const num = (v) => { const n = Number(v); return Number.isFinite(n) ? n : 0; };
const trimText = (v) => (typeof v === 'string' ? v.trim() : '');
const byPosYX = (a, b) => (num(a.y) - num(b.y)) || (num(a.x) - num(b.x));
const byXYId = (a, b) => (num(a.x) - num(b.x)) || (num(a.y) - num(b.y)) || String(a.id).localeCompare(String(b.id));

function uniqById(list) {
  const seen = new Set();
  const out = [];
  for (const n of list) {
    if (!n || seen.has(n.id)) continue;
    seen.add(n.id);
    out.push(n);
  }
  return out;
}

function nodeOwnText(node) {
  const d = node && node.data;
  if (!d) return '';
  const r = d.result && typeof d.result === 'object' && !Array.isArray(d.result) ? trimText(d.result.text) : '';
  return r || trimText(d.text);
}
function nodeTitle(node) {
  const d = (node && node.data) || {};
  return trimText(d.title) || trimText(d.name) || '';
}

function combineSepOf(d) {
  if (d && typeof d.sep === 'string' && d.sep !== '') return d.sep;
  const c = globalThis.QLMRuntimeConstants;
  return c && typeof c.combineSep === 'string' ? c.combineSep : ', ';
}
// The combine node's join of its input texts with its extra text (before or
// after), as the text push writes it.
function combineJoin(d, texts) {
  const sep = combineSepOf(d);
  const extra = trimText(d && d.extra);
  const joined = texts.join(sep);
  if (!extra) return joined;
  if (d && d.extraPos === 'before') return extra + (joined ? sep + joined : '');
  return (joined ? joined + sep : '') + extra;
}

// Indexes of a board's lists kept per list object: the text push asks for a
// combine node's source texts after every change of the board, once per
// combine source, and must not walk the whole board each time. A list changed
// in place (its length differs) is indexed again.
const pairNodeIdx = new WeakMap();
function nodesById(nodes) {
  if (!Array.isArray(nodes)) return new Map();
  const hit = pairNodeIdx.get(nodes);
  if (hit && hit.n === nodes.length) return hit.m;
  const m = new Map();
  for (const n of nodes) if (n) m.set(n.id, n);
  pairNodeIdx.set(nodes, { n: nodes.length, m });
  return m;
}
const NO_EDGES = Object.freeze([]);
const pairEdgeIdx = new WeakMap();
function edgesIntoNode(edges, id) {
  if (!Array.isArray(edges)) return NO_EDGES;
  let hit = pairEdgeIdx.get(edges);
  if (!hit || hit.n !== edges.length) {
    const into = new Map();
    for (const e of edges) {
      if (!e) continue;
      let a = into.get(e.to);
      if (!a) { a = []; into.set(e.to, a); }
      a.push(e);
    }
    hit = { n: edges.length, into };
    pairEdgeIdx.set(edges, hit);
  }
  return hit.into.get(id) || NO_EDGES;
}

const NO_VALUES = Object.freeze([]);

// The values of several edges' sources, in edge order, with the same value
// (source, owner, title, text, the set of its references and its cut
// cycles) once, first occurrence kept. Lists and values met again as the
// same objects (a doubled link answers the source's list twice) are skipped
// before any key is made.
function uniqueValues(lists) {
  const seenLists = new Set();
  const objs = [];
  const seenObjs = new Set();
  for (const list of lists) {
    if (seenLists.has(list)) continue;
    seenLists.add(list);
    for (const v of list) {
      if (seenObjs.has(v)) continue;
      seenObjs.add(v);
      objs.push(v);
    }
  }
  if (objs.length < 2) return objs;
  const seen = new Set();
  const out = [];
  for (const v of objs) {
    const refs = v.refNodes.length ? v.refNodes.map((n) => n.id).sort().join('\u0002') : '';
    const cyc = v.diagnostics && v.diagnostics.cycles;
    const cycles = cyc && cyc.length ? cyc.slice().sort().join('\u0002') : '';
    const k = v.sourceNodeId + '\u0001' + v.ownerNodeId + '\u0001' + v.title + '\u0001' + v.text + '\u0001' + refs + '\u0001' + cycles;
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(v);
  }
  return out;
}

function emptyDiag() { return { cycles: [], disabledSources: [] }; }
function mergeDiag(values) {
  const d = emptyDiag();
  for (const v of values) for (const c of (v && v.diagnostics && v.diagnostics.cycles) || []) if (!d.cycles.includes(c)) d.cycles.push(c);
  return d;
}
// A copy of a value naming the node whose looped input was cut (values are
// shared between the nodes they pass through, so never changed in place).
function withCycle(v, id) {
  const cycles = (v.diagnostics && v.diagnostics.cycles) || [];
  if (cycles.includes(id)) return v;
  return { ...v, diagnostics: { cycles: cycles.concat(id), disabledSources: [] } };
}

// Image nodes made from an image-list node's items and its style reference.
function ownImageNodes(node) {
  const d = (node && node.data) || {};
  const out = [];
  if (d.outKind === 'images' && Array.isArray(d.items)) {
    let first = 0;
    let end = d.items.length;
    if (d.onlyPage === true && Array.isArray(d.pageRange)) {
      first = Math.max(0, Math.floor(num(d.pageRange[0])));
      end = Math.min(d.items.length, Math.floor(num(d.pageRange[1])));
    }
    for (let i = first; i < end; i++) {
      const it = d.items[i];
      if (!it || it.on === false) continue;
      const img = it.src || it.ref || it.data;
      if (!img) continue;
      const name = it.name || '图 ' + (i + 1);
      const data = typeof img === 'string'
        ? (/^data:/i.test(img) ? { data: img, name, title: name } : { url: img, name, title: name })
        : { url: img, name, title: name };
      out.push({ id: node.id + ':ref:' + i, type: 'ref', x: num(node.x), y: num(node.y) + i * 1e-6, data, __imageIndex: i });
    }
  }
  if (d.refOn === true && trimText(d.refUrl)) {
    const name = d.refName || 'style-ref';
    out.push({ id: node.id + ':ref', type: 'ref', x: num(node.x), y: num(node.y) + 0.5, data: { url: trimText(d.refUrl), name, title: name } });
  }
  return out;
}

// One run of the page's code, as the text flow marks it (the same object
// until the microtasks queued during it have run); without the text flow
// every question compares the lists in full.
function currentTurn() {
  const T = globalThis.QLMCanvasText;
  return T && typeof T.currentTurn === 'function' ? T.currentTurn() : null;
}

export function create(deps = {}) {
  for (const name of REQUIRED) {
    if (typeof deps[name] !== 'function') throw new Error('QLMTaskGraph 缺少注入依赖: ' + name);
  }
  const {
    sortByPosition, compareCanvasImageOrder, compareCanvasTextOrder, dedupeTaskRefs, isBatchSrc, batchJoinedText,
    wDedupeTaskIds, refArgsOf, batchSrcText, standardSizeOf,
  } = deps;
  const loopEdgeTest = typeof deps.loopEdgeTest === 'function' ? deps.loopEdgeTest : canvasText('loopEdgeTest');

  // The index holds the given lists themselves when nothing is left out of
  // them: the text flow keeps its loop parts and edge indexes per list, and an
  // index over copies made them all again after every change (a drag's
  // release on a 2,000-node board walked the whole graph for the moved card).
  function createTaskGraphIndex(nodes, edges, edgeMaps) {
    const allNodes = Array.isArray(nodes) ? nodes : [];
    const ns = allNodes.every(Boolean) ? allNodes : allNodes.filter(Boolean);
    const byId = new Map();
    for (const n of ns) byId.set(n.id, n);
    const { es, incomingByNode, outgoingByNode } = edgeMaps || edgeMapsOf(edges);
    return { nodes: ns, edges: es, byId, incomingByNode, outgoingByNode };
  }
  function edgeMapsOf(edges) {
    const allEdges = Array.isArray(edges) ? edges : [];
    const wired = (e) => e && e.from != null && e.to != null;
    const es = allEdges.every(wired) ? allEdges : allEdges.filter(wired);
    const incomingByNode = new Map();
    const outgoingByNode = new Map();
    for (const e of es) {
      if (!incomingByNode.has(e.to)) incomingByNode.set(e.to, []);
      incomingByNode.get(e.to).push(e);
      if (!outgoingByNode.has(e.from)) outgoingByNode.set(e.from, []);
      outgoingByNode.get(e.from).push(e);
    }
    return { es, incomingByNode, outgoingByNode };
  }

  // The index of a pair of node and edge lists, kept with the node list: the
  // cards ask for every node's inherited text and previewed references after
  // each change, and one index (with its resolved values) serves them all.
  // It is made again when either list, any node object, its data or any edge
  // object differs from what it was made from; the edges' part of it is kept
  // with the edge list while its edges stay the same (a node moved or edited
  // leaves the wires as they were).
  // The check is one plain loop per list: no callback per element, and the
  // nodes and their data in the same pass. The cards pass { sameTurn: true }:
  // their lists come from the board store, which replaces them rather than
  // changing them in place, so a pair already compared in the current run of
  // the page's code (until its microtasks ran) is compared again only by
  // length; opening a 2,000-node board, each card's question walked both
  // whole lists again.
  const sharedIndexes = new WeakMap();
  const sharedEdgeMaps = new WeakMap();
  function indexFor(nodes, edges, sameTurn = false) {
    if (!Array.isArray(nodes) || !Array.isArray(edges)) return createTaskGraphIndex(nodes, edges);
    const hit = sharedIndexes.get(nodes);
    if (hit && hit.edges === edges) {
      const now = sameTurn ? currentTurn() : null;
      if (now && hit.checked === now && hit.nodeList.length === nodes.length && hit.edgeList.length === edges.length) return hit.index;
      if (sameNodes(hit, nodes) && sameList(hit.edgeList, edges)) {
        hit.checked = now || hit.checked;
        return hit.index;
      }
    }
    let maps = sharedEdgeMaps.get(edges);
    if (!maps || !sameList(maps.edgeList, edges)) {
      maps = { edgeList: edges.slice(), maps: edgeMapsOf(edges) };
      sharedEdgeMaps.set(edges, maps);
    }
    const index = createTaskGraphIndex(nodes, edges, maps.maps);
    sharedIndexes.set(nodes, { edges, nodeList: nodes.slice(), edgeList: maps.edgeList, data: nodes.map((n) => n && n.data), index, checked: sameTurn ? currentTurn() : null });
    return index;
  }
  function sameList(a, b) {
    const n = a.length;
    if (n !== b.length) return false;
    for (let i = 0; i < n; i++) if (a[i] !== b[i]) return false;
    return true;
  }
  // The same node objects in the same places, each with the data it had.
  function sameNodes(hit, nodes) {
    const list = hit.nodeList;
    const data = hit.data;
    const n = list.length;
    if (n !== nodes.length) return false;
    for (let i = 0; i < n; i++) {
      const x = nodes[i];
      if (x !== list[i] || (x && x.data !== data[i])) return false;
    }
    return true;
  }

  function orderedIncoming(id, index) {
    const list = (index.incomingByNode.get(id) || []).filter((e) => index.byId.has(e.from));
    return list.slice().sort((ea, eb) => {
      const a = index.byId.get(ea.from);
      const b = index.byId.get(eb.from);
      return a.type === 'ref' && b.type === 'ref' ? compareCanvasImageOrder(a, b) : compareCanvasTextOrder(a, b);
    });
  }

  function orderedUniqueRefNodes(nodes) {
    return sortByPosition(uniqById(Array.isArray(nodes) ? nodes : []));
  }

  function value(fields) {
    return { sourceNodeId: '', ownerNodeId: '', title: '', text: '', refNodes: [], diagnostics: emptyDiag(), ...fields };
  }

  // One pass over an index resolves each node once: with the edges that
  // close a loop carrying nothing, what a node yields does not depend on the
  // path that reached it, so its answer is kept per node (and per selected
  // source for a batch node) and the walk is linear in nodes plus edges.
  const passes = new WeakMap();
  function passOf(index) {
    let p = passes.get(index);
    if (!p) {
      p = { memo: new Map(), inLoop: loopEdgeTest(index.nodes, index.edges) };
      passes.set(index, p);
    }
    return p;
  }

  // The walk keeps its own stack of frames rather than recursing: a chain of
  // a thousand nodes would exhaust the page's call stack. Nodes the caller
  // names in options.stack count as already on the path: each gives one
  // empty value that names it in its cycles.
  function resolveNodeTaskValues(id, index, options = {}) {
    const pass = passOf(index);
    const given = Array.isArray(options.stack) ? options.stack : [];
    const onPath = new Set(given);
    const memo = given.length ? new Map() : pass.memo;
    const inLoop = pass.inLoop;
    // the answer known without walking further, else the frame to walk
    const start = (nid, selected) => {
      const node = index.byId.get(nid);
      if (!node || OFF(node)) return { values: NO_VALUES };
      if (onPath.has(nid)) return { values: [value({ diagnostics: { cycles: [nid], disabledSources: [] } })] };
      const key = nid + '\u0001' + (node.type === 'batch' && selected ? selected : '');
      const hit = memo.get(key);
      if (hit) return { values: hit };
      const all = neededEdges(node, orderedIncoming(nid, index), selected, index);
      const need = all.filter((e) => !inLoop(e));
      return { frame: { node, key, need, cut: need.length !== all.length, i: 0, got: [] } };
    };
    const first = start(id, options.selectedBatchSourceId);
    if (first.values) return first.values.slice();
    const frames = [first.frame];
    let result = NO_VALUES;
    while (frames.length) {
      const f = frames[frames.length - 1];
      if (f.i < f.need.length) {
        const e = f.need[f.i];
        const s = start(e.from, e.batchSrcId);
        if (s.frame) { frames.push(s.frame); continue; }
        f.got.push(s.values);
        f.i++;
        continue;
      }
      let out = resolveOne(f.node, f.got, index);
      if (f.cut) out = out.map((v) => withCycle(v, f.node.id));
      frames.pop();
      memo.set(f.key, out);
      const parent = frames[frames.length - 1];
      if (parent) {
        parent.got.push(out);
        parent.i++;
      } else {
        result = out;
      }
    }
    return result.slice();
  }

  // The incoming edges whose sources a node's values are made from, in order.
  function neededEdges(node, incoming, selected, index) {
    if (node.type === 'ref') return NO_VALUES;
    if (node.type !== 'batch') return incoming;
    return incoming.filter((e) => {
      const s = index.byId.get(e.from);
      return s && !OFF(s) && isBatchSrc(s, index.edges, index.nodes);
    }).filter((e) => !selected || e.from === selected);
  }

  // Values of one node from the value lists of its needed edges' sources, in
  // edge order; the same value reached along several paths (doubled links,
  // diamonds) counts once.
  function resolveOne(node, reached, index) {
    const id = node.id;
    const upstream = uniqueValues(reached);
    const own = nodeOwnText(node);
    const title = nodeTitle(node);

    if (node.type === 'ref') {
      return [value({ sourceNodeId: id, ownerNodeId: id, title: trimText(node.data && node.data.title), refNodes: [node] })];
    }

    if (TEXT_TYPES.includes(node.type)) {
      const collected = uniqById(upstream.flatMap((v) => v.refNodes));
      const withText = upstream.filter((v) => v.text);
      const diag = mergeDiag(upstream);
      const base = withText.length ? withText : [value({})];
      return base.map((v) => value({
        sourceNodeId: own ? id : (v.sourceNodeId || id),
        ownerNodeId: id,
        title: title || v.title,
        text: own || v.text,
        refNodes: uniqById(v.refNodes.concat(collected)),
        diagnostics: diag,
      }));
    }

    if (node.type === 'combine') {
      const posOf = (v) => index.byId.get(v.sourceNodeId) || index.byId.get(v.ownerNodeId) || { x: 0, y: 0, id: v.sourceNodeId };
      const sorted = upstream.slice().sort((a, b) => compareCanvasTextOrder(posOf(a), posOf(b)));
      const ownerOf = (v) => v.ownerNodeId || v.sourceNodeId;
      const groups = new Map();
      for (const v of sorted) {
        const k = ownerOf(v);
        if (!groups.has(k)) groups.set(k, []);
        groups.get(k).push(v);
      }
      const multi = [...groups.entries()].filter(([, vs]) => vs.length > 1);
      // The combine's text is the one it shows and pushes into its text
      // nodes: its combined text (kept up to date by the push), else its
      // inputs joined with its extra text the same way.
      const d = node.data || {};
      const shown = trimText(d.combined);
      const make = (inputs, sourceNodeId, useShown) => value({
        sourceNodeId, ownerNodeId: id, title,
        text: (useShown && shown) || combineJoin(d, inputs.map((v) => v.text).filter(Boolean)),
        refNodes: uniqById(inputs.flatMap((v) => v.refNodes)),
        diagnostics: mergeDiag(inputs),
      });
      if (multi.length === 1) {
        const [owner, vs] = multi[0];
        return vs.map((b, k) => make(sorted.filter((v) => ownerOf(v) !== owner || v === b), id + '#' + k, false));
      }
      return [make(sorted, id, true)];
    }

    // its values come from its batch sources only (neededEdges)
    if (node.type === 'batch') {
      return upstream.map((v) => ({ ...v, text: batchJoinedText(node.data || {}, v.text) }));
    }

    if (node.type === 'relay') {
      const refsOnly = upstream.filter((v) => !v.text);
      const extraRefs = uniqById(refsOnly.flatMap((v) => v.refNodes));
      const seen = new Set();
      const out = [];
      for (const v of upstream) {
        if (!v.text) continue;
        const k = v.sourceNodeId + '\u0000' + v.text;
        if (seen.has(k)) continue;
        seen.add(k);
        out.push({ ...v, refNodes: uniqById(v.refNodes.concat(extraRefs)) });
      }
      if (out.length) return out;
      if (extraRefs.length) return [value({ sourceNodeId: id, ownerNodeId: id, title, refNodes: extraRefs, diagnostics: mergeDiag(upstream) })];
      return [];
    }

    // gen, out, plugin and other nodes
    const images = ownImageNodes(node);
    const d = node.data || {};
    const styleRef = images.filter((n) => n.__imageIndex === undefined);
    const listImages = images.filter((n) => n.__imageIndex !== undefined);
    if (d.outKind === 'images' && listImages.length) {
      const text = own || (upstream.find((v) => v.text) || {}).text || '';
      const diag = mergeDiag(upstream);
      if (d.albumMode === 'batch') {
        const out = [];
        for (let k = 0; k * ALBUM_CHUNK < listImages.length; k++) {
          out.push(value({ sourceNodeId: id + '#b' + k, ownerNodeId: id, title, text, refNodes: listImages.slice(k * ALBUM_CHUNK, (k + 1) * ALBUM_CHUNK).concat(styleRef), diagnostics: diag }));
        }
        return out;
      }
      return listImages.map((img) => value({ sourceNodeId: id + '#' + img.__imageIndex, ownerNodeId: id, title, text, refNodes: [img].concat(styleRef), diagnostics: diag }));
    }
    if (upstream.length) {
      return upstream.map((v) => ({ ...v, ownerNodeId: id, refNodes: uniqById(v.refNodes.concat(images)) }));
    }
    return [value({ sourceNodeId: id, ownerNodeId: id, title, text: own, refNodes: images })];
  }

  function refArgsList(refNodes) {
    const out = [];
    for (const n of refNodes) {
      const a = refArgsOf(n.data || {}, n);
      if (Array.isArray(a)) out.push(...a.filter(Boolean)); else if (a) out.push(a);
    }
    return dedupeTaskRefs(out);
  }

  const refKey = (r) => (r ? (r.type || '') + ':' + (r.value != null && r.value !== '' ? (typeof r.value === 'string' ? r.value : JSON.stringify(r.value)) : 'name:' + (r.name || '')) : '');

  function buildGenerationTasksV2(gen, nodes, edges) {
    if (!gen) return [];
    const index = indexFor(nodes, edges);
    const incoming = (index.incomingByNode.get(gen.id) || []).filter((e) => index.byId.has(e.from))
      .sort((ea, eb) => byPosYX(index.byId.get(ea.from), index.byId.get(eb.from)));
    const directRefs = incoming.map((e) => index.byId.get(e.from)).filter((n) => n.type === 'ref' && !OFF(n));
    const tasks = [];
    for (const e of incoming) {
      const src = index.byId.get(e.from);
      if (!src || src.type === 'ref' || OFF(src)) continue;
      const vals = resolveNodeTaskValues(src.id, index, { selectedBatchSourceId: e.batchSrcId });
      vals.forEach((v, u) => {
        const refNodes = uniqById(v.refNodes.concat(directRefs)).sort(byXYId);
        const refs = refArgsList(refNodes);
        if (!v.text && !refs.length) return;
        let id;
        let dedupeBase;
        if (src.type === 'batch' && e.batchSrcId) {
          id = e.batchSrcId + '@' + src.id;
          dedupeBase = id;
        } else {
          const base = src.type === 'relay' ? (v.ownerNodeId || v.sourceNodeId || src.id) : src.id;
          if (src.type === 'relay') { id = base + '@' + src.id; dedupeBase = base; } else { id = vals.length > 1 ? base + '@' + u : base; dedupeBase = id; }
        }
        tasks.push({
          id, dedupeBase, sourceNodeId: v.sourceNodeId || src.id, edgeId: e.id,
          title: trimText(v.title) || nodeTitle(src), text: v.text, refs, diagnostics: v.diagnostics,
        });
      });
    }
    const seen = new Set();
    const merged = tasks.filter((t) => {
      const k = t.dedupeBase + '\u0000' + t.text + '\u0000' + t.refs.map(refKey).join('|');
      if (seen.has(k)) return false;
      seen.add(k);
      return true;
    });
    return wDedupeTaskIds(merged);
  }

  function inheritedTextOf(nodeId, nodes, edges, options = {}) {
    const index = indexFor(nodes, edges, !!(options && options.sameTurn));
    const inLoop = passOf(index).inLoop;
    const texts = [];
    for (const e of orderedIncoming(nodeId, index)) {
      const src = index.byId.get(e.from);
      if (!src || src.type === 'ref' || OFF(src) || inLoop(e)) continue;
      for (const v of resolveNodeTaskValues(src.id, index, { selectedBatchSourceId: e.batchSrcId })) {
        if (v.text && !texts.some((t) => t.text === v.text)) texts.push({ text: v.text, sourceNodeId: v.sourceNodeId || src.id });
      }
    }
    if (!texts.length) return { text: '', sourceNodeId: '', more: 0 };
    return { text: texts[0].text, sourceNodeId: texts[0].sourceNodeId, more: texts.length - 1 };
  }

  let lastKeyArgs = null;
  let lastKey = '';
  // A node object is never changed in place (the board store replaces the
  // node on every change), so its part of the key is kept with the object.
  const nodeKeyParts = new WeakMap();
  const nodeKeyPart = (n) => {
    if (!n || typeof n !== 'object') return '';
    let k = nodeKeyParts.get(n);
    if (k === undefined || k.data !== n.data || k.x !== n.x || k.y !== n.y || k.w !== n.w || k.h !== n.h) {
      k = { data: n.data, x: n.x, y: n.y, w: n.w, h: n.h, text: [n.id, n.type, n.x, n.y, n.w, n.h, JSON.stringify(n.data === undefined ? null : n.data)].join(':') };
      nodeKeyParts.set(n, k);
    }
    return k.text;
  };
  function graphCacheKey(nodes, edges) {
    if (lastKeyArgs && lastKeyArgs[0] === nodes && lastKeyArgs[1] === edges) return lastKey;
    const ns = (Array.isArray(nodes) ? nodes : []).map(nodeKeyPart).join('|');
    const es = (Array.isArray(edges) ? edges : []).map((e) => (e ? [e.id, e.from, e.to, e.batchSrcId].join(':') : '')).join('|');
    lastKey = ns + '::' + es;
    lastKeyArgs = [nodes, edges];
    return lastKey;
  }

  // An edge along a loop gives nothing, the edge into the combine included.
  function combineSourcePairs(source, edge, edges, nodes, seen = new Set()) {
    if (!source || OFF(source) || source.type === 'ref') return [];
    const es = Array.isArray(edges) ? edges : [];
    const inLoop = loopEdgeTest(nodes, es);
    if (edge && inLoop(edge)) return [];
    const idx = nodesById(nodes);
    if (source.type === 'relay') {
      if (seen.has(source.id)) return [];
      seen.add(source.id);
      return edgesIntoNode(es, source.id).flatMap((e) => combineSourcePairs(idx.get(e.from), e, es, nodes, seen));
    }
    if (source.type === 'batch') {
      const srcs = edgesIntoNode(es, source.id).filter((e) => !inLoop(e)).map((e) => idx.get(e.from))
        .filter((s) => s && !OFF(s) && isBatchSrc(s, es, nodes)).sort(byPosYX);
      const chosen = (edge && edge.batchSrcId ? srcs.find((s) => s.id === edge.batchSrcId) : null) || (edge && edge.batchSrcId ? null : srcs[0]);
      if (!chosen) return [];
      const t = batchJoinedText(source.data || {}, batchSrcText(chosen, es, nodes));
      return t ? [{ n: chosen, text: t }] : [];
    }
    const t = batchSrcText(source, es, nodes);
    return t ? [{ n: source, text: t }] : [];
  }

  function createGenerationSnapshot(job, genData = {}, boardId = '', genNodeId = '') {
    const t = (job && job.t) || {};
    const refs = ((job && job.refsArr) || []).filter((r) => r && (r.value || r.name));
    return {
      version: 1,
      createdAt: Date.now(),
      source: { workspaceId: boardId || '', genNodeId: genNodeId || '', taskId: t.id || '', batchSrcId: '' },
      params: {
        prompt: t.text || '', model: genData.model || '', providerId: genData.provider || '', keyGroupId: genData.keyGroup || '',
        size: standardSizeOf(genData), variants: (job && job.tv) || 1, variantIndex: (job && job.i) || 0, requestCount: 1,
        endpoint: '/images/generations', responseFormat: 'url', mode: 'generations',
      },
      references: refs.map((r) => ({ type: r.type || 'local', name: r.name || '', value: r.value == null ? '' : r.value })),
    };
  }

  function refsOfNode(node, index, seen) {
    if (!node || OFF(node) || seen.has(node.id)) return [];
    seen.add(node.id);
    const inLoop = passOf(index).inLoop;
    const into = (id) => (index.incomingByNode.get(id) || []).filter((e) => !inLoop(e));
    const inc = into(node.id).map((e) => ({ e, s: index.byId.get(e.from) })).filter((p) => p.s && !OFF(p.s));
    const direct = sortByPosition(inc.filter((p) => p.s.type === 'ref').map((p) => p.s));
    const nonRef = inc.filter((p) => p.s.type !== 'ref');
    const sub = (s) => refsOfNode(s, index, seen);
    let out;
    switch (node.type) {
      case 'relay': {
        const srcs = inc.map((p) => p.s).sort(compareCanvasImageOrder);
        out = sortByPosition(uniqById(srcs.flatMap((s) => (s.type === 'ref' ? [s] : sub(s)))));
        return out;
      }
      case 'ref':
        return direct;
      case 'prompt':
        out = direct.concat(nonRef.flatMap((p) => sub(p.s)));
        break;
      case 'textout': {
        const llm = nonRef.find((p) => p.s.type === 'llm');
        const batch = nonRef.find((p) => p.s.type === 'batch');
        const combine = nonRef.find((p) => p.s.type === 'combine');
        if (llm) {
          const prompt = into(llm.s.id).map((e) => index.byId.get(e.from)).find((s) => s && !OFF(s) && s.type === 'prompt');
          if (prompt) return uniqById(sub(prompt));
          out = direct;
        } else if (batch) {
          const bsrcs = into(batch.s.id).map((e) => index.byId.get(e.from))
            .filter((s) => s && !OFF(s) && isBatchSrc(s, index.edges, index.nodes)).sort(byPosYX);
          const chosen = (batch.e.batchSrcId ? bsrcs.find((s) => s.id === batch.e.batchSrcId) : null) || bsrcs[0];
          out = chosen ? sub(chosen).concat(direct) : direct;
        } else if (combine) {
          out = sub(combine.s).concat(direct);
        } else {
          out = direct.concat(nonRef.filter((p) => !['llm', 'batch', 'combine'].includes(p.s.type)).flatMap((p) => sub(p.s)));
        }
        break;
      }
      case 'batch':
        out = direct.concat(nonRef.filter((p) => isBatchSrc(p.s, index.edges, index.nodes)).flatMap((p) => sub(p.s)));
        break;
      case 'combine':
        out = direct.concat(nonRef.filter((p) => p.s.type === 'batch' || isBatchSrc(p.s, index.edges, index.nodes)).flatMap((p) => sub(p.s)));
        break;
      default:
        out = direct.concat(ownImageNodes(node));
    }
    return uniqById(out);
  }

  // The reference nodes a card previews: those of the node's resolved values.
  function previewRefNodes(node, nodes, edges, options = {}) {
    if (!node) return [];
    const vals = resolveNodeTaskValues(node.id, indexFor(nodes, edges, !!(options && options.sameTurn)), {});
    return orderedUniqueRefNodes(vals.flatMap((v) => v.refNodes));
  }

  function nodeRefsOf(node, edges, nodes) {
    return refsOfNode(node, indexFor(nodes, edges), new Set());
  }

  return {
    orderedUniqueRefNodes, createTaskGraphIndex, resolveNodeTaskValues, inheritedTextOf, buildGenerationTasksV2,
    graphCacheKey, combineSourcePairs, createGenerationSnapshot, nodeRefsOf, previewRefNodes,
  };
}

export function resumeVariantPlan({ targets, resultArr, doneVariants, variantsOfTask } = {}) {
  const done = new Map();
  const add = (id, vi) => {
    if (!done.has(id)) done.set(id, new Set());
    done.get(id).add(Number(vi));
  };
  for (const e of Array.isArray(resultArr) ? resultArr : []) {
    if (!e || e.promptId == null) continue;
    if (Array.isArray(e.items) && e.items.some((it) => it && it.ok)) add(String(e.promptId), e.vi || 0);
  }
  const dv = doneVariants instanceof Map ? Object.fromEntries(doneVariants) : (doneVariants || {});
  for (const id of Object.keys(dv)) for (const vi of dv[id] || []) add(id, vi);
  const kept = [];
  const missing = new Map();
  for (const t of Array.isArray(targets) ? targets : []) {
    if (!t) continue;
    const id = String(t.id != null ? t.id : t);
    const n = Math.max(0, Math.floor(Number(typeof variantsOfTask === 'function' ? variantsOfTask(t) : variantsOfTask) || 0));
    const d = done.get(id) || new Set();
    const miss = new Set();
    for (let i = 0; i < n; i++) if (!d.has(i)) miss.add(i);
    if (miss.size) { kept.push(t); missing.set(id, miss); }
  }
  return { kept, missing };
}

// --- default bindings the main application uses ---

export function sortByPosition(nodes) { return (Array.isArray(nodes) ? nodes : []).slice().sort(byXYId); }
export const compareCanvasImageOrder = byXYId;

export function dedupeTaskRefs(refs) {
  const seen = new Set();
  const out = [];
  for (const r of Array.isArray(refs) ? refs : []) {
    if (!r) continue;
    const k = r.id != null && r.id !== '' ? 'i:' + r.id
      : (r.value != null && r.value !== '' ? 'v:' + (typeof r.value === 'string' ? r.value : JSON.stringify(r.value))
        : (r.name ? 'n:' + r.name : ''));
    if (!k || seen.has(k)) continue;
    seen.add(k);
    out.push(r);
  }
  return out;
}

export function wDedupeTaskIds(tasks) {
  const used = new Set();
  const counts = new Map();
  const list = Array.isArray(tasks) ? tasks : [];
  for (const t of list) used.add(t.id);
  const seen = new Set();
  return list.map((t) => {
    if (!seen.has(t.id)) { seen.add(t.id); return t; }
    let k = counts.get(t.id) || 0;
    let id;
    do { k++; id = t.id + '#dup' + k; } while (used.has(id) || seen.has(id));
    counts.set(t.id, k);
    seen.add(id);
    used.add(id);
    try { console.warn('[qlm] 任务 id 冲突：', t.id, id); } catch { /* ignore */ }
    return { ...t, id };
  });
}

export function refArgsOf(data) {
  const d = data || {};
  if (d.localName) return { type: 'local', name: d.localName };
  if (d.data) return { type: 'data', value: d.data, name: d.name || 'ref.png' };
  if (typeof d.url === 'string' && d.url.trim()) return { type: 'url', value: d.url.trim(), name: d.name };
  if (d.url && typeof d.url === 'object') return { type: 'data', value: d.url, name: d.name };
  return null;
}

function defaultStandardSizeOf(data) {
  const S = globalThis.QLMGenerationSizes;
  if (S && typeof S.standardSizeOf === 'function') return S.standardSizeOf(data);
  const d = data || {};
  return d.custom && d.customSize ? d.customSize : (d.size || '1024x1024');
}

function canvasText(name) {
  return (...args) => {
    const T = globalThis.QLMCanvasText;
    if (!T || typeof T[name] !== 'function') throw new Error('[qlm][task-graph] 模块未就绪: ' + name);
    return T[name](...args);
  };
}

// bind(overrides) → the main application's task-graph functions.
export function bind(overrides = {}) {
  let graph = null;
  let failure = null;
  try {
    graph = create({
      sortByPosition, compareCanvasImageOrder, dedupeTaskRefs, wDedupeTaskIds, refArgsOf,
      standardSizeOf: defaultStandardSizeOf,
      compareCanvasTextOrder: canvasText('compareCanvasTextOrder'),
      isBatchSrc: canvasText('isBatchSrc'),
      batchJoinedText: canvasText('batchJoinedText'),
      batchSrcText: canvasText('batchSrcText'),
      loopEdgeTest: canvasText('loopEdgeTest'),
      ...overrides,
    });
  } catch (e) {
    failure = e;
    try { console.error('[qlm][task-graph] 初始化失败:', e && e.message); } catch { /* ignore */ }
  }
  const use = (name) => (...args) => {
    if (!graph) throw new Error('[qlm][task-graph] 模块未就绪: ' + name);
    return graph[name](...args);
  };

  const cache = new WeakMap();
  let last = null;
  // An entry's graph key (every node's data as text: a walk over the whole
  // board) is made when an entry of the same gen node with another edge list
  // is compared, or once the page is idle: the cards of a board just opened
  // need none to show their tasks.
  const keyOf = (nodes, x) => {
    if (x.graphKey === null) x.graphKey = graph.graphCacheKey(nodes, x.edges);
    return x.graphKey;
  };
  let unkeyed = [];
  const later = typeof requestIdleCallback === 'function' ? (fn) => requestIdleCallback(fn, { timeout: 2000 }) : (fn) => setTimeout(fn, 200);
  function keyWhenIdle(nodes, x) {
    unkeyed.push([nodes, x]);
    if (unkeyed.length > 1) return;
    later(() => {
      const list = unkeyed;
      unkeyed = [];
      for (const [ns, e] of list) { try { keyOf(ns, e); } catch { /* made when compared */ } }
    });
  }
  function cachedGenerationTasks(gen, nodes, edges) {
    if (!graph) throw new Error('[qlm][task-graph] 模块未就绪: cachedGenerationTasks');
    const genId = gen && gen.id;
    if (last && last.nodes === nodes && last.edges === edges && last.genId === genId) return last.tasks;
    // entries of the node list by gen id and graph key; the same edge list
    // is the same graph (lists are never changed in place), else the long
    // key texts are compared as a whole rather than hashed into a map key
    let m = nodes && typeof nodes === 'object' ? cache.get(nodes) : null;
    if (!m && nodes && typeof nodes === 'object') { m = []; cache.set(nodes, m); }
    const same = m ? m.filter((x) => x.genId === genId) : [];
    let hit = same.find((x) => x.edges === edges) || null;
    if (!hit && same.length) {
      const graphKey = graph.graphCacheKey(nodes, edges);
      hit = same.find((x) => keyOf(nodes, x) === graphKey) || null;
    }
    let tasks = hit ? hit.tasks : undefined;
    if (!tasks) {
      tasks = graph.buildGenerationTasksV2(gen, nodes, edges);
      if (m) {
        const x = { genId, edges, graphKey: null, tasks };
        m.push(x);
        while (m.length > 8) m.shift();
        keyWhenIdle(nodes, x);
      }
    }
    last = { nodes, edges, genId, tasks };
    return tasks;
  }

  function createGenerationJobs(tasks, genData = {}) {
    const jobs = [];
    const tv = genData.taskVariants || {};
    for (const t of Array.isArray(tasks) ? tasks : []) {
      if (!t || (!t.text && !(t.refs && t.refs.length))) continue;
      const raw = tv[t.id] != null ? tv[t.id] : (genData.variants != null ? genData.variants : 1);
      const n = Math.min(10, Math.max(1, Math.floor(Number(raw)) || 1));
      const refsArr = (t.refs || []).filter((r) => r && (r.value || (r.type === 'local' && r.name)));
      for (let i = 0; i < n; i++) jobs.push({ t, i, tv: n, refsArr, mode: 'generations' });
    }
    return jobs;
  }

  function nodeInheritOf(node, nodes, edges, options) {
    const inh = node ? use('inheritedTextOf')(node.id, nodes, edges, options) : { text: '', sourceNodeId: '', more: 0 };
    const hasUpstream = !!(inh.text || inh.sourceNodeId);
    if (nodeOwnText(node)) return { text: '', own: true, sourceNodeId: inh.sourceNodeId, more: inh.more, hasUpstream };
    return { text: inh.text, own: false, sourceNodeId: inh.sourceNodeId, more: inh.more, hasUpstream };
  }

  function nodePreviewRefsV2(node, nodes, edges, options) {
    if (!graph || !node) return [];
    return graph.previewRefNodes(node, nodes, edges, options);
  }

  return {
    ready: !!graph, failure,
    orderedUniqueRefNodes: use('orderedUniqueRefNodes'),
    createTaskGraphIndex: use('createTaskGraphIndex'),
    resolveNodeTaskValues: use('resolveNodeTaskValues'),
    inheritedTextOf: use('inheritedTextOf'),
    buildGenerationTasks: use('buildGenerationTasksV2'),
    buildGenerationTasksV2: use('buildGenerationTasksV2'),
    graphCacheKey: use('graphCacheKey'),
    combineSourcePairs: use('combineSourcePairs'),
    createGenerationSnapshot: use('createGenerationSnapshot'),
    nodeRefsOf: use('nodeRefsOf'),
    cachedGenerationTasks, createGenerationJobs, nodeInheritOf, nodePreviewRefsV2, resumeVariantPlan,
    dedupeTaskRefs, wDedupeTaskIds, refArgsOf, sortByPosition, compareCanvasImageOrder,
  };
}

const QLMWTaskGraph = { create, resumeVariantPlan };
globalThis.QLMWTaskGraph = QLMWTaskGraph;
// The page's bindings, made on first use so the text-flow module may load later.
let appBindings = null;
const QLMTaskGraphApp = new Proxy({ bind }, {
  get(target, prop) {
    if (prop === 'bind') return bind;
    if (!appBindings) appBindings = bind();
    return appBindings[prop];
  },
});
globalThis.QLMTaskGraphApp = QLMTaskGraphApp;
