// Hooks the main screen uses around its boards: the viewport kept per board,
// notices and toasts (also the storage notices queued before the screen
// existed), the persistent-storage request, automatic backups, the export
// reminder, following gallery changes of other pages, making gallery
// thumbnails ahead of need in idle time, the saved appearance kept on the
// document, the data directory's upkeep once after the start, and whether
// the data directory takes writes.
//
// Global: QLMVeloraHooks {useViewportPersistence, useNotifications,
// useStoragePersist, useAutoBackup, useExportReminder, useOutputsSync,
// useGalleryPrewarm, useAppearance, useDataUpkeep, runDataUpkeep,
// useDiskState, afterDiskRecovered, NOTICE_ERR_MS, TOAST_MS, UPKEEP_AFTER_MS}.
// Reads: QLMStorageFile, QLMStorageFileUpkeep (keepListOf), QLMStorageRuntime,
// QLMStorageNotices, QLMStorageHealth, QLMStorageAutoBackup,
// QLMRuntimeChannel, QLMUITheme (applyAppearance), React.

const VIEWPORT_FLUSH_MS = 300;
const DOCK_RETRY_MS = 1000;
const NOTICE_ERR_MS = 5200;
const TOAST_MS = 2600;
const DAY_MS = 86400000;
const PREWARM_AFTER_MS = 30000;
const PREWARM_IDLE_TIMEOUT_MS = 8000;
const PREWARM_GESTURE_WAIT_MS = 250;
const PREWARM_SAVE_WAIT_MS = 1200;
const PREWARM_STEP_MS = 120;
const PREWARM_SIZE = 320;
const UPKEEP_AFTER_MS = 8000;
const UPKEEP_MAX_MB = 300;

const G = (name) => globalThis[name];
const R = () => globalThis.React;
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fileStore() {
  const F = G('QLMStorageFile');
  try { return F && (typeof F.enabled === 'function' ? F.enabled() : !!F.enabled) ? F : null; } catch { return null; }
}

// The store viewports are written to: the file store's runtime store, else
// the page's runtime store, else local storage.
function viewportStore() {
  const F = fileStore();
  if (F && F.runtime && typeof F.runtime.set === 'function') return F.runtime;
  const RT = G('QLMStorageRuntime');
  if (RT && typeof RT.set === 'function') return RT;
  return {
    set: (k, v) => { try { globalThis.localStorage.setItem(k, JSON.stringify(v)); return true; } catch { return false; } },
  };
}

function dockInsetKnown() {
  try {
    const v = getComputedStyle(document.documentElement).getPropertyValue('--qlm-dock-l');
    return String(v || '').trim() !== '';
  } catch { return true; }
}

// ------------------------------------------------------------------ viewport

