// Node-type registry of the canvas: the built-in node types with their sizes,
// colours, titles, icons and default data, the types plugins add, and the id
// maker every node, edge, group, board and layer row is named with.
//
// The page shares one registry (the members of QLMNodeTypes itself); `create`
// makes a separate one (tests, previews). Nothing here imports another module:
// the live gen defaults ask the default-generation resolver and the
// configuration reader through their globals at the moment of reading.

export const NODE_W = 264;
export const NODE_HEAD_H = 28;
const UNKNOWN_H = 220;
const UNKNOWN_COLOR = '#888';

// Built-in types in the order they are registered at start.
const BUILTINS = [
  ['prompt', { title: '提示词', height: 216, color: '#7a7a7a', icon: 'file-text' }],
  ['ref', { title: '图片', height: 252, color: '#868686', icon: 'ref' }],
  ['gen', { title: '配置', height: 460, color: '#a7a7a7', icon: 'gen', producer: true }],
  ['out', { title: '输出', height: 320, color: '#828282', icon: 'presentation' }],
  ['llm', { title: '润色', height: 240, color: '#8a8a8a', icon: 'llm' }],
  ['textout', { title: '文本', height: 220, color: '#8e8e8e', icon: 'file-type-corner' }],
  ['combine', { title: '组合', height: 240, color: '#969696', icon: 'server-plus' }],
  ['batch', { title: '连接', height: 240, color: '#737373', icon: 'batch' }],
  ['relay', { title: '中继', height: 72, color: '#a1a1a1', icon: 'circle-dot', hasTitle: false }],
  ['plugin', { title: '插件', height: 200, color: '#969696', icon: null }],
  ['layer', { title: '分层', height: 520, color: '#7e7e7e', icon: 'layer', producer: true }],
];
const BUILTIN = Object.fromEntries(BUILTINS);

export const NODE_H = Object.fromEntries(BUILTINS.map(([id, b]) => [id, b.height]));

const GEN_FALLBACK = { model: 'gpt-image-2', provider: 'tuzi', keyGroup: 'daily' };

function defaultLayers() {
  return [
    { id: 'L1', name: '背景装饰层', bbox: null },
    { id: 'L2', name: '主体视觉层', bbox: null },
    { id: 'L3', name: '文字标题层', bbox: null },
  ];
}

// Resolves the three live gen defaults once: {model, providerId, keyGroup}
// from the resolver over the current configuration, or null.
function resolveGenDefault(readConfig) {
  try {
    const resolver = globalThis.QLMDefaultGenModel;
    if (!resolver || typeof resolver.wResolveDefaultGen !== 'function') return null;
    let cfg = null;
    if (typeof readConfig === 'function') cfg = readConfig();
    else {
      const model = globalThis.QLMConfigModel;
      if (model && typeof model.readConfig === 'function') cfg = model.readConfig();
    }
    const r = resolver.wResolveDefaultGen(cfg || {});
    return r && typeof r === 'object' ? r : null;
  } catch {
    return null;
  }
}

function pick(value, fallback) {
  return typeof value === 'string' && value ? value : fallback;
}

