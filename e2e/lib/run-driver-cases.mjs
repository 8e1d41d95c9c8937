// A gen node run end to end through the main screen's own run operation, the
// same cases in both editions (e2e/browser/run-driver.test.mjs,
// e2e/desktop/run-driver.test.mjs): requests to the loopback fake services,
// what the board, the gallery, the run records and the run log hold after.
import { describe, test, expect, beforeAll, afterAll, beforeEach } from 'vitest';
import { makePng } from '../fake-services/png.mjs';
import { until } from './until.mjs';
import { saveIdle, pastSavePause } from './page-clock.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const N = (id, type, x, y, data = {}, extra = {}) => ({ id, type, x, y, data, ...extra });
const GEN = (extra = {}) => ({ provider: 'p1', keyGroup: 'k1', model: 'gpt-image-2', variants: 1, ...extra });

function localDate() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate());
}

// The board stored, then the page started anew with it open.
async function seedAndMount(ms, board) {
  const id = await ms.seed([board], board.id);
  expect(id).toBe(board.id);
}

const startRun = (ms, nodeId, taskId) => ms.ev(([n, t]) => {
  window.__run = { done: false, n: null };
  globalThis.QLMMainScreen.current().runNode(n, t || undefined).then((count) => { window.__run = { done: true, n: count }; });
  return true;
}, [nodeId, taskId || null]);
const runDone = (ms) => ms.waitFor(() => window.__run && window.__run.done && window.__run, undefined, 60000);
const noticeText = (ms) => ms.ev(() => { const el = document.querySelector('.qlm-notice'); return el ? el.textContent : ''; });
const liveNode = (ms, id) => ms.ev((x) => globalThis.QLMMainScreen.current().refs.nodes.find((n) => n.id === x) || null, id);

async function waitStored(ms, id, pred, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < end) {
    last = await ms.storedBoard(id);
    if (last && pred(last)) return last;
    await sleep(100);
  }
  throw new Error('stored board ' + id + ' never showed ' + what + ': ' + JSON.stringify(last && last.nodes).slice(0, 600));
}

