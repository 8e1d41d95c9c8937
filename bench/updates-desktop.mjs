#!/usr/bin/env node
// The desktop's self-update against the loopback feed (the test program
// orvelle-test, feed on 127.0.0.1:30092):
//  1. check_update called 50 times from the page: p50 and p95 of the page's
//     round trip (goals ≤ 20 ms and ≤ 50 ms);
//  2. a 100 MiB package at loopback speed: download + signature check (the
//     answer of install_update; the package carries one changed byte, so the
//     check runs to its end and nothing is installed), goal ≤ 2 s, and the
//     host's resident memory above its level before (sampled every 20 ms),
//     goal ≤ 32 MiB;
//  3. the same package paced over about 5 s: the number of progress events
//     and the smallest, median and largest gap between them as the page
//     received them (≥ 80 ms, ≤ 200 ms while bytes flow).
// Binds port 30092: run as `node e2e/lib/run-lock.mjs node bench/updates-desktop.mjs`.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, testAppBin } from '../e2e/lib/desktop.mjs';
import { startUpdateFeed, signFile, fillerPackage, packageDir } from '../e2e/fake-services/update-feed.mjs';

const MIB = 1048576;
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))]; };
const rssMiB = (pid) => {
  try { return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024; } catch { return 0; }
};

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-update-'));
const root = path.join(home, '.local', 'share', 'com.tessvika.orvelle');
fs.mkdirSync(path.join(root, 'versions', '3.26.154'), { recursive: true });
fs.copyFileSync(testAppBin(), path.join(root, 'versions', '3.26.154', 'orvelle'));
fs.chmodSync(path.join(root, 'versions', '3.26.154', 'orvelle'), 0o755);
fs.symlinkSync('versions/3.26.154', path.join(root, 'current'));

const feed = await startUpdateFeed();
const pkgs = packageDir();
const app = await startApp({ home, name: 'bench-updates', bin: path.join(root, 'current', 'orvelle'), timeoutMs: 120000 });
const out = {};
try {
  await app.storeReady({ timeoutMs: 120000 }).catch(() => {});
  const file = fillerPackage(pkgs, 100 * MIB, 'hundred.bin');
  const signature = signFile(file);
  const fd = fs.openSync(file, 'r+');
  fs.writeSync(fd, Buffer.from([1]), 0, 1, 4242);
  fs.closeSync(fd);

  // 1. check_update round trips from the page
  const url = feed.package('hundred', { file });
  feed.offer({ version: '3.27.0', notes: '修复若干问题', pub_date: '2026-03-01T12:00:00Z', url, signature });
  const times = await app.eval(`(async () => {
    const t = [];
    for (let i = 0; i < 55; i += 1) {
      const a = performance.now();
      const r = await window.__ORVELLE__.core.invoke('check_update', {});
      if (!r || r.version !== '3.27.0') throw new Error('unexpected answer ' + JSON.stringify(r));
      t.push(performance.now() - a);
    }
    return t.slice(5);
  })()`, { timeoutMs: 60000 });
  out.check = { calls: times.length, p50: +pct(times, 50).toFixed(2), p95: +pct(times, 95).toFixed(2), max: +Math.max(...times).toFixed(2) };

  // 2. 100 MiB at loopback speed
  const pid = app.proc.pid;
  const before = rssMiB(pid);
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, rssMiB(pid)); }, 20);
  const t0 = Date.now();
  const r = await app.eval(`window.__ORVELLE__.core.invoke('install_update', {}).then(v => ({ok: true, value: v}), e => ({ok: false, error: e}))`, { timeoutMs: 120000 });
  const ms = Date.now() - t0;
  clearInterval(sampler);
  if (r.error !== '更新包签名校验失败：签名不符') throw new Error('unexpected answer ' + JSON.stringify(r));
  out.download = { mib: 100, ms, rssBeforeMiB: +before.toFixed(1), rssPeakMiB: +peak.toFixed(1), rssGrowthMiB: +(peak - before).toFixed(1) };

  // 3. paced over about 5 s
  feed.package('hundred', { file, pace: { chunk: 2 * MIB, everyMs: 100 } });
  await app.eval(`(async () => { window.__ev = []; await window.__ORVELLE__.event.listen('qlm-update-progress', (e) => window.__ev.push({ t: performance.now(), p: e.payload })); return true; })()`);
  const t1 = Date.now();
  const r2 = await app.eval(`window.__ORVELLE__.core.invoke('install_update', {}).then(v => ({ok: true, value: v}), e => ({ok: false, error: e}))`, { timeoutMs: 120000 });
  const evs = (await app.eval('window.__ev')).filter((e) => e.p.phase === 'downloading');
  const gaps = evs.slice(1).map((e, i) => e.t - evs[i].t);
  out.paced = {
    ms: Date.now() - t1, answer: r2.error, events: evs.length,
    gapMin: +Math.min(...gaps).toFixed(1), gapMedian: +pct(gaps, 50).toFixed(1), gapMax: +Math.max(...gaps).toFixed(1),
    lastDownloaded: evs.length ? evs[evs.length - 1].p.downloaded : 0,
  };
} finally {
  await app.stop();
  await feed.close();
  fs.rmSync(pkgs, { recursive: true, force: true });
  fs.rmSync(home, { recursive: true, force: true });
}
out.load = fs.readFileSync('/proc/loadavg', 'utf8').trim();
console.log(JSON.stringify(out, null, 2));
