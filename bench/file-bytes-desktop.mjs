#!/usr/bin/env node
// File bytes between the page and the real desktop host (under Xvfb, over the
// DevTools protocol), timed in the page, beside dd on the same folder in the
// same run:
//   - __ORVELLE__.fs.writeFile of 10 MB and 50 MB of random bytes (through to
//     disk: the host answers once the file is synced; goal ≥ 150 MB/s for
//     50 MB and at least a quarter of `dd conv=fsync`);
//   - __ORVELLE__.fs.readFile of the same files (goal ≥ 300 MB/s for 50 MB
//     and at least an eighth of dd's read of the same file);
//   - the 8 MiB chunked writer of the desktop bridge (the backup export's),
//     and the file store's asset put and get (a Blob under an "imgblob_" key);
//   - the CPU time the host process and the renderer spend on one 50 MB write
//     and read, and the minor page faults each side takes for it (every
//     fresh buffer the bytes pass through costs one fault per 4 KiB page);
//   - what touching 50 MB of fresh memory costs the page, against memory it
//     touched before: a floor for any way of handing the page new bytes.
// Every figure is the median of --runs runs; the machine's load is printed
// before and after.
// Needs the built host: QLM_APP_BIN, else build/host-release/shell/orvelle.
// Usage: node bench/file-bytes-desktop.mjs [--runs=5] [--sizes=10,50]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp } from '../e2e/lib/desktop.mjs';
import { rendererPids } from './procs.mjs';

const arg = (name, d) => (process.argv.find((a) => a.startsWith('--' + name + '=')) || '').split('=')[1] || d;
const RUNS = Number(arg('runs', 5)) || 5;
const SIZES = String(arg('sizes', '10,50')).split(',').map(Number).filter((x) => x > 0);
const MB = 1e6;

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const rate = (bytes, ms) => bytes / MB / (ms / 1000);
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// Minor page faults a process has taken so far.
function faultsOf(pid) {
  try {
    const s = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
    return Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[7]);
  } catch { return 0; }
}
const faults = (pids) => pids.reduce((s, p) => s + faultsOf(p), 0);

// CPU seconds (user + system) of a process and of the renderers below it.
function cpuOf(pid) {
  try {
    const s = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;  // clock ticks (USER_HZ)
  } catch { return 0; }
}
const cpu = (pids) => pids.reduce((s, p) => s + cpuOf(p), 0);

// dd on the same folder: a write through to disk and a read of the file
// just written (from the page cache, as the page's reads are).
function ddRun(dir, bytes) {
  const src = path.join(dir, 'dd-src.bin');
  const dst = path.join(dir, 'dd-dst.bin');
  const count = Math.round(bytes / 1048576);
  if (!fs.existsSync(src) || fs.statSync(src).size !== count * 1048576) {
    execFileSync('dd', ['if=/dev/urandom', 'of=' + src, 'bs=1M', 'count=' + count], { stdio: 'ignore' });
  }
  const secs = (out) => Number((/ copied, ([\d.]+) s/.exec(out) || [])[1]);
  const w = [];
  const r = [];
  for (let i = 0; i < RUNS; i++) {
    w.push(secs(execFileSync('sh', ['-c', `dd if=${src} of=${dst} bs=1M conv=fsync 2>&1`], { encoding: 'utf8' })));
    const ro = execFileSync('sh', ['-c', `dd if=${dst} of=/dev/null bs=1M 2>&1`], { encoding: 'utf8' });
    r.push(secs(ro));
  }
  fs.rmSync(src, { force: true });
  fs.rmSync(dst, { force: true });
  const bytesDone = count * 1048576;
  return { write: rate(bytesDone, median(w) * 1000), read: rate(bytesDone, median(r) * 1000) };
}