// useViewportPersistence(activeWsId, views): the view of the store `views`
// (get, subscribe) written for the active board VIEWPORT_FLUSH_MS after it
// last changed, and at once when the page is left. It listens to the store
// itself: a view committed at the end of a pan does not redraw the screen.
function useViewportPersistence(activeWsId, views) {
  const { useRef, useEffect, useCallback } = R();
  const viewportRef = useRef(views.get());
  const activeWsRef = useRef(activeWsId);
  // seen: the view of the first render (a change made before the store is
  // listened to is written as well)
  const state = useRef(null);
  if (!state.current) state.current = { dirty: false, timer: null, seen: views.get() };
  viewportRef.current = views.get();
  activeWsRef.current = activeWsId;

  const flushViewport = useCallback(() => {
    const st = state.current;
    if (st.timer) { clearTimeout(st.timer); st.timer = null; }
    if (!st.dirty) return false;
    if (!dockInsetKnown()) {
      st.timer = setTimeout(() => { st.timer = null; flushViewport(); }, DOCK_RETRY_MS);
      return false;
    }
    st.dirty = false;
    const vp = viewportRef.current;
    const store = viewportStore();
    try {
      store.set('qlm_viewport', vp);
      if (activeWsRef.current) store.set('qlm_viewport_' + activeWsRef.current, vp);
    } catch { /* the next change writes it again */ }
    const F = fileStore();
    if (F && typeof F.flush === 'function') { try { const p = F.flush(); if (p && p.catch) p.catch(() => {}); } catch { /* flushed later */ } }
    return true;
  }, []);

  useEffect(() => {
    const changed = (vp) => {
      const st = state.current;
      viewportRef.current = vp;
      st.dirty = true;
      if (st.timer) clearTimeout(st.timer);
      st.timer = setTimeout(() => { st.timer = null; flushViewport(); }, VIEWPORT_FLUSH_MS);
    };
    if (views.get() !== state.current.seen) changed(views.get());
    return views.subscribe(changed);
  }, [views]);

  useEffect(() => {
    const now = () => { const st = state.current; if (st.timer) { clearTimeout(st.timer); st.timer = null; } flushViewport(); };
    const onVis = () => { if (document.visibilityState === 'hidden') now(); };
    window.addEventListener('beforeunload', now);
    window.addEventListener('pagehide', now);
    document.addEventListener('visibilitychange', onVis);
    return () => {
      window.removeEventListener('beforeunload', now);
      window.removeEventListener('pagehide', now);
      document.removeEventListener('visibilitychange', onVis);
      const st = state.current;
      if (st.timer) { clearTimeout(st.timer); st.timer = null; }
    };
  }, []);

  return { viewportRef, activeWsRef, flushViewport };
}

// ------------------------------------------------------------------ notices

// useNotifications({sinks}) → {notice, setNotice, toast, setToast, showToast}.
// The functions keep their identity for the life of the component. Storage
// trouble raised before the screen could show it waits in the store's queue
// and is shown as soon as the screen mounts.
function useNotifications(opts) {
  const { useState, useRef, useEffect } = R();
  const o = isObj(opts) ? opts : {};
  const [notice, setNoticeState] = useState(null);
  const [toast, setToastState] = useState(null);
  const fns = useRef(null);
  if (!fns.current) {
    const timers = { notice: null, toast: null };
    const setNotice = (n) => {
      if (timers.notice) { clearTimeout(timers.notice); timers.notice = null; }
      const next = n && typeof n === 'object' ? { type: n.type === 'ok' ? 'ok' : 'err', text: String(n.text == null ? '' : n.text) } : null;
      setNoticeState(next);
      if (next && next.type !== 'ok') timers.notice = setTimeout(() => { timers.notice = null; setNoticeState(null); }, NOTICE_ERR_MS);
    };
    const setToast = (t) => setToastState(t || null);
    const showToast = (text, type) => {
      if (timers.toast) clearTimeout(timers.toast);
      setToastState({ text: String(text == null ? '' : text), type: type === 'err' ? 'err' : 'ok' });
      timers.toast = setTimeout(() => { timers.toast = null; setToastState(null); }, TOAST_MS);
    };
    fns.current = { setNotice, setToast, showToast, timers };
  }
  const sinks = Array.isArray(o.sinks) ? o.sinks : [];
  useEffect(() => {
    const { setNotice } = fns.current;
    for (const s of sinks) {
      if (!s || !s.obj) continue;
      s.obj.fn = (text, type) => setNotice({ type: type === 'ok' ? 'ok' : 'err', text: text ? String(text) : (s.defaultText || '') });
    }
    const SN = G('QLMStorageNotices');
    let release = null;
    if (SN && typeof SN.take === 'function') {
      try {
        release = SN.take((rec) => {
          if (rec && rec.message) setNotice({ type: rec.level === 'err' ? 'err' : 'ok', text: String(rec.message) });
        });
      } catch { release = null; }
    }
    return () => {
      for (const s of sinks) if (s && s.obj) s.obj.fn = null;
      if (typeof release === 'function') release();
      const t = fns.current.timers;
      if (t.notice) clearTimeout(t.notice);
      if (t.toast) clearTimeout(t.toast);
    };
  }, []);
  return { notice, setNotice: fns.current.setNotice, toast, setToast: fns.current.setToast, showToast: fns.current.showToast };
}

