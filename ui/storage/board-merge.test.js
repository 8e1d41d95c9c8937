import { describe, it, expect } from 'vitest';
import '../generation/results.js';
import { mergeBoard, diffBoard, applyPatch, sameBoard, sameValue } from './board-merge.js';

const n = (id, text, extra = {}) => ({ id, type: 'prompt', x: 0, y: 0, ...extra, data: { text, ...(extra.data || {}) } });
const e = (id, from, to) => ({ id, from, to });
const g = (id, memberIds, extra = {}) => ({ id, name: id, memberIds, ...extra });
const board = (over = {}) => ({ id: 'ws', name: 'B', nodes: [], edges: [], groups: [], starred: false, deleted: false, category: '', lastUsed: 1, ...over });

// base: a → b wired, group of a and b
const base = () => board({
  nodes: [n('a', 'alpha'), n('b', 'beta'), n('c', 'gamma')],
  edges: [e('e1', 'a', 'b')],
  groups: [g('g1', ['a', 'b'])],
});
const withNode = (b, id, f) => ({ ...b, nodes: b.nodes.map((x) => (x.id === id ? f(x) : x)) });
const text = (b, id, t) => withNode(b, id, (x) => ({ ...x, data: { ...x.data, text: t } }));
const move = (b, id, x, y) => withNode(b, id, (o) => ({ ...o, x, y }));
const drop = (b, id) => ({ ...b, nodes: b.nodes.filter((x) => x.id !== id), edges: b.edges.filter((x) => x.from !== id && x.to !== id) });
const texts = (b) => Object.fromEntries(b.nodes.map((x) => [x.id, x.data.text]));

