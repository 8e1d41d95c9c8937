// @vitest-environment node
// The loader's rules that decide before any script runs (the runs
// themselves are checked in the desktop program, under its real
// content-security policy): version order, integrity values, which entry
// wins for an id, and which entries are refused unread.
import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import crypto from 'node:crypto';
import './plugin-loader.js';

const L = () => globalThis.QLMRuntimePluginLoader;
const hex = (t) => crypto.createHash('sha256').update(t).digest('hex');

describe('versions and digests', () => {
  test('dotted numbers compare part by part; missing and non-numeric parts count 0', () => {
    const cases = [['1.10', '1.9', 1], ['1.0', '1', 0], ['dev', '0', 0], ['dev', '0.0.1', -1], ['', '0', 0], [null, '1', -1], ['2', '1.99.99', 1], ['1.2.0', '1.2', 0]];
    for (const [a, b, want] of cases) expect(L().compareVersions(a, b), a + ' vs ' + b).toBe(want);
  });

  test('integrity values of each digest kind; anything else fails', async () => {
    const code = 'QLMPluginHost.register(1)';
    const sri = (alg) => alg + '-' + crypto.createHash(alg).update(code).digest('base64');
    for (const alg of ['sha256', 'sha384', 'sha512']) expect(await L().verifyCode(code, sri(alg))).toBe(true);
    expect(await L().verifyCode(code + ' ', sri('sha256'))).toBe(false);
    expect(await L().verifyCode(code, '')).toBe(false);
    expect(await L().verifyCode(code, 'md5-abc')).toBe(false);
    expect(await L().sha256Hex('中文')).toBe(hex('中文'));
  });

  test('a file saved with a byte-order mark matches the digest of its bytes once read as text (the mark gone)', async () => {
    const BOM = Buffer.from([0xef, 0xbb, 0xbf]);
    const code = 'QLMPluginHost.register("中")';
    const withMark = Buffer.concat([BOM, Buffer.from(code)]);
    const sri = (bytes) => 'sha256-' + crypto.createHash('sha256').update(bytes).digest('base64');
    const cases = [
      // [text as read, digest taken of, matches]
      [code, withMark, true],
      [code, Buffer.from(code), true],
      ['\uFEFF' + code, withMark, true],
      [code + ' ', withMark, false],
      // a mark anywhere but at the start is part of the text
      [code, Buffer.concat([Buffer.from('Q'), BOM, Buffer.from(code.slice(1))]), false],
    ];
    for (const [t, bytes, want] of cases) {
      expect(await L().textMatches(t, hex(bytes)), JSON.stringify(t)).toBe(want);
      expect(await L().verifyCode(t, sri(bytes)), JSON.stringify(t)).toBe(want);
    }
  });
});

