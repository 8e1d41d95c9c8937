import { describe, test, expect, beforeEach, afterEach } from 'vitest';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import '../storage/storage-contract.js';
import '../nodes/node-types.js';
import '../shell/icons.js';
import '../generation/services.js';
import '../settings/config-model.js';
import '../storage/service-api.js';
import { QLMPluginHostFactory } from './plugin-host.js';
import './plugin-data.js';
import '../gallery/gallery-query.js';
import './plugin-facades.js';
import { QLMPluginProviders as P } from './plugin-providers.js';
import { menuModel } from '../mainscreen/board-surface.jsx';

const KEY = 'sk-live-7f3a9c';
let kv;
let host;
let keys;

const every = ['panels', 'commands', 'nodeTypes', 'generationHooks', 'providers', 'canvas', 'canvasWrite', 'nodeActions',
  'gallery', 'grouplib', 'promptlib', 'files', 'images'];
const manifest = (id, capabilities = every, extra = {}) => ({ id, name: id, version: '1.0.0', apiVersion: 1, capabilities, ...extra });

function start(stateSeed) {
  if (stateSeed) kv.setItem('qlm_plugins', JSON.stringify(stateSeed));
  host = QLMPluginHostFactory();
  return P.create({ lsGet: keys.lsGet, lsSet: keys.lsSet });
}

beforeEach(() => {
  kv = memoryStorage();
  Object.defineProperty(globalThis, 'localStorage', { configurable: true, value: kv });
  keys = globalThis.QLMStorageKeyAccess.create({ localStorage: kv, fileStore: null, runtime: null });
  globalThis.QLMPluginGallery.setImpl(null);
  globalThis.QLMPluginGroupLib.setImpl(null);
  globalThis.QLMPluginPromptLib.setImpl(null);
  delete globalThis.QLMMainScreen;
});
afterEach(() => {
  if (host) host.disposeAll();
  host = null;
});

