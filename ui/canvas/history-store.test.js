import { describe, test, expect, afterEach, vi } from 'vitest';
import '../nodes/node-types.js';
import './canvas-store.js';
import './canvas-history.js';
import './history-store.js';
import './canvas-ops.js';

const H = globalThis.QLMHistoryStore;
const { historySnapshotBytes, historySnapHasBigImage } = globalThis.QLMCanvasHistory;
const Ops = globalThis.QLMCanvasOps;

// A small stand-in for the main screen: a canvas store, one board's history
// record, snapshots of the live graph, and a guarded restore.
function harness(initial) {
  // Edge removals below are deliberate; keep their diagnostic lines quiet.
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  const store = globalThis.QLMCanvasStore.create({ initialState: initial });
  const ctx = { boardId: 'b1' };
  const record = { stack: [], idx: -1 };
  const copyGraph = (g) => ({
    nodes: g.nodes.map((n) => ({ ...n, data: { ...n.data } })),
    edges: g.edges.map((e) => ({ ...e })),
    groups: g.groups.map((gr) => ({ ...gr, memberIds: gr.memberIds.slice() })),
  });
  const history = H.create({
    snapshot: () => ({ boardId: ctx.boardId, ...copyGraph(store.getState()) }),
    restore: H.guardedRestore({
      boardId: () => ctx.boardId,
      version: 'v-test',
      apply: (snap) => { store.replace(copyGraph(snap)); },
    }),
    bytesOf: historySnapshotBytes,
    getStack: () => record.stack,
    otherStacks: () => [],
  });
  history.setActive(record);
  history.baseline();
  const commit = (patch) => { store.patch(patch); history.push(); };
  const sig = () => {
    const s = store.getState();
    return JSON.stringify([s.nodes.map((n) => [n.id, n.x, n.y]), s.edges.map((e) => e.from + '>' + e.to), s.groups.map((g) => g.memberIds.join('+'))]);
  };
  return { store, history, record, ctx, commit, sig };
}

const start = () => ({
  nodes: [
    { id: 'a', type: 'prompt', x: 0, y: 0, data: { text: 'hello' } },
    { id: 'b', type: 'prompt', x: 0, y: 300, data: { text: 'bye' } },
    { id: 'c', type: 'gen', x: 400, y: 0, data: {} },
  ],
  edges: [{ id: 'e1', from: 'b', to: 'c' }],
  groups: [],
});

afterEach(() => {
  delete globalThis.QLMCrashLog;
  vi.useRealTimers();
});

