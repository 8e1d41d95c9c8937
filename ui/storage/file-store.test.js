import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import crypto from 'node:crypto';
import { createPageApi } from '../test-fakes/page-api.js';
import './file-store-codec.js';
import { createFileStore } from './file-store.js';
import { createStorageNotices } from './storage-notices.js';
import './storage-contract.js';
import './browser-stores.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


let fake;
let ls;
let reload;
let stores;

function makeStore(extra = {}) {
  const s = createFileStore({
    getApi: () => fake.page,
    localStorage: () => ls,
    reload,
    flushDelay: 30,
    retryDelay: 60,
    ...extra,
  });
  stores.push(s);
  return s;
}

const dataDir = () => path.join(fake.documents, 'Orvelle');
const read = (rel) => fs.readFileSync(path.join(dataDir(), rel), 'utf8');
const exists = (rel) => fs.existsSync(path.join(dataDir(), rel));
const zlibCrc = (b) => zlib.crc32(Buffer.from(b));
const dataFile = () => JSON.parse(read('data.json'));

beforeEach(() => {
  fake = createPageApi();
  ls = memoryStorage();
  reload = vi.fn();
  stores = [];
});

afterEach(async () => {
  for (const s of stores) { try { await s.flush(); } catch { /* ignored */ } }
  await sleep(5);
  fake.cleanup();
});

describe('start-up', () => {
  test('without a stored directory and wizard false it uses Documents/Orvelle, records and lays it out', async () => {
    const reports = [];
    globalThis.QLMBootProgress = { report: (...a) => reports.push(a) };
    try {
      const s = makeStore();
      expect(s.enabled()).toBe(true);
      expect(await s.ready({ wizard: false })).toBe(true);
      expect(s.dir()).toBe(dataDir());
      expect(fs.readFileSync(path.join(fake.configDir, 'data-dir.txt'), 'utf8')).toBe(dataDir());
      expect(ls.getItem('qlm.dataDir')).toBe(dataDir());
      for (const d of ['canvases', 'library', 'plugins', 'trash', 'images/canvas', 'images/gallery', 'images/thumbs', 'images/legacy']) {
        expect(fs.statSync(path.join(dataDir(), d)).isDirectory()).toBe(true);
      }
      expect(dataFile()).toMatchObject({ v: 1, keys: {}, assets: {}, small: {} });
      const phases = reports.map((r) => r[0]);
      expect(phases[0]).toBe('prepare');
      expect(phases).toContain('data');
      expect(phases).toContain('canvases');
      expect(phases).toContain('library');
      expect(reports[reports.length - 1]).toEqual(['finalize', 1, 1, undefined]);
      expect(await s.ready({ wizard: false })).toBe(true);
    } finally { delete globalThis.QLMBootProgress; }
  });

  test('without the page API the store is off and writes nothing', async () => {
    const s = createFileStore({ getApi: () => null, localStorage: () => ls });
    expect(s.enabled()).toBe(false);
    expect(await s.ready({ wizard: false })).toBe(false);
    expect(() => s.storage().setItem('qlm_ws_a', '{}')).toThrow('资料目录未就绪');
    expect(s.runtime.set('qlm_ws_a', {})).toBe(false);
    expect(await s.flush()).toBe(false);
    expect(await s.kv().put('k', 'v')).toBe(false);
  });

  test('a refused grant leaves the store not ready, keeps the refusal, and no write answers success', async () => {
    fake.refuseGrant = () => '不允许授权这个目录';
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const s = makeStore();
    expect(await s.ready({ dir: path.join(fake.root, 'elsewhere') })).toBe(false);
    expect(warn.mock.calls[0][0]).toBe('[qlm][file-store] 授权失败');
    expect(s.startError()).toContain('不允许授权这个目录');
    let err = null;
    try { s.storage().setItem('qlm_ws_ws1', '{"id":"ws1"}'); } catch (e) { err = e; }
    expect(err).toMatchObject({ code: 'store-not-ready', category: 'unavailable' });
    expect(s.storage().getItem('qlm_ws_ws1')).toBeNull();
    expect(s.runtime.set('qlm_web_cfg', { a: 1 })).toBe(false);
    expect(s.runtime.rawSet('k', 'v')).toBe(false);
    expect(s.runtime.remove('k')).toBe(false);
    expect(await s.kv().put('imgblob_a', 'data:image/png;base64,AAAA')).toBe(false);
    expect(await s.flush()).toBe(false);
    expect(fs.existsSync(path.join(fake.root, 'elsewhere'))).toBe(false);
    // Another folder the host accepts starts the store.
    fake.refuseGrant = null;
    expect(await s.ready({ dir: path.join(fake.root, 'other') })).toBe(true);
    expect(s.startError()).toBe('');
    expect(s.runtime.set('qlm_web_cfg', { a: 1 })).toBe(true);
  });

  test('the first-start dialog offers the default and an existing folder', async () => {
    const s = makeStore({ doc: document });
    const p = s.ready({});
    await vi.waitFor(() => expect(document.querySelector('.qlm-first-start')).not.toBeNull());
    const overlay = document.querySelector('.qlm-first-start');
    expect(overlay.textContent).toContain('首次启动：选择资料目录');
    expect(overlay.textContent).toContain('设置、提示词、画布和所有图片都会存在这个目录里。');
    expect(overlay.textContent).toContain('换机器/重装时，把目录指到旧的资料目录就能直接继续用。');
    expect(overlay.textContent).toContain('默认位置：' + dataDir());
    const chosen = path.join(fake.root, 'picked');
    fake.dialogAnswers.push(chosen);
    const [pick] = [...overlay.querySelectorAll('button')];
    expect(pick.textContent).toBe('选择已有目录…');
    pick.click();
    expect(await p).toBe(true);
    expect(s.dir()).toBe(chosen);
    expect(document.querySelector('.qlm-first-start')).toBeNull();
  });

  test('the dialog\'s primary button answers the default folder', async () => {
    const s = makeStore({ doc: document });
    const p = s.ready({});
    await vi.waitFor(() => expect(document.querySelector('.qlm-first-start')).not.toBeNull());
    const buttons = [...document.querySelectorAll('.qlm-first-start button')];
    expect(buttons[1].textContent).toBe('用默认目录');
    buttons[1].click();
    expect(await p).toBe(true);
    expect(s.dir()).toBe(dataDir());
  });

  test('pickDir without a dialog throws the picker text', async () => {
    const s = createFileStore({ getApi: () => ({ ...fake.page, dialog: undefined }), localStorage: () => ls });
    await expect(s.pickDir()).rejects.toThrow('系统目录选择器不可用');
  });

  test('a second start loads what the first wrote, assets included', async () => {
    const a = makeStore();
    await a.ready({ wizard: false });
    a.storage().setItem('qlm_ws_ws1', '{"id":"ws1","nodes":[1]}');
    a.storage().setItem('qlm_web_cfg', '{"x":1}');
    a.storage().setItem('qlm_web_prompts', '[1,2]');
    a.storage().setItem('qlm_web_outputs', '[]');
    expect(await a.kv().put('imgblob_1', new Blob([new Uint8Array(20).fill(7)], { type: 'image/png' }))).toBe(true);
    await a.flushAll();
    const b = makeStore();
    await b.ready({ wizard: false });
    expect(b.storage().getItem('qlm_ws_ws1')).toBe('{"id":"ws1","nodes":[1]}');
    expect(b.storage().getItem('qlm_web_cfg')).toBe('{"x":1}');
    expect(b.storage().getItem('qlm_web_prompts')).toBe('[1,2]');
    expect(read('library/gallery/index.json')).toBe('[]');
    const blob = await b.kv().get('imgblob_1');
    expect(blob.type).toBe('image/png');
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual(new Array(20).fill(7));
    // the first start also took over the web view's own qlm.dataDir
    expect(b.stats()).toEqual({ dir: dataDir(), keys: 5, images: 1 });
  });

  test('the first start takes over the web view\'s storage and moves boards out of data.json', async () => {
    ls = memoryStorage({ qlm_ws_ws1: '{"id":"ws1"}', qlm_ws_active: '"ws1"', qlm_web_cfg: '{"a":1}', qlm_web_groups: '{"groups":[]}' });
    const s = makeStore();
    await s.ready({ wizard: false });
    expect(read('canvases/ws1.json')).toBe('{"id":"ws1"}');
    expect(read('canvases/active.json')).toBe('"ws1"');
    expect(read('library/groups.json')).toBe('{"groups":[]}');
    expect(Object.keys(dataFile().keys).sort()).toEqual(['qlm.dataDir', 'qlm_web_cfg']);
  });

  test('an old gallery.json is read when the index is missing and removed once the index is written', async () => {
    fs.mkdirSync(path.join(dataDir(), 'library'), { recursive: true });
    fs.writeFileSync(path.join(dataDir(), 'library/gallery.json'), '[{"name":"a"}]');
    const s = makeStore();
    await s.ready({ wizard: false });
    expect(s.storage().getItem('qlm_web_outputs')).toBe('[{"name":"a"}]');
    expect(read('library/gallery/index.json')).toBe('[{"name":"a"}]');
    expect(exists('library/gallery.json')).toBe(false);
  });
});

