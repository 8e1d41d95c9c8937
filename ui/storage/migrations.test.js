import { describe, test, expect } from 'vitest';
import { memoryStorage } from '../test-fakes/memory-storage.js';
import './storage-contract.js';
import './browser-stores.js';
import { QLMStorageMigrations as M, QLMStorageWorkspace } from './migrations.js';

const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// Finds any member with one of the dangerous names, at any depth.
function dangerous(v, path = '$') {
  if (!v || typeof v !== 'object') return [];
  const out = [];
  for (const k of Object.keys(v)) {
    if (['__proto__', 'constructor', 'prototype'].includes(k)) out.push(path + '.' + k);
    out.push(...dangerous(v[k], path + '.' + k));
  }
  return out;
}

describe('board document', () => {
  test('an empty list becomes the first board, active, at rev 1', () => {
    const r = M.migrateWorkspace({ workspaces: [] });
    expect(r).toEqual({
      ok: true, changed: true, from: 0,
      value: { workspaces: [{ id: 'ws_default', name: '绘馆 1', nodes: [], edges: [], groups: [] }], activeId: 'ws_default', rev: 1, schemaVersion: 1 },
    });
  });

  test.each([
    ['version 2', { schemaVersion: 2, workspaces: [] }, { ok: false, code: 'unsupported-schema', error: '绘馆数据版本过新，请升级应用后再打开' }],
    ['an array', [], { ok: false, code: 'invalid-schema', error: '绘馆数据格式无效' }],
    ['a text', 'x', { ok: false, code: 'invalid-schema', error: '绘馆数据格式无效' }],
    ['null', null, { ok: false, code: 'invalid-schema', error: '绘馆数据格式无效' }],
  ])('%s is refused', (_, doc, want) => {
    expect(M.migrateWorkspace(doc)).toEqual(want);
  });

  test('a version that is not a whole number counts as 0 and is migrated', () => {
    for (const v of ['x', 1.5, -1]) {
      const r = M.migrateWorkspace({ schemaVersion: v, workspaces: [{ id: 'a', name: 'A' }] });
      expect(r.ok).toBe(true);
      expect(r.from).toBe(0);
      expect(r.value.schemaVersion).toBe(1);
    }
  });

  test('boards keep their other fields; ids, names, lists, activeId and rev are normalised', () => {
    const doc = {
      schemaVersion: 1, activeId: 'gone', rev: 0,
      workspaces: [{ id: 'a', name: 'A', category: '人像', starred: true, nodes: [{ id: 'n1' }], lastUsed: 5 }, 'junk', { name: 7, nodes: 'x' }],
    };
    const r = M.migrateWorkspace(doc);
    expect(r.changed).toBe(true);
    expect(r.value.workspaces).toEqual([
      { id: 'a', name: 'A', category: '人像', starred: true, nodes: [{ id: 'n1' }], edges: [], groups: [], lastUsed: 5 },
      { id: 'ws_default', name: '未命名绘馆', nodes: [], edges: [], groups: [] },
    ]);
    expect(r.value.activeId).toBe('a');
    expect(r.value.rev).toBe(1);
    expect(doc.workspaces[2]).toEqual({ name: 7, nodes: 'x' }); // the input is not touched
  });

  test('a document already in shape is unchanged', () => {
    const doc = { schemaVersion: 1, workspaces: [{ id: 'a', name: 'A', nodes: [], edges: [], groups: [] }], activeId: 'a', rev: 4 };
    const r = M.migrateWorkspace(doc);
    expect(r.changed).toBe(false);
    expect(r.value).toEqual(doc);
    expect(r.value).not.toBe(doc);
  });
});

