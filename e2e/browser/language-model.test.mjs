// Language-model polishing, channel checks, model lists, the address speed
// test and layer decomposition in the browser edition, through the page's
// real service API and node runs, against the local fake services on
// 127.0.0.1:30092 (the only plain-http origin the page allows).
import { describe, test, expect, beforeAll, afterAll, beforeEach } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startFakeServices } from '../fake-services/server.mjs';
import { installRunHarness, llmBoard } from '../lib/node-run-harness.mjs';

const FAKE_PORT = 30092;
let fake;
let web;
let b;

const api = (name, payload) => b.page.evaluate(([n, p]) => globalThis.QLMServiceApi.api(n, p), [name, payload]);
const channel = (id, prefix, extra = {}) => ({
  id, name: 'ch-' + id, baseUrl: fake.base(prefix), fallbacks: [], keys: [{ id: 'k-' + id, name: 'K', value: 'sk-a' }],
  models: [{ name: 'gpt-4o', default: true }], defaultModel: 'gpt-4o', ...extra,
});
async function configure({ providers = [], llm } = {}) {
  const out = await api('config', { providers, llm: llm || { providers: [], defaultProviderId: '', defaultInstruction: '' } });
  expect(out).toMatchObject({ ok: true });
}
const harness = (boards, active = 'A') => b.page.evaluate(([bs, a]) => window.__qlmRunHarness.create(bs, a), [boards, active]);
const run = (what, id) => b.page.evaluate(([w, i]) => (w === 'llm' ? window.__qlmRun.runLLM(i) : window.__qlmRun.runLayer(i)), [what, id]);
const runState = () => b.page.evaluate(() => JSON.parse(JSON.stringify(window.__qlmRun.state)));
const chats = () => fake.requests().filter((r) => r.path.endsWith('/chat/completions'));

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  fake = await startFakeServices({
    port: FAKE_PORT,
    services: [
      { prefix: '/a', key: 'sk-a' }, { prefix: '/b', key: 'sk-a' }, { prefix: '/c', key: 'sk-a' },
      { prefix: '/hdr', key: 'sk-h', auth: { type: 'header', headerName: 'x-api-key' }, models: ['h1', 'h2'] },
      { prefix: '/qry', key: 'sk-q', auth: { type: 'query', queryName: 'key' }, models: ['q1'] },
    ],
  });
  web = await serveStatic();
  b = await launchBrowser({ viewport: { width: 1000, height: 800 } });
  await b.page.goto(web.url);
  await b.page.waitForFunction(() => !!(globalThis.QLMServiceApi && globalThis.QLMNodeRuns && globalThis.QLMConfigModel && globalThis.QLMUIGenConfigPanel));
  await b.page.evaluate(`(${installRunHarness})()`);
});
afterAll(async () => {
  await b?.close();
  await web?.close();
  await fake?.close();
});
beforeEach(() => { fake.reset(); fake.setCors(true); });

describe('polishing a prompt', () => {
  test('two channels, the default answering 500: the second\'s text lands in the text node', async () => {
    await configure({ llm: { providers: [channel('l2', '/b'), channel('l1', '/a')], defaultProviderId: 'l1', defaultInstruction: '' } });
    fake.script('/a/chat/completions', { status: 500, body: { error: 'boom' } });
    await harness({ A: llmBoard('a cat') });
    expect(await run('llm', 'l')).toBe('polished: a cat');
    const s = await runState();
    expect(s.boards.A.nodes.find((n) => n.id === 't').data.text).toBe('polished: a cat');
    expect(s.notices.pop()).toEqual({ type: 'ok', text: '润色完成（15 字），已写入文本节点' });
    expect(chats().map((r) => r.path)).toEqual(['/a/chat/completions', '/b/chat/completions']);
    expect(chats()[1].body).toEqual({ model: 'gpt-4o', max_tokens: 1024, messages: [{ role: 'system', content: 'make it vivid' }, { role: 'user', content: 'a cat' }] });
    expect(chats()[1].headers.authorization).toBe('Bearer sk-a');
  });

  test('the default answering 401: failure, the second never asked; no prompt: nothing sent; a second click while open sends nothing', async () => {
    await configure({ llm: { providers: [channel('l1', '/a'), channel('l2', '/b')], defaultProviderId: 'l1' } });
    fake.script('/a/chat/completions', { status: 401, body: { error: 'Unauthorized' } });
    await harness({ A: llmBoard('a cat') });
    expect(await run('llm', 'l')).toBeNull();
    expect((await runState()).notices.pop()).toEqual({ type: 'err', text: '润色失败：Unauthorized' });
    expect(chats().map((r) => r.path)).toEqual(['/a/chat/completions']);

    fake.reset();
    await harness({ A: { ...llmBoard(), edges: [{ id: 'e2', from: 'l', to: 't' }] } });
    expect(await run('llm', 'l')).toBeNull();
    expect((await runState()).notices).toEqual([{ type: 'err', text: 'LLM 节点请先连接 Prompt 节点' }]);
    expect(fake.requests({ all: true })).toHaveLength(0);

    fake.hold('/a/chat/completions');
    await harness({ A: llmBoard('x') });
    const same = await b.page.evaluate(() => {
      const first = window.__qlmRun.runLLM('l');
      const second = window.__qlmRun.runLLM('l');
      window.__firstRun = first;
      return first === second;
    });
    expect(same).toBe(true);
    await fake.waitFor(() => fake.heldCount() === 1);
    expect((await runState()).busy).toEqual({ 'l::llm': true });
    fake.release();
    expect(await b.page.evaluate(() => window.__firstRun)).toBe('polished: x');
    expect(chats()).toHaveLength(1);
  });
});

