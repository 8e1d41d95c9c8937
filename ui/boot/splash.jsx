// The splash the application shows while it loads. It takes over from the
// static splash of index.html (same structure and look) and follows the
// start-up progress until the application marks loading as finished. Storage
// notices raised during the start (a data file that could not be read, …)
// are listed under the bar, so they are seen before the main screen exists.
// Publishes QLMUISplash {Splash}; reads QLMBootProgress and QLMStorageNotices.

const STATIC_ID = 'qlm-boot-static';
const INITIAL = { pct: 0, label: '正在启动…', detail: '', indeterminate: true, done: false };

// The same line drawing as the static splash: three rounded squares and a dot.
function LogoMark() {
  return (
    <svg viewBox="0 0 24 24" width="100%" height="100%" fill="none" stroke="currentColor" strokeWidth="1.6"
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <rect x="3" y="3" width="7.5" height="7.5" rx="2" />
      <rect x="13.5" y="3" width="7.5" height="7.5" rx="2" />
      <rect x="3" y="13.5" width="7.5" height="7.5" rx="2" />
      <circle cx="17.25" cy="17.25" r="3.75" />
    </svg>
  );
}

function clampPct(v) {
  const n = Number(v);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, Math.round(n)));
}

function startNotices() {
  const q = globalThis.QLMStorageNotices;
  try {
    if (q && typeof q.startNotices === 'function') return q.startNotices();
  } catch { /* no notices to show */ }
  return [];
}

// The notices of the start, as a list under the bar (nothing when there are none).
export function SplashNotices({ notices }) {
  if (!Array.isArray(notices) || !notices.length) return null;
  return (
    <ul className="qlm-splash-notices" role="alert">
      {notices.map((n) => (
        <li key={n.id} className={'qlm-splash-notice is-' + (n.level || 'err')}>{n.message}</li>
      ))}
    </ul>
  );
}

function initialState() {
  const bp = globalThis.QLMBootProgress;
  try {
    if (bp && typeof bp.snapshot === 'function') return bp.snapshot();
  } catch { /* fall through to the initial state */ }
  return { ...INITIAL };
}

export function Splash({ fade = false, icon = null } = {}) {
  const { useState, useEffect } = React;
  const [state, setState] = useState(initialState);
  const [notices, setNotices] = useState(startNotices);

  useEffect(() => {
    const el = typeof document !== 'undefined' ? document.getElementById(STATIC_ID) : null;
    if (el && el.parentNode) el.parentNode.removeChild(el);
    const q = globalThis.QLMStorageNotices;
    let offNotices = null;
    if (q && typeof q.subscribe === 'function') {
      // Notices raised between the first render and this subscription.
      setNotices(startNotices());
      offNotices = q.subscribe((n) => { if (n && n.duringStart) setNotices(startNotices()); });
    }
    const bp = globalThis.QLMBootProgress;
    const off = bp && typeof bp.subscribe === 'function' ? bp.subscribe((s) => setState(s)) : null;
    return () => {
      if (typeof off === 'function') off();
      if (typeof offNotices === 'function') offNotices();
    };
  }, []);

  useEffect(() => {
    if (!fade) return;
    const bp = globalThis.QLMBootProgress;
    try { if (bp && typeof bp.finish === 'function') bp.finish(); } catch { /* nothing to undo */ }
  }, [fade]);

  const ind = !!state.indeterminate;
  const pct = clampPct(state.pct);
  const label = fade ? '加载完成' : (state.label || '');
  const text = (!fade && state.detail) ? label + ' · ' + state.detail : label;
  const pctText = (fade || ind) ? '' : pct + '%';

  return (
    <div className={'qlm-splash' + (fade ? ' qlm-splash-fade' : '')} role="status" aria-live="polite">
      <div className="qlm-splash-logo">{icon || <LogoMark />}</div>
      <div className="qlm-splash-title">岚星绘馆</div>
      <div className={'qlm-splash-bar' + (ind ? ' is-indeterminate' : '')} role="progressbar"
        aria-valuemin={0} aria-valuemax={100} aria-valuenow={ind ? undefined : pct}>
        <div className="qlm-splash-bar-fill" style={ind ? undefined : { width: pct + '%' }} />
      </div>
      <div className="qlm-splash-meta">
        <span className="qlm-splash-sub">{text}</span>
        <span className="qlm-splash-pct">{pctText}</span>
      </div>
      <SplashNotices notices={notices} />
    </div>
  );
}

export const QLMUISplash = Object.freeze({ Splash, SplashNotices });
globalThis.QLMUISplash = QLMUISplash;
