// The main screen mounted over the page's real modules and local storage
// (the browser edition in jsdom): the stored board opens, interface modules
// are injected once, the canvas view gets the board, the bars show.
import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import '../test-fakes/page-modules.js';
import { mountMainScreen } from '../test-fakes/main-screen-mount.js';
import { placedView } from '../test-fakes/canvas-harness.jsx';

const MS = () => globalThis.QLMMainScreen;
const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });

let root;
let el;
async function mount() {
  const m = await mountMainScreen();
  root = m.root;
  el = m.el;
  return m.app;
}

// Real time until cond() holds, with a generous time-out: the save's timer
// is set by steps a busy machine spreads out, so a fixed pause can end
// before it; an unsaved board still fails.
async function until(cond, ms = 12000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) return false;
    await act(async () => { await new Promise((r) => setTimeout(r, 50)); });
  }
  return true;
}

async function seed(boards, activeId) {
  await globalThis.QLMServiceApi.api('workspaces', { workspaces: boards, activeId });
}

beforeEach(() => {
  localStorage.clear();
  globalThis.QLMBoardStore.resetForTests();
});
afterEach(async () => {
  if (root) await act(async () => { root.unmount(); });
  root = null;
  if (el) el.remove();
});

describe('main screen', () => {
  test('opens the stored active board without saving it back; a stored viewport of scale 5 opens at the default', async () => {
    await seed([
      { id: 'w1', name: 'One', nodes: [N('a', 'prompt', 0, 0, { text: 'hi' })], edges: [], groups: [] },
      { id: 'w2', name: 'Two', nodes: [N('b', 'gen', 0, 0, {}), N('o', 'out', 0, 300, {})], edges: [{ id: 'e', from: 'b', to: 'o' }], groups: [] },
    ], 'w1');
    localStorage.setItem('qlm_ws_active', 'w2');
    localStorage.setItem('qlm_viewport', JSON.stringify({ x: 1, y: 2, scale: 5 }));
    const rev = JSON.parse(localStorage.getItem('qlm_web_workspaces')).rev;
    const app = await mount();
    expect(app.activeWsIdRef.current).toBe('w2');
    expect(app.refs.nodes.map((n) => n.id)).toEqual(['b', 'o']);
    // defaults of the type under the stored data
    expect(app.refs.nodes[0].data).toHaveProperty('variants');
    expect(app.refs.viewport).toEqual({ x: 40, y: 30, scale: 1 });
    expect(app.refs.history.stack).toHaveLength(1);
    expect([...el.querySelectorAll('.qlm-node[data-node-id]')].map((n) => n.getAttribute('data-node-id')).sort()).toEqual(['b', 'o']);
    await act(async () => { await new Promise((r) => setTimeout(r, 1700)); });
    expect(JSON.parse(localStorage.getItem('qlm_web_workspaces')).rev).toBe(rev);
  }, 15000);

  // While the data directory refuses writes the top bar says "保存失败"
  // whatever the last save answered; once it takes them again the board is
  // saved once more and only then says "保存成功".
  test('the top bar shows the data directory refusing writes until a save after it is on disk', async () => {
    await seed([{ id: 'w1', name: 'One', nodes: [N('a', 'prompt', 0, 0, { text: 'hi' })], edges: [], groups: [] }], 'w1');
    const F = globalThis.QLMStorageFile;
    const keep = { diskState: F.diskState, onDiskState: F.onDiskState };
    let tell = null;
    F.diskState = () => ({ failing: false, error: '' });
    F.onDiskState = (fn) => { tell = fn; return () => { tell = null; }; };
    try {
      const app = await mount();
      await act(async () => { app.setShellView('canvas'); });
      const bar = () => el.querySelector('.qlm-topbar-save');
      await act(async () => { await app.saveNow(); });
      expect(bar().textContent).toBe('保存成功');
      await act(async () => { tell({ failing: true, error: 'ENOSPC: no space left on device' }); });
      expect(bar().textContent).toBe('保存失败');
      expect(bar().getAttribute('title')).toBe('保存到资料目录失败，稍后自动重试：ENOSPC: no space left on device');
      const saves = vi.spyOn(app, 'saveNow');
      await act(async () => { tell({ failing: false, error: '' }); await new Promise((r) => setTimeout(r, 0)); });
      // nothing failed on the screen's side: no save asked for, the bar says what the last save said
      expect(saves).not.toHaveBeenCalled();
      expect(bar().textContent).toBe('保存成功');
      // a save the store held while the directory refused it: saved again once it takes writes
      app.setSaveState('error');
      await act(async () => { tell({ failing: true, error: 'EROFS' }); });
      await act(async () => { tell({ failing: false, error: '' }); await new Promise((r) => setTimeout(r, 50)); });
      expect(saves).toHaveBeenCalledTimes(1);
      expect(bar().textContent).toBe('保存成功');
    } finally {
      Object.assign(F, keep);
    }
  }, 15000);

  test('the start reads the opened board\'s stored display thumbnails', async () => {
    await seed([{ id: 'w1', name: 'One', nodes: [N('r', 'ref', 0, 0, { data: { __blob: 'imgblob_a_1' } })], edges: [], groups: [] }], 'w1');
    const T = globalThis.QLMImageThumbs;
    const seen = [];
    globalThis.QLMImageThumbs = { ...T, wPreloadDisplayThumbs: async (nodes) => { seen.push(nodes.map((n) => n.id)); return 0; } };
    try {
      await mount();
      expect(seen[0]).toEqual(['r']);
    } finally { globalThis.QLMImageThumbs = T; }
  }, 15000);

  test('M on one enabled and one disabled node switches both off; a commit is saved after the pause', async () => {
    await seed([{ id: 'w1', name: 'One', nodes: [N('a', 'prompt', 0, 0, { text: 'x' }), N('b', 'prompt', 0, 100, { text: 'y', enabled: false })], edges: [], groups: [] }], 'w1');
    const app = await mount();
    await act(async () => { app.setSel(['a', 'b']); });
    await act(async () => { app.toggleEnabled(); });
    expect(el.querySelector('.qlm-toast').textContent).toBe('已停用 2 个节点（不参与执行）');
    expect(app.refs.nodes.map((n) => n.data.enabled)).toEqual([false, false]);
    const stored = () => JSON.parse(localStorage.getItem('qlm_ws_w1'));
    expect(await until(() => stored() && stored().nodes.every((n) => n.data.enabled === false))).toBe(true);
  }, 15000);

  test('the board logic and the pointer are injected once; the board canvas draws the board with the screen\'s run actions', async () => {
    await seed([{ id: 'w1', name: 'One', nodes: [N('a', 'prompt', 0, 0, { text: 'x' })], edges: [], groups: [] }], 'w1');
    const app = await mount();
    await act(async () => { app.bump(); });
    expect(globalThis.QLMVeloraLogic.__qlmInjected).toBe(true);
    expect(globalThis.QLMCanvasPointer.__qlmInjected).toBe(true);
    expect(globalThis.QLMCanvasPointer.injected).toBe(true);
    expect(el.querySelectorAll('.qlm-canvas .qlm-node[data-node-id="a"]')).toHaveLength(1);
    expect(typeof app.onRun).toBe('function');
    expect(typeof app.onCancel).toBe('function');
  }, 15000);

  test('an image only an undo can bring back is kept by the image sweep while the screen is up; once it is gone nothing is swept', async () => {
    const BS = globalThis.QLMBoardStore;
    const ref = (blob) => N('r', 'ref', 0, 0, { data: { __blob: blob }, url: '', name: 'a.png' });
    await seed([{ id: 'w1', name: 'One', nodes: [ref('imgblob_before_1')], edges: [], groups: [] }], 'w1');
    const app = await mount();
    await act(async () => {
      app.CanvasStore.updateNodes((list) => list.map((n) => (n.id === 'r' ? ref('imgblob_after_1') : n)));
      app.pushHistory();
    });
    const map = new Map(['imgblob_before_1', 'imgblob_after_1', 'imgblob_orphan_1'].map((k) => [k, new Blob(['x'])]));
    const idb = { map, get: async (k) => map.get(k) || null, put: async () => true, del: async (k) => { map.delete(k); return true; }, keys: async () => Array.from(map.keys()) };
    BS.inject({ IDB: idb });
    // stored images are deleted through the image module's blob store
    const blobs = vi.spyOn(globalThis.QLMImageRefs, 'ImageBlobStore', 'get').mockReturnValue({ del: idb.del });
    try {
      const doc = { workspaces: [{ id: 'w1', name: 'One', nodes: app.refs.nodes, edges: [], groups: [] }] };
      BS.resetForTests(); // the sweep's 30 s gap
      await BS.imageSweep(doc);
      expect([...map.keys()].sort()).toEqual(['imgblob_after_1', 'imgblob_before_1']);
      await act(async () => { root.unmount(); });
      root = null;
      map.set('imgblob_orphan_2', new Blob(['x']));
      BS.resetForTests();
      await BS.imageSweep(doc);
      expect(map.has('imgblob_orphan_2')).toBe(true);
    } finally {
      blobs.mockRestore();
      BS.inject({ IDB: null });
    }
  }, 15000);

  test('a stored run cut off an hour ago is offered; "取消生成" closes the bar and removes the record', async () => {
    // the finished image is in its node's history (a start counts one the board lacks as not done)
    const done = { promptId: 'p', vi: 0, label: 'a', taskTitle: '', at: Date.now() - 3700000, items: [{ ok: true, url: 'https://img.test/0.png' }] };
    await seed([{ id: 'w1', name: 'One', nodes: [N('p', 'prompt', 0, 0, { text: 'a' }), N('g', 'gen', 300, 0, { result: [done] })], edges: [{ id: 'e', from: 'p', to: 'g' }], groups: [] }], 'w1');
    localStorage.setItem('qlm_web_running', JSON.stringify({
      at: Date.now() - 3600000,
      runs: [{ runId: 'r', nodeId: 'g', workspaceId: 'w1', total: 2, done: 1, failed: 0, status: 'running', jobs: [{ promptId: 'p', variantIndex: 0, state: 'succeeded' }, { promptId: 'p', variantIndex: 1, state: 'running' }] }],
    }));
    await mount();
    const bar = el.querySelector('.qlm-resume-bar');
    expect(bar.textContent).toContain('上次生成中断：1 张图未完成（已完成的结果已保留，不会重复扣费）');
    const buttons = [...bar.querySelectorAll('button')].map((b) => b.textContent);
    expect(buttons).toEqual(['▶ 继续生成（再次计费）', '取消生成']);
    await act(async () => { bar.querySelectorAll('button')[1].click(); });
    expect(el.querySelector('.qlm-resume-bar')).toBe(null);
    expect(localStorage.getItem('qlm_web_running')).toBe(null);
  }, 15000);

  // The view committed at the end of a pan redraws what draws with it (the
  // canvas, the zoom label) and is kept for the board, without a render of
  // the screen around the canvas (the rail stands for that).
  test('a committed view moves the canvas and is kept for the board without redrawing the screen; a zoom changes the label', async () => {
    await seed([{ id: 'w1', name: 'One', nodes: [N('a', 'prompt', 0, 0, { text: 't' })], edges: [], groups: [] }], 'w1');
    localStorage.setItem('qlm_shell_view', 'canvas');
    const Rail = globalThis.QLMUINavRail;
    let rails = 0;
    globalThis.QLMUINavRail = (p) => { rails += 1; return Rail(p); };
    try {
      const app = await mount();
      const world = () => placedView(el).view;
      const label = () => el.querySelector('.qlm-topbar-scale').textContent;
      const before = rails;
      await act(async () => { app.setViewport({ x: 140, y: -60, scale: 1 }); });
      expect(world()).toEqual({ x: 140, y: -60, scale: 1 });
      expect(app.refs.viewport).toEqual({ x: 140, y: -60, scale: 1 });
      expect(label()).toBe('缩放 100%');
      expect(rails).toBe(before);
      await act(async () => { await new Promise((r) => setTimeout(r, 400)); });
      expect(app.lsGet('qlm_viewport_w1', null)).toEqual({ x: 140, y: -60, scale: 1 });
      await act(async () => { app.setViewport({ x: 140, y: -60, scale: 0.5 }); });
      expect(world()).toEqual({ x: 140, y: -60, scale: 0.5 });
      expect(label()).toBe('缩放 50%');
      await act(async () => { await new Promise((r) => setTimeout(r, 400)); });
      expect(app.lsGet('qlm_viewport_w1', null)).toEqual({ x: 140, y: -60, scale: 0.5 });
    } finally { globalThis.QLMUINavRail = Rail; }
  }, 15000);

  test('the canvas bridge lists nodes and makes image nodes while mounted', async () => {
    await seed([{ id: 'w1', name: 'One', nodes: [N('a', 'prompt', 0, 0, { text: 't', title: 'T' })], edges: [], groups: [] }], 'w1');
    localStorage.setItem('qlm_shell_view', 'canvas');
    const app = await mount();
    const bridge = MS().canvasBridge();
    expect(bridge.getNodes()).toEqual([{ id: 'a', type: 'prompt', x: 0, y: 0, data: expect.objectContaining({ text: 't' }) }]);
    await act(async () => { app.setSel(['a']); });
    expect(bridge.getSelectedNode()).toEqual({ id: 'a', type: 'prompt', name: 'T' });
    expect(bridge.createImageNode({ dataUrl: 'https://x' })).toBe(null);
    let id;
    await act(async () => { id = bridge.createImageNode({ dataUrl: 'data:image/png;base64,AA', x: 10, y: 20 }); });
    expect(app.refs.nodes.find((n) => n.id === id)).toMatchObject({ type: 'ref', data: { data: 'data:image/png;base64,AA', name: 'plugin.png', url: '' } });
    await act(async () => { root.unmount(); });
    root = null;
    expect(MS().canvasBridge()).toBe(null);
    expect(MS().current()).toBe(null);
  }, 15000);
});

