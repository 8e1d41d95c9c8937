import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import './services.js';
import './client.js';
import './gen-config-panel.jsx';

const P = () => globalThis.QLMUIGenConfigPanel;
const h = React.createElement;
let host;
let root;

beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = globalThis.ReactDOM.createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  document.body.innerHTML = '';
});

const config = (extra = {}) => ({
  providers: [
    { id: 'p1', name: '甲', keys: [{ id: 'k1', name: 'K1' }, { id: 'k2', name: 'K2' }], models: [{ name: 'gpt-image-2', visible: true }, { name: 'q-model', visible: true, supportsQuality: true }] },
    { id: 'p2', name: '乙', keys: [{ id: 'z1', name: 'Z1' }], models: [{ name: 'hidden-1', visible: false }, { name: 'hidden-2', visible: false }] },
    { id: 'p3', name: '丙', keys: [], models: [] },
  ],
  canvas: {},
  ...extra,
});

// Renders the strip with a live data record; answers the record holder.
function mount(data, cfg = config(), props = {}) {
  const box = { data, updates: [] };
  function Harness() {
    const [d, setD] = React.useState(data);
    box.data = d;
    return h(P().GenParams, { nodeId: 'g1', data: d, config: cfg, onUpdate: (patch) => { box.updates.push(patch); setD((o) => ({ ...o, ...patch })); }, ...props });
  }
  act(() => root.render(h(Harness)));
  return box;
}
const q = (sel) => document.body.querySelector(sel);
const qa = (sel) => [...document.body.querySelectorAll(sel)];
const click = (el) => act(() => { el.dispatchEvent(new MouseEvent('click', { bubbles: true })); });
const press = (el) => act(() => { el.dispatchEvent(new Event('pointerdown', { bubbles: true })); });
function type(input, value) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  act(() => { setter.call(input, value); input.dispatchEvent(new Event('input', { bubbles: true })); });
}
const blur = (el) => act(() => { el.dispatchEvent(new FocusEvent('focusout', { bubbles: true })); });

describe('the model button and panel', () => {
  test('all models hidden: the two fallback options and the node\'s own model marked custom, in error style', () => {
    mount({ provider: 'p2', keyGroup: 'z1', model: 'm' });
    const btn = q('.qlm-gp-model-btn');
    expect(btn.textContent).toContain('m（自定义）');
    expect(btn.classList.contains('qlm-gp-err')).toBe(true);
    expect(btn.title).toBe('当前模型已删除或隐藏，请重新选择：m · 服务商：乙 · 分组：Z1');
    click(btn);
    expect(qa('.qlm-gp-model').map((b) => b.textContent)).toEqual(['gpt-image-2', 'gpt-image-2-vip', 'm（自定义）✓']);
    expect(q('.qlm-gp-model-on').classList.contains('qlm-gp-model-err')).toBe(true);
  });

  test('choosing another service resets the key group to its first; a model pick writes and closes', () => {
    const box = mount({ provider: 'p1', keyGroup: 'k2', model: 'gpt-image-2' });
    click(q('.qlm-gp-model-btn'));
    const [service, group] = qa('.qlm-gp-panel select');
    expect([...group.options].map((o) => o.textContent)).toEqual(['K1', 'K2']);
    act(() => { service.value = 'p3'; service.dispatchEvent(new Event('change', { bubbles: true })); });
    expect(box.updates.pop()).toEqual({ provider: 'p3', keyGroup: '' });
    expect(q('.qlm-gp-panel').textContent).toContain('无分组');
    act(() => { service.value = 'p1'; service.dispatchEvent(new Event('change', { bubbles: true })); });
    expect(box.updates.pop()).toEqual({ provider: 'p1', keyGroup: 'k1' });
    click(qa('.qlm-gp-model').find((b) => b.textContent.startsWith('q-model')));
    expect(box.updates.pop()).toEqual({ model: 'q-model' });
    expect(q('.qlm-gp-panel')).toBeNull();
  });

  test('a press outside or Escape closes the panel; presses inside do not reach the canvas', () => {
    mount({ provider: 'p1', keyGroup: 'k1', model: 'gpt-image-2' });
    const canvas = vi.fn();
    document.addEventListener('pointerdown', canvas);
    click(q('.qlm-gp-model-btn'));
    press(q('.qlm-gp-panel .qlm-gp-title'));
    expect(canvas).not.toHaveBeenCalled();
    expect(q('.qlm-gp-panel')).not.toBeNull();
    press(document.body);
    expect(q('.qlm-gp-panel')).toBeNull();
    click(q('.qlm-gp-model-btn'));
    act(() => { document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); });
    expect(q('.qlm-gp-panel')).toBeNull();
    document.removeEventListener('pointerdown', canvas);
  });

  test('the layer card\'s fields with its layer models: no summary button', () => {
    mount({ provider: 'p1', model: 'doubao-seedream-5-0-pro-260628' }, config(), { fields: ['provider', 'keyGroup', 'model'], modelPool: [{ name: 'doubao-seedream-5-0-pro-260628' }] });
    expect(q('.qlm-gp-summary-btn')).toBeNull();
    expect(q('.qlm-gp-model-btn').classList.contains('qlm-gp-err')).toBe(false);
  });
});

