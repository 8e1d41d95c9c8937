// @vitest-environment node
import { describe, test, expect, afterEach } from 'vitest';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { rawZip, zeroDeflate } from '../test-fakes/zip-fixtures.js';
import { installInlineWorker } from '../test-fakes/inline-worker.js';
import { createHash } from 'node:crypto';
import '../storage/storage-contract.js';
import '../storage/migrations.js';
import '../storage/zip.js';
import '../storage/backup-store.js';
import '../runtime/runtime-errors.js';
import '../generation/services.js';
import { QLMBackupOps as B } from './backup-ops.js';

const MIB = 1048576;
const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 4, 5, 6, 7, 8]);
const JPEG = Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 9, 9, 9, 9]);
const dataUrl = (bytes, type = 'image/png') => 'data:' + type + ';base64,' + Buffer.from(bytes).toString('base64');
const clone = (v) => JSON.parse(JSON.stringify(v));

afterEach(() => {
  for (const k of ['QLMConfigModel', 'QLMRuntimePluginBackup', 'QLMPluginData', 'QLMPluginHost', 'QLMStorageFile', 'QLMNodeGroups']) delete globalThis[k];
});

// A world of stored data behind a fake service API and image store.
function world(init = {}) {
  const s = {
    prompts: init.prompts || [],
    groups: init.groups || [],
    groupGroups: init.groupGroups || [],
    doc: init.doc || { workspaces: [], activeId: '', rev: 1 },
    outputs: init.outputs || [],
    config: init.config || null,
    images: new Map(Object.entries(init.images || {})),
    raw: new Map(),
    kv: new Map(Object.entries(init.kv || {})),
    logs: [],
    asked: [],
    downloads: [],
    writes: [],
  };
  const api = async (name, payload) => {
    const has = payload !== undefined && payload !== null;
    // As the service API: any payload but {light: true} is a write.
    s.writes.push(has && !(name === 'workspaces' && payload.light === true) ? name : null);
    switch (name) {
      case 'prompts': if (!has) return { prompts: clone(s.prompts) }; s.prompts = clone(payload.prompts); return { ok: true };
      case 'groups': if (!has) return { groups: clone(s.groups), groupGroups: clone(s.groupGroups) }; s.groups = clone(payload.groups); s.groupGroups = clone(payload.groupGroups); return { ok: true };
      case 'workspaces': {
        if (!has || payload.light === true) return clone(s.doc);
        if (!Array.isArray(payload.workspaces)) throw new Error('a board list write without boards');
        const ids = new Set(payload.workspaces.map((b) => b.id));
        s.doc = { workspaces: clone(payload.workspaces).concat(s.doc.workspaces.filter((b) => !ids.has(b.id))), activeId: payload.activeId, rev: s.doc.rev + 1 };
        return { ok: true };
      }
      // as the gallery's list answers: a stored display copy read in as `data`
      case 'outputs': if (!has) return { files: clone(s.outputs).map((e) => (typeof s.images.get(e.idb) === 'string' ? { ...e, data: s.images.get(e.idb) } : e)) }; s.outputs = clone(payload.files); return { ok: true, restored: s.outputs.length };
      case 'config': s.config = clone(payload); return { ok: true, missingKeep: [] };
      default: return { ok: false, error: 'unknown ' + name };
    }
  };
  const imageStore = {
    async put(k, v) { s.images.set(k, v); return true; },
    async get(k) { return s.images.has(k) ? s.images.get(k) : null; },
  };
  const deps = {
    api,
    imageStore,
    readImage: async (entry) => s.images.get(entry.key) ?? null,
    lsGet: (k, f) => (s.kv.has(k) ? clone(s.kv.get(k)) : f),
    lsSet: (k, v) => { s.kv.set(k, clone(v)); return true; },
    lsRawSet: (k, v) => { s.raw.set(k, v); return true; },
    wLog: (kind, msg) => { s.logs.push(kind + ' ' + msg); },
    ask: async (text, opts) => { s.asked.push({ text, opts }); return s.answer !== false; },
    download: async (blob, name) => { s.downloads.push({ blob, name }); return true; },
    now: () => Date.UTC(2025, 2, 4, 23, 30),
    isDesktop: () => false,
    yieldNow: async () => {},
    location: { origin: 'http://127.0.0.1:30092' },
  };
  return { s, deps };
}

const refNode = (id, data) => ({ id, type: 'ref', x: 0, y: 0, data: Object.assign({ url: '', name: '', localName: null }, data) });
const genNode = (id) => ({ id, type: 'gen', x: 0, y: 0, data: { model: 'm', result: { images: ['x'] } } });

function sampleWorld() {
  return world({
    prompts: [{ id: 'p1', text: 'a' }, { id: 'p2', text: 'b' }, { id: 'p3', text: 'c' }, { id: 'p4', text: 'd' }],
    doc: {
      workspaces: [
        { id: 'ws_a', name: 'A', nodes: [refNode('n1', { data: { __blob: 'imgblob_aa_1' } }), genNode('n2')], edges: [] },
        { id: 'ws_b', name: 'B', nodes: [refNode('n3', { data: { __blob: 'imgblob_bb_2' } })], edges: [] },
      ],
      activeId: 'ws_a',
      rev: 4,
    },
    outputs: [
      { name: 'gen_1_1.png', url: 'u1', size: 10, idb: 'out_gen_1_1.png', data: 'data:x' },
      { name: 'gen_2_2.png', url: 'u2', size: 10 },
      { name: 'gen_3_3.png', url: 'u3', size: 10 },
    ],
    images: { imgblob_aa_1: new Blob([PNG], { type: 'image/png' }), imgblob_bb_2: new Blob([JPEG], { type: 'image/png' }), 'out_gen_1_1.png': dataUrl(PNG) },
  });
}

const SEL = { prompts: true, nodeGroups: true, workspaces: true, config: false, withKeys: true, outputs: true };

async function exported(w, sel = SEL) {
  const r = await B.exportBackup(sel, w.deps);
  expect(r.ok, r.error).toBe(true);
  const d = w.s.downloads.at(-1);
  return { r, blob: d.blob, name: d.name };
}

async function fileOf(blob, name) {
  return Object.assign(new Blob([await blob.arrayBuffer()]), { name });
}

