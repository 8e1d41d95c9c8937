import { act } from 'react';
import { describe, it, expect, beforeAll, afterAll, afterEach, vi } from 'vitest';
import { mountCanvas, node, pointer, key, syncBatcher, installCanvasStub, placedView } from '../test-fakes/canvas-harness.jsx';

// Mounting a whole canvas in jsdom takes seconds on a loaded machine.
vi.setConfig({ testTimeout: 30000 });

let unstub;
beforeAll(() => {
  unstub = installCanvasStub();
  globalThis.QLMCanvasPointer.inject({ createRafBatcher: syncBatcher });
});
afterAll(() => unstub());

let view;
afterEach(() => { view?.unmount(); view = null; });

const live = (id) => view.refs.nodes.find((n) => n.id === id);
const body = (id) => view.card(id).querySelector('.qlm-node-body');

describe('moving nodes', () => {
  it('a body press moved 3 px moves nothing; 5 px drags, and the release is one commit and one history entry', () => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 100, 100)] });
    pointer(body('a'), 'pointerdown', { x: 200, y: 200 });
    pointer(window, 'pointermove', { x: 203, y: 200 });
    pointer(window, 'pointerup', { x: 203, y: 200 });
    expect(live('a')).toMatchObject({ x: 100, y: 100 });
    expect(view.counts).toMatchObject({ commits: 0, pushes: 0 });
    expect(view.state.sel).toEqual(['a']);

    pointer(body('a'), 'pointerdown', { x: 200, y: 200 });
    pointer(window, 'pointermove', { x: 205, y: 200 });
    pointer(window, 'pointermove', { x: 240, y: 230 });
    // while dragging only the live object and the card move
    expect(live('a')).toMatchObject({ x: 140, y: 130 });
    expect(view.card('a').style.transform).toBe('translate(140px, 130px)');
    expect(view.counts.commits).toBe(0);
    pointer(window, 'pointerup', { x: 240, y: 230 });
    expect(live('a')).toMatchObject({ x: 140, y: 130 });
    expect(view.counts).toMatchObject({ commits: 1, pushes: 1, debounced: 1 });
  });

  it('a header click without moving only selects: no commit, no history entry', () => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0), node('b', 'prompt', 400, 0)] });
    const head = view.card('b').querySelector('.qlm-node-head');
    for (let i = 0; i < 20; i++) {
      pointer(head, 'pointerdown', { x: 450, y: 10 });
      pointer(window, 'pointerup', { x: 450, y: 10 });
    }
    expect(view.state.sel).toEqual(['b']);
    expect(view.counts).toMatchObject({ commits: 0, pushes: 0, saves: 0 });
  });

  it('a header press drags the whole selection; without a modifier the shown selection becomes that node', () => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0), node('b', 'prompt', 400, 0)] });
    key('a', { ctrlKey: true });
    expect(view.state.sel).toEqual(['a', 'b']);
    pointer(view.card('b').querySelector('.qlm-node-head'), 'pointerdown', { x: 450, y: 10 });
    expect(view.state.sel).toEqual(['b']);
    pointer(window, 'pointermove', { x: 470, y: 40 });
    pointer(window, 'pointerup', { x: 470, y: 40 });
    expect(view.refs.nodes.map((n) => [n.x, n.y])).toEqual([[20, 30], [420, 30]]);
    expect(view.counts).toMatchObject({ commits: 1, pushes: 1 });
  });
});

