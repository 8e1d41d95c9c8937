import { describe, test, expect, afterEach } from 'vitest';
import '../nodes/node-types.js';
import './geometry.js';

const G = globalThis.QLMCanvasGeometry;
const T = globalThis.QLMNodeTypes;

const TEXT_SRC = new Set(['prompt', 'textout', 'combine', 'llm', 'relay']);
const compare = (a, b) => (a.y - b.y) || (a.x - b.x) || String(a.id).localeCompare(String(b.id));
const geo = G.create({
  nodeTypeH: T.nodeTypeH,
  nodeWidth: T.nodeWidth,
  isBatchSrc: (n) => TEXT_SRC.has(n.type),
  batchPortTop: G.batchPortTop,
  compareCanvasTextOrder: compare,
});

const node = (id, type, extra = {}) => ({ id, type, x: 0, y: 0, data: {}, ...extra });
const album = (id) => node(id, 'plugin:shelf:album', { data: { outKind: 'images' } });

describe('connection rules, in order', () => {
  const pair = (s, t, connected) => ({ nodes: [s, t], edges: connected ? [{ id: 'e0', from: s.id, to: t.id }] : [] });
  const board = (nodes, edges) => ({ nodes, edges });

  // One table: the type rules in the order they are checked, then the board
  // rules around them (missing ends, self loops, loops through text nodes).
  test.each([
    ['1 album target refuses an image source', pair(node('s', 'ref'), album('t')), '相册节点只接受提示词/文本类输入'],
    ['1 album target takes a prompt', pair(node('s', 'prompt'), album('t')), ''],
    ['2 the same pair twice', pair(node('s', 'prompt'), node('t', 'gen'), true), '这两个节点已经连接'],
    ['2 a batch source may connect again', pair(node('s', 'batch'), node('t', 'gen'), true), ''],
    ['3 prompt takes only images or relays', pair(node('s', 'gen'), node('t', 'prompt')), '提示词节点只能接收参考图或中继节点'],
    ['3 prompt takes a ref', pair(node('s', 'ref'), node('t', 'prompt')), ''],
    ['3 prompt takes a prompt-like plugin source', pair(node('s', 'plugin:a:b', { data: { outKind: 'prompt' } }), node('t', 'prompt')), ''],
    ['4 polish takes only prompts', pair(node('s', 'ref'), node('t', 'llm')), '润色节点只能接收提示词'],
    ['5 text takes polish, combine or link', pair(node('s', 'prompt'), node('t', 'textout')), '文本节点只能接收润色、组合或连接节点'],
    ['5 text takes a prompt-like plugin source', pair(node('s', 'plugin:a:b', { data: { outKind: 'prompt' } }), node('t', 'textout')), ''],
    ['6 combine refuses a gen', pair(node('s', 'gen'), node('t', 'combine')), '组合节点不支持此来源'],
    ['7 gen refuses an output', pair(node('s', 'out'), node('t', 'gen')), '生图节点不支持此来源'],
    ['7 gen takes an image-like album as a ref', pair(album('s'), node('t', 'gen')), ''],
    ['8 layer refuses a polish node', pair(node('s', 'llm'), node('t', 'layer')), '分层节点不支持此来源'],
    ['9 output takes only producers', pair(node('s', 'prompt'), node('t', 'out')), '输出节点只能接收配置 / 分层节点'],
    ['9 gen feeds an output', pair(node('s', 'gen'), node('t', 'out')), ''],
    ['10 link refuses an image', pair(node('s', 'ref'), node('t', 'batch')), '连接节点不支持此来源'],
    ['11 relay takes anything, even a ref', pair(node('s', 'ref'), node('t', 'relay')), ''],
    ['12 an image node takes no wires', pair(node('s', 'prompt'), node('t', 'ref')), '图片节点只能作为来源，不接受连线'],
    ['13 a plugin target takes any source', pair(node('s', 'out'), node('t', 'plugin:x:y')), ''],
    ['missing node', board([node('s', 'prompt')], []), '节点不存在'],
    ['self loop', board([node('s', 'relay')], []), '不能连接节点自身', 's'],
    ['loop combine → text → combine',
      board([node('s', 'textout'), node('t', 'combine')], [{ id: 'e', from: 't', to: 's' }]), '不能连成环路'],
    ['loop through two relays',
      board([node('s', 'relay'), node('t', 'relay')], [{ id: 'e', from: 't', to: 's' }]), '不能连成环路'],
    ['long loop: link → text → combine → link',
      board([node('t', 'batch'), node('x', 'textout'), node('s', 'combine')],
        [{ id: 'e1', from: 't', to: 'x' }, { id: 'e2', from: 'x', to: 's' }]), '不能连成环路'],
    ['no loop: a second branch into a text node',
      board([node('p', 'prompt'), node('s', 'combine'), node('t', 'textout')], [{ id: 'e1', from: 'p', to: 's' }]), ''],
    ['a loop of plugin nodes only is not a text loop',
      board([node('s', 'plugin:x:a'), node('t', 'plugin:x:b')], [{ id: 'e', from: 't', to: 's' }]), ''],
  ])('%s', (_name, graph, want, target = 't') => {
    expect(G.connectReasonIn(graph, 's', target, T.isImageProducer)).toBe(want);
  });

  test('the pair rule alone works without a producer test', () => {
    expect(G.connectReasonOf(node('s', 'layer'), node('t', 'out'), false)).toBe('');
    expect(G.connectReasonOf(node('s', 'plugin:a:b'), node('t', 'out'), false)).toBe('输出节点只能接收配置 / 分层节点');
  });
});

