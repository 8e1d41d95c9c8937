#!/usr/bin/env node
// Full backup in the browser edition (Debian's Chromium, the built page):
// 100 boards holding 20,000 nodes and 500 gallery images of 2 MB in the
// image store are exported as a ZIP (goal ≤ 30 s, the renderer's resident
// memory at most 300 MiB above its level before), then restored by
// overwrite into a fresh profile (goal ≤ 60 s, same memory bound).
// Memory is the renderer processes' resident memory, sampled every 20 ms
// while the step runs.
// Usage: node bench/backup-browser.mjs [--boards=100] [--nodes=20000] [--images=500] [--mb=2]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../e2e/lib/serve.mjs';
import { openBrowserMainScreen } from '../e2e/lib/main-screen.mjs';

const arg = (name, d) => Number((process.argv.find((a) => a.startsWith('--' + name + '=')) || '').split('=')[1]) || d;
const BOARDS = arg('boards', 100);
const NODES = arg('nodes', 20000);
const IMAGES = arg('images', 500);
const MB = arg('mb', 2);
const MIB = 1048576;

// The renderer processes of the Chromium whose profile is `dir`.
function rendererPids(dir) {
  const all = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const cmd = fs.readFileSync('/proc/' + d + '/cmdline', 'utf8');
      const stat = fs.readFileSync('/proc/' + d + '/stat', 'utf8');
      all.push({ pid: Number(d), ppid: Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]), cmd });
    } catch { /* gone */ }
  }
  const root = all.find((p) => p.cmd.includes('--user-data-dir=' + dir) && !p.cmd.includes('--type='));
  if (!root) return [];
  const out = [];
  const walk = (pid) => { for (const c of all.filter((p) => p.ppid === pid)) { if (c.cmd.includes('--type=renderer')) out.push(c.pid); walk(c.pid); } };
  walk(root.pid);
  return out;
}
function rssMiB(pids) {
  let kib = 0;
  for (const p of pids) { try { kib += Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/' + p + '/status', 'utf8'))[1]); } catch { /* gone */ } }
  return kib / 1024;
}
async function sampled(dir, step) {
  const pids = rendererPids(dir);
  const before = rssMiB(pids);
  let peak = before;
  let on = true;
  const sampler = (async () => { while (on) { peak = Math.max(peak, rssMiB(rendererPids(dir))); await new Promise((r) => setTimeout(r, 20)); } })();
  const t0 = Date.now();
  try {
    const value = await step();
    return { ms: Date.now() - t0, extraMiB: peak - before, value };
  } finally { on = false; await sampler; }
}

async function main() {
  if (!fs.existsSync(path.join(WEB_DIR, 'index.html'))) throw new Error('dist/web is missing: run npm run build first');
  const server = await serveStatic();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-backup-'));
  const file = path.join(tmp, 'backup.zip');
  let exp;
  let res;
  try {
    const a = await openBrowserMainScreen({ url: server.url });
    try {
      const setup = await a.ev(async ({ boards, nodes, images, mb }) => {
        const app = QLMMainScreen.current();
        const per = Math.ceil(nodes / boards);
        const list = [];
        for (let b = 0; b < boards; b++) {
          const ns = [];
          for (let i = 0; i < per && b * per + i < nodes; i++) ns.push({ id: 'n' + i, type: 'prompt', x: (i % 20) * 300, y: Math.floor(i / 20) * 240, data: { text: '提示词 ' + b + '-' + i + ' a quiet harbour at dawn, soft light' } });
          list.push({ id: 'ws_b' + b, name: '画板 ' + b, nodes: ns, edges: ns.slice(1).map((n, i) => ({ id: 'e' + i, from: ns[i].id, to: n.id })), groups: [] });
        }
        const w = await app.api('workspaces', { workspaces: list, activeId: list[0].id });
        if (w && w.ok === false) throw new Error('boards: ' + JSON.stringify(w));
        const store = QLMImageRefs.IDB;
        const head = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
        const body = new Uint8Array(mb * 1048576 - head.length);
        for (let i = 0; i < body.length; i += 65536) crypto.getRandomValues(body.subarray(i, Math.min(body.length, i + 65536)));
        const now = Date.now();
        const files = [];
        for (let i = 0; i < images; i++) {
          body[0] = i & 255; body[1] = (i >> 8) & 255;
          const name = 'gen_' + (now - i) + '_' + i + '.png';
          const ok = await store.put('out_orig_' + name, new Blob([head, body], { type: 'image/png' }));
          if (ok === false) throw new Error('image put failed at ' + i);
          files.push({ name, url: '', size: mb * 1048576, mtime: now - i, w: 1024, h: 1024, origIdb: 'out_orig_' + name, orig: true });
        }
        const r = await app.api('outputs', { action: 'restore', files });
        if (!r.ok) throw new Error('gallery: ' + JSON.stringify(r));
        return { gallery: (await app.api('outputs')).files.length };
      }, { boards: BOARDS, nodes: NODES, images: IMAGES, mb: MB });
      if (setup.gallery !== IMAGES) throw new Error('gallery holds ' + setup.gallery);
      const download = a.page.waitForEvent('download', { timeout: 600000 });
      exp = await sampled(a.browser.userDataDir, () => a.ev(() => QLMBackupOps.exportBackup(
        { prompts: true, nodeGroups: true, workspaces: true, config: true, withKeys: true, outputs: true }, { ask: async () => true })));
      if (!exp.value.ok) throw new Error('export: ' + exp.value.error);
      await (await download).saveAs(file);
    } finally { await a.close(); }

    const b = await openBrowserMainScreen({ url: server.url });
    try {
      await b.ev(() => { const i = document.createElement('input'); i.type = 'file'; i.id = 'bench-file'; document.body.appendChild(i); return true; });
      await b.page.setInputFiles('#bench-file', file);
      res = await sampled(b.browser.userDataDir, () => b.ev(async () => {
        const read = await QLMBackupOps.readBackupFile(document.getElementById('bench-file').files[0], {});
        if (!read.ok) return { ok: false, error: read.error };
        // where the time goes: the start of each phase the restore reports
        const phases = [];
        let t = performance.now();
        let name = 'read';
        const onStatus = (text) => {
          const next = String(text).replace(/[\d\s/]+$/, '');
          if (next === name) return;
          const now = performance.now();
          phases.push(name + ' ' + ((now - t) / 1000).toFixed(1) + ' s');
          name = next; t = now;
        };
        const r = await QLMBackupOps.restoreBackup(read.backup, { parts: ['config', 'prompts', 'nodeGroups', 'workspaces', 'outputs'] }, {}, { onStatus });
        onStatus('end');
        return { ok: r.ok, text: r.text || r.error, images: r.images, failed: (r.failed || []).length, phases };
      }));
      if (!res.value.ok) throw new Error('restore: ' + res.value.text);
    } finally { await b.close(); }
  } finally {
    await server.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  const load = os.loadavg().map((x) => x.toFixed(2)).join(', ');
  const size = exp.value.images;
  console.log(`[bench][backup-browser] load average ${load}`);
  console.log(`[bench][backup-browser] ${BOARDS} boards / ${NODES} nodes / ${IMAGES} × ${MB} MB gallery images`);
  console.log(`[bench][backup-browser] export ZIP: ${(exp.ms / 1000).toFixed(1)} s (goal ≤ 30 s), ${size} images written, renderer memory +${exp.extraMiB.toFixed(0)} MiB (goal ≤ 300 MiB)`);
  console.log(`[bench][backup-browser] restore by overwrite: ${(res.ms / 1000).toFixed(1)} s (goal ≤ 60 s), ${res.value.images} images written, ${res.value.failed} failed, renderer memory +${res.extraMiB.toFixed(0)} MiB (goal ≤ 300 MiB)`);
  console.log(`[bench][backup-browser] restore phases: ${res.value.phases.join(' · ')}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
