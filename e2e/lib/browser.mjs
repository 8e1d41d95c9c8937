// Debian's Chromium driven by playwright-core (never a downloaded browser).
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const CHROMIUM = process.env.QLM_CHROMIUM || '/usr/bin/chromium';

// Flags that keep Chromium off the network it cannot reach here; the sandbox
// is switched off only when running as root (CI).
export function chromiumArgs(extra = []) {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-default-apps', ...extra];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return args;
}

// launchBrowser() → {browser, context, page, close()} with a fresh profile.
// A persistent context is used so that storage survives page reloads the way
// a real profile does; `userDataDir` may be passed to reuse one across launches.
export async function launchBrowser({ userDataDir, viewport = { width: 1280, height: 800 }, args = [] } = {}) {
  const dir = userDataDir || fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM, headless: true, args: chromiumArgs(args), viewport,
  });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e && e.message || e)));
  return {
    context, page, userDataDir: dir, errors,
    close: async ({ keepProfile = false } = {}) => {
      await context.close().catch(() => {});
      if (!userDataDir && !keepProfile) fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The browser's own process of a profile (the one without a --type switch),
// found by its profile folder, which is unique to each launch here.
export function browserPids(userDataDir) {
  const out = [];
  for (const p of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    let cmd = '';
    try { cmd = fs.readFileSync('/proc/' + p + '/cmdline', 'utf8'); } catch { continue; }
    const args = cmd.split('\0');
    if (args.includes('--user-data-dir=' + userDataDir) && !args.some((a) => a.startsWith('--type='))) out.push(Number(p));
  }
  return out;
}

// SIGKILL of the browser, as a crash or a killed session would end it; the
// profile stays for the next launch.
export async function killBrowser(b) {
  const pids = browserPids(b.userDataDir);
  if (!pids.length) throw new Error('no browser process for ' + b.userDataDir);
  for (const pid of pids) process.kill(pid, 'SIGKILL');
  const until = Date.now() + 60000;
  while (browserPids(b.userDataDir).length && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
  await b.context.close().catch(() => {});
}

// launchAppOn(url, userDataDir, {board}) → the browser of launchBrowser on that
// profile with the page at `url`, once its start has ended with the boards
// read (and, with `board`, a board open on the canvas).
export async function launchAppOn(url, userDataDir, { board = false } = {}) {
  const b = await launchBrowser({ userDataDir });
  await b.page.goto(url);
  // a function, not a source text: the page's policy allows no eval
  await b.page.waitForFunction((needBoard) => {
    if (document.documentElement.getAttribute('data-qlm-boot') !== 'done') return false;
    const app = globalThis.QLMMainScreen && globalThis.QLMMainScreen.current();
    return !!(app && app.refs.loaded && app.refs.boardsReadOk && (!needBoard || app.refs.historyWsId));
  }, board, { timeout: 60000, polling: 50 });
  return b;
}
