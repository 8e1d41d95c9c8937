import { describe, test, expect, afterEach, vi } from 'vitest';
import './node-types.js';
import './node-factory.js';

const T = globalThis.QLMNodeTypes;

describe('built-in registry', () => {
  test.each([
    ['prompt', 216, '#7a7a7a', '提示词', 'file-text', false],
    ['ref', 252, '#868686', '图片', 'ref', false],
    ['gen', 460, '#a7a7a7', '配置', 'gen', true],
    ['out', 320, '#828282', '输出', 'presentation', false],
    ['llm', 240, '#8a8a8a', '润色', 'llm', false],
    ['textout', 220, '#8e8e8e', '文本', 'file-type-corner', false],
    ['combine', 240, '#969696', '组合', 'server-plus', false],
    ['batch', 240, '#737373', '连接', 'batch', false],
    ['relay', 72, '#a1a1a1', '中继', 'circle-dot', false],
    ['layer', 520, '#7e7e7e', '分层', 'layer', true],
    ['plugin', 200, '#969696', '插件', null, false],
  ])('%s: height %i, colour %s, title %s, icon %s, producer %s', (type, h, color, title, icon, producer) => {
    expect(T.nodeTypeH(type)).toBe(h);
    expect(T.nodeTypeColor({ type })).toBe(color);
    expect(T.nodeTypeTitle(type)).toBe(title);
    expect(T.nodeTypeIcon(type)).toBe(icon);
    expect(T.isImageProducer({ type })).toBe(producer);
    expect(T.hasNodeTitle({ type })).toBe(type !== 'relay');
  });

  test('types are registered in start order and unknown types fall back', () => {
    expect([...T.NODE_TYPES.keys()]).toEqual(['prompt', 'ref', 'gen', 'out', 'llm', 'textout', 'combine', 'batch', 'relay', 'plugin', 'layer']);
    expect(T.nodeTypeH('nope')).toBe(220);
    expect(T.nodeTypeColor('nope')).toBe('#888');
    expect(T.nodeTypeTitle('nope')).toBe('nope');
    expect(T.nodeTypeIcon('nope')).toBe(null);
    expect(T.typesRev).toBe(0);
  });

  test('widths: relay is always 72, box widths start from the type', () => {
    expect(T.nodeWidth({ type: 'relay', w: 400 })).toBe(72);
    expect(T.nodeWidth({ type: 'gen' })).toBe(480);
    expect(T.nodeWidth({ type: 'layer' })).toBe(520);
    expect(T.nodeWidth({ type: 'out' })).toBe(264);
    expect(T.nodeWidth({ type: 'prompt', w: 300 })).toBe(300);
    expect(T.defaultNodeBoxWidth({ type: 'out' })).toBe(420);
    expect(T.defaultNodeBoxWidth({ type: 'gen' })).toBe(480);
    expect(T.defaultNodeBoxWidth({ type: 'prompt' })).toBe(264);
  });
});

describe('registerNodeType', () => {
  test.each([
    [{ id: 'my type' }],
    [{ id: '1abc' }],
    [{}],
    [null],
  ])('refuses %j', (spec) => {
    const reg = T.create();
    expect(reg.registerNodeType(spec)).toBe(false);
  });

  test('replacing a built-in keeps its table values where the registration says nothing', () => {
    const reg = T.create();
    expect(reg.registerNodeType({ id: 'prompt', color: '#123' })).toBe(true);
    const e = reg.NODE_TYPES.get('prompt');
    expect(e).toMatchObject({ height: 216, color: '#123', title: '提示词', icon: 'file-text', producer: false, hasTitle: true, ports: null });
    expect(e.defaults).toBe(reg.DEFAULTS.prompt);
    // An explicit empty icon is kept.
    reg.registerNodeType({ id: 'prompt', icon: '' });
    expect(reg.nodeTypeIcon('prompt')).toBe('');
  });

  test('a new render function bumps the types revision and tells subscribers; failing ones are skipped', () => {
    const reg = T.create();
    const seen = [];
    reg.subscribeNodeTypes(() => { throw new Error('boom'); });
    const off = reg.subscribeNodeTypes((rev) => seen.push(rev));
    const render = () => {};
    reg.registerNodeType({ id: 'plugin:a:b', render, ports: { in: true } });
    reg.registerNodeType({ id: 'plugin:a:b', render }); // same function: no bump
    reg.registerNodeType({ id: 'plugin:a:b', render: () => {} });
    off();
    reg.registerNodeType({ id: 'plugin:a:c', render });
    expect(seen).toEqual([1, 2]);
    expect(reg.typesRev).toBe(3);
    expect(reg.nodeTypeH('plugin:a:c')).toBe(220);
    expect(reg.nodeTypeHasPort({ type: 'plugin:a:b' }, 'in')).toBe(false);
  });

  test('ports and producer flag come from the registration', () => {
    const reg = T.create();
    reg.registerNodeType({ id: 'plugin:x:y', ports: { in: true, out: false }, producer: true, hasTitle: false });
    expect(reg.nodeTypeHasPort({ type: 'plugin:x:y' }, 'in')).toBe(true);
    expect(reg.nodeTypeHasPort({ type: 'plugin:x:y' }, 'out')).toBe(false);
    expect(reg.isImageProducer({ type: 'plugin:x:y' })).toBe(true);
    // Unregistered gen/layer still count as producers.
    const bare = T.create({ builtins: false });
    expect(bare.isImageProducer({ type: 'gen' })).toBe(true);
    expect(bare.isImageProducer({ type: 'out' })).toBe(false);
  });
});

