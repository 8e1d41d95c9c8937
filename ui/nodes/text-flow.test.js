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
