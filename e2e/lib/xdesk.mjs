// A virtual desktop for window tests: Xvfb of a chosen size, optionally with
// a window manager (openbox: frames, maximise, focus) and a tray host
// (trayer), plus the X tools that look at and act on real windows.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnBound, startXvfb, tailOf } from './desktop.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const MAIN_TITLE = '星野绘台';

const live = new Set();
process.once('exit', () => { for (const p of live) { try { p.kill('SIGKILL'); } catch { /* gone */ } } });
function track(proc) {
  live.add(proc);
  proc.once('exit', () => live.delete(proc));
  return proc;
}
const running = (proc) => !!proc && proc.exitCode === null && proc.signalCode === null;
async function end(proc) {
  if (!running(proc)) return;
  const gone = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGTERM');
  await Promise.race([gone, sleep(3000)]);
  if (running(proc)) {
    proc.kill('SIGKILL');
    await gone;
  }
}

// startDesk({ size: '1920x1080', wm: true, tray: true }) → desk handle. A
// start that fails on the way ends everything it had started.
export async function startDesk({ size = '1920x1080', wm = true, tray = true } = {}) {
  const xvfb = await startXvfb({ size });
  const { display } = xvfb;
  const env = { ...process.env, DISPLAY: display };
  delete env.WAYLAND_DISPLAY;
  const run = (cmd, args, { allowFail = false } = {}) => new Promise((resolve, reject) => {
    execFile(cmd, args, { env, timeout: 60000 }, (err, stdout, stderr) => {
      if (err && !allowFail) reject(new Error(`${cmd} ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolve(String(stdout));
    });
  });
  const desk = { display, env, run, wm: null, trayer: null };

  async function waitFor(fn, what, timeoutMs = 60000, intervalMs = 30) {
    const until = Date.now() + timeoutMs;
    let last;
    while (Date.now() < until) {
      try { last = await fn(); if (last) return last; } catch (e) { last = e; }
      await sleep(intervalMs);
    }
    throw new Error(`timed out waiting for ${what} (last: ${last && last.message || JSON.stringify(last)})`);
  }
  desk.waitFor = waitFor;

  // A helper program on the desk, ready once `ready` answers true; one that
  // exits before that fails the start at once, with what it wrote.
  async function startHelper(name, cmd, args, extraEnv, ready) {
    const proc = track(spawnBound(cmd, args, { env: { ...env, ...extraEnv }, stdio: ['ignore', 'ignore', 'pipe'] }));
    const errors = tailOf(proc.stderr);
    const exited = new Promise((r) => proc.once('exit', (code, signal) => r(`${name} exited (${code ?? signal})`)));
    const until = Date.now() + 60000;
    let problem = `timed out waiting for ${name}`;
    while (Date.now() < until) {
      if (!running(proc)) { problem = await exited; break; }
      if (await ready().catch(() => false)) return proc;
      await sleep(100);
    }
    throw new Error(problem + (errors() ? '\n' + errors() : ''));
  }

  let wmHome = null;
  desk.stop = async () => {
    await end(desk.trayer);
    await end(desk.wm);
    await xvfb.stop();
    if (wmHome) fs.rmSync(wmHome, { recursive: true, force: true });
  };
  try {
    if (wm) {
      // A home of its own: openbox keeps its log and state under it.
      wmHome = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-ob-'));
      desk.wm = await startHelper('openbox', 'openbox', ['--sm-disable'], { HOME: wmHome },
        async () => /Name: Openbox/.test(await run('wmctrl', ['-m'], { allowFail: true })));
    }
    if (tray) {
      desk.trayer = await startHelper('the tray host', 'trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '120',
        '--height', '24', '--SetDockType', 'true', '--SetPartialStrut', 'false'], {},
      async () => /"panel"/.test(await run('xwininfo', ['-root', '-tree'], { allowFail: true })));
    }
  } catch (e) {
    await desk.stop();
    throw e;
  }

  // The main window (a client window with the main title), of one process
  // when its id is given.
  desk.mainWindowId = (pid) => waitFor(async () => {
    const args = pid ? ['search', '--pid', String(pid), '--name', `^${MAIN_TITLE}$`] : ['search', '--name', `^${MAIN_TITLE}$`];
    const out = await run('xdotool', args, { allowFail: true });
    return out.trim().split('\n').filter(Boolean)[0];
  }, 'the main window');

  // Inner geometry of a client window and its frame (inner plus the frame
  // extents the window manager announces), from X itself.
  desk.geometry = async (id) => {
    const info = await run('xwininfo', ['-id', id]);
    const num = (key) => Number(info.match(new RegExp(`${key}:\\s+(-?\\d+)`))[1]);
    const inner = { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), w: num('Width'), h: num('Height') };
    const ext = await run('xprop', ['-id', id, '_NET_FRAME_EXTENTS'], { allowFail: true });
    const m = ext.match(/=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)/);
    const [l, r, t, b] = m ? m.slice(1).map(Number) : [0, 0, 0, 0];
    return {
      inner,
      frame: { x: inner.x - l, y: inner.y - t, w: inner.w + l + r, h: inner.h + t + b },
      viewable: /Map State: IsViewable/.test(info),
    };
  };

  // The application's icon inside the tray host: its centre on the screen.
  desk.trayIcon = () => waitFor(async () => {
    const tree = await run('xwininfo', ['-root', '-tree']);
    const lines = tree.split('\n');
    const panel = lines.findIndex((l) => /"panel": \("panel" "trayer"\)/.test(l));
    if (panel < 0) return null;
    for (const l of lines.slice(panel + 1)) {
      const m = l.match(/\("orvelle" "orvelle"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
      if (m) return { x: Number(m[3]) + Math.floor(Number(m[1]) / 2), y: Number(m[4]) + Math.floor(Number(m[2]) / 2) };
    }
    return null;
  }, 'the tray icon');

  desk.clickTray = async (button = 1) => {
    const at = await desk.trayIcon();
    await run('xdotool', ['mousemove', String(at.x), String(at.y), 'click', String(button)]);
  };

  // Pop-up menus of the application that are on screen: override-redirect
  // windows of its class right below the root (the tray icon, embedded in
  // the tray host, is not one).
  desk.openMenus = async () => {
    const out = await run('xdotool', ['search', '--onlyvisible', '--class', 'orvelle'], { allowFail: true });
    const menus = [];
    for (const id of out.trim().split('\n').filter(Boolean)) {
      const info = await run('xwininfo', ['-id', id], { allowFail: true });
      const family = await run('xwininfo', ['-id', id, '-children'], { allowFail: true });
      if (/Override Redirect State: yes/.test(info) && /Map State: IsViewable/.test(info)
        && /Parent window id: \S+ \(the root window\)/.test(family)) menus.push(id);
    }
    return menus;
  };

  desk.key = (...keys) => run('xdotool', ['key', '--delay', '60', ...keys]);

  // Ends the tray host (a desktop without a tray from now on).
  desk.stopTray = async () => {
    await end(desk.trayer);
    desk.trayer = null;
    await waitFor(async () => !/"panel"/.test(await run('xwininfo', ['-root', '-tree'], { allowFail: true })), 'the tray host gone');
  };

  return desk;
}