describe('registrations', () => {
  test('commands get plugin-scoped ids, catalogue icons win, a command without run is refused', () => {
    const provider = start();
    let ctx;
    host.register(manifest('my-kit', ['commands']), (c) => { ctx = c; });
    host.register(manifest('memo-pad', ['commands']), (c) => { c.commands.register({ id: 'x', icon: 'star', run() {} }); });
    host.init(provider);
    expect(ctx.commands.register({ title: 'A', run() {} })).toBe(true);
    expect(ctx.commands.register({ run() {} })).toBe(true);
    expect(ctx.commands.register({ id: 'named', run() {} })).toBe(true);
    expect(ctx.commands.register({ id: 'no-run' })).toBe(false);
    const mine = P.commands().filter((c) => c.pluginId === 'my-kit');
    expect(mine.map((c) => [c.id, c.title])).toEqual([['my-kit:0', 'A'], ['my-kit:1', ''], ['my-kit:named', 'named']]);
    expect(P.commands().find((c) => c.pluginId === 'memo-pad').icon).toBe('tag');
  });

  test('the canvas menu lists plugin commands; a throwing one shows its notice', async () => {
    const provider = start();
    host.register(manifest('my-kit', ['commands']), (c) => {
      c.commands.register({ title: '炸', run() { throw new Error('boom'); } });
      c.commands.register({ id: 'markup-pen', title: 'hidden', run() {} });
    });
    host.init(provider);
    const notices = [];
    const app = { refs: { nodes: [], sel: [] }, setNotice: (n) => notices.push(n) };
    const section = menuModel(app, { wx: 0, wy: 0 }).find((s) => s.title === '插件命令');
    expect(section.items.map((i) => i.label)).toEqual(['炸']);
    section.items[0].run();
    expect(notices).toEqual([{ type: 'err', text: '插件命令失败：boom' }]);
  });

  test('node types: registry id from slugs, ports, height, saved for the next start; restored types draw before the script runs', () => {
    const provider = start();
    let ctx;
    host.register(manifest('my-kit', ['nodeTypes']), (c) => { ctx = c; });
    host.init(provider);
    expect(ctx.nodes.register({ id: 'My Type', title: 'Mine', ports: { in: false, out: 1 }, height: 150, icon: 'nope', defaults: { t: 1 } })).toBe(true);
    expect(ctx.nodes.register({ id: 'no-title' })).toBe(false);
    const T = globalThis.QLMNodeTypes;
    expect(T.hasType('plugin:my-kit:my-type')).toBe(true);
    const entry = T.NODE_TYPES.get('plugin:my-kit:my-type');
    expect(entry).toMatchObject({ title: 'Mine', height: 150, color: '#969696', icon: 'puzzle', ports: { in: false, out: true } });
    expect(P.variants().find((v) => v.id === 'My Type')).toMatchObject({ pluginId: 'my-kit', toolbar: 'show', icon: 'puzzle' });
    const stored = JSON.parse(kv.getItem('qlm_plugins'));
    expect(stored['my-kit'].data.__nodeTypes['My Type']).toEqual({ id: 'My Type', title: 'Mine', defaults: { t: 1 }, ports: { in: false, out: true }, height: 150 });

    // next start: the saved type is in the registry before any plugin registers
    host.disposeAll();
    stored['my-kit'].data.__nodeTypes.Other = { id: 'Other', height: 'x' };
    start(stored);
    const other = T.NODE_TYPES.get('plugin:my-kit:other');
    expect(other).toMatchObject({ title: 'Other', height: 200, color: '#969696', ports: { in: true, out: true } });
    expect(P.variantMeta().get('Other')).toMatchObject({ restored: true, pluginId: 'my-kit' });
  });

  test('panels replace a same-id panel; services and node actions refuse taken ids across plugins', () => {
    const provider = start();
    const ctxs = {};
    host.register(manifest('aaa-kit', ['panels', 'providers', 'nodeActions']), (c) => { ctxs.a = c; });
    host.register(manifest('bbb-kit', ['providers', 'nodeActions']), (c) => { ctxs.b = c; });
    host.init(provider);
    const mount = () => {};
    expect(ctxs.a.ui.registerPanel({ id: 'p', title: 'one', mount })).toBe(true);
    expect(ctxs.a.ui.registerPanel({ id: 'p', title: 'two', mount, side: 'left' })).toBe(true);
    expect(ctxs.a.ui.registerPanel({ id: 'q', title: 'no mount' })).toBe(false);
    expect(P.panels().filter((p) => p.pluginId === 'aaa-kit').map((p) => [p.title, p.side])).toEqual([['two', 'left']]);
    expect(ctxs.a.providers.register({ id: 'svc', baseUrl: ' https://x.example/v1/ ', key: 'k1', models: ['m'] })).toBe(true);
    expect(ctxs.b.providers.register({ id: 'svc', baseUrl: 'https://y.example' })).toBe(false);
    expect(ctxs.b.providers.register({ id: 'svc2' })).toBe(false);
    expect(P.services().find((s) => s.id === 'svc')).toMatchObject({ name: 'svc', keys: [{ id: 'plugin-key', value: 'k1' }], models: ['m'], pluginId: 'aaa-kit' });
    expect(ctxs.a.nodeActions.register({ id: 'act', title: 'T', run() {} })).toBe(true);
    expect(ctxs.b.nodeActions.register({ id: 'act', title: 'T', run() {} })).toBe(false);
  });

  test('disabling drops commands, panels, hooks, services, actions and menu variants at once; registry types stay', () => {
    const provider = start();
    host.register(manifest('my-kit'), (c) => {
      c.commands.register({ run() {} });
      c.ui.registerPanel({ id: 'p', title: 'P', mount() {} });
      c.generation.use({ beforeRequest: () => ({}) });
      c.providers.register({ id: 'svc-x', baseUrl: 'https://x.example' });
      c.nodeActions.register({ id: 'act-x', title: 'A', run() {} });
      c.nodes.register({ id: 'kind', title: 'K' });
    });
    host.init(provider);
    const mine = () => [P.commands(), P.panels(), P.generationHooks(), P.services(), P.nodeActions(), P.variants()]
      .map((l) => l.filter((e) => e.pluginId === 'my-kit').length);
    expect(mine()).toEqual([1, 1, 1, 1, 1, 1]);
    expect(globalThis.QLMPluginHost.generationHooks).toBe(P.generationHooks);
    host.setEnabled('my-kit', false);
    expect(mine()).toEqual([0, 0, 0, 0, 0, 0]);
    expect(globalThis.QLMNodeTypes.hasType('plugin:my-kit:kind')).toBe(true);
    host.setEnabled('my-kit', true);
    expect(mine()).toEqual([1, 1, 1, 1, 1, 1]);
  });

  test('library listeners a plugin adds go away with the plugin: after three rounds one call per change, none while off', () => {
    const provider = start();
    const calls = [];
    host.register(manifest('shelf-kit', ['gallery']), (c) => { c.gallery.onChanged((k) => calls.push(k)); });
    host.init(provider);
    for (let i = 0; i < 3; i++) {
      host.setEnabled('shelf-kit', false);
      globalThis.QLMPluginGallery.emit('while-off');
      host.setEnabled('shelf-kit', true);
    }
    globalThis.QLMGallerySync.get().notifyChanged('output');
    expect(calls).toEqual(['output']);
  });
});