describe('the image settings', () => {
  const open = () => click(q('.qlm-gp-summary-btn'));
  const sizeInputs = () => [q('.qlm-gp-w'), q('.qlm-gp-h')];
  const status = () => (q('.qlm-gp-size-status') ? q('.qlm-gp-size-status').textContent : '');

  test.each([
    ['1000 × 1000 aligned', true, ['1000', '1000'], '1008x1008', '自定义'],
    ['700 × 700', false, ['700', '700'], '700x700', '偏小'],
    ['5000 × 100', false, ['5000', '100'], '5000x100', '尺寸无效'],
    ['5000 × 100 aligned', true, ['5000', '100'], '3840x96', '尺寸无效'],
  ])('%s', (_n, align16, [w, hh], size, shown) => {
    const box = mount({ provider: 'p1', model: 'gpt-image-2', ratio: '1:1', res: '1K', size: '1024x1024', align16 });
    open();
    const [wi, hi] = sizeInputs();
    expect([wi.value, hi.value]).toEqual(['1024', '1024']);
    type(wi, w);
    type(hi, hh);
    blur(hi);
    expect(box.data).toMatchObject({ custom: true, customSize: size, size });
    expect(status()).toBe(shown);
  });

  test('a non-positive number puts the fields back; an unchanged custom size writes nothing', () => {
    const box = mount({ provider: 'p1', model: 'gpt-image-2', custom: true, customSize: '800x800', size: '800x800' });
    open();
    const [wi, hi] = sizeInputs();
    type(wi, '0');
    act(() => { wi.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); });
    expect(wi.value).toBe('800');
    type(hi, '800');
    blur(hi);
    expect(box.updates).toEqual([]);
  });

  test('16:9 at 2K writes the table size and clears the custom size; 自动 sends no size', () => {
    const box = mount({ provider: 'p1', model: 'gpt-image-2', ratio: '1:1', res: '2K', custom: true, customSize: '700x700', size: '700x700' });
    open();
    click(qa('.qlm-gp-pop .qlm-chip').find((c) => c.textContent === '16:9'));
    expect(box.updates.pop()).toEqual({ ratio: '16:9', size: '2048x1152', custom: false, customSize: '' });
    expect(q('.qlm-gp-summary-btn').textContent).toBe('16:9 · 2K · 自动');
    click(qa('.qlm-gp-pop .qlm-chip').find((c) => c.textContent === '4K'));
    expect(box.updates.pop()).toEqual({ res: '4K', size: '3840x2160', custom: false, customSize: '' });
    click(qa('.qlm-gp-pop .qlm-chip').filter((c) => c.textContent === '自动').pop());
    expect(box.updates.pop()).toEqual({ ratio: 'auto', size: 'auto', custom: false, customSize: '' });
    const tiers = qa('.qlm-gp-pop .qlm-chip').filter((c) => ['1K', '2K', '4K'].includes(c.textContent));
    expect(tiers.every((c) => c.disabled)).toBe(true);
    expect(q('.qlm-gp-summary-btn').textContent).toBe('自动 · 自动 · 自动');
  });

  test('quality: unmarked model → chips but auto disabled, summary 自动 although "high" is stored; marked → on', () => {
    mount({ provider: 'p1', model: 'gpt-image-2', ratio: '1:1', res: '1K', quality: 'high' });
    expect(q('.qlm-gp-summary-btn').textContent).toBe('1:1 · 1K · 自动');
    expect(q('.qlm-gp-summary-btn').title).toBe('图像设置：尺寸 / 分辨率 / 比例 / 质量（当前模型不支持质量档位或渠道拒绝过，已按「自动」发送）');
    open();
    const chips = qa('.qlm-gp-pop .qlm-chip').slice(0, 6);
    expect(chips.map((c) => [c.textContent, c.disabled])).toEqual([['自动', false], ['快速', true], ['标准', true], ['高清', true], ['极高', true], ['最高', true]]);
    expect(q('.qlm-gp-pop').textContent).toContain('当前模型不支持质量档位（已按「自动」发送）· 可在「设置 → 生图服务」里勾选启用');
    act(() => root.unmount());
    root = globalThis.ReactDOM.createRoot(host);
    mount({ provider: 'p1', model: 'q-model', ratio: '1:1', res: '1K', quality: 'xhigh' });
    expect(q('.qlm-gp-summary-btn').textContent).toBe('1:1 · 1K · 极高');
    open();
    const on = qa('.qlm-gp-pop .qlm-chip-on').map((c) => c.textContent);
    expect(on).toContain('极高');
    expect(qa('.qlm-gp-pop .qlm-chip').find((c) => c.textContent === '最高').title).toBe('发送 quality=max（档位越高越慢、通常计费越高；部分渠道不支持会自动降级，也可能被静默忽略）');
  });

  test('a gemini-kind model shows its hint in the summary tooltip', () => {
    mount({ provider: 'p1', model: 'gemini-2.5-flash-image', ratio: '1:1', res: '1K' });
    expect(q('.qlm-gp-summary-btn').title).toContain('｜尺寸按「比例 + K 档」发送（不发像素）；质量即分辨率档');
  });
});

