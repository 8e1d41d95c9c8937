import { describe, it, expect, beforeAll, afterAll, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import { mountCanvas, node, installCanvasStub, syncBatcher, fakeContext, key } from '../test-fakes/canvas-harness.jsx';

// Mounting a whole canvas in jsdom takes seconds on a loaded machine.
vi.setConfig({ testTimeout: 30000 });

const View = globalThis.QLMUICanvasView;
const { draw, edgeStyleOf } = globalThis.QLMCanvasEdges;
const Grid = globalThis.QLMCanvasGrid;
const h = React.createElement;

let unstub;
beforeAll(() => {
  unstub = installCanvasStub();
  globalThis.QLMCanvasPointer.inject({ createRafBatcher: syncBatcher });
});
afterAll(() => unstub());

let view;
afterEach(() => { view?.unmount(); view = null; });

function render(el) {
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = globalThis.ReactDOM.createRoot(host);
  act(() => root.render(el));
  return { host, root, unmount: () => { act(() => root.unmount()); host.remove(); } };
}

describe('injection', () => {
  it('inject without a record refuses with the module name', () => {
    expect(() => View.inject()).toThrow('[qlm][QLMUICanvasView] 依赖未注入');
    expect(() => globalThis.QLMUINodeCard.inject()).toThrow('[qlm][QLMUINodeCard] 依赖未注入');
  });

  it('the start-up records name every member the two modules list', () => {
    const viewDeps = globalThis.QLMBootHooks.injectDeps('QLMUICanvasView', {});
    expect(Object.keys(viewDeps).sort()).toEqual(['ICONS', 'IDB', 'computeEdgePath', 'copyImageToClipboard', 'downloadUrl',
      'nodeTypeColor', 'nodeTypeH', 'nodeWidth', 'wBlobFromDataUrl', 'wRegisterBlobUrl']);
    const cardDeps = globalThis.QLMBootHooks.injectDeps('QLMUINodeCard', {});
    expect(Object.keys(cardDeps).sort()).toEqual(['I', 'NODE_H', 'W_NODECARD_PASTE_ONCE', 'batchPortTop', 'isBatchSrc', 'isImageProducer',
      'nodeTypeColor', 'nodeTypeH', 'nodeTypeHasPort', 'nodeTypeIcon', 'nodeTypeTitle', 'nodeWidth', 'renderBody', 'wImportImage', 'wResolveImgAsync']);
    expect(globalThis.QLMBootHooks.injectDeps('QLMOther', { deps: 'ctx' })).toBe('ctx');
  });
});

describe('minimap', () => {
  it('one block per node, none without nodes; a single 264 × 216 node uses min(122/264, 78/216)', () => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0)] });
    expect(view.host.querySelectorAll('.qlm-mini-node')).toHaveLength(1);
    const lay = View.minimapLayout([node('a', 'prompt', 0, 0)], { x: 0, y: 0, scale: 1 }, { w: 800, h: 600 }, {});
    expect(lay.l).toBe(Math.min(122 / 264, 78 / 216));
    expect(view.host.querySelector('.qlm-minimap').title).toBe('点击/拖动定位');
    view.unmount();
    view = mountCanvas({});
    expect(view.host.querySelector('.qlm-minimap')).toBe(null);
  });

  it('nodes far from the origin still leave the origin in the box; the view block is at least 4 × 4', () => {
    const lay = View.minimapLayout([node('a', 'prompt', 2000, 2000)], { x: 0, y: 0, scale: 3 }, { w: 8, h: 8 }, {});
    expect(lay.blocks[0].left).toBeGreaterThan(5 + 2000 * lay.l - 0.001);
    expect(lay.l).toBeCloseTo(Math.min(122 / 2264, 78 / 2216));
    expect(lay.view.width).toBe(4);
  });
});

