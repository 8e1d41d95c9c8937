// A new user's first minutes in Chromium (fresh profile, 1440 × 900),
// driven by mouse and keyboard: the appearance kept across a reload, the
// settings pages and the rail's plugin page, fitting, Escape and the dialogs
// over the canvas. The desktop host's side is e2e/desktop/new-user.test.mjs.
import { describe, test, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';
import {
  BOARD, browserInput, appearanceSurvivesRestart, transferPage, hotkeyPage, pluginPage,
  fitKeepsClear, autoFitKeepsClear, escapeClosesDialogs, dialogsAboveCanvas,
} from '../lib/new-user-cases.mjs';

let web;
const ctx = { ms: null, drv: null, input: browserInput, restart: null };

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  web = await serveStatic();
  ctx.ms = await openBrowserApp({ url: web.url, viewport: { width: 1440, height: 900 } });
  ctx.drv = browserInput(ctx.ms);
  await ctx.ms.seed([BOARD], BOARD.id);
  ctx.restart = async () => { await ctx.ms.reload(); return ctx.ms; };
}, 180000);

afterAll(async () => {
  await ctx.ms?.close();
  await web?.close();
}, 60000);

describe('first minutes, browser edition', () => {
  test('the board opened at the start is fitted clear of the top bar, the docks and the toolbar', async () => {
    await autoFitKeepsClear(ctx);
  });

  test('the appearance saved in the appearance page is the look after a reload, and is derived again when the theme changes', async () => {
    await appearanceSurvivesRestart(ctx);
  }, 180000);

  test('the image-transfer, hotkey and plugin pages are laid out like the other pages', async () => {
    await transferPage(ctx);
    await hotkeyPage(ctx);
    await pluginPage(ctx);
  }, 180000);

  test('适应 keeps every card clear of the top bar, the docks and the toolbar', async () => {
    await fitKeepsClear(ctx);
  }, 120000);

  test('Escape closes 设置, 快捷键 and 操作帮助; the dialogs stand above every canvas layer', async () => {
    await escapeClosesDialogs(ctx);
    await dialogsAboveCanvas(ctx);
  }, 120000);
});
