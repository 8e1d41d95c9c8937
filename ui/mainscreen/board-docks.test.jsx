// The docks on the board screen, mounted with the real page modules in
// jsdom (browser edition): both docks and their tabs are drawn, their insets
// are published (the viewport store waits for them), the right dock follows
// the screen's drawer, and plugin panels are found for the registry.
import { describe, test, expect, beforeEach, afterEach } from 'vitest';
import { act } from 'react';
import '../test-fakes/page-modules.js';
import { mountMainScreen } from '../test-fakes/main-screen-mount.js';

const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });
const wait = (ms) => act(async () => { await new Promise((r) => setTimeout(r, ms)); });
const prop = (name) => document.documentElement.style.getPropertyValue(name);

let root;
let el;
async function mountOnBoard() {
  await globalThis.QLMServiceApi.api('workspaces', { workspaces: [{ id: 'w1', name: 'One', nodes: [N('a', 'prompt', 0, 0, { text: 'x' })], edges: [], groups: [] }], activeId: 'w1' });
  localStorage.setItem('qlm_ws_active', 'w1');
  localStorage.setItem('qlm_shell_view', 'canvas');
  const m = await mountMainScreen();
  root = m.root;
  el = m.el;
  return m.app;
}

async function until(fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out');
    await wait(20);
  }
}

beforeEach(() => {
  localStorage.clear();
  globalThis.QLMBoardStore.resetForTests();
  document.documentElement.style.removeProperty('--qlm-dock-l');
  document.documentElement.style.removeProperty('--qlm-dock-r');
});
afterEach(async () => {
  if (root) await act(async () => { root.unmount(); });
  root = null;
  if (el) el.remove();
  delete globalThis.__testPanels;
});

describe('docks on the board screen', () => {
  test('both docks with their default tabs; insets published; a missing gallery plugin shows its hint; home removes them', async () => {
    const app = await mountOnBoard();
    await until(() => el.querySelector('.qlm-dock-left') && el.querySelector('.qlm-dock-right'));
    const tabs = (side) => [...el.querySelectorAll('.qlm-dock-' + side + ' .qlm-dock-tab')].map((b) => b.getAttribute('data-id'));
    expect(tabs('left')).toEqual(['groups', 'browser', 'styles']);
    expect(tabs('right')).toEqual(['prompts', 'gallery']);
    expect(el.querySelector('.qlm-dock-right .qlm-dock-body').textContent).toBe('图库插件未安装 · 设置 → 插件 → 市场安装');
    expect(prop('--qlm-dock-l')).toBe('370px');
    expect(prop('--qlm-dock-r')).toBe('330px');
    await act(async () => { app.goHome(); });
    expect(el.querySelector('.qlm-dockarea')).toBeNull();
    expect(prop('--qlm-dock-l')).toBe('0px');
    expect(prop('--qlm-dock-r')).toBe('0px');
  }, 20000);

  test('a pan of the board is stored under the board\'s viewport key', async () => {
    const app = await mountOnBoard();
    await until(() => prop('--qlm-dock-l'));
    await act(async () => { app.setViewport({ x: 123, y: -45, scale: 0.75 }); });
    const stored = await until(() => app.lsGet('qlm_viewport_w1', null), 5000);
    expect(stored).toEqual({ x: 123, y: -45, scale: 0.75 });
  }, 20000);

  test('the right dock follows the drawer: closing it by the toggle is remembered, a drawer tab shows its panel', async () => {
    const app = await mountOnBoard();
    await until(() => el.querySelector('.qlm-dock-right'));
    await act(async () => { app.setDrawerTab('prompts'); });
    expect(el.querySelector('.qlm-dock-right .qlm-dock-tab.active').getAttribute('data-id')).toBe('prompts');
    expect(el.querySelector('.qlm-dock-right .qlm-dock-body').textContent).toBe('提示词库插件未安装 · 设置 → 插件 → 市场安装');
    await act(async () => { window.dispatchEvent(new CustomEvent('qlm:dock-toggle', { detail: { side: 'right' } })); });
    expect(el.querySelector('.qlm-dock-right')).toBeNull();
    expect(app.refs.drawerOpen).toBe(false);
    expect(localStorage.getItem('qlm_drawer_open')).toBe('0');
    expect(prop('--qlm-dock-r')).toBe('0px');
    await act(async () => { app.setDrawerOpen(true); });
    expect(el.querySelector('.qlm-dock-right')).not.toBeNull();
    expect(prop('--qlm-dock-r')).toBe('330px');
  }, 20000);
});

describe('plugin panels for the docks', () => {
  const D = () => globalThis.QLMUIBoardDocks;
  const mk = (pluginId, id) => { const f = () => {}; f.tag = pluginId + '/' + id; return { pluginId, id, title: id, mount: f }; };
  let saved;
  beforeEach(() => { saved = globalThis.wPluginPanels; });
  afterEach(() => { globalThis.wPluginPanels = saved; });

  test.each([
    ['picture-shelf', 'picture-shelf/main'],
    ['site-pane', 'other/site-pane-panel'],
    ['kit-shelf', null],
  ])('the built-in panel of %s mounts %s', (pluginId, want) => {
    const list = [mk('picture-shelf', 'main'), mk('other', 'site-pane-panel'), mk('notes', 'pad')];
    globalThis.wPluginPanels = () => list;
    const m = D().pluginMountOf(pluginId, undefined);
    expect(m ? m.tag : null).toBe(want);
  });

  test('a declared plugin panel joins the registry under its plugin and id; built-in plugins serve the fixed panels only', () => {
    globalThis.wPluginPanels = () => [mk('notes', 'pad'), { ...mk('picture-shelf', 'extra') }];
    const reg = D().panelsOf();
    expect(Object.keys(reg)).toEqual(expect.arrayContaining(['groups', 'browser', 'styles', 'prompts', 'gallery', 'plugin:notes:pad']));
    expect(reg).not.toHaveProperty('plugin:picture-shelf:extra');
  });
});
