import { describe, test, expect, beforeEach, afterEach } from 'vitest';
import '../runtime/runtime-errors.js';
import '../generation/services.js';
import './config-model.js';

const M = globalThis.QLMConfigModel;

function memoryStore() {
  const map = new Map();
  return {
    map,
    failWrites: false,
    get(key, fallback) { return map.has(key) ? JSON.parse(map.get(key)) : fallback; },
    set(key, value) { if (this.failWrites) return false; map.set(key, JSON.stringify(value)); return true; },
    remove(key) { map.delete(key); return true; },
  };
}
let store;
beforeEach(() => { store = memoryStore(); M.inject({ appKeyStore: store }); });
const stored = () => store.get('qlm_web_cfg', null);

describe('reading', () => {
  test('an empty store reads with every default', () => {
    const cfg = M.readConfig();
    expect(cfg.providers).toHaveLength(1);
    expect(cfg.providers[0]).toMatchObject({ id: 'tuzi', name: '默认服务', baseUrl: '', genPath: '/images/generations', editPath: '/images/edits' });
    expect(cfg.providers[0].keys.map((k) => [k.id, k.value])).toEqual([['daily', ''], ['4k', '']]);
    expect(cfg.providers[0].layerModels[0]).toEqual({ name: 'doubao-seedream-5-0-pro-260628', visible: true, source: 'builtin' });
    expect(cfg.llm.providers).toEqual([]);
    expect(cfg.imageTransfer).toMatchObject({ mode: 'base64', maxRefs: 3, imageHost: { type: 'github', github: { branch: 'main', dir: 'tmp-refs' } } });
    expect(cfg.outputsRetention).toEqual({ enabled: true, maxFiles: 500, maxDays: 15 });
    expect(M.effectiveConcurrency(cfg)).toBe(4);
    expect(M.effectiveStallEndMs(cfg)).toBe(300000);
    expect(cfg.defaultGen).toBeNull();
    const pub = M.publicCfg();
    expect(pub.providers[0].keys).toEqual([
      { id: 'daily', name: '日常 key（输出约1.5K级）', source: 'literal', filled: false, masked: '', qwenName: '' },
      { id: '4k', name: '绘画分组 4K key', source: 'literal', filled: false, masked: '', qwenName: '' },
    ]);
    expect(pub.server).toEqual({ dataDir: '浏览器本地存储', port: '-' });
    expect(pub.security).toEqual({ hasPassword: false, masked: '' });
  });

  test('canvas appearance defaults come from the appearance module', () => {
    globalThis.QLMUIApearance = { DEFAULTS: { v: 2, seeds: { depth: 22 } } };
    try {
      expect(M.readConfig().canvas.appearance).toEqual({ v: 2, seeds: { depth: 22 } });
    } finally { delete globalThis.QLMUIApearance; }
    expect(M.readConfig().canvas).toMatchObject({ autoSaveImages: true, backupOriginals: true, lodLowZoom: true });
  });

  test('a stored value that is not an object counts as nothing stored', () => {
    store.map.set('qlm_web_cfg', '[1,2]');
    expect(M.readStoredConfig()).toEqual({});
    expect(M.readConfig().providers[0].id).toBe('tuzi');
  });

  test('the public form masks every secret, the access password included', () => {
    store.set('qlm_web_cfg', {
      providers: [{ id: 'p', name: 'P', baseUrl: 'https://p', keys: [{ id: 'k', value: '12345678' }, { id: 'k2', value: '123456789' }] }],
      llm: { providers: [{ id: 'l', keys: [{ id: 'lk', value: 'llm-secret-value' }] }] },
      imageTransfer: { imageHost: { imgbb: { key: 'imgbbkey99' }, github: { token: 'ghp_token_1234' }, generic: { auth: { token: 'gen-token-1' } } } },
      security: { password: 'pa55word!' },
    });
    const pub = M.publicCfg();
    expect(pub.providers[0].keys.map((k) => k.masked)).toEqual(['••••78', '123••••6789']);
    expect(pub.providers[0].baseUrl).toBe('https://p');
    expect(pub.llm.providers[0].keys[0]).toEqual({ id: 'lk', name: 'Key 1', filled: true, masked: 'llm••••alue' });
    expect(pub.imgbb).toEqual({ configured: true, masked: 'img••••ey99' });
    expect(pub.security).toEqual({ hasPassword: true, masked: 'pa5••••ord!' });
    const textForm = JSON.stringify(pub);
    for (const secret of ['12345678', '123456789', 'llm-secret-value', 'imgbbkey99', 'ghp_token_1234', 'gen-token-1', 'pa55word!']) {
      expect(textForm).not.toContain(secret);
    }
    // and a secret that slips into an error text is masked too
    expect(globalThis.QLMRedact.text('失败: ghp_token_1234 无效')).toBe('失败: *** 无效');
  });
});

