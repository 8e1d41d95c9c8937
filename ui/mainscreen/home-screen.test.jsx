// The home screen over the page's real modules and local storage (browser
// edition in jsdom): new, duplicate, trash and purge write the list the user
// expects; names from boards are shown as text.
import { describe, test, expect, beforeEach, afterEach } from 'vitest';
import { act } from 'react';
import '../test-fakes/page-modules.js';
import { mountMainScreen } from '../test-fakes/main-screen-mount.js';

const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });
const B = (id, name, extra = {}) => ({ id, name, nodes: [N('n_' + id, 'prompt', 0, 0)], edges: [], groups: [], category: '', starred: false, deleted: false, lastUsed: Date.now(), ...extra });
const tick = (ms = 10) => act(async () => { await new Promise((r) => setTimeout(r, ms)); });
const index = () => JSON.parse(localStorage.getItem('qlm_web_workspaces'));

let root;
let el;
const realConfirm = window.confirm;
async function mount(boards, activeId = boards[0].id) {
  await globalThis.QLMServiceApi.api('workspaces', { workspaces: boards, activeId });
  localStorage.setItem('qlm_ws_active', activeId);
  localStorage.setItem('qlm_shell_view', 'home');
  const m = await mountMainScreen();
  root = m.root;
  el = m.el;
  await tick(1300);
  return m.app;
}
const button = (text, scope = el) => [...scope.querySelectorAll('button')].find((b) => b.textContent === text || b.title === text);
const click = (node) => act(async () => { node.click(); });
const side = (view) => el.querySelector('.qlm-home-side-item[data-view="' + view + '"]');
const cards = () => [...el.querySelectorAll('.qlm-home-card .qlm-home-card-title')].map((t) => t.textContent);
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
  root = null;
  if (el) el.remove();
});

describe('home screen', () => {
  test('新建画布 with three boards makes 绘馆 4 and opens it; 海报 duplicated twice gives 海报 副本 and 海报 副本 2', async () => {
    const app = await mount([B('w1', 'A'), B('w2', '海报'), B('w3', 'C')]);
    await click(button('新建画布', el.querySelector('.qlm-home-head')));
    expect(app.refs.workspaces.map((w) => w.name)).toEqual(['A', '海报', 'C', '绘馆 4']);
    expect(app.refs.shellView).toBe('canvas');
    expect(app.activeWsIdRef.current).toBe(app.refs.workspaces[3].id);
    await act(async () => { app.setShellView('home'); });
    const dup = () => button('创建副本', el.querySelector('.qlm-home-card[data-ws-id="w2"]'));
    await click(dup());
    await click(dup());
    expect(app.refs.workspaces.map((w) => w.name).slice(4)).toEqual(['海报 副本', '海报 副本 2']);
    await until(() => index().workspaces.length === 6, 'the copies stored');
  }, 20000);

  test('all boards in the trash: 清空回收站 is refused with 至少保留一个画布 and nothing changes', async () => {
    const app = await mount([B('w1', 'A', { deleted: true }), B('w2', 'B', { deleted: true })]);
    window.confirm = () => true;
    await click(side('trash'));
    const rev = index().rev;
    await click(button('清空回收站'));
    await until(() => el.textContent.includes('至少保留一个画布'), 'the refusal');
    expect(app.refs.workspaces.map((w) => w.id)).toEqual(['w1', 'w2']);
    expect(index().rev).toBe(rev);
  }, 15000);

  test('a board never used is under 更早; ab finds AB 草图; a name with markup shows as text everywhere', async () => {
    const evil = '<img src=x onerror=alert(1)>';
    const app = await mount([B('w1', 'AB 草图'), B('w2', 'old', { lastUsed: 0 }), B('w3', evil)], 'w3');
    expect([...el.querySelectorAll('.qlm-home-group-head')].map((h) => h.textContent)).toContain('更早（1）');
    expect(cards()).toContain(evil);
    expect(el.querySelector('.qlm-home img')).toBe(null);
    const search = el.querySelector('.qlm-home-search');
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      set.call(search, 'ab');
      search.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(cards()).toEqual(['AB 草图']);
    // the tab and the top bar on the board screen, and the close confirmation
    await act(async () => { app.setShellView('canvas'); });
    expect(el.querySelector('.qlm-tab[data-ws-id="w3"] .qlm-tab-name').textContent).toBe(evil);
    expect(el.querySelector('.qlm-topbar-title').textContent).toBe(evil);
    // the hand-built confirmation of the desktop host sets its texts as text
    const answer = globalThis.QLMUIConfirm.ask({ title: evil, text: '「' + evil + '」' });
    const box = document.querySelector('.qlm-confirm-overlay');
    expect(box.textContent).toContain('「' + evil + '」');
    expect(document.querySelector('img[src="x"]')).toBe(null);
    await act(async () => { box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); });
    expect(await answer).toBe(true);
  }, 15000);

  test('删除选中 of three boards in the trash: the asked text, one list write, their keys gone', async () => {
    const app = await mount([B('w1', 'live'), B('t1', 'x', { deleted: true }), B('t2', 'y', { deleted: true }), B('t3', 'z', { deleted: true })]);
    const asked = [];
    window.confirm = (t) => { asked.push(t); return true; };
    await click(side('trash'));
    await click(button('批量管理'));
    for (const id of ['t1', 't2', 't3']) await click(el.querySelector('.qlm-home-card[data-ws-id="' + id + '"]'));
    const rev = index().rev;
    await click(button('删除选中'));
    expect(asked).toEqual(['确定彻底删除选中的画布？此操作不可恢复。']);
    await until(() => index().rev !== rev, 'the list write');
    await tick(300);
    expect(index().rev).toBe(rev + 1);
    expect(index().workspaces.map((w) => w.id)).toEqual(['w1']);
    for (const id of ['t1', 't2', 't3']) expect(localStorage.getItem('qlm_ws_' + id)).toBe(null);
    expect(app.refs.workspaces.map((w) => w.id)).toEqual(['w1']);
    expect(el.querySelector('.qlm-home-empty').textContent).toBe('回收站为空');
  }, 20000);
});
