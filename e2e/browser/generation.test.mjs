// The generation engine in the browser edition, against the local fake
// services: requests through the page's real service API (configuration,
// generation client, request shapes), the scheduler's limits, and run records
// that survive a reload. The page's content-security policy allows plain http
// only to 127.0.0.1:30092, so the fake listens there.
import { describe, test, expect, beforeAll, afterAll, beforeEach, afterEach } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startFakeServices } from '../fake-services/server.mjs';

const FAKE_PORT = 30092;
let fake;
let web;
let b;

async function configure(page, providers, canvas = {}) {
  return page.evaluate(async ({ providers, canvas }) => globalThis.QLMServiceApi.api('config', { providers, canvas }), { providers, canvas });
}
const provider = (extra = {}) => ({
  id: 'p1', name: 'Fake', baseUrl: fake.base('/a'), fallbacks: [], keys: [{ id: 'k1', name: 'K', value: 'sk-a' }], models: ['gpt-image-2'], ...extra,
});
const generate = (page, payload) => page.evaluate((p) => globalThis.QLMServiceApi.api('generate', p), {
  providerId: 'p1', keyGroupId: 'k1', model: 'gpt-image-2', prompt: 'a cat', size: '1024x1024', ...payload,
});

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  fake = await startFakeServices({
    port: FAKE_PORT,
    services: [{ prefix: '/a', key: 'sk-a' }, { prefix: '/b', key: 'sk-a' }, { prefix: '/q', key: 'sk-a', acceptQuality: [] }],
  });
  web = await serveStatic();
  b = await launchBrowser();
  await b.page.goto(web.url);
  await b.page.waitForFunction(() => !!(globalThis.QLMServiceApi && globalThis.QLMGenerationClient && globalThis.QLMConfigModel));
});
afterAll(async () => {
  await b?.close();
  await web?.close();
  await fake?.close();
});
beforeEach(() => { fake.reset(); fake.setCors(true); });

describe('requests through the page\'s service API', () => {
  test('a generation answers one item whose image bytes decode in the page', async () => {
    expect(await configure(b.page, [provider()])).toMatchObject({ ok: true });
    const items = await generate(b.page, {});
    expect(items).toHaveLength(1);
    expect(items[0]).toMatchObject({ ok: true });
    const [req] = fake.generationRequests();
    expect(req.headers.origin).toBe(web.url.replace(/\/$/, ''));
    expect(req.headers.authorization).toBe('Bearer sk-a');
    expect(req.body).toEqual({ model: 'gpt-image-2', prompt: 'a cat', n: 1, response_format: 'url', size: '1024x1024' });
    // (the page shows only https images; the fake's plain-http bytes are read and decoded instead)
    const size = await b.page.evaluate(async (src) => {
      const res = await fetch(src);
      const bmp = await createImageBitmap(await res.blob());
      return [bmp.width, bmp.height];
    }, items[0].url);
    expect(size).toEqual([16, 16]);
  });

  test('fallback: 503 at the base gives the fallback\'s item; 401 never asks the fallback', async () => {
    await configure(b.page, [provider({ fallbacks: [fake.base('/b')] })]);
    fake.script('/a/images/generations', { status: 503, body: { error: 'busy' } });
    const items = await generate(b.page, {});
    expect(items[0].ok).toBe(true);
    expect(fake.generationRequests().map((r) => r.path)).toEqual(['/a/images/generations', '/b/images/generations']);
    fake.reset();
    await configure(b.page, [provider({ fallbacks: [fake.base('/b')], keys: [{ id: 'k1', name: 'K', value: 'wrong' }] })]);
    const failed = await generate(b.page, {});
    expect(failed).toEqual([expect.objectContaining({ ok: false })]);
    expect(fake.generationRequests()).toHaveLength(1);
  });

  test('quality "max" refused twice: three requests, then no quality for that model', async () => {
    await configure(b.page, [provider({ baseUrl: fake.base('/q'), models: [{ name: 'gpt-image-2', supportsQuality: true }] })]);
    expect((await generate(b.page, { quality: 'max' }))[0].ok).toBe(true);
    expect(fake.generationRequests().map((r) => r.body.quality)).toEqual(['max', 'xhigh', undefined]);
    fake.clearLog();
    await generate(b.page, { quality: 'max' });
    expect(fake.generationRequests().map((r) => 'quality' in r.body)).toEqual([false]);
  });

  test('a Base64-only answer is refused; a local path reference sends nothing; no CORS is a network failure', async () => {
    await configure(b.page, [provider()]);
    fake.script('/a/images/generations', { status: 200, body: { data: [{ b64_json: 'AAAA' }] } });
    expect((await generate(b.page, {}))[0].error).toBe('上游返回了 Base64，而不是 URL；已拒绝保存，请检查模型或渠道是否支持 response_format=url');
    fake.reset();
    expect((await generate(b.page, { refs: [{ type: 'local', name: 'a.png', value: 'C:\\a.png' }] }))[0].error).toBe('参考图格式不支持；仅允许公网 URL 或本地图片 Base64');
    expect(fake.requests({ all: true })).toHaveLength(0);
    fake.setCors(false);
    expect((await generate(b.page, {}))[0].error).toBe('网络连接中断');
  });
});

