import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import './theme-tokens.js';
import './appearance.js';
import './theme-mode.js';
import { hexToRgb, rgbToHsv, hsvToHex, hsvFollow, normHex } from './appearance-tab.jsx';
import { setValue, click, pointer, byText } from '../test-fakes/dom-events.js';

// A loaded machine (the suite runs beside others) can take seconds per render.
vi.setConfig({ testTimeout: 30000 });

const A = () => globalThis.QLMUIApearance;
const h = React.createElement;

describe('colour arithmetic', () => {
  test.each([
    ['#ff0000', { h: 0, s: 1, v: 1 }],
    ['#00ff00', { h: 120, s: 1, v: 1 }],
    ['#0000ff', { h: 240, s: 1, v: 1 }],
    ['#808080', { h: 0, s: 0, v: 128 / 255 }],
    ['#3f8f6b', null],
    ['#1c2333', null],
  ])('%s goes to HSV and back unchanged', (hex, hsv) => {
    const [r, g, b] = hexToRgb(hex);
    const got = rgbToHsv(r, g, b);
    if (hsv) expect(got).toEqual({ h: expect.closeTo(hsv.h, 6), s: expect.closeTo(hsv.s, 6), v: expect.closeTo(hsv.v, 6) });
    expect(hsvToHex(got.h, got.s, got.v)).toBe(hex);
  });

  test('a grey keeps the hue it had; "#abc" doubles, other texts are no colour', () => {
    expect(hsvFollow('#808080', 200).h).toBe(200);
    expect(hsvFollow('#ff0000', 200).h).toBe(0);
    expect(normHex('#ABC')).toBe('#aabbcc');
    expect(['#abcd', 'abc', '#12345g', ''].map(normHex)).toEqual(['', '', '', '']);
  });

  test('the module republishes the frozen record with every member it had', () => {
    expect(Object.isFrozen(A())).toBe(true);
    for (const m of ['DEFAULTS', 'PRESETS', 'DASH', 'OV_TOKEN', 'normalize', 'apply', 'followTokens', 'contrast', 'ColorPicker', 'AppearanceTab']) {
      expect(A()[m], m).toBeDefined();
    }
  });
});

let host;
let root;
beforeEach(() => { host = document.createElement('div'); document.body.appendChild(host); root = globalThis.ReactDOM.createRoot(host); });
afterEach(() => { act(() => root.unmount()); host.remove(); });

describe('the colour picker', () => {
  test('typed "#abc" sends "#aabbcc", "#abcd" nothing; the swatch shows the value in upper case with readable ink', () => {
    const onChange = vi.fn();
    act(() => root.render(h(A().ColorPicker, { value: '#1c2333', onChange })));
    const swatch = host.querySelector('.qlm-cpick-swatch');
    expect(swatch.textContent).toBe('#1C2333');
    expect(swatch.title).toBe('点击取色');
    expect(swatch.style.color).toBe('rgb(255, 255, 255)');
    act(() => click(swatch));
    const field = host.querySelector('.qlm-cpick-text');
    expect(field.title).toBe('支持 #rgb / #rrggbb');
    act(() => setValue(field, '#abc'));
    expect(onChange).toHaveBeenLastCalledWith('#aabbcc');
    act(() => setValue(field, '#abcd'));
    expect(onChange).toHaveBeenCalledTimes(1);
    act(() => root.render(h(A().ColorPicker, { value: 'nonsense', onChange })));
    expect(host.querySelector('.qlm-cpick-swatch').textContent).toBe('#6B7280');
  });

  test('dragging in the box sends colours at once; letting go closes after a moment; a press outside closes', async () => {
    const onChange = vi.fn();
    act(() => root.render(h(A().ColorPicker, { value: '#ff0000', onChange })));
    act(() => click(host.querySelector('.qlm-cpick-swatch')));
    const box = host.querySelector('.qlm-cpick-sv');
    box.getBoundingClientRect = () => ({ left: 0, top: 0, width: 100, height: 100, right: 100, bottom: 100 });
    act(() => { pointer(box, 'pointerdown', { clientX: 50, clientY: 0 }); });
    expect(onChange).toHaveBeenLastCalledWith('#ff8080');
    act(() => { pointer(box, 'pointermove', { clientX: 100, clientY: 50 }); });
    expect(onChange).toHaveBeenLastCalledWith('#800000');
    act(() => { pointer(box, 'pointerup', { clientX: 100, clientY: 50 }); });
    expect(host.querySelector('.qlm-cpick-pop')).not.toBeNull();
    await act(() => new Promise((r) => setTimeout(r, 200)));
    expect(host.querySelector('.qlm-cpick-pop')).toBeNull();
    act(() => click(host.querySelector('.qlm-cpick-swatch')));
    act(() => { pointer(document.body, 'pointerdown'); });
    expect(host.querySelector('.qlm-cpick-pop')).toBeNull();
  });

  test('moving the hue of a black value lifts saturation and value', () => {
    const onChange = vi.fn();
    act(() => root.render(h(A().ColorPicker, { value: '#000000', onChange })));
    act(() => click(host.querySelector('.qlm-cpick-swatch')));
    act(() => setValue(host.querySelector('.qlm-cpick-hue'), '120'));
    expect(onChange).toHaveBeenLastCalledWith(hsvToHex(120, 0.6, 1));
  });
});

