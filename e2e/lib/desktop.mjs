// Starts the real desktop host under Xvfb with a fresh configuration and data
// folder, and drives its page over the Chrome DevTools Protocol (Qt's remote
// debugging port on 127.0.0.1).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import CDP from 'chrome-remote-interface';
import { ROOT } from './serve.mjs';

// The binary under test; read at each start so scripts can choose it late.
// The release build: without a GPU every animation frame is painted and
// copied in software, which the sanitizers' allocator slows several-fold;
// the host's own code runs under the sanitizers in its unit tests.
export const appBin = () => process.env.QLM_APP_BIN || path.join(ROOT, 'build', 'host-release', 'shell', 'orvelle');
// The test program (remote addresses on the loopback fakes), built beside
// the shipped one with ORVELLE_TEST_ENDPOINTS.
export const testAppBin = () => process.env.QLM_APP_TEST_BIN || path.join(path.dirname(appBin()), 'orvelle-test');
const ARTIFACTS = path.join(ROOT, 'e2e', '.artifacts');

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every process started here is ended with the test process, so a failed
// test never leaves an app or a display running.
const live = new Set();
function track(proc) {
  live.add(proc);
  proc.once('exit', () => live.delete(proc));
  return proc;
}
process.once('exit', () => { for (const p of live) { try { p.kill('SIGKILL'); } catch { /* gone */ } } });

// Helper programs of a test (X server, window manager, tray host) end with
// the test process however it ends, a kill included: the kernel sends them
// SIGKILL when it goes (`setpriv --pdeathsig`, util-linux). An 'exit' handler
// alone misses a test worker that is ended by a signal.
export function spawnBound(cmd, args, options) {
  return spawn('setpriv', ['--pdeathsig', 'KILL', '--', cmd, ...args], options);
}

// The last lines a helper program wrote, for the message of a failed start.
export function tailOf(stream, keep = 4000) {
  let text = '';
  stream.setEncoding('utf8');
  stream.on('data', (d) => { text = (text + d).slice(-keep); });
  return () => text.trim();
}

// One virtual display; `-displayfd` tells which number it took, once the
// server accepts connections. `-noreset`: by default an X server resets
// itself whenever its last client disconnects, and a client connecting at
// that moment is dropped ("could not connect to display"), which happens
// when a program starts right after the previous one ended, or while a
// readiness poll connects and disconnects. A failed start ends the server.
export async function startXvfb({ size = '1920x1080' } = {}) {
  const proc = track(spawnBound('Xvfb', ['-displayfd', '1', '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'pipe', 'pipe'] }));
  const errors = tailOf(proc.stderr);
  const gone = new Promise((r) => { if (proc.exitCode !== null || proc.signalCode !== null) r(); else proc.once('exit', r); });
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await Promise.race([gone, sleep(5000)]);
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    }
    await gone;
  };
  try {
    const display = await new Promise((resolve, reject) => {
      let out = '';
      const t = setTimeout(() => reject(new Error('Xvfb did not start within 60 s')), 60000);
      proc.stdout.on('data', (d) => { out += d; const m = out.match(/^(\d+)\s*$/m); if (m) { clearTimeout(t); resolve(':' + m[1]); } });
      proc.once('exit', (code, signal) => { clearTimeout(t); reject(new Error(`Xvfb exited (${code ?? signal})`)); });
    });
    return { display, proc, stop };
  } catch (e) {
    await stop();
    throw new Error(e.message + (errors() ? '\n' + errors() : ''));
  }
}

// Environment of one app start: its own home (configuration, documents and
// data folders live below it), display and debugging port.
export function appEnv({ home, display, port }) {
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'), XDG_RUNTIME_DIR: path.join(home, '.runtime'), DISPLAY: display,
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=0:new_delete_type_mismatch=0:alloc_dealloc_mismatch=0',
    LANG: 'C.UTF-8', QT_QPA_PLATFORM: 'xcb' };
  delete env.WAYLAND_DISPLAY;
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  // The engine's sandbox cannot run as root (CI); a normal user keeps it.
  if (typeof process.getuid === 'function' && process.getuid() === 0) {
    env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    env.QTWEBENGINE_CHROMIUM_FLAGS = [env.QTWEBENGINE_CHROMIUM_FLAGS, '--no-sandbox'].filter(Boolean).join(' ');
  }
  env.QTWEBENGINE_CHROMIUM_FLAGS = [env.QTWEBENGINE_CHROMIUM_FLAGS, '--disable-gpu', '--disable-background-networking',
    '--disable-component-update'].filter(Boolean).join(' ');
  return env;
}

