import { describe, it, expect } from 'vitest';
import { planCards, rankOf, nextSlice, hasWork, sameOwnProps, createCardMounter, movedOnly, createListFamily, MOVING_COUNT } from './card-keep.js';

const N = (id, x, y, extra = {}) => ({ id, type: 'prompt', x, y, data: {}, ...extra });

describe('which cards are drawn', () => {
  const nodes = [N('a', 0, 0), N('b', 1000, 0), N('c', 2000, 0)];
  const visible = (n) => n.x < 1500;
  const modeOf = () => 'lite';
  it.each([
    ['keeping off: the cards in view, with the current mode', false, [], [['a', 'lite', true], ['b', 'lite', true]]],
    ['keeping on, nothing kept: the same', true, [], [['a', 'lite', true], ['b', 'lite', true]]],
    ['a kept card out of view stays, with the mode it was drawn with', true, [['c', '']], [['a', 'lite', true], ['b', 'lite', true], ['c', '', false]]],
    ['a kept card in view takes the current mode', true, [['a', 'plain']], [['a', 'lite', true], ['b', 'lite', true]]],
    ['keeping off ignores what was kept', false, [['c', '']], [['a', 'lite', true], ['b', 'lite', true]]],
  ])('%s', (_, keepOn, kept, expected) => {
    const keep = new Map(kept.map(([id, mode]) => [id, { mode }]));
    expect(planCards({ nodes, visible, modeOf, keep, keepOn }).map((p) => [p.node.id, p.mode, p.visible])).toEqual(expected);
    // the same cards handed one by one
    const each = [];
    expect(planCards({ nodes, visible, modeOf, keep, keepOn }, (n, mode, vis) => each.push([n.id, mode, vis]))).toBe(null);
    expect(each).toEqual(expected);
  });
});

describe('what to draw next', () => {
  const shared = { nodes: ['list'], config: {} };
  const a = N('a', 0, 0);
  it.each([
    ['never drawn', undefined, 0],
    ['drawn with another level of detail', { mode: 'lite', props: { node: a, ...shared } }, 1],
    ['drawn with an older object of its node', { mode: '', props: { node: { ...a }, ...shared } }, 2],
    ['drawn with older board lists', { mode: '', props: { node: a, ...shared, nodes: ['old'] } }, 3],
    ['up to date', { mode: '', props: { node: a, ...shared } }, -1],
  ])('%s → %i', (_, entry, rank) => {
    expect(rankOf(entry, a, { mode: '', shared })).toBe(rank);
  });

  it('never-drawn first, then by distance from the centre, then board order; hasWork agrees', () => {
    const nodes = [N('far', 5000, 0), N('near', 100, 0), N('stale', 0, 0), N('twin', 100, 0), N('done', 0, 0)];
    const ranks = { far: 0, near: 0, stale: 1, twin: 0, done: -1 };
    const rank = (n) => ranks[n.id];
    const ids = nextSlice({ nodes, rankOf: rank, center: { x: 0, y: 0 }, count: 10, widthOf: () => 100, heightOf: () => 100 });
    expect(ids).toEqual(['near', 'twin', 'far', 'stale']);
    expect(nextSlice({ nodes, rankOf: rank, center: { x: 0, y: 0 }, count: 2 })).toEqual(['near', 'twin']);
    expect(hasWork({ nodes, rankOf: rank })).toBe(true);
    expect(hasWork({ nodes, rankOf: () => -1 })).toBe(false);
  });

  it('a kept card out of view keeps its drawing unless something of its own changed', () => {
    const node = N('a', 10, 20, { w: 300 });
    const base = { node, selected: false, measuredH: 120, busy: {}, batchSources: [node] };
    expect(sameOwnProps(base, { ...base })).toBe(true);
    // a new object with the same place and size (an undo, a sync) keeps it
    expect(sameOwnProps(base, { ...base, node: { ...node, data: { text: 'new' } } })).toBe(true);
    expect(sameOwnProps(base, { ...base, batchSources: [node] })).toBe(true);
    for (const next of [
      { ...base, node: { ...node, x: 11 } },
      { ...base, node: { ...node, w: 301 } },
      { ...base, node: { ...node, data: { enabled: false } } },
      { ...base, selected: true },
      { ...base, measuredH: 140 },
      { ...base, busy: { a: 1 } },
      { ...base, batchSources: [] },
    ]) expect(sameOwnProps(base, next)).toBe(false);
  });
});

