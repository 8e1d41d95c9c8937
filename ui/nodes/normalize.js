// Loading a stored board's graph: every node gets a known type (or a marked
// placeholder), its type's default data under the stored data and its
// starting width; edges and groups that cannot be drawn are dropped. Also
// the rules for a graph that comes from outside (an imported file, a paste
// from another program): which positions and sizes are usable, which edges
// may stand, and that no `{__file}` reference comes in.
//
// Publishes: QLMCanvasNormalize {create, POS_LIMIT, SIZE_LIMIT, usablePos,
//   usableSize, cleanEdges, dropFileRefs}.

const PLUGIN_TYPE_RE = /^plugin:[a-z0-9-]+:[a-z0-9-]+$/;
const START_W = { layer: 520, gen: 480, out: 420 };

function isPlainObject(v) {
  return !!v && typeof v === 'object' && !Array.isArray(v) && Object.getPrototypeOf(v) === Object.prototype;
}

function has(obj, key) {
  return !!obj && Object.prototype.hasOwnProperty.call(obj, key);
}

function create(deps = {}) {
  const NODE_H = deps.NODE_H || {};
  const DEFAULTS = deps.DEFAULTS || {};
  const hasType = typeof deps.hasType === 'function'
    ? deps.hasType
    : (type) => has(NODE_H, type) || has(DEFAULTS, type);

  function normalizeNodes(nodes) {
    const out = [];
    if (!Array.isArray(nodes)) return out;
    // The gen defaults are live values read from the configuration: read each
    // type's defaults once per load instead of once per node.
    const defaultsOnce = new Map();
    const knownOnce = new Map();
    const defaultsOf = (type) => {
      if (!defaultsOnce.has(type)) defaultsOnce.set(type, has(DEFAULTS, type) ? { ...DEFAULTS[type] } : null);
      return defaultsOnce.get(type);
    };
    for (const n of nodes) {
      if (!n || typeof n !== 'object' || !n.type) continue;
      const stored = isPlainObject(n.data) ? n.data : {};
      let type = n.type;
      let known = knownOnce.get(type);
      if (known === undefined) {
        known = (typeof type === 'string' && PLUGIN_TYPE_RE.test(type)) || !!hasType(type);
        knownOnce.set(type, known);
      }
      if (!known) type = stored.variant ? 'plugin' : '_unknown';
      const isPluginId = typeof type === 'string' && PLUGIN_TYPE_RE.test(type);
      const base = isPluginId || type === '_unknown' ? null : defaultsOf(type);
      const data = {};
      if (base) {
        for (const key in base) {
          if (has(stored, key)) continue;
          const v = base[key];
          if (Array.isArray(v)) data[key] = v.map((x) => (isPlainObject(x) ? { ...x } : x));
          else if (isPlainObject(v)) data[key] = { ...v };
          else data[key] = v;
        }
      }
      Object.assign(data, stored);
      if (type === '_unknown') data.__raw = true;
      if (type === 'ref') {
        if (Array.isArray(data.images) && data.images.length) {
          const first = data.images[0] || {};
          data.url = first.url || '';
          data.data = first.data == null ? null : first.data;
          data.name = first.name || '';
        }
        if (!data.url && !data.data && !data.localName) data.localName = null;
        delete data.images;
        delete data.urlInput;
      }
      const node = { ...n, type, data };
      if (node.w == null && START_W[type]) node.w = START_W[type];
      out.push(node);
    }
    return out;
  }

  function normalizeEdges(edges, idSet) {
    if (!Array.isArray(edges)) return [];
    const ids = idSet == null ? null : (idSet instanceof Set ? idSet : new Set(Array.isArray(idSet) ? idSet : []));
    return edges.filter((e) => e && e.from && e.to && (!ids || (ids.has(e.from) && ids.has(e.to))));
  }

  function normalizeGroups(groups) {
    if (!Array.isArray(groups)) return [];
    return groups.filter((g) => g && Array.isArray(g.memberIds));
  }

  // Task ids of batch sources gained the feeding node's id ("src@from"); the
  // per-task switches and counts are carried over to the new keys, the old
  // keys stay for older readers.
  function migrateGenTaskIds(nodes, edges) {
    if (!Array.isArray(nodes) || !Array.isArray(edges)) return false;
    let changed = false;
    const into = new Map();
    for (const e of edges) {
      if (!e || e.batchSrcId == null || e.batchSrcId === '') continue;
      if (!into.has(e.to)) into.set(e.to, []);
      into.get(e.to).push(e);
    }
    if (!into.size) return false;
    for (const n of nodes) {
      if (!n || n.type !== 'gen' || !n.data) continue;
      const incoming = into.get(n.id);
      if (!incoming) continue;
      const maps = ['taskActive', 'taskVariants'].filter((k) => isPlainObject(n.data[k]) && Object.keys(n.data[k]).length);
      if (!maps.length) continue;
      let data = n.data;
      for (const key of maps) {
        let map = data[key];
        let copied = false;
        for (const e of incoming) {
          const oldKey = String(e.batchSrcId);
          const newKey = oldKey + '@' + e.from;
          if (has(map, oldKey) && !has(map, newKey)) {
            if (!copied) { map = { ...map }; copied = true; }
            map[newKey] = map[oldKey];
          }
        }
        if (copied) {
          if (data === n.data) data = { ...n.data };
          data[key] = map;
        }
      }
      if (data !== n.data) { n.data = data; changed = true; }
    }
    return changed;
  }

  return { normalizeNodes, normalizeEdges, normalizeGroups, migrateGenTaskIds };
}

