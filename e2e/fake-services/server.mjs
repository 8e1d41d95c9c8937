// A local stand-in for the user's remote image and language-model services.
// It listens on 127.0.0.1 only, checks every request the way a strict real
// service would (exact path, authentication per mode, body fields per request
// kind), answers with scripted replies when a test asks for them, keeps a log
// of every request, and serves real PNG bytes for the image addresses it
// hands out. No dependencies beyond node itself.
import http from 'node:http';
import { makePng } from './png.mjs';
import { createMarket } from './market.mjs';

const QUALITY_LEVELS = ['low', 'medium', 'high', 'xhigh', 'max'];
const KINDS = ['openai', 'gemini', 'doubao', 'custom'];

// Default service: bearer-authenticated, under the base path "/api".
export const DEFAULT_SERVICE = Object.freeze({
  prefix: '/api', kind: '', auth: { type: 'bearer' }, key: 'sk-fake-1', models: ['gpt-image-2'],
});

function kindOfModel(service, model) {
  if (service.modelKinds && KINDS.includes(service.modelKinds[model])) return service.modelKinds[model];
  if (KINDS.includes(service.kind)) return service.kind;
  const m = String(model || '');
  if (/^gemini.*image|nano-?banana/i.test(m)) return 'gemini';
  if (/^doubao|seedream|即梦/i.test(m)) return 'doubao';
  return 'openai';
}

function jsonReply(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json', ...headers });
  res.end(text);
}

function isRefValue(v) {
  if (typeof v !== 'string') return false;
  const t = v.trim();
  return /^https?:\/\//i.test(t) || /^data:image\/[a-z0-9.+-]+;base64,./i.test(t);
}

// Checks one image-generation body; answers an error text or ''.
export function checkGenerationBody(service, body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return 'body must be a JSON object';
  const kind = kindOfModel(service, body.model);
  if (kind !== 'custom') {
    if (typeof body.model !== 'string' || !body.model) return 'model is required';
    if (typeof body.prompt !== 'string') return 'prompt must be a string';
    if (body.n !== 1 || typeof body.n !== 'number') return 'n must be the number 1';
    if (body.response_format !== 'url') return 'response_format must be "url"';
  }
  if ('image' in body) {
    const img = body.image;
    if (Array.isArray(img)) {
      if (img.length < 2) return 'image: a single reference must be a string, not an array';
      if (!img.every(isRefValue)) return 'image: every entry must be a URL or a base64 data URL';
    } else if (!isRefValue(img)) return 'image must be a URL or a base64 data URL';
  }
  if (kind === 'openai') {
    if ('size' in body && !(body.size === 'auto' || /^\d{2,5}x\d{2,5}$/.test(String(body.size)))) return 'size must be WIDTHxHEIGHT';
    if ('quality' in body) {
      if (!QUALITY_LEVELS.includes(body.quality)) return 'invalid quality';
    }
  } else if (kind === 'gemini') {
    if ('size' in body) {
      const m = /^(\d{1,4})x(\d{1,4})$/.exec(String(body.size));
      if (!m || Number(m[1]) > 64 || Number(m[2]) > 64) return 'size must be an aspect ratio such as 16x9';
    }
    if ('quality' in body && !/^[1-4]k$/.test(String(body.quality))) return 'quality must be 1k, 2k, 3k or 4k';
  } else if (kind === 'doubao') {
    if (body.watermark !== false) return 'watermark must be the boolean false';
    if ('size' in body && !(/^[1-4]K$/.test(String(body.size)) || /^\d{2,5}x\d{2,5}$/.test(String(body.size)))) return 'size must be 1K-4K or WIDTHxHEIGHT';
    if ('quality' in body) return 'quality is not supported';
  }
  return '';
}

function checkAuth(service, req, url) {
  const auth = service.auth || { type: 'bearer' };
  const type = String(auth.type || 'bearer').toLowerCase();
  const key = service.key;
  const authz = req.headers.authorization;
  if (type === 'none') {
    if (authz !== undefined) return 'Authorization must not be sent';
    return '';
  }
  if (type === 'header') {
    const name = String(auth.headerName || 'x-api-key').toLowerCase();
    if (authz !== undefined) return 'Authorization must not be sent';
    if (req.headers[name] !== key) return 'invalid key';
    return '';
  }
  if (type === 'query') {
    const name = auth.queryName || 'key';
    if (url.searchParams.getAll(name).length !== 1 || url.searchParams.get(name) !== key) return 'invalid key';
    return '';
  }
  if (authz !== 'Bearer ' + key) return 'invalid key';
  return '';
}

