import { describe, it, expect, vi } from 'vitest';
import { act } from 'react';
import './theme-tokens.js';
import './appearance.js';
import '../shell/dialogs.js';

const cfg = (bg) => ({ canvas: { appearance: { v: 2, overrides: { bg } } } });
const bgNow = () => document.documentElement.style.getPropertyValue('--qlm-bg');

describe('appearance preview', () => {
  it('shows each draft at once and puts back the saved look when the dialog goes away', () => {
    const fired = vi.fn();
    window.addEventListener('qlm:appearance', fired);
    let api;
    function Dialog({ config }) {
      api = globalThis.QLMUIModalDrag.useAppearancePreview({ enabled: true, config, dark: false, savedConfig: cfg('#eeeeee') });
      return null;
    }
    const host = document.createElement('div');
    const root = globalThis.ReactDOM.createRoot(host);
    act(() => root.render(React.createElement(Dialog, { config: cfg('#111111') })));
    expect(bgNow()).toBe('#111111');
    act(() => root.render(React.createElement(Dialog, { config: cfg('#222222') })));
    expect(bgNow()).toBe('#222222');
    act(() => root.unmount());
    expect(bgNow()).toBe('#eeeeee');

    const root2 = globalThis.ReactDOM.createRoot(host);
    act(() => root2.render(React.createElement(Dialog, { config: cfg('#333333') })));
    act(() => api.markSaved());
    act(() => root2.unmount());
    expect(bgNow()).toBe('#333333');
    expect(fired.mock.calls.length).toBeGreaterThanOrEqual(5);
    window.removeEventListener('qlm:appearance', fired);
  });
});
