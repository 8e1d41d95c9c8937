// Helpers for the live-web-page tests: a loopback server of small pages that
// the host's child views load, each child page's own DevTools target, and
// X screenshots (xwd) to see where the native views really are.
import http from 'node:http';
import { execFile } from 'node:child_process';
import CDP from 'chrome-remote-interface';

// One page per name; "color-<hex>.html" is a page of one colour.
const PAGES = {
  'a.html': '<!doctype html><title>A</title><body style="margin:0;background:#00c000">a</body>',
  'b.html': '<!doctype html><title>B</title><body style="margin:0;background:#0000c0">b</body>',
  'links.html': `<!doctype html><title>L</title><body>
    <a id="blank" href="/b.html" target="_blank">b</a>
    <a id="mail" href="mailto:someone@example.org" target="_blank">m</a>
    <a id="mailself" href="mailto:someone@example.org">m2</a>
    <a id="dl" href="/b.html" download="saved.html">d</a></body>`,
};

// servePages() → {port, url(name), requests: [paths], close()}
export async function servePages() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    requests.push(u.pathname + u.search);
    const name = u.pathname.slice(1);
    const color = /^color-([0-9a-f]{6})\.html$/.exec(name);
    const body = color
      ? `<!doctype html><title>C</title><body style="margin:0;background:#${color[1]};width:100vw;height:100vh"></body>`
      : PAGES[name];
    if (!body) { res.writeHead(404).end('no'); return; }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port, requests,
    url: (name) => `http://127.0.0.1:${port}/${name}`,
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }),
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The DevTools target of a child page whose address starts with `prefix`;
// answers {client, eval(expr)}.
export async function childTarget(app, prefix, { timeoutMs = 60000 } = {}) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    const list = await CDP.List({ host: '127.0.0.1', port: app.port }).catch(() => []);
    const t = list.find((x) => x.type === 'page' && String(x.url).startsWith(prefix));
    if (t) {
      const client = await CDP({ host: '127.0.0.1', port: app.port, target: t });
      await client.Runtime.enable();
      return {
        client,
        // As if the user did it (clicks count as a user's gesture).
        async eval(expression) {
          const r = await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true, userGesture: true });
          if (r.exceptionDetails) throw new Error(r.exceptionDetails.text + ' ' + (r.exceptionDetails.exception?.description || ''));
          return r.result.value;
        },
        close: () => client.close().catch(() => {}),
      };
    }
    await sleep(100);
  }
  throw new Error('no child target for ' + prefix);
}

export async function childTargets(app) {
  const list = await CDP.List({ host: '127.0.0.1', port: app.port }).catch(() => []);
  return list.filter((x) => x.type === 'page' && /^https?:/.test(String(x.url)));
}

// A screenshot of the whole display: {width, height, at(x, y) → [r, g, b]}.
export function screenshot(display) {
  return new Promise((resolve, reject) => {
    execFile('xwd', ['-root', '-silent', '-display', display], { encoding: 'buffer', maxBuffer: 64 << 20 }, (err, out) => {
      if (err) { reject(err); return; }
      try { resolve(parseXwd(out)); } catch (e) { reject(e); }
    });
  });
}

// XWD: a big-endian header, a colour map, then the pixels (32 bits per
// or 24 bits per pixel on a 24-bit display; the header says which byte is which).
export function parseXwd(buf) {
  const u32 = (i) => buf.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const width = u32(4);
  const height = u32(5);
  const byteOrder = u32(7);
  const bpp = u32(11);
  const bytesPerLine = u32(12);
  const [rMask, gMask, bMask] = [u32(14), u32(15), u32(16)];
  const ncolors = u32(19);
  if (bpp !== 32 && bpp !== 24) throw new Error('xwd: expected 24 or 32 bits per pixel, got ' + bpp);
  const bytes = bpp / 8;
  const data = headerSize + ncolors * 12;
  const shift = (m) => { let s = 0; while (m && !(m & 1)) { m >>>= 1; s++; } return s; };
  const [rs, gs, bs] = [shift(rMask), shift(gMask), shift(bMask)];
  return {
    width, height,
    at(x, y) {
      const i = data + y * bytesPerLine + x * bytes;
      const p = byteOrder === 0 ? buf.readUIntLE(i, bytes) : buf.readUIntBE(i, bytes);
      return [(p & rMask) >>> rs, (p & gMask) >>> gs, (p & bMask) >>> bs];
    },
  };
}

// The bounding box of the pixels of one colour (± tol) inside a region.
export function colorBox(shot, rgb, { x0 = 0, y0 = 0, x1 = shot.width, y1 = shot.height, tol = 12 } = {}) {
  let box = null;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const p = shot.at(x, y);
      if (Math.abs(p[0] - rgb[0]) <= tol && Math.abs(p[1] - rgb[1]) <= tol && Math.abs(p[2] - rgb[2]) <= tol) {
        if (!box) box = { left: x, top: y, right: x + 1, bottom: y + 1 };
        else {
          box.left = Math.min(box.left, x); box.top = Math.min(box.top, y);
          box.right = Math.max(box.right, x + 1); box.bottom = Math.max(box.bottom, y + 1);
        }
      }
    }
  }
  return box;
}
