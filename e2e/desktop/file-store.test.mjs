// The desktop file store against the real host under Xvfb: the data
// directory it lays out at the first start, board files written by the page,
// content-named image files, and crash safety under SIGKILL (lib/kill-rounds.mjs;
// bench/file-store-kill.mjs runs a hundred rounds of the same).
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, startXvfb } from '../lib/desktop.mjs';
import { killRounds, BOARDS, IMAGE_KEYS } from '../lib/kill-rounds.mjs';
import { until } from '../lib/until.mjs';

// The store writes a changed key this long after the change.
const FLUSH_PAUSE = 800;

// In the page: counts the store's flushes asked for by anything (the page's
// modules and the store's upkeep call these members when they run), and
// those not yet answered. Installed once; answers the counter.
function countFlushAsks() {
  if (globalThis.__qlmFlushAsks) return globalThis.__qlmFlushAsks;
  const asks = { n: 0, active: 0 };
  globalThis.__qlmFlushAsks = asks;
  const F = globalThis.QLMStorageFile;
  for (const [o, names] of [[F, ['flush', 'flushAll', 'settle', 'foldAll']], [F.__internals, ['flushAll', 'foldAll']]]) {
    for (const name of names) {
      const f = o[name];
      if (typeof f !== 'function') continue;
      o[name] = function counted(...a) {
        asks.n += 1; asks.active += 1;
        const done = () => { asks.active -= 1; };
        let r;
        try { r = f.apply(this, a); } catch (e) { done(); throw e; }
        Promise.resolve(r).then(done, done);
        return r;
      };
    }
  }
  return asks;
}

