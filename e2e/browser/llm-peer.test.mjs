// The language-model side against an outside OpenAI-compatible peer (the
// mock-llm package), reached through the CORS relay on 127.0.0.1:30092: its
// rules answer only the exact chat and model-list requests the page is meant
// to send.
import { describe, test, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';
import { startCorsRelay } from '../lib/cors-relay.mjs';
import { startMockLlm, PEER_MODELS, PEER_SUFFIX } from '../peers/mock-llm.mjs';
import { llmBoard } from '../lib/node-run-harness.mjs';
import { until } from '../lib/until.mjs';

const KEY = 'sk-peer-0123456789';
let peer;
let relay;
let web;
let ms;
const api = (name, payload) => ms.page.evaluate(([n, p]) => globalThis.QLMServiceApi.api(n, p), [name, payload]);

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  peer = await startMockLlm({ key: KEY });
  relay = await startCorsRelay({ target: 'http://127.0.0.1:' + peer.port, port: 30092 });
  web = await serveStatic();
  ms = await openBrowserApp({ url: web.url });
  const saved = await api('config', {
    providers: [],
    llm: {
      providers: [{ id: 'peer', name: 'Peer', baseUrl: relay.url + '/v1/chat/completions', fallbacks: [], keys: [{ id: 'k', name: 'K', value: KEY }], models: [{ name: 'gpt-4o-mini', default: true }], defaultModel: 'gpt-4o-mini' }],
      defaultProviderId: 'peer', defaultInstruction: '润色为一句生动的画面描述',
    },
  });
  expect(saved).toMatchObject({ ok: true });
});
afterAll(async () => {
  await ms?.close();
  await web?.close();
  await relay?.close();
  await peer?.close();
});

describe('the outside language-model peer', () => {
  test('a polish on the started board writes the peer\'s answer into the text node, which is stored', async () => {
    const board = { id: 'ws_peer', name: 'Peer', groups: [], category: '', starred: false, deleted: false, lastUsed: Date.now(), ...llmBoard('一只猫') };
    expect(await ms.seed([board], board.id)).toBe(board.id);
    expect(await ms.ev(() => globalThis.QLMMainScreen.current().runLLM('l'))).toBe('一只猫' + PEER_SUFFIX);
    expect(await ms.ev(() => { const el = document.querySelector('.qlm-notice'); return el ? el.textContent : ''; }))
      .toBe('润色完成（' + Array.from('一只猫' + PEER_SUFFIX).length + ' 字），已写入文本节点');
    await until(async () => {
      const b = await ms.storedBoard(board.id);
      const t = b && b.nodes.find((n) => n.id === 't');
      return t && t.data.text === '一只猫' + PEER_SUFFIX;
    }, 'the answer stored');
    expect(relay.log.filter((r) => r.method === 'POST').map((r) => r.path)).toEqual(['/v1/chat/completions']);
  });

  test('"llmTest" counts its model list; the one-token model check is not a request the peer answers', async () => {
    const out = await api('llmTest', { providerId: 'peer', keyId: 'k', model: 'gpt-4o-mini' });
    expect(out.ok).toBe(true);
    expect(out.results).toEqual([expect.objectContaining({ url: relay.url + '/v1', ok: true, models: PEER_MODELS.length })]);
    expect(out.modelTest).toEqual({ tested: false, error: 'Cannot POST /v1/chat/completions' });
  });
});
