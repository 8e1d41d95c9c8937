// Theme, style sheet, docks, error boundary, links and the plugin host in the
// built page, in Debian's Chromium (browser edition).
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { launchBrowser } from '../lib/browser.mjs';

let server;
let browser;
let page;

const VARS = ['--qlm-bg', '--qlm-canvas-bg', '--qlm-node-bg', '--qlm-text'];
const readVars = () => page.evaluate((vars) => {
  const cs = getComputedStyle(document.documentElement);
  return vars.map((v) => cs.getPropertyValue(v).trim());
}, VARS);

async function open() {
  await page.goto(server.url);
  await page.waitForFunction(() => !!(window.QLMUITheme && window.QLMDockArea && window.QLMPluginHost), null, { timeout: 30000 });
  // the start (which applies the stored theme mode) has ended, one way or the other
  await page.waitForFunction(() => !!window.QLMBoot && ['done', 'failed'].includes(window.QLMBoot.state), null, { timeout: 30000 });
}

// A layer above the splash and the application for components under test.
async function stage() {
  await page.evaluate(() => {
    let el = document.getElementById('qlm-e2e-stage');
    if (el) { window.__stageRoot.unmount(); el.remove(); }
    el = document.createElement('div');
    el.id = 'qlm-e2e-stage';
    el.style.cssText = 'position:fixed;left:0;top:0;width:1200px;height:700px;z-index:5000;background:#fff';
    document.body.appendChild(el);
    window.__stageRoot = ReactDOM.createRoot(el);
  });
}

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'style.css'))) throw new Error('dist/web is missing: run npm run build first');
  server = await serveStatic();
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  page = browser.page;
  await open();
});

afterAll(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

describe('theme', () => {
  it('a fresh profile in light mode shows the default palette; dark mode its dark values', async () => {
    expect(await readVars()).toEqual(['#f7f7f7', '#c6c6c6', '#efefef', '#404040']);
    await page.evaluate(() => window.QLMUITheme.applyTheme('dark'));
    expect(await readVars()).toEqual(['#121212', '#313131', '#3d3d3d', '#e3e3e3']);
    // the palette code gives the same values as the sheet
    await page.evaluate(() => window.QLMUITheme.applyAppearance({}));
    expect(await readVars()).toEqual(['#121212', '#313131', '#3d3d3d', '#e3e3e3']);
    await page.evaluate(() => { window.QLMUITheme.applyTheme('light'); window.QLMUITheme.applyAppearance({}); });
    expect(await readVars()).toEqual(['#f7f7f7', '#c6c6c6', '#efefef', '#404040']);
  });

  it('"system" follows the browser scheme and stays stored as "system"', async () => {
    // Media-query change events are sent at the page's next rendering step:
    // two animation frames later every pending one has been handled.
    const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const state = () => page.evaluate(() => [localStorage.getItem('qlm_theme'), document.documentElement.classList.contains('theme-dark')]);
    await page.evaluate(() => localStorage.setItem('qlm_theme', 'system'));
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.evaluate(() => window.QLMUITheme.initTheme());
    await settle();
    expect(await state()).toEqual(['system', true]);
    // the dark scheme's own change is behind us; now the switch to light
    await page.evaluate(() => {
      window.__leftDark = false;
      addEventListener('qlm:theme-change', () => { if (!document.documentElement.classList.contains('theme-dark')) window.__leftDark = true; });
    });
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => window.__leftDark === true);
    await settle();
    expect(await state()).toEqual(['system', false]);
    await page.emulateMedia({ colorScheme: null });
    await page.evaluate(() => localStorage.removeItem('qlm_theme'));
  });

  it('onBrand follows the accent', async () => {
    const on = await page.evaluate(() => ['#ffff00', '#1d4ed8'].map((accent) => window.QLMThemeTokens.derive({ accent }, false).onBrand));
    expect(on).toEqual(['#1c2333', '#ffffff']);
  });
});

