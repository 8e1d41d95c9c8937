// What a new user meets in the first minutes, in either edition, through the
// real start and the screen's own controls (mouse and keyboard): the saved
// appearance after a restart and a theme switch, the image-transfer, hotkey
// and plugin pages laid out like the other settings pages, a fit that keeps
// every card clear of the bars and docks, Escape closing the dialogs, and
// the dialogs standing above the canvas. Screenshots of the pages in the
// light and the dark theme go to e2e/.artifacts/shots.
//
//   const ctx = { ms, drv, restart: async () => newHandle };
//   await appearanceSurvivesRestart(ctx); …
//
// drv: {click(x, y, {button, count}), key(name), type(text)} in page pixels;
// desktopInput(ms) and browserInput(ms) make one.
import { expect } from 'vitest';
import { until } from './until.mjs';

// ------------------------------------------------------------------ input

export function desktopInput(ms) {
  const I = ms.app.client.Input;
  const frame = () => ms.ev(() => new Promise((r) => requestAnimationFrame(() => r(true))));
  const codes = { Escape: 27, Enter: 13, Tab: 9, Backspace: 8, End: 35, Home: 36, ArrowDown: 40, ArrowUp: 38, ArrowRight: 39, ArrowLeft: 37 };
  return {
    async click(x, y, { button = 'left', count = 1 } = {}) {
      const buttons = button === 'right' ? 2 : 1;
      await I.dispatchMouseEvent({ type: 'mouseMoved', x, y });
      for (let c = 1; c <= count; c++) {
        await I.dispatchMouseEvent({ type: 'mousePressed', x, y, button, buttons, clickCount: c });
        await I.dispatchMouseEvent({ type: 'mouseReleased', x, y, button, buttons: 0, clickCount: c });
      }
      await frame();
    },
    type: (text) => I.insertText({ text }),
    async key(name) {
      for (const type of ['rawKeyDown', 'keyUp']) await I.dispatchKeyEvent({ type, key: name, code: name, windowsVirtualKeyCode: codes[name] || 0 });
      await frame();
    },
  };
}

export function browserInput(ms) {
  const { page } = ms;
  return {
    async click(x, y, { button = 'left', count = 1 } = {}) { await page.mouse.click(x, y, { button, clickCount: count }); },
    type: (text) => page.keyboard.insertText(text),
    key: (name) => page.keyboard.press(name),
  };
}

// ------------------------------------------------------------------ page helpers

// An expression evaluated in the page as it stands (the page's own policy
// allows no eval of its own).
const evalExpr = (ms, expr) => (ms.edition === 'desktop' ? ms.app.eval(expr, { timeoutMs: 60000 }) : ms.page.evaluate(expr));

// The centre of the element the page function finds, scrolled into view
// first (null when none or not drawn).
const centreOf = (ms, find, arg) => evalExpr(ms, `(() => {
  const el = (${find.toString()})(${arg === undefined ? '' : JSON.stringify(arg)});
  if (!el) return null;
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : null;
})()`);

async function clickOn(ctx, what, find, arg) {
  const p = await until(() => centreOf(ctx.ms, find, arg), what);
  await ctx.drv.click(p.x, p.y);
}
const railButton = (ctx, label) => clickOn(ctx, 'the rail button ' + label, (l) => document.querySelector('.qlm-navrail [aria-label="' + l + '"]'), label);
const settingsTab = (ctx, id) => clickOn(ctx, 'the settings tab ' + id, (t) => document.querySelector('.qlm-settings-nav-btn[data-tab="' + t + '"]'), id);
const isDark = (ms) => ms.ev(() => document.documentElement.classList.contains('theme-dark'));
const settingsOpen = (ms) => ms.ev(() => !!document.querySelector('.qlm-settings-modal'));

async function openSettings(ctx, tab) {
  if (!(await settingsOpen(ctx.ms))) await railButton(ctx, '设置');
  await until(() => settingsOpen(ctx.ms), 'the settings dialog');
  if (tab) {
    await settingsTab(ctx, tab);
    await until(() => ctx.ms.ev((t) => document.querySelector('.qlm-settings-page')?.getAttribute('data-tab') === t, tab), 'the page ' + tab);
  }
}

// As a user would: a click on a plain spot of the dialog (its navigation's
// group title) takes the focus out of the field last used (keys typed in a
// field are the field's), then Escape.
async function closeSettings(ctx) {
  await clickOn(ctx, 'a plain spot of the dialog', () => document.querySelector('.qlm-settings-nav-group'));
  await ctx.drv.key('Escape');
  await until(async () => !(await settingsOpen(ctx.ms)), 'the settings dialog closed by Escape').catch(async (e) => {
    const focus = await ctx.ms.ev(() => { const a = document.activeElement; return a ? a.tagName + '.' + a.className : null; });
    throw new Error(e.message + ' (focus on ' + focus + ')');
  });
}

