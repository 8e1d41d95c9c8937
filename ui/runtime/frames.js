// Work that waits for the screen. A gesture's end, a board shown or a list
// write after an open must not lengthen the frame the user is waiting for:
// they run in a task after that frame is painted. A hidden page paints no
// frame, so a timer runs them anyway a moment later.
// Globals: QLMFrames {afterPaint, afterIdle}.

const g = globalThis;

// fn once, in a task after the next painted frame, or after `late` ms when no
// frame comes (a hidden page); where the page has no frames at all, after
// `noFrame` ms. Answers a stop (fn is not run after it).
function afterPaint(fn, { late = 250, noFrame = 16 } = {}) {
  const timers = [];
  let frame = null;
  let done = false;
  const stop = () => {
    done = true;
    if (frame !== null && typeof g.cancelAnimationFrame === 'function') g.cancelAnimationFrame(frame);
    frame = null;
    for (const t of timers) clearTimeout(t);
  };
  const run = () => { if (done) return; stop(); fn(); };
  if (typeof g.requestAnimationFrame === 'function') {
    frame = g.requestAnimationFrame(() => { frame = null; if (!done) timers.push(setTimeout(run, 0)); });
    timers.push(setTimeout(run, late));
  } else timers.push(setTimeout(run, noFrame));
  return stop;
}

// fn once, in an idle moment or at the latest after `timeout` ms; where the
// page has no idle callbacks, after `noIdle` ms. Answers a stop.
function afterIdle(fn, { timeout = 1000, noIdle = 200 } = {}) {
  let done = false;
  const run = () => { if (!done) { done = true; fn(); } };
  if (typeof g.requestIdleCallback === 'function') {
    const id = g.requestIdleCallback(run, { timeout });
    return () => { done = true; try { g.cancelIdleCallback(id); } catch { /* gone */ } };
  }
  const t = setTimeout(run, noIdle);
  return () => { done = true; clearTimeout(t); };
}

const QLMFrames = Object.freeze({ afterPaint, afterIdle });
g.QLMFrames = QLMFrames;

export { QLMFrames, afterPaint, afterIdle };