describe('minimap redraws', () => {
  // The blocks are drawn (a colour looked up per type and render) only for
  // new nodes; a moved view moves the view's box alone.
  it('a new view moves the view box and leaves the blocks; new nodes redraw them', () => {
    let looks = 0;
    View.inject({ ...globalThis.QLMBootHooks.injectDeps('QLMUICanvasView', {}), nodeTypeColor: () => { looks += 1; return '#123456'; } });
    try {
      const nodes = [node('a', 'prompt', 0, 0), node('b', 'gen', 400, 0), node('c', 'prompt', 0, 400)];
      const host = document.createElement('div');
      document.body.appendChild(host);
      const root = globalThis.ReactDOM.createRoot(host);
      const measuredH = {};
      const show = (list, vp) => act(() => root.render(h(View.Minimap, { nodes: list, viewport: vp, canvasSize: { w: 800, h: 600 }, measuredH })));
      const box = () => host.querySelector('.qlm-mini-view').style.transform;
      show(nodes, { x: 0, y: 0, scale: 1 });
      const left0 = box();
      const steps = [
        [nodes, { x: -300, y: 0, scale: 1 }, 2, true],
        [nodes, { x: -600, y: 0, scale: 1 }, 2, true],
        [nodes.slice(), { x: -600, y: 0, scale: 1 }, 4, false],
      ];
      let last = left0;
      for (const [list, vp, want, moved] of steps) {
        show(list, vp);
        expect(looks).toBe(want);
        expect(box() !== last).toBe(moved);
        last = box();
      }
      expect(host.querySelectorAll('.qlm-mini-node')).toHaveLength(3);
      act(() => root.unmount());
      host.remove();
    } finally { View.inject(globalThis.QLMBootHooks.injectDeps('QLMUICanvasView', {})); }
  });

  // A new node list draws again only the blocks whose place, size or colour
  // changed (a drag's release on a large board moves one block), and only
  // their groups: the other elements are kept, and React passes over them.
  it('a block and its group keep their elements until a block of theirs changes; the blocks always match their nodes', () => {
    const colorOf = (t) => (t === 'gen' ? '#00aa00' : '#123456');
    const frame = (list) => View.minimapFrame(list, {}).blocks;
    const G = View.MINI_GROUP;
    // 2.4 groups of nodes on a grid; the corners hold the frame still
    const grid = Array.from({ length: Math.round(G * 2.4) }, (_, i) => node('n' + i, i % 7 ? 'prompt' : 'gen', (i % 12) * 500, Math.floor(i / 12) * 400));
    const at = (list, i, patch) => list.map((n, k) => (k === i ? { ...n, ...patch } : n));
    const moved = at(grid, G + 3, { x: grid[G + 3].x + 40 });
    const recoloured = at(moved, 5, { type: 'gen' });
    const taller = at(recoloured, 2 * G + 1, { h: 333 });
    const fewer = taller.filter((n, k) => k !== 7);
    const steps = [
      // [what, nodes, ids of the blocks drawn again, indexes of the groups drawn again]
      ['one node moved', moved, [grid[G + 3].id], [1]],
      ['a copy of every node, none moved', moved.map((n) => ({ ...n })), [], []],
      ['a type changed (its colour)', recoloured, [grid[5].id], [0]],
      ['a height set', taller, [grid[2 * G + 1].id], [2]],
      ['a node of the first group taken away: later blocks change groups', fewer, [], [0, 1, 2]],
      ['the frame grows: every block moves', at(fewer, 0, { x: -3000 }), fewer.map((n) => n.id), [0, 1, 2]],
    ];
    const kidsOf = (els) => els.flatMap((gr) => gr.props.children);
    let r = View.miniBlockEls(frame(grid), null, colorOf);
    expect(r.els.map((gr) => gr.props.children.length)).toEqual([G, G, grid.length - 2 * G]);
    for (const [what, list, blocks, groups] of steps) {
      const before = r;
      const beforeKids = new Map(kidsOf(before.els).map((el) => [el.key, el]));
      r = View.miniBlockEls(frame(list), r.drawn, colorOf);
      expect(kidsOf(r.els).filter((el) => beforeKids.get(el.key) !== el).map((el) => el.key), what).toEqual(blocks);
      expect(r.els.map((gr, i) => (gr === before.els[i] ? -1 : i)).filter((i) => i >= 0), what).toEqual(groups);
      expect(r.els.map((gr) => [gr.key, gr.props.className]), what).toEqual(r.els.map((_, i) => ['g' + i, 'qlm-mini-group']));
      expect(kidsOf(r.els).map((el) => [el.key, el.props.className, el.props.style]), what).toEqual(frame(list).map((bl) => [bl.id, 'qlm-mini-node',
        { left: bl.left + 'px', top: bl.top + 'px', width: bl.width + 'px', height: bl.height + 'px', background: colorOf(bl.type) }]));
    }
    expect(r.drawn.blocks.size).toBe(grid.length - 1);
    expect(View.miniBlockEls([], r.drawn, colorOf).els).toEqual([]);
  });

  it('the blocks on the page follow the nodes through moves, a colour change and a removal', () => {
    const colorOf = (t) => (t === 'gen' ? '#00aa00' : '#123456');
    View.inject({ ...globalThis.QLMBootHooks.injectDeps('QLMUICanvasView', {}), nodeTypeColor: colorOf });
    try {
      const a = node('a', 'prompt', 0, 0);
      const z = node('z', 'prompt', 4000, 3000);
      const b = node('b', 'gen', 1000, 1000);
      const host = document.createElement('div');
      document.body.appendChild(host);
      const root = globalThis.ReactDOM.createRoot(host);
      for (const list of [[a, z, b], [a, z, { ...b, x: 1500 }], [a, { ...z, type: 'gen' }, { ...b, x: 1500 }], [a, { ...b, x: 1500 }], [a, { ...b, x: 1500 }, z]]) {
        act(() => root.render(h(View.Minimap, { nodes: list, viewport: { x: 0, y: 0, scale: 1 }, canvasSize: { w: 800, h: 600 }, measuredH: {} })));
        const els = Array.from(host.querySelectorAll('.qlm-mini-node'));
        expect(els.every((el) => el.parentElement.className === 'qlm-mini-group' && el.parentElement.parentElement.className === 'qlm-minimap')).toBe(true);
        expect(els.map((el) => [el.style.left, el.style.top, el.style.width, el.style.height, el.style.background]))
          .toEqual(View.minimapFrame(list, {}).blocks.map((bl) => [bl.left + 'px', bl.top + 'px', bl.width + 'px', bl.height + 'px', bl.type === 'gen' ? 'rgb(0, 170, 0)' : 'rgb(18, 52, 86)']));
      }
      act(() => root.unmount());
      host.remove();
    } finally { View.inject(globalThis.QLMBootHooks.injectDeps('QLMUICanvasView', {})); }
  });
});

