import { describe, test, expect, afterEach } from 'vitest';
import '../gallery/gallery-query.js';
import {
  QLMPluginGallery as Gallery, QLMPluginGroupLib as GroupLib, QLMPluginPromptLib as PromptLib,
  QLMPluginApiImages as Images, QLMPromptCover as Cover, QLMPromptlibBackup as Backup,
} from './plugin-facades.js';

afterEach(() => {
  Gallery.setImpl(null);
  GroupLib.setImpl(null);
  PromptLib.setImpl(null);
  delete globalThis.__ORVELLE__;
  delete globalThis.QLMStorageFile;
});

describe('library facades', () => {
  test('calls before an implementation reject with the not-ready text; the same API object works once one is set', async () => {
    const api = Gallery.api();
    await expect(api.list()).rejects.toThrow('图库能力未就绪');
    await expect(GroupLib.api().save({})).rejects.toThrow('节点组能力未就绪');
    await expect(PromptLib.api().insert('x')).rejects.toThrow('提示词能力未就绪');
    Gallery.setImpl({ list: (o) => ({ items: [o.limit], total: 1 }), remove: () => { throw new Error('locked'); } });
    expect(Gallery.api()).toBe(api);
    expect(Object.isFrozen(api)).toBe(true);
    await expect(api.list({ limit: 3 })).resolves.toEqual({ items: [3], total: 1 });
    await expect(api.remove('a')).rejects.toThrow('locked');
    await expect(api.download('a')).rejects.toThrow('图库能力未就绪');
    Gallery.setImpl('not an object');
    await expect(api.list()).rejects.toThrow('图库能力未就绪');
  });

  test('listeners: emit calls each with the kind or "changed", survives throws, unsubscribe once', () => {
    const seen = [];
    const off = GroupLib.api().onChanged((k) => seen.push(k));
    GroupLib.api().onChanged(() => { throw new Error('bad listener'); });
    const noop = GroupLib.api().onChanged('nope');
    expect(noop()).toBe(undefined);
    GroupLib.emit('save');
    GroupLib.emit();
    off();
    off();
    GroupLib.emit('remove');
    expect(seen).toEqual(['save', 'changed']);
  });

  test('gallery query: limit 200 by default, at most 500, items mapped', () => {
    const entries = Array.from({ length: 1200 }, (_, i) => ({ name: 'gen_' + i + '.png', mtime: i, w: 10, h: 20, origIdb: i % 2 ? 'o' : undefined }));
    for (const [limit, n] of [[undefined, 200], [0, 200], [1000, 500], [3, 3], [-4, 1]]) {
      const r = Gallery.query(entries, { limit });
      expect(r.items.length).toBe(n);
      expect(r.total).toBe(1200);
    }
    const top = Gallery.query(entries, { limit: 2 }).items;
    expect(top).toEqual([
      { name: 'gen_1199.png', label: '', w: 10, h: 20, mtime: 1199, orig: 'ok' },
      { name: 'gen_1198.png', label: '', w: 10, h: 20, mtime: 1198, orig: 'missing' },
    ]);
    expect(Gallery.query([{ name: 'a', label: 'cat', orig: 'gone' }, { name: 'b' }], { query: 'CAT' })).toEqual({
      items: [{ name: 'a', label: 'cat', w: 0, h: 0, mtime: 0, orig: 'gone' }], total: 1,
    });
  });

  test('gallery query picks exactly what a full newest-first sort shows, ties in stored order', () => {
    const Q = globalThis.QLMGalleryQuery;
    let seed = 11;
    const rnd = (n) => { seed = (Math.imul(seed, 1103515245) + 12345) >>> 0; return seed % n; };
    const entries = Array.from({ length: 3000 }, (_, i) => ({ name: 'g' + i, label: i % 3 ? 'cat' : 'dog', mtime: rnd(40) === 0 ? 'bad' : rnd(60) * 1000 }));
    for (const opts of [{ limit: 500 }, { limit: 7 }, { limit: 200, query: 'cat' }, { limit: 500, range: '7d', now: 50000 }]) {
      const want = Q.queryOutputs(entries, { ...opts, width: 320, tile: 130 });
      const got = Gallery.query(entries, opts);
      expect(got.total).toBe(want.total);
      expect(got.items.map((x) => x.name)).toEqual(want.visible.map((x) => x.name));
    }
  });

  test('groupsOf: given groups win; else distinct trimmed names in first-seen order', () => {
    expect(PromptLib.groupsOf([{ group: ' A' }, { group: 'A' }, { group: '' }, { group: 'B ' }, {}], [])).toEqual([{ id: 'A', name: 'A' }, { id: 'B', name: 'B' }]);
    const given = [{ id: 'g', name: 'G' }];
    expect(PromptLib.groupsOf([{ group: 'A' }], given)).toBe(given);
  });

  test('prompt library extras: files under the phrasebook plugin, folder opening and backups need their modules', async () => {
    const api = PromptLib.api();
    await expect(api.filePut('a.png', 'data:')).rejects.toThrow('文件能力未就绪');
    await expect(api.fileDir()).rejects.toThrow('文件能力未就绪');
    await expect(api.openPath('plugin-data')).rejects.toThrow('桌面能力不可用');
    const calls = [];
    globalThis.QLMStorageFile = { enabled: () => true, pluginFiles: { put: (...a) => { calls.push(a); return { ok: true }; }, dir: (id) => '/d/' + id } };
    await expect(api.filePut('a.png', 'data:x')).resolves.toEqual({ ok: true });
    await expect(api.fileDir()).resolves.toBe('/d/phrasebook');
    expect(calls).toEqual([['phrasebook', 'a.png', 'data:x']]);
    const invoked = [];
    globalThis.__ORVELLE__ = { core: { invoke: async (c, a) => { invoked.push([c, a]); return 'ok'; } } };
    await api.openPath(7);
    expect(invoked).toEqual([['open_data_subpath', { rel: '7' }]]);
  });
});