// A position beyond ±1e8 world px or a size beyond 1e5 px is no drawing
// anyone made (the view at its smallest scale spans some 2e5 px); it only
// breaks layout arithmetic (±1e308 sums to ±Infinity, which a board stores
// as null).
const POS_LIMIT = 1e8;
const SIZE_LIMIT = 1e5;
function usablePos(v) { return typeof v === 'number' && Number.isFinite(v) && Math.abs(v) <= POS_LIMIT; }
function usableSize(v) { return typeof v === 'number' && Number.isFinite(v) && v > 0 && v <= SIZE_LIMIT; }

// Edges that may stand among the nodes `ids`: both ends present, not from a
// node to itself, and each (from, to, batch source) once.
function cleanEdges(edges, ids) {
  const have = ids instanceof Set ? ids : new Set(Array.isArray(ids) ? ids : []);
  const seen = new Set();
  const out = [];
  for (const e of Array.isArray(edges) ? edges : []) {
    if (!e || typeof e !== 'object' || !have.has(e.from) || !have.has(e.to) || e.from === e.to) continue;
    const key = String(e.from) + '\u0000' + String(e.to) + '\u0000' + (e.batchSrcId == null ? '' : String(e.batchSrcId));
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(e);
  }
  return out;
}

// A copy without `{__file: …}` references at any depth (each is replaced by
// null; the rest stays): a file reference brought in from outside would be
// granted to the page at a later start.
function dropFileRefs(v, depth = 0) {
  if (!v || typeof v !== 'object') return v;
  // Deeper than any node data goes: dropped rather than left unchecked.
  if (depth > 40) return null;
  if (Array.isArray(v)) return v.map((x) => dropFileRefs(x, depth + 1));
  if (Object.prototype.hasOwnProperty.call(v, '__file')) return null;
  const out = {};
  for (const k of Object.keys(v)) out[k] = dropFileRefs(v[k], depth + 1);
  return out;
}

const QLMCanvasNormalize = { create, POS_LIMIT, SIZE_LIMIT, usablePos, usableSize, cleanEdges, dropFileRefs };

export { create, usablePos, usableSize, cleanEdges, dropFileRefs };
globalThis.QLMCanvasNormalize = QLMCanvasNormalize;