describe('start-up decisions', () => {
  let files;
  let installed;
  let dirs;
  let store;
  let emitted;
  beforeEach(() => {
    files = {};
    installed = [];
    dirs = [];
    store = {};
    emitted = [];
    globalThis.QLMStorageFile = {
      enabled: () => true,
      plugins: {
        manifest: async () => installed,
        read: vi.fn(async (name) => { if (!(name in files)) throw new Error('missing ' + name); return files[name]; }),
        readFile: vi.fn(async (p) => { if (!(p in files)) throw new Error('missing ' + p); return files[p]; }),
        listDirs: async () => dirs.map((id) => ({ id })),
        listLocal: async () => [],
      },
    };
    globalThis.QLMPluginHost = {
      list: () => [], setEnabled: () => ({ ok: true }), isEnabled: () => true, on: () => () => {},
      emit: (name, payload) => { emitted.push([name, payload]); return true; },
    };
    globalThis.fetch = async () => ({ ok: false, status: 404, text: async () => '' });
  });
  afterEach(() => {
    delete globalThis.QLMStorageFile;
    delete globalThis.QLMPluginHost;
    delete globalThis.fetch;
    vi.resetModules();
  });

  async function freshStart() {
    vi.resetModules();
    await import('./plugin-loader.js?fresh=' + Math.random());
    const ctx = { lsGet: (k, f) => (k in store ? store[k] : f), lsSet: (k, v) => { store[k] = v; return true; } };
    await globalThis.QLMBootHooks.pluginStartup(ctx);
    return ctx;
  }

  test('no plugin anywhere: no status list, no event', async () => {
    const ctx = await freshStart();
    expect(store).toEqual({});
    expect(emitted).toEqual([]);
    expect(ctx.wRuntimePlugins).toEqual([]);
  });

  test('entries refused before anything is read; the installed list\'s digests win over a folder manifest', async () => {
    installed = [
      { id: 'nohash-kit', dir: 'nohash-kit', main: 'main.js', version: '1' },
      { id: 'badname-kit', dir: '../etc', main: 'main.js', version: '1', files: { 'main.js': 'ab' } },
      { id: 'noint-kit', file: 'noint.js', version: '1' },
      { id: 'badint-kit', file: 'badint.js', version: '1', integrity: 'sha256-short' },
      { id: 'listed-kit', dir: 'listed-kit', main: 'main.js', version: '1.0.0', files: { 'main.js': hex('listed code') } },
      { file: 'anon.js', integrity: 'x' },
    ];
    // the folder's own manifest claims a newer version and other digests
    dirs = ['listed-kit'];
    files['listed-kit/manifest.json'] = JSON.stringify({ id: 'listed-kit', version: '9.0.0', files: { 'main.js': hex('other code') } });
    files['listed-kit/main.js'] = 'other code';
    const ctx = await freshStart();
    const status = JSON.parse(store.qlm_plugin_load_status);
    expect(status).toEqual([
      { id: 'badint-kit', status: 'bad-entry', source: 'external', error: 'integrity 格式不合法' },
      { id: 'badname-kit', status: 'bad-entry', source: 'external', error: '目录或入口名不合法' },
      { id: 'listed-kit', status: 'error', source: 'external', error: '完整性校验失败（main.js 的 sha256 不符）' },
      { id: 'nohash-kit', status: 'bad-entry', source: 'external', error: '缺少文件哈希（拒绝加载）' },
      { id: 'noint-kit', status: 'bad-entry', source: 'external', error: 'integrity 缺失（拒绝加载）' },
    ]);
    expect(ctx.wRuntimePlugins.find((e) => e.id === 'listed-kit')).toMatchObject({ version: '1.0.0', hashes: { 'main.js': hex('listed code') } });
    // nothing of a refused entry was read
    const read = globalThis.QLMStorageFile.plugins.readFile.mock.calls.map((c) => c[0]);
    expect(read.filter((p) => !p.startsWith('listed-kit/'))).toEqual([]);
    expect(globalThis.QLMStorageFile.plugins.read).not.toHaveBeenCalled();
    expect(emitted.map((e) => e[0])).toEqual(['runtime-plugins-loaded']);
  });

  test('an unlisted plugin folder counts only under its own manifest\'s digests', async () => {
    dirs = ['own-kit', 'other-kit.old'];
    files['own-kit/manifest.json'] = JSON.stringify({ id: 'own-kit', version: '1', files: { 'main.js': hex('x') } });
    files['own-kit/main.js'] = 'changed';
    files['other-kit.old/manifest.json'] = JSON.stringify({ id: 'other-kit', version: '1' });
    await freshStart();
    expect(JSON.parse(store.qlm_plugin_load_status)).toEqual([
      { id: 'own-kit', status: 'error', source: 'external', error: '完整性校验失败（main.js 的 sha256 不符）' },
    ]);
  });

  test('an installed folder whose files were saved with a byte-order mark passes its digests at start', async () => {
    const BOM = Buffer.from([0xef, 0xbb, 0xbf]);
    const bytes = (t) => Buffer.concat([BOM, Buffer.from(t)]);
    installed = [{ id: 'bom-kit', dir: 'bom-kit', main: 'main.js', style: 'styles.css', version: '1',
      files: { 'main.js': hex(bytes('var a = 1;')), 'styles.css': hex(bytes('.a{}')) } }];
    // the host's text read hands the files over without the mark
    files['bom-kit/main.js'] = 'var a = 1;';
    files['bom-kit/styles.css'] = '.a{}';
    await freshStart();
    const [status] = JSON.parse(store.qlm_plugin_load_status);
    // past both digests: only running the script is left, which needs the page
    expect(status).toMatchObject({ id: 'bom-kit', error: '插件脚本执行失败（bom-kit）' });
  });

  test('loading an installed plugin by hand keeps the same checks', async () => {
    files['free.js'] = 'code';
    const entry = { id: 'free-kit', file: 'free.js', source: 'external', integrity: '' };
    expect(await L().loadExternal(entry)).toBe(false);
    expect(entry).toMatchObject({ status: 'bad-entry', error: 'integrity 缺失（拒绝加载）' });
    const folder = { id: 'free-kit', dir: 'free-kit', main: 'main.js', source: 'external', hashes: null };
    files['free-kit/main.js'] = 'code';
    expect(await L().loadFolder(folder)).toBe(false);
    expect(folder).toMatchObject({ status: 'bad-entry', error: '缺少文件哈希（拒绝加载）' });
    expect(globalThis.QLMStorageFile.plugins.read).not.toHaveBeenCalled();
  });
});