describe('merging two pages\' changes of one board', () => {
  it.each([
    ['a node each side added', (b) => ({ ...b, nodes: [...b.nodes, n('m', 'mine')] }), (b) => ({ ...b, nodes: [...b.nodes, n('t', 'theirs')] }),
      (r) => expect(texts(r.board)).toEqual({ a: 'alpha', b: 'beta', c: 'gamma', m: 'mine', t: 'theirs' })],
    ['different nodes edited', (b) => text(b, 'a', 'A!'), (b) => text(b, 'b', 'B!'),
      (r) => expect(texts(r.board)).toEqual({ a: 'A!', b: 'B!', c: 'gamma' })],
    ['one node moved there, its text edited here', (b) => text(b, 'a', 'A!'), (b) => move(b, 'a', 300, 40),
      (r) => expect(r.board.nodes[0]).toMatchObject({ x: 300, y: 40, data: { text: 'A!' } })],
    ['a node removed there, untouched here', (b) => b, (b) => drop(b, 'c'),
      (r) => expect(texts(r.board)).toEqual({ a: 'alpha', b: 'beta' })],
    ['a node removed here, untouched there', (b) => drop(b, 'c'), (b) => text(b, 'a', 'A!'),
      (r) => expect(texts(r.board)).toEqual({ a: 'A!', b: 'beta' })],
    ['a node removed there but edited here stays with the edit', (b) => text(b, 'c', 'kept'), (b) => drop(b, 'c'),
      (r) => expect(texts(r.board).c).toBe('kept')],
    ['a node removed here but edited there comes back with the edit', (b) => drop(b, 'c'), (b) => text(b, 'c', 'theirs'),
      (r) => expect(texts(r.board).c).toBe('theirs')],
    ['the same field changed on both sides: mine (the later write) stays', (b) => text(b, 'a', 'mine'), (b) => text(b, 'a', 'theirs'),
      (r) => { expect(texts(r.board).a).toBe('mine'); expect(r.conflicts).toBe(1); }],
    ['the same field changed to the same value: no conflict', (b) => text(b, 'a', 'same'), (b) => text(b, 'a', 'same'),
      (r) => { expect(texts(r.board).a).toBe('same'); expect(r.conflicts).toBe(0); }],
    ['different data fields of one node', (b) => text(b, 'a', 'A!'), (b) => withNode(b, 'a', (x) => ({ ...x, data: { ...x.data, title: 'T' } })),
      (r) => expect(r.board.nodes[0].data).toEqual({ text: 'A!', title: 'T' })],
    ['a data field removed there', (b) => text(b, 'b', 'B!'), (b) => withNode(b, 'a', (x) => ({ ...x, data: {} })),
      (r) => expect(r.board.nodes[0].data).toEqual({})],
    ['a size set there, a position here', (b) => move(b, 'a', 5, 6), (b) => withNode(b, 'a', (x) => ({ ...x, w: 300, h: 200 })),
      (r) => expect(r.board.nodes[0]).toMatchObject({ x: 5, y: 6, w: 300, h: 200 })],
  ])('%s', (_, mineOf, theirsOf, check) => {
    const b0 = base();
    check(mergeBoard(b0, mineOf(b0), theirsOf(b0)));
  });

  it.each([
    ['an edge added here whose node was deleted there is dropped',
      (b) => ({ ...b, edges: [...b.edges, e('e2', 'b', 'c')] }), (b) => drop(b, 'c'), ['e1']],
    ['an edge added there whose node was deleted here is dropped',
      (b) => drop(b, 'c'), (b) => ({ ...b, edges: [...b.edges, e('e2', 'b', 'c')] }), ['e1']],
    ['an edge removed there goes', (b) => text(b, 'c', 'x'), (b) => ({ ...b, edges: [] }), []],
    ['an edge added on each side', (b) => ({ ...b, edges: [...b.edges, e('e2', 'b', 'c')] }), (b) => ({ ...b, edges: [...b.edges, e('e3', 'a', 'c')] }), ['e1', 'e2', 'e3']],
    ['the same wire drawn on both sides is kept once', (b) => ({ ...b, edges: [...b.edges, e('e2', 'b', 'c')] }), (b) => ({ ...b, edges: [...b.edges, e('e9', 'b', 'c')] }), ['e1', 'e2']],
  ])('%s', (_, mineOf, theirsOf, ids) => {
    const b0 = base();
    expect(mergeBoard(b0, mineOf(b0), theirsOf(b0)).board.edges.map((x) => x.id)).toEqual(ids);
  });

  it.each([
    ['members added there and removed here', (b) => ({ ...b, groups: [g('g1', ['a', 'b'])] }),
      (b) => ({ ...b, groups: [g('g1', ['a', 'b', 'c'])] }), [{ id: 'g1', memberIds: ['a', 'b', 'c'] }]],
    ['a member added on each side', (b) => ({ ...b, nodes: [...b.nodes, n('d', 'd')], groups: [g('g1', ['a', 'b', 'd'])] }),
      (b) => ({ ...b, groups: [g('g1', ['a', 'b', 'c'])] }), [{ id: 'g1', memberIds: ['a', 'b', 'd', 'c'] }]],
    ['renamed there, padded here', (b) => ({ ...b, groups: [g('g1', ['a', 'b'], { pad: { t: 1, r: 1, b: 1, l: 1 } })] }),
      (b) => ({ ...b, groups: [g('g1', ['a', 'b'], { name: 'new' })] }), [{ id: 'g1', name: 'new', pad: { t: 1, r: 1, b: 1, l: 1 } }]],
    ['removed there, untouched here', (b) => text(b, 'c', 'x'), (b) => ({ ...b, groups: [] }), []],
    ['a group left with one node after a deletion there goes', (b) => b, (b) => drop(b, 'b'), []],
    ['a group added on each side', (b) => ({ ...b, groups: [...b.groups, g('g2', ['b', 'c'])] }),
      (b) => ({ ...b, groups: [...b.groups, g('g3', ['a', 'c'])] }), [{ id: 'g1' }, { id: 'g2' }, { id: 'g3' }]],
  ])('groups: %s', (_, mineOf, theirsOf, want) => {
    const b0 = base();
    expect(mergeBoard(b0, mineOf(b0), theirsOf(b0)).board.groups).toMatchObject(want);
  });

  it('board fields: renamed there, starred here, the later use kept', () => {
    const b0 = base();
    const r = mergeBoard(b0, { ...b0, starred: true, lastUsed: 5 }, { ...b0, name: 'renamed', lastUsed: 9 });
    expect(r.board).toMatchObject({ name: 'renamed', starred: true, lastUsed: 9 });
  });

  it('result histories changed on both sides are joined; changed there only, theirs is taken', () => {
    const entry = (promptId, at) => ({ promptId, vi: 0, at, items: [{ ok: true, url: 'u' + promptId }] });
    const b0 = withNode(base(), 'a', (x) => ({ ...x, type: 'gen', data: { result: [entry('p1', 1)] } }));
    const mine = withNode(b0, 'a', (x) => ({ ...x, data: { result: [entry('p1', 1), entry('p2', 2)] } }));
    const theirs = withNode(b0, 'a', (x) => ({ ...x, data: { result: [entry('p1', 1), entry('p3', 3)] } }));
    expect(mergeBoard(b0, mine, theirs).board.nodes[0].data.result.map((x) => x.promptId)).toEqual(['p1', 'p2', 'p3']);
    const cleared = withNode(b0, 'a', (x) => ({ ...x, data: { result: [] } }));
    expect(mergeBoard(b0, text(b0, 'b', 'x'), cleared).board.nodes[0].data.result).toEqual([]);
  });

  it('nothing changed there: mine is answered as it is, unchanged', () => {
    const b0 = base();
    const mine = text(b0, 'a', 'A!');
    const r = mergeBoard(b0, mine, { ...b0, nodes: b0.nodes.map((x) => ({ ...x, data: { ...x.data } })) });
    expect(r.changed).toBe(false);
    expect(r.board).toBe(mine);
  });

  it('without a base theirs is joined to mine: nothing is deleted, mine wins a clash', () => {
    const r = mergeBoard(null, board({ nodes: [n('a', 'mine')] }), board({ nodes: [n('a', 'theirs'), n('t', 'new')] }));
    expect(texts(r.board)).toEqual({ a: 'mine', t: 'new' });
  });

  it('one patch laid over several boards (the live board and an older snapshot of it)', () => {
    const b0 = base();
    const patch = diffBoard(b0, text(b0, 'b', 'theirs'));
    const live = text(b0, 'a', 'now');
    const older = drop(b0, 'c');
    expect(texts(applyPatch(live, b0, patch).board)).toEqual({ a: 'now', b: 'theirs', c: 'gamma' });
    expect(texts(applyPatch(older, b0, patch).board)).toEqual({ a: 'alpha', b: 'theirs' });
  });
});

describe('comparing', () => {
  it.each([
    ['the order of nodes', (b) => ({ ...b, nodes: [...b.nodes].reverse() }), true],
    ['the time of last use', (b) => ({ ...b, lastUsed: 99 }), true],
    ['a member holding undefined', (b) => withNode(b, 'a', (x) => ({ ...x, data: { ...x.data, gone: undefined } })), true],
    ['a moved node', (b) => move(b, 'a', 1, 0), false],
    ['a renamed board', (b) => ({ ...b, name: 'x' }), false],
    ['a node fewer', (b) => drop(b, 'c'), false],
  ])('sameBoard: %s → %s', (_, change, want) => {
    const b0 = base();
    expect(sameBoard(b0, change(b0))).toBe(want);
  });

  it.each([
    [1, 1, true], [NaN, NaN, true], [null, undefined, false], [[1, 2], [1, 2], true], [[1], [1, 2], false],
    [{ a: 1, b: undefined }, { a: 1 }, true], [{ a: { b: [1] } }, { a: { b: [2] } }, false], ['1', 1, false],
  ])('sameValue(%j, %j) → %s', (a, b, want) => {
    expect(sameValue(a, b)).toBe(want);
  });
});
