// The desktop's self-update against the loopback feed: the test program
// (orvelle-test: feed on 127.0.0.1:30092, the test set-up's key) checks,
// downloads with progress, refuses what is not signed right without leaving
// anything behind, installs one update at a time, and — started from a
// versions folder — saves the open board, leaves the orderly way and becomes
// the new program in the same process.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import CDP from 'chrome-remote-interface';
import { startApp, startXvfb, testAppBin, appBin, waitForDocument } from '../lib/desktop.mjs';
import { openDesktopApp } from '../lib/app-page.mjs';
import { until } from '../lib/until.mjs';
import {
  startUpdateFeed, signFile, otherKey, scriptPackage, fillerPackage, packageDir, testKeyDir, FEED_BASE,
} from '../fake-services/update-feed.mjs';

const ID = 'com.tessvika.orvelle';
const INFO = { version: '3.27.0', notes: '修复若干问题', pub_date: '2026-03-01T12:00:00Z' };
// The trusted comment a release is signed with: the package's file name (the
// last part of its address) and the release's version.
const bound = (name, version = INFO.version) => ({ trustedComment: `timestamp:1770000000\tfile:${name}\tversion:${version}` });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The per-user install the way the README's script lays it out.
function layVersions(home) {
  const root = path.join(home, '.local', 'share', ID);
  const dir = path.join(root, 'versions', '3.26.154');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(testAppBin(), path.join(dir, 'orvelle'));
  fs.chmodSync(path.join(dir, 'orvelle'), 0o755);
  fs.symlinkSync(path.join('versions', '3.26.154'), path.join(root, 'current'));
  return { root, program: path.join(root, 'current', 'orvelle') };
}

function installState(root) {
  return {
    versions: fs.readdirSync(path.join(root, 'versions')).sort(),
    current: fs.readlinkSync(path.join(root, 'current')),
    hidden: fs.readdirSync(root).filter((n) => n.startsWith('.')),
    old: fs.readdirSync(path.join(root, 'versions', '3.26.154')),
  };
}
const UNTOUCHED = { versions: ['3.26.154'], current: 'versions/3.26.154', hidden: [], old: ['orvelle'] };

// The progress events, and the page's clock as each one arrived.
const listenProgress = (app) => app.eval(`(async () => {
  window.__ups = [];
  window.__upsAt = [];
  await window.__ORVELLE__.event.listen('qlm-update-progress', (e) => { window.__ups.push(e.payload); window.__upsAt.push(performance.now()); });
  return true;
})()`);
const progress = (app) => app.eval('window.__ups.slice()');
const arrivals = (app) => app.eval('window.__upsAt.slice()');
const clearProgress = (app) => app.eval('(window.__ups.length = 0, window.__upsAt.length = 0, true)');

