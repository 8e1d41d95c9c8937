// A board file holding loops the pointer would refuse (a two-way ladder of 14
// layers: 28 prompts each wired to both prompts of the next layer and back)
// imported from the home screen of the browser edition: the page stays
// responsive, the board opens with every wire the file held, its gen node
// lists the task the stated rule gives (the prompt feeding it, with its own
// text only: a wire that closes a loop carries nothing), and running that
// task answers. No service is configured, so the run ends at the key check
// without a request.
import { describe, test, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';
import { twoWayLadder } from '../lib/loop-boards.mjs';

let server;
let ms;
let tmp;

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'index.html'))) throw new Error('dist/web is missing: run npm run build first');
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-loops-'));
  server = await serveStatic();
  ms = await openBrowserApp({ url: server.url });
  await ms.seed([{ id: 'ws_loops', name: '环路', nodes: [], edges: [], groups: [] }], 'ws_loops', { view: 'home' });
}, 180000);

afterAll(async () => {
  if (ms) await ms.close();
  if (server) await server.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

describe('a board file with loops', () => {
  test('the two-way ladder imported from the home screen opens, keeps its wires, and its gen node\'s run answers', async () => {
    const board = twoWayLadder(14);
    const file = path.join(tmp, 'ladder.qlm.json');
    fs.writeFileSync(file, JSON.stringify(board, null, 1));
    const { page } = ms;
    await ms.waitFor(() => !!document.querySelector('.qlm-home input[type="file"]'), undefined, 60000);
    await page.setInputFiles('.qlm-home input[type="file"]', file);
    // a frozen page answers none of these; a slow machine gets a minute each
    await ms.waitFor(() => document.body.textContent.includes('✓ 已导入 29 个节点 / 105 条连线'), undefined, 60000);
    const label = await ms.waitFor(() => {
      const el = document.querySelector('.qlm-node[data-node-id] .qlm-task[data-prompt-id] .qlm-task-label');
      const row = el && el.closest('.qlm-task');
      return row ? { id: row.getAttribute('data-prompt-id'), title: el.getAttribute('title') } : null;
    }, undefined, 60000);
    const ids = await ms.ev(() => {
      const a = QLMMainScreen.current();
      const gen = a.refs.nodes.find((n) => n.type === 'gen');
      return { gen: gen.id, from: a.refs.edges.filter((e) => e.to === gen.id).map((e) => a.refs.nodes.find((n) => n.id === e.from).data.text) };
    });
    expect(ids.from).toEqual(['layer 13a']);
    expect(label.title).toBe('layer 13a');
    const stored = await ms.waitFor(() => {
      const b = JSON.parse(localStorage.getItem('qlm_ws_ws_loops') || 'null');
      return b && b.nodes.length === 29 && b.edges.length === 105 ? b : null;
    }, undefined, 60000);
    // every wire of the file is kept, the looped ones too
    const pairs = (list, nodes) => list.map((e) => nodes.find((n) => n.id === e.from).data.text + ' → ' + (nodes.find((n) => n.id === e.to).data.text || 'gen')).sort();
    expect(pairs(stored.edges, stored.nodes)).toEqual(pairs(board.edges, board.nodes));

    await page.click(`.qlm-node[data-node-id="${ids.gen}"] .qlm-task[data-prompt-id="${label.id}"] .qlm-task-run`);
    const result = await ms.waitFor((genId) => {
      const b = JSON.parse(localStorage.getItem('qlm_ws_ws_loops') || 'null');
      const g = b && b.nodes.find((n) => n.id === genId);
      return g && Array.isArray(g.data.result) && g.data.result.length ? g.data.result : null;
    }, ids.gen, 60000);
    expect(result[0].items[0]).toMatchObject({ ok: false, error: expect.stringContaining('未配置该 Key 分组') });
    await ms.waitFor(() => document.body.textContent.includes('未配置该 Key 分组'), undefined, 60000);
  });
});
