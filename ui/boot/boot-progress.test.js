import { describe, it, expect, vi } from 'vitest';
import { createBootProgress } from './boot-progress.js';

describe('QLMBootProgress', () => {
  it('is published with its initial state and the phase table', () => {
    const bp = globalThis.QLMBootProgress;
    expect(bp).toBeTruthy();
    expect(createBootProgress().snapshot()).toEqual({ pct: 0, label: '正在启动…', detail: '', indeterminate: true, done: false });
    expect(bp.phases.canvases).toEqual({ from: 16, to: 70, label: '读取画布' });
    expect(Object.keys(bp.phases)).toEqual(['prepare', 'data', 'canvases', 'library', 'finalize']);
  });

  it.each([
    // [reports before, the report, expected state fields]
    ['first phase half way', [], ['prepare', 1, 2], { pct: 5, label: '准备资料目录', detail: '1 / 2', indeterminate: false }],
    ['a later report of an earlier phase keeps the larger value', [['library', 1, 2]], ['canvases', 5, 10],
      { pct: 75, label: '读取画布', detail: '5 / 10', indeterminate: false }],
    ['a total of 0 does not move the bar past a later phase and makes it indeterminate', [['library', 1, 2]], ['canvases', 3, 0],
      { pct: 75, label: '读取画布', detail: '', indeterminate: true }],
    ['a total of 0 moves the bar to the phase start at most', [], ['library', 0, 0, 'prompts.json'],
      { pct: 70, label: '读取资源库', detail: 'prompts.json', indeterminate: true }],
    ['a given detail wins over the counts', [], ['canvases', 2, 4, 'ws_a.json'],
      { pct: 43, label: '读取画布', detail: 'ws_a.json', indeterminate: false }],
    ['done above total is clamped to the phase end', [], ['data', 9, 3], { pct: 16, detail: '9 / 3' }],
    ['non-numbers count as 0', [], ['finalize', 'x', {}], { pct: 80, label: '恢复会话', indeterminate: true, detail: '' }],
    ['numeric texts are numbers', [], ['finalize', '1', '1'], { pct: 96, detail: '1 / 1' }],
    ['an unknown phase changes only the detail', [['prepare', 1, 1]], ['other', 5, 5, 'hello'],
      { pct: 10, label: '准备资料目录', detail: 'hello', indeterminate: false }],
    ['an unknown phase without a detail changes nothing', [['prepare', 1, 1]], ['other', 5, 5],
      { pct: 10, label: '准备资料目录', detail: '1 / 1' }],
  ])('report: %s', (_name, before, args, expected) => {
    const bp = createBootProgress();
    for (const b of before) bp.report(...b);
    bp.report(...args);
    expect(bp.snapshot()).toMatchObject(expected);
  });

  it('tells subscribers at once and after every change; unsubscribing stops it', () => {
    const bp = createBootProgress();
    const seen = [];
    const off = bp.subscribe((s) => seen.push(s.pct));
    bp.report('prepare', 1, 1);
    bp.note('working');
    off();
    bp.report('data', 1, 1);
    expect(seen).toEqual([0, 10, 10]);
  });

  it('hands out copies, so a listener cannot change the shared state', () => {
    const bp = createBootProgress();
    bp.subscribe((s) => { s.pct = 99; });
    bp.snapshot().label = 'changed';
    expect(bp.snapshot()).toMatchObject({ pct: 0, label: '正在启动…' });
  });

  it('ignores a throwing listener and keeps telling the others', () => {
    const bp = createBootProgress();
    const good = vi.fn();
    bp.subscribe(() => { throw new Error('broken'); });
    bp.subscribe(good);
    expect(() => bp.report('prepare', 1, 2)).not.toThrow();
    expect(good).toHaveBeenCalledTimes(2);
  });

  it('does not register a value that is not a function', () => {
    const bp = createBootProgress();
    const off = bp.subscribe('nope');
    expect(typeof off).toBe('function');
    expect(() => off()).not.toThrow();
    expect(() => bp.report('prepare', 1, 1)).not.toThrow();
  });

  it('note sets a non-empty detail only', () => {
    const bp = createBootProgress();
    const fn = vi.fn();
    bp.report('data', 1, 2);
    bp.subscribe(fn);
    bp.note('');
    expect(fn).toHaveBeenCalledTimes(1);
    bp.note('data.json');
    expect(bp.snapshot()).toMatchObject({ detail: 'data.json', label: '读取 data.json', pct: 13 });
  });

  it('finish happens once: the second call changes nothing and tells nobody', () => {
    const bp = createBootProgress();
    bp.report('canvases', 1, 2, 'x');
    const fn = vi.fn();
    bp.subscribe(fn);
    bp.finish();
    expect(bp.snapshot()).toEqual({ pct: 100, label: '加载完成', detail: '', indeterminate: false, done: true });
    bp.finish();
    expect(fn).toHaveBeenCalledTimes(2);
  });

  it('a subscriber registered after finish is called at once with done and 100', () => {
    const bp = createBootProgress();
    bp.finish();
    const fn = vi.fn();
    bp.subscribe(fn);
    expect(fn).toHaveBeenCalledWith(expect.objectContaining({ done: true, pct: 100 }));
  });

  it('keeps the finished state when a late report arrives', () => {
    const bp = createBootProgress();
    bp.finish();
    bp.report('finalize', 1, 1);
    bp.note('late');
    expect(bp.snapshot()).toMatchObject({ pct: 100, label: '加载完成', detail: '', done: true });
  });
});
