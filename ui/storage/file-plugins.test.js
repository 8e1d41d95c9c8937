import { describe, test, expect, beforeEach, afterEach } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import { createPageApi } from '../test-fakes/page-api.js';
import './file-store-codec.js';
import { createFileStore } from './file-store.js';
import './file-plugins.js';

const MiB = 1048576;
const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 1, 2, 3]);
const dataUrl = (bytes, mime = 'image/png') => 'data:' + mime + ';base64,' + Buffer.from(bytes).toString('base64');

let fake;
let store;
const dataDir = () => path.join(fake.documents, 'Orvelle');
const at = (...p) => path.join(dataDir(), ...p);

// A file of the given size without writing its bytes (sizes are what count).
function sparse(p, size) {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  const fd = fs.openSync(p, 'w');
  fs.ftruncateSync(fd, size);
  fs.closeSync(fd);
}

beforeEach(async () => {
  delete globalThis.QLMPluginFilesPolicy;
  fake = createPageApi();
  store = createFileStore({ getApi: () => fake.page, localStorage: () => memoryStorage(), flushDelay: 20, retryDelay: 40 });
  expect(await store.ready({ wizard: false })).toBe(true);
});
afterEach(async () => {
  try { await store.flush(); } catch { /* ignored */ }
  fake.cleanup();
});

describe('plugin code folder', () => {
  test('paths: up to six plain parts; seven parts, dot parts and odd characters are refused before any disk access', async () => {
    const P = store.plugins;
    expect(await P.writeFile('kit/assets/a/b/c/d.txt', 'six')).toBe(true);
    expect(await P.readFile('kit/assets/a/b/c/d.txt')).toBe('six');
    const before = JSON.stringify(fake.stats.ops);
    for (const bad of ['a/b/c/d/e/f/g', 'a/../b', '..', '.', 'a//b', '/a', 'a/', 'a\\b', 'a b', '', 'a/./b', null, 7]) {
      await expect(P.readFile(bad)).rejects.toThrow('非法插件路径');
      await expect(P.writeFile(bad, 'x')).rejects.toThrow('非法插件路径');
      await expect(P.mkdir(bad)).rejects.toThrow('非法插件路径');
      expect(await P.existsDir(bad)).toBe(false);
    }
    expect(JSON.stringify(fake.stats.ops)).toBe(before);
  });

  test('a file\'s own address: only for a file directly in a plugin folder, only from a host that serves them', async () => {
    expect(await store.plugins.fileAddress('kit/main.js')).toBe(null);
    const api = { ...fake.page, plugins: { fileAddress: (id, name) => '/_plugin/' + id + '/' + name } };
    const served = createFileStore({ getApi: () => api, localStorage: () => memoryStorage(), flushDelay: 20, retryDelay: 40 });
    expect(await served.ready({ wizard: false })).toBe(true);
    expect(await served.plugins.fileAddress('kit/main.js')).toBe('/_plugin/kit/main.js');
    for (const other of ['kit', 'kit/sub/main.js', 'k/main.js', '-kit/main.js']) expect(await served.plugins.fileAddress(other)).toBe(null);
    await expect(served.plugins.fileAddress('kit/../main.js')).rejects.toThrow('非法插件路径');
  });

  test('removeDir and renameDir take first-level folders only; a nested path deletes nothing', async () => {
    const P = store.plugins;
    await P.writeFile('kit/sub/x.js', 'x');
    await expect(P.removeDir('kit/sub')).rejects.toThrow('只允许删除一级插件目录');
    await expect(P.renameDir('kit/sub', 'other')).rejects.toThrow('只允许重命名一级插件目录');
    await expect(P.renameDir('kit', 'a/b')).rejects.toThrow('只允许重命名一级插件目录');
    await expect(P.removeDir('../plugin-data')).rejects.toThrow('非法插件路径');
    expect(fs.readFileSync(at('plugins', 'kit', 'sub', 'x.js'), 'utf8')).toBe('x');
    expect(await P.renameDir('kit', 'kit.old')).toBe(true);
    expect(await P.existsDir('kit.old/sub')).toBe(true);
    expect(await P.removeDir('kit.old')).toBe(true);
    expect(fs.existsSync(at('plugins', 'kit.old'))).toBe(false);
  });

  test('single-file names must be plain ".js" names: the installed list cannot be replaced through them', async () => {
    const P = store.plugins;
    await P.writeFile('index.json', '[{"id":"kept"}]\n');
    for (const bad of ['..', '.', 'index.json', 'a/b.js', '.js', 'x.js.txt', 'a b.js', '']) {
      await expect(P.write(bad, 'evil')).rejects.toThrow('非法插件文件名');
      await expect(P.read(bad)).rejects.toThrow('非法插件文件名');
      await expect(P.remove(bad)).rejects.toThrow('非法插件文件名');
    }
    expect(fs.readFileSync(at('plugins', 'index.json'), 'utf8')).toBe('[{"id":"kept"}]\n');
    expect(await P.manifest()).toEqual([{ id: 'kept' }]);
    expect(await P.write('tool_1.2-b.js', 'code')).toBe(true);
    expect(await P.read('tool_1.2-b.js')).toBe('code');
    expect(await P.remove('tool_1.2-b.js')).toBe(true);
    expect(await P.remove('tool_1.2-b.js')).toBe(false);
  });

  test('the installed list: an array, the plugins array of an object, else empty', async () => {
    const P = store.plugins;
    for (const [text, want] of [
      ['{"plugins":[{"id":"a"}]}', [{ id: 'a' }]],
      ['{"other":1}', []],
      ['not json', []],
      ['"text"', []],
    ]) {
      fs.writeFileSync(at('plugins', 'index.json'), text);
      expect(await P.manifest()).toEqual(want);
    }
    fs.rmSync(at('plugins', 'index.json'));
    expect(await P.manifest()).toEqual([]);
  });

  test('folder listings: plugin-id folders, developer folders with a readable plugin.js', async () => {
    for (const d of ['demo-kit', 'a', '_hidden', 'local', 'Kit.2']) fs.mkdirSync(at('plugins', d), { recursive: true });
    fs.writeFileSync(at('plugins', 'single.js'), 'x');
    expect(await store.plugins.listDirs()).toEqual([{ id: 'Kit.2' }, { id: 'demo-kit' }, { id: 'local' }]);
    expect(await store.plugins.listLocal()).toEqual([]);
    fs.mkdirSync(at('plugins', 'local', 'dev-one'), { recursive: true });
    fs.mkdirSync(at('plugins', 'local', 'empty'), { recursive: true });
    fs.writeFileSync(at('plugins', 'local', 'dev-one', 'plugin.js'), 'register()');
    expect(await store.plugins.listLocal()).toEqual([{ id: 'dev-one', file: 'local/dev-one/plugin.js', code: 'register()' }]);
    expect(await store.plugins.readFile('local/dev-one/plugin.js')).toBe('register()');
  });

  test('binary files land byte for byte, with their parent folders', async () => {
    expect(await store.plugins.writeBinary('kit/assets/a.png', new Uint8Array(PNG))).toBe(true);
    expect(fs.readFileSync(at('plugins', 'kit', 'assets', 'a.png')).equals(PNG)).toBe(true);
    expect(Buffer.from(await store.plugins.readBinary('kit/assets/a.png')).equals(PNG)).toBe(true);
    await expect(store.plugins.readBinary('kit/../x')).rejects.toThrow('非法插件路径');
    expect(await store.plugins.dir()).toBe(at('plugins'));
  });
});

