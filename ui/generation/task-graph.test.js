import { describe, test, expect, vi } from 'vitest';
import '../nodes/text-flow.js';
import { bind } from './task-graph.js';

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

  // The graph key writes every node's data out: the cards of a board just
  // opened, asking for two gen nodes in turn over the same lists, make none.
  test('two gen nodes asked in turn over the same lists: kept tasks and no graph key; an equal edge list hits, another misses', () => {
    const T = bind();
    const g2 = N('g2', 'gen', 600, 300, { variants: 1 });
    const nodes = [N('p1', 'prompt', 0, 0, { text: 'a' }), gen(), g2];
    const edges = [E('e1', 'p1', 'g'), E('e2', 'p1', 'g2')];
    const spy = vi.spyOn(JSON, 'stringify');
    try {
      const a = T.cachedGenerationTasks(nodes[1], nodes, edges);
      const b = T.cachedGenerationTasks(g2, nodes, edges);
      expect(T.cachedGenerationTasks(nodes[1], nodes, edges)).toBe(a);
      expect(T.cachedGenerationTasks(g2, nodes, edges)).toBe(b);
      expect(spy).not.toHaveBeenCalled();
      expect(T.cachedGenerationTasks(nodes[1], nodes, edges.slice())).toBe(a);
      const cut = T.cachedGenerationTasks(nodes[1], nodes, [E('e2', 'p1', 'g2')]);
      expect(cut).not.toBe(a);
      expect(cut.some((t) => t.text === 'a')).toBe(false);
    } finally { spy.mockRestore(); }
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

// Each node is resolved once per pass. Expected answers below were taken
// from the path-by-path walk on boards where no value is reached twice:
// tasks as id|dedupeBase|sourceNodeId|title|text|refs|cycles, cards as
// node|inherited text|its source|others|previewed refs.
describe('one walk per node', () => {
  const items = (n) => Array.from({ length: n }, (_, i) => ({ src: 'https://x.test/' + i + '.png', on: i !== 1 }));
  const taskLine = (t) => [t.id, t.dedupeBase, t.sourceNodeId, t.title, t.text, t.refs.map((r) => r.value || r.name).join(','), t.diagnostics.cycles.join(',')].join('|');
  const cardLine = (n, nodes, edges) => {
    const i = TG().nodeInheritOf(n, nodes, edges);
    return [n.id, i.own ? '(own)' : i.text, i.sourceNodeId, i.more, TG().nodePreviewRefsV2(n, nodes, edges).map((r) => r.id).join(',')].join('|');
  };
  const gen9 = () => N('g', 'gen', 900, 0, { variants: 1 });

  test.each([
  ['one prompt', [N('p1', 'prompt', 0, 100, { text: ' a cat ' }), gen9()], [E('e1', 'p1', 'g')],
    ['p1|p1|p1||a cat||'],
    ['p1|(own)||0|', 'g|a cat|p1|0|']],
  ['two prompts, titles', [N('p1', 'prompt', 0, 300, { text: 'low', title: 'L' }), N('p2', 'prompt', 0, 100, { text: 'high' }), gen9()], [E('e1', 'p1', 'g'), E('e2', 'p2', 'g')],
    ['p2|p2|p2||high||', 'p1|p1|p1|L|low||'],
    ['p1|(own)||0|', 'p2|(own)||0|', 'g|high|p2|1|']],
  ['batch of three', [N('s1', 'prompt', 0, 0, { text: 'red' }), N('s2', 'prompt', 0, 100, { text: 'green' }), N('s3', 'prompt', 0, 200, { text: 'blue' }), N('b', 'batch', 300, 0, { extra: 'car' }), gen9()],
    [E('e1', 's1', 'b'), E('e2', 's2', 'b'), E('e3', 's3', 'b'), E('eg', 'b', 'g')],
    ['b@0|b@0|s1||red car||', 'b@1|b@1|s2||green car||', 'b@2|b@2|s3||blue car||'],
    ['s1|(own)||0|', 's2|(own)||0|', 's3|(own)||0|', 'b|red|s1|2|', 'g|red car|s1|2|']],
  ['batch, chosen source', [N('s1', 'prompt', 0, 0, { text: 'red' }), N('s2', 'prompt', 0, 100, { text: 'green' }), N('b', 'batch', 300, 0, { extra: 'car', extraPos: 'before' }), N('t', 'textout', 500, 0), gen9()],
    [E('e1', 's1', 'b'), E('e2', 's2', 'b'), E('eb', 'b', 't', 's2'), E('eg', 'b', 'g', 's2')],
    ['s2@b|s2@b|s2||car green||'],
    ['s1|(own)||0|', 's2|(own)||0|', 'b|red|s1|1|', 't|car green|s2|0|', 'g|car green|s2|0|']],
  ['relay of two prompts and a ref', [N('p1', 'prompt', 0, 0, { text: 'a' }), N('p2', 'prompt', 0, 100, { text: 'b' }), N('r1', 'ref', 0, 200, { url: 'https://x.test/r.png' }), N('r', 'relay', 200, 0), gen9()],
    [E('e1', 'p1', 'r'), E('e2', 'p2', 'r'), E('e4', 'r1', 'r'), E('e3', 'r', 'g')],
    ['p1@r|p1|p1||a|https://x.test/r.png|', 'p2@r|p2|p2||b|https://x.test/r.png|'],
    ['p1|(own)||0|', 'p2|(own)||0|', 'r1|||0|r1', 'r|a|p1|1|r1', 'g|a|p1|1|r1']],
  ['image list, album batch', [N('L', 'plugin:album:list', 0, 0, { outKind: 'images', items: items(14), albumMode: 'batch', text: 'style' }), gen9()], [E('e1', 'L', 'g')],
    ['L@0|L@0|L#b0||style|https://x.test/0.png,https://x.test/2.png,https://x.test/3.png,https://x.test/4.png,https://x.test/5.png,https://x.test/6.png,https://x.test/7.png,https://x.test/8.png,https://x.test/9.png,https://x.test/10.png,https://x.test/11.png,https://x.test/12.png|', 'L@1|L@1|L#b1||style|https://x.test/13.png|'],
    ['L|(own)||0|L:ref:0,L:ref:2,L:ref:3,L:ref:4,L:ref:5,L:ref:6,L:ref:7,L:ref:8,L:ref:9,L:ref:10,L:ref:11,L:ref:12,L:ref:13', 'g|style|L#b0|0|L:ref:0,L:ref:2,L:ref:3,L:ref:4,L:ref:5,L:ref:6,L:ref:7,L:ref:8,L:ref:9,L:ref:10,L:ref:11,L:ref:12,L:ref:13']],
  ['image list, one page, style ref, upstream text', [N('p', 'prompt', -300, 0, { text: 'up' }), N('L', 'plugin:album:list', 0, 0, { outKind: 'images', items: items(6), onlyPage: true, pageRange: [1, 4], refOn: true, refUrl: ' https://x.test/s.png ' }), gen9()],
    [E('e0', 'p', 'L'), E('e1', 'L', 'g')],
    ['L@0|L@0|L#2||up|https://x.test/2.png,https://x.test/s.png|', 'L@1|L@1|L#3||up|https://x.test/3.png,https://x.test/s.png|'],
    ['p|(own)||0|', 'L|up|p|0|L:ref:2,L:ref:3,L:ref', 'g|up|L#2|0|L:ref:2,L:ref:3,L:ref']],
  ['refs along a prompt chain', [N('r1', 'ref', 0, 0, { url: 'https://a' }), N('r2', 'ref', 0, 300, { url: 'https://b' }), N('p1', 'prompt', 200, 0, { text: 'x' }), N('p2', 'prompt', 400, 0, {}), N('r3', 'ref', 600, 300, { data: 'data:image/png;base64,AA', name: 'n.png' }), gen9()],
    [E('1', 'r1', 'p1'), E('2', 'r2', 'p1'), E('3', 'p1', 'p2'), E('4', 'p2', 'g'), E('5', 'r3', 'g')],
    ['p2|p2|p1||x|https://a,https://b,data:image/png;base64,AA|'],
    ['r1|||0|r1', 'r2|||0|r2', 'p1|(own)||0|r1,r2', 'p2|x|p1|0|r1,r2', 'r3|||0|r3', 'g|x|p1|0|r1,r2,r3']],
  ['combine of a multi-value source', [N('s1', 'prompt', 0, 0, { text: 'red' }), N('s2', 'prompt', 0, 100, { text: 'blue' }), N('q', 'prompt', 200, 0, {}), N('z', 'prompt', 0, 300, { text: 'cat' }), N('c', 'combine', 400, 0, {}), gen9()],
    [E('1', 's1', 'q'), E('2', 's2', 'q'), E('3', 'q', 'c'), E('4', 'z', 'c'), E('5', 'c', 'g')],
    ['c@0|c@0|c#0||red, cat||', 'c@1|c@1|c#1||blue, cat||'],
    ['s1|(own)||0|', 's2|(own)||0|', 'q|red|s1|1|', 'z|(own)||0|', 'c|red|s1|2|', 'g|red, cat|c#0|1|']],
  ['combine, pushed text', [N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'prompt', 0, 100, { text: 'B' }), N('c', 'combine', 300, 0, { combined: 'C, A, B', extra: 'C', extraPos: 'before' }), gen9()],
    [E('1', 'a', 'c'), E('2', 'b', 'c'), E('3', 'c', 'g')],
    ['c|c|c||C, A, B||'],
    ['a|(own)||0|', 'b|(own)||0|', 'c|A|a|1|', 'g|C, A, B|c|0|']],
  ['own text over two upstream texts', [N('a', 'prompt', 0, 0, { text: 'A', title: 'TA' }), N('b', 'prompt', 0, 100, { text: 'B' }), N('p', 'prompt', 300, 0, { text: 'P' }), gen9()],
    [E('1', 'a', 'p'), E('2', 'b', 'p'), E('3', 'p', 'g')],
    ['p@0|p@0|p|TA|P||', 'p@1|p@1|p||P||'],
    ['a|(own)||0|', 'b|(own)||0|', 'p|(own)|a|1|', 'g|P|p|0|']],
  ['language model result', [N('p', 'prompt', 0, 0, { text: 'raw' }), N('m', 'llm', 300, 0, { result: { text: ' polished ' } }), N('t', 'textout', 500, 0), gen9()],
    [E('1', 'p', 'm'), E('2', 'm', 't'), E('3', 't', 'g')],
    ['t|t|m||polished||'],
    ['p|(own)||0|', 'm|(own)|p|0|', 't|polished|m|0|', 'g|polished|m|0|']],
  ['plugin node passing text with a style ref', [N('p', 'prompt', 0, 0, { text: 'x' }), N('k', 'plugin:k:n', 300, 0, { refOn: true, refUrl: 'https://s', refName: 'S' }), gen9()],
    [E('1', 'p', 'k'), E('2', 'k', 'g')],
    ['k|k|p||x|https://s|'],
    ['p|(own)||0|', 'k|x|p|0|k:ref', 'g|x|p|0|k:ref']],
  ['diamond of text-less prompts', [N('p1', 'prompt', 0, 0, { text: 'T' }), N('a', 'prompt', 200, 0, {}), N('b', 'prompt', 200, 100, {}), N('c', 'prompt', 400, 0, {}), gen9()],
    [E('1', 'p1', 'a'), E('2', 'p1', 'b'), E('3', 'a', 'c'), E('4', 'b', 'c'), E('5', 'c', 'g')],
    ['c@0|c@0|p1||T||', 'c@1|c@1|p1||T||'],
    ['p1|(own)||0|', 'a|T|p1|0|', 'b|T|p1|0|', 'c|T|p1|0|', 'g|T|p1|0|']],
  ])('%s: tasks and card answers as before', (_name, nodes, edges, tasks, cards) => {
    expect(tasksOf(nodes, edges).map(taskLine)).toEqual(tasks);
    expect(nodes.map((n) => cardLine(n, nodes, edges))).toEqual(cards);
  });

  // layers of two prompts, each wired to both prompts of the next layer
  const ladder = (layers) => {
    const nodes = [];
    const edges = [];
    for (let k = 0; k < layers; k++) {
      for (const s of ['a', 'b']) nodes.push(N('L' + k + s, 'prompt', k * 300, s === 'a' ? 0 : 150, { text: 'layer ' + k + s }));
      if (k) for (const f of ['a', 'b']) for (const to of ['a', 'b']) edges.push(E('e' + edges.length, 'L' + (k - 1) + f, 'L' + k + to));
    }
    nodes.push(N('g', 'gen', layers * 300, 0, { variants: 1 }));
    edges.push(E('eg', 'L' + (layers - 1) + 'a', 'g'));
    return [nodes, edges];
  };
  // a chain whose every link is doubled (board import lets that in); every
  // tenth node has its own text, the others pass it on
  const doubledChain = (n) => {
    const nodes = [];
    const edges = [];
    for (let k = 0; k < n; k++) {
      nodes.push(N('p' + k, 'prompt', k * 300, 0, { text: k % 10 ? '' : 'text ' + k }));
      if (k) edges.push(E('a' + k, 'p' + (k - 1), 'p' + k), E('b' + k, 'p' + (k - 1), 'p' + k));
    }
    nodes.push(N('g', 'gen', n * 300, 0, { variants: 1 }));
    edges.push(E('eg', 'p' + (n - 1), 'g'));
    return [nodes, edges];
  };
  test.each([
    ['a doubled link', [N('p1', 'prompt', 0, 0, { text: 'A' }), N('p2', 'prompt', 300, 0, {}), gen9()], [E('1', 'p1', 'p2'), E('2', 'p1', 'p2'), E('3', 'p2', 'g')],
      ['p2|p2|p1||A||'], 'A'],
    ['a ladder of 2 × 10', ...ladder(10), ['L9a@0|L9a@0|L9a||layer 9a||', 'L9a@1|L9a@1|L9a||layer 9a||'], 'layer 8a'],
    ['a doubled chain of 14', ...doubledChain(14), ['p13|p13|p10||text 10||'], 'text 10'],
    ['a ladder of 2 × 26', ...ladder(26), ['L25a@0|L25a@0|L25a||layer 25a||', 'L25a@1|L25a@1|L25a||layer 25a||'], 'layer 24a'],
    ['a doubled chain of 1,000', ...doubledChain(1000), ['p999|p999|p990||text 990||'], 'text 990'],
  ])('the same value reached along several paths counts once: %s', (_name, nodes, edges, tasks, inherited) => {
    expect(tasksOf(nodes, edges).map(taskLine)).toEqual(tasks);
    const last = nodes[nodes.length - 2];
    expect(TG().nodeInheritOf(last, nodes, edges).text || TG().inheritedTextOf(last.id, nodes, edges).text).toBe(inherited);
  });

  // Boards with loops (a board file keeps wires the pointer refuses): an edge
  // that closes a loop carries nothing, so inside a strongly connected part
  // no value flows and each node takes only what enters the part from
  // outside; a node whose input was cut names itself in its cycles.
  // two prompts per layer, each wired to both prompts of the next layer and
  // back; `feed` wires an outside prompt into the first layer
  const twoWayLadder = (layers, { text = (k, s) => 'layer ' + k + s, feed = false } = {}) => {
    const nodes = [];
    const edges = [];
    for (let k = 0; k < layers; k++) {
      for (const s of ['a', 'b']) nodes.push(N('L' + k + s, 'prompt', k * 300, s === 'a' ? 0 : 150, { text: text(k, s) }));
      if (k) {
        for (const f of ['a', 'b']) {
          for (const to of ['a', 'b']) edges.push(E('f' + edges.length, 'L' + (k - 1) + f, 'L' + k + to), E('r' + edges.length, 'L' + k + to, 'L' + (k - 1) + f));
        }
      }
    }
    if (feed) { nodes.push(N('X', 'prompt', -300, 0, { text: 'seed' })); edges.push(E('ex', 'X', 'L0a')); }
    nodes.push(N('g', 'gen', layers * 300, 0, { variants: 1 }));
    edges.push(E('eg', 'L' + (layers - 1) + 'a', 'g'), E('eg0', 'L0a', 'g'));
    return [nodes, edges];
  };
  // prompts wired both ways to their neighbours; every tenth has text
  const twoWayChain = (n) => {
    const nodes = [];
    const edges = [];
    for (let k = 0; k < n; k++) {
      nodes.push(N('p' + k, 'prompt', k * 300, 0, { text: k % 10 ? '' : 'text ' + k }));
      if (k) edges.push(E('a' + k, 'p' + (k - 1), 'p' + k), E('b' + k, 'p' + k, 'p' + (k - 1)));
    }
    nodes.push(N('g', 'gen', n * 300, 0, { variants: 1 }));
    edges.push(E('eg', 'p' + (n - 1), 'g'), E('eg2', 'p' + (n - 10), 'g'));
    return [nodes, edges];
  };
  const ladderCards = (layers) => Array.from({ length: layers * 2 }, (_, i) => 'L' + (i >> 1) + (i % 2 ? 'b' : 'a') + '|(own)||0|');
  test.each([
    ['prompt ⇄ text, a switched-off source', [N('p0', 'prompt', 0, 300, { text: 'off', enabled: false }), N('p1', 'prompt', 0, 0, { text: 'loop' }), N('t1', 'textout', 0, 100, {}), gen9()],
      [E('e0', 'p0', 'p1'), E('e1', 'p1', 't1'), E('e2', 't1', 'p1'), E('e3', 'p1', 'g')],
      ['p1|p1|p1||loop||p1'],
      ['p0|(own)||0|', 'p1|(own)||0|', 't1|||0|', 'g|loop|p1|0|']],
    ['relay loop fed by a prompt: only the relay it enters passes it on', [N('p', 'prompt', 0, 0, { text: 'x' }), N('r1', 'relay', 200, 0), N('r2', 'relay', 400, 0), gen9()],
      [E('1', 'p', 'r1'), E('2', 'r1', 'r2'), E('3', 'r2', 'r1'), E('4', 'r2', 'g'), E('5', 'r1', 'g')],
      ['p@r1|p|p||x||r1'],
      ['p|(own)||0|', 'r1|x|p|0|', 'r2|||0|', 'g|x|p|0|']],
    ['three-node loop entered from outside', [N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'textout', 200, 0, {}), N('c', 'prompt', 400, 0, { text: 'C' }), N('d', 'prompt', 0, 200, { text: 'D' }), gen9()],
      [E('1', 'a', 'b'), E('2', 'b', 'c'), E('3', 'c', 'a'), E('4', 'd', 'b'), E('5', 'c', 'g'), E('6', 'b', 'g'), E('7', 'a', 'g')],
      ['a|a|a||A||a', 'b|b|d||D||b', 'c|c|c||C||c'],
      ['a|(own)||0|', 'b|D|d|0|', 'c|(own)||0|', 'd|(own)||0|', 'g|A|a|2|']],
    ['a node wired to itself', [N('t', 'textout', 0, 0, { text: 'T' }), gen9()], [E('1', 't', 't'), E('2', 't', 'g')],
      ['t|t|t||T||t'],
      ['t|(own)||0|', 'g|T|t|0|']],
    ['a switched-off node breaks the loop', [N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'textout', 200, 0, {}), N('c', 'relay', 400, 0, { enabled: false }), gen9()],
      [E('1', 'a', 'b'), E('2', 'b', 'c'), E('3', 'c', 'a'), E('4', 'b', 'g')],
      ['b|b|a||A||'],
      ['a|(own)||0|', 'b|A|a|0|', 'c|A|a|0|', 'g|A|a|0|']],
    ['a wire into an image node closes no loop', [N('r', 'ref', 0, 0, { url: 'https://x.test/r.png' }), N('p', 'prompt', 200, 0, { text: 'P' }), gen9()],
      [E('1', 'r', 'p'), E('2', 'p', 'r'), E('3', 'p', 'g')],
      ['p|p|p||P|https://x.test/r.png|'],
      ['r|P|p|0|r', 'p|(own)||0|r', 'g|P|p|0|r']],
    ['two-way ladder of 14 layers', ...twoWayLadder(14),
      ['L0a|L0a|L0a||layer 0a||L0a', 'L13a|L13a|L13a||layer 13a||L13a'],
      [...ladderCards(14), 'g|layer 0a|L0a|1|']],
    ['two-way ladder of 14 layers without texts, fed from outside', ...twoWayLadder(14, { text: () => '', feed: true }),
      ['L0a|L0a|X||seed||L0a'],
      [...ladderCards(14).map((c) => c.replace('(own)', '')), 'X|(own)||0|', 'g|seed|X|0|'].map((c) => (c.startsWith('L0a|') ? 'L0a|seed|X|0|' : c))],
  ])('%s', (_name, nodes, edges, tasks, cards) => {
    expect(tasksOf(nodes, edges).map(taskLine)).toEqual(tasks);
    expect(nodes.map((n) => cardLine(n, nodes, edges))).toEqual(cards);
  });

  test('a two-way chain of 3,000 nodes: each node keeps its own text, nothing flows along the chain', () => {
    const [nodes, edges] = twoWayChain(3000);
    expect(tasksOf(nodes, edges).map(taskLine)).toEqual(['p2990|p2990|p2990||text 2990||p2990']);
    const byId = new Map(nodes.map((n) => [n.id, n]));
    expect(['p2999', 'p2990', 'p1', 'g'].map((id) => cardLine(byId.get(id), nodes, edges)))
      .toEqual(['p2999|||0|', 'p2990|(own)||0|', 'p1|||0|', 'g|text 2990|p2990|0|']);
    expect(TG().nodeRefsOf(byId.get('p1500'), edges, nodes)).toEqual([]);
  });

  test('the walks get the board\'s own lists (the text flow keeps its loop parts per list); a moved node still reorders the inherited text', () => {
    const real = globalThis.QLMCanvasText.loopEdgeTest;
    const asked = [];
    const tg = bind({ loopEdgeTest: (nodes, edges) => { asked.push([nodes, edges]); return real(nodes, edges); } });
    const nodes = [N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'prompt', 0, 100, { text: 'B' }), N('t', 'textout', 300, 0)];
    const edges = [E('1', 'a', 't'), E('2', 'b', 't')];
    expect(tg.nodeInheritOf(nodes[2], nodes, edges)).toMatchObject({ text: 'A', sourceNodeId: 'a' });
    // a dragged below b: a new node list, the same wires
    const moved = nodes.map((n) => (n.id === 'a' ? { ...n, y: 200 } : n));
    expect(tg.nodeInheritOf(moved[2], moved, edges)).toMatchObject({ text: 'B', sourceNodeId: 'b' });
    expect(asked.map(([n, e]) => [n === nodes ? 'nodes' : n === moved ? 'moved' : 'a copy', e === edges ? 'edges' : 'a copy'])).toEqual([['nodes', 'edges'], ['moved', 'edges']]);
    // a wire taken out of the same list is seen; holes in the lists are left out
    edges.splice(1, 1);
    expect(tg.nodeInheritOf(moved[2], moved, edges)).toMatchObject({ text: 'A', sourceNodeId: 'a' });
    expect(tg.nodeInheritOf(moved[2], [null, ...moved], [null, E('2', 'b', 't')])).toMatchObject({ text: 'B', sourceNodeId: 'b' });
  });

  test('a card\'s answer follows a node changed in the same lists', () => {
    const nodes = [N('p1', 'prompt', 0, 0, { text: 'A' }), N('p2', 'prompt', 300, 0, {})];
    const edges = [E('1', 'p1', 'p2')];
    expect(TG().nodeInheritOf(nodes[1], nodes, edges).text).toBe('A');
    nodes[0] = { ...nodes[0], data: { text: 'B' } };
    expect(TG().nodeInheritOf(nodes[1], nodes, edges).text).toBe('B');
  });

  // The index is kept with the lists it was made from; each change made in
  // place, to the lists or to a node, must show through both to a card and to
  // the tasks a run would send.
  test.each([
    ['a node\'s data replaced in place', (nodes) => { nodes[0].data = { text: 'B' }; }, 'B', ['B']],
    ['a node replaced in its place', (nodes) => { nodes[0] = N('p1', 'prompt', 0, 0, { text: 'B' }); }, 'B', ['B']],
    ['a node taken out', (nodes) => { nodes.splice(0, 1); }, '', []],
    ['a node put first and wired in', (nodes, edges) => {
      nodes.unshift(N('p0', 'prompt', 0, -200, { text: 'Z' }));
      edges.push(E('3', 'p0', 'g'));
    }, 'A', ['Z', 'A']],
    ['an edge replaced in its place', (nodes, edges) => {
      edges[0] = E('1', 'p3', 't');
      edges[1] = E('2', 'p3', 'g');
    }, 'C', ['C']],
    ['an edge taken out', (nodes, edges) => { edges.pop(); }, 'A', []],
  ])('%s', (_, change, text, taskTexts) => {
    const nodes = [N('p1', 'prompt', 0, 0, { text: 'A' }), N('t', 'textout', 300, 0, {}), gen(), N('p3', 'prompt', 0, 400, { text: 'C' })];
    const edges = [E('1', 'p1', 't'), E('2', 'p1', 'g')];
    const card = () => TG().nodeInheritOf(nodes.find((n) => n.id === 't'), nodes, edges).text;
    const tasks = () => TG().buildGenerationTasks(nodes.find((n) => n.id === 'g'), nodes, edges).map((t) => t.text);
    expect([card(), tasks()]).toEqual(['A', ['A']]);
    change(nodes, edges);
    expect([card(), tasks()]).toEqual([text, taskTexts]);
  });
});

