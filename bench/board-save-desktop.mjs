#!/usr/bin/env node
// Edit → on disk for a big board in the real desktop host (under Xvfb, over
// the DevTools protocol), through the real start: a data directory holding
// one board of N nodes (bench/board-save-data.mjs), the board opened from
// the home screen with a double click, and node moves made with real mouse
// drags on the cards. Per edit it reports the time from the mouse release
// to the moment the moved node's new place can be read back from the data
// directory (the board file, with its journal of edits applied when there is
// one), and the longest main-thread task of the page from the release until
// the page's save has ended (its debounced save included).
//
//   node bench/board-save-desktop.mjs [--nodes 2000,20000] [--edits 6]
//        [--profile FILE]   CPU profile of the page over one edit, with its
//                           heaviest functions and its longest task that ran
//                           the board write (names need a page built with
//                           QLM_MINIFY=0)
//        [--kills N]        kill round on the largest board instead: edits
//                           (moves and typed text) at a steady pace, SIGKILL
//                           at random moments, a new start, and every edit
//                           made more than 2 s before the kill looked for
// Goals: on disk within 2 s at 20,000 nodes; no task over 100 ms at 2,000.
// Needs the built host (QLM_APP_BIN, else build/host-release/shell/orvelle);
// run it through tools/e2e-ns.sh when other end-to-end runs share the machine.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execSync } from 'node:child_process';
import { startApp, startXvfb } from '../e2e/lib/desktop.mjs';
import { READY_SOURCE } from '../e2e/lib/app-page.mjs';
import { makeBigBoard, writeDataDir } from '../e2e/lib/big-board.mjs';
import { openBoard as openFromHome, dragNode, typeInto, storedNodes } from '../e2e/lib/board-edits.mjs';
import { readBoardFromDisk } from '../e2e/lib/board-disk.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}
const SIZES = String(arg('nodes', '2000,20000')).split(',').map(Number).filter((n) => n > 0);
const EDITS = Number(arg('edits', 6));
const PROFILE = arg('profile', '');
const KILLS = Number(arg('kills', 0));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const q = (xs, p) => { const s = xs.slice().sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const r1 = (v) => Math.round(v * 10) / 10;
const uptime = () => { try { return execSync('uptime', { encoding: 'utf8' }).trim(); } catch { return 'load ' + os.loadavg().map((x) => x.toFixed(2)).join(', '); } };

// ------------------------------------------------------------------ page helpers

// The page's save has ended: nothing waits for its pause, runs or is parked,
// and the file store holds nothing it has not written.
const SETTLED = `(() => {
  const a = QLMMainScreen.current();
  if (!a || a.refs.saving || a.refs.savePending || a.refs.saveTimer) return false;
  const F = QLMStorageFile;
  const d = F.__internals.dirtyState();
  const j = F.__internals.journalState ? F.__internals.journalState() : { pending: 0 };
  return !d.boards.length && !d.library.length && !d.data && !j.pending;
})()`;

// The board opened from the home screen and its first saves ended (a page
// that never says so is measured all the same, after a note).
async function openBoard(app, boardId) {
  await openFromHome(app, boardId);
  await settled(app, 300000);
}

async function settled(app, timeoutMs) {
  try { await app.waitFor(SETTLED, { timeoutMs, intervalMs: 100 }); } catch {
    const left = await app.eval(`(() => {
      const a = QLMMainScreen.current(); const I = QLMStorageFile.__internals;
      return JSON.stringify({ saving: !!(a && a.refs.saving), pending: !!(a && a.refs.savePending), timer: !!(a && a.refs.saveTimer), dirty: I.dirtyState(), fold: I.journalState ? I.journalState().pending : 0 });
    })()`).catch((e) => String(e));
    console.log('[bench] note: the page did not say its save had ended within ' + timeoutMs / 1000 + ' s: ' + left);
  }
}

async function installLongTasks(app) {
  await app.eval(`(() => {
    if (window.__benchLong) return true;
    window.__benchLong = [];
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__benchLong.push({ at: e.startTime, ms: e.duration }); }).observe({ type: 'longtask', buffered: false });
    return true;
  })()`);
}

// Polls the data directory until `check(board)` holds; answers the time it
// held (Date.now()). Only a changed file is read again.
async function untilOnDisk(dir, boardId, check, timeoutMs = 120000) {
  const until = Date.now() + timeoutMs;
  let seen = '';
  while (Date.now() < until) {
    const sig = ['.json', '.journal'].map((ext) => { try { const s = fs.statSync(path.join(dir, 'canvases', boardId + ext)); return s.size + ':' + s.mtimeMs; } catch { return '-'; } }).join('|');
    if (sig !== seen) {
      seen = sig;
      const at = Date.now();
      const b = readBoardFromDisk(dir, boardId);
      if (b && check(b)) return at;
    }
    await sleep(10);
  }
  throw new Error('the edit never reached the disk');
}

function nodeAt(board, id) { return (board.nodes || []).find((n) => n && n.id === id); }

// ------------------------------------------------------------------ profile

// The page's board write path (the names of an unminified build).
const WRITE_PATH = new Set(['quickWrite', 'writeBoardContent', 'storeBoard', 'writeWorkspaces', 'putBoard', 'writeBoardKey',
  'writeTaken', 'flushOnce', 'foldAll', 'textsFromLive', 'inlineToRefsForSave', 'imageSweep', 'runSave']);

function summarizeProfile(profile, top = 25) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const dt = profile.timeDeltas || [];
  const samples = profile.samples || [];
  for (let i = 0; i < samples.length; i++) {
    const n = byId.get(samples[i]);
    if (!n) continue;
    const f = n.callFrame;
    const key = (f.functionName || '(anonymous)') + ' ' + (f.url ? f.url.replace(/^.*\//, '') + ':' + (f.lineNumber + 1) : '');
    self.set(key, (self.get(key) || 0) + (dt[i] || 0) / 1000);
  }
  const total = [...self.values()].reduce((s, x) => s + x, 0);
  const rows = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, top);
  // inclusive time of the page's own functions: where a save's time goes
  const incl = new Map();
  const parentOf = new Map();
  for (const n of profile.nodes) for (const c of n.children || []) parentOf.set(c, n.id);
  for (let i = 0; i < samples.length; i++) {
    const seen = new Set();
    for (let id = samples[i]; id != null; id = parentOf.get(id)) {
      const n = byId.get(id);
      const f = n.callFrame;
      if (!f.url || !f.functionName) continue;
      const key = f.functionName + ' ' + f.url.replace(/^.*\//, '').replace(/\?.*$/, '') + ':' + (f.lineNumber + 1);
      if (seen.has(key)) continue;
      seen.add(key);
      incl.set(key, (incl.get(key) || 0) + (dt[i] || 0) / 1000);
    }
  }
  const inclusive = [...incl.entries()].sort((a, b) => b[1] - a[1]).slice(0, top);
  // Tasks: runs of samples between idle ones (two tasks back to back count
  // as one, so a task here is at most as long as it seems). A task "runs the
  // board write" when any of its samples is under one of its functions.
  const tasks = [];
  let cur = null;
  for (let i = 0; i < samples.length; i++) {
    const n = byId.get(samples[i]);
    const idle = n && n.callFrame.functionName === '(idle)';
    if (idle) { if (cur) tasks.push(cur); cur = null; continue; }
    if (!cur) cur = { ms: 0, writeMs: 0, write: false, fns: new Map() };
    const ms = (dt[i] || 0) / 1000;
    cur.ms += ms;
    const names = new Set();
    for (let id = samples[i]; id != null; id = parentOf.get(id)) {
      const f = byId.get(id).callFrame;
      if (f.url && f.functionName) names.add(f.functionName);
    }
    let inWrite = false;
    for (const name of names) {
      if (WRITE_PATH.has(name)) inWrite = true;
      cur.fns.set(name, (cur.fns.get(name) || 0) + ms);
    }
    if (inWrite) { cur.write = true; cur.writeMs += ms; }
  }
  if (cur) tasks.push(cur);
  const topOf = (t) => (t ? [...t.fns.entries()].sort((a, b) => b[1] - a[1]).slice(0, 6).map(([k, v]) => k + ' ' + r1(v)).join(', ') : '');
  const longest = (xs) => xs.reduce((m, t) => (!m || t.ms > m.ms ? t : m), null);
  const w = longest(tasks.filter((t) => t.write));
  const o = longest(tasks.filter((t) => !t.write));
  const mostWrite = tasks.reduce((m, t) => Math.max(m, t.writeMs), 0);
  return { total, rows, inclusive, writeTask: w && { ms: w.ms, writeMs: w.writeMs, top: topOf(w) }, mostWrite, otherTask: o && { ms: o.ms, top: topOf(o) } };
}

// ------------------------------------------------------------------ one board size

async function measure(display, count) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-save-'));
  const dir = path.join(home, 'Documents', 'Orvelle');
  const boardId = 'ws_big' + count;
  const board = makeBigBoard(boardId, count);
  writeDataDir(dir, board);
  const bytes = fs.statSync(path.join(dir, 'canvases', boardId + '.json')).size;
  const app = await startApp({ home, display, name: 'bench-board-save' });
  const out = { nodes: count, mb: r1(bytes / 1048576), onDiskMs: [], longestTaskMs: [], tasksOver50: [] };
  try {
    await app.storeReady({ timeoutMs: 180000 });
    await openBoard(app, boardId);
    await installLongTasks(app);
    await sleep(2000);
    for (let e = 0; e < EDITS; e++) {
      const profiling = PROFILE && e === Math.min(1, EDITS - 1);
      if (profiling) { await app.client.Profiler.enable(); await app.client.Profiler.setSamplingInterval({ interval: 200 }); await app.client.Profiler.start(); }
      const mark = (await app.eval('window.__benchLong.length'));
      const ed = await dragNode(app, e, 40 + e * 3, 30);
      const at = await untilOnDisk(dir, boardId, (b) => { const n = nodeAt(b, ed.id); return n && n.x === ed.x && n.y === ed.y; });
      out.onDiskMs.push(at - ed.at);
      await settled(app, 120000);
      if (profiling) {
        const { profile } = await app.client.Profiler.stop();
        fs.writeFileSync(PROFILE, JSON.stringify(profile));
        out.profile = summarizeProfile(profile);
      }
      const long = (await app.eval(`window.__benchLong.slice(${mark})`)).filter((t) => t.at >= ed.pageAt - 5);
      out.longestTaskMs.push(long.length ? Math.max(...long.map((t) => t.ms)) : 0);
      out.tasksOver50.push(long.length);
      await sleep(1500);
    }
  } finally {
    await app.stop({ how: 'kill', keepHome: false });
    fs.rmSync(home, { recursive: true, force: true });
  }
  return out;
}

// ------------------------------------------------------------------ kill round

async function killRound(display, count, round) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-kill-'));
  const dir = path.join(home, 'Documents', 'Orvelle');
  const boardId = 'ws_big' + count;
  writeDataDir(dir, makeBigBoard(boardId, count));
  let app = await startApp({ home, display, name: 'bench-board-kill' });
  const edits = [];
  let killedAt = 0;
  try {
    await app.storeReady({ timeoutMs: 180000 });
    await openBoard(app, boardId);
    // edits at a steady pace for a random 4–14 s, then the kill
    const runFor = 4000 + Math.random() * 10000;
    const t0 = Date.now();
    let e = 0;
    while (Date.now() - t0 < runFor) {
      if (e % 3 === 2) {
        const marker = 'k' + round + 'x' + e;
        const t = await typeInto(app, e, marker);
        edits.push({ kind: 'text', id: t.id, marker, at: t.at });
      } else {
        const ed = await dragNode(app, e, 24 + (e % 5) * 4, 16);
        edits.push({ kind: 'move', id: ed.id, x: ed.x, y: ed.y, at: ed.at });
      }
      e += 1;
      await sleep(150 + Math.random() * 400);
    }
    killedAt = Date.now();
    app.proc.kill('SIGKILL');
  } finally {
    await app.stop({ how: 'kill', keepHome: true });
  }
  // the new start reads the board; every edit older than 2 s must be there
  app = await startApp({ home, display, name: 'bench-board-kill' });
  try {
    await app.storeReady({ timeoutMs: 180000 });
    await app.waitFor(READY_SOURCE, { timeoutMs: 180000, intervalMs: 100 });
    const { nodes } = await storedNodes(app, boardId, edits.map((x) => x.id));
    const byId = new Map(nodes.map((n) => [n.id, n]));
    // the last move of each node decides its place
    const lastMove = new Map();
    for (const x of edits) if (x.kind === 'move') lastMove.set(x.id, x);
    const result = { round, edits: edits.length, runMs: killedAt - edits[0].at, lostOlderThan2s: [], youngestKeptMs: null, oldestLostMs: null };
    for (const x of edits) {
      const age = killedAt - x.at;
      const n = byId.get(x.id);
      let kept;
      if (x.kind === 'text') kept = !!(n && typeof n.text === 'string' && n.text.includes(x.marker));
      else {
        // a later move of the same node hides this one
        const later = lastMove.get(x.id) !== x;
        kept = later ? true : !!(n && n.x === x.x && n.y === x.y);
        if (later) continue;
      }
      if (kept) result.youngestKeptMs = result.youngestKeptMs == null ? age : Math.min(result.youngestKeptMs, age);
      else {
        result.oldestLostMs = Math.max(result.oldestLostMs || 0, age);
        if (age > 2000) result.lostOlderThan2s.push({ kind: x.kind, id: x.id, ageMs: age });
      }
    }
    return result;
  } finally {
    await app.stop({ how: 'kill', keepHome: false });
    fs.rmSync(home, { recursive: true, force: true });
  }
}

