// The browser edition's side of the service worker: registers /sw.js once the
// main screen mounts (never inside the desktop host or with the desktop file
// store on), shows the update bar when a new release's worker is waiting, and
// reloads the page once that worker took over, but only when the user asked
// for it with "立即更新" (a first install claiming the page, or another tab's
// update, never reloads this one).
//
// Global: QLMServiceWorker {register() → promise of the registration or null,
//   isControlled(), applyUpdate(), dismiss(), barShown(), subscribe(fn) →
//   unsubscribe, UpdateBar (component), useRegistration(), reset() (tests)}.
// Reads: QLMStorageFile (enabled), __ORVELLE__ (the desktop host), React,
//   navigator.serviceWorker, location.

const g = globalThis;
const SCRIPT = '/sw.js';
const TEXT = '发现新版本可用，点击立即更新到最新版。';

const state = { started: null, reg: null, wanted: false, reloading: false, shown: false };
const listeners = new Set();

function setShown(v) {
  if (state.shown === v) return;
  state.shown = v;
  for (const f of Array.from(listeners)) { try { f(v); } catch { /* a gone listener */ } }
}

function container() {
  try { const sw = g.navigator && g.navigator.serviceWorker; return sw && typeof sw.register === 'function' ? sw : null; } catch { return null; }
}

function desktop() {
  const h = g.__ORVELLE__;
  if (h && typeof h === 'object' && h.core) return true;
  const F = g.QLMStorageFile;
  try { return !!(F && typeof F.enabled === 'function' && F.enabled()); } catch { return false; }
}

// A service worker controls this page (false on any error).
function isControlled() {
  try { const sw = container(); return !!(sw && sw.controller); } catch { return false; }
}

function onControllerChange() {
  if (!state.wanted || state.reloading) return;
  state.reloading = true;
  try { g.location.reload(); } catch { /* nothing to reload */ }
}

function watch(reg) {
  state.reg = reg;
  if (reg.waiting) setShown(true);
  reg.addEventListener('updatefound', () => {
    const worker = reg.installing;
    if (!worker) return;
    worker.addEventListener('statechange', () => {
      // a first install (no controller yet) is no update
      if (worker.state === 'installed' && isControlled()) setShown(true);
    });
  });
  return reg;
}

function register() {
  if (state.started) return state.started;
  const sw = container();
  if (desktop() || !sw) {
    state.started = Promise.resolve(null);
    return state.started;
  }
  try { sw.addEventListener('controllerchange', onControllerChange); } catch { /* no reloads then */ }
  state.started = Promise.resolve()
    .then(() => sw.register(SCRIPT))
    .then(watch, () => null);
  return state.started;
}

function applyUpdate() {
  state.wanted = true;
  try {
    const w = state.reg && state.reg.waiting;
    if (w) w.postMessage({ type: 'SKIP_WAITING' });
  } catch { /* the worker takes over by the browser's own rules */ }
  setShown(false);
}

function dismiss() { setShown(false); }

function subscribe(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// The main screen calls this once: registration happens after its first paint.
function useRegistration() {
  const React = g.React;
  React.useEffect(() => { register(); }, []);
}

function UpdateBar() {
  const React = g.React;
  const [shown, setShownState] = React.useState(state.shown);
  React.useEffect(() => {
    setShownState(state.shown);
    return subscribe(setShownState);
  }, []);
  if (!shown) return null;
  return (
    <div className="qlm-bar qlm-resume-bar qlm-update-bar" role="status">
      <span className="qlm-bar-text">{TEXT}</span>
      <button type="button" className="qlm-btn" title="稍后手动刷新" onClick={dismiss}>忽略</button>
      <button type="button" className="qlm-btn qlm-btn-primary" title="更新到新版本并刷新页面" onClick={applyUpdate}>立即更新</button>
    </div>
  );
}

function reset() {
  const sw = container();
  try { if (sw) sw.removeEventListener('controllerchange', onControllerChange); } catch { /* none */ }
  Object.assign(state, { started: null, reg: null, wanted: false, reloading: false, shown: false });
  listeners.clear();
}

export const QLMServiceWorker = Object.freeze({
  register, isControlled, applyUpdate, dismiss, barShown: () => state.shown, subscribe, UpdateBar, useRegistration, reset, TEXT,
});
g.QLMServiceWorker = QLMServiceWorker;
