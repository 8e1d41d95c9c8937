import { describe, test, expect } from 'vitest';
import '../runtime/runtime-errors.js';
import './services.js';

const S = globalThis.QLMGenerationSizePolicy;
const R = globalThis.QLMGenerationRequestShape;
const E = globalThis.QLMGenerationEndpoint;
const C = globalThis.QLMStorageConfigShape;
const D = globalThis.QLMDefaultGenModel;
const Z = globalThis.QLMGenerationSizes;

describe('request bodies per service kind', () => {
  test.each([
    ['openai with size', { kind: 'openai', model: 'gpt-image-2', prompt: 'cat', size: ' 1024x1024 ' },
      { body: { model: 'gpt-image-2', prompt: 'cat', n: 1, response_format: 'url', size: '1024x1024' }, kind: 'openai', capped: false }],
    ['openai without size, n 0 and unknown kind', { kind: 'weird', model: 'm', prompt: 'p', n: 0 },
      { body: { model: 'm', prompt: 'p', n: 1, response_format: 'url' }, kind: 'openai' }],
    ['gemini auto keeps ratio and lower tier', { kind: 'gemini', model: 'g', prompt: 'p', ratio: '16:9', res: '2K', sizeMode: 'auto', size: '2048x1152' },
      { body: { model: 'g', prompt: 'p', n: 1, response_format: 'url', size: '16x9', quality: '2k' }, kTier: '2k', aspect: '16x9' }],
    ['gemini pixel mode sends no quality', { kind: 'gemini', model: 'g', prompt: 'p', ratio: '16:9', res: '2K', sizeMode: 'pixel' },
      { body: { model: 'g', prompt: 'p', n: 1, response_format: 'url', size: '16x9' } }],
    ['doubao 3.0 clamps 4K to 2K', { kind: 'doubao', model: 'doubao-seedream-3-0-t2i', prompt: 'p', res: '4K', ratio: 'auto' },
      { body: { model: 'doubao-seedream-3-0-t2i', prompt: 'p', n: 1, response_format: 'url', watermark: false, size: '2K' }, capped: true, sizeMode: 'k', kTier: '2K' }],
    ['doubao 5.0 clamps 4K to 3K', { kind: 'doubao', model: 'doubao-seedream-5-0-pro', prompt: 'p', res: '4K' },
      { body: { model: 'doubao-seedream-5-0-pro', prompt: 'p', n: 1, response_format: 'url', watermark: false, size: '3K' }, capped: true }],
    ['doubao auto with ratio and size is pixel', { kind: 'doubao', model: 'doubao-seedream-3-0-t2i', prompt: 'p', res: '4K', ratio: '1:1', size: '2048x2048' },
      { body: { model: 'doubao-seedream-3-0-t2i', prompt: 'p', n: 1, response_format: 'url', watermark: false, size: '2048x2048' }, sizeMode: 'pixel', capped: true }],
    ['doubao watermark only when asked true', { kind: 'doubao', model: 'seedream-4', prompt: 'p', watermark: 'yes', res: '1K' },
      { body: { model: 'seedream-4', prompt: 'p', n: 1, response_format: 'url', watermark: false, size: '1K' }, capped: false }],
    ['custom template with $var values', {
      kind: 'custom', model: 'm1', prompt: 'a "quoted" {prompt}', n: 2, size: '1536x2304', ratio: '2:3', res: '2K',
      template: { input: { text: '$prompt', dims: ['$width', '$height'], tier: '$res_k', count: '$n' }, extra: '$unknown stays', ar: '$ratio_x' },
    }, { body: {
      input: { text: 'a "quoted" {prompt}', dims: ['1536', '2304'], tier: '2k', count: '2' }, extra: '$unknown stays', ar: '2x3',
      model: 'm1', prompt: 'a "quoted" {prompt}',
    }, kind: 'custom' }],
    ['custom template that sets model keeps it', { kind: 'custom', model: 'm1', prompt: 'p', template: { model: 'fixed-$model' } },
      { body: { model: 'fixed-m1', prompt: 'p' } }],
    ['custom template that is not an object becomes {}', { kind: 'custom', model: 'm', prompt: 'p', template: ['$prompt'] },
      { body: {} }],
  ])('%s', (_name, input, expected) => {
    expect(R.buildGenerationBody(input)).toMatchObject(expected);
    if (expected.body) expect(R.buildGenerationBody(input).body).toEqual(expected.body);
  });

  test('template rendering never parses a value as JSON and skips prototype keys', () => {
    const tpl = JSON.parse('{"a":"$prompt","__proto__":{"polluted":"$prompt"}}');
    const out = R.renderTemplate(tpl, { prompt: '","x":"1' });
    expect(out).toEqual({ a: '","x":"1' });
    expect({}.polluted).toBeUndefined();
    expect(R.renderTemplate({ n: '$n', m: '$missing', z: '$nul', k: 5, b: true, nil: null }, { n: 1, nul: null }))
      .toEqual({ n: '1', m: '$missing', z: '', k: 5, b: true, nil: null });
  });
});

