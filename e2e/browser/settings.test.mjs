// The settings dialog in the browser edition, opened from the rail of the
// started application: saving through the real service API into the
// browser's storage and back into the screen's configuration, testing
// channels against the local fake services on 127.0.0.1:30092.
import { describe, test, expect, beforeAll, afterAll, beforeEach } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR } from '../lib/serve.mjs';
import { openBrowserApp } from '../lib/app-page.mjs';
import { startFakeServices } from '../fake-services/server.mjs';
import { openBrowserMainScreen } from '../lib/main-screen.mjs';

const FAKE_PORT = 30092;
let fake;
let web;
let app;
let page;

const api = (name, payload) => page.evaluate(([n, p]) => globalThis.QLMServiceApi.api(n, p), [name, payload]);
const rawCfg = () => page.evaluate(() => localStorage.getItem('qlm_web_cfg'));
const storedCfg = async () => JSON.parse(await rawCfg());
// The dialog from the rail's 设置, on the page `tab`; `restart` first starts
// the page again, so that the screen holds what a case stored.
async function openSettings(tab, { restart = false } = {}) {
  if (restart) await app.reload();
  await page.click('.qlm-navrail [aria-label="设置"]');
  await page.waitForSelector('.qlm-settings-modal');
  if (tab) await page.click('.qlm-settings-nav-btn[data-tab="' + tab + '"]');
}
const dialog = () => page.locator('.qlm-settings-modal');
const tab = (id) => page.click('.qlm-settings-nav-btn[data-tab="' + id + '"]');
const status = () => page.locator('.qlm-settings-foot .qlm-setmsg');
async function save(expectText = '已保存') {
  await page.getByRole('button', { name: '保存配置' }).click();
  if (expectText) await expect.poll(() => status().textContent().catch(() => ''), { timeout: 60000 }).toBe(expectText);
}

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'app.js'))) throw new Error('build the page first: npm run build');
  fake = await startFakeServices({
    port: FAKE_PORT,
    services: [{ prefix: '/llm', key: 'sk-llm-key-1', models: ['m1'] }, { prefix: '/img', key: 'sk-img' }],
  });
  web = await serveStatic();
  app = await openBrowserApp({ url: web.url, viewport: { width: 1280, height: 860 } });
  page = app.page;
}, 120000);
afterAll(async () => {
  await app?.close();
  await web?.close();
  await fake?.close();
});

async function openPage(hash = '') {
  await page.goto(web.url + hash);
  await app.ready();
}

// Every case starts on an empty profile.
beforeEach(async () => {
  fake.reset();
  await app.reload({ prepare: { fn: () => localStorage.clear() } });
});

describe('the start', () => {
  test('the start injects the settings dialog and runs to its end with the main screen mounted', async () => {
    expect(await page.evaluate(() => [globalThis.QLMUISettingsModal.__qlmInjected, QLMBoot.error, QLMBoot.state, !!QLMMainScreen.current()])).toEqual([true, null, 'done', true]);
  });
});

