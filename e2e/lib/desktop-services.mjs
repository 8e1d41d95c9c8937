// The desktop's other programs for end-to-end tests of the host: the X
// clipboard as another program sees it (`xclip`), and a private session bus
// with a notification server (`dunst`) whose Notify calls `dbus-monitor`
// records. Every process started here ends with the test process.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const live = new Set();
function track(proc) {
  live.add(proc);
  proc.once('exit', () => live.delete(proc));
  return proc;
}
process.once('exit', () => { for (const p of live) { try { p.kill('SIGKILL'); } catch { /* gone */ } } });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    await sleep(40);
  }
  throw new Error('timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
}

// ------------------------------------------------------------------ clipboard

// `xclip -selection clipboard` on a display. Putting data starts an xclip
// that serves it until another program takes the clipboard.
export function clipboardOf(display) {
  const env = { ...process.env, DISPLAY: display };
  const run = (args, input) => {
    const r = spawnSync('xclip', ['-selection', 'clipboard', ...args], { env, input, timeout: 15000, maxBuffer: 256 << 20 });
    if (r.error) throw r.error;
    return r;
  };
  const put = async (args, bytes) => {
    // xclip forks a server for the selection and exits: wait until the
    // selection answers with what was put.
    const p = track(spawn('xclip', ['-selection', 'clipboard', ...args, '-i'], { env, stdio: ['pipe', 'ignore', 'ignore'] }));
    p.stdin.end(bytes);
    await new Promise((r) => p.once('exit', r));
  };
  return {
    async putText(text) {
      await put([], Buffer.from(text, 'utf8'));
      await until(() => run(['-o']).stdout.toString('utf8') === text, 10000, 'the clipboard text');
    },
    async putImage(bytes, type = 'image/png') {
      await put(['-t', type], bytes);
      await until(() => run(['-t', 'TARGETS', '-o']).stdout.toString().split('\n').includes(type), 10000, 'the clipboard image');
    },
    text() { return run(['-o']).stdout.toString('utf8'); },
    targets() { return run(['-t', 'TARGETS', '-o']).stdout.toString().split('\n').filter(Boolean); },
    read(type) { return run(['-t', type, '-o']).stdout; },
  };
}

// Width and height from a PNG's header.
export function pngSize(buf) {
  if (!buf || buf.length < 24 || buf.toString('latin1', 1, 4) !== 'PNG') return null;
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}

// ------------------------------------------------------------------ session bus