describe('toolbar', () => {
  it('tools, eight add buttons with their tips, zoom and fit', () => {
    const onAdd = vi.fn(); const onZoom = vi.fn(); const onTool = vi.fn();
    const t = render(h(View.ToolbarBottom, { onAdd, onZoom, onTool, tool: 'select' }));
    const adds = t.host.querySelectorAll('.qlm-tool-add');
    expect(Array.from(adds).map((b) => b.getAttribute('data-tip'))).toEqual(['提示词', '图片', '文本', '组合', '连接', '中继', '配置', '输出']);
    act(() => adds[6].click());
    expect(onAdd).toHaveBeenCalledWith('gen');
    const tips = Array.from(t.host.querySelectorAll('.qlm-tool')).map((b) => b.getAttribute('data-tip'));
    expect(tips.slice(0, 2)).toEqual(['选择工具（V）：拖动=框选节点', '抓手（H）：拖动=平移画布']);
    expect(tips.slice(-3)).toEqual(['缩小', '放大', '适应']);
    act(() => t.host.querySelector('[aria-label="放大画布"]').click());
    expect(onZoom).toHaveBeenCalledWith(1);
    expect(t.host.querySelector('.qlm-tool-plugin')).toBe(null);
    t.unmount();
  });

  it('plugin variants: hidden ones left out, a pick calls back, Escape closes the menu', () => {
    const onAddPlugin = vi.fn();
    const variants = [{ id: 'album', title: '相册' }, { id: 'quiet', toolbar: 'hide' }, { id: 'web' }];
    const t = render(h(View.ToolbarBottom, { onAddPlugin, pluginVariants: variants }));
    const btn = t.host.querySelector('.qlm-tool-plugin');
    expect(btn.getAttribute('data-tip')).toBe('插件节点（相册 / 网页 / 样式…）');
    act(() => btn.click());
    expect(Array.from(t.host.querySelectorAll('.qlm-toolbar-menu-item')).map((b) => b.textContent)).toEqual(['相册', 'web']);
    key('Escape');
    expect(t.host.querySelector('.qlm-toolbar-menu')).toBe(null);
    act(() => btn.click());
    act(() => t.host.querySelectorAll('.qlm-toolbar-menu-item')[1].click());
    expect(onAddPlugin).toHaveBeenCalledWith('web');
    expect(t.host.querySelector('.qlm-toolbar-menu')).toBe(null);
    t.unmount();
  });
});

