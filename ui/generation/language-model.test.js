import { describe, test, expect, beforeAll, afterAll, beforeEach } from 'vitest';
import http from 'node:http';
import { startFakeServices } from '../../e2e/fake-services/server.mjs';
import './services.js';
import './client.js';
import './provider-ping.js';
import './language-model.js';
import '../runtime/runtime-errors.js';
import '../settings/config-model.js';

const LM = () => globalThis.QLMLanguageModel;
let fake;
let cfg;

const channel = (id, prefix, extra = {}) => ({
  id, name: 'ch-' + id, baseUrl: fake.base(prefix), fallbacks: [],
  keys: [{ id: 'lk-' + id, name: 'K', value: 'sk-a' }], models: [{ name: 'gpt-4o', default: true }], defaultModel: '', ...extra,
});
const chats = () => fake.requests().filter((r) => r.path.endsWith('/chat/completions'));

beforeAll(async () => {
  fake = await startFakeServices({
    services: [
      { prefix: '/a', key: 'sk-a' },
      { prefix: '/b', key: 'sk-a' },
      { prefix: '/c', key: 'sk-a' },
      { prefix: '/hdr', key: 'sk-h', auth: { type: 'header', headerName: 'x-api-key' }, models: ['m-h1', 'm-h2'] },
      { prefix: '/qry', key: 'sk-q', auth: { type: 'query', queryName: 'key' }, models: ['m-q'] },
      { prefix: '/open', key: '', auth: { type: 'none' }, models: ['m-open'] },
    ],
  });
  LM().configure({ readConfig: () => cfg });
  globalThis.QLMGenerationClient.configure({ readConfig: () => cfg, pluginServices: () => [], generationHooks: () => [] });
});
afterAll(async () => { await fake.close(); });
beforeEach(() => { fake.reset(); cfg = { providers: [], llm: { providers: [], defaultProviderId: '', defaultInstruction: '' } }; });

describe('"llm": prompt rewriting over channels and addresses', () => {
  test('sends the system instruction, then the prompt, 1024 tokens, bearer key; answers the first choice', async () => {
    cfg.llm = { providers: [channel('l1', '/a')], defaultProviderId: 'l1', defaultInstruction: '  make it vivid ' };
    expect(await LM().llm({ prompt: '  a cat ', instruction: '' })).toEqual({ text: 'polished: a cat' });
    const [req] = chats();
    expect(req.headers.authorization).toBe('Bearer sk-a');
    expect(req.body).toEqual({
      model: 'gpt-4o', max_tokens: 1024,
      messages: [{ role: 'system', content: 'make it vivid' }, { role: 'user', content: 'a cat' }],
    });
  });

  test.each([
    ['default answers 500: the second channel answers', 500, 'polished: x', ['/a/chat/completions', '/b/chat/completions']],
    ['default answers 401: failure at once, second untried', 401, null, ['/a/chat/completions']],
    ['default answers 429: failure at once', 429, null, ['/a/chat/completions']],
    ['default answers 400: failure at once', 400, null, ['/a/chat/completions']],
  ])('%s', async (_name, status, textOut, paths) => {
    cfg.llm = { providers: [channel('l2', '/b'), channel('l1', '/a')], defaultProviderId: 'l1', defaultInstruction: '' };
    fake.script('/a/chat/completions', { status, body: { error: { message: 'upstream says ' + status } } });
    const run = LM().llm({ prompt: 'x' });
    if (textOut) expect(await run).toEqual({ text: textOut });
    else await expect(run).rejects.toMatchObject({ message: '{"message":"upstream says ' + status + '"}' });
    expect(chats().map((r) => r.path)).toEqual(paths);
  });

  test('a network failure moves on to the next address of the channel', async () => {
    cfg.llm = { providers: [channel('l1', '/a', { baseUrl: 'http://127.0.0.1:9/v1', fallbacks: [fake.base('/b')] })], defaultProviderId: 'l1' };
    expect(await LM().llm({ prompt: 'y' })).toEqual({ text: 'polished: y' });
    expect(chats().map((r) => r.path)).toEqual(['/b/chat/completions']);
  });

  test.each([
    ['no channel', [], '未配置 LLM 渠道（设置 → LLM 服务）'],
    ['keyless then addressless: the first message stays', [{ id: 'k', name: '甲', baseUrl: 'http://127.0.0.1:9', keys: [{ id: 'x', value: '' }] }, { id: 'n', name: '乙', baseUrl: '', keys: [{ id: 'y', value: 'v' }] }], '渠道「甲」未配置 Key'],
    ['addressless first', [{ id: 'n', name: '乙', baseUrl: ' ', fallbacks: [''], keys: [{ id: 'y', value: 'v' }] }], '渠道「乙」未配置地址'],
  ])('configuration failures: %s', async (_n, providers, message) => {
    cfg.llm = { providers, defaultProviderId: providers[0] ? providers[0].id : '' };
    await expect(LM().llm({ prompt: 'p' })).rejects.toThrow(message);
    expect(fake.requests()).toHaveLength(0);
  });

  test('a keyless channel is skipped for a keyed one; the given model applies to the first channel only; empty → gpt-4o-mini', async () => {
    cfg.llm = {
      providers: [channel('l1', '/a', { keys: [{ id: 'e', value: '' }] }), channel('l2', '/b', { models: [], defaultModel: '' })],
      defaultProviderId: 'l1',
    };
    expect(await LM().llm({ prompt: 'p', model: ' my-model ' })).toEqual({ text: 'polished: p' });
    expect(chats().map((r) => [r.path, r.body.model])).toEqual([['/b/chat/completions', 'gpt-4o-mini']]);
    fake.reset();
    cfg.llm = { providers: [channel('l1', '/a')], defaultProviderId: 'l1' };
    await LM().llm({ prompt: 'p', model: ' my-model ' });
    expect(chats()[0].body.model).toBe('my-model');
  });

  test('a key never appears in the failure text', async () => {
    cfg.llm = { providers: [channel('l1', '/a', { keys: [{ id: 'k', value: 'sk-secret-123456' }] })], defaultProviderId: 'l1' };
    const err = await LM().llm({ prompt: 'p' }).catch((e) => e);
    expect(err.qlmType).toBe('auth');
    expect(JSON.stringify({ m: err.message })).not.toContain('sk-secret-123456');
  });
});

