// A new user's first session in the desktop host (fresh data directory,
// window 1440 × 900 under Xvfb), driven over the DevTools protocol.
import { describe, beforeAll, afterAll } from 'vitest';
import { execFileSync } from 'node:child_process';
import { startFakeServices } from '../fake-services/server.mjs';
import { startXvfb } from '../lib/desktop.mjs';
import { openDesktopApp } from '../lib/app-page.mjs';
import { defineFirstFlow } from '../lib/first-flow-case.mjs';

let xvfb;
let fake;
beforeAll(async () => {
  fake = await startFakeServices({ port: 30092, services: [{ prefix: '/a', key: 'sk-a' }] });
  xvfb = await startXvfb();
}, 60000);
afterAll(async () => {
  await fake?.close();
  await xvfb?.stop();
});

function inputOf(ms) {
  const I = ms.app.client.Input;
  const frame = () => ms.ev(() => new Promise((r) => requestAnimationFrame(() => r(true))));
  const mouse = (type, x, y, extra = {}) => I.dispatchMouseEvent({ type, x, y, button: 'left', buttons: type === 'mouseReleased' ? 0 : 1, clickCount: 1, ...extra });
  return {
    async click(x, y, { button = 'left', count = 1 } = {}) {
      const buttons = button === 'right' ? 2 : 1;
      await I.dispatchMouseEvent({ type: 'mouseMoved', x, y });
      for (let c = 1; c <= count; c++) {
        await I.dispatchMouseEvent({ type: 'mousePressed', x, y, button, buttons, clickCount: c });
        await I.dispatchMouseEvent({ type: 'mouseReleased', x, y, button, buttons: 0, clickCount: c });
      }
      await frame();
    },
    async drag(from, to, steps = 12) {
      await mouse('mouseMoved', from.x, from.y, { buttons: 0 });
      await mouse('mousePressed', from.x, from.y);
      for (let i = 1; i <= steps; i++) {
        await mouse('mouseMoved', from.x + ((to.x - from.x) * i) / steps, from.y + ((to.y - from.y) * i) / steps);
        await frame();
      }
      await mouse('mouseReleased', to.x, to.y);
      await frame();
    },
    type: (text) => I.insertText({ text }),
    async key(name) {
      const codes = { Escape: 27, Enter: 13 };
      for (const type of ['rawKeyDown', 'keyUp']) await I.dispatchKeyEvent({ type, key: name, code: name, windowsVirtualKeyCode: codes[name] || 0 });
    },
  };
}

describe('first session, desktop edition', () => {
  defineFirstFlow({
    async open() {
      const ms = await openDesktopApp({ display: xvfb.display, name: 'first-flow' });
      // the window at 1440 × 900 (the screenshots' size); a window manager-less
      // display may refuse, the steps run at the window's own size then
      try {
        const env = { ...process.env, DISPLAY: xvfb.display };
        const wins = execFileSync('xdotool', ['search', '--sync', '--pid', String(ms.app.proc.pid)], { env, timeout: 60000 }).toString().trim().split(/\s+/).filter(Boolean);
        for (const w of wins) execFileSync('xdotool', ['windowsize', w, '1440', '900'], { env, timeout: 60000 });
        await ms.waitFor(() => window.outerWidth === 1440 || window.innerWidth === 1440, undefined, 60000);
      } catch (e) { console.warn('[e2e] window size unchanged: ' + String(e.message).split('\n')[0]); }
      return ms;
    },
    getFake: () => fake,
    input: inputOf,
    // the page's own confirmation dialog, answered with its 删除 button
    async confirmDelete(ms, act, question = '确定删除选中的画布？（移入回收站）') {
      await act();
      const text = await ms.waitFor(() => { const t = document.querySelector('.qlm-confirm-overlay .qlm-confirm-text'); return t ? t.textContent : null; });
      if (text !== question) throw new Error('asked: ' + text);
      const ok = await ms.ev(() => { const b = document.querySelector('.qlm-confirm-overlay .qlm-confirm-ok').getBoundingClientRect(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; });
      await inputOf(ms).click(ok.x, ok.y);
    },
  });
});
