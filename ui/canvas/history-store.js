// Undo history of the open boards. Each open board owns one record
// {stack, idx} of whole-graph snapshots; this store works on the active one.
//
// The entry at idx always equals the live graph: a board's history starts with
// a baseline of the graph as loaded (`baseline`), and every recorded change
// pushes the graph as it is AFTER the change (`push` right after the commit,
// `pushDebounced` after each edit of a burst). Undo restores the entry below
// idx, redo the entry above, so one change takes exactly one undo and one redo.
//
// Limits: 20 entries per board, a budget of characters over all open boards'
// stacks (least recently used boards are trimmed first, the active one last,
// never below 3 entries each), and a background sweep that moves large inline
// images out of old snapshots.

export const HISTORY_MAX = 20;
export const HISTORY_BYTES_BUDGET = 62914560;
export const HISTORY_MIN_KEEP = 3;
export const DEBOUNCE_MS = 800;
export const TYPING_MS = 1600;
const SWEEP_GAP_MS = 120;
const SWEEP_MAX_STEPS = 8;
const SWEEP_MAX_MS = 8000;

function fresh() {
  return { stack: [], idx: -1 };
}

export function create(deps = {}) {
  const d = deps || {};
  const now = typeof d.now === 'function' ? d.now : () => Date.now();
  const snapshot = () => d.snapshot();
  const listeners = new Set();
  // Sizes are measured once per snapshot; a push then costs one measurement,
  // not a walk over every snapshot of every board.
  const sizes = new WeakMap();
  // When each record was last the active one, to trim the least used first.
  const lastUsed = new WeakMap();
  let useSeq = 0;
  const handled = new WeakSet();

  let active = fresh();
  let pendingTimer = null;
  let pendingRecord = null;
  let pendingSnap = null;
  let typingUntil = 0;
  let sweeping = false;
  let swept = 0;

  function touch(record) {
    useSeq += 1;
    lastUsed.set(record, useSeq);
  }
  touch(active);

  function notify() {
    for (const fn of Array.from(listeners)) {
      try { fn(); } catch { /* a failing listener is ignored */ }
    }
  }

  function sizeOf(snap) {
    if (!snap || typeof snap !== 'object') return 0;
    let n = sizes.get(snap);
    if (n === undefined) {
      try { n = Number(d.bytesOf ? d.bytesOf(snap) : 0) || 0; } catch { n = 0; }
      sizes.set(snap, n);
    }
    return n;
  }

  function validRecord(record) {
    if (!record || typeof record !== 'object') return fresh();
    if (!Array.isArray(record.stack)) { record.stack = []; record.idx = -1; }
    if (typeof record.idx !== 'number' || !Number.isFinite(record.idx)) record.idx = record.stack.length - 1;
    record.idx = Math.max(-1, Math.min(record.stack.length - 1, Math.floor(record.idx)));
    return record;
  }

  function setActive(record) {
    const next = validRecord(record);
    // A burst of the board being left is recorded into that board's history
    // (its snapshot was taken on that board), not lost and not misfiled.
    if (next !== active && pendingTimer) flushPending();
    active = next;
    touch(active);
    return active;
  }

  function getActive() {
    return active;
  }

  function cancelTimer() {
    if (pendingTimer) clearTimeout(pendingTimer);
    pendingTimer = null;
    pendingRecord = null;
    pendingSnap = null;
  }

  // Appends a snapshot as the newest entry of a history (the active one by
  // default): redo entries after idx go, the oldest beyond the limit go.
  function record(snap, into) {
    const rec = into || active;
    const st = rec.stack;
    if (st.length > rec.idx + 1) st.length = rec.idx + 1;
    st.push(snap);
    while (st.length > HISTORY_MAX) st.shift();
    rec.idx = st.length - 1;
    sizeOf(snap);
    try { evictGlobal(); } catch { /* the budget is best effort */ }
    schedule();
    notify();
  }

  // Records the graph as loaded, so the first change can be undone. Does
  // nothing when the active history already has entries.
  function baseline() {
    if (active.stack.length) return false;
    cancelTimer();
    const snap = snapshot();
    active.stack.push(snap);
    active.idx = 0;
    sizeOf(snap);
    try { evictGlobal(); } catch { /* best effort */ }
    notify();
    return true;
  }

  function push() {
    // A burst still waiting is recorded first, as its own step.
    flushPending();
    record(snapshot());
  }

  // Called after each edit of a burst (typing, a run of field changes): the
  // graph after the latest edit is kept and recorded once the burst has been
  // quiet for 800 ms. It is taken now, not when the timer fires, so a drag
  // that is moving nodes at that moment does not leak into the entry.
  function pushDebounced() {
    if (pendingTimer) clearTimeout(pendingTimer);
    pendingRecord = active;
    pendingSnap = snapshot();
    pendingTimer = setTimeout(() => {
      const target = pendingRecord;
      const snap = pendingSnap;
      pendingTimer = null;
      pendingRecord = null;
      pendingSnap = null;
      if (!target || !snap) return;
      record(snap, target);
    }, DEBOUNCE_MS);
  }

  function discardPending() {
    cancelTimer();
  }

  // Records a pending burst at once (before undo, redo or leaving the board,
  // while the live graph still shows it). Answers whether there was one.
  function flushPending() {
    if (!pendingTimer) return false;
    const target = pendingRecord;
    const snap = pendingSnap;
    cancelTimer();
    if (!target || !snap) return false;
    record(snap, target);
    return true;
  }

  function move(delta) {
    flushPending();
    const to = active.idx + delta;
    if (active.idx < 0 || to < 0 || to >= active.stack.length) return false;
    let ok;
    try { ok = d.restore ? d.restore(active.stack[to]) : true; } catch { ok = false; }
    // A refused restore (another board's snapshot) leaves the history where it
    // is, so its current entry still matches the unchanged canvas.
    if (ok === false) return false;
    active.idx = to;
    touch(active);
    notify();
    return true;
  }

  function undo() { return move(-1); }
  function redo() { return move(1); }
  function canUndo() { return active.idx > 0 || (!!pendingTimer && pendingRecord === active && active.idx >= 0); }
  function canRedo() { return !pendingTimer && active.idx < active.stack.length - 1; }

  function evictGlobal() {
    let others = [];
    try { others = typeof d.otherStacks === 'function' ? d.otherStacks() || [] : []; } catch { others = []; }
    const seenLists = new Set([active.stack]);
    const records = [];
    // Records this store never saw active count as the oldest, in reverse of
    // the given order (which lists the most recently used first).
    const given = Array.isArray(others) ? others.slice().reverse() : [];
    for (const r of given) {
      if (!r || !Array.isArray(r.stack) || seenLists.has(r.stack)) continue;
      seenLists.add(r.stack);
      records.push(r);
    }
    const rank = (r) => (lastUsed.has(r) ? lastUsed.get(r) : 0);
    records.sort((a, b) => rank(a) - rank(b));
    records.push(active);
    let total = 0;
    for (const r of records) for (const s of r.stack) total += sizeOf(s);
    if (total <= HISTORY_BYTES_BUDGET) return;
    for (const r of records) {
      // The entry at idx is what that board shows: it is never dropped.
      while (r.stack.length > HISTORY_MIN_KEEP && total > HISTORY_BYTES_BUDGET && r.idx > 0) {
        const gone = r.stack.shift();
        total -= sizeOf(gone);
        r.idx -= 1;
      }
      if (total <= HISTORY_BYTES_BUDGET) return;
    }
  }

  function noteTyping() { typingUntil = now() + TYPING_MS; }
  function clearTyping() { typingUntil = 0; }
  function isTyping() { return now() < typingUntil; }

  // Snapshots do not change once recorded (only the sweep rewrites them, and
  // a swept one is never looked at again), so each is searched for inline
  // images once instead of on every push.
  const bigSeen = new WeakMap();
  function bigImageIn(snap) {
    let v = bigSeen.get(snap);
    if (v === undefined) {
      try { v = !!(d.hasBigImage && d.hasBigImage(snap)); } catch { v = false; }
      bigSeen.set(snap, v);
    }
    return v;
  }

  function schedule() {
    if (isTyping() || sweeping || typeof d.unhydrate !== 'function') return;
    sweeping = true;
    const began = now();
    let steps = 0;
    const step = async () => {
      try {
        if (steps >= SWEEP_MAX_STEPS || now() - began >= SWEEP_MAX_MS) { sweeping = false; return; }
        const cand = active.stack.find((s) => !!s && !handled.has(s) && bigImageIn(s));
        if (!cand) { sweeping = false; return; }
        handled.add(cand);
        steps += 1;
        await d.unhydrate(cand);
        sizes.delete(cand);
        swept += 1;
        if (typeof d.onSwept === 'function') d.onSwept(swept);
      } catch { /* a failing step is skipped; the next one follows */ }
      setTimeout(step, SWEEP_GAP_MS);
    };
    // the first step right after the change that started the sweep, not in
    // its task (looking through a 2,000-node snapshot delayed the release of
    // a drag)
    setTimeout(step, 0);
  }

  function sweepState() { return { sweeping, swept }; }

  function subscribe(listener) {
    if (typeof listener !== 'function') return () => {};
    listeners.add(listener);
    return () => { listeners.delete(listener); };
  }

  function snapshotVersion() {
    return (active.idx + 1) * 100000 + active.stack.length;
  }

  // Characters held by the active history (for the memory samples).
  function activeBytes() {
    let n = 0;
    for (const s of active.stack) n += sizeOf(s);
    return n;
  }

  return {
    HISTORY_MAX, HISTORY_BYTES_BUDGET, HISTORY_MIN_KEEP,
    setActive, getActive, baseline, push, pushDebounced, discardPending, flushPending,
    undo, redo, canUndo, canRedo, evictGlobal, schedule, noteTyping, clearTyping, isTyping,
    sweepState, subscribe, snapshotVersion, activeBytes,
  };
}