describe('undo and redo, one step per change', () => {
  test('moves, deletions, connections and grouping each undo and redo exactly once', () => {
    const h = harness(start());
    const states = [h.sig()];
    const moved = () => h.store.getState().nodes.map((n) => (n.id === 'a' ? { ...n, x: 100, y: 50 } : n));
    h.commit({ nodes: moved() });
    states.push(h.sig());
    const s = h.store.getState();
    h.commit(Ops.deleteNodesOf(s.nodes, s.edges, s.groups, ['b']));
    states.push(h.sig());
    h.commit({ edges: h.store.getState().edges.concat([{ id: 'e2', from: 'a', to: 'c' }]) });
    states.push(h.sig());
    h.commit({ groups: [{ id: 'g1', name: '分组 1', memberIds: ['a', 'c'] }] });
    states.push(h.sig());

    expect(h.record.stack).toHaveLength(5);
    expect(h.record.idx).toBe(4);
    for (let i = 3; i >= 0; i--) {
      expect(h.history.undo()).toBe(true);
      expect(h.sig()).toBe(states[i]);
    }
    expect(h.history.canUndo()).toBe(false);
    expect(h.history.undo()).toBe(false);
    for (let i = 1; i <= 4; i++) {
      expect(h.history.redo()).toBe(true);
      expect(h.sig()).toBe(states[i]);
    }
    expect(h.history.canRedo()).toBe(false);
    expect(h.history.redo()).toBe(false);
  });

  test('one change: one undo returns to the loaded graph, one redo brings the change back', () => {
    const h = harness(start());
    const loaded = h.sig();
    h.commit({ edges: [] });
    const changed = h.sig();
    expect(h.history.undo()).toBe(true);
    expect(h.sig()).toBe(loaded);
    expect(h.history.redo()).toBe(true);
    expect(h.sig()).toBe(changed);
  });

  test('a change after an undo drops the redo entries', () => {
    const h = harness(start());
    h.commit({ edges: [] });
    h.commit({ groups: [{ id: 'g', memberIds: ['a', 'b'] }] });
    h.history.undo();
    h.commit({ nodes: [] });
    expect(h.history.canRedo()).toBe(false);
    expect(h.record.stack).toHaveLength(3);
    expect(h.record.idx).toBe(2);
  });

  test('21 recorded changes keep the newest 20 entries with idx on the last', () => {
    const h = harness(start());
    for (let i = 1; i <= 21; i++) {
      h.commit({ nodes: h.store.getState().nodes.map((n) => (n.id === 'a' ? { ...n, x: i } : n)) });
    }
    expect(h.record.stack).toHaveLength(20);
    expect(h.record.idx).toBe(19);
    expect(h.record.stack[19].nodes[0].x).toBe(21);
    expect(h.record.stack[0].nodes[0].x).toBe(2);
    expect(h.history.snapshotVersion()).toBe(20 * 100000 + 20);
  });

  test('baseline is taken once; a record without a stack list is repaired', () => {
    const h = harness(start());
    expect(h.history.baseline()).toBe(false);
    const broken = { idx: 7 };
    h.history.setActive(broken);
    expect(broken).toEqual({ stack: [], idx: -1 });
    expect(h.history.canUndo()).toBe(false);
    expect(h.history.undo()).toBe(false);
  });

  test('subscribers hear pushes, undos and redos; a failing one is ignored', () => {
    const h = harness(start());
    const seen = vi.fn();
    h.history.subscribe(() => { throw new Error('x'); });
    h.history.subscribe(seen);
    h.commit({ edges: [] });
    h.history.undo();
    h.history.redo();
    expect(seen).toHaveBeenCalledTimes(3);
  });
});

describe('debounced bursts', () => {
  test('three edits 300 ms apart record one entry 800 ms after the last, undone in one step', () => {
    vi.useFakeTimers();
    const h = harness(start());
    const loaded = h.sig();
    for (let i = 1; i <= 3; i++) {
      h.store.patch({ nodes: h.store.getState().nodes.map((n) => (n.id === 'a' ? { ...n, x: i * 10 } : n)) });
      h.history.pushDebounced();
      vi.advanceTimersByTime(300);
    }
    expect(h.record.stack).toHaveLength(1);
    vi.advanceTimersByTime(499);
    expect(h.record.stack).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(h.record.stack).toHaveLength(2);
    const burst = h.sig();
    expect(h.history.undo()).toBe(true);
    expect(h.sig()).toBe(loaded);
    expect(h.history.redo()).toBe(true);
    expect(h.sig()).toBe(burst);
  });

  test('an undo while a burst is pending first records it, so the burst is what is undone', () => {
    vi.useFakeTimers();
    const h = harness(start());
    h.commit({ edges: [] });
    const afterFirst = h.sig();
    h.store.patch({ nodes: h.store.getState().nodes.map((n) => (n.id === 'a' ? { ...n, x: 999 } : n)) });
    h.history.pushDebounced();
    expect(h.history.canUndo()).toBe(true);
    expect(h.history.canRedo()).toBe(false);
    expect(h.history.undo()).toBe(true);
    expect(h.sig()).toBe(afterFirst);
    vi.advanceTimersByTime(2000);
    expect(h.record.stack).toHaveLength(3);
  });

  test('a change during a pending burst records the burst and the change as two steps', () => {
    vi.useFakeTimers();
    const h = harness(start());
    const loaded = h.sig();
    h.store.patch({ nodes: h.store.getState().nodes.map((n) => (n.id === 'a' ? { ...n, x: 5 } : n)) });
    h.history.pushDebounced();
    const burst = h.sig();
    h.commit({ edges: [] });
    vi.advanceTimersByTime(2000);
    expect(h.record.stack).toHaveLength(3);
    h.history.undo();
    expect(h.sig()).toBe(burst);
    h.history.undo();
    expect(h.sig()).toBe(loaded);
  });

  test('the burst entry holds the graph of its last edit, not a later uncommitted move', () => {
    vi.useFakeTimers();
    const h = harness(start());
    h.store.patch({ nodes: h.store.getState().nodes.map((n) => (n.id === 'a' ? { ...n, data: { text: 'typed' } } : n)) });
    h.history.pushDebounced();
    // A drag moves the live node objects without a commit.
    h.store.getState().nodes[0].x = 777;
    vi.advanceTimersByTime(800);
    expect(h.record.stack[1].nodes[0]).toMatchObject({ x: 0, data: { text: 'typed' } });
  });

  test('discardPending forgets the burst', () => {
    vi.useFakeTimers();
    const h = harness(start());
    h.history.pushDebounced();
    h.history.discardPending();
    vi.advanceTimersByTime(1000);
    expect(h.record.stack).toHaveLength(1);
  });

  test('leaving the board with a burst pending files the burst in that board\'s history', () => {
    vi.useFakeTimers();
    const h = harness(start());
    h.store.patch({ nodes: [] });
    h.history.pushDebounced();
    const other = { stack: [], idx: -1 };
    h.history.setActive(other);
    vi.advanceTimersByTime(1000);
    expect(other.stack).toHaveLength(0);
    expect(h.record.stack).toHaveLength(2);
    expect(h.record.stack[1].nodes).toEqual([]);
    expect(h.record.idx).toBe(1);
  });
});

