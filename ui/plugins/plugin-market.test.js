// @vitest-environment node
// The market client against the loopback fake market and the real desktop
// file store over a temporary folder: what reaches `plugins/` and what is
// refused before anything does.
import { describe, test, expect, beforeAll, afterAll, beforeEach, afterEach } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import { createPageApi } from '../test-fakes/page-api.js';
import { rawZip, zeroDeflate } from '../test-fakes/zip-fixtures.js';
import { startFakeServices } from '../../e2e/fake-services/server.mjs';
import { demoKitFiles, zipOf, putPackage, pluginScript, digestsOf } from '../../e2e/fake-services/plugin-packages.mjs';
import '../storage/file-store-codec.js';
import { createFileStore } from '../storage/file-store.js';
import '../storage/file-plugins.js';
import '../storage/zip.js';
import './plugin-loader.js';
import './plugin-market.js';

const M = () => globalThis.QLMRuntimePluginMarket;
const MiB = 1048576;
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

let server;
let market;
let fake;
let store;
const dataDir = () => path.join(fake.documents, 'Orvelle');
const at = (...p) => path.join(dataDir(), ...p);

// The real host refuses plain http: its refusal text, so the page's own
// request reaches the loopback fake.
const refusingHttp = { fetch: async () => { throw 'url not allowed: only https addresses'; } };

// Every file under plugins/ with its digest (what "untouched" means).
function tree(dir = at('plugins')) {
  const out = {};
  if (!fs.existsSync(dir)) return out;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) Object.assign(out, Object.fromEntries(Object.entries(tree(p)).map(([k, v]) => [e.name + '/' + k, v])), { [e.name + '/']: 'dir' });
    else out[e.name] = sha(fs.readFileSync(p));
  }
  return out;
}

function publish(...entries) { market.setIndex({ plugins: entries }); }
const installedList = () => JSON.parse(fs.readFileSync(at('plugins', 'index.json'), 'utf8'));

beforeAll(async () => { server = await startFakeServices({ port: 0 }); });
afterAll(async () => { await server?.close(); });

beforeEach(async () => {
  market = server.market.reset();
  fake = createPageApi();
  fake.page.http = refusingHttp;
  fake.page.app = { ...fake.page.app, marketIndex: async () => server.url + '/market/index.json' };
  fake.install();
  store = createFileStore({ getApi: () => fake.page, localStorage: () => memoryStorage(), flushDelay: 20, retryDelay: 40 });
  expect(await store.ready({ wizard: false })).toBe(true);
  globalThis.QLMStorageFile = store;
  globalThis.QLMBoot = { ctx: { lsGet: (k, f) => store.runtime.get(k, f), lsSet: (k, v) => store.runtime.set(k, v) } };
  M()._internals.resetIndexUrl();
});
afterEach(async () => {
  try { await store.flush(); } catch { /* ignored */ }
  delete globalThis.QLMStorageFile;
  delete globalThis.QLMBoot;
  fake.uninstall();
  fake.cleanup();
});

