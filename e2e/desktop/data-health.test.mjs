// Data health on the real desktop host under Xvfb: a data directory laid out
// by hand before the start (boards with odd ids, browser boards to recover,
// trash of chosen ages, 320 MiB of thumbnails, gallery files without an
// index), read back after the store's upkeep ran; unreferenced images; the
// archive module in the desktop engine against Info-ZIP's zip and unzip; and
// the node-group library after switching the data directory.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startOnLaidOut as startOn, startXvfb } from '../lib/desktop.mjs';
import { openDesktopApp } from '../lib/app-page.mjs';
import { rawZip, bombZip, crc32 } from '../../ui/test-fakes/zip-fixtures.js';

const DAY = 86400000;
const MIB = 1048576;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function writer(dir) {
  const p = (rel) => path.join(dir, rel);
  const put = (rel, content) => { fs.mkdirSync(path.dirname(p(rel)), { recursive: true }); fs.writeFileSync(p(rel), content); };
  const age = (rel, days) => { const t = (Date.now() - days * DAY) / 1000; fs.utimesSync(p(rel), t, t); };
  const sized = (rel, bytes, days) => {
    fs.mkdirSync(path.dirname(p(rel)), { recursive: true });
    const fd = fs.openSync(p(rel), 'w');
    fs.ftruncateSync(fd, bytes);
    fs.closeSync(fd);
    age(rel, days);
  };
  return { p, put, age, sized, has: (rel) => fs.existsSync(p(rel)), read: (rel) => fs.readFileSync(p(rel), 'utf8') };
}

async function waitFile(check, what, timeoutMs = 60000) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) { if (check()) return; await sleep(50); }
  throw new Error('timed out waiting for ' + what);
}

const board = (id, n) => JSON.stringify({ id, name: id, nodes: Array.from({ length: n }, (_, i) => ({ id: 'n' + i, type: 'prompt', x: i * 300, y: 0, data: {} })), edges: [], groups: [] });
const hex = (c) => c.repeat(16);

