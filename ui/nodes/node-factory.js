// Making a new node of a type: position, starting width and a private copy of
// the type's default data.

function isPlainObject(v) {
  return !!v && typeof v === 'object' && !Array.isArray(v) && Object.getPrototypeOf(v) === Object.prototype;
}

// A copy that shares no list (nor any object inside a list) with the defaults,
// so editing one node's data never leaks into the next node made.
function copyDefaults(defaults) {
  const out = {};
  if (!defaults || typeof defaults !== 'object') return out;
  for (const key of Object.keys(defaults)) {
    const v = defaults[key];
    if (Array.isArray(v)) out[key] = v.map((x) => (isPlainObject(x) ? { ...x } : x));
    else if (isPlainObject(v)) out[key] = { ...v };
    else out[key] = v;
  }
  return out;
}

const START_W = { gen: 480, layer: 520, out: 420 };

function createNode(type, position, defaultsByType, uid) {
  const pos = position || {};
  const id = typeof uid === 'function' ? uid('n') : Math.random().toString(36).slice(2);
  const node = { id, type, x: pos.x, y: pos.y };
  if (START_W[type]) node.w = START_W[type];
  node.data = copyDefaults(defaultsByType ? defaultsByType[type] : null);
  return node;
}

const CanvasNodeFactory = { createNode, copyDefaults };

export { createNode, copyDefaults };
globalThis.CanvasNodeFactory = CanvasNodeFactory;
globalThis.QLMCanvasNodeFactory = CanvasNodeFactory;
