// Theme, style sheet, links and the plugin host in the started page, in
// Debian's Chromium (browser edition). The docks, the minimap in a narrow
// window and render errors are proven on the board screen itself
// (docks.test.mjs, canvas.test.mjs).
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
  await page.waitForFunction(() => !!(window.QLMUITheme && window.QLMDockArea && window.QLMPluginHost), null, { timeout: 60000 });
  // the start (which applies the stored theme mode) has ended, one way or the other
  await page.waitForFunction(() => !!window.QLMBoot && ['done', 'failed'].includes(window.QLMBoot.state), null, { timeout: 60000 });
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
});

describe('links and plugins', () => {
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