describe('saving', () => {
  test('an ftp address stops the save on the LLM page with the stored text unchanged; fixed, it saves, keeps the untouched key and the cleared hotkey no longer fires', async () => {
    await api('config', {
      providers: [{ id: 'p1', name: '服务', baseUrl: fake.base('/img'), keys: [{ id: 'k1', name: 'K', value: 'sk-img-stored-1' }] }],
      llm: { providers: [{ id: 'l1', name: '渠道 1', baseUrl: 'ftp://x', keys: [{ id: 'lk', name: 'K', value: 'sk-llm-key-1' }], models: [{ name: 'm1', default: true }], defaultModel: 'm1' }], defaultProviderId: 'l1', defaultInstruction: '' },
    });
    const before = await rawCfg();
    await openSettings(null, { restart: true });
    await save(null);
    await expect.poll(() => page.locator('.qlm-llm-warn').textContent().catch(() => '')).toBe('⚠ 「渠道 1」的 Base URL 需以 http:// 或 https:// 开头，请修正后再保存');
    expect(await page.locator('.qlm-settings-nav-btn.active').getAttribute('data-tab')).toBe('llm');
    expect(await rawCfg()).toBe(before);
    await page.fill('input[aria-label="Base URL"]', fake.base('/llm'));
    await tab('hotkeys');
    await page.focus('input[data-action="save"]');
    await page.keyboard.press('Backspace');
    expect(await page.inputValue('input[data-action="save"]')).toBe('');
    await save();
    const cfg = await storedCfg();
    expect(cfg.providers[0].keys[0].value).toBe('sk-img-stored-1');
    expect(cfg.llm.providers[0]).toMatchObject({ baseUrl: fake.base('/llm'), keys: [{ value: 'sk-llm-key-1' }] });
    expect(cfg.canvas.hotkeys.save).toBe('');
    expect(await page.evaluate(() => QLMCrashLog.breadcrumbs().some((c) => c.kind === 'config-save' && c.detail === '1 providers'))).toBe(true);
    // The main screen's own keyboard handling, once the save reached its
    // configuration: the emptied save key is not taken, undo still is.
    await expect.poll(() => page.evaluate(() => {
      const c = QLMMainScreen.current().refs.config;
      return c && c.canvas && c.canvas.hotkeys ? c.canvas.hotkeys.save : null;
    }), { timeout: 60000 }).toBe('');
    // Undo is the board's key: it acts only while the board is on screen, so
    // the board is opened from the home screen the way a user does.
    await page.keyboard.press('Escape');
    await page.waitForSelector('.qlm-settings-modal', { state: 'detached' });
    if (await page.evaluate(() => QLMMainScreen.current().refs.shellView === 'home')) {
      await page.locator('.qlm-home-card .qlm-home-card-line').first().dblclick();
    }
    await expect.poll(() => page.evaluate(() => QLMMainScreen.current().refs.shellView)).not.toBe('home');
    const taken = await page.evaluate(() => {
      const press = (init) => {
        const e = new KeyboardEvent('keydown', Object.assign({ bubbles: true, cancelable: true }, init));
        window.dispatchEvent(e);
        return e.defaultPrevented;
      };
      return [press({ key: 's', ctrlKey: true }), press({ key: 'z', ctrlKey: true })];
    });
    expect(taken).toEqual([false, true]);
  });

  test('channel ids never repeat: three channels with keys, the middle deleted, one added', async () => {
    await openSettings('llm');
    const fillChannel = async (i, key) => {
      const card = page.locator('.qlm-llm-card').nth(i);
      await card.locator('input[aria-label="Base URL"]').fill(fake.base('/llm'));
      await card.locator('input[aria-label="新 API Key"]').fill(key);
      await card.getByRole('button', { name: '＋ Key' }).click();
      await card.locator('input[aria-label="模型名"]').fill('m1');
      await card.getByRole('button', { name: '＋ 模型' }).click();
    };
    for (let i = 0; i < 3; i++) {
      await page.getByRole('button', { name: '＋ 添加渠道' }).click();
      await fillChannel(i, 'sk-chan-' + i);
    }
    await save();
    const first = (await storedCfg()).llm.providers;
    expect(first.map((c) => c.keys[0].value)).toEqual(['sk-chan-0', 'sk-chan-1', 'sk-chan-2']);
    await page.locator('.qlm-llm-card').nth(1).getByRole('button', { name: '删除', exact: true }).click();
    await page.getByRole('button', { name: '＋ 添加渠道' }).click();
    await fillChannel(2, 'sk-chan-3');
    await save();
    const after = (await storedCfg()).llm.providers;
    expect(new Set(after.map((c) => c.id)).size).toBe(3);
    expect(after.map((c) => c.keys[0].value)).toEqual(['sk-chan-0', 'sk-chan-2', 'sk-chan-3']);
    expect(after[0].id).toBe(first[0].id);
    expect(after[1].id).toBe(first[2].id);
  });

  test('a stored access password survives a save and shows on no page', async () => {
    await app.reload({ prepare: { fn: () => localStorage.setItem('qlm_web_cfg', JSON.stringify({ security: { password: 'pw-very-secret' } })) } });
    await openSettings();
    for (const id of ['general', 'appearance', 'gen', 'llm', 'img', 'sizes', 'hotkeys', 'backup', 'diag', 'plugins']) {
      await tab(id);
      const html = await dialog().innerHTML();
      expect(html).not.toContain('pw-very');
      expect(html).not.toContain('口令');
    }
    await save();
    expect((await storedCfg()).security).toEqual({ password: 'pw-very-secret' });
  });
});

