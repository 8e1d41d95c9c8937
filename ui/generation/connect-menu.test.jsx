import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import '../nodes/node-types.js';
import '../canvas/geometry.js';
import '../shell/icons.js';
import './connect-menu.jsx';

const M = () => globalThis.QLMUIConnectMenu;
const h = React.createElement;

const gen = { id: 'g', type: 'gen', x: 0, y: 0, data: {} };
const prompt = { id: 'p', type: 'prompt', x: -400, y: 0, data: { text: 'a' } };

describe('is the drop near a node', () => {
  // gen is 480 wide and 460 high by the registry; its right edge stands at x 480
  test.each([
    ['30 px beside the right edge', { x: 510, y: 100 }, true],
    ['50 px beside the right edge', { x: 530, y: 100 }, false],
    ['30 px below by its measured height', { x: 100, y: 230 }, true, { g: 200 }],
    ['50 px below by its measured height', { x: 100, y: 250 }, false, { g: 200 }],
    ['diagonal: 30 and 30 from the corner (42 px)', { x: 510, y: 490 }, false],
    ['a point that is not finite', { x: NaN, y: 0 }, true],
    ['beside the excluded node only', { x: 510, y: 100 }, false, undefined, 'g'],
  ])('%s', (_n, point, near, measuredH, excludeId) => {
    expect(M().isNearNode(point, [gen], { measuredH, excludeId })).toBe(near);
  });
});

describe('the types offered', () => {
  test('sources for a gen node and targets of a prompt node, registry order, plugin and hidden types left out', () => {
    const titles = (list) => list.map((o) => o.type);
    expect(titles(M().buildOptions('in', gen))).toEqual(['prompt', 'ref', 'textout', 'combine', 'batch', 'relay']);
    expect(titles(M().buildOptions('out', prompt, { hiddenTypes: ['llm', 'layer'] }))).toEqual(['gen', 'combine', 'batch', 'relay']);
    expect(titles(M().buildOptions('out', prompt))).toEqual(['gen', 'llm', 'combine', 'batch', 'relay', 'layer']);
    expect(M().buildOptions('in', gen)[0]).toEqual({ type: 'prompt', title: '提示词', icon: 'file-text' });
  });

  test('a throwing rule counts as a refusal', () => {
    const registry = new Map([['a', { title: 'A' }], ['b', { title: 'B' }]]);
    const connectReasonOf = (s, t) => { if (s.type === 'a') throw new Error('x'); return ''; };
    expect(M().buildOptions('in', gen, { registry, connectReasonOf })).toEqual([{ type: 'b', title: 'B', icon: null }]);
  });
});

describe('a connection dropped on the canvas', () => {
  const base = { viewport: { x: 100, y: 50, scale: 2 }, rect: { left: 20, top: 10 }, zoom: 1, nodes: [gen, prompt] };
  test('world point from screen, zoom and viewport; near a node there is no menu', () => {
    // world x = (1200 − 20 − 100) / 2 = 540: 60 px right of the gen card
    const pending = M().pendingFromDrop({ ...base, drag: { direction: 'out', fromId: 'p' }, clientX: 1200, clientY: 300 });
    expect(pending).toMatchObject({ direction: 'out', fromId: 'p', toId: null, wx: 540, wy: 120, sx: 1200, sy: 300 });
    expect(pending.options.map((o) => o.type)).toContain('gen');
    // 520 world: 40 px away (not below the tolerance) still opens; 500 does not
    expect(M().pendingFromDrop({ ...base, drag: { direction: 'out', fromId: 'p' }, clientX: 1160, clientY: 300 })).not.toBeNull();
    expect(M().pendingFromDrop({ ...base, drag: { direction: 'out', fromId: 'p' }, clientX: 1120, clientY: 300 })).toBeNull();
    // the dragged-from node itself does not count
    expect(M().pendingFromDrop({ ...base, drag: { direction: 'in', toId: 'g' }, clientX: 1120, clientY: 300 })).toMatchObject({ direction: 'in', toId: 'g' });
    // an interface zoom of 2 halves the screen point
    expect(M().pendingFromDrop({ ...base, zoom: 2, drag: { direction: 'out', fromId: 'p' }, clientX: 2400, clientY: 600 })).toMatchObject({ sx: 1200, sy: 300, wx: 545 });
    expect(M().pendingFromDrop({ ...base, drag: { direction: 'out', fromId: 'p' }, clientX: NaN, clientY: 0 })).toBeNull();
    // the canvas hands the drag's fields in the record itself
    expect(M().pendingFromDrop({ ...base, direction: 'in', toId: 'g', excludeId: 'g', batchSrcId: 'b1', clientX: 1120, clientY: 300 })).toMatchObject({ direction: 'in', toId: 'g', batchSrcId: 'b1' });
  });

  test('pick: a new node at the rounded point with its defaults, the wire (batch source kept), then history, selection and an immediate save', () => {
    const order = [];
    const refs = { nodes: [gen, { id: 'b', type: 'batch', x: -400, y: 300, data: {} }], edges: [] };
    const ctx = {
      refs,
      commitCanvas: vi.fn((nodes, edges) => { order.push('commit'); refs.nodes = nodes; refs.edges = edges; }),
      pushHistory: vi.fn(() => order.push('history')),
      setSel: vi.fn(() => order.push('select')),
      saveNow: vi.fn(async () => { order.push('save'); }),
    };
    const pending = { direction: 'out', fromId: 'b', toId: null, batchSrcId: 'p9', wx: 800.6, wy: 10.4, options: [] };
    expect(M().pick(ctx, pending, 'gen')).toBe(true);
    expect(order).toEqual(['commit', 'history', 'select', 'save']);
    const made = refs.nodes[refs.nodes.length - 1];
    expect(made).toMatchObject({ type: 'gen', x: 801, y: 10 });
    expect(made.id).toMatch(/^n\d+_\d+$/);
    expect(made.data).toMatchObject({ ratio: '1:1', res: '1K', variants: 1 });
    expect(refs.edges).toEqual([{ id: expect.stringMatching(/^e\d+_\d+$/), from: 'b', to: made.id, batchSrcId: 'p9' }]);
    expect(ctx.setSel).toHaveBeenCalledWith([made.id]);
    const into = M().makeConnected({ direction: 'in', toId: 'g', wx: 0, wy: 0 }, 'prompt', { nodes: refs.nodes, edges: [] });
    expect(into.edge).toMatchObject({ from: into.node.id, to: 'g' });
    expect(into.edge.batchSrcId).toBeUndefined();
    expect(M().pick({ ...ctx, refs: { nodes: [], edges: [] } }, pending, 'gen')).toBe(false);
  });
});

