// The browser edition's service worker in Debian's Chromium: the page served
// from http://127.0.0.1 by a static server that logs every request and can
// switch to another build; remote images from a second origin over https.
// What the worker leaves alone, what it answers from its caches, what it
// stores and drops, and the update bar across two builds and two tabs.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { WEB_DIR } from '../lib/serve.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { READY_SOURCE } from '../lib/app-page.mjs';
import { serveSwitchable, otherBuild, startImageOrigin, LOAD_IMAGE, CACHE_KEYS } from '../lib/sw-stage.mjs';

let web;
let remote;
let b;
let page;
let build2;

const readyFn = new Function('return ' + READY_SOURCE); // the page's policy allows no eval of a string
const ready = (p) => p.waitForFunction(readyFn, null, { timeout: 60000, polling: 50 });
const controlled = (p) => p.waitForFunction(() => !!(navigator.serviceWorker && navigator.serviceWorker.controller), null, { timeout: 60000 });
const load = (src, cors = true) => page.evaluate(LOAD_IMAGE, { src, cors });
const keys = (name) => page.evaluate(CACHE_KEYS, name);
// Waits until the addresses held in a cache meet `check`.
async function waitKeys(name, check, timeoutMs = 60000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const k = await keys(name);
    if (check(k)) return k;
    if (Date.now() > until) throw new Error('cache ' + name + ' never met the condition (' + k.length + ' entries)');
    await new Promise((r) => setTimeout(r, 100));
  }
}

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'sw.js'))) throw new Error('build the page first: npm run build');
  web = await serveSwitchable();
  remote = await startImageOrigin();
  build2 = otherBuild('fedcba9');
  b = await launchBrowser({ args: ['--ignore-certificate-errors'] });
  page = b.page;
});
afterAll(async () => { await b?.close(); await web?.close(); await remote?.close(); build2?.remove(); });

