// A plugin update killed with the real host: the test program installs a
// package plugin from the loopback fake market, then updates it and is
// killed (SIGKILL) right after one step of the folder swap: the old folder
// moved aside, the new one in its place with the list not yet written, the
// list written with the old folder still there. The next start on the same
// home must load the plugin, the old version or the new one, with every file
// its list entry names and nothing of the swap left over.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { startFakeServices } from '../fake-services/server.mjs';
import { demoKitFiles, putPackage } from '../fake-services/plugin-packages.mjs';
import { startApp, startXvfb, testAppBin } from '../lib/desktop.mjs';
import { until } from '../lib/until.mjs';

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

// Page code: the file store's plugin operations, with one step made to do
// its work and then never answer (the kill comes while it waits).
const stopAfter = (op, from, to) => `(() => {
  const P = globalThis.QLMStorageFilePlugins;
  const plugins = { ...P.plugins };
  const real = plugins[${JSON.stringify(op)}];
  plugins[${JSON.stringify(op)}] = async (I, ...args) => {
    const r = await real(I, ...args);
    if (args[0] === ${JSON.stringify(from)} && (${JSON.stringify(to)} === null || args[1] === ${JSON.stringify(to)})) {
      window.__qlmStopped = true;
      return new Promise(() => {});
    }
    return r;
  };
  globalThis.QLMStorageFilePlugins = { ...P, plugins };
  window.__qlmStopped = false;
  QLMRuntimePluginMarket.install('demo-kit');
  return true;
})()`;

describe('a plugin update killed with the real host', () => {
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

  it('each cut-off swap starts again as one whole version that loads', async () => {
    const market = fake.market.reset();
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-plugin-kill-'));
    const start = () => startApp({ home, name: 'plugin-update-kill', display: xvfb.display, bin: testAppBin(), timeoutMs: 90000 });
    const loaded = (app) => app.eval(`QLMRuntimePluginLoader.startup().then(() => QLMBoot.ctx.lsGet('qlm_plugin_load_status', null))`, { timeoutMs: 60000 });
    let dataDir = '';
    const plugins = (...p) => path.join(dataDir, 'plugins', ...p);
    // the list entry's version when every file of the folder is the one it names
    const wholeVersion = () => {
      const entry = JSON.parse(fs.readFileSync(plugins('index.json'), 'utf8')).find((e) => e.id === 'demo-kit');
      const files = {};
      const walk = (d, pre) => {
        for (const e of fs.readdirSync(d, { withFileTypes: true })) {
          if (e.isDirectory()) walk(path.join(d, e.name), pre + e.name + '/');
          else files[pre + e.name] = sha(fs.readFileSync(path.join(d, e.name)));
        }
      };
      walk(plugins('demo-kit'), '');
      return JSON.stringify(Object.entries(files).sort()) === JSON.stringify(Object.entries(entry.files).sort()) ? entry.version : 'mixed';
    };
    const publish = (version, rgb) => market.setIndex({ plugins: [putPackage(market, { id: 'demo-kit', version }, demoKitFiles({ version, rgb }))] });
    try {
      let app = await start();
      try {
        dataDir = await app.storeReady({ timeoutMs: 90000 });
        await app.bootEnded({ timeoutMs: 90000 });
        publish('1.0.0', '1, 1, 1');
        expect(await app.eval(`QLMRuntimePluginMarket.install('demo-kit')`, { timeoutMs: 60000 })).toMatchObject({ ok: true, version: '1.0.0' });
      } finally {
        await app.stop({ how: 'kill', keepHome: true });
      }

      const rounds = [
        ['the old folder moved aside, none in its place', ['renameDir', 'demo-kit', 'demo-kit.old'], '2.0.0', '1.0.0'],
        ['the new folder in place, the list not yet written', ['renameDir', 'demo-kit.new', 'demo-kit'], '2.0.0', '1.0.0'],
        ['the list written, the old folder still there', ['writeFile', 'index.json', null], '2.0.0', '2.0.0'],
      ];
      for (const [label, [op, from, to], next, want] of rounds) {
        app = await start();
        try {
          await app.storeReady({ timeoutMs: 90000 });
          await app.bootEnded({ timeoutMs: 90000 });
          expect(await loaded(app), label + ' (start before)').toBe('[{"id":"demo-kit","status":"loaded","source":"external","error":""}]');
          publish(next, '2, 2, 2');
          await app.eval(stopAfter(op, from, to));
          await until(() => app.eval('window.__qlmStopped === true'), 'the swap step ' + label, 60000);
        } finally {
          await app.stop({ how: 'kill', keepHome: true });
        }
        // what the kill left: the cut-off swap is on disk
        expect(fs.existsSync(plugins('_swap')), label).toBe(true);

        app = await start();
        try {
          await app.storeReady({ timeoutMs: 90000 });
          await app.bootEnded({ timeoutMs: 90000 });
          expect(await loaded(app), label).toBe('[{"id":"demo-kit","status":"loaded","source":"external","error":""}]');
          expect(await app.eval(`QLMRuntimePluginLoader.runtime().find((e) => e.id === 'demo-kit').version`), label).toBe(want);
        } finally {
          await app.stop({ how: 'kill', keepHome: true });
        }
        expect(fs.readdirSync(plugins()).sort(), label).toEqual(['demo-kit', 'index.json']);
        expect(wholeVersion(), label).toBe(want);
      }
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 600000);
});