describe('boards and flush', () => {
  test('a board key becomes canvases/<id>.json byte for byte after the timer, never part of data.json', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    const text = JSON.stringify({ id: 'ws_1', name: '画布 ✓', nodes: [{ id: 'n1', x: 1.5 }] }, null, 1);
    s.storage().setItem('qlm_ws_ws_1', text);
    expect(exists('canvases/ws_1.json')).toBe(false);
    await vi.waitFor(() => expect(exists('canvases/ws_1.json')).toBe(true));
    expect(fs.readFileSync(path.join(dataDir(), 'canvases/ws_1.json'))).toEqual(Buffer.from(text, 'utf8'));
    await s.flush();
    expect(read('data.json')).not.toContain('ws_1');
  });

  // A key changed more often than the pause (a failing image logged per
  // card) must not keep every other change off the disk.
  test('a key that keeps changing delays the write by the pause, not for ever: the first change is on disk while the stream still runs', async () => {
    const s = makeStore({ flushDelay: 200, flushMaxWait: 600 });
    await s.ready({ wizard: false });
    await s.flushAll();
    s.storage().setItem('qlm_web_cfg', '{"mine":1}');
    const onDisk = () => { try { return dataFile().keys.qlm_web_cfg === '{"mine":1}'; } catch { return false; } };
    let sets = 0;
    // a change every 20 ms, far inside the pause, until the first change is
    // written or a thousand changes have been made
    while (!onDisk() && sets < 1000) {
      s.storage().setItem('qlm_diag_breadcrumbs', String(sets));
      sets += 1;
      await sleep(20);
    }
    expect(onDisk()).toBe(true);
    expect(sets).toBeLessThan(1000);
  });

  test('set then remove before the timer writes no file and removes an existing one', async () => {
    fs.mkdirSync(path.join(dataDir(), 'canvases'), { recursive: true });
    fs.writeFileSync(path.join(dataDir(), 'canvases/old.json'), '{}');
    const s = makeStore();
    await s.ready({ wizard: false });
    s.storage().setItem('qlm_ws_new', '{}');
    s.storage().removeItem('qlm_ws_new');
    s.storage().removeItem('qlm_ws_old');
    expect(await s.flush()).toBe(true);
    expect(exists('canvases/new.json')).toBe(false);
    expect(exists('canvases/old.json')).toBe(false);
  });

  test('the same text set again is nothing to write; a key still waiting keeps waiting', async () => {
    const s = makeStore({ flushDelay: 60000, retryDelay: 60000 });
    await s.ready({ wizard: false });
    s.storage().setItem('qlm_ws_a', '{"v":1}');
    s.storage().setItem('k', '1');
    expect(await s.flushAll()).toBe(true);
    s.storage().setItem('qlm_ws_a', '{"v":1}');
    s.storage().setItem('k', '1');
    expect(s.pendingWrites()).toEqual({ boards: [], library: [], data: false });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.faults = (op, p) => (op === 'rename' && p.endsWith('a.json.tmp') ? 'EROFS' : undefined);
    s.storage().setItem('qlm_ws_a', '{"v":2}');
    expect(await s.flush()).toBe(false);
    s.storage().setItem('qlm_ws_a', '{"v":2}');
    expect(s.pendingWrites().boards).toEqual(['qlm_ws_a']);
    fake.faults = null;
    expect(await s.flushAll()).toBe(true);
    expect(read('canvases/a.json')).toBe('{"v":2}');
  });

  // A save is settled once what it changed is on disk: the page writing
  // other keys all the time does not make it count as refused, a flush
  // already under way that did not take it does not make it count as
  // written, and a refused write is not settled.
  test('settle: the caller\'s changes on disk, whatever changes after them', async () => {
    const s = makeStore({ flushDelay: 60000, retryDelay: 60000 });
    await s.ready({ wizard: false });
    let n = 0;
    fake.faults = (op) => { if (op === 'writeTextFile') s.storage().setItem('tick', String(n++)); return undefined; };
    s.storage().setItem('qlm_ws_a', '{"v":1}');
    expect(await s.flushAll()).toBe(false);
    s.storage().setItem('qlm_ws_a', '{"v":2}');
    expect(await s.settle()).toBe(true);
    expect(read('canvases/a.json')).toBe('{"v":2}');
    expect(s.diskState().failing).toBe(false);
    fake.faults = null;
    const under = s.flush();
    s.storage().setItem('qlm_ws_a', '{"v":3}');
    expect(await s.settle()).toBe(true);
    expect(await under).toBe(true);
    expect(read('canvases/a.json')).toBe('{"v":3}');
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.faults = (op, p) => (op === 'rename' && p.endsWith('a.json.tmp') ? 'EROFS' : undefined);
    s.storage().setItem('qlm_ws_a', '{"v":4}');
    expect(await s.settle()).toBe(false);
    expect(s.diskState()).toMatchObject({ failing: true, error: 'EROFS' });
    expect(read('canvases/a.json')).toBe('{"v":3}');
  });

  test('editing one board rewrites only that board', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    for (let i = 0; i < 5; i++) s.storage().setItem('qlm_ws_b' + i, '{"i":' + i + '}');
    s.storage().setItem('qlm_web_prompts', '[]');
    await s.flush();
    const writes = [];
    fake.faults = (op, p) => { if (op === 'writeTextFile' || op === 'writeFile') writes.push(path.relative(dataDir(), p)); };
    s.storage().setItem('qlm_ws_b3', '{"i":33}');
    expect(await s.flush()).toBe(true);
    expect(writes).toEqual(['canvases/b3.json.tmp']);
  });

  test('every document write goes to "<name>.tmp" and is renamed into place; an image file is written once under its name', async () => {
    const ops = [];
    fake.faults = (op, p, other) => { ops.push([op, path.relative(dataDir(), p), other && typeof other === 'string' ? path.relative(dataDir(), other) : '']); };
    const s = makeStore();
    await s.ready({ wizard: false });
    s.storage().setItem('qlm_ws_a', '{}');
    s.storage().setItem('qlm_web_outputs', '[]');
    s.storage().setItem('qlm_web_prompts', '[]');
    s.storage().setItem('k', 'v');
    await s.kv().put('out_x', 'data:image/png;base64,' + Buffer.from('pngbytes-pngbytes').toString('base64'));
    await s.flushAll();
    const writes = ops.filter(([op]) => op === 'writeTextFile' || op === 'writeFile').map(([, p]) => p);
    // the image's name is its content's: the host's own write lands it whole
    const images = writes.filter((w) => w.startsWith('images/'));
    expect(images).toEqual([expect.stringMatching(/^images\/thumbs\/[0-9a-f]{16}\.png$/)]);
    expect(ops.some(([op, from, to]) => op === 'rename' && (from.startsWith('images/') || to.startsWith('images/')))).toBe(false);
    const docs = writes.filter((w) => !w.startsWith('images/'));
    expect(docs.length).toBeGreaterThan(3);
    for (const w of docs) expect(w.endsWith('.tmp')).toBe(true);
    for (const w of docs) expect(ops.some(([op, from]) => op === 'rename' && from === w)).toBe(true);
  });

  test('a flush asked for while one runs shares it', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    s.storage().setItem('qlm_ws_a', '{}');
    const p1 = s.flush();
    const p2 = s.flush();
    expect(p2).toBe(p1);
    expect(await p1).toBe(true);
  });

  test('flush waits until the directory is loaded: an early flush cannot overwrite data.json', async () => {
    fs.mkdirSync(dataDir(), { recursive: true });
    fs.writeFileSync(path.join(dataDir(), 'data.json'), JSON.stringify({ v: 1, at: 1, keys: { qlm_web_cfg: '{"keep":true}' }, assets: {}, small: {} }));
    let release;
    const gate = new Promise((r) => { release = r; });
    const slowFs = { ...fake.page.fs, readTextFile: async (p) => { if (p.endsWith('data.json')) await gate; return fake.page.fs.readTextFile(p); } };
    const s = makeStore({ getApi: () => ({ ...fake.page, fs: slowFs }) });
    const p = s.ready({ wizard: false });
    await vi.waitFor(() => expect(s.dir()).toBe(dataDir()));
    expect(s.runtime.set('other', 1)).toBe(false);
    expect(await s.flush()).toBe(false);
    release();
    await p;
    expect(dataFile().keys.qlm_web_cfg).toBe('{"keep":true}');
  });
});

