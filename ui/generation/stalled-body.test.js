// @vitest-environment node
// Requests whose answer never ends, against the loopback fake services and
// the real fetch: a service that sends its headers and then stalls (or drops
// the connection) must not hold a call, its job or its application-wide slot.
// The client's timers are replaced so that the soft and hard time-outs fire
// when the test says, never after 4 or 25 real minutes.
import { describe, test, expect, beforeAll, afterAll, beforeEach, afterEach, vi } from 'vitest';
import { startFakeServices } from '../../e2e/fake-services/server.mjs';
import { loadGenerationServices } from '../test-fakes/load-generation-services.js';
import './client.js';
import './scheduler.js';
import './runs.js';

// real connections on a shared machine: generous limits, conditions waited for
vi.setConfig({ testTimeout: 60000 });

const C = () => globalThis.QLMGenerationClient;
const GEN_PATH = '/a/images/generations';

let fake;
let cfg;
let timers; // ms → callbacks of the replaced timers
let clientTimers;
let headersSeen;

// setTimeout for the client: the long time-outs wait for fire(ms); short ones run as usual.
function fakeTimers() {
  timers = new Map();
  const setT = (fn, ms) => {
    if (ms < 60000) return { real: setTimeout(fn, ms) };
    const t = { fn, ms, cleared: false };
    if (!timers.has(ms)) timers.set(ms, []);
    timers.get(ms).push(t);
    return t;
  };
  const clearT = (t) => { if (t && t.real) clearTimeout(t.real); else if (t) t.cleared = true; };
  return { setT, clearT };
}
function fire(ms) {
  const list = (timers.get(ms) || []).filter((t) => !t.cleared);
  expect(list.length).toBeGreaterThan(0);
  list.forEach((t) => { t.cleared = true; t.fn(); });
}

async function until(pred, what, ms = 30000) {
  const t0 = Date.now();
  while (!pred()) {
    if (Date.now() - t0 > ms) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 5));
  }
}
const stalled = () => fake.requests().some((e) => e.stalled) && headersSeen > 0;

beforeAll(async () => {
  await loadGenerationServices();
  fake = await startFakeServices({ services: [{ prefix: '/a', key: 'sk-a' }, { prefix: '/b', key: 'sk-a' }] });
});
afterAll(() => fake.close());
beforeEach(() => {
  fake.reset();
  headersSeen = 0;
  cfg = { canvas: { generationConcurrency: 2 }, providers: [{ id: 'p1', baseUrl: fake.base('/a'), keys: [{ id: 'k1', value: 'sk-a' }], models: ['gpt-image-2'] }] };
  clientTimers = fakeTimers();
  const { setT, clearT } = clientTimers;
  C().configure({
    readConfig: () => cfg, pluginServices: () => [], generationHooks: () => [], setTimeout: setT, clearTimeout: clearT,
    // the real fetch, noting when a response's headers are in
    fetch: (url, init) => fetch(url, init).then((res) => { headersSeen++; return res; }),
  });
});
afterEach(() => { fake.cut(); C().configure({ setTimeout: null, clearTimeout: null, fetch: null }); });

const input = (extra = {}) => ({ providerId: 'p1', keyGroupId: 'k1', model: 'gpt-image-2', prompt: 'a cat', size: '1024x1024', softTimeout: true, ...extra });
const failureOf = (p) => p.then(() => { throw new Error('expected a failure'); }, (e) => e);

