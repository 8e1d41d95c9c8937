import { describe, test, expect, beforeAll, afterAll, beforeEach, vi } from 'vitest';
import { startFakeServices } from '../../e2e/fake-services/server.mjs';
import { loadGenerationServices } from '../test-fakes/load-generation-services.js';
import './client.js';

const C = () => globalThis.QLMGenerationClient;
let fake;
let cfg;

function provider(extra = {}) {
  return {
    id: 'p1', name: 'S', baseUrl: fake.base('/a'), fallbacks: [], genPath: '/images/generations',
    keys: [{ id: 'k1', name: 'K', value: 'sk-a' }], models: ['gpt-image-2'], ...extra,
  };
}

beforeAll(async () => {
  await loadGenerationServices();
  fake = await startFakeServices({
    services: [
      { prefix: '/a', key: 'sk-a' },
      { prefix: '/b', key: 'sk-a' },
      { prefix: '/hdr', key: 'sk-h', auth: { type: 'header', headerName: 'x-api-key' } },
      { prefix: '/qry', key: 'sk-q', auth: { type: 'query', queryName: 'key' } },
      { prefix: '/open', key: '', auth: { type: 'none' } },
      { prefix: '/gem', key: 'sk-a', kind: 'gemini' },
      { prefix: '/dou', key: 'sk-a', kind: 'doubao' },
      { prefix: '/cus', key: 'sk-a', kind: 'custom' },
      { prefix: '/q', key: 'sk-a', acceptQuality: [] },
    ],
  });
  C().configure({ readConfig: () => cfg, pluginServices: () => [], generationHooks: () => [] });
});
afterAll(async () => { await fake.close(); });
beforeEach(() => { fake.reset(); C().clearQualityRefusals(); cfg = { providers: [provider()] }; });

const gen = (extra = {}) => C().generate({ providerId: 'p1', keyGroupId: 'k1', model: 'gpt-image-2', prompt: 'a cat', size: '1024x1024', ...extra });

describe('address fallback', () => {
  test('503 at the base, 200 at the fallback: one item from the fallback', async () => {
    cfg.providers[0].fallbacks = [fake.base('/b')];
    fake.script('/a/images/generations', { status: 503, body: { error: 'busy' } });
    const items = await gen();
    expect(items).toHaveLength(1);
    expect(items[0]).toMatchObject({ ok: true });
    expect(items[0].url.startsWith(fake.url + '/img/')).toBe(true);
    expect(fake.generationRequests().map((r) => r.path)).toEqual(['/a/images/generations', '/b/images/generations']);
    const png = await fetch(items[0].url);
    expect(png.headers.get('content-type')).toBe('image/png');
    expect(Buffer.from(await png.arrayBuffer()).subarray(1, 4).toString()).toBe('PNG');
  });

  test('401 at the base fails as "auth" and never asks the fallback', async () => {
    cfg.providers[0].fallbacks = [fake.base('/b')];
    cfg.providers[0].keys[0].value = 'wrong';
    await expect(gen()).rejects.toMatchObject({ qlmType: 'auth', status: 401 });
    expect(fake.generationRequests()).toHaveLength(1);
  });

  test('a repeated base address is requested once', async () => {
    cfg.providers[0].fallbacks = [fake.base('/b') + '/', fake.base('/a') + '/images/generations'];
    fake.script('/a/images/generations', { status: 500, body: { error: 'x' } });
    fake.script('/b/images/generations', { status: 502, body: { error: 'y' } });
    await expect(gen()).rejects.toMatchObject({ qlmType: 'server', message: 'y' });
    expect(fake.generationRequests()).toHaveLength(2);
  });
});

