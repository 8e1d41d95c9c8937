#!/usr/bin/env node
// Desktop host figures: the round trip of a cheap synchronous command,
// cold start to splash painted and to the end of the page's start, and the
// resident memory of the whole process tree at idle. With --library the data
// directory holds a user's years of work first (50 boards, the active one 300
// nodes with two gen nodes of 60 entries, the others 100; a 500-entry
// gallery; bench/main-boot-data.mjs) and each start is also measured to
// interactive (start ended, screen loaded, cards drawn, splash letting input
// through), from navigation start and from process start; goal: median of 7
// from navigation start ≤ 1.5 s.
//   node bench/host-startup.mjs [--bin build/host-release/shell/orvelle] [--starts 5] [--library]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { startApp, startXvfb, startSecond } from '../e2e/lib/desktop.mjs';
import { makeLibrary, makeGallery, seedLibraryInPage, INTERACTIVE_SOURCE } from './main-boot-data.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt; };
process.env.QLM_APP_BIN = path.resolve(opt('--bin', 'build/host-release/shell/orvelle'));
const LIBRARY = args.includes('--library');
const STARTS = Number(opt('--starts', LIBRARY ? 7 : 5));

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p / 100 * s.length))]; };
const ms = (x) => x.toFixed(2) + ' ms';

function treeRssMiB(pid) {
  const out = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,rss=']).toString().trim().split('\n').map((l) => l.trim().split(/\s+/).map(Number));
  const kids = new Map();
  for (const [p, pp] of out) { if (!kids.has(pp)) kids.set(pp, []); kids.get(pp).push(p); }
  const rss = new Map(out.map(([p, , r]) => [p, r]));
  let total = 0; const stack = [pid]; let n = 0;
  while (stack.length) { const p = stack.pop(); total += rss.get(p) || 0; n++; stack.push(...(kids.get(p) || [])); }
  return { mib: total / 1024, processes: n };
}


const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-'));
const xvfb = await startXvfb();
try {
  const first = await startApp({ home, display: xvfb.display, name: 'bench' });
  await first.bootEnded(); // chooses the default data directory once
  if (LIBRARY) {
    await first.waitFor('!!(window.QLMMainScreen && QLMMainScreen.current() && QLMMainScreen.current().refs.boardsReadOk)', { timeoutMs: 60000 });
    await first.eval('(' + seedLibraryInPage.toString() + ')(' + JSON.stringify([makeLibrary(50), makeGallery(500)]) + ')', { timeoutMs: 120000 });
  }
  await first.stop({ how: 'term', keepHome: true });

  const splash = []; const booted = []; const usable = []; const usableProc = [];
  let app;
  for (let i = 0; i < STARTS; i++) {
    app = await startApp({ home, display: xvfb.display, name: 'bench' });
    if (LIBRARY) {
      const r = await app.eval(INTERACTIVE_SOURCE, { timeoutMs: 120000 });
      const origin = await app.eval('performance.timeOrigin');
      usable.push(r.at);
      usableProc.push(origin + r.at - app.startedAt);
    }
    await app.waitFor(`['done', 'failed'].includes(document.documentElement.getAttribute('data-qlm-boot'))`, { timeoutMs: 60000 });
    const t = await app.eval(`(() => {
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      return { origin: performance.timeOrigin, fcp: fcp ? fcp.startTime : null, ended: window.QLMBoot && QLMBoot.endedAt, state: QLMBoot.state };
    })()`);
    if (t.fcp != null) splash.push(t.origin + t.fcp - app.startedAt);
    if (t.ended != null) booted.push(t.origin + t.ended - app.startedAt);
    if (i < STARTS - 1) await app.stop({ how: 'term', keepHome: true });
  }

  // Round trip of a cheap synchronous command, measured in the page.
  const rt = await app.eval(`(async () => {
    const inv = window.__ORVELLE__.core.invoke;
    for (let i = 0; i < 50; i++) await inv('grant_paths', { paths: [] });
    const xs = [];
    for (let i = 0; i < 1000; i++) { const t0 = performance.now(); await inv('grant_paths', { paths: [] }); xs.push(performance.now() - t0); }
    return xs;
  })()`, { timeoutMs: 120000 });

  await new Promise((r) => setTimeout(r, 5000));
  const mem = treeRssMiB(app.proc.pid);
  const second = [];
  for (let i = 0; i < 5; i++) second.push((await startSecond(app)).ms);
  await app.stop({ how: 'term', keepHome: true });

  console.log(`binary: ${process.env.QLM_APP_BIN}`);
  console.log(`load average at the end: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} (${os.cpus().length} cores)`);
  console.log(`command round trip (grant_paths, 1,000 calls): p50 ${ms(pct(rt, 50))}, p99 ${ms(pct(rt, 99))}, max ${ms(Math.max(...rt))}`);
  console.log(`cold start to splash painted (${splash.length} starts): median ${ms(pct(splash, 50))}, best ${ms(Math.min(...splash))}`);
  console.log(`cold start to the page's start ended (${booted.length} starts): median ${ms(pct(booted, 50))}, best ${ms(Math.min(...booted))}`);
  if (LIBRARY) {
    console.log(`library start to interactive, from navigation start (${usable.length} starts): median ${ms(pct(usable, 50))}, best ${ms(Math.min(...usable))}, worst ${ms(Math.max(...usable))}`);
    console.log(`library start to interactive, from process start (${usableProc.length} starts): median ${ms(pct(usableProc, 50))}, best ${ms(Math.min(...usableProc))}`);
  }
  console.log(`resident memory of the process tree at idle: ${mem.mib.toFixed(0)} MiB in ${mem.processes} processes`);
  console.log(`second start until it exits: median ${ms(pct(second, 50))}, best ${ms(Math.min(...second))}`);
} finally {
  await xvfb.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