// ------------------------------------------------------------------ main

async function main() {
  const xvfb = await startXvfb();
  const loadBefore = uptime();
  try {
    if (KILLS > 0) {
      const count = Math.max(...SIZES);
      const rounds = [];
      for (let r = 0; r < KILLS; r++) {
        const res = await killRound(xvfb.display, count, r);
        rounds.push(res);
        console.log(`[bench][board-kill] round ${r + 1}/${KILLS}: ${res.edits} edits over ${r1(res.runMs / 1000)} s, lost older than 2 s: ${res.lostOlderThan2s.length}, oldest lost ${res.oldestLostMs == null ? '-' : res.oldestLostMs + ' ms'}, youngest kept ${res.youngestKeptMs == null ? '-' : res.youngestKeptMs + ' ms'}`);
      }
      const lost = rounds.reduce((s, x) => s + x.lostOlderThan2s.length, 0);
      console.log(`[bench][board-kill] ${KILLS} SIGKILLs on a ${count}-node board: edits older than 2 s lost: ${lost} (goal 0); oldest lost edit ${Math.max(0, ...rounds.map((x) => x.oldestLostMs || 0))} ms before its kill`);
      for (const x of rounds) for (const l of x.lostOlderThan2s.slice(0, 5)) console.log(`  round ${x.round}: lost ${l.kind} of ${l.id}, made ${l.ageMs} ms before the kill`);
      if (lost) process.exitCode = 1;
    } else {
      for (const count of SIZES) {
        const r = await measure(xvfb.display, count);
        console.log(`[bench][board-save] ${count} nodes (${r.mb} MB of board JSON), ${r.onDiskMs.length} moves by mouse:`);
        console.log(`  release → on disk: median ${q(r.onDiskMs, 0.5)} ms, max ${Math.max(...r.onDiskMs)} ms (each: ${r.onDiskMs.join(', ')})`);
        console.log(`  longest main-thread task from the release until the save ended: median ${r1(q(r.longestTaskMs, 0.5))} ms, max ${r1(Math.max(...r.longestTaskMs))} ms (tasks over 50 ms per edit: ${r.tasksOver50.join(', ')})`);
        if (r.profile) {
          console.log(`  profile of one edit (${r1(r.profile.total)} ms of samples; heaviest functions by self time):`);
          for (const [k, ms] of r.profile.rows) console.log(`    ${r1(ms).toString().padStart(8)} ms  ${k}`);
          console.log('  the same samples by the page functions they ran under (inclusive):');
          for (const [k, ms] of r.profile.inclusive) console.log(`    ${r1(ms).toString().padStart(8)} ms  ${k}`);
          const t = r.profile.writeTask;
          const o = r.profile.otherTask;
          console.log(`  longest task that ran the board write: ${t ? r1(t.ms) + ' ms, ' + r1(t.writeMs) + ' ms of it in the board write (' + t.top + ')' : 'none'}`);
          console.log(`  most board write work in one task: ${r1(r.profile.mostWrite)} ms`);
          console.log(`  longest other task: ${o ? r1(o.ms) + ' ms (' + o.top + ')' : 'none'}`);
        }
      }
    }
  } finally {
    await xvfb.stop();
  }
  console.log(`[bench] load before: ${loadBefore}`);
  console.log(`[bench] load after:  ${uptime()}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
