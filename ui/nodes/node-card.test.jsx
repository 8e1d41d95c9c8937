import { describe, it, expect, beforeAll, afterAll, afterEach, vi } from 'vitest';
import { act } from 'react';
import { mountCanvas, node, installCanvasStub, syncBatcher } from '../test-fakes/canvas-harness.jsx';
import '../shell/error-boundary.jsx';
import '../settings/crash-log.js';

// Mounting a whole canvas in jsdom takes seconds on a loaded machine.
vi.setConfig({ testTimeout: 30000 });

const T = globalThis.QLMNodeTypes;
const { NodeCard, paletteOf, borderColorOf } = globalThis.QLMUINodeCard;
const { createRenderBody, lodBody, buildNodeEls } = globalThis.QLMCanvasNodes;
const h = React.createElement;

let unstub;
beforeAll(() => {
  unstub = installCanvasStub();
  globalThis.QLMCanvasPointer.inject({ createRafBatcher: syncBatcher });
});
afterAll(() => unstub());

let view;
afterEach(() => { view?.unmount(); view = null; });

function renderCard(props) {
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = globalThis.ReactDOM.createRoot(host);
  act(() => root.render(h(NodeCard, { edges: [], nodes: [], ...props })));
  return { host, el: host.firstChild, unmount: () => { act(() => root.unmount()); host.remove(); } };
}

const ports = (el) => ({
  in: el.querySelectorAll('.qlm-port-in').length,
  out: el.querySelectorAll('.qlm-port-out').length,
});

describe('ports, header and size per type', () => {
  it.each([
    ['prompt', 1, 1, true],
    ['ref', 0, 1, true],
    ['out', 1, 0, true],
    ['gen', 1, 1, true],
    ['plugin', 0, 0, true],
    ['relay', 1, 1, false],
  ])('%s: %i in, %i out, header %s', (type, nIn, nOut, head) => {
    const c = renderCard({ node: node('n', type, 0, 0) });
    expect(ports(c.el)).toEqual({ in: nIn, out: nOut });
    expect(!!c.el.querySelector('.qlm-node-head')).toBe(head);
    if (type === 'relay') {
      expect(c.el.style.width).toBe('72px');
      expect(c.el.classList.contains('qlm-node-relay')).toBe(true);
    }
    c.unmount();
  });

  it('a plugin type registered without ports has both', () => {
    const reg = T.create();
    reg.registerNodeType({ id: 'plugin:demo:card', ports: { in: true, out: true } });
    globalThis.QLMUINodeCard.inject({ ...globalThis.QLMBootHooks.injectDeps('QLMUINodeCard', {}), nodeTypeHasPort: reg.nodeTypeHasPort });
    const c = renderCard({ node: { id: 'p', type: 'plugin:demo:card', x: 0, y: 0, data: {} } });
    expect(ports(c.el)).toEqual({ in: 1, out: 1 });
    c.unmount();
    globalThis.QLMUINodeCard.inject(globalThis.QLMBootHooks.injectDeps('QLMUINodeCard', {}));
  });

  it('a batch node has a port pair per text source (titles named), one pair without sources', () => {
    const srcs = [node('s1', 'prompt', 0, 0, { data: { title: ' 主体 ' } }), node('s2', 'prompt', 0, 300), node('s3', 'textout', 0, 600)];
    const edges = [{ id: 'x', from: 's1', to: 'b' }, { id: 'y', from: 'b', to: 'g', batchSrcId: 's2' }];
    const c = renderCard({ node: node('b', 'batch', 400, 0), batchSources: srcs, edges });
    expect(c.el.querySelectorAll('.qlm-port-batch-in')).toHaveLength(3);
    const outs = c.el.querySelectorAll('.qlm-port-batch');
    expect(outs).toHaveLength(3);
    expect(Array.from(outs).map((p) => p.getAttribute('data-qlm-batch-src'))).toEqual(['s1', 's2', 's3']);
    expect(c.el.querySelector('.qlm-port-batch-in').title).toBe('输入：主体');
    expect(outs[1].title).toBe('输出：来源 2');
    expect(Array.from(outs).map((p) => p.classList.contains('qlm-port-linked'))).toEqual([false, true, false]);
    c.unmount();
    const lone = renderCard({ node: node('b', 'batch', 0, 0), batchSources: [] });
    expect(ports(lone.el)).toEqual({ in: 1, out: 1 });
    expect(lone.el.querySelector('.qlm-port-batch-in').title).toBe('输入：来源 1');
    expect(lone.el.querySelector('.qlm-port-batch').getAttribute('data-qlm-batch-src')).toBe('');
    lone.unmount();
  });
});