// A board opened with combined and batch texts stored stale: the first frame
// shows them as stored, the pushes come after it, or at once when anything
// reads or changes the board first; either way the board ends as a push at
// the load left it, with nothing saved and an undo history that starts there.
describe('the text pushes of a board just opened', () => {
  // the page's text push remembers what it pushed by node id for as long as
  // the page lives: each test's board has ids of its own
  let run = 0;
  const stale = () => ({
    id: 'w2', name: 'Two', groups: [],
    nodes: [
      N('p1', 'prompt', 0, 0, { text: 'alpha' }), N('p2', 'prompt', 0, 200, { text: 'beta' }),
      N('c', 'combine', 300, 0, { sep: ' + ', combined: 'old' }), N('t', 'textout', 600, 0, { text: 'old' }),
      N('p3', 'prompt', 0, 400, { text: 'gamma' }), N('b', 'batch', 300, 400, {}), N('t2', 'textout', 600, 400, { text: 'stale' }),
      N('g', 'gen', 900, 0, {}),
    ],
    edges: [
      { id: 'e1', from: 'p1', to: 'c' }, { id: 'e2', from: 'p2', to: 'c' }, { id: 'e3', from: 'c', to: 't' },
      { id: 'e4', from: 'p3', to: 'b' }, { id: 'e5', from: 'b', to: 't2' }, { id: 'e6', from: 't', to: 'g' },
    ],
  });
  const textsOf = (nodes) => Object.fromEntries(['c', 't', 't2'].map((x) => {
    const n = nodes.find((y) => y.id === id(x));
    return [x, x === 'c' ? n.data.combined : n.data.text];
  }));
  const texts = (app) => textsOf(app.refs.nodes);
  const PUSHED = { c: 'alpha + beta', t: 'alpha + beta', t2: 'gamma' };
  const storedTexts = () => {
    const w = JSON.parse(localStorage.getItem('qlm_web_workspaces')).workspaces.find((x) => x.id === 'w2');
    const b = w && w.nodes ? w : JSON.parse(localStorage.getItem('qlm_ws_w2'));
    return textsOf(b.nodes);
  };

  const own = (b, k) => ({
    ...b,
    nodes: b.nodes.map((n) => ({ ...n, id: k + n.id })),
    edges: b.edges.map((e) => ({ ...e, from: k + e.from, to: k + e.to })),
  });
  let k = '';
  const id = (x) => k + x;
  async function openStale() {
    run += 1;
    k = 'r' + run + '_';
    await seed([{ id: 'w1', name: 'One', nodes: [N('a', 'prompt', 0, 0, { text: 'hi' })], edges: [], groups: [] }, own(stale(), k)], 'w1');
    localStorage.setItem('qlm_shell_view', 'canvas');
    const app = await mount();
    await act(async () => { await new Promise((r) => setTimeout(r, 400)); });
    // the open's list write may come before its act returns on a busy machine
    revAtOpen = JSON.parse(localStorage.getItem('qlm_web_workspaces')).rev;
    // what the open's task leaves in the board (the first frame shows it)
    await act(async () => { app.openBoardFromHome('w2'); opened = texts(app); });
    return app;
  }
  let opened = null;
  let revAtOpen = 0;

  // (at once: the texts are pushed when the handlers of the input run)
  test.each([
    ['nothing (the end of the load after its frame)', false, async () => { await new Promise((r) => setTimeout(r, 400)); }],
    ['a key pressed', true, async () => { window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Shift' })); }],
    ['a pointer pressed', true, async () => { window.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true })); }],
    ['a plugin asking for the board', true, async () => { MS().canvasBridge(); }],
  ])('%s: the stored texts are pushed, the session stays clean and the undo history starts from the pushed board', async (_, atOnce, act1) => {
    const app = await openStale();
    expect(opened).toEqual({ c: 'old', t: 'old', t2: 'stale' });
    let seen = null;
    await act(async () => { await act1(); seen = texts(app); });
    if (atOnce) expect(seen).toEqual(PUSHED);
    expect(texts(app)).toEqual(PUSHED);
    expect(app.refs.sessionsStore.get('w2').dirty).toBe(false);
    expect(app.refs.sessionsStore.get('w2').nodes).toBe(app.refs.nodes);
    expect(app.refs.history.stack).toHaveLength(1);
    expect(app.refs.history.stack[0].nodes).toEqual(app.refs.nodes);
    // a run started now reads the pushed text
    expect(globalThis.QLMTaskGraphApp.cachedGenerationTasks(app.refs.nodes.find((n) => n.id === id('g')), app.refs.nodes, app.refs.edges)[0].text).toBe('alpha + beta');
    // the open's one list write (the board's last use) stores the pushed texts
    const revNow = () => JSON.parse(localStorage.getItem('qlm_web_workspaces')).rev;
    expect(await until(() => revNow() > revAtOpen)).toBe(true);
    expect(revNow()).toBe(revAtOpen + 1);
    expect(storedTexts()).toEqual(PUSHED);
  }, 45000);

  test('a change made from the nodes as loaded keeps the pushed texts and the change, saves them and can be undone to the pushed board', async () => {
    const app = await openStale();
    const loaded = app.refs.nodes;
    await act(async () => { app.commitCanvas(loaded.map((n) => (n.id === id('p3') ? { ...n, data: { ...n.data, text: 'delta' } } : n))); app.pushHistory(); });
    expect(texts(app)).toEqual({ ...PUSHED, t2: 'delta' });
    expect(app.refs.history.stack).toHaveLength(2);
    expect(app.refs.history.stack[0].nodes.find((n) => n.id === id('t')).data.text).toBe('alpha + beta');
    expect(await until(() => storedTexts().t2 === 'delta')).toBe(true);
    expect(storedTexts()).toEqual({ ...PUSHED, t2: 'delta' });
  }, 45000);

  test('a run asked for at once pushes first and finds nothing left to push', async () => {
    const app = await openStale();
    let changed;
    await act(async () => { changed = app.pushBoardTexts('w2'); });
    expect(changed).toBe(false);
    expect(texts(app)).toEqual(PUSHED);
  }, 45000);

  test('an update made before the frame from the current nodes keeps the pushed text of a text output it copies', async () => {
    const app = await openStale();
    await act(async () => { app.CanvasStore.updateNodes((list) => list.map((n) => (n.id === id('t') ? { ...n, w: 400 } : n))); });
    await act(async () => { await new Promise((r) => setTimeout(r, 400)); });
    expect(texts(app)).toEqual(PUSHED);
    expect(app.refs.nodes.find((n) => n.id === id('t')).w).toBe(400);
  }, 45000);

  test('a text output the user edits right after the open keeps the edit', async () => {
    const app = await openStale();
    await act(async () => { window.dispatchEvent(new MouseEvent('pointerdown')); });
    await act(async () => { app.CanvasStore.updateNodes((list) => list.map((n) => (n.id === id('t') ? { ...n, data: { ...n.data, text: 'mine' } } : n))); });
    await act(async () => { await new Promise((r) => setTimeout(r, 400)); });
    expect(texts(app)).toEqual({ ...PUSHED, t: 'mine' });
  }, 45000);
});

