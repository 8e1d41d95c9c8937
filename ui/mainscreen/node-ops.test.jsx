// Node operations on the mounted main screen (real modules, browser storage
// in jsdom): each change is one commit, undoable changes leave one history
// entry after them, and the notices say what happened.
import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import '../test-fakes/page-modules.js';
import { mountMainScreen } from '../test-fakes/main-screen-mount.js';

const N = (id, type, x, y, data = {}, extra = {}) => ({ id, type, x, y, data, ...extra });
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
const ids = (list) => list.map((x) => x.id);

beforeEach(() => {
  localStorage.clear();
  globalThis.QLMBoardStore.resetForTests();
});
afterEach(async () => {
  vi.useRealTimers();
  if (root) await act(async () => { root.unmount(); });
  root = null;
  if (el) el.remove();
});

describe('edges and nodes', () => {
  test('deleting the only edge into a text node empties it; deleting gen → out clears the gen results; both undo as one entry each', async () => {
    const result = [{ at: 1, items: [{ ok: true, url: 'http://127.0.0.1:30092/a.png' }] }];
    const app = await open({
      nodes: [N('c', 'combine', 0, 0), N('t', 'textout', 300, 0, { text: 'pushed' }), N('g', 'gen', 0, 400, { result }), N('o', 'out', 600, 400)],
      edges: [{ id: 'e1', from: 'c', to: 't' }, { id: 'e2', from: 'g', to: 'o' }],
    });
    const before = app.refs.history.stack.length;
    await run(() => app.deleteEdge('e1'));
    expect(app.refs.nodeMap.get('t').data.text).toBe('');
    await run(() => app.deleteEdge('e2'));
    expect(app.refs.nodeMap.get('g').data.result).toBeNull();
    expect(app.refs.edges).toEqual([]);
    expect(app.refs.history.stack.length).toBe(before + 2);
    await run(() => app.undo());
    expect(ids(app.refs.edges)).toEqual(['e2']);
    expect(app.refs.nodeMap.get('g').data.result).toEqual(result);
  }, 20000);

  test('duplicating two members of a group adds both copies to that group and selects them; the copies do not overlap anything', async () => {
    const app = await open({
      nodes: [N('a', 'prompt', 0, 0), N('b', 'prompt', 0, 300), N('c', 'prompt', 400, 0)],
      groups: [{ id: 'g1', name: 'G', memberIds: ['a', 'b', 'c'] }],
    });
    await run(() => app.duplicateNodes(['a', 'b']));
    const copies = app.refs.nodes.slice(3);
    expect(copies).toHaveLength(2);
    expect(app.refs.sel).toEqual(ids(copies));
    expect(app.refs.groups[0].memberIds).toEqual(['a', 'b', 'c', ...ids(copies)]);
    const box = (n) => ({ x: n.x, y: n.y, w: 264, h: 200 });
    for (const c of copies) for (const o of app.refs.nodes.slice(0, 3)) {
      const p = box(c); const q = box(o);
      expect(p.x < q.x + q.w && p.x + p.w > q.x && p.y < q.y + q.h && p.y + p.h > q.y).toBe(false);
    }
  }, 20000);

  test('updateNode merges into data and records history (debounced) only for undo keys', async () => {
    const app = await open({ nodes: [N('a', 'prompt', 0, 0, { text: 'x' })] });
    const spy = vi.spyOn(app.historyStore, 'pushDebounced');
    await run(() => app.updateNode('a', { title: 'T' }));
    expect(spy).not.toHaveBeenCalled();
    await run(() => app.updateNode('a', { text: 'y' }));
    expect(spy).toHaveBeenCalledTimes(1);
    expect(app.refs.nodeMap.get('a').data).toMatchObject({ title: 'T', text: 'y' });
    expect(app.updateNode('missing', { text: 'z' })).toBe(false);
  }, 20000);
});

