// Node bodies drawn into a plain element with fake card properties. Text
// editing itself (typing, caret, paste) is checked in the browser tests.
import { describe, test, expect, vi, beforeAll, afterEach } from 'vitest';
import { act } from 'react';
import '../runtime/runtime-errors.js';
import '../nodes/text-flow.js';
import '../generation/task-graph.js';
import '../generation/services.js';
import '../generation/layer-runs.js';
import './node-body-logic.js';
import './text-field.jsx';
import './prompt-markdown.js';
import './node-bodies.jsx';
import { fileNameFor } from '../images/image-format.js';

const B = globalThis.QLMNodeBodies;
let root = null;
let host = null;

beforeAll(() => { B.inject({}); });
afterEach(() => {
  if (root) act(() => root.unmount());
  root = null;
  if (host) host.remove();
  host = null;
  vi.useRealTimers();
});

// Draws a body; answers the element and a re-render function.
function draw(type, node, props = {}, ctx = {}) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = ReactDOM.createRoot(host);
  const make = (n, p, c) => B[type](n, p, c);
  act(() => root.render(make(node, props, ctx)));
  return { el: host, again: (n = node, p = props, c = ctx) => act(() => root.render(make(n, p, c))) };
}

const prompt = (id, text, y = 0, extra = {}) => ({ id, type: 'prompt', x: 0, y, data: { text, ...extra } });
const genNode = (data = {}) => ({ id: 'g', type: 'gen', x: 400, y: 0, w: 480, data: { provider: 'p', model: 'm', variants: 1, taskVariants: {}, ...data } });
const edge = (from, to, extra = {}) => ({ id: from + '>' + to, from, to, ...extra });
// What a card's select shows: the label over it until it is reached, then
// its chosen option.
const shownBy = (sel) => {
  const label = sel.parentElement.querySelector('.qlm-card-select-label');
  return label ? label.textContent : sel.selectedOptions[0].textContent;
};
const shownCounts = (el) => Array.from(el.querySelectorAll('.qlm-task .qlm-task-count')).map(shownBy);
// a select is reached (focused) before a choice, as a user reaches it
const change = (el, value) => {
  if (el.tagName === 'SELECT') act(() => { el.focus(); });
  act(() => {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set;
    setter.call(el, value);
    el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
  });
};
const click = (el) => act(() => { el.dispatchEvent(new MouseEvent('click', { bubbles: true })); });

test('a body drawn before the dependencies are handed over says so', async () => {
  delete globalThis.QLMNodeBodies;
  const fresh = await import('./node-bodies.jsx?fresh=1');
  globalThis.QLMNodeBodies = B;
  expect(() => fresh.QLMNodeBodies.prompt(prompt('a', 'x'), {}, {})).toThrow('[qlm][QLMNodeBodies] 依赖未注入');
}, 60000); // a second copy of the module is compiled here, slow on a loaded machine

