// The real desktop host against page calls that plugins or a confused page
// may send: wrong-typed options answer a text and the host keeps running,
// with the data set just before written to disk.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { startApp } from '../lib/desktop.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('desktop host under hostile page input', () => {
  let app;
  let dataDir;
  beforeAll(async () => {
    app = await startApp({ name: 'hostile-input', timeoutMs: 90000 });
    dataDir = await app.storeReady({ timeoutMs: 90000 });
  });
  afterAll(async () => { await app?.stop(); });

  test('wrong-typed options are refused with a text naming the option; the host runs on and writes the board set just before', async () => {
    const board = JSON.stringify({ id: 'ws_keep', name: '保留的画布', nodes: [{ id: 'n1', type: 'prompt', x: 0, y: 0, data: { text: '别丢' } }] });
    const file = path.join(dataDir, 'canvases', 'ws_keep.json');
    // The board waits in the page for its delayed write while the bad calls
    // arrive: a host that ended here would lose it.
    const answers = await app.eval(`(async () => {
      QLMStorageFile.storage().setItem('qlm_ws_ws_keep', ${JSON.stringify(board)});
      const api = window.__ORVELLE__;
      const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
      return Promise.all([
        settle(api.dialog.open({ title: 5 })),
        settle(api.dialog.open({ directory: 'yes' })),
        settle(api.dialog.message('hi', { kind: 7 })),
        settle(api.http.fetch('https://a.aliyuncs.com/x.png', { method: 5 })),
      ]);
    })()`);
    expect(answers).toEqual([
      { ok: false, e: 'invalid option `title`: expected a string' },
      { ok: false, e: 'invalid option `directory`: expected a boolean' },
      { ok: false, e: 'invalid option `kind`: expected a string' },
      { ok: false, e: 'invalid option `method`: expected a string' },
    ]);
    const until = Date.now() + 10000;
    while (!fs.existsSync(file) && Date.now() < until) await sleep(25);
    expect(fs.readFileSync(file, 'utf8')).toBe(board);
    expect(app.proc.exitCode).toBe(null);
    expect(await app.invoke('grant_paths', { paths: [] })).toEqual({ ok: true, value: [] });
  });

  test('every member checks the options it passes on unconverted', async () => {
    const answers = await app.eval(`(async () => {
      const api = window.__ORVELLE__;
      const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
      return Promise.all([
        settle(api.fs.writeTextFile(5, 'x')),
        settle(api.fs.rename(1, '/tmp/b')),
        settle(api.fs.readDir(null)),
        settle(api.core.invoke('grant_paths', 'x')),
        settle(api.dialog.save({ filters: [{ name: 'x', extensions: 'png' }] })),
        settle(api.dialog.open({ multiple: 1, title: 't' })),
        settle(api.http.fetch('https://a.aliyuncs.com/x.png', { headers: { 'X-Count': 1 } })),
        settle(api.http.fetch('https://a.aliyuncs.com/x.png', { method: 'GET /admin HTTP/1.1\\r\\nX:' })),
      ]);
    })()`);
    expect(answers).toEqual([
      { ok: false, e: 'invalid option `path`: expected a string' },
      { ok: false, e: 'invalid option `from`: expected a string' },
      { ok: false, e: 'invalid option `path`: expected a string' },
      { ok: false, e: 'invalid option `args`: expected an object' },
      { ok: false, e: 'invalid option `filters[0].extensions`: expected an array of strings' },
      { ok: false, e: 'invalid option `multiple`: expected a boolean' },
      { ok: false, e: 'invalid option `headers.X-Count`: expected a string' },
      { ok: false, e: 'invalid option `method`: expected an HTTP method name' },
    ]);
    expect(app.proc.exitCode).toBe(null);
    expect(await app.eval('window.__ORVELLE__.app.getVersion()')).toBe('3.26.154');
  });
});
