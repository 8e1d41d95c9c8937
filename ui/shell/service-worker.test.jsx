import { describe, test, expect, vi, afterEach } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { QLMServiceWorker } from './service-worker.jsx';
import { workerSource } from './build.mjs';

const SOURCE = fs.readFileSync(path.join(__dirname, 'sw.js'), 'utf8');
const ORIGIN = 'http://127.0.0.1:8080';

// Cache storage with the browser's shape: caches keep insertion order.
function fakeCaches(initial = {}) {
  const all = new Map(Object.entries(initial).map(([n, m]) => [n, new Map(m)]));
  const cacheOf = (name) => {
    if (!all.has(name)) all.set(name, new Map());
    const m = all.get(name);
    return {
      match: async (req) => { const r = m.get(req.url); return r ? r.clone() : undefined; },
      put: async (req, res) => { m.delete(req.url); m.set(req.url, res); },
      keys: async () => Array.from(m.keys()).map((url) => ({ url })),
      delete: async (req) => m.delete(req.url),
    };
  };
  return {
    all,
    api: {
      open: async (name) => cacheOf(name),
      keys: async () => Array.from(all.keys()),
      delete: async (name) => all.delete(name),
    },
  };
}

// Runs the worker script against a fake global; answers its event handlers.
function loadWorker({ caches, fetch, active = null }) {
  const handlers = {};
  const self = {
    location: { origin: ORIGIN },
    registration: { active },
    clients: { claim: vi.fn(async () => {}) },
    skipWaiting: vi.fn(),
    addEventListener: (type, fn) => { handlers[type] = fn; },
  };
  // eslint-disable-next-line no-new-func
  new Function('self', 'caches', 'fetch', 'Response', SOURCE)(self, caches, fetch, Response);
  const fire = async (type, extra) => {
    const waits = [];
    let answer;
    const event = { ...extra, waitUntil: (p) => waits.push(p), respondWith: (p) => { answer = p; } };
    handlers[type](event);
    const res = answer === undefined ? undefined : await answer;
    await Promise.all(waits);
    return res;
  };
  const get = (url, destination = 'image', method = 'GET') => fire('fetch', { request: { url, destination, method } });
  return { self, fire, get };
}

// A cross-origin answer as the worker sees it; an opaque one reads as status 0.
const image = (status = 200, type = 'cors') => {
  const r = new Response(status === 200 ? 'img' : 'no', { status: type === 'opaque' ? 200 : status });
  Object.defineProperty(r, 'type', { value: type });
  if (type === 'opaque') { Object.defineProperty(r, 'status', { value: 0 }); Object.defineProperty(r, 'ok', { value: false }); }
  return r;
};

describe('the worker', () => {
  test('only other origins\' images and the local cache path are intercepted', async () => {
    const c = fakeCaches();
    const fetch = vi.fn(async () => image());
    const w = loadWorker({ caches: c.api, fetch });
    const passed = [
      [ORIGIN + '/app.js', 'script'],
      [ORIGIN + '/style.css', 'style'],
      [ORIGIN + '/', 'document'],
      [ORIGIN + '/version.json', ''],
      [ORIGIN + '/nav-logo.png', 'image'],
      ['data:image/png;base64,AA', 'image'],
      ['blob:' + ORIGIN + '/x', 'image'],
      ['https://cdn.test/a.png', 'script'],
    ];
    for (const [url, dest] of passed) expect(await w.get(url, dest), url).toBe(undefined);
    expect(await w.get('https://cdn.test/a.png', 'image', 'POST')).toBe(undefined);
    expect(fetch).not.toHaveBeenCalled();
  });

  test('local cache addresses come from the page\'s cache only; a miss is a network error without a request', async () => {
    const c = fakeCaches({ 'qlm-images-local': [[ORIGIN + '/__qlm_cache__/abc', new Response('png')]] });
    const fetch = vi.fn(async () => image());
    const w = loadWorker({ caches: c.api, fetch });
    expect(await (await w.get(ORIGIN + '/__qlm_cache__/abc')).text()).toBe('png');
    expect((await w.get(ORIGIN + '/__qlm_cache__/missing')).type).toBe('error');
    expect(fetch).not.toHaveBeenCalled();
  });

  test('remote images: readable 200 stored and served cache-first; 404 and opaque answers passed on, not stored', async () => {
    const c = fakeCaches();
    const answers = { 'https://r.test/ok.png': () => image(200), 'https://r.test/gone.png': () => image(404), 'https://r.test/opaque.png': () => image(0, 'opaque') };
    const fetch = vi.fn(async (req) => answers[req.url]());
    const w = loadWorker({ caches: c.api, fetch });
    for (const url of Object.keys(answers)) await w.get(url);
    expect(Array.from(c.all.get('qlm-images').keys())).toEqual(['https://r.test/ok.png']);
    fetch.mockClear();
    expect((await w.get('https://r.test/ok.png')).status).toBe(200);
    expect((await w.get('https://r.test/gone.png')).status).toBe(404);
    expect((await w.get('https://r.test/opaque.png')).type).toBe('opaque');
    expect(fetch.mock.calls.map(([r]) => r.url)).toEqual(['https://r.test/gone.png', 'https://r.test/opaque.png']);
  });

  test('past 300 stored images the oldest go first; one dropped and asked offline is a network error', async () => {
    const c = fakeCaches();
    let down = false;
    const w = loadWorker({ caches: c.api, fetch: vi.fn(async () => { if (down) throw new TypeError('offline'); return image(); }) });
    for (let i = 1; i <= 301; i++) await w.get('https://r.test/' + i + '.png');
    const keys = Array.from(c.all.get('qlm-images').keys());
    expect(keys.length).toBe(300);
    expect(keys[0]).toBe('https://r.test/2.png');
    expect(keys[299]).toBe('https://r.test/301.png');
    down = true;
    expect((await w.get('https://r.test/1.png')).type).toBe('error');
  });

  test('install waits when it is an update; activation removes old shell caches and claims the pages', async () => {
    const c = fakeCaches({ 'qlm-shell-old': [], 'qlm-shell-v2': [], 'qlm-images': [], 'qlm-images-local': [] });
    const first = loadWorker({ caches: c.api, fetch: vi.fn() });
    await first.fire('install', {});
    expect(first.self.skipWaiting).toHaveBeenCalledTimes(1);
    const update = loadWorker({ caches: c.api, fetch: vi.fn(), active: {} });
    await update.fire('install', {});
    expect(update.self.skipWaiting).not.toHaveBeenCalled();
    await update.fire('message', { data: { type: 'other' } });
    expect(update.self.skipWaiting).not.toHaveBeenCalled();
    await update.fire('message', { data: { type: 'SKIP_WAITING' } });
    expect(update.self.skipWaiting).toHaveBeenCalledTimes(1);
    await update.fire('activate', {});
    expect(Array.from(c.all.keys()).sort()).toEqual(['qlm-images', 'qlm-images-local']);
    expect(update.self.clients.claim).toHaveBeenCalled();
  });

  test('the build writes the build text as the version', () => {
    const out = workerSource(SOURCE, 'v1.2.3+abc1234');
    expect(out).toContain('const VERSION = "v1.2.3+abc1234";');
    expect(out.replace('"v1.2.3+abc1234"', "'dev'")).toBe(SOURCE);
    expect(() => workerSource('no version here', 'x')).toThrow(/VERSION/);
  });
});

