import { describe, it, expect, afterEach } from 'vitest';
import { act } from 'react';
import './frame.jsx';

const h = React.createElement;
let root = null;
let host = null;

afterEach(() => {
  if (root) act(() => root.unmount());
  if (host) host.remove();
  root = null;
  host = null;
});

function topBar(props) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = globalThis.ReactDOM.createRoot(host);
  act(() => root.render(h(globalThis.QLMUICanvasTopBar, { nodes: [], edges: [], workspaces: [], ...props })));
  const el = host.querySelector('.qlm-topbar-mem');
  return el ? el.textContent : null;
}

describe('the top bar\'s memory figure', () => {
  it.each([
    ['the memory watch\'s heap figures', { usedMB: 3277, limitMB: 4096, ratio: 0.8, nodes: 10 }, '内存 3277/4096MB 80%'],
    ['a ratio missing: from used and limit', { usedMB: 1024, limitMB: 4096 }, '内存 1024/4096MB 25%'],
    ['no heap figures', null, null],
    ['a zero limit', { usedMB: 10, limitMB: 0, ratio: 0 }, null],
    ['a used figure that is not a number', { usedMB: undefined, limitMB: 4096 }, null],
  ])('%s', (_, memUi, text) => {
    expect(topBar({ memUi })).toBe(text);
  });
});