describe('"llmTest": channel checks for the settings page', () => {
  test('mode "all" with three addresses: three GET /models, no chat request; counts the model list', async () => {
    cfg.llm = { providers: [channel('l1', '/a', { fallbacks: [fake.base('/b'), fake.base('/c') + '/models'] })], defaultProviderId: 'l1' };
    const out = await LM().llmTest({ providerId: 'l1', mode: 'all' });
    expect(out.ok).toBe(true);
    expect(out.modelTest).toBeNull();
    expect(out.results.map((r) => [r.url, r.ok, r.models])).toEqual([
      [fake.base('/a'), true, 1], [fake.base('/b'), true, 1], [fake.base('/c'), true, 1],
    ]);
    expect(fake.requests().map((r) => r.method + ' ' + r.path).sort()).toEqual(['GET /a/models', 'GET /b/models', 'GET /c/models']);
    expect(fake.requests().every((r) => r.headers.authorization === 'Bearer sk-a')).toBe(true);
  });

  test('single mode checks the first address, then the model with a one-token chat', async () => {
    cfg.llm = { providers: [channel('l1', '/a', { fallbacks: [fake.base('/b')] })], defaultProviderId: 'l1' };
    const out = await LM().llmTest({ providerId: 'l1', model: 'gpt-x' });
    expect(out).toMatchObject({ ok: true, model: 'gpt-x', modelTest: { tested: true } });
    expect(out.results).toHaveLength(1);
    expect(chats().map((r) => r.body)).toEqual([{ model: 'gpt-x', messages: [{ role: 'user', content: 'ping' }], max_tokens: 1 }]);
  });

  test.each([
    [{ status: 401, body: { error: { message: 'bad key' } } }, 'bad key'],
    [{ status: 403, body: { error: { type: 'forbidden' } } }, 'forbidden'],
    [{ status: 502, body: { message: 'gateway' } }, 'gateway'],
    [{ status: 503, body: {} }, 'HTTP 503（server）'],
    [{ status: 200, body: { models: [] } }, 'HTTP 200（unknown）'],
  ])('a failed model list: %j → %s', async (reply, error) => {
    cfg.llm = { providers: [channel('l1', '/a')], defaultProviderId: 'l1' };
    fake.script('/a/models', reply);
    fake.script('/a/chat/completions', { status: 404, body: { error: { message: 'no such model' } } });
    const out = await LM().llmTest({ providerId: 'l1' });
    expect(out.ok).toBe(false);
    expect(out.results[0]).toMatchObject({ ok: false, error });
    expect(out.modelTest).toEqual({ tested: false, error: 'no such model' });
  });

  test('an address holding a credential is shown masked in the results, and no text carries it', async () => {
    const withUser = fake.base('/a').replace('://', '://llm:lk-chan-1234567890@');
    const withToken = fake.base('/b').replace('://', '://tok-chan-0987654321@');
    cfg.llm = { providers: [channel('l1', '/a', { baseUrl: withUser, fallbacks: [withToken] })], defaultProviderId: 'l1' };
    const out = await LM().llmTest({ providerId: 'l1', mode: 'all' });
    expect(out.results.map((r) => r.url)).toEqual([
      fake.base('/a').replace('://', '://llm:lk-••••7890@'), fake.base('/b').replace('://', '://tok••••4321@'),
    ]);
    const shown = JSON.stringify(out);
    for (const secret of ['lk-chan-1234567890', 'tok-chan-0987654321']) expect(shown).not.toContain(secret);
  });

  test.each([
    ['no channel', [], '渠道不存在'],
    ['no key value', [{ id: 'l1', name: 'c', baseUrl: 'http://127.0.0.1:9', keys: [{ id: 'k', value: '' }] }], '该渠道未配置 Key'],
    ['no address', [{ id: 'l1', name: 'c', baseUrl: '', fallbacks: [' '], keys: [{ id: 'k', value: 'v' }] }], '该渠道未填 Base URL / 备用地址'],
  ])('%s', async (_n, providers, message) => {
    cfg.llm = { providers, defaultProviderId: 'l1' };
    await expect(LM().llmTest({ providerId: 'l1' })).rejects.toThrow(message);
  });
});

