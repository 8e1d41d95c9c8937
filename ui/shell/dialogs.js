// Yes/no questions and draggable dialogs, shared by every screen.
//
// `QLMUIConfirm.ask` draws its own small dialog straight into the document
// (it works before and outside React): title, text, "取消" and "确定". It
// answers exactly once — ok or Enter → true; cancel, Escape or a click on
// the backdrop → false — and removes itself. Every text is set as text, so a
// board or plugin name can never become markup. `askOrNative` asks through
// that dialog inside the desktop host and through the browser's own
// confirmation elsewhere.
//
// `QLMUIModalDrag.useDraggableModal` lets a dialog (class `qlm-modal`) be
// moved by its head: the dialog then stands at a fixed position kept inside
// the window. `QLMUIModalDrag.useAppearancePreview` shows the settings
// dialog's appearance draft live and puts the saved look back when the
// dialog goes away.
//
// Globals: QLMUIConfirm {ask, askOrNative}, QLMUIModalDrag {useDraggableModal,
// dragPosition, useAppearancePreview}. Reads: QLMDesktop (isHosted),
// QLMUIApearance (apply), React.

const DRAG_MIN = 8;
const DRAG_KEEP_X = 120;
const DRAG_KEEP_Y = 60;

function hosted() {
  const D = globalThis.QLMDesktop;
  try { return !!(D && typeof D.isHosted === 'function' && D.isHosted()); } catch { return false; }
}

function text(v, fallback) {
  return v == null || v === '' ? fallback : String(v);
}

// ask({title, text, okText, cancelText}) → Promise<boolean>
function ask(options) {
  const o = options && typeof options === 'object' ? options : {};
  const doc = typeof document !== 'undefined' ? document : null;
  if (!doc || !doc.body) return Promise.resolve(false);
  return new Promise((resolve) => {
    const overlay = doc.createElement('div');
    overlay.className = 'qlm-confirm-overlay';
    const box = doc.createElement('div');
    box.className = 'qlm-confirm-box';
    box.setAttribute('role', 'alertdialog');
    box.setAttribute('aria-modal', 'true');
    const title = doc.createElement('div');
    title.className = 'qlm-confirm-title';
    title.textContent = text(o.title, '确认');
    const body = doc.createElement('div');
    body.className = 'qlm-confirm-text';
    body.textContent = text(o.text, '');
    const row = doc.createElement('div');
    row.className = 'qlm-confirm-actions';
    const cancel = doc.createElement('button');
    cancel.type = 'button';
    cancel.className = 'qlm-btn qlm-confirm-cancel';
    cancel.textContent = text(o.cancelText, '取消');
    const ok = doc.createElement('button');
    ok.type = 'button';
    ok.className = 'qlm-btn qlm-btn-primary qlm-confirm-ok';
    ok.textContent = text(o.okText, '确定');
    row.appendChild(cancel);
    row.appendChild(ok);
    box.appendChild(title);
    box.appendChild(body);
    box.appendChild(row);
    overlay.appendChild(box);

    let done = false;
    const finish = (answer) => {
      if (done) return;
      done = true;
      doc.removeEventListener('keydown', onKey, true);
      try { overlay.remove(); } catch { /* already gone */ }
      resolve(answer);
    };
    // Keys are taken before anything else on the page sees them: Enter must
    // not also reach the canvas' hotkeys or press the focused button again.
    function onKey(e) {
      if (e.key === 'Enter') { e.preventDefault(); e.stopPropagation(); finish(true); } else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); finish(false); }
    }
    ok.addEventListener('click', (e) => { e.stopPropagation(); finish(true); });
    cancel.addEventListener('click', (e) => { e.stopPropagation(); finish(false); });
    overlay.addEventListener('click', (e) => { if (e.target === overlay) finish(false); });
    overlay.addEventListener('pointerdown', (e) => { e.stopPropagation(); });
    doc.addEventListener('keydown', onKey, true);
    doc.body.appendChild(overlay);
    try { ok.focus(); } catch { /* focus is a convenience */ }
  });
}