describe('package install', () => {
  test('demo-kit 1.2.0 lands in its folder with every digest in the installed list', async () => {
    const files = demoKitFiles();
    publish(putPackage(market, { id: 'demo-kit', version: '1.2.0' }, files));
    expect(await M().install('demo-kit')).toEqual({ ok: true, restart: true, dir: 'demo-kit', version: '1.2.0', files: 4 });

    const raw = fs.readFileSync(at('plugins', 'index.json'), 'utf8');
    expect(raw.endsWith('}\n]\n')).toBe(true);
    expect(raw).toBe(JSON.stringify(JSON.parse(raw), null, 2) + '\n');
    const [entry] = JSON.parse(raw);
    expect(entry).toEqual({
      id: 'demo-kit', dir: 'demo-kit', main: 'main.js', style: 'styles.css', version: '1.2.0',
      files: Object.fromEntries(Object.entries(files).map(([n, c]) => [n, sha(Buffer.from(c))])),
    });
    for (const [name, content] of Object.entries(files)) {
      expect(fs.readFileSync(at('plugins', 'demo-kit', ...name.split('/')))).toEqual(Buffer.from(content));
    }
    // only the plugin's own folder and the list remain
    expect(fs.readdirSync(at('plugins')).sort()).toEqual(['demo-kit', 'index.json']);
    // the host refused plain http; the page's request fetched both documents
    expect(market.requests().map((r) => [r.path, r.status])).toEqual([['index.json', 200], ['packages/demo-kit-1.2.0.zip', 200]]);
  });

  test('per-file digests alone vouch for a package; a directory entry for assets is ignored', async () => {
    const files = demoKitFiles();
    publish(putPackage(market, { id: 'demo-kit', version: '1.2.0', digests: 'files', zip: zipOf(files, { dirs: ['assets/'] }) }, files));
    expect(await M().install('demo-kit')).toMatchObject({ ok: true, files: 4 });
  });

  test('refusals leave plugins/ untouched', async () => {
    // an installed plugin that every refusal must leave as it is
    const kept = demoKitFiles({ id: 'kept-kit' });
    publish(putPackage(market, { id: 'kept-kit', version: '1.0.0' }, kept));
    expect(await M().install('kept-kit')).toMatchObject({ ok: true });
    const before = tree();

    const base = demoKitFiles();
    const many = { ...base };
    for (let i = 0; i < 197; i++) many['assets/f' + i + '.txt'] = 'x' + i;
    const bomb = await zeroDeflate(1024);
    const cases = [
      ['no digest at all', { id: 'demo-kit', version: '1', digests: 'none' }, base, '市场条目缺少校验摘要（拒绝安装）'],
      ['a file no digest names', { id: 'demo-kit', version: '1', files: digestsOf({ 'main.js': base['main.js'] }), digests: 'none' }, base, '市场条目缺少校验摘要（拒绝安装）'],
      ['a wrong bundle digest', { id: 'demo-kit', version: '1', digests: 'none', bundleSha256: 'ab'.repeat(32) }, base, '安装包校验失败（sha256 不符）'],
      ['a wrong file digest', { id: 'demo-kit', version: '1', digests: 'none', files: digestsOf({ ...base, 'main.js': 'other' }) }, base, '校验失败：main.js'],
      ['201 files', { id: 'demo-kit', version: '1' }, { ...many, 'assets/extra.txt': 'e' }, '安装包文件过多（>200）'],
      ['a file declared one byte over 2 MiB', { id: 'demo-kit', version: '1', zip: rawZip([{ name: 'manifest.json', data: Buffer.from(base['manifest.json']) }, { name: 'main.js', data: Buffer.alloc(0), size: 2097153 }]) }, base, '安装包单文件过大：main.js'],
      ['a file in a sub-folder of assets', { id: 'demo-kit', version: '1' }, { ...base, 'assets/sub/x.png': 'x' }, '安装包含非法路径：assets/sub/x.png'],
      ['a path with ..', { id: 'demo-kit', version: '1' }, { ...base, 'assets/..x': 'x' }, '安装包含非法路径：assets/..x'],
      ['a top-level script other than main.js', { id: 'demo-kit', version: '1' }, { ...base, 'other.js': 'x' }, '安装包含非法路径：other.js'],
      ['main.js declared 1 KiB, inflating to 1 GiB', { id: 'demo-kit', version: '1', zip: rawZip([{ name: 'manifest.json', data: Buffer.from(base['manifest.json']) }, { name: 'main.js', data: bomb, method: 8, size: 1024, crc: 0 }]) }, base, '安装包不是有效的 ZIP：ZIP 条目大小与目录不符：main.js'],
      ['a name twice', { id: 'demo-kit', version: '1', zip: rawZip([{ name: 'manifest.json', data: Buffer.from(base['manifest.json']) }, { name: 'main.js', data: Buffer.from('a') }, { name: 'main.js', data: Buffer.from('b') }]) }, base, '安装包含重复条目：main.js'],
      ['not a ZIP', { id: 'demo-kit', version: '1', zip: Buffer.from('hello') }, base, '安装包不是有效的 ZIP：不是有效的 ZIP（找不到中央目录）'],
      ['a manifest naming another id', { id: 'demo-kit', version: '1' }, demoKitFiles({ manifest: { id: 'other' } }), 'manifest 的 id 与市场条目不一致'],
      ['a manifest naming another main', { id: 'demo-kit', version: '1' }, demoKitFiles({ manifest: { main: 'boot.js' } }), '安装包缺少入口文件 boot.js'],
      ['the id "local"', { id: 'local', version: '1' }, demoKitFiles({ id: 'local' }), '市场条目 id 不合法：local'],
      ['an id the host refuses', { id: 'Demo_Kit', version: '1' }, demoKitFiles({ id: 'Demo_Kit' }), '市场条目 id 不合法：Demo_Kit'],
    ];
    for (const [what, entry, files, error] of cases) {
      const { digests = 'bundle', ...rest } = entry;
      const e = putPackage(market, { ...rest, digests }, files);
      if (entry.bundleSha256) e.bundleSha256 = entry.bundleSha256;
      if (entry.files) e.files = entry.files;
      publish(e);
      expect(await M().install(entry.id), what).toEqual({ ok: false, error });
      expect(tree(), what).toEqual(before);
    }
  }, 60000);

  test('downloads stop past their limit, through the host and through the page', async () => {
    const files = demoKitFiles();
    const entry = putPackage(market, { id: 'demo-kit', version: '1.2.0' }, files);
    publish(entry);
    const before = tree();
    // the page's own request: a 20 MiB body without a declared length
    market.script(entry.bundle, { size: 20 * MiB, declareLength: false });
    expect(await M().install('demo-kit')).toEqual({ ok: false, error: '下载失败：超过大小上限' });
    // ... and with one
    market.script(entry.bundle, { size: 20 * MiB });
    expect(await M().install('demo-kit')).toEqual({ ok: false, error: '下载失败：超过大小上限' });
    // the host's HTTP client, given the limit, refuses with its own text; the
    // page does not try again
    const limits = [];
    fake.page.http = { fetch: async (url, init) => { limits.push([url.replace(server.url, ''), init.maxBytes]); throw '下载失败：超过大小上限'; } };
    const seen = market.requests().length;
    expect(await M().install('demo-kit')).toEqual({ ok: false, error: '下载失败：超过大小上限' });
    expect(limits).toEqual([['/market/index.json', 4 * MiB]]);
    expect(market.requests().length).toBe(seen);
    expect(tree()).toEqual(before);
  }, 60000);

  test('the host\'s HTTP client serves when it can; both failures are named when neither can', async () => {
    const files = demoKitFiles();
    publish(putPackage(market, { id: 'demo-kit', version: '1.2.0' }, files));
    const asked = [];
    fake.page.http = {
      fetch: async (url, init) => {
        asked.push([url.replace(server.url, ''), init.maxBytes]);
        const r = await fetch(url);
        const b = new Uint8Array(await r.arrayBuffer());
        return { status: r.status, ok: r.ok, arrayBuffer: async () => b.buffer };
      },
    };
    expect(await M().install('demo-kit')).toMatchObject({ ok: true });
    expect(asked).toEqual([['/market/index.json', 4 * MiB], ['/market/packages/demo-kit-1.2.0.zip', 11 * MiB]]);

    fake.page.http = refusingHttp;
    fake.page.app.marketIndex = async () => 'http://127.0.0.1:1/market/index.json';
    M()._internals.resetIndexUrl();
    const r = await M().install('demo-kit');
    expect(r.ok).toBe(false);
    expect(r.error).toMatch(/^无法访问 http:\/\/127\.0\.0\.1:1\/market\/index\.json（原生 HTTP：url not allowed: only https addresses）（网页请求：.+）$/);
  });

  test('an update whose installed list cannot be written leaves the old version, its files and its entry', async () => {
    const v1 = demoKitFiles({ version: '1.0.0' });
    publish(putPackage(market, { id: 'demo-kit', version: '1.0.0' }, v1));
    expect(await M().install('demo-kit')).toMatchObject({ ok: true });
    const before = tree();
    const listBefore = fs.readFileSync(at('plugins', 'index.json'), 'utf8');

    publish(putPackage(market, { id: 'demo-kit', version: '2.0.0' }, demoKitFiles({ version: '2.0.0', rgb: '9, 9, 9' })));
    fake.faults = (op, p) => (op === 'writeTextFile' && p.endsWith(path.join('plugins', 'index.json.tmp')) ? 'disk full' : undefined);
    const r = await M().install('demo-kit');
    expect(r.ok).toBe(false);
    expect(r.error).toContain('写入插件清单失败');
    expect(fs.readFileSync(at('plugins', 'index.json'), 'utf8')).toBe(listBefore);
    expect(tree()).toEqual(before);

    // a single script is put back the same way
    fake.faults = null;
    const code = pluginScript('solo-kit');
    market.put('scripts/solo.js', code);
    publish({ id: 'solo-kit', version: '1', file: 'scripts/solo.js', sha256: sha(Buffer.from(code)) });
    expect(await M().install('solo-kit')).toEqual({ ok: true, restart: true, file: 'solo.js' });
    const withSolo = tree();
    market.put('scripts/solo.js', code + '//2');
    publish({ id: 'solo-kit', version: '2', file: 'scripts/solo.js', sha256: sha(Buffer.from(code + '//2')) });
    fake.faults = (op, p) => (op === 'writeTextFile' && p.endsWith('index.json.tmp') ? 'disk full' : undefined);
    expect((await M().install('solo-kit')).error).toContain('写入插件清单失败');
    expect(tree()).toEqual(withSolo);
  });

  test('two installs asked at once both end in the list; uninstall keeps the plugin\'s data', async () => {
    publish(
      putPackage(market, { id: 'demo-kit', version: '1.2.0' }, demoKitFiles()),
      putPackage(market, { id: 'other-kit', version: '0.1.0' }, demoKitFiles({ id: 'other-kit', version: '0.1.0' })),
    );
    const [a, b] = await Promise.all([M().install('demo-kit'), M().install('other-kit')]);
    expect(a).toMatchObject({ ok: true, dir: 'demo-kit' });
    expect(b).toMatchObject({ ok: true, dir: 'other-kit' });
    expect(installedList().map((e) => e.id).sort()).toEqual(['demo-kit', 'other-kit']);

    await store.pluginData.write('demo-kit', '{"notes":1}');
    expect(await M().uninstall('demo-kit')).toEqual({ ok: true, restart: true, keptData: true });
    expect(installedList().map((e) => e.id)).toEqual(['other-kit']);
    expect(fs.existsSync(at('plugins', 'demo-kit'))).toBe(false);
    expect(fs.readFileSync(at('plugin-data', 'demo-kit.json'), 'utf8')).toBe('{"notes":1}');
    // an id that is not installed: ok, the list unchanged
    expect(await M().uninstall('nobody')).toEqual({ ok: true, restart: true, keptData: true });
    expect(installedList().map((e) => e.id)).toEqual(['other-kit']);
  });
});

