import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { afterPaint, afterIdle } from './frames.js';

// A page whose frames and idle moments the test hands out.
function fakeScreen() {
  const frames = new Map();
  const idles = new Map();
  let next = 1;
  globalThis.requestAnimationFrame = (cb) => { const id = next++; frames.set(id, cb); return id; };
  globalThis.cancelAnimationFrame = (id) => { frames.delete(id); };
  globalThis.requestIdleCallback = (cb, o) => { const id = next++; idles.set(id, { cb, o }); return id; };
  globalThis.cancelIdleCallback = (id) => { idles.delete(id); };
  return {
    paint() { const fs = [...frames.values()]; frames.clear(); for (const f of fs) f(performance.now()); },
    idle() { const is = [...idles.values()]; idles.clear(); for (const i of is) i.cb({ timeRemaining: () => 10 }); },
    frames, idles,
  };
}

describe('afterPaint and afterIdle', () => {
  const saved = {};
  beforeEach(() => {
    for (const k of ['requestAnimationFrame', 'cancelAnimationFrame', 'requestIdleCallback', 'cancelIdleCallback']) saved[k] = globalThis[k];
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    for (const [k, v] of Object.entries(saved)) { if (v === undefined) delete globalThis[k]; else globalThis[k] = v; }
  });

  it.each([
    // steps: 'paint' hands out the frame, a number advances the clock;
    // runs: how many times fn had run after each step
    ['runs in the task after the painted frame, once', ['paint', 0, 1000], [0, 1, 1]],
    ['a page that paints no frame runs it after the late timer', [249, 1], [0, 1]],
    ['not before the frame is painted, however the frame is late', [100, 'paint', 0], [0, 0, 1]],
  ])('%s', (_, steps, runs) => {
    const screen = fakeScreen();
    const fn = vi.fn();
    afterPaint(fn);
    steps.forEach((s, i) => {
      if (s === 'paint') screen.paint(); else vi.advanceTimersByTime(s);
      expect(fn, 'after step ' + i).toHaveBeenCalledTimes(runs[i]);
    });
  });

  it('a stop before the frame or after it keeps fn from running', () => {
    const screen = fakeScreen();
    const a = vi.fn();
    const b = vi.fn();
    afterPaint(a)();
    const stopB = afterPaint(b);
    expect(screen.frames.size).toBe(1);
    screen.paint();
    stopB();
    vi.advanceTimersByTime(1000);
    expect(a).not.toHaveBeenCalled();
    expect(b).not.toHaveBeenCalled();
  });

  it('without frames or idle callbacks it falls back to timers', () => {
    delete globalThis.requestAnimationFrame;
    delete globalThis.requestIdleCallback;
    const p = vi.fn();
    const i = vi.fn();
    afterPaint(p, { noFrame: 16 });
    afterIdle(i, { noIdle: 200 });
    vi.advanceTimersByTime(15);
    expect(p).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(p).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(183);
    expect(i).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(i).toHaveBeenCalledTimes(1);
  });

  it('afterIdle asks for an idle moment with its time-out and can be stopped', () => {
    const screen = fakeScreen();
    const fn = vi.fn();
    afterIdle(fn, { timeout: 250 });
    expect([...screen.idles.values()][0].o).toEqual({ timeout: 250 });
    screen.idle();
    screen.idle();
    expect(fn).toHaveBeenCalledTimes(1);
    const gone = vi.fn();
    afterIdle(gone)();
    expect(screen.idles.size).toBe(0);
    screen.idle();
    expect(gone).not.toHaveBeenCalled();
  });
});