describe('flushAll and a flush already under way', () => {
  test('answers only once the flush that took its change has written it, whoever started that flush', async () => {
    let release;
    const gate = new Promise((r) => { release = r; });
    const slowFs = { ...fake.page.fs, writeTextFile: async (p, ...rest) => { if (p.includes('canvases/slow.json')) await gate; return fake.page.fs.writeTextFile(p, ...rest); } };
    const s = makeStore({ getApi: () => ({ ...fake.page, fs: slowFs }) });
    await s.ready({ wizard: false });
    s.storage().setItem('qlm_ws_slow', '{"id":"slow"}');
    const under = s.flush(); // takes the board and waits on its write
    const first = s.flushAll(); // waits for that flush, then starts the next one
    s.storage().setItem('qlm_web_cfg', '{"v":2}'); // after the running flush took its snapshot
    const second = s.flushAll();
    release();
    expect(await second).toBe(true);
    expect(dataFile().keys.qlm_web_cfg).toBe('{"v":2}');
    expect(await first).toBe(true);
    expect(await under).toBe(true);
  });
});

describe('board key names', () => {
  test.each([
    ['qlm_ws_../data'],
    ['qlm_ws_a/b'],
    ['qlm_ws_a\\b'],
    ['qlm_ws_'],
    ['qlm_ws_a.b'],
    ['qlm_ws_' + 'x'.repeat(129)],
    ['qlm_ws_名'],
  ])('%s is refused with a validation error and reaches no file', async (key) => {
    const s = makeStore();
    await s.ready({ wizard: false });
    const before = read('data.json');
    let err;
    try { s.storage().setItem(key, '{"evil":1}'); } catch (e) { err = e; }
    expect(err).toBeTruthy();
    expect(err.category).toBe('validation');
    expect(err.message).toContain('画布键名无效');
    expect(s.runtime.set(key, { evil: 1 })).toBe(false);
    expect(s.storage().getItem(key)).toBeNull();
    await s.flush();
    expect(read('data.json')).toBe(before);
    expect(fs.readdirSync(path.join(dataDir(), 'canvases'))).toEqual([]);
  });

  test('a 128-character id with "-" and "_" is a valid board file name', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    const id = 'a-_'.repeat(42) + 'ab';
    expect(id.length).toBe(128);
    expect(s.runtime.set('qlm_ws_' + id, { id })).toBe(true);
    await s.flush();
    expect(JSON.parse(read('canvases/' + id + '.json'))).toEqual({ id });
  });

  test('an unsafe board key held in an old data.json stays in data.json instead of being dropped', async () => {
    fs.mkdirSync(dataDir(), { recursive: true });
    fs.writeFileSync(path.join(dataDir(), 'data.json'), JSON.stringify({ v: 1, at: 1, keys: { 'qlm_ws_a b': 'x', qlm_ws_ok: 'y' }, assets: {}, small: {} }));
    const s = makeStore();
    await s.ready({ wizard: false });
    expect(dataFile().keys).toEqual({ 'qlm_ws_a b': 'x' });
    expect(read('canvases/ok.json')).toBe('y');
  });
});