describe('a key in the user-info part of an address', () => {
  // keys pasted as "https://user:key@host" or "https://key@host" into every
  // address the settings pages edit
  const secrets = ['pk-base-0011223344', 'fb-token-5566778899', 'lk-chan-1234567890', 'up-secret-2468013579', 'hk-token-1357924680'];
  const cfg = {
    providers: [{ id: 'p1', name: '代理服务', baseUrl: 'https://proxy:pk-base-0011223344@gen.test/v1', fallbacks: ['https://fb-token-5566778899@gen2.test/v1'], keys: [{ id: 'k1', name: 'K', value: 'sk-key-000111222' }] }],
    llm: { providers: [{ id: 'l1', name: '渠道A', baseUrl: 'https://llm:lk-chan-1234567890@llm.test/v1', keys: [{ id: 'lk', name: 'K', value: 'llm-key-333444555' }], models: [{ name: 'm1', default: true }], defaultModel: 'm1' }], defaultProviderId: 'l1' },
    imageTransfer: { imageHost: { type: 'generic', generic: { uploadUrl: 'https://up:up-secret-2468013579@img.test/up' } } },
    webhook: { enabled: true, url: 'https://hk-token-1357924680@hook.test/send' },
  };
  const addresses = (c) => [c.providers[0].baseUrl, c.providers[0].fallbacks[0], c.llm.providers[0].baseUrl, c.imageTransfer.imageHost.generic.uploadUrl, c.webhook.url];

  test('shows masked on every page, survives a save, and a backup without keys leaves it out', async () => {
    await app.reload({ prepare: { fn: (c) => localStorage.setItem('qlm_web_cfg', JSON.stringify(c)), arg: cfg } });
    await openSettings();
    const shown = [];
    for (const id of ['general', 'appearance', 'gen', 'llm', 'img', 'sizes', 'hotkeys', 'backup', 'diag', 'plugins']) {
      await tab(id);
      const html = await dialog().innerHTML();
      const values = await page.$$eval('.qlm-settings-modal input, .qlm-settings-modal textarea', (els) => els.map((e) => e.value));
      for (const v of secrets) expect(html + values.join('\n'), id).not.toContain(v);
      shown.push(...values.filter((v) => v.includes('@')));
    }
    expect(shown).toEqual(expect.arrayContaining(['https://proxy:pk-••••3344@gen.test/v1', 'https://llm:lk-••••7890@llm.test/v1']));
    await save();
    expect(addresses(await storedCfg())).toEqual(addresses(cfg));

    await tab('backup');
    const PAGE = '.qlm-settings-page[data-tab="backup"]';
    await page.waitForSelector(PAGE + ' [data-qlm-action="export"]', { timeout: 60000 });
    await page.uncheck(PAGE + ' input[name="export-withKeys"]');
    const download = page.waitForEvent('download', { timeout: 60000 });
    await page.click(PAGE + ' [data-qlm-action="export"]');
    const text = await (await download).createReadStream().then((st) => new Promise((resolve, reject) => {
      const parts = [];
      st.on('data', (c) => parts.push(c)); st.on('end', () => resolve(Buffer.concat(parts))); st.on('error', reject);
    }));
    // a ZIP of stored entries: the record is plain text inside it
    const record = JSON.parse(text.toString('utf8').match(/\{\n "app": "orvelle"[\s\S]*\n\}/)[0]);
    for (const v of secrets) expect(JSON.stringify(record)).not.toContain(v);
    expect(addresses(record.items.config)).toEqual([
      'https://proxy:__KEEP__@gen.test/v1', 'https://__KEEP__@gen2.test/v1', 'https://llm:__KEEP__@llm.test/v1',
      'https://up:__KEEP__@img.test/up', 'https://__KEEP__@hook.test/send',
    ]);
  });
});

