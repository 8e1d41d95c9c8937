#!/usr/bin/env node
// app_memory_breakdown on the real host under Xvfb, timed in the page from
// the call to its answer (the host reads /proc for itself and each of its
// web-engine processes): goal p95 ≤ 150 ms.
// Needs the built host (QLM_APP_BIN, else build/host-release/shell/orvelle).
// Usage: node bench/memory-breakdown-desktop.mjs [--calls=60]
import os from 'node:os';
import { startApp, startXvfb } from '../e2e/lib/desktop.mjs';

const CALLS = Number((process.argv.find((a) => a.startsWith('--calls=')) || '--calls=60').split('=')[1]) || 60;
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)]; };

async function main() {
  const xvfb = await startXvfb();
  let times;
  let last;
  try {
    const app = await startApp({ display: xvfb.display, name: 'bench-memory-breakdown' });
    try {
      await app.storeReady({ timeoutMs: 120000 });
      ({ times, last } = await app.eval(`(async () => {
        const times = [];
        let last = null;
        for (let i = 0; i < ${CALLS + 3}; i++) {
          const t0 = performance.now();
          last = await window.__ORVELLE__.core.invoke('app_memory_breakdown', {});
          if (i >= 3) times.push(performance.now() - t0);
        }
        return { times, last };
      })()`, { timeoutMs: 300000 }));
    } finally {
      await app.stop({ how: 'kill' });
    }
  } finally {
    await xvfb.stop();
  }
  const load = os.loadavg().map((x) => x.toFixed(2)).join(', ');
  console.log(`[bench][memory-breakdown] load average ${load}`);
  console.log(`[bench][memory-breakdown] processes: ${last.procs.map((p) => p.role + ' ' + p.footprintMB + 'MB').join(', ')}; total ${last.totalMB} MB`);
  console.log(`[bench][memory-breakdown] ${times.length} calls: p50 ${pct(times, 50).toFixed(1)} ms, p95 ${pct(times, 95).toFixed(1)} ms (goal ≤ 150 ms), max ${Math.max(...times).toFixed(1)} ms`);
}

main().catch((e) => { console.error(e); process.exit(1); });
