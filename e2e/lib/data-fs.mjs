// A data directory on a small file system of its own, for cases where the
// disk refuses writes the way a user's does: a tmpfs mounted over the
// folder, made read-only by a remount or full by a file that takes every
// free block. Mounts need root and happen in the test's own mount namespace
// (tools/e2e-ns.sh and .ci/run give both), so nothing outside sees them.
//
//   const d = mountDataFs(path.join(home, 'Documents', 'Orvelle'));
//   d.readOnly(); … d.writable();
//   d.fill(); … d.unfill();
//   d.unmount();
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const FILLER = '.qlm-e2e-filler';

function run(cmd, args) {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    throw new Error(`${cmd} ${args.join(' ')} failed (root in a private mount namespace is needed: run under tools/e2e-ns.sh): ${e.stderr || e.message}`);
  }
}

// Whether a write into the folder is refused now (EROFS or ENOSPC).
export function refusesWrites(dir) {
  const p = path.join(dir, '.qlm-e2e-probe-' + process.pid);
  try {
    fs.writeFileSync(p, Buffer.alloc(8192, 1));
    fs.rmSync(p, { force: true });
    return false;
  } catch (e) {
    try { fs.rmSync(p, { force: true }); } catch { /* read-only */ }
    return e.code === 'EROFS' || e.code === 'ENOSPC';
  }
}

export function mountDataFs(dir, { sizeMb = 128 } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  run('mount', ['-t', 'tmpfs', '-o', `size=${sizeMb}m,mode=0755`, 'qlm-e2e-data', dir]);
  const filler = path.join(dir, FILLER);
  const handle = {
    dir,
    readOnly() { run('mount', ['-o', 'remount,ro', dir]); },
    writable() { run('mount', ['-o', 'remount,rw', dir]); },
    // Takes every free block: from now on every write that needs one fails
    // with ENOSPC (a rename, which needs none, still works).
    fill() {
      const fd = fs.openSync(filler, 'a');
      const chunk = Buffer.alloc(1 << 20, 7);
      try {
        for (;;) fs.writeSync(fd, chunk);
      } catch (e) {
        if (e.code !== 'ENOSPC') throw e;
      }
      try {
        for (let n = 4096; n >= 1; n = Math.floor(n / 2)) {
          try { for (;;) fs.writeSync(fd, chunk.subarray(0, n)); } catch (e) { if (e.code !== 'ENOSPC') throw e; }
        }
      } finally { fs.closeSync(fd); }
    },
    unfill() { fs.rmSync(filler, { force: true }); },
    refuses: () => refusesWrites(dir),
    unmount() {
      try { run('mount', ['-o', 'remount,rw', dir]); } catch { /* gone already */ }
      try { run('umount', ['-l', dir]); } catch { /* gone already */ }
    },
  };
  return handle;
}