describe('groups', () => {
  test.each([
    [['a'], 'err', '请先框选 / 多选至少 2 个节点再编组（Shift 拖拽框选）', 0],
    [['a', 'b', 'c'], 'ok', '▦ 已编组 3 个节点', 1],
  ])('grouping %j', async (sel, type, text, made) => {
    const app = await open({ nodes: [N('a', 'prompt', 0, 0), N('b', 'prompt', 0, 300), N('c', 'prompt', 400, 0)] });
    await run(() => app.setSel(sel));
    await run(() => app.makeGroup());
    expect(el.querySelector('.qlm-notice-' + type).textContent).toBe(text);
    expect(app.refs.groups).toHaveLength(made);
    if (made) {
      expect(app.refs.groups[0]).toMatchObject({ name: '分组 1', memberIds: sel });
      expect(el.querySelectorAll('.qlm-group[data-group-id]')).toHaveLength(1);
    }
  }, 20000);

  test('taking one of two members out dissolves the group and its frame; a group of three keeps two', async () => {
    const app = await open({
      nodes: [N('a', 'prompt', 0, 0), N('b', 'prompt', 0, 300), N('c', 'prompt', 400, 0), N('d', 'prompt', 400, 300), N('e', 'prompt', 800, 0)],
      groups: [{ id: 'g2', name: 'Two', memberIds: ['a', 'b'] }, { id: 'g3', name: 'Three', memberIds: ['c', 'd', 'e'] }],
    });
    await run(() => app.ungroupNode('a'));
    expect(el.querySelector('.qlm-notice').textContent).toBe('节点组只剩 1 个节点，已自动解散');
    await run(() => app.ungroupNode('c'));
    expect(el.querySelector('.qlm-notice').textContent).toBe('已把该节点移出节点组');
    expect(app.refs.groups).toEqual([{ id: 'g3', name: 'Three', memberIds: ['d', 'e'] }]);
    expect([...el.querySelectorAll('.qlm-group[data-group-id]')].map((x) => x.getAttribute('data-group-id'))).toEqual(['g3']);
  }, 20000);

  test('a saved group lands at the drop point with new ids; a node stored with x "abc" or w "abc" gets a free spot and no width', async () => {
    const app = await open({ nodes: [N('z', 'prompt', 500, 500)] });
    const saved = {
      id: 'sg', name: '<b>收藏</b>', pad: { t: 4, r: 0, b: 0, l: 0 },
      nodes: [N('p', 'prompt', 100, 100), N('q', 'gen', 400, 150, { result: [{ items: [] }] }), N('bad', 'prompt', 'abc', 10, {}, { w: 'abc', h: -3 })],
      edges: [{ id: 'x', from: 'p', to: 'q' }],
    };
    await run(() => app.instantiateGroup(saved, 1000, 2000));
    const added = app.refs.nodes.slice(1);
    expect(added.map((n) => [n.type, n.x, n.y]).slice(0, 2)).toEqual([['prompt', 1000, 2000], ['gen', 1300, 2050]]);
    expect(added[1].data.result).toBeNull();
    const bad = added[2];
    expect(Number.isFinite(bad.x) && Number.isFinite(bad.y)).toBe(true);
    expect('w' in bad || 'h' in bad).toBe(false);
    expect(new Set(ids(added)).has('p')).toBe(false);
    expect(app.refs.edges).toEqual([{ id: expect.any(String), from: added[0].id, to: added[1].id }]);
    expect(app.refs.groups[0]).toMatchObject({ name: '<b>收藏</b>', memberIds: ids(added), pad: { t: 4, r: 0, b: 0, l: 0 } });
    expect(el.querySelector('.qlm-notice').textContent).toBe('▦ 已实例化节点组「<b>收藏</b>」');
    expect(el.querySelector('.qlm-group-name').textContent).toBe('<b>收藏</b>');
  }, 20000);
});