const E = (id, from, to) => ({ id, from, to });

describe('edges', () => {
  it.each([
    ['a selected edge touching the focus node is warn', { selEdge: 'e', focusNodeId: 'a' }, { kind: 'warn', dashed: false }],
    ['an edge of a detach hover is err and dashed', { edgeHover: { mode: 'detach', edgeIds: ['e', 'f'] } }, { kind: 'err', dashed: true }],
    ['the insert hover edge is hot and dashed', { edgeHover: { mode: 'insert', edgeId: 'e' } }, { kind: 'hot', dashed: true }],
    ['an edge of the focus node is hot', { focusNodeId: 'b' }, { kind: 'hot', dashed: false }],
    ['any other edge is normal', { focusNodeId: 'z', hoverEdgeId: 'q' }, { kind: 'normal', dashed: false }],
  ])('%s', (_, props, want) => expect(edgeStyleOf(E('e', 'a', 'b'), props)).toEqual(want));

  it.each([1, 2, 3])('at pixel ratio %i the backing store is the element size × min(2, ratio)', (ratio) => {
    const old = window.devicePixelRatio;
    window.devicePixelRatio = ratio;
    const cv = document.createElement('canvas');
    Object.defineProperty(cv, 'clientWidth', { value: 300 });
    Object.defineProperty(cv, 'clientHeight', { value: 200 });
    const r = Math.min(2, ratio);
    const paths = { e1: 'M 0 0 C 40 0, 60 10, 100 10', e2: 'M 0 50 C 40 50, 60 60, 100 60' };
    draw(cv, { edges: [E('e1', 'a', 'b'), E('e2', 'c', 'd')], computeEdgePath: (e) => paths[e.id], viewport: { x: 10, y: 20, scale: 0.5 }, selEdge: 'e2', tempD: 'M 0 0 C 1 1, 2 2, 3 3', connTarget: { valid: false } });
    window.devicePixelRatio = old;
    const ctx = cv.getContext('2d');
    expect([cv.width, cv.height]).toEqual([300 * r, 200 * r]);
    expect(ctx.calls.at(-1)).toEqual(['setTransform', r * 0.5, 0, 0, r * 0.5, 10 * r, 20 * r]);
    // plain edges in one stroke, then the selected edge, then the wire
    expect(ctx.strokes.map((s) => [s.style, s.dash.length])).toEqual([['#8b95a5', 0], ['#e0a030', 0], ['#e05252', 2]]);
    expect(ctx.strokes[1].width).toBeCloseTo(Math.max(2.2, 1.4 * 1.6));
    expect(ctx.strokes[2].dash).toEqual([12, 8]);
  });

  it('edges whose cards lie together off one side of the canvas are left out before their paths are made', () => {
    // a 1000 × 800 canvas at the board's origin, scale 1; cards 300 × 200
    const at = { a: [100, 100], b: [500, 100], l1: [-2000, 100], l2: [-1500, 100], r1: [2000, 300], d1: [100, 2000], d2: [500, 2000],
      // a backward edge whose first control point (40 px right of its source's port) lies in view
      k1: [-335, 100], k2: [-900, 100],
      // a prompt's input port 46 px down a short card just above the canvas
      p1: [100, -400], p2: [400, -30] };
    const nodeMap = new Map(Object.entries(at).map(([id, [x, y]]) => [id, { id, type: id === 'p2' ? 'prompt' : 'gen', x, y }]));
    const edges = [E('in', 'a', 'b'), E('left', 'l1', 'l2'), E('across', 'l1', 'r1'), E('below', 'd1', 'd2'), E('back', 'k1', 'k2'), E('port', 'p1', 'p2')];
    const made = [];
    const cv = document.createElement('canvas');
    draw(cv, {
      edges, nodeMap, width: 1000, height: 800, viewport: { x: 0, y: 0, scale: 1 },
      widthOf: () => 300, heightOf: (n) => (n.id === 'p2' ? 20 : 200),
      computeEdgePath: (e) => { made.push(e.id); return null; },
    });
    expect(made).toEqual(['in', 'across', 'back', 'port']);
    // without the sizes of the cards every edge is looked at
    made.length = 0;
    draw(cv, { edges, nodeMap, width: 1000, height: 800, viewport: { x: 0, y: 0, scale: 1 }, computeEdgePath: (e) => { made.push(e.id); return null; } });
    expect(made).toEqual(edges.map((e) => e.id));
  });

  it('the edges are painted anew when the main screen keeps a new card height', async () => {
    const height = vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function h() {
      return this.classList && this.classList.contains('qlm-node') ? 150 : 0;
    });
    const measured = {};
    view = mountCanvas({
      nodes: [node('a', 'gen', 0, 0), node('b', 'out', 600, 0)], edges: [E('e1', 'a', 'b')],
      props: { nodeOnMeasure: (id, hgt) => { if (Math.abs((measured[id] || 0) - hgt) >= 2) measured[id] = hgt; } },
    });
    view.refs.measuredH = measured;
    const frames = () => act(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await frames();
    await frames();
    const ctx = view.host.querySelector('.qlm-edge-canvas').getContext('2d');
    const last = ctx.strokes.at(-1);
    // the edge leaves the gen card at half its measured height
    expect(measured.a).toBe(150);
    expect(last.path[0]).toEqual(['M', 480, 75]);
    height.mockRestore();
  });

  it('hit paths: a press selects the edge and clears the node selection, a double click deletes it', async () => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0), node('b', 'gen', 600, 0)], edges: [E('e1', 'a', 'b')] });
    await view.painted();
    act(() => view.setSel(['a']));
    const gEl = view.host.querySelector('[data-edge-id="e1"]');
    expect(gEl.querySelector('.qlm-edge').classList.contains('qlm-edge-downstream')).toBe(true);
    expect(gEl.querySelector('title').textContent).toBe('点击选中（Delete 断开）· 双击直接断开');
    act(() => { gEl.querySelector('.qlm-edge-hit').dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0 })); });
    expect(view.state.selEdge).toBe('e1');
    expect(view.state.sel).toEqual([]);
    key('Delete');
    expect(view.refs.edges).toEqual([]);
  });
});

