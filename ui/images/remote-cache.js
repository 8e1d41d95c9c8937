// Local copies of remote reference images: a reference node that shows an
// image from another host gets its own stored copy (`localRef`), so the board
// still shows the picture when the remote copy has gone. One node per tick,
// each node tried once per page; hosts that refuse cross-origin reads, answers
// that are not images or are too large simply get no copy.
//
// Global: QLMImageRemoteCache {attach({getState, writeRef, updateNode}, options)
//   → stop(), qualifies(node), TICK_MS}.
// Reads: QLMRemoteRead (fetchBounded), QLMImageBlobStore (blobToDataUrl).

const g = globalThis;
const TICK_MS = 4000;

const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const hasValue = (v) => (typeof v === 'string' ? v !== '' : v != null && v !== false);

function qualifies(node) {
  if (!isObj(node) || node.type !== 'ref' || !isObj(node.data)) return false;
  const d = node.data;
  return !hasValue(d.data) && !hasValue(d.localRef) && typeof d.url === 'string' && /^https?:\/\//i.test(d.url);
}

function blobToDataUrl(blob) {
  const S = g.QLMImageBlobStore;
  if (S && typeof S.blobToDataUrl === 'function') return S.blobToDataUrl(blob);
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result || ''));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(blob);
  });
}

async function fetchImage(url) {
  const RR = g.QLMRemoteRead;
  if (!RR || typeof RR.fetchBounded !== 'function') return null;
  return RR.fetchBounded(url, { mode: 'cors', credentials: 'omit' }, { imageOnly: true });
}

function attach(deps, options = {}) {
  const d = isObj(deps) ? deps : {};
  const o = isObj(options) ? options : {};
  const tried = new Set();
  const state = () => { try { return typeof d.getState === 'function' ? d.getState() : null; } catch { return null; } };

  async function copyOf(node) {
    const url = node.data.url;
    const blob = await fetchImage(url);
    if (!blob || !blob.size) return;
    const dataUrl = await blobToDataUrl(blob);
    if (typeof dataUrl !== 'string' || !dataUrl.startsWith('data:')) return;
    const ref = typeof d.writeRef === 'function' ? await d.writeRef(dataUrl) : null;
    if (!ref) return;
    // The board may have changed while the bytes came: the copy belongs only
    // to the same node still showing the same address without a copy.
    const now = state();
    const live = now && Array.isArray(now.nodes) ? now.nodes.find((n) => isObj(n) && n.id === node.id) : null;
    if (!live || !qualifies(live) || live.data.url !== url) return;
    if (typeof d.updateNode === 'function') d.updateNode(node.id, { localRef: ref });
  }

  function tick() {
    const st = state();
    if (!st || !st.enabled || !Array.isArray(st.nodes)) return;
    const node = st.nodes.find((n) => qualifies(n) && !tried.has(n.id));
    if (!node) return;
    tried.add(node.id);
    copyOf(node).catch(() => { /* no copy for this node in this page */ });
  }

  const ms = Number(o.tickMs) > 0 ? Number(o.tickMs) : TICK_MS;
  const timer = setInterval(tick, ms);
  return () => clearInterval(timer);
}

export const QLMImageRemoteCache = Object.freeze({ attach, qualifies, TICK_MS });
g.QLMImageRemoteCache = QLMImageRemoteCache;