describe('node lists that differ by moves alone', () => {
  // p1 → t1 → g; p2 → g; r stands alone; q → t2
  const board = () => [N('p1', 0, 0), N('t1', 300, 0, { type: 'textout' }), N('p2', 0, 300), N('g', 600, 0, { type: 'gen' }), N('r', 0, 900), N('q', 900, 900), N('t2', 1200, 900)];
  const edges = [
    { id: 'e1', from: 'p1', to: 't1' }, { id: 'e2', from: 't1', to: 'g' }, { id: 'e3', from: 'p2', to: 'g' }, { id: 'e4', from: 'q', to: 't2' },
  ];
  const moveTo = (list, id, x, y) => list.map((n) => (n.id === id ? { ...n, x, y } : n));
  const ids = (list) => list.map((n) => n.id);

  it.each([
    ['the same list', (l) => l, []],
    ['one node moved', (l) => moveTo(l, 'r', 5, 5), ['r']],
    ['two moved, one of them back to its place (a new object)', (l) => moveTo(moveTo(l, 'p1', 9, 9), 'q', 900, 900), ['p1', 'q']],
    ['a node edited', (l) => l.map((n) => (n.id === 'r' ? { ...n, data: { text: 'x' } } : n)), null],
    ['a node moved and given a size', (l) => l.map((n) => (n.id === 'r' ? { ...n, x: 1, w: 400 } : n)), null],
    ['a field taken away', (l) => l.map((n) => (n.id === 'r' ? { id: 'r', x: 0, y: 900, data: n.data } : n)), null],
    ['a node added', (l) => l.concat([N('z', 0, 0)]), null],
    ['two nodes swapped', (l) => [l[1], l[0], ...l.slice(2)], null],
  ])('movedOnly: %s', (_, change, moved) => {
    const before = board();
    const got = movedOnly(before, change(before));
    expect(got === null ? null : [...got]).toEqual(moved);
  });

  it.each([
    // [what happened, steps (each makes the next list from the last), the cards that show the same with the new list as with the first]
    ['a lone node moved: every other card', [(l) => moveTo(l, 'r', 50, 50)], ['p1', 't1', 'p2', 'g', 'q', 't2']],
    ['a source moved: not the nodes it feeds, directly or not', [(l) => moveTo(l, 'p1', 50, 50)], ['p2', 'r', 'q', 't2']],
    ['moves one after the other add up', [(l) => moveTo(l, 'p2', 50, 50), (l) => moveTo(l, 'q', 50, 50)], ['p1', 't1', 'r']],
    ['an edit starts over: no card', [(l) => moveTo(l, 'r', 50, 50), (l) => l.map((n) => (n.id === 'q' ? { ...n, data: { text: 'x' } } : n))], []],
  ])('createListFamily: %s', (_, steps, same) => {
    const fam = createListFamily();
    const first = board();
    fam.note(first, edges);
    let list = first;
    for (const step of steps) { list = step(list); fam.note(list, edges); }
    // lists told and not yet taken in: every card drawn with an older one counts as changed
    expect(ids(board()).filter((id) => fam.sameNodes(id, first, list))).toEqual([]);
    fam.settle();
    expect(ids(board()).filter((id) => fam.sameNodes(id, first, list))).toEqual(same);
    // a card drawn with the current list is always up to date
    expect(ids(board()).every((id) => fam.sameNodes(id, list, list))).toBe(true);
  });

  it('new edges start over; a card drawn with a list from before is drawn again', () => {
    const fam = createListFamily();
    const first = board();
    fam.note(first, edges);
    const moved = moveTo(first, 'r', 1, 1);
    fam.note(moved, edges.slice());
    fam.settle();
    expect(fam.sameNodes('p1', first, moved)).toBe(false);
  });

  it('rankOf: a card drawn with an older list of the family is up to date; one the moves changed is drawn again', () => {
    const fam = createListFamily();
    const first = board();
    fam.note(first, edges);
    const list = moveTo(first, 'p1', 50, 50);
    fam.note(list, edges);
    fam.settle();
    const shared = { nodes: list, edges, config: {} };
    const entry = (n) => ({ mode: '', props: { node: n, ...shared, nodes: first } });
    const rank = (id) => { const n = list.find((x) => x.id === id); return rankOf(entry(n), n, { mode: '', shared, sameNodes: fam.sameNodes }); };
    expect(['r', 'p2', 't1', 'g'].map(rank)).toEqual([-1, -1, 3, 3]);
    // without the family every card drawn with the older list is drawn again
    const n = list.find((x) => x.id === 'r');
    expect(rankOf(entry(n), n, { mode: '', shared })).toBe(3);
  });
});

