// Files in the data directory that another program placed or keeps
// changing, met by the real desktop host:
//   - named pipes under board and log names: the start goes on, says which
//     file it skipped and keeps the rest (a plain open of a pipe waits for a
//     writer and froze the whole program);
//   - a file and a folder swapped again and again for links to the same
//     names outside while the page reads them through every read path: not
//     one read answers what lies outside;
//   - staging files that writes cut by a kill left: the next start sweeps
//     those of processes that have ended;
//   - a plugin change note naming another plugin's folder and script: the
//     note is set aside with a notice and the other plugin loads whole;
//   - "转移" into a folder holding an unfinished-copy mark and the user's own
//     file: nothing of theirs goes unless they say so in the page's question.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startOnLaidOut, startXvfb } from '../lib/desktop.mjs';
import { READY_SOURCE } from '../lib/app-page.mjs';
import { until } from '../lib/until.mjs';
import { demoKitFiles } from '../fake-services/plugin-packages.mjs';

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
const board = (id, text) => JSON.stringify({ id, name: id, nodes: [{ id: 'n1', type: 'prompt', x: 0, y: 0, data: { text } }], edges: [], groups: [] });

// Page code run at the first-start dialog, before any module reads the data
// directory: every storage notice is kept in window.__notices.
const KEEP_NOTICES = `(() => { window.__notices = []; window.addEventListener('qlm:storage-notice', (e) => window.__notices.push(e.detail)); return true; })()`;

// Starts the app on a home whose Documents/Orvelle is laid out already and
// takes that folder at the first-start dialog, with notices kept.
const startOn = (home, display, name) => startOnLaidOut(home, display, name, KEEP_NOTICES);

