// @vitest-environment node
import { describe, test, expect, beforeAll, afterAll, vi } from 'vitest';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { rawZip, zeroDeflate } from '../test-fakes/zip-fixtures.js';
import { installInlineWorker } from '../test-fakes/inline-worker.js';
import crypto from 'node:crypto';
import * as fflate from 'fflate';
import { QLMStorageZip as Z } from './zip.js';

// The reader's inflater, watched: what it is handed and what it gives back.
vi.mock('fflate', async (importOriginal) => {
  const real = await importOriginal();
  return { ...real, inflateSync: vi.fn(real.inflateSync) };
});

let tmp;
beforeAll(() => { tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-zip-')); });
afterAll(() => { fs.rmSync(tmp, { recursive: true, force: true }); });

const enc = new TextEncoder();
const blobOf = (buf) => new Blob([buf]);
const bytesOfBlob = async (b) => Buffer.from(await b.arrayBuffer());

async function readAll(zip) {
  const out = {};
  for (const name of Object.keys(zip.files)) out[name] = Buffer.from(await zip.files[name].async('bytes'));
  return out;
}

test('crc32 of the standard check text', () => {
  expect(Z.crc32(enc.encode('123456789'))).toBe(0xcbf43926);
  expect(Z.crc32(enc.encode('6789'), Z.crc32(enc.encode('12345')))).toBe(0xcbf43926);
  expect(Z.crc32(new Uint8Array(0))).toBe(0);
});

test.each([
  ['a/b.png', true], ['images/图片 一.png', true], ['x', true], ['dir/', true],
  ['', false], ['/etc/x', false], ['\\x', false], ['C:x', false], ['c:/x', false], ['a\\b', false],
  ['../x', false], ['a/../x', false], ['a/..', false], ['a\u0000b', false], ['a\nb', false], ['a\u007fb', false],
  ['x'.repeat(255), true], ['x'.repeat(256), false], ['图'.repeat(85), true], ['图'.repeat(86), false],
])('safeEntryName(%j) is %s', (name, ok) => {
  expect(Z.safeEntryName(name)).toBe(ok);
});

describe('writer and reader', () => {
  test('a round trip keeps names and bytes of texts, bytes and Blobs', async () => {
    const w = Z.wCreateStoreZip();
    const random = Buffer.alloc(3 * 1048576 + 7);
    for (let i = 0; i < random.length; i++) random[i] = (i * 2654435761) >>> 24;
    await w.add('qlm-backup.json', '{"app":"orvelle","名":"值"}');
    await w.add('images/参考图 1.png', blobOf(random));
    await w.add('plugin-files/p1/empty.bin', new Uint8Array(0));
    const zip = await w.generate();
    expect(zip.type).toBe('application/zip');
    const opened = await Z.wOpenZipBlob(zip);
    expect(Object.keys(opened.files)).toEqual(['qlm-backup.json', 'images/参考图 1.png', 'plugin-files/p1/empty.bin']);
    expect(await opened.file('qlm-backup.json').async('string')).toBe('{"app":"orvelle","名":"值"}');
    expect(Buffer.from(await opened.file('images/参考图 1.png').async('bytes')).equals(random)).toBe(true);
    expect(await opened.file('plugin-files/p1/empty.bin').async('base64')).toBe('');
    expect(await opened.file('qlm-backup.json').async('base64')).toBe(Buffer.from('{"app":"orvelle","名":"值"}').toString('base64'));
    expect(opened.file('nope')).toBeNull();
  }, 60000);

  test('the written archive passes unzip -t with its Chinese name intact', async () => {
    const w = Z.wCreateStoreZip();
    await w.add('images/猫咪 照片.png', blobOf(Buffer.from('png bytes')));
    await w.add('说明.txt', '你好');
    const file = path.join(tmp, 'written.zip');
    fs.writeFileSync(file, await bytesOfBlob(await w.generate()));
    const test = execFileSync('unzip', ['-t', file], { encoding: 'utf8' });
    expect(test).toMatch(/No errors detected/);
    expect(execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).trim().split('\n')).toEqual(['images/猫咪 照片.png', '说明.txt']);
    const out = path.join(tmp, 'x');
    execFileSync('unzip', ['-q', '-o', file, '-d', out]);
    expect(fs.readFileSync(path.join(out, '说明.txt'), 'utf8')).toBe('你好');
    expect(fs.statSync(path.join(out, '说明.txt')).mode & 0o777).toBe(0o644);
  }, 60000);

  test('an archive made by zip -9 (deflated, with folders) is read', async () => {
    const src = path.join(tmp, 'src');
    fs.mkdirSync(path.join(src, 'assets'), { recursive: true });
    const text = '提示词 '.repeat(5000);
    const noise = Buffer.alloc(200000);
    for (let i = 0; i < noise.length; i++) noise[i] = (i * 7919 + (i >> 3)) & 255;
    fs.writeFileSync(path.join(src, 'manifest.json'), text);
    fs.writeFileSync(path.join(src, 'assets', 'noise.bin'), noise);
    const file = path.join(tmp, 'made.zip');
    execFileSync('zip', ['-9', '-r', '-q', file, 'manifest.json', 'assets'], { cwd: src });
    const blob = blobOf(fs.readFileSync(file));
    const entries = await Z.wZipParseEntries(blob);
    expect(entries.find((e) => e.name === 'manifest.json').method).toBe(8);
    expect(entries.some((e) => e.name === 'assets/' && e.dir)).toBe(true);
    const all = await readAll(await Z.wOpenZipBlob(blob));
    expect(Object.keys(all).sort()).toEqual(['assets/noise.bin', 'manifest.json']);
    expect(all['manifest.json'].toString('utf8')).toBe(text);
    expect(all['assets/noise.bin'].equals(noise)).toBe(true);
  }, 60000);

  test('a stored entry of a Blob is read with the slice of the archive holding its bytes; a deflated one or bytes give no slice', async () => {
    const data = Buffer.alloc(70000);
    for (let i = 0; i < data.length; i++) data[i] = (i * 31) & 255;
    const w = Z.wCreateStoreZip({ now: new Date(2024, 0, 2) });
    await w.add('qlm-backup.json', '{}');
    await w.add('images/a.png', new Uint8Array(data));
    const blob = await w.generate();
    const entry = (await Z.wZipParseEntries(blob)).find((e) => e.name === 'images/a.png');
    const got = await Z.wZipReadEntrySlice(blob, entry);
    expect(Buffer.from(got.bytes).equals(data)).toBe(true);
    expect(Buffer.from(await got.blob.arrayBuffer()).equals(data)).toBe(true);
    expect((await Z.wZipReadEntrySlice(new Uint8Array(await blob.arrayBuffer()), entry)).blob).toBeNull();
    const deflated = blobOf(rawZip([{ name: 'a.txt', data: zlib.deflateRawSync(Buffer.from('hello hello')), plain: Buffer.from('hello hello'), method: 8 }]));
    const d = (await Z.wZipParseEntries(deflated))[0];
    const dgot = await Z.wZipReadEntrySlice(deflated, d);
    expect(Buffer.from(dgot.bytes).toString()).toBe('hello hello');
    expect(dgot.blob).toBeNull();
    // a damaged entry is refused as wZipReadEntry refuses it
    const bad = Buffer.from(await blob.arrayBuffer());
    bad[bad.indexOf(data.subarray(0, 64)) + 10] ^= 1;
    await expect(Z.wZipReadEntrySlice(blobOf(bad), entry)).rejects.toThrow('ZIP 条目校验失败：images/a.png');
  });

  test('an entry reader checks stored entries off the page\'s thread: the slice, the SHA-256 and the first bytes; refusals say what wZipReadEntry says', async () => {
    const restore = installInlineWorker(Z._internals.ENTRY_WORKER_SOURCE);
    try {
      const data = Buffer.alloc(300000);
      for (let i = 0; i < data.length; i++) data[i] = (i * 2654435761) >>> 24;
      const w = Z.wCreateStoreZip({ now: new Date(2024, 0, 2) });
      await w.add('qlm-backup.json', '{}');
      await w.add('images/图.png', new Uint8Array(data));
      await w.add('images/b.png', new Uint8Array([1, 2, 3]));
      const blob = await w.generate();
      const entries = await Z.wZipParseEntries(blob);
      const reader = Z.wZipEntryReader({ workers: 2 });
      const got = await Promise.all(entries.slice(1).map((e) => reader.read(blob, e)));
      const bytesOf = [data, Buffer.from([1, 2, 3])];
      for (let i = 0; i < 2; i++) {
        expect(Buffer.from(await got[i].blob.arrayBuffer()).equals(bytesOf[i])).toBe(true);
        expect(Buffer.from(got[i].digest).toString('hex')).toBe(crypto.createHash('sha256').update(bytesOf[i]).digest('hex'));
        expect(Buffer.from(got[i].head).equals(bytesOf[i].subarray(0, 256))).toBe(true);
      }
      // the reads went to both workers
      expect(restore.made.length).toBe(2);
      const flipped = Buffer.from(await blob.arrayBuffer());
      flipped[flipped.indexOf(data.subarray(0, 64)) + 100] ^= 1;
      await expect(reader.read(blobOf(flipped), entries[1])).rejects.toThrow('ZIP 条目校验失败：images/图.png');
      const renamed = Buffer.from(await blob.arrayBuffer());
      renamed[entries[2].localOffset + 30] ^= 1;
      await expect(reader.read(blobOf(renamed), entries[2])).rejects.toThrow('ZIP 条目头损坏：images/b.png');
      await expect(reader.read(blob, { ...entries[1], compSize: 5 })).rejects.toThrow('ZIP 条目大小与目录不符');
      reader.close();
      expect(restore.made.every((x) => x.terminated)).toBe(true);
      await expect(reader.read(blob, entries[1])).rejects.toThrow('已关闭');
    } finally { restore(); }
    // without workers there is no reader
    const none = installInlineWorker('');
    globalThis.Worker = undefined;
    try { expect(Z.wZipEntryReader()).toBeNull(); } finally { none(); }
  });

  test('the writer refuses unsafe names, a 65,536th entry and passing 4 GiB', async () => {
    const w = Z.wCreateStoreZip();
    await expect(w.add('../x', 'a')).rejects.toThrow('ZIP 条目名非法：../x');
    await expect(w.add('big.bin', { size: 2 ** 32, slice() { throw new Error('not read'); } })).rejects.toThrow('ZIP 超过 4GB 上限');
    await expect(w.add('big2.bin', { size: 2 ** 32 - 100, slice() { throw new Error('not read'); } })).rejects.toThrow('ZIP 超过 4GB 上限');
    const many = Z.wCreateStoreZip();
    const empty = new Uint8Array(0);
    const adds = [];
    for (let i = 0; i < 65535; i++) adds.push(many.add('f' + i, empty));
    await Promise.all(adds);
    await expect(many.add('one-more', empty)).rejects.toThrow('ZIP 条目数超过上限 65535');
    expect(many.count).toBe(65535);
  }, 120000);
});

test('with a sink the archive is handed over piece by piece and is the same archive', async () => {
  const random = Buffer.alloc(2 * 1048576 + 3);
  for (let i = 0; i < random.length; i++) random[i] = (i * 2246822519) >>> 24;
  const now = new Date(2024, 4, 6, 7, 8, 10);
  const fill = async (w) => {
    await w.add('qlm-backup.json', '{"a":1}');
    await w.add('images/a.png', blobOf(random));
    await w.add('images/b.png', new Uint8Array([1, 2, 3]));
    return w.generate();
  };
  const whole = await bytesOfBlob(await fill(Z.wCreateStoreZip({ now })));
  const pieces = [];
  const answer = await fill(Z.wCreateStoreZip({ now, sink: async (p) => { pieces.push(p instanceof Blob ? await bytesOfBlob(p) : Buffer.from(p)); } }));
  const streamed = Buffer.concat(pieces);
  expect(answer).toEqual({ count: 3, bytes: streamed.length });
  expect(streamed.equals(whole)).toBe(true);
  const file = path.join(tmp, 'streamed.zip');
  fs.writeFileSync(file, streamed);
  expect(execFileSync('unzip', ['-t', file], { encoding: 'utf8' })).toContain('No errors detected');
}, 60000);

test('a file the sink appends by itself ({from, size, crc}) makes the same archive as its bytes; without a sink or with a bad reference it is refused', async () => {
  const random = Buffer.alloc(1048576 + 5);
  for (let i = 0; i < random.length; i++) random[i] = (i * 2654435761) >>> 24;
  const disk = path.join(tmp, 'on-disk.png');
  fs.writeFileSync(disk, random);
  const now = new Date(2024, 4, 6, 7, 8, 10);
  const fill = async (w, image) => {
    await w.add('qlm-backup.json', '{"a":1}');
    await w.add('images/a.png', image);
    await w.add('images/b.png', new Uint8Array([1, 2, 3]));
    return w.generate();
  };
  const collect = () => {
    const pieces = [];
    return { pieces, sink: async (p) => { pieces.push(p && typeof p.from === 'string' ? fs.readFileSync(p.from) : p instanceof Blob ? await bytesOfBlob(p) : Buffer.from(p)); } };
  };
  const a = collect();
  await fill(Z.wCreateStoreZip({ now, sink: a.sink }), new Uint8Array(random));
  const b = collect();
  await fill(Z.wCreateStoreZip({ now, sink: b.sink }), { from: disk, size: random.length, crc: Z.crc32(random) });
  expect(Buffer.concat(b.pieces).equals(Buffer.concat(a.pieces))).toBe(true);
  const ref = { from: disk, size: random.length, crc: Z.crc32(random) };
  await expect(Z.wCreateStoreZip().add('images/a.png', ref)).rejects.toThrow('ZIP 条目名非法：images/a.png');
  for (const bad of [{ from: disk, size: -1, crc: 0 }, { from: disk, size: 1.5, crc: 0 }, { from: disk, size: 1, crc: 2 ** 32 }, { from: 7, size: 1, crc: 0 }]) {
    await expect(Z.wCreateStoreZip({ now, sink: async () => {} }).add('images/a.png', bad)).rejects.toThrow('ZIP 条目名非法');
  }
});

test.each([
  ['a fitting stored entry', { name: 'a', method: 0, size: 5, compSize: 5, flags: 0 }, ''],
  ['a fitting deflated entry', { name: 'a', method: 8, size: 5000, compSize: 40, flags: 0 }, ''],
  ['a deflated entry far larger than declared', { name: 'images/a.png', method: 8, size: 2048, compSize: 1048576, flags: 0 }, 'ZIP 条目大小与目录不符：images/a.png'],
  ['a stored entry of two sizes', { name: 'b', method: 0, size: 5, compSize: 6, flags: 0 }, 'ZIP 条目大小与目录不符：b'],
  ['a declared size over the cap', { name: 'c', method: 0, size: 10 * 1048576 + 1, compSize: 10 * 1048576 + 1, flags: 0 }, 'ZIP 条目超出大小上限：c'],
  ['an unknown method', { name: 'd', method: 9, size: 1, compSize: 1, flags: 0 }, 'ZIP 压缩方式不支持（method=9）：d'],
  ['an encrypted entry', { name: 'e', method: 0, size: 1, compSize: 1, flags: 1 }, 'ZIP 条目已加密，无法读取：e'],
])('the directory check of %s', (_, entry, message) => {
  const run = () => Z.wZipCheckEntry(entry, { maxEntryBytes: 10 * 1048576 });
  if (message) expect(run).toThrow(message); else expect(run).not.toThrow();
});

describe('refusals', () => {
  const ok = { name: 'ok.txt', data: 'fine' };

  // A stream too long for its declared size is refused by the directory
  // alone; one short enough to pass is inflated into a buffer of the
  // declared size and one byte more, which the inflater never outgrows: the
  // longer stream shows by that byte. Memory stays at the declared size.
  test.each([
    ['64 MiB', 64, 0],
    ['1 MiB from a stream within the declared size\'s bound', 1, 1],
  ])('a 1 KiB-declared entry inflating to %s is refused without inflating it all', async (_, mib, inflated) => {
    const packed = await zeroDeflate(mib);
    const zip = rawZip([{ name: 'bomb.bin', data: packed, method: 8, size: 1024, crc: 0 }]);
    const opened = await Z.wOpenZipBlob(blobOf(zip));
    fflate.inflateSync.mockClear();
    await expect(opened.file('bomb.bin').async('bytes')).rejects.toThrow('ZIP 条目大小与目录不符：bomb.bin');
    expect(fflate.inflateSync).toHaveBeenCalledTimes(inflated);
    for (const [i, call] of fflate.inflateSync.mock.calls.entries()) {
      expect(call[1].out.length).toBe(1025);
      expect(fflate.inflateSync.mock.results[i].value.length).toBe(1025);
    }
  }, 60000);

  test.each([
    ['a CRC mismatch', [{ name: 'c.txt', data: 'hello', crc: 1 }], 'c.txt', 'ZIP 条目校验失败：c.txt'],
    ['a stored entry whose sizes differ', [{ name: 's.txt', data: 'hello', size: 4 }], 's.txt', 'ZIP 条目大小与目录不符：s.txt'],
    ['a deflated entry shorter than declared', [{ name: 'd.txt', data: zlib.deflateRawSync(Buffer.from('abc')), method: 8, size: 10, crc: Z.crc32(enc.encode('abc')) }], 'd.txt', 'ZIP 条目校验失败：d.txt'],
    ['a broken deflate stream', [{ name: 'b.txt', data: Buffer.from([0xff, 0xff, 0xff]), method: 8, size: 3, crc: 0 }], 'b.txt', 'ZIP 条目校验失败：b.txt'],
    ['local and central names that differ', [{ name: 'a.txt', localName: 'b.txt', data: 'x' }], 'a.txt', 'ZIP 条目头损坏：a.txt'],
    ['an encrypted entry', [{ name: 'e.txt', data: 'x', flags: 1 }], 'e.txt', 'ZIP 条目已加密，无法读取：e.txt'],
    ['an unknown method', [{ name: 'm.txt', data: 'x', method: 12 }], 'm.txt', 'ZIP 压缩方式不支持（method=12）：m.txt'],
  ])('%s', async (_, entries, name, message) => {
    const opened = await Z.wOpenZipBlob(blobOf(rawZip(entries)));
    await expect(opened.file(name).async('bytes')).rejects.toThrow(message);
  });

  test('names "../x", "/etc/x" and "C:\\x" are left out; the others open', async () => {
    const zip = rawZip([{ name: '../x', data: 'evil' }, { name: '/etc/x', data: 'evil' }, { name: 'C:\\x', data: 'evil' }, ok]);
    const opened = await Z.wOpenZipBlob(blobOf(zip));
    expect(Object.keys(opened.files)).toEqual(['ok.txt']);
    expect(await opened.file('ok.txt').async('string')).toBe('fine');
  });

  test.each([
    ['entries over maxEntries', { maxEntries: 1 }, 'ZIP 条目过多（2 个，上限 1）'],
    ['an entry over maxEntryBytes', { maxEntryBytes: 3 }, 'ZIP 条目超出大小上限：ok.txt'],
    ['a total over maxTotalBytes', { maxTotalBytes: 5 }, 'ZIP 解压后总大小超过上限（5 字节）'],
  ])('caps: %s are refused on the declared sizes', async (_, caps, message) => {
    const zip = rawZip([ok, { name: 'two.txt', data: 'four' }]);
    await expect(Z.wZipParseEntries(blobOf(zip), caps)).rejects.toThrow(message);
  });

  test.each([
    ['not an archive', () => Buffer.from('hello, this is not a zip archive at all'), '不是有效的 ZIP（找不到中央目录）'],
    ['a directory beyond its end record', () => { const z = rawZip([ok]); z.writeUInt32LE(999999, z.length - 6); return z; }, 'ZIP 中央目录位置非法'],
    ['a damaged directory record', () => { const z = rawZip([ok]); const cd = z.length - 22 - 46 - 6; z.writeUInt32LE(0x12345678, cd); return z; }, 'ZIP 中央目录损坏'],
    ['data running past the directory', () => rawZip([{ ...ok, compSize: 5000, size: 5000 }]), 'ZIP 条目头损坏：ok.txt'],
    ['two entries of one name', () => rawZip([{ name: 'qlm-backup.json', data: '{"a":1}' }, ok, { name: 'qlm-backup.json', data: '{"a":2}' }]), 'ZIP 中有重复的条目名：qlm-backup.json'],
  ])('%s', async (_, make, message) => {
    await expect(Z.wZipParseEntries(blobOf(make()))).rejects.toThrow(message);
  });

  test('a local header with a longer extra field than the directory\'s still reads', async () => {
    const data = Buffer.alloc(5000, 7);
    const opened = await Z.wOpenZipBlob(blobOf(rawZip([{ name: 'x.bin', data, localExtra: Buffer.alloc(300, 1) }, ok])));
    expect(Buffer.from(await opened.file('x.bin').async('bytes')).equals(data)).toBe(true);
    expect(await opened.file('ok.txt').async('string')).toBe('fine');
  });

  test('bytes work as a source as well as Blobs', async () => {
    const opened = await Z.wOpenZipBlob(new Uint8Array(rawZip([ok])));
    expect(await opened.file('ok.txt').async('string')).toBe('fine');
  });
});
