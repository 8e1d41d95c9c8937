// One prompt polish in the desktop engine on the started application,
// against the local fake services on 127.0.0.1:30092: the channel saved
// through the page's service API into the file store, a board with a polish
// node, the chat request sent by the page, the answer written into the text
// node the polish node feeds and stored in the data directory.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { startFakeServices } from '../fake-services/server.mjs';
import { startXvfb } from '../lib/desktop.mjs';
import { openDesktopApp } from '../lib/app-page.mjs';
import { llmBoard } from '../lib/node-run-harness.mjs';
import { until } from '../lib/until.mjs';

describe('polishing in the desktop', () => {
  let xvfb;
  let fake;
  beforeAll(async () => {
    xvfb = await startXvfb();
    fake = await startFakeServices({ port: 30092, services: [{ prefix: '/v1', key: 'sk-desk-llm' }] });
  });
  afterAll(async () => {
    await fake?.close();
    if (xvfb) await xvfb.stop();
  });

  it('writes the channel\'s answer into the text node of the stored board', async () => {
    const ms = await openDesktopApp({ display: xvfb.display, name: 'language-model' });
    try {
      const llm = {
        providers: [{ id: 'l1', name: 'Desk', baseUrl: fake.base('/v1'), fallbacks: [], keys: [{ id: 'k', name: 'K', value: 'sk-desk-llm' }], models: [{ name: 'gpt-4o-mini', default: true }], defaultModel: 'gpt-4o-mini' }],
        defaultProviderId: 'l1', defaultInstruction: '',
      };
      expect(await ms.ev((c) => globalThis.QLMServiceApi.api('config', c), { providers: [], llm })).toMatchObject({ ok: true });
      const board = { id: 'ws_polish', name: '润色', groups: [], category: '', starred: false, deleted: false, lastUsed: Date.now(), ...llmBoard('桌面上的台灯') };
      expect(await ms.seed([board], board.id)).toBe(board.id);
      expect(await ms.ev(() => globalThis.QLMMainScreen.current().runLLM('l'))).toBe('polished: 桌面上的台灯');
      expect(await ms.ev(() => { const el = document.querySelector('.qlm-notice'); return el ? el.textContent : ''; })).toBe('润色完成（16 字），已写入文本节点');
      const stored = await until(async () => {
        const b = await ms.storedBoard(board.id);
        const t = b && b.nodes.find((n) => n.id === 't');
        return t && t.data.text === 'polished: 桌面上的台灯' ? b : null;
      }, 'the polished text stored');
      expect(stored.nodes.find((n) => n.id === 'l').data.result.text).toBe('polished: 桌面上的台灯');
      const reqs = fake.requests().filter((r) => r.path === '/v1/chat/completions');
      expect(reqs).toHaveLength(1);
      expect(reqs[0]).toMatchObject({ method: 'POST' });
      expect(reqs[0].headers.authorization).toBe('Bearer sk-desk-llm');
      expect(reqs[0].body.messages).toEqual([{ role: 'system', content: 'make it vivid' }, { role: 'user', content: '桌面上的台灯' }]);
    } finally {
      await ms.close();
    }
  });
});
