import { describe, test, expect } from 'vitest';
import './node-types.js';
import './canvas-actions.js';

const { removeNodes, duplicateGraph } = globalThis.CanvasActions;
const uid = globalThis.QLMNodeTypes.uid;

const board = () => ({
  nodes: [
    { id: 'p1', type: 'prompt', x: 0, y: 0, data: { text: 'a' } },
    { id: 'p2', type: 'prompt', x: 0, y: 300, data: { text: 'b' } },
    { id: 'b', type: 'batch', x: 300, y: 0, data: {} },
    { id: 't', type: 'textout', x: 600, y: 0, data: {} },
    { id: 'g', type: 'gen', x: 900, y: 0, data: { result: [{ url: 'x' }] } },
  ],
  edges: [
    { id: 'e1', from: 'p1', to: 'b' },
    { id: 'e2', from: 'p2', to: 'b' },
    { id: 'e3', from: 'b', to: 't', batchSrcId: 'p2' },
    { id: 'e4', from: 't', to: 'g' },
  ],
  groups: [
    { id: 'gA', name: 'A', memberIds: ['p1', 'p2', 'b'], pad: { t: 4, r: 0, b: 0, l: 0 } },
    { id: 'gB', name: 'B', memberIds: ['t', 'g'] },
  ],
});

describe('removeNodes', () => {
  test('drops edges touching removed nodes and groups left with fewer than 2 members', () => {
    const s = board();
    const r = removeNodes(s.nodes, s.edges, s.groups, ['g', 'p1']);
    expect(r.nodes.map((n) => n.id)).toEqual(['p2', 'b', 't']);
    expect(r.edges.map((e) => e.id)).toEqual(['e2', 'e3']);
    expect(r.groups).toEqual([{ id: 'gA', name: 'A', memberIds: ['p2', 'b'], pad: { t: 4, r: 0, b: 0, l: 0 } }]);
    expect(s.groups[0].memberIds).toHaveLength(3);
  });
});

describe('duplicateGraph', () => {
  test('copies nodes, inner edges and groups with new ids; batch sources follow their copies', () => {
    const s = board();
    const r = duplicateGraph(s.nodes, s.edges, s.groups, ['p1', 'p2', 'b', 't'], { x: 10 }, uid, {});
    expect(r.nodes.map((n) => [n.type, n.x, n.y])).toEqual([['prompt', 10, 0], ['prompt', 10, 300], ['batch', 310, 0], ['textout', 610, 0]]);
    const m = r.idMap;
    expect(Object.keys(m)).toEqual(['p1', 'p2', 'b', 't']);
    expect(r.edges.map((e) => [e.from, e.to, e.batchSrcId])).toEqual([
      [m.p1, m.b, undefined], [m.p2, m.b, undefined], [m.b, m.t, m.p2],
    ]);
    expect(new Set([...r.nodes.map((n) => n.id), ...r.edges.map((e) => e.id)]).size).toBe(7);
    expect(r.groups).toHaveLength(1);
    expect(r.groups[0].id).not.toBe('gA');
    expect(r.groups[0].id).toMatch(/^g\d+_\d+$/);
    expect(r.groups[0]).toMatchObject({ name: 'A', memberIds: [m.p1, m.p2, m.b], pad: { t: 4 } });
    expect(r.groups[0].pad).not.toBe(s.groups[0].pad);
  });

  test('a batch source outside the selection is dropped from the copied edge', () => {
    const s = board();
    const r = duplicateGraph(s.nodes, s.edges, s.groups, ['b', 't'], {}, uid);
    expect(r.edges).toHaveLength(1);
    expect('batchSrcId' in r.edges[0]).toBe(false);
  });

  test('two edges of a batch node into one node, their sources not copied: one edge, not two identical ones', () => {
    const s = board();
    s.edges.push({ id: 'e5', from: 'b', to: 't', batchSrcId: 'p1' });
    const r = duplicateGraph(s.nodes, s.edges, s.groups, ['b', 't'], {}, uid);
    expect(r.edges.map((e) => [e.from, e.to, e.batchSrcId])).toEqual([[r.idMap.b, r.idMap.t, undefined]]);
    // with the sources copied both edges stay, each bound to its source's copy
    const all = duplicateGraph(s.nodes, s.edges, s.groups, ['p1', 'p2', 'b', 't'], {}, uid);
    expect(all.edges.filter((e) => e.from === all.idMap.b).map((e) => e.batchSrcId)).toEqual([all.idMap.p2, all.idMap.p1]);
  });

  test('dropResult clears results; one member of a pair gives no group; empty selection gives nothing', () => {
    const s = board();
    const r = duplicateGraph(s.nodes, s.edges, s.groups, ['g'], { x: 1, y: 1 }, uid, { dropResult: true });
    expect(r.nodes[0].data.result).toBe(null);
    expect(s.nodes[4].data.result).toHaveLength(1);
    expect(r.groups).toEqual([]);
    expect(duplicateGraph(s.nodes, s.edges, s.groups, [], {}, uid)).toEqual({ nodes: [], edges: [], groups: [], idMap: {} });
  });
});
