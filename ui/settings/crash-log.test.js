import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import '../storage/storage-contract.js';
import '../storage/browser-stores.js';

// Each test gets the module afresh, as a new page load would.
async function fresh() {
  vi.resetModules();
  const mod = await import('./crash-log.js');
  return { mod, C: globalThis.QLMCrashLog };
}

const SECRET_KEY = 'sk-live-ABCDEF1234567890';
const GH_TOKEN = 'ghp_tokenvalue987654';
const CFG = {
  providers: [{ id: 'p', keys: [{ id: 'daily', name: 'n', value: SECRET_KEY }, { id: 'x', value: '__KEEP__' }] }],
  imageTransfer: { imageHost: { github: { token: GH_TOKEN }, generic: { headers: { Authorization: 'Bearer hdr-secret-xyz' } } } },
  llm: { providers: [{ keys: [{ value: 'llm-secret-000111' }] }] },
  security: { password: 'pass-word-42' },
};

beforeEach(() => { localStorage.clear(); });
afterEach(() => {
  try { globalThis.QLMCrashLog && globalThis.QLMCrashLog.uninstall(); } catch { /* none */ }
  localStorage.clear();
  delete globalThis.__QLM_DIAG_CTX__;
});

describe('crash log lists', () => {
  it('keeps the 20 newest entries, oldest first, in storage', async () => {
    const { C } = await fresh();
    for (let i = 0; i < 21; i++) C.record('error', { message: 'm' + i, ts: 1000 + i });
    const stored = JSON.parse(localStorage.getItem('qlm_crash_log'));
    expect(stored).toHaveLength(20);
    expect(stored[0].message).toBe('m1');
    expect(stored[19].message).toBe('m20');
    expect(C.entries()).toHaveLength(20);
  });

  it('cuts texts to their limits and fills the entry fields in order', async () => {
    const { C } = await fresh();
    const e = C.record('k'.repeat(30), { message: 'x'.repeat(500), scope: 's', memory: { usedMB: 1 }, extra: 5 });
    expect(Object.keys(e)).toEqual(['ts', 'time', 'kind', 'scope', 'message', 'stack', 'nodeId', 'boardId', 'version', 'memory']);
    expect(e.kind).toHaveLength(24);
    expect(e.message).toHaveLength(400);
    expect(e.memory).toEqual({ usedMB: 1 });
    expect(C.record(undefined, {}).kind).toBe('error');
    expect(C.breadcrumb('b'.repeat(50), 'd'.repeat(300))).toMatchObject({ kind: 'b'.repeat(40), detail: 'd'.repeat(200) });
  });

  it('never replaces lists stored by an earlier session with an early record', async () => {
    const old = [{ ts: 1, time: '', kind: 'error', scope: '', message: 'old', stack: '', nodeId: '', boardId: '', version: '', memory: null }];
    localStorage.setItem('qlm_crash_log', JSON.stringify(old));
    localStorage.setItem('qlm_diag_breadcrumbs', JSON.stringify([{ ts: 1, time: '', kind: 'boot', detail: '' }]));
    const { C } = await fresh();
    // Recorded before install/load.
    C.record('error', { message: 'early' });
    C.breadcrumb('first');
    expect(JSON.parse(localStorage.getItem('qlm_crash_log')).map((x) => x.message)).toEqual(['old', 'early']);
    expect(JSON.parse(localStorage.getItem('qlm_diag_breadcrumbs')).map((x) => x.kind)).toEqual(['boot', 'first']);
    expect(C.load()).toEqual({ entries: 2, samples: 0, breadcrumbs: 2 });
  });

  it('in the desktop, a record made before the file store loaded survives the load and keeps the stored lists', async () => {
    const m = new Map();
    const vs = {
      get length() { return m.size; },
      key: (i) => Array.from(m.keys())[i] ?? null,
      getItem: (k) => (m.has(k) ? m.get(k) : null),
      setItem: (k, v) => { m.set(k, String(v)); },
      removeItem: (k) => { m.delete(k); },
    };
    const saved = globalThis.QLMStorageFile;
    globalThis.QLMStorageFile = { enabled: () => true, storage: () => vs, isReady: () => false, dir: () => '' };
    try {
      const { C } = await fresh();
      C.record('error', { message: 'early', ts: 20 });
      // Loading the data directory replaces the whole key map.
      m.clear();
      m.set('qlm_crash_log', JSON.stringify([{ ts: 10, kind: 'error', message: 'last session' }]));
      C.record('error', { message: 'late', ts: 30 });
      expect(JSON.parse(m.get('qlm_crash_log')).map((x) => x.message)).toEqual(['last session', 'early', 'late']);
    } finally { globalThis.QLMStorageFile = saved; }
  });

  it('keeps records written by another page since the lists were read', async () => {
    const { C } = await fresh();
    C.record('error', { message: 'a', ts: 10 });
    const stored = JSON.parse(localStorage.getItem('qlm_crash_log'));
    stored.push({ ...stored[0], message: 'other page', ts: 11 });
    localStorage.setItem('qlm_crash_log', JSON.stringify(stored));
    C.record('error', { message: 'b', ts: 12 });
    expect(JSON.parse(localStorage.getItem('qlm_crash_log')).map((x) => x.message)).toEqual(['a', 'other page', 'b']);
  });

  it('clear empties the lists and removes the keys', async () => {
    const { C } = await fresh();
    C.record('error', { message: 'a' });
    C.sample({ boards: 2 });
    C.clear();
    expect(localStorage.getItem('qlm_crash_log')).toBe(null);
    expect(localStorage.getItem('qlm_diag_samples')).toBe(null);
    expect(C.entries()).toEqual([]);
  });

  it('builds samples with whole numbers and sizes', async () => {
    const { C } = await fresh();
    localStorage.setItem('ab', 'c'.repeat(1021));
    const s = C.sample({ boards: 2.7, nodes: -3, images: 'x', base64Bytes: 1572864, view: 'v'.repeat(30), note: 'n', maps: { thumbs: 3 } });
    expect(s).toMatchObject({ boards: 2, nodes: 0, images: 0, base64MB: 1.5, localKB: 2 });
    expect(s.view).toHaveLength(20);
    expect(s.maps).toEqual({ thumbs: 3 });
    expect(s.history).toBeUndefined();
  });
});