describe('edge colours', () => {
  it('are read from the style once, and again only for a theme or appearance change', () => {
    const root = document.documentElement;
    const { readEdgeColors } = globalThis.QLMCanvasEdges;
    const spy = vi.spyOn(window, 'getComputedStyle');
    window.dispatchEvent(new Event('qlm:appearance'));
    readEdgeColors();
    const reads = () => spy.mock.calls.length;
    const first = reads();
    expect(first).toBe(1);
    readEdgeColors();
    // a dock, a view or the grid changing the root's attributes: no new read
    root.setAttribute('data-qlm-grid', 'lines');
    root.style.setProperty('--qlm-dock-l', '300px');
    readEdgeColors();
    expect(reads()).toBe(first);
    // the dark theme, a root colour, the announced appearance: read again
    root.classList.add('theme-dark');
    readEdgeColors();
    expect(reads()).toBe(first + 1);
    root.style.setProperty('--qlm-edge', '#123456');
    expect(readEdgeColors().edge).toBe('#123456');
    expect(reads()).toBe(first + 2);
    window.dispatchEvent(new Event('qlm:appearance'));
    readEdgeColors();
    expect(reads()).toBe(first + 3);
    root.classList.remove('theme-dark');
    root.removeAttribute('data-qlm-grid');
    root.style.removeProperty('--qlm-dock-l');
    root.style.removeProperty('--qlm-edge');
  });

  // A board that opens, or a theme that changes, leaves the colours unknown:
  // the canvas's own repaints (a viewport applied in the render's effects)
  // never read the style then; the frame's paint reads it, and every edge
  // has the colour of the theme shown.
  it('are read by the frame, never by a repaint in the middle of a change, and follow the theme and node colours', async () => {
    const root = document.documentElement;
    const sheet = document.createElement('style');
    sheet.textContent = ':root { --qlm-edge: #111111; } :root.theme-dark { --qlm-edge: #eeeeee; }';
    document.head.appendChild(sheet);
    window.dispatchEvent(new Event('qlm:appearance'));
    // reads of the edge colour from a computed style (the grid reads its own
    // properties on a theme change)
    const computed = new WeakSet();
    const compute = window.getComputedStyle;
    const spy = vi.spyOn(window, 'getComputedStyle').mockImplementation((...a) => {
      const cs = compute.apply(window, a);
      computed.add(cs);
      return cs;
    });
    const prop = vi.spyOn(CSSStyleDeclaration.prototype, 'getPropertyValue');
    const rootReads = () => prop.mock.calls.filter(([name], i) => name === '--qlm-edge' && computed.has(prop.mock.contexts[i])).length;
    const frames = () => act(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    try {
      const ctx = () => view.host.querySelector('.qlm-edge-canvas').getContext('2d');
      const edgeColour = () => ctx().strokes.at(-1).style;
      const open = () => { view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0), node('b', 'gen', 600, 0)], edges: [E('e1', 'a', 'b')] }); };
      const steps = [
        // [what happens, the edge's colour after the frame, reads of the edge colours it costs]
        ['the board opens', open, '#111111', 1],
        ['a node gets a colour', () => view.commit(view.refs.nodes.map((n) => (n.id === 'a' ? { ...n, data: { ...n.data, bg: 'red' } } : n))), '#111111', 0],
        ['the dark theme', () => root.classList.add('theme-dark'), '#eeeeee', 1],
        ['the light theme again (known)', () => root.classList.remove('theme-dark'), '#111111', 0],
        ['the dark theme again (known)', () => root.classList.add('theme-dark'), '#eeeeee', 0],
        ['the appearance announced', () => window.dispatchEvent(new Event('qlm:appearance')), '#eeeeee', 1],
      ];
      for (const [what, step, colour, reads] of steps) {
        const before = rootReads();
        if (view) ctx().strokes.length = 0;
        act(step);
        // whatever the step repainted at once, it read no colour for it
        act(() => view.refs.edgeCanvasDraw());
        expect(rootReads(), what).toBe(before);
        await frames();
        expect(rootReads() - before, what).toBe(reads);
        expect(edgeColour(), what).toBe(colour);
      }
    } finally {
      spy.mockRestore();
      prop.mockRestore();
      root.classList.remove('theme-dark');
      sheet.remove();
      window.dispatchEvent(new Event('qlm:appearance'));
    }
  });
});