describe('ports and edge paths', () => {
  test.each([
    [0, 1, 240, 120],
    [0, 5, 240, 60],
    [1, 5, 240, 90],
    [4, 5, 240, 180],
    [0, 1, 75, 38],
  ])('batchPortTop(%i, %i, %i) = %i', (i, n, h, want) => {
    expect(G.batchPortTop(i, n, h)).toBe(want);
  });

  test('ports sit on the card edges; a prompt input sits near its top', () => {
    const p = node('p', 'prompt', { x: 10, y: 20 });
    expect(geo.inPortWorld(p)).toEqual({ x: 10, y: 20 + Math.max(46, 0.3 * 216) });
    expect(geo.outPortWorld(p, { p: 100 })).toEqual({ x: 274, y: 70 });
    const g = node('g', 'gen', { x: 400, y: 0, h: 500 });
    expect(geo.edgeEndpoints({ from: 'p', to: 'g' }, new Map([['p', p], ['g', g]]), {})).toEqual({ x1: 274, y1: 128, x2: 400, y2: 250 });
  });

  test('same x gives the minimum control offset; missing ends give null', () => {
    const a = node('a', 'relay');
    const b = node('b', 'gen');
    const map = new Map([['a', a], ['b', b]]);
    expect(geo.computeEdgePath({ id: 'e', from: 'a', to: 'b' }, {}, map, {}, new Map())).toBe('M 72 36 C 112 36, -40 230, 0 230');
    expect(geo.computeEdgePath({ id: 'e', from: 'a', to: 'zz' }, {}, map, {}, new Map())).toBe(null);
  });

  test('the cache answers hits and is emptied when it is full', () => {
    const a = node('a', 'prompt');
    const b = node('b', 'gen', { x: 600 });
    const map = new Map([['a', a], ['b', b]]);
    const cache = new Map();
    for (let i = 0; i < 3000; i++) geo.computeEdgePath({ id: 'e' + i, from: 'a', to: 'b' }, {}, map, {}, cache);
    expect(cache.size).toBe(3000);
    cache.set('e0|0|0||216|600|0|460', 'cached!');
    expect(geo.computeEdgePath({ id: 'e0', from: 'a', to: 'b' }, {}, map, {}, cache)).toBe('cached!');
    geo.computeEdgePath({ id: 'e3000', from: 'a', to: 'b' }, {}, map, {}, cache);
    expect(cache.size).toBe(1);
  });

  function batchBoard() {
    const nodes = [
      node('p1', 'prompt', { x: 0, y: 0 }),
      node('p2', 'prompt', { x: 0, y: 300 }),
      node('b', 'batch', { x: 400, y: 0 }),
      node('t', 'textout', { x: 800, y: 0 }),
    ];
    const edges = [
      { id: 'e1', from: 'p1', to: 'b' },
      { id: 'e2', from: 'p2', to: 'b' },
      { id: 'e3', from: 'b', to: 't', batchSrcId: 'p2' },
    ];
    const byId = new Map(nodes.map((n) => [n.id, n]));
    const incomingByNode = new Map();
    for (const e of edges) { if (!incomingByNode.has(e.to)) incomingByNode.set(e.to, []); incomingByNode.get(e.to).push(e); }
    return { nodes, edges, byId, index: { nodes, edges, byId, incomingByNode } };
  }

  test('batch edges leave and enter at the port of their source', () => {
    const { edges, byId, index } = batchBoard();
    const cache = new Map();
    // Two sources on a 240-high batch node: ports at 105 and 135.
    expect(geo.computeEdgePath(edges[2], index, byId, {}, cache)).toBe('M 664 135 C 732 135, 732 110, 800 110');
    expect(geo.computeEdgePath(edges[1], index, byId, {}, cache)).toBe('M 264 408 C 332 408, 332 135, 400 135');
  });

  test('a batch edge path follows a resize of its source and a reorder of the batch sources', () => {
    const { edges, byId, index } = batchBoard();
    const cache = new Map();
    const before = geo.computeEdgePath(edges[2], index, byId, {}, cache);
    byId.get('b').w = 400;
    const wider = geo.computeEdgePath(edges[2], index, byId, {}, cache);
    expect(wider).not.toBe(before);
    expect(wider.startsWith('M 800 135')).toBe(true);
    byId.get('p2').y = -300; // p2 now first: its port moves up
    expect(geo.computeEdgePath(edges[2], index, byId, {}, cache).startsWith('M 800 105')).toBe(true);
  });

  test('create names the missing dependency', () => {
    expect(() => G.create({ nodeTypeH: () => 1 })).toThrow('QLMCanvasGeometry 缺少注入依赖: nodeWidth');
  });
});

