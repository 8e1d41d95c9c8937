import { describe, it, expect, vi } from 'vitest';
import { act } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { onePath, SHAPES } from './icons.js';

const { ICONS, I } = globalThis.QLMUIIcons;
const P = (d) => '<path d="' + d + '"/>';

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

  it('draws each icon as one path, but for the shapes filled on their own', () => {
    for (const n of Object.keys(ICONS)) {
      const own = (SHAPES[n].match(/<[a-z]+ [^>]*fill=[^>]*>/g) || []);
      expect(ICONS[n]).toBe(P(ICONS[n].match(/^<path d="([^"]*)"\/>/)[1]) + own.join(''));
    }
    expect(ICONS.palette.match(/<circle/g)).toHaveLength(4);
    expect(ICONS.brand).toMatch(/<circle cx="17.25" cy="17.25" r="3.75" fill="currentColor" stroke="none"\/>$/);
  });

  it('I draws a stroked 24×24 icon with the extra class; unknown names are empty', () => {
    const html = renderToStaticMarkup(I('sun', 'big'));
    expect(html).toMatch(/^<svg class="qlm-ic big" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"/);
    expect(renderToStaticMarkup(I('no-such'))).toMatch(/^<svg class="qlm-ic"[^>]*><\/svg>$/);
    expect(renderToStaticMarkup(I('toString'))).toMatch(/<\/svg>$/);
  });

  // A card mounts several icons; parsing markup for each was a large part
  // of opening a board, so a drawing of one plain path is made as elements.
  it('I mounts every icon as its markup parses, and parses no markup for the one-path drawings', async () => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    const root = globalThis.ReactDOM.createRoot(host);
    const set = vi.spyOn(Element.prototype, 'innerHTML', 'set');
    const names = Object.keys(ICONS);
    try {
      await act(async () => { root.render(<>{names.map((n) => <span key={n}>{I(n)}</span>)}</>); });
      const parsedFor = set.mock.contexts.map((el) => el.closest('span') && names[[...host.children].indexOf(el.closest('span'))]);
      const want = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      names.forEach((n, i) => {
        want.innerHTML = ICONS[n];
        expect(host.children[i].firstChild.innerHTML, n).toBe(want.innerHTML);
      });
      expect(parsedFor.sort()).toEqual(names.filter((n) => !/^<path d="[^"]*"\/>$/.test(ICONS[n])).sort());
      expect(parsedFor.length).toBeLessThan(names.length / 2);
    } finally {
      set.mockRestore();
      act(() => root.unmount());
      host.remove();
    }
  });
});

