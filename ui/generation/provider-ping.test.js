import { describe, test, expect } from 'vitest';
import './provider-ping.js';

const P = () => globalThis.QLMProviderPing;

// A fetch standing in for the browser: `plan(url, init)` answers
// {status} | 'cors' (a cross-origin refusal unless mode no-cors) | 'hang' |
// 'fail' (a network failure).
function fakeFetch(plan) {
  const calls = [];
  const fn = (url, init) => {
    calls.push({ url, mode: init.mode || 'cors', headers: init.headers });
    const what = plan(url, init);
    if (what === 'hang') {
      return new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(Object.assign(new Error('aborted'), { name: 'AbortError' }))));
    }
    if (what === 'fail') return Promise.reject(new TypeError('Failed to fetch: connection refused by the peer at that address which is long'));
    if (what === 'cors') {
      if (init.mode === 'no-cors') return Promise.resolve({ status: 0, type: 'opaque' });
      return Promise.reject(new TypeError('Failed to fetch'));
    }
    return Promise.resolve({ status: what.status, type: 'cors' });
  };
  fn.calls = calls;
  return fn;
}

describe('address of the model list', () => {
  test.each([
    [' https://h/v1/ ', null, 'https://h/v1/models'],
    ['https://h/v1/chat/completions', (s) => s.replace(/\/chat\/completions$/, ''), 'https://h/v1/models'],
    ['   ', null, ''],
  ])('%j → %j', (base, norm, url) => { expect(P().modelsUrlOf(base, norm)).toBe(url); });
});

describe('one address', () => {
  test.each([
    ['a readable answer', { status: 404 }, { ok: true, status: 404, cors: true }, ['cors']],
    ['a cross-origin refusal, then an opaque answer', 'cors', { ok: true, status: 0, cors: false }, ['cors', 'no-cors']],
    ['a refused connection both times', 'fail', { ok: false, cors: false, error: 'Failed to fetch: connection refused by the peer at that address which is long'.slice(0, 80) }, ['cors', 'no-cors']],
    ['no answer within the time-out', 'hang', { ok: false, error: '超时（60ms）' }, ['cors']],
  ])('%s', async (_n, what, expected, modes) => {
    const f = fakeFetch(() => what);
    const r = await P().pingOne(' https://svc.test/v1 ', { timeoutMs: 60, fetch: f });
    expect(r).toMatchObject({ url: 'https://svc.test/v1', ...expected });
    expect(r.ms).toBeGreaterThanOrEqual(0);
    expect(f.calls.map((c) => c.mode)).toEqual(modes);
    expect(f.calls.every((c) => c.url === 'https://svc.test/v1/models' && c.headers === undefined)).toBe(true);
  });

  test('an empty address is answered without a request', async () => {
    const f = fakeFetch(() => ({ status: 200 }));
    expect(await P().pingOne('  ', { fetch: f })).toMatchObject({ ok: false, ms: 0, error: '地址为空' });
    expect(f.calls).toHaveLength(0);
  });
});

describe('all addresses', () => {
  test('the first ten at once, sorted by time; a throwing one still gets a result', async () => {
    const urls = Array.from({ length: 12 }, (_, i) => 'https://s' + i + '.test');
    let open = 0;
    let maxOpen = 0;
    // s0 answers 30 ms after every other address has answered, so it is the
    // slowest however a loaded machine delays the timers.
    let others = 0;
    let lastDone = null;
    const f = (url, init) => {
      if (url.startsWith('https://s3.')) throw new Error('boom');
      open++; maxOpen = Math.max(maxOpen, open);
      if (url.startsWith('https://s0.')) {
        return new Promise((r) => {
          const wait = () => (others >= 8 ? setTimeout(() => { open--; r({ status: 200 }); }, 30) : (lastDone = wait));
          wait();
        });
      }
      return new Promise((r) => setTimeout(() => {
        open--; others++; r({ status: 200 });
        if (others >= 8 && lastDone) { const w = lastDone; lastDone = null; w(); }
      }, 5));
    };
    const { results } = await P().pingAll(urls, { fetch: f });
    expect(results).toHaveLength(10);
    expect(maxOpen).toBe(9);
    expect(results[results.length - 1].url).toBe('https://s0.test');
    const failed = results.find((r) => r.url === 'https://s3.test');
    expect(failed).toMatchObject({ ok: false, error: 'boom' });
    const ms = results.map((r) => r.ms);
    expect(ms).toEqual(ms.slice().sort((a, b) => a - b));
  });
});
