#!/usr/bin/env node
// Theme figures: palette derivation time (goal ≤ 2 ms) and one appearance
// slider step applied to a page of 500 card-like elements in Chromium
// (goal ≤ 33 ms: the step's script, style recalculation and layout; the time
// until the frame holding the change is painted is reported beside it). Needs `npm run build` (style.css) and /usr/bin/chromium.
import { build } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serveStatic, WEB_DIR } from '../e2e/lib/serve.mjs';
import { launchBrowser } from '../e2e/lib/browser.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const median = (a) => { const s = a.slice().sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const p95 = (a) => { const s = a.slice().sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(s.length * 0.95))]; };

async function deriveFigures() {
  await import(path.join(root, 'ui/theme/theme-tokens.js'));
  const T = globalThis.QLMThemeTokens;
  const times = [];
  for (let i = 0; i < 2000; i++) {
    const seeds = { neutral: '#' + ((i * 2654435761) >>> 8).toString(16).padStart(6, '0').slice(0, 6), accent: '#3f8f6b', depth: i % 61 };
    const t0 = performance.now();
    T.derive(seeds, i % 2 === 1);
    times.push(performance.now() - t0);
  }
  return { median: median(times.slice(200)), p95: p95(times.slice(200)), max: Math.max(...times.slice(200)) };
}

async function sliderFigures() {
  if (!fs.existsSync(path.join(WEB_DIR, 'style.css'))) throw new Error('dist/web/style.css missing: run npm run build');
  const bundle = await build({
    stdin: { contents: "import './ui/theme/theme-tokens.js'; import './ui/theme/appearance.js';", resolveDir: root },
    bundle: true, write: false, format: 'iife', target: ['chrome102'],
  });
  const code = bundle.outputFiles[0].text;
  const server = await serveStatic();
  const b = await launchBrowser({ viewport: { width: 1440, height: 900 } });
  try {
    await b.page.goto(server.url + 'version.json');
    await b.page.setContent('<!doctype html><html><head><link rel="stylesheet" href="/style.css"></head><body><div id="world"></div></body></html>');
    await b.page.addScriptTag({ content: code });
    return await b.page.evaluate(async () => {
      // Cards styled by class rules, as the page's node cards are.
      const sheet = document.createElement('style');
      sheet.textContent = '.qlm-world{display:grid;grid-template-columns:repeat(25,52px);gap:6px;padding:8px;background:var(--qlm-canvas-bg);height:100%;overflow:hidden}'
        + '.qlm-node-bench{height:40px;border:var(--qlm-node-sel-w) solid var(--qlm-border);border-radius:var(--qlm-node-radius);background:var(--qlm-node-bg);color:var(--qlm-node-text);box-shadow:var(--sh-sm);font-size:11px;padding:4px}'
        + '.qlm-node-bench-title{color:var(--qlm-text2)}.qlm-node-bench-bar{height:3px;background:var(--qlm-brand)}';
      document.head.appendChild(sheet);
      const world = document.getElementById('world');
      world.className = 'qlm-world';
      for (let i = 0; i < 500; i++) {
        const card = document.createElement('div');
        card.className = 'qlm-node-bench';
        card.innerHTML = '<div class="qlm-node-bench-title">节点 ' + i + '</div><div class="qlm-node-bench-bar"></div>';
        world.appendChild(card);
      }
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      // Resolves once the frame that follows has been painted.
      const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      await frame(); await frame();
      const A = window.QLMUIApearance;
      const script = [];
      const toFrame = [];
      for (let i = 0; i < 60; i++) {
        // One slider step: the depth moves by one, the theme stays.
        const cfg = { canvas: { appearance: { v: 2, seeds: { neutral: '#808080', accent: '#6b7280', depth: 10 + (i % 40) } } } };
        const t0 = performance.now();
        A.apply(cfg, false);
        void getComputedStyle(world.lastChild).backgroundColor;
        void world.lastChild.offsetHeight;
        const t1 = performance.now();
        await painted();
        script.push(t1 - t0);
        toFrame.push(performance.now() - t0);
      }
      const med = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
      const hi = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length * 0.95)];
      return { stepMedian: med(script.slice(5)), stepP95: hi(script.slice(5)), frameMedian: med(toFrame.slice(5)), frameP95: hi(toFrame.slice(5)) };
    });
  } finally {
    await b.close();
    await server.close();
  }
}

const d = await deriveFigures();
console.log(`derive: median ${d.median.toFixed(3)} ms, p95 ${d.p95.toFixed(3)} ms, max ${d.max.toFixed(3)} ms (goal ≤ 2 ms)`);
const s = await sliderFigures();
console.log(`slider step on 500 cards: apply + style + layout median ${s.stepMedian.toFixed(2)} ms, p95 ${s.stepP95.toFixed(2)} ms; `
  + `until the changed frame is painted (frame tick wait included) median ${s.frameMedian.toFixed(2)} ms, p95 ${s.frameP95.toFixed(2)} ms (goal ≤ 33 ms)`);