describe('prompt-library backup files', () => {
  test('outside the desktop; cancelled; saved and read back', async () => {
    expect(await Backup.saveText('x')).toEqual({ ok: false, error: '桌面版文件对话框不可用' });
    expect(await PromptLib.api().importText()).toEqual({ ok: false, error: '桌面版文件对话框不可用' });
    const files = new Map();
    const answers = [null, '/tmp/p.json', '/tmp/p.json'];
    const asked = [];
    globalThis.__ORVELLE__ = {
      dialog: { save: async (o) => { asked.push(o); return answers.shift(); }, open: async (o) => { asked.push(o); return answers.shift(); } },
      fs: { writeTextFile: async (p, t) => { files.set(p, t); }, readTextFile: async (p) => files.get(p) },
    };
    expect(await Backup.saveText('{}')).toEqual({ ok: false, canceled: true });
    expect(asked[0]).toEqual({ defaultPath: 'promptlib-backup.json', filters: [{ name: '提示词备份', extensions: ['json'] }] });
    expect(await PromptLib.api().exportText('mine.json', '{"a":1}')).toEqual({ ok: true, path: '/tmp/p.json' });
    expect(asked[1].defaultPath).toBe('mine.json');
    expect(await Backup.pickText()).toEqual({ ok: true, text: '{"a":1}', path: '/tmp/p.json' });
  });
});

