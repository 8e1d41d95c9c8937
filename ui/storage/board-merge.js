// Three-way merge of boards: what a page read (the base), what it holds now
// (mine) and what another page stored meanwhile (theirs). Every change the
// other page made that this page did not make is laid over this page's
// board, so edits of both pages survive a write of either.
//
// The parts compared: the board's name, category, starred and deleted flags
// (lastUsed takes the later time); each node by id, field by field (its type,
// its position, its size, any other member, and every member of its data on
// its own); each edge by id as a whole; each group by id (its name, its pad,
// any other member, and its members as a set).
//
// Where both pages changed the same field, mine stays: this page's write (or
// its unsaved edit) is the later one. Two result histories changed on both
// sides are joined, so no paid image is dropped. A node, edge or group that
// one page deleted and the other changed stays, with the change: an edit is
// never thrown away by a deletion made elsewhere. After the merge, edges whose
// nodes are gone are dropped, and group members are only nodes that exist.
//
// diffBoard(base, theirs) is computed once and can be laid over many boards
// (the live board, its undo snapshots, a waiting save) with applyPatch.
//
// Global: QLMBoardMerge {sameValue, sameBoard, diffBoard, applyPatch,
// mergeBoard}. Reads: QLMGenerationResults (mergeEntries) at call time.

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);
const BOARD_FIELDS = ['name', 'category', 'starred', 'deleted'];
const NODE_OWN = new Set(['id', 'data', 'type', 'x', 'y', 'w', 'h']);
const GROUP_OWN = new Set(['id', 'memberIds']);

// Equal as stored JSON: members holding undefined count as absent.
export function sameValue(a, b) {
  if (a === b) return true;
  if (typeof a !== typeof b) return false;
  if (typeof a === 'number') return Number.isNaN(a) && Number.isNaN(b);
  if (!a || !b || typeof a !== 'object') return false;
  const aa = Array.isArray(a);
  if (aa !== Array.isArray(b)) return false;
  if (aa) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameValue(a[i], b[i])) return false;
    return true;
  }
  let n = 0;
  for (const k in a) {
    if (a[k] === undefined) continue;
    n += 1;
    if (!sameValue(a[k], b[k])) return false;
  }
  let m = 0;
  for (const k in b) if (b[k] !== undefined) m += 1;
  return n === m;
}

// ------------------------------------------------------------------ fields

// A node's fields as (key, value) pairs: "type", "@pos" (x and y together),
// "@size" (w and h together), "." + any other member, "data." + a data member.
function nodeGet(n, key) {
  if (!isObj(n)) return undefined;
  if (key === 'type') return n.type;
  if (key === '@pos') return [n.x, n.y];
  if (key === '@size') return n.w === undefined && n.h === undefined ? undefined : [n.w, n.h];
  if (key.startsWith('data.')) return isObj(n.data) ? n.data[key.slice(5)] : undefined;
  return n[key.slice(1)];
}

function nodeKeys(n) {
  const keys = ['type', '@pos', '@size'];
  if (!isObj(n)) return keys;
  for (const k in n) if (!NODE_OWN.has(k)) keys.push('.' + k);
  if (isObj(n.data)) for (const k in n.data) keys.push('data.' + k);
  return keys;
}

function nodeSet(out, key, value) {
  if (key === 'type') out.type = value;
  else if (key === '@pos') { out.x = value ? value[0] : undefined; out.y = value ? value[1] : undefined; }
  else if (key === '@size') {
    if (value === undefined) { delete out.w; delete out.h; } else {
      if (value[0] === undefined) delete out.w; else out.w = value[0];
      if (value[1] === undefined) delete out.h; else out.h = value[1];
    }
  } else if (key.startsWith('data.')) {
    const k = key.slice(5);
    out.data = isObj(out.data) ? { ...out.data } : {};
    if (value === undefined) delete out.data[k]; else out.data[k] = value;
  } else {
    const k = key.slice(1);
    if (value === undefined) delete out[k]; else out[k] = value;
  }
}

function groupGet(g, key) { return isObj(g) ? g[key] : undefined; }
function groupKeys(g) {
  const keys = [];
  if (isObj(g)) for (const k in g) if (!GROUP_OWN.has(k)) keys.push(k);
  return keys;
}

// The keys whose values differ between two records.
function changedKeys(a, b, keysOf, get) {
  const keys = new Set([...keysOf(a), ...keysOf(b)]);
  const out = [];
  for (const k of keys) if (!sameValue(get(a, k), get(b, k))) out.push(k);
  return out;
}