describe('secrets never reach the crash log or the exports', () => {
  it('scrubs configured keys, query keys and Authorization headers from every kept record', async () => {
    localStorage.setItem('qlm_web_cfg', JSON.stringify(CFG));
    const { C } = await fresh();
    const msg = `HTTP 401 for https://api.x.com/v1?key=AIzaQueryKey123&model=m with ${SECRET_KEY}`;
    C.record('error', {
      message: msg,
      stack: 'Error\n  Authorization: Bearer ' + SECRET_KEY + '\n at fetch',
      extra: { url: 'https://h/?access_token=tok123456&x=1', headers: { Authorization: 'Basic dXNlcjpwYXNz' }, apiKey: 'abc', token: GH_TOKEN },
    });
    C.breadcrumb('gen-submit', 'upload token=' + GH_TOKEN + ' pw pass-word-42');
    C.sample({ note: 'llm-secret-000111', comp: { hdr: 'authorization: hdr-secret-xyz' } });
    const all = localStorage.getItem('qlm_crash_log') + localStorage.getItem('qlm_diag_breadcrumbs') + localStorage.getItem('qlm_diag_samples');
    for (const s of [SECRET_KEY, GH_TOKEN, 'AIzaQueryKey123', 'tok123456', 'dXNlcjpwYXNz', 'llm-secret-000111', 'hdr-secret-xyz', 'pass-word-42']) {
      expect(all).not.toContain(s);
    }
    const e = C.entries()[0];
    expect(e.message).toContain('key=***&model=m');
    expect(e.stack).toContain('Authorization: Bearer ***');
    expect(e.extra.apiKey).toBe('***');
    // Non-secret content survives.
    expect(e.message).toContain('HTTP 401 for https://api.x.com/v1?');
  });

  it('scrubs lists that an older version stored in the clear when they are loaded and exported', async () => {
    localStorage.setItem('qlm_web_cfg', JSON.stringify(CFG));
    localStorage.setItem('qlm_crash_log', JSON.stringify([{ ts: 1, kind: 'error', message: 'failed ' + SECRET_KEY }]));
    const { C } = await fresh();
    const rep = C.report({ version: '3.4.0', context: { note: 'x?token=abcdef123' } });
    const txt = JSON.stringify(rep);
    expect(txt).not.toContain(SECRET_KEY);
    expect(txt).not.toContain('abcdef123');
    expect(rep.counts.entries).toBe(1);
    // The next write stores the list scrubbed, without a second copy.
    C.record('error', { message: 'next' });
    const stored = localStorage.getItem('qlm_crash_log');
    expect(stored).not.toContain(SECRET_KEY);
    expect(JSON.parse(stored).map((e) => e.message)).toEqual(['failed ***', 'next']);
  });

  it('diagnostics export carries no secret', async () => {
    localStorage.setItem('qlm_web_cfg', JSON.stringify(CFG));
    await fresh();
    const D = globalThis.QLMRuntimeDiagnostics;
    const json = D.toJson({
      version: '3.4.0', workspace: { id: 'ws_1', nodeCount: 3 },
      storage: { localStorage: { status: 'error', error: 'Bearer ' + SECRET_KEY, raw: SECRET_KEY } },
      extra: { note: 'https://x/?api_key=zzzzzz999' },
      crash: globalThis.QLMCrashLog.report({}),
    });
    expect(json).not.toContain(SECRET_KEY);
    expect(json).not.toContain('zzzzzz999');
    expect(JSON.parse(json).storage).toEqual({ localStorage: { status: 'error', error: 'Bearer ***' } });
  });

  it.each([
    ['a header in JSON', '{"Authorization":"Bearer abc.def-ghi"}', '{"Authorization":"Bearer ***"}'],
    ['an x-api-key header', 'x-api-key: k123456789', 'x-api-key: ***'],
    ['a monkey is not a key', 'monkey=banana', 'monkey=banana'],
    ['token query', '/cb#token=aa11&z=1', '/cb#token=***&z=1'],
  ])('scrubs %s', async (_l, input, output) => {
    const { mod } = await fresh();
    expect(mod.scrubText(input, [])).toBe(output);
  });
});