describe('channel checks and model lists', () => {
  test('"llmTest" mode "all" with three addresses: three GET /models, no POST', async () => {
    await configure({ llm: { providers: [channel('l1', '/a', { fallbacks: [fake.base('/b'), fake.base('/c')] })], defaultProviderId: 'l1' } });
    const out = await api('llmTest', { providerId: 'l1', mode: 'all' });
    expect(out.ok).toBe(true);
    expect(out.results.map((r) => [r.ok, r.models])).toEqual([[true, 1], [true, 1], [true, 1]]);
    expect(fake.requests().map((r) => r.method + ' ' + r.path).sort()).toEqual(['GET /a/models', 'GET /b/models', 'GET /c/models']);
  });

  test('"models": a header-mode service gets x-api-key and no Authorization; a query-mode one the key in the query', async () => {
    await configure({
      providers: [
        { id: 'ph', name: 'H', baseUrl: fake.base('/hdr'), keys: [{ id: 'g', name: 'G', value: 'sk-h' }], models: [], auth: { type: 'header', headerName: 'x-api-key' } },
        { id: 'pq', name: 'Q', baseUrl: fake.base('/qry'), keys: [{ id: 'g', name: 'G', value: 'sk-q' }], models: [], auth: { type: 'query', queryName: 'key' } },
      ],
    });
    expect(await api('models', { providerId: 'ph', keyGroupId: 'g' })).toEqual({ models: ['h1', 'h2'] });
    expect(await api('models', { providerId: 'pq', keyGroupId: 'g' })).toEqual({ models: ['q1'] });
    const [h, q] = fake.requests();
    expect([h.path, h.headers['x-api-key'], h.headers.authorization]).toEqual(['/hdr/models', 'sk-h', undefined]);
    expect([q.path, q.query]).toEqual(['/qry/models', { key: 'sk-q' }]);
  });
});

describe('speed test', () => {
  test('readable, opaque and unanswered addresses', async () => {
    const url = fake.base('/a');
    let out = await api('ping', { urls: [url] });
    expect(out.results[0]).toMatchObject({ url, ok: true, cors: true, status: 401 });
    fake.setCors(false);
    out = await api('ping', { urls: [url] });
    expect(out.results[0]).toMatchObject({ url, ok: true, cors: false, status: 0 });
    fake.setCors(true);
    fake.hold('/a/models');
    out = await api('ping', { urls: [url] });
    expect(out.results[0]).toMatchObject({ url, ok: false, error: '超时（6000ms）' });
    expect(out.results[0].ms).toBeGreaterThanOrEqual(5900);
  });
});

describe('layer decomposition', () => {
  const layerBoard = () => ({
    nodes: [
      { id: 'r', type: 'ref', x: 0, y: 0, data: { url: 'https://img.test/cat.png', name: 'cat' } },
      { id: 'L', type: 'layer', x: 400, y: 0, data: { model: 'doubao-seedream-5-0-pro-260628', provider: 'p1', keyGroup: 'k1', sizeParam: '1K', layers: [{ id: 'L1', name: '背景', bbox: [10, 20, 30, 40] }, { id: 'L2', name: '主体', bbox: null }], result: null } },
    ],
    edges: [{ id: 'e', from: 'r', to: 'L' }],
  });
  const provider = () => ({ id: 'p1', name: 'S', baseUrl: fake.base('/a'), fallbacks: [fake.base('/b')], keys: [{ id: 'k1', name: 'K', value: 'sk-a' }], models: [] });

  test('z-index 2, 0, 1 become items 0, 1, 2 with the unnamed base; priced notice; one request to the first address', async () => {
    await configure({ providers: [provider()] });
    await harness({ A: layerBoard() });
    await run('layer', 'L');
    const s = await runState();
    const entry = s.boards.A.nodes.find((n) => n.id === 'L').data.result[0];
    expect(entry.label).toBe('图层（3 张）');
    expect(entry.items.map((i) => [i.zIndex, i.name])).toEqual([[0, '底层合成图'], [1, 'layer 1'], [2, 'layer 2']]);
    expect(s.notices.pop()).toEqual({ type: 'ok', text: '已生成 3 张图层 ≈ ¥0.45' });
    expect(s.archived).toBe(1);
    const reqs = fake.generationRequests();
    expect(reqs.map((r) => r.path)).toEqual(['/a/images/generations']);
    expect(reqs[0].body).toMatchObject({ prompt: '将图片进行精确图层分离：背景 <bbox>10 20 30 40</bbox>，主体。', size: '1K', image: 'https://img.test/cat.png' });
  });

  test('the size refusal in the user\'s words; no valid layer stores "图层（失败）"', async () => {
    await configure({ providers: [provider()] });
    fake.script('/a/images/generations', { status: 400, body: { error: 'WIDTHxHEIGHT size is not supported' } });
    await harness({ A: layerBoard() });
    await run('layer', 'L');
    let s = await runState();
    expect(s.boards.A.nodes.find((n) => n.id === 'L').data.result[0]).toMatchObject({ label: '图层（失败）', items: [] });
    expect(s.notices.pop()).toEqual({ type: 'err', text: '分层只支持 1K / 2K 档位，不支持自定义尺寸' });
    fake.script('/a/images/generations', { status: 200, body: { data: [{ url: 'not-a-url', z_index: 0 }] } });
    await run('layer', 'L');
    s = await runState();
    expect(s.notices.pop()).toEqual({ type: 'err', text: '上游未返回有效图层 URL；已拒绝保存' });
    expect(fake.generationRequests()).toHaveLength(2);
  });
});