// Another program: swaps `real` (a file or a folder) for a link to `to`
// and back, again and again, until it is stopped; it says "swapping" once
// it has swapped. A file is swapped atomically (it stays there under a
// second name while the link stands); a folder is moved aside while the
// link stands.
function startSwapper(real, to, kind) {
  const script = `
    const fs = require('fs');
    const [real, to, kind] = process.argv.slice(1);
    const parked = real + '.parked', spare = real + '.link';
    let n = 0, stop = false;
    process.on('SIGTERM', () => { stop = true; });
    try { fs.unlinkSync(spare); } catch {}
    fs.symlinkSync(to, spare);
    const once = kind === 'file' ? () => {
      fs.linkSync(real, parked);
      fs.renameSync(spare, real);   // the link stands in its place
      fs.symlinkSync(to, spare);
      fs.renameSync(parked, real);  // the file is back
    } : () => {
      fs.renameSync(real, parked);
      fs.renameSync(spare, real);   // the link stands in its place
      fs.renameSync(real, spare);
      fs.renameSync(parked, real);  // the folder is back
    };
    const loop = () => {
      for (let i = 0; i < 50 && !stop; i++) { once(); if (++n === 1) process.stdout.write('swapping\\n'); }
      if (stop) { try { fs.unlinkSync(spare); } catch {} process.stdout.write('swaps ' + n + '\\n'); process.exit(0); }
      setImmediate(loop);
    };
    loop();`;
  const proc = spawn(process.execPath, ['-e', script, real, to, kind], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  const ended = new Promise((r) => proc.once('exit', () => r()));
  return {
    started: () => until(() => out.includes('swapping'), 'the swapper to start', 60000),
    async stop() {
      proc.kill('SIGTERM');
      await ended;
      const m = /swaps (\d+)/.exec(out);
      return m ? Number(m[1]) : 0;
    },
  };
}

describe('hostile files in the data directory, on the real host', () => {
  let xvfb;
  beforeAll(async () => { xvfb = await startXvfb(); });
  afterAll(async () => { if (xvfb) await xvfb.stop(); });

  it('a start with named pipes under a board name and the log name starts, says which file it skipped and keeps the rest', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-fifo-'));
    const dir = path.join(home, 'Documents', 'Orvelle');
    fs.mkdirSync(path.join(dir, 'canvases'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'canvases', 'ws_keep.json'), board('ws_keep', '留下的画布'));
    execFileSync('mkfifo', [path.join(dir, 'canvases', 'ws_x.json'), path.join(dir, '_boot.log')]);
    const app = await startOn(home, xvfb.display, 'hostile-fifo');
    try {
      expect(await app.waitFor(`document.documentElement.getAttribute('data-qlm-boot') === 'done' && 'done'`, { timeoutMs: 90000 })).toBe('done');
      expect(await app.eval(`QLMStorageFile.storage().getItem('qlm_ws_ws_keep')`)).toBe(board('ws_keep', '留下的画布'));
      const said = await app.waitFor(`window.__notices.map((n) => n.message).find((m) => m.includes('canvases/ws_x.json'))`, { timeoutMs: 30000 });
      expect(said).toContain('不是普通文件');
      // the pipes are still pipes: nothing was written in their place
      expect(fs.lstatSync(path.join(dir, 'canvases', 'ws_x.json')).isFIFO()).toBe(true);
      expect(fs.lstatSync(path.join(dir, '_boot.log')).isFIFO()).toBe(true);
      expect(app.proc.exitCode).toBe(null);
    } finally {
      await app.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 300000);

  it('reads during swaps of a file and of a folder for links outside never answer what lies outside', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-swap-'));
    const app = await startApp({ home, display: xvfb.display, name: 'hostile-swap', timeoutMs: 90000 });
    try {
      const data = await app.storeReady({ timeoutMs: 90000 });
      const outside = path.join(home, 'outside');
      fs.mkdirSync(path.join(outside, 'sub'), { recursive: true });
      fs.writeFileSync(path.join(outside, 'sub', 'probe.json'), 'SECRET-OUTSIDE');
      fs.mkdirSync(path.join(data, 'race', 'sub'), { recursive: true });
      const file = path.join(data, 'race', 'sub', 'probe.json');
      fs.writeFileSync(file, 'inside');
      // the page's reads: through the page API's readFile (the file's
      // address, then the channel when that refuses), readTextFile, and the
      // file's address alone; each answers what it read or '' when refused
      await app.eval(`(() => {
        let key = null;
        const learn = async (f) => {
          const orig = XMLHttpRequest.prototype.setRequestHeader;
          XMLHttpRequest.prototype.setRequestHeader = function (n, v) { if (/^x-orvelle-file$/i.test(n)) key = v; return orig.call(this, n, v); };
          try { await window.__ORVELLE__.fs.readFile(f); } finally { XMLHttpRequest.prototype.setRequestHeader = orig; }
        };
        const address = (f) => new Promise((resolve) => {
          const x = new XMLHttpRequest();
          x.open('GET', '/_file/' + encodeURIComponent(f));
          x.setRequestHeader('X-Orvelle-File', key);
          x.responseType = 'arraybuffer';
          x.onload = () => resolve(x.status === 200 ? new TextDecoder().decode(x.response) : '');
          x.onerror = () => resolve('');
          x.send();
        });
        const api = window.__ORVELLE__.fs;
        const ways = {
          readFile: (f) => api.readFile(f).then((b) => new TextDecoder().decode(b), () => ''),
          readTextFile: (f) => api.readTextFile(f).catch(() => ''),
          address,
        };
        window.__race = {
          learn,
          // n reads one way: how many answered inside, outside, nothing
          async run(way, f, n) {
            const out = { inside: 0, outside: 0, refused: 0 };
            for (let i = 0; i < n; i++) {
              const got = await ways[way](f);
              if (got === 'inside') out.inside += 1; else if (got.includes('SECRET')) out.outside += 1; else out.refused += 1;
            }
            return out;
          },
        };
        return learn(${JSON.stringify(file)}).then(() => !!key);
      })()`);
      const results = {};
      for (const [what, real, to] of [
        ['file', file, path.join(outside, 'sub', 'probe.json')],
        ['folder', path.join(data, 'race', 'sub'), path.join(outside, 'sub')],
      ]) {
        const swapper = startSwapper(real, to, what);
        await swapper.started();
        for (const way of ['readFile', 'readTextFile', 'address']) {
          const sum = { inside: 0, outside: 0, refused: 0 };
          for (let done = 0; done < 3000; done += 250) {
            const r = await app.eval(`__race.run(${JSON.stringify(way)}, ${JSON.stringify(file)}, 250)`, { timeoutMs: 300000 });
            for (const k of Object.keys(sum)) sum[k] += r[k];
          }
          results[what + ' ' + way] = sum;
        }
        const swaps = await swapper.stop();
        expect(swaps).toBeGreaterThan(0);
        // the real entry is back in its place
        expect(fs.lstatSync(real).isSymbolicLink()).toBe(false);
      }
      const each = (f) => Object.fromEntries(Object.entries(results).map(([name, r]) => [name, f(r)]));
      expect(each((r) => r.inside + r.outside + r.refused)).toEqual(each(() => 3000));
      expect(each((r) => r.outside)).toEqual(each(() => 0));
      expect(fs.readFileSync(file, 'utf8')).toBe('inside');
      expect(fs.readFileSync(path.join(outside, 'sub', 'probe.json'), 'utf8')).toBe('SECRET-OUTSIDE');
    } finally {
      await app.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 1800000);

  it('the start sweeps the staging files that ended processes left and keeps everything else', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-sweep-'));
    const dir = path.join(home, 'Documents', 'Orvelle');
    const put = (rel, text) => { fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true }); fs.writeFileSync(path.join(dir, rel), text); };
    // what kills of an earlier run left: the page's staging names, the
    // host's of a process that has ended (no pid is that large)
    const dead = '.orvelle-999999999-3-0a1b2c3d.part';
    const left = ['canvases/ws_keep.json.tmp', 'plugin-data/demo-kit.json.tmp', 'plugin-data/demo-kit/files/a.png.tmp',
      'canvases/' + dead, 'images/canvas/' + dead + '.download', 'library/' + dead];
    const kept = ['canvases/ws_keep.json', 'images/canvas/0123456789abcdef.png', 'notes.tmp', 'trash/canvas/' + dead];
    for (const rel of [...left, ...kept]) put(rel, rel.endsWith('ws_keep.json') ? board('ws_keep', 'x') : 'x');
    const hourAgo = (Date.now() - 3600000) / 1000;
    for (const rel of [...left, ...kept]) fs.utimesSync(path.join(dir, rel), hourAgo, hourAgo);
    const app = await startOn(home, xvfb.display, 'hostile-sweep');
    try {
      await until(() => left.every((rel) => !fs.existsSync(path.join(dir, rel))), 'the staging files to go', 60000);
      for (const rel of kept) expect(fs.existsSync(path.join(dir, rel))).toBe(true);
      expect(await app.eval(`QLMStorageFile.storage().getItem('qlm_ws_ws_keep')`)).toBe(board('ws_keep', 'x'));
    } finally {
      await app.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 300000);

  it('a plugin change note naming another plugin\'s folder and script is set aside with a notice, and that plugin loads whole', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-swapnote-'));
    const dir = path.join(home, 'Documents', 'Orvelle');
    const plugins = path.join(dir, 'plugins');
    const files = demoKitFiles({ version: '1.0.0' });
    fs.mkdirSync(path.join(plugins, 'demo-kit', 'assets'), { recursive: true });
    const hashes = {};
    for (const [name, content] of Object.entries(files)) {
      fs.writeFileSync(path.join(plugins, 'demo-kit', name), content);
      hashes[name] = sha(Buffer.from(content));
    }
    const index = [{ id: 'demo-kit', dir: 'demo-kit', main: 'main.js', style: 'styles.css', version: '1.0.0', files: hashes }];
    fs.writeFileSync(path.join(plugins, 'index.json'), JSON.stringify(index, null, 2) + '\n');
    fs.writeFileSync(path.join(plugins, 'other.js'), '// another plugin\'s script');
    fs.mkdirSync(path.join(plugins, '_swap'));
    fs.writeFileSync(path.join(plugins, '_swap', 'journal.json'), JSON.stringify({
      kind: 'uninstall', id: 'evil-kit', removed: [{ id: 'evil-kit', dir: 'demo-kit' }, { id: 'evil-kit', file: 'other.js' }],
    }));
    const loaded = (app) => app.waitFor(`(() => { const s = QLMBoot.ctx.lsGet('qlm_plugin_load_status', null); return s && JSON.parse(s); })()`, { timeoutMs: 90000 });
    let app = await startOn(home, xvfb.display, 'hostile-swapnote');
    try {
      const status = await loaded(app);
      expect(status.find((e) => e.id === 'demo-kit')).toMatchObject({ status: 'loaded' });
      expect(fs.readFileSync(path.join(plugins, 'other.js'), 'utf8')).toBe('// another plugin\'s script');
      for (const [name, content] of Object.entries(files)) expect(sha(fs.readFileSync(path.join(plugins, 'demo-kit', name)))).toBe(sha(Buffer.from(content)));
      const aside = fs.readdirSync(plugins).filter((n) => n.startsWith('_swap-refused-'));
      expect(aside).toHaveLength(1);
      expect(fs.existsSync(path.join(plugins, '_swap'))).toBe(false);
      const said = await app.waitFor(`window.__notices.map((n) => n.message).find((m) => m.includes('evil-kit'))`, { timeoutMs: 30000 });
      expect(said).toContain('plugins/' + aside[0]);
    } finally {
      await app.stop({ keepHome: true });
    }
    // the next start has nothing to redo and nothing to say about it
    app = await startApp({ home, display: xvfb.display, name: 'hostile-swapnote', timeoutMs: 90000 });
    try {
      await app.storeReady({ timeoutMs: 90000 });
      expect((await loaded(app)).find((e) => e.id === 'demo-kit')).toMatchObject({ status: 'loaded' });
      expect(fs.readdirSync(plugins).filter((n) => n.startsWith('_swap'))).toHaveLength(1);
    } finally {
      await app.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 300000);

  it('"转移" into a folder holding an unfinished-copy mark and the user\'s file asks before anything of theirs goes', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-copymark-'));
    const disk2 = path.join(home, 'disk2');
    fs.mkdirSync(disk2);
    const target = path.join(fs.realpathSync(disk2), 'Orvelle');
    fs.mkdirSync(target);
    // a mark as an older program wrote it (only a source), or as anyone
    // could place it, beside a file of the user's own
    fs.writeFileSync(path.join(target, '.orvelle-copy-unfinished'), '/somewhere/else');
    fs.writeFileSync(path.join(target, 'notes.txt'), 'mine');
    // the user picked disk2 in the system folder dialog before
    const cfg = path.join(home, '.config', 'com.tessvika.orvelle');
    fs.mkdirSync(cfg, { recursive: true });
    fs.writeFileSync(path.join(cfg, 'picked-dirs.json'), JSON.stringify([fs.realpathSync(disk2)]));
    const app = await startApp({ home, display: xvfb.display, name: 'hostile-copymark', timeoutMs: 90000 });
    try {
      const source = await app.storeReady({ timeoutMs: 90000 });
      await app.waitFor(READY_SOURCE, { timeoutMs: 90000 });
      await app.eval(`(() => { QLMStorageFile.storage().setItem('qlm_web_move_probe', 'kept'); return QLMStorageFile.flushAll(); })()`, { timeoutMs: 30000 });
      await app.press(`document.querySelector('.qlm-navrail [aria-label="设置"]')`);
      await app.press(`document.querySelector('.qlm-settings-nav-btn[data-tab="general"]')`);
      // the system folder dialog answers the folder
      await app.eval(`(() => { window.__stillHere = true; QLMStorageFile.pickDir = async () => ${JSON.stringify(target)}; return true; })()`);
      const dialogText = `(() => { const b = document.querySelector('.qlm-confirm-box'); return b && b.querySelector('.qlm-confirm-text').textContent; })()`;
      const move = async () => {
        await app.press(`[...document.querySelectorAll('.qlm-settings-page button')].find((b) => b.textContent === '转移…')`);
        expect(await app.waitFor(dialogText, { timeoutMs: 30000 })).toContain('把整个数据库复制到：\n' + target);
        await app.press(`document.querySelector('.qlm-confirm-box .qlm-confirm-ok')`);
        // the host refuses to touch the folder; the page asks
        return app.waitFor(`(() => { const t = ${dialogText}; return t && t.includes('未完成的复制') && t; })()`, { timeoutMs: 60000 });
      };
      const asked = await move();
      expect(asked).toContain('目标目录里有一次未完成的复制，无法确定哪些文件是它写入的');
      expect(asked).toContain('清空这个目录（里面的文件都会被删除）再复制？');
      expect(fs.readFileSync(path.join(target, 'notes.txt'), 'utf8')).toBe('mine');
      // "no": nothing is touched and the page stays where it is
      await app.press(`document.querySelector('.qlm-confirm-box .qlm-confirm-cancel')`);
      const msg = await app.waitFor(`(() => { const m = document.querySelector('.qlm-settings-page .qlm-setmsg'); return m && /^转移失败：/.test(m.textContent) && m.textContent; })()`, { timeoutMs: 30000 });
      expect(msg).toContain('未完成的复制');
      expect(fs.readFileSync(path.join(target, 'notes.txt'), 'utf8')).toBe('mine');
      expect(fs.existsSync(path.join(target, '.orvelle-copy-unfinished'))).toBe(true);
      expect(await app.eval(`[window.__stillHere === true, QLMStorageFile.dir()]`)).toEqual([true, source]);

      // "yes": the folder is emptied, the copy made and the page starts there
      await move();
      await app.press(`[...document.querySelectorAll('.qlm-confirm-box button')].find((b) => b.textContent === '清空并复制')`);
      await app.waitFor(`window.__stillHere !== true && !!window.QLMStorageFile && QLMStorageFile.isReady() && QLMStorageFile.dir() === ${JSON.stringify(target)}`, { timeoutMs: 120000 });
      expect(await app.eval(`QLMStorageFile.storage().getItem('qlm_web_move_probe')`)).toBe('kept');
      expect(fs.existsSync(path.join(target, 'notes.txt'))).toBe(false);
      expect(fs.existsSync(path.join(target, '.orvelle-copy-unfinished'))).toBe(false);
    } finally {
      await app.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 600000);
});