describe('output node results', () => {
  test('"下载" saves every result as image-001.png … 350 ms apart; a failed item is left out', async () => {
    const items = (n, base) => Array.from({ length: n }, (_, i) => ({ ok: true, url: 'http://127.0.0.1:30092/' + base + i + '.png' }));
    const app = await open({
      nodes: [N('g1', 'gen', 0, 0, { result: [{ at: 1, items: items(3, 'a') }] }), N('g2', 'gen', 0, 600, { result: [{ at: 2, items: [...items(2, 'b'), { ok: false, error: 'x' }] }] }), N('o', 'out', 700, 0)],
      edges: [{ id: 'e1', from: 'g1', to: 'o' }, { id: 'e2', from: 'g2', to: 'o' }],
    });
    expect(app.outResultUrls('o')).toHaveLength(5);
    const saved = [];
    const orig = globalThis.QLMImageDownload;
    globalThis.QLMImageDownload = { ...orig, downloadUrl: async (url, name) => { saved.push({ url, name, at: Date.now() }); return true; } };
    try {
      await run(() => app.setSel(['o']));
      const btn = el.querySelector('.qlm-floatbar [data-key="download"]');
      expect(btn.disabled).toBe(false);
      await run(() => { btn.click(); });
      for (let i = 0; i < 60 && saved.length < 5; i++) await run(() => new Promise((r) => setTimeout(r, 50)));
    } finally { globalThis.QLMImageDownload = orig; }
    expect(saved.map((s) => s.name)).toEqual(['image-001.png', 'image-002.png', 'image-003.png', 'image-004.png', 'image-005.png']);
    for (let i = 1; i < 5; i++) expect(saved[i].at - saved[i - 1].at).toBeGreaterThanOrEqual(340);
  }, 30000);
});

describe('gallery entries and covers into the board', () => {
  const PNG = 'data:image/png;base64,iVBORw0KGgo=';

  test('gallery entries land as selected reference nodes in a grid of four; an entry without local bytes goes in by its link and the toast says so', async () => {
    const app = await open({ nodes: [] });
    const toasts = [];
    app.showToast = (t, k) => toasts.push([t, k]);
    // nothing is fetched from anywhere in this case
    const fetchSpy = vi.spyOn(globalThis, 'fetch').mockRejectedValue(new TypeError('offline'));
    const compress = globalThis.QLMImageCompress;
    const shrink = vi.fn(async (src, edge) => src + '#' + edge);
    globalThis.QLMImageCompress = { ...compress, toMaxEdge: shrink };
    try {
      const local = Array.from({ length: 5 }, (_, i) => ({ name: 'gen_' + i + '.png', url: PNG }));
      let n;
      await run(async () => { n = await app.insertGalleryEntries(local, '0.5k'); });
      expect(n).toBe(5);
      const made = app.refs.nodes;
      expect(made.map((x) => x.type)).toEqual(['ref', 'ref', 'ref', 'ref', 'ref']);
      expect(app.refs.sel).toEqual(ids(made));
      expect(made[0].data).toMatchObject({ data: null, name: 'gen_0.png', localName: null });
      expect(shrink).toHaveBeenCalledWith(PNG, 512, 0.9);
      const step = globalThis.QLMNodeTypes.NODE_W + 24;
      expect(made.map((x) => x.x - made[0].x)).toEqual([0, step, 2 * step, 3 * step, 0]);
      expect(made.map((x) => x.y - made[0].y)).toEqual([0, 0, 0, 0, 276]);
      expect(toasts).toEqual([['已插入 5 张到画布', 'ok']]);

      shrink.mockClear();
      await run(async () => { n = await app.insertGalleryEntries([{ name: 'far.png', url: 'https://img.example/far.png' }, { name: 'o.png', url: PNG }], 'orig'); });
      expect(n).toBe(2);
      expect(shrink).not.toHaveBeenCalled();
      expect(app.refs.nodes.slice(5).map((x) => x.data.srcUrl)).toEqual(['https://img.example/far.png', PNG]);
      expect(app.refs.nodes[5].data.url).toBe('https://img.example/far.png');
      expect(toasts[1]).toEqual(['已插入 2 张（其中 1 张取不到本地字节，按原链接插入，可能无法标注）', 'err']);
      expect(await app.insertGalleryEntries([], '1k')).toBe(0);
    } finally { fetchSpy.mockRestore(); globalThis.QLMImageCompress = compress; }
  }, 30000);

  test('a cover comes in as a selected reference node of the given width, undoable', async () => {
    const app = await open({ nodes: [N('a', 'prompt', 0, 0)] });
    const before = app.refs.history.stack.length;
    let id;
    await run(() => { id = app.insertRefNode(PNG, '', 340); });
    const node = app.refs.nodeMap.get(id);
    expect(node).toMatchObject({ type: 'ref', w: 340, data: { data: PNG, name: '封面图片', url: '' } });
    expect(Number.isFinite(node.x) && Number.isFinite(node.y)).toBe(true);
    expect(app.refs.sel).toEqual([id]);
    expect(app.refs.history.stack.length).toBe(before + 1);
  }, 20000);
});
