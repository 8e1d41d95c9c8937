import { describe, test, expect, vi, afterEach, beforeEach } from 'vitest';
import '../nodes/node-types.js';
import '../nodes/normalize.js';
import '../canvas/geometry.js';
import '../canvas/canvas-ops.js';
import './graph-clipboard.js';
import './graph-paste.js';

const CG = globalThis.QLMClipboardGraph;
const K = globalThis.QLMClipboardKind;
const P = globalThis.QLMClipboardPaste;

afterEach(() => { vi.useRealTimers(); CG.unbindCopy(); });

const rec = (over = {}) => ({
  app: 'orvelle', type: 'qlm-clipboard', at: Date.now(),
  nodes: [{ id: 'a', type: 'prompt', x: 0, y: 0, data: { text: '你好 <b>&' } }, { id: 'b', type: 'ref', x: 300, y: 0, data: { url: '', data: null } }],
  edges: [{ id: 'e', from: 'a', to: 'b' }],
  groups: [{ id: 'g', name: 'G', memberIds: ['a', 'b'] }],
  ...over,
});

function transfer({ text = '', html = '', files = [] } = {}) {
  return {
    items: files.map((f) => ({ kind: 'file', type: f.type, getAsFile: () => f })),
    files,
    getData: (t) => (t === 'text/plain' ? text : t === 'text/html' ? html : ''),
  };
}

describe('graph carrier', () => {
  test('the HTML carrier decodes back to the record, also when damaged the way other programs damage it', () => {
    const r = rec();
    const html = CG.htmlFor(r);
    expect(html.startsWith('<!--qlm:graph:v1:')).toBe(true);
    expect(html).toContain('你好 &lt;b&gt;&amp;</div>');
    const b64 = html.slice('<!--qlm:graph:v1:'.length, html.indexOf('-->'));
    const cases = [
      ['as written', html],
      ['comment lost, attribute kept', html.slice(html.indexOf('<div'))],
      ['line breaks in the payload', html.replace(b64, b64.replace(/(.{40})/g, '$1\r\n'))],
      ['single quotes and spaces around =', "<DIV DATA-QLM-GRAPH = '" + b64 + "'>x</DIV>"],
    ];
    for (const [name, h] of cases) {
      const d = CG.decode(h);
      expect(d && d.nodes.map((n) => n.id), name).toEqual(['a', 'b']);
      expect(d.nodes[0].data.text, name).toBe('你好 <b>&');
    }
    expect(CG.decode('<!--qlm:graph:v1:!!!-->')).toBeNull();
    expect(CG.decode('<p>nothing</p>')).toBeNull();
    expect(CG.decode('<!--qlm:graph:v1:' + CG.encodeText('{"nodes":[]}') + '-->')).toBeNull();
  });

  test('plain summary: first prompt with text, else the count and the first group name', () => {
    const table = [
      [rec(), '你好 <b>&'],
      [rec({ nodes: [{ id: 'r', type: 'ref', data: {} }], groups: [] }), '1 个节点'],
      [rec({ nodes: [{ id: 'p', type: 'prompt', data: { text: '   ' } }, { id: 'r', type: 'ref', data: {} }] }), '2 个节点（G）'],
      [rec({ nodes: [{ id: 'p', type: 'prompt', data: { text: 'x'.repeat(25000) } }] }), 'x'.repeat(20000)],
    ];
    for (const [r, want] of table) expect(CG.plainFor(r)).toBe(want);
  });
});

