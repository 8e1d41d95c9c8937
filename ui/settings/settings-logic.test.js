import { describe, test, expect, beforeEach, afterEach, vi } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import '../runtime/runtime-errors.js';
import '../generation/services.js';
import '../nodes/node-types.js';
import '../theme/theme-tokens.js';
import '../theme/appearance.js';
import './config-model.js';
import './settings-logic.js';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import { createPageApi } from '../test-fakes/page-api.js';
import '../storage/file-store-codec.js';
import { createFileStore } from '../storage/file-store.js';

// A loaded machine (the suite runs beside others) can take seconds per render.
vi.setConfig({ testTimeout: 30000 });

const L = globalThis.QLMSettingsLogic;
const M = globalThis.QLMConfigModel;

function memoryStore() {
  const map = new Map();
  return {
    map,
    get(key, fallback) { return map.has(key) ? JSON.parse(map.get(key)) : fallback; },
    set(key, value) { map.set(key, JSON.stringify(value)); return true; },
    remove(key) { map.delete(key); return true; },
  };
}
let store;
beforeEach(() => { store = memoryStore(); M.inject({ appKeyStore: store }); });
const stored = () => store.get('qlm_web_cfg', null);
// The dialog's round: the masked form → draft → edits → payload → save.
const draftNow = () => L.buildDraft(M.publicCfg(), {});
const save = (draft) => M.saveConfig(L.buildPayload(draft, {}));

