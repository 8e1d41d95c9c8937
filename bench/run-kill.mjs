#!/usr/bin/env node
// Generation runs killed with the real desktop host: twenty rounds, each a
// 20-image run (concurrency 4, answers 1.5 s late) SIGKILLed at a random
// moment of its course, then a new start on the same home (see
// e2e/lib/run-kill.mjs). Goal: 0 shown images lost, 0 requests sent again by
// themselves, a resume bar that counts exactly the images not kept, and
// every image on the board after the new start with its local copy (the
// item's key, its file, the gallery's original) within 40 s of that start.
// Also one run left to its end, for its wall time.
// Needs port 30092: tools/e2e-ns.sh env QLM_APP_BIN=… node bench/run-kill.mjs [rounds]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFakeServices } from '../e2e/fake-services/server.mjs';
import { runKillRound, copiesOnDisk, FAKE_SERVICE, JOBS } from '../e2e/lib/run-kill.mjs';
import { makePng } from '../e2e/fake-services/png.mjs';

const r1 = (x) => Math.round(x * 10) / 10;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const COPIES_WAIT_MS = 40000;

// On the new start: how many of the board's images have their local copy,
// looked at until all do or 40 s have passed.
async function copiesAfterStart(ms, r) {
  const t0 = Date.now();
  let c = copiesOnDisk(ms.dataDir, r.board, r.keptUrls, makePng(16, 16));
  while (c.missing.length && Date.now() - t0 < COPIES_WAIT_MS) {
    await sleep(500);
    c = copiesOnDisk(ms.dataDir, r.board, r.keptUrls, makePng(16, 16));
  }
  return { copied: c.kept.length, withoutCopy: c.missing.length, shownWithoutCopy: c.missing.filter((m) => r.shownUrls.includes(m.url)).length, ms: Date.now() - t0, why: c.missing.map((m) => m.why) };
}

async function main() {
  const rounds = Number(process.argv[2]) || 20;
  const out = { loadBefore: os.loadavg().map(r1), cpus: os.cpus().length, rounds: [] };
  const fake = await startFakeServices({ port: 30092, services: [FAKE_SERVICE] });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-run-kill-'));
  out.roundErrors = [];
  // A round that fails outside what it measures (a start on a loaded shared
  // machine) is run once more; the failure is reported.
  const round = async (o) => {
    try { return await runKillRound({ home, fake, inspect: copiesAfterStart, ...o }); } catch (e) {
      out.roundErrors.push({ round: o.round, error: String(e && e.message || e).split('\n')[0] });
      return runKillRound({ home, fake, inspect: copiesAfterStart, ...o });
    }
  };
  try {
    // a run to its end: how long 20 images take with the writes before each is shown
    const whole = await round({ round: 'whole', killWhen: ({ shown }) => shown.length >= JOBS });
    out.wholeRunMs = whole.killedAtMs;
    for (let i = 0; i < rounds; i++) {
      const at = 300 + Math.floor(Math.random() * 8700);
      const r = await round({ round: i, killWhen: ({ ms }) => ms >= at });
      const { shownUrls, keptUrls, answered, dataDir, ...rest } = r;
      out.rounds.push({ ...rest, lost: r.lost.length, answered: answered.length });
      process.stderr.write('round ' + i + ': kill at ' + r.killedAtMs + ' ms, shown ' + r.shown + ', kept ' + r.kept + ', lost ' + r.lost.length
        + ', bar ' + r.offer + ', resent ' + r.resent + ', copies ' + r.after.copied + '/' + r.kept + ' after ' + r.after.ms + ' ms\n');
    }
  } finally {
    await fake.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
  const rs = out.rounds;
  out.summary = {
    rounds: rs.length,
    shown: rs.reduce((s, r) => s + r.shown, 0),
    kept: rs.reduce((s, r) => s + r.kept, 0),
    lost: rs.reduce((s, r) => s + r.lost, 0),
    resent: rs.reduce((s, r) => s + r.resent, 0),
    barShown: rs.filter((r) => r.offer != null).length,
    barTrue: rs.filter((r) => r.offerTrue === true).length,
    barWithoutRecord: rs.filter((r) => r.offer == null && r.kept < JOBS).map((r) => r.killedAtMs),
    // images on the board after the new start with their local copy within 40 s
    copied: rs.reduce((s, r) => s + r.after.copied, 0),
    withoutCopy: rs.reduce((s, r) => s + r.after.withoutCopy, 0),
    shownWithoutCopy: rs.reduce((s, r) => s + r.after.shownWithoutCopy, 0),
    slowestCopiesMs: Math.max(0, ...rs.map((r) => r.after.ms)),
  };
  out.loadAfter = os.loadavg().map(r1);
  console.log(JSON.stringify(out, null, 1));
}

main().catch((e) => { console.error(e); process.exit(1); });