describe('desktop file store', () => {
  let xvfb;
  beforeAll(async () => { xvfb = await startXvfb(); });
  afterAll(async () => { if (xvfb) await xvfb.stop(); });

  it('lays out Documents/Orvelle at the first start and writes a board key as its own file ~800 ms later', async () => {
    const app = await startApp({ name: 'file-store-first', display: xvfb.display, timeoutMs: 90000 });
    try {
      const dir = await app.storeReady({ timeoutMs: 90000 });
      expect(dir).toBe(path.join(app.documentsDir, 'Orvelle'));
      expect(fs.readFileSync(path.join(app.configDir, 'data-dir.txt'), 'utf8').trim()).toBe(dir);
      for (const sub of ['canvases', 'library', 'plugins', 'trash', 'images', 'images/canvas', 'images/gallery', 'images/thumbs', 'images/legacy']) {
        expect(fs.statSync(path.join(dir, sub)).isDirectory()).toBe(true);
      }
      expect(JSON.parse(fs.readFileSync(path.join(dir, 'data.json'), 'utf8')).v).toBe(1);

      // A flush the page makes for other work (a board list written, its
      // upkeep at the start, a viewport stored) writes every changed key at
      // once: a round in which anything else in the folder was written before
      // the key's file, or in which anything in the page asked for a flush
      // (or had one under way when the key was set), did not show the pause,
      // and is made again with another key.
      // Each round starts once the store holds nothing unwritten (the start's
      // own writes are over), and counts only what a flush writes: the log
      // file is appended to on its own, and a staging file ends as its file.
      const flushed = (f) => !!f && !/^_boot\.log|(^|\/)\.orvelle-[^/]*\.part$/.test(String(f));
      await app.eval(`(() => { ${countFlushAsks.toString()} countFlushAsks(); return true; })()`);
      let shown = null;
      let lastOthers = [];
      for (let round = 1; round <= 5 && !shown; round++) {
        await app.waitFor(`(() => { const i = QLMStorageFile.__internals; const d = i.dirtyState();
          return !d.boards.length && !d.deleted.length && !d.library.length && !d.data && !i.journalState().pending; })()`, { timeoutMs: 60000 });
        const id = 'ws_e2e_' + round;
        const text = JSON.stringify({ id, name: '画布 一', nodes: [{ id: 'n1', type: 'prompt', x: 1, y: 2, data: { text: '你好 ✓' } }] }, null, 2);
        const file = path.join(dir, 'canvases', id + '.json');
        const others = [];
        const watcher = fs.watch(dir, { recursive: true }, (_, f) => { if (flushed(f) && !String(f).startsWith(path.join('canvases', id + '.json'))) others.push(String(f)); });
        let set;
        try {
          // the page's clock just before it sets the key, in the same
          // evaluation, and the flushes asked for so far
          set = await app.eval(`(() => {
            ${countFlushAsks.toString()}
            const asks = countFlushAsks();
            const at = Date.now();
            QLMStorageFile.storage().setItem('qlm_ws_${id}', ${JSON.stringify(text)});
            return { at, asked: asks.n, active: asks.active };
          })()`);
          await until(() => fs.existsSync(file), 'the board file', 60000);
        } finally {
          watcher.close();
        }
        expect(fs.readFileSync(file)).toEqual(Buffer.from(text, 'utf8'));
        const asked = await app.eval('globalThis.__qlmFlushAsks.n');
        if (!others.length && !set.active && asked === set.asked) shown = { id, waited: fs.statSync(file).mtimeMs - set.at };
        lastOthers = others.length ? others : [(asked - set.asked) + ' flush asked for, ' + set.active + ' under way'];
      }
      expect(shown, 'a round in which the key\'s file was the only write: ' + JSON.stringify(lastOthers)).toBeTruthy();
      // The file's time is the kernel's stamp of its write (its staging copy,
      // renamed whole): a full flush pause after the key was set, less the
      // file system clock's tick.
      expect(shown.waited).toBeGreaterThanOrEqual(FLUSH_PAUSE - 10);
      await app.eval('QLMStorageFile.flushAll()');
      expect(fs.readFileSync(path.join(dir, 'data.json'), 'utf8')).not.toContain('ws_e2e_');
      expect(fs.readdirSync(path.join(dir, 'canvases')).filter((n) => n.endsWith('.tmp'))).toEqual([]);

      // Two byte-identical images under two keys: one content-named file.
      const put = await app.eval(`(async () => {
        const bytes = new Uint8Array(4096);
        bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
        for (let i = 8; i < bytes.length; i++) bytes[i] = (i * 31) & 255;
        const kv = QLMStorageFile.kv();
        const a = await kv.put('imgblob_e2e_a', new Blob([bytes], { type: 'image/png' }));
        const b = await kv.put('imgblob_e2e_b', new Blob([bytes.slice()], { type: 'image/png' }));
        return [a, b];
      })()`);
      expect(put).toEqual([true, true]);
      const data = JSON.parse(fs.readFileSync(path.join(dir, 'data.json'), 'utf8'));
      const a = data.assets.imgblob_e2e_a;
      expect(a).toMatchObject({ k: 'blob', m: 'image/png' });
      expect(a.f).toMatch(/^images\/canvas\/[0-9a-f]{16}\.png$/);
      expect(data.assets.imgblob_e2e_b.f).toBe(a.f);
      expect(fs.readdirSync(path.join(dir, 'images', 'canvas'))).toEqual([path.basename(a.f)]);
      expect(fs.statSync(path.join(dir, a.f)).size).toBe(4096);
    } finally {
      await app.stop();
    }
  }, 300000);

  it('answers the host\'s flush request before the process exits', async () => {
    const app = await startApp({ name: 'file-store-exit', display: xvfb.display, timeoutMs: 90000 });
    let dir = '';
    try {
      dir = await app.storeReady({ timeoutMs: 90000 });
      // The page answers a quit within the host's 10 s once its start is
      // over; a busy machine can keep the start's own work on its thread
      // longer than that.
      await app.bootEnded({ timeoutMs: 90000 });
      const text = JSON.stringify({ id: 'ws_exit', n: 'x'.repeat(20000) });
      await app.eval(`QLMStorageFile.storage().setItem('qlm_ws_ws_exit', ${JSON.stringify(text)})`);
      const file = path.join(dir, 'canvases', 'ws_exit.json');
      app.proc.kill('SIGTERM'); // the host closes its window and asks the page to flush first
      await app.exited;
      // The store's log shows the request was answered after a complete flush.
      expect(fs.readFileSync(path.join(dir, '_boot.log'), 'utf8')).toMatch(/Z exit-flush ok=true\n/);
      expect(fs.readFileSync(file, 'utf8')).toBe(text);
    } finally {
      await app.stop();
    }
  }, 300000);

  it('keeps every JSON file whole and every acknowledged board, library and image write through 30 SIGKILLs during writes', async () => {
    const r = await killRounds({ rounds: 30, display: xvfb.display });
    expect(r.parseFailures).toEqual([]);
    expect(r.lost).toEqual([]);
    expect(r.ackedKeys).toEqual([...IMAGE_KEYS, ...BOARDS.map((b) => 'qlm_ws_' + b), 'qlm_web_prompts'].sort());
  }, 2400000);
});