async function setTheme(ctx, dark) {
  if ((await isDark(ctx.ms)) === dark) return;
  await railButton(ctx, '切换主题');
  await until(async () => (await isDark(ctx.ms)) === dark, dark ? 'the dark theme' : 'the light theme');
}

// A screenshot after the page settled (two frames, fonts loaded).
async function shot(ctx, name) {
  await ctx.ms.ev(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))));
  return ctx.ms.shot('new-user-' + name + '-' + ((await isDark(ctx.ms)) ? 'dark' : 'light'));
}

// The screen shows the board (not the home screen).
export async function showBoard(ctx) {
  const onBoard = () => ctx.ms.ev(() => !!document.querySelector('.qlm-overlay.qlm-view-canvas'));
  if (!(await onBoard())) await railButton(ctx, '列表（画布工作区）');
  await until(onBoard, 'the board screen');
  await ctx.ms.waitFor(() => document.querySelectorAll('.qlm-node').length > 0, undefined, 60000);
}

// A board whose cards start at the top, as a user's board after some work.
export const BOARD = {
  id: 'ws_newuser', name: '新用户', groups: [],
  nodes: [
    { id: 'p1', type: 'prompt', x: 80, y: 40, data: { text: '一只猫' } },
    { id: 'p2', type: 'prompt', x: 80, y: 360, data: { text: '一只狗' } },
    { id: 'g1', type: 'gen', x: 460, y: 40, data: {} },
    { id: 'o1', type: 'out', x: 1040, y: 60, data: {} },
  ],
  edges: [{ id: 'e1', from: 'p1', to: 'g1' }, { id: 'e2', from: 'g1', to: 'o1' }],
};

// ------------------------------------------------------------------ appearance (saved, restarted, theme switched)

const ACCENT = '#1d4ed8';

// The look on the document and what the theme-token module derives for the
// saved seeds in the theme now in force.
const lookNow = (ms) => ms.ev((accent) => {
  const root = document.documentElement;
  const cs = getComputedStyle(root);
  const dark = root.classList.contains('theme-dark');
  const want = globalThis.QLMThemeTokens.derive({ accent }, dark);
  const v = (p) => cs.getPropertyValue(p).trim();
  return {
    dark, brand: v('--qlm-brand'), edgeHot: v('--qlm-edge-hot'), bg: v('--qlm-bg'), grid: root.getAttribute('data-qlm-grid'), gap: v('--qlm-grid-gap'),
    want: { brand: want.brand, edgeHot: want.edgeHot, bg: want.bg },
  };
}, ACCENT);

export async function appearanceSurvivesRestart(ctx) {
  await setTheme(ctx, false);
  await openSettings(ctx, 'appearance');
  // the accent through the colour picker's text field
  await clickOn(ctx, 'the accent swatch', () => [...document.querySelectorAll('.qlm-appear-row')]
    .find((r) => r.querySelector('.qlm-appear-label')?.textContent === '强调色')?.querySelector('.qlm-cpick-swatch'));
  await clickOn(ctx, 'the picker text', () => document.querySelector('.qlm-cpick-pop .qlm-cpick-text'));
  await ctx.drv.key('End');
  for (let i = 0; i < 8; i++) await ctx.drv.key('Backspace');
  await ctx.drv.type(ACCENT);
  await ctx.ms.waitFor((a) => getComputedStyle(document.documentElement).getPropertyValue('--qlm-brand').trim() === a, ACCENT);
  // the grid: lines, 30 px apart (from 22, one step per key)
  await clickOn(ctx, 'the grid style 线', () => [...document.querySelectorAll('.qlm-appear-row')]
    .find((r) => r.querySelector('.qlm-appear-label')?.textContent === '网格样式')?.querySelectorAll('.qlm-seg-btn')[1]);
  await clickOn(ctx, 'the grid gap', () => document.querySelector('input[aria-label="网格间距"]'));
  await ctx.ms.ev(() => { const r = document.querySelector('input[aria-label="网格间距"]'); r.focus(); return true; });
  const gap0 = Number(await ctx.ms.ev(() => document.querySelector('input[aria-label="网格间距"]').value));
  for (let i = gap0; i < 30; i++) await ctx.drv.key('ArrowRight');
  for (let i = gap0; i > 30; i--) await ctx.drv.key('ArrowLeft');
  await clickOn(ctx, '保存配置', () => document.querySelector('.qlm-settings-save'));
  await until(() => ctx.ms.ev(() => document.querySelector('.qlm-settings-foot')?.textContent.includes('已保存')), '已保存');
  await closeSettings(ctx);

  const check = async (what) => {
    const look = await lookNow(ctx.ms);
    expect(look, what).toMatchObject({ brand: look.want.brand, edgeHot: look.want.edgeHot, bg: look.want.bg, grid: 'lines', gap: '30px' });
    expect(look.brand, what).toBe(ACCENT);
    return look;
  };
  await check('after the save');
  ctx.ms = await ctx.restart();
  ctx.drv = ctx.input(ctx.ms);
  expect((await check('after a fresh start')).dark).toBe(false);
  // the theme switched: the custom palette derived again for the dark theme
  await setTheme(ctx, true);
  const dark = await check('in the dark theme');
  expect(dark.edgeHot).not.toBe(ACCENT);
  await setTheme(ctx, false);
  await check('back in the light theme');
}

