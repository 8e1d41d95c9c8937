// Node bodies on the real main screen and canvas in Chromium: what gen,
// output, reference and text cards show and store, and runs started from a
// task row against the loopback fake services. Boards are seeded through the
// service API and the main screen is mounted by the shared helper.
import { describe, test, expect, beforeAll, afterAll, beforeEach } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';
import { startFakeServices } from '../fake-services/server.mjs';
import { makePng } from '../fake-services/png.mjs';
import { saveIdle } from '../lib/page-clock.mjs';
import { pixelsApartInPage } from '../lib/pixels-apart.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const N = (id, type, x, y, data = {}, extra = {}) => ({ id, type, x, y, data, ...extra });
const E = (from, to, extra = {}) => ({ id: 'e_' + from + '_' + to, from, to, ...extra });
const GEN = (extra = {}) => ({ provider: 'p1', keyGroup: 'k1', model: 'gpt-image-2', variants: 1, taskVariants: {}, result: null, ...extra });
// The configuration every case runs with; `more` adds services.
const config = (more = []) => ({
  providers: [{ id: 'p1', name: 'Fake', baseUrl: fake.base('/a'), fallbacks: [], keys: [{ id: 'k1', name: 'K', value: 'sk-a' }], models: ['gpt-image-2', { name: 'm', visible: false }] }, ...more],
  canvas: { generationConcurrency: 1 },
});
const PNG_URL = 'data:image/png;base64,' + makePng(4, 4).toString('base64');

let web;
let fake;
let ms;
let page;
let seq = 0;

async function seed(board) {
  const b = { name: 'e2e', groups: [], category: '', starred: false, deleted: false, lastUsed: Date.now(), ...board };
  expect(await ms.seed([b], b.id)).toBe(b.id);
  await page.waitForSelector('.qlm-node[data-node-id]');
  return b.id;
}
const boardId = () => 'ws_bodies' + (++seq) + '_' + Date.now();
const card = (id) => `.qlm-node[data-node-id="${id}"]`;
const text = (sel) => page.$eval(sel, (el) => el.textContent);
async function stored(id, pred, what, timeoutMs = 60000) {
  const until = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < until) {
    last = await ms.storedBoard(id);
    if (last && pred(last)) return last;
    await sleep(100);
  }
  throw new Error('stored board never showed ' + what + ': ' + JSON.stringify(last && last.nodes).slice(0, 800));
}
const nodeOf = (b, id) => b.nodes.find((n) => n.id === id);
// The largest difference of one colour channel between two screenshots of
// one size (255 when their sizes differ).
const pixelsApart = (a, b) => page.evaluate(pixelsApartInPage, [a.toString('base64'), b.toString('base64')]);

// What a card's select shows (run in the page, so it holds all it uses): the
// label over it until it is reached, then its chosen option.
const shownIn = (s) => {
  const label = s.parentElement.querySelector('.qlm-card-select-label');
  return label ? label.textContent : s.selectedOptions[0].textContent;
};

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  fake = await startFakeServices({ port: 30092, services: [{ prefix: '/a', key: 'sk-a' }] });
  web = await serveStatic();
  ms = await openBrowserApp({ url: web.url });
  page = ms.page;
  await page.setViewportSize({ width: 1600, height: 1000 });
  const saved = await ms.ev((c) => globalThis.QLMServiceApi.api('config', c), config());
  expect(saved).toMatchObject({ ok: true });
}, 180000);
afterAll(async () => {
  await ms?.close();
  await web?.close();
  await fake?.close();
}, 60000);
beforeEach(() => { fake.reset(); fake.setCors(true); });

