import { describe, test, expect } from 'vitest';
import './node-types.js';
import './normalize.js';

const T = globalThis.QLMNodeTypes;
const N = globalThis.QLMCanvasNormalize.create({ NODE_H: T.NODE_H, DEFAULTS: T.DEFAULTS, hasType: T.hasType });

function one(node) {
  return N.normalizeNodes([node])[0];
}

describe('normalizeNodes', () => {
  test.each([
    ['unknown type without variant', { id: 'a', type: 'video', x: 1, y: 2, data: { foo: 1 } },
      { id: 'a', type: '_unknown', x: 1, y: 2, data: { foo: 1, __raw: true } }],
    ['unknown type with variant', { id: 'a', type: 'album', data: { variant: 'v1' } },
      { type: 'plugin', data: { variant: 'v1', text: '' } }],
    ['unregistered plugin type id loads unchanged', { id: 'a', type: 'plugin:shelf:pics', data: { z: 1 } },
      { type: 'plugin:shelf:pics', data: { z: 1 } }],
    ['ref in the older images form', { id: 'r', type: 'ref', data: { images: [{ url: 'https://x/y.png' }], urlInput: 'junk' } },
      { type: 'ref', data: { url: 'https://x/y.png', data: null, name: '', localName: null } }],
    ['out without w', { id: 'o', type: 'out' }, { type: 'out', w: 420, data: {} }],
    ['out with w 300 keeps it', { id: 'o', type: 'out', w: 300 }, { w: 300 }],
    ['gen gets its defaults', { id: 'g', type: 'gen' },
      { w: 480, data: { size: '1254x1254', ratio: '1:1', res: '1K', quality: 'auto', variants: 1, model: 'gpt-image-2', provider: 'tuzi', keyGroup: 'daily' } }],
    ['gen keeps stored values', { id: 'g', type: 'gen', data: { model: 'mine', variants: 4 } },
      { data: { model: 'mine', variants: 4, size: '1254x1254' } }],
    ['layer gets 520', { id: 'l', type: 'layer' }, { w: 520 }],
  ])('%s', (_name, input, want) => {
    expect(one(input)).toMatchObject(want);
  });

  test('unknown nodes keep nothing from defaults; ref images list and urlInput are removed', () => {
    const r = one({ id: 'r', type: 'ref', data: { images: [{ url: 'u', data: 'data:x', name: 'n' }] } });
    expect(r.data).toEqual({ url: 'u', data: 'data:x', name: 'n', localName: null });
    expect('images' in r.data).toBe(false);
  });

  test('drops empty or untyped entries and keeps other fields', () => {
    const out = N.normalizeNodes([null, {}, { id: 'x' }, { id: 'p', type: 'prompt', extra: 7 }]);
    expect(out).toHaveLength(1);
    expect(out[0]).toMatchObject({ id: 'p', extra: 7, data: { text: '' } });
  });

  test('nodes share no default lists or objects', () => {
    const [a, b] = N.normalizeNodes([{ id: 'a', type: 'layer' }, { id: 'b', type: 'layer' }]);
    a.data.layers[0].bbox = [1, 2, 3, 4];
    expect(b.data.layers[0].bbox).toBe(null);
    const [g1, g2] = N.normalizeNodes([{ id: 'a', type: 'gen' }, { id: 'b', type: 'gen' }]);
    g1.data.taskVariants.t = 3;
    expect(g2.data.taskVariants).toEqual({});
  });

  test('without hasType a type counts as known when the tables have it', () => {
    const bare = globalThis.QLMCanvasNormalize.create({ NODE_H: { prompt: 1 }, DEFAULTS: {} });
    expect(bare.normalizeNodes([{ id: 'a', type: 'prompt' }, { id: 'b', type: 'gen' }]).map((n) => n.type)).toEqual(['prompt', '_unknown']);
  });
});

describe('edges and groups', () => {
  test('edges need both ends, and both ends on the board when ids are given', () => {
    const edges = [{ id: 'e1', from: 'a', to: 'b' }, { id: 'e2', from: 'a' }, { id: 'e3', from: 'a', to: 'z' }];
    expect(N.normalizeEdges(edges).map((e) => e.id)).toEqual(['e1', 'e3']);
    expect(N.normalizeEdges(edges, new Set(['a', 'b'])).map((e) => e.id)).toEqual(['e1']);
    expect(N.normalizeEdges(null)).toEqual([]);
  });

  test('groups need a member list', () => {
    expect(N.normalizeGroups([{ id: 'g1', memberIds: [] }, { id: 'g2' }, null]).map((g) => g.id)).toEqual(['g1']);
  });
});

describe('migrateGenTaskIds', () => {
  test('copies per-task values of batch sources to their new keys, keeping old keys and newer values', () => {
    const nodes = [
      { id: 'g', type: 'gen', data: { taskActive: { s1: false }, taskVariants: { s1: 3, 's2@b': 9, s2: 2 } } },
    ];
    const edges = [
      { id: 'e1', from: 'b', to: 'g', batchSrcId: 's1' },
      { id: 'e2', from: 'b', to: 'g', batchSrcId: 's2' },
    ];
    expect(N.migrateGenTaskIds(nodes, edges)).toBe(true);
    expect(nodes[0].data.taskActive).toEqual({ s1: false, 's1@b': false });
    expect(nodes[0].data.taskVariants).toEqual({ s1: 3, 's1@b': 3, s2: 2, 's2@b': 9 });
    expect(N.migrateGenTaskIds(nodes, edges)).toBe(false);
  });

  test('a board without batch edges is left alone', () => {
    const nodes = [{ id: 'g', type: 'gen', data: { taskVariants: { a: 1 } } }];
    const before = JSON.stringify(nodes);
    expect(N.migrateGenTaskIds(nodes, [{ id: 'e', from: 'p', to: 'g' }])).toBe(false);
    expect(JSON.stringify(nodes)).toBe(before);
  });
});
