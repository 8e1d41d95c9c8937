// The board surface on the mounted main screen: what a right click offers,
// and what drops of library items, files and links insert (own drag types
// only with this page's token).
import { describe, test, expect, beforeEach, afterEach } from 'vitest';
import { act } from 'react';
import '../test-fakes/page-modules.js';
import { mountMainScreen } from '../test-fakes/main-screen-mount.js';

const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });
const S = () => globalThis.QLMUIBoardSurface;
let root;
let el;

async function open(board) {
  await globalThis.QLMServiceApi.api('workspaces', { workspaces: [{ id: 'w1', name: 'One', groups: [], edges: [], ...board }], activeId: 'w1' });
  localStorage.setItem('qlm_ws_active', 'w1');
  const m = await mountMainScreen();
  root = m.root; el = m.el;
  return m.app;
}
const run = (f) => act(async () => { await f(); });
const labels = (sections, title) => (sections.find((s) => s.title === title) || { items: [] }).items.map((i) => i.label);
// Real time with a generous bound: a busy machine stretches the file reads
// and renders behind a drop well past a couple of seconds.
const waitFor = async (cond, ms = 10000) => {
  const end = Date.now() + ms;
  while (!cond() && Date.now() < end) await run(() => new Promise((r) => setTimeout(r, 20)));
  return cond();
};

// A drop event as the browser gives it: types, files and getData.
function drop(target, data, files = [], at = { x: 400, y: 300 }) {
  const ev = new Event('drop', { bubbles: true, cancelable: true });
  const dt = { types: Object.keys(data).concat(files.length ? ['Files'] : []), files, getData: (t) => data[t] || '', dropEffect: 'none' };
  Object.defineProperty(ev, 'dataTransfer', { value: dt });
  Object.defineProperty(ev, 'clientX', { value: at.x });
  Object.defineProperty(ev, 'clientY', { value: at.y });
  target.dispatchEvent(ev);
  return ev;
}

beforeEach(() => {
  localStorage.clear();
  globalThis.QLMBoardStore.resetForTests();
});
afterEach(async () => {
  if (root) await act(async () => { root.unmount(); });
  root = null;
  if (el) el.remove();
});

describe('context menu', () => {
  test('empty canvas: canvas operations only, no 润色/分层 without private tools; a node target adds "该节点" with its run', async () => {
    const app = await open({ nodes: [N('g', 'gen', 0, 0), N('r', 'ref', 0, 400, { orig: 'data:image/png;base64,AA' })] });
    const empty = S().menuModel(app, { x: 10, y: 10, wx: 300, wy: 200, targetId: null });
    expect(empty.map((s) => s.title)).toEqual(['添加节点', '画布操作']);
    expect(labels(empty, '添加节点')).toEqual(['提示词', '图片', '文本', '组合', '连接', '中继', '配置', '输出']);
    expect(labels(empty, '画布操作')).toEqual(['粘贴节点组', '清空剪贴板']);
    expect(empty[1].items.every((i) => i.disabled)).toBe(true);
    const priv = S().menuModel({ ...app, boot: { ...app.boot, privateTools: true } }, { wx: 0, wy: 0 });
    expect(labels(priv, '添加节点')).toEqual(['提示词', '图片', '文本', '组合', '连接', '中继', '配置', '润色', '分层', '输出']);
    await run(() => app.setSel(['g']));
    const onGen = S().menuModel(app, { wx: 0, wy: 0, targetId: 'g' });
    expect(onGen.map((s) => s.title)).toEqual(['添加节点', '选中操作', '该节点']);
    expect(labels(onGen, '该节点')).toEqual(['运行该生图', '背景色', '重命名节点', '删除该节点']);
    expect(labels(S().menuModel(app, { wx: 0, wy: 0, targetId: 'r' }), '该节点')).toContain('还原替换前原图');
    // adding from the menu puts the node's top-left at the point minus (132, 20)
    // inside act: the selection is a state update, drawn (and put in refs)
    // only when React renders, which act waits for
    await run(() => empty[0].items[0].run());
    const added = app.refs.nodes[app.refs.nodes.length - 1];
    expect([added.type, added.x, added.y]).toEqual(['prompt', 168, 180]);
    expect(app.refs.sel).toEqual([added.id]);
  }, 20000);

  test('right-clicking an unselected node selects it and the drawn menu shows its section', async () => {
    const app = await open({ nodes: [N('p', 'prompt', 0, 0, { text: 'x' })] });
    const card = el.querySelector('.qlm-node[data-node-id="p"]');
    await run(() => { card.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 50, clientY: 50 })); });
    expect(app.refs.sel).toEqual(['p']);
    const titles = [...document.querySelectorAll('.qlm-ctxmenu .qlm-ctx-title')].map((t) => t.textContent);
    expect(titles).toEqual(['添加节点', '选中操作', '该节点']);
    await run(() => { document.querySelector('.qlm-ctx-mask').dispatchEvent(new Event('pointerdown', { bubbles: true })); });
    expect(document.querySelector('.qlm-ctxmenu')).toBeNull();
  }, 20000);
});