describe('library implementations over the main screen', () => {
  test('gallery list queries the stored index; groups listed, saved, removed and placed through the screen; prompts listed with their groups, saved and inserted', async () => {
    kv.setItem('qlm_web_outputs', JSON.stringify([{ name: 'old.png', mtime: 1 }, { name: 'new.png', mtime: 2, origIdb: 'o' }]));
    const writes = [];
    const placed = [];
    const inserted = [];
    let promptAnswer = { ok: true };
    const app = {
      refs: { savedGroups: [{ id: 'g1', name: 'A' }], nodeGroupGroups: [{ id: 'f', name: 'F' }], canvasSizeSeen: { w: 1000, h: 600 }, viewport: { x: 100, y: -100, scale: 2 } },
      api: async (name, payload) => {
        if (payload !== undefined) { writes.push([name, payload]); return name === 'prompts' ? promptAnswer : { ok: true }; }
        return name === 'prompts' ? { prompts: [{ id: 'p', text: 't', group: ' 风景' }, { id: 'q', text: 'u', group: '风景' }] } : {};
      },
      setSavedGroups: (l) => { app.shown = l; },
      setNodeGroupGroups: (l) => { app.folders = l; },
      setPrompts: (l) => { app.prompts = l; },
      setPromptGroups: (l) => { app.promptGroups = l; },
      instantiateGroup: async (saved, x, y) => { placed.push([saved.id, x, y]); return 'g'; },
      insertPromptNode: (...a) => { inserted.push(a); return 'n1'; },
    };
    globalThis.QLMMainScreen = { current: () => app };
    const provider = start();
    const heard = [];
    host.register(manifest('shelf-kit', ['gallery', 'grouplib', 'promptlib']), (c) => { c.grouplib.onChanged((k) => heard.push(k)); });
    host.init(provider);
    const gal = await globalThis.QLMPluginGallery.api().list({ limit: 1 });
    expect(gal).toEqual({ items: [{ name: 'new.png', label: '', w: 0, h: 0, mtime: 2, orig: 'ok' }], total: 2 });

    const GL = globalThis.QLMPluginGroupLib.api();
    expect(await GL.list()).toEqual({ groups: [{ id: 'g1', name: 'A' }], groupGroups: [{ id: 'f', name: 'F' }] });
    expect(await GL.save({ groups: [{ id: 'g1', name: 'A' }, { id: 'g2', name: 'B' }], groupGroups: [] })).toEqual({ ok: true });
    expect(await GL.remove('g1')).toEqual({ ok: true });
    expect(writes.map(([n, p]) => [n, p.groups.map((x) => x.id), p.groupGroups.length])).toEqual([['groups', ['g1', 'g2'], 0], ['groups', ['g2'], 0]]);
    expect([app.shown.map((x) => x.id), app.folders]).toEqual([['g2'], []]);
    expect(heard).toEqual(['save', 'remove']);
    // an unknown id is refused; a known one lands at the world point under the canvas centre
    expect(await GL.instantiate('nope')).toEqual({ ok: false, error: '节点组不存在' });
    expect(await GL.instantiate('g2')).toEqual({ ok: true });
    expect(placed).toEqual([['g2', 200, 200]]);

    const PL = globalThis.QLMPluginPromptLib.api();
    expect(await PL.list()).toEqual({
      prompts: [{ id: 'p', text: 't', group: ' 风景' }, { id: 'q', text: 'u', group: '风景' }],
      groups: [{ id: '风景', name: '风景' }],
    });
    writes.length = 0;
    expect(await PL.save({ prompts: [{ id: 'q' }], groups: [{ id: 'a', name: 'A' }] })).toEqual({ ok: true });
    expect([app.prompts, app.promptGroups, writes]).toEqual([[{ id: 'q' }], [{ id: 'a', name: 'A' }], [['prompts', { prompts: [{ id: 'q' }] }]]]);
    expect(JSON.parse(kv.getItem('qlm_lib_groups_cache'))).toEqual([{ id: 'a', name: 'A' }]);
    expect((await PL.list()).groups).toEqual([{ id: 'a', name: 'A' }]);
    promptAnswer = { ok: false };
    expect(await PL.save({ prompts: [], groups: [] })).toEqual({ ok: false, error: '提示词库保存失败，请重试' });
    expect(await PL.insert('a cat', '猫')).toEqual({ ok: true });
    expect(inserted).toEqual([['a cat', '猫']]);
    expect(await PL.removeCover('x')).toEqual({ ok: true });
  });
});