describe('a broken data.json', () => {
  const good = { v: 1, at: 5, keys: { qlm_web_cfg: '{"from":"tmp"}' }, assets: {}, small: {} };

  test('is kept aside, a complete data.json.tmp is used, and the user is told', async () => {
    ls = memoryStorage({ qlm_web_cfg: '{"from":"browser"}' });
    fs.mkdirSync(dataDir(), { recursive: true });
    fs.writeFileSync(path.join(dataDir(), 'data.json'), '{"v":1,"keys":{"qlm_web_cfg":');
    fs.writeFileSync(path.join(dataDir(), 'data.json.tmp'), JSON.stringify(good));
    const s = makeStore({ now: () => 1700000000000 });
    const notices = [];
    s.onNotice((n) => notices.push(n));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await s.ready({ wizard: false })).toBe(true);
    expect(read('data.json.bad-1700000000000')).toBe('{"v":1,"keys":{"qlm_web_cfg":');
    expect(s.storage().getItem('qlm_web_cfg')).toBe('{"from":"tmp"}');
    expect(dataFile().keys.qlm_web_cfg).toBe('{"from":"tmp"}');
    expect(notices).toHaveLength(1);
    expect(notices[0].message).toContain('data.json.bad-1700000000000');
    expect(warn).toHaveBeenCalled();
  });

  test('without a usable tmp it starts empty but never copies the web view\'s storage over it', async () => {
    ls = memoryStorage({ qlm_web_cfg: '{"from":"browser"}', qlm_ws_stale: '{"stale":1}' });
    fs.mkdirSync(dataDir(), { recursive: true });
    fs.writeFileSync(path.join(dataDir(), 'data.json'), '\u0000\u0000garbage');
    fs.writeFileSync(path.join(dataDir(), 'data.json.tmp'), '{"v":1,"ke');
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const s = makeStore({ now: () => 42 });
    let seen = null;
    const onEvent = (e) => { seen = e.detail; };
    window.addEventListener('qlm:storage-notice', onEvent);
    try {
      expect(await s.ready({ wizard: false })).toBe(true);
    } finally { window.removeEventListener('qlm:storage-notice', onEvent); }
    expect(read('data.json.bad-42')).toBe('\u0000\u0000garbage');
    expect(s.storage().getItem('qlm_web_cfg')).toBeNull();
    expect(exists('canvases/stale.json')).toBe(false);
    expect(dataFile().keys).toEqual({});
    expect(seen && seen.code).toBe('data-file-bad');
  });

  test('a data.json without keys is copied aside before the web view\'s storage replaces it', async () => {
    ls = memoryStorage({ qlm_web_cfg: '{"from":"browser"}' });
    fs.mkdirSync(dataDir(), { recursive: true });
    fs.writeFileSync(path.join(dataDir(), 'data.json'), '{"legacy":{"a":1}}');
    const s = makeStore({ now: () => 7 });
    await s.ready({ wizard: false });
    expect(read('data.json.bad-7')).toBe('{"legacy":{"a":1}}');
    expect(dataFile().keys.qlm_web_cfg).toBe('{"from":"browser"}');
  });

  test('one that cannot be read is left untouched, never written over, and the user is told', async () => {
    fs.mkdirSync(dataDir(), { recursive: true });
    const stored = JSON.stringify({ v: 1, at: 5, keys: { qlm_web_cfg: '{"kept":1}' }, assets: {}, small: {} });
    fs.writeFileSync(path.join(dataDir(), 'data.json'), stored);
    fake.faults = (op, p) => (op === 'readTextFile' && p.endsWith('data.json') ? 'EIO' : undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const s = makeStore();
    const notices = [];
    s.onNotice((n) => notices.push(n));
    expect(await s.ready({ wizard: false })).toBe(true);
    fake.faults = null;
    s.storage().setItem('qlm_web_cfg', '{"new":1}');
    await s.flush();
    expect(read('data.json')).toBe(stored);
    expect(fs.readdirSync(dataDir()).filter((n) => n.startsWith('data.json.bad'))).toEqual([]);
    expect(notices.map((n) => n.code)).toContain('data-file-unreadable');
  });

  test('when it cannot be set aside it is never overwritten', async () => {
    fs.mkdirSync(dataDir(), { recursive: true });
    fs.writeFileSync(path.join(dataDir(), 'data.json'), 'not json');
    fake.faults = (op, p) => ((op === 'rename' || op === 'writeTextFile') && p.includes('data.json') ? 'disk says no' : undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const s = makeStore();
    expect(await s.ready({ wizard: false })).toBe(true);
    fake.faults = null;
    s.storage().setItem('qlm_web_cfg', '{}');
    await s.flush();
    expect(read('data.json')).toBe('not json');
  });
});

describe('notices wait until a screen takes them', () => {
  test('every notice of the start and after it is queued in order, not only the last', async () => {
    globalThis.QLMStorageNotices = createStorageNotices();
    try {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      fs.mkdirSync(dataDir(), { recursive: true });
      fs.writeFileSync(path.join(dataDir(), 'data.json'), 'not json');
      const s = makeStore({ now: () => 9 });
      await s.ready({ wizard: false });
      fake.faults = (op, p) => (op === 'rename' && p.endsWith('a.json.tmp') ? 'EIO' : undefined);
      s.storage().setItem('qlm_ws_a', '{}');
      expect(await s.flush()).toBe(false);
      fake.faults = null;
      expect(await s.flush()).toBe(true);
      const codes = globalThis.QLMStorageNotices.drain().map((n) => [n.code, n.source]);
      expect(codes).toEqual([['data-file-bad', 'file-store'], ['write-failed', 'file-store'], ['write-recovered', 'file-store']]);
    } finally { delete globalThis.QLMStorageNotices; }
  });
});

describe('a board or library file that cannot be read', () => {
  test.each([
    ['qlm_ws_ws_a', 'canvases/ws_a.json', '{"id":"ws_a","nodes":[1,2,3]}'],
    ['qlm_web_prompts', 'library/prompts.json', '[{"id":"p1","text":"a"}]'],
    ['qlm_web_groups', 'library/groups.json', '[{"id":"g1"}]'],
    ['qlm_web_outputs', 'library/gallery/index.json', '[{"name":"gen_1_1.png"}]'],
  ])('%s is left byte for byte: its key refuses writes and deletes, the user is told', async (key, rel, text) => {
    fs.mkdirSync(path.dirname(path.join(dataDir(), rel)), { recursive: true });
    fs.writeFileSync(path.join(dataDir(), rel), text);
    // data.json still holds an older copy of the key (as before a board moved to its file)
    fs.writeFileSync(path.join(dataDir(), 'data.json'), JSON.stringify({ v: 1, at: 1, keys: { [key]: '"older"' }, assets: { out_gen_2_2: { f: 'images/thumbs/x.jpg', k: 'dataurl', m: 'image/jpeg' } }, small: {} }));
    fake.faults = (op, p) => (op === 'readTextFile' && p === path.join(dataDir(), rel) ? 'EIO: i/o error' : undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const rebuild = vi.fn(async () => 0);
    globalThis.QLMStorageFileUpkeep = { rebuildGallery: rebuild };
    try {
      const s = makeStore();
      const notices = [];
      s.onNotice((n) => notices.push(n));
      expect(await s.ready({ wizard: false })).toBe(true);
      expect(s.storage().getItem(key)).toBeNull();
      expect(() => s.storage().setItem(key, '[]')).toThrow('文件无法读取');
      expect(() => s.storage().removeItem(key)).toThrow('文件无法读取');
      expect(s.runtime.set(key, [])).toBe(false);
      s.__internals.markDirty(key);
      s.storage().setItem('qlm_web_cfg', '{}');
      expect(await s.flushAll()).toBe(true);
      expect(fs.readFileSync(path.join(dataDir(), rel), 'utf8')).toBe(text);
      expect(dataFile().keys[key]).toBe('"older"');
      expect(notices.map((n) => n.code)).toEqual(['data-file-unreadable']);
      expect(notices[0].message).toContain(rel);
      expect(s.unreadableKeys()).toEqual({ [key]: rel });
      if (key === 'qlm_web_outputs') expect(rebuild).not.toHaveBeenCalled();
    } finally { delete globalThis.QLMStorageFileUpkeep; }
  });

  test('an unreadable gallery index is not replaced by the older gallery.json either', async () => {
    fs.mkdirSync(path.join(dataDir(), 'library/gallery'), { recursive: true });
    fs.writeFileSync(path.join(dataDir(), 'library/gallery/index.json'), '[{"name":"new"}]');
    fs.writeFileSync(path.join(dataDir(), 'library/gallery.json'), '[{"name":"old"}]');
    fake.faults = (op, p) => (op === 'readTextFile' && p.endsWith('index.json') ? 'EACCES' : undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const s = makeStore();
    await s.ready({ wizard: false });
    await s.flushAll();
    expect(read('library/gallery/index.json')).toBe('[{"name":"new"}]');
    expect(read('library/gallery.json')).toBe('[{"name":"old"}]');
  });

  test('a file that is simply missing is not blocked', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    expect(s.unreadableKeys()).toEqual({});
    expect(s.runtime.set('qlm_web_prompts', ['x'])).toBe(true);
    await s.flushAll();
    expect(read('library/prompts.json')).toBe('["x"]');
  });
});

describe('failed writes', () => {
  test('a failed board write keeps the key dirty, keeps the old file, shows a notice and is retried', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    s.storage().setItem('qlm_ws_a', '{"v":1}');
    await s.flush();
    const notices = [];
    s.onNotice((n) => notices.push(n));
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.faults = (op, p) => (op === 'rename' && p.endsWith('a.json.tmp') ? '磁盘已满' : undefined);
    s.storage().setItem('qlm_ws_a', '{"v":2}');
    expect(await s.flush()).toBe(false);
    expect(read('canvases/a.json')).toBe('{"v":1}');
    expect(exists('canvases/a.json.tmp')).toBe(false);
    expect(s.__internals.dirtyState().boards).toEqual(['qlm_ws_a']);
    expect(notices[0]).toMatchObject({ level: 'err', code: 'write-failed' });
    expect(notices[0].message).toContain('磁盘已满');
    // the error card reads the reason from the store itself
    expect(s.lastError).toContain('磁盘已满');
    fake.faults = null;
    // retried by itself, without another change
    await vi.waitFor(() => expect(read('canvases/a.json')).toBe('{"v":2}'));
    expect(notices.some((n) => n.code === 'write-recovered')).toBe(true);
  });

  // The screens show the failure for as long as the data directory refuses
  // writes: the store says when that starts and when it ends, whichever of
  // its writes failed (a file, or the flush as a whole).
  test.each([
    ['a board file', (op, p) => (op === 'rename' && p.endsWith('a.json.tmp') ? 'EROFS: read-only file system' : undefined), 'EROFS: read-only file system'],
    ['data.json', (op, p) => (op === 'writeTextFile' && p.endsWith('data.json.tmp') ? 'ENOSPC: no space left on device' : undefined), 'ENOSPC: no space left on device'],
    ['the flush as a whole', null, 'BigInt'],
  ])('a refused write of %s: failing until a flush writes all, one notice per run of failures', async (_, fault, why) => {
    const s = makeStore({ flushDelay: 60000, retryDelay: 60000 });
    await s.ready({ wizard: false });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const states = [];
    const notices = [];
    s.onDiskState((d) => states.push({ failing: d.failing, error: d.error }));
    s.onNotice((n) => notices.push(n.code));
    expect(s.diskState()).toMatchObject({ failing: false, error: '' });
    if (fault) fake.faults = fault;
    else s.__internals.small().broken = 10n; // cannot be written as JSON
    s.storage().setItem('qlm_ws_a', '{"v":2}');
    s.storage().setItem('k', '2');
    expect(await s.flush()).toBe(false);
    expect(await s.flushAll()).toBe(false);
    expect(s.diskState()).toMatchObject({ failing: true, pending: true });
    expect(s.diskState().error).toContain(why);
    expect(notices.filter((c) => c === 'write-failed')).toHaveLength(1);
    fake.faults = null;
    delete s.__internals.small().broken;
    expect(await s.flushAll()).toBe(true);
    expect(s.diskState()).toMatchObject({ failing: false, error: '', pending: false });
    expect(states.map((x) => x.failing)).toEqual([true, false]);
    expect(states[0].error).toContain(why);
    expect(notices).toEqual(['write-failed', 'write-recovered']);
    expect(read('canvases/a.json')).toBe('{"v":2}');
    expect(dataFile().keys.k).toBe('2');
  });

  test('a failed data.json write is retried and never falls back to writing in place', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    s.storage().setItem('k', '1');
    await s.flush();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.faults = (op, p) => (p.endsWith('data.json.tmp') && op === 'writeTextFile' ? 'EIO' : undefined);
    s.storage().setItem('k', '2');
    expect(await s.flush()).toBe(false);
    expect(dataFile().keys.k).toBe('1');
    fake.faults = null;
    expect(await s.flush()).toBe(true);
    expect(dataFile().keys.k).toBe('2');
  });

  test('a failed library write is retried', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.faults = (op, p) => (p.includes('prompts.json') ? 'EACCES' : undefined);
    s.storage().setItem('qlm_web_prompts', '["p"]');
    expect(await s.flush()).toBe(false);
    fake.faults = null;
    expect(await s.flush()).toBe(true);
    expect(read('library/prompts.json')).toBe('["p"]');
  });

  test('a flush that breaks as a whole keeps everything it took dirty', async () => {
    const s = makeStore({ flushDelay: 60000, retryDelay: 60000 });
    await s.ready({ wizard: false });
    s.storage().setItem('qlm_ws_a', '{}');
    s.storage().setItem('qlm_web_prompts', '[]');
    s.__internals.small().broken = 10n; // cannot be written as JSON
    s.__internals.markDataDirty();
    expect(await s.flush()).toBe(false);
    expect(s.__internals.dirtyState()).toMatchObject({ boards: ['qlm_ws_a'], library: ['qlm_web_prompts'], data: true });
    delete s.__internals.small().broken;
    expect(await s.flush()).toBe(true);
    expect(read('canvases/a.json')).toBe('{}');
  });

  test('a failed board delete is retried', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    s.storage().setItem('qlm_ws_gone', '{}');
    await s.flush();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.faults = (op) => (op === 'remove' ? 'EBUSY' : undefined);
    s.storage().removeItem('qlm_ws_gone');
    expect(await s.flush()).toBe(false);
    expect(exists('canvases/gone.json')).toBe(true);
    fake.faults = null;
    expect(await s.flush()).toBe(true);
    expect(exists('canvases/gone.json')).toBe(false);
  });
});

