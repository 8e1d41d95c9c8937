// Copy and paste on the board screen in Debian's Chromium: the real keyboard
// copy with the carrier put on the copy event, pastes of that carrier, of an
// outside carrier (file references dropped, positions made finite, too many
// nodes refused), of long text and of an image link; the paste the engine
// sends for the primary selection on a middle click, on the board and on the
// home screen, and the paste key on the home screen.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserMainScreen } from '../lib/main-screen.mjs';
import { emptyCanvasPoint } from '../lib/canvas-points.mjs';

const BOARD = 'ws_c';
let web;
let ms;
let page;

function seedFn({ id, nodes }) {
  for (const k of Object.keys(localStorage)) if (k !== 'qlm_web_cfg') localStorage.removeItem(k);
  localStorage.setItem('qlm_ws_' + id, JSON.stringify({ id, name: 'Clip', nodes, edges: [], groups: [] }));
  localStorage.setItem('qlm_web_workspaces', JSON.stringify({
    schemaVersion: 1, store: 'ws-keys', activeId: id, rev: 2, workspaces: [{ id, name: 'Clip', nodeCount: nodes.length, edgeCount: 0 }],
  }));
  localStorage.setItem('qlm_ws_active', id);
  localStorage.setItem('qlm_shell_view', 'canvas');
  localStorage.setItem('qlm_viewport_' + id, JSON.stringify({ x: 0, y: 0, scale: 1 }));
  // The cases press at canvas points: the docks stay closed so that they cover none.
  localStorage.setItem('qlm.dock.v1', JSON.stringify({ left: { open: false }, right: { open: false } }));
  localStorage.setItem('qlm_drawer_open', '0');
}

async function open(nodes) {
  await ms.reload({ prepare: { fn: seedFn, arg: { id: BOARD, nodes } } });
  await page.waitForFunction(() => document.querySelector('.qlm-canvas') && QLMMainScreen.current().refs.loaded);
  await page.waitForFunction(() => !QLMMainScreen.current().refs.syncing);
}

const nodesNow = () => page.evaluate(() => QLMMainScreen.current().refs.nodes.map((n) => ({ id: n.id, type: n.type, x: n.x, y: n.y, data: n.data })));
const noticeIs = (text) => page.waitForFunction((t) => (document.querySelector('.qlm-notice') || {}).textContent === t, text, { timeout: 60000 });

// A paste event as the browser sends it, with a real DataTransfer.
const paste = (data) => page.evaluate((d) => {
  const dt = new DataTransfer();
  for (const [k, v] of Object.entries(d)) dt.setData(k, v);
  window.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
}, data);

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  web = await serveStatic();
  ms = await openBrowserMainScreen({ url: web.url, before: { fn: seedFn, arg: { id: BOARD, nodes: [] } } });
  page = ms.page;
  await page.setViewportSize({ width: 1280, height: 800 });
});
afterAll(async () => { await ms?.close(); await web?.close(); });