// ------------------------------------------------------------------ settings pages

// Elements of the page wider than the page, labels squeezed or broken, the
// boxes of the page's fields.
const pageLayout = (ms) => ms.ev(() => {
  const page = document.querySelector('.qlm-settings-page');
  const p = page.getBoundingClientRect();
  const out = [];
  for (const el of page.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.right > p.right + 1 && getComputedStyle(el).position !== 'fixed') out.push(el.className || el.tagName);
  }
  const line = (el) => parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.5;
  const labels = [...page.querySelectorAll('.qlm-setlabel')].map((el) => ({ text: el.textContent, w: el.getBoundingClientRect().width, lines: Math.round(el.getBoundingClientRect().height / line(el)) }));
  const hints = [...page.querySelectorAll('.qlm-sethint')].map((el) => ({ text: el.textContent, lines: Math.round(el.getBoundingClientRect().height / line(el)) }));
  const fields = [...page.querySelectorAll('input:not([type=checkbox]):not([type=range]), select, textarea')]
    .map((el) => ({ label: el.getAttribute('aria-label'), w: Math.round(el.getBoundingClientRect().width) }));
  return { overflow: out, labels, hints, fields };
});

export async function transferPage(ctx) {
  for (const dark of [false, true]) {
    await setTheme(ctx, dark);
    await openSettings(ctx, 'img');
    // GitHub as the online host, chosen from the keyboard
    await ctx.ms.ev(() => { document.querySelector('select[aria-label="在线图库"]').focus(); return true; });
    if (await ctx.ms.ev(() => document.querySelector('select[aria-label="在线图库"]').value !== 'github')) await ctx.drv.key('ArrowDown');
    await until(() => ctx.ms.ev(() => !!document.querySelector('input[aria-label="仓库名"]')), 'the GitHub fields');
    // the dialog as wide as it asks to be (never under its 760 px minimum)
    const width = await ctx.ms.ev(() => { const d = document.querySelector('.qlm-settings-modal'); return [d.getBoundingClientRect().width, parseFloat(d.style.width)]; });
    expect(width[0], 'the dialog\'s width').toBeGreaterThanOrEqual(760);
    expect(Math.abs(width[0] - width[1]), 'the dialog\'s width as set').toBeLessThanOrEqual(1);
    const l = await pageLayout(ctx.ms);
    expect(l.overflow, 'nothing wider than the page').toEqual([]);
    for (const lab of l.labels) {
      expect(lab.w, 'label ' + lab.text).toBeGreaterThanOrEqual(100);
      expect(lab.lines, 'label ' + lab.text).toBeLessThanOrEqual(2);
    }
    for (const f of l.fields) expect(f.w, 'field ' + f.label).toBeGreaterThanOrEqual(60);
    for (const name of ['GitHub 用户名/组织', '仓库名', '目录（如 tmp-refs）', '分支', 'GitHub Token']) {
      expect(l.fields.find((f) => f.label === name)?.w, name).toBeGreaterThanOrEqual(200);
    }
    const hint = l.hints.find((x) => x.text === '上传到仓库的参考图不会自动删除，请定期自行清理');
    expect(hint && hint.lines, 'the GitHub hint on one or two lines').toBeLessThanOrEqual(2);
    await shot(ctx, 'transfer');
    await closeSettings(ctx);
  }
  await setTheme(ctx, false);
}