describe('colours', () => {
  it.each([
    ['#FBD0E0', { name: 'pink' }],
    ['Green', { name: 'green' }],
    ['#123456', { custom: '#123456' }],
    ['', {}],
  ])('bg %s', (bg, want) => expect(paletteOf(bg)).toEqual(want));

  it('a palette colour becomes data-bg without a custom background; the top border is the type colour at 70 %', () => {
    const c = renderCard({ node: node('n', 'prompt', 0, 0, { data: { bg: '#FBD0E0' } }) });
    expect(c.el.getAttribute('data-bg')).toBe('pink');
    expect(c.el.classList.contains('qlm-node-bg-custom')).toBe(false);
    expect(c.el.style.borderTopColor).toBe('rgba(122, 122, 122, 0.7)');
    c.unmount();
    const d = renderCard({ node: node('n', 'prompt', 0, 0, { data: { bg: '#123456' } }) });
    expect(d.el.classList.contains('qlm-node-bg-custom')).toBe(true);
    expect(d.el.style.getPropertyValue('--qlm-node-color')).toBe('#123456');
    d.unmount();
    expect(borderColorOf('#888')).toBe('rgba(136, 136, 136, 0.7)');
  });
});

// Card controls opt out of the engine's saving of form state (see the
// bodies' test): the header's own controls too.
describe('form controls of the card itself', () => {
  it('the picture replacement input and the title editor have autocomplete off', () => {
    const c = renderCard({ node: node('n', 'ref', 0, 0) });
    act(() => { c.el.querySelector('.qlm-node-title').dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); });
    const head = Array.from(c.el.querySelectorAll('.qlm-node-head input'));
    expect(head.map((el) => el.type).sort()).toEqual(['file', 'text']);
    expect(head.map((el) => el.getAttribute('autocomplete'))).toEqual(['off', 'off']);
    c.unmount();
  });
});

describe('title editor', () => {
  function edit(c) {
    act(() => { c.el.querySelector('.qlm-node-title').dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); });
    return c.el.querySelector('.qlm-node-title-input');
  }
  function type(input, value) {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    act(() => { set.call(input, value); input.dispatchEvent(new Event('input', { bubbles: true })); });
  }
  const press = (input, k) => act(() => { input.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })); });

  it('Enter stores the trimmed title; an emptied title stores "" and the type title shows; Escape abandons', () => {
    const onUpdate = vi.fn();
    const c = renderCard({ node: node('n', 'prompt', 0, 0, { data: { title: 'Old' } }), onUpdate });
    let input = edit(c);
    expect(input.value).toBe('Old');
    expect(input.placeholder).toBe('节点标题');
    type(input, '  New one ');
    press(input, 'Enter');
    expect(onUpdate).toHaveBeenLastCalledWith('n', { title: 'New one' });
    input = edit(c);
    type(input, '');
    press(input, 'Enter');
    expect(onUpdate).toHaveBeenLastCalledWith('n', { title: '' });
    input = edit(c);
    type(input, 'x');
    press(input, 'Escape');
    expect(onUpdate).toHaveBeenCalledTimes(2);
    expect(c.el.querySelector('.qlm-node-title').title).toBe('双击修改节点标题（批量出图时用于区分任务）');
    c.unmount();
  });

  it('in a board, the stored empty title shows the type title', () => {
    view = mountCanvas({ nodes: [node('a', 'prompt', 0, 0, { data: { title: 'Mine' } })] });
    const title = view.card('a').querySelector('.qlm-node-title');
    act(() => { title.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); });
    const input = view.card('a').querySelector('.qlm-node-title-input');
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    act(() => { set.call(input, ''); input.dispatchEvent(new Event('input', { bubbles: true })); });
    act(() => { input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); });
    expect(view.refs.nodes[0].data.title).toBe('');
    expect(view.card('a').querySelector('.qlm-node-title').textContent).toBe('提示词');
  });
});