// A kill while a plugin changes: the disk as it was just before one step
// of the change is put back (what a kill at that moment leaves), then the
// next start's recovery runs. The plugin must then be the old or the new
// version, whole: every file its list entry names, with that digest, and
// nothing left over from the change.
describe('a change cut off by a kill', () => {
  const sep = path.sep;
  const snapshotAt = (when) => {
    const snap = fs.mkdtempSync(path.join(fake.root, 'snap-'));
    let taken = false;
    fake.faults = (op, p, extra) => {
      if (!taken && when(op, p, extra)) {
        taken = true;
        fs.cpSync(at('plugins'), snap, { recursive: true });
      }
      return undefined;
    };
    return () => {
      fake.faults = null;
      expect(taken).toBe(true);
      fs.rmSync(at('plugins'), { recursive: true, force: true });
      fs.cpSync(snap, at('plugins'), { recursive: true });
    };
  };
  // every file of the folder and the digest its list entry names
  const folderMatchesList = (id) => {
    const entry = installedList().find((e) => e.id === id);
    const files = Object.fromEntries(Object.entries(tree(at('plugins', id))).filter(([, v]) => v !== 'dir'));
    return { version: entry && entry.version, whole: !!entry && JSON.stringify(Object.entries(files).sort()) === JSON.stringify(Object.entries(entry.files).sort()) };
  };
  const leftovers = () => fs.readdirSync(at('plugins')).filter((n) => n.endsWith('.old') || n.endsWith('.new') || n === '_swap');
  const under = (p, name) => p.includes(sep + 'plugins' + sep + name);

  // the n-th call that matches (a step may run more than once per change)
  const nth = (n, f) => { let seen = 0; return (...a) => f(...a) && ++seen === n; };
  test.each([
    ['while the new folder is written', '1.0.0', () => (op, p) => op === 'writeFile' && under(p, 'demo-kit.new' + sep)],
    ['before the old folder moves aside', '1.0.0', () => (op, p, from) => op === 'rename' && from === at('plugins', 'demo-kit')],
    ['with the old folder aside and none in its place', '1.0.0', () => (op, p, from) => op === 'rename' && from === at('plugins', 'demo-kit.new')],
    ['with the new folder in place and the list not yet written', '1.0.0', () => (op, p) => op === 'writeTextFile' && p === at('plugins', 'index.json.tmp')],
    ['with the list written and the old folder still there', '2.0.0', () => nth(2, (op, p) => op === 'remove' && p === at('plugins', 'demo-kit.old'))],
    ['with everything done but the note of the change', '2.0.0', () => (op, p) => op === 'remove' && p === at('plugins', '_swap')],
  ])('a folder update killed %s ends whole as %s', async (_when, version, when) => {
    publish(putPackage(market, { id: 'demo-kit', version: '1.0.0' }, demoKitFiles({ version: '1.0.0' })));
    expect(await M().install('demo-kit')).toMatchObject({ ok: true });
    publish(putPackage(market, { id: 'demo-kit', version: '2.0.0' }, demoKitFiles({ version: '2.0.0', rgb: '9, 9, 9' })));
    const killedThen = snapshotAt(when());
    expect(await M().install('demo-kit')).toMatchObject({ ok: true });
    killedThen();
    await M().recoverSwap?.();
    expect(leftovers()).toEqual([]);
    expect(folderMatchesList('demo-kit')).toEqual({ version, whole: true });
  });

  test('a first install killed before its list entry leaves no folder; an uninstall killed after the list finishes', async () => {
    publish(putPackage(market, { id: 'demo-kit', version: '1.0.0' }, demoKitFiles({ version: '1.0.0' })));
    let killedThen = snapshotAt((op, p) => op === 'writeTextFile' && p === at('plugins', 'index.json.tmp'));
    expect(await M().install('demo-kit')).toMatchObject({ ok: true });
    killedThen();
    expect(fs.existsSync(at('plugins', 'demo-kit'))).toBe(true);
    await M().recoverSwap?.();
    expect(leftovers()).toEqual([]);
    expect(fs.existsSync(at('plugins', 'demo-kit'))).toBe(false);

    expect(await M().install('demo-kit')).toMatchObject({ ok: true });
    killedThen = snapshotAt((op, p) => op === 'remove' && p === at('plugins', 'demo-kit'));
    expect(await M().uninstall('demo-kit')).toMatchObject({ ok: true });
    killedThen();
    await M().recoverSwap?.();
    expect(leftovers()).toEqual([]);
    expect(fs.existsSync(at('plugins', 'demo-kit'))).toBe(false);
    expect(installedList()).toEqual([]);
  });

  test.each([
    ['before the new text is written', '1', (op, p) => op === 'writeTextFile' && p === at('plugins', 'solo.js.tmp')],
    ['with the new text and the old list', '1', (op, p) => op === 'writeTextFile' && p === at('plugins', 'index.json.tmp')],
    ['with the new text and the new list', '2', (op, p) => op === 'remove' && p === at('plugins', '_swap')],
  ])('a script update killed %s keeps text and integrity together (version %s)', async (_when, version, when) => {
    const code = pluginScript('solo-kit');
    market.put('scripts/solo.js', code);
    publish({ id: 'solo-kit', version: '1', file: 'scripts/solo.js', sha256: sha(Buffer.from(code)) });
    expect(await M().install('solo-kit')).toMatchObject({ ok: true });
    market.put('scripts/solo.js', code + '//2');
    publish({ id: 'solo-kit', version: '2', file: 'scripts/solo.js', sha256: sha(Buffer.from(code + '//2')) });
    const killedThen = snapshotAt(when);
    expect(await M().install('solo-kit')).toMatchObject({ ok: true });
    killedThen();
    await M().recoverSwap?.();
    expect(leftovers()).toEqual([]);
    const entry = installedList().find((e) => e.id === 'solo-kit');
    expect(entry.version).toBe(version);
    const text = fs.readFileSync(at('plugins', 'solo.js'), 'utf8');
    expect(await globalThis.QLMRuntimePluginLoader.verifyCode(text, entry.integrity)).toBe(true);
  });
});

