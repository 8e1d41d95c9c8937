// A gen node run end to end in the desktop host under Xvfb: the main screen
// mounted in the real host's page, requests to the loopback fake services, and
// what the host wrote into the data directory (board files, data.json, the
// gallery index and its files).
import { describe, beforeAll, afterAll } from 'vitest';
import { startFakeServices } from '../fake-services/server.mjs';
import { startXvfb } from '../lib/desktop.mjs';
import { openDesktopApp } from '../lib/app-page.mjs';
import { defineRunDriverCases } from '../lib/run-driver-cases.mjs';

let xvfb;
let fake;

beforeAll(async () => {
  xvfb = await startXvfb();
  fake = await startFakeServices({ port: 30092, services: [{ prefix: '/a', key: 'sk-a' }] });
});
afterAll(async () => {
  await fake?.close();
  if (xvfb) await xvfb.stop();
});

describe('run driver, desktop edition', () => {
  defineRunDriverCases({ open: () => openDesktopApp({ display: xvfb.display, name: 'run-driver' }), getFake: () => fake });
});