describe('the page side', () => {
  afterEach(() => {
    QLMServiceWorker.reset();
    delete globalThis.__ORVELLE__;
    delete globalThis.QLMStorageFile;
    try { delete navigator.serviceWorker; } catch { /* not set */ }
  });

  function fakeContainer({ controller = null } = {}) {
    const listeners = {};
    const reg = {
      waiting: null, installing: null, handlers: {},
      addEventListener(t, f) { this.handlers[t] = f; },
    };
    const sw = {
      controller,
      register: vi.fn(async () => reg),
      addEventListener: (t, f) => { listeners[t] = f; },
      removeEventListener: () => {},
    };
    Object.defineProperty(navigator, 'serviceWorker', { value: sw, configurable: true });
    return { sw, reg, listeners };
  }

  test('no registration inside the desktop host or with the file store on', async () => {
    const { sw } = fakeContainer();
    globalThis.__ORVELLE__ = { core: {} };
    expect(await QLMServiceWorker.register()).toBe(null);
    QLMServiceWorker.reset();
    delete globalThis.__ORVELLE__;
    globalThis.QLMStorageFile = { enabled: () => true };
    expect(await QLMServiceWorker.register()).toBe(null);
    expect(sw.register).not.toHaveBeenCalled();
  });

  test('a first install shows no bar; an installed update does; 忽略 hides it; 立即更新 asks the waiting worker and reloads once', async () => {
    const { sw, reg, listeners } = fakeContainer();
    const host = document.createElement('div');
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () => { root.render(<QLMServiceWorker.UpdateBar />); });
    await act(async () => { await QLMServiceWorker.register(); });
    expect(sw.register).toHaveBeenCalledWith('/sw.js');
    // first install: nobody controls the page yet
    const first = { state: 'installing', addEventListener(t, f) { this.on = f; } };
    reg.installing = first;
    reg.handlers.updatefound();
    first.state = 'installed';
    await act(async () => { first.on(); });
    expect(host.textContent).toBe('');
    // the first worker claimed the page: no reload without consent
    sw.controller = {};
    const reload = vi.fn();
    const loc = window.location;
    Object.defineProperty(window, 'location', { value: { reload }, configurable: true });
    try {
      listeners.controllerchange();
      expect(reload).not.toHaveBeenCalled();
      const next = { state: 'installing', postMessage: vi.fn(), addEventListener(t, f) { this.on = f; } };
      reg.installing = next;
      reg.handlers.updatefound();
      next.state = 'installed';
      reg.waiting = next;
      await act(async () => { next.on(); });
      expect(host.querySelector('.qlm-update-bar.qlm-resume-bar').textContent).toContain('发现新版本可用，点击立即更新到最新版。');
      await act(async () => { host.querySelector('button[title="稍后手动刷新"]').click(); });
      expect(host.textContent).toBe('');
      expect(next.postMessage).not.toHaveBeenCalled();
      listeners.controllerchange();
      expect(reload).not.toHaveBeenCalled();
      // shown again by a later update check, then accepted
      await act(async () => { next.on(); });
      await act(async () => { host.querySelector('button[title="更新到新版本并刷新页面"]').click(); });
      expect(next.postMessage).toHaveBeenCalledWith({ type: 'SKIP_WAITING' });
      expect(host.textContent).toBe('');
      listeners.controllerchange();
      listeners.controllerchange();
      expect(reload).toHaveBeenCalledTimes(1);
    } finally {
      Object.defineProperty(window, 'location', { value: loc, configurable: true });
      await act(async () => root.unmount());
      host.remove();
    }
  });

  test('a worker already waiting at registration shows the bar at once', async () => {
    const { reg } = fakeContainer({ controller: {} });
    reg.waiting = { postMessage: vi.fn() };
    await QLMServiceWorker.register();
    expect(QLMServiceWorker.barShown()).toBe(true);
    expect(QLMServiceWorker.isControlled()).toBe(true);
  });
});