describe('connection tests against the fake services', () => {
  test('"测试" passes with the saved key; a typed unsaved key is refused; a broken template shows its error; the speed test sorts', async () => {
    await api('config', {
      providers: [{ id: 'p1', name: '服务', baseUrl: fake.base('/img'), fallbacks: ['http://127.0.0.1:30092/nowhere'], keys: [{ id: 'k1', name: 'K', value: 'sk-img' }] }],
      llm: { providers: [{ id: 'l1', name: '渠道 1', baseUrl: fake.base('/llm'), keys: [{ id: 'lk', name: 'K', value: 'sk-llm-key-1' }], models: [{ name: 'm1', default: true }], defaultModel: 'm1' }], defaultProviderId: 'l1', defaultInstruction: '' },
    });
    await openSettings('llm', { restart: true });
    const card = page.locator('.qlm-llm-card').first();
    await card.getByRole('button', { name: '测试', exact: true }).click();
    const msg = card.locator('.qlm-llm-msg');
    await expect.poll(() => msg.textContent(), { timeout: 60000 }).toMatch(/^✓ 主地址正常（/);
    expect(await msg.textContent()).toMatch(new RegExp('^✓ 主地址正常（' + fake.base('/llm').replace(/[.]/g, '\\.') + ' · \\d+ms · 1 个模型）；模型「m1」测试通过 ✓（可正常润色）$'));
    const chat = fake.requests().find((r) => r.path === '/llm/chat/completions');
    expect(chat.body).toEqual({ model: 'm1', messages: [{ role: 'user', content: 'ping' }], max_tokens: 1 });
    expect(chat.headers.authorization).toBe('Bearer sk-llm-key-1');
    await card.locator('input.qlm-keyrow-value').first().fill('sk-typed-not-saved');
    fake.clearLog();
    await card.getByRole('button', { name: '测试', exact: true }).click();
    await expect.poll(() => msg.textContent()).toBe('配置已修改但还没保存：测试读的是已保存配置，请先点「保存」再测');
    expect(fake.requests()).toHaveLength(0);

    await tab('gen');
    await page.selectOption('select[aria-label="厂商类型"]', 'custom');
    await page.fill('textarea[aria-label="请求体模板"]', '{');
    await expect.poll(() => page.locator('.qlm-prov .qlm-seterr').first().textContent()).toBe('JSON 格式有误，暂未生效');
    await page.fill('textarea[aria-label="请求体模板"]', '{"model":"$model","prompt":"$prompt"}');
    await expect.poll(() => page.locator('.qlm-prov .qlm-seterr').count()).toBe(0);
    await page.getByRole('button', { name: '测速' }).click();
    await expect.poll(() => page.locator('.qlm-speed-row').count(), { timeout: 60000 }).toBe(2);
    const rows = await page.locator('.qlm-speed-row').allTextContents();
    expect(rows.join('|')).toContain(fake.base('/img'));
  });
});

