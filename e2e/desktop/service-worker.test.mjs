// The desktop host never runs the browser edition's service worker: after
// the whole start (the main screen mounted, where the browser edition
// registers it) the page has no registration and no controller.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import { openDesktopApp } from '../lib/app-page.mjs';

let ms;
beforeAll(async () => { ms = await openDesktopApp({ name: 'service-worker' }); });
afterAll(async () => { await ms?.close(); });

describe('service worker in the desktop host', () => {
  it('is never registered', async () => {
    const seen = await ms.ev(async () => {
      const sw = navigator.serviceWorker;
      const regs = sw && typeof sw.getRegistrations === 'function' ? await sw.getRegistrations().catch(() => []) : [];
      return {
        registrations: regs.length,
        controlled: !!(sw && sw.controller),
        register: await QLMServiceWorker.register(),
        controlledTest: QLMServiceWorker.isControlled(),
        bar: !!document.querySelector('.qlm-update-bar'),
      };
    });
    expect(seen).toEqual({ registrations: 0, controlled: false, register: null, controlledTest: false, bar: false });
  });
});
