// The run driver inside the mounted main screen (jsdom, the page's real
// modules and local storage), with the service API's "generate" replaced by a
// scripted stand-in that honours the job's signal like the real client.
import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import '../test-fakes/page-modules.js';
import { mountMainScreen } from '../test-fakes/main-screen-mount.js';

const MS = () => globalThis.QLMMainScreen;
const N = (id, type, x, y, data = {}, extra = {}) => ({ id, type, x, y, data, ...extra });
const GEN = (extra = {}) => ({ provider: 'p1', keyGroup: 'k1', model: 'gpt-image-2', variants: 1, res: '', ...extra });
const flush = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

let root;
let el;
let gen; // the stand-in of api("generate"): {calls, hold, answer}

function standIn() {
  const s = { calls: [], held: [], mode: 'answer', answer: null };
  s.generate = (payload) => new Promise((resolve) => {
    const call = { payload, resolve, sent: Date.now() };
    s.calls.push(call);
    const answerNow = () => resolve(s.answer ? s.answer(payload) : [{ ok: true, url: 'https://img.test/' + s.calls.length + '.png' }]);
    if (s.mode === 'never') return;
    if (payload.signal) {
      payload.signal.addEventListener('abort', () => resolve([{ ok: false, error: '生成已取消', errorType: 'cancel' }]));
      if (payload.signal.aborted) { resolve([{ ok: false, error: '生成已取消', errorType: 'cancel' }]); return; }
    }
    if (s.mode === 'hold') { s.held.push(answerNow); return; }
    answerNow();
  });
  s.release = () => { const h = s.held.splice(0); h.forEach((f) => f()); };
  return s;
}

async function mount(board, { concurrency = 4 } = {}) {
  await globalThis.QLMServiceApi.api('config', { providers: [{ id: 'p1', name: 'P', baseUrl: 'https://svc.test/v1', keys: [{ id: 'k1', name: 'K', value: 'sk-1' }], models: ['gpt-image-2', { name: 'm', visible: false }] }], canvas: { generationConcurrency: concurrency } });
  await globalThis.QLMServiceApi.api('workspaces', { workspaces: [board], activeId: board.id });
  const m = await mountMainScreen();
  root = m.root;
  el = m.el;
  const app = m.app;
  const show = app.setNotice;
  app.notices = [];
  app.setNotice = (n) => { app.notices.push(n ? n.text : null); show(n); };
  gen = standIn();
  globalThis.QLMRunDriver.inject({ ...app.logicDeps, api: (name, payload) => (name === 'generate' ? gen.generate(payload) : app.logicDeps.api(name, payload)) });
  return app;
}

const stored = () => JSON.parse(localStorage.getItem('qlm_web_running') || 'null');

beforeEach(() => {
  localStorage.clear();
  globalThis.QLMBoardStore.resetForTests();
});
afterEach(async () => {
  vi.useRealTimers();
  if (root) await act(async () => { root.unmount(); });
  root = null;
  if (el) el.remove();
});

