#!/usr/bin/env node
// A service that sends its headers and then stalls: how long a cancel takes
// to end the generation call (abort → the call's rejection), over 50 calls
// against the loopback fake services with the real fetch. The goal is under
// 100 ms. Also times the hard time-out's end of such a call (its timer fired
// by hand) and checks that the calls' slots all come back.
import os from 'node:os';
import { startFakeServices } from '../e2e/fake-services/server.mjs';
import '../ui/generation/services.js';
import '../ui/generation/scheduler.js';
import '../ui/generation/client.js';
import '../ui/generation/runs.js';

const N = 50;
const C = globalThis.QLMGenerationClient;
const fake = await startFakeServices({ services: [{ prefix: '/a', key: 'sk-bench' }] });
const cfg = { canvas: { generationConcurrency: 4 }, providers: [{ id: 'p', baseUrl: fake.base('/a'), keys: [{ id: 'k', value: 'sk-bench' }], models: ['gpt-image-2'] }] };
let hardTimers = [];
let headers = 0;
C.configure({
  readConfig: () => cfg, pluginServices: () => [], generationHooks: () => [],
  setTimeout: (fn, ms) => {
    if (ms < C.GEN_HARD_TIMEOUT_MS) return setTimeout(fn, ms);
    const t = { fn, cleared: false };
    hardTimers.push(t);
    return t;
  },
  clearTimeout: (t) => { if (t && 'cleared' in t) t.cleared = true; else clearTimeout(t); },
  fetch: (url, init) => fetch(url, init).then((res) => { headers++; return res; }),
});
console.info = () => {};

async function until(pred) {
  const t0 = Date.now();
  while (!pred()) {
    if (Date.now() - t0 > 10000) throw new Error('the stalled answer did not come');
    await new Promise((r) => setTimeout(r, 2));
  }
}

const acquire = globalThis.QLMGenerationRuns.createAcquireGenSlot(() => cfg);
async function one(end) {
  fake.reset();
  hardTimers = [];
  headers = 0;
  fake.script('/a/images/generations', { stallBody: true });
  const ctrl = new AbortController();
  const release = await acquire({ signal: ctrl.signal });
  const call = C.generate({ providerId: 'p', keyGroupId: 'k', model: 'gpt-image-2', prompt: 'x', signal: ctrl.signal, softTimeout: true })
    .then(() => null, (e) => e).finally(release);
  await until(() => headers === 1 && fake.requests().some((e) => e.stalled));
  const t0 = performance.now();
  if (end === 'cancel') ctrl.abort();
  else hardTimers.filter((t) => !t.cleared).forEach((t) => t.fn());
  const err = await call;
  const ms = performance.now() - t0;
  const want = end === 'cancel' ? 'cancel' : 'hard-timeout';
  if (!err || err.qlmType !== want) throw new Error('unexpected end: ' + (err && err.qlmType));
  return ms;
}

const stats = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(2)} ms, p95 ${s[Math.floor(s.length * 0.95)].toFixed(2)} ms, max ${s[s.length - 1].toFixed(2)} ms`;
};
for (const end of ['cancel', 'hard']) {
  await one(end); // warm-up
  const times = [];
  for (let i = 0; i < N; i++) times.push(await one(end));
  console.log(`stalled body, ${end === 'cancel' ? 'cancel' : 'hard time-out'} → rejection over ${N} calls: ${stats(times)}`
    + (Math.max(...times) < 100 ? '' : '  OVER 100 ms'));
}
console.log(`slots in use after all calls: ${acquire.stats().active}; machine load: ${os.loadavg().map((x) => x.toFixed(2)).join(', ')}`);
await fake.close();
