// Start-up progress: one shared state that the file store and the main
// screen's boot load report into and the splash shows. The bar never moves
// back, so a late report of an earlier phase cannot make it jump down.

const PHASES = Object.freeze({
  prepare: Object.freeze({ from: 0, to: 10, label: '准备资料目录' }),
  data: Object.freeze({ from: 10, to: 16, label: '读取 data.json' }),
  canvases: Object.freeze({ from: 16, to: 70, label: '读取画布' }),
  library: Object.freeze({ from: 70, to: 80, label: '读取资源库' }),
  finalize: Object.freeze({ from: 80, to: 96, label: '恢复会话' }),
});

const INITIAL = Object.freeze({ pct: 0, label: '正在启动…', detail: '', indeterminate: true, done: false });
const FINISH_LABEL = '加载完成';

function num(v) {
  const n = typeof v === 'number' ? v : (typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN);
  return Number.isFinite(n) ? n : 0;
}

function hasText(v) {
  return v !== undefined && v !== null && String(v) !== '';
}

export function createBootProgress() {
  let state = { ...INITIAL };
  const listeners = new Set();

  function tell() {
    for (const fn of Array.from(listeners)) {
      try { fn({ ...state }); } catch { /* a broken listener must not stop the others */ }
    }
  }

  function report(phase, done, total, detail) {
    if (state.done) return;
    const p = Object.prototype.hasOwnProperty.call(PHASES, phase) ? PHASES[phase] : null;
    if (!p) {
      if (hasText(detail)) state = { ...state, detail: String(detail) };
      tell();
      return;
    }
    const d = num(done);
    const t = num(total);
    const fraction = t > 0 ? Math.min(1, Math.max(0, d / t)) : 0;
    const value = Math.round(p.from + (p.to - p.from) * fraction);
    state = {
      ...state,
      pct: value > state.pct ? value : state.pct,
      indeterminate: !(t > 0),
      label: p.label,
      detail: hasText(detail) ? String(detail) : (t > 0 ? d + ' / ' + t : ''),
    };
    tell();
  }

  function note(detail) {
    if (state.done || !hasText(detail)) return;
    state = { ...state, detail: String(detail) };
    tell();
  }

  function finish() {
    if (state.done) return;
    state = { pct: 100, label: FINISH_LABEL, detail: '', indeterminate: false, done: true };
    tell();
  }

  function subscribe(listener) {
    if (typeof listener !== 'function') return () => {};
    listeners.add(listener);
    try { listener({ ...state }); } catch { /* ignored like every other call */ }
    return () => { listeners.delete(listener); };
  }

  return {
    report,
    note,
    finish,
    subscribe,
    snapshot: () => ({ ...state }),
    phases: PHASES,
  };
}

export const QLMBootProgress = createBootProgress();
globalThis.QLMBootProgress = QLMBootProgress;
