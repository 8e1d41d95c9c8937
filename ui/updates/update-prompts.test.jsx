import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { act } from 'react';
import '../shell/icons.js';
import './update-logic.js';
import './update-prompts.jsx';
import '../shell/frame.jsx';
import '../settings/settings-parts.jsx';

const h = React.createElement;
const { progressOf, railItemLabel } = globalThis.QLMUpdatePrompts;
const INFO = { version: '3.27.0', currentVersion: '3.26.154', notes: '修复若干问题', date: '2026-03-01 12:00:00.0 +00:00:00' };

// A host whose commands answer what the test says, when it says.
function fakeHost() {
  const calls = [];
  const pending = {};
  const listeners = new Map();
  let unlistened = 0;
  let listenGate = null;
  const host = {
    calls, listeners,
    get unlistened() { return unlistened; },
    answers: { check_update: () => Promise.resolve(INFO) },
    // The next command `name` stays open until the test settles it.
    hold(name) {
      host.answers[name] = () => new Promise((resolve, reject) => { pending[name] = { resolve, reject }; });
    },
    settle(name, how, v) { const p = pending[name]; delete pending[name]; return act(async () => { p[how](v); await Promise.resolve(); }); },
    holdListen() { listenGate = []; },
    releaseListen() { const g = listenGate; listenGate = null; g.forEach((f) => f()); },
    emit(payload) { return act(async () => { for (const fn of listeners.get('qlm-update-progress') || []) fn({ event: 'qlm-update-progress', payload }); }); },
  };
  globalThis.__ORVELLE__ = {
    core: { invoke: (cmd, args) => { calls.push(cmd); return (host.answers[cmd] || (() => Promise.resolve(null)))(args); } },
    event: {
      listen: (name, fn) => {
        const register = () => {
          listeners.set(name, [...(listeners.get(name) || []), fn]);
          return () => { unlistened += 1; listeners.set(name, (listeners.get(name) || []).filter((f) => f !== fn)); };
        };
        if (listenGate) return new Promise((r) => listenGate.push(() => r(register())));
        return Promise.resolve(register());
      },
    },
  };
  return host;
}

const flush = () => act(async () => { for (let i = 0; i < 5; i += 1) await Promise.resolve(); });

describe('update progress and labels', () => {
  it.each([
    [{ phase: 'downloading', downloaded: 5, total: 1000 }, 1, '正在下载… 1%'],
    [{ phase: 'downloading', downloaded: 999, total: 1000 }, 99, '正在下载… 99%'],
    [{ phase: 'downloading', downloaded: 0, total: 1000 }, 1, '正在下载… 1%'],
    [{ phase: 'downloading', downloaded: 500, total: 1000 }, 50, '正在下载… 50%'],
    [{ phase: 'downloading', downloaded: 500, total: null }, null, '正在下载…'],
    [{ phase: 'downloading', downloaded: 500, total: 0 }, null, '正在下载…'],
    [{ phase: 'installing' }, 100, '正在安装…'],
  ])('%j → %s', (payload, progress, label) => {
    const p = progressOf(payload);
    expect(p.progress).toBe(progress);
    expect(railItemLabel({ info: INFO, busy: true, ...p })).toBe(label);
  });

  it('the idle item offers the version with its notes', () => {
    expect(railItemLabel({ info: { version: '1.2.3', notes: '说明' }, busy: false })).toBe('升级到 v1.2.3：说明');
    expect(railItemLabel({ info: { version: '1.2.3', notes: '' }, busy: false })).toBe('升级到 v1.2.3');
  });
});

