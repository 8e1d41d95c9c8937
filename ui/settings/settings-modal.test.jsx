import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import fs from 'node:fs';
import path from 'node:path';
import '../runtime/runtime-errors.js';
import '../generation/services.js';
import '../nodes/node-types.js';
import '../theme/theme-tokens.js';
import '../theme/appearance.js';
import '../theme/theme-mode.js';
import '../theme/appearance-tab.jsx';
import '../shell/icons.js';
import '../storage/storage-contract.js';
import '../storage/service-api.js';
import '../plugins/plugin-host.js';
import './config-model.js';
import './settings-logic.js';
import './settings-parts.jsx';
import './settings-general.jsx';
import './settings-services.jsx';
import './settings-transfer.jsx';
import './settings-plugins.jsx';
import { clampSize } from './settings-modal.jsx';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import { createPageApi } from '../test-fakes/page-api.js';
import '../storage/file-store-codec.js';
import { createFileStore } from '../storage/file-store.js';
import { setValue, click, key, byText } from '../test-fakes/dom-events.js';

// A loaded machine (the suite runs beside others) can take seconds per render.
vi.setConfig({ testTimeout: 30000 });

const h = React.createElement;
const SM = () => globalThis.QLMUISettingsModal;
const M = globalThis.QLMConfigModel;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function memoryStore() {
  const map = new Map();
  return {
    map,
    get(k, fallback) { return map.has(k) ? JSON.parse(map.get(k)) : fallback; },
    set(k, value) { map.set(k, JSON.stringify(value)); return true; },
    remove(k) { map.delete(k); return true; },
  };
}

let store;
let host;
let root;
let crumbs;
beforeEach(() => {
  store = memoryStore();
  M.inject({ appKeyStore: store });
  crumbs = [];
  host = document.createElement('div');
  document.body.appendChild(host);
  root = globalThis.ReactDOM.createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  for (const k of ['QLMDesktop', 'QLMStorageFile', 'QLMUISettingsTabDiag']) delete globalThis[k];
});

function injectAll(extra = {}) {
  SM().inject(Object.assign({ CrashLog: { breadcrumb: (k, d) => crumbs.push([k, d]) } }, extra));
}
function open(props = {}) {
  act(() => root.render(h(SM().SettingsModal, Object.assign({ config: M.publicCfg(), onClose: () => {} }, props))));
}
const tab = (id) => act(() => click(host.querySelector('.qlm-settings-nav-btn[data-tab="' + id + '"]')));
const page = () => host.querySelector('.qlm-settings-page');
const button = (label, within = host) => byText(within, 'button', label)[0];
const status = () => (host.querySelector('.qlm-settings-foot .qlm-setmsg') || {}).textContent || '';
async function saveAndWait() {
  await act(async () => { click(button('保存配置')); await sleep(10); });
}
const stored = () => store.get('qlm_web_cfg', null);
// Waits (inside act) until the page shows what a test expects.
async function until(check, ms = 60000) {
  const t0 = Date.now();
  for (;;) {
    let ok = false;
    try { ok = !!check(); } catch { ok = false; }
    if (ok) return;
    if (Date.now() - t0 > ms) throw new Error('condition not met: ' + check);
    await act(() => sleep(10));
  }
}

test('drawing the dialog before its dependencies are injected fails with the module\'s text', () => {
  expect(() => SM().SettingsModal({ config: {} })).toThrow('[qlm][QLMUISettingsModal] 依赖未注入');
  expect(SM().setPrivateToolsOn(true)).toBe(true);
  expect(SM().isPrivateToolsOn()).toBe(true);
});