describe('abandoning a gesture puts everything back', () => {
  it.each([
    ['Escape', () => key('Escape')],
    ['a window blur', () => pointer(window, 'blur')],
  ])('%s during a drag: live nodes, cards and edges at their start, nothing committed', (_, abandon) => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 100, 100), node('b', 'gen', 600, 100)], edges: [{ id: 'e1', from: 'a', to: 'b' }] });
    const obj = live('a');
    pointer(body('a'), 'pointerdown', { x: 200, y: 200 });
    pointer(window, 'pointermove', { x: 300, y: 260 });
    expect(obj).toMatchObject({ x: 200, y: 160 });
    abandon();
    expect(obj).toMatchObject({ x: 100, y: 100 });
    expect(view.card('a').style.transform).toBe('translate(100px, 100px)');
    pointer(window, 'pointerup', { x: 300, y: 260 });
    expect(live('a')).toBe(obj);
    expect(view.counts).toMatchObject({ commits: 0, pushes: 0, saves: 0 });
    expect(view.canvas().classList.contains('qlm-dragging')).toBe(false);
  });

  it.each([
    ['the help dialog over the settings dialog', { helpOpen: true, settingsOpen: true }, 'setHelpOpen'],
    ['the settings dialog', { helpOpen: false, settingsOpen: true }, 'setSettingsOpen'],
    ['the help dialog', { helpOpen: true }, 'setHelpOpen'],
  ])('Escape without a gesture closes %s', (_, open, closer) => {
    const setHelpOpen = vi.fn();
    const setSettingsOpen = vi.fn();
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0)], props: { ...open, setHelpOpen, setSettingsOpen } });
    key('Escape');
    const calls = { setHelpOpen: setHelpOpen.mock.calls, setSettingsOpen: setSettingsOpen.mock.calls };
    expect(calls[closer]).toEqual([[false]]);
    for (const other of Object.keys(calls).filter((k) => k !== closer)) expect(calls[other]).toEqual([]);
  });

  it('a blur during a node resize gives the live node its old size (and no size where it had none)', () => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0)] });
    const obj = live('a');
    pointer(view.card('a').querySelector('.qlm-resize'), 'pointerdown', { x: 264, y: 216 });
    pointer(window, 'pointermove', { x: 400, y: 400 });
    expect(obj).toMatchObject({ w: 400, h: 400 });
    pointer(window, 'blur');
    expect('w' in obj || 'h' in obj).toBe(false);
    pointer(window, 'pointerup', { x: 400, y: 400 });
    expect(view.counts).toMatchObject({ commits: 0, pushes: 0 });
  });

  it.each([
    ['Escape', () => key('Escape')],
    ['a window blur', () => pointer(window, 'blur')],
  ])('%s during a frame resize: the frame back at its stored pad, the group unchanged, nothing committed', (_, abandon) => {
    const group = { id: 'g1', name: 'G', memberIds: ['a'], pad: { t: 0, r: 10, b: 0, l: 0 } };
    view = mountCanvas({
      nodes: [node('a', 'prompt', 100, 100)], groups: [group],
      props: {
        renderFrames: (api) => api.refs.groups.map((gr) => React.createElement('div', {
          key: gr.id, className: 'qlm-group', 'data-group-id': gr.id,
        }, React.createElement('div', { className: 'qlm-group-handle', onPointerDown: (e) => api.pointer.groupHandleDown(e, gr.id, 'e') }))),
      },
    });
    const frame = view.host.querySelector('.qlm-group[data-group-id="g1"]');
    pointer(frame.querySelector('.qlm-group-handle'), 'pointerdown', { x: 500, y: 300 });
    pointer(window, 'pointermove', { x: 620, y: 300 });
    const grown = frame.style.width;
    expect(parseFloat(grown)).toBeGreaterThan(0);
    abandon();
    const back = parseFloat(frame.style.width);
    expect(back).toBe(parseFloat(grown) - 120);
    pointer(window, 'pointerup', { x: 620, y: 300 });
    expect(parseFloat(frame.style.width)).toBe(back);
    expect(view.refs.groups[0]).toBe(group);
    expect(view.counts).toMatchObject({ commits: 0, pushes: 0, saves: 0 });
  });

  it('a blur during a pan puts the world back at the stored viewport', () => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0)], viewport: { x: 10, y: 20, scale: 1 } });
    const world = view.host.querySelector('.qlm-world');
    const layer = view.host.querySelector('.qlm-pan-layer');
    pointer(view.canvas(), 'pointerdown', { x: 500, y: 500, button: 1 });
    pointer(window, 'pointermove', { x: 560, y: 530 });
    // the world is drawn 60, 30 further: the pan layer holding it moves
    expect(layer.style.transform).toBe('translate(60px, 30px)');
    expect(world.style.transform).toBe('translate(10px, 20px) scale(1)');
    expect(view.shield().classList.contains('qlm-gesture-pan')).toBe(true);
    pointer(window, 'blur');
    expect(layer.style.transform).toBe('');
    expect(world.style.transform).toBe('translate(10px, 20px) scale(1)');
    expect(view.shield().classList.contains('qlm-gesture')).toBe(false);
    pointer(window, 'pointerup', { x: 560, y: 530 });
    expect(view.state.viewport).toEqual({ x: 10, y: 20, scale: 1 });
  });
});

