// The real desktop host against page calls that plugins or a confused page
// may send: wrong-typed options answer a text and the host keeps running,
// with the data set just before written to disk; links with characters a
// command line would take apart reach the desktop's opener as one argument.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp } from '../lib/desktop.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('desktop host under hostile page input', () => {
  let app;
  let dataDir;
  // The desktop's opener is found on the PATH: a recording stand-in comes
  // first and writes each call's argument list as one JSON line.
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-opener-'));
  const opened = path.join(bin, 'opened.jsonl');
  beforeAll(async () => {
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!${process.execPath}
require('fs').appendFileSync(${JSON.stringify(opened)}, JSON.stringify(process.argv.slice(2)) + '\\n');
`, { mode: 0o755 });
    app = await startApp({ name: 'hostile-input', timeoutMs: 90000, env: { PATH: `${bin}:${process.env.PATH}` } });
    dataDir = await app.storeReady({ timeoutMs: 90000 });
  });
  afterAll(async () => {
    await app?.stop();
    fs.rmSync(bin, { recursive: true, force: true });
  });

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
    const until = Date.now() + 60000;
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

  test.each([
    ['a bar', 'https://x.test/a|b', 'https://x.test/a%7Cb'],
    ['double quotes', 'https://x.test/say"hi"', 'https://x.test/say%22hi%22'],
    ['a caret and a backtick', 'https://x.test/a^b`c', 'https://x.test/a%5Eb%60c'],
    ['a literal percent', 'https://x.test/100%?q=50%', 'https://x.test/100%25?q=50%25'],
    ['an escape kept next to a lone percent', 'https://x.test/a%2Fb%', 'https://x.test/a%2Fb%25'],
    ['shell words', 'https://x.test/?a=1&calc&b=|whoami;$(id)', 'https://x.test/?a=1&calc&b=%7Cwhoami;$(id)'],
    ['an international name', 'https://例子.测试/路径', 'https://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF%E5%BE%84'],
  ])('a link with %s is opened as one argument', async (_what, url, arg) => {
    const before = fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean).length : 0;
    expect(await app.invoke('open_external_url', { url })).toEqual({ ok: true, value: null });
    let lines = [];
    const until = Date.now() + 60000;
    while (Date.now() < until) {
      lines = fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : [];
      if (lines.length > before) break;
      await sleep(25);
    }
    expect(lines.length).toBe(before + 1);
    expect(JSON.parse(lines[before])).toEqual([arg]);
  });

  test.each([
    ['a scheme in capitals', 'HTTPS://x.test/', '只允许 http/https'],
    ['white space', 'https://x.test/a b', '链接不能包含空白或控制字符'],
    ['a control character', 'https://x.test/\u0007', '链接不能包含空白或控制字符'],
    ['a host name that cannot be one', 'https://a..b/', '无效的链接'],
  ])('a link with %s is refused and nothing is opened', async (_what, url, text) => {
    const before = fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '';
    expect(await app.invoke('open_external_url', { url })).toEqual({ ok: false, error: text });
    // A refused link started nothing: a known link opened after it is the
    // next line.
    expect(await app.invoke('open_external_url', { url: 'https://x.test/after' })).toEqual({ ok: true, value: null });
    const until = Date.now() + 60000;
    while ((fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '') === before && Date.now() < until) await sleep(25);
    expect(fs.readFileSync(opened, 'utf8').slice(before.length)).toBe(JSON.stringify(['https://x.test/after']) + '\n');
  });

  test('a data folder is shown through the same opener, and only one inside the data directory', async () => {
    const before = fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '';
    const gallery = fs.realpathSync(path.join(dataDir, 'images', 'gallery'));
    expect(await app.invoke('open_data_subpath', { rel: '../..' })).toEqual({ ok: false, error: '路径不在资料目录内' });
    expect(await app.invoke('open_data_subpath', { rel: 'images/gallery\u0000/../../..' })).toEqual({ ok: false, error: '路径不能包含空字符' });
    expect(await app.invoke('open_data_subpath', { rel: '/images/gallery' })).toEqual({ ok: true, value: gallery });
    const until = Date.now() + 60000;
    while ((fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '') === before && Date.now() < until) await sleep(25);
    expect(fs.readFileSync(opened, 'utf8').slice(before.length)).toBe(JSON.stringify([gallery]) + '\n');
  });
});
