import { describe, test, expect, afterEach, vi } from 'vitest';
import './canvas-store.js';

const S = globalThis.QLMCanvasStore;

afterEach(() => { delete globalThis.QLMStorageFile; });

describe('normalize', () => {
  test('anything becomes the state form', () => {
    expect(S.normalize(null)).toEqual({ nodes: [], edges: [], groups: [], rev: 0, updatedAt: 0 });
    expect(S.normalize({ nodes: 'x', edges: [1], rev: NaN, updatedAt: 5 })).toEqual({ nodes: [], edges: [1], groups: [], rev: 0, updatedAt: 5 });
  });
});

describe('store', () => {
  const graph = () => ({
    nodes: [{ id: 'a' }, { id: 'b' }, { id: 'c' }],
    edges: [{ id: 'e1', from: 'a', to: 'b' }, { id: 'e2', from: 'b', to: 'c' }],
    groups: [],
    rev: 7,
  });

  test('replace counts revisions from the initial state and tells listeners, then onChange', () => {
    const order = [];
    const store = S.create({ initialState: graph(), onChange: (next, prev, meta) => order.push(['change', next.rev, prev.rev, meta && meta.kind]) });
    store.subscribe(() => { throw new Error('bad listener'); });
    const off = store.subscribe((next, prev) => order.push(['listener', next.rev, prev.rev]));
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const out = store.replace({ nodes: [], edges: [], groups: [] }, { kind: 'test' });
    expect(out.rev).toBe(8);
    expect(store.revision).toBe(8);
    expect(order).toEqual([['listener', 8, 7], ['change', 8, 7, 'test']]);
    off();
    store.patch({ groups: [{ id: 'g', memberIds: [] }] });
    expect(order).toHaveLength(3);
  });

  test('readers get fresh lists holding the same objects', () => {
    const store = S.create({ initialState: graph() });
    const a = store.getState();
    const b = store.getState();
    expect(a.nodes).not.toBe(b.nodes);
    expect(a.nodes[0]).toBe(b.nodes[0]);
    a.nodes.push({ id: 'z' });
    expect(store.getState().nodes).toHaveLength(3);
  });

  test('patch keeps the lists it does not name; transaction edits a copy', () => {
    const store = S.create({ initialState: graph() });
    store.patch({ groups: [{ id: 'g', memberIds: ['a', 'b'] }] });
    expect(store.getState().edges).toHaveLength(2);
    store.transaction((draft) => { draft.nodes.push({ id: 'd' }); });
    expect(store.getState().nodes.map((n) => n.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(store.revision).toBe(9);
  });

  test('after destroy nothing changes', () => {
    const store = S.create({ initialState: graph() });
    const fn = vi.fn();
    store.subscribe(fn);
    store.destroy();
    expect(store.replace({ nodes: [] }).nodes).toHaveLength(3);
    expect(fn).not.toHaveBeenCalled();
  });

  test('one edge lost between nodes that stay writes one edge-drop line; deleting both ends writes none', () => {
    const lines = [];
    globalThis.QLMStorageFile = { enabled: () => true, logLine: (l) => lines.push(l) };
    const store = S.create({ initialState: graph() });
    const g = graph();
    store.replace({ nodes: g.nodes, edges: [g.edges[1]], groups: [] }, { reason: 'unit' });
    expect(lines).toHaveLength(1);
    expect(lines[0]).toMatch(/^edge-drop n=1 meta=unit e1:a>b \| /);
    store.replace({ nodes: [g.nodes[0]], edges: [], groups: [] });
    expect(lines).toHaveLength(1);
  });

  test('without the data-directory log the line goes to the console', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const store = S.create({ initialState: graph() });
    store.replace({ ...graph(), edges: [] }, { kind: 'k' });
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0][0]).toMatch(/^\[qlm\] edge-drop n=2 meta=k e1:a>b,e2:b>c \| /);
  });
});