describe('resizing, panning, box selection', () => {
  it('a resize towards 100 × 50 stops at 180 × 90 and commits once', () => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0)] });
    pointer(view.card('a').querySelector('.qlm-resize'), 'pointerdown', { x: 264, y: 216 });
    pointer(window, 'pointermove', { x: 100, y: 50 });
    pointer(window, 'pointerup', { x: 100, y: 50 });
    expect(live('a')).toMatchObject({ w: 180, h: 90 });
    expect(view.counts).toMatchObject({ commits: 1, pushes: 1 });
  });

  // The release shows the view where the pan ended on the pan layer alone;
  // the view is committed (the edges painted for it, the screen told) once,
  // after the frame that follows it, or at once by a press that starts from
  // it; a view set meanwhile (a zoom) is kept. At the same zoom the world
  // and the hit paths keep their offset through the commit (the pan layer
  // carries the view); a new zoom gives them the whole view.
  it.each([
    ['nothing', () => {}, { x: 40, y: -10, scale: 0.5 }, 1, { x: 0, y: 0, scale: 0.5 }],
    ['a new press', () => pointer(view.canvas(), 'pointerdown', { x: 300, y: 300 }), { x: 40, y: -10, scale: 0.5 }, 1, { x: 0, y: 0, scale: 0.5 }],
    ['a zoom', () => act(() => view.setViewport({ x: 0, y: 0, scale: 1 })), { x: 0, y: 0, scale: 1 }, 0, { x: 0, y: 0, scale: 1 }],
  ])('a pan with the hand tool, then %s before the next frame: the pan\'s view is committed at most once', async (_, then, committed, commits, worldAt) => {
    const sets = [];
    view = mountCanvas({ viewport: { x: 0, y: 0, scale: 0.5 }, props: { setViewport: (v) => { sets.push(v); view.setViewport(v); } } });
    const placed = () => placedView(view.host);
    // the edges painted for the view mounted (in the frame after the render)
    await act(async () => { await new Promise((r) => setTimeout(r, 40)); });
    expect(placed().edges).toEqual({ x: 0, y: 0, scale: 0.5 });
    key('h');
    expect(view.canvas().classList.contains('qlm-tool-pan')).toBe(true);
    pointer(view.canvas(), 'pointerdown', { x: 100, y: 100 });
    pointer(window, 'pointermove', { x: 140, y: 90 });
    expect(view.state.viewport).toEqual({ x: 0, y: 0, scale: 0.5 });
    pointer(window, 'pointerup', { x: 140, y: 90 });
    expect(view.state.viewport).toEqual({ x: 0, y: 0, scale: 0.5 });
    expect(view.refs.viewportLive).toEqual({ x: 40, y: -10, scale: 0.5 });
    expect(placed()).toMatchObject({ layer: { x: 40, y: -10 }, world: { x: 0, y: 0, scale: 0.5 }, edges: { x: 40, y: -10, scale: 0.5 } });
    expect(view.shield().classList.contains('qlm-gesture')).toBe(false);
    then();
    await act(async () => {
      await new Promise((r) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => setTimeout(r, 0)) : setTimeout(r, 260)));
    });
    await act(async () => { await new Promise((r) => setTimeout(r, 260)); });
    expect(view.state.viewport).toEqual(committed);
    expect(view.refs.viewportLive).toBe(null);
    expect(placed()).toEqual({ view: committed, world: worldAt, hits: worldAt, edges: committed,
      layer: { x: committed.x - worldAt.x, y: committed.y - worldAt.y } });
    expect(sets).toEqual(commits ? [{ x: 40, y: -10, scale: 0.5 }] : []);
  });

  // After a pan committed at the same zoom the world has not moved: what
  // follows starts from the view on screen all the same.
  it('after a committed pan: the next pan carries on from the view shown, the hit paths follow the view in an idle moment, and a zoom gives the world the whole view', async () => {
    view = mountCanvas({
      nodes: [node('a', 'relay', 0, 0), node('c', 'relay', 6000, 0), node('d', 'relay', 6400, 0)],
      edges: [{ id: 'e1', from: 'c', to: 'd' }],
    });
    const placed = () => placedView(view.host);
    const hit = () => !!view.host.querySelector('[data-edge-id="e1"]');
    const settle = (ms) => act(async () => { await new Promise((r) => setTimeout(r, ms)); });
    await settle(40);
    expect(hit()).toBe(false);
    pointer(view.canvas(), 'pointerdown', { x: 900, y: 400, button: 1 });
    pointer(window, 'pointermove', { x: -4000, y: 400 });
    pointer(window, 'pointermove', { x: -4900, y: 420 });
    pointer(window, 'pointerup', { x: -4900, y: 420 });
    await settle(300);
    const v1 = { x: -5800, y: 20, scale: 1 };
    expect(view.state.viewport).toEqual(v1);
    expect(placed()).toEqual({ view: v1, world: { x: 0, y: 0, scale: 1 }, layer: { x: -5800, y: 20 }, hits: { x: 0, y: 0, scale: 1 }, edges: v1 });
    // the commit kept the hit paths it had
    expect(hit()).toBe(false);
    // the idle moment after the commit (a time-out where the engine has no
    // idle callbacks)
    await settle(250);
    expect(hit()).toBe(true);
    // a press at once, then a second pan
    pointer(view.canvas(), 'pointerdown', { x: 500, y: 400, button: 1 });
    pointer(window, 'pointermove', { x: 600, y: 380 });
    expect(placed()).toMatchObject({ view: { x: -5700, y: 0, scale: 1 }, edges: { x: -5700, y: 0, scale: 1 } });
    pointer(window, 'pointerup', { x: 600, y: 380 });
    await settle(300);
    const v2 = { x: -5700, y: 0, scale: 1 };
    expect(view.state.viewport).toEqual(v2);
    expect(placed()).toMatchObject({ view: v2, world: { x: 0, y: 0, scale: 1 }, edges: v2 });
    // one zoom step about the centre (500, 400): the world takes the view
    key('+');
    const v3 = view.state.viewport;
    expect(v3.scale).toBeCloseTo(1.15, 6);
    expect(v3.x).toBeCloseTo(500 - (500 + 5700) * 1.15, 6);
    await settle(40);
    expect(placed()).toEqual({ view: v3, world: v3, layer: { x: 0, y: 0 }, hits: v3, edges: v3 });
  });

  it.each([
    ['plain', {}, ['b', 'c']],
    ['Shift', { shiftKey: true }, ['a', 'b', 'c']],
    ['Alt', { altKey: true }, ['a', 'c']],
  ])('a %s box over b and c with a and b selected', (_, mods, expected) => {
    view = mountCanvas({ nodes: [node('a', 'relay', 0, 0), node('b', 'relay', 200, 0), node('c', 'relay', 400, 0)] });
    view.counts.commits = 0;
    React.act(() => view.setSel(['a', 'b']));
    pointer(view.canvas(), 'pointerdown', { x: 150, y: -10, ...mods });
    pointer(window, 'pointermove', { x: 500, y: 100, ...mods });
    pointer(window, 'pointerup', { x: 500, y: 100, ...mods });
    expect(view.state.sel).toEqual(expected);
    expect(view.counts.commits).toBe(0);
  });
});