describe('gen body', () => {
  test('no inputs asks for a prompt; two prompts give two rows; switching one off and the bulk count are stored', async () => {
    const id = await seed({ id: boardId(), nodes: [N('g', 'gen', 500, 0, GEN(), { w: 480 })], edges: [] });
    expect(await text(card('g') + ' .qlm-node-body')).toContain('请连接 提示词节点（或 文本节点，可连多个，每个生成一个任务）');

    const id2 = await seed({
      id: boardId(),
      nodes: [N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'prompt', 0, 300, { text: 'B' }), N('g', 'gen', 500, 0, GEN(), { w: 480 })],
      edges: [E('a', 'g'), E('b', 'g')],
    });
    expect(id2).not.toBe(id);
    expect(await page.$$eval(card('g') + ' .qlm-task', (rows) => rows.map((r) => r.getAttribute('data-prompt-id')))).toEqual(['a', 'b']);
    await page.click(card('g') + ' .qlm-task[data-prompt-id="b"] .qlm-task-check');
    await page.waitForFunction(() => document.querySelector('.qlm-task-bulk-text').textContent === '批量管理 · 已开启 1/2');
    await stored(id2, (b) => nodeOf(b, 'g').data.taskActive && nodeOf(b, 'g').data.taskActive.b === false, 'taskActive b false');
    // the pointer comes over a select before it picks (see below)
    await page.hover(card('g') + ' .qlm-task-bulk-count');
    await page.selectOption(card('g') + ' .qlm-task-bulk-count', '3');
    const b3 = await stored(id2, (b) => nodeOf(b, 'g').data.bulkTaskVariants === 3, 'bulk 3');
    expect(nodeOf(b3, 'g').data.taskVariants).toEqual({ a: 3, b: 3 });
    expect(await page.$$eval(card('g') + ' .qlm-task .qlm-task-count', (list) => list.map((s) => {
      const label = s.parentElement.querySelector('.qlm-card-select-label');
      return label ? label.textContent : s.selectedOptions[0].textContent;
    }))).toEqual(['3 张', '3 张']);
  });

  // A card's select (image counts, separators, a link's text position, the
  // polish model) holds no option that can be chosen, a label over it showing
  // the chosen one, until the pointer or the focus reaches it: it must look,
  // measure and answer keys as it does with its whole list.
  test('a card\'s select looks the same before and after its whole list comes; Tab, arrows and typing pick as with it', async () => {
    const id = await seed({
      id: boardId(),
      nodes: [N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'prompt', 0, 300, { text: 'B' }), N('c', 'prompt', 0, 600, { text: 'C' }),
        N('d', 'prompt', 0, 900, { text: 'D' }), N('g', 'gen', 500, 0, GEN({ taskVariants: { a: 1, b: 9, c: 10, d: 5 } }), { w: 480 }),
        N('s', 'combine', 1000, 300, { sep: '、', extra: '', combined: '' }),
        N('k', 'batch', 1000, 600, { sep: '', extra: '', extraPos: 'before' }), N('l', 'llm', 1400, 300, { instruction: '' })],
      edges: [E('a', 'g'), E('b', 'g'), E('c', 'g'), E('d', 'g'), E('a', 's'), E('a', 'k')],
    });
    const OTHERS = { sep: card('s') + ' .qlm-sep-select', pos: card('k') + ' .qlm-batch-pos', model: card('l') + ' .qlm-llm-model' };
    const sel = (t) => OTHERS[t] || card('g') + (t ? ` .qlm-task[data-prompt-id="${t}"] .qlm-task-count` : ' .qlm-task-bulk-count');
    // options: those that can be chosen
    const state = (t) => page.$eval(sel(t), (s) => {
      const r = s.getBoundingClientRect();
      const label = s.parentElement.querySelector('.qlm-card-select-label');
      const shown = label ? label.textContent : s.selectedOptions[0].textContent;
      return { options: Array.from(s.options).filter((o) => !o.disabled).length, value: s.value, shown, w: r.width, h: r.height };
    });
    await page.mouse.move(2, 998);
    // the keyboard first, on a select nobody has pointed at: Tab from the
    // row's switch, then arrows and a typed digit
    expect(await state('b')).toMatchObject({ options: 0, value: '', shown: '9 张' });
    await page.focus(card('g') + ' .qlm-task[data-prompt-id="b"] .qlm-task-check');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement.className)).toBe('qlm-task-count');
    expect(await state('b')).toMatchObject({ options: 10, value: '9', shown: '9 张' });
    await page.keyboard.press('ArrowDown');
    await stored(id, (x) => nodeOf(x, 'g').data.taskVariants.b === 10, 'b 10');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    await stored(id, (x) => nodeOf(x, 'g').data.taskVariants.b === 8, 'b 8');
    await page.keyboard.press('3');
    await stored(id, (x) => nodeOf(x, 'g').data.taskVariants.b === 3, 'b 3');
    expect(await state('b')).toMatchObject({ options: 10, value: '3', shown: '3 张' });
    await page.evaluate(() => document.activeElement.blur());
    // the look: the same pixels and size with the label as with the whole
    // list (brought by the event alone, so no hover style differs)
    for (const [t, options, value, shown] of [['a', 10, '1', '1 张'], ['c', 10, '10', '10 张'], ['', 10, '1', '1 张'], ['sep', 5, '、', '顿号'],
      ['pos', 2, 'before', '添加到来源前'], ['model', 1, '', '（未配置模型）']]) {
      const before = await state(t);
      expect(before).toMatchObject({ options: 0, value: '', shown });
      const shot = await page.locator(sel(t)).screenshot();
      await page.$eval(sel(t), (s) => s.dispatchEvent(new PointerEvent('pointerover', { bubbles: true })));
      const after = await state(t);
      expect(after).toEqual({ ...before, options, value });
      // the card sits at a fractional zoom, where a repaint may round a
      // rounded corner's soft edge a level or two apart
      expect(await pixelsApart(shot, await page.locator(sel(t)).screenshot()), 'the select ' + (t || 'bulk') + ' looks the same').toBeLessThanOrEqual(4);
    }
    // the pointer coming over one brings its whole list too
    expect(await state('d')).toMatchObject({ options: 0, shown: '5 张' });
    await page.hover(sel('d'));
    expect(await state('d')).toMatchObject({ options: 10, value: '5', shown: '5 张' });
  });

  test('a task without its own count shows the node count, and its run sends exactly that many requests', async () => {
    const id = await seed({
      id: boardId(),
      nodes: [N('a', 'prompt', 0, 0, { text: 'four cats' }), N('g', 'gen', 500, 0, GEN({ variants: 4 }), { w: 480 })],
      edges: [E('a', 'g')],
    });
    expect(await page.$eval(card('g') + ' .qlm-task .qlm-task-count', shownIn)).toBe('4 张');
    await page.click(card('g') + ' .qlm-task-run');
    const b = await stored(id, (x) => Array.isArray(nodeOf(x, 'g').data.result) && nodeOf(x, 'g').data.result.length === 4, '4 entries', 60000);
    expect(nodeOf(b, 'g').data.result.every((e) => e.items[0].ok)).toBe(true);
    expect(fake.generationRequests().length).toBe(4);
  });

  test('states while the fake holds: 等待 and 排队; ending the waiting task after the question ends only it', async () => {
    const id = await seed({
      id: boardId(),
      nodes: [N('a', 'prompt', 0, 0, { text: 'A' }), N('b', 'prompt', 0, 300, { text: 'B' }), N('g', 'gen', 500, 0, GEN(), { w: 480 })],
      edges: [E('a', 'g'), E('b', 'g')],
    });
    fake.hold();
    await ms.ev(() => { globalThis.QLMMainScreen.current().runNode('g'); return true; });
    await fake.waitFor((f) => f.heldCount() === 1, 60000);
    const btn = (t) => card('g') + ` .qlm-task[data-prompt-id="${t}"] .qlm-task-row button`;
    await page.waitForFunction((s) => document.querySelector(s) && document.querySelector(s).textContent === '等待', btn('a'));
    expect(await text(btn('b'))).toBe('排队');
    const asked = new Promise((resolve) => page.once('dialog', async (d) => { resolve(d.message()); await d.accept(); }));
    await page.click(btn('a'));
    expect(await asked).toMatch(/^该任务仍在等待服务商返回（已 \S+ 无新进展）。\n\n确定要提前结束这个任务吗？/);
    fake.unhold();
    fake.release();
    const b = await stored(id, (x) => (nodeOf(x, 'g').data.result || []).length === 2, 'both entries', 60000);
    const byTask = Object.fromEntries(nodeOf(b, 'g').data.result.map((e) => [e.promptId, e.items[0]]));
    expect(byTask.a.ok).toBe(false);
    expect(byTask.a.error).toMatch(/^已手动结束/);
    expect(byTask.b.ok).toBe(true);
    // the failed task offers a retry and its error list, opened by the run
    const row = card('g') + ' .qlm-task[data-prompt-id="a"]';
    await page.waitForSelector(row + ' .qlm-task-retry');
    expect(await text(row + ' .qlm-task-err-toggle')).toBe('▾ 收起错误');
    expect(await text(row + ' .qlm-task-errline')).toMatch(/^\[已结束\] 已手动结束/);
    await page.click(row + ' .qlm-task-err-toggle');
    await page.waitForFunction((s) => document.querySelector(s).textContent === '⚠ 查看错误（1）', row + ' .qlm-task-err-toggle');
    await stored(id, (x) => nodeOf(x, 'g').data.failOpen && nodeOf(x, 'g').data.failOpen.a === false, 'the error list folded');
  });

  test('the card\'s own model list and image settings: an unknown model is marked, a pick and the ratio and tier chips are stored', async () => {
    const id = await seed({ id: boardId(), nodes: [N('g', 'gen', 500, 0, GEN({ model: 'nope', ratio: '1:1', res: '1K', size: '1024x1024' }), { w: 480 })], edges: [] });
    const modelBtn = card('g') + ' .qlm-gp-model-btn';
    expect(await page.$eval(modelBtn, (b) => b.className)).toContain('qlm-gp-err');
    await page.click(modelBtn);
    await expect.poll(() => page.locator('.qlm-gp-model').allTextContents()).toEqual(expect.arrayContaining(['gpt-image-2']));
    await page.locator('.qlm-gp-model', { hasText: /^gpt-image-2$/ }).click();
    await stored(id, (b) => nodeOf(b, 'g').data.model === 'gpt-image-2', 'the picked model');
    await expect.poll(() => page.$eval(modelBtn, (b) => b.className)).not.toContain('qlm-gp-err');
    await page.keyboard.press('Escape');

    await page.click(card('g') + ' .qlm-gp-summary-btn');
    await page.locator('.qlm-gp-pop .qlm-chip', { hasText: /^16:9$/ }).click();
    await page.locator('.qlm-gp-pop .qlm-chip', { hasText: /^2K$/ }).click();
    const b = await stored(id, (x) => nodeOf(x, 'g').data.size === '2048x1152', 'the 16:9 2K size');
    expect(nodeOf(b, 'g').data).toMatchObject({ ratio: '16:9', res: '2K', custom: false });
    // the popover stands within the window; a press beside it closes it
    const box = await page.locator('.qlm-gp-pop').boundingBox();
    const vp = page.viewportSize();
    expect(box.x >= 0 && box.y >= 0 && box.x + box.width <= vp.width && box.y + box.height <= vp.height).toBe(true);
    await page.mouse.click(5, vp.height / 2);
    await expect.poll(() => page.locator('.qlm-gp-pop').count()).toBe(0);
  });

  test('a service whose models are all hidden lists the defaults; the card\'s own size fields align to 16 and judge the size; a chip clears the custom size', async () => {
    expect(await ms.ev((c) => globalThis.QLMServiceApi.api('config', c), config([
      { id: 'p2', name: '乙', baseUrl: fake.base('/a'), fallbacks: [], keys: [{ id: 'z1', name: 'Z1', value: 'sk-a' }, { id: 'z2', name: 'Z2', value: 'sk-a' }], models: [{ name: 'x', visible: false }] },
    ]))).toMatchObject({ ok: true });
    try {
      const id = await seed({ id: boardId(), nodes: [N('g', 'gen', 500, 300, GEN({ provider: 'p2', keyGroup: 'z2', model: 'm', ratio: '1:1', res: '2K', size: '2048x2048', align16: true }), { w: 480 })], edges: [] });
      const data = async () => nodeOf(await ms.storedBoard(id), 'g').data;
      const modelBtn = card('g') + ' .qlm-gp-model-btn';
      expect(await page.$eval(modelBtn, (b) => b.className)).toContain('qlm-gp-err');
      await page.click(modelBtn);
      await expect.poll(() => page.locator('.qlm-gp-model').allTextContents()).toEqual(['gpt-image-2', 'gpt-image-2-vip', 'm（自定义）✓']);
      await page.locator('.qlm-gp-panel select').first().selectOption('p1');
      await stored(id, (x) => nodeOf(x, 'g').data.provider === 'p1', 'the picked service');
      expect(await data()).toMatchObject({ provider: 'p1', keyGroup: 'k1' });
      await page.keyboard.press('Escape');

      await page.click(card('g') + ' .qlm-gp-summary-btn');
      const w = page.locator('.qlm-gp-w');
      const hh = page.locator('.qlm-gp-h');
      await w.fill('1000');
      await hh.fill('1000');
      await hh.press('Enter');
      await stored(id, (x) => nodeOf(x, 'g').data.customSize === '1008x1008', 'the size aligned to 16');
      expect(await data()).toMatchObject({ custom: true, customSize: '1008x1008', size: '1008x1008' });
      await page.locator('.qlm-gp-check input').uncheck();
      for (const [wv, hv, shown] of [['700', '700', '偏小'], ['5000', '100', '尺寸无效']]) {
        await w.fill(wv);
        await hh.fill(hv);
        await w.focus();
        await stored(id, (x) => nodeOf(x, 'g').data.customSize === wv + 'x' + hv, 'the size ' + wv + 'x' + hv);
        await expect.poll(() => page.locator('.qlm-gp-size-status').textContent()).toBe(shown);
      }
      await page.locator('.qlm-gp-pop .qlm-chip', { hasText: /^16:9$/ }).click();
      await page.locator('.qlm-gp-pop .qlm-chip', { hasText: /^2K$/ }).click();
      await stored(id, (x) => nodeOf(x, 'g').data.size === '2048x1152', 'the 16:9 2K size');
      expect(await data()).toMatchObject({ ratio: '16:9', res: '2K', size: '2048x1152', custom: false, customSize: '' });
      await page.mouse.click(5, page.viewportSize().height / 2);
      await expect.poll(() => page.locator('.qlm-gp-pop').count()).toBe(0);
    } finally {
      await ms.ev((c) => globalThis.QLMServiceApi.api('config', c), config());
    }
  });

  test('a hidden model cannot run single tasks', async () => {
    await seed({
      id: boardId(),
      nodes: [N('a', 'prompt', 0, 0, { text: 'A' }), N('g', 'gen', 500, 0, GEN({ model: 'm' }), { w: 480 })],
      edges: [E('a', 'g')],
    });
    expect(await page.$eval(card('g') + ' .qlm-task-run', (b) => b.disabled)).toBe(true);
  });
});

