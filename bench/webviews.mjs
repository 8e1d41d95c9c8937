// Live web pages in the desktop host: bounds round trips while four views
// follow a pan, the page's frame interval meanwhile, how soon the native
// views sit on their anchors after a move (and a resize) stops, ensure →
// "finished", memory per view, and the controller's pass with 20 anchors.
//
//   node bench/webviews.mjs [--seconds 10]
//
// Needs the release host (build/host-release) and the built page; runs its
// own Xvfb and a loopback page server; binds no fixed port.
import fs from 'node:fs';
import { startApp } from '../e2e/lib/desktop.mjs';
import { servePages, screenshot, colorBox } from '../e2e/lib/child-pages.mjs';

const arg = (name, d) => { const i = process.argv.indexOf('--' + name); return i > 0 ? Number(process.argv[i + 1]) : d; };
const SECONDS = arg('seconds', 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(p / 100 * s.length))] : NaN; };
const fmt = (v) => (Number.isFinite(v) ? v.toFixed(2) : String(v));
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// Proportional memory of each process of a tree: Map pid → MiB.
function treePss(root) {
  const kids = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  const out = new Map();
  const walk = (pid) => {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) out.set(pid, Number(m[1]) / 1024);
    } catch { /* gone */ }
    for (const k of kids.get(pid) || []) walk(k);
  };
  walk(root);
  return out;
}

// What four views cost: the new processes (their renderers) and the growth
// of the processes that were there before.
function perView(before, after, n) {
  let added = 0;
  let grown = 0;
  for (const [pid, mib] of after) {
    if (before.has(pid)) grown += mib - before.get(pid);
    else added += mib;
  }
  return { newProcesses: [...after.keys()].filter((p) => !before.has(p)).length, newProcessesMiB: added, growthMiB: grown,
    perViewMiB: (added + Math.max(0, grown)) / n };
}