describe('service worker', () => {
  it('a first visit installs the worker, which claims the page without a bar or a reload', async () => {
    await page.goto(web.url);
    await ready(page);
    await page.evaluate(() => { window.__firstLoad = true; });
    await controlled(page);
    expect(await page.evaluate(() => window.__firstLoad === true)).toBe(true);
    expect(await page.locator('.qlm-update-bar').count()).toBe(0);
  });

  it('the application\'s own files never come from the worker; a missing local cache address fails without a request', async () => {
    const seen = new Map();
    const onResponse = (r) => {
      const u = new URL(r.url());
      if (u.origin === new URL(web.url).origin) seen.set(u.pathname, r.fromServiceWorker());
    };
    page.on('response', onResponse);
    await page.reload();
    await ready(page);
    await controlled(page);
    await page.evaluate(() => fetch('/version.json', { cache: 'no-store' }).then((r) => r.json()));
    page.off('response', onResponse);
    for (const p of ['/', '/app.js', '/style.css', '/version.json']) expect(seen.get(p), p).toBe(false);
    web.clearLog();
    expect(await load('/__qlm_cache__/missing', false)).toEqual({ ok: false, w: 0 });
    expect(web.log.filter((e) => e.path.includes('__qlm_cache__'))).toEqual([]);
    // an image the page stored in its local cache shows through the worker
    const url = await page.evaluate(async () => {
      const png = 'data:image/png;base64,' + 'iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAYAAACddGYaAAAAEklEQVR4nGP4z8DwHwOBmQMYAFwUDPbAqTuxAAAAAElFTkSuQmCC';
      const ref = await QLMImageRefs.writeCacheRef(png);
      return ref && ref.__cache;
    });
    expect(url).toMatch(/\/__qlm_cache__\/[0-9a-z]+$/);
    expect(await load(url, false)).toEqual({ ok: true, w: 3 });
    expect(web.log.filter((e) => e.path.includes('__qlm_cache__'))).toEqual([]);
  });

  it('remote images: readable 200 stored and served from the cache, 404 and opaque answers passed on and asked again', async () => {
    const ok = remote.origin + '/img/ok.png';
    const missing = remote.origin + '/img/gone.png?status=404';
    const opaque = remote.origin + '/img/opaque.png?cors=0';
    expect(await load(ok)).toEqual({ ok: true, w: 3 });
    expect(await load(missing)).toEqual({ ok: false, w: 0 });
    expect(await load(opaque, false)).toEqual({ ok: true, w: 3 });
    await waitKeys('qlm-images', (k) => k.includes(ok));
    expect((await keys('qlm-images')).sort()).toEqual([ok]);
    // a fresh document, so nothing comes from the page's own image memory
    await page.reload();
    await ready(page);
    expect(await load(ok)).toEqual({ ok: true, w: 3 });
    expect(await load(missing)).toEqual({ ok: false, w: 0 });
    expect(await load(opaque, false)).toEqual({ ok: true, w: 3 });
    expect(remote.count('/img/ok.png')).toBe(1);
    expect(remote.count('/img/gone.png')).toBe(2);
    expect(remote.count('/img/opaque.png')).toBe(2);
    expect((await keys('qlm-images')).sort()).toEqual([ok]);
  });

  it('past 300 stored remote images the oldest is dropped', async () => {
    const first = remote.origin + '/img/ok.png';
    const urls = Array.from({ length: 300 }, (_, i) => remote.origin + '/img/n' + i + '.png');
    for (let i = 0; i < urls.length; i += 50) {
      const part = urls.slice(i, i + 50);
      const res = await page.evaluate((list) => Promise.all(list.map((src) => new Promise((resolve) => {
        const img = new Image();
        img.crossOrigin = 'anonymous';
        img.onload = () => resolve({ ok: true });
        img.onerror = () => resolve({ ok: false });
        img.src = src;
      }))), part);
      expect(res.every((r) => r.ok)).toBe(true);
    }
    await waitKeys('qlm-images', (k) => k.length === 300 && !k.includes(first));
    const held = await keys('qlm-images');
    expect(held.length).toBe(300);
    expect(held).not.toContain(first);
  }, 180000);

  it('a new build shows the bar; 忽略 hides it without a reload; 立即更新 reloads this tab once, not the other; the new worker cleans old shell caches', async () => {
    const other = await b.context.newPage();
    await other.goto(web.url);
    await ready(other);
    await controlled(other);
    await other.evaluate(() => {
      window.__keep = true;
      window.__changed = false;
      navigator.serviceWorker.addEventListener('controllerchange', () => { window.__changed = true; });
    });
    web.setDir(build2.dir);
    await page.evaluate(() => { window.__keep = true; });
    // (no bringToFront: in headless Chromium it left the worker's update
    // and activation pending for minutes.) Every tab's registration hears
    // of the new worker.
    await other.evaluate(() => navigator.serviceWorker.getRegistration().then((r) => r.update()));
    const bar = page.locator('.qlm-update-bar');
    await bar.waitFor({ timeout: 60000 });
    expect(await bar.locator('.qlm-bar-text').textContent()).toBe('发现新版本可用，点击立即更新到最新版。');
    expect(await bar.getAttribute('class')).toContain('qlm-resume-bar');
    await bar.getByRole('button', { name: '忽略' }).click();
    await bar.waitFor({ state: 'detached', timeout: 60000 });
    expect(await page.evaluate(() => window.__keep === true)).toBe(true);
    // the waiting worker is found again at the next start of the page
    await page.reload();
    await ready(page);
    await bar.waitFor({ timeout: 60000 });
    await page.evaluate(() => caches.open('qlm-shell-old').then((c) => c.put('/x', new Response('old'))));
    await page.evaluate(() => {
      window.__keep = true;
      sessionStorage.setItem('qlm_e2e_loads', '0');
    });
    await page.addInitScript(() => {
      const n = Number(sessionStorage.getItem('qlm_e2e_loads'));
      if (Number.isFinite(n)) sessionStorage.setItem('qlm_e2e_loads', String(n + 1));
    });
    await Promise.all([
      page.waitForEvent('load', { timeout: 60000 }),
      bar.getByRole('button', { name: '立即更新' }).click(),
    ]);
    await ready(page);
    expect(await page.evaluate(() => window.__keep)).toBeUndefined();
    await page.waitForFunction(async () => {
      const r = await navigator.serviceWorker.getRegistration();
      return !!(r && !r.waiting && r.active && navigator.serviceWorker.controller && !(await caches.has('qlm-shell-old')));
    }, null, { timeout: 60000 });
    expect(await page.evaluate(() => sessionStorage.getItem('qlm_e2e_loads'))).toBe('1');
    await other.waitForFunction(() => window.__changed === true, null, { timeout: 60000 });
    expect(await other.evaluate(() => window.__keep === true)).toBe(true);
    expect(await page.locator('.qlm-update-bar').count()).toBe(0);
    await other.close();
  });
});