const PAGE = `(() => {
  const fill = (n) => { const b = new Uint8Array(n); for (let i = 0; i < n; i += 65536) crypto.getRandomValues(b.subarray(i, Math.min(n, i + 65536))); return b; };
  const same = (a, b) => { if (a.length !== b.length) return false; for (let i = 0; i < a.length; i += 4093) if (a[i] !== b[i]) return false; return a[a.length - 1] === b[b.length - 1]; };
  // The file reads' requests to the page's scheme and how each ended: a
  // read the scheme does not answer is asked of the command channel again.
  const files = { ok: 0, aborted: 0, failed: 0 };
  const open = XMLHttpRequest.prototype.open;
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    this.__benchFile = String(url).startsWith('/_file/');
    return open.call(this, method, url, ...rest);
  };
  XMLHttpRequest.prototype.send = function (...args) {
    if (this.__benchFile) {
      let aborted = false;
      this.addEventListener('abort', () => { aborted = true; });
      this.addEventListener('loadend', () => { files[aborted ? 'aborted' : this.status === 200 ? 'ok' : 'failed']++; });
    }
    return send.apply(this, args);
  };
  window.__bench = { fill, same, files };
  return true;
})()`;

async function main() {
  const loadBefore = load();
  const app = await startApp({ name: 'bench-file-bytes', timeoutMs: 90000 });
  const rows = [];
  let cpuLine = '';
  let faultLine = '';
  let touchLine = '';
  try {
    const dataDir = await app.storeReady({ timeoutMs: 90000 });
    const dir = path.join(dataDir, 'bench-bytes');
    fs.mkdirSync(dir, { recursive: true });
    await app.eval(PAGE);
    for (const size of SIZES) {
      const bytes = size * MB;
      const file = path.join(dir, `page-${size}.bin`);
      const t = await app.eval(`(async () => {
        const fsApi = window.__ORVELLE__.fs;
        const data = __bench.fill(${bytes});
        const w = [], r = [], c = [], put = [], get = [];
        for (let i = 0; i < ${RUNS}; i++) {
          data[0] = i;
          let t0 = performance.now();
          await fsApi.writeFile(${JSON.stringify(file)}, data);
          w.push(performance.now() - t0);
          t0 = performance.now();
          const back = await fsApi.readFile(${JSON.stringify(file)});
          r.push(performance.now() - t0);
          if (!__bench.same(back, data)) throw new Error('read back differs');
          t0 = performance.now();
          const writer = QLMDesktopBridge.createFileWriter(fsApi, ${JSON.stringify(file + '.chunked')});
          await writer.write(data);
          await writer.close();
          c.push(performance.now() - t0);
          const blob = new Blob([data], { type: 'image/png' });
          t0 = performance.now();
          const ok = await QLMStorageFile.kv().put('imgblob_bench_' + i, blob);
          put.push(performance.now() - t0);
          if (ok !== true) throw new Error('put failed: ' + JSON.stringify(ok));
          t0 = performance.now();
          const got = await QLMStorageFile.kv().get('imgblob_bench_' + i);
          const gotBytes = new Uint8Array(await got.arrayBuffer());
          get.push(performance.now() - t0);
          if (!__bench.same(gotBytes, data)) throw new Error('asset read back differs');
        }
        return { w, r, c, put, get };
      })()`, { timeoutMs: 600000 });
      const requests = await app.eval('({ ...__bench.files })');
      await app.eval('Object.assign(__bench.files, { ok: 0, aborted: 0, failed: 0 }), true');
      if (fs.statSync(file).size !== bytes || fs.statSync(file + '.chunked').size !== bytes) throw new Error('file sizes differ');
      const dd = ddRun(dir, bytes);
      rows.push({ size, bytes, dd, requests, w: median(t.w), r: median(t.r), c: median(t.c), put: median(t.put), get: median(t.get) });
    }
    // CPU of one 50 MB write and read.
    const host = app.proc.pid;
    const rend = rendererPids(host);
    const h0 = cpuOf(host);
    const r0 = cpu(rend);
    await app.eval(`(async () => {
      const d = __bench.fill(${50 * MB});
      await window.__ORVELLE__.fs.writeFile(${JSON.stringify(path.join(dir, 'cpu.bin'))}, d);
      await window.__ORVELLE__.fs.readFile(${JSON.stringify(path.join(dir, 'cpu.bin'))});
      return true;
    })()`, { timeoutMs: 300000 });
    cpuLine = `CPU of one 50 MB write + read (with filling the bytes): host ${(cpuOf(host) - h0).toFixed(2)} s, renderer ${(cpu(rend) - r0).toFixed(2)} s`;
    // Page faults of one 50 MB write and of one read, each side apart.
    const cpuFile = JSON.stringify(path.join(dir, 'cpu.bin'));
    await app.eval(`(async () => { window.__benchData = __bench.fill(${50 * MB}); return true; })()`, { timeoutMs: 300000 });
    const f0 = [faultsOf(host), faults(rend)];
    await app.eval(`window.__ORVELLE__.fs.writeFile(${cpuFile}, __benchData).then(() => true)`, { timeoutMs: 300000 });
    const f1 = [faultsOf(host), faults(rend)];
    await app.eval(`window.__ORVELLE__.fs.readFile(${cpuFile}).then((b) => b.length)`, { timeoutMs: 300000 });
    const f2 = [faultsOf(host), faults(rend)];
    const mbOf = (n) => (n * 4096 / MB).toFixed(0);
    faultLine = `page faults (4 KiB pages) of one 50 MB writeFile: host ${f1[0] - f0[0]} (${mbOf(f1[0] - f0[0])} MB), renderer ${f1[1] - f0[1]} (${mbOf(f1[1] - f0[1])} MB); readFile: host ${f2[0] - f1[0]} (${mbOf(f2[0] - f1[0])} MB), renderer ${f2[1] - f1[1]} (${mbOf(f2[1] - f1[1])} MB)`;
    // The page's own clock: 50 MB of memory it never touched, then the same
    // memory again (medians).
    const touch = await app.eval(`(() => {
      const fresh = [], warm = [];
      for (let i = 0; i < ${RUNS}; i++) {
        const b = new Uint8Array(${50 * MB});
        let t = performance.now(); b.fill(1); fresh.push(performance.now() - t);
        t = performance.now(); b.fill(2); warm.push(performance.now() - t);
      }
      const med = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      return [med(fresh), med(warm)];
    })()`, { timeoutMs: 300000 });
    touchLine = `touching 50 MB in the page: fresh memory ${touch[0].toFixed(0)} ms, the same memory again ${touch[1].toFixed(0)} ms`;
  } finally {
    await app.stop({ how: 'kill' });
  }
  const loadAfter = load();
  const f = (x) => x.toFixed(0).padStart(6);
  console.log(`[bench][file-bytes-desktop] ${os.cpus().length} cores; load before ${loadBefore}, after ${loadAfter}; medians of ${RUNS} runs; MB = 10^6 bytes`);
  for (const x of rows) {
    console.log(`[bench][file-bytes-desktop] ${x.size} MB: writeFile ${f(rate(x.bytes, x.w))} MB/s (${x.w.toFixed(0)} ms) | readFile ${f(rate(x.bytes, x.r))} MB/s (${x.r.toFixed(0)} ms) | chunked writer ${f(rate(x.bytes, x.c))} MB/s | asset put ${f(rate(x.bytes, x.put))} MB/s, get ${f(rate(x.bytes, x.get))} MB/s`);
    console.log(`[bench][file-bytes-desktop] ${x.size} MB: ${RUNS} readFile calls and ${RUNS} asset gets; their requests to the page's scheme: ${x.requests.ok} answered, ${x.requests.aborted} stopped to ask again as a blob, ${x.requests.failed} failed (the channel asked instead)`);
    console.log(`[bench][file-bytes-desktop] ${x.size} MB: dd write (conv=fsync) ${f(x.dd.write)} MB/s, read ${f(x.dd.read)} MB/s → writeFile is ${(rate(x.bytes, x.w) / x.dd.write).toFixed(3)} of dd's write, readFile ${(rate(x.bytes, x.r) / x.dd.read).toFixed(3)} of dd's read`);
  }
  const big = rows.find((x) => x.size === 50);
  if (big) {
    const wr = rate(big.bytes, big.w);
    const rr = rate(big.bytes, big.r);
    console.log(`[bench][file-bytes-desktop] goals (50 MB): write ≥ 150 MB/s and ≥ 1/4 of dd: ${wr >= 150 && wr >= big.dd.write / 4 ? 'met' : 'MISSED'}; read ≥ 300 MB/s and ≥ 1/8 of dd: ${rr >= 300 && rr >= big.dd.read / 8 ? 'met' : 'MISSED'}`);
  }
  if (cpuLine) console.log('[bench][file-bytes-desktop] ' + cpuLine);
  if (faultLine) console.log('[bench][file-bytes-desktop] ' + faultLine);
  if (touchLine) console.log('[bench][file-bytes-desktop] ' + touchLine);
}

main().catch((e) => { console.error(e); process.exit(1); });