describe('placement', () => {
  const el = { offsetWidth: 300, offsetHeight: 200 };
  test.each([
    ['room above', { left: 100, top: 400, bottom: 430 }, { x: 100, y: 192 }],
    ['exactly 8 px from the top stays above', { left: 100, top: 216, bottom: 240 }, { x: 100, y: 8 }],
    ['would start within 8 px of the top: below', { left: 100, top: 215, bottom: 240 }, { x: 100, y: 248 }],
    ['no room either way: pinned to the bottom', { left: 100, top: 100, bottom: 600 }, { x: 100, y: 492 }],
    ['passes the right edge', { left: 900, top: 400, bottom: 430 }, { x: 692, y: 192 }],
  ])('%s', (_n, anchor, pos) => {
    expect(P().placePanel(anchor, el, 1000, 700)).toEqual(pos);
  });
  test('without a measured element it assumes 380 × 440', () => {
    expect(P().placePanel({ left: 900, top: 500, bottom: 520 }, null, 1000, 700)).toEqual({ x: 612, y: 52 });
  });
});

describe('background palette', () => {
  test('hover previews, a pick closes and then reports pick and preview end; Escape closes the free-standing one', async () => {
    const calls = [];
    act(() => root.render(h(P().NodeBgPalette, { current: 'cyan', onPick: (k) => calls.push('pick:' + k), onPreview: (k) => calls.push('preview:' + k), onPreviewEnd: () => calls.push('end') })));
    expect(q('.qlm-bg-trigger').title).toBe('背景色');
    click(q('.qlm-bg-trigger'));
    expect(qa('.qlm-bg-swatch').map((b) => b.getAttribute('data-bg'))).toEqual(['none', 'white', 'cyan', 'purple', 'pink', 'orange', 'yellow', 'green']);
    expect(q('.qlm-bg-swatch-on').title).toBe('青');
    act(() => { q('[data-bg="pink"].qlm-bg-swatch').dispatchEvent(new Event('pointerover', { bubbles: true })); });
    click(q('[data-bg="pink"].qlm-bg-swatch'));
    expect(q('.qlm-bg-palette')).toBeNull();
    expect(calls.filter((c) => c !== 'preview:pink')).toEqual(['pick:pink', 'end']);

    const picks = [];
    let close;
    act(() => { close = P().openNodeBgPalette({ current: '', anchorRect: { left: 10, top: 10, bottom: 30 }, onPick: (k) => picks.push(k) }); });
    expect(q('.qlm-bg-palette-host .qlm-bg-swatch-on').getAttribute('data-bg')).toBe('none');
    await new Promise((r) => setTimeout(r, 5));
    act(() => { document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); });
    expect(q('.qlm-bg-palette-host')).toBeNull();
    close();
    expect(picks).toEqual([]);
  });
});
