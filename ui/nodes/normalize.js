// Loading a stored board's graph: every node gets a known type (or a marked
// placeholder), its type's default data under the stored data and its
// starting width; edges and groups that cannot be drawn are dropped.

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

const QLMCanvasNormalize = { create };

export { create };
globalThis.QLMCanvasNormalize = QLMCanvasNormalize;