describe('connections', () => {
  function wire(view, fromId, toId, { x, y }) {
    const out = view.card(fromId).querySelector('.qlm-port-out');
    pointer(out, 'pointerdown', { x: 0, y: 0 });
    const target = toId ? view.card(toId) : null;
    const old = document.elementsFromPoint;
    document.elementsFromPoint = () => (target ? [target.querySelector('.qlm-node-body') || target] : []);
    document.elementFromPoint = () => (target ? target.querySelector('.qlm-port-in') || target : null);
    try {
      pointer(window, 'pointermove', { x, y });
      pointer(window, 'pointerup', { x, y });
    } finally {
      document.elementsFromPoint = old;
    }
  }

  it('prompt → out is refused with its reason on the target and adds nothing', () => {
    view = mountCanvas({ nodes: [node('p', 'prompt', 0, 0), node('o', 'out', 600, 0)] });
    const out = view.card('p').querySelector('.qlm-port-out');
    pointer(out, 'pointerdown', {});
    document.elementsFromPoint = () => [view.card('o')];
    pointer(window, 'pointermove', { x: 650, y: 50 });
    expect(view.card('o').classList.contains('qlm-conn-bad')).toBe(true);
    expect(view.card('o').querySelector('.qlm-conn-hint').textContent).toBe('⚠ 输出节点只能接收配置 / 分层节点');
    document.elementFromPoint = () => view.card('o');
    pointer(window, 'pointerup', { x: 650, y: 50 });
    delete document.elementsFromPoint;
    expect(view.refs.edges).toEqual([]);
    expect(view.card('o').classList.contains('qlm-conn-bad')).toBe(false);
  });

  it('prompt → gen twice adds one edge; the connection clears the gen node\'s results and is one history entry', () => {
    const gen = node('g', 'gen', 600, 0, { data: { result: [{ promptId: 'x', vi: 0, items: [] }] } });
    view = mountCanvas({ nodes: [node('p', 'prompt', 0, 0), gen] });
    wire(view, 'p', 'g', { x: 650, y: 50 });
    wire(view, 'p', 'g', { x: 650, y: 50 });
    expect(view.refs.edges.map((e) => [e.from, e.to])).toEqual([['p', 'g']]);
    expect(live('g').data.result).toBe(null);
    expect(view.counts.pushes).toBe(1);
    expect(view.saves[0].edges).toHaveLength(1);
  });

  it('a wire drawn back from the gen node\'s input onto a prompt connects it and keeps the results', () => {
    const gen = node('g', 'gen', 600, 0, { data: { result: [{ promptId: 'x', vi: 0, items: [] }] } });
    view = mountCanvas({ nodes: [node('p', 'prompt', 0, 0), gen] });
    pointer(view.card('g').querySelector('.qlm-port-in'), 'pointerdown', {});
    document.elementsFromPoint = () => [view.card('p')];
    pointer(window, 'pointermove', { x: 50, y: 50 });
    pointer(window, 'pointerup', { x: 50, y: 50 });
    delete document.elementsFromPoint;
    expect(view.refs.edges.map((e) => [e.from, e.to])).toEqual([['p', 'g']]);
    expect(live('g').data.result).toHaveLength(1);
  });
});

