// The engine's pieces together against the fake services: a board's tasks
// become jobs, jobs run under the slots and the run's pool, every job state
// change is recorded under "qlm_web_running", results become history entries
// and gallery entries, and an interrupted run resumes only what is missing.
import { describe, test, expect, beforeAll, afterAll, beforeEach } from 'vitest';
import { startFakeServices } from '../../e2e/fake-services/server.mjs';
import { loadGenerationServices } from '../test-fakes/load-generation-services.js';
import '../runtime/run-records.js';
import '../runtime/run-recovery.js';
import '../nodes/text-flow.js';
import './client.js';
import './scheduler.js';
import './runs.js';
import './task-graph.js';
import './results.js';
import '../gallery/outputs-store.js';
import '../gallery/outputs.js';

const TG = () => globalThis.QLMTaskGraphApp;
const RUNS = () => globalThis.QLMGenerationRuns;
const RES = () => globalThis.QLMGenerationResultsApp;

let fake;
let cfg;
const kv = new Map();
const store = { set: (k, v) => kv.set(k, JSON.parse(JSON.stringify(v))), remove: (k) => kv.delete(k) };

beforeAll(async () => {
  await loadGenerationServices();
  fake = await startFakeServices({ services: [{ prefix: '/a', key: 'sk-a' }] });
  globalThis.QLMGenerationClient.configure({ readConfig: () => cfg, pluginServices: () => [], generationHooks: () => [], fetch: null });
});
afterAll(() => fake.close());
beforeEach(() => {
  fake.reset();
  kv.clear();
  cfg = { canvas: { generationConcurrency: 2 }, providers: [{ id: 'p1', baseUrl: fake.base('/a'), keys: [{ id: 'k1', value: 'sk-a' }], models: ['gpt-image-2'] }] };
});

function board() {
  const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });
  const nodes = [
    N('s1', 'prompt', 0, 0, { text: 'red' }), N('s2', 'prompt', 0, 100, { text: 'blue' }),
    N('b', 'batch', 200, 0, { extra: 'car' }),
    N('g', 'gen', 400, 0, { model: 'gpt-image-2', provider: 'p1', keyGroup: 'k1', variants: 2, ratio: '1:1', res: '1K', result: [] }),
  ];
  const edges = [{ id: 'e1', from: 's1', to: 'b' }, { id: 'e2', from: 's2', to: 'b' }, { id: 'e3', from: 'b', to: 'g' }];
  return { nodes, edges };
}

// A minimal run of all tasks of gen node "g", recording every job change.
async function runAll({ nodes, edges }, { resume, signal, onJobStart } = {}) {
  const gen = nodes.find((n) => n.id === 'g');
  let tasks = TG().buildGenerationTasks(gen, nodes, edges);
  let jobs = TG().createGenerationJobs(tasks, gen.data);
  if (resume) {
    const plan = TG().resumeVariantPlan({ targets: tasks, resultArr: gen.data.result, doneVariants: resume.doneVariants, variantsOfTask: () => gen.data.variants });
    tasks = plan.kept;
    jobs = TG().createGenerationJobs(tasks, gen.data).filter((j) => plan.missing.get(j.t.id).has(j.i));
  }
  const genRun = {
    runId: 'run-test', nodeId: 'g', workspaceId: 'ws', label: 'gpt-image-2', total: jobs.length, done: 0, failed: 0, status: 'running', startedAt: Date.now(), retryCount: 0,
    jobs: jobs.map((j) => ({ promptId: j.t.id, variantIndex: j.i, state: 'queued', error: '', runId: 'run-test', retryCount: 0 })),
  };
  const genRuns = new Map([['g::all', genRun]]);
  const persist = () => RUNS().persistRuns(genRuns, store);
  persist();
  const acquire = RUNS().createAcquireGenSlot(() => cfg);
  const jobOf = (job) => genRun.jobs.find((r) => r.promptId === job.t.id && r.variantIndex === job.i);
  let result = gen.data.result;
  const summary = await RUNS().runGenerationJobs(jobs, {
    concurrency: RUNS().generationConcurrency(cfg), signal, jobTimeoutMs: 1560000,
    onStart: (job) => { jobOf(job).state = 'running'; persist(); if (onJobStart) onJobStart(job); },
    executeJob: async (job, i, { signal: s }) => {
      const release = await acquire({ signal: s });
      try {
        const answer = await globalThis.QLMServiceApiStandIn(job, s);
        return RES().normalizeGenerationResult(answer, job);
      } finally { release(); }
    },
    onItemDone: (items, job) => {
      const ok = items.every((it) => it.ok);
      jobOf(job).state = ok ? 'succeeded' : 'failed';
      genRun.done++;
      if (!ok) genRun.failed++;
      genRun.status = RUNS().deriveGenerationRunStatus({ total: genRun.total, completed: genRun.done - genRun.failed, failed: genRun.failed });
      persist();
      const entry = RES().createGenerationResultEntry(job, items, TG().createGenerationSnapshot(job, gen.data, 'ws', 'g'));
      result = RES().upsertGenerationEntry(result, entry);
    },
  }).catch((e) => ({ error: e }));
  gen.data.result = result;
  return { summary, genRun, genRuns, persist, result };
}

