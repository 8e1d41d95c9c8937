// The canvas-drawn node layer is switched off for good: cards are elements.
// The switch stays so that stored settings and diagnostics read a clear
// answer; turning it on is not offered.
//
// Globals: QLMCanvasV3 {isEnabled, init, setEnabled, stats}. Reads
// QLMStorageKeyAccess (page storage) when present.

const KEY = 'qlm_canvas_v3';

function storeOff() {
  try {
    const A = globalThis.QLMStorageKeyAccess;
    if (A && typeof A.pageSetItem === 'function') { A.pageSetItem(KEY, '0'); return; }
    if (globalThis.localStorage) globalThis.localStorage.setItem(KEY, '0');
  } catch { /* nothing to remember without storage */ }
}

function markRoot() {
  try {
    if (typeof document !== 'undefined' && document.documentElement) document.documentElement.dataset.canvasV3 = 'off';
  } catch { /* no document */ }
}

function isEnabled() { return false; }

function init() {
  storeOff();
  markRoot();
  return false;
}

function setEnabled() {
  storeOff();
  markRoot();
  try {
    if (typeof window !== 'undefined' && typeof CustomEvent === 'function') {
      window.dispatchEvent(new CustomEvent('qlm:canvas-v3', { detail: { enabled: false } }));
    }
  } catch { /* no window */ }
  return false;
}

function stats() {
  let dom = 0;
  try { dom = typeof document !== 'undefined' ? document.getElementsByTagName('*').length : 0; } catch { dom = 0; }
  return { enabled: false, dom, node: { drawn: 0 } };
}

const QLMCanvasV3 = Object.freeze({ isEnabled, init, setEnabled, stats });

globalThis.QLMCanvasV3 = QLMCanvasV3;
export { QLMCanvasV3 };
