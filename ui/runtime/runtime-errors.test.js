import { describe, test, expect, vi } from 'vitest';
import './runtime-errors.js';
import './runtime-boundary.js';
import './runtime-channel.js';

const RE = globalThis.QLMRuntimeError;
const H = globalThis.QLMRuntimeErrors;

describe('classifyErr', () => {
  test.each([
    ['已手动结束：该任务已被提前结束', '已结束', 'cancelled'],
    ['请求超时：浏览器已停止等待，服务商结果未知', '结果未知', 'unknown'],
    ['HTTP 429 timeout', '资源/额度', 'quota'],
    ['Rate-Limit reached', '资源/额度', 'quota'],
    ['余额不足', '资源/额度', 'quota'],
    ['网络连接中断', '连接', 'conn'],
    ['TypeError: Failed to fetch failed', '连接', 'conn'],
    ['ECONNRESET', '连接', 'conn'],
    ['401 Unauthorized', '密钥', 'auth'],
    ['Invalid API-Key', '密钥', 'auth'],
    ['无效的 key', '密钥', 'auth'],
    ['HTTP 502 Bad Gateway', '服务商', 'srv'],
    ['服务内部错误', '服务商', 'srv'],
    ['something odd', '其他', 'other'],
    [null, '其他', 'other'],
  ])('%s → %s', (textIn, tag, cls) => { expect(H.classifyErr(textIn)).toEqual({ cls, tag }); });
});

describe('QLMRuntimeError.from', () => {
  const withStatus = (status, extra = {}) => Object.assign(new Error('boom'), { status }, extra);
  const named = (name) => Object.assign(new Error('x'), { name });
  test.each([
    ['AbortError', named('AbortError'), undefined, 'cancelled', false],
    ['QuotaExceededError', named('QuotaExceededError'), undefined, 'quota', false],
    ['TimeoutError', named('TimeoutError'), undefined, 'timeout', true],
    ['401', withStatus(401), undefined, 'permission', false],
    ['403 via response', Object.assign(new Error('r'), { response: { status: 403 } }), undefined, 'permission', false],
    ['408', withStatus(408), undefined, 'timeout', true],
    ['504', withStatus(504), undefined, 'timeout', true],
    ['409', withStatus(409), undefined, 'conflict', true],
    ['503', withStatus(503), undefined, 'network', true],
    ['TypeError without category', new TypeError('Failed to fetch'), undefined, 'network', true],
    ['TypeError with category', new TypeError('bad'), { category: 'validation' }, 'validation', false],
    ['given category', new Error('x'), { category: 'generation' }, 'generation', false],
    ['unknown category', new Error('x'), { category: 'bogus' }, 'unknown', false],
    ['plain text', 'just text', undefined, 'unknown', false],
  ])('%s', (_n, err, opts, category, retryable) => {
    const rec = RE.from(err, opts);
    expect(rec.category).toBe(category);
    expect(rec.retryable).toBe(retryable);
    expect(RE.is(rec)).toBe(true);
  });

  test('503 gives the network user message and can be retried', () => {
    const err = Object.assign(new Error('Service Unavailable'), { status: 503 });
    const rec = RE.from(err, { operation: 'generate' });
    expect(rec).toMatchObject({ category: 'network', userMessage: '网络请求失败', message: 'Service Unavailable', code: 'Error', operation: 'generate' });
    expect(rec.details).toEqual({ status: 503, name: 'Error' });
    expect(RE.canRetry(err)).toBe(true);
    expect(RE.userMessage(err)).toBe('网络请求失败');
    expect(rec.traceId).toMatch(/^qlm-[0-9a-z]+-[0-9a-z]{6}$/);
  });

  test('create defaults, details cleaning and serialisation', () => {
    const rec = RE.create({ category: 'nope', details: { status: 500, extra: { a: 1 }, runId: 'r', attempt: NaN } });
    expect(rec).toMatchObject({ category: 'unknown', code: 'runtime-error', message: '操作失败', userMessage: '操作失败', retryable: false, source: 'runtime', operation: '' });
    expect(rec.details).toEqual({ status: 500, runId: 'r' });
    expect(RE.create({ category: 'validation', details: { extra: 1 } })).not.toHaveProperty('details');
    expect(RE.create({ category: 'unavailable', retryable: false }).retryable).toBe(false);
    expect(RE.categories).toHaveLength(12);
    const ser = RE.serialize(RE.create({ category: 'network', message: 'GET https://x/y?key=abc123 failed' }));
    expect(ser.message).toBe('GET https://x/y?key=*** failed');
  });
});

