// Full backup and restore through the backup page of the settings dialog,
// opened from the rail, in Chromium: a page with prompts, two boards whose
// unnamed reference images are stored in the image store and a gallery
// exports a ZIP that Info-ZIP accepts; a fresh profile restores it by
// overwrite and has every part and both images back.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserMainScreen } from '../lib/main-screen.mjs';

let server;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-backup-e2e-'));

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'index.html'))) throw new Error('dist/web is missing: run npm run build first');
  server = await serveStatic();
}, 60000);

afterAll(async () => {
  if (server) await server.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

// The backup page of the settings dialog, opened as a user opens it: the
// rail's 设置, then the page's tab.
const PAGE = '.qlm-settings-page[data-tab="backup"]';
async function openBackupPage(ms) {
  await ms.page.click('.qlm-navrail [aria-label="设置"]');
  await ms.page.click('.qlm-settings-nav-btn[data-tab="backup"]');
  await ms.page.waitForSelector(PAGE + ' [data-qlm-action="export"]', { timeout: 60000 });
}

const stageText = (ms) => ms.ev((sel) => document.querySelector(sel).textContent, PAGE);

describe('backup round trip in the browser edition', () => {
  it('exports a ZIP that unzip accepts and a fresh profile restores every part and both images', async () => {
    const a = await openBrowserMainScreen({ url: server.url });
    let file;
    let refs;
    try {
      refs = await a.ev(async () => {
        const app = QLMMainScreen.current();
        const png = (colour) => {
          const c = document.createElement('canvas');
          c.width = 8; c.height = 8;
          const x = c.getContext('2d');
          x.fillStyle = colour; x.fillRect(0, 0, 8, 8);
          return c.toDataURL('image/png');
        };
        const one = await QLMImageRefs.wImgRefWrite(png('#c0392b'));
        const two = await QLMImageRefs.wImgRefWrite(png('#2980b9'));
        const prompts = [1, 2, 3, 4].map((i) => ({ id: 'p' + i, name: '提示词' + i, text: 'text ' + i }));
        const r1 = await app.api('prompts', { prompts, groups: [] });
        const board = (id, ref) => ({ id, name: id, nodes: [{ id: 'r', type: 'ref', x: 0, y: 0, data: { data: ref } }], edges: [], groups: [] });
        const r2 = await app.api('workspaces', { workspaces: [board('ws_one', one), board('ws_two', two)], activeId: 'ws_one' });
        const files = [1, 2, 3].map((i) => ({ name: 'gen_' + (Date.now() - i) + '_' + i + '.png', url: 'https://e.invalid/' + i + '.png', size: 1000, mtime: Date.now() - i }));
        const r3 = await app.api('outputs', { action: 'restore', files });
        if (!r1.ok || !r3.ok || (r2 && r2.ok === false)) throw new Error('setup: ' + JSON.stringify([r1, r2, r3]));
        const bytes = async (ref) => Array.from(new Uint8Array(await (await QLMImageRefs.ImageBlobStore.getBlob(ref.__blob)).arrayBuffer()));
        return { one: one.__blob, two: two.__blob, oneBytes: await bytes(one), twoBytes: await bytes(two) };
      });
      expect(refs.one).toMatch(/^imgblob_/);

      await openBackupPage(a);
      await a.page.waitForFunction((sel) => /提示词 4 条/.test(document.querySelector(sel).textContent), PAGE, { timeout: 60000 });
      await a.page.check(PAGE + ' input[name="export-outputs"]');
      const download = a.page.waitForEvent('download', { timeout: 60000 });
      await a.page.click(PAGE + ' [data-qlm-action="export"]');
      const d = await download;
      const date = new Date().toISOString().slice(0, 10);
      expect(d.suggestedFilename()).toBe('orvelle-backup-' + date + '.zip');
      file = path.join(tmp, d.suggestedFilename());
      await d.saveAs(file);
      await a.page.waitForFunction((sel) => /✓ 已导出 ZIP 备份/.test(document.querySelector(sel).textContent), PAGE, { timeout: 60000 });
      expect(await stageText(a)).toContain('✓ 已导出 ZIP 备份（prompts / nodeGroups / workspaces / config / outputs + 2 张图片），含校验和，恢复时可校验');
      expect(await a.ev(() => Number(localStorage.getItem('qlm_backup_last_export_at')) > 0)).toBe(true);
    } finally {
      await a.close();
    }

    // The archive: Info-ZIP accepts it; the record is indented by one space
    // and carries a SHA-256; the two unnamed images have entries of their own.
    execFileSync('unzip', ['-tq', file]);
    const listed = execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).trim().split('\n').sort();
    expect(listed).toEqual(['images/ref-2.png', 'images/ref.png', 'qlm-backup.json']);
    const json = execFileSync('unzip', ['-p', file, 'qlm-backup.json'], { encoding: 'utf8' });
    expect(json.split('\n')[1]).toBe(' "app": "orvelle",');
    const record = JSON.parse(json);
    expect(record.checksum).toMatch(/^[0-9a-f]{64}$/);
    expect(record.images.map((m) => m.key).sort()).toEqual([refs.one, refs.two].sort());
    expect(record.items.outputs).toHaveLength(3);
    // the page's own first board is kept beside the two written
    const boardIds = record.items.workspaces.workspaces.map((w) => w.id).sort();
    expect(boardIds).toEqual(expect.arrayContaining(['ws_one', 'ws_two']));

    // A fresh profile restores it by overwrite.
    const b = await openBrowserMainScreen({ url: server.url });
    try {
      b.page.on('dialog', (dlg) => dlg.accept());
      await openBackupPage(b);
      await b.page.setInputFiles(PAGE + ' input.qlm-bk-file', file);
      await b.page.waitForFunction((sel) => /画布绘馆（\d+ 个）|失败|不是/.test(document.querySelector(sel).textContent), PAGE, { timeout: 60000 });
      const shown = await stageText(b);
      expect(shown).toContain('画布绘馆（' + boardIds.length + ' 个）');
      expect(shown).toContain('✓ 校验和已通过');
      expect(shown).toContain('图库（含缩略图+原图）（3 张）');
      expect(shown).toContain('含 2 张图片');
      // The page reloads on its own after the outcome: every text the page
      // shows is kept in the tab's session storage, which the reload keeps.
      await b.ev((sel) => {
        const el = document.querySelector(sel);
        new MutationObserver(() => sessionStorage.setItem('qlm-test-backup-text', el.textContent))
          .observe(el, { childList: true, subtree: true, characterData: true });
        return true;
      }, PAGE);
      const reloaded = b.page.waitForEvent('load', { timeout: 90000 });
      await b.page.click(PAGE + ' [data-qlm-action="restore"]');
      await reloaded;
      await b.page.waitForFunction(() => !!(globalThis.QLMBoot && globalThis.QLMMainScreen), null, { timeout: 60000 });
      await b.remount();
      const outcome = await b.ev(() => sessionStorage.getItem('qlm-test-backup-text') || '');
      expect(outcome).toContain('✓ 已恢复所选数据（含 2 张图片）');
      const n = boardIds.length;
      expect(outcome).toContain('；校验（实际/备份）：提示词 4/4 · 画布 ' + n + '/' + n + ' · 图库 3/3，即将刷新页面');
      const after = await b.ev(async (keys) => {
        const app = QLMMainScreen.current();
        const ws = await app.api('workspaces');
        const bytes = async (k) => { const x = await QLMImageRefs.ImageBlobStore.getBlob(k); return x ? Array.from(new Uint8Array(await x.arrayBuffer())) : null; };
        return {
          prompts: (await app.api('prompts')).prompts.length,
          boards: ws.workspaces.map((w) => w.id).sort(),
          gallery: (await app.api('outputs')).files.length,
          one: await bytes(keys.one),
          two: await bytes(keys.two),
        };
      }, { one: refs.one, two: refs.two });
      expect(after).toEqual({ prompts: 4, boards: boardIds, gallery: 3, one: refs.oneBytes, two: refs.twoBytes });
    } finally {
      await b.close();
    }
  }, 240000);
});
