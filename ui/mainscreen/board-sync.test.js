import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import '../runtime/runtime-errors.js';
import '../runtime/runtime-channel.js';
import '../storage/storage-contract.js';
import '../storage/browser-stores.js';
import '../storage/board-merge.js';
import '../storage/board-store.js';
import '../storage/service-api.js';
import '../generation/results.js';
import './board-sync.js';

const S = globalThis.QLMBoardSync;
const B = globalThis.QLMBoardStore;

const board = (id, extra = {}) => ({ id, name: id, nodes: [], edges: [], groups: [], ...extra });
const edge = (ms, from, to) => ({ id: 'e' + ms + '_1', from, to });

// A main screen's record with the members the sync reads and counts of
// what it called.
function makeDeps({ workspaces = [board('ws_a'), board('ws_b')], active = 'ws_a', rev = 5, api } = {}) {
  const calls = { saveNow: 0, loads: [], recovery: [], setWorkspaces: [], active: [], viewports: [] };
  const refs = { workspaces, nodes: [], edges: [], groups: [], historyWsId: active, viewport: { x: 1, y: 2, scale: 0.5 } };
  const deps = {
    refs,
    activeWsIdRef: { current: active },
    wsRevRef: { current: rev },
    wsAppliedRevRef: { current: null },
    setWsRev: (r) => { deps.shownRev = r; },
    setWorkspaces: (l) => calls.setWorkspaces.push(l),
    setActiveWsId: (id) => calls.active.push(id),
    setSaveState: () => {},
    saveNow: () => { calls.saveNow += 1; return Promise.resolve(true); },
    rememberSaveRecovery: (snap, err, id) => { calls.recovery.push({ snap, err, id }); refs.saveRecovery = { wsId: id }; },
    loadBoardIntoCanvas: (b) => { calls.loads.push(b.id); refs.nodes = b.nodes; refs.edges = b.edges; refs.viewport = { x: 0, y: 0, scale: 1 }; },
    setViewport: (v) => calls.viewports.push(v),
    lsGet: (k, d) => { const v = globalThis.localStorage.getItem(k); return v ? JSON.parse(v) : d; },
    api: api || vi.fn(),
    APP_VERSION: 'test',
  };
  return { deps, calls, refs };
}

let storage;
beforeEach(() => {
  storage = memoryStorage();
  vi.stubGlobal('localStorage', storage);
  B.resetForTests();
});
afterEach(() => { vi.unstubAllGlobals(); });