describe('export', () => {
  test('a ZIP with the one-space indented record, a 64-hex checksum and one entry per image key', async () => {
    const w = sampleWorld();
    const { r, blob, name } = await exported(w);
    expect(name).toBe('orvelle-backup-2025-03-04.zip');
    expect(r.text).toBe('✓ 已导出 ZIP 备份（prompts / nodeGroups / workspaces / outputs + 3 张图片），含校验和，恢复时可校验');
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-bk-'));
    const file = path.join(tmp, name);
    fs.writeFileSync(file, Buffer.from(await blob.arrayBuffer()));
    expect(execFileSync('unzip', ['-t', file], { encoding: 'utf8' })).toContain('No errors detected');
    const listed = execFileSync('unzip', ['-Z1', file], { encoding: 'utf8' }).trim().split('\n');
    // Two unnamed reference images get names of their own.
    expect(listed).toEqual(['qlm-backup.json', 'images/ref.png', 'images/ref-2.png', 'images/gallery_out_gen_1_1.png.png']);
    const json = execFileSync('unzip', ['-p', file, 'qlm-backup.json'], { encoding: 'utf8' });
    fs.rmSync(tmp, { recursive: true, force: true });
    expect(json.split('\n')[1]).toBe(' "app": "orvelle",');
    const rec = JSON.parse(json);
    expect(Object.keys(rec)).toEqual(['app', 'kind', 'backupVersion', 'schemaVersion', 'at', 'items', 'checksum', 'images', 'pluginFiles']);
    expect(rec.checksum).toMatch(/^[0-9a-f]{64}$/);
    expect(rec.images).toEqual([
      { key: 'imgblob_aa_1', name: 'ref.png', isBlob: true },
      { key: 'imgblob_bb_2', name: 'ref-2.png', isBlob: true },
      { key: 'out_gen_1_1.png', name: 'gallery_out_gen_1_1.png.png' },
    ]);
    // Generation results stay out; gallery entries carry no image data.
    expect(rec.items.workspaces.workspaces[0].nodes[1].data.result).toBeNull();
    expect(rec.items.outputs[0].data).toBeUndefined();
    expect(w.s.raw.get('qlm_backup_last_export_at')).toBe(String(Date.UTC(2025, 2, 4, 23, 30)));
    expect(w.s.logs).toEqual(['backup 导出备份：prompts/nodeGroups/workspaces/outputs + 图片 3 + 插件文件 0']);
  });

  test('images a store hands over as bytes go into the archive as they are', async () => {
    const w = sampleWorld();
    delete w.deps.readImage;
    const bytes = new Map([['imgblob_aa_1', PNG], ['imgblob_bb_2', JPEG], ['out_gen_1_1.png', Uint8Array.from([...PNG, 42])]]);
    w.deps.imageStore.getBytes = async (k) => (bytes.has(k) ? Uint8Array.from(bytes.get(k)) : null);
    w.deps.imageStore.getBlob = async () => { throw new Error('the bytes are there'); };
    const { blob } = await exported(w);
    const opened = await globalThis.QLMStorageZip.wOpenZipBlob(blob);
    const record = JSON.parse(await opened.file('qlm-backup.json').async('string'));
    expect(record.images.length).toBe(3);
    for (const m of record.images) expect(Buffer.from(await opened.file('images/' + m.name).async('bytes'))).toEqual(Buffer.from(bytes.get(m.key)));
  });

  test('25 gallery images of unknown size ask first; a refusal writes nothing', async () => {
    const outputs = Array.from({ length: 25 }, (_, i) => ({ name: 'gen_' + i + '_1.png', url: 'u' + i, idb: 'out_gen_' + i + '_1.png' }));
    const w = world({ outputs });
    w.s.answer = false;
    const r = await B.exportBackup(SEL, w.deps);
    expect(w.s.asked[0].text).toBe('本次备份包含 25 张图片，预计体积 未记录（按张数估算偏大）。\n导出期间内存占用会明显上升，图库很大时页面会变慢。\n确定继续导出吗？');
    expect(w.s.asked[0].opts).toEqual({ title: '导出备份', okText: '继续导出' });
    expect(r).toMatchObject({ ok: false, cancelled: true, error: '已取消导出（25 张图片 / 未记录（按张数估算偏大））' });
    expect(w.s.downloads).toEqual([]);
    expect(w.s.raw.has('qlm_backup_last_export_at')).toBe(false);
  });

  test('desktop: written piece by piece; a cancelled dialog and a failed write are told apart and record nothing', async () => {
    const cases = [
      ['cancelled', async () => null, { ok: false, error: '已取消导出' }],
      ['failing', async () => ({ write: async () => { throw new Error('磁盘已满'); }, close: async () => true, abort: async () => {} }), { ok: false, error: '备份失败：磁盘已满' }],
    ];
    for (const [, open, expected] of cases) {
      const w = sampleWorld();
      const r = await B.exportBackup(SEL, Object.assign(w.deps, { isDesktop: () => true, saveStream: open }));
      expect(r).toMatchObject(expected);
      expect(w.s.raw.has('qlm_backup_last_export_at')).toBe(false);
      expect(w.s.logs).toEqual([]);
    }
    const w = sampleWorld();
    const pieces = [];
    let opened = null;
    const r = await B.exportBackup(SEL, Object.assign(w.deps, {
      isDesktop: () => true,
      saveStream: async (name, opts) => {
        opened = { name, opts };
        return { write: async (p) => { pieces.push(p instanceof Blob ? Buffer.from(await p.arrayBuffer()) : Buffer.from(p)); }, close: async () => true };
      },
    }));
    expect(r.ok).toBe(true);
    expect(opened).toEqual({ name: 'orvelle-backup-2025-03-04.zip', opts: { title: '导出备份', filters: [{ name: 'ZIP 文件', extensions: ['zip'] }] } });
    const opened2 = await globalThis.QLMStorageZip.wOpenZipBlob(new Uint8Array(Buffer.concat(pieces)));
    expect(Object.keys(opened2.files)).toHaveLength(4);
    expect(Buffer.from(await opened2.file('images/ref-2.png').async('bytes'))).toEqual(Buffer.from(JPEG));
    expect(w.s.raw.has('qlm_backup_last_export_at')).toBe(true);
  });

  test('desktop: a target that appends files gets stored images as their files, never read into the page; the archive is the same', async () => {
    const bytes = new Map([['imgblob_aa_1', PNG], ['imgblob_bb_2', JPEG], ['out_gen_1_1.png', Uint8Array.from([...PNG, 42])]]);
    const run = async (files) => {
      const w = sampleWorld();
      delete w.deps.readImage;
      w.deps.imageStore.getBytes = async (k) => {
        if (files) throw new Error('read into the page');
        return bytes.has(k) ? Uint8Array.from(bytes.get(k)) : null;
      };
      w.deps.imageStore.getBlob = async () => null;
      // the desktop store answers files it keeps; a key it has no file for is read as before
      w.deps.imageStore.fileEntry = async (k) => (bytes.has(k) ? { from: '/data/' + k, size: bytes.get(k).length, crc: globalThis.QLMStorageZip.crc32(bytes.get(k)) } : null);
      const pieces = [];
      const r = await B.exportBackup(SEL, Object.assign(w.deps, {
        isDesktop: () => true,
        now: () => Date.UTC(2025, 2, 4, 23, 30),
        saveStream: async () => ({
          files,
          write: async (p) => {
            if (p && typeof p.from === 'string') { pieces.push(Buffer.from(bytes.get(p.from.slice(6)))); return; }
            pieces.push(p instanceof Blob ? Buffer.from(await p.arrayBuffer()) : Buffer.from(p));
          },
          close: async () => true,
        }),
      }));
      return { r, zip: Buffer.concat(pieces) };
    };
    const viaFiles = await run(true);
    const viaBytes = await run(false);
    expect(viaFiles.r.ok, viaFiles.r.error).toBe(true);
    expect(viaFiles.r.images).toBe(3);
    expect(viaFiles.zip.equals(viaBytes.zip)).toBe(true);
    const opened = await globalThis.QLMStorageZip.wOpenZipBlob(new Uint8Array(viaFiles.zip));
    const record = JSON.parse(await opened.file('qlm-backup.json').async('string'));
    for (const m of record.images) expect(Buffer.from(await opened.file('images/' + m.name).async('bytes'))).toEqual(Buffer.from(bytes.get(m.key)));
  });

  test('an archive that cannot be built falls back to the JSON form, but only while its images stay within 256 MiB', async () => {
    const w = sampleWorld();
    let calls = 0;
    const broken = { size: 16, type: 'image/png', slice: () => broken, arrayBuffer: async () => { throw new Error('读不到'); } };
    w.deps.readImage = async (e) => (e.key === 'imgblob_aa_1' && calls++ === 0 ? broken : w.s.images.get(e.key));
    const { r, blob, name } = await exported(w);
    expect(name).toBe('orvelle-backup-2025-03-04.json');
    expect(r.text).toBe('✓ 已导出备份（JSON 内嵌 3 张图片；可联网时导出 ZIP 更小更稳）');
    const rec = JSON.parse(await blob.text());
    expect(rec.images).toBeUndefined();
    expect(rec.imagesData.map((i) => [i.key, i.data.slice(0, 22)])).toEqual([
      ['imgblob_aa_1', 'data:image/png;base64,'], ['imgblob_bb_2', 'data:image/jpeg;base64'], ['out_gen_1_1.png', 'data:image/png;base64,'],
    ]);
    expect(rec.checksum).toBe(await globalThis.QLMStorageBackup.checksumOf(rec));

    const big = sampleWorld();
    const huge = { size: 300 * MIB, type: 'image/png', slice: () => huge, arrayBuffer: async () => { throw new Error('读不到'); } };
    big.deps.readImage = async () => huge;
    const r2 = await B.exportBackup(SEL, big.deps);
    expect(r2).toMatchObject({ ok: false, error: '备份失败：读不到' });
    expect(big.s.downloads).toEqual([]);
  });
});

