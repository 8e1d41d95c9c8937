// The board canvas with many cards: cards kept mounted across pans (and
// mounted in idle moments), the ones out of view hidden, the plain level of
// detail painted on one canvas, gestures ending in one commit.
import { describe, it, expect, beforeAll, afterAll, afterEach, vi } from 'vitest';
import { act } from 'react';
import { mountCanvas, node, installCanvasStub, syncBatcher, pointer } from '../test-fakes/canvas-harness.jsx';
import { MOVING_SETTLE_MS, REVEAL_SLICE, keptWorldsOf } from './board-canvas.jsx';
import { MOVING_COUNT } from './card-keep.js';

vi.setConfig({ testTimeout: 30000 });

let unstub;
beforeAll(() => {
  unstub = installCanvasStub();
  globalThis.QLMCanvasPointer.inject({ createRafBatcher: syncBatcher });
});
afterAll(() => unstub());

let view;
afterEach(() => { view?.unmount(); view = null; localStorage.removeItem('qlm_pan_all_off'); });

// Lets the idle-time mounter run (jsdom has no idle callbacks: timers).
const idle = () => act(async () => { await new Promise((r) => setTimeout(r, 300)); });
// The frame after a pan's release and the task after it (the view's commit).
const frame = () => act(async () => {
  await new Promise((r) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => setTimeout(r, 0)) : setTimeout(r, 260)));
});
const ids = () => [...view.host.querySelectorAll('.qlm-world > .qlm-node')].map((el) => el.getAttribute('data-node-id'));
const off = (id) => view.card(id).hasAttribute('data-off');

describe('cards kept mounted', () => {
  const board = () => [node('a', 'prompt', 0, 0), node('b', 'prompt', 3000, 0), node('c', 'prompt', 0, 3000)];

  it('the cards out of view are mounted in idle moments, hidden; a pan mounts nothing at its press and shows them as they come near', async () => {
    view = mountCanvas({ nodes: board(), viewport: { x: 0, y: 0, scale: 1 } });
    expect(ids()).toEqual(['a']);
    await idle();
    expect(ids()).toEqual(['a', 'b', 'c']);
    expect([off('a'), off('b'), off('c')]).toEqual([false, true, true]);
    const before = view.host.querySelectorAll('.qlm-node');
    pointer(view.canvas(), 'pointerdown', { x: 500, y: 500, button: 1 });
    const pressed = view.host.querySelectorAll('.qlm-node');
    expect([...pressed]).toEqual([...before]);
    // 2,200 px to the left: b comes into the live view while the pan runs
    pointer(window, 'pointermove', { x: -1700, y: 500 });
    expect([off('a'), off('b'), off('c')]).toEqual([false, false, true]);
    pointer(window, 'pointerup', { x: -1700, y: 500 });
    // the view is committed after the frame that follows the release, and
    // the cards it left are hidden in an idle moment after that
    expect(view.state.viewport).toEqual({ x: 0, y: 0, scale: 1 });
    await frame();
    expect(view.state.viewport).toEqual({ x: -2200, y: 0, scale: 1 });
    expect([off('a'), off('b'), off('c')]).toEqual([false, false, true]);
    await idle();
    // the view stands still: a is out of it now
    expect([off('a'), off('b'), off('c')]).toEqual([true, false, true]);
    expect(view.counts.commits).toBe(0);
  });

  it('a board opens with only the cards in view; the ones in the margin around it follow in idle moments, shown', async () => {
    // jsdom's window is 1024 × 768; the margin reaches 280 px further
    view = mountCanvas({ nodes: [...board(), node('m', 'prompt', 1100, 0)], viewport: { x: 0, y: 0, scale: 1 } });
    expect(ids()).toEqual(['a']);
    await idle();
    expect(ids()).toEqual(['a', 'b', 'c', 'm']);
    expect([off('a'), off('m'), off('b'), off('c')]).toEqual([false, false, true, true]);
  });

  it('with the raw key qlm_pan_all_off the cards out of view are left out, as before', async () => {
    localStorage.setItem('qlm_pan_all_off', 'true');
    view = mountCanvas({ nodes: board(), viewport: { x: 0, y: 0, scale: 1 } });
    await idle();
    expect(ids()).toEqual(['a']);
    act(() => view.setViewport({ x: -2200, y: 0, scale: 1 }));
    expect(ids()).toEqual(['b']);
  });

  it('the raw key is read once, not on every render; another page writing it (its storage event) turns the kept cards off and on', async () => {
    const read = vi.spyOn(Storage.prototype, 'getItem');
    const reads = () => read.mock.calls.filter(([k]) => k === 'qlm_pan_all_off').length;
    try {
      view = mountCanvas({ nodes: board(), viewport: { x: 0, y: 0, scale: 1 } });
      await idle();
      act(() => view.setViewport({ x: -10, y: 0, scale: 1 }));
      expect(ids()).toEqual(['a', 'b', 'c']);
      expect(reads()).toBe(1);
      const written = (value) => {
        if (value === null) localStorage.removeItem('qlm_pan_all_off'); else localStorage.setItem('qlm_pan_all_off', value);
        act(() => { window.dispatchEvent(new StorageEvent('storage', { key: 'qlm_pan_all_off', newValue: value })); });
      };
      written('true');
      await idle();
      expect(ids()).toEqual(['a']);
      written(null);
      await idle();
      expect(ids()).toEqual(['a', 'b', 'c']);
    } finally { read.mockRestore(); }
  });

  it('a commit that leaves the view as it was shows or hides just the cards it moved, mounted ones and new ones alike', async () => {
    view = mountCanvas({ nodes: board(), viewport: { x: 0, y: 0, scale: 1 } });
    await idle();
    expect([off('a'), off('b'), off('c')]).toEqual([false, true, true]);
    // b into the view, a out of it; c untouched
    const moved = view.refs.nodes.map((n) => (n.id === 'b' ? { ...n, x: 300 } : n.id === 'a' ? { ...n, x: 5000 } : n));
    act(() => { view.commit(moved.concat([node('d', 'prompt', 600, 0)])); });
    await idle();
    expect([off('a'), off('b'), off('c'), off('d')]).toEqual([true, false, true, false]);
    // and back, with a card added out of view
    act(() => { view.commit(view.refs.nodes.map((n) => (n.id === 'a' ? { ...n, x: 0 } : n)).concat([node('e', 'prompt', 9000, 0)])); });
    await idle();
    expect([off('a'), off('b'), off('c'), off('d'), off('e')]).toEqual([false, false, true, false, true]);
  });

  it('a selected card stays shown out of view; a drag and a pan each end in one commit and one history entry at most', async () => {
    view = mountCanvas({ nodes: board(), viewport: { x: 0, y: 0, scale: 1 } });
    await idle();
    act(() => view.setSel(['c']));
    expect(off('c')).toBe(false);
    const head = view.card('a').querySelector('.qlm-node-head');
    // a press on the header starts the drag at once, but the shield over the
    // canvas goes up only when the pointer moves (a double click stays one)
    pointer(head, 'pointerdown', { x: 20, y: 10 });
    expect(view.shield().classList.contains('qlm-gesture')).toBe(false);
    pointer(window, 'pointermove', { x: 80, y: 40 });
    expect(view.shield().classList.contains('qlm-gesture-drag')).toBe(true);
    pointer(window, 'pointerup', { x: 80, y: 40 });
    expect(view.counts).toMatchObject({ commits: 1, pushes: 1 });
    expect(view.refs.nodes.find((n) => n.id === 'a')).toMatchObject({ x: 60, y: 30 });
    pointer(view.canvas(), 'pointerdown', { x: 500, y: 500, button: 1 });
    pointer(window, 'pointermove', { x: 450, y: 470 });
    pointer(window, 'pointerup', { x: 450, y: 470 });
    await frame();
    expect(view.counts).toMatchObject({ commits: 1, pushes: 1 });
    expect(view.state.viewport).toEqual({ x: -50, y: -30, scale: 1 });
  });
});