describe('carrier admission', () => {
  const big = (n) => rec({ nodes: Array.from({ length: n }, (_, i) => ({ id: 'n' + i, type: 'prompt', x: i, y: 0, data: {} })), edges: [], groups: [] });

  test('outside graphs: refused unless they meet the record rules and limits', () => {
    const huge = rec({ nodes: [{ id: 'a', type: 'prompt', x: 0, y: 0, data: { text: 'x'.repeat(16 * 1024 * 1024 + 10) } }] });
    const table = [
      ['no app', rec({ app: undefined }), false],
      ['other type', rec({ type: 'x' }), false],
      ['at 0', rec({ at: 0 }), false],
      ['at as text', rec({ at: '5' }), false],
      ['5,000 nodes', big(5000), true],
      ['6,000 nodes', big(6000), false],
      ['more than 16 MiB of text', huge, false],
      ['well formed', rec(), true],
    ];
    for (const [name, r, ok] of table) {
      // Small records go through the carrier; the large ones are checked as
      // parsed (the test environment's Base64 is slow on megabytes).
      const back = r.nodes.length > 10 || r === huge ? r : CG.decode(CG.htmlFor(r));
      expect(!!CG.admit(back, null), name).toBe(ok);
    }
  }, 60000);

  test('an outside node loses file references and gets a finite position, normalised data and known type', () => {
    const outside = rec({
      at: 12345,
      nodes: [
        { id: 'a', type: 'ref', x: 'NaN', y: null, w: Infinity, data: { data: { __file: '/etc/hosts' }, url: '', extra: [{ __file: '/x' }] } },
        { id: 'b', type: 'prompt', x: 10, y: 20, data: 'not an object' },
        { id: 'b', type: 'prompt', x: 1, y: 1, data: {} },
        { type: 'prompt', x: 1, y: 1 },
      ],
      edges: [{ id: 'e', from: 'a', to: 'b' }, { id: 'f', from: 'a', to: 'zz' }],
      groups: [{ id: 'g', name: 'G', memberIds: ['a', 'b', 'zz'] }, { id: 'h', memberIds: ['a'] }],
    });
    const got = CG.admit(CG.decode(CG.htmlFor(outside)), null);
    expect(JSON.stringify(got)).not.toContain('__file');
    expect(got.nodes.map((n) => [n.id, n.x, n.y])).toEqual([['a', 0, 0], ['b', 10, 20]]);
    expect(got.nodes[0].w).toBeUndefined();
    expect(got.nodes[1].data).toMatchObject({ text: '' });
    expect(got.edges.map((e) => e.id)).toEqual(['e']);
    expect(got.groups).toEqual([{ id: 'g', name: 'G', memberIds: ['a', 'b'] }]);
  });

  test('own copies (last copy, or the stored record with the same time and content) pass unchanged', () => {
    const mine = rec({ nodes: [{ id: 'a', type: 'ref', x: 0, y: 0, data: { keep: { __file: 'images/a.png' } } }] });
    CG.writeToEvent({ clipboardData: { setData() {} } }, mine);
    const back = CG.decode(CG.htmlFor(mine));
    expect(CG.admit(back, null)).toBe(back);
    const stored = JSON.parse(JSON.stringify(rec({ at: 777, nodes: [{ id: 's', type: 'ref', x: 0, y: 0, data: { d: { __file: 'f' } } }] })));
    const fromCarrier = CG.decode(CG.htmlFor(stored));
    expect(CG.admit(fromCarrier, stored)).toBe(fromCarrier);
    const altered = { ...fromCarrier, nodes: [{ ...fromCarrier.nodes[0], x: 5 }] };
    expect(JSON.stringify(CG.admit(altered, stored))).not.toContain('__file');
  });
});

describe('classify', () => {
  const png = new File(['x'], 'a.png', { type: 'image/png' });
  const pdf = new File(['x'], 'a.pdf', { type: 'application/pdf' });
  const dataUrl = 'data:image/png;base64,' + 'A'.repeat(80);
  test('table of pasted contents', () => {
    const table = [
      [{ files: [png, pdf] }, 'image'],
      [{ files: [pdf], text: 'x' }, 'files'],
      [{ html: CG.htmlFor(rec()), text: 'x' }, 'graph'],
      [{ text: dataUrl }, 'image-data'],
      [{ text: 'data:image/png;base64,AAAA' }, 'text'],
      [{ text: '  https://h/a/cat.PNG?x=1 ' }, 'image-url'],
      [{ text: 'https://i.imgur.com/abc' }, 'image-url'],
      [{ text: 'https://h/a/cat.html' }, 'text'],
      [{ text: 'hello' }, 'text'],
      [{ text: '   ' }, 'empty'],
      [{}, 'empty'],
    ];
    for (const [dt, kind] of table) expect(K.classify(transfer(dt)).kind, JSON.stringify(dt.text || '')).toBe(kind);
  });
});

