import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { create, reclaimMessage, boardStats, composition, GUARD_MS } from './memory-watch.js';

// A watch over stubbed figures; everything it does is recorded.
function harness(over = {}) {
  const log = { records: [], toasts: [], evictions: [], memMb: [], memUi: [], samples: 0, resets: 0, thumbClears: 0 };
  const fig = { mb: 300, tree: 0, heap: null, heapBytes: null, est: 0, hidden: false, saving: false, live: false, tabs: ['a'], active: 'a', ...over };
  const deps = {
    now: () => Date.now(),
    hidden: () => fig.hidden,
    moving: () => !!fig.moving,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h),
    invoke: vi.fn(async (cmd) => {
      if (fig.fail) throw new Error('host gone');
      return cmd === 'app_memory_mb' ? fig.mb : fig.tree;
    }),
    setMemMb: (n) => log.memMb.push(n),
    setMemUi: (v) => log.memUi.push(v),
    heap: () => fig.heap,
    heapBytes: () => fig.heapBytes,
    stats: () => ({ nodes: 10, boards: 2, images: 3, base64Bytes: 1048576 }),
    composition: (rss) => ({ procRssMB: rss, procEstMB: fig.est }),
    canSample: () => true,
    sample: () => { log.samples += 1; },
    record: (kind, o) => log.records.push({ kind, ...o }),
    saving: () => fig.saving,
    genLive: () => fig.live,
    openTabs: () => fig.tabs,
    activeId: () => fig.active,
    resetHistory: () => { log.resets += 1; return 4; },
    evictBoards: (keep, limit, withSessions) => { log.evictions.push({ keep, limit, withSessions }); return 1; },
    moveInlineImagesToRefs: async () => 2,
    trimBlobs: () => 5,
    thumbsSize: () => 7,
    clearThumbs: () => { log.thumbClears += 1; },
    bumpThumbs: () => {},
    toast: (text, type) => log.toasts.push({ text, type }),
    version: 'v1',
  };
  return { w: create(deps), log, fig, deps };
}

const kinds = (log, kind) => log.records.filter((r) => r.kind === kind);

beforeEach(() => { vi.useFakeTimers(); vi.setSystemTime(new Date('2026-01-01T00:00:00Z')); });
afterEach(() => { vi.useRealTimers(); });

describe('process-memory poll', () => {
  it('asks 1.2 s after start, the tree right after, then every 4 s; hidden waits 8 s; 0 and failures change nothing', async () => {
    const { w, log, fig, deps } = harness({ mb: 310, tree: 1500 });
    w.startPoll();
    await vi.advanceTimersByTimeAsync(1199);
    expect(deps.invoke).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(deps.invoke.mock.calls.map((c) => c[0])).toEqual(['app_memory_mb', 'app_memory_tree_mb']);
    expect(log.memMb).toEqual([310]);
    expect(w.procRssMB()).toBe(1500);

    fig.mb = 0; fig.tree = 0;
    await vi.advanceTimersByTimeAsync(4000);
    expect(deps.invoke).toHaveBeenCalledTimes(4);
    expect(log.memMb).toEqual([310]);
    expect(w.procRssMB()).toBe(1500);

    fig.fail = true;
    await vi.advanceTimersByTimeAsync(4000);
    expect(w.procRssMB()).toBe(1500);
    fig.fail = false;

    fig.hidden = true;
    const before = deps.invoke.mock.calls.length;
    await vi.advanceTimersByTimeAsync(4000); // a hidden tick asks nothing
    await vi.advanceTimersByTimeAsync(7999);
    expect(deps.invoke.mock.calls.length).toBe(before);
    fig.hidden = false;
    fig.mb = 320;
    await vi.advanceTimersByTimeAsync(1);
    expect(log.memMb.at(-1)).toBe(320);
    w.stop();
  });

  it('does nothing without the host', async () => {
    const { w, deps } = harness();
    delete deps.invoke;
    const bare = create(deps);
    bare.startPoll();
    await vi.advanceTimersByTimeAsync(10000);
    w.stop();
  });
});