describe('the lookup of nodes by id', () => {
  it('a render of older lists leaves the map of the newer list the screen already holds', async () => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0), node('b', 'prompt', 400, 0)] });
    await idle();
    // the screen's facade wrote a newer list (and its map) ahead of a render
    const newer = view.refs.nodes.map((n) => (n.id === 'a' ? { ...n, x: 60 } : n));
    const newerMap = new Map(newer.map((n) => [n.id, n]));
    view.refs.nodes = newer;
    view.refs.nodeMap = newerMap;
    // an urgent render of the older state (a press selecting a card)
    act(() => { view.setSel(['b']); });
    expect(view.refs.nodeMap).toBe(newerMap);
    expect(view.refs.nodeMap.get('a').x).toBe(60);
    // the newer list rendered: the canvas's own map of it
    act(() => { view.commit(newer); });
    expect(view.refs.nodeMap.get('a')).toBe(newer[0]);
  });
});

describe("a drag's release", () => {
  // a pointer event dispatched outside act: what the release does in its own
  // task, and what React leaves for later, can be told apart
  const raw = (target, type, x, y) => {
    const Ctor = typeof globalThis.PointerEvent === 'function' ? globalThis.PointerEvent : MouseEvent;
    target.dispatchEvent(new Ctor(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, pointerId: 1 }));
  };

  it('commits the board, its undo entry and its save in its own task; the render that shows them (the card list, the lift dropped) follows in a task of its own', async () => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0), node('b', 'prompt', 400, 0)] });
    await idle();
    pointer(view.card('a').querySelector('.qlm-node-head'), 'pointerdown', { x: 20, y: 10 });
    pointer(window, 'pointermove', { x: 80, y: 40 });
    const lifted = () => view.card('a').classList.contains('qlm-node-dragging');
    expect(lifted()).toBe(true);
    const N = globalThis.QLMCanvasNodes;
    const build = N.buildNodeEls;
    let builds = 0;
    N.buildNodeEls = (...a) => { builds += 1; return build(...a); };
    const actEnv = globalThis.IS_REACT_ACT_ENVIRONMENT;
    globalThis.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      raw(window, 'pointerup', 80, 40);
      // (the render of a discrete event's update would have run in these microtasks)
      await Promise.resolve();
      await Promise.resolve();
      expect(view.counts).toMatchObject({ commits: 1, pushes: 1 });
      expect(view.refs.nodes.find((n) => n.id === 'a')).toMatchObject({ x: 60, y: 30 });
      expect(view.refs.drag).toBe(null);
      expect(view.shield().classList.contains('qlm-gesture')).toBe(false);
      // on screen: the card already at its new place, still lifted, the list not built again
      expect(view.card('a').style.transform).toBe('translate(60px, 30px)');
      expect([builds, lifted()]).toEqual([0, true]);
      await vi.waitFor(() => expect(builds).toBeGreaterThan(0));
      expect(lifted()).toBe(false);
      expect(view.card('a').style.transform).toBe('translate(60px, 30px)');
      expect(view.counts).toMatchObject({ commits: 1, pushes: 1 });
    } finally {
      globalThis.IS_REACT_ACT_ENVIRONMENT = actEnv;
      N.buildNodeEls = build;
    }
  });
});