export function defineRunDriverCases({ open, getFake }) {
  let ms;
  let fake;
  let seq = 0;
  const boardId = () => 'ws_e2e' + (++seq) + '_' + Date.now();

  beforeAll(async () => {
    fake = getFake();
    ms = await open();
    const base = fake.base('/a');
    const saved = await ms.ev((b) => globalThis.QLMServiceApi.api('config', {
      providers: [{ id: 'p1', name: 'Fake', baseUrl: b, fallbacks: [], keys: [{ id: 'k1', name: 'K', value: 'sk-a' }], models: ['gpt-image-2', { name: 'm', visible: false }] }],
      canvas: { generationConcurrency: 1 },
    }), base);
    expect(saved).toMatchObject({ ok: true });
  }, 180000);
  afterAll(async () => { await ms?.close(); }, 60000);
  // A record a failed test left behind must not be read by the next one.
  beforeEach(async () => { fake.reset(); fake.setCors(true); if (ms) await ms.setRunningState(null); });

  describe('one run of prompt → gen → out', () => {
    test('one request with the date filled in; entry, widened output, gallery bytes, no run record left, run log line', async () => {
      const id = boardId();
      await seedAndMount(ms, {
        id, name: 'E2E', groups: [],
        nodes: [N('p', 'prompt', 0, 0, { text: 'a cat {date}' }), N('g', 'gen', 300, 0, GEN()), N('o', 'out', 900, 0, {}, { w: 300 })],
        edges: [{ id: 'e1', from: 'p', to: 'g' }, { id: 'e2', from: 'g', to: 'o' }],
      });
      await startRun(ms, 'g');
      expect((await runDone(ms)).n).toBe(1);
      const reqs = fake.generationRequests();
      expect(reqs).toHaveLength(1);
      expect(reqs[0].body.prompt).toBe('a cat ' + localDate());
      expect(await noticeText(ms)).toBe('✓ 生成完成（1 张）');
      const stored = await waitStored(ms, id, (b) => {
        const g = b.nodes.find((n) => n.id === 'g');
        return g && Array.isArray(g.data.result) && g.data.result.length === 1;
      }, 'the result entry');
      const g = stored.nodes.find((n) => n.id === 'g');
      const entry = g.data.result[0];
      expect(Object.keys(entry).sort()).toEqual(['at', 'items', 'label', 'promptId', 'taskTitle', 'vi'].sort());
      expect(entry).toMatchObject({ promptId: 'p', vi: 0, label: 'a cat {date}', items: [{ ok: true, url: expect.stringMatching(/^http:\/\/127\.0\.0\.1:30092\/img\//) }] });
      expect(entry).not.toHaveProperty('snapshot');
      expect(stored.nodes.find((n) => n.id === 'o').w).toBe(420);
      const list = await ms.ev(() => globalThis.QLMServiceApi.api('outputs'));
      expect(list.files).toHaveLength(1);
      const name = list.files[0].name;
      expect(name).toMatch(/^gen_\d+_\d+\.png$/);
      const bytes = await until(() => ms.storedOriginal(name), 'the stored original');
      expect(Buffer.from(bytes, 'base64').equals(makePng(16, 16))).toBe(true);
      expect((await ms.galleryIndex() || []).map((e) => e.name)).toContain(name);
      await until(async () => (await ms.runningState()) === null, 'the run record removed');
      const log = await until(async () => (await ms.runLog()).find((r) => r.msg === '生成完成：1 张 · 节点 g'), 'the run log line');
      expect(log.kind).toBe('gen');
    }, 120000);
  });

  describe('refusals send nothing', () => {
    const cases = [
      ['hidden model', N('g', 'gen', 300, 0, GEN({ model: 'm' })), undefined, '当前模型「m」不可用，请先在设置或节点中重新选择模型'],
      ['disabled node', N('g', 'gen', 300, 0, GEN({ enabled: false })), undefined, '该配置节点已停用（选中按 M 启用）'],
      ['no checked task', N('g', 'gen', 300, 0, GEN({ taskActive: { p: false } })), undefined, '未勾选任何任务：勾选任务卡左侧复选框以激活生成'],
      ['one task, nothing wired', N('g', 'gen', 300, 0, GEN()), 'tX', '请先连接 提示词节点（或 文本节点，可连接多个）'],
    ];
    test.each(cases)('%s', async (_label, gen, taskId, text) => {
      const id = boardId();
      const wired = taskId ? [] : [{ id: 'e1', from: 'p', to: 'g' }];
      await seedAndMount(ms, { id, name: 'R', groups: [], nodes: [N('p', 'prompt', 0, 0, { text: 'x' }), gen], edges: wired });
      expect(await ms.ev(([t]) => globalThis.QLMMainScreen.current().runNode('g', t || undefined), [taskId || null])).toBe(0);
      expect(await noticeText(ms)).toBe(text);
      expect(fake.generationRequests()).toHaveLength(0);
    }, 60000);

    test('an "all" run of a node that is running', async () => {
      const id = boardId();
      await seedAndMount(ms, { id, name: 'R', groups: [], nodes: [N('p', 'prompt', 0, 0, { text: 'x' }), N('g', 'gen', 300, 0, GEN())], edges: [{ id: 'e1', from: 'p', to: 'g' }] });
      fake.hold('/a/images/generations');
      await startRun(ms, 'g');
      await fake.waitFor((f) => f.heldCount() === 1, 60000);
      expect(await ms.ev(() => globalThis.QLMMainScreen.current().runNode('g'))).toBe(0);
      expect(await noticeText(ms)).toBe('该配置节点已有任务运行中，请等待完成后再提交');
      fake.unhold(); fake.release();
      await runDone(ms);
      expect(fake.generationRequests()).toHaveLength(1);
    }, 60000);
  });

  test('a 401 answer: notice with the key tag, the task opens its errors, the run record kept as partial-failed', async () => {
    const id = boardId();
    await seedAndMount(ms, { id, name: 'F', groups: [], nodes: [N('p', 'prompt', 0, 0, { text: 'x' }), N('g', 'gen', 300, 0, GEN())], edges: [{ id: 'e1', from: 'p', to: 'g' }] });
    fake.script('/a/images/generations', { status: 401, body: { error: 'Unauthorized' } });
    await startRun(ms, 'g');
    await runDone(ms);
    expect(await noticeText(ms)).toMatch(/^生成失败 1 张（密钥）：Unauthorized/);
    const stored = await waitStored(ms, id, (b) => { const g = b.nodes.find((n) => n.id === 'g'); return g && g.data.failOpen && g.data.failOpen.p === true; }, 'failOpen');
    expect(stored.nodes.find((n) => n.id === 'g').data.result[0].items[0]).toMatchObject({ ok: false });
    const running = await until(async () => { const s = await ms.runningState(); return s && s.runs && s.runs[0] && s.runs[0].status !== 'running' ? s : null; }, 'the kept run record at its end');
    expect(running.runs[0]).toMatchObject({ nodeId: 'g', status: 'partial-failed', total: 1, done: 1, failed: 1 });
    await ms.setRunningState(null);
  }, 60000);

  describe('ending runs and tasks', () => {
    test('ending the run aborts the held request and sends no further one', async () => {
      const id = boardId();
      await seedAndMount(ms, { id, name: 'C', groups: [], nodes: [N('p', 'prompt', 0, 0, { text: 'x' }), N('g', 'gen', 300, 0, GEN({ variants: 2 }))], edges: [{ id: 'e1', from: 'p', to: 'g' }] });
      fake.hold('/a/images/generations');
      await startRun(ms, 'g');
      await fake.waitFor((f) => f.heldCount() === 1, 60000);
      await ms.ev(() => globalThis.QLMMainScreen.current().cancelRun('g'));
      expect(await noticeText(ms)).toBe('已请求结束当前生成任务');
      await runDone(ms);
      await fake.waitFor((f) => f.open === 0, 60000);
      expect(fake.requests().filter((r) => r.method === 'POST')[0].aborted).toBe(true);
      await sleep(500);
      expect(fake.generationRequests()).toHaveLength(1);
      const running = await until(async () => { const s = await ms.runningState(); return s && s.runs && s.runs[0] && s.runs[0].status !== 'running' ? s : null; }, 'the kept run record at its end');
      expect(running.runs[0].status).toBe('cancelled');
      await ms.setRunningState(null);
    }, 60000);

    test('ending a task with one image in flight and one queued: both end with their texts, the other task finishes', async () => {
      const id = boardId();
      await seedAndMount(ms, {
        id, name: 'T', groups: [],
        nodes: [N('a', 'prompt', 0, 0, { text: 'task a' }), N('b', 'prompt', 0, 200, { text: 'task b' }), N('g', 'gen', 300, 0, GEN({ taskVariants: { a: 2 } }))],
        edges: [{ id: 'e1', from: 'a', to: 'g' }, { id: 'e2', from: 'b', to: 'g' }],
      });
      fake.hold('/a/images/generations');
      await startRun(ms, 'g');
      await fake.waitFor((f) => f.heldCount() === 1, 60000);
      fake.unhold();
      await ms.ev(() => globalThis.QLMMainScreen.current().cancelRun('g', 'a'));
      expect(await noticeText(ms)).toBe('已请求提前结束该任务（1 张在飞，本批其他任务不受影响）');
      await runDone(ms);
      const g = await liveNode(ms, 'g');
      const byKey = Object.fromEntries(g.data.result.map((e) => [e.promptId + '/' + e.vi, e.items[0]]));
      expect(byKey['a/0']).toMatchObject({ ok: false, error: '已手动结束：服务商可能已生成，是否重试由你决定', errorType: 'cancelled' });
      expect(byKey['a/1']).toMatchObject({ ok: false, error: '已手动结束：该任务已被提前结束', errorType: 'cancelled' });
      expect(byKey['b/0']).toMatchObject({ ok: true });
      expect(fake.generationRequests().map((r) => r.body.prompt)).toEqual(['task a', 'task b']);
      await ms.setRunningState(null);
    }, 60000);
  });

  test('a reload during a run: the offer, "取消生成" removes the record, "继续生成" sends exactly the 3 missing images, not a task checked since', async () => {
    const id = boardId();
    await seedAndMount(ms, {
      id, name: 'Resume', groups: [],
      nodes: [
        N('a', 'prompt', 0, 0, { text: 'task a' }), N('b', 'prompt', 0, 200, { text: 'task b' }), N('c', 'prompt', 0, 400, { text: 'task c' }),
        N('g', 'gen', 300, 0, GEN({ variants: 2, taskActive: { c: false } })),
      ],
      edges: [{ id: 'e1', from: 'a', to: 'g' }, { id: 'e2', from: 'b', to: 'g' }, { id: 'e3', from: 'c', to: 'g' }],
    });
    fake.hold((p) => p === '/a/images/generations' && fake.generationRequests().length > 1);
    await startRun(ms, 'g');
    await fake.waitFor((f) => f.heldCount() === 1, 60000);
    // the record as a cut would find it: the first image in, the second
    // sent and held (its "running" is recorded a moment after the first's
    // answer, later still on a busy machine)
    const cut = await until(async () => {
      const r = await ms.runningState();
      return r && r.runs[0].jobs.some((j) => j.state === 'succeeded') && r.runs[0].jobs.some((j) => j.state === 'running') ? r : null;
    }, 'the first image recorded, the second in flight');
    await waitStored(ms, id, (bd) => { const g = bd.nodes.find((n) => n.id === 'g'); return g && Array.isArray(g.data.result) && g.data.result.some((e) => e.items[0].ok); }, 'the first image stored');
    expect(cut.runs[0].jobs.map((j) => j.state)).toEqual(['succeeded', 'running', 'queued', 'queued']);
    await ms.reload();
    fake.unhold(); fake.release(); fake.clearLog();
    const bar = await ms.waitFor(() => { const el = document.querySelector('.qlm-resume-bar'); return el && el.textContent; });
    expect(bar).toContain('上次生成中断：3 张图未完成（已完成的结果已保留，不会重复扣费）');
    expect(bar).toContain('▶ 继续生成（再次计费）');
    const stored = await ms.runningState();
    await ms.ev(() => { [...document.querySelectorAll('.qlm-resume-bar button')].find((b) => b.textContent === '取消生成').click(); return true; });
    await until(async () => (await ms.runningState()) === null, 'the record removed by 取消生成');
    expect(await ms.ev(() => !!document.querySelector('.qlm-resume-bar'))).toBe(false);
    // the same record once more, as a page cut off again would leave it
    await ms.setRunningState(stored);
    await ms.reload();
    await ms.waitFor(() => !!document.querySelector('.qlm-resume-bar'));
    await ms.ev(() => {
      const app = globalThis.QLMMainScreen.current();
      app.CanvasStore.updateNodes((list) => list.map((n) => (n.id === 'g' ? { ...n, data: { ...n.data, taskActive: {} } } : n)));
      return true;
    });
    await ms.ev(() => { [...document.querySelectorAll('.qlm-resume-bar button')].find((b) => b.textContent === '▶ 继续生成（再次计费）').click(); return true; });
    await ms.waitFor(() => { const a = globalThis.QLMMainScreen.current(); return a && a.refs.runningRuns.size === 0 && Object.keys(a.refs.busy || {}).length === 0 && a.refs.nodes.find((n) => n.id === 'g').data.result.length === 4; }, undefined, 60000);
    expect(fake.generationRequests().map((r) => r.body.prompt).sort()).toEqual(['task a', 'task b', 'task b']);
    const g = await liveNode(ms, 'g');
    expect(g.data.result.filter((e) => e.items[0].ok).map((e) => e.promptId + '/' + e.vi).sort()).toEqual(['a/0', 'a/1', 'b/0', 'b/1']);
    await until(async () => (await ms.runningState()) === null, 'no record after the resumed run');
  }, 180000);

  test('a run writes only what it changed: edits, an added and a deleted node made while it runs, and a second run\'s entries all stay', async () => {
    const id = boardId();
    await seedAndMount(ms, {
      id, name: 'Mend', groups: [],
      nodes: [N('a', 'prompt', 0, 0, { text: 'task a' }), N('b', 'prompt', 0, 200, { text: 'task b' }), N('x', 'textout', 0, 500, { text: 'gone soon' }), N('g', 'gen', 300, 0, GEN())],
      edges: [{ id: 'e1', from: 'a', to: 'g' }, { id: 'e2', from: 'b', to: 'g' }],
    });
    fake.hold('/a/images/generations');
    await ms.ev(() => { window.__runs = []; const app = globalThis.QLMMainScreen.current(); window.__runs.push(app.runNode('g', 'a')); return true; });
    await fake.waitFor((f) => f.heldCount() === 1, 60000);
    await ms.ev(() => {
      const app = globalThis.QLMMainScreen.current();
      app.CanvasStore.updateNodes((list) => list.concat([{ id: 'added', type: 'prompt', x: 0, y: 700, data: { text: 'new node' } }]));
      app.CanvasStore.updateNodes((list) => list.map((n) => (n.id === 'a' ? { ...n, data: { ...n.data, text: 'edited a' } } : n)));
      app.CanvasStore.updateNodes((list) => list.filter((n) => n.id !== 'x'));
      window.__runs.push(app.runNode('g', 'b'));
      return true;
    });
    // task b waits for the request slot (one at a time) until a is answered
    await sleep(300);
    fake.unhold(); fake.release();
    await ms.ev(() => Promise.all(window.__runs));
    const stored = await waitStored(ms, id, (bd) => {
      const g = bd.nodes.find((n) => n.id === 'g');
      return g && Array.isArray(g.data.result) && g.data.result.length === 2;
    }, 'both entries');
    const byId = Object.fromEntries(stored.nodes.map((n) => [n.id, n]));
    expect(byId.added.data.text).toBe('new node');
    expect(byId.a.data.text).toBe('edited a');
    expect(byId.x).toBeUndefined();
    expect(byId.g.data.result.map((e) => e.promptId).sort()).toEqual(['a', 'b']);
    expect(byId.g.data.result.every((e) => e.items[0].ok)).toBe(true);
  }, 60000);

  test('a gen node fed by a combine node sends the text the combine shows and pushes', async () => {
    const id = boardId();
    await seedAndMount(ms, {
      id, name: 'Combine', groups: [],
      nodes: [
        N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'prompt', 0, 200, { text: 'B' }),
        N('c', 'combine', 300, 0, { extra: 'C', extraPos: 'before', sep: ', ' }), N('t', 'textout', 600, 300, { text: '' }),
        N('g', 'gen', 600, 0, GEN()),
      ],
      edges: [{ id: 'e1', from: 'a', to: 'c' }, { id: 'e2', from: 'b', to: 'c' }, { id: 'e3', from: 'c', to: 't' }, { id: 'e4', from: 'c', to: 'g' }],
    });
    await startRun(ms, 'g');
    await runDone(ms);
    expect(fake.generationRequests().map((r) => r.body.prompt)).toEqual(['C, A, B']);
    expect((await liveNode(ms, 't')).data.text).toBe('C, A, B');
  }, 60000);

  test('saveNodeImage during another save is answered ok and stored with the first original; "x" is refused', async () => {
    const id = boardId();
    const first = 'data:image/png;base64,' + makePng(4, 4).toString('base64');
    const second = 'data:image/png;base64,' + makePng(5, 5).toString('base64');
    await seedAndMount(ms, { id, name: 'Img', groups: [], nodes: [N('r', 'ref', 0, 0, { data: first, url: '', name: 'a.png' })], edges: [] });
    const answers = await ms.ev(async (url) => {
      const app = globalThis.QLMMainScreen.current();
      const running = app.saveNow();
      const res = await app.saveNodeImage('r', url);
      await running;
      const bad = await app.saveNodeImage('r', 'x');
      return [res, bad];
    }, second);
    expect(answers).toEqual([{ ok: true }, { ok: false, error: '图片数据无效' }]);
    const stored = await waitStored(ms, id, (bd) => bd.nodes[0] && bd.nodes[0].data.orig, 'the replaced image');
    const d = stored.nodes[0].data;
    expect(d.orig).toBe(first);
    expect(d.data).toBe(second);
  }, 60000);

  test('M on a running node and a disabled one switches both off and ends the run; unchanged positions schedule no save; a stored viewport of scale 5 is not used: the board opens fitted', async () => {
    const id = boardId();
    await seedAndMount(ms, {
      id, name: 'M', groups: [],
      nodes: [N('p', 'prompt', 0, 0, { text: 'x' }), N('g', 'gen', 300, 0, GEN()), N('q', 'prompt', 0, 300, { text: 'y', enabled: false })],
      edges: [{ id: 'e1', from: 'p', to: 'g' }],
    });
    fake.hold('/a/images/generations');
    await startRun(ms, 'g');
    await fake.waitFor((f) => f.heldCount() === 1, 60000);
    await ms.ev(() => { const app = globalThis.QLMMainScreen.current(); app.setSel(['g', 'q']); return true; });
    // (the page reads the selection from its next render)
    await ms.waitFor(() => globalThis.QLMMainScreen.current().refs.sel.join() === 'g,q', undefined, 60000);
    // the toast as the page draws it (a busy machine draws it a moment
    // after the switch, and it goes 2.6 s later)
    const toast = await ms.ev(() => new Promise((resolve) => {
      const text = () => { const t = document.querySelector('.qlm-toast'); return t ? t.textContent : null; };
      const before = text();
      const look = () => { const t = text(); if (t && t !== before) { mo.disconnect(); resolve(t); } };
      const mo = new MutationObserver(look);
      mo.observe(document.body, { childList: true, subtree: true, characterData: true });
      globalThis.QLMMainScreen.current().toggleEnabled();
      look();
    }));
    expect(toast).toBe('已停用 2 个节点（不参与执行）');
    await runDone(ms);
    expect(await ms.ev(() => globalThis.QLMMainScreen.current().refs.runningRuns.size)).toBe(0);
    await fake.waitFor((f) => f.open === 0, 60000);
    await waitStored(ms, id, (bd) => bd.nodes.filter((n) => n.data.enabled === false).length === 2, 'both switched off');
    await ms.setRunningState(null);
    // every save the run's end scheduled has begun and ended before the
    // stored revision is taken
    await ms.ev(pastSavePause);
    await ms.waitFor(saveIdle);
    const storedRev = () => ms.ev(() => globalThis.QLMServiceApi.api('workspaces', { light: true }).then((x) => x.rev));
    const rev = await storedRev();
    const r = await ms.ev(() => {
      const app = globalThis.QLMMainScreen.current();
      const before = app.CanvasStore.store.getState().rev;
      app.CanvasStore.updateNodePositions(Object.fromEntries(app.refs.nodes.map((n) => [n.id, { x: n.x, y: n.y }])));
      return { before, after: app.CanvasStore.store.getState().rev, pending: app.refs.savePending };
    });
    expect(r.after).toBe(r.before);
    expect(r.pending).toBe(false);
    // past the save pauses on the page's own timers, with no save left to come
    await ms.ev(pastSavePause);
    expect(await ms.ev(saveIdle)).toBe(true);
    expect(await storedRev()).toBe(rev);
    // The board's own stored view wins over the shared one: both hold the
    // out-of-range scale, so neither is used and the board is fitted.
    await ms.reload({
      prepare: {
        fn: (board) => {
          const K = globalThis.QLMStorageKeyAccess.create();
          K.lsSet('qlm_viewport', { x: 7, y: 8, scale: 5 });
          K.lsSet('qlm_viewport_' + board, { x: 7, y: 8, scale: 5 });
          return true;
        },
        arg: id,
      },
    });
    const view = () => ms.ev(() => globalThis.QLMMainScreen.current().refs.viewport);
    const opened = await ms.waitFor(() => {
      const v = globalThis.QLMMainScreen.current().refs.viewport;
      return v && (v.x !== 40 || v.y !== 30 || v.scale !== 1) ? v : null;
    });
    expect(opened.scale).toBeGreaterThanOrEqual(0.01);
    expect(opened.scale).toBeLessThanOrEqual(3);
    await ms.ev(() => { const app = globalThis.QLMMainScreen.current(); app.doFit(app.refs.nodes); return true; });
    await sleep(300);
    expect(await view()).toEqual(opened);
  }, 90000);

  describe('local copies of results', () => {
    // the gen node's result items as the stored board holds them
    const storedItems = (b) => { const g = b.nodes.find((n) => n.id === 'g'); return g && Array.isArray(g.data.result) ? g.data.result.flatMap((e) => e.items) : []; };
    // a fresh address of the fake image service
    const newImage = async () => {
      const res = await fetch(fake.base('/a') + '/images/generations', {
        method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer sk-a' },
        body: JSON.stringify({ model: 'gpt-image-2', prompt: 'x', n: 1, response_format: 'url' }),
      });
      return (await res.json()).data[0].url;
    };

    test('a result reaches the board naming its kept original: the key\'s bytes are the picture and the gallery entry holds them', async () => {
      const id = boardId();
      await seedAndMount(ms, {
        id, name: 'C', groups: [],
        nodes: [N('p', 'prompt', 0, 0, { text: 'a cat' }), N('g', 'gen', 300, 0, GEN({ variants: 2 }))],
        edges: [{ id: 'e1', from: 'p', to: 'g' }],
      });
      await startRun(ms, 'g');
      expect((await runDone(ms)).n).toBe(2);
      const live = (await liveNode(ms, 'g')).data.result.flatMap((e) => e.items);
      expect(live).toHaveLength(2);
      const stored = storedItems(await waitStored(ms, id, (b) => storedItems(b).length === 2 && storedItems(b).every((it) => it.idb), 'both keys'));
      const gallery = await ms.galleryIndex();
      for (const it of stored) {
        expect(live.find((x) => x.url === it.url).idb).toBe(it.idb);
        const g = gallery.find((e) => e.url === it.url);
        expect(it.idb).toBe('out_orig_' + g.name);
        expect(g.origIdb).toBe(it.idb);
        expect(Buffer.from(await ms.storedOriginal(g.name), 'base64').equals(makePng(16, 16))).toBe(true);
        expect(fake.imageRequests(it.url)).toHaveLength(1);
      }
    }, 90000);

    test('the next start keeps the copy of a recent result that has none, and names one whose address has expired', async () => {
      const id = boardId();
      const [kept, gone] = [await newImage(), await newImage()];
      fake.expireImages([gone]);
      // results made after copies are kept, as a kill leaves them
      const at = Date.now();
      await ms.ev(() => globalThis.QLMStorageKeyAccess.create().lsSet('qlm_result_copies_since', Date.now() - 60000));
      const entry = (vi, label, url) => ({ promptId: 'p', vi, label, taskTitle: '', at, items: [{ ok: true, url, width: 16, height: 16 }] });
      await seedAndMount(ms, {
        id, name: 'K', groups: [],
        nodes: [N('p', 'prompt', 0, 0, { text: 'a' }), N('g', 'gen', 300, 0, GEN({ variants: 2, result: [entry(0, 'a · 1', kept), entry(1, 'a · 2', gone)] }))],
        edges: [{ id: 'e1', from: 'p', to: 'g' }],
      });
      // the notice first: it stays 5.2 s on the page's clock
      const named = '1 张结果的地址已无法取回，未能存下本地副本：K · a · 2';
      expect(await ms.waitFor(() => { const el = document.querySelector('.qlm-notice'); return el && el.textContent.includes('无法取回') ? el.textContent : null; }, undefined, 60000)).toBe(named);
      const b = await waitStored(ms, id, (x) => storedItems(x).some((it) => it.idb), 'the kept copy', 60000);
      const [a, c] = storedItems(b);
      const g = (await ms.galleryIndex()).find((e) => e.url === kept);
      expect(a).toEqual({ ok: true, url: kept, width: 16, height: 16, idb: 'out_orig_' + g.name });
      expect(Buffer.from(await ms.storedOriginal(g.name), 'base64').equals(makePng(16, 16))).toBe(true);
      expect(c).toEqual({ ok: true, url: gone, width: 16, height: 16 });
      // and the run log keeps the address that could not be fetched
      const log = await until(async () => (await ms.runLog()).find((r) => r.msg === named), 'the run log line');
      expect(log).toMatchObject({ kind: 'gen', detail: gone });
      expect(fake.imageRequests(kept)).toHaveLength(1);
      expect(fake.imageRequests(gone)).toHaveLength(1);
    }, 120000);
  });
}
