import { describe, it, expect } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildStyle } from './build.mjs';
import { flatten } from './tokens.mjs';
import './theme-tokens.js';

const { css, tokens } = buildStyle();

function block(selector) {
  const i = css.indexOf(selector + ' {\n');
  expect(i).toBeGreaterThanOrEqual(0);
  return css.slice(i, css.indexOf('\n}', i));
}
const decl = (text, prop) => (new RegExp(`\\n\\s*${prop.replace(/[-]/g, '\\-')}: ([^;]+);`).exec(text) || [])[1];

describe('design tokens', () => {
  it('holds 194 tokens in 13 groups, with the stated group sizes', () => {
    const groups = Object.keys(tokens).filter((k) => !k.startsWith('$'));
    expect(groups).toHaveLength(13);
    const all = flatten(tokens);
    expect(all).toHaveLength(194);
    const count = (g) => all.filter((e) => e.path[0] === g).length;
    expect([count('color'), count('layout'), count('z'), count('component')]).toEqual([73, 12, 14, 29]);
    expect(tokens.$version).toBe('3.26.44');
    expect(new Set(all.map((e) => e.scope + e.prop)).size).toBe(194);
  });

  it('light and dark colour values equal the palette of the default seeds', () => {
    const T = globalThis.QLMThemeTokens;
    const L = T.derive({}, false);
    const D = T.derive({}, true);
    expect(tokens.color.bg.$value).toBe(L.bg);
    expect(tokens.color['canvas-bg'].$extensions['com.orvelle.dark'].$value).toBe(D.canvasBg);
    const root = block(':root');
    const dark = block('.theme-dark');
    expect([decl(root, '--qlm-bg'), decl(root, '--qlm-canvas-bg'), decl(root, '--qlm-node-bg'), decl(root, '--qlm-text')])
      .toEqual(['#f7f7f7', '#c6c6c6', '#efefef', '#404040']);
    expect([decl(dark, '--qlm-bg'), decl(dark, '--qlm-canvas-bg'), decl(dark, '--qlm-node-bg'), decl(dark, '--qlm-text')])
      .toEqual(['#121212', '#313131', '#3d3d3d', '#e3e3e3']);
    expect(decl(root, '--qlm-plugin-bg')).toBe('var(--qlm-bg)');
    expect(decl(root, '--tr-fast')).toBe('0.1s ease-out');
    expect(decl(block('.qlm-settings-modal'), '--qlm-set-label-w')).toBe('180px');
  });
});

describe('style sheet', () => {
  it('mixes no colour in CSS (the desktop engine has no color-mix)', () => {
    expect(css).not.toMatch(/color-mix/i);
    // mixed tokens are plain colours
    const root = block(':root');
    for (const p of ['--qlm-hr', '--qlm-chrome', '--qlm-home-bg', '--qlm-dock-bg', '--qlm-err-bg']) expect(decl(root, p)).toMatch(/^#[0-9a-f]{6}$/);
  });

  it('dark values are class rules, never a colour-scheme media query', () => {
    expect(css).not.toMatch(/prefers-color-scheme/);
  });

  it('data-noblur removes backdrop filters everywhere; narrow windows hide the minimap', () => {
    expect(css).toMatch(/html\[data-noblur="on"\] \*[^{]*\{[^}]*backdrop-filter: none !important/);
    expect(css).toMatch(/@media \(max-width: 720px\) \{[^@]*\.qlm-minimap \{ display: none !important; \}/);
  });

  it('carries the 13 keyframes and 7 reduced-motion blocks', () => {
    expect(css.match(/@keyframes qlm-[a-z-]+/g)).toHaveLength(13);
    expect(css.match(/@media \(prefers-reduced-motion: reduce\)/g)).toHaveLength(7);
  });

  it('every class begins with qlm- (state words aside)', () => {
    const classes = css.replace(/\/\*[\s\S]*?\*\//g, '').match(/\.[a-zA-Z][\w-]*(?=[^{}]*\{)/g) || [];
    const state = /^\.(is-[\w-]+|has-[\w-]+|active|on|drawer-open|theme-dark)$/;
    const stray = classes.filter((c) => !c.startsWith('.qlm-') && !state.test(c));
    expect(stray).toEqual([]);
  });
});

describe('component sheets of other folders', () => {
  const tmp = () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-ui-'));
    fs.mkdirSync(path.join(dir, 'canvas'));
    fs.mkdirSync(path.join(dir, 'static'));
    fs.writeFileSync(path.join(dir, 'static', 'ignored.css'), '.qlm-ignored { color: red; }');
    return dir;
  };

  it('come after the shared rules and before the motion and narrow-window rules', () => {
    const dir = tmp();
    fs.writeFileSync(path.join(dir, 'canvas', 'canvas.css'), '.qlm-canvas { background: var(--qlm-canvas-bg); }\n');
    const { css: out } = buildStyle({ uiDir: dir });
    const at = (t) => out.indexOf(t);
    expect(at('.qlm-canvas {')).toBeGreaterThan(at('30-shell.css'));
    expect(at('.qlm-canvas {')).toBeLessThan(at('@keyframes qlm-pulse'));
    expect(out).not.toContain('qlm-ignored');
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('a color-mix() anywhere fails the build and names the file', () => {
    const dir = tmp();
    fs.writeFileSync(path.join(dir, 'canvas', 'edges.css'), '.qlm-edge { stroke: color-mix(in srgb, red 50%, blue); }\n');
    expect(() => buildStyle({ uiDir: dir })).toThrow(/canvas\/edges\.css/);
    fs.rmSync(dir, { recursive: true, force: true });
  });
});