describe('the draft and the payload', () => {
  test('an untouched key is kept, a typed one is stored, a cleared hotkey is stored empty', () => {
    store.set('qlm_web_cfg', { providers: [{ id: 'p', name: 'P', baseUrl: 'https://p', keys: [{ id: 'a', name: 'A', value: 'sk-old-a' }, { id: 'b', name: 'B', value: 'sk-old-b' }] }] });
    let d = draftNow();
    expect(d.providers[0].keys.map((k) => [k.value, k.filled, k.masked])).toEqual([['', true, '••••-a'], ['', true, '••••-b']]);
    d = L.updateProvider(d, 'p', (p) => Object.assign({}, p, { keys: p.keys.map((k) => (k.id === 'b' ? Object.assign({}, k, { value: '  sk-new-b ' }) : k)) }));
    d = Object.assign({}, d, { canvas: Object.assign({}, d.canvas, { hotkeys: Object.assign({}, d.canvas.hotkeys, { save: '' }) }) });
    const payload = L.buildPayload(d, {});
    expect(payload.providers[0].keys.map((k) => k.value)).toEqual(['__KEEP__', 'sk-new-b']);
    expect(M.saveConfig(payload)).toEqual({ ok: true, missingKeep: [] });
    expect(stored().providers[0].keys.map((k) => k.value)).toEqual(['sk-old-a', 'sk-new-b']);
    expect(stored().canvas.hotkeys.save).toBe('');
    expect(stored().canvas.hotkeys.undo).toBe('Ctrl+Z');
    const ev = { key: 's', ctrlKey: true, metaKey: false, altKey: false, shiftKey: false };
    expect(M.hotkeyMatches(ev, stored().canvas.hotkeys.save)).toBe(false);
    expect(M.hotkeyMatches(ev, 'Ctrl+S')).toBe(true);
  });

  test('clamps, the fixed fields and what the dialog never sends', () => {
    const d = draftNow();
    d.canvas = Object.assign({}, d.canvas, { generationConcurrency: 40, taskStallEndMs: 5, autoSaveImages: false, lodLowZoom: false, soundEnabled: true });
    d.webhook = { enabled: 1, url: ' https://hook ' };
    const p = L.buildPayload(d, {});
    expect(p.canvas).toMatchObject({ generationConcurrency: 16, taskStallEndMs: 60000, autoSaveImages: false, backupOriginals: true, lodLowZoom: false, soundEnabled: true });
    expect(p.canvas.appearance).toMatchObject({ v: 2, seeds: { neutral: '#808080' } });
    expect(p.canvas.sizePresets[0].value).toBe('auto');
    expect(p.webhook).toEqual({ enabled: true, url: 'https://hook' });
    expect(p.imgbbKey).toBe('__KEEP__');
    expect(p.security).toEqual({ password: '' });
    expect(Object.keys(p)).not.toContain('server');
  });

  test('a stored access password survives the round and appears nowhere in the draft', () => {
    store.set('qlm_web_cfg', { security: { password: 'hunter2-secret' } });
    const d = draftNow();
    expect(JSON.stringify(d)).not.toContain('hunter2');
    expect(d.sec).toEqual({ password: '', hasPassword: true, clear: false });
    expect(L.buildPayload(d, {}).security).toEqual({ password: '__KEEP__' });
    expect(save(d).ok).toBe(true);
    expect(stored().security).toEqual({ password: 'hunter2-secret' });
  });

  test('ImgBB, GitHub and custom-host secrets: emptied fields keep, "清除" empties', () => {
    store.set('qlm_web_cfg', {
      imageTransfer: { imageHost: { type: 'github', github: { token: 'ghp_old_token' }, imgbb: { key: 'imgbb-old-key' }, generic: { auth: { type: 'bearer', token: 'gen-old-token' } } } },
    });
    let d = draftNow();
    // typed and then emptied again: the stored value stays
    d = L.editTransfer(d, 'github', { token: 'ghp_x' });
    d = L.editTransfer(d, 'github', { token: '' });
    d = Object.assign({}, d, { imgbbKey: '' });
    expect(save(d).ok).toBe(true);
    let host = stored().imageTransfer.imageHost;
    expect([host.github.token, host.imgbb.key, host.generic.auth.token]).toEqual(['ghp_old_token', 'imgbb-old-key', 'gen-old-token']);
    // "清除" on each
    d = draftNow();
    d = L.editTransfer(d, 'github', { token: L.CLEAR });
    d = L.editTransfer(d, 'auth', { token: L.CLEAR });
    d = Object.assign({}, d, { imgbbKey: L.CLEAR });
    expect(L.buildPayload(d, {}).imgbbKey).toBe('__CLEAR__');
    expect(save(d).ok).toBe(true);
    host = stored().imageTransfer.imageHost;
    expect([host.github.token, host.imgbb.key, host.generic.auth.token]).toEqual(['', '', '']);
  });

  test('channel ids never repeat: three keyed channels, the middle deleted, one added', () => {
    let d = draftNow();
    for (let i = 0; i < 3; i++) d = L.addChannel(d, {});
    d.llm.providers.forEach((c, i) => { c.baseUrl = 'https://c' + i; c.keys = [{ id: 'k', name: 'K', value: 'key-' + i }]; c.defaultModel = 'm'; });
    expect(save(d).ok).toBe(true);
    const ids = stored().llm.providers.map((c) => c.id);
    expect(new Set(ids).size).toBe(3);
    d = draftNow();
    d = L.deleteChannel(d, ids[1]);
    d = L.addChannel(d, {});
    const fresh = d.llm.providers[2];
    fresh.baseUrl = 'https://c3';
    fresh.keys = [{ id: 'k', name: 'K', value: 'key-3' }];
    fresh.defaultModel = 'm';
    expect(save(d).ok).toBe(true);
    const after = stored().llm.providers;
    expect(new Set(after.map((c) => c.id)).size).toBe(3);
    expect(after.map((c) => c.keys[0].value)).toEqual(['key-0', 'key-2', 'key-3']);
  });

  test('a channel without an id gets "l" + its place only when that id is free', () => {
    const d = draftNow();
    d.llm = { providers: [{ id: 'l1', name: 'a' }, { name: 'b' }, { name: 'c' }], defaultProviderId: 'l1', defaultInstruction: '' };
    const ids = L.buildPayload(d, { uid: (p) => p + 'fresh' }).llm.providers.map((c) => c.id);
    expect(ids).toEqual(['l1', 'lfresh', 'l2']);
  });
});

