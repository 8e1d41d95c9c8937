// The update prompts on screen: the rail's hook (the "more" button's ring and
// the menu's update item, bound to one rail updater per mount) and the
// settings dialog's group "版本与更新". The state and the host calls are
// QLMUpdatePrompts' (update-logic.js); this module only binds and draws.
//
// Global: QLMUIUpdatePrompts {useRailUpdate, UpdateRing, SettingsGroup}.
// Reads (at call time, optional): QLMUpdatePrompts, QLMUISettingsParts
// (Group, Row, Hint, Msg), React.

const G = (name) => globalThis[name];
const CIRC = 2 * Math.PI * 9;

function logic() {
  const L = G('QLMUpdatePrompts');
  return L && typeof L.createRailUpdater === 'function' ? L : null;
}

// The rail's update icon: a ring around an up arrow; while busy a track and
// a bar that fills from the top (or spins when the size is unknown).
function UpdateRing({ busy, progress }) {
  const indet = busy && typeof progress !== 'number';
  const p = typeof progress === 'number' ? Math.min(100, Math.max(0, progress)) : 0;
  return (
    <svg className="qlm-ic qlm-nav-up" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2"
      strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      {busy ? (
        <g transform="rotate(-90 12 12)">
          <circle className="qlm-nav-up-track" cx="12" cy="12" r="9" opacity="0.22" />
          <circle className={'qlm-nav-up-bar' + (indet ? ' qlm-nav-up-indet' : '')} cx="12" cy="12" r="9"
            strokeDasharray={indet ? '10 47' : String(CIRC)} strokeDashoffset={indet ? 0 : CIRC * (1 - p / 100)} />
        </g>
      ) : <circle cx="12" cy="12" r="9" />}
      <path d="M12 16V8" />
      <path d="m8.5 11.5 3.5-3.5 3.5 3.5" />
    </svg>
  );
}

// Follows an updater's state.
function useUpdaterState(updater, fallback) {
  const { useState, useEffect } = React;
  const [s, setS] = useState(() => (updater ? updater.getState() : fallback));
  useEffect(() => {
    if (!updater) return undefined;
    setS(updater.getState());
    return updater.subscribe((next) => setS(next));
  }, [updater]);
  return s;
}

// The rail's update state and drawing pieces: {info, status, busy, ring,
// item, check}. `opts.closeMenu` closes the "more" menu when the item is
// chosen. Checks once per mount.
function useRailUpdate(opts) {
  const { useRef, useEffect } = React;
  const ref = useRef(null);
  if (!ref.current) {
    const L = logic();
    ref.current = L ? L.createRailUpdater() : null;
  }
  const updater = ref.current;
  const s = useUpdaterState(updater, { info: null, message: '', busy: false, progress: null, phase: '' });
  useEffect(() => {
    if (!updater) return undefined;
    updater.check();
    return () => updater.destroy();
  }, [updater]);
  if (!updater) return null;
  const closeMenu = opts && typeof opts.closeMenu === 'function' ? opts.closeMenu : null;
  const label = logic().railItemLabel(s);
  const item = s.info ? (
    <button type="button" role="menuitem" className={'qlm-nav-more-item qlm-nav-more-up' + (s.busy ? ' qlm-nav-more-up-busy' : '')}
      onClick={() => { if (closeMenu) closeMenu(); updater.install(); }}>
      <UpdateRing busy={s.busy} progress={s.progress} />
      <span>{label}</span>
    </button>
  ) : null;
  return {
    info: s.info,
    status: s.message,
    busy: s.busy,
    ring: <UpdateRing busy={s.busy} progress={s.progress} />,
    item,
    check: () => updater.check(),
  };
}

// The settings dialog's group "版本与更新".
function SettingsGroup({ version }) {
  const { useMemo } = React;
  const L = logic();
  const updater = useMemo(() => (L ? L.createSettingsUpdater({ version }) : null), [L, version]);
  const s = useUpdaterState(updater, { info: null, message: '', installing: false });
  const P = G('QLMUISettingsParts') || {};
  const Group = P.Group || (({ title, children }) => <section className="qlm-setgroup"><div className="qlm-sethd">{title}</div>{children}</section>);
  const Row = P.Row || (({ label, children }) => <div className="qlm-setrow"><span className="qlm-setlabel">{label}</span>{children}</div>);
  const Hint = P.Hint || (({ children }) => <div className="qlm-sethint">{children}</div>);
  const bad = /^(检查失败|更新失败)：/.test(s.message || '');
  const shown = version ? String(version).replace(/^v/, '') : '';
  return (
    <Group title="版本与更新" className="qlm-update-group">
      <Row label="版本">
        <span className="qlm-update-version">{shown ? 'v' + shown : '未知'}</span>
        <button type="button" className="qlm-btn" onClick={() => updater && updater.check()}>检查更新</button>
        {s.info ? (
          <button type="button" className="qlm-btn qlm-btn-primary" disabled={!!s.installing}
            onClick={() => updater && updater.install()}>立即更新</button>
        ) : null}
      </Row>
      <Hint>更新来自应用内置的发布地址，下载后核对发布者签名（签名校验通过才会安装）</Hint>
      {s.message ? (P.Msg ? <P.Msg text={s.message} kind={bad ? 'err' : 'ok'} /> : <div className="qlm-setmsg">{s.message}</div>) : null}
    </Group>
  );
}

const QLMUIUpdatePrompts = Object.freeze({ useRailUpdate, UpdateRing, SettingsGroup });
globalThis.QLMUIUpdatePrompts = QLMUIUpdatePrompts;
export { QLMUIUpdatePrompts };