describe('gen body', () => {
  const board = (data) => {
    const nodes = [prompt('a', 'A', 0), prompt('b', 'B', 100), genNode(data)];
    return { nodes, edges: [edge('a', 'g'), edge('b', 'g')] };
  };

  test('without inputs it asks for a prompt', () => {
    const { el } = draw('gen', genNode(), { nodes: [genNode()], edges: [] });
    expect(el.textContent).toContain('请连接 提示词节点（或 文本节点，可连多个，每个生成一个任务）');
    expect(el.querySelector('.qlm-task')).toBeNull();
  });

  test('one row per prompt; switching a task off and the bulk count write the node', () => {
    const { nodes, edges } = board({});
    const onUpdate = vi.fn();
    const { el, again } = draw('gen', nodes[2], { nodes, edges }, { onUpdate });
    const rows = el.querySelectorAll('.qlm-task');
    expect(Array.from(rows).map((r) => r.getAttribute('data-prompt-id'))).toEqual(['a', 'b']);
    expect(el.textContent).toContain('批量管理 · 已开启 2/2');
    click(rows[1].querySelector('.qlm-task-check'));
    expect(onUpdate).toHaveBeenLastCalledWith('g', { taskActive: { b: false } });
    const off = { ...nodes[2], data: { ...nodes[2].data, taskActive: { b: false } } };
    again(off, { nodes: [nodes[0], nodes[1], off], edges });
    expect(el.querySelector('[data-prompt-id="b"]').classList.contains('qlm-task-inactive')).toBe(true);
    expect(el.textContent).toContain('批量管理 · 已开启 1/2');
    change(el.querySelector('.qlm-task-bulk-count'), '3');
    expect(onUpdate).toHaveBeenLastCalledWith('g', { bulkTaskVariants: 3, taskVariants: { a: 3, b: 3 } });
    const three = { ...off, data: { ...off.data, bulkTaskVariants: 3, taskVariants: { a: 3, b: 3 } } };
    again(three, { nodes: [nodes[0], nodes[1], three], edges });
    expect(shownCounts(el)).toEqual(['3 张', '3 张']);
  });

  test('a task without its own count shows the node count the run sends', () => {
    const { nodes, edges } = board({ variants: 4 });
    const { el } = draw('gen', nodes[2], { nodes, edges });
    expect(shownCounts(el)).toEqual(['4 张', '4 张']);
    expect(shownBy(el.querySelector('.qlm-task-bulk-count'))).toBe('4 张');
  });

  describe('task states', () => {
    const T0 = Date.UTC(2024, 0, 1);
    const state = (perTask, busyKey, extra = {}) => {
      const { nodes, edges } = board(extra);
      return draw('gen', nodes.find((n) => n.id === 'g') && { ...nodes[2], data: { ...nodes[2].data, ...extra } },
        { nodes, edges, config: { providers: [{ id: 'p', models: [{ name: 'm', visible: extra.hidden ? false : true }] }] } },
        { busy: { [busyKey]: true }, progress: { [busyKey]: { done: 0, total: 2, perTask } } });
    };
    test.each([
      ['queued', { a: { done: 0, total: 1, state: 'queued' } }, 'g::all', '排队'],
      ['waiting', { a: { done: 0, total: 1, state: 'running', t0: T0 - 60000 } }, 'g::all', '等待'],
      ['stalled', { a: { done: 0, total: 1, state: 'running', t0: T0 - 300000 } }, 'g::all', '结束'],
      ['just below the delay', { a: { done: 0, total: 1, state: 'running', t0: T0 - 299000 } }, 'g::all', '等待'],
    ])('%s', (_, perTask, key, label) => {
      vi.useFakeTimers({ now: T0 });
      const { el } = state(perTask, key);
      const btn = el.querySelector('[data-prompt-id="a"] .qlm-task-row button');
      expect(btn.textContent).toBe(label);
    });

    test('a waiting task asks before it is ended; only that task is ended', async () => {
      vi.useFakeTimers({ now: T0 });
      const onCancel = vi.fn();
      const { nodes, edges } = board({});
      const ask = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
      const { el } = draw('gen', nodes[2], { nodes, edges, onCancel },
        { busy: { 'g::all': true }, progress: { 'g::all': { perTask: { a: { done: 0, total: 1, t0: T0 - 61000 }, b: { done: 0, total: 1 } } } } });
      const wait = el.querySelector('[data-prompt-id="a"] .qlm-task-wait');
      await act(async () => { wait.click(); });
      expect(ask.mock.calls[0][0]).toBe('该任务仍在等待服务商返回（已 1分1s 无新进展）。\n\n确定要提前结束这个任务吗？只会停止本任务的等待，不影响同批其他任务；服务商侧可能已生成，是否重试由你决定。');
      expect(onCancel).not.toHaveBeenCalled();
      await act(async () => { wait.click(); });
      expect(onCancel).toHaveBeenCalledWith('g', 'a');
      expect(el.querySelector('[data-prompt-id="b"] .qlm-task-wait').textContent).toBe('排队');
    });

    test('the stalled label turns up by itself as time passes', () => {
      vi.useFakeTimers({ now: T0 });
      const { el } = state({ a: { done: 0, total: 1, t0: T0 } }, 'g::a');
      expect(el.querySelector('[data-prompt-id="a"] .qlm-task-row button').textContent).toBe('等待');
      act(() => { vi.advanceTimersByTime(300000); });
      expect(el.querySelector('[data-prompt-id="a"] .qlm-task-row button').textContent).toBe('结束');
      expect(el.querySelector('[data-prompt-id="a"] .qlm-task-timer-run').textContent).toBe('0/1 · 5分');
    });

    test('a hidden model disables single runs; a node run disables them too', () => {
      const { nodes, edges } = board({});
      const cfg = (visible) => ({ providers: [{ id: 'p', models: [{ name: 'm', visible }] }] });
      const { el, again } = draw('gen', nodes[2], { nodes, edges, config: cfg(false) });
      expect(el.querySelector('.qlm-task-run').disabled).toBe(true);
      again(nodes[2], { nodes, edges, config: cfg(true) });
      expect(el.querySelector('.qlm-task-run').disabled).toBe(false);
      again(nodes[2], { nodes, edges, config: cfg(true) }, { busy: { 'g::all': true }, progress: {} });
      expect(el.querySelector('.qlm-task-run').disabled).toBe(true);
      expect(el.querySelector('.qlm-task-run').title).toBe('本节点正在批量生成中，请等待或结束后再单独生成');
    });

    test('a failed item offers a retry and its error list', () => {
      const result = [{ promptId: 'a', vi: 0, at: 1, items: [{ ok: false, error: 'HTTP 401 Unauthorized' }] }];
      const { nodes, edges } = board({ result });
      const onRun = vi.fn();
      const onUpdate = vi.fn();
      const { el, again } = draw('gen', nodes[2], { nodes, edges, onRun }, { onUpdate });
      const row = el.querySelector('[data-prompt-id="a"]');
      expect(row.querySelector('.qlm-task-retry').textContent).toBe('重试');
      expect(row.querySelector('.qlm-task-err-toggle').textContent).toBe('⚠ 查看错误（1）');
      click(row.querySelector('.qlm-task-retry'));
      expect(onRun).toHaveBeenCalledWith('g', 'a');
      click(row.querySelector('.qlm-task-err-toggle'));
      expect(onUpdate).toHaveBeenLastCalledWith('g', { failOpen: { a: true } });
      const open = { ...nodes[2], data: { ...nodes[2].data, failOpen: { a: true } } };
      again(open, { nodes: [nodes[0], nodes[1], open], edges, onRun });
      const line = el.querySelector('.qlm-task-errline');
      expect(line.className).toContain('qlm-err-auth');
      expect(line.textContent).toBe('[密钥] HTTP 401 Unauthorized');
      expect(el.querySelector('[data-prompt-id="b"] .qlm-task-retry')).toBeNull();
    });

    test('a finished task shows its count and wall time', () => {
      const { nodes, edges } = board({ taskStats: { a: { ms: 65000, images: 2, at: 1 } }, taskVariants: { a: 2 } });
      const { el } = draw('gen', nodes[2], { nodes, edges });
      expect(el.querySelector('[data-prompt-id="a"] .qlm-task-timer-done').textContent).toBe('2 张 · 1分5s');
    });
  });
});

