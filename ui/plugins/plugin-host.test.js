import { describe, it, expect, vi, beforeEach } from 'vitest';
import './plugin-host.js';

const make = (opts) => globalThis.QLMPluginHostFactory(opts);
const man = (over = {}) => ({ id: 'abc', name: 'A', version: '1.0.0', apiVersion: 1, capabilities: [], ...over });

// The application's provider keeps the state under qlm_plugins.
function storedProvider(extra = {}) {
  return {
    readState: () => { try { return JSON.parse(localStorage.getItem('qlm_plugins')) || {}; } catch { return {}; } },
    writeState: (s) => localStorage.setItem('qlm_plugins', JSON.stringify(s)),
    ...extra,
  };
}

beforeEach(() => localStorage.clear());

describe('manifest validation', () => {
  it.each([
    [null, '清单必须是对象'],
    [man({ version: null }), '清单缺少必填字段 version'],
    [man({ capabilities: undefined }), '清单缺少必填字段 capabilities'],
    [man({ id: 'ab' }), '清单 id 不合法（须 ^[a-z][a-z0-9-]{2,31}$）'],
    [man({ id: 'Abc' }), '清单 id 不合法（须 ^[a-z][a-z0-9-]{2,31}$）'],
    [man({ apiVersion: 1.5 }), '清单 apiVersion 必须是正整数'],
    [man({ apiVersion: 0 }), '清单 apiVersion 必须是正整数'],
    [man({ capabilities: 'panels' }), '清单 capabilities 必须是数组'],
    [man({ settings: [] }), '清单 settings 必须是对象'],
    [man({ main: 'index.mjs' }), '清单 main 必须是 .js 文件名'],
    [man({ style: 'a.scss' }), '清单 style 必须是 .css 文件名'],
    [man({ permissions: ['a', 1] }), '清单 permissions 必须是字符串数组'],
    [man({ data: 'x' }), '清单 data 必须是对象'],
    [man({ capabilities: ['panels', 'teleport'] }), '未知能力 teleport'],
  ])('refuses %j', (m, error) => {
    const log = vi.fn();
    const host = make({ log });
    expect(host.register(m, () => {})).toEqual({ ok: false, error });
    expect(log).toHaveBeenCalledWith('plugin-register-rejected', error);
    expect(host.list()).toEqual([]);
  });

  it('accepts "abc", refuses a non-function factory and a duplicate id', () => {
    const host = make();
    const first = () => ({});
    expect(host.register(man(), first)).toEqual({ ok: true, id: 'abc' });
    expect(host.register(man({ id: 'xyz' }), 'nope')).toEqual({ ok: false, error: '插件工厂必须是函数' });
    expect(host.register(man({ name: 'B' }), () => {})).toEqual({ ok: false, error: '插件 id 重复：abc' });
    expect(host.list().map((p) => p.name)).toEqual(['A']);
  });

  it('a newer apiVersion registers, lists incompatible and refuses to activate', () => {
    const host = make();
    const factory = vi.fn();
    expect(host.register(man({ apiVersion: 2 }), factory).ok).toBe(true);
    expect(host.list()[0]).toMatchObject({ compatible: false, enabled: false, active: false });
    expect(host.activate('abc')).toEqual({ ok: false, error: 'apiVersion 不兼容（插件 2 > 宿主 1）' });
    expect(factory).not.toHaveBeenCalled();
    expect(host.list()[0].error).toBe('apiVersion 不兼容（插件 2 > 宿主 1）');
  });
});

describe('names that reach the shared prototype', () => {
  it.each(['__proto__', 'constructor', 'prototype'])('%s is refused as a namespace, a stored key and a setting; no object of the page changes', (bad) => {
    const host = make();
    let ctx;
    host.register(man(), (c) => { ctx = c; return {}; });
    host.init(storedProvider());
    const ns = ctx.storage.namespace(bad);
    expect(ns.set('polluted', 'yes')).toBe(false);
    expect(ns.get('polluted')).toBeUndefined();
    expect(ns.keys()).toEqual([]);
    const fine = ctx.storage.namespace('cache');
    expect(fine.set(bad, { polluted: 'yes' })).toBe(false);
    expect(fine.get(bad)).toBeUndefined();
    expect(fine.remove(bad)).toBe(false);
    expect(ctx.settings.set(bad, { polluted: 'yes' })).toBe(false);
    expect(ctx.settings.get(bad)).toBeUndefined();
    expect(host.setSetting('abc', bad, { polluted: 'yes' })).toEqual({ ok: false, error: '设置名不可用：' + bad });
    expect(({}).polluted).toBeUndefined();
    expect(Object.prototype.polluted).toBeUndefined();
    expect(fine.set('k', 1)).toBe(true);
    expect(fine.get('k')).toBe(1);
    expect(fine.get('toString')).toBeUndefined();
    expect(JSON.parse(localStorage.getItem('qlm_plugins')).abc.data).toEqual({ cache: { k: 1 } });
  });
});

