#!/usr/bin/env node
// Plugins in the desktop engine (the real test program under Xvfb, over the
// DevTools protocol), timed in the page:
//  1. start-up loading of 10 installed folder plugins (200 KB script and
//     200 KB style sheet each): read, hashed, run and enabled, from the
//     moment the start hands over to the loader (the file store is ready by
//     then) to the last plugin enabled: goal ≤ 300 ms;
//  2. installing a 10 MiB, 200-file package from the fake market: goal ≤ 2 s;
//  3. refusing a package whose main.js declares 1 KiB and inflates to 1 GiB:
//     goal ≤ 300 ms and ≤ 32 MiB extra memory (the resident memory of the
//     program and all its processes, sampled every few milliseconds, above
//     its level before).
// Needs the built test program (QLM_APP_TEST_BIN, else orvelle-test beside
// build/host-release/shell/orvelle) and port 30092.
// Usage: node e2e/lib/run-lock.mjs node bench/plugins-desktop.mjs [--runs=N] [--start-only]
//   --start-only: only figure 1 (the runs end after the start-up loading).
//   --trace=DIR: a DevTools trace of each start (reload to the last plugin
//     enabled) kept in DIR, and per run the loader's window on the page's
//     main thread, the engine's main thread in the program (its own tasks
//     only, not the program's drawing) and IO threads: busy time and self
//     time by event; and for the plugin files, the time from the page's
//     request to the response (the program answers each request on its main
//     thread) and to the last byte.
//   --js-profile (with --trace): also the page's JavaScript sampled over the
//     same start, and per run its self time in the loader's window by
//     function (name, file and line).
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startXvfb, testAppBin } from '../e2e/lib/desktop.mjs';
import { startFakeServices } from '../e2e/fake-services/server.mjs';
import { pluginScript, pluginStyle, putPackage, zipOf } from '../e2e/fake-services/plugin-packages.mjs';
import { rawZip, zeroDeflate } from '../ui/test-fakes/zip-fixtures.js';

const RUNS = Number((process.argv.find((a) => a.startsWith('--runs=')) || '--runs=3').split('=')[1]) || 3;
const START_ONLY = process.argv.includes('--start-only');
const TRACE_DIR = (process.argv.find((a) => a.startsWith('--trace=')) || '').slice('--trace='.length);
const JS_PROFILE = !!TRACE_DIR && process.argv.includes('--js-profile');
const KB = 1000;
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
function median(xs) { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; }

// The program and every process under it (the web engine's renderer is a
// fork of its zygote, so it is not told apart by its command line).
function processTree(rootPid) {
  const kids = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync('/proc/' + d + '/stat', 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (p) => {
    for (const c of kids.get(p) || []) {
      out.push(c);
      walk(c);
    }
  };
  walk(rootPid);
  return [rootPid, ...out];
}
function rssKiB(pids) {
  let sum = 0;
  for (const p of pids) {
    try { sum += Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/' + p + '/status', 'utf8'))[1]); } catch { /* gone */ }
  }
  return sum;
}

// Ten installed folder plugins of 200 KB script and 200 KB style each.
function writeTenPlugins(dataDir) {
  const list = [];
  for (let i = 0; i < 10; i++) {
    const id = 'bench-kit-' + i;
    const filler = '// ' + 'x'.repeat(96) + '\n';
    const main = pluginScript(id) + filler.repeat(Math.ceil((200 * KB) / filler.length));
    const rule = pluginStyle(id);
    const css = rule + ('.qlm-bench-' + i + '-r { color: rgb(1, 2, 3); }\n').repeat(Math.ceil((200 * KB) / 40));
    const dir = path.join(dataDir, 'plugins', id);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'main.js'), main);
    fs.writeFileSync(path.join(dir, 'styles.css'), css);
    list.push({ id, dir: id, main: 'main.js', style: 'styles.css', version: '1.0.0', files: { 'main.js': sha(main), 'styles.css': sha(css) } });
  }
  fs.writeFileSync(path.join(dataDir, 'plugins', 'index.json'), JSON.stringify(list, null, 2) + '\n');
}

