#!/usr/bin/env node
// Node bodies in Debian's Chromium (headless, 1600 × 1000), on the built page:
//  1. toHtml + toMd of a 20,000-character prompt (goal ≤ 20 ms);
//  2. typing in the enlarged editor holding that prompt, key to painted frame (p95 ≤ 33 ms);
//  3. an output node fed by 4 gen nodes with 60 entries each: outGroupsOf (≤ 3 ms), first render
//     (≤ 100 ms), re-render after a commit that changes another node (≤ 1 ms);
//  4. a gen card with 30 tasks (30 prompts through a link node): typing in one of the feeding
//     prompts, key to painted frame (p95 ≤ 33 ms), with the 350 ms commits in between — once on
//     a bare stage (the update action merges the patch into the staged board and redraws every
//     staged card) and once on the real main screen and canvas (commit, board pass, save, cards).
//
//   node tools/build-ui.mjs && node bench/node-bodies.mjs
import os from 'node:os';
import { serveStatic } from '../e2e/lib/serve.mjs';
import { launchBrowser } from '../e2e/lib/browser.mjs';
import { stageBodies, openEditor } from '../e2e/lib/bodies-harness.mjs';
import { openBrowserApp } from '../e2e/lib/app-page.mjs';

const pct = (arr, p) => { const s = arr.slice().sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]; };
const f1 = (n) => (Math.round(n * 10) / 10).toFixed(1);
const stats = (xs) => ({ median: f1(pct(xs, 50)), p95: f1(pct(xs, 95)), max: f1(Math.max(...xs)), n: xs.length });

// A long prompt in the editor's dialect: headings, lists, marks, rules.
function longPrompt(target = 20000) {
  const parts = [];
  let i = 0;
  let len = 0;
  while (len < target) {
    const block = [
      '## 场景 ' + i,
      '一只戴耳机的橘猫坐在霓虹街角，**赛博朋克**风格，*柔和光影*，~~低细节~~高细节，镜头 ' + i + ' 号。',
      '- 主体：猫，毛发细节清晰',
      '  - 耳机：金属质感，蓝色光条',
      '1. 背景：雨夜街道，倒影',
      '2. 色调：青与品红',
      '---',
    ].join('\n');
    parts.push(block);
    len += block.length + 1;
    i++;
  }
  return parts.join('\n').slice(0, target);
}

// Key → painted frame: the key event's time to the first task after the next frame.
const KEY_PROBE = `(() => {
  const out = [];
  document.addEventListener('keydown', (e) => {
    const t0 = e.timeStamp;
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => out.push(performance.now() - t0);
      ch.port2.postMessage(0);
    });
  }, true);
  return (globalThis.__qlmKeyLags = out), true;
})()`;

async function typeKeys(page, count, pauseEvery = 0) {
  const letters = 'abcdefghij';
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(letters[i % letters.length]);
    await page.waitForTimeout(pauseEvery && i % pauseEvery === pauseEvery - 1 ? 420 : 45);
  }
  await page.waitForTimeout(600);
}