describe('paste behind open dialogs', () => {
  const pasteEvent = (text) => ({
    clipboardData: { items: [], files: [], getData: (t) => (t === 'text/plain' ? text : '') },
    defaultPrevented: false,
    preventDefault() { this.defaultPrevented = true; },
  });

  test('with the settings dialog or the help open a paste leaves the board alone; closed, it lands', async () => {
    await seed([{ id: 'w1', name: 'One', nodes: [], edges: [], groups: [] }], 'w1');
    const app = await mount();
    const P = globalThis.QLMClipboardPaste;
    // the canvas hands the paste only the live record
    const paste = () => { app.refs.pasteSwallowUntil = 0; return P.handle(pasteEvent('hello'), { refs: app.refs }, false); };
    for (const [open, close] of [
      [() => app.setSettingOpen(true), () => app.setSettingOpen(false)],
      [() => app.setHelpOpen('keys'), () => app.setHelpOpen(false)],
    ]) {
      await act(async () => { open(); });
      expect(paste()).toBe(false);
      expect(app.refs.nodes).toEqual([]);
      await act(async () => { close(); });
    }
    let handled = false;
    await act(async () => { handled = paste(); });
    expect(handled).toBe(true);
    expect(app.refs.nodes).toMatchObject([{ type: 'prompt', data: { text: 'hello' } }]);
  }, 15000);
});