// What the service API does with "generate": a failure becomes one failed item.
globalThis.QLMServiceApiStandIn = (job, signal) => globalThis.QLMGenerationClient.generate({
  providerId: 'p1', keyGroupId: 'k1', model: 'gpt-image-2', prompt: job.t.text, size: '1024x1024', signal, softTimeout: true,
}).catch((e) => [{ ok: false, error: e.message }]);

describe('a gen node run end to end', () => {
  test('four jobs from a batch of two sources × 2 variants; the run is recorded while held', async () => {
    const b = board();
    fake.hold('/a/images/generations');
    const p = runAll(b);
    await fake.waitFor((f) => f.heldCount() === 2);
    const held = kv.get('qlm_web_running');
    expect(held.runs[0].jobs.filter((j) => j.state === 'running')).toHaveLength(2);
    expect(held.runs[0].runtimeState).toBe('running');
    fake.unhold();
    fake.release();
    const { result, genRun } = await p;
    expect(fake.generationRequests().map((r) => r.body.prompt).sort()).toEqual(['blue car', 'blue car', 'red car', 'red car']);
    expect(fake.maxOpen).toBe(2);
    expect(result.map((e) => [e.promptId, e.vi])).toHaveLength(4);
    expect(result.every((e) => e.items[0].ok && e.snapshot.params.prompt.endsWith('car'))).toBe(true);
    expect(result.map((e) => e.label).sort()).toEqual(['red car · 1', 'red car · 2', 'blue car · 1', 'blue car · 2'].sort());
    expect(genRun.status).toBe('completed');

    // archived into the gallery
    const kvGallery = new Map();
    const okR = (value) => ({ ok: true, value, degraded: false, error: null });
    const local = { async get(k, d) { return okR(kvGallery.has(k) ? kvGallery.get(k) : d); }, async set(k, v) { kvGallery.set(k, JSON.parse(JSON.stringify(v))); return okR(true); } };
    const images = new Map();
    const idb = { async get(k) { return okR(images.get(k) ?? null); }, async put(k, v) { images.set(k, v); return okR(true); }, async del(k) { images.delete(k); return okR(true); }, async keys() { return okR([...images.keys()]); } };
    const gallery = globalThis.QLMGalleryOutputs.create({ storeSettings: { local, indexedDb: idb }, local: { get: (k, d) => (kvGallery.has(k) ? kvGallery.get(k) : d), set: (k, v) => kvGallery.set(k, v) }, images: idb, getConfig: () => cfg });
    const { archiveGenerationResults } = RES().createArchiver({ addOutputs: gallery.addOutputs, autoDownloadOn: () => true });
    await archiveGenerationResults(result, null);
    await archiveGenerationResults.lastRest;
    const index = kvGallery.get('qlm_web_outputs');
    expect(index).toHaveLength(4);
    expect(index.every((e) => e.orig === 'ok' && images.has(e.origIdb))).toBe(true);
  });

  test('a run cut off mid-way is offered after a "restart" and resumes only the missing variants', async () => {
    const b = board();
    fake.script('/a/images/generations', {}, {}); // the first two answer normally
    const ctrl = new AbortController();
    let started = 0;
    fake.hold((path) => path === '/a/images/generations' && fake.generationRequests().length > 2);
    const first = runAll(b, { signal: ctrl.signal, onJobStart: () => { started++; } });
    await fake.waitFor((f) => f.heldCount() >= 1, 60000);
    // the page goes away: the stored state is all that is left
    const stored = JSON.parse(JSON.stringify(kv.get('qlm_web_running')));
    ctrl.abort();
    fake.unhold();
    fake.release();
    const cut = await first;
    expect(started).toBeGreaterThanOrEqual(3);
    const done = cut.result.filter((e) => e.items.every((it) => it.ok));
    expect(done.length).toBeGreaterThanOrEqual(2);

    const offers = RUNS().collectResumeOffers({ stored, nodes: b.nodes, store });
    expect(offers).toHaveLength(1);
    expect(offers[0].status).toBe('recoverable');
    const doneVariants = {};
    for (const j of stored.runs[0].jobs) if (j.state === 'succeeded') (doneVariants[j.promptId] = doneVariants[j.promptId] || []).push(j.variantIndex);

    fake.reset();
    const again = await runAll(b, { resume: { doneVariants } });
    const sentAgain = fake.generationRequests().length;
    expect(sentAgain).toBe(4 - done.length);
    const ok = again.result.filter((e) => e.items.every((it) => it.ok)).map((e) => e.promptId + '/' + e.vi).sort();
    expect(ok).toEqual(['b@0/0', 'b@0/1', 'b@1/0', 'b@1/1']);
  });
});

