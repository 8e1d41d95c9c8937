#!/usr/bin/env node
// Full backup on the real desktop host under Xvfb: 100 boards holding 20,000
// nodes and 500 gallery images of 2 MB in the file store are exported as a
// ZIP through the host's save dialog, written in pieces of about 64 MiB
// (goal ≤ 30 s, the renderer's resident memory at most 300 MiB above its
// level before), then restored by overwrite into a fresh data directory
// (goal ≤ 30 s, same memory bound). The dialog is answered with xdotool.
// Beside them, in the same run: `zip -0` of the same image files plus a sync
// of the archive, and `unzip` of that archive plus a sync of what it wrote.
// Every gallery image is read back after the restore (its size and CRC-32 as
// the host reads them): a run that lost or changed any fails instead of
// giving figures.
// Needs the built host (QLM_APP_BIN, else build/host-release/shell/orvelle).
// With --profile=<prefix>, the page's CPU profile of the export and of the
// restore is written to <prefix>-export.cpuprofile and
// <prefix>-restore.cpuprofile and its heaviest functions are printed.
// Usage: node e2e/lib/run-lock.mjs node bench/backup-desktop.mjs [--boards=100] [--nodes=20000] [--images=500] [--mb=2] [--profile=<prefix>]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startXvfb } from '../e2e/lib/desktop.mjs';
import { openDesktopMainScreen } from '../e2e/lib/main-screen.mjs';
import { rendererPids, totalRssMiB } from './procs.mjs';

