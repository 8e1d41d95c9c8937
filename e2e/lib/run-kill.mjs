// A generation run killed on the real desktop host: a board with one gen node
// of 20 images (two prompts × 10 variants, concurrency 4) against the fake
// image service whose answers come 1.5 s late; the host is SIGKILLed at a
// moment the caller picks, then started again on the same home. What counts:
//   - shown:  the result addresses the page showed (its gen node's history in
//             the live board) at the last look before the kill;
//   - kept:   the addresses the node's history holds after the new start
//             (put back from the gallery when the board file had lost them);
//   - lost:   shown and not kept;
//   - offer:  the resume bar's count of unfinished images, which must be the
//             run's images that are not kept (when the record reached the disk);
//   - resent: image requests the service received after the new start,
//             before anyone chose "继续生成" (must be none).
//   - answered: the image addresses the run record on disk named at the last
//             look before the kill (the service answered them; shown or not).
//   - held:   image requests of the run that the image host held back.
// Optional steps: before() as for startRun; afterKill({fake, shown, answered})
// runs before the new start (an image host that comes back or whose
// addresses expire); inspect(ms, round) on the new start before it is stopped (its answer is
// the round's `after`).
// Used by the end-to-end tests (a few rounds, asserting) and by
// bench/run-kill.mjs (twenty rounds at random moments, reporting).
import fs from 'node:fs';
import path from 'node:path';
import { openDesktopApp } from './app-page.mjs';
import { readBoardFromDisk } from './board-disk.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const JOBS = 20;
export const CONCURRENCY = 4;
export const LATENCY_MS = 1500;

export const FAKE_SERVICE = { prefix: '/a', key: 'sk-a', latencyMs: LATENCY_MS };

const N = (id, type, x, y, data = {}, extra = {}) => ({ id, type, x, y, data, ...extra });

export function boardOf(round) {
  const id = 'ws_kill_run_' + round + '_' + Date.now();
  return {
    id, name: '中断 ' + round, groups: [],
    nodes: [
      N('pa', 'prompt', 0, 0, { text: 'a cat' }), N('pb', 'prompt', 0, 300, { text: 'a dog' }),
      N('g', 'gen', 400, 0, { provider: 'p1', keyGroup: 'k1', model: 'gpt-image-2', variants: 10, res: '' }),
      N('o', 'out', 1000, 0, {}, { w: 420 }),
    ],
    edges: [{ id: 'e1', from: 'pa', to: 'g' }, { id: 'e2', from: 'pb', to: 'g' }, { id: 'e3', from: 'g', to: 'o' }],
  };
}

// Page side: the addresses of the gen node's images the page holds now.
export function shownInPage() {
  const app = globalThis.QLMMainScreen && globalThis.QLMMainScreen.current();
  const g = app && (app.refs.nodes || []).find((n) => n && n.id === 'g');
  const out = [];
  for (const e of (g && g.data && Array.isArray(g.data.result) ? g.data.result : [])) {
    for (const it of (e && Array.isArray(e.items) ? e.items : [])) if (it && it.ok && it.url) out.push(it.url);
  }
  return out;
}

// Every start on a display of its own: a killed program's last X connection
// closing resets the server, and the next program of a shared display could
// meet that. A start that does not come up in time is tried once more: on a
// loaded shared machine the web engine's start is what runs late.
export async function open(name, home) {
  try { return await openDesktopApp({ name, home }); } catch (e) {
    if (!/no page target|timed out waiting for/.test(String(e && e.message))) throw e;
    return openDesktopApp({ name, home });
  }
}

function readJson(file) { try { return JSON.parse(fs.readFileSync(file, 'utf8')); } catch { return null; } }
function dataKeys(dataDir) { const d = readJson(path.join(dataDir, 'data.json')); return d && d.keys ? d.keys : {}; }
function dataKey(dataDir, key) { const v = dataKeys(dataDir)[key]; try { return v ? JSON.parse(v) : null; } catch { return null; } }

// The image addresses the run record in the data directory names: answered
// by the service, whether the page has shown them yet or not.
export function answeredOnDisk(dataDir) {
  const rec = dataKey(dataDir, 'qlm_web_running');
  const out = [];
  for (const r of rec && Array.isArray(rec.runs) ? rec.runs : []) {
    for (const j of Array.isArray(r.jobs) ? r.jobs : []) for (const u of Array.isArray(j.urls) ? j.urls : []) out.push(u);
  }
  return out;
}

