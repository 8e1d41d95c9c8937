#!/usr/bin/env node
// Window, tray, quit and bookmarks-menu figures of the desktop host on a
// real X desktop (Xvfb + openbox + trayer). X events are read as they happen
// (xev on the root window, xprop -spy on the active window) and stamped on
// arrival, so the figures include the window manager's round trips and the
// cost of starting the X tool that acts (xdotool, wmctrl).
// The in-process cost of placement and tray at start-up is timed by
// host/bench/window_setup_bench.cpp (built here in build/host-bench-shell).
//   node bench/windows.mjs [--bin build/host-release/shell/orvelle] [--rounds 5]
// Goals: restore + fit + tray after the first map ≤ 30 ms; close → unmapped
// ≤ 100 ms; tray click → focused ≤ 200 ms; "退出" → exit ≤ 500 ms when the
// page answers; bookmarks 2,000 items in 20 groups shown ≤ 150 ms; pick →
// event ≤ 50 ms.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp } from '../e2e/lib/desktop.mjs';
import { MAIN_TITLE, startDesk } from '../e2e/lib/xdesk.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt; };
process.env.QLM_APP_BIN = path.resolve(opt('--bin', 'build/host-release/shell/orvelle'));
const ROUNDS = Number(opt('--rounds', 5));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const fmt = (xs) => `median ${median(xs).toFixed(median(xs) < 10 ? 2 : 0)} ms (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)}, n ${xs.length})`;

// A stream of X events, each stamped when it arrives.
function xevents(desk, cmd, cmdArgs) {
  // Unbuffered: each event leaves the tool as it happens.
  const proc = spawn('stdbuf', ['-o0', cmd, ...cmdArgs], { env: desk.env, stdio: ['ignore', 'pipe', 'ignore'] });
  const events = [];
  let buf = '';
  // An event is its first line and the indented lines after it; it is
  // stamped when its first line arrives and grows as the rest comes.
  proc.stdout.on('data', (d) => {
    const t = performance.now();
    buf += d;
    const lines = buf.split('\n');
    buf = lines.pop();
    for (const l of lines) {
      if (!l.trim()) continue;
      if (/^\s/.test(l) && events.length) events[events.length - 1].text += '\n' + l;
      else events.push({ t, text: l });
    }
  });
  return {
    events,
    async waitFor(pred, from, what, timeoutMs = 20000) {
      const until = performance.now() + timeoutMs;
      while (performance.now() < until) {
        const e = events.find((x) => x.t >= from && pred(x.text));
        if (e) return e.t;
        await sleep(2);
      }
      throw new Error('no X event: ' + what + '\n' + events.filter((x) => x.t >= from).map((x) => x.text.replace(/\n/g, ' ')).join('\n').slice(-3000));
    },
    stop() { proc.kill('SIGKILL'); },
  };
}