describe('value store', () => {
  const png = () => {
    const b = new Uint8Array(64);
    b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    for (let i = 8; i < 64; i++) b[i] = i;
    return b;
  };

  test('before a directory is known put answers false ("not-ready")', async () => {
    const s = makeStore();
    expect(await s.kv().put('imgblob_a', 'data:image/png;base64,AAAA')).toBe(false);
    expect(s.kv().lastError).toBe('not-ready');
  });

  test('two byte-identical images under two keys are one content-named file listed twice', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    expect(await s.kv().put('imgblob_a', new Blob([png()], { type: 'image/png' }))).toBe(true);
    expect(await s.kv().put('imgblob_b', new Blob([png()], { type: 'image/png' }))).toBe(true);
    const files = fs.readdirSync(path.join(dataDir(), 'images/canvas'));
    expect(files).toHaveLength(1);
    expect(files[0]).toMatch(/^[0-9a-f]{16}\.png$/);
    const { assets } = dataFile();
    expect(assets.imgblob_a).toEqual({ f: 'images/canvas/' + files[0], k: 'blob', m: 'image/png' });
    expect(assets.imgblob_b.f).toBe(assets.imgblob_a.f);
  });

  test('deleting one key never removes a file another key still names', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    await s.kv().put('imgblob_a', new Blob([png()], { type: 'image/png' }));
    await s.kv().put('imgblob_b', new Blob([png()], { type: 'image/png' }));
    const file = dataFile().assets.imgblob_a.f;
    expect(await s.deleteImageBytes(['imgblob_a'])).toEqual({ ok: true, moved: 0 });
    expect(exists(file)).toBe(true);
    expect(await s.kv().get('imgblob_b')).not.toBeNull();
    expect(await s.deleteImageBytes(['imgblob_b'])).toEqual({ ok: true, moved: 1 });
    expect(exists(file)).toBe(false);
    expect(exists('trash/canvas/' + path.basename(file))).toBe(true);
  });

  test('deleting both sharers at once moves the file; a board naming the key keeps it', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    await s.kv().put('imgblob_a', new Blob([png()], { type: 'image/png' }));
    await s.kv().put('imgblob_b', new Blob([png()], { type: 'image/png' }));
    await s.kv().put('imgblob_c', new Blob([new Uint8Array(30).fill(3)], { type: 'image/jpeg' }));
    const shared = dataFile().assets.imgblob_a.f;
    const cFile = dataFile().assets.imgblob_c.f;
    s.storage().setItem('qlm_ws_w', JSON.stringify({ nodes: [{ data: { img: { __blob: 'imgblob_c' } } }] }));
    expect(await s.deleteImageBytes(['imgblob_a', 'imgblob_b', 'imgblob_c'])).toEqual({ ok: true, moved: 1 });
    expect(exists(shared)).toBe(false);
    expect(exists(cFile)).toBe(true);
    expect(await s.kv().keys()).toEqual([]);
  });

  test('del removes the entry but leaves the shared file', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    await s.kv().put('imgblob_a', new Blob([png()], { type: 'image/png' }));
    const file = dataFile().assets.imgblob_a.f;
    expect(await s.kv().del('imgblob_a')).toBe(true);
    expect(await s.kv().del('imgblob_a')).toBe(false);
    expect(exists(file)).toBe(true);
  });

  test.each([
    ['out_orig_1', 'gallery', 'jpg', 'data:image/jpeg;base64,'],
    ['out_1', 'thumbs', 'webp', 'data:image/webp;base64,'],
    ['https://x/y.png', 'legacy', 'png', 'data:;base64,'],
    ['ref_1', 'canvas', 'gif', 'data:image/gif;base64,'],
  ])('a data URL under %s goes to images/%s/*.%s and reads back unchanged', async (key, sub, ext, prefix) => {
    const s = makeStore();
    await s.ready({ wizard: false });
    const url = prefix + Buffer.from('some image bytes ' + key).toString('base64');
    expect(await s.kv().put(key, url)).toBe(true);
    const a = dataFile().assets[key];
    expect(a.k).toBe('dataurl');
    expect(a.f).toMatch(new RegExp('^images/' + sub + '/[0-9a-f]{16}\\.' + ext + '$'));
    const back = await s.kv().get(key);
    expect(back).toBe(prefix === 'data:;base64,' ? 'data:image/png;base64,' + url.slice(prefix.length) : url);
  });

  test('bytes put with their type are stored as their data URL would be, and getBytes reads them back', async () => {
    const bytes = png();
    const url = 'data:image/png;base64,' + Buffer.from(bytes).toString('base64');
    const s = makeStore();
    await s.ready({ wizard: false });
    expect(await s.kv().put('out_orig_a', url)).toBe(true);
    expect(await s.kv().putBytes('out_orig_b', bytes, 'image/png')).toBe(true);
    const { assets } = dataFile();
    expect(assets.out_orig_b).toEqual(assets.out_orig_a);
    expect(await s.kv().get('out_orig_b')).toBe(url);
    expect(Buffer.from(await s.kv().getBytes('out_orig_b'))).toEqual(Buffer.from(bytes));
    expect(await s.kv().getBytes('missing')).toBeNull();
    // Anything but bytes is refused with a reason, as a failed write is.
    expect(await s.kv().putBytes('out_orig_c', url, 'image/png')).toBe(false);
    expect(s.kv().lastError).toBe('图片数据无效');
    expect(dataFile().assets.out_orig_c).toBeUndefined();
  });

  test('bytes put with {save: false} answer once their file is written and are named by the caller\'s one flush; a failed file write answers false', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    const dataWrites = [];
    fake.faults = (op, p) => {
      if ((op === 'writeTextFile' || op === 'writeFile') && p.endsWith('data.json.tmp')) dataWrites.push(p);
      if (op === 'writeFile' && p.includes('/images/') && fake.full) return 'ENOSPC: no space left on device';
      return undefined;
    };
    const list = [1, 2, 3].map((i) => ({ key: 'out_orig_' + i, bytes: Uint8Array.from([...png(), i]) }));
    const answers = await Promise.all(list.map((x) => s.kv().putBytes(x.key, x.bytes, 'image/png', { save: false })));
    expect(answers).toEqual([true, true, true]);
    // every file is on disk before the answer; nothing saved data.json yet
    expect(dataWrites).toEqual([]);
    for (const x of list) expect(Buffer.from(await s.kv().getBytes(x.key))).toEqual(Buffer.from(x.bytes));
    expect(await s.flushAll()).toBe(true);
    expect(dataWrites.length).toBe(1);
    expect(Object.keys(dataFile().assets)).toEqual(expect.arrayContaining(list.map((x) => x.key)));
    // a full disk: refused with its reason, nothing recorded under the key
    fake.full = true;
    expect(await s.kv().putBytes('out_orig_4', Uint8Array.from([...png(), 4]), 'image/png', { save: false })).toBe(false);
    expect(s.kv().lastError).toContain('ENOSPC');
    fake.full = false;
    expect(await s.kv().has('out_orig_4')).toBe(false);
    expect(await s.kv().putBytes('out_orig_4', Uint8Array.from([...png(), 4]), 'image/png', { save: false })).toBe(true);
  });

  test('bytes put with a Blob of them are written from the Blob; a Blob of another length is not used', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    const ops = [];
    fake.faults = (op, p) => { if (p.includes('/images/')) ops.push(op); };
    const bytes = Uint8Array.from([...png(), 9, 9]);
    expect(await s.kv().putBytes('out_orig_s', bytes, 'image/png', { blob: new Blob([bytes]) })).toBe(true);
    expect(ops.filter((o) => o.startsWith('write'))).toEqual(['writeBlob']);
    expect(Buffer.from(await s.kv().getBytes('out_orig_s'))).toEqual(Buffer.from(bytes));
    ops.length = 0;
    const other = Uint8Array.from([...png(), 8]);
    expect(await s.kv().putBytes('out_orig_t', other, 'image/png', { blob: new Blob([other, other]) })).toBe(true);
    expect(ops.filter((o) => o.startsWith('write'))).toEqual(['writeFile']);
    expect(Buffer.from(await s.kv().getBytes('out_orig_t'))).toEqual(Buffer.from(other));
  });

  test('putBlob writes a Blob named by the caller\'s digest from the Blob itself, as putBytes would have named it; a bad digest or an empty Blob is refused', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    const bytes = Uint8Array.from([...png(), 5, 6]);
    const sha16 = crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 16);
    const ops = [];
    fake.faults = (op, p) => { if (p.includes('/images/')) ops.push(op); };
    expect(await s.kv().putBlob('out_orig_p', new Blob([bytes]), 'image/png', { sha16, save: false })).toBe(true);
    expect(ops.filter((o) => o.startsWith('write'))).toEqual(['writeBlob']);
    expect(await s.flushAll()).toBe(true);
    expect(dataFile().assets.out_orig_p).toEqual({ f: 'images/gallery/' + sha16 + '.png', k: 'dataurl', m: 'image/png' });
    expect(await s.kv().get('out_orig_p')).toBe('data:image/png;base64,' + Buffer.from(bytes).toString('base64'));
    // the same bytes put as bytes land under the same name
    expect(await s.kv().putBytes('out_orig_q', bytes, 'image/png')).toBe(true);
    expect(dataFile().assets.out_orig_q.f).toBe(dataFile().assets.out_orig_p.f);
    for (const [blob, opts, why] of [
      [new Blob([bytes]), { sha16: 'xyz' }, '图片摘要无效'],
      [new Blob([bytes]), {}, '图片摘要无效'],
      [new Blob([]), { sha16 }, '图片数据无效'],
      [bytes, { sha16 }, '图片数据无效'],
    ]) {
      expect(await s.kv().putBlob('out_orig_r', blob, 'image/png', opts)).toBe(false);
      expect(s.kv().lastError).toBe(why);
    }
    expect(await s.kv().has('out_orig_r')).toBe(false);
  });

  test('Blobs put with {save: false} are written unsynced and the file system is synced once before data.json names them; a failed sync writes no data.json', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    const ops = [];
    fake.faults = (op, p, extra) => {
      if (op === 'writeBlob') ops.push('blob' + (extra.sync ? '+sync' : ''));
      if (op === 'syncFs') { ops.push('syncFs'); if (fake.syncFails) return 'EIO: i/o error'; }
      if ((op === 'writeTextFile' || op === 'writeFile') && p.endsWith('data.json.tmp')) ops.push('data.json');
      return undefined;
    };
    const put = (i, save) => {
      const bytes = Uint8Array.from([...png(), i]);
      return s.kv().putBlob('out_orig_u' + i, new Blob([bytes]), 'image/png', { sha16: crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 16), save });
    };
    expect(await Promise.all([put(1, false), put(2, false)])).toEqual([true, true]);
    expect(await s.flushAll()).toBe(true);
    expect(ops).toEqual(['blob', 'blob', 'syncFs', 'data.json']);
    // nothing new unsynced: the next save of data.json does not sync again
    ops.length = 0;
    s.storage().setItem('k', 'v2');
    expect(await s.flushAll()).toBe(true);
    expect(ops).toEqual(['data.json']);
    // a put that saves at once is synced on its own
    ops.length = 0;
    expect(await put(3, true)).toBe(true);
    expect(ops).toEqual(['blob+sync', 'data.json']);
    // a sync that fails: data.json is not written, the flush says so, and the next one syncs again
    ops.length = 0;
    expect(await put(4, false)).toBe(true);
    fake.syncFails = true;
    expect(await s.flushAll()).toBe(false);
    expect(ops.filter((o) => o === 'data.json')).toEqual([]);
    expect(dataFile().assets.out_orig_u4).toBeUndefined();
    fake.syncFails = false;
    ops.length = 0;
    expect(await s.flushAll()).toBe(true);
    expect(ops).toEqual(['syncFs', 'data.json']);
    expect(dataFile().assets.out_orig_u4).toBeDefined();
  });

  test('fileEntry names a stored file with the size and CRC-32 the host read; anything else answers null', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    const bytes = Uint8Array.from([...png(), 1, 2, 3]);
    expect(await s.kv().putBytes('out_orig_f', bytes, 'image/png')).toBe(true);
    expect(await s.kv().put('note', 'hello')).toBe(true);
    const e = await s.kv().fileEntry('out_orig_f');
    expect(e).toEqual({ from: path.join(dataDir(), dataFile().assets.out_orig_f.f), size: bytes.length, crc: zlibCrc(bytes) });
    for (const k of ['note', 'missing']) expect(await s.kv().fileEntry(k)).toBeNull();
    fake.faults = (op) => (op === 'crc32' ? 'EIO' : undefined);
    expect(await s.kv().fileEntry('out_orig_f')).toBeNull();
  });

  test('a text that is not a data URL lives in small; logPut/logAll round-trip', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    expect(await s.kv().put('note', 'hello')).toBe(true);
    expect(await s.kv().kvPut('obj', { a: 1 })).toBe(true);
    expect(await s.kv().logPut({ id: 'x1', op: 'save' })).toBe(true);
    s.__internals.small()['log:bad'] = '{';
    await s.flush();
    expect(dataFile().small).toMatchObject({ note: 'hello', obj: '{"a":1}', 'log:x1': '{"id":"x1","op":"save"}' });
    expect(await s.kv().get('note')).toBe('hello');
    expect(await s.kv().kvGet('obj')).toBe('{"a":1}');
    expect(await s.kv().logAll()).toEqual([{ id: 'x1', op: 'save' }]);
    expect(await s.kv().keys()).toEqual(['note', 'obj', 'log:x1', 'log:bad']);
  });

  test('a failed image write answers false (never a truthy object) and keeps the earlier entry', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    await s.kv().put('imgblob_a', new Blob([png()], { type: 'image/png' }));
    const before = dataFile().assets.imgblob_a;
    const swallowed = [];
    globalThis.QLMMetricsSwallow = (scope, e) => swallowed.push([scope, String(e && e.message || e)]);
    const audit = [];
    globalThis.QLMGalleryAudit = { noteWrite: (...a) => audit.push(a) };
    try {
      fake.faults = (op, p) => (p.includes('images/') && op === 'writeFile' ? '空间不足' : undefined);
      const r = await s.kv().put('imgblob_a', new Blob([new Uint8Array(40).fill(9)], { type: 'image/png' }));
      expect(r).toBe(false);
      expect(s.kv().lastError).toContain('空间不足');
      expect(swallowed[0][0]).toBe('file-kv-put');
      expect(audit[0]).toEqual(['imgblob_a', false, s.kv().lastError]);
      fake.faults = null;
      await s.flush();
      expect(dataFile().assets.imgblob_a).toEqual(before);
    } finally {
      delete globalThis.QLMMetricsSwallow;
      delete globalThis.QLMGalleryAudit;
    }
  });
});

