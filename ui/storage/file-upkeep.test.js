import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import { createPageApi } from '../test-fakes/page-api.js';
import { createFakeIndexedDB } from './browser-fake-idb.js';
import './storage-contract.js';
import './browser-stores.js';
import './file-store-codec.js';
import { createFileStore } from './file-store.js';
import { QLMStorageFileUpkeep as U } from './file-upkeep.js';

const DAY = 86400000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let fake;
let ls;
let stores;
const dir = () => path.join(fake.documents, 'Orvelle');
const p = (rel) => path.join(dir(), rel);
const put = (rel, content) => { fs.mkdirSync(path.dirname(p(rel)), { recursive: true }); fs.writeFileSync(p(rel), content); };
const read = (rel) => fs.readFileSync(p(rel), 'utf8');
const has = (rel) => fs.existsSync(p(rel));
const age = (rel, days) => { const t = (Date.now() - days * DAY) / 1000; fs.utimesSync(p(rel), t, t); };
const bootLog = () => (has('_boot.log') ? read('_boot.log') : '');
const HEX = (n, c = 'a') => c.repeat(n);

function makeStore(extra = {}) {
  const s = createFileStore({ getApi: () => fake.page, localStorage: () => ls, reload: vi.fn(), flushDelay: 20, retryDelay: 40, upkeepDelay: 60000, ...extra });
  stores.push(s);
  return s;
}
async function start(extra) {
  const s = makeStore(extra);
  expect(await s.ready({ wizard: false })).toBe(true);
  return s;
}
function dataFile(keys = {}, assets = {}, small = {}) {
  put('data.json', JSON.stringify({ v: 1, at: 1, keys, assets, small }));
}
const allMarkers = () => { for (const m of Object.values(U.markers)) put(m, '1'); };

beforeEach(() => {
  fake = createPageApi();
  ls = memoryStorage();
  stores = [];
  fs.mkdirSync(dir(), { recursive: true });
});
afterEach(async () => {
  for (const s of stores) { try { await s.flushAll(); } catch { /* ignored */ } }
  await sleep(5);
  fake.cleanup();
  delete globalThis.indexedDB;
});

describe('board-file renaming', () => {
  test('bare ids get the "ws" prefix; active, bak_ and unsafe or taken names stay; skips are logged', async () => {
    put('canvases/123.json', '{"id":"123"}');
    put('canvases/active.json', '"123"');
    put('canvases/bak_x_1.json', '{"id":"zz"}');
    put('canvases/evil.json', JSON.stringify({ id: '/../../data' }));
    put('canvases/other.json', '{"id":"ws9"}');
    put('canvases/ws9.json', '{"id":"ws9","keep":true}');
    put('canvases/noid.json', 'not json');
    dataFile({ qlm_web_cfg: '{}' });
    const before = read('data.json');
    await start();
    expect(read('canvases/ws123.json')).toBe('{"id":"123"}');
    expect(has('canvases/123.json')).toBe(false);
    expect(read('canvases/wsnoid.json')).toBe('not json');
    expect(read('canvases/active.json')).toBe('"123"');
    expect(has('canvases/bak_x_1.json')).toBe(true);
    expect(read('canvases/evil.json')).toBe(JSON.stringify({ id: '/../../data' }));
    expect(read('canvases/other.json')).toBe('{"id":"ws9"}');
    expect(read('canvases/ws9.json')).toBe('{"id":"ws9","keep":true}');
    expect(read('canvases-fixed.flag')).toBe('2');
    expect(JSON.parse(read('data.json')).keys).toEqual(JSON.parse(before).keys);
    expect(fs.readdirSync(dir()).filter((n) => n.startsWith('data') || n.startsWith('..'))).toEqual(['data.json']);
    const logText = bootLog();
    expect(logText).toContain('rename:skip evil.json');
    expect(logText).toContain('rename:skip other.json (ws9.json exists)');
  });

  test('with the marker present nothing is renamed', async () => {
    put('canvases-fixed.flag', '0');
    put('canvases/123.json', '{"id":"123"}');
    await start();
    expect(has('canvases/123.json')).toBe(true);
  });
});