describe('"models": authenticated like generation for that service', () => {
  const service = (id, prefix, auth, value) => ({
    id, name: id, baseUrl: fake.base(prefix), fallbacks: [fake.base('/a')], keys: [{ id: 'g', name: 'G', value }], models: [], ...(auth ? { auth } : {}),
  });
  test.each([
    ['bearer', ['/a', null, 'sk-a'], ['gpt-image-2'], { authorization: 'Bearer sk-a' }, {}],
    ['header', ['/hdr', { type: 'header', headerName: 'x-api-key' }, 'sk-h'], ['m-h1', 'm-h2'], { authorization: undefined, 'x-api-key': 'sk-h' }, {}],
    ['query', ['/qry', { type: 'query', queryName: 'key' }, 'sk-q'], ['m-q'], { authorization: 'Bearer sk-q' }, { key: 'sk-q' }],
    ['none', ['/open', { type: 'none' }, 'sk-never'], ['m-open'], { authorization: undefined }, {}],
  ])('%s mode', async (_n, spec, names, headers, query) => {
    const provider = service('p', ...spec);
    cfg.providers = [provider];
    expect(await LM().models({ providerId: 'p', keyGroupId: 'g' })).toEqual({ models: names });
    const [req] = fake.requests();
    expect(req.method + ' ' + req.path).toBe('GET ' + provider.baseUrl.slice(fake.url.length) + '/models');
    for (const [k, v] of Object.entries(headers)) expect(req.headers[k]).toBe(v);
    expect(req.query).toEqual(query);
    expect(JSON.stringify(req.headers)).not.toContain('sk-never');
    expect(fake.requests()).toHaveLength(1);
  });

  test('ids, else names, empty ones dropped; a failure is typed and never tries the fallback', async () => {
    cfg.providers = [service('p', '/a', null, 'sk-a')];
    fake.script('/a/models', { status: 200, body: { data: [{ id: 'x' }, { name: 'y' }, { id: ' ' }, 'z'] } });
    expect(await LM().models({ providerId: 'p' })).toEqual({ models: ['x', 'y'] });
    fake.reset();
    fake.script('/a/models', { status: 503, body: { error: 'down' } });
    await expect(LM().models({ providerId: 'p' })).rejects.toMatchObject({ message: '获取模型失败：down', qlmType: 'server', status: 503 });
    expect(fake.requests()).toHaveLength(1);
  });
});