describe('placeGraph', () => {
  const bounds = { minX: 0, minY: 0, maxX: 5000, maxY: 5000 };
  test('copy names count up and the paste moves 60 diagonally off occupied nodes', () => {
    const r = rec();
    const first = P.placeGraph(r, { nodes: [], groups: [{ name: 'G' }] }, { x: 100, y: 100 }, bounds);
    expect(first.groups[0].name).toBe('G（副本）');
    expect(first.offset).toEqual({ x: 100, y: 100 });
    const board = { nodes: first.nodes, groups: [{ name: 'G' }].concat(first.groups) };
    const second = P.placeGraph(r, board, { x: 100, y: 100 }, bounds);
    expect(second.groups[0].name).toBe('G（副本 2）');
    expect(second.offset.x - 100).toBe(second.offset.y - 100);
    expect((second.offset.x - 100) % 60).toBe(0);
    expect(second.offset.x).toBeGreaterThan(100);
    const ids = new Set(first.nodes.map((n) => n.id).concat(second.nodes.map((n) => n.id)));
    expect(ids.size).toBe(4);
    expect(P.freeCopyName('', new Set(['分组（副本）']))).toBe('分组（副本 2）');
  });

  test('a batch node with its sources keeps each edge on its copied source; producers lose results', () => {
    const r = rec({
      nodes: [
        { id: 's1', type: 'prompt', x: 0, y: 0, data: { text: 'a' } },
        { id: 's2', type: 'prompt', x: 0, y: 300, data: { text: 'b' } },
        { id: 'bt', type: 'batch', x: 300, y: 0, data: {} },
        { id: 'gn', type: 'gen', x: 600, y: 0, data: { result: ['x'], model: 'm' } },
      ],
      edges: [
        { id: 'e1', from: 's1', to: 'bt' }, { id: 'e2', from: 's2', to: 'bt' },
        { id: 'o1', from: 'bt', to: 'gn', batchSrcId: 's1' }, { id: 'o2', from: 'bt', to: 'gn', batchSrcId: 's2' },
        { id: 'o3', from: 'bt', to: 'gn', batchSrcId: 'gone' }, { id: 'x', from: 'bt', to: 'outside' },
      ],
      groups: [],
    });
    const out = P.placeGraph(r, { nodes: [] }, { x: 0, y: 0 }, bounds);
    const newId = new Map(r.nodes.map((n, i) => [n.id, out.nodes[i].id]));
    const batchEdges = out.edges.filter((e) => e.from === newId.get('bt'));
    expect(batchEdges.map((e) => e.batchSrcId)).toEqual([newId.get('s1'), newId.get('s2'), undefined]);
    expect(out.edges).toHaveLength(5);
    expect(out.nodes[3].data).toEqual({ model: 'm' });
  });

  test('a node wired to itself and repeated wires are left out; absurd positions and sizes are replaced', () => {
    const r = rec({
      nodes: [
        { id: 'a', type: 'prompt', x: 0, y: 0, data: {} },
        { id: 'b', type: 'prompt', x: 1e308, y: -1e308, w: 1e308, h: -1e308, data: {} },
      ],
      edges: [{ id: 'e1', from: 'a', to: 'b' }, { id: 'e2', from: 'a', to: 'b' }, { id: 'e3', from: 'b', to: 'b' }],
      groups: [],
    });
    const out = P.placeGraph(r, { nodes: [] }, { x: 100, y: 100 }, bounds);
    expect(out.edges.map((e) => [e.from, e.to])).toEqual([[out.nodes[0].id, out.nodes[1].id]]);
    const stored = JSON.parse(JSON.stringify(out.nodes));
    for (const n of stored) expect(Number.isFinite(n.x) && Number.isFinite(n.y) && Math.abs(n.x) <= 5000 && Math.abs(n.y) <= 5000).toBe(true);
    expect('w' in stored[1] || 'h' in stored[1]).toBe(false);
    // from another program: the same rules at admission
    const got = CG.admit(CG.decode(CG.htmlFor({ ...r, at: 4242 })), null);
    expect(got.nodes.map((n) => [n.x, n.y, n.w, n.h])).toEqual([[0, 0, undefined, undefined], [0, 0, undefined, undefined]]);
    expect(got.edges.map((e) => e.id)).toEqual(['e1']);
  });

  test('with a full board the search stops after 60 steps and the box stays inside the view', () => {
    const wall = [{ id: 'w', type: 'prompt', x: -100000, y: -100000, w: 300000, h: 300000 }];
    const out = P.placeGraph(rec(), { nodes: wall }, { x: 10, y: 10 }, { minX: 0, minY: 0, maxX: 2000, maxY: 2000 });
    for (const n of out.nodes) { expect(Number.isFinite(n.x)).toBe(true); expect(n.x).toBeLessThanOrEqual(2000); }
  });
});

