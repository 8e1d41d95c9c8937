import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { createStorageNotices } from './storage-notices.js';
import { createBootProgress } from '../boot/boot-progress.js';

let q;

beforeEach(() => {
  globalThis.QLMBootProgress = createBootProgress();
  q = createStorageNotices({ now: () => 5 });
});
afterEach(() => { delete globalThis.QLMBootProgress; });

const messages = (list) => list.map((n) => n.message);

describe('storage notices wait for a screen', () => {
  it('keeps every notice in order until drained, not only the last', () => {
    q.push({ level: 'err', code: 'data-file-bad', message: 'a', source: 'file-store' });
    q.push({ level: 'err', code: 'write-failed', message: 'b' });
    q.push({ level: 'ok', code: 'write-recovered', message: 'c' });
    expect(messages(q.pending())).toEqual(['a', 'b', 'c']);
    const drained = q.drain();
    expect(drained[0]).toMatchObject({ id: 1, level: 'err', code: 'data-file-bad', message: 'a', source: 'file-store', at: 5, duringStart: true });
    expect(messages(drained)).toEqual(['a', 'b', 'c']);
    expect(q.drain()).toEqual([]);
  });

  it('a screen that takes them gets the backlog at once, then each new one; after release they wait again', () => {
    q.push({ message: 'early' });
    const got = [];
    const release = q.take((n) => got.push(n.message));
    expect(got).toEqual(['early']);
    q.push({ message: 'live' });
    expect(got).toEqual(['early', 'live']);
    expect(q.pending()).toEqual([]);
    release();
    q.push({ message: 'later' });
    expect(got).toEqual(['early', 'live']);
    expect(messages(q.pending())).toEqual(['later']);
  });

  it('a screen whose handler throws leaves the notice waiting', () => {
    q.take(() => { throw new Error('not mounted'); });
    q.push({ message: 'kept' });
    expect(messages(q.pending())).toEqual(['kept']);
  });

  it('remembers the notices of the start for the splash, also after they were drained', () => {
    q.push({ message: 'during start' });
    q.drain();
    globalThis.QLMBootProgress.finish();
    const seen = [];
    q.subscribe((n) => seen.push([n.message, n.duringStart]));
    q.push({ message: 'after start' });
    expect(messages(q.startNotices())).toEqual(['during start']);
    expect(seen).toEqual([['after start', false]]);
  });

  it('is also a page event', () => {
    const p = createStorageNotices({ win: window });
    let detail = null;
    const on = (e) => { detail = e.detail; };
    window.addEventListener('qlm:storage-notice', on);
    try { p.push({ code: 'write-failed', message: 'x' }); } finally { window.removeEventListener('qlm:storage-notice', on); }
    expect(detail).toMatchObject({ code: 'write-failed', message: 'x', level: 'err' });
  });
});