describe('saving', () => {
  const seed = () => store.set('qlm_web_cfg', {
    providers: [{ id: 'p', name: 'P', keys: [{ id: 'k', value: 'img-key-1' }] }],
    llm: { providers: [{ id: 'l0', name: 'L', keys: [{ id: 'lk', value: 'llm-key-1' }] }] },
    imageTransfer: { imageHost: { imgbb: { key: 'imgbb-1' }, github: { token: 'gh-1' }, generic: { auth: { token: 'gen-1' } } } },
    security: { password: 'pw-1' },
    custom1: { keep: true },
  });

  test('a round trip of the masked public form loses no stored secret', () => {
    seed();
    const pub = M.publicCfg();
    const res = M.saveConfig(pub);
    expect(res).toEqual({ ok: true, missingKeep: [] });
    const s = stored();
    expect(s.providers[0].keys[0].value).toBe('img-key-1');
    expect(s.llm.providers[0].keys[0].value).toBe('llm-key-1');
    expect(s.imageTransfer.imageHost.imgbb.key).toBe('imgbb-1');
    expect(s.imageTransfer.imageHost.github.token).toBe('gh-1');
    expect(s.imageTransfer.imageHost.generic.auth.token).toBe('gen-1');
    expect(s.security).toEqual({ password: 'pw-1' });
    expect(s.custom1).toEqual({ keep: true });
    expect(s).not.toHaveProperty('server');
    expect(s).not.toHaveProperty('imgbb');
    expect(s.providers[0].keys[0]).not.toHaveProperty('masked');
  });

  test('"__KEEP__" for a key never stored is reported missing with its label', () => {
    const res = M.saveConfig({ providers: [{ id: 'tuzi', name: '默认服务', keys: [{ id: 'daily', value: '__KEEP__' }] }] });
    expect(res.ok).toBe(true);
    expect(res.missingKeep).toEqual([{ path: 'providers.tuzi.keys.daily.value', label: '生图服务「默认服务」的 Key' }]);
    expect(stored().providers[0].keys[0].value).toBe('');
  });

  test.each([
    ['image-service key', { providers: [{ id: 'p', keys: [{ id: 'k', value: '__CLEAR__' }] }] }, (s) => s.providers[0].keys[0].value],
    ['language-model key', { llm: { providers: [{ id: 'l0', keys: [{ id: 'lk', value: '__CLEAR__' }] }] } }, (s) => s.llm.providers[0].keys[0].value],
    ['ImgBB key', { imageTransfer: { imageHost: { imgbb: { key: '__CLEAR__' } } } }, (s) => s.imageTransfer.imageHost.imgbb.key],
    ['GitHub token', { imageTransfer: { imageHost: { github: { token: '__CLEAR__' } } } }, (s) => s.imageTransfer.imageHost.github.token],
    ['generic token', { imageTransfer: { imageHost: { generic: { auth: { token: '__CLEAR__' } } } } }, (s) => s.imageTransfer.imageHost.generic.auth.token],
    ['top-level ImgBB key', { imgbbKey: '__CLEAR__' }, (s) => s.imageTransfer.imageHost.imgbb.key],
    ['legacy language-model key', { llm: { apiKey: '__CLEAR__' } }, (s) => (s.llm.providers[0].keys[0] || { value: '' }).value],
    ['access password', { security: { password: '__CLEAR__' } }, (s) => (s.security || {}).password || ''],
  ])('"__CLEAR__" empties the %s and no sentinel is stored', (_n, payload, pick) => {
    seed();
    expect(M.saveConfig(payload).ok).toBe(true);
    expect(pick(stored())).toBe('');
    expect(JSON.stringify(stored())).not.toMatch(/__CLEAR__|__KEEP__|•/);
  });

  test.each([
    ['ImgBB key', { imageTransfer: { imageHost: { imgbb: { key: '__KEEP__' } } } }, (s) => s.imageTransfer.imageHost.imgbb.key, 'imgbb-1'],
    ['top-level ImgBB key', { imgbbKey: '__KEEP__' }, (s) => s.imageTransfer.imageHost.imgbb.key, 'imgbb-1'],
    ['access password', { security: { password: '__KEEP__', hasPassword: true } }, (s) => s.security, { password: 'pw-1' }],
    ['legacy key', { llm: { apiKey: 'llm••••ey-1' } }, (s) => s.llm.providers[0].keys[0].value, 'llm-key-1'],
  ])('"__KEEP__" and masked texts keep the stored %s', (_n, payload, pick, want) => {
    seed();
    M.saveConfig(payload);
    expect(pick(stored())).toEqual(want);
  });

  test('language-model keys are trimmed, image-service keys are stored as typed', () => {
    M.saveConfig({
      providers: [{ id: 'p', keys: [{ id: 'k', value: ' sk-img ' }] }],
      llm: { providers: [{ keys: [{ value: '  sk-llm  ' }] }] },
    });
    const s = stored();
    expect(s.providers[0].keys[0].value).toBe(' sk-img ');
    expect(s.llm.providers[0]).toMatchObject({ id: 'l0', name: '渠道 1', keys: [{ id: 'lk0_0', name: 'Key 1', value: 'sk-llm' }] });
  });

  test.each([[0, 3], ['x', 3], [50, 12], [5, 5], [-2, 1]])('maxRefs %s is saved as %s', (given, want) => {
    M.saveConfig({ imageTransfer: { maxRefs: given } });
    expect(stored().imageTransfer.maxRefs).toBe(want);
  });

  test('unknown keys are stored, display keys are not; a failed write keeps the stored value', () => {
    M.saveConfig({ defaultGen: { providerId: 'tuzi', model: 'x' }, extraKey: 7, ok: true, server: {}, imgbb: {} });
    expect(stored()).toMatchObject({ defaultGen: { providerId: 'tuzi', model: 'x' }, extraKey: 7 });
    const before = JSON.stringify(stored());
    store.failWrites = true;
    expect(M.saveConfig({ extraKey: 8 })).toEqual({ ok: false, error: '浏览器本地存储空间不足，设置未能保存。', missingKeep: [] });
    expect(JSON.stringify(stored())).toBe(before);
  });
});