describe('a change note that is not its own plugin\'s', () => {
  // Two installed plugins whose files a planted or damaged note names.
  async function installBoth() {
    publish(putPackage(market, { id: 'demo-kit', version: '1.0.0' }, demoKitFiles({ version: '1.0.0' })));
    expect(await M().install('demo-kit')).toMatchObject({ ok: true });
    const code = pluginScript('solo-kit');
    market.put('scripts/solo.js', code);
    publish({ id: 'solo-kit', version: '1', file: 'scripts/solo.js', sha256: sha(Buffer.from(code)) });
    expect(await M().install('solo-kit')).toMatchObject({ ok: true });
  }
  const note = (j) => {
    fs.mkdirSync(at('plugins', '_swap'), { recursive: true });
    fs.writeFileSync(at('plugins', '_swap', 'journal.json'), typeof j === 'string' ? j : JSON.stringify(j));
  };
  let notices;
  beforeEach(() => { notices = []; globalThis.QLMStorageNotices = { push: (n) => { notices.push(n); return n; } }; });
  afterEach(() => { delete globalThis.QLMStorageNotices; });

  test.each([
    ['an uninstall naming another plugin\'s folder', { kind: 'uninstall', id: 'evil-kit', removed: [{ id: 'evil-kit', dir: 'demo-kit' }] }],
    ['an uninstall naming another plugin\'s script', { kind: 'uninstall', id: 'evil-kit', removed: [{ id: 'evil-kit', file: 'solo.js' }] }],
    ['an uninstall holding another plugin\'s entry', { kind: 'uninstall', id: 'demo-kit', removed: [{ id: 'solo-kit', file: 'solo.js' }] }],
    ['an uninstall naming the installed list', { kind: 'uninstall', id: 'evil-kit', removed: [{ id: 'evil-kit', file: 'index.json' }] }],
    ['an uninstall of the developer folder', { kind: 'uninstall', id: 'local', removed: [{ id: 'local', dir: 'local' }] }],
    ['a script change putting back another plugin\'s script', { kind: 'script', id: 'evil-kit', entry: { id: 'evil-kit', file: 'solo.js' }, previous: 'pwned()' }],
    ['a script change naming the installed list', { kind: 'script', id: 'evil-kit', entry: { id: 'evil-kit', file: 'index.json' }, previous: null }],
    ['a folder change naming another folder', { kind: 'folder', id: 'evil-kit', existed: false, entry: { id: 'evil-kit', dir: 'demo-kit' } }],
    ['a folder change of the developer folder', { kind: 'folder', id: 'local', existed: false, entry: { id: 'local', dir: 'local' } }],
    ['a note that does not read', '{"kind": "uninstall", "id": '],
  ])('%s touches nothing, is set aside once and the user hears of it', async (_name, j) => {
    await installBoth();
    fs.mkdirSync(at('plugins', 'local', 'dev'), { recursive: true });
    fs.writeFileSync(at('plugins', 'local', 'dev', 'plugin.js'), '// mine');
    const before = tree();
    note(j);
    const r = await M().recoverSwap();
    expect(r).toMatchObject({ outcome: 'refused', ok: false });
    const after = tree();
    const aside = Object.keys(after).filter((k) => k.startsWith('_swap-refused-') && k.endsWith('/journal.json'));
    expect(aside).toHaveLength(1);
    for (const k of Object.keys(after)) if (k.startsWith('_swap-refused-')) delete after[k];
    expect(after).toEqual(before);
    expect(notices).toHaveLength(1);
    expect(notices[0]).toMatchObject({ level: 'err', code: 'plugin-swap-refused', source: 'plugins' });
    expect(notices[0].message).toContain('plugins/' + aside[0].split('/')[0]);
    // the next start has nothing to redo
    expect(await M().recoverSwap()).toBe(null);
    expect(notices).toHaveLength(1);
  });

  test('a note of its own plugin whose steps fail is set aside too, instead of running at every start', async () => {
    await installBoth();
    // an uninstall of solo-kit cut off after its list entry went; its
    // script cannot be removed now
    fs.writeFileSync(at('plugins', 'index.json'), JSON.stringify(installedList().filter((e) => e.id !== 'solo-kit')));
    note({ kind: 'uninstall', id: 'solo-kit', removed: [{ id: 'solo-kit', file: 'solo.js' }] });
    fake.faults = (op, p) => (op === 'remove' && p === at('plugins', 'solo.js') ? 'EBUSY: resource busy' : undefined);
    expect(await M().recoverSwap()).toMatchObject({ id: 'solo-kit', outcome: 'finished', ok: false });
    fake.faults = null;
    expect(notices).toHaveLength(1);
    expect(fs.existsSync(at('plugins', '_swap'))).toBe(false);
    expect(await M().recoverSwap()).toBe(null);
    // a note of its own plugin that can be applied is applied
    note({ kind: 'uninstall', id: 'solo-kit', removed: [{ id: 'solo-kit', file: 'solo.js' }] });
    expect(await M().recoverSwap()).toMatchObject({ id: 'solo-kit', outcome: 'finished', ok: true });
    expect(fs.existsSync(at('plugins', 'solo.js'))).toBe(false);
    expect(fs.existsSync(at('plugins', 'demo-kit', 'main.js'))).toBe(true);
    expect(notices).toHaveLength(1);
  });

  test('an uninstall removes only what is the plugin\'s own, whatever its list entry names', async () => {
    await installBoth();
    const list = installedList();
    list.push({ id: 'odd-kit', dir: 'demo-kit' }, { id: 'odd-two', file: 'solo.js' });
    fs.writeFileSync(at('plugins', 'index.json'), JSON.stringify(list));
    expect(await M().uninstall('odd-kit')).toMatchObject({ ok: true });
    expect(await M().uninstall('odd-two')).toMatchObject({ ok: true });
    expect(fs.existsSync(at('plugins', 'demo-kit', 'main.js'))).toBe(true);
    expect(fs.existsSync(at('plugins', 'solo.js'))).toBe(true);
    expect(installedList().map((e) => e.id).sort()).toEqual(['demo-kit', 'solo-kit']);
  });
});