describe('desktop update', () => {
  let xvfb;
  let feed;
  let pkgs;
  beforeAll(async () => {
    if (!fs.existsSync(testAppBin())) throw new Error(`${testAppBin()} is missing: configure build/host-release with -DORVELLE_TEST_ENDPOINTS=ON (tools/dev.sh test)`);
    xvfb = await startXvfb();
    feed = await startUpdateFeed();
    pkgs = packageDir();
  }, 120000);
  afterAll(async () => {
    await feed?.close();
    await xvfb?.stop();
    if (pkgs) fs.rmSync(pkgs, { recursive: true, force: true });
  });

  it('the shipped program holds no test key and no loopback feed; the test program does', () => {
    const pub = fs.readFileSync(path.join(testKeyDir(), 'update.pub'), 'utf8');
    const keyLine = pub.split('\n')[1].trim();
    const fileB64 = Buffer.from(pub).toString('base64');
    const shipped = fs.readFileSync(appBin());
    expect(shipped.includes(keyLine)).toBe(false);
    expect(shipped.includes(fileB64)).toBe(false);
    expect(shipped.includes('127.0.0.1:30092/updates')).toBe(false);
    expect(fs.readFileSync(testAppBin()).includes(fileB64)).toBe(true);
  });

  it('checks the feed: none, newer, same, failures; the address names this build', async () => {
    const app = await startApp({ name: 'updates-check', display: xvfb.display, bin: testAppBin() });
    try {
      feed.manifest('204');
      expect(await app.invoke('check_update')).toEqual({ ok: true, value: null });
      const paths = feed.requests('/updates/feed/').map((r) => r.path);
      expect(paths[paths.length - 1]).toBe('/updates/feed/linux/x86_64/3.26.154/bin');

      const url = feed.package('unused', { file: scriptPackage(pkgs) });
      feed.offer({ ...INFO, url, signature: 'c2ln' });
      expect(await app.invoke('check_update')).toEqual({
        ok: true,
        value: { version: '3.27.0', currentVersion: '3.26.154', notes: '修复若干问题', date: '2026-03-01 12:00:00.0 +00:00:00' },
      });
      feed.offer({ version: '3.27.0', url, signature: 'c2ln' });
      expect(await app.invoke('check_update')).toEqual({
        ok: true, value: { version: '3.27.0', currentVersion: '3.26.154', notes: '', date: '' },
      });
      feed.offer({ version: '3.26.154', url, signature: 'c2ln' });
      expect(await app.invoke('check_update')).toEqual({ ok: true, value: null });

      feed.manifest('500');
      const e500 = await app.invoke('check_update');
      expect(e500.ok).toBe(false);
      expect(String(e500.error)).toContain('500');
      feed.manifest('garbage');
      const bad = await app.invoke('check_update');
      expect(bad.ok).toBe(false);
      expect(String(bad.error)).toMatch(/^更新清单无效：/);

      // Started from the build tree: checking works, installing is refused
      // before anything is fetched.
      feed.offer({ ...INFO, url, signature: 'c2ln' });
      const before = feed.requests('/updates/pkg/').length;
      const refused = await app.invoke('install_update');
      expect(refused).toEqual({ ok: false, error: '当前安装方式不支持自动更新：' + fs.realpathSync(testAppBin()) });
      expect(feed.requests('/updates/pkg/').length).toBe(before);
    } finally {
      await app.stop();
    }
  }, 300000);

  it('a new program that cannot start: current goes back and the previous program runs again in the same process', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-'));
    const { root } = layVersions(home);
    const app = await startApp({ name: 'updates-exec-fail', display: xvfb.display, home, bin: path.join(root, 'current', 'orvelle') });
    try {
      await app.storeReady({ timeoutMs: 90000 });
      const file = path.join(pkgs, 'not-a-program.bin');
      fs.writeFileSync(file, 'signed, but no program\n');
      feed.offer({ ...INFO, url: feed.package('not-a-program', { file }), signature: signFile(file, bound('not-a-program')) });
      const pages = async () => (await CDP.List({ host: '127.0.0.1', port: app.port }).catch(() => []))
        .filter((t) => t.type === 'page' && String(t.url).startsWith('orvelle://app/')).map((t) => t.id);
      const [first] = await pages();
      app.eval(`window.__ORVELLE__.core.invoke('install_update', {})`).catch(() => {}); // answers never: the process restarts
      let again = [];
      for (let i = 0; i < 1200 && !(again.length && !again.includes(first)); i += 1) { await sleep(100); again = await pages(); }
      expect(again.length).toBeGreaterThan(0);
      expect(again).not.toContain(first);
      expect(app.proc.exitCode).toBe(null);
      expect(fs.readlinkSync(path.join(root, 'current'))).toBe('versions/3.26.154');
      expect(app.log()).toContain('going back to the previous version');
      const client = await CDP({ host: '127.0.0.1', port: app.port, target: again[0] });
      try {
        await waitForDocument(client, app.proc, 60000);
        const r = await client.Runtime.evaluate({ expression: 'typeof window.__ORVELLE__.core.invoke', returnByValue: true });
        expect(r.result.value).toBe('function');
      } finally { await client.close(); }
    } finally {
      await app.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 300000);

  it('a download cut by a kill leaves its partial package only until the next start', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-'));
    const { root } = layVersions(home);
    const program = path.join(root, 'current', 'orvelle');
    const file = fillerPackage(pkgs, 64 * 1048576, 'killed.bin');
    feed.offer({ ...INFO, url: feed.package('killed', { file, pace: { chunk: 1048576, everyMs: 150 } }), signature: signFile(file, bound('killed')) });
    const partial = () => fs.readdirSync(root).filter((n) => n.startsWith('.update-'))
      .reduce((sum, d) => { try { return sum + fs.statSync(path.join(root, d, 'package')).size; } catch { return sum; } }, 0);
    // Displays of its own: a killed program's last X connection closing resets
    // the server, and the next program of the shared display could meet that.
    let app = await startApp({ name: 'updates-kill', home, bin: program });
    try {
      await app.storeReady({ timeoutMs: 90000 });
      app.eval(`window.__ORVELLE__.core.invoke('install_update', {})`, { timeoutMs: 120000 }).catch(() => {});
      for (let i = 0; i < 1200 && partial() < 4 * 1048576; i += 1) await sleep(50);
      expect(partial()).toBeGreaterThanOrEqual(4 * 1048576);
      app.proc.kill('SIGKILL');
      expect((await app.exited).signal).toBe('SIGKILL');
      expect(partial()).toBeGreaterThanOrEqual(4 * 1048576);
    } finally {
      await app.stop({ keepHome: true });
    }
    feed.manifest('204');
    app = await startApp({ name: 'updates-kill-again', home, bin: program });
    try {
      await app.storeReady({ timeoutMs: 90000 });
      expect(installState(root)).toEqual(UNTOUCHED);
      expect(app.log()).toContain('leftover(s) of an interrupted update');
    } finally {
      await app.stop();
    }
  }, 300000);

  describe('installing from a versions folder', () => {
    let home;
    let root;
    let ms;
    let app;
    beforeAll(async () => {
      home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-'));
      ({ root } = layVersions(home));
      ms = await openDesktopApp({
        display: xvfb.display, name: 'updates-install', home,
        bin: path.join(root, 'current', 'orvelle'), env: { QLM_UPDATE_PID_FILE: path.join(home, 'new-program.pid') },
      });
      app = ms.app;
      await listenProgress(app);
    }, 300000);
    afterAll(async () => {
      await app?.stop({ keepHome: true }).catch(() => {});
      if (home) fs.rmSync(home, { recursive: true, force: true });
    });

    it('1 MiB at once: one event with the whole size, then installing; a foreign signature then leaves nothing', async () => {
      const file = fillerPackage(pkgs, 1048576, 'one-mib.bin');
      const url = feed.package('one-mib', { file });
      feed.offer({ ...INFO, url, signature: signFile(file, { keyFile: otherKey(pkgs) }) });
      await clearProgress(app);
      const r = await app.invoke('install_update');
      expect(r).toEqual({ ok: false, error: '更新包签名校验失败：密钥不符' });
      // At loopback speed the whole MiB arrives within 80 ms: one event with
      // the whole size. (On a loaded machine the arrival may take longer; then
      // earlier events come first, so only the end is checked here.)
      const evs = await progress(app);
      expect(evs.slice(-2)).toEqual([
        { phase: 'downloading', downloaded: 1048576, total: 1048576 },
        { phase: 'installing' },
      ]);
      expect(evs.slice(0, -1).every((e) => e.phase === 'downloading' && e.total === 1048576)).toBe(true);
      expect(installState(root)).toEqual(UNTOUCHED);
    }, 120000);

    it('paced 100 MiB: rising counts, spaced events, the last one the whole size; without a length the total is null', async () => {
      const size = 100 * 1048576;
      const file = fillerPackage(pkgs, size, 'hundred.bin');
      const url = feed.package('hundred', { file, pace: { chunk: 4 * 1048576, everyMs: 100 } });
      // Signed, then one byte changed: everything is downloaded, nothing installed.
      const signature = signFile(file);
      const fd = fs.openSync(file, 'r+');
      fs.writeSync(fd, Buffer.from([0x00]), 0, 1, 12345);
      fs.closeSync(fd);
      feed.offer({ ...INFO, url, signature });
      await clearProgress(app);
      const r = await app.eval(`(() => {
        window.__callAt = performance.now();
        return window.__ORVELLE__.core.invoke('install_update', {}).then(v => ({ok: true, value: v}), e => ({ok: false, error: e}));
      })()`, { timeoutMs: 120000 });
      expect(r).toEqual({ ok: false, error: '更新包签名校验失败：签名不符' });
      const evs = await progress(app);
      const down = evs.filter((e) => e.phase === 'downloading');
      expect(evs[evs.length - 1]).toEqual({ phase: 'installing' });
      expect(down.length).toBeGreaterThan(1);
      // Spaced: the host sends at most one event per 80 ms of its download.
      // On the page's clock the download lies within the call and the last
      // event's arrival (which comes no sooner than it was sent), so a busy
      // machine only widens the span this allows.
      const span = (await arrivals(app))[evs.length - 2] - (await app.eval('window.__callAt'));
      expect(down.length).toBeLessThanOrEqual(Math.ceil(span / 80) + 1);
      for (let i = 1; i < down.length; i += 1) expect(down[i].downloaded).toBeGreaterThan(down[i - 1].downloaded);
      expect(down.every((e) => e.total === size)).toBe(true);
      expect(down[down.length - 1].downloaded).toBe(size);
      expect(installState(root)).toEqual(UNTOUCHED);

      const small = fillerPackage(pkgs, 2 * 1048576, 'nolength.bin');
      const url2 = feed.package('nolength', { file: small, length: false, pace: { chunk: 128 * 1024, everyMs: 40 } });
      feed.offer({ ...INFO, url: url2, signature: signFile(small, { keyFile: otherKey(pkgs) }) });
      await clearProgress(app);
      expect((await app.invoke('install_update')).error).toBe('更新包签名校验失败：密钥不符');
      const open = (await progress(app)).filter((e) => e.phase === 'downloading');
      expect(open.length).toBeGreaterThan(0);
      expect(open.every((e) => e.total === null)).toBe(true);
      expect(installState(root)).toEqual(UNTOUCHED);
    }, 300000);

    it('failures leave nothing behind and the program keeps running', async () => {
      const good = scriptPackage(pkgs, 'fail-case.sh');
      const edited = path.join(pkgs, 'edited-comment.sh');
      fs.copyFileSync(good, edited);
      const editedSig = Buffer.from(Buffer.from(signFile(edited, { trustedComment: 'version 3.27.0' }), 'base64').toString()
        .replace('version 3.27.0', 'version 9.99.9')).toString('base64');
      const cases = [
        ['legacy signature', { file: good }, () => signFile(good, { legacy: true }), '更新包签名校验失败：签名格式无效'],
        ['edited trusted comment', { file: edited }, () => editedSig, '更新包签名校验失败：可信注释签名不符'],
        // the genuine package of an older release replayed under this one
        ['old package under a new version', { file: good }, () => signFile(good, bound('fail-case', '3.20.0')),
          '更新包签名校验失败：签名所属版本（3.20.0）与更新清单的版本（3.27.0）不符'],
        ['trusted comment of another file', { file: good }, () => signFile(good, bound('orvelle-3.27.1')),
          '更新包签名校验失败：签名所属文件（orvelle-3.27.1）与更新包（fail-case）不符'],
        ['oversized announcement', { file: good, announce: 2 * 1024 ** 3 }, () => signFile(good), '更新包大小超出限制'],
        ['404 package', { file: good, status: 404 }, () => signFile(good), '下载更新包失败：服务器返回状态 404'],
        ['redirect to a refused address', null, () => signFile(good), '更新地址不被允许（只接受 https）：http://localhost:30092/updates/pkg/fail-case'],
      ];
      for (const [name, pkg, sign, want] of cases) {
        const url = pkg ? feed.package('fail-case', pkg)
          : `${FEED_BASE}/updates/redirect?to=${encodeURIComponent('http://localhost:30092/updates/pkg/fail-case')}`;
        if (!pkg) feed.package('fail-case', { file: good });
        feed.offer({ ...INFO, url, signature: sign() });
        const r = await app.invoke('install_update');
        expect({ name, r }).toEqual({ name, r: { ok: false, error: want } });
        expect({ name, state: installState(root) }).toEqual({ name, state: UNTOUCHED });
      }
      expect(await app.eval('1 + 1')).toBe(2);
    }, 300000);

    it('a second installation while one downloads is refused at once; one download reaches the feed', async () => {
      const file = scriptPackage(pkgs, 'held.sh');
      const url = feed.package('held', { file, held: true });
      feed.offer({ ...INFO, url, signature: signFile(file, { keyFile: otherKey(pkgs) }) });
      const before = feed.requests('/updates/pkg/held').length;
      await app.eval(`(window.__first = window.__ORVELLE__.core.invoke('install_update', {}).then(v => ({ok: true, value: v}), e => ({ok: false, error: e})), true)`);
      // wait until the feed holds the package request
      await until(() => feed.requests('/updates/pkg/held').length > before, 'the package request at the feed', 60000);
      expect(await app.invoke('install_update')).toEqual({ ok: false, error: '更新已在进行中' });
      feed.releaseHeld();
      expect(await app.eval('window.__first', { timeoutMs: 60000 })).toEqual({ ok: false, error: '更新包签名校验失败：密钥不符' });
      expect(feed.requests('/updates/pkg/held').length - before).toBe(1);
      expect(installState(root)).toEqual(UNTOUCHED);
    }, 120000);

    it('the rail: a withdrawn release is up to date; then an edit just before upgrading is kept and the new program takes over the process', async () => {
      const file = scriptPackage(pkgs, 'new-program.sh');
      const url = feed.package('new-program', { file });
      feed.offer({ ...INFO, url, signature: signFile(file, bound('new-program')) });
      const boardId = await ms.seed([{ id: 'ws_up', name: '升级', nodes: [{ id: 'n_p', type: 'prompt', x: 0, y: 0, data: { text: 'before' } }], edges: [], groups: [] }], 'ws_up');
      const openMenu = () => app.eval(`(() => { if (!document.querySelector('.qlm-nav-more-menu')) document.querySelector('.qlm-nav-more').click(); return true; })()`);
      const menuText = () => app.eval(`(document.querySelector('.qlm-nav-more-menu') || {}).textContent || ''`);
      await app.waitFor(`document.querySelector('.qlm-nav-more.has-update') && document.querySelector('.qlm-nav-more').title === '发现新版本 v3.27.0，点击升级'`, { timeoutMs: 60000 });
      await openMenu();
      await app.waitFor(`(document.querySelector('.qlm-nav-more-up') || {}).textContent === '升级到 v3.27.0：修复若干问题'`);

      // Withdrawn between the check and the choice.
      feed.manifest('204');
      await app.eval(`(document.querySelector('.qlm-nav-more-up').click(), true)`);
      await openMenu();
      await app.waitFor(`(document.querySelector('.qlm-nav-more-menu') || {}).textContent.includes('已是最新版本') && !document.querySelector('.qlm-nav-more-up')`, { timeoutMs: 60000 });
      expect(await app.eval(`document.querySelector('.qlm-nav-more').classList.contains('has-update')`)).toBe(false);

      // Offered again: check from the menu, then an edit 100 ms before choosing.
      feed.offer({ ...INFO, url, signature: signFile(file, bound('new-program')) });
      await app.eval(`([...document.querySelectorAll('.qlm-nav-more-menu button')].find((b) => b.textContent === '检查更新').click(), true)`);
      await app.waitFor(`(document.querySelector('.qlm-nav-more-up') || {}).textContent === '升级到 v3.27.0：修复若干问题'`, { timeoutMs: 60000 });
      expect(await menuText()).toContain('发现新版本 v3.27.0');
      const pid = app.proc.pid;
      await app.eval(`QLMMainScreen.current().updateNode('n_p', { text: 'edited just before the update' })`);
      await sleep(100);
      await app.eval(`(document.querySelector('.qlm-nav-more-up').click(), true)`);
      const end = await Promise.race([app.exited, sleep(90000).then(() => 'timeout')]);
      expect(end).toEqual({ code: 0, signal: null });

      const pidFile = path.join(home, 'new-program.pid');
      expect(fs.readFileSync(pidFile, 'utf8').trim()).toBe(String(pid));
      const board = JSON.parse(fs.readFileSync(path.join(ms.dataDir, 'canvases', boardId + '.json'), 'utf8'));
      expect(JSON.stringify(board)).toContain('edited just before the update');
      expect(fs.readFileSync(path.join(ms.dataDir, '_boot.log'), 'utf8')).toContain('exit-flush ok=true');
      expect(fs.readlinkSync(path.join(root, 'current'))).toBe('versions/3.27.0');
      expect(fs.readFileSync(path.join(root, 'versions', '3.27.0', 'orvelle'), 'utf8')).toBe(fs.readFileSync(file, 'utf8'));
      expect(fs.statSync(path.join(root, 'versions', '3.27.0', 'orvelle')).mode & 0o777).toBe(0o755);
      expect(fs.existsSync(path.join(root, 'versions', '3.26.154', 'orvelle'))).toBe(true);
      expect(fs.readdirSync(root).filter((n) => n.startsWith('.'))).toEqual([]);
    }, 300000);
  });
});