// 200 files, 10 MiB unpacked (about half of each file random).
function bigPackage() {
  const files = {
    'manifest.json': JSON.stringify({ id: 'big-kit', name: 'big', version: '1.0.0', apiVersion: 1, capabilities: [] }),
    'main.js': pluginScript('big-kit'),
  };
  const text = Buffer.from('plugin asset text, 插件资源, '.repeat(4000));
  const each = Math.floor((10 * 1048576 - 4096) / 198);
  for (let i = 0; i < 198; i++) {
    files['assets/a' + String(i).padStart(3, '0') + '.bin'] = Buffer.concat([crypto.randomBytes(each >> 1), text.subarray(0, each - (each >> 1))]);
  }
  return files;
}

const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink', 'toplevel',
  'mojom', 'loading', 'blink.user_timing', 'disabled-by-default-devtools.timeline.stack'].join(',');

async function startTrace(client) {
  const events = [];
  client.on('Tracing.dataCollected', (m) => { for (const e of (m && m.value) || []) events.push(e); });
  const done = new Promise((r) => client.once('Tracing.tracingComplete', r));
  await client.send('Tracing.start', { categories: TRACE_CATEGORIES, transferMode: 'ReportEvents' });
  return { stop: async () => { await client.send('Tracing.end'); await done; return events; } };
}

// Busy time and self time by event name in the loader's window (the page's
// clock: its time origin is the trace's navigationStart of the page).
function traceSummary(events, t) {
  const threads = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') threads.set(e.pid + ':' + e.tid, e.args.name);
  const nav = events.filter((e) => e.name === 'navigationStart').sort((a, b) => b.ts - a.ts)[0];
  if (!nav) return '  (no navigationStart in the trace)';
  const from = nav.ts + t.startedAt * 1000;
  const to = nav.ts + t.endedAt * 1000;
  const lines = [];
  for (const wanted of ['CrRendererMain', 'CrBrowserMain', 'Chrome_IOThread']) {
    const keys = [...threads].filter(([, n]) => n === wanted).map(([k]) => k);
    const xs = events.filter((e) => e.ph === 'X' && keys.includes(e.pid + ':' + e.tid) && e.ts < to && e.ts + (e.dur || 0) > from)
      .sort((a, b) => a.ts - b.ts || (b.dur || 0) - (a.dur || 0));
    const self = new Map();
    const stack = [];
    let busy = 0;
    for (const e of xs) {
      const s0 = Math.max(e.ts, from);
      const s1 = Math.min(e.ts + (e.dur || 0), to);
      while (stack.length && stack[stack.length - 1].end <= e.ts) stack.pop();
      const parent = stack[stack.length - 1];
      if (!parent) busy += s1 - s0;
      else self.set(parent.name, (self.get(parent.name) || 0) - (s1 - s0));
      self.set(e.name, (self.get(e.name) || 0) + (s1 - s0));
      stack.push({ name: e.name, end: e.ts + (e.dur || 0) });
    }
    const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 14).map(([n, us]) => n + ' ' + (us / 1000).toFixed(1));
    lines.push(`  ${wanted}: busy ${(busy / 1000).toFixed(0)} of ${((to - from) / 1000).toFixed(0)} ms; self ms: ${top.join(', ')}`);
  }
  const files = new Map();
  for (const e of events) {
    const d = e.args && e.args.data;
    if (!d || !d.requestId) continue;
    if (e.name === 'ResourceSendRequest' && /\/_plugin\//.test(d.url || '') && e.ts >= from && e.ts < to) files.set(d.requestId, { req: e.ts });
  }
  for (const e of events) {
    const f = files.get(e.args && e.args.data && e.args.data.requestId);
    if (f && e.name === 'ResourceReceiveResponse') f.resp = e.ts;
    if (f && e.name === 'ResourceFinish') f.fin = e.ts;
  }
  const spread = (xs) => {
    const s = xs.filter((x) => x >= 0).sort((a, b) => a - b);
    return s.length ? `median ${(s[s.length >> 1] / 1000).toFixed(0)}, max ${(s[s.length - 1] / 1000).toFixed(0)}` : '-';
  };
  const fs_ = [...files.values()];
  lines.push(`  plugin files (${fs_.length}): request → response ms ${spread(fs_.map((f) => f.resp - f.req))}; request → last byte ms ${spread(fs_.map((f) => f.fin - f.req))}`);
  return lines.join('\n');
}