describe('plugin data documents', () => {
  test('ids: a bad id throws on write and reads as nothing', async () => {
    const D = store.pluginData;
    for (const bad of ['bad id', 'a', '-ab', '../x', 'a/b', 'x'.repeat(65), '', null]) {
      await expect(D.write(bad, '{}')).rejects.toThrow('非法插件 id');
      expect(await D.read(bad)).toBe(null);
      expect(await D.remove(bad)).toBe(false);
    }
    expect(fs.existsSync(at('plugin-data')) ? fs.readdirSync(at('plugin-data')) : []).toEqual([]);
  });

  test('write, read, list, remove', async () => {
    const D = store.pluginData;
    expect(await D.read('demo-kit')).toBe(null);
    expect(await D.write('demo-kit', '{"a":1}')).toBe(true);
    expect(await D.write('Other.2', '{}')).toBe(true);
    fs.mkdirSync(at('plugin-data', 'demo-kit', 'files'), { recursive: true });
    expect(await D.read('demo-kit')).toBe('{"a":1}');
    expect(await D.list()).toEqual([{ id: 'Other.2' }, { id: 'demo-kit' }]);
    expect(await D.remove('demo-kit')).toBe(true);
    expect(await D.read('demo-kit')).toBe(null);
    expect(await D.remove('demo-kit')).toBe(false);
  });

  test('a plugin-data folder removed during the run is made again by the next write', async () => {
    const D = store.pluginData;
    await D.write('demo-kit', '{"v":1}');
    fs.rmSync(at('plugin-data'), { recursive: true });
    expect(await D.write('demo-kit', '{"v":2}')).toBe(true);
    expect(fs.readFileSync(at('plugin-data', 'demo-kit.json'), 'utf8')).toBe('{"v":2}');
    fs.rmSync(at('plugin-data'), { recursive: true });
    expect(await store.pluginFiles.put('demo-kit', 'a.png', dataUrl(PNG))).toMatchObject({ ok: true });
    fs.rmSync(at('plugin-data', 'demo-kit'), { recursive: true });
    expect(await store.pluginFiles.put('demo-kit', 'a.png', dataUrl(PNG))).toMatchObject({ ok: true });
  });

  test('a failing rename keeps the old document whole and leaves no temporary file', async () => {
    const D = store.pluginData;
    await D.write('demo-kit', '{"v":1}');
    fake.faults = (op, p) => (op === 'rename' && p.endsWith('demo-kit.json.tmp') ? 'rename refused' : undefined);
    await expect(D.write('demo-kit', '{"v":2}')).rejects.toThrow('rename refused');
    fake.faults = null;
    expect(fs.readFileSync(at('plugin-data', 'demo-kit.json'), 'utf8')).toBe('{"v":1}');
    expect(fs.existsSync(at('plugin-data', 'demo-kit.json.tmp'))).toBe(false);
    expect(await D.read('demo-kit')).toBe('{"v":1}');
  });
});