describe('groups and floating bar', () => {
  test('frame around members with margins and pad', () => {
    const members = [node('a', 'prompt', { x: 100, y: 100 }), node('b', 'relay', { x: 500, y: 400 })];
    expect(geo.groupBoxOf(members, undefined, null)).toEqual({ x: 72, y: 22, w: 500 + 72 + 28 - 72, h: 472 + 28 - 22 });
    expect(geo.groupBoxOf(members, () => 100, { t: 10, r: 5, b: 0, l: 2 })).toEqual({ x: 70, y: 12, w: 605 - 70, h: 528 - 12 });
  });

  test('pads are whole, non-negative and dragged per side', () => {
    expect(G.groupPadOf({ pad: { t: 2.6, r: -3, b: 'x' } })).toEqual({ t: 3, r: 0, b: 0, l: 0 });
    expect(G.groupPadFromDrag({ t: 10, r: 10, b: 10, l: 10 }, 'nw', 4, 6)).toEqual({ t: 4, r: 10, b: 10, l: 6 });
    expect(G.groupPadFromDrag({ t: 0, r: 0, b: 0, l: 0 }, 'se', -5, 7.4)).toEqual({ t: 0, r: 0, b: 7, l: 0 });
    expect(G.withGroupPad({ id: 'g' }, { t: 0, r: 0, b: 0, l: 0 })).toEqual({ id: 'g', pad: null });
    expect(G.withGroupPad({ id: 'g' }, { t: 0, r: 3, b: 0, l: 0 }).pad).toEqual({ t: 0, r: 3, b: 0, l: 0 });
    expect(G.hasGroupPad({ t: 0, r: 0, b: 1, l: 0 })).toBe(true);
  });

  test.each([
    [true, true, false, 91], [true, true, true, 7], [true, false, false, 29], [false, false, false, 14], [false, true, true, 14],
  ])('floatbarLift(title %s, group %s, single %s) = %i', (t, g, s, want) => {
    expect(G.floatbarLift(t, g, s)).toBe(want);
  });

  test('the bar goes above when there is room, else below', () => {
    expect(G.floatbarPlace(100, 300, 29, { x: 0, y: 0, scale: 1 })).toEqual({ top: 71, below: false, k: 1 });
    expect(G.floatbarPlace(0, 300, 29, { x: 0, y: 0, scale: 1 })).toEqual({ top: 308, below: true, k: 1 });
  });
});

