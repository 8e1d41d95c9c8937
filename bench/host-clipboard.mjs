#!/usr/bin/env node
// The host's clipboard, notification and memory commands on the real host
// under Xvfb, timed from the page (call to answer, bridge included):
//   - a 3840×2160 PNG put by xclip, read with QLMNativeClipboard.readImage()
//     (goal ≤ 0.8 s), split into the host call (X transfer, Qt decode, PNG,
//     Base64, bridge) and the page's Base64 → File; the host's PNG and Base64
//     shares come from host/bench/clipboard_bench.cpp (built here);
//   - writeImage of that PNG (goal ≤ 0.8 s), and xclip reading it back as
//     image/png (the other program's transfer);
//   - clipboard text round trip (write then read, goal ≤ 5 ms);
//   - notify_desktop with dunst on a private bus (goal p50 ≤ 20 ms), back to
//     back and 300 ms apart;
//   - app_memory_mb (goal ≤ 1 ms) and app_memory_tree_mb (goal p99 ≤ 10 ms).
// Usage: node bench/host-clipboard.mjs [--rounds=5]
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startXvfb } from '../e2e/lib/desktop.mjs';
import { clipboardOf, rgbaPng, startBus } from '../e2e/lib/desktop-services.mjs';

const ROUNDS = Number((process.argv.find((a) => a.startsWith('--rounds=')) || '--rounds=5').split('=')[1]) || 5;
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)]; };
const r1 = (x) => Math.round(x * 10) / 10;

function screenshotLike(w, h) {
  const px = Buffer.alloc(w * h * 4);
  let seed = 7;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      if (x > 1900 && y > 500 && y < 1600) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        px[i] = (x >> 3) + ((seed >>> 24) & 31); px[i + 1] = (y >> 3) + ((seed >>> 16) & 31); px[i + 2] = (x + y) >> 4;
      } else if (y < 80) { px[i] = 30; px[i + 1] = 34; px[i + 2] = 40; } else { px[i] = 200 + (x % 40); px[i + 1] = 210 + (y % 30); px[i + 2] = 230; }
      px[i + 3] = 255;
    }
  }
  return rgbaPng(w, h, px);
}