describe('leaving the page', () => {
  it('hidden while the page lives: the waiting save goes through the queue, nothing is written directly', async () => {
    const { deps, calls, refs } = makeDeps();
    const write = vi.spyOn(B, 'write');
    refs.savePending = true;
    refs.saveTimer = setTimeout(() => { throw new Error('the timer must be cleared'); }, 10000);
    await S.saveBeforeLeave(deps, 'hidden');
    expect(calls.saveNow).toBe(1);
    expect(write).not.toHaveBeenCalled();
    expect(refs.saveTimer).toBe(null);
    expect(refs.savePending).toBe(false);
  });

  it('hidden with only a save running asks for nothing more (its parked request follows it)', async () => {
    const { deps, calls, refs } = makeDeps();
    refs.saving = true;
    await S.saveBeforeLeave(deps, 'hidden');
    expect(calls.saveNow).toBe(0);
  });

  it.each(['pagehide', 'beforeunload', 'exit'])('%s with a waiting save writes the list at once with rev + 1; nothing stays pending', (kind) => {
    storage.setItem('qlm_web_workspaces', JSON.stringify({ store: 'ws-keys', rev: 7, workspaces: [] }));
    const { deps, refs } = makeDeps({ rev: 7 });
    refs.nodes = [{ id: 'n1', type: 'prompt', x: 0, y: 0, data: { text: 'kept', title: 'T' } }];
    refs.savePending = true;
    S.markDirty(refs, 'ws_a');
    expect(S.saveBeforeLeave(deps, kind)).toBe(true);
    // the live node object changing after the write does not change what was written
    refs.nodes[0].data.text = 'later';
    const idx = JSON.parse(storage.getItem('qlm_web_workspaces'));
    expect(idx.rev).toBe(8);
    expect(JSON.parse(storage.getItem('qlm_ws_ws_a')).nodes[0].data.text).toBe('kept');
    expect(deps.wsRevRef.current).toBe(8);
    expect(deps.shownRev).toBe(8);
    expect(refs.savePending).toBe(false);
    expect(S.isDirty(refs, 'ws_a')).toBe(false);
  });

  it('a leave-time write over a list another page stored since the page read it keeps that page\'s edit', async () => {
    const pn = (id, text) => ({ id, type: 'prompt', x: 0, y: 0, data: { text } });
    const api = (n, p) => globalThis.QLMServiceApi.api(n, p);
    globalThis.QLMServiceApi.inject({ appKeyStore: null });
    await api('workspaces', { workspaces: [board('ws_a', { nodes: [pn('a', 'alpha'), pn('b', 'beta')] })], activeId: 'ws_a' });
    const read = B.read(null);
    await api('workspaces', { workspaces: [board('ws_a', { nodes: [pn('a', 'alpha'), pn('b', 'theirs')] })], activeId: 'ws_a' });
    const { deps, refs } = makeDeps({ workspaces: read.workspaces, rev: read.rev });
    S.setBase(refs, read.rev, read.workspaces);
    refs.nodes = [pn('a', 'mine'), pn('b', 'beta')];
    refs.savePending = true;
    expect(S.saveBeforeLeave(deps, 'pagehide')).toBe(true);
    expect(JSON.parse(storage.getItem('qlm_ws_ws_a')).nodes.map((n) => n.data.text)).toEqual(['mine', 'theirs']);
  });

  it('nothing waiting: nothing written', () => {
    const { deps } = makeDeps();
    expect(S.saveBeforeLeave(deps, 'pagehide')).toBe(null);
    expect(storage.getItem('qlm_web_workspaces')).toBe(null);
  });

  it('a refused write leaves a recovery record of the live board; beforeunload then asks to confirm', () => {
    const { deps, calls, refs } = makeDeps();
    vi.spyOn(B, 'write').mockReturnValue(false);
    refs.nodes = [{ id: 'n1', type: 'prompt', x: 0, y: 0, data: {} }];
    refs.savePending = true;
    const off = S.installLeaveSave(deps);
    const ev = new Event('beforeunload', { cancelable: true });
    Object.defineProperty(ev, 'returnValue', { value: '', writable: true });
    window.dispatchEvent(ev);
    off();
    expect(calls.recovery).toHaveLength(1);
    expect(calls.recovery[0]).toMatchObject({ id: 'ws_a', err: { code: 'storage', message: '离开页面前的本地保存失败' } });
    expect(calls.recovery[0].snap.nodes).toEqual(refs.nodes);
    expect(ev.defaultPrevented).toBe(true);
    expect(ev.returnValue).toBe('当前画布尚未安全保存，离开后可从恢复记录重试保存。');
  });

  it('the desktop\'s exit flush writes the waiting save before the store flushes', () => {
    const { deps, refs } = makeDeps();
    refs.savePending = true;
    const off = S.installLeaveSave(deps);
    window.dispatchEvent(new CustomEvent('qlm:exit-flush'));
    off();
    expect(JSON.parse(storage.getItem('qlm_web_workspaces')).rev).toBe(6);
  });
});

