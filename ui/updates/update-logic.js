// The update prompts' state without drawing: the rail's updater (one check
// per mount, the installation with its progress events) and the settings
// group's updater (check and install on demand). Both call the host's
// check_update / install_update; the rail also follows the host event
// "qlm-update-progress" while an installation runs. Before either installs,
// the open board is written at once (the host then leaves through its
// orderly exit, so the page flushes what remains).
//
// Global: QLMUpdatePrompts {createRailUpdater, createSettingsUpdater,
// progressOf, railItemLabel, hostCalls}. Reads (at call time, optional):
// __ORVELLE__ (core.invoke, event.listen), QLMMainScreen (current().saveNow).

const RAIL_NO_HOST = '桌面端不可用';
const SETTINGS_NO_HOST = '桌面壳未就绪，无法检查更新';
const INSTALLING_TEXT = '正在下载并安装，完成后会自动重启…';
const DONE_TEXT = '安装完成，正在重启…';

const G = (name) => globalThis[name];

function errText(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message) return e.message;
  if (typeof e === 'string') return e;
  return String(e);
}

// The host's command call and event facility; without the host every call
// rejects with `noHost`.
function hostCalls(noHost) {
  const h = G('__ORVELLE__');
  const core = h && h.core;
  const ev = h && h.event;
  return {
    invoke(cmd, args) {
      if (!core || typeof core.invoke !== 'function') return Promise.reject(new Error(noHost));
      return core.invoke(cmd, args || {});
    },
    listen(name, fn) {
      if (!ev || typeof ev.listen !== 'function') return Promise.resolve(() => {});
      return Promise.resolve(ev.listen(name, fn));
    },
  };
}

// Writes the open board at once; a failure is not a reason to stay on the
// old version (the orderly exit writes again).
async function saveOpenBoard() {
  try {
    const ms = G('QLMMainScreen');
    const app = ms && typeof ms.current === 'function' ? ms.current() : null;
    if (app && typeof app.saveNow === 'function') await app.saveNow();
  } catch { /* the exit's flush still runs */ }
}

// A progress event's effect on the ring: {phase, progress}.
function progressOf(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  if (p.phase === 'installing') return { phase: 'installing', progress: 100 };
  const total = Number(p.total);
  const done = Number(p.downloaded);
  if (p.total != null && Number.isFinite(total) && total > 0 && Number.isFinite(done)) {
    return { phase: 'downloading', progress: Math.min(99, Math.max(1, Math.round((done / total) * 100))) };
  }
  return { phase: 'downloading', progress: null };
}

// The rail's update item text.
function railItemLabel(s) {
  if (!s || !s.info) return '';
  if (s.busy) {
    if (s.phase === 'installing') return '正在安装…';
    return '正在下载…' + (typeof s.progress === 'number' ? ' ' + s.progress + '%' : '');
  }
  return '升级到 v' + s.info.version + (s.info.notes ? '：' + s.info.notes : '');
}

// Tiny state holder with change subscribers.
function holder(initial) {
  let state = initial;
  const subs = new Set();
  return {
    get: () => state,
    set(patch) {
      state = { ...state, ...patch };
      for (const fn of [...subs]) { try { fn(state); } catch { /* a subscriber's fault stays its own */ } }
    },
    subscribe(fn) { subs.add(fn); return () => subs.delete(fn); },
  };
}

// The rail's updater. deps (optional): {calls, save}.
function createRailUpdater(deps) {
  const d = deps || {};
  const calls = () => d.calls || hostCalls(RAIL_NO_HOST);
  const save = d.save || saveOpenBoard;
  const st = holder({ info: null, message: '', busy: false, progress: null, phase: '' });
  let unlisten = null;
  let listening = false;
  let gone = false;

  const stopListening = () => {
    listening = false;
    const u = unlisten;
    unlisten = null;
    if (typeof u === 'function') { try { u(); } catch { /* already gone */ } }
  };
  const onProgress = (ev) => {
    if (!listening || !st.get().busy) return;
    st.set(progressOf(ev && Object.prototype.hasOwnProperty.call(ev, 'payload') ? ev.payload : ev));
  };
  const startListening = () => {
    listening = true;
    Promise.resolve(calls().listen('qlm-update-progress', onProgress)).then((u) => {
      // Registered only after the installation ended or the rail went away.
      if (!listening || gone) { if (typeof u === 'function') { try { u(); } catch { /* gone */ } } return; }
      unlisten = u;
    }, () => {});
  };
  const idle = (patch) => {
    stopListening();
    st.set({ busy: false, progress: null, phase: '', ...patch });
  };

  return {
    getState: st.get,
    subscribe: st.subscribe,
    async check() {
      if (gone) return;
      st.set({ message: '正在检查…' });
      try {
        const r = await calls().invoke('check_update', {});
        if (gone) return;
        if (r && typeof r === 'object' && r.version) st.set({ info: r, message: '发现新版本 v' + r.version });
        else st.set({ info: null, message: '已是最新版本' });
      } catch (e) {
        if (gone) return;
        const t = errText(e);
        st.set({ info: null, message: t.includes(RAIL_NO_HOST) ? '' : '检查失败：' + t });
      }
    },
    async install() {
      if (gone || st.get().busy) return;
      st.set({ busy: true, progress: 0, phase: 'downloading', message: INSTALLING_TEXT });
      startListening();
      try {
        await save();
        const r = await calls().invoke('install_update', {});
        if (gone) return;
        // false: the release was withdrawn since the check.
        if (r === false) idle({ info: null, message: '已是最新版本' });
        else st.set({ message: DONE_TEXT });
      } catch (e) {
        if (gone) return;
        idle({ message: '更新失败：' + errText(e) });
      }
    },
    destroy() { gone = true; stopListening(); },
  };
}

// The settings group's updater. deps: {version, calls?, save?}.
function createSettingsUpdater(deps) {
  const d = deps || {};
  const calls = () => d.calls || hostCalls(SETTINGS_NO_HOST);
  const save = d.save || saveOpenBoard;
  const version = () => (d.version ? String(d.version).replace(/^v/, '') : '');
  const st = holder({ info: null, message: '', installing: false });
  return {
    getState: st.get,
    subscribe: st.subscribe,
    async check() {
      st.set({ message: '正在检查…' });
      try {
        const r = await calls().invoke('check_update', {});
        if (r && typeof r === 'object') {
          st.set({ info: r, message: '发现新版本 v' + (r.version || '') + (r.notes ? '：' + r.notes : '') });
        } else {
          st.set({ info: null, message: '已是最新版本（v' + version() + '）' });
        }
      } catch (e) {
        st.set({ info: null, message: '检查失败：' + errText(e) });
      }
    },
    async install() {
      // One installation at a time: the button is disabled meanwhile.
      if (st.get().installing) return;
      st.set({ installing: true, message: INSTALLING_TEXT });
      try {
        await save();
        const r = await calls().invoke('install_update', {});
        if (r === false) st.set({ installing: false, info: null, message: '已是最新版本（v' + version() + '）' });
        else st.set({ message: DONE_TEXT });
      } catch (e) {
        st.set({ installing: false, message: '更新失败：' + errText(e) });
      }
    },
  };
}

const QLMUpdatePrompts = Object.freeze({ createRailUpdater, createSettingsUpdater, progressOf, railItemLabel, hostCalls });
globalThis.QLMUpdatePrompts = QLMUpdatePrompts;
export { QLMUpdatePrompts };
