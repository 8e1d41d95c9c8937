import { describe, test, expect, vi, afterEach } from 'vitest';
import '../storage/storage-contract.js';
import '../storage/migrations.js';
import '../nodes/node-types.js';
import '../nodes/normalize.js';
import '../images/image-file-ref.js';
import '../images/image-refs.js';
import '../settings/crash-log.js';
import { QLMBoardTransfer as T } from './board-transfer.js';

const NOW = Date.UTC(2026, 11, 12, 16, 45, 1);
const blobText = (b) => b.text();

function counterUid() {
  let n = 0;
  return (p) => p + 'x' + (++n);
}

function exportDeps(over = {}) {
  const saved = [];
  const notices = [];
  return {
    saved, notices,
    deps: {
      now: () => NOW,
      askInput: vi.fn(async (o) => o.value),
      setNotice: (n) => notices.push(n),
      saveBlob: async (blob, name) => { saved.push({ name, text: await blobText(blob), type: blob.type }); },
      ...over,
    },
  };
}

afterEach(() => { delete globalThis.__ORVELLE__; localStorage.clear(); });

test.each([
  ['a/b:c', 'a_b_c.qlm.json'],
  ['x.QLM.JSON', 'x.qlm.json'],
  ['  画布 一  ', '画布 一.qlm.json'],
  ['a\\b*c?d"e<f>g|h', 'a_b_c_d_e_f_g_h.qlm.json'],
  ['', 'fallback.qlm.json'],
  ['   ', 'fallback.qlm.json'],
  ['.qlm.json', 'fallback.qlm.json'],
])('file name of %j is %j', (chosen, want) => {
  expect(T.exportFileName(chosen, 'fallback')).toBe(want);
});

describe('board export', () => {
  const board = {
    id: 'ws1', name: '', nodes: [
      { id: 'g1', type: 'gen', x: 0, y: 0, data: { model: 'm', result: { items: [1] } } },
      { id: 'r1', type: 'ref', x: 300, y: 0, data: { data: { __file: '/pics/a.png' }, url: '' } },
    ],
    edges: [{ id: 'e1', from: 'r1', to: 'g1' }], groups: [{ id: 'G', name: 'g', memberIds: ['g1', 'r1'] }],
  };

  test('an unnamed board offers orvelle-<UTC date>; the file is the one-space JSON with results cut and images inlined', async () => {
    globalThis.__ORVELLE__ = { fs: { readFile: async (p) => (p === '/pics/a.png' ? new Uint8Array([9, 9]) : Promise.reject(new Error('no'))) } };
    const { deps, saved, notices } = exportDeps({ activeWsId: 'ws1', workspaces: [board], nodes: () => board.nodes, edges: () => board.edges, groups: () => board.groups });
    const r = await T.createVLExportCanvas(deps).exportCanvas();
    expect(deps.askInput).toHaveBeenCalledWith({ title: '导出画布', value: 'orvelle-2026-12-12', okText: '导出' });
    expect(r).toEqual({ ok: true, name: 'orvelle-2026-12-12.qlm.json' });
    expect(saved[0].type).toBe('application/json');
    expect(saved[0].text.startsWith('{\n "app": "orvelle",\n "version": 2,\n "schemaVersion": 1,')).toBe(true);
    const rec = JSON.parse(saved[0].text);
    expect(rec).toMatchObject({ app: 'orvelle', version: 2, schemaVersion: 1, exportedAt: '2026-12-12T16:45:01.000Z', edges: board.edges, groups: board.groups });
    expect(rec.nodes[0].data).toEqual({ model: 'm', result: null });
    expect(rec.nodes[1].data.data).toBe('data:image/png;base64,CQk=');
    expect(board.nodes[0].data.result).toEqual({ items: [1] }); // the live board is untouched
    expect(notices).toEqual([{ type: 'ok', text: '已导出画布：orvelle-2026-12-12.qlm.json' }]);
  });

  test('a cancelled dialog writes nothing; a failing save shows the failure', async () => {
    const { deps, saved } = exportDeps({ askInput: async () => null, nodes: [], edges: [], groups: [] });
    expect(await T.createVLExportCanvas(deps).exportCanvas()).toEqual({ ok: false, cancelled: true });
    expect(saved).toEqual([]);
    const f = exportDeps({ nodes: [], edges: [], groups: [], saveBlob: async () => { throw new Error('disk full'); } });
    await T.createVLExportCanvas(f.deps).exportCanvas();
    expect(f.notices).toEqual([{ type: 'err', text: '导出失败：disk full' }]);
  });

  // The desktop save answers false (dialog cancelled, export folder refused
  // and already said so) or names the file it wrote under a free name.
  test.each([
    ['a refused save', async () => false, { ok: false, cancelled: true }, []],
    ['a refused save record', async () => ({ ok: false }), { ok: false, cancelled: true }, []],
    ['a save under a free name', async () => ({ ok: true, name: 'orvelle-2026-12-12-1.qlm.json' }),
      { ok: true, name: 'orvelle-2026-12-12-1.qlm.json' }, [{ type: 'ok', text: '已导出画布：orvelle-2026-12-12-1.qlm.json' }]],
  ])('the export notice follows what was written: %s', async (_n, saveBlob, result, notices) => {
    const f = exportDeps({ nodes: [], edges: [], groups: [], saveBlob });
    expect(await T.createVLExportCanvas(f.deps).exportCanvas()).toEqual(result);
    expect(f.notices).toEqual(notices);
    const gr = exportDeps({ nodes: [{ id: 'a', type: 'prompt', x: 0, y: 0, data: {} }], edges: [], groups: [], sel: ['a'], saveBlob });
    const r = await T.createVLExportGroup(gr.deps).exportSelectionGroup();
    expect(r.ok).toBe(result.ok);
    expect(gr.notices.map((n) => n.text)).toEqual(notices.map((n) => n.text.replace('画布：orvelle-2026-12-12', '节点组：orvelle-2026-12-12')));
  });

  test('boards chosen on the home screen are exported one after the other under their own names', async () => {
    const { deps, saved } = exportDeps({ hydrateBoard: async (b) => ({ ...b, nodes: [{ id: 'n', type: 'prompt', x: 0, y: 0, data: { text: b.name } }] }) });
    await T.createVLExportCanvas(deps).exportBoards([{ id: 'a', name: '甲' }, { id: 'b', name: '乙' }]);
    expect(saved.map((s) => s.name)).toEqual(['甲.qlm.json', '乙.qlm.json']);
    expect(JSON.parse(saved[1].text).nodes[0].data.text).toBe('乙');
  });
});