// The page's generation parameter strip is a memo component (an object, not
// a function): the gen and layer cards draw it all the same, with their own
// fields and update.
test('the gen and layer cards draw the generation parameter strip of the page', () => {
  const seen = [];
  const Strip = React.memo((p) => {
    seen.push({ nodeId: p.nodeId, fields: p.fields || null });
    return <button type="button" className="qlm-gp-model-btn" onClick={() => p.onUpdate({ model: 'picked' })}>model</button>;
  });
  const prev = globalThis.QLMUIGenConfigPanel;
  globalThis.QLMUIGenConfigPanel = { GenParams: Strip };
  try {
    const onUpdate = vi.fn();
    const gen = draw('gen', genNode(), { nodes: [genNode()], edges: [] }, { onUpdate });
    click(gen.el.querySelector('.qlm-gp-model-btn'));
    expect(onUpdate).toHaveBeenLastCalledWith('g', { model: 'picked' });
    act(() => root.unmount());
    host.remove();
    const L = { id: 'L', type: 'layer', x: 0, y: 0, data: { layers: [] } };
    const layer = draw('layer', L, { nodes: [L], edges: [] });
    expect(layer.el.querySelector('.qlm-gp-model-btn')).not.toBeNull();
    expect(seen.map((x) => x.nodeId)).toEqual(expect.arrayContaining(['g', 'L']));
    expect(seen.find((x) => x.nodeId === 'L').fields).toEqual(['provider', 'keyGroup', 'model']);
  } finally {
    globalThis.QLMUIGenConfigPanel = prev;
  }
});

// The engine keeps the state of every form control that allows it for the
// session history, a second after any control changed (a card mounted sets
// its controls' values), walking every such control of the page: with a
// large board's cards mounted that task landed in the middle of pans. Card
// controls opt out with autocomplete off.
describe('form controls of bodies', () => {
  const src = prompt('s', 'red', 0);
  const rows = [{ id: 'L1', name: 'a', bbox: null }];
  test.each([
    ['prompt', prompt('p', 'a cat'), []],
    ['textout', { id: 't', type: 'textout', x: 0, y: 0, data: { text: 'x' } }, []],
    ['llm', { id: 'l', type: 'llm', x: 0, y: 0, data: { instruction: '' } }, [edge('s', 'l')]],
    ['batch', { id: 'b', type: 'batch', x: 0, y: 0, data: { extra: 'y' } }, [edge('s', 'b')]],
    ['combine', { id: 'c', type: 'combine', x: 0, y: 0, data: {} }, [edge('s', 'c')]],
    ['ref', { id: 'r', type: 'ref', x: 0, y: 0, data: {} }, []],
    ['gen', genNode(), [edge('s', 'g')]],
    ['layer', { id: 'L', type: 'layer', x: 0, y: 0, w: 520, data: { layers: rows } }, []],
  ])('%s: every control has autocomplete off', (type, n, edges) => {
    const config = { llm: { providers: [{ id: 'c1', name: 'A', baseUrl: 'https://x', models: [{ name: 'm1' }] }], defaultProviderId: 'c1' } };
    const { el } = draw(type, n, { nodes: [src, n], edges, config });
    const controls = Array.from(el.querySelectorAll('input, select, textarea'));
    expect(controls.length).toBeGreaterThan(0);
    expect(controls.map((c) => c.tagName.toLowerCase() + ' ' + c.getAttribute('autocomplete'))).toEqual(controls.map((c) => c.tagName.toLowerCase() + ' off'));
  });
});

