#!/usr/bin/env node
// What a save of a large board costs in the browser edition, through the real
// start: the built page in Chromium, the board opened from the home screen,
// one node's text changed per round and the page's own save (`saveNow`) timed
// from its call to its end (the top bar's "保存成功"). Long tasks of the page
// during the saves are counted. The page folder is an option, so the same
// script measures a page built from another commit.
//
// Usage: node bench/board-save-browser.mjs [--web dist/web] [--nodes 40] [--kb 100] [--rounds 12]
// (run it through tools/e2e-ns.sh when other end-to-end runs share the machine)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../e2e/lib/serve.mjs';
import { launchBrowser } from '../e2e/lib/browser.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}
const webDir = path.resolve(arg('web', WEB_DIR));
const NODES = Number(arg('nodes', 40));
const KB = Number(arg('kb', 100));
const ROUNDS = Number(arg('rounds', 12));

const q = (xs, p) => { const s = xs.slice().sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const round1 = (v) => Math.round(v * 10) / 10;

async function main() {
  const load = os.loadavg().map(round1);
  const web = await serveStatic({ dir: webDir });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-save-bench-'));
  const b = await launchBrowser({ userDataDir: dir });
  try {
    const { page } = b;
    await page.goto(web.url);
    await page.waitForFunction(() => {
      if (document.documentElement.getAttribute('data-qlm-boot') !== 'done') return false;
      const app = globalThis.QLMMainScreen && globalThis.QLMMainScreen.current();
      return !!(app && app.refs.loaded && app.refs.boardsReadOk && app.refs.historyWsId);
    }, null, { timeout: 60000, polling: 50 });
    await page.dblclick('.qlm-home-card-title');
    await page.waitForFunction(() => !!document.querySelector('.qlm-canvas-topbar'), null, { timeout: 30000, polling: 50 });
    // the board, saved once the way the page saves it
    await page.evaluate(({ n, kb }) => {
      const a = QLMMainScreen.current();
      a.commitCanvas(Array.from({ length: n }, (_, i) => ({
        id: 'b' + i, type: 'prompt', x: (i % 8) * 320, y: Math.floor(i / 8) * 260, data: { text: i + ' ' + 'x'.repeat(kb * 1000) },
      })));
    }, { n: NODES, kb: KB });
    await page.waitForFunction(() => {
      const a = QLMMainScreen.current();
      const s = document.querySelector('.qlm-topbar-save.is-saved');
      return !!(s && !a.refs.saving && !a.refs.savePending);
    }, null, { timeout: 60000, polling: 50 });
    const boardChars = await page.evaluate(() => (localStorage.getItem('qlm_ws_' + QLMMainScreen.current().activeWsIdRef.current) || '').length);

    const out = await page.evaluate(async (rounds) => {
      const a = QLMMainScreen.current();
      const long = [];
      let obs = null;
      try {
        obs = new PerformanceObserver((list) => { for (const e of list.getEntries()) long.push(e.duration); });
        obs.observe({ type: 'longtask', buffered: false });
      } catch { obs = null; }
      const times = [];
      for (let r = 0; r < rounds; r += 1) {
        // one changed node: the board key and the index are written
        a.commitCanvas(a.refs.nodes.map((n, i) => (i === r % a.refs.nodes.length ? { ...n, data: { ...n.data, text: 'r' + r + ' ' + n.data.text.slice(0, 200000) } } : n)));
        // the change's own debounced save is taken over by the timed one
        await new Promise((res) => setTimeout(res, 150));
        clearTimeout(a.refs.saveTimer);
        a.refs.savePending = false;
        const t0 = performance.now();
        await a.saveNow();
        times.push(performance.now() - t0);
        if (a.getSaveState && a.getSaveState() !== 'saved') return { error: 'save state ' + a.getSaveState() };
        await new Promise((res) => setTimeout(res, 300));
      }
      // the durable copy alone (pages that make one): the board's key and the
      // index copied again, as every save above did
      const settle = [];
      const settleLong = [];
      const R = globalThis.QLMStorageRuntime;
      if (R && typeof R.settle === 'function' && typeof R.settlePending === 'function') {
        const mark = long.length;
        const id = a.activeWsIdRef.current;
        for (let r = 0; r < rounds; r += 1) {
          const t0 = performance.now();
          const d = await R.settle(['qlm_ws_' + id, 'qlm_web_workspaces']);
          settle.push(performance.now() - t0);
          if (!d.ok) return { error: 'settle ' + d.error };
          await new Promise((res) => setTimeout(res, 100));
        }
        settleLong.push(...long.slice(mark));
      }
      if (obs) obs.disconnect();
      return { times, long: long.slice(0, long.length - settleLong.length), settle, settleLong };
    }, ROUNDS);
    if (out.error) throw new Error(out.error);
    const t = out.times;
    const result = {
      web: path.relative(process.cwd(), webDir) || webDir,
      board: { nodes: NODES, chars: boardChars },
      rounds: t.length,
      saveMs: { median: round1(q(t, 0.5)), p90: round1(q(t, 0.9)), max: round1(Math.max(...t)) },
      longTasks: { count: out.long.length, maxMs: round1(out.long.length ? Math.max(...out.long) : 0), totalMs: round1(out.long.reduce((s, x) => s + x, 0)) },
      copyAlone: out.settle.length ? {
        ms: { median: round1(q(out.settle, 0.5)), p90: round1(q(out.settle, 0.9)), max: round1(Math.max(...out.settle)) },
        longTasks: { count: out.settleLong.length, maxMs: round1(out.settleLong.length ? Math.max(...out.settleLong) : 0) },
      } : null,
      cores: os.cpus().length,
      loadBefore: load,
      loadAfter: os.loadavg().map(round1),
    };
    console.log(JSON.stringify(result, null, 2));
  } finally {
    await b.close();
    await web.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