describe('saving', () => {
  test('a default channel with an ftp address stays on the LLM page and writes nothing; fixed, it saves and keeps the untouched key', async () => {
    store.set('qlm_web_cfg', {
      providers: [{ id: 'p', name: 'P', baseUrl: 'https://p', keys: [{ id: 'k', name: 'K', value: 'sk-stored-key-1' }] }],
      llm: { providers: [{ id: 'l0', name: '渠道 1', baseUrl: 'ftp://x', keys: [{ id: 'lk', name: 'K', value: 'sk-llm-key-99' }], models: [{ name: 'm1', default: true }], defaultModel: 'm1' }], defaultProviderId: 'l0' },
    });
    const before = store.map.get('qlm_web_cfg');
    injectAll();
    open();
    await saveAndWait();
    expect(host.querySelector('.qlm-settings-nav-btn.active').dataset.tab).toBe('llm');
    expect(host.querySelector('.qlm-llm-warn').textContent).toBe('⚠ 「渠道 1」的 Base URL 需以 http:// 或 https:// 开头，请修正后再保存');
    expect(store.map.get('qlm_web_cfg')).toBe(before);
    act(() => setValue(host.querySelector('input[aria-label="Base URL"]'), 'https://llm.example/v1'));
    await saveAndWait();
    expect(status()).toBe('已保存');
    expect(host.querySelector('.qlm-llm-warn')).toBeNull();
    expect(crumbs).toContainEqual(['config-save', '1 providers']);
    expect(stored().providers[0].keys[0].value).toBe('sk-stored-key-1');
    expect(stored().llm.providers[0]).toMatchObject({ baseUrl: 'https://llm.example/v1', keys: [{ id: 'lk', value: 'sk-llm-key-99' }] });
  });

  test('a typed key is saved and then shows masked; a cleared hotkey is stored empty; a key press sets a combination', async () => {
    injectAll();
    open({ initialTab: 'gen' });
    const keyField = () => page().querySelector('.qlm-keyrow-value');
    expect(keyField().placeholder).toBe('粘贴 API Key');
    expect(page().querySelector('.qlm-sethint').textContent).toContain('Key 保存在本浏览器的本地存储');
    act(() => setValue(keyField(), 'sk-typed-123456'));
    tab('hotkeys');
    const hk = (action) => page().querySelector('input[data-action="' + action + '"]');
    act(() => setValue(hk('save'), ''));
    expect(hk('save').placeholder).toBe('留空禁用');
    act(() => { key(hk('undo'), { key: 'u', ctrlKey: true, altKey: true }); });
    act(() => { key(hk('redo'), { key: 'Shift', shiftKey: true }); });
    act(() => { key(hk('copy'), { key: 'Backspace' }); });
    act(() => { key(hk('cut'), { key: 'Backspace', ctrlKey: true }); });
    await saveAndWait();
    expect(status()).toBe('已保存');
    expect(stored().providers[0].keys[0].value).toBe('sk-typed-123456');
    expect(stored().canvas.hotkeys).toMatchObject({ save: '', undo: 'Ctrl+Alt+U', redo: 'Ctrl+Y', copy: '', cut: 'Ctrl+Backspace' });
    tab('gen');
    expect(keyField().value).toBe('');
    expect(keyField().placeholder).toBe('当前: sk-••••3456（留空保持不变）');
  });

  test('a failed write shows the store\'s text', async () => {
    injectAll();
    open();
    store.set = () => false;
    await saveAndWait();
    expect(status()).toBe('保存失败：浏览器本地存储空间不足，设置未能保存。');
  });

  test('a stored access password survives a save and shows nowhere', async () => {
    store.set('qlm_web_cfg', { security: { password: 'pw-secret-value' } });
    injectAll();
    open();
    for (const id of ['general', 'appearance', 'gen', 'llm', 'img', 'sizes', 'hotkeys', 'backup', 'plugins']) {
      tab(id);
      expect(host.innerHTML).not.toMatch(/pw-secret|访问口令|口令/);
    }
    await saveAndWait();
    expect(stored().security).toEqual({ password: 'pw-secret-value' });
  });
});

