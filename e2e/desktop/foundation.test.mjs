// The desktop host end to end: start-up, the command channel, the page's API
// global and its limits, single instance, storage that outlives a restart,
// and the page's chance to flush before the process ends.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp, startSecond } from '../lib/desktop.mjs';

describe('desktop host', () => {
  let app;
  beforeAll(async () => { app = await startApp({ name: 'foundation' }); });
  afterAll(async () => { await app?.stop(); });

  test('opens the main window at 1440×900 with its title and the splash, then runs the page start', async () => {
    const win = await app.eval('window.__ORVELLE__.window.current()');
    expect(win).toMatchObject({ label: 'main', title: '星野绘台', width: 1440, height: 900, isVisible: true });
    expect(await app.eval('document.title')).toBe('星野绘台');
    expect(await app.eval('!!document.querySelector(".qlm-splash")')).toBe(true);
    expect(await app.eval('document.querySelector(".qlm-splash-title").textContent')).toBe('岚星绘馆');
    // At the first start the file store asks for the data directory; the
    // default one is taken. The start then runs to its end (or to the first
    // module that is not there yet).
    const state = await app.bootEnded();
    expect(['done', 'failed']).toContain(state);
  });

  test.each([
    ['an unknown name of a valid length', 'browser_stat', {}, 'Command browser_stat not found'],
    ['a name too short', 'grant', {}, 'Command grant not found'],
    ['a required key missing', 'canvas_webview_bounds', { id: 'a', x: 1, y: 2, w: 3, h: 4, ox: 0, oy: 0 },
      'invalid args `visible` for command `canvas_webview_bounds`: command canvas_webview_bounds missing required key visible'],
    ['a number sent as a string', 'canvas_webview_bounds', { id: 'a', x: '10', y: 2, w: 3, h: 4, visible: true, ox: 0, oy: 0 },
      'invalid args `x` for command `canvas_webview_bounds`: invalid type: string "10", expected f64'],
  ])('a command call with %s is rejected with its text', async (_what, command, args, text) => {
    expect(await app.invoke(command, args)).toEqual({ ok: false, error: text });
  });

  test('the page runs under its content-security policy: eval and inline scripts are refused', async () => {
    // DevTools evaluation itself bypasses the policy, so the check runs in a
    // script the page loads (blob: is an allowed script source).
    const r = await app.eval(`new Promise((resolve) => {
      const code = 'try { eval("1"); window.__evalResult = "ran"; } catch (e) { window.__evalResult = e.name; }';
      const s = document.createElement('script');
      s.src = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
      s.onload = () => resolve(window.__evalResult);
      s.onerror = () => resolve('blob script refused');
      document.head.appendChild(s);
    })`);
    expect(r).toBe('EvalError');
    // An inline script runs as it is inserted, or never: refused, the
    // page hears of it by the violation event.
    const inline = await app.eval(`new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
      const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.head.appendChild(s);
      if (window.__inline) resolve('ran');
    })`, { timeoutMs: 60000 });
    expect(inline).toMatch(/^script-src/);
  });

  test('the file system reaches nothing that was never granted', async () => {
    const outside = path.join(app.home, 'secret.txt');
    fs.writeFileSync(outside, 'x');
    for (const p of [outside, '/etc/passwd', app.configDir + '/instance.sock', 'relative.txt']) {
      const r = await app.eval(`window.__ORVELLE__.fs.readTextFile(${JSON.stringify(p)}).then(() => 'read', (e) => 'rejected: ' + e)`);
      expect(r, p).toMatch(/^rejected: /);
    }
    const w = await app.eval(`window.__ORVELLE__.fs.writeTextFile(${JSON.stringify(path.join(app.home, 'new.txt'))}, 'x').then(() => 'written', (e) => 'rejected: ' + e)`);
    expect(w).toMatch(/不在允许的范围内/);
    expect(fs.existsSync(path.join(app.home, 'new.txt'))).toBe(false);
  });

  test('own page files load through XMLHttpRequest; the engine refuses fetch() of its own scheme', async () => {
    const xhr = await app.eval(`new Promise((resolve) => {
      const x = new XMLHttpRequest(); x.open('GET', 'version.json'); x.onload = () => resolve(JSON.parse(x.responseText)); x.onerror = () => resolve('xhr failed'); x.send();
    })`);
    expect(xhr).toMatchObject({ packageVersion: '3.26.154' });
    expect(xhr.version).toMatch(/^v3\.26\.154\+[0-9a-f]{7}$/);
    const f = await app.eval(`fetch('version.json').then(() => 'fetched', () => 'refused')`);
    expect(f).toBe('refused');
  });

  test('the page API exists from the document\'s start and its early calls wait for the channel', async () => {
    await app.client.Page.enable();
    const { identifier } = await app.client.Page.addScriptToEvaluateOnNewDocument({ source: `
      setTimeout(() => {
        window.__earlyType = typeof window.__ORVELLE__;
        window.__early = window.__ORVELLE__.core.invoke('grant_paths', { paths: [] });
      }, 0);` });
    await app.reload();
    expect(await app.eval('window.__earlyType')).toBe('object');
    expect(await app.eval('window.__early')).toEqual([]);
    await app.client.Page.removeScriptToEvaluateOnNewDocument({ identifier });
  });

  test('the HTTP client reaches only https addresses on its allow-list', async () => {
    for (const url of ['http://127.0.0.1:9/x', 'https://example.com/', 'file:///etc/passwd']) {
      const r = await app.eval(`window.__ORVELLE__.http.fetch(${JSON.stringify(url)}).then(() => 'fetched', (e) => 'refused: ' + e)`);
      expect(r, url).toMatch(/^refused: url not allowed/);
    }
  });

  test('a second start exits 0 at once and the first window is shown and focused', async () => {
    // it ends by itself (one that waits for anything is ended after a
    // time-out only a hang reaches, and shows as killed)
    const second = await startSecond(app);
    expect({ code: second.code, signal: second.signal }).toEqual({ code: 0, signal: null });
    const win = await app.eval('window.__ORVELLE__.window.current()');
    expect(win).toMatchObject({ isVisible: true, isFocused: true, isMinimized: false });
    const targets = await app.client.Target.getTargets();
    expect(targets.targetInfos.filter((t) => t.type === 'page')).toHaveLength(1);
  });
});

describe('desktop host across restarts', () => {
  test('a localStorage key survives a restart, and the page flushes before the process ends', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-home-'));
    try {
      const first = await startApp({ home, name: 'restart' });
      await first.eval(`localStorage.setItem('qlm_e2e_key', 'kept');
        window.__ORVELLE__.event.listen('qlm-flush-request', () => {
          localStorage.setItem('qlm_e2e_flushed', 'yes');
          window.__ORVELLE__.event.emit('qlm-flush-done', { ok: true });
        }).then(() => true)`);
      const { code } = await first.stop({ how: 'term', keepHome: true });
      expect(code).toBe(0);
      // the host ended on the page's answer, not on its deadline
      expect(first.log()).toMatch(/\[orvelle\] quit: the page has written what it holds; exiting at \d+ ms/);
      expect(first.log()).not.toMatch(/quit: no answer from the page/);
      const second = await startApp({ home, name: 'restart' });
      expect(await second.eval(`localStorage.getItem('qlm_e2e_key')`)).toBe('kept');
      expect(await second.eval(`localStorage.getItem('qlm_e2e_flushed')`)).toBe('yes');
      await second.stop({ keepHome: true });
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});