describe('kind resolution', () => {
  test.each([
    ['nano-banana-pro', undefined, undefined, undefined, 'gemini'],
    ['gemini-2.5-flash-image', undefined, undefined, undefined, 'gemini'],
    ['My-SEEDREAM-4', undefined, undefined, undefined, 'doubao'],
    ['gpt-image-2', undefined, undefined, undefined, 'openai'],
    ['nano-banana', undefined, [{ match: '^x', kind: 'custom' }], undefined, 'openai'],
    ['anything', 'gemini', undefined, 'custom', 'custom'],
    ['anything', 'gemini', undefined, 'bogus', 'gemini'],
    ['abc', undefined, [{ match: '(', kind: 'custom' }, { match: 'b', kind: 'doubao' }], undefined, 'doubao'],
    ['abc', undefined, [{ match: 'a', kind: 'nope' }], undefined, 'openai'],
    ['aaa', undefined, [{ match: 'a'.repeat(201), kind: 'custom' }, { match: 'a', kind: 'gemini' }], undefined, 'gemini'],
  ])('%s (service %s) → %s', (model, sk, rules, mk, want) => {
    expect(R.resolveKind(model, sk, rules, mk)).toBe(want);
  });
});

describe('model rules: a linear-time matcher', () => {
  // Patterns that make a backtracking engine take exponential (or high
  // polynomial) time on these names: the rule check still answers at once.
  test.each([
    ['(a+)+$', 'a'.repeat(31) + '!', 'openai'],
    ['(a+)+$', 'a'.repeat(31), 'custom'],
    ['(a|a)*b', 'a'.repeat(60), 'openai'],
    ['(\\w+\\s?)+$', 'a very long model name that ends badly '.repeat(3) + '!', 'openai'],
    ['a*a*a*a*a*a*a*a*a*a*b', 'a'.repeat(120), 'openai'],
    ['^(([a-z])+.)+[A-Z]([a-z])+$', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!', 'openai'],
  ])('%s against a name of %i characters', (match, model, want) => {
    expect(R.resolveKind(model, '', [{ match, kind: 'custom' }])).toBe(want);
  });

  // The matcher answers what the browser's own expressions answer.
  const patterns = [
    '^gemini.*image|nano-?banana', '^doubao|seedream|即梦', '^gpt-image-\\d+$', '\\bpro\\b', 'x\\B-', '[^a-z0-9-]',
    '^(?:dall-e|gpt)-(\\d){1,2}$', 'v\\d{2,}', 'a{2}b{0,1}c?', '(?<tier>hd|4k)$', '\\.', '[\\w.]+@', '\\s', '[a-c-]x',
    'foo|bar|', '^$', 'a.c', '[\\b]', '\\u0041', '\\x41b', 'a{', '}]', '(a|ab)(c|bcd)(d*)', '.*?', 'image$', '[À-ÿ]',
  ];
  const names = ['gemini-2.5-flash-image', 'Nano-Banana', 'doubao-seedream-4-0', '即梦3.0', 'gpt-image-2', 'GPT-IMAGE-10', 'my pro model',
    'promodel', 'x-1', 'dall-e-3', 'gpt-12', 'v100', 'aab', 'aac', 'model-hd', 'MODEL-4K', 'a.b', 'me@x', 'a b', 'cx', '-x', '',
    'abcd', 'a{', 'x}]', 'Abc', 'AB', 'é', 'Image'];
  test('agrees with the built-in expressions on a table of patterns and names', () => {
    for (const p of patterns) {
      expect(R.checkRulePattern(p), p).toBe('');
      const re = new RegExp(p, 'i');
      const got = names.map((n) => R.resolveKind(n, '', [{ match: p, kind: 'custom' }]) === 'custom');
      expect(got, p).toEqual(names.map((n) => re.test(n)));
    }
  });

  test.each([
    ['(a)\\1', '不支持反向引用（\\1 等）'],
    ['(?<n>a)\\k<n>', '不支持反向引用（\\k<名字>）'],
    ['gpt(?=-image)', '不支持前后断言（?= ?! ?<= ?<!）'],
    ['(?<!x)gpt', '不支持前后断言（?= ?! ?<= ?<!）'],
    ['(gpt', '不是有效的正则表达式'],
    ['a'.repeat(201), '规则过长（最多 200 个字符）'],
    ['(x{100}){20}', '规则过于复杂（重复次数太多）'],
  ])('%s cannot be used: %s; such a rule is skipped', (match, why) => {
    expect(R.checkRulePattern(match)).toBe(why);
    expect(R.resolveKind('gpt-aa', '', [{ match, kind: 'custom' }, { match: 'gpt', kind: 'gemini' }])).toBe('gemini');
  });
});

describe('sizes', () => {
  test.each([
    ['auto', null], ['AUTO', null], ['1024x1024', null],
    ['10x', '尺寸格式应为 WxH，如 1024x1024'], ['0x100', '宽高必须是正整数'],
    ['4000x1000', '最大边长不能超过 3840px'], ['3000x900', '长边与短边的比例不能超过 3:1'],
    ['3840x2200', '像素总量不能超过 8294400（约 4K 档位）'], ['3840x2160', null],
  ])('validateSize(%s)', (size, msg) => { expect(S.validateSize(size)).toBe(msg); });

  test('table, tiers and gen node sizes', () => {
    expect(S.getSize('4:3', '4K')).toBe('2688x2016');
    expect(S.getSize('16:9', '高清')).toBe('2048x1152');
    expect(S.getSize('16:9', 'whatever')).toBe('1360x752');
    expect(S.getSize('7:5', '1K')).toBeNull();
    expect(S.getBillingTier('1024x1024')).toBe('1K');
    expect(S.getBillingTier('2048x2048')).toBe('2K');
    expect(S.getBillingTier('2049x2048')).toBe('4K');
    expect(S.getBillingTier('big')).toBe('unknown');
    expect(Z.standardSizeOf({ ratio: 'auto', res: '1K', size: 'auto' })).toBe('auto');
    expect(Z.standardSizeOf({ custom: true, customSize: '800x600', ratio: '1:1', res: '1K' })).toBe('800x600');
    expect(Z.standardSizeOf({ res: '自动', size: '1254x1254' })).toBe('1254x1254');
    expect(Z.standardSizeOf({ ratio: '9:16', res: '2K' })).toBe('1440x2560');
    expect(Z.standardSizeOf({})).toBe('1024x1024');
    expect(Z.ratioOfSize('2688x2016')).toBe('4:3');
    expect(Z.resOfSize('2688x2016')).toBe('2K');
    expect(Z.resOfSize('1x1')).toBe('标准');
    expect(Z.RATIOS.map((p) => p.value)).toEqual(['auto', '1:1', '2:3', '3:2', '3:4', '4:3', '4:5', '5:4', '9:16', '16:9', '21:9', '9:21']);
  });

  test('ratio tokens and tiers', () => {
    expect(R.ratioToken('16:9')).toBe('16x9');
    expect(R.ratioToken(' 04 × 03 ')).toBe('4x3');
    expect(R.ratioToken('auto')).toBe('');
    expect(R.kTier(' 2k ')).toBe('2K');
    expect(R.kToken('5K')).toBe('');
    expect(R.clampKTier('', 'x')).toEqual({ res: '', capped: false });
  });
});

describe('endpoints and authentication', () => {
  test.each([
    ['https://a.example/api/chat/completions/', 'https://a.example/api'],
    ['https://a.example/api/images/generations/models', 'https://a.example/api'],
    ['  https://a.example/v1///  ', 'https://a.example/v1'],
    ['https://a.example/v1/IMAGES/EDITS', 'https://a.example/v1'],
    ['', ''],
  ])('normalizeEndpointBase(%s)', (input, want) => { expect(C.normalizeEndpointBase(input)).toBe(want); });

  test('joinEndpoint', () => {
    expect(E.joinEndpoint('https://a/v1/', '')).toBe('https://a/v1/images/generations');
    expect(E.joinEndpoint('https://a/v1', 'img/gen')).toBe('https://a/v1/img/gen');
    expect(E.joinEndpoint('https://a/v1', 'HTTPS://b/x')).toBe('HTTPS://b/x');
  });

  test.each([
    ['bearer', undefined, { Authorization: 'Bearer sk-1', 'X-Extra': '1' }, 'https://a/x'],
    ['header', { type: 'HEADER' }, { 'x-api-key': 'sk-1', 'X-Extra': '1' }, 'https://a/x'],
    ['header named', { type: 'header', headerName: ' api-key ' }, { 'api-key': 'sk-1', 'X-Extra': '1' }, 'https://a/x'],
    ['query', { type: 'query' }, { Authorization: 'Bearer sk-1', 'X-Extra': '1' }, 'https://a/x?key=sk-1'],
    ['none', { type: 'none' }, { 'X-Extra': '1' }, 'https://a/x'],
  ])('%s mode', (_n, auth, headers, url) => {
    expect(E.buildAuthHeaders(auth, 'sk-1', { 'X-Extra': '1' })).toEqual(headers);
    expect(E.applyAuthQuery('https://a/x', auth, 'sk-1')).toBe(url);
  });

  test('query auth replaces an existing parameter and encodes the key', () => {
    const auth = { type: 'query', queryName: 'k' };
    expect(E.applyAuthQuery('https://a/x?a=1&k=old&b=2', auth, 'n/w+')).toBe('https://a/x?a=1&k=n%2Fw%2B&b=2');
    expect(E.applyAuthQuery('https://a/x?a=1', auth, 'z')).toBe('https://a/x?a=1&k=z');
    expect(E.applyAuthQuery('https://a/x', auth, '')).toBe('https://a/x');
    expect(E.normalizeAuth({ type: 'query', queryName: ' ' })).toEqual({ type: 'query', headerName: '', queryName: 'key' });
  });

  test('a URL with the query key is masked in any logged text', () => {
    const url = E.applyAuthQuery('https://a/x?a=1', { type: 'query', queryName: 'sig9' }, 'secret-value-1');
    const shown = globalThis.QLMRedact.text('请求失败：' + url);
    expect(shown).toBe('请求失败：https://a/x?a=1&sig9=***');
    expect(globalThis.QLMRedact.text('Authorization: Bearer sk-abcdef123')).not.toContain('sk-abcdef123');
  });

  test('runWithAddresses moves on only for server, limit and network', async () => {
    const tag = (t) => Object.assign(new Error(t), { qlmType: t });
    const seen = [];
    await expect(E.runWithAddresses(['a', 'b'], async () => { throw tag('auth'); }, (a) => seen.push(a))).rejects.toThrow('auth');
    expect(seen).toEqual(['a']);
    seen.length = 0;
    await expect(E.runWithAddresses(['a', 'b'], async (a) => { if (a === 'a') throw tag('server'); return 'ok-' + a; }, (a) => seen.push(a))).resolves.toBe('ok-b');
    expect(seen).toEqual(['a', 'b']);
    await expect(E.runWithAddresses(['a', 'b'], async (a) => { throw tag('limit'); })).rejects.toThrow('limit');
    await expect(E.runWithAddresses([], async (a) => 'got:' + a)).resolves.toBe('got:');
  });
});

describe('service shaping', () => {
  const shape = C.create({ W_SHAPE_KINDS: R.KINDS, BUILTIN_LAYER_MODEL: 'doubao-seedream-5-0-pro-260628' });

  test('create demands its injected values', () => {
    expect(() => C.create({ BUILTIN_LAYER_MODEL: 'x' })).toThrow('QLMStorageConfigShape 缺少注入依赖: W_SHAPE_KINDS（数组）');
    expect(() => C.create({ W_SHAPE_KINDS: [], BUILTIN_LAYER_MODEL: ' ' })).toThrow('QLMStorageConfigShape 缺少注入依赖: BUILTIN_LAYER_MODEL（非空字符串）');
  });

  test('mask', () => {
    expect(shape.wMask('12345678')).toBe('••••78');
    expect(shape.wMask('123456789')).toBe('123••••6789');
    expect(shape.wMask('')).toBe('');
  });

  test('mergeDeep merges objects, replaces arrays and skips prototype keys', () => {
    const patch = JSON.parse('{"a":{"b":2},"l":[9],"__proto__":{"evil":1},"constructor":{"x":1}}');
    const out = shape.mergeDeep({ a: { b: 1, c: 3 }, l: [1, 2] }, patch);
    expect(out).toEqual({ a: { b: 2, c: 3 }, l: [9] });
    expect({}.evil).toBeUndefined();
    expect(shape.mergeDeep([1], { a: 1 })).toEqual({ a: 1 });
    expect(shape.mergeDeep({ a: 1 }, null)).toEqual({ a: 1 });
  });

  test('provider fields, models and layer models', () => {
    expect(shape.wShapeProviderFields({
      kind: 'nope', auth: { type: 'query', queryName: ' k '.repeat(1) }, requestShape: { body: [] },
      modelRules: [{ match: '', kind: 'gemini' }, { match: 'x', kind: 'bad' }, { match: 'y', kind: 'doubao', extra: 1 }],
    })).toEqual({ auth: { type: 'query', queryName: 'k' }, modelRules: [{ match: 'y', kind: 'doubao' }] });
    expect(shape.wShapeAuth({ type: 'magic' })).toBeNull();
    expect(shape.wNormalizeImageModels([' A ', 'a', { name: 'B', visible: false, builtin: true, supportsQuality: 'yes', kind: 'gemini' }, '']))
      .toEqual([{ name: 'A', visible: true, source: 'custom' }, { name: 'B', visible: false, source: 'builtin', kind: 'gemini' }]);
    expect(shape.wNormalizeLayerModels([{ name: 'doubao-seedream-5-0-pro-260628', visible: false }, 'x'])).toEqual([
      { name: 'doubao-seedream-5-0-pro-260628', visible: true, source: 'builtin' }, { name: 'x', visible: true, source: 'custom' },
    ]);
  });

  test('language-model migration, legacy and current forms', () => {
    expect(shape.wMigrateLlm({ baseUrl: 'https://l/v1/chat/completions', apiKey: 'k1', model: 'm2', models: ['m1', ' m2 ', ''] })).toEqual({
      providers: [{ id: 'l0', name: '默认渠道', baseUrl: 'https://l/v1', fallbacks: [], keys: [{ id: 'lk0_0', name: '默认', value: 'k1' }],
        models: [{ name: 'm1', default: false }, { name: 'm2', default: true }], defaultModel: 'm2' }],
      defaultProviderId: 'l0', defaultInstruction: '',
    });
    const cur = shape.wMigrateLlm({ providers: [{ keys: [{ value: '__KEEP__' }, { value: '__CLEAR__' }], models: ['a', { name: 'b', default: true }, {}], fallbacks: ['', 'https://f/models'] }] });
    expect(cur.providers[0]).toMatchObject({ id: 'l0', name: '渠道 1', fallbacks: ['https://f'], defaultModel: 'b',
      keys: [{ id: 'lk0_0', name: 'Key 1', value: '' }, { id: 'lk0_1', name: 'Key 2', value: '' }] });
    expect(cur.defaultProviderId).toBe('l0');
    expect(shape.wMigrateLlm({})).toEqual({ providers: [], defaultProviderId: 'l0', defaultInstruction: '' });
  });
});

describe('default generation model', () => {
  const cfg = {
    providers: [
      { id: '', models: ['x'] },
      { id: 'p1', name: 'One', keys: [{ id: 'k1' }], models: ['a', { name: 'b', visible: false }, 'a', ''] },
      { id: 'p2', keys: [], models: [{ name: 'c' }] },
    ],
  };
  test('options, resolution and normalisation', () => {
    expect(D.wDefaultGenOptions(cfg)).toEqual([
      { providerId: 'p1', model: 'a', keyGroup: 'k1', label: 'One · a' },
      { providerId: 'p2', model: 'c', keyGroup: '', label: 'p2 · c' },
    ]);
    expect(D.wResolveDefaultGen(cfg)).toEqual({ providerId: 'p1', model: 'a', keyGroup: 'k1' });
    expect(D.wResolveDefaultGen({ ...cfg, defaultGen: { providerId: 'p2', model: 'c', keyGroup: 'kx' } })).toEqual({ providerId: 'p2', model: 'c', keyGroup: 'kx' });
    expect(D.wResolveDefaultGen({ ...cfg, defaultGen: { providerId: 'p1', model: 'b' } })).toEqual({ providerId: 'p1', model: 'a', keyGroup: 'k1' });
    expect(D.wResolveDefaultGen({ providers: [] })).toBeNull();
    expect(D.wNormalizeDefaultGen(cfg, { providerId: 'p1', model: 'b' })).toBeNull();
    expect(D.wNormalizeDefaultGen(cfg, { providerId: 'p1', model: 'a' })).toEqual({ providerId: 'p1', model: 'a', keyGroup: 'k1' });
  });
});
