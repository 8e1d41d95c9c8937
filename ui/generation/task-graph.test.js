import { describe, test, expect, vi } from 'vitest';
import '../nodes/text-flow.js';
import './task-graph.js';

const TG = () => globalThis.QLMTaskGraphApp;
const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });
const E = (id, from, to, batchSrcId) => (batchSrcId ? { id, from, to, batchSrcId } : { id, from, to });
const gen = (data = {}) => N('g', 'gen', 600, 0, { variants: 1, ...data });
const tasksOf = (nodes, edges) => TG().buildGenerationTasks(nodes.find((n) => n.id === 'g'), nodes, edges);

describe('tasks of a gen node', () => {
  test('one prompt: one task with its id and no references; two prompts top to bottom', () => {
    const one = tasksOf([N('p1', 'prompt', 0, 100, { text: ' a cat ' }), gen()], [E('e1', 'p1', 'g')]);
    expect(one).toEqual([expect.objectContaining({ id: 'p1', dedupeBase: 'p1', text: 'a cat', refs: [], edgeId: 'e1', sourceNodeId: 'p1' })]);
    const two = tasksOf([N('p1', 'prompt', 0, 300, { text: 'low' }), N('p2', 'prompt', 0, 100, { text: 'high' }), gen()], [E('e1', 'p1', 'g'), E('e2', 'p2', 'g')]);
    expect(two.map((t) => t.id)).toEqual(['p2', 'p1']);
  });

  test('a batch of three sources: <batch>@0..2 with the extra text; a chosen source: <src>@<batch>', () => {
    const nodes = [
      N('s1', 'prompt', 0, 0, { text: 'red' }), N('s2', 'prompt', 0, 100, { text: 'green' }), N('s3', 'prompt', 0, 200, { text: 'blue' }),
      N('b', 'batch', 300, 0, { extra: 'car' }), gen(),
    ];
    const edges = [E('e1', 's1', 'b'), E('e2', 's2', 'b'), E('e3', 's3', 'b'), E('eg', 'b', 'g')];
    const all = tasksOf(nodes, edges);
    expect(all.map((t) => [t.id, t.text])).toEqual([['b@0', 'red car'], ['b@1', 'green car'], ['b@2', 'blue car']]);
    const chosen = tasksOf(nodes, [...edges.slice(0, 3), E('eg', 'b', 'g', 's2')]);
    expect(chosen.map((t) => [t.id, t.text])).toEqual([['s2@b', 'green car']]);
  });

  test('a relay fed by two prompts: <prompt>@<relay> each', () => {
    const nodes = [N('p1', 'prompt', 0, 0, { text: 'a' }), N('p2', 'prompt', 0, 100, { text: 'b' }), N('r', 'relay', 200, 0), gen()];
    const t = tasksOf(nodes, [E('e1', 'p1', 'r'), E('e2', 'p2', 'r'), E('e3', 'r', 'g')]);
    expect(t.map((x) => [x.id, x.dedupeBase])).toEqual([['p1@r', 'p1'], ['p2@r', 'p2']]);
  });

  test('an image list of 30 images in album batch mode: three tasks of 12, 12 and 6 images', () => {
    const items = Array.from({ length: 30 }, (_, i) => ({ src: 'https://x.test/' + i + '.png', on: true }));
    const nodes = [N('L', 'plugin:album:list', 0, 0, { outKind: 'images', items, albumMode: 'batch', text: 'style' }), gen()];
    const t = tasksOf(nodes, [E('e1', 'L', 'g')]);
    expect(t.map((x) => [x.id, x.refs.length])).toEqual([['L@0', 12], ['L@1', 12], ['L@2', 6]]);
    expect(t[0].refs[0]).toEqual({ type: 'url', value: 'https://x.test/0.png', name: '图 1' });
  });

  test('reference images: a ref wired into gen with a prompt joins the task; a ref alone makes no task', () => {
    const nodes = [N('p1', 'prompt', 0, 0, { text: 'x' }), N('r1', 'ref', 0, 200, { url: ' https://x.test/r.png ' }), gen()];
    const t = tasksOf(nodes, [E('e1', 'p1', 'g'), E('e2', 'r1', 'g')]);
    expect(t).toHaveLength(1);
    expect(t[0].refs).toEqual([{ type: 'url', value: 'https://x.test/r.png', name: undefined }]);
    expect(tasksOf(nodes, [E('e2', 'r1', 'g')])).toEqual([]);
  });

  test('a disabled prompt gives no task; a cycle is cut once and recorded', () => {
    expect(tasksOf([N('p1', 'prompt', 0, 0, { text: 'x', enabled: false }), gen()], [E('e1', 'p1', 'g')])).toEqual([]);
    const nodes = [N('p1', 'prompt', 0, 0, { text: 'loop' }), N('t1', 'textout', 0, 100, {}), gen()];
    const t = tasksOf(nodes, [E('e1', 'p1', 't1'), E('e2', 't1', 'p1'), E('e3', 'p1', 'g')]);
    expect(t).toHaveLength(1);
    expect(t[0].diagnostics.cycles).toEqual(['p1']);
  });

  test('two sources with the same id: the second gets "#dup1" and a console warning', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const out = TG().wDedupeTaskIds([{ id: 'a' }, { id: 'a' }, { id: 'a#dup1' }, { id: 'a' }]);
    expect(out.map((t) => t.id)).toEqual(['a', 'a#dup2', 'a#dup1', 'a#dup3']);
    expect(warn).toHaveBeenCalledWith('[qlm] 任务 id 冲突：', 'a', 'a#dup2');
  });

  test('a combine fed by one multi-value source yields one task per value', () => {
    const nodes = [
      N('s1', 'prompt', 0, 0, { text: 'red' }), N('s2', 'prompt', 0, 100, { text: 'blue' }), N('q', 'prompt', 200, 0, {}),
      N('z', 'prompt', 0, 300, { text: 'cat' }), N('c', 'combine', 400, 0, {}), gen(),
    ];
    const edges = [E('1', 's1', 'q'), E('2', 's2', 'q'), E('3', 'q', 'c'), E('4', 'z', 'c'), E('5', 'c', 'g')];
    expect(tasksOf(nodes, edges).map((t) => [t.id, t.text])).toEqual([['c@0', 'red, cat'], ['c@1', 'blue, cat']]);
  });

  test.each([
    ['pushed text', { combined: 'C, A, B', extra: 'C', extraPos: 'before' }, 'C, A, B'],
    ['not pushed yet: inputs joined with the extra before', { combined: '', extra: 'C', extraPos: 'before' }, 'C, A, B'],
    ['extra after, own separator', { extra: 'C', sep: ' | ' }, 'A | B | C'],
    ['no extra', { sep: ', ' }, 'A, B'],
  ])('a combine carries the text it shows and pushes (%s)', (_label, data, want) => {
    const nodes = [N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'prompt', 0, 100, { text: 'B' }), N('c', 'combine', 300, 0, data), gen()];
    const edges = [E('1', 'a', 'c'), E('2', 'b', 'c'), E('3', 'c', 'g')];
    expect(tasksOf(nodes, edges).map((t) => [t.id, t.text])).toEqual([['c', want]]);
  });
});

