// Lifecycle scopes: disposers, listeners, timers, abort controllers and object
// addresses registered in one place and released together.
// Globals: QLMRuntimeLifecycleFactory (options) → scope; QLMRuntimeLifecycle
// (one scope made at load).

export function QLMRuntimeLifecycleFactory(options = {}) {
  const disposers = [];
  const objectUrls = new Map(); // address → URL facility
  const st = { disposed: false, added: 0, removed: 0, errors: 0 };

  function safe(fn) { try { fn(); } catch { st.errors++; } }

  function addDisposer(fn) {
    if (typeof fn !== 'function') return () => {};
    if (st.disposed) { st.added++; st.removed++; safe(fn); return () => {}; }
    const entry = { fn, done: false };
    disposers.push(entry);
    st.added++;
    return () => {
      if (entry.done) return;
      entry.done = true;
      const i = disposers.indexOf(entry);
      if (i >= 0) disposers.splice(i, 1);
      st.removed++;
      safe(fn);
    };
  }

  const scope = {
    addDisposer,
    addEvent(target, type, handler, opts) {
      if (!target || typeof target.addEventListener !== 'function') return () => {};
      target.addEventListener(type, handler, opts);
      return addDisposer(() => target.removeEventListener(type, handler, opts));
    },
    addTimer(handle, clear) { return addDisposer(() => (clear || clearTimeout)(handle)); },
    timeout(fn, ms) {
      let remove = () => {};
      const h = setTimeout(() => { remove(); safe(fn); }, ms);
      remove = addDisposer(() => clearTimeout(h));
      return remove;
    },
    interval(fn, ms) {
      const h = setInterval(() => safe(fn), ms);
      return addDisposer(() => clearInterval(h));
    },
    addAbortController(c) { return addDisposer(() => { if (c && !c.signal.aborted) c.abort(); }); },
    addObjectUrl(address, facility) {
      const f = facility || globalThis.URL;
      if (st.disposed) { safe(() => f.revokeObjectURL(address)); return () => {}; }
      objectUrls.set(address, f);
      return () => scope.revokeObjectUrl(address);
    },
    revokeObjectUrl(address) {
      const f = objectUrls.get(address);
      if (!f) return false;
      objectUrls.delete(address);
      safe(() => f.revokeObjectURL(address));
      return true;
    },
    dispose() {
      if (st.disposed) return;
      st.disposed = true;
      const list = disposers.splice(0).reverse();
      for (const e of list) { if (!e.done) { e.done = true; st.removed++; safe(e.fn); } }
      for (const a of [...objectUrls.keys()]) scope.revokeObjectUrl(a);
      if (typeof options.onDispose === 'function') safe(options.onDispose);
    },
    snapshot() {
      return { disposed: st.disposed, disposers: disposers.length, objectUrls: objectUrls.size, added: st.added, removed: st.removed, errors: st.errors };
    },
  };
  return scope;
}

export const QLMRuntimeLifecycle = QLMRuntimeLifecycleFactory();
globalThis.QLMRuntimeLifecycleFactory = QLMRuntimeLifecycleFactory;
globalThis.QLMRuntimeLifecycle = QLMRuntimeLifecycle;