// The cards ask with { sameTurn: true }: the board store's lists are compared
// with the index once per run of the page's code, not once per card, and the
// answers stay those of a plain question.
describe('the cards\' questions within one run of the page\'s code', () => {
  const SAME = { sameTurn: true };
  const line = (n, nodes, edges, opt) => {
    const i = TG().nodeInheritOf(n, nodes, edges, opt);
    return [n.id, i.own ? '(own)' : i.text, i.sourceNodeId, i.more, i.hasUpstream, TG().nodePreviewRefsV2(n, nodes, edges, opt).map((r) => r.id).join(',')].join('|');
  };
  const chain = (n) => {
    const nodes = [];
    const edges = [];
    for (let k = 0; k < n; k++) {
      nodes.push(N('c' + k, k % 3 === 2 ? 'textout' : 'prompt', k * 300, 0, { text: k % 5 ? '' : 'text ' + k }));
      if (k) edges.push(E('e' + k, 'c' + (k - 1), 'c' + k));
    }
    return [nodes, edges];
  };
  // answers taken from the plain questions before the cards asked otherwise
  test.each([
    ['a chain of text nodes', ...chain(8),
      ['c0|(own)||0|false|', 'c1|text 0|c0|0|true|', 'c2|text 0|c0|0|true|', 'c3|text 0|c0|0|true|', 'c4|text 0|c0|0|true|',
        'c5|(own)|c0|0|true|', 'c6|text 5|c5|0|true|', 'c7|text 5|c5|0|true|']],
    ['several upstream texts, the first by position and the others counted', [
      N('a', 'prompt', 0, 200, { text: 'A' }), N('b', 'prompt', 0, 0, { text: 'B' }), N('c', 'prompt', 0, 100, { text: 'B' }),
      N('d', 'prompt', 0, 300, { text: 'D', enabled: false }), N('r', 'ref', 0, 400, { url: 'https://x.test/r.png' }), N('t', 'textout', 300, 0, {}),
    ], [E('1', 'a', 't'), E('2', 'b', 't'), E('3', 'c', 't'), E('4', 'd', 't'), E('5', 'r', 't')],
    ['a|(own)||0|false|', 'b|(own)||0|false|', 'c|(own)||0|false|', 'd|(own)||0|false|', 'r|||0|false|r', 't|B|b|1|true|r']],
    ['own text over an upstream one', [N('a', 'prompt', 0, 0, { text: 'A' }), N('p', 'prompt', 300, 0, { text: ' own ' })], [E('1', 'a', 'p')],
      ['a|(own)||0|false|', 'p|(own)|a|0|true|']],
    ['a loop entered from outside (the loop carries nothing)', [
      N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'textout', 200, 0, {}), N('c', 'prompt', 400, 0, {}), N('d', 'prompt', 0, 200, { text: 'D' }),
    ], [E('1', 'a', 'b'), E('2', 'b', 'c'), E('3', 'c', 'a'), E('4', 'd', 'b')],
    ['a|(own)||0|false|', 'b|D|d|0|true|', 'c|||0|false|', 'd|(own)||0|false|']],
    ['a node wired to itself', [N('t', 'textout', 0, 0, {}), N('p', 'prompt', 300, 0, {})], [E('1', 't', 't'), E('2', 't', 'p')],
      ['t|||0|false|', 'p|||0|false|']],
  ])('%s: the same answers asked plainly and as the cards ask', (_name, nodes, edges, expected) => {
    expect(nodes.map((n) => line(n, nodes, edges))).toEqual(expected);
    // fresh lists of the same board, asked twice as the cards ask
    const ns = nodes.map((n) => ({ ...n }));
    const es = edges.slice();
    expect(ns.map((n) => line(n, ns, es, SAME))).toEqual(expected);
    expect(ns.map((n) => line(n, ns, es, SAME))).toEqual(expected);
  });

  // a list whose item reads are counted
  const counted = (list) => {
    const reads = { n: 0 };
    const proxy = new Proxy(list, { get(t, k, r) { if (typeof k === 'string' && /^\d+$/.test(k)) reads.n++; return Reflect.get(t, k, r); } });
    return [proxy, reads];
  };

  test('a long two-way chain: the cards\' questions read the lists once in a run, a plain question reads them whole each time', async () => {
    const nodes = [];
    const edges = [];
    for (let k = 0; k < 2000; k++) {
      nodes.push(N('p' + k, 'prompt', k * 300, 0, { text: k % 10 ? '' : 'text ' + k }));
      if (k) edges.push(E('a' + k, 'p' + (k - 1), 'p' + k), E('b' + k, 'p' + k, 'p' + (k - 1)));
    }
    const [ns, nodeReads] = counted(nodes);
    const [es, edgeReads] = counted(edges);
    const reads = () => nodeReads.n + edgeReads.n;
    const ask = (id, opt) => line(nodes[Number(id.slice(1))], ns, es, opt);
    expect(ask('p1999', SAME)).toBe('p1999|||0|false|');
    const first = reads();
    expect(first).toBeGreaterThan(0);
    expect(['p1', 'p10', 'p1501'].map((id) => ask(id, SAME))).toEqual(['p1|||0|false|', 'p10|(own)||0|false|', 'p1501|||0|false|']);
    expect(reads()).toBe(first);
    // a plain question compares both lists item by item
    ask('p2', undefined);
    expect(reads() - first).toBeGreaterThanOrEqual(nodes.length + edges.length);
    // once the run is over the cards' next question compares them again
    await Promise.resolve();
    const before = reads();
    ask('p3', SAME);
    expect(reads() - before).toBeGreaterThanOrEqual(nodes.length + edges.length);
  });

  test('changes to the lists show through: in place in a later run, a length change at once', async () => {
    const nodes = [N('p1', 'prompt', 0, 0, { text: 'A' }), N('t', 'textout', 300, 0, {})];
    const edges = [E('1', 'p1', 't')];
    const card = () => TG().nodeInheritOf(nodes.find((n) => n.id === 't'), nodes, edges, SAME).text;
    expect(card()).toBe('A');
    nodes.unshift(N('p0', 'prompt', 0, -100, { text: 'Z' }));
    edges.push(E('2', 'p0', 't'));
    expect(card()).toBe('Z');
    await Promise.resolve();
    nodes[0] = N('p0', 'prompt', 0, -100, { text: 'Y' });
    expect(card()).toBe('Y');
    await Promise.resolve();
    edges[1] = E('2', 'p0', 'p1');
    expect(card()).toBe('A');
  });
});
