import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { act } from 'react';
import './error-boundary.jsx';

const { ErrorBoundary } = globalThis.QLMUIErrorBoundary;

let root;
let host;
let records;
beforeEach(() => {
  records = [];
  globalThis.QLMCrashLog = {
    record: (kind, e) => { records.push({ kind, ...e }); return e; },
    report: ({ version }) => ({ schemaVersion: 1, version, entries: records.slice() }),
  };
  host = document.createElement('div');
  document.body.appendChild(host);
  root = globalThis.ReactDOM.createRoot(host);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete globalThis.QLMCrashLog;
  delete globalThis.QLMClipboardCopy;
});

const h = React.createElement;
function Body({ bad, text }) {
  if (bad.current) throw new Error('bad body');
  return h('span', null, text);
}

describe('error boundary', () => {
  it('a throwing node body shows the compact error in that node only, records it, and retries', () => {
    const bad = { current: true };
    act(() => root.render(h('div', null,
      h(ErrorBoundary, { scope: 'node:prompt', nodeId: 'n1', compact: true }, h(Body, { bad, text: 'one' })),
      h(ErrorBoundary, { scope: 'node:gen', nodeId: 'n2', compact: true }, h(Body, { bad: { current: false }, text: 'two' })))));
    expect(host.textContent).toContain('渲染错误：bad body');
    expect(host.textContent).toContain('重试渲染');
    expect(host.textContent).toContain('two');
    expect(host.querySelectorAll('.qlm-node-err')).toHaveLength(1);
    expect(records).toHaveLength(1);
    expect(records[0]).toMatchObject({ kind: 'boundary', scope: 'react:node:prompt', nodeId: 'n1', message: 'bad body', version: 'v3.26.154+test000' });
    expect(records[0].extra.componentStack.length).toBeLessThanOrEqual(800);
    bad.current = false;
    act(() => host.querySelector('.qlm-node-err button').click());
    expect(host.textContent).toBe('onetwo');
  });

  it('the app-wide card: title, actions, copy of diagnostics with the storage self-check', async () => {
    let copied = null;
    globalThis.QLMClipboardCopy = { copyWithButton: vi.fn(async (text) => { copied = text; return true; }) };
    function Boom() { throw 'plain text failure'; }
    act(() => root.render(h(ErrorBoundary, { scope: 'app' }, h(Boom))));
    expect(host.querySelector('.qlm-crash-title').textContent).toBe('界面出错了（已自动记录，可尝试恢复）');
    expect(host.querySelector('.qlm-crash-msg').textContent).toBe('plain text failure');
    const labels = Array.from(host.querySelectorAll('button')).map((b) => b.textContent);
    expect(labels).toEqual(['尝试恢复', '重新加载页面', '复制诊断信息']);
    expect(host.textContent).toContain('完整记录在「设置 → 诊断」里，可导出 JSON');
    expect(records[0].scope).toBe('react:app');
    await act(async () => host.querySelectorAll('button')[2].click());
    const data = JSON.parse(copied);
    expect(data.version).toBe('v3.26.154+test000');
    expect(data.storageSelfCheck).toMatchObject({ hosted: false, fileEnabled: false, dir: '', assets: 0 });
  });

  it('an error without message or text shows 未知错误; a crash log that throws changes nothing', () => {
    globalThis.QLMCrashLog = { record: () => { throw new Error('disk full'); } };
    function Boom() { throw ''; }
    act(() => root.render(h(ErrorBoundary, { scope: 'app' }, h(Boom))));
    expect(host.querySelector('.qlm-crash-msg').textContent).toBe('未知错误');
  });

  it('reloading waits for the file store; a failed write is said and only a second press reloads', async () => {
    const reload = vi.fn();
    vi.stubGlobal('location', { reload });
    let answer;
    const fs = { enabled: () => true, flushAll: vi.fn(() => new Promise((r) => { answer = r; })), lastError: 'disk full' };
    globalThis.QLMStorageFile = fs;
    function Boom() { throw new Error('x'); }
    try {
      act(() => root.render(h(ErrorBoundary, { scope: 'app' }, h(Boom))));
      const press = () => Array.from(host.querySelectorAll('button')).find((b) => b.textContent === '重新加载页面').click();
      await act(async () => { press(); });
      expect(fs.flushAll).toHaveBeenCalledTimes(1);
      expect(reload).not.toHaveBeenCalled();
      await act(async () => { answer(false); });
      expect(reload).not.toHaveBeenCalled();
      expect(host.textContent).toContain('未保存的更改写入失败：disk full');
      await act(async () => { press(); });
      expect(reload).toHaveBeenCalledTimes(1);
      expect(fs.flushAll).toHaveBeenCalledTimes(1);

      // A flush that succeeds reloads at once after it.
      act(() => root.unmount());
      root = globalThis.ReactDOM.createRoot(host);
      fs.flushAll = vi.fn(async () => true);
      act(() => root.render(h(ErrorBoundary, { scope: 'app' }, h(Boom))));
      await act(async () => { press(); });
      expect(reload).toHaveBeenCalledTimes(2);
    } finally {
      vi.unstubAllGlobals();
      delete globalThis.QLMStorageFile;
    }
  });
});
