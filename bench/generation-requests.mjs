#!/usr/bin/env node
// Real requests: 200 jobs against the loopback fake services at concurrency 16
// (and at a lower configured limit), each job taking an application-wide slot
// around its request. Reports requests per second and the most open requests
// the fake saw.
import { startFakeServices } from '../e2e/fake-services/server.mjs';
import '../ui/generation/services.js';
import '../ui/generation/scheduler.js';
import '../ui/generation/client.js';
import '../ui/generation/runs.js';

// The fake answers after 20 ms, like a (very fast) remote service.
const fake = await startFakeServices({ services: [{ prefix: '/a', key: 'sk-bench', latencyMs: 20 }] });
let cfg;
globalThis.QLMGenerationClient.configure({ readConfig: () => cfg, pluginServices: () => [], generationHooks: () => [] });
const origInfo = console.info;
console.info = () => {};

async function bench(limit, jobsN = 200) {
  cfg = { canvas: { generationConcurrency: limit }, providers: [{ id: 'p', baseUrl: fake.base('/a'), keys: [{ id: 'k', value: 'sk-bench' }], models: ['gpt-image-2'] }] };
  fake.reset();
  const acquire = globalThis.QLMGenerationRuns.createAcquireGenSlot(() => cfg);
  const jobs = Array.from({ length: jobsN }, (_, i) => i);
  const t0 = performance.now();
  const out = await globalThis.QLMGenerationScheduler.run(jobs, {
    concurrency: globalThis.QLMGenerationRuns.generationConcurrency(cfg),
    executeJob: async (j, i, { signal }) => {
      const release = await acquire({ signal });
      try {
        return await globalThis.QLMGenerationClient.generate({ providerId: 'p', keyGroupId: 'k', model: 'gpt-image-2', prompt: 'p' + j, size: '1024x1024', signal, softTimeout: true });
      } finally { release(); }
    },
  });
  const s = (performance.now() - t0) / 1000;
  return { limit, completed: out.completed, rps: jobsN / s, maxOpen: fake.maxOpen, sent: fake.generationRequests().length };
}

await bench(16, 40); // warm-up
for (const limit of [16, 6]) {
  const r = await bench(limit);
  console.log(`requests: 200 jobs, limit ${r.limit} — ${r.rps.toFixed(0)} requests/s, most open at the fake ${r.maxOpen}, sent ${r.sent}, completed ${r.completed}` + (r.maxOpen <= r.limit ? '' : '  LIMIT EXCEEDED'));
}
console.info = origInfo;
await fake.close();