// Every extra header of the custom image host, whatever its name, and the
// credential-like query values of the webhook and upload addresses are
// secrets: masked in the public form, kept through a masked save, left out
// of a backup without keys, scrubbed from the crash log and the diagnostics.
describe('header values and credentials in addresses', () => {
  const headers = {
    Authorization: 'Bearer hdr-secret-0123456789', 'X-Auth': 'xauth-abcdefghijkl', Authentication: 'authn-9876543210',
    'X-Pass': 'pass-word-424242', Accept: 'image/webp-plus',
  };
  const webhook = 'https://hook.test/send?access_token=tok-0a1b2c3d4e5f&topic=builds';
  const uploadUrl = 'https://img.test/up?sig=sig-77665544&mode=raw';
  const clear = ['hdr-secret-0123456789', 'xauth-abcdefghijkl', 'authn-9876543210', 'pass-word-424242', 'image/webp-plus', 'tok-0a1b2c3d4e5f', 'sig-77665544'];
  const setUp = () => {
    M.saveConfig({ imageTransfer: { imageHost: { type: 'generic', generic: { uploadUrl, headers } } }, webhook: { enabled: true, url: webhook } });
    localStorage.setItem('qlm_web_cfg', JSON.stringify(stored()));
  };
  afterEach(() => { localStorage.clear(); });

  test('are masked in the public form', () => {
    setUp();
    const pub = M.publicCfg();
    expect(pub.imageTransfer.imageHost.generic.headers).toEqual({
      Authorization: 'Bea••••6789', 'X-Auth': 'xau••••ijkl', Authentication: 'aut••••3210', 'X-Pass': 'pas••••4242', Accept: 'ima••••plus',
    });
    expect(pub.webhook.url).toBe('https://hook.test/send?access_token=tok••••4e5f&topic=builds');
    expect(pub.imageTransfer.imageHost.generic.uploadUrl).toBe('https://img.test/up?sig=sig••••5544&mode=raw');
    const all = JSON.stringify(pub);
    for (const v of clear) expect(all).not.toContain(v);
  });

  test('are kept through a save of the masked form; typed values and "__CLEAR__" are taken', () => {
    setUp();
    const form = M.publicCfg();
    expect(M.saveConfig(form)).toEqual({ ok: true, missingKeep: [] });
    expect(stored().imageTransfer.imageHost.generic.headers).toEqual(headers);
    expect(stored().webhook.url).toBe(webhook);
    expect(stored().imageTransfer.imageHost.generic.uploadUrl).toBe(uploadUrl);
    form.imageTransfer.imageHost.generic.headers = { ...form.imageTransfer.imageHost.generic.headers, 'X-Pass': 'new-pass-99999', Accept: '__CLEAR__' };
    form.webhook.url = form.webhook.url.replace('topic=builds', 'topic=tests');
    M.saveConfig(form);
    expect(stored().imageTransfer.imageHost.generic.headers).toEqual({ ...headers, 'X-Pass': 'new-pass-99999', Accept: '' });
    expect(stored().webhook.url).toBe('https://hook.test/send?access_token=tok-0a1b2c3d4e5f&topic=tests');
  });

  test('a header taken out of the list is removed', () => {
    setUp();
    const form = M.publicCfg();
    const { 'X-Pass': gone, ...rest } = form.imageTransfer.imageHost.generic.headers;
    expect(gone).toContain('•');
    form.imageTransfer.imageHost.generic.headers = rest;
    M.saveConfig(form);
    const { 'X-Pass': removed, ...kept } = headers;
    expect(removed).toBeTruthy();
    expect(stored().imageTransfer.imageHost.generic.headers).toEqual(kept);
  });

  test('a masked address that now points elsewhere does not take the stored credential', () => {
    setUp();
    const form = M.publicCfg();
    form.webhook.url = form.webhook.url.replace('hook.test', 'evil.test');
    expect(M.saveConfig(form).missingKeep).toEqual([{ path: 'webhook.url', label: 'Webhook 地址中的密钥' }]);
    expect(stored().webhook.url).toBe('https://evil.test/send?access_token=&topic=builds');
  });

  test('leave a backup without keys and come back from it on the same machine', () => {
    setUp();
    const b = M.wBackupConfig(false);
    expect(b.imageTransfer.imageHost.generic.headers).toEqual({ Authorization: '__KEEP__', 'X-Auth': '__KEEP__', Authentication: '__KEEP__', 'X-Pass': '__KEEP__', Accept: '__KEEP__' });
    expect(b.webhook.url).toBe('https://hook.test/send?access_token=__KEEP__&topic=builds');
    expect(b.imageTransfer.imageHost.generic.uploadUrl).toBe('https://img.test/up?sig=__KEEP__&mode=raw');
    const text = JSON.stringify(b);
    for (const v of clear) expect(text).not.toContain(v);
    expect(M.wCfgHasPlaintextKeys(b)).toBe(false);
    expect(M.wCfgHasPlaintextKeys(M.wBackupConfig(true))).toBe(true);
    expect(M.saveConfig(b)).toEqual({ ok: true, missingKeep: [] });
    expect(stored().webhook.url).toBe(webhook);
    expect(stored().imageTransfer.imageHost.generic.headers).toEqual(headers);
  });

  test('are scrubbed from the crash log and the diagnostics export', async () => {
    await import('./crash-log.js');
    setUp();
    const C = globalThis.QLMCrashLog;
    C.clear();
    const line = 'upload failed: headers {"X-Auth":"xauth-abcdefghijkl","X-Pass":"pass-word-424242"} to https://hook.test/send?access_token=tok-0a1b2c3d4e5f';
    C.record('error', { message: line, extra: { sent: { ...headers } } });
    const kept = JSON.stringify(C.report ? C.report({}) : localStorage.getItem('qlm_crash_log'));
    const diag = globalThis.QLMRuntimeDiagnostics.toJson({ extra: { note: line, headers } });
    for (const v of clear) {
      expect(localStorage.getItem('qlm_crash_log')).not.toContain(v);
      expect(kept).not.toContain(v);
      expect(diag).not.toContain(v);
    }
  });
});

