import { describe, test, expect } from 'vitest';
import './text-flow.js';
import '../generation/task-graph.js';

const T = () => globalThis.QLMCanvasText;
const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });
const E = (id, from, to, batchSrcId) => (batchSrcId ? { id, from, to, batchSrcId } : { id, from, to });
const textOf = (nodes, id) => nodes.find((n) => n.id === id).data.text;

describe('canvas order and texts', () => {
  test('same y: by x; same x and y: by id', () => {
    const list = [N('b', 'prompt', 10, 5), N('a', 'prompt', 10, 5), N('c', 'prompt', 0, 5), N('d', 'prompt', 99, 0)];
    expect(list.sort(T().compareCanvasTextOrder).map((n) => n.id)).toEqual(['d', 'c', 'a', 'b']);
  });

  test('upstream text: an llm without result gives none; an empty prompt passes its source\'s text', () => {
    const nodes = [N('l', 'llm', 0, 0, { result: { text: '' } }), N('t', 'textout', 100, 0, {}), N('p0', 'prompt', 0, 200, { text: 'deep' }), N('p1', 'prompt', 100, 200, { text: '' }), N('t2', 'textout', 200, 200, {})];
    const edges = [E('1', 'l', 't'), E('2', 'p0', 'p1'), E('3', 'p1', 't2')];
    expect(T().batchSrcText(nodes[1], edges, nodes)).toBe('');
    expect(T().batchSrcText(nodes[4], edges, nodes)).toBe('deep');
  });

  test.each([
    [{ extra: '，高清' }, 'cat', 'cat，高清'],
    [{ extra: 'hd' }, 'cat', 'cat hd'],
    [{ extra: '高清' }, 'cat', 'cat 高清'],
    [{ extra: 'hd', sep: ' - ', extraPos: 'before' }, 'cat', 'hd - cat'],
    [{ extra: '  ' }, 'cat', 'cat'],
    [{ extra: 'hd' }, '', 'hd'],
  ])('batchJoinedText %j + %s', (data, text, out) => {
    expect(T().batchJoinedText(data, text)).toBe(out);
  });

  test('batch ports are spread around the middle', () => {
    expect(T().batchPortTop(0, 1, 100)).toBe(50);
    expect([0, 1, 2].map((i) => T().batchPortTop(i, 3, 200))).toEqual([70, 100, 130]);
  });
});