describe('jobs, snapshots and resumption', () => {
  test('variants: node default, per-task entry capped at 10, tasks without text or refs skipped', () => {
    const tasks = [{ id: 'a', text: 'x', refs: [] }, { id: 'b', text: 'y', refs: [] }, { id: 'c', text: '', refs: [] }];
    const jobs = TG().createGenerationJobs(tasks, { variants: 3, taskVariants: { b: 12 } });
    expect(jobs.filter((j) => j.t.id === 'a')).toHaveLength(3);
    expect(jobs.filter((j) => j.t.id === 'b')).toHaveLength(10);
    expect(jobs.filter((j) => j.t.id === 'b').map((j) => j.i)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    expect(jobs.every((j) => j.mode === 'generations')).toBe(true);
    expect(TG().createGenerationJobs([{ id: 'z', text: 'q', refs: [] }], { variants: 0 })).toHaveLength(1);
  });

  test('resumeVariantPlan leaves only missing variants', () => {
    const plan = TG().resumeVariantPlan({
      targets: [{ id: 't' }, { id: 'done' }],
      resultArr: [
        { promptId: 't', vi: 0, items: [{ ok: true }] }, { promptId: 't', vi: 2, items: [{ ok: true }] }, { promptId: 't', vi: 3, items: [{ ok: false }] },
        { promptId: 'done', vi: 0, items: [{ ok: true }] },
      ],
      doneVariants: { t: [1] },
      variantsOfTask: (t) => (t.id === 't' ? 4 : 1),
    });
    expect(plan.kept.map((t) => t.id)).toEqual(['t']);
    expect([...plan.missing.get('t')]).toEqual([3]);
  });

  test('the snapshot keeps the prompt as written and the references with a value or name', () => {
    const job = { t: { id: 'p1', text: '{date} cat' }, i: 1, tv: 2, refsArr: [{ type: 'url', value: 'https://x' }, { name: 'a.png' }] };
    const s = TG().createGenerationSnapshot(job, { model: 'm', provider: 'p', keyGroup: 'k', ratio: '1:1', res: '2K' }, 'ws', 'g');
    expect(s).toMatchObject({ version: 1, source: { workspaceId: 'ws', genNodeId: 'g', taskId: 'p1', batchSrcId: '' } });
    expect(s.params).toMatchObject({ prompt: '{date} cat', model: 'm', providerId: 'p', keyGroupId: 'k', variants: 2, variantIndex: 1, requestCount: 1, endpoint: '/images/generations', responseFormat: 'url', mode: 'generations' });
    expect(s.references).toEqual([{ type: 'url', name: '', value: 'https://x' }, { type: 'local', name: 'a.png', value: '' }]);
  });

  test('the task cache answers the same list for the same arrays and recomputes for new ones', () => {
    const nodes = [N('p1', 'prompt', 0, 0, { text: 'a' }), gen()];
    const edges = [E('e1', 'p1', 'g')];
    const a = TG().cachedGenerationTasks(nodes[1], nodes, edges);
    expect(TG().cachedGenerationTasks(nodes[1], nodes, edges)).toBe(a);
    const nodes2 = [N('p1', 'prompt', 0, 0, { text: 'b' }), nodes[1]];
    expect(TG().cachedGenerationTasks(nodes2[1], nodes2, edges)[0].text).toBe('b');
  });
});

describe('inherited text and references for the cards', () => {
  test('nodeInheritOf: own text, inherited text with the count of others', () => {
    const nodes = [N('p1', 'prompt', 0, 0, { text: 'A' }), N('p2', 'prompt', 0, 100, { text: 'B' }), N('p3', 'prompt', 300, 0, {})];
    const edges = [E('1', 'p1', 'p3'), E('2', 'p2', 'p3')];
    expect(TG().nodeInheritOf(nodes[2], nodes, edges)).toMatchObject({ text: 'A', own: false, sourceNodeId: 'p1', more: 1, hasUpstream: true });
    expect(TG().nodeInheritOf(nodes[0], nodes, edges)).toMatchObject({ own: true, text: '' });
  });

  test('nodeRefsOf: a text node fed by a batch takes the chosen source\'s references', () => {
    const nodes = [
      N('r1', 'ref', 0, 0, { url: 'https://a' }), N('r2', 'ref', 0, 300, { url: 'https://b' }),
      N('p1', 'prompt', 100, 0, { text: 'x' }), N('p2', 'prompt', 100, 300, { text: 'y' }),
      N('b', 'batch', 300, 0, {}), N('t', 'textout', 500, 0, {}),
    ];
    const edges = [E('1', 'r1', 'p1'), E('2', 'r2', 'p2'), E('3', 'p1', 'b'), E('4', 'p2', 'b'), E('5', 'b', 't', 'p2')];
    expect(TG().nodeRefsOf(nodes[5], edges, nodes).map((n) => n.id)).toEqual(['r2']);
  });
});