describe('dangerous member names', () => {
  const nasty = () => JSON.parse('{"__proto__":{"polluted":1},"constructor":{"prototype":{"x":1}},"text":"ok","deep":[{"prototype":2,"keep":3}]}');

  test.each([
    ['migrateWorkspace', (data) => ({ workspaces: [{ id: 'a', name: 'A', nodes: [{ id: 'n', type: 'prompt', data }] }] }), (v) => v.workspaces[0].nodes[0].data],
    ['migrateGroups', (data) => ({ groups: [{ id: 'g', nodes: [{ id: 'n', data }] }] }), (v) => v.groups[0].nodes[0].data],
    ['migrateCanvas', (data) => ({ nodes: [{ id: 'n', data }] }), (v) => v.nodes[0].data],
    ['migrateBackup', (data) => ({ kind: 'backup', items: { x: data } }), (v) => v.items.x],
  ])('%s drops them at any depth and keeps the rest', (fn, wrap, pick) => {
    const r = M[fn](wrap(nasty()));
    expect(r.ok).toBe(true);
    expect(dangerous(r.value)).toEqual([]);
    const data = pick(r.value);
    expect(data).toEqual({ text: 'ok', deep: [{ keep: 3 }] });
    expect(hasOwn(data, '__proto__')).toBe(false);
    expect({}.polluted).toBeUndefined();
  });

  test('a name spelt with escapes is dropped too, and dropping marks the document changed', () => {
    const text = '{"schemaVersion":1,"activeId":"a","rev":1,"workspaces":[{"id":"a","name":"A","nodes":[{"data":{"\\u005f\\u005fproto__":{"x":1},"k":1}}],"edges":[],"groups":[]}]}';
    const r = M.migrateWorkspace(JSON.parse(text));
    expect(dangerous(r.value)).toEqual([]);
    expect(r.value.workspaces[0].nodes[0].data).toEqual({ k: 1 });
    expect(r.changed).toBe(true);
    const g = M.migrateGroups(JSON.parse('{"schemaVersion":1,"groups":[{"constructor":1}],"groupGroups":[]}'));
    expect(g).toMatchObject({ changed: true, value: { groups: [{}] } });
  });

  test('a top-level "__proto__" member does not survive either', () => {
    const r = M.migrateWorkspace(JSON.parse('{"__proto__":{"workspaces":[{"id":"evil"}]},"workspaces":[]}'));
    expect(r.value.workspaces[0].id).toBe('ws_default');
    expect(dangerous(r.value)).toEqual([]);
  });
});

describe('copies are what a round trip through JSON text gives', () => {
  const sparse = [1, , 3]; // eslint-disable-line no-sparse-arrays
  test.each([
    ['numbers that JSON cannot hold', { a: NaN, b: [Infinity, -Infinity], c: -0, d: 1.5e300 }],
    ['undefined, functions and symbols', { a: undefined, b: () => 1, c: Symbol('s'), d: [undefined, () => 1, Symbol('t')] }],
    ['a sparse array', { list: sparse }],
    ['dates and toJSON members', { at: new Date(Date.UTC(2026, 11, 12)), deep: { toJSON: (k) => ({ key: k, n: 1 }) } }],
    ['boxed values', { s: Object('t'), n: Object(2), b: Object(false) }],
    ['non-plain objects', { m: new Map([[1, 2]]), set: new Set([1]), re: /x/g, bytes: new Uint8Array([1, 2]) }],
    ['keys in their JSON order', { b: 1, 2: 'two', a: { z: 1, 1: 'one' } }],
  ])('%s', (_, value) => {
    const copy = M.safeCopy(value);
    expect(copy).toStrictEqual(JSON.parse(JSON.stringify(value)));
    expect(JSON.stringify(copy)).toBe(JSON.stringify(value));
  });

  test('a document with a cycle or a BigInt is refused as invalid', () => {
    const doc = { workspaces: [{ id: 'a', name: 'A', nodes: [] }] };
    doc.workspaces[0].nodes.push({ id: 'n', data: { back: doc.workspaces[0] } });
    expect(M.migrateWorkspace(doc)).toEqual({ ok: false, code: 'invalid-schema', error: '绘馆数据格式无效' });
    expect(M.migrateGroups({ groups: [{ id: 'g', n: 1n }] })).toEqual({ ok: false, code: 'invalid-schema', error: '节点组数据格式无效' });
    // The same object twice, without a cycle, is copied twice.
    const shared = { t: 'x' };
    const r = M.migrateCanvas({ nodes: [{ id: 'a', data: shared }, { id: 'b', data: shared }] });
    expect(r.value.nodes.map((n) => n.data)).toEqual([{ t: 'x' }, { t: 'x' }]);
    expect(r.value.nodes[0].data).not.toBe(r.value.nodes[1].data);
  });
});

