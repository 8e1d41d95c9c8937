// Plugin packages for the fake market, built by the tests: a ZIP of the
// given files (deflated, every header field settable through rawZip for
// crafted archives) with the digests a market index gives for them.
import zlib from 'node:zlib';
import { rawZip } from '../../ui/test-fakes/zip-fixtures.js';
import { sha256Hex } from './market.mjs';

// A plugin script that registers `id` with the page's plugin host; while the
// plugin is active window.__qlmPluginActive[id] is true.
export function pluginScript(id, { version = '1.0.0', register = true, extra = '' } = {}) {
  if (!register) return `window.__qlmPluginRan = (window.__qlmPluginRan || []).concat(${JSON.stringify(id)});\n${extra}`;
  return `(function () {
  var id = ${JSON.stringify(id)};
  QLMPluginHost.register({ id: id, name: id, version: ${JSON.stringify(version)}, apiVersion: 1, capabilities: [] }, function () {
    window.__qlmPluginActive = window.__qlmPluginActive || {};
    window.__qlmPluginActive[id] = true;
    return { dispose: function () { window.__qlmPluginActive[id] = false; } };
  });
})();
${extra}`;
}

// The style sheet of a plugin: elements with class `qlm-probe-<id>` get an
// outline colour the test can read.
export const pluginStyle = (id, rgb = '1, 2, 3') => `.qlm-probe-${id} { outline: 1px solid rgb(${rgb}); }\n`;

// A tiny PNG (1×1, fixed bytes).
export const PNG_1x1 = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==', 'base64');

// zipOf({name: bytes|text}, {store}) → Buffer; entries in the given order.
export function zipOf(files, { store = false, dirs = [] } = {}) {
  const entries = dirs.map((d) => ({ name: d, data: Buffer.alloc(0) }));
  for (const [name, content] of Object.entries(files)) {
    const plain = Buffer.from(content);
    if (store) entries.push({ name, data: plain });
    else entries.push({ name, data: zlib.deflateRawSync(plain), plain, method: 8 });
  }
  return rawZip(entries);
}

// The demo plugin package: manifest, main.js, styles.css, assets/a.png.
export function demoKitFiles({ id = 'demo-kit', version = '1.2.0', rgb = '1, 2, 3', manifest = {} } = {}) {
  return {
    'manifest.json': JSON.stringify({ id, name: 'Demo Kit', version, apiVersion: 1, capabilities: [], main: 'main.js', style: 'styles.css', ...manifest }),
    'main.js': pluginScript(id, { version }),
    'styles.css': pluginStyle(id, rgb),
    'assets/a.png': PNG_1x1,
  };
}

// digestsOf({name: content}) → [{path, sha256}]
export const digestsOf = (files) => Object.entries(files).map(([path, c]) => ({ path, sha256: sha256Hex(Buffer.from(c)) }));

// putPackage(market, entry fields, files, options) → the index entry, with
// bundleSha256 (unless digests: 'files' or 'none').
export function putPackage(market, { id, version, digests = 'bundle', zip, ...rest }, files) {
  const bytes = zip || zipOf(files);
  const bundle = `packages/${id}-${version}.zip`;
  const sha = market.put(bundle, bytes, 'application/zip');
  const entry = { id, name: id, version, bundle, ...rest };
  if (digests === 'bundle' || digests === 'both') entry.bundleSha256 = sha;
  if (digests === 'files' || digests === 'both') entry.files = digestsOf(files);
  return entry;
}
