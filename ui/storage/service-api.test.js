// The service API over the page's real key access (local storage in jsdom),
// without injected stores: what the browser edition runs.
import { describe, test, expect, beforeEach, vi } from 'vitest';
import '../runtime/runtime-errors.js';
import './storage-contract.js';
import './browser-stores.js';
import '../generation/services.js';
import '../settings/config-model.js';
import './board-store.js';
import './node-groups.js';
import './service-api.js';
import { createFakeIndexedDB } from './browser-fake-idb.js';
import { createStorageNotices } from './storage-notices.js';

const api = (n, p) => globalThis.QLMServiceApi.api(n, p);

beforeEach(() => {
  localStorage.clear();
  globalThis.QLMBoardStore.resetForTests();
});

describe('service API over local storage', () => {
  test('configuration: the masked form saved back keeps the stored key', async () => {
    const first = await api('config');
    expect(first.providers[0].keys[0]).toMatchObject({ id: 'daily', filled: false, masked: '' });
    first.providers[0].keys[0].value = 'sk-live-0123456789';
    expect(await api('config', first)).toEqual({ ok: true, missingKeep: [] });
    const shown = await api('config');
    expect(shown.providers[0].keys[0]).toMatchObject({ filled: true, masked: 'sk-••••6789' });
    expect(JSON.stringify(shown)).not.toContain('sk-live-0123456789');
    expect(await api('config', shown)).toEqual({ ok: true, missingKeep: [] });
    expect(JSON.parse(localStorage.getItem('qlm_web_cfg')).providers[0].keys[0].value).toBe('sk-live-0123456789');
    expect(globalThis.QLMConfigModel.readConfig().providers[0].keys[0].value).toBe('sk-live-0123456789');
  });

  test.each([
    ['the browser copy settles', 'runtime', true, { ok: true, missingKeep: [] }],
    ['the browser copy fails', 'runtime', false, { ok: false, missingKeep: [], error: '设置未能确认写入磁盘：未能写入磁盘：QuotaExceededError' }],
    ['the desktop flush ends', 'file', true, { ok: true, missingKeep: [] }],
    ['the desktop flush fails', 'file', false, { ok: false, missingKeep: [], error: '设置未能确认写入磁盘：EACCES' }],
  ])('a configuration save answers once the write is on disk: %s', async (_, where, ok, answer) => {
    let release;
    const gate = new Promise((r) => { release = r; });
    const RT = globalThis.QLMStorageRuntime;
    const saved = RT.settle;
    if (where === 'runtime') RT.settle = async () => { await gate; return ok ? { ok: true } : { ok: false, error: '未能写入磁盘：QuotaExceededError' }; };
    else globalThis.QLMStorageFile = { enabled: () => true, flushAll: async () => { await gate; return ok; }, lastError: 'EACCES' };
    try {
      let answered = null;
      const p = api('config', { canvas: { generationConcurrency: 3 } }).then((r) => { answered = r; });
      await new Promise((r) => setTimeout(r, 30));
      expect(answered).toBe(null);
      release();
      await p;
      expect(answered).toEqual(answer);
    } finally {
      RT.settle = saved;
      delete globalThis.QLMStorageFile;
    }
  });

  // Runs `write` on fresh stores with its disk step held by a gate that
  // `hold(gate)` installs: no answer while the gate is shut, then the answer.
  async function answerAfterGate(write, hold) {
    localStorage.clear();
    globalThis.QLMBoardStore.resetForTests();
    let release;
    const gate = new Promise((r) => { release = r; });
    hold(gate);
    let answered = null;
    const p = write().then((r) => { answered = r; });
    await new Promise((r) => setTimeout(r, 30));
    expect(answered).toBe(null);
    release();
    await p;
    return answered;
  }

  const REFUSED = '未能写入磁盘：QuotaExceededError';
  test.each([
    ['a board write', () => api('workspaces', { workspaces: [{ id: 'ws_a', name: 'A', nodes: [{ id: 'n', type: 'prompt', x: 0, y: 0, data: {} }], edges: [], groups: [] }], activeId: 'ws_a' }),
      { ok: true, rev: 1 }, { ok: true, rev: 1, warn: '画布已存入浏览器，但未能确认写入磁盘：' + REFUSED }],
    ['a prompt-library write', () => api('prompts', { prompts: [{ id: 'p', text: 't' }] }),
      { ok: true }, { ok: false, error: '提示词库未能确认写入磁盘：' + REFUSED }],
    ['a node-group write kept in the keys alone', () => api('groups', { groups: [{ id: 'g', nodes: [] }], groupGroups: [] }),
      { ok: true, degraded: true }, { ok: false, degraded: true, error: '节点组未能确认写入磁盘：' + REFUSED }],
  ])('%s answers once its keys are on disk, and says so when they could not be put there', async (_, write, settled, refused) => {
    const RT = globalThis.QLMStorageRuntime;
    const saved = RT.settle;
    try {
      for (const [ok, answer] of [[true, settled], [false, refused]]) {
        const answered = await answerAfterGate(write, (gate) => {
          RT.settle = async () => { await gate; return ok ? { ok: true } : { ok: false, error: REFUSED }; };
        });
        expect(answered).toMatchObject(answer);
      }
    } finally {
      RT.settle = saved;
    }
  });

  test('a board write answers with the board and its index copied into the database; the desktop waits for its own flush, not the browser\'s', async () => {
    const fake = createFakeIndexedDB();
    globalThis.indexedDB = fake;
    try {
      const board = { id: 'ws_a', name: 'A', nodes: [{ id: 'n', type: 'prompt', x: 0, y: 0, data: { text: 'kept' } }], edges: [], groups: [] };
      expect(await api('workspaces', { workspaces: [board], activeId: 'ws_a' })).toMatchObject({ ok: true, rev: 1 });
      const kv = fake.dbs.get('qlm_web').stores.get('kv');
      expect(kv.get('settled:qlm_ws_ws_a').text).toBe(localStorage.getItem('qlm_ws_ws_a'));
      expect(kv.get('settled:qlm_web_workspaces').text).toBe(localStorage.getItem('qlm_web_workspaces'));
      // the desktop's writes are on disk once its file store flushed them
      const flushAll = vi.fn(async () => true);
      globalThis.QLMStorageFile = { enabled: () => true, flushAll };
      const RT = globalThis.QLMStorageRuntime;
      const settle = vi.spyOn(RT, 'settle');
      expect(await globalThis.QLMServiceApi.api('prompts', { prompts: [] })).toEqual({ ok: true });
      expect(flushAll).toHaveBeenCalledTimes(1);
      expect(settle).not.toHaveBeenCalled();
    } finally {
      delete globalThis.QLMStorageFile;
      globalThis.indexedDB = undefined;
    }
  });

  // The desktop: every write answers once the file store's flush put it in
  // the data directory; one the directory refused stays in the store (which
  // writes it later) and answers a failure marked pending, never success.
  const DIR_FAILED = '保存到资料目录失败，稍后自动重试：';
  const boardList = { workspaces: [{ id: 'ws_a', name: 'A', nodes: [{ id: 'n', type: 'prompt', x: 0, y: 0, data: {} }], edges: [], groups: [] }], activeId: 'ws_a' };
  test.each([
    ['a board write', () => api('workspaces', boardList), { ok: true, rev: 1 }, { ok: false, pending: true, rev: 1, error: DIR_FAILED + 'EROFS: read-only file system' }],
    ['a prompt-library write', () => api('prompts', { prompts: [{ id: 'p', text: 't' }] }), { ok: true },
      { ok: false, pending: true, error: '提示词库未能确认写入磁盘：EROFS: read-only file system' }],
    ['a node-group write', () => api('groups', { groups: [{ id: 'g', nodes: [] }], groupGroups: [] }), { ok: true },
      { ok: false, pending: true, error: '节点组未能确认写入磁盘：EROFS: read-only file system' }],
  ])('desktop: %s answers only once the data directory holds it', async (_, write, flushed, refused) => {
    try {
      for (const [ok, answer] of [[true, flushed], [false, refused]]) {
        const answered = await answerAfterGate(write, (gate) => {
          globalThis.QLMStorageFile = {
            enabled: () => true, WRITE_FAILED_TEXT: DIR_FAILED, lastError: 'EROFS: read-only file system',
            flushAll: async () => { await gate; return ok; },
          };
        });
        expect(answered).toMatchObject(answer);
        if (!ok) expect(answered.ok).toBe(false);
      }
    } finally {
      delete globalThis.QLMStorageFile;
    }
  });

  test('desktop: a gallery action the data directory refused answers its failure after the action ran', async () => {
    const act = vi.fn(async () => ({ ok: true, removed: 1 }));
    globalThis.QLMServiceApi.inject({ galleryAction: act });
    globalThis.QLMStorageFile = { enabled: () => true, lastError: 'ENOSPC: no space left on device', flushAll: async () => false };
    try {
      expect(await api('outputs', { action: 'delete', names: ['gen_1_1.png'] }))
        .toEqual({ ok: false, pending: true, removed: 1, error: '图库未能确认写入磁盘：ENOSPC: no space left on device' });
      globalThis.QLMStorageFile.flushAll = async () => true;
      expect(await api('outputs', { action: 'delete', names: ['gen_1_1.png'] })).toEqual({ ok: true, removed: 1 });
      expect(act).toHaveBeenCalledTimes(2);
    } finally {
      delete globalThis.QLMStorageFile;
      globalThis.QLMServiceApi.inject({ galleryAction: undefined });
    }
  });

  test('boards: one key per board beside the index, revisions across writes', async () => {
    const doc = await api('workspaces');
    expect(doc.rev).toBe(1);
    const res = await api('workspaces', { workspaces: [{ id: 'ws_default', name: '绘馆 1', nodes: [{ id: 'n', type: 'prompt', x: 0, y: 0, data: { text: 't' } }], edges: [], groups: [] }], activeId: 'ws_default' });
    expect(res).toEqual({ ok: true, rev: 2 });
    expect(JSON.parse(localStorage.getItem('qlm_ws_ws_default')).nodes).toHaveLength(1);
    expect(JSON.parse(localStorage.getItem('qlm_web_workspaces'))).toMatchObject({ store: 'ws-keys', rev: 2, workspaces: [{ id: 'ws_default', nodeCount: 1 }] });
    expect(await api('workspaces', { light: true })).toEqual({ rev: 2 });
  });

  test('the image sweep reads its sources through the real key store', async () => {
    const map = new Map([['imgblob_keep_1', 1], ['imgblob_gone_1', 1], ['out_a', 1], ['out_gone', 1]]);
    const idb = { put: async () => true, get: async () => null, del: async (k) => map.delete(k), keys: async () => Array.from(map.keys()) };
    globalThis.QLMBoardStore.inject({ IDB: idb, historyValues: () => [] });
    try {
      localStorage.setItem('qlm_web_outputs', JSON.stringify([{ name: 'a', idb: 'out_a' }]));
      await globalThis.QLMBoardStore.imageSweep({ workspaces: [{ id: 'w', nodes: [{ id: 'n', data: { data: { __blob: 'imgblob_keep_1' } } }] }] });
      expect(Array.from(map.keys()).sort()).toEqual(['imgblob_keep_1', 'out_a']);
    } finally { globalThis.QLMBoardStore.inject({ IDB: null, historyValues: null }); }
  });

  test('a plain read loads the board named under "qlm_ws_active"', async () => {
    await api('workspaces');
    await api('workspaces', { workspaces: [{ id: 'ws_default', nodes: [] }, { id: 'ws_two', nodes: [] }], activeId: 'ws_default' });
    localStorage.setItem('qlm_ws_active', 'ws_two');
    await api('workspaces');
    const loaded = globalThis.QLMBoardStore.loadedBoards.map((b) => b.id);
    expect(loaded[loaded.length - 1]).toBe('ws_two');
  });

  test('an index that does not parse is never replaced by a first document: boards come back from their own keys, newest wins, the user is told', async () => {
    globalThis.QLMStorageNotices = createStorageNotices();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      const broken = '{"schemaVersion":1,"store":"ws-keys","rev":41,"workspaces":[{"id":"ws_a"';
      const node = { id: 'n1', type: 'prompt', x: 0, y: 0, data: { text: 't' } };
      localStorage.setItem('qlm_web_workspaces', broken);
      localStorage.setItem('qlm_ws_ws_a', JSON.stringify({ id: 'ws_a', name: 'A old', nodes: [node], edges: [], groups: [], lastUsed: 5 }));
      localStorage.setItem('qlm_ws_ws_b', JSON.stringify({ id: 'ws_b', name: 'B', nodes: [node, { ...node, id: 'n2' }], edges: [], groups: [], lastUsed: 9 }));
      localStorage.setItem('qlm_ws_active', 'ws_b');
      localStorage.setItem('qlm_web_workspaces_full', JSON.stringify({ workspaces: [
        { id: 'ws_a', name: 'A newer', nodes: [node], edges: [], groups: [], lastUsed: 7 },
        { id: 'ws_c', name: 'C', nodes: [], lastUsed: 1 },
      ] }));
      const doc = await api('workspaces');
      expect(doc.workspaces.map((b) => [b.id, b.name])).toEqual([['ws_b', 'B'], ['ws_a', 'A newer'], ['ws_c', 'C']]);
      expect(doc.activeId).toBe('ws_b');
      expect(doc.workspaces[1].edges).toEqual([]);
      expect(localStorage.getItem('qlm_web_workspaces')).toBe(broken);
      expect((await api('workspaces', { light: true })).workspaces).toHaveLength(3);
      const told = globalThis.QLMStorageNotices.drain();
      expect(told.map((n) => [n.code, n.level, n.source])).toEqual([['workspaces-recovered', 'warn', 'boards']]);
      expect(told[0].message).toContain('3 块画布');
      expect(localStorage.getItem('qlm_web_workspaces')).toBe(broken);
      // The next save writes a whole index again, keeping every recovered board.
      const saved = await api('workspaces', { workspaces: [doc.workspaces[0]], activeId: 'ws_b' });
      expect(saved.ok).toBe(true);
      expect(JSON.parse(localStorage.getItem('qlm_web_workspaces')).workspaces.map((w) => w.id).sort()).toEqual(['ws_a', 'ws_b', 'ws_c']);
      expect(warn).toHaveBeenCalled();
    } finally { delete globalThis.QLMStorageNotices; }
  });

  test('an unparsable index with no board to recover answers the first document without storing it', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    localStorage.setItem('qlm_web_workspaces', '{{{');
    const doc = await api('workspaces');
    expect(doc.workspaces.map((b) => b.id)).toEqual(['ws_default']);
    expect(localStorage.getItem('qlm_web_workspaces')).toBe('{{{');
    expect(localStorage.getItem('qlm_ws_ws_default')).toBeNull();
  });
});
