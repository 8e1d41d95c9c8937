// Small graph operations the main screen runs before committing a change,
// the selection record for the node clipboard, and the frame batcher that
// turns a burst of pointer moves into one layout per frame.

function toSet(ids) {
  if (ids instanceof Set) return ids;
  return new Set(Array.isArray(ids) ? ids : []);
}

function list(v) {
  return Array.isArray(v) ? v : [];
}

function deleteNodesOf(nodes, edges, groups, ids) {
  const gone = toSet(ids);
  const keptEdges = list(edges).filter((e) => e && !gone.has(e.from) && !gone.has(e.to));
  const fed = new Set();
  for (const e of keptEdges) fed.add(e.to);
  const keptNodes = [];
  for (const n of list(nodes)) {
    if (!n || gone.has(n.id)) continue;
    // A text node keeps text pushed from upstream; with nothing feeding it
    // any more that text would be stale.
    if (n.type === 'textout' && !fed.has(n.id) && n.data && n.data.text) {
      keptNodes.push({ ...n, data: { ...n.data, text: '' } });
    } else {
      keptNodes.push(n);
    }
  }
  const keptGroups = list(groups)
    .map((g) => (g && Array.isArray(g.memberIds) && g.memberIds.some((m) => gone.has(m))
      ? { ...g, memberIds: g.memberIds.filter((m) => !gone.has(m)) }
      : g))
    .filter((g) => g && Array.isArray(g.memberIds) && g.memberIds.length >= 2);
  return { nodes: keptNodes, edges: keptEdges, groups: keptGroups };
}

function connectedGroupIds(edges, groups, nodeId) {
  const out = [];
  const seen = new Set();
  const gs = list(groups);
  for (const e of list(edges)) {
    if (!e) continue;
    let other = null;
    if (e.from === nodeId) other = e.to;
    else if (e.to === nodeId) other = e.from;
    if (other == null) continue;
    for (const g of gs) {
      if (!g || seen.has(g.id) || !Array.isArray(g.memberIds)) continue;
      if (g.memberIds.includes(other)) { seen.add(g.id); out.push(g.id); }
    }
  }
  return out;
}

function addMemberToGroup(groups, groupId, nodeId) {
  return list(groups).map((g) => {
    if (!g || g.id !== groupId) return g;
    const members = Array.isArray(g.memberIds) ? g.memberIds : [];
    if (members.includes(nodeId)) return g;
    return { ...g, memberIds: members.concat([nodeId]) };
  });
}

function createRafBatcher() {
  let frame = null;
  let pending = null;
  const raf = (fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 16));
  const caf = (id) => (typeof cancelAnimationFrame === 'function' ? cancelAnimationFrame(id) : clearTimeout(id));
  function schedule(fn) {
    pending = fn;
    if (frame != null) return;
    frame = raf(() => {
      frame = null;
      const run = pending;
      pending = null;
      if (typeof run === 'function') run();
    });
  }
  schedule.cancel = () => {
    if (frame != null) caf(frame);
    frame = null;
    pending = null;
  };
  return schedule;
}

function create(deps = {}) {
  // Large inline images of a copy become cache references (their cache
  // writes started now), so a stored clipboard record stays small.
  const C = globalThis.QLMImageConvert;
  const strip = deps && typeof deps.stripBigValueSync === 'function' ? deps.stripBigValueSync
    : (C && typeof C.stripBigValueSync === 'function' ? C.stripBigValueSync : null);

  function copyData(node) {
    const data = node.data && typeof node.data === 'object' ? node.data : {};
    const out = {};
    for (const k of Object.keys(data)) {
      let v = data[k];
      if (strip) {
        try { v = strip(v, node.id, k, true); } catch { v = data[k]; }
      }
      out[k] = v;
    }
    return out;
  }

  // The in-application clipboard record of a selection: nodes relative to the
  // selection's top-left, the edges inside it, the groups touching it.
  function clipboardOf(nodes, edges, groups, ids) {
    const pick = toSet(ids);
    const chosen = list(nodes).filter((n) => n && pick.has(n.id));
    if (!chosen.length) return null;
    let minX = Infinity; let minY = Infinity;
    for (const n of chosen) {
      minX = Math.min(minX, Number(n.x) || 0);
      minY = Math.min(minY, Number(n.y) || 0);
    }
    const inSel = new Set(chosen.map((n) => n.id));
    return {
      app: 'orvelle',
      type: 'qlm-clipboard',
      at: Date.now(),
      nodes: chosen.map((n) => ({ ...n, x: (Number(n.x) || 0) - minX, y: (Number(n.y) || 0) - minY, data: copyData(n) })),
      edges: list(edges).filter((e) => e && inSel.has(e.from) && inSel.has(e.to)).map((e) => ({ ...e })),
      groups: list(groups)
        .filter((g) => g && Array.isArray(g.memberIds) && g.memberIds.some((m) => inSel.has(m)))
        .map((g) => ({ ...g, memberIds: g.memberIds.filter((m) => inSel.has(m)) })),
    };
  }

  return { deleteNodesOf, clipboardOf };
}

const QLMCanvasOps = { create, deleteNodesOf, connectedGroupIds, addMemberToGroup, createRafBatcher };

export { create, deleteNodesOf, connectedGroupIds, addMemberToGroup, createRafBatcher };
globalThis.QLMCanvasOps = QLMCanvasOps;
