// Saving, the undo history commands and the writes of runs into their board.
import { describe, test, expect, beforeEach, vi } from 'vitest';
import '../test-fakes/page-modules.js';

const S = () => globalThis.QLMMainState;
const L = () => globalThis.QLMVeloraLogic;
const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });
const tick = () => new Promise((r) => setTimeout(r, 0));

// A dependency record like the main screen's, over a service API whose board
// writes the test releases one by one.
function makeDeps({ api } = {}) {
  const refs = S().createRefs();
  const kv = new Map();
  const writes = [];
  const deps = {
    refs,
    activeWsIdRef: { current: 'w1' },
    wsRevRef: { current: 1 },
    lsSet: (k, v) => { kv.set(k, JSON.parse(JSON.stringify(v))); return true; },
    lsRemove: (k) => kv.delete(k),
    setWsRev: (r) => { deps.rev = r; },
    setSaveState: (s) => { deps.saveState = s; },
    getSaveState: () => deps.saveState,
    setNotice: (n) => { deps.notice = n; },
    setSaveRecovery: (r) => { deps.recovery = r; },
    setWorkspaces: (w) => { deps.workspacesSet = w; },
    bcNotify: () => {},
    wLog: () => {},
    api: api || ((name, payload) => new Promise((resolve) => { writes.push({ name, payload, resolve }); })),
  };
  deps.CanvasStore = S().createCanvasStoreFacade({ refs, app: deps });
  deps.saveDebounced = () => {};
  refs.historyWsId = 'w1';
  refs.workspaces = [{ id: 'w1', name: 'B1', nodes: [], edges: [], groups: [] }, { id: 'w2', name: 'B2', nodes: [N('x', 'prompt', 0, 0, { text: 'old' })], edges: [], groups: [] }];
  return { deps, refs, kv, writes };
}