describe('placement', () => {
  const R = [{ x: 0, y: 0, w: 100, h: 100 }];

  test('a free spot is answered unchanged', () => {
    expect(G.snapToFreeSpot({ x: 500, y: 0, w: 100, h: 100 }, R)).toEqual({ x: 500, y: 0, snapped: false });
  });

  test('a blocked spot moves to the nearest free cell, in-bounds cells first', () => {
    expect(G.snapToFreeSpot({ x: 0, y: 0, w: 100, h: 100 }, R)).toEqual({ x: 0, y: -120, snapped: true });
    expect(G.snapToFreeSpot({ x: 0, y: 0, w: 100, h: 100 }, R, { bounds: { minX: -1000, maxX: 1000, minY: 0, maxY: 1000 } }))
      .toEqual({ x: 0, y: 120, snapped: true });
  });

  test('with no free cell the node goes right of everything', () => {
    const wall = [{ x: -5000, y: -5000, w: 10000, h: 10000 }];
    expect(G.snapToFreeSpot({ x: 0, y: 7, w: 100, h: 100 }, wall, { rings: 1 })).toEqual({ x: 5020, y: 7, snapped: true });
  });

  test('placeBeside tries right, then down', () => {
    expect(G.placeBeside({ x: 0, y: 0, w: 100, h: 100 }, [{ x: 120, y: 0, w: 100, h: 100 }])).toEqual({ x: 0, y: 120, placed: true });
    expect(G.placeBeside({ x: 0, y: 0, w: 100, h: 100 }, [])).toEqual({ x: 120, y: 0, placed: true });
    expect(G.placeBeside({ x: NaN, y: 0, w: 100, h: 100 }, []).placed).toBe(false);
  });

  test('clampIntoBounds keeps the box inside and leaves open axes alone', () => {
    expect(G.clampIntoBounds({ x: 950.4, y: -20, w: 100, h: 10 }, { minX: 0, maxX: 1000, minY: 0, maxY: 500 })).toEqual({ x: 900, y: 0 });
    expect(G.clampIntoBounds({ x: 5, y: -20, w: 100, h: 10 }, { minX: 0 })).toEqual({ x: 5, y: -20 });
  });

  test('a relay dropped on an edge is centred by its real width', () => {
    const relay = node('r', 'relay');
    expect(geo.insertSpotOf(relay, { x1: 0, y1: 0, x2: 200, y2: 100 })).toEqual({ x: 64, y: 14 });
    expect(geo.insertSpotOf(node('p', 'prompt'), { x1: 0, y1: 0, x2: 200, y2: 100 })).toEqual({ x: -32, y: -58 });
    expect(geo.nodeCenterOf(node('r', 'relay', { x: 10, y: 10 }))).toEqual({ x: 46, y: 46 });
  });

  test('promptCenterSpot centres a box on the canvas element, or answers null', () => {
    const el = document.createElement('div');
    el.className = 'qlm-canvas';
    el.getBoundingClientRect = () => ({ left: 100, top: 50, width: 800, height: 600 });
    document.body.appendChild(el);
    const view = { screenToWorld: (x, y) => ({ x: x - 100, y: y - 50 }) };
    expect(G.promptCenterSpot(view, 280, 120)).toEqual({ x: 260, y: 240 });
    expect(G.promptCenterSpot({ screenToWorld: () => { throw new Error('x'); } }, 1, 1)).toBe(null);
    expect(G.promptCenterSpot(null, 1, 1)).toBe(null);
    el.remove();
    expect(G.promptCenterSpot(view, 1, 1)).toBe(null);
  });

  test('seeds, default spots and pruning of measured heights', () => {
    expect(G.seedFromTopLeft({ x: 10, y: 10 }, 100, 50)).toEqual({ x: 60, y: 35 });
    expect(G.wantsDefaultSpot(1, undefined)).toBe(true);
    expect(G.wantsDefaultSpot(1, 2)).toBe(false);
    const m = new Map([['a', 1], ['gone', 2]]);
    G.pruneMeasured(m, [{ id: 'a' }]);
    expect([...m.keys()]).toEqual(['a']);
    expect(G.distToSeg({ x: 5, y: 5 }, { x: 0, y: 0 }, { x: 10, y: 0 })).toBe(5);
    expect(G.distToSeg({ x: 3, y: 4 }, { x: 0, y: 0 }, { x: 0, y: 0 })).toBe(5);
  });
});

