// A loopback stand-in for the update feed and its package host, on
// 127.0.0.1:30092 (the address the test program orvelle-test has compiled
// in). The manifest answers 200, 204, 500 or a body that is no manifest; the
// package comes with or without a length, at once or paced, can be held
// until the test lets it go, or answer an error status. Every request is
// logged. Packages are signed with the test set-up's key (minisign).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

export const FEED_PORT = 30092;
export const FEED_BASE = `http://127.0.0.1:${FEED_PORT}`;
const ROOT = path.resolve(new URL('../..', import.meta.url).pathname);

// The test set-up's key pair (tools/dev.sh test makes it).
export function testKeyDir() {
  return process.env.QLM_UPDATE_TEST_KEYS || path.join(ROOT, 'build', 'test-keys');
}

// Signs a file with the test key; answers the Base64 of the signature file
// (what the manifest carries). `legacy` makes the older, non-prehashed form.
export function signFile(file, { trustedComment = 'orvelle test package', keyFile, legacy = false } = {}) {
  const key = keyFile || path.join(testKeyDir(), 'update.key');
  const sig = file + '.minisig';
  fs.rmSync(sig, { force: true });
  execFileSync('minisign', ['-S', ...(legacy ? ['-l'] : []), '-s', key, '-m', file, '-x', sig, '-t', trustedComment], { stdio: 'pipe' });
  return fs.readFileSync(sig).toString('base64');
}

// A second key pair, for "signed by someone else".
export function otherKey(dir) {
  const pub = path.join(dir, 'other.pub');
  const key = path.join(dir, 'other.key');
  if (!fs.existsSync(key)) execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', key], { stdio: 'pipe' });
  return key;
}

// A package that is a tiny program: it writes its process id (and its
// arguments) to the file named by QLM_UPDATE_PID_FILE.
export function scriptPackage(dir, name = 'pkg.sh') {
  const file = path.join(dir, name);
  fs.writeFileSync(file, '#!/bin/sh\necho "$$" > "$QLM_UPDATE_PID_FILE"\n', { mode: 0o644 });
  return file;
}

// A package of `size` bytes of filler (written in pieces, never whole in memory).
export function fillerPackage(dir, size, name = 'big.bin') {
  const file = path.join(dir, name);
  const fd = fs.openSync(file, 'w');
  const piece = Buffer.alloc(1 << 20, 0x5a);
  for (let left = size; left > 0; left -= piece.length) fs.writeSync(fd, piece, 0, Math.min(piece.length, left));
  fs.closeSync(fd);
  return file;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startUpdateFeed({ port = FEED_PORT } = {}) {
  const log = [];
  const state = {
    manifest: { mode: '204' },   // '204' | '500' | 'garbage' | 'ok'
    release: null,               // {version, notes?, pub_date?, url, signature}
    packages: new Map(),         // name → {file, status, length (bool), pace {chunk, everyMs}, held, announce}
  };
  let releaseHeld = null;
  const heldGate = () => new Promise((r) => { releaseHeld = r; });

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, FEED_BASE);
    log.push({ method: req.method, path: url.pathname + url.search, at: Date.now() });
    try {
      if (url.pathname.startsWith('/updates/feed/')) {
        const m = state.manifest.mode;
        if (m === '204') { res.writeHead(204); res.end(); return; }
        if (m === '500') { res.writeHead(500, { 'content-type': 'text/plain' }); res.end('internal error'); return; }
        if (m === 'garbage') { res.writeHead(200, { 'content-type': 'text/html' }); res.end('<html>maintenance</html>'); return; }
        const r = state.release;
        const body = { version: r.version, platforms: { 'linux-x86_64': { url: r.url, signature: r.signature } } };
        if (r.notes !== undefined) body.notes = r.notes;
        if (r.pub_date !== undefined) body.pub_date = r.pub_date;
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(body));
        return;
      }
      if (url.pathname === '/updates/redirect') {
        res.writeHead(302, { location: url.searchParams.get('to') || '/' });
        res.end();
        return;
      }
      if (url.pathname.startsWith('/updates/pkg/')) {
        const p = state.packages.get(decodeURIComponent(url.pathname.slice('/updates/pkg/'.length)));
        if (!p || p.status && p.status !== 200) { res.writeHead(p ? p.status : 404); res.end('no package'); return; }
        const size = fs.statSync(p.file).size;
        const headers = { 'content-type': 'application/octet-stream' };
        if (p.announce !== undefined) headers['content-length'] = String(p.announce);
        else if (p.length !== false) headers['content-length'] = String(size);
        res.writeHead(200, headers);
        if (p.held) await heldGate();
        if (p.announce !== undefined) {
          // Announces more than may be received: the host gives up on the header.
          res.write(Buffer.alloc(1024));
          await new Promise((r) => res.once('close', r));
          return;
        }
        const chunk = p.pace ? p.pace.chunk : 1 << 20;
        const fd = fs.openSync(p.file, 'r');
        try {
          const buf = Buffer.alloc(chunk);
          for (let off = 0; off < size;) {
            const n = fs.readSync(fd, buf, 0, Math.min(chunk, size - off), off);
            off += n;
            if (res.destroyed) return;
            if (!res.write(buf.subarray(0, n))) await new Promise((r) => res.once('drain', r));
            if (p.pace) await sleep(p.pace.everyMs);
          }
        } finally { fs.closeSync(fd); }
        res.end();
        return;
      }
      res.writeHead(404);
      res.end();
    } catch (e) {
      if (!res.headersSent) res.writeHead(500);
      res.end(String(e && e.message));
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });

  return {
    base: FEED_BASE,
    log,
    // Requests whose path starts with `prefix`.
    requests(prefix) { return log.filter((r) => r.path.startsWith(prefix)); },
    manifest(mode) { state.manifest = { mode }; },
    // Offers a release: version, notes, pub_date and the package served under
    // `name` (see `package`), signed with `signature` (Base64 of the file).
    offer(release) { state.release = { ...release }; state.manifest = { mode: 'ok' }; },
    // Serves a package: {file, status?, length? (false: no Content-Length),
    // pace? {chunk, everyMs}, held? (until releaseHeld()), announce? (a length
    // to announce instead of the real one)}. Answers its address.
    package(name, opts) { state.packages.set(name, { ...opts }); return `${FEED_BASE}/updates/pkg/${encodeURIComponent(name)}`; },
    releaseHeld() { if (releaseHeld) { const r = releaseHeld; releaseHeld = null; r(); } },
    close() {
      if (releaseHeld) releaseHeld();
      server.closeAllConnections?.();
      return new Promise((r) => server.close(() => r()));
    },
  };
}

// A temporary folder for packages.
export function packageDir() { return fs.mkdtempSync(path.join(os.tmpdir(), 'qlm-update-pkg-')); }