// The shield takes the pointer while a gesture runs. Only its own classes
// change at the press and the release: a class changed on the canvas made
// the engine look through the whole board's elements for rules to match
// anew. A box selection also marks the canvas, whose rule hides the cards'
// buttons while it sweeps.
describe('the gesture shield', () => {
  it.each([
    ['a node drag', (v) => pointer(v.card('a').querySelector('.qlm-node-head'), 'pointerdown', { x: 20, y: 10 }), 'drag', false],
    ['a pan', (v) => pointer(v.canvas(), 'pointerdown', { x: 500, y: 500, button: 1 }), 'pan', false],
    ['a box selection', (v) => pointer(v.canvas(), 'pointerdown', { x: 500, y: 500 }), 'box', true],
  ])('%s marks the shield (and the canvas only for a box) from its first move to its release', (_, press, kind, marksCanvas) => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0)], viewport: { x: 0, y: 0, scale: 1 } });
    const shield = view.shield();
    const canvasCls = view.canvas().className;
    const shieldCls = shield.className;
    press(view);
    pointer(window, 'pointermove', { x: 600, y: 560 });
    expect(shield.classList.contains('qlm-gesture')).toBe(true);
    expect(shield.classList.contains('qlm-gesture-' + kind)).toBe(true);
    expect(view.canvas().className.split(' ').filter((c) => !canvasCls.split(' ').includes(c) && c !== 'qlm-dragging'))
      .toEqual(marksCanvas ? ['qlm-gesture-' + kind] : []);
    // a render in the middle of the gesture keeps the marks
    act(() => view.setSel([]));
    expect(shield.classList.contains('qlm-gesture-' + kind)).toBe(true);
    pointer(window, 'pointerup', { x: 600, y: 560 });
    expect(view.shield()).toBe(shield);
    expect(shield.className).toBe(shieldCls);
    expect(view.canvas().className).toBe(canvasCls);
  });
});

describe('while the canvas moves', () => {
  const root = document.documentElement;
  const moving = () => root.hasAttribute('data-qlm-moving');

  it('a pan marks the root (the docks drop their blur) and shifts the grid without repainting it; the mark goes once nothing has moved for a while', async () => {
    vi.useFakeTimers();
    try {
      view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0)], viewport: { x: 0, y: 0, scale: 1 } });
      const grid = view.host.querySelector('.qlm-grid');
      // a render that does not move the view marks nothing
      act(() => view.setSel(['a']));
      expect(moving()).toBe(false);
      const bg = grid.style.backgroundPosition;
      pointer(view.canvas(), 'pointerdown', { x: 500, y: 500, button: 1 });
      expect(moving()).toBe(false);
      pointer(window, 'pointermove', { x: 470, y: 505 });
      expect(moving()).toBe(true);
      expect(grid.style.backgroundPosition).toBe(bg);
      expect(grid.style.transform).toBe('translate(-8px, -17px)');
      // held still in the middle of the pan, then moved again
      act(() => { vi.advanceTimersByTime(MOVING_SETTLE_MS + 10); });
      expect(moving()).toBe(false);
      pointer(window, 'pointermove', { x: 460, y: 505 });
      expect(moving()).toBe(true);
      pointer(window, 'pointerup', { x: 460, y: 505 });
      act(() => { vi.advanceTimersByTime(20); });
      expect(view.state.viewport).toEqual({ x: -40, y: 5, scale: 1 });
      // committed at the same zoom, it stays shifted, not repainted: -40, 5
      // less whole tiles of 22
      expect(grid.style.backgroundPosition).toBe(bg);
      expect(grid.style.transform).toBe('translate(-18px, -17px)');
      act(() => { vi.advanceTimersByTime(MOVING_SETTLE_MS - 50); });
      expect(moving()).toBe(true);
      act(() => { vi.advanceTimersByTime(60); });
      expect(moving()).toBe(false);
      // a drag marks it too, and leaving the board takes the mark away
      const head = view.card('a').querySelector('.qlm-node-head');
      pointer(head, 'pointerdown', { x: 20, y: 10 });
      pointer(window, 'pointermove', { x: 80, y: 40 });
      expect(moving()).toBe(true);
      view.unmount();
      view = null;
      expect(moving()).toBe(false);
    } finally {
      vi.useRealTimers();
      root.removeAttribute('data-qlm-moving');
    }
  });
});

