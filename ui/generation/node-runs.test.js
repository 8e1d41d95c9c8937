import { describe, test, expect, beforeAll, afterAll, beforeEach, vi } from 'vitest';
import { startFakeServices } from '../../e2e/fake-services/server.mjs';
import './services.js';
import '../runtime/runtime-errors.js';
import '../nodes/text-flow.js';
import './task-graph.js';
import './client.js';
import './language-model.js';
import './layer-runs.js';
import '../storage/service-api.js';
import './node-runs.js';

const R = () => globalThis.QLMNodeRuns;
let fake;
let cfg;

// A stand-in for the main screen's state: boards by id, the board on screen,
// busy and progress maps, notices in order, and the run bookkeeping of refs.
function screen(boards, active) {
  const state = { boards, busy: {}, progress: {}, notices: [], saves: [], commits: [] };
  const refs = { runningRuns: new Set(), runWorkspaces: new Map(), workspaces: [] };
  const activeWsIdRef = { current: active };
  const sync = () => {
    const b = state.boards[activeWsIdRef.current];
    refs.nodes = b.nodes; refs.edges = b.edges;
    refs.workspaces = Object.entries(state.boards).map(([id, w]) => ({ id, ...w }));
  };
  sync();
  const apply = (setter) => (fn) => { setter(typeof fn === 'function' ? fn : () => fn); };
  const deps = {
    refs, activeWsIdRef,
    setBusy: apply((fn) => { state.busy = fn(state.busy); }),
    setProgress: apply((fn) => { state.progress = fn(state.progress); }),
    setNotice: (n) => state.notices.push(n),
    runWorkspaceNodes: (id) => state.boards[id].nodes,
    commitRunNodes: (id, nodes) => { state.commits.push(id); state.boards[id] = { ...state.boards[id], nodes }; sync(); return nodes; },
    saveNow: async (graph, id) => { state.saves.push(id); },
    refreshOutputs: vi.fn(),
    archiveGenerationResults: vi.fn(async (entries) => entries),
  };
  return {
    deps, state, refs,
    switchTo(id) { activeWsIdRef.current = id; sync(); },
    node(board, id) { return state.boards[board].nodes.find((n) => n.id === id); },
    lastNotice() { return state.notices[state.notices.length - 1]; },
  };
}

const llmBoard = (promptText = 'a cat', extra = {}) => ({
  nodes: [
    { id: 'p', type: 'prompt', x: 0, y: 0, data: { text: promptText } },
    { id: 'l', type: 'llm', x: 300, y: 0, data: { instruction: ' vivid ', result: null, ...extra } },
    { id: 't1', type: 'textout', x: 600, y: 0, data: { text: '' } },
    { id: 't2', type: 'textout', x: 600, y: 300, data: { text: 'old' } },
    { id: 'g', type: 'gen', x: 900, y: 0, data: {} },
  ],
  edges: [{ id: 'e1', from: 'p', to: 'l' }, { id: 'e2', from: 'l', to: 't1' }, { id: 'e3', from: 'l', to: 't2' }, { id: 'e4', from: 't1', to: 'g' }],
});

const layerBoard = (refs = [{ id: 'r', url: 'https://img.test/cat.png' }], data = {}) => ({
  nodes: refs.map((r, i) => ({ id: r.id, type: 'ref', x: i * 10, y: 0, data: { url: r.url || '', data: r.data || null, name: r.id } })).concat([
    { id: 'L', type: 'layer', x: 600, y: 0, data: { model: 'doubao-seedream-5-0-pro-260628', provider: 'p1', keyGroup: 'k1', sizeParam: '1K', layers: [{ id: 'L1', name: '背景' }, { id: 'L2', name: '主体' }], result: null, ...data } },
  ]),
  edges: refs.map((r, i) => ({ id: 'e' + i, from: r.id, to: 'L' })),
});

beforeAll(async () => {
  fake = await startFakeServices({ services: [{ prefix: '/a', key: 'sk-a' }] });
  globalThis.QLMConfigModel = { readConfig: () => cfg };
});
afterAll(async () => { delete globalThis.QLMConfigModel; await fake.close(); });
beforeEach(() => {
  fake.reset();
  cfg = {
    providers: [{ id: 'p1', name: 'S', baseUrl: fake.base('/a'), fallbacks: [], keys: [{ id: 'k1', value: 'sk-a' }], models: [] }],
    llm: { providers: [{ id: 'l1', name: 'c', baseUrl: fake.base('/a'), fallbacks: [], keys: [{ id: 'k', value: 'sk-a' }], models: [] }], defaultProviderId: 'l1', defaultInstruction: '' },
  };
});

