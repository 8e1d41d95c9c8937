// Calls that never throw: the value, or the caller's fallback when the call
// throws or rejects. The error goes to the on-error callback once.

function report(onError, err) {
  if (typeof onError !== 'function') return;
  try { onError(err); } catch { /* the reporter must not throw either */ }
}

function safeInvoke(fn, fallback, onError) {
  try {
    return fn();
  } catch (err) {
    report(onError, err);
    return fallback;
  }
}

async function safeAsync(fn, fallback, onError) {
  try {
    return await fn();
  } catch (err) {
    report(onError, err);
    return fallback;
  }
}

function create(options) {
  const rep = options && typeof options.report === 'function' ? options.report : null;
  return {
    invoke: (fn, fallback) => safeInvoke(fn, fallback, rep),
    async: (fn, fallback) => safeAsync(fn, fallback, rep),
    report: (err) => report(rep, err),
  };
}

const QLMRuntimeBoundary = Object.freeze({ safeInvoke, safeAsync, create });
globalThis.QLMRuntimeBoundary = QLMRuntimeBoundary;
export { QLMRuntimeBoundary };
