// The desktop store's journal of board edits: what reaches the disk when a
// board changes, what a start makes of what a kill left, and every reader
// seeing the journal's edits.
import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import { createPageApi } from '../test-fakes/page-api.js';
import './file-store-codec.js';
import './board-journal.js';
import { createFileStore } from './file-store.js';
import './storage-contract.js';
import './browser-stores.js';
import './file-upkeep.js';
import '../runtime/runtime-errors.js';
import '../generation/results.js';
import './board-store.js';
import './service-api.js';

const J = globalThis.QLMBoardJournal;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let fake;
let ls;
let stores;

function makeStore(extra = {}) {
  const s = createFileStore({
    getApi: () => fake.page,
    localStorage: () => ls,
    reload: () => {},
    flushDelay: 30,
    retryDelay: 60,
    boardDelay: 5,
    upkeepDelay: 100000,
    foldQuiet: 100000,
    ...extra,
  });
  stores.push(s);
  return s;
}

const dataDir = () => path.join(fake.documents, 'Orvelle');
const file = (rel) => path.join(dataDir(), rel);
const read = (rel) => fs.readFileSync(file(rel), 'utf8');
const exists = (rel) => fs.existsSync(file(rel));
const BOARD = 'canvases/ws_a.json';
const JOURNAL = 'canvases/ws_a.journal';

const N = (id, x, data = {}) => ({ id, type: 'prompt', x, y: 0, data });
function boardV(v) {
  return {
    id: 'ws_a', name: 'A', nodes: [N('n1', v, { text: 'version ' + v }), N('n2', 10), N('n3', 20), ...Array.from({ length: 12 }, (_, i) => N('m' + i, 30 + i))],
    edges: [{ id: 'e1', from: 'n1', to: 'n2' }], groups: [], category: '', starred: false, deleted: false, lastUsed: 0,
  };
}
const put = (s, b) => s.putBoard('qlm_ws_' + b.id, J.partsOf(b));
const text = (b) => JSON.stringify(b);
// The board as the next start would read it from disk.
const onDisk = () => {
  const base = read(BOARD);
  return exists(JOURNAL) ? J.replay(base, read(JOURNAL)).text : base;
};

// A directory holding version 1 on disk and versions 2 … last in its journal.
async function journaled(last) {
  const s = makeStore();
  await s.ready({ wizard: false });
  for (let v = 1; v <= last; v++) {
    put(s, boardV(v));
    expect(await s.flushAll()).toBe(true);
  }
  return s;
}

