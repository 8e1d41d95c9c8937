// The main screen's state outside React: the board facade, the data handed
// to the cards, the start values of its keys and the small operations.
import { describe, test, expect, vi } from 'vitest';
import '../canvas/canvas-store.js';
import '../nodes/text-flow.js';
import '../generation/runs.js';
import './main-state.js';

const S = () => globalThis.QLMMainState;
const N = (id, type, x, y, data = {}, extra = {}) => ({ id, type, x, y, data, ...extra });

function facade() {
  const refs = S().createRefs();
  const calls = { nodes: [], edges: [], groups: [], saves: [] };
  const f = S().createCanvasStoreFacade({
    refs,
    setNodes: (v) => calls.nodes.push(v), setEdges: (v) => calls.edges.push(v), setGroups: (v) => calls.groups.push(v),
    saveDebounced: (g) => calls.saves.push(g),
  });
  return { refs, f, calls };
}

describe('board facade', () => {
  test('replace sets only the parts given, mirrors them into refs at once and saves unless told not to', () => {
    const { refs, f, calls } = facade();
    const a = [N('a', 'prompt', 0, 0)];
    const e = [{ id: 'e', from: 'a', to: 'a' }];
    f.replace(a, e, []);
    expect(refs.nodes).toBe(a);
    expect(calls.saves).toHaveLength(1);
    expect(calls.saves[0]).toEqual({ nodes: a, edges: e, groups: [] });
    const b = [N('b', 'prompt', 0, 0)];
    const next = f.replace(b, undefined, undefined, { persist: false });
    expect(next.edges).toBe(e);
    expect(calls.edges).toHaveLength(1);
    expect(calls.nodes).toHaveLength(2);
    expect(calls.saves).toHaveLength(1);
    expect(f.snapshot().nodes).toEqual(b);
    expect(f.store.getState().rev).toBe(2);
  });

  test('updateNodes takes a function of the current list; updateNodePositions with unchanged positions touches nothing', () => {
    const { refs, f, calls } = facade();
    f.replace([N('a', 'prompt', 10, 20), N('b', 'gen', 30, 40)], [], [], { persist: false });
    f.updateNodes((list) => list.map((n) => (n.id === 'a' ? { ...n, data: { text: 'x' } } : n)));
    expect(refs.nodes[0].data.text).toBe('x');
    const rev = f.store.getState().rev;
    const saves = calls.saves.length;
    const same = f.updateNodePositions({ a: { x: 10, y: 20 }, b: { x: 30, y: 40 } });
    expect(same.nodes).toEqual(refs.nodes);
    expect(f.store.getState().rev).toBe(rev);
    expect(calls.saves).toHaveLength(saves);
    const before = refs.nodes[1];
    f.updateNodePositions(new Map([['a', { x: 11, y: 20 }]]));
    expect(refs.nodes[0].x).toBe(11);
    expect(refs.nodes[1]).toBe(before);
    expect(calls.saves).toHaveLength(saves + 1);
  });

  test('mirrorRefs keeps a newer facade value over a render of older state', () => {
    const refs = S().createRefs();
    const old = [N('a', 'prompt', 0, 0)];
    S().mirrorRefs(refs, { nodes: old });
    const newer = [N('b', 'prompt', 0, 0)];
    refs.nodes = newer; // written by the facade, not rendered yet
    S().mirrorRefs(refs, { nodes: old });
    expect(refs.nodes).toBe(newer);
    expect(refs.nodeMap.has('b')).toBe(true);
    const third = [N('c', 'prompt', 0, 0)];
    S().mirrorRefs(refs, { nodes: third });
    expect(refs.nodes).toBe(third);
  });

  test('mirrorRefs keeps a transition\'s value when an urgent render of the committed state comes first', () => {
    const refs = S().createRefs();
    const loaded = [N('a', 'prompt', 0, 0)];
    S().mirrorRefs(refs, { nodes: loaded, workspaces: [] });
    S().markCommitted(refs, { nodes: loaded, workspaces: [] });
    // a drag's commit: the facade writes refs, the render of it is a transition
    const dragged = [{ ...loaded[0], x: 60 }];
    refs.nodes = dragged;
    S().mirrorRefs(refs, { nodes: dragged, workspaces: [] });
    // a press renders urgently from the committed state before the transition commits
    S().mirrorRefs(refs, { nodes: loaded, workspaces: [] });
    expect(refs.nodes).toBe(dragged);
    expect(refs.nodeMap.get('a').x).toBe(60);
    // the transition renders again and commits; a later state is taken as before
    S().mirrorRefs(refs, { nodes: dragged, workspaces: [] });
    S().markCommitted(refs, { nodes: dragged, workspaces: [] });
    expect(refs.nodes).toBe(dragged);
    const typed = [{ ...dragged[0], data: { text: 'x' } }];
    S().mirrorRefs(refs, { nodes: typed, workspaces: [] });
    expect(refs.nodes).toBe(typed);
    // a value set outside the facade reaches refs through the render
    const other = [N('b', 'prompt', 0, 0)];
    S().mirrorRefs(refs, { nodes: typed, workspaces: other });
    expect(refs.workspaces).toBe(other);
  });
});