export async function hotkeyPage(ctx) {
  for (const dark of [false, true]) {
    await setTheme(ctx, dark);
    await openSettings(ctx, 'hotkeys');
    const labels = await ctx.ms.ev(() => [...document.querySelectorAll('.qlm-hotkey-label')].map((el) => {
      const lh = parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.5;
      return { text: el.textContent, lines: Math.round(el.getBoundingClientRect().height / lh) };
    }));
    expect(labels.length).toBeGreaterThan(20);
    // short labels never break; long ones break only between words
    for (const t of ['全选节点', '导出画布', '复位视图', '取消分组', '适应整个画布']) expect(labels.find((x) => x.text === t)?.lines, t).toBe(1);
    for (const lab of labels) expect(lab.lines, lab.text).toBeLessThanOrEqual(2);
    await shot(ctx, 'hotkeys');
    await closeSettings(ctx);
  }
  await setTheme(ctx, false);
}

// The rail's plugin page: the settings section's spacing and fields.
export async function pluginPage(ctx, { check } = {}) {
  for (const dark of [false, true]) {
    await setTheme(ctx, dark);
    await railButton(ctx, '插件');
    await until(() => ctx.ms.ev(() => !!document.querySelector('.qlm-plugin-page .qlm-plugin-manage, .qlm-plugin-page .qlm-sethint')), 'the plugin page');
    const look = await ctx.ms.ev(() => {
      const cs = (el) => (el ? getComputedStyle(el) : null);
      const root = getComputedStyle(document.documentElement);
      const field = (() => { const d = document.createElement('div'); d.style.background = root.getPropertyValue('--qlm-field'); document.body.appendChild(d); const c = getComputedStyle(d).backgroundColor; d.remove(); return c; })();
      const input = document.querySelector('.qlm-plugin-page .qlm-input');
      const group = document.querySelector('.qlm-plugin-page .qlm-setgroup');
      return {
        field, input: input ? cs(input).backgroundColor : null, inputH: input ? input.getBoundingClientRect().height : null,
        groupPad: group ? parseFloat(cs(group).paddingLeft) : null, groupBg: group ? cs(group).backgroundColor : null,
      };
    });
    if (look.input !== null) {
      expect(look.input, 'the search field in the theme\'s field colour').toBe(look.field);
      expect(look.inputH).toBeGreaterThanOrEqual(28);
    }
    if (look.groupPad !== null) expect(look.groupPad, 'groups keep their spacing').toBeGreaterThanOrEqual(8);
    if (check) await check(ctx, dark);
    await shot(ctx, 'plugin-page');
  }
  await setTheme(ctx, false);
}

// ------------------------------------------------------------------ fitting

const visibleArea = (ms) => ms.ev(() => {
  const r = (s) => { const el = document.querySelector(s); return el ? el.getBoundingClientRect() : null; };
  const top = r('.qlm-topbar');
  const canvas = r('.qlm-canvas');
  const bar = r('.qlm-toolbar-bottom');
  const docks = [...document.querySelectorAll('.qlm-dock')].map((d) => d.getBoundingClientRect()).filter((d) => d.width > 0);
  const left = Math.max(canvas.left, ...docks.filter((d) => d.left < innerWidth / 2).map((d) => d.right));
  const right = Math.min(canvas.right, ...docks.filter((d) => d.left >= innerWidth / 2).map((d) => d.left));
  const cards = [...document.querySelectorAll('.qlm-node')].map((el) => {
    const b = el.getBoundingClientRect();
    return { id: el.getAttribute('data-node-id'), left: b.left, top: b.top, right: b.right, bottom: b.bottom };
  });
  return { top: Math.max(top ? top.bottom : 0, canvas.top), bottom: bar ? bar.top : canvas.bottom, left, right, cards };
});

async function expectClear(ms, what) {
  const a = await until(async () => {
    const v = await visibleArea(ms);
    return v.cards.length ? v : null;
  }, 'cards on the board');
  for (const c of a.cards) {
    expect(c.top, what + ': ' + c.id + ' below the top bar').toBeGreaterThanOrEqual(a.top);
    expect(c.bottom, what + ': ' + c.id + ' above the toolbar').toBeLessThanOrEqual(a.bottom);
    expect(c.left, what + ': ' + c.id + ' right of the left dock').toBeGreaterThanOrEqual(a.left);
    expect(c.right, what + ': ' + c.id + ' left of the right dock').toBeLessThanOrEqual(a.right);
  }
  return a;
}

const viewportNow = (ms) => ms.ev(() => JSON.stringify(globalThis.QLMMainScreen.current().refs.viewport));