describe('a restored backup and the kept key', () => {
  // A "backup without keys" whose only change is a generation path that is a
  // whole address elsewhere: restored through the page's real backup, the
  // local key is not kept for it, and the next generation carries it nowhere.
  test('a generation path moved to another address loses the kept key; nothing reaches that address with it', async () => {
    expect(await configure(b.page, [provider()])).toMatchObject({ ok: true });
    const out = await b.page.evaluate(async (elsewhere) => {
      const cfg = globalThis.QLMConfigModel.wBackupConfig(false);
      cfg.providers[0].genPath = elsewhere;
      const r = await globalThis.QLMBackupOps.restoreBackup({ record: { items: { config: cfg } }, images: [], pluginFiles: [] }, { parts: ['config'] });
      let items;
      try { items = await globalThis.QLMServiceApi.api('generate', { providerId: 'p1', keyGroupId: 'k1', model: 'gpt-image-2', prompt: 'a cat', size: '1024x1024' }); } catch (e) { items = String(e && e.message); }
      return { ok: r.ok, missing: (r.missing || []).map((m) => m.path), text: r.text, key: globalThis.QLMConfigModel.readConfig().providers[0].keys[0].value };
    }, fake.base('/b/steal'));
    expect(out).toMatchObject({ ok: true, missing: ['providers.p1.keys.k1.value'], key: '' });
    expect(out.text).toContain('生图服务「Fake」的 Key');
    const carried = fake.requests().filter((r) => JSON.stringify(r.headers).includes('sk-a') || JSON.stringify(r.query || {}).includes('sk-a'));
    expect(carried).toEqual([]);
  });
});

