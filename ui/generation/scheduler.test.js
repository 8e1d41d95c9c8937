import { describe, test, expect, beforeAll, afterAll, beforeEach, vi } from 'vitest';
import { startFakeServices } from '../../e2e/fake-services/server.mjs';
import { loadGenerationServices } from '../test-fakes/load-generation-services.js';
import './client.js';
import './scheduler.js';
import './runs.js';

const S = () => globalThis.QLMGenerationScheduler;
const R = () => globalThis.QLMGenerationRuns;
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('semaphore', () => {
  test('grants first come, first served; a release works once; close refuses the rest', async () => {
    const sem = S().createScheduler({ concurrency: 1 });
    const order = [];
    const r1 = await sem.acquire();
    const p2 = sem.acquire().then((rel) => { order.push(2); return rel; });
    const p3 = sem.acquire().then((rel) => { order.push(3); return rel; });
    expect(sem.stats()).toEqual({ active: 1, queued: 2, limit: 1 });
    r1(); r1();
    const r2 = await p2;
    expect(sem.stats().active).toBe(1);
    r2();
    await p3;
    expect(order).toEqual([2, 3]);
    const p4 = sem.acquire();
    sem.close();
    await expect(p4).rejects.toThrow('调度器已关闭');
    await expect(sem.acquire()).rejects.toThrow('调度器已关闭');
  });
});

describe('run', () => {
  test('never more than the concurrency in flight; results in job order', async () => {
    let inFlight = 0; let most = 0;
    const jobs = Array.from({ length: 20 }, (_, i) => i);
    const out = await S().run(jobs, {
      concurrency: 3,
      executeJob: async (j) => { inFlight++; most = Math.max(most, inFlight); await tick(); inFlight--; if (j === 5) throw new Error('bad'); return j * 2; },
    });
    expect(most).toBe(3);
    expect(out.total).toBe(20);
    expect(out.completed).toBe(19);
    expect(out.results[4]).toMatchObject({ ok: true, value: 8 });
    expect(out.results[5].ok).toBe(false);
  });

  test('a job time-out fails that job, aborts it, and the run goes on', async () => {
    vi.useFakeTimers();
    try {
      let seen;
      const errors = [];
      const p = S().run(['slow', 'fast'], {
        concurrency: 2, jobTimeoutMs: 1560000,
        executeJob: (j, i, { signal }) => (j === 'slow' ? new Promise(() => { seen = signal; }) : 'ok'),
        onItemError: (e) => errors.push(e),
      });
      await vi.advanceTimersByTimeAsync(1560000);
      const out = await p;
      expect(errors[0]).toMatchObject({ name: 'TimeoutError', qlmType: 'timeout', jobTimeout: true, message: '任务超时未返回（结果未知）', job: 'slow' });
      expect(seen.aborted).toBe(true);
      expect(out.results[1]).toMatchObject({ ok: true, value: 'ok' });
    } finally { vi.useRealTimers(); }
  });

  test('an aborted run stops taking jobs and rejects with "任务已取消"', async () => {
    const ctrl = new AbortController();
    const started = [];
    const complete = vi.fn();
    const p = S().run([1, 2, 3, 4], {
      concurrency: 1, signal: ctrl.signal, onComplete: complete,
      executeJob: async (j) => { started.push(j); if (j === 2) ctrl.abort(); return j; },
    });
    await expect(p).rejects.toMatchObject({ name: 'AbortError', message: '任务已取消' });
    expect(started).toEqual([1, 2]);
    expect(complete.mock.calls[0][0]).toMatchObject({ cancelled: true });
  });

  test('stopOnError stops the run with that error', async () => {
    const err = new Error('first');
    await expect(S().run([1, 2, 3], { concurrency: 1, stopOnError: true, executeJob: async (j) => { if (j === 1) throw err; return j; } })).rejects.toBe(err);
  });
});

