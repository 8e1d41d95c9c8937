// Paid results and their local copies on the real desktop host: a 20-image
// run against the loopback image service is SIGKILLed, then the program is
// started again on the same home. Every result the page had shown, and every
// result the service had answered while the run was keeping its copy, ends
// with its local copy in the data directory (the board item names a key, the
// key's file holds the picture's bytes, the gallery's entry of the address
// holds that original), fetched at most once after the new start; an
// address that no longer answers is named instead. See e2e/lib/run-kill.mjs.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFakeServices } from '../fake-services/server.mjs';
import { makePng } from '../fake-services/png.mjs';
import { runKillRound, copiesOnDisk, FAKE_SERVICE, JOBS } from '../lib/run-kill.mjs';
import { until } from '../lib/until.mjs';

const PNG = makePng(16, 16);
// the start's catch-up runs after the board is on screen: a hang only is this slow
const COPIES_WAIT_MS = 120000;

let fake;
let home;

beforeAll(async () => {
  fake = await startFakeServices({ port: 30092, services: [FAKE_SERVICE] });
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-result-copies-'));
}, 60000);
afterAll(async () => {
  await fake?.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
}, 60000);

// On the new start: waits until every address has its local copy on disk.
const allKept = (urls) => async (ms, r) => until(() => {
  const c = copiesOnDisk(ms.dataDir, r.board, urls(r), PNG);
  return c.missing.length ? null : c;
}, 'a local copy of every result (' + JSON.stringify(copiesOnDisk(ms.dataDir, r.board, urls(r), PNG).missing.slice(0, 3)) + ')', COPIES_WAIT_MS);

// how often each address was asked for after the new start
const askedAfter = (r, urls) => urls.map((u) => fake.imageRequests(u).filter((q) => q.time >= r.restartedAt).length);

describe('every result shown before a kill has its local copy after the next start', () => {
  test.each([
    ['killed right after the page showed its fourth image', {
      killWhen: ({ shown }) => shown.length >= 4,
    }],
    ['an image host too slow for the copy to come first: shown without one, then killed', {
      before: () => fake.holdImages(),
      killWhen: ({ shown }) => shown.length >= 2,
      afterKill: () => { fake.releaseImages(); fake.holdImages(false); },
    }],
  ])('%s', async (_, { before, killWhen, afterKill }) => {
    fake.reset();
    const r = await runKillRound({ home, fake, before, killWhen, afterKill, inspect: allKept((x) => x.shownUrls) });
    expect(r.active).toBe(r.board);
    // the image host's hold was in force for the run
    if (before) expect(r.held).toBeGreaterThan(0);
    expect(r.shown).toBeGreaterThan(0);
    expect(r.lost).toEqual([]);
    expect(r.after.kept.sort()).toEqual(r.shownUrls.slice().sort());
    // a copy the run had made is not made again; a missing one is fetched once
    for (const n of askedAfter(r, r.shownUrls)) expect(n).toBeLessThanOrEqual(1);
    expect(r.offer).toBe(JOBS - r.kept);
    expect(r.resent).toBe(0);
  }, 300000);
});

describe('results the service answered while their copies were being kept', () => {
  // the kill comes once the run record on disk names answered addresses and
  // the page has shown none of them (their image host holds the bytes back)
  const cutOff = { before: () => fake.holdImages(), killWhen: ({ shown, answered }) => answered.length >= 2 && shown.length === 0 };

  test('are put back on the board with their local copies, counted as done, and nothing is sent again', async () => {
    fake.reset();
    const r = await runKillRound({
      home, fake, before: cutOff.before, killWhen: cutOff.killWhen,
      afterKill: () => { fake.releaseImages(); fake.holdImages(false); },
      inspect: allKept((x) => x.keptUrls),
    });
    expect(r.held).toBeGreaterThan(0);
    expect(r.shown).toBe(0);
    // what was answered by the kill (at least what the last look saw) is on the board
    expect(r.keptUrls).toEqual(expect.arrayContaining(r.answered));
    expect(r.after.kept.sort()).toEqual(r.keptUrls.slice().sort());
    for (const n of askedAfter(r, r.keptUrls)) expect(n).toBe(1);
    expect(r.offer).toBe(JOBS - r.kept);
    expect(r.resent).toBe(0);
  }, 300000);

  test('whose addresses no longer answer are named on screen and in the logs, each asked once', async () => {
    fake.reset();
    const r = await runKillRound({
      home, fake, before: cutOff.before, killWhen: cutOff.killWhen,
      afterKill: () => { fake.expireImages(); fake.releaseImages(); fake.holdImages(false); },
      inspect: async (ms, round) => {
        const text = await ms.waitFor(() => {
          const n = document.querySelector('.qlm-notice');
          const t = n ? n.textContent : '';
          return /张结果的地址已无法取回，未能存下本地副本：/.test(t) ? t : null;
        }, null, COPIES_WAIT_MS);
        await ms.flush();
        const log = await until(async () => (await ms.runLog()).find((x) => /张结果的地址已无法取回/.test(x.msg)), 'the run log line');
        const bootLog = fs.readFileSync(path.join(ms.dataDir, '_boot.log'), 'utf8');
        return { text, log, bootLog, copies: copiesOnDisk(ms.dataDir, round.board, round.keptUrls, PNG) };
      },
    });
    expect(r.held).toBeGreaterThan(0);
    expect(r.shown).toBe(0);
    expect(r.keptUrls).toEqual(expect.arrayContaining(r.answered));
    const n = r.keptUrls.length;
    expect(r.after.text).toMatch(new RegExp('^' + n + ' 张结果的地址已无法取回，未能存下本地副本：中断 0 · a (cat|dog)'));
    expect(r.after.log.kind).toBe('gen');
    for (const u of r.keptUrls) expect(r.after.bootLog).toContain('result-copy-missing gone ' + u);
    // the results stay on the board with their addresses, without a copy
    expect(r.after.copies.missing.map((m) => m.why)).toEqual(r.keptUrls.map(() => 'the item names no key'));
    for (const c of askedAfter(r, r.keptUrls)) expect(c).toBe(1);
    expect(r.offer).toBe(JOBS - r.kept);
    expect(r.resent).toBe(0);
  }, 300000);
});
