import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import fs from 'node:fs';
import nodePath from 'node:path';
import { act } from 'react';
import { createPageApi } from '../test-fakes/page-api.js';

let api;
let dataDir;

// Stand-ins for the interface modules and the application, so the start runs to its end.
function installInterface() {
  for (const g of ['QLMUICanvasView', 'QLMUINodeCard', 'QLMUISettingsModal', 'QLMUIBackupModal']) globalThis[g] = { inject: () => true };
  globalThis.QLMMainScreen = { MainScreen: () => React.createElement('div', { id: 'app' }) };
}

async function loadPage() {
  vi.resetModules();
  await import('./boot-progress.js');
  await import('../storage/storage-contract.js');
  await import('../storage/storage-notices.js');
  await import('../storage/browser-stores.js');
  await import('../storage/file-store-codec.js');
  await import('../storage/file-store.js');
  await import('./desktop-bridge.js');
  await import('./main.js');
  return globalThis.QLMBoot;
}

beforeEach(() => {
  for (const k of ['QLMBoot', 'QLMStorageFile', 'QLMStorageKeyAccess', 'QLMStorageNotices', 'QLMDesktop', 'QLMMainScreen',
    'QLMUICanvasView', 'QLMUINodeCard', 'QLMUISettingsModal', 'QLMUIBackupModal']) delete globalThis[k];
  globalThis.__QLM_BOOT_MANUAL__ = true;
  api = createPageApi();
  api.install();
  dataDir = nodePath.join(api.root, 'data');
  localStorage.clear();
  localStorage.setItem('qlm.dataDir', dataDir);
  document.body.innerHTML = '<div id="root"></div><div id="qlm-boot-static" class="qlm-splash"><div class="qlm-splash-bar is-indeterminate"><div class="qlm-splash-bar-fill"></div></div><div class="qlm-splash-meta"><span class="qlm-splash-sub">正在启动…</span><span class="qlm-splash-pct"></span></div></div>';
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  const root = globalThis.QLMBoot && globalThis.QLMBoot.ctx && globalThis.QLMBoot.ctx.reactRoot;
  if (root) act(() => root.unmount());
  api.uninstall();
  api.cleanup();
});

const splashText = () => document.querySelector('#qlm-boot-static .qlm-splash-sub').textContent;
const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

function readDataFile() {
  return JSON.parse(fs.readFileSync(nodePath.join(dataDir, 'data.json'), 'utf8'));
}

describe('desktop start over the file store', { timeout: 30000 }, () => {
  it('stops at the interface-module check after loading the data directory', async () => {
    const boot = await loadPage();
    await act(async () => { await boot.start(); });
    expect(globalThis.QLMStorageFile.dir()).toBe(dataDir);
    expect(globalThis.QLMBootProgress.snapshot()).toMatchObject({ pct: 96, label: '恢复会话' });
    expect(boot.state).toBe('failed');
    expect(splashText()).toBe('[qlm][app] 模块未就绪: ui-canvas-view');
  });

  it('lists the storage notices of the start on the splash and keeps them for the main screen', async () => {
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(nodePath.join(dataDir, 'data.json'), '{"v":1,"keys":');
    const boot = await loadPage();
    await act(async () => { await boot.start(); });
    const items = [...document.querySelectorAll('#qlm-boot-static .qlm-splash-notices li')].map((li) => li.textContent);
    expect(items).toHaveLength(1);
    expect(items[0]).toContain('data.json 已损坏');
    const waiting = globalThis.QLMStorageNotices.drain();
    expect(waiting.map((n) => n.code)).toEqual(['data-file-bad']);
    expect(waiting[0]).toMatchObject({ source: 'file-store', duringStart: true });
  });

  it('reads its switches from the data directory and keeps its one-time changes there', async () => {
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(nodePath.join(dataDir, 'data.json'), JSON.stringify({
      v: 1, at: 1, keys: { qlm_layers_on: 'true', qlm_web_cfg: JSON.stringify({ outputsRetention: { enabled: true, maxDays: 15, maxFiles: 500 } }) },
      assets: {}, small: {},
    }));
    installInterface();
    const boot = await loadPage();
    await act(async () => { await boot.start(); });
    expect(boot.state).toBe('done');
    expect(document.documentElement.dataset.layers).toBe('on');
    // The one-time retention switch went to the data directory, not to the browser.
    expect(globalThis.QLMStorageFile.storage.getItem('qlm_retention_off_v1')).toBe('true');
    expect(localStorage.getItem('qlm_retention_off_v1')).toBeNull();
    await globalThis.QLMStorageFile.flush();
    const keys = readDataFile().keys;
    expect(keys.qlm_retention_off_v1).toBe('true');
    expect(JSON.parse(keys.qlm_web_cfg).outputsRetention).toEqual({ enabled: false, maxDays: 0, maxFiles: 0 });
  });

  it('a failed load waits for the retry instead of using browser storage, then goes on with the data directory', async () => {
    installInterface();
    const boot = await loadPage();
    const store = globalThis.QLMStorageFile;
    const realReady = store.ready;
    let attempts = 0;
    store.ready = (...args) => {
      attempts += 1;
      return attempts === 1 ? Promise.reject(new Error('读取 data.json 失败')) : realReady(...args);
    };
    let done;
    await act(async () => { done = boot.start(); await tick(); });
    expect(splashText()).toBe('资料目录装载失败：读取 data.json 失败');
    expect(boot.state).toBe('failed');
    expect(localStorage.getItem('qlm_retention_off_v1')).toBeNull();
    await act(async () => { document.querySelector('.qlm-splash-retry').click(); await done; });
    expect(attempts).toBe(2);
    expect(store.dir()).toBe(dataDir);
    expect(store.storage.getItem('qlm_retention_off_v1')).toBe('true');
    expect(localStorage.getItem('qlm_retention_off_v1')).toBeNull();
    expect(boot.state).toBe('done');
  });

  it('a data directory the host refuses stops the start with its refusal until another folder is chosen', async () => {
    installInterface();
    api.refuseGrant = (dir) => (dir === dataDir ? '不能授权根目录、用户主目录或程序配置目录：' + dir : undefined);
    const boot = await loadPage();
    const store = globalThis.QLMStorageFile;
    let done;
    await act(async () => { done = boot.start(); await vi.waitFor(() => expect(boot.state).toBe('failed')); });
    expect(splashText()).toBe('资料目录装载失败：不能授权根目录、用户主目录或程序配置目录：' + dataDir);
    expect(store.runtime.set('qlm_web_cfg', {})).toBe(false);
    expect(document.querySelector('#root').childElementCount).toBe(0);
    const other = nodePath.join(api.root, 'chosen');
    api.dialogAnswers.push(other);
    await act(async () => { document.querySelectorAll('.qlm-splash-actions button')[1].click(); await done; });
    expect(boot.state).toBe('done');
    expect(store.dir()).toBe(other);
    expect(localStorage.getItem('qlm.dataDir')).toBe(other);
  });
});