describe('cards a pan brings near', () => {
  // The canvas is 1000 × 800 at zoom 1 and the margin reaches 280 px
  // beyond it: two columns of four cards, c at x 1400 and d further right,
  // start out of it. A press at x 500 and a move to x moves the view by
  // x - 500.
  const col = (x, p) => [0, 200, 400, 600].map((y, i) => node(p + i, 'prompt', x, y));
  // (d before c in the board's order: what is shown first goes by distance)
  const board = (dx = 1800) => [node('a', 'prompt', 0, 0), ...col(dx, 'd'), ...col(1400, 'c')];
  const shownOf = (p) => [0, 1, 2, 3].map((i) => p + i).filter((id) => !off(id));
  const C = ['c0', 'c1', 'c2', 'c3'];
  const D = ['d0', 'd1', 'd2', 'd3'];

  it.each([
    ['a column entering the margin is shown a slice per frame', 1800, [
      // view's right edge at 1200: c is 200 px out of the view, in the margin
      [300, C.slice(0, REVEAL_SLICE), []],
      [290, C, []],
      // right edge at 1600: d is in the margin, 200 px out
      [-100, C, D.slice(0, REVEAL_SLICE)],
    ]],
    ['nearest to the view first', 1500, [
      // right edge at 1250: c 150 px out, d 250 px out, both in the margin
      [250, C.slice(0, REVEAL_SLICE), []],
      [249, C, []],
      [248, C, D.slice(0, REVEAL_SLICE)],
    ]],
    ['cards that meet the view are all shown at once', 1800, [
      // right edge at 1900: both columns meet the view
      [-400, C, D],
    ]],
    ['the cards that meet the view at once, with a slice of those only in the margin', 1800, [
      // right edge at 1530: c meets the view, d is 270 px out of it
      [-30, C, D.slice(0, REVEAL_SLICE)],
    ]],
  ])('%s; once the pan ends every card near the view is shown', async (_, dx, moves) => {
    view = mountCanvas({ nodes: board(dx), viewport: { x: 0, y: 0, scale: 1 } });
    await idle();
    expect(ids()).toEqual(['a', ...D, ...C]);
    expect([...shownOf('c'), ...shownOf('d')]).toEqual([]);
    pointer(view.canvas(), 'pointerdown', { x: 500, y: 500, button: 1 });
    for (const [x, c, d] of moves) {
      pointer(window, 'pointermove', { x, y: 500 });
      expect([x, shownOf('c'), shownOf('d')]).toEqual([x, c, d]);
    }
    const last = moves[moves.length - 1][0];
    pointer(window, 'pointerup', { x: last, y: 500 });
    await frame();
    await idle();
    // the view stands still at its last place: its margin reaches past both
    // columns
    expect([shownOf('c'), shownOf('d')]).toEqual([C, D]);
  });

  it('cards not mounted yet that a pan brings near are mounted a few per slice, the rest a few per slice just after it, then all of them', async () => {
    vi.useFakeTimers();
    try {
      view = mountCanvas({ nodes: board(), viewport: { x: 0, y: 0, scale: 1 } });
      // only the card in view is drawn; the pan starts before any idle moment
      expect(ids()).toEqual(['a']);
      pointer(view.canvas(), 'pointerdown', { x: 500, y: 500, button: 1 });
      pointer(window, 'pointermove', { x: 300, y: 500 });
      const slices = [];
      for (let i = 0; i < 3; i++) {
        act(() => { vi.advanceTimersByTime(20); });
        slices.push(ids().length - 1);
      }
      // c comes near, a slice at a time; d (out of the margin) waits
      expect(slices).toEqual([MOVING_COUNT, 2 * MOVING_COUNT, 4].map((n) => Math.min(n, 4)));
      expect(ids()).toEqual(['a', ...C]);
      // c's cards were mounted in the margin, so shown
      expect(shownOf('c')).toEqual(C);
      pointer(window, 'pointerup', { x: 300, y: 500 });
      // the view just moved: d, now to be mounted wherever it is, follows
      // a few cards per slice too, until the view has stood still a while
      // (the first step is the frame that commits the view)
      const after = [];
      for (let i = 0; i < 3; i++) {
        act(() => { vi.advanceTimersByTime(20); });
        after.push(ids().length - 5);
      }
      expect(after).toEqual([0, MOVING_COUNT, 2 * MOVING_COUNT]);
      for (let i = 0; i < 30; i++) act(() => { vi.advanceTimersByTime(300); });
      expect(ids()).toEqual(['a', ...D, ...C]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('what a commit draws again', () => {
  it('the cards it changed at once; the others in view (which share the new lists) in the next idle moments', async () => {
    const drawn = [];
    const deps = globalThis.QLMBootHooks.injectDeps('QLMUINodeCard', {});
    globalThis.QLMUINodeCard.inject({
      ...deps,
      renderBody: (n, p) => { drawn.push(n.id + ':' + p.nodes.length); return React.createElement('div', { className: 'qlm-node-body' }, n.data.text); },
    });
    try {
      view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0, { data: { text: 'A' } }), node('b', 'prompt', 400, 0, { data: { text: 'B' } })] });
      await idle();
      drawn.length = 0;
      const moved = view.refs.nodes.map((n) => (n.id === 'a' ? { ...n, x: 10, data: { ...n.data, text: 'A2' } } : n));
      act(() => { view.commit(moved); });
      expect(drawn).toEqual(['a:2']);
      expect(view.card('a').textContent).toContain('A2');
      await idle();
      expect(drawn).toEqual(['a:2', 'b:2']);
    } finally {
      globalThis.QLMUINodeCard.inject(deps);
    }
  });

  it('the canvas once: the minimap follows with the new places in a render of its own, the card list not built again for it', async () => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0), node('b', 'prompt', 400, 0)] });
    await idle();
    const blocks = () => [...view.host.querySelectorAll('.qlm-mini-node')].map((el) => el.style.left + ',' + el.style.top);
    const N = globalThis.QLMCanvasNodes;
    const build = N.buildNodeEls;
    let builds = 0;
    N.buildNodeEls = (...a) => { builds += 1; return build(...a); };
    try {
      const before = blocks();
      act(() => { view.commit(view.refs.nodes.map((n) => (n.id === 'b' ? { ...n, x: 4000, y: 3000 } : n))); });
      expect(builds).toBe(1);
      expect(blocks()).not.toEqual(before);
    } finally {
      N.buildNodeEls = build;
    }
  });

  it('a board filling an empty canvas: the minimap is drawn after the commit that shows the cards, not in it', async () => {
    view = mountCanvas({ nodes: [] });
    const G = globalThis.QLMCanvasGeometry;
    const cull = G.cullRectsOf;
    // the mini blocks on the page when the commit that first shows cards runs its layout effects
    let blocksThen = null;
    G.cullRectsOf = (...a) => {
      if (blocksThen === null && view.host.querySelector('.qlm-node')) blocksThen = view.host.querySelectorAll('.qlm-mini-node').length;
      return cull(...a);
    };
    try {
      act(() => { view.commit([node('a', 'prompt', 0, 0), node('b', 'prompt', 400, 0)]); });
    } finally {
      G.cullRectsOf = cull;
    }
    expect(blocksThen).toBe(0);
    expect(view.host.querySelectorAll('.qlm-mini-node').length).toBe(2);
  });

  it("a card a plugin draws is drawn again after any move: its renderer is handed the whole node list", async () => {
    const lists = [];
    globalThis.QLMNodeTypes.registerNodeType({ id: 'plugin:probe', render: (n, p, el) => { lists.push(p.nodes); el.textContent = 'probe'; } });
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0, { data: { text: 'A' } }), node('p', 'plugin:probe', 400, 0, { data: {} })] });
    await idle();
    const before = lists.length;
    act(() => { view.commit(view.refs.nodes.map((n) => (n.id === 'a' ? { ...n, x: 30 } : n))); });
    await idle();
    expect(lists.length).toBeGreaterThan(before);
    expect(lists[lists.length - 1]).toBe(view.refs.nodes);
  });

  // a → b; c alone (all in view)
  it.each([
    ['a move of a card feeding another: the moved card at once, the card it feeds in the next idle moments', 'a', ['a', 'b']],
    ['a move of a card feeding nothing: that card alone, the others never', 'b', ['b']],
    ['two moves one after the other: each moved card and the card the second feeds, once', 'c', ['c', 'a', 'b']],
  ])('%s', async (_, id, want) => {
    const drawn = [];
    const deps = globalThis.QLMBootHooks.injectDeps('QLMUINodeCard', {});
    globalThis.QLMUINodeCard.inject({
      ...deps,
      renderBody: (n) => { drawn.push(n.id); return React.createElement('div', { className: 'qlm-node-body' }, n.data.text); },
    });
    try {
      view = mountCanvas({
        nodes: [node('a', 'prompt', 0, 0, { data: { text: 'A' } }), node('b', 'textout', 400, 0, { data: { text: '' } }), node('c', 'prompt', 0, 400, { data: { text: 'C' } })],
        edges: [{ id: 'e1', from: 'a', to: 'b' }],
      });
      await idle();
      drawn.length = 0;
      const move = (which) => act(() => { view.commit(view.refs.nodes.map((n) => (n.id === which ? { ...n, x: n.x + 20 } : n))); });
      if (id === 'c') { move('c'); await idle(); move('a'); } else move(id);
      await idle();
      expect(drawn).toEqual(want);
    } finally {
      globalThis.QLMUINodeCard.inject(deps);
    }
  });
});