describe('checks before saving', () => {
  const withChannel = (ch) => ({ llm: { providers: [ch], defaultProviderId: ch.id } });
  test.each([
    ['no address: nothing to check', { id: 'a', name: '渠道 1', baseUrl: '' }, ''],
    ['another scheme', { id: 'a', name: '渠道 1', baseUrl: 'ftp://x', keys: [{ value: 'k' }], defaultModel: 'm' }, '⚠ 「渠道 1」的 Base URL 需以 http:// 或 https:// 开头，请修正后再保存'],
    ['no key', { id: 'a', name: '', baseUrl: 'https://x', keys: [{ value: 'sk-••••abcd' }], defaultModel: 'm' }, '⚠ 「默认渠道」已填 Base URL 但未配置 Key，润色将无法使用'],
    ['a saved key counts', { id: 'a', name: 'n', baseUrl: 'https://x', keys: [{ value: '', filled: true }], models: [{ name: 'm' }] }, ''],
    ['no model', { id: 'a', name: 'n', baseUrl: 'https://x', keys: [{ value: 'k' }], models: [] }, '⚠ 「n」已填 Base URL 但未设置默认模型，润色将无法使用'],
  ])('%s', (_n, ch, warning) => {
    expect(L.llmSaveWarning(withChannel(ch))).toBe(warning);
  });

  test('the default channel is the one named, else the first', () => {
    const llm = { providers: [{ id: 'a', baseUrl: '' }, { id: 'b', name: 'B', baseUrl: 'x:y' }], defaultProviderId: 'b' };
    expect(L.llmSaveWarning({ llm })).toMatch(/^⚠ 「B」的 Base URL/);
    expect(L.llmSaveWarning({ llm: Object.assign({}, llm, { defaultProviderId: 'gone' }) })).toBe('');
  });
});

describe('edits', () => {
  test('addresses: deleting the main promotes the first fallback, the only one leaves an empty main; "设默认" reorders', () => {
    const p = { baseUrl: 'a', fallbacks: ['b', 'c'] };
    expect(L.deleteAddress(p, 0)).toMatchObject({ baseUrl: 'b', fallbacks: ['c'] });
    expect(L.deleteAddress({ baseUrl: 'a', fallbacks: [] }, 0)).toMatchObject({ baseUrl: '', fallbacks: [] });
    expect(L.makeAddressDefault({ baseUrl: 'a', fallbacks: ['', 'b', 'c'] }, 'c')).toMatchObject({ baseUrl: 'c', fallbacks: ['a', 'b'] });
  });

  test('models: a name in another case adds nothing; layer models keep the built-in one', () => {
    const p = { models: [{ name: 'Gpt-Image', visible: true, source: 'custom' }], layerModels: M.readConfig().providers[0].layerModels };
    expect(L.addModel(p, ' gpt-image ')).toBe(p);
    expect(L.addModel(p, ' new ').models.map((m) => m.name)).toEqual(['Gpt-Image', 'new']);
    const builtin = p.layerModels[0].name;
    expect(L.layerModelEdit(p, 'hide', builtin, {}).error).toBe('内置分层模型不能隐藏：它目前是唯一经过实测可用的图层分离模型');
    expect(L.layerModelEdit(p, 'delete', builtin, {}).error).toBe('内置分层模型不能删除（隐藏它会让分层节点没有模型可选）');
    expect(L.layerModelEdit(p, 'add', builtin.toUpperCase(), {}).error).toBe('分层模型「' + builtin.toUpperCase() + '」已存在');
    const added = L.layerModelEdit(p, 'add', 'x-layer', {}).p;
    expect(added.layerModels.map((m) => m.name)).toEqual([builtin, 'x-layer']);
  });

  test('the custom template keeps the old body on bad JSON and applies fixed text', () => {
    const p = { requestShape: { body: { a: 1 } } };
    expect(L.templateText({})).toBe(L.DEFAULT_SHAPE_TPL);
    expect(L.templateText(p)).toBe('{\n "a": 1\n}');
    expect(L.applyTemplateText(p, '{')).toEqual({ p, error: 'JSON 格式有误，暂未生效' });
    expect(L.applyTemplateText(p, '{"b":2}').p.requestShape).toEqual({ body: { b: 2 } });
  });

  test('size presets: numbering skips used values; deleting the last brings the built-in table back', () => {
    const list = [{ value: 'auto', sizes: null }, { value: 'custom-2', label: 'x', sizes: {} }];
    const next = L.addSizePreset(list);
    expect(next[2]).toEqual({ value: 'custom-3', label: '自定义比例 3', sizes: { '1K': '1024x1024', '2K': '1536x1536', '4K': '2048x2048' }, custom: true });
    const back = L.deleteSizePreset([{ value: 'auto', sizes: null }, { value: 'only', sizes: {} }], 'only', {});
    expect(back.map((r) => r.value)).toContain('16:9');
  });

  test.each([
    [{ key: 'Control', ctrlKey: true }, null],
    [{ key: 'f', shiftKey: true }, 'Shift+F'],
    [{ key: 'm', ctrlKey: true, altKey: true }, 'Ctrl+Alt+M'],
    [{ key: 'Tab' }, 'Tab'],
    [{ key: ' ' }, 'Space'],
    [{ key: 'k', metaKey: true, ctrlKey: true, shiftKey: true }, 'Ctrl+Meta+Shift+K'],
  ])('key press %j sets %s', (ev, combo) => {
    expect(L.comboOf(ev)).toBe(combo);
  });

  test('extra headers: split at the first colon, lines without a name dropped', () => {
    expect(L.parseHeaders('A: 1\nB:2:3\n:x')).toEqual({ A: '1', B: '2:3' });
    expect(L.parseHeaders('no colon\n  C :  spaced  \r\n__proto__: bad')).toEqual({ C: 'spaced' });
    expect(L.headersText({ A: '1', B: '2:3' })).toBe('A: 1\nB: 2:3');
  });
});

