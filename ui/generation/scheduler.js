// Job scheduling for generation runs: a semaphore, a worker pool per run with
// a per-job time-out, and the application-wide request slots that every job
// takes around its request.
//
// Globals: QLMGenerationScheduler {createScheduler, run, createGenSlots,
// jobTimeoutError}.
//
// A job that times out is also aborted (its signal fires): a job still waiting
// for a slot then leaves the queue and never sends its request, because its
// result would be paid for and then ignored.

function abortErr(message) {
  const e = new Error(message || '任务已取消');
  e.name = 'AbortError';
  return e;
}

export function jobTimeoutError(job) {
  const e = new Error('任务超时未返回（结果未知）');
  e.name = 'TimeoutError';
  e.qlmType = 'timeout';
  e.jobTimeout = true;
  e.job = job;
  return e;
}

// createScheduler({concurrency}) → {acquire(signal?), close(), stats()}
export function createScheduler({ concurrency = 1 } = {}) {
  const limit = Math.max(1, Math.floor(Number(concurrency)) || 1);
  let active = 0;
  let closed = false;
  const queue = [];

  function grant(entry) {
    active++;
    let released = false;
    entry.resolve(() => {
      if (released) return;
      released = true;
      active--;
      pump();
    });
  }
  function pump() {
    while (!closed && active < limit && queue.length) {
      const entry = queue.shift();
      entry.cleanup();
      grant(entry);
    }
  }
  return {
    acquire(signal) {
      if (closed) return Promise.reject(new Error('调度器已关闭'));
      if (signal && signal.aborted) return Promise.reject(abortErr());
      return new Promise((resolve, reject) => {
        const entry = { resolve, reject, cleanup: () => {} };
        if (active < limit && !queue.length) { grant(entry); return; }
        if (signal) {
          const onAbort = () => {
            const i = queue.indexOf(entry);
            if (i >= 0) queue.splice(i, 1);
            reject(abortErr());
          };
          signal.addEventListener('abort', onAbort, { once: true });
          entry.cleanup = () => signal.removeEventListener('abort', onAbort);
        }
        queue.push(entry);
      });
    },
    close() {
      closed = true;
      const waiting = queue.splice(0);
      waiting.forEach((e) => { e.cleanup(); e.reject(new Error('调度器已关闭')); });
    },
    stats() { return { active, queued: queue.length, limit }; },
  };
}