describe('the plain level of detail', () => {
  it('is painted on one canvas; a press on a painted card selects and drags it, a double click zooms to it', async () => {
    const zoomToNode = vi.fn();
    const setCtxMenu = vi.fn();
    view = mountCanvas({
      nodes: [node('a', 'prompt', 0, 0), node('r', 'relay', 1000, 0)], viewport: { x: 0, y: 0, scale: 0.1 },
      props: { zoomToNode, setCtxMenu },
    });
    const world = view.host.querySelector('.qlm-world');
    const painted = view.host.querySelector('.qlm-plain-cards');
    expect(world.hasAttribute('data-plain')).toBe(true);
    expect(painted.style.display).toBe('');
    // no DOM card is drawn as a card in view; the canvas filled boxes in
    // the next frame
    expect(view.host.querySelectorAll('[data-edge-id]').length).toBe(0);
    await act(() => new Promise((r) => requestAnimationFrame(() => r())));
    const ctx = painted.getContext('2d');
    expect(ctx.fills.length).toBeGreaterThan(0);
    // a (264 wide) spans 0 to 26.4 px at this zoom
    pointer(view.canvas(), 'pointerdown', { x: 10, y: 5 });
    pointer(window, 'pointermove', { x: 20, y: 15 });
    pointer(window, 'pointerup', { x: 20, y: 15 });
    expect(view.state.sel).toEqual(['a']);
    expect(view.counts).toMatchObject({ commits: 1, pushes: 1 });
    expect(view.refs.nodes.find((n) => n.id === 'a')).toMatchObject({ x: 100, y: 100 });
    act(() => { view.canvas().dispatchEvent(new MouseEvent('dblclick', { bubbles: true, clientX: 102, clientY: 3 })); });
    expect(zoomToNode).toHaveBeenCalledWith('r');
    act(() => { view.canvas().dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 20, clientY: 15 })); });
    expect(setCtxMenu).toHaveBeenLastCalledWith(expect.objectContaining({ targetId: 'a' }));
    // empty canvas: a box selection, nothing selected
    pointer(view.canvas(), 'pointerdown', { x: 500, y: 500 });
    pointer(window, 'pointerup', { x: 520, y: 520 });
    expect(view.state.sel).toEqual([]);
    // above 0.18 the cards are drawn again
    act(() => view.setViewport({ x: 0, y: 0, scale: 0.5 }));
    expect(world.hasAttribute('data-plain')).toBe(false);
    expect(painted.style.display).toBe('none');
    expect(view.card('a').querySelector('.qlm-node-head')).not.toBe(null);
  });
});

