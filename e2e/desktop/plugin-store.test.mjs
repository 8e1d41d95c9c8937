// Plugin folders, data and files through the real host: names checked
// before any file call, a plugin's data refused (and kept) while its folder
// takes no writes, image sizes from the host's folder listing, and the
// page start handing the plugin host this application's provider record.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { startApp, startXvfb } from '../lib/desktop.mjs';

// Makes a folder take no new entries, even for root (chattr on ext4).
function immutable(dir, on) {
  execFileSync('chattr', [on ? '+i' : '-i', dir]);
}

const errOf = (expr) => `(${expr}).then(() => 'no error', (e) => (e && e.message) || String(e))`;

describe('plugin folders and data on the desktop', () => {
  let xvfb;
  beforeAll(async () => { xvfb = await startXvfb(); });
  afterAll(async () => { if (xvfb) await xvfb.stop(); });

  it('checks names, keeps the old data while plugin-data is read-only, counts image bytes from the listing', async () => {
    const app = await startApp({ name: 'plugin-store', display: xvfb.display });
    let locked = '';
    try {
      const dir = await app.storeReady();
      await app.waitFor('!!(window.QLMPluginData && QLMStorageFile.plugins)');

      // names
      await app.eval(`QLMStorageFile.plugins.writeFile('index.json', '[{"id":"kept"}]\\n')`);
      expect(await app.eval(errOf(`QLMStorageFile.plugins.readFile('a/b/c/d/e/f/g')`))).toBe('非法插件路径');
      expect(await app.eval(errOf(`QLMStorageFile.plugins.readFile('a/../b')`))).toBe('非法插件路径');
      expect(await app.eval(errOf(`QLMStorageFile.plugins.removeDir('a/b')`))).toBe('只允许删除一级插件目录');
      expect(await app.eval(errOf(`QLMStorageFile.pluginData.write('bad id', '{}')`))).toBe('非法插件 id');
      expect(await app.eval(errOf(`QLMStorageFile.plugins.write('..', 'x')`))).toBe('非法插件文件名');
      expect(await app.eval(errOf(`QLMStorageFile.plugins.write('index.json', 'x')`))).toBe('非法插件文件名');
      expect(fs.readFileSync(path.join(dir, 'plugins', 'index.json'), 'utf8')).toBe('[{"id":"kept"}]\n');

      // data refused while the folder takes no writes; the old data stays
      expect(await app.eval(`QLMPluginData.create('demo-kit').write({ v: 1 })`)).toBe(true);
      const dataDir = path.join(dir, 'plugin-data');
      expect(JSON.parse(fs.readFileSync(path.join(dataDir, 'demo-kit.json'), 'utf8'))).toEqual({ v: 1 });
      immutable(dataDir, true);
      locked = dataDir;
      const refused = await app.eval(`QLMPluginData.create('demo-kit').write({ v: 2 }).then(() => 'stored', (e) => e.code + ' ' + e.message)`);
      expect(refused).toMatch(/^plugin-data-write-failed /);
      expect(await app.eval(`QLMPluginData.create('demo-kit').read()`)).toEqual({ v: 1 });
      expect(await app.eval(`QLMStorageKeyAccess.pageGetItem('qlm_plugin_data_demo-kit')`)).toBe(null);
      immutable(dataDir, false);
      locked = '';
      expect(await app.eval(`QLMPluginData.create('demo-kit').patch({ w: 2 })`)).toEqual({ v: 1, w: 2 });
      expect(JSON.parse(fs.readFileSync(path.join(dataDir, 'demo-kit.json'), 'utf8'))).toEqual({ v: 1, w: 2 });
      expect(fs.readdirSync(dataDir).filter((n) => n.endsWith('.tmp'))).toEqual([]);

      // image files: a sparse 5 MiB file counts 5 MiB without being read
      const files = path.join(dataDir, 'demo-kit', 'files');
      fs.mkdirSync(files, { recursive: true });
      const fd = fs.openSync(path.join(files, 'big.png'), 'w');
      fs.ftruncateSync(fd, 5 * 1048576);
      fs.closeSync(fd);
      const put = await app.eval(`QLMStorageFile.pluginFiles.put('demo-kit', 'A.PNG', 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==')`);
      expect(put).toEqual({ ok: true, name: 'A.PNG', size: 16 });
      expect(await app.eval(`QLMStorageFile.pluginFiles.stat('demo-kit').then((s) => [s.count, s.bytes])`)).toEqual([2, 5 * 1048576 + 16]);
      expect(await app.eval(`QLMStorageFile.pluginFiles.put('demo-kit', 'a.gif', 'data:image/gif;base64,R0lG')`))
        .toEqual({ ok: false, error: '非法文件名（只允许小写字母/数字/-/_ + jpg/png/webp）' });

      // the start handed the host this application's provider record
      await app.waitFor(`QLMPluginHost.snapshot().initialized`, { timeoutMs: 60000 });
      const seen = await app.eval(`(() => {
        let ctx = null;
        QLMPluginHost.register({ id: 'probe-kit', name: 'p', version: '1', apiVersion: 1, capabilities: ['commands', 'canvas', 'files'] }, (c) => { ctx = c; });
        QLMPluginHost.setEnabled('probe-kit', true);
        ctx.commands.register({ run() {} });
        return ctx.files.stat().then((s) => ({ ids: wPluginCommands().map((c) => c.id), files: s.count, data: typeof ctx.data.patch }));
      })()`);
      expect(seen).toEqual({ ids: ['probe-kit:0'], files: 0, data: 'function' });
    } finally {
      if (locked) { try { immutable(locked, false); } catch { /* already writable */ } }
      await app.stop();
    }
  }, 180000);
});