describe('memory guard', () => {
  it('a tick due while the canvas moves waits for it to stop, at most another 15 s', async () => {
    const GUARD_WAIT_MS = 500; // it looks again every half second
    const { w, log, fig } = harness();
    w.startGuard();
    fig.moving = true;
    await vi.advanceTimersByTimeAsync(GUARD_MS + 3 * GUARD_WAIT_MS);
    expect(log.samples).toBe(0);
    fig.moving = false;
    await vi.advanceTimersByTimeAsync(GUARD_WAIT_MS);
    expect(log.samples).toBe(1);
    // the next one counts from that tick
    await vi.advanceTimersByTimeAsync(GUARD_MS - 1);
    expect(log.samples).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(log.samples).toBe(2);
    // a canvas that never stops moving holds the tick back no longer than a second period
    fig.moving = true;
    await vi.advanceTimersByTimeAsync(2 * GUARD_MS - 1);
    expect(log.samples).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(log.samples).toBe(3);
    w.stop();
  });

  it('tree at 1,200 MB, window hidden, nothing running: one reclaim "(auto rss 1200MB)", none again within 120 s', async () => {
    const { w, log, fig } = harness({ tree: 1200 });
    w.startPoll();
    await vi.advanceTimersByTimeAsync(1200);
    fig.hidden = true; // the last figure stays while hidden (no polls)
    w.startGuard();
    await vi.advanceTimersByTimeAsync(15000);
    expect(kinds(log, 'mem-reclaim')).toHaveLength(1);
    expect(kinds(log, 'mem-reclaim')[0].message).toMatch(/（auto rss 1200MB）$/);
    // kept thumbnails: automatic reclaims never clear them
    expect(kinds(log, 'mem-reclaim')[0].extra.freed).toMatchObject({ thumbs: 0, history: 4, boards: 1, refs: 2, blobs: 5 });
    expect(log.thumbClears).toBe(0);
    await vi.advanceTimersByTimeAsync(105000); // t = 121.2 s: 106 s after the reclaim
    expect(kinds(log, 'mem-reclaim')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(30000);
    expect(kinds(log, 'mem-reclaim')).toHaveLength(2);
    fig.hidden = false; // visible and used just now: no more
    w.noteActivity();
    await vi.advanceTimersByTimeAsync(150000);
    expect(kinds(log, 'mem-reclaim')).toHaveLength(2);
    expect(log.samples).toBeGreaterThan(0);
    w.stop();
  });

  it.each([
    ['a save running', { saving: true }],
    ['a generation running', { live: true }],
    ['under the limit', { tree: 1099 }],
    ['visible and used recently', { hidden: false }],
  ])('no automatic reclaim with %s', async (_what, over) => {
    const { w, log, fig } = harness({ tree: 1200, ...over });
    w.startPoll();
    await vi.advanceTimersByTimeAsync(1200);
    fig.hidden = over.hidden !== false;
    w.startGuard();
    await vi.advanceTimersByTimeAsync(60000);
    expect(kinds(log, 'mem-reclaim')).toHaveLength(0);
    w.stop();
  });

  it('without the tree figure an estimate of 900 MB with the user idle six minutes reclaims "auto idle est 900MB"', async () => {
    const { w, log } = harness({ est: 900, hidden: false });
    w.startGuard();
    await vi.advanceTimersByTimeAsync(300000);
    expect(kinds(log, 'mem-reclaim')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(60000);
    expect(kinds(log, 'mem-reclaim').map((r) => r.message)).toEqual(['内存回收 —（auto idle est 900MB）']);
    w.stop();
  });

  it('heap at 80 % twice within a minute: one warning, one degrade, one toast; later degrades warn about tabs', async () => {
    const { w, log, fig } = harness({ heap: { usedMB: 3277, limitMB: 4096, ratio: 0.8 }, tabs: ['a', 'b', 'c'] });
    w.guardTick();
    await vi.advanceTimersByTimeAsync(30000);
    w.guardTick();
    await vi.advanceTimersByTimeAsync(0);
    expect(kinds(log, 'mem-warn').map((r) => r.message)).toEqual(['堆占用 3277MB / 上限 4096MB（80%）']);
    expect(kinds(log, 'mem-degrade').map((r) => r.message)).toEqual(['堆占用 ≥75%：已把非打开标签的画板降回引用形态（打开标签保留）']);
    expect(log.evictions).toEqual([{ keep: ['a', 'b', 'c'], limit: 3, withSessions: false }]);
    expect(log.toasts).toEqual([{ text: '内存占用较高，建议刷新页面释放内存', type: 'err' }]);
    expect(log.resets).toBe(1);
    expect(log.thumbClears).toBe(1);
    expect(log.memUi.at(-1)).toMatchObject({ usedMB: 3277, limitMB: 4096, ratio: 0.8, nodes: 10, boards: 2, images: 3, base64MB: 1 });

    await vi.advanceTimersByTimeAsync(31000);
    w.guardTick();
    await vi.advanceTimersByTimeAsync(0);
    expect(kinds(log, 'mem-degrade').at(-1).message).toBe('堆占用 ≥75%（持续）：已把非活动画板降回引用形态（仅保留活动标签）');
    expect(log.evictions.at(-1)).toEqual({ keep: ['a'], limit: 1, withSessions: false });
    expect(log.toasts.map((t) => t.text)).toContain('内存紧张：已降级非激活标签，建议关闭不用的标签');
    fig.heap = { usedMB: 100, limitMB: 4096, ratio: 0.02 };
    const n = log.records.length;
    await vi.advanceTimersByTimeAsync(61000);
    w.guardTick();
    expect(log.records.length).toBe(n);
  });
});

describe('wReclaimMemoryNow', () => {
  it('without heap figures records "内存回收 —（manual）" and clears the thumbnails', async () => {
    const { w, log } = harness();
    const r = await w.reclaimNow('manual');
    expect(r).toEqual({ before: -1, after: -1, freed: { history: 4, thumbs: 7, blobs: 5, boards: 1, refs: 2 } });
    expect(kinds(log, 'mem-reclaim')).toEqual([expect.objectContaining({ scope: 'memory', message: '内存回收 —（manual）', extra: { freed: r.freed, before: -1, after: -1 } })]);
    expect(log.thumbClears).toBe(1);
    expect(log.evictions).toEqual([{ keep: ['a'], limit: 1, withSessions: true }]);
  });

  it('with heap figures says before and after in MB with one decimal; a failing step frees 0', async () => {
    const { w, log, deps } = harness({ heapBytes: 300 * 1048576 + 52429 });
    deps.trimBlobs = () => { throw new Error('no store'); };
    const r = await w.reclaimNow('', { keepThumbs: true });
    expect(r.before).toBe(300.1);
    expect(r.freed).toMatchObject({ blobs: 0, thumbs: 0 });
    expect(kinds(log, 'mem-reclaim')[0].message).toBe('内存回收 300.1MB → 300.1MB');
    expect(reclaimMessage(512.5, 300, 'auto rss 1200MB')).toBe('内存回收 512.5MB → 300MB（auto rss 1200MB）');
  });
});

describe('board statistics', () => {
  it('counts inline images in data, url and results', () => {
    const big = 'x'.repeat(3001);
    const s = boardStats([
      { id: 'a', data: { data: 'data:image/png;base64,AAAA' } },
      { id: 'b', data: { url: big, text: big } },
      { id: 'c', data: { result: [{ url: 'data:x' }, { thumb: 'data:yy', results: ['data:zzz'] }] } },
      { id: 'd', data: { url: 'https://h/a.png' } },
      null,
    ], 3, { images: { length: 4 } });
    expect(s).toEqual({ nodes: 5, boards: 3, images: 4, base64Bytes: 26 + 3001 + 6 + 7 + 8 });
  });
});

describe('the page\'s estimate', () => {
  it('counts pictures at their shown size, capped by their own; one in a hidden world at its own size, its box never asked', () => {
    const asked = [];
    const img = (nw, nh, cw, ch, hidden) => ({
      naturalWidth: nw, naturalHeight: nh,
      get clientWidth() { asked.push(nw); return cw; },
      get clientHeight() { return ch; },
      closest: (sel) => (hidden && sel === '.qlm-world-left' ? {} : null),
    });
    const c = composition({ heapUsedMB: 10, blobCacheBytes: 0, dpr: 1, doc: { images: [img(1024, 1024, 512, 512, false), img(1024, 1024, 100, 100, true)] } });
    expect(c.bitmapMB).toBe(Math.round(((512 * 512 + 1024 * 1024) * 4) / 1048576 * 10) / 10);
    expect(asked).toEqual([1024]);
  });
});
