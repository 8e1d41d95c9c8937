import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { act } from 'react';
import { createBootProgress } from './boot-progress.js';
import { createStorageNotices } from '../storage/storage-notices.js';
import './splash.jsx';

let host;
let root;

function mount(props) {
  act(() => { root.render(React.createElement(globalThis.QLMUISplash.Splash, props)); });
}

const q = (sel) => host.querySelector(sel);

beforeEach(() => {
  document.body.innerHTML = '<div id="qlm-boot-static" class="qlm-splash">static</div><div id="host"></div>';
  host = document.getElementById('host');
  root = ReactDOM.createRoot(host);
  globalThis.QLMBootProgress = createBootProgress();
});

afterEach(() => {
  act(() => root.unmount());
  delete globalThis.QLMStorageNotices;
});

describe('QLMUISplash.Splash', () => {
  it('replaces the static splash and shows the current progress', () => {
    globalThis.QLMBootProgress.report('library', 1, 2);
    mount({});
    expect(document.getElementById('qlm-boot-static')).toBeNull();
    expect(q('.qlm-splash-title').textContent).toBe('岚星绘馆');
    const bar = q('.qlm-splash-bar');
    expect(bar.className).toBe('qlm-splash-bar');
    expect(bar.getAttribute('role')).toBe('progressbar');
    expect(bar.getAttribute('aria-valuenow')).toBe('75');
    expect(q('.qlm-splash-bar-fill').style.width).toBe('75%');
    expect(q('.qlm-splash-sub').textContent).toBe('读取资源库 · 1 / 2');
    expect(q('.qlm-splash-pct').textContent).toBe('75%');
  });

  it('follows reports while mounted and stops after unmount', () => {
    mount({});
    expect(q('.qlm-splash-bar').classList.contains('is-indeterminate')).toBe(true);
    expect(q('.qlm-splash-bar').hasAttribute('aria-valuenow')).toBe(false);
    expect(q('.qlm-splash-bar-fill').style.width).toBe('');
    expect(q('.qlm-splash-sub').textContent).toBe('正在启动…');
    expect(q('.qlm-splash-pct').textContent).toBe('');
    act(() => globalThis.QLMBootProgress.report('canvases', 5, 10, 'ws_a.json'));
    expect(q('.qlm-splash-sub').textContent).toBe('读取画布 · ws_a.json');
    expect(q('.qlm-splash-pct').textContent).toBe('43%');
    act(() => root.unmount());
    root = ReactDOM.createRoot(host);
    // No listener is left behind: reporting after unmount must not touch React.
    expect(() => globalThis.QLMBootProgress.report('finalize', 1, 1)).not.toThrow();
  });

  it('fading finishes the progress and shows the finished text without a percentage', () => {
    globalThis.QLMBootProgress.report('finalize', 1, 2);
    mount({ fade: false });
    mount({ fade: true });
    expect(globalThis.QLMBootProgress.snapshot()).toMatchObject({ done: true, pct: 100 });
    expect(q('.qlm-splash').className).toBe('qlm-splash qlm-splash-fade');
    expect(q('.qlm-splash-sub').textContent).toBe('加载完成');
    expect(q('.qlm-splash-pct').textContent).toBe('');
    expect(q('.qlm-splash-bar-fill').style.width).toBe('100%');
  });

  it('shows the initial state without the progress module and the given icon in the logo place', () => {
    globalThis.QLMBootProgress = undefined;
    mount({ icon: React.createElement('i', { className: 'palette' }) });
    expect(q('.qlm-splash-logo .palette')).not.toBeNull();
    expect(q('.qlm-splash-sub').textContent).toBe('正在启动…');
    expect(q('.qlm-splash-bar').classList.contains('is-indeterminate')).toBe(true);
  });

  it('draws its own logo without an icon', () => {
    mount({});
    expect(q('.qlm-splash-logo svg')).not.toBeNull();
    expect(q('.qlm-splash-logo svg').querySelectorAll('rect').length).toBe(3);
  });

  it('clamps the shown percentage to 0..100', () => {
    globalThis.QLMBootProgress = {
      snapshot: () => ({ pct: 140, label: 'x', detail: '', indeterminate: false, done: false }),
      subscribe: () => () => {},
    };
    mount({});
    expect(q('.qlm-splash-pct').textContent).toBe('100%');
    expect(q('.qlm-splash-bar').getAttribute('aria-valuenow')).toBe('100');
  });

  it('lists the storage notices raised during the start, also those raised after it mounted', () => {
    globalThis.QLMStorageNotices = createStorageNotices();
    globalThis.QLMStorageNotices.push({ level: 'err', code: 'data-file-bad', message: 'data.json 已损坏' });
    mount({});
    act(() => { globalThis.QLMStorageNotices.push({ level: 'err', code: 'write-failed', message: '保存到资料目录失败' }); });
    const items = [...host.querySelectorAll('.qlm-splash-notices .qlm-splash-notice')];
    expect(items.map((li) => li.textContent)).toEqual(['data.json 已损坏', '保存到资料目录失败']);
    expect(items[0].classList.contains('is-err')).toBe(true);
    // Shown, not taken: the main screen still finds them waiting.
    expect(globalThis.QLMStorageNotices.pending()).toHaveLength(2);
  });

  it('shows no notice list when the start raised none', () => {
    globalThis.QLMStorageNotices = createStorageNotices();
    mount({});
    expect(q('.qlm-splash-notices')).toBeNull();
  });
});