describe('test texts', () => {
  test('single test: success with and without the model check, failures', () => {
    const ok = { results: [{ url: 'http://h/v1', ok: true, ms: 12, models: 3 }] };
    expect(L.singleTestText(Object.assign({ model: 'm1', modelTest: { tested: true } }, ok), 'm1').text)
      .toBe('✓ 主地址正常（http://h/v1 · 12ms · 3 个模型）；模型「m1」测试通过 ✓（可正常润色）');
    expect(L.singleTestText(Object.assign({ model: 'm1', modelTest: { tested: false, error: 'nope' } }, ok), 'm1').text)
      .toBe('✓ 主地址正常（http://h/v1 · 12ms · 3 个模型）；但模型「m1」调用失败：nope（连接与 Key 正常，请检查模型名是否正确/已开通）');
    expect(L.singleTestText(Object.assign({ modelTest: null }, ok), '').text).toBe('✓ 主地址正常（http://h/v1 · 12ms · 3 个模型）（未选模型，未做模型级测试）');
    expect(L.singleTestText({ results: [{ ok: false, error: 'HTTP 401' }] })).toEqual({ ok: false, text: '✗ 测试失败：HTTP 401（请检查地址路径是否含 /v1、Key 是否有效、服务是否 OpenAI 兼容）' });
    expect(L.singleTestText({}).text).toMatch(/^✗ 测试失败：未知错误/);
  });

  test('prechecks and the unsaved comparison', () => {
    expect(L.singleTestPrecheck({ baseUrl: ' ' })).toBe('请先填写该渠道的主地址（Base URL）');
    expect(L.singleTestPrecheck({ baseUrl: 'ftp://x' })).toBe('地址需以 http:// 或 https:// 开头');
    expect(L.singleTestPrecheck({ baseUrl: 'https://x/', keys: [] })).toBe('该渠道还没有 Key，请先添加 Key（已保存的 Key 可直接选择测试）');
    store.set('qlm_web_cfg', { llm: { providers: [{ id: 'l0', name: 'a', baseUrl: 'https://x', keys: [{ id: 'k', value: 'sk-1234567890' }], models: [{ name: 'm1' }], defaultModel: 'm1' }] } });
    const cfg = M.publicCfg();
    const d = L.buildDraft(cfg, {});
    expect(L.llmDraftDiffers(d, cfg)).toBe(false);
    const typed = L.updateChannel(d, 'l0', (c) => Object.assign({}, c, { keys: [Object.assign({}, c.keys[0], { value: 'sk-new' })] }));
    expect(L.llmDraftDiffers(typed, cfg)).toBe(true);
    expect(L.llmDraftDiffers(L.updateLlm(d, { defaultInstruction: 'x' }), cfg)).toBe(true);
  });

  test('speed test view: sorted, the fastest marked, notes', () => {
    const v = L.pingView({ results: [{ url: 'b', ok: true, ms: 30, status: 200, cors: true }, { url: 'a', ok: true, ms: 10, status: 0, cors: false }, { url: 'c', ok: false, ms: 5, error: '超时（6000ms）' }] });
    expect(v.rows.map((r) => [r.url, r.timeText, r.title])).toEqual([
      ['c', '✗ 失败', '超时（6000ms）'], ['a', '10ms', '该服务未开放跨域读状态码，此耗时是连通性估算'], ['b', '30ms', 'HTTP 200']]);
    expect(v.notes).toEqual(['有地址未开放跨域读状态码：显示的耗时是「连得上」的估算值，按它排序选最快即可，不影响生图。']);
    expect(L.pingView({ results: [{ url: 'x', ok: false, ms: 1, error: 'boom' }] }).notes).toEqual(['全部失败 · boom']);
    expect(L.pingView({ results: [{ url: 'x', ok: true, ms: 1, status: 200, cors: true }] }).rows[0].timeText).toBe('最快 1ms');
  });
});

