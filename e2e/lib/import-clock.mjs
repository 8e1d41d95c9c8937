// The page's own clock for a board file imported from the home screen, for
// the benchmarks: armImportClock({nodes, shown}) runs in the page (pass it
// to the page's evaluate) and keeps globalThis.__qlmImport up to date, every
// time from the file input's change event:
//   imported: the main screen holds `nodes` nodes,
//   shown: an element matching the `shown` selector is on screen,
//   usable: the first frame after that (the page draws and answers again),
//   notice: the notice shown by then.
export function armImportClock({ nodes: n, shown: selector }) {
  const t = { t0: 0, imported: 0, shown: 0, usable: 0, notice: '' };
  globalThis.__qlmImport = t;
  document.addEventListener('change', (e) => {
    if (e.target && e.target.matches && e.target.matches('input[type="file"]') && !t.t0) t.t0 = performance.now();
  }, true);
  const tick = () => {
    if (t.t0) {
      const app = globalThis.QLMMainScreen && globalThis.QLMMainScreen.current();
      const count = app && app.refs && Array.isArray(app.refs.nodes) ? app.refs.nodes.length : 0;
      if (!t.imported && count === n) t.imported = performance.now() - t.t0;
      if (t.imported && !t.shown && document.querySelector(selector)) {
        t.shown = performance.now() - t.t0;
        const note = document.querySelector('.qlm-notice');
        t.notice = note ? note.textContent : '';
      } else if (t.shown && !t.usable) {
        t.usable = performance.now() - t.t0;
      }
      if (t.usable) return;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;
}
