// A gen node run end to end in the browser edition: the main screen mounted
// in Debian's Chromium over real local storage and IndexedDB, requests to the
// loopback fake services (the page allows plain http only to 127.0.0.1:30092).
import { describe, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { startFakeServices } from '../fake-services/server.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';
import { defineRunDriverCases } from '../lib/run-driver-cases.mjs';

let fake;
let web;

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  fake = await startFakeServices({ port: 30092, services: [{ prefix: '/a', key: 'sk-a' }] });
  web = await serveStatic();
});
afterAll(async () => {
  await web?.close();
  await fake?.close();
});

describe('run driver, browser edition', () => {
  defineRunDriverCases({ open: () => openBrowserApp({ url: web.url }), getFake: () => fake });
});