describe('polishing a prompt', () => {
  test('the answer lands in the node and every text node it feeds; busy cleared; board saved', async () => {
    const s = screen({ A: llmBoard() }, 'A');
    expect(await R().runLLM(s.deps, 'l')).toBe('polished: a cat');
    const [req] = fake.requests();
    expect(req.body.messages).toEqual([{ role: 'system', content: 'vivid' }, { role: 'user', content: 'a cat' }]);
    expect(s.node('A', 'l').data.result).toMatchObject({ text: 'polished: a cat' });
    expect(s.node('A', 't1').data.text).toBe('polished: a cat');
    expect(s.node('A', 't2').data.text).toBe('polished: a cat');
    expect(s.lastNotice()).toEqual({ type: 'ok', text: '润色完成（15 字），已写入文本节点' });
    expect(s.state.busy).toEqual({});
    expect(s.state.saves).toEqual(['A']);
  });

  test('a second click while the request is open sends nothing and answers the same run', async () => {
    const s = screen({ A: llmBoard() }, 'A');
    fake.hold('/a/chat/completions');
    const first = R().runLLM(s.deps, 'l');
    await fake.waitFor(() => fake.heldCount() === 1);
    expect(s.state.busy).toEqual({ 'l::llm': true });
    const second = R().runLLM(s.deps, 'l');
    expect(second).toBe(first);
    fake.release();
    await first;
    expect(fake.requests()).toHaveLength(1);
  });

  test('the answer goes to the board the run started on, also after a switch', async () => {
    const s = screen({ A: llmBoard(), B: { nodes: [{ id: 'x', type: 'prompt', data: { text: 'b' } }], edges: [] } }, 'A');
    fake.hold('/a/chat/completions');
    const run = R().runLLM(s.deps, 'l');
    await fake.waitFor(() => fake.heldCount() === 1);
    s.switchTo('B');
    fake.release();
    await run;
    expect(s.state.commits).toEqual(['A']);
    expect(s.state.saves).toEqual(['A']);
    expect(s.node('A', 't1').data.text).toBe('polished: a cat');
    expect(s.state.boards.B.nodes).toHaveLength(1);
  });

  test.each([
    ['no prompt wired', () => ({ ...llmBoard(), edges: llmBoard().edges.filter((e) => e.id !== 'e1') }), 'LLM 节点请先连接 Prompt 节点'],
    ['an empty prompt', () => llmBoard('   '), 'LLM 节点请先连接 Prompt 节点'],
    ['a disabled node', () => llmBoard('a', { enabled: false }), '该润色节点已停用（选中按 M 启用）'],
  ])('refused without a request: %s', async (_n, board, message) => {
    const s = screen({ A: board() }, 'A');
    expect(await R().runLLM(s.deps, 'l')).toBeNull();
    expect(s.state.notices).toEqual([{ type: 'err', text: message }]);
    expect(fake.requests()).toHaveLength(0);
    expect(s.state.commits).toEqual([]);
  });

  test.each([
    ['a failure', { status: 401, body: { error: 'Unauthorized' } }, '润色失败：Unauthorized'],
    ['an empty answer', { status: 200, body: { choices: [{ message: { content: '' } }] } }, '润色失败：返回空内容'],
  ])('%s shows its text and writes nothing', async (_n, reply, message) => {
    const s = screen({ A: llmBoard() }, 'A');
    fake.script('/a/chat/completions', reply);
    expect(await R().runLLM(s.deps, 'l')).toBeNull();
    expect(s.lastNotice()).toEqual({ type: 'err', text: message });
    expect(s.node('A', 't2').data.text).toBe('old');
    expect(s.state.busy).toEqual({});
  });
});

