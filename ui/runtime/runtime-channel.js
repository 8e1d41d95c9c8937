// A broadcast channel that never throws and counts what went wrong.

function create(name, options) {
  const Ctor = options && Object.prototype.hasOwnProperty.call(options, 'BroadcastChannel')
    ? options.BroadcastChannel
    : globalThis.BroadcastChannel;
  const listeners = new Set();
  const counts = { messages: 0, errors: 0 };
  let closed = false;
  let channel = null;
  if (typeof Ctor === 'function' && name) {
    try {
      channel = new Ctor(String(name));
      channel.onmessage = (event) => {
        counts.messages += 1;
        const data = event ? event.data : undefined;
        for (const fn of Array.from(listeners)) {
          try { fn(data, event); } catch { counts.errors += 1; }
        }
      };
      channel.onmessageerror = () => { counts.errors += 1; };
    } catch {
      counts.errors += 1;
      channel = null;
    }
  }
  const supported = !!channel;
  return {
    supported,
    post(message) {
      if (!channel || closed) return false;
      try { channel.postMessage(message); return true; } catch { counts.errors += 1; return false; }
    },
    add(listener) {
      if (typeof listener !== 'function') return () => {};
      listeners.add(listener);
      return () => { listeners.delete(listener); };
    },
    close() {
      if (closed) return;
      closed = true;
      listeners.clear();
      if (channel) { try { channel.close(); } catch { counts.errors += 1; } }
    },
    snapshot() {
      return { name: String(name || ''), supported, closed, handlers: listeners.size, messages: counts.messages, errors: counts.errors };
    },
  };
}

const QLMRuntimeChannel = Object.freeze({ create });
globalThis.QLMRuntimeChannel = QLMRuntimeChannel;
export { QLMRuntimeChannel };