// startFakeServices(options) → control object (see the bottom of this file).
// options: {port (0 = any free), host ('127.0.0.1'), cors (true), services:[…]}
// A service: {prefix, kind, auth {type, headerName, queryName}, key, models,
//   modelKinds {model: kind}, acceptQuality (levels the service takes;
//   default all), imageSize [w, h] of the served PNGs, reportSize (answer
//   width/height), latencyMs (delay of every default answer)}.
export async function startFakeServices(options = {}) {
  const host = options.host || '127.0.0.1';
  const state = {
    cors: options.cors !== false,
    services: (options.services && options.services.length ? options.services : [DEFAULT_SERVICE]).map((s) => ({ ...DEFAULT_SERVICE, ...s })),
    scripts: new Map(), // path → list of replies (consumed in order)
    holdRules: [],
    held: [],
    log: [],
    open: 0,
    maxOpen: 0,
    seq: 0,
    images: new Map(),
    files: new Map(), // name → {bytes, type, cors, huge}: fixed files served under /files/
    fileLog: [], // {name, time, doneAt, aborted, sent} per /files/ request
    imageLog: [], // {url, time, status, held} per request of an /img/ address
    imageHold: false, // image requests wait for releaseImages()
    heldImages: [],
    expired: new Set(), // image ids the service no longer answers (404)
  };
  let origin = '';

  function matches(rule, path) {
    if (rule == null) return true;
    if (typeof rule === 'string') return rule === path || path.endsWith(rule);
    if (rule instanceof RegExp) return rule.test(path);
    if (typeof rule === 'function') return !!rule(path);
    return false;
  }

  function serviceOf(path) {
    let best = null;
    for (const s of state.services) {
      const p = s.prefix.replace(/\/+$/, '');
      if (path === p || path.startsWith(p + '/')) if (!best || p.length > best.prefix.replace(/\/+$/, '').length) best = s;
    }
    return best;
  }

  function nextScript(path) {
    for (const [key, list] of state.scripts) {
      if (list.length && matches(key, path)) return list.shift();
    }
    return null;
  }

  function newImage(w, h) {
    const id = 'img' + (++state.seq) + '_' + Date.now().toString(36);
    state.images.set(id, [w, h]);
    return { id, url: origin + '/img/' + id + '.png' };
  }

  function corsHeaders(req) {
    if (!state.cors) return {};
    return {
      'access-control-allow-origin': req.headers.origin || '*',
      'access-control-allow-methods': 'GET, POST, OPTIONS',
      'access-control-allow-headers': req.headers['access-control-request-headers'] || '*',
      'access-control-max-age': '600',
    };
  }

  function defaultReply(entry, service, url) {
    const path = entry.path;
    const rel = path.slice(service.prefix.replace(/\/+$/, '').length);
    const authErr = checkAuth(service, entry.req, url);
    if (rel === '/models' && entry.method === 'GET') {
      if (authErr) return { status: 401, body: { error: { message: authErr, type: 'auth' } } };
      return { status: 200, body: { object: 'list', data: (service.models || []).map((id) => ({ id, object: 'model' })) } };
    }
    if (entry.method !== 'POST') return { status: 405, body: { error: 'method not allowed' } };
    if (!/^application\/json/i.test(String(entry.req.headers['content-type'] || ''))) return { status: 415, body: { error: 'Content-Type must be application/json' } };
    if (entry.body === undefined) return { status: 400, body: { error: 'body is not JSON' } };
    if (rel === '/chat/completions') {
      if (authErr) return { status: 401, body: { error: { message: authErr } } };
      const b = entry.body;
      if (!b || !Array.isArray(b.messages) || !b.messages.length) return { status: 400, body: { error: 'messages required' } };
      const user = b.messages.filter((m) => m && m.role === 'user').map((m) => String(m.content || '')).join(' ');
      return { status: 200, body: { id: 'chat-' + state.seq, choices: [{ index: 0, message: { role: 'assistant', content: 'polished: ' + user } }] } };
    }
    const genPath = service.genPath || '/images/generations';
    if (rel !== genPath) return { status: 404, body: { error: 'no such endpoint: ' + path } };
    if (authErr) return { status: 401, body: { error: authErr } };
    const b = entry.body;
    if (b && b.layer_decomposition === true) {
      if (!isRefValue(b.image)) return { status: 400, body: { error: 'image must be a URL or a base64 data URL' } };
      if (b.size !== '1K' && b.size !== '2K') return { status: 400, body: { error: 'WIDTHxHEIGHT size is not supported' } };
      if (b.watermark !== false || b.output_format !== 'png' || b.response_format !== 'url' || b.n !== 1) return { status: 400, body: { error: 'bad layer request' } };
      const data = [2, 0, 1].map((z) => {
        const img = newImage(32, 32);
        return { url: img.url, z_index: z, size: '32x32', bounding_box: { absolute: [0, 0, 32, 32], normalized: [0, 0, 1, 1] }, name: z === 0 ? '' : 'layer ' + z, output_format: 'png' };
      });
      return { status: 200, body: { data } };
    }
    const bad = checkGenerationBody(service, b);
    if (bad) return { status: 400, body: { error: bad } };
    if (b.quality !== undefined && service.acceptQuality && !service.acceptQuality.includes(b.quality)) {
      return { status: 422, body: { error: 'quality "' + b.quality + '" is not supported for this model' } };
    }
    const [w, h] = service.imageSize || [16, 16];
    const img = newImage(w, h);
    const item = { url: img.url };
    if (service.reportSize) { item.width = w; item.height = h; }
    return { status: 200, body: { created: Math.floor(Date.now() / 1000), data: [item] } };
  }

  async function answer(entry, res, reply) {
    if (reply && reply.delay) await new Promise((r) => setTimeout(r, reply.delay));
    if (reply && typeof reply.then === 'function') reply = await reply;
    if (res.writableEnded || res.destroyed) return;
    let body = reply.body;
    if (typeof body === 'function') body = body(entry, { newImage });
    entry.status = reply.status || 200;
    if (reply.stallBody) {
      // The headers (and, when the reply gives a text, the start of the body),
      // then nothing: the answer stays open until the client gives up or the
      // fake closes.
      res.writeHead(entry.status, { 'content-type': 'application/json', ...corsHeaders(entry.req), ...(reply.headers || {}) });
      if (typeof reply.stallBody === 'string') res.write(reply.stallBody);
      res.flushHeaders();
      entry.stalled = true;
      return;
    }
    jsonReply(res, entry.status, body === undefined ? {} : body, { ...corsHeaders(entry.req), ...(reply.headers || {}) });
  }

  // The plugin market under /market/ (index, packages, scripts).
  const market = createMarket();

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://' + host);
    const path = url.pathname;
    if (req.method === 'OPTIONS') {
      state.log.push({ id: ++state.seq, method: 'OPTIONS', path, time: Date.now(), headers: { ...req.headers } });
      res.writeHead(state.cors ? 204 : 404, corsHeaders(req));
      res.end();
      return;
    }
    if (req.method === 'GET' && path.startsWith('/img/')) {
      const id = path.slice(5).replace(/\.png$/, '');
      const rec = { url: origin + path, time: Date.now(), status: 0, held: state.imageHold };
      state.imageLog.push(rec);
      const serve = () => {
        if (res.destroyed) return;
        const size = state.expired.has(id) ? null : state.images.get(id);
        rec.status = size ? 200 : 404;
        if (!size) { res.writeHead(404, corsHeaders(req)).end(); return; }
        res.writeHead(200, { 'content-type': 'image/png', 'cache-control': 'no-store', ...corsHeaders(req) });
        res.end(makePng(size[0], size[1]));
      };
      if (state.imageHold) state.heldImages.push(serve); else serve();
      return;
    }
    if (req.method === 'GET' && path.startsWith('/files/')) {
      const name = decodeURIComponent(path.slice(7));
      const f = state.files.get(name);
      const rec = { name, time: Date.now(), doneAt: 0, aborted: false, sent: 0 };
      state.fileLog.push(rec);
      res.on('close', () => { rec.doneAt = Date.now(); if (!res.writableFinished) rec.aborted = true; });
      const cors = f && f.cors === false ? {} : corsHeaders(req);
      if (!f) { res.writeHead(404, cors).end(); return; }
      if (f.huge) { streamHuge(res, f, cors, rec); return; }
      res.writeHead(200, { 'content-type': f.type, 'cache-control': 'no-store', ...cors });
      res.end(f.bytes);
      rec.sent = f.bytes.length;
      return;
    }
    if (path.startsWith('/__fake/')) { control(req, res, path); return; }
    if (req.method === 'GET' && market.handle(req, res, path, corsHeaders(req))) return;
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body;
      if (raw) { try { body = JSON.parse(raw); } catch { body = undefined; } }
      state.open++;
      if (state.open > state.maxOpen) state.maxOpen = state.open;
      const entry = {
        id: ++state.seq, method: req.method, path, query: Object.fromEntries(url.searchParams), headers: { ...req.headers },
        body, rawBody: raw, time: Date.now(), openAtStart: state.open, status: 0, aborted: false,
      };
      Object.defineProperty(entry, 'req', { value: req, enumerable: false });
      Object.defineProperty(entry, 'res', { value: res, enumerable: false });
      state.log.push(entry);
      let closed = false;
      const done = () => { if (!closed) { closed = true; state.open--; entry.doneAt = Date.now(); } };
      res.on('close', () => { if (!res.writableFinished) entry.aborted = true; done(); });
      try {
        if (path.includes('//')) { await answer(entry, res, { status: 404, body: { error: 'no such endpoint (doubled slash): ' + path } }); return; }
        const service = serviceOf(path);
        if (!service) { await answer(entry, res, { status: 404, body: { error: 'no such endpoint: ' + path } }); return; }
        let reply = nextScript(path);
        const holdIt = (reply && reply.hold) || state.holdRules.some((r) => matches(r, path));
        if (holdIt) {
          await new Promise((resolve) => state.held.push({ path, resolve, entry }));
          if (res.destroyed) return;
        }
        if (reply && typeof reply === 'function') reply = reply(entry);
        if (!reply || reply.status === undefined && reply.body === undefined) {
          const dflt = defaultReply(entry, service, url);
          reply = { ...dflt, delay: (reply && reply.delay) || service.latencyMs || 0, stallBody: reply && reply.stallBody };
        }
        await answer(entry, res, reply);
      } catch (e) {
        if (!res.writableEnded) jsonReply(res, 500, { error: String(e && e.message || e) });
      }
    });
  });

  // A large answer made on the fly in 1 MiB pieces, written only as fast as
  // the client reads (so a client that stops reading holds the rest back);
  // with `declare` the length is announced, else it goes chunked.
  function streamHuge(res, f, cors, rec) {
    const headers = { 'content-type': f.type, 'cache-control': 'no-store', ...cors };
    if (f.declare) headers['content-length'] = String(f.huge);
    res.writeHead(200, headers);
    const piece = Buffer.alloc(1024 * 1024, 0x41);
    const more = () => {
      while (rec.sent < f.huge && !res.destroyed) {
        const n = Math.min(piece.length, f.huge - rec.sent);
        rec.sent += n;
        if (!res.write(n === piece.length ? piece : piece.subarray(0, n))) { res.once('drain', more); return; }
      }
      if (!res.destroyed) res.end();
    };
    more();
  }

  function control(req, res, path) {
    const cors = corsHeaders(req);
    if (path === '/__fake/log') { jsonReply(res, 200, api.requests(), cors); return; }
    if (path === '/__fake/stats') { jsonReply(res, 200, { open: state.open, maxOpen: state.maxOpen, held: state.held.length }, cors); return; }
    if (path === '/__fake/release') { jsonReply(res, 200, { released: api.release() }, cors); return; }
    if (path === '/__fake/reset') { api.reset(); jsonReply(res, 200, { ok: true }, cors); return; }
    jsonReply(res, 404, { error: 'unknown control path' }, cors);
  }

  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(options.port || 0, host, resolve); });
  const port = server.address().port;
  origin = 'http://' + host + ':' + port;

  const api = {
    port,
    url: origin,
    // base address of a service (default: the first)
    base(prefix) { return origin + (prefix || state.services[0].prefix); },
    // script(path, ...replies): each reply {status, body, delay, hold, headers,
    // stallBody} or a function (entry) → reply; replies are used once each, in
    // order; {hold: true} alone holds one request and then answers by default;
    // {stallBody: true} sends the headers (status default 200) and then
    // nothing (a text sends that much of the body first); the log entry gets
    // `stalled` true once the headers are out.
    script(path, ...replies) {
      if (!state.scripts.has(path)) state.scripts.set(path, []);
      state.scripts.get(path).push(...replies);
      return api;
    },
    hold(rule = null) { state.holdRules.push(rule); return api; },
    unhold() { state.holdRules = []; return api; },
    heldCount() { return state.held.length; },
    // release(rule) lets held requests (matching rule, all when absent) go on.
    release(rule = null) {
      const go = state.held.filter((h) => matches(rule, h.path));
      state.held = state.held.filter((h) => !go.includes(h));
      go.forEach((h) => h.resolve());
      return go.length;
    },
    // waitFor(predicate, timeoutMs): resolves when predicate(api) holds.
    async waitFor(pred, timeoutMs = 60000) {
      const t0 = Date.now();
      while (!pred(api)) {
        if (Date.now() - t0 > timeoutMs) throw new Error('fake services: condition not met in ' + timeoutMs + ' ms');
        await new Promise((r) => setTimeout(r, 5));
      }
    },
    // cut(rule): drops the connection of every open request (held or with a
    // stalled body) matching rule (all when absent), as a network failure
    // would; answers how many were cut.
    cut(rule = null) {
      const open = state.log.filter((e) => e.res && !e.doneAt && matches(rule, e.path));
      open.forEach((e) => { e.cut = true; e.res.destroy(); });
      const held = state.held.filter((h) => open.includes(h.entry));
      state.held = state.held.filter((h) => !held.includes(h));
      held.forEach((h) => h.resolve());
      return open.length;
    },
    setCors(on) { state.cors = !!on; return api; },
    // The image addresses the service handed out: every request of one is
    // logged ({url, time, status, held}); holdImages() makes them wait until
    // releaseImages(), as a slow image host would; expireImages(urls) makes
    // the service stop answering those addresses (404; every address handed
    // out so far when none are given), as real services' addresses expire.
    imageRequests(url) { return state.imageLog.filter((r) => url === undefined || r.url === url).map((r) => ({ ...r })); },
    holdImages(on = true) { state.imageHold = !!on; return api; },
    releaseImages() {
      state.imageHold = false;
      const go = state.heldImages;
      state.heldImages = [];
      go.forEach((f) => f());
      return go.length;
    },
    expireImages(urls) {
      if (urls === undefined) { for (const id of state.images.keys()) state.expired.add(id); return api; }
      for (const u of Array.isArray(urls) ? urls : [urls]) {
        const m = /\/img\/([^/?#]+?)(?:\.png)?(?:[?#].*)?$/.exec(String(u || ''));
        if (m) state.expired.add(m[1]);
      }
      return api;
    },
    // The plugin market (see market.mjs): setIndex, put, script, requests, reset.
    market,
    // serveFile(name, bytes, type) → its address: fixed bytes under a media type of the test's choice.
    // Options: {cors: false} answers this file without cross-origin headers
    // whatever setCors says.
    serveFile(name, bytes, type, { cors = true } = {}) {
      state.files.set(name, { bytes: Buffer.from(bytes), type, cors });
      return origin + '/files/' + encodeURIComponent(name);
    },
    // serveHuge(name, size, {type, declare, cors}) → its address: `size` bytes
    // streamed (see streamHuge).
    serveHuge(name, size, { type = 'image/png', declare = false, cors = true } = {}) {
      state.files.set(name, { huge: size, type, declare, cors });
      return origin + '/files/' + encodeURIComponent(name);
    },
    // Requests for /files/ addresses: {name, time, doneAt, aborted, sent}.
    fileRequests(name) { return state.fileLog.filter((r) => name === undefined || r.name === name).map((r) => ({ ...r })); },
    addService(s) { state.services.push({ ...DEFAULT_SERVICE, ...s }); return api; },
    setServices(list) { state.services = list.map((s) => ({ ...DEFAULT_SERVICE, ...s })); return api; },
    // The request log, OPTIONS preflights and image downloads left out unless asked.
    requests({ all = false } = {}) {
      return state.log.filter((e) => all || e.method !== 'OPTIONS').map((e) => ({ ...e }));
    },
    generationRequests() { return api.requests().filter((e) => e.method === 'POST' && !e.path.endsWith('/chat/completions')); },
    get open() { return state.open; },
    get maxOpen() { return state.maxOpen; },
    clearLog() { state.log = []; state.maxOpen = state.open; return api; },
    reset() {
      state.scripts.clear(); state.holdRules = []; api.release(); state.log = []; state.maxOpen = state.open;
      api.releaseImages(); state.imageLog = []; state.expired.clear();
      return api;
    },
    close() {
      api.release();
      api.releaseImages();
      return new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); });
    },
  };
  return api;
}
