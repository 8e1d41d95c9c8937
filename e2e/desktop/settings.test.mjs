// The settings dialog in the desktop engine, opened from the rail of the
// started page: drawn by the older web engine, a typed key written into the
// data directory's data.json (readable by the current user only, as the page
// says), and "切换…" refused while the data directory takes no writes, then
// working once it does. The system folder
// picker and the yes/no question are answered in the page (the folder
// dialog is the host's native one; the frame's own question dialog is built
// separately).
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { startApp, startXvfb } from '../lib/desktop.mjs';
import { READY_SOURCE } from '../lib/app-page.mjs';

// Makes a folder take no new entries, even for root (chattr on ext4).
function immutable(dir, on) {
  execFileSync('chattr', [on ? '+i' : '-i', dir]);
}

describe('settings dialog on the desktop', () => {
  let xvfb;
  beforeAll(async () => { xvfb = await startXvfb(); });
  afterAll(async () => { if (xvfb) await xvfb.stop(); });

  it('saves a key into data.json (mode 0600) and switches the data directory only after everything is written', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-'));
    // The new folder was picked in the system dialog at some time before, so
    // the host grants it when the page starts there.
    const target = path.join(home, 'moved-data');
    fs.mkdirSync(target);
    const cfg = path.join(home, '.config', 'com.tessvika.orvelle');
    fs.mkdirSync(cfg, { recursive: true });
    fs.writeFileSync(path.join(cfg, 'picked-dirs.json'), JSON.stringify([fs.realpathSync(target)]));
    const app = await startApp({ name: 'settings', display: xvfb.display, home });
    let locked = '';
    try {
      const dir = await app.storeReady();
      // the end of the start, then the dialog from the rail's 设置 and its 生图 page
      await app.waitFor(READY_SOURCE, { timeoutMs: 60000 });
      await app.press(`document.querySelector('.qlm-navrail [aria-label="设置"]')`);
      await app.press(`document.querySelector('.qlm-settings-nav-btn[data-tab="gen"]')`);
      await app.waitFor(`!!document.querySelector('.qlm-settings-modal .qlm-keyrow-value')`);
      expect(await app.eval(`document.querySelector('.qlm-prov .qlm-sethint').textContent`)).toContain('Key 保存在本机资料目录的 data.json（仅当前系统用户可读）');
      // React reads the field's value through the native setter and an input event.
      await app.eval(`(() => {
        const el = document.querySelector('.qlm-keyrow-value');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, 'sk-desktop-key-77');
        el.dispatchEvent(new Event('input', { bubbles: true }));
        [...document.querySelectorAll('button')].find((b) => b.textContent === '保存配置').click();
        return true;
      })()`);
      await app.waitFor(`document.querySelector('.qlm-settings-foot .qlm-setmsg') && document.querySelector('.qlm-settings-foot .qlm-setmsg').textContent === '已保存'`);
      await app.eval('QLMStorageFile.flushAll()');
      const dataFile = path.join(dir, 'data.json');
      expect(fs.readFileSync(dataFile, 'utf8')).toContain('sk-desktop-key-77');
      expect(fs.statSync(dataFile).mode & 0o077).toBe(0);

      // General page: the data directory, then "切换…" while it takes no writes.
      await app.press(`document.querySelector('.qlm-settings-nav-btn[data-tab="general"]')`);
      await app.waitFor(`document.querySelector('input[aria-label="数据库目录"]') && document.querySelector('input[aria-label="数据库目录"]').value === ${JSON.stringify(dir)}`);
      await app.eval(`(() => {
        window.__stillHere = true;
        QLMStorageFile.pickDir = async () => ${JSON.stringify(target)};
        window.confirm = () => true;
        // the desktop asks with the page's own dialog, not the browser's
        window.QLMUIConfirm = { ask: async () => true, askOrNative: async () => true };
        return true;
      })()`);
      immutable(dir, true);
      locked = dir;
      await app.eval(`QLMStorageKeyAccess.pageSetItem('qlm_settings_probe', 'x')`);
      const clickSwitch = `[...document.querySelectorAll('.qlm-settings-page button')].find((b) => b.textContent === '切换…').click()`;
      await app.eval(clickSwitch);
      const msg = await app.waitFor(`(() => { const m = document.querySelector('.qlm-settings-page .qlm-setmsg'); return m && /^切换失败：/.test(m.textContent) && m.textContent; })()`, { timeoutMs: 60000 });
      expect(msg).toMatch(/^切换失败：资料目录保存失败：/);
      expect(await app.eval(`[window.__stillHere === true, localStorage.getItem('qlm.dataDir'), QLMStorageFile.dir()]`)).toEqual([true, dir, dir]);

      // Writable again: the switch writes first, then reloads into the new folder.
      immutable(dir, false);
      locked = '';
      await app.eval(clickSwitch);
      await app.waitFor(`window.__stillHere !== true && !!window.QLMStorageFile && QLMStorageFile.isReady() && QLMStorageFile.dir() === ${JSON.stringify(target)}`, { timeoutMs: 60000 });
      expect(JSON.parse(fs.readFileSync(dataFile, 'utf8')).keys).toHaveProperty('qlm_settings_probe');
    } finally {
      if (locked) { try { immutable(locked, false); } catch { /* already writable */ } }
      await app.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});