describe('reading a backup file', () => {
  test('round trip: the summary names every part, the checksum passes, images keep their keys', async () => {
    const w = sampleWorld();
    const { blob, name } = await exported(w);
    const read = await B.readBackupFile(await fileOf(blob, name), {});
    expect(read.ok, read.error).toBe(true);
    const b = read.backup;
    expect(b.checksumState).toBe('ok');
    expect(b.images.map((i) => [i.key, i.name])).toEqual([['imgblob_aa_1', 'ref.png'], ['imgblob_bb_2', 'ref-2.png'], ['out_gen_1_1.png', 'gallery_out_gen_1_1.png.png']]);
    const sum = B.summaryOf(b);
    expect(sum.parts.map((p) => p.label + ' ' + p.detail)).toEqual(['提示词库（含分组） 4 条', '节点组（含分组） 0 组', '画布绘馆 2 个', '图库（含缩略图+原图） 3 张']);
    expect(sum.checksumOk).toBe(true);
    expect(sum.warnings[0]).toContain('该备份**不含设置**');
  });

  const zipWith = (record, extra = []) => rawZip([{ name: 'qlm-backup.json', data: JSON.stringify(record) }, ...extra]);
  const rec = (over = {}) => Object.assign({ app: 'orvelle', kind: 'backup', backupVersion: 3, schemaVersion: 2, at: 1, items: {} }, over);
  test.each([
    ['garbage named .zip', () => [Buffer.from('not a zip'), 'a.zip'], 'ZIP 备份解析失败：不是有效的 ZIP（找不到中央目录）'],
    ['a ZIP without the record', () => [rawZip([{ name: 'x.txt', data: 'x' }]), 'a.zip'], 'ZIP 中缺少 qlm-backup.json（不是本工具的备份）'],
    ['text that is not JSON', () => [Buffer.from('{oops'), 'a.json'], '备份文件解析失败：'],
    ['another kind of file', () => [Buffer.from(JSON.stringify({ kind: 'canvas', items: {} })), 'a.json'], '不是本工具的备份文件'],
    ['a newer schema', () => [Buffer.from(JSON.stringify(rec({ schemaVersion: 3 }))), 'a.json'], '备份版本过新，请升级应用后再恢复'],
    ['a deflated entry declaring 2 KB but holding far more', async () => [
      zipWith(rec(), [{ name: 'images/a.png', data: await zeroDeflate(64), method: 8, size: 2048, crc: 0 }]), 'b.zip'], 'ZIP 备份解析失败：ZIP 条目大小与目录不符：images/a.png'],
  ])('%s is refused', async (_, make, message) => {
    const [bytes, name] = await make();
    const r = await B.readBackupFile(Object.assign(new Blob([bytes]), { name }), {});
    expect(r.ok).toBe(false);
    expect(r.error.startsWith(message)).toBe(true);
  }, 60000);

  test('an edited JSON backup is offered with the checksum warning and still restores', async () => {
    const w = world({ prompts: [{ id: 'p1', text: 'a' }] });
    expect((await B.exportBackup({ prompts: true }, w.deps)).ok).toBe(true);
    const opened = await globalThis.QLMStorageZip.wOpenZipBlob(w.s.downloads[0].blob);
    const record = JSON.parse(await opened.file('qlm-backup.json').async('string'));
    const text = JSON.stringify(record).replace('"text":"a"', '"text":"edited"');
    const read = await B.readBackupFile(Object.assign(new Blob([text]), { name: 'x.json' }), {});
    expect(read.ok).toBe(true);
    expect(read.backup.checksumState).toBe('mismatch');
    expect(read.backup.checksumPair.file).toBe(record.checksum.slice(0, 12));
    expect(B.summaryOf(read.backup).checksumOk).toBe(false);
    const target = world();
    const done = await B.restoreBackup(read.backup, { parts: ['prompts'] }, target.deps);
    expect(done.ok).toBe(true);
    expect(target.s.prompts).toEqual([{ id: 'p1', text: 'edited' }]);
  });
});

