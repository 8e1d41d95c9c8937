#!/usr/bin/env node
// Main screen figures in the browser edition (Debian's Chromium):
//  - cold start (a new browser on the same profile) of a library of 50 boards
//    (the active one 300 nodes with two gen nodes of 60 entries, the others
//    100) and a 500-entry gallery: navigation start to interactive (start
//    ended, screen loaded, cards drawn, splash letting input through); goal
//    median ≤ 1.0 s;
//  - a tab switch between two open 300-node boards to painted; goal ≤ 150 ms;
//  - a keystroke in the home screen's search over 500 boards to painted;
//    goal ≤ 50 ms.
// The desktop host's start with the same library: bench/host-startup.mjs --library.
//   node bench/main-boot.mjs [--starts 7]
import os from 'node:os';
import { serveStatic } from '../e2e/lib/serve.mjs';
import { launchBrowser } from '../e2e/lib/browser.mjs';
import { READY_SOURCE } from '../e2e/lib/app-page.mjs';
import { makeLibrary, makeGallery, makeBoard, seedLibraryInPage, INTERACTIVE_SOURCE, median } from './main-boot-data.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt; };
const STARTS = Number(opt('--starts', 7));
const VIEW = { width: 1440, height: 900 };
const f = (x) => x.toFixed(1) + ' ms';
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p / 100 * s.length))]; };
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ') + ' (' + os.cpus().length + ' cores)';

const web = await serveStatic();
const out = [];
const say = (l) => { out.push(l); console.log(l); };
say('load average at the start: ' + load());

async function seeded(boards, gallery) {
  const b = await launchBrowser({ viewport: VIEW });
  await b.page.goto(web.url);
  await b.page.waitForFunction(READY_SOURCE, null, { timeout: 120000, polling: 50 });
  await b.page.evaluate(seedLibraryInPage, [boards, gallery]);
  await b.close({ keepProfile: true });
  return b.userDataDir;
}

try {
  // 1. cold starts of the big library
  const profile = await seeded(makeLibrary(50), makeGallery(500));
  const starts = [];
  for (let i = 0; i < STARTS; i++) {
    const b = await launchBrowser({ userDataDir: profile, viewport: VIEW });
    await b.page.goto(web.url);
    const r = await b.page.evaluate(INTERACTIVE_SOURCE);
    starts.push(r.at);
    await b.close({ keepProfile: true });
  }
  say(`browser cold start to interactive, 50 boards (active 300 nodes, 2×60 entries) + 500 gallery entries, ${STARTS} starts: median ${f(median(starts))}, best ${f(Math.min(...starts))}, worst ${f(Math.max(...starts))}`);

  // 2. tab switch between two 300-node boards
  const twoBoards = [makeBoard('ws_t1', '甲', 300, { gens: 2 }), makeBoard('ws_t2', '乙', 300, { gens: 2 })];
  const p2 = await seeded(twoBoards, []);
  {
    const b = await launchBrowser({ userDataDir: p2, viewport: VIEW });
    await b.page.goto(web.url);
    await b.page.evaluate(INTERACTIVE_SOURCE);
    // both open as tabs, past the load's quiet window
    await b.page.evaluate(async () => {
      const app = QLMMainScreen.current();
      app.switchWs('ws_t2');
      await new Promise((r) => setTimeout(r, 1500));
      app.switchWs('ws_t1');
      await new Promise((r) => setTimeout(r, 1500));
      return true;
    });
    const xs = await b.page.evaluate(async () => {
      const app = QLMMainScreen.current();
      const paint = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const res = [];
      for (let i = 0; i < 12; i++) {
        const to = i % 2 ? 'ws_t1' : 'ws_t2';
        const first = to + '_p299';
        const t0 = performance.now();
        app.switchWs(to);
        while (!document.querySelector('.qlm-node[data-node-id="' + first + '"]') && !document.querySelector('.qlm-node[data-node-id^="' + to + '_"]')) await new Promise((r) => requestAnimationFrame(r));
        await paint();
        res.push(performance.now() - t0);
        await new Promise((r) => setTimeout(r, 1400));
      }
      return res;
    });
    say(`tab switch between two 300-node boards to painted (12 switches): median ${f(median(xs))}, p95 ${f(pct(xs, 95))}, max ${f(Math.max(...xs))}`);
    await b.close();
  }

  // 3. a search keystroke on a 500-board home screen
  const many = Array.from({ length: 500 }, (_, i) => makeBoard('ws_h' + i, (i % 7 === 0 ? 'AB 草图 ' : '画布 ') + i, 3));
  const p3 = await seeded(many, []);
  {
    const b = await launchBrowser({ userDataDir: p3, viewport: VIEW });
    await b.page.goto(web.url);
    await b.page.evaluate(INTERACTIVE_SOURCE);
    await b.page.evaluate(() => { QLMMainScreen.current().setShellView('home'); return true; });
    await b.page.waitForSelector('.qlm-home-search');
    const xs = await b.page.evaluate(async () => {
      const input = document.querySelector('.qlm-home-search');
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      const paint = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const res = [];
      for (const word of ['ab', '画布 1', 'AB 草图 4', '']) {
        for (let k = 1; k <= Math.max(1, word.length); k++) {
          const t0 = performance.now();
          set.call(input, word.slice(0, k));
          input.dispatchEvent(new Event('input', { bubbles: true }));
          await paint();
          res.push(performance.now() - t0);
          await new Promise((r) => setTimeout(r, 50));
        }
      }
      return res;
    });
    say(`home search keystroke over 500 boards to painted (${xs.length} keystrokes): median ${f(median(xs))}, p95 ${f(pct(xs, 95))}, max ${f(Math.max(...xs))}`);
    await b.close();
  }
  say('load average at the end: ' + load());
} finally {
  await web.close();
}