describe('an answer whose body stalls after the headers', () => {
  test('cancelling ends the call at once with "生成已取消", not when the network lets go', async () => {
    fake.script(GEN_PATH, { stallBody: '{"data":[' });
    const ctrl = new AbortController();
    let err = null;
    C().generate(input({ signal: ctrl.signal })).then(() => { err = new Error('expected a failure'); }, (e) => { err = e; });
    await until(stalled, 'the stalled answer');
    ctrl.abort();
    // settled before the next task runs: no timer and no network event in
    // between (so well within 100 ms whatever the machine's load)
    await new Promise((r) => setImmediate(r));
    expect(err && [err.message, err.qlmType]).toEqual(['生成已取消', 'cancel']);
    await until(() => fake.requests()[0].aborted, 'the connection to close');
  });

  test('the hard time-out ends the call with its message and type', async () => {
    fake.script(GEN_PATH, { stallBody: true });
    const softs = [];
    const call = failureOf(C().generate(input({ onSoftTimeout: (i) => softs.push(i) })));
    await until(stalled, 'the stalled answer');
    // past the soft time-out the call keeps waiting for the body ...
    fire(C().GEN_TIMEOUT_MS);
    expect(softs).toEqual([{ timeoutMs: 240000 }]);
    // ... until the hard time-out
    fire(C().GEN_HARD_TIMEOUT_MS);
    const err = await call;
    expect(err.qlmType).toBe('hard-timeout');
    expect(err.message).toBe('已停止等待（超过25分钟）：结果未知，服务商可能已生成；是否重试由你决定（重试有重复计费风险）');
  });

  test('the scheduler\'s job time-out ends the job and gives its slot back', async () => {
    fake.script(GEN_PATH, { stallBody: true }, { stallBody: true });
    const acquireGenSlot = globalThis.QLMGenerationRuns.createAcquireGenSlot(() => cfg);
    const jobTimers = [];
    const run = globalThis.QLMGenerationRuns.runGenerationJobs([{ i: 0 }, { i: 1 }], {
      concurrency: 2,
      jobTimeoutMs: 1,
      // the job time-out fires when the test says
      setTimeout: (fn) => { jobTimers.push(fn); return jobTimers.length; },
      clearTimeout: () => {},
      executeJob: async (job, i, { signal }) => {
        const release = await acquireGenSlot({ signal });
        try { return await C().generate(input({ signal })); } finally { release(); }
      },
    });
    await until(() => fake.requests().filter((e) => e.stalled).length === 2 && headersSeen === 2, 'two stalled answers');
    expect(acquireGenSlot.stats().active).toBe(2);
    jobTimers.forEach((fn) => fn());
    const summary = await run;
    expect(summary.results.map((r) => [r.ok, r.error.message, r.error.jobTimeout])).toEqual([
      [false, '任务超时未返回（结果未知）', true], [false, '任务超时未返回（结果未知）', true],
    ]);
    await until(() => acquireGenSlot.stats().active === 0, 'the slots to be released');
  });
});

describe('the wrapper that the language-model and model-list calls use', () => {
  const call = (extra) => C().requestWithTimeout(fake.base('/a') + '/models', {
    init: { method: 'GET', headers: { Authorization: 'Bearer sk-a' } }, timeoutMs: 60000, softTimeout: false,
    setTimeout: clientTimers.setT,
    clearTimeout: clientTimers.clearT,
    fetch: (url, init) => fetch(url, init).then((res) => { headersSeen++; return res; }),
    ...extra,
  });

  test('answers a response that is already read', async () => {
    const res = await call();
    expect(res.status).toBe(200);
    expect((await res.json()).data.map((m) => m.id)).toEqual(['gpt-image-2']);
    expect(await globalThis.QLMRuntimeFetch.readBody(res)).toContain('gpt-image-2');
  });

  test.each([
    ['a cancel', (ctrl) => ctrl.abort(), '生成已取消', 'cancel'],
    ['its time-out', () => fire(60000), '请求超时：浏览器已停止等待，服务商结果未知', 'timeout'],
    ['a dropped connection', () => fake.cut(), '网络连接中断', 'network'],
  ])('a stalled body ends at %s', async (_label, act, message, type) => {
    fake.script('/a/models', { stallBody: true });
    const ctrl = new AbortController();
    const p = failureOf(call({ signal: ctrl.signal }));
    await until(stalled, 'the stalled answer');
    act(ctrl);
    const err = await p;
    expect([err.message, err.qlmType]).toEqual([message, type]);
  });
});

describe('a network failure after the soft time-out', () => {
  test.each([
    ['before the headers', { hold: true }, () => fake.heldCount() === 1],
    ['while the body comes', { stallBody: true }, stalled],
  ])('%s is reported as the network failure it is, and the next address is tried', async (_label, reply, ready) => {
    cfg.providers[0].fallbacks = [fake.base('/b')];
    fake.script(GEN_PATH, reply);
    const softs = [];
    const call = C().generate(input({ onSoftTimeout: (i) => softs.push(i) }));
    await until(ready, 'the open request');
    fire(C().GEN_TIMEOUT_MS);
    expect(softs).toHaveLength(1);
    expect(fake.cut(GEN_PATH)).toBe(1);
    const items = await call;
    expect(items).toEqual([expect.objectContaining({ ok: true })]);
    expect(fake.generationRequests().map((r) => r.path)).toEqual([GEN_PATH, '/b/images/generations']);
  });

  test('with no address left the failure says "网络连接中断" (type network)', async () => {
    fake.script(GEN_PATH, { hold: true });
    const call = failureOf(C().generate(input()));
    await until(() => fake.heldCount() === 1, 'the held request');
    fire(C().GEN_TIMEOUT_MS);
    fake.cut();
    const err = await call;
    expect([err.message, err.qlmType]).toEqual(['网络连接中断', 'network']);
  });
});