// The DEFAULTS table. The gen entry's model, provider and keyGroup are
// enumerable getters, so a spread copy freezes the values in force then.
export function makeDefaults(readConfigRef) {
  const gen = {
    size: '1254x1254', ratio: '1:1', res: '1K', custom: false, customSize: '', quality: 'auto',
    align16: false, variants: 1, taskVariants: {}, prompt: '', result: null,
  };
  const live = {
    model: (r) => pick(r && r.model, GEN_FALLBACK.model),
    provider: (r) => pick(r && r.providerId, GEN_FALLBACK.provider),
    keyGroup: (r) => pick(r && r.keyGroup, GEN_FALLBACK.keyGroup),
  };
  const ordered = {};
  for (const key of ['model', 'provider', 'keyGroup']) {
    Object.defineProperty(ordered, key, {
      enumerable: true, configurable: true,
      get: () => live[key](resolveGenDefault(readConfigRef && readConfigRef.fn)),
    });
  }
  for (const [k, v] of Object.entries(gen)) ordered[k] = v;
  return {
    prompt: { text: '' },
    ref: { url: '', data: null, name: '', localName: null },
    gen: ordered,
    out: {},
    llm: { instruction: '', result: null },
    textout: { text: '' },
    combine: { extra: '', sep: ', ', combined: '' },
    batch: { extra: '', sep: ' ', outs: {} },
    relay: { text: '' },
    layer: {
      model: 'doubao-seedream-5-0-pro-260628', provider: 'tuzi', keyGroup: 'daily', sizeParam: '1K',
      get layers() { return defaultLayers(); },
      result: null,
    },
    plugin: { variant: '', text: '' },
  };
}

function isPlainObject(v) {
  return !!v && typeof v === 'object' && !Array.isArray(v) && Object.getPrototypeOf(v) === Object.prototype;
}

