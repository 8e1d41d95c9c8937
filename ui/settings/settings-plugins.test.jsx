import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import './settings-logic.js';
import './settings-parts.jsx';
import './settings-plugins.jsx';
import '../shell/frame.jsx';
import { click, byText } from '../test-fakes/dom-events.js';

vi.setConfig({ testTimeout: 30000 });

// The rail's plugin page over a desktop market that cannot be reached: the
// page asks again only after a back-off (30 s, then 60 s, …) or when the
// user asks, and shows one state.
let host;
let root;
let list;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  list = vi.fn(async () => { throw new Error('市场不可达：HTTP 500'); });
  globalThis.QLMDesktop = { isHosted: () => true, market: { installed: async () => [], list } };
  host = document.createElement('div');
  document.body.appendChild(host);
  root = globalThis.ReactDOM.createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete globalThis.QLMDesktop;
  vi.useRealTimers();
});

const settle = async () => { for (let i = 0; i < 5; i++) await act(async () => { await Promise.resolve(); }); };
const after = async (ms) => { await act(async () => { vi.advanceTimersByTime(ms); }); await settle(); };
const page = () => host.textContent;

describe('the rail\'s plugin page with a failing market', () => {
  test('one request at opening, the next after 30 s, then after 60 s more; one failure state; 重试 asks at once', async () => {
    act(() => root.render(React.createElement(globalThis.QLMUIPluginPage, { I: () => null, Sections: globalThis.QLMUISettingsSections })));
    await settle();
    expect(list).toHaveBeenCalledTimes(1);
    expect(byText(host, '.qlm-plugin-market-state span', '市场加载失败：市场不可达：HTTP 500')).toHaveLength(1);
    expect(page()).not.toContain('读取插件清单中…');
    expect(page()).toContain('还没有安装插件——点上面的「浏览」进入市场');
    // the failure is shown once, not also as the page's message
    expect(page().split('市场加载失败').length - 1).toBe(1);

    await after(29000);
    expect(list).toHaveBeenCalledTimes(1);
    await after(1000);
    expect(list).toHaveBeenCalledTimes(2);
    await after(59000);
    expect(list).toHaveBeenCalledTimes(2);
    await after(1000);
    expect(list).toHaveBeenCalledTimes(3);

    // the market view shows the same state instead of "市场加载中…"
    act(() => click(byText(host, 'button', '浏览')[0]));
    expect(page()).not.toContain('市场加载中…');
    expect(page()).toContain('市场加载失败：市场不可达：HTTP 500');

    // the user's 重试: at once, and the back-off starts again from 30 s
    list.mockImplementation(async () => { throw new TypeError('Failed to fetch'); });
    act(() => click(byText(host, 'button', '重试')[0]));
    await settle();
    expect(list).toHaveBeenCalledTimes(4);
    expect(page()).toContain('市场加载失败：Failed to fetch');
    await after(30000);
    expect(list).toHaveBeenCalledTimes(5);

    // once the market answers, nothing more is asked
    list.mockImplementation(async () => [{ id: 'a-b', name: 'AB', version: '1.0.0' }]);
    await after(60000);
    expect(list).toHaveBeenCalledTimes(6);
    expect(page()).not.toContain('市场加载失败');
    expect(page()).toContain('AB');
    await after(600000);
    expect(list).toHaveBeenCalledTimes(6);
  });
});