describe('restore guard', () => {
  test('a snapshot of another board is refused, logged as restore-guard, and leaves canvas and history alone', () => {
    globalThis.QLMCrashLog = { record: vi.fn() };
    const h = harness(start());
    h.commit({ edges: [] });
    const before = h.sig();
    h.ctx.boardId = 'b2';
    expect(h.history.undo()).toBe(false);
    expect(h.sig()).toBe(before);
    expect(h.record.idx).toBe(1);
    expect(globalThis.QLMCrashLog.record).toHaveBeenCalledWith('restore-guard', expect.objectContaining({
      scope: 'history-restore',
      message: '拒绝跨画板恢复：快照 b1 ≠ 当前 b2',
      version: 'v-test',
    }));
  });

  test('without a crash log the refusal still holds', () => {
    const apply = vi.fn();
    const restore = H.guardedRestore({ boardId: 'x', apply });
    expect(restore({ boardId: 'y', nodes: [] })).toBe(false);
    expect(apply).not.toHaveBeenCalled();
    // A snapshot without a board id (older entries) is applied.
    expect(restore({ nodes: [] })).toBe(true);
    expect(apply).toHaveBeenCalledTimes(1);
  });
});

describe('global budget', () => {
  const MB5 = 5000000;
  const entries = (n, tag) => Array.from({ length: n }, (_, i) => ({ tag: tag + i, size: MB5 }));

  test.each([['most recent first', true], ['least recent first', false]])(
    'the least recently used board is trimmed first, the active one last (others listed %s)', (_n, mruFirst) => {
      const A = { stack: entries(6, 'A'), idx: 5 };
      const B = { stack: entries(6, 'B'), idx: 5 };
      const act = { stack: entries(6, 'C'), idx: 5 };
      const bytesOf = vi.fn((s) => s.size || 0);
      const h = H.create({
        snapshot: () => ({ size: MB5 }), restore: () => true, bytesOf,
        otherStacks: () => (mruFirst ? [B, A] : [A, B]),
      });
      h.setActive(A);
      h.setActive(B);
      h.setActive(act);
      h.evictGlobal();
      // 90 MB over a 60 MiB budget: A loses 3 (down to the floor), then B 3.
      expect(A.stack.map((s) => s.tag)).toEqual(['A3', 'A4', 'A5']);
      expect(A.idx).toBe(2);
      expect(B.stack).toHaveLength(3);
      expect(act.stack).toHaveLength(6);
      // Sizes are measured once per snapshot.
      const calls = bytesOf.mock.calls.length;
      h.evictGlobal();
      expect(bytesOf.mock.calls.length).toBe(calls);
    });

  test('the active board is trimmed when the others are at the floor, never below 3 nor past its current entry', () => {
    const A = { stack: entries(3, 'A'), idx: 2 };
    const act = { stack: entries(20, 'C'), idx: 19 };
    const h = H.create({ snapshot: () => ({ size: MB5 }), restore: () => true, bytesOf: (s) => s.size, otherStacks: () => [A] });
    h.setActive(act);
    h.evictGlobal();
    expect(A.stack).toHaveLength(3);
    expect(act.stack).toHaveLength(9);
    expect(act.idx).toBe(8);
    const undone = { stack: entries(20, 'U'), idx: 1 };
    h.setActive(undone);
    h.evictGlobal();
    expect(undone.stack[undone.idx].tag).toBe('U1');
  });

  test('a failing size counts as 0', () => {
    const h = H.create({ snapshot: () => ({}), restore: () => true, bytesOf: () => { throw new Error('x'); } });
    h.setActive({ stack: [], idx: -1 });
    h.baseline();
    h.push();
    expect(h.getActive().stack).toHaveLength(2);
    expect(h.activeBytes()).toBe(0);
  });
});