describe('copy and paste', () => {
  it('the copy key puts text and the carrier on the copy event; pasting that carrier twice copies the node twice', async () => {
    await open([{ id: 'p', type: 'prompt', x: 100, y: 100, data: { text: 'hello' } }]);
    // record what the page put on the copy event (readable only while the event runs; this listener runs after the page's)
    await page.evaluate(() => {
      window.__copied = null;
      window.addEventListener('copy', (e) => { window.__copied = { text: e.clipboardData.getData('text/plain'), html: e.clipboardData.getData('text/html') }; });
      QLMMainScreen.current().setSel(['p']);
      QLMMainScreen.current().refs.sel = ['p'];
      document.activeElement && document.activeElement.blur && document.activeElement.blur();
    });
    await page.mouse.move(640, 600);
    await page.keyboard.press('Control+c');
    await noticeIs('已复制 1 个节点');
    const copied = await page.waitForFunction(() => window.__copied).then((h) => h.jsonValue());
    expect(copied.text).toBe('hello');
    expect(copied.html.startsWith('<!--qlm:graph:v1:')).toBe(true);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('qlm_clipboard')));
    expect(stored).toMatchObject({ app: 'orvelle', type: 'qlm-clipboard', nodes: [{ type: 'prompt', x: 0, y: 0 }] });
    await paste({ 'text/html': copied.html, 'text/plain': copied.text });
    await noticeIs('已粘贴 1 个节点');
    await page.waitForTimeout(450); // past the 400 ms in which a second paste event is swallowed
    await paste({ 'text/html': copied.html.replace(/(.{30})/g, '$1\n'), 'text/plain': copied.text });
    await page.waitForFunction(() => QLMMainScreen.current().refs.nodes.length === 3);
    const all = await nodesNow();
    expect(all.map((n) => n.data.text)).toEqual(['hello', 'hello', 'hello']);
    expect(new Set(all.map((n) => n.id)).size).toBe(3);
  });

  it('an outside carrier loses its file reference and gets a finite position; 6,000 nodes are refused', async () => {
    await open([]);
    const carrier = (rec) => page.evaluate((r) => QLMClipboardGraph.htmlFor(r), rec);
    const html = await carrier({ app: 'orvelle', type: 'qlm-clipboard', at: 1234, nodes: [{ id: 'a', type: 'ref', x: 'NaN', y: 0, data: { data: { __file: '/etc/hosts' }, url: '' } }], edges: [], groups: [] });
    await page.mouse.move(640, 400);
    await paste({ 'text/html': html, 'text/plain': '1 个节点' });
    await noticeIs('已粘贴 1 个节点');
    const [n] = await nodesNow();
    expect(Number.isFinite(n.x) && Number.isFinite(n.y)).toBe(true);
    expect(JSON.stringify(n)).not.toContain('__file');
    await page.waitForTimeout(450);
    const many = await carrier({ app: 'orvelle', type: 'qlm-clipboard', at: 1235, nodes: Array.from({ length: 6000 }, (_, i) => ({ id: 'n' + i, type: 'prompt', x: 0, y: 0, data: {} })), edges: [], groups: [] });
    await paste({ 'text/html': many, 'text/plain': 'x' });
    await noticeIs('粘贴节点组失败：剪贴板内容无法识别');
    expect(await nodesNow()).toHaveLength(1);
  });

  it('long text becomes a cut prompt node; an image link a ref node named after its file', async () => {
    await open([]);
    await page.mouse.move(640, 400);
    await paste({ 'text/plain': 'x'.repeat(6000) });
    await noticeIs('已粘贴文本为提示词节点（超长已截断到 5000 字）');
    await page.waitForTimeout(450);
    await paste({ 'text/plain': 'https://h/a/cat.png?x=1' });
    await noticeIs('已从图片链接创建参考图节点');
    const all = await nodesNow();
    expect(all[0].data.text).toHaveLength(5000);
    expect(all[1]).toMatchObject({ type: 'ref', data: expect.objectContaining({ url: 'https://h/a/cat.png?x=1', name: 'cat.png' }) });
  });
});