// run(jobs, options) → {results, completed, total, cancelled}
export async function run(jobs, options = {}) {
  const list = Array.isArray(jobs) ? jobs : [];
  const total = list.length;
  const results = new Array(total);
  const signal = options.signal;
  const setT = options.setTimeout || globalThis.setTimeout;
  const clearT = options.clearTimeout || globalThis.clearTimeout;
  const timeoutMs = Number(options.jobTimeoutMs) || 0;
  const conc = Math.max(1, Math.floor(Number(options.concurrency)) || 1);
  let next = 0;
  let completed = 0;
  let stopError = null;

  // Per-job time-outs: jobs start in order and share one time-out, so their
  // deadlines come in start order and one timer (armed for the oldest live
  // job) serves them all.
  const live = new Map(); // job token → {deadline, expire}
  let timer = null;
  const arm = () => {
    if (timer != null || !live.size) return;
    const head = live.values().next().value;
    timer = setT(onTimer, Math.max(0, head.deadline - Date.now()));
  };
  function onTimer() {
    timer = null;
    const now = Date.now();
    for (const [token, v] of live) {
      if (v.deadline > now) break;
      live.delete(token);
      v.expire();
    }
    arm();
  }
  // one listener on the run's signal stops every job in flight
  const lazies = new Set();
  const onRunAbort = () => { for (const l of lazies) l.abort(); };
  if (signal) signal.addEventListener('abort', onRunAbort);

  // The job's controller is made when the job first asks for its signal
  // (most executors do; an instant one costs nothing).
  function lazyController() {
    let ctrl = null;
    let reason;
    let pendingAbort = false;
    const make = () => {
      if (!ctrl) {
        ctrl = new AbortController();
        if (pendingAbort) { try { ctrl.abort(reason); } catch { ctrl.abort(); } }
      }
      return ctrl;
    };
    const self = {
      get signal() { return make().signal; },
      abort(r) {
        if (ctrl) { try { ctrl.abort(r); } catch { ctrl.abort(); } } else { pendingAbort = true; reason = r; }
      },
      drop() { lazies.delete(self); },
    };
    lazies.add(self);
    return self;
  }

  async function runOne(job, i) {
    const jobCtrl = lazyController();
    if (signal && signal.aborted) jobCtrl.abort();
    const token = {};
    const handle = { get signal() { return jobCtrl.signal; } };
    try {
      const work = Promise.resolve().then(() => options.executeJob(job, i, handle));
      if (timeoutMs > 0) {
        const timeout = new Promise((_, reject) => {
          live.set(token, {
            deadline: Date.now() + timeoutMs,
            expire: () => {
              const err = jobTimeoutError(job);
              // stop the job too: a request not yet sent must never go out
              jobCtrl.abort(err);
              reject(err);
            },
          });
          arm();
        });
        work.catch(() => {});
        return await Promise.race([work, timeout]);
      }
      return await work;
    } finally {
      live.delete(token);
      jobCtrl.drop();
    }
  }

  async function worker() {
    while (!stopError) {
      if (signal && signal.aborted) { stopError = abortErr('任务已取消'); break; }
      const i = next++;
      if (i >= total) break;
      const job = list[i];
      try {
        if (typeof options.onStart === 'function') await options.onStart(job, i);
        let value; let error; let ok = false;
        try {
          value = await runOne(job, i);
          ok = true;
        } catch (e) { error = e; }
        if (ok) {
          results[i] = { ok: true, value, job };
          completed++;
          if (typeof options.onItemDone === 'function') await options.onItemDone(value, job, i, completed, total);
        } else {
          results[i] = { ok: false, error, job };
          if (typeof options.onItemError === 'function') await options.onItemError(error, job, i, completed, total);
          if (options.stopOnError) { if (!stopError) stopError = error; }
        }
      } catch (e) {
        if (!stopError) stopError = e;
      }
    }
  }

  const n = Math.min(conc, Math.max(1, total));
  try {
    await Promise.all(Array.from({ length: n }, () => worker()));
  } finally {
    if (timer != null) clearT(timer);
    timer = null;
    if (signal) signal.removeEventListener('abort', onRunAbort);
  }
  const summary = { results, completed, total, cancelled: !!(signal && signal.aborted) };
  if (stopError) {
    summary.cancelled = summary.cancelled || (stopError && stopError.name === 'AbortError');
    if (typeof options.onComplete === 'function') { try { await options.onComplete({ ...summary, error: stopError }); } catch { /* ignored */ } }
    throw stopError;
  }
  if (typeof options.onComplete === 'function') { try { await options.onComplete(summary); } catch { /* ignored */ } }
  return summary;
}

// Application-wide request slots: the configured limit (read at every
// acquisition), then an outer semaphore of 16 made on first use.
// createGenSlots({getLimit, outerLimit}) → {acquire({signal}), stats()}
export function createGenSlots({ getLimit = () => 4, outerLimit = 16 } = {}) {
  let active = 0;
  const queue = [];
  let outer = null;

  function start(entry) {
    entry.cleanup();
    if (entry.signal && entry.signal.aborted) { entry.reject(abortErr()); pump(); return; }
    active++;
    if (!outer) outer = createScheduler({ concurrency: outerLimit });
    outer.acquire(entry.signal).then((releaseOuter) => {
      if (entry.signal && entry.signal.aborted) {
        releaseOuter();
        active--;
        pump();
        entry.reject(abortErr());
        return;
      }
      let released = false;
      entry.resolve(() => {
        if (released) return;
        released = true;
        active--;
        releaseOuter();
        pump();
      });
    }, (err) => {
      active--;
      pump();
      entry.reject(err);
    });
  }
  function limitNow() {
    let n = 4;
    try { n = Number(getLimit()); } catch { /* keep default */ }
    return Math.max(1, Math.floor(n) || 1);
  }
  function pump() {
    while (queue.length && active < limitNow()) start(queue.shift());
  }
  return {
    acquire({ signal } = {}) {
      if (signal && signal.aborted) return Promise.reject(abortErr());
      return new Promise((resolve, reject) => {
        const entry = { resolve, reject, signal, cleanup: () => {} };
        if (signal) {
          const onAbort = () => {
            const i = queue.indexOf(entry);
            if (i >= 0) { queue.splice(i, 1); reject(abortErr()); }
          };
          signal.addEventListener('abort', onAbort, { once: true });
          entry.cleanup = () => signal.removeEventListener('abort', onAbort);
        }
        queue.push(entry);
        pump();
      });
    },
    stats() { return { active, queued: queue.length, limit: limitNow(), outer: outer ? outer.stats() : null }; },
  };
}

const QLMGenerationScheduler = { createScheduler, run, createGenSlots, jobTimeoutError };
globalThis.QLMGenerationScheduler = QLMGenerationScheduler;
