import { describe, test, expect } from 'vitest';
import '../nodes/text-flow.js';
import '../generation/task-graph.js';
import {
  taskCountFor, bulkCountOf, fmtDur, estimateText, taskLive, modelUsable, outGroupsOf, groupNames, staleCount,
  outProgress, progressTexts, urlFileName, parseRegion, layerFileName,
} from './node-body-logic.js';

describe('image count of a task is what its run sends', () => {
  const cases = [
    // data, task id, shown count
    [{ variants: 4 }, 'a', 4],
    [{ variants: 4, taskVariants: { a: 2 } }, 'a', 2],
    [{ variants: 4, taskVariants: { a: 2 } }, 'b', 4],
    [{ taskVariants: { a: 12 } }, 'a', 10],
    [{ variants: 15 }, 'a', 10],
    [{}, 'a', 1],
    [{ variants: 0 }, 'a', 1],
    [{ taskVariants: { a: 'x' } }, 'a', 1],
  ];
  test.each(cases)('%j task %s → %i', (data, id, n) => {
    expect(taskCountFor(data, id)).toBe(n);
  });
  test('the run makes exactly that many jobs for each case', () => {
    const { createGenerationJobs } = globalThis.QLMTaskGraphApp;
    for (const [data, id, n] of cases) {
      const jobs = createGenerationJobs([{ id, text: 't', refs: [] }], data);
      expect(jobs.length).toBe(n);
    }
  });
  test('bulk count: the last bulk choice, else the node count', () => {
    expect(bulkCountOf({ variants: 4 })).toBe(4);
    expect(bulkCountOf({ variants: 4, bulkTaskVariants: 3 })).toBe(3);
    expect(bulkCountOf({})).toBe(1);
  });
});

test.each([
  [0, '0s'], [1499, '1s'], [59999, '59s'], [60000, '1分'], [125000, '2分5s'], [3600000, '1时00分'], [3_780_000, '1时03分'],
])('fmtDur %i → %s', (ms, s) => expect(fmtDur(ms)).toBe(s));

test.each([
  [{ done: 3, total: 10, avgMs: 20000 }, 4, '预计还需约 35s'],
  [{ done: 3, total: 10, avgMs: 20000 }, undefined, '预计还需约 35s'],
  [{ done: 1, total: 10, avgMs: 50000 }, 2, '预计还需约 3 分 45s'],
  [{ done: 1, total: 4, avgMs: 40000 }, 1, '预计还需约 2 分'],
  [{ done: 0, total: 10, avgMs: 20000 }, 4, ''],
  [{ done: 10, total: 10, avgMs: 20000 }, 4, ''],
  [{ done: 3, total: 10 }, 4, ''],
])('estimate %j at %s', (rec, c, text) => expect(estimateText(rec, c)).toBe(text));

test('progress line and tooltip', () => {
  const t = progressTexts({ done: 3, total: 10, groups: 2, waitMs: 61000, avgMs: 20000 }, 4);
  expect(t.line).toBe('3/10 已等 1分1s · 预计还需约 35s');
  expect(t.title).toBe('生成中 · 2 组 · 共 10 张 · 已完成 3 张 · 剩余 7 张 · 已等 1分1s · 预计还需约 35s');
  expect(progressTexts({ done: 0, total: 2, groups: 1, waitMs: 800 }, 4).line).toBe('0/2 生成中');
});

describe('task state', () => {
  const now = 1_000_000;
  test.each([
    ['queued in a node run', { 'n::all': { perTask: { t: { done: 0, total: 2, state: 'queued' } } } }, { 'n::all': true }, 'queued'],
    ['running alone', { 'n::t': { done: 1, total: 2, perTask: { t: { done: 1, total: 2, t0: now, state: 'running' } } } }, { 'n::t': true }, 'running'],
    ['finished in a run', { 'n::all': { perTask: { t: { done: 2, total: 2, state: 'done', wallMs: 5000 } } } }, { 'n::all': true }, 'done'],
    ['idle while the node runs', { 'n::all': { perTask: {} } }, { 'n::all': true }, 'idle'],
    ['nothing', {}, {}, 'none'],
  ])('%s', (_, progress, busy, kind) => {
    expect(taskLive('n', 't', progress, busy, {}, 2).kind).toBe(kind);
  });
  test('last finished run from taskStats', () => {
    expect(taskLive('n', 't', {}, {}, { taskStats: { t: { ms: 42000, images: 3, at: 1 } } }, 4))
      .toMatchObject({ kind: 'done', done: 3, total: 4, wallMs: 42000 });
  });
});

test.each([
  ['no service', { providers: [] }, 'p', 'm', true],
  ['service without models', { providers: [{ id: 'p', models: [] }] }, 'p', 'm', true],
  ['visible model', { providers: [{ id: 'p', models: [{ name: 'm', visible: true }] }] }, 'p', 'm', true],
  ['hidden model', { providers: [{ id: 'p', models: [{ name: 'm', visible: false }] }] }, 'p', 'm', false],
  ['unlisted model', { providers: [{ id: 'p', models: [{ name: 'x' }] }] }, 'p', 'm', false],
  ['no model chosen', { providers: [{ id: 'p', models: [{ name: 'x' }] }] }, 'p', '', true],
])('model usable: %s', (_, cfg, p, m, ok) => expect(modelUsable(cfg, p, m)).toBe(ok));