describe('the export file\'s text', () => {
  const big = (c) => 'data:image/png;base64,' + c.repeat(70000);
  const node = (id, data) => ({ id, type: 'ref', x: 0, y: 0, data });
  test.each([
    ['no large image', 1, { app: 'orvelle', nodes: [node('a', { data: 'data:image/png;base64,AAAA', text: '提示 "引号"' })], edges: [], groups: [] }],
    ['large images in data, url and output items', 17, { app: 'orvelle', nodes: [
      node('a', { data: big('A'), url: big('B') }),
      { id: 'o', type: 'out', x: 1, y: 2, data: { outKind: 'images', items: [{ src: big('C'), label: 'x' }, 'junk', { src: 'https://e/1.png' }] } },
      node('b', { data: big('A') }), 'not a node', { id: 'c', type: 'prompt' },
    ], edges: [{ id: 'e', from: 'a', to: 'o' }], groups: [{ id: 'G', memberIds: ['a', 'b'] }] }],
    ['a large text that is not a plain data URL', 1, { app: 'orvelle', nodes: [node('a', { data: big('A') + '"\\\n', url: 'x'.repeat(70000) })] }],
    ['a board that holds a marker-like text', 5, { app: 'orvelle', nodes: [node('a', { data: big('A'), text: '"qlm-image-x-0"' })] }],
  ])('%s: the same text as the one-space JSON of the record', async (_, pieces, rec) => {
    // Large images go into the Blob as pieces of their own.
    const Real = globalThis.Blob;
    let count = 0;
    globalThis.Blob = class extends Real { constructor(parts, o) { super(parts, o); count = parts.length; } };
    let blob;
    try { blob = T.exportBlob(rec); } finally { globalThis.Blob = Real; }
    expect(count).toBe(pieces);
    expect(blob.type).toBe('application/json');
    expect(await blob.text()).toBe(JSON.stringify(rec, null, 1));
  });
});

