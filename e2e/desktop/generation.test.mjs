// One generation run in the desktop host against the local fake services on
// 127.0.0.1:30092 (the only plain-http address the desktop page's
// content-security policy allows): configuration saved through the page's
// service API into the file store, the request sent by the page, and the
// result bytes readable by the page.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { startFakeServices } from '../fake-services/server.mjs';

import { startApp, startXvfb } from '../lib/desktop.mjs';


describe('generation in the desktop', () => {
  let xvfb;
  let fake;
  beforeAll(async () => {
    xvfb = await startXvfb();
    fake = await startFakeServices({ port: 30092, services: [{ prefix: '/a', key: 'sk-desk' }] });
  });
  afterAll(async () => {
    await fake?.close();
    if (xvfb) await xvfb.stop();
  });

  it('runs one generation through the page\'s service API', async () => {
    const app = await startApp({ name: 'generation', display: xvfb.display });
    try {
      await app.storeReady();
      await app.waitFor('!!(window.QLMServiceApi && window.QLMGenerationClient)');
      const base = fake.base('/a');
      const saved = await app.eval(`QLMServiceApi.api('config', { providers: [{ id: 'p1', name: 'Fake', baseUrl: ${JSON.stringify(base)}, keys: [{ id: 'k1', name: 'K', value: 'sk-desk' }], models: ['gpt-image-2'] }] })`);
      expect(saved).toMatchObject({ ok: true });
      const items = await app.eval(`QLMServiceApi.api('generate', { providerId: 'p1', keyGroupId: 'k1', model: 'gpt-image-2', prompt: 'a desk lamp', size: '1024x1024' })`, { timeoutMs: 60000 });
      expect(items).toHaveLength(1);
      expect(items[0]).toMatchObject({ ok: true });
      const reqs = fake.generationRequests();
      expect(reqs).toHaveLength(1);
      expect(reqs[0]).toMatchObject({ path: '/a/images/generations', body: { model: 'gpt-image-2', prompt: 'a desk lamp', n: 1, response_format: 'url', size: '1024x1024' } });
      expect(reqs[0].headers.authorization).toBe('Bearer sk-desk');
      const size = await app.eval(`fetch(${JSON.stringify(items[0].url)}).then((r) => r.blob()).then(createImageBitmap).then((b) => [b.width, b.height])`);
      expect(size).toEqual([16, 16]);
    } finally {
      await app.stop();
    }
  });
});