describe('taking another page\'s list in', () => {
  const pn = (id, text, extra = {}) => ({ id, type: 'prompt', x: 0, y: 0, ...extra, data: { text } });
  // The page read ws_a (nodes a and b) and ws_b at revision 5.
  function pageAt(over = {}) {
    const baseA = board('ws_a', { nodes: [pn('a', 'alpha'), pn('b', 'beta')] });
    const t = makeDeps({ workspaces: [baseA, board('ws_b')], ...over });
    t.refs.nodes = baseA.nodes;
    S.setBase(t.refs, 5, [baseA, board('ws_b')]);
    return { ...t, baseA };
  }
  const withText = (b, id, text) => ({ ...b, nodes: b.nodes.map((n) => (n.id === id ? { ...n, data: { ...n.data, text } } : n)) });
  const texts = (nodes) => Object.fromEntries(nodes.map((n) => [n.id, n.data.text]));

  it.each([
    ['nothing changed here: the stored board is loaded, keeping the view', (refs) => refs, { a: 'alpha', b: 'B!' }, { loads: ['ws_a'], dirty: false, crash: [] }],
    ['an unsaved edit here of another node: both kept, nothing loaded over it', (refs) => { refs.nodes = withText({ nodes: refs.nodes }, 'a', 'A!').nodes; S.markDirty(refs, 'ws_a'); },
      { a: 'A!', b: 'B!' }, { loads: [], dirty: true, crash: [] }],
    ['the same text changed here too: this page\'s stays (saved next), the clash recorded', (refs) => { refs.nodes = withText({ nodes: refs.nodes }, 'b', 'mine').nodes; S.markDirty(refs, 'ws_a'); },
      { a: 'alpha', b: 'mine' }, { loads: [], dirty: true, crash: ['sync-conflict'] }],
  ])('another page changed node b; %s', (_, setup, want, expectations) => {
    const { deps, calls, refs, baseA } = pageAt();
    const log = [];
    vi.stubGlobal('QLMCrashLog', { record: (kind, rec) => log.push({ kind, ...rec }) });
    setup(refs);
    expect(S.applyLatestSync(deps, { workspaces: [withText(baseA, 'b', 'B!'), board('ws_b')], rev: 6 })).toBe(true);
    expect(texts(refs.nodes)).toEqual(want);
    expect(calls.loads).toEqual(expectations.loads);
    if (expectations.loads.length) expect(calls.viewports).toEqual([{ x: 1, y: 2, scale: 0.5 }]);
    expect(S.isDirty(refs, 'ws_a')).toBe(expectations.dirty);
    expect(log.map((l) => l.kind)).toEqual(expectations.crash);
    expect(refs.boardBase.rev).toBe(6);
  });

  it('after a failed save dismissed with "忽略" the page still takes in the other page\'s edit, and its held copies too', () => {
    const { deps, refs, baseA } = pageAt();
    const local = withText(baseA, 'a', 'unsaved').nodes;
    refs.nodes = local;
    S.markDirty(refs, 'ws_a');
    // its undo steps: as read, then its own edit; a save parked behind a running one; the recovery record
    refs.history = { stack: [{ boardId: 'ws_a', nodes: baseA.nodes, edges: [], groups: [] }, { boardId: 'ws_a', nodes: local, edges: [], groups: [] }], idx: 1 };
    refs.saveParked = new Map([['ws_a', { snapshot: { nodes: local, edges: [], groups: [] }, waiters: [] }]]);
    refs.saveRecovery = { wsId: 'ws_a', snapshot: { nodes: local, edges: [], groups: [] }, error: { message: 'full' } };
    S.applyLatestSync(deps, { workspaces: [withText(baseA, 'b', 'B!'), board('ws_b')], rev: 6 });
    expect(texts(refs.nodes)).toEqual({ a: 'unsaved', b: 'B!' });
    // undoing the page's own edit brings back its old text, not the other page's
    expect(texts(refs.history.stack[0].nodes)).toEqual({ a: 'alpha', b: 'B!' });
    expect(texts(refs.history.stack[1].nodes)).toEqual({ a: 'unsaved', b: 'B!' });
    expect(texts(refs.saveParked.get('ws_a').snapshot.nodes)).toEqual({ a: 'unsaved', b: 'B!' });
    expect(texts(refs.saveRecovery.snapshot.nodes)).toEqual({ a: 'unsaved', b: 'B!' });
  });

  it('after the page\'s own write the other page\'s edit is laid in place: no reload, the session clean', () => {
    const { deps, calls, refs, baseA } = pageAt();
    const sel = [];
    deps.setSel = (v) => sel.push(v);
    refs.sel = ['a'];
    const sent = new Map([['ws_a', baseA]]);
    const took = S.adoptStored(deps, [withText(baseA, 'b', 'B!'), board('ws_b')], sent, { inPlace: true });
    expect(took).toMatchObject({ changed: true, activeChanged: true });
    expect(texts(refs.nodes)).toEqual({ a: 'alpha', b: 'B!' });
    expect(calls.loads).toEqual([]);
    expect(sel).toEqual([]);
    expect(S.isDirty(refs, 'ws_a')).toBe(false);
  });

  it.each([
    ['unchanged here: it goes', (refs) => refs, ['ws_a']],
    ['changed here: it stays', (refs) => { refs.workspaces = [refs.workspaces[0], { ...refs.workspaces[1], name: 'renamed here' }]; }, ['ws_a', 'ws_b']],
  ])('a board the other page deleted for good, %s', (_, setup, ids) => {
    const { deps, refs, baseA } = pageAt();
    setup(refs);
    S.applyLatestSync(deps, { workspaces: [baseA], rev: 6 });
    expect(refs.workspaces.map((w) => w.id)).toEqual(ids);
  });

  it('the board on screen stays when the other page\'s list lacks it; a board the other page made joins the list', () => {
    const { deps, calls, refs, baseA } = pageAt();
    expect(S.applyLatestSync(deps, { workspaces: [board('ws_b'), board('ws_c', { name: 'new there' })], rev: 6 })).toBe(true);
    expect(refs.workspaces.map((w) => w.id)).toEqual(['ws_a', 'ws_b', 'ws_c']);
    expect(refs.workspaces[0].nodes).toBe(baseA.nodes);
    expect(calls.loads).toEqual([]);
  });

  it('nothing is applied while saving, with a save waiting, a list write under way or during a gesture', () => {
    for (const set of [(r) => { r.saving = true; }, (r) => { r.savePending = true; }, (r) => { r.writesInFlight = 1; }, (r) => { r.drag = {}; }]) {
      const { deps, calls, refs, baseA } = pageAt();
      set(refs);
      expect(S.applyLatestSync(deps, { workspaces: [withText(baseA, 'b', 'B!')], rev: 9 })).toBe(false);
      expect(calls.loads).toEqual([]);
      expect(refs.boardBase.rev).toBe(5);
    }
  });
});