describe('a pan at the plain level of detail', () => {
  // zoom 0.1: a card 264 wide is 26.4 px; the canvas is painted PAN_PAD px
  // past each side of the view, and its draws are counted by the view
  // transform each one sets
  const PAD = () => globalThis.QLMCanvasPlainCards.PAN_PAD;
  const draws = (ctx) => ctx.calls.filter((c) => c[0] === 'setTransform' && c[1] !== 1).map((c) => [c[5], c[6]]);
  const small = () => [node('a', 'prompt', 0, 0), node('b', 'prompt', 2000, 1000)];
  // a card 4,000 px right of the view: beyond the painted area
  const wide = () => [node('a', 'prompt', 0, 0), node('b', 'prompt', 40000, 1000)];
  it.each([
    ['a shift within the pad paints nothing; past it the canvas is painted anew for the live view', wide, [
      [400, false, -100],
      [360, false, -140],
      [200, true, 0],
    ]],
    ['with every card inside the painted area no shift paints', small, [
      [400, false, -100],
      [-300, false, -800],
    ]],
  ])('%s; the committed view is painted anew', async (_, board, moves) => {
    view = mountCanvas({ nodes: board(), viewport: { x: 0, y: 0, scale: 0.1 } });
    await act(() => new Promise((r) => requestAnimationFrame(() => r())));
    const painted = view.host.querySelector('.qlm-plain-cards');
    const ctx = painted.getContext('2d');
    expect(draws(ctx)).toEqual([[PAD(), PAD()]]);
    expect([painted.style.left, painted.style.top]).toEqual([-PAD() + 'px', -PAD() + 'px']);
    pointer(view.canvas(), 'pointerdown', { x: 500, y: 500, button: 1 });
    let paints = 1;
    for (const [x, paintsAnew, shift] of moves) {
      pointer(window, 'pointermove', { x, y: 500 });
      if (paintsAnew) paints += 1;
      const list = draws(ctx);
      // painted for the view where it was last painted, shifted by the rest
      const [px] = list[list.length - 1];
      expect([x, list.length, px - PAD() + shift]).toEqual([x, paints, x - 500]);
      expect(painted.style.transform).toBe(shift ? 'translate(' + shift + 'px, 0px)' : '');
    }
    const last = moves[moves.length - 1][0];
    pointer(window, 'pointerup', { x: last, y: 500 });
    await frame();
    await idle();
    const list = draws(ctx);
    expect([list[list.length - 1], painted.style.transform]).toEqual([[last - 500 + PAD(), PAD()], '']);
  });
});