describe('window watchers', () => {
  it('installs once and records errors, resource errors and rejections', async () => {
    const { C } = await fresh();
    globalThis.__QLM_DIAG_CTX__ = { boardId: 'ws_1', nodeId: 'n1' };
    expect(C.install(() => ({ version: '3.4.0', boardId: globalThis.__QLM_DIAG_CTX__.boardId, nodeId: 'n1' }))).toBe(true);
    expect(C.install()).toBe(false);

    window.dispatchEvent(new ErrorEvent('error', { message: 'boom', error: new Error('boom'), filename: 'app.js', lineno: 3, colno: 4 }));
    const img = document.createElement('img');
    img.src = 'http://x/a.png';
    document.body.appendChild(img);
    img.dispatchEvent(new Event('error'));

    const rej = (reason) => {
      const ev = new Event('unhandledrejection');
      ev.reason = reason;
      window.dispatchEvent(ev);
    };
    rej(new Error('Cancelled by user'));
    rej(new Error('任务已中断'));
    rej({ error: 'bad thing' });

    const entries = C.entries();
    expect(entries.map((e) => e.kind)).toEqual(['error', 'rejection']);
    expect(entries[0]).toMatchObject({ scope: 'window.onerror', message: 'boom', version: '3.4.0', boardId: 'ws_1', nodeId: 'n1', extra: { source: 'app.js', line: 3, col: 4 } });
    expect(entries[1]).toMatchObject({ scope: 'unhandledrejection', message: 'bad thing' });
    expect(C.breadcrumbs()).toEqual([expect.objectContaining({ kind: 'resource-error', detail: 'IMG http://x/a.png' })]);

    C.uninstall();
    rej(new Error('after uninstall'));
    expect(C.entries()).toHaveLength(2);
  });

  it('a context getter that throws counts as empty', async () => {
    const { C } = await fresh();
    C.install(() => { throw new Error('x'); });
    window.dispatchEvent(new ErrorEvent('error', { message: 'm', error: new Error('m') }));
    expect(C.entries()[0]).toMatchObject({ version: '', boardId: '' });
  });
});