describe('a start after a crash between the run record and the board file', () => {
  const node = (result) => ({ id: 'g', type: 'gen', data: { result } });
  const ent = (p, vi, at, url) => ({ promptId: p, vi, at, label: p, taskTitle: '', items: [{ ok: true, url }] });
  const run = (jobs) => ({ at: 5000, runs: [{ runId: 'r1', nodeId: 'g', workspaceId: 'w', startedAt: 1000, total: jobs.length, jobs }] });
  const job = (vi, state, urls) => ({ promptId: 't', variantIndex: vi, state, error: '', ...(urls ? { urls } : {}) });
  const gallery = [
    { name: 'gen_1_1.png', url: 'https://img/1', w: 64, h: 32, mtime: 2000, label: 't · 1', origIdb: 'out_orig_gen_1_1.png' },
    { name: 'gen_2_2.png', url: 'https://img/2', w: 64, h: 32, mtime: 2100, label: 't · 2' },
  ];
  const stored = new Set(['out_orig_gen_1_1.png']);
  const hasImage = async (k) => stored.has(k);

  const kept = { ok: true, url: 'https://img/1', width: 64, height: 32, idb: 'out_orig_gen_1_1.png' };
  test.each([
    // case, history on the board, the stored job, [restored, undone, state, entries, pending], the items put back
    ['its entry is on the board', [ent('t', 0, 1500, 'https://img/1')], job(0, 'succeeded', ['https://img/1']), [0, 0, 'succeeded', ['t0@1500'], 0]],
    ['the board lost it; the gallery holds its image', [], job(0, 'succeeded', ['https://img/1']), [1, 0, 'succeeded', ['t0@2000'], 0], [kept]],
    ['the board holds only an older run\'s entry', [ent('t', 0, 900, 'https://old')], job(0, 'succeeded', ['https://img/1']), [1, 0, 'succeeded', ['t0@2000'], 0], [kept]],
    ['the gallery entry has no stored image: back from its address', [], job(1, 'succeeded', ['https://img/2']), [1, 0, 'succeeded', ['t1@2100'], 0], [{ ok: true, url: 'https://img/2', width: 64, height: 32 }]],
    ['the record names no image', [], job(0, 'succeeded'), [0, 1, 'queued', [], 1]],
    ['its image reached the board, the record still says running', [ent('t', 0, 1500, 'https://img/1')], job(0, 'running'), [0, 0, 'succeeded', ['t0@1500'], 0]],
    ['running, and the board holds only an older run\'s entry', [ent('t', 0, 900, 'https://old')], job(0, 'running'), [0, 0, 'running', ['t0@900'], 1]],
    // the service answered; the run was keeping the local copies when it was cut off
    ['answered, never shown, unknown to the gallery', [], job(0, 'running', ['https://img/3']), [1, 0, 'succeeded', ['t0@1000'], 0], [{ ok: true, url: 'https://img/3', width: 0, height: 0 }]],
    ['answered after a long wait, its original already kept', [], job(0, 'awaiting-result', ['https://img/1']), [1, 0, 'succeeded', ['t0@2000'], 0], [kept]],
    ['answered and shown, the record still says running', [ent('t', 0, 1500, 'https://img/1')], job(0, 'running', ['https://img/1']), [0, 0, 'succeeded', ['t0@1500'], 0]],
  ])('%s', async (_, result, j, [restored, undone, state, entries, pending], items) => {
    const boards = [{ id: 'w', nodes: [node(result), { id: 't', type: 'prompt', data: { text: 'x' } }] }];
    const r = await RUNS().reconcileRuns({ stored: run([j]), boards, gallery, hasImage });
    expect([r.restored, r.undone, r.stored.runs[0].jobs[0].state]).toEqual([restored, undone, state]);
    const b = r.boards.length ? r.boards[0] : boards[0];
    expect(b.nodes[0].data.result.map((e) => e.promptId + e.vi + '@' + e.at)).toEqual(entries);
    if (restored) expect(b.nodes[0].data.result.at(-1).items).toEqual(items);
    // the offer counts what is not done, and nothing else
    const offers = RUNS().collectResumeOffers({ stored: r.stored, nodes: b.nodes, now: 6000 });
    expect(offers.length ? offers[0].pending : 0).toBe(pending);
  });
});