describe('private tools and appearance', () => {
  test('"#qlm-tools=pelvoxan" stores the code, drops the fragment and shows the layer models; "off" removes both', async () => {
    await openPage('#qlm-tools=pelvoxan');
    expect(await page.evaluate(() => [localStorage.getItem('qlm_tools'), location.hash])).toEqual(['pelvoxan', '']);
    await openSettings('gen');
    await expect.poll(() => page.locator('.qlm-layer-models').count()).toBe(1);
    await page.evaluate(() => { location.hash = 'qlm-tools=off'; });
    await expect.poll(() => page.evaluate(() => [localStorage.getItem('qlm_tools'), location.hash])).toEqual([null, '']);
    await expect.poll(() => page.locator('.qlm-layer-models').count()).toBe(0);
  });

  test('"禁用毛玻璃" on the diagnostics page takes every backdrop blur off the screen, and a fresh start keeps it off', async () => {
    // the frosted parts of the board screen (its docks), as the page draws them
    const blurred = () => page.evaluate(() => [...document.querySelectorAll('*')].filter((el) => getComputedStyle(el).backdropFilter !== 'none').length);
    await app.reload({ prepare: { fn: () => localStorage.setItem('qlm_shell_view', 'canvas') } });
    await page.waitForSelector('.qlm-dock');
    await openSettings('diag');
    expect(await blurred()).toBeGreaterThan(0);
    await page.locator('label', { hasText: '禁用毛玻璃' }).locator('input').check();
    await expect.poll(blurred).toBe(0);
    await save();
    await openSettings('diag', { restart: true });
    await page.waitForSelector('.qlm-dock');
    expect(await page.evaluate(() => document.documentElement.dataset.noblur)).toBe('on');
    expect(await page.locator('label', { hasText: '禁用毛玻璃' }).locator('input').isChecked()).toBe(true);
    expect(await blurred()).toBe(0);
  });

  test('in the dark theme a drag in the picker of "底色" writes overridesDark.bg only; the closed dialog puts the saved look back', async () => {
    await openSettings('appearance');
    await page.getByRole('radio', { name: '暗色' }).click();
    const row = page.locator('.qlm-setgroup', { hasText: '界面微调' }).locator('.qlm-appear-row').first();
    await row.locator('.qlm-cpick-swatch').click();
    const box = await row.locator('.qlm-cpick-sv').boundingBox();
    await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.9);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.85, { steps: 4 });
    const during = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--qlm-bg').trim());
    await page.mouse.up();
    await save();
    const ap = (await storedCfg()).canvas.appearance;
    expect(Object.keys(ap.overridesDark)).toEqual(['bg']);
    expect(ap.overridesDark.bg).toBe(during);
    expect(ap.overrides).toEqual({});
    await page.getByRole('button', { name: '高对比' }).click();
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--qlm-bg').trim())).toBe('#0d0d0d');
    await page.click('.qlm-settings-close');
    await expect.poll(() => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--qlm-bg').trim())).toBe(during);
    expect(await page.evaluate(() => [document.documentElement.classList.contains('theme-dark'), localStorage.getItem('qlm_theme')])).toEqual([true, 'dark']);
  });
});

