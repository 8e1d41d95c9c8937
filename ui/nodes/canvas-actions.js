// Whole-graph edits on plain lists: removing nodes with their edges and group
// memberships, and duplicating a selection with fresh ids.

function toSet(ids) {
  if (ids instanceof Set) return ids;
  return new Set(Array.isArray(ids) ? ids : []);
}

function removeNodes(nodes, edges, groups, ids) {
  const gone = toSet(ids);
  const list = (v) => (Array.isArray(v) ? v : []);
  return {
    nodes: list(nodes).filter((n) => n && !gone.has(n.id)),
    edges: list(edges).filter((e) => e && !gone.has(e.from) && !gone.has(e.to)),
    groups: list(groups)
      .map((g) => (g && Array.isArray(g.memberIds) && g.memberIds.some((m) => gone.has(m))
        ? { ...g, memberIds: g.memberIds.filter((m) => !gone.has(m)) }
        : g))
      .filter((g) => g && Array.isArray(g.memberIds) && g.memberIds.length >= 2),
  };
}

function fallbackUid(prefix) {
  return prefix + Date.now() + '_' + Math.random().toString(36).slice(2, 10);
}

// Copies the selected nodes (board order) moved by offset, the edges between
// them and the groups among them. Every copy gets a new id — groups too, so the
// copy and its original never share a group id — and an edge that carries a
// batch source is bound to the copy of that source, as pasting a copied graph
// does. With the source outside the selection the copied edge carries none,
// so two edges of a batch node into one node may copy to the same edge: a
// copy that repeats (from, to, batch source) of one already made is dropped.
function duplicateGraph(nodes, edges, groups, ids, offset, uid, options) {
  const pick = toSet(ids);
  const make = typeof uid === 'function' ? uid : fallbackUid;
  const dx = Number(offset && offset.x) || 0;
  const dy = Number(offset && offset.y) || 0;
  const dropResult = !!(options && options.dropResult);
  const idMap = {};
  const outNodes = [];
  for (const n of Array.isArray(nodes) ? nodes : []) {
    if (!n || !pick.has(n.id)) continue;
    const id = make('n');
    idMap[n.id] = id;
    const data = { ...(n.data || {}) };
    if (dropResult && data.result) data.result = null;
    outNodes.push({ ...n, id, x: (Number(n.x) || 0) + dx, y: (Number(n.y) || 0) + dy, data });
  }
  if (!outNodes.length) return { nodes: [], edges: [], groups: [], idMap: {} };
  const has = (id) => Object.prototype.hasOwnProperty.call(idMap, id);
  const outEdges = [];
  const seen = new Set();
  for (const e of Array.isArray(edges) ? edges : []) {
    if (!e || !has(e.from) || !has(e.to)) continue;
    const src = e.batchSrcId != null && e.batchSrcId !== '' && has(e.batchSrcId) ? idMap[e.batchSrcId] : '';
    const key = JSON.stringify([idMap[e.from], idMap[e.to], src]);
    if (seen.has(key)) continue;
    seen.add(key);
    const copy = { id: make('e'), from: idMap[e.from], to: idMap[e.to] };
    if (src) copy.batchSrcId = src;
    outEdges.push(copy);
  }
  const outGroups = [];
  for (const g of Array.isArray(groups) ? groups : []) {
    if (!g || !Array.isArray(g.memberIds)) continue;
    const members = g.memberIds.filter(has).map((m) => idMap[m]);
    if (members.length < 2) continue;
    const copy = { ...g, id: make('g'), memberIds: members };
    if (g.pad && typeof g.pad === 'object') copy.pad = { ...g.pad };
    outGroups.push(copy);
  }
  return { nodes: outNodes, edges: outEdges, groups: outGroups, idMap };
}

const CanvasActions = { removeNodes, duplicateGraph };

export { removeNodes, duplicateGraph };
globalThis.CanvasActions = CanvasActions;
globalThis.QLMCanvasActions = CanvasActions;
