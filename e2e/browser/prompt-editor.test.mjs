// Text editing in Chromium on the started application: the enlarged prompt
// editor opened from a prompt card's 放大编辑 (formatting, caret, paste, copy,
// undo of clearing; what it commits lands in the node) and the pause before
// a prompt card's own field commits.
import { describe, test, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';

let web;
let ms;
let page;
let seq = 0;
const AREA = '#qlm-prompt-expand-host .qlm-md-editor';
const CARD = '.qlm-node[data-node-id="p"]';

// A board holding one prompt card with `value`, on a fresh start.
async function board(value) {
  const id = 'ws_editor' + (++seq);
  const b = { id, name: 'e2e', groups: [], edges: [], category: '', starred: false, deleted: false, lastUsed: Date.now(),
    nodes: [{ id: 'p', type: 'prompt', x: 200, y: 120, data: { text: value } }] };
  expect(await ms.seed([b], id)).toBe(id);
  await page.waitForSelector(CARD);
}

// The card selected by its title, then 放大编辑 on the bar over it.
async function openEditor(value) {
  await board(value);
  await page.click(CARD + ' .qlm-node-title');
  await page.click('.qlm-floatbar-btn[data-key="expand"]');
  await page.waitForSelector(AREA);
  return page.$eval(AREA, (a) => document.activeElement === a);
}

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  web = await serveStatic();
  ms = await openBrowserApp({ url: web.url });
  page = ms.page;
  await page.setViewportSize({ width: 1600, height: 1000 });
  await ms.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: web.url.replace(/\/$/, '') });
}, 120000);
afterAll(async () => {
  await ms?.close();
  await web?.close();
});

// What the node holds now.
const nodeText = () => page.evaluate(() => QLMMainScreen.current().refs.nodes.find((n) => n.id === 'p').data.text);
const closed = () => page.waitForFunction(() => !document.getElementById('qlm-prompt-expand-host'));
const caretAt = (n) => page.evaluate(([sel, k]) => { const a = document.querySelector(sel); a.focus(); QLMPromptEditor.setCaret(a, k); }, [AREA, n]);
const caret = () => page.evaluate((sel) => QLMPromptEditor.caretOffset(document.querySelector(sel)), AREA);
const areaHtml = () => page.$eval(AREA, (a) => a.innerHTML);

describe('the enlarged prompt editor', () => {
  test('headings, nested lists and blocks come back as the same Markdown lines; Escape commits', async () => {
    const text = '## a\n- x\n  - y\nb';
    expect(await openEditor(text)).toBe(true);
    expect(await page.$eval(AREA, (a) => [a.querySelector('h2').textContent, a.querySelectorAll('ul ul li').length])).toEqual(['a', 1]);
    await page.keyboard.press('Escape');
    await closed();
    expect(await nodeText()).toBe(text);
  });

  test('H2 pressed twice gives a plain paragraph again; Ctrl+Enter commits', async () => {
    await openEditor('hello');
    await caretAt(2);
    await page.click('[data-tool="h2"]');
    expect(await page.$eval(AREA, (a) => !!a.querySelector('h2'))).toBe(true);
    await page.click('[data-tool="h2"]');
    expect(await page.$eval(AREA, (a) => !!a.querySelector('h1, h2, h3'))).toBe(false);
    await page.keyboard.press('Control+Enter');
    await closed();
    expect(await nodeText()).toBe('hello');
  });

  test('Ctrl+Z right after clearing the formatting restores the text and the caret; Ctrl+Y clears again', async () => {
    await openEditor('**bold** and *it*\n- item');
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
    expect(await nodeText()).toBe('bold and it\nitem');
  });

  test('typing after a clear leaves undo to the browser: the clear is not brought back over the typing', async () => {
    await openEditor('**b** x');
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
    await openEditor('- a\n- b');
    await caretAt(2);
    await page.keyboard.press('Control+v');
    expect(await page.$eval(AREA, (a) => [!!a.querySelector('b, script, [style]'), a.textContent])).toEqual([false, 'abloud']);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Control+Enter');
    await closed();
    expect(await nodeText()).toBe('- a\n  - bloud');
  });

  test('the copy button puts the Markdown text on the clipboard and says so', async () => {
    await openEditor('# t\n**b**');
    await page.click('.qlm-prompt-copy');
    await page.waitForFunction(() => document.querySelector('.qlm-prompt-copy').textContent === '已复制');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('# t\n**b**');
    await page.waitForFunction(() => document.querySelector('.qlm-prompt-copy').textContent === '复制', null, { timeout: 60000 });
    await page.click('.qlm-prompt-close');
    await closed();
    expect(await nodeText()).toBe('# t\n**b**');
  });

  test('a press beside the editor commits; bold from the toolbar reads back as marks', async () => {
    await openEditor('plain');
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
    expect(await nodeText()).toBe('**plain**');
  });
});

describe('prompt body typing', () => {
  test('typing commits once, 350 ms after the last key, with the whole text', async () => {
    await board('a');
    const ta = CARD + ' .qlm-node-body textarea';
    expect(await page.$eval(ta, (t) => t.readOnly)).toBe(true);
    // the times of every key and of every text the node takes on: a text
    // is seen at a frame (`at`) and was not there yet at the frame before
    // (`before`), so the commit itself lies between the two
    await page.evaluate(() => {
      const w = { inputs: [], commits: [], last: QLMMainScreen.current().refs.nodes.find((n) => n.id === 'p').data.text, frame: performance.now() };
      document.addEventListener('input', () => w.inputs.push(performance.now()), true);
      const look = () => {
        const now = performance.now();
        const t = QLMMainScreen.current().refs.nodes.find((n) => n.id === 'p').data.text;
        if (t !== w.last) { w.last = t; w.commits.push({ text: t, at: now, before: w.frame }); }
        w.frame = now;
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
      window.__typing = w;
    });
    await page.dblclick(ta);
    await page.waitForFunction((s) => { const t = document.querySelector(s); return !t.readOnly && document.activeElement === t; }, ta);
    await page.keyboard.press('End');
    await page.keyboard.type('bcdef', { delay: 40 });
    await page.waitForFunction(() => __typing.commits.length > 0 && performance.now() - __typing.inputs.at(-1) > 800);
    const { commits: cs, inputs } = await page.evaluate(() => ({ commits: __typing.commits, inputs: __typing.inputs }));
    expect(cs.at(-1).text).toBe('abcdef');
    // every commit comes at least 350 ms after the key before it (a key
    // between the two frames may have come after the commit: the one before
    // them is the latest the commit surely followed)
    for (const c of cs) {
      const lastKey = inputs.filter((t) => t <= c.before).at(-1);
      expect(c.at - lastKey).toBeGreaterThanOrEqual(350 - 1);
    }
    // leaving the field commits at once, and the board stores it
    await page.keyboard.type('g');
    await page.evaluate(() => document.activeElement.blur());
    expect(await nodeText()).toBe('abcdefg');
    expect(await page.$eval(ta, (t) => t.readOnly)).toBe(true);
    await expect.poll(async () => ((await ms.storedBoard('ws_editor' + seq)).nodes[0].data || {}).text, { timeout: 60000 }).toBe('abcdefg');
  });
});
