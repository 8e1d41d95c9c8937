// The dependency records the main script hands the canvas view and the node
// card at start (QLMBootHooks.injectDeps). Every member is a value or a
// function that finds its module at the moment it is called, so a module that
// loads later (image import, downloads, the paste slot) is reached once it is
// there and a call before that does nothing.
//
// Globals: QLMBootHooks.injectDeps (chained: other modules' records are asked
// for every other name); QLMCanvasBoot {canvasViewDeps, nodeCardDeps}. Reads
// at call time: QLMUIIcons, QLMNodeTypes, QLMCanvasText, QLMCanvasGeometry,
// QLMImageRefs, QLMImageAdmission, QLMImageDownload, QLMPasteOnce,
// QLMCanvasNodes, QLMUICanvasView.

const g = globalThis;

// fnOf('QLMX', 'name') → a function calling QLMX.name when it exists.
function late(...paths) {
  return (...args) => {
    for (const [mod, name] of paths) {
      const m = g[mod];
      const f = m && m[name];
      if (typeof f === 'function') return f.apply(m, args);
    }
    return undefined;
  };
}

let geo = null;
function computeEdgePath(...args) {
  if (!geo) {
    const G = g.QLMCanvasGeometry; const T = g.QLMNodeTypes; const X = g.QLMCanvasText;
    if (!G || !T || !X) return null;
    geo = G.create({
      nodeTypeH: T.nodeTypeH, nodeWidth: T.nodeWidth, isBatchSrc: X.isBatchSrc,
      batchPortTop: X.batchPortTop, compareCanvasTextOrder: X.compareCanvasTextOrder,
    });
  }
  return geo.computeEdgePath(...args);
}

// The image store, found when used.
function imageStore() {
  const refs = g.QLMImageRefs;
  const store = refs ? refs.IDB : null;
  return store && typeof store === 'object' ? store : null;
}
function storeCall(name, args) {
  const store = imageStore();
  return store && typeof store[name] === 'function' ? store[name](...args) : undefined;
}
const IDB = Object.freeze({
  get: (...a) => storeCall('get', a),
  put: (...a) => storeCall('put', a),
  del: (...a) => storeCall('del', a),
  keys: (...a) => storeCall('keys', a),
});

const PASTE_ONCE = Object.freeze({
  arm: late(['QLMPasteOnce', 'arm']),
  disarm: late(['QLMPasteOnce', 'disarm']),
  pending: () => !!late(['QLMPasteOnce', 'pending'])(),
});

// The page's image import, as a reference body's own picker uses it: a
// picture too large or not a picture is refused with the import's text, a
// large one is shrunk and stored. Without the import module nothing is
// admitted (the card then keeps its image and says so).
function importImage(dataUrl, options, callback) {
  const A = g.QLMImageAdmission;
  if (A && typeof A.wImportImage === 'function') return A.wImportImage(dataUrl, options, callback);
  const refused = { ok: false };
  if (typeof callback === 'function') callback(refused);
  return Promise.resolve(refused);
}

function types(name) { return late(['QLMNodeTypes', name]); }

export function canvasViewDeps() {
  return {
    ICONS: (g.QLMUIIcons && g.QLMUIIcons.ICONS) || {},
    IDB,
    computeEdgePath,
    copyImageToClipboard: late(['QLMImageCopy', 'copyImageToClipboard']),
    downloadUrl: late(['QLMImageDownload', 'downloadUrl']),
    nodeTypeColor: types('nodeTypeColor'),
    nodeTypeH: types('nodeTypeH'),
    nodeWidth: types('nodeWidth'),
    wBlobFromDataUrl: late(['QLMImageAdmission', 'wBlobFromDataUrl']),
    wRegisterBlobUrl: late(['QLMImageRefs', 'wRegisterBlobUrl']),
  };
}

export function nodeCardDeps() {
  return {
    I: (...a) => late(['QLMUICanvasView', 'I'], ['QLMUIIcons', 'I'])(...a),
    NODE_H: (g.QLMNodeTypes && g.QLMNodeTypes.NODE_H) || {},
    W_NODECARD_PASTE_ONCE: PASTE_ONCE,
    batchPortTop: late(['QLMCanvasText', 'batchPortTop']),
    isBatchSrc: late(['QLMCanvasText', 'isBatchSrc']),
    isImageProducer: types('isImageProducer'),
    nodeTypeColor: types('nodeTypeColor'),
    nodeTypeH: types('nodeTypeH'),
    nodeTypeHasPort: types('nodeTypeHasPort'),
    nodeTypeIcon: types('nodeTypeIcon'),
    nodeTypeTitle: types('nodeTypeTitle'),
    nodeWidth: types('nodeWidth'),
    renderBody: (...a) => late(['QLMCanvasNodes', 'renderBody'])(...a),
    wImportImage: importImage,
    wResolveImgAsync: late(['QLMImageRefs', 'wResolveImgAsync']),
  };
}

const RECORDS = { QLMUICanvasView: canvasViewDeps, QLMUINodeCard: nodeCardDeps };

const hooks = g.QLMBootHooks && typeof g.QLMBootHooks === 'object' ? g.QLMBootHooks : {};
const before = typeof hooks.injectDeps === 'function' ? hooks.injectDeps : null;
hooks.injectDeps = function injectDeps(name, ctx) {
  if (RECORDS[name]) return RECORDS[name](ctx);
  return before ? before(name, ctx) : (ctx && ctx.deps);
};
g.QLMBootHooks = hooks;

const QLMCanvasBoot = Object.freeze({ canvasViewDeps, nodeCardDeps });
g.QLMCanvasBoot = QLMCanvasBoot;
export { QLMCanvasBoot };