describe('data for the cards', () => {
  test('nodeDerived groups busy and progress by node and hands them to edge targets', () => {
    const busy = { 'g::all': true, 'g::t1': true, 'x::llm': false, o: true };
    const progress = { 'g::all': { done: 1, total: 2 } };
    const edges = [{ id: 'e1', from: 'g', to: 'out' }, { id: 'e2', from: 'o', to: 'out' }, { id: 'e3', from: 'p', to: 'g' }];
    const d = S().nodeDerived(busy, progress, edges);
    expect(d.busyById).toEqual({ g: { 'g::all': true, 'g::t1': true }, o: { o: true } });
    expect(d.progById).toEqual({ g: { 'g::all': { done: 1, total: 2 } } });
    expect(d.srcBusyById).toEqual({ out: { 'g::all': true, 'g::t1': true, o: true } });
    expect(d.srcProgById).toEqual({ out: { 'g::all': { done: 1, total: 2 } } });
    expect(d.srcBusyById.g).toBeUndefined();
  });

  test('batchSourcesMap: text sources of each batch node in canvas order, without repeats', () => {
    const nodes = [N('b', 'batch', 300, 0), N('p2', 'prompt', 0, 100, { text: 'two' }), N('p1', 'prompt', 0, 0, { text: 'one' }), N('r', 'ref', 0, 50), N('e', 'prompt', 0, 200, { text: '' })];
    const edges = [{ id: '1', from: 'p2', to: 'b' }, { id: '2', from: 'p1', to: 'b' }, { id: '3', from: 'p1', to: 'b' }, { id: '4', from: 'r', to: 'b' }, { id: '5', from: 'e', to: 'b' }];
    expect(S().batchSourcesMap(nodes, edges).b.map((n) => n.id)).toEqual(['p1', 'p2']);
  });

  test('batchSourcesKeeper: the same map after moving or resizing nodes that feed no batch node, a new one otherwise', () => {
    const nodes = [N('b', 'batch', 300, 0), N('p1', 'prompt', 0, 0, { text: 'one' }), N('p2', 'prompt', 0, 100, { text: 'two' }), N('o', 'prompt', 600, 0, { text: 'x' }), N('t', 'textout', 900, 0)];
    const edges = [{ id: '1', from: 'p1', to: 'b' }, { id: '2', from: 'p2', to: 'b' }, { id: '3', from: 'b', to: 't', batchSrcId: 'p1' }];
    const keep = S().batchSourcesKeeper();
    const first = keep(nodes, edges);
    expect(first.b.map((n) => n.id)).toEqual(['p1', 'p2']);
    const put = (list, id, patch) => list.map((n) => (n.id === id ? { ...n, ...patch } : n));
    // a batch node, a node it feeds and an unwired node moved, one resized: the same map
    let now = put(put(put(nodes, 'b', { x: 50 }), 't', { y: 400 }), 'o', { x: 0, y: -50, w: 400 });
    expect(keep(now, edges)).toBe(first);
    // a source moved above the other: the order follows
    now = put(now, 'p2', { y: -100 });
    const moved = keep(now, edges);
    expect(moved.b.map((n) => n.id)).toEqual(['p2', 'p1']);
    expect(moved.b[0]).toBe(now.find((n) => n.id === 'p2'));
    // a source's text, or the edges, changed: worked out again
    const emptied = put(now, 'p1', { data: { text: '' } });
    expect(keep(emptied, edges).b.map((n) => n.id)).toEqual(['p2']);
    expect(keep(emptied, edges.slice(1)).b.map((n) => n.id)).toEqual(['p2']);
    expect(keep(emptied, [...edges.slice(1), { id: '4', from: 'o', to: 'b' }]).b.map((n) => n.id)).toEqual(['p2', 'o']);
  });

  test('a measured height is kept only when it moved by 2 px or more', () => {
    const refs = S().createRefs();
    expect(S().measureSink(refs, 'a', 100)).toBe(true);
    expect(S().measureSink(refs, 'a', 101.5)).toBe(false);
    expect(S().measureSink(refs, 'a', 102)).toBe(true);
    expect(refs.measuredH.a).toBe(102);
  });
});