// ------------------------------------------------------------------ persistent storage

function useStoragePersist(delay) {
  const { useState, useEffect } = R();
  const [status, setStatus] = useState({ status: 'unknown' });
  useEffect(() => {
    const ms = typeof delay === 'number' ? delay : 3000;
    let alive = true;
    const t = setTimeout(async () => {
      const H = G('QLMStorageHealth');
      if (!H) return;
      try {
        const r = typeof H.requestPersistent === 'function' ? await H.requestPersistent() : null;
        if (alive && isObj(r)) setStatus((s) => ({ ...s, ...r }));
      } catch (e) {
        if (alive) setStatus((s) => ({ ...s, status: 'denied', error: (e && e.message) || String(e) }));
      }
      try {
        const est = typeof H.estimate === 'function' ? await H.estimate() : null;
        if (alive && isObj(est)) setStatus((s) => ({ ...s, usage: est.usage, quota: est.quota }));
      } catch { /* the status stays without figures */ }
    }, ms);
    return () => { alive = false; clearTimeout(t); };
  }, []);
  return status;
}

// ------------------------------------------------------------------ automatic backups

function buildVersion() {
  const B = G('QLMBoot');
  return (B && B.buildText) || '';
}

function useAutoBackup(delay) {
  const { useState, useRef, useEffect, useCallback } = R();
  const [autoBackup, setAutoBackup] = useState({ list: [], lastAt: 0, busy: false, error: '', savedAt: 0 });
  const mod = useRef(null);
  const get = () => {
    if (mod.current) return mod.current;
    const A = G('QLMStorageAutoBackup');
    if (!A || typeof A.create !== 'function') return null;
    try { mod.current = A.create({ version: buildVersion() }); } catch { mod.current = null; }
    return mod.current;
  };
  const autoBackupRefresh = useCallback(async () => {
    const m = get();
    if (!m) return { ok: false, error: 'indexedDB 不可用' };
    try {
      const list = (await m.list()) || [];
      const first = Array.isArray(list) ? list[0] : null;
      setAutoBackup((s) => ({ ...s, list: Array.isArray(list) ? list : [], lastAt: first ? Number(first.at || first.time || 0) : 0 }));
      return { ok: true, list };
    } catch (e) { return { ok: false, error: (e && e.message) || String(e) }; }
  }, []);
  const saveWith = useCallback(async (reason) => {
    const m = get();
    if (!m) return { ok: false, error: 'indexedDB 不可用' };
    setAutoBackup((s) => ({ ...s, busy: true, error: '' }));
    let r;
    try { r = await m.save(reason); } catch (e) { r = { ok: false, error: (e && e.message) || String(e) }; }
    const ok = !!(r && (r.ok === true || r === true));
    setAutoBackup((s) => ({ ...s, busy: false, error: ok ? '' : String((r && r.error && (r.error.message || r.error)) || '备份失败'), savedAt: ok ? Date.now() : s.savedAt }));
    await autoBackupRefresh();
    return r;
  }, []);
  const autoBackupSave = useCallback(() => saveWith('manual'), []);
  const autoBackupRestore = useCallback(async (id) => {
    const m = get();
    if (!m) return { ok: false, error: 'indexedDB 不可用' };
    try { return await m.restore(id); } catch (e) { return { ok: false, error: (e && e.message) || String(e) }; }
  }, []);
  useEffect(() => {
    if (!(typeof delay === 'number' && delay > 0)) return undefined;
    let alive = true;
    const t = setTimeout(async () => {
      await autoBackupRefresh();
      const m = get();
      if (!alive || !m || typeof m.due !== 'function') return;
      let due = false;
      try { due = !!(await m.due()); } catch { due = false; }
      if (alive && due) await saveWith('auto');
    }, delay);
    return () => { alive = false; clearTimeout(t); };
  }, []);
  return { autoBackup, autoBackupSave, autoBackupRestore, autoBackupRefresh };
}

