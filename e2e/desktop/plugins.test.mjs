// Plugins in the real desktop program under Xvfb: the test program
// (orvelle-test) reads its market index from the loopback fake on
// 127.0.0.1:30092, which the host's HTTP client refuses (plain http), so the
// page's own request reaches it. Installed code is written to the real data
// directory, checked at the next start and run from blob URLs under the
// page's real content-security policy.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { startFakeServices } from '../fake-services/server.mjs';
import { demoKitFiles, putPackage, pluginScript, pluginStyle } from '../fake-services/plugin-packages.mjs';
import { appBin, startApp, startXvfb, testAppBin } from '../lib/desktop.mjs';
import { READY_SOURCE } from '../lib/app-page.mjs';

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
const sri = (t) => 'sha256-' + crypto.createHash('sha256').update(t).digest('base64');
const js = (v) => JSON.stringify(v);

describe('plugins in the desktop test program', () => {
  let xvfb;
  let fake;
  beforeAll(async () => {
    xvfb = await startXvfb();
    fake = await startFakeServices({ port: 30092 });
  });
  afterAll(async () => {
    await fake?.close();
    if (xvfb) await xvfb.stop();
  });

  // The start's key access and the loader's finished start.
  const loaded = (app) => app.eval(`QLMRuntimePluginLoader.startup().then(() => QLMBoot.ctx.lsGet('qlm_plugin_load_status', null))`, { timeoutMs: 60000 });
  async function restart(app) {
    await app.eval('QLMStorageFile.flushAll()', { timeoutMs: 60000 });
    await app.reload();
    await app.bootEnded();
    return loaded(app);
  }
  const outline = (app, id) => app.eval(`(() => { const d = document.createElement('div'); d.className = 'qlm-probe-${id}';
    document.body.appendChild(d); const c = getComputedStyle(d).outlineColor; d.remove(); return c; })()`);

  it('the shipped program names the real market and refuses the loopback one over plain http', async () => {
    // the loopback address is compiled into the test program only
    expect(fs.readFileSync(appBin()).includes('127.0.0.1:30092/market/index.json')).toBe(false);
    expect(fs.readFileSync(testAppBin()).includes('127.0.0.1:30092/market/index.json')).toBe(true);
    const app = await startApp({ name: 'plugins-shipped', display: xvfb.display });
    try {
      await app.storeReady();
      expect(await app.eval('__ORVELLE__.app.marketIndex()')).toBe('https://market.orvelle.app/index.json');
      expect(await app.eval(`__ORVELLE__.http.fetch('http://127.0.0.1:30092/market/index.json').then(() => 'fetched', (e) => String(e))`))
        .toBe('url not allowed: only https addresses');
    } finally {
      await app.stop();
    }
  });

  it('installs from the fake market, checks every installed file at the next start, keeps the old version when the list cannot be written, restores from a backup', async () => {
    const market = fake.market.reset();
    const app = await startApp({ name: 'plugins', display: xvfb.display, bin: testAppBin() });
    let fresh = null;
    try {
      const dataDir = await app.storeReady();
      await app.bootEnded();
      const plugins = (...p) => path.join(dataDir, 'plugins', ...p);
      expect(await app.eval('__ORVELLE__.app.marketIndex()')).toBe('http://127.0.0.1:30092/market/index.json');
      // no plugin anywhere: no status list
      expect(await loaded(app)).toBe(null);

      // -- install through the desktop facade the plugin pages use
      const kit = demoKitFiles();
      market.setIndex({ plugins: [putPackage(market, { id: 'demo-kit', version: '1.2.0' }, kit)] });
      expect(await app.eval(`QLMDesktop.market.install('demo-kit')`, { timeoutMs: 60000 }))
        .toEqual({ ok: true, restart: true, dir: 'demo-kit', version: '1.2.0', files: 4 });
      const raw = fs.readFileSync(plugins('index.json'), 'utf8');
      expect(raw).toBe(JSON.stringify(JSON.parse(raw), null, 2) + '\n');
      expect(Object.keys(JSON.parse(raw)[0].files).sort()).toEqual(['assets/a.png', 'main.js', 'manifest.json', 'styles.css']);
      expect(JSON.parse(fs.readFileSync(plugins('demo-kit', 'manifest.json'), 'utf8')).files).toBeUndefined();

      expect(await restart(app)).toBe('[{"id":"demo-kit","status":"loaded","source":"external","error":""}]');
      expect(await app.eval(`window.__qlmPluginActive['demo-kit']`)).toBe(true);
      expect(await outline(app, 'demo-kit')).toBe('rgb(1, 2, 3)');

      // -- an update whose installed list cannot be written (a folder stands
      // where its temporary file goes): the old version stays and loads
      market.setIndex({ plugins: [putPackage(market, { id: 'demo-kit', version: '1.3.0' }, demoKitFiles({ version: '1.3.0', rgb: '7, 8, 9' }))] });
      fs.mkdirSync(plugins('index.json.tmp', 'blocker'), { recursive: true });
      const upd = await app.eval(`QLMRuntimePluginMarket.install('demo-kit')`, { timeoutMs: 60000 });
      expect(upd.ok).toBe(false);
      expect(upd.error).toMatch(/^写入插件清单失败：/);
      fs.rmSync(plugins('index.json.tmp'), { recursive: true });
      // a download past the package limit stops (the page reads it: the
      // host refuses plain http)
      market.script('packages/demo-kit-1.3.0.zip', { size: 20 * 1048576, declareLength: false });
      expect(await app.eval(`QLMRuntimePluginMarket.install('demo-kit')`, { timeoutMs: 60000 })).toEqual({ ok: false, error: '下载失败：超过大小上限' });
      expect(fs.readFileSync(plugins('index.json'), 'utf8')).toBe(raw);
      expect(fs.readFileSync(plugins('demo-kit', 'main.js'), 'utf8')).toBe(kit['main.js']);
      expect(fs.readdirSync(plugins()).sort()).toEqual(['demo-kit', 'index.json']);

      // -- a single script with sha256 only, and what the loader must refuse
      const solo = pluginScript('solo-kit');
      market.put('scripts/solo.js', solo);
      market.setIndex({ plugins: [{ id: 'solo-kit', version: '1.0.0', file: 'scripts/solo.js', sha256: sha(solo) }] });
      expect(await app.eval(`QLMRuntimePluginMarket.install('solo-kit')`, { timeoutMs: 60000 })).toEqual({ ok: true, restart: true, file: 'solo.js' });
      const list = JSON.parse(fs.readFileSync(plugins('index.json'), 'utf8'));
      expect(list.find((e) => e.id === 'solo-kit').integrity).toBe(sri(solo));

      const folder = (id, files, { hashes = true, version = '1.0.0' } = {}) => {
        for (const [n, c] of Object.entries(files)) {
          fs.mkdirSync(path.dirname(plugins(id, n)), { recursive: true });
          fs.writeFileSync(plugins(id, n), c);
        }
        list.push({ id, dir: id, main: 'main.js', style: files['styles.css'] ? 'styles.css' : '', version,
          ...(hashes ? { files: Object.fromEntries(Object.entries(files).map(([n, c]) => [n, sha(Buffer.from(c))])) } : {}) });
      };
      folder('nohash-kit', { 'main.js': pluginScript('nohash-kit') }, { hashes: false });
      folder('tamper-kit', { 'main.js': pluginScript('tamper-kit') });
      fs.writeFileSync(plugins('tamper-kit', 'main.js'), pluginScript('tamper-kit').replace('1.0.0', '1.0.1'));
      folder('silent-kit', { 'main.js': pluginScript('silent-kit', { register: false }) });
      folder('sleepy-kit', { 'main.js': pluginScript('sleepy-kit') });
      folder('restyle-kit', { 'main.js': pluginScript('restyle-kit'), 'styles.css': pluginStyle('restyle-kit') });
      fs.writeFileSync(plugins('restyle-kit', 'styles.css'), pluginStyle('restyle-kit', '6, 6, 6'));
      folder('twin-kit', { 'main.js': pluginScript('twin-kit') }, { version: '0.0.1' });
      // saved with a byte-order mark: its digests are of the files' bytes
      folder('bom-kit', { 'main.js': '\uFEFF' + pluginScript('bom-kit'), 'styles.css': '\uFEFF' + pluginStyle('bom-kit', '4, 5, 6') });
      fs.mkdirSync(plugins('local', 'twin-kit'), { recursive: true });
      fs.writeFileSync(plugins('local', 'twin-kit', 'plugin.js'), pluginScript('twin-dev', { register: false }));
      const bad = pluginScript('badint-kit');
      fs.writeFileSync(plugins('badint.js'), bad + '\n// changed after install');
      list.push({ id: 'badint-kit', file: 'badint.js', version: '1', integrity: sri(bad) });
      fs.writeFileSync(plugins('index.json'), JSON.stringify(list, null, 2) + '\n');
      await app.eval(`(() => { const s = QLMBoot.ctx.lsGet('qlm_plugins', {}) || {};
        s['sleepy-kit'] = { enabled: false, settings: {}, data: {} };
        QLMBoot.ctx.lsSet('qlm_plugins', s); QLMBoot.ctx.lsSet('qlm_plugin_dev', true); return true; })()`);

      const status = JSON.parse(await restart(app));
      const byId = Object.fromEntries(status.map((s) => [s.id, s]));
      expect(status.map((s) => s.id)).toEqual(['badint-kit', 'bom-kit', 'demo-kit', 'nohash-kit', 'restyle-kit', 'silent-kit', 'sleepy-kit', 'solo-kit', 'tamper-kit', 'twin-kit']);
      expect(byId['badint-kit']).toEqual({ id: 'badint-kit', status: 'error', source: 'external', error: '完整性校验失败（外部插件）' });
      expect(byId['demo-kit']).toEqual({ id: 'demo-kit', status: 'loaded', source: 'external', error: '' });
      expect(byId['bom-kit']).toEqual({ id: 'bom-kit', status: 'loaded', source: 'external', error: '' });
      expect(byId['nohash-kit']).toEqual({ id: 'nohash-kit', status: 'bad-entry', source: 'external', error: '缺少文件哈希（拒绝加载）' });
      expect(byId['restyle-kit']).toEqual({ id: 'restyle-kit', status: 'error', source: 'external', error: '完整性校验失败（styles.css 的 sha256 不符）' });
      expect(byId['silent-kit'].status).toBe('not-registered');
      expect(byId['sleepy-kit']).toEqual({ id: 'sleepy-kit', status: 'loaded', source: 'external', error: '' });
      expect(byId['solo-kit']).toEqual({ id: 'solo-kit', status: 'loaded', source: 'external', error: '' });
      expect(byId['tamper-kit']).toEqual({ id: 'tamper-kit', status: 'error', source: 'external', error: '完整性校验失败（main.js 的 sha256 不符）' });
      expect(byId['twin-kit']).toEqual({ id: 'twin-kit', status: 'loaded', source: 'external', error: '' });
      const pageState = await app.eval(`({
        active: window.__qlmPluginActive, ran: window.__qlmPluginRan || [],
        listed: QLMPluginHost.list().map((p) => [p.id, p.version, p.active]),
      })`);
      expect(pageState.active).toEqual({ 'bom-kit': true, 'demo-kit': true, 'solo-kit': true, 'twin-kit': true });
      expect(pageState.ran).toEqual(['silent-kit']);
      expect(pageState.listed).toEqual([['bom-kit', '1.0.0', true], ['demo-kit', '1.2.0', true], ['sleepy-kit', '1.0.0', false], ['solo-kit', '1.0.0', true], ['twin-kit', '1.0.0', true]]);
      expect(await outline(app, 'demo-kit')).toBe('rgb(1, 2, 3)');
      expect(await outline(app, 'bom-kit')).toBe('rgb(4, 5, 6)');

      // -- the code backup: demo-kit's item carries its main, style and asset
      await app.eval(`QLMStorageFile.pluginData.write('demo-kit', '{"kept":true}')`);
      const items = await app.eval('QLMRuntimePluginBackup.collect()', { timeoutMs: 60000 });
      const item = items.find((i) => i.id === 'demo-kit');
      expect(item).toMatchObject({ kind: 'folder', dir: 'demo-kit', main: 'main.js', style: 'styles.css', version: '1.2.0' });
      expect(item.files['main.js']).toBe(kit['main.js']);
      expect(item.files['styles.css']).toBe(kit['styles.css']);
      expect(Buffer.from(item.assets['assets/a.png'], 'base64')).toEqual(kit['assets/a.png']);

      // -- uninstall keeps the plugin's data
      expect(await app.eval(`QLMDesktop.market.uninstall('demo-kit')`)).toEqual({ ok: true, restart: true, keptData: true });
      expect(fs.existsSync(plugins('demo-kit'))).toBe(false);
      expect(fs.readFileSync(path.join(dataDir, 'plugin-data', 'demo-kit.json'), 'utf8')).toBe('{"kept":true}');

      // -- the settings dialog's market view installs through the same client
      market.setIndex({ plugins: [putPackage(market, { id: 'ui-kit', version: '0.3.0' }, demoKitFiles({ id: 'ui-kit', version: '0.3.0' }))] });
      // the dialog from the rail's 设置, on its 插件 page
      await app.waitFor(READY_SOURCE, { timeoutMs: 60000 });
      await app.press(`document.querySelector('.qlm-navrail [aria-label="设置"]')`);
      await app.press(`document.querySelector('.qlm-settings-nav-btn[data-tab="plugins"]')`);
      const buttonIn = (scope, label) => `[...document.querySelectorAll(${js(scope + ' button')})].find((b) => b.textContent === ${js(label)})`;
      await app.waitFor(`!!${buttonIn('.qlm-settings-page', '浏览')}`, { timeoutMs: 60000 });
      // the dialog shows what the start's loading found
      await app.waitFor(`(document.querySelector('.qlm-settings-page [data-plugin="tamper-kit"] .qlm-seterr') || {}).textContent
        === '错误：完整性校验失败（main.js 的 sha256 不符）'`, { timeoutMs: 60000 });
      await app.eval(`${buttonIn('.qlm-settings-page', '浏览')}.click()`);
      await app.waitFor(`[...document.querySelectorAll('.qlm-plugin-card')].some((c) => c.textContent.includes('ui-kit'))`, { timeoutMs: 60000 });
      await app.eval(`[...document.querySelectorAll('.qlm-plugin-card')].find((c) => c.textContent.includes('ui-kit')).querySelector('button').click()`);
      await app.waitFor(`(document.querySelector('.qlm-settings-page .qlm-setmsg') || {}).textContent === '已安装，重启应用后生效'`, { timeoutMs: 60000 });
      expect(JSON.parse(fs.readFileSync(plugins('index.json'), 'utf8')).map((e) => [e.id, e.version]))
        .toEqual([['solo-kit', '1.0.0'], ['nohash-kit', '1.0.0'], ['tamper-kit', '1.0.0'], ['silent-kit', '1.0.0'], ['sleepy-kit', '1.0.0'],
          ['restyle-kit', '1.0.0'], ['twin-kit', '0.0.1'], ['bom-kit', '1.0.0'], ['badint-kit', '1'], ['ui-kit', '0.3.0']]);

      // -- restored into an empty data directory: the same bytes, and it loads
      fresh = await startApp({ name: 'plugins-restore', display: xvfb.display, bin: testAppBin() });
      const freshDir = await fresh.storeReady();
      await fresh.bootEnded();
      expect(await fresh.eval(`QLMRuntimePluginBackup.restore(${js([item])})`, { timeoutMs: 60000 })).toBe(1);
      for (const [n, c] of Object.entries(kit)) {
        expect(fs.readFileSync(path.join(freshDir, 'plugins', 'demo-kit', ...n.split('/')))).toEqual(Buffer.from(c));
      }
      // an item whose main.js does not match its digest is skipped; the
      // installed copy stays
      const forged = { ...item, files: { ...item.files, 'main.js': item.files['main.js'] + '\nwindow.__forged = 1;' } };
      expect(await fresh.eval(`QLMRuntimePluginBackup.restore(${js([forged])})`, { timeoutMs: 60000 })).toBe(0);
      expect(fs.readFileSync(path.join(freshDir, 'plugins', 'demo-kit', 'main.js'), 'utf8')).toBe(kit['main.js']);
      expect(await restart(fresh)).toBe('[{"id":"demo-kit","status":"loaded","source":"external","error":""}]');
      expect(await outline(fresh, 'demo-kit')).toBe('rgb(1, 2, 3)');
    } finally {
      if (fresh) await fresh.stop();
      await app.stop();
    }
  });
});
