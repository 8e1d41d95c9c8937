// The desktop engine (an older Chromium, no CSS color-mix) must paint the
// theme's colours exactly as the browser edition does: the same token sample
// page is shot in both and every swatch's centre pixel compared.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { startApp } from '../lib/desktop.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { ROOT, WEB_DIR } from '../lib/serve.mjs';

const ART = path.join(ROOT, 'e2e', '.artifacts', 'theme-colors');
const SIZE = 28;
const COLS = 20;

// Every colour custom property of the sheet's light block.
function colourProps(css) {
  const root = css.slice(css.indexOf(':root {'), css.indexOf('\n}', css.indexOf(':root {')));
  return Array.from(root.matchAll(/\n\s*(--[\w-]+): (#[0-9a-f]{6}|rgba?\([^)]*\)|var\(--qlm-[\w-]+\));/g)).map((m) => m[1]);
}

// The sample page as a script: it replaces the document's styles and body.
function sampleScript(css, props, dark) {
  return `(() => {
    for (const el of document.querySelectorAll('link[rel=stylesheet], style')) el.remove();
    const st = document.createElement('style');
    st.textContent = ${JSON.stringify(css)} + '\\nhtml,body{overflow:hidden;background:#000}';
    document.head.appendChild(st);
    document.documentElement.className = ${JSON.stringify(dark ? 'theme-dark' : '')};
    document.documentElement.removeAttribute('style');
    document.body.innerHTML = '';
    const props = ${JSON.stringify(props)};
    props.forEach((p, i) => {
      const d = document.createElement('div');
      d.style.cssText = 'position:fixed;width:${SIZE}px;height:${SIZE}px;left:' + (i % ${COLS}) * ${SIZE} + 'px;top:' + Math.floor(i / ${COLS}) * ${SIZE} + 'px;background:var(' + p + ')';
      document.body.appendChild(d);
    });
    return props.length;
  })()`;
}

// Minimal PNG reader (8-bit RGB or RGBA, not interlaced): the shots come
// from the engines' own encoders.
function readPng(buf) {
  let pos = 8;
  let width = 0;
  let height = 0;
  let channels = 4;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[12] !== 0) throw new Error('unsupported PNG');
      channels = data[9] === 6 ? 4 : data[9] === 2 ? 3 : 0;
      if (!channels) throw new Error('unsupported PNG colour type ' + data[9]);
    } else if (type === 'IDAT') idat.push(data);
    else if (type === 'IEND') break;
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const px = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? px[y * stride + x - channels] : 0;
      const b = y > 0 ? px[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? px[(y - 1) * stride + x - channels] : 0;
      let v = line[x];
      if (f === 1) v += a;
      else if (f === 2) v += b;
      else if (f === 3) v += (a + b) >> 1;
      else if (f === 4) { const p = a + b - c; const pa = Math.abs(p - a); const pb = Math.abs(p - b); const pc = Math.abs(p - c); v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c; }
      px[y * stride + x] = v & 255;
    }
  }
  return { width, height, at: (x, y) => Array.from(px.subarray(y * stride + x * channels, y * stride + x * channels + 3)) };
}

const centres = (n, png) => Array.from({ length: n }, (_, i) => png.at((i % COLS) * SIZE + (SIZE >> 1), Math.floor(i / COLS) * SIZE + (SIZE >> 1)));

describe('theme colours in the desktop engine', () => {
  let app;
  let browser;
  const css = fs.existsSync(path.join(WEB_DIR, 'style.css')) ? fs.readFileSync(path.join(WEB_DIR, 'style.css'), 'utf8') : '';
  const props = colourProps(css);

  beforeAll(async () => {
    if (!css) throw new Error('dist/web/style.css missing: run npm run build first');
    fs.mkdirSync(ART, { recursive: true });
    app = await startApp({ name: 'theme-colors', timeoutMs: 60000 });
    browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  });
  afterAll(async () => {
    await app?.stop();
    await browser?.close();
  });

  test('links: the page hands web links to the host, which refuses an upper-case scheme', async () => {
    await app.waitFor('!!window.QLMUIShell', { timeoutMs: 60000 });
    expect(await app.eval('[QLMUIShell.openExternal("mailto:a@b"), QLMUIShell.openExternal("HTTPS://x")]')).toEqual([false, true]);
    expect(await app.invoke('open_external_url', { url: 'HTTPS://x' })).toEqual({ ok: false, error: '只允许 http/https' });
  });

  test('the built sheet mixes no colour in CSS', () => {
    expect(css).not.toMatch(/color-mix/i);
    expect(props.length).toBeGreaterThan(60);
  });

  test.each([['light', false], ['dark', true]])('the %s token sample shows the same colours as Chromium', async (name, dark) => {
    await app.waitFor('document.readyState === "complete"', { timeoutMs: 60000 });
    await app.eval(sampleScript(css, props, dark));
    await app.eval('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
    const deskFile = await app.screenshot(path.join(ART, `desktop-${name}.png`));

    await browser.page.setContent('<!doctype html><html><head></head><body></body></html>');
    await browser.page.evaluate(sampleScript(css, props, dark));
    const webFile = path.join(ART, `chromium-${name}.png`);
    await browser.page.screenshot({ path: webFile });

    const desk = centres(props.length, readPng(fs.readFileSync(deskFile)));
    const web = centres(props.length, readPng(fs.readFileSync(webFile)));
    const differ = props.map((p, i) => [p, desk[i], web[i]]).filter(([, a, b]) => a.some((v, k) => Math.abs(v - b[k]) > 1));
    expect(differ).toEqual([]);
    // and the page background colour is the palette's
    const bgIndex = props.indexOf('--qlm-bg');
    expect(desk[bgIndex]).toEqual(dark ? [0x12, 0x12, 0x12] : [0xf7, 0xf7, 0xf7]);
  });
});
