// Installed folder plugins at the start of the real desktop program under
// Xvfb: the start shows its screen first and hands over to the plugin loader
// after that; a board opened by the start, whose nodes belong to plugins,
// gets each plugin's own card body and style once the plugins have loaded.
// The engine fetches installed scripts and style sheets itself under their
// listed digests: a plugin whose script or sheet changed on disk since its
// install does not run.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startXvfb } from '../lib/desktop.mjs';
import { openDesktopApp } from '../lib/app-page.mjs';

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

// A plugin with a node type whose body says which plugin drew it, and a
// style sheet that colours that body.
function cardPlugin(id, rgb) {
  const main = `(function () {
  QLMPluginHost.register({ id: ${JSON.stringify(id)}, name: ${JSON.stringify(id)}, version: '1.0.0', apiVersion: 1, capabilities: ['nodeTypes'] }, function (ctx) {
    ctx.nodes.register({ id: 'card', title: 'card', height: 120, defaults: { v: 0 }, render: function (node, props, el) {
      el.className += ' qlm-card-${id}';
      el.textContent = ${JSON.stringify(id)} + ' ' + String(node.data && node.data.v);
    } });
    return { dispose: function () {} };
  });
})();
`;
  return { main, css: `.qlm-card-${id} { outline: 2px solid rgb(${rgb}); }\n` };
}

let xvfb;
let ms;
beforeAll(async () => {
  xvfb = await startXvfb();
  ms = await openDesktopApp({ display: xvfb.display, name: 'plugin-start' });
}, 120000);
afterAll(async () => {
  await ms?.close();
  if (xvfb) await xvfb.stop();
});