describe('quality retry', () => {
  test('"max" refused twice: max, xhigh, none; the next run sends no quality', async () => {
    cfg.providers[0].baseUrl = fake.base('/q');
    cfg.providers[0].models = [{ name: 'gpt-image-2', supportsQuality: true }];
    const items = await gen({ quality: 'max' });
    expect(items[0].ok).toBe(true);
    expect(fake.generationRequests().map((r) => r.body.quality)).toEqual(['max', 'xhigh', undefined]);
    expect(C().isQualityRefused('p1', 'gpt-image-2')).toBe(true);
    fake.clearLog();
    await gen({ quality: 'max' });
    expect(fake.generationRequests().map((r) => 'quality' in r.body)).toEqual([false]);
  });

  test('"high" refused with 400: two requests (high, none)', async () => {
    cfg.providers[0].models = [{ name: 'gpt-image-2', supportsQuality: true }];
    fake.script('/a/images/generations', { status: 400, body: { error: 'bad quality' } });
    await gen({ quality: 'high' });
    expect(fake.generationRequests().map((r) => r.body.quality)).toEqual(['high', undefined]);
  });

  test('no quality without supportsQuality, for "auto", or for another kind', async () => {
    await gen({ quality: 'max' });
    cfg.providers[0].models = [{ name: 'gpt-image-2', supportsQuality: true }];
    await gen({ quality: 'auto' });
    await gen({ quality: 'weird' });
    expect(fake.generationRequests().map((r) => 'quality' in r.body)).toEqual([false, false, false]);
  });
});

describe('answers and references', () => {
  test('a Base64-only answer is refused with the service text', async () => {
    fake.script('/a/images/generations', { status: 200, body: { data: [{ b64_json: 'AAAA' }] } });
    await expect(gen()).rejects.toMatchObject({
      qlmType: 'param',
      message: '上游返回了 Base64，而不是 URL；已拒绝保存，请检查模型或渠道是否支持 response_format=url',
    });
  });

  test.each([
    [{ data: [] }, 'HTTP 请求失败'],
    [{ data: [], error: 'nothing here' }, 'nothing here'],
    [{ data: [], error: { code: 7 } }, '{"code":7}'],
  ])('200 without a first data entry fails as "unknown": %j', async (body, msg) => {
    fake.script('/a/images/generations', { status: 200, body });
    await expect(gen()).rejects.toMatchObject({ qlmType: 'unknown', message: msg, status: 200 });
  });

  test('an answer entry without a usable URL is refused', async () => {
    fake.script('/a/images/generations', { status: 200, body: { data: [{ url: 'file:///x.png' }] } });
    await expect(gen()).rejects.toMatchObject({ qlmType: 'param', message: '上游未返回有效图片 URL；已拒绝保存' });
  });

  test('a local path as a reference is refused before any request', async () => {
    await expect(gen({ refs: [{ type: 'local', name: 'a.png', value: 'C:\\pics\\a.png' }] }))
      .rejects.toMatchObject({ qlmType: 'param', message: '参考图格式不支持；仅允许公网 URL 或本地图片 Base64' });
    expect(fake.requests({ all: true })).toHaveLength(0);
  });

  test('one reference is sent as a text, several as a list; references without value are left out', async () => {
    const png = 'data:image/png;base64,iVBORw0KGgo=';
    await gen({ refs: [{ type: 'url', value: ' https://x.test/a.png ' }, { type: 'local', name: 'n.png' }] });
    await gen({ refs: [{ type: 'url', value: 'https://x.test/a.png' }, { type: 'data', value: png }] });
    const [one, two] = fake.generationRequests();
    expect(one.status).toBe(200);
    expect(one.body.image).toBe('https://x.test/a.png');
    expect(two.status).toBe(200);
    expect(two.body.image).toEqual(['https://x.test/a.png', png]);
  });
});

