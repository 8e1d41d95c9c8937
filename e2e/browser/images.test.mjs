// The page's image work in Chromium (browser edition): compression in the
// worker, transparency painted white, a large photo imported as a shrunk blob
// reference.
import { describe, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';
import { defineImagePageCases } from '../lib/image-page-cases.mjs';

let web;
let ms;
beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  web = await serveStatic();
  ms = await openBrowserApp({ url: web.url });
}, 120000);
afterAll(async () => {
  await ms?.close();
  await web?.close();
});

describe('page image modules in Chromium', () => {
  defineImagePageCases(() => ms);
});