describe('group export', () => {
  const nodes = [
    { id: 'a', type: 'prompt', x: 0, y: 0, data: {} },
    { id: 'b', type: 'prompt', x: 300, y: 0, data: {} },
    { id: 'c', type: 'prompt', x: 600, y: 0, data: {} },
  ];
  const edges = [{ id: 'e1', from: 'a', to: 'b' }, { id: 'e2', from: 'b', to: 'c' }];

  test('selected nodes, inner edges, whole groups and the pad of the one exact group', async () => {
    const groups = [{ id: 'G1', name: 'ab', memberIds: ['a', 'b'], pad: { t: 10, r: 0, b: 0, l: 0 } }, { id: 'G2', memberIds: ['b', 'c'] }];
    const { deps, saved, notices } = exportDeps({ nodes, edges, groups, sel: ['a', 'b'], uid: counterUid() });
    await T.createVLExportGroup(deps).exportSelectionGroup();
    expect(deps.askInput).toHaveBeenCalledWith({ title: '导出节点组', value: '节点组-2026-12-12', okText: '导出' });
    const rec = JSON.parse(saved[0].text);
    expect(rec).toMatchObject({
      app: 'orvelle', exportType: 'group', exportSummary: { nodes: 2, edges: 1, groups: 1 },
      group: { id: 'gx1', name: '节点组-2026-12-12', memberIds: ['a', 'b'], pad: { t: 10, r: 0, b: 0, l: 0 } },
    });
    expect(rec.edges.map((e) => e.id)).toEqual(['e1']);
    expect(rec.groups.map((g) => g.id)).toEqual(['G1']);
    expect(notices).toEqual([{ type: 'ok', text: '已导出节点组：节点组-2026-12-12.qlm.json' }]);
  });

  test('no selection asks for one; no exact group leaves the pad out', async () => {
    const empty = exportDeps({ nodes, edges, groups: [], sel: new Set() });
    await T.createVLExportGroup(empty.deps).exportSelectionGroup();
    expect(empty.notices).toEqual([{ type: 'err', text: '请先选择要导出的节点' }]);
    const { deps, saved } = exportDeps({ nodes, edges, groups: [{ id: 'G', memberIds: ['a', 'b', 'c'], pad: { t: 5 } }], sel: new Set(['a', 'b']) });
    await T.createVLExportGroup(deps).exportSelectionGroup();
    expect(JSON.parse(saved[0].text).group.pad).toBeUndefined();
  });
});