describe('canvas, files and images off the board', () => {
  test('without a mounted board the canvas answers its empty values', async () => {
    const provider = start();
    let ctx;
    host.register(manifest('my-kit', ['canvas', 'canvasWrite', 'files', 'images']), (c) => { ctx = c; });
    host.init(provider);
    expect(ctx.canvas.getNodes()).toEqual([]);
    expect(ctx.canvas.getSelectedNode()).toBe(null);
    expect(ctx.canvas.createNode('prompt')).toBe(null);
    expect(ctx.canvas.setNodeImage('n', 'data:')).toBe(false);
    expect(await ctx.canvas.saveNodeImage('n', 'data:')).toEqual({ ok: false, error: '画布能力未就绪' });
    expect(ctx.canvas.listNodeTypes()).toContain('prompt');
    await expect(ctx.files.put('a.png', 'data:')).rejects.toThrow('文件能力未就绪（资料目录尚未初始化）');
    expect(ctx.images.canReference()).toBe(false);
  });
});

describe('keys stay out of plugin hands', () => {
  function reachable(root) {
    // Every value reachable from the context, calling the read members
    // a plugin would call.
    const seen = new Set();
    const out = [];
    const walk = (v, depth) => {
      if (v == null || depth > 8) return;
      if (typeof v === 'string') { out.push(v); return; }
      if (typeof v !== 'object' && typeof v !== 'function') { out.push(String(v)); return; }
      if (seen.has(v)) return;
      seen.add(v);
      if (typeof v === 'function') { out.push(String(v)); return; }
      for (const k of Object.keys(v)) walk(v[k], depth + 1);
    };
    walk(root, 0);
    return out;
  }

  test('a plugin with every capability is handed no configured key through its context; the service API shows it masked', async () => {
    const M = globalThis.QLMConfigModel;
    const saved = M.saveConfig({ providers: [{ id: 'svc', name: 'S', baseUrl: 'https://api.example', keys: [{ id: 'daily', value: KEY }] }] });
    expect(saved.ok !== false).toBe(true);
    expect(kv.getItem('qlm_web_cfg')).toContain(KEY);
    kv.setItem('qlm_web_prompts', JSON.stringify([{ id: 'p1', text: 'use ' + KEY + ' here' }]));
    const nodes = [{ id: 'n1', type: 'gen', x: 0, y: 0, data: { providerId: 'svc', note: 'Bearer ' + KEY } }];
    globalThis.QLMMainScreen = {
      canvasBridge: () => ({ getNodes: () => nodes, getSelectedNode: () => ({ id: 'n1', name: KEY }) }),
      current: () => ({ api: globalThis.QLMServiceApi.api, refs: {} }),
    };
    const provider = start();
    let ctx;
    host.register(manifest('every-kit', every, { settings: { a: { default: 1 } } }), (c) => { ctx = c; });
    host.init(provider);
    expect(ctx).toBeTruthy();
    const texts = reachable(ctx).join('\n');
    expect(texts).not.toContain(KEY);
    expect(JSON.stringify(ctx.settings.all())).not.toContain(KEY);
    expect(JSON.stringify(ctx.canvas.getNodes())).not.toContain(KEY);
    expect(ctx.canvas.getNodes()[0].data.providerId).toBe('svc');
    expect(JSON.stringify(ctx.canvas.getSelectedNode())).not.toContain(KEY);
    const { prompts } = await ctx.promptlib.list();
    expect(prompts.length).toBe(1);
    expect(JSON.stringify(prompts)).not.toContain(KEY);
    const cfg = await globalThis.QLMServiceApi.api('config');
    expect(JSON.stringify(cfg)).not.toContain(KEY);
    expect(cfg.providers[0].keys[0]).toMatchObject({ filled: true });
    expect(cfg.providers[0].keys[0].masked).toContain('•');
    // the plugin's own log lines are scrubbed too
    const logged = [];
    globalThis.QLMOperationLog = { wLog: (k, m, d) => logged.push([k, m, d]) };
    try {
      ctx.log('key is', KEY);
      expect(logged.length).toBe(1);
      expect(JSON.stringify(logged)).not.toContain(KEY);
    } finally { delete globalThis.QLMOperationLog; }
  });
});

