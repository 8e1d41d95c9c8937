// The fake services refuse what a real service would refuse, so that a
// request the engine gets wrong fails in tests instead of passing silently.
import { describe, test, expect, beforeAll, afterAll, beforeEach } from 'vitest';
import { startFakeServices } from './server.mjs';

let fake;
beforeAll(async () => {
  fake = await startFakeServices({
    services: [
      { prefix: '/api', key: 'sk-1' },
      { prefix: '/hdr', key: 'sk-h', auth: { type: 'header', headerName: 'x-goog-api-key' } },
      { prefix: '/none', key: '', auth: { type: 'none' } },
      { prefix: '/dou', key: 'sk-1', kind: 'doubao' },
      { prefix: '/gem', key: 'sk-1', kind: 'gemini' },
    ],
  });
});
afterAll(() => fake.close());
beforeEach(() => { fake.reset(); fake.setCors(true); });

const body = (extra = {}) => ({ model: 'gpt-image-2', prompt: 'x', n: 1, response_format: 'url', ...extra });
async function post(path, b, headers = { authorization: 'Bearer sk-1' }) {
  const res = await fetch(fake.url + path, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: typeof b === 'string' ? b : JSON.stringify(b) });
  return { status: res.status, json: await res.json().catch(() => null), headers: res.headers };
}

describe('refusals', () => {
  test.each([
    ['doubled slash', '/api//images/generations', body(), undefined, 404],
    ['a /v1 that the base does not have', '/api/v1/images/generations', body(), undefined, 404],
    ['wrong key', '/api/images/generations', body(), { authorization: 'Bearer nope' }, 401],
    ['n as text', '/api/images/generations', body({ n: '1' }), undefined, 400],
    ['b64 answers asked', '/api/images/generations', body({ response_format: 'b64_json' }), undefined, 400],
    ['one reference as a list', '/api/images/generations', body({ image: ['https://x/a.png'] }), undefined, 400],
    ['a local path as reference', '/api/images/generations', body({ image: 'C:\\a.png' }), undefined, 400],
    ['a pixel size for gemini', '/gem/images/generations', body({ model: 'gemini-image', size: '1024x1024' }), undefined, 400],
    ['watermark as text for doubao', '/dou/images/generations', body({ model: 'seedream', watermark: 'false' }), undefined, 400],
    ['Authorization in header mode', '/hdr/images/generations', body(), { 'x-goog-api-key': 'sk-h', authorization: 'Bearer sk-h' }, 401],
    ['Authorization in none mode', '/none/images/generations', body(), { authorization: 'Bearer x' }, 401],
    ['a body that is not JSON', '/api/images/generations', '{nope', undefined, 400],
  ])('%s', async (_, path, b, headers, status) => {
    const r = await post(path, b, headers);
    expect(r.status).toBe(status);
  });

  test('accepted shapes', async () => {
    expect((await post('/api/images/generations', body({ image: ['https://x/a.png', 'data:image/png;base64,AAAA'] }))).status).toBe(200);
    expect((await post('/hdr/images/generations', body(), { 'x-goog-api-key': 'sk-h' })).status).toBe(200);
    expect((await post('/none/images/generations', body(), {})).status).toBe(200);
    expect((await post('/dou/images/generations', body({ model: 'seedream', watermark: false, size: '2K' }))).status).toBe(200);
  });
});

describe('scripts, holds, log and CORS', () => {
  test('scripted replies are used once each, in order; the log records every request', async () => {
    fake.script('/api/images/generations', { status: 503, body: { error: 'busy' } }, { status: 200, body: { data: [{ b64_json: 'A' }] } });
    expect((await post('/api/images/generations', body())).status).toBe(503);
    expect((await post('/api/images/generations', body())).json).toEqual({ data: [{ b64_json: 'A' }] });
    const ok = await post('/api/images/generations', body());
    expect(ok.json.data[0].url).toMatch(/\/img\/.+\.png$/);
    const log = fake.requests();
    expect(log.map((e) => e.status)).toEqual([503, 200, 200]);
    expect(log[0]).toMatchObject({ method: 'POST', path: '/api/images/generations', body: body() });
    const png = await fetch(ok.json.data[0].url);
    expect(png.headers.get('content-type')).toBe('image/png');
  });

  test('image addresses: every request logged, held until released, expired ones answer 404', async () => {
    const a = (await post('/api/images/generations', body())).json.data[0].url;
    const b = (await post('/api/images/generations', body())).json.data[0].url;
    fake.holdImages();
    let got = null;
    const p = fetch(a).then((r) => { got = r.status; return r.arrayBuffer(); });
    await fake.waitFor((f) => f.imageRequests(a).length === 1);
    expect(got).toBe(null);
    expect(fake.imageRequests(a)[0]).toMatchObject({ url: a, held: true, status: 0 });
    expect(fake.releaseImages()).toBe(1);
    await p;
    expect(got).toBe(200);
    fake.expireImages([b]);
    expect((await fetch(b)).status).toBe(404);
    expect((await fetch(a)).status).toBe(200);
    expect(fake.imageRequests().map((r) => [r.url, r.status])).toEqual([[a, 200], [b, 404], [a, 200]]);
  });

  test('held requests count as open until released', async () => {
    fake.hold('/api/images/generations');
    const p = Promise.all([post('/api/images/generations', body()), post('/api/images/generations', body())]);
    await fake.waitFor((f) => f.heldCount() === 2);
    expect(fake.open).toBe(2);
    fake.release();
    await p;
    expect(fake.maxOpen).toBe(2);
    expect(fake.open).toBe(0);
  });

  test('a stalled body: the headers and the start of the body arrive, then nothing until the connection is cut', async () => {
    fake.script('/api/images/generations', { stallBody: '{"data":[' });
    const res = await fetch(fake.url + '/api/images/generations', { method: 'POST', headers: { 'content-type': 'application/json', authorization: 'Bearer sk-1' }, body: JSON.stringify(body()) });
    expect(res.status).toBe(200);
    const reader = res.body.getReader();
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('{"data":[');
    const rest = reader.read().then(() => 'more', () => 'cut');
    await fake.waitFor((f) => f.requests()[0].stalled === true);
    expect(fake.open).toBe(1);
    expect(fake.cut()).toBe(1);
    expect(await rest).toBe('cut');
    await fake.waitFor((f) => f.open === 0);
  });

  test('CORS headers, and the switch that leaves them out', async () => {
    const pre = await fetch(fake.url + '/api/images/generations', { method: 'OPTIONS', headers: { origin: 'http://page.test', 'access-control-request-method': 'POST' } });
    expect(pre.status).toBe(204);
    expect(pre.headers.get('access-control-allow-origin')).toBe('http://page.test');
    fake.setCors(false);
    const r = await post('/api/images/generations', body());
    expect(r.headers.get('access-control-allow-origin')).toBe(null);
  });

  test('language-model endpoints', async () => {
    const models = await fetch(fake.url + '/api/models', { headers: { authorization: 'Bearer sk-1' } });
    expect((await models.json()).data.map((m) => m.id)).toEqual(['gpt-image-2']);
    const chat = await post('/api/chat/completions', { model: 'm', messages: [{ role: 'system', content: '' }, { role: 'user', content: 'cat' }], max_tokens: 1024 });
    expect(chat.json.choices[0].message.content).toBe('polished: cat');
  });
});
