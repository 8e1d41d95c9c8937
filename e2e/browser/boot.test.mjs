// The browser edition's start: the built page served by a plain static
// server and opened in Chromium, without the desktop host.
import { describe, it, expect, beforeAll, afterAll } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { serveStatic, WEB_DIR, ROOT } from '../lib/serve.mjs';
import { launchBrowser } from '../lib/browser.mjs';

const pkg = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));

let server;
let browser;
let page;
const requests = [];
let firstSplash;

beforeAll(async () => {
  if (!fs.existsSync(path.join(WEB_DIR, 'index.html'))) throw new Error('dist/web is missing: run npm run build first');
  server = await serveStatic();
  browser = await launchBrowser();
  page = browser.page;
  page.on('request', (r) => requests.push(r.url()));
  // Read the static splash as the parser reaches the first script, before
  // any page script could change it.
  await page.addInitScript(() => {
    const read = () => {
      const el = document.getElementById('qlm-boot-static');
      return el ? {
        title: el.querySelector('.qlm-splash-title') && el.querySelector('.qlm-splash-title').textContent,
        sub: el.querySelector('.qlm-splash-sub') && el.querySelector('.qlm-splash-sub').textContent,
        bar: !!el.querySelector('.qlm-splash-bar.is-indeterminate .qlm-splash-bar-fill'),
        role: el.getAttribute('role'),
        live: el.getAttribute('aria-live'),
        logo: !!el.querySelector('.qlm-splash-logo svg'),
      } : null;
    };
    const mo = new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.nodeName === 'SCRIPT' && !window.__splashAtParse) {
            window.__splashAtParse = read();
            mo.disconnect();
            return;
          }
        }
      }
    });
    mo.observe(document, { childList: true, subtree: true });
    // Its laid-out size once the style sheet is in (the start may be over, and
    // the splash gone, by the time the test reads the page).
    document.addEventListener('DOMContentLoaded', () => {
      const logo = document.querySelector('.qlm-splash-logo');
      const splash = document.querySelector('.qlm-splash');
      window.__splashLaidOut = {
        logoW: logo ? Math.round(logo.getBoundingClientRect().width) : null,
        z: splash ? getComputedStyle(splash).zIndex : null,
      };
    });
  });
  await page.goto(server.url);
  await page.waitForFunction(() => {
    const s = document.documentElement.getAttribute('data-qlm-boot');
    return s === 'done' || s === 'failed';
  }, null, { timeout: 60000 });
  firstSplash = await page.evaluate(() => window.__splashAtParse);
});

afterAll(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

describe('browser edition start', () => {
  it('shows the static splash with the title and a progress bar from the first paint', async () => {
    expect(firstSplash).toEqual({ title: '岚星绘馆', sub: '正在启动…', bar: true, role: 'status', live: 'polite', logo: true });
    expect(await page.title()).toBe('星野绘台');
    expect(await page.getAttribute('meta[name="theme-color"]', 'content')).toBe('#2563eb');
    expect(await page.getAttribute('html', 'lang')).toBe('zh-CN');
    expect(await page.evaluate(() => window.__splashLaidOut)).toEqual({ logoW: 54, z: '400' });
  });

  it('runs without the desktop host and without page errors', async () => {
    expect(await page.evaluate(() => typeof window.__ORVELLE__)).toBe('undefined');
    expect(browser.errors).toEqual([]);
    expect(await page.evaluate(() => window.QLMDesktop.isHosted())).toBe(false);
  });

  it('requests every page file with the build text as version query', async () => {
    const version = JSON.parse(fs.readFileSync(path.join(WEB_DIR, 'version.json'), 'utf8'));
    expect(version).toEqual({ version: expect.any(String), packageVersion: pkg.version, commit: expect.any(String) });
    expect(version.packageVersion).toBe('3.26.154');
    expect(version.commit).toMatch(/^[0-9a-z]{7}$/);
    expect(version.version).toBe('v3.26.154+' + version.commit);
    const served = await page.evaluate(async () => (await fetch('/version.json', { cache: 'no-store' })).json());
    expect(served).toEqual(version);

    for (const file of ['style.css', 'vendor/react.production.min.js', 'vendor/react-dom.production.min.js', 'app.js']) {
      const hit = requests.find((u) => new URL(u).pathname === '/' + file);
      expect(hit, file).toBeTruthy();
      expect(new URL(hit).search).toBe('?v=' + version.version);
    }
    expect(await page.evaluate(() => window.QLMBoot.buildText)).toBe(version.version);
  });

  it('forbids string evaluation through the content-security policy', async () => {
    const csp = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', 'content');
    expect(csp).toContain("script-src 'self' blob:");
    expect(csp).not.toContain('unsafe-eval');
    // Code evaluated by the test driver is exempt from the policy, so the
    // probe runs as a page script (a blob script, which the policy allows).
    const outcome = await page.evaluate(() => new Promise((resolve) => {
      const code = "try { eval('1'); window.__evalProbe = 'ran'; } catch (e) { window.__evalProbe = 'blocked:' + e.name; }"
        + "try { new Function('return 1')(); window.__fnProbe = 'ran'; } catch (e) { window.__fnProbe = 'blocked:' + e.name; }";
      const s = document.createElement('script');
      s.src = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
      s.onload = () => resolve([window.__evalProbe, window.__fnProbe]);
      s.onerror = () => resolve(['script-failed']);
      document.head.appendChild(s);
    }));
    expect(outcome).toEqual(['blocked:EvalError', 'blocked:EvalError']);
  });

  it('reaches the end of the start: the application, or the reason it stopped on the splash', async () => {
    const boot = await page.evaluate(() => ({ state: window.QLMBoot.state, error: window.QLMBoot.error }));
    if (boot.state === 'done') {
      expect(await page.locator('#root > *').count()).toBeGreaterThan(0);
      return;
    }
    // Until every interface module is in the build the start stops at the
    // module check: the splash must say so and stop its animation.
    expect(boot.error).toMatch(/^\[qlm\]\[app\] 模块未就绪: (ui-canvas-view|ui-node-card|ui-settings-modal|ui-backup-modal|main-screen)$/);
    const splash = page.locator('#qlm-boot-static');
    await expect(splash.locator('.qlm-splash-sub').textContent()).resolves.toBe(boot.error);
    expect(await splash.evaluate((el) => el.classList.contains('is-error'))).toBe(true);
    expect(await splash.locator('.qlm-splash-bar').evaluate((el) => el.classList.contains('is-indeterminate'))).toBe(false);
    expect(await splash.locator('.qlm-splash-retry').count()).toBe(0);
    expect(await page.locator('#root > *').count()).toBe(0);
  });
});