describe('onePath', () => {
  // Each shape's geometry written as path data: where each one starts and
  // which way it turns (the engine's own order) included.
  it.each([
    ['a circle: two half turns from its right end', '<circle cx="12" cy="10" r="3"/>',
      P('M15 10A3 3 0 0 1 9 10A3 3 0 0 1 15 10Z')],
    ['an ellipse', '<ellipse cx="12" cy="5" rx="9" ry="3"/>', P('M21 5A9 3 0 0 1 3 5A9 3 0 0 1 21 5Z')],
    ['an ellipse with one radius: the other is the same', '<ellipse cx="0" cy="0" ry="2"/>', P('M2 0A2 2 0 0 1 -2 0A2 2 0 0 1 2 0Z')],
    ['a square-cornered rect', '<rect x="1" y="2" width="3" height="4"/>', P('M1 2H4V6H1Z')],
    ['a rect with rx only (ry follows)', '<rect width="16" height="12" x="4" y="8" rx="2"/>',
      P('M6 8H18A2 2 0 0 1 20 10V18A2 2 0 0 1 18 20H6A2 2 0 0 1 4 18V10A2 2 0 0 1 6 8Z')],
    ['a rect with ry only (rx follows)', '<rect width="4" height="4" ry="1"/>',
      P('M1 0H3A1 1 0 0 1 4 1V3A1 1 0 0 1 3 4H1A1 1 0 0 1 0 3V1A1 1 0 0 1 1 0Z')],
    ['a rect with rx and ry, clamped to half its sides', '<rect x="0" y="0" width="4" height="2" rx="3" ry="0.5"/>',
      P('M2 0H2A2 0.5 0 0 1 4 0.5V1.5A2 0.5 0 0 1 2 2H2A2 0.5 0 0 1 0 1.5V0.5A2 0.5 0 0 1 2 0Z')],
    ['a line', '<line x1="21" x2="16.65" y1="21" y2="16.65"/>', P('M21 21L16.65 16.65')],
    ['a polyline', '<polyline points="1,2 3 4, 5 6"/>', P('M1 2L3 4L5 6')],
    ['a polygon closes', '<polygon points="1 2 3 4 5 2"/>', P('M1 2L3 4L5 2Z')],
    ['a path opening with a relative moveto: its first pair is absolute, the rest relative linetos',
      '<path d="M2 2h1"/><path d="m14 6-8.58 8.58 1 1"/>', P('M2 2h1M14 6l-8.58 8.58l1 1')],
    ['a later relative moveto stays relative', '<path d="M1 1m2 2 3 3"/>', P('M1 1m2 2l3 3')],
    ['arcs, with flags written without separators', '<path d="M3 3a1 1 0 01.5.5A2 2 0 1 1 9 9z"/>',
      P('M3 3a1 1 0 0 1 0.5 0.5A2 2 0 1 1 9 9z')],
    ['curves and smooth curves keep their numbers', '<path d="M1 1c1 2 3 4 5 6s1 1 2 2q1 1 2 2t3 3"/>',
      P('M1 1c1 2 3 4 5 6s1 1 2 2q1 1 2 2t3 3')],
    ['shapes that draw nothing are left out',
      '<circle cx="1" cy="1" r="0"/><rect width="0" height="4"/><ellipse cx="1" cy="1"/><path d=""/><line x1="1" y1="1" x2="2" y2="2"/>',
      P('M1 1L2 2')],
  ])('%s', (_, markup, want) => {
    expect(onePath(markup)).toBe(want);
  });

  it.each([
    ['a shape with an attribute of its own stays in its place; the joined path takes the first joined one\'s',
      '<circle cx="1" cy="1" r="1" fill="currentColor"/><path d="M0 0h1"/><rect width="1" height="1" opacity="0.5"/><line x2="1"/>',
      '<circle cx="1" cy="1" r="1" fill="currentColor"/>' + P('M0 0h1M0 0L1 0') + '<rect width="1" height="1" opacity="0.5"/>'],
    ['a length with a unit or a percentage stays', '<circle cx="50%" cy="1" r="1"/><rect width="2px" height="1"/><path d="M0 0h1"/>',
      '<circle cx="50%" cy="1" r="1"/><rect width="2px" height="1"/>' + P('M0 0h1')],
    ['a path in error stays (joined, its error would cut the paths after it)',
      '<path d="M0 0h1Z2"/><path d="M0 0L1"/><path d="h1"/><path d="M1 1h1"/>',
      '<path d="M0 0h1Z2"/><path d="M0 0L1"/><path d="h1"/>' + P('M1 1h1')],
    ['polyline points in odd number stay', '<polyline points="1 2 3"/><path d="M0 0h1"/>', '<polyline points="1 2 3"/>' + P('M0 0h1')],
  ])('%s', (_, markup, want) => {
    expect(onePath(markup)).toBe(want);
  });

  it('leaves markup it does not read as a list of shapes unchanged', () => {
    for (const m of ['<g><path d="M0 0h1"/></g>', '<path d="M0 0h1"></path>', 'text<path d="M0 0h1"/>', '<path d="M0 0h1"/><!-- x -->']) {
      expect(onePath(m)).toBe(m);
    }
  });
});