// ------------------------------------------------------------------ export reminder

function rawGet(key) {
  try { return globalThis.localStorage.getItem(key); } catch { return null; }
}
function rawSet(key, v) {
  try { globalThis.localStorage.setItem(key, v); } catch { /* shown again tomorrow */ }
}
function accessRaw() {
  const F = fileStore();
  if (F && F.runtime && typeof F.runtime.rawGet === 'function') return { get: (k) => F.runtime.rawGet(k, null), set: (k, v) => F.runtime.rawSet(k, v) };
  return { get: rawGet, set: rawSet };
}
function utcDate(ms) { return new Date(ms).toISOString().slice(0, 10); }

function useExportReminder(opts) {
  const { useState, useCallback } = R();
  const o = isObj(opts) ? opts : {};
  const days = typeof o.days === 'number' ? o.days : 14;
  const [dismissedOn, setDismissed] = useState(() => accessRaw().get('qlm_backup_remind_dismiss'));
  const dismiss = useCallback(() => {
    const today = utcDate(Date.now());
    accessRaw().set('qlm_backup_remind_dismiss', today);
    setDismissed(today);
  }, []);
  const last = Number(accessRaw().get('qlm_backup_last_export_at'));
  if (!(last > 0)) return { show: false, ageDays: 0, dismiss };
  const ageDays = Math.floor((Date.now() - last) / DAY_MS);
  const show = !!o.hasData && ageDays > days && dismissedOn !== utcDate(Date.now());
  return { show, ageDays, dismiss };
}

// ------------------------------------------------------------------ gallery changes of other pages

function useOutputsSync(key, channel, callback) {
  const { useRef, useEffect } = R();
  const cb = useRef(callback);
  cb.current = callback;
  useEffect(() => {
    const run = () => { try { if (typeof cb.current === 'function') cb.current(); } catch { /* next change tries again */ } };
    const onStorage = (e) => { if (!e || e.key === key || e.key === null) run(); };
    window.addEventListener('storage', onStorage);
    let ch = null;
    let off = null;
    const name = channel || 'qlm_outputs_sync';
    const C = G('QLMRuntimeChannel');
    if (C && typeof C.create === 'function') {
      try { ch = C.create(name); if (ch && ch.supported) off = ch.add(run); } catch { ch = null; }
    } else if (typeof globalThis.BroadcastChannel === 'function') {
      try { const bc = new globalThis.BroadcastChannel(name); bc.onmessage = run; ch = { close: () => bc.close() }; } catch { ch = null; }
    }
    return () => {
      window.removeEventListener('storage', onStorage);
      if (off) off();
      if (ch && typeof ch.close === 'function') { try { ch.close(); } catch { /* gone */ } }
    };
  }, [key, channel]);
}

// ------------------------------------------------------------------ gallery thumbnails ahead of need

const prewarmState = { busy: false, forN: 0, done: 0, total: 0 };

function gestureRunning(refs) {
  return !!(refs && (refs.drag || refs.resize || refs.connFrom || refs.pan || refs.box || refs.groupResize));
}