describe('recovery of browser boards', () => {
  const board = (n) => JSON.stringify({ id: 'ws1', name: 'B', nodes: Array.from({ length: n }, (_, i) => ({ id: 'n' + i })) });

  test('a bigger browser board replaces the directory\'s, whose text is kept as a backup board', async () => {
    put('canvases/ws1.json', board(2));
    dataFile({ qlm_web_cfg: '{}' }); // not a first start: the web view's keys are not copied wholesale
    ls.setItem('qlm_ws_ws1', board(5));
    ls.setItem('qlm_ws_ws2', board(1));
    ls.setItem('qlm_ws_bak_ws1_1', board(9));
    ls.setItem('qlm_ws_bad/../x', board(9));
    const s = await start({ now: () => 1700000000000 });
    expect(JSON.parse(s.storage().getItem('qlm_ws_ws1')).nodes).toHaveLength(5);
    await s.flushAll();
    expect(JSON.parse(read('canvases/ws1.json')).nodes).toHaveLength(5);
    expect(JSON.parse(read('canvases/bak_ws1_1700000000000.json')).nodes).toHaveLength(2);
    expect(JSON.parse(read('canvases/ws2.json')).nodes).toHaveLength(1);
    expect(has('canvases/bak_ws1_1.json')).toBe(false);
    expect(read('recovered-from-browser.flag')).toBe('2');
    expect(bootLog()).toContain('recover:from-browser 2');
  });

  test('a board whose file cannot be read is neither replaced nor decided on: the step runs again next time', async () => {
    put('canvases/ws1.json', board(2));
    dataFile({ qlm_web_cfg: '{}' });
    ls.setItem('qlm_ws_ws1', board(5));
    fake.faults = (op, file) => (op === 'readTextFile' && file.endsWith('ws1.json') ? 'EIO' : undefined);
    const s = await start();
    fake.faults = null;
    expect(s.storage().getItem('qlm_ws_ws1')).toBeNull();
    await s.flushAll();
    expect(JSON.parse(read('canvases/ws1.json')).nodes).toHaveLength(2);
    expect(fs.readdirSync(p('canvases')).filter((n) => n.startsWith('bak_'))).toEqual([]);
    expect(has('recovered-from-browser.flag')).toBe(false);
    // Nor is the unread file renamed.
    expect(has('canvases-fixed.flag')).toBe(false);
    expect(bootLog()).toContain('rename:skip ws1.json (EIO)');
    // Nor are images moved while a board cannot be read.
    fake.faults = (op, file) => (op === 'readTextFile' && file.endsWith('ws1.json') ? 'EIO' : undefined);
    expect(await s.gcImages({ dryRun: false })).toEqual({ ok: false, error: 'EIO' });
    fake.faults = null;
  });

  test('a board whose text cannot be kept as a backup board is not replaced', async () => {
    // 120 characters pass the board-name rule; "bak_" + id + "_" + 13 digits do not.
    const id = 'ws' + 'L'.repeat(118);
    put('canvases/' + id + '.json', JSON.stringify({ id, nodes: [{ id: 'a' }, { id: 'b' }] }));
    dataFile({ qlm_web_cfg: '{}' });
    ls.setItem('qlm_ws_' + id, JSON.stringify({ id, nodes: [{ id: 'a' }, { id: 'b' }, { id: 'c' }] }));
    const s = await start();
    expect(JSON.parse(s.storage().getItem('qlm_ws_' + id)).nodes).toHaveLength(2);
    await s.flushAll();
    expect(JSON.parse(read('canvases/' + id + '.json')).nodes).toHaveLength(2);
    expect(fs.readdirSync(p('canvases')).filter((n) => n.startsWith('bak_'))).toEqual([]);
    expect(bootLog()).toContain('recover:skip qlm_ws_' + id + ' (no backup name)');
    expect(read('recovered-from-browser.flag')).toBe('0');
  });

  test('a smaller browser board is left out', async () => {
    put('canvases/ws1.json', board(3));
    ls.setItem('qlm_ws_ws1', board(2));
    const s = await start();
    expect(JSON.parse(s.storage().getItem('qlm_ws_ws1')).nodes).toHaveLength(3);
    expect(fs.readdirSync(p('canvases')).filter((n) => n.startsWith('bak_'))).toEqual([]);
    expect(read('recovered-from-browser.flag')).toBe('0');
  });
});

