#!/usr/bin/env node
// img_thumbs in the host core against Debian's ImageMagick.
// Goals: a photo-like 4000×3000 JPEG → 512 + 256 in one call ≤ 0.15 s, at
// least 3× faster than `convert -filter Lanczos -resize 512x512` in the same
// run, with a peak memory ≤ 0.45× its. Also an 8000×8000 RGBA PNG, and the
// same PNG tagged "rotate 90" (turned pictures are shrunk first, then turned).
//
// Builds host/bench (build/host-bench, Release, no sanitizers), makes the
// pictures with libvips, then runs each case `--rounds` times, every round a
// fresh process so each peak is that of one call. Reports medians: wall time,
// CPU time (user + system, which a loaded machine inflates far less) and peak
// resident memory. Usage: node bench/img-thumbs.mjs [--rounds 7]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const opt = (name, dflt) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : dflt; };
const ROUNDS = Math.max(1, Number(opt('--rounds', 7)));
const CONVERT = '/usr/bin/convert';

const build = path.join(ROOT, 'build', 'host-bench');
execFileSync('cmake', ['-S', path.join(ROOT, 'host'), '-B', build, '-DCMAKE_BUILD_TYPE=Release', '-DORVELLE_SHELL=OFF',
  '-DORVELLE_TESTS=OFF', '-DORVELLE_BENCH=ON'], { stdio: 'ignore' });
execFileSync('cmake', ['--build', build, '-j4', '--target', 'img_thumbs_bench'], { stdio: 'inherit' });
const BIN = path.join(build, 'bench', 'img_thumbs_bench');

const version = execFileSync(CONVERT, ['-version'], { encoding: 'utf8' }).split('\n')[0];
if (!/ImageMagick/.test(version)) throw new Error(CONVERT + ' is not ImageMagick: ' + version);

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-thumbs-'));
const images = path.join(root, 'home', 'Documents', 'Orvelle', 'images');
fs.mkdirSync(images, { recursive: true });
const run = (args) => JSON.parse(execFileSync(BIN, args, { encoding: 'utf8' }).trim().split('\n').pop());
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

function measure(label, args) {
  const rows = [];
  for (let i = 0; i < ROUNDS; i++) rows.push(run(args));
  const r = { label, ms: median(rows.map((x) => x.ms)), cpu: median(rows.map((x) => x.cpu_ms)), peakMiB: median(rows.map((x) => x.peak_kib)) / 1024 };
  console.log(`${label.padEnd(46)} wall ${r.ms.toFixed(1).padStart(8)} ms   cpu ${r.cpu.toFixed(1).padStart(8)} ms   peak ${r.peakMiB.toFixed(1).padStart(6)} MiB`);
  return { ...r, last: rows[rows.length - 1] };
}

try {
  console.log(`${new Date().toISOString()}  load: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')} (${os.cpus().length} cores)`);
  console.log(`${version}; ${ROUNDS} rounds, medians\n`);
  const jpg = path.join(images, 'photo.jpg');
  const png = path.join(images, 'big.png');
  run(['make', jpg, '4000', '3000']);
  run(['make', png, '8000', '8000']);

  const cases = [['4000×3000 JPEG', jpg], ['8000×8000 RGBA PNG', png]];
  for (const [name, src] of cases) {
    console.log(name + ` (${(fs.statSync(src).size / 1048576).toFixed(1)} MiB)`);
    const ours = measure('  img_thumbs → 512 + 256, one call', ['run', root, src, '512', '256']);
    const f = ours.last.files;
    if (!(f[0].w === 512 && f[1].w === 256)) throw new Error('unexpected sizes ' + JSON.stringify(f));
    const theirs = measure('  convert -filter Lanczos -resize 512x512', ['exec', CONVERT, src, '-filter', 'Lanczos', '-resize', '512x512',
      path.join(root, 'im.' + (src.endsWith('.png') ? 'png' : 'jpg'))]);
    console.log(`  → faster ×${(theirs.ms / ours.ms).toFixed(1)} (wall), ×${(theirs.cpu / ours.cpu).toFixed(1)} (cpu);`
      + ` peak ${(ours.peakMiB / theirs.peakMiB).toFixed(2)}× convert's\n`);
  }
  const turned = path.join(images, 'turned.png');
  run(['make', turned, '8000', '8000', '6']);
  console.log('8000×8000 RGBA PNG tagged "rotate 90"' + ` (${(fs.statSync(turned).size / 1048576).toFixed(1)} MiB)`);
  measure('  img_thumbs → 512 + 256, one call', ['run', root, turned, '512', '256']);
  console.log(`load at the end: ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