describe('typing and the image sweep', () => {
  const big = 'data:image/png;base64,' + 'A'.repeat(3001);

  test('snapshot size counts data texts; big inline images are found', () => {
    const snap = { nodes: [{ data: { text: 'abc', list: ['de', { f: 'g' }], n: 5 } }, { data: { data: big } }], edges: [{ id: 'long-edge-id' }] };
    expect(historySnapshotBytes(snap)).toBe(6 + big.length);
    expect(historySnapHasBigImage(snap)).toBe(true);
    expect(historySnapHasBigImage({ nodes: [{ data: { text: 'x'.repeat(5000) } }] })).toBe(false);
  });

  test("a snapshot's size and whether it holds a big image come from one walk over its nodes; measured again after the sweep rewrote it", () => {
    let reads = 0;
    const text = { get text() { reads += 1; return 'hello'; } };
    const pic = { data: big };
    const snap = { nodes: [{ data: text }, { data: pic }] };
    expect(historySnapshotBytes(snap)).toBe(5 + big.length);
    expect(historySnapHasBigImage(snap)).toBe(true);
    expect(reads).toBe(1);
    // the sweep writes into the snapshot, the store measures it again
    pic.data = { __blob: 'imgblob_1' };
    expect(historySnapshotBytes(snap)).toBe(5 + 'imgblob_1'.length);
    expect(historySnapHasBigImage(snap)).toBe(false);
    // one never measured is looked through
    expect(historySnapHasBigImage({ nodes: [{ data: { list: [{ data: big }] } }] })).toBe(true);
  });

  test('the sweep unhydrates snapshots with big images, one every 120 ms, not while typing', async () => {
    vi.useFakeTimers();
    let t = 0;
    const onSwept = vi.fn();
    const unhydrate = vi.fn(async (s) => { s.nodes[0].data.data = { __blob: 'imgblob_1' }; });
    const h = H.create({
      snapshot: () => ({ nodes: [{ data: { data: big } }] }), restore: () => true,
      bytesOf: historySnapshotBytes, hasBigImage: historySnapHasBigImage, unhydrate, onSwept, now: () => t,
    });
    h.setActive({ stack: [], idx: -1 });
    h.noteTyping();
    expect(h.isTyping()).toBe(true);
    h.baseline();
    h.push();
    expect(unhydrate).not.toHaveBeenCalled();
    t = 1600;
    expect(h.isTyping()).toBe(false);
    const bytesBefore = h.activeBytes();
    h.schedule();
    expect(h.sweepState().sweeping).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(unhydrate).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(120);
    expect(unhydrate).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(120);
    expect(h.sweepState()).toEqual({ sweeping: false, swept: 2 });
    expect(onSwept).toHaveBeenLastCalledWith(2);
    expect(h.activeBytes()).toBeLessThan(bytesBefore);
    h.clearTyping();
    expect(h.isTyping()).toBe(false);
  });
});
