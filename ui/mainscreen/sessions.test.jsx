// Open boards as tabs over the page's real modules and local storage (the
// browser edition in jsdom): switching keeps what the user did, closing picks
// the neighbour, at most five sessions stay, an edit made while a board's
// images load is never replaced by the copy read before it.
import { describe, test, expect, beforeEach, afterEach } from 'vitest';
import { act } from 'react';
import '../test-fakes/page-modules.js';
import { mountMainScreen } from '../test-fakes/main-screen-mount.js';

const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });
const B = (id, name, nodes = []) => ({ id, name, nodes, edges: [], groups: [], category: '', starred: false, deleted: false, lastUsed: 1 });
const stored = (id) => JSON.parse(localStorage.getItem('qlm_ws_' + id) || 'null');
const tick = (ms = 10) => act(async () => { await new Promise((r) => setTimeout(r, ms)); });

let root;
let el;
const realConfirm = window.confirm;
async function mount(boards, activeId) {
  await globalThis.QLMServiceApi.api('workspaces', { workspaces: boards, activeId });
  localStorage.setItem('qlm_ws_active', activeId);
  const m = await mountMainScreen();
  root = m.root;
  el = m.el;
  return m.app;
}
async function until(check, what) {
  for (let i = 0; i < 300; i++) {
    if (check()) return;
    await tick(20);
  }
  throw new Error('never: ' + what);
}

beforeEach(() => {
  localStorage.clear();
  globalThis.QLMBoardStore.resetForTests();
});
afterEach(async () => {
  window.confirm = realConfirm;
  if (root) await act(async () => { root.unmount(); });
  // a switch's list write lands after the frame that shows the board (at the
  // latest 250 ms later): let it land here, not in the next case's storage
  await new Promise((r) => setTimeout(r, 300));
  root = null;
  if (el) el.remove();
});

