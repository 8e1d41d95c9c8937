// Backup and diagnostics on the real desktop host under Xvfb: the memory
// breakdown read from /proc for the host and its web-engine processes; a
// backup written through the host's own save dialog in pieces (a cancelled
// dialog records nothing) and restored on a fresh data directory, where the
// images come back through the file store.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startXvfb } from '../lib/desktop.mjs';
import { openDesktopMainScreen } from '../lib/main-screen.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function parentOf(pid) {
  try {
    const stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch { return 0; }
}
function descends(pid, root) {
  for (let p = pid, i = 0; p > 1 && i < 64; i++) {
    if (p === root) return true;
    p = parentOf(p);
  }
  return false;
}

// The host's save dialog (a Qt file dialog on this display): waits for the
// window titled `title`, then types a full path into it, or presses Escape.
async function answerSaveDialog(display, title, filePath) {
  const env = { ...process.env, DISPLAY: display };
  let win = '';
  for (let i = 0; i < 400 && !win; i++) {
    try { win = execFileSync('xdotool', ['search', '--name', '^' + title + '$'], { env, encoding: 'utf8' }).trim().split('\n')[0]; } catch { win = ''; }
    if (!win) await sleep(50);
  }
  if (!win) throw new Error('no save dialog "' + title + '" appeared');
  await sleep(300);
  // no window manager on the display: focus the dialog directly, then type
  execFileSync('xdotool', ['windowfocus', win], { env });
  await sleep(100);
  if (filePath == null) {
    execFileSync('xdotool', ['key', 'Escape'], { env });
    return;
  }
  execFileSync('xdotool', ['key', 'ctrl+a'], { env });
  execFileSync('xdotool', ['type', '--delay', '5', filePath], { env });
  execFileSync('xdotool', ['key', 'Return'], { env });
}