async function main() {
  const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
  const build = path.join(root, 'build', 'host-bench');
  execFileSync('cmake', ['-S', path.join(root, 'host'), '-B', build, '-DCMAKE_BUILD_TYPE=Release', '-DORVELLE_SHELL=OFF',
    '-DORVELLE_TESTS=OFF', '-DORVELLE_BENCH=ON'], { stdio: 'ignore' });
  execFileSync('cmake', ['--build', build, '-j4', '--target', 'clipboard_bench'], { stdio: 'ignore' });
  const coreBench = path.join(build, 'bench', 'clipboard_bench');
  let core = null;
  if (fs.existsSync(coreBench)) {
    const r = spawnSync(coreBench, [String(ROUNDS)], { encoding: 'utf8' });
    try { core = JSON.parse(r.stdout.trim()); } catch { core = { error: r.stderr || r.stdout }; }
  }
  const xvfb = await startXvfb();
  const bus = await startBus({ display: xvfb.display });
  const clip = clipboardOf(xvfb.display);
  const app = await startApp({ display: xvfb.display, name: 'bench-host-clipboard', env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  const out = { uptime: os.loadavg().map(r1), cores: os.cpus().length, rounds: ROUNDS, core };
  try {
    await app.storeReady({ timeoutMs: 120000 });
    const png = screenshotLike(3840, 2160);
    out.pngBytes = png.length;
    const read = [];
    for (let i = 0; i < ROUNDS; i++) {
      await clip.putImage(png);
      read.push(await app.eval(`(async () => {
        const t0 = performance.now();
        const ans = await window.__ORVELLE__.core.invoke('clipboard_read_image', {});
        const t1 = performance.now();
        const file = QLMNativeClipboard.fileFromAnswer(ans);
        const t2 = performance.now();
        // the whole page call as the paste makes it
        const t3 = performance.now();
        const f2 = await QLMNativeClipboard.readImage();
        const t4 = performance.now();
        return { host: t1 - t0, toFile: t2 - t1, total: t4 - t3, size: file.size + f2.size * 0 };
      })()`, { timeoutMs: 120000 }));
    }
    out.read = { totalP50Ms: r1(pct(read.map((r) => r.total), 50)), hostCallP50Ms: r1(pct(read.map((r) => r.host), 50)), pageToFileP50Ms: r1(pct(read.map((r) => r.toFile), 50)), fileBytes: read[0].size };
    // write: the page hands the PNG file to the host
    await app.eval(`window.__benchPng = null; true`);
    await app.eval(`(async () => { const b64 = ${JSON.stringify(png.toString('base64'))}; window.__benchPng = new File([QLMNativeClipboard.bytesOfBase64(b64)], 'x.png', { type: 'image/png' }); return true; })()`, { timeoutMs: 120000 });
    const write = [];
    const pull = [];
    for (let i = 0; i < ROUNDS; i++) {
      write.push(await app.eval(`(async () => {
        const t0 = performance.now();
        const b64 = await QLMNativeClipboard.base64OfBlob(window.__benchPng);
        const t1 = performance.now();
        await window.__ORVELLE__.core.invoke('clipboard_write_image', { pngBase64: b64 });
        const t2 = performance.now();
        return { toBase64: t1 - t0, host: t2 - t1, total: t2 - t0 };
      })()`, { timeoutMs: 120000 }));
      const t0 = Date.now();
      const back = clip.read('image/png');
      pull.push(Date.now() - t0);
      if (back.length < 1000) throw new Error('xclip read nothing back');
    }
    out.write = { totalP50Ms: r1(pct(write.map((r) => r.total), 50)), pageToBase64P50Ms: r1(pct(write.map((r) => r.toBase64), 50)), hostCallP50Ms: r1(pct(write.map((r) => r.host), 50)), otherProgramReadsPngP50Ms: pct(pull, 50) };
    out.text = await app.eval(`(async () => {
      const times = [];
      for (let i = 0; i < 60; i++) {
        const t0 = performance.now();
        await window.__ORVELLE__.core.invoke('clipboard_write_text', { text: '你好，画布 ' + i });
        const back = await window.__ORVELLE__.core.invoke('clipboard_read_text', {});
        times.push(performance.now() - t0);
        if (back !== '你好，画布 ' + i) throw new Error('text lost');
      }
      times.sort((a, b) => a - b);
      return { roundTripP50Ms: Math.round(times[30] * 100) / 100, roundTripP95Ms: Math.round(times[56] * 100) / 100 };
    })()`);
    // Back to back, dunst is still drawing the growing stack of earlier
    // notifications when the next call arrives and answers late; run ends
    // are seconds apart, so the calls are also timed 300 ms apart.
    for (const [key, gap] of [['notify', 0], ['notifySpaced300ms', 300]]) {
      out[key] = await app.eval(`(async () => {
        const times = [];
        for (let i = 0; i < 40; i++) {
          if (${gap}) await new Promise((r) => setTimeout(r, ${gap}));
          const t0 = performance.now();
          await window.__ORVELLE__.core.invoke('notify_desktop', { title: '出图完成', body: '共生成 ' + i + ' 张图片' });
          times.push(performance.now() - t0);
        }
        times.sort((a, b) => a - b);
        return { p50Ms: Math.round(times[20] * 100) / 100, p95Ms: Math.round(times[37] * 100) / 100 };
      })()`);
    }
    out.memory = await app.eval(`(async () => {
      const a = [], b = [];
      for (let i = 0; i < 200; i++) {
        let t0 = performance.now();
        await window.__ORVELLE__.core.invoke('app_memory_mb', {});
        a.push(performance.now() - t0);
        t0 = performance.now();
        await window.__ORVELLE__.core.invoke('app_memory_tree_mb', {});
        b.push(performance.now() - t0);
      }
      a.sort((x, y) => x - y); b.sort((x, y) => x - y);
      const p = (s, q) => Math.round(s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)] * 100) / 100;
      return { memP50Ms: p(a, 0.5), memP99Ms: p(a, 0.99), treeP50Ms: p(b, 0.5), treeP99Ms: p(b, 0.99) };
    })()`);
  } finally {
    await app.stop();
    await bus.stop();
    await xvfb.stop();
  }
  out.uptimeAfter = os.loadavg().map(r1);
  console.log(JSON.stringify(out, null, 1));
}

main().catch((e) => { console.error(e); process.exit(1); });
