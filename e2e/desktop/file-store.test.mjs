// The desktop file store against the real host under Xvfb: the data
// directory it lays out at the first start, board files written by the page,
// content-named image files, and crash safety under SIGKILL.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startXvfb } from '../lib/desktop.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


function jsonFiles(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.json')) out.push(p);
    }
  };
  walk(dir);
  return out;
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

      const text = JSON.stringify({ id: 'ws_e2e_1', name: '画布 一', nodes: [{ id: 'n1', type: 'prompt', x: 1, y: 2, data: { text: '你好 ✓' } }] }, null, 2);
      const file = path.join(dir, 'canvases', 'ws_e2e_1.json');
      const t0 = Date.now(); // before the page sets the key, so never late
      await app.eval(`QLMStorageFile.storage().setItem('qlm_ws_ws_e2e_1', ${JSON.stringify(text)})`);
      while (!fs.existsSync(file) && Date.now() - t0 < 5000) await sleep(10);
      const waited = Date.now() - t0;
      expect(fs.existsSync(file)).toBe(true);
      expect(waited).toBeGreaterThanOrEqual(790);
      expect(waited).toBeLessThan(3000);
      expect(fs.readFileSync(file)).toEqual(Buffer.from(text, 'utf8'));
      await app.eval('QLMStorageFile.flushAll()');
      expect(fs.readFileSync(path.join(dir, 'data.json'), 'utf8')).not.toContain('ws_e2e_1');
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
      const text = JSON.stringify({ id: 'ws_exit', n: 'x'.repeat(20000) });
      await app.eval(`QLMStorageFile.storage().setItem('qlm_ws_ws_exit', ${JSON.stringify(text)})`);
      const file = path.join(dir, 'canvases', 'ws_exit.json');
      app.proc.kill('SIGTERM'); // the host closes its window and asks the page to flush first
      await app.exited;
      // The store's log shows the request was answered after a complete flush.
      expect(fs.readFileSync(path.join(dir, '_boot.log'), 'utf8')).toMatch(/exit-flush ok=true\n$/);
      expect(fs.readFileSync(file, 'utf8')).toBe(text);
    } finally {
      await app.stop();
    }
  }, 300000);

  it('keeps every JSON file whole and every acknowledged board through 30 SIGKILLs during writes', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-crash-'));
    const written = new Map(); // file key → Set of versions ever written
    const acked = new Map(); // file key → highest acknowledged version
    let version = 0;
    const BOARDS = ['crash_a', 'crash_b', 'crash_c', 'crash_d'];
    let dir = '';
    const note = (k, v) => { if (!written.has(k)) written.set(k, new Set()); written.get(k).add(v); };
    try {
      for (let round = 0; round < 30; round++) {
        const app = await startApp({ home, name: 'file-store-crash', display: xvfb.display, timeoutMs: 90000 });
        let killed = false;
        try {
          dir = await app.storeReady({ timeoutMs: 90000 });
          // Whatever the last run acknowledged is loaded back.
          for (const [k, v] of acked) {
            if (!k.startsWith('qlm_ws_')) continue;
            const got = await app.eval(`JSON.parse(QLMStorageFile.storage().getItem(${JSON.stringify(k)}) || 'null')`);
            expect(got && got.v).toBeGreaterThanOrEqual(v);
          }
          const killAfter = 150 + Math.floor(Math.random() * 900);
          const killer = sleep(killAfter).then(() => { killed = true; app.proc.kill('SIGKILL'); });
          while (!killed) {
            version += 1;
            const v = version;
            const key = 'qlm_ws_' + BOARDS[v % BOARDS.length];
            const pad = 'x'.repeat(1000 + Math.floor(Math.random() * 150000));
            const board = JSON.stringify({ id: key.slice(7), v, pad });
            const lib = JSON.stringify({ v, pad: pad.slice(0, 5000) });
            note(key, v);
            note('qlm_web_prompts', v);
            let ok = false;
            try {
              ok = await app.eval(`(async () => {
                const s = QLMStorageFile.storage();
                s.setItem(${JSON.stringify(key)}, ${JSON.stringify(board)});
                s.setItem('qlm_web_prompts', ${JSON.stringify(lib)});
                return QLMStorageFile.flushAll();
              })()`, { timeoutMs: 5000 });
            } catch { break; }
            if (ok === true && !killed) {
              acked.set(key, Math.max(acked.get(key) || 0, v));
              acked.set('qlm_web_prompts', Math.max(acked.get('qlm_web_prompts') || 0, v));
            }
          }
          await killer;
        } finally {
          await app.stop({ how: 'kill', keepHome: true });
        }

        // Every JSON file parses; boards and the library hold a version that
        // was written, never older than the last acknowledged one.
        for (const f of jsonFiles(dir)) {
          const text = fs.readFileSync(f, 'utf8');
          let parsed;
          expect(() => { parsed = JSON.parse(text); }, f + ' after kill ' + round).not.toThrow();
          const rel = path.relative(dir, f);
          const key = rel.startsWith('canvases/') ? 'qlm_ws_' + path.basename(f, '.json')
            : rel === 'library/prompts.json' ? 'qlm_web_prompts' : null;
          if (key && written.has(key)) {
            expect(written.get(key).has(parsed.v), rel + ' holds a version never written').toBe(true);
            expect(parsed.v).toBeGreaterThanOrEqual(acked.get(key) || 0);
          }
        }
        for (const k of acked.keys()) {
          const rel = k === 'qlm_web_prompts' ? 'library/prompts.json' : 'canvases/' + k.slice(7) + '.json';
          expect(fs.existsSync(path.join(dir, rel)), rel + ' lost after kill ' + round).toBe(true);
        }
      }
      expect(acked.size).toBe(BOARDS.length + 1);
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 2400000);
});