describe('output body', () => {
  test('upper producer first, repeated names numbered, changed tasks counted, run count from the sources', async () => {
    const entry = (promptId, title, n, at) => ({ promptId, vi: 0, at, label: title, taskTitle: title, items: [{ ok: true, url: PNG_URL + '#' + n, width: 4, height: 4 }] });
    await seed({
      id: boardId(),
      nodes: [
        N('p1', 'prompt', 0, 0, { text: 'one' }), N('p2', 'prompt', 0, 200, { text: 'two' }), N('p3', 'prompt', 0, 900, { text: 'three' }),
        N('g2', 'gen', 400, 800, GEN({ variants: 2, result: [entry('p3', 'N', 3, 3)] }), { w: 480 }),
        N('g1', 'gen', 400, 0, GEN({ variants: 1, result: [entry('p1', 'N', 1, 1), entry('p2', 'N', 2, 2), entry('old1', 'X', 4, 4), entry('old2', 'X', 5, 5)] }), { w: 480 }),
        N('o', 'out', 1100, 0, {}, { w: 420 }),
      ],
      edges: [E('p1', 'g1'), E('p2', 'g1'), E('p3', 'g2'), E('g2', 'o'), E('g1', 'o')],
    });
    expect(await page.$$eval(card('o') + ' .qlm-out-group-title', (t) => t.map((x) => x.textContent)))
      .toEqual(['▸ 组 1/5 · N', '▸ 组 2/5 · N ②', '▸ 组 3/5 · X', '▸ 组 4/5 · X ②', '▸ 组 5/5 · N ③']);
    expect(await text(card('o') + ' .qlm-out-stale')).toBe('另有 2 张来自已变更的任务（排在最后）');
    expect(await text(card('o') + ' .qlm-out-run')).toBe('批量出图（4 张）');
  });
});