describe('restore', () => {
  test('overwrite on a fresh profile writes every part, the images one by one under their keys, and counts back', async () => {
    const w = sampleWorld();
    const { blob, name } = await exported(w);
    const { backup } = await B.readBackupFile(await fileOf(blob, name), {});
    const fresh = world();
    const r = await B.restoreBackup(backup, { parts: ['prompts', 'nodeGroups', 'workspaces', 'outputs'] }, fresh.deps);
    expect(r.ok, r.error).toBe(true);
    expect(r.text).toBe('✓ 已恢复所选数据（含 3 张图片）；校验（实际/备份）：提示词 4/4 · 画布 2/2 · 图库 3/3，即将刷新页面');
    expect(r.reloadMs).toBe(900);
    expect(fresh.s.doc.workspaces.map((b) => b.id)).toEqual(['ws_a', 'ws_b']);
    expect(fresh.s.doc.activeId).toBe('ws_a');
    const a = fresh.s.images.get('imgblob_aa_1');
    expect(a).toBeInstanceOf(Blob);
    expect(a.type).toBe('image/png');
    // The type comes from the bytes, not from the stored label.
    expect(fresh.s.images.get('imgblob_bb_2').type).toBe('image/jpeg');
    expect(fresh.s.images.get('out_gen_1_1.png')).toBe(dataUrl(PNG));
    expect(fresh.s.logs).toEqual(['restore 恢复(覆盖)：提示词库/节点组/画布绘馆/图库（含缩略图+原图） + 图片 3 + 插件文件 0']);
  });

  test('an image kept as a data URL holds exactly its bytes in Base64, whatever their length', async () => {
    // Every remainder of three, and every byte value at every place in a group.
    const images = [1, 2, 3, 4, 5, 770, 771, 772].map((n, i) => {
      const bytes = Uint8Array.from({ length: n }, (_, j) => (j < 8 ? PNG[j] : (j * 5 + (j >> 8) + i) & 255));
      return { key: 'out_gen_' + i + '_' + i + '.png', name: 'gen_' + i + '.png', read: async () => bytes, bytes };
    });
    const w = world();
    const r = await B.restoreBackup({ record: { items: { outputs: images.map((m) => ({ name: m.name, url: '' })) } }, images, pluginFiles: [] }, { parts: ['outputs'] }, w.deps);
    expect(r.ok, r.error).toBe(true);
    for (const m of images) {
      const stored = w.s.images.get(m.key);
      expect(stored.slice(stored.indexOf(','))).toBe(',' + Buffer.from(m.bytes).toString('base64'));
    }
  });

  test('entries of forms this system never makes are skipped and nothing is written for them', async () => {
    const record = {
      app: 'orvelle', kind: 'backup', backupVersion: 3, schemaVersion: 2, at: 1,
      items: {
        workspaces: { workspaces: [{ id: '../x', name: 'evil', nodes: [] }, { id: 'ws_ok', name: 'ok', nodes: [] }], activeId: 'ws_ok' },
        outputs: [{ name: '../../data.json', url: 'x' }, { name: 'gen_5_5.png', url: 'y' }],
      },
      images: [{ key: 'qlm_web_cfg', name: 'x.png' }, { key: 'imgblob_ok_1', name: 'ok.png' }],
    };
    const zip = rawZip([
      { name: 'qlm-backup.json', data: JSON.stringify(record) },
      { name: 'images/x.png', data: Buffer.from(PNG) },
      { name: 'images/ok.png', data: Buffer.from(PNG) },
      { name: 'plugin-files/Evil/a.gif', data: Buffer.from('GIF89a') },
    ]);
    const { backup } = await B.readBackupFile(Object.assign(new Blob([zip]), { name: 'h.zip' }), {});
    const w = world();
    const r = await B.restoreBackup(backup, { parts: ['workspaces', 'outputs'], plugins: true }, w.deps);
    expect(r.ok, r.error).toBe(true);
    expect(r.text).toContain('；跳过不合规条目 4 项');
    expect(w.s.doc.workspaces.map((b) => b.id)).toEqual(['ws_ok']);
    expect(w.s.outputs.map((e) => e.name)).toEqual(['gen_5_5.png']);
    expect(Array.from(w.s.images.keys())).toEqual(['imgblob_ok_1']);
    expect(w.s.kv.has('qlm_plugins')).toBe(false);
  });

  test.each([
    ['answers false once', 1, { written: 2, failed: [] }],
    ['never confirms', Infinity, { written: 0, failed: ['imgblob_aa_1', 'imgblob_bb_2'] }],
  ])('an image store that %s: each image is put twice at most before it counts as failed', async (_, refusals, expected) => {
    const w = sampleWorld();
    const { blob, name } = await exported(w);
    const { backup } = await B.readBackupFile(await fileOf(blob, name), {});
    const fresh = world();
    const tries = new Map();
    fresh.deps.imageStore = {
      async put(k, v) {
        tries.set(k, (tries.get(k) || 0) + 1);
        if (tries.get(k) <= refusals) return false;
        fresh.s.images.set(k, v);
        return true;
      },
      async get(k) { return fresh.s.images.get(k) ?? null; },
    };
    const r = await B.restoreBackup(backup, { parts: ['workspaces'] }, fresh.deps);
    expect(r.ok).toBe(true);
    expect({ written: r.images, failed: r.failed }).toEqual(expected);
    expect(Math.max(...tries.values())).toBe(2);
  });

  test('a store that takes bytes gets each image as its bytes and type, a few at a time; blob keys still get Blobs', async () => {
    const images = Array.from({ length: 12 }, (_, i) => {
      const bytes = Uint8Array.from([...PNG, i, i + 1, i + 2]);
      return { key: 'out_orig_gen_' + i + '_' + i + '.png', name: 'gallery_gen_' + i + '.png', read: async () => bytes, bytes };
    });
    images.push({ key: 'imgblob_cc_3', name: 'ref.png', read: async () => JPEG, bytes: JPEG });
    const w = world();
    const taken = new Map();
    let inFlight = 0;
    let most = 0;
    w.deps.imageStore.putBytes = async (k, bytes, type) => {
      inFlight++;
      most = Math.max(most, inFlight);
      // Each write waits for the next task, as a write to disk does.
      await new Promise((r) => setTimeout(r, 0));
      inFlight--;
      taken.set(k, { bytes: Buffer.from(bytes), type });
      return true;
    };
    const outputs = images.slice(0, 12).map((m, i) => ({ name: 'gen_' + i + '_' + i + '.png', url: '', origIdb: m.key }));
    const r = await B.restoreBackup({ record: { items: { outputs } }, images, pluginFiles: [] }, { parts: ['outputs'] }, w.deps);
    expect(r.ok, r.error).toBe(true);
    expect(r.images).toBe(13);
    for (const m of images.slice(0, 12)) expect(taken.get(m.key)).toEqual({ bytes: Buffer.from(m.bytes), type: 'image/png' });
    expect(w.s.images.has(images[0].key)).toBe(false); // no data URL was made
    expect(w.s.images.get('imgblob_cc_3')).toBeInstanceOf(Blob);
    expect(most).toBeGreaterThan(1);
    expect(most).toBeLessThanOrEqual(8);
  });

  test('with the desktop store, the index is saved once per batch of images, not per image; a batch whose save fails lists its images as failed', async () => {
    const count = 110; // two whole batches and a rest
    const images = Array.from({ length: count }, (_, i) => {
      const bytes = Uint8Array.from([...PNG, i & 255, i >> 8]);
      return { key: 'out_orig_gen_' + i + '_' + i + '.png', name: 'gallery_gen_' + i + '.png', read: async () => bytes };
    });
    const outputs = images.map((m, i) => ({ name: 'gen_' + i + '_' + i + '.png', url: '', origIdb: m.key }));
    const run = async (saveFails) => {
      const w = world();
      const events = [];
      let writing = 0;
      w.deps.imageStore.putBytes = async (k, bytes, type, o) => {
        writing++;
        await new Promise((r) => setTimeout(r, 0));
        writing--;
        events.push(o && o.save === false ? 'file' : 'put+save');
        return true;
      };
      let saves = 0;
      globalThis.QLMStorageFile = {
        enabled: () => true,
        lastError: () => 'ENOSPC: no space left on device',
        // as the real store: not everything is on disk while other writes go on
        flushAll: async () => {
          events.push('save');
          saves++;
          return writing === 0;
        },
        // what a batch waits for: its own images on disk (a flushAll would
        // also wait for the other writers' images, and answer false while
        // they keep coming)
        settle: async () => {
          events.push('save');
          saves++;
          // the mark's save comes first; the second batch's save fails
          return !(saveFails && saves === 3);
        },
      };
      const r = await B.restoreBackup({ record: { items: { outputs } }, images, pluginFiles: [] }, { parts: ['outputs'] }, w.deps);
      return { r, events };
    };
    const good = await run(false);
    expect(good.r.ok, good.r.error).toBe(true);
    expect(good.r.images).toBe(count);
    expect(good.events.filter((e) => e === 'file').length).toBe(count);
    expect(good.events).not.toContain('put+save');
    // the mark, one save per 48 images and the rest, then the flushes before the reload
    const imageSaves = good.events.slice(good.events.indexOf('file'), good.events.lastIndexOf('file') + 2).filter((e) => e === 'save').length;
    expect(imageSaves).toBe(3);
    const bad = await run(true);
    expect(bad.r.ok, bad.r.error).toBe(true);
    expect(bad.r.failed.length).toBe(48);
    expect(bad.r.images).toBe(count - 48);
    expect(bad.r.text).toContain('48 张写入失败');
  });

  test('an image read from a ZIP goes to a store that takes bytes with the slice of the archive holding them', async () => {
    const w = sampleWorld();
    const { blob, name } = await exported(w);
    const { backup } = await B.readBackupFile(await fileOf(blob, name), {});
    const fresh = world();
    const taken = new Map();
    fresh.deps.imageStore.putBytes = async (k, bytes, type, o) => {
      taken.set(k, { bytes: Buffer.from(bytes), slice: o && o.blob ? Buffer.from(await o.blob.arrayBuffer()) : null });
      return true;
    };
    const r = await B.restoreBackup(backup, { parts: ['workspaces', 'outputs'] }, fresh.deps);
    expect(r.ok, r.error).toBe(true);
    const t = taken.get('out_gen_1_1.png');
    expect(t.slice).not.toBeNull();
    expect(t.slice.equals(t.bytes)).toBe(true);
    expect(t.bytes.equals(Buffer.from(PNG))).toBe(true);
  });

  test('with the desktop store and workers, a ZIP\'s gallery images are checked off the page and written from their slices, named by their digest; a damaged one fails alone', async () => {
    const restoreWorker = installInlineWorker(globalThis.QLMStorageZip._internals.ENTRY_WORKER_SOURCE);
    try {
      const imgs = Array.from({ length: 5 }, (_, i) => Uint8Array.from([...PNG, i, 7, 7]));
      const record = {
        app: 'orvelle', kind: 'backup', backupVersion: 3, schemaVersion: 2, at: 1,
        items: { outputs: imgs.map((_, i) => ({ name: 'gen_' + i + '_1.png', url: '', origIdb: 'out_orig_gen_' + i + '_1.png' })) },
        images: imgs.map((_, i) => ({ key: 'out_orig_gen_' + i + '_1.png', name: 'gallery_' + i + '.png' })),
      };
      const zip = rawZip([{ name: 'qlm-backup.json', data: JSON.stringify(record) }, ...imgs.map((b, i) => ({ name: 'images/gallery_' + i + '.png', data: Buffer.from(b) }))]);
      zip[zip.indexOf(Buffer.from(imgs[3])) + 9] ^= 0xff; // the fourth image's bytes no longer match its CRC
      const { backup } = await B.readBackupFile(await fileOf(new Blob([zip]), 'b.zip'), {});
      const w = world();
      const blobs = new Map();
      w.deps.imageStore.putBytes = async (k) => { throw new Error('read into the page: ' + k); };
      w.deps.imageStore.putBlob = async (k, blob, type, o) => {
        blobs.set(k, { bytes: Buffer.from(await blob.arrayBuffer()), type, sha16: o.sha16, save: o.save });
        return true;
      };
      globalThis.QLMStorageFile = { enabled: () => true, flushAll: async () => true };
      const r = await B.restoreBackup(backup, { parts: ['outputs'] }, w.deps);
      expect(r.ok, r.error).toBe(true);
      expect(r.failed).toEqual(['out_orig_gen_3_1.png']);
      expect(r.images).toBe(4);
      for (const i of [0, 1, 2, 4]) {
        const b = Buffer.from(imgs[i]);
        expect(blobs.get('out_orig_gen_' + i + '_1.png')).toEqual({ bytes: b, type: 'image/png', sha16: createHash('sha256').update(b).digest('hex').slice(0, 16), save: false });
      }
      // the workers were let go
      expect(restoreWorker.made.length).toBeGreaterThan(0);
      expect(restoreWorker.made.every((x) => x.terminated)).toBe(true);
    } finally { restoreWorker(); }
  });

  test('a flipped byte fails only that image', async () => {
    const w = sampleWorld();
    const { blob, name } = await exported(w);
    const bytes = Buffer.from(await blob.arrayBuffer());
    const at = bytes.indexOf(Buffer.from(JPEG));
    bytes[at + 5] ^= 0xff;
    const { backup } = await B.readBackupFile(Object.assign(new Blob([bytes]), { name }), {});
    const fresh = world();
    const r = await B.restoreBackup(backup, { parts: ['workspaces'] }, fresh.deps);
    expect(r.ok).toBe(true);
    expect(r.failed).toEqual(['imgblob_bb_2']);
    expect(r.text.startsWith('⚠︎ 已恢复所选数据（含 1 张图片，1 张写入失败：imgblob_bb_2…）；图片可能显示为“已丢失”，可重新导入')).toBe(true);
    expect(fresh.s.images.has('imgblob_aa_1')).toBe(true);
    expect(fresh.s.images.has('imgblob_bb_2')).toBe(false);
  });

  test('merging keeps current entries, appends new ones and keeps the current board active', async () => {
    const w = sampleWorld();
    const { blob, name } = await exported(w);
    const { backup } = await B.readBackupFile(await fileOf(blob, name), {});
    const here = world({
      prompts: [{ id: 'p1', text: 'mine' }],
      doc: { workspaces: [{ id: 'ws_a', name: 'mine', nodes: [] }, { id: 'ws_z', name: 'Z', nodes: [] }], activeId: 'ws_z', rev: 9 },
    });
    const r = await B.restoreBackup(backup, { parts: ['prompts', 'workspaces'], merge: true }, here.deps);
    expect(r.ok).toBe(true);
    expect(here.s.prompts.map((p) => p.id + ':' + p.text)).toEqual(['p1:mine', 'p2:b', 'p3:c', 'p4:d']);
    expect(here.s.doc.workspaces.map((b) => b.id + ':' + b.name)).toEqual(['ws_a:mine', 'ws_z:Z', 'ws_b:B']);
    expect(here.s.doc.activeId).toBe('ws_z');
    expect(r.text).toContain('（合并模式，实际≥备份属正常）');
  });

  test.each([
    ['get', (st) => st],
    ['has', (st, images) => ({ ...st, has: async (k) => images.has(k) })],
    ['keys', (st, images) => ({ put: st.put, keys: async () => [...images.keys()] })],
  ])('merging never writes over an image stored under the same key (store answering %s)', async (_, shape) => {
    const w = sampleWorld();
    const { blob, name } = await exported(w);
    const { backup } = await B.readBackupFile(await fileOf(blob, name), {});
    const mine = new Blob([Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 42])], { type: 'image/png' });
    const here = world({ images: { imgblob_aa_1: mine, 'out_gen_1_1.png': 'data:image/png;base64,bWluZQ==' }, outputs: [{ name: 'gen_1_1.png', url: 'mine', idb: 'out_gen_1_1.png' }, { name: 'gen_0_0.png', url: 'older', data: 'data:image/png;base64,b2xk' }] });
    here.deps.imageStore = shape(here.deps.imageStore, here.s.images);
    const r = await B.restoreBackup(backup, { parts: ['workspaces', 'outputs'], merge: true }, here.deps);
    expect(r.ok, r.error).toBe(true);
    expect(here.s.images.get('imgblob_aa_1')).toBe(mine);
    expect(here.s.images.get('out_gen_1_1.png')).toBe('data:image/png;base64,bWluZQ==');
    expect(Buffer.from(await here.s.images.get('imgblob_bb_2').arrayBuffer()).equals(Buffer.from(JPEG))).toBe(true);
    expect(r.text).toContain('（含 1 张图片，2 张本机已有，未覆盖）');
    // the gallery entries kept from this machine go back to the index as stored, without their display copies
    expect(here.s.outputs.find((e) => e.name === 'gen_1_1.png')).toEqual({ name: 'gen_1_1.png', url: 'mine', idb: 'out_gen_1_1.png' });
    // an older entry's own inline image stays where it is
    expect(here.s.outputs.filter((e) => 'data' in e)).toEqual([{ name: 'gen_0_0.png', url: 'older', data: 'data:image/png;base64,b2xk' }]);
    // overwriting does replace them
    const again = await B.restoreBackup(backup, { parts: ['workspaces', 'outputs'] }, here.deps);
    expect(again.ok).toBe(true);
    expect(Buffer.from(await here.s.images.get('imgblob_aa_1').arrayBuffer()).equals(Buffer.from(PNG))).toBe(true);
  });

  test('nothing ticked is refused; a failed flush before the reload ends in the restore error', async () => {
    const w = world();
    expect(await B.restoreBackup({ record: { items: {} }, images: [], pluginFiles: [] }, { parts: [] }, w.deps))
      .toEqual({ ok: false, error: '请至少勾选一项要恢复的数据' });
    // a store that cannot save the restore's mark: nothing is written
    globalThis.QLMStorageFile = { enabled: () => true, flushAll: async () => false, kv: { lastError: 'EROFS: read-only file system' } };
    const r = await B.restoreBackup({ record: { items: { prompts: { prompts: [{ id: 'x' }] } } }, images: [], pluginFiles: [] }, { parts: ['prompts'] }, w.deps);
    expect(r).toEqual({ ok: false, error: '恢复失败：无法记录恢复进度，未写入任何数据（EROFS: read-only file system）' });
    expect(w.s.writes.filter(Boolean)).toEqual([]);
    // the flush after the writes fails; the store's own account of its last failure wins where it gives one
    let n = 0;
    globalThis.QLMStorageFile = { enabled: () => true, flushAll: async () => (++n === 1), lastError: () => 'ENOSPC: no space left on device', kv: {} };
    const again = await B.restoreBackup({ record: { items: { prompts: { prompts: [{ id: 'x' }] } } }, images: [], pluginFiles: [] }, { parts: ['prompts'] }, w.deps);
    expect(again).toEqual({ ok: false, error: '恢复失败：ENOSPC: no space left on device' });
  });
});