describe('data directory upkeep on the real host', () => {
  let xvfb;
  beforeAll(async () => { xvfb = await startXvfb(); });
  afterAll(async () => { if (xvfb) await xvfb.stop(); });

  it('renames, recovers, rotates trash, rebuilds the gallery and keeps thumbnails within budget', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-upkeep-'));
    const dir = path.join(home, 'Documents', 'Orvelle');
    const w = writer(dir);
    // Boards: a bare id, an id that is a path, an id whose name is taken.
    w.put('canvases/123.json', '{"id":"123"}');
    w.put('canvases/active.json', '"ws1"');
    w.put('canvases/evil.json', JSON.stringify({ id: '/../../data' }));
    w.put('canvases/other.json', '{"id":"ws9"}');
    w.put('canvases/ws9.json', '{"id":"ws9","mine":true}');
    w.put('canvases/ws1.json', board('ws1', 2));
    // Gallery files without an index; gallery display copies in thumbs.
    const assets = {
      out_gen_1765555501123_42: { f: 'images/thumbs/' + hex('1') + '.png', k: 'dataurl', m: 'image/png' },
      out_orig_gen_1765555501123_42: { f: 'images/gallery/' + hex('2') + '.png', k: 'blob', m: 'image/png' },
      out_gen_1765555400000_7: { f: 'images/thumbs/' + hex('3') + '.jpg', k: 'dataurl', m: 'image/jpeg' },
      'https://img.example/a.png': { f: 'images/legacy/' + hex('4') + '.png', k: 'dataurl', m: 'image/png' },
    };
    w.put(assets.out_gen_1765555501123_42.f, 'thumb one');
    w.put(assets.out_orig_gen_1765555501123_42.f, 'original one');
    w.put(assets.out_gen_1765555400000_7.f, 'thumb two');
    // 20 older asset files among the display thumbnails, 320 MiB of "_768".
    for (let i = 0; i < 20; i++) {
      const f = 'images/thumbs/' + (0x100 + i).toString(16).padStart(16, '0') + '.webp';
      w.sized(f, MIB, 400 + i);
      assets['out_old_' + i] = { f, k: 'blob', m: 'image/webp' };
    }
    for (let i = 0; i < 80; i++) w.sized('images/thumbs/k' + String(i).padStart(3, '0') + '_768.webp', 4 * MIB, 100 - i);
    w.sized('images/thumbs/k_512.webp', 8 * MIB, 500);
    // Legacy copies: one an asset, one nobody names.
    w.sized(assets['https://img.example/a.png'].f, 100, 10);
    w.sized('images/legacy/unnamed.png', 100, 10);
    w.put('data.json', JSON.stringify({ v: 1, at: 1, keys: { qlm_web_cfg: '{}' }, assets, small: {} }));
    w.put('display-thumbs-reset-v1.flag', '1'); // the old display thumbnails were reset long ago
    w.put('trash/old.png', 'x'); w.age('trash/old.png', 31);
    w.put('trash/new.png', 'x'); w.age('trash/new.png', 29);
    w.put('trash/canvas/old2.png', 'x'); w.age('trash/canvas/old2.png', 31);

    const app = await startOn(home, xvfb.display, 'data-health-upkeep', `localStorage.setItem('qlm_ws_ws1', ${JSON.stringify(board('ws1', 5))}); true`);
    try {
      // Board files: renamed only where the new name is a board name not taken.
      expect(w.read('canvases/ws123.json')).toBe('{"id":"123"}');
      expect(w.has('canvases/123.json')).toBe(false);
      expect(w.read('canvases-fixed.flag')).toBe('1');
      expect(w.read('canvases/active.json')).toBe('"ws1"');
      expect(w.read('canvases/evil.json')).toBe(JSON.stringify({ id: '/../../data' }));
      expect(w.read('canvases/other.json')).toBe('{"id":"ws9"}');
      expect(w.read('canvases/ws9.json')).toBe('{"id":"ws9","mine":true}');
      expect(fs.existsSync(path.join(home, 'Documents', 'data.json'))).toBe(false);
      const log = () => w.read('_boot.log');
      expect(log()).toContain('rename:skip evil.json');
      expect(log()).toContain('rename:skip other.json (ws9.json exists)');

      // The browser's bigger board replaced the directory's, which is kept.
      expect(JSON.parse(await app.eval(`QLMStorageFile.storage().getItem('qlm_ws_ws1')`)).nodes).toHaveLength(5);
      await app.eval('QLMStorageFile.flushAll()');
      expect(JSON.parse(w.read('canvases/ws1.json')).nodes).toHaveLength(5);
      const baks = fs.readdirSync(w.p('canvases')).filter((n) => /^bak_ws1_\d+\.json$/.test(n));
      expect(baks).toHaveLength(1);
      expect(JSON.parse(w.read('canvases/' + baks[0])).nodes).toHaveLength(2);

      // data.json still holds the laid-out assets.
      expect(JSON.parse(w.read('data.json')).assets).toMatchObject(assets);

      // The gallery index, rebuilt from the assets. The store counts as ready
      // a moment before its start has rebuilt the index (the page's start
      // waits for the whole of it; this case only for the store's flag).
      await waitFile(() => log().includes('gallery:rebuilt'), 'the gallery rebuild');
      expect(log()).toContain('gallery:rebuilt 22');
      const index = JSON.parse(await app.eval(`QLMStorageFile.storage().getItem('qlm_web_outputs')`));
      expect(index.slice(0, 2).map((e) => e.name)).toEqual(['gen_1765555400000_7', 'gen_1765555501123_42']);
      expect(index[1]).toEqual({
        name: 'gen_1765555501123_42', url: '', data: '', thumbHash: hex('1'), label: '', size: 0, w: 0, h: 0,
        mtime: 1765555501123, idb: 'out_gen_1765555501123_42', origIdb: 'out_orig_gen_1765555501123_42',
      });
      expect(index[0].origIdb).toBeUndefined();

      // The deferred upkeep empties trash of files older than 30 days.
      await waitFile(() => !w.has('trash/old.png') && !w.has('trash/canvas/old2.png'), 'trash rotation');
      expect(w.has('trash/new.png')).toBe(true);

      // Thumbnail budget and legacy folder.
      const r = await app.eval(`QLMStorageFile.maintain({ maxMB: 300, keep: [] })`, { timeoutMs: 60000 });
      // 20 of the "_768" files at least (the gallery-thumbnail step may have added small files).
      expect(r.thumbs).toBeGreaterThanOrEqual(20);
      expect(r.legacy).toBe(1);
      const left = fs.readdirSync(w.p('images/thumbs'));
      const bytes768 = left.filter((n) => n.includes('_768')).reduce((t, n) => t + (fs.statSync(w.p('images/thumbs/' + n), { throwIfNoEntry: false })?.size ?? 0), 0);
      expect(bytes768).toBeLessThanOrEqual(240 * MIB);
      for (const a of Object.values(assets)) expect(w.has(a.f), a.f).toBe(true);
      expect(left).toContain('k_512.webp');
      expect(w.has('images/legacy/unnamed.png')).toBe(false);
    } finally {
      await app.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 600000);

  it('moves unreferenced images, reads and writes archives in the desktop engine, and lists only the new directory\'s groups', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-gc-'));
    const dir = path.join(home, 'Documents', 'Orvelle');
    const w = writer(dir);
    for (const m of ['canvases-fixed.flag', 'recovered-from-browser.flag', 'migrated.flag', 'gallery-thumbs.flag',
      'gallery-data-stripped.flag', 'display-thumbs-reset-v1.flag', 'migrated-v2.flag']) w.put(m, '1');
    const kept = 'images/canvas/' + hex('a') + '.png';
    w.put(kept, 'asset');
    w.put('images/canvas/u1.png', '1');
    w.put('images/gallery/u2.png', '2');
    w.put('images/u3.png', '3');
    w.put('data.json', JSON.stringify({ v: 1, at: 1, keys: {}, assets: { imgblob_a: { f: kept, k: 'blob', m: 'image/png' } }, small: {} }));
    w.put('library/gallery/index.json', '[]');
    w.put('canvases/ws2.json', JSON.stringify({ id: 'ws2', nodes: [{ id: 'n', type: 'ref', data: { data: { __blob: 'imgblob_a' }, url: { __blob: 'imgblob_gone' } } }] }));
    // A second data directory with its own node-group library.
    const other = path.join(home, 'Other');
    const w2 = writer(other);
    w2.put('data.json', JSON.stringify({ v: 1, at: 1, keys: {}, assets: {}, small: {} }));
    w2.put('library/groups.json', JSON.stringify([{ id: 'g2', name: '乙', nodes: [] }]));
    // The user picked that folder in the system dialog at some time before.
    const cfg = path.join(home, '.config', 'com.tessvika.orvelle');
    fs.mkdirSync(cfg, { recursive: true });
    fs.writeFileSync(path.join(cfg, 'picked-dirs.json'), JSON.stringify([fs.realpathSync(other)]));

    const app = await startOn(home, xvfb.display, 'data-health-gc');
    try {
      expect(await app.eval(`QLMStorageFile.gcImages({ dryRun: true })`)).toEqual({ ok: true, orphans: 3, moved: 0, dryRun: true, dangling: 1, keptByCanvas: 1 });
      expect(w.has('images/u3.png')).toBe(true);
      expect(await app.eval(`QLMStorageFile.gcImages({ dryRun: false })`)).toMatchObject({ ok: true, orphans: 3, moved: 3 });
      expect(['trash/canvas/u1.png', 'trash/gallery/u2.png', 'trash/u3.png'].every(w.has)).toBe(true);
      expect(w.has(kept)).toBe(true);

      // The nearly-full warning belongs to the browser's local storage: the
      // desktop keeps its keys in the data directory, however many there are.
      await app.waitFor(`!!(window.QLMBoot && QLMBoot.ctx && typeof QLMBoot.ctx.storageCheck === 'function')`, { timeoutMs: 60000 });
      const summary = await app.eval(`(async () => {
        QLMStorageFile.storage().setItem('qlm_web_big', 'x'.repeat(5 * 1048576));
        try { return await QLMBoot.ctx.storageCheck(); } finally { QLMStorageFile.storage().removeItem('qlm_web_big'); }
      })()`, { timeoutMs: 60000 });
      expect(summary.bytes).toBeGreaterThan(4194305);
      expect(summary.issues.map((i) => i.message).filter((m) => m.startsWith('本地存储空间将满'))).toEqual([]);

      // An archive made by zip -9, read in the engine.
      const src = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-zipsrc-'));
      const text = '插件清单 '.repeat(3000);
      const noise = Buffer.alloc(300000);
      for (let i = 0; i < noise.length; i++) noise[i] = (i * 2654435761) >>> 24;
      fs.mkdirSync(path.join(src, 'assets'));
      fs.writeFileSync(path.join(src, 'manifest.json'), text);
      fs.writeFileSync(path.join(src, 'assets', 'noise.bin'), noise);
      execFileSync('zip', ['-9', '-r', '-q', w.p('made.zip'), 'manifest.json', 'assets'], { cwd: src });
      fs.rmSync(src, { recursive: true, force: true });
      const read = await app.eval(`(async () => {
        const bytes = await __ORVELLE__.fs.readFile(QLMStorageFile.dir() + '/made.zip');
        const zip = await QLMStorageZip.wOpenZipBlob(new Blob([bytes]));
        const noise = await zip.file('assets/noise.bin').async('bytes');
        return { names: Object.keys(zip.files).sort(), text: await zip.file('manifest.json').async('string'),
          noiseLength: noise.length, noiseCrc: QLMStorageZip.crc32(noise) };
      })()`);
      expect(read).toEqual({ names: ['assets/noise.bin', 'manifest.json'], text, noiseLength: noise.length, noiseCrc: crc32(noise) });

      // An archive written in the engine passes unzip -t with its Chinese name.
      await app.eval(`(async () => {
        const z = QLMStorageZip.wCreateStoreZip();
        await z.add('images/参考图 一.png', new Blob([new Uint8Array([137, 80, 78, 71, 1, 2, 3])]));
        await z.add('qlm-backup.json', '{"app":"orvelle"}');
        const blob = await z.generate();
        await __ORVELLE__.fs.writeFile(QLMStorageFile.dir() + '/written.zip', new Uint8Array(await blob.arrayBuffer()));
        return true;
      })()`);
      expect(execFileSync('unzip', ['-t', w.p('written.zip')], { encoding: 'utf8' })).toMatch(/No errors detected/);
      expect(execFileSync('unzip', ['-Z1', w.p('written.zip')], { encoding: 'utf8' }).trim().split('\n')).toEqual(['images/参考图 一.png', 'qlm-backup.json']);

      // A 1 KiB-declared entry inflating to 1 GiB, a CRC mismatch, unsafe names.
      fs.writeFileSync(w.p('bomb.zip'), await bombZip(1024));
      fs.writeFileSync(w.p('bad.zip'), rawZip([
        { name: 'crc.txt', data: 'hello', crc: 1 }, { name: '../x', data: 'evil' }, { name: '/etc/x', data: 'evil' }, { name: 'ok.txt', data: 'fine' },
      ]));
      const refused = await app.eval(`(async () => {
        const open = async (n) => QLMStorageZip.wOpenZipBlob(new Blob([await __ORVELLE__.fs.readFile(QLMStorageFile.dir() + '/' + n)]));
        const msg = (p) => p.then(() => 'read', (e) => e.message);
        const bomb = await open('bomb.zip');
        const bombText = await msg(bomb.file('bomb.bin').async('bytes'));
        const bad = await open('bad.zip');
        return { bombText, crc: await msg(bad.file('crc.txt').async('bytes')), names: Object.keys(bad.files), ok: await bad.file('ok.txt').async('string') };
      })()`, { timeoutMs: 60000 });
      // (that the bomb is refused without being inflated is the reader's
      // unit test: its inflater is watched there)
      expect(refused).toEqual({ bombText: 'ZIP 条目大小与目录不符：bomb.bin', crc: 'ZIP 条目校验失败：crc.txt', names: ['crc.txt', 'ok.txt'], ok: 'fine' });

      // No automatic snapshot in the desktop.
      expect(await app.eval(`(async () => {
        let listed = false;
        QLMStorageAutoBackup.scheduleAuto({ list: async () => { listed = true; return []; }, due: async () => true, save: async () => ({}) }, { delayMs: 0 });
        await new Promise((r) => setTimeout(r, 200));
        return listed;
      })()`)).toBe(false);

      // The node-group library follows the data directory.
      expect(await app.eval(`QLMNodeGroups.write([{ id: 'g1', name: '甲', nodes: [] }], [])`)).toMatchObject({ ok: true, degraded: false, source: 'local' });
      await app.eval('QLMStorageFile.flushAll()');
      expect(JSON.parse(w.read('library/groups.json')).map((g) => g.name)).toEqual(['甲']);
      await app.eval(`QLMStorageFile.switchTo(${JSON.stringify(other)}).then(() => true)`).catch(() => true);
      try {
        await app.waitFor(`!!window.QLMStorageFile && QLMStorageFile.isReady() && QLMStorageFile.dir() === ${JSON.stringify(other)}`, { timeoutMs: 90000 });
      } catch (e) {
        const state = await app.eval(`JSON.stringify({ dir: window.QLMStorageFile && QLMStorageFile.dir(), ready: window.QLMStorageFile && QLMStorageFile.isReady(),
          dataDir: localStorage.getItem('qlm.dataDir'), boot: document.documentElement.getAttribute('data-qlm-boot'), dialog: !!document.querySelector('.qlm-first-start') })`).catch((x) => x.message);
        throw new Error(e.message + '\npage: ' + state + '\nlog: ' + app.log().slice(-2000));
      }
      const groups = await app.eval(`QLMNodeGroups.read().then((d) => d.groups.map((g) => g.name))`);
      expect(groups).toEqual(['乙']);
    } finally {
      await app.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 600000);

  it('exports the main screen\'s board and a node group through the desktop bridge into the export folder', async () => {
    const ms = await openDesktopApp({ display: xvfb.display, name: 'data-health-export' });
    try {
      const exportsDir = path.join(ms.dataDir, 'exports');
      const board = { id: 'ws_exp', name: 'a/b:c', nodes: [
        { id: 'p', type: 'prompt', x: 0, y: 0, data: { text: '导出' } },
        { id: 'g', type: 'gen', x: 400, y: 0, w: 480, data: { result: [{ promptId: 'a', items: [{ ok: true, url: 'https://e.invalid/1.png' }] }] } },
      ], edges: [{ id: 'e', from: 'p', to: 'g' }], groups: [] };
      // A reference image held in the data directory's image store.
      const { png, seeded } = await ms.ev(async (b) => {
        const bytes = [137, 80, 78, 71, 13, 10, 26, 10];
        for (let i = 0; i < 6000; i++) bytes.push((i * 31) % 251);
        const url = 'data:image/png;base64,' + btoa(String.fromCharCode(...bytes));
        const ref = await QLMImageRefs.wImgRefWrite(url);
        b.nodes.push({ id: 'r', type: 'ref', x: 0, y: 400, data: { data: ref, url: '' } });
        QLMDesktop.setDownloadDir(b.dir);
        delete b.dir;
        return { png: url, seeded: b };
      }, { ...board, dir: exportsDir });
      // A fresh page: the image comes from its file, not from the page's memory.
      await ms.seed([seeded], board.id);
      await ms.ev(async () => {
        const app = QLMMainScreen.current();
        const deps = {
          refs: app.refs, setNotice: app.setNotice, askInput: async (o) => o.value,
          activeWsId: () => app.activeWsIdRef.current, workspaces: () => app.refs.workspaces,
        };
        await QLMBoardTransfer.createVLExportCanvas(deps).exportCanvas();
        await QLMBoardTransfer.createVLExportGroup({ ...deps, sel: ['p'], askInput: async () => 'x.QLM.JSON' }).exportSelectionGroup();
        return true;
      }, exportsDir);
      const file = path.join(exportsDir, 'a_b_c.qlm.json');
      await waitFile(() => fs.existsSync(file) && fs.existsSync(path.join(exportsDir, 'x.qlm.json')), 'the exported files');
      const rec = JSON.parse(fs.readFileSync(file, 'utf8'));
      expect(rec).toMatchObject({ app: 'orvelle', version: 2, schemaVersion: 1 });
      expect(rec.nodes.find((n) => n.id === 'g').data.result).toBeNull();
      expect(rec.nodes.find((n) => n.id === 'r').data.data).toBe(png);
      const group = JSON.parse(fs.readFileSync(path.join(exportsDir, 'x.qlm.json'), 'utf8'));
      expect(group).toMatchObject({ exportType: 'group', exportSummary: { nodes: 1, edges: 0, groups: 0 }, group: { name: 'x', memberIds: ['p'] } });
    } finally {
      await ms.close();
    }
  }, 600000);
});