function useGalleryPrewarm(opts) {
  const { useRef, useEffect } = R();
  const o = isObj(opts) ? opts : {};
  const live = useRef(o);
  live.current = o;
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  const len = Number(o.len) || 0;
  useEffect(() => {
    let idleId = null;
    const t = setTimeout(() => {
      const go = () => { prewarm().catch(() => {}); };
      if (typeof globalThis.requestIdleCallback === 'function') idleId = globalThis.requestIdleCallback(go, { timeout: PREWARM_IDLE_TIMEOUT_MS });
      else go();
    }, PREWARM_AFTER_MS);
    return () => {
      clearTimeout(t);
      if (idleId != null && typeof globalThis.cancelIdleCallback === 'function') globalThis.cancelIdleCallback(idleId);
    };
  }, [len]);

  async function prewarm() {
    const F = fileStore();
    const make = F && typeof F.galleryThumbOfEntry === 'function' ? F.galleryThumbOfEntry : null;
    const st = isObj(live.current.state) ? live.current.state : prewarmState;
    const list = Array.isArray(live.current.list) ? live.current.list : [];
    if (!make || st.busy || !list.length || st.forN === list.length) return;
    st.busy = true;
    st.forN = list.length;
    st.done = 0;
    st.total = list.length;
    try {
      for (const entry of list) {
        const refs = live.current.refs;
        while (alive.current && gestureRunning(refs)) await sleep(PREWARM_GESTURE_WAIT_MS);
        if (!alive.current || (refs && refs.runningRuns && refs.runningRuns.size > 0)) break;
        if (refs && refs.saving) { await sleep(PREWARM_SAVE_WAIT_MS); continue; }
        try { await make(entry, PREWARM_SIZE); } catch { /* the next entry */ }
        st.done += 1;
        await sleep(PREWARM_STEP_MS);
      }
    } finally {
      st.busy = false;
    }
  }
}

// ------------------------------------------------------------------ appearance

function darkNow() {
  try { return document.documentElement.classList.contains('theme-dark'); } catch { return false; }
}

// The palette, grid, edge and node sizes of the configuration written onto
// the document for the theme in force, then announced ("qlm:appearance") so
// that whatever caches colours reads them again.
function applyAppearanceNow(config) {
  const T = G('QLMUITheme');
  try { if (T && typeof T.applyAppearance === 'function') T.applyAppearance(config); } catch { /* the sheet's own look stays */ }
  try { window.dispatchEvent(new CustomEvent('qlm:appearance')); } catch { /* nothing listens */ }
}

// The saved appearance on the document: at start, whenever the
// configuration changes, whenever the theme changes (the rail's button, the
// appearance page, the system scheme: the custom palette is derived again
// for the new theme) and on "qlm:theme-change". While `paused` (the settings
// dialog previews its draft) the dialog owns the look; when it closes the
// configuration is applied again. `onDark` hears the theme in force.
function useAppearance(config, paused, onDark) {
  const { useRef, useEffect } = R();
  const live = useRef({ config, paused, onDark });
  live.current = { config, paused, onDark };
  useEffect(() => { if (!paused) applyAppearanceNow(config); }, [config, paused]);
  useEffect(() => {
    const again = () => { if (!live.current.paused) applyAppearanceNow(live.current.config); };
    let dark = darkNow();
    let mo = null;
    if (typeof MutationObserver === 'function' && typeof document !== 'undefined') {
      mo = new MutationObserver(() => {
        const d = darkNow();
        if (d === dark) return;
        dark = d;
        try { if (typeof live.current.onDark === 'function') live.current.onDark(d); } catch { /* the rail's icon only */ }
        again();
      });
      mo.observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
    }
    window.addEventListener('qlm:theme-change', again);
    return () => { if (mo) mo.disconnect(); window.removeEventListener('qlm:theme-change', again); };
  }, []);
}

// ------------------------------------------------------------------ data directory upkeep