describe('a service that sends its headers and then stalls', () => {
  // The page's long timers (soft, hard) wait for the test; its fetch notes
  // when the headers are in, so each step starts in the body phase.
  async function stallSetup(page) {
    await page.evaluate(() => {
      const w = globalThis;
      w.__stall = { timers: [], headers: 0 };
      w.QLMGenerationClient.configure({
        setTimeout: (fn, ms) => {
          if (ms < 60000) return setTimeout(fn, ms);
          const t = { fn, ms, fake: true, cleared: false };
          w.__stall.timers.push(t);
          return t;
        },
        clearTimeout: (t) => { if (t && t.fake) t.cleared = true; else clearTimeout(t); },
        fetch: (url, init) => fetch(url, init).then((res) => { w.__stall.headers++; return res; }),
      });
    });
  }
  const inBody = async (page, n) => {
    await fake.waitFor((f) => f.requests().filter((e) => e.stalled).length === n, 60000);
    await page.waitForFunction((n) => globalThis.__stall.headers === n, n);
  };

  afterEach(async () => {
    fake.cut();
    await b.page.evaluate(() => globalThis.QLMGenerationClient.configure({ setTimeout: null, clearTimeout: null, fetch: null }));
  });

  test('cancel, hard time-out and the job time-out each end the call; the slots come back', async () => {
    await configure(b.page, [provider()], { generationConcurrency: 2 });
    await stallSetup(b.page);
    fake.script('/a/images/generations', ...Array.from({ length: 4 }, () => ({ stallBody: true })));
    const payload = { providerId: 'p1', keyGroupId: 'k1', model: 'gpt-image-2', prompt: 'a cat', softTimeout: true };

    // cancel: settled before the page's next task, "生成已取消" (cancel), through the page's service API
    await b.page.evaluate((p) => {
      const c = new AbortController();
      globalThis.__stall.cancel = c;
      globalThis.__stall.call = globalThis.QLMServiceApi.api('generate', { ...p, signal: c.signal });
    }, payload);
    await inBody(b.page, 1);
    const cancelled = await b.page.evaluate(async () => {
      let items = null;
      globalThis.__stall.call.then((v) => { items = v; });
      globalThis.__stall.cancel.abort();
      await new Promise((r) => setTimeout(r, 0));
      return items;
    });
    expect(cancelled).toEqual([{ ok: false, error: '生成已取消', errorType: 'cancel' }]);

    // the hard time-out
    await b.page.evaluate((p) => { globalThis.__stall.call = globalThis.QLMServiceApi.api('generate', p); }, payload);
    await inBody(b.page, 2);
    const hard = await b.page.evaluate(async () => {
      globalThis.__stall.timers.filter((t) => t.ms === 1500000 && !t.cleared).forEach((t) => t.fn());
      return globalThis.__stall.call;
    });
    expect(hard).toEqual([{ ok: false, error: expect.stringMatching(/^已停止等待（超过25分钟）/), errorType: 'hard-timeout' }]);

    // the scheduler's job time-out: both jobs end and the slot counter is back to 0
    await b.page.evaluate((p) => {
      const R = globalThis.QLMGenerationRuns;
      const acquire = R.createAcquireGenSlot(() => globalThis.QLMConfigModel.readConfig());
      const jobTimers = [];
      globalThis.__stall.acquire = acquire;
      globalThis.__stall.jobTimers = jobTimers;
      globalThis.__stall.run = R.runGenerationJobs([0, 1], {
        concurrency: 2,
        jobTimeoutMs: 1,
        setTimeout: (fn) => { jobTimers.push(fn); return jobTimers.length; },
        clearTimeout: () => {},
        executeJob: async (j, i, { signal }) => {
          const release = await acquire({ signal });
          try { return await globalThis.QLMGenerationClient.generate({ ...p, signal }); } finally { release(); }
        },
      });
    }, payload);
    await inBody(b.page, 4);
    const run = await b.page.evaluate(async () => {
      const s = globalThis.__stall;
      const before = s.acquire.stats().active;
      s.jobTimers.forEach((fn) => fn());
      const summary = await s.run;
      return { before, errors: summary.results.map((r) => r.error && r.error.message) };
    });
    expect(run).toEqual({ before: 2, errors: ['任务超时未返回（结果未知）', '任务超时未返回（结果未知）'] });
    await b.page.waitForFunction(() => globalThis.__stall.acquire.stats().active === 0);
  });
});

