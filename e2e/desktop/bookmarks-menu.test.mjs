// The bookmarks pop-up menu on a real desktop: built from what the page
// hands over, shown at the mouse, picked with the keyboard; the pick reaches
// the main page as an event carrying the address exactly.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { startApp } from '../lib/desktop.mjs';
import { startDesk } from '../lib/xdesk.mjs';

const URL_CN = 'https://例子.cn/路径?q=中文&x=1';
const GROUPS = [
  { id: 'g1', name: 'A & B', items: [{ title: '甲', url: URL_CN }, { url: 'https://b.example/' }, { title: '丙', url: '' }] },
  { id: 'g2', name: '空组', items: [] },
];

describe('bookmarks menu', () => {
  let desk;
  let app;
  beforeAll(async () => {
    desk = await startDesk({ size: '1920x1080', wm: true, tray: false });
    app = await startApp({ name: 'bookmarks-menu', display: desk.display });
    await desk.mainWindowId(app.proc.pid);
    await app.eval(`(() => {
      window.__picks = [];
      for (const name of ['qlm-bookmark-add', 'qlm-bookmark-open']) {
        window.__ORVELLE__.event.listen(name, (e) => window.__picks.push({ name: e.event, payload: e.payload }));
      }
      return true;
    })()`);
    await desk.run('xdotool', ['mousemove', '700', '400']);
  });
  afterAll(async () => { await app?.stop(); await desk?.stop(); });

  // Shows a menu, picks by keys, answers the events the page got.
  async function pick(args, keys) {
    await app.eval('window.__picks.length = 0; true');
    expect(await app.invoke('browser_bookmarks_menu', args)).toEqual({ ok: true, value: true });
    await desk.waitFor(async () => (await desk.openMenus()).length === 1, 'the menu');
    await desk.key(...keys);
    await desk.waitFor(async () => (await desk.openMenus()).length === 0, 'the menu closed');
    if (keys[keys.length - 1] === 'Escape') return [];
    return app.waitFor('window.__picks.length > 0 && window.__picks');
  }

  test('the add item of a menu of every group sends qlm-bookmark-add with an empty group id', async () => {
    const picks = await pick({ mode: '', groups: GROUPS, currentUrl: 'https://now.example/a?b=1' }, ['Down', 'Return']);
    expect(picks).toEqual([{ name: 'qlm-bookmark-add', payload: { url: 'https://now.example/a?b=1', groupId: '' } }]);
  });

  test('a bookmark inside a group submenu sends qlm-bookmark-open with the address exactly', async () => {
    // Down to the add item, down to the first group, into its submenu.
    const picks = await pick({ mode: '', groups: GROUPS, currentUrl: 'https://now.example/' }, ['Down', 'Down', 'Right', 'Return']);
    expect(picks).toEqual([{ name: 'qlm-bookmark-open', payload: { url: URL_CN } }]);
  });

  test('with one group and a blank address the add item cannot be chosen: the first key lands on 甲', async () => {
    const picks = await pick({ mode: 'g1', groups: GROUPS, currentUrl: '   ' }, ['Down', 'Return']);
    expect(picks).toEqual([{ name: 'qlm-bookmark-open', payload: { url: URL_CN } }]);
  });

  test('the untitled second bookmark opens its own address; leaving with Escape sends nothing', async () => {
    const picks = await pick({ mode: 'g1', groups: GROUPS, currentUrl: 'https://now.example/' }, ['Down', 'Down', 'Down', 'Return']);
    expect(picks).toEqual([{ name: 'qlm-bookmark-open', payload: { url: 'https://b.example/' } }]);
    await pick({ mode: 'g2', groups: GROUPS, currentUrl: 'https://now.example/' }, ['Down', 'Escape']);
    expect(await app.eval('window.__picks')).toEqual([]);
  });
});
