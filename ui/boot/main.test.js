import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { act } from 'react';
import { createBootProgress } from './boot-progress.js';

// The globals the main script may look up; each test installs the fakes it needs.
const LOOKED_UP = [
  '__ORVELLE__', 'QLMStorageFile', 'QLMStorageKeyAccess', 'QLMStorageRuntime', 'QLMMiniMapFit', 'QLMDesktopBridge',
  'QLMDesktop', 'QLMDesktopHelpers', 'QLMDownloadAuto', 'QLMCanvasV3', 'QLMUIShell', 'QLMUIErrorBoundary', 'QLMUITheme', 'QLMUICanvasView',
  'QLMUINodeCard', 'QLMUISettingsModal', 'QLMUIBackupModal', 'QLMCrashLog', 'QLMPluginHost', 'QLMRuntimePluginMarket',
  'QLMMainScreen', 'QLMBootHooks', '__QLM_DIAG_CTX__', '__QLM_E2E_BOOM__', 'QLMBoot',
];

const STATIC = '<div id="root"></div><div id="qlm-boot-static" class="qlm-splash" role="status">'
  + '<div class="qlm-splash-title">岚星绘馆</div><div class="qlm-splash-bar is-indeterminate"><div class="qlm-splash-bar-fill"></div></div>'
  + '<div class="qlm-splash-meta"><span class="qlm-splash-sub">正在启动…</span><span class="qlm-splash-pct"></span></div></div>';

let calls;
let mainMod;

function interfaceModule(global) {
  return { inject: vi.fn(() => { calls.push('inject:' + global); return true; }) };
}

function installInterfaceModules(except = []) {
  for (const g of ['QLMUICanvasView', 'QLMUINodeCard', 'QLMUISettingsModal', 'QLMUIBackupModal']) {
    if (!except.includes(g)) globalThis[g] = interfaceModule(g);
  }
  globalThis.QLMUISettingsModal && (globalThis.QLMUISettingsModal.setPrivateToolsOn = vi.fn((on) => calls.push('tools:' + on)));
}

function installApp() {
  globalThis.QLMMainScreen = {
    MainScreen: ({ boot }) => {
      calls.push('render');
      return React.createElement('div', { id: 'app' }, 'app ' + boot.buildText);
    },
  };
}

function installOptionalModules() {
  globalThis.QLMMiniMapFit = { install: vi.fn(() => calls.push('minimap')) };
  globalThis.QLMCanvasV3 = { init: vi.fn(() => calls.push('canvas-v3')) };
  globalThis.QLMUIShell = { installLinkGuard: vi.fn((d) => calls.push('link-guard:' + d)) };
  globalThis.QLMUITheme = { initTheme: vi.fn(() => { calls.push('theme'); return 'light'; }), applyTheme: vi.fn() };
  globalThis.QLMCrashLog = { install: vi.fn(() => { calls.push('crash-log'); return true; }), breadcrumb: vi.fn() };
  globalThis.QLMPluginHost = { init: vi.fn(() => { calls.push('plugins'); return []; }) };
  globalThis.QLMBootHooks = {
    setupServices: vi.fn(() => calls.push('services')),
    migrateInlineImages: vi.fn(async () => { calls.push('migrate'); }),
    pluginStartup: vi.fn(() => calls.push('plugin-startup')),
  };
}

// A desktop host whose file store keeps keys in memory.
function installDesktop({ ready } = {}) {
  const keys = new Map();
  globalThis.__ORVELLE__ = { core: { invoke: vi.fn(async () => null) }, fs: {}, path: {} };
  const runtime = {
    keys,
    get: (k, fb) => (keys.has(k) ? JSON.parse(keys.get(k)) : fb),
    set: (k, v) => { keys.set(k, JSON.stringify(v)); return true; },
    remove: (k) => keys.delete(k),
    rawGet: (k, fb) => (keys.has(k) ? keys.get(k) : fb),
    rawSet: (k, t) => { keys.set(k, String(t)); return true; },
  };
  globalThis.QLMStorageFile = {
    enabled: () => true,
    runtime,
    ready: vi.fn(ready || (async () => { calls.push('file-store'); return true; })),
  };
  return runtime;
}