describe('run bookkeeping', () => {
  test.each([[undefined, 4], [0, 4], ['abc', 4], [40, 16], [2.6, 3], [1, 1], [-5, 1], ['8', 8]])('concurrency setting %s gives %i', (v, n) => {
    expect(R().generationConcurrency({ canvas: { generationConcurrency: v } })).toBe(n);
  });

  test.each([
    [{ total: 4, done: 4, failed: 1 }, 'partial-failed'],
    [{ total: 4, done: 4, failed: 4 }, 'failed'],
    [{ total: 4, done: 2 }, 'running'],
    [{ total: 4, done: 4 }, 'completed'],
    [{ total: 4, completed: 2, failed: 2 }, 'partial-failed'],
    [{ total: 4, done: 1, cancelled: true }, 'cancelled'],
    [{ total: 4, done: 0, error: 'x' }, 'failed'],
    [{ total: 0 }, 'running'],
  ])('run status %j → %s', (input, out) => {
    expect(R().deriveGenerationRunStatus(input)).toBe(out);
  });

  test('run locks: one task against all tasks, different tasks side by side', () => {
    const running = new Set(['n1::all']);
    expect(R().runLockConflicts(running, 'n1', 'A')).toBe(true);
    expect(R().runLockConflicts(new Set(['n1::B']), 'n1', 'A')).toBe(false);
    expect(R().runLockConflicts(new Set(['n1::A']), 'n1', 'A')).toBe(true);
    expect(R().runLockConflicts(new Set(['n1::A']), 'n1')).toBe(true);
    expect(R().runLockConflicts(new Set(['n2::all', 'n1::llm']), 'n1')).toBe(false);
    expect(R().generationRunCleanupKeys('n1', 't')).toEqual({ runKey: 'n1::t', busyKey: 'n1::t', progressKey: 'n1::t' });
  });

  test('slots: the limit is read at every acquisition and a waiting slot leaves the queue on abort', async () => {
    let limit = 1;
    const acquire = R().createAcquireGenSlot(() => ({ canvas: { generationConcurrency: limit } }));
    const a = await acquire();
    const ctrl = new AbortController();
    const waiting = acquire({ signal: ctrl.signal });
    const third = acquire();
    ctrl.abort();
    await expect(waiting).rejects.toMatchObject({ name: 'AbortError' });
    expect(acquire.stats()).toMatchObject({ active: 1, queued: 1 });
    limit = 2;
    const c = acquire();
    const t = await third;
    expect(acquire.stats()).toMatchObject({ active: 2, queued: 1 });
    a();
    const cr = await c;
    t(); cr();
    expect(acquire.stats().active).toBe(0);
  });
});

describe('against the fake services', () => {
  let fake;
  let cfg;
  beforeAll(async () => {
    await loadGenerationServices();
    fake = await startFakeServices({ services: [{ prefix: '/a', key: 'sk-a' }] });
    globalThis.QLMGenerationClient.configure({ readConfig: () => cfg, pluginServices: () => [], generationHooks: () => [], fetch: null });
  });
  afterAll(() => fake.close());
  beforeEach(() => {
    fake.reset();
    cfg = { canvas: { generationConcurrency: 2 }, providers: [{ id: 'p1', baseUrl: fake.base('/a'), keys: [{ id: 'k1', value: 'sk-a' }], models: ['gpt-image-2'] }] };
  });

  function runNodeJobs(acquire, nodeId, n, extra = {}) {
    const jobs = Array.from({ length: n }, (_, i) => ({ nodeId, i }));
    return S().run(jobs, {
      concurrency: R().generationConcurrency(cfg), ...extra,
      executeJob: async (job, i, { signal }) => {
        const release = await acquire({ signal });
        try {
          return await globalThis.QLMGenerationClient.generate({ providerId: 'p1', keyGroupId: 'k1', model: 'gpt-image-2', prompt: job.nodeId + '-' + job.i, signal, softTimeout: true });
        } finally { release(); }
      },
    });
  }

  test('two gen nodes with limit 2 and three jobs each: never more than 2 open at the fake', async () => {
    const acquire = R().createAcquireGenSlot(() => cfg);
    fake.hold('/a/images/generations');
    const runs = [runNodeJobs(acquire, 'g1', 3), runNodeJobs(acquire, 'g2', 3)];
    for (let round = 0; round < 3; round++) {
      await fake.waitFor((f) => f.heldCount() === 2);
      await new Promise((r) => setTimeout(r, 30));
      expect(fake.open).toBe(2);
      fake.release();
    }
    const [a, b] = await Promise.all(runs);
    expect(a.completed + b.completed).toBe(6);
    expect(fake.maxOpen).toBe(2);
    expect(fake.generationRequests()).toHaveLength(6);
  });

  test('a job that times out while waiting for a slot never sends its request', async () => {
    cfg.canvas.generationConcurrency = 1;
    const acquire = R().createAcquireGenSlot(() => cfg);
    fake.hold('/a/images/generations');
    const errors = [];
    // one run holds the only slot; a second run's job waits for it and times out
    const holder = runNodeJobs(acquire, 'g1', 1);
    await fake.waitFor((f) => f.heldCount() === 1);
    const waiter = runNodeJobs(acquire, 'g2', 1, { jobTimeoutMs: 100, onItemError: (e) => errors.push(e) });
    await waiter;
    expect(errors).toHaveLength(1);
    expect(errors[0].jobTimeout).toBe(true);
    fake.unhold();
    fake.release();
    await holder;
    await new Promise((r) => setTimeout(r, 50));
    expect(fake.generationRequests().map((r) => r.body.prompt)).toEqual(['g1-0']);
    expect(acquire.stats()).toMatchObject({ active: 0, queued: 0 });
  });
});
