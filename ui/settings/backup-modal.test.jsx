import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import { rawZip } from '../test-fakes/zip-fixtures.js';
import '../storage/storage-contract.js';
import '../storage/migrations.js';
import '../storage/zip.js';
import '../storage/backup-store.js';
import './backup-ops.js';
import './backup-modal.jsx';

const M = () => globalThis.QLMUIBackupModal;
const h = React.createElement;
const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);

let root = null;
let host = null;
beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  if (root) act(() => root.unmount());
  root = null;
  host.remove();
  delete globalThis.QLMStorageFile;
});

function fakeDeps(over = {}) {
  const s = { prompts: [{ id: 'p1', text: 'a' }], doc: { workspaces: [{ id: 'ws_1', name: 'A', nodes: [] }], activeId: 'ws_1', rev: 1 }, outputs: [], asked: [], reloads: 0, downloads: [], raw: new Map() };
  const deps = Object.assign({
    api: async (name, payload) => {
      // As the service API: any payload but {light: true} is a write.
      const has = payload != null && !(payload && payload.light === true);
      if (name === 'prompts') { if (has) { s.prompts = payload.prompts; return { ok: true }; } return { prompts: s.prompts }; }
      if (name === 'groups') return has ? { ok: true } : { groups: [], groupGroups: [] };
      if (name === 'workspaces') { if (has) { if (!Array.isArray(payload.workspaces)) throw new Error('a board list write without boards'); s.doc = { workspaces: payload.workspaces, activeId: payload.activeId, rev: s.doc.rev + 1 }; return { ok: true }; } return s.doc; }
      if (name === 'outputs') return has ? { ok: true } : { files: s.outputs };
      return { ok: true, missingKeep: [] };
    },
    ask: async (text, opts) => { s.asked.push({ text, opts }); return true; },
    reload: () => { s.reloads++; },
    download: async (blob, name) => { s.downloads.push({ blob, name }); return true; },
    isDesktop: () => false,
    lsRawGet: (k) => s.raw.get(k) ?? '',
    lsRawSet: (k, v) => { s.raw.set(k, v); return true; },
    imageStore: { put: async () => true, get: async () => null },
    yieldNow: async () => {},
  }, over);
  return { s, deps };
}

function mount(props = {}) {
  root = ReactDOM.createRoot(host);
  act(() => root.render(h(M().BackupModal, props)));
}
const textOf = () => host.textContent;
const button = (label) => Array.from(host.querySelectorAll('button')).find((b) => b.textContent === label);
async function until(fn, ms = 60000) {
  await vi.waitFor(() => { if (!fn()) throw new Error('not yet'); }, { timeout: ms, interval: 20 });
}
async function pick(file) {
  const input = host.querySelector('input[type=file]');
  Object.defineProperty(input, 'files', { configurable: true, value: [file] });
  await act(async () => { input.dispatchEvent(new Event('change', { bubbles: true })); });
}
const check = (name) => host.querySelector('input[name="' + name + '"]');
async function click(el) { await act(async () => { el.click(); }); }

function backupZip(extraItems = {}, extraEntries = []) {
  const record = {
    app: 'orvelle', kind: 'backup', backupVersion: 3, schemaVersion: 2, at: Date.UTC(2025, 0, 2, 3, 4, 5),
    items: Object.assign({ prompts: { prompts: [{ id: 'b1', text: 'x' }, { id: 'b2', text: 'y' }] }, workspaces: { workspaces: [{ id: 'ws_9', name: 'N', nodes: [] }], activeId: 'ws_9' } }, extraItems),
    images: [{ key: 'imgblob_a_1', name: 'ref.png' }],
  };
  return Object.assign(new Blob([rawZip([{ name: 'qlm-backup.json', data: JSON.stringify(record) }, { name: 'images/ref.png', data: Buffer.from(PNG) }, ...extraEntries])]), { name: 'b.zip' });
}

test('used before inject it throws the dependency error', async () => {
  vi.resetModules();
  const fresh = await import('./backup-modal.jsx?fresh');
  expect(() => fresh.QLMUIBackupModal.BackupModal({})).toThrow('[qlm][QLMUIBackupModal] 依赖未注入');
});