// askOrNative(text, {title, okText, cancelText}) → Promise<boolean>
function askOrNative(message, options) {
  const o = options && typeof options === 'object' ? options : {};
  if (hosted()) return ask({ ...o, text: message });
  try {
    const c = globalThis.confirm;
    return Promise.resolve(typeof c === 'function' ? !!c.call(globalThis, String(message == null ? '' : message)) : false);
  } catch { return Promise.resolve(false); }
}

const QLMUIConfirm = Object.freeze({ ask, askOrNative });

// ------------------------------------------------------------------ dialog drag

function clamp(v, lo, hi) { return Math.max(lo, Math.min(hi, v)); }

// The dialog's new top-left for a pointer moved by (dx, dy) from where the
// drag began; the window size defaults to 1200 × 800 when unknown.
function dragPosition(rect, dx, dy, win) {
  const w = win && Number(win.w) > 0 ? Number(win.w) : 1200;
  const h = win && Number(win.h) > 0 ? Number(win.h) : 800;
  return {
    left: clamp(rect.left + dx, DRAG_MIN, w - DRAG_KEEP_X),
    top: clamp(rect.top + dy, DRAG_MIN, h - DRAG_KEEP_Y),
  };
}

function windowSize() {
  const w = typeof window !== 'undefined' ? window : null;
  return w ? { w: w.innerWidth, h: w.innerHeight } : null;
}

function useDraggableModal() {
  const R = globalThis.React;
  const [pos, setPos] = R.useState(null);
  const dragRef = R.useRef(null);
  R.useEffect(() => () => { if (dragRef.current) dragRef.current.stop(); }, []);
  const onHeadPointerDown = R.useCallback((e) => {
    if (!e || e.button !== 0) return;
    const target = e.currentTarget || e.target;
    const modal = target && typeof target.closest === 'function' ? target.closest('.qlm-modal') : null;
    if (!modal) return;
    const r = modal.getBoundingClientRect();
    const start = { x: e.clientX, y: e.clientY, rect: { left: r.left, top: r.top } };
    const move = (ev) => setPos(dragPosition(start.rect, ev.clientX - start.x, ev.clientY - start.y, windowSize()));
    const stop = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', stop);
      window.removeEventListener('pointercancel', stop);
      dragRef.current = null;
    };
    if (dragRef.current) dragRef.current.stop();
    dragRef.current = { stop };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', stop);
    window.addEventListener('pointercancel', stop);
    e.preventDefault();
  }, []);
  const style = pos ? { position: 'fixed', left: pos.left + 'px', top: pos.top + 'px', margin: 0, transform: 'none' } : undefined;
  return { pos, style, onHeadPointerDown };
}

// ------------------------------------------------------------------ appearance preview

function applyLook(config, dark) {
  const A = globalThis.QLMUIApearance;
  try { if (A && typeof A.apply === 'function') A.apply(config, !!dark); } catch { /* the look stays */ }
  try { globalThis.dispatchEvent(new CustomEvent('qlm:appearance')); } catch { /* nothing listens */ }
}

// useAppearancePreview({enabled, config, dark, savedConfig}) → {markSaved}:
// while enabled, every change of the draft or of the theme is shown at once;
// when the dialog goes away the configuration last saved is put back for the
// last theme, so an unsaved edit disappears.
function useAppearancePreview({ enabled, config, dark, savedConfig } = {}) {
  const R = globalThis.React;
  const saved = R.useRef(null);
  const lastDark = R.useRef(!!dark);
  if (saved.current === null) saved.current = savedConfig || config || {};
  lastDark.current = !!dark;
  R.useEffect(() => {
    if (enabled) applyLook(config, dark);
  }, [enabled, dark, config]);
  R.useEffect(() => () => applyLook(saved.current, lastDark.current), []);
  const markSaved = R.useCallback(() => { saved.current = config; }, [config]);
  return { markSaved };
}

const QLMUIModalDrag = Object.freeze({ useDraggableModal, dragPosition, useAppearancePreview });

globalThis.QLMUIConfirm = QLMUIConfirm;
globalThis.QLMUIModalDrag = QLMUIModalDrag;
export { QLMUIConfirm, QLMUIModalDrag };
