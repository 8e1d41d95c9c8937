// Storage notices: trouble with the user's stored data that the user must
// hear about (a data file that cannot be read, a write that keeps failing, a
// board list rebuilt from the boards themselves). The stores raise them at any
// time, often during the start, long before any screen exists; so they wait
// here, in order, until a screen takes them. Nothing is dropped because
// another notice came later.
//
// Publishes QLMStorageNotices:
//   push({level, code, message, source}) → the kept record
//       {id, level ("err" | "warn" | "ok"), code, message, source, at, duringStart}
//   drain()          → every waiting record, oldest first; the queue is empty after
//   pending()        → copies of the waiting records (the queue stays)
//   take(handler)    → release(): hands the waiting records to handler at once,
//                      then every new one straight away while taken (nothing
//                      waits meanwhile); after release() new ones wait again
//   subscribe(fn)    → unsubscribe(): fn sees every new record, taken or not
//   startNotices()   → copies of the records raised during the start (kept
//                      after they are drained, for the splash)
// Reads QLMBootProgress (the start lasts until its `done`).
// A record is also dispatched as the page event "qlm:storage-notice".

const QUEUE_MAX = 100;
const START_MAX = 20;
const LEVELS = new Set(['err', 'warn', 'ok']);

function startRunning() {
  try {
    const bp = globalThis.QLMBootProgress;
    if (!bp || typeof bp.snapshot !== 'function') return true;
    return !bp.snapshot().done;
  } catch { return true; }
}

function copy(n) { return { ...n }; }

export function createStorageNotices({ now = () => Date.now(), win } = {}) {
  const queue = [];
  const atStart = [];
  const observers = new Set();
  let taker = null;
  let seq = 0;

  function dispatch(rec) {
    try {
      const w = win !== undefined ? win : (typeof window !== 'undefined' ? window : null);
      if (w && typeof w.dispatchEvent === 'function' && typeof CustomEvent === 'function') {
        w.dispatchEvent(new CustomEvent('qlm:storage-notice', { detail: copy(rec) }));
      }
    } catch { /* the queue still holds it */ }
  }

  function push(n) {
    const o = n && typeof n === 'object' ? n : { message: n };
    seq += 1;
    const rec = {
      id: seq,
      level: LEVELS.has(o.level) ? o.level : 'err',
      code: o.code == null ? '' : String(o.code),
      message: o.message == null ? '' : String(o.message),
      source: o.source == null ? '' : String(o.source),
      at: typeof o.at === 'number' && Number.isFinite(o.at) ? o.at : now(),
      duringStart: startRunning(),
    };
    if (rec.duringStart) {
      atStart.push(rec);
      if (atStart.length > START_MAX) atStart.shift();
    }
    let delivered = false;
    if (taker) {
      try { taker(copy(rec)); delivered = true; } catch { delivered = false; }
    }
    if (!delivered) {
      queue.push(rec);
      // A store failing in a loop must not grow the page without bound; the
      // oldest are the least useful once a hundred wait.
      if (queue.length > QUEUE_MAX) queue.shift();
    }
    for (const fn of Array.from(observers)) { try { fn(copy(rec)); } catch { /* an observer's fault is its own */ } }
    dispatch(rec);
    return copy(rec);
  }

  function drain() {
    const out = queue.splice(0, queue.length);
    return out.map(copy);
  }

  function take(handler) {
    if (typeof handler !== 'function') return () => {};
    taker = handler;
    for (const rec of drain()) {
      try { handler(rec); } catch { /* the screen's fault; the notice was offered */ }
    }
    return () => { if (taker === handler) taker = null; };
  }

  function subscribe(fn) {
    if (typeof fn !== 'function') return () => {};
    observers.add(fn);
    return () => { observers.delete(fn); };
  }

  return {
    push,
    drain,
    pending: () => queue.map(copy),
    take,
    subscribe,
    startNotices: () => atStart.map(copy),
  };
}

const QLMStorageNotices = createStorageNotices();
globalThis.QLMStorageNotices = QLMStorageNotices;
export { QLMStorageNotices };
