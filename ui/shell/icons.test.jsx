import { describe, it, expect } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import './icons.js';

const { ICONS, I } = globalThis.QLMUIIcons;

describe('icons', () => {
  it('holds the 70 named icons, each with drawn shapes', () => {
    const names = ['puzzle', 'cut', 'prompt', 'ref', 'llm', 'textout', 'gen', 'out', 'relay', 'batch', 'layer', 'group', 'ungroup',
      'run', 'settings', 'help', 'download', 'upload', 'save', 'github', 'fit', 'layout', 'plus', 'minus', 'x', 'lock', 'unlock',
      'sun', 'moon', 'palette', 'book', 'pencil-ruler', 'scissors', 'file-type-corner', 'vector-square', 'pen-tool', 'globe',
      'maximize', 'zoom-in', 'zoom-out', 'pointer', 'hand', 'archive', 'paste', 'trash', 'check', 'chevronDown', 'chevronRight',
      'chevronLeft', 'tag', 'file-text', 'circle-dot', 'presentation', 'server-plus', 'merge', 'star', 'copy', 'refresh', 'box',
      'more', 'tool', 'invert', 'home', 'brand', 'menu', 'panel', 'edit', 'panelRight', 'folder', 'clock'];
    expect(Object.keys(ICONS).sort()).toEqual(names.slice().sort());
    for (const n of names) {
      expect(ICONS[n]).toMatch(/^<(path|circle|rect|line|polyline|polygon|ellipse)\b/);
      expect(ICONS[n]).not.toMatch(/<svg|<!--|<script/);
    }
  });

  it('I draws a stroked 24×24 icon with the extra class; unknown names are empty', () => {
    const html = renderToStaticMarkup(I('sun', 'big'));
    expect(html).toMatch(/^<svg class="qlm-ic big" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"/);
    expect(html).toContain(ICONS.sun);
    expect(renderToStaticMarkup(I('no-such'))).toMatch(/^<svg class="qlm-ic"[^>]*><\/svg>$/);
    expect(renderToStaticMarkup(I('toString'))).toMatch(/<\/svg>$/);
  });
});