describe('the backup page', () => {
  test('shows the current counts and exports the ticked parts', async () => {
    const { s, deps } = fakeDeps();
    M().inject(deps);
    mount();
    await until(() => textOf().includes('当前：提示词 1 条 · 节点组 0 组 · 画布 1 个 · 图库 0 张'));
    expect(check('export-outputs').checked).toBe(false);
    expect(check('export-withKeys').checked).toBe(true);
    await act(async () => { check('export-config').click(); });
    expect(check('export-withKeys').disabled).toBe(true);
    await click(button('导出备份'));
    await until(() => textOf().includes('✓ 已导出 ZIP 备份（prompts / nodeGroups / workspaces + 0 张图片），含校验和，恢复时可校验'));
    expect(s.downloads[0].name).toMatch(/^orvelle-backup-\d{4}-\d{2}-\d{2}\.zip$/);
    expect(textOf()).toContain('上次导出：');
  });

  test('a picked backup lists its parts; the plugin part is off by default and named in the confirmation when ticked', async () => {
    const { s, deps } = fakeDeps();
    M().inject(deps);
    mount();
    const file = backupZip({ plugins: [{ id: 'cover-kit', version: '2.0.1', kind: 'file', file: 'cover-kit.js', code: '' }] });
    await pick(file);
    await until(() => textOf().includes('画布绘馆（1 个）'));
    expect(textOf()).toContain('提示词库（含分组）（2 条）');
    expect(textOf()).toContain('含 1 张图片');
    expect(textOf()).toContain('cover-kit@2.0.1');
    expect(textOf()).toContain('⚠ 插件代码会在下次启动时运行，只恢复你信任的备份');
    expect(textOf()).toContain('该备份**不含设置**'.replace(/\*\*/g, ''));
    expect(check('restore-plugins').checked).toBe(false);
    expect(check('restore-prompts').checked).toBe(true);

    await act(async () => { check('restore-prompts').click(); });
    await act(async () => { check('restore-workspaces').click(); });
    await click(button('开始恢复'));
    expect(textOf()).toContain('请至少勾选一项要恢复的数据');
    expect(s.asked).toEqual([]);

    await act(async () => { check('restore-prompts').click(); });
    await act(async () => { check('restore-plugins').click(); });
    await click(button('开始恢复'));
    await until(() => s.reloads === 1, 5000);
    expect(s.asked[0]).toEqual({ text: '将用备份覆盖当前数据：提示词库、插件（代码与数据）。确定恢复？', opts: { title: '恢复备份', okText: '开始恢复' } });
    expect(s.prompts.map((p) => p.id)).toEqual(['b1', 'b2']);
    expect(textOf()).toContain('✓ 已恢复所选数据');
  });

  test('a failed flush before the reload shows the restore error and never reloads', async () => {
    const { s, deps } = fakeDeps();
    let flushes = 0;
    globalThis.QLMStorageFile = { enabled: () => true, flushAll: async () => (++flushes === 1), kv: { lastError: 'EACCES: permission denied' } };
    M().inject(deps);
    mount();
    await pick(backupZip());
    await until(() => textOf().includes('画布绘馆（1 个）'));
    await click(button('开始恢复'));
    await until(() => textOf().includes('恢复失败：EACCES: permission denied'), 5000);
    expect(s.reloads).toBe(0);
    expect(button('开始恢复').disabled).toBe(false);
  });

  test('a bad file shows its refusal; "重新选择" drops the parsed backup', async () => {
    const { deps } = fakeDeps();
    M().inject(deps);
    mount();
    await pick(Object.assign(new Blob([rawZip([{ name: 'x.txt', data: 'x' }])]), { name: 'x.zip' }));
    await until(() => textOf().includes('ZIP 中缺少 qlm-backup.json（不是本工具的备份）'));
    await pick(backupZip());
    await until(() => !!button('重新选择'));
    await click(button('重新选择'));
    expect(button('开始恢复')).toBeUndefined();
  });
});
