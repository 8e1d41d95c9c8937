#!/usr/bin/env node
// Scheduler overhead: 1,000 jobs with an instant executor at concurrency 16.
// Goal: ≤ 100 ms in all, never more than 16 in flight.
import '../ui/generation/scheduler.js';

const S = globalThis.QLMGenerationScheduler;
const jobs = Array.from({ length: 1000 }, (_, i) => i);

async function once() {
  let inFlight = 0;
  let most = 0;
  const t0 = performance.now();
  const out = await S.run(jobs, {
    concurrency: 16,
    jobTimeoutMs: 1560000,
    executeJob: (j) => { inFlight++; most = Math.max(most, inFlight); return Promise.resolve(j).finally(() => { inFlight--; }); },
  });
  return { ms: performance.now() - t0, most, completed: out.completed };
}

for (let i = 0; i < 10; i++) await once(); // warm-up (JIT)
const runs = [];
for (let i = 0; i < 30; i++) runs.push(await once());
const ms = runs.map((r) => r.ms).sort((a, b) => a - b);
const most = Math.max(...runs.map((r) => r.most));
const median = ms[Math.floor(ms.length / 2)];
console.log(`scheduler: 1000 instant jobs @16 — best ${ms[0].toFixed(1)} ms, median ${median.toFixed(1)} ms, worst ${ms[ms.length - 1].toFixed(1)} ms (30 runs), most in flight ${most}, completed ${runs[0].completed}`);
console.log(median <= 100 && most <= 16 ? 'goal met (median ≤ 100 ms, ≤ 16 in flight)' : 'GOAL MISSED');