describe('reference body', () => {
  test('links: another scheme is refused and nothing stored; an https link stores its file name', async () => {
    const id = await seed({ id: boardId(), nodes: [N('r', 'ref', 0, 0, { url: '', data: null, name: '', localName: null })], edges: [] });
    const input = card('r') + ' .qlm-ref-url-input';
    await page.fill(input, 'ftp://x');
    await page.press(input, 'Enter');
    await page.waitForFunction(() => (document.querySelector('.qlm-notice') || {}).textContent === '图片链接必须以 http:// 或 https:// 开头');
    expect(await ms.ev(() => globalThis.QLMMainScreen.current().refs.nodes.find((n) => n.id === 'r').data))
      .toMatchObject({ url: '', data: null, name: '' });
    await page.fill(input, 'https://h.invalid/a/cat.png?x=1');
    await page.press(input, 'Enter');
    const b = await stored(id, (x) => nodeOf(x, 'r').data.url === 'https://h.invalid/a/cat.png?x=1', 'the link');
    expect(nodeOf(b, 'r').data).toMatchObject({ name: 'cat.png', data: null, localName: null });
    // the address answers nothing: the thumbnail and the image itself both fail
    await page.waitForSelector(card('r') + ' .qlm-ref-show.is-broken');
    expect(await text(card('r') + ' .qlm-ref-broken')).toBe('图片源已失效双击重新导入');
  });

  test('a gone image: a double click on it opens the picker and the picked file takes its place', async () => {
    const id = await seed({ id: boardId(), nodes: [N('r', 'ref', 0, 0, { url: 'https://h.invalid/gone.png', data: null, name: 'gone.png', localName: null })], edges: [] });
    // a new board opens at the last view of any board: put the card well
    // inside the canvas, clear of the docks and bars over it
    await page.evaluate(() => globalThis.QLMMainScreen.current().setViewport({ x: 500, y: 160, scale: 1 }));
    await page.waitForFunction(() => { const v = globalThis.QLMMainScreen.current().refs.viewport; return v && v.x === 500 && v.y === 160; });
    await page.waitForSelector(card('r') + ' .qlm-ref-show.is-broken');
    const png = makePng(6, 6);
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.dblclick(card('r') + ' .qlm-ref-broken')]);
    await chooser.setFiles({ name: 'picked.png', mimeType: 'image/png', buffer: png });
    const b = await stored(id, (x) => nodeOf(x, 'r').data.name === 'picked.png', 'the picked image');
    expect(nodeOf(b, 'r').data).toMatchObject({ url: '', localName: null });
    // the board holds the picture (inline, or moved to the image store by the save)
    const value = nodeOf(b, 'r').data.data;
    if (typeof value === 'string') expect(value).toBe('data:image/png;base64,' + png.toString('base64'));
    else expect(value && value.__blob).toMatch(/^imgblob_/);
    await page.waitForFunction((s) => { const i = document.querySelector(s); return i && i.complete && i.naturalWidth === 6; },
      card('r') + ' .qlm-ref-show:not(.is-broken) img');
    expect(await page.$(card('r') + ' .qlm-ref-urltag')).toBeNull();
  });

  test('opening a board of three reference images writes nothing: revision, board key and history stay', async () => {
    const id = boardId();
    const nodes = [0, 1, 2].map((i) => N('r' + i, 'ref', i * 320, 0, { url: '', data: PNG_URL, name: 'r' + i + '.png', localName: null }));
    await seed({ id, nodes, edges: [] });
    await page.waitForFunction(() => document.querySelectorAll('.qlm-ref-show img').length === 3
      && [...document.querySelectorAll('.qlm-ref-show img')].every((i) => i.complete && i.naturalWidth > 0));
    const snap = () => ms.ev((k) => ({
      rev: (JSON.parse(localStorage.getItem('qlm_web_workspaces') || '{}')).rev,
      raw: localStorage.getItem('qlm_ws_' + k),
      history: JSON.stringify((({ stack, idx }) => ({ n: stack.length, idx }))(globalThis.QLMMainScreen.current().refs.history)),
    }), id);
    const before = await snap();
    // five seconds on the page's own timers, past every save pause, and no
    // save of the board scheduled or running
    await page.evaluate(() => new Promise((r) => setTimeout(r, 5000)));
    expect(await ms.ev(saveIdle)).toBe(true);
    expect(await snap()).toEqual(before);
  });
});

