#!/usr/bin/env node
// Settings dialog figures in Chromium, on the built page:
//   1. open to first paint with 20 services × 40 models and 10 channels
//      (goal ≤ 150 ms), on the general, image-service and language-model pages;
//   2. one keystroke in a key field (goal ≤ 16 ms p95): the input's handling
//      and render, and until the frame holding it is painted;
//   3. one colour-picker drag step with a board of 500 cards open on the main
//      screen (goal ≤ 33 ms p95 to paint): the move, the draft, the live
//      preview on the document and the frame after it.
// Needs `npm run build` and /usr/bin/chromium. Prints the machine's load.
//
//   node bench/settings-dialog.mjs [rounds]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../e2e/lib/serve.mjs';
import { launchBrowser } from '../e2e/lib/browser.mjs';
import { settingsStageSource } from '../e2e/lib/settings-stage.mjs';

const rounds = Math.max(5, Number(process.argv[2]) || 30);
if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('dist/web is missing: run npm run build');

const pct = (a, p) => { const s = a.slice().sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };
const fmt = (a) => 'median ' + pct(a, 0.5).toFixed(1) + ' ms, p95 ' + pct(a, 0.95).toFixed(1) + ' ms, max ' + Math.max(...a).toFixed(1) + ' ms';
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

function bigConfig() {
  const providers = [];
  for (let i = 0; i < 20; i++) {
    const models = [];
    for (let j = 0; j < 40; j++) models.push({ name: 'model-' + i + '-' + j, visible: j % 5 !== 0, supportsQuality: j % 3 === 0 });
    providers.push({
      id: 'p' + i, name: '服务 ' + i, baseUrl: 'https://svc' + i + '.example/v1', fallbacks: ['https://b' + i + '.example/v1'],
      keys: [{ id: 'k' + i, name: 'K', value: 'sk-key-number-' + i }, { id: 'q' + i, name: 'Q', value: '' }], models,
    });
  }
  const channels = [];
  for (let i = 0; i < 10; i++) {
    channels.push({
      id: 'l' + i, name: '渠道 ' + i, baseUrl: 'https://llm' + i + '.example/v1', fallbacks: ['https://llm-b' + i + '.example/v1'],
      keys: [{ id: 'lk' + i, name: 'K', value: 'sk-llm-' + i }], models: [{ name: 'm1', default: true }, { name: 'm2' }], defaultModel: 'm1',
    });
  }
  return { providers, llm: { providers: channels, defaultProviderId: 'l0', defaultInstruction: 'x' } };
}