const desk = await startDesk({ size: '1920x1080', wm: true, tray: true });
const out = {};
try {
  const root = xevents(desk, 'xev', ['-root', '-event', 'substructure']);
  const active = xevents(desk, 'xprop', ['-root', '-spy', '_NET_ACTIVE_WINDOW']);
  await sleep(300);

  // 0. What placement and tray cost the event loop, measured inside.
  const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
  const build = path.join(ROOT, 'build', 'host-bench-shell');
  execFileSync('cmake', ['-S', path.join(ROOT, 'host'), '-B', build, '-DCMAKE_BUILD_TYPE=Release', '-DORVELLE_TESTS=OFF',
    '-DORVELLE_BENCH=ON'], { stdio: 'ignore' });
  execFileSync('cmake', ['--build', build, '-j4', '--target', 'window_setup_bench'], { stdio: 'ignore' });
  const cfg0 = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-setup-'));
  fs.writeFileSync(path.join(cfg0, 'window-geom.json'), '{"x":100,"y":80,"w":3000,"h":2000}');
  const lines = execFileSync(path.join(build, 'bench', 'window_setup_bench'), [cfg0, String(Math.max(5, ROUNDS))],
    { env: desk.env }).toString().trim().split('\n');
  fs.rmSync(cfg0, { recursive: true, force: true });
  out.setupCost = lines.map((l) => Number(l.match(/together ([\d.]+) ms/)[1]));
  out.setupLines = lines;

  // 1. Cold start with a remembered geometry to restore and fit.
  out.placed = []; out.tray = [];
  for (let i = 0; i < ROUNDS; i++) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-win-'));
    const cfg = path.join(home, '.config', 'com.tessvika.orvelle');
    fs.mkdirSync(cfg, { recursive: true });
    fs.writeFileSync(path.join(cfg, 'window-geom.json'), '{"x":100,"y":80,"w":3000,"h":2000}');
    const from = performance.now();
    const app = await startApp({ name: 'bench-windows', display: desk.display, home });
    const tMap = await root.waitFor((s) => /^MapNotify/.test(s) && /override NO/.test(s), from, 'first map');
    const tPlaced = await root.waitFor((s) => /^ConfigureNotify/.test(s) && /\(40,40\), width 1880, height 1040/.test(s), from, 'placed');
    const tTray = await root.waitFor((s) => /^ReparentNotify/.test(s), tMap, 'tray icon embedded');
    out.placed.push(tPlaced - tMap);
    out.tray.push(tTray - tMap);
    await app.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }

  // 2–4. One running app: close → unmapped, tray click → focused, and at
  // the end "退出" → exit with the page answering.
  out.close = []; out.focus = [];
  out.quit = [];
  for (let i = 0; i < Math.max(1, Math.ceil(ROUNDS / 2)); i++) {
    const app = await startApp({ name: 'bench-windows', display: desk.display });
    await app.storeReady({ timeoutMs: 90000 });
    const id = Number(await desk.mainWindowId(app.proc.pid));
    const hex = '0x' + id.toString(16);
    for (let k = 0; k < ROUNDS; k++) {
      await sleep(300);
      let from = performance.now();
      await desk.run('wmctrl', ['-c', MAIN_TITLE]);
      const tUnmap = await root.waitFor((s) => /^UnmapNotify/.test(s) && s.includes('window ' + hex), from, 'unmapped');
      out.close.push(tUnmap - from);
      await sleep(300);
      const at = await desk.trayIcon();
      from = performance.now();
      await desk.run('xdotool', ['mousemove', String(at.x), String(at.y), 'click', '1']);
      const tFocus = await active.waitFor((s) => s.toLowerCase().includes(hex), from, 'focused');
      out.focus.push(tFocus - from);
    }
    await desk.clickTray(3);
    await desk.waitFor(async () => (await desk.openMenus()).length === 1, 'the tray menu');
    await desk.key('Up');
    const from = performance.now();
    await desk.run('xdotool', ['key', 'Return']);
    await app.exited;
    out.quit.push(performance.now() - from);
    await app.stop();
  }

  // 5. Bookmarks: 2,000 items in 20 groups, shown; a pick to its event.
  out.menuShown = []; out.menuAnswered = []; out.pickFromKey = []; out.tool = [];
  const app = await startApp({ name: 'bench-windows', display: desk.display });
  await desk.mainWindowId(app.proc.pid);
  await app.eval(`window.__picks = []; window.__ORVELLE__.event.listen('qlm-bookmark-open', (e) => window.__picks.push(Date.now())).then(() => true)`);
  await desk.run('xdotool', ['mousemove', '600', '300']);
  const groups = Array.from({ length: 20 }, (_, g) => ({ id: 'g' + g, name: '分组 ' + g,
    items: Array.from({ length: 100 }, (_, k) => ({ title: `书签 ${g}-${k} & more`, url: `https://example.com/${g}/${k}?q=中文` })) }));
  for (let i = 0; i < ROUNDS; i++) {
    await sleep(300);
    const from = performance.now();
    const r = await app.invoke('browser_bookmarks_menu', { mode: '', groups, currentUrl: 'https://now.example/' });
    const tAnswer = performance.now();
    if (!r.ok) throw new Error(r.error);
    const tShown = await root.waitFor((s) => /^MapNotify/.test(s) && /override YES/.test(s), from, 'menu mapped');
    out.menuShown.push(tShown - from);
    out.menuAnswered.push(tAnswer - from);
    await desk.key('Escape');
    await desk.waitFor(async () => (await desk.openMenus()).length === 0, 'menu closed');
  }
  for (let i = 0; i < ROUNDS; i++) {
    await sleep(300);
    await app.eval('window.__picks.length = 0; true');
    const r = await app.invoke('browser_bookmarks_menu', { mode: 'g3', groups, currentUrl: 'https://now.example/' });
    if (!r.ok) throw new Error(r.error);
    await desk.waitFor(async () => (await desk.openMenus()).length === 1, 'menu shown');
    await desk.key('Down', 'Down');
    const from = performance.now();
    await desk.run('xdotool', ['key', 'Return']);
    const at = await app.waitFor('window.__picks.length > 0 && window.__picks[0]');
    // From the key tool's start: the whole road, the tool's own start included.
    out.pickFromKey.push(at - (performance.timeOrigin + from));
    // What starting the key tool alone costs on this machine now.
    const t0 = performance.now();
    await desk.run('xdotool', ['getmouselocation']);
    out.tool.push(performance.now() - t0);
  }
  await app.stop();
  root.stop(); active.stop();
} finally {
  await desk.stop();
}

const load = fs.readFileSync('/proc/loadavg', 'utf8').trim();
console.log(`machine load (1/5/15 min): ${load}; ${os.cpus().length} CPUs`);
console.log(`restore + fit + tray, work on the event loop:             ${fmt(out.setupCost)} (${out.setupLines[out.setupLines.length - 1]})`);
console.log(`restore + fit, first map → placed (1880×1040 at 40,40): ${fmt(out.placed)}`);
console.log(`tray icon, first map → embedded in the tray host:        ${fmt(out.tray)}`);
console.log(`close (wmctrl -c) → unmapped:                            ${fmt(out.close)}`);
console.log(`tray left click (xdotool) → focused:                     ${fmt(out.focus)}`);
console.log(`"退出" (Return in the tray menu) → process exit:          ${fmt(out.quit)}`);
console.log(`bookmarks, 2,000 items in 20 groups, call → menu mapped:  ${fmt(out.menuShown)}; command answered ${fmt(out.menuAnswered)}`);
console.log(`bookmarks, Return (xdotool) → qlm-bookmark-open in page:  ${fmt(out.pickFromKey)}; starting xdotool alone ${fmt(out.tool)}`);