// The display-thumbnail budget and the legacy clean-up of the file store,
// keeping every image file name the boards give: the open boards as the
// screen holds them (unsaved edits too) and, inside the store, every stored
// board. Answers the store's {thumbs, legacy}, or null without a file store.
async function runDataUpkeep(refs) {
  const F = fileStore();
  if (!F || typeof F.maintain !== 'function') return null;
  const texts = [];
  const add = (nodes) => { if (Array.isArray(nodes) && nodes.length) { try { texts.push(JSON.stringify(nodes)); } catch { /* unreadable */ } } };
  const r = isObj(refs) ? refs : {};
  add(r.nodes);
  for (const w of Array.isArray(r.workspaces) ? r.workspaces : []) if (w) add(w.nodes);
  const st = r.sessionsStore;
  try {
    if (st && typeof st.ids === 'function') for (const id of st.ids()) { const s = st.get(id); if (s) add(s.nodes); }
  } catch { /* the stored boards still count */ }
  const U = G('QLMStorageFileUpkeep');
  const keep = U && typeof U.keepListOf === 'function' ? U.keepListOf(texts) : [];
  return F.maintain({ maxMB: UPKEEP_MAX_MB, keep });
}

// Once, 8 s after the screen starts.
function useDataUpkeep(refs) {
  const { useEffect } = R();
  useEffect(() => {
    const t = setTimeout(() => { runDataUpkeep(refs).catch(() => {}); }, UPKEEP_AFTER_MS);
    return () => clearTimeout(t);
  }, []);
}

// ------------------------------------------------------------------ the data directory's writes

// What the screen does when the data directory takes writes again after
// refusing them: the board save that failed is made again (it says "保存成功"
// only once that is on disk), and the boards holding results the refusal
// left unsaved are written once more. app: saveNow, getSaveState,
// setSaveState, activeWsIdRef, retryUnsaved.
async function afterDiskRecovered(app) {
  if (!isObj(app)) return;
  try {
    if (typeof app.getSaveState === 'function' && app.getSaveState() === 'error') {
      const active = app.activeWsIdRef && app.activeWsIdRef.current;
      if (active && typeof app.saveNow === 'function') await app.saveNow();
      else if (typeof app.setSaveState === 'function') app.setSaveState('idle');
    }
  } catch { /* the save reports its own failure */ }
  try { if (typeof app.retryUnsaved === 'function') await app.retryUnsaved(); } catch { /* still unsaved */ }
}

// useDiskState(app) → {failing, error, text}: while the desktop's data directory
// refuses writes the screen shows it (the top bar's save state), whatever
// the last save said; once it takes them again, afterDiskRecovered.
function useDiskState(app) {
  const { useState, useEffect } = R();
  // the store itself, on or off: one that is off never reports a change
  const store = () => G('QLMStorageFile') || null;
  const stateOf = (d) => {
    const F = store();
    const failing = !!(d && d.failing);
    const error = failing ? String(d.error || '') : '';
    return { failing, error, text: failing ? ((F && F.WRITE_FAILED_TEXT) || '') + error : '' };
  };
  const [st, setSt] = useState(() => {
    const F = store();
    try { return stateOf(F && typeof F.diskState === 'function' ? F.diskState() : null); } catch { return stateOf(null); }
  });
  useEffect(() => {
    const F = store();
    if (!F || typeof F.onDiskState !== 'function') return undefined;
    let was = false;
    try { was = !!(typeof F.diskState === 'function' && F.diskState().failing); } catch { was = false; }
    const off = F.onDiskState((d) => {
      const failing = !!(d && d.failing);
      setSt(stateOf(d));
      if (was && !failing) afterDiskRecovered(app);
      was = failing;
    });
    return () => { if (typeof off === 'function') off(); };
  }, []);
  return st;
}

const QLMVeloraHooks = Object.freeze({
  useViewportPersistence, useNotifications, useStoragePersist, useAutoBackup, useExportReminder,
  useOutputsSync, useGalleryPrewarm, prewarmState, useAppearance, useDataUpkeep, runDataUpkeep,
  useDiskState, afterDiskRecovered,
  NOTICE_ERR_MS, TOAST_MS, UPKEEP_AFTER_MS,
});

globalThis.QLMVeloraHooks = QLMVeloraHooks;
export { QLMVeloraHooks };