const pages = await servePages();
const app = await startApp({ name: 'bench-webviews' });
const out = { load: { start: load() } };
try {
  await app.bootEnded({ timeoutMs: 90000 });
  const origin = await app.eval('window.__ORVELLE__.window.current()');
  await app.eval(`(window.__fin = {}, window.__ORVELLE__.event.listen('cwv-page', (e) => {
    if (e.payload.kind === 'finished' && !window.__fin[e.payload.id]) window.__fin[e.payload.id] = performance.now(); }), true)`);

  // ---- ensure → "finished", memory per view
  await sleep(3000);
  const pssBefore = treePss(app.proc.pid);
  const finished = [];
  for (let i = 0; i < 4; i++) {
    const ms = await app.eval(`(async () => {
      const t0 = performance.now();
      await window.__ORVELLE__.core.invoke('canvas_webview_ensure', { id: 'v${i}', url: ${JSON.stringify(pages.url(`color-00ff0${i}.html`))},
        x: ${20 + i * 340}, y: 40, w: 320, h: 240, ox: 0, oy: 0 });
      while (!window.__fin['v${i}']) await new Promise((r) => setTimeout(r, 5));
      return window.__fin['v${i}'] - t0;
    })()`, { timeoutMs: 30000 });
    finished.push(ms);
  }
  await sleep(1500);
  const pssAfter = treePss(app.proc.pid);
  out.ensureToFinished = { firstMs: finished[0], laterMs: finished.slice(1) };
  out.memory = perView(pssBefore, pssAfter, 4);

  // ---- four views following a pan: 25 bounds calls/s each, round trips and frame intervals
  const pan = await app.eval(`(async () => {
    const inv = window.__ORVELLE__.core.invoke;
    const rtt = [];
    const frames = [];
    let last = performance.now();
    let on = true;
    const tick = (t) => { frames.push(t - last); last = t; if (on) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const end = performance.now() + ${SECONDS * 1000};
    let k = 0;
    const pending = [];
    while (performance.now() < end) {
      const step = k++;
      for (let i = 0; i < 4; i++) {
        const t0 = performance.now();
        pending.push(inv('canvas_webview_bounds', { id: 'v' + i, x: 20 + i * 340 + (step % 100), y: 40 + (step % 50), w: 320, h: 240,
          visible: true, zoom: null, radius: null, ox: 0, oy: 0 }).then(() => rtt.push(performance.now() - t0)));
      }
      await new Promise((r) => setTimeout(r, 40));
    }
    await Promise.all(pending);
    on = false;
    return { rtt, frames: frames.slice(2), calls: k * 4 };
  })()`, { timeoutMs: (SECONDS + 30) * 1000 });
  out.pan = { seconds: SECONDS, calls: pan.calls, rttP50Ms: pct(pan.rtt, 50), rttP99Ms: pct(pan.rtt, 99), rttMaxMs: Math.max(...pan.rtt),
    frameP50Ms: pct(pan.frames, 50), frameP95Ms: pct(pan.frames, 95) };
  await app.invoke('canvas_webview_close_all');

  // ---- views on their anchors after a move stops: a controller of the
  // bench's own (the page's is suspended) over the real host, whose answers
  // it times; one screenshot afterwards checks the views within 1 px.
  await app.eval(`(() => {
    QLMCanvasWebview.setSuspended(true);
    document.body.innerHTML = '';
    const c = document.createElement('div');
    c.className = 'qlm-canvas';
    c.style.cssText = 'position:absolute;left:0;top:0;width:1400px;height:880px;overflow:hidden;background:#fff';
    let html = '<div class="qlm-world" style="position:absolute;left:0;top:0;transform-origin:0 0;transform:matrix(1, 0, 0, 1, 0, 0)">';
    for (let i = 0; i < 4; i++) {
      html += '<div class="qlm-node" style="position:absolute;left:' + (40 + i * 330) + 'px;top:60px;width:300px;height:260px;background:#eee">'
        + '<div class="qlm-cwv-bar" style="height:30px"></div><div data-qlm-cwv="c' + i + '" data-qlm-cwv-url="${pages.url('color-ff00ff.html')}?' + i + '" style="height:230px"></div></div>';
    }
    c.innerHTML = html + '</div>';
    document.body.appendChild(c);
    const host = window.__ORVELLE__;
    window.__b = { inflight: 0, lastAnswer: 0, lastSent: 0 };
    window.__ctl = QLMCanvasWebview.create({
      invoke: (name, args) => {
        if (name !== 'canvas_webview_bounds') return host.core.invoke(name, args);
        __b.inflight++; __b.lastSent = performance.now();
        return host.core.invoke(name, args).finally(() => { __b.inflight--; __b.lastAnswer = performance.now(); });
      },
      listen: (n, f) => host.event.listen(n, f),
    });
    __ctl.install();
    return true;
  })()`);
  const expected = () => app.eval(`Array.from(document.querySelectorAll('[data-qlm-cwv]')).map((a) => {
    const c = a.closest('.qlm-node').getBoundingClientRect(), r = a.getBoundingClientRect(), b = a.previousElementSibling.getBoundingClientRect();
    const left = Math.max(r.left, c.left + 1), top = Math.max(r.top, c.top + 1, b.bottom + 1);
    return { left: Math.round(left) + ${origin.x}, top: Math.round(top) + ${origin.y}, right: Math.round(Math.min(r.right, c.right - 6)) + ${origin.x}, bottom: Math.round(Math.min(r.bottom, c.bottom - 6)) + ${origin.y} };
  })`);
  const misses = [];
  const onAnchors = async () => {
    const want = await expected();
    const shot = await screenshot(app.display);
    return want.every((w) => {
      const got = colorBox(shot, [255, 0, 255], { x0: w.left - 20, x1: w.right + 20, y0: w.top - 20, y1: w.bottom + 20 });
      const ok = got && ['left', 'top', 'right', 'bottom'].every((k) => Math.abs(got[k] - w[k]) <= 1);
      if (!ok && misses.length < 4) misses.push({ want: w, got });
      return ok;
    });
  };
  // After the move ends: the time until the last bounds answer, once nothing
  // is in flight and the controller has sent nothing for 300 ms.
  const quiet = () => app.eval(`new Promise((resolve) => {
    const end = __b.moveEnd;
    const check = () => {
      const now = performance.now();
      if (now - end > 400 && __b.inflight === 0 && now - __b.lastSent > 300) resolve(Math.max(0, __b.lastAnswer - end));
      else setTimeout(check, 20);
    };
    check();
  })`, { timeoutMs: 30000 });
  const t0 = Date.now();
  while (Date.now() - t0 < 30000 && !(await onAnchors())) await sleep(200);
  misses.length = 0;
  const moveStop = [];
  const resizeStop = [];
  let allOnAnchors = true;
  for (let round = 0; round < 6; round++) {
    const dx = round % 2 ? -60 : 60;
    const dy = round % 2 ? -20 : 20;
    // a pan of 300 ms in animation frames, then stop
    await app.eval(`new Promise((done) => { const w = document.querySelector('.qlm-world'); const t0 = performance.now();
      const base = new DOMMatrix(getComputedStyle(w).transform);
      const f = (t) => { const k = Math.min(1, (t - t0) / 300); w.style.transform = 'matrix(1, 0, 0, 1, ' + (base.e + ${dx} * k) + ', ' + (base.f + ${dy} * k) + ')';
        if (k < 1) requestAnimationFrame(f); else { __b.moveEnd = performance.now(); done(true); } };
      requestAnimationFrame(f); })`);
    moveStop.push(await quiet());
    allOnAnchors = (await onAnchors()) && allOnAnchors;
    // every card resized at once, then nothing
    await app.eval(`(__b.moveEnd = performance.now(), document.querySelectorAll('.qlm-node').forEach((n) => { n.style.height = '${round % 2 ? 260 : 300}px'; }),
      document.querySelectorAll('[data-qlm-cwv]').forEach((a) => { a.style.height = '${round % 2 ? 230 : 270}px'; }), true)`);
    resizeStop.push(await quiet());
    allOnAnchors = (await onAnchors()) && allOnAnchors;
  }
  out.afterStop = { moveMs: moveStop, resizeMs: resizeStop, allWithin1px: allOnAnchors, misses,
    note: 'from the end of the move (or the resize) to the host answer of the last bounds call; the views were then checked on a screenshot' };
  await app.eval('(__ctl.closeAll(), true)');

  // ---- the controller's pass with 20 anchors (its own instance over a host that only counts)
  const passes = await app.eval(`(() => {
    document.body.innerHTML = '';
    const c = document.createElement('div');
    c.className = 'qlm-canvas';
    c.style.cssText = 'position:absolute;left:0;top:0;width:1400px;height:880px;overflow:hidden';
    let html = '<div class="qlm-world" style="position:absolute;left:0;top:0;transform-origin:0 0;transform:matrix(1, 0, 0, 1, 0, 0)">';
    for (let i = 0; i < 20; i++) {
      html += '<div class="qlm-node" style="position:absolute;left:' + (20 + (i % 5) * 270) + 'px;top:' + (20 + Math.floor(i / 5) * 210) + 'px;width:250px;height:190px">'
        + '<div class="qlm-cwv-bar" style="height:24px"></div><div data-qlm-cwv="p' + i + '" data-qlm-cwv-url="https://example.org/' + i + '" style="height:160px"></div></div>';
    }
    c.innerHTML = html + '</div>';
    document.body.appendChild(c);
    const counts = {};
    const ctl = QLMCanvasWebview.create({
      invoke: async (name) => { counts[name] = (counts[name] || 0) + 1; return name === 'canvas_webview_metrics' ? { frameW: innerWidth, frameH: innerHeight, scale: 1 } : name === 'canvas_webview_state' ? { open: true, url: '' } : true; },
      listen: () => Promise.resolve(() => {}), raf: () => 0, caf: () => {}, debug: () => {},
    });
    ctl.install();
    return new Promise((resolve) => setTimeout(async () => {
      let t = performance.now();
      for (let i = 0; i < 30; i++) { ctl.runPass(t += 40); await null; }
      const moving = [];
      const world = document.querySelector('.qlm-world');
      for (let i = 0; i < 200; i++) {
        world.style.transform = 'matrix(1, 0, 0, 1, ' + (i % 40) + ', ' + (i % 20) + ')';
        const a = performance.now(); ctl.runPass(t += 40); moving.push(performance.now() - a);
        await null;
      }
      await new Promise((r) => setTimeout(r, 50));
      const before = counts.canvas_webview_bounds || 0;
      const rest = [];
      for (let i = 0; i < 200; i++) { const a = performance.now(); ctl.runPass(t += 40); rest.push(performance.now() - a); await null; }
      await new Promise((r) => setTimeout(r, 50));
      resolve({ moving, rest, boundsAtRest: (counts.canvas_webview_bounds || 0) - before, ensures: counts.canvas_webview_ensure });
    }, 100));
  })()`, { timeoutMs: 60000 });
  out.controllerPass = { anchors: 20, ensures: passes.ensures, movingMedianMs: pct(passes.moving, 50), movingP95Ms: pct(passes.moving, 95),
    restMedianMs: pct(passes.rest, 50), restP95Ms: pct(passes.rest, 95), boundsCallsAtRest: passes.boundsAtRest };
} finally {
  out.load.end = load();
  await app.stop();
  await pages.close();
}