describe('output body', () => {
  const gen = (id, y, result) => ({ id, type: 'gen', x: 0, y, data: { result } });
  const entry = (promptId, title, url, at = 1, vi = 0) => ({ promptId, vi, at, taskTitle: title, label: title || '任务', items: [{ ok: true, url, width: 16, height: 16 }] });

  test('groups of the upper producer first, repeated names numbered, vanished tasks counted, run count', () => {
    const up = gen('g1', 0, [entry('p1', 'N', 'u1'), entry('p2', 'N', 'u2', 2), entry('gone1', '', 'x1', 3), entry('gone2', '', 'x2', 4)]);
    const low = gen('g2', 500, [entry('q', 'N', 'u3')]);
    const prompts = [prompt('p1', 'one', 0), prompt('p2', 'two', 10), prompt('q', 'three', 20)];
    const out = { id: 'o', type: 'out', x: 900, y: 0, w: 420, data: {} };
    const nodes = [...prompts, low, up, out];
    const edges = [edge('p1', 'g1'), edge('p2', 'g1'), edge('q', 'g2'), edge('g2', 'o'), edge('g1', 'o')];
    const { el } = draw('out', out, { nodes, edges, taskCountOf: () => 2 });
    const titles = Array.from(el.querySelectorAll('.qlm-out-group-title')).map((t) => t.textContent);
    expect(titles).toEqual(['▸ 组 1/5 · N', '▸ 组 2/5 · N ②', '▸ 组 3/5 · 任务', '▸ 组 4/5 · 任务 ②', '▸ 组 5/5 · N ③']);
    expect(el.querySelector('.qlm-out-stale').textContent).toBe('另有 2 张来自已变更的任务（排在最后）');
    expect(el.querySelector('.qlm-out-run').textContent).toBe('批量出图（4 张）');
    expect(el.querySelectorAll('.qlm-out-cell img')).toHaveLength(5);
    expect(globalThis.QLMNodeBodies.outThumbUrlsOf(out, nodes, edges)).toEqual(['u1', 'u2', 'x1', 'x2', 'u3']);
  });

  test('a cell with nothing in memory for its address shows the gallery\'s stored display copy, without waiting for a load error', async () => {
    const copy = 'data:image/jpeg;base64,' + 'D'.repeat(40);
    const displayCopyOf = vi.fn(async () => copy);
    const before = globalThis.QLMGallery;
    globalThis.QLMGallery = { instance: () => ({ outThumbCache: new Map(), displayCopyOf }) };
    try {
      const g1 = gen('g1', 0, [entry('p1', 'N', 'http://127.0.0.1:30092/img/b.png')]);
      const out = { id: 'o', type: 'out', x: 900, y: 0, w: 420, data: {} };
      const { el } = draw('out', out, { nodes: [prompt('p1', 'one'), g1, out], edges: [edge('p1', 'g1'), edge('g1', 'o')] });
      await vi.waitFor(() => expect(el.querySelector('.qlm-out-cell img').getAttribute('src')).toBe(copy));
      expect(displayCopyOf).toHaveBeenCalledWith('http://127.0.0.1:30092/img/b.png');
    } finally { globalThis.QLMGallery = before; }
  });

  test('a cell whose address does not load shows the gallery\'s stored display copy of it', async () => {
    const copy = 'data:image/jpeg;base64,' + 'C'.repeat(40);
    let stored = false; // the archive has not stored the copy when the cell first asks
    const displayCopyOf = vi.fn(async (url) => (stored && url === 'http://127.0.0.1:30092/img/a.png' ? copy : ''));
    const before = globalThis.QLMGallery;
    globalThis.QLMGallery = { instance: () => ({ outThumbCache: new Map(), displayCopyOf }) };
    try {
      const g1 = gen('g1', 0, [entry('p1', 'N', 'http://127.0.0.1:30092/img/a.png')]);
      const out = { id: 'o', type: 'out', x: 900, y: 0, w: 420, data: {} };
      const { el, again: redraw } = draw('out', out, { nodes: [prompt('p1', 'one'), g1, out], edges: [edge('p1', 'g1'), edge('g1', 'o')] });
      const rerender = (props) => redraw(out, props);
      const img = el.querySelector('.qlm-out-cell img');
      expect(img.getAttribute('src')).toBe('http://127.0.0.1:30092/img/a.png');
      // a hold-up of the lookup while a commit hands over a new item object
      // of the same result does not drop the copy
      await act(async () => { await Promise.resolve(); });
      expect(img.getAttribute('src')).toBe('http://127.0.0.1:30092/img/a.png');
      stored = true;
      let answer;
      displayCopyOf.mockImplementationOnce(() => new Promise((r) => { answer = r; }));
      await act(async () => { img.dispatchEvent(new Event('error')); });
      const again = gen('g1', 0, [entry('p1', 'N', 'http://127.0.0.1:30092/img/a.png')]);
      rerender({ nodes: [prompt('p1', 'one'), again, out], edges: [edge('p1', 'g1'), edge('g1', 'o')] });
      await act(async () => { answer(copy); });
      await vi.waitFor(() => expect(el.querySelector('.qlm-out-cell img').getAttribute('src')).toBe(copy));
      expect(displayCopyOf).toHaveBeenCalledWith('http://127.0.0.1:30092/img/a.png');
    } finally { globalThis.QLMGallery = before; }
  });

  test('progress of running sources with an estimate; switched-off producers give nothing', () => {
    const g1 = gen('g1', 0, []);
    const off = { ...gen('g2', 10, [entry('t', 'T', 'z')]), data: { enabled: false, result: [entry('t', 'T', 'z')] } };
    const out = { id: 'o', type: 'out', x: 900, y: 0, data: {} };
    const nodes = [g1, off, out];
    const edges = [edge('g1', 'o'), edge('g2', 'o')];
    const { el } = draw('out', out, {
      nodes, edges, taskCountOf: () => 10, generationConcurrency: 4,
      sourceBusy: { 'g1::all': true }, sourceProgress: { 'g1::all': { done: 3, total: 10, groups: 1, waitMs: 0, avgMs: 20000 } },
    });
    const bar = el.querySelector('.qlm-out-generation-status');
    expect([bar.querySelector('.qlm-out-prog-count').textContent, bar.querySelector('.qlm-out-prog-time').textContent]).toEqual(['3/10', '生成中 · 预计还需约 35s']);
    expect(el.querySelectorAll('.qlm-out-group-card')).toHaveLength(0);
    // an engine without container queries (the desktop's, and jsdom) marks
    // the widths the style sheet queries from the bar's own measure
    const seen = [];
    const before = globalThis.ResizeObserver;
    globalThis.ResizeObserver = class { constructor(cb) { this.cb = cb; seen.push(this); } observe(t) { this.t = t; } disconnect() {} };
    try {
      const again = draw('out', out, {
        nodes, edges, taskCountOf: () => 10, sourceBusy: { 'g1::all': true }, sourceProgress: { 'g1::all': { done: 3, total: 10, groups: 1 } },
      }).el.querySelector('.qlm-out-prog');
      const marks = [300, 240, 121, 120, 0].map((width) => {
        act(() => seen[seen.length - 1].cb([{ contentRect: { width } }]));
        return again.getAttribute('data-qlm-cq');
      });
      expect(seen[seen.length - 1].t).toBe(again);
      expect(marks).toEqual(['', 'le240', 'le240', 'le240 le120', '']);
    } finally { globalThis.ResizeObserver = before; }
    const none = draw('out', out, { nodes: [off, out], edges: [edge('g2', 'o')], taskCountOf: () => 1 });
    expect(none.el.querySelector('.qlm-out-run').disabled).toBe(true);
    expect(none.el.querySelector('.qlm-out-run').textContent).toBe('批量出图');
  });
});