describe('text push', () => {
  const combineBoard = (ay, by) => ({
    nodes: [N('A', 'prompt', 0, ay, { text: 'A' }), N('B', 'prompt', 0, by, { text: 'B' }), N('c', 'combine', 300, 0, { extra: 'C', extraPos: 'before' }), N('t', 'textout', 600, 0, { text: '' })],
    edges: [E('1', 'A', 'c'), E('2', 'B', 'c'), E('3', 'c', 't')],
  });

  test('combine: "C, A, B"; moving B above A reorders the textout', () => {
    const push = globalThis.QLMTextPush.create();
    const b = combineBoard(0, 100);
    const r = push.push(b.nodes, b.edges);
    expect(r.changed).toBe(true);
    expect(textOf(r.nodes, 't')).toBe('C, A, B');
    expect(r.nodes.find((n) => n.id === 'c').data.combined).toBe('C, A, B');
    const moved = r.nodes.map((n) => (n.id === 'B' ? { ...n, y: -100 } : n));
    expect(textOf(push.push(moved, b.edges).nodes, 't')).toBe('C, B, A');
  });

  test('a user edit survives until the combine text changes; switching off clears only untouched text', () => {
    const push = globalThis.QLMTextPush.create();
    const b = combineBoard(0, 100);
    let nodes = push.push(b.nodes, b.edges).nodes;
    nodes = nodes.map((n) => (n.id === 't' ? { ...n, data: { ...n.data, text: 'my edit' } } : n));
    const again = push.push(nodes, b.edges);
    expect(textOf(again.nodes, 't')).toBe('my edit');
    nodes = nodes.map((n) => (n.id === 'A' ? { ...n, data: { ...n.data, text: 'A2' } } : n));
    nodes = push.push(nodes, b.edges).nodes;
    expect(textOf(nodes, 't')).toBe('C, A2, B');
    const off = nodes.map((n) => (n.id === 'c' ? { ...n, data: { ...n.data, enabled: false } } : n));
    expect(textOf(push.push(off, b.edges).nodes, 't')).toBe('');

    const push2 = globalThis.QLMTextPush.create();
    let n2 = push2.push(b.nodes, b.edges).nodes.map((n) => (n.id === 't' ? { ...n, data: { ...n.data, text: 'kept' } } : n));
    n2 = n2.map((n) => (n.id === 'c' ? { ...n, data: { ...n.data, enabled: false } } : n));
    expect(textOf(push2.push(n2, b.edges).nodes, 't')).toBe('kept');
  });

  test('batch: each textout gets the joined text of its port\'s source; no sources pushes nothing', () => {
    const push = globalThis.QLMTextPush.create();
    const nodes = [N('s1', 'prompt', 0, 0, { text: 'red' }), N('s2', 'prompt', 0, 100, { text: 'blue' }), N('b', 'batch', 200, 0, { extra: 'car' }), N('t1', 'textout', 400, 0, {}), N('t2', 'textout', 400, 100, {})];
    const edges = [E('1', 's1', 'b'), E('2', 's2', 'b'), E('3', 'b', 't1', 's1'), E('4', 'b', 't2', 's2')];
    const r = push.push(nodes, edges).nodes;
    expect([textOf(r, 't1'), textOf(r, 't2')]).toEqual(['red car', 'blue car']);
    const empty = [N('b', 'batch', 0, 0, {}), N('t1', 'textout', 100, 0, { text: 'x' })];
    const r2 = push.push(empty, [E('9', 'b', 't1')]);
    expect(r2.changed).toBe(false);
    expect(push.batchPushed.get('b::t1')).toBe('red car');
  });
});

// A commit that only moves nodes: the push works the texts out again only
// when a move may reorder the sources of a node, and answers as a full push
// would (the same push with every data object new is the full push).
describe('text push after a move', () => {
  const board = () => ({
    nodes: [N('A', 'prompt', 0, 0, { text: 'A' }), N('B', 'prompt', 0, 100, { text: 'B' }), N('c', 'combine', 300, 0, { extra: 'C', extraPos: 'before' }),
      N('t', 'textout', 600, 0, {}), N('r', 'relay', 0, 300), N('R', 'prompt', -300, 600, { text: 'R' }), N('c2', 'combine', 300, 300),
      N('t2', 'textout', 600, 300, {}), N('s1', 'prompt', 0, 600, { text: 'red' }), N('s2', 'prompt', 0, 700, { text: 'blue' }),
      N('b', 'batch', 300, 600, { extra: 'car' }), N('t3', 'textout', 600, 600, {}), N('e', 'textout', 300, 900, {}), N('t4', 'textout', 600, 900, {}),
      N('D', 'prompt', -300, 500, { text: 'D' })],
    edges: [E('1', 'A', 'c'), E('2', 'B', 'c'), E('3', 'c', 't'), E('4', 'R', 'r'), E('5', 'r', 'c2'), E('6', 'A', 'c2'), E('7', 'c2', 't2'),
      E('8', 's1', 'b'), E('9', 's2', 'b'), E('10', 'b', 't3'), E('11', 'A', 'e'), E('12', 'B', 'e'), E('13', 'e', 't4'), E('14', 'D', 'c2')],
  });
  const texts = (nodes) => Object.fromEntries(nodes.filter((n) => n.type === 'textout' || n.type === 'combine').map((n) => [n.id, n.data.text || n.data.combined || '']));
  test.each([
    // [what, moves (id → [x, y]), worked out again]
    ['a source moved along its row', { B: [50, 100] }, false],
    ['a source moved above the other', { B: [0, -50] }, true],
    ['a text node fed by two moved above nothing', { t: [600, -500], t4: [0, 0] }, false],
    ['a source of a relay moved above the combine\'s other inputs', { R: [-300, -100] }, true],
    // (below the relay's source, still below the relay)
    ['a source of a combine fed through a relay moved past the relay\'s source', { D: [-300, 700] }, true],
    ['a source of a batch node moved below the other', { s1: [0, 750] }, true],
    ['a batch and a combine node themselves', { b: [350, 650], c: [0, 50] }, false],
  ])('%s', (what, moves, again) => {
    const mine = globalThis.QLMTextPush.create();
    const full = globalThis.QLMTextPush.create();
    const b = board();
    // both settle (the second push changes nothing)
    const settled = mine.push(b.nodes, b.edges).nodes;
    full.push(b.nodes, b.edges);
    expect(mine.push(settled, b.edges).changed).toBe(false);
    full.push(settled, b.edges);
    const moved = settled.map((n) => (moves[n.id] ? { ...n, x: moves[n.id][0], y: moves[n.id][1] } : n));
    // the combine nodes' inputs asked for (a full push asks for them)
    const tg = globalThis.QLMTaskGraphApp;
    let calls = 0;
    globalThis.QLMTaskGraphApp = {
      ...tg,
      combineSourcePairs: (...a) => {
        calls += 1;
        if (tg && typeof tg.combineSourcePairs === 'function') return tg.combineSourcePairs(...a);
        throw new Error('no task graph: the push takes its own pairs');
      },
    };
    let r;
    try { r = mine.push(moved, b.edges); } finally { globalThis.QLMTaskGraphApp = tg; }
    const ref = full.push(moved.map((n) => ({ ...n, data: { ...n.data } })), b.edges);
    expect([r.changed, texts(r.nodes)]).toEqual([ref.changed, texts(ref.nodes)]);
    expect([...mine.combinePushed.entries()]).toEqual([...full.combinePushed.entries()]);
    expect([...mine.batchPushed.entries()]).toEqual([...full.batchPushed.entries()]);
    expect(calls > 0).toBe(again);
  });
});

