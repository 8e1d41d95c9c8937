// Live web pages in the browser edition: without the desktop host the
// controller says so once and does nothing, whatever anchors the page holds.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { launchBrowser } from '../lib/browser.mjs';

let server;
let browser;
const lines = [];

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'index.html'))) throw new Error('dist/web is missing: run npm run build first');
  server = await serveStatic();
  browser = await launchBrowser();
  browser.page.on('console', (m) => { if (m.text().includes('canvas-webview')) lines.push(m.text()); });
  await browser.page.goto(server.url);
  await browser.page.waitForFunction(() => !!window.QLMCanvasWebview, null, { timeout: 30000 });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

describe('embedded-page controller in the browser edition', () => {
  it('writes only "[canvas-webview] 非桌面环境，跳过" and keeps no anchors', async () => {
    await browser.page.waitForFunction(() => document.readyState === 'complete');
    await browser.page.evaluate(() => {
      const a = document.createElement('div');
      a.setAttribute('data-qlm-cwv', 'n1');
      a.setAttribute('data-qlm-cwv-url', 'https://example.org/');
      a.style.cssText = 'position:fixed;left:10px;top:10px;width:200px;height:100px';
      document.body.appendChild(a);
      window.QLMCanvasWebview.install();
    });
    // Two frames after the anchor: a controller at work would have looked at it.
    await browser.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(lines).toEqual(['[canvas-webview] 非桌面环境，跳过']);
    expect(await browser.page.evaluate(() => window.QLMCanvasWebview.stats())).toMatchObject({ anchors: 0, open: 0 });
    expect(await browser.page.evaluate(() => !!document.querySelector('[data-qlm-cwv-hint]'))).toBe(false);
  });
});
