// The unsaved work the host's quit asks about, and its save into a folder:
// the real module over the fake page API (a real folder on disk, the host's
// scope checks), the real board export and the file store's pending keys.
import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { createPageApi } from '../test-fakes/page-api.js';
import '../test-fakes/page-modules.js';

const W = () => globalThis.QLMUnsavedWork;
const N = (id, type, x, y, data = {}) => ({ id, type, x, y, data });
const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3, 4]);

let fake;
let unbind;
const keep = {};

// A screen record: two boards, one of them (and the slash-named one) not on
// disk, and two shown results of the first that are unsaved.
function screen(pendingBoards) {
  const entry = (vi2, url) => ({ promptId: 'a', vi: vi2, label: 'a cat · ' + (vi2 + 1), at: 1, items: [{ ok: true, url }] });
  const refs = {
    workspaces: [
      { id: 'w1', name: '海报/草稿', nodes: [N('p', 'prompt', 0, 0, { text: 'a cat' }), N('g', 'gen', 300, 0, { result: [entry(0, 'https://img.test/1.png')] })], edges: [{ id: 'e', from: 'p', to: 'g' }], groups: [] },
      { id: 'w2', name: 'Saved', nodes: [], edges: [], groups: [] },
      { id: 'w3', name: '..', nodes: [N('t', 'prompt', 0, 0, { text: 'x' })], edges: [], groups: [] },
    ],
    unsavedResults: new Map([['w1', [{ nodeId: 'g', entry: entry(0, 'https://img.test/1.png') }, { nodeId: 'g', entry: entry(1, 'https://img.test/gone.png') }]]]),
  };
  globalThis.QLMStorageFile = {
    enabled: () => true, lastError: 'EROFS: read-only file system',
    pendingWrites: () => ({ boards: pendingBoards, library: ['qlm_web_prompts'], data: true }),
    diskState: () => ({ failing: true, error: 'EROFS: read-only file system' }),
  };
  return { refs, composeWorkspaceList: () => refs.workspaces };
}

beforeEach(() => {
  fake = createPageApi();
  keep.shell = window.__ORVELLE__;
  keep.file = globalThis.QLMStorageFile;
  keep.fetch = globalThis.fetch;
  window.__ORVELLE__ = fake.page;
  globalThis.fetch = vi.fn(async (url) => (String(url).endsWith('/1.png')
    ? new Response(PNG, { status: 200, headers: { 'content-type': 'image/png' } })
    : new Response('no', { status: 404 })));
});
afterEach(() => {
  if (unbind) unbind();
  unbind = null;
  window.__ORVELLE__ = keep.shell;
  globalThis.QLMStorageFile = keep.file;
  globalThis.fetch = keep.fetch;
  fake.cleanup();
});

describe('unsaved work at the quit', () => {
  test('the report names the boards not on disk, the unsaved results and the reason', () => {
    unbind = W().bind(screen(['qlm_ws_w1', 'qlm_ws_active', 'qlm_ws_w3']));
    expect(W().report()).toEqual({ boards: ['海报/草稿', '..'], moreBoards: 0, results: 2, other: true, error: 'EROFS: read-only file system' });
  });

  test('nine unsaved boards: eight named, the rest counted; a board without a name goes by its id', () => {
    const app = screen([]);
    app.refs.workspaces = Array.from({ length: 9 }, (_, i) => ({ id: 'b' + i, name: i === 0 ? '  ' : 'B' + i, nodes: [] }));
    globalThis.QLMStorageFile.pendingWrites = () => ({ boards: app.refs.workspaces.map((w) => 'qlm_ws_' + w.id), library: [], data: false });
    app.refs.unsavedResults = new Map();
    unbind = W().bind(app);
    const r = W().report();
    expect(r.boards).toEqual(['b0', 'B1', 'B2', 'B3', 'B4', 'B5', 'B6', 'B7']);
    expect(r.moreBoards).toBe(1);
    expect(r.other).toBe(false);
  });

  test('saved into a folder: each unsaved board as an importable board file, each unsaved result as its image, nothing overwritten', async () => {
    unbind = W().bind(screen(['qlm_ws_w1', 'qlm_ws_w3']));
    const dir = path.join(fake.documents, 'rescue');
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, '海报_草稿.qlm.json'), 'the user\'s own file');
    const r = await W().saveTo(dir);
    // the second image no longer answers: said, the rest written
    expect(r).toMatchObject({ ok: false, files: 3, failed: 1 });
    expect(r.error).toContain('图片未能取回');
    const names = fs.readdirSync(dir).sort();
    expect(names).toEqual(['w3.qlm.json', '海报_草稿 (2).qlm.json', '海报_草稿-a cat · 1-1.png', '海报_草稿.qlm.json'].sort());
    expect(fs.readFileSync(path.join(dir, '海报_草稿.qlm.json'), 'utf8')).toBe('the user\'s own file');
    expect(Uint8Array.from(fs.readFileSync(path.join(dir, '海报_草稿-a cat · 1-1.png')))).toEqual(PNG);
    // the board file is the export format the import reads back
    const text = fs.readFileSync(path.join(dir, '海报_草稿 (2).qlm.json'), 'utf8');
    const back = globalThis.QLMBoardTransfer.readImport(text);
    expect(back).toMatchObject({ app: 'orvelle', version: 2 });
    expect(back.nodes.map((n) => n.id)).toEqual(['p', 'g']);
    expect(back.edges).toEqual([{ id: 'e', from: 'p', to: 'g' }]);
    // a folder the host refuses to grant: nothing written, the refusal said
    fake.refuseGrant = () => '只能授权通过系统对话框选择的目录';
    expect(await W().saveTo(path.join(fake.documents, 'other'))).toEqual({ ok: false, files: 0, failed: 0, error: '只能授权通过系统对话框选择的目录' });
  });

  test('the host\'s request is answered with the outcome and its id', async () => {
    const app = screen(['qlm_ws_w3']);
    app.refs.unsavedResults = new Map();
    unbind = W().bind(app);
    const dir = path.join(fake.documents, 'rescue');
    const done = fake.nextEmit('qlm-save-unsaved-done');
    W().answerSave({ payload: { dir, id: 9 } });
    expect(await done).toEqual({ ok: true, files: 1, failed: 0, error: '', id: 9 });
    expect(fs.readdirSync(dir)).toEqual(['w3.qlm.json']);
  });
});