describe('activation and state', () => {
  it('init activates enabled plugins once and stores enabling under qlm_plugins', () => {
    const host = make();
    const fa = vi.fn(() => ({}));
    const fb = vi.fn(() => ({}));
    host.register(man({ id: 'zed' }), fa);
    host.register(man({ id: 'alpha' }), fb);
    localStorage.setItem('qlm_plugins', JSON.stringify({ alpha: { enabled: false, settings: {}, data: {} } }));
    const ready = vi.fn();
    host.on(ready);
    expect(host.init(storedProvider())).toEqual([{ ok: true, id: 'zed' }]);
    expect(ready).toHaveBeenCalledWith(expect.objectContaining({ kind: 'ready', apiVersion: 1, plugins: 2 }));
    expect(host.activate('zed')).toEqual({ ok: true, id: 'zed', already: true });
    expect(fa).toHaveBeenCalledTimes(1);
    expect(host.list().map((p) => [p.id, p.enabled, p.active])).toEqual([['alpha', false, false], ['zed', true, true]]);
    expect(host.setEnabled('alpha', true)).toEqual({ ok: true, id: 'alpha' });
    host.setEnabled('zed', false);
    expect(JSON.parse(localStorage.getItem('qlm_plugins'))).toMatchObject({ alpha: { enabled: true }, zed: { enabled: false } });
    expect(host.setEnabled('nope', true)).toEqual({ ok: false, error: '未注册的插件：nope' });
    expect(host.isEnabled('never-seen')).toBe(true);
  });

  it('namespace values survive a restart (a new host reading the stored state)', () => {
    let ctx;
    const first = make();
    first.register(man(), (c) => { ctx = c; });
    first.init(storedProvider());
    ctx.storage.namespace('prefs').set('zoom', 3);
    ctx.storage.namespace(7).set(1, 'one');
    ctx.settings.set('mode', 'dark');

    const second = make();
    second.register(man(), (c) => { ctx = c; });
    second.init(storedProvider());
    expect(ctx.storage.namespace('prefs').get('zoom')).toBe(3);
    expect(ctx.storage.namespace('7').get('1')).toBe('one');
    expect(ctx.storage.namespace('prefs').keys()).toEqual(['zoom']);
    expect(ctx.settings.get('mode')).toBe('dark');
    ctx.storage.namespace('prefs').remove('zoom');
    expect(JSON.parse(localStorage.getItem('qlm_plugins')).abc.data.prefs).toEqual({});
  });

  it('settings: defaults from the manifest, stored values over them, watchers per plugin', () => {
    let ctx;
    const host = make();
    host.register(man({ settings: { size: { default: 4 }, plain: 'x' } }), (c) => { ctx = c; });
    host.register(man({ id: 'other' }), () => {});
    host.init({});
    const seen = vi.fn();
    ctx.settings.onChange(seen);
    expect(ctx.settings.all()).toEqual({ size: 4 });
    host.setSetting('other', 'size', 1);
    host.setSetting('abc', 'size', 9);
    expect(ctx.settings.get('size')).toBe(9);
    expect(seen.mock.calls).toEqual([['size']]);
  });

  it('events reach every plugin listening to the name; deactivation unsubscribes', () => {
    const got = [];
    const host = make();
    host.register(man({ id: 'one' }), (c) => { c.events.on('ping', (p) => got.push('one:' + p)); });
    host.register(man({ id: 'two' }), (c) => { c.events.on('ping', (p) => got.push('two:' + p)); return { fire: () => c.events.emit('ping', 2) }; });
    host.init({});
    host.emit('ping', 1);
    host.list();
    expect(got).toEqual(['one:1', 'two:1']);
    host.deactivate('one');
    host.emit('ping', 3);
    expect(got).toEqual(['one:1', 'two:1', 'two:3']);
  });

  it('canvas and canvasWrite fill one member; a throwing factory is recorded, not thrown', () => {
    let ctx;
    const log = vi.fn();
    const dispose = vi.fn();
    const host = make({ log });
    host.register(man({ capabilities: ['canvas', 'canvasWrite', 'gallery'] }), (c) => { ctx = c; });
    host.register(man({ id: 'bad' }), () => { throw new Error('boom'); });
    const res = host.init({
      capabilities: {
        canvas: () => ({ read: () => 1 }),
        canvasWrite: () => ({ write: () => 2, dispose }),
        gallery: () => { throw new Error('no gallery'); },
      },
    });
    expect(res).toEqual([{ ok: true, id: 'abc' }, { ok: false, error: 'boom' }]);
    expect(Object.keys(ctx.canvas).sort()).toEqual(['dispose', 'read', 'write']);
    expect(ctx.gallery).toBeUndefined();
    expect(log).toHaveBeenCalledWith('plugin-callback-failed', 'abc', 'no gallery');
    expect(log).toHaveBeenCalledWith('plugin-activate-failed', 'bad', 'boom');
    host.disposeAll();
    expect(dispose).toHaveBeenCalledTimes(1);
    expect(host.snapshot()).toMatchObject({ registered: 2, active: 0, initialized: true });
  });

  it('a listener that throws does not stop the next one; unsubscribe works once', () => {
    const log = vi.fn();
    const host = make({ log });
    const b = vi.fn();
    host.on(() => { throw new Error('x'); });
    const off = host.on(b);
    host.emit('e', 1);
    expect(b).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith('plugin-listener-failed', 'x');
    off(); off();
    host.emit('e', 2);
    expect(b).toHaveBeenCalledTimes(1);
    expect(host.snapshot().listeners).toBe(1);
  });
});