describe('the idle-time mounter', () => {
  // A board of `n` nodes; drawing marks them done; each slice "takes"
  // `cost` ms per card on the fake clock.
  function board(n, cost) {
    const nodes = Array.from({ length: n }, (_, i) => N('n' + i, i * 10, 0));
    const done = new Set();
    const queue = [];
    let now = 0;
    const slices = [];
    let active = true;
    let moving = false;
    const m = createCardMounter({
      read: () => ({ active, moving, nodes, rankOf: (x) => (done.has(x.id) ? -1 : 0), center: { x: 0, y: 0 } }),
      draw: (ids) => { slices.push(ids.length); for (const id of ids) done.add(id); now += ids.length * cost; },
      schedule: (fn) => { queue.push(fn); return () => { const i = queue.indexOf(fn); if (i >= 0) queue.splice(i, 1); }; },
      now: () => now,
      budgetMs: 8,
    });
    const run = (steps = Infinity) => { for (let i = 0; i < steps && queue.length; i++) queue.shift()(); };
    return { m, run, done, slices, queue, setActive: (v) => { active = v; }, setMoving: (v) => { moving = v; } };
  }

  it('mounts every card in slices sized to the budget, nearest first, then stops', () => {
    const b = board(100, 2);
    b.m.update();
    b.run();
    expect(b.done.size).toBe(100);
    // 12 cards at 2 ms overshoot the 8 ms budget: the next slices take 4
    expect(b.slices[0]).toBe(12);
    expect(b.slices[1]).toBe(4);
    expect(b.queue.length).toBe(0);
    b.m.update();
    expect(b.queue.length).toBe(0);
  });

  it('while the view moves, mounts a few cards per slice and keeps the slice size it learnt for a still view', () => {
    const b = board(40, 2);
    b.m.update();
    b.run(1);
    b.setMoving(true);
    b.run(3);
    b.setMoving(false);
    b.run(2);
    // 12 still; three slices of the moving view; then the size the first
    // slice taught (8 ms at 2 ms a card), not one learnt from the small ones
    expect(b.slices).toEqual([12, MOVING_COUNT, MOVING_COUNT, MOVING_COUNT, 4, 4]);
    b.run();
    expect(b.done.size).toBe(40);
  });

  it('does nothing while the canvas says it is not active, and stops for good when destroyed', () => {
    const b = board(10, 1);
    b.setActive(false);
    b.m.update();
    expect(b.queue.length).toBe(0);
    b.setActive(true);
    b.m.update();
    expect(b.queue.length).toBe(1);
    b.m.destroy();
    expect(b.queue.length).toBe(0);
    b.m.update();
    b.run();
    expect(b.done.size).toBe(0);
  });
});