describe('request shapes the fake accepts', () => {
  test.each([
    ['bearer', '/a', 'sk-a', (r) => expect(r.headers.authorization).toBe('Bearer sk-a')],
    ['header', '/hdr', 'sk-h', (r) => { expect(r.headers['x-api-key']).toBe('sk-h'); expect(r.headers.authorization).toBeUndefined(); }],
    ['query', '/qry', 'sk-q', (r) => expect(r.query.key).toBe('sk-q')],
    ['none', '/open', '', (r) => expect(r.headers.authorization).toBeUndefined()],
  ])('authentication %s', async (type, prefix, key, check) => {
    cfg.providers[0] = provider({ baseUrl: fake.base(prefix), auth: { type, headerName: 'x-api-key', queryName: 'key' }, keys: [{ id: 'k1', value: key || 'unused' }] });
    if (type === 'none') cfg.providers[0].keys[0].value = 'unused';
    const items = await gen();
    expect(items[0].ok).toBe(true);
    const [r] = fake.generationRequests();
    expect(r.path).toBe(prefix + '/images/generations');
    if (type !== 'none') check(r);
  });

  test.each([
    ['gemini', '/gem', 'gemini-2.5-flash-image', { ratio: '16:9', res: '2K', size: '' }, (b) => { expect(b.size).toBe('16x9'); expect(b.quality).toBe('2k'); }],
    ['doubao', '/dou', 'doubao-seedream-4-0', { ratio: 'auto', res: '2K', size: '' }, (b) => { expect(b.watermark).toBe(false); expect(b.size).toBe('2K'); }],
    ['custom', '/cus', 'my-model', { size: '1024x1024' }, (b) => { expect(b.input).toEqual({ text: 'a cat', w: '1024' }); expect(b.model).toBe('my-model'); }],
    ['openai', '/a', 'gpt-image-2', { size: '1024x1024' }, (b) => { expect(b).toEqual({ model: 'gpt-image-2', prompt: 'a cat', n: 1, response_format: 'url', size: '1024x1024' }); }],
  ])('kind %s', async (kind, prefix, model, extra, check) => {
    cfg.providers[0] = provider({ baseUrl: fake.base(prefix), models: [model], requestShape: { body: { input: { text: '$prompt', w: '$width' } } } });
    if (kind !== 'custom') delete cfg.providers[0].requestShape;
    else cfg.providers[0].kind = 'custom';
    const items = await gen({ model, ...extra });
    expect(items[0].ok).toBe(true);
    const [r] = fake.generationRequests();
    expect(r.status).toBe(200);
    check(r.body);
  });

  test('plugin hooks patch the body; a throwing hook is ignored', async () => {
    C().configure({ generationHooks: () => [{ beforeRequest: () => { throw new Error('boom'); } }, { beforeRequest: (b, info) => ({ user: 'u-' + info.providerId }) }] });
    try {
      await gen();
      expect(fake.generationRequests()[0].body.user).toBe('u-p1');
    } finally {
      C().configure({ generationHooks: () => [] });
    }
  });

  test('configuration messages: no service, no key', async () => {
    cfg = { providers: [] };
    await expect(gen()).rejects.toThrow('未配置服务（左侧栏 → 设置）');
    cfg = { providers: [provider({ keys: [{ id: 'k1', value: '' }] })] };
    await expect(gen()).rejects.toThrow('未配置该 Key 分组（设置 → 生图服务）');
  });
});