describe('host flush request', () => {
  test('"qlm-flush-request" flushes pending changes and answers "qlm-flush-done"', async () => {
    const s = makeStore({ flushDelay: 60000 });
    s.attach();
    await s.ready({ wizard: false });
    expect(fake.listenerCount('qlm-flush-request')).toBe(1);
    s.storage().setItem('qlm_ws_late', '{"late":true}');
    // the host waits beyond its short answer wait only once told the flush began
    let startedBeforeWrite = null;
    await fake.page.event.listen('qlm-flush-started', () => { startedBeforeWrite = !exists('canvases/late.json'); });
    const done = fake.nextEmit('qlm-flush-done');
    fake.hostEmit('qlm-flush-request', { id: 7 });
    expect(await done).toEqual({ ok: true, id: 7 });
    expect(fake.emitted.filter((e) => e.event.startsWith('qlm-flush'))).toEqual([
      { event: 'qlm-flush-started', payload: { id: 7 } },
      { event: 'qlm-flush-done', payload: { ok: true, id: 7 } },
    ]);
    expect(startedBeforeWrite).toBe(true);
    expect(read('canvases/late.json')).toBe('{"late":true}');
    expect(read('_boot.log')).toMatch(/Z exit-flush ok=true\n$/);
  });

  test('a failing flush answers ok false with what is not on disk and why', async () => {
    const s = makeStore({ flushDelay: 60000 });
    s.attach();
    await s.ready({ wizard: false });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.faults = (op, p) => (op === 'rename' && !p.includes('data.json') ? 'EROFS' : undefined);
    s.storage().setItem('qlm_ws_late', '{}');
    s.storage().setItem('qlm_web_prompts', '[]');
    const done = fake.nextEmit('qlm-flush-done');
    fake.hostEmit('qlm-flush-request', { id: 4 });
    expect(await done).toEqual({ ok: false, id: 4, unsaved: { boards: ['late'], moreBoards: 0, results: 0, other: true, error: 'EROFS' } });
    // the page's own account wins when it has one
    globalThis.QLMUnsavedWork = { report: () => ({ boards: ['画布一'], moreBoards: 0, results: 3, other: false, error: 'EROFS' }) };
    try {
      const again = fake.nextEmit('qlm-flush-done');
      fake.hostEmit('qlm-flush-request', { id: 5 });
      expect(await again).toEqual({ ok: false, id: 5, unsaved: { boards: ['画布一'], moreBoards: 0, results: 3, other: false, error: 'EROFS' } });
    } finally { delete globalThis.QLMUnsavedWork; }
  });

  test('a quit while the first start still asks for the data directory answers ok at once: nothing of the user\'s exists yet', async () => {
    const s = makeStore({ flushDelay: 60000, doc: document });
    s.attach();
    const p = s.ready({});
    await vi.waitFor(() => expect(document.querySelector('.qlm-first-start')).not.toBeNull());
    const done = fake.nextEmit('qlm-flush-done');
    fake.hostEmit('qlm-flush-request', { id: 9 });
    expect(await done).toEqual({ ok: true, id: 9 });
    // once a directory is chosen, a flush request flushes as before
    document.querySelectorAll('.qlm-first-start button')[1].click();
    expect(await p).toBe(true);
    s.storage().setItem('qlm_ws_after', '{}');
    const again = fake.nextEmit('qlm-flush-done');
    fake.hostEmit('qlm-flush-request', { id: 10 });
    expect(await again).toEqual({ ok: true, id: 10 });
    expect(exists('canvases/after.json')).toBe(true);
  });

  test('leaving the page flushes at once', async () => {
    const s = makeStore({ flushDelay: 60000, win: window, doc: document });
    s.attach();
    await s.ready({ wizard: false });
    s.storage().setItem('qlm_ws_b', '{}');
    window.dispatchEvent(new Event('pagehide'));
    await vi.waitFor(() => expect(exists('canvases/b.json')).toBe(true));
  });
});

