import { describe, test, expect, vi } from 'vitest';
import './run-records.js';
import './run-recovery.js';
import './run-context.js';
import './lifecycle.js';
import '../generation/runs.js';

const RR = () => globalThis.QLMRuntimeRecord;
const GS = () => globalThis.QLMGenerationState;
const REC = () => globalThis.QLMRuntimeRecovery;
const RUNS = () => globalThis.QLMGenerationRuns;

describe('RunRecord transitions', () => {
  const all = RR().states;
  const allowed = RR().transitions;
  const pairs = all.flatMap((from) => all.map((to) => [from, to, allowed[from].includes(to)]));
  test.each(pairs)('%s → %s allowed: %s', (from, to, ok) => {
    const r = RR().transition(RR().create({ state: from }), to);
    expect(r.ok).toBe(ok);
    if (!ok) { expect(r.error).toBe('invalid-transition'); expect(r.value.state).toBe(from); }
  });

  test('effects: attempt, retryCount, finishedAt and duration', () => {
    vi.useFakeTimers({ now: 1000 });
    try {
      let r = RR().create({ id: 'r1' });
      r = RR().transition(r, 'running').value;
      expect(r).toMatchObject({ attempt: 1, startedAt: 1000 });
      r = RR().transition(r, 'queued').value;
      expect(r.retryCount).toBe(1);
      r = RR().transition(r, 'running').value;
      expect(r.attempt).toBe(2);
      vi.setSystemTime(3500);
      r = RR().transition(r, 'succeeded').value;
      expect(r).toMatchObject({ finishedAt: 3500, durationMs: 2500 });
      expect(RR().transition(r, 'queued')).toMatchObject({ ok: false, error: 'invalid-transition', from: 'succeeded', to: 'queued' });
    } finally { vi.useRealTimers(); }
  });

  test('create, fromLegacy, markInterrupted', () => {
    expect(RR().create({ state: 'weird', error: { code: 'E1' } })).toMatchObject({ state: 'queued', error: 'E1', kind: 'generation' });
    expect(RR().create({ error: 'x'.repeat(300) }).error).toHaveLength(240);
    expect(RR().fromLegacy({ status: 'completed', promptId: 't' })).toMatchObject({ state: 'succeeded', taskId: 't' });
    expect(RR().fromLegacy({ status: 'partial-failed' }).state).toBe('failed');
    expect(RR().markInterrupted({ state: 'running' })).toMatchObject({ state: 'interrupted', errorClass: 'lifecycle', error: '页面或运行上下文中断' });
    expect(RR().markInterrupted({ state: 'failed' }).state).toBe('failed');
  });
});

describe('GenerationRunRecord transitions', () => {
  const all = GS().states;
  const pairs = all.flatMap((from) => all.map((to) => [from, to, GS().transitions[from].includes(to)]));
  test.each(pairs)('%s → %s allowed: %s', (from, to, ok) => {
    expect(GS().transition(GS().createRecord({ state: from }), to).ok).toBe(ok);
  });
  test('markRetry counts an attempt; summary leaves out idle', () => {
    const r = GS().markRetry(GS().createRecord({ state: 'running' }));
    expect(r.value).toMatchObject({ state: 'retrying', attempts: 1 });
    expect(GS().summary([{ state: 'idle' }, { state: 'failed' }])).toMatchObject({ total: 2, failed: 1 });
    expect('idle' in GS().summary([])).toBe(false);
  });
});