// A bus of its own (no service files, so nothing is started on demand).
function busConfig(dir) {
  const file = path.join(dir, 'bus.conf');
  fs.writeFileSync(file, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  return file;
}

// startBus({ display, notifier }) → { address, notifies(), restartNotifier(), stop() }.
// `notifier` true starts dunst on the display; notifies() answers every
// Notify call seen so far as {app, title, body}. restartNotifier({markup})
// ends dunst and starts another (a new owner of the name); markup false
// makes it one that does not list "body-markup".
export async function startBus({ display, notifier = true } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bus-'));
  const daemon = track(spawn('dbus-daemon', ['--config-file=' + busConfig(dir), '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'pipe'] }));
  let out = '';
  const address = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('dbus-daemon did not start')), 10000);
    daemon.stdout.on('data', (d) => { out += d; const line = out.split('\n')[0]; if (out.includes('\n')) { clearTimeout(t); resolve(line.trim()); } });
    daemon.once('exit', (c) => { clearTimeout(t); reject(new Error('dbus-daemon exited ' + c)); });
  });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, DISPLAY: display || process.env.DISPLAY || '' };
  const monitor = track(spawn('dbus-monitor', ['--address', address, "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
    { env, stdio: ['ignore', 'pipe', 'pipe'] }));
  let log = '';
  monitor.stdout.on('data', (d) => { log += d; });
  await until(() => log.includes('NameAcquired') || log.length > 0, 10000, 'dbus-monitor');
  let dunst = null;
  const owner = () => {
    const r = spawnSync('dbus-send', ['--bus=' + address, '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.GetNameOwner', 'string:org.freedesktop.Notifications'], { env });
    const m = /string "([^"]+)"/.exec(r.stdout.toString());
    return m ? m[1] : '';
  };
  const startDunst = async ({ markup = true } = {}) => {
    const args = [];
    if (!markup) {
      const rc = path.join(dir, 'dunstrc-plain');
      fs.writeFileSync(rc, '[global]\n    markup = no\n');
      args.push('-config', rc);
    }
    dunst = track(spawn('dunst', args, { env, stdio: ['ignore', 'ignore', 'pipe'] }));
    return until(owner, 15000, 'dunst on the bus');
  };
  if (notifier) await startDunst();
  // dbus-monitor prints each call's arguments one per line: app name,
  // replaces id, icon, summary, body, ...
  const notifies = () => {
    const calls = [];
    for (const block of log.split(/\n(?=method call)/)) {
      if (!block.includes('member=Notify')) continue;
      const strings = [...block.matchAll(/^\s{3}string "((?:[^"\\]|\\.)*)"$/gm)].map((m) => m[1].replace(/\\"/g, '"').replace(/\\\\/g, '\\'));
      calls.push({ app: strings[0], title: strings[2], body: strings[3] });
    }
    return calls;
  };
  return {
    address,
    notifies,
    // The first Notify call matching `pred` (a record as notifies() gives).
    waitNotify: (pred, timeoutMs = 60000) => until(() => notifies().find(pred), timeoutMs, 'a Notify call'),
    async restartNotifier({ markup = true } = {}) {
      const before = owner();
      if (dunst && dunst.exitCode === null && dunst.signalCode === null) {
        const gone = new Promise((r) => dunst.once('exit', r));
        dunst.kill('SIGTERM');
        await gone;
      }
      await until(() => owner() === '', 10000, 'the old notification server gone');
      const now = await startDunst({ markup });
      if (now === before) throw new Error('the notification server kept its bus name');
      return now;
    },
    async stop() {
      for (const p of [dunst, monitor, daemon]) {
        if (!p || p.exitCode !== null || p.signalCode !== null) continue;
        p.kill('SIGTERM');
        await new Promise((r) => { const t = setTimeout(() => { try { p.kill('SIGKILL'); } catch { /* gone */ } r(); }, 3000); p.once('exit', () => { clearTimeout(t); r(); }); });
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The resident sets of `pid` and its descendants in MiB, as ps tells them.
export function psTreeMb(pid) {
  const r = spawnSync('ps', ['-e', '-o', 'pid=,ppid=,rss='], { encoding: 'utf8' });
  const rows = r.stdout.trim().split('\n').map((l) => l.trim().split(/\s+/).map(Number));
  const kids = new Map();
  for (const [p, pp] of rows) { if (!kids.has(pp)) kids.set(pp, []); kids.get(pp).push(p); }
  const rss = new Map(rows.map(([p, , k]) => [p, k]));
  let kib = rss.get(pid) || 0;
  const queue = [pid];
  while (queue.length) {
    for (const c of kids.get(queue.shift()) || []) { kib += rss.get(c) || 0; queue.push(c); }
  }
  return { treeMb: kib / 1024, selfMb: (rss.get(pid) || 0) / 1024 };
}

// ------------------------------------------------------------------ PNG bytes

const CRC = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; t[n] = c >>> 0; }
  return t;
})();
function crc32(buf) { let c = 0xffffffff; for (let i = 0; i < buf.length; i++) c = CRC[(c ^ buf[i]) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; }
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// An 8-bit RGBA PNG of the given pixels (width × height × 4 bytes).
export function rgbaPng(width, height, pixels, { declare } = {}) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(declare ? declare.width : width, 0);
  ihdr.writeUInt32BE(declare ? declare.height : height, 4);
  ihdr[8] = 8; ihdr[9] = 6;
  const raw = Buffer.alloc((1 + width * 4) * height);
  for (let y = 0; y < height; y++) Buffer.from(pixels.subarray(y * width * 4, (y + 1) * width * 4)).copy(raw, y * (1 + width * 4) + 1);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// The RGBA pixels of an 8-bit RGBA, non-interlaced PNG (every filter type).
export function pngPixels(buf) {
  const size = pngSize(buf);
  let at = 8; let idat = []; let type = -1;
  while (at < buf.length) {
    const len = buf.readUInt32BE(at); const t = buf.toString('latin1', at + 4, at + 8);
    if (t === 'IHDR') { if (buf[at + 16] !== 8 || buf[at + 17] !== 6 || buf[at + 20] !== 0) throw new Error('not 8-bit RGBA'); type = 6; }
    if (t === 'IDAT') idat.push(buf.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  if (type !== 6) throw new Error('no header');
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = size.width * 4; const out = Buffer.alloc(stride * size.height);
  for (let y = 0; y < size.height; y++) {
    const f = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? out[y * stride + x - 4] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
      let p;
      if (f === 0) p = 0; else if (f === 1) p = a; else if (f === 2) p = b; else if (f === 3) p = (a + b) >> 1;
      else { const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c); p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c; }
      out[y * stride + x] = (v + p) & 255;
    }
  }
  return { ...size, pixels: out };
}