describe('style sheet', () => {
  it('serves tokens.json with 194 tokens in 13 groups', async () => {
    const t = await page.evaluate(async () => (await fetch('/tokens.json')).json());
    let n = 0;
    (function walk(o) { for (const [k, v] of Object.entries(o)) { if (k.startsWith('$')) continue; if (v && '$value' in v) n++; else walk(v); } })(t);
    expect(n).toBe(194);
    expect(Object.keys(t).filter((k) => !k.startsWith('$'))).toHaveLength(13);
  });

  it('data-noblur removes every backdrop filter', async () => {
    const out = await page.evaluate(() => {
      const d = document.createElement('div');
      d.className = 'qlm-dock';
      const inner = document.createElement('div');
      inner.style.backdropFilter = 'blur(4px)';
      d.appendChild(inner);
      document.body.appendChild(d);
      const before = [getComputedStyle(d).backdropFilter, getComputedStyle(inner).backdropFilter];
      document.documentElement.setAttribute('data-noblur', 'on');
      const after = Array.from(document.querySelectorAll('*')).map((el) => getComputedStyle(el).backdropFilter).filter((v) => v !== 'none');
      document.documentElement.removeAttribute('data-noblur');
      d.remove();
      return { before, after };
    });
    expect(out.before).toEqual(['blur(10px)', 'blur(4px)']);
    expect(out.after).toEqual([]);
  });

  it('at 700 px width the minimap is hidden', async () => {
    const display = async () => page.evaluate(() => {
      const m = document.createElement('div');
      m.className = 'qlm-minimap';
      document.body.appendChild(m);
      const v = getComputedStyle(m).display;
      m.remove();
      return v;
    });
    expect(await display()).toBe('block');
    await page.setViewportSize({ width: 700, height: 800 });
    expect(await display()).toBe('none');
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});

describe('docks', () => {
  const mountDocks = (stored) => page.evaluate((storedLayout) => {
    if (storedLayout) localStorage.setItem('qlm.dock.v1', JSON.stringify(storedLayout)); else localStorage.removeItem('qlm.dock.v1');
    window.__rejects = [];
    const reg = {};
    for (const id of ['groups', 'browser', 'styles', 'prompts', 'gallery']) reg[id] = { title: id, icon: 'x', node: React.createElement('div', null, 'body-' + id) };
    window.__stageRoot.render(React.createElement(window.QLMDockArea, {
      panels: reg,
      renderIcon: (n) => window.QLMUIIcons.I(n),
      defaults: { left: { open: true, w: 318, list: ['groups', 'browser', 'styles'], active: 'browser' }, right: { open: true, w: 330, list: ['prompts', 'gallery'], active: 'gallery' } },
      onReject: (t) => window.__rejects.push(t),
    }));
  }, stored);

  it('a panel stored on both sides stays on the left; closing the left dock leaves 52px', async () => {
    await stage();
    await mountDocks({ left: { list: ['gallery', 'browser'], active: 'gallery' }, right: { list: ['prompts', 'gallery'], active: 'gallery' } });
    await page.waitForSelector('#qlm-e2e-stage .qlm-dock-right');
    const tabs = await page.evaluate(() => ['left', 'right'].map((s) => Array.from(document.querySelectorAll(`#qlm-e2e-stage .qlm-dock-${s} .qlm-dock-tab`)).map((b) => b.dataset.id)));
    expect(tabs[1]).toEqual(['prompts']);
    expect(tabs[0]).toContain('gallery');
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--qlm-dock-l').trim())).toBe('370px');
    await page.evaluate(() => dispatchEvent(new CustomEvent('qlm:dock-toggle', { detail: { side: 'left' } })));
    await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--qlm-dock-l').trim() === '52px');
  });

  it('a resize to 40 px stores 100', async () => {
    await stage();
    await mountDocks(null);
    const handle = await page.waitForSelector('#qlm-e2e-stage .qlm-dock-left .qlm-dock-resize');
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + 3, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x + 3 - 278, box.y + 200, { steps: 5 });
    await page.mouse.up();
    await page.waitForFunction(() => { try { return JSON.parse(localStorage.getItem('qlm.dock.v1')).left.w === 100; } catch { return false; } });
    expect(await page.evaluate(() => document.querySelector('#qlm-e2e-stage .qlm-dock-left').getBoundingClientRect().width)).toBe(100);
  });

  it('moving the right dock\'s only tab away is refused', async () => {
    await stage();
    await mountDocks({ right: { open: true, w: 330, list: ['gallery'], removed: ['prompts'], active: 'gallery' } });
    const tab = await page.waitForSelector('#qlm-e2e-stage .qlm-dock-right .qlm-dock-tab');
    const b = await tab.boundingBox();
    await page.mouse.move(b.x + 10, b.y + 10);
    await page.mouse.down();
    await page.mouse.move(200, b.y + 12, { steps: 8 });
    expect(await page.$('.qlm-dock-ghost')).not.toBeNull();
    await page.mouse.up();
    expect(await page.evaluate(() => window.__rejects)).toEqual(['该栏至少保留一个面板']);
    expect(await page.$$eval('#qlm-e2e-stage .qlm-dock-right .qlm-dock-tab', (els) => els.map((e) => e.dataset.id))).toEqual(['gallery']);
  });
});

describe('error boundary, links and plugins', () => {
  it('a throwing node body shows the compact error in that node only and writes a boundary entry', async () => {
    await stage();
    const out = await page.evaluate(async () => {
      const real = window.QLMCrashLog;
      const seen = [];
      if (!real) window.QLMCrashLog = { record: (kind, e) => { seen.push({ kind, ...e }); return e; } };
      const h = React.createElement;
      const EB = window.QLMUIErrorBoundary.ErrorBoundary;
      function Bad() { throw new Error('bad body'); }
      window.__stageRoot.render(h('div', null,
        h('div', { id: 'n1' }, h(EB, { scope: 'node:prompt', nodeId: 'n1', compact: true }, h(Bad))),
        h('div', { id: 'n2' }, h(EB, { scope: 'node:gen', nodeId: 'n2', compact: true }, h('span', null, 'fine'))),
        h('div', { id: 'app' }, h(EB, { scope: 'app' }, h(Bad)))));
      await new Promise((r) => setTimeout(r, 50));
      const entries = real ? real.entries().filter((e) => e.kind === 'boundary') : seen;
      return {
        n1: document.getElementById('n1').textContent,
        n2: document.getElementById('n2').textContent,
        card: document.querySelector('#app .qlm-crash-title').textContent,
        entries: entries.map((e) => [e.kind, e.scope, e.nodeId || '', e.message]),
      };
    });
    expect(out.n1).toBe('渲染错误：bad body重试渲染');
    expect(out.n2).toBe('fine');
    expect(out.card).toBe('界面出错了（已自动记录，可尝试恢复）');
    expect(out.entries).toEqual(expect.arrayContaining([['boundary', 'react:node:prompt', 'n1', 'bad body'], ['boundary', 'react:app', '', 'bad body']]));
  });

  it('openExternal refuses mail links', async () => {
    expect(await page.evaluate(() => window.QLMUIShell.openExternal('mailto:a@b'))).toBe(false);
  });

  it('plugin host: refusals, enabling stored in qlm_plugins, a namespace value read back after a reload', async () => {
    const provider = `({ readState: () => { try { return JSON.parse(localStorage.getItem('qlm_plugins')) || {}; } catch { return {}; } },
      writeState: (s) => localStorage.setItem('qlm_plugins', JSON.stringify(s)) })`;
    const first = await page.evaluate((prov) => {
      localStorage.removeItem('qlm_plugins');
      const host = window.QLMPluginHostFactory();
      const m = (o) => Object.assign({ id: 'notes', name: 'N', version: '1', apiVersion: 1, capabilities: [] }, o);
      const refusals = [
        host.register(m({ id: 'ab' }), () => {}).error,
        host.register(m({ capabilities: ['warp'] }), () => {}).error,
      ];
      let ctx;
      host.register(m(), (c) => { ctx = c; });
      refusals.push(host.register(m(), () => {}).error);
      host.register(m({ id: 'future', apiVersion: 2 }), () => {});
      host.init(eval(prov));
      refusals.push(host.activate('future').error);
      ctx.storage.namespace('memo').set('last', 'hello');
      host.setEnabled('notes', false);
      return { refusals, stored: JSON.parse(localStorage.getItem('qlm_plugins')) };
    }, provider);
    expect(first.refusals).toEqual(['清单 id 不合法（须 ^[a-z][a-z0-9-]{2,31}$）', '未知能力 warp', '插件 id 重复：notes', 'apiVersion 不兼容（插件 2 > 宿主 1）']);
    expect(first.stored.notes).toMatchObject({ enabled: false, data: { memo: { last: 'hello' } } });

    await open();
    const after = await page.evaluate((prov) => {
      const host = window.QLMPluginHostFactory();
      let ctx = null;
      host.register({ id: 'notes', name: 'N', version: '1', apiVersion: 1, capabilities: [] }, (c) => { ctx = c; });
      host.init(eval(prov));
      const wasEnabled = host.isEnabled('notes');
      host.setEnabled('notes', true);
      return { wasEnabled, value: ctx.storage.namespace('memo').get('last') };
    }, provider);
    expect(after).toEqual({ wasEnabled: false, value: 'hello' });
  });
});
