#!/usr/bin/env node
// Crash benchmark of the desktop file store in the real host (under Xvfb):
// a hundred SIGKILLs at random moments while the page writes boards, the
// prompt library and images (e2e/lib/kill-rounds.mjs), each followed by a
// check of the data directory on disk and a new start on it. Reports the
// JSON files that failed to parse and the acknowledged writes that were lost
// (goal: zero and zero), with the machine's load.
// Needs the built host: QLM_APP_BIN, else build/host-release/shell/orvelle.
// Usage: node e2e/lib/run-lock.mjs node bench/file-store-kill.mjs [--rounds=N]
import os from 'node:os';
import { execSync } from 'node:child_process';
import { startXvfb } from '../e2e/lib/desktop.mjs';
import { killRounds } from '../e2e/lib/kill-rounds.mjs';

const ROUNDS = Number((process.argv.find((a) => a.startsWith('--rounds=')) || '--rounds=100').split('=')[1]) || 100;

function uptime() {
  try { return execSync('uptime', { encoding: 'utf8' }).trim(); } catch { return 'load ' + os.loadavg().map((x) => x.toFixed(2)).join(', '); }
}

async function main() {
  const xvfb = await startXvfb();
  const t0 = Date.now();
  const loadBefore = uptime();
  let r;
  try {
    r = await killRounds({
      rounds: ROUNDS,
      display: xvfb.display,
      name: 'bench-file-store-kill',
      onRound: (x) => {
        if (x.rounds % 10 === 0) console.log(`[bench][file-store-kill] ${x.rounds}/${ROUNDS} rounds, ${x.acknowledged} acknowledged writes, ${x.parseFailures.length} unparsable, ${x.lost.length} lost`);
      },
    });
  } finally {
    await xvfb.stop();
  }
  const secs = ((Date.now() - t0) / 1000).toFixed(0);
  console.log(`[bench][file-store-kill] ${r.rounds} SIGKILLs during board, library and image writes (${r.writes} write batches, ${r.acknowledged} acknowledged writes) in ${secs} s`);
  console.log(`[bench][file-store-kill] JSON files that failed to parse: ${r.parseFailures.length} (goal 0)`);
  console.log(`[bench][file-store-kill] acknowledged writes lost: ${r.lost.length} (goal 0)`);
  for (const f of r.parseFailures.slice(0, 10)) console.log(`  unparsable after kill ${f.round}: ${f.file}: ${f.error}`);
  for (const l of r.lost.slice(0, 10)) console.log(`  lost after kill ${l.round}: ${l.what}`);
  console.log(`[bench][file-store-kill] load before: ${loadBefore}`);
  console.log(`[bench][file-store-kill] load after:  ${uptime()}`);
  if (r.parseFailures.length || r.lost.length) process.exitCode = 1;
}

main().catch((e) => { console.error(e); process.exit(1); });