describe('zoom and level of detail', () => {
  test('zoom steps by 1.15 about the view centre', () => {
    const v = G.zoomStep({ x: 0, y: 0, scale: 1 }, 1, 1000, 800);
    expect(v.scale).toBeCloseTo(1.15);
    expect(v.x).toBeCloseTo(500 - 500 * 1.15);
    expect(v.y).toBeCloseTo(400 - 400 * 1.15);
    const out = G.zoomStep(v, -1, 1000, 800);
    expect(out.scale).toBeCloseTo(1);
    expect(out.x).toBeCloseTo(0);
  });

  test('zoom clamps to 0.01–3 and leaves offsets at a limit', () => {
    expect(G.zoomStep({ x: 7, y: 8, scale: 3 }, 1, 1000, 800)).toEqual({ x: 7, y: 8, scale: 3 });
    expect(G.zoomStep({ x: 7, y: 8, scale: 0.0105 }, -1).scale).toBe(0.01);
    expect(G.zoomStep({ x: 0, y: 0, scale: 0 }, 1).scale).toBeCloseTo(1.15);
  });

  test('modes: plain below 0.15, lite when the card is under 64 px, never for relays', () => {
    expect(G.lodModeOf({ scale: 0.16 }, node('a', 'prompt'), T.nodeWidth)).toBe('lite');
    expect(G.lodModeOf({ scale: 0.5 }, node('a', 'prompt'), T.nodeWidth)).toBe('');
    expect(G.lodModeOf({ scale: 0.14 }, node('a', 'prompt'), T.nodeWidth)).toBe('plain');
    expect(G.lodModeOf({ scale: 0.05 }, node('r', 'relay'), T.nodeWidth)).toBe('');
    expect(G.lodModeOf({ scale: NaN }, node('a', 'prompt'), T.nodeWidth)).toBe('');
  });

  test('plain mode is entered below 0.15 and left only above 0.18', () => {
    let plain = false;
    const seen = [];
    for (const s of [1, 0.16, 0.14, 0.16, 0.18, 0.181, 0.16]) {
      plain = G.nextPlainMode(plain, s);
      seen.push(plain);
    }
    expect(seen).toEqual([false, false, true, true, true, false, false]);
    expect(G.lodModeOf(G.lodViewportOf({ scale: 0.16 }, true), node('a', 'gen'), T.nodeWidth)).toBe('plain');
  });
});

describe('culling', () => {
  test('world rectangle widened by 280', () => {
    expect(G.cullRectsOf({ w: 1000, h: 800 }, { x: 100, y: 0, scale: 2 }).wide).toEqual({ left: -330, top: -280, right: 730, bottom: 680 });
    expect(G.cullRectsOf({ w: 0, h: 800 }, { x: 0, y: 0, scale: 1 })).toBe(null);
  });

  test('visibility: boxes overlapping the rectangle, plus nodes in a gesture or the selection', () => {
    const rects = G.cullRectsOf({ w: 1000, h: 800 }, { x: 0, y: 0, scale: 1 });
    const far = node('f', 'prompt', { x: 1280, y: 0 });
    const o = { widthOf: T.nodeWidth, heightOf: T.nodeTypeH };
    expect(G.nodeVisibleIn(node('n', 'prompt', { x: 1279, y: 0 }), rects, o)).toBe(true);
    expect(G.nodeVisibleIn(far, rects, o)).toBe(false);
    expect(G.nodeVisibleIn(far, rects, { ...o, sel: ['f'] })).toBe(true);
    expect(G.nodeVisibleIn(far, rects, { ...o, drag: { start: { f: { x: 0, y: 0 } } } })).toBe(true);
    expect(G.nodeVisibleIn(far, rects, { ...o, resize: { nodeId: 'f' } })).toBe(true);
    expect(G.nodeVisibleIn(far, rects, { ...o, pan: true })).toBe(true);
    expect(G.nodeVisibleIn(far, null, o)).toBe(true);
  });

  test.each([['ref', true], ['out', true], ['combine', true], ['plugin:scrapbook:x', true], ['plugin:picture-shelf:y', true], ['prompt', false], ['plugin:other:x', false]])(
    'heavyNodeOf(%s) = %s', (type, want) => { expect(G.heavyNodeOf(type)).toBe(want); },
  );
});