describe('switching boards', () => {
  const boardA = () => [node('a1', 'prompt', 0, 0), node('a2', 'prompt', 300, 0), node('a3', 'prompt', 3000, 0)];
  const boardB = () => [node('b1', 'prompt', 0, 0), node('b2', 'prompt', 300, 0)];
  // what a switch does to the canvas: the board id, then the new board's lists
  const switchTo = (id, nodes) => act(() => { view.refs.historyWsId = id; view.commit(nodes, [], []); });
  const shownIds = () => [...view.host.querySelectorAll('.qlm-world > .qlm-node')].map((el) => el.getAttribute('data-node-id'));
  const allIds = () => [...view.host.querySelectorAll('.qlm-node')].map((el) => el.getAttribute('data-node-id'));
  // the task after the next frame
  const painted = () => act(async () => { await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); await new Promise((r) => setTimeout(r, 0)); });
  // waits for a state (a hang shows as the state never reached, after a
  // generous while)
  const until = async (cond) => {
    for (let i = 0; i < 400 && !cond(); i++) await act(async () => { await new Promise((r) => setTimeout(r, 25)); });
  };

  it('the left board\'s cards are taken down after the new board\'s first frame, never shown with it', async () => {
    view = mountCanvas({ nodes: boardA(), board: 'A' });
    await idle();
    const a1 = view.card('a1');
    expect(shownIds()).toEqual(['a1', 'a2', 'a3']);
    switchTo('B', boardB());
    // the switch's own render: only B's cards in the world; A's card
    // elements stay as they were, in a world that is not displayed
    expect(shownIds()).toEqual(['b1', 'b2']);
    expect(view.card('a1')).toBe(a1);
    const left = a1.parentElement;
    expect(left.classList.contains('qlm-world')).toBe(false);
    expect(left.style.display).toBe('none');
    expect(left.querySelectorAll('.qlm-node').length).toBe(3);
    await painted();
    expect(allIds()).toEqual(['b1', 'b2']);
    expect(view.host.querySelector('.qlm-world-left')).toBe(null);
  });

  it('a board of many cards is taken down a slice at a time, one slice per frame', async () => {
    const many = Array.from({ length: 230 }, (_, i) => node('m' + i, 'relay', (i % 10) * 80, Math.floor(i / 10) * 30));
    view = mountCanvas({ nodes: many, board: 'A' });
    await idle();
    expect(shownIds().length).toBe(230);
    switchTo('B', boardB());
    const left = () => view.host.querySelectorAll('.qlm-world-left .qlm-node').length;
    // the count as each frame begins, whatever the machine's pace
    const counts = [left()];
    let watching = true;
    const watch = () => { if (!watching) return; counts.push(left()); requestAnimationFrame(watch); };
    requestAnimationFrame(watch);
    await until(() => left() === 0);
    watching = false;
    counts.push(left());
    // from all 230 to none, never more than a slice of 100 between two
    // frames, and never growing
    const seen = [...new Set(counts)];
    expect(seen[0]).toBe(230);
    expect(seen[seen.length - 1]).toBe(0);
    for (let i = 1; i < seen.length; i++) expect(seen[i - 1] - seen[i]).toBeGreaterThan(0);
    for (let i = 1; i < seen.length; i++) expect(seen[i - 1] - seen[i]).toBeLessThanOrEqual(100);
    expect(shownIds()).toEqual(['b1', 'b2']);
  });

  it('switching back before the left board is taken down shows that board alone, drawn anew', async () => {
    view = mountCanvas({ nodes: boardA(), board: 'A' });
    await idle();
    switchTo('B', boardB());
    switchTo('A', boardA());
    expect(shownIds()).toEqual(['a1', 'a2']);
    // B's cards wait hidden; nothing of A is left hidden
    expect([...view.host.querySelectorAll('.qlm-world-left .qlm-node')].map((el) => el.getAttribute('data-node-id'))).toEqual(['b1', 'b2']);
    await until(() => allIds().length === 3);
    expect(allIds().sort()).toEqual(['a1', 'a2', 'a3']);
    expect(shownIds().sort()).toEqual(['a1', 'a2', 'a3']);
  });

  describe('a board left while its tab stays open', () => {
    // the main screen's records the canvas reads: the open sessions and the
    // board list
    let open;
    const tabs = (list = [{ id: 'A', name: 'A' }, { id: 'B', name: 'B' }]) => {
      open = new Set(list.map((w) => w.id));
      view.refs.sessionsStore = { has: (id) => open.has(id) };
      view.refs.workspaces = list;
    };
    const keptIds = () => [...view.host.querySelectorAll('.qlm-world-left[data-qlm-kept] > .qlm-node')].map((el) => el.getAttribute('data-node-id'));
    // the cards a render draws anew (a kept card reused is not among them)
    // the cards a render draws anew (a kept card reused is not among them)
    const drawn = (fn) => {
      const R = globalThis.React;
      const real = R.createElement;
      const made = [];
      R.createElement = function createElement(type, props, ...rest) {
        if (type === globalThis.QLMCanvasNodes.MemoNodeCard) made.push(props.node.id);
        return real.call(this, type, props, ...rest);
      };
      try { fn(); } finally { R.createElement = real; }
      return made.sort();
    };

    it('switching back shows its own world as it was left: only the cards whose node changed meanwhile are drawn anew, nothing of the other board in it', async () => {
      const a = boardA();
      view = mountCanvas({ nodes: a, board: 'A' });
      tabs();
      await idle();
      const world = view.host.querySelector('.qlm-world');
      const a1 = view.card('a1');
      switchTo('B', boardB());
      await painted();
      await idle();
      // A's world stays, hidden in place, with A's cards only
      expect(view.host.querySelector('.qlm-world-left')).toBe(world);
      expect(keptIds()).toEqual(['a1', 'a2', 'a3']);
      expect(shownIds()).toEqual(['b1', 'b2']);
      // back: a1 untouched, a2 changed while away, a3 gone, a4 new
      const a2 = { ...a[1], data: { ...a[1].data, title: 'changed while away' } };
      const made = drawn(() => switchTo('A', [a[0], a2, node('a4', 'prompt', 600, 0)]));
      expect(made).toEqual(['a2', 'a4']);
      expect(view.host.querySelector('.qlm-world')).toBe(world);
      expect(view.host.querySelector('.qlm-world > [data-node-id="a1"]')).toBe(a1);
      expect(shownIds()).toEqual(['a1', 'a2', 'a4']);
      expect(view.host.querySelector('.qlm-world > [data-node-id="a2"] .qlm-node-title').textContent).toBe('changed while away');
      // B waits hidden in its own world
      expect(keptIds()).toEqual(['b1', 'b2']);
    });

    it('a gesture on the shown board moves its own card, not the hidden card of the same id', async () => {
      view = mountCanvas({ nodes: [node('p', 'prompt', 0, 0)], board: 'A' });
      tabs();
      await idle();
      const hidden = view.card('p');
      switchTo('B', [node('p', 'prompt', 100, 100)]);
      const shown = view.host.querySelector('.qlm-world > [data-node-id="p"]');
      expect(shown).not.toBe(hidden);
      expect(hidden.closest('.qlm-world-left')).not.toBe(null);
      const hiddenWas = hidden.style.transform;
      pointer(shown.querySelector('.qlm-node-body'), 'pointerdown', { x: 200, y: 200 });
      pointer(window, 'pointermove', { x: 205, y: 200 });
      pointer(window, 'pointermove', { x: 240, y: 230 });
      expect(shown.style.transform).toBe('translate(140px, 130px)');
      expect(hidden.style.transform).toBe(hiddenWas);
      pointer(window, 'pointerup', { x: 240, y: 230 });
      expect(view.refs.nodes.find((n) => n.id === 'p')).toMatchObject({ x: 140, y: 130 });
    });

    it.each([
      ['its tab closed', () => { open.delete('A'); }],
      ['renamed', () => { view.refs.workspaces = [{ id: 'A', name: 'A renamed' }, { id: 'B', name: 'B' }]; }],
      ['moved to the trash', () => { view.refs.workspaces = [{ id: 'A', name: 'A', deleted: true }, { id: 'B', name: 'B' }]; }],
      ['deleted', () => { view.refs.workspaces = [{ id: 'B', name: 'B' }]; }],
    ])('a left board %s is taken down, and drawn anew when shown again', async (_, change) => {
      view = mountCanvas({ nodes: boardA(), board: 'A' });
      tabs();
      await idle();
      switchTo('B', boardB());
      await painted();
      expect(keptIds()).toEqual(['a1', 'a2', 'a3']);
      change();
      act(() => view.commit(boardB(), [], []));
      await until(() => !view.host.querySelector('.qlm-world-left'));
      expect(allIds()).toEqual(['b1', 'b2']);
      tabs();
      const made = drawn(() => switchTo('A', boardA()));
      expect(made).toEqual(['a1', 'a2']);
    });

    it('only the board left last keeps its world; an older one is taken down', async () => {
      view = mountCanvas({ nodes: boardA(), board: 'A' });
      tabs(['A', 'B', 'C', 'D'].map((id) => ({ id, name: id })));
      await idle();
      switchTo('B', boardB());
      switchTo('C', [node('c1', 'prompt', 0, 0)]);
      switchTo('D', [node('d1', 'prompt', 0, 0)]);
      await until(() => view.host.querySelectorAll('.qlm-world-left').length === 1);
      expect(keptIds()).toEqual(['c1']);
      expect(allIds().sort()).toEqual(['c1', 'd1']);
    });
  });
});