describe('text bodies', () => {
  test('inherited text is tagged; a typed character pins it after the pause; following again empties it', async () => {
    const id = await seed({
      id: boardId(),
      nodes: [N('u', 'prompt', 0, 0, { text: 'from above', title: '上游' }), N('p', 'prompt', 400, 0, { text: '' })],
      edges: [E('u', 'p')],
    });
    expect(await text(card('p') + ' .qlm-inherit-tag')).toBe('继承');
    await page.dblclick(card('p') + ' .qlm-node-body textarea');
    await page.waitForFunction((s) => { const t = document.querySelector(s); return t && !t.readOnly && document.activeElement === t; }, card('p') + ' .qlm-node-body textarea');
    await page.keyboard.press('End');
    await page.keyboard.type('!');
    const b = await stored(id, (x) => nodeOf(x, 'p').data.text === 'from above!', 'the pinned text');
    expect(nodeOf(b, 'u').data.text).toBe('from above');
    await page.waitForFunction((s) => document.querySelector(s).textContent === '已固定', card('p') + ' .qlm-inherit-tag');
    await page.click(card('p') + ' .qlm-inherit-follow');
    await stored(id, (x) => nodeOf(x, 'p').data.text === '', 'the emptied text');
    await page.waitForFunction((s) => document.querySelector(s).textContent === '继承', card('p') + ' .qlm-inherit-tag');
  });

  test('a combine fed only by a switched-off source and a plugin node whose variant is gone say so', async () => {
    await seed({
      id: boardId(),
      nodes: [
        N('s', 'prompt', 0, 0, { text: 'x', enabled: false }), N('c', 'combine', 400, 0, { sep: ', ', extra: '', combined: '' }),
        N('x', 'plugin', 0, 500, { variant: 'gone', text: '' }),
      ],
      edges: [E('s', 'c')],
    });
    expect(await text(card('c') + ' .qlm-node-body')).toContain('请连接有文本的节点或参考图片作为来源');
    expect(await text(card('x') + ' .qlm-node-body')).toContain('插件节点（变体未注册）');
    expect(await page.$(card('x') + ' .qlm-plugin-run')).toBeNull();
  });
});

