#!/usr/bin/env node
// The end of a run and the memory reclaim on the real desktop host:
//   - automatic download of a 10-image run whose images are ~2 MB PNGs: the
//     time from the run's end to the last file in the export folder (goal
//     ≤ 1.5 s);
//   - wReclaimMemoryNow("manual") with 4 open boards, 2,000 nodes and 300
//     images (goal ≤ 300 ms), and the process-tree figure before and 10 s
//     after.
// Needs port 30092: node e2e/lib/run-lock.mjs node bench/run-end-desktop.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { startFakeServices } from '../e2e/fake-services/server.mjs';
import { startXvfb } from '../e2e/lib/desktop.mjs';
import { openDesktopApp } from '../e2e/lib/app-page.mjs';
import { rgbaPng } from '../e2e/lib/desktop-services.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const r1 = (x) => Math.round(x * 10) / 10;

async function main() {
  const out = { loadBefore: os.loadavg().map(r1) };
  const xvfb = await startXvfb();
  const fake = await startFakeServices({ port: 30092, services: [{ prefix: '/a', key: 'sk-a' }] });
  const ms = await openDesktopApp({ display: xvfb.display, name: 'bench-run-end' });
  try {
    await ms.ev((b) => globalThis.QLMServiceApi.api('config', {
      providers: [{ id: 'p1', name: 'Fake', baseUrl: b, fallbacks: [], keys: [{ id: 'k1', name: 'K', value: 'sk-a' }], models: ['gpt-image-2'] }],
      canvas: { generationConcurrency: 4 },
    }), fake.base('/a'));
    // ten distinct ~2 MB PNGs (noise does not compress)
    const urls = [];
    for (let i = 0; i < 10; i++) {
      const px = crypto.randomBytes(720 * 720 * 4);
      urls.push(fake.serveFile('big' + i + '.png', rgbaPng(720, 720, px), 'image/png'));
    }
    for (const u of urls) fake.script('/a/images/generations', { status: 200, body: { created: 1, data: [{ url: u }] } });
    const dir = path.join(ms.dataDir, 'bench-export');
    fs.mkdirSync(dir, { recursive: true });
    await ms.ev((d) => { globalThis.QLMDesktop.setAutoDownload(true); globalThis.QLMDesktop.setDownloadDir(d); return true; }, dir);
    const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });
    const id = 'ws_bench_dl';
    await ms.seed([{ id, name: 'DL', groups: [], nodes: [N('p', 'prompt', 0, 0, { text: 'x' }), N('g', 'gen', 300, 0, { provider: 'p1', keyGroup: 'k1', model: 'gpt-image-2', variants: 10 })], edges: [{ id: 'e', from: 'p', to: 'g' }] }], id);
    await ms.ev(() => { window.__run = { done: false }; globalThis.QLMMainScreen.current().runNode('g').then((n) => { window.__run = { done: true, n }; }); return true; });
    await ms.waitFor(() => window.__run && window.__run.done, undefined, 180000);
    const ended = Date.now();
    let last = 0;
    while (Date.now() - ended < 30000) {
      const files = fs.readdirSync(dir).filter((f) => f.startsWith('gen_'));
      if (files.length >= 10) { last = Date.now(); break; }
      await sleep(5);
    }
    const files = fs.readdirSync(dir).filter((f) => f.startsWith('gen_'));
    out.download = { files: files.length, bytesEach: files.length ? fs.statSync(path.join(dir, files[0])).size : 0, lastFileAfterRunEndMs: last ? last - ended : null };

    // reclaim: 4 boards × 500 nodes, 300 of them ref nodes with their own inline picture
    const boards = [];
    let img = 0;
    for (let b = 0; b < 4; b++) {
      const nodes = [];
      for (let i = 0; i < 500; i++) {
        if (img < 300 && i % 5 === 0) {
          const px = crypto.randomBytes(48 * 48 * 4);
          nodes.push(N('r' + b + '_' + i, 'ref', (i % 25) * 300, Math.floor(i / 25) * 300, { url: '', data: 'data:image/png;base64,' + rgbaPng(48, 48, px).toString('base64'), name: 'i' + img + '.png' }));
          img += 1;
        } else nodes.push(N('p' + b + '_' + i, 'prompt', (i % 25) * 300, Math.floor(i / 25) * 300, { text: 'prompt ' + i }));
      }
      boards.push({ id: 'ws_bench_' + b, name: 'B' + b, groups: [], nodes, edges: [] });
    }
    await ms.seed(boards, boards[0].id);
    for (const b of boards) {
      await ms.ev((x) => globalThis.QLMMainScreen.current().switchWs(x), b.id);
      await ms.waitFor((x) => globalThis.QLMMainScreen.current().activeWsIdRef.current === x && globalThis.QLMMainScreen.current().refs.nodes.length === 500, b.id, 60000);
    }
    await sleep(3000);
    const tree = () => ms.ev(() => window.__ORVELLE__.core.invoke('app_memory_tree_mb', {}));
    const treeBefore = await tree();
    const r = await ms.ev(async () => {
      const t0 = performance.now();
      const res = await globalThis.QLMMainScreen.current().wReclaimMemoryNow('manual');
      return { ms: performance.now() - t0, res };
    });
    await sleep(10000);
    out.reclaim = { tabs: 4, nodes: 2000, images: img, ms: r1(r.ms), freed: r.res && r.res.freed, heapBefore: r.res && r.res.before, heapAfter: r.res && r.res.after, treeBeforeMb: treeBefore, treeAfter10sMb: await tree() };
  } finally {
    await ms.close();
    await fake.close();
    await xvfb.stop();
  }
  out.loadAfter = os.loadavg().map(r1);
  console.log(JSON.stringify(out, null, 1));
}

main().catch((e) => { console.error(e); process.exit(1); });
