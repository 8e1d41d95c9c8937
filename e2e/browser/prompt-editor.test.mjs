// Text editing in Chromium: the enlarged prompt editor (formatting, caret,
// paste, copy, undo of clearing) and the pause before a prompt body commits.
import { describe, test, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { stageBodies, openEditor } from '../lib/bodies-harness.mjs';

let web;
let b;
let page;
const AREA = '#qlm-prompt-expand-host .qlm-md-editor';

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  web = await serveStatic();
  b = await launchBrowser();
  page = b.page;
  await page.addInitScript(() => { window.__QLM_BOOT_MANUAL__ = true; });
  await page.goto(web.url);
  await page.waitForFunction(() => !!(globalThis.QLMNodeBodies && globalThis.QLMPromptEditor && globalThis.React));
  await b.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: web.url.replace(/\/$/, '') });
});
afterAll(async () => {
  await b?.close();
  await web?.close();
});

const commits = () => page.evaluate(() => globalThis.__qlmEditorCommits);
const closed = () => page.waitForFunction(() => !document.getElementById('qlm-prompt-expand-host'));
const caretAt = (n) => page.evaluate(([sel, k]) => { const a = document.querySelector(sel); a.focus(); QLMPromptEditor.setCaret(a, k); }, [AREA, n]);
const caret = () => page.evaluate((sel) => QLMPromptEditor.caretOffset(document.querySelector(sel)), AREA);
const areaHtml = () => page.$eval(AREA, (a) => a.innerHTML);

describe('the enlarged prompt editor', () => {
  test('headings, nested lists and blocks come back as the same Markdown lines; Escape commits', async () => {
    const text = '## a\n- x\n  - y\nb';
    expect(await openEditor(page, text)).toBe(true);
    expect(await page.$eval(AREA, (a) => [a.querySelector('h2').textContent, a.querySelectorAll('ul ul li').length, document.activeElement === a])).toEqual(['a', 1, true]);
    await page.keyboard.press('Escape');
    await closed();
    expect(await commits()).toEqual([text]);
  });

  test('H2 pressed twice gives a plain paragraph again; Ctrl+Enter commits', async () => {
    await openEditor(page, 'hello');
    await caretAt(2);
    await page.click('[data-tool="h2"]');
    expect(await page.$eval(AREA, (a) => !!a.querySelector('h2'))).toBe(true);
    await page.click('[data-tool="h2"]');
    expect(await page.$eval(AREA, (a) => !!a.querySelector('h1, h2, h3'))).toBe(false);
    await page.keyboard.press('Control+Enter');
    await closed();
    expect(await commits()).toEqual(['hello']);
  });

  test('Ctrl+Z right after clearing the formatting restores the text and the caret; Ctrl+Y clears again', async () => {
    await openEditor(page, '**bold** and *it*\n- item');
    const before = await areaHtml();
    await caretAt(6);
    await page.click('[data-tool="clear"]');
    expect(await page.$eval(AREA, (a) => !!a.querySelector('strong, em, ul, li'))).toBe(false);
    expect(await caret()).toBe(6);
    await page.keyboard.press('Control+z');
    expect(await areaHtml()).toBe(before);
    expect(await caret()).toBe(6);
    await page.keyboard.press('Control+y');
    expect(await page.$eval(AREA, (a) => !!a.querySelector('strong, em, ul, li'))).toBe(false);
    await page.keyboard.press('Escape');
    await closed();
    expect(await commits()).toEqual(['bold and it\nitem']);
  });

  test('typing after a clear leaves undo to the browser: the clear is not brought back over the typing', async () => {
    await openEditor(page, '**b** x');
    await caretAt(3);
    await page.click('[data-tool="clear"]');
    await page.keyboard.type('Z');
    await page.keyboard.press('Control+z');
    expect(await page.$eval(AREA, (a) => !!a.querySelector('strong'))).toBe(false);
    await page.keyboard.press('Escape');
    await closed();
  });

  test('paste inserts the plain text only; Tab in a list indents the item', async () => {
    await page.evaluate(async () => {
      const item = new ClipboardItem({
        'text/html': new Blob(['<b style="color:red">loud</b><script>x()</script>'], { type: 'text/html' }),
        'text/plain': new Blob(['loud'], { type: 'text/plain' }),
      });
      await navigator.clipboard.write([item]);
    });
    await openEditor(page, '- a\n- b');
    await caretAt(2);
    await page.keyboard.press('Control+v');
    expect(await page.$eval(AREA, (a) => [!!a.querySelector('b, script, [style]'), a.textContent])).toEqual([false, 'abloud']);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Control+Enter');
    await closed();
    expect(await commits()).toEqual(['- a\n  - bloud']);
  });

  test('the copy button puts the Markdown text on the clipboard and says so', async () => {
    await openEditor(page, '# t\n**b**');
    await page.click('.qlm-prompt-copy');
    await page.waitForFunction(() => document.querySelector('.qlm-prompt-copy').textContent === '已复制');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('# t\n**b**');
    await page.waitForFunction(() => document.querySelector('.qlm-prompt-copy').textContent === '复制', null, { timeout: 5000 });
    await page.click('.qlm-prompt-close');
    await closed();
    expect(await commits()).toEqual(['# t\n**b**']);
  });

  test('a press beside the editor commits; bold from the toolbar reads back as marks', async () => {
    await openEditor(page, 'plain');
    await page.evaluate((sel) => {
      const a = document.querySelector(sel);
      const r = document.createRange();
      r.selectNodeContents(a.querySelector('div'));
      getSelection().removeAllRanges();
      getSelection().addRange(r);
    }, AREA);
    await page.click('[data-tool="bold"]');
    await page.mouse.click(5, 5);
    await closed();
    expect(await commits()).toEqual(['**plain**']);
  });
});

describe('prompt body typing', () => {
  test('typing commits once, 350 ms after the last key, with the whole text', async () => {
    await stageBodies(page, { nodes: [{ id: 'p', type: 'prompt', x: 0, y: 0, data: { text: 'a' } }] });
    const ta = '[data-node-id="p"] textarea';
    expect(await page.$eval(ta, (t) => t.readOnly)).toBe(true);
    await page.focus(ta);
    await page.waitForFunction((s) => !document.querySelector(s).readOnly, ta);
    await page.keyboard.press('End');
    await page.keyboard.type('bcdef', { delay: 40 });
    await page.waitForFunction(() => __qlmStage.commits.length > 0 && performance.now() - __qlmStage.inputs.at(-1) > 800);
    const { commits: cs, inputs } = await page.evaluate(() => ({ commits: __qlmStage.commits, inputs: __qlmStage.inputs }));
    expect(cs.at(-1).patch).toEqual({ text: 'abcdef' });
    // every commit comes at least 350 ms after the key before it
    for (const c of cs) {
      const lastKey = inputs.filter((t) => t <= c.at).at(-1);
      expect(c.at - lastKey).toBeGreaterThanOrEqual(345);
    }
    // leaving the field commits at once
    await page.keyboard.type('g');
    await page.evaluate(() => document.activeElement.blur());
    expect(await page.evaluate(() => __qlmStage.commits.at(-1).patch)).toEqual({ text: 'abcdefg' });
    expect(await page.$eval(ta, (t) => t.readOnly)).toBe(true);
  });
});