describe('reference body', () => {
  const ref = (data) => ({ id: 'r', type: 'ref', x: 0, y: 0, data: { url: '', data: null, name: '', localName: null, ...data } });
  const enter = (input, value) => {
    change(input, value);
    act(() => { input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); });
  };

  test.each([
    ['ftp://x', null, '图片链接必须以 http:// 或 https:// 开头'],
    ['  ', null, null],
    ['https://h/a/cat.png?x=1', { url: 'https://h/a/cat.png?x=1', data: null, localName: null, name: 'cat.png' }, null],
    ['HTTP://h/', { url: 'HTTP://h/', data: null, localName: null, name: '远程图片' }, null],
  ])('link %j', (text, patch, message) => {
    const onUpdate = vi.fn();
    const onNotice = vi.fn();
    const { el } = draw('ref', ref(), { onNotice }, { onUpdate });
    enter(el.querySelector('.qlm-ref-url-input'), text);
    if (patch) expect(onUpdate).toHaveBeenCalledWith('r', patch); else expect(onUpdate).not.toHaveBeenCalled();
    if (message) expect(onNotice).toHaveBeenCalledWith(message, undefined); else expect(onNotice).not.toHaveBeenCalled();
  });

  test('an image that fails twice shows the broken overlay; loading writes nothing', () => {
    const onUpdate = vi.fn();
    const { el } = draw('ref', ref({ url: 'https://h/a.png' }), {}, { onUpdate });
    const img = () => el.querySelector('.qlm-ref-show img');
    act(() => { img().dispatchEvent(new Event('load')); });
    expect(onUpdate).not.toHaveBeenCalled();
    act(() => { img().dispatchEvent(new Event('error')); });
    expect(el.querySelector('.qlm-ref-show').classList.contains('is-broken')).toBe(false);
    act(() => { img().dispatchEvent(new Event('error')); });
    expect(el.querySelector('.qlm-ref-show').classList.contains('is-broken')).toBe(true);
    expect(el.querySelector('.qlm-ref-broken').textContent).toBe('图片源已失效双击重新导入');
    expect(el.querySelector('.qlm-ref-urltag').textContent).toBe('URL 图片');
  });

  test('a reference still being read shows its thumbnail when one is there, else nothing', () => {
    const blob = { __blob: 'imgblob_a_1' };
    let thumb = '';
    B.inject({ wResolveImg: (v) => (v && v.__blob ? '' : v), wImgSrcForNode: (v) => (v && v.__blob ? thumb : '') });
    try {
      const a = draw('ref', ref({ data: blob }));
      expect(a.el.querySelector('.qlm-ref-show img')).toBeNull();
      expect(a.el.querySelector('.qlm-ref-show').classList.contains('is-broken')).toBe(false);
      thumb = 'blob:thumb/a';
      const b = draw('ref', ref({ data: blob }));
      expect(b.el.querySelector('.qlm-ref-show img').getAttribute('src')).toBe('blob:thumb/a');
    } finally { B.inject({}); }
  });

  // The page's image admission is found at call time: what it keeps is stored,
  // what it refuses shows its reason and leaves the node as it was.
  test.each([
    ['kept (callback)', (url, opts, cb) => { cb({ ok: true, data: 'data:image/jpeg;base64,c21hbGw=' }); }, 'data:image/jpeg;base64,c21hbGw=', null],
    ['kept (promise)', async () => ({ ok: true, data: { __blob: 'imgblob_1' } }), { __blob: 'imgblob_1' }, null],
    ['refused', (url, opts) => { opts.onError('图片太大，未导入'); }, null, '图片太大，未导入'],
    ['failed without a reason', async () => { throw new Error(''); }, null, '上传图片处理失败，未修改原参考图'],
  ])('a picked file goes through the image admission: %s', async (_, wImportImage, stored, message) => {
    globalThis.QLMImageAdmission = { wImportImage: vi.fn(wImportImage) };
    try {
      const onUpdate = vi.fn();
      const onNotice = vi.fn();
      const { el } = draw('ref', ref({ url: 'https://h/old.png', name: 'old.png' }), { onNotice }, { onUpdate });
      const input = el.querySelector('.qlm-ref-file');
      const file = new File([new Uint8Array([137, 80, 78, 71])], 'new.png', { type: 'image/png' });
      Object.defineProperty(input, 'files', { value: [file], configurable: true });
      await act(async () => { input.dispatchEvent(new Event('change', { bubbles: true })); });
      await vi.waitFor(() => expect(onUpdate.mock.calls.length + onNotice.mock.calls.length).toBeGreaterThan(0));
      expect(globalThis.QLMImageAdmission.wImportImage.mock.calls[0][0]).toBe('data:image/png;base64,iVBORw==');
      if (stored) {
        expect(onUpdate).toHaveBeenCalledWith('r', { data: stored, name: 'new.png', localName: null, url: '' });
        expect(onNotice).not.toHaveBeenCalled();
      } else {
        expect(onUpdate).not.toHaveBeenCalled();
        expect(onNotice).toHaveBeenCalledWith(message, undefined);
      }
    } finally {
      delete globalThis.QLMImageAdmission;
    }
  });

  test('an empty node offers the picker', () => {
    const { el } = draw('ref', ref(), {});
    expect(el.querySelector('.qlm-ref-emptybox').textContent).toBe('点击上传参考图');
    expect(el.querySelector('.qlm-ref-upload')).toBeNull();
  });
});