describe('metrics and swallowed errors', () => {
  it('counts known counters only, never below zero', async () => {
    await fresh();
    const m = globalThis.QLMRuntimeMetricsFactory();
    expect(m.add('swallowedErrorCount').swallowedErrorCount).toBe(1);
    expect(m.add('nope', 5)).not.toHaveProperty('nope');
    expect(m.add('retryCount', -5).retryCount).toBe(0);
    expect(m.add('retryCount', 2.9).retryCount).toBe(2);
    m.observeRequest(100);
    const s = m.observeRequest(201);
    expect(s.averageRequestDurationMs).toBe(151);
    expect(s).toMatchObject({ schemaVersion: 1 });
    expect(Object.keys(s)).toHaveLength(15);
    expect(m.reset().averageRequestDurationMs).toBe(0);
  });

  it('QLMMetricsSwallow scrubs a message before cutting it, so no start of a secret is kept', async () => {
    localStorage.setItem('qlm_web_cfg', JSON.stringify(CFG));
    const { C } = await fresh();
    globalThis.QLMMetricsSwallow('save', new Error('x'.repeat(152) + ' ' + SECRET_KEY));
    const detail = C.breadcrumbs().at(-1).detail;
    expect(detail).not.toContain('sk-live');
    expect(detail.endsWith(' ***')).toBe(true);
  });

  it('collects the values of credential-looking headers of the custom image host as secrets', async () => {
    await import('./config-model.js');
    const cfg = { imageTransfer: { imageHost: { generic: { headers: { 'X-Auth-Token': 'tok-abcdefghijkl' } } } } };
    localStorage.setItem('qlm_web_cfg', JSON.stringify(cfg));
    const { C } = await fresh();
    expect(C.scrub('upload refused for tok-abcdefghijkl')).toBe('upload refused for ***');
  });

  it('QLMMetricsSwallow counts by scope and leaves a breadcrumb', async () => {
    const { C } = await fresh();
    const M = globalThis.QLMRuntimeMetrics;
    globalThis.QLMMetricsSwallow('image', new Error('disk ' + 'x'.repeat(200)));
    globalThis.QLMMetricsSwallow('file-kv-put', 'plain');
    const s = M.snapshot();
    expect(s).toMatchObject({ swallowedErrorCount: 2, imageWriteFailureCount: 1, saveFailureCount: 0 });
    const b = C.breadcrumbs();
    expect(b.map((x) => x.kind)).toEqual(['swallow:image', 'swallow:file-kv-put']);
    expect(b[0].detail).toHaveLength(160);
    expect(() => globalThis.QLMMetricsSwallow()).not.toThrow();
  });
});

describe('runtime diagnostic records', () => {
  it.each([
    [{ status: 404, errorClass: 'network' }, 'http_4xx'],
    [{ details: { status: 502 } }, 'http_5xx'],
    [{ errorClass: 'upstream 503' }, 'http_5xx'],
    [{ category: 'Timeout' }, 'timeout'],
    [{ code: 'permission-denied' }, 'http_4xx'],
    [{ code: 'weird' }, 'unknown'],
  ])('classifies %j as %s', async (rec, cls) => {
    await fresh();
    expect(globalThis.QLMRuntimeDiagnosticRecord.classify(rec)).toBe(cls);
  });

  it('normalises records and keeps the last ones', async () => {
    await fresh();
    const D = globalThis.QLMRuntimeDiagnosticRecord;
    const r = D.create({ source: 'gen', state: 'failed', error: 'e'.repeat(300), attempt: -1, durationMs: 12 });
    expect(r).toMatchObject({ scope: 'gen', status: 'failed', attempt: 0, durationMs: 12, errorClass: 'unknown' });
    expect(r.message).toHaveLength(240);
    expect(D.create({}).scope).toBe('runtime');
    const many = Array.from({ length: 150 }, (_, i) => ({ runId: 'r' + i }));
    const l = D.list(many);
    expect(l).toHaveLength(100);
    expect(l[0].runId).toBe('r50');
    expect(D.list(many, 2).map((x) => x.runId)).toEqual(['r148', 'r149']);
  });
});