// The board drawn at the view the screen holds now (its world layer moved
// there), and two frames after that for the cards.
async function viewShown(ms) {
  await until(() => ms.ev(() => {
    const v = globalThis.QLMMainScreen.current().refs.viewport;
    const w = document.querySelector('.qlm-canvas:not(.qlm-canvas-hidden) .qlm-world');
    const n = w ? (w.style.transform.match(/-?\d+(?:\.\d+)?(?:e-?\d+)?/g) || []).map(Number) : [];
    // (the style reads back with six significant digits)
    const near = (a, b) => Math.abs(a - b) <= 1e-5 * Math.max(1, Math.abs(b));
    return !!v && n.length === 3 && near(n[0], v.x) && near(n[1], v.y) && near(n[2], v.scale);
  }), 'the board drawn at its view');
  await ms.ev(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));
}

export async function fitKeepsClear(ctx) {
  await showBoard(ctx);
  for (const dark of [false, true]) {
    await setTheme(ctx, dark);
    // move the view away, then 适应 from the toolbar
    await ctx.ms.ev(() => { globalThis.QLMMainScreen.current().setViewport({ x: 400, y: -300, scale: 0.5 }); return true; });
    await until(async () => (await viewportNow(ctx.ms)).includes('"scale":0.5'), 'the view moved');
    const before = await viewportNow(ctx.ms);
    await clickOn(ctx, 'the 适应 button', () => document.querySelector('.qlm-toolbar-bottom [data-tip="适应"]'));
    await until(async () => (await viewportNow(ctx.ms)) !== before, 'the fitted view');
    await viewShown(ctx.ms);
    await expectClear(ctx.ms, '适应');
    await shot(ctx, 'fitted-board');
  }
  await setTheme(ctx, false);
}

// The automatic fit of a board opened at start.
export async function autoFitKeepsClear(ctx) {
  await showBoard(ctx);
  await until(() => ctx.ms.ev(() => !!globalThis.QLMMainScreen.current().refs.lastAutoFit), 'the automatic fit');
  await viewShown(ctx.ms);
  await expectClear(ctx.ms, 'the automatic fit');
}

// ------------------------------------------------------------------ dialogs

export async function escapeClosesDialogs(ctx) {
  const openNow = () => ctx.ms.ev(() => ({
    settings: !!document.querySelector('.qlm-settings-modal'),
    help: document.querySelector('.qlm-help-dialog')?.getAttribute('aria-label') || null,
  }));
  for (const [label, want] of [['设置', { settings: true, help: null }], ['快捷键', { settings: false, help: '快捷键' }], ['帮助', { settings: false, help: '操作帮助' }]]) {
    await railButton(ctx, label);
    await until(async () => JSON.stringify(await openNow()) === JSON.stringify(want), label + ' open');
    await ctx.drv.key('Escape');
    await until(async () => JSON.stringify(await openNow()) === JSON.stringify({ settings: false, help: null }), label + ' closed by Escape');
  }
}

// Everything under the help dialog's mask is the mask's: the selected
// card's floating bar, the canvas and its layers never stand above it.
export async function dialogsAboveCanvas(ctx) {
  await showBoard(ctx);
  await clickOn(ctx, 'a card title', () => document.querySelector('.qlm-node[data-node-id="g1"] .qlm-node-head, .qlm-node[data-node-id="g1"]'));
  await until(() => ctx.ms.ev(() => !!document.querySelector('.qlm-floatbar')), 'the floating bar of the selected card');
  await railButton(ctx, '快捷键');
  await until(() => ctx.ms.ev(() => !!document.querySelector('.qlm-help-dialog')), 'the hotkey dialog');
  const above = await ctx.ms.ev(() => {
    const mask = document.querySelector('.qlm-modal-mask');
    const bar = document.querySelector('.qlm-floatbar').getBoundingClientRect();
    const pts = [[bar.x + bar.width / 2, bar.y + bar.height / 2]];
    for (let x = 5; x < innerWidth; x += 40) for (let y = 5; y < innerHeight; y += 40) pts.push([x, y]);
    const out = new Set();
    for (const [x, y] of pts) {
      const el = document.elementFromPoint(x, y);
      if (el && !mask.contains(el) && !el.closest('.qlm-toast, .qlm-notice')) out.add((el.closest('[class]') || el).className);
    }
    return [...out];
  });
  expect(above, 'elements above the dialog mask').toEqual([]);
  await shot(ctx, 'hotkey-dialog-over-selection');
  await ctx.drv.key('Escape');
  await until(() => ctx.ms.ev(() => !document.querySelector('.qlm-help-dialog')), 'the hotkey dialog closed');
}