const web = await serveStatic();
const b = await launchBrowser({ viewport: { width: 1440, height: 900 } });
const { page } = b;
page.on('crash', () => console.error('[bench] the page crashed'));
page.on('close', () => console.error('[bench] the page closed'));
if (process.env.BENCH_DEBUG) page.on('console', (m) => console.error('[page] ' + m.text().slice(0, 300)));
const t00 = Date.now();
if (process.env.BENCH_DEBUG) setInterval(() => console.error('[bench] ' + ((Date.now() - t00) / 1000).toFixed(0) + ' s'), 15000).unref();
try {
  await page.goto(web.url);
  await page.waitForFunction(() => ['done', 'failed'].includes(document.documentElement.getAttribute('data-qlm-boot')), null, { timeout: 60000 });
  const saved = await page.evaluate((cfg) => QLMServiceApi.api('config', cfg), bigConfig());
  if (!saved || !saved.ok) throw new Error('config not saved: ' + JSON.stringify(saved));
  // The first mount loads code paths once; it is not counted.
  await page.evaluate(settingsStageSource({ initialTab: 'gen' }));
  await page.evaluate(() => window.__qlmSettings.close());

  // 1. open to first paint
  const open = {};
  for (const tab of ['general', 'gen', 'llm']) {
    open[tab] = await page.evaluate(async ({ tab, rounds }) => {
      const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const api = QLMServiceApi.api;
      const config = await api('config');
      const SM = QLMUISettingsModal;
      const host = document.createElement('div');
      document.body.appendChild(host);
      const out = [];
      for (let i = 0; i < rounds; i++) {
        const root = ReactDOM.createRoot(host);
        await painted();
        const t0 = performance.now();
        ReactDOM.flushSync(() => root.render(React.createElement(SM.SettingsModal, { config, initialTab: tab, onClose() {} })));
        await painted();
        out.push(performance.now() - t0);
        root.unmount();
      }
      host.remove();
      return out;
    }, { tab, rounds });
  }

  // 2. keystrokes in a key field (image service and language-model pages)
  const keys = {};
  for (const [tab, sel] of [['gen', '.qlm-keyrow-value'], ['llm', '.qlm-llm-card .qlm-keyrow-value']]) {
    await page.evaluate(settingsStageSource({ initialTab: tab }));
    keys[tab] = await page.evaluate(async ({ sel, rounds }) => {
      const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const el = document.querySelector(sel);
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      el.focus();
      const handled = [];
      const frame = [];
      let text = '';
      for (let i = 0; i < rounds * 2; i++) {
        text += String.fromCharCode(97 + (i % 26));
        const t0 = performance.now();
        el.dispatchEvent(new KeyboardEvent('keydown', { key: text.slice(-1), bubbles: true }));
        setter.call(el, text);
        el.dispatchEvent(new Event('input', { bubbles: true }));
        handled.push(performance.now() - t0);
        await painted();
        frame.push(performance.now() - t0);
      }
      if (el.value !== text) throw new Error('the field did not keep the typed text');
      return { handled, frame };
    }, { sel, rounds });
    await page.evaluate(() => window.__qlmSettings.close());
  }

  // 3. colour-picker drag with 500 cards: a board of 500 prompt nodes, opened
  // by the page's own start on the main screen, the dialog over it.
  await page.evaluate(async () => {
    const nodes = [];
    for (let i = 0; i < 500; i++) {
      nodes.push({ id: 'n' + i, type: 'prompt', x: (i % 25) * 280, y: Math.floor(i / 25) * 200, data: { text: '提示词 ' + i + '：一只猫坐在窗台上' } });
    }
    const board = { id: 'ws_bench_cards', name: 'bench', nodes, edges: [], groups: [], category: '', starred: false, deleted: false, lastUsed: Date.now() };
    const r = await QLMServiceApi.api('workspaces', { workspaces: [board], activeId: board.id });
    if (!r || r.ok === false) throw new Error('board not saved: ' + JSON.stringify(r));
    const access = QLMStorageKeyAccess.create();
    access.lsRawSet('qlm_ws_active', board.id);
    access.lsRawSet('qlm_shell_view', 'canvas');
    access.lsSet('qlm_viewport', { x: 10, y: 10, scale: 0.2 });
  });
  await page.reload();
  await page.waitForFunction(() => {
    const app = globalThis.QLMMainScreen && QLMMainScreen.current();
    return !!(app && app.refs.loaded && app.refs.nodes && app.refs.nodes.length === 500);
  }, null, { timeout: 120000, polling: 100 });
  await page.waitForFunction(() => document.querySelectorAll('.qlm-node').length > 0, null, { timeout: 60000 });
  const cardsOnScreen = await page.evaluate(() => document.querySelectorAll('.qlm-node').length);
  await page.evaluate(settingsStageSource({ initialTab: 'appearance' }));
  const drag = await page.evaluate(async ({ rounds }) => {
    const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const section = [...document.querySelectorAll('.qlm-setgroup')].find((s) => s.textContent.includes('界面微调'));
    section.querySelector('.qlm-cpick-swatch').click();
    await painted();
    const box = section.querySelector('.qlm-cpick-sv');
    const r = box.getBoundingClientRect();
    const root = document.documentElement;
    const ev = (type, x, y) => {
      const e = new PointerEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, buttons: type === 'pointerup' ? 0 : 1, pointerId: 1, pointerType: 'mouse' });
      box.dispatchEvent(e);
    };
    ev('pointerdown', r.left + 5, r.top + 5);
    await painted();
    const steps = [];
    const cards = document.querySelectorAll('.qlm-node');
    for (let i = 0; i < rounds * 2; i++) {
      const before = root.style.getPropertyValue('--qlm-bg');
      // Never the point of the step before (the colour would not change).
      const x = r.left + 5 + (((i + 1) * 7) % (r.width - 10));
      const y = r.top + 5 + (((i + 1) * 3) % (r.height - 10));
      const t0 = performance.now();
      const changed = new Promise((res, rej) => {
        const mo = new MutationObserver(() => { if (root.style.getPropertyValue('--qlm-bg') !== before) { mo.disconnect(); res(); } });
        mo.observe(root, { attributes: true, attributeFilter: ['style'] });
        setTimeout(() => { mo.disconnect(); rej(new Error('drag step ' + i + ': the preview did not change the page colour')); }, 5000);
      });
      ev('pointermove', x, y);
      await changed;
      void getComputedStyle(cards[cards.length - 1]).backgroundColor;
      await painted();
      steps.push(performance.now() - t0);
    }
    ev('pointerup', r.left + 5, r.top + 5);
    return steps;
  }, { rounds });

  console.log('machine load (1/5/15 min): ' + load() + ' on ' + os.cpus().length + ' cores; ' + rounds + ' rounds');
  for (const [tab, a] of Object.entries(open)) console.log('open to first paint, page ' + tab + ': ' + fmt(a) + ' (goal ≤ 150 ms)');
  for (const [tab, k] of Object.entries(keys)) {
    console.log('keystroke in a key field, page ' + tab + ': handled and rendered ' + fmt(k.handled) + '; until painted ' + fmt(k.frame) + ' (goal ≤ 16 ms p95)');
  }
  console.log('colour-picker drag step with 500 cards on the board (' + cardsOnScreen + ' card elements drawn), until the frame is painted: ' + fmt(drag) + ' (goal ≤ 33 ms p95)');
} finally {
  await b.close();
  await web.close();
}