describe('recovery of stored task ids', () => {
  const nodes = [{ id: 'g', data: {} }, { id: 'p1', data: {} }, { id: 'b1', data: {} }, { id: 'r1', data: {} }, { id: 'n9', data: { tasks: [{ id: 'custom-task' }] } }];
  test.each([
    ['p1', true], ['p1@b1', true], ['p1@r1', true], ['p1@2', true], ['p1#dup1', true], ['p1@b1#dup2', true], ['custom-task', true],
    ['ghost', false], ['ghost@b1', false], ['p1@ghost', false], ['#dup1', false],
  ])('task id %s accepted: %s', (taskId, ok) => {
    const c = REC().candidate({ nodeId: 'g', taskId, state: 'failed' }, { nodes });
    expect(c.ok).toBe(ok);
    if (!ok) expect(c.reason).toBe('task-missing');
  });
  test('the live task list of the node is consulted when given', () => {
    const c = REC().candidate({ nodeId: 'g', taskId: 'odd-form', state: 'queued' }, { nodes, taskIdsOf: (id) => (id === 'g' ? ['odd-form'] : []) });
    expect(c.ok).toBe(true);
    expect(c.record.state).toBe('recoverable');
  });
  test('terminal, missing node and running records', () => {
    expect(REC().candidate({ nodeId: 'g', state: 'succeeded' }, { nodes }).reason).toBe('terminal');
    expect(REC().candidate({ nodeId: 'zz', state: 'failed' }, { nodes }).reason).toBe('node-missing');
    const [r] = REC().collect([{ nodeId: 'g', taskId: 'p1', state: 'running' }], { nodes });
    expect(r).toMatchObject({ state: 'recoverable', errorClass: 'lifecycle' });
  });
  test('parseStored reads text or value, honours the age', () => {
    const v = { at: 1000, runs: [{ runId: 'r', nodeId: 'g', jobs: [{ promptId: 'p1', state: 'failed' }, { promptId: 'p2', state: 'queued' }] }, { runId: 's', nodeId: 'h' }] };
    expect(REC().parseStored(JSON.stringify(v))).toHaveLength(3);
    expect(REC().parseStored(v, 500, 2000)).toEqual([]);
    expect(REC().parseStored('{bad')).toEqual([]);
  });
});

describe('stored running state and the resume offer', () => {
  function memStore() {
    const m = new Map();
    return { m, set: (k, v) => { m.set(k, JSON.parse(JSON.stringify(v))); return true; }, remove: (k) => m.delete(k), get: (k) => m.get(k) };
  }
  const HOUR = 3600000;
  const nodes = [{ id: 'g', data: {} }, { id: 'p1', data: {} }, { id: 'b1', data: {} }];

  test('a held run is stored; after a reload it is offered with the resume text; cancelling removes the key', () => {
    const store = memStore();
    const genRuns = new Map([['g::all', {
      runId: 'run-1', nodeId: 'g', workspaceId: 'ws', label: 'gpt', total: 3, done: 1, failed: 0, status: 'running', startedAt: 1, retryCount: 0,
      jobs: [{ promptId: 'p1@b1', variantIndex: 0, state: 'succeeded' }, { promptId: 'p1@b1', variantIndex: 1, state: 'running' }, { promptId: 'p1@b1', variantIndex: 2, state: 'queued' }],
    }]]);
    const now = Date.now();
    RUNS().persistRuns(genRuns, store, now);
    const stored = store.get('qlm_web_running');
    expect(stored).toMatchObject({ at: now, runs: [{ runId: 'run-1', status: 'running', runtimeState: 'running', updatedAt: now }] });
    expect(stored.runs[0].jobs[1]).toEqual({ promptId: 'p1@b1', variantIndex: 1, state: 'running', error: '', runId: 'run-1', retryCount: 0 });

    const offers = RUNS().collectResumeOffers({ stored, nodes, now: now + HOUR, store });
    expect(offers).toHaveLength(1);
    expect(offers[0]).toMatchObject({ status: 'recoverable', pending: 2, awaitingN: 0 });
    const t = RUNS().resumeOfferTexts(offers);
    expect(t.text).toBe('上次生成中断：2 张图未完成（已完成的结果已保留，不会重复扣费）');
    expect(t.button).toBe('▶ 继续生成（再次计费）');
    store.remove('qlm_web_running');
    expect(store.m.has('qlm_web_running')).toBe(false);
    genRuns.clear();
    RUNS().persistRuns(genRuns, store);
    expect(store.m.has('qlm_web_running')).toBe(false);
  });

  test('a run written 25 hours ago is not offered and nothing is removed', () => {
    const store = memStore();
    const stored = { at: Date.now() - 25 * HOUR, runs: [{ nodeId: 'g', jobs: [{ promptId: 'p1', state: 'failed' }] }] };
    store.set('qlm_web_running', stored);
    expect(RUNS().collectResumeOffers({ stored, nodes, store })).toEqual([]);
    expect(store.m.has('qlm_web_running')).toBe(true);
  });

  test('one awaiting job and none unfinished: offered as "awaiting-result"; a run of a deleted node is dropped and the key removed', () => {
    const store = memStore();
    const stored = { at: Date.now() - HOUR, runs: [{ nodeId: 'g', jobs: [{ promptId: 'p1', variantIndex: 0, state: 'awaiting-result' }, { promptId: 'p1', variantIndex: 1, state: 'succeeded' }] }] };
    const [o] = RUNS().collectResumeOffers({ stored, nodes });
    expect(o).toMatchObject({ status: 'awaiting-result', awaitingN: 1, pending: 1, awaitingResult: [{ promptId: 'p1', variantIndex: 0 }] });
    expect(RUNS().resumeOfferTexts([o]).button).toBe('知道了');
    store.set('qlm_web_running', stored);
    expect(RUNS().collectResumeOffers({ stored, nodes: [{ id: 'other' }], store })).toEqual([]);
    expect(store.m.has('qlm_web_running')).toBe(false);
  });

  test('unfinished jobs of a task id that names nothing, without unknown results, are not offered', () => {
    const stored = { at: Date.now() - HOUR, runs: [{ nodeId: 'g', jobs: [{ promptId: 'gone-task', state: 'failed' }] }] };
    expect(RUNS().collectResumeOffers({ stored, nodes })).toEqual([]);
  });
});