describe('the menu', () => {
  let host;
  let root;
  beforeEach(() => { host = document.createElement('div'); document.body.appendChild(host); root = globalThis.ReactDOM.createRoot(host); });
  afterEach(() => { act(() => root.unmount()); host.remove(); });

  test('near the right edge of a 1000 px window it stands at 784 px; title and items; mask and right click close', () => {
    const onPick = vi.fn();
    const onClose = vi.fn();
    const pending = { direction: 'in', toId: 'g', sx: 990, sy: 690, options: [{ type: 'prompt', title: '提示词', icon: 'prompt' }, { type: 'ref', title: '图片', icon: 'ref' }] };
    act(() => root.render(h(M().ConnectMenu, { pending, onPick, onClose, width: 1000, height: 800 })));
    const menu = host.querySelector('.qlm-cmenu');
    expect(menu.style.left).toBe('784px');
    expect(menu.style.top).toBe(800 - (48 + 88) - 8 + 'px');
    expect(host.querySelector('.qlm-cmenu-title').textContent).toBe('为它添加来源');
    const items = [...host.querySelectorAll('.qlm-cmenu-item')];
    expect(items.map((b) => [b.textContent, b.title])).toEqual([['提示词', '提示词'], ['图片', '图片']]);
    expect(items[0].querySelector('svg')).not.toBeNull();
    const canvas = vi.fn();
    document.addEventListener('pointerdown', canvas);
    act(() => { menu.dispatchEvent(new Event('pointerdown', { bubbles: true })); });
    expect([canvas.mock.calls.length, onClose.mock.calls.length]).toEqual([0, 0]);
    act(() => { items[1].dispatchEvent(new MouseEvent('click', { bubbles: true })); });
    expect(onPick).toHaveBeenCalledWith('ref');
    act(() => { host.querySelector('.qlm-cmenu-mask').dispatchEvent(new Event('pointerdown', { bubbles: true })); });
    act(() => { host.querySelector('.qlm-cmenu-mask').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true })); });
    expect(onClose).toHaveBeenCalledTimes(2);
    document.removeEventListener('pointerdown', canvas);
  });

  test('without options: the dimmed line of its direction', () => {
    act(() => root.render(h(M().ConnectMenu, { pending: { direction: 'out', fromId: 'x', sx: 0, sy: 0, options: [] }, width: 1000, height: 800 })));
    expect(host.querySelector('.qlm-cmenu-title').textContent).toBe('引用该节点生成');
    expect(host.querySelector('.qlm-cmenu-empty').textContent).toBe('没有可连接的节点类型');
    expect(host.querySelector('.qlm-cmenu').style.left).toBe('8px');
  });
});