describe('Alt insert and detach', () => {
  it('Alt-dragging a relay onto prompt → gen inserts it centred on the edge and clears the gen results', async () => {
    const gen = node('g', 'gen', 800, 0, { data: { result: [{ promptId: 'x', vi: 0, items: [] }] } });
    view = mountCanvas({ nodes: [node('p', 'prompt', 0, 0), gen, node('r', 'relay', 300, 600)], edges: [{ id: 'e1', from: 'p', to: 'g' }] });
    await view.painted();
    // the edge runs from (264, 108) to (800, 230); its middle is (532, 169)
    pointer(view.card('r'), 'pointerdown', { x: 336, y: 636 });
    pointer(window, 'pointermove', { x: 520, y: 180, altKey: true });
    expect(view.host.querySelector('[data-edge-id="e1"] .qlm-edge').classList.contains('qlm-edge-hot')).toBe(true);
    pointer(window, 'pointerup', { x: 520, y: 180, altKey: true });
    expect(view.refs.edges.map((e) => [e.from, e.to]).sort()).toEqual([['p', 'r'], ['r', 'g']]);
    expect(live('r')).toMatchObject({ x: 532 - 36, y: 169 - 36 });
    expect(live('g').data.result).toBe(null);
    expect(view.counts).toMatchObject({ commits: 1, pushes: 1 });
  });

  it('Alt-detaching n from a → n → c leaves a → c; releasing Alt first only moves it', () => {
    const nodes = () => [node('a', 'prompt', 0, 0), node('n', 'relay', 400, 0), node('c', 'gen', 800, 0)];
    const edges = [{ id: 'e1', from: 'a', to: 'n' }, { id: 'e2', from: 'n', to: 'c' }];
    view = mountCanvas({ nodes: nodes(), edges });
    pointer(view.card('n'), 'pointerdown', { x: 430, y: 30 });
    pointer(window, 'pointermove', { x: 430, y: 330, altKey: true });
    pointer(window, 'pointerup', { x: 430, y: 330, altKey: false });
    expect(view.refs.edges.map((e) => e.id)).toEqual(['e1', 'e2']);
    expect(live('n')).toMatchObject({ y: 300 });
    view.unmount();

    view = mountCanvas({ nodes: nodes(), edges });
    pointer(view.card('n'), 'pointerdown', { x: 430, y: 30 });
    pointer(window, 'pointermove', { x: 430, y: 330, altKey: true });
    pointer(window, 'pointerup', { x: 430, y: 330, altKey: true });
    expect(view.refs.edges.map((e) => [e.from, e.to])).toEqual([['a', 'c']]);
  });
});