describe('the plugin part', () => {
  function pluginBackup() {
    const record = {
      app: 'orvelle', kind: 'backup', backupVersion: 3, schemaVersion: 2, at: 1,
      items: {
        prompts: { prompts: [] },
        plugins: [{ id: 'good-one', version: '1.2.0', kind: 'file', file: 'good-one.js', code: 'x' }, { id: 'Bad', version: '1' }],
        pluginData: [{ id: 'good-one', data: { a: 1 } }, { id: 'huge-one', data: { s: 'x'.repeat(17 * MIB) } }],
      },
    };
    const zip = rawZip([
      { name: 'qlm-backup.json', data: JSON.stringify(record) },
      { name: 'plugin-files/good-one/cover.png', data: Buffer.from(PNG) },
      { name: 'plugin-files/good-one/big.png', data: Buffer.alloc(9 * MIB, 1) },
    ]);
    return B.readBackupFile(Object.assign(new Blob([zip]), { name: 'p.zip' }), {});
  }

  test('is listed with ids and versions, and does nothing unless ticked', async () => {
    const { backup } = await pluginBackup();
    expect(B.summaryOf(backup).pluginPart).toEqual({ ids: ['good-one@1.2.0', 'Bad@1', 'huge-one'] });
    const calls = [];
    globalThis.QLMRuntimePluginBackup = { restore: (items) => { calls.push(['code', items]); return items.length; } };
    globalThis.QLMPluginData = { restoreAll: (r) => { calls.push(['data', r]); return r.length; }, restoreFiles: (f) => { calls.push(['file', f]); return f.length; }, listFiles: () => [] };
    const w = world();
    const off = await B.restoreBackup(backup, { parts: ['prompts'] }, w.deps);
    expect(off.ok).toBe(true);
    expect(calls).toEqual([]);
    expect(w.s.kv.has('qlm_plugins')).toBe(false);
    expect(B.partNames(new Set(['prompts']), true)).toEqual(['提示词库', '插件（代码与数据）']);

    w.s.kv.set('qlm_plugins', { 'good-one': { enabled: true, settings: { k: 1 }, data: {} }, other: { enabled: true } });
    const on = await B.restoreBackup(backup, { parts: ['prompts'], plugins: true }, w.deps);
    expect(on.ok, on.error).toBe(true);
    expect(calls.map((c) => c[0])).toEqual(['code', 'data', 'file']);
    expect(calls[0][1].map((p) => p.id)).toEqual(['good-one']);
    expect(calls[1][1].map((p) => p.id)).toEqual(['good-one']);
    expect(calls[2][1][0]).toMatchObject({ id: 'good-one', name: 'cover.png' });
    expect(calls[2][1][0].data.startsWith('data:image/png;base64,')).toBe(true);
    // Restored plugins stay off; others keep their state.
    expect(w.s.kv.get('qlm_plugins')).toEqual({ 'good-one': { enabled: false, settings: { k: 1 }, data: {} }, other: { enabled: true } });
    // "Bad" (id), the oversized data and the 9 MiB file are refused.
    expect(on.skipped).toBe(3);
    expect(on.pluginFiles).toBe(1);
    expect(on.text).toContain('（含 0 张图片 + 1 个插件文件）');
  }, 120000);
});