describe('result groups of an output node', () => {
  const item = (url, ok = true) => ({ ok, url });
  const gen = (id, y, result) => ({ id, type: 'gen', x: 0, y, data: { result } });

  test('upper producer first; newest entry per variant; failed items left out', () => {
    const low = gen('g2', 500, [{ promptId: 'a', vi: 0, at: 1, label: 'L', items: [item('u/low')] }]);
    const up = gen('g1', 100, [
      { promptId: 'p', vi: 0, at: 10, items: [item('old')] },
      { promptId: 'p', vi: 1, at: 11, items: [item('v1'), item('bad', false), item('')] },
      { promptId: 'p', vi: 0, at: 12, items: [item('new')] },
    ]);
    const groups = outGroupsOf([low, up], (p) => (p.id === 'g1' ? [{ id: 'p', title: 'T' }] : []));
    expect(groups.map((g) => [g.genId, g.promptId, g.known])).toEqual([['g1', 'p', true], ['g2', 'a', false]]);
    expect(groups[0].items.map((i) => i.url)).toEqual(['new', 'v1']);
    expect(groups[0].taskTitleNow).toBe('T');
  });

  test('equal times: the later entry wins; entries without a task id stay apart', () => {
    const g = gen('g', 0, [
      { promptId: 'p', vi: 0, at: 5, items: [item('first')] },
      { promptId: 'p', vi: 0, at: 5, items: [item('second')] },
      { items: [item('x1')] },
      { items: [item('x2')] },
    ]);
    const groups = outGroupsOf([g], () => []);
    // (entries without a time sort before timed ones of the same rank)
    expect(groups.map((x) => x.promptId)).toEqual(['gen_g_0', 'gen_g_1', 'p']);
    expect(groups[2].items.map((i) => i.url)).toEqual(['second']);
  });

  test('groups follow the task order, vanished tasks last', () => {
    const g = gen('g', 0, [
      { promptId: 'gone', at: 1, items: [item('a'), item('b')] },
      { promptId: 't2', at: 2, items: [item('c')] },
      { promptId: 't1', at: 3, items: [item('d')] },
    ]);
    const groups = outGroupsOf([g], () => [{ id: 't1' }, { id: 't2' }]);
    expect(groups.map((x) => x.promptId)).toEqual(['t1', 't2', 'gone']);
    expect(staleCount(groups)).toBe(2);
    expect(staleCount(groups.slice(0, 2))).toBe(0);
    expect(staleCount(groups.slice(2))).toBe(0);
  });

  test('repeated names are numbered ②, ③, ④ and ⑤ from then on', () => {
    const names = groupNames([
      { taskTitle: 'N' }, { taskTitle: 'N' }, { taskTitleNow: 'N' }, { label: 'N · 2' }, { label: 'N' }, { label: 'N' }, { label: '' }, {},
    ]);
    expect(names).toEqual(['N', 'N ②', 'N ③', 'N ④', 'N ⑤', 'N ⑤', '结果', '结果 ②']);
  });

  test('progress: own run, else the sum of the sources that run', () => {
    const sp = { 'a::all': { done: 1, total: 4, groups: 2, waitMs: 100, avgMs: 9000 }, 'b::t': { done: 2, total: 3, waitMs: 3000, avgMs: 1000 } };
    expect(outProgress('o', {}, {}, { 'a::all': true, 'b::t': true }, sp)).toEqual({ done: 3, total: 7, groups: 3, waitMs: 3000, avgMs: 9000 });
    const own = { done: 5, total: 9 };
    expect(outProgress('o', { 'o::out': true }, { 'o::out': own }, { 'a::all': true }, sp)).toBe(own);
    expect(outProgress('o', {}, {}, {}, sp)).toBeNull();
  });
});

test.each([
  ['https://h/a/cat.png?x=1', 'cat.png'],
  ['https://h/a/cat.png#frag', 'cat.png'],
  ['https://h/', '远程图片'],
  ['https://h', '远程图片'],
])('url file name %s → %s', (url, name) => expect(urlFileName(url, '远程图片')).toBe(name));

describe('layer rows', () => {
  test.each([
    ['10,20x30×40', [10, 20, 30, 40]],
    ['10 20 30 40', [10, 20, 30, 40]],
    ['1.4，-3 ， 7.6 x 8', [1, 0, 8, 8]],
    ['box 1 2 3 4', [1, 2, 3, 4]],
    ['1 2 3', null],
    ['1 2 3 4 5', null],
    ['', null],
  ])('region %j', (text, box) => expect(parseRegion(text)).toEqual(box));

  test('download name', () => {
    expect(layerFileName('a/b:c')).toBe('a_b_c.png');
    expect(layerFileName('')).toBe('layer.png');
  });
});