describe('text bodies', () => {
  test('inherited text is tagged; an own text is pinned and following again empties it', () => {
    const up = prompt('u', 'from upstream', 0, { title: '上游' });
    const p = prompt('p', '', 100);
    const edges = [edge('u', 'p')];
    const onUpdate = vi.fn();
    const { el, again } = draw('prompt', p, { nodes: [up, p], edges }, { onUpdate });
    expect(el.querySelector('.qlm-inherit-tag').textContent).toBe('继承');
    expect(el.querySelector('.qlm-inherit-src').textContent).toBe('来自 上游');
    expect(el.querySelector('textarea').value).toBe('from upstream');
    expect(el.querySelector('textarea').classList.contains('is-inherited')).toBe(true);
    expect(el.querySelector('textarea').readOnly).toBe(true);
    const pinned = { ...p, data: { text: 'from upstreamx' } };
    again(pinned, { nodes: [up, pinned], edges });
    expect(el.querySelector('.qlm-inherit-tag').textContent).toBe('已固定');
    expect(el.querySelector('.qlm-inherit-bar').classList.contains('is-taken')).toBe(true);
    click(el.querySelector('.qlm-inherit-follow'));
    expect(onUpdate).toHaveBeenCalledWith('p', { text: '' });
  });

  test('the local field commits once, 350 ms after the last key, and at once when left', () => {
    vi.useFakeTimers();
    const p = prompt('p', 'a', 0);
    const onUpdate = vi.fn();
    const { el } = draw('prompt', p, { nodes: [p], edges: [], editingBody: true }, { onUpdate });
    const ta = el.querySelector('textarea');
    change(ta, 'ab');
    act(() => { vi.advanceTimersByTime(300); });
    change(ta, 'abc');
    act(() => { vi.advanceTimersByTime(349); });
    expect(onUpdate).not.toHaveBeenCalled();
    act(() => { vi.advanceTimersByTime(1); });
    expect(onUpdate.mock.calls).toEqual([['p', { text: 'abc' }]]);
    change(ta, 'abcd');
    act(() => { ta.dispatchEvent(new FocusEvent('focusout', { bubbles: true })); });
    expect(onUpdate.mock.calls.at(-1)).toEqual(['p', { text: 'abcd' }]);
    act(() => { vi.advanceTimersByTime(1000); });
    expect(onUpdate).toHaveBeenCalledTimes(2);
  });

  // A card's select holds no option that can be chosen until the pointer or
  // the focus reaches it (the engine's form filling runs for every select
  // whose option gets selected): a label shows the chosen one, disabled
  // hidden options keep the width; then its whole list, same value.
  describe('card selects', () => {
    const opts = (sel) => Array.from(sel.options).map((o) => o.textContent + (o.hidden ? ' (hidden)' : '') + (o.disabled ? ' (off)' : ''));
    const COUNTS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => n + ' 张');
    const SEPS = ['换行', '空格', '逗号', '顿号', '连字符'];
    const sizers = (list) => list.map((t) => t + ' (hidden) (off)');
    const reach = {
      'the focus': (sel) => sel.focus(),
      'the pointer coming over it': (sel) => sel.dispatchEvent(new MouseEvent('pointerover', { bubbles: true })),
      'a press': (sel) => sel.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true })),
    };
    const onUpdate = vi.fn();
    const gen = (n) => {
      const nodes = [prompt('a', 'A', 0), prompt('b', 'B', 100), genNode({ variants: n })];
      return draw('gen', nodes[2], { nodes, edges: [edge('a', 'g'), edge('b', 'g')] }, { onUpdate }).el;
    };
    const combine = (sep) => {
      const c = { id: 'c', type: 'combine', x: 300, y: 0, data: { sep, extra: '', combined: '' } };
      return draw('combine', c, { nodes: [prompt('s', 'text'), c], edges: [edge('s', 'c')] }, { onUpdate }).el;
    };
    const batch = (extraPos) => {
      const b = { id: 'b', type: 'batch', x: 300, y: 0, data: { extra: 'car', extraPos } };
      return draw('batch', b, { nodes: [prompt('s', 'red'), b], edges: [edge('s', 'b')] }, { onUpdate }).el;
    };
    const polish = (model) => {
      const l = { id: 'l', type: 'llm', x: 300, y: 0, data: { instruction: '', model } };
      const config = { llm: { providers: [{ id: 'c1', name: 'A', baseUrl: 'https://x', models: [{ name: 'm1' }, { name: 'm2', default: true }] }], defaultProviderId: 'c1' } };
      return draw('llm', l, { nodes: [prompt('p', 'x'), l], edges: [edge('p', 'l')], config }, { onUpdate }).el;
    };
    // name, card, select, how many, how it is reached, its options before,
    // the label, its value after, its whole list, a value to pick, the node
    // and what it is given for it (a gen card's first is the count for all)
    test.each([
      ['count 1', () => gen(1), '.qlm-task-count', 3, 'the focus', sizers(['10 张']), '1 张', '1', COUNTS,
        '4', ['g', { bulkTaskVariants: 4, taskVariants: { a: 4, b: 4 } }]],
      ['count 9', () => gen(9), '.qlm-task-count', 3, 'the pointer coming over it', sizers(['10 张']), '9 张', '9', COUNTS,
        '10', ['g', { bulkTaskVariants: 10, taskVariants: { a: 10, b: 10 } }]],
      ['count 10, the widest itself', () => gen(10), '.qlm-task-count', 3, 'a press', sizers(['10 张']), '10 张', '10', COUNTS,
        '1', ['g', { bulkTaskVariants: 1, taskVariants: { a: 1, b: 1 } }]],
      ['separator 逗号', () => combine(', '), '.qlm-sep-select', 1, 'the focus', sizers(['连字符']), '逗号', ', ', SEPS,
        '、', ['c', { sep: '、' }]],
      ['separator 连字符', () => combine(' - '), '.qlm-sep-select', 1, 'a press', sizers(['连字符']), '连字符', ' - ', SEPS,
        '\n', ['c', { sep: '\n' }]],
      ['a separator out of the list keeps it in the list', () => combine(';'), '.qlm-sep-select', 1, 'the focus',
        sizers(['";"', ...SEPS]), '";"', ';', ['";"', ...SEPS], ' ', ['c', { sep: ' ' }]],
      ['the link\'s text before its sources', () => batch('before'), '.qlm-batch-pos', 1, 'the pointer coming over it',
        sizers(['添加到来源后', '添加到来源前']), '添加到来源前', 'before', ['添加到来源后', '添加到来源前'], 'after', ['b', { extraPos: 'after' }]],
      ['the polish model by default', () => polish(''), '.qlm-llm-model', 1, 'a press',
        sizers(['m1', 'm2（默认）']), 'm2（默认）', 'm2', ['m1', 'm2（默认）'], 'm1', ['l', { model: 'm1' }]],
      ['a polish model no longer offered stays in the list', () => polish('old'), '.qlm-llm-model', 1, 'the focus',
        sizers(['m1', 'm2（默认）', 'old']), 'old', 'old', ['m1', 'm2（默认）', 'old'], 'm2', ['l', { model: 'm2' }]],
    ])('%s', (_, make, css, count, how, before, label, value, all, pick, update) => {
      onUpdate.mockClear();
      const sels = Array.from(make().querySelectorAll(css));
      expect(sels).toHaveLength(count);
      for (const sel of sels) {
        expect(opts(sel)).toEqual(before);
        // nothing selected: the engine has no option to report
        expect([sel.selectedIndex, shownBy(sel)]).toEqual([-1, label]);
      }
      act(() => reach[how](sels[0]));
      expect(opts(sels[0])).toEqual(all);
      expect([sels[0].value, sels[0].selectedOptions[0].textContent, shownBy(sels[0])]).toEqual([value, label, label]);
      expect(sels[0].parentElement.querySelector('.qlm-card-select-label')).toBeNull();
      // the others wait for their own turn
      for (const sel of sels.slice(1)) expect([opts(sel), shownBy(sel)]).toEqual([before, label]);
      change(sels[0], pick);
      expect(onUpdate).toHaveBeenLastCalledWith(...update);
      // reached for good: a later render keeps the whole list
      expect(opts(sels[0])).toEqual(all);
    });
  });

  test('a combine node whose only source is off asks for sources', () => {
    const src = prompt('s', 'text', 0, { enabled: false });
    const c = { id: 'c', type: 'combine', x: 300, y: 0, data: { sep: ', ', extra: '', combined: '' } };
    const { el } = draw('combine', c, { nodes: [src, c], edges: [edge('s', 'c')] });
    expect(el.textContent).toContain('请连接有文本的节点或参考图片作为来源');
  });

  test('plugin node: unregistered variant, registered one with a run', async () => {
    const node = { id: 'x', type: 'plugin', x: 0, y: 0, data: { variant: 'v1', text: 't' } };
    const un = draw('plugin', node, {});
    expect(un.el.textContent).toContain('插件节点（变体未注册）');
    expect(un.el.querySelector('.qlm-plugin-run')).toBeNull();
    act(() => root.unmount()); root = null;
    const run = vi.fn(async () => { throw new Error('boom'); });
    B.inject({ wPluginNodeVariants: [{ id: 'v1', title: '卡片', run }] });
    const onNotice = vi.fn();
    const reg = draw('plugin', node, { onNotice });
    expect(reg.el.textContent).toContain('卡片');
    await act(async () => { reg.el.querySelector('.qlm-plugin-run').click(); });
    expect(run).toHaveBeenCalledWith({ id: 'x', data: node.data, text: 't' });
    expect(onNotice).toHaveBeenCalledWith('插件运行失败：boom', undefined);
    B.inject({});
  });

  test('text body fed by a link shows the source text it is pushed, none over a wire that closes a loop', () => {
    const s = prompt('s', 'red', 0);
    const b = { id: 'b', type: 'batch', x: 300, y: 0, data: { extra: 'car' } };
    const t = { id: 't', type: 'textout', x: 600, y: 0, data: { text: '' } };
    const placeholder = (edges) => {
      const { el } = draw('textout', t, { nodes: [s, b, t], edges });
      const text = el.querySelector('textarea').getAttribute('placeholder');
      act(() => root.unmount()); root = null;
      return text;
    };
    expect(placeholder([edge('s', 'b'), edge('b', 't')])).toBe('（来源文案）red');
    expect(placeholder([edge('s', 'b'), edge('b', 't'), edge('t', 'b')])).toBe('润色后的文案（可手动编辑）');
  });

  test('polish body: channel hints, busy state and model choice', () => {
    const p = prompt('p', 'a very long prompt text here', 0);
    const l = { id: 'l', type: 'llm', x: 300, y: 0, data: { instruction: '', result: { text: 'abc' } } };
    const t = { id: 't', type: 'textout', x: 600, y: 0, data: { text: '' } };
    const config = { llm: { providers: [{ id: 'c1', name: '渠道A', baseUrl: 'https://x', models: [{ name: 'm1' }, { name: 'm2', default: true }] }], defaultProviderId: 'c1' } };
    const onRunLlm = vi.fn();
    const { el, again } = draw('llm', l, { nodes: [p, l, t], edges: [edge('p', 'l'), edge('l', 't')], config, onRunLlm });
    expect(el.querySelector('.qlm-llm-head').textContent).toBe('来自：a very long prom…下游 1 个渠道：渠道A · m2');
    expect(Array.from(el.querySelectorAll('.qlm-llm-model option')).map((o) => o.textContent)).toEqual(['m1', 'm2（默认）']);
    expect(el.textContent).toContain('✓ 已润色 3 字 → 写入文本节点');
    click(el.querySelector('.qlm-llm-run'));
    expect(onRunLlm).toHaveBeenCalledWith('l');
    again(l, { nodes: [p, l, t], edges: [edge('p', 'l'), edge('l', 't')], config, onRunLlm }, { busy: { 'l::llm': true } });
    expect(el.querySelector('.qlm-llm-run').disabled).toBe(true);
    expect(el.querySelector('.qlm-llm-run').textContent).toBe('⏳ 润色中…');
  });
});

