#!/usr/bin/env node
// Model-name rules run on every generation request. This times one rule
// check (resolveKind with a service's rules) for patterns that make a
// backtracking engine take exponential or high-polynomial time, against the
// names that trigger it, and for the default rules on ordinary names. The
// goal is under 10 ms per check. Reports wall time (median, p95, max) and the
// process's CPU time per check, with the machine's load.
import os from 'node:os';
import '../ui/generation/services.js';

const R = globalThis.QLMGenerationRequestShape;
const N = 500;
const cases = [
  ['(a+)+$', 'a'.repeat(31) + '!'],
  ['(a|a)*b', 'a'.repeat(100)],
  ['(\\w+\\s?)+$', 'a very long model name that ends badly '.repeat(6) + '!'],
  ['a*a*a*a*a*a*a*a*a*a*b', 'a'.repeat(200)],
  ['^(([a-z])+.)+[A-Z]([a-z])+$', 'a'.repeat(60) + '!'],
  // the largest program a rule may compile to, on a long name
  ['(x{100}){9}$', 'x'.repeat(256)],
  ['(default rules)', 'gemini-2.5-flash-image-preview'],
];

for (const [match, name] of cases) {
  const rules = match === '(default rules)' ? null : [{ match, kind: 'custom' }];
  for (let i = 0; i < 50; i++) R.resolveKind(name + (i % 2 ? '' : ' '), '', rules); // warm-up
  const times = [];
  const cpu0 = process.cpuUsage();
  for (let i = 0; i < N; i++) {
    const t = performance.now();
    R.resolveKind(name, '', rules);
    times.push(performance.now() - t);
  }
  const cpu = process.cpuUsage(cpu0);
  times.sort((a, b) => a - b);
  const f = (x) => x.toFixed(3);
  console.log(`${match.padEnd(30)} name ${String(name.length).padStart(3)} chars: median ${f(times[N >> 1])} ms, p95 ${f(times[Math.floor(N * 0.95)])} ms, max ${f(times[N - 1])} ms, cpu ${f((cpu.user + cpu.system) / 1000 / N)} ms/check`);
}
console.log('machine load: ' + os.loadavg().map((x) => x.toFixed(2)).join(', '));