// Self time by function in the loader's window of a sampled profile (its
// clock is the trace's).
function profileSummary(profile, events, t) {
  const nav = events.filter((e) => e.name === 'navigationStart').sort((a, b) => b.ts - a.ts)[0];
  if (!nav || !profile) return '  (no profile)';
  const from = nav.ts + t.startedAt * 1000;
  const to = nav.ts + t.endedAt * 1000;
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  let at = profile.startTime;
  for (let i = 0; i < profile.samples.length; i++) {
    at += profile.timeDeltas[i];
    const next = i + 1 < profile.timeDeltas.length ? profile.timeDeltas[i + 1] : 0;
    if (at < from || at > to) continue;
    const f = byId.get(profile.samples[i]).callFrame;
    const key = (f.functionName || '(anonymous)') + ' ' + (f.url ? f.url.split('/').pop() + ':' + (f.lineNumber + 1) : '');
    self.set(key, (self.get(key) || 0) + next);
  }
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 20).map(([n, us]) => n + ' ' + (us / 1000).toFixed(1));
  return '  JS self ms: ' + top.join(', ');
}

async function main() {
  const xvfb = await startXvfb();
  const fake = await startFakeServices({ port: 30092 });
  const startMs = [];
  const installMs = [];
  const bombMs = [];
  const bombExtra = [];
  try {
    const big = bigPackage();
    const bomb = rawZip([
      { name: 'manifest.json', data: Buffer.from(JSON.stringify({ id: 'bomb-kit', name: 'b', version: '1', apiVersion: 1, capabilities: [] })) },
      { name: 'main.js', data: await zeroDeflate(1024), method: 8, size: 1024, crc: 0 },
    ]);
    for (let r = 0; r < RUNS; r++) {
      const app = await startApp({ display: xvfb.display, name: 'bench-plugins', bin: testAppBin() });
      try {
        const dataDir = await app.storeReady({ timeoutMs: 120000 });
        await app.bootEnded({ timeoutMs: 120000 });
        writeTenPlugins(dataDir);
        const tracing = TRACE_DIR ? await startTrace(app.client) : null;
        if (JS_PROFILE) {
          await app.client.Profiler.enable();
          await app.client.Profiler.setSamplingInterval({ interval: 100 });
          await app.client.Profiler.start();
        }
        await app.reload();
        await app.bootEnded({ timeoutMs: 120000 });
        // The start hands over to the loader on its own (after its first
        // screen is painted); the bench only waits for that start to end.
        const t = await app.eval(`new Promise((resolve) => {
          const L = QLMRuntimePluginLoader;
          const wait = () => (L.timing() ? L.startup().then(() => resolve(L.timing())) : setTimeout(wait, 20));
          wait();
        })`, { timeoutMs: 60000 });
        const status = JSON.parse(await app.eval(`QLMBoot.ctx.lsGet('qlm_plugin_load_status', '[]')`));
        if (status.length !== 10 || status.some((s) => s.status !== 'loaded')) throw new Error('start: ' + JSON.stringify(status));
        const active = await app.eval('Object.values(window.__qlmPluginActive || {}).filter(Boolean).length');
        if (active !== 10) throw new Error('active ' + active);
        startMs.push(t.endedAt - t.startedAt);
        if (tracing) {
          const profile = JS_PROFILE ? (await app.client.Profiler.stop()).profile : null;
          const events = await tracing.stop();
          const file = path.join(TRACE_DIR, 'plugins-start-' + r + '-' + Date.now() + '.json');
          fs.mkdirSync(TRACE_DIR, { recursive: true });
          fs.writeFileSync(file, JSON.stringify({ traceEvents: events }));
          console.log(`[bench][plugins-desktop] run ${r}: ${(t.endedAt - t.startedAt).toFixed(0)} ms (page clock ${t.startedAt.toFixed(1)}–${t.endedAt.toFixed(1)}), trace ${file}`);
          console.log(traceSummary(events, t));
          if (JS_PROFILE) console.log(profileSummary(profile, events, t));
        }
        if (START_ONLY) continue;

        const market = fake.market.reset();
        const bigEntry = putPackage(market, { id: 'big-kit', version: '1.0.0' }, big);
        const bombEntry = putPackage(market, { id: 'bomb-kit', version: '1', zip: bomb }, {});
        market.setIndex({ plugins: [bigEntry, bombEntry] });
        const inst = await app.eval(`(async () => {
          const t0 = performance.now();
          const r = await QLMRuntimePluginMarket.install('big-kit');
          return { ms: performance.now() - t0, r };
        })()`, { timeoutMs: 120000 });
        if (!inst.r.ok || inst.r.files !== 200) throw new Error('install: ' + JSON.stringify(inst.r));
        installMs.push(inst.ms);

        const pids = processTree(app.proc.pid);
        await app.client.HeapProfiler.collectGarbage().catch(() => {});
        const before = rssKiB(pids);
        let peak = before;
        let sampling = true;
        const sampler = (async () => { while (sampling) { peak = Math.max(peak, rssKiB(pids)); await new Promise((res) => setTimeout(res, 2)); } })();
        const b = await app.eval(`(async () => {
          const t0 = performance.now();
          const r = await QLMRuntimePluginMarket.install('bomb-kit');
          return { ms: performance.now() - t0, r };
        })()`, { timeoutMs: 120000 });
        sampling = false;
        await sampler;
        if (b.r.error !== '安装包不是有效的 ZIP：ZIP 条目大小与目录不符：main.js') throw new Error('bomb: ' + JSON.stringify(b.r));
        bombMs.push(b.ms);
        bombExtra.push((peak - before) / 1024);
      } finally {
        await app.stop({ how: 'kill' });
      }
    }
  } finally {
    await fake.close();
    await xvfb.stop();
  }
  const load = os.loadavg().map((x) => x.toFixed(2)).join(', ');
  const fmt = (xs, d = 0) => xs.map((x) => x.toFixed(d)).join(', ');
  console.log(`[bench][plugins-desktop] load average ${load}`);
  console.log(`[bench][plugins-desktop] start-up: 10 folder plugins (200 KB script + 200 KB style) read, hashed, run, enabled: median ${median(startMs).toFixed(0)} ms (runs: ${fmt(startMs)}; goal ≤ 300 ms)`);
  if (START_ONLY) return;
  console.log(`[bench][plugins-desktop] install of a 10 MiB, 200-file package from the fake market: median ${median(installMs).toFixed(0)} ms (runs: ${fmt(installMs)}; goal ≤ 2000 ms)`);
  console.log(`[bench][plugins-desktop] 1 GiB bomb refused: median ${median(bombMs).toFixed(1)} ms (runs: ${fmt(bombMs, 1)}; goal ≤ 300 ms), resident memory of the program's processes above its level before: max ${Math.max(...bombExtra).toFixed(1)} MiB (runs: ${fmt(bombExtra, 1)}; goal ≤ 32 MiB)`);
}

main().catch((e) => { console.error(e); process.exit(1); });
