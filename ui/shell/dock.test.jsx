import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { act } from 'react';
import '../storage/storage-contract.js';
import './dock-panels.js';
import './dock-sanitize.js';
import './dock-area.jsx';
import './minimap-fit.js';

const { loadState, moveTab } = globalThis.QLMDockArea;
const { sanitize } = globalThis.QLMUiDockSanitize;
const Panels = globalThis.QLMUIDockPanels;
const h = React.createElement;

const DEFAULTS = {
  left: { open: true, w: 318, list: ['groups', 'browser', 'styles'], active: 'browser' },
  right: { open: true, w: 330, list: ['prompts', 'gallery'], active: 'gallery' },
};
const REG = Object.fromEntries(['groups', 'browser', 'styles', 'prompts', 'gallery'].map((id) => [id, { title: id, icon: 'x', node: h('div', null, 'body-' + id) }]));

describe('layout loading and repair', () => {
  it('a stored layout listing one panel on both sides keeps it on the left only', () => {
    const raw = JSON.stringify({ left: { list: ['gallery', 'browser'], active: 'gallery' }, right: { list: ['prompts', 'gallery'], active: 'gallery' } });
    const s = sanitize(loadState(raw, DEFAULTS), REG, DEFAULTS);
    expect(s.left.list).toEqual(['gallery', 'browser', 'groups', 'styles']);
    expect(s.right.list).toEqual(['prompts']);
    expect(s.right.active).toBe('prompts');
  });

  it('a removed default does not come back; a repaired state is a copy, an intact one the same object', () => {
    const raw = JSON.stringify({ left: { list: ['groups', 'browser'], removed: ['styles'], active: 'browser' }, right: DEFAULTS.right });
    const loaded = loadState(raw, DEFAULTS);
    const s = sanitize(loaded, REG, DEFAULTS);
    expect(s).toBe(loaded);
    expect(s.left.list).not.toContain('styles');
  });

  it.each([
    ['not json', { w: 318, active: 'browser' }],
    [JSON.stringify({ left: { w: 40, open: false, list: [] } }), { w: 100, open: false, active: 'browser' }],
    [JSON.stringify({ left: { list: ['styles', 7], active: 'nope' } }), { list: ['styles'], active: 'styles' }],
  ])('loads %s', (raw, want) => {
    expect(loadState(raw, DEFAULTS).left).toMatchObject(want);
  });

  it('plugin panels join their declared side; duplicates in a list are dropped', () => {
    const reg = { ...REG, 'plugin:notes:pad': { title: 'pad', pluginId: 'notes', panelId: 'pad', side: 'left' } };
    const st = { left: { open: true, w: 318, list: ['browser', 'browser'], removed: [], active: 'browser' }, right: { open: true, w: 330, list: ['gallery'], removed: ['prompts'], active: '' } };
    const s = sanitize(st, reg, DEFAULTS);
    expect(s.left.list).toEqual(['browser', 'groups', 'styles', 'plugin:notes:pad']);
    expect(s.right).toMatchObject({ list: ['gallery'], active: 'gallery' });
  });
});

describe('moving tabs', () => {
  const base = () => loadState(null, DEFAULTS);
  it('refuses to empty a side', () => {
    const st = { ...base(), right: { ...base().right, list: ['gallery'], active: 'gallery' } };
    expect(moveTab(st, 'right', 'gallery', 'left', 0)).toEqual({ reject: '该栏至少保留一个面板' });
    const single = { ...st, left: { ...st.left, list: ['browser'] } };
    expect(moveTab(single, 'left', 'browser', 'left', 1)).toBe(single);
  });
  it.each([
    ['left', 'groups', 'left', 3, ['browser', 'styles', 'groups'], null],
    ['left', 'styles', 'left', 0, ['styles', 'groups', 'browser'], null],
    ['right', 'gallery', 'left', 1, ['groups', 'gallery', 'browser', 'styles'], ['prompts']],
  ])('%s:%s → %s at %i', (from, id, to, index, list, rest) => {
    const s = moveTab(base(), from, id, to, index);
    expect(s[to].list).toEqual(list);
    expect(s[to].active).toBe(id);
    if (rest) expect(s[from]).toMatchObject({ list: rest, active: rest[0] });
  });
});

describe('panel registry', () => {
  it('with plugins listed, built-in panels follow their plugin; plugin panels follow theirs', () => {
    const host = { list: () => [{ id: 'site-pane', enabled: true }, { id: 'kit-shelf', enabled: false }, { id: 'notes', enabled: true }, { id: 'off', enabled: false }] };
    const reg = Panels.build(host, [{ id: 'pad', pluginId: 'notes', side: 'left' }, { id: 'x', pluginId: 'off' }, { id: 'y', pluginId: 'phrasebook' }, { pluginId: 'notes' }]);
    expect(Object.keys(reg)).toEqual(['browser', 'plugin:notes:pad']);
    expect(reg['plugin:notes:pad']).toMatchObject({ title: 'pad', icon: 'puzzle', side: 'left', pluginId: 'notes', panelId: 'pad' });
    expect(Object.keys(Panels.build(null, []))).toEqual(['groups', 'browser', 'styles', 'prompts', 'gallery']);
  });
});

