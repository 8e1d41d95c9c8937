#!/usr/bin/env node
// Speed test of 10 addresses that each answer after 200 ms: the time until
// every address has its result, through the page's "ping" operation in
// Debian's Chromium and through the ping module in node. The fake services
// listen on 127.0.0.1:30092, so run it under the run lock:
//
//   node e2e/lib/run-lock.mjs node bench/provider-ping.mjs [rounds]
//
// Chromium keeps at most 6 connections per host name; the page may use the
// two loopback names its content-security policy allows (127.0.0.1 and
// localhost), so the figures are given for 10 addresses on one name and for
// 5 + 5 on the two names.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { startFakeServices } from '../e2e/fake-services/server.mjs';
import { serveStatic, WEB_DIR } from '../e2e/lib/serve.mjs';
import { launchBrowser } from '../e2e/lib/browser.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const ROUNDS = Number(process.argv[2]) || 15;
const DELAY = 200;
const stats = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return 'median=' + q(0.5).toFixed(0) + 'ms p95=' + q(0.95).toFixed(0) + 'ms max=' + s[s.length - 1].toFixed(0) + 'ms';
};

if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
const services = Array.from({ length: 10 }, (_, i) => ({ prefix: '/p' + i, key: 'k', latencyMs: DELAY }));
const fake = await startFakeServices({ port: 30092, services });
const oneName = services.map((s) => fake.base(s.prefix));
const twoNames = oneName.map((u, i) => (i % 2 ? u.replace('127.0.0.1', 'localhost') : u));
const web = await serveStatic();
const b = await launchBrowser();
try {
  await b.page.goto(web.url);
  await b.page.waitForFunction(() => !!(globalThis.QLMServiceApi && globalThis.QLMLanguageModel));
  const inPage = (urls) => b.page.evaluate(async (list) => {
    const t0 = performance.now();
    const out = await globalThis.QLMServiceApi.api('ping', { urls: list });
    return { ms: performance.now() - t0, ok: out.results.filter((r) => r.ok).length };
  }, urls);
  await inPage(oneName); // warm-up
  for (const [label, urls] of [['chromium, 10 addresses on one host name', oneName], ['chromium, 5 + 5 on the two loopback names', twoNames]]) {
    const times = [];
    for (let i = 0; i < ROUNDS; i++) {
      const r = await inPage(urls);
      if (r.ok !== 10) throw new Error(label + ': only ' + r.ok + ' of 10 answered');
      times.push(r.ms);
    }
    console.log(label + ': all answered in ' + stats(times));
  }

  await import(pathToFileURL(path.join(root, 'ui/generation/provider-ping.js')).href);
  const P = globalThis.QLMProviderPing;
  const times = [];
  for (let i = 0; i < ROUNDS; i++) {
    const t0 = performance.now();
    const { results } = await P.pingAll(oneName);
    if (results.filter((r) => r.ok).length !== 10) throw new Error('node: not all answered');
    times.push(performance.now() - t0);
  }
  console.log('node, 10 addresses on one host name: all answered in ' + stats(times));
  console.log('load: ' + os.loadavg().map((x) => x.toFixed(2)).join(' ') + ' (' + os.cpus().length + ' cores)');
} finally {
  await b.close();
  await web.close();
  await fake.close();
}