// A canvas sized anew has a single buffer for the compositor; the frames of
// a board opened next made the others, tens of milliseconds each. The same
// picture is painted again in frames in a row once the page is idle, so the
// buffers are made there and not in a board's first frames.
describe('edge canvas warm-up', () => {
  const { EdgeCanvas } = globalThis.QLMCanvasEdges;
  const WARM = 3;
  let frames; let idle; let saved;
  beforeEach(() => {
    frames = []; idle = [];
    saved = { raf: globalThis.requestAnimationFrame, caf: globalThis.cancelAnimationFrame, F: globalThis.QLMFrames };
    globalThis.requestAnimationFrame = (f) => { frames.push(f); return frames.length; };
    globalThis.cancelAnimationFrame = (id) => { if (frames[id - 1]) frames[id - 1] = null; };
    globalThis.QLMFrames = { afterIdle: (fn) => { const e = { fn }; idle.push(e); return () => { e.fn = null; }; } };
  });
  afterEach(() => {
    globalThis.requestAnimationFrame = saved.raf;
    globalThis.cancelAnimationFrame = saved.caf;
    globalThis.QLMFrames = saved.F;
  });
  // one animation frame: the callbacks queued before it
  const frame = () => act(() => { const due = frames.splice(0); frames.push(...due.map(() => null)); for (const f of due) if (f) f(0); });
  const idleNow = () => act(() => { for (const e of idle.splice(0)) if (e.fn) e.fn(); });
  const edges = [{ id: 'e1', from: 'a', to: 'b' }];
  const path = () => 'M 0 10 C 100 10, 100 50, 200 50';
  const props = (w, extra = {}) => ({ edges, computeEdgePath: path, viewport: { x: 0, y: 0, scale: 1 }, width: w, height: 300, ...extra });

  it('paints the same picture again in frames in a row after an idle moment, only when its store was sized anew', () => {
    const el = (p) => h(EdgeCanvas, p);
    view = render(el(props(400)));
    const cv = view.host.querySelector('.qlm-edge-canvas');
    const ctx = cv.getContext('2d');
    const paints = () => ctx.strokes.length;
    frame();
    expect([cv.width, cv.height, paints()]).toEqual([400, 300, 1]);
    // nothing before the idle moment
    frame();
    expect(paints()).toBe(1);
    idleNow();
    for (let i = 1; i <= WARM; i++) { frame(); expect(paints(), 'warm frame ' + i).toBe(1 + i); }
    frame(); frame(); idleNow();
    expect(paints()).toBe(1 + WARM);
    // every warm paint is the picture on screen
    expect(new Set(ctx.strokes.map((s) => JSON.stringify(s))).size).toBe(1);
    // a new picture at the same size: one paint, no warm-up
    act(() => view.root.render(el(props(400, { selEdge: 'e1' }))));
    frame(); idleNow(); frame(); frame();
    expect(paints()).toBe(2 + WARM);
    // a new size: warmed again, with the picture of the last paint
    act(() => view.root.render(el(props(500, { selEdge: 'e1' }))));
    frame();
    expect(cv.width).toBe(500);
    const last = JSON.stringify(ctx.strokes.at(-1));
    idleNow();
    for (let i = 0; i < WARM + 2; i++) frame();
    expect(paints()).toBe(3 + 2 * WARM);
    expect(ctx.strokes.slice(-WARM).every((s) => JSON.stringify(s) === last)).toBe(true);
  });
});

