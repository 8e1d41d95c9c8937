// What the browser edition's service worker needs around it in a test: the
// built page served from http://127.0.0.1 by a static server whose folder can
// be switched (a second build with another commit id, so its sw.js differs)
// and which logs every request, and a second origin over https (a test
// certificate made here by openssl) serving images with or without
// cross-origin headers, with chosen statuses, also logging every request.
// Chromium must be started with --ignore-certificate-errors for it.
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { WEB_DIR } from './serve.mjs';
import { makePng } from '../fake-services/png.mjs';
import { workerSource } from '../../ui/shell/build.mjs';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8', '.png': 'image/png', '.txt': 'text/plain; charset=utf-8',
};

// serveSwitchable({dir}) → {url, port, log, setDir(dir), clearLog(), close()};
// log entries {path, time}.
export async function serveSwitchable({ dir = WEB_DIR } = {}) {
  let base = path.resolve(dir);
  const log = [];
  const server = http.createServer((req, res) => {
    let rel;
    try { rel = decodeURIComponent(new URL(req.url, 'http://x').pathname); } catch { res.writeHead(400).end(); return; }
    log.push({ path: rel, time: Date.now() });
    if (rel.endsWith('/')) rel += 'index.html';
    const file = path.resolve(base, '.' + rel);
    if (file !== base && !file.startsWith(base + path.sep)) { res.writeHead(403).end(); return; }
    fs.readFile(file, (err, body) => {
      if (err) { res.writeHead(404, { 'content-type': 'text/plain' }).end('not found'); return; }
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(body);
    });
  });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(0, '127.0.0.1', resolve); });
  const port = server.address().port;
  return {
    port,
    url: `http://127.0.0.1:${port}/`,
    log,
    setDir(d) { base = path.resolve(d); },
    clearLog() { log.length = 0; },
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}

// A copy of the built page that differs from it only as another commit's
// build would: its build text (sw.js VERSION and version.json).
export function otherBuild(commit = 'fedcba9', from = WEB_DIR) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-build-'));
  fs.cpSync(from, dir, { recursive: true });
  const info = JSON.parse(fs.readFileSync(path.join(dir, 'version.json'), 'utf8'));
  const text = 'v' + info.packageVersion + '+' + commit;
  fs.writeFileSync(path.join(dir, 'version.json'), JSON.stringify({ ...info, version: text, commit }) + '\n');
  const sw = fs.readFileSync(path.join(from, 'sw.js'), 'utf8').replace(/^const VERSION = "[^"\n]*";$/m, "const VERSION = 'dev';");
  fs.writeFileSync(path.join(dir, 'sw.js'), workerSource(sw, text));
  return { dir, text, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// A self-signed certificate for 127.0.0.1, made now (never kept in the tree).
export function testCertificate() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-cert-'));
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const out = { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
  fs.rmSync(dir, { recursive: true, force: true });
  return out;
}

// The second origin: GET /img/<name>.png?status=404&cors=0 answers a PNG of
// `size` (default 3 × 2; or the status with a short body), with cross-origin
// headers unless cors=0. → {origin, log, count(pathPrefix), clearLog(),
// close()}; log entries {path, query, time}.
export async function startImageOrigin({ size = [3, 2] } = {}) {
  const { key, cert } = testCertificate();
  const log = [];
  const png = makePng(size[0], size[1]);
  const server = https.createServer({ key, cert }, (req, res) => {
    const u = new URL(req.url, 'https://x');
    log.push({ path: u.pathname, query: u.search, time: Date.now() });
    const status = Number(u.searchParams.get('status')) || 200;
    const headers = { 'cache-control': 'no-store' };
    if (u.searchParams.get('cors') !== '0') headers['access-control-allow-origin'] = '*';
    if (!u.pathname.startsWith('/img/') || status !== 200) {
      res.writeHead(u.pathname.startsWith('/img/') ? status : 404, { ...headers, 'content-type': 'text/plain' });
      res.end('no image');
      return;
    }
    res.writeHead(200, { ...headers, 'content-type': 'image/png' });
    res.end(png);
  });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(0, '127.0.0.1', resolve); });
  const origin = 'https://127.0.0.1:' + server.address().port;
  return {
    origin,
    log,
    count: (prefix) => log.filter((e) => e.path.startsWith(prefix)).length,
    clearLog() { log.length = 0; },
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}

// Page side: loads one image element and answers {ok, w} once it settled.
export const LOAD_IMAGE = ({ src, cors }) => new Promise((resolve) => {
  const img = new Image();
  if (cors) img.crossOrigin = 'anonymous';
  img.onload = () => resolve({ ok: true, w: img.naturalWidth });
  img.onerror = () => resolve({ ok: false, w: 0 });
  img.src = src;
});

// Page side: the addresses held in one cache.
export const CACHE_KEYS = (name) => caches.open(name).then((c) => c.keys()).then((k) => k.map((r) => r.url));
