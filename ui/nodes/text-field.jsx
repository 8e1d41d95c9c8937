// A text field that keeps its own copy while the user types and hands the
// text on only after a pause (350 ms) or when the field is left, so a board
// with many cards is not rebuilt on every key; and the height rule of the
// growing text areas of node cards.
//
// Globals: QLMTextField {LocalTextField, autoGrow, autoGrowAll, scheduleAutoGrow,
// needsGrow, COMMIT_DELAY_MS}.
// Reads: React.

export const COMMIT_DELAY_MS = 350;

// Height follows the content, never below 56 px.
export function autoGrow(el) {
  if (!el || !el.style) return;
  el.style.height = 'auto';
  el.style.height = Math.max(56, el.scrollHeight || 0) + 'px';
}

// The same rule for many text areas at once: every height is reset first,
// then every content height read (one layout for all of them), then every
// height written. Done per element, 2,000 cards mounting together laid the
// page out 2,000 times.
export function autoGrowAll(list) {
  const els = [];
  for (const el of list || []) {
    if (!el || !el.style || el.isConnected === false) continue;
    // a card kept out of view (data-off) is not laid out: its text areas
    // grow when it is shown
    if (typeof el.closest === 'function' && el.closest('[data-off]')) { el.__qlmGrownFor = undefined; continue; }
    els.push(el);
  }
  for (const el of els) el.style.height = 'auto';
  const heights = els.map((el) => Math.max(56, el.scrollHeight || 0));
  els.forEach((el, i) => { el.style.height = heights[i] + 'px'; el.__qlmGrownFor = grownKey(el); });
  return els.length;
}

// What a text area's height was last found for: its text and its card's
// width (the card's own style, read without a layout).
function grownKey(el) {
  const card = typeof el.closest === 'function' ? el.closest('.qlm-node') : null;
  return String(el.value) + '\u0000' + (card && card.style ? card.style.width : '');
}

// Whether a text area must grow again: never grown while laid out, or grown
// for another text or card width. A card shown again while a pan reveals it
// keeps the heights found when it was last in view: growing all of its text
// areas again laid the revealed cards out twice in the pan's frame.
export function needsGrow(el) {
  return !!el && el.__qlmGrownFor !== grownKey(el);
}

// Queues a text area for autoGrowAll: everything queued while React commits
// (the layout effects of every card of one render) is sized together right
// after the commit, before the frame is painted.
const growQueue = new Set();
let growQueued = false;
export function scheduleAutoGrow(el) {
  if (!el) return;
  growQueue.add(el);
  if (growQueued) return;
  growQueued = true;
  const run = () => {
    growQueued = false;
    const list = [...growQueue];
    growQueue.clear();
    autoGrowAll(list);
  };
  if (typeof queueMicrotask === 'function') queueMicrotask(run);
  else Promise.resolve().then(run);
}

const str = (v) => (v == null ? '' : String(v));

export function LocalTextField(props) {
  const R = globalThis.React;
  const {
    value, onCommit, onInput, onBlur, onFocus, onPointerDown, onKeyDown, className, placeholder, readOnly,
    spellCheck, refEl, textarea, type, ...rest
  } = props;
  const [local, setLocal] = R.useState(str(value));
  const committed = R.useRef(str(value));
  const current = R.useRef(str(value));
  const timer = R.useRef(null);
  const commitRef = R.useRef(onCommit);
  commitRef.current = onCommit;

  const clear = () => { if (timer.current) { clearTimeout(timer.current); timer.current = null; } };
  const commit = () => {
    clear();
    const t = current.current;
    if (t === committed.current) return;
    committed.current = t;
    if (typeof commitRef.current === 'function') commitRef.current(t);
  };

  // A new value from outside replaces the local copy, unless it is just the
  // text this field committed.
  R.useEffect(() => {
    const v = str(value);
    if (v === committed.current) return;
    clear();
    committed.current = v;
    current.current = v;
    setLocal(v);
  }, [value]);

  // Whatever is still pending when the field goes away is committed, not lost.
  R.useEffect(() => () => { if (timer.current) commit(); }, []);

  const setRefs = R.useCallback((node) => {
    if (typeof refEl === 'function') refEl(node);
    else if (refEl && typeof refEl === 'object') refEl.current = node;
  }, [refEl]);

  // (autocomplete off: a card's fields stay out of the engine's saving of
  // form state, see the node bodies)
  const handlers = {
    value: local,
    onChange: (e) => {
      const v = e.target.value;
      current.current = v;
      setLocal(v);
      if (typeof onInput === 'function') onInput(v, e);
      clear();
      timer.current = setTimeout(commit, COMMIT_DELAY_MS);
    },
    onBlur: (e) => { commit(); if (typeof onBlur === 'function') onBlur(e); },
    onFocus, onPointerDown, onKeyDown, className, placeholder, readOnly, spellCheck, autoComplete: 'off', ref: setRefs, ...rest,
  };
  return textarea
    ? R.createElement('textarea', handlers)
    : R.createElement('input', { type: type || 'text', ...handlers });
}

export const QLMTextField = Object.freeze({ LocalTextField, autoGrow, autoGrowAll, scheduleAutoGrow, needsGrow, COMMIT_DELAY_MS });
globalThis.QLMTextField = QLMTextField;
