// Folder grants and the data-directory commands, called from the desktop page
// through the real host: the refusals a user or a plugin script can meet.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { startApp } from '../lib/desktop.mjs';

describe('grants and data-directory commands in the desktop', () => {
  let app;
  let data;
  beforeAll(async () => {
    app = await startApp({ name: 'grants' });
    // The first start takes the default data directory (documents/Orvelle).
    await app.bootEnded({ timeoutMs: 60000 });
    data = path.join(app.documentsDir, 'Orvelle');
    expect(fs.readFileSync(path.join(app.configDir, 'data-dir.txt'), 'utf8').trim()).toBe(data);
    fs.mkdirSync(path.join(data, 'src', 'inner'), { recursive: true });
    fs.writeFileSync(path.join(data, 'src', 'inner', 'a.txt'), 'a');
    fs.mkdirSync(path.join(data, 'full'), { recursive: true });
    fs.writeFileSync(path.join(data, 'full', 'b.txt'), 'b');
    fs.mkdirSync(path.join(app.home, 'elsewhere'), { recursive: true });
    fs.symlinkSync(path.join(data, 'src'), path.join(data, 'link-to-src'));
  });
  afterAll(async () => { await app?.stop(); });

  test.each([
    ['grant_dir with a relative folder', 'grant_dir', () => ({ dir: 'relative/dir' }), /^资料目录必须是绝对路径$/],
    ['grant_dir of a folder nobody picked', 'grant_dir', () => ({ dir: path.join(app.home, 'elsewhere') }), /^只能授权在系统对话框中选择过的文件夹或资料目录：/],
    ['grant_dir of the root', 'grant_dir', () => ({ dir: '/' }), /^不能授权根目录、用户主目录或程序配置目录：/],
    ['grant_dir of the home folder', 'grant_dir', () => ({ dir: app.home }), /^不能授权根目录、用户主目录或程序配置目录：/],
    ['grant_dir climbing out of the data directory', 'grant_dir', () => ({ dir: path.join(data, '..', '..', 'elsewhere') }), /^只能授权在系统对话框中选择过的文件夹或资料目录：/],
    ['open_data_subpath outside the data directory', 'open_data_subpath', () => ({ rel: '../..' }), /^路径不在资料目录内$/],
    ['open_data_subpath of a file', 'open_data_subpath', () => ({ rel: 'src/inner/a.txt' }), /^只能打开文件夹，不能打开文件$/],
    ['copy_tree from a missing folder', 'copy_tree', () => ({ src: path.join(data, 'missing'), dst: path.join(data, 'copy') }), /^源目录不存在$/],
    ['copy_tree into the source through a parent step', 'copy_tree', () => ({ src: path.join(data, 'src'), dst: path.join(data, 'src', '..', 'src', 'x') }), /^目标不能放在源目录里面$/],
    ['copy_tree into the source through a link', 'copy_tree', () => ({ src: path.join(data, 'src'), dst: path.join(data, 'link-to-src', 'x') }), /^目标不能放在源目录里面$/],
    ['copy_tree onto a folder that is not empty', 'copy_tree', () => ({ src: path.join(data, 'src'), dst: path.join(data, 'full') }), /^目标目录不是空目录$/],
  ])('%s is refused with its text', async (_what, command, args, text) => {
    const r = await app.invoke(command, args());
    expect(r.ok).toBe(false);
    expect(r.error).toMatch(text);
  });

  test('a folder inside the data directory is granted; paths no dialog returned are skipped', async () => {
    const sub = path.join(data, 'exports');
    expect(await app.invoke('grant_dir', { dir: sub })).toEqual({ ok: true, value: sub });
    expect(fs.statSync(sub).isDirectory()).toBe(true);
    const secret = path.join(app.home, 'elsewhere', 'secret.txt');
    fs.writeFileSync(secret, 's');
    expect(await app.invoke('grant_paths', { paths: [secret, 'relative.txt'] })).toEqual({ ok: true, value: [] });
    const read = await app.eval(`window.__ORVELLE__.fs.readTextFile(${JSON.stringify(secret)}).then(() => 'read', () => 'refused')`);
    expect(read).toBe('refused');
  });

  test('copy_tree copies a folder without its links and answers the number of files', async () => {
    fs.symlinkSync('/etc/passwd', path.join(data, 'src', 'inner', 'passwd-link'));
    const dst = path.join(data, 'copied');
    expect(await app.invoke('copy_tree', { src: path.join(data, 'src'), dst })).toEqual({ ok: true, value: 1 });
    expect(fs.readFileSync(path.join(dst, 'inner', 'a.txt'), 'utf8')).toBe('a');
    expect(fs.existsSync(path.join(dst, 'inner', 'passwd-link'))).toBe(false);
  });

  test('the data directory and its files are private to the user', async () => {
    expect(fs.statSync(data).mode & 0o777).toBe(0o700);
    const dataJson = path.join(data, 'data.json');
    await app.waitFor(`!!window.QLMStorageFile && QLMStorageFile.isReady()`, { timeoutMs: 60000 });
    await app.eval(`(QLMStorageFile.storage().setItem('qlm_e2e_mode', '1'), QLMStorageFile.flush())`);
    expect(fs.statSync(dataJson).mode & 0o777).toBe(0o600);
  });

  test('a data directory the host refuses stops the start on the splash; no write answers success; a retry starts once it is usable', async () => {
    await app.eval(`localStorage.setItem('qlm.dataDir', ${JSON.stringify(app.home)})`);
    await app.reload();
    const sub = `(document.querySelector('#qlm-boot-static .qlm-splash-sub') || {}).textContent || ''`;
    const shown = await app.waitFor(`(${sub}).startsWith('资料目录装载失败：') && (${sub})`, { timeoutMs: 60000 });
    expect(shown).toMatch(/^资料目录装载失败：不能授权根目录、用户主目录或程序配置目录：/);
    expect(await app.eval(`[...document.querySelectorAll('.qlm-splash-actions button')].map((b) => b.textContent)`)).toEqual(['重试', '选择其他目录…']);
    expect(await app.eval(`QLMStorageFile.runtime.set('qlm_e2e_refused', 1)`)).toBe(false);
    // The refused folder was never recorded as the data directory.
    expect(fs.readFileSync(path.join(app.configDir, 'data-dir.txt'), 'utf8').trim()).not.toBe(app.home);
    await app.eval(`localStorage.setItem('qlm.dataDir', ${JSON.stringify(data)}); document.querySelector('.qlm-splash-retry').click(); true`);
    await app.waitFor('QLMStorageFile.isReady()', { timeoutMs: 60000 });
    expect(await app.eval('QLMStorageFile.dir()')).toBe(data);
  });
});
