// A big board's edits and kills of the real desktop host: the board opened
// from the home screen, nodes dragged and text typed with the mouse and the
// keyboard, the host killed (SIGKILL) once the page says the board is saved,
// and started again on the same home. What the page said was saved is on
// the board after the new start, and the data directory holds whole board
// files again (the journal of edits folded in), as an orderly quit leaves it.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startXvfb } from '../lib/desktop.mjs';
import { READY_SOURCE } from '../lib/app-page.mjs';
import { makeBigBoard, writeDataDir } from '../lib/big-board.mjs';
import { openBoard, dragNode, typeInto, storedNodes } from '../lib/board-edits.mjs';
import { readBoardFromDisk } from '../lib/board-disk.mjs';
import '../../ui/storage/board-journal.js';

const J = globalThis.QLMBoardJournal;
const BOARD = 'ws_big20000';

let xvfb;
beforeAll(async () => { xvfb = await startXvfb(); }, 60000);
afterAll(async () => { await xvfb?.stop(); }, 60000);

const boardFile = (dir) => path.join(dir, 'canvases', BOARD + '.json');
const journalFile = (dir) => path.join(dir, 'canvases', BOARD + '.journal');
const nodeOf = (board, id) => board.nodes.find((n) => n.id === id);


// The page's top bar says the board is saved, with nothing left waiting.
const SAVED = `(() => {
  const a = QLMMainScreen.current();
  const s = document.querySelector('.qlm-topbar-save');
  return !!(s && s.textContent.includes('保存成功') && !a.refs.saving && !a.refs.savePending && !a.refs.saveTimer);
})()`;

describe('a 20,000-node board', () => {
  test('an edit the page said was saved survives a kill; the next start folds the journal in; an orderly quit leaves a whole board file', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-journal-'));
    const dir = path.join(home, 'Documents', 'Orvelle');
    writeDataDir(dir, makeBigBoard(BOARD, 20000));
    try {
      // 1. edits by mouse and keyboard, "保存成功", then the kill
      let app = await startApp({ home, display: xvfb.display, name: 'board-journal', timeoutMs: 120000 });
      let moved;
      let typed;
      try {
        await app.storeReady({ timeoutMs: 180000 });
        await openBoard(app, BOARD);
        moved = await dragNode(app, 1, 60, 40);
        typed = await typeInto(app, 2, 'typed-before-the-kill');
        await app.waitFor(SAVED, { timeoutMs: 180000, intervalMs: 20 });
        app.proc.kill('SIGKILL');
      } finally {
        await app.stop({ how: 'kill', keepHome: true });
      }
      // what the disk holds right after the kill: the edits, in a journal
      // beside the untouched board file
      const killed = readBoardFromDisk(dir, BOARD);
      expect({ x: nodeOf(killed, moved.id).x, y: nodeOf(killed, moved.id).y }).toEqual({ x: moved.x, y: moved.y });
      expect(nodeOf(killed, typed.id).data.text).toContain('typed-before-the-kill');
      expect(fs.existsSync(journalFile(dir))).toBe(true);

      // 2. the next start: the page shows the edits and the journal is folded
      app = await startApp({ home, display: xvfb.display, name: 'board-journal', timeoutMs: 120000 });
      try {
        await app.storeReady({ timeoutMs: 180000 });
        await app.waitFor(READY_SOURCE, { timeoutMs: 180000, intervalMs: 100 });
        const shown = await storedNodes(app, BOARD, [moved.id, typed.id]);
        expect(shown.count).toBe(20000);
        expect(shown.nodes.find((n) => n.id === moved.id)).toMatchObject({ x: moved.x, y: moved.y });
        expect(shown.nodes.find((n) => n.id === typed.id).text).toContain('typed-before-the-kill');
        expect(fs.existsSync(journalFile(dir))).toBe(false);
        const folded = JSON.parse(fs.readFileSync(boardFile(dir), 'utf8'));
        expect(nodeOf(folded, moved.id)).toMatchObject({ x: moved.x, y: moved.y });

        // 3. another edit, then an orderly quit: a whole board file, no journal
        await openBoard(app, BOARD);
        moved = await dragNode(app, 3, -50, 30);
        await app.waitFor(SAVED, { timeoutMs: 180000, intervalMs: 20 });
        const exit = await app.stop({ how: 'term', keepHome: true });
        expect(exit.code).toBe(0);
      } finally {
        if (app.proc.exitCode === null && app.proc.signalCode === null) await app.stop({ how: 'kill', keepHome: true });
      }
      expect(fs.existsSync(journalFile(dir))).toBe(false);
      const quit = JSON.parse(fs.readFileSync(boardFile(dir), 'utf8'));
      expect(nodeOf(quit, moved.id)).toMatchObject({ x: moved.x, y: moved.y });
      expect(quit.nodes).toHaveLength(20000);
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  }, 900000);
});

describe('a journal a kill cut short', () => {
  test('the start applies its whole entries, never the cut one, before the board is read', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-journal-cut-'));
    const dir = path.join(home, 'Documents', 'Orvelle');
    const board = makeBigBoard(BOARD, 300);
    writeDataDir(dir, board, { view: 'canvas' });
    // three entries as the page writes them; the last one cut in the middle
    const base = fs.readFileSync(boardFile(dir), 'utf8');
    const versions = [board];
    for (let i = 1; i <= 3; i++) {
      const b = JSON.parse(JSON.stringify(versions[i - 1]));
      b.nodes[i].data.text = 'entry ' + i;
      versions.push(b);
    }
    let journal = J.headerOf(base);
    for (let i = 1; i <= 3; i++) journal += J.entryOf(J.partsOf(versions[i - 1]), J.partsOf(versions[i]), i);
    fs.writeFileSync(journalFile(dir), journal.slice(0, journal.length - 12));
    const app = await startApp({ home, display: xvfb.display, name: 'board-journal' });
    try {
      await app.storeReady({ timeoutMs: 120000 });
      await app.waitFor(READY_SOURCE, { timeoutMs: 120000 });
      const texts = await app.eval(`QLMMainScreen.current().refs.nodes.slice(1, 4).map((n) => n.data.text)`);
      expect(texts).toEqual(['entry 1', 'entry 2', board.nodes[3].data.text]);
      await app.waitFor(`!QLMStorageFile.__internals.journalState().pending`, { timeoutMs: 60000 });
      expect(fs.existsSync(journalFile(dir))).toBe(false);
      const folded = JSON.parse(fs.readFileSync(boardFile(dir), 'utf8'));
      expect(folded.nodes.slice(1, 4).map((n) => n.data.text)).toEqual(['entry 1', 'entry 2', board.nodes[3].data.text]);
      expect(fs.readFileSync(path.join(dir, '_boot.log'), 'utf8')).toContain('journal: ' + BOARD + ' applied=2 ignored=1');
    } finally {
      await app.stop({ how: 'kill', keepHome: false });
    }
  }, 300000);
});
