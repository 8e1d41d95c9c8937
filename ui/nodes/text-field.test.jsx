import { describe, it, expect } from 'vitest';
import { autoGrow, autoGrowAll, scheduleAutoGrow, needsGrow } from './text-field.jsx';

// Text areas that log every height write and content read, so the order of
// writes and reads is what the test sees; content height = rows × 20.
function areas(rows, log) {
  return rows.map((n, i) => {
    const style = {};
    let h = '';
    Object.defineProperty(style, 'height', { get: () => h, set: (v) => { h = v; log.push('w' + i + ':' + v); } });
    return {
      style, isConnected: true, closest: () => null,
      get scrollHeight() { log.push('r' + i); return h === 'auto' ? n * 20 : parseFloat(h) || 0; },
    };
  });
}

describe('growing text areas', () => {
  it('one area: height reset, content read, at least 56 px', () => {
    const log = [];
    const [a] = areas([5], log);
    autoGrow(a);
    expect(a.style.height).toBe('100px');
    autoGrow(areas([1], log)[0]);
    expect(log.slice(-2)).toEqual(['r0', 'w0:56px']);
  });

  it('many areas: every height is reset before the first read, every read before the first write', () => {
    const log = [];
    const list = areas([5, 1, 3], log);
    expect(autoGrowAll(list)).toBe(3);
    expect(log).toEqual(['w0:auto', 'w1:auto', 'w2:auto', 'r0', 'r1', 'r2', 'w0:100px', 'w1:56px', 'w2:60px']);
  });

  it('an area inside a card kept out of view (data-off) waits until the card is shown', () => {
    const log = [];
    const [a, b] = areas([5, 5], log);
    b.closest = (sel) => (sel === '[data-off]' ? {} : null);
    expect(autoGrowAll([a, b])).toBe(1);
    expect(b.style.height).toBe('');
  });

  // a card shown again by a pan grows only the areas whose height is not
  // known for what they hold now
  it('an area grown while laid out needs no growing again until its text, its card\'s width or a grow while hidden says so', () => {
    const log = [];
    const [a] = areas([5], log);
    const card = { style: { width: '264px' } };
    let off = false;
    a.value = 'five lines';
    a.closest = (sel) => (sel === '[data-off]' ? (off ? {} : null) : sel === '.qlm-node' ? card : null);
    expect(needsGrow(a)).toBe(true);
    autoGrowAll([a]);
    expect(needsGrow(a)).toBe(false);
    const steps = [
      ['new text', () => { a.value = 'six lines'; }],
      ['a wider card', () => { card.style.width = '400px'; }],
      ['a grow asked while the card is out of view', () => { off = true; autoGrowAll([a]); off = false; }],
    ];
    for (const [what, change] of steps) {
      change();
      expect(needsGrow(a), what).toBe(true);
      autoGrowAll([a]);
      expect(needsGrow(a), what).toBe(false);
    }
  });

  it('areas queued during one task are sized together right after it', async () => {
    const log = [];
    const list = areas([4, 2], log);
    for (const el of list) scheduleAutoGrow(el);
    scheduleAutoGrow(list[0]);
    expect(log).toEqual([]);
    await Promise.resolve();
    expect(log).toEqual(['w0:auto', 'w1:auto', 'r0', 'r1', 'w0:80px', 'w1:56px']);
  });
});
