// Where new nodes land, what the view commands frame, and the wheel zoom's
// one commit per burst.
import { describe, test, expect, vi, afterEach } from 'vitest';
import '../test-fakes/page-modules.js';

const P = () => globalThis.QLMPlacement;
const N = (id, type, x, y, extra = {}) => ({ id, type, x, y, data: {}, ...extra });
const overlaps = (a, b) => a.x < b.x + b.w && a.x + a.w > b.x && a.y < b.y + b.h && a.y + a.h > b.y;

describe('findSpot', () => {
  const base = { viewport: { x: 0, y: 0, scale: 1 }, canvasSize: { w: 1000, h: 700 }, origin: { x: 0, y: 0 } };
  const promptH = () => globalThis.QLMNodeTypes.nodeTypeH({ type: 'prompt' });

  test('an empty view takes the box centred on the view centre', () => {
    const h = promptH();
    expect(P().findSpotIn({ ...base, type: 'prompt', nodes: [] })).toEqual({ x: Math.round(500 - 132), y: Math.round(350 - h / 2) });
  });

  test('a view centre under a panel moves the spot right of that panel', () => {
    const panels = [{ x: 0, y: 0, w: 560, h: 700 }];
    const s = P().findSpotIn({ ...base, type: 'prompt', nodes: [], panels });
    expect(s.x).toBeGreaterThanOrEqual(560);
    expect(overlaps({ x: s.x, y: s.y, w: 264, h: promptH() }, panels[0])).toBe(false);
  });

  test('never on a node; a packed centre falls back to the row scan, a full view to the centre', () => {
    const h = promptH();
    // a block of nodes covering the whole candidate grid around the centre
    const block = [];
    for (let x = -5 * 264; x < 2400; x += 264) for (let y = -5 * h; y < 2400; y += h) block.push(N('b' + x + '_' + y, 'prompt', x, y));
    const full = P().findSpotIn({ ...base, type: 'prompt', nodes: block });
    expect(full).toEqual({ x: Math.round(500 - 132), y: Math.round(350 - h / 2) });
    // one hole at the view's top-left, off the candidate grid: the row scan finds it
    const holed = block.filter((n) => !(n.x === 0 && n.y === 0));
    const s = P().findSpotIn({ ...base, type: 'prompt', nodes: holed });
    expect(s).toEqual({ x: 0, y: 0 });
    for (const n of holed) expect(overlaps({ x: s.x, y: s.y, w: 264, h }, { x: n.x, y: n.y, w: 264, h })).toBe(false);
  });
});

