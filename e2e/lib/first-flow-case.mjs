// A new user's first session, in either edition, through the real start and
// the screen's own controls (mouse and keyboard), a screenshot per step:
// start → home → new board → three nodes from the context menu → a prompt
// typed → wired with the mouse → one image from the loopback fake → tabs →
// trash and restore → a fresh start shows everything as it was left.
//
//   defineFirstFlow({ open: () => handle, getFake, input: (handle) => driver })
//
// driver: {click(x, y, {button, count}), drag(from, to), type(text), key(name)}
// in page pixels; `confirmDelete(handle)` answers the deletion question the
// way the edition asks it (the page's own dialog on the desktop, the
// browser's confirm in Chromium).
import { test, expect, beforeAll, afterAll } from 'vitest';
import { makePng } from '../fake-services/png.mjs';
import { until } from './until.mjs';



const rect = (ms, sel) => ms.ev((s) => {
  const el = document.querySelector(s);
  if (!el) return null;
  const b = el.getBoundingClientRect();
  return { x: b.x, y: b.y, w: b.width, h: b.height, cx: b.x + b.width / 2, cy: b.y + b.height / 2 };
}, sel);
const textOf = (ms, sel) => ms.ev((s) => { const el = document.querySelector(s); return el ? el.textContent : null; }, sel);
const texts = (ms, sel) => ms.ev((s) => [...document.querySelectorAll(s)].map((e) => e.textContent), sel);
const buttonAt = (ms, scope, label) => ms.ev(([s, l]) => {
  const b = [...document.querySelectorAll(s + ' button')].find((x) => x.textContent === l || x.title === l);
  if (!b) return null;
  const r = b.getBoundingClientRect();
  return { cx: r.x + r.width / 2, cy: r.y + r.height / 2 };
}, [scope, label]);
const app = (ms, fn, arg) => ms.ev(fn, arg);

