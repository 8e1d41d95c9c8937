// The plugin market's loopback stand-in: the index at /market/index.json and
// the packages and scripts a test puts under /market/. Tests build the
// packages themselves (see packages.mjs) and script failures per path:
// a status, a delay, a body far larger than any download limit.
import { createHash } from 'node:crypto';

export const sha256Hex = (bytes) => createHash('sha256').update(bytes).digest('hex');

export function createMarket() {
  const state = { files: new Map(), scripts: new Map(), log: [] };

  function send(res, status, headers, body) {
    res.writeHead(status, { 'cache-control': 'no-store', ...headers });
    res.end(body);
  }

  // A body of `size` bytes sent in 64 KiB pieces, never held whole; stops
  // when the client goes away.
  function stream(res, headers, size, declareLength) {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'cache-control': 'no-store', ...headers,
      ...(declareLength ? { 'content-length': String(size) } : {}) });
    const piece = Buffer.alloc(65536, 0x61);
    let sent = 0;
    const more = () => {
      while (sent < size) {
        const n = Math.min(piece.length, size - sent);
        sent += n;
        if (!res.write(n === piece.length ? piece : piece.subarray(0, n))) { res.once('drain', more); return; }
      }
      res.end();
    };
    res.on('close', () => { sent = size; });
    more();
  }

  const market = {
    // handle(req, res, path, cors) → true when the path is the market's.
    handle(req, res, path, cors) {
      if (!path.startsWith('/market/')) return false;
      const rel = decodeURIComponent(path.slice('/market/'.length));
      const entry = { method: req.method, path: rel, time: Date.now(), status: 0 };
      state.log.push(entry);
      const queue = state.scripts.get(rel);
      const reply = queue && queue.length ? queue.shift() : null;
      const go = () => {
        if (res.destroyed) return;
        // the connection cut before any answer, as a market that is down
        if (reply && reply.drop) {
          entry.status = 0;
          req.socket.destroy();
          return;
        }
        if (reply && reply.size) {
          entry.status = 200;
          stream(res, cors, reply.size, reply.declareLength !== false);
          return;
        }
        if (reply && reply.status) {
          entry.status = reply.status;
          send(res, reply.status, { 'content-type': 'text/plain; charset=utf-8', ...cors }, reply.body || '');
          return;
        }
        const f = state.files.get(rel);
        if (!f) { entry.status = 404; send(res, 404, cors, ''); return; }
        entry.status = 200;
        send(res, 200, { 'content-type': f.type, ...cors }, f.bytes);
      };
      if (reply && reply.delay) setTimeout(go, reply.delay); else go();
      return true;
    },
    // The index document (an object, or a text sent as it stands).
    setIndex(doc) {
      const text = typeof doc === 'string' ? doc : JSON.stringify(doc);
      state.files.set('index.json', { bytes: Buffer.from(text), type: 'application/json' });
      return market;
    },
    // put(path, bytes, type) → the path's SHA-256 in hexadecimal.
    put(path, bytes, type = 'application/octet-stream') {
      const b = Buffer.from(bytes);
      state.files.set(path, { bytes: b, type });
      return sha256Hex(b);
    },
    // script(path, ...replies): used once each, in order. A reply is {status,
    // body}, {size, declareLength} (a streamed body of that many bytes),
    // {drop: true} (the connection cut without an answer) or {delay} (then
    // the stored file), possibly combined with delay.
    script(path, ...replies) {
      if (!state.scripts.has(path)) state.scripts.set(path, []);
      state.scripts.get(path).push(...replies);
      return market;
    },
    requests() { return state.log.map((e) => ({ ...e })); },
    reset() { state.files.clear(); state.scripts.clear(); state.log = []; return market; },
  };
  return market;
}
