import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import './shell.js';

const S = globalThis.QLMUIShell;

let calls;
beforeEach(() => {
  calls = [];
  window.__ORVELLE__ = { core: { invoke: vi.fn((cmd, args) => { calls.push([cmd, args]); return Promise.reject('只允许 http/https'); }) } };
});
afterEach(() => { delete window.__ORVELLE__; });

describe('external links', () => {
  it.each([
    ['mailto:a@b', false], ['javascript:alert(1)', false], ['/relative', false], ['', false], [null, false],
    ['https://example.com/?q=1&calc', true], ['HTTPS://x', true], ['http://a|b', true],
  ])('openExternal(%j) answers %s and passes the URL unchanged to the host', (url, ok) => {
    expect(S.openExternal(url)).toBe(ok);
    expect(calls).toEqual(ok ? [['open_external_url', { url }]] : []);
  });

  it('in a browser it opens a new window without an opener', () => {
    delete window.__ORVELLE__;
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    expect(S.openExternal('https://example.com')).toBe(true);
    expect(open).toHaveBeenCalledWith('https://example.com', '_blank', 'noopener,noreferrer');
  });

  it('the guard does nothing outside the desktop; inside it routes web links and leaves others alone', () => {
    expect(S.installLinkGuard(false)).toBe(false);
    expect(S.installLinkGuard(() => true)).toBe(true);
    document.body.innerHTML = '<a id="w" href="https://example.com/x"><span id="in">go</span></a><a id="r" href="#/local">local</a><a id="m" href="mailto:a@b">m</a>';
    const click = (id, init = {}) => {
      const ev = new MouseEvent(init.type || 'click', { bubbles: true, cancelable: true, button: init.button || 0 });
      document.getElementById(id).dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    expect(click('in')).toBe(true);
    expect(calls).toEqual([['open_external_url', { url: 'https://example.com/x' }]]);
    expect(click('r')).toBe(false);
    expect(click('m')).toBe(false);
    expect(click('w', { type: 'auxclick', button: 1 })).toBe(true);
    expect(calls).toHaveLength(2);
  });
});

describe('desktop notifications', () => {
  it.each([
    [{ total: 4, failed: 0 }, '出图完成', '共生成 4 张图片'],
    [{ total: 3, failed: 5 }, '出图完成（部分失败）', '成功 0 张，失败 5 张'],
  ])('notifyGenerationDone(%j)', (arg, title, body) => {
    expect(S.notifyGenerationDone(arg)).toBe(true);
    expect(calls).toEqual([['notify_desktop', { title, body }]]);
  });

  it('answers false outside the desktop', () => {
    delete window.__ORVELLE__;
    expect(S.notifyDesktop('a', 'b')).toBe(false);
  });
});