describe('trash rotation', () => {
  test('files older than the days go at every depth down to three folders; folders stay', async () => {
    allMarkers();
    const files = {
      'trash/a31.png': 31, 'trash/a29.png': 29,
      'trash/canvas/b31.png': 31, 'trash/canvas/b29.png': 29,
      'trash/x/y/z/c31.png': 31, 'trash/x/y/z/w/deep31.png': 31,
    };
    for (const [rel, d] of Object.entries(files)) { put(rel, 'x'); age(rel, d); }
    const s = await start();
    expect(await s.rotateTrash(30)).toBe(3);
    expect(Object.keys(files).filter(has).sort()).toEqual(['trash/a29.png', 'trash/canvas/b29.png', 'trash/x/y/z/w/deep31.png']);
    expect(fs.statSync(p('trash/x/y/z')).isDirectory()).toBe(true);
    put('trash/d.png', 'x');
    age('trash/d.png', 31);
    expect(await s.rotateTrash(-1)).toBe(1); // not a positive number: 30 days
  });
});

describe('unreferenced images', () => {
  function layout() {
    const f = 'images/canvas/' + HEX(16, 'b') + '.png';
    put(f, 'asset');
    put('images/canvas/x1.png', 'o1');
    put('images/gallery/x2.png', 'o2');
    put('images/x3.png', 'o3');
    dataFile({}, { imgblob_a: { f, k: 'blob', m: 'image/png' } });
    put('canvases/ws1.json', JSON.stringify({ id: 'ws1', nodes: [{ data: { data: { __blob: 'imgblob_a' } } }, { data: { url: { '__blob' : 'imgblob_missing' } } }] }));
    put('canvases/ws2.json', JSON.stringify({ id: 'ws2', nodes: [] }));
    return f;
  }

  test('a dry run counts and moves nothing; a real run moves the orphans into trash sub-folders', async () => {
    allMarkers();
    const f = layout();
    const s = await start();
    expect(await s.gcImages({ dryRun: true })).toEqual({ ok: true, orphans: 3, moved: 0, dryRun: true, dangling: 1, keptByCanvas: 1 });
    expect(has('images/canvas/x1.png')).toBe(true);
    expect(await s.gcImages({ dryRun: false })).toEqual({ ok: true, orphans: 3, moved: 3, dryRun: false, dangling: 1, keptByCanvas: 1 });
    expect(['trash/canvas/x1.png', 'trash/gallery/x2.png', 'trash/x3.png'].every(has)).toBe(true);
    expect(['images/canvas/x1.png', 'images/gallery/x2.png', 'images/x3.png'].some(has)).toBe(false);
    expect(has(f)).toBe(true);
  });

  test('files whose content names a board mentions stay, also when no asset entry names them', async () => {
    allMarkers();
    layout();
    const named = HEX(16, 'c') + '.jpg';
    put('images/legacy/' + named, 'kept by name');
    const s = await start();
    s.storage().setItem('qlm_ws_ws3', JSON.stringify({ id: 'ws3', nodes: [{ data: { src: '/some/where/' + named } }] }));
    const r = await s.gcImages({ dryRun: false });
    expect(r).toMatchObject({ ok: true, orphans: 3, moved: 3, keptByCanvas: 2 });
    expect(has('images/legacy/' + named)).toBe(true);
  });

  test('without a data directory, or with an unreadable data.json, nothing is touched', async () => {
    const idle = makeStore();
    expect(await idle.gcImages({ dryRun: true })).toEqual({ ok: false, error: '资料目录未就绪' });
    allMarkers();
    layout();
    fake.faults = (op, file) => (op === 'readTextFile' && file.endsWith('data.json') ? 'EACCES' : undefined);
    const s = await start();
    fake.faults = null;
    expect(await s.gcImages({ dryRun: false })).toMatchObject({ ok: false });
    expect(has('images/canvas/x1.png')).toBe(true);
  });
});

