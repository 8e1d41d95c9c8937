// Backup and diagnostics on the real desktop host under Xvfb: the memory
// breakdown read from /proc for the host and its web-engine processes; a
// backup exported from the settings dialog's backup page through the host's
// own save dialog in pieces (a cancelled dialog records nothing) and restored
// on a fresh data directory, where the images come back through the file
// store.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { startApp, startXvfb } from '../lib/desktop.mjs';
import { openDesktopMainScreen } from '../lib/main-screen.mjs';
import { rawZip } from '../../ui/test-fakes/zip-fixtures.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A file input of the page holding `file`, as the user's pick would.
async function pickFile(ms, file) {
  await ms.ev(() => {
    let input = document.getElementById('qlm-test-backup-file');
    if (!input) {
      input = document.createElement('input');
      input.type = 'file';
      input.id = 'qlm-test-backup-file';
      document.body.appendChild(input);
    }
    return true;
  });
  const { client } = ms.app;
  await client.DOM.enable();
  const { root } = await client.DOM.getDocument();
  const { nodeId } = await client.DOM.querySelector({ nodeId: root.nodeId, selector: '#qlm-test-backup-file' });
  await client.DOM.setFileInputFiles({ nodeId, files: [file] });
}

// Starts reading and restoring the picked file; the outcome lands in
// window.__qlmRestore.
const startRestore = (ms, options) => ms.ev((o) => {
  window.__qlmRestore = null;
  const f = document.getElementById('qlm-test-backup-file').files[0];
  QLMBackupOps.readBackupFile(f, {}).then((read) => (read.ok ? QLMBackupOps.restoreBackup(read.backup, o, {}) : read))
    .then((r) => { window.__qlmRestore = { ok: r.ok, text: r.text || r.error }; }, (e) => { window.__qlmRestore = { ok: false, text: String(e) }; });
  return true;
}, options);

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

// The backup page of the settings dialog.
const PAGE = '.qlm-settings-page[data-tab="backup"]';