describe('diagnostics snapshot', () => {
  it('builds the snapshot from its parts', async () => {
    await fresh();
    const D = globalThis.QLMRuntimeDiagnostics;
    const tasks = Array.from({ length: 120 }, (_, i) => ({ id: 'n:' + i, nodeId: 'n', state: 'done', retryCount: 1, progress: { done: 1, total: 1 } }));
    tasks[0].error = { category: 'generation', code: 'job-failed', retryable: true, message: 'drop me' };
    const s = D.create({
      commit: 'abc', browser: 'b', workspace: { id: 'ws', nodeCount: 4 }, tasks,
      storage: { ok: true, junk: 1, localStorage: { status: 'healthy', bytes: 9, checkedAt: 5 } },
      scheduler: { stats: () => ({ active: 1, queued: 2 }) },
      lifecycle: {},
      metrics: globalThis.QLMRuntimeMetricsFactory(),
      extra: { more: 1 },
    });
    expect(s).toMatchObject({ version: 'unknown', commit: 'abc', browser: 'b', workspace: { id: 'ws', nodeCount: 4 }, scheduler: { active: 1, queued: 2 }, lifecycle: {}, more: 1 });
    expect(s.tasks).toHaveLength(100);
    expect(s.tasks[0]).toEqual({ id: 'n:0', nodeId: 'n', state: 'done', attempts: 1, progress: { done: 1, total: 1 }, error: { category: 'generation', code: 'job-failed', retryable: true } });
    expect(s.storage).toEqual({ ok: true, localStorage: { status: 'healthy', checkedAt: 5 } });
    expect(s.metrics.schemaVersion).toBe(1);
    expect(D.toJson({}).split('\n')[1]).toMatch(/^ {2}"version": "unknown"/);
  });
});

describe('operation log', () => {
  function memLog({ failPut = false } = {}) {
    const recs = new Map();
    return {
      recs,
      logAll: vi.fn(async () => Array.from(recs.values())),
      logPut: vi.fn(async (r) => { if (failPut) return { ok: false, error: 'x' }; recs.set(r.id, r); return true; }),
    };
  }

  it('writes records and purges week-old ones at most every five minutes', async () => {
    await fresh();
    let t = 1_000_000_000_000;
    const store = memLog();
    store.recs.set('old', { id: 'old', at: t - 8 * 86400000, kind: 'info', msg: 'o' });
    store.recs.set('new', { id: 'new', at: t - 86400000, kind: 'info', msg: 'n' });
    const log = globalThis.QLMOperationLog.create({ store: () => store, now: () => t });
    log.wLog('sessions', 'opened', 'd'.repeat(400));
    t += 1000;
    log.wLog(undefined, 'again');
    await log.idle();
    expect(store.logAll).toHaveBeenCalledTimes(1);
    expect(store.recs.get('old')).toEqual({ id: 'old', at: 0, _del: true });
    expect(store.recs.get('new').msg).toBe('n');
    const written = Array.from(store.recs.values()).filter((r) => r.msg === 'opened' || r.msg === 'again');
    expect(written[0]).toMatchObject({ kind: 'sessions', detail: 'd'.repeat(300) });
    expect(written[0].id).toMatch(/^\d+-[0-9a-z]{5}$/);
    expect(written[1].kind).toBe('info');
  });

  it('shows its notice once when the log cannot be written', async () => {
    const { C } = await fresh();
    const notice = vi.fn();
    const log = globalThis.QLMOperationLog.create({ store: () => memLog({ failPut: true }), notice });
    log.wLog('info', 'a');
    log.wLog('info', 'b');
    await log.idle();
    expect(notice).toHaveBeenCalledTimes(1);
    expect(notice).toHaveBeenCalledWith('诊断日志暂时无法写入（浏览器存储不可用），本次操作记录不会保存。');
    expect(C.breadcrumbs().map((b) => b.kind)).toEqual(['log-unavailable']);
    const throwing = globalThis.QLMOperationLog.create({ store: () => { throw new Error('x'); }, notice });
    expect(() => throwing.wLog('x')).not.toThrow();
  });
});

describe('frame probe', () => {
  it('reports a window with long frames and attributes them to the last tag', async () => {
    const { mod } = await fresh();
    globalThis.__QLM_PERF_WINDOW_MS__ = 1000;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const p = mod.createPerf();
    let t = 100;
    p.frame(t);
    for (let i = 0; i < 10; i++) { t += 16; p.frame(t); }
    vi.spyOn(performance, 'now').mockReturnValue(t);
    p.tag('zoom');
    t += 120; p.frame(t);
    t += 5000; p.frame(t); // skipped gap; the window has passed
    delete globalThis.__QLM_PERF_WINDOW_MS__;
    expect(p.recent).toHaveLength(1);
    expect(p.recent[0]).toMatch(/^perf \d+s frames=11 long=1 max=120ms tags=zoom:1 domImgs=\d+$/);
    expect(warn).toHaveBeenCalledWith('[qlm] ' + p.recent[0]);
  });
});