async function loadMain() {
  vi.resetModules();
  await import('./desktop-bridge.js');
  mainMod = await import('./main.js');
  return globalThis.QLMBoot;
}

async function start() {
  const boot = await loadMain();
  await act(async () => { await boot.start(); });
  return boot;
}

const splashText = () => document.querySelector('#qlm-boot-static .qlm-splash-sub').textContent;

beforeEach(() => {
  calls = [];
  for (const k of LOOKED_UP) delete globalThis[k];
  globalThis.__QLM_BOOT_MANUAL__ = true;
  globalThis.QLMBootProgress = createBootProgress();
  document.body.innerHTML = STATIC;
  document.documentElement.removeAttribute('data-qlm-boot');
  delete document.documentElement.dataset.layers;
  delete document.documentElement.dataset.noblur;
  localStorage.clear();
  history.replaceState(null, '', '/');
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(async () => {
  const root = globalThis.QLMBoot && globalThis.QLMBoot.ctx && globalThis.QLMBoot.ctx.reactRoot;
  if (root) act(() => root.unmount());
  // spies first: a spy on a fake timer function would put the fake back
  vi.restoreAllMocks();
  vi.useRealTimers();
  // a start's plugin loading, due in a task after it, is not left to the next case
  await new Promise((r) => setTimeout(r, 0));
});

describe('start order', () => {
  it('in a browser skips the file store and runs every step in order up to the render', async () => {
    installInterfaceModules();
    installOptionalModules();
    installApp();
    const boot = await start();
    expect(calls).toEqual([
      'minimap', 'canvas-v3', 'link-guard:false', 'services', 'theme',
      'inject:QLMUICanvasView', 'inject:QLMUISettingsModal', 'inject:QLMUINodeCard', 'inject:QLMUIBackupModal',
      'tools:false', 'crash-log', 'plugins', 'migrate', 'render',
    ]);
    expect(boot.state).toBe('done');
    // without the frames module, a task after the commit starts the plugins
    await vi.waitFor(() => expect(calls.at(-1)).toBe('plugin-startup'));
    expect(boot.buildText).toBe('v3.26.154+test000');
    expect(document.documentElement.getAttribute('data-qlm-boot')).toBe('done');
    expect(document.getElementById('app').textContent).toBe('app v3.26.154+test000');
    expect(globalThis.QLMDesktop.ready()).toBe(true);
    expect(globalThis.QLMDesktop.isHosted()).toBe(false);
    for (const g of ['QLMUICanvasView', 'QLMUINodeCard', 'QLMUISettingsModal', 'QLMUIBackupModal']) {
      expect(globalThis[g].__qlmInjected).toBe(true);
    }
  });

  it('starts loading plugins only once the first render is committed and a frame painted after it', async () => {
    installInterfaceModules();
    installOptionalModules();
    installApp();
    // the frame is held until the test lets it be painted
    const painted = [];
    globalThis.QLMFrames = { afterPaint: vi.fn((fn) => { calls.push('after-paint'); painted.push(fn); }) };
    try {
      const boot = await start();
      expect(boot.state).toBe('done');
      expect(calls.slice(-4)).toEqual(['plugins', 'migrate', 'render', 'after-paint']);
      expect(document.getElementById('app')).not.toBeNull();
      expect(globalThis.QLMBootHooks.pluginStartup).not.toHaveBeenCalled();
      painted.forEach((fn) => fn());
      expect(calls.slice(-1)).toEqual(['plugin-startup']);
      expect(globalThis.QLMBootHooks.pluginStartup).toHaveBeenCalledWith(boot.ctx);
      // a second commit of the screen does not start them again
      act(() => boot.ctx.reactRoot.render(React.createElement('div')));
      expect(globalThis.QLMFrames.afterPaint).toHaveBeenCalledTimes(1);
    } finally { delete globalThis.QLMFrames; }
  });

  it('still renders with only the required modules present', async () => {
    installInterfaceModules();
    installApp();
    const boot = await start();
    expect(boot.state).toBe('done');
    expect(document.getElementById('app')).not.toBeNull();
    expect(document.documentElement.dataset.layers).toBe('off');
  });

  it('on the desktop awaits the file store before anything else', async () => {
    let release;
    installDesktop({ ready: () => new Promise((r) => { release = r; }) });
    installInterfaceModules();
    installOptionalModules();
    installApp();
    const boot = await loadMain();
    let done;
    await act(async () => { done = boot.start(); await Promise.resolve(); });
    expect(globalThis.QLMStorageFile.ready).toHaveBeenCalledTimes(1);
    expect(calls).toEqual([]);
    await act(async () => { release(true); await done; });
    expect(calls[0]).toBe('minimap');
    expect(calls).toContain('link-guard:true');
    expect(boot.state).toBe('done');
  });

  it('runs once however often it is started', async () => {
    installInterfaceModules();
    installApp();
    const boot = await loadMain();
    await act(async () => { await Promise.all([boot.start(), boot.start()]); });
    expect(calls.filter((c) => c === 'render')).toHaveLength(1);
  });

  it('keeps going when optional steps throw', async () => {
    installInterfaceModules();
    installOptionalModules();
    installApp();
    globalThis.QLMMiniMapFit.install = () => { throw new Error('minimap'); };
    globalThis.QLMUITheme.initTheme = () => { throw new Error('theme'); };
    globalThis.QLMPluginHost.init = () => { throw new Error('plugins'); };
    globalThis.QLMBootHooks.migrateInlineImages = async () => { throw new Error('migrate'); };
    const boot = await start();
    expect(boot.state).toBe('done');
    expect(calls).toContain('render');
  });
});

describe('a missing interface module stops the start with its reason on the splash', () => {
  it.each([
    [['QLMUICanvasView'], 'ui-canvas-view'],
    [['QLMUINodeCard'], 'ui-node-card'],
    [['QLMUISettingsModal'], 'ui-settings-modal'],
    [['QLMUIBackupModal'], 'ui-backup-modal'],
    [['QLMUIBackupModal', 'QLMUINodeCard'], 'ui-node-card'],
  ])('without %j', async (missing, name) => {
    installInterfaceModules(missing);
    installOptionalModules();
    installApp();
    const boot = await start();
    const msg = '[qlm][app] 模块未就绪: ' + name;
    expect(boot.state).toBe('failed');
    expect(boot.error).toBe(msg);
    expect(document.documentElement.getAttribute('data-qlm-boot')).toBe('failed');
    expect(splashText()).toBe(msg);
    const el = document.getElementById('qlm-boot-static');
    expect(el.classList.contains('is-error')).toBe(true);
    expect(el.querySelector('.qlm-splash-bar').classList.contains('is-indeterminate')).toBe(false);
    expect(el.querySelector('.qlm-splash-retry')).toBeNull();
    expect(calls.some((c) => c.startsWith('inject:'))).toBe(false);
    expect(calls).not.toContain('render');
    expect(calls).not.toContain('plugins');
  });

  it('an interface module without inject counts as missing', async () => {
    installInterfaceModules();
    globalThis.QLMUINodeCard = {};
    installApp();
    const boot = await start();
    expect(boot.error).toBe('[qlm][app] 模块未就绪: ui-node-card');
  });

  it('a missing application component is reported the same way, not rendered as empty', async () => {
    installInterfaceModules();
    const boot = await start();
    expect(boot.state).toBe('failed');
    expect(splashText()).toBe('[qlm][app] 模块未就绪: main-screen');
  });
});

describe('a failing file store start', () => {
  it('shows the error with a retry and does not fall back to browser storage', async () => {
    let attempt = 0;
    installDesktop({
      ready: async () => {
        attempt += 1;
        if (attempt === 1) throw new Error('磁盘不可读');
        calls.push('file-store');
        return true;
      },
    });
    installInterfaceModules();
    installOptionalModules();
    installApp();
    const boot = await loadMain();
    let done;
    await act(async () => { done = boot.start(); await new Promise((r) => setTimeout(r, 0)); });
    expect(boot.state).toBe('failed');
    expect(boot.error).toBe('资料目录装载失败：磁盘不可读');
    expect(splashText()).toBe('资料目录装载失败：磁盘不可读');
    const retry = document.querySelector('#qlm-boot-static .qlm-splash-retry');
    expect(retry.textContent).toBe('重试');
    // Nothing after the file store ran: no step works on browser storage meanwhile.
    expect(calls).toEqual([]);
    await act(async () => { retry.click(); await done; });
    expect(attempt).toBe(2);
    expect(calls[0]).toBe('file-store');
    expect(boot.state).toBe('done');
    expect(document.querySelector('.qlm-splash-retry')).toBeNull();
  });

  it('asks again after every failed retry', async () => {
    let attempt = 0;
    installDesktop({ ready: async () => { attempt += 1; if (attempt < 3) throw 'grant refused ' + attempt; return true; } });
    installInterfaceModules();
    installApp();
    const boot = await loadMain();
    let done;
    await act(async () => { done = boot.start(); await new Promise((r) => setTimeout(r, 0)); });
    document.querySelector('.qlm-splash-retry').click();
    await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
    expect(splashText()).toBe('资料目录装载失败：grant refused 2');
    await act(async () => { document.querySelector('.qlm-splash-retry').click(); await done; });
    expect(boot.state).toBe('done');
  });

  it('reloads the page to retry when the store set itself aside after the failure', async () => {
    let on = true;
    installDesktop({ ready: async () => { if (!on) return false; on = false; throw new Error('坏的 data.json'); } });
    globalThis.QLMStorageFile.enabled = () => on;
    installInterfaceModules();
    installApp();
    const boot = await loadMain();
    boot.reload = vi.fn();
    await act(async () => { boot.start(); await new Promise((r) => setTimeout(r, 0)); });
    expect(splashText()).toBe('资料目录装载失败：坏的 data.json');
    document.querySelector('.qlm-splash-retry').click();
    await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
    expect(boot.reload).toHaveBeenCalledTimes(1);
    expect(globalThis.QLMStorageFile.ready).toHaveBeenCalledTimes(1);
    expect(calls).not.toContain('render');
  });

  it('a refused data directory (ready answers false) stops the start with the refusal, a retry and another folder', async () => {
    const refused = '不能授权根目录、用户主目录或程序配置目录：/home/u';
    const seen = [];
    installDesktop({
      ready: async (opts) => {
        seen.push(opts);
        if (!opts) return false;
        calls.push('file-store');
        return true;
      },
    });
    const answers = ['', '/home/u/Pictures/Orvelle'];
    Object.assign(globalThis.QLMStorageFile, { startError: () => refused, pickDir: vi.fn(async () => answers.shift()) });
    installInterfaceModules();
    installApp();
    const boot = await loadMain();
    let done;
    await act(async () => { done = boot.start(); await new Promise((r) => setTimeout(r, 0)); });
    expect(boot.state).toBe('failed');
    expect(splashText()).toBe('资料目录装载失败：' + refused);
    const buttons = () => [...document.querySelectorAll('#qlm-boot-static .qlm-splash-actions button')];
    expect(buttons().map((b) => b.textContent)).toEqual(['重试', '选择其他目录…']);
    expect(calls).toEqual([]);
    // A cancelled folder dialog leaves the choice on screen.
    await act(async () => { buttons()[1].click(); await new Promise((r) => setTimeout(r, 0)); });
    expect(splashText()).toBe('资料目录装载失败：' + refused);
    expect(buttons().every((b) => !b.disabled)).toBe(true);
    await act(async () => { buttons()[1].click(); await done; });
    expect(seen).toEqual([undefined, { dir: '/home/u/Pictures/Orvelle' }]);
    expect(calls[0]).toBe('file-store');
    expect(boot.state).toBe('done');
  });

  it('a store that set itself aside after ready is not taken as loaded', async () => {
    installDesktop();
    let on = true;
    globalThis.QLMStorageFile.enabled = () => on;
    globalThis.QLMStorageFile.ready = vi.fn(async () => { on = false; return false; });
    installInterfaceModules();
    installApp();
    const boot = await loadMain();
    await act(async () => { boot.start(); await new Promise((r) => setTimeout(r, 0)); });
    expect(boot.state).toBe('failed');
    expect(splashText()).toMatch(/^资料目录装载失败：/);
    expect(calls).not.toContain('render');
  });
});

describe('start-up settings', () => {
  it('the static splash follows the progress while the file store loads', async () => {
    let release;
    installDesktop({ ready: () => new Promise((r) => { release = r; }) });
    installInterfaceModules();
    installApp();
    const boot = await loadMain();
    let done;
    await act(async () => { done = boot.start(); await Promise.resolve(); });
    globalThis.QLMBootProgress.report('canvases', 5, 10);
    const el = document.getElementById('qlm-boot-static');
    expect(el.querySelector('.qlm-splash-bar').classList.contains('is-indeterminate')).toBe(false);
    expect(el.querySelector('.qlm-splash-bar-fill').style.width).toBe('43%');
    expect(splashText()).toBe('读取画布 · 5 / 10');
    expect(el.querySelector('.qlm-splash-pct').textContent).toBe('43%');
    await act(async () => { release(true); await done; });
  });

  it.each([
    [{ qlm_layers_on: true, qlm_noblur_on: true }, 'on', 'on'],
    [{ qlm_layers_on: 'true', qlm_noblur_on: false }, 'off', undefined],
  ])('document flags from %j', async (stored, layers, noblur) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, JSON.stringify(v));
    installInterfaceModules();
    installApp();
    await start();
    expect(document.documentElement.dataset.layers).toBe(layers);
    expect(document.documentElement.dataset.noblur).toBe(noblur);
  });

  it('switches gallery retention off once on the desktop, keeping the rest of the configuration', async () => {
    const rt = installDesktop();
    rt.set('qlm_web_cfg', { providers: [1], outputsRetention: { enabled: true, maxDays: 15, maxFiles: 500, note: 'x' } });
    installInterfaceModules();
    installApp();
    await start();
    expect(rt.get('qlm_web_cfg')).toEqual({ providers: [1], outputsRetention: { enabled: false, maxDays: 0, maxFiles: 0, note: 'x' } });
    expect(rt.get('qlm_retention_off_v1')).toBe(true);
    rt.set('qlm_web_cfg', { outputsRetention: { enabled: true, maxDays: 3, maxFiles: 9 } });
    globalThis.QLMBootProgress = createBootProgress();
    document.body.innerHTML = STATIC;
    await start();
    expect(rt.get('qlm_web_cfg').outputsRetention).toEqual({ enabled: true, maxDays: 3, maxFiles: 9 });
  });

  it('leaves retention alone in a browser', async () => {
    localStorage.setItem('qlm_web_cfg', JSON.stringify({ outputsRetention: { enabled: true, maxDays: 15, maxFiles: 500 } }));
    installInterfaceModules();
    installApp();
    await start();
    expect(JSON.parse(localStorage.getItem('qlm_web_cfg')).outputsRetention.enabled).toBe(true);
    expect(localStorage.getItem('qlm_retention_off_v1')).toBeNull();
  });

  it.each([
    ['stored access code', { qlm_tools: 'pelvoxan' }, '', true, 'pelvoxan'],
    ['wrong stored code', { qlm_tools: 'guess' }, '', false, 'guess'],
    ['fragment switches on and stores the code', {}, '#a=1&qlm-tools=pelvoxan', true, 'pelvoxan'],
    ['fragment off removes the code', { qlm_tools: 'pelvoxan' }, '#qlm-tools=off', false, null],
    ['another fragment value changes nothing', { qlm_tools: 'pelvoxan' }, '#qlm-tools=maybe', true, 'pelvoxan'],
    ['a parameter that only ends with the name is not it', {}, '#xqlm-tools=pelvoxan', false, null],
  ])('private tools: %s', async (_n, stored, hash, on, kept) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    if (hash) history.replaceState(null, '', '/' + hash);
    installInterfaceModules();
    installApp();
    const boot = await start();
    expect(boot.ctx.privateTools).toBe(on);
    expect(globalThis.QLMUISettingsModal.setPrivateToolsOn).toHaveBeenLastCalledWith(on);
    expect(localStorage.getItem('qlm_tools')).toBe(kept);
    if (hash && !hash.startsWith('#x')) expect(location.hash).toBe('');
  });

  it('checks the private tools again when the fragment changes', async () => {
    installInterfaceModules();
    installApp();
    const boot = await start();
    history.replaceState(null, '', '/#qlm-tools=pelvoxan');
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    expect(boot.ctx.privateTools).toBe(true);
  });

  it('installs the crash log with a context getter over the optional diagnostics record', async () => {
    installInterfaceModules();
    installOptionalModules();
    installApp();
    await start();
    const getter = globalThis.QLMCrashLog.install.mock.calls[0][0];
    expect(getter()).toEqual({ version: 'v3.26.154+test000', boardId: '', nodeId: '' });
    globalThis.__QLM_DIAG_CTX__ = { boardId: 'ws_1', nodeId: 'n1' };
    expect(getter()).toEqual({ version: 'v3.26.154+test000', boardId: 'ws_1', nodeId: 'n1' });
  });

  it('asks the plugin market for its list once, 2,500 ms later, ignoring a failure', async () => {
    // The timer this start sets is taken from the spy: earlier starts in this
    // file leave real timers that may fire at any moment on a loaded machine.
    vi.useFakeTimers();
    const timers = vi.spyOn(globalThis, 'setTimeout');
    installInterfaceModules();
    installOptionalModules();
    installApp();
    const list = vi.fn(async () => { throw new Error('offline'); });
    globalThis.QLMRuntimePluginMarket = { list };
    await start();
    expect(globalThis.QLMPluginHost.init).toHaveBeenCalledTimes(1);
    const warmups = timers.mock.calls.filter(([, ms]) => ms === 2500);
    expect(warmups).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2499);
    // A timer fires once: a call in the last millisecond shows it did not fire earlier.
    const early = list.mock.calls.length;
    await vi.advanceTimersByTimeAsync(1);
    expect(list.mock.calls.length - early).toBe(1);
  });

  it('renders the probe inside the error boundary module\'s boundary, which shows its recovery view', async () => {
    installInterfaceModules();
    installApp();
    // The real boundary, looked up where that module publishes it.
    await import('../shell/error-boundary.jsx');
    globalThis.QLMCrashLog = { record: vi.fn(), breadcrumb: vi.fn(), install: vi.fn(() => true) };
    globalThis.__QLM_E2E_BOOM__ = true;
    // The development build of React reports a caught render error as a window error too.
    const quiet = (e) => e.preventDefault();
    window.addEventListener('error', quiet);
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const boot = await start();
    window.removeEventListener('error', quiet);
    spy.mockRestore();
    expect(document.querySelector('.qlm-crash-title').textContent).toBe('界面出错了（已自动记录，可尝试恢复）');
    expect(document.querySelector('.qlm-crash-msg').textContent).toBe('e2e boundary boom');
    expect(globalThis.QLMCrashLog.record).toHaveBeenCalledWith('boundary', expect.objectContaining({ scope: 'react:app', message: 'e2e boundary boom' }));
    expect(boot.state).toBe('done');
  });

  it('hands the key access of the storage module to its steps when it is there', async () => {
    const lsGet = vi.fn((k, fb) => (k === 'qlm_layers_on' ? true : fb));
    globalThis.QLMStorageKeyAccess = {
      create: () => ({
        runtimeStore: () => null, lsGet, lsSet: vi.fn(), lsRemove: vi.fn(), lsRawGet: (k, fb) => fb, lsRawSet: vi.fn(),
        createAppKeyStore: () => ({ marker: 'app-keys' }), qlError: () => ({ ok: false }),
      }),
    };
    installInterfaceModules();
    installApp();
    const boot = await start();
    expect(document.documentElement.dataset.layers).toBe('on');
    expect(boot.ctx.appKeyStore).toEqual({ marker: 'app-keys' });
    expect(typeof boot.ctx.qlError).toBe('function');
    expect(mainMod.lsGet('qlm_layers_on', false)).toBe(true);
  });
});