export function defineFirstFlow({ open, getFake, input, confirmDelete }) {
  let ms;
  let drv;
  let step = 0;
  const shot = (name) => ms.shot('first-flow-' + String(++step).padStart(2, '0') + '-' + name);
  const click = async (p, opts) => { if (!p) throw new Error('nothing to click'); await drv.click(p.cx, p.cy, opts); };
  const clickButton = async (scope, label) => click(await until(() => buttonAt(ms, scope, label), 'the button ' + label));

  // The out cell's picture decoded (naturalWidth > 0); on failure the cell's
  // source and what the gallery holds for the result's address.
  const outShown = (sel, what) => until(() => ms.ev((s) => {
    const img = document.querySelector(s + ' .qlm-out-cell img');
    return img && img.complete && img.naturalWidth > 0 ? { w: img.naturalWidth } : null;
  }, sel), what, 30000).catch(async (e) => {
    const why = await ms.ev((s) => {
      const img = document.querySelector(s + ' .qlm-out-cell img');
      const gal = globalThis.QLMGallery && globalThis.QLMGallery.instance();
      const gen = globalThis.QLMMainScreen.current().refs.nodes.find((n) => n.type === 'gen');
      const urls = ((gen && gen.data && gen.data.result) || []).flatMap((r) => r.items || []).map((it) => it.url);
      return { src: img ? String(img.src).slice(0, 120) : null, urls, cached: urls.map((u) => !!(gal && gal.outThumbCache && gal.outThumbCache.get(u))) };
    }, sel);
    throw new Error(e.message + ' ' + JSON.stringify(why));
  });

  beforeAll(async () => {
    ms = await open();
    drv = input(ms);
  }, 180000);
  afterAll(async () => { await ms?.close(); }, 60000);

  test('start, home, a new board, one image from the fake, tabs, trash and restore, and all of it after a fresh start', async () => {
    const fake = getFake();
    // 1. the start ends; the splash is gone once it faded
    expect(await app(ms, () => document.documentElement.getAttribute('data-qlm-boot'))).toBe('done');
    await ms.waitFor(() => !document.querySelector('.qlm-splash'), undefined, 60000);
    await shot('started');

    // 2. home: 最近使用 lists 绘馆 1
    expect(await textOf(ms, '.qlm-home-title')).toBe('最近使用');
    expect(await texts(ms, '.qlm-home-card-title')).toEqual(['绘馆 1']);
    await shot('home');

    // the loopback fake as the service, through the service API as the settings page does
    const saved = await app(ms, async (base) => {
      const A = globalThis.QLMServiceApi;
      const r = await A.api('config', {
        providers: [{ id: 'tuzi', name: 'Fake', baseUrl: base, fallbacks: [], keys: [{ id: 'daily', name: 'K', value: 'sk-a' }], models: ['gpt-image-2'] }],
      });
      const cfg = await A.api('config');
      globalThis.QLMMainScreen.current().setConfig(cfg);
      return r;
    }, fake.base('/a'));
    expect(saved).toMatchObject({ ok: true });

    // 3. 新建画布 opens 绘馆 2 on the board screen
    await clickButton('.qlm-home-head', '新建画布');
    await ms.waitFor(() => document.querySelector('.qlm-topbar-title') && document.querySelector('.qlm-topbar-title').textContent === '绘馆 2');
    expect(await textOf(ms, '.qlm-topbar-scale')).toBe('缩放 100%');
    expect(await textOf(ms, '.qlm-key-anomaly')).toBe(null);
    await ms.waitFor(() => !globalThis.QLMMainScreen.current().refs.syncing);
    await shot('new-board');

    // 4. the context menu of the empty canvas adds 提示词, 配置, 输出, in the
    // part of the canvas the docks leave free (a node's top-left lands 132 px
    // left of and 20 px above the click), one below the other so that no card
    // covers another's ports or buttons
    const stage = await rect(ms, '.qlm-board-view');
    const freeLeft = await app(ms, () => parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--qlm-dock-l')) || 0);
    const at = (dx, dy) => [Math.max(stage.x, freeLeft) + 16 + 132 + dx, stage.y + 20 + dy];
    const spots = { prompt: at(0, 30), gen: at(0, 200), out: at(0, 380) };
    const ids = {};
    for (const type of ['prompt', 'gen', 'out']) {
      const [x, y] = spots[type];
      await drv.click(x, y, { button: 'right' });
      const item = await until(() => rect(ms, '.qlm-ctxmenu .qlm-ctx-item[data-key="add-' + type + '"]'), 'the menu item for ' + type);
      await click(item);
      ids[type] = await until(() => app(ms, (t) => {
        const n = globalThis.QLMMainScreen.current().refs.nodes.find((x) => x.type === t);
        return n ? n.id : null;
      }, type), 'the ' + type + ' node');
    }
    const card = (t) => '.qlm-node[data-node-id="' + ids[t] + '"]';
    await shot('three-nodes');

    // 5. type "a cat" into the prompt
    const ta = card('prompt') + ' .qlm-node-body textarea';
    const box = await until(() => rect(ms, ta), 'the prompt field');
    await drv.click(box.cx, box.cy, { count: 2 });
    await ms.waitFor((s) => { const t = document.querySelector(s); return t && !t.readOnly && document.activeElement === t; }, ta);
    await drv.type('a cat');
    await ms.waitFor((id) => (globalThis.QLMMainScreen.current().refs.nodes.find((n) => n.id === id).data.text || '') === 'a cat', ids.prompt);
    await drv.key('Escape');

    // 6. wire prompt → gen → out with the mouse
    for (const [from, to] of [['prompt', 'gen'], ['gen', 'out']]) {
      const a = await rect(ms, card(from) + ' .qlm-port-out');
      const b = await rect(ms, card(to) + ' .qlm-node-head');
      await drv.drag({ x: a.cx, y: a.cy }, { x: b.cx, y: b.cy + 40 });
      await ms.waitFor(([f, t]) => globalThis.QLMMainScreen.current().refs.edges.some((e) => e.from === f && e.to === t), [ids[from], ids[to]]);
    }
    await shot('wired');

    // 7. the task's 生成, with the fake holding its answer; while it holds,
    // the tab shows the run and the user goes to 绘馆 1; the run ends there,
    // 绘馆 2's tab says it ended well
    fake.reset();
    fake.hold();
    const board2 = await app(ms, () => globalThis.QLMMainScreen.current().activeWsIdRef.current);
    const board1 = await app(ms, (id) => globalThis.QLMMainScreen.current().refs.workspaces.find((w) => w.id !== id).id, board2);
    expect(await texts(ms, '.qlm-tab .qlm-tab-name')).toEqual(['绘馆 1', '绘馆 2']);
    await click(await until(() => rect(ms, card('gen') + ' .qlm-task-run'), 'the task row'));
    await fake.waitFor((f) => f.heldCount() === 1, 60000);
    await ms.waitFor((id) => !!document.querySelector('.qlm-tab[data-ws-id="' + id + '"] .qlm-tab-dot'), board2);
    await click(await rect(ms, '.qlm-tab[data-ws-id="' + board1 + '"] .qlm-tab-main'));
    await ms.waitFor(() => document.querySelector('.qlm-topbar-title').textContent === '绘馆 1');
    fake.unhold();
    fake.release();
    await ms.waitFor((id) => !!document.querySelector('.qlm-tab[data-ws-id="' + id + '"] .qlm-tab-dot-ok'), board2, 60000);
    await shot('tab-1-run-ended');

    // 8. back on 绘馆 2: one POST with "a cat"; one cell in the out card; one gallery file with the fake's bytes
    await click(await rect(ms, '.qlm-tab[data-ws-id="' + board2 + '"] .qlm-tab-main'));
    await ms.waitFor((s) => document.querySelector('.qlm-topbar-title').textContent === '绘馆 2' && document.querySelectorAll(s + ' .qlm-out-cell img').length === 1, card('out'), 60000);
    // The cell shows the picture itself, not only its frame: in the desktop
    // the page loads no plain-http pictures (the fake answers over http), so
    // there the cell shows the display copy made from the archived original.
    await outShown(card('out'), 'the out cell showing its picture');
    const reqs = fake.generationRequests();
    expect(reqs).toHaveLength(1);
    expect(reqs[0].body.prompt).toBe('a cat');
    const outputs = await app(ms, () => globalThis.QLMServiceApi.api('outputs'));
    expect(outputs.files.map((f) => f.name)).toEqual([expect.stringMatching(/^gen_\d+_\d+\.png$/)]);
    const bytes = await until(() => ms.storedOriginal(outputs.files[0].name), 'the stored original');
    expect(Buffer.from(bytes, 'base64').equals(makePng(16, 16))).toBe(true);
    await shot('generated');

    // 9. home: select 绘馆 2, 删除选中 → trash counts 1 → 恢复画布
    await click(await rect(ms, '.qlm-nav-btn[title="首页（画布库）"]'));
    await ms.waitFor(() => !!document.querySelector('.qlm-home'));
    await click(await rect(ms, '.qlm-home-card[data-ws-id="' + board2 + '"] .qlm-home-card-line'));
    await confirmDelete(ms, async () => clickButton('.qlm-home-head', '删除选中'));
    await ms.waitFor(() => document.querySelector('.qlm-home-side-item[data-view="trash"] .qlm-home-side-count').textContent === '1');
    await click(await rect(ms, '.qlm-home-side-item[data-view="trash"]'));
    await shot('trash');
    await click(await rect(ms, '.qlm-home-card[data-ws-id="' + board2 + '"] .qlm-home-restore'));
    await ms.waitFor(() => document.querySelector('.qlm-home-side-item[data-view="trash"] .qlm-home-side-count').textContent === '0');
    await until(async () => { const ix = await ms.storedIndex(); return ix && ix.workspaces.some((w) => w.id === board2 && !w.deleted); }, 'the restore stored');
    await shot('restored');

    // 10. a fresh start: the board, its result entry and the tabs as left
    await ms.reload();
    expect(await texts(ms, '.qlm-home-card-title')).toEqual(expect.arrayContaining(['绘馆 1', '绘馆 2']));
    expect(await texts(ms, '.qlm-tab .qlm-tab-name')).toEqual(['绘馆 1', '绘馆 2']);
    const stored = await ms.storedBoard(board2);
    expect(stored.nodes.map((n) => n.type).sort()).toEqual(['gen', 'out', 'prompt']);
    const gen = stored.nodes.find((n) => n.type === 'gen');
    expect(gen.data.result).toHaveLength(1);
    expect(gen.data.result[0]).toMatchObject({ promptId: ids.prompt, items: [{ ok: true }] });
    expect(stored.nodes.find((n) => n.type === 'prompt').data.text).toBe('a cat');
    await click(await rect(ms, '.qlm-home-card[data-ws-id="' + board2 + '"] .qlm-home-card-title'), { count: 2 });
    await ms.waitFor((s) => document.querySelectorAll(s + ' .qlm-out-cell img').length === 1, card('out'), 60000);
    // after a fresh start nothing in memory holds the display copy: it comes
    // from the store
    await outShown(card('out'), 'the out cell showing its picture after a fresh start');
    await shot('after-restart');
  }, 600000);

  test('three boards in the trash deleted together: the question, one list write, none listed after a fresh start, their stored copies gone', async () => {
    const B = (id, name, deleted) => ({ id, name, nodes: [{ id: 'n_' + id, type: 'prompt', x: 0, y: 0, data: { text: name } }], edges: [], groups: [], category: '', starred: false, deleted, lastUsed: Date.now() });
    await ms.seed([B('ws_keep', '留下', false), B('ws_t1', '甲', true), B('ws_t2', '乙', true), B('ws_t3', '丙', true)], 'ws_keep', { view: 'home' });
    for (const id of ['ws_t1', 'ws_t2', 'ws_t3']) expect(await ms.storedBoard(id)).not.toBe(null);
    await click(await rect(ms, '.qlm-home-side-item[data-view="trash"]'));
    await clickButton('.qlm-home-head', '批量管理');
    for (const id of ['ws_t1', 'ws_t2', 'ws_t3']) await click(await rect(ms, '.qlm-home-card[data-ws-id="' + id + '"] .qlm-home-card-line'));
    const rev = (await ms.storedIndex()).rev;
    await confirmDelete(ms, async () => clickButton('.qlm-home-head', '删除选中'), '确定彻底删除选中的画布？此操作不可恢复。');
    await ms.waitFor(() => document.querySelector('.qlm-home-empty') && document.querySelector('.qlm-home-empty').textContent === '回收站为空');
    await shot('purged');
    await until(async () => { const ix = await ms.storedIndex(); return ix && ix.rev !== rev; }, 'the list write');
    await ms.reload();
    expect((await ms.storedIndex()).rev).toBe(rev + 1);
    const listed = (await ms.storedIndex()).workspaces.map((w) => w.id);
    expect(listed).toContain('ws_keep');
    for (const id of ['ws_t1', 'ws_t2', 'ws_t3']) expect(listed).not.toContain(id);
    expect(await texts(ms, '.qlm-home-side-item[data-view="trash"] .qlm-home-side-count')).toEqual(['0']);
    for (const id of ['ws_t1', 'ws_t2', 'ws_t3']) expect(await ms.storedBoard(id)).toBe(null);
  }, 300000);
}