// The restore the main screen hands to its history: a snapshot taken on
// another board is refused (and written to the crash log) instead of being
// committed over the board on screen.
export function guardedRestore(options = {}) {
  const o = options || {};
  return function restore(snap) {
    if (!snap) return false;
    let current = '';
    try { current = typeof o.boardId === 'function' ? o.boardId() : o.boardId; } catch { current = ''; }
    if (snap.boardId && snap.boardId !== current) {
      try {
        const log = globalThis.QLMCrashLog;
        if (log && typeof log.record === 'function') {
          const version = typeof o.version === 'function' ? o.version() : o.version;
          log.record('restore-guard', {
            scope: 'history-restore',
            message: '拒绝跨画板恢复：快照 ' + snap.boardId + ' ≠ 当前 ' + current,
            version: version == null ? '' : String(version),
            boardId: current == null ? '' : String(current),
          });
        }
      } catch { /* the crash log never blocks the refusal */ }
      return false;
    }
    const r = typeof o.apply === 'function' ? o.apply(snap) : undefined;
    return r !== false;
  };
}

const QLMHistoryStore = { create, guardedRestore, HISTORY_MAX, HISTORY_BYTES_BUDGET, HISTORY_MIN_KEEP };

globalThis.QLMHistoryStore = QLMHistoryStore;