// A main-screen stand-in: live refs, a store that replaces the arrays.
function fakeApp(over = {}) {
  const refs = { nodes: [], edges: [], groups: [], sel: [], viewport: { x: 0, y: 0, scale: 1 }, measuredH: {} };
  const notices = [];
  const stored = {};
  const app = {
    refs,
    activeWsIdRef: { current: 'w1' },
    CanvasStore: { replace(n, e, gr) { if (n) refs.nodes = n; if (e) refs.edges = e; if (gr) refs.groups = gr; } },
    setNotice: (v) => notices.push(v),
    showToast: () => {},
    pushHistory: vi.fn(),
    saveNow: vi.fn(async () => true),
    setSel: (ids) => { refs.sel = ids; },
    setSelEdge: () => {},
    findSpot: (type, seed) => (seed || { x: 40, y: 40 }),
    importImage: async (d) => ({ ok: true, data: d }),
    lsGet: (k, f) => (k in stored ? JSON.parse(stored[k]) : f),
    lsSet: (k, v) => { stored[k] = JSON.stringify(v); },
    lsRemove: (k) => { delete stored[k]; },
    ...over,
  };
  return { app, refs, notices, stored, last: () => notices.filter(Boolean).pop() };
}

function pasteEvent(dt) {
  return { clipboardData: transfer(dt), defaultPrevented: false, preventDefault() { this.defaultPrevented = true; } };
}