function joinResults(mine, theirs) {
  const R = globalThis.QLMGenerationResults;
  if (R && typeof R.mergeEntries === 'function') {
    try { return R.mergeEntries(arr(mine), arr(theirs)); } catch { /* mine below */ }
  }
  return mine;
}

// ------------------------------------------------------------------ diff

function byId(list) {
  const m = new Map();
  for (const x of arr(list)) if (isObj(x) && x.id != null && !m.has(x.id)) m.set(x.id, x);
  return m;
}

// What `theirs` changed against `base`, per record id: {kind: "add", rec}
// (not in base), {kind: "del", base} (gone), {kind: "edit", base, rec, keys}.
function diffRecords(baseList, theirList, keysDiff) {
  const b = byId(baseList);
  const t = byId(theirList);
  const out = new Map();
  for (const [id, rec] of t) {
    const old = b.get(id);
    if (!old) out.set(id, { kind: 'add', rec });
    else if (old !== rec && !sameValue(old, rec)) out.set(id, { kind: 'edit', base: old, rec, keys: keysDiff ? keysDiff(old, rec) : null });
  }
  for (const [id, old] of b) if (!t.has(id)) out.set(id, { kind: 'del', base: old });
  return out;
}

// diffBoard(base, theirs) → a patch: {empty, fields, lastUsed, nodes, edges,
// groups, theirs}. A missing base counts as an empty board (everything of
// theirs is added, nothing deleted).
export function diffBoard(base, theirs) {
  const b = isObj(base) ? base : { nodes: [], edges: [], groups: [] };
  const t = isObj(theirs) ? theirs : { nodes: [], edges: [], groups: [] };
  const fields = isObj(base) ? BOARD_FIELDS.filter((f) => !sameValue(b[f], t[f])) : [];
  const nodes = diffRecords(b.nodes, t.nodes, (x, y) => changedKeys(x, y, nodeKeys, nodeGet));
  const edges = diffRecords(b.edges, t.edges, null);
  const groups = diffRecords(b.groups, t.groups, (x, y) => changedKeys(x, y, groupKeys, groupGet));
  return {
    empty: !fields.length && !nodes.size && !edges.size && !groups.size,
    fields, lastUsed: typeof t.lastUsed === 'number' ? t.lastUsed : 0,
    nodes, edges, groups, theirs: t,
  };
}

// ------------------------------------------------------------------ apply

// Lays the changed keys of theirs over one record of mine; answers the same
// record when nothing of theirs was taken.
function mergeRecord(mine, base, rec, keys, get, set, stats, special) {
  let out = null;
  for (const k of keys) {
    const mv = get(mine, k);
    const bv = get(base, k);
    const tv = get(rec, k);
    if (sameValue(mv, tv)) continue;
    let next;
    if (sameValue(mv, bv)) next = tv;
    else if (special && special[k]) {
      next = special[k](mv, tv);
      if (sameValue(next, mv)) continue;
    } else { stats.conflicts += 1; continue; }
    if (!out) out = { ...mine };
    set(out, k, next);
  }
  return out || mine;
}

function groupSet(out, k, v) { if (v === undefined) delete out[k]; else out[k] = v; }

const NODE_SPECIAL = { 'data.result': joinResults };

// The members of a group: mine, plus those theirs added, less those theirs removed.
function mergeMembers(mine, base, theirs) {
  const b = new Set(arr(base));
  const t = new Set(arr(theirs));
  const out = arr(mine).filter((id) => !(b.has(id) && !t.has(id)));
  const have = new Set(out);
  for (const id of arr(theirs)) if (!b.has(id) && !have.has(id)) { out.push(id); have.add(id); }
  return out;
}

function applyRecords(mineList, patch, merge, stats) {
  const out = [];
  const seen = new Set();
  for (const m of arr(mineList)) {
    if (!isObj(m)) { out.push(m); continue; }
    seen.add(m.id);
    const p = patch.get(m.id);
    if (!p) { out.push(m); continue; }
    if (p.kind === 'del') {
      // deleted there: gone here too, unless changed here
      if (sameValue(m, p.base)) { stats.changed = true; continue; }
      out.push(m);
      stats.conflicts += 1;
      continue;
    }
    const next = merge(m, p.kind === 'edit' ? p.base : null, p.rec, p);
    if (next !== m) stats.changed = true;
    out.push(next);
  }
  // added there, or changed there while deleted here (the change wins)
  for (const [id, p] of patch) {
    if (seen.has(id) || p.kind === 'del') continue;
    out.push(p.rec);
    stats.changed = true;
  }
  return out;
}