describe('the appearance page', () => {
  function mount({ appearance, theme = 'light' } = {}) {
    const seen = { draft: null };
    function Harness() {
      const [draft, setDraft] = React.useState({ canvas: { appearance } });
      seen.draft = draft;
      return h(A().AppearanceTab, { draft, setDraft, theme, setTheme: () => {}, applyTheme: () => {} });
    }
    act(() => root.render(h(Harness)));
    return seen;
  }
  const rowOf = (label, section) => {
    const sec = byText(host, '.qlm-sethd', section)[0].closest('section');
    return byText(sec, '.qlm-appear-label', label)[0].closest('.qlm-appear-row');
  };

  test('in the dark theme "底色" writes overridesDark.bg only, and "自定义 ↺" removes it again', () => {
    const seen = mount({ appearance: { v: 2, overrides: { bg: '#fafafa' } }, theme: 'dark' });
    const row = rowOf('底色', '界面微调');
    expect(row.querySelector('.qlm-appear-follow').textContent).toMatch(/^跟随 #[0-9A-F]{6}$/);
    act(() => click(row.querySelector('.qlm-cpick-swatch')));
    act(() => setValue(row.querySelector('.qlm-cpick-text'), '#123456'));
    expect(seen.draft.canvas.appearance.overridesDark).toEqual({ bg: '#123456' });
    expect(seen.draft.canvas.appearance.overrides).toEqual({ bg: '#fafafa' });
    expect(seen.draft.canvas.appearance.v).toBe(2);
    act(() => click(byText(rowOf('底色', '界面微调'), 'button', '自定义 ↺')[0]));
    expect(seen.draft.canvas.appearance.overridesDark).toEqual({});
    expect(byText(host, '.qlm-appear-note', '正在微调：暗色')).toHaveLength(1);
  });

  test('"高对比" then "默认": edge width 2.4 stays, every override is gone', () => {
    const seen = mount({ appearance: { v: 2, overrides: { text: '#000000' } } });
    act(() => click(byText(host, 'button', '高对比')[0]));
    expect(seen.draft.canvas.appearance.overrides.bg).toBe('#ffffff');
    act(() => click(byText(host, 'button', '默认')[0]));
    const rec = seen.draft.canvas.appearance;
    expect(rec.sizes.edgeWidth).toBe(2.4);
    expect(rec.sizes.edgeDash).toBe('solid');
    expect([rec.overrides, rec.overridesDark]).toEqual([{}, {}]);
    expect(rec.seeds).toEqual({ neutral: '#808080', accent: '#6b7280', depth: 22 });
  });

  test('saving a preset asks for a name; with twelve saved nothing is added', () => {
    const twelve = Array.from({ length: 12 }, (_, i) => ({ name: 'p' + i }));
    const ask = vi.spyOn(globalThis, 'prompt').mockReturnValue('  一个非常非常非常非常非常非常长的预设名字真的很长  ');
    let seen = mount({ appearance: { v: 2, presets: twelve.slice(0, 11) } });
    act(() => click(byText(host, 'button', '保存当前为预设')[0]));
    expect(ask).toHaveBeenCalledWith('预设名称', '我的配色');
    expect(seen.draft.canvas.appearance.presets).toHaveLength(12);
    expect(Array.from(seen.draft.canvas.appearance.presets[11].name)).toHaveLength(20);
    ask.mockClear();
    seen = mount({ appearance: { v: 2, presets: twelve } });
    act(() => click(byText(host, 'button', '保存当前为预设')[0]));
    expect(seen.draft.canvas.appearance.presets).toHaveLength(12);
  });

  test('import: only seeds with an accent set that accent, the rest to defaults, presets kept; a bad file changes nothing', async () => {
    const seen = mount({ appearance: { v: 2, seeds: { neutral: '#111111', depth: 50 }, overrides: { bg: '#ffffff' }, sizes: { edgeWidth: 3 }, presets: [{ name: 'keep' }] } });
    const input = host.querySelector('input[type=file]');
    expect(input.accept).toBe('application/json');
    const drop = async (textIn) => {
      Object.defineProperty(input, 'files', { configurable: true, value: [new File([textIn], 'a.json', { type: 'application/json' })] });
      await act(async () => { input.dispatchEvent(new Event('change', { bubbles: true })); await new Promise((r) => setTimeout(r, 20)); });
    };
    await drop('{not json');
    expect(seen.draft.canvas.appearance.seeds.neutral).toBe('#111111');
    await drop(JSON.stringify({ seeds: { accent: '#ff0000' } }));
    const rec = seen.draft.canvas.appearance;
    expect(rec.seeds).toEqual({ neutral: '#808080', accent: '#ff0000', depth: 22 });
    expect([rec.overrides, rec.overridesDark]).toEqual([{}, {}]);
    expect(rec.sizes.edgeWidth).toBe(1.8);
    expect(rec.presets.map((p) => p.name)).toEqual(['keep']);
  });

  test('contrast badges and the clamp button bring every text to 4.5:1', () => {
    const seen = mount({ appearance: { v: 2, overrides: { text: '#bbbbbb', text2: '#cccccc', nodeText: '#dddddd', nodeText2: '#eeeeee' } } });
    const badges = () => Array.from(host.querySelectorAll('.qlm-appear-badge'));
    expect(badges().map((b) => b.className.replace('qlm-appear-badge is-', ''))).toEqual(['bad', 'bad', 'bad', 'bad']);
    expect(badges()[0].title).toBe('与底色的对比度（正文 AA 4.5:1）');
    act(() => click(byText(host, 'button', '把 4 项文字夹到 4.5:1')[0]));
    expect(badges().map((b) => b.className.replace('qlm-appear-badge is-', ''))).toEqual(['ok', 'ok', 'ok', 'ok']);
    expect(Object.keys(seen.draft.canvas.appearance.overrides).sort()).toEqual(['nodeText', 'nodeText2', 'text', 'text2']);
  });
});