// The local copy of each address as the data directory holds it: the item of
// the gen node in the board (its file and journal) names a key, that key's
// file holds the image, and the gallery has an entry of the address whose
// original is that key. Answers {kept, missing: [{url, why}]}.
export function copiesOnDisk(dataDir, boardId, urls, imageBytes) {
  const board = readBoardFromDisk(dataDir, boardId);
  const g = board && Array.isArray(board.nodes) ? board.nodes.find((n) => n && n.id === 'g') : null;
  const items = [];
  for (const e of g && g.data && Array.isArray(g.data.result) ? g.data.result : []) for (const it of Array.isArray(e.items) ? e.items : []) items.push(it);
  const data = readJson(path.join(dataDir, 'data.json')) || {};
  const assets = data.assets || {};
  const gallery = readJson(path.join(dataDir, 'library', 'gallery', 'index.json')) || [];
  const kept = [];
  const missing = [];
  for (const url of urls) {
    const it = items.find((x) => x && x.url === url);
    const why = (() => {
      if (!it) return 'not on the board';
      if (!it.idb) return 'the item names no key';
      const a = assets[it.idb];
      if (!a || !a.f) return 'no file for ' + it.idb;
      let bytes = null;
      try { bytes = fs.readFileSync(path.join(dataDir, a.f)); } catch { return 'file gone: ' + a.f; }
      if (imageBytes && !bytes.equals(imageBytes)) return 'other bytes in ' + a.f;
      const ge = gallery.find((x) => x && x.url === url);
      if (!ge) return 'no gallery entry';
      if (ge.origIdb !== it.idb) return 'the gallery entry names ' + ge.origIdb;
      return '';
    })();
    if (why) missing.push({ url, why }); else kept.push(url);
  }
  return { kept, missing };
}

// The fake service configured, the board seeded and opened, its gen node
// run (not awaited). `before()` runs after the service's log is cleared and
// before the run starts: a reset also lets held images go, so a hold must
// be set there to be in force for the run.
export async function startRun(ms, fake, board, before) {
  const saved = await ms.ev(([b, c]) => globalThis.QLMServiceApi.api('config', {
    providers: [{ id: 'p1', name: 'Fake', baseUrl: b, fallbacks: [], keys: [{ id: 'k1', name: 'K', value: 'sk-a' }], models: ['gpt-image-2'] }],
    canvas: { generationConcurrency: c },
  }), [fake.base(FAKE_SERVICE.prefix), CONCURRENCY]);
  if (!saved || !saved.ok) throw new Error('config not saved: ' + JSON.stringify(saved));
  await ms.seed([board], board.id);
  fake.reset();
  if (before) await before();
  await ms.ev(() => { globalThis.QLMMainScreen.current().runNode('g'); return true; });
}

// After a new start: the resume bar's count of unfinished images (null
// without a bar) and the active board.
export function resumeOfferInPage() {
  const bar = document.querySelector('.qlm-resume-bar');
  const m = bar ? /上次生成中断：(\d+) 张图未完成/.exec(bar.textContent) : null;
  const app = globalThis.QLMMainScreen.current();
  return { active: app.activeWsIdRef.current, offer: m ? Number(m[1]) : null };
}

// killWhen({shown, sent, answered, ms}) → true to kill now: `shown` and
// `answered` as above, `sent` the image requests the service has received,
// `ms` since the run started (for the benchmark's random moments; a test
// picks its moment by state).
export async function runKillRound({ home, fake, round = 0, name = 'run-kill', before, killWhen, afterKill, inspect }) {
  let ms = await open(name, home);
  const board = boardOf(round);
  let shown = [];
  let answered = [];
  let killedAt = 0;
  const dataDir = ms.dataDir;
  try {
    await startRun(ms, fake, board, before);
    const t0 = Date.now();
    for (;;) {
      shown = await ms.ev(shownInPage);
      answered = answeredOnDisk(dataDir);
      if (await killWhen({ shown, sent: fake.generationRequests().length, answered, ms: Date.now() - t0 })) break;
      if (Date.now() - t0 > 120000) throw new Error('the kill moment never came');
      await sleep(20);
    }
    ms.app.proc.kill('SIGKILL');
    killedAt = Date.now() - t0;
  } finally {
    await ms.app.stop({ how: 'kill', keepHome: true });
  }
  const held = fake.imageRequests().filter((q) => q.held).length;
  if (afterKill) await afterKill({ fake, shown, answered });
  const sentBefore = fake.generationRequests().length;
  const restartedAt = Date.now();

  ms = await open(name, home);
  try {
    const after = await ms.ev(resumeOfferInPage);
    const kept = await ms.ev(shownInPage);
    // whatever would be sent by itself is sent within these seconds (on the
    // page's own timers: what its start set for sooner has run by then)
    await ms.ev(() => new Promise((r) => setTimeout(() => r(true), 3000)));
    const resent = fake.generationRequests().length - sentBefore;
    const keptSet = new Set(kept);
    const lost = shown.filter((u) => !keptSet.has(u));
    // the bar is true when it counts exactly the run's images not kept
    const offerTrue = after.offer == null ? null : after.offer === JOBS - kept.length;
    const r = {
      round, killedAtMs: killedAt, shown: shown.length, kept: kept.length, lost, offer: after.offer, offerTrue, resent, board: board.id, active: after.active,
      shownUrls: shown, keptUrls: kept, answered, held, restartedAt, dataDir: ms.dataDir,
    };
    if (inspect) r.after = await inspect(ms, r);
    return r;
  } finally {
    await ms.app.stop({ how: 'kill', keepHome: true });
  }
}
