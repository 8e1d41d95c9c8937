import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import '../storage/storage-contract.js';
import '../storage/browser-stores.js';
import '../storage/board-store.js';
import '../storage/service-api.js';
import './crash-log.js';
import './backup-ops.js';
import './diag-logic.js';
import './diag-tab.jsx';

const T = () => globalThis.QLMUISettingsTabDiag;
const L = () => globalThis.QLMDiagLogic;
const h = React.createElement;

let root = null;
let host = null;
beforeEach(() => {
  localStorage.clear();
  globalThis.QLMBoardStore.resetForTests();
  L().detailCache.clear();
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  if (root) act(() => root.unmount());
  root = null;
  host.remove();
  delete globalThis.__ORVELLE__;
  delete globalThis.QLMStorageFile;
});

const textOf = () => host.textContent;
async function until(fn, ms = 60000) {
  await vi.waitFor(() => { if (!fn()) throw new Error('not yet'); }, { timeout: ms, interval: 20 });
}
function mount(props) {
  root = ReactDOM.createRoot(host);
  act(() => root.render(T().renderDiagTab(props)));
}

const node = (id) => ({ id, type: 'prompt', x: 0, y: 0, data: { text: id } });
function seedBoards() {
  localStorage.setItem('qlm_web_workspaces', JSON.stringify({
    schemaVersion: 1, store: 'ws-keys', activeId: 'ws_a', rev: 7,
    workspaces: [{ id: 'ws_a', name: 'A', nodeCount: 1, edgeCount: 0 }],
  }));
  localStorage.setItem('qlm_ws_ws_a', JSON.stringify({ id: 'ws_a', name: 'A', nodes: [node('a1')], edges: [], groups: [] }));
  localStorage.setItem('qlm_ws_orphan1', JSON.stringify({ id: 'orphan1', name: '丢失的板', nodes: [node('o1'), node('o2'), node('o3')], edges: [], groups: [] }));
  localStorage.setItem('qlm_ws_bak_x', JSON.stringify({ id: 'x', nodes: [node('b')] }));
  localStorage.setItem('qlm_ws_active', 'ws_a');
  localStorage.setItem('qlm_ws_expanded', JSON.stringify({ nodes: [] }));
  localStorage.setItem('qlm_ws_notaboard', JSON.stringify({ hello: 1 }));
}

describe('boards outside the index', () => {
  test('only a stored board missing from the index is listed; backups, the active key and the listed ones are not', () => {
    seedBoards();
    expect(L().orphanBoards()).toEqual([{ id: 'orphan1', key: 'qlm_ws_orphan1', name: '丢失的板', nodes: 3 }]);
  });

  test('"找回此画板" writes it back through the board store (revision + 1), leaves a breadcrumb and reloads', async () => {
    seedBoards();
    const asked = [];
    const reload = vi.fn();
    mount({ ask: async (text, opts) => { asked.push([text, opts]); return true; }, reload });
    expect(textOf()).toContain('画板找回（索引里没有、但本体还在 · 1 个）');
    expect(textOf()).toContain('丢失的板 · 3 个节点 · orphan1');
    const btn = Array.from(host.querySelectorAll('button')).find((b) => b.textContent === '找回此画板');
    await act(async () => { btn.click(); });
    await until(() => reload.mock.calls.length === 1);
    expect(asked[0]).toEqual(['把「丢失的板」（3 个节点）补回画布列表？恢复后会重新加载页面。', { title: '找回画布', okText: '补回' }]);
    const idx = JSON.parse(localStorage.getItem('qlm_web_workspaces'));
    expect(idx.rev).toBe(8);
    expect(idx.activeId).toBe('ws_a');
    expect(idx.workspaces.map((w) => w.id + ':' + w.nodeCount)).toEqual(['ws_a:1', 'orphan1:3']);
    expect(globalThis.QLMCrashLog.breadcrumbs().at(-1)).toMatchObject({ kind: 'board-restore-orphan', detail: 'orphan1 nodes=3' });
  });

  test('a failed flush before the reload ends in "找回失败：" and no reload', async () => {
    seedBoards();
    // the board write itself answers the refusal (it answers once on disk)
    globalThis.QLMStorageFile = { enabled: () => true, flushAll: async () => false, lastError: 'EROFS: read-only file system', kv: { lastError: 'EROFS: read-only file system' } };
    const reload = vi.fn();
    const r = await L().recoverOrphanBoard(L().orphanBoards()[0], { ask: async () => true, reload });
    expect(r).toEqual({ ok: false, error: '找回失败：保存到资料目录失败：EROFS: read-only file system' });
    expect(reload).not.toHaveBeenCalled();
  });

  test('an unreadable board is refused', async () => {
    const r = await L().recoverOrphanBoard({ id: 'gone', name: 'g', nodes: 1 }, { ask: async () => true });
    expect(r).toEqual({ ok: false, error: '找回失败：该画板数据不可读' });
  });
});