describe('images facade', () => {
  const fileRef = {
    available: () => true,
    pick: async () => ['/p/a.png'],
    listImages: async (dir, depth) => [dir + ':' + depth],
    reference: async (p) => (p.includes('gone') ? { ok: false, reason: 'not-found' } : { ok: true, path: p, name: 'a.png', size: 3, mtime: 4 }),
    stat: async () => ({ ok: true }),
    readDataUrl: async (p) => (p.includes('empty') ? '' : 'data:image/png;base64,AAAA'),
  };
  const deps = (over = {}) => ({ fileRef, importDataUrl: async (u, o) => ({ ok: true, data: u, o }), readDataUrl: async (r) => (r === 'none' ? '' : 'data:image/png;base64,B'), thumbUrlOf: () => 'blob:t', ...over });

  test('required dependencies are named when missing', () => {
    expect(() => Images.create({})).toThrow('QLMPluginApiImages 缺少注入依赖: fileRef（需 QLMImageFileRef 模块对象）');
    expect(() => Images.create({ fileRef, importDataUrl() {}, readDataUrl() {} })).toThrow('QLMPluginApiImages 缺少注入依赖: thumbUrlOf');
  });

  test('references and imports refuse what is not an image; fallbacks without the optional functions', async () => {
    const api = Images.create(deps())({ id: 'x' });
    expect(await api.reference('a.txt')).toEqual({ ok: false, reason: 'not-image' });
    expect(await api.reference('/p/a.PNG')).toEqual({ ok: true, item: { path: '/p/a.PNG', name: 'a.png', size: 3, mtime: 4 } });
    expect(await api.reference('/p/gone.png')).toEqual({ ok: false, reason: 'not-found' });
    expect(await api.importPath('/p/a.bin')).toEqual({ ok: false, error: 'not-image' });
    expect(await api.importPath('/p/empty.png')).toEqual({ ok: false, error: 'read-failed' });
    expect(await api.importPath('/p/a.webp', { k: 1 })).toEqual({ ok: true, data: 'data:image/png;base64,AAAA', o: { k: 1 } });
    expect(await api.importDataUrl('data:text/plain,hi')).toEqual({ ok: false, error: 'not-data-url' });
    expect((await api.importDataUrl('DATA:IMAGE/png;base64,A')).ok).toBe(true);
    expect(await api.listImages('/p')).toEqual(['/p:1']);
    expect(api.canReference()).toBe(true);
    expect(api.thumbSync('r')).toBe('blob:t');
    expect(await api.thumb('r')).toBe('');
    expect(await api.preview('r')).toEqual({ ok: true, dataUrl: 'data:image/png;base64,B' });
    expect(await api.original('none')).toEqual({ ok: false, dataUrl: '' });
    expect(api.budget()).toEqual({ active: 0, peak: 0, total: 0 });
    const thrower = Images.create(deps({ importDataUrl: () => { throw new Error('x'); } }))({});
    expect(await thrower.importDataUrl('data:image/png;base64,A')).toEqual({ ok: false, error: 'import-threw' });
  });
});

describe('prompt covers', () => {
  test.each([[2, 420], [1.5, 340], [1.49, 280], [1, 280], [0.75, 230], [0.5, 200], [undefined, 280]])('aspect %s → width %i', (a, w) => {
    expect(Cover.nodeWidthForAspect(a)).toBe(w);
  });

  test('shrinking: webp first, jpeg next, the input last; a PNG is kept only when no shorter JPEG exists', async () => {
    const png = 'data:image/png;base64,' + 'A'.repeat(100);
    const jpgIn = 'data:image/jpeg;base64,QQ';
    const tries = [];
    const make = (answers) => Cover.create({ compress: async (u, o) => { tries.push(o.format); return answers[o.format]; } });
    expect(await make({ webp: 'data:image/webp;base64,W' }).put(png)).toEqual({ ok: true, ref: 'data:image/webp;base64,W' });
    expect(await make({ jpeg: 'data:image/jpeg;base64,J' }).put(png)).toEqual({ ok: true, ref: 'data:image/jpeg;base64,J' });
    expect(await make({}).put(jpgIn)).toEqual({ ok: true, ref: jpgIn });
    expect(await make({}).put(png)).toEqual({ ok: true, ref: png });
    expect(await Cover.create({}).put('http://x')).toEqual({ ok: false, error: '封面上传失败' });
    expect(await Cover.create({ compress: () => { throw new Error('x'); } }).put(jpgIn)).toEqual({ ok: true, ref: jpgIn });
    expect(await Cover.create({ resolve: async () => 'blob:c' }).url({ __blob: 'k' })).toEqual({ ok: true, url: 'blob:c' });
    expect(await Cover.create({ resolve: async () => { throw new Error('x'); } }).url({})).toEqual({ ok: false, url: '' });
    expect(await Cover.create({}).url('data:image/png;base64,A')).toEqual({ ok: true, url: 'data:image/png;base64,A' });
  });
});
