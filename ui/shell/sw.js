/* 星野绘台 browser edition: the service worker.
 *
 * Two jobs only. Release detection: the page build writes the release's
 * version into VERSION, so every release changes this script's bytes and the
 * browser installs the new worker, which waits until the user agrees to
 * switch. Image caching: the page's local image cache addresses are answered
 * from cache storage, and images loaded from other origins are kept so that a
 * picture still shows when its remote copy has gone.
 *
 * The application's own files are never intercepted or stored: a new
 * release's page and script always come from the server, and there is no
 * offline mode. The worker never rejects: cache failures fall through to the
 * network, network failures fall back to the cache, and the last resort is a
 * network error, which an image element treats as a failed load.
 */
const VERSION = 'dev';
const LOCAL_CACHE = 'qlm-images-local';
const REMOTE_CACHE = 'qlm-images';
const LOCAL_PATH = '/__qlm_cache__/';
const OLD_SHELL_PREFIX = 'qlm-shell-';
const REMOTE_MAX = 300;

self.addEventListener('install', () => {
  // An update waits for the user's consent; a first install serves at once.
  if (!self.registration.active) self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    try {
      const names = await caches.keys();
      await Promise.all(names.filter((n) => n.startsWith(OLD_SHELL_PREFIX)).map((n) => caches.delete(n).catch(() => false)));
    } catch { /* nothing to clean */ }
    try { await self.clients.claim(); } catch { /* the pages are claimed at their next load */ }
  })());
});

self.addEventListener('message', (event) => {
  const data = event.data;
  if (data && typeof data === 'object' && data.type === 'SKIP_WAITING') self.skipWaiting();
});

async function openCache(name) {
  try { return await caches.open(name); } catch { return null; }
}

async function lookup(cache, request) {
  if (!cache) return null;
  try { return (await cache.match(request)) || null; } catch { return null; }
}

async function fromLocalCache(request) {
  const hit = await lookup(await openCache(LOCAL_CACHE), request);
  return hit || Response.error();
}

// Trims run one after another, so parallel loads never undercut the limit.
let trimming = Promise.resolve();
function trim(cache) {
  trimming = trimming.then(async () => {
    try {
      const keys = await cache.keys();
      // the front of the key order holds the oldest stored answers
      for (let i = 0; i < keys.length - REMOTE_MAX; i++) {
        try { await cache.delete(keys[i]); } catch { /* the next one */ }
      }
    } catch { /* trimmed at the next load */ }
  });
  return trimming;
}

async function store(cache, request, response) {
  // Only answers readable as 200–299: an opaque answer (another origin
  // without cross-origin headers) may hide an error page and is charged a
  // padded size against the storage the boards share.
  if (response.type !== 'opaque' && response.status >= 200 && response.status <= 299) {
    try { await cache.put(request, response); } catch { /* not kept */ }
  }
  await trim(cache);
}

async function fromRemote(event) {
  const request = event.request;
  const cache = await openCache(REMOTE_CACHE);
  const hit = await lookup(cache, request);
  if (hit) return hit;
  let response;
  try {
    response = await fetch(request);
  } catch {
    return (await lookup(cache, request)) || Response.error();
  }
  if (cache) {
    let copy = null;
    try { copy = response.type !== 'opaque' && response.ok ? response.clone() : null; } catch { copy = null; }
    const kept = copy ? store(cache, request, copy) : trim(cache);
    try { event.waitUntil(kept); } catch { /* the worker may stop before the copy is kept */ }
  }
  return response;
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || request.destination !== 'image') return;
  const url = request.url;
  const own = self.location.origin;
  if (url.startsWith(own + '/') && url.includes(LOCAL_PATH)) {
    event.respondWith(fromLocalCache(request));
    return;
  }
  if (!/^https?:/i.test(url) || url.startsWith(own + '/') || url === own) return;
  event.respondWith(fromRemote(event));
});