describe('import', () => {
  const fileOf = (obj) => new Blob([typeof obj === 'string' ? obj : JSON.stringify(obj)], { type: 'application/json' });
  const groupFile = {
    app: 'orvelle', version: 2, schemaVersion: 1, exportType: 'group',
    nodes: [
      { id: 'p', type: 'prompt', x: 100, y: 100, data: { text: 'hi' } },
      { id: 'q', type: 'prompt', x: 400, y: 100, data: {} },
      { id: 'o', type: 'out', x: 700, y: 100, data: {} },
      { id: 'z', type: 'no-such-type', x: 0, y: 0, data: {} },
    ],
    edges: [{ id: 'e1', from: 'p', to: 'q', batchSrcId: 'p' }, { id: 'e2', from: 'q', to: 'o' }, { id: 'e3', from: 'o', to: 'z' }],
    groups: [{ id: 'G', name: '', memberIds: ['p', 'q'] }, { id: 'solo', memberIds: ['p'] }],
    group: { id: 'gg', name: '收藏', memberIds: ['p', 'q', 'o'], pad: { t: 9 } },
  };

  function importDeps(over = {}) {
    const notices = [];
    const commits = [];
    const deps = {
      uid: counterUid(),
      nodes: [], edges: [], groups: [],
      setNotice: (n) => notices.push(n),
      commitCanvas: (n, e, g) => commits.push({ nodes: n, edges: e, groups: g }),
      pushHistory: vi.fn(),
      setSel: vi.fn(),
      confirm: vi.fn(async () => true),
      ...over,
    };
    return { deps, notices, commits };
  }

  const box = (n) => ({ x: n.x, y: n.y, w: n.w || 264, h: n.h || globalThis.QLMNodeTypes.nodeTypeH(n) });
  const overlap = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

  test('a 3-node, 2-edge group file dropped on a full canvas is appended clear of every node', async () => {
    // A canvas packed around the drop point.
    const existing = [];
    for (let i = 0; i < 6; i++) for (let j = 0; j < 4; j++) existing.push({ id: 'x' + i + j, type: 'prompt', x: i * 280, y: j * 230, data: {} });
    const { deps, notices, commits } = importDeps({ nodes: existing, edges: [{ id: 'old', from: 'x00', to: 'x10' }] });
    const r = await T.createVLImportCanvas(deps).importCanvasFile(fileOf(groupFile), true, 500, 300);
    expect(r).toMatchObject({ ok: true, nodes: 3, edges: 2 });
    expect(deps.confirm).not.toHaveBeenCalled();
    expect(deps.pushHistory).toHaveBeenCalledTimes(1);
    expect(notices).toEqual([{ type: 'ok', text: '✓ 已追加导入 3 个节点 / 2 条连线' }]);
    const c = commits[0];
    const added = c.nodes.slice(existing.length);
    expect(added.map((n) => n.type)).toEqual(['prompt', 'prompt', 'out']);
    for (const a of added) for (const e of existing) expect(overlap(box(a), box(e)), a.id + ' over ' + e.id).toBe(false);
    expect(new Set(added.map((n) => n.id)).size).toBe(3);
    expect(added.every((n) => !['p', 'q', 'o'].includes(n.id))).toBe(true);
    expect(added[0].data.text).toBe('hi');
    expect(c.edges.slice(1)).toEqual([
      { id: expect.any(String), from: added[0].id, to: added[1].id },
      { id: expect.any(String), from: added[1].id, to: added[2].id },
    ]);
    expect(c.edges.some((e) => 'batchSrcId' in e)).toBe(false);
    expect(c.groups.map((g) => [g.name, g.memberIds.length, 'pad' in g])).toEqual([['分组', 2, false], ['收藏', 3, false]]);
    expect(deps.setSel).toHaveBeenCalledWith(added.map((n) => n.id));
  });

  test('without a drop point the import is centred on the view', async () => {
    const { deps, commits } = importDeps({ canvasSize: { w: 1000, h: 800 }, viewport: { x: 0, y: 0, scale: 0.5 } });
    await T.createVLImportCanvas(deps).importCanvasFile(fileOf(groupFile), true);
    const added = commits[0].nodes;
    const xs = added.map(box);
    const cx = (Math.min(...xs.map((b) => b.x)) + Math.max(...xs.map((b) => b.x + b.w))) / 2;
    const cy = (Math.min(...xs.map((b) => b.y)) + Math.max(...xs.map((b) => b.y + b.h))) / 2;
    expect([cx, cy]).toEqual([1000, 800]);
  });

  test('replacing a non-empty board asks first and stops on "no"', async () => {
    const current = [{ id: 'keep', type: 'prompt', x: 0, y: 0, data: {} }];
    const no = importDeps({ nodes: current, confirm: vi.fn(async () => false) });
    expect(await T.createVLImportCanvas(no.deps).importCanvasFile(fileOf(groupFile), false)).toEqual({ ok: false, cancelled: true });
    expect(no.deps.confirm).toHaveBeenCalledWith({ title: '导入画布', text: '导入将替换当前画布（1 个节点），确定继续？', okText: '替换' });
    expect(no.commits).toEqual([]);
    const yes = importDeps({ nodes: current });
    await T.createVLImportCanvas(yes.deps).importCanvasFile(fileOf(groupFile), false);
    expect(yes.notices).toEqual([{ type: 'ok', text: '✓ 已导入 3 个节点 / 2 条连线' }]);
    expect(yes.commits[0].nodes.map((n) => n.type)).toEqual(['prompt', 'prompt', 'out']);
    expect(yes.deps.setSel).toHaveBeenCalledWith([]);
  });

  test('a position that is not a number goes beside the others; a bad size is dropped', async () => {
    const file = {
      app: 'orvelle', nodes: [
        { id: 'a', type: 'prompt', x: 0, y: 0, w: 300, data: {} },
        { id: 'b', type: 'prompt', x: 'abc', y: 10, w: -5, h: 'big', data: {} },
        { id: 'c', type: 'prompt', x: 50, y: null, w: Infinity, h: 0, data: {} },
      ],
    };
    const { deps, commits } = importDeps();
    await T.createVLImportCanvas(deps).importCanvasFile(fileOf(file), false);
    const [a, b, c] = commits[0].nodes;
    expect(a).toMatchObject({ x: 0, y: 0, w: 300 });
    for (const n of [b, c]) {
      expect(Number.isFinite(n.x) && Number.isFinite(n.y)).toBe(true);
      expect('w' in n || 'h' in n).toBe(false);
      expect(overlap(box(n), box(a))).toBe(false);
    }
    expect(overlap(box(b), box(c))).toBe(false);
  });

  test.each([
    ['another app', { app: 'other', nodes: [] }, '导入失败：文件格式不正确（应为 .qlm.json）'],
    ['no node list', { app: 'orvelle' }, '导入失败：文件格式不正确（应为 .qlm.json）'],
    ['not JSON', '{oops', '导入失败：文件格式不正确（应为 .qlm.json）'],
    ['a newer schema', { app: 'orvelle', schemaVersion: 2, nodes: [] }, '导入失败：画布数据版本过新，请升级应用后再导入'],
    ['only unknown types', { app: 'orvelle', nodes: [{ id: 'z', type: 'nope', x: 0, y: 0 }] }, '未识别到可导入的节点'],
  ])('%s is refused and nothing is committed', async (_, file, text) => {
    const { deps, notices, commits } = importDeps();
    await T.createVLImportCanvas(deps).importCanvasFile(fileOf(file), true, 0, 0);
    expect(notices).toEqual([{ type: 'err', text }]);
    expect(commits).toEqual([]);
  });

  // What would break the board is left out or replaced, in both modes; the
  // board is stored as JSON, so what matters is what a JSON round trip keeps.
  const breaking = {
    app: 'orvelle', nodes: [
      { id: 'a', type: 'prompt', x: 0, y: 0, data: { text: 'a' } },
      { id: 'b', type: 'prompt', x: 400, y: 0, data: {} },
      { id: 'far', type: 'prompt', x: 1e308, y: -1e308, w: 1e308, h: 1e9, data: {} },
      { id: 'r', type: 'ref', x: 800, y: 0, data: { data: { __file: '/home/u/secret.png' }, url: '', extra: [{ deep: { __file: '/etc/passwd' } }] } },
    ],
    edges: [
      { id: 'e1', from: 'a', to: 'b' }, { id: 'e2', from: 'a', to: 'b' }, { id: 'e3', from: 'b', to: 'b' }, { id: 'e4', from: 'b', to: 'r' },
    ],
  };
  test.each([['replacing', false], ['appended', true]])('%s: self and repeated edges, absurd positions and sizes and file references do not come in', async (_, append) => {
    const { deps, notices, commits } = importDeps({ nodes: append ? [{ id: 'old', type: 'prompt', x: 0, y: 0, data: {} }] : [] });
    await T.createVLImportCanvas(deps).importCanvasFile(fileOf(breaking), append, 100, 100);
    expect(notices[0]).toEqual({ type: 'ok', text: (append ? '✓ 已追加导入 ' : '✓ 已导入 ') + '4 个节点 / 2 条连线' });
    const stored = JSON.parse(JSON.stringify(commits[0]));
    const added = stored.nodes.slice(append ? 1 : 0);
    const [a, b, far, r] = added;
    expect(stored.edges.slice(0).map((e) => [e.from, e.to])).toEqual([[a.id, b.id], [b.id, r.id]]);
    for (const n of stored.nodes) {
      expect(Number.isFinite(n.x) && Number.isFinite(n.y), JSON.stringify(n)).toBe(true);
      expect(Math.abs(n.x) < 1e6 && Math.abs(n.y) < 1e6).toBe(true);
    }
    expect('w' in far || 'h' in far).toBe(false);
    for (const n of [a, b, r]) expect(overlap(box(far), box(n))).toBe(false);
    expect(JSON.stringify(stored)).not.toContain('__file');
    expect(r.data.data).toBe(null);
  });

  test.each([['replacing', false], ['appended', true]])('%s: 130,000 nodes import (no argument spreads over every node)', async (_, append) => {
    const nodes = [];
    for (let i = 0; i < 130000; i++) nodes.push({ id: 'n' + i, type: 'prompt', x: (i % 400) * 300, y: Math.floor(i / 400) * 200, data: {} });
    nodes.push({ id: 'lost', type: 'prompt', x: 'x', y: 0, data: {} });
    const { deps, notices, commits } = importDeps({ nodes: append ? [{ id: 'old', type: 'prompt', x: 0, y: 0, data: {} }] : [] });
    const r = await T.createVLImportCanvas(deps).importCanvasFile(fileOf({ app: 'orvelle', nodes }), append, 0, 0);
    expect(r, JSON.stringify(notices)).toMatchObject({ ok: true, nodes: 130001 });
    const lost = commits[0].nodes[commits[0].nodes.length - 1];
    expect(Number.isFinite(lost.x) && Number.isFinite(lost.y)).toBe(true);
  }, 60000);

  test('dangerous member names in a file never reach the board', async () => {
    const text = '{"app":"orvelle","nodes":[{"id":"a","type":"prompt","x":0,"y":0,"data":{"__proto__":{"polluted":true},"text":"t"}}]}';
    const { deps, commits } = importDeps();
    await T.createVLImportCanvas(deps).importCanvasFile(fileOf(text), false);
    const n = commits[0].nodes[0];
    expect(Object.prototype.hasOwnProperty.call(n.data, '__proto__')).toBe(false);
    expect(n.data.polluted).toBeUndefined();
    expect(n.data.text).toBe('t');
  });
});

