// "转移" (moving the data directory) killed with the real host: the page
// copies the data directory into a folder the user picked and is killed
// (SIGKILL) while the host copies. The next start goes on in the old
// folder; the half copy is marked as one, so a new move into the same
// folder empties it, copies everything and switches to it.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startXvfb } from '../lib/desktop.mjs';
import { until } from '../lib/until.mjs';

const MARK = '.orvelle-copy-unfinished';

function filesUnder(dir) {
  const out = [];
  const walk = (d, pre) => {
    let list = [];
    try { list = fs.readdirSync(d, { withFileTypes: true }); } catch { return; }
    for (const e of list) {
      if (e.isDirectory()) walk(path.join(d, e.name), pre + e.name + '/');
      else out.push(pre + e.name);
    }
  };
  walk(dir, '');
  return out.sort();
}

describe('moving the data directory, killed with the real host', () => {
  let xvfb;
  beforeAll(async () => { xvfb = await startXvfb(); });
  afterAll(async () => { if (xvfb) await xvfb.stop(); });

  it('a retry after the kill replaces its own unfinished copy and switches', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-move-kill-'));
    const start = () => startApp({ home, name: 'move-kill', display: xvfb.display, timeoutMs: 90000 });
    const disk2 = path.join(home, 'disk2');
    fs.mkdirSync(disk2, { recursive: true });
    const target = path.join(fs.realpathSync(disk2), 'Orvelle');
    try {
      let app = await start();
      let source = '';
      try {
        source = await app.storeReady({ timeoutMs: 90000 });
        await app.bootEnded({ timeoutMs: 90000 });
        await app.eval(`(() => { QLMStorageFile.storage().setItem('qlm_web_move_probe', 'kept'); return QLMStorageFile.flushAll(); })()`, { timeoutMs: 60000 });
        // enough image files that the copy (each file synced) takes a while
        const bulk = path.join(source, 'images', 'canvas');
        fs.mkdirSync(bulk, { recursive: true });
        const chunk = Buffer.alloc(512 * 1024, 7);
        for (let i = 0; i < 240; i++) fs.writeFileSync(path.join(bulk, 'bulk' + String(i).padStart(3, '0') + '.png'), chunk);
        // the user picked disk2 in the system dialog
        fs.writeFileSync(path.join(app.configDir, 'picked-dirs.json'), JSON.stringify([fs.realpathSync(disk2)]));
        await app.eval(`(() => { QLMStorageFile.migrateTo(${JSON.stringify(target)}).catch(() => {}); return true; })()`);
        await until(() => filesUnder(target).length > 20, 'part of the copy in ' + target, 60000);
      } finally {
        await app.stop({ how: 'kill', keepHome: true });
      }
      const half = filesUnder(target);
      const whole = filesUnder(source);
      expect(half.length).toBeLessThan(whole.length);
      expect(half).toContain(MARK);

      app = await start();
      try {
        // the start goes on in the old folder
        expect(await app.storeReady({ timeoutMs: 90000 })).toBe(source);
        await app.bootEnded({ timeoutMs: 90000 });
        await app.eval(`(() => { QLMStorageFile.migrateTo(${JSON.stringify(target)}).then((r) => { window.__qlmMoved = String(r); }, (e) => { window.__qlmMoved = 'failed: ' + (e && e.message); }); return true; })()`);
        const moved = await until(async () => {
          const s = await app.eval(`window.__qlmMoved || (window.QLMStorageFile && QLMStorageFile.isReady() && QLMStorageFile.dir() === ${JSON.stringify(target)} ? 'switched' : '')`).catch(() => '');
          return s && s !== 'true' ? s : '';
        }, 'the move to finish and the page to start again in ' + target, 240000);
        expect(moved).toBe('switched');
        expect(await app.eval(`QLMStorageFile.storage().getItem('qlm_web_move_probe')`)).toBe('kept');
      } finally {
        await app.stop({ how: 'kill', keepHome: true });
      }
      const copied = filesUnder(target);
      expect(copied).not.toContain(MARK);
      for (const f of whole.filter((n) => n.startsWith('images/canvas/bulk'))) expect(copied).toContain(f);
      expect(fs.readFileSync(path.join(app.configDir, 'data-dir.txt'), 'utf8').trim()).toBe(target);
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 600000);
});