describe('dock area', () => {
  let host;
  let root;
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    host = document.createElement('div');
    document.body.appendChild(host);
    root = globalThis.ReactDOM.createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.useRealTimers();
  });
  const render = (props = {}) => act(() => root.render(h(globalThis.QLMDockArea, { panels: REG, defaults: DEFAULTS, renderIcon: () => null, ...props })));
  const css = (p) => document.documentElement.style.getPropertyValue(p);
  const fire = (el, type, x, y = 0) => act(() => { el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0 })); });

  it('publishes insets; closing the left dock leaves 52px; insets go back to 0px on unmount', () => {
    const seen = [];
    const on = (e) => seen.push(e.detail);
    window.addEventListener('qlm:dock-insets', on);
    render();
    expect(css('--qlm-dock-l')).toBe('370px');
    expect(css('--qlm-dock-r')).toBe('330px');
    act(() => { window.dispatchEvent(new CustomEvent('qlm:dock-toggle', { detail: { side: 'left' } })); });
    expect(css('--qlm-dock-l')).toBe('52px');
    expect(host.querySelector('.qlm-dock-left')).toBeNull();
    expect(seen.at(-1)).toEqual({ left: 52, right: 330 });
    window.removeEventListener('qlm:dock-insets', on);
    act(() => root.unmount());
    expect([css('--qlm-dock-l'), css('--qlm-dock-r')]).toEqual(['0px', '0px']);
    root = globalThis.ReactDOM.createRoot(host);
  });

  it('a resize to 40 px stores 100, with resizing events around it', () => {
    const events = [];
    const on = (e) => events.push(e.detail.active);
    window.addEventListener('qlm:dock-resizing', on);
    render();
    const handle = host.querySelector('.qlm-dock-left .qlm-dock-resize');
    fire(handle, 'pointerdown', 400);
    fire(window, 'pointermove', 400 - 278);
    fire(window, 'pointerup', 400 - 278);
    act(() => { vi.advanceTimersByTime(200); });
    expect(JSON.parse(localStorage.getItem('qlm.dock.v1')).left.w).toBe(100);
    expect(host.querySelector('.qlm-dock-left').style.width).toBe('100px');
    expect(css('--qlm-dock-l')).toBe('152px');
    expect(events).toEqual([true, false]);
    window.removeEventListener('qlm:dock-resizing', on);
  });

  it('dragging the right dock\'s only tab to the left is refused and the layout stays', () => {
    localStorage.setItem('qlm.dock.v1', JSON.stringify({ left: DEFAULTS.left, right: { open: true, w: 330, list: ['gallery'], removed: ['prompts'], active: 'gallery' } }));
    const onReject = vi.fn();
    render({ onReject });
    const area = host.querySelector('.qlm-dockarea');
    area.getBoundingClientRect = () => ({ left: 0, width: 1000, top: 0, height: 800, right: 1000, bottom: 800 });
    const tab = host.querySelector('.qlm-dock-right .qlm-dock-tab');
    fire(tab, 'pointerdown', 900, 10);
    fire(window, 'pointermove', 300, 12);
    expect(host.querySelector('.qlm-dock-ghost')).not.toBeNull();
    fire(window, 'pointerup', 300, 12);
    expect(onReject).toHaveBeenCalledWith('该栏至少保留一个面板');
    expect(Array.from(host.querySelectorAll('.qlm-dock-right .qlm-dock-tab')).map((b) => b.dataset.id)).toEqual(['gallery']);
  });

  it('a click without movement shows the tab; plugin panels mount once, else show their hint', () => {
    const mount = vi.fn((el) => { el.textContent = 'mounted'; });
    const reg = { ...REG, prompts: { title: '提示词库', pluginId: 'phrasebook', hint: '提示词库插件未安装 · 设置 → 插件 → 市场安装' }, gallery: { title: '图库', pluginId: 'picture-shelf' } };
    render({ panels: reg, pluginMount: (pid) => (pid === 'picture-shelf' ? mount : null) });
    expect(host.querySelector('.qlm-dock-right .qlm-dock-body').textContent).toBe('mounted');
    const promptsTab = host.querySelector('.qlm-dock-right .qlm-dock-tab[data-id="prompts"]');
    fire(promptsTab, 'pointerdown', 10);
    fire(window, 'pointerup', 11);
    expect(host.querySelector('.qlm-dock-right .qlm-dock-body').textContent).toBe('提示词库插件未安装 · 设置 → 插件 → 市场安装');
    render({ panels: reg, pluginMount: (pid) => (pid === 'picture-shelf' ? mount : null) });
    expect(mount).toHaveBeenCalledTimes(1);
  });
});

describe('minimap fit', () => {
  it('marks the minimap tight while it is less than 8 px right of the toolbar', async () => {
    document.body.innerHTML = '<div class="qlm-toolbar-wrap"><div class="qlm-toolbar"></div></div><div class="qlm-minimap"></div>';
    document.querySelector('.qlm-toolbar').getBoundingClientRect = () => ({ left: 100, right: 400 });
    const mini = document.querySelector('.qlm-minimap');
    mini.getBoundingClientRect = () => ({ left: 405, right: 600 });
    globalThis.QLMMiniMapFit.measure();
    expect(mini.classList.contains('qlm-minimap-tight')).toBe(true);
    mini.getBoundingClientRect = () => ({ left: 408, right: 600 });
    globalThis.QLMMiniMapFit.measure();
    expect(mini.classList.contains('qlm-minimap-tight')).toBe(false);
    expect(globalThis.QLMMiniMapFit.install()).toBe(true);
    expect(globalThis.QLMMiniMapFit.install()).toBe(false);
  });
});