describe('start values', () => {
  test.each([
    [{ x: 5, y: 6, scale: 2 }, { x: 5, y: 6, scale: 2 }],
    [{ x: 5, y: 6, scale: 5 }, { x: 40, y: 30, scale: 1 }],
    [{ x: 5, y: 6, scale: 0 }, { x: 40, y: 30, scale: 1 }],
    [{ x: '5', y: 6, scale: 1 }, { x: 40, y: 30, scale: 1 }],
    [null, { x: 40, y: 30, scale: 1 }],
  ])('stored viewport %j opens at %j', (stored, want) => {
    expect(S().initialViewport((k, d) => (k === 'qlm_viewport' ? stored : d))).toEqual(want);
  });

  test.each([
    ['', 'history'], ['prompts', 'prompts'], [null, 'history'],
  ])('drawer tab %j → %s; unreadable store → prompts', (raw, want) => {
    expect(S().initialDrawerTab((k, d) => (raw === null ? d : raw))).toBe(want);
    expect(S().initialDrawerTab(() => { throw new Error('x'); })).toBe('prompts');
  });

  test('shell view, drawer, insert size and layout key', () => {
    expect(S().initialShellView(() => 'canvas')).toBe('canvas');
    expect(S().initialShellView(() => 'x')).toBe('home');
    expect(S().initialDrawerOpen(() => '0')).toBe(false);
    expect(S().initialDrawerOpen((k, d) => d)).toBe(true);
    expect(S().insertSizeKey(() => '3k')).toBe('1k');
    expect(S().insertSizeKey(() => 'orig')).toBe('orig');
    expect(S().layoutLockedKey('')).toBe('qlm_layout_locked_default');
  });
});

describe('the view store', () => {
  // each step: what is set, whether the listener hears it, the view after
  test('a new view is the view at once (refs too) and is heard; the same object, a non-view or a listener gone is not', () => {
    const refs = {};
    const start = { x: 40, y: 30, scale: 1 };
    const st = S().createViewportStore(refs, start);
    expect(refs.viewport).toBe(start);
    const heard = [];
    const off = st.subscribe((v) => heard.push(v));
    const panned = { x: 100, y: 30, scale: 1 };
    const steps = [
      [panned, [panned], panned],
      [panned, [], panned],
      [null, [], panned],
      [(v) => ({ ...v, scale: 0.5 }), [{ x: 100, y: 30, scale: 0.5 }], { x: 100, y: 30, scale: 0.5 }],
      [(v) => v, [], { x: 100, y: 30, scale: 0.5 }],
    ];
    for (const [next, want, after] of steps) {
      heard.length = 0;
      st.set(next);
      expect(heard).toEqual(want);
      expect(st.get()).toEqual(after);
      expect(refs.viewport).toBe(st.get());
      expect(st.scale()).toBe(after.scale);
    }
    off();
    st.set({ x: 0, y: 0, scale: 1 });
    expect(heard).toEqual([]);
    expect(refs.viewport).toEqual({ x: 0, y: 0, scale: 1 });
  });
});