describe('decomposing into layers', () => {
  test('three layers: one entry bottom first, archived, priced; every run record released', async () => {
    const s = screen({ A: layerBoard() }, 'A');
    const entry = await R().runLayerNode(s.deps, 'L');
    const [req] = fake.generationRequests();
    expect(req.body).toMatchObject({ image: 'https://img.test/cat.png', prompt: '将图片进行精确图层分离：背景，主体。', size: '1K', layer_decomposition: true });
    const result = s.node('A', 'L').data.result;
    expect(result).toEqual([entry]);
    expect(entry).toMatchObject({ promptId: 'layers', label: '图层（3 张）' });
    expect(entry.items.map((i) => [i.zIndex, i.label])).toEqual([[0, '底层合成图'], [1, 'layer 1'], [2, 'layer 2']]);
    expect(s.deps.archiveGenerationResults).toHaveBeenCalledWith([entry], s.deps.refreshOutputs);
    expect(s.lastNotice()).toEqual({ type: 'ok', text: '已生成 3 张图层 ≈ ¥0.45' });
    expect([s.state.busy, s.state.progress, [...s.refs.runningRuns], [...s.refs.runWorkspaces.keys()], [...s.refs.runControllers.keys()]]).toEqual([{}, {}, [], [], []]);
  });

  test('the layer images keep their local copies, then are shown only once a board write holding them is on disk', async () => {
    await import('../mainscreen/run-driver.js');
    await import('./results.js');
    const s = screen({ A: layerBoard() }, 'A');
    const writes = [];
    const keeps = [];
    s.deps.keepResultCopies = async (e) => {
      keeps.push({ shown: s.node('A', 'L').data.result, writes: writes.length });
      e.items.forEach((it, i) => { it.idb = 'out_orig_L' + i; });
      return true;
    };
    s.deps.saveWorkspaceSnapshot = async (id) => {
      const held = s.refs.heldResults.get(id) || [];
      writes.push({ id, held: held.map((h) => h.nodeId + ':' + h.entry.label + ':' + h.entry.items.map((it) => it.idb).join(',')), shown: s.node('A', 'L').data.result });
      return { ok: true };
    };
    const entry = await R().runLayerNode(s.deps, 'L');
    expect(keeps).toEqual([{ shown: null, writes: 0 }]);
    expect(writes).toEqual([{ id: 'A', held: ['L:图层（3 张）:out_orig_L0,out_orig_L1,out_orig_L2'], shown: null }]);
    expect(s.node('A', 'L').data.result).toEqual([entry]);
    expect(s.refs.heldResults.size).toBe(0);
  });

  test('while the request is open: busy, progress and lock are held; a second click sends nothing', async () => {
    const s = screen({ A: layerBoard([{ id: 'r', url: 'https://img.test/a.png' }, { id: 'r2', url: 'https://img.test/b.png' }], { sizeParam: '2K' }) }, 'A');
    fake.hold('/a/images/generations');
    const run = R().runLayerNode(s.deps, 'L');
    await fake.waitFor(() => fake.heldCount() === 1);
    expect(s.state.notices).toEqual([{ type: 'ok', text: '已连接 2 张图，本次只使用第 1 张' }]);
    expect(typeof s.state.busy['L::layer']).toBe('number');
    expect(s.state.progress['L::layer']).toMatchObject({ done: 0, total: 1, groups: 1, cur: 0, waitMs: 0 });
    expect(s.refs.runningRuns.has('L::layer')).toBe(true);
    expect(await R().runLayerNode(s.deps, 'L')).toBeNull();
    expect(s.lastNotice()).toEqual({ type: 'err', text: '该分层任务正在运行中' });
    fake.release();
    await run;
    expect(fake.generationRequests()).toHaveLength(1);
    expect(fake.generationRequests()[0].body.image).toBe('https://img.test/a.png');
    expect(s.lastNotice()).toEqual({ type: 'ok', text: '已生成 3 张图层 ≈ ¥0.90' });
  });

  test('ending the run through its controller aborts the request', async () => {
    const s = screen({ A: layerBoard() }, 'A');
    fake.hold('/a/images/generations');
    const run = R().runLayerNode(s.deps, 'L');
    await fake.waitFor(() => fake.heldCount() === 1);
    s.refs.runControllers.get('L::layer').abort();
    await run;
    expect(s.node('A', 'L').data.result[0].label).toBe('图层（失败）');
    expect(s.lastNotice()).toEqual({ type: 'err', text: '生成已取消' });
    await fake.waitFor(() => fake.requests()[0].aborted === true);
  });

  test('an answer without a valid layer stores the failed entry and shows the error', async () => {
    const s = screen({ A: layerBoard() }, 'A');
    fake.script('/a/images/generations', { status: 200, body: { data: [{ b64_json: 'AAAA' }] } });
    await R().runLayerNode(s.deps, 'L');
    expect(s.node('A', 'L').data.result).toEqual([expect.objectContaining({ promptId: 'layers', label: '图层（失败）', items: [] })]);
    expect(s.lastNotice()).toEqual({ type: 'err', text: '上游返回了 Base64，而不是 URL；已拒绝保存' });
    expect(s.deps.archiveGenerationResults).not.toHaveBeenCalled();
  });

  test('a stored image is read into a data address; a text node\'s prompt wins over the rows', async () => {
    const board = layerBoard([{ id: 'r', data: { __blob: 'imgblob_1' } }]);
    board.nodes.push({ id: 'p', type: 'prompt', x: 0, y: 400, data: { text: '分三层' } });
    board.edges.push({ id: 'ep', from: 'p', to: 'L' });
    const s = screen({ A: board }, 'A');
    s.deps.wImgRefDataUrl = vi.fn(async (v) => (v && v.__blob === 'imgblob_1' ? 'data:image/png;base64,iVBORw0K' : ''));
    await R().runLayerNode(s.deps, 'L');
    expect(fake.generationRequests()[0].body).toMatchObject({ image: 'data:image/png;base64,iVBORw0K', prompt: '分三层' });
  });

  test.each([
    ['no image', layerBoard([]), '请连接「图片」节点：分层需要 1 张图'],
    ['an unreadable stored image', layerBoard([{ id: 'r', data: { __blob: 'gone' } }]), '请连接「图片」节点：分层需要 1 张图'],
    ['no named layer', layerBoard(undefined, { layers: [{ id: 'L1', name: ' ' }] }), '请至少填写一层分层说明'],
  ])('refused without a request: %s', async (_n, board, message) => {
    const s = screen({ A: board }, 'A');
    s.deps.wImgRefDataUrl = async () => '';
    expect(await R().runLayerNode(s.deps, 'L')).toBeNull();
    expect(s.state.notices).toEqual([{ type: 'err', text: message }]);
    expect(fake.requests()).toHaveLength(0);
    expect([s.state.busy, s.refs.runningRuns.size]).toEqual([{}, 0]);
  });
});