describe('coordinates and transforms', () => {
  afterEach(() => { delete globalThis.QLMCanvasGrid; });

  test('transforms parse and convert', () => {
    expect(G.parseWorldTransform('translate(-12.5px,30px) scale(0.5)')).toEqual({ x: -12.5, y: 30, scale: 0.5 });
    expect(G.parseWorldTransform('translate(1px, 2px) scale(0)')).toEqual({ x: 1, y: 2, scale: 1 });
    expect(G.parseWorldTransform('none')).toEqual({ x: 0, y: 0, scale: 1 });
    expect(G.clientToWorld(110, 70, { left: 10, top: 20 }, { x: 0, y: 0, scale: 2 })).toEqual({ x: 50, y: 25, scale: 2 });
    expect(G.clientToWorld(5, 5)).toEqual({ x: 5, y: 5, scale: 1 });
    expect(G.edgeGroupTransform({ x: 3, y: 4, scale: 0 })).toBe('translate(3,4) scale(1)');
    expect(G.edgeLayerProps({ w: 0 })).toEqual({ width: 800, height: 600, viewBox: '0 0 800 600', style: { left: 0, top: 0, width: '800px', height: '600px', overflow: 'hidden' } });
  });

  function canvasDom() {
    const el = document.createElement('div');
    el.className = 'qlm-canvas';
    el.innerHTML = '<div class="qlm-grid"></div><svg class="qlm-edges"><g class="qlm-edge-world"></g></svg><div class="qlm-world"></div>';
    return el;
  }

  test('applyViewportDom moves the world, the edge group and the grid', () => {
    const el = canvasDom();
    G.applyViewportDom(el, el.querySelector('svg'), 10, 20, 0.5);
    expect(el.querySelector('.qlm-world').style.transform).toBe('translate(10px, 20px) scale(0.5)');
    expect(el.querySelector('.qlm-edge-world').getAttribute('transform')).toBe('translate(10,20) scale(0.5)');
    expect(el.querySelector('.qlm-grid').style.backgroundSize).toBe('14px 14px');
    expect(el.querySelector('.qlm-grid').style.backgroundPosition).toBe('10px 20px');
  });

  test('with the grid module present it draws the grid or hides it', () => {
    const calls = [];
    globalThis.QLMCanvasGrid = { applyTo: (...a) => calls.push(a) };
    const el = canvasDom();
    G.applyViewportDom(el, null, 1, 2, 1, { on: true });
    expect(calls).toHaveLength(1);
    expect(calls[0][4]).toMatchObject({ base: 22, dot: 1.4, on: true });
    G.applyViewportDom(el, null, 1, 2, 1, { on: false });
    expect(calls).toHaveLength(1);
    expect(el.querySelector('.qlm-grid').style.display).toBe('none');
  });
});

describe('areNodeEqual', () => {
  const base = () => ({ node: { id: 'a' }, edges: [], nodes: [], selected: false });
  test('same props are equal, a changed list is not unless a drag of this node runs', () => {
    const p = base();
    expect(geo.areNodeEqual(p, { ...p })).toBe(true);
    expect(geo.areNodeEqual(p, { ...p, edges: [] })).toBe(false);
    expect(geo.areNodeEqual({ ...p, dragging: true }, { ...p, dragging: true, nodes: [] })).toBe(true);
    expect(geo.areNodeEqual({ ...p, resizing: true, sizing: true }, { ...p, resizing: true, sizing: true, nodes: [] })).toBe(false);
    expect(geo.areNodeEqual(p, { ...p, selected: true })).toBe(false);
  });
});