// Copy of a defaults record that shares nothing mutable with it: arrays are
// copied (objects inside them one level deep), plain objects one level deep.
export function cloneDefaults(defaults) {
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

export function typeSlug(text) {
  const s = String(text == null ? '' : text).toLowerCase().replace(/[^a-z0-9-]/g, '-').replace(/^-+|-+$/g, '');
  return s || 'x';
}

export function pluginTypeId(pluginId, typeId) {
  return 'plugin:' + typeSlug(pluginId) + ':' + typeSlug(typeId);
}

const PLUGIN_TYPE_RE = /^plugin:[a-z0-9-]+:[a-z0-9-]+$/;
export function isPluginTypeId(text) {
  return typeof text === 'string' && PLUGIN_TYPE_RE.test(text);
}

// Ids keep the stored form prefix + epoch ms + "_" + 0–999999, but never repeat
// within the page: a bulk duplicate makes hundreds of ids in one millisecond.
// Time never runs backwards here, and the randoms used in the current
// millisecond are remembered, so a repeat is impossible.
let uidMs = 0;
let uidUsed = new Set();
export function uid(prefix) {
  let ms = Date.now();
  if (!(ms > uidMs)) ms = uidMs;
  if (ms !== uidMs) { uidMs = ms; uidUsed = new Set(); }
  if (uidUsed.size >= 900000) { uidMs = ms = ms + 1; uidUsed = new Set(); }
  let r = Math.floor(Math.random() * 1000000) % 1000000;
  while (uidUsed.has(r)) r = (r + 1) % 1000000;
  uidUsed.add(r);
  return String(prefix == null ? '' : prefix) + ms + '_' + r;
}

function typeOf(x) {
  if (typeof x === 'string') return x;
  return x && typeof x === 'object' ? x.type : undefined;
}

function finitePos(v) {
  return typeof v === 'number' && Number.isFinite(v) && v > 0;
}

export function nodeWidth(node) {
  if (!node) return NODE_W;
  if (node.type === 'relay') return 72;
  if (finitePos(node.w)) return node.w;
  if (node.type === 'gen') return 480;
  if (node.type === 'layer') return 520;
  return NODE_W;
}

export function defaultNodeBoxWidth(node) {
  if (!node) return NODE_W;
  if (finitePos(node.w)) return node.w;
  if (node.type === 'layer') return 520;
  if (node.type === 'gen') return 480;
  if (node.type === 'out') return 420;
  return NODE_W;
}

export function hasNodeTitle(node) {
  const t = typeOf(node);
  return !!t && t !== 'relay';
}

const ID_RE = /^[a-zA-Z][a-zA-Z0-9_:-]*$/;

export function create(options = {}) {
  const readConfigRef = { fn: typeof options.readConfig === 'function' ? options.readConfig : null };
  const DEFAULTS = makeDefaults(readConfigRef);
  const NODE_TYPES = new Map();
  const listeners = new Set();
  let typesRev = 0;

  function registerNodeType(spec) {
    if (!spec || typeof spec !== 'object') return false;
    const id = spec.id;
    if (typeof id !== 'string' || !ID_RE.test(id)) return false;
    const prev = NODE_TYPES.get(id);
    const b = BUILTIN[id];
    const entry = {
      id,
      height: typeof spec.height === 'number' && Number.isFinite(spec.height) ? spec.height : (b ? b.height : UNKNOWN_H),
      color: spec.color ? spec.color : (b ? b.color : UNKNOWN_COLOR),
      title: spec.title ? spec.title : (b ? b.title : id),
      icon: Object.prototype.hasOwnProperty.call(spec, 'icon') ? spec.icon : (b ? b.icon : null),
      defaults: spec.defaults && typeof spec.defaults === 'object' ? spec.defaults : (DEFAULTS[id] || {}),
      width: spec.width,
      boxWidth: spec.boxWidth,
      producer: spec.producer === true,
      hasTitle: spec.hasTitle !== false,
      ports: spec.ports && typeof spec.ports === 'object' ? spec.ports : null,
      render: typeof spec.render === 'function' ? spec.render : null,
      run: typeof spec.run === 'function' ? spec.run : null,
    };
    NODE_TYPES.set(id, entry);
    if (entry.render && (!prev || prev.render !== entry.render)) {
      typesRev += 1;
      for (const fn of Array.from(listeners)) {
        try { fn(typesRev); } catch { /* a failing subscriber must not stop the others */ }
      }
    }
    return true;
  }

  function subscribeNodeTypes(listener) {
    if (typeof listener !== 'function') return () => {};
    listeners.add(listener);
    return () => { listeners.delete(listener); };
  }

  const entryOf = (x) => NODE_TYPES.get(typeOf(x));

  function nodeTypeH(x) { const e = entryOf(x); return e ? e.height : UNKNOWN_H; }
  function nodeTypeColor(x) { const e = entryOf(x); return e ? e.color : UNKNOWN_COLOR; }
  function nodeTypeTitle(x) { const e = entryOf(x); return e ? e.title : typeOf(x); }
  function nodeTypeIcon(x) { const e = entryOf(x); return e ? e.icon : null; }
  function nodeTypeHasPort(node, side) {
    const e = entryOf(node);
    return !!(e && e.ports && e.ports[side]);
  }
  function isImageProducer(node) {
    const t = typeOf(node);
    const e = NODE_TYPES.get(t);
    if (e) return !!e.producer;
    return t === 'gen' || t === 'layer';
  }
  function hasType(type) { return NODE_TYPES.has(type); }
  function cloneNodeDefaults(type) {
    const e = NODE_TYPES.get(type);
    return cloneDefaults(e ? e.defaults : DEFAULTS[type]);
  }
  function setConfigReader(fn) { readConfigRef.fn = typeof fn === 'function' ? fn : null; }

  if (options.builtins !== false) {
    for (const [id, b] of BUILTINS) {
      registerNodeType({ id, producer: !!b.producer, hasTitle: b.hasTitle !== false });
    }
  }

  return {
    NODE_TYPES, NODE_H, NODE_W, NODE_HEAD_H, DEFAULTS,
    get typesRev() { return typesRev; },
    registerNodeType, subscribeNodeTypes,
    nodeTypeH, nodeTypeColor, nodeTypeTitle, nodeTypeIcon, nodeTypeHasPort,
    isImageProducer, hasNodeTitle, hasType,
    nodeWidth, defaultNodeBoxWidth,
    pluginTypeId, typeSlug, isPluginTypeId,
    uid, cloneNodeDefaults, cloneDefaults, setConfigReader,
  };
}

const shared = create();
const QLMNodeTypes = Object.assign(shared, { create });

globalThis.QLMNodeTypes = QLMNodeTypes;