const r = out;
console.log(JSON.stringify(r, null, 1));
console.log(`bounds round trip p50 ${fmt(r.pan?.rttP50Ms)} ms, p99 ${fmt(r.pan?.rttP99Ms)} ms (goal ≤ 1 / ≤ 8); frame p95 ${fmt(r.pan?.frameP95Ms)} ms (≤ 50)`);
console.log(`ensure → finished: first ${fmt(r.ensureToFinished?.firstMs)} ms (≤ 1500), later ${r.ensureToFinished?.laterMs.map(fmt).join(', ')} ms (≤ 500); ${fmt(r.memory?.perViewMiB)} MiB per view (≤ 100; ${r.memory?.newProcesses} new processes)`);
console.log(`on anchors after a move stops: ${r.afterStop?.moveMs.map(fmt).join(', ')} ms (≤ 100); after a resize: ${r.afterStop?.resizeMs.map(fmt).join(', ')} ms (≤ 250); all within 1 px on the screenshots: ${r.afterStop?.allWithin1px}`);
console.log(`controller pass, 20 anchors: moving median ${fmt(r.controllerPass?.movingMedianMs)} ms, p95 ${fmt(r.controllerPass?.movingP95Ms)} ms; at rest median ${fmt(r.controllerPass?.restMedianMs)}, p95 ${fmt(r.controllerPass?.restP95Ms)} ms (≤ 1 / ≤ 4); bounds calls at rest ${r.controllerPass?.boundsCallsAtRest}`);
console.log(`load ${r.load.start} → ${r.load.end}`);
