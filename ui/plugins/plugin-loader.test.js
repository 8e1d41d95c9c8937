// @vitest-environment node
// The loader's rules that decide before any script runs (the runs
// themselves are checked in the desktop program, under its real
// content-security policy): version order, integrity values, which entry
// wins for an id, and which entries are refused unread.
import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import crypto from 'node:crypto';
import { resolveObjectURL } from 'node:buffer';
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

// A page just big enough to run what the loader adds: a script element runs
// the blob its address names (its bytes are recorded and a registration
// call in them is honoured), a style element gets a sheet, a style sheet
// link gets one from the address it names (`sheets`: what it was made of).
// `serve(src)`: the bytes behind an address the host serves (null: it
// refuses it); like the engine, a script or link with an integrity value
// loads only when its bytes match it, else its load fails. A script
// preload keeps the checked bytes it fetched, and a script element under
// the same address and digest takes them without a second fetch (the
// preload itself runs nothing). A link's sheet takes the link's media when
// it is made, and can be switched off; like the engine, a link whose media
// changes once its sheet is in fetches its address again and replaces the
// sheet with a new one. `hold(address)`: a promise the engine's fetch of
// that address waits for, or null.
function fakePage(host, serve = () => null, hold = () => null) {
  const ran = [];
  const styles = [];
  const links = [];
  const sheets = new Map();
  const preloaded = new Map(); // address + digest → bytes
  const matches = (el, bytes) => !el.integrity || el.integrity === 'sha256-' + crypto.createHash('sha256').update(bytes).digest('base64');
  const fetched = async (src) => { await (hold(src) || Promise.resolve()); return serve(src); };
  const loadLink = (el) => queueMicrotask(async () => {
    const bytes = el.rel === 'stylesheet' || (el.rel === 'preload' && el.as === 'script') ? await fetched(el.href) : null;
    if (!bytes || !matches(el, bytes)) { if (el.onerror) el.onerror(); return; }
    if (el.rel === 'preload') { preloaded.set(el.href + ' ' + el.integrity, bytes); return; }
    el.sheet = { disabled: false, media: { mediaText: el.media || '' } };
    sheets.set(el, new TextDecoder().decode(bytes));
    el.onload();
  });
  const link = () => {
    let media = '';
    return {
      get media() { return media; },
      set media(v) {
        media = v;
        if (this.isConnected && this.sheet) loadLink(this);
      },
    };
  };
  const head = {
    appendChild(el) {
      el.isConnected = true;
      if (el.tagName === 'style') { el.sheet = {}; styles.push(el); return el; }
      if (el.tagName === 'link') {
        links.push(el);
        loadLink(el);
        return el;
      }
      queueMicrotask(async () => {
        const blob = resolveObjectURL(el.src);
        const kept = preloaded.get(el.src + ' ' + el.integrity);
        const bytes = blob ? new Uint8Array(await blob.arrayBuffer()) : kept || await fetched(el.src);
        if (!bytes || !matches(el, bytes)) {
          el.onerror();
          return;
        }
        ran.push(bytes);
        const m = /register\("([^"]+)"\)/.exec(new TextDecoder().decode(bytes));
        if (m) host.registered.push(m[1]);
        el.onload();
      });
      return el;
    },
  };
  const document = {
    head, body: head,
    createElement: (tagName) => Object.assign(tagName === 'link' ? link() : {}, {
      tagName, attrs: {}, setAttribute(k, v) { this.attrs[k] = v; }, remove() { this.isConnected = false; },
    }),
  };
  // The sheets that apply now: [plugin id, the text they were made of].
  const applied = () => [
    ...styles.filter((el) => el.isConnected).map((el) => [el.attrs['data-plugin'], el.textContent]),
    ...links.filter((el) => el.isConnected && el.sheet && !el.sheet.disabled && el.sheet.media.mediaText !== 'not all')
      .map((el) => [el.attrs['data-plugin'], sheets.get(el)]),
  ];
  return { document, ran, styles, links, applied };
}

