// A relay for outside test peers that send no CORS headers: it listens on
// 127.0.0.1 (port 30092 by default, the only plain-http origin the page
// allows), answers preflights, forwards every other request unchanged to the
// peer and adds the CORS headers to the peer's answer.
import http from 'node:http';

// startCorsRelay({target: 'http://127.0.0.1:PORT', port, host}) → {url, port, log, close()}
export async function startCorsRelay({ target, port = 30092, host = '127.0.0.1' } = {}) {
  const up = new URL(target);
  const log = [];
  const cors = (req) => ({
    'access-control-allow-origin': req.headers.origin || '*',
    'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'access-control-allow-headers': req.headers['access-control-request-headers'] || '*',
    'access-control-max-age': '600',
  });
  const server = http.createServer((req, res) => {
    log.push({ method: req.method, path: req.url });
    if (req.method === 'OPTIONS') { res.writeHead(204, cors(req)); res.end(); return; }
    const headers = { ...req.headers, host: up.host };
    const fwd = http.request({ host: up.hostname, port: up.port, method: req.method, path: req.url, headers }, (pres) => {
      const out = { ...pres.headers, ...cors(req) };
      res.writeHead(pres.statusCode || 502, out);
      pres.pipe(res);
    });
    fwd.on('error', (e) => {
      if (!res.headersSent) res.writeHead(502, { 'content-type': 'application/json', ...cors(req) });
      res.end(JSON.stringify({ error: 'relay: ' + e.message }));
    });
    req.pipe(fwd);
  });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(port, host, resolve); });
  const actual = server.address().port;
  return {
    port: actual, url: 'http://' + host + ':' + actual, log,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}