describe('answers whose body stalls', () => {
  // the request deadlines run a hundred times faster here
  const fast = { setTimeout: (fn, ms) => setTimeout(fn, ms / 100), clearTimeout: (t) => clearTimeout(t) };
  test.each([
    ['a polish moves on to the next address, then fails with the time-out', async () => {
      cfg.llm = { providers: [channel('l1', '/a', { fallbacks: [fake.base('/b')] })], defaultProviderId: 'l1' };
      fake.script('/a/chat/completions', { stallBody: '{"choices":[' });
      fake.script('/b/chat/completions', { stallBody: true });
      return LM().llm({ prompt: 'p' });
    }, ['/a/chat/completions', '/b/chat/completions']],
    ['a model list fails with the time-out', async () => {
      cfg.providers = [{ id: 'p', name: 'p', baseUrl: fake.base('/a'), keys: [{ id: 'g', value: 'sk-a' }], models: [] }];
      fake.script('/a/models', { stallBody: true });
      return LM().models({ providerId: 'p' });
    }, ['/a/models']],
  ])('%s', async (_n, call, paths) => {
    LM().configure(fast);
    try {
      await expect(call()).rejects.toMatchObject({ message: '请求超时：浏览器已停止等待，服务商结果未知', qlmType: 'timeout' });
      await fake.waitFor(() => fake.requests().length >= paths.length);
      expect(fake.requests().map((r) => r.path)).toEqual(paths);
    } finally { LM().configure({ setTimeout: null, clearTimeout: null }); }
  });

  test('the body read ends with the deadline and with the caller\'s cancel', async () => {
    const server = http.createServer((req, res) => { res.writeHead(200, { 'content-type': 'application/json' }); res.write('{"cho'); });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const url = 'http://127.0.0.1:' + server.address().port + '/';
    try {
      // the body never ends: only the deadline can end the read
      const res1 = await fetch(url);
      await expect(LM().readJsonAnswer(res1, { timeoutMs: 150 })).rejects.toMatchObject({ qlmType: 'timeout' });
      const ctrl = new AbortController();
      const res2 = await fetch(url);
      const read = LM().readJsonAnswer(res2, { signal: ctrl.signal, timeoutMs: 60000 });
      ctrl.abort();
      await expect(read).rejects.toMatchObject({ message: '生成已取消', qlmType: 'cancel' });
    } finally {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    }
  });
});

describe('"ping" through the service operation', () => {
  test('measures up to ten addresses against the model list, sorted by time, without a key', async () => {
    const urls = Array.from({ length: 12 }, (_, i) => fake.base('/a') + (i % 2 ? '/chat/completions' : ''));
    const out = await LM().ping({ urls });
    expect(out.results).toHaveLength(10);
    // (no key is sent, so the service refuses: still an answer)
    expect(out.results.every((r) => r.ok && r.cors && r.status === 401)).toBe(true);
    const ms = out.results.map((r) => r.ms);
    expect(ms).toEqual(ms.slice().sort((a, b) => a - b));
    expect(fake.requests().map((r) => r.path)).toEqual(Array(10).fill('/a/models'));
    expect(fake.requests().every((r) => r.headers.authorization === undefined)).toBe(true);
  });

  test('without the speed-test module every address says so', async () => {
    const P = globalThis.QLMProviderPing;
    delete globalThis.QLMProviderPing;
    try {
      expect(await LM().ping({ urls: [' https://a.test ', 'https://b.test'] })).toEqual({ results: [
        { url: 'https://a.test', ok: false, ms: 0, error: '测速模块未加载' }, { url: 'https://b.test', ok: false, ms: 0, error: '测速模块未加载' },
      ] });
    } finally { globalThis.QLMProviderPing = P; }
    expect(fake.requests()).toHaveLength(0);
  });
});