describe('grid', () => {
  it('at scale 0.1 with a base of 22 the tile is 4 px; the tile is only replaced when the gap changes', () => {
    const el = document.createElement('div');
    Grid.applyTo(el, 5, -3, 0.1, { base: 22, dot: 1.4, color: 'red' });
    expect(el.style.backgroundSize).toBe('4px 4px');
    expect(el.style.backgroundImage).toContain('data:image/png;base64,4x4');
    expect(el.style.backgroundPosition).toBe('1px 1px');
    el.style.backgroundImage = 'none';
    Grid.applyTo(el, 100, 100, 0.1, { base: 22, dot: 1.4, color: 'red' });
    expect(el.style.backgroundImage).toBe('none');
    Grid.applyTo(el, 0, 0, 1, { base: 22, dot: 1.4, color: 'red' });
    expect(el.style.backgroundSize).toBe('22px 22px');
    Grid.applyTo(el, 0, 0, 1, { on: false });
    expect(el.style.display).toBe('none');
  });

  // The pattern's phase on screen: where a tile starts, less whole tiles.
  const phase = (el) => {
    const [bx, by] = el.style.backgroundPosition.split(' ').map(parseFloat);
    const m = /translate\((-?[\d.]+)px, (-?[\d.]+)px\)/.exec(el.style.transform) || [0, '0', '0'];
    const gap = parseFloat(el.style.backgroundSize);
    const md = (a) => ((a % gap) + gap) % gap;
    return { x: md(bx + Number(m[1])), y: md(by + Number(m[2])), sx: Number(m[1]), sy: Number(m[2]), gap };
  };
  const near = (a, b, gap) => Math.min(Math.abs(a - b), gap - Math.abs(a - b)) <= 0.5 + 1e-9;

  it.each([
    // origin of the pan, view now, scale (base 22)
    [[3, 5], [3, 5], 0.5],
    [[3, 5], [963, 5], 0.5],
    [[3, 5], [-957, -37], 0.5],
    [[-20.5, 7.25], [400.75, -1000.5], 0.37],
    [[0, 0], [11, 22], 1],
    [[100, 100], [99, 101], 3],
  ])('a pan from %j to %j at scale %s shows the pattern where the view puts it, by shifting the grid less than a tile', (o, to, scale) => {
    const el = document.createElement('div');
    const opts = { base: 22, dot: 1.4, color: 'red' };
    Grid.applyTo(el, o[0], o[1], scale, opts);
    const before = el.style.backgroundPosition;
    Grid.panTo(el, to[0], to[1], o[0], o[1], scale, opts);
    // the background stays the one of the pan's start: nothing to paint
    expect(el.style.backgroundPosition).toBe(before);
    const p = phase(el);
    const want = Grid.styleOf(to[0], to[1], scale, opts).backgroundPosition.split(' ').map(parseFloat);
    expect(near(p.x, want[0], p.gap) && near(p.y, want[1], p.gap)).toBe(true);
    for (const v of [p.sx, p.sy]) expect(v <= 0 && v >= -Math.ceil(p.gap) && v >= -Grid.PAN_REACH).toBe(true);
    // the view standing still again: the background moves, the shift goes
    Grid.applyTo(el, to[0], to[1], scale, opts);
    expect(el.style.transform).toBe('');
    expect(el.style.backgroundPosition).toBe(Grid.styleOf(to[0], to[1], scale, opts).backgroundPosition);
  });

  it('a tile larger than the reach past the canvas moves the background during a pan; a grid that is off stays hidden', () => {
    const el = document.createElement('div');
    const big = { base: 100, dot: 1.4, color: 'red' };
    Grid.panTo(el, 50, 60, 0, 0, 3, big);
    expect(el.style.transform).toBe('');
    expect(el.style.backgroundPosition).toBe('50px 60px');
    Grid.panTo(el, 50, 60, 0, 0, 1, { on: false });
    expect(el.style.display).toBe('none');
    expect(el.style.transform).toBe('');
  });

  it('data-qlm-grid="blank" on the root hides the grid', () => {
    document.documentElement.setAttribute('data-qlm-grid', 'blank');
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0)] });
    expect(view.host.querySelector('.qlm-grid').style.display).toBe('none');
    document.documentElement.removeAttribute('data-qlm-grid');
    expect(Grid.gridOptionsOf().on).toBe(true);
  });
});

