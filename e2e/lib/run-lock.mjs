// One end-to-end run at a time on this machine among those binding the fixed
// port 30092 (the only plain-http origin the page allows), so two runs from
// two checkouts would take each other's fake services. The lock is a file
// holding the owner's process id; a file left by a process that is gone is
// taken over. The port belongs to a network namespace, so the lock does too:
// runs started through tools/e2e-ns.sh (each in a namespace of its own) do not
// wait for each other.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

function netNamespace() {
  try { return (fs.readlinkSync('/proc/self/ns/net').match(/\d+/) || [''])[0]; } catch { return ''; }
}
const LOCK = path.join(os.tmpdir(), `qlm-e2e-run${netNamespace() ? '-' + netNamespace() : ''}.lock`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch (e) { return e.code === 'EPERM'; }
}

// A run of named files that never bind the fixed port (directly or through
// the e2e modules they import) needs no turn; a run of everything does.
const PORT_USE = /30092|startFakeServices|FAKE_PORT|cors-relay/;
function needsPort(file, seen = new Set()) {
  const abs = path.resolve(file);
  if (seen.has(abs)) return false;
  seen.add(abs);
  let text;
  try { text = fs.readFileSync(abs, 'utf8'); } catch { return true; }
  if (PORT_USE.test(text)) return true;
  for (const m of text.matchAll(/from\s+['"](\.{1,2}\/[^'"]+)['"]/g)) {
    if (needsPort(path.resolve(path.dirname(abs), m[1]), seen)) return true;
  }
  return false;
}
export function runNeedsLock(argv) {
  const files = argv.filter((a) => a.includes('.test.'));
  if (!files.length) return true;
  return files.some((f) => needsPort(f));
}

export default async function setup() {
  if (process.env.QLM_E2E_LOCK !== '1' && !runNeedsLock(process.argv.slice(2))) return () => {};
  let said = false;
  for (;;) {
    try {
      fs.writeFileSync(LOCK, String(process.pid), { flag: 'wx' });
      break;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
      const owner = Number(fs.readFileSync(LOCK, 'utf8').trim()) || 0;
      if (!owner || !alive(owner)) { try { fs.unlinkSync(LOCK); } catch { /* raced */ } continue; }
      if (!said) { console.log(`[e2e] waiting for the end-to-end run of process ${owner}`); said = true; }
      await sleep(500);
    }
  }
  return () => {
    try { if (fs.readFileSync(LOCK, 'utf8').trim() === String(process.pid)) fs.unlinkSync(LOCK); } catch { /* gone */ }
  };
}

// As a command: `node e2e/lib/run-lock.mjs <command> [args…]` runs a
// benchmark or a single script that needs the fixed port under the same lock.
if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname) && process.argv.length > 2) {
  const { spawnSync } = await import('node:child_process');
  process.env.QLM_E2E_LOCK = '1';
  const release = await setup();
  const r = spawnSync(process.argv[2], process.argv.slice(3), { stdio: 'inherit' });
  release();
  process.exit(r.status ?? 1);
}