describe('canvas, groups and backup documents', () => {
  test.each([
    ['migrateCanvas', { nodes: 'x' }, { nodes: [], edges: [], groups: [], schemaVersion: 1 }, true],
    ['migrateCanvas', { schemaVersion: 1, nodes: [], edges: [], groups: [], app: 'orvelle' }, { schemaVersion: 1, nodes: [], edges: [], groups: [], app: 'orvelle' }, false],
    ['migrateGroups', { groups: [{ id: 'g' }] }, { groups: [{ id: 'g' }], groupGroups: [], schemaVersion: 1 }, true],
    ['migrateGroups', { schemaVersion: 1, groups: [], groupGroups: [] }, { schemaVersion: 1, groups: [], groupGroups: [] }, false],
    ['migrateBackup', { kind: 'backup', items: [] }, { kind: 'backup', items: {}, schemaVersion: 2, version: 2 }, true],
    ['migrateBackup', { schemaVersion: 2, version: 3, items: { a: 1 } }, { schemaVersion: 2, version: 3, items: { a: 1 } }, false],
  ])('%s normalises %j', (fn, doc, want, changed) => {
    const r = M[fn](doc);
    expect(r).toMatchObject({ ok: true, changed });
    expect(r.value).toEqual(want);
  });

  test.each([
    ['migrateCanvas', 2, '画布数据版本过新，请升级应用后再导入', '画布数据格式无效'],
    ['migrateGroups', 2, '节点组数据版本过新，请升级应用后再打开', '节点组数据格式无效'],
    ['migrateBackup', 3, '备份版本过新，请升级应用后再恢复', '备份数据格式无效'],
  ])('%s refuses version %i and non-objects with its own texts', (fn, v, tooNew, invalid) => {
    expect(M[fn]({ schemaVersion: v })).toEqual({ ok: false, code: 'unsupported-schema', error: tooNew });
    expect(M[fn]([1])).toEqual({ ok: false, code: 'invalid-schema', error: invalid });
  });
});

describe('single-key board document store', () => {
  const make = (init) => {
    const ls = memoryStorage(init);
    const local = globalThis.QLMStorageLocal.create({ storage: ls });
    return { ls, ws: QLMStorageWorkspace.create({ local }) };
  };

  test('reads, migrates and writes back a changed document', () => {
    const { ls, ws } = make({ qlm_web_workspaces: JSON.stringify({ workspaces: [{ id: 'a', name: 'A' }] }) });
    const r = ws.read(null);
    expect(r).toMatchObject({ ok: true, changed: true });
    expect(r.value.activeId).toBe('a');
    expect(JSON.parse(ls.getItem('qlm_web_workspaces')).schemaVersion).toBe(1);
    expect(ws.active(null)).toMatchObject({ ok: true, value: { id: 'a' }, root: { activeId: 'a' } });
  });

  test('an empty key answers the fallback; refusals and broken stores answer failures', () => {
    expect(make({}).ws.read({ x: 1 })).toMatchObject({ ok: true, value: { x: 1 } });
    const tooNew = make({ qlm_web_workspaces: JSON.stringify({ schemaVersion: 9 }) }).ws.read(null);
    expect(tooNew).toMatchObject({ ok: false, error: { category: 'unsupported', code: 'unsupported-schema', message: '绘馆数据版本过新，请升级应用后再打开' } });
    const bad = make({ qlm_web_workspaces: '{' }).ws.read(null);
    expect(bad).toMatchObject({ ok: false, error: { code: 'invalid-json' } });
    const thrower = QLMStorageWorkspace.create({ local: { get() { throw new Error('boom'); } } }).read(null);
    expect(thrower).toMatchObject({ ok: false, degraded: true, error: { category: 'unavailable', message: 'boom' } });
  });

  test('write stores the migrated document', () => {
    const { ls, ws } = make({});
    // ok(true) whose extra carries the stored document as `value`
    expect(ws.write({ workspaces: [] })).toMatchObject({ ok: true, changed: true, value: { activeId: 'ws_default', rev: 1 } });
    expect(JSON.parse(ls.getItem('qlm_web_workspaces')).workspaces[0].id).toBe('ws_default');
    expect(ws.write([])).toMatchObject({ ok: false, error: { category: 'validation', code: 'invalid-schema' } });
  });
});