async function waitForTarget(port, proc, timeoutMs) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (proc.exitCode !== null) throw new Error('app exited with ' + proc.exitCode);
    try {
      const targets = await CDP.List({ host: '127.0.0.1', port });
      const page = targets.find((t) => t.type === 'page' && String(t.url).startsWith('orvelle://app/'));
      if (page) return page;
    } catch { /* not up yet */ }
    await sleep(50);
  }
  throw new Error('no page target on the debugging port');
}

// The target carries the page's address from the start of its navigation;
// until the document commits, an evaluation runs in the empty document
// before it, which has no page API (a busy machine stretches that gap).
export async function waitForDocument(client, proc, timeoutMs) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (proc.exitCode !== null) throw new Error('app exited with ' + proc.exitCode);
    try {
      const r = await client.Runtime.evaluate({ expression: 'location.href', returnByValue: true });
      if (String(r.result && r.result.value).startsWith('orvelle://app/')) return;
    } catch { /* the context is being replaced */ }
    await sleep(25);
  }
  throw new Error('the page document never came');
}

// startApp() → app handle. Options: home (reuse a home folder across starts),
// name (artifact folder), display (share an Xvfb), env (added to the app's
// environment, e.g. a PATH that puts a recording program first), bin (the
// program to start: default appBin(), e.g. testAppBin()).
export async function startApp({ home, name = 'app', display, timeoutMs = 60000, env: extraEnv = {}, bin } = {}) {
  const ownHome = !home;
  home = home || fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-'));
  const xvfb = display ? null : await startXvfb();
  const disp = display || xvfb.display;
  const port = await freePort();
  const logDir = path.join(ARTIFACTS, name);
  fs.mkdirSync(logDir, { recursive: true });
  const logFile = path.join(logDir, `app-${Date.now()}.log`);
  const log = fs.openSync(logFile, 'a');
  const t0 = Date.now();
  const proc = track(spawn(bin || appBin(), [], { env: { ...appEnv({ home, display: disp, port }), ...extraEnv }, stdio: ['ignore', log, log] }));
  const exited = new Promise((r) => proc.once('exit', (code, signal) => r({ code, signal })));
  let client = null;
  try {
    const target = await waitForTarget(port, proc, timeoutMs);
    client = await CDP({ host: '127.0.0.1', port, target });
    await client.Runtime.enable();
    await waitForDocument(client, proc, timeoutMs);
  } catch (e) {
    proc.kill('SIGKILL');
    xvfb && await xvfb.stop();
    throw new Error(e.message + '\n' + fs.readFileSync(logFile, 'utf8').slice(-4000));
  }

  const app = {
    bin: bin || appBin(),
    proc, home, port, display: disp, logFile, client, startedAt: t0, exited,
    configDir: path.join(home, '.config', 'com.tessvika.orvelle'),
    documentsDir: path.join(home, 'Documents'),
    // Evaluates an expression in the page; promises are awaited. Throws the
    // page's exception text.
    async eval(expression, { timeoutMs: t = 60000 } = {}) {
      const r = await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true, timeout: t });
      if (r.exceptionDetails) {
        const d = r.exceptionDetails;
        const text = d.exception && (d.exception.value !== undefined ? d.exception.value : d.exception.description);
        const err = new Error(String(text ?? d.text));
        err.pageValue = d.exception && d.exception.value;
        throw err;
      }
      return r.result.value;
    },
    // Calls a host command from the page; answers {ok, value} or {ok:false, error}.
    invoke(command, args = {}) {
      return app.eval(`window.__ORVELLE__.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
        .then(v => ({ok: true, value: v}), e => ({ok: false, error: e}))`);
    },
    async waitFor(expression, { timeoutMs: t = 60000, intervalMs = 25 } = {}) {
      const until = Date.now() + t;
      let last;
      while (Date.now() < until) {
        try { last = await app.eval(expression); if (last) return last; } catch (e) { last = e; }
        await sleep(intervalMs);
      }
      throw new Error(`timed out waiting for ${expression} (last: ${last && last.message || last})`);
    },
    async reload() {
      await client.Page.enable();
      const loaded = new Promise((r) => client.Page.loadEventFired(r));
      await client.Page.reload({ ignoreCache: true });
      await loaded;
    },
    async screenshot(file) {
      await client.Page.enable();
      const { data } = await client.Page.captureScreenshot({ format: 'png' });
      fs.writeFileSync(file, Buffer.from(data, 'base64'));
      return file;
    },
    log() { return fs.readFileSync(logFile, 'utf8'); },
    // Waits for the desktop file store; at a first start answers its dialog
    // with the default folder. Answers the data directory.
    async storeReady({ timeoutMs: t = 60000 } = {}) {
      try {
        await app.waitFor(`!!window.QLMStorageFile && (QLMStorageFile.isReady() || !!document.querySelector('.qlm-first-start'))`, { timeoutMs: t });
        await app.eval(`(() => { const b = document.querySelectorAll('.qlm-first-start button')[1]; if (b) b.click(); return true; })()`);
        await app.waitFor('QLMStorageFile.isReady()', { timeoutMs: t });
      } catch (e) {
        const state = await app.eval(`JSON.stringify({ store: !!window.QLMStorageFile, dir: window.QLMStorageFile && QLMStorageFile.dir(),
          progress: window.QLMBootProgress && QLMBootProgress.snapshot(), boot: document.documentElement.getAttribute('data-qlm-boot'),
          dataDir: localStorage.getItem('qlm.dataDir') })`).catch((x) => 'no answer: ' + x.message);
        throw new Error(e.message + '\npage: ' + state + '\nhost log: ' + app.log().slice(-1500));
      }
      return app.eval('QLMStorageFile.dir()');
    },
    // A press of the mouse on the element a page expression finds, once it
    // is laid out.
    async press(find, { timeoutMs: t = 60000 } = {}) {
      const p = await app.waitFor(`(() => { const el = ${find}; if (!el) return null; const r = el.getBoundingClientRect();
        return r.width > 0 && { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`, { timeoutMs: t });
      for (const type of ['mousePressed', 'mouseReleased']) await client.Input.dispatchMouseEvent({ type, x: p.x, y: p.y, button: 'left', clickCount: 1 });
    },
    // The store as above, then the end of the page's start ("done", or
    // "failed" at the first module that is not there yet). Answers the state.
    async bootEnded({ timeoutMs: t = 60000 } = {}) {
      await app.storeReady({ timeoutMs: t });
      return app.waitFor(`['done', 'failed'].includes(document.documentElement.getAttribute('data-qlm-boot'))
        && document.documentElement.getAttribute('data-qlm-boot')`, { timeoutMs: t });
    },
    // Ends the app: `how` is 'close' (window close, the page flushes first),
    // 'term' or 'kill'. A program that does not end on SIGTERM is killed
    // after a time-out only a hang reaches, and the stop fails saying so.
    async stop({ how = 'kill', keepHome = !ownHome } = {}) {
      try { await client.close(); } catch { /* gone */ }
      if (proc.exitCode === null && proc.signalCode === null) {
        if (how === 'close') {
          // The window manager's close button: the host asks the page to flush.
          await app.eval('void 0').catch(() => {});
        }
        proc.kill(how === 'term' ? 'SIGTERM' : 'SIGKILL');
      }
      let timer;
      const hung = new Promise((r) => { timer = setTimeout(() => r(null), 90000); });
      let r = await Promise.race([exited, hung]);
      clearTimeout(timer);
      const hang = r === null;
      if (hang) { proc.kill('SIGKILL'); r = await exited; }
      fs.closeSync(log);
      if (xvfb) await xvfb.stop();
      if (!keepHome) fs.rmSync(home, { recursive: true, force: true });
      if (hang) throw new Error('the program did not exit on SIG' + (how === 'term' ? 'TERM' : 'KILL'));
      return r;
    },
  };
  return app;
}

