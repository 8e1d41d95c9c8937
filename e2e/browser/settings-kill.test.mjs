// A saved setting survives a browser that is killed right after the settings
// dialog said "已保存": the dialog opened from the rail of the started page, a
// real Chromium SIGKILL two seconds later, and a new launch on the same
// profile. The board written before makes the browser hold its local-storage
// writes longer, as a working profile does.
import { test, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { launchAppOn, killBrowser } from '../lib/browser.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let web;
let dir;

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  web = await serveStatic();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-kill-profile-'));
});
afterAll(async () => {
  await web?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function open() {
  return launchAppOn(web.url, dir);
}

test('a key saved in the settings dialog is there after a SIGKILL of the browser 2 s after "已保存"', async () => {
  let b = await open();
  const { page } = b;
  const nodes = Array.from({ length: 40 }, (_, i) => ({ id: 'p' + i, type: 'prompt', x: i * 300, y: 0, data: { text: 'x'.repeat(100000) + i } }));
  const seeded = await page.evaluate((n) => QLMServiceApi.api('workspaces', { workspaces: [{ id: 'ws_kill', name: '杀', nodes: n, edges: [], groups: [] }], activeId: 'ws_kill' }), nodes);
  expect(seeded.ok).toBe(true);
  // the dialog from the rail's 设置, on its 生图 page
  await page.click('.qlm-navrail [aria-label="设置"]');
  await page.click('.qlm-settings-nav-btn[data-tab="gen"]');
  await page.locator('.qlm-settings-modal input[aria-label="API Key"]').first().fill('sk-kept-after-kill-7391');
  await page.getByRole('button', { name: '保存配置' }).click();
  await expect.poll(() => page.locator('.qlm-settings-foot .qlm-setmsg').textContent().catch(() => ''), { timeout: 60000 }).toBe('已保存');
  await sleep(2000);
  await killBrowser(b);

  b = await open();
  try {
    const after = await b.page.evaluate(async () => {
      const cfg = await QLMServiceApi.api('config');
      return { key: cfg.providers[0].keys[0] };
    });
    expect(after.key).toMatchObject({ filled: true, masked: 'sk-••••7391' });
  } finally {
    await b.close();
  }
}, 180000);
