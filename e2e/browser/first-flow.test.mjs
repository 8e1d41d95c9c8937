// A new user's first session in Chromium (fresh profile, 1440 × 900).
import { describe, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { startFakeServices } from '../fake-services/server.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';
import { defineFirstFlow } from '../lib/first-flow-case.mjs';

let fake;
let web;
beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  fake = await startFakeServices({ port: 30092, services: [{ prefix: '/a', key: 'sk-a' }] });
  web = await serveStatic();
}, 60000);
afterAll(async () => {
  await web?.close();
  await fake?.close();
});

function mouseOf(ms) {
  const { page } = ms;
  return {
    async click(x, y, { button = 'left', count = 1 } = {}) {
      if (count === 2) await page.mouse.dblclick(x, y, { button });
      else await page.mouse.click(x, y, { button });
    },
    async drag(from, to, steps = 12) {
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(to.x, to.y, { steps });
      await page.mouse.up();
    },
    type: (text) => page.keyboard.type(text),
    key: (name) => page.keyboard.press(name),
  };
}

describe('first session, browser edition', () => {
  defineFirstFlow({
    open: () => openBrowserApp({ url: web.url }),
    getFake: () => fake,
    input: mouseOf,
    // the browser's own confirmation, accepted
    async confirmDelete(ms, act, question = '确定删除选中的画布？（移入回收站）') {
      const asked = new Promise((resolve) => ms.page.once('dialog', (d) => { resolve(d.message()); d.accept(); }));
      await act();
      const text = await asked;
      if (text !== question) throw new Error('asked: ' + text);
    },
  });
});