// Starts the app on a home whose Documents/Orvelle is laid out already: at
// the first-start dialog `beforeChoice` (page code) runs, then the default
// folder is taken. Answers the app once its store is ready.
export async function startOnLaidOut(home, display, name, beforeChoice) {
  const app = await startApp({ home, display, name, timeoutMs: 90000 });
  await app.waitFor(`!!window.QLMStorageFile && (QLMStorageFile.isReady() || !!document.querySelector('.qlm-first-start'))`, { timeoutMs: 90000 });
  if (beforeChoice) await app.eval(beforeChoice);
  await app.storeReady({ timeoutMs: 90000 });
  return app;
}

// Starts the program once more with the same home and display (a second
// start); `ms` is for benchmarks.
export function startSecond(app) {
  const t0 = Date.now();
  const proc = track(spawn(app.bin || appBin(), [], { env: appEnv({ home: app.home, display: app.display, port: 0 }), stdio: ['ignore', 'pipe', 'pipe'] }));
  // A second start that does not end by itself has failed: it is ended
  // after a time-out that only a hang reaches, and shows as killed.
  const guard = setTimeout(() => proc.kill('SIGKILL'), 90000);
  proc.once('exit', () => clearTimeout(guard));
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  return new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal, ms: Date.now() - t0, output: out })));
}
