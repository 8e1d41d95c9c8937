// One prompt polish in the desktop engine against the local fake services on
// 127.0.0.1:30092: the channel saved through the page's service API into the
// file store, the chat request sent by the page, the answer written into the
// text node the polish node feeds.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { startFakeServices } from '../fake-services/server.mjs';
import { startApp, startXvfb } from '../lib/desktop.mjs';
import { installRunHarness, llmBoard } from '../lib/node-run-harness.mjs';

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

  it('writes the channel\'s answer into the text node', async () => {
    const app = await startApp({ name: 'language-model', display: xvfb.display });
    try {
      await app.storeReady();
      await app.waitFor('!!(window.QLMServiceApi && window.QLMNodeRuns && window.QLMConfigModel)');
      const llm = {
        providers: [{ id: 'l1', name: 'Desk', baseUrl: fake.base('/v1'), fallbacks: [], keys: [{ id: 'k', name: 'K', value: 'sk-desk-llm' }], models: [{ name: 'gpt-4o-mini', default: true }], defaultModel: 'gpt-4o-mini' }],
        defaultProviderId: 'l1', defaultInstruction: '',
      };
      expect(await app.eval(`QLMServiceApi.api('config', ${JSON.stringify({ providers: [], llm })})`)).toMatchObject({ ok: true });
      await app.eval(`(${installRunHarness})()`);
      await app.eval(`window.__qlmRunHarness.create(${JSON.stringify({ A: llmBoard('桌面上的台灯') })}, 'A')`);
      expect(await app.eval(`window.__qlmRun.runLLM('l')`, { timeoutMs: 30000 })).toBe('polished: 桌面上的台灯');
      const state = await app.eval('JSON.parse(JSON.stringify(window.__qlmRun.state))');
      expect(state.boards.A.nodes.find((n) => n.id === 't').data.text).toBe('polished: 桌面上的台灯');
      expect(state.notices.pop()).toEqual({ type: 'ok', text: '润色完成（16 字），已写入文本节点' });
      const [req] = fake.requests();
      expect(req).toMatchObject({ method: 'POST', path: '/v1/chat/completions' });
      expect(req.headers.authorization).toBe('Bearer sk-desk-llm');
      expect(req.body.messages).toEqual([{ role: 'system', content: 'make it vivid' }, { role: 'user', content: '桌面上的台灯' }]);
    } finally {
      await app.stop();
    }
  });
});
