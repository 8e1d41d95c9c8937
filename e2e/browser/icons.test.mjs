// Every icon drawn as one path is the drawing the package gives, pixel for
// pixel within antialiasing, in Debian's Chromium: both are rasterized at
// 96 px (a 24-unit icon at four times its view box, so a geometry error of a
// tenth of a unit already shows) and their coverage compared. Where two
// strokes overlap, separate shapes blend their soft edges twice and one path
// once, so a few edge pixels differ slightly; a wrong start point, turn or
// radius changes whole runs of pixels.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { launchBrowser } from '../lib/browser.mjs';
import { SHAPES, ICONS } from '../../ui/shell/icons.js';

const SIZE = 96;
let browser;
let page;

// → {max, share}: the largest coverage difference (0–255) and the share of
// the drawn pixels that differ by more than 16.
const compare = (a, b) => page.evaluate(async ([a, b, size]) => {
  const draw = async (inner) => {
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="' + size + '" height="' + size + '" viewBox="0 0 24 24" '
      + 'fill="none" stroke="#000" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">' + inner + '</svg>';
    const img = new Image();
    img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
    await img.decode();
    const cv = document.createElement('canvas');
    cv.width = size;
    cv.height = size;
    const g = cv.getContext('2d');
    g.drawImage(img, 0, 0);
    return g.getImageData(0, 0, size, size).data;
  };
  const x = await draw(a);
  const y = await draw(b);
  let max = 0;
  let off = 0;
  let ink = 0;
  for (let i = 3; i < x.length; i += 4) {
    const d = Math.abs(x[i] - y[i]);
    max = Math.max(max, d);
    if (d > 16) off++;
    if (x[i] || y[i]) ink++;
  }
  return { max, share: ink ? off / ink : 0 };
}, [a, b, SIZE]);

const same = (r) => r.max <= 96 && r.share <= 0.02;

beforeAll(async () => {
  browser = await launchBrowser();
  page = browser.page;
  await page.setContent('<!doctype html><body></body>');
});

afterAll(async () => {
  if (browser) await browser.close();
});

describe('icons as one path', () => {
  it.each(Object.keys(SHAPES))('%s is the same drawing', async (name) => {
    const r = await compare(SHAPES[name], ICONS[name]);
    expect(same(r), JSON.stringify(r)).toBe(true);
  });

  // The comparison tells the faults the conversion guards against from
  // antialiasing: path data joined as written (a later path's relative
  // moveto then starts from the previous path's end), a radius a tenth of a
  // unit off, a corner radius off by half a unit, a drawing a tenth of a unit
  // aside.
  it.each([
    ['joined as written', SHAPES.x, '<path d="M18 6 6 18m6 6 12 12"/>'],
    ['a radius a tenth off', '<circle cx="12" cy="12" r="10"/>', '<circle cx="12" cy="12" r="9.9"/>'],
    ['a corner radius off', '<rect width="18" height="18" x="3" y="3" rx="2"/>', '<rect width="18" height="18" x="3" y="3" rx="2.5"/>'],
    ['moved a tenth', SHAPES.help, '<g transform="translate(0.1 0)">' + SHAPES.help + '</g>'],
  ])('%s differs', async (_, a, b) => {
    expect(same(await compare(a, b))).toBe(false);
  });
});