describe('log, directory moves', () => {
  test('a _boot.log over 256 KiB is cut to its last 65,536 characters before the line is added', async () => {
    const s = makeStore({ now: () => Date.UTC(2026, 0, 2, 3, 4, 5, 6) });
    await s.ready({ wizard: false });
    const big = 'a'.repeat(300000 - 10) + '0123456789';
    fs.writeFileSync(path.join(dataDir(), '_boot.log'), big);
    await s.logLine('hello');
    const log = read('_boot.log');
    expect(log).toBe(big.slice(-65536) + '2026-01-02T03:04:05.006Z hello\n');
    await s.logLine('again');
    expect(read('_boot.log').endsWith('hello\n2026-01-02T03:04:05.006Z again\n')).toBe(true);
  });

  test.each([
    ['the crash log\'s scrubber', true],
    ['the built-in masks when no scrubber is loaded', false],
  ])('every _boot.log line goes through %s', async (_what, withCrashLog) => {
    const saved = {};
    for (const k of ['QLMCrashLog', 'QLMRedact', 'QLMMetricsSwallow', 'QLMRuntimeMetrics', 'QLMPerf']) saved[k] = globalThis[k];
    try {
      if (withCrashLog) {
        localStorage.setItem('qlm_web_cfg', JSON.stringify({ providers: [{ id: 'p', keys: [{ id: 'k', value: 'sk-configured-98765' }] }] }));
        vi.resetModules();
        await import('../settings/crash-log.js');
      } else {
        delete globalThis.QLMCrashLog;
        delete globalThis.QLMRedact;
      }
      const s = makeStore();
      await s.ready({ wizard: false });
      await s.logLine('GET https://api.test/v1/images?key=AIzaSyQuery123456&x=1 with Authorization: Bearer tok.en-abcdef123');
      if (withCrashLog) await s.logLine('saved with sk-configured-98765');
      const log = read('_boot.log');
      expect(log).not.toMatch(/AIzaSyQuery123456|tok\.en-abcdef123|sk-configured-98765/);
      expect(log).toContain('key=***');
    } finally {
      localStorage.removeItem('qlm_web_cfg');
      for (const [k, v] of Object.entries(saved)) { if (v === undefined) delete globalThis[k]; else globalThis[k] = v; }
    }
  });

  test('migrateTo a non-empty folder fails with the host\'s text, no reload and no change', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    const target = path.join(fake.root, 'full');
    fs.mkdirSync(target);
    fs.writeFileSync(path.join(target, 'x'), '1');
    await expect(s.migrateTo(target)).rejects.toThrow('目标目录不是空目录');
    expect(reload).not.toHaveBeenCalled();
    expect(ls.getItem('qlm.dataDir')).toBe(dataDir());
    expect(await s.migrateTo(dataDir())).toBe(false);
    expect(await s.migrateTo('')).toBe(false);
  });

  test('migrateTo copies the flushed directory, stores the new place and reloads', async () => {
    const s = makeStore({ flushDelay: 60000 });
    await s.ready({ wizard: false });
    s.storage().setItem('qlm_ws_m', '{"m":1}');
    const target = path.join(fake.root, 'moved');
    expect(await s.migrateTo(target)).toBe(true);
    expect(fs.readFileSync(path.join(target, 'canvases/m.json'), 'utf8')).toBe('{"m":1}');
    expect(ls.getItem('qlm.dataDir')).toBe(target);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  test.each([
    ['switchTo', (s, to) => s.switchTo(to)],
    ['migrateTo', (s, to) => s.migrateTo(to)],
  ])('%s after a failed flush neither switches nor reloads, and says why', async (_name, leave) => {
    const s = makeStore({ flushDelay: 60000, retryDelay: 60000 });
    await s.ready({ wizard: false });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    s.storage().setItem('qlm_ws_unsaved', '{"edit":1}');
    fake.faults = (op, p) => (op === 'rename' && p.endsWith('unsaved.json.tmp') ? '磁盘已满' : undefined);
    const target = path.join(fake.root, 'next');
    await expect(leave(s, target)).rejects.toThrow(/^资料目录保存失败，未切换：.*磁盘已满/);
    expect(reload).not.toHaveBeenCalled();
    expect(ls.getItem('qlm.dataDir')).toBe(dataDir());
    expect(fs.existsSync(target)).toBe(false);
    // The edit is still held and written once the disk takes it.
    fake.faults = null;
    expect(await s.flushAll()).toBe(true);
    expect(read('canvases/unsaved.json')).toBe('{"edit":1}');
  });

  test('switchTo flushes, stores the directory and reloads', async () => {
    const s = makeStore({ flushDelay: 60000 });
    await s.ready({ wizard: false });
    s.storage().setItem('qlm_ws_s', '{}');
    expect(await s.switchTo('')).toBe(false);
    expect(await s.switchTo('/somewhere/else')).toBe(true);
    expect(exists('canvases/s.json')).toBe(true);
    expect(ls.getItem('qlm.dataDir')).toBe('/somewhere/else');
    expect(reload).toHaveBeenCalledTimes(1);
  });

  test('the export folder is granted again without being recorded', async () => {
    const exportDir = path.join(fake.root, 'exports');
    fs.mkdirSync(dataDir(), { recursive: true });
    fs.writeFileSync(path.join(dataDir(), 'data.json'), JSON.stringify({ v: 1, at: 1, keys: { 'qlm.downloadDir': JSON.stringify(exportDir) }, assets: {}, small: {} }));
    const s = makeStore();
    await s.ready({ wizard: false });
    expect(fake.invoked.at(-1)).toEqual({ command: 'grant_dir', args: { dir: exportDir, record: false } });
    expect(fs.readFileSync(path.join(fake.configDir, 'data-dir.txt'), 'utf8')).toBe(dataDir());
  });
});

describe('smaller truths of the store', () => {
  test('a Result-form write keeps the reason the store refused it', async () => {
    const s = makeStore();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const L = globalThis.QLMStorageLocal;
    const before = L.create({ storage: s.storage() }).set('qlm_ws_x', {});
    expect(before.error).toMatchObject({ category: 'unavailable' });
    await s.ready({ wizard: false });
    const r = L.create({ storage: s.storage() }).set('qlm_ws_../evil', { a: 1 });
    expect(r.ok).toBe(false);
    expect(r.error).toMatchObject({ category: 'validation', retryable: false });
    expect(r.error.message).toContain('画布键名无效');
  });

  test('an image put answers false while the data.json naming its file could not be written, true once it could', async () => {
    const s = makeStore({ flushDelay: 60000, retryDelay: 60000 });
    await s.ready({ wizard: false });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.faults = (op, p) => (op === 'writeTextFile' && p.endsWith('data.json.tmp') ? '磁盘已满' : undefined);
    const img = new Blob([new Uint8Array(32).fill(5)], { type: 'image/png' });
    expect(await s.kv().put('imgblob_p', img)).toBe(false);
    expect(s.kv().lastError).toContain('data.json');
    expect(dataFile().assets.imgblob_p).toBeUndefined();
    fake.faults = null;
    expect(await s.kv().put('imgblob_q', img)).toBe(true);
    expect(Object.keys(dataFile().assets).sort()).toEqual(['imgblob_p', 'imgblob_q']);
  });

  test('bytes is a function on the file store and on the browser runtime store alike', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    s.runtime.rawSet('ab', 'cd');
    expect(typeof s.runtime.bytes).toBe('function');
    expect(typeof globalThis.QLMStorageRuntime.bytes).toBe('function');
    expect(s.runtime.bytes()).toBeGreaterThanOrEqual(8);
    expect(typeof globalThis.QLMStorageRuntime.bytes()).toBe('number');
  });

  test('setDir never takes a directory it did not load as loaded: nothing is written over it', async () => {
    fs.mkdirSync(dataDir(), { recursive: true });
    const stored = JSON.stringify({ v: 1, at: 1, keys: { qlm_web_cfg: '{"mine":1}' }, assets: {}, small: {} });
    fs.writeFileSync(path.join(dataDir(), 'data.json'), stored);
    await fake.page.core.invoke('grant_dir', { dir: dataDir() });
    const s = makeStore();
    expect(await s.setDir(dataDir())).toBe(false);
    expect(s.runtime.set('qlm_web_cfg', {})).toBe(false);
    expect(await s.kv().put('imgblob_a', 'data:image/png;base64,AAAA')).toBe(false);
    expect(await s.flush()).toBe(false);
    expect(read('data.json')).toBe(stored);
  });
});

describe('runtime key-value store', () => {
  test('get/set/rawGet/rawSet/remove/bytes', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    s.storage().clear();
    const r = s.runtime;
    expect(r.set('a', { x: 1 })).toBe(true);
    expect(r.get('a', null)).toEqual({ x: 1 });
    expect(r.rawSet('e', '')).toBe(true);
    expect(r.get('e', 'fb')).toBe('fb');
    expect(r.rawGet('e', 'fb')).toBe('');
    expect(r.rawSet('bad', '{')).toBe(true);
    expect(r.get('bad', 'fb')).toBe('fb');
    expect(r.rawGet('missing', 'fb')).toBe('fb');
    expect(r.remove('a')).toBe(true);
    expect(r.get('a', 'gone')).toBe('gone');
    expect(r.bytes()).toBe(2 * ('e'.length + 'bad'.length + 1));
    expect(r.indexedDb).toBe(s.kv());
    const st = s.storage();
    expect(st.length).toBe(2);
    expect(st.key(0)).toBe('e');
    expect(st.key(5)).toBeNull();
    st.clear();
    expect(st.length).toBe(0);
  });
});