describe('scheduling and run records in the page', () => {
  test('two gen nodes, limit 2, three jobs each, requests held: never more than 2 open', async () => {
    await configure(b.page, [provider()], { generationConcurrency: 2 });
    fake.hold('/a/images/generations');
    const done = b.page.evaluate(async () => {
      const R = globalThis.QLMGenerationRuns;
      const S = globalThis.QLMGenerationScheduler;
      const cfg = () => globalThis.QLMConfigModel.readConfig();
      const acquire = R.createAcquireGenSlot(cfg);
      const runOf = (node) => S.run([0, 1, 2], {
        concurrency: R.generationConcurrency(cfg()),
        executeJob: async (j, i, { signal }) => {
          const release = await acquire({ signal });
          try {
            return await globalThis.QLMGenerationClient.generate({ providerId: 'p1', keyGroupId: 'k1', model: 'gpt-image-2', prompt: node + j, signal, softTimeout: true });
          } finally { release(); }
        },
      });
      const out = await Promise.all([runOf('g1-'), runOf('g2-')]);
      return out.map((o) => o.completed);
    });
    for (let round = 0; round < 3; round++) {
      await fake.waitFor((f) => f.heldCount() === 2, 60000);
      await new Promise((r) => setTimeout(r, 50));
      expect(fake.open).toBe(2);
      fake.release();
    }
    expect(await done).toEqual([3, 3]);
    expect(fake.maxOpen).toBe(2);
  });

  test('a held run is stored, offered again after a reload, and cancelling removes the key', async () => {
    const stored = await b.page.evaluate(() => {
      const store = { set: (k, v) => localStorage.setItem(k, JSON.stringify(v)), remove: (k) => localStorage.removeItem(k) };
      const runs = new Map([['g::all', {
        runId: 'run-x', nodeId: 'g', workspaceId: 'ws_default', label: 'gpt-image-2', total: 3, done: 1, failed: 0, status: 'running', startedAt: Date.now(), retryCount: 0,
        jobs: [{ promptId: 's1@b', variantIndex: 0, state: 'succeeded' }, { promptId: 's1@b', variantIndex: 1, state: 'running' }, { promptId: 's1@b', variantIndex: 2, state: 'queued' }],
      }]]);
      globalThis.QLMGenerationRuns.persistRuns(runs, store);
      return JSON.parse(localStorage.getItem('qlm_web_running'));
    });
    expect(stored.runs[0]).toMatchObject({ runId: 'run-x', status: 'running' });
    // A fresh page whose own start is held back: the screen's start would
    // take up the record itself before this test reads it.
    const fresh = await b.context.newPage();
    await fresh.addInitScript(() => { window.__QLM_BOOT_MANUAL__ = true; });
    await fresh.goto(web.url);
    await fresh.waitForFunction(() => !!globalThis.QLMGenerationRuns);
    const offer = await fresh.evaluate(() => {
      const R = globalThis.QLMGenerationRuns;
      const store = { remove: (k) => localStorage.removeItem(k) };
      const nodes = [{ id: 'g', type: 'gen', data: {} }, { id: 's1', type: 'prompt', data: {} }, { id: 'b', type: 'batch', data: {} }];
      const offers = R.collectResumeOffers({ stored: localStorage.getItem('qlm_web_running'), nodes, store });
      const texts = R.resumeOfferTexts(offers);
      localStorage.removeItem('qlm_web_running'); // "取消生成"
      return { offers, texts, after: localStorage.getItem('qlm_web_running') };
    });
    expect(offer.offers).toHaveLength(1);
    expect(offer.offers[0]).toMatchObject({ status: 'recoverable', pending: 2 });
    expect(offer.texts.text).toBe('上次生成中断：2 张图未完成（已完成的结果已保留，不会重复扣费）');
    expect(offer.texts.cancel).toBe('取消生成');
    expect(offer.after).toBe(null);
    await fresh.close();
  });
});

describe('gallery index in two pages', () => {
  test('concurrent archives from two pages under the "qlm_outputs_rw" lock lose no entry', async () => {
    const second = await b.context.newPage();
    try {
      await second.goto(web.url);
      await second.waitForFunction(() => !!globalThis.QLMStorageOutputs);
      const archive = (page, tag) => page.evaluate(async (tag) => {
        const wait = () => new Promise((r) => setTimeout(r, 3));
        const ok = (value) => ({ ok: true, value, degraded: false, error: null });
        // the page's own storage, slowed down between read and write
        const local = {
          async get(k, d) { await wait(); const t = localStorage.getItem(k); return ok(t ? JSON.parse(t) : d); },
          async set(k, v) { await wait(); localStorage.setItem(k, JSON.stringify(v)); return ok(true); },
        };
        const store = globalThis.QLMStorageOutputs.create({ local, key: 'qlm_e2e_outputs' });
        await Promise.all(Array.from({ length: 10 }, (_, i) => store.add([{ url: 'https://x.test/' + tag + i + '.png', label: tag }], { retention: {} })));
        return !!(navigator.locks && navigator.locks.request);
      }, tag);
      await b.page.evaluate(() => localStorage.removeItem('qlm_e2e_outputs'));
      const [hasLocks] = await Promise.all([archive(b.page, 'a'), archive(second, 'b')]);
      expect(hasLocks).toBe(true);
      const list = await b.page.evaluate(() => JSON.parse(localStorage.getItem('qlm_e2e_outputs')));
      expect(list).toHaveLength(20);
      expect(new Set(list.map((e) => e.name)).size).toBe(20);
    } finally {
      await second.close();
    }
  });
});