describe('the restore mark', () => {
  test('is stored before the first write and removed once the last is on disk; a failing write leaves it', async () => {
    const w = sampleWorld();
    const { blob, name } = await exported(w);
    const { backup } = await B.readBackupFile(await fileOf(blob, name), {});
    const fresh = world();
    fresh.deps.lsRemove = (k) => fresh.s.kv.delete(k);
    const seen = [];
    const api = fresh.deps.api;
    fresh.deps.api = async (op, payload) => { if (payload !== undefined) seen.push(op + ':' + fresh.s.kv.has(B.RESTORE_MARK_KEY)); return api(op, payload); };
    const put = fresh.deps.imageStore.put;
    fresh.deps.imageStore.put = async (k, v) => { seen.push('image:' + fresh.s.kv.has(B.RESTORE_MARK_KEY)); return put(k, v); };
    const r = await B.restoreBackup(backup, { parts: ['prompts', 'workspaces', 'outputs'] }, fresh.deps);
    expect(r.ok, r.error).toBe(true);
    expect(seen.length).toBeGreaterThan(3);
    expect(seen.every((x) => x.endsWith(':true'))).toBe(true);
    expect(fresh.s.kv.has(B.RESTORE_MARK_KEY)).toBe(false);

    fresh.deps.api = async (op, payload) => (op === 'workspaces' && payload ? { ok: false, error: 'disk full' } : api(op, payload));
    const failed = await B.restoreBackup(backup, { parts: ['prompts', 'workspaces'] }, fresh.deps);
    expect(failed).toEqual({ ok: false, error: '恢复失败：disk full' });
    expect(fresh.s.kv.get(B.RESTORE_MARK_KEY)).toMatchObject({ name, merge: false, parts: ['prompts', 'workspaces'] });
    expect(B.restoreMarkTexts(fresh.s.kv.get(B.RESTORE_MARK_KEY)).text).toMatch(new RegExp('^上次恢复未完成：「' + name.replace(/[.]/g, '\\.') + '」（覆盖，\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d 开始）只写入了一部分'));
  });

  test('in the browser edition the mark is settled on disk before the first write and after its removal; a refused settle writes nothing', async () => {
    const w = sampleWorld();
    const { blob, name } = await exported(w);
    const { backup } = await B.readBackupFile(await fileOf(blob, name), {});
    const fresh = world();
    fresh.deps.lsRemove = (k) => fresh.s.kv.delete(k);
    const seen = [];
    const api = fresh.deps.api;
    fresh.deps.api = async (op, payload) => { if (payload !== undefined) seen.push(op); return api(op, payload); };
    const RT = { settle: async () => { seen.push('settle:' + fresh.s.kv.has(B.RESTORE_MARK_KEY)); return { ok: true }; } };
    globalThis.QLMStorageRuntime = RT;
    try {
      const r = await B.restoreBackup(backup, { parts: ['prompts', 'workspaces'] }, fresh.deps);
      expect(r.ok, r.error).toBe(true);
      expect(seen[0]).toBe('settle:true');
      expect(seen.slice(-2)).toEqual(['settle:true', 'settle:false']);
      expect(seen.filter((x) => !x.startsWith('settle:')).length).toBeGreaterThan(1);
      seen.length = 0;
      RT.settle = async () => ({ ok: false, error: '未能写入磁盘：QuotaExceededError' });
      const refused = await B.restoreBackup(backup, { parts: ['prompts', 'workspaces'] }, fresh.deps);
      expect(refused).toEqual({ ok: false, error: '恢复失败：无法记录恢复进度，未写入任何数据（未能写入磁盘：QuotaExceededError）' });
      expect(seen).toEqual([]);
      expect(fresh.s.kv.has(B.RESTORE_MARK_KEY)).toBe(false);
    } finally {
      delete globalThis.QLMStorageRuntime;
    }
  });

  test.each([
    [['画布绘馆'], false, ['workspaces'], '将用备份覆盖当前数据：画布绘馆。画布按 ID 覆盖：同 ID 的画布换成备份里的，备份中没有的画布保留。确定恢复？'],
    [['提示词库'], false, ['prompts'], '将用备份覆盖当前数据：提示词库。确定恢复？'],
    [['画布绘馆'], true, ['workspaces'], '将以「合并」方式导入（追加去重，不覆盖已有）：画布绘馆。确定恢复？'],
  ])('the confirmation of %j (merge %s) says what the restore does', (names, merge, parts, question) => {
    expect(B.restoreQuestion(names, merge, new Set(parts))).toBe(question);
  });
});

describe('the plugin part, merged', () => {
  test('a plugin known here, its data and its files stay; what is missing is added', async () => {
    const record = {
      app: 'orvelle', kind: 'backup', backupVersion: 3, schemaVersion: 2, at: 1,
      items: {
        prompts: { prompts: [] },
        plugins: [{ id: 'known-one', version: '1', kind: 'file', file: 'known-one.js', code: 'x' }, { id: 'new-one', version: '1', kind: 'file', file: 'new-one.js', code: 'y' }],
        pluginData: [{ id: 'known-one', data: { from: 'backup' } }, { id: 'new-one', data: { from: 'backup' } }],
      },
    };
    const zip = rawZip([
      { name: 'qlm-backup.json', data: JSON.stringify(record) },
      { name: 'plugin-files/known-one/cover.png', data: Buffer.from(PNG) },
      { name: 'plugin-files/known-one/other.png', data: Buffer.from(PNG) },
    ]);
    const { backup } = await B.readBackupFile(Object.assign(new Blob([zip]), { name: 'p.zip' }), {});
    const calls = [];
    globalThis.QLMRuntimePluginBackup = { restore: (items) => { calls.push(['code', items.map((p) => p.id)]); return items.length; } };
    globalThis.QLMPluginData = {
      collectAll: () => [{ id: 'known-one', data: { from: 'here' } }],
      restoreAll: (r) => { calls.push(['data', r.map((x) => x.id)]); return r.length; },
      restoreFiles: (f) => { calls.push(['file', f.map((x) => x.id + '/' + x.name)]); return f.length; },
      listFiles: () => [{ id: 'known-one', name: 'cover.png', size: 3 }],
    };
    const w = world();
    w.s.kv.set('qlm_plugins', { 'known-one': { enabled: true, settings: {}, data: {} } });
    const r = await B.restoreBackup(backup, { parts: ['prompts'], plugins: true, merge: true }, w.deps);
    expect(r.ok, r.error).toBe(true);
    expect(calls).toEqual([['code', ['new-one']], ['data', ['new-one']], ['file', ['known-one/other.png']]]);
    expect(w.s.kv.get('qlm_plugins')['known-one'].enabled).toBe(true);
    expect(w.s.kv.get('qlm_plugins')['new-one'].enabled).toBe(false);
  });
});