describe('failure records', () => {
  test.each([
    [Object.assign(new Error('slow'), { qlmType: 'timeout' }), undefined, { ok: false, code: 'timeout', message: 'slow', retryable: true, cause: 'Error' }],
    [Object.assign(new Error('stop'), { name: 'AbortError', qlmType: 'x' }), undefined, { ok: false, code: 'cancelled', message: 'stop', retryable: false, cause: 'AbortError' }],
    [{ error: 'from field' }, 'save', { ok: false, code: 'save', message: 'from field', retryable: false }],
    [null, undefined, { ok: false, code: 'unknown', message: '操作失败', retryable: false }],
    ['Command x not found', 'host', { ok: false, code: 'host', message: 'Command x not found', retryable: false }],
  ])('qlErrorFrom %#', (err, fb, want) => { expect(H.qlErrorFrom(err, fb)).toEqual(want); });

  test('a failure record passes through; qlError defaults', () => {
    const rec = { ok: false, code: 'c', message: 'm', extra: 1 };
    expect(H.qlErrorFrom(rec)).toBe(rec);
    expect(H.qlError()).toEqual({ ok: false, code: 'unknown', message: '操作失败', retryable: false });
    expect(H.qlError('x', 'y', { retryable: 1, cause: 'z' })).toEqual({ ok: false, code: 'x', message: 'y', retryable: true, cause: 'z' });
    expect(H.apiErrorMessage(new Error(''))).toBe('Error');
    expect(H.apiErrorMessage(undefined)).toBe('生成失败');
  });
});

describe('redaction of secrets in recorded texts', () => {
  const R = globalThis.QLMRedact;
  test.each([
    ['https://api.x/v1/images?key=AIzaSyA-123&alt=json', 'https://api.x/v1/images?key=***&alt=json'],
    ['GET https://h/p?a=1&access_token=tok#frag', 'GET https://h/p?a=1&access_token=***#frag'],
    ['Authorization: Bearer sk-proj-abc.def', 'Authorization: Bearer ***'],
    ['x-api-key: abcdef', 'x-api-key: ***'],
    ['https://user:pa55@host/x', 'https://***@host/x'],
    ['POST https://sk-live-0123456789@api.host/v1/images failed', 'POST https://***@api.host/v1/images failed'],
    ['https://host/p/icon@2x.png?v=1', 'https://host/p/icon@2x.png?v=1'],
    ['no secrets here: keyboard=1', 'no secrets here: keyboard=1'],
  ])('%s', (input, want) => { expect(R.text(input)).toBe(want); });

  test('registered query names and known values are masked too', () => {
    R.addSecretParam('Signature-X');
    R.addSecretValue('tok-987654321');
    expect(R.text('https://h/x?signature-x=zzz&b=2')).toBe('https://h/x?signature-x=***&b=2');
    expect(R.text('答复里带着 tok-987654321 原文')).toBe('答复里带着 *** 原文');
    R.addSecretValue('abc');
    expect(R.text('abc')).toBe('abc');
  });
});

describe('boundary and channel', () => {
  test('safeInvoke and safeAsync answer the fallback and report once', async () => {
    const B = globalThis.QLMRuntimeBoundary;
    const onError = vi.fn();
    expect(B.safeInvoke(() => { throw new Error('x'); }, 7, onError)).toBe(7);
    expect(await B.safeAsync(async () => { throw new Error('y'); }, 'fb', onError)).toBe('fb');
    expect(await B.safeAsync(() => Promise.reject(new Error('z')), 'fb2', () => { throw new Error('reporter'); })).toBe('fb2');
    expect(onError).toHaveBeenCalledTimes(2);
    const rep = vi.fn();
    const b = B.create({ report: rep });
    expect(b.invoke(() => 1, 0)).toBe(1);
    expect(await b.async(() => { throw new Error('q'); }, 'f')).toBe('f');
    expect(rep).toHaveBeenCalledTimes(1);
  });

  test('a channel counts messages and listener errors, and refuses posts after close', () => {
    const made = [];
    class FakeBC { constructor(n) { this.name = n; this.sent = []; made.push(this); } postMessage(m) { this.sent.push(m); } close() { this.closed = true; } }
    const ch = globalThis.QLMRuntimeChannel.create('qlm_ws_sync', { BroadcastChannel: FakeBC });
    const got = [];
    ch.add((d) => got.push(d));
    const remove = ch.add(() => { throw new Error('listener'); });
    expect(ch.post({ at: 1 })).toBe(true);
    made[0].onmessage({ data: 'hi' });
    remove();
    made[0].onmessage({ data: 'again' });
    expect(got).toEqual(['hi', 'again']);
    expect(ch.snapshot()).toEqual({ name: 'qlm_ws_sync', supported: true, closed: false, handlers: 1, messages: 2, errors: 1 });
    ch.close();
    expect(ch.post('x')).toBe(false);
    expect(made[0].closed).toBe(true);
    const none = globalThis.QLMRuntimeChannel.create('n', { BroadcastChannel: undefined });
    expect(none.supported).toBe(false);
    expect(none.post(1)).toBe(false);
  });

  test('constants can be overridden before load', async () => {
    globalThis.QLMRuntimeConstants = { outputLimit: 10, galleryRanges: { today: 1 } };
    const mod = await import('./runtime-constants.js');
    expect(mod.QLMRuntimeConstants).toMatchObject({ app: '3.4.0', outputLimit: 10, combineSep: ', ', galleryRanges: { today: 1, '7d': 604800000 } });
  });
});
