// The service API over the page's real key access (local storage in jsdom),
// without injected stores: what the browser edition runs.
import { describe, test, expect, beforeEach } from 'vitest';
import '../runtime/runtime-errors.js';
import './storage-contract.js';
import './browser-stores.js';
import '../generation/services.js';
import '../settings/config-model.js';
import './board-store.js';
import './service-api.js';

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
    globalThis.QLMBoardStore.inject({ IDB: idb });
    try {
      localStorage.setItem('qlm_web_outputs', JSON.stringify([{ name: 'a', idb: 'out_a' }]));
      await globalThis.QLMBoardStore.imageSweep({ workspaces: [{ id: 'w', nodes: [{ id: 'n', data: { data: { __blob: 'imgblob_keep_1' } } }] }] });
      expect(Array.from(map.keys()).sort()).toEqual(['imgblob_keep_1', 'out_a']);
    } finally { globalThis.QLMBoardStore.inject({ IDB: null }); }
  });

  test('a plain read loads the board named under "qlm_ws_active"', async () => {
    await api('workspaces');
    await api('workspaces', { workspaces: [{ id: 'ws_default', nodes: [] }, { id: 'ws_two', nodes: [] }], activeId: 'ws_default' });
    localStorage.setItem('qlm_ws_active', 'ws_two');
    await api('workspaces');
    const loaded = globalThis.QLMBoardStore.loadedBoards.map((b) => b.id);
    expect(loaded[loaded.length - 1]).toBe('ws_two');
  });
});