// A key pasted into the user-info part of an address ("https://user:key@host"
// or "https://key@host"), in every address the configuration holds.
describe('credentials in the user-info part of addresses', () => {
  const secrets = {
    base: 'pk-base-0011223344', fallback: 'fb-token-5566778899', gen: 'gp-path-1122334455',
    llm: 'lk-chan-1234567890', llmFallback: 'lf-token-0987654321', upload: 'up-secret-2468013579', hook: 'hk-token-1357924680',
  };
  const addresses = {
    base: 'https://proxy:' + secrets.base + '@gen.test/v1',
    fallback: 'https://' + secrets.fallback + '@gen2.test/v1',
    gen: 'https://gp:' + secrets.gen + '@gen.test/v1/images/generations?size=1',
    llm: 'https://llm:' + secrets.llm + '@llm.test/v1',
    llmFallback: 'https://' + secrets.llmFallback + '@llm2.test',
    upload: 'https://up:' + secrets.upload + '@img.test/up?mode=raw',
    hook: 'https://' + secrets.hook + '@hook.test/send',
  };
  const payload = () => ({
    providers: [{ id: 'p1', name: '代理服务', baseUrl: addresses.base, fallbacks: [addresses.fallback], genPath: addresses.gen, keys: [{ id: 'k1', value: 'sk-key-000111222' }] }],
    llm: { providers: [{ id: 'l1', name: '渠道A', baseUrl: addresses.llm, fallbacks: [addresses.llmFallback], keys: [{ id: 'lk', value: 'llm-key-333444555' }] }] },
    imageTransfer: { imageHost: { type: 'generic', generic: { uploadUrl: addresses.upload } } },
    webhook: { enabled: true, url: addresses.hook },
  });
  // the seven addresses of a configuration record, in the order above
  const addressesOf = (c) => [
    c.providers[0].baseUrl, c.providers[0].fallbacks[0], c.providers[0].genPath, c.llm.providers[0].baseUrl,
    c.llm.providers[0].fallbacks[0], c.imageTransfer.imageHost.generic.uploadUrl, c.webhook.url,
  ];
  const setUp = () => {
    expect(M.saveConfig(payload())).toEqual({ ok: true, missingKeep: [] });
    localStorage.setItem('qlm_web_cfg', JSON.stringify(stored()));
  };
  afterEach(() => { localStorage.clear(); });

  test('the masked view keeps the user name and masks the password, or the whole user-info when it is one token', () => {
    setUp();
    const pub = M.publicCfg();
    expect(addressesOf(pub)).toEqual([
      'https://proxy:pk-••••3344@gen.test/v1',
      'https://fb-••••8899@gen2.test/v1',
      'https://gp:gp-••••4455@gen.test/v1/images/generations?size=1',
      'https://llm:lk-••••7890@llm.test/v1',
      'https://lf-••••4321@llm2.test',
      'https://up:up-••••3579@img.test/up?mode=raw',
      'https://hk-••••4680@hook.test/send',
    ]);
    const all = JSON.stringify(pub);
    for (const v of Object.values(secrets)) expect(all).not.toContain(v);
  });

  test('saving the masked view back keeps every stored credential; a typed one replaces it', () => {
    setUp();
    const form = M.publicCfg();
    expect(M.saveConfig(form)).toEqual({ ok: true, missingKeep: [] });
    expect(addressesOf(stored())).toEqual(Object.values(addresses));
    form.providers[0].baseUrl = 'https://proxy:pk-new-99887766@gen.test/v1';
    M.saveConfig(form);
    expect(stored().providers[0].baseUrl).toBe('https://proxy:pk-new-99887766@gen.test/v1');
    expect(stored().providers[0].fallbacks[0]).toBe(addresses.fallback);
  });

  test.each([
    ['a service base moved to another host', (f) => { f.providers[0].baseUrl = f.providers[0].baseUrl.replace('gen.test', 'evil.test'); },
      (c) => c.providers[0].baseUrl, 'https://proxy:@evil.test/v1', { path: 'providers.p1.baseUrl', label: '生图服务「代理服务」地址中的密钥' }],
    ['a lone-token fallback moved', (f) => { f.providers[0].fallbacks[0] = f.providers[0].fallbacks[0].replace('gen2.test', 'evil.test'); },
      (c) => c.providers[0].fallbacks[0], 'https://evil.test/v1', { path: 'providers.p1.fallbacks.0', label: '生图服务「代理服务」地址中的密钥' }],
    ['another user name on the channel base', (f) => { f.llm.providers[0].baseUrl = f.llm.providers[0].baseUrl.replace('llm:', 'other:'); },
      (c) => c.llm.providers[0].baseUrl, 'https://other:@llm.test/v1', { path: 'llm.providers.l1.baseUrl', label: 'LLM 渠道「渠道A」地址中的密钥' }],
    ['the webhook moved', (f) => { f.webhook.url = f.webhook.url.replace('hook.test', 'evil.test'); },
      (c) => c.webhook.url, 'https://evil.test/send', { path: 'webhook.url', label: 'Webhook 地址中的密钥' }],
  ])('a masked credential never follows its address elsewhere: %s', (_name, change, pick, want, missing) => {
    setUp();
    const form = M.publicCfg();
    change(form);
    expect(M.saveConfig(form).missingKeep).toEqual([missing]);
    expect(pick(stored())).toBe(want);
  });

  test('a backup without keys leaves them out like query credentials and comes back from it on the same machine only', () => {
    setUp();
    const b = M.wBackupConfig(false);
    expect(addressesOf(b)).toEqual([
      'https://proxy:__KEEP__@gen.test/v1',
      'https://__KEEP__@gen2.test/v1',
      'https://gp:__KEEP__@gen.test/v1/images/generations?size=1',
      'https://llm:__KEEP__@llm.test/v1',
      'https://__KEEP__@llm2.test',
      'https://up:__KEEP__@img.test/up?mode=raw',
      'https://__KEEP__@hook.test/send',
    ]);
    const text = JSON.stringify(b);
    for (const v of Object.values(secrets)) expect(text).not.toContain(v);
    expect(M.wCfgHasPlaintextKeys(b)).toBe(false);
    const withKeys = M.wBackupConfig(true);
    expect(addressesOf(withKeys)).toEqual(Object.values(addresses));
    expect(M.wCfgHasPlaintextKeys({ webhook: { url: addresses.hook } })).toBe(true);
    expect(M.saveConfig(b)).toEqual({ ok: true, missingKeep: [] });
    expect(addressesOf(stored())).toEqual(Object.values(addresses));
    // another machine: nothing stored to keep, each address listed once
    store = memoryStore();
    M.inject({ appKeyStore: store });
    const r = M.saveConfig(b);
    expect(r.missingKeep.map((m) => m.path).filter((p) => !p.includes('.keys.'))).toEqual([
      'providers.p1.baseUrl', 'providers.p1.fallbacks.0', 'providers.p1.genPath', 'imageTransfer.imageHost.generic.uploadUrl',
      'llm.providers.l1.baseUrl', 'llm.providers.l1.fallbacks.0', 'webhook.url',
    ]);
    expect(addressesOf(stored())).toEqual([
      'https://proxy:@gen.test/v1', 'https://gen2.test/v1', 'https://gp:@gen.test/v1/images/generations?size=1', 'https://llm:@llm.test/v1',
      'https://llm2.test', 'https://up:@img.test/up?mode=raw', 'https://hook.test/send',
    ]);
  });

  test('the older single-channel form keeps the credential of its base', () => {
    setUp();
    expect(M.saveConfig({ llm: { baseUrl: 'https://llm:••••@llm.test/v1', apiKey: '__KEEP__' } }).missingKeep).toEqual([]);
    expect(stored().llm.providers[0].baseUrl).toBe(addresses.llm);
  });

  test('are scrubbed from the crash log, the diagnostics export, the start-up log lines, notices and request errors', async () => {
    await import('./crash-log.js');
    setUp();
    M.readConfig();
    const C = globalThis.QLMCrashLog;
    C.clear();
    const lines = [
      'POST ' + addresses.base + '/images/generations: TypeError: Failed to fetch',
      'fallback ' + addresses.fallback + ' answered 502',
      'channel ' + addresses.llm + ' / ' + addresses.llmFallback + ' refused the key',
      'upload to ' + addresses.upload + ' failed; webhook ' + addresses.hook,
      'bare values: ' + Object.values(secrets).join(' '),
    ];
    for (const line of lines) C.record('error', { message: line, extra: { url: line } });
    const kept = JSON.stringify(C.report({}));
    const diag = globalThis.QLMRuntimeDiagnostics.toJson({ extra: { note: lines.join('\n') } });
    const bootLine = C.scrub(lines.join(' | '));
    const R = globalThis.QLMRedact;
    const errors = globalThis.QLMRuntimeErrors;
    const notice = R.text(lines.join(' | '));
    const failed = errors.typedError(lines.join(' | '), 'network').message;
    for (const v of Object.values(secrets)) {
      for (const [where, t] of [['stored crash log', localStorage.getItem('qlm_crash_log')], ['report', kept], ['diagnostics', diag],
        ['start-up log line', bootLine], ['notice', notice], ['request error', failed]]) {
        expect(t, where).not.toContain(v);
      }
    }
    expect(bootLine).toContain('gen.test/v1/images/generations');
  });
});