describe('backup and diagnostics on the real host', () => {
  let xvfb;
  beforeAll(async () => { xvfb = await startXvfb(); });
  afterAll(async () => { if (xvfb) await xvfb.stop(); });

  it('the memory breakdown lists the host and its web-engine processes, all descendants of the host', async () => {
    const app = await startApp({ display: xvfb.display, name: 'backup-memory' });
    try {
      await app.storeReady({ timeoutMs: 90000 });
      const r = await app.invoke('app_memory_breakdown');
      expect(r.ok, JSON.stringify(r)).toBe(true);
      const b = r.value;
      expect(b.ok).toBe(true);
      const host = b.procs.find((p) => p.role === '宿主');
      expect(host && host.pid).toBe(app.proc.pid);
      expect(b.procs.filter((p) => p.role === 'WebContent').length).toBeGreaterThanOrEqual(1);
      for (const p of b.procs) {
        expect(['宿主', 'WebContent', 'GPU', 'Networking']).toContain(p.role);
        if (p.role !== '宿主') expect(descends(p.pid, app.proc.pid), 'pid ' + p.pid + ' under the host').toBe(true);
        expect(p.top.length).toBeLessThanOrEqual(5);
        const dirty = p.top.map((c) => c.dirtyMB);
        expect(dirty).toEqual([...dirty].sort((x, y) => y - x));
      }
      expect(b.totalMB).toBe(b.procs.reduce((s, p) => s + (p.footprintMB || 0), 0));
      expect(host.footprintMB).toBeGreaterThan(0);
    } finally {
      await app.stop();
    }
  }, 180000);

  it('exports through the save dialog in pieces, a cancelled dialog records nothing, and a fresh data directory restores it', async () => {
    const out = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-backup-out-'));
    const file = path.join(out, 'mine.zip');
    const a = await openDesktopMainScreen({ display: xvfb.display, name: 'backup-export' });
    let key;
    let bytes;
    try {
      ({ key, bytes } = await a.ev(async () => {
        const app = QLMMainScreen.current();
        const c = document.createElement('canvas');
        c.width = 16; c.height = 16;
        const x = c.getContext('2d');
        x.fillStyle = '#27ae60'; x.fillRect(0, 0, 16, 16);
        const ref = await QLMImageRefs.wImgRefWrite(c.toDataURL('image/png'));
        if (!ref || !ref.__blob) throw new Error('no image reference: ' + JSON.stringify(ref));
        await app.api('prompts', { prompts: [{ id: 'p1', name: '桌面', text: 'desk' }] });
        await app.api('workspaces', { workspaces: [{ id: 'ws_desk', name: '桌面', nodes: [{ id: 'r', type: 'ref', x: 0, y: 0, data: { data: ref } }], edges: [], groups: [] }], activeId: 'ws_desk' });
        const blob = await QLMImageRefs.ImageBlobStore.getBlob(ref.__blob);
        return { key: ref.__blob, bytes: Array.from(new Uint8Array(await blob.arrayBuffer())) };
      }));

      const start = () => a.ev(() => {
        window.__qlmExport = QLMBackupOps.exportBackup({ prompts: true, nodeGroups: true, workspaces: true, config: true, withKeys: false, outputs: false }, {});
        return true;
      });
      const result = () => a.ev(() => window.__qlmExport);

      // cancelled: nothing recorded
      await start();
      await answerSaveDialog(xvfb.display, '导出备份', null);
      const cancelled = await result();
      expect(cancelled).toMatchObject({ ok: false, cancelled: true, error: '已取消导出' });
      expect(await a.ev(() => QLMStorageKeyAccess.create().lsRawGet('qlm_backup_last_export_at', ''))).toBe('');

      // written: the file is there, whole, and the export time is recorded
      await start();
      await answerSaveDialog(xvfb.display, '导出备份', file);
      const done = await result();
      expect(done.ok, done.error).toBe(true);
      expect(done.text).toContain('✓ 已导出 ZIP 备份（prompts / nodeGroups / workspaces / config + 1 张图片）');
      expect(Number(await a.ev(() => QLMStorageKeyAccess.create().lsRawGet('qlm_backup_last_export_at', '')))).toBeGreaterThan(0);
    } finally {
      await a.close();
    }
    execFileSync('unzip', ['-tq', file]);
    expect(execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).trim().split('\n').sort()).toEqual(['images/ref.png', 'qlm-backup.json']);

    // A fresh data directory: the file picked in a file input, every part
    // restored through the page's own stores.
    const b = await openDesktopMainScreen({ display: xvfb.display, name: 'backup-restore' });
    try {
      await b.ev(() => {
        const input = document.createElement('input');
        input.type = 'file';
        input.id = 'qlm-test-backup-file';
        document.body.appendChild(input);
        return true;
      });
      const { client } = b.app;
      await client.DOM.enable();
      const { root } = await client.DOM.getDocument();
      const { nodeId } = await client.DOM.querySelector({ nodeId: root.nodeId, selector: '#qlm-test-backup-file' });
      await client.DOM.setFileInputFiles({ nodeId, files: [file] });
      const restored = await b.ev(async () => {
        const f = document.getElementById('qlm-test-backup-file').files[0];
        const read = await QLMBackupOps.readBackupFile(f, {});
        if (!read.ok) return { error: read.error };
        const r = await QLMBackupOps.restoreBackup(read.backup, { parts: ['prompts', 'workspaces', 'config'] }, {});
        return { checksum: read.backup.checksumState, ok: r.ok, text: r.text || r.error, missing: r.missing };
      });
      expect(restored.checksum).toBe('ok');
      expect(restored.ok, restored.text).toBe(true);
      expect(restored.text).toContain('✓ 已恢复所选数据（含 1 张图片）');
      expect(restored.text).toContain('提示词 1/1');
      const after = await b.ev(async (k) => {
        const app = QLMMainScreen.current();
        const ws = await app.api('workspaces');
        const blob = await QLMImageRefs.ImageBlobStore.getBlob(k);
        return {
          prompts: (await app.api('prompts')).prompts.map((p) => p.text),
          boards: ws.workspaces.map((w) => w.id),
          bytes: blob ? Array.from(new Uint8Array(await blob.arrayBuffer())) : null,
        };
      }, key);
      expect(after.prompts).toEqual(['desk']);
      expect(after.boards).toContain('ws_desk');
      expect(after.bytes).toEqual(bytes);
    } finally {
      await b.close();
      fs.rmSync(out, { recursive: true, force: true });
    }
  }, 360000);

  it('a board kept in the data directory but missing from the index is listed and comes back through the board store', async () => {
    const ms = await openDesktopMainScreen({ display: xvfb.display, name: 'backup-orphan' });
    try {
      const before = await ms.ev(async () => {
        const app = QLMMainScreen.current();
        const nodes = (n, p) => Array.from({ length: n }, (_, i) => ({ id: p + i, type: 'prompt', x: i * 300, y: 0, data: { text: p + i } }));
        await app.api('workspaces', { workspaces: [{ id: 'ws_keep', name: '留着', nodes: nodes(2, 'k'), edges: [], groups: [] }], activeId: 'ws_keep' });
        const store = QLMStorageKeyAccess.appKeyStoreOf(null);
        store.set('qlm_ws_orphan1', { id: 'orphan1', name: '走丢的画板', nodes: nodes(3, 'o'), edges: [], groups: [] });
        store.set('qlm_ws_bak_x', { id: 'x', name: '备份副本', nodes: nodes(1, 'b'), edges: [] });
        await QLMStorageFile.flushAll();
        return { rev: (await app.api('workspaces')).rev, listed: QLMDiagLogic.orphanBoards() };
      });
      expect(before.listed).toEqual([{ id: 'orphan1', key: 'qlm_ws_orphan1', name: '走丢的画板', nodes: 3 }]);

      const r = await ms.ev(async () => {
        window.__qlmReloads = 0;
        return QLMDiagLogic.recoverOrphanBoard(QLMDiagLogic.orphanBoards()[0], { ask: async () => true, reload: () => { window.__qlmReloads++; } });
      });
      expect(r).toEqual({ ok: true });
      const after = await ms.ev(async () => {
        const ws = await QLMMainScreen.current().api('workspaces');
        const crumb = QLMCrashLog.breadcrumbs().find((b) => b.kind === 'board-restore-orphan');
        return {
          rev: ws.rev, reloads: window.__qlmReloads, listed: QLMDiagLogic.orphanBoards(), crumb: crumb && crumb.detail,
          boards: ws.workspaces.map((w) => w.id).sort(),
        };
      });
      expect(after).toMatchObject({ rev: before.rev + 1, reloads: 1, listed: [], crumb: 'orphan1 nodes=3' });
      expect(after.boards).toEqual(expect.arrayContaining(['orphan1', 'ws_keep']));
      // on disk, after the flush that came before the reload: the index names
      // it and both boards keep their nodes
      const index = await ms.storedIndex();
      expect(index.workspaces.map((w) => w.id)).toEqual(expect.arrayContaining(['orphan1', 'ws_keep']));
      expect((await ms.storedBoard('orphan1')).nodes.map((n) => n.id)).toEqual(['o0', 'o1', 'o2']);
      expect((await ms.storedBoard('ws_keep')).nodes.map((n) => n.id)).toEqual(['k0', 'k1']);
    } finally {
      await ms.close();
    }
  }, 240000);
});
