import { describe, test, expect, vi } from 'vitest';
import './results.js';

const R = () => globalThis.QLMGenerationResults;
const A = () => globalThis.QLMGenerationResultsApp;
const entry = (promptId, vi, at, extra = {}) => ({ promptId, vi, at, label: promptId, taskTitle: '', items: [{ ok: true, url: 'https://x/' + promptId + vi }], ...extra });

describe('normalising answers', () => {
  test.each([
    ['https://x/a.png', [{ ok: true, url: 'https://x/a.png' }]],
    [{ data: [] }, [{ ok: false, error: '服务返回空结果', errorType: 'empty' }]],
    [[], [{ ok: false, error: '服务返回空结果', errorType: 'empty' }]],
    [[{ ok: true, url: ' https://x/b.png ', width: 5 }], [{ ok: true, url: 'https://x/b.png', width: 5 }]],
    [[{ b64_json: 'AAA' }], [{ ok: false, error: '上游返回了 Base64，而不是 URL；已拒绝保存', errorType: 'url-only' }]],
    [[{ error: 'boom' }], [{ ok: false, error: 'boom', errorType: 'unknown' }]],
    [[{ ok: false, error: '已手动结束', errorType: 'cancelled' }], [{ ok: false, error: '已手动结束', errorType: 'cancelled' }]],
    [[{ url: 'ftp://x' }], [{ ok: false, error: '服务返回无效结果', errorType: 'invalid' }]],
    [[42], [{ ok: false, error: '服务返回无效结果', errorType: 'invalid' }]],
  ])('%j', (answer, items) => {
    const job = { t: { id: 't' }, i: 0 };
    const out = A().normalizeGenerationResult(answer, job);
    expect(out).toEqual(items);
    expect(out[0].job).toBe(job);
  });
});

describe('entries and the history list', () => {
  test('labels: title, else the first 16 characters, else 任务; variant suffix when several', () => {
    expect(A().createGenerationResultEntry({ t: { id: 'a', title: ' T ' }, i: 1, tv: 3 }, []).label).toBe('T · 2');
    expect(A().createGenerationResultEntry({ t: { id: 'a', text: '0123456789abcdefXYZ' }, i: 0, tv: 1 }, []).label).toBe('0123456789abcdef');
    expect(A().createGenerationResultEntry({ t: { id: 'a' }, i: 0, tv: 1 }, [], null)).toMatchObject({ label: '任务', snapshot: null, promptId: 'a', vi: 0 });
  });

  test('rerunning one variant replaces only its entry', () => {
    const list = [entry('t', 0, 1), entry('t', 1, 2), entry('t', 2, 3), entry('u', 1, 4)];
    const next = A().upsertGenerationEntry(list, entry('t', 1, 9, { label: 'new' }));
    expect(next.map((e) => [e.promptId, e.vi, e.at])).toEqual([['t', 0, 1], ['t', 2, 3], ['u', 1, 4], ['t', 1, 9]]);
    expect(list).toHaveLength(4);
  });

  test('75 stored entries load as the 60 newest, oldest first; 60 keep their order', () => {
    const many = Array.from({ length: 75 }, (_, i) => entry('t' + i, 0, ((i * 37) % 75) + 1));
    const node = R().slimNode({ id: 'g', data: { result: many } });
    expect(node.data.result).toHaveLength(60);
    const ats = node.data.result.map((e) => e.at);
    expect(ats).toEqual([...ats].sort((a, b) => a - b));
    expect(Math.min(...ats)).toBe(16);
    const sixty = Array.from({ length: 60 }, (_, i) => entry('s' + i, 0, 100 - i));
    expect(R().slimNode({ id: 'g', data: { result: sixty } }).data.result.map((e) => e.at)).toEqual(sixty.map((e) => e.at));
  });

  test('a stored board never holds snapshots or job references; boards without histories stay the same object', () => {
    const e = A().createGenerationResultEntry({ t: { id: 't' }, i: 0, tv: 1 }, A().normalizeGenerationResult('https://x/1.png', { t: {} }), { version: 1 });
    e.items[0].data = 'data:inline';
    const ws = { id: 'w', nodes: [{ id: 'g', data: { result: [e] } }] };
    const text = JSON.stringify(R().slimWs(ws));
    expect(text).not.toContain('snapshot');
    expect(text).not.toContain('data:inline');
    const plain = { id: 'w2', nodes: [{ id: 'p', data: { text: 'x' } }] };
    expect(R().slimWs(plain)).toBe(plain);
  });

  test('merge: the newer entry wins; on equal times the incoming board wins', () => {
    const incoming = { id: 'w', nodes: [{ id: 'g', data: { result: [entry('t', 0, 5, { label: 'in' }), entry('t', 1, 3, { label: 'in' })] } }, { id: 'x', data: {} }] };
    const local = { id: 'w', nodes: [{ id: 'g', data: { result: [entry('t', 0, 5, { label: 'loc' }), entry('t', 1, 4, { label: 'loc' }), entry('t', 2, 1, { label: 'loc' })] } }, { id: 'only-local', data: {} }] };
    const m = R().mergeWsList([incoming], [local])[0];
    expect(m.nodes.map((n) => n.id)).toEqual(['g', 'x']);
    expect(m.nodes[0].data.result.map((e) => [e.vi, e.label])).toEqual([[2, 'loc'], [1, 'loc'], [0, 'in']]);
  });

  test('held entries ride on a written list: added where missing, never over the same or a newer one, other boards untouched', () => {
    const held = new Map([['w', [{ nodeId: 'g', entry: entry('t', 0, 10) }, { nodeId: 'g', entry: entry('t', 1, 10) }, { nodeId: 'gone', entry: entry('t', 0, 10) }]]]);
    const other = { id: 'o', nodes: [{ id: 'g', data: {} }] };
    const w = { id: 'w', nodes: [{ id: 'g', data: { model: 'm', result: [entry('t', 1, 12, { label: 'newer' }), entry('u', 0, 1)] } }, { id: 'p', data: {} }] };
    const out = R().withHeldEntries([w, other], held);
    expect(out[1]).toBe(other);
    expect(out[0].nodes[1]).toBe(w.nodes[1]);
    expect(out[0].nodes[0].data.model).toBe('m');
    expect(out[0].nodes[0].data.result.map((e) => e.promptId + e.vi + ':' + e.label)).toEqual(['t1:newer', 'u0:u', 't0:t']);
    // once the page holds them nothing changes: the same list comes back
    const again = [out[0], other];
    expect(R().withHeldEntries(again, held)).toBe(again);
    expect(R().withHeldEntries(again, new Map())).toBe(again);
  });

  test('thumbnail warming lists stored items once per address', () => {
    const nodes = [{ id: 'g', data: { result: [{ items: [{ idb: 'k1', url: 'u1' }, { idb: 'k1', url: 'u1' }, { url: 'u2' }, { idb: 'k3', url: 'u3', data: 'x' }] }] } }];
    const warm = vi.fn();
    expect(R().warmThumbs(nodes, (u) => u === 'none', warm)).toBe(1);
    expect(warm).toHaveBeenCalledWith('k1', 'u1');
  });
});