describe('rules in force and backup', () => {
  test.each([
    [40, 16], [2.6, 3], [0, 1], ['8', 4], [undefined, 4], [NaN, 4],
  ])('concurrency %s runs with %s', (v, want) => { expect(M.effectiveConcurrency({ canvas: { generationConcurrency: v } })).toBe(want); });

  test.each([
    [0, 300000], [-5, 300000], [10, 1000], [9e9, 3600000], [120000.4, 120000], ['x', 300000],
  ])('stall time %s uses %s', (v, want) => { expect(M.effectiveStallEndMs({ canvas: { taskStallEndMs: v } })).toBe(want); });

  test('backup form carries security and unknown keys; keys only on request', () => {
    store.set('qlm_web_cfg', { providers: [{ id: 'p', keys: [{ id: 'k', value: 'v1' }, { id: 'e', value: '' }] }], security: { password: 'pw' }, other: 1 });
    const without = M.wBackupConfig(false);
    expect(without.providers[0].keys.map((k) => k.value)).toEqual(['__KEEP__', '']);
    expect(without.security).toEqual({ password: '__KEEP__' });
    expect(without.other).toBe(1);
    expect(M.wCfgHasPlaintextKeys(without)).toBe(false);
    const withKeys = M.wBackupConfig(true);
    expect(withKeys.providers[0].keys[0].value).toBe('v1');
    expect(M.wCfgHasPlaintextKeys(withKeys)).toBe(true);
  });
});

