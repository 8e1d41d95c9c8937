// Making a new node of a type: position, starting width and a private copy of
// the type's default data.

// A private copy of a type's default data, made by the node-type registry so
// that no list or object inside it is shared with the defaults (editing one
// node never leaks into the next one made). Without the registry: a shallow copy.
function copyDefaults(defaults) {
  const T = globalThis.QLMNodeTypes;
  if (T && typeof T.cloneDefaults === 'function') return T.cloneDefaults(defaults);
  return defaults && typeof defaults === 'object' ? { ...defaults } : {};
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