describe('navigation rail', () => {
  let node;
  let root;
  let host;
  let saved;
  beforeEach(() => {
    host = fakeHost();
    saved = [];
    globalThis.QLMMainScreen = { current: () => ({ saveNow: async () => { saved.push(host.calls.length); return true; } }) };
    node = document.createElement('div');
    document.body.appendChild(node);
    root = ReactDOM.createRoot(node);
  });
  afterEach(() => {
    act(() => root.unmount());
    node.remove();
    document.body.innerHTML = '';
    delete globalThis.__ORVELLE__;
    delete globalThis.QLMMainScreen;
  });

  const mount = async () => {
    act(() => root.render(h(globalThis.QLMUINavRail, { I: globalThis.QLMUIIcons.I, appVersion: '3.26.154' })));
    await flush();
  };
  const more = () => node.querySelector('.qlm-nav-more');
  const openMenu = async () => {
    if (!document.querySelector('.qlm-nav-more-menu')) act(() => more().click());
    await flush();
    return document.querySelector('.qlm-nav-more-menu');
  };
  const menuText = async () => (await openMenu()).textContent;
  const item = () => document.querySelector('.qlm-nav-more-up');

  it('offers a found update, follows the download and installs once on a double click', async () => {
    host.hold('install_update');
    await mount();
    expect(more().classList.contains('has-update')).toBe(true);
    expect(more().getAttribute('title')).toBe('发现新版本 v3.27.0，点击升级');
    expect(more().querySelector('.qlm-nav-up')).not.toBeNull();
    expect(await menuText()).toContain('发现新版本 v3.27.0');
    expect(item().textContent).toBe('升级到 v3.27.0：修复若干问题');

    act(() => item().click());
    await flush();
    // Choosing closes the menu; a second choice while busy starts nothing.
    expect(document.querySelector('.qlm-nav-more-menu')).toBeNull();
    await openMenu();
    act(() => item().click());
    await flush();
    expect(host.calls.filter((c) => c === 'install_update')).toHaveLength(1);
    // The open board was written before the installation was asked for.
    expect(saved).toEqual([host.calls.indexOf('install_update')]);
    expect(more().classList.contains('qlm-nav-more-upgrading')).toBe(true);

    await openMenu();
    await host.emit({ phase: 'downloading', downloaded: 5, total: 1000 });
    expect(item().textContent).toBe('正在下载… 1%');
    expect(item().classList.contains('qlm-nav-more-up-busy')).toBe(true);
    await host.emit({ phase: 'downloading', downloaded: 999, total: 1000 });
    expect(item().textContent).toBe('正在下载… 99%');
    await host.emit({ phase: 'downloading', downloaded: 1200, total: null });
    expect(item().textContent).toBe('正在下载…');
    expect(more().querySelector('.qlm-nav-up-bar').classList.contains('qlm-nav-up-indet')).toBe(true);
    expect(more().querySelector('.qlm-nav-up-bar').getAttribute('stroke-dasharray')).toBe('10 47');
    await host.emit({ phase: 'installing' });
    expect(item().textContent).toBe('正在安装…');
    expect(more().querySelector('.qlm-nav-up-bar').getAttribute('stroke-dashoffset')).toBe('0');
  });

  it('a failed installation shows its reason and can be retried', async () => {
    host.hold('install_update');
    await mount();
    await openMenu();
    act(() => item().click());
    await flush();
    await host.settle('install_update', 'reject', new Error('更新包签名校验失败：签名不符'));
    const text = await menuText();
    expect(text).toContain('更新失败：更新包签名校验失败：签名不符');
    expect(item().textContent).toBe('升级到 v3.27.0：修复若干问题');
    expect(more().classList.contains('qlm-nav-more-upgrading')).toBe(false);
    expect(host.listeners.get('qlm-update-progress')).toHaveLength(0);
    host.hold('install_update');
    act(() => item().click());
    await flush();
    expect(host.calls.filter((c) => c === 'install_update')).toHaveLength(2);
  });

  it('a release withdrawn before the installation: up to date, no update item', async () => {
    host.answers.install_update = () => Promise.resolve(false);
    await mount();
    await openMenu();
    act(() => item().click());
    await flush();
    const menu = await openMenu();
    expect(menu.textContent).toContain('已是最新版本');
    expect(item()).toBeNull();
    expect(more().classList.contains('has-update')).toBe(false);
    expect([...menu.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['检查更新']);
  });

  it('up to date, a failed check and the check again', async () => {
    host.answers.check_update = () => Promise.resolve(null);
    await mount();
    expect(more().classList.contains('has-update')).toBe(false);
    expect(await menuText()).toContain('已是最新版本');
    host.answers.check_update = () => Promise.reject(new Error('更新源返回状态 500'));
    act(() => [...document.querySelectorAll('.qlm-nav-more-menu button')].find((b) => b.textContent === '检查更新').click());
    await flush();
    expect(await menuText()).toContain('检查失败：更新源返回状态 500');
    host.answers.check_update = () => Promise.resolve(INFO);
    act(() => [...document.querySelectorAll('.qlm-nav-more-menu button')].find((b) => b.textContent === '检查更新').click());
    await flush();
    expect(item().textContent).toBe('升级到 v3.27.0：修复若干问题');
  });

  it('a progress listener registered only after the installation ended is removed at once', async () => {
    host.hold('install_update');
    host.holdListen();
    await mount();
    await openMenu();
    act(() => item().click());
    await flush();
    await host.settle('install_update', 'reject', new Error('下载更新包失败：服务器返回状态 404'));
    host.releaseListen();
    await flush();
    expect(host.listeners.get('qlm-update-progress')).toHaveLength(0);
    expect(host.unlistened).toBe(1);
  });

  it('browser edition: no message and no update item, only the check', async () => {
    delete globalThis.__ORVELLE__;
    await mount();
    const menu = await openMenu();
    expect(menu.querySelector('.qlm-nav-more-status')).toBeNull();
    expect([...menu.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['检查更新']);
    expect(menu.textContent).toBe('版本 3.26.154检查更新');
  });
});

describe('settings group', () => {
  let node;
  let root;
  let host;
  beforeEach(() => {
    host = fakeHost();
    node = document.createElement('div');
    document.body.appendChild(node);
    root = ReactDOM.createRoot(node);
  });
  afterEach(() => {
    act(() => root.unmount());
    node.remove();
    delete globalThis.__ORVELLE__;
  });
  const mount = async () => {
    act(() => root.render(h(globalThis.QLMUIUpdatePrompts.SettingsGroup, { version: '3.26.154' })));
    await flush();
  };
  const button = (t) => [...node.querySelectorAll('button')].find((b) => b.textContent === t);
  const click = async (t) => { act(() => button(t).click()); await flush(); };

  it('checks on demand and installs with the button disabled while it runs', async () => {
    await mount();
    expect(node.textContent).toContain('v3.26.154');
    expect(node.textContent).toContain('签名校验通过才会安装');
    expect(button('立即更新')).toBeUndefined();
    expect(host.calls).toEqual([]);
    await click('检查更新');
    expect(node.textContent).toContain('发现新版本 v3.27.0：修复若干问题');
    host.hold('install_update');
    await click('立即更新');
    expect(node.textContent).toContain('正在下载并安装，完成后会自动重启…');
    expect(button('立即更新').disabled).toBe(true);
    await click('立即更新');
    expect(host.calls.filter((c) => c === 'install_update')).toHaveLength(1);
    await host.settle('install_update', 'reject', new Error('更新包大小超出限制'));
    expect(node.textContent).toContain('更新失败：更新包大小超出限制');
    expect(button('立即更新').disabled).toBe(false);
  });

  it('up to date, a withdrawn release and a missing host', async () => {
    host.answers.check_update = () => Promise.resolve(null);
    await mount();
    await click('检查更新');
    expect(node.textContent).toContain('已是最新版本（v3.26.154）');
    host.answers.check_update = () => Promise.resolve(INFO);
    await click('检查更新');
    host.answers.install_update = () => Promise.resolve(false);
    await click('立即更新');
    expect(node.textContent).toContain('已是最新版本（v3.26.154）');
    expect(button('立即更新')).toBeUndefined();
    delete globalThis.__ORVELLE__;
    await click('检查更新');
    expect(node.textContent).toContain('检查失败：桌面壳未就绪');
  });
});