describe('plugin type ids', () => {
  test.each([
    ['My Plugin!', 'Album View', 'plugin:my-plugin:album-view'],
    ['  --Ab_C--  ', 'x y', 'plugin:ab-c:x-y'],
    ['中文', '!!!', 'plugin:x:x'],
  ])('pluginTypeId(%j, %j) = %s', (p, t, want) => {
    expect(T.pluginTypeId(p, t)).toBe(want);
    expect(T.isPluginTypeId(want)).toBe(true);
  });

  test('isPluginTypeId needs the lower-case slug form', () => {
    expect(T.isPluginTypeId('plugin:Ab:c')).toBe(false);
    expect(T.isPluginTypeId('plugin:ab')).toBe(false);
  });
});

describe('live gen defaults', () => {
  afterEach(() => { delete globalThis.QLMDefaultGenModel; });

  test('each read asks the resolver; a copy freezes the values in force', () => {
    let choice = { providerId: 'acme', model: 'm1', keyGroup: '' };
    globalThis.QLMDefaultGenModel = { wResolveDefaultGen: vi.fn(() => choice) };
    const reg = T.create({ readConfig: () => ({}) });
    const copy = reg.cloneNodeDefaults('gen');
    expect(copy).toMatchObject({ model: 'm1', provider: 'acme', keyGroup: 'daily', size: '1254x1254', ratio: '1:1', res: '1K', quality: 'auto', variants: 1 });
    choice = { providerId: 'other', model: 'm2', keyGroup: 'k' };
    expect(copy.model).toBe('m1');
    expect(reg.DEFAULTS.gen.model).toBe('m2');
    expect(reg.DEFAULTS.gen.keyGroup).toBe('k');
  });

  test('without a resolver the fallbacks apply', () => {
    expect({ ...T.DEFAULTS.gen }).toMatchObject({ model: 'gpt-image-2', provider: 'tuzi', keyGroup: 'daily' });
  });
});

describe('uid', () => {
  test('keeps its form and never repeats, even thousands per millisecond', () => {
    const now = vi.spyOn(Date, 'now').mockReturnValue(1700000000000);
    const seen = new Set();
    for (let i = 0; i < 10000; i++) seen.add(T.uid('n'));
    expect(seen.size).toBe(10000);
    for (const id of Array.from(seen).slice(0, 50)) expect(id).toMatch(/^n\d+_\d{1,6}$/);
    now.mockRestore();
  });

  test('a clock that steps back does not reissue earlier ids', () => {
    const rnd = vi.spyOn(Math, 'random').mockReturnValue(0.5);
    const now = vi.spyOn(Date, 'now').mockReturnValue(1800000000000);
    const a = T.uid('e');
    now.mockReturnValue(1799999999999);
    const b = T.uid('e');
    expect(a).not.toBe(b);
    expect(a.startsWith('e1800000000000_')).toBe(true);
    rnd.mockRestore();
    now.mockRestore();
  });
});

describe('createNode', () => {
  const { createNode } = globalThis.CanvasNodeFactory;

  test('new nodes get their starting width and a private copy of the defaults', () => {
    const a = createNode('layer', { x: 5, y: 6 }, T.DEFAULTS, T.uid);
    const b = createNode('layer', { x: 0, y: 0 }, T.DEFAULTS, T.uid);
    expect(a).toMatchObject({ type: 'layer', x: 5, y: 6, w: 520 });
    expect(a.id).toMatch(/^n\d+_\d+$/);
    a.data.layers[0].name = 'changed';
    expect(b.data.layers[0].name).toBe('背景装饰层');
    expect(createNode('gen', {}, T.DEFAULTS, T.uid).w).toBe(480);
    expect(createNode('out', {}, T.DEFAULTS, T.uid).w).toBe(420);
  });

  test('a relay has no w yet is 72 wide; no uid function still gives an id', () => {
    const r = createNode('relay', { x: 1, y: 2 }, T.DEFAULTS);
    expect(r.w).toBeUndefined();
    expect(T.nodeWidth(r)).toBe(72);
    expect(typeof r.id).toBe('string');
    expect(createNode('mystery', {}, T.DEFAULTS).data).toEqual({});
  });
});