// A board file may hold wires the pointer refuses: an edge that closes a loop
// carries nothing, so text never runs round a loop.
describe('loops', () => {
  const loops = (nodes, edges) => {
    const test = T().loopEdgeTest(nodes, edges);
    return edges.filter((e) => test(e)).map((e) => e.id).join(',');
  };
  test.each([
    ['two nodes both ways', [N('a', 'textout', 0, 0), N('b', 'combine', 0, 0)], [E('1', 'a', 'b'), E('2', 'b', 'a'), E('3', 'a', 'x')], '1,2'],
    ['a node wired to itself', [N('a', 'relay', 0, 0), N('b', 'relay', 0, 0)], [E('1', 'a', 'a'), E('2', 'a', 'b')], '1'],
    ['a chain with no way back', [N('a', 'prompt', 0, 0), N('b', 'relay', 0, 0), N('c', 'textout', 0, 0)], [E('1', 'a', 'b'), E('2', 'b', 'c'), E('3', 'a', 'c')], ''],
    ['a loop and the wire that leaves it', [N('a', 'relay', 0, 0), N('b', 'relay', 0, 0), N('c', 'relay', 0, 0), N('d', 'textout', 0, 0)],
      [E('1', 'a', 'b'), E('2', 'b', 'c'), E('3', 'c', 'a'), E('4', 'c', 'd')], '1,2,3'],
    ['a switched-off node breaks it', [N('a', 'relay', 0, 0), N('b', 'relay', 0, 0, { enabled: false })], [E('1', 'a', 'b'), E('2', 'b', 'a')], ''],
    ['an image node takes no input, so closes none', [N('r', 'ref', 0, 0), N('p', 'prompt', 0, 0)], [E('1', 'r', 'p'), E('2', 'p', 'r')], ''],
    ['a wire to a node not on the board', [N('a', 'relay', 0, 0)], [E('1', 'a', 'gone'), E('2', 'gone', 'a')], ''],
  ])('loop edges: %s', (_name, nodes, edges, want) => {
    expect(loops(nodes, edges)).toBe(want);
  });

  // Push until nothing changes; a push that keeps changing the board would
  // make the board pass after every change run for ever.
  const settle = (push, nodes, edges) => {
    let list = nodes;
    for (let i = 0; i < 5; i++) {
      const r = push.push(list, edges);
      if (!r.changed) return { nodes: list, passes: i };
      list = r.nodes;
    }
    return { nodes: list, passes: Infinity };
  };
  test.each([
    ['combine ⇄ text: nothing flows either way', [N('c', 'combine', 0, 0, { extra: 'e' }), N('t', 'textout', 300, 0, { text: '' })],
      [E('1', 'c', 't'), E('2', 't', 'c')], ''],
    ['combine ⇄ relay, fed from outside, a text node after it', [N('p', 'prompt', 0, 200, { text: 'P' }), N('c', 'combine', 300, 0, { extra: 'e' }), N('t', 'textout', 600, 0, { text: '' }), N('r', 'relay', 300, -200)],
      [E('1', 'p', 'c'), E('2', 'c', 't'), E('3', 'c', 'r'), E('4', 'r', 'c')], 'P, e'],
    ['relay → link → text → relay, the text above the prompt', [N('p', 'prompt', 0, 200, { text: 'x' }), N('r', 'relay', 200, 100), N('b', 'batch', 400, 100, { extra: 'car' }), N('t', 'textout', 200, -100, { text: '' })],
      [E('1', 'p', 'r'), E('2', 'r', 'b'), E('3', 'b', 't'), E('4', 't', 'r')], ''],
  ])('the text push comes to rest on a loop: %s', (_name, nodes, edges, want) => {
    const out = settle(globalThis.QLMTextPush.create(), nodes, edges);
    expect(out.passes).toBeLessThan(3);
    expect(textOf(out.nodes, 't')).toBe(want);
  });

  test('the same wires after a move: the loop stays, the upstream text follows the new order; a node switched off breaks the loop', () => {
    const edges = [E('1', 'a', 't'), E('2', 'b', 't'), E('3', 'r', 's'), E('4', 's', 'r')];
    const board = [N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'prompt', 0, 100, { text: 'B' }), N('t', 'textout', 300, 0, { text: '' }),
      N('r', 'relay', 0, 500), N('s', 'relay', 100, 500)];
    const at = (nodes) => [T().upstreamText(nodes[2], edges, nodes), loops(nodes, edges)];
    expect(at(board)).toEqual(['A', '3,4']);
    // a dragged to below b: a new object with the same data, the same edge list
    const moved = board.map((n) => (n.id === 'a' ? { ...n, y: 200 } : n));
    expect(at(moved)).toEqual(['B', '3,4']);
    const offNow = moved.map((n) => (n.id === 's' ? { ...n, data: { ...n.data, enabled: false } } : n));
    expect(at(offNow)).toEqual(['B', '']);
  });

  test('upstream text is not taken round a loop, and passes along a chain of 3,000 relays', () => {
    const nodes = [N('p', 'prompt', 0, 0, { text: '' }), N('t', 'textout', 300, 0, { text: 'T' }), N('q', 'prompt', 0, 300, { text: '' })];
    const edges = [E('1', 't', 'p'), E('2', 'p', 't'), E('3', 'p', 'q')];
    expect([T().batchSrcText(nodes[0], edges, nodes), T().batchSrcText(nodes[2], edges, nodes)]).toEqual(['', '']);
    const chain = [N('top', 'textout', 0, 0, { text: 'top' })];
    const links = [];
    for (let k = 0; k < 3000; k++) {
      chain.push(N('r' + k, 'relay', k, 0));
      links.push(E('e' + k, k ? 'r' + (k - 1) : 'top', 'r' + k));
    }
    chain.push(N('end', 'textout', 0, 0, { text: '' }));
    links.push(E('end', 'r2999', 'end'));
    expect(T().batchSrcText(chain[chain.length - 1], links, chain)).toBe('top');
  });
});