describe('thumbnail budget and legacy folder', () => {
  // Sparse files: real sizes on disk without writing the bytes.
  const sized = (rel, bytes, days) => {
    fs.mkdirSync(path.dirname(p(rel)), { recursive: true });
    const fd = fs.openSync(p(rel), 'w');
    fs.ftruncateSync(fd, bytes);
    fs.closeSync(fd);
    age(rel, days);
  };

  test('320 MiB of "_768" thumbnails pruned to at most 240 MiB, oldest first; asset files and other sizes kept', async () => {
    allMarkers();
    const assets = {};
    for (let i = 0; i < 20; i++) {
      const name = i.toString(16).padStart(16, '0') + '.webp';
      sized('images/thumbs/' + name, 1048576, 400 + i); // older than every display thumbnail
      assets['out_gen_' + i] = { f: 'images/thumbs/' + name, k: 'blob', m: 'image/webp' };
    }
    dataFile({}, assets);
    for (let i = 0; i < 80; i++) sized('images/thumbs/k' + String(i).padStart(3, '0') + '_768.webp', 4 * 1048576, 100 - i);
    sized('images/thumbs/k_512.webp', 8 * 1048576, 500);
    sized('images/thumbs/k_256.jpg', 8 * 1048576, 500);
    const s = await start();
    const deleted = await s.pruneThumbs(300);
    const left = fs.readdirSync(p('images/thumbs'));
    const size = left.filter((n) => /_768\./.test(n)).reduce((t, n) => t + fs.statSync(p('images/thumbs/' + n)).size, 0);
    expect(size).toBeLessThanOrEqual(240 * 1048576);
    expect(deleted).toBe(20);
    for (const a of Object.values(assets)) expect(has(a.f)).toBe(true);
    expect(left).toContain('k_512.webp');
    expect(left).toContain('k_256.jpg');
    // The oldest went.
    expect(left).not.toContain('k000_768.webp');
    expect(left).toContain('k079_768.webp');
    expect(await s.pruneThumbs(300)).toBe(0);
  });

  test('maintain keeps asset files and kept names in legacy, removes unnamed week-old files', async () => {
    allMarkers();
    const asset = 'images/legacy/' + HEX(16, 'd') + '.png';
    sized(asset, 10, 10);
    sized('images/legacy/old.png', 10, 10);
    sized('images/legacy/fresh.png', 10, 3);
    sized('images/legacy/kept.png', 10, 10);
    dataFile({}, { 'https://example.com/a.png': { f: asset, k: 'dataurl', m: 'image/png' } });
    const s = await start();
    expect(await s.maintain({ maxMB: 300, keep: ['kept.png'] })).toEqual({ thumbs: 0, legacy: 1 });
    expect(fs.readdirSync(p('images/legacy')).sort()).toEqual([HEX(16, 'd') + '.png', 'fresh.png', 'kept.png']);
  });

  test('maintain never removes a file a stored board names, in the thumbnails or in legacy, even when the caller did not name it', async () => {
    allMarkers();
    const thumbNamed = HEX(16, 'e') + '.jpg';
    const legacyNamed = HEX(12, 'f') + '.png';
    put('canvases/wsb1.json', JSON.stringify({ id: 'wsb1', name: 'b', nodes: [{ id: 'n1', type: 'ref', x: 0, y: 0, data: { localName: thumbNamed, old: 'legacy/' + legacyNamed } }], edges: [] }));
    sized('images/thumbs/' + thumbNamed, 100 * 1048576, 900); // the oldest of all
    for (let i = 0; i < 4; i++) sized('images/thumbs/' + i.toString(16).padStart(16, '0') + '.jpg', 100 * 1048576, 500 - i);
    sized('images/legacy/' + legacyNamed, 10, 30);
    sized('images/legacy/' + HEX(12, '9') + '.png', 10, 30);
    const s = await start();
    expect(await s.maintain({ maxMB: 300, keep: [] })).toEqual({ thumbs: 2, legacy: 1 });
    expect(has('images/thumbs/' + thumbNamed)).toBe(true);
    expect(has('images/legacy/' + legacyNamed)).toBe(true);
    expect(has('images/legacy/' + HEX(12, '9') + '.png')).toBe(false);
  });
});

describe('gallery index rebuild', () => {
  test('a missing index is rebuilt from the gallery assets, display copies named by their thumbnail file', async () => {
    allMarkers();
    const t1 = HEX(16, '1') + '.png';
    const o1 = HEX(16, '2') + '.png';
    const t2 = HEX(16, '3') + '.jpg';
    put('images/thumbs/' + t1, 'thumb-one');
    put('images/gallery/' + o1, 'orig-one');
    put('images/thumbs/' + t2, 'thumb-two');
    dataFile({}, {
      out_gen_1765555501123_42: { f: 'images/thumbs/' + t1, k: 'dataurl', m: 'image/png' },
      out_orig_gen_1765555501123_42: { f: 'images/gallery/' + o1, k: 'blob', m: 'image/png' },
      out_gen_1765555400000_7: { f: 'images/thumbs/' + t2, k: 'dataurl', m: 'image/jpeg' },
    });
    const s = await start();
    const list = JSON.parse(s.storage().getItem('qlm_web_outputs'));
    expect(list).toEqual([
      { name: 'gen_1765555400000_7', url: '', data: '', thumbHash: HEX(16, '3'), label: '', size: 0, w: 0, h: 0, mtime: 1765555400000, idb: 'out_gen_1765555400000_7' },
      { name: 'gen_1765555501123_42', url: '', data: '', thumbHash: HEX(16, '1'), label: '', size: 0, w: 0, h: 0, mtime: 1765555501123, idb: 'out_gen_1765555501123_42', origIdb: 'out_orig_gen_1765555501123_42' },
    ]);
    expect(bootLog()).toContain('gallery:rebuilt 2');
    await s.flushAll();
    expect(JSON.parse(read('library/gallery/index.json'))).toEqual(list);
  });
});