describe('image preview', () => {
  it('one image: no navigation, the wheel does nothing, Escape closes', () => {
    const onClose = vi.fn();
    const t = render(h(View.ImagePreview, { src: 'https://h/a.png', onClose }));
    expect(t.host.querySelector('.qlm-imgpreview-nav')).toBe(null);
    expect(t.host.querySelector('.qlm-imgpreview-pos').textContent).toBe('1 / 1');
    act(() => { t.host.querySelector('.qlm-imgpreview').dispatchEvent(new WheelEvent('wheel', { deltaY: 100, bubbles: true })); });
    expect(t.host.querySelector('.qlm-imgpreview-pos').textContent).toBe('1 / 1');
    key('Escape');
    expect(onClose).toHaveBeenCalledTimes(1);
    t.unmount();
  });

  it('three images wrap around with the arrow keys', () => {
    const t = render(h(View.ImagePreview, { list: ['https://h/1.png', 'https://h/2.png', 'https://h/3.png'], idx: 2 }));
    expect(t.host.querySelector('.qlm-imgpreview-pos').textContent).toBe('3 / 3');
    key('ArrowRight');
    expect(t.host.querySelector('.qlm-imgpreview-pos').textContent).toBe('1 / 3');
    key('ArrowLeft');
    key('ArrowLeft');
    expect(t.host.querySelector('.qlm-imgpreview-pos').textContent).toBe('2 / 3');
    expect(t.host.querySelector('.qlm-imgpreview-prev').title).toBe('上一张（← 或滚轮向上）');
    t.unmount();
  });

  it('the fifth full image revokes the object URL of the first; closing revokes the rest', () => {
    let n = 0;
    const made = [];
    const revoked = [];
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => { const u = 'blob:' + (++n); made.push(u); return u; });
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((u) => revoked.push(u));
    const pool = View.createUrlPool();
    for (let i = 0; i < 5; i++) pool.add('full', new Blob(['x']));
    expect(revoked).toEqual(['blob:1']);
    pool.clear();
    expect(revoked.sort()).toEqual(made.sort());
  });
});