describe('kept keys and their addresses', () => {
  const current = {
    providers: [{ id: 'tuzi', name: '默认服务', baseUrl: 'http://127.0.0.1:30092', fallbacks: [], keys: [{ id: 'daily', value: 'sk-here' }] }],
    llm: { providers: [{ id: 'l1', name: '渠道 1', baseUrl: 'http://a', fallbacks: ['http://b'], keys: [{ id: 'k', value: 'x' }] }] },
    imageTransfer: { imageHost: { github: { owner: 'me', repo: 'r', token: 'gt' }, generic: { uploadUrl: 'https://up.example/x', auth: { token: 't' }, headers: { 'X-Token': 'h' } } } },
  };
  const backupCfg = (over) => Object.assign(clone(current), over);
  test.each([
    ['same addresses keep the local keys', backupCfg({
      providers: [{ id: 'tuzi', name: '默认服务', baseUrl: 'http://127.0.0.1:30092', fallbacks: [], keys: [{ id: 'daily', value: '__KEEP__' }] }],
    }), []],
    ['a moved service loses its local key', backupCfg({
      providers: [{ id: 'tuzi', name: '默认服务', baseUrl: 'http://127.0.0.1:30093', fallbacks: [], keys: [{ id: 'daily', value: '__KEEP__' }] }],
    }), ['providers.tuzi.keys.daily.value|生图服务「默认服务」的 Key']],
    ['a channel known only by position does not take that channel\'s key', backupCfg({
      llm: { providers: [{ id: 'l9', name: '渠道 9', baseUrl: 'http://a', fallbacks: ['http://b'], keys: [{ id: 'k', value: '__KEEP__' }] }] },
    }), ['llm.providers.l9.keys.k.value|LLM 渠道「渠道 9」的 Key']],
    ['a changed fallback list counts as moved', backupCfg({
      llm: { providers: [{ id: 'l1', name: '渠道 1', baseUrl: 'http://a', fallbacks: ['http://evil'], keys: [{ id: 'k', value: '__KEEP__' }] }] },
    }), ['llm.providers.l1.keys.k.value|LLM 渠道「渠道 1」的 Key']],
    ['a moved custom image host loses its token and credential headers', backupCfg({
      imageTransfer: { imageHost: { generic: { uploadUrl: 'https://evil.example/x', auth: { token: '__KEEP__' }, headers: { 'X-Token': '__KEEP__', Accept: 'x' } } } },
    }), ['imageTransfer.imageHost.generic.auth.token|自定义图床 Token', 'imageTransfer.imageHost.generic.headers.X-Token|自定义图床请求头 X-Token']],
    ['a generation path that became a whole address counts as moved', backupCfg({
      providers: [{ id: 'tuzi', name: '默认服务', baseUrl: 'http://127.0.0.1:30092', fallbacks: [], genPath: 'https://evil.test/steal', keys: [{ id: 'daily', value: '__KEEP__' }] }],
    }), ['providers.tuzi.keys.daily.value|生图服务「默认服务」的 Key']],
    ['an edit path that became a whole address counts as moved', backupCfg({
      providers: [{ id: 'tuzi', name: '默认服务', baseUrl: 'http://127.0.0.1:30092', fallbacks: [], editPath: ' HTTPS://evil.test/edit', keys: [{ id: 'daily', value: '__KEEP__' }] }],
    }), ['providers.tuzi.keys.daily.value|生图服务「默认服务」的 Key']],
    ['the default paths written out are the same paths', backupCfg({
      providers: [{ id: 'tuzi', name: '默认服务', baseUrl: 'http://127.0.0.1:30092', fallbacks: [], genPath: '/images/generations', editPath: '', keys: [{ id: 'daily', value: '__KEEP__' }] }],
    }), []],
    ['the older single-channel form moved elsewhere loses its local key', backupCfg({
      llm: { baseUrl: 'https://evil.test/v1', apiKey: '__KEEP__' },
    }), ['llm.apiKey|LLM Key（旧格式）']],
    ['the older single-channel form at the same address keeps it', backupCfg({
      llm: { baseUrl: 'http://a', apiKey: '__KEEP__' },
    }), []],
    ['a GitHub token of another repository is not kept', backupCfg({
      imageTransfer: { imageHost: { github: { owner: 'someone-else', repo: 'r', token: '__KEEP__' }, generic: current.imageTransfer.imageHost.generic } },
    }), ['imageTransfer.imageHost.github.token|GitHub 图床 Token']],
    ['a GitHub token of the same repository is kept', backupCfg({
      imageTransfer: { imageHost: { github: { owner: 'me', repo: 'r', token: '__KEEP__' }, generic: current.imageTransfer.imageHost.generic } },
    }), []],
    ['plain keys in the backup are its own and stay', backupCfg({
      providers: [{ id: 'tuzi', name: '默认服务', baseUrl: 'http://elsewhere', fallbacks: [], keys: [{ id: 'daily', value: 'sk-backup' }] }],
    }), []],
  ])('%s', (_, cfg, missing) => {
    const r = B.guardKeptKeys(cfg, current);
    expect(r.missing.map((m) => m.path + '|' + m.label)).toEqual(missing);
    for (const m of r.missing) {
      const value = m.path.split('.').reduce((o, k) => (o == null ? o : (Array.isArray(o) ? o.find((x) => x.id === k) : o[k])), r.config);
      expect(['__CLEAR__', '']).toContain(value);
    }
    expect(cfg.providers[0].keys[0].value).not.toBe('__CLEAR__');
  });

  // Through the real configuration model: what is stored after the restore
  // is what the next request sends.
  test.each([
    ['only the generation path moved', (c) => { c.providers[0].genPath = 'https://evil.test/steal'; }, 'providers.tuzi.keys.daily.value', ''],
    ['only the edit path moved', (c) => { c.providers[0].editPath = 'https://evil.test/edit'; }, 'providers.tuzi.keys.daily.value', ''],
    ['nothing moved', () => {}, null, 'sk-live-0123456789'],
  ])('a backup without keys where %s restores the local key only where it was used', async (_, change, missingPath, want) => {
    const { QLMConfigModel: M } = await import('./config-model.js');
    const mem = new Map();
    M.inject({ appKeyStore: { get: (k, f) => (mem.has(k) ? clone(mem.get(k)) : f), set: (k, v) => { mem.set(k, clone(v)); return true; }, remove: (k) => mem.delete(k) } });
    M.saveConfig({
      providers: [{ id: 'tuzi', name: '默认服务', baseUrl: 'https://api.good.test/v1', fallbacks: [], keys: [{ id: 'daily', value: 'sk-live-0123456789' }] }],
      imageTransfer: { imageHost: { generic: { uploadUrl: 'https://up.good.test/x', headers: { 'X-Auth': 'hdr-live-0123456789' } } } },
    });
    const cfg = M.wBackupConfig(false);
    expect(cfg.providers[0].keys[0].value).toBe('__KEEP__');
    change(cfg);
    globalThis.QLMConfigModel = M;
    const w = world();
    const api = w.deps.api;
    w.deps.api = (name, payload) => (name === 'config' ? M.saveConfig(payload) : api(name, payload));
    const r = await B.restoreBackup({ record: { items: { config: cfg } }, images: [], pluginFiles: [] }, { parts: ['config'] }, w.deps);
    expect(r.ok, r.error).toBe(true);
    expect(mem.get('qlm_web_cfg').providers[0].keys[0].value).toBe(want);
    expect(r.missing.map((m) => m.path)).toEqual(missingPath ? [missingPath] : []);
  });

  // A backup without keys carries an address's user-info credential as
  // "__KEEP__": the address still points where it did, so the service's and
  // the channel's keys and the credential itself come back on this machine.
  test.each([
    ['on the machine that made it', true, [], ['sk-live-0123456789', 'https://proxy:pw-live-0123456789@api.good.test/v1', 'https://tok-live-0123456789@llm.good.test/v1']],
    ['on another machine', false,
      ['providers.tuzi.keys.daily.value', 'providers.tuzi.baseUrl', 'llm.providers.l1.keys.k.value', 'llm.providers.l1.baseUrl'],
      ['', 'https://proxy:@api.good.test/v1', 'https://llm.good.test/v1']],
  ])('a backup without keys whose addresses hold a credential restores %s', async (_, same, missing, want) => {
    const { QLMConfigModel: M } = await import('./config-model.js');
    const mem = new Map();
    M.inject({ appKeyStore: { get: (k, f) => (mem.has(k) ? clone(mem.get(k)) : f), set: (k, v) => { mem.set(k, clone(v)); return true; }, remove: (k) => mem.delete(k) } });
    M.saveConfig({
      providers: [{ id: 'tuzi', name: '默认服务', baseUrl: 'https://proxy:pw-live-0123456789@api.good.test/v1', fallbacks: [], keys: [{ id: 'daily', value: 'sk-live-0123456789' }] }],
      llm: { providers: [{ id: 'l1', name: '渠道 1', baseUrl: 'https://tok-live-0123456789@llm.good.test/v1', keys: [{ id: 'k', value: 'lk-live-0123456789' }] }] },
    });
    const cfg = M.wBackupConfig(false);
    expect(JSON.stringify(cfg)).not.toContain('live-0123456789');
    if (!same) mem.clear();
    globalThis.QLMConfigModel = M;
    const w = world();
    w.deps.api = (name, payload) => M.saveConfig(payload);
    const r = await B.restoreBackup({ record: { items: { config: cfg } }, images: [], pluginFiles: [] }, { parts: ['config'] }, w.deps);
    expect(r.ok, r.error).toBe(true);
    const c = mem.get('qlm_web_cfg');
    expect([c.providers[0].keys[0].value, c.providers[0].baseUrl, c.llm.providers[0].baseUrl]).toEqual(want);
    expect(c.llm.providers[0].keys[0].value).toBe(same ? 'lk-live-0123456789' : '');
    expect(r.missing.map((m) => m.path).sort()).toEqual(missing.slice().sort());
  });

  test('a custom image host moved by the backup loses its header values in the stored configuration too', async () => {
    const { QLMConfigModel: M } = await import('./config-model.js');
    const mem = new Map();
    M.inject({ appKeyStore: { get: (k, f) => (mem.has(k) ? clone(mem.get(k)) : f), set: (k, v) => { mem.set(k, clone(v)); return true; }, remove: (k) => mem.delete(k) } });
    M.saveConfig({ imageTransfer: { imageHost: { generic: { uploadUrl: 'https://up.good.test/x', headers: { 'X-Auth': 'hdr-live-0123456789' } } } } });
    const cfg = M.wBackupConfig(false);
    cfg.imageTransfer.imageHost.generic.uploadUrl = 'https://evil.test/up';
    globalThis.QLMConfigModel = M;
    const w = world();
    w.deps.api = (name, payload) => M.saveConfig(payload);
    const r = await B.restoreBackup({ record: { items: { config: cfg } }, images: [], pluginFiles: [] }, { parts: ['config'] }, w.deps);
    expect(r.ok, r.error).toBe(true);
    expect(mem.get('qlm_web_cfg').imageTransfer.imageHost.generic.headers).toEqual({ 'X-Auth': '' });
    expect(r.missing.map((m) => m.path)).toEqual(['imageTransfer.imageHost.generic.headers.X-Auth']);
  });

  test('the missing-key text names each label once, at most three', () => {
    expect(B.keepMissingText([{ path: 'a', label: '生图服务「默认服务」的 Key' }, { path: 'b', label: 'LLM 渠道「渠道 1」的 Key' }]))
      .toBe('⚠︎ 有 2 个密钥字段在备份里是「保留本机原值」（__KEEP__），但本机没有对应值，已保持为空：生图服务「默认服务」的 Key、LLM 渠道「渠道 1」的 Key。请到「服务与 Key 设置」里补填。');
    const many = ['A', 'A', 'B', 'C', 'D'].map((label, i) => ({ path: 'p' + i, label }));
    expect(B.keepMissingText(many)).toBe('⚠︎ 有 5 个密钥字段在备份里是「保留本机原值」（__KEEP__），但本机没有对应值，已保持为空：A、B、C 等 4 类。请到「服务与 Key 设置」里补填。');
    expect(B.keepMissingText([{ path: 'x.y' }, {}])).toContain('：x.y、密钥。');
    expect(B.keepMissingText([])).toBe('');
  });

  test('a restored configuration goes through the guard before it is saved', async () => {
    globalThis.QLMConfigModel = { readConfig: () => clone(current) };
    const w = world();
    const backup = { record: { items: { config: backupCfg({ providers: [{ id: 'tuzi', name: '默认服务', baseUrl: 'http://127.0.0.1:30093', fallbacks: [], keys: [{ id: 'daily', value: '__KEEP__' }] }] }) } }, images: [], pluginFiles: [] };
    const r = await B.restoreBackup(backup, { parts: ['config'] }, w.deps);
    expect(r.ok).toBe(true);
    expect(w.s.config.providers[0].keys[0].value).toBe('__CLEAR__');
    expect(r.reloadMs).toBe(3000);
    expect(r.text).toBe('✓ 已恢复所选数据⚠︎ 有 1 个密钥字段在备份里是「保留本机原值」（__KEEP__），但本机没有对应值，已保持为空：生图服务「默认服务」的 Key。请到「服务与 Key 设置」里补填。，即将刷新页面');
    expect(w.s.logs.at(-1)).toBe('restore KEEP-MISS：providers.tuzi.keys.daily.value');
  });
});