beforeEach(() => {
  fake = createPageApi();
  ls = memoryStorage();
  stores = [];
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(async () => {
  for (const s of stores) { try { await s.flush(); } catch { /* ignored */ } }
  await sleep(5);
  fake.cleanup();
  vi.restoreAllMocks();
});

describe('board edits reach the disk as journal entries', () => {
  test('the first write is the whole board; later edits only append what changed, soon after the change', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    put(s, boardV(1));
    await vi.waitFor(() => expect(exists(BOARD)).toBe(true));
    expect(read(BOARD)).toBe(text(boardV(1)));
    expect(exists(JOURNAL)).toBe(false);

    const writes = [];
    fake.faults = (op, p, t) => { if (op === 'writeTextFile' || op === 'writeFile') writes.push([path.relative(dataDir(), p), String(t).length]); };
    put(s, boardV(2));
    // written by the store's own short timer, not the 800 ms one
    await vi.waitFor(() => expect(exists(JOURNAL)).toBe(true));
    put(s, boardV(3));
    await vi.waitFor(() => expect(read(JOURNAL).split('\n')).toHaveLength(4));
    expect(read(BOARD)).toBe(text(boardV(1)));
    expect(writes.map(([p]) => p)).toEqual(['canvases/ws_a.journal.tmp', 'canvases/ws_a.journal']);
    for (const [, n] of writes) expect(n).toBeLessThan(text(boardV(3)).length);
    expect(onDisk()).toBe(text(boardV(3)));
    // the key holds the whole board for every reader
    expect(s.storage().getItem('qlm_ws_ws_a')).toBe(text(boardV(3)));
  });

  test('an unchanged board appends nothing', async () => {
    const s = await journaled(2);
    const before = read(JOURNAL);
    put(s, boardV(2));
    expect(await s.flushAll()).toBe(true);
    expect(read(JOURNAL)).toBe(before);
  });

  test('a board replaced as a whole (a restore) is written whole, and its journal goes', async () => {
    const s = await journaled(2);
    const other = { ...boardV(1), nodes: Array.from({ length: 50 }, (_, i) => N('r' + i, i, { text: 'restored '.repeat(40) })) };
    put(s, other);
    expect(await s.flushAll()).toBe(true);
    expect(read(BOARD)).toBe(text(other));
    expect(exists(JOURNAL)).toBe(false);
  });

  test('the next start folds the journal in before anything reads the board, and removes it', async () => {
    await journaled(4);
    const s2 = makeStore();
    await s2.ready({ wizard: false });
    expect(s2.storage().getItem('qlm_ws_ws_a')).toBe(text(boardV(4)));
    expect(read(BOARD)).toBe(text(boardV(4)));
    expect(exists(JOURNAL)).toBe(false);
    expect(read('_boot.log')).toContain('journal: ws_a applied=3 ignored=0');
    // and it journals again on top of the folded file
    put(s2, boardV(5));
    expect(await s2.flushAll()).toBe(true);
    expect(read(BOARD)).toBe(text(boardV(4)));
    expect(onDisk()).toBe(text(boardV(5)));
  });

  test('an entry cut by a kill is ignored, never applied in part; the entries before it stand', async () => {
    await journaled(4);
    const whole = read(JOURNAL);
    fs.writeFileSync(file(JOURNAL), whole.slice(0, whole.length - 9));
    const s2 = makeStore();
    await s2.ready({ wizard: false });
    expect(s2.storage().getItem('qlm_ws_ws_a')).toBe(text(boardV(3)));
    expect(read(BOARD)).toBe(text(boardV(3)));
    expect(exists(JOURNAL)).toBe(false);
    expect(read('_boot.log')).toContain('journal: ws_a applied=2 ignored=1');
  });
});

describe('folding the journal into the board file', () => {
  test.each([
    ['once boards stop changing for a while', { foldQuiet: 60 }, async () => {}],
    ['when the host asks the page to flush before quitting', {}, async (s) => {
      const done = fake.nextEmit('qlm-flush-done');
      fake.hostEmit('qlm-flush-request', { id: 3 });
      expect(await done).toEqual({ ok: true, id: 3 });
      // folded before the page answered
      expect(exists(JOURNAL)).toBe(false);
    }],
    ['before the data directory is left for another', {}, async (s) => {
      expect(await s.migrateTo(path.join(fake.documents, 'Moved'))).toBe(true);
    }],
  ])('%s', async (_n, opts, trigger) => {
    const s = makeStore(opts);
    s.attach();
    await s.ready({ wizard: false });
    for (let v = 1; v <= 3; v++) { put(s, boardV(v)); expect(await s.flushAll()).toBe(true); }
    expect(exists(JOURNAL)).toBe(true);
    await trigger(s);
    await vi.waitFor(() => expect(exists(JOURNAL)).toBe(false));
    expect(read(BOARD)).toBe(text(boardV(3)));
  });

  test('a fold the disk refuses leaves the journal, which still holds every edit, and nothing counts as unsaved', async () => {
    const s = await journaled(3);
    fake.faults = (op, p) => (op === 'rename' && p.endsWith('ws_a.json.tmp') ? '磁盘已满' : undefined);
    expect(await s.foldAll()).toBe(true);
    expect(read(BOARD)).toBe(text(boardV(1)));
    expect(onDisk()).toBe(text(boardV(3)));
    expect(s.__internals.dirtyState().boards).toEqual([]);
  });

  test('a journal left by a fold cut short names the old board file and is never applied to the new one', async () => {
    const s = await journaled(3);
    const left = read(JOURNAL);
    expect(await s.foldAll()).toBe(true);
    // the board changes again, written whole (not through its parts)
    s.storage().setItem('qlm_ws_ws_a', text(boardV(9)));
    expect(await s.flushAll()).toBe(true);
    // … and the kill came between a fold's rename and the journal's removal
    fs.writeFileSync(file(JOURNAL), left);
    const s2 = makeStore();
    await s2.ready({ wizard: false });
    expect(s2.storage().getItem('qlm_ws_ws_a')).toBe(text(boardV(9)));
    expect(read('_boot.log')).toContain('journal: ws_a applied=0 ignored=2 stale');
    expect(exists(JOURNAL)).toBe(false);
  });
});

describe('a journal the disk refuses or that cannot be read', () => {
  test('a failed append adds nothing after its cut line: the next write is whole and the journal goes', async () => {
    const s = await journaled(2);
    const notices = [];
    s.onNotice((n) => notices.push(n));
    // the append stops half way, as on a full disk
    fake.faults = (op, p, t) => {
      if (op === 'writeTextFile' && p.endsWith('.journal')) { fs.appendFileSync(p, String(t).slice(0, 12)); return '磁盘已满'; }
      return undefined;
    };
    put(s, boardV(3));
    expect(await s.flushAll()).toBe(false);
    expect(notices[0]).toMatchObject({ level: 'err', code: 'write-failed' });
    expect(s.__internals.journalState().boards.qlm_ws_ws_a.broken).toBe(true);
    fake.faults = null;
    // retried by itself: the whole board, then no journal
    await vi.waitFor(() => expect(read(BOARD)).toBe(text(boardV(3))));
    await vi.waitFor(() => expect(exists(JOURNAL)).toBe(false));
    put(s, boardV(4));
    expect(await s.flushAll()).toBe(true);
    expect(onDisk()).toBe(text(boardV(4)));
  });

  // A journal write is the board's write: one the data directory refuses
  // leaves the board unsaved, with the failure showing until a write holds
  // it, and putting the same content again does not make it count as saved.
  test.each([
    // the retry after a failed append writes the whole board: refused too
    ['an append to its journal', 2, 'EROFS: read-only file system'],
    ['a new journal', 1, 'ENOSPC: no space left on device'],
  ])('a refused write of %s is a refused board write until one succeeds', async (_, last, why) => {
    const s = await journaled(last);
    const journalWrites = [];
    fake.faults = (op, p) => {
      if (op !== 'writeTextFile' || !p.includes('canvases')) return undefined;
      if (p.includes('.journal')) journalWrites.push(path.basename(p));
      return why;
    };
    put(s, boardV(7));
    expect(await s.flushAll()).toBe(false);
    expect(journalWrites).toEqual([last === 1 ? 'ws_a.journal.tmp' : 'ws_a.journal']);
    expect(s.diskState()).toMatchObject({ failing: true, pending: true, error: why });
    expect(s.pendingWrites().boards).toEqual(['qlm_ws_ws_a']);
    put(s, boardV(7));
    expect(s.pendingWrites().boards).toEqual(['qlm_ws_ws_a']);
    expect(await s.flushAll()).toBe(false);
    expect(onDisk()).toBe(text(boardV(last)));
    fake.faults = null;
    expect(await s.flushAll()).toBe(true);
    expect(s.diskState()).toMatchObject({ failing: false, pending: false });
    expect(s.pendingWrites().boards).toEqual([]);
    expect(onDisk()).toBe(text(boardV(7)));
    // the content on disk put again is nothing to write
    put(s, boardV(7));
    expect(s.pendingWrites().boards).toEqual([]);
  });

  test('a journal that cannot be read leaves the board and its journal as they are for the run', async () => {
    await journaled(3);
    const board = read(BOARD);
    const journal = read(JOURNAL);
    fake.faults = (op, p) => (op === 'readTextFile' && p.endsWith('.journal') ? '权限不足' : undefined);
    const s2 = makeStore();
    const notices = [];
    s2.onNotice((n) => notices.push(n));
    await s2.ready({ wizard: false });
    expect(s2.storage().getItem('qlm_ws_ws_a')).toBe(null);
    expect(() => put(s2, boardV(7))).toThrow();
    expect(notices.some((n) => n.code === 'data-file-unreadable' && n.message.includes('ws_a.journal'))).toBe(true);
    expect(await s2.flushAll()).toBe(true);
    expect(read(BOARD)).toBe(board);
    expect(read(JOURNAL)).toBe(journal);
  });

  test('deleting a board removes its journal and its file', async () => {
    const s = await journaled(3);
    s.storage().removeItem('qlm_ws_ws_a');
    expect(await s.flushAll()).toBe(true);
    expect(exists(JOURNAL)).toBe(false);
    expect(exists(BOARD)).toBe(false);
  });
});

describe('the one-time renaming of board files', () => {
  test('takes a board\'s journal along with its file', async () => {
    fs.mkdirSync(file('canvases'), { recursive: true });
    // a board file under a bare name, from before the renaming, and its journal
    const v1 = text(boardV(1));
    fs.writeFileSync(file('canvases/a.json'), v1);
    fs.writeFileSync(file('canvases/a.journal'), J.headerOf(v1) + J.entryOf(J.partsOf(boardV(1)), J.partsOf(boardV(2)), 1));
    const s = makeStore();
    await s.ready({ wizard: false });
    expect(s.storage().getItem('qlm_ws_ws_a')).toBe(text(boardV(2)));
    expect(read(BOARD)).toBe(text(boardV(2)));
    expect(fs.readdirSync(file('canvases')).sort()).toEqual(['ws_a.json']);
  });
});

describe('every reader sees the journal\'s edits', () => {
  test('a start whose fold cannot be written still holds the edits for every reader, and the upkeep keeps what they name', async () => {
    // an image file no asset names, named by a node only the journal holds
    const name = '0123456789abcdef.png';
    fs.mkdirSync(file('images/canvas'), { recursive: true });
    fs.writeFileSync(file('images/canvas/' + name), 'png');
    const s = await journaled(1);
    const withImage = boardV(2);
    withImage.nodes.push({ id: 'n9', type: 'ref', x: 0, y: 0, data: { localName: name } });
    put(s, withImage);
    expect(await s.flushAll()).toBe(true);
    expect(read(BOARD)).not.toContain(name);

    fake.faults = (op, p) => (op === 'rename' && p.endsWith('ws_a.json.tmp') ? '只读文件系统' : undefined);
    const s2 = makeStore();
    await s2.ready({ wizard: false });
    expect(JSON.parse(s2.storage().getItem('qlm_ws_ws_a')).nodes.map((n) => n.id)).toContain('n9');
    expect(exists(JOURNAL)).toBe(true);
    const gc = await s2.gcImages({ dryRun: false });
    expect(gc).toMatchObject({ ok: true, orphans: 0, moved: 0, keptByCanvas: 1 });
    expect(exists('images/canvas/' + name)).toBe(true);
  });
});

describe('the board writes of the page', () => {
  test('a saved edit of a big board and the quick write of the next one are journal entries; reads give the whole board', async () => {
    const s = makeStore();
    await s.ready({ wizard: false });
    const BS = globalThis.QLMBoardStore;
    const A = globalThis.QLMServiceApi;
    const had = globalThis.QLMStorageFile;
    globalThis.QLMStorageFile = s;
    const keys = globalThis.QLMStorageKeyAccess.create({ fileStore: s }).createAppKeyStore();
    BS.resetForTests();
    BS.inject({ appKeyStore: keys, historyValues: () => [] });
    A.inject({ appKeyStore: keys });
    try {
      const big = { ...boardV(1), nodes: Array.from({ length: 400 }, (_, i) => N('n' + i, i, { text: 'node ' + i })) };
      expect(await A.api('workspaces', { workspaces: [big], activeId: 'ws_a' })).toMatchObject({ ok: true, rev: 1 });
      expect(await s.flushAll()).toBe(true);
      expect(JSON.parse(read(BOARD)).nodes).toHaveLength(400);

      const moved = { ...big, nodes: big.nodes.map((n, i) => (i === 200 ? { ...n, x: -5 } : n)) };
      expect(await A.api('workspaces', { workspaces: [moved], activeId: 'ws_a' })).toMatchObject({ ok: true, rev: 2 });
      expect(await s.flushAll()).toBe(true);
      const typed = { ...moved, nodes: moved.nodes.map((n, i) => (i === 7 ? { ...n, data: { text: 'typed' } } : n)) };
      expect(await A.writeBoardNow(() => typed)).toEqual({ ok: true });
      expect(await s.flushAll()).toBe(true);

      expect(JSON.parse(read(BOARD)).nodes[200].x).toBe(200);
      expect(read(JOURNAL).length).toBeLessThan(read(BOARD).length / 20);
      const disk = JSON.parse(onDisk());
      expect([disk.nodes[200].x, disk.nodes[7].data.text]).toEqual([-5, 'typed']);
      const doc = await A.api('workspaces');
      expect([doc.workspaces[0].nodes[200].x, doc.workspaces[0].nodes[7].data.text, doc.rev]).toEqual([-5, 'typed', 2]);
    } finally {
      globalThis.QLMStorageFile = had;
      BS.resetForTests();
    }
  });
});
