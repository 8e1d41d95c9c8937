// Moves the minimap aside (class qlm-minimap-tight) while it would touch the
// canvas toolbar; measured in the next frame after anything that can change
// either one's place.

function measure() {
  try {
    const bar = document.querySelector('.qlm-toolbar-wrap .qlm-toolbar');
    const mini = document.querySelector('.qlm-minimap');
    if (!mini) return;
    let tight = false;
    if (bar) {
      const b = bar.getBoundingClientRect();
      const m = mini.getBoundingClientRect();
      tight = m.left - b.right < 8;
    }
    mini.classList.toggle('qlm-minimap-tight', tight);
  } catch { /* layout not ready */ }
}

function install() {
  const w = typeof window !== 'undefined' ? window : null;
  if (!w || typeof document === 'undefined' || w.QLMMiniMapFitInstalled) return false;
  w.QLMMiniMapFitInstalled = true;
  let frame = 0;
  const schedule = () => {
    if (frame) return;
    const raf = w.requestAnimationFrame || ((f) => setTimeout(f, 16));
    frame = raf(() => { frame = 0; measure(); });
  };
  w.addEventListener('resize', schedule);
  w.addEventListener('qlm:dock-resizing', schedule);
  if (typeof w.ResizeObserver === 'function') {
    const ro = new w.ResizeObserver(schedule);
    const SELECTORS = ['.qlm-toolbar-wrap', '.qlm-toolbar-wrap .qlm-toolbar', '.qlm-minimap'];
    let watched = [];
    // Looked up again only when one of the three is missing or has left the
    // page: the page changes all the time (a board mounting its cards), and
    // each lookup walked the whole document.
    const observe = () => {
      if (watched.length === SELECTORS.length && watched.every((el) => el && el.isConnected)) return;
      ro.disconnect();
      watched = SELECTORS.map((sel) => document.querySelector(sel));
      for (const el of watched) if (el) ro.observe(el);
    };
    observe();
    if (typeof w.MutationObserver === 'function' && document.body) {
      let pending = false;
      new w.MutationObserver(() => {
        if (pending) return;
        pending = true;
        Promise.resolve().then(() => { pending = false; observe(); });
      }).observe(document.body, { childList: true, subtree: true });
    }
  }
  schedule();
  return true;
}

const QLMMiniMapFit = Object.freeze({ install, measure });

globalThis.QLMMiniMapFit = QLMMiniMapFit;
export { QLMMiniMapFit };