describe('layer body', () => {
  const layer = (data) => ({ id: 'L', type: 'layer', x: 0, y: 0, w: 520, data: { model: 'doubao-seedream-5-0-pro-260628', provider: 'tuzi', sizeParam: '1K', layers: [], result: null, ...data } });
  const rows = [{ id: 'L1', name: 'a', bbox: null }, { id: 'L2', name: 'b', bbox: null }, { id: 'L3', name: 'c', bbox: null }];

  test('estimate, prompt, missing image; the region field keeps a bad value out', () => {
    const onUpdate = vi.fn();
    const { el } = draw('layer', layer({ layers: rows }), { nodes: [layer({ layers: rows })], edges: [] }, { onUpdate });
    expect(el.querySelector('.qlm-layer-estimate').textContent).toBe('预计 4 张 × ¥0.15 ≈ ¥0.60（含 1 张底层合成图；按实际返回张数结算）');
    expect(el.querySelector('.qlm-layer-prompt').textContent).toBe('将图片进行精确图层分离：a，b，c。');
    expect(Array.from(el.querySelectorAll('.qlm-chip-line')).map((c) => c.textContent)).toEqual(['1K · ¥0.15/层', '2K · ¥0.30/层']);
    expect(el.textContent).toContain('请连接「图片」节点：分层需要 1 张图');
    expect(el.querySelector('.qlm-layer-run').disabled).toBe(true);
    const box = el.querySelectorAll('.qlm-layer-box')[0];
    change(box, '10,20x30×40');
    act(() => { box.dispatchEvent(new FocusEvent('focusout', { bubbles: true })); });
    expect(onUpdate).toHaveBeenLastCalledWith('L', { layers: [{ ...rows[0], bbox: [10, 20, 30, 40] }, rows[1], rows[2]] });
    const box2 = el.querySelectorAll('.qlm-layer-box')[1];
    change(box2, '1 2 3');
    act(() => { box2.dispatchEvent(new FocusEvent('focusout', { bubbles: true })); });
    expect(el.textContent).toContain('区域格式应为 x1 y1 x2 y2（4 个数字，原图像素坐标）');
    expect(onUpdate).toHaveBeenCalledTimes(1);
  });

  test('inputs: one image enables the run, two warn, a text node overrides the list', () => {
    const ref = (id, x) => ({ id, type: 'ref', x, y: 0, data: { url: 'https://h/' + id + '.png', data: null, name: '', localName: null } });
    const n = layer({ layers: rows });
    const one = draw('layer', n, { nodes: [ref('r1', 0), n], edges: [edge('r1', 'L')] });
    expect(one.el.querySelector('.qlm-layer-run').disabled).toBe(false);
    expect(one.el.textContent).not.toContain('请连接「图片」节点');
    act(() => root.unmount()); root = null;
    const p = prompt('p', '只要两层', 0);
    const two = draw('layer', n, { nodes: [ref('r1', 0), ref('r2', 100), p, n], edges: [edge('r1', 'L'), edge('r2', 'L'), edge('p', 'L')] },
      { busy: { 'L::layer': true } });
    expect(two.el.textContent).toContain('已连接 2 张图，分层只使用第 1 张（多传会额外计费且对分层无意义）');
    expect(two.el.querySelector('.qlm-layer-prompt').textContent).toBe('提示词来自已连接的文本节点，已覆盖清单：只要两层');
    expect(two.el.querySelector('.qlm-layer-run').textContent).toBe('分层中…');
    expect(two.el.textContent).toContain('正在等待图层（不会重复提交）…');
  });

  test('results sorted from the bottom up; a download goes out under the layer name', () => {
    const dl = vi.fn();
    B.inject({ downloadUrl: dl });
    const items = [
      { ok: true, url: 'u2', zIndex: 2, name: 'a/b:c', size: '10x10' },
      { ok: true, url: 'u0', zIndex: 0, name: '底层合成图', bbox: { absolute: [1, 2, 3, 4] } },
      { ok: true, url: 'u1', zIndex: 1, name: 'mid' },
    ];
    const n = layer({ layers: rows, result: [{ promptId: 'layers', label: '图层（3 张）', items }] });
    const { el } = draw('layer', n, { nodes: [n], edges: [] });
    expect(el.querySelector('.qlm-layer-results-head').textContent).toBe('结果 3 张（自底层向上）');
    expect(Array.from(el.querySelectorAll('.qlm-layer-item-name')).map((x) => x.textContent)).toEqual(['底层合成图', 'mid', 'a/b:c']);
    expect(el.querySelectorAll('.qlm-layer-item-meta')[0].textContent).toBe('z=0 · 区域 1,2,3,4');
    // read back from storage an item keeps only the common fields: stored order, position as z
    act(() => root.unmount()); root = null;
    const slim = layer({ layers: rows, result: [{ promptId: 'layers', label: '图层（2 张）', items: [{ ok: true, url: 's0' }, { ok: true, url: 's1' }] }] });
    const back = draw('layer', slim, { nodes: [slim], edges: [] });
    expect(Array.from(back.el.querySelectorAll('.qlm-layer-item-meta')).map((x) => x.textContent)).toEqual(['z=0', 'z=1']);
    expect(Array.from(back.el.querySelectorAll('.qlm-layer-item-name')).map((x) => x.textContent)).toEqual(['图层', '图层']);
    act(() => root.unmount()); root = null;
    draw('layer', n, { nodes: [n], edges: [] });
    click(host.querySelectorAll('.qlm-layer-dl')[2]);
    expect(dl).toHaveBeenCalledWith('u2', 'a_b_c.png');
    expect(fileNameFor('u2', 'a_b_c.png', 'image/jpeg')).toBe('a_b_c.jpg');
    B.inject({});
  });
});

