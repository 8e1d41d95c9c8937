import { describe, it, expect } from 'vitest';
import { planCards, rankOf, nextSlice, hasWork, sameOwnProps, createCardMounter } from './card-keep.js';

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
    const m = createCardMounter({
      read: () => ({ active, nodes, rankOf: (x) => (done.has(x.id) ? -1 : 0), center: { x: 0, y: 0 } }),
      draw: (ids) => { slices.push(ids.length); for (const id of ids) done.add(id); now += ids.length * cost; },
      schedule: (fn) => { queue.push(fn); return () => { const i = queue.indexOf(fn); if (i >= 0) queue.splice(i, 1); }; },
      now: () => now,
      budgetMs: 8,
    });
    const run = () => { while (queue.length) queue.shift()(); };
    return { m, run, done, slices, queue, setActive: (v) => { active = v; } };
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