// The hit paths of a board shown are drawn in the task after its first
// painted frame; a press that comes before them is not lost: they are drawn
// at once and the press goes to the edge under it, or to the canvas.
describe('edge hit paths of a board shown', () => {
  const edgeBoard = (p) => ({
    nodes: [node(p + '1', 'prompt', 0, 0), node(p + '2', 'gen', 600, 0)],
    edges: [{ id: p + 'e', from: p + '1', to: p + '2' }],
  });
  const hits = () => [...view.host.querySelectorAll('[data-edge-id]')].map((el) => el.getAttribute('data-edge-id'));

  it('wait for the first painted frame, on opening and on every switch', async () => {
    const a = edgeBoard('a');
    view = mountCanvas({ ...a, board: 'A' });
    expect(hits()).toEqual([]);
    await frame();
    expect(hits()).toEqual(['ae']);
    const b = edgeBoard('b');
    act(() => { view.refs.historyWsId = 'B'; view.commit(b.nodes, b.edges, []); });
    expect(hits()).toEqual([]);
    await frame();
    expect(hits()).toEqual(['be']);
    // a render of the same board keeps them
    act(() => view.setSel(['b1']));
    expect(hits()).toEqual(['be']);
  });

  it('a press before they are drawn goes to the edge under it, or to the canvas', () => {
    const cases = [
      // [what is under the press, the edge selected after it, the node selection after it]
      ['the edge', 'ae', []],
      ['the empty canvas', null, []],
    ];
    const had = document.elementFromPoint;
    try {
      for (const [under, selEdge, sel] of cases) {
        const a = edgeBoard('a');
        view = mountCanvas({ ...a, board: 'A' });
        act(() => view.setSel(['a1']));
        expect(hits(), under).toEqual([]);
        // the engine's hit test, answered from what is in the page when asked
        document.elementFromPoint = () => (under === 'the edge' ? view.host.querySelector('[data-edge-id="ae"] .qlm-edge-hit') : view.canvas());
        pointer(view.canvas(), 'pointerdown', { x: 400, y: 60 });
        pointer(window, 'pointerup', { x: 400, y: 60 });
        expect(hits(), under).toEqual(['ae']);
        expect(view.state.selEdge || null, under).toBe(selEdge);
        expect(view.state.sel, under).toEqual(sel);
        view.unmount(); view = null;
      }
    } finally {
      if (had) document.elementFromPoint = had; else delete document.elementFromPoint;
    }
  });
});

describe('which left boards keep their worlds', () => {
  const w = (key, at, count = 10) => ({ key, at, count });
  it.each([
    ['the one left last', [w('a', 1), w('b', 3), w('c', 2)], {}, ['b']],
    ['the most recently left ones, at most two', [w('a', 1), w('b', 3), w('c', 2)], { max: 2 }, ['b', 'c']],
    ['only boards that may stay', [w('a', 1), w('b', 3), w('c', 2)], { keepable: (k) => k !== 'b', max: 2 }, ['c', 'a']],
    ['within the cards they may hold together', [w('a', 3, 500), w('b', 2, 400), w('c', 1, 300)], { max: 3, maxCards: 800 }, ['a', 'c']],
    ['none too large alone', [w('big', 2, 2000)], { maxCards: 800 }, []],
    ['nothing left', [], {}, []],
  ])('%s', (_, worlds, opts, want) => {
    expect([...keptWorldsOf(worlds, opts)]).toEqual(want);
  });
});