describe('text areas grow to their text', () => {
  // jsdom lays nothing out: a text area's content height is its line count
  // times 20 px while its height is reset to auto.
  const lines = () => vi.spyOn(Element.prototype, 'scrollHeight', 'get').mockImplementation(function sh() {
    return this.style.height === 'auto' ? String(this.value).split('\n').length * 20 : parseFloat(this.style.height) || 0;
  });

  test('prompt and text bodies drawn in one render grow together, never below 56 px; new text grows them again', async () => {
    const spy = lines();
    host = document.createElement('div');
    document.body.appendChild(host);
    root = ReactDOM.createRoot(host);
    const five = 'a\nb\nc\nd\ne';
    const nodes = [prompt('p', five), { id: 't', type: 'textout', x: 0, y: 300, data: { text: 'one line' } }];
    const drawBoth = (list) => React.createElement('div', null, B.prompt(list[0], { nodes: list, edges: [] }, {}), B.textout(list[1], { nodes: list, edges: [] }, {}));
    await act(async () => root.render(drawBoth(nodes)));
    const [pa, ta] = host.querySelectorAll('textarea');
    expect(pa.style.height).toBe('100px');
    expect(ta.style.height).toBe('56px');
    const more = [nodes[0], { ...nodes[1], data: { text: five + '\nf\ng' } }];
    await act(async () => root.render(drawBoth(more)));
    expect(ta.style.height).toBe('140px');
    spy.mockRestore();
  });
});