describe('installed folder plugins at the start', () => {
  it('the screen is painted before the loader starts; the open board\'s plugin nodes get their bodies and styles once loaded', async () => {
    const kits = [['a-card-kit', '10, 20, 30'], ['b-card-kit', '40, 50, 60']];
    const list = [];
    for (const [id, rgb] of kits) {
      const { main, css } = cardPlugin(id, rgb);
      const dir = path.join(ms.dataDir, 'plugins', id);
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'main.js'), main);
      fs.writeFileSync(path.join(dir, 'styles.css'), css);
      list.push({ id, dir: id, main: 'main.js', style: 'styles.css', version: '1.0.0', files: { 'main.js': sha(main), 'styles.css': sha(css) } });
    }
    fs.writeFileSync(path.join(ms.dataDir, 'plugins', 'index.json'), JSON.stringify(list));
    // Each start of the page records, on its own clock, when the root first
    // holds the screen and when the next frame began (its animation frame
    // callbacks run before it is painted; the loader waits for a task after).
    await ms.app.client.Page.enable();
    await ms.app.client.Page.addScriptToEvaluateOnNewDocument({ source: `window.__start = {};
      new MutationObserver((_, obs) => {
        const root = document.getElementById('root');
        if (!root || !root.firstChild || window.__start.screen) return;
        window.__start.screen = performance.now();
        requestAnimationFrame(() => { window.__start.frame = performance.now(); });
        obs.disconnect();
      }).observe(document, { childList: true, subtree: true });` });
    const board = {
      id: 'ws_cards', name: '插件卡片', groups: [], edges: [],
      nodes: kits.map(([id], i) => ({ id: 'n' + i, type: 'plugin:' + id + ':card', x: 100 + 300 * i, y: 120, w: 260, h: 120, data: { v: 7 + i } })),
    };
    await ms.seed([board], board.id);
    // the start hands over to the loader by itself
    await ms.waitFor(() => !!QLMRuntimePluginLoader.timing());
    const status = await ms.ev(() => QLMRuntimePluginLoader.startup().then(() => JSON.parse(QLMBoot.ctx.lsGet('qlm_plugin_load_status', '[]'))));
    expect(status.map((s) => [s.id, s.status])).toEqual([['a-card-kit', 'loaded'], ['b-card-kit', 'loaded']]);
    const order = await ms.ev(() => ({ ...window.__start, loader: QLMRuntimePluginLoader.timing().startedAt }));
    expect(order.screen).toBeLessThanOrEqual(order.frame);
    expect(order.frame).toBeLessThanOrEqual(order.loader);
    const cards = await ms.waitFor(() => {
      const out = [...document.querySelectorAll('.qlm-node .qlm-plugin-node-body')].map((el) => [el.textContent, getComputedStyle(el).outlineColor]);
      return out.length === 2 && out;
    });
    expect(cards.sort()).toEqual([['a-card-kit 7', 'rgb(10, 20, 30)'], ['b-card-kit 8', 'rgb(40, 50, 60)']]);
    // the scripts came from the page's own scheme, checked by the engine
    // against the listed digests
    const scripts = await ms.ev(() => [...document.querySelectorAll('script[src*="/_plugin/"]')]
      .map((el) => [new URL(el.src).pathname, el.integrity]));
    expect(scripts).toEqual(list.map((e) => ['/_plugin/' + e.id + '/main.js', 'sha256-' + Buffer.from(e.files['main.js'], 'hex').toString('base64')]));
    // and so did the style sheets, which apply exactly while their plugin is active
    const sheets = await ms.ev(() => [...document.querySelectorAll('link[rel=stylesheet][href*="/_plugin/"]')]
      .map((el) => [new URL(el.href).pathname, el.integrity]).sort());
    expect(sheets).toEqual(list.map((e) => ['/_plugin/' + e.id + '/styles.css', 'sha256-' + Buffer.from(e.files['styles.css'], 'hex').toString('base64')]));
    const probe = () => ms.ev(() => {
      const el = document.createElement('div');
      el.className = 'qlm-card-a-card-kit';
      document.body.appendChild(el);
      const c = getComputedStyle(el).outlineColor;
      el.remove();
      return c;
    });
    expect(await probe()).toBe('rgb(10, 20, 30)');
    // Turning a plugin off and on switches the sheet the engine parsed at
    // the start: it is neither fetched nor parsed again.
    await ms.ev(() => { window.__heldSheet = document.querySelector('link[data-plugin="a-card-kit"]').sheet; });
    await ms.ev(() => QLMPluginHost.setEnabled('a-card-kit', false));
    expect(await probe()).not.toBe('rgb(10, 20, 30)');
    await ms.ev(() => QLMPluginHost.setEnabled('a-card-kit', true));
    expect(await probe()).toBe('rgb(10, 20, 30)');
    expect(await ms.ev(() => document.querySelector('link[data-plugin="a-card-kit"]').sheet === window.__heldSheet)).toBe(true);
  }, 180000);

  it('a main script or style sheet changed on disk after its install does not run, and says so as before', async () => {
    const plugins = path.join(ms.dataDir, 'plugins');
    const list = JSON.parse(fs.readFileSync(path.join(plugins, 'index.json'), 'utf8'));
    const kits = [
      // [id, what is changed on disk, the error]
      ['c-changed-kit', 'main.js', '完整性校验失败（main.js 的 sha256 不符）'],
      ['d-restyled-kit', 'styles.css', '完整性校验失败（styles.css 的 sha256 不符）'],
    ];
    for (const [id, changed] of kits) {
      const main = `window.__ran = (window.__ran || []).concat('${id}');\nQLMPluginHost.register({ id: '${id}', name: 'c', version: '1.0.0', apiVersion: 1 }, function () { return { dispose: function () {} }; });\n`;
      const css = `.qlm-card-${id} { outline: 1px solid rgb(1, 2, 3); }\n`;
      fs.mkdirSync(path.join(plugins, id), { recursive: true });
      fs.writeFileSync(path.join(plugins, id, 'main.js'), changed === 'main.js' ? main + '//changed\n' : main);
      fs.writeFileSync(path.join(plugins, id, 'styles.css'), changed === 'styles.css' ? css + '* { display: none }\n' : css);
      list.push({ id, dir: id, main: 'main.js', style: 'styles.css', version: '1.0.0', files: { 'main.js': sha(main), 'styles.css': sha(css) } });
    }
    fs.writeFileSync(path.join(plugins, 'index.json'), JSON.stringify(list));
    await ms.reload();
    await ms.waitFor(() => !!QLMRuntimePluginLoader.timing());
    const status = await ms.ev(() => QLMRuntimePluginLoader.startup().then(() => JSON.parse(QLMBoot.ctx.lsGet('qlm_plugin_load_status', '[]'))));
    expect(status.map((s) => [s.id, s.status, s.error])).toEqual([
      ['a-card-kit', 'loaded', ''], ['b-card-kit', 'loaded', ''], ...kits.map(([id, , error]) => [id, 'error', error]),
    ]);
    expect(await ms.ev(() => [window.__ran || null, QLMPluginHost.list().map((p) => p.id).sort()]))
      .toEqual([null, ['a-card-kit', 'b-card-kit']]);
    // the changed sheet is nowhere in the page
    expect(await ms.ev(() => [...document.styleSheets].filter((s) => s.ownerNode && s.ownerNode.getAttribute('data-plugin') === 'd-restyled-kit').length)).toBe(0);
  }, 180000);
});