describe('layer body', () => {
  test('three named rows at 1K estimate four images; a region is stored as four numbers', async () => {
    const rows = [{ id: 'L1', name: '背景', bbox: null }, { id: 'L2', name: '主体', bbox: null }, { id: 'L3', name: '文字', bbox: null }];
    const id = await seed({
      id: boardId(),
      nodes: [N('L', 'layer', 0, 0, { model: 'doubao-seedream-5-0-pro-260628', provider: 'p1', keyGroup: 'k1', sizeParam: '1K', layers: rows, result: null }, { w: 520 })],
      edges: [],
    });
    expect(await text(card('L') + ' .qlm-layer-estimate')).toBe('预计 4 张 × ¥0.15 ≈ ¥0.60（含 1 张底层合成图；按实际返回张数结算）');
    await page.fill(card('L') + ' .qlm-layer-box >> nth=0', '10,20x30×40');
    await page.press(card('L') + ' .qlm-layer-box >> nth=0', 'Enter');
    const b = await stored(id, (x) => Array.isArray(nodeOf(x, 'L').data.layers[0].bbox), 'the region');
    expect(nodeOf(b, 'L').data.layers[0].bbox).toEqual([10, 20, 30, 40]);
    await page.fill(card('L') + ' .qlm-layer-box >> nth=1', '1 2 3');
    await page.press(card('L') + ' .qlm-layer-box >> nth=1', 'Enter');
    await page.waitForSelector(card('L') + ' .qlm-layer-box-err');
    expect(await text(card('L') + ' .qlm-layer-box-err')).toBe('区域格式应为 x1 y1 x2 y2（4 个数字，原图像素坐标）');
  });
});