describe('archiving a run', () => {
  test('a throwing afterResult hook stops neither the gallery archive nor the automatic download', async () => {
    const addOutputs = vi.fn(async () => ['gen_1_1.png']);
    const saveResults = vi.fn(async () => 1);
    const notifyChanged = vi.fn();
    const refresh = vi.fn();
    const seen = [];
    const { archiveGenerationResults } = A().createArchiver({
      wasArchived: (e) => e.promptId === 'old',
      addOutputs, saveResults, notifyChanged, autoDownloadOn: () => true,
      generationHooks: () => [
        { afterResult: () => { throw new Error('plugin bug'); } },
        { afterResult: () => Promise.reject(new Error('async bug')) },
        { afterResult: (items) => seen.push(items.length) },
      ],
    });
    const entries = [entry('new', 0, 1, { snapshot: { version: 1 } }), entry('old', 0, 2)];
    const items = await archiveGenerationResults(entries, refresh);
    expect(items).toHaveLength(2);
    expect(items[0]).toMatchObject({ label: 'new', snapshot: { version: 1 } });
    await archiveGenerationResults.lastRest;
    expect(seen).toEqual([2]);
    expect(addOutputs).toHaveBeenCalledTimes(1);
    expect(addOutputs.mock.calls[0][0].map((i) => i.label)).toEqual(['new']);
    expect(addOutputs.mock.calls[0][1]).toEqual({ awaitArchive: true });
    expect(refresh).toHaveBeenCalled();
    expect(notifyChanged).toHaveBeenCalledWith('output');
    expect(saveResults).toHaveBeenCalledWith(items);
  });

  test('a failing gallery archive still lets the download run', async () => {
    const saveResults = vi.fn();
    const { archiveGenerationResults } = A().createArchiver({ addOutputs: () => { throw new Error('disk'); }, saveResults, autoDownloadOn: () => false });
    await archiveGenerationResults([entry('a', 0, 1)], () => { throw new Error('refresh'); });
    await archiveGenerationResults.lastRest;
    expect(saveResults).toHaveBeenCalledTimes(1);
  });
});