describe('body dispatch', () => {

  it('a type without a body shows 未知节点类型', () => {
    const rb = createRenderBody({ bodies: {} });
    const c = renderCard({ node: node('n', 'prompt', 0, 0) });
    c.unmount();
    const host = document.createElement('div');
    const root = globalThis.ReactDOM.createRoot(host);
    act(() => root.render(rb(node('n', 'textout', 0, 0), {})));
    expect(host.textContent).toBe('未知节点类型');
    act(() => root.unmount());
  });

  it('a body that throws while building writes one render-sync entry and shows 渲染错误：', () => {
    const logs = [];
    vi.spyOn(globalThis.QLMCrashLog, 'record').mockImplementation((kind, o) => { logs.push({ kind, ...o }); return true; });
    const rb = createRenderBody({ bodies: { prompt: () => { throw new Error('boom'); } } });
    const host = document.createElement('div');
    const root = globalThis.ReactDOM.createRoot(host);
    act(() => root.render(rb(node('n1', 'prompt', 0, 0), {})));
    expect(host.querySelector('.qlm-node-body.qlm-err').textContent).toBe('渲染错误：boom');
    expect(logs.filter((l) => l.kind === 'render-sync')).toEqual([expect.objectContaining({ scope: 'renderBody:prompt', nodeId: 'n1', message: 'boom' })]);
    act(() => root.unmount());
  });

  it('a plugin renderer that throws shows 插件节点渲染失败： and the card stays usable; the renderer gets the card\'s configuration', () => {
    const reg = T.create();
    const seen = [];
    const render = (n, props, el) => { seen.push(props.config); if (n.data.bad) throw new Error('nope'); el.textContent = 'ok:' + n.data.v; };
    render.dispose = vi.fn();
    reg.registerNodeType({ id: 'plugin:demo:x', render });
    const rb = createRenderBody({ NODE_TYPES: reg.NODE_TYPES });
    globalThis.QLMUINodeCard.inject({ ...globalThis.QLMBootHooks.injectDeps('QLMUINodeCard', {}), renderBody: rb });
    const config = { providers: [{ id: 'p', keys: [{ id: 'k', value: '••••' }] }] };
    const onDelete = vi.fn();
    const c = renderCard({ node: { id: 'x', type: 'plugin:demo:x', x: 0, y: 0, data: { bad: true } }, config, onDelete });
    expect(c.el.querySelector('.qlm-plugin-node-body').textContent).toBe('插件节点渲染失败：nope');
    expect(seen[0]).toBe(config);
    act(() => { c.el.querySelector('.qlm-node-btn-del').click(); });
    expect(onDelete).toHaveBeenCalledWith('x');
    c.unmount();
    expect(render.dispose).toHaveBeenCalledTimes(1);
    globalThis.QLMUINodeCard.inject(globalThis.QLMBootHooks.injectDeps('QLMUINodeCard', {}));
  });
});