describe('pages', () => {
  test('the layer-model group follows the private tools flag', () => {
    injectAll();
    SM().setPrivateToolsOn(false);
    open({ initialTab: 'gen' });
    expect(byText(page(), '.qlm-sethd-title', '分层模型')).toHaveLength(0);
    act(() => { SM().setPrivateToolsOn(true); });
    expect(byText(page(), '.qlm-sethd-title', '分层模型')).toHaveLength(1);
    act(() => { SM().setPrivateToolsOn(false); });
    expect(byText(page(), '.qlm-sethd-title', '分层模型')).toHaveLength(0);
  });

  test('transfer page: headers read back line by line; an emptied token keeps, "清除" empties; no deletion promised', async () => {
    store.set('qlm_web_cfg', { imageTransfer: { imageHost: { type: 'generic', github: { token: 'ghp_saved_token_1' }, generic: { auth: { type: 'bearer', token: 'gen-token-saved' } } } } });
    injectAll();
    open({ initialTab: 'img' });
    act(() => setValue(page().querySelector('textarea[aria-label="额外 Header"]'), 'A: 1\nB:2:3\n:x'));
    const bearer = page().querySelector('input[aria-label="Bearer Token"]');
    expect(bearer.placeholder).toBe('当前: gen••••aved（留空保持不变）');
    act(() => setValue(bearer, 'typed'));
    act(() => setValue(bearer, ''));
    await saveAndWait();
    expect(stored().imageTransfer.imageHost.generic.headers).toEqual({ A: '1', B: '2:3' });
    expect(stored().imageTransfer.imageHost.generic.auth.token).toBe('gen-token-saved');
    act(() => setValue(page().querySelector('select[aria-label="在线图库"]'), 'github'));
    expect(page().textContent).toContain('上传到仓库的参考图不会自动删除，请定期自行清理');
    act(() => click(button('清除', page().querySelector('.qlm-set-host-github .qlm-secret'))));
    expect(button('清除', page())).toBeUndefined();
    await saveAndWait();
    expect(stored().imageTransfer.imageHost.github.token).toBe('');
    expect(stored().imageTransfer.imageHost.type).toBe('github');
  });

  test('missing page modules say so in their place', () => {
    injectAll();
    open({ initialTab: 'diag' });
    expect(page().textContent).toBe('诊断页组件未就绪（请刷新页面）');
    tab('backup');
    expect(page().textContent).toContain('备份组件未就绪（请刷新页面）');
    globalThis.QLMUISettingsTabDiag = { renderDiagTab: (ctx) => h('div', { className: 'diag' }, 'diag:' + typeof ctx.setStatus) };
    tab('diag');
    expect(page().textContent).toBe('diag:function');
    act(() => root.render(h(SM().SettingsModal, { config: M.publicCfg(), initialTab: 'nonsense' })));
  });

  test('an unknown tab shows the general page; the corner never sizes the dialog below 760 × 480', () => {
    injectAll();
    open({ initialTab: 'nope' });
    expect(page().dataset.tab).toBe('general');
    expect(clampSize(100, 100, 1920, 1080)).toEqual({ w: 760, h: 480 });
    expect(clampSize(5000, 5000, 1920, 1080)).toEqual({ w: 1880, h: 1040 });
    expect(clampSize(900, 600, 700, 400)).toEqual({ w: 760, h: 480 });
  });

  test('language-model test: an unsaved key is refused, after saving the result text shows', async () => {
    store.set('qlm_web_cfg', { llm: { providers: [{ id: 'l0', name: 'c', baseUrl: 'http://h/v1', keys: [], models: [{ name: 'm1', default: true }], defaultModel: 'm1' }], defaultProviderId: 'l0' } });
    const api = vi.fn(async (name, payload) => {
      if (name === 'llmTest') return { ok: true, results: [{ url: 'http://h/v1', ok: true, ms: 7, models: 2 }], model: payload.model, modelTest: { tested: true } };
      return globalThis.QLMServiceApi.api(name, payload);
    });
    injectAll({ api });
    open({ initialTab: 'llm' });
    act(() => setValue(page().querySelector('input[aria-label="新 API Key"]'), 'sk-new-key-1'));
    act(() => click(button('＋ Key', page())));
    await act(async () => { click(button('测试', page())); await sleep(5); });
    expect(page().querySelector('.qlm-llm-msg').textContent).toBe('配置已修改但还没保存：测试读的是已保存配置，请先点「保存」再测');
    await saveAndWait();
    await act(async () => { click(button('测试', page())); await sleep(5); });
    expect(page().querySelector('.qlm-llm-msg').textContent).toBe('✓ 主地址正常（http://h/v1 · 7ms · 2 个模型）；模型「m1」测试通过 ✓（可正常润色）');
    expect(api).toHaveBeenCalledWith('llmTest', { providerId: 'l0', keyId: stored().llm.providers[0].keys[0].id, model: 'm1', mode: 'single' });
  });
});

