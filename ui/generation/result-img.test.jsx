import { describe, test, expect, vi, afterEach } from 'vitest';
import { act } from 'react';
import './result-img.jsx';

let root;
let host;
function render(el) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = ReactDOM.createRoot(host);
  act(() => root.render(el));
  return host;
}
afterEach(() => { act(() => root && root.unmount()); host && host.remove(); delete globalThis.QLMClipboardCopy; });

describe('result image components', () => {
  test('QLMResultImg: double click previews, hover buttons copy to canvas and copy the link, clicks stay inside', () => {
    const onPreview = vi.fn();
    const onCopyRef = vi.fn();
    const outer = vi.fn();
    globalThis.QLMClipboardCopy = { copyText: vi.fn() };
    const el = render(<div onClick={outer}><globalThis.QLMResultImg item={{ ok: true, url: 'https://x/a.png' }} onPreview={onPreview} onCopyRef={onCopyRef} /></div>);
    const img = el.querySelector('img');
    expect(img.className).toBe('qlm-result-thumb');
    expect(img.getAttribute('title')).toBe('双击放大');
    expect(img.getAttribute('alt')).toBe('img');
    act(() => { img.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); });
    expect(onPreview).toHaveBeenCalledWith('https://x/a.png');
    act(() => { el.querySelector('.qlm-result-img-wrap').dispatchEvent(new MouseEvent('mouseover', { bubbles: true })); });
    const [copy, link] = el.querySelectorAll('button');
    expect(copy.textContent).toBe('⧉ 复制到画布');
    expect(copy.title).toBe('复制为参考图节点');
    act(() => { copy.click(); link.click(); });
    expect(onCopyRef).toHaveBeenCalledWith('https://x/a.png');
    expect(globalThis.QLMClipboardCopy.copyText).toHaveBeenCalledWith('https://x/a.png');
    expect(outer).not.toHaveBeenCalled();
  });

  test('QLMResultImg around a picture the card draws: the card keeps its picture and presses, the buttons copy its address', () => {
    const onCopyRef = vi.fn();
    const own = vi.fn();
    const el = render(<globalThis.QLMResultImg item={{ ok: true, url: 'https://x/b.png', data: 'data:image/png;base64,AA' }} onCopyRef={onCopyRef}>
      <img className="own" src="data:image/png;base64,AA" onDoubleClick={own} />
    </globalThis.QLMResultImg>);
    expect([...el.querySelectorAll('img')].map((i) => i.className)).toEqual(['own']);
    act(() => { el.querySelector('img').dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); });
    expect(own).toHaveBeenCalledTimes(1);
    act(() => { el.querySelector('.qlm-result-img-wrap').dispatchEvent(new MouseEvent('mouseover', { bubbles: true })); });
    act(() => { el.querySelector('.qlm-result-img-btn').click(); });
    expect(onCopyRef).toHaveBeenCalledWith('https://x/b.png');
  });

  test('QLMResultDownloadOverlay: default texts and callbacks', () => {
    const onDownload = vi.fn();
    const onCopyRef = vi.fn();
    const el = render(<globalThis.QLMResultDownloadOverlay onDownload={onDownload} onCopyRef={onCopyRef}><span>child</span></globalThis.QLMResultDownloadOverlay>);
    const [copy, dl] = el.querySelectorAll('button');
    expect([copy.title, copy.textContent, dl.title, dl.textContent]).toEqual(['插入为参考图节点', '复制', '下载原图', '下载']);
    act(() => { copy.click(); dl.click(); });
    expect(onCopyRef).toHaveBeenCalledTimes(1);
    expect(onDownload).toHaveBeenCalledTimes(1);
    expect(el.textContent).toContain('child');
  });
});
