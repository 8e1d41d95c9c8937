// The web engine's processes below a program, read from /proc, for the
// benchmarks' memory and CPU figures.
import fs from 'node:fs';

function processes() {
  const all = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync('/proc/' + d + '/stat', 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      // user and system time in clock ticks (fields 14 and 15 of stat)
      all.push({ pid: Number(d), ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]), cmd: fs.readFileSync('/proc/' + d + '/cmdline', 'utf8') });
    } catch { /* gone */ }
  }
  return all;
}

// treeCpuMs(root, {withRoot}) → the CPU time (user and system, ms) the
// processes below `root` have used so far, with root's own when asked
// (Linux counts 100 ticks a second).
export function treeCpuMs(root, { withRoot = true } = {}) {
  const all = processes();
  const byPid = new Map(all.map((p) => [p.pid, p]));
  const under = (p) => { for (let q = p, i = 0; q && i < 32; i++) { if (q.ppid === root) return true; q = byPid.get(q.ppid); } return false; };
  let ticks = 0;
  for (const p of all) if (under(p) || (withRoot && p.pid === root)) ticks += p.ticks;
  return ticks * 10;
}

// rendererPids(root) → the renderers below the process `root`: "--type=renderer",
// or a fork of the zygote that keeps the zygote's command line (the desktop
// engine starts its renderers that way).
export function rendererPids(root) {
  const all = processes();
  const byPid = new Map(all.map((p) => [p.pid, p]));
  const under = (p) => { for (let q = p, i = 0; q && i < 32; i++) { if (q.ppid === root) return true; q = byPid.get(q.ppid); } return false; };
  return all.filter((p) => under(p) && (p.cmd.includes('--type=renderer')
    || (p.cmd.includes('--type=zygote') && byPid.get(p.ppid) && byPid.get(p.ppid).cmd.includes('--type=zygote')))).map((p) => p.pid);
}

// rssMiB(pid) → the resident size of one process in MiB (NaN when it is gone).
export function rssMiB(pid) {
  try { return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8'))[1]) / 1024; } catch { return NaN; }
}

// totalRssMiB(pids) → the resident sizes of the processes added up (gone ones count 0).
export function totalRssMiB(pids) {
  let sum = 0;
  for (const p of pids) { const v = rssMiB(p); if (Number.isFinite(v)) sum += v; }
  return sum;
}