const arg = (name, d) => Number((process.argv.find((a) => a.startsWith('--' + name + '=')) || '').split('=')[1]) || d;
const BOARDS = arg('boards', 100);
const NODES = arg('nodes', 20000);
const IMAGES = arg('images', 500);
const MB = arg('mb', 2);
const PROFILE = (process.argv.find((a) => a.startsWith('--profile=')) || '').slice('--profile='.length);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Self and inclusive time of the profile's heaviest functions, in ms.
function summarizeProfile(profile, top = 15) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parentOf = new Map();
  for (const n of profile.nodes) for (const c of n.children || []) parentOf.set(c, n.id);
  const dt = profile.timeDeltas || [];
  const samples = profile.samples || [];
  const name = (f) => (f.functionName || '(anonymous)') + (f.url ? ' ' + f.url.replace(/^.*\//, '').replace(/\?.*$/, '') + ':' + (f.lineNumber + 1) : '');
  const self = new Map();
  const incl = new Map();
  let total = 0;
  for (let i = 0; i < samples.length; i++) {
    const ms = (dt[i] || 0) / 1000;
    total += ms;
    const n = byId.get(samples[i]);
    if (!n) continue;
    self.set(name(n.callFrame), (self.get(name(n.callFrame)) || 0) + ms);
    const seen = new Set();
    for (let id = samples[i]; id != null; id = parentOf.get(id)) {
      const f = byId.get(id).callFrame;
      if (!f.url || !f.functionName) continue;
      const k = name(f);
      if (seen.has(k)) continue;
      seen.add(k);
      incl.set(k, (incl.get(k) || 0) + ms);
    }
  }
  const rows = (m) => [...m.entries()].sort((a, b) => b[1] - a[1]).slice(0, top).map(([k, v]) => '    ' + v.toFixed(0).padStart(7) + ' ms  ' + k).join('\n');
  return '  total ' + total.toFixed(0) + ' ms\n  self:\n' + rows(self) + '\n  inclusive:\n' + rows(incl);
}

async function profiled(app, what, step) {
  if (!PROFILE) return step();
  await app.client.Profiler.enable();
  await app.client.Profiler.setSamplingInterval({ interval: 500 });
  await app.client.Profiler.start();
  try { return await step(); } finally {
    const { profile } = await app.client.Profiler.stop();
    fs.writeFileSync(PROFILE + '-' + what + '.cpuprofile', JSON.stringify(profile));
    console.log('[bench][backup-desktop] page profile of the ' + what + ':\n' + summarizeProfile(profile));
  }
}

// The renderers' resident memory above its level before, and the host's
// own (the engine keeps the page's blobs in the host process).
async function sampled(host, step) {
  const before = totalRssMiB(rendererPids(host));
  const hostBefore = totalRssMiB([host]);
  let peak = before;
  let hostPeak = hostBefore;
  let on = true;
  const sampler = (async () => {
    while (on) {
      peak = Math.max(peak, totalRssMiB(rendererPids(host)));
      hostPeak = Math.max(hostPeak, totalRssMiB([host]));
      await sleep(50);
    }
  })();
  const t0 = Date.now();
  try { return { value: await step(), ms: Date.now() - t0, extraMiB: peak - before, hostExtraMiB: hostPeak - hostBefore }; } finally { on = false; await sampler; }
}

async function answerSaveDialog(display, title, filePath) {
  const env = { ...process.env, DISPLAY: display };
  let win = '';
  for (let i = 0; i < 1200 && !win; i++) {
    try { win = execFileSync('xdotool', ['search', '--name', '^' + title + '$'], { env, encoding: 'utf8' }).trim().split('\n')[0]; } catch { win = ''; }
    if (!win) await sleep(50);
  }
  if (!win) throw new Error('no save dialog');
  await sleep(300);
  execFileSync('xdotool', ['windowfocus', win], { env });
  await sleep(100);
  execFileSync('xdotool', ['key', 'ctrl+a'], { env });
  execFileSync('xdotool', ['type', '--delay', '5', filePath], { env });
  execFileSync('xdotool', ['key', 'Return'], { env });
}

// The same bytes through the system's own tools: the gallery's image files
// stored (not compressed) into a ZIP and synced, then unpacked and synced.
function zipBaseline(gallery, out) {
  const zipFile = path.join(out, 'tools.zip');
  const unpacked = path.join(out, 'unpacked');
  const t0 = Date.now();
  execFileSync('sh', ['-c', 'cd "$1" && zip -0 -q -r "$2" . && sync -f "$2"', 'sh', gallery, zipFile]);
  const zipMs = Date.now() - t0;
  const t1 = Date.now();
  execFileSync('sh', ['-c', 'mkdir -p "$2" && unzip -q "$1" -d "$2" && sync -f "$2"', 'sh', zipFile, unpacked]);
  const unzipMs = Date.now() - t1;
  const bytes = fs.statSync(zipFile).size;
  fs.rmSync(zipFile, { force: true });
  fs.rmSync(unpacked, { recursive: true, force: true });
  return { zipMs, unzipMs, bytes };
}

// Every gallery image the page's store holds, by key: its size and CRC-32
// as the host reads them from its file.
async function storedImages(h) {
  const list = await h.ev(async () => {
    const store = QLMImageRefs.IDB;
    const answer = await QLMMainScreen.current().api('outputs');
    const files = Array.isArray(answer) ? answer : (answer.files || []);
    const out = [];
    for (const e of files) {
      const f = e.origIdb ? await store.fileEntry(e.origIdb) : null;
      if (f) out.push([e.origIdb, f.size + ':' + f.crc]);
    }
    return out;
  });
  return new Map(list);
}

async function main() {
  const xvfb = await startXvfb();
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bench-backup-desk-'));
  const file = path.join(out, 'backup.zip');
  let exp;
  let res;
  let tools = null;
  let before = null;
  let after = null;
  try {
    const a = await openDesktopMainScreen({ display: xvfb.display, name: 'bench-backup-desktop' });
    try {
      await a.ev(async ({ boards, nodes, images, mb }) => {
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
          const name = 'gen_' + (now - i) + '_' + i + '.png';
          files.push({ name, url: '', size: mb * 1048576, mtime: now - i, w: 1024, h: 1024, origIdb: 'out_orig_' + name, orig: true });
        }
        // The entries are listed before their images are stored, as the
        // gallery itself does: the boards' image sweep deletes stored gallery
        // images that no entry names (it did so with the images stored first,
        // and the export then held fewer of them).
        const r = await app.api('outputs', { action: 'restore', files });
        if (!r.ok) throw new Error('gallery: ' + JSON.stringify(r));
        for (let i = 0; i < images; i++) {
          body[0] = i & 255; body[1] = (i >> 8) & 255;
          const ok = await store.put(files[i].origIdb, new Blob([head, body], { type: 'image/png' }));
          if (ok === false) throw new Error('image put failed at ' + i + ': ' + QLMStorageFile.lastError);
        }
        await QLMStorageFile.flushAll();
        return true;
      }, { boards: BOARDS, nodes: NODES, images: IMAGES, mb: MB });
      before = await storedImages(a);
      if (before.size !== IMAGES) throw new Error('stored before the export: ' + before.size + ' of ' + IMAGES + ' images');
      exp = await profiled(a.app, 'export', () => sampled(a.app.proc.pid, async () => {
        await a.ev(() => {
          window.__qlmExport = QLMBackupOps.exportBackup({ prompts: true, nodeGroups: true, workspaces: true, config: true, withKeys: true, outputs: true }, { ask: async () => true });
          return true;
        });
        await answerSaveDialog(xvfb.display, '导出备份', file);
        return a.app.eval('window.__qlmExport', { timeoutMs: 900000 });
      }));
      if (!exp.value.ok) throw new Error('export: ' + exp.value.error);
      tools = zipBaseline(path.join(await a.app.eval('QLMStorageFile.dir()'), 'images', 'gallery'), out);
    } finally { await a.close(); }

    const b = await openDesktopMainScreen({ display: xvfb.display, name: 'bench-backup-desktop' });
    try {
      await b.ev(() => { const i = document.createElement('input'); i.type = 'file'; i.id = 'bench-file'; document.body.appendChild(i); return true; });
      const { client } = b.app;
      await client.DOM.enable();
      const { root } = await client.DOM.getDocument();
      const { nodeId } = await client.DOM.querySelector({ nodeId: root.nodeId, selector: '#bench-file' });
      await client.DOM.setFileInputFiles({ nodeId, files: [file] });
      res = await profiled(b.app, 'restore', () => sampled(b.app.proc.pid, () => b.app.eval(`(async () => {
        const read = await QLMBackupOps.readBackupFile(document.getElementById('bench-file').files[0], {});
        if (!read.ok) return { ok: false, text: read.error };
        const r = await QLMBackupOps.restoreBackup(read.backup, { parts: ['config', 'prompts', 'nodeGroups', 'workspaces', 'outputs'] }, {});
        return { ok: r.ok, text: r.text || r.error, images: r.images, failed: (r.failed || []).length };
      })()`, { timeoutMs: 900000 })));
      if (!res.value.ok) throw new Error('restore: ' + res.value.text);
      after = await storedImages(b);
    } finally { await b.close(); }
  } finally {
    await xvfb.stop();
    fs.rmSync(out, { recursive: true, force: true });
  }
  // A backup that lost images is a fault, not a figure.
  const lost = [...before].filter(([k, v]) => after.get(k) !== v).map(([k]) => k);
  if (exp.value.images !== IMAGES || res.value.images !== IMAGES || res.value.failed || lost.length || after.size !== before.size) {
    throw new Error('images: ' + IMAGES + ' stored, ' + exp.value.images + ' exported, ' + res.value.images + ' restored (' + res.value.failed + ' failed), ' + after.size + ' stored after, ' + lost.length + ' missing or changed: ' + lost.slice(0, 3).join(', '));
  }
  const load = os.loadavg().map((x) => x.toFixed(2)).join(', ');
  console.log(`[bench][backup-desktop] load average ${load}`);
  console.log(`[bench][backup-desktop] ${BOARDS} boards / ${NODES} nodes / ${IMAGES} × ${MB} MB gallery images`);
  console.log(`[bench][backup-desktop] export ZIP through the save dialog, written in pieces: ${(exp.ms / 1000).toFixed(1)} s (goal ≤ 30 s, includes answering the dialog), ${exp.value.images} images, renderer memory +${exp.extraMiB.toFixed(0)} MiB (goal ≤ 300 MiB), host +${exp.hostExtraMiB.toFixed(0)} MiB`);
  console.log(`[bench][backup-desktop] restore by overwrite: ${(res.ms / 1000).toFixed(1)} s (goal ≤ 30 s), ${res.value.images} images written, ${res.value.failed} failed, all ${after.size} read back with the same size and CRC-32, renderer memory +${res.extraMiB.toFixed(0)} MiB (goal ≤ 300 MiB), host +${res.hostExtraMiB.toFixed(0)} MiB`);
  if (tools) console.log(`[bench][backup-desktop] the same images through the system's tools: zip -0 + sync ${(tools.zipMs / 1000).toFixed(2)} s, unzip + sync ${(tools.unzipMs / 1000).toFixed(2)} s (${(tools.bytes / 1048576).toFixed(0)} MiB)`);
}

main().catch((e) => { console.error(e); process.exit(1); });
