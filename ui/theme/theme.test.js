import { describe, it, expect, beforeEach, vi } from 'vitest';
import '../storage/storage-contract.js';
import './theme-tokens.js';
import './appearance.js';
import './theme-mode.js';
import { buildTokens, flatten, DARK } from './tokens.mjs';

const T = globalThis.QLMThemeTokens;
const A = globalThis.QLMUIApearance;
const M = globalThis.QLMUITheme;

describe('palette derivation', () => {
  it.each([
    [false, { bg: '#f7f7f7', panel: '#fefefe', canvasBg: '#c6c6c6', nodeBg: '#efefef', text: '#404040', text2: '#5c5c5c' }],
    [true, { bg: '#121212', panel: '#1c1c1c', canvasBg: '#313131', nodeBg: '#3d3d3d', text: '#e3e3e3', text2: '#bababa' }],
  ])('default seeds, dark=%s', (dark, want) => {
    expect(T.derive({}, dark)).toMatchObject(want);
    expect(T.derive(T.DEFAULTS, dark)).toMatchObject(want);
  });

  it('depth 0 leaves the canvas at the page background; depth 60 sinks it 54 % to black', () => {
    const p0 = T.derive({ neutral: '#808080', accent: '#6b7280', depth: 0 }, false);
    expect(p0.canvasBg).toBe(p0.bg);
    const p60 = T.derive({ neutral: '#808080', depth: 60 }, false);
    expect(p60.canvasBg).toBe(T.mix(p60.bg, '#000000', 0.54));
    expect(T.derive({ depth: 500 }, false).canvasBg).toBe(p60.canvasBg);
  });

  it.each([['#ffff00', '#1c2333'], ['#1d4ed8', '#ffffff']])('accent %s gives onBrand %s', (accent, on) => {
    expect(T.derive({ accent }, false).onBrand).toBe(on);
    expect(T.derive({ seedAccent: accent }, true).onBrand).toBe(on);
  });

  it('text colours meet their targets against every surface', () => {
    for (const dark of [false, true]) {
      const p = T.derive({ neutral: '#7d8a80', accent: '#3f8f6b', depth: 26 }, dark);
      for (const k of T.THEME_BACKGROUNDS) {
        expect(T.contrast(p.text, p[k])).toBeGreaterThanOrEqual(7 - 0.005);
        expect(T.contrast(p.text2, p[k])).toBeGreaterThanOrEqual(4.5 - 0.005);
      }
    }
  });

  it('an unreachable target ends after 60 steps', () => {
    const c = T.clampAgainst('#ffffff', ['#ffffff', '#000000'], 21);
    expect(c).toMatch(/^#[0-9a-f]{6}$/);
  });

  it('colour arithmetic: rounding, clamping, bad input', () => {
    expect(T.mix('#000000', '#ffffff', 0.5)).toBe('#808080');
    expect(T.mix('#000', '#fff', 2)).toBe('#ffffff');
    expect(T.mix('#000000', '#ffffff', 'x')).toBe('#000000');
    expect(T.mix('nope', '#808080', 0.3)).toBe('#808080');
    expect(T.mix('#11223344', '#112233', 0)).toBe('#112233');
    expect(T.contrast('#000000', '#ffffff')).toBeCloseTo(21, 5);
    expect(T.clampAgainst('#777777', ['', null])).toBe('#777777');
  });
});

describe('appearance record', () => {
  it('normalises sizes: clamps, unknown dash, grid off', () => {
    const r = A.normalize({ canvas: { appearance: { v: 2, sizes: { gridSize: 5, edgeDash: 'wavy', gridOn: false, gridGap: 'x' } } } });
    expect(r.sizes).toMatchObject({ gridSize: 2.6, edgeDash: 'dashed', gridStyle: 'blank', gridGap: 22 });
    expect(A.normalize(null)).toMatchObject({ v: 2, seeds: { neutral: '#808080', accent: '#6b7280', depth: 22 }, presets: [] });
  });

  it('converts the flat form; overrides only when auto is false', () => {
    const flat = { seedNeutral: '#8b8578', accent: '#ff0000', depth: 30, auto: false, canvasBgDark: '#333', edgeColorLight: '#abcdef', gridSize: 2 };
    const r = A.normalize({ canvas: { appearance: flat } });
    expect(r.overridesDark.canvasBg).toBe('#333333');
    expect(r.overrides.edge).toBe('#abcdef');
    expect(r.seeds).toEqual({ neutral: '#8b8578', accent: '#ff0000', depth: 30 });
    expect(r.sizes.gridSize).toBe(2);
    expect(A.normalize({ canvas: { appearance: { ...flat, auto: true } } }).overridesDark).toEqual({});
  });

  it('drops unknown override keys and keeps at most 12 presets', () => {
    const presets = Array.from({ length: 15 }, (_, i) => ({ name: 'p' + i, seeds: {} }));
    const r = A.normalize({ canvas: { appearance: { v: 2, overrides: { bg: '#fff', bogus: '#000', text: 'red' }, presets } } });
    expect(r.overrides).toEqual({ bg: '#ffffff' });
    expect(r.presets).toHaveLength(12);
    expect(r.presets[0].name).toBe('p0');
  });

  it('apply writes sizes and the palette with overrides of the given theme', () => {
    const root = document.documentElement;
    A.apply({ canvas: { appearance: { v: 2, overrides: { bg: '#ffffff' }, overridesDark: { bg: '#000000' }, sizes: { gridOn: false } } } }, true);
    expect(root.style.getPropertyValue('--qlm-bg')).toBe('#000000');
    expect(root.style.getPropertyValue('--qlm-grid-on')).toBe('0');
    expect(root.getAttribute('data-qlm-grid')).toBe('blank');
    expect(root.style.getPropertyValue('--qlm-edge-dash')).toBe('4 3');
    expect(root.style.getPropertyValue('--qlm-chrome')).toBe(T.mix('#000000', T.derive({}, true).canvasBg, 0.4));
    // colours the sheet would mix are written computed, for the theme asked for
    const dark = A.followTokens(A.normalize({ canvas: { appearance: { v: 2, overridesDark: { bg: '#000000' } } } }), true);
    expect(root.classList.contains('theme-dark')).toBe(false);
    expect(root.style.getPropertyValue('--qlm-err-bg')).toBe(T.mixedTokens(dark, true)['--qlm-err-bg']);
    expect(root.style.getPropertyValue('--qlm-hr')).toBe(T.mix(dark.border, dark.border2, 0.5));
  });
});

describe('an accent colour', () => {
  const red = { canvas: { appearance: { v: 2, seeds: { accent: '#ff0000' } } } };

  it('reaches the focus ring and the animation colours', () => {
    const root = document.documentElement;
    A.apply(red, false);
    expect(root.style.getPropertyValue('--qlm-focus-ring')).toBe('rgba(255, 0, 0, 0.7)');
    expect(root.style.getPropertyValue('--qlm-anim-track')).toBe('rgba(255, 0, 0, 0.16)');
    A.apply(red, true);
    expect(root.style.getPropertyValue('--qlm-focus-ring')).toBe('rgba(255, 64, 64, 0.75)');
    expect(root.style.getPropertyValue('--qlm-anim-track')).toBe('rgba(255, 255, 255, 0.14)');
  });

  // Every colour token of the sheet whose value depends on the accent is
  // written by apply with the value the sheet would hold for that accent.
  it.each([[false], [true]])('every colour token that depends on it follows it (dark=%s)', (dark) => {
    const valueOf = (e) => (dark && e.token.$extensions ? e.token.$extensions[DARK].$value : e.token.$value);
    const colours = (seeds) => new Map(flatten(buildTokens(seeds)).filter((e) => e.path[0] === 'color').map((e) => [e.prop, valueOf(e)]));
    const before = colours(T.DEFAULTS);
    const after = colours({ ...T.DEFAULTS, seedAccent: '#ff0000' });
    const following = [...after].filter(([prop, v]) => v !== before.get(prop) && !/^var\(/.test(v));
    expect(following.map(([prop]) => prop)).toContain('--qlm-focus-ring');
    const root = document.documentElement;
    root.removeAttribute('style');
    A.apply(red, dark);
    for (const [prop, v] of following) expect([prop, root.style.getPropertyValue(prop)]).toEqual([prop, v]);
  });
});

describe('theme mode', () => {
  let dark;
  let listeners;
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.className = '';
    dark = false;
    listeners = [];
    globalThis.matchMedia = vi.fn(() => ({ get matches() { return dark; }, addEventListener: (_, fn) => listeners.push(fn) }));
  });

  it('system follows the scheme, stays stored as system and fires on change', () => {
    localStorage.setItem('qlm_theme', 'system');
    dark = true;
    expect(M.initTheme()).toBe('system');
    expect(document.documentElement.classList.contains('theme-dark')).toBe(true);
    expect(localStorage.getItem('qlm_theme')).toBe('system');
    const fired = vi.fn();
    window.addEventListener('qlm:theme-change', fired);
    dark = false;
    listeners.forEach((fn) => fn());
    expect(document.documentElement.classList.contains('theme-dark')).toBe(false);
    expect(fired).toHaveBeenCalledTimes(1);
    window.removeEventListener('qlm:theme-change', fired);
  });

  it.each([['dark', true, 'dark'], ['light', false, 'light'], ['odd', false, 'light']])('applyTheme(%s)', (mode, on, stored) => {
    M.applyTheme(mode);
    expect(document.documentElement.classList.contains('theme-dark')).toBe(on);
    expect(localStorage.getItem('qlm_theme')).toBe(stored);
  });
});

describe('theme mode with the desktop file store on', () => {
  it('reads and writes qlm_theme through the file store, not local storage', () => {
    const mem = new Map([['qlm_theme', 'dark']]);
    const fileStorage = { getItem: (k) => (mem.has(k) ? mem.get(k) : null), setItem: (k, v) => mem.set(k, String(v)) };
    const real = globalThis.QLMStorageKeyAccess;
    globalThis.QLMStorageKeyAccess = { pageGetItem: (k) => fileStorage.getItem(k), pageSetItem: (k, v) => { fileStorage.setItem(k, v); return true; } };
    try {
      localStorage.clear();
      globalThis.matchMedia = () => ({ matches: false, addEventListener() {} });
      expect(M.initTheme()).toBe('dark');
      M.applyTheme('system');
      expect(mem.get('qlm_theme')).toBe('system');
      expect(localStorage.getItem('qlm_theme')).toBeNull();
    } finally {
      globalThis.QLMStorageKeyAccess = real;
    }
  });
});