describe('run driver', () => {
  test('ending one task: its image in flight and its queued one end with their texts, the other task finishes', async () => {
    const app = await mount({
      id: 'w', name: 'W', groups: [],
      nodes: [N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'prompt', 0, 200, { text: 'B' }), N('g', 'gen', 300, 0, GEN({ taskVariants: { a: 2 } }))],
      edges: [{ id: '1', from: 'a', to: 'g' }, { id: '2', from: 'b', to: 'g' }],
    }, { concurrency: 1 });
    gen.mode = 'hold';
    let done;
    await act(async () => { done = app.runNode('g'); });
    for (let i = 0; i < 50 && !gen.held.length; i++) await flush();
    expect(gen.calls.map((c) => c.payload.prompt)).toEqual(['A']);
    gen.mode = 'answer';
    await act(async () => { app.cancelRun('g', 'a'); });
    expect(app.notices).toContain('已请求提前结束该任务（1 张在飞，本批其他任务不受影响）');
    let n;
    await act(async () => { n = await done; });
    expect(n).toBe(3);
    const result = app.refs.nodes.find((x) => x.id === 'g').data.result;
    const byKey = Object.fromEntries(result.map((e) => [e.promptId + '/' + e.vi, e.items[0]]));
    expect(byKey['a/0']).toMatchObject({ ok: false, error: '已手动结束：服务商可能已生成，是否重试由你决定', errorType: 'cancelled' });
    expect(byKey['a/1']).toMatchObject({ ok: false, error: '已手动结束：该任务已被提前结束', errorType: 'cancelled' });
    expect(byKey['b/0']).toMatchObject({ ok: true });
    expect(gen.calls.map((c) => c.payload.prompt)).toEqual(['A', 'B']);
  }, 20000);

  test('a paid image is shown and counted done only once a board write holding it is on disk; a save made meanwhile carries it too', async () => {
    const app = await mount({
      id: 'w', name: 'W', groups: [],
      nodes: [N('a', 'prompt', 0, 0, { text: 'A' }), N('g', 'gen', 300, 0, GEN({ variants: 2 }))],
      edges: [{ id: '1', from: 'a', to: 'g' }],
    }, { concurrency: 1 });
    const writes = [];
    const waiting = [];
    const real = app.api;
    app.api = (name, payload) => {
      if (name !== 'workspaces' || !payload || payload.light) return real(name, payload);
      writes.push((payload.workspaces.find((b) => b.id === 'w').nodes.find((n) => n.id === 'g').data.result || []).map((e) => e.promptId + '/' + e.vi));
      return new Promise((resolve) => { waiting.push(() => resolve(real(name, payload))); });
    };
    const openAll = () => act(async () => { for (const f of waiting.splice(0)) f(); });
    const shown = () => (app.refs.nodes.find((x) => x.id === 'g').data.result || []).map((e) => e.promptId + '/' + e.vi);
    gen.mode = 'hold';
    let done;
    await act(async () => { done = app.runNode('g'); });
    for (let i = 0; i < 50 && !gen.held.length; i++) await flush();
    await act(async () => { gen.release(); });
    for (let i = 0; i < 50 && !writes.length; i++) await flush();
    // the write carrying the first image waits: nothing shown, nothing counted
    expect(writes).toEqual([['a/0']]);
    expect(shown()).toEqual([]);
    expect(stored().runs[0].jobs.map((j) => j.state)).toEqual(['running', 'queued']);
    // a save of the board meanwhile holds the image too
    await act(async () => { app.saveNow(); });
    expect(writes[1]).toEqual(['a/0']);
    await openAll();
    for (let i = 0; i < 50 && !shown().length; i++) await flush();
    expect(shown()).toEqual(['a/0']);
    expect(stored().runs[0].jobs[0]).toMatchObject({ state: 'succeeded', urls: ['https://img.test/1.png'] });
    // the second image the same way, then the run ends
    app.api = real;
    await openAll();
    for (let i = 0; i < 50 && !gen.held.length; i++) await flush();
    await act(async () => { gen.release(); });
    await act(async () => { await done; });
    expect(shown()).toEqual(['a/0', 'a/1']);
  }, 20000);

  test('a result keeps its local copy before it is shown: its address recorded first, its item naming the kept key; a copy that lands after the result is shown names itself', async () => {
    const app = await mount({
      id: 'w', name: 'W', groups: [],
      nodes: [N('a', 'prompt', 0, 0, { text: 'A' }), N('g', 'gen', 300, 0, GEN({ variants: 2 }))],
      edges: [{ id: '1', from: 'a', to: 'g' }],
    }, { concurrency: 1 });
    const items = () => (app.refs.nodes.find((x) => x.id === 'g').data.result || []).map((e) => e.items[0]);
    const seen = [];
    let late = null;
    app.keepResultCopies = async (entry, o) => {
      const url = entry.items[0].url;
      seen.push({ url, recorded: stored().runs[0].jobs.map((j) => j.urls || []), shown: items().map((it) => it.url) });
      if (seen.length === 1) { entry.items[0].idb = 'out_orig_first'; return true; }
      // the second copy is slower than the run waits for
      late = () => o.onLate(new Map([[url, 'out_orig_second']]));
      return false;
    };
    let done;
    await act(async () => { done = app.runNode('g'); });
    await act(async () => { await done; });
    const [u1, u2] = seen.map((x) => x.url);
    expect(seen).toEqual([
      { url: u1, recorded: [[u1], []], shown: [] },
      { url: u2, recorded: [[u1], [u2]], shown: [u1] },
    ]);
    expect(items()).toEqual([{ ok: true, url: u1, idb: 'out_orig_first' }, { ok: true, url: u2 }]);
    await act(async () => { late(); });
    expect(items()).toEqual([{ ok: true, url: u1, idb: 'out_orig_first' }, { ok: true, url: u2, idb: 'out_orig_second' }]);
    await act(async () => { await app.saveNow(); });
    const board = JSON.parse(localStorage.getItem('qlm_ws_w'));
    expect(board.nodes.find((n) => n.id === 'g').data.result.map((e) => e.items[0].idb)).toEqual(['out_orig_first', 'out_orig_second']);
  }, 20000);

  test('a loaded result whose item names its kept original is shown from the gallery\'s display copy, never from the original', async () => {
    const url = 'https://img.test/kept.png';
    localStorage.setItem('qlm_web_outputs', JSON.stringify([{ name: 'gen_1_1.png', url, mtime: 1, idb: 'out_gen_1_1.png', origIdb: 'out_orig_gen_1_1.png', orig: 'ok' }]));
    const images = new Map([['out_gen_1_1.png', 'data:image/jpeg;base64,' + 'S'.repeat(40)], ['out_orig_gen_1_1.png', 'data:image/png;base64,' + 'O'.repeat(4000)], ['out_gen_2_2.png', 'data:image/jpeg;base64,' + 'T'.repeat(40)]]);
    globalThis.QLMImageRefs.inject({ IDB: { put: async (k, v) => { images.set(k, v); return true; }, get: async (k) => images.get(k) ?? null, del: async (k) => images.delete(k), keys: async () => [...images.keys()] } });
    try {
      const app = await mount({ id: 'w', name: 'W', groups: [], nodes: [N('a', 'prompt', 0, 0, { text: 'A' })], edges: [] });
      const cache = globalThis.QLMGallery.instance().outThumbCache;
      cache.clear();
      expect(await app.warmOutThumb('out_orig_gen_1_1.png', url)).toBe(true);
      expect(cache.get(url)).toBe(images.get('out_gen_1_1.png'));
      // a display copy's own key is read as it is
      expect(await app.warmOutThumb('out_gen_2_2.png', 'https://img.test/other.png')).toBe(true);
      expect(cache.get('https://img.test/other.png')).toBe(images.get('out_gen_2_2.png'));
    } finally { globalThis.QLMImageRefs.inject({ IDB: null }); }
  }, 20000);

  // The data directory refuses the board write of the second image (read
  // only, full): that image is shown, but never counted as held: it stays
  // unsaved, the run does not say "done" as if all were kept, and once the
  // directory takes writes again one write of its board saves it.
  test('an image whose board write the data directory refused is shown, kept as unsaved and written once the directory takes writes', async () => {
    const app = await mount({
      id: 'w', name: 'W', groups: [],
      nodes: [N('a', 'prompt', 0, 0, { text: 'A' }), N('g', 'gen', 300, 0, GEN({ variants: 3 }))],
      edges: [{ id: '1', from: 'a', to: 'g' }],
    }, { concurrency: 1 });
    const disk = { refuse: false, failing: false };
    globalThis.QLMStorageFile = {
      enabled: () => true, WRITE_FAILED_TEXT: '保存到资料目录失败，稍后自动重试：', lastError: 'EROFS: read-only file system',
      flushAll: async () => { disk.failing = disk.refuse; return !disk.refuse; },
      diskState: () => ({ failing: disk.failing, error: disk.failing ? 'EROFS: read-only file system' : '' }),
    };
    try {
      const unsaved = () => globalThis.QLMRunDriver.unsavedResults(app.refs).map((u) => u.entry.promptId + '/' + u.entry.vi);
      const shown = () => (app.refs.nodes.find((x) => x.id === 'g').data.result || []).map((e) => e.promptId + '/' + e.vi);
      gen.mode = 'hold';
      let done;
      await act(async () => { done = app.runNode('g'); });
      const next = async (refuse) => {
        for (let i = 0; i < 50 && !gen.held.length; i++) await flush();
        disk.refuse = refuse;
        const before = shown().length;
        await act(async () => { gen.release(); });
        for (let i = 0; i < 50 && shown().length === before; i++) await flush();
      };
      await next(false);
      await next(true);
      expect(shown()).toEqual(['a/0', 'a/1']);
      expect(unsaved()).toEqual(['a/1']);
      await next(true);
      let n;
      await act(async () => { n = await done; });
      expect(n).toBe(3);
      expect(shown()).toEqual(['a/0', 'a/1', 'a/2']);
      expect(unsaved()).toEqual(['a/1', 'a/2']);
      expect(app.notices).toContain('✓ 生成完成（3 张），其中 2 张未能保存到资料目录，稍后自动重试：EROFS: read-only file system');
      expect(app.notices).not.toContain('✓ 生成完成（3 张）');
      // the directory takes writes again
      disk.refuse = false;
      let left;
      await act(async () => { left = await app.retryUnsaved(); });
      expect(left).toBe(0);
      expect(unsaved()).toEqual([]);
      const board = JSON.parse(localStorage.getItem('qlm_ws_w'));
      expect(board.nodes.find((x) => x.id === 'g').data.result.map((e) => e.promptId + '/' + e.vi)).toEqual(['a/0', 'a/1', 'a/2']);
    } finally {
      delete globalThis.QLMStorageFile;
    }
  }, 20000);

  test('a stalled run: after 25 minutes without a finished image its sent request is "unknown", the ones waiting for a slot go back to "queued" and are never sent', async () => {
    const nodes = [N('x1', 'prompt', 0, 0, { text: 'x1' }), N('x2', 'prompt', 0, 100, { text: 'x2' }), N('x3', 'prompt', 0, 200, { text: 'x3' }), N('gx', 'gen', 300, 0, GEN()),
      N('y1', 'prompt', 0, 400, { text: 'y1' }), N('gy', 'gen', 300, 400, GEN({ variants: 3 }))];
    const edges = [{ id: '1', from: 'x1', to: 'gx' }, { id: '2', from: 'x2', to: 'gx' }, { id: '3', from: 'x3', to: 'gx' }, { id: '4', from: 'y1', to: 'gy' }];
    const app = await mount({ id: 'w', name: 'W', groups: [], nodes, edges }, { concurrency: 4 });
    gen.mode = 'never';
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    let x; let y;
    await act(async () => { x = app.runNode('gx'); });
    for (let i = 0; i < 20 && gen.calls.length < 3; i++) await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    await act(async () => { y = app.runNode('gy'); });
    for (let i = 0; i < 20 && gen.calls.length < 4; i++) await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    expect(gen.calls.map((c) => c.payload.prompt)).toEqual(['x1', 'x2', 'x3', 'y1']);
    const yRun = () => stored().runs.find((r) => r.nodeId === 'gy');
    await act(async () => { await vi.advanceTimersByTimeAsync(5); }); // job starts are written at the end of the turn
    expect(yRun().jobs.map((j) => j.state)).toEqual(['running', 'running', 'running']);
    await act(async () => { await vi.advanceTimersByTimeAsync(25 * 60000 + 2000); });
    expect(app.notices.some((t) => typeof t === 'string' && t.startsWith('生成卡住已自动结束：'))).toBe(true);
    expect(yRun().jobs.map((j) => j.state)).toEqual(['unknown', 'queued', 'queued']);
    expect(stored().runs.find((r) => r.nodeId === 'gx').jobs.map((j) => j.state)).toEqual(['unknown', 'unknown', 'unknown']);
    // the requests that were sent never answer: the per-job time-out ends them
    await act(async () => { await vi.advanceTimersByTimeAsync(2 * 60000); });
    await act(async () => { await Promise.all([x, y]); });
    expect(gen.calls).toHaveLength(4);
    expect(yRun()).toMatchObject({ status: 'stalled' });
    expect(yRun().jobs.map((j) => j.state)).toEqual(['unknown', 'queued', 'queued']);
    // offered again at the next start: the never-sent images count as unfinished
    const offers = globalThis.QLMGenerationRuns.collectResumeOffers({ stored: stored(), nodes, now: Date.now() });
    expect(offers.find((o) => o.nodeId === 'gy')).toMatchObject({ pending: 3, awaitingN: 1 });
  }, 30000);

  test('a job start written a moment later is in the record the page leaves: closing mid-run stores the sent job as running, the run\'s end removes the record', async () => {
    const app = await mount({
      id: 'w', name: 'W', groups: [],
      nodes: [N('a', 'prompt', 0, 0, { text: 'A' }), N('g', 'gen', 300, 0, GEN())],
      edges: [{ id: '1', from: 'a', to: 'g' }],
    }, { concurrency: 1 });
    gen.mode = 'hold';
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    // page tasks run (message ports are real), timers stand still
    const task = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => { c.port1.close(); r(); }; c.port2.postMessage(0); });
    let done;
    await act(async () => { done = app.runNode('g'); });
    for (let i = 0; i < 200 && !gen.held.length; i++) await act(async () => { await task(); });
    expect(gen.calls).toHaveLength(1);
    expect(stored().runs[0].jobs.map((j) => j.state)).toEqual(['queued']);
    window.dispatchEvent(new Event('pagehide'));
    expect(stored().runs[0]).toMatchObject({ nodeId: 'g', status: 'running' });
    expect(stored().runs[0].jobs.map((j) => j.state)).toEqual(['running']);
    gen.mode = 'answer';
    await act(async () => { gen.release(); await vi.advanceTimersByTimeAsync(10); });
    vi.useRealTimers();
    await act(async () => { await done; });
    await flush();
    expect(stored()).toBe(null);
  }, 20000);

  test('total counts every job made, a reference-only task included: done never above it, "running" until the last job ends', async () => {
    const img = 'data:image/png;base64,iVBORw0KGgo=';
    const app = await mount({
      id: 'w', name: 'W', groups: [],
      nodes: [N('r1', 'ref', 0, 0, { data: img, url: '', name: 'a.png' }), N('r2', 'ref', 0, 300, { data: img + 'A', url: '', name: 'b.png' }),
        N('p0', 'prompt', 300, 0, { text: '' }), N('p1', 'prompt', 300, 400, { text: 'text task' }), N('g', 'gen', 700, 0, GEN({ taskVariants: { p1: 2 } }))],
      edges: [{ id: '1', from: 'r1', to: 'p0' }, { id: '2', from: 'r2', to: 'p0' }, { id: '3', from: 'p0', to: 'g' }, { id: '4', from: 'p1', to: 'g' }],
    }, { concurrency: 1 });
    gen.mode = 'hold';
    let done;
    await act(async () => { done = app.runNode('g'); });
    const seen = [];
    for (let k = 0; k < 3; k++) {
      for (let i = 0; i < 50 && !gen.held.length; i++) await flush();
      const r = stored().runs[0];
      seen.push([r.total, r.done, r.status, app.refs.progress['g::all'].total]);
      await act(async () => { gen.release(); });
      await flush();
    }
    await act(async () => { await done; });
    expect(seen).toEqual([[3, 0, 'running', 3], [3, 1, 'running', 3], [3, 2, 'running', 3]]);
    expect(gen.calls.map((c) => [c.payload.prompt, c.payload.refs.length])).toEqual([['', 2], ['text task', 0], ['text task', 0]]);
    expect(stored()).toBe(null);
    expect(app.notices).toContain('✓ 生成完成（3 张）');
  }, 20000);

  test('resuming runs only the stored run\'s tasks and of those only the missing variants', async () => {
    const app = await mount({
      id: 'w', name: 'W', groups: [],
      nodes: [N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'prompt', 0, 200, { text: 'B' }), N('c', 'prompt', 0, 400, { text: 'C' }),
        N('g', 'gen', 300, 0, GEN({ variants: 2, result: [{ promptId: 'a', vi: 0, at: 1, items: [{ ok: true, url: 'https://img.test/a0.png' }] }] }))],
      edges: [{ id: '1', from: 'a', to: 'g' }, { id: '2', from: 'b', to: 'g' }, { id: '3', from: 'c', to: 'g' }],
    });
    const run = { runId: 'r', nodeId: 'g', workspaceId: 'w', total: 4, done: 1, failed: 0, status: 'running',
      jobs: [{ promptId: 'a', variantIndex: 0, state: 'succeeded' }, { promptId: 'a', variantIndex: 1, state: 'running' }, { promptId: 'b', variantIndex: 0, state: 'queued' }, { promptId: 'b', variantIndex: 1, state: 'queued' }] };
    localStorage.setItem('qlm_web_running', JSON.stringify({ at: Date.now(), runs: [run] }));
    await act(async () => { app.setResumePrompt({ runs: globalThis.QLMGenerationRuns.collectResumeOffers({ stored: localStorage.getItem('qlm_web_running'), nodes: app.refs.nodes }) }); });
    await act(async () => { await app.resumeRuns(); });
    expect(gen.calls.map((c) => c.payload.prompt).sort()).toEqual(['A', 'B', 'B']);
    const ok = app.refs.nodes.find((n) => n.id === 'g').data.result.filter((e) => e.items[0].ok).map((e) => e.promptId + '/' + e.vi).sort();
    expect(ok).toEqual(['a/0', 'a/1', 'b/0', 'b/1']);
    // all done already: nothing is sent
    gen.calls.length = 0;
    await act(async () => { await app.runNode('g', undefined, undefined, { resume: true, doneVariants: {}, resumeTaskIds: ['a', 'b'] }); });
    expect(gen.calls).toHaveLength(0);
    expect(app.notices).toContain('该节点上次中断的任务已全部完成，无需继续');
  }, 20000);

  test('the combine text is pushed before the tasks are read; an invalid size ends the run before anything is sent', async () => {
    const app = await mount({
      id: 'w', name: 'W', groups: [],
      nodes: [N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'prompt', 0, 200, { text: 'B' }), N('c', 'combine', 300, 0, { extra: 'C', extraPos: 'before' }), N('g', 'gen', 600, 0, GEN())],
      edges: [{ id: '1', from: 'a', to: 'c' }, { id: '2', from: 'b', to: 'c' }, { id: '3', from: 'c', to: 'g' }],
    });
    await act(async () => {
      // an edit and the run in one turn: the screen's own pass has not run yet
      app.CanvasStore.updateNodes((list) => list.map((n) => (n.id === 'a' ? { ...n, data: { ...n.data, text: 'A2' } } : n)));
      await app.runNode('g');
    });
    expect(gen.calls.map((c) => c.payload.prompt)).toEqual(['C, A2, B']);
    gen.calls.length = 0;
    await act(async () => {
      app.CanvasStore.updateNodes((list) => list.map((n) => (n.id === 'g' ? { ...n, data: { ...n.data, res: '1K', custom: true, customSize: '9000x9000' } } : n)));
      await app.runNode('g');
    });
    expect(gen.calls).toHaveLength(0);
    expect(app.notices.some((t) => typeof t === 'string' && t.startsWith('尺寸无效：'))).toBe(true);
    const kept = stored().runs[0];
    expect(kept.status).toBe('interrupted');
    expect(kept.jobs.map((j) => j.state)).toEqual(['queued']);
    expect(app.refs.runningRuns.size).toBe(0);
  }, 20000);
});