describe('saveNow', () => {
  test('writes the whole list with the board on screen live, then marks saved and sets the revision', async () => {
    const { deps, refs, writes } = makeDeps();
    deps.CanvasStore.replace([N('a', 'prompt', 0, 0)], [], [], { persist: false });
    const p = L().saveNow(deps);
    expect(deps.saveState).toBe('saving');
    expect(writes).toHaveLength(1);
    const list = writes[0].payload.workspaces;
    expect(list.map((w) => w.id)).toEqual(['w1', 'w2']);
    expect(list[0]).toMatchObject({ id: 'w1', name: 'B1', nodes: refs.nodes });
    expect(writes[0].payload.activeId).toBe('w1');
    writes[0].resolve({ ok: true, rev: 7 });
    expect(await p).toBe(true);
    expect(deps.rev).toBe(7);
    expect(deps.wsRevRef.current).toBe(7);
    expect(deps.saveState).toBe('saved');
  });

  test('a request during a running save is parked and answers when its own content was written; one park per board, newest content wins', async () => {
    const { deps, writes } = makeDeps();
    const first = L().saveNow(deps, { nodes: [N('a', 'prompt', 0, 0)], edges: [], groups: [] });
    const second = L().saveNow(deps, { nodes: [N('b', 'prompt', 0, 0)], edges: [], groups: [] });
    const third = L().saveNow(deps, { nodes: [N('c', 'prompt', 0, 0)], edges: [], groups: [] });
    const other = L().saveNow(deps, { nodes: [N('x2', 'prompt', 0, 0)], edges: [], groups: [] }, 'w2');
    let secondDone = false;
    second.then(() => { secondDone = true; });
    expect(writes).toHaveLength(1);
    writes[0].resolve({ ok: true, rev: 2 });
    expect(await first).toBe(true);
    await tick();
    expect(secondDone).toBe(false);
    expect(writes).toHaveLength(2);
    expect(writes[1].payload.workspaces[0].nodes.map((n) => n.id)).toEqual(['c']);
    writes[1].resolve({ ok: false, error: '磁盘满' });
    expect(await second).toBe(false);
    expect(await third).toBe(false);
    await tick();
    expect(writes).toHaveLength(3);
    expect(writes[2].payload.activeId).toBe('w2');
    expect(writes[2].payload.workspaces.find((w) => w.id === 'w2').nodes.map((n) => n.id)).toEqual(['x2']);
    writes[2].resolve({ ok: true, rev: 4 });
    expect(await other).toBe(true);
    expect(deps.refs.savePending).toBe(false);
  });

  test('a failed write keeps a recovery record (stored, shown) and a notice; a plain success clears it', async () => {
    const { deps, kv, writes } = makeDeps();
    deps.CanvasStore.replace([N('a', 'prompt', 0, 0)], [], [], { persist: false });
    const p = L().saveNow(deps);
    writes[0].resolve({ ok: false, error: '浏览器本地存储空间不足，画布未能保存。' });
    expect(await p).toBe(false);
    expect(deps.saveState).toBe('error');
    expect(deps.notice).toEqual({ type: 'err', text: '浏览器本地存储空间不足，画布未能保存。' });
    const rec = kv.get('qlm_web_save_recovery');
    expect(rec).toMatchObject({ wsId: 'w1', error: { message: '浏览器本地存储空间不足，画布未能保存。', category: 'storage' } });
    expect(rec.snapshot.nodes.map((n) => n.id)).toEqual(['a']);
    expect(deps.recovery).toBe(deps.refs.saveRecovery);
    const retry = L().retrySaveRecovery(deps);
    writes[1].resolve({ ok: true, rev: 2 });
    expect(await retry).toBe(true);
    expect(kv.has('qlm_web_save_recovery')).toBe(false);
    expect(deps.recovery).toBe(null);
  });

  // A write the store holds but the data directory refused: "保存失败" until
  // a save is on disk (never back to nothing after a few seconds, never
  // "保存成功"), the board's unsaved mark stays, and the page's list and
  // revision follow what the store holds.
  test('a write the data directory refused stays failed until a save reaches the disk', async () => {
    vi.useFakeTimers();
    try {
      const { deps, kv, writes, refs } = makeDeps();
      deps.CanvasStore.replace([N('a', 'prompt', 0, 0, { text: 'edited' })], [], [], { persist: false });
      globalThis.QLMBoardSync.markDirty(refs, 'w1');
      const p = L().saveNow(deps);
      const refused = '保存到资料目录失败，稍后自动重试：EROFS: read-only file system';
      writes[0].resolve({ ok: false, pending: true, rev: 5, error: refused });
      expect(await p).toBe(false);
      expect(deps.saveState).toBe('error');
      expect(deps.notice).toEqual({ type: 'err', text: refused });
      expect(kv.get('qlm_web_save_recovery').error.message).toBe(refused);
      expect(deps.rev).toBe(5);
      expect(refs.workspaces.find((w) => w.id === 'w1').nodes.map((n) => n.data.text)).toEqual(['edited']);
      await vi.advanceTimersByTimeAsync(60000);
      expect(deps.saveState).toBe('error');
      expect(globalThis.QLMBoardSync.isDirty(refs, 'w1')).toBe(true);
      // the directory takes writes again: the next save is on disk
      const again = L().saveNow(deps);
      writes[1].resolve({ ok: true, rev: 6 });
      expect(await again).toBe(true);
      expect(deps.saveState).toBe('saved');
      expect(kv.has('qlm_web_save_recovery')).toBe(false);
      expect(globalThis.QLMBoardSync.isDirty(refs, 'w1')).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  test.each([
    ['names another board', 'w2', 'w2'],
    ['names no board', '', 'w1'],
  ])('"重试保存" with a record that %s writes its snapshot into that board', async (_, wsId, target) => {
    const { deps, writes } = makeDeps();
    deps.CanvasStore.replace([N('live', 'prompt', 0, 0)], [], [], { persist: false });
    const snap = { nodes: [N('kept', 'prompt', 0, 0, { text: 'from the record' })], edges: [], groups: [] };
    L().rememberSaveRecovery(deps, snap, new Error('full'), wsId || undefined);
    if (!wsId) deps.refs.saveRecovery.wsId = '';
    const retry = L().retrySaveRecovery(deps);
    const boards = writes[0].payload.workspaces;
    expect(boards.find((w) => w.id === target).nodes.map((n) => n.id)).toEqual(['kept']);
    if (target !== 'w1') expect(boards.find((w) => w.id === 'w1').nodes.map((n) => n.id)).toEqual(['live']);
    writes[0].resolve({ ok: true, rev: 2 });
    expect(await retry).toBe(true);
  });

  test('a warning answer counts as written, shows the warning and keeps an existing record', async () => {
    const { deps, kv, writes } = makeDeps();
    L().rememberSaveRecovery(deps, { nodes: [], edges: [], groups: [] }, new Error('x'), 'w1');
    const p = L().saveNow(deps);
    writes[0].resolve({ ok: true, rev: 3, warn: '部分图片写入本地存储失败（空间或隐私模式），已保留画布结构' });
    expect(await p).toBe(true);
    expect(deps.saveState).toBe('saved');
    expect(deps.notice.type).toBe('err');
    expect(kv.has('qlm_web_save_recovery')).toBe(true);
  });
});

describe('debounced save', () => {
  test('is bound to the board active when it was scheduled: after a switch it writes that board\'s own content under its id', async () => {
    vi.useFakeTimers();
    try {
      const { deps, refs, writes } = makeDeps();
      deps.CanvasStore.replace([N('a', 'prompt', 0, 0, { text: 'board one' })], [], [], { persist: false });
      L().saveDebounced(deps);
      expect(refs.savePending).toBe(true);
      // the user switches to w2 before the pause ends; w1 is stashed in the list
      refs.workspaces = refs.workspaces.map((w) => (w.id === 'w1' ? { ...w, nodes: refs.nodes } : w));
      deps.activeWsIdRef.current = 'w2';
      refs.historyWsId = 'w2';
      deps.CanvasStore.replace([N('x', 'prompt', 0, 0, { text: 'board two live' })], [], [], { persist: false });
      await vi.advanceTimersByTimeAsync(1500);
      expect(writes).toHaveLength(1);
      const p = writes[0].payload;
      expect(p.activeId).toBe('w1');
      expect(p.workspaces.find((w) => w.id === 'w1').nodes.map((n) => n.data.text)).toEqual(['board one']);
      expect(p.workspaces.find((w) => w.id === 'w2').nodes.map((n) => n.data.text)).toEqual(['board two live']);
      writes[0].resolve({ ok: true, rev: 2 });
    } finally { vi.useRealTimers(); }
  });

  test('marks the board as holding unsaved edits until a save of it succeeds', async () => {
    const { deps, refs, writes } = makeDeps();
    const B = globalThis.QLMBoardSync;
    L().saveDebounced(deps);
    expect(B.isDirty(refs, 'w1')).toBe(true);
    // as the pause ending would: the timer and the flag go, the save runs
    clearTimeout(refs.saveTimer);
    refs.saveTimer = null;
    refs.savePending = false;
    const p = L().saveNow(deps);
    writes[0].resolve({ ok: true, rev: 2 });
    await p;
    expect(B.isDirty(refs, 'w1')).toBe(false);
  });
});

// In the desktop the edited board's content is written soon after each
// change, ahead of the save that waits for the user's pause.
describe('the quick write of the edited board (desktop)', () => {
  // The file store on (its writes are the board store's business here); the
  // board store's one-board write recorded.
  function desktop() {
    const had = globalThis.QLMStorageFile;
    globalThis.QLMStorageFile = { enabled: () => true, putBoard: () => '' };
    const B = globalThis.QLMBoardStore;
    const stored = [];
    const spy = vi.spyOn(B, 'writeBoardContent').mockImplementation((b) => { stored.push({ at: Date.now(), board: b }); return { ok: true }; });
    return { stored, restore: () => { spy.mockRestore(); globalThis.QLMStorageFile = had; } };
  }

  test.each([
    ['one edit', [0], 300],
    ['edits every 200 ms: written 1 s after the first, not put off', [0, 200, 400, 600, 800], 1000],
  ])('%s', async (_n, editAt, writtenAt) => {
    vi.useFakeTimers({ now: 0 });
    const d = desktop();
    try {
      const { deps } = makeDeps();
      let t = 0;
      for (const at of editAt) {
        await vi.advanceTimersByTimeAsync(at - t);
        t = at;
        deps.CanvasStore.replace([N('a', 'prompt', 0, 0, { text: 'edit ' + at })], [], [], { persist: false });
        L().saveDebounced(deps);
      }
      await vi.advanceTimersByTimeAsync(writtenAt - t - 1);
      expect(d.stored).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(d.stored).toHaveLength(1);
      // the board as it is when the write's turn comes, under its own id
      expect(d.stored[0].board).toMatchObject({ id: 'w1', name: 'B1' });
      expect(d.stored[0].board.nodes.map((n) => n.data.text)).toEqual(['edit ' + editAt.filter((x) => x <= writtenAt).pop()]);
    } finally { d.restore(); vi.useRealTimers(); }
  });

  test('an edit of another board first writes the board whose edits were waiting', async () => {
    vi.useFakeTimers({ now: 0 });
    const d = desktop();
    try {
      const { deps, refs } = makeDeps();
      deps.CanvasStore.replace([N('a', 'prompt', 0, 0, { text: 'w1 edit' })], [], [], { persist: false });
      L().saveDebounced(deps);
      await vi.advanceTimersByTimeAsync(100);
      // the user switches to w2 and edits it at once; w1 lives in the list
      refs.workspaces = refs.workspaces.map((w) => (w.id === 'w1' ? { ...w, nodes: refs.nodes } : w));
      deps.activeWsIdRef.current = 'w2';
      refs.historyWsId = 'w2';
      deps.CanvasStore.replace([N('x', 'prompt', 0, 0, { text: 'w2 edit' })], [], [], { persist: false });
      L().saveDebounced(deps);
      await vi.advanceTimersByTimeAsync(0);
      expect(d.stored.map((x) => [x.at, x.board.id, x.board.nodes[0].data.text])).toEqual([[100, 'w1', 'w1 edit']]);
      await vi.advanceTimersByTimeAsync(300);
      expect(d.stored.map((x) => [x.at, x.board.id, x.board.nodes[0].data.text])).toEqual([[100, 'w1', 'w1 edit'], [400, 'w2', 'w2 edit']]);
    } finally { d.restore(); vi.useRealTimers(); }
  });

  test('the browser edition writes nothing ahead of the save', async () => {
    vi.useFakeTimers();
    const B = globalThis.QLMBoardStore;
    const spy = vi.spyOn(B, 'writeBoardContent');
    try {
      const { deps } = makeDeps();
      L().saveDebounced(deps);
      await vi.advanceTimersByTimeAsync(1400);
      expect(spy).not.toHaveBeenCalled();
    } finally { spy.mockRestore(); vi.useRealTimers(); }
  });

  test('a save parked while another runs writes the board on screen as it is when it runs, not the older parked copy', async () => {
    const d = desktop();
    try {
      const { deps, writes } = makeDeps();
      deps.CanvasStore.replace([N('a', 'prompt', 0, 0, { text: 'first' })], [], [], { persist: false });
      const first = L().saveNow(deps);
      deps.CanvasStore.replace([N('a', 'prompt', 0, 0, { text: 'parked' })], [], [], { persist: false });
      const parked = L().saveNow(deps);
      // edited again while the first save runs (its quick write stored it)
      deps.CanvasStore.replace([N('a', 'prompt', 0, 0, { text: 'newest' })], [], [], { persist: false });
      writes[0].resolve({ ok: true, rev: 2 });
      await first;
      await tick();
      expect(writes[1].payload.workspaces[0].nodes.map((n) => n.data.text)).toEqual(['newest']);
      writes[1].resolve({ ok: true, rev: 3 });
      expect(await parked).toBe(true);
    } finally { d.restore(); }
  });
});

describe('background save of a board not on screen', () => {
  test('writes that board and keeps the board on screen with its live content (never an older listed copy)', async () => {
    const { deps, refs, writes } = makeDeps();
    deps.CanvasStore.replace([N('live', 'prompt', 0, 0)], [], [], { persist: false });
    const p = L().saveWorkspaceSnapshot(deps, 'w2', { nodes: [N('x', 'prompt', 0, 0, { text: 'new' })] });
    const list = writes[0].payload.workspaces;
    expect(list.find((w) => w.id === 'w1').nodes).toBe(refs.nodes);
    expect(list.find((w) => w.id === 'w2').nodes[0].data.text).toBe('new');
    expect(writes[0].payload.activeId).toBe('w1');
    writes[0].resolve({ ok: true, rev: 9 });
    expect(await p).toEqual({ ok: true, rev: 9 });
    expect(deps.rev).toBe(9);
  });
});

describe('writes of runs', () => {
  test('a board with an open session: runs read and write the session, the list follows, and a save of another board writes the session\'s nodes', async () => {
    const { deps, refs, writes } = makeDeps();
    const session = { wsId: 'w2', nodes: [N('x', 'prompt', 0, 0, { text: 'edited in session' }), N('g', 'gen', 0, 0, { result: [] })], edges: [], groups: [], dirty: false };
    refs.sessionsStore = { has: (id) => id === 'w2', get: () => session };
    expect(L().runWorkspaceNodes(deps, 'w2')).toBe(session.nodes);
    const entry = { promptId: 'x', vi: 0, at: 1, items: [{ ok: true, url: 'https://r/1.png' }] };
    L().updateRunNodes(deps, 'w2', (n) => (n.id === 'g' ? { ...n, data: { ...n.data, result: [entry] } } : n));
    expect(session.nodes.find((n) => n.id === 'g').data.result).toEqual([entry]);
    expect(session.nodes.find((n) => n.id === 'x').data.text).toBe('edited in session');
    expect(session.dirty).toBe(true);
    expect(refs.workspaces.find((w) => w.id === 'w2').nodes).toBe(session.nodes);
    // a save of the board on screen carries the session's content for w2
    const p = L().saveNow(deps);
    const w2 = writes[0].payload.workspaces.find((w) => w.id === 'w2');
    expect(w2.nodes.find((n) => n.id === 'x').data.text).toBe('edited in session');
    expect(w2.nodes.find((n) => n.id === 'g').data.result).toHaveLength(1);
    writes[0].resolve({ ok: true, rev: 2 });
    await p;
  });

  test('commitRunNodes lays the given data over the current node; the board on screen is replaced and saved after the pause', () => {
    const { deps, refs } = makeDeps();
    const saves = [];
    deps.saveDebounced = (...a) => { saves.push(a); };
    deps.CanvasStore.replace([N('g', 'gen', 5, 6, { model: 'm', result: [] })], [], [], { persist: false });
    const moved = { ...refs.nodes[0], x: 99 };
    refs.nodes = [moved];
    const out = L().commitRunNodes(deps, 'w1', [N('g', 'gen', 0, 0, { result: ['e'] })]);
    expect(out[0]).toMatchObject({ x: 99, data: { model: 'm', result: ['e'] } });
    expect(refs.nodes).toBe(out);
    // one debounced save of the live board (no copy of the graph handed over)
    expect(saves).toEqual([[]]);
  });
});

describe('history commands', () => {
  test('push after each commit: undo and redo step between the states; a snapshot of another board is refused', () => {
    const { deps, refs } = makeDeps();
    deps.setSel = () => {};
    deps.setSelEdge = () => {};
    Object.assign(deps, L().createHistoryCommands(deps));
    deps.CanvasStore.replace([N('a', 'prompt', 0, 0, { text: 'one' })], [], [], { persist: false });
    deps.baseline();
    deps.CanvasStore.replace([N('a', 'prompt', 0, 0, { text: 'two' })]);
    deps.pushHistory();
    expect(refs.history.idx).toBe(1);
    expect(deps.undo()).toBe(true);
    expect(refs.nodes[0].data.text).toBe('one');
    expect(deps.redo()).toBe(true);
    expect(refs.nodes[0].data.text).toBe('two');
    refs.history.stack[0].boardId = 'other';
    expect(deps.undo()).toBe(false);
    expect(refs.nodes[0].data.text).toBe('two');
    expect(globalThis.QLMCrashLog.entries().some((e) => e.kind === 'restore-guard' && e.message === '拒绝跨画板恢复：快照 other ≠ 当前 w1')).toBe(true);
  });

  test("undo and redo never take a run's results back: a result that landed after a step stays; a node taken off and brought back keeps its results", () => {
    const { deps, refs } = makeDeps();
    deps.setSel = () => {};
    deps.setSelEdge = () => {};
    Object.assign(deps, L().createHistoryCommands(deps));
    const entry = (id, at) => ({ promptId: id, vi: 0, label: id, at, items: [{ ok: true, url: 'https://x/' + id + '.png' }] });
    const results = (id) => (refs.nodes.find((n) => n.id === id) || { data: {} }).data.result;
    deps.CanvasStore.replace([N('g', 'gen', 0, 0, { result: [entry('old', 1)] })], [], [], { persist: false });
    deps.baseline();
    // a user step (a second gen node), then a run's result lands on it without a step of its own
    deps.CanvasStore.replace(refs.nodes.concat([N('h', 'gen', 500, 0, { result: null })]));
    deps.pushHistory();
    deps.CanvasStore.replace(refs.nodes.map((n) => (n.id === 'g' ? { ...n, data: { ...n.data, result: [entry('old', 1), entry('new', 2)] } } : n)));
    deps.CanvasStore.replace(refs.nodes.map((n) => (n.id === 'h' ? { ...n, data: { ...n.data, result: [entry('h1', 3)] } } : n)));
    expect(deps.undo()).toBe(true);
    // the step is undone (h is gone), g keeps the result that came after it
    expect(refs.nodes.map((n) => n.id)).toEqual(['g']);
    expect(results('g').map((e) => e.promptId)).toEqual(['old', 'new']);
    expect(deps.redo()).toBe(true);
    expect(refs.nodes.map((n) => n.id)).toEqual(['g', 'h']);
    expect(results('h').map((e) => e.promptId)).toEqual(['h1']);
    expect(results('g').map((e) => e.promptId)).toEqual(['old', 'new']);
  });
});

describe('node images', () => {
  let deps; let refs; let stored;
  beforeEach(() => {
    ({ deps, refs } = makeDeps({
      api: async (name, payload) => {
        if (name !== 'workspaces' || !payload) return null;
        await new Promise((r) => setTimeout(r, 5));
        stored = JSON.parse(JSON.stringify(payload));
        return { ok: true, rev: 2 };
      },
    }));
    stored = null;
    deps.CanvasStore.replace([N('r', 'ref', 0, 0, { data: 'data:image/png;base64,AAAA', url: '' })], [], [], { persist: false });
    globalThis.QLMBoardStore.inject({ appKeyStore: { get: (k, d) => (k === 'qlm_web_workspaces' && stored ? { store: 'ws-keys', activeId: 'w1', rev: 2, workspaces: stored.workspaces.map((w) => ({ id: w.id, name: w.name, nodeCount: w.nodes.length })) } : (k.startsWith('qlm_ws_') && stored ? stored.workspaces.find((w) => 'qlm_ws_' + w.id === k) || d : d)), set: () => true, remove: () => true } });
  });

  test.each([
    ['x', { ok: false, error: '图片数据无效' }],
    ['data:image/png;base64,AAAA', { ok: true }],
  ])('saveNodeImage(%j) answers %j without a save', async (url, want) => {
    expect(await L().saveNodeImage(deps, 'r', url)).toEqual(want);
    expect(stored).toBe(null);
  });

  test('a new image during another save: answered ok once its own parked save was written; orig keeps the first original', async () => {
    const running = L().saveNow(deps);
    const res = L().saveNodeImage(deps, 'r', 'data:image/png;base64,BBBB');
    expect(await res).toEqual({ ok: true });
    await running;
    const node = stored.workspaces[0].nodes[0];
    expect(node.data).toMatchObject({ data: 'data:image/png;base64,BBBB', orig: 'data:image/png;base64,AAAA', url: '' });
    expect(refs.nodes[0].data.data).toBe('data:image/png;base64,BBBB');
    expect(await L().saveNodeImage(deps, 'missing', 'data:x')).toEqual({ ok: false, error: '原节点不存在' });
  });

  test('a failed save puts the old image back', async () => {
    deps.api = async () => ({ ok: false, error: 'disk' });
    const r = await L().saveNodeImage(deps, 'r', 'data:image/png;base64,CCCC');
    expect(r).toEqual({ ok: false, error: '保存失败，已恢复原图；请检查磁盘空间或资料目录权限' });
    expect(refs.nodes[0].data.data).toBe('data:image/png;base64,AAAA');
  });
});

describe('run glue', () => {
  test('taskCountOf counts checked tasks with text, variants bounded to 1–10', () => {
    const { deps, refs } = makeDeps();
    refs.nodes = [
      N('p1', 'prompt', 0, 0, { text: 'a' }), N('p2', 'prompt', 0, 100, { text: 'b' }), N('p3', 'prompt', 0, 200, { text: 'c' }),
      N('g', 'gen', 300, 0, { variants: 15, taskVariants: { p2: 2 }, taskActive: { p3: false } }),
    ];
    refs.edges = [{ id: '1', from: 'p1', to: 'g' }, { id: '2', from: 'p2', to: 'g' }, { id: '3', from: 'p3', to: 'g' }];
    expect(L().taskCountOf(deps, refs.nodes[3])).toBe(12);
    expect(L().taskCountOf(deps, { ...refs.nodes[3], data: { ...refs.nodes[3].data, enabled: false } })).toBe(0);
    expect(L().taskCountOf(deps, refs.nodes[0])).toBe(0);
  });
});
