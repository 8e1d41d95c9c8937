// Copy and paste on the board screen in Debian's Chromium: the real keyboard
// copy with the carrier put on the copy event, pastes of that carrier, of an
// outside carrier (file references dropped, positions made finite, too many
// nodes refused), of long text and of an image link.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserMainScreen } from '../lib/main-screen.mjs';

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
}

async function open(nodes) {
  await ms.reload({ prepare: { fn: seedFn, arg: { id: BOARD, nodes } } });
  await page.waitForFunction(() => document.querySelector('.qlm-canvas') && QLMMainScreen.current().refs.loaded);
  await page.waitForFunction(() => !QLMMainScreen.current().refs.syncing);
}

const nodesNow = () => page.evaluate(() => QLMMainScreen.current().refs.nodes.map((n) => ({ id: n.id, type: n.type, x: n.x, y: n.y, data: n.data })));
const noticeIs = (text) => page.waitForFunction((t) => (document.querySelector('.qlm-notice') || {}).textContent === t, text, { timeout: 15000 });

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