describe('folder plugins at start', () => {
  const BOM = [0xef, 0xbb, 0xbf];
  const enc = (t, mark = false) => new Uint8Array([...(mark ? BOM : []), ...Buffer.from(t)]);
  const codeOf = (id) => 'QLMPluginHost.register("' + id + '"); // 插件';
  let disk;
  let calls;
  let store;
  let host;
  let page;
  let gates;
  let holds;
  let refused;
  beforeEach(() => {
    disk = {};
    calls = [];
    store = {};
    gates = {};
    holds = {};
    // Each read answers when its gate opens (at once without a gate).
    const gated = (name, answer) => (gates[name] ? gates[name].then(answer) : Promise.resolve().then(answer));
    const file = (p) => { if (!(p in disk)) throw new Error('无法读取文件：' + p + '（路径不存在）'); return disk[p]; };
    globalThis.QLMStorageFile = {
      enabled: () => true,
      plugins: {
        manifest: () => { calls.push('manifest'); return gated('manifest', () => disk.index || []); },
        listDirs: () => { calls.push('listDirs'); return gated('listDirs', () => Object.keys(disk).filter((p) => p.endsWith('/manifest.json')).map((p) => ({ id: p.split('/')[0] }))); },
        listLocal: async () => [],
        read: async (name) => { calls.push('read ' + name); throw new Error('no single scripts here'); },
        readFile: (p) => { calls.push('text ' + p); return gated(p, () => { const v = file(p); return typeof v === 'string' ? v : new TextDecoder().decode(v); }); },
        readBinary: (p) => { calls.push('bytes ' + p); return gated(p, () => { const v = file(p); return typeof v === 'string' ? enc(v) : v.slice(); }); },
      },
    };
    host = {
      registered: [], enabled: [], listeners: [], events: [],
      list: () => host.registered.map((id) => ({ id })),
      setEnabled: (id, on) => { host.enabled.push([id, on]); for (const fn of host.listeners) fn({ kind: 'lifecycle', id, active: on }); return { ok: true }; },
      isEnabled: () => false,
      on: (fn) => { host.listeners.push(fn); return () => {}; },
      emit: (name, payload) => { host.events.push([name, payload, host.enabled.length]); return true; },
    };
    globalThis.QLMPluginHost = host;
    page = fakePage(host, (src) => {
      calls.push('engine ' + src);
      const m = /^\/_plugin\/([^/?]+)\/([^/?]+)\?v=[0-9a-f]{16}$/.exec(src);
      const v = m && !refused.has(m[1]) && !refused.has(m[1] + '/' + m[2]) ? disk[m[1] + '/' + m[2]] : null;
      return v == null ? null : (typeof v === 'string' ? enc(v) : v.slice());
    }, (src) => holds[src.split('?')[0]] || null);
    refused = new Set();
    globalThis.document = page.document;
    globalThis.fetch = async () => ({ ok: false, status: 404, text: async () => '' });
  });
  afterEach(() => {
    for (const k of ['QLMStorageFile', 'QLMPluginHost', 'document', 'fetch']) delete globalThis[k];
    vi.resetModules();
  });

  function install(id, { main = enc(codeOf(id)), css = null, hashes = {} } = {}) {
    disk[id + '/main.js'] = main;
    const files = { 'main.js': hex(main), ...hashes };
    if (css != null) {
      disk[id + '/styles.css'] = css;
      if (!('styles.css' in hashes)) files['styles.css'] = hex(css);
    }
    (disk.index = disk.index || []).push({ id, dir: id, main: 'main.js', style: css != null ? 'styles.css' : '', version: '1', files });
  }

  // A fresh loader, imported before the start is asked for, so that what
  // follows the start depends only on the fakes' answers.
  async function loaderStart() {
    vi.resetModules();
    await import('./plugin-loader.js?fresh=' + Math.random());
    return () => globalThis.QLMBootHooks.pluginStartup({ lsGet: (k, f) => (k in store ? store[k] : f), lsSet: (k, v) => { store[k] = v; return true; } });
  }
  const start = async () => (await loaderStart())();
  // Lets every pending step that does not wait on a gate run (a count of
  // turns of the event loop, not a time), then checks.
  async function settled(check) {
    for (let i = 0; i < 50; i++) await new Promise((r) => setTimeout(r, 0));
    check();
  }
  const statusOf = () => JSON.parse(store.qlm_plugin_load_status).map((s) => [s.id, s.status, s.error]);

  test('files are read as bytes and the bytes that passed the digests are what runs and styles the page', async () => {
    // saved with a byte-order mark: the digest is of the bytes on disk
    install('mark-kit', { main: enc(codeOf('mark-kit'), true), css: enc('.mark { color: red }', true) });
    install('plain-kit', { css: enc('.plain::after { content: "插件" }') });
    await start();
    expect(statusOf()).toEqual([['mark-kit', 'loaded', ''], ['plain-kit', 'loaded', '']]);
    expect(calls.filter((c) => c.startsWith('text '))).toEqual([]);
    // the two scripts run side by side, each once its own files have passed:
    // which one runs first depends on when its reads answer
    const byBytes = (list) => [...list].sort((a, b) => String(a).localeCompare(String(b)));
    expect(byBytes(page.ran)).toEqual(byBytes([disk['mark-kit/main.js'], disk['plain-kit/main.js']]));
    expect(page.styles.filter((el) => el.isConnected).map((el) => [el.attrs['data-plugin'], el.textContent]))
      .toEqual([['mark-kit', '.mark { color: red }'], ['plain-kit', '.plain::after { content: "插件" }']]);
  });

  test('a file that does not match its digest, or cannot be read, is refused as before and runs nothing', async () => {
    const cases = [
      // [id, how it is installed, the error]
      ['changed-kit', (id) => { install(id); disk[id + '/main.js'] = enc(codeOf(id) + ' '); }, '完整性校验失败（main.js 的 sha256 不符）'],
      ['style-kit', (id) => { install(id, { css: enc('.a{}') }); disk[id + '/styles.css'] = enc('.a{display:none}'); }, '完整性校验失败（styles.css 的 sha256 不符）'],
      ['gone-kit', (id) => { install(id); delete disk[id + '/main.js']; }, '无法读取文件：gone-kit/main.js（路径不存在）'],
    ];
    for (const [id, setUp] of cases) setUp(id);
    await start();
    expect(statusOf()).toEqual(cases.map(([id, , error]) => [id, 'error', error]).sort());
    expect(page.ran).toEqual([]);
    expect(host.enabled).toEqual([]);
  });

  test('a file changed on disk after it was read and checked does not run', async () => {
    install('swap-kit');
    const checked = disk['swap-kit/main.js'];
    let open;
    gates['swap-kit/main.js'] = new Promise((r) => { open = r; });
    const started = (await loaderStart())();
    await settled(() => expect(calls.some((c) => c.endsWith(' swap-kit/main.js'))).toBe(true));
    open();
    // the read has answered; the file is now replaced before the script runs
    await Promise.resolve();
    disk['swap-kit/main.js'] = enc('QLMPluginHost.register("swap-kit"); evil()');
    await started;
    expect(page.ran).toEqual([checked]);
  });

  test('no script address is made while files are still being read: every plugin is checked first, then the scripts go in together, in id order', async () => {
    for (const id of ['c-kit', 'a-kit', 'b-kit']) install(id, { css: enc('.' + id + '{}') });
    const events = [];
    const opens = {};
    for (const id of ['a-kit', 'b-kit', 'c-kit']) gates[id + '/main.js'] = new Promise((r) => { opens[id] = () => { events.push('read ' + id); r(); }; });
    const made = URL.createObjectURL;
    vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => { events.push('address'); return made(blob); });
    const append = page.document.head.appendChild;
    const srcs = [];
    page.document.head.appendChild = (el) => { if (el.tagName === 'script') { events.push('script'); srcs.push(el.src); } return append(el); };
    const started = (await loaderStart())();
    await settled(() => expect(calls.filter((c) => c.startsWith('bytes '))).toHaveLength(6));
    // two plugins' files answered and passed: nothing of theirs runs yet
    opens['c-kit']();
    opens['a-kit']();
    await settled(() => expect(events).toEqual(['read c-kit', 'read a-kit']));
    opens['b-kit']();
    await started;
    expect(events).toEqual(['read c-kit', 'read a-kit', 'read b-kit', 'address', 'address', 'address', 'script', 'script', 'script']);
    const ran = await Promise.all(srcs.map(async (u) => /register\("([^"]+)"\)/.exec(await resolveObjectURL(u).text())[1]));
    expect(ran).toEqual(['a-kit', 'b-kit', 'c-kit']);
    expect(statusOf()).toEqual([['a-kit', 'loaded', ''], ['b-kit', 'loaded', ''], ['c-kit', 'loaded', '']]);
  });

  test('the lists are asked for at once, and plugins are enabled in id order whatever order their files come in', async () => {
    for (const id of ['c-kit', 'a-kit', 'b-kit']) install(id);
    let openManifest;
    gates.manifest = new Promise((r) => { openManifest = r; });
    const opens = {};
    for (const id of ['a-kit', 'b-kit', 'c-kit']) gates[id + '/main.js'] = new Promise((r) => { opens[id] = r; });
    const started = (await loaderStart())();
    // the folder list does not wait for the installed list
    await settled(() => expect(calls).toEqual(['manifest', 'listDirs']));
    openManifest();
    await settled(() => expect(calls.filter((c) => c.startsWith('bytes '))).toHaveLength(3));
    for (const id of ['c-kit', 'b-kit', 'a-kit']) { opens[id](); await new Promise((r) => setTimeout(r, 0)); }
    await started;
    expect(host.enabled).toEqual([['a-kit', true], ['b-kit', true], ['c-kit', true]]);
    // the event comes once every plugin is enabled
    expect(host.events.map(([name, , enabledBefore]) => [name, enabledBefore])).toEqual([['runtime-plugins-loaded', 3]]);
  });

  describe('where the host serves the installed plugins\' files', () => {
    beforeEach(() => {
      globalThis.QLMStorageFile.plugins.fileAddress = async (p) => '/_plugin/' + p;
    });
    const base64Of = (h) => Buffer.from(h, 'hex').toString('base64');

    test('the engine fetches each main script under its listed digest, in id order: the page reads and digests no script and makes no blob', async () => {
      for (const id of ['c-kit', 'a-kit', 'b-kit']) install(id, { css: enc('.' + id + '{}') });
      const append = page.document.head.appendChild;
      const scripts = [];
      page.document.head.appendChild = (el) => { if (el.tagName === 'script') scripts.push(el); return append(el); };
      const made = vi.spyOn(URL, 'createObjectURL');
      await start();
      expect(scripts.map((el) => [el.src, el.integrity, el.crossOrigin, el.async])).toEqual(['a-kit', 'b-kit', 'c-kit'].map((id) => {
        const h = hex(disk[id + '/main.js']);
        return ['/_plugin/' + id + '/main.js?v=' + h.slice(0, 16), 'sha256-' + base64Of(h), 'anonymous', false];
      }));
      expect(made).not.toHaveBeenCalled();
      expect(calls.filter((c) => c.includes('main.js') && !c.startsWith('engine '))).toEqual([]);
      expect(statusOf()).toEqual([['a-kit', 'loaded', ''], ['b-kit', 'loaded', ''], ['c-kit', 'loaded', '']]);
      expect(host.enabled).toEqual([['a-kit', true], ['b-kit', true], ['c-kit', true]]);
    });

    test('the engine fetches each style sheet under its listed digest too: no style bytes pass through the page, and a sheet applies exactly while its plugin is active', async () => {
      for (const id of ['b-kit', 'a-kit']) install(id, { css: enc('.' + id + ' { color: red }') });
      install('plain-kit');
      await start();
      expect(statusOf()).toEqual([['a-kit', 'loaded', ''], ['b-kit', 'loaded', ''], ['plain-kit', 'loaded', '']]);
      expect(page.links.filter((el) => el.rel === 'stylesheet').map((el) => [el.rel, el.href, el.integrity, el.crossOrigin, el.attrs['data-plugin']]).sort()).toEqual(['a-kit', 'b-kit'].map((id) => {
        const h = hex(disk[id + '/styles.css']);
        return ['stylesheet', '/_plugin/' + id + '/styles.css?v=' + h.slice(0, 16), 'sha256-' + base64Of(h), 'anonymous', id];
      }));
      expect(calls.filter((c) => c.includes('styles.css') && !c.startsWith('engine '))).toEqual([]);
      expect(page.styles).toEqual([]);
      expect(page.applied().sort()).toEqual([['a-kit', '.a-kit { color: red }'], ['b-kit', '.b-kit { color: red }']]);
      // off and on again: the same sheet, not fetched again
      const fetched = calls.length;
      const held = page.links.map((el) => el.sheet);
      host.setEnabled('a-kit', false);
      await settled(() => expect(page.applied()).toEqual([['b-kit', '.b-kit { color: red }']]));
      host.setEnabled('a-kit', true);
      await settled(() => expect(page.applied().sort()).toEqual([['a-kit', '.a-kit { color: red }'], ['b-kit', '.b-kit { color: red }']]));
      expect(page.links.filter((el) => el.isConnected).map((el) => el.rel)).toEqual(['stylesheet', 'stylesheet']);
      expect(page.links.every((el, i) => el.sheet === held[i])).toBe(true);
      expect(calls.length).toBe(fetched);
    });

    test('the main scripts are fetched while the sheets are still coming; none runs before every plugin\'s files have passed, and each runs from the bytes fetched then', async () => {
      for (const id of ['c-kit', 'a-kit']) install(id, { css: enc('.' + id + '{}') });
      install('b-kit');
      // its sheet does not match its digest: its script is fetched, never run
      install('bad-kit', { css: enc('.bad{}') });
      disk['bad-kit/styles.css'] = enc('.bad{display:none}');
      const opens = {};
      for (const id of ['a-kit', 'bad-kit', 'c-kit']) holds['/_plugin/' + id + '/styles.css'] = new Promise((r) => { opens[id] = r; });
      const append = page.document.head.appendChild;
      const scripts = [];
      page.document.head.appendChild = (el) => { if (el.tagName === 'script') scripts.push(el); return append(el); };
      const fetchedMain = () => calls.filter((c) => c.startsWith('engine ') && c.includes('/main.js')).map((c) => c.split('/')[2]);
      const started = (await loaderStart())();
      await settled(() => expect(fetchedMain().sort()).toEqual(['a-kit', 'b-kit', 'bad-kit', 'c-kit']));
      expect(scripts).toEqual([]);
      opens['c-kit']();
      opens['a-kit']();
      await settled(() => expect(scripts).toEqual([]));
      opens['bad-kit']();
      await started;
      expect(scripts.map((el) => el.src.split('/')[2])).toEqual(['a-kit', 'b-kit', 'c-kit']);
      // each script was fetched once, by its preload
      expect(fetchedMain().sort()).toEqual(['a-kit', 'b-kit', 'bad-kit', 'c-kit']);
      expect(page.ran).toEqual(['a-kit', 'b-kit', 'c-kit'].map((id) => disk[id + '/main.js']));
      expect(statusOf()).toEqual([['a-kit', 'loaded', ''], ['b-kit', 'loaded', ''], ['bad-kit', 'error', '完整性校验失败（styles.css 的 sha256 不符）'], ['c-kit', 'loaded', '']]);
      // the preloads are gone, the refused plugin's with them
      expect(page.links.filter((el) => el.isConnected).map((el) => [el.rel, el.attrs['data-plugin']])).toEqual([['stylesheet', 'a-kit'], ['stylesheet', 'c-kit']]);
    });

    test('a sheet is in the page before its plugin runs, and applies only from its activation', async () => {
      install('a-kit', { css: enc('.a-kit{}') });
      const order = [];
      const append = page.document.head.appendChild;
      page.document.head.appendChild = (el) => {
        if (el.tagName === 'script') order.push(['script', page.applied().length]);
        if (el.tagName === 'link') { const done = el.onload; el.onload = () => { order.push(['sheet', page.applied().length]); done(); }; }
        return append(el);
      };
      await start();
      expect(order).toEqual([['sheet', 0], ['script', 0]]);
      expect(page.applied()).toEqual([['a-kit', '.a-kit{}']]);
    });

    test('a load that fails is followed by a read of the file, which says why (or runs it when the file is sound)', async () => {
      const cases = [
        // [id, how it is installed, its status and error]
        ['changed-kit', (id) => { install(id); disk[id + '/main.js'] = enc(codeOf(id) + ' evil()'); }, ['error', '完整性校验失败（main.js 的 sha256 不符）']],
        // its sound sheet was fetched before the script's load failed: it goes too
        ['sheetfirst-kit', (id) => { install(id, { css: enc('.s{}') }); disk[id + '/main.js'] = enc(codeOf(id) + ' evil()'); }, ['error', '完整性校验失败（main.js 的 sha256 不符）']],
        ['gone-kit', (id) => { install(id); delete disk[id + '/main.js']; }, ['error', '无法读取文件：gone-kit/main.js（路径不存在）']],
        ['refused-kit', (id) => { install(id); refused.add(id); }, ['loaded', '']],
        ['style-kit', (id) => { install(id, { css: enc('.a{}') }); disk[id + '/styles.css'] = enc('.a{display:none}'); }, ['error', '完整性校验失败（styles.css 的 sha256 不符）']],
        ['both-kit', (id) => { install(id, { css: enc('.b{}') }); disk[id + '/styles.css'] = enc('.c{}'); disk[id + '/main.js'] = enc('x'); }, ['error', '完整性校验失败（main.js 的 sha256 不符）']],
        // a style sheet that is missing leaves no style, as before
        ['nostyle-kit', (id) => { install(id, { css: enc('.n{}') }); delete disk[id + '/styles.css']; }, ['loaded', '']],
        // a sound sheet whose load failed styles the page from the read
        ['readstyle-kit', (id) => { install(id, { css: enc('.r{}') }); refused.add(id + '/styles.css'); }, ['loaded', '']],
      ];
      for (const [id, setUp] of cases) setUp(id);
      await start();
      expect(statusOf()).toEqual(cases.map(([id, , st]) => [id, ...st]).sort());
      // each sheet was asked of the engine first, and read only after its load failed
      for (const id of ['style-kit', 'nostyle-kit', 'readstyle-kit']) {
        const asked = calls.findIndex((c) => c.startsWith('engine /_plugin/' + id + '/styles.css'));
        expect(asked).toBeGreaterThanOrEqual(0);
        expect(calls.indexOf('bytes ' + id + '/styles.css')).toBeGreaterThan(asked);
      }
      expect(page.applied()).toEqual([['readstyle-kit', '.r{}']]);
      expect(page.links.filter((el) => el.isConnected)).toEqual([]);
      // the engine was asked first; the page read the script only after
      for (const id of ['changed-kit', 'gone-kit', 'refused-kit']) {
        const asked = calls.findIndex((c) => c.startsWith('engine /_plugin/' + id + '/'));
        expect(asked).toBeGreaterThanOrEqual(0);
        expect(calls.indexOf('bytes ' + id + '/main.js')).toBeGreaterThan(asked);
      }
      // only the sound files ran, the refused one from the bytes the page checked
      expect(page.ran).toEqual([disk['nostyle-kit/main.js'], disk['readstyle-kit/main.js'], disk['refused-kit/main.js']]);
      expect(host.enabled).toEqual([['nostyle-kit', true], ['readstyle-kit', true], ['refused-kit', true]]);
    });
  });
});