describe('plugin image files', () => {
  test('put, get, list, stat, readBytes, remove', async () => {
    const F = store.pluginFiles;
    const put = await F.put('demo-kit', 'b.png', dataUrl(PNG));
    expect(put).toEqual({ ok: true, name: 'b.png', size: PNG.length });
    expect(await F.put('demo-kit', 'A-1.JPG', dataUrl([0xff, 0xd8, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9], 'image/jpeg'))).toMatchObject({ ok: true });
    fs.writeFileSync(at('plugin-data', 'demo-kit', 'files', 'notes.txt'), 'not an image');
    expect(await F.list('demo-kit')).toEqual([{ name: 'A-1.JPG', size: 12 }, { name: 'b.png', size: PNG.length }]);
    expect(await F.stat('demo-kit')).toEqual({ ok: true, files: await F.list('demo-kit'), bytes: 12 + PNG.length, count: 2 });
    expect(await F.get('demo-kit', 'b.png')).toEqual({ ok: true, url: dataUrl(PNG), size: PNG.length });
    expect((await F.get('demo-kit', 'A-1.JPG')).url.startsWith('data:image/jpeg;base64,')).toBe(true);
    expect(Buffer.from(await F.readBytes('demo-kit', 'b.png')).equals(PNG)).toBe(true);
    expect(await F.listAll()).toEqual([{ id: 'demo-kit', files: await F.list('demo-kit') }]);
    expect(await F.remove('demo-kit', 'b.png')).toEqual({ ok: true });
    expect(await F.remove('demo-kit', 'b.png')).toEqual({ ok: false, error: '删除失败' });
    expect(await F.get('demo-kit', 'b.png')).toEqual({ ok: false, error: '文件不存在' });
    expect(await F.readBytes('demo-kit', 'b.png')).toBe(null);
    expect(await F.dir('demo-kit')).toBe(at('plugin-data', 'demo-kit', 'files'));
    await expect(F.dir('bad id')).rejects.toThrow('非法插件 id');
  });

  test.each([
    ['ABC.PNG', true], ['a.jpeg', true], ['x_1-2.webp', true],
    ['a.gif', false], ['../a.png', false], ['a..png', false], ['_a.png', false], ['a/b.png', false],
    ['x'.repeat(65) + '.png', false], ['a.png.tmp', false],
  ])('name rule without the policy module: %s → %s', async (name, ok) => {
    const r = await store.pluginFiles.put('demo-kit', name, dataUrl(PNG));
    if (ok) expect(r).toMatchObject({ ok: true, name });
    else expect(r).toEqual({ ok: false, error: '非法文件名（只允许小写字母/数字/-/_ + jpg/png/webp）' });
  });

  test('refusals: empty data, bad ids, bad names on get and remove', async () => {
    const F = store.pluginFiles;
    expect(await F.put('demo-kit', 'a.png', 'data:image/png;base64,')).toEqual({ ok: false, error: '图片数据为空' });
    expect(await F.put('demo-kit', 'a.png', 'not a data url')).toEqual({ ok: false, error: '图片数据为空' });
    expect(await F.put('bad id', 'a.png', dataUrl(PNG))).toEqual({ ok: false, error: '非法插件 id' });
    expect(await F.get('demo-kit', 'a.gif')).toEqual({ ok: false, error: '非法文件名' });
    expect(await F.get('bad id', 'a.png')).toEqual({ ok: false, error: '文件不存在' });
    expect(await F.remove('demo-kit', '../x.png')).toEqual({ ok: false, error: '非法文件名' });
    expect(await F.list('bad id')).toEqual([]);
    expect(await F.stat('nobody')).toEqual({ ok: true, files: [], bytes: 0, count: 0 });
  });

  test('payload forms: Base64 with line breaks, percent-encoded, broken Base64', async () => {
    const F = store.pluginFiles;
    const b64 = Buffer.from(PNG).toString('base64');
    expect(await F.put('demo-kit', 'a.png', 'data:image/png;base64,' + b64.slice(0, 8) + '\r\n' + b64.slice(8))).toEqual({ ok: true, name: 'a.png', size: PNG.length });
    expect(fs.readFileSync(at('plugin-data', 'demo-kit', 'files', 'a.png')).equals(PNG)).toBe(true);
    expect(await F.put('demo-kit', 'b.png', 'data:image/png,he%6Clo')).toEqual({ ok: true, name: 'b.png', size: 5 });
    expect(await F.put('demo-kit', 'c.png', 'data:image/png;base64,@@@@')).toEqual({ ok: false, error: '图片数据为空' });
    expect(fs.existsSync(at('plugin-data', 'demo-kit', 'files', 'c.png'))).toBe(false);
  });

  test('quotas: 8 MiB a file, 64 MiB a plugin counted as used − replaced + new', async () => {
    const F = store.pluginFiles;
    const files = at('plugin-data', 'demo-kit', 'files');
    for (let i = 0; i < 11; i++) sparse(path.join(files, 'f' + i + '.png'), 5 * MiB);
    sparse(path.join(files, 'g.png'), 5 * MiB); // 60 MiB in all
    const big = dataUrl(Buffer.alloc(9 * 1000 * 1000, 1));
    expect(await F.put('demo-kit', 'n.png', big)).toEqual({ ok: false, error: '单张图片超过 8MB' });
    // replacing 5 MiB by 6 MiB: 61 MiB
    expect(await F.put('demo-kit', 'g.png', dataUrl(Buffer.alloc(6 * MiB, 2)))).toMatchObject({ ok: true, size: 6 * MiB });
    expect((await F.stat('demo-kit')).bytes).toBe(61 * MiB);
    // a new 4 MiB file would make 65 MiB
    expect(await F.put('demo-kit', 'h.png', dataUrl(Buffer.alloc(4 * MiB, 3)))).toEqual({ ok: false, error: '插件数据总量超过 64MB，请先清理' });
    expect(fs.existsSync(path.join(files, 'h.png'))).toBe(false);
    expect(await F.put('demo-kit', 'h.png', dataUrl(Buffer.alloc(3 * MiB, 3)))).toMatchObject({ ok: true });
  }, 120000); // decoding megabytes of Base64 in jsdom is slow

  test('a failing rename keeps the old image', async () => {
    const F = store.pluginFiles;
    await F.put('demo-kit', 'a.png', dataUrl(PNG));
    fake.faults = (op, p) => (op === 'rename' && p.endsWith('a.png.tmp') ? 'disk full' : undefined);
    expect(await F.put('demo-kit', 'a.png', dataUrl(Buffer.concat([PNG, PNG])))).toEqual({ ok: false, error: 'disk full' });
    fake.faults = null;
    expect(fs.readFileSync(at('plugin-data', 'demo-kit', 'files', 'a.png')).equals(PNG)).toBe(true);
    expect(await F.list('demo-kit')).toEqual([{ name: 'a.png', size: PNG.length }]);
  });
});

describe('before the data directory is there', () => {
  test('members refuse or answer their empty values, never touching a path', async () => {
    const idle = createFileStore({ getApi: () => fake.page, localStorage: () => memoryStorage() });
    await expect(idle.plugins.readFile('kit/main.js')).rejects.toThrow('资料目录未就绪');
    await expect(idle.pluginData.write('demo-kit', '{}')).rejects.toThrow('资料目录未就绪');
    expect(await idle.pluginData.read('demo-kit')).toBe(null);
    expect(await idle.plugins.manifest()).toEqual([]);
    expect(await idle.pluginFiles.put('demo-kit', 'a.png', dataUrl(PNG))).toEqual({ ok: false, error: '资料目录未就绪' });
    expect(await idle.pluginFiles.listAll()).toEqual([]);
  });
});
