// Crash safety of the desktop file store: the real host is killed (SIGKILL)
// at a random moment while the page writes boards, a library file and images,
// then started again on the same home, round after round. After every kill
// the data directory is read from disk:
//   - every JSON file must parse;
//   - every write the page acknowledged (flushAll, or an image put, answered
//     true before the kill) must be there: the file of a board or the library
//     holds that version or a later one that was written; an image key is
//     named in data.json and its file holds exactly the bytes of that version
//     or of a later one;
//   - the next start loads the acknowledged boards back.
// Used by the end-to-end test (a few dozen rounds, asserting) and by
// bench/file-store-kill.mjs (a hundred rounds, reporting).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp } from './desktop.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const BOARDS = ['crash_a', 'crash_b', 'crash_c', 'crash_d'];
export const IMAGE_KEYS = ['imgblob_kill_0', 'imgblob_kill_1', 'imgblob_kill_2'];
const LIB_KEY = 'qlm_web_prompts';

// The bytes of image version v: its length and every byte follow from v, so
// a file found on disk tells which version it holds.
export function imageLength(v) { return 2048 + ((v * 7919) % 200000); }
export function imageBytes(v) {
  const n = imageLength(v);
  const b = new Uint8Array(n);
  b[0] = v & 255; b[1] = (v >>> 8) & 255; b[2] = (v >>> 16) & 255; b[3] = (v >>> 24) & 255;
  for (let i = 4; i < n; i++) b[i] = (v * 131 + i * 7) & 255;
  return b;
}
// The same function, as page code.
const PAGE_IMAGE_BYTES = `(v) => {
  const n = 2048 + ((v * 7919) % 200000);
  const b = new Uint8Array(n);
  b[0] = v & 255; b[1] = (v >>> 8) & 255; b[2] = (v >>> 16) & 255; b[3] = (v >>> 24) & 255;
  for (let i = 4; i < n; i++) b[i] = (v * 131 + i * 7) & 255;
  return b;
}`;

function jsonFiles(dir) {
  const out = [];
  const walk = (d) => {
    let list = [];
    try { list = fs.readdirSync(d, { withFileTypes: true }); } catch { return; }
    for (const e of list) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.json')) out.push(p);
    }
  };
  walk(dir);
  return out;
}

function versionOfImage(buf) {
  if (!buf || buf.length < 4) return -1;
  const v = buf[0] | (buf[1] << 8) | (buf[2] << 16) | (buf[3] << 24);
  if (v <= 0 || buf.length !== imageLength(v)) return -1;
  return Buffer.from(imageBytes(v)).equals(buf) ? v : -1;
}

// Reads the directory after a kill; answers {parseFailures, lost}.
export function checkDirectory(dir, { written, acked, round }) {
  const parseFailures = [];
  const lost = [];
  let data = null;
  for (const f of jsonFiles(dir)) {
    const rel = path.relative(dir, f);
    // The active board's id is kept as plain text under its key's file name:
    // whole means one id, not JSON.
    if (rel === path.join('canvases', 'active.json')) {
      const t = fs.readFileSync(f, 'utf8');
      if (!/^[A-Za-z0-9_-]{1,128}$/.test(t)) parseFailures.push({ round, file: rel, error: 'not one board id: ' + JSON.stringify(t.slice(0, 40)) });
      continue;
    }
    let parsed;
    try { parsed = JSON.parse(fs.readFileSync(f, 'utf8')); } catch (e) {
      parseFailures.push({ round, file: rel, error: e.message });
      continue;
    }
    if (rel === 'data.json') data = parsed;
    const key = rel.startsWith('canvases' + path.sep) ? 'qlm_ws_' + path.basename(f, '.json') : rel === path.join('library', 'prompts.json') ? LIB_KEY : null;
    if (key && written.has(key) && parsed && typeof parsed === 'object') {
      if (!written.get(key).has(parsed.v)) lost.push({ round, what: rel + ' holds version ' + parsed.v + ', never written' });
      else if (parsed.v < (acked.get(key) || 0)) lost.push({ round, what: rel + ' holds version ' + parsed.v + ' below the acknowledged ' + acked.get(key) });
    }
  }
  for (const [k, v] of acked) {
    if (k.startsWith('imgblob_')) {
      const a = data && data.assets && data.assets[k];
      if (!a || typeof a.f !== 'string') { lost.push({ round, what: 'image ' + k + ' (acknowledged version ' + v + ') not named in data.json' }); continue; }
      let buf = null;
      try { buf = fs.readFileSync(path.join(dir, a.f)); } catch { buf = null; }
      const got = versionOfImage(buf);
      if (got < 0) lost.push({ round, what: 'image ' + k + ': ' + a.f + (buf ? ' holds bytes of no written version' : ' missing') });
      else if (got < v || !(written.get(k) || new Set()).has(got)) lost.push({ round, what: 'image ' + k + ' holds version ' + got + ' below the acknowledged ' + v });
      continue;
    }
    const rel = k === LIB_KEY ? path.join('library', 'prompts.json') : path.join('canvases', k.slice(7) + '.json');
    if (!fs.existsSync(path.join(dir, rel))) lost.push({ round, what: rel + ' missing (acknowledged version ' + v + ')' });
  }
  return { parseFailures, lost };
}