describe('keys', () => {
  const kb = (name, opts) => () => key(name, opts);
  it.each([
    ['Ctrl+A selects every node', kb('a', { ctrlKey: true }), (v) => expect(v.state.sel).toEqual(['a', 'b'])],
    ['Home resets the view', kb('Home'), (v) => expect(v.host.querySelector('.qlm-world').style.transform).toBe('translate(40px, 30px) scale(1)')],
    ['H chooses the hand tool', kb('h'), (v) => expect(v.canvas().classList.contains('qlm-tool-pan')).toBe(true)],
    ['Ctrl+S saves at once', kb('s', { ctrlKey: true }), (v) => expect(v.counts.saves).toBe(1)],
  ])('%s', (_, press, check) => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0), node('b', 'prompt', 400, 0)], viewport: { x: 5, y: 5, scale: 0.5 } });
    press();
    check(view);
  });

  it('"+" after Home zooms by one step about the centre; V goes back to the select tool', () => {
    view = mountCanvas({});
    key('Home');
    key('+');
    // about the centre (500, 400) of the 1000 × 800 canvas
    const [x, y, s] = view.host.querySelector('.qlm-world').style.transform.match(/-?[\d.]+/g).map(Number);
    expect([x, y, s]).toEqual([500 - (500 - 40) * 1.15, 400 - (400 - 30) * 1.15, 1.15].map((v) => expect.closeTo(v, 6)));
    key('h');
    key('v');
    expect(view.canvas().classList.contains('qlm-tool-pan')).toBe(false);
  });

  it('M switches the selection off and on through the main screen; a configured key replaces the default', () => {
    const calls = [];
    view = mountCanvas({ config: { canvas: { hotkeys: { resetView: 'R' } } }, viewport: { x: 1, y: 1, scale: 2 },
      props: { toggleEnabled: () => calls.push('M') } });
    key('m');
    key('Home');
    expect(view.state.viewport).toEqual({ x: 1, y: 1, scale: 2 });
    key('r');
    expect(view.state.viewport).toEqual({ x: 40, y: 30, scale: 1 });
    expect(calls).toEqual(['M']);
  });

  it('a combination cleared in the settings switches its action off; the other defaults stay', () => {
    view = mountCanvas({ config: { canvas: { hotkeys: { save: '', fitView: 'Shift+F' } } } });
    key('s', { ctrlKey: true });
    expect(view.counts.saves).toBe(0);
    view.unmount();
    view = mountCanvas({ config: { canvas: { hotkeys: { fitView: 'Shift+F' } } } });
    key('s', { ctrlKey: true });
    expect(view.counts.saves).toBe(1);
  });

  it('keys typed in the title editor stay there', () => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0)] });
    const title = view.card('a').querySelector('.qlm-node-title');
    React.act(() => { title.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); });
    const input = view.card('a').querySelector('.qlm-node-title-input');
    expect(document.activeElement).toBe(input);
    key('a', { ctrlKey: true }, input);
    key('h', {}, input);
    expect(view.state.sel).toEqual([]);
    expect(view.canvas().classList.contains('qlm-tool-pan')).toBe(false);
  });
});