describe('open boards', () => {
  test('a board the user emptied stays empty through a switch and back; its stored copy is empty too', async () => {
    const app = await mount([B('w1', 'One', [N('a', 'prompt', 0, 0), N('b', 'prompt', 0, 200)]), B('w2', 'Two', [N('c', 'prompt', 0, 0)])], 'w1');
    await tick(1300); // past the load's quiet window
    await act(async () => { app.commitCanvas([], [], []); });
    await act(async () => { app.switchWs('w2'); });
    expect(app.refs.workspaces.find((w) => w.id === 'w1').nodes).toEqual([]);
    await act(async () => { app.switchWs('w1'); });
    expect(app.refs.nodes).toEqual([]);
    await until(() => { const s = stored('w1'); return s && s.nodes.length === 0; }, 'the emptied board stored');
  }, 20000);

  test('switching back to a board untouched while away brings its very node objects and cards; one changed while away shows its new content', async () => {
    const app = await mount([
      B('w1', 'One', [N('a', 'prompt', 0, 0, { title: 'alpha' }), N('b', 'prompt', 0, 300, { title: 'beta' })]),
      B('w2', 'Two', [N('a', 'prompt', 40, 40, { title: 'other board' })]),
    ], 'w1');
    await act(async () => { app.setShellView('canvas'); });
    const title = () => { const t = el.querySelector('.qlm-world > [data-node-id="a"] .qlm-node-title'); return t ? t.textContent : null; };
    await until(() => title() === 'alpha', "w1's card");
    const nodes = app.refs.nodes;
    const card = el.querySelector('.qlm-world > [data-node-id="a"]');
    await act(async () => { app.switchWs('w2'); });
    await until(() => title() === 'other board', "w2's card");
    await act(async () => { app.switchWs('w1'); });
    expect(app.refs.nodes).toBe(nodes);
    expect(title()).toBe('alpha');
    expect(el.querySelector('.qlm-world > [data-node-id="a"]')).toBe(card);
    // away again; another page's edit of w1 comes in through the sync
    await act(async () => { app.switchWs('w2'); });
    const synced = app.refs.workspaces.map((w) => (w.id !== 'w1' ? w
      : { ...w, nodes: [{ ...w.nodes[0], data: { ...w.nodes[0].data, title: 'edited elsewhere' } }, w.nodes[1]] }));
    await act(async () => { app.sessions.refreshSessionsFromList(synced); });
    await act(async () => { app.switchWs('w1'); });
    expect(app.refs.nodes.map((n) => n.data.title)).toEqual(['edited elsewhere', 'beta']);
    expect(title()).toBe('edited elsewhere');
    // nothing of w2 in w1's world
    expect([...el.querySelectorAll('.qlm-world > [data-node-id]')].map((x) => x.getAttribute('data-node-id')).sort()).toEqual(['a', 'b']);
  }, 20000);

  test('a sixth open board lets the oldest session go, not the shown one; its content stays listed', async () => {
    const boards = [1, 2, 3, 4, 5, 6].map((i) => B('w' + i, 'B' + i, [N('n' + i, 'prompt', 0, 0, { text: 't' + i })]));
    const app = await mount(boards, 'w1');
    for (const i of [2, 3, 4, 5, 6]) await act(async () => { app.openBoardFromHome('w' + i); });
    const st = app.refs.sessionsStore;
    expect(st.size()).toBe(5);
    expect(st.has('w1')).toBe(false);
    expect(st.getActiveId()).toBe('w6');
    expect(app.refs.workspaces.find((w) => w.id === 'w1').nodes.map((n) => n.id)).toEqual(['n1']);
    await act(async () => { app.switchWs('w1'); });
    expect(app.refs.nodes.map((n) => n.id)).toEqual(['n1']);
  }, 20000);

  test('a board renamed right after it was opened keeps its new name in the stored list', async () => {
    const app = await mount(['w1', 'w2'].map((id) => B(id, id, [N('n' + id, 'prompt', 0, 0)])), 'w1');
    await act(async () => { app.setShellView('canvas'); });
    await act(async () => { app.openBoardFromHome('w2'); });
    await act(async () => { app.renameWs('w2', '新名字'); });
    await tick(400);
    const list = JSON.parse(localStorage.getItem('qlm_web_workspaces'));
    expect(list.workspaces.find((w) => w.id === 'w2').name).toBe('新名字');
    expect(list.activeId).toBe('w2');
  }, 20000);

  test('closing tabs: the middle one activates its left neighbour, a dirty one asks and a no keeps it, the last goes home', async () => {
    const app = await mount(['w1', 'w2', 'w3'].map((id) => B(id, id === 'w2' ? '<b>二</b>' : id, [N('n' + id, 'prompt', 0, 0)])), 'w1');
    await act(async () => { app.setShellView('canvas'); });
    for (const id of ['w2', 'w3']) await act(async () => { app.openBoardFromHome(id); });
    await act(async () => { app.switchWs('w2'); });
    await act(async () => { await app.closeTab('w2'); });
    expect(app.openTabsRef.current).toEqual(['w1', 'w3']);
    expect(app.activeWsIdRef.current).toBe('w1');
    expect(JSON.parse(localStorage.getItem('qlm_tabs_open'))).toEqual(['w1', 'w3']);
    // an edit since it was opened: asked, and a no changes nothing
    await tick(1300);
    await act(async () => { app.commitCanvas(app.refs.nodes.map((n) => ({ ...n, x: 500 }))); });
    const asked = [];
    window.confirm = (t) => { asked.push(t); return false; };
    let answer;
    await act(async () => { answer = await app.closeTab('w1'); });
    expect(asked).toEqual(['「w1」有未保存修改，关闭前将先保存。确定关闭？']);
    expect(answer).toBe(false);
    expect(app.openTabsRef.current).toEqual(['w1', 'w3']);
    window.confirm = () => true;
    await act(async () => { await app.closeTab('w1'); });
    expect(app.activeWsIdRef.current).toBe('w3');
    await until(() => (stored('w1') || { nodes: [] }).nodes.some((n) => n.x === 500), 'the closed board saved');
    await act(async () => { await app.closeTab('w3'); });
    expect(app.openTabsRef.current).toEqual([]);
    expect(app.refs.shellView).toBe('home');
  }, 30000);

  test('stored tabs naming no board open the active board\'s tab', async () => {
    localStorage.setItem('qlm_tabs_open', JSON.stringify(['nope']));
    const app = await mount([B('w1', 'One'), B('w2', 'Two')], 'w2');
    expect(app.openTabsRef.current).toEqual(['w2']);
  }, 15000);

  test('an edit made while the board\'s images are read survives the read', async () => {
    const app = await mount([B('w1', 'One', [N('a', 'prompt', 0, 0, { text: 'before' })])], 'w1');
    await tick(1300);
    const realConvert = globalThis.QLMImageConvert;
    const realStore = globalThis.QLMBoardStore;
    let release;
    const held = new Promise((r) => { release = r; });
    try {
      globalThis.QLMImageConvert = { ...realConvert, wBoardNeedsHydrate: (b) => !b.hydrated };
      globalThis.QLMBoardStore = Object.create(realStore, {
        loadBoard: { value: async (b) => { await held; return { ...b, hydrated: true, nodes: b.nodes.map((n) => ({ ...n, data: { ...n.data, text: 'read' } })) }; } },
      });
      let done;
      await act(async () => { done = app.hydrateAndReload('w1'); });
      await act(async () => { app.commitCanvas(app.refs.nodes.map((n) => ({ ...n, data: { ...n.data, text: 'typed' } }))); });
      release();
      await act(async () => { await done; });
      expect(app.refs.nodes[0].data.text).toBe('typed');
    } finally {
      globalThis.QLMImageConvert = realConvert;
      globalThis.QLMBoardStore = realStore;
    }
  }, 15000);
});
