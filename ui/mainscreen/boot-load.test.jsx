// The main screen's start-up load over the page's real modules and local
// storage (browser edition in jsdom): a slow or failing board read never lets
// the stand-in board be written over the user's boards, and an unreadable
// index comes back from the boards' own keys, not from its older copy.
import { describe, test, expect, beforeEach, afterEach } from 'vitest';
import { act } from 'react';
import '../test-fakes/page-modules.js';
import { injectStartModules } from '../test-fakes/main-screen-mount.js';

const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });
const B = (id, name, nodes = [], extra = {}) => ({ id, name, nodes, edges: [], groups: [], category: '', starred: false, deleted: false, lastUsed: 1, ...extra });
const tick = (ms = 10) => act(async () => { await new Promise((r) => setTimeout(r, ms)); });
const raw = (k) => localStorage.getItem(k);
const stored = (id) => JSON.parse(raw('qlm_ws_' + id) || 'null');
const app = () => globalThis.QLMMainScreen.current();

let root;
let el;
async function until(check, what, ms = 60000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return;
    await tick(25);
  }
  throw new Error('never: ' + what);
}
async function mount() {
  const ctx = await injectStartModules();
  el = document.createElement('div');
  document.body.appendChild(el);
  root = globalThis.ReactDOM.createRoot(el);
  await act(async () => { root.render(React.createElement(globalThis.QLMMainScreen.MainScreen, { boot: ctx })); });
  await until(() => app() && app().refs.loaded && app().refs.historyWsId, 'the screen loaded');
  return app();
}

beforeEach(() => {
  localStorage.clear();
  globalThis.QLMBoardStore.resetForTests();
});
afterEach(async () => {
  delete globalThis.__QLM_E2E_BOARD_READ__;
  if (root) await act(async () => { root.unmount(); });
  root = null;
  if (el) el.remove();
});

describe('start-up load', () => {
  test('a board read held past the watchdog: the stand-in shows, nothing is written, the edit becomes a board of its own', async () => {
    await globalThis.QLMServiceApi.api('workspaces', { workspaces: [B('ws_default', 'Mine', [N('a', 'prompt', 0, 0, { text: 'keep' })]), B('w2', 'Two')], activeId: 'ws_default' });
    const index = raw('qlm_web_workspaces');
    const mine = raw('qlm_ws_ws_default');
    let answer;
    globalThis.__QLM_E2E_BOARD_READ__ = { until: new Promise((r) => { answer = r; }) };
    localStorage.setItem('qlm_shell_view', 'canvas');
    const a = await mount();
    expect(a.refs.workspaces.map((w) => w.name)).toEqual(['绘馆 1']);
    expect(el.textContent).toContain('等待画布读取，暂未保存');
    await act(async () => { a.commitCanvas([N('x', 'prompt', 0, 0, { text: 'typed while waiting' })]); });
    await act(async () => { await a.saveNow(); });
    expect(raw('qlm_web_workspaces')).toBe(index);
    expect(raw('qlm_ws_ws_default')).toBe(mine);
    // the read answers: the user's boards as they were, the edit beside them
    answer();
    await until(() => a.refs.boardsReadOk, 'the board read');
    const list = a.refs.workspaces;
    expect(list.find((w) => w.id === 'ws_default').nodes.map((n) => n.data.text)).toEqual(['keep']);
    const own = list.find((w) => w.id !== 'ws_default' && w.id !== 'w2');
    expect(own.nodes.map((n) => n.data.text)).toEqual(['typed while waiting']);
    await until(() => stored(own.id), 'the edit stored as its own board');
    expect(stored('ws_default').nodes.map((n) => n.data.text)).toEqual(['keep']);
    expect(el.textContent).not.toContain('等待画布读取，暂未保存');
  }, 30000);

  test('a failing board read shows the bar with its error and writes nothing; 重试 reads again', async () => {
    await globalThis.QLMServiceApi.api('workspaces', { workspaces: [B('w1', 'One', [N('a', 'prompt', 0, 0)])], activeId: 'w1' });
    const index = raw('qlm_web_workspaces');
    globalThis.__QLM_E2E_BOARD_READ__ = { fail: 'disk gone' };
    const a = await mount();
    const bar = el.querySelector('.qlm-read-bar');
    expect(bar.textContent).toContain('画布读取失败，暂不保存：disk gone');
    await act(async () => { a.commitCanvas([N('x', 'prompt', 0, 0)]); });
    await act(async () => { await a.saveNow(); });
    expect(raw('qlm_web_workspaces')).toBe(index);
    delete globalThis.__QLM_E2E_BOARD_READ__;
    await act(async () => { [...bar.querySelectorAll('button')].find((b) => b.textContent === '重试').click(); });
    await until(() => a.refs.boardsReadOk && a.refs.workspaces.some((w) => w.id === 'w1'), 'the boards after the retry');
    expect(el.querySelector('.qlm-read-bar')).toBe(null);
  }, 20000);

  test('an unreadable index: every board returns with its newest content, the older copy is not laid over it', async () => {
    await globalThis.QLMServiceApi.api('workspaces', {
      workspaces: [B('w1', 'One', [N('a', 'prompt', 0, 0, { text: 'new one' })], { lastUsed: 2000 }), B('w2', 'Two', [N('b', 'prompt', 0, 0, { text: 'new two' })], { lastUsed: 3000 })],
      activeId: 'w1',
    });
    // the document from before the split: older content of both boards
    localStorage.setItem('qlm_web_workspaces_legacy', JSON.stringify({
      workspaces: [B('w1', 'One', [N('a', 'prompt', 0, 0, { text: 'old one' })], { lastUsed: 1000 }), B('w2', 'Two', [N('b', 'prompt', 0, 0, { text: 'old two' })], { lastUsed: 1000 })],
      activeId: 'w1',
    }));
    localStorage.setItem('qlm_web_workspaces', '{');
    const a = await mount();
    await until(() => a.refs.boardsReadOk, 'the board read');
    const text = (id) => a.refs.workspaces.find((w) => w.id === id).nodes.map((n) => n.data.text);
    expect(text('w1')).toEqual(['new one']);
    expect(text('w2')).toEqual(['new two']);
    expect(raw('qlm_web_workspaces')).not.toBe(raw('qlm_web_workspaces_legacy'));
    expect(JSON.parse(raw('qlm_web_workspaces_legacy')).workspaces[0].nodes[0].data.text).toBe('old one');
  }, 20000);
});