describe('time-outs and cancel (scripted fetch)', () => {
  function hangingFetch() {
    return vi.fn((url, init) => new Promise((resolve, reject) => {
      init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    }));
  }

  test('soft time-out notifies once and keeps waiting; the hard time-out gives up', async () => {
    vi.useFakeTimers();
    const f = hangingFetch();
    C().configure({ fetch: f });
    try {
      const onSoft = vi.fn();
      const p = gen({ softTimeout: true, onSoftTimeout: onSoft });
      const caught = p.catch((e) => e);
      await vi.advanceTimersByTimeAsync(240000);
      expect(onSoft).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(600000);
      expect(onSoft).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(1500000 - 840000);
      const e = await caught;
      expect(e.qlmType).toBe('hard-timeout');
      expect(e.message).toBe('已停止等待（超过25分钟）：结果未知，服务商可能已生成；是否重试由你决定（重试有重复计费风险）');
      expect(f).toHaveBeenCalledTimes(1);
    } finally {
      C().configure({ fetch: null });
      vi.useRealTimers();
    }
  });

  test('a caller cancel gives "生成已取消" of type "cancel"', async () => {
    const f = hangingFetch();
    C().configure({ fetch: f });
    try {
      const ctrl = new AbortController();
      const p = gen({ signal: ctrl.signal, softTimeout: true });
      await new Promise((r) => setTimeout(r, 5));
      ctrl.abort();
      await expect(p).rejects.toMatchObject({ qlmType: 'cancel', message: '生成已取消' });
    } finally {
      C().configure({ fetch: null });
    }
  });

  test('without softTimeout the request is given up at 240 s', async () => {
    vi.useFakeTimers();
    C().configure({ fetch: hangingFetch() });
    try {
      const caught = gen().catch((e) => e);
      await vi.advanceTimersByTimeAsync(240000);
      expect(await caught).toMatchObject({ qlmType: 'timeout', message: '请求超时：浏览器已停止等待，服务商结果未知' });
    } finally {
      C().configure({ fetch: null });
      vi.useRealTimers();
    }
  });
});

describe('request primitive', () => {
  test('a network failure and an aborted signal are typed', async () => {
    const R = globalThis.QLMRuntimeFetch;
    await expect(R.request('http://x', { fetch: () => Promise.reject(new TypeError('fail')) })).rejects.toMatchObject({ qlmType: 'network', message: '网络连接中断' });
    const c = new AbortController();
    c.abort();
    await expect(R.request('http://x', { signal: c.signal, fetch: vi.fn() })).rejects.toMatchObject({ name: 'AbortError', qlmType: 'cancelled', message: '操作已取消' });
  });

  test('the body read stays under the deadline; an unread body ends the link quietly at the deadline', async () => {
    vi.useFakeTimers();
    try {
      const R = globalThis.QLMRuntimeFetch;
      const onSoftTimeout = vi.fn();
      // a body that never comes: the time-out ends its read
      const stuck = { ok: true, status: 200, text: () => new Promise(() => {}) };
      const res = await R.request('http://x', { fetch: async () => stuck, timeoutMs: 1000, onSoftTimeout });
      const read = res.text().catch((e) => e);
      await vi.advanceTimersByTimeAsync(1000);
      expect(await read).toMatchObject({ qlmType: 'timeout', message: '请求超时' });
      expect(onSoftTimeout).toHaveBeenCalledTimes(1);
      // a response nobody reads: no time-out notice at the deadline
      onSoftTimeout.mockClear();
      await R.request('http://x', { fetch: async () => ({ ok: true, status: 200, text: async () => '' }), timeoutMs: 1000, onSoftTimeout });
      await vi.advanceTimersByTimeAsync(1000);
      expect(onSoftTimeout).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });

  test.each([
    ['a body that does not parse', () => Promise.resolve('{nope'), 'json', { name: 'SyntaxError' }],
    ['a body whose connection fails', () => Promise.reject(new TypeError('terminated')), 'text', { qlmType: 'network', message: '网络连接中断' }],
  ])('%s', async (_label, text, reader, failure) => {
    const res = await globalThis.QLMRuntimeFetch.request('http://x', {
      fetch: async () => ({ ok: true, status: 200, text, json() { return this.text().then(JSON.parse); } }),
    });
    await expect(res[reader]()).rejects.toMatchObject(failure);
  });

  test.each([[401, 'auth'], [403, 'permission'], [400, 'param'], [422, 'param'], [408, 'unknown'], [499, 'unknown'], [429, 'limit'], [500, 'server'], [503, 'server'], [302, 'unknown']])('status %i is %s', (s, t) => {
    expect(C().statusType(s)).toBe(t);
  });
});