describe('plugins', () => {
  const RIGHTS = '插件以应用的全部权限运行：已启用的插件能读取你配置的全部 Key（生图服务、LLM、图床）和本机数据，也能以你的名义发出请求。只安装、启用你信任的插件。';
  function withPlugins() {
    const PH = globalThis.QLMPluginHostFactory();
    const boom = { type: 'custom', label: '自绘', render: () => { throw new Error('old client'); } };
    PH.register({ id: 'good-one', name: 'Good', version: '1.0.0', apiVersion: 1, capabilities: [], settings: { size: { type: 'number', label: '大小', default: 3 }, fancy: boom } }, () => ({}));
    PH.init({ readState: () => ({}), writeState: () => {} });
    return PH;
  }

  test('desktop: "全部更新" with one failing, then the custom setting that throws shows the fallback', async () => {
    const PH = withPlugins();
    const install = vi.fn(async (id) => (id === 'bad-one' ? { ok: false, error: 'x' } : { ok: true, restart: true }));
    globalThis.QLMDesktop = {
      isHosted: () => true,
      market: {
        installed: async () => [{ id: 'good-one', version: '1.0.0' }, { id: 'bad-one', version: '0.1' }, { id: 'same', version: '2' }],
        list: async () => [{ id: 'good-one', version: '1.1.0', name: 'Good' }, { id: 'bad-one', version: '0.2' }, { id: 'same', version: '2' }],
        install, uninstall: async () => ({ ok: true }),
      },
    };
    injectAll({ PluginHost: PH });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await act(async () => { root.render(h(SM().SettingsModal, { config: M.publicCfg(), initialTab: 'plugins' })); });
    await until(() => page().textContent.includes('你目前已经安装了 3 个插件，其中 2 个可更新'));
    // what an enabled plugin may do is said first, in the store front too
    expect(page().querySelector('.qlm-plugin-rights').textContent).toBe(RIGHTS);
    await act(async () => { click(button('浏览', page())); });
    expect(page().querySelector('.qlm-plugin-rights').textContent).toBe(RIGHTS);
    await act(async () => { click(button('返回', page())); });
    await act(async () => { click(button('全部更新', page())); });
    await until(() => page().querySelector('.qlm-setmsg') && button('全部更新', page()) && !button('全部更新', page()).disabled);
    expect(page().querySelector('.qlm-setmsg').textContent).toBe('已更新 1/2 个插件；失败：bad-one，重启应用后生效');
    expect(byText(page(), 'button', '立即重启')).toHaveLength(1);
    expect(byText(host, '.qlm-settings-nav-btn span', 'Good')).toHaveLength(1);
    act(() => click(byText(page(), 'button', '设置')[0]));
    expect(page().textContent).toContain('该设置项需要更新版本的插件或客户端。');
    act(() => setValue(page().querySelector('input[aria-label="大小"]'), '7'));
    expect(PH.list()[0].settings.size).toBe(7);
    await act(async () => { click(button('保存设置', page())); });
    await until(() => page().textContent.includes('已保存插件设置'));
    // a data directory that refuses the write: said, never "已保存"
    const keepStore = globalThis.QLMStorageFile;
    globalThis.QLMStorageFile = { enabled: () => true, flushAll: async () => false, lastError: 'EROFS: read-only file system' };
    try {
      await act(async () => { click(button('保存设置', page())); });
      await until(() => page().querySelector('.qlm-setmsg') && page().querySelector('.qlm-setmsg').textContent === '资料目录保存失败：EROFS: read-only file system');
    } finally { globalThis.QLMStorageFile = keepStore; }
    act(() => click(button('返回', page())));
    expect(page().dataset.tab).toBe('plugins');
  });

  test('browser: without plugins it says so; with one, what it may do is said first', () => {
    injectAll({ PluginHost: globalThis.QLMPluginHostFactory() });
    open({ initialTab: 'plugins' });
    expect(page().textContent).toBe(RIGHTS + '暂无已注册插件。插件随应用一起发布，启用后其面板 / 命令 / 节点类型才会出现。');
    act(() => root.unmount());
    root = globalThis.ReactDOM.createRoot(host);
    injectAll({ PluginHost: withPlugins() });
    open({ initialTab: 'plugins' });
    expect(page().firstElementChild.textContent).toBe(RIGHTS);
    expect(page().textContent).toContain('Good（good-one v1.0.0）');
  });
});

describe('data directory', () => {
  let fake;
  afterEach(() => { fake && fake.cleanup(); fake = null; });

  test('"切换…" after a failed write says why and keeps the page; with the write working it switches', async () => {
    fake = createPageApi();
    const ls = memoryStorage();
    const reload = vi.fn();
    const s = createFileStore({ getApi: () => fake.page, localStorage: () => ls, reload, flushDelay: 60000, retryDelay: 60000 });
    await s.ready({ wizard: false });
    globalThis.QLMStorageFile = s;
    globalThis.QLMDesktop = { isHosted: () => true, getDownloadDir: () => '', getAutoDownload: () => false };
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(globalThis, 'confirm').mockReturnValue(true);
    injectAll();
    open();
    expect(page().querySelector('input[aria-label="数据库目录"]').value).toBe(s.dir());
    s.storage().setItem('qlm_ws_unsaved', '{"edit":1}');
    fake.faults = (op, p) => (op === 'rename' && p.endsWith('unsaved.json.tmp') ? '磁盘已满' : undefined);
    const next = path.join(fake.root, 'next');
    fake.dialogAnswers.push(next);
    await act(async () => { click(button('切换…', page())); await sleep(50); });
    expect(globalThis.confirm).toHaveBeenCalledWith('切换资料目录？\n\n当前数据会先保存到当前目录，然后窗口重载并从新目录装载。\n新目录：' + next);
    expect(page().querySelector('.qlm-setmsg').textContent).toMatch(/^切换失败：资料目录保存失败：.*磁盘已满/);
    expect(reload).not.toHaveBeenCalled();
    expect(ls.getItem('qlm.dataDir')).toBe(s.dir());
    fake.faults = null;
    fake.dialogAnswers.push(next);
    await act(async () => { click(button('切换…', page())); await sleep(50); });
    expect(reload).toHaveBeenCalledTimes(1);
    expect(ls.getItem('qlm.dataDir')).toBe(next);
    expect(fs.readFileSync(path.join(s.dir(), 'canvases/unsaved.json'), 'utf8')).toBe('{"edit":1}');
  });
});