describe('level of detail', () => {
  it('at zoom 0.2 a prompt shows its first text line, cut at 40; a relay is never reduced', () => {
    const long = 'x'.repeat(50);
    view = mountCanvas({
      nodes: [node('p', 'prompt', 0, 0, { data: { text: '\n  first line  \nsecond' } }), node('q', 'prompt', 0, 400, { data: { text: long } }), node('r', 'relay', 400, 0)],
      viewport: { x: 0, y: 0, scale: 0.2 },
    });
    expect(view.card('p').querySelector('.qlm-lod-lite.qlm-lod-text.qlm-lod-has-text').textContent).toBe('first line');
    expect(view.card('q').querySelector('.qlm-lod-text').textContent).toBe('x'.repeat(40) + '…');
    expect(view.card('r').querySelector('.qlm-node-body-lod')).toBe(null);
    // below 0.15 every card is painted as a plain box; the DOM cards stay
    // mounted as they were but are not drawn
    const world = view.host.querySelector('.qlm-world');
    const plain = () => world.hasAttribute('data-plain') && view.host.querySelector('.qlm-plain-cards').style.display !== 'none';
    act(() => view.setViewport({ x: 0, y: 0, scale: 0.1 }));
    expect(plain()).toBe(true);
    expect(view.card('p').querySelector('.qlm-lod-lite')).not.toBe(null);
    // back to 0.16 stays plain until the scale passes 0.18
    act(() => view.setViewport({ x: 0, y: 0, scale: 0.16 }));
    expect(plain()).toBe(true);
    act(() => view.setViewport({ x: 0, y: 0, scale: 0.19 }));
    expect(plain()).toBe(false);
    expect(view.card('p').querySelector('.qlm-lod-lite')).not.toBe(null);
  });

  it('reduced image bodies: a ref shows its image, an out node none', () => {
    const host = document.createElement('div');
    const root = globalThis.ReactDOM.createRoot(host);
    act(() => root.render(h('div', null, lodBody(node('r', 'ref', 0, 0, { data: { url: 'https://h/a.png' } }), 'lite'), lodBody(node('o', 'out', 0, 0), 'lite'))));
    const [a, b] = host.firstChild.children;
    expect(a.className).toBe('qlm-node-body qlm-node-body-lod qlm-lod-lite qlm-lod-img');
    expect(a.querySelector('img').getAttribute('src')).toBe('https://h/a.png');
    expect(b.querySelector('img')).toBe(null);
    act(() => root.unmount());
  });
});

describe('the list of cards', () => {
  it('culls off-screen nodes except selected ones; equal props keep the same records', () => {
    const nodes = [node('a', 'prompt', 0, 0), node('far', 'prompt', 5000, 0), node('sel', 'prompt', 9000, 0)];
    const G = globalThis.QLMCanvasGeometry;
    const rects = G.cullRectsOf({ w: 1000, h: 800 }, { x: 0, y: 0, scale: 1 });
    const els = buildNodeEls({ nodes, edges: [], sel: ['sel'], cull: { rects } });
    expect(els.map((e) => e.key)).toEqual(['a', 'sel']);
    expect(els[0].props.busy).toBe(els[1].props.busy);
    const all = buildNodeEls({ nodes, edges: [], sel: [], cull: { rects, pan: true } });
    expect(all).toHaveLength(3);
  });

  it('a press on an input of the body only selects; elsewhere the body press starts the gesture', () => {
    const onSelect = vi.fn();
    const onBodyDown = vi.fn();
    const rb = () => h('div', { className: 'qlm-node-body' }, h('input', { className: 'inp' }), h('span', { className: 'txt' }, 't'));
    globalThis.QLMUINodeCard.inject({ ...globalThis.QLMBootHooks.injectDeps('QLMUINodeCard', {}), renderBody: rb });
    const c = renderCard({ node: node('n', 'prompt', 0, 0), onSelect, onBodyDown });
    act(() => { c.el.querySelector('.inp').dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0 })); });
    expect(onSelect).toHaveBeenCalledWith('n', expect.anything());
    expect(onBodyDown).not.toHaveBeenCalled();
    act(() => { c.el.querySelector('.txt').dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0 })); });
    expect(onBodyDown).toHaveBeenCalledTimes(1);
    c.unmount();
    globalThis.QLMUINodeCard.inject(globalThis.QLMBootHooks.injectDeps('QLMUINodeCard', {}));
  });
});