// Real mouse and keys. The engine pastes the primary selection when the
// middle button is released (Linux): a paste event with the selected text,
// or with nothing, which the board must not take as a paste of its copied
// nodes.
describe('the middle button pastes nothing', () => {
  const count = () => page.evaluate(() => QLMMainScreen.current().refs.nodes.length);
  const emptyPoint = () => page.evaluate(emptyCanvasPoint);
  const center = async (sel) => { const b = await page.locator(sel).first().boundingBox(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; };
  // The node copied with the real keys: its header pressed, then Ctrl+C.
  async function copyWithKeys(id) {
    const at = await center('[data-node-id="' + id + '"] .qlm-node-icon');
    await page.mouse.click(at.x, at.y);
    await page.keyboard.press('Control+c');
    await noticeIs('已复制 1 个节点');
  }

  it('a middle click and a middle-button pan on the board add no node (the pan moves the view); the paste key then pastes once', async () => {
    await open([{ id: 'p', type: 'prompt', x: 100, y: 100, data: { text: 'hello' } }]);
    await copyWithKeys('p');
    const a = await emptyPoint();
    await page.mouse.click(a.x, a.y, { button: 'middle' });
    const vp0 = await page.evaluate(() => QLMMainScreen.current().refs.viewport);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down({ button: 'middle' });
    await page.mouse.move(a.x - 60, a.y - 40, { steps: 6 });
    await page.mouse.up({ button: 'middle' });
    await page.waitForFunction((x) => QLMMainScreen.current().refs.viewport.x !== x, vp0.x);
    const vp1 = await page.evaluate(() => QLMMainScreen.current().refs.viewport);
    expect([vp1.x - vp0.x, vp1.y - vp0.y]).toEqual([-60, -40]);
    expect(await count()).toBe(1);
    // the paste key is the user's: it lands, and nothing the middle button sent came before it
    await page.mouse.move(a.x, a.y);
    await page.keyboard.press('Control+v');
    await noticeIs('已粘贴 1 个节点');
    expect(await count()).toBe(2);
  });

  it('a middle click into a prompt being typed puts the selected text there, as the browser does, and adds no node', async () => {
    await open([
      { id: 'p', type: 'prompt', x: 100, y: 100, data: { text: 'alpha beta' } },
      { id: 'q', type: 'prompt', x: 100, y: 400, data: { text: 'second' } },
    ]);
    await copyWithKeys('p');
    // the first prompt's text selected in its field (the primary selection)
    let at = await center('[data-node-id="p"] .qlm-node-body textarea');
    await page.mouse.dblclick(at.x, at.y);
    await page.keyboard.press('Control+a');
    expect(await page.evaluate(() => { const t = document.activeElement; return t.value.slice(t.selectionStart, t.selectionEnd); })).toBe('alpha beta');
    // the second one being typed in, the middle button pressed at the end of its text
    at = await center('[data-node-id="q"] .qlm-node-body textarea');
    await page.mouse.dblclick(at.x, at.y);
    await page.keyboard.press('Control+End');
    const end = await page.evaluate(() => {
      const t = document.activeElement; const r = t.getBoundingClientRect();
      return { x: r.left + r.width - 12, y: r.bottom - 10 };
    });
    await page.mouse.click(end.x, end.y, { button: 'middle' });
    await page.waitForFunction(() => document.querySelector('[data-node-id="q"] textarea').value.includes('alpha beta'));
    expect(await count()).toBe(2);
    await page.evaluate(() => document.activeElement.blur());
    await page.waitForFunction(() => QLMMainScreen.current().refs.nodes.find((n) => n.id === 'q').data.text.includes('alpha beta'));
    expect(await count()).toBe(2);
  });

  it('on the home screen a middle click on a board card and on a tab, the paste key, Delete and Ctrl+D leave the board behind it as it was', async () => {
    await open([{ id: 'p', type: 'prompt', x: 100, y: 100, data: { text: 'hello' } }]);
    await copyWithKeys('p');
    const before = await page.evaluate(() => JSON.stringify(QLMMainScreen.current().refs.nodes));
    let at = await center('.qlm-nav-btn[data-nav="home"]');
    await page.mouse.click(at.x, at.y);
    await page.waitForFunction(() => document.querySelector('.qlm-home-card[data-ws-id]'));
    const board = () => page.evaluate(() => JSON.stringify(QLMMainScreen.current().refs.nodes));
    // the board's keys (its node was selected when it was left)
    await page.keyboard.press('Delete');
    await page.keyboard.press('Control+d');
    expect(await board()).toBe(before);
    // the middle button and the paste key
    at = await center('.qlm-home-card[data-ws-id="' + BOARD + '"]');
    await page.mouse.click(at.x, at.y, { button: 'middle' });
    at = await center('.qlm-tab[data-ws-id="' + BOARD + '"] .qlm-tab-name');
    await page.mouse.click(at.x, at.y, { button: 'middle' });
    await page.mouse.move(640, 400);
    await page.keyboard.press('Control+v');
    expect(await board()).toBe(before);
    expect(await page.evaluate(() => QLMMainScreen.current().refs.shellView)).toBe('home');
    // back on the board with the rail: the paste key lands there, on the board as it was
    at = await center('.qlm-nav-btn[data-nav="canvas"]');
    await page.mouse.click(at.x, at.y);
    await page.waitForFunction(() => !document.querySelector('.qlm-canvas').classList.contains('qlm-canvas-hidden'));
    expect(await board()).toBe(before);
    const a = await emptyPoint();
    await page.mouse.move(a.x, a.y);
    await page.keyboard.press('Control+v');
    await noticeIs('已粘贴 1 个节点');
    expect(await count()).toBe(2);
  });
});
