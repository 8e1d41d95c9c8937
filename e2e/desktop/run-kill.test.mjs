// A generation run killed on the real desktop host (SIGKILL) and started
// again on the same home: every image the page showed is still in its node's
// history, the resume bar counts exactly the images that are not, and nothing
// is sent again by itself. See e2e/lib/run-kill.mjs.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFakeServices } from '../fake-services/server.mjs';
import { readBoardFromDisk } from '../lib/board-disk.mjs';
import { mountDataFs } from '../lib/data-fs.mjs';
import { pressKeys, waitWindow } from '../lib/native-dialog.mjs';
import { boardOf, open, resumeOfferInPage, runKillRound, shownInPage, startRun, FAKE_SERVICE, JOBS, CONCURRENCY } from '../lib/run-kill.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let fake;
let home;

beforeAll(async () => {
  fake = await startFakeServices({ port: 30092, services: [FAKE_SERVICE] });
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-run-kill-'));
}, 60000);
afterAll(async () => {
  await fake?.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
}, 60000);

describe('a run killed with the host', () => {
  test.each([
    ['right after the page showed its fourth image', ({ shown }) => shown.length >= 4],
    // two rounds shown, the next one's requests at the service
    ['between two rounds of answers', ({ shown, sent }) => shown.length >= 2 * CONCURRENCY && shown.length < JOBS && sent > shown.length],
  ])('%s: nothing shown is lost, the bar is true, nothing is resent', async (_, killWhen) => {
    const r = await runKillRound({ home, fake, killWhen });
    expect(r.active).toBe(r.board);
    expect(r.shown).toBeGreaterThan(0);
    expect(r.lost).toEqual([]);
    expect(r.kept).toBeGreaterThanOrEqual(r.shown);
    expect(r.kept).toBeLessThan(JOBS);
    expect(r.offer).toBe(JOBS - r.kept);
    expect(r.resent).toBe(0);
  }, 240000);
});

// The same paid run, with the data directory refusing writes (a real
// read-only or full file system) from the moment the page showed its fourth
// image. Every image still comes and is shown, but none after that is
// counted as kept: the board says "保存失败", the results that are not on
// disk stay unsaved, and the quit asks instead of exiting. With space back,
// "重试保存" writes them all: after a new start every image the page showed
// is in the node's history and nothing is offered to be paid for again.
describe('a run whose data directory refuses writes after its fourth image', () => {
  // A full disk stays full: what a replaced file frees is taken again at
  // once (another program filling it), as a disk that is full for good.
  let keepFull = null;
  const full = (d) => { d.fill(); keepFull = setInterval(() => { try { d.fill(); } catch { /* gone */ } }, 50); };
  const room = (d) => { clearInterval(keepFull); keepFull = null; d.unfill(); };
  test.each([
    ['read-only', (d) => d.readOnly(), (d) => d.writable()],
    ['full', full, room],
  ])('%s: shown images are never counted as kept, the quit asks, and "重试保存" keeps every one', async (kind, refuse, restore) => {
    const own = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-run-refused-'));
    const data = mountDataFs(path.join(own, 'Documents', 'Orvelle'), { sizeMb: 256 });
    const board = boardOf('refused-' + kind);
    let ms = null;
    try {
      ms = await open('run-refused', own);
      await startRun(ms, fake, board);
      let shown = [];
      const t0 = Date.now();
      while (shown.length < 4) {
        if (Date.now() - t0 > 120000) throw new Error('the fourth image never came');
        await sleep(20);
        shown = await ms.ev(shownInPage);
      }
      refuse(data);
      expect(data.refuses()).toBe(true);
      // the run goes on to its end: all twenty paid images shown
      await ms.waitFor(() => {
        const app = globalThis.QLMMainScreen.current();
        return !Object.keys(app.refs.busy || {}).length && !app.refs.runningRuns.size;
      }, undefined, 180000);
      shown = await ms.ev(shownInPage);
      expect(shown).toHaveLength(JOBS);
      // the board as the next start reads it (its file and its journal of edits)
      const g = readBoardFromDisk(data.dir, board.id).nodes.find((n) => n.id === 'g');
      const onDisk = Array.isArray(g.data.result) ? g.data.result.length : 0;
      const page = await ms.ev(() => ({
        unsaved: (globalThis.QLMRunDriver.unsavedResults ? globalThis.QLMRunDriver.unsavedResults(globalThis.QLMMainScreen.current().refs) : []).length,
        state: document.querySelector('.qlm-overlay').getAttribute('data-qlm-save-state'),
        notice: (document.querySelector('.qlm-notice') || {}).textContent || '',
      }));
      // no image the board file lacks counts as kept
      expect(onDisk).toBeGreaterThanOrEqual(4);
      expect(page.unsaved).toBeGreaterThan(0);
      expect(page.unsaved).toBeGreaterThanOrEqual(JOBS - onDisk);
      expect(page.state).toBe('error');
      expect(page.notice).not.toBe('✓ 生成完成（' + JOBS + ' 张）');
      // the quit asks; the program goes on until it is answered
      ms.app.proc.kill('SIGTERM');
      const win = await waitWindow(ms.app.display, '退出星野绘台');
      expect(ms.app.proc.exitCode).toBe(null);
      restore(data);
      await pressKeys(ms.app.display, win, 'alt+r');
      let hang;
      const { code } = await Promise.race([ms.app.exited,
        new Promise((_, reject) => { hang = setTimeout(() => reject(new Error('the program did not exit')), 90000); })]).finally(() => clearTimeout(hang));
      expect(code).toBe(0);
      await ms.app.stop({ keepHome: true });
      ms = null;
      const sentBefore = fake.generationRequests().length;
      ms = await open('run-refused', own);
      const kept = await ms.ev(shownInPage);
      const after = await ms.ev(resumeOfferInPage);
      // whatever would be sent by itself is sent within the page's own 3 s
      await ms.ev(() => new Promise((r) => setTimeout(() => r(true), 3000)));
      expect(new Set(kept)).toEqual(new Set(shown));
      expect(after).toEqual({ active: board.id, offer: null });
      expect(fake.generationRequests().length - sentBefore).toBe(0);
    } finally {
      if (keepFull) clearInterval(keepFull);
      keepFull = null;
      if (ms) await ms.app.stop({ keepHome: true }).catch(() => {});
      data.unmount();
      fs.rmSync(own, { recursive: true, force: true });
    }
  }, 600000);
});