// applyPatch(mine, base, patch) → {board, changed, conflicts}: mine with
// every change of the patch that mine did not make itself.
export function applyPatch(mine, base, patch) {
  const m = isObj(mine) ? mine : { nodes: [], edges: [], groups: [] };
  const stats = { changed: false, conflicts: 0 };
  if (!patch || patch.empty) return { board: m, changed: false, conflicts: 0 };
  const b = isObj(base) ? base : {};

  const nodes = patch.nodes.size ? applyRecords(m.nodes, patch.nodes, (x, old, rec, p) => {
    const keys = p.kind === 'edit' ? p.keys : nodeKeys(rec);
    return mergeRecord(x, old || {}, rec, keys, nodeGet, nodeSet, stats, NODE_SPECIAL);
  }, stats) : arr(m.nodes);

  let edges = patch.edges.size ? applyRecords(m.edges, patch.edges, (x, old, rec) => {
    if (old && sameValue(x, old)) return rec;
    if (!sameValue(x, rec)) stats.conflicts += 1;
    return x;
  }, stats) : arr(m.edges);

  let groups = patch.groups.size ? applyRecords(m.groups, patch.groups, (x, old, rec, p) => {
    const keys = p.kind === 'edit' ? p.keys : groupKeys(rec);
    let next = mergeRecord(x, old || {}, rec, keys, groupGet, groupSet, stats, null);
    const members = mergeMembers(x.memberIds, old ? old.memberIds : [], rec.memberIds);
    if (!sameValue(members, arr(x.memberIds))) next = { ...next, memberIds: members };
    return next;
  }, stats) : arr(m.groups);

  // Nothing points at a node that is gone.
  if (stats.changed) {
    const ids = new Set(nodes.filter(isObj).map((n) => n.id));
    const pairs = new Set();
    edges = edges.filter((e) => {
      if (!isObj(e)) return true;
      if (!ids.has(e.from) || !ids.has(e.to)) return false;
      // one wire between two ports, even when both pages drew it
      const key = e.from + '>' + e.to + '@' + (e.batchSrcId == null ? '' : e.batchSrcId);
      if (pairs.has(key)) return false;
      pairs.add(key);
      return true;
    });
    groups = groups.flatMap((g) => {
      if (!isObj(g) || !Array.isArray(g.memberIds)) return [g];
      const kept = g.memberIds.filter((id) => ids.has(id));
      if (kept.length === g.memberIds.length) return [g];
      return kept.length >= 2 ? [{ ...g, memberIds: kept }] : [];
    });
  }

  const board = { ...m, nodes, edges, groups };
  for (const f of patch.fields) {
    if (sameValue(m[f], patch.theirs[f])) continue;
    if (sameValue(m[f], b[f])) { board[f] = patch.theirs[f]; stats.changed = true; } else stats.conflicts += 1;
  }
  if (patch.lastUsed > (typeof m.lastUsed === 'number' ? m.lastUsed : 0)) { board.lastUsed = patch.lastUsed; stats.changed = true; }
  return stats.changed ? { board, changed: true, conflicts: stats.conflicts } : { board: m, changed: false, conflicts: stats.conflicts };
}

// mergeBoard(base, mine, theirs) → {board, changed, conflicts}.
export function mergeBoard(base, mine, theirs) {
  return applyPatch(mine, base, diffBoard(base, theirs));
}

// Whether two boards hold the same content: name and flags, and nodes, edges
// and groups by id (their order aside). lastUsed is left out.
export function sameBoard(a, b) {
  if (a === b) return true;
  if (!isObj(a) || !isObj(b)) return false;
  for (const f of BOARD_FIELDS) if (!sameValue(a[f], b[f])) return false;
  for (const part of ['nodes', 'edges', 'groups']) {
    const x = arr(a[part]);
    const y = arr(b[part]);
    if (x === y) continue;
    if (x.length !== y.length) return false;
    const ym = byId(y);
    for (const r of x) {
      if (!isObj(r)) return false;
      const o = ym.get(r.id);
      if (o !== r && !sameValue(r, o)) return false;
    }
  }
  return true;
}

export const QLMBoardMerge = Object.freeze({ sameValue, sameBoard, diffBoard, applyPatch, mergeBoard });
globalThis.QLMBoardMerge = QLMBoardMerge;