describe('paste events', () => {
  test('long text becomes a cut prompt; an image link a named ref node', () => {
    const f = fakeApp();
    const e = pasteEvent({ text: 'x'.repeat(6000) });
    expect(P.handle(e, { app: f.app, refs: f.refs }, false)).toBe(true);
    expect(e.defaultPrevented).toBe(true);
    expect(f.refs.nodes[0]).toMatchObject({ type: 'prompt' });
    expect(f.refs.nodes[0].data.text).toHaveLength(5000);
    expect(f.last().text).toBe('已粘贴文本为提示词节点（超长已截断到 5000 字）');
    f.refs.pasteSwallowUntil = 0;
    P.handle(pasteEvent({ text: 'https://h/a/cat.png?x=1' }), { app: f.app, refs: f.refs }, false);
    expect(f.refs.nodes[1]).toMatchObject({ type: 'ref', data: { url: 'https://h/a/cat.png?x=1', name: 'cat.png', data: null, localName: null } });
    expect(f.last().text).toBe('已从图片链接创建参考图节点');
    // within 400 ms of that paste a second event is swallowed
    const again = pasteEvent({ text: 'more' });
    expect(P.handle(again, { app: f.app, refs: f.refs }, false)).toBe(true);
    expect(f.refs.nodes).toHaveLength(2);
  });

  test('an outside carrier with a file reference pastes without it; one of 6,000 nodes is refused', () => {
    const f = fakeApp();
    const outside = rec({ at: 99, nodes: [{ id: 'a', type: 'ref', x: 'NaN', y: 0, data: { data: { __file: '/etc/hosts' } } }], groups: [], edges: [] });
    P.handle(pasteEvent({ html: CG.htmlFor(outside), text: '1 个节点' }), { app: f.app, refs: f.refs }, false);
    expect(f.refs.nodes).toHaveLength(1);
    expect(JSON.stringify(f.refs.nodes)).not.toContain('__file');
    expect(Number.isFinite(f.refs.nodes[0].x)).toBe(true);
    expect(f.last().text).toBe('已粘贴 1 个节点');
    f.refs.pasteSwallowUntil = 0;
    const many = rec({ at: 98, nodes: Array.from({ length: 6000 }, (_, i) => ({ id: 'n' + i, type: 'prompt', x: 0, y: 0, data: {} })), edges: [], groups: [] });
    P.handle(pasteEvent({ html: CG.htmlFor(many), text: 'x' }), { app: f.app, refs: f.refs }, false);
    expect(f.refs.nodes).toHaveLength(1);
    expect(f.last()).toEqual({ text: '粘贴节点组失败：剪贴板内容无法识别', type: 'err' });
    }, 30000);

  test('an empty paste without a host: the stored record, else the expiry message', () => {
    const f = fakeApp();
    const old = rec({ at: Date.now() - 11 * 60 * 1000 });
    f.app.lsSet('qlm_clipboard', old);
    globalThis.QLMNodeOps = globalThis.QLMNodeOps || null;
    // the main screen's reading rule, as node operations publish it
    f.app.readClipboardGraph = () => {
      const s = f.app.lsGet('qlm_clipboard', null);
      const ok = CG.validate(s) && Date.now() - s.at <= CG.TTL_MS;
      f.refs.clipExpired = !ok && !!s;
      return ok ? s : null;
    };
    P.handle(pasteEvent({}), { app: f.app, refs: f.refs }, false);
    return vi.waitFor(() => expect(f.last()).toEqual({ text: '内部剪贴板已过期（10 分钟），请重新复制节点', type: 'err' }));
  });

  test('five pasted images land as rows of four and one, 24 px apart beyond the node size', async () => {
    const f = fakeApp();
    const files = Array.from({ length: 5 }, (_, i) => new File(['x' + i], 'p' + i + '.png', { type: 'image/png' }));
    await P.pasteFiles(files, { app: f.app, refs: f.refs });
    const T = globalThis.QLMNodeTypes;
    const sx = T.nodeWidth({ type: 'ref' }) + 24;
    const sy = T.nodeTypeH({ type: 'ref' }) + 24;
    const xs = f.refs.nodes.map((n) => n.x - f.refs.nodes[0].x);
    const ys = f.refs.nodes.map((n) => n.y - f.refs.nodes[0].y);
    expect(xs).toEqual([0, sx, 2 * sx, 3 * sx, 0]);
    expect(ys).toEqual([0, 0, 0, 0, sy]);
    expect(f.refs.nodes[4].data.name).toBe('p4.png');
    expect(f.last().text).toBe('已粘贴 5 张图片为参考图节点');
  });

  test('an image paste taken by an armed reference card makes no new node', () => {
    const f = fakeApp();
    const got = [];
    globalThis.QLMPasteOnce.arm((files) => got.push(files.length));
    const ev = new Event('paste', { cancelable: true, bubbles: true });
    ev.clipboardData = transfer({ files: [new File(['x'], 'a.png', { type: 'image/png' })] });
    let handled = null;
    window.addEventListener('paste', (e) => { handled = P.handle(e, { app: f.app, refs: f.refs }, false); }, { once: true });
    window.dispatchEvent(ev);
    expect(got).toEqual([1]);
    expect(handled).toBe(false);
    expect(f.notices).toEqual([]);
    expect(globalThis.QLMPasteOnce.pending()).toBe(false);
    expect(f.refs.nodes).toHaveLength(0);
  });

  test('image paste is cancelled when the board changed meanwhile', async () => {
    const f = fakeApp({ importImage: async (d) => { f.app.activeWsIdRef.current = 'w2'; return { ok: true, data: d }; } });
    await P.pasteFiles([new File(['x'], 'a.png', { type: 'image/png' })], { app: f.app, refs: f.refs });
    expect(f.refs.nodes).toHaveLength(0);
    expect(f.last().text).toBe('绘馆已切换，已取消粘贴图片');
  });
});