// A press of the mouse on the element `sel` finds, scrolled into view first
// as a user would.
async function press(ms, sel) {
  const p = await ms.waitFor((s) => { const el = document.querySelector(s); if (!el) return null; el.scrollIntoView({ block: 'center' }); const r = el.getBoundingClientRect();
    return r.width > 0 && { x: r.x + r.width / 2, y: r.y + r.height / 2 }; }, sel, 30000);
  for (const type of ['mousePressed', 'mouseReleased']) await ms.app.client.Input.dispatchMouseEvent({ type, x: p.x, y: p.y, button: 'left', clickCount: 1 });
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

  it('the backup page exports through the save dialog in pieces, a cancelled dialog records nothing, and a fresh data directory restores it', async () => {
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

      // the backup page of the settings dialog, from the rail, and its 导出
      await press(a, '.qlm-navrail [aria-label="设置"]');
      await press(a, '.qlm-settings-nav-btn[data-tab="backup"]');
      const pageText = () => a.ev((sel) => (document.querySelector(sel) || {}).textContent || '', PAGE);
      await a.waitFor((sel) => /提示词 1 条/.test((document.querySelector(sel) || {}).textContent || ''), PAGE, 60000);

      // cancelled: nothing recorded
      await press(a, PAGE + ' [data-qlm-action="export"]');
      await answerSaveDialog(xvfb.display, '导出备份', null);
      await a.waitFor((sel) => /已取消导出/.test((document.querySelector(sel) || {}).textContent || ''), PAGE, 60000);
      expect(await a.ev(() => QLMStorageKeyAccess.create().lsRawGet('qlm_backup_last_export_at', ''))).toBe('');

      // written: the file is there, whole, and the export time is recorded
      await press(a, PAGE + ' [data-qlm-action="export"]');
      await answerSaveDialog(xvfb.display, '导出备份', file);
      await a.waitFor((sel) => /✓ 已导出 ZIP 备份|失败/.test((document.querySelector(sel) || {}).textContent || ''), PAGE, 60000);
      expect(await pageText()).toContain('✓ 已导出 ZIP 备份（prompts / nodeGroups / workspaces / config + 1 张图片）');
      expect(Number(await a.ev(() => QLMStorageKeyAccess.create().lsRawGet('qlm_backup_last_export_at', '')))).toBeGreaterThan(0);
    } finally {
      await a.close();
    }
    execFileSync('unzip', ['-tq', file]);
    // written beside it and renamed once whole: nothing else is left there
    expect(fs.readdirSync(out)).toEqual(['mine.zip']);
    expect(execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).trim().split('\n').sort()).toEqual(['images/ref.png', 'qlm-backup.json']);

    // A fresh data directory: the file picked in the backup page's own file
    // input, every part restored by its 恢复.
    const b = await openDesktopMainScreen({ display: xvfb.display, name: 'backup-restore' });
    try {
      await press(b, '.qlm-navrail [aria-label="设置"]');
      await press(b, '.qlm-settings-nav-btn[data-tab="backup"]');
      await b.waitFor((sel) => !!document.querySelector(sel + ' input.qlm-bk-file'), PAGE, 60000);
      const { client } = b.app;
      await client.DOM.enable();
      const { root } = await client.DOM.getDocument();
      const { nodeId } = await client.DOM.querySelector({ nodeId: root.nodeId, selector: PAGE + ' input.qlm-bk-file' });
      await client.DOM.setFileInputFiles({ nodeId, files: [file] });
      await b.waitFor((sel) => /画布绘馆（\d+ 个）|失败|不是/.test(document.querySelector(sel).textContent), PAGE, 60000);
      const shown = await b.ev((sel) => document.querySelector(sel).textContent, PAGE);
      expect(shown).toContain('✓ 校验和已通过');
      expect(shown).toContain('含 1 张图片');
      // The page starts again on its own after the outcome: the texts it
      // shows are kept in the tab's session storage, which that keeps.
      await b.ev((sel) => {
        const el = document.querySelector(sel);
        new MutationObserver(() => sessionStorage.setItem('qlm-test-backup-text', el.textContent))
          .observe(el, { childList: true, subtree: true, characterData: true });
        window.__qlmBeforeRestore = true;
        return true;
      }, PAGE);
      await press(b, PAGE + ' [data-qlm-action="restore"]');
      // the page's own question, answered 开始恢复
      await press(b, '.qlm-confirm-box .qlm-confirm-ok');
      // the outcome shows, and the page starts again on its own
      await b.waitFor(() => !window.__qlmBeforeRestore && document.documentElement.getAttribute('data-qlm-boot') === 'done', undefined, 90000);
      await b.ready();
      const outcome = await b.ev(() => sessionStorage.getItem('qlm-test-backup-text') || '');
      expect(outcome).toContain('✓ 已恢复所选数据（含 1 张图片）');
      expect(outcome).toContain('提示词 1/1');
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

  it('a restore killed half way is named at the next start, which offers it again; a finished one is not', async () => {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-restore-kill-'));
    const home = path.join(tmp, 'home');
    fs.mkdirSync(home);
    // 6 boards and 60 pictures of ~200 KB (random bytes under a PNG header)
    const N = 60;
    const boards = [];
    const images = [];
    const entries = [];
    for (let b = 0; b < 6; b++) boards.push({ id: 'ws_kill_' + b, name: '恢复 ' + b, nodes: [], edges: [], groups: [] });
    for (let i = 0; i < N; i++) {
      const key = 'imgblob_kill_' + i;
      boards[i % 6].nodes.push({ id: 'r' + i, type: 'ref', x: (i % 10) * 300, y: Math.floor(i / 10) * 300, data: { data: { __blob: key }, name: 'r' + i } });
      images.push({ key, name: 'r' + i + '.png', isBlob: true });
      entries.push({ name: 'images/r' + i + '.png', data: Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), crypto.randomBytes(200000)]) });
    }
    const record = { app: 'orvelle', kind: 'backup', backupVersion: 3, schemaVersion: 2, at: Date.now(), items: { workspaces: { workspaces: boards, activeId: boards[0].id } }, images };
    const file = path.join(tmp, 'big-backup.zip');
    fs.writeFileSync(file, rawZip([{ name: 'qlm-backup.json', data: JSON.stringify(record) }, ...entries]));
    const restored = (dir) => { try { return fs.readdirSync(path.join(dir, 'images', 'canvas')).length; } catch { return 0; } };
    // every start on a display of its own: a killed program's last X
    // connection resets a shared display's server under the next one
    try {
      let ms = await openDesktopMainScreen({ name: 'restore-kill', home });
      const dir = ms.dataDir;
      await pickFile(ms, file);
      await startRestore(ms, { parts: ['workspaces'] });
      const until = Date.now() + 120000;
      while (restored(dir) < 15 && Date.now() < until) await sleep(20);
      const atKill = restored(dir);
      expect(atKill, 'pictures written before the kill').toBeGreaterThanOrEqual(15);
      await ms.app.stop({ how: 'kill', keepHome: true });
      expect(atKill).toBeLessThan(N);

      // the next start says so, and its button opens the restore page
      ms = await openDesktopMainScreen({ name: 'restore-kill', home });
      const bar = await ms.waitFor(() => { const el = document.querySelector('.qlm-restore-bar'); return el ? el.textContent : null; }, undefined, 60000);
      expect(bar).toMatch(/^上次恢复未完成：「big-backup\.zip」（覆盖，\d{4}-\d\d-\d\d \d\d:\d\d 开始）只写入了一部分/);
      await ms.ev(() => { [...document.querySelectorAll('.qlm-restore-bar button')].find((b) => b.textContent === '重新恢复').click(); return true; });
      await ms.waitFor(() => !!document.querySelector('[data-qlm-backup="restore"] .qlm-bk-file'), undefined, 60000);

      // run again to its end: every picture there, and no bar at the next start
      await pickFile(ms, file);
      await startRestore(ms, { parts: ['workspaces'] });
      const done = await ms.waitFor(() => window.__qlmRestore, undefined, 180000);
      expect(done.ok, done.text).toBe(true);
      expect(done.text).toContain('（含 ' + N + ' 张图片）');
      await ms.app.stop({ how: 'kill', keepHome: true });
      ms = await openDesktopMainScreen({ name: 'restore-kill', home });
      try {
        const after = await ms.ev(async (n) => {
          const ids = (await QLMMainScreen.current().api('workspaces')).workspaces.map((w) => w.id);
          let stored = 0;
          for (let i = 0; i < n; i++) if (await QLMStorageFile.kv().has('imgblob_kill_' + i)) stored++;
          return { ids, stored, bar: !!document.querySelector('.qlm-restore-bar') };
        }, N);
        expect(after.stored).toBe(N);
        expect(after.bar).toBe(false);
        expect(after.ids).toEqual(expect.arrayContaining(boards.map((b) => b.id)));
      } finally {
        await ms.app.stop({ how: 'kill', keepHome: true });
      }
    } finally {
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  }, 600000);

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