describe('memory breakdown', () => {
  test('two opens within 8 s ask the host once; rows show role, footprint and the first three groups', async () => {
    const invoke = vi.fn(async () => ({
      ok: true, totalMB: 300, procs: [
        { role: '宿主', pid: 10, footprintMB: 100, top: [{ cat: '[heap]', dirtyMB: 40, reclaimMB: 1 }, { cat: 'anonymous', dirtyMB: 30, reclaimMB: 0 }, { cat: 'memfd/shm', dirtyMB: 9, reclaimMB: 0 }, { cat: 'x', dirtyMB: 1, reclaimMB: 0 }] },
        { role: 'WebContent', pid: 11, footprintMB: 200, top: [] },
      ],
    }));
    globalThis.__ORVELLE__ = { core: { invoke } };
    mount({});
    expect(textOf()).toContain('正在读取分进程内存…');
    await until(() => textOf().includes('内存拆解（分进程 footprint，合计 300MB）'));
    expect(textOf()).toContain('宿主 · 100MB：[heap] 40MB · anonymous 30MB · memfd/shm 9MB');
    expect(textOf()).toContain('WebContent · 200MB');
    expect(textOf()).not.toContain('footprint 工具');
    act(() => root.unmount());
    root = null;
    mount({});
    expect(textOf()).toContain('宿主 · 100MB');
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith('app_memory_breakdown', {});
  });

  test('without the host the page says so; the cache refetches after 8 s', async () => {
    let t = 0;
    const cache = L().createDetailCache({ now: () => t });
    const fetch = vi.fn(async () => ({ breakdown: null }));
    cache.get(fetch);
    await until(() => cache.peek() !== null);
    t = 7999;
    cache.get(fetch);
    t = 8000;
    cache.get(fetch);
    expect(fetch).toHaveBeenCalledTimes(2);
    mount({});
    await until(() => textOf().includes('仅桌面端可读取'));
  });
});

describe('the rest of the page', () => {
  test('crash entries newest first, the audit run through its callback, and the switches store their flags', async () => {
    const cl = globalThis.QLMCrashLog;
    cl.clear();
    cl.record('error', { scope: 'window.onerror', message: 'first', ts: Date.UTC(2025, 0, 1, 1, 2, 3) });
    cl.record('boundary', { scope: 'app', message: 'second', nodeId: 'n1', ts: Date.UTC(2025, 0, 1, 1, 2, 4), extra: { source: 'app.js', line: 12 } });
    const lsSet = vi.fn();
    const onStorageAudit = vi.fn(async () => ({ total: 5, counts: { blob: 2, ref: 1, out: 1, orig: 1, other: 0 }, outputsIndexSize: 3, danglingOutputIndex: 0, orphanOutputBytes: 1 }));
    mount({ version: 'v9', lsSet, onStorageAudit, stats: { nodes: 3, boards: 2, images: 1, base64Bytes: 2048 } });
    const items = Array.from(host.querySelectorAll('[data-qlm-diag="crash"] li')).map((li) => li.textContent);
    expect(items[0]).toContain('2025-01-01 01:02:04 · boundary · app');
    expect(items[0]).toContain('second（节点 n1）');
    expect(items[0]).toContain('app.js · L12');
    expect(items[1]).toContain('first');
    expect(textOf()).toContain('崩溃 / 错误记录（最近 2 条 · 上限 20）');
    expect(textOf()).toContain('节点 3 · 画板 2 · DOM 图片 1');
    expect(textOf()).toContain('内存中图片约 2KB');
    const audit = Array.from(host.querySelectorAll('button')).find((b) => b.textContent === '存储体检');
    await act(async () => { audit.click(); });
    await until(() => textOf().includes('IDB 图片键 5（blob 2 / ref 1 / out 1 / orig 1 / 其它 0）'));
    const layers = Array.from(host.querySelectorAll('label')).find((l) => l.textContent === '合成层常驻提升').querySelector('input');
    await act(async () => { layers.click(); });
    expect(document.documentElement.dataset.layers).toBe('on');
    expect(lsSet).toHaveBeenCalledWith('qlm_layers_on', true);
  });
  test.each([
    ['合成层常驻提升', 'layers', 'qlm_layers_on'],
    ['禁用毛玻璃', 'noblur', 'qlm_noblur_on'],
  ])('"%s" stays as pressed while the screen\'s reading of it is the one taken before', async (label, attr, key) => {
    delete document.documentElement.dataset[attr];
    const lsSet = vi.fn();
    mount({ lsSet, extras: { layers: false, noblur: false } });
    const box = () => Array.from(host.querySelectorAll('label')).find((l) => l.textContent === label).querySelector('input');
    await act(async () => { box().click(); });
    expect([box().checked, document.documentElement.dataset[attr]]).toEqual([true, 'on']);
    expect(lsSet).toHaveBeenLastCalledWith(key, true);
    await act(async () => { box().click(); });
    expect(box().checked).toBe(false);
    expect(document.documentElement.dataset[attr] === 'on').toBe(false);
    expect(lsSet).toHaveBeenLastCalledWith(key, false);
    delete document.documentElement.dataset[attr];
  });
});

describe('drawn by the settings dialog', () => {
  test('its page context works like props: callbacks from its props, the version and crash log from its dependencies, messages on its status line', async () => {
    const cl = globalThis.QLMCrashLog;
    cl.clear();
    cl.record('error', { scope: 'window.onerror', message: 'from the dialog', ts: Date.UTC(2025, 0, 1) });
    const status = [];
    const onStorageAudit = vi.fn(async () => { throw new Error('磁盘忙'); });
    const deps = { APP_VERSION: 'v3.1', CrashLog: cl };
    mount({ deps, depOf: (n) => deps[n], props: { onStorageAudit, onDiagDetail: async () => ({ breakdown: null }) }, setStatus: (s) => status.push(s), tab: 'diag' });
    expect(textOf()).toContain('版本 v3.1');
    expect(textOf()).toContain('from the dialog');
    const audit = Array.from(host.querySelectorAll('button')).find((b) => b.textContent === '存储体检');
    await act(async () => { audit.click(); });
    await until(() => status.length > 0);
    expect(onStorageAudit).toHaveBeenCalled();
    expect(status.at(-1)).toEqual({ type: 'err', text: '存储体检失败：磁盘忙' });
  });
});