describe('fitting and zoom', () => {
  test('a fit never magnifies, aligns the box (title bar included) to the visible top-left', () => {
    const v = P().fitViewportOf([N('a', 'prompt', 100, 200)], { insets: { left: 300, right: 0, top: 50, bottom: 0 }, windowSize: { w: 1440, h: 900 } });
    expect(v).toEqual({ x: 300 + 28 - 100, y: 50 + 28 - (200 - 28), scale: 1 });
    expect(P().fitViewportOf([], { insets: { left: 10, right: 0, top: 20, bottom: 0 }, windowSize: { w: 800, h: 600 } })).toEqual({ x: 38, y: 48, scale: 1 });
    const wide = P().fitViewportOf([N('a', 'relay', 0, 0), N('b', 'relay', 10000, 0)], { insets: { left: 0, right: 0, top: 0, bottom: 0 }, windowSize: { w: 1000, h: 800 } });
    expect(wide.scale).toBeCloseTo((1000 - 56) / 10072, 6);
  });

  test('a selection fit centres the box in the visible area (clear of the top bar, docks and toolbar), up to 1.3', () => {
    const env = { insets: { left: 370, right: 330, top: 78, bottom: 70 }, windowSize: { w: 1440, h: 900 }, origin: { x: 52, y: 78 } };
    const small = P().fitSelectionViewportOf({ x: 0, y: 0, w: 100, h: 100 }, env);
    expect(small.scale).toBe(1.3);
    // the box's centre lands on the visible area's centre, in window pixels
    expect(env.origin.x + small.x + 50 * small.scale).toBeCloseTo((370 + 1440 - 330) / 2, 6);
    expect(env.origin.y + small.y + 50 * small.scale).toBeCloseTo((78 + 900 - 70) / 2, 6);
    const big = P().fitSelectionViewportOf({ x: 1000, y: 500, w: 4000, h: 1000 }, env);
    const left = env.origin.x + big.x + 1000 * big.scale;
    const top = env.origin.y + big.y + 500 * big.scale;
    expect(left).toBeGreaterThanOrEqual(370 + 28 - 1e-6);
    expect(left + 4000 * big.scale).toBeLessThanOrEqual(1440 - 330 - 28 + 1e-6);
    expect(top).toBeGreaterThanOrEqual(78);
    expect(top + 1000 * big.scale).toBeLessThanOrEqual(900 - 70);
  });

  test('the visible area is never larger than the board view: bars under the top bar push its top down', () => {
    document.body.innerHTML = '<div class="qlm-canvas-topbar"></div><div class="qlm-overlay"><div class="qlm-canvas"></div></div><div class="qlm-toolbar-bottom"></div>';
    const at = (sel, r) => { document.querySelector(sel).getBoundingClientRect = () => ({ left: r[0], top: r[1], width: r[2], height: r[3], right: r[0] + r[2], bottom: r[1] + r[3] }); };
    // jsdom's window is 1024 × 768
    at('.qlm-canvas-topbar', [52, 36, 972, 42]);
    at('.qlm-canvas', [52, 120, 972, 648]);
    at('.qlm-toolbar-bottom', [400, 700, 300, 44]);
    document.documentElement.style.setProperty('--qlm-dock-l', '370px');
    document.documentElement.style.setProperty('--qlm-dock-r', '330px');
    try {
      expect(P().readInsets()).toMatchObject({ left: 370, right: 330, top: 120, bottom: 68, pending: false });
    } finally {
      document.body.innerHTML = '';
      document.documentElement.removeAttribute('style');
    }
  });

  test('zoom to a 264 × 216 node in a 1000 × 700 canvas centres it at 164 %', () => {
    const v = P().zoomToNodeViewport(N('a', 'prompt', 100, 100, { h: 216 }), { w: 1000, h: 700 }, {});
    expect(Math.round(v.scale * 100)).toBe(164);
    expect(v.x + (100 + 132) * v.scale).toBeCloseTo(500, 6);
    expect(v.y + (100 + 108) * v.scale).toBeCloseTo(350, 6);
  });

  test('tidying keeps the y order, snaps to the 28 px grid and separates overlaps by 48 px; tidy twice moves nothing', () => {
    const nodes = [N('a', 'prompt', 5, 3, { h: 100 }), N('b', 'prompt', 50, 40, { h: 100 }), N('c', 'prompt', 100, 60, { h: 100 })];
    const r = P().refineLayout(nodes, ['a', 'b', 'c'], {});
    expect(r.moved).toBe(true);
    const [a, b, c] = r.nodes;
    expect([a.x, a.y]).toEqual([0, 0]);
    expect(b.x - (a.x + 264)).toBe(48);
    expect(c.x - (b.x + 264)).toBe(48);
    expect([a.y, b.y, c.y]).toEqual([0, 37, 57]);
    expect(P().refineLayout(r.nodes, ['a', 'b', 'c'], {}).moved).toBe(false);
  });
});

describe('wheel zoom', () => {
  afterEach(() => vi.useRealTimers());

  test('a burst moves the layers at once and commits the view once, 110 ms after the last turn, keeping the point under the pointer', () => {
    vi.useFakeTimers();
    const el = document.createElement('div');
    el.getBoundingClientRect = () => ({ left: 0, top: 0, width: 800, height: 600 });
    document.body.appendChild(el);
    const refs = { viewport: { x: 0, y: 0, scale: 1 }, zoomAnim: null };
    const commits = [];
    const applied = [];
    const stop = P().startCanvasZoomAndSize({ canvasEl: el, refs, setViewport: (v) => commits.push(v), applyViewportDom: (x, y, s) => applied.push({ x, y, s }) });
    const wheel = () => el.dispatchEvent(new WheelEvent('wheel', { deltaY: -100, clientX: 200, clientY: 100, cancelable: true, bubbles: true }));
    wheel(); vi.advanceTimersByTime(50); wheel(); vi.advanceTimersByTime(50); wheel();
    expect(applied).toHaveLength(3);
    expect(commits).toHaveLength(0);
    vi.advanceTimersByTime(109);
    expect(commits).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(commits).toHaveLength(1);
    const v = commits[0];
    expect(v.scale).toBeCloseTo(1.0015 ** 300, 6);
    // the world point under (200, 100) stays there
    expect((200 - v.x) / v.scale).toBeCloseTo(200, 6);
    expect((100 - v.y) / v.scale).toBeCloseTo(100, 6);
    expect(refs.viewportLive).toBeNull();
    stop();
    el.remove();
  });
});
