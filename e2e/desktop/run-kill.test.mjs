// A generation run killed on the real desktop host (SIGKILL) and started
// again on the same home: every image the page showed is still in its node's
// history, the resume bar counts exactly the images that are not, and nothing
// is sent again by itself. See e2e/lib/run-kill.mjs.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startFakeServices } from '../fake-services/server.mjs';
import { runKillRound, FAKE_SERVICE, JOBS, CONCURRENCY } from '../lib/run-kill.mjs';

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
