import { describe, test, expect, vi, afterEach } from 'vitest';
import './canvas-ops.js';

const Ops = globalThis.QLMCanvasOps;

afterEach(() => { vi.useRealTimers(); });

describe('deleteNodesOf', () => {
  test('removing the only source of a text node clears its text; fed text nodes keep theirs', () => {
    const nodes = [
      { id: 'c', type: 'combine', data: {} },
      { id: 'p', type: 'prompt', data: {} },
      { id: 't1', type: 'textout', data: { text: 'pushed' } },
      { id: 't2', type: 'textout', data: { text: 'kept' } },
    ];
    const edges = [{ id: 'e1', from: 'c', to: 't1' }, { id: 'e2', from: 'p', to: 't2' }];
    const groups = [{ id: 'g', memberIds: ['c', 't1'] }, { id: 'h', memberIds: ['p', 't1', 't2'] }];
    const r = Ops.deleteNodesOf(nodes, edges, groups, ['c']);
    expect(r.nodes.find((n) => n.id === 't1').data.text).toBe('');
    expect(nodes[2].data.text).toBe('pushed');
    expect(r.nodes.find((n) => n.id === 't2')).toBe(nodes[3]);
    expect(r.edges.map((e) => e.id)).toEqual(['e2']);
    expect(r.groups.map((g) => g.id)).toEqual(['h']);
  });
});

describe('group helpers', () => {
  const groups = [{ id: 'g1', memberIds: ['a', 'b'] }, { id: 'g2', memberIds: ['c', 'd'] }];

  test('connectedGroupIds lists groups of neighbours once, in edge order', () => {
    const edges = [{ from: 'x', to: 'c' }, { from: 'a', to: 'x' }, { from: 'x', to: 'd' }];
    expect(Ops.connectedGroupIds(edges, groups, 'x')).toEqual(['g2', 'g1']);
    expect(Ops.connectedGroupIds([], groups, 'x')).toEqual([]);
  });

  test('addMemberToGroup appends once and leaves other groups untouched', () => {
    const r = Ops.addMemberToGroup(groups, 'g1', 'z');
    expect(r[0].memberIds).toEqual(['a', 'b', 'z']);
    expect(r[1]).toBe(groups[1]);
    expect(Ops.addMemberToGroup(r, 'g1', 'z')[0]).toBe(r[0]);
  });
});

describe('clipboardOf', () => {
  test('nodes relative to the selection, inner edges, touched groups, data through the image stripper', () => {
    const strip = vi.fn((v, id, key) => (key === 'data' ? { __cache: 'c:' + id } : v));
    const ops = Ops.create({ stripBigValueSync: strip });
    const nodes = [
      { id: 'a', type: 'ref', x: 100, y: 50, data: { data: 'data:image/png;base64,AAAA', name: 'n' } },
      { id: 'b', type: 'prompt', x: 300, y: 20, data: { text: 't' } },
      { id: 'c', type: 'gen', x: 0, y: 0, data: {} },
    ];
    const edges = [{ id: 'e1', from: 'a', to: 'b' }, { id: 'e2', from: 'b', to: 'c' }];
    const groups = [{ id: 'g', memberIds: ['b', 'c'] }];
    const r = ops.clipboardOf(nodes, edges, groups, ['a', 'b']);
    expect(r).toMatchObject({ app: 'orvelle', type: 'qlm-clipboard' });
    expect(r.at).toBeGreaterThan(0);
    expect(r.nodes.map((n) => [n.id, n.x, n.y])).toEqual([['a', 0, 30], ['b', 200, 0]]);
    expect(r.nodes[0].data).toEqual({ data: { __cache: 'c:a' }, name: 'n' });
    expect(nodes[0].data.data).toBe('data:image/png;base64,AAAA');
    expect(r.edges.map((e) => e.id)).toEqual(['e1']);
    expect(r.groups).toEqual([{ id: 'g', memberIds: ['b'] }]);
    expect(ops.clipboardOf(nodes, edges, groups, ['zz'])).toBe(null);
  });
});

describe('createRafBatcher', () => {
  test('runs only the last function once per frame; cancel drops it', () => {
    vi.useFakeTimers();
    const batch = Ops.createRafBatcher();
    const calls = [];
    batch(() => calls.push(1));
    batch(() => calls.push(2));
    vi.advanceTimersByTime(20);
    expect(calls).toEqual([2]);
    batch(() => calls.push(3));
    batch.cancel();
    vi.advanceTimersByTime(20);
    expect(calls).toEqual([2]);
  });
});