describe('run diagnostics file', () => {
  test('tasks per job with normalised states, and no configured key anywhere in the file', async () => {
    const secret = 'sk-live-SECRET-1234567890abcdef';
    localStorage.setItem('qlm_web_cfg', JSON.stringify({ providers: [{ id: 'p', keys: [{ id: 'k', name: 'main', key: secret }] }] }));
    const saved = [];
    const toasts = [];
    const deps = {
      now: () => NOW,
      version: 'v3', commit: 'abc1234', activeWsId: 'ws1', nodes: [{ id: 'n1' }, { id: 'n2' }],
      knownStates: ['queued', 'running', 'completed', 'failed'],
      liveRuns: [
        { key: 'n1::all', runId: 'run-1', nodeId: 'n1', jobs: [{ state: 'completed' }, { state: 'partial-failed', error: 'bad ' + secret, retryCount: 2 }] },
        { key: 'n2::t', runId: 'run-2', nodeId: 'n2', state: '', done: 0, total: 3 },
      ],
      storageCheck: async () => ({ ok: false, issues: [{ message: 'key ' + secret }] }),
      scheduler: { active: 1, queued: 2 },
      saveBlob: async (b, name) => saved.push({ name, text: await b.text() }),
      showToast: (t) => toasts.push(t),
    };
    const r = await T.createVLExportDiag(deps).onExportDiag();
    expect(r.ok).toBe(true);
    expect(saved[0].name).toBe('orvelle-diagnostics-2026-12-12.json');
    expect(saved[0].text).not.toContain(secret);
    const rec = JSON.parse(saved[0].text);
    expect(rec.tasks).toEqual([
      { id: 'n1::all:0', nodeId: 'n1', state: 'completed', attempts: 0, progress: { done: 1, total: 1 } },
      { id: 'n1::all:1', nodeId: 'n1', state: 'failed', attempts: 2, progress: { done: 0, total: 1 }, error: { category: 'generation', code: 'job-failed', retryable: true } },
      { id: 'n2::t', nodeId: 'n2', state: 'unknown', attempts: 0, progress: { done: 0, total: 3 } },
    ]);
    expect(rec.scheduler).toEqual({ active: 1, queued: 2 });
    expect([rec.version, rec.commit, rec.workspace]).toEqual(['v3', 'abc1234', { id: 'ws1', nodeCount: 2 }]);
    expect(toasts).toEqual(['已导出运行诊断（不含 Key、提示词和图片）']);
  });

  test('without the diagnostics module it says so', async () => {
    const notices = [];
    await T.createVLExportDiag({ diagnostics: { toJson: null }, setNotice: (n) => notices.push(n) }).onExportDiag();
    expect(notices).toEqual([{ type: 'err', text: '当前环境不支持运行诊断导出' }]);
  });
});