describe('one-time steps', () => {
  test('flat image files move into their sub-folders once', async () => {
    put('images/' + HEX(16, 'e') + '.png', 'flat');
    dataFile({}, {
      imgblob_a: { f: 'images/' + HEX(16, 'e') + '.png', k: 'blob', m: 'image/png' },
      out_orig_g: { f: 'images/' + HEX(16, 'e') + '.png', k: 'blob', m: 'image/png' },
    });
    const s = await start();
    await s.flushAll();
    const assets = JSON.parse(read('data.json')).assets;
    expect(assets.imgblob_a.f).toBe('images/canvas/' + HEX(16, 'e') + '.png');
    expect(has(assets.imgblob_a.f)).toBe(true);
    expect(read('migrated-v2.flag')).toBe('1');
  });

  test('the deferred steps copy the browser database, write gallery thumbnails, strip inline data and reset display thumbnails', async () => {
    const factory = createFakeIndexedDB();
    globalThis.indexedDB = factory;
    const db = globalThis.QLMStorageIndexedDB.create({ indexedDB: factory });
    await db.put('imgblob_old', 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==');
    await db.put('note', 'plain text');
    const thumb = HEX(16, 'f') + '.webp';
    put('images/thumbs/' + thumb, 'tiny');
    put('images/thumbs/k1_768.webp', 'old display');
    put('images/thumbs/k2_768.JPG', 'old display');
    put('images/thumbs/k3_512.webp', 'native');
    put('images/thumbs/' + HEX(16, '9') + '.jpg', 'already');
    dataFile({}, { out_a: { f: 'images/thumbs/' + thumb, k: 'blob', m: 'image/webp' } });
    put('library/gallery/index.json', JSON.stringify([
      { name: 'a', idb: 'out_a', data: '' },
      { name: 'b', idb: 'out_b', data: 'data:image/jpeg;base64,AAAA', thumbHash: HEX(16, '9') },
    ]));
    const s = await start({ upkeepDelay: 10 });
    // a generous real-time bound: the upkeep's steps stretch on a busy machine
    for (const end = Date.now() + 15000; !has('display-thumbs-reset-v1.flag') && Date.now() < end;) await sleep(10);
    expect(read('migrated.flag')).toBe('2');
    expect(await s.kv().get('note')).toBe('plain text');
    expect(String(await s.kv().get('imgblob_old'))).toMatch(/^data:image\/png;base64,/);
    expect(read('images/thumbs/' + HEX(16, 'f') + '.jpg')).toBe('tiny');
    expect(read('gallery-thumbs.flag')).toBe('1');
    expect(read('gallery-data-stripped.flag')).toBe('1');
    const list = JSON.parse(s.storage().getItem('qlm_web_outputs'));
    expect(list[0]).toMatchObject({ thumbHash: HEX(16, 'f'), data: '' });
    expect(list[1]).toMatchObject({ thumbHash: HEX(16, '9'), data: '' });
    expect(fs.readdirSync(p('images/thumbs')).filter((n) => n.includes('_768'))).toEqual([]);
    expect(has('images/thumbs/k3_512.webp')).toBe(true);
    expect(bootLog()).toMatch(/migrate:start dir=.*\n.*migrate:marker exists=false\n.*migrate:store=true imagesAll=true\n.*migrate:result ok=true n=2\n.*migrate:done n=2/);
  });

  test('a second start with every marker present runs none of the one-time steps, the trash rotation still runs', async () => {
    allMarkers();
    put('canvases/123.json', '{"id":"123"}');
    put('images/thumbs/k_768.webp', 'x');
    put('trash/old.png', 'x');
    age('trash/old.png', 40);
    await start({ upkeepDelay: 10 });
    for (let i = 0; i < 400 && has('trash/old.png'); i++) await sleep(10);
    expect(has('trash/old.png')).toBe(false);
    expect(has('canvases/123.json')).toBe(true);
    expect(has('images/thumbs/k_768.webp')).toBe(true);
    expect(bootLog()).toContain('migrate:marker exists=true');
    expect(bootLog()).not.toContain('migrate:store=');
  });
});