// rounds: number of kills; display: an Xvfb display; onRound(report so far).
export async function killRounds({ rounds, display, name = 'file-store-crash', killAfter = () => 150 + Math.floor(Math.random() * 900), onRound } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-crash-'));
  const written = new Map(); // key → Set of versions ever written
  const acked = new Map(); // key → highest acknowledged version
  const report = { rounds: 0, writes: 0, acknowledged: 0, parseFailures: [], lost: [], startMs: [] };
  let version = 0;
  let dir = '';
  const note = (k, v) => { if (!written.has(k)) written.set(k, new Set()); written.get(k).add(v); };
  const ack = (k, v) => { acked.set(k, Math.max(acked.get(k) || 0, v)); };
  try {
    for (let round = 0; round < rounds; round++) {
      const t0 = Date.now();
      const app = await startApp({ home, name, display, timeoutMs: 90000 });
      let killed = false;
      try {
        dir = await app.storeReady({ timeoutMs: 90000 });
        report.startMs.push(Date.now() - t0);
        // Whatever the last run acknowledged is loaded back.
        for (const [k, v] of acked) {
          if (!k.startsWith('qlm_ws_')) continue;
          const got = await app.eval(`JSON.parse(QLMStorageFile.storage().getItem(${JSON.stringify(k)}) || 'null')`);
          if (!got || !(got.v >= v)) report.lost.push({ round, what: k + ' loaded as ' + (got && got.v) + ' after the acknowledged ' + v });
        }
        const killer = sleep(killAfter()).then(() => { killed = true; app.proc.kill('SIGKILL'); });
        while (!killed) {
          version += 1;
          const v = version;
          const key = 'qlm_ws_' + BOARDS[v % BOARDS.length];
          const img = IMAGE_KEYS[v % IMAGE_KEYS.length];
          const pad = 'x'.repeat(1000 + Math.floor(Math.random() * 150000));
          const board = JSON.stringify({ id: key.slice(7), v, pad });
          const lib = JSON.stringify({ v, pad: pad.slice(0, 5000) });
          note(key, v);
          note(LIB_KEY, v);
          note(img, v);
          report.writes += 1;
          let r = null;
          try {
            r = await app.eval(`(async () => {
              const s = QLMStorageFile.storage();
              s.setItem(${JSON.stringify(key)}, ${JSON.stringify(board)});
              s.setItem('${LIB_KEY}', ${JSON.stringify(lib)});
              const put = await QLMStorageFile.kv().put(${JSON.stringify(img)}, new Blob([(${PAGE_IMAGE_BYTES})(${v})], { type: 'image/png' }));
              const flushed = await QLMStorageFile.flushAll();
              return { put, flushed };
            })()`, { timeoutMs: 10000 });
          } catch { break; }
          if (killed || !r) break;
          if (r.put === true) { ack(img, v); report.acknowledged += 1; }
          if (r.flushed === true) { ack(key, v); ack(LIB_KEY, v); report.acknowledged += 2; }
        }
        await killer;
      } finally {
        await app.stop({ how: 'kill', keepHome: true });
      }
      const c = checkDirectory(dir, { written, acked, round });
      report.parseFailures.push(...c.parseFailures);
      report.lost.push(...c.lost);
      report.rounds = round + 1;
      if (typeof onRound === 'function') onRound(report);
    }
    report.ackedKeys = Array.from(acked.keys()).sort();
    return report;
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
}