describe('hotkeys', () => {
  const ev = (key, mods = {}) => ({ key, code: mods.code, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, altKey: !!mods.alt, shiftKey: !!mods.shift });
  test.each([
    ['Ctrl+S', ev('s', { ctrl: true }), true],
    ['Ctrl+S', ev('S', { meta: true }), true],
    ['Ctrl+S', ev('s', { ctrl: true, shift: true }), false],
    ['Shift+F', ev('f'), false],
    ['F', ev('f', { ctrl: true }), false],
    ['Space', ev(' ', { code: 'Space' }), true],
    ['+', ev('+'), true],
    // keys that need Shift on a US keyboard ("+" is Shift+=, "?" is Shift+/)
    ['+', ev('+', { shift: true }), true],
    ['?', ev('?', { shift: true }), true],
    ['Ctrl+-', ev('-', { ctrl: true, shift: true }), true],
    ['Shift+1', ev('1'), false],
    ['S', ev('s', { shift: true }), false],
    ['Ctrl+Shift+S', ev('S', { ctrl: true, shift: true }), true],
    ['Space', ev(' ', { code: 'Space', shift: true }), false],
    ['', ev('a'), false],
    ['Meta+K', ev('k', { ctrl: true }), false],
    ['Meta+K', ev('k', { meta: true }), true],
    ['Alt', ev('Alt', { alt: true }), true],
  ])('%s', (combo, event, want) => { expect(M.hotkeyMatches(event, combo)).toBe(want); });

  test('thirty actions with labels', () => {
    expect(Object.keys(M.HOTKEY_DEFAULTS)).toHaveLength(30);
    expect(M.HOTKEY_DEFAULTS.pasteGroup).toBe('Ctrl+Shift+V');
    expect(M.HOTKEY_LABELS.pan).toBe('按住平移画布');
  });
});

describe('model rules at save', () => {
  test('a rule the matcher cannot run refuses the save with its reason; a usable one is stored', () => {
    const provider = (modelRules) => ({ id: 'p1', name: '服务A', baseUrl: 'https://a.test', keys: [], models: [], modelRules });
    const refused = M.saveConfig({ providers: [provider([{ match: '^x', kind: 'gemini' }, { match: '(a)\\1', kind: 'doubao' }])] });
    expect(refused).toEqual({ ok: false, error: '生图服务「服务A」的模型名规则「(a)\\1」无法使用：不支持反向引用（\\1 等）', missingKeep: [] });
    expect(stored()).toBe(null);
    expect(M.saveConfig({ providers: [provider([{ match: '(a+)+$', kind: 'doubao' }])] })).toMatchObject({ ok: true });
    expect(stored().providers[0].modelRules).toEqual([{ match: '(a+)+$', kind: 'doubao' }]);
  });
});
