// @vitest-environment node
// Plugin code in backups over the real desktop file store: what an item
// carries, and that restoring writes only files that match their digests,
// replacing a folder so that a failing item leaves the installed plugin.
import { describe, test, expect, beforeEach, afterEach } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import { createPageApi } from '../test-fakes/page-api.js';
import { demoKitFiles, pluginScript } from '../../e2e/fake-services/plugin-packages.mjs';
import '../storage/file-store-codec.js';
import { createFileStore } from '../storage/file-store.js';
import '../storage/file-plugins.js';
import './plugin-loader.js';
import './plugin-market.js';
import './plugin-backup.js';

const B = () => globalThis.QLMRuntimePluginBackup;
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
const sri = (t) => 'sha256-' + crypto.createHash('sha256').update(t).digest('base64');

let fake;
let store;
const at = (...p) => path.join(fake.documents, 'Orvelle', ...p);

async function openStore() {
  fake = createPageApi();
  fake.install();
  store = createFileStore({ getApi: () => fake.page, localStorage: () => memoryStorage(), flushDelay: 20, retryDelay: 40 });
  expect(await store.ready({ wizard: false })).toBe(true);
  globalThis.QLMStorageFile = store;
}
async function closeStore() {
  try { await store.flush(); } catch { /* ignored */ }
  delete globalThis.QLMStorageFile;
  fake.uninstall();
  fake.cleanup();
}

// demo-kit as the market installs it, plus a single script.
function installDemo() {
  const files = demoKitFiles();
  for (const [n, c] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(at('plugins', 'demo-kit', n)), { recursive: true });
    fs.writeFileSync(at('plugins', 'demo-kit', n), c);
  }
  const solo = pluginScript('solo-kit');
  fs.writeFileSync(at('plugins', 'solo.js'), solo);
  const list = [
    { id: 'demo-kit', dir: 'demo-kit', main: 'main.js', style: 'styles.css', version: '1.2.0', files: Object.fromEntries(Object.entries(files).map(([n, c]) => [n, sha(Buffer.from(c))])) },
    { id: 'solo-kit', file: 'solo.js', version: '1', integrity: sri(solo) },
  ];
  fs.writeFileSync(at('plugins', 'index.json'), JSON.stringify(list, null, 2) + '\n');
  return { files, solo, list };
}

beforeEach(openStore);
afterEach(closeStore);

describe('plugin code backup', () => {
  test('items carry every listed file; restored into an empty data directory the bytes are the same', async () => {
    const { files, solo, list } = installDemo();
    const items = await B().collect();
    expect(items).toHaveLength(2);
    const [kit, single] = items;
    expect(kit).toMatchObject({ id: 'demo-kit', version: '1.2.0', kind: 'folder', dir: 'demo-kit', main: 'main.js', style: 'styles.css', hashes: list[0].files });
    expect(kit.files).toEqual({ 'main.js': files['main.js'], 'styles.css': files['styles.css'], 'manifest.json': files['manifest.json'] });
    expect(Buffer.from(kit.assets['assets/a.png'], 'base64')).toEqual(files['assets/a.png']);
    expect(single).toEqual({ id: 'solo-kit', version: '1', kind: 'file', file: 'solo.js', integrity: sri(solo), code: solo });

    const carried = JSON.parse(JSON.stringify(items));
    await closeStore();
    await openStore();
    // another plugin already installed here stays in the list
    fs.mkdirSync(at('plugins'), { recursive: true });
    fs.writeFileSync(at('plugins', 'index.json'), JSON.stringify([{ id: 'here-kit', file: 'here.js', version: '1', integrity: 'sha256-x' }]));
    expect(await B().restore(carried)).toBe(2);
    for (const [n, c] of Object.entries(files)) expect(fs.readFileSync(at('plugins', 'demo-kit', ...n.split('/')))).toEqual(Buffer.from(c));
    expect(fs.readFileSync(at('plugins', 'solo.js'), 'utf8')).toBe(solo);
    const restored = JSON.parse(fs.readFileSync(at('plugins', 'index.json'), 'utf8'));
    expect(restored.map((e) => e.id)).toEqual(['here-kit', 'demo-kit', 'solo-kit']);
    expect(restored[1]).toEqual(list[0]);
    expect(fs.readdirSync(at('plugins')).sort()).toEqual(['demo-kit', 'index.json', 'solo.js']);
  });

  test('an item that does not match its digests, or names a path outside its folder, changes nothing', async () => {
    const { files } = installDemo();
    const [kit, single] = await B().collect();
    const before = fs.readFileSync(at('plugins', 'index.json'), 'utf8');
    const bad = [
      { ...kit, files: { ...kit.files, 'main.js': kit.files['main.js'] + '\n// more' } },
      { ...kit, assets: { 'assets/a.png': Buffer.from('other').toString('base64') } },
      { ...kit, assets: { ...kit.assets, 'assets/new.png': Buffer.from('unlisted').toString('base64') } },
      { ...kit, hashes: null },
      { ...kit, dir: 'a/b' },
      { ...kit, dir: 'local' },
      { ...kit, dir: 'other-kit' },
      { ...kit, id: 'local' },
      { ...single, code: single.code + ' ' },
      { ...single, integrity: '' },
      { ...single, file: 'index.json' },
      { ...single, file: '../x.js' },
    ];
    for (const item of bad) expect(await B().restore([item]), JSON.stringify(item).slice(0, 80)).toBe(0);
    expect(fs.readFileSync(at('plugins', 'index.json'), 'utf8')).toBe(before);
    for (const [n, c] of Object.entries(files)) expect(fs.readFileSync(at('plugins', 'demo-kit', ...n.split('/')))).toEqual(Buffer.from(c));
    expect(fs.readdirSync(at('plugins')).sort()).toEqual(['demo-kit', 'index.json', 'solo.js']);
  });

  test('without the plugin folders (browser edition) there is nothing to collect or restore', async () => {
    delete globalThis.QLMStorageFile;
    expect(await B().collect()).toEqual([]);
    expect(await B().restore([{ id: 'demo-kit' }])).toBe(0);
  });
});