describe('small operations', () => {
  test('toggleEnabled: a mix is switched off (runs of each cancelled), all off are switched on; nothing selected is refused', () => {
    const { refs, f, calls } = facade();
    f.replace([N('a', 'prompt', 0, 0, { enabled: true }), N('b', 'gen', 0, 0, { enabled: false }), N('c', 'prompt', 0, 0)], [], [], { persist: false });
    const toasts = [];
    const cancelRunsFor = vi.fn();
    const deps = { refs, sel: () => ['a', 'b', 'gone'], CanvasStore: f, cancelRunsFor, showToast: (t, type) => toasts.push([t, type]) };
    expect(S().toggleEnabled(deps)).toBe(2);
    expect(refs.nodes.map((n) => n.data.enabled)).toEqual([false, false, undefined]);
    expect(cancelRunsFor.mock.calls.map((c) => c[0])).toEqual(['a', 'b']);
    expect(toasts.pop()).toEqual(['已停用 2 个节点（不参与执行）', 'ok']);
    expect(calls.saves.length).toBe(1);
    expect(S().toggleEnabled(deps, ['a', 'b'])).toBe(2);
    expect(refs.nodes.map((n) => n.data.enabled)).toEqual([true, true, undefined]);
    expect(toasts.pop()).toEqual(['已启用 2 个节点（参与执行）', 'ok']);
    expect(S().toggleEnabled({ ...deps, sel: () => [] })).toBe(0);
    expect(toasts.pop()).toEqual(['请先选择节点，再按 M 启用/停用', 'err']);
  });

  test('run locks: a task conflicts with the node\'s "all" run and itself; other tasks run side by side', () => {
    const refs = S().createRefs();
    refs.runningRuns.add('g::t1');
    expect(S().runLockConflicts(refs, 'g', 't1')).toBe(true);
    expect(S().runLockConflicts(refs, 'g', 't2')).toBe(false);
    expect(S().runLockConflicts(refs, 'g')).toBe(true);
    refs.runningRuns.clear();
    refs.runningRuns.add('g::llm');
    expect(S().runLockConflicts(refs, 'g')).toBe(false);
  });

  test('persistRuns writes the live runs and removes the key when none is left', () => {
    const refs = S().createRefs();
    const kv = new Map();
    const store = { set: (k, v) => kv.set(k, JSON.parse(JSON.stringify(v))), remove: (k) => kv.delete(k) };
    refs.genRuns.set('g::all', { runId: 'r', nodeId: 'g', total: 1, done: 0, failed: 0, status: 'running', retryCount: -3, jobs: [{ promptId: 'p', variantIndex: 0, state: 'queued' }] });
    S().persistRuns(refs, store);
    expect(kv.get('qlm_web_running').runs[0]).toMatchObject({ runId: 'r', retryCount: 0, runtimeState: 'running', jobs: [{ promptId: 'p', state: 'queued', retryCount: 0 }] });
    refs.genRuns.clear();
    S().persistRuns(refs, store);
    expect(kv.has('qlm_web_running')).toBe(false);
  });

  test('store hooks: undo snapshots of the board on screen and of every open session, the sessions\' own nodes, their ids; the sync-loop pause is kept', () => {
    const refs = S().createRefs();
    const hooks = S().storeHooks(refs, () => {});
    expect(hooks.board.historyValues()).toEqual([]);
    expect(hooks.board.sessionIds()).toEqual([]);
    const snapA = { nodes: [N('a', 'ref', 0, 0)] };
    const snapB = { nodes: [N('b', 'ref', 0, 0)] };
    refs.history = { stack: [snapA], idx: 0 };
    const sessB = { wsId: 'w2', nodes: [N('b2', 'ref', 0, 0)], history: { stack: [snapB], idx: 0 } };
    const map = new Map([['w1', { wsId: 'w1', nodes: [], history: refs.history }], ['w2', sessB]]);
    // the sessions store's own shape (ids, get), and a plain map of sessions
    for (const store of [{ ids: () => [...map.keys()], get: (id) => map.get(id), has: (id) => map.has(id) }, map]) {
      refs.sessionsStore = store;
      expect(hooks.board.sessionIds()).toEqual(['w1', 'w2']);
      const held = hooks.board.historyValues();
      expect(held).toContain(snapA);
      expect(held).toContain(snapB);
      expect(held).toContainEqual({ nodes: sessB.nodes });
    }
    hooks.board.pauseSync();
    expect(refs.syncLoopPaused).toBe(true);
  });

  test('the first original of an image is kept over two replacements', () => {
    const one = S().originalKeepingPatch({ data: 'data:image/png;base64,AAA', url: '' }, 'data:image/png;base64,BBB');
    expect(one).toEqual({ data: 'data:image/png;base64,BBB', url: '', orig: 'data:image/png;base64,AAA' });
    const two = S().originalKeepingPatch({ ...one }, 'data:image/png;base64,CCC');
    expect(two.orig).toBe('data:image/png;base64,AAA');
    expect(S().originalKeepingPatch({ url: 'https://x/a.png' }, 'data:x').orig).toBe('https://x/a.png');
    expect(S().originalKeepingPatch({}, 'data:x')).toEqual({ data: 'data:x', url: '' });
  });

  test('board pushes: combined text written, output nodes widened to 420, nothing else touched', () => {
    const TP = globalThis.QLMTextPush.create();
    const nodes = [
      N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'prompt', 0, 100, { text: 'B' }),
      N('c', 'combine', 200, 0, { extra: 'C', extraPos: 'before' }), N('t', 'textout', 400, 0, { text: '' }),
      N('o', 'out', 0, 300, {}, { w: 300 }), N('o2', 'out', 0, 600, {}, { w: 500 }),
    ];
    const edges = [{ id: '1', from: 'a', to: 'c' }, { id: '2', from: 'b', to: 'c' }, { id: '3', from: 'c', to: 't' }];
    const r = S().applyBoardPushes(nodes, edges, TP);
    expect(r.changed).toBe(true);
    const byId = Object.fromEntries(r.nodes.map((n) => [n.id, n]));
    expect(byId.c.data.combined).toBe('C, A, B');
    expect(byId.t.data.text).toBe('C, A, B');
    expect(byId.o.w).toBe(420);
    expect(byId.o2).toBe(nodes[5]);
    expect(byId.a).toBe(nodes[0]);
    expect(S().applyBoardPushes(r.nodes, edges, TP).changed).toBe(false);
  });

  test('typing counts in text areas and text-like inputs only', () => {
    const el = (tagName, type) => ({ tagName, type });
    expect([el('TEXTAREA'), el('INPUT', 'text'), el('INPUT', 'search'), el('INPUT', 'checkbox'), el('INPUT', 'range'), el('DIV')].map(S().isTextLikeInput))
      .toEqual([true, true, true, false, false, false]);
  });
});