describe('gallery and prompt-library members wired to the screen', () => {
  const saved = {};
  const stash = (...names) => { for (const n of names) saved[n] = globalThis[n]; };
  const names = ['QLMGallery', 'QLMImageDownload', 'QLMDesktopHelpers', 'QLMClipboardCopy', 'QLMGallerySync'];
  beforeEach(() => { stash(...names); for (const n of names) delete globalThis[n]; });
  afterEach(() => { for (const n of names) { if (saved[n] === undefined) delete globalThis[n]; else globalThis[n] = saved[n]; } });

  const Gal = () => globalThis.QLMPluginGallery.api();
  const PL = () => globalThis.QLMPluginPromptLib.api();
  const entries = [{ name: 'a.png', url: 'https://x/a.png', origIdb: 'out_orig_a.png', idb: 'out_a.png', mtime: 1 }, { name: 'b.png', url: 'https://x/b.png', mtime: 2 }, { name: 'c.png', url: 'https://x/c.png', mtime: 3 }];

  test.each([
    ['gallery preview', () => Gal().preview('a.png'), '图库能力未就绪'],
    ['gallery download', () => Gal().download(['a.png']), '图库能力未就绪'],
    ['gallery insert', () => Gal().insert(['a.png']), '图库能力未就绪'],
    ['gallery backfill', () => Gal().backfill(['a.png']), '图库能力未就绪'],
    ['gallery openFolder', () => Gal().openFolder(), '图库能力未就绪'],
    ['prompt insertImage', () => PL().insertImage('data:image/png;base64,AA', 'c'), '提示词能力未就绪'],
  ])('off the board %s rejects with the not-ready text', async (_n, callIt, message) => {
    start();
    await expect(callIt()).rejects.toThrow(message);
  });

  test('preview opens the board preview over the whole gallery at the entry', async () => {
    kv.setItem('qlm_web_outputs', JSON.stringify(entries));
    const opened = [];
    globalThis.QLMMainScreen = { current: () => ({ refs: { setPreview: (...a) => opened.push(a) } }) };
    start();
    expect(await Gal().preview('b.png')).toEqual({ ok: true });
    expect(opened).toEqual([[null, [
      { __gallery: true, name: 'a.png', origIdb: 'out_orig_a.png', idb: 'out_a.png', url: 'https://x/a.png', thumb: undefined },
      { __gallery: true, name: 'b.png', origIdb: undefined, idb: undefined, url: 'https://x/b.png', thumb: undefined },
      { __gallery: true, name: 'c.png', origIdb: undefined, idb: undefined, url: 'https://x/c.png', thumb: undefined },
    ], 1]]);
    expect(await Gal().preview('zz.png')).toEqual({ ok: false, error: '图库中没有这张图片：zz.png' });
    expect(opened).toHaveLength(1);
  });

  test('download saves each entry under its name from its full-size source; a source found late is retried, a refused save is not', async () => {
    kv.setItem('qlm_web_outputs', JSON.stringify(entries));
    const asked = [];
    let bTries = 0;
    globalThis.QLMGallery = { instance: () => ({
      wResolveOutputSrc: async (e) => {
        asked.push(e.name);
        if (e.name === 'a.png') return 'data:image/png;base64,ORIG';
        if (e.name === 'b.png') { bTries += 1; return bTries < 2 ? '' : e.url; }
        return e.url;
      },
    }) };
    const saves = [];
    globalThis.QLMImageDownload = { downloadUrl: async (url, name) => { saves.push([url, name]); return name !== 'c.png'; } };
    start();
    const r = await Gal().download(['a.png', 'b.png', 'c.png', 'zz.png', 'a.png']);
    expect(r).toEqual({ ok: false, count: 2, failed: ['c.png', 'zz.png'] });
    expect(saves).toEqual([['data:image/png;base64,ORIG', 'a.png'], ['https://x/b.png', 'b.png'], ['https://x/c.png', 'c.png']]);
    expect(asked).toEqual(['a.png', 'b.png', 'b.png', 'c.png']);
    expect(await Gal().download('a.png')).toEqual({ ok: true, count: 1, failed: [] });
  });

  test('insert hands the named entries and the size to the screen; backfill stores each entry again, forced', async () => {
    kv.setItem('qlm_web_outputs', JSON.stringify(entries));
    const inserted = [];
    globalThis.QLMMainScreen = { current: () => ({ insertGalleryEntries: async (list, size) => { inserted.push([list.map((e) => e.name), size]); return list.length; } }) };
    const stored = [];
    globalThis.QLMGallery = { instance: () => ({ storeOutputThumb: async (e, force) => { stored.push([e.name, force]); return e.name === 'b.png' ? null : 'out_orig_' + e.name; } }) };
    start();
    expect(await Gal().insert(['c.png', 'a.png', 'nope.png'], { insertK: 'orig' })).toEqual({ ok: true, inserted: 2 });
    expect(await Gal().insert(['b.png'])).toEqual({ ok: true, inserted: 1 });
    expect(inserted).toEqual([[['c.png', 'a.png'], 'orig'], [['b.png'], '1k']]);
    expect(await Gal().backfill(['a.png', 'b.png', 'zz.png'])).toEqual({ ok: 1, count: 1, failed: ['b.png', 'zz.png'] });
    expect(stored).toEqual([['a.png', true], ['b.png', true]]);
  });

  test('remove answers what was removed; thumb takes a listed item or its name', async () => {
    kv.setItem('qlm_web_outputs', JSON.stringify(entries));
    const deleted = [];
    globalThis.QLMMainScreen = { current: () => ({ deleteOutputs: async (list) => { deleted.push(list); return list[0] === 'gone.png' ? 0 : list.length; } }) };
    globalThis.QLMGallerySync = { get: () => ({ thumbFor: async (e) => 'thumb:' + e.name }) };
    start();
    expect(await Gal().remove(['a.png', 'b.png'])).toEqual({ ok: true, removed: 2 });
    expect(await Gal().remove('gone.png')).toEqual({ ok: false, removed: 0 });
    expect(deleted).toEqual([['a.png', 'b.png'], ['gone.png']]);
    const [item] = (await Gal().list({ limit: 1 })).items;
    expect(await Gal().thumb(item)).toBe('thumb:c.png');
    expect(await Gal().thumb('a.png')).toBe('thumb:a.png');
    expect(await Gal().thumb('nope.png')).toBe('');
  });

  test('openFolder and paste answer what the desktop helpers answer', async () => {
    globalThis.QLMDesktopHelpers = {
      openGalleryDir: async () => ({ ok: false, error: '仅桌面端可打开本地目录' }),
      clipboardReadText: async () => ({ ok: true, text: '一只猫' }),
    };
    start();
    expect(await Gal().openFolder()).toEqual({ ok: false, error: '仅桌面端可打开本地目录' });
    expect(await PL().paste()).toEqual({ ok: true, text: '一只猫' });
    delete globalThis.QLMDesktopHelpers;
    expect(await PL().paste()).toEqual({ ok: false, error: '剪贴板不可用' });
  });

  test.each([
    ['copied', async () => true, { ok: true }],
    ['refused', async () => false, { ok: false, error: '浏览器拒绝了剪贴板写入（需窗口有焦点）' }],
    ['thrown', async () => { throw new Error('NotAllowedError'); }, { ok: false, error: '浏览器拒绝了剪贴板写入（需窗口有焦点）' }],
    ['no clipboard module', null, { ok: false, error: '剪贴板不可用' }],
  ])('copy: %s', async (_n, copyText, answer) => {
    const got = [];
    if (copyText) globalThis.QLMClipboardCopy = { copyText: (t) => { got.push(t); return copyText(t); } };
    start();
    expect(await PL().copy('a prompt')).toEqual(answer);
    if (copyText) expect(got).toEqual(['a prompt']);
  });

  test('insertImage puts the cover on the board with notice and toast; no cover says so and shows nothing', async () => {
    const made = [];
    const said = [];
    const app = {
      insertRefNode: (value, label, width) => { made.push([value, label, width]); return 'n9'; },
      setNotice: (n) => said.push(['notice', n]),
      showToast: (t, k) => said.push(['toast', t, k]),
    };
    globalThis.QLMMainScreen = { current: () => app };
    globalThis.QLMGallerySync = saved.QLMGallerySync;
    start();
    const ref = { kind: 'ref', key: 'cover-1' };
    expect(await PL().insertImage(ref, '晚霞')).toEqual({ ok: true });
    expect(made).toEqual([[ref, '晚霞', 280]]);
    expect(said).toEqual([['notice', { type: 'ok', text: '已插入封面图片' }], ['toast', '已插入封面图片', 'ok']]);
    expect(await PL().insertImage('', 'x')).toEqual({ ok: false, error: '这条提示词没有封面' });
    expect(said).toHaveLength(2);
  });
});