describe('one sync step', () => {
  it('a stored revision equal to the last applied one is aligned without reading the list', async () => {
    const api = vi.fn(async (name, payload) => (payload && payload.light ? { rev: 12 } : null));
    const { deps } = makeDeps({ api, rev: 10 });
    deps.wsAppliedRevRef.current = 12;
    expect(await S.syncOnceNow(deps)).toBe('align');
    expect(api).toHaveBeenCalledTimes(1);
    expect(deps.wsRevRef.current).toBe(12);
  });

  it('a newer list from another page is applied and marked; a second step finds nothing new', async () => {
    const doc = { rev: 11, workspaces: [board('ws_a', { name: 'ws_a', nodes: [{ id: 'n', type: 'prompt', x: 0, y: 0, data: { title: 'B' } }] }), board('ws_b')] };
    const api = vi.fn(async (name, payload) => (payload && payload.light ? { rev: doc.rev } : doc));
    const { deps, calls } = makeDeps({ api, rev: 10 });
    expect(await S.syncOnceNow(deps)).toBe('applied');
    expect(calls.loads).toEqual(['ws_a']);
    expect(deps.wsAppliedRevRef.current).toBe(11);
    expect(await S.syncOnceNow(deps)).toBe('same');
    expect(calls.loads).toEqual(['ws_a']);
    expect(calls.saveNow).toBe(0);
  });

  it('the same content under a new revision is only marked, not loaded', async () => {
    const doc = { rev: 11, workspaces: [board('ws_a'), board('ws_b')] };
    const { deps, calls, refs } = makeDeps({ api: async (n, p) => (p && p.light ? { rev: 11 } : doc), rev: 10 });
    refs.nodes = [{ id: 'n', type: 'prompt', x: 5, y: 5, data: {} }];
    doc.workspaces[0].nodes = [{ id: 'n', type: 'prompt', x: 900, y: 900, data: {} }];
    expect(await S.syncOnceNow(deps)).toBe('same');
    expect(calls.loads).toEqual([]);
    expect(deps.wsRevRef.current).toBe(11);
  });

  it.each([
    ['a node title', (d) => { d.title = 'B'; }],
    ['a text of the same length', (d) => { d.text = 'dog'; }],
  ])('%s changed in another page is applied, not taken for the same content', async (_, change) => {
    const live = [{ id: 'n', type: 'prompt', x: 0, y: 0, data: { title: 'A', text: 'cat' } }];
    const storedNode = { ...live[0], data: { ...live[0].data } };
    change(storedNode.data);
    const doc = { rev: 11, workspaces: [board('ws_a', { nodes: [storedNode] }), board('ws_b')] };
    const { deps, calls, refs } = makeDeps({ api: async (n, p) => (p && p.light ? { rev: 11 } : doc), rev: 10 });
    refs.nodes = live;
    S.setBase(refs, 10, [board('ws_a', { nodes: live }), board('ws_b')]);
    expect(await S.syncOnceNow(deps)).toBe('applied');
    expect(calls.loads).toEqual(['ws_a']);
    expect(refs.nodes[0].data).toEqual(storedNode.data);
  });

  it('seven loads of one board within a minute stop syncing for good ("sync-loop")', async () => {
    const log = [];
    vi.stubGlobal('QLMCrashLog', { record: (kind, rec) => log.push({ kind, ...rec }) });
    for (let i = 0; i < 7; i++) await B.loadBoard(board('ws_a'), []);
    expect(B.syncPaused).toBe(true);
    expect(log.filter((l) => l.kind === 'sync-loop')).toEqual([expect.objectContaining({ message: '同一画板 60 秒内被加载 7 次，已暂停自动同步' })]);
    const api = vi.fn(async () => ({ rev: 99 }));
    const { deps } = makeDeps({ api });
    expect(await S.syncOnceNow(deps)).toBe('skip');
    expect(S.applyLatestSync(deps, { workspaces: [board('ws_a')] })).toBe(false);
    expect(api).not.toHaveBeenCalled();
  });
});