describe('contexts and lifecycle', () => {
  test('run ids and cut fields', () => {
    const c = globalThis.QLMRuntimeRunContext.create({ taskId: 'x'.repeat(200) });
    expect(c.runId).toMatch(/^run-[0-9a-z]+-[0-9a-z]{6}$/);
    expect(c.taskId).toHaveLength(120);
    expect(globalThis.QLMRuntimeRunContext.finish(c, 'cancelled').cancelled).toBe(true);
  });
  test('execution context: disposers in reverse, late disposers run at once, its signal aborts', () => {
    const ctx = globalThis.QLMRuntimeExecutionContext.create({ nodeId: 'g' });
    const order = [];
    ctx.addDisposer(() => order.push(1));
    ctx.addDisposer(() => { throw new Error('bad'); });
    ctx.addDisposer(() => order.push(3));
    ctx.transition('completed');
    ctx.dispose();
    expect(order).toEqual([3, 1]);
    expect(ctx.signal.aborted).toBe(true);
    ctx.addDisposer(() => order.push(4));
    expect(order).toEqual([3, 1, 4]);
    expect(ctx.snapshot()).toMatchObject({ nodeId: 'g', state: 'completed' });
    expect(ctx.finishedAt).toBeGreaterThan(0);
  });
  test('lifecycle scope: removal runs early, dispose runs the rest last first and calls onDispose', () => {
    const onDispose = vi.fn();
    const scope = globalThis.QLMRuntimeLifecycleFactory({ onDispose });
    const order = [];
    const rm = scope.addDisposer(() => order.push('a'));
    scope.addDisposer(() => order.push('b'));
    scope.addDisposer(() => { throw new Error('x'); });
    scope.addDisposer(() => order.push('c'));
    rm();
    rm();
    const revoke = vi.fn();
    scope.addObjectUrl('blob:1', { revokeObjectURL: revoke });
    scope.dispose();
    expect(order).toEqual(['a', 'c', 'b']);
    expect(revoke).toHaveBeenCalledWith('blob:1');
    expect(onDispose).toHaveBeenCalledTimes(1);
    expect(scope.snapshot()).toMatchObject({ disposed: true, errors: 1, disposers: 0, objectUrls: 0 });
  });
});
