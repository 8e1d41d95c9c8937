#!/usr/bin/env node
// Data-health figures in the browser edition (Debian's Chromium, the built
// page with its start held back), timed in the page:
//  - migrateWorkspace of a 2,000-node board document: goal ≤ 50 ms;
//  - the storage check (local storage and database probes): goal ≤ 50 ms;
//  - a snapshot save of 4 MiB of keys: goal ≤ 300 ms; list of seven: ≤ 300 ms;
//  - node-group library read + write of 500 groups (5 MB): goal ≤ 150 ms;
//  - export, then import, of a 2,000-node board: goal ≤ 400 ms each;
//    the same with 50 stored 1 MB images named by the board (reported).
// Usage: node e2e/lib/run-lock.mjs node bench/data-health-browser.mjs [--runs=N]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../e2e/lib/serve.mjs';
import { launchBrowser } from '../e2e/lib/browser.mjs';

const RUNS = Number((process.argv.find((a) => a.startsWith('--runs=')) || '--runs=5').split('=')[1]) || 5;

function median(xs) { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; }

async function main() {
  if (!fs.existsSync(path.join(WEB_DIR, 'index.html'))) throw new Error('dist/web is missing: run npm run build first');
  const server = await serveStatic();
  const browser = await launchBrowser();
  const page = browser.page;
  await browser.context.addInitScript(() => { window.__QLM_BOOT_MANUAL__ = true; });
  const results = {};
  const add = (k, v) => { (results[k] = results[k] || []).push(v); };
  try {
    for (let r = 0; r < RUNS; r++) {
      await page.goto(server.url + '__blank__');
      await page.evaluate(async () => {
        localStorage.clear();
        await new Promise((res) => { const q = indexedDB.deleteDatabase('qlm_web'); q.onsuccess = q.onerror = q.onblocked = () => res(); });
      });
      await page.goto(server.url);
      await page.waitForFunction(() => !!(window.QLMBoardTransfer && window.QLMStorageAutoBackup && window.QLMImageRefs));
      const f = await page.evaluate(async () => {
        const out = {};
        const time = async (fn) => { const t0 = performance.now(); const v = await fn(); return [performance.now() - t0, v]; };
        const node = (i) => ({ id: 'n' + i, type: i % 5 === 0 ? 'gen' : 'prompt', x: (i % 40) * 300, y: Math.floor(i / 40) * 260, w: 264,
          data: { text: '提示词 prompt ' + i + ' '.repeat(40), title: 'P' + i, result: i % 5 === 0 ? { items: [{ url: 'https://e.invalid/' + i }] } : undefined } });
        const nodes = Array.from({ length: 2000 }, (_, i) => node(i));
        const edges = Array.from({ length: 1999 }, (_, i) => ({ id: 'e' + i, from: 'n' + i, to: 'n' + (i + 1) }));
        const doc = { workspaces: [{ id: 'ws1', name: 'B', nodes, edges, groups: [] }], activeId: 'ws1', rev: 3 };
        [out.migrate] = await time(() => QLMStorageMigrations.migrateWorkspace(doc));
        [out.check] = await time(() => QLMStorageHealth.check());

        // 4 MiB of keys (JSON text) in local storage.
        localStorage.setItem('qlm_web_big', 'x'.repeat(4 * 1048576 - 40));
        const backup = QLMStorageAutoBackup.create({});
        [out.save] = await time(() => backup.save('manual'));
        for (let i = 0; i < 6; i++) await backup.save('manual');
        let listed;
        [out.list, listed] = await time(() => backup.list());
        if (listed.length !== 7) throw new Error('list ' + listed.length);
        localStorage.removeItem('qlm_web_big');

        // 500 groups, 5 MB.
        // Texts as storage gives them back (flat strings, not repeat() ropes).
        const groups = JSON.parse(JSON.stringify(Array.from({ length: 500 }, (_, i) => ({ id: 'g' + i, name: '组 ' + i,
          nodes: [{ id: 'a', type: 'prompt', x: 0, y: 0, data: { text: ('提示词 prompt ' + i + ' ').repeat(800).slice(0, 10000) } }] }))));
        await QLMNodeGroups.write(groups, []);
        [out.groups] = await time(async () => { const d = await QLMNodeGroups.read(); await QLMNodeGroups.write(d.groups, d.groupGroups); });

        // Export and import of the 2,000-node board.
        let saved = null;
        const exportWith = (list) => QLMBoardTransfer.createVLExportCanvas({
          nodes: list, edges, groups: [], saveBlob: async (b) => { saved = b; }, askInput: async (o) => o.value, setNotice() {},
        });
        [out.exportPlain] = await time(() => exportWith(nodes).exportCanvas());
        const file = saved;
        let committed = null;
        const importer = QLMBoardTransfer.createVLImportCanvas({
          nodes: [], edges: [], groups: [], commitCanvas: (n) => { committed = n; }, pushHistory() {}, setSel() {}, setNotice() {},
        });
        [out.importPlain] = await time(() => importer.importCanvasFile(file, false));
        if (!committed || committed.length !== 2000) throw new Error('import');

        // 50 stored 1 MB images named by ref nodes of the board.
        const refs = [];
        for (let i = 0; i < 50; i++) {
          const bytes = new Uint8Array(1048576);
          for (let j = 0; j < bytes.length; j += 65536) crypto.getRandomValues(bytes.subarray(j, j + 65536));
          bytes.set([137, 80, 78, 71, 13, 10, 26, 10, i]);
          let s = '';
          for (let j = 0; j < bytes.length; j += 32768) s += String.fromCharCode.apply(null, bytes.subarray(j, j + 32768));
          refs.push(await QLMImageRefs.wImgRefWrite('data:image/png;base64,' + btoa(s)));
        }
        if (refs.some((x) => !x)) throw new Error('image store refused');
        const withImages = nodes.map((n, i) => (i < 50 ? { id: 'r' + i, type: 'ref', x: n.x, y: n.y, data: { data: refs[i], url: '' } } : n));
        [out.exportImages] = await time(() => exportWith(withImages).exportCanvas());
        out.imagesFileMB = saved.size / 1048576;
        const imgFile = saved;
        [out.importImages] = await time(() => importer.importCanvasFile(imgFile, false));
        return out;
      });
      for (const [k, v] of Object.entries(f)) add(k, v);
    }
  } finally {
    await browser.close();
    await server.close();
  }
  const load = os.loadavg().map((x) => x.toFixed(2)).join(', ');
  const line = (k, label, goal) => console.log(`[bench][data-health-browser] ${label}: median ${median(results[k]).toFixed(1)} ms (runs: ${results[k].map((x) => x.toFixed(1)).join(', ')}${goal ? '; goal ≤ ' + goal + ' ms' : ''})`);
  console.log(`[bench][data-health-browser] load average ${load}`);
  line('migrate', 'migrateWorkspace of a 2,000-node document', 50);
  line('check', 'storage check', 50);
  line('save', 'snapshot save of 4 MiB', 300);
  line('list', 'list of seven snapshots', 300);
  line('groups', 'node-group library read + write of 500 groups (5 MB)', 150);
  line('exportPlain', 'export of a 2,000-node board', 400);
  line('importPlain', 'import of a 2,000-node board', 400);
  line('exportImages', 'export with 50 stored 1 MB images (file ' + median(results.imagesFileMB).toFixed(1) + ' MB)', 0);
  line('importImages', 'import of that file', 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
