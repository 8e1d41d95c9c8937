#!/usr/bin/env node
// Browser edition service worker figures, in Debian's Chromium:
//  1. cold load to the end of the start (the main screen loaded) with the
//     worker controlling the page against a browser that blocks workers,
//     median of 10 loads each (goal: at most 50 ms slower);
//  2. a reload with 200 remote images already in the worker's cache: time
//     until all 200 are decoded (goal ≤ 1 s) and requests their origin saw
//     meanwhile (goal 0);
//  3. navigator.storage.estimate() after 300 stored remote images.
// Needs `npm run build` and /usr/bin/chromium; binds no fixed port.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { CHROMIUM, chromiumArgs } from '../e2e/lib/browser.mjs';
import { READY_SOURCE } from '../e2e/lib/app-page.mjs';
import { serveSwitchable, startImageOrigin } from '../e2e/lib/sw-stage.mjs';

const RUNS = Number(process.argv[2]) || 10;
const median = (a) => { const s = a.slice().sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

async function open(serviceWorkers) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-sw-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM, headless: true, serviceWorkers, viewport: { width: 1440, height: 900 },
    args: chromiumArgs(['--ignore-certificate-errors']),
  });
  const page = context.pages()[0] || await context.newPage();
  return { context, page, close: async () => { await context.close(); fs.rmSync(dir, { recursive: true, force: true }); } };
}

// Navigation start to the end of the start, read in the page.
async function loadTime(page, url) {
  await page.goto(url);
  const h = await page.waitForFunction(`(() => (${READY_SOURCE}) ? performance.now() : null)()`, null, { timeout: 60000, polling: 5 });
  return h.jsonValue();
}

// Both browsers open side by side and loaded in turn, so the machine's
// drifting load weighs on both alike.
async function coldLoads(web) {
  const modes = ['block', 'allow'];
  const b = {};
  const times = { block: [], allow: [] };
  try {
    for (const mode of modes) {
      b[mode] = await open(mode);
      await loadTime(b[mode].page, web.url);
    }
    await b.allow.page.waitForFunction(() => !!navigator.serviceWorker.controller, null, { timeout: 30000 });
    for (let i = 0; i < RUNS; i++) {
      for (const mode of (i % 2 ? modes.slice().reverse() : modes)) times[mode].push(await loadTime(b[mode].page, web.url));
    }
    const out = {};
    for (const mode of modes) {
      const controlled = await b[mode].page.evaluate(() => !!(navigator.serviceWorker && navigator.serviceWorker.controller));
      out[mode] = { median: median(times[mode]), times: times[mode].map((t) => Math.round(t)), controlled };
    }
    return out;
  } finally {
    for (const mode of modes) if (b[mode]) await b[mode].close();
  }
}

const LOAD_ALL = (urls) => Promise.all(urls.map((src) => new Promise((resolve) => {
  const img = new Image();
  img.crossOrigin = 'anonymous';
  img.onload = () => img.decode().then(() => resolve(true), () => resolve(false));
  img.onerror = () => resolve(false);
  img.src = src;
})));

async function cachedImages(web, remote) {
  const b = await open('allow');
  try {
    await loadTime(b.page, web.url);
    await b.page.waitForFunction(() => !!navigator.serviceWorker.controller, null, { timeout: 30000 });
    const urls = Array.from({ length: 300 }, (_, i) => remote.origin + '/img/b' + i + '.png');
    // the last 200 stored are the ones reloaded below
    const loaded = await b.page.evaluate(LOAD_ALL, urls);
    if (!loaded.every(Boolean)) throw new Error('not every image loaded');
    const until = Date.now() + 30000;
    let held = 0;
    while (Date.now() < until) {
      held = await b.page.evaluate(() => caches.open('qlm-images').then((c) => c.keys()).then((k) => k.length));
      if (held === 300) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    const estimate = await b.page.evaluate(() => navigator.storage.estimate());
    await loadTime(b.page, web.url);
    const before = remote.count('/img/');
    const last200 = urls.slice(100);
    const ms = await b.page.evaluate(async (list) => {
      const t0 = performance.now();
      const ok = await Promise.all(list.map((src) => new Promise((resolve) => {
        const img = new Image();
        img.crossOrigin = 'anonymous';
        img.onload = () => img.decode().then(() => resolve(true), () => resolve(false));
        img.onerror = () => resolve(false);
        img.src = src;
      })));
      return ok.every(Boolean) ? performance.now() - t0 : -1;
    }, last200);
    return { held, estimate, decodeAll200Ms: ms, originRequestsDuringReload: remote.count('/img/') - before };
  } finally { await b.close(); }
}

const web = await serveSwitchable();
const remote = await startImageOrigin({ size: [512, 512] });
try {
  const cold = await coldLoads(web);
  const cached = await cachedImages(web, remote);
  const load = execFileSync('uptime').toString().trim();
  console.log(JSON.stringify({
    coldLoadMs: { withoutWorker: cold.block.median, withWorker: cold.allow.median, slowerBy: cold.allow.median - cold.block.median, runs: RUNS, detail: cold },
    reloadWith200Cached: { decodeAllMs: cached.decodeAll200Ms, originRequests: cached.originRequestsDuringReload },
    after300Stored: { cacheEntries: cached.held, usageBytes: cached.estimate.usage, quotaBytes: cached.estimate.quota },
    uptime: load,
  }, null, 2));
} finally {
  await web.close();
  await remote.close();
}