describe('plugins', () => {
  test('rows join the installed list, the market and the host; update all reports failures', async () => {
    const rows = L.installedRows(
      [{ id: 'a', version: '1.0' }, { id: 'b', version: '1.9' }, { id: 'c', version: '2.0' }],
      [{ id: 'a', name: 'A', version: '1.1' }, { id: 'b', version: '1.10', author: 'official' }, { id: 'c', version: '2.0' }],
      [{ id: 'a', name: 'A host', enabled: false, compatible: true }],
    );
    expect(rows.map((r) => [r.id, r.name, r.newer, r.registered, r.enabled])).toEqual([
      ['a', 'A', true, true, false], ['b', 'b', true, false, true], ['c', 'c', false, false, true]]);
    const install = vi.fn(async (id) => (id === 'b' ? { ok: false, error: 'x' } : { ok: true }));
    expect((await L.updateAll(rows, install)).text).toBe('已更新 1/2 个插件；失败：b，重启应用后生效');
    expect((await L.updateAll(rows, async () => ({ ok: false }))).text).toBe('已更新 0/2 个插件；失败：a、b');
    expect((await L.updateAll([], install)).text).toBe('没有可更新的插件');
  });
});

describe('leaving the page', () => {
  let fake;
  let ls;
  afterEach(() => { delete globalThis.QLMStorageFile; fake && fake.cleanup(); fake = null; });

  test('without the file store the page reloads at once', async () => {
    const reload = vi.fn();
    expect(await L.reloadAfterFlush('重启失败：', reload)).toBe('');
    expect(reload).toHaveBeenCalledTimes(1);
  });

  test('with the real file store: a failed flush gives the store\'s error and no reload; a working one reloads', async () => {
    fake = createPageApi();
    ls = memoryStorage();
    const s = createFileStore({ getApi: () => fake.page, localStorage: () => ls, reload: () => {}, flushDelay: 60000, retryDelay: 60000 });
    await s.ready({ wizard: false });
    globalThis.QLMStorageFile = s;
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    s.storage().setItem('qlm_ws_unsaved', '{"edit":1}');
    fake.faults = (op, p) => (op === 'rename' && p.endsWith('unsaved.json.tmp') ? '磁盘已满' : undefined);
    const reload = vi.fn();
    const why = await L.reloadAfterFlush('重启失败：', reload);
    expect(why).toMatch(/^重启失败：资料目录保存失败：.*磁盘已满/);
    expect(reload).not.toHaveBeenCalled();
    fake.faults = null;
    expect(await L.reloadAfterFlush('重启失败：', reload)).toBe('');
    expect(reload).toHaveBeenCalledTimes(1);
    expect(fs.readFileSync(path.join(s.dir(), 'canvases/unsaved.json'), 'utf8')).toBe('{"edit":1}');
  });
});