describe('drops', () => {
  test('own drag types act only with this page\'s token: a foreign prompt inserts nothing, ours inserts a prompt node', async () => {
    const app = await open({ nodes: [] });
    const canvas = el.querySelector('.qlm-canvas');
    const prompt = JSON.stringify({ name: 'P1', text: 'a cat' });
    await run(() => { drop(canvas, { 'application/x-qlm-prompt': prompt, 'application/x-qlm-token': 'not-ours' }); });
    await run(() => new Promise((r) => setTimeout(r, 50)));
    expect(app.refs.nodes).toEqual([]);
    await run(() => { drop(canvas, { 'application/x-qlm-prompt': prompt, 'application/x-qlm-token': globalThis.QLMDragToken.token }); });
    expect(await waitFor(() => app.refs.nodes.length === 1)).toBe(true);
    expect(app.refs.nodes[0]).toMatchObject({ type: 'prompt', data: expect.objectContaining({ text: 'a cat', title: 'P1' }) });
    expect(el.querySelector('.qlm-notice').textContent).toBe('已插入提示词：P1');
  }, 20000);

  test('a foreign drop carrying our types and a link counts as the link only', async () => {
    const app = await open({ nodes: [] });
    const canvas = el.querySelector('.qlm-canvas');
    await run(() => { drop(canvas, { 'application/x-qlm-output-ref': 'http://127.0.0.1:30092/x.png', 'text/uri-list': 'http://127.0.0.1:30092/link.png' }); });
    expect(await waitFor(() => app.refs.nodes.length === 1)).toBe(true);
    expect(app.refs.nodes[0]).toMatchObject({ type: 'ref', data: expect.objectContaining({ url: 'http://127.0.0.1:30092/link.png', name: '' }) });
  }, 20000);

  test('our output reference inserts a ref node named after the file; a prompt with variables a 420 wide template', async () => {
    const app = await open({ nodes: [] });
    const canvas = el.querySelector('.qlm-canvas');
    const token = globalThis.QLMDragToken.token;
    await run(() => { drop(canvas, { 'application/x-qlm-output-ref': 'http://127.0.0.1:30092/gen_1_2.png', 'application/x-qlm-token': token }); });
    expect(await waitFor(() => app.refs.nodes.length === 1)).toBe(true);
    expect(app.refs.nodes[0].data).toMatchObject({ url: 'http://127.0.0.1:30092/gen_1_2.png', data: null, name: 'gen_1_2.png', localName: null });
    expect(el.querySelector('.qlm-notice').textContent).toBe('已插入图库参考节点');
    const tpl = JSON.stringify({ name: 'T', text: 'a {x}', vars: ['x'], vdefs: [{ name: 'x' }] });
    await run(() => { drop(canvas, { 'application/x-qlm-prompt': tpl, 'application/x-qlm-token': token }); });
    expect(await waitFor(() => app.refs.nodes.length === 2)).toBe(true);
    expect(app.refs.nodes[1]).toMatchObject({ type: 'plugin:phrasebook:cuecard', w: 420, data: expect.objectContaining({ tpl: 'a {x}', name: 'T', outKind: 'prompt' }) });
  }, 20000);

  test('three dropped images become three ref nodes 18 px apart; an unsupported file is named in the notice', async () => {
    const app = await open({ nodes: [] });
    const canvas = el.querySelector('.qlm-canvas');
    const png = (name) => new File([new Uint8Array([137, 80, 78, 71])], name, { type: 'image/png' });
    await run(() => { drop(canvas, {}, [png('a.png'), png('b.png'), png('c.png')]); });
    expect(await waitFor(() => app.refs.nodes.length === 3)).toBe(true);
    const [a, b, c] = app.refs.nodes;
    expect([b.x - a.x, b.y - a.y, c.x - b.x, c.y - b.y]).toEqual([18, 18, 18, 18]);
    expect(app.refs.nodes.map((n) => n.data.name)).toEqual(['a.png', 'b.png', 'c.png']);
    await run(() => { drop(canvas, {}, [new File(['x'], 'notes.txt', { type: 'text/plain' }), new File(['y'], 'b.doc', { type: '' })]); });
    expect(await waitFor(() => /notes\.txt/.test((el.querySelector('.qlm-notice-err') || {}).textContent || ''))).toBe(true);
    expect(el.querySelector('.qlm-notice-err').textContent).toContain('（本次共 2 个文件未导入）');
  }, 20000);
});