async function main() {
  const load = os.loadavg().map((x) => x.toFixed(2)).join(' ');
  const web = await serveStatic();
  const b = await launchBrowser({ viewport: { width: 1600, height: 1000 } });
  const { page } = b;
  await page.addInitScript(() => { window.__QLM_BOOT_MANUAL__ = true; });
  await page.goto(web.url);
  await page.waitForFunction(() => !!(globalThis.QLMNodeBodies && globalThis.QLMPromptMarkdown && globalThis.React));
  const results = { load_before: load, cpus: os.cpus().length };

  // 1. toHtml + toMd
  const text = longPrompt();
  results.markdown = await page.evaluate((t) => {
    const M = globalThis.QLMPromptMarkdown;
    const el = document.createElement('div');
    document.body.appendChild(el);
    const both = [];
    const html = [];
    const md = [];
    let same = true;
    for (let i = 0; i < 40; i++) {
      let t0 = performance.now();
      const h = M.toHtml(t);
      const t1 = performance.now();
      el.innerHTML = h;
      const t2 = performance.now();
      const back = M.toMd(el);
      const t3 = performance.now();
      html.push(t1 - t0);
      md.push(t3 - t2);
      both.push(t1 - t0 + (t3 - t2));
      if (i === 0) same = back === t.replace(/\n+$/, '');
    }
    el.remove();
    const mid = (xs) => +xs.slice().sort((a, b) => a - b)[20].toFixed(2);
    const p95 = (xs) => +xs.slice().sort((a, b) => a - b)[38].toFixed(2);
    return { chars: t.length, toHtmlPlusToMd: { median: mid(both), p95: p95(both) }, toHtml: mid(html), toMd: mid(md), roundTrip: same };
  }, text);

  // 2. typing in the enlarged editor at that size
  await page.evaluate(KEY_PROBE);
  await openEditor(page, text);
  await page.evaluate(() => { const a = document.querySelector('.qlm-md-editor'); a.focus(); });
  await page.evaluate(() => { globalThis.__qlmKeyLags.length = 0; });
  await typeKeys(page, 120);
  results.editorTyping = stats(await page.evaluate(() => globalThis.__qlmKeyLags.slice()));
  await page.keyboard.press('Escape');

  // 3. output node with 4 × 60 entries
  const gens = [];
  const nodes = [];
  const edges = [];
  for (let gI = 0; gI < 4; gI++) {
    const id = 'g' + gI;
    const result = [];
    for (let e = 0; e < 60; e++) {
      result.push({ promptId: 'p' + gI + '_' + (e % 12), vi: Math.floor(e / 12), at: 1700000000000 + e, label: '任务 ' + (e % 12), taskTitle: '', items: [{ ok: true, url: 'https://img.invalid/' + id + '/' + e + '.png', width: 1024, height: 1024 }] });
    }
    gens.push({ id, type: 'gen', x: 0, y: gI * 600, w: 480, data: { result, variants: 5 } });
    edges.push({ id: 'e' + gI, from: id, to: 'o' });
  }
  nodes.push(...gens, { id: 'o', type: 'out', x: 900, y: 0, w: 420, data: {} }, { id: 'x', type: 'prompt', x: 2000, y: 0, data: { text: 'other' } });
  results.outGroupsOf = await page.evaluate(({ gens }) => {
    const B = globalThis.QLMNodeBodies;
    const times = [];
    let groups = 0;
    for (let i = 0; i < 50; i++) {
      const t0 = performance.now();
      groups = B.outGroupsOf(gens, () => []).length;
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return { groups, median: +times[25].toFixed(3), p95: +times[47].toFixed(3) };
  }, { gens });
  results.outRender = await page.evaluate(async ({ nodes, edges }) => {
    const R = React;
    const B = globalThis.QLMNodeBodies;
    if (!B.__qlmStageInjected) { B.inject({}); B.__qlmStageInjected = true; }
    const host = document.createElement('div');
    host.style.cssText = 'position:absolute;left:0;top:0;width:420px';
    document.body.appendChild(host);
    const root = ReactDOM.createRoot(host);
    const props = (ns) => ({ nodes: ns, edges, config: { providers: [] }, taskCountOf: () => 5, busy: {}, progress: {} });
    const out = nodes.find((n) => n.id === 'o');
    const draw = (ns) => R.createElement('div', { className: 'qlm-node' }, B.out(out, props(ns), { busy: {}, progress: {}, stop: () => {} }));
    // first renders into fresh roots (the first one also warms the code up)
    const firsts = [];
    for (let i = 0; i < 5; i++) {
      const r = ReactDOM.createRoot(host);
      const t = performance.now();
      ReactDOM.flushSync(() => r.render(draw(nodes)));
      firsts.push(performance.now() - t);
      r.unmount();
    }
    let t0 = performance.now();
    ReactDOM.flushSync(() => root.render(draw(nodes)));
    const first = performance.now() - t0;
    const cells = host.querySelectorAll('.qlm-out-cell').length;
    const again = [];
    let ns = nodes;
    for (let i = 0; i < 60; i++) {
      ns = ns.map((n) => (n.id === 'x' ? { ...n, data: { ...n.data, text: 'other ' + i } } : n));
      t0 = performance.now();
      ReactDOM.flushSync(() => root.render(draw(ns)));
      again.push(performance.now() - t0);
    }
    again.sort((a, b) => a - b);
    root.unmount();
    host.remove();
    return { cells, firstRenderMs: +first.toFixed(2), firstRenders: firsts.map((x) => +x.toFixed(1)), unrelatedCommit: { median: +again[30].toFixed(3), p95: +again[57].toFixed(3) } };
  }, { nodes, edges });

  // 4. a gen card with 30 tasks: typing in a feeding prompt
  const pNodes = [];
  const pEdges = [];
  for (let i = 0; i < 30; i++) {
    pNodes.push({ id: 'p' + i, type: 'prompt', x: 0, y: i * 240, data: { text: '第 ' + i + ' 个提示词：一只猫，霓虹夜景' } });
    pEdges.push({ id: 'pe' + i, from: 'p' + i, to: 'b' });
  }
  pNodes.push({ id: 'b', type: 'batch', x: 300, y: 0, data: { extra: '，高细节', sep: ' ', outs: {} } });
  pNodes.push({ id: 'g', type: 'gen', x: 600, y: 0, w: 480, data: { provider: 'p', model: 'm', variants: 2, taskVariants: {} } });
  pEdges.push({ id: 'bg', from: 'b', to: 'g' });
  await stageBodies(page, { nodes: pNodes, edges: pEdges, ids: ['p0', 'b', 'g'], config: { providers: [{ id: 'p', models: [{ name: 'm' }] }] } });
  const tasks = await page.$$eval('[data-node-id="g"] .qlm-task', (els) => els.length);
  await page.focus('[data-node-id="p0"] textarea');
  await page.waitForFunction(() => !document.querySelector('[data-node-id="p0"] textarea').readOnly);
  await page.keyboard.press('End');
  await page.evaluate(() => { globalThis.__qlmKeyLags.length = 0; });
  await typeKeys(page, 120, 10);
  const lags = await page.evaluate(() => globalThis.__qlmKeyLags.slice());
  const commits = await page.evaluate(() => globalThis.__qlmStage.commits.length);
  results.promptTypingWith30Tasks = { tasks, commits, ...stats(lags) };

  await b.close();

  // 4b. the same on the real main screen and canvas
  const ms = await openBrowserApp({ url: web.url });
  try {
    await ms.page.setViewportSize({ width: 1600, height: 1000 });
    const id = 'ws_bench_bodies';
    await ms.seed([{ id, name: 'bench', nodes: pNodes, edges: pEdges, groups: [], category: '', starred: false, deleted: false, lastUsed: Date.now() }], id);
    const rp = ms.page;
    await rp.waitForSelector('.qlm-node[data-node-id="g"] .qlm-task');
    const realTasks = await rp.$$eval('.qlm-node[data-node-id="g"] .qlm-task', (els) => els.length);
    await rp.evaluate(KEY_PROBE);
    await rp.dblclick('.qlm-node[data-node-id="p0"] .qlm-node-body textarea');
    await rp.waitForFunction(() => { const t = document.querySelector('.qlm-node[data-node-id="p0"] .qlm-node-body textarea'); return t && !t.readOnly && document.activeElement === t; });
    await rp.keyboard.press('End');
    await rp.evaluate(() => { globalThis.__qlmKeyLags.length = 0; });
    await typeKeys(rp, 120, 10);
    const realLags = await rp.evaluate(() => globalThis.__qlmKeyLags.slice());
    const typed = await rp.evaluate(() => globalThis.QLMMainScreen.current().refs.nodes.find((n) => n.id === 'p0').data.text.length);
    results.promptTypingWith30TasksOnCanvas = { tasks: realTasks, textLength: typed, ...stats(realLags) };
  } finally {
    await ms.close();
  }

  results.load_after = os.loadavg().map((x) => x.toFixed(2)).join(' ');
  console.log(JSON.stringify(results, null, 2));
  await web.close();
}

main().catch((e) => { console.error(e); process.exit(1); });
