// The page's own clock for cases that prove a delay in the browser edition.
// A recorder armed in the page stamps performance.now() synchronously as
// things happen there: input events (caught on the window in the capture
// phase, before any handler of the page's own) and writes of the named
// local-storage keys. A delay is then the difference of two stamps of one
// clock taken at the events themselves: a busy machine makes the test read
// them late but never changes them, where a clock read by the test process
// after its own call returned starts late and makes a full wait look short.
//
//   const clock = await armPageClock(page, { events: ['pointerup'], keys: ['qlm_web_workspaces'] });
//   … the gesture, then the wait for the write …
//   const { events, writes } = await clock.read();
//
// `pageWait(page, ms)` waits on the page's own timers: a timer the page set
// earlier with a shorter delay has run by then, however late both ran.
// The recorder goes with the page at the next reload.
//
// Page functions for `page.evaluate` or a handle's `ev` (either edition):
// `saveIdle` is true when no save of the open board is scheduled, waiting or
// running; `pastSavePause` waits on the page's own timers past the longer
// save pause (2,600 ms while typing), so that a save anything before it
// scheduled has begun by then and shows as running or written.

export async function armPageClock(page, { events = [], keys = [] } = {}) {
  await page.evaluate(({ events: types, keys: names }) => {
    const rec = { keys: names, events: [], writes: [] };
    globalThis.__qlmPageClock = rec;
    for (const type of types) {
      addEventListener(type, (e) => {
        if (globalThis.__qlmPageClock === rec) rec.events.push({ type, key: e.key || '', at: performance.now() });
      }, true);
    }
    const S = Storage.prototype;
    if (!S.__qlmPageClockSet) {
      const set = S.setItem;
      S.__qlmPageClockSet = set;
      S.setItem = function setItem(key, value) {
        const r = globalThis.__qlmPageClock;
        if (r && this === globalThis.localStorage && r.keys.includes(String(key))) r.writes.push({ key: String(key), at: performance.now() });
        return set.call(this, key, value);
      };
    }
    return true;
  }, { events, keys });
  return {
    read: () => page.evaluate(() => {
      const r = globalThis.__qlmPageClock;
      return r ? { events: r.events.slice(), writes: r.writes.slice() } : { events: [], writes: [] };
    }),
  };
}

export const pageWait = (page, ms) => page.evaluate((t) => new Promise((r) => setTimeout(() => r(true), t)), ms);

export function saveIdle() {
  const r = globalThis.QLMMainScreen.current().refs;
  return !r.saveTimer && !r.savePending && !r.saving;
}

export function pastSavePause() {
  return new Promise((r) => setTimeout(() => r(true), 2700));
}