describe('the board only takes what is aimed at it', () => {
  const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  // A paste event as the engine sends it for an empty primary selection:
  // nothing on it, so the board would paste its own copied nodes.
  const paste = (text = '') => {
    const ev = new Event('paste', { bubbles: true, cancelable: true });
    Object.defineProperty(ev, 'clipboardData', { value: { items: [], files: [], types: [], getData: (t) => (t === 'text/plain' ? text : '') } });
    act(() => { window.dispatchEvent(ev); });
    return ev;
  };
  const send = (ev) => { act(() => { window.dispatchEvent(ev); }); return ev; };
  const button = (type, init) => send(new MouseEvent(type, { bubbles: true, cancelable: true, ...init }));
  const key = (k, init = {}) => send(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init }));
  const nextTask = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

  // The board screen with two prompts, the first selected and copied.
  async function board() {
    await seed([{ id: 'w1', name: 'One', nodes: [N('a', 'prompt', 0, 0, { text: 'x' }), N('b', 'prompt', 0, 300, { text: 'y' })], edges: [], groups: [] }], 'w1');
    localStorage.setItem('qlm_shell_view', 'canvas');
    const app = await mount();
    await act(async () => { app.setSel(['a']); app.refs.sel = ['a']; app.copyNodes(['a']); });
    expect(app.readClipboardGraph()).toMatchObject({ nodes: [{ type: 'prompt' }] });
    return app;
  }
  const ids = (app) => app.refs.nodes.map((n) => n.id);

  test.each([
    ['a pointerup', () => button('pointerup', { button: 1 })],
    ['a mouseup', () => button('mouseup', { button: 1 })],
    ['a pointermove of the middle button let go while another is held', () => button('pointermove', { button: 1, buttons: 1 })],
  ])('the paste the engine sends within the task of a middle-button release (%s) is left to the browser; the next paste lands', async (_, release) => {
    const app = await board();
    release();
    const ev = paste();
    expect(ev.defaultPrevented).toBe(false);
    expect(ids(app)).toEqual(['a', 'b']);
    await nextTask();
    expect(paste().defaultPrevented).toBe(true);
    expect(app.refs.nodes).toHaveLength(3);
  }, 15000);

  test('a middle button pressed, moved or held with another does not mark a paste; a paste key after a release is the user\'s', async () => {
    const app = await board();
    button('pointermove', { button: 1, buttons: 5 });
    button('pointerup', { button: 0 });
    expect(paste().defaultPrevented).toBe(true);
    expect(app.refs.nodes).toHaveLength(3);
    await act(async () => { app.refs.pasteSwallowUntil = 0; });
    button('pointerup', { button: 1 });
    key('v', { ctrlKey: true });
    expect(paste().defaultPrevented).toBe(true);
    expect(app.refs.nodes).toHaveLength(4);
  }, 15000);

  test.each([['the home screen', 'home'], ['the plugin page', 'plugins']])('on %s the keys, pastes and copies leave the board behind it alone', async (_, view) => {
    const app = await board();
    const P = globalThis.QLMClipboardPaste;
    const fromKey = vi.spyOn(P, 'pasteFromKey');
    localStorage.removeItem('qlm_clipboard');
    await act(async () => { app.setShellView(view); });
    const before = JSON.stringify(app.refs.nodes);
    const untouched = [
      paste('hello'),
      key('v', { ctrlKey: true }), key('d', { ctrlKey: true }), key('Delete'), key('z', { ctrlKey: true }),
      key('a', { ctrlKey: true }), key('m'), key('g', { ctrlKey: true }), key('V', { ctrlKey: true, shiftKey: true }),
      send(new Event('copy', { bubbles: true, cancelable: true })), key('c', { ctrlKey: true }),
    ];
    // the copy key's own path runs 80 ms after the key: a later timer with a longer delay comes after it
    await act(async () => { await new Promise((r) => setTimeout(r, 120)); });
    expect(untouched.map((e) => e.defaultPrevented)).toEqual(untouched.map(() => false));
    expect(fromKey).not.toHaveBeenCalled();
    expect(JSON.stringify(app.refs.nodes)).toBe(before);
    expect(app.refs.sel).toEqual(['a']);
    expect(app.refs.groups).toEqual([]);
    expect(localStorage.getItem('qlm_clipboard')).toBe(null);
    // back on the board the same keys act on it
    await act(async () => { app.setShellView('canvas'); });
    key('Delete');
    expect(ids(app)).toEqual(['b']);
    fromKey.mockRestore();
  }, 15000);

  test('off the board screen a plugin\'s canvas calls answer as with no board and change nothing; on it they reach the board', async () => {
    await seed([{ id: 'w1', name: 'One', nodes: [N('r', 'ref', 0, 0, { data: null, url: 'https://h/a.png' })], edges: [], groups: [] }], 'w1');
    localStorage.setItem('qlm_shell_view', 'canvas');
    const app = await mount();
    await act(async () => { app.setSel(['r']); });
    const caps = globalThis.QLMPluginProviders.create({}).capabilities;
    const c = { id: 'probe', manifest: {}, settings: {}, storage: {}, events: {}, log: () => {} };
    const canvas = { ...caps.canvas(c), ...caps.canvasWrite(c) };
    const calls = async () => ({
      nodes: canvas.getNodes().map((n) => n.id),
      selected: canvas.getSelectedNode(),
      image: await canvas.getNodeImage('r'),
      world: canvas.screenToWorld(10, 10),
      created: canvas.createNode('prompt', 0, 0, {}),
      imageNode: canvas.createImageNode({ dataUrl: PNG }),
      set: canvas.setNodeImage('r', PNG),
      saved: await canvas.saveNodeImage('r', PNG),
    });
    for (const view of ['home', 'plugins']) {
      await act(async () => { app.setShellView(view); });
      expect(MS().canvasBridge()).toBe(null);
      let got;
      await act(async () => { got = await calls(); });
      expect(got).toEqual({ nodes: [], selected: null, image: null, world: null, created: null, imageNode: null, set: false, saved: { ok: false, error: '画布能力未就绪' } });
      expect(app.refs.nodes).toMatchObject([{ id: 'r', data: { data: null, url: 'https://h/a.png' } }]);
      expect(app.refs.nodes).toHaveLength(1);
    }
    await act(async () => { app.setShellView('canvas'); });
    expect(canvas.getNodes().map((n) => n.id)).toEqual(['r']);
    let saved;
    await act(async () => { saved = await canvas.saveNodeImage('r', PNG); });
    expect(saved).toEqual({ ok: true });
    expect(app.refs.nodes[0].data).toMatchObject({ data: PNG, url: '', orig: 'https://h/a.png' });
  }, 15000);
});

describe('top bar service warning', () => {
  test.each([
    ['the default configuration (a service without a key)', { providers: [{ id: 'tuzi', keys: [{ id: 'daily', value: '' }] }] }, '请设置 Key'],
    ['no service', { providers: [] }, '未配置服务'],
    ['a service with a key', { providers: [{ id: 'p', keys: [{ id: 'k', value: 'sk-a' }] }] }, ''],
    ['a stored key shown masked', { providers: [{ id: 'p', keys: [{ id: 'k', value: '', filled: true }] }] }, ''],
  ])('%s', async (_, config, text) => {
    const { keyAnomalyOf } = await import('./main-screen.jsx');
    expect(keyAnomalyOf(config)).toBe(text);
  });
});