describe('single-script install', () => {
  test('a script saved with a byte-order mark installs under the digest of its bytes', async () => {
    const marked = Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from(pluginScript('solo-kit'))]);
    market.put('scripts/solo.js', marked);
    publish({ id: 'solo-kit', version: '1', file: 'scripts/solo.js', sha256: sha(marked) });
    expect(await M().install('solo-kit')).toEqual({ ok: true, restart: true, file: 'solo.js' });
  });

  test('a mismatching sha256 writes nothing; sha256 alone gives the entry its integrity; no digest is refused', async () => {
    const code = pluginScript('solo-kit');
    market.put('scripts/solo.js', code);
    const before = tree();
    publish({ id: 'solo-kit', version: '1', file: 'scripts/solo.js', sha256: sha(Buffer.from('not it')) });
    expect(await M().install('solo-kit')).toEqual({ ok: false, error: '校验失败（sha256 不符）' });
    publish({ id: 'solo-kit', version: '1', file: 'scripts/solo.js' });
    expect(await M().install('solo-kit')).toEqual({ ok: false, error: '市场条目缺少校验摘要（拒绝安装）' });
    publish({ id: 'solo-kit', version: '1', file: 'scripts/solo.js', integrity: 'sha256-' + crypto.createHash('sha256').update('x').digest('base64') });
    expect(await M().install('solo-kit')).toEqual({ ok: false, error: '校验失败（integrity 不符）' });
    publish({ id: 'solo-kit', version: '1', file: 'scripts/index.json', sha256: sha(Buffer.from(code)) });
    expect(await M().install('solo-kit')).toEqual({ ok: false, error: '非法插件文件名' });
    expect(tree()).toEqual(before);

    publish({ id: 'solo-kit', version: '1.0.1', file: 'scripts/solo.js', sha256: sha(Buffer.from(code)) });
    expect(await M().install('solo-kit')).toEqual({ ok: true, restart: true, file: 'solo.js' });
    expect(installedList()).toEqual([{
      id: 'solo-kit', file: 'solo.js', version: '1.0.1', integrity: 'sha256-' + crypto.createHash('sha256').update(code).digest('base64'),
    }]);
    expect(fs.readFileSync(at('plugins', 'solo.js'), 'utf8')).toBe(code);
  });
});

describe('market list', () => {
  test('a failing status, the cache of the last non-empty list', async () => {
    market.script('index.json', { status: 503 });
    await expect(M().list()).rejects.toThrow('市场不可达：HTTP 503');
    publish({ id: 'a-kit', version: '1' });
    expect(await M().list()).toEqual([{ id: 'a-kit', version: '1' }]);
    expect(M().cached()).toEqual([{ id: 'a-kit', version: '1' }]);
    market.setIndex({ plugins: [] });
    expect(await M().list()).toEqual([]);
    expect(M().cached()).toEqual([{ id: 'a-kit', version: '1' }]);
    market.setIndex({ nothing: true });
    expect(await M().list()).toEqual([]);
    expect(await M().install('zzz')).toEqual({ ok: false, error: '市场里没有这个插件' });
  });
});