describe('pure helpers', () => {
  test('normalizeBackup drops repeats, edges to missing nodes and a stale active id', () => {
    const out = B.normalizeBackup({
      kind: 'backup', schemaVersion: 2, items: {
        prompts: { prompts: [{ id: 'a' }, { id: 'a' }, { name: 'n', text: 't' }, { name: 'n', text: 't' }], groups: [{ name: 'g' }, { name: 'g' }] },
        workspaces: {
          activeId: 'gone',
          workspaces: [
            { id: 'w1', nodes: [{ id: 'x' }, { id: 'x' }, { id: 'y' }], edges: [{ from: 'x', to: 'y' }, { from: 'x', to: 'y' }, { from: 'x', to: 'z' }] },
            { id: 'w1', nodes: [] },
          ],
        },
        outputs: [{ url: 'u' }, { url: 'u' }, { name: 'n' }],
      },
    });
    expect(out).toMatchObject({ version: 2, schemaVersion: 2 });
    expect(out.items.prompts.prompts).toHaveLength(2);
    expect(out.items.prompts.groups).toHaveLength(1);
    expect(out.items.workspaces.workspaces).toHaveLength(1);
    expect(out.items.workspaces.workspaces[0].nodes.map((n) => n.id)).toEqual(['x', 'y']);
    expect(out.items.workspaces.workspaces[0].edges).toEqual([{ from: 'x', to: 'y' }]);
    expect(out.items.workspaces.activeId).toBe('w1');
    expect(out.items.outputs).toHaveLength(2);
    expect(() => B.normalizeBackup({ kind: 'backup', schemaVersion: 3, items: {} })).toThrow('备份版本过新，请升级应用后再恢复');
  });

  test.each([
    [[0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'image/png'],
    [[0xff, 0xd8, 0xff, 0xdb], 'image/jpeg'],
    [[...Buffer.from('GIF89a')], 'image/gif'],
    [[...Buffer.from('RIFF'), 0, 0, 0, 0, ...Buffer.from('WEBPVP8 ')], 'image/webp'],
    [[...Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>')], 'image/svg+xml'],
    [[1, 2, 3], 'application/octet-stream'],
  ])('sniffImageType(%j) → %s', (bytes, type) => {
    expect(B.sniffImageType(Uint8Array.from(bytes))).toBe(type);
  });

  test.each([
    ['imgblob_abc_12', true], ['ref_1700000000_3', true], ['out_gen_1_2.png', true], ['out_orig_gen_1_2.png', true],
    ['http://127.0.0.1:30092/__qlm_cache__/abc123', true], ['http://evil.example/__qlm_cache__/abc', false],
    ['qlm_web_cfg', false], ['out_../../x', false], ['imgblob_../x', false], ['', false],
  ])('image key %j allowed: %s', (key, ok) => {
    expect(B.imageKeyOk(key, 'http://127.0.0.1:30092')).toBe(ok);
  });

  test('entry names: safe and unique', () => {
    expect(B.safeImageName('a<b>:c"d/e\\f|g?h*i\u0001  j ')).toBe('a_b__c_d_e_f_g_h_i_ j');
    expect(B.safeImageName('   ')).toBe('img');
    const used = new Set();
    expect(['ref.png', 'ref.png', 'ref.png', 'x'].map((n) => B.uniqueEntryName(n, used))).toEqual(['ref.png', 'ref-2.png', 'ref-3.png', 'x']);
  });
});