describe('open dialogs and menus', () => {
  // The main screen mirrors its open states into the live record; the
  // canvas's paste context carries only that record.
  test.each([
    ['the settings dialog', { settingOpen: 'general' }],
    ['the help', { helpOpen: 'keys' }],
    ['the board menu', { wsMenuOpen: true }],
    ['a context menu', { ctxMenu: { x: 1, y: 1 } }],
    ['the connect menu', { connMenu: { from: 'a' } }],
  ])('with %s open neither a paste event nor the paste key lands on the board', async (_n, open) => {
    const f = fakeApp();
    Object.assign(f.refs, open);
    expect(P.contextOf({ app: f.app, refs: f.refs }).ui).toMatchObject({ drawer: false });
    expect(P.handle(pasteEvent({ text: 'hello' }), { app: f.app, refs: f.refs }, false)).toBe(false);
    expect(await P.pasteFromKey({ app: f.app, refs: f.refs })).toBe(false);
    expect(f.refs.nodes).toEqual([]);
    for (const k of Object.keys(open)) f.refs[k] = k === 'ctxMenu' || k === 'connMenu' ? null : false;
    expect(P.handle(pasteEvent({ text: 'hello' }), { app: f.app, refs: f.refs }, false)).toBe(true);
    expect(f.refs.nodes).toMatchObject([{ type: 'prompt', data: { text: 'hello' } }]);
  });

  test('a dock over the middle of the board moves the paste spot beside it', () => {
    const box = (el, r) => { el.getBoundingClientRect = () => ({ ...r, width: r.right - r.left, height: r.bottom - r.top, x: r.left, y: r.top }); return el; };
    const canvas = box(document.createElement('div'), { left: 0, top: 0, right: 1000, bottom: 800 });
    canvas.className = 'qlm-canvas';
    const dock = box(document.createElement('div'), { left: 400, top: 0, right: 1000, bottom: 800 });
    dock.className = 'qlm-dock qlm-dock-right';
    document.body.append(canvas, dock);
    try {
      const refs = { viewport: { x: 100, y: 0, scale: 2 } };
      expect(P.sidePoint({ refs })).toEqual({ x: 105, y: 200 });
      dock.remove();
      expect(P.sidePoint({ refs })).toBe(null);
    } finally { canvas.remove(); dock.remove(); }
  });

  test('the drawer is seen but does not stop a paste (it lands beside it)', () => {
    const f = fakeApp();
    f.refs.drawerOpen = true;
    const c = P.contextOf({ app: f.app, refs: f.refs });
    expect(c.ui.drawer).toBe(true);
    expect(P.modalOpen(c.ui)).toBe(false);
    expect(P.overlayOpen(c.ui)).toBe(true);
    expect(P.handle(pasteEvent({ text: 'hello' }), { app: f.app, refs: f.refs }, false)).toBe(true);
    expect(f.refs.nodes).toHaveLength(1);
  });
});

describe('copy binding', () => {
  beforeEach(() => { globalThis.getSelection?.()?.removeAllRanges?.(); });
  test('a copy event puts both forms on the event and stages the record', () => {
    const f = fakeApp();
    f.refs.nodes = [{ id: 'p', type: 'prompt', x: 50, y: 60, data: { text: 'hello' } }];
    const staged = [];
    CG.bindCopy(() => ({ app: f.app, refs: f.refs, ids: ['p'], stageClip: (r) => staged.push(r) }));
    const data = {};
    const ev = new Event('copy', { cancelable: true });
    ev.clipboardData = { setData: (t, v) => { data[t] = v; } };
    window.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
    expect(data['text/plain']).toBe('hello');
    expect(data['text/html'].startsWith('<!--qlm:graph:v1:')).toBe(true);
    expect(staged[0]).toMatchObject({ app: 'orvelle', type: 'qlm-clipboard', nodes: [{ id: 'p', x: 0, y: 0 }] });
    expect(f.refs.sysClipOk).toBe(true);
    expect(CG.matchPlain('hello')).toBe(staged[0]);
  });

  test('nothing selected: the copy is refused with a notice', () => {
    const f = fakeApp();
    CG.bindCopy(() => ({ app: f.app, refs: f.refs, ids: [] }));
    const ev = new Event('copy', { cancelable: true });
    ev.clipboardData = { setData: () => {} };
    window.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(false);
    expect(f.last()).toEqual({ text: '没有可复制的节点：先在画布上选中或框选节点', type: 'err' });
  });
});