describe('through the main screen', () => {
  test('deleting a model the open board uses asks with the count of enabled gen nodes; the save reaches the screen\'s configuration', async () => {
    const ms = await openBrowserMainScreen({ url: web.url });
    try {
      const msPage = ms.page;
      await ms.ev(async (arg) => {
        const api = globalThis.QLMServiceApi.api;
        await api('config', { providers: [{ id: 'p1', name: '服务', baseUrl: arg.base, keys: [{ id: 'k1', name: 'K', value: 'sk-img' }], models: [{ name: 'gpt-image-2' }, { name: 'other' }] }] });
        const gen = (id, x, extra) => ({ id, type: 'gen', x, y: 0, data: Object.assign({ provider: 'p1', keyGroup: 'k1', model: 'gpt-image-2' }, extra) });
        const board = { id: 'ws_models', name: 'M', groups: [], edges: [], nodes: [gen('g1', 0), gen('g2', 600), gen('g3', 1200, { enabled: false }), gen('g4', 1800, { model: 'other' })] };
        await api('workspaces', { workspaces: [board], activeId: board.id });
        globalThis.QLMStorageKeyAccess.create().lsRawSet('qlm_ws_active', board.id);
        return true;
      }, { base: fake.base('/img') });
      expect(await ms.remount()).toBe('ws_models');
      await ms.waitFor(() => (QLMMainScreen.current().refs.config.providers[0] || {}).id === 'p1');
      await msPage.evaluate(() => { window.__asked = []; window.confirm = (t) => { window.__asked.push(t); return true; }; });
      // the dialog from the rail's 设置, on its 生图 page
      await msPage.click('.qlm-navrail [aria-label="设置"]');
      await msPage.click('.qlm-settings-nav-btn[data-tab="gen"]');
      const row = msPage.locator('.qlm-modelrow[data-model="gpt-image-2"]');
      await row.getByRole('button', { name: '删除' }).click();
      await row.getByRole('button', { name: '确认删除' }).click();
      await expect.poll(() => msPage.evaluate(() => window.__asked)).toEqual(['该模型正在被 2 个生图节点使用。删除后这些节点将显示模型不可用，需要重新选择。\n\n确定删除「gpt-image-2」吗？']);
      await expect.poll(() => msPage.locator('.qlm-prov .qlm-setmsg').textContent()).toBe('已删除模型「gpt-image-2」');
      await msPage.getByRole('button', { name: '保存配置' }).click();
      await expect.poll(() => msPage.evaluate(() => QLMMainScreen.current().refs.config.providers[0].models.map((m) => m.name)), { timeout: 60000 }).toEqual(['other']);
    } finally {
      await ms.close();
    }
  });

  test('the diagnostics page works through the screen: the storage audit reads the image store, the pipeline figures come in, the export downloads the snapshot', async () => {
    const ms = await openBrowserMainScreen({ url: web.url });
    try {
      const msPage = ms.page;
      await msPage.click('.qlm-navrail [aria-label="设置"]');
      await msPage.click('.qlm-settings-nav-btn[data-tab="diag"]');
      const audit = msPage.locator('[data-qlm-diag="audit"]');
      await audit.getByRole('button', { name: '存储体检' }).click();
      await expect.poll(() => audit.textContent(), { timeout: 60000 }).toMatch(/IDB 图片键 \d+（blob \d+ \/ ref \d+/);
      await expect.poll(() => msPage.locator('[data-qlm-diag="pipeline"]').count(), { timeout: 60000 }).toBe(1);
      const [download] = await Promise.all([
        msPage.waitForEvent('download', { timeout: 60000 }),
        msPage.getByRole('button', { name: '导出 JSON' }).click(),
      ]);
      expect(download.suggestedFilename()).toMatch(/^orvelle-diagnostics-\d{4}-\d{2}-\d{2}\.json$/);
      const snap = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
      expect(snap.workspace.id).toBe(await msPage.evaluate(() => QLMMainScreen.current().activeWsIdRef.current));
      expect(typeof snap.crash.context.stats.nodes).toBe('number');
    } finally {
      await ms.close();
    }
  });

  test('the rail\'s plugin page shows the plugin management section; a plugin\'s "设置" opens its page in the settings dialog', async () => {
    const ms = await openBrowserMainScreen({ url: web.url });
    try {
      const msPage = ms.page;
      expect(await ms.ev(() => globalThis.QLMPluginHost.register(
        { id: 'demo-kit', name: '演示', version: '1.0.0', apiVersion: 1, capabilities: [], settings: { size: { type: 'number', label: '尺寸', default: 3 } } },
        () => ({}),
      ).ok)).toBe(true);
      await msPage.click('.qlm-nav-btn[data-nav="plugins"]');
      const pageEl = msPage.locator('.qlm-plugin-page');
      await expect.poll(() => pageEl.textContent(), { timeout: 60000 }).toContain('插件管理');
      expect(await pageEl.textContent()).not.toContain('插件模块未就绪');
      await pageEl.locator('.qlm-plugin-row[data-plugin="demo-kit"]').getByRole('button', { name: '设置' }).click();
      await expect.poll(() => msPage.locator('.qlm-settings-page').getAttribute('data-tab'), { timeout: 60000 }).toBe('plugin:demo-kit');
      expect(await msPage.locator('.qlm-settings-page').textContent()).toContain('尺寸');
    } finally {
      await ms.close();
    }
  });
});
